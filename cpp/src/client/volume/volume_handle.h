// VolumeHandle: one open volume of the client. The client's open-volume table creates one handle
// per volume UUID on first use, starts it and keeps it in a shared pointer until the volume is
// closed. The handle owns the volume's service clients (three metadata-service interfaces on the
// target "volume:<uuid>", the volume registry, the storage-client factory), its InodeOperations,
// its open-file table and its periodic work (configuration refresh and capability renewal).
//
// The open-file table holds one FileInfo record per open file id, weakly: a record lives while
// file handles, the set of lazily closed files or a caller hold it, and its deleter closes it in
// the table (CloseFile) on whichever thread lets go of it last. Because that close takes the
// table's locks and waits for the cluster, no operation of the handle lets go of a record while
// it holds one of its mutexes; records are handed out to the caller instead, and the walks of
// the open-files list (the periodic renewal, Stop, the lock releases) take the records under
// its mutex and use them after letting it go.
//
// Thread safety: internal synchronization; every public operation may be called from any thread
// after Start. Lock order inside one handle: the lazily-closed-files mutex or the open-files
// mutex (never both), then a stripe of the by-path map, then a stripe of the by-file-id map, then
// the close mutex. The handle never calls into the client's locks, so the client may hold its
// open-volume lock while it constructs, starts, touches or closes a handle. Timer callbacks and
// RPC completions reach the handle by raw pointer: Stop or a successful TryCloseIfUnused cancels
// the timers and waits for every request in flight before the handle may be destroyed. The
// asynchronous flushes of all volumes run on one process-wide pool ("deferred_writeback"); the
// destructor waits for this volume's.

#ifndef NORVANE_VOLUME_VOLUME_HANDLE_H_
#define NORVANE_VOLUME_VOLUME_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/base/strong_type.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/file_info.h"
#include "client/volume/inode_operations.h"
#include "client/volume/prefetch/filename_prefetch_engine.h"
#include "client/volume/volume_factories.h"

namespace norvane {

class TaskGroupWithException;

class ClientImplementation;
class DeleteFileLimiter;
class FileHandle;
class Options;
class OsdClientFactory;
class PrefetchIgnoreList;
class RegisteredTimer;
class RpcControl;
class TaskGroup;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

namespace dir {
class VolumeRegistry;
}  // namespace dir

namespace mrc {
class GetEffectiveVolumeConfigurationRequest;
class GetEffectiveVolumeConfigurationResponse;
class MrcManagement;
}  // namespace mrc

namespace pbrpc {
class FileAccessCapability;
class FileStorageDescriptor;
class MRCService;
class OSDWriteResponse;
class PosixFileService;
class RenewMultipleCredentialsRequest;
class RenewMultipleCredentialsResponse;
class RenewedCredentials;
class Stat;
}  // namespace pbrpc

class VolumeHandle : public std::enable_shared_from_this<VolumeHandle> {
 public:
  // The link path of a record opened without a path.
  static constexpr char kLowLevelFile[] = "(lowlevel-file)";
  // A renewal request carries at most this many capabilities.
  static constexpr int kMaxCapabilitiesPerRenewal = 1000;
  // The least time between two configuration refreshes.
  static constexpr int64_t kMinConfigurationRefreshIntervalS = 60;

