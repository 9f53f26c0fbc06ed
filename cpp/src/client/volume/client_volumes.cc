// The volume side of the client object: tenants' volume lists, the open-volume table, the idle
// sweep, statfs and volume tenants.

#include <cerrno>
#include <exception>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/options.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/util/feature_flag.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_operations.h"
#include "client/volume/tenant_volumes.h"
#include "client/volume/volume_handle.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {
namespace {

StringMetric clientMountedVolumeUuid("/client/mounted_volume_uuid", "Client mounted volume");

// The highest minimal metadata-service revision that has no volume-list stream.
constexpr int64_t kLastRevisionWithoutStream = 2;

}  // namespace

ParsedVolumeName ClientImplementation::ParseVolumeNameWithAccessContext(const std::string& volume) {
  ParsedVolumeName parsed;
  if (volume.find('@') == std::string::npos) {
    parsed.volume_name = volume;
    return parsed;
  }
  CHECK_OR_THROW(volume.find('#') == std::string::npos)
      << "2.x user mappings no longer supported. Use CSI and access keys.";
  const std::vector<std::string> components = SplitString(volume, "@", false);
  CHECK_OR_THROW(components.size() == 2)
      << "Illegal argument: Found more than one '@' symbol in volume name " << volume;
  parsed.volume_name = components[1];
  parsed.access_context = "@" + components[0];
  return parsed;
}

VolumeHandle* ClientImplementation::GetVolume(const std::string& volume, bool refresh,
                                              bool open_if_missing, int64_t snapshot_version,
                                              std::string* tenant, bool* opened) {
  bool opened_here = false;
  if (opened == nullptr) opened = &opened_here;
  std::string no_tenant;
  if (tenant == nullptr) tenant = &no_tenant;
  std::string name = volume;
  OperationContext* context = OperationContext::Get();
  if (access_contexts_enabled_) {
    const ParsedVolumeName parsed = ParseVolumeNameWithAccessContext(volume);
    if (!parsed.access_context.empty()) {
      name = parsed.volume_name;
      // An access key id that begins with "@" names an access context.
      if (context != nullptr) context->SetAccessKeyId(parsed.access_context);
    }
  } else if (!impersonation_user_.empty() || !impersonation_group_.empty()) {
    if (context != nullptr) {
      context->SetUserAndGroupNames(impersonation_user_, impersonation_group_);
    }
  } else if (has_tenant_domain_) {
    *tenant = tenant_domain_;
  }

  if (!multi_volume_) {
    ReaderMutexLock lock(&open_volumes_lock_);
    if (!open_volumes_.empty()) return open_volumes_.begin()->second.get();
  }

  TenantVolumes* tenant_volumes = GetOrCreateTenantVolumes(*tenant, false);
  if (refresh) tenant_volumes->InvalidateVolumeList();
  dir::VolumeNameMapping mapping;
  try {
    mapping = tenant_volumes->ResolveVolume(name);
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() != ENOENT || !IsUuid(name)) throw;
    {
      ReaderMutexLock lock(&open_volumes_lock_);
      auto it = open_volumes_.find(name);
      if (it != open_volumes_.end()) {
        it->second->Touch();
        return it->second.get();
      }
    }
    *opened = true;
    return OpenVolumeByUuid(name, snapshot_version);
  }
  return LookupVolumeHandle(mapping, open_if_missing, snapshot_version, opened);
}

VolumeHandle* ClientImplementation::LookupVolumeHandle(const dir::VolumeNameMapping& mapping,
                                                       bool open_if_missing,
                                                       int64_t snapshot_version, bool* opened) {
  {
    ReaderMutexLock lock(&open_volumes_lock_);
    auto it = open_volumes_.find(mapping.uuid());
    if (it != open_volumes_.end()) {
      it->second->Touch();
      return it->second.get();
    }
  }
  if (!open_if_missing) return nullptr;
  if (opened != nullptr) *opened = true;
  return OpenVolume(mapping.name(), mapping, snapshot_version);
}

