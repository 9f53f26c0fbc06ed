#include "client/threads/timer_wheel_executor.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/sync/mutex.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_status_page.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using testing::EventCounter;
using testing::FakeClockTest;
using testing::GaugeValue;
using testing::ArrivalGate;
using testing::LogMark;
using testing::PoolGauge;

std::shared_ptr<RegisteredTimer> MakeTimer(const char* name, std::function<void()> callback,
                                           Executor* executor = nullptr) {
  return std::make_shared<RegisteredTimer>(name, std::move(callback), executor);
}

// Drives a stopped wheel on the fake clock: no run loop, the test ticks.
class TimerWheelPlacementTest : public FakeClockTest {
 protected:
  // Ticks the wheel (and the clock) up to second `second`, popping every timer that falls due on
  // the way; returns the names in pop order with the second each was popped in.
  std::vector<std::pair<std::string, int64_t>> RunUntil(TimerWheelExecutor* wheel, int64_t second) {
    std::vector<std::pair<std::string, int64_t>> popped;
    while (true) {
      while (std::shared_ptr<RegisteredTimer> timer = wheel->PopDueTimer()) {
        popped.emplace_back(timer->name(), wheel->GetWheelTimeS());
        timer->Cancel();
      }
      if (wheel->GetWheelTimeS() >= second) {
        return popped;
      }
      wheel->Tick();
      SetFakeTimeS(wheel->GetWheelTimeS());
    }
  }
};

TEST_F(TimerWheelPlacementTest, LevelsByDistance) {
  TimerWheelExecutor wheel("placement");
  const int64_t wheel_s = wheel.GetWheelTimeS();
  ASSERT_EQ(wheel_s, kStartMs / 1000);
  auto seconds_timer = MakeTimer("seconds", [] {});
  auto minutes_timer = MakeTimer("minutes", [] {});
  auto hours_timer = MakeTimer("hours", [] {});
  const int64_t seconds_gauge = GaugeValue("/timerwheel/timers/0_to_59");
  const int64_t minutes_gauge = GaugeValue("/timerwheel/timers/60_to_3599");
  const int64_t hours_gauge = GaugeValue("/timerwheel/timers/3600_plus");

  wheel.Schedule(seconds_timer, 59999);  // due second W + 59
  SetFakeTimeMs(kStartMs + 1);
  wheel.Schedule(minutes_timer, 59999);  // due second W + 60
  wheel.Schedule(hours_timer, 86399999);

  EXPECT_EQ(wheel.CountTimers(), 3);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/0_to_59"), seconds_gauge + 1);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/60_to_3599"), minutes_gauge + 1);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/3600_plus"), hours_gauge + 1);
  // The seconds level is not listed.
  const auto listed = wheel.GetTimers();
  EXPECT_THAT(listed, SizeIs(2));
  EXPECT_THAT(listed, Contains(Pair("minutes", kStartMs + 1 + 59999)));
  EXPECT_THAT(listed, Contains(Pair("hours", kStartMs + 1 + 86399999)));
  for (auto* timer : {&seconds_timer, &minutes_timer, &hours_timer}) {
    (*timer)->Cancel();
  }
}

TEST_F(TimerWheelPlacementTest, TimersRunInTheirSecondAfterCascades) {
  TimerWheelExecutor wheel("cascade");
  const int64_t start_s = wheel.GetWheelTimeS();
  auto in_5s = MakeTimer("in_5s", [] {});
  auto in_90s = MakeTimer("in_90s", [] {});
  auto in_90min = MakeTimer("in_90min", [] {});
  wheel.Schedule(in_90min, 90 * 60 * 1000);
  wheel.Schedule(in_90s, 90 * 1000);
  wheel.Schedule(in_5s, 5 * 1000);
  const auto popped = RunUntil(&wheel, start_s + 90 * 60 + 5);
  EXPECT_THAT(popped, ::testing::ElementsAre(Pair("in_5s", start_s + 5), Pair("in_90s", start_s + 90),
                                             Pair("in_90min", start_s + 90 * 60)));
  EXPECT_EQ(wheel.CountTimers(), 0);
}

