// The test programs' guard against hangs. The shared main bounds every test, from the start of
// its fixture's set-up to the end of its tear-down, by "NORVANE_TEST_TIMEOUT_S" seconds (240 when
// unset; 0 turns the bound off), well under the time ctest allows a test: a test that overruns
// prints its name and the stack of every thread of the program, then aborts, so that a hang names
// itself in minutes instead of ending as a bare ctest time-out.
//
// The bound is the process's real-time alarm (SIGALRM), not a thread: many tests fork children
// that go on running code of the test program, and a fork copies only the forking thread, so any
// lock a watchdog thread held at that moment would stay locked in the child for ever. A fork's
// child does not inherit the alarm either. Everything the alarm's handler needs is prepared when a
// test starts, so that the handler itself only makes system calls: it writes the texts, runs gdb
// on the program (which it lets attach only then) and aborts.
//
// Tests that bound a part of their own work tighter call AbortWithAllStacks when it overruns.
//
// Thread-safety: AbortWithAllStacks may be called from any thread; the listener's methods are
// called by gtest on the thread that runs the tests.

#ifndef NORVANE_TESTING_MAIN_TEST_WATCHDOG_H_
#define NORVANE_TESTING_MAIN_TEST_WATCHDOG_H_

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace norvane::testing {

// Writes `reason` and the stack of every thread of this process (through gdb, which gets at most
// `gdb_limit` to attach and print: tens of seconds on a loaded machine; then 15 s to detach and
// quit) to stderr, then aborts. Without gdb, or when it cannot attach, it says so and aborts all
// the same.
[[noreturn]] void AbortWithAllStacks(const std::string& reason,
                                     std::chrono::seconds gdb_limit = std::chrono::seconds(120));

// The bound in seconds that "NORVANE_TEST_TIMEOUT_S" sets: 240 when it is unset or not a number
// from 0 to 86400 (then a line on stderr says it was ignored); 0 means none.
int TestTimeoutFromEnvironment();

// Armed by each test's start and disarmed by its end; a test still running `limit` after its start
// ends the program as AbortWithAllStacks does, with 40 s for gdb (and 15 s more for it to quit),
// so that a bound a minute under ctest's ends the test before ctest does. Installs its SIGALRM
// handler while it lives (one watchdog per process). Append it to gtest's listeners and take it
// back (Release) before destroying it.
class TestWatchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit TestWatchdog(std::chrono::seconds limit);
  ~TestWatchdog() override;
  TestWatchdog(const TestWatchdog&) = delete;
  TestWatchdog& operator=(const TestWatchdog&) = delete;

  void OnTestStart(const ::testing::TestInfo& test) override;
  void OnTestEnd(const ::testing::TestInfo& test) override;

 private:
  const std::chrono::seconds limit_;
  struct sigaction previous_ {};
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_MAIN_TEST_WATCHDOG_H_
