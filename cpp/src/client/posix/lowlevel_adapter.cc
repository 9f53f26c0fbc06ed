#include "client/posix/lowlevel_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <exception>
#include <sstream>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "client/base/checksum.h"
#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/base/scope_guard.h"
#include "client/base/string.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/mdcache/root_directory_id.h"
#include "client/metrics/metric-inl.h"
#include "client/posix/fuse_options.h"
#include "client/posix/posix_helper.h"
#include "client/rpc/channel/retry_context.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/time/time_sync.h"
#include "client/util/feature_flag.h"
#include "client/util/system_probes.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "client/volume/multi_volume_address_translator.h"
#include "client/volume/multi_volume_operations.h"
#include "client/volume/users/credentials_cache.h"
#include "client/volume/users/user_database.h"
#include "client/volume/volume_helpers.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Closes the handle an open made when what follows it fails, so that a caller that gets an error
// holds no handle; the handle's own close failure is logged, the first error stands.
class CloseUnlessKept {
 public:
  explicit CloseUnlessKept(FileHandle** handle) : handle_(handle) {}
  CloseUnlessKept(const CloseUnlessKept&) = delete;
  CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
  ~CloseUnlessKept() {
    if (kept_ || *handle_ == nullptr) return;
    FileHandle* handle = *handle_;
    *handle_ = nullptr;
    try {
      handle->Close(nullptr);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Closing a file whose open failed: " << e.what();
    }
  }
  void Keep() const { kept_ = true; }

 private:
  FileHandle** const handle_;
  mutable bool kept_ = false;
};

constexpr int64_t kLookupCountTableSize = 1024;

int64_t LookupCountStripes() {
  return std::min<int64_t>(20 * static_cast<int64_t>(GetNumberOfCpus()), kLookupCountTableSize);
}

}  // namespace

VolumeInodeOperations* LowlevelAdapter::AsVolumeOperations(const EffectiveVolumeAccess& access) {
  return norvane::AsVolumeOperations(access);
}

LowlevelAdapter::LowlevelAdapter(FuseOptions* options, int32_t service_type, bool multi_tenant,
                                 ClientParts parts, RpcStackFactory make_rpc_stack)
    : options_(options),
      mount_point_parent_(GetDirname(options->mount_point_)),
      multi_volume_(options->volume_.empty()),
      multi_tenant_(multi_tenant),
      volume_lookup_counts_(LookupCountStripes(), kLookupCountTableSize),
      inode_lookup_counts_(LookupCountStripes(), kLookupCountTableSize),
      service_type_(service_type),
      credentials_cache_(
          CreateCredentialsCache(options->cache_mappings_ && !options->enable_access_contexts_)),
      listings_(std::make_shared<ListingMemory>(ListingMemory::Limits())) {
  rpc_channel_factory_ =
      CreateAdapterRpcStack(make_rpc_stack, "lowlevel_adapter", *options, service_type);
  client_ = std::make_unique<ClientImplementation>(rpc_channel_factory_.get(), options,
                                                   service_type, std::move(parts));
  if (multi_volume_) LOG(INFO) << "Started multi-volume client";
}

LowlevelAdapter::~LowlevelAdapter() = default;

void LowlevelAdapter::Start() {
  CountOperationStart(&lowlevel_ops_in_flight, &lowlevel_ops_total, kOpStart);
  ScopeGuard done([] { DecrementOpsInFlight(&lowlevel_ops_in_flight, kOpStart); });
  rpc_channel_factory_->Start();
  client_->Start();
  service_uid_ = UsernameToUID("norvane");
  nobody_gid_ = GroupnameToGID("nobody");
  address_translator_ = client_->address_translator();
  start_time_ms_ = TimeSync::GetInstance()->GetGlobalTimeMillis();
  if (!multi_volume_ || !options_->path_in_volume_.empty()) InitializeMountRoot();
}

void LowlevelAdapter::Stop() {
  CountOperationStart(&lowlevel_ops_in_flight, &lowlevel_ops_total, kOpStop);
  ScopeGuard done([] { DecrementOpsInFlight(&lowlevel_ops_in_flight, kOpStop); });
  if (client_ != nullptr) client_->Shutdown();
  rpc_channel_factory_->Stop();
}

void LowlevelAdapter::BeginStop() {
  rpc::SetStopDeadlineMs(CurrentRequestDeadlineMs());
  if (client_ != nullptr) client_->SettleOpenFiles();
}

int LowlevelAdapter::RegisterService(const char* address, int32_t port) {
  return client_->RegisterService(address, port) ? 1 : 0;
}

std::string LowlevelAdapter::GetClientUuid() {
  return client_->client_uuid();
}

std::string LowlevelAdapter::GetVolumeTenant(const std::string& volume) {
  if (volume == kMultiVolumeUuid) return "";
  return client_->GetVolumeTenant(volume);
}

void LowlevelAdapter::SetClient(std::unique_ptr<ClientImplementation> client) {
  client_ = std::move(client);
  address_translator_ = client_ != nullptr ? client_->address_translator() : nullptr;
}

