// RegisteredTimer: a named callback with a due time, the unit of every periodic or delayed job;
// and TimerExecutor, the timer service it is scheduled on (in practice the process's timer wheel,
// GetDefaultTimer() in client/threads/timer_wheel_executor.h).
//
// Usage:
//   auto timer = std::make_shared<RegisteredTimer>("TimeSync::PerformPeriodicUpdate", callback);
//   GetDefaultTimer()->Schedule(timer, delay_ms);      // or a jitter variant
//   ... the callback re-arms its own timer with Reschedule* before it returns (periodic), or not
//   (one-shot) ...
//   timer->Cancel();                                    // then release the pointer
// An owner that releases its last pointer without Cancel() gets an error logged when the timer
// falls due, and the callback does not run.
//
// Due times are milliseconds of the coarse monotonic clock; 0 means not scheduled. Delays must be
// below 24 hours (fatal otherwise).
//
// Thread-safety: the due time is atomic: Reschedule and its jitter variants take no lock and may
// be called from any thread, including the timer's own callback. The timer's turn (a gate held
// alone, client/sync/gate.h) is held while the callback runs, which may wait for the cluster;
// Cancel, RescheduleLocked and TimerExecutor::Schedule take it, so they wait for a running
// callback, must not be called from the timer's own callback, and are called with no Mutex held.
// The first placing of a timer takes nothing: no callback of it can be running yet, and so an
// owner may schedule a new timer under a lock of its own that the callback takes too. The random
// engine of the jitter variants has a mutex of its own, held for one draw only: a timer is drawn
// from by any thread that schedules it and by its callback rescheduling itself.

#ifndef NORVANE_THREADS_REGISTERED_TIMER_H_
#define NORVANE_THREADS_REGISTERED_TIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/sync/gate.h"
#include "client/sync/mutex.h"

namespace norvane {

class Executor;
class RegisteredTimer;

inline constexpr int64_t kSecondsInMilliseconds = 1000;
inline constexpr int64_t kSecondsInDay = 24 * 3600;

namespace timer_internal {
class TimerReference;

// The side of a timer service that Cancel reaches: it lets go at once of the entries it keeps
// for a cancelled timer, so that a cancelled timer does not wait in the service for its slot.
class TimerEntries {
 public:
  virtual ~TimerEntries() = default;
  // Drops the entries of `timer` that were placed for `due_ms` (not one being run). Called with
  // the timer's lock held; takes only the service's own locks.
  virtual void Remove(const RegisteredTimer* timer, int64_t due_ms) = 0;
};
}  // namespace timer_internal

class RegisteredTimer {
 public:
  // `name` is not copied: it must outlive the timer (a literal, or a string the owner keeps).
  // Without an executor the callback runs on the timer service's pools: the non-blocking pool when
  // `non_blocking` is set.
  RegisteredTimer(const char* name, std::function<void()> callback);
  RegisteredTimer(const char* name, std::function<void()> callback, bool non_blocking);
  RegisteredTimer(const char* name, std::function<void()> callback, Executor* executor);
  RegisteredTimer(const char* name, std::function<void()> callback, Executor* executor,
                  bool non_blocking);
  ~RegisteredTimer();
  RegisteredTimer(const RegisteredTimer&) = delete;
  RegisteredTimer& operator=(const RegisteredTimer&) = delete;

  // Sets the due time to now + `call_after_ms`. Does not touch the timer service: a callback
  // re-arms its timer this way, and the service places it again when the callback returns.
  // REQUIRES: call_after_ms < 24 hours.
  void Reschedule(int64_t call_after_ms);
  // Reschedule(call_after_ms + r - jitter_ms / 2), r uniform in [0, jitter_ms].
  void RescheduleWithJitter(int64_t call_after_ms, int64_t jitter_ms);
  // RescheduleWithJitter with a jitter of 50 ms.
  void RescheduleWithDefaultJitter(int64_t call_after_ms);
  // Reschedule under the timer lock (without it the first time the timer is placed).
  void RescheduleLocked(int64_t call_after_ms) EXCLUDES(turn_);
  // Unschedules the timer; waits for a running callback to return. The callback does not run
  // again unless the timer is scheduled anew. The service that placed the timer last lets go of
  // its entry at once.
  void Cancel() EXCLUDES(turn_, service_mutex_);
  // Called by a timer service that places the timer: Cancel tells `service` to drop its entries.
  void SetService(std::weak_ptr<timer_internal::TimerEntries> service) EXCLUDES(service_mutex_);

  int64_t GetDueTimeMs() const { return due_time_ms_.load(); }
  // Scheduled, and due before `deadline_ms`.
  bool IsScheduledBefore(int64_t deadline_ms) const;
  bool IsUnscheduled() const { return due_time_ms_.load() == 0; }
  const char* name() const { return name_; }
  Executor* executor() const { return executor_; }
  bool non_blocking() const { return non_blocking_; }
  // Uniform in [0, max]; 0 when max is not positive.
  int64_t RandomUpTo(int64_t max) EXCLUDES(random_mutex_);

  // Runs the timer because it fell due; called by the timer service only, on the thread it chose,
  // with `dispatch_ns` the monotonic time of the hand-over. A cancelled timer does nothing; one
  // handed over a second or more early is left for the service to place again; one a little early
  // waits for its due time. An exception from the callback ends the process.
  void Execute(int64_t dispatch_ns) EXCLUDES(turn_);

 private:
  friend class timer_internal::TimerReference;

  const char* name_;
  std::function<void()> callback_;
  Executor* executor_;
  bool non_blocking_;
  // MT19937 on 32-bit words: the engine and the sequence of std::mt19937, whose words are 64 bits
  // wide here (uint_fast32_t), in half its memory (2.5 KiB instead of 5 KiB). Every stripe cache
  // of an open file holds a timer.
  // Taken alone, for one draw.
  Mutex random_mutex_;
  std::mersenne_twister_engine<uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                               0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>
      random_ GUARDED_BY(random_mutex_);
  // The timer's turn: held by a running callback, and by Cancel and RescheduleLocked.
  Gate turn_;
  std::atomic<int64_t> due_time_ms_{0};
  // Set by the first RescheduleLocked: until then the timer service has never had it.
  std::atomic<bool> placed_{false};
  // Taken alone (under a timer service's slot lock at most).
  Mutex references_mutex_;
  // References that timer services hold; the others belong to owners.
  int64_t service_references_ GUARDED_BY(references_mutex_) = 0;
  // Taken inside the turn or alone.
  Mutex service_mutex_;
  std::weak_ptr<timer_internal::TimerEntries> service_ GUARDED_BY(service_mutex_);
};

// A timer service.
// Thread-safety: every operation may be called from any thread.
class TimerExecutor {
 public:
  virtual ~TimerExecutor() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // ScheduleWithJitter with a jitter of 50 ms: the delay lands in
  // [call_after_ms - 25, call_after_ms + 25].
  virtual void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                         int64_t call_after_ms);
  // Schedule(timer, call_after_ms + r - jitter_ms / 2), r uniform in [0, jitter_ms] from the
  // timer's own engine.
  virtual void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                  int64_t call_after_ms, int64_t jitter_ms);
  // Sets the timer's due time to now + `call_after_ms` and places it.
  // REQUIRES: call_after_ms < 24 hours (fatal otherwise).
  virtual void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) = 0;
  // (timer name, due time in ms) pairs for the timer status page.
  virtual std::vector<std::pair<std::string, int64_t>> GetTimers() = 0;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_REGISTERED_TIMER_H_
