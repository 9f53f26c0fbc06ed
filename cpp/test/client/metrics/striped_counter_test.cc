#include "client/metrics/striped_counter.h"

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Runs `fn` on `threads` threads at once and waits for all of them.
template <typename Fn>
void RunOnThreads(int threads, Fn fn) {
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back(fn);
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

TEST(StripedCounterTest, NewCounterSumsToZero) {
  StripedCounter counter;
  EXPECT_EQ(counter.Sum(), 0);
}

TEST(StripedCounterTest, SlotCountIsThePowerOfTwoAtOrAboveTheHardwareThreads) {
  const struct {
    unsigned hardware_threads;
    size_t slots;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {6, 8}, {8, 8}, {9, 16}, {64, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(StripedCounter::SlotCountFor(c.hardware_threads), c.slots) << c.hardware_threads;
    EXPECT_EQ(StripedCounter(c.hardware_threads).slot_count(), c.slots) << c.hardware_threads;
  }
}

TEST(StripedCounterTest, AdditionOnOneThreadCancelsSubtractionOnAnother) {
  StripedCounter counter;
  std::thread adder([&] { counter.Add(5); });
  adder.join();
  std::thread subtractor([&] { counter.Subtract(5); });
  subtractor.join();
  EXPECT_EQ(counter.Sum(), 0);
}

TEST(StripedCounterTest, WrapsAroundInTwosComplement) {
  StripedCounter counter;
  counter.Add(std::numeric_limits<int64_t>::max());
  counter.Add(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(counter.Sum(), -2);

  StripedCounter negative;
  negative.Subtract(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(negative.Sum(), std::numeric_limits<int64_t>::min());
  negative.Subtract(1);
  EXPECT_EQ(negative.Sum(), std::numeric_limits<int64_t>::max());
}

TEST(StripedCounterTest, ConcurrentAdditionsSumExactly) {
  constexpr int kThreads = 8;
  constexpr int kAdds = 1000000;
  StripedCounter counter;
  RunOnThreads(kThreads, [&] {
    for (int i = 0; i < kAdds; ++i) {
      counter.Add(1);
    }
  });
  EXPECT_EQ(counter.Sum(), int64_t{kThreads} * kAdds);
}

// With one slot every thread shares the same cell, so lost races fall back to the base value.
TEST(StripedCounterTest, ConcurrentUpdatesOfOneSharedSlotSumExactly) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200000;
  StripedCounter counter(1);
  ASSERT_EQ(counter.slot_count(), 1u);
  RunOnThreads(kThreads, [&] {
    for (int i = 0; i < kRounds; ++i) {
      counter.Add(3);
      counter.Subtract(1);
    }
  });
  EXPECT_EQ(counter.Sum(), int64_t{kThreads} * kRounds * 2);
}

TEST(StripedCounterTest, SumSeesUpdatesOfThreadsThatHaveEnded) {
  StripedCounter counter(4);
  for (int round = 1; round <= 10; ++round) {
    RunOnThreads(4, [&] { counter.Add(round); });
  }
  EXPECT_EQ(counter.Sum(), 4 * 55);
}

}  // namespace
}  // namespace norvane