void LowlevelAdapter::SetInvalidateInodeCallback(std::function<void(uint64_t)> callback) {
  invalidate_inode_callback_ = std::move(callback);
}

void LowlevelAdapter::SetLockCallback(std::function<void(uint64_t, int64_t, int64_t)> callback) {
  lock_callback_ = std::move(callback);
}

void LowlevelAdapter::SetInvalidateEntryCallback(
    std::function<void(uint64_t, const std::string&)> callback) {
  invalidate_entry_callback_ = std::move(callback);
}

global_ino_t LowlevelAdapter::Translate(uint64_t ino) const {
  return TranslateFuseRootInode(global_ino_t(root_address_), global_ino_t(ino));
}

// ---- Lookup counts.

void LowlevelAdapter::increment_lookup_count(const std::string& volume, uint64_t ino, uint64_t n) {
  const global_ino_t key = Translate(ino);
  auto add = [n](uint64_t* count, bool) { *count += n; };
  const bool created = volume.empty() ? inode_lookup_counts_.CreateAndOrUpdate(key, add)
                                      : volume_lookup_counts_.CreateAndOrUpdate({volume, key}, add);
  if (created) lowlevel_lookup_count_table_size.Increment();
}

uint64_t LowlevelAdapter::decrement_lookup_count(const std::string& volume, uint64_t ino,
                                                 uint64_t n) {
  const global_ino_t key = Translate(ino);
  if (key == kGlobalRootDirectoryId) return 1;
  uint64_t found = 0;
  uint64_t left = 0;
  bool erased = false;
  auto subtract = [&](uint64_t* count) {
    found = *count;
    left = *count >= n ? *count - n : 0;
    *count = left;
    erased = left == 0;
    return erased;
  };
  const bool present = volume.empty()
                           ? inode_lookup_counts_.UpdateAndMaybeErase(key, subtract)
                           : volume_lookup_counts_.UpdateAndMaybeErase({volume, key}, subtract);
  if (!present) return 0;
  if (found < n) {
    client_lowlevel_nlookup_mismatch.Add(static_cast<int64_t>(n - found), 1);
    std::string shown_volume = volume;
    if (volume.empty() && address_translator_ != nullptr) {
      try {
        int64_t snapshot_version = 0;
        file_id_t file_id;
        address_translator_->GetPartitionedAddress(key, &shown_volume, &snapshot_version, &file_id);
      } catch (const NorvaneException&) {
        // A number no partition holds: the line shows no volume.
      }
    }
    LOG(WARNING) << "File/Directory " << shown_volume << ":" << ino
                 << " is assumed to have at least " << n << " lookups but we found " << found
                 << " lookups. The new lookup count "
                 << "is now 0, continuing with normal operation";
  }
  if (erased) lowlevel_lookup_count_table_size.DecrementBy(1);
  return left;
}

int LowlevelAdapter::DecrementLookupCounts(const std::vector<LookupCountEntry>& entries) {
  for (const LookupCountEntry& entry : entries) {
    decrement_lookup_count(entry.volume, entry.ino, entry.count);
  }
  return 0;
}

int LowlevelAdapter::GetLookupCount(const std::string& volume, uint64_t ino) {
  const global_ino_t key = Translate(ino);
  uint64_t count = 0;
  if (volume.empty()) {
    inode_lookup_counts_.Get(key, &count);
  } else {
    volume_lookup_counts_.Get({volume, key}, &count);
  }
  return static_cast<int>(std::min<uint64_t>(count, INT32_MAX));
}

// ---- The frame.

int LowlevelAdapter::RetryOnStaleId(const std::string& volume, uint64_t ino,
                                    const std::function<int(uint64_t)>& body) {
  int result = body(ino);
  if (result != -ESTALE) return result;
  if (invalidate_inode_callback_) invalidate_inode_callback_(ino);
  uint64_t id = 0;
  try {
    id = RevalidateId(volume, ino);
  } catch (...) {
    // A failed revalidation is the operation's failure; nothing leaves to the host.
    lowlevel_inode_revalidation_failure.Increment();
    return ConvertCurrentException(volume, Translate(ino).get(), false);
  }
  if (id == 0) {
    lowlevel_inode_revalidation_failure.Increment();
    return -ESTALE;
  }
  result = body(id);
  if (result != -ENOENT && result != -ESTALE) {
    LOG(INFO) << "Successfully revalidated link to file or directory " << ino << " with new target "
              << id;
    lowlevel_inode_revalidation.Increment();
    return result;
  }
  LOG(WARNING) << "File or directory id " << ino << " was revalidated to " << id
               << " but the operation did not succeed: " << ErrnoToString(-result);
  lowlevel_inode_revalidation_failure.Increment();
  return result;
}

uint64_t LowlevelAdapter::HostInode(const std::string& volume, uint64_t reference_ino,
                                    file_id_t file_id) {
  if (!volume.empty()) return static_cast<uint64_t>(file_id.get());
  const global_ino_t global =
      address_translator_->GetGlobalAddressInPartitionOf(global_ino_t(reference_ino), file_id);
  return TranslateToFuseRootInode(global_ino_t(root_address_), global).get();
}

