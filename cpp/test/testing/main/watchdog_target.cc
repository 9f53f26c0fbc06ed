// A test program that the watchdog's tests run as a child: its tests end at once or hang in the
// place the child's filter chooses.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace {

// Named so that the stacks the watchdog prints can be recognised.
[[gnu::noinline]] void WaitForeverForTheWatchdog() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  never.wait(lock, [] { return false; });
}

TEST(WatchdogTarget, EndsAtOnce) { SUCCEED(); }

TEST(WatchdogTarget, HangsInItsBody) { WaitForeverForTheWatchdog(); }

class HangingTearDown : public ::testing::Test {
 protected:
  ~HangingTearDown() override { WaitForeverForTheWatchdog(); }
};

TEST_F(HangingTearDown, HangsAfterItsBody) { SUCCEED(); }

}  // namespace
