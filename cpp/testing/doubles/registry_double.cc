/*
 * Answers registry calls from tables in memory: service registrations, the volume list, virtual IP
 * leases, the global time and pushed metrics. Handle picks a handler by interface id, the handler
 * picks a case by procedure id, and Reply parses the message before the case runs. Tests change
 * the tables through the setters, and changes to volumes or to a requestor's leases are also sent
 * to the open streams. One mutex guards the tables, the options that can change and the stream
 * lists; a stream's first answer and its entry in the list happen under one lock, so no change is
 * lost in between.
 */
#include "testing/doubles/registry_double.h"

#include <algorithm>
#include <utility>

#include "client/base/clock.h"
#include "monitoring/MetricsDataSink.client.h"
#include "registry/DIRREGISTRY.client.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/TIMESOURCE.client.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/VIRTUALIP.client.h"

namespace norvane::testing {
namespace {

constexpr int32_t kStatBlockSize = 4096;
constexpr int32_t kNameMax = 1024;
// Records kept of set-ups and pushes: the newest ones, so that a long run's memory stays bounded.
constexpr size_t kKeptRecords = 1000;

// Drops the oldest record before adding the new one, so the vector holds at most kKeptRecords:
// record 1001 pushes out record 1. The callers hold the mutex, since the vectors are shared
// members.
template <typename Record>
void Keep(std::vector<Record>* records, const Record& record) {
  if (records->size() >= kKeptRecords) records->erase(records->begin());
  records->push_back(record);
}

// Parses the request of `request` into a `Request` and answers it with `serve`.
template <typename Request, typename Handler>
Response Reply(const RecordedRequest& request, Handler serve) {
  // The handler runs before Reply returns, so handlers may capture the caller's locals by
  // reference. A request that does not parse is answered with the parse error, and the handler is
  // not called.
  Request message;
  Response error;
  if (!ParseRequest(request, &message, &error)) return error;
  return serve(message);
}

void FillMapping(const VolumeRecord& volume, dir::VolumeNameMapping* mapping) {
  mapping->set_uuid(volume.uuid);
  mapping->set_name(volume.name);
  mapping->set_tenant_id(volume.tenant_id);
  mapping->set_tenant_name(volume.tenant_name);
}

// The tenant a volume-mapping stream id names: "volumeList#<tenant>#<client>#<number>".
bool TenantOfStreamId(const std::string& stream_id, std::string* tenant) {
  const size_t first = stream_id.find('#');
  if (first == std::string::npos) return false;
  const size_t second = stream_id.find('#', first + 1);
  if (second == std::string::npos) return false;
  *tenant = stream_id.substr(first + 1, second - first - 1);
  return true;
}

}  // namespace

// One open volume-mapping stream and its tenant filter, fixed when the stream starts. An empty
// tenant receives the changes of all volumes.
struct RegistryDouble::VolumeStream {
  std::string tenant;
  std::shared_ptr<ResponseStream> stream;
};

// One open lease stream. Several may belong to the same requestor, and each of them then gets the
// updates.
struct RegistryDouble::LeaseStream {
  std::string requestor;
  std::shared_ptr<ResponseStream> stream;
};

RegistryDouble::RegistryDouble(RegistryDoubleOptions options) : options_(std::move(options)) {}

RegistryDouble::~RegistryDouble() {
  // The stream callbacks use this object, so open streams are given up before the members go.
  // After an earlier Stop with no new streams, this finds empty lists and does nothing.
  Stop();
}

std::vector<uint32_t> RegistryDouble::InterfaceIds() const {
  return {dir::DirectoryServiceRegistry::kInterfaceId, dir::VolumeRegistry::kInterfaceId,
          dir::TimeSource::kInterfaceId, registry::VirtualIpService::kInterfaceId,
          metrics::MetricsDataSinkService::kInterfaceId};
}

Response RegistryDouble::Handle(const RecordedRequest& request) {
  switch (request.interface_id) {
    case dir::DirectoryServiceRegistry::kInterfaceId:
      return HandleServiceRegistry(request);
    case dir::VolumeRegistry::kInterfaceId:
      return HandleVolumeRegistry(request);
    case registry::VirtualIpService::kInterfaceId:
      return HandleVirtualIp(request);
    case dir::TimeSource::kInterfaceId: {
      if (request.proc_id != dir::TimeSource::kGetGlobalTimeProcId) {
        return UnknownProcedureResponse(request);
      }
      dir::GetGlobalTimeResponse response;
      // The lock covers the offset, which SetTimeOffsetMs may change during a call. Nanoseconds
      // are cut to milliseconds before the offset is added: 5000000999 ns with an offset of -200
      // gives 4800.
      std::lock_guard<std::mutex> lock(mutex_);
      response.set_time_in_milliseconds(GetClock()->GetSystemTimeNs() / 1000000 +
                                        options_.time_offset_ms);
      return Response::Success(response);
    }
    case metrics::MetricsDataSinkService::kInterfaceId: {
      if (request.proc_id != metrics::MetricsDataSinkService::kPushProcId) {
        return UnknownProcedureResponse(request);
      }
      return Reply<metrics::PushRequest>(request, [this](const metrics::PushRequest& push) {
        // The handler is copied under the lock and called after it is released, so it may block or
        // call methods of this double such as pushes(). The push is recorded first, so the handler
        // already finds it there.
        PushHandler handler;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          Keep(&pushes_, push);
          handler = push_handler_;
          // Without a handler the answer is built here, while the lock still covers options_.
          if (!handler) {
            metrics::PushResponse response;
            response.set_next_push_in_seconds(options_.next_push_in_seconds);
            return Response::Success(response);
          }
        }
        return handler(push);
      });
    }
    default:
      return Response::Error(pbrpc::INVALID_INTERFACE_ID, "the registry serves no interface " +
                                                              std::to_string(request.interface_id));
  }
}

