// FileInfo: the record of one open file of a volume, as the volume's open-file table sees it.
// There is one record per open file id, shared by every handle of the file; the table
// (VolumeHandle) makes records through the factory it was started with, owns each through a
// shared pointer whose deleter closes the file in the table, and keeps only weak references.
//
// This header declares what the volume layer calls on a record (names, capability renewal,
// sizes and times of writes, serving an open from the record's state); the file layer's record
// implements it with the file's I/O state.
//
// Thread safety: every operation may be called from any thread; the record guards its own state.

#ifndef NORVANE_VOLUME_FILE_INFO_H_
#define NORVANE_VOLUME_FILE_INFO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/strong_type.h"
#include "client/io/renewal_token.h"
#include "client/volume/file_handle.h"

namespace norvane {

class DeleteFileLimiter;
class FileHandle;
class OpenFileInfo;
class OsdClientFactory;
class VolumeHandle;

namespace pbrpc {
class FileAccessCapability;
class FileLayout;
class MRCService;
class OSDWriteResponse;
class UserCredentials;
class openResponse;
}  // namespace pbrpc

class FileInfo : public std::enable_shared_from_this<FileInfo> {
 public:
  virtual ~FileInfo() = default;

  // Closes the record's I/O state; called once, when the last reference goes.
  virtual void CloseFileInfo() = 0;
  // The file's entry on the open-file-table page, or null.
  virtual std::shared_ptr<OpenFileInfo> GetOpenFileInfo() = 0;
  // The numeric file id of the current global file id, and the global file id.
  virtual file_id_t GetFileId() = 0;
  virtual std::string GetGlobalFileId() = 0;
  // The path the record was opened under ("(lowlevel-file)" without one); empty after an unlink.
  virtual std::string GetLinkPath() = 0;
  virtual void ClearLinkPath() = 0;
  virtual file_id_t GetParentDirectoryId() = 0;
  virtual std::string GetFileName() = 0;
  // A new handle served from the record's current open state, owned by the caller; null when
  // this open cannot be served that way.
  virtual FileHandle* MaybeCreateFileHandleFromOpenState(const std::string& user_name,
                                                         int32_t flags, bool pre_open,
                                                         std::function<void()> callback,
                                                         bool no_atime) = 0;
  // The credentials holder takes capability and layout from a new open answer.
  virtual void ReconfigureFromOpenResponse(const pbrpc::openResponse& response) = 0;
  // Merges the sizes and times of the record's writes into `response` and reports the pending
  // modification time. With `metadata_size` (the size and truncate epoch the metadata service
  // gives the file) the sizes are polled from the storage services first (throttled), which may
  // report as much as that and the file's own writes.
  virtual void GetFileSizeAndMtime(pbrpc::OSDWriteResponse* response, int64_t* mtime,
                                   const pbrpc::OSDWriteResponse* metadata_size) = 0;
  virtual void SetMtime(int64_t mtime_ns) = 0;

  // Capability renewal.
  virtual pbrpc::FileAccessCapability GetFileAccessCapability() = 0;
  // Takes a renewed capability and layout: of a periodic renewal (kNoRenewal), or of the renewal
  // `renewal` that this record's holder started, which ends; the answer to a renewal of another
  // record (the file was closed and opened again meanwhile) changes nothing.
  virtual void UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                                 const pbrpc::FileLayout& layout, RenewalToken renewal) = 0;
  // A renewal failed. Ends `renewal` when this record's holder started it; true when the failure
  // is this record's (`renewal` is kNoRenewal or this record's), false for another record's.
  virtual bool FinishCredentialsRenewal(RenewalToken renewal) = 0;
  // Every further I/O of the file fails: its volume is gone.
  virtual void MarkVolumeDeleted() = 0;
  // A RenewedCredentialsError value: the capability can never be renewed.
  virtual void SetPermanentRenewalError(int32_t error) = 0;
  virtual bool HasPermanentRenewalError() = 0;
  // Sends a pending file-size update without forcing one, waiting for no open or close of the
  // file in progress.
  virtual void PushPendingFileSizeUpdate() = 0;
  virtual bool GetNoAtimeFlag() = 0;
  // The credentials and snapshot version of the last successful open (empty and 0 without one).
  virtual void GetLastSuccessfulOpenParameters(pbrpc::UserCredentials* credentials,
                                               int64_t* snapshot_version) = 0;

