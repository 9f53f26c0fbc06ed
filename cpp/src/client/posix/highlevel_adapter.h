// HighlevelAdapter: the path-based sibling of LowlevelAdapter, a public class of the library that
// its host (a path-level file-system front end or a language binding) builds, starts, stops and
// destroys; the NFS module uses LowlevelAdapter. Its operations name files by a path below the
// mount; the by-id forms name a volume and a file id, and the handle operations an open
// FileHandle that an open returned.
//
// Every operation returns 0 or a count on success and a negative errno on failure. It runs in
// one frame (RunOperation): it counts itself in "/highlevel/ops_total" and
// "/highlevel/ops_in_flight" under its operation key, makes the path absolute below the
// options' base path (MakeAbsolutePath), resolves it to a volume and a file id and converts
// every exception into a negative errno (ConvertCurrentExceptionToErrno). Only getattr's first
// form lets an invalid path reach its caller as the PosixErrorException EINVAL.
//
// Construction only records settings and builds the credentials cache: it contacts no service.
// The RPC stack, the client and the path resolver come with Start and go with Stop.
//
// The operations are split over one file per group: lifecycle and frame (highlevel_adapter.cc),
// attributes and ioctl (highlevel_adapter_attributes.cc), creation and opens
// (highlevel_adapter_open.cc), the handle operations (highlevel_adapter_files.cc), storage
// maintenance (highlevel_adapter_maintenance.cc), removal, rename and links
// (highlevel_adapter_namespace.cc), directory listing (highlevel_adapter_listing.cc) and extended
// attributes and ACLs (highlevel_adapter_xattrs.cc).
//
// Thread safety: path operations run concurrently on the host's threads, each with the calling
// thread's current OperationContext (REQUIRED for the whole call: the metadata operations take
// the caller's identity and umask from it). They only read what Start set; the counters are
// atomic and the credentials cache locks itself. Construction, Start, Stop, SetClient and the
// destructor run while no operation is in flight.

#ifndef NORVANE_POSIX_HIGHLEVEL_ADAPTER_H_
#define NORVANE_POSIX_HIGHLEVEL_ADAPTER_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/strong_type.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/cached_directory_entries.h"
#include "client/volume/effective_volume_access.h"

namespace norvane {

class AclWriteLocks;
struct CachedDirectoryEntriesChunk;
class ClientImplementation;
class CredentialsCache;
class EffectiveVolumeAccessFactory;
class FileHandle;
class FuseOptions;
class Gate;
class InodeOperations;
class ReadResultView;
class StatusServer;
struct ClientParts;
struct XAttrItem;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace jni {
class EcRebuildState;
}  // namespace jni

namespace pbrpc {
class AccessControlList;
class DirectoryEntries;
class FileStorageDescriptor;
class IoPolicy;
class Stat;
class openResponse;
}  // namespace pbrpc

class HighlevelAdapter {
 public:
  // Builds the adapter's RPC stack. The default builds the sockets stack named
  // "highlevel_adapter" over the options' registry addresses, time-outs, RPC and TLS settings.
  using RpcStackFactory = std::function<std::unique_ptr<rpc::RpcChannelFactory>()>;
  // Completion of a read, write or allocation (the file layer's choice of value); may be empty.
  using IoCallback = std::function<void(int)>;

  // `options` (validated) outlives the adapter. `parts` go to the client that Start creates (the
  // crash handler and the mount notifier among them). The credentials cache caches mappings with
  // "cache-mappings".
  HighlevelAdapter(FuseOptions* options, int32_t service_type, ClientParts parts,
                   RpcStackFactory make_rpc_stack = {});
  // Releases the path resolver (and its client reference), the client and then the RPC stack;
  // stops nothing.
  ~HighlevelAdapter();
  HighlevelAdapter(const HighlevelAdapter&) = delete;
  HighlevelAdapter& operator=(const HighlevelAdapter&) = delete;

  // ---- Lifecycle. Each is called once.

  // Builds and starts the RPC stack and the client, makes the path resolver and checks that the
  // mount's volume can be reached (fatal when the resolution yields no metadata operations).
  // For a single-volume mount it then reads the root's attributes (with `list_root` also the
  // first chunk of its listing); ENOENT there makes the client open the volume by name instead.
  // Counted as "start". Every other failure reaches the caller as an exception.
  void Start(bool list_root);
  // Shuts the client down and stops and destroys the RPC stack. Counted as "stop".
  void Stop();

  // Installs the client the operations use (tests give their own); the path resolver is made
  // over it. A null client leaves the adapter without one.
  void SetClient(std::shared_ptr<ClientImplementation> client);

