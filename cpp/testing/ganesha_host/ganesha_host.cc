/*
 * Plays the NFS server's part towards a storage module loaded into the test process: it defines
 * the C functions and globals the module calls and keeps what they record in the single
 * GaneshaHost. LoadModule opens the library, register_fsal enters the module in the registry, and
 * CreateExport then runs the module's create_export under a HostRequest, which reads its settings
 * through load_config_from_node. The module calls back into the host while it runs, so mutex_ is
 * released before control passes into the module. The I/O helpers near the end guard each
 * descriptor with its own work mutex, while the count of open global descriptors lives in
 * GaneshaHost.
 */
#include "testing/ganesha_host/ganesha_host.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "bridge/fsal_operations.h"

namespace norvane::testing {
namespace {

// ---- Defaults of the operation tables: every operation the module does not provide ----

// The host's defaults that the module's tests reach; every other entry stays empty, so a call of
// an operation the module does not provide fails loudly.
void FillDefaultObjOps(struct fsal_obj_ops* ops) {
  // The zeroing has to come first, because it would wipe an entry set before it. For the same
  // reason a module fills in its own entries after fsal_default_obj_ops_init returns.
  memset(ops, 0, sizeof(*ops));
  ops->release = [](struct fsal_obj_handle*) {};
}

// Reached through fsal_export_init. Entries that the module set in exp_ops before that call are
// lost to the zeroing.
void FillDefaultExportOps(struct export_ops* ops) {
  memset(ops, 0, sizeof(*ops));
  ops->release = [](struct fsal_export*) {};
  // The host's default umask of an export.
  ops->fs_umask = [](struct fsal_export*) -> uint32_t { return 022; };
  // The host's default reads the module's static information.
  ops->fs_maxfilesize = [](struct fsal_export* exp) -> uint64_t {
    // Needs exp->fsal to be set; fsal_attach_export sets it when the attach succeeds.
    return exp->fsal->fs_info.maxfilesize;
  };
}

fsal_status_t NotSupported() { return fsalstat(ERR_FSAL_NOTSUPP, 0); }

// RegisterModule puts this into the module's table, so a module has to set its own create_export
// after register_fsal returns. A module that does not makes CreateExport answer ERR_FSAL_NOTSUPP
// with a null export.
fsal_status_t DefaultCreateExport(struct fsal_module*, void*, struct config_error_type*,
                                  const struct fsal_up_vector*) {
  return NotSupported();
}

// The up-call the constructor installs in up_vector_. It records and answers success whatever the
// key, so a module sees no failed invalidation from here.
fsal_status_t RecordInvalidate(const struct fsal_up_vector*, struct gsh_buffdesc* key,
                               uint32_t flags) {
  GaneshaHost::Get().RecordInvalidation(key, flags);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

// ---- Configuration blocks ----

int ConfigError(struct config_error_type* err_type, const std::string& text) {
  // The caller may pass no error record; the log line is written either way, so a test can find
  // the reason with Logged.
  if (err_type != nullptr) ++err_type->errors;
  GaneshaHost::Get().RecordLog({COMPONENT_FSAL, NIV_CRIT, "load_config_from_node", text});
  // The fixed -1 lets callers return the result of this function directly.
  return -1;
}

// The field receives a pointer to the host's own copy, so it stays valid after the ConfigNode is
// gone, and the host keeps ownership. Use it for string and path items only: the offset is taken
// as the place of a char pointer.
void StoreText(void* param, const struct config_item& item, const char* text) {
  char** field = reinterpret_cast<char**>(static_cast<char*>(param) + item.off);
  *field = text == nullptr ? nullptr : GaneshaHost::Get().KeepText(text);
}

// Fills one field with the default of its table entry; a null string default stores a null
// pointer. Kinds without a case here leave the field as the caller's structure had it.
void ApplyDefault(void* param, const struct config_item& item) {
  char* field = static_cast<char*>(param) + item.off;
  switch (item.type) {
    case CONFIG_STRING:
    case CONFIG_PATH:
      StoreText(param, item, item.u.str.def);
      break;
    case CONFIG_BOOL:
      *reinterpret_cast<bool*>(field) = item.u.b.def;
      break;
    case CONFIG_UINT32:
      *reinterpret_cast<uint32_t*>(field) = item.u.ui32.def;
      break;
    default:
      break;
  }
}

// 0, or a configuration error for a value outside the item's kind or limits.
int ApplyValue(void* param, const struct config_item& item, const std::string& value,
               struct config_error_type* err_type) {
  char* field = static_cast<char*>(param) + item.off;
  switch (item.type) {
    // Such an item is accepted with any value and stores nothing. load_config_from_node also lets
    // it appear more than once.
    case CONFIG_NULL:
      return 0;
    case CONFIG_STRING:
    case CONFIG_PATH:
      // Both limits are inclusive: with minsize 1 and maxsize 4, "abcd" passes, while an empty
      // text and "abcde" are refused.
      if (value.size() < static_cast<size_t>(item.u.str.minsize) ||
          value.size() > static_cast<size_t>(item.u.str.maxsize)) {
        return ConfigError(err_type, std::string(item.name) + ": length out of range");
      }
      StoreText(param, item, value.c_str());
      return 0;
    case CONFIG_BOOL:
      // The words count in any letter case, the digits just as "1" and "0"; "yes" or "on" is an
      // error and leaves the field at its earlier value.
      if (strcasecmp(value.c_str(), "true") == 0 || value == "1") {
        *reinterpret_cast<bool*>(field) = true;
      } else if (strcasecmp(value.c_str(), "false") == 0 || value == "0") {
        *reinterpret_cast<bool*>(field) = false;
      } else {
        return ConfigError(err_type, std::string(item.name) + ": not a boolean");
      }
      return 0;
    case CONFIG_UINT32: {
      char* end = nullptr;
      errno = 0;
      // Base 0 takes the base from the prefix: "10" is 10, "0x10" is 16 and "010" is 8.
      const unsigned long long number = strtoull(value.c_str(), &end, 0);
      // strtoull turns "-1" into a huge number without an error, hence the look at the first
      // character. The other tests refuse an empty text, trailing characters as in "12k", a value
      // too large for the parser, and one outside the item's inclusive limits.
      if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-' ||
          number < item.u.ui32.minval || number > item.u.ui32.maxval) {
        return ConfigError(err_type, std::string(item.name) + ": number out of range");
      }
      *reinterpret_cast<uint32_t*>(field) = static_cast<uint32_t>(number);
      return 0;
    }
    // Unlike ApplyDefault, which passes over an unhandled kind, a value given for one ends in an
    // error, so a setting cannot be dropped unnoticed.
    default:
      break;
  }
  return ConfigError(err_type, std::string(item.name) + ": unknown item kind");
}

}  // namespace

// ---- HostRequest ----

HostRequest::HostRequest() : previous_(op_ctx) {
  memset(&context_, 0, sizeof(context_));
  memset(&address_, 0, sizeof(address_));
  context_.nfs_vers = 4;
  // Gives ctx_fullpath a valid empty text from the start, so code reading the path finds no null
  // pointer.
  SetExportPath("");
  op_ctx = &context_;
}

// Nested requests have to go in the reverse order of their creation, on the thread that made them;
// otherwise op_ctx would be left pointing at a request that is gone.
HostRequest::~HostRequest() { op_ctx = previous_; }

// caller_garray points into groups_, so the list is stored before its address is taken and is
// valid until the next SetCaller or the end of the request. An empty list gives length 0 and a
// null pointer.
HostRequest& HostRequest::SetCaller(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups) {
  groups_ = std::move(groups);
  context_.creds.caller_uid = uid;
  context_.creds.caller_gid = gid;
  context_.creds.caller_glen = static_cast<uint32_t>(groups_.size());
  context_.creds.caller_garray = groups_.empty() ? nullptr : groups_.data();
  return *this;
}

HostRequest& HostRequest::SetCallerAddress(const std::string& address) {
  memset(&address_, 0, sizeof(address_));
  // Cleared before the early return, so an empty text means a request without a caller address,
  // even after an earlier call set one.
  context_.caller_addr = nullptr;
  if (address.empty()) return *this;
  auto* v4 = reinterpret_cast<struct sockaddr_in*>(&address_);
  auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&address_);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    address_.ss_family = AF_UNIX;
  }
  context_.caller_addr = &address_;
  return *this;
}

