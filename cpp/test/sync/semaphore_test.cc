#include "sync/semaphore.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace norvane {
namespace {

std::atomic<int> signals_handled{0};
void CountSignal(int) {
  signals_handled.fetch_add(1);
}

// The scheduler state letter of a thread of this process ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?'
                                                                            : line[end_of_name + 2];
}

// Returns once the thread sleeps, or has ended.
void AwaitSleeping(pid_t tid) {
  for (char state = ThreadState(tid); state != 'S' && state != '?'; state = ThreadState(tid)) {
    std::this_thread::yield();
  }
}

TEST(SemaphoreTest, InitialCountIsConsumedWithoutPost) {
  Semaphore semaphore(2);
  semaphore.Wait();
  semaphore.Wait();
  semaphore.Post();
  semaphore.Wait();
}

TEST(SemaphoreTest, WaitBlocksUntilPostAndSignalsDoNotEndIt) {
  struct sigaction action = {};
  action.sa_handler = &CountSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous;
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
  EXPECT_DEATH(
      {
        Semaphore semaphore(SEM_VALUE_MAX);
        semaphore.Post();
      },
      "Assertion has failed post_result == 0: -1");
}

}  // namespace
}  // namespace norvane
