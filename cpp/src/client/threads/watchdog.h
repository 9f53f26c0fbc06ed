// Watchdog: a time-out guard armed for one piece of work at a time.
//
// The owner arms it with a time-out and a callback when the work starts (Start) and disarms it
// when the work ends (Stop). Whoever checks it with the current time after the deadline marks it
// timed out, which runs the callback once, on the checking thread. Stop itself checks first, so
// work that overran learns it there: Stop throws WatchdogException after the callback has run.
// Times are milliseconds of the coarse monotonic clock (GetClock()->GetSteadyCoarseTimeMs()).
//
// Thread-safety: internal synchronisation; any thread may check, read and disarm while the owner
// runs its work. The callback runs outside the watchdog's lock and may read the watchdog.

#ifndef NORVANE_THREADS_WATCHDOG_H_
#define NORVANE_THREADS_WATCHDOG_H_

#include <cstdint>
#include <exception>
#include <functional>

#include "client/sync/mutex.h"

namespace norvane {

// Thrown by Watchdog::Stop when the guarded work overran; carries the arming time and the
// time-out of that arming, in milliseconds.
class WatchdogException : public std::exception {
 public:
  WatchdogException(int64_t start_ms, int64_t timeout_ms)
      : start_ms_(start_ms), timeout_ms_(timeout_ms) {}

  int64_t start_ms() const { return start_ms_; }
  int64_t timeout_ms() const { return timeout_ms_; }

 private:
  int64_t start_ms_;
  int64_t timeout_ms_;
};

class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms the watchdog from now (or from `start_ms`). A `timeout_ms` of 0 or less never times out.
  // Replaces the previous callback and clears an earlier time-out.
  void Start(int64_t timeout_ms, std::function<void()> callback);
  void Start(int64_t start_ms, int64_t timeout_ms, std::function<void()> callback);

  // Times the watchdog out when more than the time-out has passed between the start and `now_ms`
  // and it has not timed out since it was armed; then logs "Watchdog timed out!" and runs the
  // callback. True when this call did so.
  // REQUIRES: an armed watchdog has a callback (a missing one is fatal when it times out).
  bool MaybeMarkTimedOut(int64_t now_ms);

  // Checks for a time-out with the current (or the given) time, then disarms. Throws
  // WatchdogException when the watchdog has timed out since it was armed.
  void Stop();
  void Stop(int64_t now_ms);

  // Checks for a time-out with the current (or the given) time and reports the flag.
  bool IsTimedOut();
  bool IsTimedOut(int64_t now_ms);

  // Milliseconds since the start.
  int64_t GetElapsedMs();
  // The armed time-out; 0 when disarmed.
  int64_t GetTimeoutMs();

 private:
  Mutex mutex_;
  std::function<void()> timeout_cb_ GUARDED_BY(mutex_);
  int64_t start_ms_ GUARDED_BY(mutex_) = 0;
  int64_t timeout_ms_ GUARDED_BY(mutex_) = 0;
  bool timed_out_ GUARDED_BY(mutex_) = false;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_WATCHDOG_H_