HostRequest& HostRequest::SetNfsVersion(uint32_t version) {
  context_.nfs_vers = version;
  return *this;
}

HostRequest& HostRequest::SetExportPath(const std::string& fullpath) {
  // The host keeps the path as a counted text: the count, then the characters.
  fullpath_.assign((sizeof(struct gsh_refstr) + fullpath.size() + 1 + 7) / 8, 0);
  // The buffer size is rounded up to 8-byte units. With a header of 8 bytes, "/export" needs 8 + 7
  // + 1 = 16 bytes, and (16 + 7) / 8 gives 2 units. The assignment may move the buffer, so the
  // pointer is taken after it, and a ctx_fullpath read before this call must not be used any more.
  auto* text = reinterpret_cast<struct gsh_refstr*>(fullpath_.data());
  memcpy(text->gr_val, fullpath.c_str(), fullpath.size() + 1);
  context_.ctx_fullpath = text;
  return *this;
}

// Sets the same context field in which create_export leaves its result for CreateExport.
HostRequest& HostRequest::SetFsalExport(struct fsal_export* exp) {
  context_.fsal_export = exp;
  return *this;
}

// ---- GaneshaHost ----

GaneshaHost& GaneshaHost::Get() {
  // Never destroyed: modules may still log while the process exits.
  static GaneshaHost* host = new GaneshaHost();
  return *host;
}

GaneshaHost::GaneshaHost() {
  up_vector_.invalidate = RecordInvalidate;
  // Writes through component_log_level, which is initialised with a constant address and is
  // therefore usable even if the host is first created during static initialisation.
  SetLogLevel(NIV_FULL_DEBUG);
}

// Returns a copy, so a caller can walk through the lines while other threads go on logging.
std::vector<HostLogLine> GaneshaHost::LogLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// Looks for a case-sensitive part of the message text alone; component, level and function name
// are not searched.
bool GaneshaHost::Logged(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(log_.begin(), log_.end(), [&](const HostLogLine& line) {
    return line.text.find(text) != std::string::npos;
  });
}

void GaneshaHost::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

void GaneshaHost::SetLogLevel(log_levels_t level) {
  for (int i = 0; i < COMPONENT_COUNT; ++i) component_log_level[i] = level;
}

void GaneshaHost::RecordLog(HostLogLine line) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(std::move(line));
}

// Tells which module the library brought by comparing the registry before and after dlopen. The
// caller gets null and, if asked for, a reason when the library cannot be opened or registers
// nothing new.
struct fsal_module* GaneshaHost::LoadModule(const std::string& path, std::string* error) {
  std::vector<struct fsal_module*> before;
  {
    // The lock must be gone before dlopen: the library's initialisers run inside that call on this
    // thread, and register_fsal takes mutex_ again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, module] : modules_) before.push_back(module);
  }
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps the
  // library's symbols out of the global scope, which is why the bridge functions are looked up
  // through the library handle.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    if (error != nullptr) *error = dlerror();
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, module] : modules_) {
    if (std::find(before.begin(), before.end(), module) == before.end()) {
      loaded_.push_back({library, module});
      return module;
    }
  }
  // Also reached when the library was already open: dlopen then returns the existing handle
  // without running the initialisers again, and this close gives back the extra reference.
  dlclose(library);
  if (error != nullptr) *error = "no module registered while " + path + " was loaded";
  return nullptr;
}

