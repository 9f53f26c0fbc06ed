/*
 * Keeps one tenant's volume table current from two sources, a registry stream and polls, and
 * passes the whole table to the callback after each applied change. A lookup enters through
 * MaybeRefreshCache, which first settles whether the stream has answered and then returns, starts
 * a background poll or waits for one. Stream responses arrive through the base class in
 * HandleMappings, polled lists through ApplyPolledListUnmutexed, and both change the table under
 * cache_lock_. Only polls move last_refresh_s_, so the age checks say nothing about streamed data.
 */
#include "client/volume/subscriptions/volume_list_subscription.h"

#include <memory>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/util/feature_flag.h"
#include "client/volume/subscriptions/client_constants.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.client.h"

namespace norvane {
namespace {

// The background margin is subtracted from this value: at 4 or below, a polled list is already due
// in the second it arrives.
GlobalConstant<int> volumeListTtlS("volume_list_ttl_s", 10,
                                   "TTL of the list of volumes presented in the multi-volume root",
                                   0, kConstantDayS);
CounterMetric clientVolumeListTimesPolled(
    "/client/volume_list/times_polled",
    "Number of times the client polled the volume list instead of use a streaming RPC");

constexpr int64_t kResubscribeDelayMs = 30000;
constexpr int64_t kResubscribeJitterMs = 60000;
// A list this many seconds before the end of its lifetime is refreshed in the background.
constexpr int64_t kBackgroundRefreshMarginS = 5;

// Steady time keeps wall-clock changes from ageing the list; the values compare only with
// last_refresh_s_, where 0 means no valid refresh.
int64_t NowS() {
  return GetClock()->GetSteadyCoarseTimeS();
}

}  // namespace

// The base is initialized first, so the stream id is built from tenant before tenant_ moves it
// away. The id is made once, so re-subscriptions and the final termination request name the same
// stream.
VolumeListSubscription::VolumeListSubscription(const std::string& client_uuid, std::string tenant,
                                               dir::VolumeRegistry* registry,
                                               bool polling_requested)
    : Subscription("volume_list", MakeVolumeListStreamId(tenant, client_uuid), kResubscribeDelayMs,
                   kResubscribeJitterMs),
      tenant_(std::move(tenant)),
      registry_(registry),
      polling_(polling_requested || !features::streaming_volume_list.IsEnabled()) {}

VolumeListSubscription::~VolumeListSubscription() {
  bool stream_started;
  {
    MutexLock lock(&cache_lock_);
    stream_started = stream_started_;
  }
  // The registry is told first, while the object is still whole. A failure is only logged, because
  // Disconnect below cancels a running call on this side anyway.
  if (stream_started && registry_ != nullptr) {
    dir::TerminateStreamVolumeMappingsRequest request;
    request.set_stream_id(stream_id());
    dir::TerminateStreamVolumeMappingsResponse response;
    RpcControl control;
    control.SetRetryMode(kRpcRetryNever);
    try {
      registry_->terminateStreamVolumeMappings(&control, &request, &response);
      control.Wait();
      LOG(INFO) << "Successfully unsubscribed from volume list update stream";
    } catch (const std::exception& e) {
      LOG(INFO) << "Failed to unsubscribe from volume list update stream due "
                << "to error " << e.what();
    }
  }
  // Must run here and not in the base destructor: a late response would otherwise reach
  // HandleMappings after the table and callback are gone.
  Disconnect();
  polls_in_flight_.WaitForNoReferences();
}

void VolumeListSubscription::RegisterCallback(Callback callback) {
  MutexLock lock(&cache_lock_);
  CHECK(!callback_) << "Callback already set";
  callback_ = std::move(callback);
  // Runs under cache_lock_, as do later calls, so the callback must not call methods of this
  // object that take that lock.
  callback_(mappings_);
}

void VolumeListSubscription::SubscribeIfStreaming() {
  {
    MutexLock lock(&cache_lock_);
    // A second subscription would replace the control of the running call.
    if (polling_ || stream_started_) return;
    stream_started_ = true;
  }
  // Sent after cache_lock_ is released, since Subscribe takes the base's mutex_ and the two are
  // never held together.
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id(stream_id());
  Subscribe(request);
}

void VolumeListSubscription::StartStream(RpcControl* control,
                                         const dir::StreamVolumeMappingsRequest& request) {
  // No response object is passed: the base takes each streamed response from the control into its
  // own pending message.
  registry_->streamVolumeMappings(control, &request, nullptr);
}

void VolumeListSubscription::HandleMappings(const dir::StreamVolumeMappingsResponse& response,
                                            bool /*initial*/) {
  MutexLock lock(&cache_lock_);
  ApplyVolumeMappingUpdate(response, &mappings_);
  if (callback_) callback_(mappings_);
}

// The wait runs without cache_lock_, because HandleMappings needs that lock to deliver the very
// response being waited for. Once a first response was handled this returns at once, even while a
// broken stream awaits re-subscription, and lookups keep using the last streamed list.
bool VolumeListSubscription::WaitForStreamOrFallBack() {
  {
    MutexLock lock(&cache_lock_);
    if (polling_) return false;
  }
  switch (WaitForInitialResponse(kInitialListTimeoutMs)) {
    case InitialState::kReceived:
      return false;
    case InitialState::kUnsupported: {
      MutexLock lock(&cache_lock_);
      // The false returned next does not skip polling: MaybeRefreshCache reads polling_ again and
      // polls within the same lookup.
      polling_ = true;
      return false;
    }
    case InitialState::kUnavailable:
      return true;
  }
  return false;
}

void VolumeListSubscription::WaitForInitialList() {
  WaitForStreamOrFallBack();
}

// With a lifetime of 10 and a refresh at second 100, lookups up to 105 use the list as it is,
// those from 106 to 110 also start a background poll, and from 111 on they wait for a new list.
void VolumeListSubscription::MaybeRefreshCache() {
  const bool fall_back = WaitForStreamOrFallBack();
  {
    MutexLock lock(&cache_lock_);
    if (!(polling_ || fall_back) || !IsDueUnmutexed(kBackgroundRefreshMarginS)) return;
    if (!IsExpiredUnmutexed()) {
      StartBackgroundPollUnmutexed();
      return;
    }
  }
  PollAndWait();
}

bool VolumeListSubscription::IsCacheExpired() {
  MutexLock lock(&cache_lock_);
  return polling_ && IsDueUnmutexed(kBackgroundRefreshMarginS);
}

void VolumeListSubscription::InvalidateCache() {
  MutexLock lock(&cache_lock_);
  // Zero counts as expired whatever the lifetime, so a polling lookup waits instead of using the
  // old list during a background refresh.
  last_refresh_s_ = 0;
}

bool VolumeListSubscription::IsPolling() {
  MutexLock lock(&cache_lock_);
  return polling_;
}

std::vector<dir::VolumeNameMapping> VolumeListSubscription::GetMappings() {
  MutexLock lock(&cache_lock_);
  std::vector<dir::VolumeNameMapping> result;
  result.reserve(mappings_.size());
  for (const auto& [uuid, mapping] : mappings_) result.push_back(mapping);
  return result;
}

bool VolumeListSubscription::IsDueUnmutexed(int64_t margin_s) const {
  return last_refresh_s_ + volumeListTtlS.Get() - margin_s < NowS();
}

bool VolumeListSubscription::IsExpiredUnmutexed() const {
  return last_refresh_s_ == 0 || NowS() > last_refresh_s_ + volumeListTtlS.Get();
}

void VolumeListSubscription::PollAndWait() {
  // One waiting poll at a time: a lookup that comes meanwhile waits for it, until its request's
  // deadline, and takes its list instead of asking again.
  const GateScope polling(&waiting_poll_, CurrentRequestDeadlineMs(),
                          [this] { return "the volume list of tenant " + tenant_; });
  {
    MutexLock lock(&cache_lock_);
    // Checked again inside the gate: a caller that queued behind another poll finds the list fresh
    // and leaves without a request.
    if (!IsExpiredUnmutexed()) return;
  }
  clientVolumeListTimesPolled.Increment();
  dir::GetVolumeListRequest request;
  request.set_tenant_domain(tenant_);
  dir::GetVolumeListResponse response;
  RpcControl control;
  control.SetPriority(volumeRpcPriority.Get());
  registry_->getVolumeList(&control, &request, &response);
  // Throws on failure before the table or last_refresh_s_ is touched, so the next lookup tries
  // again.
  control.Wait();
  MutexLock lock(&cache_lock_);
  ApplyPolledListUnmutexed(response);
}

void VolumeListSubscription::StartBackgroundPollUnmutexed() {
  clientVolumeListTimesPolled.Increment();
  // The reference is also taken under cache_lock_, so two lookups cannot both pass this check.
  if (polls_in_flight_.HasReferences()) return;
  auto request = std::make_unique<dir::GetVolumeListRequest>();
  request->set_tenant_domain(tenant_);
  auto response = std::make_unique<dir::GetVolumeListResponse>();
  auto control = std::make_unique<RpcControl>();
  control->SetPriority(volumeRpcPriority.Get());
  // Counted before the request goes out, as its callback may run and drop the reference before
  // getVolumeList returns.
  polls_in_flight_.Increase();
  // The three objects must outlive this method; HandleBackgroundPoll takes ownership of them
  // again.
  RpcControl* raw_control = control.release();
  dir::GetVolumeListRequest* raw_request = request.release();
  dir::GetVolumeListResponse* raw_response = response.release();
  raw_control->SetCallback(
      [this, raw_request, raw_response, raw_control] {
        HandleBackgroundPoll(raw_request, raw_response, raw_control);
      },
      "TenantVolumes::RefreshCacheHandleResponse");
  registry_->getVolumeList(raw_control, raw_request, raw_response);
}

void VolumeListSubscription::HandleBackgroundPoll(dir::GetVolumeListRequest* request,
                                                  dir::GetVolumeListResponse* response,
                                                  RpcControl* control) {
  std::unique_ptr<RpcControl> owned_control(control);
  std::unique_ptr<dir::GetVolumeListResponse> owned_response(response);
  std::unique_ptr<dir::GetVolumeListRequest> owned_request(request);
  {
    MutexLock lock(&cache_lock_);
    if (control->GetResponse(response)) {
      try {
        ApplyPolledListUnmutexed(*response);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Handling the volume list failed: " << e.what();
      }
    } else {
      LOG(ERROR) << "Refreshing volume cache resulted in error: "
                 << rpc::MessageToStringWithoutSecrets(control->error(), true);
      // A failure keeps the old list but restarts its lifetime, so lookups do not send a new
      // request at once: after a failure at second 106, the next poll is due from 112 with the
      // default lifetime.
      last_refresh_s_ = NowS();
    }
  }
  // Freed before the reference is dropped, so nothing of the poll is left when the destructor
  // stops waiting.
  owned_control.reset();
  owned_response.reset();
  owned_request.reset();
  // The last act: the destructor may be waiting for it.
  polls_in_flight_.Decrease();
}

void VolumeListSubscription::ApplyPolledListUnmutexed(const dir::GetVolumeListResponse& response) {
  ReplaceVolumeMappings(response, &mappings_);
  // Set before the callback, so a callback that throws still leaves the new list counted as fresh.
  last_refresh_s_ = NowS();
  if (callback_) callback_(mappings_);
}

}  // namespace norvane
