#include "client/threads/thread_pool_executor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/format.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_status_page.h"
#include "test/client/sync/thread_state.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::EventCounter;
using testing::FakeClockTest;
using testing::ArrivalGate;
using testing::LogMark;
using testing::PoolGauge;

// The names of every thread of this process, from /proc.
std::set<std::string> ThreadNames() {
  const std::vector<std::string> names = testing::ThreadNames();
  return std::set<std::string>(names.begin(), names.end());
}

TEST(ThreadPoolExecutorTest, RunsTasksInOrderOnOneWorker) {
  std::vector<int> order;
  {
    ThreadPoolExecutor pool("fifo_pool", 1);
    for (int i = 0; i < 5; ++i) {
      pool.Add("task", [&order, i] { order.push_back(i); }, 0);
    }
    pool.WaitUntilIdle();
    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
  }
}

TEST(ThreadPoolExecutorTest, WaitUntilIdleOnAnIdlePoolReturns) {
  ThreadPoolExecutor pool("idle_pool", 3);
  pool.WaitUntilIdle();
  pool.WaitUntilIdle();
  EXPECT_EQ(pool.GetQueueSize(), 0u);
}

TEST(ThreadPoolExecutorTest, ShutdownRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  ThreadPoolExecutor pool("drain_pool", 1);
  ArrivalGate started;
  // The worker holds on to its first task until the pool is shutting down, so that all ten
  // others are still queued then.
  pool.Add("blocker", [&] {
    started.Pass();
    while (!pool.IsShutdown()) {
      std::this_thread::yield();
    }
  }, 0);
  started.Open();
  started.WaitForArrivals(1);
  for (int i = 0; i < 10; ++i) {
    pool.Add("queued", [&ran] { ++ran; }, 0);
  }
  EXPECT_EQ(pool.GetQueueSize(), 10u);
  pool.Shutdown();
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(pool.IsShutdown());
}

// Every task of a burst must find a worker of its own, however the burst is added: the idle
// workers are woken one after the other, each woken worker waking the next while tasks remain.
TEST(ThreadPoolExecutorTest, ABurstWakesAsManyWorkersAsItHasTasks) {
  struct Case {
    const char* name;
    int workers;
    int tasks;
    int adders;          // threads adding tasks at once (0: one task of the pool adds them all)
  };
  const Case cases[] = {
      {"one adder, every worker", 8, 8, 1},
      {"one adder, some workers", 8, 3, 1},
      {"added from a task of the pool", 8, 7, 0},
      {"concurrent adders", 6, 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPoolExecutor pool("burst_pool", c.workers);
    EventCounter running;
    ArrivalGate release;
    const auto task = [&] {
      running.Add();
      release.Pass();
    };
    if (c.adders == 0) {
      pool.Add("adder", [&] {
        for (int i = 0; i < c.tasks; ++i) pool.Add("burst", task, 0);
        task();
      }, 0);
    } else {
      std::vector<std::thread> adders;
      for (int a = 0; a < c.adders; ++a) {
        adders.emplace_back([&, a] {
          for (int i = a; i < c.tasks; i += c.adders) pool.Add("burst", task, 0);
        });
      }
      for (std::thread& adder : adders) adder.join();
    }
    const int expected = c.adders == 0 ? c.tasks + 1 : c.tasks;
    // Each task holds its worker until the gate opens: all of them run at once or none would.
    EXPECT_TRUE(running.WaitFor(std::min(expected, c.workers), std::chrono::seconds(10)))
        << running.count() << " running";
    release.Open();
    pool.WaitUntilIdle();
    EXPECT_EQ(running.count(), expected);
  }
}

// Tasks added from many threads while workers come and go between waiting and running are all
// run: no wake-up is lost when workers find tasks without being woken.
TEST(ThreadPoolExecutorTest, NoTaskIsLeftQueuedWhileWorkersSleep) {
  ThreadPoolExecutor pool("wake_pool", 4);
  EventCounter done;
  std::atomic<int> added{0};
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const int per_adder = 1 + static_cast<int>(random() % 6);
    std::vector<std::thread> adders;
    for (int a = 0; a < 3; ++a) {
      adders.emplace_back([&] {
        for (int i = 0; i < per_adder; ++i) {
          ++added;
          pool.Add("short", [&] { done.Add(); }, 0);
        }
      });
    }
    for (std::thread& adder : adders) adder.join();
    ASSERT_TRUE(done.WaitFor(added.load(), std::chrono::seconds(10)))
        << "round " << round << ": " << done.count() << " of " << added.load() << " ran";
  }
}

