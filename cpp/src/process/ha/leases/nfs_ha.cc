/*
 * Holds one virtual IP on this host for as long as the registry keeps granting it. A timer tick
 * numbers a renew cycle and sends one asynchronous request per replica; the completions change the
 * lease state under mutex_ and, on a grant, queue an executor task that runs the slow host
 * commands without that lock. A task whose activation fails sets backoff_ticks_, which the
 * following ticks count down instead of asking. Shutdown has to come before destruction because
 * the timer, the completions and the tasks hold a bare this pointer.
 */
#include "process/ha/leases/nfs_ha.h"

#include <exception>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/executor.h"
#include "client/threads/registered_timer.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"
#include "process/ha/leases/ha_metrics.h"
#include "process/ha/virtual_ip_commands.h"
#include "registry/VIRTUALIP.client.h"
#include "registry/VIRTUALIP.pb.h"

namespace norvane {
namespace {

constexpr char kLeaseSubjectPrefix[] = "NfsHa/export/";
constexpr char kDirectTargetPrefix[] = "direct:";
constexpr uint32_t kShortestLeasePeriodMs = 1000;

// Building a std::string from a null pointer is undefined, so null becomes empty here. That loses
// the difference between absent and empty, which has_activation_command_ keeps for the activation
// command.
std::string TextOrEmpty(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// Why the configured values cannot make a lease service, or "" when they can.
std::string ConfigurationError(const std::string& virtual_ip, const std::string& interface,
                               int32_t subnet_mask, uint32_t lease_period_ms,
                               uint32_t renew_period_ms) {
  // Equal periods are refused too: the address lives for one lease period, so a renewal due only
  // at its end would come too late. A lease of 500 with a renew period of 200 passes this check
  // and the next one and is refused by the one-second minimum.
  if (renew_period_ms >= lease_period_ms) {
    return "ha_lease_renew_period_ms (" + std::to_string(renew_period_ms) +
           ") needs to be smaller than ha_lease_period_ms (" + std::to_string(lease_period_ms) +
           ").";
  }
  // A renew period of 0 would re-arm the timer at once, for ever.
  if (renew_period_ms == 0) return "ha_lease_renew_period_ms needs to be above 0.";
  // The address lives on the interface for the lease period in whole seconds: below one second
  // that is a lifetime of 0, which `ip` refuses as already invalid, so that every activation
  // would fail.
  if (lease_period_ms < kShortestLeasePeriodMs) {
    return "ha_lease_period_ms (" + std::to_string(lease_period_ms) + ") needs to be at least " +
           std::to_string(kShortestLeasePeriodMs) +
           ": the virtual IP lives on the interface for the lease period in whole seconds.";
  }
  const std::string values_error = VirtualIpValuesError(virtual_ip, subnet_mask, interface);
  if (!values_error.empty()) return values_error + ".";
  return "";
}

}  // namespace

// One renew call: what its completion needs, released by the completion.
struct NfsHa::RenewCall {
  RpcControl control;
  registry::RenewVirtualIpRequest request;
  registry::RenewVirtualIpResponse response;
};

NfsHa::NfsHa(const char* virtual_ip, const char* interface, int32_t subnet_mask,
             std::string requestor, int32_t export_index, uint32_t lease_period_ms,
             uint32_t renew_period_ms, const char* activation_command,
             rpc::RpcChannelFactory* factory, std::function<void()> activated_callback,
             std::function<void()> deactivation_callback)
    : virtual_ip_(TextOrEmpty(virtual_ip)),
      interface_(TextOrEmpty(interface)),
      subnet_mask_(static_cast<uint32_t>(subnet_mask)),
      requestor_(std::move(requestor)),
      lease_period_ms_(lease_period_ms),
      renew_period_ms_(renew_period_ms),
      has_activation_command_(activation_command != nullptr),
      activation_command_(TextOrEmpty(activation_command)),
      rpc_channel_factory_(factory),
      activated_callback_(std::move(activated_callback)),
      deactivation_callback_(std::move(deactivation_callback)) {
  // Checks the signed argument, not subnet_mask_: a mask of -1 has already become 4294967295 in
  // the unsigned member and would be reported as that.
  const std::string error =
      ConfigurationError(virtual_ip_, interface_, subnet_mask, lease_period_ms, renew_period_ms);
  if (!error.empty()) {
    LOG(ERROR) << "NFS HA: Invalid configuration, " << error
               << " Please review your /etc/norvane/nfs.cfg file.";
    return;
  }
  // An export index of 3 gives the subject NfsHa/export/3.
  lease_subject_ = kLeaseSubjectPrefix + std::to_string(export_index);
  renew_timer_ = std::make_shared<RegisteredTimer>("NfsRenewHaLease", [this] { RenewHaLease(); });
}

NfsHa::~NfsHa() {
  CHECK(shutdown_initiated_.load()) << "shutdown_initiated_";
}

void NfsHa::Start() {
  LOG(INFO) << "NFS HA: Starting nfs ha lease service";
  if (renew_timer_ != nullptr) GetDefaultTimer()->Schedule(renew_timer_, kFirstRenewDelayMs);
}

bool NfsHa::HasLease() {
  MutexLock lock(&mutex_);
  return has_lease_;
}

uint64_t NfsHa::CurrentRenewId() {
  MutexLock lock(&mutex_);
  return current_renew_id_;
}

void NfsHa::RenewHaLease() {
  if (shutdown_initiated_.load()) return;
  // Only ticks count this down and they never overlap, so it cannot fall below zero even when an
  // activation task sets it again between the load and the subtraction.
  if (backoff_ticks_.load() > 0) {
    backoff_ticks_.fetch_sub(1);
    MutexLock lock(&mutex_);
    // No request goes out during back-off, so there may be no completion to notice that the lease
    // has run out; the tick checks it instead.
    CheckLeaseTimeoutUnmutexed();
    renew_timer_->Reschedule(renew_period_ms_);
    return;
  }
  std::vector<std::string> addresses;
  try {
    addresses = rpc_channel_factory_->GetRegistryAddresses();
  } catch (const std::exception& e) {
    // A tick that throws would end the periodic timer: this cycle asks nobody.
    LOG(WARNING) << "NFS HA: cannot find the registry replicas: " << e.what();
  }
  // Taken once before the loop, so the requests to all replicas of one cycle share a number and
  // their answers can be told from those of older cycles.
  const uint64_t renew_id = ++next_renew_id_;
  for (const std::string& address : addresses) {
    // Owned by nobody until the completion wraps it in a unique_ptr; the control, request and
    // response must outlive this function because the call is asynchronous.
    auto* call = new RenewCall();
    call->request.set_virtual_ip(virtual_ip_);
    call->request.set_requestor(requestor_);
    call->request.set_valid_for_ms(lease_period_ms_);
    call->request.set_lease_subject(lease_subject_);
    call->control.SetCallback([this, call, renew_id] { RenewHaLeaseResponse(call, renew_id); },
                              "NfsHa::RenewHaLeaseResponse");
    call->control.SetRetryMode(kRpcRetryNever);
    registry::VirtualIpService* service = ServiceFor(address);
    {
      // Counted before the call is sent: a completion may run on another thread at once, and its
      // decrement would otherwise wrap the unsigned counter below zero.
      MutexLock lock(&in_flight_mutex_);
      ++renews_in_flight_;
    }
    service->renewVirtualIp(&call->control, &call->request, &call->response);
  }
  renew_timer_->Reschedule(renew_period_ms_);
}

registry::VirtualIpService* NfsHa::ServiceFor(const std::string& address) {
  // Needs no lock because only ticks come here. An entry stays for the life of the service, so a
  // replica that leaves the address list and returns gets its earlier channel again.
  auto found = registry_services_.find(address);
  if (found == registry_services_.end()) {
    auto service = std::make_shared<registry::VirtualIpService>(
        rpc_channel_factory_->CreateChannel({kDirectTargetPrefix + address}).release());
    found = registry_services_.emplace(address, std::move(service)).first;
  }
  return found->second.get();
}

void NfsHa::CountCompletion() {
  MutexLock lock(&in_flight_mutex_);
  if (--renews_in_flight_ == 0) in_flight_cv_.NotifyAll();
}

void NfsHa::RenewHaLeaseResponse(RenewCall* call, uint64_t renew_id) {
  // Frees the call on every return path. It is declared before the lock, so the call is destroyed
  // only after mutex_ has been released.
  std::unique_ptr<RenewCall> owned(call);
  MutexLock lock(&mutex_);
  CountCompletion();
  // Takes the answer out of the control, which may be released only without one.
  const bool succeeded = call->control.GetResponse(&call->response);
  if (shutdown_initiated_.load()) return;
  // If cycle 7 was granted, a late denial from cycle 6 is dropped here and cannot end the newer
  // lease. An answer from cycle 7 itself is not older and goes on to the checks below.
  if (renew_id < current_renew_id_) {
    LOG(INFO) << "NFS HA: ignored old out-of-place lease response, current=" << current_renew_id_
              << ", this renew_id=" << renew_id;
    return;
  }
  // One unreachable replica does not end the lease, since another may still grant it; only the age
  // of the last grant decides.
  if (!succeeded) {
    CheckLeaseTimeoutUnmutexed();
    return;
  }
  // An answer without a state decides nothing: it neither extends the lease nor ends it.
  if (!call->response.has_virtual_ip_state()) return;
  switch (call->response.virtual_ip_state()) {
    case registry::RenewVirtualIpResponse::GRANTED: {
      // A second grant within one cycle changes nothing, so it neither moves last_grant_ms_ nor
      // queues another activation.
      if (renew_id == current_renew_id_) {
        LOG(ERROR) << "NFS HA: invalid state, got two granted messages for same request!";
        return;
      }
      current_renew_id_ = renew_id;
      bool announce = false;
      if (!has_lease_) {
        LOG(INFO) << "NFS HA: Received lease for virtual ip " << virtual_ip_ << "/" << subnet_mask_
                  << ", activating on interface " << interface_;
        OnLeaseGrantedUnmutexed();
        announce = true;
      }
      // Records the registry's grant, not that the address is up: the activation queued below runs
      // later and may still fail.
      has_lease_ = true;
      RunActivationOrUpdateCommandsUnmutexed(announce);
      return;
    }
    case registry::RenewVirtualIpResponse::DENIED:
      // The callback runs only on the change from held to lost, so repeated denials while waiting
      // for the lease stay silent.
      if (has_lease_) {
        LOG(INFO) << "NFS HA: Lost lease for virtual ip " << virtual_ip_ << "/" << subnet_mask_
                  << " on interface " << interface_;
        if (deactivation_callback_) deactivation_callback_();
      }
      has_lease_ = false;
      return;
  }
}

// With a lease period of 60000 and the last grant at 100000, the lease still counts at 160000 and
// is lost from 160001 on. Without a held lease there is nothing to time out, so the callback
// cannot run twice for one loss.
void NfsHa::CheckLeaseTimeoutUnmutexed() {
  if (!has_lease_) return;
  if (last_grant_ms_ + static_cast<int64_t>(lease_period_ms_) <
      GetClock()->GetSystemCoarseTimeMs()) {
    LOG(INFO) << "NFS HA: Lost lease because of timeout, for virtual ip " << virtual_ip_ << "/"
              << subnet_mask_ << " on interface " << interface_;
    if (deactivation_callback_) deactivation_callback_();
    has_lease_ = false;
  }
}

void NfsHa::OnLeaseGrantedUnmutexed() {
  nfsHaAcquiredLeases.Increment();
  // Both callbacks run with mutex_ held, so they must not call HasLease or CurrentRenewId, which
  // take it themselves.
  if (activated_callback_) activated_callback_();
}

void NfsHa::RunActivationOrUpdateCommandsUnmutexed(bool announce) {
  last_grant_ms_ = GetClock()->GetSystemCoarseTimeMs();
  // Raised before the task is queued, so that a wait for the activations also covers one that has
  // not started yet.
  activations_in_flight_.Increase();
  GetDefaultExecutor()->Add(
      "NfsHa::RunActivationOrUpdateCommands",
      [this, announce] {
        ExecuteActivationCommands(announce);
        activations_in_flight_.Decrease();
      },
      0);
}

void NfsHa::ExecuteActivationCommands(bool announce) {
  // The grace call of a new lease runs here, before the address is added, rather than on the
  // RPC completion thread under mutex_, which it would hold for up to a second.
  if (announce && CallGrace("", 0)) nfsHaSuccessfulDbusGraceCalls.Increment();
  // Runs for every accepted grant, since each one has to renew the address's limited lifetime on
  // the interface; only the grace call and the announcement are kept for a new lease.
  if (!ActivateIp(virtual_ip_, subnet_mask_, interface_, lease_period_ms_)) {
    LOG(ERROR) << "This NFS gateway will stop trying to aquire the ha lease for "
               << renew_period_ms_ * 10 / 1000 << " seconds.";
    // The next ten ticks each use up one unit instead of asking. With a renew period of 15000 the
    // message above says 150 seconds.
    backoff_ticks_.exchange(kBackoffTicks);
    nfsHaIpActivationErrorCount.Increment();
    return;
  }
  if (!announce) return;
  // Decided by whether a command was passed at all: null leads to the built-in announcement, while
  // any other text, even an empty one, is run as the command.
  if (!has_activation_command_) {
    AnnounceIp(virtual_ip_, interface_);
  } else if (!RunShellCommand(activation_command_)) {
    LOG(ERROR) << "NFS HA: failed to run custom ip activation command \"" << activation_command_
               << "\"";
  }
}

void NfsHa::DeactivateUnmutexed() {
  if (DeactivateIp(virtual_ip_, subnet_mask_, interface_)) {
    LOG(INFO) << "NFS HA: Deactivated virtual IP " << virtual_ip_ << " on interface " << interface_;
  }
}

void NfsHa::Shutdown() {
  LOG(INFO) << "NFS HA: Deactivating virtual ip " << virtual_ip_ << " on shutdown.";
  // Set before the waits below, so that a completion arriving from now on only releases its call
  // and does not act on the answer.
  shutdown_initiated_.exchange(true);
  if (renew_timer_ != nullptr) renew_timer_->Cancel();
  {
    // Waited for without mutex_: each completion takes mutex_ before it counts itself down, so
    // holding it here would block both sides for ever.
    MutexLock lock(&in_flight_mutex_);
    while (renews_in_flight_ > 0) in_flight_cv_.Wait(&lock);
  }
  // Every completion has finished, so no activation starts any more; the address is removed after
  // the last one, not before it. The activations' commands are waited for without mutex_.
  activations_in_flight_.WaitForNoReferences();
  MutexLock lock(&mutex_);
  DeactivateUnmutexed();
}

}  // namespace norvane