Response RegistryDouble::HandleServiceRegistry(const RecordedRequest& request) {
  using Service = dir::DirectoryServiceRegistry;
  // Held for the whole call, parsing included, so the handlers below must not lock mutex_ again.
  std::lock_guard<std::mutex> lock(mutex_);
  switch (request.proc_id) {
    case Service::kSetupServiceProcId:
      return Reply<dir::SetupServiceRequest>(request, [this](const dir::SetupServiceRequest& r) {
        Keep(&setups_, r);
        dir::SetupServiceResponse response;
        response.set_cluster_uuid(options_.cluster_uuid);
        // An empty path leaves the field unset, so the client can tell "none" from a value.
        if (!options_.failure_domain_path.empty()) {
          response.set_failure_domain_path(options_.failure_domain_path);
        }
        for (const auto& [name, value] : options_.global_constants) {
          auto* constant = response.add_global_constant();
          constant->set_name(name);
          constant->set_value(value);
        }
        // Zero or a negative revision means no minimum, and the answer then has no entry for the
        // metadata service.
        if (options_.minimal_metadata_revision > 0) {
          auto* revision = response.add_minimal_revision();
          revision->set_service_type(dir::METADATA_SERVICE);
          revision->set_revision(options_.minimal_metadata_revision);
        }
        return Response::Success(response);
      });
    case Service::kRegisterServiceProcId:
      return Reply<dir::RegisterServiceRequest>(
          request, [this](const dir::RegisterServiceRequest& r) {
            // The uuid is the key of registered_, so a registration without one is refused.
            if (r.service_uuid().empty()) {
              return Response::Error(pbrpc::INVALID_ARGUMENTS, "registerService without uuid");
            }
            // A second registration under the same uuid replaces the first as a whole; nothing is
            // merged.
            registered_[r.service_uuid()] = r;
            return Response::Success(dir::RegisterServiceResponse());
          });
    case Service::kDeregisterServiceProcId:
      return Reply<dir::DeregisterServiceRequest>(
          request, [this](const dir::DeregisterServiceRequest& r) {
            // Erasing a uuid that is not registered does nothing, and the answer is still a
            // success.
            registered_.erase(r.service_uuid());
            return Response::Success(dir::DeregisterServiceResponse());
          });
    default:
      return UnknownProcedureResponse(request);
  }
}

// An empty tenant matches every volume; otherwise the volume's tenant name or its tenant id may
// match. Takes no lock itself, as its callers already hold mutex_.
bool RegistryDouble::InTenantUnmutexed(const VolumeRecord& volume,
                                       const std::string& tenant) const {
  return tenant.empty() || volume.tenant_name == tenant || volume.tenant_id == tenant;
}

