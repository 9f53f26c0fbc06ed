// FileSizeUpdater: tells the metadata service the size, modification time and erasure-coding
// catch-up state of one open file ("MRCService::update_file_size"), with at most one request in
// flight; the file's segments reach it through FileSizeUpdaterInterface. Changes that arrive
// meanwhile are merged into the pending state and go with the next request. After an accepted
// update the owner's callback learns the size that was sent.
//
// The open-file record owns the updater through a shared pointer (SendUpdate needs
// shared_from_this: a request in flight keeps its updater alive) and sets the credentials holder
// right after construction; the file I/O object and coded segments hold plain pointers.
//
// Thread safety: internal locking; every operation may be called from any thread. `mutex_` is
// held while a request is handed to the RPC layer and while the update callback runs, so that
// callback must not call back into the updater. Lock order: updater, then credentials holder.

#ifndef NORVANE_FILE_FILE_SIZE_UPDATER_H_
#define NORVANE_FILE_FILE_SIZE_UPDATER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "client/segment/file_size_updater_interface.h"
#include "client/sync/mutex.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {

class CredentialsHolder;
class RpcControl;

namespace pbrpc {
class MRCService;
class OSDWriteResponse;
}  // namespace pbrpc

class FileSizeUpdater : public std::enable_shared_from_this<FileSizeUpdater>,
                        public FileSizeUpdaterInterface {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  // (file id, the size that was sent, the modification time that was sent in ns or 0).
  using UpdateCachedFileSizeCallback =
      std::function<void(int64_t file_id, const pbrpc::OSDWriteResponse& sent_size, int64_t mtime)>;

  // REQUIRES: `update_cached_filesize_cb` is not empty (fatal otherwise); `mrc_service_client`
  // outlives the updater.
  FileSizeUpdater(pbrpc::MRCService* mrc_service_client,
                  UpdateCachedFileSizeCallback update_cached_filesize_cb);
  // Waits for the request in flight.
  ~FileSizeUpdater() override;
  FileSizeUpdater(const FileSizeUpdater&) = delete;
  FileSizeUpdater& operator=(const FileSizeUpdater&) = delete;

  // Not owned; needed by every operation that sends.
  void SetCredentialsHolder(CredentialsHolder* holder);

  // Merges a size record of the file: the first complete one after construction or Reset is taken
  // as it is and makes nothing due; later newer records, or records with different allocated
  // sizes, make an update due. Incomplete records are ignored.
  virtual void MergeFileSizeRecord(const FileSizeRecord& record, int64_t mtime_ns);
  // The file's data changed now: the global time becomes the pending modification time.
  virtual void MarkModified();
  // SendUpdate(blocking), then WaitForPendingUpdate().
  void SendUpdateAndWait(bool blocking) override;
  // Sends the pending state when an update is due, the updater is open and the capability allows
  // writing. Blocking waits for a request in flight first; non-blocking returns while one is in
  // flight (the update stays due) and sends with retry mode "never", failing at the first error.
  // Returns without waiting for the answer. REQUIRES: owned by a shared pointer.
  virtual void SendUpdate(bool blocking);
  // What a sync of the data alone needs of the metadata service: when the file's size grew (or a
  // truncate changed its epoch) since the last update the service answered, the new size is sent
  // (with whatever else is due) and waited for, as SendUpdateAndWait(true); the data past the size
  // the service holds would otherwise be out of every reader's reach should this process end.
  // Nothing is sent for a modification time alone.
  void SendSizeChangeAndWait();
  // Waits for the request in flight. Throws PosixErrorException "Update file size on metadata
  // service failed" with the errno of the last request when it failed with ERRNO other than
  // ENOENT. Waits (here and in a blocking SendUpdate) at most until the calling thread's request
  // deadline, then throws RequestDeadlineExceededException; the request goes on.
  virtual void WaitForPendingUpdate();

  int64_t GetMtime() const override { return new_mtime_ns_.load(); }
  // Makes nothing due.
  void SetMtime(int64_t mtime_ns) override { new_mtime_ns_.exchange(mtime_ns); }
  FileSizeRecord GetFileSizeRecord();
  bool IsUpdateNeeded() const { return update_needed_.load(); }

  // Erasure-coding state, reported with every request until it changes.
  void MarkRestoredEcFile() override;
  void AddSegmentToCatchUp(int64_t segment_start) override;
  // Ignored unless `layout_version` is the credentials holder's.
  void MarkSegmentCaughtUp(int64_t segment_start, int64_t layout_version) override;

  // No update is sent any more; waits for the request in flight.
  void CloseAndWaitForPendingUpdate();
  // Forgets the pending record, the restored mark and the last errno (after the request in flight
  // ended) so that the next complete record is taken as it is.
  void Reset();

 private:
  // POSIXErrno POSIX_ERROR_NONE: no request failed with an errno.
  static constexpr int32_t kNoErrno = 9999;

  // Completion of one request; owns request, response and controller.
  void CallFinished(const pbrpc::OSDWriteResponse& sent_size,
                    std::shared_ptr<FileSizeUpdater> owner, pbrpc::UpdateFileSizeRequest* request,
                    pbrpc::UpdateFileSizeResponse* response, RpcControl* controller);
  // Before every attempt: fills in the current capability.
  void PrepareRequest(google::protobuf::Message* message);
  // REQUIRES: `lock` holds `mutex_` (both).
  void WaitForNoUpdateInProgressUnmutexed(MutexLock* lock);
  // The same, until the calling thread's request deadline at the latest.
  void WaitForNoUpdateInProgressOrDeadlineUnmutexed(MutexLock* lock);
  // The file's global id, for messages.
  std::string DescribeFile();

  pbrpc::MRCService* const mrc_service_client_;
  std::atomic<int64_t> new_mtime_ns_{0};
  std::atomic<bool> update_needed_{false};
  const UpdateCachedFileSizeCallback update_cached_filesize_cb_;
  CredentialsHolder* credentials_updater_ = nullptr;
  Mutex mutex_;
  FileSizeRecord file_size_record_ GUARDED_BY(mutex_);
  // Written under mutex_; atomic because PrepareRequest, which the RPC layer may run on the
  // sending thread while mutex_ is held, reads it without the lock.
  std::atomic<bool> update_in_progress_{false};
  bool restored_ec_file_ GUARDED_BY(mutex_) = false;
  std::unordered_set<int64_t> segments_to_catchup_ GUARDED_BY(mutex_);
  std::unordered_set<int64_t> catched_up_segments_ GUARDED_BY(mutex_);
  int64_t catched_up_layout_version_ GUARDED_BY(mutex_) = 0;
  int32_t last_errno_ GUARDED_BY(mutex_) = kNoErrno;
  // A newer size (or truncate epoch) was merged and has not been sent yet; the request in flight
  // carries one.
  bool size_unsent_ GUARDED_BY(mutex_) = false;
  bool size_in_flight_ GUARDED_BY(mutex_) = false;
  ConditionVariable update_finished_;
  std::atomic<bool> closed_{false};
};

}  // namespace norvane

#endif  // NORVANE_FILE_FILE_SIZE_UPDATER_H_
