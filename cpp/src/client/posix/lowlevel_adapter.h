// LowlevelAdapter: the inode-based POSIX front of the client library, one per process (the NFS
// bridge owns it). A caller names a file by a volume context text and a 64-bit inode:
//   - a volume UUID or name: the inode is the volume's own file id;
//   - "::MULTI-VOLUME::": the multi-volume root partition;
//   - the empty text: the inode is a global address of the client's address translator.
// Inode 1 always stands for the adapter's root address. Every public operation returns 0 or a
// non-negative count on success and a negative errno on failure; exceptions of the library are
// converted by one table (RunOperation), and exceptions of foreign kinds are logged at Error and
// answered with -EIO. The adapter counts every operation in "/lowlevel/ops_total" and
// "/lowlevel/ops_in_flight", and keeps the references the host holds per inode (the lookup
// counts): ENOENT on an inode the host still references becomes ESTALE, after which the
// operation is retried once on the inode that revalidation finds.
//
// Lifecycle: constructed (client not started) -> Start -> serving -> Stop -> destroyed. Start,
// Stop, the destructor and the hook setters run while no operation is in flight.
//
// Thread safety: public operations run concurrently on the host's worker threads, each on the
// calling thread with that thread's current OperationContext (REQUIRED for the whole call). The
// adapter holds no lock of its own: the lookup-count maps lock their stripes, the counters are
// atomic and everything else is read-only after Start.

#ifndef NORVANE_POSIX_LOWLEVEL_ADAPTER_H_
#define NORVANE_POSIX_LOWLEVEL_ADAPTER_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/range.h"
#include "client/base/strong_type.h"
#include "client/posix/acl_xattr_support.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/change_stamps.h"
#include "client/posix/listing_memory.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/volume/effective_volume_access.h"

namespace norvane {

struct CachedDirectoryEntriesChunk;
class AccessKeyRepository;
class ClientImplementation;
class CredentialsCache;
class FileHandle;
class FuseOptions;
class ReadResultView;
struct ClientParts;
class MultiVolumeAddressTranslator;
class VolumeInodeOperations;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace dir {
class VolumeNameMapping;
}  // namespace dir

namespace pbrpc {
class AccessControlList;
class IoPolicy;
class Stat;
}  // namespace pbrpc

class LowlevelAdapter {
 public:
  // Builds the adapter's RPC stack. The default builds the sockets stack named "lowlevel_adapter"
  // over the options' registry addresses, time-outs, RPC and TLS settings.
  using RpcStackFactory = std::function<std::unique_ptr<rpc::RpcChannelFactory>()>;

  // One entry of DecrementLookupCounts.
  struct LookupCountEntry {
    uint32_t count = 0;
    uint64_t ino = 0;
    std::string volume;
  };

  // `options` (validated) outlives the adapter. `parts` go to the client (the crash handler
  // among them). Builds the lookup-count maps, the credentials cache, the RPC stack and the
  // client; a throw destroys what was built and reaches the caller.
  LowlevelAdapter(FuseOptions* options, int32_t service_type, bool multi_tenant, ClientParts parts,
                  RpcStackFactory make_rpc_stack = {});
  ~LowlevelAdapter();
  LowlevelAdapter(const LowlevelAdapter&) = delete;
  LowlevelAdapter& operator=(const LowlevelAdapter&) = delete;

  // Starts the RPC stack and the client and reads the service user and group. Counted as
  // "start". Exceptions reach the caller.
  void Start();
  // Shuts the client down and stops the RPC stack. Counted as "stop". Exceptions reach the
  // caller.
  void Stop();
  // The client is about to stop, by the calling thread's deadline: from now on every call of the
  // process ends by that deadline (rpc::SetStopDeadlineMs), and every open file's data is written
  // back and its byte-range locks released, all files at once (ClientImplementation::
  // SettleOpenFiles). The files stay open; Stop follows.
  void BeginStop();

