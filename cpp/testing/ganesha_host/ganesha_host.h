// A stand-in for the NFS-Ganesha host process in tests: it defines every host function that the
// module imports (the host's prototypes, fsal/ganesha/host.h), loads a module with dlopen (the module's constructor
// registers it), creates exports from configuration blocks, sets the per-request context of the
// calling thread, and records what the module logged (a fatal line also on stderr: the host's
// fatal macro aborts after logging it).
//
// A test program that loads a module must export these functions from its executable
// (ENABLE_EXPORTS). There is one host per process (GaneshaHost::Get()); its record keeping is
// internally synchronised and safe from many threads.

#ifndef NORVANE_TESTING_GANESHA_HOST_GANESHA_HOST_H_
#define NORVANE_TESTING_GANESHA_HOST_GANESHA_HOST_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fsal/ganesha/host.h"

namespace norvane::testing {

// One message of the module, as the host's logger received it.
struct HostLogLine {
  log_components_t component;
  log_levels_t level;
  std::string function;
  std::string text;
};

// A configuration block: the items of an export's FSAL block in their order. Handed to the
// module as the configuration node.
struct ConfigNode {
  std::vector<std::pair<std::string, std::string>> items;
};

// The request context of one simulated NFS request. While it lives, it is `op_ctx` of the thread
// that created it (the previous context comes back when it ends).
class HostRequest {
 public:
  HostRequest();
  ~HostRequest();
  HostRequest(const HostRequest&) = delete;
  HostRequest& operator=(const HostRequest&) = delete;

  HostRequest& SetCaller(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups = {});
  // An IPv4 or IPv6 address text; "" removes the address.
  HostRequest& SetCallerAddress(const std::string& address);
  HostRequest& SetNfsVersion(uint32_t version);
  HostRequest& SetExportPath(const std::string& fullpath);
  HostRequest& SetFsalExport(struct fsal_export* exp);

  struct req_op_context* context() { return &context_; }

 private:
  struct req_op_context* previous_;
  struct req_op_context context_;
  std::vector<gid_t> groups_;
  sockaddr_t address_;
  // The export's full path as the host's counted text (8-byte words for its alignment).
  std::vector<uint64_t> fullpath_;
};

class GaneshaHost {
 public:
  static GaneshaHost& Get();

  // ---- Logging ----
  std::vector<HostLogLine> LogLines() const;
  // True when a recorded line contains `text`.
  bool Logged(const std::string& text) const;
  void ClearLog();
  // The level of every component (the stand-in starts at NIV_FULL_DEBUG).
  void SetLogLevel(log_levels_t level);
  // Called by the host's logger.
  void RecordLog(HostLogLine line);

  // ---- Modules ----
  // dlopens `path`; the module registers itself from its constructor. Returns the module that
  // registered during the load, or null (with `error` set).
  struct fsal_module* LoadModule(const std::string& path, std::string* error);
  // dlcloses a module loaded by LoadModule (its destructor unregisters it).
  void UnloadModule(struct fsal_module* module);
  struct fsal_module* FindModule(const std::string& name) const;
  int RegisterModule(struct fsal_module* module, const char* name);
  int UnregisterModule(struct fsal_module* module);

  // ---- Exports ----
  // Calls the module's create-export operation with `node` inside a request whose export path
  // is `fullpath`; on success `*exp` is the export that the module made current.
  fsal_status_t CreateExport(struct fsal_module* module, const ConfigNode& node,
                             const std::string& fullpath, struct fsal_export** exp);
  int AttachExport(struct fsal_module* module, struct fsal_export* exp);
  void DetachExport(struct fsal_module* module, struct fsal_export* exp);
  std::vector<struct fsal_export*> ExportsOf(struct fsal_module* module) const;
  // The next fsal_attach_export answers this errno instead of attaching.
  void FailNextAttach(int error_number);
  // The up-call vector handed to every export, the keys of its invalidations and, in the same
  // order, their flags.
  const struct fsal_up_vector* UpVector() const;
  std::vector<std::string> Invalidations() const;
  std::vector<uint32_t> InvalidationFlags() const;
  void RecordInvalidation(const struct gsh_buffdesc* key, uint32_t flags);

  // ---- Object handles and descriptors ----
  // Object handles initialised and not yet finalised.
  int LiveObjectHandles() const;
  void ObjectHandleInitialised();
  void ObjectHandleFinalised();
  // close_fsal_fd calls, and a status that the next one answers instead of closing.
  int CloseFdCalls() const;
  void FailNextClose(fsal_status_t status);
  fsal_status_t CloseFd(struct fsal_obj_handle* obj, struct fsal_fd* fd);
  // The count of open global descriptors, kept as the host keeps it: insert_fd_lru raises it,
  // and close_fsal_fd lowers it whenever the module's close answers anything but "not opened"
  // (an error included). Below zero it aborts, as the host does.
  int OpenGlobalFds() const;
  void GlobalFdInserted();

  // Keeps `text` alive as long as the host (configuration values, reply names).
  char* KeepText(const std::string& text);

 private:
  GaneshaHost();

  struct Loaded {
    void* library;
    struct fsal_module* module;
  };

  mutable std::mutex mutex_;
  std::vector<HostLogLine> log_;
  std::map<std::string, struct fsal_module*> modules_;
  std::vector<Loaded> loaded_;
  std::map<struct fsal_module*, std::vector<struct fsal_export*>> exports_;
  int fail_next_attach_ = 0;
  std::vector<std::string> invalidations_;
  std::vector<uint32_t> invalidation_flags_;
  int live_object_handles_ = 0;
  int close_fd_calls_ = 0;
  int open_global_fds_ = 0;
  bool fail_next_close_ = false;
  fsal_status_t next_close_status_ = {ERR_FSAL_NO_ERROR, 0};
  std::vector<std::unique_ptr<char[]>> kept_texts_;
  struct fsal_up_vector up_vector_;
};

// The port of the client library's status server, asked through the bridge of the loaded module
// `library` for the export whose root is `root` (the server picks its port as it starts, so this
// asks for up to 5 s); 0 when there is none.
int StatusServerPort(void* library, struct fsal_obj_handle* root);

// The body of a plain HTTP GET of `path` from the server on 127.0.0.1:`port`: the answer up to
// 8 MiB, each read waiting at most 30 s; "" on any failure.
std::string LoopbackHttpGet(int port, const std::string& path);

// The value of an extended attribute that the client library answers itself
// ("norvane.ec_state", "norvane.health", ...) of the object `obj`, read through the bridge of the
// loaded module `library` (the host's own getxattrs would name it "user." + name); "" when the
// read fails.
std::string ClientAttribute(void* library, struct fsal_obj_handle* obj, const std::string& name);

// ThreadSanitizer starts a thread of its own when the process creates its first thread. Starting
// and joining one before a thread count makes that thread part of the count, so that a count the
// module's threads must come back down to does not miss it.
inline void StartSanitizerThreads() { std::thread([] {}).join(); }

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_GANESHA_HOST_GANESHA_HOST_H_
