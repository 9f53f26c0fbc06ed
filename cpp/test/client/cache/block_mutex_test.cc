/*
 * Exercises BlockMutex, which locks inclusive ranges of block numbers, through waiting, release
 * and misuse. The contended case runs a second thread and watches the metric of blocked waiters to
 * learn that it really waits, so it needs no sleep. Scoped locks are checked on normal exit and on
 * an exception, and unpaired calls must end the process.
 */
#include "client/cache/block_mutex.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "client/cache/settings/cache_metrics.h"

namespace norvane {
namespace {

// Spins until `condition` holds; the waits below are on events of the other thread.
template <typename Condition>
void WaitUntil(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(BlockMutexTest, ARangeIsTakenAllOrNothing) {
  BlockMutex mutex;
  mutex.Lock(7, 7);
  // Taking a baseline keeps the check independent of what the shared count held before.
  const int64_t waiting_before = clientCacheBlockedWaitingForSameBlockDirectIo.Get();

  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    mutex.Lock(5, 7);
    locked = true;
  });
  // The waiter counts itself as blocked and holds none of 5 and 6 meanwhile.
  WaitUntil(
      [&] { return clientCacheBlockedWaitingForSameBlockDirectIo.Get() == waiting_before + 1; });
  EXPECT_FALSE(locked);
  EXPECT_FALSE(mutex.IsAnyBlockLocked(5, 6));
  EXPECT_TRUE(mutex.IsAnyBlockLocked(6, 9));

  mutex.Unlock(7, 7);
  waiter.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(clientCacheBlockedWaitingForSameBlockDirectIo.Get(), waiting_before);
  EXPECT_TRUE(mutex.IsAnyBlockLocked(5, 5));
  EXPECT_FALSE(mutex.IsAnyBlockLocked(8, 100));
  mutex.Unlock(5, 7);
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, 100));
}

TEST(BlockMutexTest, DisjointRangesDoNotWaitAndScopedLocksRelease) {
  BlockMutex mutex;
  {
    BlockMutex::ScopedLock a(&mutex, 0, 3);
    BlockMutex::ScopedLock b(&mutex, 4, 4);
    EXPECT_TRUE(mutex.IsAnyBlockLocked(3, 4));
  }
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, 10));
  // The throw leaves the scope early, so only the destructor of the scoped lock can free block 2.
  try {
    BlockMutex::ScopedLock c(&mutex, 2, 2);
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(mutex.IsAnyBlockLocked(2, 2));
}

TEST(BlockMutexDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Unlock(1, 1);
      },
      "locked_blocks_.erase");
  // Blocks 1 and 2 are still held when the mutex goes out of scope, which is fatal.
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Lock(1, 2);
      },
      "locked_blocks_.empty");
}

}  // namespace
}  // namespace norvane