  // Makes the service clients (channels in the order MRC, POSIX file, management, registry).
  // `client`, `factory`, `options` and `prefetch_ignore_list` (may be null) are not owned and
  // outlive the handle. Throws what making a channel throws; no handle is made then.
  VolumeHandle(ClientImplementation* client, const std::string& client_uuid,
               rpc::RpcChannelFactory* factory, const std::string& volume_uuid, Options* options,
               const std::string& registry_target, std::string tenant_id,
               PrefetchIgnoreList* prefetch_ignore_list);
  // REQUIRES: Stop or a successful TryCloseIfUnused ran when Start did (no timer, no request in
  // flight). Logs an error when records are still in the table.
  virtual ~VolumeHandle();
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // Makes the InodeOperations, arms the periodic timer and waits for the first configuration
  // refresh (when one is due). Called once, by the client's open under its exclusive lock; a
  // second call is fatal ("Volume already started <uuid>"). Throws what the InodeOperations
  // factory throws.
  void Start(const std::string& volume_name, VolumeFactories factories);
  // Writes back what the volume holds and stops its background work, whatever is open: drops the
  // lazily closed files, flushes every open file (waiting also for the deferred flushes this
  // queues), cancels both timers and waits for every request in flight. The client calls it at
  // shutdown; afterwards the handle may be destroyed. Open records stay in the table; the closes
  // of records handed to the background end first.
  void Stop();
  // True when nothing is open or in flight and nobody else holds the InodeOperations; the timers
  // are then cancelled and the handle may be destroyed. False leaves the volume working.
  bool TryCloseIfUnused() EXCLUDES(open_files_mutex_);
  // Releases every byte-range lock of every open file (the gateway gave up its service address).
  void TryReleaseAllLocks();
  // Adds to `group` one task per open file that writes the file's data back and then releases its
  // byte-range locks (the gateway's last export goes: the unlocks and closes that follow find
  // nothing left to send). Each task logs its failures; the records stay open.
  void AddSettleTasks(TaskGroupWithException* group);

  // Stamps the last-access time and returns the operations (null before Start).
  virtual std::shared_ptr<InodeOperations> GetInodeOperations();
  // The operations without stamping the last-access time (for pages and the idle sweep).
  std::shared_ptr<InodeOperations> inode_operations() const { return inode_operations_; }
  // Stores the coarse monotonic time (ms) as the last-access time; returns the previous value.
  int64_t Touch();
  // Coarse monotonic ms of the last access; 0 when never touched.
  int64_t GetLastAccessTime() const { return last_access_time_ms_.load(); }
  // Set by the configuration refresh on an RPC thread, read by every metadata operation.
  RpcRetryMode GetRpcRetryMode() const { return rpc_retry_mode_.load(); }
  std::string GetVolumeUuid() const { return volume_uuid_; }
  const std::string& tenant_id() const { return tenant_id_; }
  // REQUIRES: started. Drops the metadata-cache entry of a file ("<volume uuid>:<file id>").
  void InvalidateCachedMetadata(const std::string& global_file_id);
  // REQUIRES: started. Asks the metadata service to clear the file's special capabilities.
  void SetAttrOnFile(file_id_t file_id);
  bool IsVolumeDeleted() const { return volume_deleted_.load(); }

  // ---- The open-file table.

