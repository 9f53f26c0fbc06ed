/*
 * Checks how a task group runs tasks on an executor, what they inherit from the group's creator,
 * and how it reports their end. An executor placed in front of a real pool notes each submission,
 * so a test can tell work that went to the pool from work that ran on the joining thread. Gates
 * hold tasks at a known point while a test looks at the group, and counters signal that callbacks
 * have run. Plain groups are joined or left to delete themselves after a callback; groups with
 * exceptions rethrow one failure at the join. Misuse is checked in death tests.
 */
#include "client/tasks/task_group.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/tasks/task.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EventCounter;
using testing::ArrivalGate;

// Forwards to a pool and records the names under which tasks were added.
class RecordingExecutor : public Executor {
 public:
  explicit RecordingExecutor(Executor* target) : target_(target) {}
  void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) override {
    {
      // The note is made before the task is passed on, so whoever has seen a task run also finds
      // its name in the list. The lock ends with this block: the target is called without it, and
      // a task that adds another through this executor would not block on it.
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
      timeouts_.push_back(timeout_ms);
    }
    target_->Add(name, task, timeout_ms);
  }
  std::vector<std::string> names() {
    // Returns a copy made under the lock, since workers may still be adding names while a test
    // looks at the result.
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<int64_t> timeouts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
  }

 private:
  Executor* target_;
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<int64_t> timeouts_;
};

class TaskGroupTest : public ::testing::Test {
 protected:
  // Four workers are enough for the tests that need several tasks inside a gate at once. With two,
  // the wait for three arrivals in JoinWaitsForEveryTask would not end.
  ThreadPoolExecutor pool_{"task_group_pool", 4};
  RecordingExecutor executor_{&pool_};
};

TEST_F(TaskGroupTest, JoinWithoutTasksReturns) {
  TaskGroup group(&executor_, nullptr);
  group.Join();
  // An empty group submits nothing, not even a task of its own to mark the end.
  EXPECT_THAT(executor_.names(), IsEmpty());
}

TEST_F(TaskGroupTest, JoinWaitsForEveryTask) {
  std::atomic<int> done{0};
  ArrivalGate gate;
  TaskGroup group(&executor_, nullptr);
  for (int i = 0; i < 3; ++i) {
    // The 12345 passed below is there to show that it goes no further: the executor records 0 for
    // each of the three tasks.
    group.Add("TaskGroupTest::Task", [&] {
      gate.Pass();
      ++done;
    }, 12345);
  }
  gate.WaitForArrivals(3);
  // All three tasks are inside the gate, ahead of their increment, so the count must still be 0
  // here and can reach 3 only after the gate opens.
  EXPECT_EQ(done, 0);
  gate.Open();
  group.Join();
  EXPECT_EQ(done, 3);
  // Group tasks run under the executor's default time-out.
  EXPECT_THAT(executor_.timeouts(), ElementsAre(0, 0, 0));
}

TEST_F(TaskGroupTest, TasksRunUnderTheCreatorsContextAndRetryMode) {
  TestOperationContext context;
  std::unique_ptr<TaskGroup> group;
  {
    // The mode lasts only for this block, and the tasks are added after it. They can see the
    // interactive mode only if the group took it when it was made, not at Add or when a worker
    // picked the task up.
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, false);
    group = std::make_unique<TaskGroup>(&executor_, &context);
  }
  std::mutex mutex;
  std::vector<OperationContext*> contexts;
  std::vector<RpcRetryMode> modes;
  for (int i = 0; i < 2; ++i) {
    group->Add("TaskGroupTest::Context", [&] {
      // The two tasks may run on different workers and share both vectors. After Join the test
      // reads them without the lock, as no task is left to write.
      std::lock_guard<std::mutex> lock(mutex);
      contexts.push_back(OperationContext::Get());
      modes.push_back(GetCurrentRpcRetryMode());
    }, 0);
  }
  group->Join();
  EXPECT_THAT(contexts, ElementsAre(&context, &context));
  EXPECT_THAT(modes, ElementsAre(kRpcRetryInteractive, kRpcRetryInteractive));
  // The workers are left without a context.
  EventCounter checked;
  // Starts as a non-null pointer, so the null expected below can come only from the check task.
  // That task goes straight to the pool, with no group to set a context for it.
  OperationContext* left = &context;
  pool_.Add("check", [&] {
    left = OperationContext::Get();
    checked.Add();
  }, 0);
  checked.WaitFor(1);
  EXPECT_EQ(left, nullptr);
}