Response RegistryDouble::HandleVolumeRegistry(const RecordedRequest& request) {
  using Service = dir::VolumeRegistry;
  // The fallback for requests that name no tenant. Without credentials it is empty, and all
  // volumes are then listed.
  const std::string caller_tenant =
      request.has_credentials ? request.credentials.tenant_domain() : std::string();
  switch (request.proc_id) {
    case Service::kGetVolumeListProcId:
      return Reply<dir::GetVolumeListRequest>(request, [&](const dir::GetVolumeListRequest& r) {
        // A tenant field that is present wins even when empty, so a caller from one tenant can ask
        // for every volume that way.
        const std::string tenant = r.has_tenant_domain() ? r.tenant_domain() : caller_tenant;
        std::lock_guard<std::mutex> lock(mutex_);
        dir::GetVolumeListResponse response;
        // volume_order_ gives the order in which volumes were added. at() relies on both
        // containers holding the same uuids, which AddVolume and RemoveVolume maintain.
        for (const std::string& uuid : volume_order_) {
          const VolumeRecord& volume = volumes_.at(uuid);
          if (InTenantUnmutexed(volume, tenant)) FillMapping(volume, response.add_volume());
        }
        return Response::Success(response);
      });
    case Service::kStreamVolumeMappingsProcId:
      return Reply<dir::StreamVolumeMappingsRequest>(
          request, [&](const dir::StreamVolumeMappingsRequest& r) {
            std::string tenant;
            if (!TenantOfStreamId(r.stream_id(), &tenant)) tenant = caller_tenant;
            Response response;
            const std::string stream_id = r.stream_id();
            // This callback outlives the handler, so the stream id and tenant are captured by
            // value; a reference to the request would dangle.
            response.stream = [this, stream_id,
                               tenant](const std::shared_ptr<ResponseStream>& stream) {
              // Kept from building the list until the stream is entered. If it were released in
              // between, a volume added at that moment would be in neither the list nor an update.
              std::lock_guard<std::mutex> lock(mutex_);
              // The initial list, then the stream takes part in every later change.
              dir::StreamVolumeMappingsResponse full;
              full.set_full_update(true);
              for (const std::string& uuid : volume_order_) {
                const VolumeRecord& volume = volumes_.at(uuid);
                if (InTenantUnmutexed(volume, tenant)) {
                  FillMapping(volume, full.add_volume_name_mapping());
                }
              }
              // When the first send fails the stream is not entered, and an older stream with the
              // same id stays in place.
              if (!stream->Send({full.SerializeAsString(), ""})) return;
              auto entry = std::make_shared<VolumeStream>(VolumeStream{tenant, stream});
              const auto previous = volume_streams_.find(stream_id);
              if (previous != volume_streams_.end()) {
                // A client that sends the same stream id again has given up the old stream.
                previous->second->stream->Abandon();
              }
              volume_streams_[stream_id] = entry;
            };
            return response;
          });
    case Service::kTerminateStreamVolumeMappingsProcId:
      return Reply<dir::TerminateStreamVolumeMappingsRequest>(
          request, [this](const dir::TerminateStreamVolumeMappingsRequest& r) {
            // The entry leaves the map under the lock, so PublishUnmutexed can no longer send on
            // it, and the stream is finished after the lock is released. An unknown id, or a
            // stream that is already gone, is answered with success as well.
            std::shared_ptr<VolumeStream> ended;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              const auto found = volume_streams_.find(r.stream_id());
              if (found != volume_streams_.end()) {
                ended = found->second;
                volume_streams_.erase(found);
              }
            }
            if (ended != nullptr) {
              ended->stream->Finish(Response::Success(dir::StreamVolumeMappingsResponse()));
            }
            return Response::Success(dir::TerminateStreamVolumeMappingsResponse());
          });
    case Service::kGetVolumeTenantProcId:
      return Reply<dir::GetVolumeTenantRequest>(request, [this](
                                                             const dir::GetVolumeTenantRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = volumes_.find(r.volume_uuid());
        if (found == volumes_.end()) {
          return Response::Error(pbrpc::ENTITY_NOT_FOUND, "no volume " + r.volume_uuid());
        }
        dir::GetVolumeTenantResponse response;
        // The name is preferred and the id stands in when there is no name. InTenantUnmutexed
        // accepts either, so the answer can be used as a tenant filter.
        response.set_tenant_domain(found->second.tenant_name.empty() ? found->second.tenant_id
                                                                     : found->second.tenant_name);
        return Response::Success(response);
      });
    case Service::kStatVolumeProcId:
      return Reply<dir::StatVolumeRequest>(request, [this](const dir::StatVolumeRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        dir::StatVolumeResponse response;
        int64_t available_bytes = 0;
        for (const std::string& uuid : r.volume_uuid()) {
          const auto found = volumes_.find(uuid);
          if (found == volumes_.end()) {
            // One unknown uuid fails the whole request; records already built for the others are
            // discarded.
            return Response::Error(pbrpc::ENTITY_NOT_FOUND, "no volume " + uuid);
          }
          auto* record = response.add_stat_record();
          record->set_bsize(kStatBlockSize);
          record->set_blocks(found->second.total_blocks);
          record->set_bavail(found->second.available_blocks);
          record->set_fsid(uuid);
          record->set_namemax(kNameMax);
          record->set_inodes(0);
          // Sums over the requested uuids, counting a repeated uuid each time. Two volumes with 10
          // and 5 available blocks give 15 * 4096 = 61440 bytes. The block counts of a
          // VolumeRecord are therefore in units of kStatBlockSize.
          available_bytes += found->second.available_blocks * kStatBlockSize;
        }
        response.set_logical_available_bytes(available_bytes);
        return Response::Success(response);
      });
    default:
      return UnknownProcedureResponse(request);
  }
}

