// A test program that the watchdog's tests run as a child: its tests end at once or hang in the
// place the child's filter chooses.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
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

size_t CountThreads() {
  size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++threads;
  }
  return threads;
}

// Counted before main, and so before the watchdog exists.
const size_t threads_before_main = CountThreads();

TEST(WatchdogTarget, EndsAtOnce) { SUCCEED(); }

// A test that forks copies only its own thread into the child: the watchdog runs no thread whose
// locks the child could inherit held.
TEST(WatchdogTarget, RunsNoThreadOfItsOwn) { EXPECT_EQ(CountThreads(), threads_before_main); }

TEST(WatchdogTarget, HangsInItsBody) { WaitForeverForTheWatchdog(); }

class HangingTearDown : public ::testing::Test {
 protected:
  ~HangingTearDown() override { WaitForeverForTheWatchdog(); }
};

TEST_F(HangingTearDown, HangsAfterItsBody) { SUCCEED(); }

}  // namespace
