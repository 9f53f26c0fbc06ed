#include "client/threads/request_deadline.h"

#include <algorithm>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric.h"

namespace norvane {
namespace {

thread_local int64_t t_deadline_ms = kNoDeadline;

// Requests held up by work of others (a write-back, a sync, a fetch) show here while they wait.
CallbackMetric requestsWaitingUntilDeadline(
    "/client/requests/waiting_until_deadline",
    "Threads waiting now for the work of others until a deadline (their request's, mostly)", [] {
      metrics::ValueSample sample;
      sample.set_double_value(static_cast<double>(ThreadsWaitingUntilADeadline()));
      sample.set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
      return sample;
    });

int64_t NowMs() { return GetClock()->GetSteadyCoarseTimeMs(); }

}  // namespace

int64_t CurrentRequestDeadlineMs() { return t_deadline_ms; }

bool RequestDeadlinePassed() {
  return DeadlinePassed(t_deadline_ms);
}

void ThrowIfRequestDeadlinePassed(const char* what) {
  if (RequestDeadlinePassed()) ThrowRequestDeadlineExceeded(what);
}

bool WaitUntilRequestDeadline(ConditionVariable* condition, MutexLock* lock) {
  return WaitUntilDeadline(condition, lock, t_deadline_ms);
}

int64_t PauseWithinRequestDeadlineMs(int64_t pause_ms) {
  return PauseWithinDeadlineMs(t_deadline_ms, pause_ms);
}

int64_t PauseWithinDeadlineMs(int64_t deadline_ms, int64_t pause_ms) {
  if (deadline_ms == kNoDeadline) return pause_ms;
  return std::clamp<int64_t>(deadline_ms - NowMs(), 0, std::max<int64_t>(pause_ms, 0));
}

void SleepWithinRequestDeadline(int64_t pause_ms) {
  SleepForMilliseconds(PauseWithinRequestDeadlineMs(pause_ms));
}

ScopedRequestDeadline::ScopedRequestDeadline(int64_t deadline_ms)
    : saved_deadline_ms_(t_deadline_ms) {
  t_deadline_ms = deadline_ms;
}

ScopedRequestDeadline::~ScopedRequestDeadline() { t_deadline_ms = saved_deadline_ms_; }

}  // namespace norvane
