// Runs test bodies on threads of their own with a time limit, so that a deadlock or a lost
// wake-up fails the test program instead of stopping the test run.

#ifndef NORVANE_TEST_EC_SEGMENT_BOUNDED_THREADS_H_
#define NORVANE_TEST_EC_SEGMENT_BOUNDED_THREADS_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace norvane {
namespace testing {

// Runs `bodies` on threads of their own and joins them. A run that does not end within `limit`
// ends the test program with a message naming `what` (a hung thread cannot be joined).
inline void RunBoundedThreads(const std::vector<std::function<void()>>& bodies,
                              std::chrono::seconds limit, const char* what) {
  struct Finished {
    std::mutex mutex;
    std::condition_variable cond;
    size_t count = 0;
  };
  auto finished = std::make_shared<Finished>();
  std::vector<std::thread> threads;
  for (const std::function<void()>& body : bodies) {
    threads.emplace_back([body, finished] {
      body();
      std::lock_guard<std::mutex> lock(finished->mutex);
      ++finished->count;
      finished->cond.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(finished->mutex);
  if (!finished->cond.wait_for(lock, limit, [&] { return finished->count == bodies.size(); })) {
    std::fprintf(stderr, "%s did not end within %lld s: hung\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace testing
}  // namespace norvane

#endif  // NORVANE_TEST_EC_SEGMENT_BOUNDED_THREADS_H_
