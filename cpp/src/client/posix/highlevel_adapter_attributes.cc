// The path adapter's attribute operations: reads, access, size changes, times, mode and
// ownership, link targets, file-system statistics and the file-attribute ioctls.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/posix/fuse_options.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/time/time_sync.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "client/volume/multi_volume_operations.h"
#include "client/volume/users/credentials_cache.h"
#include "client/volume/volume_helpers.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

namespace {

// The access time (`atime` true) or modification time of `stat`, in seconds, in both the POSIX
// attributes and the retired nanosecond field (unsigned arithmetic: any caller's value is
// defined).
void SetTime(bool atime, int64_t seconds, pbrpc::Stat* stat) {
  if (atime) {
    stat->mutable_posix_attrs()->set_atime_s(seconds);
    stat->set_obsolete_atime_ns(static_cast<uint64_t>(seconds) * 1000000000ULL);
  } else {
    stat->mutable_posix_attrs()->set_mtime_s(seconds);
    stat->set_obsolete_mtime_ns(static_cast<uint64_t>(seconds) * 1000000000ULL);
  }
}

int64_t GlobalNowSeconds() { return TimeSync::GetInstance()->GetGlobalTimeSeconds(); }

}  // namespace

int HighlevelAdapter::getattr(const char* path, bool force_volume_open, bool exclude_posix_attrs,
                              bool exclude_xattrs, bool exclude_acl, pbrpc::Stat* stat) {
  CountOperationStart(&highlevel_ops_in_flight, &highlevel_ops_total, kOpGetattr);
  ScopeGuard done([] { DecrementOpsInFlight(&highlevel_ops_in_flight, kOpGetattr); });
  // An invalid path reaches the caller as the exception.
  const std::string effective_path = MakeAbsolutePath(path);
  if (IsVolumeRoot(effective_path)) {
    MakeReadOnlyVirtualDirectoryStatNow(stat);
    return 0;
  }
  return static_cast<int>(ConvertFailures([&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(effective_path, true, force_volume_open, false);
    if (access.inode_operations != nullptr) {
      access.inode_operations->GetAttrs(access.snapshot_version, access.file_or_directory_id,
                                        stat, exclude_posix_attrs, exclude_xattrs, exclude_acl);
    } else {
      MakeWritableVirtualDirectoryStat(stat);
      stat->set_file_id(1);
    }
    return 0;
  }));
}

int HighlevelAdapter::getattr(const char* path, struct stat* statbuf) {
  pbrpc::Stat stat;
  const int result = getattr(path, false, false, true, true, &stat);
  if (result != 0) return result;
  return static_cast<int>(ConvertFailures([&]() -> int64_t {
    ConvertNorvaneStatToUnix(credentials_cache_.get(), stat, statbuf);
    return 0;
  }));
}

int HighlevelAdapter::getattrById(const std::string& volume, int64_t snapshot_version,
                                  file_id_t file_id, pbrpc::Stat* stat) {
  return static_cast<int>(RunOperation(kOpGetattr, [&]() -> int64_t {
    const std::shared_ptr<InodeOperations> operations = RequireVolumeById(volume, file_id);
    int attribute_validity = 0;
    int entry_validity = 0;
    operations->GetAttr(snapshot_version, file_id, stat, &attribute_validity, &entry_validity);
    return 0;
  }));
}

int HighlevelAdapter::getattrById(FileHandle* fh, struct stat* statbuf) {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since getattrById() was called on a file "
                          "which was not opened.";
  std::pair<std::string, uint64_t> id;
  const int parsed = static_cast<int>(ConvertFailures([&]() -> int64_t {
    id = ExtractGlobalFileId(fh->GetGlobalFileId());
    return 0;
  }));
  if (parsed != 0) return parsed;
  pbrpc::Stat stat;
  const int result =
      getattrById(id.first, 0, file_id_t(static_cast<int64_t>(id.second)), &stat);
  if (result != 0) return result;
  return static_cast<int>(ConvertFailures([&]() -> int64_t {
    ConvertNorvaneStatToUnix(credentials_cache_.get(), stat, statbuf);
    return 0;
  }));
}

