#include "client/rpc/health/global_clock.h"

#include <atomic>

#include "client/base/clock.h"

namespace norvane {
namespace {

// Global time without a registry: the coarse monotonic clock with the offset that made it equal
// to the wall clock when the clock was made, so that later steps of the wall clock are not seen.
class LocalGlobalClock : public GlobalClock {
 public:
  LocalGlobalClock()
      : drift_ms_((GetClock()->SystemCoarseNowNs() - GetClock()->SteadyCoarseNowNs()) / 1000000) {}

  int64_t GetGlobalTimeMillis() override { return GetClock()->GetSteadyCoarseTimeMs() + drift_ms_; }

 private:
  const int64_t drift_ms_;
};

std::atomic<GlobalClock*> installed{nullptr};

}  // namespace

GlobalClock* GlobalClock::GetInstance() {
  if (GlobalClock* instance = installed.load()) {
    return instance;
  }
  static LocalGlobalClock local;
  return &local;
}

GlobalClock* GlobalClock::SetInstance(GlobalClock* instance) {
  return installed.exchange(instance);
}

}  // namespace norvane
