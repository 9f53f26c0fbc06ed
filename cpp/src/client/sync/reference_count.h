// ReferenceCount: a blocking counter of the outstanding users of an object (requests in flight,
// callbacks not yet run, a run loop). Users increase it when they start and decrease it when they
// finish; the owner waits until it is zero before it closes or destroys what they touch.
//
// A count that goes below zero, or a count destroyed while not zero, is a programming error and
// ends the process.
//
// Thread-safety: internal synchronisation; any thread may increase, decrease and wait. Waiters are
// woken only when a decrease brings the count to exactly zero. The count and the number of
// waiters share one atomic word: increases and decreases take no lock, except the last decrease
// while a waiter is registered, which brings the count to zero and notifies under the mutex.
// Either way a waiter sees zero only once the decreasing thread no longer touches the object:
// without a waiter the decrease's one atomic step is its last access, and a waiter reads the count
// only under the mutex, which the last decrease lets go as its last access.

#ifndef NORVANE_SYNC_REFERENCE_COUNT_H_
#define NORVANE_SYNC_REFERENCE_COUNT_H_

#include <atomic>
#include <cstdint>

#include "client/sync/mutex.h"

namespace norvane {

class ReferenceCount {
 public:
  ReferenceCount() = default;
  // REQUIRES: the count is 0.
  ~ReferenceCount();
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  // Adds one; returns the new count.
  int32_t Increase();
  // Removes one; true when the count is now 0 (all waiters are then woken).
  // REQUIRES: the count is above 0.
  bool Decrease() EXCLUDES(mutex_);
  bool HasReferences();
  int32_t GetReferences();
  // The threads registered in a wait now: a waiter registers before it sleeps, so that a decrease
  // that brings the count to 0 after this is above 0 wakes it.
  int32_t GetWaiters();

  // Blocks until the count is 0. A user that increases the count after the waiter saw 0 is not
  // waited for. The waits check that a thread that will wait holds no Mutex
  // (CheckNoMutexHeldAtWait); a count at 0 (after the own decrease) is no wait.
  void WaitForNoReferences() EXCLUDES(mutex_);
  // Blocks at most `timeout_ms` (coarse monotonic clock) until the count is 0; true when it was 0
  // in time. A time-out of 0 or less returns false at once, whatever the count.
  bool WaitForNoReferencesFor(int64_t timeout_ms) EXCLUDES(mutex_);
  // Blocks until the count is 0 or `deadline_ms` (coarse monotonic clock; kNoDeadline: none, as
  // WaitForNoReferences) has passed; true when the count is 0, also when it is 0 at a deadline
  // that has passed already.
  bool WaitForNoReferencesUntil(int64_t deadline_ms) EXCLUDES(mutex_);
  // Removes one, then blocks until the count is 0.
  // REQUIRES: the count is above 0.
  void DecreaseAndWaitForNoReferences() EXCLUDES(mutex_);

 private:
  // The count is the low half of state_, the registered waiters the high half.
  static constexpr int64_t kOneWaiter = int64_t{1} << 32;
  static int32_t References(int64_t state) { return static_cast<int32_t>(state); }
  static bool HasWaiters(int64_t state) { return (state >> 32) != 0; }

  // Blocks until the count is 0 or `deadline_ms` (coarse monotonic clock; -1: none) has
  // passed; true when the count is 0. `lock` holds mutex_.
  bool WaitUnmutexed(MutexLock* lock, int64_t deadline_ms) REQUIRES(mutex_);

  Mutex mutex_;
  ConditionVariable no_references_;
  // Waiters register (and leave) only under mutex_.
  std::atomic<int64_t> state_{0};
};

}  // namespace norvane

#endif  // NORVANE_SYNC_REFERENCE_COUNT_H_