// A module that LoadModule did not return, or that was unloaded before, is ignored. The entry is
// erased before the close, so one load is matched by one dlclose.
void GaneshaHost::UnloadModule(struct fsal_module* module) {
  void* library = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(loaded_.begin(), loaded_.end(),
                           [&](const Loaded& loaded) { return loaded.module == module; });
    if (it == loaded_.end()) return;
    library = it->library;
    loaded_.erase(it);
  }
  // Called without mutex_, because the library's finalisers run inside dlclose and may call
  // unregister_fsal, which locks it.
  dlclose(library);
}

struct fsal_module* GaneshaHost::FindModule(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

int GaneshaHost::RegisterModule(struct fsal_module* module, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null arguments get the same EEXIST as a name already taken.
  if (module == nullptr || name == nullptr || modules_.count(name) != 0) return EEXIST;
  // The pointer is kept, not the text: the name has to stay readable as long as the module is
  // registered, since UnregisterModule looks the module up by it.
  module->name = const_cast<char*>(name);
  module->m_ops.create_export = DefaultCreateExport;
  modules_[name] = module;
  return 0;
}

// The module must be the one registered under its name, else EINVAL. While exports are attached
// the answer is EBUSY and the registration stays, so detach them first.
int GaneshaHost::UnregisterModule(struct fsal_module* module) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (module == nullptr || module->name == nullptr) return EINVAL;
  auto it = modules_.find(module->name);
  if (it == modules_.end() || it->second != module) return EINVAL;
  auto exports = exports_.find(module);
  if (exports != exports_.end() && !exports->second.empty()) return EBUSY;
  modules_.erase(it);
  return 0;
}

fsal_status_t GaneshaHost::CreateExport(struct fsal_module* module, const ConfigNode& node,
                                        const std::string& fullpath, struct fsal_export** exp) {
  // Makes op_ctx point at this request during the call. The module hands its export back in the
  // context's fsal_export, which has to be read before the request goes out of scope.
  HostRequest request;
  request.SetExportPath(fullpath);
  struct config_error_type errors = {};
  // create_export takes a pointer to non-const, so it gets a copy and cannot change the test's
  // node. The copy ends with this call, and the module must not keep a pointer to it.
  ConfigNode copy = node;
  // mutex_ is not held here, since the module comes back through calls such as fsal_attach_export
  // and the logging function, which lock it. The error count in `errors` is not passed on; the log
  // keeps the texts.
  const fsal_status_t status =
      module->m_ops.create_export(module, &copy, &errors, &up_vector_);
  *exp = FSAL_IS_ERROR(status) ? nullptr : request.context()->fsal_export;
  return status;
}

int GaneshaHost::AttachExport(struct fsal_module* module, struct fsal_export* exp) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An armed failure is used up by the next attach, whatever its arguments, and nothing is
  // attached then. Zero means that none is armed, so FailNextAttach(0) disarms.
  if (fail_next_attach_ != 0) {
    const int error_number = fail_next_attach_;
    fail_next_attach_ = 0;
    return error_number;
  }
  if (module == nullptr || exp == nullptr) return EINVAL;
  exports_[module].push_back(exp);
  return 0;
}

// An export that is not attached changes nothing, and one attached twice is removed altogether.
// The lookup may leave an empty list behind, which UnregisterModule treats as no exports.
void GaneshaHost::DetachExport(struct fsal_module* module, struct fsal_export* exp) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = exports_[module];
  list.erase(std::remove(list.begin(), list.end(), exp), list.end());
}

std::vector<struct fsal_export*> GaneshaHost::ExportsOf(struct fsal_module* module) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = exports_.find(module);
  return it == exports_.end() ? std::vector<struct fsal_export*>() : it->second;
}

void GaneshaHost::FailNextAttach(int error_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_next_attach_ = error_number;
}

const struct fsal_up_vector* GaneshaHost::UpVector() const { return &up_vector_; }

std::vector<std::string> GaneshaHost::Invalidations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return invalidations_;
}

std::vector<uint32_t> GaneshaHost::InvalidationFlags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return invalidation_flags_;
}

void GaneshaHost::RecordInvalidation(const struct gsh_buffdesc* key, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies by length, so a binary key with zero bytes is kept whole and the module may reuse its
  // buffer afterwards. Both lists grow under one lock, so entry i of Invalidations belongs to
  // entry i of InvalidationFlags.
  invalidations_.emplace_back(static_cast<const char*>(key->addr), key->len);
  invalidation_flags_.push_back(flags);
}

// Initialised minus finalised object handles: 0 once each fsal_obj_handle_init has been matched by
// its fsal_obj_handle_fini.
int GaneshaHost::LiveObjectHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_object_handles_;
}

void GaneshaHost::ObjectHandleInitialised() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_object_handles_;
}

void GaneshaHost::ObjectHandleFinalised() {
  std::lock_guard<std::mutex> lock(mutex_);
  --live_object_handles_;
}

int GaneshaHost::CloseFdCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_fd_calls_;
}

void GaneshaHost::FailNextClose(fsal_status_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A flag of its own marks the status as armed, so a test can inject any status, even a success
  // without a real close.
  fail_next_close_ = true;
  next_close_status_ = status;
}

fsal_status_t GaneshaHost::CloseFd(struct fsal_obj_handle* obj, struct fsal_fd* fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++close_fd_calls_;
    // The injected answer comes before close_func: the call is counted, but the descriptor stays
    // as it was and the count of open global descriptors does not change.
    if (fail_next_close_) {
      fail_next_close_ = false;
      return next_close_status_;
    }
  }
  // The module's close runs outside mutex_, because it may log or call other host functions that
  // take it.
  const fsal_status_t status = obj->obj_ops->close_func(obj, fd);
  // As the host: a descriptor that was not open is no error; any other answer, a failure too,
  // takes a global descriptor off the count.
  if (status.major == ERR_FSAL_NOT_OPENED) return fsalstat(ERR_FSAL_NO_ERROR, 0);
  // Each counted open must meet one close: after one GlobalFdInserted the count is 1 and a close
  // brings it to 0. A further close answered with ERR_FSAL_NOT_OPENED has already returned above
  // and leaves it at 0, while one answered otherwise makes it -1 and ends the process.
  if (fd->fd_type == FSAL_FD_GLOBAL) {
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = --open_global_fds_;
    }
    if (count < 0) {
      // As the host, which aborts here.
      fprintf(stderr, "remove_fd_lru: global descriptor count is negative: %d\n", count);
      abort();
    }
  }
  return status;
}

