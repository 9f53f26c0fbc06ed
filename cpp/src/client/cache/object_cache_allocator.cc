/*
 * Counts charged bytes against one budget and mirrors each change in the cache metrics. Allocate,
 * TryAllocate and ForceAllocate differ only in what they do when the budget is full (wait, refuse
 * or go over it); all three then charge through ChargeUnmutexed, and Deallocate undoes the charge.
 * The count of active caches never limits a charge: it only divides the budget into the share that
 * caches read and keep to by themselves.
 */
#include "client/cache/object_cache_allocator.h"

#include <algorithm>

#include "client/cache/settings/cache_metrics.h"
#include "client/log/logging.h"
#include "client/util/system_probes.h"

namespace norvane {

namespace {

constexpr int64_t kMinimumCacheSize = 134217728;       // 128 MiB
// A fifth of this threshold is exactly kMinimumCacheSize (671088640 / 5 = 134217728), so the
// default does not jump where the two rules meet.
constexpr int64_t kMemoryForProportionalCache = 671088640;  // 640 MiB

}  // namespace

ObjectCacheAllocator::ObjectCacheAllocator(int64_t max_cache_size)
    : max_cache_size_(max_cache_size) {
  clientCacheMaxCacheSizeBytes.Set(max_cache_size);
}

std::shared_ptr<ObjectCacheAllocator> ObjectCacheAllocator::GetInstance() {
  static const std::shared_ptr<ObjectCacheAllocator> instance =
      std::make_shared<ObjectCacheAllocator>(GetDefaultCacheSize());
  return instance;
}

int64_t ObjectCacheAllocator::GetDefaultCacheSize() {
  return DefaultCacheSizeFor(GetAvailableMemoryBytes(), kNoMemoryLimit);
}

int64_t ObjectCacheAllocator::DefaultCacheSizeFor(int64_t physical_bytes,
                                                  int64_t cgroup_limit_bytes) {
  const int64_t available = std::min(physical_bytes, cgroup_limit_bytes);
  if (available < kMemoryForProportionalCache) return kMinimumCacheSize;
  // With 8 GiB of physical memory and a 2 GiB limit the result is 2147483648 / 5 = 429496729,
  // rounded down.
  return available / 5;
}

void ObjectCacheAllocator::SetTotalCacheSize(int64_t size) {
  LOG(INFO) << "Setting total object cache size to " << size << " bytes";
  MutexLock lock(&mutex_);
  // A budget set below the charged bytes frees nothing here; Allocate waits and TryAllocate
  // refuses until releases bring the total down.
  max_cache_size_ = size;
  clientCacheMaxCacheSizeBytes.Set(size);
}

int64_t ObjectCacheAllocator::GetTotalCacheSize() {
  MutexLock lock(&mutex_);
  return max_cache_size_;
}

int64_t ObjectCacheAllocator::GetCurrentMaxCacheSizeBytes() {
  MutexLock lock(&mutex_);
  CHECK(number_of_active_caches_ >= 0) << number_of_active_caches_;
  if (number_of_active_caches_ == 0) return max_cache_size_;
  // Three active caches on a 134217728 byte budget get 44739242 each. The share can change once
  // the mutex is free.
  return max_cache_size_ / number_of_active_caches_;
}

void ObjectCacheAllocator::ChargeUnmutexed(int64_t size) {
  clientCacheAllocationSize.Add(size, 1);
  current_cache_size_ += size;
  peak_cache_size_ = std::max(peak_cache_size_, current_cache_size_);
  clientCacheCurrentCacheSizeBytes.IncrementBy(size);
  // Whoever waits next tests again, so that a chain of waiters moves one after another.
  memory_available_.NotifyOne();
}

void ObjectCacheAllocator::Allocate(int64_t size) {
  MutexLock lock(&mutex_);
  // Tested again after each wake-up, since another thread may have taken the room first. An exact
  // fit passes: with 80 of 100 charged, 20 more go in.
  while (current_cache_size_ + size > max_cache_size_) {
    // Counts waits, not calls: a request woken twice without room adds three.
    clientCacheBlockedWaitingForMemory.Increment();
    clientCacheCurrentBlockedWaitingForMemory.IncrementBy(1);
    {
      LatencyHistogramMetric::ScopeTimer timer(&clientCacheBlockedWaitingForMemoryTime);
      memory_available_.Wait(&lock);
    }
    clientCacheCurrentBlockedWaitingForMemory.DecrementBy(1);
  }
  ChargeUnmutexed(size);
}

bool ObjectCacheAllocator::TryAllocate(int64_t size) {
  MutexLock lock(&mutex_);
  if (current_cache_size_ + size > max_cache_size_) return false;
  ChargeUnmutexed(size);
  return true;
}

void ObjectCacheAllocator::ForceAllocate(int64_t size) {
  MutexLock lock(&mutex_);
  ChargeUnmutexed(size);
}

void ObjectCacheAllocator::Deallocate(int64_t size) {
  MutexLock lock(&mutex_);
  // Stops a double release before it drives the total negative.
  CHECK(current_cache_size_ >= size) << current_cache_size_ << " " << size;
  current_cache_size_ -= size;
  clientCacheCurrentCacheSizeBytes.DecrementBy(size);
  memory_available_.NotifyOne();
}

void ObjectCacheAllocator::AddActiveCache() {
  MutexLock lock(&mutex_);
  ++number_of_active_caches_;
  clientCacheCurrentActiveCaches.IncrementBy(1);
}

void ObjectCacheAllocator::RemoveActiveCache() {
  MutexLock lock(&mutex_);
  CHECK(number_of_active_caches_ > 0) << number_of_active_caches_;
  --number_of_active_caches_;
  clientCacheCurrentActiveCaches.DecrementBy(1);
}

int64_t ObjectCacheAllocator::GetCurrentCacheSize() {
  MutexLock lock(&mutex_);
  return current_cache_size_;
}

int64_t ObjectCacheAllocator::GetPeakCacheSize() {
  MutexLock lock(&mutex_);
  return peak_cache_size_;
}

int32_t ObjectCacheAllocator::GetNumberOfActiveCaches() {
  MutexLock lock(&mutex_);
  return number_of_active_caches_;
}

double ObjectCacheAllocator::GetUsage() {
  MutexLock lock(&mutex_);
  // Keeps the division below from a zero divisor. Forced charges can push the result above 1.0.
  if (max_cache_size_ <= 0) return 1.0;
  return static_cast<double>(current_cache_size_) / static_cast<double>(max_cache_size_);
}

}  // namespace norvane
