// The main function of every test program.
//
// Death tests run in a freshly started copy of the program ("threadsafe" style) rather than in a
// fork of the running one: many fixtures run threads (RPC pools, timers, pollers), and a forked
// child inherits only the forking thread, so a lock another thread held at the fork stays locked
// for ever and the death test hangs.
//
// Every test is bounded by the test watchdog (testing/main/test_watchdog.h).

#include <chrono>

#include <gtest/gtest.h>

#include "testing/main/test_watchdog.h"

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  const int timeout_s = norvane::testing::TestTimeoutFromEnvironment();
  if (timeout_s == 0) return RUN_ALL_TESTS();
  auto* watchdog = new norvane::testing::TestWatchdog(std::chrono::seconds(timeout_s));
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watchdog);
  const int result = RUN_ALL_TESTS();
  delete listeners.Release(watchdog);
  return result;
}