int GaneshaHost::OpenGlobalFds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_global_fds_;
}

void GaneshaHost::GlobalFdInserted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_global_fds_;
}

namespace {

// The lowest int lies far from any negated errno, so it cannot be mistaken for an error of the
// bridge call.
constexpr int kNoBridge = INT_MIN;

// Reads an extended attribute of `obj` through the module's bridge, by the object's wire handle
// (volume and file id); the length read, a negative errno, or kNoBridge.
int BridgeGetXattr(void* library, struct fsal_obj_handle* obj, const char* name, char* value,
                   size_t size) {
  // The types come from the bridge header and the addresses from the library, so the test program
  // needs no link against the module. A library without either function gives kNoBridge.
  auto request_context =
      reinterpret_cast<decltype(&get_request_context)>(dlsym(library, "get_request_context"));
  auto getxattr = reinterpret_cast<decltype(&fsal_op_getxattr)>(dlsym(library, "fsal_op_getxattr"));
  if (request_context == nullptr || getxattr == nullptr) return kNoBridge;
  fsal_request_context ctx;
  request_context(&ctx);
  struct gsh_buffdesc key = {nullptr, 0};
  obj->obj_ops->handle_to_key(obj, &key);
  fsal_uint128_t volume;
  uint64_t file_id = 0;
  // Copied byte by byte since neither offset is aligned. The 16 bytes of the volume start at 5 and
  // end at 21, where the 8 bytes of the file id begin, so the key must hold at least 29 bytes.
  memcpy(&volume, static_cast<const char*>(key.addr) + 5, sizeof(volume));
  memcpy(&file_id, static_cast<const char*>(key.addr) + 21, sizeof(file_id));
  return getxattr(&ctx, volume, file_id, name, value, size);
}

}  // namespace

// Asks up to 100 times with pauses of 50 ms, about 5 seconds in all, since the port may not be
// known at once. The answer is 0 when it never appears, and at once when the library has no
// bridge.
int StatusServerPort(void* library, struct fsal_obj_handle* root) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char text[16] = {0};
    // One byte less than the buffer is offered, so the zero at the end survives and atoi finds a
    // terminated text: "8080" returns length 4 and gives port 8080.
    const int length =
        BridgeGetXattr(library, root, "norvane.statuspage_port", text, sizeof(text) - 1);
    if (length == kNoBridge) return 0;
    const int port = length > 0 ? atoi(text) : 0;
    if (port > 0) return port;
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

// Returns just the body; the status line is not examined, so an error page's body comes back like
// any other. An empty result can mean no connection, no complete header or an empty body.
std::string LoopbackHttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
    // Asking the server to close the connection makes the end of the stream mark the end of the
    // response, so the loop below needs no length header.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      for (;;) {
        struct pollfd poll_fd = {fd, POLLIN, 0};
        // The 30 seconds apply to each wait, not to the whole response. On a timeout the loop ends
        // and what has arrived so far is still used.
        if (poll(&poll_fd, 1, 30000) <= 0) break;
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        response.append(chunk, static_cast<size_t>(n));
        // Stops a response that does not end: reading goes on until more than 8 << 20 = 8388608
        // bytes are held.
        if (response.size() > (8u << 20)) break;
      }
    }
  }
  close(fd);
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

std::string ClientAttribute(void* library, struct fsal_obj_handle* obj, const std::string& name) {
  std::string value(65536, '\0');
  // A failed read, an empty value and a library without the bridge all give a length of 0 or less,
  // and so the same empty text.
  const int length = BridgeGetXattr(library, obj, name.c_str(), value.data(), value.size());
  return length > 0 ? value.substr(0, static_cast<size_t>(length)) : "";
}

char* GaneshaHost::KeepText(const std::string& text) {
  // Copies the full size plus a terminator, so zero bytes inside the text survive;
  // fsal_listxattr_helper relies on that to get zeroed memory. Each copy has its own allocation,
  // so earlier pointers stay valid as kept_texts_ grows, for the rest of the process.
  auto copy = std::make_unique<char[]>(text.size() + 1);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  std::lock_guard<std::mutex> lock(mutex_);
  kept_texts_.push_back(std::move(copy));
  return kept_texts_.back().get();
}

}  // namespace norvane::testing

// ---- The host functions ----

using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;

