// BlockMutex: a lock table over the block numbers of one stripe. The stripe cache locks the blocks
// of an I/O so that cached and direct operations on the same block do not overlap. Block numbers
// are stripe-wide: object number × blocks per object + block within the object.
//
// A range [first, last] is taken all or nothing: Lock waits until no block of it is held by
// anyone and then takes every block at once, so two overlapping ranges never hold parts of each
// other. Every Unlock releases exactly the range of a matching Lock; a holder never locks a range
// twice (both are fatal).
//
// Thread-safety: internally synchronised; safe from many threads.

#ifndef NORVANE_CACHE_BLOCK_MUTEX_H_
#define NORVANE_CACHE_BLOCK_MUTEX_H_

#include <cstdint>
#include <set>

#include "client/sync/mutex.h"

namespace norvane {

class BlockMutex {
 public:
  BlockMutex() = default;
  // REQUIRES: no block is locked (fatal otherwise).
  ~BlockMutex();
  BlockMutex(const BlockMutex&) = delete;
  BlockMutex& operator=(const BlockMutex&) = delete;

  // Waits until no block of [first, last] is locked, then locks them all. While it waits it
  // counts itself in "/client/cache/blocked_waiting_for_same_block_direct_io".
  void Lock(int64_t first, int64_t last);
  // Unlocks every block of [first, last] and wakes all waiters.
  // REQUIRES: the range was locked by a matching Lock.
  void Unlock(int64_t first, int64_t last);
  // Whether some block of [first, last] is locked now. The answer can be outdated at once unless
  // the caller excludes concurrent Lock and Unlock calls.
  bool IsAnyBlockLocked(int64_t first, int64_t last);

  // Holds [first, last] of a BlockMutex from construction to destruction (also when an exception
  // unwinds the scope).
  class ScopedLock {
   public:
    ScopedLock(BlockMutex* mutex, int64_t first, int64_t last)
        : mutex_(mutex), first_(first), last_(last) {
      mutex_->Lock(first_, last_);
    }
    ~ScopedLock() { mutex_->Unlock(first_, last_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

   private:
    BlockMutex* const mutex_;
    const int64_t first_;
    const int64_t last_;
  };

 private:
  bool IsAnyLockedUnmutexed(int64_t first, int64_t last) const REQUIRES(mutex_);

  Mutex mutex_;
  std::set<int64_t> locked_blocks_ GUARDED_BY(mutex_);
  ConditionVariable released_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_BLOCK_MUTEX_H_