uint64_t LowlevelAdapter::RevalidateId(const std::string& volume, uint64_t ino) {
  const uint64_t translated = Translate(ino).get();
  EffectiveVolumeAccess access;
  try {
    GetVolumeByInode(volume, translated, true, true, &access);
  } catch (const NorvaneException& e) {
    LOG(WARNING) << "Failed to revalidate id " << ino << ": " << e.what();
    return 0;
  }
  if (access.inode_operations == nullptr) return 0;
  pbrpc::Stat new_stat;
  VolumeInodeOperations::NameLink link;
  if (!AsVolumeOperations(access)->RevalidateId(access.snapshot_version,
                                                access.file_or_directory_id, &new_stat, &link)) {
    return 0;
  }
  if (!new_stat.has_file_id()) {
    throw NorvaneException("Revalidated stat without file id for id " + std::to_string(ino));
  }
  const uint64_t new_ino = HostInode(volume, translated, file_id_t(new_stat.file_id()));
  if (invalidate_entry_callback_) {
    invalidate_entry_callback_(HostInode(volume, translated, link.first), link.second);
  }
  return new_ino;
}

void LowlevelAdapter::GetVolumeByInode(const std::string& volume, uint64_t ino,
                                       bool allow_multi_volume_root, bool open_if_required,
                                       EffectiveVolumeAccess* access) {
  if (!client_->tenant_domain().empty()) {
    OperationContext* context = OperationContext::Get();
    if (context != nullptr) context->SetVolumeName(client_->tenant_domain());
  }
  if (!multi_volume_) {
    GetVolumeByNameOrUuid(options_->volume_, false, open_if_required, access);
    std::string partition_volume;
    address_translator_->GetPartitionedAddress(global_ino_t(ino), &partition_volume,
                                               &access->snapshot_version,
                                               &access->file_or_directory_id);
    return;
  }
  if (features::hierarchical_volumes.IsEnabled()) {
    const bool opened = client_->ResolveInode(global_ino_t(ino), false, open_if_required, access);
    CHECK(access->file_or_directory_id != file_id_t(0))
        << "effective_volume_access->file_or_directory_id != file_id_t(0)";
    if (opened && invalidate_inode_callback_) invalidate_inode_callback_(ino);
    return;
  }
  if (global_ino_t(ino) != kGlobalRootDirectoryId ||
      (!volume.empty() && volume != kMultiVolumeUuid)) {
    if (!volume.empty()) {
      access->file_or_directory_id = file_id_t(static_cast<int64_t>(ino));
      GetVolumeByNameOrUuid(volume, false, open_if_required, access);
    } else {
      std::string volume_name;
      address_translator_->GetPartitionedAddress(global_ino_t(ino), &volume_name,
                                                 &access->snapshot_version,
                                                 &access->file_or_directory_id);
      GetVolumeByNameOrUuid(volume_name, false, open_if_required, access);
    }
    return;
  }
  if (!allow_multi_volume_root) {
    throw PosixErrorException("Operation on multi-volume root not allowed", EPERM);
  }
  access->inode_operations.reset();
  access->file_or_directory_id = file_id_t(static_cast<int64_t>(ino));
}

void LowlevelAdapter::GetVolumeByNameOrUuid(const std::string& name, bool refresh_volume_list,
                                            bool open_if_required, EffectiveVolumeAccess* access) {
  bool opened = false;
  access->inode_operations =
      client_->GetInodeOperations(name, refresh_volume_list, open_if_required,
                                  access->snapshot_version, &access->tenant, &opened);
  CHECK(!open_if_required || access->inode_operations)
      << "!open_if_required || effective_volume_access->inode_operations";
  if (opened && invalidate_inode_callback_) {
    invalidate_inode_callback_(
        address_translator_->GetGlobalAddress(name, access->snapshot_version, kRootDirectoryId)
            .get());
  }
}

std::string LowlevelAdapter::GetEffectiveTenant() {
  if (client_ == nullptr) {
    LOG(ERROR) << "Throwing as client_ has failed: Client not yet initialized, effective tenant "
                  "is unknown.";
    throw NorvaneException(
        "client_ has failed: Client not yet initialized, effective tenant is unknown.");
  }
  return client_->tenant_domain();
}

int LowlevelAdapter::RunOperation(PosixOperationKey key, const std::string& volume, uint64_t ino,
                                  bool enoent_may_be_stale,
                                  const std::function<int(uint64_t)>& body) {
  CountOperationStart(&lowlevel_ops_in_flight, &lowlevel_ops_total, key);
  ScopeGuard done([key] { DecrementOpsInFlight(&lowlevel_ops_in_flight, key); });
  const uint64_t translated = Translate(ino).get();
  try {
    return body(translated);
  } catch (...) {
    return ConvertCurrentException(volume, translated, enoent_may_be_stale);
  }
}

