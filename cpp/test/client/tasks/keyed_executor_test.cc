// The keyed executor: a key whose tasks hang takes at most its share of the pool, and the tasks
// of other keys run meanwhile; the tasks of one key begin in their order; a task of several keys
// waits until all fit. And the hand-over of a task's values: they go on the task's thread.

#include "client/tasks/keyed_executor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/sync/deadline.h"
#include "client/tasks/handed_over.h"
#include "client/threads/thread_pool_executor.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using testing::ArrivalGate;
using testing::EventCounter;

class KeyedExecutorTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 4;
  ThreadPoolExecutor pool_{"keyed_test", kThreads, -1};
  KeyedExecutor keyed_{[this] { return &pool_; }, kThreads / 2};
};

TEST_F(KeyedExecutorTest, AKeyWhoseTasksHangHoldsOnlyItsShareWhileOtherKeysRun) {
  ArrivalGate held;
  EventCounter held_done;
  // Ten tasks of device 7 that wait until the test lets them go: two run, eight wait here.
  for (int i = 0; i < 10; ++i) {
    keyed_.Add("held", {7}, [&] {
      held.Pass();
      held_done.Add();
    });
  }
  held.WaitForArrivals(2);
  EXPECT_EQ(keyed_.waiting(), 8);
  // The tasks of other devices, and of none, still find threads.
  EventCounter done;
  for (int i = 0; i < 6; ++i) {
    keyed_.Add("other", {i % 2 == 0 ? 8 : 9}, [&done] { done.Add(); });
  }
  keyed_.Add("no device", {}, [&done] { done.Add(); });
  EXPECT_TRUE(done.WaitFor(7, std::chrono::seconds(60)));
  EXPECT_EQ(keyed_.waiting(), 8);
  held.Open();
  // The finished tasks handed on the waiting ones: all ran.
  EXPECT_TRUE(held_done.WaitFor(10, std::chrono::seconds(60)));
  EXPECT_EQ(keyed_.waiting(), 0);
}

TEST_F(KeyedExecutorTest, TasksOfAKeyBeginInTheirOrderAndATaskOfSeveralKeysWaitsForAll) {
  std::mutex mutex;
  std::vector<std::string> begun;
  const auto note = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    begun.push_back(name);
  };
  ArrivalGate first;
  // The first two have passed the gate: the gate, a local of the test, is no longer in use.
  EventCounter passed;
  keyed_.Add("a1", {1}, [&] {
    note("a1");
    first.Pass();
    passed.Add();
  });
  keyed_.Add("a2", {1}, [&] {
    note("a2");
    first.Pass();
    passed.Add();
  });
  first.WaitForArrivals(2);
  // Key 1 is full: a task of keys 1 and 2 waits, and a later task of key 2 alone waits behind it
  // (its key is one the earlier task waits for), as does a later one of key 1.
  EventCounter done;
  keyed_.Add("a1+b", {2, 1, 2}, [&] {
    note("a1+b");
    done.Add();
  });
  keyed_.Add("b", {2}, [&] {
    note("b");
    done.Add();
  });
  keyed_.Add("a3", {1}, [&] {
    note("a3");
    done.Add();
  });
  // "b" waits although its key has room: it came after a task that waits for that key.
  EXPECT_EQ(keyed_.waiting(), 3);
  first.Open();
  ASSERT_TRUE(done.WaitFor(3, std::chrono::seconds(60)));
  // The later tasks may begin while one of the first two is still on its way out of the gate.
  ASSERT_TRUE(passed.WaitFor(2, std::chrono::seconds(60)));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(begun.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(begun.begin(), begun.begin() + 2),
              ::testing::UnorderedElementsAre("a1", "a2"));
}

// Records the thread on which it is destroyed.
struct Tracked {
  explicit Tracked(std::atomic<std::thread::id>* where) : where(where) {}
  ~Tracked() { *where = std::this_thread::get_id(); }
  std::atomic<std::thread::id>* where;
};

// A task with a deadline to begin that waits for a key whose tasks hang ends, once that deadline
// or the client's stop has passed, without the key's turn: its `expired` runs in its place (found
// when a requester gives up, or when another task is added). A task with no `expired` waits for
// its turn.
TEST_F(KeyedExecutorTest, AWaitingTaskPastItsDeadlineToBeginOrTheStopEndsWithoutItsTurn) {
  const ScopeGuard lift([] { SetClientStopDeadlineMs(kNoDeadline); });
  ArrivalGate held;
  EventCounter held_done;
  for (int i = 0; i < 2; ++i) {
    keyed_.Add("held", {7}, [&] {
      held.Pass();
      held_done.Add();
    });
  }
  held.WaitForArrivals(2);
  std::atomic<int32_t> ran{0};
  EventCounter expired;
  const int64_t soon_ms = GetClock()->GetSteadyCoarseTimeMs() + 50;
  keyed_.Add("late", {7}, [&ran] { ran.fetch_add(1); }, soon_ms, [&expired] { expired.Add(); });
  keyed_.Add("patient", {7}, [&ran] { ran.fetch_add(1); }, soon_ms);
  keyed_.Add("far", {7}, [&ran] { ran.fetch_add(1); },
             GetClock()->GetSteadyCoarseTimeMs() + 600'000, [&expired] { expired.Add(); });
  EXPECT_EQ(keyed_.waiting(), 3);
  while (!DeadlinePassed(soon_ms)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  keyed_.ExpireWaiting();
  EXPECT_TRUE(expired.WaitFor(1, std::chrono::seconds(60)));
  EXPECT_EQ(keyed_.waiting(), 2);
  // The stop ends the wait of the far one too.
  const int64_t stop_ms = GetClock()->GetSteadyCoarseTimeMs() + 20;
  SetClientStopDeadlineMs(stop_ms);
  while (!DeadlinePassed(stop_ms)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EventCounter other;
  keyed_.Add("other", {8}, [&other] { other.Add(); });
  EXPECT_TRUE(expired.WaitFor(2, std::chrono::seconds(60)));
  EXPECT_TRUE(other.WaitFor(1, std::chrono::seconds(60)));
  EXPECT_EQ(keyed_.waiting(), 1);
  EXPECT_EQ(ran.load(), 0);
  held.Open();
  EXPECT_TRUE(held_done.WaitFor(2, std::chrono::seconds(60)));
  while (ran.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(keyed_.waiting(), 0);
  EXPECT_EQ(ran.load(), 1);
}


TEST(HandedOverTest, TheValueGoesOnTheTaskThreadAndNoCopyOfTheTaskHoldsIt) {
  ThreadPoolExecutor pool("handed_test", 1, -1);
  std::atomic<std::thread::id> destroyed_on{};
  std::atomic<std::thread::id> task_thread{};
  ArrivalGate gate;
  // The pool keeps a copy of the task's function until the task has ended; the caller's copies
  // go at once.
  AddHandedOver(
      &pool, "handed", std::make_unique<Tracked>(&destroyed_on),
      [&](std::unique_ptr<Tracked> value) {
        task_thread = std::this_thread::get_id();
        value.reset();
        gate.Pass();
      },
      -1);
  gate.WaitForArrivals(1);
  EXPECT_EQ(destroyed_on.load(), task_thread.load());
  EXPECT_NE(destroyed_on.load(), std::this_thread::get_id());
  gate.Open();
  pool.WaitUntilIdle();
}

}  // namespace
}  // namespace norvane