int HighlevelAdapter::fgetattr(const char* path, struct stat* statbuf) {
  return static_cast<int>(RunOperation(kOpGetattr, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, false, true);
    pbrpc::Stat stat;
    int attribute_validity = 0;
    int entry_validity = 0;
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &attribute_validity, &entry_validity);
    ConvertNorvaneStatToUnix(credentials_cache_.get(), stat, statbuf);
    return 0;
  }));
}

int HighlevelAdapter::access(const char* path, int mask) {
  return static_cast<int>(RunOperation(kOpAccess, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), true, false, false);
    if (access.inode_operations != nullptr) {
      access.inode_operations->Access(access.snapshot_version, access.file_or_directory_id,
                                      mask);
    }
    return 0;
  }));
}

int HighlevelAdapter::truncate(const char* path, off_t size) {
  return static_cast<int>(RunOperation(kOpTruncate, [&]() -> int64_t {
    CheckFileEnd(size, 0);
    const std::string effective_path = MakeAbsolutePath(path);
    const EffectiveVolumeAccess access = Resolve(effective_path, false, false, true);
    // The truncation works on the live file of the id: a snapshot's file of the same id must
    // not change the live one.
    if (access.snapshot_version != 0) {
      throw PosixErrorException("Cannot truncate " + effective_path + " in a snapshot", EROFS);
    }
    AsVolumeOperations(access)->Truncate(access.file_or_directory_id, size, false);
    return 0;
  }));
}

int HighlevelAdapter::ftruncate(const char* path, off_t size, FileHandle* fh) {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since ftruncate() was called on a file which "
                          "was not opened. Path: "
                       << path;
  return static_cast<int>(RunOperation(kOpFtruncate, [&]() -> int64_t {
    Resolve(MakeAbsolutePath(path), false, false, true);
    fh->Truncate(size);
    return 0;
  }));
}

int HighlevelAdapter::fallocate(FileHandle* fh, bool deallocate, off_t offset, off_t length,
                                IoCallback& callback) {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since fallocate() was called on a file which "
                          "was not opened.";
  return static_cast<int>(RunOperation(kOpFallocate, [&]() -> int64_t {
    fh->Fallocate(deallocate, offset, length, callback);
    return 0;
  }));
}

int HighlevelAdapter::readlink(const char* path, char* buffer, size_t size) {
  return static_cast<int>(RunOperation(kOpReadlink, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, true, true);
    std::string target;
    AsVolumeOperations(access)->ReadLink(access.snapshot_version, access.file_or_directory_id,
                                         &target);
    if (size == 0) return 0;
    const size_t n = std::min(size - 1, target.size());
    memcpy(buffer, target.data(), n);
    buffer[n] = '\0';
    return 0;
  }));
}

int HighlevelAdapter::ChangeAttributes(const char* path, bool force_volume_open,
                                       const pbrpc::Stat& stat, uint32_t to_set) {
  const EffectiveVolumeAccess access =
      Resolve(MakeAbsolutePath(path), false, force_volume_open, true);
  int attribute_validity = 0;
  access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, stat,
                                   to_set, false, &attribute_validity);
  return 0;
}

int HighlevelAdapter::utime(const char* path, const struct utimbuf* times) {
  return static_cast<int>(RunOperation(kOpSetattr, [&]() -> int64_t {
    pbrpc::Stat stat;
    ClearStatForSetattr(&stat);
    const int64_t now = times == nullptr ? GlobalNowSeconds() : 0;
    SetTime(true, times != nullptr ? times->actime : now, &stat);
    SetTime(false, times != nullptr ? times->modtime : now, &stat);
    return ChangeAttributes(path, false, stat, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME);
  }));
}

