// ObjectCacheAllocator: the one memory budget that every stripe cache of the process draws from.
// The budget is split evenly among the caches that currently hold at least one object (the
// active caches); each cache keeps its own charged bytes within its share by evicting objects
// (ObjectCacheIO). Object memory is charged without waiting (ForceAllocate), so the total may
// exceed the budget for a while; only block snapshots and erasure-coding reservations wait for
// room (Allocate).
//
// Thread-safety: internal locking; every operation takes the allocator's mutex, which is the
// innermost lock of the cache (no other lock is taken while it is held).

#ifndef NORVANE_CACHE_OBJECT_CACHE_ALLOCATOR_H_
#define NORVANE_CACHE_OBJECT_CACHE_ALLOCATOR_H_

#include <cstdint>
#include <memory>

#include "client/cache/cached_object.h"
#include "client/sync/mutex.h"

namespace norvane {

class ObjectCacheAllocator : public ObjectCacheAllocatorInterface {
 public:
  // A budget of `max_cache_size` bytes, published in "/client/cache/max_cache_size_bytes". The
  // process uses the one of GetInstance(); tests make their own.
  explicit ObjectCacheAllocator(int64_t max_cache_size);
  ObjectCacheAllocator(const ObjectCacheAllocator&) = delete;
  ObjectCacheAllocator& operator=(const ObjectCacheAllocator&) = delete;

  // The process-wide allocator, made at the first call with GetDefaultCacheSize().
  static std::shared_ptr<ObjectCacheAllocator> GetInstance();
  // A fifth of the memory the process may use (the smaller of the host's physical memory and the
  // cgroup limit), or 128 MiB when that memory is below 640 MiB.
  static int64_t GetDefaultCacheSize();
  // The same for the given physical memory and cgroup limit (kNoMemoryLimit for none).
  static int64_t DefaultCacheSizeFor(int64_t physical_bytes, int64_t cgroup_limit_bytes);

  // Sets the budget (logged at Info). Waiters are not woken; they test again at the next release.
  void SetTotalCacheSize(int64_t size);
  // The budget: no single charge that waits for room (Allocate) can be larger.
  int64_t GetTotalCacheSize();
  // The share of one active cache: the budget divided by the active caches, or the whole budget
  // when none is active.
  int64_t GetCurrentMaxCacheSizeBytes();

  // Waits until `size` more bytes fit the budget, then charges them.
  void Allocate(int64_t size) override;
  // Charges `size` when it fits the budget; false (nothing charged) otherwise.
  bool TryAllocate(int64_t size);
  // Charges `size` whether or not it fits.
  void ForceAllocate(int64_t size) override;
  // Gives back `size` charged bytes and wakes one waiter. REQUIRES: that many are charged.
  void Deallocate(int64_t size) override;

  void AddActiveCache();
  // REQUIRES: a cache is active.
  void RemoveActiveCache();

  int64_t GetCurrentCacheSize();
  int64_t GetPeakCacheSize();
  int32_t GetNumberOfActiveCaches();
  // The charged fraction of the budget.
  double GetUsage();

 private:
  void ChargeUnmutexed(int64_t size) REQUIRES(mutex_);

  Mutex mutex_;
  int64_t max_cache_size_ GUARDED_BY(mutex_);
  int64_t current_cache_size_ GUARDED_BY(mutex_) = 0;
  int64_t peak_cache_size_ GUARDED_BY(mutex_) = 0;
  int32_t number_of_active_caches_ GUARDED_BY(mutex_) = 0;
  ConditionVariable memory_available_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_OBJECT_CACHE_ALLOCATOR_H_