TEST_F(TimerWheelPlacementTest, TimersOfOneSecondPopEarliestFirst) {
  TimerWheelExecutor wheel("order");
  const int64_t start_s = wheel.GetWheelTimeS();
  auto late = MakeTimer("late", [] {});
  auto early = MakeTimer("early", [] {});
  wheel.Schedule(late, 2900);
  wheel.Schedule(early, 2100);
  const auto popped = RunUntil(&wheel, start_s + 3);
  EXPECT_THAT(popped,
              ::testing::ElementsAre(Pair("early", start_s + 2), Pair("late", start_s + 2)));
}

TEST_F(TimerWheelPlacementTest, OverdueTimerGoesIntoTheCurrentSecond) {
  TimerWheelExecutor wheel("overdue");
  auto timer = MakeTimer("TimerWheelTest::Overdue", [] {});
  LogMark log;
  timer->Reschedule(-3000);  // due three seconds behind the wheel
  EXPECT_TRUE(wheel.AddTimer(timer));
  EXPECT_THAT(log.LinesWith("Timer TimerWheelTest::Overdue already overdue. Scheduling now"),
              SizeIs(1));
  EXPECT_EQ(wheel.PopDueTimer(), timer);
  timer->Cancel();
}

TEST_F(TimerWheelPlacementTest, UnscheduledTimersAreDropped) {
  TimerWheelExecutor wheel("dropped");
  auto timer = MakeTimer("dropped", [] {});
  EXPECT_FALSE(wheel.AddTimer(timer));  // due time 0
  EXPECT_EQ(wheel.CountTimers(), 0);
  const int64_t seconds_gauge = GaugeValue("/timerwheel/timers/0_to_59");
  wheel.Schedule(timer, 0);
  timer->Cancel();
  EXPECT_EQ(wheel.PopDueTimer(), nullptr);
  EXPECT_EQ(timer.use_count(), 1);  // the wheel let go of it
  EXPECT_EQ(GaugeValue("/timerwheel/timers/0_to_59"), seconds_gauge);
}

