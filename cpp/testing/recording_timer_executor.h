// RecordingTimerExecutor: a timer service for tests that only records what it is asked to
// schedule, so that a test runs delayed work itself (RunTimerNow) and the process's timer wheel
// stands still while a fake clock jumps. Install it with ScopedDefaultTimer.
//
// Thread safety: Schedule may be called from any thread; the readers take the same lock.

#ifndef NORVANE_TESTING_RECORDING_TIMER_EXECUTOR_H_
#define NORVANE_TESTING_RECORDING_TIMER_EXECUTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/threads/registered_timer.h"

namespace norvane::testing {

class RecordingTimerExecutor : public TimerExecutor {
 public:
  struct Scheduled {
    std::shared_ptr<RegisteredTimer> timer;
    int64_t delay_ms;
  };

  void Start() override {}
  void Stop() override {}
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override {
    timer->Reschedule(call_after_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.push_back({timer, call_after_ms});
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, int64_t>> GetTimers() override { return {}; }

  // Everything scheduled so far, in order.
  std::vector<Scheduled> scheduled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_;
  }
  // What was scheduled under `name`, in order.
  std::vector<Scheduled> Get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Scheduled> found;
    for (const Scheduled& entry : scheduled_) {
      if (name == entry.timer->name()) found.push_back(entry);
    }
    return found;
  }
  // The first timer scheduled under `name`, or null.
  std::shared_ptr<RegisteredTimer> Find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Scheduled& entry : scheduled_) {
      if (name == entry.timer->name()) return entry.timer;
    }
    return nullptr;
  }
  // Waits until `count` timers of `name` were scheduled; false after `timeout_ms`.
  bool WaitFor(const std::string& name, size_t count, int64_t timeout_ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      size_t found = 0;
      for (const Scheduled& entry : scheduled_) found += name == entry.timer->name() ? 1 : 0;
      return found >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Scheduled> scheduled_;
};

// Runs a scheduled timer's callback now, as the timer service would when it falls due.
inline void RunTimerNow(RegisteredTimer* timer) {
  timer->Reschedule(0);
  timer->Execute(GetClock()->GetSteadyTimeNs());
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_RECORDING_TIMER_EXECUTOR_H_
