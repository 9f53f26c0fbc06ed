/*
 * Keeps a timer's schedule in one atomic due time and runs its callback when a timer service calls
 * Execute. Execute sets the due time to 0 before the callback, so a value other than 0 afterwards
 * means that the timer was armed again. The turn gate keeps callbacks, Cancel and RescheduleLocked
 * apart, while plain Reschedule only exchanges the due time. Each such exchange also feeds the
 * gauge of active timers, and Execute records delays and run times in metrics shared by all
 * timers.
 */
#include "client/threads/registered_timer.h"

#include <exception>
#include <typeinfo>

#include "client/base/clock.h"
#include "client/metrics/metric.h"
#include "client/log/logging.h"
#include "client/util/uncaught_exception.h"

namespace norvane {
namespace {

constexpr int64_t kDefaultJitterMs = 50;
constexpr int64_t kNsPerMs = 1000000;

// The limits are in nanoseconds: 5000000000 is 5 s, so a late invocation is noted at info level
// from 5 s, as a warning from 30 s and as an error from 120 s.
MetricNoteFilters LimitNotes(uint64_t info_ns, uint64_t warning_ns, uint64_t error_ns) {
  return {new MetricUpperLimit(kLogInfo, info_ns), new MetricUpperLimit(kLogWarning, warning_ns),
          new MetricUpperLimit(kLogError, error_ns)};
}

// The metrics of every timer. Never destroyed, so that timers that end during process exit can
// still count.
struct TimerMetrics {
  GaugeMetricWithStats registered{"/timer/registered", "Number of timers registered."};
  GaugeMetricWithStats active{"/timer/active", "Number of active timers."};
  CounterMetric early_reschedule{"/timer/early_reschedule",
                                 "Number of rescheduled timers due to early invocation"};
  LatencyHistogramMetric late_invocation{
      "/timer/late_invocation", "Time histogram of timers with late invocation.",
      LimitNotes(5000000000, 30000000000, 120000000000)};
  LatencyHistogramMetric runtime{"/timer/runtime", "Time histogram of timer runtimes",
                                 LimitNotes(500000000, 5000000000, 30000000000)};
  LatencyHistogramMetric runtime_nb{"/timer/runtime_nb",
                                    "Time histogram of non-blocking timer runtimes",
                                    LimitNotes(500000000, 5000000000, 30000000000)};
  LatencyHistogramMetric scheduling_delay{
      "/timerwheel/scheduling_delay",
      "Timespan between schdeduling a timer and its actual execution"};
};

// Built by the first call, which C++ makes thread-safe, so a timer constructed during another
// file's static initialization finds the metrics ready.
TimerMetrics& Metrics() {
  static TimerMetrics* const metrics = new TimerMetrics();
  return *metrics;
}

// Registers the metrics when the library is loaded.
[[maybe_unused]] TimerMetrics& g_load_time_metrics = Metrics();

// "/timer/active" counts the scheduled timers: it follows every change of a due time between 0
// and a time.
void CountActive(int64_t previous_due_ms, int64_t due_ms) {
  if (previous_due_ms == 0 && due_ms != 0) {
    Metrics().active.Increment();
  } else if (previous_due_ms != 0 && due_ms == 0) {
    Metrics().active.DecrementBy(1);
  }
}

}  // namespace

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback)
    : RegisteredTimer(name, std::move(callback), nullptr, false) {}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 bool non_blocking)
    : RegisteredTimer(name, std::move(callback), nullptr, non_blocking) {}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 Executor* executor)
    : RegisteredTimer(name, std::move(callback), executor, false) {}

// The jitter engine is seeded with the low 32 bits of the object's address, so that timers living
// at the same time tend to draw different sequences.
RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 Executor* executor, bool non_blocking)
    : name_(name),
      callback_(std::move(callback)),
      executor_(executor),
      non_blocking_(non_blocking),
      random_(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))) {
  Metrics().registered.Increment();
}

RegisteredTimer::~RegisteredTimer() {
  Metrics().registered.DecrementBy(1);
  // A timer destroyed while still scheduled would otherwise stay in the active gauge for good.
  CountActive(due_time_ms_.load(), 0);
}

void RegisteredTimer::Reschedule(int64_t call_after_ms) {
  // Only the upper end is checked: a negative delay is accepted and gives a due time already past.
  CHECK(call_after_ms < 24 * 3600 * kSecondsInMilliseconds);
  const int64_t due_ms = GetClock()->GetSteadyCoarseTimeMs() + call_after_ms;
  CountActive(due_time_ms_.exchange(due_ms), due_ms);
}

void RegisteredTimer::RescheduleWithJitter(int64_t call_after_ms, int64_t jitter_ms) {
  // With a delay of 1000 and a jitter of 50 the result lies in 975 to 1025. The 24-hour limit
  // applies to this sum, so a delay just below it can fail after the draw.
  Reschedule(call_after_ms + RandomUpTo(jitter_ms) - jitter_ms / 2);
}

void RegisteredTimer::RescheduleWithDefaultJitter(int64_t call_after_ms) {
  RescheduleWithJitter(call_after_ms, kDefaultJitterMs);
}

