// Doubles for the tests of the ping client, the endpoint monitor and its status page: a
// subscriber that records its endpoint events, a global clock set by the test, and a timer
// service on which nothing ever runs.

#ifndef NORVANE_TEST_RPC_HEALTH_ENDPOINT_TEST_SUPPORT_H_
#define NORVANE_TEST_RPC_HEALTH_ENDPOINT_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/health/global_clock.h"
#include "client/net/socket/value_or_error.h"
#include "client/threads/registered_timer.h"

namespace norvane::testing {

// Accepts timers and never runs them, so that a test drives the periodic work itself and the
// process's timer wheel stands still while a fake clock jumps.
class IdleTimerExecutor : public TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void Schedule(const std::shared_ptr<RegisteredTimer>& /*timer*/,
                int64_t /*call_after_ms*/) override {}
  std::vector<std::pair<std::string, int64_t>> GetTimers() override { return {}; }
};

// The global clock at a time the test sets; installed for its life.
class FakeGlobalClock : public GlobalClock {
 public:
  explicit FakeGlobalClock(int64_t now_ms) : now_ms_(now_ms) {
    previous_ = GlobalClock::SetInstance(this);
  }
  ~FakeGlobalClock() override { GlobalClock::SetInstance(previous_); }
  FakeGlobalClock(const FakeGlobalClock&) = delete;
  FakeGlobalClock& operator=(const FakeGlobalClock&) = delete;

  int64_t GetGlobalTimeMillis() override { return now_ms_.load(); }
  void Set(int64_t now_ms) { now_ms_.store(now_ms); }

 private:
  std::atomic<int64_t> now_ms_;
  GlobalClock* previous_ = nullptr;
};

// A connection as the monitor sees it: it records the events it hears and tells the local port
// it is given. Hooks let a test act from inside the calls.
class FakeSubscriber : public rpc::EndpointSubscriber {
 public:
  using Event = std::pair<bool, bool>;  // (alive, restarted)

  explicit FakeSubscriber(std::optional<uint16_t> local_port = std::nullopt)
      : local_port_(local_port) {}

  void OnEndpointEvent(bool alive, bool restarted) override {
    if (on_event) on_event(alive, restarted);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(alive, restarted);
    changed_.notify_all();
  }

  ValueOrError<uint16_t> GetLocalPort() override {
    if (on_local_port) on_local_port();
    if (!local_port_.has_value()) return ValueOrError<uint16_t>::Error("no socket");
    return ValueOrError<uint16_t>::Value(*local_port_);
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool WaitForEvents(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return events_.size() >= count; });
  }

  std::function<void(bool, bool)> on_event;
  std::function<void()> on_local_port;

 private:
  const std::optional<uint16_t> local_port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_RPC_HEALTH_ENDPOINT_TEST_SUPPORT_H_
