/*
 * Runs a Semaphore through counting, blocking and overflow. Waits happen on a second thread, which
 * reports progress through atomics. Where a wait has to block, AwaitSleeping watches that thread
 * by its id before the test goes on.
 */
#include "client/sync/semaphore.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/base/process.h"
#include "test/client/sync/thread_state.h"

namespace norvane {
namespace {

using testing::AwaitSleeping;

std::atomic<int> signals_handled{0};
void CountSignal(int) {
  signals_handled.fetch_add(1);
}

TEST(SemaphoreTest, InitialCountIsConsumedWithoutPost) {
  Semaphore semaphore(2);
  std::atomic<int> waits_passed{0};
  std::thread waiter([&] {
    semaphore.Wait();
    ++waits_passed;
    semaphore.Wait();
    ++waits_passed;
    // The two waits took the count from 2 to 0; this post makes it 1 for the third wait.
    semaphore.Post();
    semaphore.Wait();
    ++waits_passed;
  });
  // Polling with a limit turns a wrongly blocked wait into a failed check instead of a hang in
  // join.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waits_passed.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(waits_passed.load(), 3);
  // A wait that blocked is released, so that the test ends.
  for (int i = waits_passed.load(); i < 3; ++i) semaphore.Post();
  waiter.join();
}

TEST(SemaphoreTest, WaitBlocksUntilPostAndSignalsDoNotEndIt) {
  struct sigaction action = {};
  action.sa_handler = &CountSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous;
  // The default action of SIGUSR1 ends the process, so the handler must be installed before the
  // signal is sent.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Semaphore semaphore(0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    tid = GetThreadId();
    semaphore.Wait();
    done = true;
  });
  while (tid.load() == 0) std::this_thread::yield();
  AwaitSleeping(tid);

  // Read before sending, so that the handler's increment cannot be missed.
  int handled_before = signals_handled.load();
  ASSERT_EQ(SendSignalToThread(tid, SIGUSR1), 0);
  while (signals_handled.load() == handled_before) std::this_thread::yield();
  AwaitSleeping(tid);  // back in the wait after the interruption
  EXPECT_FALSE(done.load());

  semaphore.Post();
  waiter.join();
  EXPECT_TRUE(done.load());
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SemaphoreDeathTest, PostBeyondTheLimitIsFatal) {
  // The count starts at its maximum, where sem_post returns -1 instead of counting further.
  EXPECT_DEATH(
      {
        Semaphore semaphore(SEM_VALUE_MAX);
        semaphore.Post();
      },
      "Assertion has failed post_result == 0: -1");
}

}  // namespace
}  // namespace norvane
