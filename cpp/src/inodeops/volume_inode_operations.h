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
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/strong_type.h"
#include "sync/mutex.h"
#include "sync/reference_count.h"
#include "threads/rpc_mode.h"
#include "volume/inode_operations.h"

namespace norvane {

class CredentialsCache;
class LowlevelMetadataCache;
class RpcControl;
struct CachedDirectoryEntriesChunk;
struct CachedReaddirChunk;

namespace dir {
class StatVolumeResponse_StatRecord;
}  // namespace dir

namespace pbrpc {
class GetAttrRequest;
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
  using Link = std::pair<file_id_t, std::string>;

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
  file_id_t GetSnapshotDirectoryId() const { return file_id_t(snapshot_directory_id_.load()); }
  // A change from one non-zero id to another is logged as a warning and accepted.
  void SetSnapshotDirectoryId(file_id_t id);
  void InvalidateCachedEntry(file_id_t file_id) override;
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
  // Merges the last write of every entry open on this client into the entry's stat; entries
  // without a stat are left alone.
  void MergeLastOSDWriteResponses(CachedReaddirChunk* chunk);
  // Does nothing.
  virtual void NoOpHook() {}

  // ---- Attributes.

  // The volume's statistics from the cache or the volume registry. Throws PosixErrorException
  // EIO when the registry answers other than exactly one record, or one with a block size that
  // is not positive (nothing is cached then).
  virtual dir::StatVolumeResponse_StatRecord StatFS();
  // Returns when every access in `mask` (ACCESS_FLAGS bits) is granted; throws otherwise.
  virtual void Access(int64_t snapshot_version, file_id_t file_id, int32_t mask);
  // The file's attributes without extended attributes (ACLs when the options enable them). The
  // lifetimes are whole seconds; a file open on this client gets attribute lifetime 0 and its
  // last local write merged in.
  virtual void GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                       int32_t* attribute_lifetime, int32_t* entry_lifetime);
  // GetAttr with the caller's choice of parts.
  virtual void GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                        bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl);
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

  // ---- Lookup, revalidation and directory reading.

  // `name` in `parent`. Throws PosixErrorException ENOENT (also from a cached negative answer).
  virtual void Lookup(int64_t snapshot_version, file_id_t parent, const std::string& name,
                      pbrpc::Stat* stat, int32_t* attribute_lifetime, int32_t* entry_lifetime);
  void LookupInternal(int64_t snapshot_version, file_id_t parent, const std::string& name,
                      bool skip_cache, pbrpc::Stat* stat, int32_t* attribute_lifetime,
                      int32_t* entry_lifetime);
  // True when exactly one known link of `stale_id` now leads to another file: `*stat` is that
  // file's stat and `*link` the link. Never throws.
  bool RevalidateId(int64_t snapshot_version, file_id_t stale_id, pbrpc::Stat* stat, Link* link);
  // The chunk of `directory_id` that begins at `cursor` (empty: the first), as a new chunk in
  // `*out_chunk` owned by the caller. A count above 2 limits the entries asked for; otherwise
  // "readdir-chunk-size" entries are asked for. `unused` is for derived classes. Throws on
  // failure and leaves `*out_chunk` untouched.
  virtual void ReadDir(int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs,
                       bool exclude_xattrs, bool exclude_acl, bool bypass_cache,
                       const std::string& cursor, int32_t count,
                       CachedDirectoryEntriesChunk** out_chunk,
                       const std::map<std::string, std::string>& unused);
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
  // Whether `file_id` is open on this client; if so its last write state.
  bool GetLastWrite(file_id_t file_id, bool refresh, pbrpc::OSDWriteResponse* response,
                    int64_t* mtime_ns);
  // Copies the cache's chunk into a chunk of the form the callers own.
  static CachedDirectoryEntriesChunk* ToResultChunk(CachedReaddirChunk* chunk);
  // Completion of a prefetch, on the RPC completion thread; owns and deletes what it is given.
  void PrefetchFinished(const std::string& user_name, int64_t snapshot_version,
                        file_id_t directory_id, const std::string& cursor,
                        pbrpc::ReaddirRequest* request, pbrpc::ReaddirResponse* response,
                        RpcControl* control, bool exclude_posix_attrs, bool exclude_xattrs,
                        bool exclude_acl);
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
  // Guarded by prefetch_mutex_: per directory, the cursors whose chunk is being prefetched; a
  // directory is in the table only while one is.
  std::unordered_map<int64_t, std::set<std::string>> prefetches_in_flight_;
  PrefetchIgnoreList* const prefetch_ignore_list_;
};

}  // namespace norvane

#endif  // NORVANE_INODEOPS_VOLUME_INODE_OPERATIONS_H_