// A pool larger than its load serves from the worker that went idle last, so that the other
// workers stay asleep (their stacks and allocator caches cold) instead of taking tasks in turn.
// Tasks of a burst still each get a worker of their own (above); afterwards the next single task
// goes to the worker that finished last.
TEST(ThreadPoolExecutorTest, AnIdlePoolServesFromTheWorkerIdleLast) {
  ThreadPoolExecutor pool("lifo_pool", 8);
  pool.WaitUntilIdle();
  const auto run_one = [&pool] {
    std::thread::id ran_on;
    pool.Add("one", [&ran_on] { ran_on = std::this_thread::get_id(); }, 0);
    pool.WaitUntilIdle();
    return ran_on;
  };
  std::set<std::thread::id> workers;
  for (int i = 0; i < 50; ++i) workers.insert(run_one());
  EXPECT_THAT(workers, SizeIs(1));

  // Four workers busy at once, then let go one after the other: the next task goes to the one
  // that finished last.
  ArrivalGate release[4];
  EventCounter running;
  std::thread::id ids[4];
  for (int i = 0; i < 4; ++i) {
    pool.Add("held", [&, i] {
      ids[i] = std::this_thread::get_id();
      running.Add();
      release[i].Pass();
    }, 0);
  }
  ASSERT_TRUE(running.WaitFor(4, std::chrono::seconds(10)));
  for (int i = 0; i < 4; ++i) {
    release[i].Open();
    // The released worker waits for work again before the next one is let go.
    while (pool.GetTasks().size() != static_cast<size_t>(3 - i)) std::this_thread::yield();
  }
  pool.WaitUntilIdle();
  EXPECT_EQ(run_one(), ids[3]);
}

TEST(ThreadPoolExecutorTest, WorkersAreNamedAfterThePool) {
  ThreadPoolExecutor pool("async_rpc_callback", 12);
  pool.WaitUntilIdle();
  const std::set<std::string> names = ThreadNames();
  EXPECT_TRUE(names.count("N-tp-async_rpc0")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("N-tp-async_rp11")) << ::testing::PrintToString(names);
}

TEST(ThreadPoolExecutorTest, TimeOutsAndSnapshot) {
  ThreadPoolExecutor pool("timeout_pool", 1, 5000);
  ArrivalGate gate;
  pool.Add("running", [&] { gate.Pass(); }, 7);
  gate.WaitForArrivals(1);
  pool.Add("default_timeout", [] {}, 0);
  pool.Add("no_timeout", [] {}, -1);
  pool.Add("own_timeout", [] {}, 1234);
  const std::vector<ThreadPoolExecutor::Task> tasks = pool.GetTasks();
  ASSERT_THAT(tasks, SizeIs(4));
  EXPECT_EQ(tasks[0].name, "running");
  EXPECT_EQ(tasks[0].thread_index, 0);
  EXPECT_EQ(tasks[0].timeout_ms, 7);
  EXPECT_GE(tasks[0].started_at_ns, tasks[0].queued_at_ns);
  EXPECT_EQ(tasks[1].name, "default_timeout");
  EXPECT_EQ(tasks[1].timeout_ms, 5000);
  EXPECT_EQ(tasks[1].thread_index, -1);
  EXPECT_EQ(tasks[1].started_at_ns, 0);
  EXPECT_EQ(tasks[2].timeout_ms, 0);
  EXPECT_EQ(tasks[3].timeout_ms, 1234);
  gate.Open();
  pool.WaitUntilIdle();
  EXPECT_THAT(pool.GetTasks(), IsEmpty());
}

