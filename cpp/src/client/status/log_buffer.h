// LogBuffer: keeps the last log lines of the process in memory and serves them, together with
// the systemd journal, as the status page "/log".
//
// It is the log hook (every formatted line of levels 0 to 6 reaches AddLine) and a status page.
// The page shows the journal's entries of this process (or of every service of the product, or
// the kernel's), filtered by level and time, as HTML, text or JSON; only when the journal yields
// nothing does it show the lines kept in memory.
//
// Sub-paths of "/log" are pieces separated by "/", each setting one choice (a later piece
// overrides an earlier one): a number (entries to show, 1 to kMaxLogPageEntries, default 100),
// "debug", "warning" or "error" (highest level shown, default Info), "json" or "json-full",
// "norvane" (every service of the product), "dmesg" (kernel messages) and "since=<wall-clock
// microseconds>". A sub-path holding "raw" is answered as text, or as JSON when it also holds
// "json".
//
// Thread-safety: AddLine may be called from every logging thread at once; the kept lines sit
// under a mutex and are copied out for rendering, so pages render without holding it.

#ifndef NORVANE_STATUS_LOG_BUFFER_H_
#define NORVANE_STATUS_LOG_BUFFER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "client/sync/mutex.h"
#include "client/status/journalctl.h"
#include "client/log/logging.h"
#include "client/status/status_server_page.h"

namespace norvane::util {

// The most journal entries one page shows: the count of the largest view the system asks for
// itself (the crash report's "/log/json/10000/raw").
inline constexpr int64_t kMaxLogPageEntries = 10000;

class LogBuffer : public StatusServerPage, public LogHook {
 public:
  // Keeps as many lines as the constant "log-buffer-size" says.
  LogBuffer();
  // Keeps the last `capacity` lines; none when `capacity` is below 1.
  explicit LogBuffer(int64_t capacity);
  ~LogBuffer() override;
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  std::string GetStyleSheet() const override;
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  std::string GenerateText(const std::string& sub_path) const override;
  // The same body as GenerateText.
  std::string GenerateJson(const std::string& sub_path) const override;

  // Keeps a copy of `line`, dropping the oldest line when the buffer is full.
  void AddLine(const std::string& line) override;

  // The kept lines, oldest first.
  std::vector<std::string> GetLines() const;
  // Every kept line followed by a newline.
  std::string GetPlainLines() const;
  int64_t capacity() const { return capacity_; }

  // The service whose journal entries the page shows instead of this process's; empty at first.
  void SetServiceUuid(const std::string& service_uuid);

  // A link to the page view with these choices.
  static std::string BuildLogLink(const std::string& title, Journalctl::JsonType format,
                                  bool product_wide, int64_t count, int level);

 private:
  // The journal's entries chosen by `sub_path`, with the navigation links before them when
  // `html`; empty when the journal yields nothing.
  std::string RenderJournalView(const std::string& sub_path, bool html) const;
  std::string GetServiceUuid() const;

  const int64_t capacity_;
  mutable Mutex mutex_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  std::string service_uuid_ GUARDED_BY(mutex_);
};

// The process's log buffer, made on first use. It is never destroyed, so that log statements
// reaching the hook during exit find it alive.
LogBuffer* GetLogBuffer();

}  // namespace norvane::util

#endif  // NORVANE_STATUS_LOG_BUFFER_H_
