// Warnings that NFS clients or the cluster can cause as often as requests come (a write the
// cluster failed, a close whose write-back failed): each place logs one at most once per
// interval, and the next one it logs is preceded by the count of those it held back.
//
// Thread-safety: a LogLimit is shared by every thread that logs from its place; Due takes no
// lock.

#ifndef NORVANE_FSAL_FSAL_NORVANE_LIMITED_LOG_H_
#define NORVANE_FSAL_FSAL_NORVANE_LIMITED_LOG_H_

#include <stdint.h>

#include <atomic>

#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/ganesha/host.h"

namespace norvane::fsal {

class LogLimit {
 public:
  static constexpr int64_t kIntervalMs = 10000;

  LogLimit() = default;
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Whether a line may be logged at `now_ms` (a monotonic time): true for the first line of an
  // interval, with `*held_back` set to the number of lines refused since the last one allowed.
  bool Due(int64_t now_ms, int64_t* held_back) {
    int64_t next = next_ms_.load(std::memory_order_relaxed);
    if (now_ms < next ||
        !next_ms_.compare_exchange_strong(next, now_ms + kIntervalMs, std::memory_order_relaxed)) {
      held_back_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    *held_back = held_back_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<int64_t> next_ms_{0};
  std::atomic<int64_t> held_back_{0};
};

}  // namespace norvane::fsal

// LogWarn of the FSAL component, limited in rate at the place it is written.
#define NORVANE_LOG_WARN_LIMITED(...)                                                         \
  do {                                                                                        \
    static ::norvane::fsal::LogLimit norvane_log_limit;                                       \
    int64_t norvane_held_back = 0;                                                            \
    if (norvane_log_limit.Due(::norvane::fsal::MonotonicMs(), &norvane_held_back)) {          \
      if (norvane_held_back > 0) {                                                            \
        LogWarn(COMPONENT_FSAL, "%ld lines like the next one were not logged since the last", \
                static_cast<long>(norvane_held_back));                                        \
      }                                                                                       \
      LogWarn(COMPONENT_FSAL, __VA_ARGS__);                                                   \
    }                                                                                         \
  } while (0)

#endif  // NORVANE_FSAL_FSAL_NORVANE_LIMITED_LOG_H_