TEST(ThreadPoolExecutorTest, GaugesFollowTheTasks) {
  ThreadPoolExecutor pool("gauge_pool", 2);
  pool.WaitUntilIdle();
  EXPECT_EQ(PoolGauge("/executor/available", "gauge_pool"), 2);
  EXPECT_EQ(PoolGauge("/executor/running", "gauge_pool"), 0);
  EXPECT_EQ(PoolGauge("/executor/in_queue", "gauge_pool"), 0);
  ArrivalGate gate;
  pool.Add("a", [&] { gate.Pass(); }, 0);
  pool.Add("b", [&] { gate.Pass(); }, 0);
  gate.WaitForArrivals(2);
  pool.Add("c", [] {}, 0);
  EXPECT_EQ(PoolGauge("/executor/available", "gauge_pool"), 0);
  EXPECT_EQ(PoolGauge("/executor/running", "gauge_pool"), 2);
  EXPECT_EQ(PoolGauge("/executor/in_queue", "gauge_pool"), 1);
  gate.Open();
  pool.WaitUntilIdle();
  pool.Shutdown();
  EXPECT_EQ(PoolGauge("/executor/available", "gauge_pool"), 0);
  EXPECT_EQ(PoolGauge("/executor/running", "gauge_pool"), 0);
  EXPECT_EQ(PoolGauge("/executor/in_queue", "gauge_pool"), 0);
}

TEST(ThreadPoolExecutorTest, HistogramsRecordQueueAndExecutionTimes) {
  ThreadPoolExecutor pool("histogram_pool", 1);
  pool.Add("t", [] {}, 0);
  pool.WaitUntilIdle();
  auto* queue_time =
      testing::FindMetric<LatencyHistogramMetric>("/threadpool/histogram_pool/task_queue_time");
  auto* execution_time = testing::FindMetric<LatencyHistogramMetric>(
      "/threadpool/histogram_pool/task_execution_time");
  ASSERT_NE(queue_time, nullptr);
  ASSERT_NE(execution_time, nullptr);
  int64_t queued = 0;
  int64_t executed = 0;
  for (size_t i = 0; i < queue_time->bucket_bounds().size(); ++i) {
    queued += queue_time->GetBucketCount(i);
    executed += execution_time->GetBucketCount(i);
  }
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(executed, 1);
}

// A pool whose hooks record their calls. It starts and stops its workers itself, as a class that
// overrides the hooks must.
class HookedPool : public ThreadPoolExecutor {
 public:
  explicit HookedPool(ThreadFactory factory)
      : ThreadPoolExecutor("hooked_pool", 2, 60000, false, std::move(factory), false) {
    Start();
  }
  ~HookedPool() override { Shutdown(); }

  std::atomic<int> starts{0};
  std::atomic<int> exits{0};
  std::atomic<int> index_sum{0};

 protected:
  void OnWorkerStart(int index) override {
    ThreadPoolExecutor::OnWorkerStart(index);
    ++starts;
    index_sum += index;
  }
  void OnWorkerExit() override {
    ++exits;
    ThreadPoolExecutor::OnWorkerExit();
  }
};

TEST(ThreadPoolExecutorTest, FactoryAndHooks) {
  std::atomic<int> made{0};
  HookedPool pool([&made](std::function<void()> body) {
    ++made;
    return std::thread(std::move(body));
  });
  pool.WaitUntilIdle();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(pool.starts, 2);
  EXPECT_EQ(pool.index_sum, 0 + 1);
  EXPECT_EQ(PoolGauge("/executor/available", "hooked_pool"), 2);
  pool.Shutdown();
  EXPECT_EQ(pool.exits, 2);
  EXPECT_EQ(PoolGauge("/executor/available", "hooked_pool"), 0);
}

TEST(ThreadPoolExecutorTest, ThreadCreationIsRetriedWhileTheSystemSaysTryAgain) {
  std::atomic<int> attempts{0};
  auto flaky = [&attempts](std::function<void()> body) {
    if (++attempts <= 3) {
      throw std::system_error(EAGAIN, std::generic_category(), "no thread now");
    }
    return std::thread(std::move(body));
  };
  ThreadPoolExecutor pool("flaky_pool", 1, 60000, false, flaky, true);
  EventCounter ran;
  pool.Add("t", [&] { ran.Add(); }, 0);
  ran.WaitFor(1);
  EXPECT_EQ(attempts, 4);
}