int LowlevelAdapter::ConvertCurrentException(const std::string& volume, uint64_t translated_ino,
                                             bool enoent_may_be_stale) {
  try {
    throw;
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == ENOENT && enoent_may_be_stale &&
        GetLookupCount(volume, translated_ino) > 0) {
      lowlevel_stale_filehandle_ops.Increment();
      return -ESTALE;
    }
    return -e.GetErrno();
  } catch (...) {
    return ConvertCurrentExceptionToErrno();
  }
}

// ---- Stat results.

CredentialsCache* LowlevelAdapter::GetCredentialsCacheFor(const EffectiveVolumeAccess& access) {
  if (access.inode_operations != nullptr) {
    auto* operations = dynamic_cast<VolumeInodeOperations*>(access.inode_operations.get());
    if (operations != nullptr) return operations->GetCredentialsCache();
  }
  return credentials_cache_.get();
}

void LowlevelAdapter::FillEntryStat(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                                    const std::string& volume, uint64_t reference_ino,
                                    struct stat* out, int* timeout) {
  ClearTimeoutIfNamedCaller(timeout);
  ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), stat, out);
  if (volume.empty()) {
    out->st_ino = HostInode(volume, reference_ino, file_id_t(stat.file_id()));
  }
}

void LowlevelAdapter::FillStatForInode(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                                       uint64_t ino, struct stat* out, int* timeout) {
  ClearTimeoutIfNamedCaller(timeout);
  if (out == nullptr) return;
  ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), stat, out);
  out->st_ino = ino;
}

void LowlevelAdapter::InvalidateDirectoryEntry(const std::string& volume, uint64_t reference_ino,
                                               file_id_t parent_id, const std::string& name) {
  if (!invalidate_entry_callback_) return;
  invalidate_entry_callback_(HostInode(volume, reference_ino, parent_id), name);
}

// ---- Operations.

int LowlevelAdapter::getattr(const std::string& volume, uint64_t ino, struct stat* statbuf,
                             int* timeout, bool* may_have_acl) {
  CHECK(statbuf != nullptr) << "statbuf != nullptr";
  CHECK(timeout != nullptr) << "timeout != nullptr";
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpGetattr, volume, current, true, [&](uint64_t translated) {
      const bool root_volume_text = volume.empty() || volume == kMultiVolumeUuid;
      if (multi_volume_ && global_ino_t(translated) == kGlobalRootDirectoryId && root_volume_text) {
        pbrpc::Stat stat;
        MakeReadOnlyVirtualDirectoryStatNow(&stat);
        *timeout = 10;
        ConvertNorvaneStatToUnix(nullptr, stat, statbuf);
        statbuf->st_uid = service_uid_;
        statbuf->st_gid = nobody_gid_;
        statbuf->st_rdev = Crc32(kMultiVolumeUuid, 16);
        if (may_have_acl != nullptr) *may_have_acl = false;
        return 0;
      }
      const bool open_if_required =
          !root_volume_text && global_ino_t(translated) != kGlobalRootDirectoryId;
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, true, open_if_required, &access);
      pbrpc::Stat stat;
      if (access.inode_operations != nullptr) {
        int32_t attribute_lifetime = 0;
        int32_t entry_lifetime = 0;
        access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id,
                                         &stat, &attribute_lifetime, &entry_lifetime);
        *timeout = attribute_lifetime;
        stat.set_file_id(static_cast<int64_t>(current));
        if (may_have_acl != nullptr) *may_have_acl = true;
      } else {
        MakeWritableVirtualDirectoryStat(&stat);
        stat.set_file_id(static_cast<int64_t>(current));
        *timeout = 1;
        if (may_have_acl != nullptr) *may_have_acl = false;
      }
      ClearTimeoutIfNamedCaller(timeout);
      ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), stat, statbuf);
      statbuf->st_ino = current;
      return 0;
    });
  });
}

}  // namespace norvane

// ---- Attribute, lookup and creation operations.

