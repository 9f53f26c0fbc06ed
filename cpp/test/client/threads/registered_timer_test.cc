/*
 * Drives RegisteredTimer by hand on a fake clock: a test arms a timer with Reschedule, moves the
 * clock and calls Execute itself, in the role of a dispatcher. Due times are in milliseconds,
 * while the dispatch time and the histogram sums are in nanoseconds. Gauges, counters and sums are
 * compared with values read beforehand, so what earlier tests added does not matter. A callback
 * that re-arms its timer reaches it through a pointer that is filled in after construction and
 * before Execute.
 */
#include "client/threads/registered_timer.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::FakeClockTest;
using testing::FindMetric;
using testing::GaugeValue;
using testing::ArrivalGate;

// Reads the clock at the moment of the call, so the fake time has to be set before this is
// evaluated as Execute's argument.
int64_t Dispatched() {
  return GetClock()->GetSteadyTimeNs();
}

using RegisteredTimerTest = FakeClockTest;

TEST_F(RegisteredTimerTest, RescheduleSetsTheDueTimeBelowOneDay) {
  RegisteredTimer timer("RegisteredTimerTest::Day", [] {});
  EXPECT_TRUE(timer.IsUnscheduled());
  // One millisecond below a day, the longest delay accepted; 86400000 ends the process.
  timer.Reschedule(86399999);
  EXPECT_EQ(timer.GetDueTimeMs(), kStartMs + 86399999);
  EXPECT_TRUE(timer.IsScheduledBefore(kStartMs + 86400000));
  // The comparison is strict: a timer due at exactly the given time is not scheduled before it.
  EXPECT_FALSE(timer.IsScheduledBefore(kStartMs + 86399999));
  timer.Cancel();
  EXPECT_TRUE(timer.IsUnscheduled());
  // An unscheduled timer is before no point in time.
  EXPECT_FALSE(timer.IsScheduledBefore(kStartMs + 86400000));
}

TEST_F(RegisteredTimerTest, DefaultJitterStaysWithin25Milliseconds) {
  RegisteredTimer timer("RegisteredTimerTest::Jitter", [] {});
  int64_t lowest = INT64_MAX;
  int64_t highest = INT64_MIN;
  for (int i = 0; i < 500; ++i) {
    timer.RescheduleWithDefaultJitter(1000);
    // The fake clock stands still, so the distance from kStartMs is the jittered delay itself:
    // 1000 plus or minus 25, that is 975 to 1025.
    const int64_t delay = timer.GetDueTimeMs() - kStartMs;
    lowest = std::min(lowest, delay);
    highest = std::max(highest, delay);
  }
  EXPECT_GE(lowest, 975);
  EXPECT_LE(highest, 1025);
  // With even draws over 51 values, ten of them lie below 985, so 500 draws that all miss them are
  // practically impossible.
  EXPECT_LT(lowest, 985);  // the draws spread over the range
  EXPECT_GT(highest, 1015);
  timer.RescheduleWithJitter(1000, 0);
  EXPECT_EQ(timer.GetDueTimeMs(), kStartMs + 1000);
  timer.Cancel();
}

TEST_F(RegisteredTimerTest, ExecuteRunsADueTimerOnceAndLeavesItUnscheduled) {
  int runs = 0;
  RegisteredTimer timer("RegisteredTimerTest::OneShot", [&] { ++runs; });
  timer.Reschedule(100);
  // Exactly at the due time counts as due.
  SetFakeTimeMs(kStartMs + 100);
  timer.Execute(Dispatched());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(timer.IsUnscheduled());
  timer.Execute(Dispatched());  // cancelled or already run: nothing
  EXPECT_EQ(runs, 1);
}

TEST_F(RegisteredTimerTest, CallbackMayRearmItsTimer) {
  int runs = 0;
  RegisteredTimer* self = nullptr;
  RegisteredTimer timer("RegisteredTimerTest::Periodic", [&] {
    ++runs;
    self->Reschedule(1000);
  });
  self = &timer;
  timer.Reschedule(0);
  timer.Execute(Dispatched());
  EXPECT_EQ(runs, 1);
  // Re-arming from inside the callback survives the end of Execute, and the new delay counts from
  // the current clock.
  EXPECT_EQ(timer.GetDueTimeMs(), kStartMs + 1000);
  timer.Cancel();
}

