#include "rpc/health/time_sync.h"

#include <atomic>

#include "base/clock.h"

namespace norvane {
namespace {

// Global time without a registry: the coarse monotonic clock with the offset that made it equal
// to the wall clock when the clock was made, so that later steps of the wall clock are not seen.
class LocalTimeSync : public TimeSync {
 public:
  LocalTimeSync()
      : drift_ms_((GetClock()->SystemCoarseNowNs() - GetClock()->SteadyCoarseNowNs()) / 1000000) {}

  int64_t GetGlobalTimeMillis() override { return GetClock()->GetSteadyCoarseTimeMs() + drift_ms_; }

 private:
  const int64_t drift_ms_;
};

std::atomic<TimeSync*> installed{nullptr};

}  // namespace

TimeSync* TimeSync::GetInstance() {
  if (TimeSync* instance = installed.load()) {
    return instance;
  }
  static LocalTimeSync local;
  return &local;
}

TimeSync* TimeSync::SetInstance(TimeSync* instance) {
  return installed.exchange(instance);
}

}  // namespace norvane
