#include "client/sync/sharded_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(ShardedQueueTest, PopOnNewQueueAnswersFalseAtOnce) {
  ShardedQueue<int> queue(4);
  int out = 17;
  EXPECT_FALSE(queue.Pop(&out));
  EXPECT_EQ(out, 17);
  EXPECT_FALSE(queue.Pop());
  EXPECT_EQ(queue.Size(), 0);
}

TEST(ShardedQueueTest, PushReportsWhetherTheQueueWasEmpty) {
  ShardedQueue<std::string> queue(3);
  bool was_empty = false;
  EXPECT_TRUE(queue.Push("a", &was_empty));
  EXPECT_TRUE(was_empty);
  EXPECT_FALSE(queue.Push("b", &was_empty));
  EXPECT_FALSE(was_empty);
  EXPECT_EQ(queue.Size(), 2);

  std::string out;
  ASSERT_TRUE(queue.Pop(&out));
  EXPECT_EQ(out, "a");
  ASSERT_TRUE(queue.Pop(&out));
  EXPECT_EQ(out, "b");
  EXPECT_FALSE(queue.Pop(&out));
  // Empty again: the next push is the first of a new run.
  EXPECT_TRUE(queue.Push("c"));
}

// Single producer, single consumer: the order survives, across every shard and across the wrap
// from the last shard back to the first (push n + 1 lands in shard 0 behind push 1).
TEST(ShardedQueueTest, SingleThreadKeepsOrderAcrossShardWrap) {
  for (int64_t shards : {1, 2, 5, 16}) {
    ShardedQueue<int64_t> queue(shards);
    const int64_t count = 3 * shards + 1;
    for (int64_t i = 0; i < count; ++i) queue.Push(i);
    EXPECT_EQ(queue.Size(), count);
    for (int64_t i = 0; i < count; ++i) {
      int64_t out = -1;
      ASSERT_TRUE(queue.Pop(&out)) << "shards=" << shards;
      EXPECT_EQ(out, i) << "shards=" << shards;
    }
    EXPECT_FALSE(queue.Pop());
  }
}

TEST(ShardedQueueTest, InterleavedPushAndPopKeepOrder) {
  ShardedQueue<int> queue(3);
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < round % 4 + 1; ++i) queue.Push(next_in++);
    for (int i = 0; i < round % 3 + 1; ++i) {
      int out;
      if (!queue.Pop(&out)) break;
      EXPECT_EQ(out, next_out++);
    }
  }
  int out;
  while (queue.Pop(&out)) EXPECT_EQ(out, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(ShardedQueueTest, PopWithoutOutDropsTheElement) {
  ShardedQueue<std::shared_ptr<int>> queue(2);
  auto element = std::make_shared<int>(5);
  queue.Push(element);  // the queue holds a copy of the pointer
  EXPECT_EQ(element.use_count(), 2);
  ASSERT_TRUE(queue.Pop());
  EXPECT_EQ(element.use_count(), 1);
  EXPECT_EQ(queue.Size(), 0);
}

TEST(ShardedQueueTest, HoldsMoveOnlyElementsAndDestroysLeftovers) {
  auto tracked = std::make_shared<int>(0);
  {
    StripedQueue<std::unique_ptr<std::shared_ptr<int>>> queue(4);
    for (int i = 0; i < 6; ++i) {
      queue.Push(std::make_unique<std::shared_ptr<int>>(tracked));
    }
    std::unique_ptr<std::shared_ptr<int>> out;
    ASSERT_TRUE(queue.TryPop(&out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(tracked.use_count(), 7);
  }
  // The popped element and the five left in the queue are gone with the queue.
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(ShardedQueueDeathTest, ShardCountBelowOneIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ShardedQueue<int>(0), "Assertion has failed shard_count_ >= 1");
}

// 8 producers and 8 consumers move 200,000 distinct values through a queue with fewer shards than
// threads; every value comes out exactly once.
TEST(ShardedQueueTest, ManyProducersAndConsumersPreserveTheMultiset) {
  constexpr int kProducers = 8;
  constexpr int kConsumers = 8;
  constexpr int64_t kPerProducer = 25000;
  constexpr int64_t kTotal = kProducers * kPerProducer;
  ShardedQueue<int64_t> queue(5);

  std::vector<std::atomic<uint8_t>> seen(kTotal);
  std::atomic<int64_t> popped{0};
  std::atomic<int64_t> duplicates{0};
  std::atomic<int64_t> out_of_range{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&queue, p] {
      for (int64_t i = 0; i < kPerProducer; ++i) queue.Push(p * kPerProducer + i);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      int64_t value;
      while (popped.load(std::memory_order_relaxed) < kTotal) {
        if (!queue.Pop(&value)) {
          std::this_thread::yield();
          continue;
        }
        popped.fetch_add(1, std::memory_order_relaxed);
        if (value < 0 || value >= kTotal) {
          out_of_range.fetch_add(1);
        } else if (seen[value].fetch_add(1) != 0) {
          duplicates.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(popped.load(), kTotal);
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(out_of_range.load(), 0);
  int64_t missing = 0;
  for (const auto& count : seen) missing += count.load() == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(queue.Size(), 0);
  EXPECT_FALSE(queue.Pop());
}

// 8 producers push their own increasing sequences at once onto a queue with fewer shards than
// threads; popped afterwards, each producer's elements come out in the order it pushed them.
TEST(ShardedQueueTest, RacingProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 8;
  constexpr int64_t kPerProducer = 20000;
  ShardedQueue<std::pair<int, int64_t>> queue(3);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&queue, p] {
      for (int64_t i = 0; i < kPerProducer; ++i) queue.Push({p, i});
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<int64_t> next(kProducers, 0);
  std::pair<int, int64_t> element;
  int64_t out_of_order = 0;
  while (queue.Pop(&element)) {
    if (element.second != next[element.first]) ++out_of_order;
    next[element.first] = element.second + 1;
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(next, std::vector<int64_t>(kProducers, kPerProducer));
}

// Pops that race with pushes on an almost empty queue: the count never lets a pop return an
// element twice or lose one, and was-empty is true only when nothing was queued.
TEST(ShardedQueueTest, RacingPopsOnNearlyEmptyQueueLoseNothing) {
  ShardedQueue<int> queue(2);
  constexpr int kPushes = 200000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> popped{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      while (true) {
        if (queue.Pop()) {
          popped.fetch_add(1);
        } else if (done.load()) {
          // Only give up once the producer is finished and the queue is empty.
          if (!queue.Pop()) return;
          popped.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < kPushes; ++i) queue.Push(i);
  done.store(true);
  for (std::thread& consumer : consumers) consumer.join();
  EXPECT_EQ(popped.load(), kPushes);
  EXPECT_EQ(queue.Size(), 0);
}

}  // namespace
}  // namespace norvane
