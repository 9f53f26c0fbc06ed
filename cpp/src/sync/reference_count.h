// ReferenceCount: a blocking counter of the outstanding users of an object (requests in flight,
// callbacks not yet run, a run loop). Users increase it when they start and decrease it when they
// finish; the owner waits until it is zero before it closes or destroys what they touch.
//
// A count that goes below zero, or a count destroyed while not zero, is a programming error and
// ends the process.
//
// Thread-safety: internal synchronisation; any thread may increase, decrease and wait. Waiters are
// woken only when a decrease brings the count to exactly zero. The count is an atomic: increases,
// and decreases that leave it above zero, take no lock; the last decrease takes the mutex, so
// that a waiter sees zero only once the decreasing thread no longer touches the object.

#ifndef NORVANE_SYNC_REFERENCE_COUNT_H_
#define NORVANE_SYNC_REFERENCE_COUNT_H_

#include <atomic>
#include <cstdint>

#include "sync/mutex.h"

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
  bool Decrease();
  bool HasReferences();
  int32_t GetReferences();

  // Blocks until the count is 0. A user that increases the count after the waiter saw 0 is not
  // waited for.
  void WaitForNoReferences();
  // Blocks at most `timeout_ms` (coarse monotonic clock) until the count is 0; true when it was 0
  // in time. A time-out of 0 or less returns false at once, whatever the count.
  bool WaitForNoReferencesFor(int64_t timeout_ms);
  // Removes one, then blocks until the count is 0.
  // REQUIRES: the count is above 0.
  void DecreaseAndWaitForNoReferences();

 private:
  Mutex mutex_;
  ConditionVariable no_references_;
  // Becomes 0 only under mutex_.
  std::atomic<int32_t> references_{0};
};

}  // namespace norvane

#endif  // NORVANE_SYNC_REFERENCE_COUNT_H_
