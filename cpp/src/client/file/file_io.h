// FileIO: the I/O object of one open file, as the open-file record and the file handles see it.
// PlainFile (plain_file.h) implements it over the file's segments; SnapshottedFile
// (snapshotted_file.h) wraps a PlainFile and forwards to it.
//
// Data operations run under the calling thread's RPC retry mode. Failures come as exceptions of
// the NorvaneException family.
//
// Thread-safety: every operation may be called from any thread; implementations lock for
// themselves.

#ifndef NORVANE_FILE_FILE_IO_H_
#define NORVANE_FILE_FILE_IO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/range.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace norvane {

class OpenFileInfo;
class ReadResultView;

namespace jni {
class EcRebuildState;
}  // namespace jni

namespace pbrpc {
class FileLayout;
class OSDWriteResponse;
class openResponse;
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace pbrpc

// Holder of the open-file table entry of a file (may hold none).
using OpenFileInfoHolder = std::shared_ptr<OpenFileInfo>;

class FileIO {
 public:
  using PreopenDoneCallback = std::function<void()>;
  // Completion of an asynchronous read or write: the bytes moved, negative on failure.
  using IoCompletion = std::function<void(int32_t)>;
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

  virtual ~FileIO() = default;

  // Opens the configured object for one open of the file. `flags` are SYSTEM_V_FCNTL bits.
  // Throws NorvaneException, ErrorResponseException (CONCURRENT_MODIFICATION,
  // INCONSISTENT_FILESIZE) or PosixErrorException (EIO for a response that cannot be used).
  virtual void OpenFile(int32_t flags, const pbrpc::openResponse& response, bool may_retry_open,
                        const OpenFileInfoHolder& open_file_info, bool preopen,
                        PreopenDoneCallback preopen_done) = 0;
  // Opens from a stored open state whose size is `size_record`; no size check.
  virtual void OpenFromOpenState(int32_t flags, const pbrpc::openResponse& response,
                                 const pbrpc::UpdateFileSizeRequest_FileSizeRecord& size_record,
                                 const OpenFileInfoHolder& open_file_info) = 0;
  // Reads `range` into `destination`; holes read as zeros. Without `completion` the call waits
  // and returns the bytes read (0 at or beyond the end of the file); with it the call returns
  // once every piece has started and `completion` gets the total. `stream_key` names the file
  // handle for the stream detector.
  virtual int32_t Read(ReadResultView* destination, const Range& range, bool direct_io,
                       IoCompletion completion, uint64_t stream_key) = 0;
  // Writes `range` from `data`; returns the range size. `deallocate` frees the range instead
  // (holes are skipped); `clear_special_capabilities` asks the wrapper to clear the capabilities
  // the open granted before the first byte moves. Throws PosixErrorException EINVAL for a
  // negative offset, EDQUOT "Out of quota" for a write that would extend a file that may not grow.
  virtual int32_t Write(const char* data, const Range& range, bool synchronous, bool direct_io,
                        IoCompletion completion, bool deallocate,
                        bool clear_special_capabilities, uint64_t stream_key) = 0;
  // The caller truncated the file at the metadata service, which answered `truncate_epoch`.
  // Throws PosixErrorException EINVAL for a negative size.
  virtual void Truncate(int64_t new_file_size, int64_t truncate_epoch) = 0;
  virtual void Sync(bool datasync) = 0;
  // Writes cached dirty data back and sends the size update (waited for when `blocking`). A
  // failure reaches the caller as a segment or the lock manager threw it (a lost lock as
  // LostLockException, after the file's dirty data was discarded).
  virtual void Flush(bool blocking) = 0;
  // Deletes the data of every stripe on every device of its replica set.
  virtual void DeleteFileData() = 0;
  // The storage-service client through which the file's byte-range locks go.
  virtual osd::StorageService* GetLockingOsdClient() = 0;
  virtual FileSizeRecord GetFileSizeRecord() = 0;
  // Polls the size from the storage services when the poll throttle allows; failures are logged.
  // `metadata_size` is the size and truncate epoch the metadata service gives the file: the
  // storage services' answers may reach it (and no further than it and the file's own writes).
  virtual void UpdateFileSizeFromStorage(const pbrpc::OSDWriteResponse& metadata_size) = 0;
  // Applies a fresh open response: descriptor, policy, encryption and layout.
  virtual void Reconfigure(const pbrpc::openResponse& response) = 0;
  // Applies a newer layout without blocking on the file's locks (gives up after a while).
  virtual void TryReconfigure(const pbrpc::FileLayout& layout) = 0;
  // Queues TryReconfigure with a copy of `layout`; returns at once. Nothing after Close.
  virtual void ReconfigureAsync(const pbrpc::FileLayout& layout) = 0;
  // Catch-up of every erasure-coded segment.
  virtual void CatchUpErasureCodedSegments() = 0;
  // Erasure-coding maintenance of the segment holding `segment_offset` (its start offset, or any
  // offset inside it). Without such a segment GetRebuildState throws NorvaneException and the
  // others do nothing. Segments without erasure coding refuse (NorvaneException). `stripes`
  // empty: every stripe.
  virtual void CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes) = 0;
  virtual void GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) = 0;
  virtual void RebuildObject(int64_t segment_offset, int64_t object_no,
                             const std::vector<int32_t>& stripes) = 0;
  virtual void RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes) = 0;
  virtual void CheckConsistencyAndRepair(int64_t segment_offset) = 0;
  // Refreshes the erasure-coding state of every coded segment.
  virtual void UpdateEcState() = 0;
  // Waits for the file's background tasks and closes every segment.
  virtual void Close() = 0;
  // After a byte-range lock was granted: writes back and drops every cached object, so that the
  // next access sees what other clients wrote. A failed write-back is logged (the data it dropped
  // is reported by the next Sync) and the clean objects go all the same. When the drop cannot
  // finish (it waits for write-backs in flight until shortly before the request's deadline,
  // leaving a quarter of the time that is left, at most a second, to the caller) it throws
  // RequestDeadlineExceededException: the cache may still serve bytes from before the lock, and
  // the caller gives the lock back.
  virtual void DropCache() = 0;
  virtual void SetMtime(int64_t mtime_ns) = 0;
  // The "norvane." maintenance attributes of an open file: true and the value in `value` when
  // `name` is one of them, false with an empty value otherwise.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
  // Sets in `bitmap` one bit per object of the file changed since the version of its stripe in
  // `file_versions` and stores the newest versions in `base_versions`; both arrays hold `count`
  // entries. Returns the number of objects of the file. Throws NorvaneException "Not supported"
  // for a mixed layout and PosixErrorException EINVAL for arrays too small for the file.
  virtual int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                    int32_t count, uint8_t* bitmap, int64_t bitmap_bytes) = 0;
  // Throws PosixErrorException EOPNOTSUPP for a mixed layout.
  virtual int64_t GetObjectSize() = 0;
  // The number of stripes of the whole file (the version entries GetChangedObjects fills).
  virtual int32_t GetTotalStripeCount() = 0;
  virtual bool IsErasureCoded() = 0;
  virtual void ClearCacheConfigurationFlag() = 0;
  virtual std::string GetGlobalFileId() = 0;
  virtual bool WasFileSizeFixedOnOpen() = 0;
  // Checks every segment's size against its stripes and sends the size; returns the file size.
  virtual int64_t ValidateFileSize() = 0;
  // The file handle `file_handle` goes away.
  virtual void ForgetFileHandle(const void* file_handle) = 0;
};

}  // namespace norvane

#endif  // NORVANE_FILE_FILE_IO_H_