  // The client's registration; 1 when registered with a usable metadata revision, else 0.
  int RegisterService(const char* address, int32_t port);
  std::string GetClientUuid();
  // The change times this gateway refines for NFS clients (ChangeStamps).
  ChangeStamps* change_stamps() { return &change_stamps_; }
  rpc::RpcChannelFactory* GetRpcChannelFactory() { return rpc_channel_factory_.get(); }
  // "" for "::MULTI-VOLUME::", else the volume's tenant domain (a registry call, cached).
  std::string GetVolumeTenant(const std::string& volume);
  // Replaces the client (the previous one is destroyed) and re-reads its address translator.
  void SetClient(std::unique_ptr<ClientImplementation> client);
  ClientImplementation* client() { return client_.get(); }
  // The process's user and group name mappings; front ends hand it to the operation contexts
  // they build. Lives as long as the adapter.
  CredentialsCache* credentials_cache() { return credentials_cache_.get(); }

  // The repository "norvane.access_key" registers into; the process's by default. REQUIRES: no
  // operation in flight; `repository` outlives the adapter.
  void SetAccessKeyRepository(AccessKeyRepository* repository) { access_keys_ = repository; }

  void SetInvalidateInodeCallback(std::function<void(uint64_t)> callback);
  void SetLockCallback(std::function<void(uint64_t, int64_t, int64_t)> callback);
  void SetInvalidateEntryCallback(std::function<void(uint64_t, const std::string&)> callback);

  // ---- Lookup counts of the references the host holds, per (volume text, inode).

  // Adds `n` to the count.
  void increment_lookup_count(const std::string& volume, uint64_t ino, uint64_t n);
  // Subtracts `n`; the remaining count (0 when the entry went or never existed), 1 for the
  // multi-volume root, which is never decremented. More releases than references clamp the count
  // to 0, record the shortfall in "/client/lowlevel/nlookup_mismatch" and log a warning.
  uint64_t decrement_lookup_count(const std::string& volume, uint64_t ino, uint64_t n);
  // decrement_lookup_count for each entry in order; 0.
  int DecrementLookupCounts(const std::vector<LookupCountEntry>& entries);
  // The current count of (volume, root-translated inode); 0 without an entry.
  int GetLookupCount(const std::string& volume, uint64_t ino);

  // ---- Operations.

  // The attributes of `ino`. `*timeout` receives how many seconds the caller may cache them,
  // `*may_have_acl` (may be null) whether the object can carry an ACL. REQUIRES: `statbuf` and
  // `timeout` not null.
  int getattr(const std::string& volume, uint64_t ino, struct stat* statbuf, int* timeout,
              bool* may_have_acl);

  // The entry `name` of directory `parent`. `*volume_out` (may be null) receives the volume
  // context under which the caller addresses the entry from now on. A missing name is -ENOENT
  // whatever the host references.
  int lookup(const std::string& volume, uint64_t parent, const char* name, struct stat* statbuf,
             std::string* volume_out, int* attribute_lifetime, int* entry_lifetime);
  // Sets the attributes named by `to_set` (the low-level interface's bits; 8, the size, goes
  // through ftruncate with a handle or truncate without one) from `attr`, which receives the
  // attributes after the change.
  int setattr(const std::string& volume, uint64_t ino, struct stat* attr, int to_set,
              bool clear_special_capabilities, FileHandle* file_handle, int* attribute_lifetime);
  // 0 when `mask` is granted; the multi-volume root is always accessible.
  int access(const std::string& volume, uint64_t ino, int mask);
  // Truncates to attr's st_size, then refills `attr` with the file's attributes.
  int truncate(const std::string& volume, uint64_t ino, bool clear_special_capabilities,
               struct stat* attr, int* attribute_lifetime);
  // Creates or opens `name` in `parent`; the caller owns `*file_handle` and ends it with Close.
  int create(const std::string& volume, uint64_t parent, const char* name, unsigned mode,
             int flags, FileHandle** file_handle, struct stat* statbuf, int* attribute_lifetime,
             int* entry_lifetime, bool* keep_cache);
  // Opens `ino` (O_DIRECT in `flags` for direct I/O); the caller owns `*file_handle` and ends it
  // with Close. `statbuf` and `keep_cache` may be null. Timed into "/lowlevel/open/latency".
  int open(const std::string& volume, uint64_t ino, int flags, FileHandle** file_handle,
           struct stat* statbuf, int* attribute_lifetime, bool* keep_cache,
           std::function<void(const char*, Range)> range_callback,
           const pbrpc::IoPolicy* io_policy, bool merge_policy, bool reuse,
           bool clear_special_capabilities);
  // Makes directory `name`. In the multi-volume root: -EEXIST for an existing volume's name,
  // else -EPERM.
  int mkdir(const std::string& volume, uint64_t parent, const char* name, unsigned mode,
            struct stat* statbuf, int* attribute_lifetime, int* entry_lifetime);
  // Makes a node; a regular file is created and closed at once.
  int mknod(const std::string& volume, uint64_t parent, const char* name, unsigned mode,
            uint64_t rdev, struct stat* statbuf, int* attribute_lifetime, int* entry_lifetime);
  int symlink(const char* target, const std::string& volume, uint64_t parent, const char* name,
              struct stat* statbuf, int* attribute_lifetime, int* entry_lifetime);
  // `*target` receives a malloc'ed, zero-terminated text the caller frees.
  int readlink(const std::string& volume, uint64_t ino, char** target);
  int unlink(const std::string& volume, uint64_t parent, const char* name);
  int rmdir(const std::string& volume, uint64_t parent, const char* name);
  // With global numbering (empty volume text) a rename or link across partitions is -EXDEV and
  // sends nothing. `*changed` (may be null) tells after success whether the rename changed the
  // namespace: not when both names are one, or name one file.
  int rename(const std::string& volume, uint64_t parent, const char* name, uint64_t new_parent,
             const char* new_name, bool* changed = nullptr);
  int link(const std::string& volume, uint64_t ino, uint64_t new_parent, const char* new_name,
           struct stat* statbuf, int* attribute_lifetime, int* entry_lifetime);