extern "C" {

// One per thread: a HostRequest is seen on its own thread alone, and another thread finds null
// until it makes one.
__thread struct req_op_context* op_ctx = nullptr;

static log_levels_t stand_in_log_levels[COMPONENT_COUNT];
log_levels_t* component_log_level = stand_in_log_levels;

// The message is formatted here, because the arguments do not outlive the call. File and line are
// not recorded; a null function name becomes an empty text, as does a message that cannot be
// formatted.
void DisplayLogComponentLevel(log_components_t component, const char* file, int line,
                              const char* function, log_levels_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  const int length = vasprintf(&text, format, args);
  va_end(args);
  // The host's fatal macro ends the process after this call: the line goes to stderr too.
  if (level == NIV_FATAL) fprintf(stderr, "FATAL %s\n", length >= 0 ? text : "");
  GaneshaHost::Get().RecordLog(
      {component, level, function != nullptr ? function : "", length >= 0 ? text : ""});
  free(text);
}

// The texts are literals and must not be freed by the caller; a code without a case gets the
// general text at the end.
const char* msg_fsal_err(fsal_errors_t code) {
  switch (code) {
    case ERR_FSAL_NO_ERROR: return "No error";
    case ERR_FSAL_PERM: return "Forbidden action";
    case ERR_FSAL_NOENT: return "No such file or directory";
    case ERR_FSAL_IO: return "I/O error";
    case ERR_FSAL_NXIO: return "No such device or address";
    case ERR_FSAL_NOMEM: return "Not enough memory";
    case ERR_FSAL_ACCESS: return "Permission denied";
    case ERR_FSAL_FAULT: return "Bad address";
    case ERR_FSAL_EXIST: return "This object already exists";
    case ERR_FSAL_XDEV: return "Cross-device link";
    case ERR_FSAL_NOTDIR: return "This object is not a directory";
    case ERR_FSAL_ISDIR: return "Directory used in a nondirectory operation";
    case ERR_FSAL_INVAL: return "Invalid object type";
    case ERR_FSAL_FBIG: return "File exceeds max file size";
    case ERR_FSAL_NOSPC: return "No space left on filesystem";
    case ERR_FSAL_ROFS: return "Read-only filesystem";
    case ERR_FSAL_MLINK: return "Too many hard links";
    case ERR_FSAL_DQUOT: return "Quota exceeded";
    case ERR_FSAL_NAMETOOLONG: return "Max name length exceeded";
    case ERR_FSAL_NOTEMPTY: return "The directory is not empty";
    case ERR_FSAL_STALE: return "The file does not exist anymore";
    case ERR_FSAL_BADHANDLE: return "Illegal filehandle";
    case ERR_FSAL_NOTSUPP: return "Operation not supported";
    case ERR_FSAL_SERVERFAULT: return "Unexpected server error";
    case ERR_FSAL_DELAY: return "Retry later";
    case ERR_FSAL_ATTRNOTSUPP: return "Attribute not supported";
    case ERR_FSAL_NOXATTR: return "No such extended attribute";
    case ERR_FSAL_XATTR2BIG: return "Extended attribute too big";
    case ERR_FSAL_DEADLOCK: return "Deadlock";
    case ERR_FSAL_OVERFLOW: return "Value too large";
    case ERR_FSAL_INTERRUPT: return "Operation interrupted";
    default: break;
  }
  return "Unknown FSAL error";
}

// A refused version returns before the registry is touched, so LoadModule then finds no new
// module. fsal_id is not used.
int register_fsal(struct fsal_module* module, const char* name, uint32_t major_version,
                  uint32_t minor_version, uint8_t fsal_id) {
    // As the host: the same major version, a minor version up to its own.
  if (major_version != FSAL_MAJOR_VERSION || minor_version > FSAL_MINOR_VERSION) return EINVAL;
  return GaneshaHost::Get().RegisterModule(module, name);
}

int unregister_fsal(struct fsal_module* module) {
  return GaneshaHost::Get().UnregisterModule(module);
}

// Fills `param` in a fixed order: the table's defaults, the block's init hook, the node's values,
// then the commit hook. Later steps override earlier ones. An error stops it at once and leaves
// `param` partly filled, without a commit if a value was at fault.
int load_config_from_node(void* node, struct config_block* block, void* param, bool unique,
                          struct config_error_type* err_type) {
  if (node == nullptr || block == nullptr || param == nullptr) {
    return norvane::testing::ConfigError(err_type, "missing configuration block");
  }
  struct config_item* items = block->blk_desc.u.blk.params;
  // The table has no length; an entry with a null name ends it.
  for (struct config_item* item = items; item->name != nullptr; ++item) {
    norvane::testing::ApplyDefault(param, *item);
  }
  if (block->blk_desc.u.blk.init != nullptr) block->blk_desc.u.blk.init(nullptr, param);
  const auto* config = static_cast<const ConfigNode*>(node);
  std::vector<std::string> seen;
  for (const auto& [name, value] : config->items) {
    struct config_item* item = items;
    while (item->name != nullptr && strcasecmp(item->name, name.c_str()) != 0) ++item;
    if (item->name == nullptr) return norvane::testing::ConfigError(err_type, "unknown item " + name);
    if (item->type != CONFIG_NULL) {
      // Compares the table's spelling of the name, not the node's, so "Volume" and "volume" count
      // as the same item given twice.
      if (std::find(seen.begin(), seen.end(), item->name) != seen.end()) {
        return norvane::testing::ConfigError(err_type, "item " + name + " given twice");
      }
      seen.push_back(item->name);
    }
    if (norvane::testing::ApplyValue(param, *item, value, err_type) != 0) return -1;
  }
  // Runs last, so the hook sees the complete structure. Its failure adds no message here:
  // reporting the reason is up to the hook, which gets err_type.
  if (block->blk_desc.u.blk.commit != nullptr &&
      block->blk_desc.u.blk.commit(node, nullptr, param, err_type) != 0) {
    return -1;
  }
  return 0;
}

// Hands back the structure it was given, for blocks that need no initialisation of their own.
void* noop_conf_init(void* link_mem, void* self_struct) { return self_struct; }

int noop_conf_commit(void* node, void* link_mem, void* self_struct,
                     struct config_error_type* err_type) {
  return 0;
}

// Touches the operation table alone; the other fields of the record stay as the caller set them.
void fsal_export_init(struct fsal_export* exp) {
  norvane::testing::FillDefaultExportOps(&exp->exp_ops);
}

// The export record whose link in its module's export list is `link`.
static struct fsal_export* ExportOfLink(struct glist_head* link) {
  // Steps back from the member to the record around it: with the member at offset 40, a link at
  // 0x1040 belongs to the record at 0x1018.
  return reinterpret_cast<struct fsal_export*>(reinterpret_cast<char*>(link) -
                                               offsetof(struct fsal_export, exports));
}

// The link only identifies the export and is not chained into a list; GaneshaHost keeps the
// exports itself.
int fsal_attach_export(struct fsal_module* module, struct glist_head* obj_link) {
  const int result = GaneshaHost::Get().AttachExport(module, ExportOfLink(obj_link));
  // Set on success only, so a failed attach leaves the record's fsal pointer as it was.
  if (result == 0) ExportOfLink(obj_link)->fsal = module;
  return result;
}

void fsal_detach_export(struct fsal_module* module, struct glist_head* obj_link) {
  GaneshaHost::Get().DetachExport(module, ExportOfLink(obj_link));
}

// Empties the table without freeing memory. The record needs fsal_export_init again before its
// operations can be called.
void free_export_ops(struct fsal_export* exp) { memset(&exp->exp_ops, 0, sizeof(exp->exp_ops)); }

void fsal_default_obj_ops_init(struct fsal_obj_ops* ops) {
  norvane::testing::FillDefaultObjOps(ops);
}

// The export must already have its fsal pointer, which is copied into the object. The operation
// table is not set here, and the object is counted but put into no list.
void fsal_obj_handle_init(struct fsal_obj_handle* obj, struct fsal_export* exp,
                          object_file_type_t type, bool add_to_fsal_handle) {
  obj->fsal = exp->fsal;
  obj->type = type;
  pthread_rwlock_init(&obj->obj_lock, nullptr);
  GaneshaHost::Get().ObjectHandleInitialised();
}

// Call once for each fsal_obj_handle_init, with obj_lock released: destroying a held lock is
// undefined.
void fsal_obj_handle_fini(struct fsal_obj_handle* obj, bool added_to_fsal_handle) {
  pthread_rwlock_destroy(&obj->obj_lock);
  obj->fsal = nullptr;
  GaneshaHost::Get().ObjectHandleFinalised();
}

// The stand-in's I/O start: a state whose descriptor (the module's record right after the host's
// state record) is open with the access asked for carries the I/O on it; otherwise the object's
// own descriptor does, (re)opened with the object's reopen entry when it lacks the access asked
// for. Without a state a temporary share reservation is taken, which the module gives back.
// The descriptor's work mutex guards its open flags and I/O count: concurrent callers check and
// reopen it one at a time, and a reopen (which closes the handle it replaces) waits until no I/O
// runs on the descriptor.
static fsal_status_t StartIo(struct fsal_fd** out_fd, struct fsal_obj_handle* obj,
                             struct fsal_fd* obj_fd, fsal_openflags_t openflags,
                             struct fsal_share* share, bool take_share) {
  // Keeps just the read and write bits. If neither is asked for, an open descriptor of any access
  // will do, and a closed one is opened for reading below.
  const fsal_openflags_t access = openflags & FSAL_O_RDWR;
  pthread_mutex_lock(&obj_fd->work_mutex);
  // Waits only if a reopen is needed while I/O runs. The condition is tested again after each
  // wake-up, since another caller may have reopened the descriptor or started new I/O meanwhile.
  while (obj_fd->io_work > 0 &&
         (obj_fd->openflags == FSAL_O_CLOSED || (obj_fd->openflags & access) != access)) {
    pthread_cond_wait(&obj_fd->io_work_cond, &obj_fd->work_mutex);
  }
  if (obj_fd->openflags == FSAL_O_CLOSED || (obj_fd->openflags & access) != access) {
    // Adds the missing access to what is already open: a descriptor open for reading that is asked
    // for writing is reopened for both, so later readers need no further reopen.
    const fsal_openflags_t wanted =
        (obj_fd->openflags | (access == 0 ? FSAL_O_READ : access)) & FSAL_O_OPENFLAGS;
    // Read before the reopen, which may change the flags. Only a change from closed to open is
    // counted; counting a mere widening of access would leave the count too high after the one
    // close.
    const bool was_closed = obj_fd->openflags == FSAL_O_CLOSED;
    // Runs with work_mutex held, so the module's entry must not lock it again. On failure io_work
    // has not been raised, and the caller owes no fsal_complete_io.
    const fsal_status_t status = obj->obj_ops->reopen_func(obj, wanted, obj_fd);
    if (FSAL_IS_ERROR(status)) {
      pthread_mutex_unlock(&obj_fd->work_mutex);
      return status;
    }
    // As the host: opening a closed descriptor counts it.
    if (was_closed) insert_fd_lru(obj_fd);
  }
  // Raised under the same lock as the access check, so no reopen can slip in between. Each success
  // needs one fsal_complete_io on the descriptor returned, or a later reopen waits for ever.
  ++obj_fd->io_work;
  pthread_mutex_unlock(&obj_fd->work_mutex);
  // Counts as an open from the closed state. The caller takes it back with the flags exchanged,
  // update_share_counters(share, openflags, FSAL_O_CLOSED).
  if (take_share && share != nullptr) update_share_counters(share, FSAL_O_CLOSED, openflags);
  *out_fd = obj_fd;
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t fsal_start_io(struct fsal_fd** out_fd, struct fsal_obj_handle* obj,
                            struct fsal_fd* obj_fd, struct fsal_fd* tmp_fd, struct state_t* state,
                            fsal_openflags_t openflags, bool open_for_locks,
                            bool* reusing_open_state_fd, bool bypass, struct fsal_share* share) {
  // Tries the state's own descriptor first. If that is closed or lacks an access bit, such as a
  // read-only state asked for a write, the I/O falls through to the object's descriptor.
  if (state != nullptr) {
    // Relies on the module allocating its descriptor directly behind the state_t record; any other
    // layout would make this read foreign memory.
    auto* state_fd = reinterpret_cast<struct fsal_fd*>(state + 1);
    const fsal_openflags_t access = openflags & FSAL_O_RDWR;
    pthread_mutex_lock(&state_fd->work_mutex);
    if (state_fd->openflags != FSAL_O_CLOSED && (state_fd->openflags & access) == access) {
      ++state_fd->io_work;
      pthread_mutex_unlock(&state_fd->work_mutex);
      *out_fd = state_fd;
      return fsalstat(ERR_FSAL_NO_ERROR, 0);
    }
    pthread_mutex_unlock(&state_fd->work_mutex);
  }
  // Only I/O without a state takes a share reservation here. The parameters tmp_fd, open_for_locks
  // and bypass are not used, and reusing_open_state_fd keeps the value the caller gave it.
  return StartIo(out_fd, obj, obj_fd, openflags, share, state == nullptr);
}

fsal_status_t fsal_start_global_io(struct fsal_fd** out_fd, struct fsal_obj_handle* obj,
                                   struct fsal_fd* obj_fd, struct fsal_fd* tmp_fd,
                                   fsal_openflags_t openflags, bool bypass,
                                   struct fsal_share* share) {
  // Takes no share reservation, so `share` is left unchanged and there is nothing to give back.
  return StartIo(out_fd, obj, obj_fd, openflags, share, false);
}

fsal_status_t fsal_complete_io(struct fsal_obj_handle* obj, struct fsal_fd* fd) {
  pthread_mutex_lock(&fd->work_mutex);
  // Waiters in StartIo need the count at zero, so they are woken only then. A broadcast wakes them
  // all, because each may want a different access and has to check for itself.
  if (--fd->io_work == 0) pthread_cond_broadcast(&fd->io_work_cond);
  pthread_mutex_unlock(&fd->work_mutex);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t fsal_start_fd_work(struct fsal_fd* fd, bool is_reclaiming) {
  // Atomic because callers need not hold work_mutex. The relaxed order is enough for a plain
  // tally, on which nothing in this host waits.
  __atomic_add_fetch(&fd->fd_work, 1, __ATOMIC_RELAXED);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

void fsal_complete_fd_work(struct fsal_fd* fd) {
  __atomic_sub_fetch(&fd->fd_work, 1, __ATOMIC_RELAXED);
}

fsal_status_t close_fsal_fd(struct fsal_obj_handle* obj, struct fsal_fd* fd, bool is_reclaim) {
  return GaneshaHost::Get().CloseFd(obj, fd);
}

// Keeps a count instead of a list. Descriptors of other types are ignored, matching CloseFd, which
// lowers the count for global ones only.
void insert_fd_lru(struct fsal_fd* fd) {
  if (fd->fd_type == FSAL_FD_GLOBAL) GaneshaHost::Get().GlobalFdInserted();
}
void bump_fd_lru(struct fsal_fd* fd) {}

// The stand-in host never shuts down: its exports are released one by one.
bool admin_shutdown = false;

pthread_mutexattr_t default_mutex_attr;
// Runs while the program is loaded, before LoadModule can open a library whose own initialisers
// might use the attribute.
__attribute__((constructor)) static void InitDefaultMutexAttr() {
  pthread_mutexattr_init(&default_mutex_attr);
}

// Only checks: it changes no counter, so a caller that goes on to open records that with
// update_share_counters.
fsal_status_t check_share_conflict(struct fsal_share* share, fsal_openflags_t openflags,
                                   bool bypass) {
  const bool read_denied = (openflags & FSAL_O_READ) && share->share_deny_read > 0;
  // `bypass` lifts the ordinary write denial but not the mandatory one: with share_deny_write at 1
  // a bypassing writer passes, with share_deny_write_mand at 1 it gets ERR_FSAL_ACCESS.
  const bool write_denied = (openflags & FSAL_O_WRITE) &&
                            (share->share_deny_write_mand > 0 ||
                             (!bypass && share->share_deny_write > 0));
  // The opposite direction: the new open wants to deny an access that some existing open already
  // has.
  const bool deny_conflict =
      ((openflags & FSAL_O_DENY_READ) && share->share_access_read > 0) ||
      ((openflags & (FSAL_O_DENY_WRITE | FSAL_O_DENY_WRITE_MAND)) &&
       share->share_access_write > 0);
  if (read_denied || write_denied || deny_conflict) return fsalstat(ERR_FSAL_ACCESS, 0);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

void update_share_counters(struct fsal_share* share, fsal_openflags_t old_openflags,
                           fsal_openflags_t new_openflags) {
  // Each counter moves by new minus old. Going from read to read and write changes the readers by
  // 1 - 1 = 0 and the writers by 1 - 0 = 1, so one call covers an open, an upgrade, a downgrade
  // and a close.
  auto count = [](fsal_openflags_t flags, fsal_openflags_t bit) { return (flags & bit) ? 1 : 0; };
  share->share_access_read += count(new_openflags, FSAL_O_READ) - count(old_openflags, FSAL_O_READ);
  share->share_access_write +=
      count(new_openflags, FSAL_O_WRITE) - count(old_openflags, FSAL_O_WRITE);
  share->share_deny_read +=
      count(new_openflags, FSAL_O_DENY_READ) - count(old_openflags, FSAL_O_DENY_READ);
  share->share_deny_write +=
      count(new_openflags, FSAL_O_DENY_WRITE) - count(old_openflags, FSAL_O_DENY_WRITE);
  share->share_deny_write_mand += count(new_openflags, FSAL_O_DENY_WRITE_MAND) -
                                  count(old_openflags, FSAL_O_DENY_WRITE_MAND);
}

fsal_status_t merge_share(struct fsal_obj_handle* orig, struct fsal_share* orig_share,
                          struct fsal_share* dupe_share) {
  pthread_rwlock_wrlock(&orig->obj_lock);
  orig_share->share_access_read += dupe_share->share_access_read;
  orig_share->share_access_write += dupe_share->share_access_write;
  orig_share->share_deny_read += dupe_share->share_deny_read;
  orig_share->share_deny_write += dupe_share->share_deny_write;
  orig_share->share_deny_write_mand += dupe_share->share_deny_write_mand;
  // The duplicate's reservations now belong to the original; clearing them keeps them from being
  // counted or given back twice.
  memset(dupe_share, 0, sizeof(*dupe_share));
  pthread_rwlock_unlock(&orig->obj_lock);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

// The verifier's two halves are kept in the access and modification times' seconds.
void set_common_verifier(struct fsal_attrlist* attrs, fsal_verifier_t verifier, bool trunc_verif) {
  uint32_t halves[2];
  memcpy(halves, verifier, sizeof(halves));
  // The halves are unsigned, so one with its top bit set stays positive in a 64-bit time:
  // 0x80000001 is stored as 2147483649. check_verifier_stat widens them the same way, and the two
  // must change together.
  attrs->atime.tv_sec = halves[0];
  attrs->atime.tv_nsec = 0;
  attrs->mtime.tv_sec = halves[1];
  attrs->mtime.tv_nsec = 0;
  // Added to the mask, so attributes the caller had already marked as valid stay so.
  attrs->valid_mask |= ATTR_ATIME | ATTR_MTIME;
}

bool check_verifier_stat(struct stat* st, fsal_verifier_t verifier, bool trunc_verif) {
  uint32_t halves[2];
  memcpy(halves, verifier, sizeof(halves));
  // Both halves must match; nanoseconds are not compared and trunc_verif is not used.
  return st->st_atim.tv_sec == static_cast<time_t>(halves[0]) &&
         st->st_mtim.tv_sec == static_cast<time_t>(halves[1]);
}

fsal_ace_t* nfs4_ace_alloc(int nace) {
  // A count of zero or less still gets one zeroed entry, so null means that memory ran out.
  // nfs4_acl_release_entry frees the array with free.
  return static_cast<fsal_ace_t*>(calloc(nace > 0 ? nace : 1, sizeof(fsal_ace_t)));
}

fsal_acl_t* nfs4_acl_new_entry(fsal_acl_data_t* data, fsal_acl_status_t* status) {
  auto* acl = static_cast<fsal_acl_t*>(calloc(1, sizeof(fsal_acl_t)));
  if (acl == nullptr) {
    *status = NFS_V4_ACL_INTERNAL_ERROR;
    return nullptr;
  }
  acl->naces = data->naces;
  // On success the ACL takes over the caller's array, which is then freed with it. If the
  // allocation above fails, the array still belongs to the caller.
  acl->aces = data->aces;
  acl->ref = 1;
  *status = NFS_V4_ACL_SUCCESS;
  return acl;
}

// Frees the array and the record in one call without looking at ref, so an ACL is released exactly
// once. Null is accepted.
void nfs4_acl_release_entry(fsal_acl_t* acl) {
  if (acl == nullptr) return;
  free(acl->aces);
  free(acl);
}

void nfs4_fs_locations_release(fsal_fs_locations_t* locations) {}

// As the host's: it writes whatever level it is called at (the caller checks the level).
void log_attrlist(log_components_t component, log_levels_t level, const char* reason,
                  struct fsal_attrlist* attrs, bool is_obj, char* file, int line,
                  char* function) {
  char text[256];
  // A long reason is cut to fit the buffer; the text is terminated in any case.
  snprintf(text, sizeof(text), "%s valid=%#lx mode=%o owner=%lu group=%lu size=%lu", reason,
           static_cast<unsigned long>(attrs->valid_mask), attrs->mode,
           static_cast<unsigned long>(attrs->owner), static_cast<unsigned long>(attrs->group),
           static_cast<unsigned long>(attrs->filesize));
  GaneshaHost::Get().RecordLog({component, level, function != nullptr ? function : "", text});
}

// The stand-in's list reply: the names of the "user." namespace without their prefix, from the
// cookie's position on, as many as fit `maxbytes` (each name counts its length and 4 bytes).
fsal_status_t fsal_listxattr_helper(const char* list, size_t list_length, uint32_t maxbytes,
                                    nfs_cookie4* cookie, bool_t* eof, xattrlist4* names) {
  // The list is a run of zero-terminated names. From "user.a", "trusted.b" and "user.cc" the loop
  // keeps "a" and "cc"; the bare name "user." is dropped because nothing follows the prefix.
  static const char kUserPrefix[] = "user.";
  std::vector<std::string> user_names;
  for (size_t start = 0; start < list_length;) {
    const char* name = list + start;
    // Bounded by the bytes left, so a last name without a terminator is not read past the end of
    // the list.
    const size_t length = strnlen(name, list_length - start);
    if (length > sizeof(kUserPrefix) - 1 && strncmp(name, kUserPrefix, sizeof(kUserPrefix) - 1) == 0) {
      user_names.emplace_back(name + sizeof(kUserPrefix) - 1, length - (sizeof(kUserPrefix) - 1));
    }
    start += length + 1;
  }
  // The cookie is an index into the filtered names. One equal to their number is valid and yields
  // an empty reply with eof set.
  if (*cookie > user_names.size()) return fsalstat(ERR_FSAL_INVAL, 0);
  names->xl4_count = 0;
  // Zeroed room for all the names, even if fewer fit. The array and the names come from KeepText,
  // so the host owns them and the module must not free them.
  names->xl4_entries = reinterpret_cast<xattrkey4*>(
      GaneshaHost::Get().KeepText(std::string(user_names.size() * sizeof(xattrkey4) + 1, '\0')));
  size_t used = 0;
  size_t index = *cookie;
  for (; index < user_names.size(); ++index) {
    const std::string& name = user_names[index];
    // With names "a", "cc" and "ddd" and maxbytes 12, the first two use 5 + 6 = 11 and the third
    // would make 18. The reply then has two entries, cookie 2 and eof false, and the next call
    // starts at "ddd". An exact fit is allowed.
    if (used + name.size() + 4 > maxbytes) break;
    used += name.size() + 4;
    xattrkey4& entry = names->xl4_entries[names->xl4_count++];
    entry.utf8string_len = static_cast<uint32_t>(name.size());
    entry.utf8string_val = GaneshaHost::Get().KeepText(name);
  }
  // Not even the next name fits. An empty success would return the same cookie again and the
  // caller would make no progress, so this is an error and the cookie stays unchanged.
  if (names->xl4_count == 0 && index < user_names.size()) return fsalstat(ERR_FSAL_XATTR2BIG, 0);
  *cookie = index;
  *eof = index == user_names.size();
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

}  // extern "C"
