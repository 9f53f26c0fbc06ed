#include "client/sync/reference_count.h"

#include "client/base/backtrace.h"
#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/sync/deadline.h"

namespace norvane {

ReferenceCount::~ReferenceCount() {
  MutexLock lock(&mutex_);
  const int32_t references = References(state_.load());
  // The check names the count as it always has.
  if (references != 0) {
    LOG(FATAL) << "Assertion has failed references_ == 0: " << references << ":\n"
               << DumpStackString();
  }
}

int32_t ReferenceCount::Increase() {
  return References(state_.fetch_add(1)) + 1;
}

bool ReferenceCount::Decrease() {
  // A count that would go below zero is not decreased: the fatal check below reports it as is.
  int64_t state = state_.load();
  while (true) {
    if (References(state) <= 0) LOG(FATAL) << "Assertion has failed references_ >= 0: ";
    // The last reference while a waiter is registered is taken away under the mutex below.
    if (References(state) == 1 && HasWaiters(state)) break;
    // Not the last reference, or the last with no waiter registered: this one atomic step is this
    // thread's last access, and a waiter registered later finds the count at 0 under the mutex.
    if (state_.compare_exchange_weak(state, state - 1)) return References(state) == 1;
  }
  // Waiters register, leave and read the count only under the mutex, so a waiter sees the count
  // at 0 only once this thread has let the mutex go: it may then destroy the object at once. (The
  // count brought to 0 outside the mutex, a waiter that looked at it before it waited, or woke
  // for another reason, returned while this thread was still on its way to the mutex.)
  MutexLock lock(&mutex_);
  state = state_.fetch_sub(1);
  if (References(state) <= 0) LOG(FATAL) << "Assertion has failed references_ >= 0: ";
  if (References(state) > 1) return false;
  if (HasWaiters(state)) no_references_.NotifyAll();
  return true;
}

bool ReferenceCount::HasReferences() {
  return References(state_.load()) > 0;
}

int32_t ReferenceCount::GetReferences() {
  return References(state_.load());
}

int32_t ReferenceCount::GetWaiters() {
  return static_cast<int32_t>(state_.load() >> 32);
}

bool ReferenceCount::WaitUnmutexed(MutexLock* lock, int64_t deadline_ms) {
  state_.fetch_add(kOneWaiter);
  bool zero;
  while (!(zero = References(state_.load()) == 0)) {
    if (deadline_ms < 0) {
      no_references_.Wait(lock);
      continue;
    }
    const int64_t remaining = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
    if (remaining <= 0) break;
    const ScopedDeadlineWait waiting;
    no_references_.WaitForMilliseconds(lock, remaining);
  }
  state_.fetch_sub(kOneWaiter);
  return zero;
}

void ReferenceCount::WaitForNoReferences() {
  // A count already at 0 is no wait.
  if (HasReferences()) CheckNoMutexHeldAtWait("ReferenceCount::WaitForNoReferences");
  MutexLock lock(&mutex_);
  WaitUnmutexed(&lock, /*deadline_ms=*/-1);
}

bool ReferenceCount::WaitForNoReferencesFor(int64_t timeout_ms) {
  if (timeout_ms <= 0) return false;
  if (HasReferences()) CheckNoMutexHeldAtWait("ReferenceCount::WaitForNoReferencesFor");
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + timeout_ms;
  MutexLock lock(&mutex_);
  return WaitUnmutexed(&lock, deadline_ms);
}

bool ReferenceCount::WaitForNoReferencesUntil(int64_t deadline_ms) {
  if (HasReferences()) CheckNoMutexHeldAtWait("ReferenceCount::WaitForNoReferencesUntil");
  MutexLock lock(&mutex_);
  return WaitUnmutexed(&lock, deadline_ms == kNoDeadline ? -1 : deadline_ms);
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  if (GetReferences() > 1) CheckNoMutexHeldAtWait("ReferenceCount::DecreaseAndWaitForNoReferences");
  MutexLock lock(&mutex_);
  const int64_t state = state_.fetch_sub(1);
  const int32_t now = References(state) - 1;
  if (now < 0) {
    LOG(FATAL) << "Assertion has failed references_ >= 0: " << now << ":\n" << DumpStackString();
  }
  if (now == 0 && HasWaiters(state)) {
    no_references_.NotifyAll();
  }
  WaitUnmutexed(&lock, /*deadline_ms=*/-1);
}

}  // namespace norvane
