/*
 * Compares deadlines with one coarse clock and keeps two process-wide atomics, the stop deadline
 * and a count of sleeping threads. WaitUntilDeadline looks only at the deadline it is given, so a
 * wait that must end with the stop needs WithClientStop applied first. The throwing functions read
 * the stop deadline at the throw to choose the reason they report.
 */
#include "client/sync/deadline.h"

#include <algorithm>
#include <atomic>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/mutex.h"

namespace norvane {

namespace {

std::atomic<int32_t> threads_waiting_until_a_deadline{0};
std::atomic<int64_t> stop_deadline_ms{kNoDeadline};

}  // namespace

int32_t ThreadsWaitingUntilADeadline() { return threads_waiting_until_a_deadline.load(); }

ScopedDeadlineWait::ScopedDeadlineWait() { threads_waiting_until_a_deadline.fetch_add(1); }

ScopedDeadlineWait::~ScopedDeadlineWait() { threads_waiting_until_a_deadline.fetch_sub(1); }

bool DeadlinePassed(int64_t deadline_ms) {
  return deadline_ms != kNoDeadline && GetClock()->GetSteadyCoarseTimeMs() >= deadline_ms;
}

void SetClientStopDeadlineMs(int64_t deadline_ms) {
  if (deadline_ms == kNoDeadline) {
    stop_deadline_ms.store(kNoDeadline);
    return;
  }
  int64_t current = stop_deadline_ms.load();
  // A failed exchange reloads `current`, so the test repeats against the newest value and the
  // earliest deadline wins: with 5000 stored, 7000 ends the loop at once and 3000 replaces it.
  while ((current == kNoDeadline || deadline_ms < current) &&
         !stop_deadline_ms.compare_exchange_weak(current, deadline_ms)) {
  }
}

int64_t ClientStopDeadlineMs() { return stop_deadline_ms.load(); }

bool ClientStopDeadlinePassed() { return DeadlinePassed(stop_deadline_ms.load()); }

int64_t WithClientStop(int64_t deadline_ms) {
  const int64_t stop_ms = stop_deadline_ms.load();
  if (stop_ms == kNoDeadline) return deadline_ms;
  // kNoDeadline is 0, so a plain minimum would pick it and lose the stop.
  return deadline_ms == kNoDeadline ? stop_ms : std::min(deadline_ms, stop_ms);
}

bool DeadlineOrStopPassed(int64_t deadline_ms) {
  return DeadlinePassed(WithClientStop(deadline_ms));
}

void ThrowRequestDeadlineExceeded(const std::string& what) {
  ThrowDeadlineExceededWithMessage("The request's time on the cluster ran out waiting for " +
                                   what);
}

void ThrowDeadlineExceededWithMessage(const std::string& message) {
  throw RequestDeadlineExceededException(
      message, ClientStopDeadlinePassed() ? DeadlineEnded::kClientStop : DeadlineEnded::kRequest);
}

bool WaitUntilDeadline(ConditionVariable* condition, MutexLock* lock, int64_t deadline_ms) {
  if (deadline_ms == kNoDeadline) {
    condition->Wait(lock);
    return true;
  }
  const int64_t left_ms = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
  if (left_ms <= 0) return false;
  const ScopedDeadlineWait waiting;
  // A timeout also returns true; the caller tests its condition once more, and its next call
  // returns false.
  condition->WaitForMilliseconds(lock, left_ms);
  return true;
}

}  // namespace norvane
