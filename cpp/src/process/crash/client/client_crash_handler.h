// The process's crash handler (BreakPad) behind the client object's ClientCrashHandler interface:
// the client hands it its facts and status server and registers its on-demand minidump page.
//
// Thread-safety: as BreakPad.

#ifndef NORVANE_PROCESS_CRASH_CLIENT_CLIENT_CRASH_HANDLER_H_
#define NORVANE_PROCESS_CRASH_CLIENT_CLIENT_CRASH_HANDLER_H_

#include <memory>
#include <string>

#include "client/volume/client_implementation.h"

namespace norvane {

class BreakPad;

class BreakPadClientCrashHandler : public ClientCrashHandler {
 public:
  // Owns `crash_handler`. REQUIRES: not null.
  explicit BreakPadClientCrashHandler(std::unique_ptr<BreakPad> crash_handler);
  ~BreakPadClientCrashHandler() override;
  BreakPadClientCrashHandler(const BreakPadClientCrashHandler&) = delete;
  BreakPadClientCrashHandler& operator=(const BreakPadClientCrashHandler&) = delete;

  void SetStatusServer(StatusServer* status_server) override;
  void SetHostname(const std::string& hostname) override;
  void SetClientUuid(const std::string& client_uuid) override;
  void SetMountPoint(const std::string& mount_point) override;
  void SetClusterUuid(const std::string& cluster_uuid) override;
  void SetMinidumpUploadEnabled(bool enabled) override;
  // The process's on-demand minidump page; null when the temporary directory cannot be found.
  StatusServerPage* GetMinidumpPage(const std::string& client_uuid) override;

  BreakPad* crash_handler() { return crash_handler_.get(); }

 private:
  std::unique_ptr<BreakPad> crash_handler_;
};

// The crash handler of the NFS module: the "minidump-path" option, upload off until the registry
// allows it, signal handlers installed.
std::unique_ptr<ClientCrashHandler> MakeClientCrashHandler(const std::string& minidump_path);

}  // namespace norvane

#endif  // NORVANE_PROCESS_CRASH_CLIENT_CLIENT_CRASH_HANDLER_H_
