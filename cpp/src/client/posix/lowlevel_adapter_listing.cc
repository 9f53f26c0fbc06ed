// Directory listing of LowlevelAdapter: opendir, readdir, releasedir and the multi-volume root's
// own listing.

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
#include "client/pbrpc/secret_replace_printer.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_address_translator.h"
#include "client/volume/multi_volume_operations.h"
#include "client/volume/volume_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

namespace {

// Serves directory reads as an open, fill, close sequence around one heap-allocated handle.
// Opening resolves the inode, proves that the directory exists and may be read, and builds a
// handle whose callbacks fetch chunks later, so no entries are fetched at open time. Reading turns
// the handle's entries into host attributes, and closing parks the listing before the handle is
// deleted. The root above several volumes has no volume operations behind it, so its callback
// builds a single chunk with an entry per volume.
constexpr int32_t kReadAccess = 4;
// The NFS host asks each listing for every attribute it supports, the ACL included, and caches
// what the listing answers: the entries' ACLs come with the listing rather than by one request
// per entry.
constexpr bool kExcludeAcl = false;

// The name under which the caller's parked listings are kept: each caller resumes only its own.
std::string ListingUser() {
  // Without an operation context the name is empty, so such callers share one key.
  OperationContext* context = OperationContext::Get();
  return context != nullptr ? context->ResolveUserName() : std::string();
}

}  // namespace

// On success the caller owns *dir_handle and gives it back through releasedir; on an error return
// *dir_handle is left untouched. The body can run again when the id turns out stale, so everything
// derived from the inode is resolved inside it from the id of that attempt.
int LowlevelAdapter::opendir(const std::string& volume, uint64_t ino,
                             CachedDirectoryEntries** dir_handle, bool resume) {
  return RetryOnStaleId(volume, ino, [&](uint64_t current) {
    return RunOperation(kOpOpendir, volume, current, true, [&](uint64_t translated) {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, translated, true, true, &access);
      // Null operations mean the address is the multi-volume root, which lies in no volume. There
      // is nothing to check access on or to prefetch, so the handle gets an empty prefetch helper
      // and an empty volume uuid.
      if (access.inode_operations == nullptr) {
        // The chunk callback outlives this call, while volume is a reference to the caller's
        // string, so the callback holds a copy.
        const std::string context = volume;
        *dir_handle = new CachedDirectoryEntries(
            [this, context](const std::string& cursor,
                            std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                            std::map<std::string, std::string>* names) {
              ListMultiVolumeRoot(cursor, context, chunk, names);
            },
            CachedDirectoryEntries::PrefetchHelper(), std::string(),
            listings_->ForListing(volume, translated, ListingUser()));
        return 0;
      }
      VolumeInodeOperations* operations = AsVolumeOperations(access);
      const int64_t snapshot_version = access.snapshot_version;
      const file_id_t directory_id = access.file_or_directory_id;
      if (resume) {
        // The listing goes on: the directory was fetched when it began, and the cache holds it
        // (or, once it has dropped it, the service answers) with a gone directory failing here.
        if (!options_->default_permissions_) {
          // A denied access throws and ends the open. The check is left out under
          // default_permissions_, the FUSE option with which the kernel checks the mode bits
          // itself.
          operations->Access(snapshot_version, directory_id, kReadAccess);
        }
        pbrpc::Stat stat;
        int32_t attribute_lifetime = 0;
        int32_t entry_lifetime = 0;
        operations->GetAttr(snapshot_version, directory_id, &stat, &attribute_lifetime,
                            &entry_lifetime);
      } else {
        // The permission check overlaps the directory's getattr; the answer only refreshes the
        // cache, and a directory that is gone fails here.
        VolumeInodeOperations::GetAttrBundle bundle;
        // Only starts the request and leaves its state in bundle; FinishGetAttrFromMetadataService
        // below must be given the same bundle to collect the answer.
        operations->GetAttrFromMetadataService(snapshot_version, directory_id, &bundle, false,
                                               true, true);
        if (!options_->default_permissions_) {
          try {
            operations->Access(snapshot_version, directory_id, kReadAccess);
          } catch (...) {
            // The bundle dies with this block when the exception leaves it, so a request still
            // running is cancelled and waited for first. A null control means there is none to
            // stop.
            if (bundle.control != nullptr) bundle.control->CancelAndWait();
            throw;
          }
        }
        pbrpc::Stat stat;
        operations->FinishGetAttrFromMetadataService(snapshot_version, &bundle, &stat, false,
                                                     true, true);
      }
      // The callbacks work through the raw pointer listed, which does not own the object.
      // Capturing shared beside it keeps the operations alive for as long as the listing can call
      // them.
      std::shared_ptr<InodeOperations> shared = access.inode_operations;
      auto* listed = operations;
      auto* listing = new CachedDirectoryEntries(
          [shared, listed, snapshot_version, directory_id](
              const std::string& cursor, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
              std::map<std::string, std::string>* names) {
            listed->ReadDir(snapshot_version, directory_id, false, true, kExcludeAcl, false,
                            cursor, 0, chunk, names);
          },
          [shared, listed, snapshot_version, directory_id](
              const std::string& current_cursor, const std::string& next_cursor) {
            listed->PrefetchReaddir(snapshot_version, directory_id, false, true, kExcludeAcl,
                                    current_cursor, next_cursor);
          },
          // Listings count on the open-file table unless the options leave it out.
          options_->no_open_file_table_ ? std::string() : operations->GetVolumeUuid(),
          listings_->ForListing(volume, translated, ListingUser()));
      // Must agree with kExcludeAcl: the flag is true because both callbacks above ask for the
      // ACLs.
      listing->set_carries_acls(true);
      // The volume's uuid is part of the key because file ids repeat between volumes; each root
      // has the same id. Directory 42 of volume U becomes "U:42".
      listing->set_directory(operations->GetVolumeUuid() + ":" +
                             std::to_string(directory_id.get()));
      listing->SetForgetSourceListing([shared, listed, snapshot_version, directory_id] {
        listed->ForgetDirEntries(snapshot_version, directory_id);
      });
      *dir_handle = listing;
      return 0;
    });
  });
}