  // ---- Accessors. The following read the client. Without one they log at Error and throw
  // NorvaneException "client_ has failed: Client not yet initialized, ...".

  // 1 when the client is registered as a service (no address, port 0), else 0.
  int RegisterService();
  std::string GetClientUuid();
  // The metadata operations of the volume named by name or UUID, opened when not open; empty
  // when the client has no such volume. Throws what the client throws.
  std::shared_ptr<InodeOperations> GetInodeOperationsForVolume(const std::string& volume);
  // The client's tenant domain, "" when it has none.
  std::string GetEffectiveTenant();
  // Hangs the client's pages under `parent` as one page. REQUIRES: a started client (fatal).
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& path,
                                   const std::string& title);

  // Volume name, UUID and tenant resolution: 0 and `*out`, or a negative errno with `*out`
  // untouched.
  int resolve_volume_name(const std::string& tenant, const std::string& volume, std::string* out);
  int resolve_volume_uuid(const std::string& tenant, const std::string& volume, std::string* out);
  int resolve_volume_tenant(const std::string& volume_uuid, std::string* out);

  // The effective path of `path`: the options' base path followed by `path`, with empty and "."
  // components dropped and ".." applied; "/" for nothing left. Throws PosixErrorException EINVAL
  // "Invalid path <base path + path>" when ".." climbs above the top.
  std::string MakeAbsolutePath(const std::string& path) const;

  // ---- Attributes, times, ownership, link targets, statfs. Paths must not be null.

  // The attributes of `path` with the caller's stat filter. The root of a multi-volume mount
  // (and, multi-tenant, a tenant directory) is answered without a call; a path without metadata
  // operations gets writable virtual attributes with file id 1. An invalid path is thrown, not
  // returned.
  int getattr(const char* path, bool force_volume_open, bool exclude_posix_attrs,
              bool exclude_xattrs, bool exclude_acl, pbrpc::Stat* stat);
  // The first form without extended attributes and ACL, converted; `*statbuf` untouched on
  // failure.
  int getattr(const char* path, struct stat* statbuf);
  // The attributes of `file_id` (not 0: -EINVAL) in volume `volume` (unknown: -ENOENT).
  int getattrById(const std::string& volume, int64_t snapshot_version, file_id_t file_id,
                  pbrpc::Stat* stat);
  // The attributes of the file `fh` has open, converted; `*statbuf` untouched on failure.
  // REQUIRES: `fh` not null.
  int getattrById(FileHandle* fh, struct stat* statbuf);
  int fgetattr(const char* path, struct stat* statbuf);
  // 0 when `mask` is granted; the multi-volume root grants everything.
  int access(const char* path, int mask);
  // Truncates the live file to `size`; a path in a snapshot is -EROFS.
  int truncate(const char* path, off_t size);
  // Truncates the file `fh` has open. REQUIRES: `fh` not null (fatal).
  int ftruncate(const char* path, off_t size, FileHandle* fh);
  // Allocates, or with `deallocate` frees, [offset, offset + length) of the open file.
  int fallocate(FileHandle* fh, bool deallocate, off_t offset, off_t length,
                IoCallback& callback);
  // Copies at most `size` - 1 bytes of the link's target and a NUL into `buffer`; 0. A size of 0
  // writes nothing.
  int readlink(const char* path, char* buffer, size_t size);
  // Sets both times; null `times` means now.
  int utime(const char* path, const struct utimbuf* times);
  // Sets the times not marked UTIME_OMIT in tv_nsec (UTIME_NOW, or a tv_sec of 0, means now);
  // both omitted sends nothing.
  int utimens(const char* path, const struct timespec tv[2]);
  int chmod(const char* path, mode_t mode);
  // Owner and group by name; an empty text keeps that part; both empty sends nothing.
  int chown(const char* path, const std::string& user, const std::string& group);
  // Owner and group by id; -1 keeps that part; both -1 sends nothing.
  int chown(const char* path, uid_t uid, gid_t gid);
  // The file-system statistics of the path's volume, or of the tenant for the multi-volume root.
  // f_favail, f_fsid and f_flag stay as given.
  int statfs(const char* path, struct statvfs* out);
  // The file-attribute ioctls of DispatchIoctl on `data`, whose size the request encodes.
  int ioctl(const char* path, unsigned int request, void* data);

  // ---- Creation and opens. An open hands the caller a handle, which it ends with release; a
  // failed open leaves `*file_handle` untouched. `keep_cache` and `created` may be null.

