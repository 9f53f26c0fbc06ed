// BaseFile: one stripe of one segment of an open file as the storage services see it, a storage
// file named "<global file id>#<segment start>,<stripe>" on the devices of one replica set.
//
// It owns the stripe's storage-service client and is its channel's prepare callback: before
// every attempt it fills in the device, the access capability, the replica set, the on-disk
// format and the storage file id, taking capability and replica set from the file's
// CredentialsHolder. It keeps the channel's targets on the devices of the newest replica set it
// has seen, turns CAPABILITY_INVALID and REPLICA_SET_OUTDATED answers into renewals, and after a
// file was just created lets exactly one request go first (the initial RPC) while the stripe's
// other requests wait. It builds the stripe's object cache and runs the per-stripe parts of the
// changed-object query and of deleting the file's data.
//
// Thread-safety: PrepareRequest, GetRequestLoggingDetails and OnErrorResponse run on RPC threads,
// several at once; they read members fixed after construction and the holder (which locks for
// itself). The initial-RPC gate sits under `initial_rpc_mutex_`. CreateObjectCacheIO runs once,
// from the stripe's constructor, before the cache is used.

#ifndef NORVANE_SEGMENT_BASE_FILE_H_
#define NORVANE_SEGMENT_BASE_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/base/range.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
}  // namespace osd

namespace norvane::pbrpc {
class RPCHeader_ErrorResponse;
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace norvane::pbrpc

namespace norvane {

class BlockCrypto;
class CacheConfiguration;
class CredentialsHolder;
class DeleteFileLimiter;
class FileKeyManager;
class FileSizeSink;
class ObjectCacheIO;
class OsdClientFactory;
class ReadDataProcessor;
class WriteDataContextFactory;

// "<global file id>#<segment start>,<stripe>": abc, 0, 2 gives abc#0,2.
std::string MakeStorageFileId(const std::string& global_file_id, int64_t start_offset,
                              int32_t stripe_no);

class BaseFile {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  // Told about every successfully prepared request, with the stripe number.
  using RequestPreparedCallback = std::function<void(osd::StorageServiceRequest*, int32_t)>;
  using SizeRecordCallback = std::function<void(const FileSizeRecord&)>;
  using ObjectCallback = std::function<void(int64_t)>;
  using PagecacheStoreCallback =
      std::function<void(int64_t object_no, const char* data, const Range& range)>;

  // Stores the members; flags false, no replica set known, no cache. `config`, `credentials`
  // (and `key_manager` for encrypted files) are not owned and must outlive the BaseFile.
  BaseFile(std::unique_ptr<osd::StorageService> client, std::string storage_file_id,
           int64_t start_offset, int32_t stripe_no, bool is_ec_file,
           const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
           CredentialsHolder* credentials, FileKeyManager* key_manager,
           RequestPreparedCallback request_prepared_cb);
  // Releases the object cache, then the client and its channel.
  virtual ~BaseFile();
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // The stripe's storage-service client, still owned by the BaseFile.
  virtual osd::StorageService* GetClient();
  // Builds the stripe's object cache (replacing an earlier one): `size_sink` (the stripe) gets
  // the stripe's size reports, `size_record_cb` the cache's size records, `object_cb` the number
  // of every object an eviction dropped (may be empty) and `pagecache_store_cb` read data.
  // Throws what building the cipher of an encrypted file throws.
  virtual void CreateObjectCacheIO(FileSizeSink* size_sink, SizeRecordCallback size_record_cb,
                                   ObjectCallback object_cb,
                                   PagecacheStoreCallback pagecache_store_cb);
  // The channel's prepare callback. `target` is "storage_device:<device id>"; a target without a
  // colon (a redirect elsewhere) fails the request with ERRNO EIO. A request the holder refuses
  // is failed through `error` too, never by an exception.
  // REQUIRES: error != nullptr.
  virtual void PrepareRequest(osd::StorageServiceRequest* request, const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error) EXCLUDES(initial_rpc_mutex_);

  // The initial-RPC gate, handed to the object cache. RequestStartOrWait returns true when the
  // caller's request is the initial RPC of a just created file; otherwise it waits while an
  // initial RPC is in flight and returns false. InitialRpcFinished(true) ends the initial RPC.
  bool RequestStartOrWait() EXCLUDES(initial_rpc_mutex_);
  void InitialRpcFinished(bool was_initial) EXCLUDES(initial_rpc_mutex_);

  // The channel's logging-details callback: "File <id> with current replica set v: <version>;
  // [<device ids>]".
  std::string GetRequestLoggingDetails(const osd::StorageServiceRequest& request);
  // The channel's error-response callback: CAPABILITY_INVALID and REPLICA_SET_OUTDATED trigger a
  // renewal at the holder (or join the one in flight), whose end retries the call at once through
  // `retry_now`; other errors are ignored here.
  void OnErrorResponse(const osd::StorageServiceRequest& request,
                       const pbrpc::RPCHeader_ErrorResponse& error,
                       const RpcChannel::RetryNow& retry_now);

