// Helpers of the pool, timer and task tests: reading process-wide metrics by name, waiting for
// events without sleeping, reading the log lines written since a mark, and a fixture that runs a
// test on the fake clock.

#ifndef NORVANE_TEST_THREADS_THREADS_TEST_SUPPORT_H_
#define NORVANE_TEST_THREADS_THREADS_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "test/client/log/log_capture.h"

namespace norvane::testing {

// The registered metric `name` as an `M`; fails the test when it is missing or of another kind.
template <typename M>
M* FindMetric(const std::string& name) {
  MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  auto it = snapshot.find(name);
  EXPECT_NE(it, snapshot.end()) << name;
  if (it == snapshot.end()) {
    return nullptr;
  }
  M* metric = dynamic_cast<M*>(it->second);
  EXPECT_NE(metric, nullptr) << name;
  return metric;
}

// The row `pool` of the executor gauge `name`.
inline int64_t PoolGauge(const std::string& name, const std::string& pool) {
  auto* gauge = FindMetric<GaugeMapMetric<std::string, 1>>(name);
  return gauge == nullptr ? -1 : gauge->Get({pool});
}

inline int64_t GaugeValue(const std::string& name) {
  auto* gauge = FindMetric<GaugeMetric>(name);
  return gauge == nullptr ? -1 : gauge->Get();
}

// A gate that threads wait at until it is opened, and that counts arrivals.
class ArrivalGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts the arrival, then waits until the gate is open.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitForArrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

// Counts events; waiters block until a number is reached.
class EventCounter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }
  // As WaitFor, but gives up after `timeout`: false when the count was not reached by then.
  bool WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The log lines (levels 0 to 6) written since the mark was taken.
class LogMark {
 public:
  LogMark() : mark_(CapturingHook::Installed().Mark()) {}
  std::vector<std::string> Lines() const { return CapturingHook::Installed().LinesSince(mark_); }
  // The lines that contain `text`.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  size_t mark_;
};

// Runs the test on a fake clock that starts at `kStartMs`. The test must end every thread it
// started before it returns: the real clock replaces the fake one in TearDown.
class FakeClockTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 1000000;

  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  void TearDown() override { UseRealClock(); }
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_THREADS_THREADS_TEST_SUPPORT_H_