// A cancelled timer leaves the wheel at once, whatever level it waits in, and whether its owner
// still holds it or not: an owner that plans a new renewal timer for every lock it takes and
// cancels it at every release leaves nothing behind. A timer cancelled and scheduled again keeps
// its new entry.
TEST_F(TimerWheelPlacementTest, CancelledTimersLeaveTheWheelAtOnce) {
  TimerWheelExecutor wheel("cancel");
  const int64_t start_s = wheel.GetWheelTimeS();
  const char* const gauge_names[] = {"/timerwheel/timers/0_to_59", "/timerwheel/timers/60_to_3599",
                                     "/timerwheel/timers/3600_plus"};
  int64_t gauges[3];
  for (int i = 0; i < 3; ++i) gauges[i] = GaugeValue(gauge_names[i]);
  // Now (the current second), 15 s, 30 min and 3 h ahead.
  for (const int64_t delay_ms : {int64_t{0}, int64_t{15000}, int64_t{1800000}, int64_t{10800000}}) {
    SCOPED_TRACE(delay_ms);
    std::vector<std::weak_ptr<RegisteredTimer>> released;
    for (int i = 0; i < 100; ++i) {
      auto timer = MakeTimer("renewal", [] {});
      wheel.Schedule(timer, delay_ms);
      timer->Cancel();
      released.push_back(timer);
    }
    auto held = MakeTimer("held", [] {});
    wheel.Schedule(held, delay_ms);
    held->Cancel();
    EXPECT_EQ(wheel.CountTimers(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GaugeValue(gauge_names[i]), gauges[i]) << gauge_names[i];
    for (const auto& timer : released) EXPECT_TRUE(timer.expired());
    EXPECT_EQ(held.use_count(), 1);
  }
  auto again = MakeTimer("again", [] {});
  wheel.Schedule(again, 5000);
  again->Cancel();
  wheel.Schedule(again, 5000);
  EXPECT_EQ(wheel.CountTimers(), 1);
  EXPECT_THAT(RunUntil(&wheel, start_s + 6), ElementsAre(Pair("again", start_s + 5)));
}

// A cancelled timer whose entry Cancel cannot find (placed again for another due time, so the
// first entry is stale) leaves the wheel within the sweep period once its owner let go of it,
// whatever level it waits in; a stale entry still held, and a scheduled one nobody holds, stay
// for their slot.
TEST_F(TimerWheelPlacementTest, AbandonedTimersLeaveWithinTheSweepPeriod) {
  TimerWheelExecutor wheel("sweep");
  const int64_t start_s = wheel.GetWheelTimeS();
  const int64_t gauges[] = {GaugeValue("/timerwheel/timers/0_to_59"),
                            GaugeValue("/timerwheel/timers/60_to_3599"),
                            GaugeValue("/timerwheel/timers/3600_plus")};
  std::shared_ptr<RegisteredTimer> current;
  for (int i = 0; i < 300; ++i) {
    if (current != nullptr) current->Cancel();
    current = MakeTimer("replaced", [] {});
    // 30 s, 30 min and 3 h ahead in turn, then 40 s ahead, which Cancel finds.
    wheel.Schedule(current, (i % 3 == 0 ? 30 : i % 3 == 1 ? 1800 : 3 * 3600) * 1000);
    wheel.Schedule(current, 40 * 1000);
  }
  auto held = MakeTimer("held", [] {});
  wheel.Schedule(held, 1800 * 1000);
  wheel.Schedule(held, 1900 * 1000);
  held->Cancel();
  std::weak_ptr<RegisteredTimer> dropped_scheduled;
  {
    auto timer = MakeTimer("dropped_scheduled", [] {});
    wheel.Schedule(timer, 1800 * 1000);
    dropped_scheduled = timer;
  }
  // 299 stale entries, both of the last replacement, the held one's stale entry, the scheduled one.
  EXPECT_EQ(wheel.CountTimers(), 303);

  EXPECT_THAT(RunUntil(&wheel, start_s + 10), IsEmpty());
  EXPECT_EQ(wheel.CountTimers(), 4);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/0_to_59"), gauges[0] + 1);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/60_to_3599"), gauges[1] + 2);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/3600_plus"), gauges[2] + 1);
  EXPECT_FALSE(dropped_scheduled.expired());

  current->Cancel();
  const std::weak_ptr<RegisteredTimer> last = current;
  current.reset();
  held.reset();
  EXPECT_THAT(RunUntil(&wheel, start_s + 20), IsEmpty());
  EXPECT_EQ(wheel.CountTimers(), 1);  // the scheduled one nobody holds, to be logged when due
  EXPECT_TRUE(last.expired());
}

// A timer placed into a second after the run loop found it empty is carried into the next one,
// and the seconds gauge counts it once.
TEST_F(TimerWheelPlacementTest, TickCarriesLeftBehindTimers) {
  TimerWheelExecutor wheel("carry");
  const int64_t seconds_gauge = GaugeValue("/timerwheel/timers/0_to_59");
  auto timer = MakeTimer("TimerWheelTest::Carried", [] {});
  wheel.Schedule(timer, 500);
  wheel.Tick();
  EXPECT_EQ(GaugeValue("/timerwheel/timers/0_to_59"), seconds_gauge + 1);
  EXPECT_EQ(wheel.PopDueTimer(), timer);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/0_to_59"), seconds_gauge);
  timer->Cancel();
}