// Unlike opendir it does not retry on a stale id. The result is what FillBuffer returns, and *eof
// is cleared before anything that can throw, so a failed call does not report the end.
int LowlevelAdapter::readdir(const std::string& volume, uint64_t ino, int64_t offset,
                             CachedDirectoryEntries* dir_handle, const DirectoryFillHelper& filler,
                             bool* eof) {
  return RunOperation(kOpReaddir, volume, ino, false, [&](uint64_t translated) {
    CHECK(dir_handle != nullptr)
        << "dir_handle != nullptr"
        << " Crashing since readdir was executed on a directory which was not opened. Id: " << ino;
    *eof = false;
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, true, true, &access);
    // True at the root of a volume, whose parent lies outside it, and false at the multi-volume
    // root, whose chunk is already built with mount_point_parent_. A volume root below the
    // multi-volume root has the root file id but another global number, so it gets true; an
    // ordinary subdirectory gets false.
    const bool add_parent =
        access.file_or_directory_id == kRootDirectoryId &&
        !(multi_volume_ && global_ino_t(translated) == kGlobalRootDirectoryId);
    // Captures volume and access by reference, so it is valid only during this call. The attribute
    // lifetime it receives is dropped.
    const CachedDirectoryEntries::ConvertStat convert_stat =
        [this, &volume, translated, &access](const std::string& name, const pbrpc::Stat& stat,
                                            struct stat* out) {
          int attribute_lifetime = 0;
          FillLookupEntry(volume, translated, name.c_str(), access, nullptr, stat, out,
                          &attribute_lifetime);
        };
    return dir_handle->FillBuffer(convert_stat, offset, filler, add_parent, mount_point_parent_,
                                  eof);
  });
}

// Bypasses RunOperation and so counts itself: the start and the decrement must stay paired. Park
// needs the live object and therefore precedes the delete. The pointer is cleared so that a second
// release stops at the CHECK instead of deleting twice.
int LowlevelAdapter::releasedir(CachedDirectoryEntries** dir_handle) {
  CountOperationStart(&lowlevel_ops_in_flight, &lowlevel_ops_total, kOpReleasedir);
  CHECK(dir_handle != nullptr && *dir_handle != nullptr)
      << "dir_handle != nullptr && *dir_handle != nullptr";
  (*dir_handle)->Park();
  delete *dir_handle;
  *dir_handle = nullptr;
  DecrementOpsInFlight(&lowlevel_ops_in_flight, kOpReleasedir);
  return 0;
}

