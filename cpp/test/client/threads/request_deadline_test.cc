#include "client/threads/request_deadline.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/mutex.h"
#include "client/threads/thread_pool_executor.h"
#include "test/client/threads/threads_test_support.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using testing::FakeClockTest;

using RequestDeadlineTest = FakeClockTest;

// A thread serves one request at a time: its deadline is its own, scopes nest and restore what
// they replaced, and a nested scope only brings the deadline closer: none (kNoDeadline) and a
// later one change nothing, so that nothing below the request's entry can unbind what it waits
// for.
TEST_F(RequestDeadlineTest, ScopesNestPerThreadAndNoneClearsTheBound) {
  struct Case {
    const char* name;
    int64_t inner_ms;
    int64_t expected_ms;
  };
  const Case cases[] = {
      {"no deadline", kNoDeadline, kStartMs + 500},
      {"a later deadline", kStartMs + 900, kStartMs + 500},
      {"the same deadline", kStartMs + 500, kStartMs + 500},
      {"an earlier deadline", kStartMs + 200, kStartMs + 200},
  };
  EXPECT_EQ(CurrentRequestDeadlineMs(), kNoDeadline);
  EXPECT_FALSE(ServesRequest());
  {
    const ScopedRequestDeadline outer(kStartMs + 500);
    EXPECT_TRUE(ServesRequest());
    EXPECT_EQ(CurrentRequestDeadlineMs(), kStartMs + 500);
    EXPECT_EQ(RequesterDeadlineMs(), kStartMs + 500);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
        const ScopedRequestDeadline inner(c.inner_ms);
        EXPECT_EQ(CurrentRequestDeadlineMs(), c.expected_ms);
        EXPECT_TRUE(ServesRequest());
        const ScopedRequestDeadline innermost(kNoDeadline);
        EXPECT_EQ(CurrentRequestDeadlineMs(), c.expected_ms);
      }
      EXPECT_EQ(CurrentRequestDeadlineMs(), kStartMs + 500);
    }
    int64_t other_thread = 1;
    bool other_serves = true;
    std::thread([&] {
      other_thread = CurrentRequestDeadlineMs();
      other_serves = ServesRequest();
    }).join();
    EXPECT_EQ(other_thread, kNoDeadline);
    EXPECT_FALSE(other_serves);
  }
  EXPECT_EQ(CurrentRequestDeadlineMs(), kNoDeadline);
  EXPECT_FALSE(ServesRequest());
  // Without a request, a scope of none makes the thread serve none.
  const ScopedRequestDeadline none(kNoDeadline);
  EXPECT_FALSE(ServesRequest());
}

