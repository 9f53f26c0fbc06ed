// Built on its own, not in a unity batch: its constants kRootEntryLifetimeMs and kReadAccess
// have the names of those of lowlevel_adapter_listing.cc.

// Directory listing of HighlevelAdapter: the directory handle (opendir, readdir, releasedir), the
// stateless chunk form of readdir, and the listing of the multi-volume root that the adapter
// builds itself.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/mdcache/root_directory_id.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/fuse_options.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_operations.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

namespace {

constexpr int32_t kReadAccess = 4;

}  // namespace

int HighlevelAdapter::opendir(const char* path, CachedDirectoryEntries** dir_handle) {
  return static_cast<int>(RunOperation(kOpOpendir, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), true, true, false);
    if (access.inode_operations == nullptr) {
      *dir_handle = new CachedDirectoryEntries(
          [this](const std::string&, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                 std::map<std::string, std::string>*) { ListMultiVolumeRoot(chunk); },
          CachedDirectoryEntries::PrefetchHelper(), std::string());
      return 0;
    }
    const std::shared_ptr<InodeOperations> operations = access.inode_operations;
    const int64_t snapshot_version = access.snapshot_version;
    const file_id_t directory_id = access.file_or_directory_id;
    if (!options()->default_permissions_) {
      operations->Access(snapshot_version, directory_id, kReadAccess);
    }
    const bool exclude_acl = !options()->AreAclsEnabled();
    CachedDirectoryEntries::PrefetchHelper prefetch;
    if (dynamic_cast<VolumeInodeOperations*>(operations.get()) != nullptr) {
      prefetch = [operations, snapshot_version, directory_id, exclude_acl](
                     const std::string& current_cursor, const std::string& next_cursor) {
        static_cast<VolumeInodeOperations*>(operations.get())
            ->PrefetchReaddir(snapshot_version, directory_id, false, true, exclude_acl,
                              current_cursor, next_cursor);
      };
    }
    *dir_handle = new CachedDirectoryEntries(
        [operations, snapshot_version, directory_id, exclude_acl](
            const std::string& cursor, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
            std::map<std::string, std::string>* names) {
          operations->ReadDir(snapshot_version, directory_id, false, true, exclude_acl, false,
                              cursor, 0, chunk, names);
        },
        std::move(prefetch), operations->GetVolumeUuid());
    (*dir_handle)->set_directory(path);
    return 0;
  }));
}

int HighlevelAdapter::readdir(const std::string& path, int64_t offset,
                              const DirectoryFillHelper& fill, CachedDirectoryEntries* dir_handle) {
  return static_cast<int>(RunOperation(kOpReaddir, [&]() -> int64_t {
    CHECK(dir_handle != nullptr) << "dir_handle != nullptr Crashing since readdir was "
                                 << "executed on a directory which was not opened. Path: " << path;
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), true, false, false);
    const bool volume_root = !multi_volume() && access.file_or_directory_id == kRootDirectoryId;
    CredentialsCache* cache = credentials_cache();
    const CachedDirectoryEntries::ConvertStat convert_stat =
        [cache](const std::string&, const pbrpc::Stat& stat, struct stat* out) {
          ConvertNorvaneStatToUnix(cache, stat, out);
        };
    bool eof = false;
    return dir_handle->FillBuffer(convert_stat, offset, fill, volume_root, mount_point_parent(),
                                  &eof);
  }));
}

int HighlevelAdapter::readdir(const std::string& path, const std::string& cursor, int32_t limit,
                              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                              bool skip_cache, pbrpc::DirectoryEntries** out) {
  return static_cast<int>(RunOperation(kOpReaddir, [&]() -> int64_t {
    const std::string effective_path = MakeAbsolutePath(path);
    const EffectiveVolumeAccess access = Resolve(effective_path, true, true, false);
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
    if (access.inode_operations != nullptr) {
      access.inode_operations->ReadDir(access.snapshot_version, access.file_or_directory_id,
                                       exclude_posix_attrs, exclude_xattrs, exclude_acl, skip_cache,
                                       cursor, limit, &chunk, nullptr);
    } else if (effective_path == "/") {
      ListMultiVolumeRoot(&chunk);
    } else {
      // A tenant directory of a multi-tenant mount: it lists nothing of its own.
      throw PosixErrorException("No listing for " + effective_path, EIO);
    }
    if (chunk == nullptr) return 0;
    auto entries = std::make_unique<pbrpc::DirectoryEntries>();
    for (auto& entry : chunk->entries) *entries->add_entries() = std::move(entry.first);
    entries->set_iteration_cursor(chunk->continuation_name);
    *out = entries.release();
    return 0;
  }));
}

int HighlevelAdapter::releasedir(CachedDirectoryEntries** dir_handle) {
  return static_cast<int>(RunOperation(kOpReleasedir, [&]() -> int64_t {
    CHECK(dir_handle != nullptr && *dir_handle != nullptr)
        << "dir_handle != nullptr && *dir_handle != nullptr";
    delete *dir_handle;
    *dir_handle = nullptr;
    return 0;
  }));
}

void HighlevelAdapter::ListMultiVolumeRoot(std::unique_ptr<CachedDirectoryEntriesChunk>* chunk) {
  std::unique_ptr<CachedDirectoryEntriesChunk> listing =
      StartMultiVolumeRootListing(mount_point_parent());
  const std::string tenant = GetEffectiveTenant();
  for (const dir::VolumeNameMapping& mapping : client()->GetTenantVolumeMappings(tenant)) {
    pbrpc::DirectoryEntry entry;
    entry.set_name(mapping.name());
    MakeWritableVirtualDirectoryStat(entry.mutable_stbuf());
    entry.mutable_stbuf()->set_file_id(1);
    listing->entries.emplace_back(std::move(entry), kRootEntryLifetimeMs);
  }
  listing->validity_time_ms = GetClock()->GetSystemCoarseTimeMs() + kRootEntryLifetimeMs;
  *chunk = std::move(listing);
}

}  // namespace norvane