  // POSIX advisory locks on the open file `fh` (F_GETLK 5, F_SETLK 6, F_SETLKW 7; any other
  // command does nothing). Only SEEK_SET ranges and lengths from -1 up are taken; an unknown
  // l_type is -EIO. REQUIRES: `fh` and `lock` not null.
  int lock(uint64_t ino, FileHandle* fh, int cmd, struct flock* lock, uint64_t lock_owner);

  // ---- Open files (`fh` from open or create). These go straight to the handle: no inode
  // resolution and no stale-id retry.

  // Writes `size` bytes of `buf` at `offset`; `synchronous` and `further` go to the handle
  // unchanged, and so does `completion` (may be empty). The count written. Counted as "write".
  // A write of 0 bytes reaches nothing and answers 0 (to `completion` too). REQUIRES: `fh` not null, and `buf` when
  // `size` is above 0.
  int write(const char* buf, size_t size, off_t offset, FileHandle* fh, bool synchronous,
            bool further, std::function<void(int32_t)> completion);
  // Reads up to `size` bytes from `offset` into `result`; the count read (0 at or beyond the end
  // of the file). Counted as "read". REQUIRES: `result` and `fh` not null.
  int read(ReadResultView* result, size_t size, off_t offset, FileHandle* fh);
  // Syncs the handle's data (and without `datasync` its metadata). Counted as "fsync" or, with
  // `datasync`, "fdatasync". REQUIRES: `fh` not null.
  int fsync(FileHandle* fh, bool datasync);
  // Allocates, or with `deallocate` frees, [offset, offset + length). Counted as "fallocate".
  int fallocate(FileHandle* fh, bool deallocate, int64_t offset, int64_t length);

  // Releases every byte-range lock of `lock_owner` on the file, then writes the handle's
  // buffered data back; a failed release (logged at ERROR) is reported after the write-back.
  // Counted as "flush". REQUIRES: `fh` not null.
  int flush(FileHandle* fh, uint64_t lock_owner);
  // Closes and destroys the handle and clears `*file_handle`; on failure `*file_handle` stays.
  // Counted as "release" and timed into "/lowlevel/release/latency". REQUIRES: `*file_handle`.
  int release(FileHandle** file_handle);
  // Releases every byte-range lock of `lock_owner` on the file first (interactive retries), then
  // as release(file_handle), which happens whatever the locks answer. A failed lock release is
  // logged at Error and returned when the release itself succeeded.
  int release(FileHandle** file_handle, uint64_t lock_owner);
  // Truncates the open file `fh` of inode `ino` to attr's st_size through the handle (a new file
  // version tells the host's entry hook of every link), then refills `attr` with the file's
  // attributes (their failure does not undo the truncation: 0). Counted as "ftruncate".
  // REQUIRES: `fh` not null.
  int ftruncate(const std::string& volume, uint64_t ino, bool clear_special_capabilities,
                struct stat* attr, FileHandle* fh, int* attribute_lifetime);
  // Logs at Error when a released file whose path holds "file.mdtest" cannot be seen under the
  // mount point on this machine (a benchmark's files must be visible to it). Other paths cost
  // one substring search.
  void CheckReleasedFileVisible(const std::string& path);