TEST(ThreadPoolExecutorTest, ThreadCreationFailureIsLoggedAndRethrown) {
  const struct {
    int error;
    int attempts;
  } cases[] = {{EAGAIN, 10}, {EPERM, 1}};
  for (const auto& c : cases) {
    int attempts = 0;
    int created = 0;
    auto failing = [&](std::function<void()> body) {
      if (created == 1) {
        ++attempts;
        throw std::system_error(c.error, std::generic_category(), "refused");
      }
      ++created;
      return std::thread(std::move(body));
    };
    LogMark log;
    EXPECT_THROW(ThreadPoolExecutor("failing_pool", 3, 60000, false, failing, true),
                 std::system_error);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_THAT(log.LinesWith("Failed to start thread 2/3 for threadpool failing_pool, tried " +
                              std::to_string(c.attempts) +
                              " times: refused: " + std::strerror(c.error) +
                              ". The resource limit probably prohibits creating another thread. "
                              "On Linux/Apple this can be done with setting proper limmits, e.g. "
                              "ulimit -u"),
                SizeIs(1));
  }
}

TEST(ThreadPoolExecutorTest, BusyPoolWarnsWhenDestroyed) {
  LogMark log;
  ArrivalGate gate;
  // Opens the gate once the destructor has counted the busy pool.
  std::thread opener([&] {
    while (log.LinesWith("Shutting down busy executor busy_pool with 1 running and 1 queued "
                         "tasks.")
               .empty()) {
      std::this_thread::yield();
    }
    gate.Open();
  });
  {
    ThreadPoolExecutor pool("busy_pool", 1);
    pool.Add("blocker", [&] { gate.Pass(); }, 0);
    gate.WaitForArrivals(1);
    pool.Add("queued", [] {}, 0);
  }
  opener.join();
  EXPECT_THAT(log.LinesWith("Executor busy_pool shutdown complete"), SizeIs(1));
}

TEST(ThreadPoolExecutorTest, DefaultPool) {
  ThreadPoolExecutor* pool = GetDefaultThreadPool();
  EXPECT_EQ(pool->name(), "default");
  EXPECT_EQ(GetDefaultExecutor(), pool);
  EventCounter ran;
  GetDefaultExecutor()->Add("default_task", [&] { ran.Add(); }, 0);
  ran.WaitFor(1);
}

TEST(ThreadPoolExecutorTest, RequestShutdownThenDestroyWithoutAutoStop) {
  auto pool = std::make_unique<ThreadPoolExecutor>("manual_pool", 2, 60000, false, nullptr, false);
  pool->Start();
  EventCounter ran;
  pool->Add("t", [&] { ran.Add(); }, 0);
  ran.WaitFor(1);
  pool->RequestShutdown();
  pool->WaitForWorkersToExit(10);
  pool.reset();
  const std::string html = ThreadPoolStatusPage::GetInstance()->GenerateStatusPage("");
  EXPECT_THAT(html, ::testing::Not(HasSubstr("manual_pool")));
}

using ThreadPoolClockTest = FakeClockTest;