TEST_F(RegisteredTimerTest, EarlyDispatchIsBouncedAndCounted) {
  auto* early = FindMetric<CounterMetric>("/timer/early_reschedule");
  ASSERT_NE(early, nullptr);
  const int64_t before = early->Get();
  int runs = 0;
  RegisteredTimer timer("RegisteredTimerTest::Early", [&] { ++runs; });
  timer.Reschedule(1500);
  // The clock is still 1500 ms short of the due time, so the dispatch is refused and not slept
  // out, unlike the 50 ms in the next test.
  timer.Execute(Dispatched());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(early->Get(), before + 1);
  EXPECT_EQ(timer.GetDueTimeMs(), kStartMs + 1500);  // kept for the next placement
  SetFakeTimeMs(kStartMs + 1500);
  timer.Execute(Dispatched());
  EXPECT_EQ(runs, 1);
}

TEST_F(RegisteredTimerTest, SlightlyEarlyDispatchWaitsThenRuns) {
  int runs = 0;
  RegisteredTimer timer("RegisteredTimerTest::SlightlyEarly", [&] { ++runs; });
  timer.Reschedule(50);
  // Measured on the real clock, because the fake one does not move during the sleep; 45 leaves 5
  // ms of tolerance.
  const auto start = std::chrono::steady_clock::now();
  timer.Execute(Dispatched());  // sleeps the 50 ms on the kernel's clock
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(runs, 1);
}

TEST_F(RegisteredTimerTest, LateInvocationsAboveOneSecondAreMeasured) {
  auto* late = FindMetric<LatencyHistogramMetric>("/timer/late_invocation");
  ASSERT_NE(late, nullptr);
  RegisteredTimer timer("RegisteredTimerTest::Late", [] {});
  const int64_t before = late->GetSum();
  timer.Reschedule(0);
  SetFakeTimeMs(kStartMs + 1000);
  timer.Execute(Dispatched());
  EXPECT_EQ(late->GetSum(), before);  // one second late is on time
  timer.Reschedule(0);
  SetFakeTimeMs(kStartMs + 3000);
  timer.Execute(Dispatched());
  // The second Reschedule(0) made the timer due at kStartMs + 1000 and it ran at kStartMs + 3000.
  // The whole 2000 ms is recorded, not just the part above one second.
  EXPECT_EQ(late->GetSum(), before + 2000000000);
}

TEST_F(RegisteredTimerTest, RuntimeGoesToTheHistogramOfTheTimersKind) {
  auto* blocking = FindMetric<LatencyHistogramMetric>("/timer/runtime");
  auto* non_blocking = FindMetric<LatencyHistogramMetric>("/timer/runtime_nb");
  ASSERT_NE(blocking, nullptr);
  ASSERT_NE(non_blocking, nullptr);
  const int64_t blocking_before = blocking->GetSum();
  const int64_t non_blocking_before = non_blocking->GetSum();
  // The callback moves the fake clock by 7 ms, which makes its measured runtime exactly 7000000
  // ns. The last argument marks the timer as non-blocking.
  RegisteredTimer timer("RegisteredTimerTest::NonBlocking", [] { SetFakeTimeMs(kStartMs + 7); },
                        true);
  EXPECT_TRUE(timer.non_blocking());
  EXPECT_EQ(timer.executor(), nullptr);
  timer.Reschedule(0);
  timer.Execute(Dispatched());
  EXPECT_EQ(non_blocking->GetSum(), non_blocking_before + 7000000);
  EXPECT_EQ(blocking->GetSum(), blocking_before);
}