  // ---- Directory listing.

  // A listing of directory `ino` in `*dir_handle`, which the caller owns until releasedir.
  // Checks read access unless the kernel checks permissions. `*dir_handle` stays untouched on
  // failure. The listing resumes where the caller's earlier listings of the directory left off
  // (ListingMemory), so that an offset is reached without reading the directory up to it.
  // A new listing (`resume` false) asks the metadata service for the directory's attributes, so
  // that a directory that is gone fails here; a listing that continues one the caller began
  // (`resume` true, as a call per READDIR past the first) takes them from the metadata cache
  // while it holds them, so that a listing costs no service call per caller's call.
  int opendir(const std::string& volume, uint64_t ino, CachedDirectoryEntries** dir_handle,
              bool resume = false);
  // Hands the entries from listing offset `offset` to `filler` until it refuses one (which is
  // then not consumed) or the listing ends (`*eof` true). Entries of volumes in the multi-volume
  // root come with their volume uuid (under a non-empty volume text) and its CRC-32 as st_rdev;
  // entries without attributes come zeroed (HasEntryAttributes false). REQUIRES: `dir_handle`
  // from opendir (fatal otherwise).
  int readdir(const std::string& volume, uint64_t ino, int64_t offset,
              CachedDirectoryEntries* dir_handle, const DirectoryFillHelper& filler,
              bool* eof);
  // Parks the listing's position for a later listing of the directory, destroys the listing and
  // clears the caller's pointer. REQUIRES: both pointers set.
  int releasedir(CachedDirectoryEntries** dir_handle);
  // The fetch helper of the multi-volume root: ".", the mount point's "..", then one entry per
  // volume of the tenant (none in multi-tenant mode); one chunk.
  void ListMultiVolumeRoot(const std::string& cursor, const std::string& volume,
                           std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                           std::map<std::string, std::string>* names);
  // Appends the entry of one volume; a volume that is gone is left out, one whose attributes
  // cannot be read is listed without attributes.
  void PopulateMultiVolumeList(const std::string& volume, const dir::VolumeNameMapping& mapping,
                               std::map<std::string, std::string>* names,
                               CachedDirectoryEntriesChunk* chunk);

  // ---- Path lookup, mount root and statfs.

  // The attributes and inode of the absolute `path`; `*uuid_out` (may be null) receives the
  // volume UUID text, and st_rdev is its CRC-32. A path that does not begin with "/" is -EINVAL.
  // No stale-id retry, not counted.
  int lookup_path(const std::string& path, struct stat* out, std::string* uuid_out);
  // The last step of Start: the configured path inside the volume becomes the root address, or
  // the volume's root is read once into its cache. Throws NorvaneException "Count not mount
  // volume" when the path does not resolve.
  void InitializeMountRoot();
  // The file-system statistics behind `ino`; f_favail, f_fsid and f_flag stay as given.
  int statfs(const std::string& volume, uint64_t ino, struct statvfs* out);

  // ---- Extended attributes and ACLs. A size of 0 asks for the size only. With "disable-xattrs"
  // the four attribute calls are -ENOSYS and not counted. Names beginning "norvane." or
  // "user.norvane." are stored as "norvane." names; "system.posix_acl_access",
  // "system.posix_acl_default" and "system.nfs4_acl" stand for the file's ACL; other "system."
  // names, and ordinary names without "user_xattr", are -EOPNOTSUPP. Names and values beyond
  // the limits of posix_helper.h (CheckXattrName, CheckXattrValueSize) are refused before
  // anything is sent or counted.