// Every worker of a pool is a thread of the client that runs background work for its whole life,
// not only within its tasks: the last copy of a finished task, which the worker lets go after the
// task has returned, goes marked too, and with it whatever the task took along (an open file's
// record, whose close waits for the cluster).
TEST(ThreadPoolExecutorTest, AWorkerRunsAsBackgroundWorkOfTheClientForItsWholeLife) {
  struct Seen {
    bool client = false;
    bool background = false;
    bool request = true;
  };
  const auto seen = [] { return Seen{IsClientThread(), RunsBackgroundWork(), ServesRequest()}; };
  Seen in_task;
  Seen at_release;
  {
    ThreadPoolExecutor pool("marked_pool", 1);
    std::shared_ptr<int> taken(new int(0), [&at_release, &seen](int* value) {
      at_release = seen();
      delete value;
    });
    // The task waits until the caller's copy is gone: the worker's is the last.
    ArrivalGate gate;
    pool.Add(
        "marked_task",
        [&in_task, &seen, &gate, taken = std::move(taken)] {
          gate.Pass();
          in_task = seen();
        },
        0);
    gate.Open();
    pool.WaitUntilIdle();
  }
  for (const auto& [name, marks] : {std::pair{"in the task", in_task},
                                    std::pair{"at the release of its last copy", at_release}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(marks.client);
    EXPECT_TRUE(marks.background);
    EXPECT_FALSE(marks.request);
  }
  EXPECT_FALSE(IsClientThread());
  EXPECT_FALSE(RunsBackgroundWork());
}

// What a task took along goes with the task: once the pool is idle, none of its workers holds a
// copy of a task it ran (an open file's record taken along would otherwise stay open, and its
// close wait, until that worker's next task), and the pool's description of its tasks holds no
// callable of a running or a queued task.
TEST(ThreadPoolExecutorTest, AnIdleWorkerKeepsNothingOfTheTasksItRan) {
  ThreadPoolExecutor pool("forgetful_pool", 1);
  auto taken = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = taken;
  ArrivalGate gate;
  pool.Add("running", [&gate, taken] { gate.Pass(); }, 0);
  pool.Add("queued", [taken] {}, 0);
  taken.reset();
  gate.WaitForArrivals(1);
  const std::vector<ThreadPoolExecutor::Task> tasks = pool.GetTasks();
  ASSERT_THAT(tasks, SizeIs(2));
  for (const ThreadPoolExecutor::Task& task : tasks) {
    SCOPED_TRACE(task.name);
    EXPECT_FALSE(task.function);
  }
  gate.Open();
  pool.WaitUntilIdle();
  EXPECT_TRUE(watched.expired());
}

// A task that returns after more than its time-out costs its worker: the worker logs, a new
// thread takes its slot and the pool goes on.
TEST_F(ThreadPoolClockTest, OverrunningTaskGetsItsWorkerReplaced) {
  const int64_t respawned = PoolGauge("/executor/respawned_workers", "overrun_pool");
  LogMark log;
  EventCounter ran_after;
  {
    ThreadPoolExecutor pool("overrun_pool", 1);
    pool.Add("slow_task", [] { SetFakeTimeMs(kStartMs + 61000); }, 0);
    pool.Add("next_task", [&] { ran_after.Add(); }, 0);
    ran_after.WaitFor(1);
    EXPECT_EQ(PoolGauge("/executor/respawned_workers", "overrun_pool"), respawned + 1);
  }
  EXPECT_THAT(log.LinesWith("Task slow_task in ThreadPool overrun_pool thread number 0/1 timed "
                            "out, timeout is " +
                            FormatDurationMilliseconds(60000) + " runtime already " +
                            FormatDurationMilliseconds(61000) + ". Replacing thread now."),
              SizeIs(1));
  EXPECT_THAT(log.LinesWith("Task slow_task finished after " + FormatDurationMilliseconds(61000) +
                            " timeout was " + FormatDurationMilliseconds(60000) +
                            ". Thread was already replaced. Stopping now."),
              SizeIs(1));
  EXPECT_THAT(log.LinesWith("Watchdog timed out!"), SizeIs(1));
}

TEST_F(ThreadPoolClockTest, TaskWithinItsTimeOutKeepsItsWorker) {
  const int64_t respawned = PoolGauge("/executor/respawned_workers", "punctual_pool");
  {
    ThreadPoolExecutor pool("punctual_pool", 1);
    pool.Add("exact", [] { SetFakeTimeMs(kStartMs + 60000); }, 0);
    pool.Add("no_limit", [] { SetFakeTimeMs(kStartMs + 10000000); }, -1);
    pool.WaitUntilIdle();
  }
  EXPECT_EQ(PoolGauge("/executor/respawned_workers", "punctual_pool"), respawned);
}

// Shutdown joins a worker whose task overruns while the pool shuts down: the worker still hands
// its slot to a replacement, which drains the queue, and nothing deadlocks.
TEST_F(ThreadPoolClockTest, OverrunDuringShutdown) {
  std::atomic<int> ran{0};
  ThreadPoolExecutor pool("overrun_shutdown_pool", 1);
  ArrivalGate started;
  pool.Add("slow", [&] {
    started.Pass();
    while (!pool.IsShutdown()) {
      std::this_thread::yield();
    }
    SetFakeTimeMs(kStartMs + 61000);
  }, 0);
  started.Open();
  started.WaitForArrivals(1);
  for (int i = 0; i < 3; ++i) {
    pool.Add("queued", [&] { ++ran; }, 0);
  }
  pool.Shutdown();
  EXPECT_EQ(ran, 3);
}

TEST(ThreadPoolExecutorDeathTest, AddAfterShutdownIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("late_pool", 1);
        pool.Shutdown();
        pool.Add("late", [] {}, 0);
      },
      "Assertion has failed !shutdown_called_: Executor late_pool is already being destructed. "
      "Construction order must be fixed!");
}

