// Built on its own, not in a unity batch: its NowNs()
// shares its name with that of latency_log.cc.

#include "client/metrics/utilization_monitor.h"

#include "client/base/clock.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr int64_t kScale = int64_t{1} << UtilizationMonitor::ScaleShift();
// A busy time beyond 2^53 - 2 ns (over 104 days between two refreshes) is not plausible: its
// share is dropped.
constexpr int64_t kMaxBusyNs = 9007199254740990;

int64_t NowNs() {
  return GetClock()->GetSteadyTimeNs();
}

}  // namespace

UtilizationMonitor::ScopedBusy::ScopedBusy(UtilizationMonitor* monitor) : monitor_(monitor) {
  monitor_->BeginBusy();
}

UtilizationMonitor::ScopedBusy::ScopedBusy(ScopedBusy&& other) noexcept : monitor_(other.monitor_) {
  other.monitor_ = nullptr;
}

UtilizationMonitor::ScopedBusy& UtilizationMonitor::ScopedBusy::operator=(
    ScopedBusy&& other) noexcept {
  if (this != &other) {
    Adopt(other.monitor_);
    other.monitor_ = nullptr;
  }
  return *this;
}

UtilizationMonitor::ScopedBusy::~ScopedBusy() {
  if (monitor_ != nullptr) {
    monitor_->EndBusy();
  }
}

void UtilizationMonitor::ScopedBusy::Adopt(UtilizationMonitor* monitor) {
  if (monitor_ != nullptr) {
    monitor_->EndBusy();
  }
  monitor_ = monitor;
}

void UtilizationMonitor::BeginBusy() {
  if (active_.fetch_add(1) <= 0 && !IsBusy()) {
    busy_start_ns_.store(NowNs());
  }
}

void UtilizationMonitor::EndBusy() {
  const int32_t before = active_.fetch_sub(1);
  if (before <= 0) {
    // No scope is open: the call has no BeginBusy and would count time that was not busy.
    active_.fetch_add(1);
    return;
  }
  if (before == 1 && busy_end_ns_.load() <= busy_start_ns_.load()) {
    const int64_t end = NowNs();
    busy_end_ns_.store(end);
    busy_total_ns_.fetch_add(end - busy_start_ns_.load());
  }
}

void UtilizationMonitor::Refresh() {
  const int64_t now = NowNs();
  if (now == last_refresh_ns_) {
    LOG(WARNING) << "UtilizationMonitor::Refresh called too fast, ignoring refresh";
    return;
  }
  if (IsBusy()) {
    busy_total_ns_.fetch_add(now - busy_start_ns_.load());
    busy_start_ns_.store(now);
  }
  const int64_t dt = now - last_refresh_ns_;
  const int64_t busy = busy_total_ns_.load() - busy_total_at_refresh_ns_;
  const __int128 share = (static_cast<__int128>(busy) * kScale + dt / 2) / dt;
  if (share >= 0 && share <= kScale && busy <= kMaxBusyNs) {
    utilization_.store((utilization_.load() + 4 * static_cast<int64_t>(share) + 2) / 5);
  }
  last_refresh_ns_ = now;
  busy_total_at_refresh_ns_ = busy_total_ns_.load();
}

double UtilizationMonitor::GetUtilizationRatio() const {
  return static_cast<double>(utilization_.load()) / kScale;
}

}  // namespace norvane
