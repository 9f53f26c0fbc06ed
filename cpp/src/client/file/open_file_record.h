// FileInfoImplementation: the open-file record of the file layer. There is one per open inode of
// a volume, made by the volume's open-file table through Factory() and shared by every handle of
// the file. It owns what outlives one handle: the byte-range lock manager, the capability and
// layout holder, the size updater, the last open answer with the credentials it was obtained
// with, the access modes each user opened with, and the deferred write-back state.
//
// The record does not own the file's I/O object: handles (and a pre-open, and a running
// write-back) own it through shared pointers whose deleter closes it through the record
// (ReleaseFileIO), so the record can outlive its I/O object and rebuild one from its stored open
// state without asking the metadata service.
//
// Thread safety: every operation may be called from any thread. Lock order: `mutex_` before
// `file_io_mutex_`, the holder's, the lock manager's and the I/O object's locks. The I/O
// object's deleter takes `mutex_`, so no code drops a possibly last reference to it while holding
// `mutex_`. `mutex_` is never held while a request is out: an open, a rebuild from the stored
// state and a reconfiguration make, open or change the I/O object without it, one at a time
// (`file_io_changing_`), and a release closes the object and releases its locks without it
// (callers that want the object wait for the release to end).

#ifndef NORVANE_FILE_OPEN_FILE_RECORD_H_
#define NORVANE_FILE_OPEN_FILE_RECORD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/file/advisory_lock_manager.h"
#include "client/io/credentials_holder.h"
#include "client/sync/mutex.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/file_info.h"

namespace norvane {

class FileHandleImplementation;
class FileIO;
class NorvaneException;
class FileSizeUpdater;

namespace pbrpc {
class FTruncateResponse;
}  // namespace pbrpc

// Ends the threads of the "file_close" pool after the closes queued in it; the next close that a
// request hands off starts it again. REQUIRES: no file of the process is open.
void ShutdownFileClosePool();

class FileInfoImplementation : public FileInfo {
 public:
  explicit FileInfoImplementation(FileInfoArguments arguments);
  // REQUIRES: no I/O object is alive (fatal "file_io_.expired()").
  ~FileInfoImplementation() override;
  FileInfoImplementation(const FileInfoImplementation&) = delete;
  FileInfoImplementation& operator=(const FileInfoImplementation&) = delete;

  // The record factory a process gives its volumes (VolumeFactories::make_file_info).
  static FileInfoFactory Factory();

  // The text before the first ":" of a global file id (the whole text without one).
  static std::string GetVolumeUuid(const std::string& global_file_id);

  // ---- Opens. Results are new handles owned by the caller, or null.
  FileHandle* CreateFileHandle(const pbrpc::openResponse& response, int32_t flags, bool direct_io,
                               int32_t validation_mode, const pbrpc::UserCredentials& credentials,
                               bool may_retry_open, bool pre_open,
                               std::function<void()> preopen_done,
                               RangeCallback range_callback) override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // `no_handle`: rebuild or keep the I/O state only. `force`: also while other owners hold the
  // record (the volume's lazily closed set keeps one).
  FileHandle* MaybeCreateFileHandleFromOpenState(const std::string& user_name, int32_t flags,
                                                 bool no_handle, std::function<void()> callback,
                                                 bool force) override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // A new handle with the flags of `handle`, on the same I/O object.
  FileHandleImplementation* DuplicateFileHandle(const FileHandleImplementation& handle)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  void CloseFileInfo() override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);

  // ---- Names.
  std::shared_ptr<OpenFileInfo> GetOpenFileInfo() override { return open_file_info_; }
  file_id_t GetFileId() override;
  std::string GetGlobalFileId() override EXCLUDES(file_id_mutex_);
  std::string GetLinkPath() override EXCLUDES(mutex_);
  void UpdateLinkPath(const std::string& old_path, const std::string& new_path) EXCLUDES(mutex_);
  void ClearLinkPath() override EXCLUDES(mutex_);
  file_id_t GetParentDirectoryId() override;
  std::string GetFileName() override;
  void SetEntryCallback(EntryCallback callback) override EXCLUDES(mutex_);
  void SetOnCloseCallback(std::function<void()> callback) override EXCLUDES(mutex_);