Response RegistryDouble::HandleVirtualIp(const RecordedRequest& request) {
  using Service = registry::VirtualIpService;
  switch (request.proc_id) {
    case Service::kStreamVirtualIpLeasesProcId:
      return Reply<
          registry::StreamVirtualIpLeasesRequest>(request, [this](const registry::
                                                                      StreamVirtualIpLeasesRequest&
                                                                          r) {
        Response response;
        const std::string requestor = r.requestor_service_uuid();
        response.stream = [this, requestor](const std::shared_ptr<ResponseStream>& stream) {
          std::lock_guard<std::mutex> lock(mutex_);
          // The first answer goes at once, with no leases when there are none.
          registry::StreamVirtualIpLeasesResponse first;
          const auto set = leases_.find(requestor);
          // The defaults serve requestors for which nothing was set. A requestor set to an empty
          // list is found here and gets no leases, not the defaults.
          for (const VirtualIp& ip : set != leases_.end() ? set->second : default_leases_) {
            *first.add_virtual_ips() = ip;
          }
          ++lease_message_id_;
          // For a requestor without an entry, operator[] adds an empty id, which means "use the
          // counter". The counter advances for scripted ids too: from 4, a scripted answer moves
          // it to 5 and the next unscripted one carries 6.
          const std::string& scripted_id = lease_message_ids_[requestor];
          first.set_message_id(scripted_id.empty() ? std::to_string(lease_message_id_)
                                                   : scripted_id);
          if (!stream->Send({first.SerializeAsString(), ""})) return;
          // Entered after the first answer went out and under the same lock, so updates from
          // SetVirtualIpLeases follow that answer.
          lease_streams_.push_back(std::make_shared<LeaseStream>(LeaseStream{requestor, stream}));
        };
        return response;
      });
    case Service::kRenewVirtualIpProcId:
      return Reply<registry::RenewVirtualIpRequest>(
          request, [this](const registry::RenewVirtualIpRequest& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            Keep(&virtual_ip_renewals_, r);
            return Response::Success(RenewVirtualIpUnmutexed(r));
          });
    case Service::kRenewVirtualIpsProcId:
      return Reply<registry::RenewVirtualIpsRequest>(
          request, [this](const registry::RenewVirtualIpsRequest& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            Keep(&virtual_ips_renewals_, r);
            // The listener runs with mutex_ held, after the request was recorded. It must not call
            // a method of this double that locks, or it would deadlock.
            if (renewal_listener_) renewal_listener_(r);
            return Response::Success(registry::RenewVirtualIpsResponse());
          });
    default:
      return UnknownProcedureResponse(request);
  }
}

// The steady clock, unless a test supplies its own, keeps leases independent of the system time
// and of SetTimeOffsetMs. Other code must compare valid_until_ms with this clock only.
int64_t RegistryDouble::LeaseNowMs() const {
  return options_.lease_clock_ms ? options_.lease_clock_ms()
                                 : GetClock()->GetSteadyTimeNs() / 1000000;
}