VolumeHandle* ClientImplementation::OpenVolume(const std::string& volume_name,
                                               const dir::VolumeNameMapping& mapping,
                                               int64_t snapshot_version) {
  WriterMutexLock lock(&open_volumes_lock_);
  auto existing = open_volumes_.find(mapping.uuid());
  if (existing != open_volumes_.end()) return existing->second.get();

  LOG(INFO) << "Opening volume " << mapping.name() << " (" << mapping.uuid() << ")";
  auto volume =
      std::make_shared<VolumeHandle>(this, client_uuid_, factory_, mapping.uuid(), options_,
                                     registry_target_, mapping.tenant_id(), prefetch_ignore_list_);
  open_volumes_.emplace(mapping.uuid(), volume);
  try {
    volume->Start(volume_name, volume_factories_);
  } catch (...) {
    // A volume that did not start is not served to later callers half-built.
    open_volumes_.erase(mapping.uuid());
    throw;
  }
  open_volume_uuids_.insert(mapping.uuid());
  PublishMountedVolumesUnmutexed();
  volume->Touch();
  address_translator_.UpdateVolumeMapping(mapping.name(), mapping.uuid(), snapshot_version);
  return volume.get();
}

void ClientImplementation::PublishMountedVolumesUnmutexed() {
  std::string joined;
  for (const std::string& uuid : open_volume_uuids_) {
    if (!joined.empty()) joined += " ";
    joined += uuid;
  }
  clientMountedVolumeUuid.Set(joined);
}

VolumeHandle* ClientImplementation::OpenVolumeByUuid(const std::string& volume_uuid,
                                                     int64_t snapshot_version) {
  return OpenVolume(volume_uuid, MakeVolumeMappingForUuid(volume_uuid), snapshot_version);
}

void ClientImplementation::EnsureVolumeOpen(const std::string& volume_uuid) {
  OpenVolumeByUuid(volume_uuid, 0);
}

dir::VolumeNameMapping ClientImplementation::MakeVolumeMappingForUuid(
    const std::string& volume_uuid) {
  try {
    GetVolumeTenant(volume_uuid);
  } catch (const ErrorResponseException& e) {
    if (e.GetErrorType() == pbrpc::ENTITY_NOT_FOUND) {
      throw PosixErrorException("no such volume", ENOENT);
    }
    throw;
  }
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(volume_uuid);
  mapping.set_name(volume_uuid);
  return mapping;
}

std::shared_ptr<InodeOperations> ClientImplementation::GetInodeOperations(
    const std::string& volume, bool refresh, bool open_if_missing, int64_t snapshot_version,
    std::string* tenant, bool* opened) {
  VolumeHandle* handle =
      GetVolume(volume, refresh, open_if_missing, snapshot_version, tenant, opened);
  if (handle == nullptr) return nullptr;
  return handle->GetInodeOperations();
}

bool ClientImplementation::ResolveInode(global_ino_t inode, bool refresh, bool open_if_missing,
                                        EffectiveVolumeAccess* access) {
  std::string volume_name;
  int64_t snapshot_version = 0;
  file_id_t file_id;
  address_translator_.GetPartitionedAddress(inode, &volume_name, &snapshot_version, &file_id);
  access->snapshot_version = snapshot_version;
  access->file_or_directory_id = file_id;
  if (volume_name == kMultiVolumeName) {
    access->inode_operations = multi_volume_root_;
    return false;
  }
  bool opened = false;
  VolumeHandle* handle =
      GetVolume(volume_name, refresh, open_if_missing, snapshot_version, &access->tenant, &opened);
  access->inode_operations = handle != nullptr ? handle->GetInodeOperations() : nullptr;
  return opened;
}

TenantVolumes* ClientImplementation::GetOrCreateTenantVolumes(const std::string& tenant,
                                                              bool poll) {
  bool polling = multi_volume_ ? poll : true;
  MutexLock lock(&tenant_map_mutex_);
  auto it = tenant_map_.find(tenant);
  if (it != tenant_map_.end()) return it->second.get();

  TenantVolumes::UpdateCallback callback;
  if (tenant.empty() || (has_tenant_domain_ && tenant == tenant_domain_)) {
    callback = [this](const std::vector<dir::VolumeNameMapping>& mappings) {
      address_translator_.UpdateVolumeMappings(mappings);
    };
  }
  if (!polling) polling = minimal_metadata_revision_.load() <= kLastRevisionWithoutStream;
  auto tenant_volumes = std::make_unique<TenantVolumes>(
      volume_registry_.get(), client_uuid_, tenant, options_->no_volume_list_, options_->volume_,
      polling, std::move(callback));
  TenantVolumes* result = tenant_volumes.get();
  tenant_map_.emplace(tenant, std::move(tenant_volumes));
  result->Start();
  return result;
}

std::vector<dir::VolumeNameMapping> ClientImplementation::GetTenantVolumeMappings(
    const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, false)->GetVolumeMappings();
}

std::string ClientImplementation::ResolveVolumeUuid(const std::string& tenant,
                                                    const std::string& volume) {
  return GetOrCreateTenantVolumes(tenant, true)->ResolveVolume(volume).uuid();
}

