/*
 * Submits work through TaskHandle::Submit, mostly to one-thread pools, and checks what surrounds
 * the callable: the retry mode it sees, the running gauge, its release and the effect of its
 * exceptions. The in-process tests submit, wait with a counter, a gate or WaitUntilIdle, and only
 * then assert. The wait has to come first, because the callables write to the test's locals by
 * reference. The fatal cases are death tests, whose statement runs in a child process.
 */
#include "client/tasks/task.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/threads/thread_pool_executor.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::EventCounter;
using testing::ArrivalGate;
using testing::GaugeValue;
using testing::LogMark;

TEST(TaskHandleTest, TaskRunsUnderTheSubmittersRetryMode) {
  ThreadPoolExecutor pool("task_mode_pool", 1);
  EventCounter done;
  RpcRetryMode seen = kRpcRetryUndefined;
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, false);
    // The wait is outside the scope, so the task may start after the submitter's mode has been
    // restored. It must still see the interactive mode, so the mode has to travel with the task.
    TaskHandle::Submit("TaskTest::Mode", &pool, [&] {
      seen = GetCurrentRpcRetryMode();
      done.Add();
    }, 0);
  }
  done.WaitFor(1);
  EXPECT_EQ(seen, kRpcRetryInteractive);
  // The worker's own mode is back afterwards.
  pool.Add("check", [&] {
    // The pool has a single worker, so this runs on the thread that ran the task, where a mode
    // left behind would show.
    seen = GetCurrentRpcRetryMode();
    done.Add();
  }, 0);
  done.WaitFor(2);
  EXPECT_EQ(seen, kRpcRetryForever);
}

TEST(TaskHandleTest, RunningGaugeRisesWhileATaskRunsAlsoWhenItIsCancelled) {
  ThreadPoolExecutor pool("task_gauge_pool", 1);
  const int64_t before = GaugeValue("/client/tasks/running");
  ArrivalGate gate;
  // The gate holds the callable, so the gauge is read while the task is certainly running.
  TaskHandle::Submit("TaskTest::Gauge", &pool, [&] { gate.Pass(); }, 0);
  gate.WaitForArrivals(1);
  EXPECT_EQ(GaugeValue("/client/tasks/running"), before + 1);
  gate.Open();
  pool.WaitUntilIdle();
  EXPECT_EQ(GaugeValue("/client/tasks/running"), before);

  LogMark log;
  TaskHandle::Submit("TaskTest::Cancelled", &pool, [] { throw TaskCanceledException(); }, 0);
  pool.WaitUntilIdle();
  EXPECT_EQ(GaugeValue("/client/tasks/running"), before);
  EXPECT_THAT(log.LinesWith("Task TaskTest::Cancelled was canceled"), SizeIs(1));
}

// The callable is released once it has run, on the worker, not when the pool next reuses the
// task's slot.
TEST(TaskHandleTest, CallableIsReleasedAfterItRan) {
  ThreadPoolExecutor pool("task_release_pool", 1);
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> weak = resource;
  TaskHandle::Submit("TaskTest::Release", &pool, [resource] {}, 0);
  // From here on the callable's copy is the last owner, so the weak pointer expires only when the
  // callable is destroyed.
  resource.reset();
  pool.WaitUntilIdle();
  EXPECT_TRUE(weak.expired());
}

TEST(TaskHandleDeathTest, EmptyCallableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TaskHandle::Submit("TaskTest::Empty", GetDefaultExecutor(), nullptr, 0),
               "Assertion has failed user_callable_");
}

TEST(TaskHandleDeathTest, OtherExceptionsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("task_fatal_pool", 1);
        TaskHandle::Submit("TaskTest::Throws", &pool,
                           [] { throw std::runtime_error("task failed"); }, 0);
        pool.WaitUntilIdle();
      },
      "Abnormal Termination\nEXCEPTION:\ntask failed \\(std::runtime_error\\)");
}

}  // namespace
}  // namespace norvane