TEST_F(TimerWheelPlacementTest, DriftAgainstTheClock) {
  TimerWheelExecutor wheel("drift");
  EXPECT_EQ(wheel.CheckDrift(), 0);
  SetFakeTimeMs(kStartMs + 5000);
  EXPECT_EQ(wheel.CheckDrift(), -5);
  EXPECT_EQ(GaugeValue("/timerwheel/drift_s"), 5);
  wheel.Tick();
  EXPECT_EQ(wheel.CheckDrift(), -4);
}

TEST_F(TimerWheelPlacementTest, RunningTimersAreListedWithoutDueTime) {
  TimerWheelExecutor wheel("listing");
  auto timer = MakeTimer("TimerWheelTest::Listed", [] {});
  wheel.Schedule(timer, 0);
  ASSERT_EQ(wheel.PopDueTimer(), timer);  // now in flight
  EXPECT_THAT(wheel.GetTimers(), ::testing::ElementsAre(Pair("TimerWheelTest::Listed", 0)));
  timer->Cancel();
}

// The run loop on the real clock.
TEST(TimerWheelExecutorTest, ScheduleNowRunsAtOnce) {
  TimerWheelExecutor wheel("now");
  wheel.Start();
  EventCounter runs;
  auto timer = MakeTimer("TimerWheelTest::Now", [&] { runs.Add(); });
  wheel.Schedule(timer, 0);
  runs.WaitFor(1);
  EXPECT_EQ(runs.count(), 1);
  wheel.Stop();
}

// The owner's Cancel races the wheel's own handling of a timer due at once (its dispatch, the
// callback re-arming it, its placing again after the callback), and a Schedule follows the Cancel:
// whatever the Cancel met and removed, the timer runs again after that Schedule. The dispatch's
// check that an owner still holds the timer meets that Schedule placing it now and then, and must
// not take the timer for dropped (and cancel the new run).
TEST(TimerWheelExecutorTest, ATimerScheduledAgainAfterCancelRunsWhateverTheCancelRaced) {
  TimerWheelExecutor wheel("race");
  wheel.Start();
  EventCounter runs;
  std::atomic<int> rearms{0};
  RegisteredTimer* self = nullptr;  // set before the first Schedule
  const auto timer = MakeTimer("TimerWheelTest::Race", [&] {
    if (rearms.fetch_sub(1) > 0) self->Reschedule(0);
    runs.Add();
  });
  self = timer.get();
  for (int i = 0; i < 200; ++i) {
    rearms.store(2);
    wheel.Schedule(timer, 0);
    if (i % 2 == 1) std::this_thread::yield();  // lets the dispatch start first now and then
    timer->Cancel();
    rearms.store(0);
    const int before = runs.count();
    wheel.Schedule(timer, 0);
    ASSERT_TRUE(runs.WaitFor(before + 1, std::chrono::seconds(10))) << "round " << i;
  }
  timer->Cancel();
  wheel.Stop();
}

TEST(TimerWheelExecutorTest, PeriodicTimerRearmsItself) {
  TimerWheelExecutor wheel("periodic");
  wheel.Start();
  EventCounter runs;
  std::atomic<int> count{0};
  std::shared_ptr<RegisteredTimer> timer;
  timer = MakeTimer("TimerWheelTest::Periodic", [&] {
    if (++count < 3) {
      timer->Reschedule(0);
    }
    runs.Add();
  });
  wheel.ScheduleWithJitter(timer, 10, 20);
  runs.WaitFor(3);
  wheel.Stop();
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(timer->IsUnscheduled());
}

