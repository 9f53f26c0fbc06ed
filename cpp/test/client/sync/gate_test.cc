#include "client/sync/gate.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/sync/mutex.h"
#include "test/client/sync/thread_state.h"

// The tests take and leave the gate on several threads and check entries that fail, which the
// compiler's lock analysis of callers refuses: it is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace norvane {
namespace {

int64_t NowMs() { return GetClock()->GetSteadyCoarseTimeMs(); }

// A deadline that passes soon.
int64_t Soon() { return NowMs() + 150; }

// Runs `body` on a thread of its own; its result (whether it entered) is ready once it returns.
// `tid` receives the thread's id for thread_state.h.
class Attempt {
 public:
  explicit Attempt(std::function<bool()> body)
      : thread_([this, body = std::move(body)] {
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          started_.set_value();
          done_.set_value(body());
        }) {
    started_.get_future().wait();
  }
  ~Attempt() { thread_.join(); }
  bool Returned() {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  bool Result() { return result_.get(); }
  // Until the thread sleeps (in the gate's wait), or has ended.
  void WaitUntilAsleep() { testing::AwaitSleeping(tid_); }

 private:
  std::promise<void> started_;
  std::promise<bool> done_;
  std::future<bool> result_ = done_.get_future();
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST(GateTest, AloneEntriesExcludeEachOtherAndAFailedOneEntersNothing) {
  Gate gate;
  ASSERT_TRUE(gate.Enter(kNoDeadline));
  EXPECT_TRUE(gate.AloneInside());
  EXPECT_FALSE(gate.TryEnter());
  const int64_t started = NowMs();
  EXPECT_FALSE(gate.Enter(Soon()));
  EXPECT_GE(NowMs() - started, 100);
  EXPECT_FALSE(gate.EnterShared(NowMs()));
  // The failed entries left nothing: one leave frees the gate for every kind of entry.
  gate.Leave();
  EXPECT_FALSE(gate.AloneInside());
  EXPECT_FALSE(gate.EnteredOrAwaited());
  ASSERT_TRUE(gate.EnterShared(kNoDeadline));
  ASSERT_TRUE(gate.EnterShared(NowMs() + 1000));
  gate.LeaveShared();
  gate.LeaveShared();
  ASSERT_TRUE(gate.TryEnter());
  gate.Leave();
}

TEST(GateTest, AnEntryAloneWaitsForTheSharedInsideAndHoldsOffThoseThatComeAfterIt) {
  Gate gate;
  ASSERT_TRUE(gate.EnterShared(kNoDeadline));
  Attempt closer([&] { return gate.Enter(kNoDeadline); });
  while (!gate.EnteredOrAwaited()) std::this_thread::yield();
  // Shared entries that come after the waiting closer wait for it; so do those giving way.
  EXPECT_FALSE(gate.EnterShared(Soon()));
  EXPECT_FALSE(gate.EnterGivingWay(Soon()));
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_FALSE(closer.Returned());
  gate.LeaveShared();
  EXPECT_TRUE(closer.Result());
  EXPECT_TRUE(gate.AloneInside());
  gate.Leave();
}

TEST(GateTest, ACloserThatRunsOutOfTimeLetsTheEntriesItHeldOffGo) {
  Gate gate;
  ASSERT_TRUE(gate.EnterShared(kNoDeadline));
  Attempt closer([&] { return gate.Enter(Soon()); });
  while (!gate.EnteredOrAwaited()) std::this_thread::yield();
  Attempt writer([&] { return gate.EnterShared(kNoDeadline); });
  writer.WaitUntilAsleep();
  EXPECT_FALSE(closer.Result());
  EXPECT_TRUE(writer.Result());
  gate.LeaveShared();
  gate.LeaveShared();
  EXPECT_FALSE(gate.EnteredOrAwaited());
}

TEST(GateTest, AnEntryGivingWayGoesAfterTheEntriesAloneThatWait) {
  Gate gate;
  // Held giving way itself, so that the hint below tells when the section waits.
  ASSERT_TRUE(gate.EnterGivingWay(kNoDeadline));
  // A call-out waits first, a section after it: the section goes first.
  std::atomic<int> order{0};
  std::atomic<int> call_out_turn{0};
  std::atomic<int> section_turn{0};
  Attempt call_out([&] {
    const bool entered = gate.EnterGivingWay(kNoDeadline);
    call_out_turn = ++order;
    gate.Leave();
    return entered;
  });
  call_out.WaitUntilAsleep();
  Attempt section([&] {
    const bool entered = gate.Enter(kNoDeadline);
    section_turn = ++order;
    gate.Leave();
    return entered;
  });
  while (!gate.EnteredOrAwaited()) std::this_thread::yield();
  gate.Leave();
  EXPECT_TRUE(section.Result());
  EXPECT_TRUE(call_out.Result());
  EXPECT_EQ(section_turn, 1);
  EXPECT_EQ(call_out_turn, 2);
}

TEST(GateTest, TheHintsTellAnEntryGivingWayFromOneThatTakesItsTurn) {
  Gate gate;
  ASSERT_TRUE(gate.EnterGivingWay(kNoDeadline));
  EXPECT_TRUE(gate.AloneInside());
  EXPECT_FALSE(gate.EnteredOrAwaited());
  gate.Leave();
  ASSERT_TRUE(gate.TryEnter());
  EXPECT_TRUE(gate.EnteredOrAwaited());
  gate.Leave();
}

TEST(GateTest, AwaitingNoneAloneWaitsForTheOneInsideAloneOnly) {
  Gate gate;
  ASSERT_TRUE(gate.EnterShared(kNoDeadline));
  EXPECT_TRUE(gate.AwaitNoneAlone(NowMs()));
  gate.LeaveShared();
  ASSERT_TRUE(gate.Enter(kNoDeadline));
  EXPECT_FALSE(gate.AwaitNoneAlone(Soon()));
  Attempt waiter([&] { return gate.AwaitNoneAlone(kNoDeadline); });
  waiter.WaitUntilAsleep();
  EXPECT_FALSE(waiter.Returned());
  gate.Leave();
  EXPECT_TRUE(waiter.Result());
  // It entered nothing.
  ASSERT_TRUE(gate.TryEnter());
  gate.Leave();
}

// A thread asleep at the gate until a deadline is counted among the threads waiting until a
// deadline while it sleeps, whatever way it waits; one that waits for good is not.
TEST(GateTest, WaitsUntilADeadlineAreCountedWhileTheyLast) {
  Gate gate;
  const int32_t before = ThreadsWaitingUntilADeadline();
  ASSERT_TRUE(gate.Enter(kNoDeadline));
  Attempt for_good([&] { return gate.AwaitNoneAlone(kNoDeadline); });
  for_good.WaitUntilAsleep();
  EXPECT_EQ(ThreadsWaitingUntilADeadline(), before);
  const int64_t deadline_ms = NowMs() + 600000;
  Attempt alone([&] {
    if (!gate.Enter(deadline_ms)) return false;
    gate.Leave();
    return true;
  });
  Attempt shared([&] {
    if (!gate.EnterShared(deadline_ms)) return false;
    gate.LeaveShared();
    return true;
  });
  alone.WaitUntilAsleep();
  shared.WaitUntilAsleep();
  EXPECT_EQ(ThreadsWaitingUntilADeadline(), before + 2);
  gate.Leave();
  EXPECT_TRUE(alone.Result());
  EXPECT_TRUE(shared.Result());
  EXPECT_TRUE(for_good.Result());
  EXPECT_EQ(ThreadsWaitingUntilADeadline(), before);
}

TEST(GateTest, AScopeThatRunsOutOfTimeThrowsWhatItWaitedFor) {
  Gate gate;
  {
    const GateScope held(&gate, kNoDeadline, [] { return std::string("never asked"); });
    try {
      const SharedGateScope passing(&gate, Soon(), [] { return std::string("the write gate"); });
      ADD_FAILURE() << "entered a gate held alone";
    } catch (const RequestDeadlineExceededException& e) {
      EXPECT_STREQ(e.what(),
                   "The request's time on the cluster ran out waiting for the write gate");
    }
    EXPECT_THROW(GateScope(&gate, NowMs(), [] { return std::string("a turn"); },
                           GateScope::Entry::kGivingWay),
                 RequestDeadlineExceededException);
  }
  EXPECT_FALSE(gate.AloneInside());
  const SharedGateScope passing(&gate, kNoDeadline, [] { return std::string(); });
}

TEST(GateDeathTest, AnEntryWithAMutexHeldEndsTheProcessNamingWhereItWasTaken) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build keeps no held mutexes";
  EXPECT_DEATH(
      {
        Gate gate;
        Mutex mutex;
        MutexLock lock(&mutex);
        (void)gate.AwaitNoneAlone(kNoDeadline);
      },
      "A thread waits for the cluster \\(Gate::AwaitNoneAlone\\) holding 1 mutex\\(es\\):\n"
      "  taken in TestBody at .*cpp/test/client/sync/gate_test.cc:[0-9]+");
}

TEST(HeldMutexTest, TheLockTypesCountWhatTheThreadHolds) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build keeps no held mutexes";
  Mutex first;
  Mutex second;
  EXPECT_EQ(HeldMutexCount(), 0);
  {
    MutexLock one(&first);
    ASSERT_TRUE(second.try_lock());
    EXPECT_EQ(HeldMutexCount(), 2);
    // Let go in another order than taken.
    one.unlock();
    EXPECT_EQ(HeldMutexCount(), 1);
    second.unlock();
  }
  EXPECT_EQ(HeldMutexCount(), 0);
  // A condition's wait gives the mutex back for its duration only.
  ConditionVariable condition;
  MutexLock lock(&first);
  condition.WaitForMilliseconds(&lock, 1);
  EXPECT_EQ(HeldMutexCount(), 1);
  LateWakeCondition late;
  late.WaitForMilliseconds(&lock, 1);
  EXPECT_EQ(HeldMutexCount(), 1);
  // Another thread's holds are its own.
  std::thread([] { EXPECT_EQ(HeldMutexCount(), 0); }).join();
}

}  // namespace
}  // namespace norvane
