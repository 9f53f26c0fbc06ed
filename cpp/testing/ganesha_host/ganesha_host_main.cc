// norvane-ganesha-host: the stand-in NFS-Ganesha host as a program. It loads a file system module,
// creates one export from the FSAL block given on the command line, serves a short session of
// NFS operations on it through the module's object handles (as NFS-Ganesha would for a client),
// prints the status server's address and keeps the export up until SIGINT or SIGTERM:
//
//   norvane-ganesha-host [--no-wait] [--erasure-coded <volume url>] <module.so>
//                        [<item>=<value>]...
//
// With --erasure-coded a second export of that volume (the same items with that volume_url), whose
// files are erasure coded, serves the session's file operations too, and the file's EC state
// shows every data and parity stripe healthy after the COMMIT. Each operation prints one line:
// the NFS operation, its arguments, the NFS status it would answer (NFS4_OK, NFS4ERR_EXIST, ...)
// and what it returned. With --no-wait the program ends
// after the session. The exit status is 0 when the export was made and every operation of the
// session gave the status it should. The host's log lines go to standard error.

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fsal/fsal_operations.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace {

using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;
using norvane::testing::ClientAttribute;
using norvane::testing::StatusServerPort;

constexpr char kExportPath[] = "/export";
constexpr char kCodedExportPath[] = "/export-coded";

// The NFSv4 status that NFS-Ganesha answers for an FSAL error.
const char* Nfs4Status(fsal_errors_t error) {
  switch (error) {
    case ERR_FSAL_NO_ERROR: return "NFS4_OK";
    case ERR_FSAL_PERM: return "NFS4ERR_PERM";
    case ERR_FSAL_NOENT: return "NFS4ERR_NOENT";
    case ERR_FSAL_IO: return "NFS4ERR_IO";
    case ERR_FSAL_NXIO: return "NFS4ERR_NXIO";
    case ERR_FSAL_ACCESS: return "NFS4ERR_ACCESS";
    case ERR_FSAL_EXIST: return "NFS4ERR_EXIST";
    case ERR_FSAL_XDEV: return "NFS4ERR_XDEV";
    case ERR_FSAL_NOTDIR: return "NFS4ERR_NOTDIR";
    case ERR_FSAL_ISDIR: return "NFS4ERR_ISDIR";
    case ERR_FSAL_INVAL: return "NFS4ERR_INVAL";
    case ERR_FSAL_FBIG: return "NFS4ERR_FBIG";
    case ERR_FSAL_NOSPC: return "NFS4ERR_NOSPC";
    case ERR_FSAL_ROFS: return "NFS4ERR_ROFS";
    case ERR_FSAL_MLINK: return "NFS4ERR_MLINK";
    case ERR_FSAL_DQUOT: return "NFS4ERR_DQUOT";
    case ERR_FSAL_NAMETOOLONG: return "NFS4ERR_NAMETOOLONG";
    case ERR_FSAL_NOTEMPTY: return "NFS4ERR_NOTEMPTY";
    case ERR_FSAL_STALE: return "NFS4ERR_STALE";
    case ERR_FSAL_BADHANDLE: return "NFS4ERR_BADHANDLE";
    case ERR_FSAL_NOTSUPP: return "NFS4ERR_NOTSUPP";
    case ERR_FSAL_DELAY: return "NFS4ERR_DELAY";
    case ERR_FSAL_ATTRNOTSUPP: return "NFS4ERR_ATTRNOTSUPP";
    case ERR_FSAL_NOXATTR: return "NFS4ERR_NOXATTR";
    case ERR_FSAL_XATTR2BIG: return "NFS4ERR_XATTR2BIG";
    default: return "NFS4ERR_SERVERFAULT";
  }
}

// Prints one operation and counts whether it gave the status it should.
class Session {
 public:
  bool Check(const std::string& operation, fsal_status_t status, const std::string& result,
             fsal_errors_t expected = ERR_FSAL_NO_ERROR) {
    const bool as_expected = status.major == expected;
    printf("%-56s %-20s %s%s\n", operation.c_str(), Nfs4Status(status.major), result.c_str(),
           as_expected ? "" : "   <-- unexpected");
    fflush(stdout);
    if (!as_expected) ok_ = false;
    return !FSAL_IS_ERROR(status);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

std::string Octal(uint32_t mode) {
  char text[16];
  snprintf(text, sizeof(text), "%04o", mode & 07777);
  return text;
}

const char* TypeName(object_file_type_t type) {
  switch (type) {
    case REGULAR_FILE: return "NF4REG";
    case DIRECTORY: return "NF4DIR";
    case SYMBOLIC_LINK: return "NF4LNK";
    case FIFO_FILE: return "NF4FIFO";
    case SOCKET_FILE: return "NF4SOCK";
    case CHARACTER_FILE: return "NF4CHR";
    case BLOCK_FILE: return "NF4BLK";
    default: return "?";
  }
}

struct fsal_attrlist Request(attrmask_t mask) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = mask;
  return attrs;
}

struct fsal_attrlist ModeToSet(uint32_t mode) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.valid_mask = ATTR_MODE;
  attrs.mode = mode;
  return attrs;
}

fsal_dir_result ListEntry(const char* name, struct fsal_obj_handle* obj,
                          struct fsal_attrlist* attrs, void* dir_state, fsal_cookie_t cookie) {
  static_cast<std::vector<std::string>*>(dir_state)->push_back(name);
  obj->obj_ops->release(obj);
  return DIR_CONTINUE;
}

void Release(struct fsal_obj_handle** obj) {
  if (*obj != nullptr) (*obj)->obj_ops->release(*obj);
  *obj = nullptr;
}

// What a read or write completed with; the module completes each exactly once.
struct IoDone {
  fsal_status_t status = {ERR_FSAL_SERVERFAULT, 0};
  int calls = 0;
};

void RecordIoDone(struct fsal_obj_handle*, fsal_status_t status, void*, void* caller_data) {
  auto* done = static_cast<IoDone*>(caller_data);
  done->status = status;
  ++done->calls;
}

// One READ or WRITE of `length` bytes at `offset` through `state`'s descriptor.
fsal_status_t ReadOrWrite(struct fsal_obj_handle* obj, struct state_t* state, bool write,
                          uint64_t offset, char* data, size_t length, bool stable,
                          struct fsal_io_arg* io) {
  struct iovec vector = {data, length};
  memset(io, 0, sizeof(*io));
  io->state = state;
  io->offset = offset;
  io->iov_count = 1;
  io->iov = &vector;
  io->fsal_stable = stable;
  IoDone done;
  if (write) {
    obj->obj_ops->write2(obj, false, RecordIoDone, io, &done);
  } else {
    obj->obj_ops->read2(obj, false, RecordIoDone, io, &done);
  }
  io->iov = nullptr;
  return done.calls == 1 ? done.status : fsalstat(ERR_FSAL_SERVERFAULT, 0);
}

std::string LockText(const fsal_lock_param_t& lock) {
  if (lock.lock_type == FSAL_NO_LOCK) return "no conflicting lock";
  return std::string(lock.lock_type == FSAL_LOCK_W ? "write" : "read") + " lock " +
         std::to_string(lock.lock_start) + "+" + std::to_string(lock.lock_length) + " held";
}

// The short form of an erasure-coded file's state ("[<commit id>] <stripe>... || <parity>...")
// in its "norvane.ec_state" text; "" when there is none.
std::string EcStateShortForm(const std::string& report) {
  const std::string key = "\"ec_state\": \"";
  const size_t begin = report.find(key);
  if (begin == std::string::npos) return "";
  const size_t end = report.find('"', begin + key.size());
  if (end == std::string::npos) return "";
  return report.substr(begin + key.size(), end - begin - key.size());
}

// File data in `dir`: a regular file created, written UNSTABLE and FILE_SYNC, read back and
// compared, committed (for an erasure-coded volume, `library` given, its EC state then shows
// every stripe healthy), locked by one owner (tested and refused for another) and unlocked,
// truncated, closed and removed.
void ServeFileSession(struct fsal_export* exp, struct fsal_obj_handle* dir,
                      const std::string& dir_path, Session* session, void* coded_library) {
  const std::string path = dir_path + "/data";
  struct state_t* state = exp->exp_ops.alloc_state(exp, STATE_TYPE_SHARE, nullptr);
  struct fsal_attrlist set = ModeToSet(0644);
  struct fsal_attrlist attrs = Request(ATTR_TYPE | ATTR_FILEID);
  struct fsal_obj_handle* file = nullptr;
  fsal_verifier_t verifier = {};
  bool caller_perm_check = false;
  const fsal_status_t opened = dir->obj_ops->open2(dir, state, FSAL_O_RDWR, FSAL_UNCHECKED, "data",
                                                   &set, verifier, &file, &attrs,
                                                   &caller_perm_check, nullptr, nullptr);
  if (!session->Check("OPEN " + path + " CREATE read-write", opened,
                      "fileid " + std::to_string(attrs.fileid)) ||
      file == nullptr) {
    state->state_free(state);
    return;
  }
  const struct fsal_obj_ops* ops = file->obj_ops;

  // 64 KiB UNSTABLE, then 4 KiB FILE_SYNC behind it: a pattern that shows misplaced bytes.
  std::string data(69632, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  struct fsal_io_arg io;
  fsal_status_t status = ReadOrWrite(file, state, true, 0, data.data(), 65536, false, &io);
  session->Check("WRITE " + path + " 0+65536 UNSTABLE", status,
                 std::to_string(io.io_amount) + " bytes written");
  status = ReadOrWrite(file, state, true, 65536, data.data() + 65536, 4096, true, &io);
  session->Check("WRITE " + path + " 65536+4096 FILE_SYNC", status,
                 std::to_string(io.io_amount) + " bytes written");
  std::string read_back(data.size() + 100, 'x');
  status = ReadOrWrite(file, state, false, 0, read_back.data(), read_back.size(), false, &io);
  const bool same = io.io_amount == data.size() && read_back.compare(0, data.size(), data) == 0;
  session->Check("READ " + path + " 0+" + std::to_string(read_back.size()),
                 !FSAL_IS_ERROR(status) && !same ? fsalstat(ERR_FSAL_IO, 0) : status,
                 std::to_string(io.io_amount) + " bytes" + (io.end_of_file ? ", eof" : "") +
                     (same ? ", equal to what was written" : ", DIFFERENT from what was written"));
  session->Check("COMMIT " + path, ops->commit2(file, 0, 0), "");
  if (coded_library != nullptr) {
    // Data and parity stripes, all healthy at one commit id: "[1] 1H 1H 1H 1H || 1H 1H".
    const std::string state =
        EcStateShortForm(ClientAttribute(coded_library, file, "norvane.ec_state"));
    const bool coded = state.find("||") != std::string::npos &&
                       state.find_first_of("UOL_") == std::string::npos;
    session->Check("GETXATTR " + path + " norvane.ec_state",
                   coded ? fsalstat(ERR_FSAL_NO_ERROR, 0) : fsalstat(ERR_FSAL_IO, 0),
                   "EC state " + (state.empty() ? std::string("missing") : state));
  }

  struct state_owner_t first = {};
  struct state_owner_t second = {};
  fsal_lock_param_t held = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 4096};
  fsal_lock_param_t conflict = {.lock_type = FSAL_NO_LOCK, .lock_start = 0, .lock_length = 0};
  session->Check("LOCK " + path + " write 0+4096 owner 1",
                 ops->lock_op2(file, state, &first, FSAL_OP_LOCK, &held, &conflict), "");
  fsal_lock_param_t wanted = {.lock_type = FSAL_LOCK_R, .lock_start = 100, .lock_length = 10};
  status = ops->lock_op2(file, state, &second, FSAL_OP_LOCKT, &wanted, &conflict);
  session->Check("LOCKT " + path + " read 100+10 owner 2", status, LockText(conflict));
  status = ops->lock_op2(file, state, &second, FSAL_OP_LOCK, &wanted, &conflict);
  session->Check("LOCK " + path + " read 100+10 owner 2", status, "refused while owner 1 holds",
                 ERR_FSAL_DELAY);
  session->Check("LOCKU " + path + " 0+4096 owner 1",
                 ops->lock_op2(file, state, &first, FSAL_OP_UNLOCK, &held, nullptr), "");
  status = ops->lock_op2(file, state, &second, FSAL_OP_LOCKT, &wanted, &conflict);
  session->Check("LOCKT " + path + " read 100+10 owner 2", status, LockText(conflict));

  struct fsal_attrlist truncate;
  memset(&truncate, 0, sizeof(truncate));
  truncate.valid_mask = ATTR_SIZE;
  truncate.filesize = 1000;
  session->Check("SETATTR " + path + " size 1000 (truncate)",
                 ops->setattr2(file, false, state, &truncate), "");
  attrs = Request(ATTR_SIZE);
  status = ops->getattrs(file, &attrs);
  session->Check("GETATTR " + path, status, "size " + std::to_string(attrs.filesize),
                 attrs.filesize == 1000 ? ERR_FSAL_NO_ERROR : ERR_FSAL_SERVERFAULT);
  session->Check("CLOSE " + path, ops->close2(file, state), "");
  state->state_free(state);
  session->Check("REMOVE " + path, dir->obj_ops->unlink(dir, file, "data", nullptr, nullptr), "");
  Release(&file);
}

// The session on the export's root: a directory with a FIFO in it, looked up, listed, renamed,
// given an extended attribute, and removed again; a regular file's data and locks; then the
// file-system statistics.
void ServeSession(struct fsal_export* exp, struct fsal_obj_handle* root, Session* session) {
  const struct fsal_obj_ops* ops = root->obj_ops;
  const std::string dir_name = "norvane-run-" + std::to_string(getpid());
  const std::string dir_path = std::string(kExportPath) + "/" + dir_name;

  // Each operation runs before its line is put together: the line reads what it returned.
  struct fsal_obj_handle* dir = nullptr;
  struct fsal_attrlist set = ModeToSet(0777);
  struct fsal_attrlist attrs = Request(ATTR_TYPE | ATTR_MODE | ATTR_FILEID);
  fsal_status_t status = ops->mkdir(root, dir_name.c_str(), &set, &dir, &attrs, nullptr, nullptr);
  if (!session->Check("MKDIR " + dir_path + " mode 0777", status,
                      "fileid " + std::to_string(attrs.fileid) + ", mode " +
                          Octal(attrs.mode) + " (umask 022)")) {
    return;
  }

  struct fsal_obj_handle* node = nullptr;
  set = ModeToSet(0644);
  attrs = Request(ATTR_TYPE | ATTR_FILEID);
  status = ops->mknode(dir, "pipe", FIFO_FILE, &set, &node, &attrs, nullptr, nullptr);
  session->Check("CREATE " + dir_path + "/pipe type NF4FIFO", status,
                 "fileid " + std::to_string(attrs.fileid));
  struct fsal_obj_handle* again = nullptr;
  status = ops->mknode(dir, "pipe", FIFO_FILE, &set, &again, nullptr, nullptr, nullptr);
  session->Check("CREATE " + dir_path + "/pipe again", status, "exists already", ERR_FSAL_EXIST);
  Release(&again);

  struct fsal_obj_handle* found = nullptr;
  status = ops->lookup(dir, "pipe", &found, nullptr);
  session->Check("LOOKUP " + dir_path + "/pipe", status,
                 found != nullptr ? "fileid " + std::to_string(found->fileid) : "");
  Release(&found);
  attrs = Request(ATTR_TYPE | ATTR_MODE | ATTR_NUMLINKS | ATTR_SIZE | ATTR_OWNER);
  if (node != nullptr) {
    status = ops->getattrs(node, &attrs);
    session->Check("GETATTR " + dir_path + "/pipe", status,
                   std::string("type ") + TypeName(attrs.type) + ", mode " + Octal(attrs.mode) +
                       ", nlink " + std::to_string(attrs.numlinks) + ", size " +
                       std::to_string(attrs.filesize) + ", owner " +
                       std::to_string(attrs.owner));
  }

  session->Check("RENAME " + dir_path + "/pipe -> fifo",
                 node != nullptr ? ops->rename(node, dir, "pipe", dir, "fifo", nullptr, nullptr, nullptr, nullptr)
                                 : fsalstat(ERR_FSAL_NOENT, 0),
                 "");
  std::vector<std::string> names;
  fsal_cookie_t cookie = 0;
  bool eof = false;
  const fsal_status_t listed = ops->readdir(dir, &cookie, &names, ListEntry, ATTR_TYPE, &eof);
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  session->Check("READDIR " + dir_path, listed,
                 std::to_string(names.size()) + " entr" + (names.size() == 1 ? "y" : "ies") +
                     ": " + joined + (eof ? ", eof" : ""));

  std::string key_text = "colour";
  xattrkey4 key = {static_cast<uint32_t>(key_text.size()), key_text.data()};
  std::string value_text = "blue";
  xattrvalue4 value = {static_cast<uint32_t>(value_text.size()), value_text.data()};
  status = ops->setxattrs(dir, SETXATTR4_CREATE, &key, &value);
  session->Check("SETXATTR " + dir_path + " colour=blue", status, "");
  char buffer[64];
  xattrvalue4 read_back = {sizeof(buffer) - 1, buffer};
  const fsal_status_t got = ops->getxattrs(dir, &key, &read_back);
  session->Check("GETXATTR " + dir_path + " colour", got,
                 FSAL_IS_ERROR(got) ? "" : "\"" + std::string(buffer, read_back.utf8string_len) +
                                               "\"");

  ServeFileSession(exp, dir, dir_path, session, nullptr);

  session->Check("REMOVE " + dir_path + "/fifo",
                 node != nullptr ? ops->unlink(dir, node, "fifo", nullptr, nullptr) : fsalstat(ERR_FSAL_NOENT, 0),
                 "");
  Release(&node);
  session->Check("REMOVE " + dir_path + " (rmdir)", ops->unlink(root, dir, dir_name.c_str(), nullptr, nullptr), "");
  status = ops->lookup(root, dir_name.c_str(), &found, nullptr);
  session->Check("LOOKUP " + dir_path, status, "gone", ERR_FSAL_NOENT);
  Release(&found);
  Release(&dir);

  fsal_dynamicfsinfo_t info;
  memset(&info, 0, sizeof(info));
  status = exp->exp_ops.get_fs_dynamic_info(exp, root, &info);
  session->Check("FSSTAT " + std::string(kExportPath), status,
                 std::to_string(info.total_bytes) + " bytes, " +
                     std::to_string(info.avail_bytes) + " available, " +
                     std::to_string(info.total_files) + " files");
}

// The file session on a second export, of an erasure-coded volume: the same FSAL block with
// another volume_url.
void ServeCodedSession(struct fsal_module* module, const ConfigNode& node,
                       const std::string& volume_url, void* library, Session* session) {
  ConfigNode coded = node;
  for (auto& [item, value] : coded.items) {
    if (item == "volume_url") value = volume_url;
  }
  struct fsal_export* exp = nullptr;
  const fsal_status_t created =
      GaneshaHost::Get().CreateExport(module, coded, kCodedExportPath, &exp);
  if (!session->Check(std::string("create export ") + kCodedExportPath + " (erasure coded)",
                      created, volume_url)) {
    return;
  }
  {
    HostRequest request;
    request.SetCaller(getuid(), getgid()).SetExportPath(kCodedExportPath).SetFsalExport(exp);
    struct fsal_obj_handle* root = nullptr;
    const fsal_status_t looked_up =
        exp->exp_ops.lookup_path(exp, kCodedExportPath, &root, nullptr);
    if (session->Check(std::string("LOOKUP ") + kCodedExportPath + " (export root)", looked_up,
                       "")) {
      ServeFileSession(exp, root, kCodedExportPath, session, library);
      Release(&root);
    }
  }
  exp->exp_ops.release(exp);
  printf("export %s released\n", kCodedExportPath);
}

// Waits for SIGINT or SIGTERM (blocked in every thread before the module started any).
void WaitForStop(const sigset_t& stop_signals) {
  int received = 0;
  sigwait(&stop_signals, &received);
  printf("\n%s received, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool wait = true;
  std::string coded_volume_url;
  int first = 1;
  while (argc > first) {
    if (strcmp(argv[first], "--no-wait") == 0) {
      wait = false;
      ++first;
    } else if (strcmp(argv[first], "--erasure-coded") == 0 && argc > first + 1) {
      coded_volume_url = argv[first + 1];
      first += 2;
    } else {
      break;
    }
  }
  if (argc <= first || strcmp(argv[first], "--help") == 0) {
    fprintf(stderr,
            "usage: norvane-ganesha-host [--no-wait] [--erasure-coded <volume url>] <module.so> "
            "[<item>=<value>]...\n");
    return 2;
  }
  const char* module_path = argv[first];
  ConfigNode node;
  for (int i = first + 1; i < argc; ++i) {
    const char* equals = strchr(argv[i], '=');
    if (equals == nullptr) {
      fprintf(stderr, "norvane-ganesha-host: \"%s\" is not <item>=<value>\n", argv[i]);
      return 2;
    }
    node.items.emplace_back(std::string(argv[i], static_cast<size_t>(equals - argv[i])),
                            std::string(equals + 1));
  }

  // The threads the module starts inherit the blocked signals, so only sigwait takes them. An
  // ignored signal would never arrive: the disposition inherited from the caller is reset.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  GaneshaHost& host = GaneshaHost::Get();
  host.SetLogLevel(NIV_EVENT);
  std::string error;
  struct fsal_module* module = host.LoadModule(module_path, &error);
  if (module == nullptr) {
    fprintf(stderr, "norvane-ganesha-host: %s\n", error.c_str());
    return 1;
  }
  printf("module %s registered\n", module->name);
  void* library = dlopen(module_path, RTLD_NOW | RTLD_NOLOAD);

  struct fsal_export* exp = nullptr;
  const fsal_status_t created = host.CreateExport(module, node, kExportPath, &exp);
  printf("create export %s: %s\n", kExportPath, msg_fsal_err(created.major));
  bool ok = !FSAL_IS_ERROR(created);
  if (ok) {
    Session session;
    HostRequest request;
    request.SetCaller(getuid(), getgid()).SetExportPath(kExportPath).SetFsalExport(exp);
    struct fsal_obj_handle* root = nullptr;
    struct fsal_attrlist attrs = Request(ATTR_TYPE | ATTR_MODE | ATTR_FILEID);
    const fsal_status_t looked_up = exp->exp_ops.lookup_path(exp, kExportPath, &root, &attrs);
    if (session.Check(std::string("LOOKUP ") + kExportPath + " (export root)", looked_up,
                      "fileid " + std::to_string(attrs.fileid) + ", mode " +
                          Octal(attrs.mode))) {
      ServeSession(exp, root, &session);
      if (!coded_volume_url.empty()) {
        ServeCodedSession(module, node, coded_volume_url, library, &session);
      }
      const int port = library != nullptr ? StatusServerPort(library, root) : 0;
      if (port > 0) {
        printf("status server: http://127.0.0.1:%d/\n", port);
      } else {
        printf("status server: not running\n");
      }
      fflush(stdout);
      if (wait && session.ok()) {
        printf("gateway up; Ctrl-C stops it\n");
        fflush(stdout);
        WaitForStop(stop_signals);
      }
      Release(&root);
    }
    ok = session.ok();
    exp->exp_ops.release(exp);
    printf("export %s released\n", kExportPath);
  }
  if (library != nullptr) dlclose(library);
  host.UnloadModule(module);
  for (const norvane::testing::HostLogLine& line : host.LogLines()) {
    fprintf(stderr, "host log %d %s: %s\n", static_cast<int>(line.level), line.function.c_str(),
            line.text.c_str());
  }
  printf("%s\n", ok ? "session passed" : "session FAILED");
  fflush(stdout);
  fflush(stderr);
  // The client library's process-wide workers stay until the process ends: leave without running
  // the static destructors under their feet.
  _exit(ok ? 0 : 1);
}