void RegisteredTimer::RescheduleLocked(int64_t call_after_ms) {
  if (!placed_.exchange(true)) {
    // Never placed before: no callback can run, so there is nothing to wait for.
    Reschedule(call_after_ms);
    return;
  }
  // Waiting for the turn puts this due time after a running callback's own rescheduling, which
  // would otherwise overwrite it.
  const GateScope turn(&turn_, kNoDeadline, [this] { return std::string(name_); });
  Reschedule(call_after_ms);
}

void RegisteredTimer::Cancel() {
  const GateScope turn(&turn_, kNoDeadline, [this] { return std::string(name_); });
  const int64_t due_ms = due_time_ms_.exchange(0);
  CountActive(due_ms, 0);
  // Nothing is scheduled, so there is no due time by which the service could find an entry.
  if (due_ms == 0) return;
  std::shared_ptr<timer_internal::TimerEntries> service;
  {
    MutexLock service_lock(&service_mutex_);
    // The shared pointer keeps the service alive during Remove, and is null when the service is
    // already gone. service_mutex_ is released first, so it is not held while the service takes
    // its own locks.
    service = service_.lock();
  }
  // Inside the timer's turn: a Schedule that follows waits for it, so its new entry stays.
  if (service != nullptr) service->Remove(this, due_ms);
}

void RegisteredTimer::SetService(std::weak_ptr<timer_internal::TimerEntries> service) {
  MutexLock lock(&service_mutex_);
  service_ = std::move(service);
}

bool RegisteredTimer::IsScheduledBefore(int64_t deadline_ms) const {
  // Loaded once, so that both comparisons see the same value. A timer due exactly at the deadline
  // does not count as before it.
  const int64_t due_ms = due_time_ms_.load();
  return due_ms > 0 && due_ms < deadline_ms;
}

int64_t RegisteredTimer::RandomUpTo(int64_t max) {
  // std::uniform_int_distribution requires its lower bound not to exceed the upper, so a negative
  // max must not reach it.
  if (max <= 0) {
    return 0;
  }
  MutexLock lock(&random_mutex_);
  return std::uniform_int_distribution<int64_t>(0, max)(random_);
}

void RegisteredTimer::Execute(int64_t dispatch_ns) {
  const int64_t due_ms = due_time_ms_.load();
  if (due_ms == 0) {
    return;
  }
  TimerMetrics& metrics = Metrics();
  int64_t now_ns = GetClock()->GetSteadyTimeNs();
  const int64_t now_ms = now_ns / kNsPerMs;
  if (now_ns - dispatch_ns >= 0) {
    metrics.scheduling_delay.Add(now_ns - dispatch_ns, 1);
  }
  const int64_t lateness_ms = now_ms - due_ms;
  // At now = 10000, a due time of 11000 gives -1000 and returns with the due time still set; 10500
  // gives -500 and sleeps 500 ms; 10005 gives -5 and runs at once.
  if (lateness_ms < -999) {
    metrics.early_reschedule.Increment();
    return;
  }
  if (lateness_ms < -10) {
    // Slept before the turn is taken, so Cancel need not wait for the sleep; the due time is
    // checked again below for that reason. The clock is read anew to keep the sleep out of the run
    // time.
    SleepForMilliseconds(due_ms - now_ms);
    now_ns = GetClock()->GetSteadyTimeNs();
  } else if (lateness_ms > 1000) {
    metrics.late_invocation.Add(lateness_ms * kNsPerMs, 1);
  }

  const GateScope turn(&turn_, kNoDeadline, [this] { return std::string(name_); });
  if (due_time_ms_.load() == 0) {
    return;  // cancelled meanwhile
  }
  // Cleared before the callback, not after it: clearing afterwards would erase the due time that a
  // periodic callback sets for its next run.
  CountActive(due_time_ms_.exchange(0), 0);
  try {
    callback_();
  } catch (const std::exception& e) {
    // The type of the stored callable tells which callback threw when what() is too general. A
    // leading '*' is a marker GCC puts on some type names, not part of the name.
    const char* type = callback_.target_type().name();
    if (*type == '*') {
      ++type;
    }
    LOG(ERROR) << "Caught unhandled exception from timer: " << e.what() << " " << type;
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  } catch (...) {
    LOG(ERROR) << "Caught unknown exception from timer";
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  }
  const int64_t runtime_ns = GetClock()->GetSteadyTimeNs() - now_ns;
  (non_blocking_ ? metrics.runtime_nb : metrics.runtime).Add(runtime_ns, 1);
}

void TimerExecutor::ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                              int64_t call_after_ms) {
  ScheduleWithJitter(timer, call_after_ms, kDefaultJitterMs);
}

void TimerExecutor::ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                       int64_t call_after_ms, int64_t jitter_ms) {
  // The jitter is drawn anew for each call and added before Schedule, so the service sees only the
  // final delay.
  Schedule(timer, call_after_ms + timer->RandomUpTo(jitter_ms) - jitter_ms / 2);
}

}  // namespace norvane