TEST_F(RegisteredTimerTest, GaugesCountRegisteredAndScheduledTimers) {
  const int64_t registered = GaugeValue("/timer/registered");
  const int64_t active = GaugeValue("/timer/active");
  {
    RegisteredTimer* self = nullptr;
    RegisteredTimer timer("RegisteredTimerTest::Gauges", [&] { self->Reschedule(10); });
    self = &timer;
    EXPECT_EQ(GaugeValue("/timer/registered"), registered + 1);
    timer.Reschedule(0);
    timer.Reschedule(5);  // scheduled twice is one scheduled timer
    EXPECT_EQ(GaugeValue("/timer/active"), active + 1);
    SetFakeTimeMs(kStartMs + 5);
    // The run takes the timer off the active gauge and the callback's Reschedule puts it back, so
    // the net change is zero.
    timer.Execute(Dispatched());  // re-armed by its callback
    EXPECT_EQ(GaugeValue("/timer/active"), active + 1);
    timer.Cancel();
    EXPECT_EQ(GaugeValue("/timer/active"), active);
    // Left scheduled on purpose: the destructor has to lower both gauges.
    timer.Reschedule(10);
  }
  EXPECT_EQ(GaugeValue("/timer/registered"), registered);
  EXPECT_EQ(GaugeValue("/timer/active"), active);
}

// Cancel waits for a running callback, and the timer stays cancelled although the callback
// re-armed it.
TEST_F(RegisteredTimerTest, CancelWaitsForTheRunningCallback) {
  ArrivalGate gate;
  std::mutex mutex;
  std::vector<std::string> events;
  // Two threads append to the events, hence the lock.
  auto record = [&](const char* event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  };
  RegisteredTimer* self = nullptr;
  RegisteredTimer timer("RegisteredTimerTest::Cancel", [&] {
    gate.Pass();
    self->Reschedule(100);
    record("callback returns");
  });
  self = &timer;
  timer.Reschedule(0);
  std::thread runner([&] { timer.Execute(Dispatched()); });
  gate.WaitForArrivals(1);
  std::thread canceller([&] {
    timer.Cancel();
    record("cancel returns");
  });
  // The canceller may or may not have entered Cancel by now. Either way the callback records
  // first: Cancel waits for it if it came early, and finds it finished or still running if it came
  // late.
  gate.Open();
  runner.join();
  canceller.join();
  EXPECT_THAT(events, ElementsAre("callback returns", "cancel returns"));
  EXPECT_TRUE(timer.IsUnscheduled());
}

TEST_F(RegisteredTimerTest, RandomUpToStaysInRange) {
  RegisteredTimer timer("RegisteredTimerTest::Random", [] {});
  for (int i = 0; i < 200; ++i) {
    const int64_t value = timer.RandomUpTo(3);
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 3);
  }
  // A maximum of zero or below yields 0 instead of an invalid range.
  EXPECT_EQ(timer.RandomUpTo(0), 0);
  EXPECT_EQ(timer.RandomUpTo(-4), 0);
}

// The jitter draws are those of std::mt19937 seeded with the low 32 bits of the timer's address,
// from an engine of half its size: every stripe cache of an open file holds a timer.
TEST_F(RegisteredTimerTest, JitterDrawsAreMt19937sSeededWithTheTimersAddress) {
  auto timer = std::make_unique<RegisteredTimer>("RegisteredTimerTest::Mt19937", [] {});
  // Seeded from this very timer's address, and the timer has made no draw yet, so both engines
  // start in the same state.
  std::mt19937 expected(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(timer.get())));
  // The engines are not reseeded between the maxima, so one draw that consumed a different number
  // of engine outputs would shift all later ones. The range of 1 << 40 needs more than one 32-bit
  // output per draw.
  for (int64_t max : {int64_t{1}, int64_t{50}, int64_t{1000}, int64_t{1} << 20, int64_t{INT_MAX},
                      int64_t{1} << 40}) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(timer->RandomUpTo(max), std::uniform_int_distribution<int64_t>(0, max)(expected))
          << max << " " << i;
    }
  }
  EXPECT_LT(sizeof(RegisteredTimer), sizeof(std::mt19937));
}

