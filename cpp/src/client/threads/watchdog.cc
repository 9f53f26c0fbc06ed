#include "client/threads/watchdog.h"

#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"

namespace norvane {

void Watchdog::Start(int64_t timeout_ms, std::function<void()> callback) {
  Start(GetClock()->GetSteadyCoarseTimeMs(), timeout_ms, std::move(callback));
}

void Watchdog::Start(int64_t start_ms, int64_t timeout_ms, std::function<void()> callback) {
  std::function<void()> previous;
  MutexLock lock(&mutex_);
  previous = std::move(timeout_cb_);
  timeout_cb_ = std::move(callback);
  timed_out_ = false;
  start_ms_ = start_ms;
  timeout_ms_ = timeout_ms;
}

bool Watchdog::MaybeMarkTimedOut(int64_t now_ms) {
  std::function<void()> callback;
  {
    MutexLock lock(&mutex_);
    if (timed_out_ || timeout_ms_ <= 0 || start_ms_ + timeout_ms_ >= now_ms) {
      return false;
    }
    timed_out_ = true;
    CHECK(timeout_cb_);
    callback = std::move(timeout_cb_);
    timeout_cb_ = nullptr;
    LOG(ERROR) << "Watchdog timed out!";
  }
  callback();
  return true;
}

void Watchdog::Stop() {
  Stop(GetClock()->GetSteadyCoarseTimeMs());
}

void Watchdog::Stop(int64_t now_ms) {
  MaybeMarkTimedOut(now_ms);
  MutexLock lock(&mutex_);
  if (timed_out_) {
    throw WatchdogException(start_ms_, timeout_ms_);
  }
  timeout_ms_ = 0;
}

bool Watchdog::IsTimedOut() {
  return IsTimedOut(GetClock()->GetSteadyCoarseTimeMs());
}

bool Watchdog::IsTimedOut(int64_t now_ms) {
  MaybeMarkTimedOut(now_ms);
  MutexLock lock(&mutex_);
  return timed_out_;
}

int64_t Watchdog::GetElapsedMs() {
  const int64_t now = GetClock()->GetSteadyCoarseTimeMs();
  MutexLock lock(&mutex_);
  return now - start_ms_;
}

int64_t Watchdog::GetTimeoutMs() {
  MutexLock lock(&mutex_);
  return timeout_ms_;
}

}  // namespace norvane
