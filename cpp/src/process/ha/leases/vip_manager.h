// VipManager: keeps on this NFS gateway the service addresses that the registry assigns to it.
// It follows the registry's lease stream ("VirtualIpService::streamVirtualIpLeases"): a new
// address is announced to NFS-Ganesha (grace event 5), added to its interface with a lifetime of
// its validity and announced with gratuitous ARP; a listed address is refreshed; an address the
// registry no longer lists is withdrawn (grace event 2, removed); an address the registry stops
// confirming lapses (grace event 2, left to expire on the interface). Every renew interval (half
// the shortest validity, at least kMinRenewIntervalMs) it tells the registry in one call
// ("VirtualIpService::renewVirtualIps", not retried) which addresses it holds, and at shutdown it
// withdraws them all and sends a last renewal with the shutdown flag.
//
// Streamed values come from outside: an address, prefix length or interface name that cannot
// make a virtual IP, or a validity of 0 or less, is not activated (a Warning and the activation
// error counter) and is not claimed in the renewals.
//
// Lifecycle: constructed (nothing sent) → Start (blocks until the registry's first answer) →
// Shutdown (also run by the destructor). A registry without the stream method makes Start log
// an Error and shut the manager down.
//
// Thread-safety: Start and Shutdown on the thread that creates or releases the export (Shutdown
// may run from several threads: one does the work, the others wait for it). Responses arrive on
// RPC callback threads, ticks on a timer thread, renewals run as tasks on the default executor.
// `leases_mutex_` is held for a whole response, a whole tick and while Shutdown withdraws, so the
// host actions of one manager never overlap; it is never held with the subscription's mutex.

#ifndef NORVANE_PROCESS_HA_LEASES_VIP_MANAGER_H_
#define NORVANE_PROCESS_HA_LEASES_VIP_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/volume/subscriptions/subscription.h"
#include "process/ha/leases/virtual_ip_host_actions.h"
#include "registry/VIRTUALIP.pb.h"

namespace norvane {

class RegisteredTimer;

namespace registry {
class VirtualIpService;
}  // namespace registry

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

class VipManager : public Subscription<registry::StreamVirtualIpLeasesRequest,
                                       registry::StreamVirtualIpLeasesResponse>,
                   public VirtualIpHostActions {
 public:
  // The first renewal tick comes this long after Start.
  static constexpr int64_t kFirstUpdateDelayMs = 3000;
  // The renew interval before the first response, and the longest one.
  static constexpr int64_t kDefaultRenewIntervalMs = 10000;
  // The shortest renew interval, whatever validities the registry sends.
  static constexpr int64_t kMinRenewIntervalMs = 1000;
  // Grace events: an address is taken over, an address is given up.
  static constexpr int32_t kGraceEventTakeover = 5;
  static constexpr int32_t kGraceEventRelease = 2;

  // One held address.
  struct ActiveLease {
    std::string ip;
    std::string interface_name;
    uint64_t subnet_mask_length = 0;
    // Coarse wall-clock milliseconds: receipt of the last confirmation plus its validity.
    int64_t valid_until_ms = 0;
  };

  // Talks to the target "registry:" through a channel of `factory` (not owned; outlives the
  // manager). `name` (the client UUID) is the requestor of every request.
  VipManager(const std::string& name, rpc::RpcChannelFactory* factory);
  VipManager(const std::string& name, std::shared_ptr<registry::VirtualIpService> service);
  // Shutdown.
  ~VipManager() override;

  // Subscribes and blocks until the registry's first answer, through failed streams and their
  // re-subscriptions; then arms the renewal timer, or shuts down when the registry does not
  // offer the stream. Call once, right after construction.
  void Start();
  // Withdraws every held address and sends the final renewal (shutdown set); returns when the
  // registry has been told or the attempt failed. Idempotent; a concurrent call returns when the
  // working one has finished.
  void Shutdown() EXCLUDES(leases_mutex_);

  // The addresses held now.
  std::unordered_map<std::string, ActiveLease> leases() EXCLUDES(leases_mutex_);
  int64_t renew_interval_ms() EXCLUDES(leases_mutex_);

 protected:
  void StartStream(RpcControl* control,
                   const registry::StreamVirtualIpLeasesRequest& request) override;
  void HandleMappings(const registry::StreamVirtualIpLeasesResponse& response,
                      bool initial) override EXCLUDES(leases_mutex_);

 private:
  // One streamed set of addresses.
  void HandleResponseUnmutexed(const registry::StreamVirtualIpLeasesResponse& response)
      REQUIRES(leases_mutex_);
  bool ActivateLeaseUnmutexed(const std::string& ip, uint64_t prefix_length,
                              const std::string& interface, int64_t validity_ms, bool is_new)
      REQUIRES(leases_mutex_);
  bool DeactivateLeaseUnmutexed(const ActiveLease& lease) REQUIRES(leases_mutex_);
  // The timer's callback: lapses, renewal, re-arm.
  void UpdateActiveLeases() EXCLUDES(leases_mutex_);
  void CheckLeaseTimeoutsUnmutexed() REQUIRES(leases_mutex_);
  // Queues a renewal task.
  void RunRenew(bool shutdown);
  void SendRenewRequest(bool shutdown) EXCLUDES(leases_mutex_);

  const std::string name_;
  std::shared_ptr<RegisteredTimer> update_timer_;
  Mutex leases_mutex_;
  std::unordered_map<std::string, ActiveLease> leases_ GUARDED_BY(leases_mutex_);
  int64_t renew_interval_ms_ GUARDED_BY(leases_mutex_) = kDefaultRenewIntervalMs;
  std::string last_message_id_ GUARDED_BY(leases_mutex_);
  std::shared_ptr<registry::VirtualIpService> virtual_ip_service_;
  std::atomic<bool> shutting_down_{false};
  ReferenceCount renews_in_flight_;
  ReferenceCount shutdown_callers_;
};

}  // namespace norvane

#endif  // NORVANE_PROCESS_HA_LEASES_VIP_MANAGER_H_
