// The path adapter's creation and open operations: regular files by path (created or opened),
// special files, directories and symbolic links, and opens by path, by volume and file id, and
// from an open answer obtained elsewhere.

#include <cerrno>
#include <string>
#include <utility>

#include "client/base/exceptions.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/log/logging.h"
#include "client/posix/fuse_options.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/volume/effective_volume_access_factory.h"
#include "client/volume/file_handle.h"
#include "client/volume/volume_helpers.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// O_CREAT | O_EXCL of the service's open flags: a regular file made by mknod.
constexpr int32_t kCreateExclusive =
    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

// The parent's effective path and the last component of `path`.
void SplitParent(const HighlevelAdapter& adapter, const char* path, std::string* parent,
                 std::string* name) {
  // The split comes before MakeAbsolutePath, so only the parent is mapped to an effective path and
  // the name stays as the caller wrote it.
  std::string raw_parent;
  SplitPathFileName(path, &raw_parent, name);
  *parent = adapter.MakeAbsolutePath(raw_parent);
}

}  // namespace

// Passes -1 as the size estimate and no I/O policy; callers that know either use
// createWithFileSizeEstimate.
int HighlevelAdapter::create(const char* path, mode_t mode, int flags, FileHandle** file_handle,
                             bool* keep_cache, bool* created) {
  return createWithFileSizeEstimate(path, mode, flags, -1, file_handle, keep_cache, created,
                                    nullptr);
}

int HighlevelAdapter::createWithFileSizeEstimate(const char* path, mode_t mode, int flags,
                                                 int64_t estimated_file_size,
                                                 FileHandle** file_handle, bool* keep_cache,
                                                 bool* created,
                                                 const pbrpc::IoPolicy* io_policy) {
  // Opens by parent and name whatever the flags say, and hands the flags on unchanged: O_CREAT is
  // not added here, so a caller that wants the file made must pass it. The options' umask travels
  // along with the mode instead of being applied to it here.
  return OpenByPath(kOpCreate, path, true, flags, mode, options()->umask_, estimated_file_size,
                    file_handle, keep_cache, created, false, false, io_policy, false);
}

int HighlevelAdapter::open(const char* path, int flags, FileHandle** file_handle,
                           bool* keep_cache, bool validate_file_size, bool no_atime_update,
                           const pbrpc::IoPolicy* io_policy, bool no_encryption_keys) {
  // With O_CREAT the file may not exist yet and so cannot be resolved; the open then goes by
  // parent and name. Without it the file itself is resolved. The created pointer is null, since
  // this call has no way to report a creation.
  return OpenByPath(kOpOpen, path, (flags & O_CREAT) != 0, flags, 0, 0, 0, file_handle,
                    keep_cache, nullptr, validate_file_size, no_atime_update, io_policy,
                    no_encryption_keys);
}

// The common path of create and open: resolves either the parent or the file, fills one
// OpenParameters and leaves the rest to OpenFile. The caller's handle pointer is assigned only
// once OpenFile has returned, so a failure that throws leaves it as it was.
int HighlevelAdapter::OpenByPath(PosixOperationKey key, const char* path, bool by_name, int flags,
                                 mode_t mode, int32_t umask, int64_t estimated_file_size,
                                 FileHandle** file_handle, bool* keep_cache, bool* created,
                                 bool validate_file_size, bool no_atime_update,
                                 const pbrpc::IoPolicy* io_policy, bool no_encryption_keys) {
  return static_cast<int>(RunOperation(key, [&]() -> int64_t {
    std::string resolved_path;
    std::string name;
    // For "/d/f", by_name resolves "/d" and keeps "f" as the name; otherwise "/d/f" is resolved as
    // a whole.
    if (by_name) {
      SplitParent(*this, path, &resolved_path, &name);
    } else {
      resolved_path = MakeAbsolutePath(path);
    }
    const EffectiveVolumeAccess access = Resolve(resolved_path, false, true, true);
    pbrpc::Stat stat;
    VolumeInodeOperations::OpenParameters parameters;
    parameters.snapshot_version = access.snapshot_version;
    // The resolved id means the parent directory in one case and the file in the other, so it must
    // go to the matching field. The other way of addressing keeps its default values.
    if (by_name) {
      parameters.parent_id = access.file_or_directory_id;
      parameters.name = name;
    } else {
      parameters.file_id = access.file_or_directory_id;
    }
    parameters.flags = TranslateOpenFlags(flags);
    // Direct I/O has a field of its own and is read from the caller's flags, not from the
    // translated ones.
    parameters.direct_io = (flags & O_DIRECT) != 0;
    parameters.mode = mode;
    parameters.umask = umask;
    parameters.estimated_file_size = estimated_file_size;
    parameters.mount_time_ms = start_time_ms();
    // OpenFile writes through this pointer, so stat has to live until it returns. The attributes
    // are then dropped; openById is the variant that hands them out.
    parameters.stat = &stat;
    parameters.keep_page_cache = keep_cache;
    parameters.no_atime = no_atime_update;
    parameters.force_validation_mode = validate_file_size;
    parameters.io_policy = io_policy;
    parameters.no_encryption_keys = no_encryption_keys;
    parameters.created = created;
    *file_handle = AsVolumeOperations(access)->OpenFile(std::move(parameters));
    return 0;
  }));
}