// Builds the listing aside and hands it over at the end, so an exception from the mapping lookup
// leaves *chunk as it was.
void LowlevelAdapter::ListMultiVolumeRoot(const std::string& cursor, const std::string& volume,
                                          std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                                          std::map<std::string, std::string>* names) {
  (void)cursor;  // the root is one chunk
  std::unique_ptr<CachedDirectoryEntriesChunk> listing =
      StartMultiVolumeRootListing(mount_point_parent_);
  // A multi-tenant client adds no volumes here and answers with the base entries alone, since the
  // mappings are fetched for a single tenant.
  if (!multi_tenant_) {
    for (const dir::VolumeNameMapping& mapping :
         client_->GetTenantVolumeMappings(GetEffectiveTenant())) {
      PopulateMultiVolumeList(volume, mapping, names, listing.get());
    }
  }
  // An absolute time, now plus the lifetime, whereas the entries carry the lifetime itself.
  listing->validity_time_ms = GetClock()->GetSystemCoarseTimeMs() + kRootEntryLifetimeMs;
  *chunk = std::move(listing);
}

// Keeps one bad volume from failing the whole root listing. A volume that is gone adds nothing,
// one that fails otherwise is listed by name without attributes, and the rest get attributes.
void LowlevelAdapter::PopulateMultiVolumeList(const std::string& volume,
                                              const dir::VolumeNameMapping& mapping,
                                              std::map<std::string, std::string>* names,
                                              CachedDirectoryEntriesChunk* chunk) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(mapping.name());
  try {
    bool opened = false;
    VolumeHandle* handle = client_->LookupVolumeHandle(mapping, keepVolumesOpen.Get(), 0, &opened);
    if (handle != nullptr) {
      const std::shared_ptr<InodeOperations> operations = handle->GetInodeOperations();
      CHECK(operations != nullptr) << "operations";
      CHECK(operations->GetVolumeUuid() == mapping.uuid())
          << "operations->GetVolumeUuid() == item.uuid()"
          << " vs " << rpc::MessageToStringWithoutSecrets(mapping, true);
      int attribute_validity = 0;
      int entry_validity = 0;
      operations->GetAttr(0, kRootDirectoryId, entry.mutable_stbuf(), &attribute_validity,
                          &entry_validity);
    } else {
      // No handle came back for this volume, so it is listed with made-up directory attributes.
      MakeWritableVirtualDirectoryStat(entry.mutable_stbuf());
    }
  } catch (const NorvaneException& e) {
    // Either cast gives null for other exception types, so each use below tests its pointer first.
    const auto* response = dynamic_cast<const ErrorResponseException*>(&e);
    const auto* posix = dynamic_cast<const PosixErrorException*>(&e);
    // A volume that is gone is not listed.
    if ((response != nullptr && response->GetErrorType() == pbrpc::ENTITY_NOT_FOUND) ||
        (posix != nullptr && posix->GetErrno() == ENOENT)) {
      return;
    }
    LOG(WARNING) << "Failed to retrieve metadata for volume " << mapping.uuid()
                 << (response != nullptr || posix != nullptr ? " due to error: "
                                                             : " due to unexpected error: ")
                 << e.what();
    // mutable_stbuf() has already created the field before the call failed. Clearing it makes the
    // entry read as having no attributes rather than empty or partial ones.
    entry.clear_stbuf();
    chunk->entries.emplace_back(std::move(entry), kRootEntryLifetimeMs);
    return;
  }
  // Replaces the id from either branch, so these entries share one file id and cannot be told
  // apart by it.
  entry.mutable_stbuf()->set_file_id(1);
  // The name-to-uuid map is filled only for a listing opened with a volume string, and then names
  // must not be null. emplace keeps the first uuid if a name occurs twice.
  if (!volume.empty()) {
    CHECK(names != nullptr) << "multi_volume_root_uuids != nullptr";
    names->emplace(mapping.name(), mapping.uuid());
  }
  chunk->entries.emplace_back(std::move(entry), kRootEntryLifetimeMs);
}

}  // namespace norvane