// Whoever makes a group waits for its tasks: they run under the creator's request deadline, and
// a task that runs out of it is reported as such unless another one failed for real.
TEST_F(TaskGroupTest, TasksRunUnderTheCreatorsRequestDeadline) {
  // An hour ahead (3,600,000 ms), so it cannot pass during the test and the tasks can compare it
  // exactly.
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + 3600000;
  std::unique_ptr<TaskGroupWithException> group;
  {
    const ScopedRequestDeadline deadline(deadline_ms);
    group = std::make_unique<TaskGroupWithException>(&executor_, nullptr);
  }
  std::mutex mutex;
  std::vector<int64_t> seen;
  for (int i = 0; i < 2; ++i) {
    group->Add("TaskGroupTest::Deadline", [&] {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(CurrentRequestDeadlineMs());
    }, 0);
  }
  group->JoinAndRethrow();
  EXPECT_THAT(seen, ElementsAre(deadline_ms, deadline_ms));

  // Two tasks, because a lone one would run on the joining thread. One succeeds, so the time-out
  // is the only failure and is what the join throws.
  TaskGroupWithException out_of_time(&executor_, nullptr);
  out_of_time.Add("TaskGroupTest::Late", [] { ThrowRequestDeadlineExceeded("a write-back"); }, 0);
  out_of_time.Add("TaskGroupTest::Works", [] {}, 0);
  EXPECT_THROW(out_of_time.JoinAndRethrow(), RequestDeadlineExceededException);

  // Either task may finish first on the four workers; the EIO has to win in both orders.
  TaskGroupWithException failed(&executor_, nullptr);
  failed.Add("TaskGroupTest::Late", [] { ThrowRequestDeadlineExceeded("a write-back"); }, 0);
  failed.Add("TaskGroupTest::Fails", [] { throw PosixErrorException("device", EIO); }, 0);
  try {
    failed.JoinAndRethrow();
    FAIL() << "no exception";
  } catch (const RequestDeadlineExceededException&) {
    FAIL() << "the real failure is reported";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
}

// The tasks carry their creator's bound whatever its kind: a request's, background work's (with
// the request that handed it over), or, from a creator that runs no marked work, the pool
// worker's own marking (background work with no bound but the client's stop). A group made for
// the background (one that outlives the request during which it was made) runs its tasks as
// background work, bound by nothing that request set.
TEST_F(TaskGroupTest, TasksRunUnderTheCreatorsBoundOrAsBackgroundWork) {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  // The defaults match no case: every case expects either `serves` or `background` to be true, so
  // a task that did not run cannot pass for one that did.
  struct Seen {
    int64_t deadline_ms = -1;
    bool serves = false;
    bool background = false;
    int64_t requester_ms = -1;
  };
  struct Case {
    const char* name;
    // Makes the group under the case's bound and returns it after that bound has ended. What the
    // task sees later must therefore have been kept by the group.
    std::function<std::unique_ptr<TaskGroup>()> make;
    Seen expected;
  };
  const auto make_plain = [this] { return std::make_unique<TaskGroup>(&executor_, nullptr); };
  const Case cases[] = {
      {"a request's", [&] {
         const ScopedRequestDeadline request(now_ms + 5000);
         return make_plain();
       },
       Seen{now_ms + 5000, true, false, now_ms + 5000}},
      {"background work's", [&] {
         std::unique_ptr<TaskGroup> group;
         // A thread of its own carries the background marking, so the test's thread stays
         // unmarked. It is joined before `group` is returned, which makes the write to it visible
         // here.
         std::thread([&] {
           // The two times differ so that they cannot be mixed up: now + 7000 must come back as
           // the task's deadline, now + 3000 as the requester's.
           const ScopedBackgroundWork work("the test's work", now_ms + 7000, now_ms + 3000);
           group = make_plain();
         }).join();
         return group;
       },
       Seen{now_ms + 7000, false, true, now_ms + 3000}},
      {"none", make_plain, Seen{kNoDeadline, false, true, kNoDeadline}},
      {"for the background, made during a request", [&] {
         // This request is in force while the group is made, yet neither of its times may reach
         // the task: both are expected to be kNoDeadline.
         const ScopedRequestDeadline request(now_ms + 5000);
         return std::make_unique<TaskGroup>(&executor_, nullptr,
                                            TaskGroup::ForBackground{"the test's prefetches"});
       },
       Seen{kNoDeadline, false, true, kNoDeadline}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TaskGroup> group = c.make();
    Seen seen;
    group->Add("TaskGroupTest::Bound", [&seen] {
      seen = Seen{CurrentRequestDeadlineMs(), ServesRequest(), RunsBackgroundWork(),
                  RequesterDeadlineMs()};
    }, 0);
    group->Join();
    EXPECT_EQ(seen.deadline_ms, c.expected.deadline_ms);
    EXPECT_EQ(seen.serves, c.expected.serves);
    EXPECT_EQ(seen.background, c.expected.background);
    EXPECT_EQ(seen.requester_ms, c.expected.requester_ms);
  }
}

TEST_F(TaskGroupTest, CancelledTaskCountsAsFinished) {
  // On the heap, since the group deletes itself; the pointer must not be used after the call that
  // hands it the callback.
  auto* group = new TaskGroup(&executor_, nullptr);
  std::atomic<bool> ran{false};
  // The flag is set before the throw, to prove that the task began. This exception is one a plain
  // group takes quietly, where a PosixErrorException ends the process.
  group->Add("TaskGroupTest::Cancelled", [&] {
    ran = true;
    throw TaskCanceledException();
  }, 0);
  EventCounter joined;
  group->JoinToCallbackAndSelfDelete([&] { joined.Add(); });  // deletes the group
  // Were the cancelled task not counted, the group would wait for it for ever.
  EXPECT_TRUE(joined.WaitFor(1, std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
}

TEST_F(TaskGroupTest, JoinToCallbackWithNothingRunningSubmitsAtOnce) {
  auto* group = new TaskGroup(&executor_, nullptr);
  group->Add("TaskGroupTest::Quick", [] {}, 0);
  // Joining first leaves no task running, so the next call has to submit the callback itself. The
  // name recorded last shows that path.
  group->Join();
  EventCounter called;
  group->JoinToCallbackAndSelfDelete([&] { called.Add(); });  // deletes the group
  called.WaitFor(1);
  EXPECT_EQ(executor_.names().back(), "TaskGroup::JoinToCallbackAndSelfDelete");
}

TEST_F(TaskGroupTest, JoinToCallbackRunsAfterTheLastTask) {
  auto* group = new TaskGroup(&executor_, nullptr);
  ArrivalGate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    group->Add("TaskGroupTest::Slow", [&] {
      gate.Pass();
      ++done;
    }, 0);
  }
  // Both tasks must still be running when the callback is handed over, or the group could take the
  // path for nothing running.
  gate.WaitForArrivals(2);
  EventCounter called;
  int done_at_callback = -1;
  group->JoinToCallbackAndSelfDelete([&] {
    // A plain int will do: it is written before the counter is raised and read only after the wait
    // on that counter. A callback that came too early would leave 0 or 1 here instead of 2.
    done_at_callback = done;
    called.Add();
  });
  gate.Open();
  called.WaitFor(1);
  EXPECT_EQ(done_at_callback, 2);
  // Tells this path from the one with nothing running, which leaves the name
  // TaskGroup::JoinToCallbackAndSelfDelete last.
  EXPECT_EQ(executor_.names().back(), "TaskGroup::RunAndDecrease");
}

class TaskGroupWithExceptionTest : public TaskGroupTest {};

TEST_F(TaskGroupWithExceptionTest, SingleTaskRunsOnTheJoiningThread) {
  TestOperationContext mine;
  // The group is given no context, so the one the task finds is the joining thread's own, left in
  // place.
  OperationContext::Set(&mine);
  TaskGroupWithException group(&executor_, nullptr);
  std::thread::id ran_on;
  OperationContext* context = nullptr;
  group.Add("TaskGroupTest::Single", [&] {
    ran_on = std::this_thread::get_id();
    context = OperationContext::Get();
  }, 0);
  group.JoinAndRethrow();
  // The context is a local of this test; the thread must not keep a pointer to it for the tests
  // that follow.
  OperationContext::Clear();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(context, &mine);
  EXPECT_THAT(executor_.names(), IsEmpty());
}

TEST_F(TaskGroupWithExceptionTest, SeveralTasksRunOnTheExecutor) {
  TaskGroupWithException group(&executor_, nullptr);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    group.Add("TaskGroupTest::Several", [&] {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }, 0);
  }
  group.JoinAndRethrow();
  EXPECT_EQ(executor_.names().size(), 3u);
  // How many workers took part is left open, as one may run several of the tasks. Only the joining
  // thread must not be among them.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A failure with an errno wins over one without, and each is thrown as its task threw it: its
// text, its errno and its type together, never the text of one with the errno of another.
TEST(TaskGroupWithExceptionOrderTest, AnErrnoWinsAndEachFailureKeepsItsOwnValues) {
  // A single worker keeps the two tasks from running side by side. B, which has no errno, must not
  // replace A or lend it its text: the join throws "A" with 5.
  ThreadPoolExecutor one_worker("task_group_serial_pool", 1);
  TaskGroupWithException group(&one_worker, nullptr);
  group.Add("TaskGroupTest::A", [] { throw PosixErrorException("A", 5); }, 0);
  group.Add("TaskGroupTest::B", [] { throw NorvaneException("B"); }, 0);
  try {
    group.JoinAndRethrow();
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_STREQ(e.what(), "A");
    EXPECT_EQ(e.GetErrno(), 5);
  }
}

// The kind of a failure reaches the creator's caller: an error answer keeps its type, an
// erasure-coding failure its code, a lost lock its class; a task that ran out of the request's
// time counts only when nothing else failed.
TEST_F(TaskGroupWithExceptionTest, EachFailureIsRethrownAsItWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    // Gets the exception by its base type and finds the real one with dynamic_cast. A group that
    // kept failures as copies of the base would lose the type and fail here.
    std::function<void(const NorvaneException&)> check;
  };
  const std::vector<Case> cases = {
      {"an error answer", [] { throw ErrorResponseException("denied", pbrpc::ACCESS_DENIED); },
       [](const NorvaneException& e) {
         const auto* answer = dynamic_cast<const ErrorResponseException*>(&e);
         // ASSERT_NE returns from this lambda alone, which is enough to keep the next line from
         // using a null pointer.
         ASSERT_NE(answer, nullptr) << e.what();
         EXPECT_EQ(answer->GetErrorType(), pbrpc::ACCESS_DENIED);
         EXPECT_STREQ(e.what(), "denied");
       }},
      {"an erasure-coding failure", [] { throw EcErrorException("lost", 5, 3); },
       [](const NorvaneException& e) {
         const auto* ec = dynamic_cast<const EcErrorException*>(&e);
         ASSERT_NE(ec, nullptr) << e.what();
         EXPECT_EQ(ec->GetErrno(), 5);
         EXPECT_EQ(ec->GetEcErrorCode(), 3);
       }},
      {"a lost lock", [] { throw LostLockException("Lost lock for file v:1"); },
       [](const NorvaneException& e) {
         EXPECT_NE(dynamic_cast<const LostLockException*>(&e), nullptr) << e.what();
       }},
      {"a plain failure", [] { throw NorvaneException("went wrong"); },
       [](const NorvaneException& e) {
         EXPECT_EQ(dynamic_cast<const PosixErrorException*>(&e), nullptr) << "an errno appeared";
         EXPECT_STREQ(e.what(), "went wrong");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroupWithException group(&executor_, nullptr);
    group.Add("TaskGroupTest::Fails", c.failure, 0);
    // Competes with the failure in each case and must lose to it, even to the plain one that has
    // no errno.
    group.Add("TaskGroupTest::OutOfTime",
              [] { ThrowRequestDeadlineExceeded("the device"); }, 0);
    group.Add("TaskGroupTest::Works", [] {}, 0);
    try {
      group.JoinAndRethrow();
      // ADD_FAILURE, not FAIL, which would return from the test and skip the remaining cases.
      ADD_FAILURE() << "no exception";
    } catch (const RequestDeadlineExceededException&) {
      ADD_FAILURE() << "the failure lost to the task out of time";
    } catch (const NorvaneException& e) {
      c.check(e);
    }
  }
}

TEST_F(TaskGroupWithExceptionTest, NoFailureReturns) {
  TaskGroupWithException group(&executor_, nullptr);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    group.Add("TaskGroupTest::Fine", [&] { ++done; }, 0);
  }
  EXPECT_NO_THROW(group.JoinAndRethrow());
  EXPECT_EQ(done, 2);
}

// Joining an empty group already uses it up, so the Add after it trips the assertion. The
// threadsafe style runs the statement in a freshly started process, which matters in a binary
// whose tests start threads.
TEST(TaskGroupDeathTest, AddAfterJoinIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskGroupWithException group(GetDefaultExecutor(), nullptr);
        group.JoinAndRethrow();
        group.Add("TaskGroupTest::Late", [] {}, 0);
      },
      "Assertion has failed !was_joined_: TaskGroup is not reusable");
}

// The gate is never opened: once the task has arrived there, it is sure to be still running when
// the inner block ends and destroys the group.
TEST(TaskGroupDeathTest, DestroyingAGroupWithRunningTasksIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("task_group_fatal_pool", 1);
        ArrivalGate gate;
        {
          TaskGroup group(&pool, nullptr);
          group.Add("TaskGroupTest::Running", [&] { gate.Pass(); }, 0);
          gate.WaitForArrivals(1);
        }
      },
      "Assertion has failed tasks_running_ == 0");
}

// A plain group has no way to hand a failure to its joiner, so an exception from a task is fatal.
// The process must still print the exception's text, here "bad", before it ends.
TEST(TaskGroupDeathTest, TaskThatThrowsInAPlainGroupEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskGroup group(GetDefaultExecutor(), nullptr);
        group.Add("TaskGroupTest::Throws", [] { throw PosixErrorException("bad", 5); }, 0);
        group.Join();
      },
      "NorvaneException: bad");
}

}  // namespace
}  // namespace norvane