// Needs mutex_ held. With a 500 ms lease granted to A at 1000, valid_until_ms is 1500: B is denied
// at 1499 and told that A is the owner, and is granted the address at 1500. A renewal by the
// holder counts from the present time, not from the old end.
registry::RenewVirtualIpResponse RegistryDouble::RenewVirtualIpUnmutexed(
    const registry::RenewVirtualIpRequest& r) {
  const int64_t now_ms = LeaseNowMs();
  VirtualIpLease& lease = virtual_ip_leases_[r.virtual_ip()];
  // A lease that has lapsed is nobody's: the next requestor gets it, the former holder too.
  if (!lease.holder.empty() && now_ms >= lease.valid_until_ms) lease.holder.clear();
  bool granted = lease.holder.empty() || lease.holder == r.requestor();
  // A scripted answer overrides the lease rule. A forced grant takes the address even from a
  // holder whose lease still runs; a forced denial neither extends nor transfers the lease.
  if (virtual_ip_answer_ != VirtualIpAnswer::kLease) {
    granted = virtual_ip_answer_ == VirtualIpAnswer::kGrant;
  }
  if (granted) {
    lease.holder = r.requestor();
    // A negative duration counts as 0. Such a lease has lapsed by the next look, because the end
    // itself is already outside the lease.
    lease.valid_until_ms = now_ms + std::max<int64_t>(r.valid_for_ms(), 0);
  }
  registry::RenewVirtualIpResponse response;
  response.set_virtual_ip_state(granted ? registry::RenewVirtualIpResponse::GRANTED
                                        : registry::RenewVirtualIpResponse::DENIED);
  // After a grant this is the requestor. A forced denial of a free address names no owner.
  if (!lease.holder.empty()) response.set_current_owner(lease.holder);
  return response;
}

// Applies the same end rule as RenewVirtualIpUnmutexed but leaves the lapsed entry as it is; the
// next renewal clears it. Returns an empty string for an address that is unknown or free.
std::string RegistryDouble::VirtualIpHolder(const std::string& virtual_ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = virtual_ip_leases_.find(virtual_ip);
  if (found == virtual_ip_leases_.end() || LeaseNowMs() >= found->second.valid_until_ms) return "";
  return found->second.holder;
}

// Moves the streams out under the lock and abandons them after releasing it, so Abandon runs
// without mutex_. Volumes, leases and records stay.
void RegistryDouble::Stop() {
  std::map<std::string, std::shared_ptr<VolumeStream>> volume_streams;
  std::vector<std::shared_ptr<LeaseStream>> lease_streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    volume_streams.swap(volume_streams_);
    lease_streams.swap(lease_streams_);
  }
  for (const auto& [id, entry] : volume_streams) entry->stream->Abandon();
  for (const auto& entry : lease_streams) entry->stream->Abandon();
}

// Sends one change to the streams whose tenant matches; the caller holds mutex_, which keeps
// updates in the order of the changes. full_update stays unset, which sets the message apart from
// the initial list.
void RegistryDouble::PublishUnmutexed(const VolumeRecord& volume, bool deleted) {
  dir::StreamVolumeMappingsResponse update;
  dir::VolumeNameMapping* mapping = update.add_volume_name_mapping();
  FillMapping(volume, mapping);
  if (deleted) mapping->set_deleted(true);
  const std::string bytes = update.SerializeAsString();
  for (auto it = volume_streams_.begin(); it != volume_streams_.end();) {
    // The tenant test comes first, so a stream of another tenant is neither sent to nor dropped. A
    // matching stream whose Send fails is removed here, and erase returns the next position.
    if (InTenantUnmutexed(volume, it->second->tenant) && !it->second->stream->Send({bytes, ""})) {
      it = volume_streams_.erase(it);
    } else {
      ++it;
    }
  }
}

void RegistryDouble::AddVolume(const VolumeRecord& volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a new uuid is appended, so replacing a volume keeps its place in the list. One that was
  // removed and is added again goes to the end.
  if (volumes_.count(volume.uuid) == 0) volume_order_.push_back(volume.uuid);
  volumes_[volume.uuid] = volume;
  PublishUnmutexed(volume, false);
}

