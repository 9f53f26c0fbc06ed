#include "client/sync/deadline.h"

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/mutex.h"

namespace norvane {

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
  condition->WaitForMilliseconds(lock, left_ms);
  return true;
}

}  // namespace norvane
