/*
 * Checks how the object cache's memory budget is derived, shared out and charged: the default size
 * taken from the machine's limits, the equal share per active cache, and the bytes taken and given
 * back. Tests that charge bytes do so on an allocator of their own, so no charge carries over. The
 * blocked-wait metric outlives a test and is therefore compared with an earlier reading.
 */
#include "client/cache/object_cache_allocator.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "client/cache/settings/cache_metrics.h"
#include "client/util/system_probes.h"

namespace norvane {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

TEST(ObjectCacheAllocatorTest, DefaultBudgetIsAFifthOfUsableMemoryWithAFloor) {
  struct Case {
    const char* name;
    int64_t physical;
    int64_t cgroup;
    int64_t expected;
  };
  // The lower of the two limits counts, and a fifth of it is rounded down: 1 GiB / 5 = 214748364.8
  // gives 214748364. A fifth of 600 MiB is 120 MiB, so the floor of 128 MiB applies; at 640 MiB
  // the two meet.
  const Case cases[] = {
      {"1 GiB physical", 1024 * kMiB, kNoMemoryLimit, 214748364},
      {"600 MiB physical", 600 * kMiB, kNoMemoryLimit, 134217728},
      {"cgroup below physical", 64 * 1024 * kMiB, 1024 * kMiB, 214748364},
      {"cgroup of 600 MiB", 64 * 1024 * kMiB, 600 * kMiB, 134217728},
      {"exactly 640 MiB", 640 * kMiB, kNoMemoryLimit, 640 * kMiB / 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObjectCacheAllocator::DefaultCacheSizeFor(c.physical, c.cgroup), c.expected);
  }
  EXPECT_GE(ObjectCacheAllocator::GetDefaultCacheSize(), 134217728);
}

TEST(ObjectCacheAllocatorTest, ActiveCachesShareTheBudgetEvenly) {
  ObjectCacheAllocator allocator(100 * kMiB);
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 100 * kMiB);
  allocator.AddActiveCache();
  allocator.AddActiveCache();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 50 * kMiB);
  allocator.RemoveActiveCache();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 100 * kMiB);
  allocator.RemoveActiveCache();
  EXPECT_EQ(allocator.GetNumberOfActiveCaches(), 0);
}

TEST(ObjectCacheAllocatorTest, TryAllocateTakesExactlyTheFreeBytes) {
  ObjectCacheAllocator allocator(1000);
  allocator.ForceAllocate(300);
  // 300 + 701 is one byte over the budget. The refusal must charge nothing, or the 700 below would
  // no longer fit.
  EXPECT_FALSE(allocator.TryAllocate(701));
  EXPECT_EQ(allocator.GetCurrentCacheSize(), 300);
  EXPECT_TRUE(allocator.TryAllocate(700));
  EXPECT_EQ(allocator.GetCurrentCacheSize(), 1000);
  EXPECT_DOUBLE_EQ(allocator.GetUsage(), 1.0);
  // Forced charges go over the budget; the peak remembers it.
  allocator.ForceAllocate(500);
  EXPECT_EQ(allocator.GetPeakCacheSize(), 1500);
  allocator.Deallocate(1500);
  EXPECT_EQ(allocator.GetCurrentCacheSize(), 0);
  EXPECT_EQ(allocator.GetPeakCacheSize(), 1500);
}

TEST(ObjectCacheAllocatorTest, BlockedAllocationResumesWhenMemoryIsGivenBack) {
  ObjectCacheAllocator allocator(1000);
  allocator.ForceAllocate(900);
  // Read before the thread starts: a wait counted earlier than this reading would leave the loop
  // below spinning forever.
  const int64_t waits_before = clientCacheBlockedWaitingForMemory.Get();
  std::atomic<bool> allocated{false};
  std::thread waiter([&] {
    allocator.Allocate(200);
    allocated = true;
  });
  while (clientCacheBlockedWaitingForMemory.Get() == waits_before) std::this_thread::yield();
  // A larger budget alone wakes nobody; the release does.
  allocator.SetTotalCacheSize(2000);
  EXPECT_FALSE(allocated.load());
  // 900 - 100 leaves 800, so the waiter's 200 fit and the charge ends at exactly 1000.
  allocator.Deallocate(100);
  waiter.join();
  EXPECT_TRUE(allocated.load());
  EXPECT_EQ(allocator.GetCurrentCacheSize(), 1000);
  allocator.Deallocate(1000);
}

}  // namespace
}  // namespace norvane