  // The value's length; "norvane.statuspage_port" is the status page's port, on any inode.
  int getxattr(const std::string& volume, uint64_t ino, const char* name, char* value,
               size_t size);
  // "norvane.access_key" registers an access key for a privileged local caller (uid 0 or the
  // process's), for its own uid or access context, and only with "no-default-permissions" (else
  // -EINVAL); anyone else, and the name "user.norvane.access_key", is -EPERM. Writes of one
  // POSIX ACL part keep the other, serialised per file with every other ACL write.
  int setxattr(const std::string& volume, uint64_t ino, const char* name, const char* value,
               size_t size, int flags);
  // The visible names, each followed by a zero byte; their total length.
  int listxattr(const std::string& volume, uint64_t ino, char* list, size_t size);
  int removexattr(const std::string& volume, uint64_t ino, const char* name);
  // The file's ACL into `*acl`; with `fill_from_mode` a file without one gets the ACL of its
  // mode bits. The number of entries.
  int getacl(const std::string& volume, uint64_t ino, pbrpc::AccessControlList* acl,
             bool fill_from_mode);
  // Stores `*acl` unchanged (callers canonicalize it first).
  int setacl(const std::string& volume, uint64_t ino, const pbrpc::AccessControlList* acl);

  // The immutable attribute through the Linux file-attribute ioctls (see DispatchIoctl);
  // `flags` is not used.
  int ioctl(const std::string& volume, uint64_t ino, unsigned int cmd, unsigned int flags,
            const void* in_buffer, void* out_buffer, size_t in_size, size_t out_size);

  // The result of a found entry: st_ino in the caller's numbering (snapshots of a volume get
  // partitions of their own), st_rdev the CRC-32 of a non-empty `*volume_out`.
  void FillLookupEntry(const std::string& volume, uint64_t parent, const char* name,
                       const EffectiveVolumeAccess& access, std::string* volume_out,
                       const pbrpc::Stat& stat, struct stat* out, int* attribute_lifetime);

  // ---- The frame the operations share.

  // Runs `body` on `ino`; on -ESTALE revalidates the inode and runs `body` once more with the
  // replacement. Revalidation failures are converted like the body's.
  int RetryOnStaleId(const std::string& volume, uint64_t ino,
                     const std::function<int(uint64_t)>& body);
  // The inode that now stands for the stale `ino`, or 0.
  uint64_t RevalidateId(const std::string& volume, uint64_t ino);
  // The volume and file id of the root-translated `ino`. Throws PosixErrorException EPERM for
  // the multi-volume root unless `allow_multi_volume_root`, and what the client throws.
  void GetVolumeByInode(const std::string& volume, uint64_t ino, bool allow_multi_volume_root,
                        bool open_if_required, EffectiveVolumeAccess* access);
  // The operations of a volume named by name or UUID, opened on demand.
  void GetVolumeByNameOrUuid(const std::string& name, bool refresh_volume_list,
                             bool open_if_required, EffectiveVolumeAccess* access);
  // The tenant the adapter works for; "" for the default tenant. Throws NorvaneException
  // without a client.
  std::string GetEffectiveTenant();
  // The prologue, the error conversion and the epilogue of one operation body: counts `key`,
  // runs `body` on the root-translated inode and converts its exceptions. With
  // `enoent_may_be_stale`, ENOENT on an inode the host references gives -ESTALE.
  int RunOperation(PosixOperationKey key, const std::string& volume, uint64_t ino,
                   bool enoent_may_be_stale, const std::function<int(uint64_t)>& body);

  // The result of an operation that produces or finds a directory entry: the timeout cleared
  // for named callers, the stat converted, and with an empty volume text the inode placed in
  // the partition of `reference_ino`.
  void FillEntryStat(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                     const std::string& volume, uint64_t reference_ino, struct stat* out,
                     int* timeout);
  void FillStatForInode(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat, uint64_t ino,
                        struct stat* out, int* timeout);
  // The volume's credentials cache, or the adapter's own for objects outside any volume.
  CredentialsCache* GetCredentialsCacheFor(const EffectiveVolumeAccess& access);
  // Tells the host's entry hook (when set) that `name` in `parent_id` changed.
  void InvalidateDirectoryEntry(const std::string& volume, uint64_t reference_ino,
                                file_id_t parent_id, const std::string& name);

