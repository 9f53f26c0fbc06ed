// MutexMonitor: the process-wide registry of lock statistics, and its text report
// "mutexmonitor.log".
//
// The registry maps a lock's identity (a code address) to the statistics of each call site that
// took it. The lock types record nothing into it, so it stays empty unless a statistics build
// fills it (RecordSite); the report format is fixed so that such a build can print it.
//
// Thread-safety: RecordSite takes the registry's mutex. WriteReport reads the maps without it:
// the caller makes sure that nothing records meanwhile.

#ifndef NORVANE_SYNC_LOCK_STATISTICS_H_
#define NORVANE_SYNC_LOCK_STATISTICS_H_

#include <pthread.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>

namespace norvane {

// The statistics of one call site of one lock; times in nanoseconds.
struct LockSiteStatistics {
  static constexpr int32_t kShared = 0;
  static constexpr int32_t kExclusive = 1;

  int64_t calls = 0;
  int64_t total_wait_ns = 0;
  int64_t max_wait_ns = 0;
  int64_t total_held_ns = 0;
  int64_t max_held_ns = 0;
  int32_t kind = kExclusive;
};

class MutexMonitor {
 public:
  using SiteMap = std::unordered_map<void*, LockSiteStatistics>;
  using LockMap = std::unordered_map<void*, SiteMap>;

  MutexMonitor();
  ~MutexMonitor();
  MutexMonitor(const MutexMonitor&) = delete;
  MutexMonitor& operator=(const MutexMonitor&) = delete;

  // Stores the statistics of call site `site` of lock `lock`, replacing earlier ones.
  void RecordSite(void* lock, void* site, const LockSiteStatistics& statistics);

  // Writes the report to "mutexmonitor.log" in the working directory (or to `path`), replacing
  // the file. A file that cannot be opened loses the report silently.
  void WriteReport();
  void WriteReport(const std::string& path);
  // Writes the report to `out`.
  void WriteReportTo(std::ostream& out);

 private:
  pthread_mutex_t mutex_;
  LockMap locks_;
};

// The process-wide registry, created when the library is loaded.
MutexMonitor* GetMutexMonitor();

}  // namespace norvane

#endif  // NORVANE_SYNC_LOCK_STATISTICS_H_
