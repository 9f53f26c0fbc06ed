/*
 * Keeps the virtual IPs that the registry assigns to this gateway in step with the host's
 * interfaces. A stream delivers complete lists of leases, and each list is compared with leases_:
 * missing addresses are removed, new ones activated and known ones refreshed. A timer drops leases
 * past their deadline and queues renew requests that name what is still held. leases_mutex_ guards
 * the lease map, the renew interval and the last message id, while the renew calls run on the
 * default executor without it.
 */
#include "process/ha/leases/vip_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/executor.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"
#include "pbrpc/RPC.pb.h"
#include "process/ha/leases/ha_metrics.h"
#include "process/ha/virtual_ip_commands.h"
#include "registry/VIRTUALIP.client.h"

namespace norvane {
namespace {

constexpr char kSubscriptionKind[] = "virtual_ip";
constexpr char kRegistryTarget[] = "registry:";
constexpr int64_t kResubscribeDelayMs = 5000;
constexpr int64_t kResubscribeJitterMs = 1000;
// No interval is longer: a response without addresses leaves this minimum validity.
constexpr int64_t kMaxLeaseIntervalMs = 20000;

}  // namespace

// Makes the registry channel and hands its raw pointer to the service, then delegates, so that
// both constructors share one setup.
VipManager::VipManager(const std::string& name, rpc::RpcChannelFactory* factory)
    : VipManager(name, std::make_shared<registry::VirtualIpService>(
                           factory->CreateChannel({kRegistryTarget}).release())) {}

VipManager::VipManager(const std::string& name, std::shared_ptr<registry::VirtualIpService> service)
    : Subscription(kSubscriptionKind, name, kResubscribeDelayMs, kResubscribeJitterMs),
      name_(name),
      update_timer_(std::make_shared<RegisteredTimer>("UpdateActiveLeases",
                                                      [this] { UpdateActiveLeases(); })),
      virtual_ip_service_(std::move(service)) {}

// Runs while the members used by the timer, the stream and the tasks still exist. After an earlier
// Shutdown this call only waits for that one to finish.
VipManager::~VipManager() {
  Shutdown();
}

void VipManager::StartStream(RpcControl* control,
                             const registry::StreamVirtualIpLeasesRequest& request) {
  virtual_ip_service_->streamVirtualIpLeases(control, &request, nullptr);
}

void VipManager::Start() {
  registry::StreamVirtualIpLeasesRequest request;
  request.set_requestor_service_uuid(name_);
  Subscribe(request);
  // Blocks the caller until the stream has given its first answer, the registry turns out not to
  // know the call, or the manager is shut down.
  switch (WaitForInitialResponseOrUnsupported()) {
    case InitialState::kReceived:
      // Armed only now because a tick before the first response would send a renewal with an empty
      // list.
      GetDefaultTimer()->Schedule(update_timer_, kFirstUpdateDelayMs);
      return;
    case InitialState::kUnsupported:
      LOG(ERROR) << "VipManager: Registry doesn't implement this feature. Update registry and "
                    "restart nfs-gateway";
      Shutdown();
      return;
    case InitialState::kUnavailable:
      // Shut down while waiting.
      return;
  }
}

void VipManager::HandleMappings(const registry::StreamVirtualIpLeasesResponse& response,
                                bool /*initial*/) {
  MutexLock lock(&leases_mutex_);
  // Tested under the lock that Shutdown takes for its removal pass. A response that gets the lock
  // earlier leaves its leases for that pass; a later one sees the flag and cannot bring an address
  // back.
  if (shutting_down_.load()) return;
  HandleResponseUnmutexed(response);
}

void VipManager::HandleResponseUnmutexed(const registry::StreamVirtualIpLeasesResponse& response) {
  bool held_set_changed = false;
  // Removal comes before activation. The list is complete, so an address that is absent from it is
  // no longer leased to this gateway, and an empty list releases everything.
  for (auto it = leases_.begin(); it != leases_.end();) {
    const bool listed =
        std::any_of(response.virtual_ips().begin(), response.virtual_ips().end(),
                    [&](const registry::StreamVirtualIpLeasesResponse::VirtualIp& ip) {
                      return ip.ip() == it->first;
                    });
    if (listed) {
      ++it;
      continue;
    }
    const ActiveLease& lease = it->second;
    LOG(INFO) << "VipManager: Lost lease for virtual ip " << lease.ip << "/"
              << lease.subnet_mask_length << " on interface " << lease.interface_name;
    // When removal fails the entry stays, so the next response without this address tries again
    // unless the lease times out first.
    if (DeactivateLeaseUnmutexed(lease)) {
      it = leases_.erase(it);
      held_set_changed = true;
    } else {
      ++it;
    }
  }

  // Read once before the host commands below, so the time they take does not push the deadlines
  // back.
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  int64_t min_lease_interval = kMaxLeaseIntervalMs;
  for (const registry::StreamVirtualIpLeasesResponse::VirtualIp& ip : response.virtual_ips()) {
    const bool is_new = leases_.count(ip.ip()) == 0;
    std::string refused =
        VirtualIpValuesError(ip.ip(), ip.subnet_mask_length(), ip.interface_name());
    if (refused.empty() && ip.valid_until_ms() <= 0) {
      refused = "validity " + std::to_string(ip.valid_until_ms()) + " ms is not above 0";
    }
    if (!refused.empty()) {
      // Outside input that cannot make a virtual IP: not activated, not claimed.
      LOG(WARNING) << "VipManager: Refusing lease for virtual ip: " << refused;
      vipManagerIpActivationErrorCount.Increment();
      // A refused new address is left out of leases_, and the early renewal shows the registry
      // that it is not held. A refused entry for a held address keeps the old deadline and runs
      // out unless a later response renews it.
      if (is_new) held_set_changed = true;
      continue;
    }
    min_lease_interval = std::min(min_lease_interval, ip.valid_until_ms());
    if (is_new) {
      LOG(INFO) << "VipManager: Received lease for virtual ip " << ip.ip() << "/"
                << ip.subnet_mask_length() << ", activating on interface " << ip.interface_name();
    }
    const uint64_t prefix_length = static_cast<uint64_t>(ip.subnet_mask_length());
    if (ActivateLeaseUnmutexed(ip.ip(), prefix_length, ip.interface_name(), ip.valid_until_ms(),
                               is_new)) {
      if (is_new) {
        vipManagerAcquiredLeases.Increment();
        vipManagerActiveLeases.IncrementBy(1);
      }
      // The response's valid_until_ms is a duration, but the stored one is a point in time: 15000
      // received at 1000000 is kept as 1015000.
      leases_[ip.ip()] =
          ActiveLease{ip.ip(), ip.interface_name(), prefix_length, now + ip.valid_until_ms()};
    } else if (is_new) {
      held_set_changed = true;
    }
  }
  // Renewing at half the shortest validity leaves time for another attempt. Validities of 15000
  // and 8000 give 4000, and a list without usable addresses gives 10000, each raised to
  // kMinRenewIntervalMs if that is larger. The new value applies when the timer is next re-armed.
  renew_interval_ms_ = std::max(kMinRenewIntervalMs, min_lease_interval / 2);
  // Stored only after the list has been applied, and read under the same lock, so a renewal never
  // names a message whose changes are still under way.
  last_message_id_ = response.message_id();
  if (held_set_changed) RunRenew(false);
}

bool VipManager::ActivateLeaseUnmutexed(const std::string& ip, uint64_t prefix_length,
                                        const std::string& interface, int64_t validity_ms,
                                        bool is_new) {
  // Grace starts before the address is added, so clients that reach it find the server already
  // letting them reclaim their locks. A failed grace call does not stop the activation.
  if (is_new && CallGrace(ip, kGraceEventTakeover)) {
    vipManagerSuccessfulDbusGraceCalls.Increment();
  }
  if (!ActivateIp(ip, static_cast<uint32_t>(prefix_length), interface, validity_ms)) {
    vipManagerIpActivationErrorCount.Increment();
    return false;
  }
  if (is_new) AnnounceIp(ip, interface);
  return true;
}

// Returns false with the gauge untouched, so callers must keep the entry then and erase it only on
// true. That keeps the gauge in step with the size of leases_.
bool VipManager::DeactivateLeaseUnmutexed(const ActiveLease& lease) {
  if (CallGrace(lease.ip, kGraceEventRelease)) vipManagerSuccessfulDbusGraceCalls.Increment();
  if (!DeactivateIp(lease.ip, static_cast<uint32_t>(lease.subnet_mask_length),
                    lease.interface_name)) {
    LOG(WARNING) << "VipManager: Failed to deactivate virtual IP " << lease.ip << " on interface "
                 << lease.interface_name;
    return false;
  }
  LOG(INFO) << "VipManager: Deactivated virtual IP " << lease.ip << " on interface "
            << lease.interface_name;
  vipManagerActiveLeases.DecrementBy(1);
  return true;
}

void VipManager::UpdateActiveLeases() {
  MutexLock lock(&leases_mutex_);
  // Shutdown cancels the timer, but a tick may have been handed out just before.
  if (shutting_down_.load()) return;
  // Done before the renewal is queued, so that a lease which has just expired is not claimed
  // again.
  CheckLeaseTimeoutsUnmutexed();
  RunRenew(false);
  update_timer_->Reschedule(renew_interval_ms_);
}

void VipManager::CheckLeaseTimeoutsUnmutexed() {
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  for (auto it = leases_.begin(); it != leases_.end();) {
    const ActiveLease& lease = it->second;
    // A deadline equal to the current time still counts as valid; the lease ends one millisecond
    // later.
    if (lease.valid_until_ms >= now) {
      ++it;
      continue;
    }
    LOG(INFO) << "VipManager: Timed out lease for virtual ip: " << lease.ip << "/"
              << lease.subnet_mask_length << " on interface " << lease.interface_name;
    // The address ends on the interface with its own lifetime.
    if (CallGrace(lease.ip, kGraceEventRelease)) vipManagerSuccessfulDbusGraceCalls.Increment();
    vipManagerActiveLeases.DecrementBy(1);
    it = leases_.erase(it);
  }
}

// Queues the request instead of sending it: callers may hold leases_mutex_, which SendRenewRequest
// takes itself, and the call blocks until the registry answers.
void VipManager::RunRenew(bool shutdown) {
  renews_in_flight_.Increase();
  GetDefaultExecutor()->Add(
      "VipManager::SendRenewRequest",
      [this, shutdown] {
        SendRenewRequest(shutdown);
        renews_in_flight_.Decrease();
      },
      0);
}

void VipManager::SendRenewRequest(bool shutdown) {
  // Ordinary renewals still queued when shutdown begins end here; only the final request passes.
  if (shutting_down_.load() && !shutdown) return;
  registry::RenewVirtualIpsRequest request;
  if (!shutdown) {
    // Reads the leases when the task runs, not when it was queued, so the request carries the
    // latest state. The lock is released before the call, which lets stream responses be handled
    // while it waits.
    MutexLock lock(&leases_mutex_);
    std::vector<std::string> ips;
    for (const auto& [ip, lease] : leases_) ips.push_back(ip);
    // A stable order for the registry and the logs.
    std::sort(ips.begin(), ips.end());
    for (const std::string& ip : ips) request.add_virtual_ips(ip);
    request.set_last_processed_message_id(last_message_id_);
  }
  request.set_requestor_service_uuid(name_);
  request.set_shutdown(shutdown);
  registry::RenewVirtualIpsResponse response;
  RpcControl control;
  control.SetRetryMode(kRpcRetryOnlyRedirect);
  virtual_ip_service_->renewVirtualIps(&control, &request, &response);
  try {
    // The request, response and control live on this stack frame, so the call has to finish before
    // the function returns. A failure is only logged, as the next tick sends a fresh list;
    // deadlines move only through stream responses, not through this answer.
    control.Wait();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "rpc.Wait exception: " << e.what();
    LOG(ERROR) << "VipManager: Failed to renew leases: "
               << rpc::MessageToStringWithoutSecrets(control.error(), true);
  }
}

void VipManager::Shutdown() {
  LOG(INFO) << "VipManager: Deactivating virtual ips on shutdown.";
  shutdown_callers_.Increase();
  bool expected = false;
  // The first caller does the work. Later ones drop their own reference and wait until the first
  // has dropped its own, so no caller returns while the shutdown is still running.
  if (!shutting_down_.compare_exchange_strong(expected, true)) {
    shutdown_callers_.DecreaseAndWaitForNoReferences();
    return;
  }
  update_timer_->Cancel();
  Disconnect();
  // With the timer cancelled and the stream disconnected, the queued renewals are drained without
  // leases_mutex_, which they may need in order to finish.
  renews_in_flight_.WaitForNoReferences();
  {
    MutexLock lock(&leases_mutex_);
    for (auto it = leases_.begin(); it != leases_.end();) {
      if (DeactivateLeaseUnmutexed(it->second)) {
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent after the removal pass, so the registry hears of the shutdown only once this host has
  // tried to take its addresses down. It goes out even if a removal failed.
  RunRenew(true);
  renews_in_flight_.WaitForNoReferences();
  shutdown_callers_.Decrease();
}

std::unordered_map<std::string, VipManager::ActiveLease> VipManager::leases() {
  // Returns a copy, so the caller can walk the map without the lock while responses change the
  // original.
  MutexLock lock(&leases_mutex_);
  return leases_;
}

int64_t VipManager::renew_interval_ms() {
  MutexLock lock(&leases_mutex_);
  return renew_interval_ms_;
}

}  // namespace norvane
