// Removal, rename and links of HighlevelAdapter: by path, and the conditional forms addressed by
// volume name, parent id and name.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "client/base/exceptions.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/volume/effective_volume_access_factory.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

namespace {

// The caller's directory entry of a conditional form: a parent id and a name, both given.
void RequireEntry(file_id_t parent_id, const char* name, const char* what) {
  // Throws with EINVAL instead of returning a code, so the conditional operations call this first,
  // before any volume is looked up or changed.
  if (parent_id == file_id_t(0)) {
    throw PosixErrorException(std::string("Invalid ") + what + " parent id 0", EINVAL);
  }
  // The null test must stay in front: reading name[0] through a null pointer is undefined.
  if (name == nullptr || name[0] == '\0') {
    throw PosixErrorException(std::string("Empty ") + what + " name", EINVAL);
  }
}

}  // namespace

// Resolves the directory that holds the last component, not the entry itself, so unlink, rmdir,
// rename and link can address an entry by parent id and name, and a rename or link target need not
// exist yet. The returned access carries the directory's id; the name goes to the caller untouched
// by MakeAbsolutePath.
EffectiveVolumeAccess HighlevelAdapter::ResolveParent(const char* path, std::string* name) {
  std::string parent;
  SplitPathFileName(path, &parent, name);
  return Resolve(MakeAbsolutePath(parent), false, true, true);
}

int HighlevelAdapter::unlink(const char* path) {
  return static_cast<int>(RunOperation(kOpUnlink, [&]() -> int64_t {
    std::string name;
    const EffectiveVolumeAccess parent = ResolveParent(path, &name);
    // The two zeros and the false stand where conditionalUnlink passes its expected atime,
    // expected ctime and tombstone flag: removal by path states no expected times and asks for no
    // tombstone.
    AsVolumeOperations(parent)->Unlink(parent.snapshot_version, parent.file_or_directory_id, name,
                                       0, 0, false);
    return 0;
  }));
}

// Works without any path lookup: the volume is found by its name and the parent id, and the entry
// is addressed directly. Where unlink passes the snapshot version of the resolved parent, this
// form passes 0.
int HighlevelAdapter::conditionalUnlink(const char* volume, file_id_t parent_id, const char* name,
                                        int64_t expected_atime, int64_t expected_ctime,
                                        bool create_metadata_tombstone) {
  return static_cast<int>(RunOperation(kOpUnlink, [&]() -> int64_t {
    RequireEntry(parent_id, name, "entry's");
    EffectiveVolumeAccess access;
    access.inode_operations = RequireVolumeById(volume, parent_id);
    AsVolumeOperations(access)->Unlink(0, parent_id, name, expected_atime, expected_ctime,
                                       create_metadata_tombstone);
    return 0;
  }));
}

int HighlevelAdapter::rmdir(const char* path) {
  return static_cast<int>(RunOperation(kOpRmdir, [&]() -> int64_t {
    std::string name;
    const EffectiveVolumeAccess parent = ResolveParent(path, &name);
    AsVolumeOperations(parent)->DeleteDirectory(parent.snapshot_version,
                                                parent.file_or_directory_id, name);
    return 0;
  }));
}

// The counterpart of rmdir for callers that already hold the parent id. Unlike conditionalUnlink
// it takes no expected times; the only preconditions checked here are a nonzero parent id and a
// name that is not empty.
int HighlevelAdapter::rmdirByParentAndName(const char* volume, file_id_t parent_id,
                                           const char* name) {
  return static_cast<int>(RunOperation(kOpRmdir, [&]() -> int64_t {
    RequireEntry(parent_id, name, "entry's");
    EffectiveVolumeAccess access;
    access.inode_operations = RequireVolumeById(volume, parent_id);
    AsVolumeOperations(access)->DeleteDirectory(0, parent_id, name);
    return 0;
  }));
}

int HighlevelAdapter::rename(const char* from, const char* to) {
  return static_cast<int>(RunOperation(kOpRename, [&]() -> int64_t {
    std::string name;
    std::string new_name;
    const EffectiveVolumeAccess source = ResolveParent(from, &name);
    const EffectiveVolumeAccess target = ResolveParent(to, &new_name);
    // Ids have a meaning only within one volume, so both parents must share the same operations
    // object. The test comes before Rename, so a move across volumes changes nothing and gets
    // EXDEV, on which tools such as mv fall back to copying.
    if (source.inode_operations != target.inode_operations) return -EXDEV;
    AsVolumeOperations(source)->Rename(source.snapshot_version, source.file_or_directory_id, name,
                                       target.file_or_directory_id, new_name, false, 0, 0, false,
                                       false);
    return 0;
  }));
}

// Looks up one volume, by the source's parent id, and hands new_parent_id to that same volume. The
// target parent must therefore be an id of the named volume; there is no second lookup that could
// yield EXDEV as in rename.
int HighlevelAdapter::conditionalRename(const char* volume, file_id_t parent_id, const char* name,
                                        file_id_t new_parent_id, const char* new_name,
                                        bool fail_if_target_exists, int64_t expected_target_atime,
                                        int64_t expected_target_ctime,
                                        bool no_update_target_parent_directory_timestamps,
                                        bool create_metadata_tombstone_for_target) {
  return static_cast<int>(RunOperation(kOpRename, [&]() -> int64_t {
    // The source is checked first, so when both entries are invalid the error speaks of the
    // source.
    RequireEntry(parent_id, name, "source");
    RequireEntry(new_parent_id, new_name, "target");
    EffectiveVolumeAccess access;
    access.inode_operations = RequireVolumeById(volume, parent_id);
    AsVolumeOperations(access)->Rename(
        0, parent_id, name, new_parent_id, new_name, fail_if_target_exists, expected_target_atime,
        expected_target_ctime, no_update_target_parent_directory_timestamps,
        create_metadata_tombstone_for_target);
    return 0;
  }));
}

int HighlevelAdapter::link(const char* from, const char* to) {
  return static_cast<int>(RunOperation(kOpLink, [&]() -> int64_t {
    // The existing file is resolved itself, not its parent, because Link takes the file's own id
    // together with the new entry's parent id and name.
    const EffectiveVolumeAccess source = Resolve(MakeAbsolutePath(from), false, true, true);
    std::string new_name;
    const EffectiveVolumeAccess target = ResolveParent(to, &new_name);
    if (source.inode_operations != target.inode_operations) return -EXDEV;
    // Link fills in attributes that this call has no way to return.
    pbrpc::Stat discarded;
    AsVolumeOperations(source)->Link(source.snapshot_version, source.file_or_directory_id, new_name,
                                     target.file_or_directory_id, &discarded);
    return 0;
  }));
}

}  // namespace norvane