// An owner schedules a new timer under its own lock, which the timer's callback takes as well:
// the first placing waits for no callback, so the owner's lock never comes before the timer's
// (ThreadSanitizer reported that order as a cycle against the callback's). A timer placed again
// still waits for its running callback.
TEST(TimerWheelExecutorTest, AnOwnerSchedulesANewTimerUnderALockItsCallbackTakes) {
  TimerWheelExecutor wheel("owner");
  wheel.Start();
  Mutex owner_mutex;
  int runs_seen_by_owner = 0;
  EventCounter runs;
  auto timer = MakeTimer("TimerWheelTest::Owner", [&] {
    MutexLock lock(&owner_mutex);
    ++runs_seen_by_owner;
    runs.Add();
  });
  for (int round = 1; round <= 3; ++round) {
    {
      MutexLock lock(&owner_mutex);
      if (round == 1) wheel.Schedule(timer, 0);
    }
    if (round > 1) wheel.Schedule(timer, 0);
    runs.WaitFor(round);
  }
  wheel.Stop();
  MutexLock lock(&owner_mutex);
  EXPECT_EQ(runs_seen_by_owner, 3);
}

TEST(TimerWheelExecutorTest, StoppedWheelRunsTimersAfterStart) {
  TimerWheelExecutor wheel("restart");
  EventCounter runs;
  auto timer = MakeTimer("TimerWheelTest::Restart", [&] { runs.Add(); });
  wheel.Start();
  wheel.Stop();
  wheel.Schedule(timer, 0);
  EXPECT_EQ(wheel.CountTimers(), 1);
  wheel.Start();
  wheel.Start();  // starting a running wheel changes nothing
  runs.WaitFor(1);
  wheel.Stop();
}

// A test that swaps in a fake clock set back by hours and then the real clock again: the run loop,
// which read the fake time while it ran, follows the real clock within a second, so a timer
// scheduled afterwards runs on time (not once the real clock has made up the whole gap).
TEST(TimerWheelExecutorTest, TheRunLoopFollowsTheClockAfterAFakeClockSetItBack) {
  TimerWheelExecutor wheel("setback");
  wheel.Start();
  const int64_t wheel_s = wheel.GetWheelTimeS();
  ASSERT_GT(wheel_s, 10) << "the monotonic clock is too young to be set back";
  EventCounter runs;
  UseFakeClock();
  SetFakeTimeS(1);
  // Overdue on the fake clock: the run loop wakes, runs it, and measures its drift.
  auto overdue = MakeTimer("TimerWheelTest::Overdue", [&] { runs.Add(); });
  wheel.Schedule(overdue, 0);
  runs.WaitFor(1);
  while (GaugeValue("/timerwheel/drift_s") < wheel_s - 2) {
    std::this_thread::yield();
  }
  UseRealClock();
  // Due in a second of the real clock, a second ahead of the wheel: no wake-up of its own.
  auto later = MakeTimer("TimerWheelTest::Later", [&] { runs.Add(); });
  wheel.Schedule(later, 1000);
  EXPECT_TRUE(runs.WaitFor(2, std::chrono::seconds(10)));
  wheel.Stop();
}

// The dispatch of a timer with an executor of its own waits in that executor while the test
// decides what the owner does.
class OwnExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wheel_.Start();
    pool_.Add("blocker", [this] { gate_.Pass(); }, 0);
    gate_.WaitForArrivals(1);
  }
  void TearDown() override { wheel_.Stop(); }

  // Waits until the wheel has handed a dispatch to the blocked pool.
  void WaitForDispatch() {
    while (pool_.GetQueueSize() == 0) {
      std::this_thread::yield();
    }
  }
  void RunDispatch() {
    gate_.Open();
    pool_.WaitUntilIdle();
  }

  ThreadPoolExecutor pool_{"own_executor", 1};
  TimerWheelExecutor wheel_{"own"};
  ArrivalGate gate_;
};

TEST_F(OwnExecutorTest, TimerRunsOnItsOwnExecutorWhileTheOwnerHoldsIt) {
  std::atomic<int> runs{0};
  auto timer = MakeTimer("TimerWheelTest::Owned", [&] { ++runs; }, &pool_);
  wheel_.Schedule(timer, 0);
  WaitForDispatch();
  RunDispatch();
  EXPECT_EQ(runs, 1);
}

