/*
 * Exercises a counter whose waiters block until it drops to zero. The threaded tests join their
 * threads before the count leaves scope, and each non-fatal test ends at zero because the
 * destructor asserts that.
 */
#include "sync/reference_count.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace norvane {
namespace {

TEST(ReferenceCountTest, CountsUpAndDown) {
  ReferenceCount count;
  EXPECT_FALSE(count.HasReferences());
  EXPECT_EQ(count.Increase(), 1);
  EXPECT_EQ(count.Increase(), 2);
  EXPECT_TRUE(count.HasReferences());
  EXPECT_FALSE(count.Decrease());
  EXPECT_EQ(count.GetReferences(), 1);
  EXPECT_TRUE(count.Decrease());
  EXPECT_EQ(count.GetReferences(), 0);
}

TEST(ReferenceCountTest, LastDecreaseReleasesEveryWaiter) {
  ReferenceCount count;
  count.Increase();
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      count.WaitForNoReferences();
      ++released;
    });
  }
  // Some waiters may not have reached their wait yet; they then find the count at 0 and must still
  // return.
  EXPECT_TRUE(count.Decrease());
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(released, 3);
}

TEST(ReferenceCountTest, DecreaseAndWaitReturnsWhenTheOthersAreDone) {
  ReferenceCount count;
  count.Increase();
  count.Increase();
  std::atomic<bool> returned{false};
  std::thread owner([&] {
    count.DecreaseAndWaitForNoReferences();
    returned = true;
  });
  // The owner's decrease leaves 1; it must still be waiting once that has happened.
  while (count.GetReferences() != 1) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned);
  EXPECT_TRUE(count.Decrease());
  owner.join();
  EXPECT_TRUE(returned);
}

TEST(ReferenceCountTest, TimedWait) {
  ReferenceCount count;
  // A timeout of zero or less yields false even though the count is 0; only a positive one reports
  // true.
  EXPECT_FALSE(count.WaitForNoReferencesFor(0));
  EXPECT_FALSE(count.WaitForNoReferencesFor(-5));
  EXPECT_TRUE(count.WaitForNoReferencesFor(100));
  count.Increase();
  const int64_t start = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_FALSE(count.WaitForNoReferencesFor(100));
  // Allows 10 ms of slack under the 100 ms timeout, as coarse clock readings can be stale.
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs() - start, 90);
  count.Decrease();
}

TEST(ReferenceCountDeathTest, DecreaseAtZeroIsFatal) {
  ReferenceCount count;
  // The decrement happens in the death test's child process, so this process's count stays 0 for
  // its destructor.
  EXPECT_DEATH(count.Decrease(), "Assertion has failed references_ >= 0: \n");
}

TEST(ReferenceCountDeathTest, DestroyingAReferencedCountIsFatal) {
  // The inner block makes the destructor run inside the death statement, with 2 references left,
  // as the message shows.
  EXPECT_DEATH(
      {
        ReferenceCount count;
        count.Increase();
        count.Increase();
      },
      "Assertion has failed references_ == 0: 2:\n");
}

}  // namespace
}  // namespace norvane