// A timer is drawn from by whoever schedules it with jitter and by its own callback rescheduling
// itself, on any thread: two threads drawing at once get the engine's draws, each once.
TEST_F(RegisteredTimerTest, TwoThreadsDrawingAtOnceShareTheEnginesDraws) {
  constexpr int kDraws = 2000;
  constexpr int64_t kJitterMs = 1000;
  auto timer = std::make_unique<RegisteredTimer>("RegisteredTimerTest::Shared", [] {});
  std::vector<int64_t> rescheduled;
  std::vector<int64_t> drawn;
  ArrivalGate start;
  std::thread rescheduler([&] {
    start.Pass();
    for (int i = 0; i < kDraws; ++i) {
      timer->RescheduleWithJitter(kJitterMs, kJitterMs);
      // Undoes the jitter formula to recover the raw draw: the due time is kStartMs + 1000 - 500 +
      // draw. A draw of 730 gives kStartMs + 1230, and 1230 - 1000 + 500 is 730 again. Only this
      // thread reschedules, so the due time read belongs to its own draw.
      rescheduled.push_back(timer->GetDueTimeMs() - kStartMs - kJitterMs + kJitterMs / 2);
    }
  });
  std::thread drawer([&] {
    start.Pass();
    for (int i = 0; i < kDraws; ++i) drawn.push_back(timer->RandomUpTo(kJitterMs));
  });
  // Both threads are held until the other has arrived, so that their loops overlap.
  start.WaitForArrivals(2);
  start.Open();
  rescheduler.join();
  drawer.join();
  timer->Cancel();

  std::mt19937 engine(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(timer.get())));
  std::vector<int64_t> expected;
  // The two threads make 2 * 2000 draws in an unknown interleaving, so the sorted values are
  // compared; a lost or repeated draw would show as a difference. The vectors need no lock, since
  // each has one writer and is read after the joins.
  for (int i = 0; i < 2 * kDraws; ++i) {
    expected.push_back(std::uniform_int_distribution<int64_t>(0, kJitterMs)(engine));
  }
  std::vector<int64_t> all = rescheduled;
  all.insert(all.end(), drawn.begin(), drawn.end());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(RegisteredTimerDeathTest, RescheduleOfOneDayIsFatal) {
  RegisteredTimer timer("RegisteredTimerTest::TooLate", [] {});
  // 86400000 equals 24 * 3600 * 1000, so the upper bound is exclusive. The asterisks are escaped
  // because the expected text is a regular expression.
  EXPECT_DEATH(timer.Reschedule(86400000),
               "Assertion has failed call_after_ms < 24 \\* 3600 \\* kSecondsInMilliseconds");
}

// The Error message goes to the log, the exception report to standard error; both before the
// process ends.
TEST(RegisteredTimerDeathTest, CallbackExceptionEndsTheProcess) {
  // Run in a child whose standard output and standard error are captured separately; a death test
  // matches standard error alone.
  const testing::ChildResult thrown = testing::RunInChild([] {
    RegisteredTimer timer("RegisteredTimerTest::Throws", [] { throw std::runtime_error("boom"); });
    timer.Reschedule(0);
    timer.Execute(GetClock()->GetSteadyTimeNs());
  });
  EXPECT_TRUE(thrown.KilledBy(SIGABRT));
  EXPECT_THAT(thrown.out, HasSubstr("Caught unhandled exception from timer: boom "));
  EXPECT_THAT(thrown.err, HasSubstr("Abnormal Termination\nEXCEPTION:\nboom (std::runtime_error)"));

  const testing::ChildResult unknown = testing::RunInChild([] {
    // An int carries no message, so both reports fall back to a fixed text.
    RegisteredTimer timer("RegisteredTimerTest::ThrowsInt", [] { throw 7; });
    timer.Reschedule(0);
    timer.Execute(GetClock()->GetSteadyTimeNs());
  });
  EXPECT_TRUE(unknown.KilledBy(SIGABRT));
  EXPECT_THAT(unknown.out, HasSubstr("Caught unknown exception from timer"));
  EXPECT_THAT(unknown.err, HasSubstr("EXCEPTION:\nCaught unknown exception"));
}

}  // namespace
}  // namespace norvane