  // Creates or opens the regular file `path` (POSIX `flags`, O_DIRECT for direct I/O).
  int create(const char* path, mode_t mode, int flags, FileHandle** file_handle, bool* keep_cache,
             bool* created);
  // As create; `estimated_file_size` (sent when 1 or more) guides placement and `io_policy` (may
  // be null) replaces the open's effective I/O policy.
  int createWithFileSizeEstimate(const char* path, mode_t mode, int flags,
                                 int64_t estimated_file_size, FileHandle** file_handle,
                                 bool* keep_cache, bool* created, const pbrpc::IoPolicy* io_policy);
  // A regular file (created and closed at once; an existing name is -EEXIST) or a special file.
  int mknod(const char* path, mode_t mode, dev_t device);
  int mkdir(const char* path, mode_t mode);
  // A link at `link_path` holding `target` unchanged.
  int symlink(const char* target, const char* link_path);
  // Opens `path`; with O_CREAT the file is made when missing (mode and umask override 0).
  int open(const char* path, int flags, FileHandle** file_handle, bool* keep_cache,
           bool validate_file_size, bool no_atime_update, const pbrpc::IoPolicy* io_policy,
           bool no_encryption_keys);
  // Opens `file_id` (not 0: -EINVAL) of volume `volume` (unknown: -ENOENT); `stat_out` (may be
  // null) receives its attributes.
  int openById(const std::string& volume, file_id_t file_id, int64_t snapshot_version, int flags,
               int64_t estimated_file_size, FileHandle** file_handle, struct stat* stat_out,
               bool* keep_cache, bool do_placement_if_missing, bool validate_file_size,
               bool no_atime_update, const pbrpc::IoPolicy* io_policy, bool no_encryption_keys,
               int32_t open_by_id_mode);
  // A handle from an open answer obtained elsewhere. Not counted; every failure is thrown
  // (PosixErrorException ENOENT for a volume the client does not know).
  FileHandle* openWithResponse(const pbrpc::openResponse& response, int flags,
                               bool no_encryption_keys, bool no_atime_update);

  // ---- Open handles. REQUIRES of each: the handle (and the data or destination) not null; a
  // null one is a caller's contract violation (fatal).