namespace norvane {

namespace {

// The regular-file open flags of mknod: create exclusively, read-only.
constexpr int32_t kMknodOpenFlags =
    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

std::string FlockText(const struct flock& lock) {
  std::ostringstream out;
  PrintFlock(out, lock);
  return out.str();
}

}  // namespace

int LowlevelAdapter::CompleteEntry(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                                   const std::string& volume, uint64_t parent, struct stat* out,
                                   int* attribute_lifetime, int* entry_lifetime) {
  *attribute_lifetime = AsVolumeOperations(access)->GetMetadataCacheTtlSeconds();
  *entry_lifetime = options_->default_permissions_ ? *attribute_lifetime : 0;
  FillEntryStat(access, stat, volume, parent, out, attribute_lifetime);
  return 0;
}

file_id_t LowlevelAdapter::LocalParentId(const std::string& volume, uint64_t new_parent) {
  if (!volume.empty()) return file_id_t(static_cast<int64_t>(new_parent));
  std::string volume_name;
  int64_t snapshot_version = 0;
  file_id_t local(0);
  address_translator_->GetPartitionedAddress(global_ino_t(new_parent), &volume_name,
                                             &snapshot_version, &local);
  return local;
}

void LowlevelAdapter::FillLookupEntry(const std::string& volume, uint64_t parent, const char* name,
                                      const EffectiveVolumeAccess& access,
                                      std::string* volume_out, const pbrpc::Stat& stat,
                                      struct stat* out, int* attribute_lifetime) {
  // Copied only where a write of this client changes it: a listing converts every entry here.
  pbrpc::Stat merged;
  const pbrpc::Stat* source = &stat;
  uint64_t inode = static_cast<uint64_t>(stat.file_id());
  const char* entry_name = name != nullptr ? name : "";
  InodeOperations* operations = access.inode_operations.get();
  if (access.file_or_directory_id == kRootDirectoryId && operations != nullptr &&
      strcmp(entry_name, ".snapshots") == 0) {
    operations->SetSnapshotDirectoryId(file_id_t(stat.file_id()));
  }
  if (operations != nullptr) {
    if (!volume.empty()) {
      // Volume-local numbering: the file id is the inode.
    } else if (const std::string uuid = operations->GetVolumeUuid(); uuid == kMultiVolumeUuid) {
      // Volume-local numbering as well.
    } else if (operations->GetSnapshotDirectoryId() == access.file_or_directory_id &&
               stat.has_snapshot_version()) {
      // Every snapshot is a partition of its own.
      address_translator_->UpdateVolumeMapping(uuid, "", stat.snapshot_version());
      inode = TranslateToFuseRootInode(
                  global_ino_t(root_address_),
                  address_translator_->GetGlobalAddress(uuid, stat.snapshot_version(),
                                                        file_id_t(stat.file_id())))
                  .get();
    } else {
      if (AsVolumeOperations(access)->MergeOpenFileSizeIntoCopy(stat, &merged,
                                                                attribute_lifetime)) {
        source = &merged;
      }
      inode = HostInode(volume, parent, file_id_t(stat.file_id()));
    }
  } else if (volume.empty() && strcmp(entry_name, ".") != 0 && strcmp(entry_name, "..") != 0) {
    // A volume in the multi-volume root.
    inode = TranslateToFuseRootInode(
                global_ino_t(root_address_),
                address_translator_->GetGlobalAddress(entry_name, 0, file_id_t(stat.file_id())))
                .get();
  }
  ClearTimeoutIfNamedCaller(attribute_lifetime);
  ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), *source, out);
  if (volume_out != nullptr && !volume_out->empty()) {
    out->st_rdev = Crc32(volume_out->data(), volume_out->size());
  }
  out->st_ino = inode;
}

int LowlevelAdapter::lookup(const std::string& volume, uint64_t parent, const char* name,
                            struct stat* statbuf, std::string* volume_out,
                            int* attribute_lifetime, int* entry_lifetime) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  const std::string entry_name = name;
  return RetryOnStaleId(volume, parent, [&](uint64_t current) {
    // A missing name is an ordinary answer, never a stale parent.
    return RunOperation(kOpLookup, volume, current, false, [&](uint64_t translated) {
      pbrpc::Stat stat;
      EffectiveVolumeAccess access;
      if (volume == kMultiVolumeUuid) {
        if (volume_out != nullptr) {
          if (multi_tenant_) {
            if (!IsUuid(entry_name)) {
              throw PosixErrorException(
                  "Volumes in multi-tenant multi-volume client must be mounted by UUID", ENOENT);
            }
            GetVolumeByNameOrUuid(entry_name, false, true, &access);
            access.inode_operations->GetAttr(access.snapshot_version, kRootDirectoryId, &stat,
                                             attribute_lifetime, entry_lifetime);
            *volume_out = entry_name;
          } else {
            *volume_out = client_->ResolveVolumeUuid(GetEffectiveTenant(), entry_name);
          }
        }
        if (access.inode_operations == nullptr) {
          MakeWritableVirtualDirectoryStat(&stat);
          stat.set_file_id(1);
        }
        FillLookupEntry(volume, translated, name, access, volume_out, stat, statbuf,
                        attribute_lifetime);
        return 0;
      }
      GetVolumeByInode(volume, translated, true, true, &access);
      if (access.inode_operations != nullptr) {
        access.inode_operations->Lookup(access.snapshot_version, access.file_or_directory_id,
                                        entry_name, &stat, attribute_lifetime, entry_lifetime);
        if (volume_out != nullptr) *volume_out = access.inode_operations->GetVolumeUuid();
        FillLookupEntry(volume, translated, name, access, volume_out, stat, statbuf,
                        attribute_lifetime);
        return 0;
      }
      // The parent is the multi-volume root and the name is a volume. A name qualified with an
      // access context ("<context>@<volume>") is a partition of its own: the address of its root
      // below is taken by that name.
      if (client_->access_contexts_enabled() &&
          !client_->ParseVolumeNameWithAccessContext(entry_name).access_context.empty()) {
        address_translator_->UpdateVolumeMapping(
            entry_name, volume_out != nullptr ? *volume_out : "", access.snapshot_version);
      }
      CHECK(access.file_or_directory_id == kRootDirectoryId)
          << "effective_volume_access.file_or_directory_id == kRootDirectoryId";
      if (client_->IsTenantVolumeListExpired(access.tenant) ||
          address_translator_->IsUnpopulated()) {
        client_->GetTenantVolumeMappings(access.tenant);
      }
      // A lookup does not open a volume that is not open yet.
      GetVolumeByNameOrUuid(entry_name, false, false, &access);
      CredentialsCache* cache = nullptr;
      if (access.inode_operations != nullptr) {
        access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id,
                                         &stat, attribute_lifetime, entry_lifetime);
        cache = GetCredentialsCacheFor(access);
      } else {
        MakeWritableVirtualDirectoryStat(&stat);
        *attribute_lifetime = 1;
        *entry_lifetime = 10;
      }
      stat.set_file_id(static_cast<int64_t>(
          TranslateToFuseRootInode(
              global_ino_t(root_address_),
              address_translator_->GetGlobalAddress(entry_name, 0, kRootDirectoryId))
              .get()));
      ConvertNorvaneStatToUnix(cache, stat, statbuf);
      if (access.inode_operations == nullptr) {
        statbuf->st_uid = service_uid_;
        statbuf->st_gid = nobody_gid_;
      }
      if (volume_out != nullptr) *volume_out = kMultiVolumeUuid;
      return 0;
    });
  });
}