// Work handed to the background runs as such on a thread of its own: its bound is its own (none,
// or what it was given), the client's stop deadline once one is set, never that of the request
// that handed it over, whose deadline stays known for the waits before the work begins (and is
// brought closer by the work's own bound and the stop). The stop, which the removal of the last
// export sets, binds every thread: a request's, whose deadline it brings closer, and one that runs
// no marked work, whose waits it ends, so that no wait or retry loop of the client outlasts it.
TEST_F(RequestDeadlineTest, BackgroundWorkHasABoundOfItsOwnAndTheStopBindsEveryThread) {
  struct Case {
    const char* name;
    int64_t own_ms;
    int64_t stop_ms;
    int64_t expected_ms;
    int64_t request_ms;  // a request's bound, its deadline kStartMs + 1000
  };
  const Case cases[] = {
      {"no bound, no stop", kNoDeadline, kNoDeadline, kNoDeadline, kStartMs + 1000},
      {"its own bound", kStartMs + 700, kNoDeadline, kStartMs + 700, kStartMs + 1000},
      {"the stop", kNoDeadline, kStartMs + 300, kStartMs + 300, kStartMs + 300},
      {"its own bound before the stop", kStartMs + 200, kStartMs + 300, kStartMs + 200,
       kStartMs + 300},
      {"the stop before its own bound", kStartMs + 700, kStartMs + 300, kStartMs + 300,
       kStartMs + 300},
      {"the stop before the requester's deadline", kNoDeadline, kStartMs + 50, kStartMs + 50,
       kStartMs + 50},
  };
  const auto lift = [] { SetClientStopDeadlineMs(kNoDeadline); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClientStopDeadlineMs(c.stop_ms);
    std::thread([&] {
      const ScopedBackgroundWork background("the test's work", c.own_ms, kStartMs + 100);
      EXPECT_TRUE(RunsBackgroundWork());
      EXPECT_FALSE(ServesRequest());
      EXPECT_EQ(CurrentRequestDeadlineMs(), c.expected_ms);
      EXPECT_EQ(RequesterDeadlineMs(), std::min(c.expected_ms == kNoDeadline
                                                    ? kStartMs + 100
                                                    : c.expected_ms,
                                                kStartMs + 100));
      EXPECT_EQ(CurrentThreadBound().deadline_ms(), c.expected_ms);
    }).join();
    {
      const ScopedRequestDeadline request(kStartMs + 1000);
      EXPECT_EQ(CurrentRequestDeadlineMs(), c.request_ms);
      EXPECT_EQ(RequesterDeadlineMs(), c.request_ms);
    }
    // A thread that runs no marked work.
    EXPECT_EQ(CurrentRequestDeadlineMs(), c.stop_ms);
    EXPECT_EQ(RequesterDeadlineMs(), c.stop_ms);
    lift();
  }
  // A bound taken before the stop (a task group's) includes the stop set after it.
  const ThreadBound taken = [] {
    const ScopedRequestDeadline request(kStartMs + 1000);
    return CurrentThreadBound();
  }();
  SetClientStopDeadlineMs(kStartMs + 300);
  EXPECT_EQ(taken.deadline_ms(), kStartMs + 300);
  lift();
  EXPECT_EQ(taken.deadline_ms(), kStartMs + 1000);
  // A stop deadline is only brought closer, and none lifts it.
  SetClientStopDeadlineMs(kStartMs + 500);
  SetClientStopDeadlineMs(kStartMs + 900);
  EXPECT_EQ(ClientStopDeadlineMs(), kStartMs + 500);
  SetClientStopDeadlineMs(kStartMs + 400);
  EXPECT_EQ(ClientStopDeadlineMs(), kStartMs + 400);
  lift();
  EXPECT_EQ(ClientStopDeadlineMs(), kNoDeadline);
  // The thread's bound comes back after the work.
  std::thread([] {
    { const ScopedBackgroundWork background("the test's work", kStartMs + 5); }
    EXPECT_FALSE(RunsBackgroundWork());
    EXPECT_EQ(CurrentRequestDeadlineMs(), kNoDeadline);
    EXPECT_EQ(RequesterDeadlineMs(), kNoDeadline);
  }).join();
}

