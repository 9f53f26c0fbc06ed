#include "client/sync/deadline.h"

#include <atomic>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/mutex.h"

namespace norvane {

namespace {

std::atomic<int32_t> threads_waiting_until_a_deadline{0};

}  // namespace

int32_t ThreadsWaitingUntilADeadline() { return threads_waiting_until_a_deadline.load(); }

ScopedDeadlineWait::ScopedDeadlineWait() { threads_waiting_until_a_deadline.fetch_add(1); }

ScopedDeadlineWait::~ScopedDeadlineWait() { threads_waiting_until_a_deadline.fetch_sub(1); }

bool DeadlinePassed(int64_t deadline_ms) {
  return deadline_ms != kNoDeadline && GetClock()->GetSteadyCoarseTimeMs() >= deadline_ms;
}

void ThrowRequestDeadlineExceeded(const std::string& what) {
  throw RequestDeadlineExceededException("The request's time on the cluster ran out waiting for " +
                                         what);
}

bool WaitUntilDeadline(ConditionVariable* condition, MutexLock* lock, int64_t deadline_ms) {
  if (deadline_ms == kNoDeadline) {
    condition->Wait(lock);
    return true;
  }
  const int64_t left_ms = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
  if (left_ms <= 0) return false;
  const ScopedDeadlineWait waiting;
  condition->WaitForMilliseconds(lock, left_ms);
  return true;
}

}  // namespace norvane