int LowlevelAdapter::setattr(const std::string& volume, uint64_t ino, struct stat* attr,
                             int to_set, bool clear_special_capabilities, FileHandle* file_handle,
                             int* attribute_lifetime) {
  // The truncation refills `attr` with the file's attributes: the other attributes to set are
  // taken from the caller's request.
  const struct stat requested = *attr;
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpSetattr, volume, current, true, [&](uint64_t translated) {
      if ((to_set & 8) != 0) {
        // A file the caller has open is cut through its open file, as ftruncate(2) does: with
        // the access of that open, and with what the open file holds in memory cut too.
        *attr = requested;
        const int result =
            file_handle != nullptr
                ? ftruncate(volume, translated, clear_special_capabilities, attr, file_handle,
                            attribute_lifetime)
                : truncate(volume, translated, clear_special_capabilities, attr,
                           attribute_lifetime);
        if (result != 0 || (to_set & ~8) == 0) return result;
      }
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      CredentialsCache* cache = GetCredentialsCacheFor(access);
      pbrpc::Stat new_stat;
      uint32_t mask = 0;
      ConvertSetattrToStat(cache, requested, to_set, &new_stat, &mask);
      access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id,
                                       new_stat, mask, clear_special_capabilities,
                                       attribute_lifetime);
      ClearTimeoutIfNamedCaller(attribute_lifetime);
      // The attributes after the change.
      int attribute_validity = 0;
      int entry_validity = 0;
      access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id,
                                       &new_stat, &attribute_validity, &entry_validity);
      ConvertNorvaneStatToUnix(cache, new_stat, attr);
      attr->st_ino = current;
      return 0;
    });
  });
}

int LowlevelAdapter::access(const std::string& volume, uint64_t ino, int mask) {
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpAccess, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, true, true, &access);
      if (access.inode_operations != nullptr) {
        access.inode_operations->Access(access.snapshot_version, access.file_or_directory_id,
                                        mask);
      }
      return 0;
    });
  });
}

int LowlevelAdapter::truncate(const std::string& volume, uint64_t ino,
                              bool clear_special_capabilities, struct stat* attr,
                              int* attribute_lifetime) {
  const int result = RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpTruncate, volume, current, true, [&](uint64_t translated) {
      CheckFileEnd(attr->st_size, 0);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      AsVolumeOperations(access)->Truncate(
          access.file_or_directory_id, attr->st_size, clear_special_capabilities,
          [this, volume, translated](file_id_t parent_id, const std::string& name) {
            InvalidateDirectoryEntry(volume, translated, parent_id, name);
          });
      return 0;
    });
  });
  if (result != 0) return result;
  // The truncation stands whatever the following read answers.
  getattr(volume, ino, attr, attribute_lifetime, nullptr);
  return 0;
}

int LowlevelAdapter::create(const std::string& volume, uint64_t parent, const char* name,
                            unsigned mode, int flags, FileHandle** file_handle,
                            struct stat* statbuf, int* attribute_lifetime, int* entry_lifetime,
                            bool* keep_cache) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  const std::string entry_name = name;
  return RetryOnStaleId(volume, parent, [&](uint64_t current) {
    return RunOperation(kOpCreate, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      pbrpc::Stat stat;
      *file_handle = AsVolumeOperations(access)->OpenOrCreateByName(
          access.snapshot_version, access.file_or_directory_id, entry_name,
          TranslateOpenFlags(flags), false, mode, options_->umask_,
          [this, volume, translated](file_id_t parent_id, const std::string& changed) {
            InvalidateDirectoryEntry(volume, translated, parent_id, changed);
          },
          &stat, keep_cache);
      const CloseUnlessKept close_on_failure(file_handle);
      const int result = CompleteEntry(access, stat, volume, translated, statbuf,
                                       attribute_lifetime, entry_lifetime);
      if (result == 0) close_on_failure.Keep();
      return result;
    });
  });
}

