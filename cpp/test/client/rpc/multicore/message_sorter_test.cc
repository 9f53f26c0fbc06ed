// The message sorter: order of delivery, duplicates (also of messages still waiting), reset,
// re-entrant adds, and many threads adding at once.

#include "client/rpc/multicore/message_sorter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::norvane::testing::LoggedMessages;

// Most tests here hand numbered callables to a MessageSorter through Add and compare what ran with
// an expected list. Delivered makes callables that append a tag to its list, so reading the list
// after an Add shows what that call released. Numbering starts at 1, and a number runs only once
// those before it have run. Where a number is added again, its tag differs (100 or 200), so a
// wrong run would show in the list.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// Records the numbers delivered, in order.
class Delivered {
 public:
  // The callable keeps a pointer to this object, so the object must outlive any run of it. The
  // index is only what gets recorded and need not equal the number given to Add.
  std::function<void()> Job(int64_t index) {
    return [this, index] {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(index);
    };
  }
  std::vector<int64_t> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> order_;
};

TEST(MessageSorterTest, DeliversInNumberOrderWhateverTheArrivalOrder) {
  struct Case {
    std::vector<int64_t> arrivals;
    // What has run after each Add.
    std::vector<std::vector<int64_t>> after_each;
  };
  // In the second case 3 and 2 wait because 1 is missing, then adding 1 releases all three. In the
  // third, 4 waits until 3 fills the gap.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {{1}, {1, 2}, {1, 2, 3}}},
      {{3, 2, 1}, {{}, {}, {1, 2, 3}}},
      {{2, 1, 4, 3}, {{}, {1, 2}, {1, 2}, {1, 2, 3, 4}}},
  };
  for (const Case& c : cases) {
    MessageSorter sorter;
    Delivered delivered;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      sorter.Add(c.arrivals[i], delivered.Job(c.arrivals[i]));
      EXPECT_EQ(delivered.order(), c.after_each[i]) << "after adding " << c.arrivals[i];
    }
    EXPECT_EQ(sorter.pending(), 0u);
  }
}

TEST(MessageSorterTest, DropsADuplicateOfADeliveredNumber) {
  LoggedMessages logged;
  MessageSorter sorter;
  Delivered delivered;
  sorter.Add(1, delivered.Job(1));
  sorter.Add(1, delivered.Job(100));
  EXPECT_EQ(delivered.order(), std::vector<int64_t>({1}));
  EXPECT_EQ(CountContaining(logged.Get(),
                            "Received duplicate response. Got 1 was already complete up to 1"),
            1);
  // The dropped copy must leave the count at 1, so 2 runs at once.
  sorter.Add(2, delivered.Job(2));
  EXPECT_EQ(delivered.order(), std::vector<int64_t>({1, 2}));
}

// A second copy that waits beside its first must not stay on top of the waiting messages once the
// first was delivered: every later number would wait for good.
TEST(MessageSorterTest, ADuplicateThatWaitedBesideItsFirstCopyDoesNotStall) {
  LoggedMessages logged;
  MessageSorter sorter;
  Delivered delivered;
  sorter.Add(2, delivered.Job(2));
  sorter.Add(2, delivered.Job(200));
  // Both copies of 2 are waiting here. Adding 1 runs 1 and then the copy added first; the other
  // would record 200.
  sorter.Add(1, delivered.Job(1));
  EXPECT_EQ(delivered.order(), std::vector<int64_t>({1, 2}));
  sorter.Add(3, delivered.Job(3));
  EXPECT_EQ(delivered.order(), std::vector<int64_t>({1, 2, 3}));
  EXPECT_EQ(sorter.pending(), 0u);
  EXPECT_EQ(sorter.last_delivered(), 3);
  // The text says "up to 2", so the spare copy is dropped after its twin ran and before 3 was
  // delivered.
  EXPECT_EQ(CountContaining(logged.Get(),
                            "Received duplicate response. Got 2 was already complete up to 2"),
            1);

  // The same with the later number waiting behind the duplicate.
  MessageSorter waiting;
  Delivered later;
  waiting.Add(2, later.Job(2));
  waiting.Add(2, later.Job(200));
  waiting.Add(3, later.Job(3));
  // This single Add must get past the spare 2 and reach 3, as no later Add follows to release it.
  waiting.Add(1, later.Job(1));
  EXPECT_EQ(later.order(), std::vector<int64_t>({1, 2, 3}));
  EXPECT_EQ(waiting.pending(), 0u);
}

TEST(MessageSorterTest, ResetRestartsNumberingAndDiscardsWaitingMessages) {
  MessageSorter sorter;
  Delivered delivered;
  sorter.Add(1, delivered.Job(1));
  // This waits for 2 and is discarded by Reset. Had it survived, a plain 3 would appear in the
  // final list.
  sorter.Add(3, delivered.Job(3));
  sorter.Reset();
  EXPECT_EQ(sorter.pending(), 0u);
  sorter.Add(1, delivered.Job(10));
  sorter.Add(2, delivered.Job(20));
  sorter.Add(3, delivered.Job(30));
  EXPECT_EQ(delivered.order(), std::vector<int64_t>({1, 10, 20, 30}));
}

TEST(MessageSorterTest, ACallableThatAddsTheNextNumberDoesNotRunItRecursively) {
  MessageSorter sorter;
  std::vector<std::string> events;
  int depth = 0;
  sorter.Add(1, [&] {
    ++depth;
    events.push_back("1 begins");
    // The nested Add only queues 2. The outer Add runs it after this callable returns, when depth
    // is back to 0; a recursive run would record depth 1 before "1 ends".
    sorter.Add(2, [&] {
      events.push_back("2 at depth " + std::to_string(depth));
    });
    events.push_back("1 ends");
    --depth;
  });
  EXPECT_EQ(events, std::vector<std::string>({"1 begins", "1 ends", "2 at depth 0"}));
}

TEST(MessageSorterTest, ManyThreadsDeliverEachNumberOnceInOrderOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int64_t kMessages = 4000;
  std::vector<int64_t> numbers(kMessages);
  for (int64_t i = 0; i < kMessages; ++i) numbers[i] = i + 1;
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));

  MessageSorter sorter;
  std::vector<int64_t> order;  // written by one deliverer at a time
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Shared cursor into the shuffled numbers: fetch_add gives each slot to one thread, so no number
  // is added twice.
  std::atomic<int64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int64_t i = next.fetch_add(1); i < kMessages; i = next.fetch_add(1)) {
        const int64_t index = numbers[i];
        // The index is captured by value because the callable may run later, on another thread,
        // after this loop variable is gone.
        sorter.Add(index, [&, index] {
          // A nonzero earlier value means another callable is still running.
          if (running.fetch_add(1) != 0) overlapped = true;
          order.push_back(index);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  // An assertion that ends the test, so the loop below cannot read past the end of a short list.
  ASSERT_EQ(order.size(), static_cast<size_t>(kMessages));
  for (int64_t i = 0; i < kMessages; ++i) ASSERT_EQ(order[i], i + 1);
}

// Reset requires the IDLE state, which does not hold while a callable runs. The sorter is built
// inside the death statement, and the failed condition must appear in the error output.
TEST(MessageSorterDeathTest, ResetWhileDeliveringIsFatal) {
  EXPECT_DEATH(
      {
        MessageSorter sorter;
        sorter.Add(1, [&] { sorter.Reset(); });
      },
      "state_ == State::IDLE");
}

}  // namespace
}  // namespace norvane
