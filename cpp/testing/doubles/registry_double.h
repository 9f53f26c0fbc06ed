// RegistryDouble: the cluster's registry, in memory. It serves what the client asks of the
// registry:
//   - `DirectoryServiceRegistry` setupService (the cluster UUID, the failure domain, configured
//     `global_constant` overrides and a `minimal_revision` entry for METADATA_SERVICE),
//     registerService and deregisterService (kept as the registered services);
//   - `VolumeRegistry` getVolumeList, streamVolumeMappings (a full list first, then an
//     incremental update for every volume added or removed while the stream is open) and
//     terminateStreamVolumeMappings, getVolumeTenant and statVolume;
//   - `TimeSource` getGlobalTime (the process clock plus a settable offset);
//   - `VirtualIpService` streamVirtualIpLeases (the leases of the requesting gateway at once,
//     an empty set unless the test set some, then every change, each with a message id the test
//     may choose), renewVirtualIp (by the registry's rule: an address is leased to one
//     requestor at a time, for the `valid_for_ms` of its latest granted request; the holder's
//     renewals within that time are granted, everybody else is denied, and once the lease has
//     lapsed the next requestor gets it; or always granted or always denied as the test sets)
//     and renewVirtualIps (kept);
//   - `MetricsDataSinkService` push (kept; answered with the configured push interval, or as the
//     test's push handler scripts it).
// The tenant of a volume-mapping stream is the one its stream id names ("volumeList#<tenant>#...",
// as the client builds it), else the caller's tenant domain; an empty tenant sees every volume.
//
// Target resolution ("volume:<uuid>" to a metadata service) is the hosting's business: the wire
// hosting answers it from the loopback server's resolver table, the in-process factory from its
// target table.
//
// Thread safety: internal locking; every operation may be called from any thread.

#ifndef NORVANE_TESTING_DOUBLES_REGISTRY_DOUBLE_H_
#define NORVANE_TESTING_DOUBLES_REGISTRY_DOUBLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "monitoring/MetricsDataSink.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/VIRTUALIP.pb.h"
#include "testing/doubles/service_double.h"

namespace norvane::testing {

// One volume of the cluster as the registry knows it.
struct VolumeRecord {
  std::string uuid;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  // statVolume: blocks of 4096 bytes.
  int64_t total_blocks = 1 << 24;
  int64_t available_blocks = 1 << 23;
};

struct RegistryDoubleOptions {
  std::string cluster_uuid = "norvane-test-cluster";
  std::string failure_domain_path;
  // The METADATA_SERVICE entry of setupService's minimal_revision; none when 0 or less.
  int64_t minimal_metadata_revision = 1;
  // setupService's global_constant overrides, in order: (name, value).
  std::vector<std::pair<std::string, std::string>> global_constants;
  // getGlobalTime answers the process clock plus this.
  int64_t time_offset_ms = 0;
  int64_t next_push_in_seconds = 60;
  // The clock that virtual-IP leases run on, in milliseconds (empty: the process's steady
  // clock); a test moves it to let a lease lapse.
  std::function<int64_t()> lease_clock_ms;
};

class RegistryDouble : public ServiceDouble {
 public:
  using VirtualIp = registry::StreamVirtualIpLeasesResponse::VirtualIp;

  explicit RegistryDouble(RegistryDoubleOptions options = {});
  ~RegistryDouble() override;
  RegistryDouble(const RegistryDouble&) = delete;
  RegistryDouble& operator=(const RegistryDouble&) = delete;

  std::vector<uint32_t> InterfaceIds() const override;
  Response Handle(const RecordedRequest& request) override;
  // Open streams end as their connections would: their callers see the registry go away.
  void Stop() override;

  // Adds the volume or replaces the one with its UUID; open volume-mapping streams of its
  // tenant receive it.
  void AddVolume(const VolumeRecord& volume);
  // Open volume-mapping streams of its tenant receive the mapping marked deleted.
  void RemoveVolume(const std::string& uuid);
  std::vector<VolumeRecord> volumes() const;

  // The leases streamed to the gateway `requestor_service_uuid` from now on; its open streams
  // receive them at once, with `message_id` (a counter of the double's when empty), and so does
  // the first answer of a stream opened later.
  void SetVirtualIpLeases(const std::string& requestor_service_uuid, std::vector<VirtualIp> ips,
                          const std::string& message_id = "");

  // The leases streamed to every gateway for which SetVirtualIpLeases set none (none unless
  // set): its first answer carries them.
  void SetDefaultVirtualIpLeases(std::vector<VirtualIp> ips);