  // The record of an opened file, made if needed (never null). `path` (may be null) names the
  // file in the path index. Staged records (deferred write-back with "force_staged_files" -1,
  // pre-opens, or "force_staged_files" 1) are kept in the set of lazily closed files. Throws
  // std::bad_weak_ptr on a handle not owned by a shared pointer, PosixErrorException EIO for a
  // bad global file id, and what the record factory throws (the table is left unchanged).
  virtual std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t parent_id, const std::string* path,
      bool pre_open, const std::string& file_name, bool file_was_created,
      const PrefetchCallback& prefetch_callback, bool deferred_writeback, bool no_encryption_keys,
      bool no_atime) EXCLUDES(close_mutex_, open_files_mutex_, lazily_closed_files_mutex_);
  // The open record of a file, or null. With `wait_for_close`, a record being closed is waited
  // for; without, it counts as not open.
  std::shared_ptr<FileInfo> MaybeGetFileInfo(file_id_t file_id, bool wait_for_close)
      EXCLUDES(close_mutex_);
  // A handle (owned by the caller) served from an open record, or null: always null for a
  // truncating open (O_TRUNC in SYSTEM_V_FCNTL bits). `found` (may be null) tells whether a
  // record was open.
  FileHandle* TryOpenFromOpenFileInfo(file_id_t file_id, const std::string& user_name,
                                      int32_t flags, bool pre_open, bool* found,
                                      const PrefetchCallback& prefetch_callback, bool no_atime);
  // False when the file is not open; else the record's write sizes and times, polled from the
  // storage services first with `metadata_size` (FileInfo::GetFileSizeAndMtime).
  bool MergeLastWriteIntoStat(file_id_t file_id, const pbrpc::OSDWriteResponse* metadata_size,
                              pbrpc::OSDWriteResponse* response, int64_t* mtime);
  void SetMtimeOnOpenFile(file_id_t file_id, int64_t mtime_ns);
  // An unlink of `path` (empty for the low-level unlink, which only counts the operation).
  void NotifyUnlink(const std::string& path);
  // A record got a new file id: moves its entries. Throws PosixErrorException EIO, changing
  // nothing, when the new id is already in the table.
  void AddSnapshot(const std::string& old_global_file_id, const std::string& new_global_file_id,
                   const std::string& link_path, const pbrpc::Stat& stat,
                   const std::shared_ptr<FileInfo>& file_info);
  // Closes and destroys a record; only the record's deleter calls it.
  void CloseFile(FileInfo* file_info) EXCLUDES(close_mutex_);
  // The closes of records that their deleter handed to the background and that have not ended:
  // the deleter counts them, Stop and the destructor wait for them.
  ReferenceCount* record_closes_in_flight() { return &record_closes_in_flight_; }
  void UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& path,
                                      const pbrpc::OSDWriteResponse& response, int64_t value);
  // A pre-open finished: tells the prefetch engine, when there is one.
  void RecordPreOpenDone(file_id_t parent_id, const std::string& file_name);

  // ---- Asynchronous flush, lazy close and deferred deletion.

  // Runs one admitted deferred flush of a file: writes its data back, then returns the budget with
  // FinishAsyncFlush(bytes, start_ms) exactly once, also when it fails.
  using AsyncFlushTask = std::function<void(int64_t bytes, int64_t start_ms)>;
  // Admits a deferred flush of `file` within the volume's budget (files, bytes, age of the oldest
  // flush in flight), waiting while it is exhausted, and queues `flush` on the
  // "deferred_writeback" pool; `file` is held until `flush` has run and is destroyed. False
  // (nothing queued) when the file already has a deferred write-back in flight.
  bool MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file, AsyncFlushTask flush);
  // Returns the budget of one admitted flush and wakes the waiting flushes.
  void FinishAsyncFlush(int64_t bytes, int64_t start_ms);
  // The collector timer's body: closes lazily closed records unused for
  // "unused_file_close_timeout_s" seconds that nobody else holds, then re-arms (not once the
  // volume was deleted).
  void GarbageCollectLazilyClosedFiles();
  // Runs `deleter` when the open record of `file_id` closes, or at once when the file is not open.
  // An empty `deleter` is fatal.
  void DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter);
  // Removes all data of a deleted file from the storage services, on the calling thread. Throws
  // what the deletion throws, and NorvaneException when the volume has no data deleter.
  void DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor);
  // Files and bytes in asynchronous flush now.
  int32_t files_in_async_flush();
  int64_t bytes_in_async_flush();

  // ---- Periodic tasks.

  // The periodic timer's body: refresh, renewal, re-arm (not once the volume was deleted).
  void ExecutePeriodicRenews();
  // Sends a configuration refresh when none ran in the last 60 s and none is in flight.
  void UpdateEffectiveVolumeConfiguration();
  // Renews the capabilities of all open files, at most 1000 per request, in list order, and
  // pushes their pending size updates on a task that the renewals in flight count. Pushes do not
  // pile up: while one runs, the records of later renewals join the set it pushes next.
  void ExecutePeriodicCredentialsRenewal() EXCLUDES(open_files_mutex_, size_push_mutex_);
  // Renews one file's capability (the records' renewal callback): the renewal `renewal` of the
  // holder that started it, to which its end goes.
  void RenewFileCredentials(const pbrpc::FileAccessCapability& capability, RenewalToken renewal);

  // Waits until no renewal and no configuration refresh is in flight.
  void WaitForRequestsInFlight();

  // For tests and the volume's pages.
  int64_t open_file_count() const { return open_files_by_id_.size(); }
  size_t open_files_list_size() EXCLUDES(open_files_mutex_);
  size_t lazily_closed_file_count() EXCLUDES(lazily_closed_files_mutex_);
  bool HasPrefetchEngine();
  pbrpc::MRCService* mrc_service() { return mrc_service_.get(); }
  pbrpc::PosixFileService* posix_file_service() { return posix_file_service_.get(); }
  mrc::MrcManagement* mrc_management() { return mrc_management_.get(); }
  dir::VolumeRegistry* volume_registry() { return volume_registry_.get(); }
  OsdClientFactory* osd_client_factory() { return osd_client_factory_.get(); }
  DeleteFileLimiter* delete_limiter() { return delete_limiter_.get(); }

 private:
  using FileIdMap = ConcurrentHashmap<file_id_t, std::weak_ptr<FileInfo>, hash<file_id_t>>;
  struct SharedPtrHash {
    size_t operator()(const std::shared_ptr<FileInfo>& file) const {
      return std::hash<const FileInfo*>()(file.get());
    }
  };

  // Waits once on the close condition with the close mutex that a map callback handed out
  // locked, counting the wait; past the calling thread's deadline it throws
  // RequestDeadlineExceededException instead.
  void WaitForClose(std::unique_ptr<MutexLock> close_lock);
  // Makes a record inside the file-id map's callback (under its stripe); its deleter holds `self`.
  std::shared_ptr<FileInfo> CreateFileInfo(const std::weak_ptr<VolumeHandle>& self,
                                           const std::string& global_file_id, file_id_t parent_id,
                                           const std::string* path, const std::string& file_name,
                                           bool file_was_created, bool no_encryption_keys,
                                           bool no_atime);
  // Takes out the entry (and path entry) a failed record construction left, and wakes waiters.
  void RemoveFailedEntry(file_id_t file_id, const std::string* path) EXCLUDES(close_mutex_);
  std::shared_ptr<FilenamePrefetchEngine> GetPrefetchEngine() EXCLUDES(prefetch_engine_mutex_);
  void SetPrefetchEngine(std::shared_ptr<FilenamePrefetchEngine> engine)
      EXCLUDES(prefetch_engine_mutex_);
  void CancelTimerAndWaitForRequests();
  // Nothing open, held or in flight.
  bool IsUnusedUnmutexed() REQUIRES(open_files_mutex_);

  void PeriodicUpdateFinished(RpcControl* control,
                              mrc::GetEffectiveVolumeConfigurationRequest* request,
                              mrc::GetEffectiveVolumeConfigurationResponse* response);
  void ApplyEffectiveConfiguration(const mrc::GetEffectiveVolumeConfigurationResponse& response);
  void ApplyPrefetchConfiguration(const mrc::GetEffectiveVolumeConfigurationResponse& response);
  // Takes the request; sends it on the MRC client. `renewal` names the holder's renewal of a
  // request of one file, kNoRenewal a periodic one.
  void SendRenewal(pbrpc::RenewMultipleCredentialsRequest* request, RenewalToken renewal);
  void CredentialsRenewalFinished(pbrpc::RenewMultipleCredentialsRequest* request,
                                  pbrpc::RenewMultipleCredentialsResponse* response,
                                  RpcControl* control, RenewalToken renewal);
  // The open file of a global file id of a renewal; null when none is open (or the id is none).
  std::shared_ptr<FileInfo> MaybeGetRenewedFile(const std::string& global_file_id);
  // Hands each answered file its renewed credentials, and ends the counted renewal that got no
  // answer.
  void ApplyRenewalResponse(const pbrpc::RenewMultipleCredentialsRequest& request,
                            const pbrpc::RenewMultipleCredentialsResponse& response,
                            RenewalToken renewal);
  void ApplyRenewedCredentials(const pbrpc::RenewedCredentials& renewed,
                               const std::shared_ptr<FileInfo>& file, RenewalToken renewal);
  void TryReOpenFileInfo(const std::shared_ptr<FileInfo>& file);

  std::shared_ptr<RegisteredTimer> periodic_task_timer_;
  ReferenceCount renewals_in_flight_;
  ReferenceCount configuration_refreshes_in_flight_;
  ReferenceCount record_closes_in_flight_;
  ClientImplementation* const client_;
  rpc::RpcChannelFactory* const factory_;
  const std::string client_uuid_;
  const std::string volume_uuid_;
  const std::string tenant_id_;
  Options* const options_;
  std::unique_ptr<pbrpc::MRCService> mrc_service_;
  std::unique_ptr<pbrpc::PosixFileService> posix_file_service_;
  std::unique_ptr<mrc::MrcManagement> mrc_management_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::unique_ptr<OsdClientFactory> osd_client_factory_;
  FileIdMap open_files_by_id_;
  Mutex lazily_closed_files_mutex_;
  std::unordered_set<std::shared_ptr<FileInfo>, SharedPtrHash> lazily_closed_files_
      GUARDED_BY(lazily_closed_files_mutex_);
  // Held around the close condition's waits and notifications; a map callback that finds a
  // record being closed hands it out locked to WaitForClose.
  Mutex close_mutex_;
  ConditionVariable close_condition_;
  ConcurrentHashmap<std::string, file_id_t> open_files_by_path_;
  std::shared_ptr<InodeOperations> inode_operations_;
  std::atomic<RpcRetryMode> rpc_retry_mode_{kRpcRetryUndefined};
  std::atomic<int64_t> last_access_time_ms_{0};
  std::atomic<int64_t> last_configuration_refresh_s_{0};
  // Set by Start, read afterwards.
  bool started_ = false;
  VolumeFactories factories_;
  Mutex prefetch_engine_mutex_;
  // Callers copy the pointer out.
  std::shared_ptr<FilenamePrefetchEngine> prefetch_engine_ GUARDED_BY(prefetch_engine_mutex_);
  std::unique_ptr<DeleteFileLimiter> delete_limiter_;
  PrefetchIgnoreList* const prefetch_ignore_list_;
  std::atomic<bool> volume_deleted_{false};
  Mutex open_files_mutex_;
  // Every record made is appended once, walkers drop the dead.
  std::list<std::weak_ptr<FileInfo>> open_files_ GUARDED_BY(open_files_mutex_);

  // Cancels both timers (each if it exists).
  void CancelTimers();
  // Re-arms both timers after a refused close.
  void RearmTimers();
  // Walks the open-files list under its mutex, drops dead entries and returns the live records
  // in list order. The caller uses them and lets them go without the mutex: the last reference
  // of a record closed meanwhile closes it, and that close waits for the cluster.
  std::vector<std::shared_ptr<FileInfo>> TakeOpenFiles() EXCLUDES(open_files_mutex_);
  // Hands each live record of the open-files list to `add` in list order, without the mutex;
  // returns the records' file ids separated by single spaces.
  std::string ForEachOpenFile(const std::function<void(std::shared_ptr<FileInfo>)>& add)
      EXCLUDES(open_files_mutex_);

  // Pushes the pending sizes of the records in size_push_files_ until none is left, then ends
  // the push in flight; on the "deferred_writeback" pool.
  void PushPendingFileSizes() EXCLUDES(size_push_mutex_);

  // The records whose pending sizes the push in flight sends next, each once, and whether a push
  // is in flight (queued or running). A record let go of meanwhile closes with the push's
  // reference, on the push's thread.
  Mutex size_push_mutex_;
  std::unordered_set<std::shared_ptr<FileInfo>, SharedPtrHash> size_push_files_
      GUARDED_BY(size_push_mutex_);
  bool size_push_in_flight_ GUARDED_BY(size_push_mutex_) = false;

  // Armed by Start, re-armed by each run; off for good once the volume was deleted.
  std::shared_ptr<RegisteredTimer> lazy_close_timer_;
  Mutex async_flush_mutex_;
  int32_t files_in_async_flush_ GUARDED_BY(async_flush_mutex_) = 0;
  int64_t bytes_in_async_flush_ GUARDED_BY(async_flush_mutex_) = 0;
  std::multiset<int64_t> async_flush_start_times_ms_ GUARDED_BY(async_flush_mutex_);
  ConditionVariable async_flush_condition_;
  // Over the process-wide "deferred_writeback" pool.
  std::unique_ptr<TaskGroup> async_flush_tasks_;
};

// Ends the workers of the process-wide "deferred_writeback" pool after the flushes queued in it;
// the next volume handle starts a new pool. REQUIRES: no volume handle exists.
void ShutdownDeferredWritebackPool();

// Ends the workers of the process-wide "record_close" pool after the closes of records queued in
// it; the next record a request lets go of starts a new pool. REQUIRES: no file of the process is
// open.
void ShutdownRecordClosePool();

}  // namespace norvane

#endif  // NORVANE_VOLUME_VOLUME_HANDLE_H_