int HighlevelAdapter::utimens(const char* path, const struct timespec tv[2]) {
  const bool set_atime = tv[0].tv_nsec != UTIME_OMIT;
  const bool set_mtime = tv[1].tv_nsec != UTIME_OMIT;
  return static_cast<int>(RunOperation(kOpSetattr, [&]() -> int64_t {
    if (!set_atime && !set_mtime) return 0;
    pbrpc::Stat stat;
    ClearStatForSetattr(&stat);
    uint32_t to_set = 0;
    for (int i = 0; i < 2; ++i) {
      if (tv[i].tv_nsec == UTIME_OMIT) continue;
      const bool now = tv[i].tv_nsec == UTIME_NOW || tv[i].tv_sec == 0;
      SetTime(i == 0, now ? GlobalNowSeconds() : tv[i].tv_sec, &stat);
      to_set |= i == 0 ? pbrpc::SETATTR_ATIME : pbrpc::SETATTR_MTIME;
    }
    return ChangeAttributes(path, false, stat, to_set);
  }));
}

int HighlevelAdapter::chmod(const char* path, mode_t mode) {
  return static_cast<int>(RunOperation(kOpSetattr, [&]() -> int64_t {
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_mode(mode);
    stat.set_obsolete_mode(mode);
    return ChangeAttributes(path, true, stat, pbrpc::SETATTR_MODE);
  }));
}

int HighlevelAdapter::chown(const char* path, const std::string& user, const std::string& group) {
  return static_cast<int>(RunOperation(kOpSetattr, [&]() -> int64_t {
    if (user.empty() && group.empty()) return 0;
    pbrpc::Stat stat;
    ClearStatForSetattr(&stat);
    uint32_t to_set = 0;
    if (!user.empty()) {
      stat.mutable_posix_attrs()->set_owner(user);
      stat.set_obsolete_user_id(user);
      to_set |= pbrpc::SETATTR_UID;
    }
    if (!group.empty()) {
      stat.mutable_posix_attrs()->set_group(group);
      stat.set_obsolete_group_id(group);
      to_set |= pbrpc::SETATTR_GID;
    }
    return ChangeAttributes(path, true, stat, to_set);
  }));
}

int HighlevelAdapter::chown(const char* path, uid_t uid, gid_t gid) {
  return static_cast<int>(RunOperation(kOpSetattr, [&]() -> int64_t {
    const bool set_uid = uid != static_cast<uid_t>(-1);
    const bool set_gid = gid != static_cast<gid_t>(-1);
    if (!set_uid && !set_gid) return 0;
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), false, true, true);
    CredentialsCache* cache = AsVolumeOperations(access)->GetCredentialsCache();
    pbrpc::Stat stat;
    ClearStatForSetattr(&stat);
    uint32_t to_set = 0;
    if (set_uid) {
      const std::string name = cache->GetNameForUid(uid);
      stat.mutable_posix_attrs()->set_owner(name);
      stat.set_obsolete_user_id(name);
      to_set |= pbrpc::SETATTR_UID;
    }
    if (set_gid) {
      const std::string name = cache->GetNameForGid(gid);
      stat.mutable_posix_attrs()->set_group(name);
      stat.set_obsolete_group_id(name);
      to_set |= pbrpc::SETATTR_GID;
    }
    int attribute_validity = 0;
    access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, stat,
                                     to_set, false, &attribute_validity);
    return 0;
  }));
}

int HighlevelAdapter::statfs(const char* path, struct statvfs* out) {
  return static_cast<int>(RunOperation(kOpStatvfs, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), true, true, false);
    const dir::StatVolumeResponse_StatRecord record =
        access.inode_operations != nullptr ? access.inode_operations->StatFS()
                                           : client()->StatVolume(GetEffectiveTenant());
    FillStatvfs(record, out);
    return 0;
  }));
}

int HighlevelAdapter::ioctl(const char* path, unsigned int request, void* data) {
  return static_cast<int>(RunOperation(kOpIoctl, [&]() -> int64_t {
    const EffectiveVolumeAccess access = Resolve(MakeAbsolutePath(path), true, false, true);
    const size_t size = (request >> 16) & 0x3fff;
    return DispatchIoctl(access, request, data, data, size, size);
  }));
}

}  // namespace norvane