TEST_F(OwnExecutorTest, DroppedTimerIsLoggedAndNotRun) {
  LogMark log;
  std::atomic<int> runs{0};
  auto timer = MakeTimer("TimerWheelTest::Dropped", [&] { ++runs; }, &pool_);
  std::weak_ptr<RegisteredTimer> weak = timer;
  wheel_.Schedule(timer, 0);
  WaitForDispatch();
  timer.reset();
  RunDispatch();
  EXPECT_EQ(runs, 0);
  EXPECT_THAT(log.LinesWith("Timer TimerWheelTest::Dropped is about to execute but the original "
                            "owner seems to have dropped it. Not executing it. References: "),
              SizeIs(1));
  EXPECT_TRUE(weak.expired());
}

TEST_F(OwnExecutorTest, TimerCancelledAfterDispatchDoesNotRun) {
  LogMark log;
  std::atomic<int> runs{0};
  auto timer = MakeTimer("TimerWheelTest::Cancelled", [&] { ++runs; }, &pool_);
  wheel_.Schedule(timer, 0);
  WaitForDispatch();
  timer->Cancel();
  RunDispatch();
  EXPECT_EQ(runs, 0);
  EXPECT_THAT(log.LinesWith("TimerWheelTest::Cancelled"), IsEmpty());
  EXPECT_EQ(timer.use_count(), 1);
}

// A dispatch that a wheel handed to another executor may run after the wheel is gone.
TEST(TimerWheelExecutorTest, DispatchOutlivesTheWheel) {
  ThreadPoolExecutor pool("outliving_executor", 1);
  ArrivalGate gate;
  pool.Add("blocker", [&] { gate.Pass(); }, 0);
  gate.WaitForArrivals(1);
  std::atomic<int> runs{0};
  auto timer = MakeTimer("TimerWheelTest::Outliving", [&] { ++runs; }, &pool);
  {
    TimerWheelExecutor wheel("outlived");
    wheel.Start();
    wheel.Schedule(timer, 0);
    while (pool.GetQueueSize() == 0) {
      std::this_thread::yield();
    }
  }
  gate.Open();
  pool.WaitUntilIdle();
  EXPECT_EQ(runs, 1);
}

TEST(TimerWheelExecutorTest, InFlightGaugeAndStatusPage) {
  TimerWheelExecutor wheel("page");
  ScopedDefaultTimer scoped(&wheel);
  EXPECT_EQ(GetDefaultTimer(), &wheel);
  ArrivalGate gate;
  auto running = MakeTimer("TimerWheelTest::<Running>", [&] { gate.Pass(); });
  auto later = MakeTimer("TimerWheelTest::Later", [] {});
  const int64_t in_flight = GaugeValue("/timerwheel/timers/in_flight");
  wheel.Schedule(running, 0);
  wheel.Schedule(later, 600000);
  gate.WaitForArrivals(1);
  EXPECT_EQ(GaugeValue("/timerwheel/timers/in_flight"), in_flight + 1);

  const std::string html = TimerStatusPage::GetInstance()->GenerateStatusPage("");
  EXPECT_THAT(html, HasSubstr("<h2>Registered Timers</h2><table class=\"mainTable\">\n"
                              "<tr><td style='font-weight: bold'>Timer</td><td "
                              "style='font-weight: bold'>next execution in</td></tr>\n"));
  EXPECT_THAT(html, HasSubstr("<tr class=\"mainTable\"><td>TimerWheelTest::&lt;Running&gt;</td>"
                              "<td>currently running or aborted</td></tr>\n"));
  EXPECT_THAT(html, HasSubstr("<tr class=\"mainTable\"><td>TimerWheelTest::Later</td><td>"));
  EXPECT_THAT(html, HasSubstr("</table><p>Please note, that timers are not strictly sorted due to "
                              "the way they are stored internally.</p>"));
  EXPECT_EQ(TimerStatusPage::GetInstance()->GetUri(), "/timer");
  EXPECT_EQ(TimerStatusPage::GetInstance()->GetTitle(), "Timers");
  EXPECT_TRUE(TimerStatusPage::GetInstance()->IsHidden());
  EXPECT_EQ(TimerStatusPage::GetInstance()->GenerateJson(""), "");

  gate.Open();
  later->Cancel();
  while (GaugeValue("/timerwheel/timers/in_flight") != in_flight) {
    std::this_thread::yield();
  }
}

