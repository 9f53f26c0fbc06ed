// NfsHa: the HA lease service of the one virtual IP address that an export's FSAL block names
// ("ha_virtual_ip" on "ha_interface"). Every renew period it asks every registry replica directly
// ("direct:<host:port>", not retried) for the lease of the address. The first grant starts
// NFS-Ganesha's grace period, puts the address on the interface with a kernel lifetime of one
// lease period and announces it (or runs the administrator's activation command instead of the
// announcement); every later grant refreshes the address. A denial, or no grant for a whole lease
// period, loses the lease: the deactivation callback runs and the address is left to expire. A
// failed activation stops the requests for ten renew periods. Shutdown removes the address.
//
// Lifecycle: constructed → Start → Shutdown → destroyed (destruction without Shutdown is fatal).
// Shutdown returns once no renew call and no activation task of the service is left.
// A service whose configuration is invalid (renew period not below the lease period, or an
// address, prefix length or interface that cannot make a virtual IP) logs why and never asks.
//
// Thread-safety: construction, Start, Shutdown and destruction on one thread (the host thread
// that creates or releases the export). Renew ticks run on the timer's thread, completions on
// RPC callback threads, the address commands as tasks on the default executor. `mutex_` guards
// the lease state and is taken before `in_flight_mutex_`, never after.

#ifndef NORVANE_PROCESS_HA_LEASES_NFS_HA_H_
#define NORVANE_PROCESS_HA_LEASES_NFS_HA_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "process/ha/leases/virtual_ip_host_actions.h"

namespace norvane {

class RegisteredTimer;
class RpcControl;

namespace registry {
class VirtualIpService;
}  // namespace registry

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

class NfsHa : public VirtualIpHostActions {
 public:
  // The first renew cycle starts this long after Start.
  static constexpr int64_t kFirstRenewDelayMs = 3000;
  // Renew ticks skipped after a failed activation.
  static constexpr int32_t kBackoffTicks = 10;

  // `virtual_ip`, `interface` and `activation_command` may be null (an activation command of
  // null means none). `factory` (not owned) outlives the service. Either callback may be empty.
  NfsHa(const char* virtual_ip, const char* interface, int32_t subnet_mask, std::string requestor,
        int32_t export_index, uint32_t lease_period_ms, uint32_t renew_period_ms,
        const char* activation_command, rpc::RpcChannelFactory* factory,
        std::function<void()> activated_callback, std::function<void()> deactivation_callback);
  // REQUIRES: Shutdown ran (fatal "shutdown_initiated_" otherwise).
  ~NfsHa() override;
  NfsHa(const NfsHa&) = delete;
  NfsHa& operator=(const NfsHa&) = delete;

  // Logs "NFS HA: Starting nfs ha lease service" and schedules the first renew cycle after
  // kFirstRenewDelayMs. Nothing is scheduled for an invalid configuration.
  void Start();
  // Stops renewing, waits for the renew calls in flight to complete and removes the address
  // (held lease or not). Call once.
  void Shutdown() EXCLUDES(mutex_, in_flight_mutex_);

  // Whether the configuration was accepted (a renew timer exists).
  bool IsConfigured() const { return renew_timer_ != nullptr; }
  bool HasLease() EXCLUDES(mutex_);
  // The renew cycle of the last accepted grant (cycles count from 1; 0 before any grant).
  uint64_t CurrentRenewId() EXCLUDES(mutex_);

 private:
  struct RenewCall;

  // The renew timer's callback: one renew cycle, or one back-off tick.
  void RenewHaLease() EXCLUDES(mutex_, in_flight_mutex_);
  // The completion of one renew call of cycle `renew_id`; releases `call`.
  void RenewHaLeaseResponse(RenewCall* call, uint64_t renew_id) EXCLUDES(mutex_);
  void CheckLeaseTimeoutUnmutexed() REQUIRES(mutex_);
  void OnLeaseGrantedUnmutexed() REQUIRES(mutex_);
  void RunActivationOrUpdateCommandsUnmutexed(bool announce) REQUIRES(mutex_);
  // The body of the task "NfsHa::RunActivationOrUpdateCommands": on a new lease the grace call
  // first, then the activation, then the announcement or the activation command.
  void ExecuteActivationCommands(bool announce);
  void DeactivateUnmutexed() REQUIRES(mutex_);
  // The client of the replica at `address` ("host:port"), made on first use. Renew ticks only.
  registry::VirtualIpService* ServiceFor(const std::string& address);
  void CountCompletion() EXCLUDES(in_flight_mutex_);

  bool has_lease_ GUARDED_BY(mutex_) = false;
  const std::string virtual_ip_;
  const std::string interface_;
  const uint32_t subnet_mask_;
  const std::string requestor_;
  std::string lease_subject_;  // empty for an invalid configuration
  const uint32_t lease_period_ms_;
  const uint32_t renew_period_ms_;
  const bool has_activation_command_;
  const std::string activation_command_;
  rpc::RpcChannelFactory* const rpc_channel_factory_;
  // Used by renew ticks only, which never overlap.
  std::unordered_map<std::string, std::shared_ptr<registry::VirtualIpService>> registry_services_;
  std::shared_ptr<RegisteredTimer> renew_timer_;
  int64_t last_grant_ms_ GUARDED_BY(mutex_) = 0;
  Mutex mutex_;
  uint64_t next_renew_id_ = 0;  // renew ticks only
  uint64_t current_renew_id_ GUARDED_BY(mutex_) = 0;
  std::atomic<int32_t> backoff_ticks_{0};
  const std::function<void()> activated_callback_;
  const std::function<void()> deactivation_callback_;
  ConditionVariable in_flight_cv_;
  // Taken under mutex_ by the completions.
  Mutex in_flight_mutex_ ACQUIRED_AFTER(mutex_);
  uint64_t renews_in_flight_ GUARDED_BY(in_flight_mutex_) = 0;
  std::atomic<bool> shutdown_initiated_{false};
  // Activation tasks queued or running: Shutdown waits for them, so that none runs on a
  // destroyed service or adds the address again after Shutdown removed it.
  ReferenceCount activations_in_flight_;
};

}  // namespace norvane

#endif  // NORVANE_PROCESS_HA_LEASES_NFS_HA_H_
