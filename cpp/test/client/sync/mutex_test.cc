#include "client/sync/mutex.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/sync/writer_preferring_locks.h"
#include "test/client/sync/thread_state.h"
#include "testing/main/sanitizers.h"

// These tests drive the lock types themselves the way no caller may: a lock taken on one thread
// and let go on another, the raw lock and unlock of a guard's mutex, a second shared hold. The
// compiler's lock analysis, which checks the callers, is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace norvane {
namespace {

// Runs `body` on another thread while the caller keeps going; joined by Join() or at the end.
class OtherThread {
 public:
  template <typename F>
  explicit OtherThread(F body) : thread_(std::move(body)) {}
  ~OtherThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

TEST(MutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex m;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  OtherThread owner([&] {
    m.lock();
    held = true;
    while (!release) std::this_thread::yield();
    m.unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(m.try_lock());
  release = true;
  owner.Join();
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

TEST(MutexTest, TryLockGuardThrowsAndLeavesTheOwnersLockAlone) {
  Mutex m;
  m.lock();
  std::string what;
  OtherThread other([&] {
    try {
      MutexLock lock(&m, true);
    } catch (const MutexNotAcquiredException& e) {
      what = e.what();
    }
  });
  other.Join();
  EXPECT_EQ(what, "Could not acquire lock");
  EXPECT_FALSE(m.try_lock());  // still held by this thread
  m.unlock();
  {
    MutexLock lock(&m, true);
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(MutexTest, EarlyUnlockReleasesOnce) {
  Mutex m;
  {
    MutexLock lock(&m);
    lock.unlock();
    ASSERT_TRUE(m.try_lock());  // free after the early release...
  }                             // ...and the guard's end does not release it again
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

TEST(MutexTest, AdoptedLockUnlocksAtTheEnd) {
  Mutex m;
  m.lock();
  { AdoptedMutexLock adopted(&m); }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(MutexTest, WorksWithStandardLockableCode) {
  Mutex m;
  ReaderWriterMutex rw;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard<Mutex> lock(m);
        ++counter;
      }
      std::shared_lock<ReaderWriterMutex> shared(rw);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 4000);
}

TEST(MutexDeathTest, SecondEarlyUnlockIsFatal) {
  EXPECT_DEATH(
      {
        Mutex m;
        MutexLock lock(&m);
        lock.unlock();
        lock.unlock();
      },
      "Assertion has failed !unlocked_: \n");
}

TEST(MutexDeathTest, PosixFailureNamesTheCallAndTheError) {
#if defined(NORVANE_THREAD_SANITIZER)
  // ThreadSanitizer intercepts the destruction of a held mutex and reports it first.
  GTEST_SKIP() << "the error is ThreadSanitizer's to report";
#endif
  EXPECT_DEATH(
      {
        auto* m = new Mutex();
        m->lock();
        delete m;  // destroying a held mutex fails with EBUSY
      },
      "Assertion has failed result == 0: pthread_mutex_destroy\\(&mutex_\\) returned 16: 16: ");
}

TEST(TimespecTest, AddMilliseconds) {
  struct Case {
    timespec start;
    int64_t ms;
    timespec expected;
  };
  const std::vector<Case> cases = {
      {{100, 900000000}, 1500, {102, 400000000}},
      {{100, 900000000}, 0, {100, 900000000}},
      {{0, 999999999}, 1, {1, 999999}},
      {{5, 0}, 999, {5, 999000000}},
      {{5, 500000000}, 86400123, {86405, 623000000}},
      {{1, 0}, INT64_MAX / 1000 * 1000, {1 + INT64_MAX / 1000, 0}},
  };
  for (const Case& c : cases) {
    timespec result = AddMillisecondsToTimespec(c.start, c.ms);
    EXPECT_EQ(result.tv_sec, c.expected.tv_sec) << c.ms;
    EXPECT_EQ(result.tv_nsec, c.expected.tv_nsec) << c.ms;
  }
}

TEST(ConditionVariableTest, ZeroTimeoutReturnsFalseAtOnce) {
  Mutex m;
  ConditionVariable cv;
  MutexLock lock(&m);
  EXPECT_FALSE(cv.WaitForMilliseconds(&lock, 0));
  EXPECT_FALSE(cv.WaitForMilliseconds(&lock, -5));
}

TEST(ConditionVariableTest, TimedWaitRunsOutOnTheMonotonicClock) {
  Mutex m;
  ConditionVariable cv;
  MutexLock lock(&m);
  timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  EXPECT_FALSE(cv.WaitForMilliseconds(&lock, 20));
  timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  int64_t waited_ns =
      (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
  EXPECT_GE(waited_ns, 20 * 1000000LL);
}

TEST(ConditionVariableTest, NotifyOneWakesATimedWaiter) {
  Mutex m;
  ConditionVariable cv;
  bool waiting = false;
  bool done = false;
  bool woken = false;
  OtherThread waiter([&] {
    MutexLock lock(&m);
    waiting = true;
    while (!done) {
      woken = cv.WaitForMilliseconds(&lock, 60 * 1000);
    }
  });
  // The waiter gives the mutex up only inside the wait, so holding it with `waiting` set means
  // the waiter is waiting.
  while (true) {
    MutexLock lock(&m);
    if (waiting) {
      done = true;
      cv.NotifyOne();
      break;
    }
  }
  waiter.Join();
  EXPECT_TRUE(woken);
}

TEST(ConditionVariableTest, NotifyAllWakesEveryWaiter) {
  constexpr int kWaiters = 4;
  Mutex m;
  ConditionVariable cv;
  int waiting = 0;
  bool go = false;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      MutexLock lock(&m);
      ++waiting;
      while (!go) cv.Wait(&lock);
      ++woken;
    });
  }
  while (true) {
    MutexLock lock(&m);
    if (waiting == kWaiters) {
      go = true;
      cv.NotifyAll();
      break;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (woken.load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(woken.load(), kWaiters);
  // Waiters that the one notification left asleep are woken one by one, so that the test ends.
  while (woken.load() < kWaiters) {
    MutexLock lock(&m);
    cv.NotifyOne();
  }
  for (std::thread& waiter : waiters) waiter.join();
}

// The wait gives the mutex up and takes it again: another thread can take it meanwhile, and the
// caller holds it when the wait returns. With nothing marked the wait runs its time out.
TEST(LateWakeConditionTest, TimedWaitRunsOutOnTheMonotonicClockAndHoldsTheMutexAgain) {
  Mutex m;
  LateWakeCondition condition;
  MutexLock lock(&m);
  condition.WaitForMilliseconds(&lock, 0);
  condition.WaitForMilliseconds(&lock, -5);
  std::atomic<bool> taken_meanwhile{false};
  OtherThread other([&] {
    MutexLock other_lock(&m);
    taken_meanwhile = true;
  });
  timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  while (!taken_meanwhile.load()) condition.WaitForMilliseconds(&lock, 20);
  other.Join();
  condition.WaitForMilliseconds(&lock, 20);
  timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  const int64_t waited_ns =
      (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
  EXPECT_GE(waited_ns, 20 * 1000000LL);
  std::atomic<bool> free_after_the_wait{true};
  OtherThread probe([&] {
    if (m.try_lock()) {
      m.unlock();
    } else {
      free_after_the_wait = false;
    }
  });
  probe.Join();
  EXPECT_FALSE(free_after_the_wait.load()) << "the wait returned without the mutex";
}

// Every waiter wakes on one mark woken after the mutex is released, rounds over, with waits of
// a minute: a mark that came between a waiter's check and its sleep would leave that waiter
// asleep for the minute, so the rounds would not end in time.
TEST(LateWakeConditionTest, AMarkWokenAfterTheMutexIsReleasedWakesEveryWaiter) {
  constexpr int kRounds = 300;
  constexpr int kWaiters = 3;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    Mutex m;
    LateWakeCondition condition;
    bool go = false;
    int waiting = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        MutexLock lock(&m);
        ++waiting;
        while (!go) condition.WaitForMilliseconds(&lock, 60 * 1000);
      });
    }
    // Some rounds mark before every waiter is in, some after.
    while (true) {
      LateWakeCondition::WakeHandle wake = nullptr;
      {
        MutexLock lock(&m);
        if (waiting < kWaiters && round % 2 == 0) continue;
        go = true;
        wake = condition.Mark();
      }
      LateWakeCondition::Wake(wake);
      break;
    }
    for (std::thread& waiter : waiters) waiter.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The waiter destroys the object that holds the condition as soon as it sees the mark, and the
// notifier wakes it only after that: the wake-up touches nothing of the object (the sanitizers
// report a use after free otherwise). The next round's object may take the same address.
TEST(LateWakeConditionTest, TheWakeUpMayComeAfterTheWaiterDestroyedTheCondition) {
  struct Guarded {
    Mutex m;
    LateWakeCondition condition;
    bool done = false;
  };
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    auto* object = new Guarded;
    std::atomic<bool> destroyed{false};
    std::thread waiter([&] {
      {
        MutexLock lock(&object->m);
        while (!object->done) object->condition.WaitForMilliseconds(&lock, 10);
      }
      delete object;
      destroyed = true;
    });
    LateWakeCondition::WakeHandle wake = nullptr;
    {
      MutexLock lock(&object->m);
      object->done = true;
      wake = object->condition.Mark();
    }
    while (!destroyed.load()) std::this_thread::yield();
    LateWakeCondition::Wake(wake);
    waiter.join();
  }
}

TEST(ReaderWriterMutexTest, ReadersShareWritersExclude) {
  ReaderWriterMutex rw;
  std::atomic<int> readers_in{0};
  std::atomic<bool> release{false};
  std::atomic<bool> writer_in{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      ReaderMutexLock lock(&rw);
      readers_in.fetch_add(1);
      while (!release) std::this_thread::yield();
    });
  }
  while (readers_in.load() < 2) std::this_thread::yield();  // both held at once

  EXPECT_FALSE(rw.try_lock());
  EXPECT_THROW(WriterMutexLock(&rw, true), MutexNotAcquiredException);
  OtherThread writer([&] {
    WriterMutexLock lock(&rw);
    writer_in = true;
  });
  EXPECT_FALSE(writer_in.load());
  release = true;
  for (std::thread& reader : readers) reader.join();
  writer.Join();
  EXPECT_TRUE(writer_in.load());
}

TEST(ReaderWriterMutexTest, TryReadFailsWhileWritten) {
  ReaderWriterMutex rw;
  {
    WriterMutexLock lock(&rw);
    std::atomic<bool> threw{false};
    OtherThread other([&] {
      EXPECT_FALSE(rw.try_lock_shared());
      try {
        ReaderMutexLock reader(&rw, true);
      } catch (const MutexNotAcquiredException&) {
        threw = true;
      }
    });
    other.Join();
    EXPECT_TRUE(threw.load());
  }
  {
    ReaderMutexLock reader(&rw, true);
    ReaderMutexLock another(&rw, true);
  }
  WriterMutexLock writer(&rw, true);
}

// A thread that holds the lock shared and takes it again while a writer waits: the default lock
// lets it in, a writer-preferring one (made while ScopedWriterPreferringLocks lives) does not.
TEST(ReaderWriterMutexTest, ASecondSharedHoldWhileAWriterWaitsDependsOnTheKind) {
  for (const bool prefer_writers : {false, true}) {
    SCOPED_TRACE(prefer_writers ? "writer-preferring" : "default");
    std::optional<ScopedWriterPreferringLocks> kind;
    if (prefer_writers) kind.emplace();
    ReaderWriterMutex rw;
    kind.reset();  // the kind is fixed when the lock is made
    rw.lock_shared();
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> writer_in{false};
    OtherThread writer([&] {
      writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
      WriterMutexLock lock(&rw);
      writer_in = true;
    });
    while (writer_tid.load() == 0) std::this_thread::yield();
    testing::AwaitSleeping(writer_tid.load());
    EXPECT_FALSE(writer_in.load());
    const bool second = rw.try_lock_shared();
    EXPECT_EQ(second, !prefer_writers);
    if (second) rw.unlock_shared();
    rw.unlock_shared();
    writer.Join();
    EXPECT_TRUE(writer_in.load());
  }
}

}  // namespace
}  // namespace norvane
