// TimerWheelExecutor: the process's timer service, a hierarchical timer wheel with one-second
// resolution and three levels (60 one-second slots, 60 one-minute slots, 24 one-hour slots), so
// that every delay below 24 hours has a place.
//
// One run loop, a task that permanently occupies a worker of the wheel's "<prefix>timer" pool,
// advances the wheel once a second, hands every due timer to a pool (the timer's own executor,
// else "<prefix>nbtimer" for non-blocking and "<prefix>timer" for blocking callbacks), and places
// a timer again by its new due time when its callback has re-armed it. Timers are moved down a
// level at minute and hour boundaries. A timer whose owner released every pointer without
// cancelling it is logged when it falls due and dropped without running.
//
// GetDefaultTimer() gives every component the one process-wide wheel (pools "timer" and
// "nbtimer"); SetDefaultTimer and ScopedDefaultTimer replace it.
//
// Thread-safety: every public operation may be called from any thread. Lock order: the start/stop
// lock, the run lock, a seconds slot, the in-flight list; the run lock before a pool's queue lock;
// a timer's own lock before a slot (a cancelled timer leaves its slot under its lock); a timer's
// reference lock last, with nothing taken under it.
// The wheel takes no timer's lock while it holds a lock of its own, so callbacks, which run under
// their timer's lock, may schedule and cancel other timers. The wheel's state outlives the wheel
// object while callbacks it handed to other executors are still to run.

#ifndef NORVANE_THREADS_TIMER_WHEEL_EXECUTOR_H_
#define NORVANE_THREADS_TIMER_WHEEL_EXECUTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/registered_timer.h"

namespace norvane {

class ThreadPoolExecutor;

class TimerWheelExecutor : public TimerExecutor {
 public:
  // Creates the pools "<prefix>nbtimer" and "<prefix>timer" (sizes "threads.nbtimer" and
  // "threads.timer"). The wheel stands at the current second and is stopped.
  TimerWheelExecutor();
  explicit TimerWheelExecutor(const std::string& prefix);
  // Stops the run loop and shuts the pools down, running the callbacks queued in them.
  ~TimerWheelExecutor() override;
  TimerWheelExecutor(const TimerWheelExecutor&) = delete;
  TimerWheelExecutor& operator=(const TimerWheelExecutor&) = delete;

  // Starts the run loop (and the pools again after StopAndEndThreads()); starting a running wheel
  // changes nothing.
  void Start() override EXCLUDES(start_stop_);
  // Ends the run loop and waits for it. Callbacks already handed to a pool still run; the timers
  // stay in the wheel until Start() resumes.
  void Stop() override EXCLUDES(start_stop_);
  // Stop(), then the pools run the callbacks queued in them and their workers are joined: the
  // wheel keeps no thread. The timers stay in the wheel; Start() makes new pools and resumes.
  void StopAndEndThreads() EXCLUDES(start_stop_);
  // Scheduling a timer that is still scheduled adds a second entry; each entry is judged by the
  // timer's due time when its turn comes. Cancelling the timer removes its entry for the due time
  // it had at once.
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override;
  // The timers in flight (due time 0), then those of the minutes level slot by slot, then the
  // hours level; the seconds level is not listed. A list that stays locked for about 500 ms is
  // reported as ("Cannot acquire lock for running timers", 0) or
  // ("Cannot acquire lock for timer wheel", 0).
  std::vector<std::pair<std::string, int64_t>> GetTimers() override;
  // The timers held in the three levels (not those in flight).
  int64_t CountTimers();

  // The steps of the run loop, for tests that drive a stopped wheel.
  // Places `timer` by its due time (drops it when unscheduled). True when it fell into the
  // current second or is overdue, so that the run loop must be woken.
  bool AddTimer(const std::shared_ptr<RegisteredTimer>& timer);
  // Takes the earliest timer of the current second's slot and lists it as in flight; null when
  // the slot is empty.
  std::shared_ptr<RegisteredTimer> PopDueTimer();
  // Advances the wheel by one second, cascading the minutes and hours levels at their boundaries.
  void Tick();
  // Wheel time minus the coarse monotonic clock, in seconds; updates "/timerwheel/drift_s".
  int64_t CheckDrift();
  // The second the wheel stands at.
  int64_t GetWheelTimeS() const;

 private:
  class Core;

  // Called inside the start-stop gate, or by the constructor.
  void MakePoolsUnmutexed() REQUIRES(start_stop_);
  void Run();
  // Hands `timer` (just popped) to its executor.
  void Dispatch(std::shared_ptr<RegisteredTimer> timer);
  // The pool of the run loop's timers that name no executor. The run loop reads the pools without
  // start_stop_: it runs only between a Start() and the next Stop(), and only those two and
  // StopAndEndThreads(), after the loop ended, change them.
  ThreadPoolExecutor* RunLoopPool(bool non_blocking) const NO_THREAD_SAFETY_ANALYSIS;

  // Shared with the dispatch tasks, which may run after the wheel is gone.
  std::shared_ptr<Core> core_;
  // Held alone by Start, Stop and StopAndEndThreads: one at a time, and Stop waits for the run
  // loop to end inside it.
  Gate start_stop_;
  // 1 while the run loop runs.
  ReferenceCount loop_count_;
  const std::string prefix_;
  // Null after StopAndEndThreads(); the run loop reads them through RunLoopPool.
  std::unique_ptr<ThreadPoolExecutor> nbtimer_pool_ GUARDED_BY(start_stop_);
  std::unique_ptr<ThreadPoolExecutor> timer_pool_ GUARDED_BY(start_stop_);
};

// The process-wide timer service. The first call creates the default wheel; when no service is
// set, the default wheel is installed and started.
TimerExecutor* GetDefaultTimer();
// The process-wide timer service without side effects; null when none is set.
TimerExecutor* GetDefaultTimerIfSet();
// Starts `timer` (when not null), makes it the process-wide service and stops the one it replaces.
void SetDefaultTimer(TimerExecutor* timer);
// Ends the threads of the default wheel (when it was made) and, when it is the process-wide service,
// unsets it, keeping its timers: the next GetDefaultTimer() starts it again.
// REQUIRES: nothing schedules timers or starts the wheel meanwhile.
void ShutdownDefaultTimer();

// Replaces the process-wide timer service for the life of the object, then restores the previous
// one. The replacement is started, the replaced one stopped (and restarted at the end).
class ScopedDefaultTimer {
 public:
  explicit ScopedDefaultTimer(TimerExecutor* timer);
  // REQUIRES: the process-wide service is still `timer` (fatal otherwise).
  ~ScopedDefaultTimer();
  ScopedDefaultTimer(const ScopedDefaultTimer&) = delete;
  ScopedDefaultTimer& operator=(const ScopedDefaultTimer&) = delete;

 private:
  TimerExecutor* timer_executor_;
  TimerExecutor* previous_;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_TIMER_WHEEL_EXECUTOR_H_
