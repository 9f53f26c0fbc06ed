#include "client/cache/block_mutex.h"

#include "client/cache/settings/cache_metrics.h"
#include "client/log/logging.h"

namespace norvane {

BlockMutex::~BlockMutex() {
  MutexLock lock(&mutex_);
  CHECK(locked_blocks_.empty()) << locked_blocks_.size() << " blocks still locked";
}

bool BlockMutex::IsAnyLockedUnmutexed(int64_t first, int64_t last) const {
  const auto it = locked_blocks_.lower_bound(first);
  return it != locked_blocks_.end() && *it <= last;
}

bool BlockMutex::IsAnyBlockLocked(int64_t first, int64_t last) {
  MutexLock lock(&mutex_);
  return IsAnyLockedUnmutexed(first, last);
}

void BlockMutex::Lock(int64_t first, int64_t last) {
  MutexLock lock(&mutex_);
  while (IsAnyLockedUnmutexed(first, last)) {
    clientCacheBlockedWaitingForSameBlockDirectIo.Increment();
    released_.Wait(&lock);
    clientCacheBlockedWaitingForSameBlockDirectIo.DecrementBy(1);
  }
  for (int64_t block = first; block <= last; ++block) {
    const bool inserted = locked_blocks_.insert(block).second;
    CHECK(inserted) << "locked_blocks_.insert(block).second == true " << block;
  }
}

void BlockMutex::Unlock(int64_t first, int64_t last) {
  {
    MutexLock lock(&mutex_);
    for (int64_t block = first; block <= last; ++block) {
      const size_t erased = locked_blocks_.erase(block);
      CHECK(erased == 1) << "locked_blocks_.erase(block) == 1 " << block;
    }
  }
  released_.NotifyAll();
}

}  // namespace norvane