  // How renewVirtualIp answers.
  enum class VirtualIpAnswer {
    // The registry's rule: GRANTED to the holder of the address's lease while the lease lasts
    // (each grant lasts the request's valid_for_ms, 0 when it is missing or negative) and to any
    // requestor when nobody holds it; DENIED to every other requestor.
    kLease,
    kGrant,  // always GRANTED (the requestor becomes the holder)
    kDeny,   // always DENIED (the holder stays as it was)
  };
  void SetVirtualIpAnswer(VirtualIpAnswer answer);
  // The requestor that holds the lease of `virtual_ip` now; "" when nobody does (none was
  // granted, or the last grant has lapsed).
  std::string VirtualIpHolder(const std::string& virtual_ip) const;
  // The renewVirtualIp and renewVirtualIps requests, oldest first (the newest 1000 of each).
  std::vector<registry::RenewVirtualIpRequest> virtual_ip_renewals() const;
  std::vector<registry::RenewVirtualIpsRequest> virtual_ips_renewals() const;
  // Told of every renewVirtualIps request as it arrives, with the double's lock held (it must
  // not call the double).
  void SetVirtualIpsRenewalListener(
      std::function<void(const registry::RenewVirtualIpsRequest&)> listener);

  void SetTimeOffsetMs(int64_t offset_ms);
  // Changes the answers of later setupService calls.
  void SetMinimalMetadataRevision(int64_t revision);
  void SetGlobalConstants(std::vector<std::pair<std::string, std::string>> constants);

  // The services registered now, by UUID.
  std::map<std::string, dir::RegisterServiceRequest> registered_services() const;
  // The setupService requests, oldest first (the newest 1000).
  std::vector<dir::SetupServiceRequest> setup_requests() const;
  // The metric pushes, oldest first (the newest 1000).
  std::vector<metrics::PushRequest> pushes() const;
  // Answers every later push with `handler` (called without the double's lock, so it may block
  // or wait for the test); an empty handler restores the answer with the configured interval.
  using PushHandler = std::function<Response(const metrics::PushRequest&)>;
  void SetPushHandler(PushHandler handler);
  // Volume-mapping streams open now.
  size_t open_volume_streams() const;

 private:
  struct VolumeStream;
  struct LeaseStream;
  // The lease of one virtual IP: who was granted it last, and until when (lease clock ms).
  struct VirtualIpLease {
    std::string holder;
    int64_t valid_until_ms = 0;
  };

  Response HandleServiceRegistry(const RecordedRequest& request);
  Response HandleVolumeRegistry(const RecordedRequest& request);
  Response HandleVirtualIp(const RecordedRequest& request);
  // Answers one renewVirtualIp request. REQUIRES: mutex_ is held.
  registry::RenewVirtualIpResponse RenewVirtualIpUnmutexed(
      const registry::RenewVirtualIpRequest& r);
  int64_t LeaseNowMs() const;
  // Sends `mappings` to the open streams of `tenant` (and to those of every tenant). REQUIRES:
  // mutex_ is held.
  void PublishUnmutexed(const VolumeRecord& volume, bool deleted);
  bool InTenantUnmutexed(const VolumeRecord& volume, const std::string& tenant) const;

  mutable std::mutex mutex_;
  RegistryDoubleOptions options_;
  std::map<std::string, VolumeRecord> volumes_;  // by UUID
  std::vector<std::string> volume_order_;        // UUIDs in the order they were added
  std::map<std::string, dir::RegisterServiceRequest> registered_;
  std::vector<dir::SetupServiceRequest> setups_;
  std::vector<metrics::PushRequest> pushes_;
  PushHandler push_handler_;
  std::map<std::string, std::vector<VirtualIp>> leases_;                 // by requestor
  std::vector<VirtualIp> default_leases_;
  std::map<std::string, VirtualIpLease> virtual_ip_leases_;              // by virtual IP
  std::map<std::string, std::string> lease_message_ids_;                 // by requestor
  std::map<std::string, std::shared_ptr<VolumeStream>> volume_streams_;  // by stream id
  std::vector<std::shared_ptr<LeaseStream>> lease_streams_;
  uint64_t lease_message_id_ = 0;
  VirtualIpAnswer virtual_ip_answer_ = VirtualIpAnswer::kLease;
  std::vector<registry::RenewVirtualIpRequest> virtual_ip_renewals_;
  std::vector<registry::RenewVirtualIpsRequest> virtual_ips_renewals_;
  std::function<void(const registry::RenewVirtualIpsRequest&)> renewal_listener_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_REGISTRY_DOUBLE_H_