  // The bytes read into `result`.
  int read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh,
           IoCallback& callback);
  // The bytes written; `synchronous` asks for stable data when it returns.
  int64_t write(const char* buf, uint64_t size, int64_t offset, bool synchronous,
                FileHandle* fh, IoCallback& callback);
  int flush(FileHandle* fh);
  // Counted as "fsync", or with `datasync` as "fdatasync".
  int fsync(const char* path, FileHandle* fh, bool datasync);
  // Releases `lock_owner`'s byte-range locks on the file (a failure there is logged), closes the
  // handle and clears `*file_handle`; when the close fails `*file_handle` stays.
  int release(uint64_t lock_owner, FileHandle** file_handle);
  // POSIX advisory locks: F_GETLK 5, F_SETLK 6, F_SETLKW 7; any other command does nothing. An
  // unknown l_type is -EIO. `path` is not used. REQUIRES: `lock` not null.
  int lock(const char* path, FileHandle* fh, uint64_t lock_owner, int cmd, struct flock* lock);
  // Sends the open file's pending size to the metadata service and waits; the file's logical
  // size, or a negative errno. Not counted.
  int64_t MaybePushFileSizeToMetadata(FileHandle* fh);

  // ---- Storage maintenance of an open file. `path` serves only the message of the handle
  // check. REQUIRES of each: `fh` not null (fatal).

  // Marks in `bitmap` (`bitmap_length` bytes, bit b for object b, least significant bit first)
  // the objects changed since `minimum_versions` (one entry per storage file) and stores the
  // newest versions in `versions_out`; the number of objects of the file. -EINVAL, before any
  // request, when the arrays hold fewer than GetNumberOfStorageFiles entries or the bitmap less
  // than a bit per object.
  int GetChangedObjects(const char* path, FileHandle* fh, const int64_t* minimum_versions,
                        int64_t* versions_out, int versions_count, uint8_t* bitmap,
                        int bitmap_length);
  int64_t GetObjectSize(const char* path, FileHandle* fh);
  int GetNumberOfStorageFiles(const char* path, FileHandle* fh);
  // The bytes the file occupies on storage; 0 (logged) when they cannot be read.
  int64_t GetNumberOfAllocatedBytes(FileHandle* fh);
  // Erasure-coding maintenance of the segment starting at `segment_start_offset` (0 and nothing
  // done at an offset without a segment, except GetRebuildState: -EIO). All but GetRebuildState
  // need a writable handle (-EPERM) of a file opened with its data (-EBADF); a segment without
  // erasure coding refuses with -EIO.
  int CatchUp(FileHandle* fh, int64_t segment_start_offset, const std::vector<int32_t>& stripes);
  int GetRebuildState(FileHandle* fh, int64_t segment_start_offset, jni::EcRebuildState* state);
  int RebuildObject(FileHandle* fh, int64_t segment_start_offset, int64_t object_row,
                    const std::vector<int32_t>& stripes);
  int RebuildStripes(FileHandle* fh, int64_t segment_start_offset,
                     const std::vector<int32_t>& stripes);
  int CheckConsistencyAndRepair(FileHandle* fh, int64_t segment_start_offset);
  // Removes from the storage services the data of a file the metadata service of `volume`
  // deleted. An empty volume name is -EINVAL.
  int DeleteFileData(const char* volume, const pbrpc::FileStorageDescriptor& descriptor);

  // ---- Removal, rename and links. Source and target in different volumes are -EXDEV, and
  // nothing is sent. The conditional forms name a volume (unknown: -ENOENT), a parent id (0:
  // -EINVAL) and a name (empty: -EINVAL); expected times of 0 or less set no condition.

  int unlink(const char* path);
  int conditionalUnlink(const char* volume, file_id_t parent_id, const char* name,
                        int64_t expected_atime, int64_t expected_ctime,
                        bool create_metadata_tombstone);
  int rmdir(const char* path);
  int rmdirByParentAndName(const char* volume, file_id_t parent_id, const char* name);
  int rename(const char* from, const char* to);
  int conditionalRename(const char* volume, file_id_t parent_id, const char* name,
                        file_id_t new_parent_id, const char* new_name, bool fail_if_target_exists,
                        int64_t expected_target_atime, int64_t expected_target_ctime,
                        bool no_update_target_parent_directory_timestamps,
                        bool create_metadata_tombstone_for_target);
  // A hard link `to` of the existing file `from`; the link's attributes are not returned.
  int link(const char* from, const char* to);

  // ---- Directory listing.

  // A listing of `path` in `*dir_handle`, which the caller owns until releasedir; untouched on
  // failure. Without default permissions the caller needs read access. The multi-volume root
  // lists ".", ".." (the local directory that holds the mount point, when it can be stat'ed) and
  // the tenant's volumes.
  int opendir(const char* path, CachedDirectoryEntries** dir_handle);
  // Hands the entries from listing offset `offset` (0: from the start, fetched anew) to `fill`
  // until it refuses one (not consumed) or the listing ends. REQUIRES: `dir_handle` from opendir
  // (fatal otherwise).
  int readdir(const std::string& path, int64_t offset, const DirectoryFillHelper& fill,
              CachedDirectoryEntries* dir_handle);
  // One chunk of `path` from `cursor` (empty: the start) as a new message in `*out`, which the
  // caller owns; its `iteration_cursor` continues, empty after the last chunk. A limit of 2 or
  // less asks for the configured chunk size. `*out` untouched on failure.
  int readdir(const std::string& path, const std::string& cursor, int32_t limit,
              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl, bool skip_cache,
              pbrpc::DirectoryEntries** out);
  // Destroys the listing and clears the caller's pointer. REQUIRES: both pointers set (fatal).
  int releasedir(CachedDirectoryEntries** dir_handle);

  // ---- Extended attributes and ACLs. With "disable-xattrs" the four attribute calls are
  // -ENOSYS and not counted. Names beginning "norvane." or "user.norvane." address one stored
  // attribute ("norvane."); "system.nfs4_acl", "system.posix_acl_access" and
  // "system.posix_acl_default" stand for the file's ACL; other names need "user_xattr" and must
  // not begin "system." (-EOPNOTSUPP) where they are read or removed. A size of 0 asks for the
  // length only; a buffer too small is -ERANGE.

  // The value's length; "norvane.statuspage_port" is the status page's port, for any path. A
  // volume root path and a missing attribute are -ENODATA.
  int getxattr(const char* path, const char* name, char* value, size_t size);
  // Stores the set in one request after taking out the ACL names, which change the ACL (writes of
  // one POSIX part keep the other; "system.nfs4_acl" first, a value that does not decode is
  // -EOPNOTSUPP and stores nothing). Special names other than the ACL's need "user_xattr".
  int setxattr(const char* path, const std::vector<XAttrItem>& attributes);
  int removexattr(const char* path, const char* name);
  // The listed names, each followed by a NUL; their total length.
  int listxattr(const char* path, char* list, size_t size);
  // The file's ACL, or the ACL of its mode when it has none; -ENOSYS for the multi-volume root.
  int getacl(const char* path, pbrpc::AccessControlList* acl);
  // Stores `acl` unchanged.
  int setacl(const char* path, const pbrpc::AccessControlList& acl);

  const std::string& mount_point_parent() const { return mount_point_parent_; }
  bool multi_volume() const { return multi_volume_; }
  int32_t service_type() const { return service_type_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  CredentialsCache* credentials_cache() { return credentials_cache_.get(); }

 protected:
  // ---- The frame, for the operations of every group.

  // Counts `key`, runs `body` and converts its exceptions into a negative errno; one less in
  // flight on every way out.
  int64_t RunOperation(PosixOperationKey key, const std::function<int64_t()>& body);
  // The conversion alone, for what is not counted.
  static int64_t ConvertFailures(const std::function<int64_t()>& body);
  // The access of the effective path of `path`. With `require_operations` an access without
  // metadata operations throws PosixErrorException EIO (a volume a multi-volume mount has not
  // opened, reached without `force_volume_open`). Throws what the resolution throws.
  EffectiveVolumeAccess Resolve(const std::string& path, bool allow_multi_volume_root,
                                bool force_volume_open, bool require_operations);
  // The by-id check: the operations of `volume` for `file_id`. Throws PosixErrorException
  // EINVAL for file id 0 and ENOENT for a volume the client has no handle for.
  std::shared_ptr<InodeOperations> RequireVolumeById(const std::string& volume,
                                                     file_id_t file_id);
  // Whether the effective path is a root the adapter answers itself.
  bool IsVolumeRoot(const std::string& effective_path) const;
  // "multi-tenant" with the feature "hierarchical_volumes" on: the top level holds tenants.
  bool HierarchicalVolumes() const;

  FuseOptions* options() const { return options_; }
  ClientImplementation* client() { return client_.get(); }

 private:
  // The RPC stack, the client and the resolver, and the reachability check of the mount's
  // volume.
  void Start();
  // The client, or the Error log and the NorvaneException of a missing one.
  ClientImplementation* RequireClient(const char* what);
  // The exception being handled as a negative errno, logged as the low-level adapter does.
  int ConvertCurrentException();
  // The path opens' common call; `parent` names the file by parent and name when `by_name`.
  int OpenByPath(PosixOperationKey key, const char* path, bool by_name, int flags, mode_t mode,
                 int32_t umask, int64_t estimated_file_size, FileHandle** file_handle,
                 bool* keep_cache, bool* created, bool validate_file_size, bool no_atime_update,
                 const pbrpc::IoPolicy* io_policy, bool no_encryption_keys);
  // The access of the parent directory of `path` (the multi-volume root refused, the volume
  // opened) and the path's last name in `*name`.
  EffectiveVolumeAccess ResolveParent(const char* path, std::string* name);
  // The listing of the multi-volume root, one chunk.
  void ListMultiVolumeRoot(std::unique_ptr<CachedDirectoryEntriesChunk>* chunk);
  // An ordinary name that the gate of getxattr, removexattr and listxattr refuses.
  bool IsRefusedOrdinaryXattrName(const std::string& name) const;
  // Whether `path` is a directory, through getattr; getattr's result.
  int IsDirectory(const char* path, bool* is_directory);
  // The lock under which the file's ACL is read, changed and written back.
  Gate* AclWriteGate(const EffectiveVolumeAccess& access);
  // The attribute change every setattr-like operation ends with.
  int ChangeAttributes(const char* path, bool force_volume_open, const pbrpc::Stat& stat,
                       uint32_t to_set);

  FuseOptions* const options_;
  std::unique_ptr<CredentialsCache> credentials_cache_;
  std::unique_ptr<rpc::RpcChannelFactory> rpc_channel_factory_;
  std::shared_ptr<ClientImplementation> client_;
  std::string mount_point_parent_;
  const bool multi_volume_;
  const int32_t service_type_;
  int64_t start_time_ms_ = 0;
  std::unique_ptr<ClientParts> parts_;
  std::unique_ptr<EffectiveVolumeAccessFactory> volume_factory_;
  RpcStackFactory make_rpc_stack_;
  std::unique_ptr<AclWriteLocks> acl_write_locks_;
};

}  // namespace norvane

#endif  // NORVANE_POSIX_HIGHLEVEL_ADAPTER_H_
