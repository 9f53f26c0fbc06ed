// CrashSignalHandler: the process's handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and
// SIGABRT. On a crash it writes a fresh "<32 hexadecimal digits>.dmp" file (created exclusively,
// never through a symbolic link, mode 0600) into its directory: the minidump of the crashing
// thread, then the crash report. Then it puts the handlers that were installed before back and
// raises the signal again, so that the process ends by it.
//
// The handler runs on an alternate signal stack (for the installing thread) and makes only
// async-signal-safe calls on memory reserved at installation, except for the status-page
// sections of the report: those are rendered by a reporter thread started at installation, under
// a deadline. A page that blocks (on a lock the crashed thread held) cuts the report after its
// last complete section; the process still ends. Threads other than the crashing one are not
// captured.
//
// Thread-safety: construction, Install and destruction belong to one owner thread;
// SetBasicInformation may be called from any thread at any time. One handler is active in the
// process: the last one installed.

#ifndef NORVANE_PROCESS_CRASH_CRASH_SIGNAL_HANDLER_H_
#define NORVANE_PROCESS_CRASH_CRASH_SIGNAL_HANDLER_H_

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace norvane::crash {

struct MinidumpScratch;

// Where the page sections of a crash report come from; called on the reporter thread.
class CrashReportSource {
 public:
  virtual ~CrashReportSource() = default;
  // The framed section `index` of kCrashReportSections (a page section), or empty when there is
  // no status server to render it.
  virtual std::string RenderPageSection(size_t index) = 0;
  // Whether a status server is set, so that page sections are asked for at all.
  virtual bool HasStatusServer() const = 0;
};

class CrashSignalHandler {
 public:
  // The time that all page sections of one report may take together.
  static constexpr int64_t kPageSectionsDeadlineMs = 5000;
  static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

  // `source` must outlive the handler; the hook runs after each crash report.
  CrashSignalHandler(std::string directory, CrashReportSource* source,
                     std::function<void()> after_report_hook);
  // Puts the handlers found at installation back when this one is still active, and stops the
  // reporter thread.
  ~CrashSignalHandler();
  CrashSignalHandler(const CrashSignalHandler&) = delete;
  CrashSignalHandler& operator=(const CrashSignalHandler&) = delete;

  // Reserves the memory, starts the reporter thread and installs the handlers. False (nothing
  // installed) when memory or the thread cannot be had.
  bool Install();

  // The text of basic_information.json around its crash date: `head` ends just before the date's
  // digits, `tail` follows them. Copied into reserved memory (cut at its capacity).
  void SetBasicInformation(const std::string& head, const std::string& tail);

 private:
  static constexpr size_t kBasicInformationCapacity = 32 * 1024;
  struct BasicInformation {
    char head[kBasicInformationCapacity];
    size_t head_size;
    char tail[kBasicInformationCapacity];
    size_t tail_size;
  };

  static void HandleSignal(int signal_number, siginfo_t* info, void* context);
  void HandleCrash(int signal_number, siginfo_t* info, void* context);
  // The report behind the dump in `fd`.
  void WriteReport(int fd);
  // Has the reporter write the page sections [first, last]; false when the deadline cut them.
  bool WritePageSections(int fd, size_t first, size_t last, int64_t deadline_ms);
  void WriteStackDump(int fd);
  void RestorePreviousHandlers();
  void ReporterLoop();

  const std::string directory_;
  CrashReportSource* const source_;
  const std::function<void()> after_report_hook_;
  bool installed_ = false;
  struct sigaction previous_[sizeof(kSignals) / sizeof(kSignals[0])] = {};

  MinidumpScratch* scratch_ = nullptr;
  BasicInformation* basic_information_ = nullptr;  // two, the active one by index
  std::atomic<int> active_basic_information_{0};
  char* path_ = nullptr;  // the dump path, built at a crash

  // The reporter thread and its requests (pipes, so that the signal handler may use them).
  std::thread reporter_;
  int request_pipe_[2] = {-1, -1};
  int response_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> report_fd_{-1};
  std::atomic<size_t> first_section_{0};
  std::atomic<size_t> last_section_{0};
  // 0 (idle), kRendering, kWriting, kDone or kCut: a section is written only after the state went
  // from rendering to writing, and the handler cuts only a rendering reporter.
  std::atomic<int> reporter_state_{0};
};

}  // namespace norvane::crash

#endif  // NORVANE_PROCESS_CRASH_CRASH_SIGNAL_HANDLER_H_