int LowlevelAdapter::open(const std::string& volume, uint64_t ino, int flags,
                          FileHandle** file_handle, struct stat* statbuf, int* attribute_lifetime,
                          bool* keep_cache, std::function<void(const char*, Range)> range_callback,
                          const pbrpc::IoPolicy* io_policy, bool merge_policy, bool reuse,
                          bool clear_special_capabilities) {
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpOpen, volume, current, true, [&](uint64_t translated) {
      LatencyHistogramMetric::ScopeTimer timer(&lowlevel_open_latency);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      pbrpc::Stat stat;
      *file_handle = AsVolumeOperations(access)->OpenFileWithStatTimeout(
          access.snapshot_version, access.file_or_directory_id, TranslateOpenFlags(flags),
          (flags & O_DIRECT) != 0, start_time_ms_, &stat, attribute_lifetime, keep_cache,
          range_callback, io_policy, merge_policy, reuse, clear_special_capabilities, false,
          [this, volume, translated](file_id_t parent_id, const std::string& changed) {
            InvalidateDirectoryEntry(volume, translated, parent_id, changed);
          });
      const CloseUnlessKept close_on_failure(file_handle);
      if (invalidate_inode_callback_) invalidate_inode_callback_(ino);
      ClearTimeoutIfNamedCaller(attribute_lifetime);
      if (statbuf != nullptr) {
        ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), stat, statbuf);
        statbuf->st_ino = ino;
      }
      close_on_failure.Keep();
      return 0;
    });
  });
}

int LowlevelAdapter::mkdir(const std::string& volume, uint64_t parent, const char* name,
                           unsigned mode, struct stat* statbuf, int* attribute_lifetime,
                           int* entry_lifetime) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  const std::string entry_name = name;
  return RetryOnStaleId(volume, parent, [&](uint64_t current) {
    return RunOperation(kOpMkdir, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, true, true, &access);
      if (access.inode_operations != nullptr) {
        pbrpc::Stat stat;
        access.inode_operations->MakeDirectory(access.snapshot_version,
                                               access.file_or_directory_id, entry_name, mode,
                                               options_->umask_, &stat);
        return CompleteEntry(access, stat, volume, translated, statbuf, attribute_lifetime,
                             entry_lifetime);
      }
      // The multi-volume root: volumes are not made here.
      try {
        EffectiveVolumeAccess named;
        GetVolumeByNameOrUuid(entry_name, true, true, &named);
      } catch (const PosixErrorException&) {
        throw PosixErrorException("mkdir not allowed on multi-volume root", EPERM);
      }
      throw PosixErrorException("Volume exists", EEXIST);
    });
  });
}

int LowlevelAdapter::mknod(const std::string& volume, uint64_t parent, const char* name,
                           unsigned mode, uint64_t rdev, struct stat* statbuf,
                           int* attribute_lifetime, int* entry_lifetime) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  const std::string entry_name = name;
  return RetryOnStaleId(volume, parent, [&](uint64_t current) {
    return RunOperation(kOpMknod, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      VolumeInodeOperations* operations = AsVolumeOperations(access);
      pbrpc::Stat stat;
      if ((mode & 0xF000) == 0x8000) {
        FileHandle* handle = operations->OpenOrCreateByName(
            access.snapshot_version, access.file_or_directory_id, entry_name, kMknodOpenFlags,
            false, mode, options_->umask_,
            [this, volume, translated](file_id_t parent_id, const std::string& changed) {
              InvalidateDirectoryEntry(volume, translated, parent_id, changed);
            },
            &stat, nullptr);
        if (handle != nullptr) handle->Close(nullptr);
      } else {
        operations->CreateSpecialFile(access.snapshot_version, access.file_or_directory_id,
                                      entry_name, mode, options_->umask_,
                                      static_cast<int64_t>(rdev), &stat);
      }
      return CompleteEntry(access, stat, volume, translated, statbuf, attribute_lifetime,
                           entry_lifetime);
    });
  });
}

int LowlevelAdapter::symlink(const char* target, const std::string& volume, uint64_t parent,
                             const char* name, struct stat* statbuf, int* attribute_lifetime,
                             int* entry_lifetime) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  const std::string entry_name = name;
  const std::string link_target = target;
  return RetryOnStaleId(volume, parent, [&](uint64_t current) {
    return RunOperation(kOpSymlink, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      pbrpc::Stat stat;
      AsVolumeOperations(access)->Symlink(access.snapshot_version, access.file_or_directory_id,
                                          entry_name, link_target, &stat);
      return CompleteEntry(access, stat, volume, translated, statbuf, attribute_lifetime,
                           entry_lifetime);
    });
  });
}

int LowlevelAdapter::readlink(const std::string& volume, uint64_t ino, char** target) {
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpReadlink, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      std::string text;
      AsVolumeOperations(access)->ReadLink(access.snapshot_version, access.file_or_directory_id,
                                           &text);
      char* buffer = static_cast<char*>(malloc(text.size() + 1));
      if (buffer == nullptr) throw PosixErrorException("No memory for the link target", ENOMEM);
      memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = '\0';
      *target = buffer;
      return 0;
    });
  });
}