// Opens without resolving a path: the volume is found by name and file id, and the snapshot
// version comes from the caller instead of from a resolved path. No mode, umask or name is set,
// because the file is addressed by an id it already has.
int HighlevelAdapter::openById(const std::string& volume, file_id_t file_id,
                               int64_t snapshot_version, int flags, int64_t estimated_file_size,
                               FileHandle** file_handle, struct stat* stat_out, bool* keep_cache,
                               bool do_placement_if_missing, bool validate_file_size,
                               bool no_atime_update, const pbrpc::IoPolicy* io_policy,
                               bool no_encryption_keys, int32_t open_by_id_mode) {
  return static_cast<int>(RunOperation(kOpOpen, [&]() -> int64_t {
    EffectiveVolumeAccess access;
    access.inode_operations = RequireVolumeById(volume, file_id);
    pbrpc::Stat stat;
    VolumeInodeOperations::OpenParameters parameters;
    parameters.snapshot_version = snapshot_version;
    parameters.file_id = file_id;
    parameters.flags = TranslateOpenFlags(flags);
    parameters.direct_io = (flags & O_DIRECT) != 0;
    parameters.estimated_file_size = estimated_file_size;
    parameters.mount_time_ms = start_time_ms();
    parameters.stat = &stat;
    parameters.keep_page_cache = keep_cache;
    parameters.do_placement_if_missing = do_placement_if_missing;
    parameters.no_atime = no_atime_update;
    parameters.force_validation_mode = validate_file_size;
    parameters.io_policy = io_policy;
    parameters.no_encryption_keys = no_encryption_keys;
    parameters.open_by_id_mode = open_by_id_mode;
    // Kept in a local until the attributes are converted, so the caller never sees a handle that
    // the error path below has closed.
    FileHandle* handle = AsVolumeOperations(access)->OpenFile(std::move(parameters));
    // A null stat_out means the caller wants no attributes; the conversion, and with it this way
    // to fail after the open, is skipped.
    if (stat_out != nullptr) {
      try {
        ConvertNorvaneStatToUnix(credentials_cache(), stat, stat_out);
      } catch (...) {
        // The caller gets no handle: it must not stay open.
        handle->Close(nullptr);
        // A bare throw passes on the original exception with its type, so RunOperation sees the
        // same error as without the cleanup.
        throw;
      }
    }
    *file_handle = handle;
    return 0;
  }));
}

