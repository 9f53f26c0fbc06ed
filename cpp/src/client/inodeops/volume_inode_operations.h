// VolumeInodeOperations: the metadata operations of one open volume, addressed by file id, over
// the volume's metadata service (`PosixFileService`) and its metadata cache. It implements the
// volume layer's InodeOperations; VolumeInodeOperations::Factory() is what the process puts into
// VolumeFactories so that every started volume gets one.
//
// Every operation that talks to the service runs the same frame: the volume must be open (fatal
// otherwise, a wiring fault), the cache is asked first where a cached answer is allowed, the
// request runs under the volume's RPC retry mode with the credentials of the calling thread's
// OperationContext, is timed on the read or write latency histogram and counted, and its answer
// goes back into the cache. Failures leave as exceptions (PosixErrorException with an errno,
// ErrorResponseException); nothing is cached for a failed request.
//
// REQUIRES of every operation: the calling thread has a current OperationContext.
//
// Thread safety: every operation may be called from many threads at once; no lock of this class
// is held while a request is in flight. The readdir prefetch table has its own mutex; the cache
// synchronises itself. Prefetches complete on RPC completion threads and hold a reference in the
// operations-in-flight count, which the destructor waits for.

#ifndef NORVANE_INODEOPS_VOLUME_INODE_OPERATIONS_H_
#define NORVANE_INODEOPS_VOLUME_INODE_OPERATIONS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/strong_type.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/file_handle.h"
#include "client/volume/inode_operations.h"
#include "client/volume/prefetch/filename_prefetch_engine.h"

namespace norvane {

class CredentialsCache;
class FileInfo;
class LowlevelMetadataCache;
class OperationContext;
struct XAttrItem;
class RpcControl;
struct CachedDirectoryEntriesChunk;
struct CachedReaddirChunk;

namespace dir {
class StatVolumeResponse_StatRecord;
}  // namespace dir

namespace pbrpc {
class AccessControlList;
class FileStorageDescriptor;
class ForgetRequest;
class ForgetResponse;
class GetAttrRequest;
class IoPolicy;
class XAttrs;
class GetAttrResponse;
class ReaddirRequest;
class ReaddirResponse;
}  // namespace pbrpc

class VolumeInodeOperations : public InodeOperations {
 public:
  // A getattr in two steps (GetAttrFromMetadataService, then FinishGetAttrFromMetadataService),
  // owned by the caller, so that the caller can overlap the wait with other work.
  struct GetAttrBundle {
    GetAttrBundle();
    ~GetAttrBundle();
    GetAttrBundle(const GetAttrBundle&) = delete;
    GetAttrBundle& operator=(const GetAttrBundle&) = delete;

    std::unique_ptr<RpcControl> control;
    std::unique_ptr<pbrpc::GetAttrRequest> request;
    std::unique_ptr<pbrpc::GetAttrResponse> response;
  };

  // (parent directory, name) under which a file is reached.
  using NameLink = std::pair<file_id_t, std::string>;

  // Makes the operations of a started volume from the volume's arguments.
  static InodeOperationsFactory Factory();

  // `volume` is null only for a derived class that serves no real volume; the pointers are not
  // owned and outlive the object. Sizes the metadata cache from "metadata-cache-size" and
  // "metadata-cache-ttl-s" and makes the credentials cache (caching mappings when
  // "cache-mappings" is on and "enable-access-contexts" off).
  VolumeInodeOperations(VolumeHandle* volume, pbrpc::PosixFileService* posix_file_service,
                        dir::VolumeRegistry* volume_registry,
                        rpc::RpcChannelFactory* channel_factory,
                        const std::string& requested_volume_name, const std::string& volume_uuid,
                        Options* options, std::string volume_name,
                        PrefetchIgnoreList* prefetch_ignore_list);
  // Waits until every prefetch and background completion this object started has ended.
  ~VolumeInodeOperations() override;
  VolumeInodeOperations(const VolumeInodeOperations&) = delete;
  VolumeInodeOperations& operator=(const VolumeInodeOperations&) = delete;

  // ---- Accessors and small operations.