  // ---- Credentials.
  void ReconfigureFromOpenResponse(const pbrpc::openResponse& response) override;
  pbrpc::FileAccessCapability GetFileAccessCapability() override;
  void UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                         const pbrpc::FileLayout& layout, RenewalToken renewal) override;
  bool FinishCredentialsRenewal(RenewalToken renewal) override;
  void MarkVolumeDeleted() override;
  void SetPermanentRenewalError(int32_t error) override;
  bool HasPermanentRenewalError() override;
  bool GetNoAtimeFlag() override { return no_atime_update_; }
  void GetLastSuccessfulOpenParameters(pbrpc::UserCredentials* credentials,
                                       int64_t* snapshot_version) override
      EXCLUDES(credentials_mutex_);
  RpcRetryMode GetRpcRetryMode() const { return rpc_retry_mode_.load(); }

  // ---- Sizes and times.
  void GetFileSizeAndMtime(pbrpc::OSDWriteResponse* response, int64_t* mtime,
                           const pbrpc::OSDWriteResponse* metadata_size) override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  void SetMtime(int64_t mtime_ns) override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  void PushPendingFileSizeUpdate() override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  int64_t GetSizeForWriteback() override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);

  // ---- Flushes and deferred write-back.
  // Flushes now, or hands the flush to the volume's write-back while deferral is on.
  void Flush(bool blocking) override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // The flush of a writable handle's release; nothing while a write-back is in flight.
  void FlushForClose() EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // A write-back of the file's data failed with `error`: every later flush, sync and close of
  // the file reports it (the first errno kept) until every handle open at the time, and every
  // one opened before they all closed, has gone.
  void RecordWriteBackFailure(const NorvaneException& error);
  // A handle of the record was made or released.
  void AddFileHandle();
  void RemoveFileHandle();
  // Throws PosixErrorException with the recorded errno when a write-back failed.
  void ThrowIfWriteBackFailed();
  // Flushes `file_io`; a failure is recorded and thrown, and one recorded before is thrown.
  void FlushAndReport(FileIO* file_io, bool blocking)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  bool RegisterDeferredWritebackInFlight() override;
  // Runs one admitted deferred flush of `file_io`, then returns its budget with
  // VolumeHandle::FinishAsyncFlush(bytes, start_ms) exactly once, also when it fails.
  void AsyncFlush(const std::shared_ptr<FileIO>& file_io, int64_t bytes, int64_t start_ms)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  int64_t GetLastUseTime() override { return last_use_time_s_.load(); }
  int32_t GetWritebackDeferralSeconds() override;
  bool IsWritebackBusy() override;
  void ReleaseAllLocks() override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // The devices of the holder's layout, or of the capability without one.
  std::vector<int64_t> GetDeviceIds() override;

  // ---- Truncation.
  // Truncates at the metadata service; every attempt carries the holder's current capability.
  pbrpc::FTruncateResponse TruncateAtMrc(int64_t new_file_size, bool clear_special_capabilities)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // REQUIRES: an I/O object exists (fatal "file_io").
  void TruncateAtOSD(int64_t truncate_epoch, int64_t size) override
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // Switches the record to the new version of the file the metadata service made for a truncate
  // to size 0. REQUIRES: an I/O object exists. An answer that names no new file of this volume
  // (no storage descriptor, the old id, another open file's id, attributes of another file, a
  // layout that cannot be served) is refused with EIO before anything changes. The locks move
  // to the new version after the record has switched, without `mutex_`; a failed move is thrown
  // with the record on the new version.
  void Reconfigure(const pbrpc::openResponse& response)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);

  // The I/O object, waiting for a release in progress; empty when there is none.
  std::shared_ptr<FileIO> GetFileIO()
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // The record's lock manager and the last open answer's I/O policy fsync behaviour (0 without).
  AdvisoryLockManager* lock_manager() { return &lock_manager_; }
  int32_t GetFsyncBehavior() EXCLUDES(mutex_);
  VolumeHandle* volume() const { return volume_; }

 protected:
  // Makes the file's I/O object (a SnapshottedFile) for `response`; tests put their own in.
  virtual std::unique_ptr<FileIO> MakeFileIO(const pbrpc::openResponse& response, bool direct_io,
                                             int32_t validation_mode,
                                             RangeCallback range_callback);

 private:
  // Throws (EIO) unless `response` can replace the file `old_file_id`.
  void CheckReplacement(const std::string& old_file_id, const pbrpc::openResponse& response);
  struct FileIODeleter;

  // The installed I/O object; empty while there is none, also while one is being opened or
  // released (never waits).
  std::shared_ptr<FileIO> InstalledFileIO() EXCLUDES(file_io_mutex_);
  // The I/O object once no close or open of it is in flight, waiting until `deadline_ms` (by
  // default the calling thread's bound), then throwing RequestDeadlineExceededException.
  // REQUIRES: `mutex_` held through `lock`.
  std::shared_ptr<FileIO> WaitForFileIOUnmutexed(MutexLock* lock,
                                                 int64_t deadline_ms = CurrentRequestDeadlineMs())
      REQUIRES(mutex_) EXCLUDES(file_io_mutex_);
  // Waits until no other open, rebuild or reconfiguration changes the I/O object, then marks
  // this one's change (through `lock` on `mutex_`). EndChangeOfFileIO (without `mutex_`), or
  // clearing `file_io_changing_` and notifying under it, ends it. The wait ends at the calling
  // thread's deadline with RequestDeadlineExceededException, no change begun.
  void StartChangeOfFileIOUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  // StartChangeOfFileIOUnmutexed, then WaitForFileIOUnmutexed with the thread's deadline; a wait
  // that runs out of time ends the change again before it throws.
  std::shared_ptr<FileIO> StartChangeAndWaitForFileIOUnmutexed(MutexLock* lock)
      REQUIRES(mutex_) EXCLUDES(file_io_mutex_);
  void EndChangeOfFileIO() EXCLUDES(mutex_);
  // The I/O object's deleter: closes it, on the "file_close" pool (behind no close of another
  // device's file) when a request's thread lets go of it (CloseFileIO).
  void ReleaseFileIO(FileIO* file_io)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // Closes and destroys the I/O object; the record no longer has one afterwards.
  void CloseFileIO(FileIO* file_io)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_, file_id_mutex_);
  // Wraps a new I/O object in the shared pointer whose deleter releases it through the record.
  std::shared_ptr<FileIO> Own(std::unique_ptr<FileIO> file_io);
  void WireLockManager(FileIO* file_io, const pbrpc::openResponse& response);
  void ApplyImplicitLocking(const pbrpc::openResponse& response);
  void RecordOpenCredentialsUnmutexed(const pbrpc::UserCredentials& credentials,
                                      const pbrpc::openResponse& response) REQUIRES(mutex_)
      EXCLUDES(credentials_mutex_);
  FileHandleImplementation* MakeHandle(int32_t flags, std::shared_ptr<FileIO> file_io);
  void SetFileId(const std::string& file_id) EXCLUDES(file_id_mutex_);

  AdvisoryLockManager lock_manager_;
  VolumeHandle* const volume_;
  pbrpc::MRCService* const mrc_service_;
  OsdClientFactory* const osd_client_factory_;
  DeleteFileLimiter* const delete_file_limiter_;
  // Replaced by Reconfigure while handles read it, under its own small lock.
  mutable Mutex file_id_mutex_;
  std::string file_id_ GUARDED_BY(file_id_mutex_);
  std::atomic<RpcRetryMode> rpc_retry_mode_{kRpcRetryUndefined};
  CredentialsHolder credentials_holder_;
  std::shared_ptr<FileSizeUpdater> file_size_updater_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::atomic<int64_t> last_use_time_s_;

  Mutex mutex_;
  std::string link_path_ GUARDED_BY(mutex_);
  const file_id_t parent_directory_id_;
  const std::string file_name_;
  EntryCallback link_changed_cb_ GUARDED_BY(mutex_);
  Mutex file_io_mutex_;
  std::weak_ptr<FileIO> file_io_ GUARDED_BY(file_io_mutex_);
  std::atomic<bool> file_io_open_{false};
  ConditionVariable file_io_changed_;
  std::shared_ptr<FileIO> preopened_file_io_ GUARDED_BY(mutex_);
  // An open, rebuild or reconfiguration is changing the I/O object.
  bool file_io_changing_ GUARDED_BY(mutex_) = false;
  // Closes of I/O objects begun by ReleaseFileIO and not ended, those on the "file_close" pool
  // included. The record's close and the next open wait for them.
  int32_t closes_in_flight_ GUARDED_BY(mutex_) = 0;
  std::function<void()> delete_on_close_cb_ GUARDED_BY(mutex_);
  std::atomic<bool> opened_{false};

  std::atomic<int32_t> pending_deferred_flushes_{0};
  std::atomic<bool> deferred_writeback_in_flight_{false};
  std::atomic<bool> deferred_writeback_failed_{false};
  // The errno of the first failed write-back of the current I/O object; 0 without.
  std::atomic<int32_t> write_back_errno_{0};
  std::atomic<int32_t> file_handles_{0};
  std::atomic<int64_t> defer_writeback_after_close_s_{0};
  std::unordered_map<std::string, int32_t> open_modes_by_user_ GUARDED_BY(mutex_);
  std::unique_ptr<pbrpc::openResponse> last_open_response_ GUARDED_BY(mutex_);

  Mutex credentials_mutex_;
  int64_t snapshot_version_ GUARDED_BY(credentials_mutex_) = 0;
  std::unique_ptr<pbrpc::UserCredentials> last_open_credentials_ GUARDED_BY(credentials_mutex_);

  const bool no_data_access_;
  const bool no_atime_update_;
};

}  // namespace norvane

#endif  // NORVANE_FILE_OPEN_FILE_RECORD_H_