// Builds a handle from an answer some other call obtained. It does not go through RunOperation:
// errors reach the caller as exceptions, not as negative codes, and the handle is the return
// value.
FileHandle* HighlevelAdapter::openWithResponse(const pbrpc::openResponse& response, int flags,
                                               bool no_encryption_keys, bool no_atime_update) {
  // The capability's global id yields the volume, used for the lookup below, and the file's number
  // within that volume.
  const std::pair<std::string, uint64_t> id = ExtractGlobalFileId(
      response.file_storage_descriptor().access_capability().global_file_id());
  EffectiveVolumeAccess access;
  access.inode_operations = GetInodeOperationsForVolume(id.first);
  // The lookup reports an unknown volume as null, which must be caught before the access is used.
  if (access.inode_operations == nullptr) {
    throw PosixErrorException("No such volume " + id.first, ENOENT);
  }
  pbrpc::Stat stat;
  VolumeInodeOperations::OpenParameters parameters;
  // The number is extracted as unsigned while file_id_t is built here from a signed value; the
  // cast states that conversion openly.
  parameters.file_id = file_id_t(static_cast<int64_t>(id.second));
  parameters.flags = TranslateOpenFlags(flags);
  parameters.direct_io = (flags & O_DIRECT) != 0;
  parameters.stat = &stat;
  parameters.no_atime = no_atime_update;
  parameters.no_encryption_keys = no_encryption_keys;
  return AsVolumeOperations(access)->OpenFromResponse(parameters, response,
                                                      pbrpc::UserCredentials());
}

// Regular files are made by an exclusive open that is closed at once, other types by
// CreateSpecialFile. Both address the new entry by the resolved parent's id and the name.
int HighlevelAdapter::mknod(const char* path, mode_t mode, dev_t device) {
  return static_cast<int>(RunOperation(kOpMknod, [&]() -> int64_t {
    std::string parent;
    std::string name;
    SplitParent(*this, path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true, true);
    VolumeInodeOperations* operations = AsVolumeOperations(access);
    // The type bits are compared under the S_IFMT mask: 0100644 masks to 0100000, a regular file,
    // while 0010644 masks to 0010000, a FIFO, and goes on to CreateSpecialFile.
    if ((mode & S_IFMT) == S_IFREG) {
      pbrpc::Stat stat;
      VolumeInodeOperations::OpenParameters parameters;
      parameters.snapshot_version = access.snapshot_version;
      parameters.parent_id = access.file_or_directory_id;
      parameters.name = name;
      // These are already the service's flag values, so they must not pass through
      // TranslateOpenFlags. The exclusive flag makes an existing entry an error, as mknod
      // requires, instead of opening it.
      parameters.flags = kCreateExclusive;
      parameters.mode = mode;
      parameters.umask = options()->umask_;
      parameters.mount_time_ms = start_time_ms();
      parameters.stat = &stat;
      // The caller gets no handle, so it is closed here; otherwise the file would stay open with
      // nobody to close it.
      operations->OpenFile(std::move(parameters))->Close(nullptr);
      return 0;
    }
    pbrpc::Stat stat;
    operations->CreateSpecialFile(access.snapshot_version, access.file_or_directory_id, name, mode,
                                  options()->umask_, static_cast<int64_t>(device), &stat);
    return 0;
  }));
}

int HighlevelAdapter::mkdir(const char* path, mode_t mode) {
  return static_cast<int>(RunOperation(kOpMkdir, [&]() -> int64_t {
    std::string parent;
    std::string name;
    SplitParent(*this, path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true, true);
    pbrpc::Stat stat;
    // Called on the access's operations directly, without the AsVolumeOperations step that its
    // neighbours need for their calls. The umask goes along separately, as for created files.
    access.inode_operations->MakeDirectory(access.snapshot_version, access.file_or_directory_id,
                                           name, mode, options()->umask_, &stat);
    return 0;
  }));
}

int HighlevelAdapter::symlink(const char* target, const char* link_path) {
  return static_cast<int>(RunOperation(kOpSymlink, [&]() -> int64_t {
    std::string parent;
    std::string name;
    SplitParent(*this, link_path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true, true);
    pbrpc::Stat stat;
    // The target text is stored as given: it is neither made absolute nor resolved, so a link may
    // be relative or point to nothing. Only link_path is looked up, through its parent.
    AsVolumeOperations(access)->Symlink(access.snapshot_version, access.file_or_directory_id,
                                        name, target, &stat);
    return 0;
  }));
}

}  // namespace norvane