  // The volume's metadata operations with the calls beyond the volume layer's; throws
  // NorvaneException (EIO for the host) for operations that serve no real volume.
  static VolumeInodeOperations* AsVolumeOperations(const EffectiveVolumeAccess& access);

  uint64_t root_address() const { return root_address_; }
  bool multi_volume() const { return multi_volume_; }
  uint32_t service_uid() const { return service_uid_; }
  uint32_t nobody_gid() const { return nobody_gid_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  const std::string& mount_point_parent() const { return mount_point_parent_; }

 private:
  using VolumeInodeKey = std::pair<std::string, global_ino_t>;

  // The exception being handled as a negative errno, logged and counted by the table.
  int ConvertCurrentException(const std::string& volume, uint64_t translated_ino,
                              bool enoent_may_be_stale);
  // The inode of `file_id` as the host sees it: the file id with a volume text, else its global
  // address in the partition of `reference_ino`, root-aliased.
  uint64_t HostInode(const std::string& volume, uint64_t reference_ino, file_id_t file_id);
  global_ino_t Translate(uint64_t ino) const;
  // The shared end of the entry-creating operations: lifetimes from the volume's cache and the
  // entry's stat in the caller's numbering.
  int CompleteEntry(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                    const std::string& volume, uint64_t parent, struct stat* out,
                    int* attribute_lifetime, int* entry_lifetime);
  // The local id of `new_parent` for a rename or link: itself with a volume text, else its
  // address inside its partition.
  file_id_t LocalParentId(const std::string& volume, uint64_t new_parent);

  // The stripe that serialises the ACL writes of the file `access` names (a call waits for it
  // until its request's deadline): a write of one part
  // of an ACL reads the other part first, which must not change in between.
  Gate* AclWriteGate(const EffectiveVolumeAccess& access);
  // The ACL name gate: 0 with the name under which the attribute is stored, or -EOPNOTSUPP.
  int StoredXattrName(const std::string& name, std::string* stored) const;
  // The frame of setacl; `locked`: the caller holds AclWriteGate of the file.
  int StoreAcl(const std::string& volume, uint64_t ino, const pbrpc::AccessControlList& acl,
               bool locked);
  // The read-modify-write of one part of the ACL: "system.posix_acl_access" or
  // "system.posix_acl_default" set from `value`, or removed when `value` is null.
  int WritePosixAclPart(const std::string& volume, uint64_t ino, const std::string& name,
                        const char* value, size_t size);
  // "norvane.access_key": the registration of a privileged local caller for itself.
  int RegisterAccessKey(const std::string& name, const char* value, size_t size);

  FuseOptions* const options_;
  std::unique_ptr<rpc::RpcChannelFactory> rpc_channel_factory_;
  std::unique_ptr<ClientImplementation> client_;
  std::string mount_point_parent_;
  const bool multi_volume_;
  const bool multi_tenant_;
  MultiVolumeAddressTranslator* address_translator_ = nullptr;
  int64_t start_time_ms_ = 0;
  std::function<void(uint64_t)> invalidate_inode_callback_;
  std::function<void(uint64_t, int64_t, int64_t)> lock_callback_;
  std::function<void(uint64_t, const std::string&)> invalidate_entry_callback_;
  ConcurrentHashmap<VolumeInodeKey, uint64_t, hash<VolumeInodeKey>> volume_lookup_counts_;
  ConcurrentHashmap<global_ino_t, uint64_t, hash<global_ino_t>> inode_lookup_counts_;
  const int32_t service_type_;
  uint32_t service_uid_ = 0;
  uint32_t nobody_gid_ = 0;
  uint64_t root_address_ = 1;
  std::unique_ptr<CredentialsCache> credentials_cache_;
  ChangeStamps change_stamps_;
  AclWriteLocks acl_write_locks_;
  const std::shared_ptr<ListingMemory> listings_;
  // Null: AccessKeyRepository::Instance().
  AccessKeyRepository* access_keys_ = nullptr;
};

}  // namespace norvane

#endif  // NORVANE_POSIX_LOWLEVEL_ADAPTER_H_
