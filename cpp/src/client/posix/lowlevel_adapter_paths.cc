// Path lookup, the mount root and file-system statistics of LowlevelAdapter.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "client/base/checksum.h"
#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/mdcache/root_directory_id.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/threads/operation_context.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_address_translator.h"
#include "client/volume/multi_volume_operations.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

// Turns an absolute path into host attributes by looking up one component after another from a
// starting volume root, crossing into snapshots or other volumes as the addresses demand. The
// running position is a pair, the global number in out->st_ino and the file id within the current
// volume, and both must advance together. Mount setup uses this walk to find the root address when
// a path inside the volume is configured, and otherwise preloads the root. File-system statistics
// resolve an inode instead of a path and take their figures from the volume or from the tenant.
int LowlevelAdapter::lookup_path(const std::string& path, struct stat* out,
                                 std::string* uuid_out) {
  if (path.empty() || path[0] != '/') return -EINVAL;
  try {
    std::string rest = path;
    pbrpc::Stat stat;
    EffectiveVolumeAccess access;
    uint64_t start = 1;
    // Picks where the walk starts. Only the branch that takes a volume name from the path changes
    // start; the others begin at number 1 with the path unshortened.
    if (!multi_volume_) {
      GetVolumeByInode("", kGlobalRootDirectoryId.get(), false, true, &access);
    } else if (rest == "/") {
      // The multi-volume root is answered here, without any service.
      MakeReadOnlyVirtualDirectoryStatNow(&stat);
      stat.set_file_id(1);
      if (uuid_out != nullptr) *uuid_out = kMultiVolumeUuid;
      ConvertNorvaneStatToUnix(nullptr, stat, out);
      out->st_uid = service_uid_;
      out->st_gid = nobody_gid_;
      out->st_rdev = Crc32(kMultiVolumeUuid, 16);
      return 0;
    } else if (options_->multi_tenant_) {
      GetVolumeByInode("", kGlobalRootDirectoryId.get(), true, true, &access);
      CHECK(access.inode_operations) << "effective_volume_access.inode_operations";
    } else {
      const size_t slash = rest.find('/', 1);
      // For "/vol/a/b" slash is 4, so the volume is "vol" and rest becomes "a/b". For "/vol" there
      // is no second slash and rest becomes "/", which has no components and ends at the volume's
      // root.
      const std::string volume =
          rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      rest = slash == std::string::npos ? "/" : rest.substr(slash + 1);
      if (multi_tenant_ && !IsUuid(volume)) {
        throw PosixErrorException(
            "Volumes in multi-tenant multi-volume client must be mounted by UUID", ENOENT);
      }
      GetVolumeByNameOrUuid(volume, false, true, &access);
      start = address_translator_->GetGlobalAddress(volume, 0, kRootDirectoryId).get();
    }

    // An NFS request without a client name works for the volume's tenant (none for the
    // multi-volume root, which the registry does not know).
    OperationContext* context = OperationContext::Get();
    if (service_type_ == dir::NFS_PROXY && context != nullptr && context->GetClientName().empty()) {
      context->SetVolumeName(GetVolumeTenant(access.inode_operations->GetVolumeUuid()));
    }

    // The loop reads this as the parent's global number and overwrites it with each entry's own,
    // so it has to be set before the first lookup.
    out->st_ino = start;
    file_id_t parent = kRootDirectoryId;
    bool looked_up = false;
    for (const std::string& piece : SplitString(rest, "/", false)) {
      // Doubled and trailing slashes give empty pieces: "/a//b/" looks up just a and b.
      if (piece.empty()) continue;
      looked_up = true;
      InodeOperations* operations = access.inode_operations.get();
      int attribute_validity = 0;
      int entry_validity = 0;
      operations->Lookup(access.snapshot_version, parent, piece, &stat, &attribute_validity,
                         &entry_validity);
      // The id is recorded as the walk passes the directory, so that the next piece can be
      // recognised as a snapshot by its parent.
      if (parent == kRootDirectoryId && piece == ".snapshots") {
        operations->SetSnapshotDirectoryId(file_id_t(stat.file_id()));
      }
      // The entry is filled in as seen from its parent, while access is replaced only further
      // down.
      EffectiveVolumeAccess at_parent = access;
      at_parent.file_or_directory_id = parent;
      int attribute_lifetime = 0;
      FillLookupEntry("", out->st_ino, piece.c_str(), at_parent, uuid_out, stat, out,
                      &attribute_lifetime);
      // Below the snapshot directory every entry is a snapshot: the walk goes on at its root.
      const file_id_t next =
          operations->GetSnapshotDirectoryId() == parent ? kRootDirectoryId : file_id_t(stat.file_id());
      // Resolving the new number tells which volume and snapshot version the next piece belongs
      // to. In "/.snapshots/s1/x" the parent of s1 is the snapshot directory, so x is looked up at
      // the root file id with the access found for s1. Different operations mean another volume
      // was entered, where the walk also begins at the root.
      EffectiveVolumeAccess below;
      GetVolumeByInode("", out->st_ino, true, true, &below);
      parent = below.inode_operations != access.inode_operations ? kRootDirectoryId : next;
      access = std::move(below);
      CHECK(access.inode_operations) << "effective_volume_access.inode_operations";
    }
    // No component was looked up, so stat is still empty and the root's attributes are fetched
    // here.
    if (!looked_up) {
      int attribute_validity = 0;
      int entry_validity = 0;
      access.inode_operations->GetAttr(access.snapshot_version, kRootDirectoryId, &stat,
                                       &attribute_validity, &entry_validity);
    }
    if (uuid_out != nullptr) *uuid_out = access.inode_operations->GetVolumeUuid();
    // Without the multi_tenant_ option the last stat is converted into out again, over what the
    // walk filled in. With it, out keeps the walk's result, global number included.
    if (!options_->multi_tenant_) {
      ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), stat, out);
    } else if (!looked_up) {
      // The global numbering stays; the root still needs its attributes.
      ConvertNorvaneStatToUnix(GetCredentialsCacheFor(access), stat, out);
      out->st_ino = start;
    }
    // Comes after the conversions, which write to the same struct. The multi-volume root above
    // likewise carries a checksum of its uuid.
    if (uuid_out != nullptr) out->st_rdev = Crc32(uuid_out->data(), uuid_out->size());
    return 0;
  } catch (...) {
    return ConvertCurrentException("", kGlobalRootDirectoryId.get(), false);
  }
}

