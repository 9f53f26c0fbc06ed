/*
 * Drives a watchdog through start, check and stop, counting callback runs to pin down when a
 * time-out is reported. Apart from the fixture test, which moves a fake clock, the current time is
 * an argument, so deadlines are met to the millisecond without sleeping. A recorded expiry lasts
 * until Stop throws or Start arms the watchdog anew.
 */
#include "client/threads/watchdog.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::SizeIs;
using testing::FakeClockTest;
using testing::LogMark;

TEST(WatchdogTest, TimesOutOnlyAfterMoreThanTheTimeOutAndRunsTheCallbackOnce) {
  Watchdog watchdog;
  int calls = 0;
  watchdog.Start(1000, 500, [&] { ++calls; });
  // 1500 - 1000 is exactly the 500 ms limit and still in time; 1501 is the first expired value.
  EXPECT_FALSE(watchdog.MaybeMarkTimedOut(1500));
  EXPECT_EQ(calls, 0);
  LogMark log;
  EXPECT_TRUE(watchdog.MaybeMarkTimedOut(1501));
  EXPECT_EQ(calls, 1);
  // Only the call that finds the expiry returns true, while IsTimedOut below keeps answering true.
  EXPECT_FALSE(watchdog.MaybeMarkTimedOut(2000));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watchdog.IsTimedOut(2000));
  EXPECT_THAT(log.LinesWith("Watchdog timed out!"), SizeIs(1));
}

TEST(WatchdogTest, ZeroTimeOutNeverTimesOutAndStopDisarms) {
  Watchdog watchdog;
  watchdog.Start(1000, 0, [] { ADD_FAILURE() << "callback ran"; });
  EXPECT_FALSE(watchdog.MaybeMarkTimedOut(1000000000));
  EXPECT_NO_THROW(watchdog.Stop(1000000000));
  EXPECT_EQ(watchdog.GetTimeoutMs(), 0);
}

TEST(WatchdogTest, StopBeforeTheDeadlineDisarmsWithoutCallback) {
  Watchdog watchdog;
  watchdog.Start(1000, 500, [] { ADD_FAILURE() << "callback ran"; });
  EXPECT_NO_THROW(watchdog.Stop(1500));
  EXPECT_EQ(watchdog.GetTimeoutMs(), 0);
  // Disarmed: a late check changes nothing.
  EXPECT_FALSE(watchdog.MaybeMarkTimedOut(5000));
}

TEST(WatchdogTest, StopAfterTheDeadlineRunsTheCallbackThenThrows) {
  Watchdog watchdog;
  int calls = 0;
  watchdog.Start(1000, 500, [&] { ++calls; });
  try {
    watchdog.Stop(1600);
    FAIL() << "no exception";
  } catch (const WatchdogException& e) {
    EXPECT_EQ(e.start_ms(), 1000);
    EXPECT_EQ(e.timeout_ms(), 500);
  }
  EXPECT_EQ(calls, 1);
  // A time-out found by an earlier check is reported by Stop as well, without a second call.
  watchdog.Start(2000, 100, [&] { ++calls; });
  EXPECT_TRUE(watchdog.MaybeMarkTimedOut(2101));
  EXPECT_THROW(watchdog.Stop(2101), WatchdogException);
  EXPECT_EQ(calls, 2);
}

TEST(WatchdogTest, StartAfterTimeOutRearms) {
  Watchdog watchdog;
  watchdog.Start(0, 10, [] {});
  // IsTimedOut is more than a query: on finding an expiry it also runs the callback, as the count
  // at the end shows.
  EXPECT_TRUE(watchdog.IsTimedOut(11));
  int calls = 0;
  watchdog.Start(100, 20, [&] { ++calls; });
  EXPECT_FALSE(watchdog.IsTimedOut(120));
  EXPECT_EQ(watchdog.GetTimeoutMs(), 20);
  EXPECT_TRUE(watchdog.IsTimedOut(121));
  EXPECT_EQ(calls, 1);
}

TEST(WatchdogTest, CallbackMayReadTheWatchdog) {
  Watchdog watchdog;
  int64_t timeout_seen = -1;
  // The callback re-enters the watchdog, so it must not run under a non-recursive lock that
  // GetTimeoutMs takes, nor after the time-out is reset.
  watchdog.Start(0, 10, [&] { timeout_seen = watchdog.GetTimeoutMs(); });
  EXPECT_TRUE(watchdog.MaybeMarkTimedOut(11));
  EXPECT_EQ(timeout_seen, 10);
}

using WatchdogClockTest = FakeClockTest;

TEST_F(WatchdogClockTest, UsesTheCoarseMonotonicClock) {
  Watchdog watchdog;
  int calls = 0;
  // In this overload 1000 is the time-out, and the start time comes from the clock.
  watchdog.Start(1000, [&] { ++calls; });
  SetFakeTimeMs(kStartMs + 400);
  EXPECT_EQ(watchdog.GetElapsedMs(), 400);
  EXPECT_FALSE(watchdog.IsTimedOut());
  SetFakeTimeMs(kStartMs + 1001);
  EXPECT_THROW(watchdog.Stop(), WatchdogException);
  EXPECT_EQ(calls, 1);
}

TEST(WatchdogDeathTest, TimeOutWithoutCallbackIsFatal) {
  Watchdog watchdog;
  // A null callback passes Start and becomes fatal only at expiry.
  watchdog.Start(0, 10, nullptr);
  EXPECT_DEATH(watchdog.MaybeMarkTimedOut(11), "Assertion has failed timeout_cb_");
}

}  // namespace
}  // namespace norvane
