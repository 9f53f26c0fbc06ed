/*
 * Checks the process-wide clock in its fake and real forms, together with the stopwatch,
 * conversions and sleeps built around it. Fake-clock tests set a time and compare exact readings.
 * Real-clock tests cannot know the exact value, so they take kernel readings before and after and
 * require the result to lie between them. Which clock is installed is global state, so tests that
 * install the fake one put the real one back. The last test runs a child process that exits while
 * a thread is still reading.
 */
#include "client/base/clock.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Asks the kernel directly, without going through Clock, so it can serve as the reference for it.
// The seconds are widened before the multiplication to keep the product in 64 bits.
int64_t KernelNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Installs the fake clock for a test and restores a real clock afterwards.
class FakeClockTest : public ::testing::Test {
 protected:
  // Installing the fake clock also sets its time to zero, so no test here depends on the time set
  // by an earlier one.
  void SetUp() override { UseFakeClock(); }
  void TearDown() override { UseRealClock(); }
};

TEST_F(FakeClockTest, AllReadersStartAtZero) {
  Clock* clock = GetClock();
  EXPECT_EQ(clock->SteadyCoarseNowNs(), 0);
  EXPECT_EQ(clock->SteadyNowNs(), 0);
  EXPECT_EQ(clock->SystemCoarseNowNs(), 0);
  EXPECT_EQ(clock->SystemNowNs(), 0);
  EXPECT_EQ(clock->SteadyTickNowNs(), 0);
}

TEST_F(FakeClockTest, AllReadersSeeTheTimeSet) {
  // 1500 ms is 1500000000 ns. The second readers drop the fraction and give 1, while the
  // millisecond readers give 1500 again.
  SetFakeTimeMs(1500);
  Clock* clock = GetClock();
  EXPECT_EQ(clock->SteadyCoarseNowNs(), 1500000000);
  EXPECT_EQ(clock->SteadyNowNs(), 1500000000);
  EXPECT_EQ(clock->SystemCoarseNowNs(), 1500000000);
  EXPECT_EQ(clock->SystemNowNs(), 1500000000);
  EXPECT_EQ(clock->SteadyTickNowNs(), 1500000000);
  EXPECT_EQ(clock->GetSteadyTickTimeMs(), 1500);
  EXPECT_EQ(clock->GetSystemTimeNs(), 1500000000);
  EXPECT_EQ(clock->GetSteadyTimeNs(), 1500000000);
  EXPECT_EQ(clock->GetSteadyCoarseTimeMs(), 1500);
  EXPECT_EQ(clock->GetSystemCoarseTimeMs(), 1500);
  EXPECT_EQ(clock->GetSteadyCoarseTimeS(), 1);
  EXPECT_EQ(clock->GetSystemCoarseTimeS(), 1);

  SetFakeTimeS(2);
  EXPECT_EQ(GetClock()->SteadyNowNs(), 2000000000);
  EXPECT_EQ(GetClock()->SystemCoarseNowNs(), 2000000000);
  EXPECT_EQ(GetClock()->GetSteadyCoarseTimeMs(), 2000);
}

TEST_F(FakeClockTest, NegativeReadingsDivideTowardZero) {
  // C++ integer division drops the fraction: -1500 ms becomes -1 s, where rounding down would give
  // -2. In the same way -1 ms becomes 0 s.
  SetFakeTimeMs(-1500);
  EXPECT_EQ(GetClock()->SteadyNowNs(), -1500000000);
  EXPECT_EQ(GetClock()->GetSteadyCoarseTimeS(), -1);
  EXPECT_EQ(GetClock()->GetSystemCoarseTimeS(), -1);
  SetFakeTimeMs(-1);
  EXPECT_EQ(GetClock()->GetSteadyCoarseTimeMs(), -1);
  EXPECT_EQ(GetClock()->GetSteadyCoarseTimeS(), 0);
}

TEST_F(FakeClockTest, UseFakeClockAgainResetsTheTime) {
  SetFakeTimeMs(7000);
  UseFakeClock();
  EXPECT_EQ(GetClock()->SteadyNowNs(), 0);
}

TEST_F(FakeClockTest, FakeTimeDoesNotMoveAcrossSleeps) {
  SetFakeTimeMs(42);
  // Fake time changes only when it is set, so a test that sleeps still has to advance the clock
  // itself.
  SleepForMilliseconds(2);
  EXPECT_EQ(GetClock()->GetSteadyCoarseTimeMs(), 42);
}

TEST_F(FakeClockTest, ConversionsToWallClockKeepTheTimePoint) {
  // Steady and wall time read the same under the fake clock, so their offset is zero and each
  // conversion must return its input, including negative values and points later than now.
  SetFakeTimeMs(123456);
  EXPECT_EQ(Clock::SteadyToSystemNs(5), 5);
  EXPECT_EQ(Clock::SteadyToSystemCoarseNs(-77), -77);
  EXPECT_EQ(Clock::SteadyCoarseToSystemCoarseNs(987654321), 987654321);
}

