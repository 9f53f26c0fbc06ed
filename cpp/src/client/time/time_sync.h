// TimeSync: the process-wide global clock of the client. Expiry times that the registry and the
// other services hand out or compare (capabilities, leases, lock renewals, times set to "now") are
// times of the registry's clock. TimeSync keeps one signed offset, the drift, between the local
// coarse monotonic clock and the registry's clock, measures it when the client starts and every
// 60 seconds with the registry's TimeSource::getGlobalTime, and reads the global time without a
// lock. Until the first accepted measurement the drift makes the global time equal to the local
// wall clock as it stood when the instance was made; later steps of the wall clock are not seen.
//
// The process-wide instance (GetInstance) is also the connection layer's GlobalClock. The client
// object calls Initialize (or LogDisabled) in its start-up and Stop in its shut-down; every other
// component only reads.
//
// Thread-safety: the readers (GetGlobalTimeMillis, GetGlobalTimeSeconds, GlobalToMonotonicMillis)
// take no lock and may run on any thread at any time, also before Initialize and after Stop.
// Initialize, Stop and the periodic update take `mutex_`, never across a wait for an answer;
// answers are handled on the RPC callback executor without it. At most one call is in flight.

#ifndef NORVANE_TIME_TIME_SYNC_H_
#define NORVANE_TIME_TIME_SYNC_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/rpc/health/global_clock.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class RegisteredTimer;
class RpcControl;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace dir {
class GetGlobalTimeRequest;
class GetGlobalTimeResponse;
class TimeSource;
}  // namespace dir

class TimeSync final : public GlobalClock {
 public:
  // The period of the synchronisation and the longest round trip whose answer is used.
  static constexpr int64_t kSyncIntervalMs = 60000;
  static constexpr int64_t kMaxRoundTripNs = 51000000;
  // A drift change larger than this is logged.
  static constexpr int64_t kLoggedDriftChangeMs = 100;

  // The process-wide instance, made on the first call (which also installs it as the
  // GlobalClock and registers "/metrics/global_now_millis"); destroyed at process exit.
  static TimeSync* GetInstance();

  // Takes the drift that makes the global time equal to the wall clock now. The process uses
  // GetInstance(); tests make their own.
  TimeSync();
  // Stop(). REQUIRES: no other thread uses the instance.
  ~TimeSync() override;
  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

  // The coarse monotonic clock plus the drift, in milliseconds since the epoch.
  int64_t GetGlobalTimeMillis() override;
  // GetGlobalTimeMillis() / 1000, truncated toward zero.
  int64_t GetGlobalTimeSeconds();
  // Converts a global time into the monotonic millisecond base of the timers.
  int64_t GlobalToMonotonicMillis(int64_t global_ms);

  // Makes a time source on a channel of `factory` to "registry-client:", synchronises once
  // (waiting for the answer) and starts the periodic timer on the default timer service. A second
  // call while synchronising only logs a warning. When the first call fails its exception leaves
  // here: the timer is not scheduled and the drift keeps its value.
  // REQUIRES: `factory` outlives the next Stop().
  void Initialize(rpc::RpcChannelFactory* factory);
  // Notes that the client runs without synchronisation ("no-timesync").
  void LogDisabled();
  // Ends synchronisation: cancels the timer, waits for a call in flight, deletes the time source.
  // The drift keeps its value. Harmless without Initialize; Initialize may run again afterwards.
  void Stop();

  // The timer's body: sends one asynchronous call unless one is in flight, and re-arms the timer.
  void PerformPeriodicUpdate();
  // Applies one answered call: updates the gauges and, when the answer came within
  // kMaxRoundTripNs and carries a time, the drift.
  void ProcessSyncResponse(const RpcControl& control, const dir::GetGlobalTimeResponse& response);

 private:
  void SendSyncRequestUnmutexed() REQUIRES(mutex_);
  // Completion of an asynchronous call; owns and frees the three objects.
  void SyncResponseHandler(dir::GetGlobalTimeRequest* request, dir::GetGlobalTimeResponse* response,
                           RpcControl* control);

  std::atomic<int64_t> drift_ms_;
  std::shared_ptr<RegisteredTimer> sync_timer_ GUARDED_BY(mutex_);
  // Periodic calls in flight (0 or 1).
  ReferenceCount pending_syncs_;
  Mutex mutex_;
  std::unique_ptr<dir::TimeSource> time_source_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_TIME_TIME_SYNC_H_
