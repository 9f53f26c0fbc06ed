#include "client/volume/tenant_volumes.h"

#include <cerrno>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/util/feature_flag.h"
#include "client/volume/subscriptions/client_constants.h"
#include "client/volume/volume_stats.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.client.h"

namespace norvane {
namespace {

CounterMetric clientVolumeListNameConflict("/client/volume_list/name_conflict",
                                           "Number of name conflicts in volume list");

}  // namespace

CounterMetric clientVolumeListStatVolumeCalls("/client/volume_list/stat_volume_calls",
                                              "Number of stat volume calls");

std::string VolumeDisplayName(const std::string& name) {
  if (features::hierarchical_volumes.IsEnabled()) return name;
  std::string display = name;
  for (char& c : display) {
    if (c == '/') c = '.';
  }
  return display;
}

TenantVolumes::TenantVolumes(dir::VolumeRegistry* registry, const std::string& client_uuid,
                             std::string tenant, bool no_volume_list,
                             std::string mounted_volume_name, bool polling, UpdateCallback callback)
    : registry_(registry),
      no_volume_list_(no_volume_list),
      mounted_volume_name_(std::move(mounted_volume_name)),
      client_uuid_(client_uuid),
      tenant_(std::move(tenant)),
      callback_(std::move(callback)),
      subscription_(client_uuid_, tenant_, registry, polling) {}

TenantVolumes::~TenantVolumes() = default;

void TenantVolumes::Start() {
  if (no_volume_list_) return;
  subscription_.RegisterCallback(
      [this](const VolumeMappingTable& mappings) { HandleVolumeListUpdate(mappings); });
  subscription_.SubscribeIfStreaming();
}

dir::VolumeNameMapping TenantVolumes::ResolveVolume(const std::string& name_or_uuid) {
  if (!no_volume_list_) subscription_.MaybeRefreshCache();
  ReaderMutexLock lock(&list_lock_);
  auto by_name = name_index_.find(name_or_uuid);
  if (by_name != name_index_.end()) return by_name->second;
  auto by_uuid = uuid_index_.find(name_or_uuid);
  if (by_uuid != uuid_index_.end()) return by_uuid->second;
  throw PosixErrorException("No such volume " + name_or_uuid, ENOENT);
}

std::string TenantVolumes::GetTenantName() {
  ReaderMutexLock lock(&list_lock_);
  return tenant_;
}

std::vector<dir::VolumeNameMapping> TenantVolumes::GetVolumeMappings() {
  if (no_volume_list_) return {};
  subscription_.MaybeRefreshCache();
  ReaderMutexLock lock(&list_lock_);
  return mappings_;
}

void TenantVolumes::HandleVolumeListUpdate(const VolumeMappingTable& mappings) {
  WriterMutexLock lock(&list_lock_);
  mappings_.clear();
  name_index_.clear();
  for (const auto& [uuid, mapping] : mappings) AddVolumeMappingUnmutexed(mapping);
  last_update_s_.exchange(GetClock()->GetSteadyCoarseTimeS());
  if (callback_) callback_(mappings_);
}

void TenantVolumes::AddVolumeMappingUnmutexed(const dir::VolumeNameMapping& mapping) {
  const std::string display_name = VolumeDisplayName(mapping.name());
  if (!name_index_.emplace(display_name, mapping).second) {
    if (!mounted_volume_name_.empty()) {
      if (mounted_volume_name_ == mapping.name()) {
        throw NorvaneException("Several volumes are accessible with name " + mounted_volume_name_ +
                               ". Resolve duplicate volume names or mount by UUID");
      }
      return;
    }
    LOG(ERROR) << "Duplicate volume name " << mapping.name() << ". "
               << "Dropping from volume list";
    clientVolumeListNameConflict.Increment();
    return;
  }
  uuid_index_[mapping.uuid()] = mapping;
  dir::VolumeNameMapping listed = mapping;
  listed.set_name(display_name);
  mappings_.push_back(std::move(listed));
}

void TenantVolumes::AddVolumeMappingIfAbsent(const dir::VolumeNameMapping& mapping) {
  WriterMutexLock lock(&list_lock_);
  if (name_index_.count(VolumeDisplayName(mapping.name())) > 0) return;
  AddVolumeMappingUnmutexed(mapping);
}

bool TenantVolumes::IsVolumeListExpired() {
  if (no_volume_list_) return false;
  return subscription_.IsCacheExpired();
}

void TenantVolumes::InvalidateVolumeList() {
  subscription_.InvalidateCache();
}

dir::StatVolumeResponse_StatRecord TenantVolumes::GetVolumeStats() {
  {
    MutexLock lock(&statfs_mutex_);
    if (statfs_time_s_ + mountStatfsTtlS.Get() > GetClock()->GetSystemCoarseTimeS()) {
      return cached_statfs_;
    }
  }
  const dir::StatVolumeResponse_StatRecord record =
      AggregateVolumeStats(FetchVolumeStats(), "tenant '" + tenant_ + "'");
  MutexLock lock(&statfs_mutex_);
  cached_statfs_ = record;
  statfs_time_s_ = GetClock()->GetSystemCoarseTimeS();
  return cached_statfs_;
}

dir::StatVolumeResponse TenantVolumes::FetchVolumeStats() {
  for (int64_t attempt = 0;; ++attempt) {
    dir::StatVolumeRequest request;
    for (const dir::VolumeNameMapping& mapping : GetVolumeMappings()) {
      request.add_volume_uuid(mapping.uuid());
    }
    clientVolumeListStatVolumeCalls.Increment();
    dir::StatVolumeResponse response;
    RpcControl control;
    control.SetPriority(volumeRpcPriority.Get());
    try {
      registry_->statVolume(&control, &request, &response);
      control.Wait();
      return response;
    } catch (const ErrorResponseException& e) {
      if (e.GetErrorType() != pbrpc::ENTITY_NOT_FOUND) throw;
    }
    InvalidateVolumeList();
    if (attempt > 3) {
      if (attempt % 10 == 0) {
        LOG(WARNING) << attempt << " attempts to run statVolume did not succeed due to "
                     << "repeatedly deleted volumes. Continue trying";
      }
      SleepForSeconds(1);
    }
  }
}

}  // namespace norvane