TEST(ThreadPoolExecutorDeathTest, DestroyingAnUnstoppedManualPoolIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("manual_fatal_pool", 1, 60000, false, nullptr, false);
      },
      "Assertion has failed shutdown_called_: Executor manual_fatal_pool was not shut down. Call "
      "Shutdown\\(\\) or configure auto_start_stop");
}

TEST(ThreadPoolExecutorDeathTest, TwoLivePoolsWithOneNameAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The message goes to standard output; death tests read standard error.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        ThreadPoolExecutor first("twin_pool", 1);
        ThreadPoolExecutor second("twin_pool", 1);
      },
      "Metric /threadpool/twin_pool/task_queue_time was already registered");
}

TEST(ThreadPoolExecutorDeathTest, EmptyTaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("empty_task_pool", 1);
        pool.Add("empty", nullptr, 0);
        pool.WaitUntilIdle();
      },
      "Assertion has failed task.function");
}

// A process-wide pool ends on request (running what is queued) and the next use makes a new one.
TEST(ProcessWidePoolTest, ShutdownEndsThePoolAndTheNextUseMakesANewOne) {
  int made = 0;
  ProcessWidePool holder([&made] {
    ++made;
    return std::make_unique<ThreadPoolExecutor>("process_wide", 2);
  });
  ThreadPoolExecutor* pool = holder.Get();
  EXPECT_EQ(holder.Get(), pool);
  EXPECT_EQ(PoolGauge("/executor/available", "process_wide"), 2);
  ArrivalGate gate;
  EventCounter runs;
  for (int i = 0; i < 3; ++i) {
    pool->Add("ProcessWidePoolTest::Task", [&] {
      gate.Pass();
      runs.Add();
    }, 0);
  }
  gate.WaitForArrivals(2);  // both workers busy, one task queued
  std::thread opener([&gate] { gate.Open(); });
  holder.Shutdown();
  opener.join();
  EXPECT_EQ(runs.count(), 3);
  EXPECT_EQ(PoolGauge("/executor/available", "process_wide"), 0);
  holder.Shutdown();  // without a pool: nothing to do
  EXPECT_EQ(made, 1);

  holder.Get()->Add("ProcessWidePoolTest::Again", [&] { runs.Add(); }, 0);
  runs.WaitFor(4);
  EXPECT_EQ(made, 2);
}

TEST(ProcessWidePoolTest, TheDefaultPoolStartsAgainAfterItsShutdown) {
  EventCounter runs;
  GetDefaultExecutor()->Add("ProcessWidePoolTest::Default", [&] { runs.Add(); }, 0);
  runs.WaitFor(1);
  ShutdownDefaultThreadPool();
  EXPECT_EQ(PoolGauge("/executor/available", "default"), 0);
  GetDefaultExecutor()->Add("ProcessWidePoolTest::DefaultAgain", [&] { runs.Add(); }, 0);
  runs.WaitFor(2);
  EXPECT_EQ(GetDefaultExecutor(), GetDefaultThreadPool());
}

}  // namespace
}  // namespace norvane
