#include "client/threads/request_deadline.h"

#include <pthread.h>

#include <algorithm>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/sync/mutex.h"
#include "client/threads/system.h"

namespace norvane {
namespace {

thread_local ThreadBound t_bound;
// What the thread is when the client started it (ScopedClientThread), else null.
thread_local const char* t_client_thread = nullptr;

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

// The earlier of two deadlines; kNoDeadline only when both are.
int64_t Earlier(int64_t a, int64_t b) {
  if (a == kNoDeadline) return b;
  if (b == kNoDeadline) return a;
  return std::min(a, b);
}

}  // namespace

int64_t ThreadBound::deadline_ms() const { return Earlier(deadline_ms_, ClientStopDeadlineMs()); }

int64_t ThreadBound::begin_deadline_ms() const {
  if (kind_ != ThreadBoundKind::kBackground) return deadline_ms();
  return Earlier(requester_deadline_ms_, deadline_ms());
}

int64_t CurrentRequestDeadlineMs() { return t_bound.deadline_ms(); }

bool ServesRequest() { return t_bound.kind() == ThreadBoundKind::kRequest; }

bool RunsBackgroundWork() { return t_bound.kind() == ThreadBoundKind::kBackground; }

int64_t RequesterDeadlineMs() { return t_bound.begin_deadline_ms(); }

ThreadBound CurrentThreadBound() { return t_bound; }

bool RequestDeadlinePassed() { return DeadlinePassed(CurrentRequestDeadlineMs()); }

void ThrowIfRequestDeadlinePassed(const char* what) {
  if (RequestDeadlinePassed()) ThrowRequestDeadlineExceeded(what);
}

bool WaitUntilRequestDeadline(ConditionVariable* condition, MutexLock* lock) {
  return WaitUntilDeadline(condition, lock, CurrentRequestDeadlineMs());
}

int64_t PauseWithinRequestDeadlineMs(int64_t pause_ms) {
  return PauseWithinDeadlineMs(CurrentRequestDeadlineMs(), pause_ms);
}

int64_t PauseWithinDeadlineMs(int64_t deadline_ms, int64_t pause_ms) {
  // A pause between two tries: the stop ends the retries whatever deadline they were given.
  deadline_ms = WithClientStop(deadline_ms);
  if (deadline_ms == kNoDeadline) return pause_ms;
  return std::clamp<int64_t>(deadline_ms - NowMs(), 0, std::max<int64_t>(pause_ms, 0));
}

void SleepWithinRequestDeadline(int64_t pause_ms) {
  SleepForMilliseconds(PauseWithinRequestDeadlineMs(pause_ms));
}

ScopedRequestDeadline::ScopedRequestDeadline(int64_t deadline_ms) : saved_(t_bound) {
  if (saved_.kind_ == ThreadBoundKind::kRequest) {
    // Nested within the request: the bound only comes closer.
    t_bound.deadline_ms_ = Earlier(saved_.deadline_ms_, deadline_ms);
    return;
  }
  if (deadline_ms == kNoDeadline) return;
  t_bound = ThreadBound(deadline_ms, ThreadBoundKind::kRequest, kNoDeadline);
}

ScopedRequestDeadline::~ScopedRequestDeadline() { t_bound = saved_; }

ScopedBackgroundWork::ScopedBackgroundWork(const char* what, int64_t deadline_ms,
                                           int64_t requester_deadline_ms)
    : saved_(t_bound) {
  if (saved_.kind_ == ThreadBoundKind::kRequest) {
    // The request would wait for it without its bound: a mistake of the caller, which the trees
    // that check waits end the process for. Elsewhere the request's bound stays.
    if (HeldMutexesKept()) {
      LOG(FATAL) << "A thread that serves a request runs work handed to the background (" << what
                 << ") instead of handing it to a thread of its own";
    }
    return;
  }
  if (saved_.kind_ == ThreadBoundKind::kBackground) {
    // Nested within background work: the bound only comes closer, and the requester stays known.
    t_bound.deadline_ms_ = Earlier(saved_.deadline_ms_, deadline_ms);
    if (requester_deadline_ms != kNoDeadline) {
      t_bound.requester_deadline_ms_ = requester_deadline_ms;
    }
    return;
  }
  t_bound = ThreadBound(deadline_ms, ThreadBoundKind::kBackground, requester_deadline_ms);
}

ScopedBackgroundWork::~ScopedBackgroundWork() { t_bound = saved_; }

ScopedClientThread::ScopedClientThread(const char* what) : saved_(t_client_thread) {
  t_client_thread = what;
}

ScopedClientThread::~ScopedClientThread() { t_client_thread = saved_; }

bool IsClientThread() { return t_client_thread != nullptr; }

void CheckBoundAtClusterWait(const char* wait) {
  if (!HeldMutexesKept() || t_client_thread == nullptr ||
      t_bound.kind() != ThreadBoundKind::kNone) {
    return;
  }
  char name[kMaxThreadNameLen + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) name[0] = '\0';
  LOG(FATAL) << "A thread of the client (" << t_client_thread << ", thread \"" << name
             << "\") waits for the cluster (" << wait
             << ") marked neither as serving a request nor as background work";
}

ScopedThreadBound::ScopedThreadBound(const ThreadBound& bound) : saved_(t_bound) {
  // A bound of no kind (a creator that runs no marked work) leaves the thread's own marking.
  if (bound.kind() != ThreadBoundKind::kNone) t_bound = bound;
}

ScopedThreadBound::~ScopedThreadBound() { t_bound = saved_; }

}  // namespace norvane