TEST_F(FakeClockTest, StopwatchFollowsTheFakeTime) {
  SetFakeTimeMs(1000);
  Stopwatch watch;
  EXPECT_EQ(watch.ElapsedNs(), 0);
  EXPECT_EQ(watch.ElapsedMs(), 0);
  SetFakeTimeMs(1250);
  EXPECT_EQ(watch.ElapsedNs(), 250000000);
  EXPECT_EQ(watch.ElapsedMs(), 250);
  // Start moves the starting point to the current time, 1250 ms. Setting the clock back to 1249 ms
  // then gives -1: elapsed time is a plain difference and is not cut off at zero.
  watch.Start();
  EXPECT_EQ(watch.ElapsedNs(), 0);
  SetFakeTimeMs(1249);
  EXPECT_EQ(watch.ElapsedMs(), -1);
}

TEST_F(FakeClockTest, SteadyCoarseClockReadsTheProcessClock) {
  SetFakeTimeMs(3);
  // Code that takes a standard clock type can require a steady one, so the property is fixed at
  // compile time.
  static_assert(Clock::steady_coarse_clock::is_steady);
  EXPECT_EQ(Clock::steady_coarse_clock::now().time_since_epoch(), std::chrono::milliseconds(3));
}

TEST_F(FakeClockTest, SetFakeTimeMayRunWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!stop.load()) {
      int64_t now = GetClock()->SteadyNowNs();
      ASSERT_GE(now, last);
      // Every time set is a whole number of milliseconds, so a remainder would mean a reading
      // mixed from two writes. The check above relies on the writer only moving forward.
      ASSERT_EQ(now % 1000000, 0);
      last = now;
    }
  });
  for (int64_t ms = 1; ms <= 20000; ++ms) SetFakeTimeMs(ms);
  // Must come before the join, since the reader loops until it sees the flag.
  stop.store(true);
  reader.join();
  EXPECT_EQ(GetClock()->GetSteadyCoarseTimeS(), 20);
}

TEST(ClockDeathTest, SetFakeTimeWithoutFakeClockAborts) {
  // The tests run in one process, so the precondition is set up here and not assumed. EXPECT_DEATH
  // runs its statement in a child process, so the abort does not end the test program.
  UseRealClock();
  EXPECT_DEATH(SetFakeTimeMs(1), "not a FakeClock");
  EXPECT_DEATH(SetFakeTimeS(1), "not a FakeClock");
}

TEST(ClockTest, UseRealClockRestoresRealReadings) {
  UseFakeClock();
  SetFakeTimeMs(5);
  UseRealClock();
  // The reading must fall between two kernel readings of the same clock. A fake clock left in
  // place would return 5000000 ns instead.
  int64_t before = KernelNs(CLOCK_MONOTONIC);
  int64_t reading = GetClock()->SteadyNowNs();
  int64_t after = KernelNs(CLOCK_MONOTONIC);
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
  // A null result shows that the installed object is not the fake clock, independently of the time
  // it returns.
  EXPECT_EQ(dynamic_cast<FakeClock*>(GetClock()), nullptr);
}