  std::string GetVolumeUuid() override;
  std::string GetVolumeName() const { return volume_name_; }
  CredentialsCache* GetCredentialsCache() { return credentials_cache_.get(); }
  LowlevelMetadataCache* metadata_cache() { return metadata_cache_.get(); }
  int GetMetadataCacheTtlSeconds() const;
  file_id_t GetSnapshotDirectoryId() override { return file_id_t(snapshot_directory_id_.load()); }
  // A change from one non-zero id to another is logged as a warning and accepted.
  void SetSnapshotDirectoryId(file_id_t id) override;
  void InvalidateCachedEntry(file_id_t file_id) override;
  // Also runs the deleters kept for the file's last close.
  void UnpinCachedEntry(file_id_t file_id) override;
  void UpdateMetadataCacheConfiguration(
      const pbrpc::FileMetadataCacheConfiguration& configuration) override;
  void UpdateSecurityConfiguration(
      const pbrpc::VolumeSecurityConfiguration& configuration) override;
  ResolvedPath ResolvePathname(int64_t snapshot_version, file_id_t file_id) override;
  bool HasOperationsInFlight() override;
  // REQUIRES: stat.file_id() != old_file_id (fatal otherwise).
  void AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat& stat) override;
  void UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& path,
                                      const pbrpc::OSDWriteResponse& response,
                                      int64_t mtime_ns) override;
  // For a file open on this client: its last write merged into `stat` and `*attribute_lifetime`
  // set to 0. Nothing without a volume.
  void MergeOpenFileSizeIntoStat(pbrpc::Stat* stat, int32_t* attribute_lifetime);
  // The same for a stat the caller may not change: true with `stat` and the last write merged in
  // `*merged` (which may be `&stat`); false, with `*merged` untouched, for a file not open on
  // this client (no copy).
  bool MergeOpenFileSizeIntoCopy(const pbrpc::Stat& stat, pbrpc::Stat* merged,
                                 int32_t* attribute_lifetime);
  // Merges the last write of every entry open on this client into the entry's stat; entries
  // without a stat are left alone.
  void MergeLastOSDWriteResponses(CachedReaddirChunk* chunk);
  // Does nothing.
  virtual void NoOpHook() {}

  // ---- Attributes.

  // The volume's statistics from the cache or the volume registry. Throws PosixErrorException
  // EIO when the registry answers other than exactly one record, or one with a block size that
  // is not positive (nothing is cached then).
  dir::StatVolumeResponse_StatRecord StatFS() override;
  // Returns when every access in `mask` (ACCESS_FLAGS bits) is granted; throws otherwise.
  void Access(int64_t snapshot_version, file_id_t file_id, int32_t mask) override;
  // The file's attributes without extended attributes (ACLs when the options enable them). The
  // lifetimes are whole seconds; a file open on this client gets attribute lifetime 0 and its
  // last local write merged in.
  void GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
               int32_t* attribute_lifetime, int32_t* entry_lifetime) override;
  // GetAttr with the caller's choice of parts.
  void GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl) override;
  // Sets the fields of `to_set` (Setattrs bits) from `*stat`; `*stat` receives the result.
  virtual void SetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                       uint32_t to_set, bool clear_special_capabilities,
                       int32_t* attribute_lifetime);
  // The volume layer's form: the result is dropped.
  void SetAttr(int64_t snapshot_version, file_id_t file_id, const pbrpc::Stat& stat,
               uint32_t to_set, bool clear_special_capabilities, int* attribute_validity) override;
  // Fills and sends the bundle's getattr without waiting.
  virtual void GetAttrFromMetadataService(int64_t snapshot_version, file_id_t file_id,
                                          GetAttrBundle* bundle, bool exclude_posix_attrs,
                                          bool exclude_xattrs, bool exclude_acl);
  // Waits for the bundle's answer (throws on failure), fills `stat` and caches it.
  virtual void FinishGetAttrFromMetadataService(int64_t snapshot_version, GetAttrBundle* bundle,
                                                pbrpc::Stat* stat, bool exclude_posix_attrs,
                                                bool exclude_xattrs, bool exclude_acl);
  // The common body of the getattr paths: the cache, else the two steps above.
  void GetAttrHelper(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                     bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                     int32_t* attribute_lifetime, int32_t* entry_lifetime);

  // The raw create-or-open call under the volume's retry mode. Throws on failure.
  pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                   const pbrpc::UserCredentials& credentials) override;

  // ---- Opening, creating and truncating.

  // Everything an open can be asked for; the entry points fill what they need and leave the rest
  // at these defaults.
  struct OpenParameters {
    int64_t snapshot_version = 0;
    // Above 0: open this file; otherwise `name` in `parent_id`.
    file_id_t file_id{0};
    file_id_t parent_id{0};
    std::string name;
    // SYSTEM_V_FCNTL bits.
    int32_t flags = 0;
    bool direct_io = false;
    uint32_t mode = 0;
    // Below 0: the calling context's umask.
    int32_t umask = 0;
    uint32_t attributes = 0;
    // With O_TRUNC; must not be negative.
    int64_t truncate_size = 0;
    int64_t estimated_file_size = 0;
    // When the client started, in ms (0: not given).
    int64_t mount_time_ms = 0;
    // Receive the attributes and their lifetime in seconds. `stat` must not be null.
    pbrpc::Stat* stat = nullptr;
    int32_t* attribute_lifetime = nullptr;
    // May be null; receives whether the kernel may keep its cached pages of the file.
    bool* keep_page_cache = nullptr;
    bool pre_open = false;
    bool do_placement_if_missing = false;
    bool no_atime = false;
    bool force_validation_mode = false;
    RangeCallback range_callback;
    // May be null: overrides parts of the effective I/O policy (merged into it, or replacing it).
    const pbrpc::IoPolicy* io_policy = nullptr;
    bool merge_policy = false;
    // Lets an open state be reused while other handles use the file's record.
    bool reuse = false;
    bool clear_special_capabilities = false;
    bool no_encryption_keys = false;
    int32_t open_by_id_mode = 0;
    // May be null; receives whether this open created the file.
    bool* created = nullptr;
    // Called for every link of a file truncated to size 0.
    EntryCallback entry_callback;
  };

  // Opens file `file_id`; the handle belongs to the caller. Throws on failure.
  virtual FileHandle* OpenFileById(int64_t snapshot_version, file_id_t file_id, int32_t flags,
                                   bool direct_io, int64_t mount_time_ms, bool no_atime,
                                   bool* keep_page_cache, const pbrpc::IoPolicy* io_policy,
                                   bool no_encryption_keys);
  virtual FileHandle* OpenWithStat(int64_t snapshot_version, file_id_t file_id, int32_t flags,
                                   bool direct_io, int64_t mount_time_ms, pbrpc::Stat* stat,
                                   int32_t* attribute_lifetime, bool* keep_page_cache,
                                   RangeCallback range_callback, const pbrpc::IoPolicy* io_policy,
                                   bool merge_policy, bool reuse, bool no_encryption_keys);
  // Opens, or with O_CREAT creates, `name` in `parent_id`.
  virtual FileHandle* OpenOrCreateByName(int64_t snapshot_version, file_id_t parent_id,
                                         const std::string& name, int32_t flags, bool direct_io,
                                         uint32_t mode, int32_t umask, EntryCallback entry_callback,
                                         pbrpc::Stat* stat, bool* keep_page_cache);
  // The low-level adapter's open.
  FileHandle* OpenFileWithStatTimeout(int64_t snapshot_version, file_id_t file_id, int32_t flags,
                                      bool direct_io, int64_t mount_time_ms, pbrpc::Stat* stat,
                                      int32_t* attribute_lifetime, bool* keep_page_cache,
                                      RangeCallback range_callback,
                                      const pbrpc::IoPolicy* io_policy, bool merge_policy,
                                      bool reuse, bool clear_special_capabilities,
                                      bool no_encryption_keys, EntryCallback entry_callback);
  // The path adapter's opens: no special capabilities cleared, no entry callback.
  FileHandle* OpenFile(OpenParameters parameters);
  // Opens from an open answer obtained elsewhere, without asking the service; `parameters.stat`
  // receives the answer's stat. Throws PosixErrorException EIO for an answer without a storage
  // descriptor, and what the file's record throws.
  FileHandle* OpenFromResponse(const OpenParameters& parameters,
                               const pbrpc::openResponse& response,
                               const pbrpc::UserCredentials& credentials);
  // The routine every open runs. Throws PosixErrorException EINVAL "Negative size" for a
  // negative truncate size before anything is sent. A pre-open returns null.
  FileHandle* OpenFileWithTruncateSize(const OpenParameters& parameters);
  // Truncates file `file_id` to `size` through an O_WRONLY | O_TRUNC open.
  virtual void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                        EntryCallback entry_callback);
  virtual void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities);

  // ---- Namespace changes. Each throws on failure and then leaves the cache unchanged (but for
  // the name found existing).

  virtual void ReadLink(int64_t snapshot_version, file_id_t file_id, std::string* target);
  virtual void Symlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                       const std::string& target, pbrpc::Stat* stat);
  virtual void CreateSpecialFile(int64_t snapshot_version, file_id_t parent_id,
                                 const std::string& name, uint32_t mode, int32_t umask,
                                 int64_t rdev, pbrpc::Stat* stat);
  virtual void Link(int64_t snapshot_version, file_id_t file_id, const std::string& new_name,
                    file_id_t new_parent_id, pbrpc::Stat* stat);
  // A removed file whose last link went is forgotten at the service (and its data deleted) at
  // its last close here, or at once when it is not open here.
  virtual void Unlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                      int64_t expected_atime, int64_t expected_ctime,
                      bool create_metadata_tombstone);
  // Returns false when nothing changed: the two names are one, or name one file (two links of
  // it, which the service leaves as they are); the cache then stays as it was.
  virtual bool Rename(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                      file_id_t new_parent_id, const std::string& new_name,
                      bool fail_if_target_exists, int64_t expected_target_atime,
                      int64_t expected_target_ctime,
                      bool no_update_target_parent_directory_timestamps,
                      bool create_metadata_tombstone_for_target);
  // `umask` below 0: the calling thread's operation context supplies it.
  void MakeDirectory(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                     uint32_t mode, int32_t umask, pbrpc::Stat* stat) override;
  // Returns the removed directory's file id.
  virtual file_id_t DeleteDirectory(int64_t snapshot_version, file_id_t parent_id,
                                    const std::string& name);
  // Tells the service the client dropped the removed file and, unless `skip_data_deletion`,
  // deletes the data of every descriptor the service answers. Throws on failure.
  void ForgetAndDeleteData(file_id_t file_id, file_id_t parent_id, const std::string& name,
                           bool skip_data_deletion, const pbrpc::UserCredentials& credentials);
  // Removes a deleted file's data from the storage services. Throws on failure.
  virtual void DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor);
  // Deleters that failed and wait for their retry.
  size_t failed_deleter_count() EXCLUDES(deleters_mutex_);

  // ---- Extended attributes and ACLs.

  // The file's complete list with values.
  virtual void ListXattrs(int64_t snapshot_version, file_id_t file_id, pbrpc::XAttrs* xattrs);
  // `value` of `length` bytes; null or empty sends no value. `flags` are XATTR_FLAGS bits.
  virtual void SetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                        const char* value, size_t length, int32_t flags);
  virtual void SetXAttrs(int64_t snapshot_version, file_id_t file_id,
                         const std::vector<XAttrItem>& items);
  // True when the attribute exists; `*value` then holds it.
  bool GetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                std::string* value) override;
  // True when the attribute exists; `*size` then holds its length (untouched otherwise).
  bool GetXAttrSize(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                    int* size) override;
  virtual void RemoveXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name);
  virtual void SetAcl(int64_t snapshot_version, file_id_t file_id,
                      const pbrpc::AccessControlList& acl);
  virtual void GetAcl(int64_t snapshot_version, file_id_t file_id, pbrpc::AccessControlList* acl);
  // An attribute the client answers from the open file. Throws NorvaneException when the file
  // cannot be opened or the value cannot be produced.
  bool GetXAttrFromClient(file_id_t file_id, const std::string& name, std::string* value);

  // ---- Lookup, revalidation and directory reading.

  // `name` in `parent`. Throws PosixErrorException ENOENT (also from a cached negative answer).
  void Lookup(int64_t snapshot_version, file_id_t parent, const std::string& name,
              pbrpc::Stat* stat, int32_t* attribute_lifetime, int32_t* entry_lifetime) override;
  void LookupInternal(int64_t snapshot_version, file_id_t parent, const std::string& name,
                      bool skip_cache, pbrpc::Stat* stat, int32_t* attribute_lifetime,
                      int32_t* entry_lifetime);
  // The file `name` in `parent` names as the service answers now; 0 when there is no such name.
  // Throws as Lookup does on other failures.
  file_id_t NamedFileId(int64_t snapshot_version, file_id_t parent, const std::string& name);
  // True when exactly one known link of `stale_id` now leads to another file: `*stat` is that
  // file's stat and `*link` the link. Never throws.
  bool RevalidateId(int64_t snapshot_version, file_id_t stale_id, pbrpc::Stat* stat,
                    NameLink* link);
  // The chunk of `directory_id` that begins at `cursor` (empty: the first), as a new chunk in
  // `*out_chunk` owned by the caller. A count above 2 limits the entries asked for; otherwise
  // "readdir-chunk-size" entries are asked for. `names` is not filled here. Throws on failure
  // and leaves `*out_chunk` untouched.
  void ReadDir(int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs,
               bool exclude_xattrs, bool exclude_acl, bool bypass_cache, const std::string& cursor,
               int32_t count, std::unique_ptr<CachedDirectoryEntriesChunk>* out_chunk,
               std::map<std::string, std::string>* names) override;
  // Drops the cached chunks of the listing of `directory_id` (a listing refused as a whole).
  void ForgetDirEntries(int64_t snapshot_version, file_id_t directory_id);
  // Starts reading the chunk at `next_cursor` into the cache in the background, unless
  // prefetching is off, that chunk is cached already, the chunk at `current_cursor` is not cached
  // or the same chunk is being prefetched. Returns at once.
  void PrefetchReaddir(int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs,
                       bool exclude_xattrs, bool exclude_acl, const std::string& current_cursor,
                       const std::string& next_cursor);

 private:
  // The open-volume invariant of every operation.
  void CheckVolumeOpen() const;
  // The volume's RPC retry mode for the calling thread (undefined without a volume).
  RpcRetryMode VolumeRetryMode() const;
  // Whether `file_id` is open on this client; if so its last write state, polled from the
  // storage services first with `metadata_size` (FileInfo::GetFileSizeAndMtime).
  bool GetLastWrite(file_id_t file_id, const pbrpc::OSDWriteResponse* metadata_size,
                    pbrpc::OSDWriteResponse* response, int64_t* mtime_ns);
  // The size and truncate epoch of `stat` (as the metadata service gave them).
  static pbrpc::OSDWriteResponse MetadataSizeOf(const pbrpc::Stat& stat);
  // Copies the cache's chunk into a chunk of the form the callers own.
  static std::unique_ptr<CachedDirectoryEntriesChunk> ToResultChunk(CachedReaddirChunk* chunk);
  // Completion of a prefetch, on the RPC completion thread; owns and deletes what it is given.
  void PrefetchFinished(const std::string& user_name, int64_t snapshot_version,
                        file_id_t directory_id, const std::string& cursor,
                        pbrpc::ReaddirRequest* request, pbrpc::ReaddirResponse* response,
                        RpcControl* control, bool exclude_posix_attrs, bool exclude_xattrs,
                        bool exclude_acl);
  // The open after the service answered: the handle (null for a pre-open), truncation, cache.
  FileHandle* OpenWithResponse(const OpenParameters& parameters, file_id_t parent_id,
                               const pbrpc::openResponse& response,
                               const pbrpc::UserCredentials& credentials,
                               const PrefetchCallback& prefetch_callback, bool first_attempt);
  void FinishOpen(const OpenParameters& parameters, const std::string& user_name,
                  file_id_t parent_id, const pbrpc::openResponse& response, FileHandle* handle,
                  FileInfo* file_info);
  void TruncateAfterOpen(const OpenParameters& parameters, const pbrpc::openResponse& response,
                         FileInfo* file_info);
  bool ShouldKeepPageCache(file_id_t file_id, const pbrpc::openResponse& response,
                           const pbrpc::Stat& stat, int64_t mount_time_ms, bool direct_io,
                           const pbrpc::OSDWriteResponse& size_record, bool pre_open);
  // The prefetch callback's target: pre-opens the names in the background.
  void SchedulePreOpen(const OpenParameters& parameters, OperationContext* context,
                       const std::vector<std::pair<int32_t, std::string>>& files,
                       file_id_t parent_id);
  void PreOpenFileName(const OpenParameters& parameters,
                       const std::shared_ptr<OperationContext>& context,
                       const std::vector<std::pair<int32_t, std::string>>& files);
  // Sends a name-creating request with EEXIST handling; shared by Symlink, CreateSpecialFile,
  // MakeDirectory and Link.
  void UpdateCacheAfterCreate(const std::string& user_name, int64_t snapshot_version,
                              file_id_t parent_id, const std::string& name,
                              const pbrpc::Stat& stat);
  // The umask sent by MakeDirectory and CreateSpecialFile; -1 when none is sent.
  int32_t ResolveUmask(int32_t umask) const;
  // Runs `deleter` at the last close of `file_id` here, or at once when it is not open here.
  void DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter)
      EXCLUDES(deleters_mutex_);
  // Runs a deleter; a failure is logged and the deleter kept for a later retry (not when the
  // service no longer knows the file).
  void RunDeleter(std::function<void()> deleter) EXCLUDES(deleters_mutex_);
  // Takes the deleters waiting for `file_id` to close, if any, and runs them.
  void RunDeletersOnClose(file_id_t file_id) EXCLUDES(deleters_mutex_);
  // Keeps a failed deleter (at most kMaxFailedDeleters, dropping the oldest) for a later removal
  // to retry.
  void KeepFailedDeleter(std::function<void()> deleter, const std::string& error)
      EXCLUDES(deleters_mutex_);
  // Retries the deleters that failed before.
  void RetryFailedDeleters() EXCLUDES(deleters_mutex_);
  void RmDirForgetFinished(RpcControl* control, pbrpc::ForgetRequest* request,
                           pbrpc::ForgetResponse* response);

  // The chunk size asked of the service when the caller gives no count.
  int32_t ReaddirChunkSize() const;
  bool AclsEnabled() const;

  VolumeHandle* const open_volume_;
  pbrpc::PosixFileService* const posix_file_service_;
  dir::VolumeRegistry* const volume_registry_;
  const std::string volume_uuid_;
  rpc::RpcChannelFactory* const channel_factory_;
  const std::string requested_volume_name_;
  const std::string volume_name_;
  Options* const options_;
  std::unique_ptr<LowlevelMetadataCache> metadata_cache_;
  std::atomic<int64_t> snapshot_directory_id_{0};
  std::unique_ptr<CredentialsCache> credentials_cache_;
  ReferenceCount operations_in_flight_;
  Mutex prefetch_mutex_;
  ConditionVariable prefetch_finished_;
  // Per directory, the cursors whose chunk is being prefetched; a directory is in the table only
  // while one is.
  std::unordered_map<int64_t, std::set<std::string>> prefetches_in_flight_
      GUARDED_BY(prefetch_mutex_);
  PrefetchIgnoreList* const prefetch_ignore_list_;

  // The open history: per file, (open time ms, size, truncate epoch) of its last open, most
  // recently opened first; at most `open_history_capacity_` files.
  struct LastOpen {
    int64_t time_ms = 0;
    int64_t size = 0;
    int64_t truncate_epoch = 0;
  };
  const int64_t open_history_capacity_;
  Mutex open_history_mutex_;
  std::list<std::pair<int64_t, LastOpen>> open_history_ GUARDED_BY(open_history_mutex_);
  std::unordered_map<int64_t, std::list<std::pair<int64_t, LastOpen>>::iterator> open_history_index_
      GUARDED_BY(open_history_mutex_);
  // Stores `value` for `file_id`; true and `*previous` set when the file had a record.
  bool UpdateOpenHistory(int64_t file_id, const LastOpen& value, LastOpen* previous);

  Mutex deleters_mutex_;
  // Deleters of files open here, run at the file's last close.
  std::unordered_map<int64_t, std::vector<std::function<void()>>> deleters_on_close_
      GUARDED_BY(deleters_mutex_);
  // Deleters that failed, oldest first, at most kMaxFailedDeleters.
  std::deque<std::function<void()>> failed_deleters_ GUARDED_BY(deleters_mutex_);
};

}  // namespace norvane

#endif  // NORVANE_INODEOPS_VOLUME_INODE_OPERATIONS_H_