void RegistryDouble::RemoveVolume(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = volumes_.find(uuid);
  if (found == volumes_.end()) return;
  // A copy, because the erase below destroys the record and the deletion notice still needs its
  // name and tenant.
  const VolumeRecord volume = found->second;
  volumes_.erase(found);
  volume_order_.erase(std::remove(volume_order_.begin(), volume_order_.end(), uuid),
                      volume_order_.end());
  PublishUnmutexed(volume, true);
}

std::vector<VolumeRecord> RegistryDouble::volumes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<VolumeRecord> result;
  for (const std::string& uuid : volume_order_) result.push_back(volumes_.at(uuid));
  return result;
}

// Replaces the requestor's leases for streams opened later and sends the new list to those already
// open. An empty list is sent too and tells them that they hold none. An empty message_id selects
// the running counter.
void RegistryDouble::SetVirtualIpLeases(const std::string& requestor_service_uuid,
                                        std::vector<VirtualIp> ips, const std::string& message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  leases_[requestor_service_uuid] = std::move(ips);
  lease_message_ids_[requestor_service_uuid] = message_id;
  registry::StreamVirtualIpLeasesResponse update;
  // Read back from the map because `ips` was moved from above.
  for (const VirtualIp& ip : leases_[requestor_service_uuid]) *update.add_virtual_ips() = ip;
  ++lease_message_id_;
  update.set_message_id(message_id.empty() ? std::to_string(lease_message_id_) : message_id);
  const std::string bytes = update.SerializeAsString();
  // The predicate does the sending. remove_if calls it once per stream, so each matching stream
  // gets one message, and those whose Send fails are dropped. Streams of other requestors stop at
  // the first test and stay.
  lease_streams_.erase(
      std::remove_if(
          lease_streams_.begin(), lease_streams_.end(),
          [&](const std::shared_ptr<LeaseStream>& entry) {
            return entry->requestor == requestor_service_uuid && !entry->stream->Send({bytes, ""});
          }),
      lease_streams_.end());
}

// Affects streams opened from now on by requestors without leases of their own; open streams are
// not told.
void RegistryDouble::SetDefaultVirtualIpLeases(std::vector<VirtualIp> ips) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_leases_ = std::move(ips);
}

// Leases granted under a forced answer stay recorded, so going back to kLease continues with the
// holders and end times left by then.
void RegistryDouble::SetVirtualIpAnswer(VirtualIpAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  virtual_ip_answer_ = answer;
}

// Returns a copy, as the other record getters do, so the caller can read it while calls go on. It
// holds at most the newest kKeptRecords requests.
std::vector<registry::RenewVirtualIpRequest> RegistryDouble::virtual_ip_renewals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return virtual_ip_renewals_;
}

std::vector<registry::RenewVirtualIpsRequest> RegistryDouble::virtual_ips_renewals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return virtual_ips_renewals_;
}

// An empty function removes the listener. Since the listener runs under mutex_, the old one is no
// longer running once this returns.
void RegistryDouble::SetVirtualIpsRenewalListener(
    std::function<void(const registry::RenewVirtualIpsRequest&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  renewal_listener_ = std::move(listener);
}

void RegistryDouble::SetTimeOffsetMs(int64_t offset_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.time_offset_ms = offset_ms;
}

// Seen by services that set up after this call; zero removes the minimum from the answer.
void RegistryDouble::SetMinimalMetadataRevision(int64_t revision) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.minimal_metadata_revision = revision;
}

// Replaces the whole list, so constants left out are no longer sent to later set-ups.
void RegistryDouble::SetGlobalConstants(
    std::vector<std::pair<std::string, std::string>> constants) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.global_constants = std::move(constants);
}

std::map<std::string, dir::RegisterServiceRequest> RegistryDouble::registered_services() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

std::vector<dir::SetupServiceRequest> RegistryDouble::setup_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setups_;
}

// An empty handler brings back the default answer. A push already under way keeps its copy, so the
// old handler may still be running after this returns.
void RegistryDouble::SetPushHandler(PushHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  push_handler_ = std::move(handler);
}

std::vector<metrics::PushRequest> RegistryDouble::pushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

// Counts the entered streams. One whose client has gone still counts until a matching volume
// change fails to send, or until it is terminated, replaced or stopped.
size_t RegistryDouble::open_volume_streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volume_streams_.size();
}

}  // namespace norvane::testing