  // ---- Write-back, lazy close and deletion (the volume's asynchronous flushes and collector).

  // Writes back the file's data; `force` flushes in place unless the file's write-back is
  // deferred, which hands the flush to the volume (VolumeHandle::MaybeScheduleAsyncFlush).
  virtual void Flush(bool force) = 0;
  // Marks a deferred write-back in flight; false when one already is.
  virtual bool RegisterDeferredWritebackInFlight() = 0;
  // The file's current logical size (0 without I/O state): the bytes a deferred flush counts.
  virtual int64_t GetSizeForWriteback() = 0;
  // The write-back deferral window of the file's I/O policy in seconds (0: not deferred).
  virtual int32_t GetWritebackDeferralSeconds() = 0;
  // Coarse monotonic seconds of the record's last use.
  virtual int64_t GetLastUseTime() = 0;
  // A deferred write-back is in flight or has failed.
  virtual bool IsWritebackBusy() = 0;
  // Runs `callback` when the record closes, replacing an earlier one.
  virtual void SetOnCloseCallback(std::function<void()> callback) = 0;
  // Releases every byte-range lock of the file.
  virtual void ReleaseAllLocks() = 0;
  // The storage devices of the file's layout, each once: what its closes may wait on, so that
  // the closes of files on other devices do not queue behind them. None by default.
  virtual std::vector<int64_t> GetDeviceIds();

  // ---- Opens by the metadata operations. The defaults refuse: a record that serves opens
  // overrides them.

  // A new handle on the open state of `response`, owned by the caller. `validation_mode` (0, 1
  // or 2) chooses the file-size validation. For a pre-open no handle is made: the record keeps
  // the open state for a later open, notes the user's access mode, and null is returned.
  // Throws NorvaneException (ErrorResponseException CONCURRENT_MODIFICATION when the answer is
  // outdated by a concurrent change) on failure.
  virtual FileHandle* CreateFileHandle(const pbrpc::openResponse& response, int32_t flags,
                                       bool direct_io, int32_t validation_mode,
                                       const pbrpc::UserCredentials& credentials,
                                       bool first_attempt, bool pre_open,
                                       std::function<void()> deferred_notification,
                                       RangeCallback range_callback);
  // Truncates the file's data at the storage services. Throws NorvaneException on failure.
  virtual void TruncateAtOSD(int64_t truncate_epoch, int64_t size);
  // Keeps `callback` for truncations to size 0, replacing the previous one.
  virtual void SetEntryCallback(EntryCallback callback);
};

// What a record is made from. The pointers are not owned; the volume handle outlives its records'
// use of them (a record whose handle is gone is closed without them).
struct FileInfoArguments {
  VolumeHandle* volume = nullptr;
  pbrpc::MRCService* mrc_service = nullptr;
  OsdClientFactory* osd_client_factory = nullptr;
  DeleteFileLimiter* delete_limiter = nullptr;
  std::string global_file_id;
  std::string file_name;
  file_id_t parent_id;
  std::string client_uuid;
  std::string link_path;
  // Renews this one file's capability; the renewal's end names `renewal` (the record's holder
  // started it).
  std::function<void(const pbrpc::FileAccessCapability& capability, RenewalToken renewal)>
      renew_credentials;
  // May be null.
  std::shared_ptr<OpenFileInfo> open_file_info;
  // Hands a storage write answer of the file to the metadata cache.
  std::function<void(file_id_t file_id, const pbrpc::OSDWriteResponse& response, int64_t value)>
      write_response_callback;
  bool no_encryption_keys = false;
  bool no_atime = false;
};

// Makes a record; sends no request. May throw: the open then fails and the table keeps nothing.
using FileInfoFactory = std::function<std::unique_ptr<FileInfo>(FileInfoArguments arguments)>;

}  // namespace norvane

#endif  // NORVANE_VOLUME_FILE_INFO_H_
