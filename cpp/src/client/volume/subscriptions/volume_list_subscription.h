// VolumeListSubscription: one tenant's list of volumes (volume-name mappings keyed by volume
// UUID), kept current by the registry's stream "VolumeRegistry::streamVolumeMappings" or, in
// polling mode, by "VolumeRegistry::getVolumeList": in the background once the copy is within
// five seconds of "volume_list_ttl_s", while the caller waits once it is older. A registry that
// does not offer the stream moves the subscription to polling for good; a stream that failed
// before its first answer (or gives none in time) makes lookups poll until it delivers. After
// every change the whole list goes to one registered callback.
//
// Use: RegisterCallback once, then SubscribeIfStreaming once, then MaybeRefreshCache before
// every lookup.
//
// Thread safety: `cache_lock_` guards the list, the callback, the mode and the refresh time; it
// is held while the callback runs. A poll that lookups wait for runs inside `waiting_poll_`,
// without the lock, so that lookups of one tenant wait for a running poll (until their request's
// deadline) instead of asking again. It is never held together with the subscription's own
// mutex. Stream updates and background polls complete on RPC callback threads.

#ifndef NORVANE_VOLUME_SUBSCRIPTIONS_VOLUME_LIST_SUBSCRIPTION_H_
#define NORVANE_VOLUME_SUBSCRIPTIONS_VOLUME_LIST_SUBSCRIPTION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/sync/gate.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/volume/subscriptions/subscription.h"
#include "client/volume/subscriptions/volume_mapping_table.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class VolumeListSubscription
    : public Subscription<dir::StreamVolumeMappingsRequest, dir::StreamVolumeMappingsResponse> {
 public:
  using Callback = std::function<void(const VolumeMappingTable& mappings)>;

  // How long a lookup waits for the stream's first answer before it polls instead.
  static constexpr int64_t kInitialListTimeoutMs = 10000;

  // `registry` (not owned) outlives the subscription. Polls unless `polling_requested` is false
  // and the feature "streaming_volume_list" is on.
  VolumeListSubscription(const std::string& client_uuid, std::string tenant,
                         dir::VolumeRegistry* registry, bool polling_requested);
  // Ends the stream at the registry when one was started ("terminateStreamVolumeMappings"),
  // then waits for the running stream callback and background poll.
  ~VolumeListSubscription() override;

  // Stores `callback` and calls it at once with the current list (possibly empty).
  // REQUIRES: no callback is registered yet (fatal "Callback already set" otherwise).
  void RegisterCallback(Callback callback);
  // Subscribes to the stream unless polling; a second call does nothing.
  void SubscribeIfStreaming();
  // Brings the list up to date as the mode asks; a synchronous poll's failure is thrown (the
  // RPC layer's exception), leaving the list as it was.
  void MaybeRefreshCache();
  // Polling and the list older than "volume_list_ttl_s" - 5 seconds. Never in streaming mode.
  bool IsCacheExpired();
  // The next lookup polls synchronously (polling mode).
  void InvalidateCache();
  std::vector<dir::VolumeNameMapping> GetMappings();
  // MaybeRefreshCache without the refresh.
  void WaitForInitialList();

  const std::string& tenant() const { return tenant_; }
  bool IsPolling();

 protected:
  void StartStream(RpcControl* control, const dir::StreamVolumeMappingsRequest& request) override;
  void HandleMappings(const dir::StreamVolumeMappingsResponse& response, bool initial) override;

 private:
  // Waits for the stream's first answer; true when the list is to be polled now although the
  // subscription streams (no answer yet).
  bool WaitForStreamOrFallBack();
  bool IsDueUnmutexed(int64_t margin_s) const REQUIRES(cache_lock_);
  // The list is older than its lifetime (or there is none): lookups wait for a poll.
  bool IsExpiredUnmutexed() const REQUIRES(cache_lock_);
  // Polls and waits for the answer, unless another poll waited for refreshed the list meanwhile.
  void PollAndWait() EXCLUDES(cache_lock_);
  // Starts a poll in the background unless one is in flight.
  void StartBackgroundPollUnmutexed() REQUIRES(cache_lock_);
  void ApplyPolledListUnmutexed(const dir::GetVolumeListResponse& response) REQUIRES(cache_lock_);
  void HandleBackgroundPoll(dir::GetVolumeListRequest* request,
                            dir::GetVolumeListResponse* response, RpcControl* control)
      EXCLUDES(cache_lock_);

  const std::string tenant_;
  dir::VolumeRegistry* const registry_;
  Mutex cache_lock_;
  Gate waiting_poll_;
  VolumeMappingTable mappings_ GUARDED_BY(cache_lock_);
  bool stream_started_ GUARDED_BY(cache_lock_) = false;
  Callback callback_ GUARDED_BY(cache_lock_);
  bool polling_ GUARDED_BY(cache_lock_);
  int64_t last_refresh_s_ GUARDED_BY(cache_lock_) = 0;
  ReferenceCount polls_in_flight_;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_SUBSCRIPTIONS_VOLUME_LIST_SUBSCRIPTION_H_
