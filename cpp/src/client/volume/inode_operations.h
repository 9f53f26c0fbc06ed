// InodeOperations: the metadata operations of one open volume, as the volume layer sees them. The
// volume handle makes one instance when it starts (through the factory it is given) and owns it
// through a shared pointer that running operations share; the client reaches it through
// VolumeHandle::GetInodeOperations.
//
// This header declares what the volume layer itself calls on the operations (cache maintenance,
// configuration updates, the raw create-or-open of a reopen, path resolution for the
// open-file-table page) and the file-system operations by file id that a caller reaches through
// any volume, the multi-volume root included (ClientImplementation::ResolveInode, path
// resolution). The metadata layer's implementation adds the rest of the POSIX operations.
//
// Users of ResolvePathname include "client/oft/open_file_table_status_page.h" for ResolvedPath.
//
// Thread safety: every operation may be called from any thread at any time.

#ifndef NORVANE_VOLUME_INODE_OPERATIONS_H_
#define NORVANE_VOLUME_INODE_OPERATIONS_H_

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/base/exceptions.h"
#include "client/base/strong_type.h"

namespace norvane {

class Options;
struct ResolvedPath;
class PrefetchIgnoreList;
class VolumeHandle;
struct CachedDirectoryEntriesChunk;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace dir {
class StatVolumeResponse_StatRecord;
class VolumeRegistry;
}  // namespace dir

namespace pbrpc {
class CreateOrOpenRequest;
class FileMetadataCacheConfiguration;
class OSDWriteResponse;
class PosixFileService;
class Stat;
class UserCredentials;
class VolumeSecurityConfiguration;
class openResponse;
}  // namespace pbrpc

class InodeOperations {
 public:
  virtual ~InodeOperations() = default;

  // The volume UUID the operations were made for.
  virtual std::string GetVolumeUuid() = 0;
  // Sends a set-attributes request for the fields of `to_set`; with `clear_special_capabilities`
  // the file's special capabilities are cleared. Throws PosixErrorException on failure.
  virtual void SetAttr(int64_t snapshot_version, file_id_t file_id, const pbrpc::Stat& stat,
                       uint32_t to_set, bool clear_special_capabilities,
                       int* attribute_validity) = 0;
  // The raw create-or-open call of the metadata service. Throws PosixErrorException on failure.
  virtual pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                           const pbrpc::UserCredentials& credentials) = 0;
  // The path of `file_id` in `snapshot_version` as the metadata cache knows it; empty when it
  // knows none.
  virtual ResolvedPath ResolvePathname(int64_t snapshot_version, file_id_t file_id) = 0;
  // Drops the cached entry of the file.
  virtual void InvalidateCachedEntry(file_id_t file_id) = 0;
  // The file's record closed: its cached entry may be evicted again.
  virtual void UnpinCachedEntry(file_id_t file_id) = 0;
  // A file got a new file id; `stat` is its state under the new id.
  virtual void AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat& stat) = 0;
  // A storage write answer of an open file, for the cached size and times.
  virtual void UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& path,
                                              const pbrpc::OSDWriteResponse& response,
                                              int64_t value) = 0;
  virtual void UpdateMetadataCacheConfiguration(
      const pbrpc::FileMetadataCacheConfiguration& configuration) = 0;
  virtual void UpdateSecurityConfiguration(
      const pbrpc::VolumeSecurityConfiguration& configuration) = 0;
  // True while any metadata operation of the volume runs.
  virtual bool HasOperationsInFlight() = 0;

  // ---- File-system operations by file id. Each throws PosixErrorException (or the RPC layer's
  // exception) on failure; validities are whole seconds for which the caller may keep the answer.
  // Those with a body answer ENOSYS unless the implementation offers them.

  virtual dir::StatVolumeResponse_StatRecord StatFS() = 0;
  // Returns when `mask` (F_OK 0, X_OK 1, W_OK 2, R_OK 4, D_OK 8) is granted, throws otherwise.
  virtual void Access(int64_t snapshot_version, file_id_t file_id, int32_t mask) = 0;
  virtual void GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                       int* attribute_validity, int* entry_validity) = 0;
  virtual void GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                        bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl) = 0;
  // `umask` below 0: the calling thread's operation context supplies it.
  virtual void MakeDirectory(int64_t snapshot_version, file_id_t parent_id,
                             const std::string& name, uint32_t mode, int32_t umask,
                             pbrpc::Stat* stat) {
    throw NotImplemented("mkdir");
  }
  // One chunk of the listing from `cursor` (empty: the start), handed to the caller in `*chunk`
  // (left untouched when the call throws). `names` (may be null) is filled only by listings
  // that name what they list.
  virtual void ReadDir(int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs,
                       bool exclude_xattrs, bool exclude_acl, bool bypass_cache,
                       const std::string& cursor, int32_t count,
                       std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                       std::map<std::string, std::string>* names) = 0;
  // True when the attribute exists; `value` then holds it.
  virtual bool GetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                        std::string* value) {
    throw NotImplemented("getxattr");
  }
  virtual bool GetXAttrSize(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                            int* size) {
    throw NotImplemented("getxattr");
  }
  // The stat of `name` in directory `parent_id`; a missing name is thrown (ENOENT).
  virtual void Lookup(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                      pbrpc::Stat* stat, int* attribute_validity, int* entry_validity) = 0;
  // The file id of the volume's ".snapshots" directory; 0 until it was found.
  virtual file_id_t GetSnapshotDirectoryId() = 0;
  virtual void SetSnapshotDirectoryId(file_id_t id) = 0;

 protected:
  // What the operations answer that an implementation does not offer (yet): ENOSYS.
  static PosixErrorException NotImplemented(const std::string& operation) {
    return PosixErrorException(operation + " is not implemented for this volume", ENOSYS);
  }
};

// What the operations of one volume are made from. The pointers are not owned; the volume handle
// and the client outlive the operations.
struct InodeOperationsArguments {
  VolumeHandle* volume = nullptr;
  pbrpc::PosixFileService* posix_file_service = nullptr;
  dir::VolumeRegistry* volume_registry = nullptr;
  rpc::RpcChannelFactory* channel_factory = nullptr;
  std::string volume_name;
  std::string volume_uuid;
  Options* options = nullptr;
  std::string tenant_id;
  // May be null.
  PrefetchIgnoreList* prefetch_ignore_list = nullptr;
};

// Makes the operations of a volume when it starts; may throw, which fails the open of the volume.
using InodeOperationsFactory =
    std::function<std::shared_ptr<InodeOperations>(const InodeOperationsArguments& arguments)>;

}  // namespace norvane

#endif  // NORVANE_VOLUME_INODE_OPERATIONS_H_