  // Channel targets follow the newest replica set: the first one seen always installs its
  // devices, later ones only when their version is higher. A replica set without devices
  // changes nothing.
  void UpdateTargets(const pbrpc::ReplicaSet& replica_set);
  // Raises the known replica-set version to `version`; true when it changed (or none was known).
  bool RaiseReplicaSetVersion(int64_t version);
  // Reads the stripe's replica set from the holder and follows it; false when the layout has
  // none for this stripe.
  bool RefreshTargets(pbrpc::ReplicaSet* replica_set);
  // Installs the three channel callbacks, then RefreshTargets.
  void InstallChannelCallbacks();

  // Sets the bit `stride * object_number + index_base` (least significant bit first) of every
  // object of this stripe whose version is above `minimum_version`, under `mutex` (shared by the
  // stripes of one query), and writes the largest version seen to `*max_version`. Throws
  // PosixErrorException EINVAL "Bitmap too small" for an object whose bit lies outside the bitmap
  // (a negative object number included); bits set before stay set. RPC errors are thrown.
  void GetChangedObjects(int64_t index_base, int64_t stride, int64_t minimum_version,
                         int64_t* max_version, Mutex* mutex, uint8_t* bitmap, int64_t bitmap_bytes)
      EXCLUDES(initial_rpc_mutex_);
  // Queues a delete of the stripe's storage file on every device of its replica set, each with
  // a client of its own, through `limiter`. A device for which the holder refuses the request
  // (volume deleted, file gone) is skipped with an Info line. An interrupted limiter throws,
  // leaving later devices untouched.
  void DeleteFileData(OsdClientFactory* client_factory, DeleteFileLimiter* limiter)
      EXCLUDES(initial_rpc_mutex_);

  // REQUIRES: the configuration is set (fatal "config_").
  bool IsEncrypted() const;
  // The file was just created: the next prepared request is the initial RPC, and the stripe's
  // size is known to be empty. REQUIRES: the cache exists.
  void SetFileHasJustBeenCreated();
  bool TakeFileHasJustBeenCreated() { return file_has_been_created_.exchange(false); }
  bool FileHasJustBeenCreated() const { return file_has_been_created_.load(); }

  // Forwarders to the object cache. REQUIRES: the cache exists.
  FileSizeRecord GetCurrentLocalFileSize();
  FileSizeRecord InitializeFileSize(int64_t size_hint);
  void WaitAndDropAllObjects();
  ObjectCacheIO* GetObjectCacheIO() const { return object_cache_io_.get(); }
  std::shared_ptr<ObjectCacheIO> GetObjectCacheIOShared() const { return object_cache_io_; }
  std::weak_ptr<ObjectCacheIO> GetObjectCacheIOWeak() const { return object_cache_io_; }

  int64_t GetLayoutVersion() const;
  const std::string& storage_file_id() const { return storage_file_id_; }
  int64_t start_offset() const { return start_offset_; }
  int32_t stripe_no() const { return stripe_no_; }

 private:
  // Lets go of the cache and waits until no other holder keeps it.
  void ReleaseObjectCacheIO();

  const std::string storage_file_id_;
  const int64_t start_offset_;
  const int32_t stripe_no_;
  const pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* const config_;
  CredentialsHolder* const credentials_;
  const std::unique_ptr<osd::StorageService> client_;
  const bool is_ec_file_;
  std::unique_ptr<ReadDataProcessor> read_transfer_;
  std::unique_ptr<WriteDataContextFactory> write_transfer_;
  std::unique_ptr<BlockCrypto> crypto_;
  // The cache points at the records above, the client and the file id: whoever else holds it
  // (a completion, a prefetch) is waited for before they go (ReleaseObjectCacheIO).
  std::shared_ptr<ObjectCacheIO> object_cache_io_;
  ReferenceCount caches_alive_;
  // The gate's flags are atomics, read on the way in without the mutex; the in-flight flag
  // changes under it, so that a waiter on `initial_rpc_done_` misses no wake-up.
  Mutex initial_rpc_mutex_;
  std::atomic<bool> file_has_been_created_{false};
  std::atomic<bool> initial_rpc_in_flight_{false};
  ConditionVariable initial_rpc_done_;
  // The version whose devices are the channel's targets; kNoReplicaSet until the first one.
  static constexpr int64_t kNoReplicaSet = INT64_MIN;
  std::atomic<int64_t> known_replica_set_version_{kNoReplicaSet};
  FileKeyManager* const key_manager_;
  const RequestPreparedCallback request_prepared_cb_;
};

// What every stripe of a layout needs to build its BaseFile; made once per layout by the file.
// Pointers are not owned.
struct BaseFileFactory {
  BaseFileFactory(OsdClientFactory* client_factory, CredentialsHolder* credentials,
                  const pbrpc::OnDiskFormat& on_disk_format, CacheConfiguration* config,
                  FileKeyManager* key_manager)
      : on_disk_format(on_disk_format),
        config(config),
        client_factory(client_factory),
        credentials(credentials),
        key_manager(key_manager) {}

  // A BaseFile with a new client, its channel callbacks and targets installed.
  std::unique_ptr<BaseFile> CreateBaseFile(const std::string& storage_file_id,
                                           int64_t start_offset, int32_t stripe_no,
                                           bool is_ec_file,
                                           BaseFile::RequestPreparedCallback request_prepared_cb)
      const;

  pbrpc::OnDiskFormat on_disk_format;
  CacheConfiguration* config;
  OsdClientFactory* client_factory;
  CredentialsHolder* credentials;
  FileKeyManager* key_manager;
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_BASE_FILE_H_
