#include "client/time/time_sync.h"

#include <cstdlib>
#include <utility>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"
#include "pbrpc/RPC.pb.h"
#include "registry/TIMESOURCE.client.h"
#include "registry/TIMESOURCE.pb.h"

namespace norvane {
namespace {

GaugeMetric currentDrift("/timesync/current_drift", "Current drift vs registry clock");
GaugeMetric lastSyncRtt("/timesync/last_sync_rtt", "RTT for last sync rpc");
GaugeMetric lastSync("/timesync/last_sync", "Last successful sync");

CallbackMetric localNowMillis("/metrics/local_now_millis", "Current timestamp in milliseconds", [] {
  metrics::ValueSample sample;
  const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
  sample.set_double_value(static_cast<double>(now_ms));
  sample.set_timestamp_millis(now_ms);
  return sample;
});

CallbackMetric monotonicNowMillis(
    "/metrics/monotonic_now_millis", "Current monotonic timestamp in milliseconds", [] {
      metrics::ValueSample sample;
      sample.set_double_value(static_cast<double>(GetClock()->GetSteadyCoarseTimeMs()));
      sample.set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
      return sample;
    });

}  // namespace

TimeSync* TimeSync::GetInstance() {
  // Destroyed at exit after the metric below, which reads it (statics die in reverse order).
  static TimeSync instance;
  static CallbackMetric globalNowMillis(
      "/metrics/global_now_millis", "Current timestamp in milliseconds", [] {
        metrics::ValueSample sample;
        sample.set_double_value(static_cast<double>(instance.GetGlobalTimeMillis()));
        sample.set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
        return sample;
      });
  static const bool installed = [] {
    GlobalClock::SetInstance(&instance);
    return true;
  }();
  (void)installed;
  return &instance;
}

TimeSync::TimeSync()
    : drift_ms_((GetClock()->SystemCoarseNowNs() - GetClock()->SteadyCoarseNowNs()) / 1000000) {}

TimeSync::~TimeSync() {
  Stop();
  // Readers of the process-wide GlobalClock go back to the local clock.
  if (GlobalClock::GetInstance() == this) GlobalClock::SetInstance(nullptr);
}

int64_t TimeSync::GetGlobalTimeMillis() {
  return GetClock()->GetSteadyCoarseTimeMs() + drift_ms_.load();
}

int64_t TimeSync::GetGlobalTimeSeconds() {
  return GetGlobalTimeMillis() / 1000;
}

int64_t TimeSync::GlobalToMonotonicMillis(int64_t global_ms) {
  return global_ms - drift_ms_.load();
}

void TimeSync::Initialize(rpc::RpcChannelFactory* factory) {
  dir::TimeSource* source = nullptr;
  {
    MutexLock lock(&mutex_);
    if (time_source_ != nullptr) {
      LOG(WARNING) << "TimeSync is already initialized";
      return;
    }
    LOG(INFO) << "TimeSync is running and remote sync every " << kSyncIntervalMs / 1000
              << " seconds";
    time_source_ =
        std::make_unique<dir::TimeSource>(factory->CreateChannel({"registry-client:"}).release());
    CHECK(sync_timer_ == nullptr);
    sync_timer_ = std::make_shared<RegisteredTimer>("TimeSync::PerformPeriodicUpdate",
                                                    [this] { PerformPeriodicUpdate(); });
    source = time_source_.get();
    // Counted as a call in flight: Stop keeps the time source until it has answered.
    pending_syncs_.Increase();
  }
  // The first sync is waited for without mutex_, as no lock is held across a remote call.
  {
    const ScopeGuard answered([this] { pending_syncs_.Decrease(); });
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    RpcControl control;
    source->getGlobalTime(&control, &request, &response);
    control.Wait();
    ProcessSyncResponse(control, response);
  }
  MutexLock lock(&mutex_);
  if (sync_timer_ != nullptr) {
    GetDefaultTimer()->ScheduleWithDefaultJitter(sync_timer_, kSyncIntervalMs);
  }
}

void TimeSync::LogDisabled() {
  LOG(INFO) << "TimeSync is disabled";
}

void TimeSync::Stop() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer = std::move(sync_timer_);
  }
  // Outside the mutex: Cancel waits for a running PerformPeriodicUpdate, which takes it.
  if (timer != nullptr) timer->Cancel();
  timer.reset();
  // A timer run that was under way when the timer was cancelled may have sent one more call, and
  // a first sync may be out; the time source and its channel must outlive them. No call starts
  // meanwhile: the timer is gone.
  pending_syncs_.WaitForNoReferences();
  std::unique_ptr<dir::TimeSource> source;
  {
    MutexLock lock(&mutex_);
    source = std::move(time_source_);
  }
  // Its channel waits for its connections to end: without mutex_.
  source.reset();
}

