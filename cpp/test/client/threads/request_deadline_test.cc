#include "client/threads/request_deadline.h"

#include <cerrno>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/mutex.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using testing::FakeClockTest;

using RequestDeadlineTest = FakeClockTest;

// A thread serves one request at a time: its deadline is its own, scopes nest and restore what
// they replaced, and the inner one decides, also kNoDeadline (work that must not be cut short).
TEST_F(RequestDeadlineTest, ScopesNestPerThread) {
  EXPECT_EQ(CurrentRequestDeadlineMs(), kNoDeadline);
  {
    const ScopedRequestDeadline outer(kStartMs + 500);
    EXPECT_EQ(CurrentRequestDeadlineMs(), kStartMs + 500);
    {
      const ScopedRequestDeadline unbounded(kNoDeadline);
      EXPECT_EQ(CurrentRequestDeadlineMs(), kNoDeadline);
      EXPECT_FALSE(RequestDeadlinePassed());
    }
    EXPECT_EQ(CurrentRequestDeadlineMs(), kStartMs + 500);
    int64_t other_thread = 1;
    std::thread([&] { other_thread = CurrentRequestDeadlineMs(); }).join();
    EXPECT_EQ(other_thread, kNoDeadline);
  }
  EXPECT_EQ(CurrentRequestDeadlineMs(), kNoDeadline);
}

// The deadline is a point of the monotonic clock: it passes when that clock reaches it, and a
// request past it is told so with EAGAIN and what it waited for.
TEST_F(RequestDeadlineTest, PassesWithTheMonotonicClock) {
  const ScopedRequestDeadline deadline(kStartMs + 100);
  EXPECT_FALSE(RequestDeadlinePassed());
  ThrowIfRequestDeadlinePassed("nothing yet");
  SetFakeTimeMs(kStartMs + 99);
  EXPECT_FALSE(RequestDeadlinePassed());
  SetFakeTimeMs(kStartMs + 100);
  EXPECT_TRUE(RequestDeadlinePassed());
  try {
    ThrowIfRequestDeadlinePassed("the size update of f");
    FAIL() << "no exception";
  } catch (const RequestDeadlineExceededException& e) {
    EXPECT_EQ(e.GetErrno(), EAGAIN);
    EXPECT_THAT(e.what(), HasSubstr("the size update of f"));
  }
}

// A wait for other threads' work ends at a deadline that has passed without waiting, and
// otherwise returns when it is woken; without a deadline it waits as long as it takes.
TEST_F(RequestDeadlineTest, WaitsEndAtTheDeadline) {
  Mutex mutex;
  ConditionVariable condition;
  bool done = false;
  std::thread waker([&] {
    MutexLock lock(&mutex);
    done = true;
    condition.NotifyAll();
  });
  {
    const ScopedRequestDeadline far(kStartMs + 3600000);
    MutexLock lock(&mutex);
    while (!done) ASSERT_TRUE(WaitUntilRequestDeadline(&condition, &lock));
  }
  waker.join();
  {
    const ScopedRequestDeadline passed(kStartMs);
    MutexLock lock(&mutex);
    EXPECT_FALSE(WaitUntilRequestDeadline(&condition, &lock));
  }
  done = false;
  std::thread late_waker([&] {
    MutexLock lock(&mutex);
    done = true;
    condition.NotifyAll();
  });
  {
    MutexLock lock(&mutex);
    while (!done) ASSERT_TRUE(WaitUntilRequestDeadline(&condition, &lock));
  }
  late_waker.join();
}


// A pause between two tries ends at the deadline: whole while the deadline is further than the
// pause, cut to what is left when it is nearer, nothing once it has passed; without a deadline
// the whole pause.
TEST_F(RequestDeadlineTest, PausesEndAtTheDeadline) {
  struct Case {
    const char* name;
    int64_t deadline_ms;
    int64_t now_ms;
    int64_t pause_ms;
    int64_t expected_ms;
  };
  const Case cases[] = {
      {"no deadline", kNoDeadline, kStartMs, 1000, 1000},
      {"far deadline", kStartMs + 5000, kStartMs, 1000, 1000},
      {"near deadline", kStartMs + 5000, kStartMs + 4700, 1000, 300},
      {"at the deadline", kStartMs + 5000, kStartMs + 5000, 1000, 0},
      {"past the deadline", kStartMs + 5000, kStartMs + 9000, 1000, 0},
      {"no pause", kStartMs + 5000, kStartMs, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFakeTimeMs(c.now_ms);
    const ScopedRequestDeadline deadline(c.deadline_ms);
    EXPECT_EQ(PauseWithinRequestDeadlineMs(c.pause_ms), c.expected_ms);
  }
  // The sleep is the pause: past the deadline it returns at once, even for an hour's pause.
  SetFakeTimeMs(kStartMs + 10);
  const ScopedRequestDeadline passed(kStartMs);
  SleepWithinRequestDeadline(3600000);
}
}  // namespace
}  // namespace norvane