// Throws when the configured path or volume cannot be reached, so the failure shows at setup.
// root_address_ is set only when a path inside the volume is configured.
void LowlevelAdapter::InitializeMountRoot() {
  if (!options_->path_in_volume_.empty()) {
    struct stat root {};
    // The error number is dropped; any failure becomes the same exception.
    if (lookup_path(options_->path_in_volume_, &root, nullptr) != 0) {
      throw NorvaneException("Count not mount volume");
    }
    root_address_ = root.st_ino;
    return;
  }
  if (options_->no_default_permissions_) return;
  // The root's listing and attributes land in the volume's cache before the first request.
  EffectiveVolumeAccess access;
  GetVolumeByNameOrUuid(options_->volume_, false, true, &access);
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
  // The chunk and the attributes below are discarded on return; the calls are made for what they
  // leave in the cache.
  access.inode_operations->ReadDir(access.snapshot_version, kRootDirectoryId, false, true,
                                   !options_->AreAclsEnabled(), false, "", 0, &chunk, nullptr);
  pbrpc::Stat stat;
  int attribute_validity = 0;
  int entry_validity = 0;
  access.inode_operations->GetAttr(access.snapshot_version, kRootDirectoryId, &stat,
                                   &attribute_validity, &entry_validity);
}

// Resolves the inode only to find its volume; the figures are not specific to the file.
int LowlevelAdapter::statfs(const std::string& volume, uint64_t ino, struct statvfs* out) {
  return RunOperation(kOpStatvfs, volume, ino, false, [&](uint64_t translated) {
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, true, true, &access);
    dir::StatVolumeResponse_StatRecord record;
    // Null operations mean the multi-volume root. A multi-tenant client answers there with all
    // zeros and success, as no single tenant applies; otherwise the effective tenant's record is
    // used.
    if (access.inode_operations != nullptr) {
      record = access.inode_operations->StatFS();
    } else if (multi_tenant_) {
      *out = {};
      return 0;
    } else {
      record = client_->StatVolume(GetEffectiveTenant());
      address_translator_->TakeInitialFlag();
    }
    FillStatvfs(record, out);
    return 0;
  });
}

}  // namespace norvane