void TimeSync::PerformPeriodicUpdate() {
  MutexLock lock(&mutex_);
  SendSyncRequestUnmutexed();
  if (sync_timer_ != nullptr) sync_timer_->RescheduleWithDefaultJitter(kSyncIntervalMs);
}

void TimeSync::SendSyncRequestUnmutexed() {
  if (time_source_ == nullptr || pending_syncs_.HasReferences()) return;
  pending_syncs_.Increase();
  auto* request = new dir::GetGlobalTimeRequest();
  auto* response = new dir::GetGlobalTimeResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRpcRetryOnlyRedirect);
  control->SetCallback(
      [this, request, response, control] { SyncResponseHandler(request, response, control); },
      "TimeSync::SyncResponseHandler");
  time_source_->getGlobalTime(control, request, response);
}

void TimeSync::SyncResponseHandler(dir::GetGlobalTimeRequest* request,
                                   dir::GetGlobalTimeResponse* response, RpcControl* control) {
  if (control->GetResponse(response)) {
    ProcessSyncResponse(*control, *response);
  } else {
    LOG(ERROR) << "Could not retrieve current time from registry: "
               << rpc::MessageToStringWithoutSecrets(control->error(), true);
  }
  // Nothing of this instance is touched after the count drops: Stop may be waiting for it.
  std::unique_ptr<RpcControl> owned_control(control);
  std::unique_ptr<dir::GetGlobalTimeResponse> owned_response(response);
  std::unique_ptr<dir::GetGlobalTimeRequest> owned_request(request);
  pending_syncs_.Decrease();
}

void TimeSync::ProcessSyncResponse(const RpcControl& control,
                                   const dir::GetGlobalTimeResponse& response) {
  const int64_t rtt_ns = control.GetOverallDurationNs();
  const int64_t rtt_ms = rtt_ns / 1000000;
  const int64_t local_mono_ms = GetClock()->GetSteadyCoarseTimeMs();
  const int64_t local_wall_ms = GetClock()->GetSystemCoarseTimeMs();
  lastSyncRtt.Set(rtt_ms);

  if (rtt_ns >= kMaxRoundTripNs) {
    LOG(WARNING) << "Ignored time synchronization message because time source took too long "
                    "to respond ("
                 << rtt_ms << " ms)";
    return;
  }
  // Without a time the answer would set the global clock to about 0 (1970): renewals would stop
  // and times set by the client would be wrong.
  if (!response.has_time_in_milliseconds() || response.time_in_milliseconds() <= 0) {
    LOG(WARNING) << "Ignored time synchronization message because it carries no time";
    return;
  }
  // The registry read its clock about half a round trip before the answer arrived.
  const int64_t adjusted_ms = response.time_in_milliseconds() + rtt_ns / 2000000;

  lastSync.Set(local_wall_ms);
  const int64_t new_drift = adjusted_ms - local_mono_ms;
  const int64_t previous_drift = drift_ms_.exchange(new_drift);
  currentDrift.Set(adjusted_ms - local_wall_ms);
  const int64_t change = previous_drift - new_drift;
  if (std::llabs(change) > kLoggedDriftChangeMs && previous_drift != 0) {
    LOG(WARNING) << "Global clock drift changed by " << change << " ms";
  }
}

}  // namespace norvane