std::string ClientImplementation::ResolveVolumeName(const std::string& tenant,
                                                    const std::string& volume) {
  try {
    return GetOrCreateTenantVolumes(tenant, true)->ResolveVolume(volume).name();
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() != ENOENT || !IsUuid(volume)) throw;
    return MakeVolumeMappingForUuid(volume).name();
  }
}

bool ClientImplementation::IsTenantVolumeListExpired(const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, false)->IsVolumeListExpired();
}

dir::StatVolumeResponse_StatRecord ClientImplementation::StatVolume(const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, false)->GetVolumeStats();
}

std::string ClientImplementation::GetVolumeTenant(const std::string& volume_uuid) {
  {
    MutexLock lock(&volume_tenant_mutex_);
    auto it = volume_tenants_.find(volume_uuid);
    if (it != volume_tenants_.end()) return it->second;
  }
  dir::GetVolumeTenantRequest request;
  request.set_volume_uuid(volume_uuid);
  dir::GetVolumeTenantResponse response;
  RpcControl control;
  volume_registry_->getVolumeTenant(&control, &request, &response);
  control.Wait();
  MutexLock lock(&volume_tenant_mutex_);
  volume_tenants_.emplace(volume_uuid, response.tenant_domain());
  return response.tenant_domain();
}

void ClientImplementation::CloseUnusedVolumes() {
  {
    WriterMutexLock lock(&open_volumes_lock_);
    const int64_t now = GetClock()->GetSteadyCoarseTimeMs();
    for (auto it = open_volumes_.begin(); it != open_volumes_.end();) {
      VolumeHandle* volume = it->second.get();
      if (now - volume->GetLastAccessTime() > kVolumeIdleTimeMs && volume->TryCloseIfUnused()) {
        open_volume_uuids_.erase(it->first);
        it = open_volumes_.erase(it);
      } else {
        ++it;
      }
    }
    PublishMountedVolumesUnmutexed();
  }
  if (close_timer_ != nullptr)
    close_timer_->RescheduleWithDefaultJitter(kCloseUnusedVolumesIntervalMs);
}

void ClientImplementation::CloseAllVolumes() {
  for (;;) {
    std::vector<std::pair<std::string, std::shared_ptr<VolumeHandle>>> volumes;
    {
      WriterMutexLock lock(&open_volumes_lock_);
      if (open_volumes_.empty()) return;
      volumes.assign(open_volumes_.begin(), open_volumes_.end());
    }
    for (const auto& [uuid, volume] : volumes) volume->Stop();
    WriterMutexLock lock(&open_volumes_lock_);
    for (const auto& [uuid, volume] : volumes) {
      open_volumes_.erase(uuid);
      open_volume_uuids_.erase(uuid);
    }
    PublishMountedVolumesUnmutexed();
  }
}

ResolvedPath ClientImplementation::ResolvePathname(const std::string& volume_uuid,
                                                   int64_t snapshot_version, file_id_t file_id) {
  ReaderMutexLock lock(&open_volumes_lock_);
  auto it = open_volumes_.find(volume_uuid);
  // The open-file-table page may name a volume that was closed since.
  if (it == open_volumes_.end()) return {};
  std::shared_ptr<InodeOperations> operations = it->second->inode_operations();
  if (operations == nullptr) return {};
  return operations->ResolvePathname(snapshot_version, file_id);
}

size_t ClientImplementation::open_volume_count() {
  ReaderMutexLock lock(&open_volumes_lock_);
  return open_volumes_.size();
}

bool ClientImplementation::AreHierarchicalVolumesEnabled() {
  return features::hierarchical_volumes.IsEnabled();
}

void ClientImplementation::CreateMultiVolumeRoot() {
  if (!AreHierarchicalVolumesEnabled()) return;
  // The root's partition comes before any volume's: partition 0, whose local ids are the global
  // inode numbers.
  multi_volume_root_ = std::make_shared<MultiVolumeOperations>(
      *options_, volume_registry_.get(), &address_translator_, this, kMultiVolumeName);
  address_translator_.UpdateVolumeMapping(kMultiVolumeName, "", 0);
}

void ClientImplementation::SubscribeMultiVolumeRoot() {
  if (multi_volume_root_ != nullptr) multi_volume_root_->SubscribeToVolumeList();
}

void ClientImplementation::StopMultiVolumeRoot() {
  if (multi_volume_root_ != nullptr) multi_volume_root_->StopVolumeList();
}

}  // namespace norvane
