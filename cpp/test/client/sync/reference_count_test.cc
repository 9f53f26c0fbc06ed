#include "client/sync/reference_count.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/sync/deadline.h"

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

// Waits until `count` has `waiters` threads registered in a wait: a decrease after it takes the
// wake-up path.
void AwaitWaiters(ReferenceCount* count, int32_t waiters) {
  while (count->GetWaiters() < waiters) std::this_thread::yield();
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
  // Every waiter sleeps in its wait: the decrease must wake them all.
  AwaitWaiters(&count, 3);
  EXPECT_EQ(released, 0);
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

// Increases and decreases without a lock from many threads at once; the waiter returns only
// after the last decrease, and may then destroy the count at once.
TEST(ReferenceCountTest, ManyThreadsCountWithoutLosingAnUpdate) {
  for (int round = 0; round < 20; ++round) {
    auto count = std::make_unique<ReferenceCount>();
    constexpr int kThreads = 8;
    constexpr int kSteps = 2000;
    for (int t = 0; t < kThreads; ++t) count->Increase();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&count] {
        for (int i = 0; i < kSteps; ++i) {
          count->Increase();
          EXPECT_FALSE(count->Decrease());
        }
        count->Decrease();
      });
    }
    count->WaitForNoReferences();
    EXPECT_EQ(count->GetReferences(), 0);
    count.reset();
    for (std::thread& thread : threads) thread.join();
  }
}

// The owner waits for the last user and destroys the count as soon as its wait returns, while
// that user's decrease may still be on its way: the decrease that finds a waiter registered must
// not touch the count once the waiter can see zero (ThreadSanitizer and AddressSanitizer catch a
// decrease that locks or signals a destroyed count). The two threads meet at each round's start
// so that the last decrease and the wait's start fall as close together as they can (the loops
// yield: on a machine of few cores the other thread may need this one's core).
TEST(ReferenceCountTest, AnOwnerMayDestroyTheCountTheMomentItsWaitReturns) {
  constexpr int kRounds = 10000;
  std::atomic<ReferenceCount*> current{nullptr};
  std::atomic<int> round_done{-1};
  std::thread user([&] {
    for (int round = 0; round < kRounds; ++round) {
      ReferenceCount* count;
      while ((count = current.load()) == nullptr) std::this_thread::yield();
      current.store(nullptr);
      count->Decrease();
      while (round_done.load() != round) std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    auto count = std::make_unique<ReferenceCount>();
    count->Increase();
    current.store(count.get());
    count->WaitForNoReferences();
    count.reset();
    round_done.store(round);
  }
  user.join();
}

TEST(ReferenceCountTest, TimedWait) {
  ReferenceCount count;
  EXPECT_FALSE(count.WaitForNoReferencesFor(0));
  EXPECT_FALSE(count.WaitForNoReferencesFor(-5));
  EXPECT_TRUE(count.WaitForNoReferencesFor(100));
  count.Increase();
  const int64_t start = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_FALSE(count.WaitForNoReferencesFor(100));
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs() - start, 90);
  count.Decrease();
}

// A wait until a deadline: a count at 0 is true even once the deadline has passed; a count that
// stays above 0 returns false at the deadline; the last decrease, made once the wait has begun,
// wakes it at once, long before the deadline, and so it does without a deadline.
TEST(ReferenceCountTest, WaitUntilADeadline) {
  ReferenceCount count;
  const int64_t now = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_TRUE(count.WaitForNoReferencesUntil(now - 5));
  EXPECT_TRUE(count.WaitForNoReferencesUntil(kNoDeadline));
  count.Increase();
  EXPECT_FALSE(count.WaitForNoReferencesUntil(now - 5));
  const int64_t start = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_FALSE(count.WaitForNoReferencesUntil(start + 100));
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs() - start, 90);
  for (const int64_t deadline_ms :
       {GetClock()->GetSteadyCoarseTimeMs() + 60'000, int64_t{kNoDeadline}}) {
    const int64_t began = GetClock()->GetSteadyCoarseTimeMs();
    const int32_t waiting_before = ThreadsWaitingUntilADeadline();
    // Once the wait has begun: the decrease wakes it. A wait with a deadline is counted among
    // the threads waiting until one while it lasts.
    std::thread user([&] {
      AwaitWaiters(&count, 1);
      if (deadline_ms != kNoDeadline) {
        while (ThreadsWaitingUntilADeadline() == waiting_before) std::this_thread::yield();
      }
      count.Decrease();
    });
    EXPECT_TRUE(count.WaitForNoReferencesUntil(deadline_ms)) << deadline_ms;
    EXPECT_LT(GetClock()->GetSteadyCoarseTimeMs() - began, 30'000) << deadline_ms;
    user.join();
    EXPECT_EQ(count.GetWaiters(), 0);
    count.Increase();
  }
  count.Decrease();
}

TEST(ReferenceCountDeathTest, DecreaseAtZeroIsFatal) {
  ReferenceCount count;
  EXPECT_DEATH(count.Decrease(), "Assertion has failed references_ >= 0: \n");
}

TEST(ReferenceCountDeathTest, DestroyingAReferencedCountIsFatal) {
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