// ---- Removing, renaming and linking: resolved once, no stale-id retry.

int LowlevelAdapter::unlink(const std::string& volume, uint64_t parent, const char* name) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  return RunOperation(kOpUnlink, volume, parent, false, [&](uint64_t translated) {
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, false, true, &access);
    AsVolumeOperations(access)->Unlink(access.snapshot_version, access.file_or_directory_id,
                                       std::string(name), 0, 0, false);
    return 0;
  });
}

int LowlevelAdapter::rmdir(const std::string& volume, uint64_t parent, const char* name) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  return RunOperation(kOpRmdir, volume, parent, false, [&](uint64_t translated) {
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, false, true, &access);
    AsVolumeOperations(access)->DeleteDirectory(access.snapshot_version,
                                                access.file_or_directory_id, std::string(name));
    return 0;
  });
}

int LowlevelAdapter::rename(const std::string& volume, uint64_t parent, const char* name,
                            uint64_t new_parent, const char* new_name, bool* changed) {
  if (const int refused = CheckEntryName(name); refused != 0) return refused;
  if (const int refused = CheckEntryName(new_name); refused != 0) return refused;
  const uint64_t translated_new_parent = Translate(new_parent).get();
  return RunOperation(kOpRename, volume, parent, false, [&](uint64_t translated) {
    if (volume.empty() && !address_translator_->IsSameNamespace(
                              global_ino_t(translated), global_ino_t(translated_new_parent))) {
      return -EXDEV;
    }
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, false, true, &access);
    const bool renamed = AsVolumeOperations(access)->Rename(
        access.snapshot_version, access.file_or_directory_id, std::string(name),
        LocalParentId(volume, translated_new_parent), std::string(new_name), false, 0, 0, false,
        false);
    if (changed != nullptr) *changed = renamed;
    return 0;
  });
}

int LowlevelAdapter::link(const std::string& volume, uint64_t ino, uint64_t new_parent,
                          const char* new_name, struct stat* statbuf, int* attribute_lifetime,
                          int* entry_lifetime) {
  if (const int refused = CheckEntryName(new_name); refused != 0) return refused;
  const uint64_t translated_new_parent = Translate(new_parent).get();
  return RunOperation(kOpLink, volume, ino, false, [&](uint64_t translated) {
    if (volume.empty() && !address_translator_->IsSameNamespace(
                              global_ino_t(translated), global_ino_t(translated_new_parent))) {
      return -EXDEV;
    }
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, false, true, &access);
    pbrpc::Stat stat;
    AsVolumeOperations(access)->Link(access.snapshot_version, access.file_or_directory_id,
                                     std::string(new_name),
                                     LocalParentId(volume, translated_new_parent), &stat);
    // Outputs stay untouched on failure: fill copies first.
    struct stat out {};
    int attribute = 0;
    int entry = 0;
    attribute = AsVolumeOperations(access)->GetMetadataCacheTtlSeconds();
    entry = options_->default_permissions_ ? attribute : 0;
    if (access.file_or_directory_id != file_id_t(stat.file_id())) {
      throw NorvaneException("The service answered a link with the stat of another file");
    }
    FillEntryStat(access, stat, volume, translated_new_parent, &out, &attribute);
    *statbuf = out;
    *attribute_lifetime = attribute;
    *entry_lifetime = entry;
    return 0;
  });
}

int LowlevelAdapter::ioctl(const std::string& volume, uint64_t ino, unsigned int cmd,
                           unsigned int flags, const void* in_buffer, void* out_buffer,
                           size_t in_size, size_t out_size) {
  (void)flags;
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpIoctl, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, false, true, &access);
      return DispatchIoctl(access, cmd, in_buffer, out_buffer, in_size, out_size);
    });
  });
}

int LowlevelAdapter::lock(uint64_t ino, FileHandle* fh, int cmd, struct flock* lock,
                          uint64_t lock_owner) {
  return RunOperation(kOpLock, "", ino, false, [&](uint64_t translated) {
    CHECK(fh != nullptr) << "fh != nullptr: Crashing since lock() was called on a file which "
                            "was not opened.";
    if (lock->l_whence != SEEK_SET) {
      LOG(ERROR) << "Tried locking a file range for file " << fh->GetGlobalFileId()
                 << " with l_whence != SEEK_SET," << " which is not supported by Norvane at the "
                 << "moment," << " returning -EINVAL. " << FlockText(*lock);
      return -EINVAL;
    }
    if (lock->l_len < -1) {
      LOG(ERROR) << "Tried locking a file range for file " << fh->GetGlobalFileId()
                 << " with an offset that is outside of the possible range. "
                 << " Returning -EINVAL. " << FlockText(*lock);
      return -EINVAL;
    }
    return ApplyFlock(fh, lock_owner, cmd, lock, [&] {
      if (lock_callback_) lock_callback_(translated, lock->l_start, lock->l_len);
    });
  });
}

}  // namespace norvane