TEST(TimerWheelExecutorTest, SetDefaultTimerStartsTheNewAndStopsTheOld) {
  TimerWheelExecutor first("set_first");
  TimerWheelExecutor second("set_second");
  TimerExecutor* previous = GetDefaultTimerIfSet();
  SetDefaultTimer(&first);
  EXPECT_EQ(GetDefaultTimerIfSet(), &first);
  EventCounter runs;
  auto timer = MakeTimer("TimerWheelTest::SetDefault", [&] { runs.Add(); });
  GetDefaultTimer()->Schedule(timer, 0);
  runs.WaitFor(1);
  SetDefaultTimer(&second);
  EXPECT_EQ(GetDefaultTimerIfSet(), &second);
  SetDefaultTimer(previous);
}

// The wheel's threads end while its timers stay; the next start makes new pools and runs them.
TEST(TimerWheelExecutorTest, StopAndEndThreadsKeepsTheTimersForTheNextStart) {
  TimerWheelExecutor wheel("ending");
  wheel.Start();
  EventCounter runs;
  auto before = MakeTimer("TimerWheelTest::BeforeEnd", [&] { runs.Add(); });
  wheel.Schedule(before, 0);
  runs.WaitFor(1);
  wheel.StopAndEndThreads();
  EXPECT_EQ(PoolGauge("/executor/available", "endingtimer"), 0);
  EXPECT_EQ(PoolGauge("/executor/available", "endingnbtimer"), 0);
  wheel.StopAndEndThreads();  // again: nothing left to end
  auto after = MakeTimer("TimerWheelTest::AfterEnd", [&] { runs.Add(); });
  wheel.Schedule(after, 0);
  EXPECT_EQ(wheel.CountTimers(), 1);
  wheel.Start();
  runs.WaitFor(2);
  wheel.Stop();
}

TEST(TimerWheelExecutorTest, ShutdownDefaultTimerUnsetsItAndTheNextUseStartsItAgain) {
  TimerExecutor* const wheel = GetDefaultTimer();
  EventCounter runs;
  auto timer = MakeTimer("TimerWheelTest::DefaultAgain", [&] { runs.Add(); });
  wheel->Schedule(timer, 0);
  runs.WaitFor(1);
  ShutdownDefaultTimer();
  EXPECT_EQ(GetDefaultTimerIfSet(), nullptr);
  EXPECT_EQ(PoolGauge("/executor/available", "timer"), 0);
  EXPECT_EQ(PoolGauge("/executor/available", "nbtimer"), 0);
  EXPECT_EQ(GetDefaultTimer(), wheel);
  wheel->Schedule(timer, 0);
  runs.WaitFor(2);
}

TEST(TimerWheelExecutorDeathTest, ScheduleOfOneDayIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TimerWheelExecutor wheel("fatal");
        wheel.Schedule(MakeTimer("TimerWheelTest::Day", [] {}), 86400000);
      },
      "Assertion has failed call_after_ms < kSecondsInDay \\* kSecondsInMilliseconds");
}

TEST(TimerWheelExecutorDeathTest, ChangedDefaultUnderAScopeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TimerWheelExecutor scoped_wheel("scoped");
        TimerWheelExecutor other("other");
        ScopedDefaultTimer scoped(&scoped_wheel);
        SetDefaultTimer(&other);
      },
      "Assertion has failed GetDefaultTimer\\(\\) == timer_executor_: Default timer changed "
      "unexpectedly");
}

}  // namespace
}  // namespace norvane
