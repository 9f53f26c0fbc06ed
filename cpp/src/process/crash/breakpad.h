// BreakPad: the crash handler of the process. A crash of the process becomes a minidump file in
// the minidump directory with the crash report appended (process/crash/crash_report.h): the basic facts
// of the client (basic_information.json), snapshots of the status pages while a status server is
// set, and the call stack. Dumps are also written on request, without a crash (CreateDump,
// WriteMinidumpNow). The uploader (process/crash/minidump_upload.h) sends the dumps of the directory.
//
// One crash handler is installed in the process; the NFS module makes it with its adapter
// instance, and the client object hands it its facts and its status server.
//
// Thread-safety: the fact setters and SetStatusServer are called by the client while it is made
// and registered; a crash may read the facts at any time (they are prepared into memory that the
// signal handler reads). CreateDump may run on any thread, also while the process crashes.

#ifndef NORVANE_PROCESS_CRASH_BREAKPAD_H_
#define NORVANE_PROCESS_CRASH_BREAKPAD_H_

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "client/sync/mutex.h"
#include "process/crash/crash_signal_handler.h"
#include "process/crash/minidump_upload.h"

namespace norvane {

class StatusServer;

// Where a dump was written: a file (path set), or an open descriptor (fd set, path empty).
struct MinidumpDescriptor {
  std::string path;
  int fd = -1;
};

class BreakPad : public crash::CrashReportSource {
 public:
  // `minidump_path` is the client option "minidump-path" (empty when not given). The uploader is
  // made with the same directory and `upload_enabled`; with `install_handler` the signal handlers
  // are installed; `after_report_hook` runs after each crash report.
  BreakPad(std::string minidump_path, bool upload_enabled, bool install_handler,
           std::function<void()> after_report_hook = {},
           std::string upload_settings_path = kDefaultMinidumpUploadSettingsPath);
  ~BreakPad() override;
  BreakPad(const BreakPad&) = delete;
  BreakPad& operator=(const BreakPad&) = delete;

  void SetHostname(std::string hostname);
  void SetClientUuid(std::string client_uuid);
  void SetClusterUuid(std::string cluster_uuid);
  void SetMountPoint(std::string mount_point);
  // The status server whose pages go into crash reports; null clears it.
  void SetStatusServer(StatusServer* status_server);
  void SetMinidumpUploadEnabled(bool enabled);

  // Writes a dump of the running process now: into the minidump directory, or (when there is
  // none) into a fresh file of the temporary directory, which is logged.
  void WriteMinidumpNow();

  // Appends the crash report to the dump `descriptor` names (once per file path), then runs the
  // hook. `context` is the BreakPad. Returns `succeeded`.
  static bool MinidumpCallback(const MinidumpDescriptor& descriptor, void* context,
                               bool succeeded);

  // The whole crash report, its basic_information.json and one status-page section.
  void WriteCrashReport(std::ostream& out);
  void WriteBasicInformationJson(std::ostream& out);
  void CrashReportSection(const std::string& name, const std::string& page_path,
                          std::ostream& out);

  const std::string& minidump_directory() const { return minidump_directory_; }
  bool handler_installed() const { return exception_handler_ != nullptr; }
  MinidumpUpload* uploader() { return &uploader_; }

 private:
  // basic_information.json from its first member up to the crash date's digits, and after them.
  void BasicInformationParts(std::string* head, std::string* tail) const;
  // Hands the prepared basic_information.json to the signal handler.
  void PrepareFacts();
  std::string RenderPageSection(size_t index) override;
  bool HasStatusServer() const override { return status_server_.load() != nullptr; }

  std::string minidump_directory_;
  std::unique_ptr<crash::CrashSignalHandler> exception_handler_;
  std::function<void()> after_report_hook_;
  std::atomic<StatusServer*> status_server_{nullptr};
  MinidumpUpload uploader_;
  std::string hostname_;
  std::string client_uuid_;
  std::string cluster_uuid_;
  std::string mount_point_;
  std::string os_name_;
};

// Writes a minidump of the running process (the calling thread) into a fresh file of
// `directory`, or, with `fd` > 0, into `fd`, and appends the crash report.
// REQUIRES: `directory` is not empty or `fd` > 0 (fatal otherwise).
void CreateDump(BreakPad* crash_handler, const std::string& directory, int fd);

}  // namespace norvane

#endif  // NORVANE_PROCESS_CRASH_BREAKPAD_H_