// A thread that serves a request never runs background work itself: the request's bound stays
// (no scope clears it), and the trees that check waits end the process, naming the work.
TEST(RequestDeadlineDeathTest, BackgroundWorkOnAThreadThatServesARequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run_inline = [] {
    const ScopedRequestDeadline request(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    const int64_t bound = CurrentRequestDeadlineMs();
    const ScopedBackgroundWork background("the restore of a segment");
    if (CurrentRequestDeadlineMs() != bound || !ServesRequest()) abort();
  };
  if (HeldMutexesKept()) {
    EXPECT_DEATH(run_inline(), "runs work handed to the background \\(the restore of a segment\\)");
  } else {
    run_inline();
  }
}

// In the trees that check waits, a thread the client started that waits for the cluster marked
// neither as serving a request nor as background work ends the process, naming the thread and
// the wait. Marked either way it waits: a request's bound, background work, a task group's
// bound of either kind, a pool's task. A group whose creator runs no marked work leaves the
// thread as it was, and a mark that ended leaves it unmarked again. Threads of others (the
// host's, which the bridge bounds, a test's own) are not the client's to mark.
TEST(RequestDeadlineDeathTest, AThreadOfTheClientWaitsForTheClusterOnlyMarked) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build checks no waits";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs `wait` on a new thread "N-probe", one the client started when `client`.
  const auto on_thread = [](bool client, void (*wait)()) {
    std::thread([client, wait] {
      pthread_setname_np(pthread_self(), "N-probe");
      std::optional<ScopedClientThread> client_thread;
      if (client) client_thread.emplace("a probe of the test");
      EXPECT_EQ(IsClientThread(), client);
      wait();
    }).join();
  };
  static constexpr char kWait[] = "a probe's answer";
  struct Case {
    const char* name;
    bool client;
    void (*wait)();
  };
  const Case marked[] = {
      {"a request's thread", true,
       [] {
         const ScopedRequestDeadline request(GetClock()->GetSteadyCoarseTimeMs() + 60000);
         CheckBoundAtClusterWait(kWait);
       }},
      {"background work", true,
       [] {
         const ScopedBackgroundWork background("the probe's work");
         CheckBoundAtClusterWait(kWait);
       }},
      {"a task group's request bound", true,
       [] {
         ThreadBound bound;
         std::thread([&bound] {
           const ScopedRequestDeadline request(GetClock()->GetSteadyCoarseTimeMs() + 60000);
           bound = CurrentThreadBound();
         }).join();
         const ScopedThreadBound group(bound);
         CheckBoundAtClusterWait(kWait);
       }},
      {"a thread of others", false, [] { CheckBoundAtClusterWait(kWait); }},
      {"a test's thread with a group of no mark", false,
       [] {
         const ScopedThreadBound group{ThreadBound()};
         CheckBoundAtClusterWait(kWait);
       }},
  };
  for (const Case& c : marked) {
    SCOPED_TRACE(c.name);
    on_thread(c.client, c.wait);
  }
  {
    ThreadPoolExecutor pool("probe", 1);
    pool.Add("a pool's probe", [] { CheckBoundAtClusterWait(kWait); }, 0);
    pool.WaitUntilIdle();
  }
  const char* const unmarked =
      "A thread of the client \\(a probe of the test, thread \"N-probe\"\\) waits for the cluster "
      "\\(a probe's answer\\) marked neither as serving a request nor as background work";
  const Case deaths[] = {
      {"no mark", true, [] { CheckBoundAtClusterWait(kWait); }},
      {"a group of no mark", true,
       [] {
         const ScopedThreadBound group{ThreadBound()};
         CheckBoundAtClusterWait(kWait);
       }},
      {"a mark that ended", true,
       [] {
         { const ScopedBackgroundWork background("the probe's work"); }
         CheckBoundAtClusterWait(kWait);
       }},
  };
  for (const Case& c : deaths) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(on_thread(c.client, c.wait), unmarked);
  }
}

// The deadline is a point of the monotonic clock: it passes when that clock reaches it, and a
// request past it is told so with what it waited for, by a time-out of its own kind (no errno,
// nothing a caller could store as a failure of the data) that names the deadline that ended it:
// its own, or, once the stop's has passed, the client's stop.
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
    EXPECT_EQ(dynamic_cast<const PosixErrorException*>(&e), nullptr);
    EXPECT_FALSE(e.EndedByClientStop());
    EXPECT_THAT(e.what(), HasSubstr("the size update of f"));
  }
  SetClientStopDeadlineMs(kStartMs + 50);
  try {
    ThrowIfRequestDeadlinePassed("the size update of f");
    FAIL() << "no exception";
  } catch (const RequestDeadlineExceededException& e) {
    EXPECT_TRUE(e.EndedByClientStop());
    EXPECT_EQ(e.ended_by(), DeadlineEnded::kClientStop);
  }
  SetClientStopDeadlineMs(kNoDeadline);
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