TEST(ClockTest, ReadersUseTheClocksTheCoarseFlagSelects) {
  Clock* clock = GetClock();
  ASSERT_EQ(clock->UsesCoarseClock(), CoarseClockIsPrecise());
  const bool coarse = clock->UsesCoarseClock();
  struct Case {
    const char* name;
    // A pointer to a member function, so one loop can call each reader on the same clock object.
    int64_t (Clock::*reader)();
    clockid_t kernel_clock;
  };
  const Case cases[] = {
      {"SteadyNowNs", &Clock::SteadyNowNs, CLOCK_MONOTONIC},
      {"SteadyCoarseNowNs", &Clock::SteadyCoarseNowNs,
       coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC},
      {"SystemNowNs", &Clock::SystemNowNs, CLOCK_REALTIME},
      {"SystemCoarseNowNs", &Clock::SystemCoarseNowNs,
       coarse ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME},
      // The kernel's coarse clock whatever its resolution.
      {"SteadyTickNowNs", &Clock::SteadyTickNowNs, CLOCK_MONOTONIC_COARSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bracketing works only with the kernel clock that the reader uses. Coarse readings lag behind
    // precise ones, so a coarse value would normally fall below a precise reading taken just
    // before it.
    int64_t before = KernelNs(c.kernel_clock);
    int64_t reading = (clock->*c.reader)();
    int64_t after = KernelNs(c.kernel_clock);
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
  }
}

TEST(ClockTest, MillisecondAndSecondReadersDivideTheCoarseReadings) {
  Clock* clock = GetClock();
  // The order of the reads matters. Time does not go back between them and division keeps order,
  // so the divided first and last readings enclose the values in the middle.
  int64_t ns_before = clock->SteadyCoarseNowNs();
  int64_t ms = clock->GetSteadyCoarseTimeMs();
  int64_t s = clock->GetSteadyCoarseTimeS();
  int64_t ns_after = clock->SteadyCoarseNowNs();
  EXPECT_LE(ns_before / 1000000, ms);
  EXPECT_LE(ms, ns_after / 1000000);
  EXPECT_LE(ns_before / 1000000000, s);
  EXPECT_LE(s, ns_after / 1000000000);
}

// The tick reading is the time of the kernel's last tick: never later than a precise reading
// taken after it, and its milliseconds are those of the nanoseconds.
TEST(ClockTest, TickReadingIsNeverAheadOfThePreciseClock) {
  Clock* clock = GetClock();
  for (int i = 0; i < 1000; ++i) {
    // Read in this order, each value can only be equal to or later than the one before, in its own
    // unit. Reading the precise clock first would let a tick in between break the comparison.
    const int64_t tick = clock->SteadyTickNowNs();
    const int64_t tick_ms = clock->GetSteadyTickTimeMs();
    const int64_t precise = clock->SteadyNowNs();
    ASSERT_LE(tick, precise);
    ASSERT_LE(tick / 1000000, tick_ms);
    ASSERT_LE(tick_ms, precise / 1000000);
  }
}

TEST(ClockTest, SteadyToSystemNsShiftsByTheClockOffset) {
  Clock* clock = GetClock();
  int64_t steady = clock->SteadyNowNs();
  int64_t wall_before = clock->SystemNowNs();
  int64_t converted = Clock::SteadyToSystemNs(steady);
  int64_t wall_after = clock->SystemNowNs();
  // The conversion reads "now" after `steady` was taken, so the result can be a little early.
  EXPECT_GE(converted, wall_before - 50000000);
  EXPECT_LE(converted, wall_after);
  // A point one hour in the past stays one hour in the past.
  int64_t hour = int64_t{3600} * 1000000000;
  // The two conversions each determine the offset anew, hence the tolerance of 50 ms. The doubles
  // round present-day wall times to about 256 ns, which is negligible beside it.
  EXPECT_NEAR(static_cast<double>(Clock::SteadyToSystemNs(steady - hour)),
              static_cast<double>(converted - hour), 50e6);
}

TEST(ClockTest, CoarseDecisionAcceptsResolutionsUpToOneMillisecond) {
  struct Case {
    time_t sec;
    long nsec;
    bool precise;
  };
  // The limit of 1000000 ns is included. The entries with whole seconds have zero nanoseconds and
  // would pass as precise if only that field were checked.
  const Case cases[] = {
      {0, 1, true},          {0, 1000000, true}, {0, 1000001, false},
      {0, 999999999, false}, {1, 0, false},      {2, 0, false},
  };
  for (const Case& c : cases) {
    struct timespec res = {c.sec, c.nsec};
    EXPECT_EQ(clock_internal::IsPreciseResolution(res), c.precise)
        << c.sec << "s " << c.nsec << "ns";
  }
}

TEST(ClockTest, SleepRequestsSplitIntoSecondsAndNanoseconds) {
  struct Case {
    int64_t amount;
    int64_t units_per_second;
    time_t sec;
    long nsec;
  };
  // Microseconds, milliseconds and seconds.
  const Case cases[] = {
      {1500000, 1000000, 1, 500000000}, {999999, 1000000, 0, 999999000}, {1, 1000000, 0, 1000},
      {2500, 1000, 2, 500000000},       {999, 1000, 0, 999000000},       {7, 1, 7, 0},
  };
  for (const Case& c : cases) {
    // The quotient gives the seconds and the remainder is scaled to nanoseconds: 2500 at 1000 per
    // second is 2 s with 500 left, which is 500 * 1000000 = 500000000 ns. The nanosecond field
    // must stay below one second, or the kernel rejects the request.
    struct timespec request = clock_internal::SleepRequest(c.amount, c.units_per_second);
    EXPECT_EQ(request.tv_sec, c.sec) << c.amount << " / " << c.units_per_second;
    EXPECT_EQ(request.tv_nsec, c.nsec) << c.amount << " / " << c.units_per_second;
  }
}

TEST(ClockTest, SleepsWaitAtLeastTheRequestedTime) {
  // Measured on the kernel's precise clock, with lower bounds only, because the scheduler may wake
  // the thread later than requested.
  int64_t start = KernelNs(CLOCK_MONOTONIC);
  SleepForMicroseconds(3000);
  EXPECT_GE(KernelNs(CLOCK_MONOTONIC) - start, 3000000);
  start = KernelNs(CLOCK_MONOTONIC);
  SleepForMilliseconds(3);
  EXPECT_GE(KernelNs(CLOCK_MONOTONIC) - start, 3000000);
  start = KernelNs(CLOCK_MONOTONIC);
  SleepForSeconds(1);
  EXPECT_GE(KernelNs(CLOCK_MONOTONIC) - start, 1000000000);
}

TEST(ClockTest, ZeroAndNegativeSleepsReturnAtOnce) {
  int64_t start = KernelNs(CLOCK_MONOTONIC);
  SleepForMilliseconds(0);
  SleepForMicroseconds(-5);
  SleepForSeconds(-1);
  // The most negative value cannot be negated or scaled to nanoseconds without overflow, so the
  // sign has to be tested before any arithmetic.
  SleepForMilliseconds(INT64_MIN);
  EXPECT_LT(KernelNs(CLOCK_MONOTONIC) - start, 100000000);
}

// Atomic because the handler can interrupt the test thread at any instruction, including while it
// reads the counter.
std::atomic<int> g_signals_seen{0};
void CountSignal(int) {
  g_signals_seen.fetch_add(1);
}

// Signals arrive every few milliseconds during a 100 ms sleep. The sleep must neither end early
// nor start over after each signal (which, with signals sent for 10 s, would last about 10 s).
TEST(ClockTest, SignalsResumeTheSleepForTheRemainingTime) {
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  // Installed before the signalling thread starts, since the default action of SIGUSR1 ends the
  // process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signals_seen.store(0);

  std::atomic<bool> sleeping_done{false};
  // Taken here, outside the lambda, where it names the thread that will sleep and not the one that
  // sends.
  pthread_t sleeper = pthread_self();
  std::thread signaller([&] {
    // Ten seconds limit the signalling, so a sleep that starts over after each signal still ends
    // and fails the upper bound below instead of hanging.
    const int64_t give_up = KernelNs(CLOCK_MONOTONIC) + 10000000000;
    while (!sleeping_done.load() && KernelNs(CLOCK_MONOTONIC) < give_up) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // On a loaded machine the signaller may get no processor time during a sleep: sleep again until
  // a signal arrived while sleeping.
  bool interrupted = false;
  for (int attempt = 0; attempt < 50 && !interrupted; ++attempt) {
    const int seen_before = g_signals_seen.load();
    const int64_t start = KernelNs(CLOCK_MONOTONIC);
    SleepForMilliseconds(100);
    const int64_t elapsed = KernelNs(CLOCK_MONOTONIC) - start;
    // Signals that arrived between attempts do not count, because the counter is read right before
    // and after each sleep. The time bounds are checked on every attempt, interrupted or not.
    interrupted = g_signals_seen.load() > seen_before;
    EXPECT_GE(elapsed, 100000000) << attempt;
    EXPECT_LT(elapsed, 5000000000) << attempt;
  }
  sleeping_done.store(true);
  // Joined before the old handler is restored, so that no further signal is sent once CountSignal
  // is gone.
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(interrupted);
}

TEST(ClockTest, DurationsPrintWithTheirUnit) {
  struct Case {
    std::string printed;
    std::string expected;
  };
  // Generic so that the duration keeps its unit type up to the stream operator; 0 ns must still
  // print its unit.
  auto print = [](auto duration) {
    std::ostringstream os;
    os << duration;
    return os.str();
  };
  const Case cases[] = {
      {print(std::chrono::milliseconds(250)), "250ms"}, {print(std::chrono::seconds(30)), "30s"},
      {print(std::chrono::microseconds(7)), "7us"},     {print(std::chrono::nanoseconds(0)), "0ns"},
      {print(std::chrono::seconds(-3)), "-3s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// The threads of the process-wide pools are not joined at exit: one that fetched the clock and
// reads it while the exit handlers run still reads a valid clock (an exit handler used to delete
// it; the thread checker caught a pool worker reading it after that in a full test run).
TEST(ClockDeathTest, AThreadStillReadingTheClockAtExitReadsAValidClock) {
  // This style starts the test program afresh for the child instead of only forking it, which
  // avoids inheriting a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool fake : {false, true}) {
    SCOPED_TRACE(fake ? "fake clock" : "real clock");
    EXPECT_EXIT(
        {
          if (fake) UseFakeClock();
          static std::atomic<bool> reading{false};
          std::thread([] {
            // Fetched once, before the loop, so the pointer itself has to remain valid while the
            // exit handlers run.
            Clock* clock = GetClock();
            for (;;) {
              clock->SteadyNowNs();
              // Set after the first read, so the main thread calls exit only once this thread is
              // using the clock.
              reading = true;
            }
          }).detach();
          while (!reading) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace norvane
