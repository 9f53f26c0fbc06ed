// FileHandle: one open of a file, as the metadata operations see it. Handles are made by the
// file's open-file record (FileInfo::CreateFileHandle, or from the record's open state) and are
// owned by whoever opened the file, who ends them with Close. The file layer implements the I/O
// behind them.
//
// Thread safety: a handle is used by one caller at a time; Close ends its use.

#ifndef NORVANE_VOLUME_FILE_HANDLE_H_
#define NORVANE_VOLUME_FILE_HANDLE_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/base/range.h"
#include "client/base/strong_type.h"

namespace osd {
class Lock;
}  // namespace osd

namespace norvane {

namespace jni {
class EcRebuildState;
}  // namespace jni

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

// Told of ranges of an open file (what it reports is the file layer's choice).
using RangeCallback = std::function<void(const char* text, Range range)>;
// Called with (parent directory id, name) for every link of a file truncated to size 0.
using EntryCallback = std::function<void(file_id_t parent_id, const std::string& name)>;

class ReadResultView;

// The largest file size a file may reach: 2^63 - 2^30. Offsets are signed 64-bit numbers, and
// a layout segment without a length ends at the largest multiple of its object size (at most
// 1 GiB) below 2^63, so every byte below this size lies in a segment whatever layout the
// metadata service handed out. The NFS module advertises it as the maximum file size.
inline constexpr int64_t kMaxFileSizeBytes =
    std::numeric_limits<int64_t>::max() - (int64_t{1} << 30) + 1;

// Throws PosixErrorException(EFBIG) when [offset, offset + length) ends beyond
// kMaxFileSizeBytes, before any service is asked. A negative offset or length is left to the
// caller's own checks.
void CheckFileEnd(int64_t offset, int64_t length);

class FileHandle {
 public:
  // Completion of a read, write or allocation: the bytes moved, negative on failure. May be
  // empty.
  using IoCompletion = std::function<void(int32_t)>;

  FileHandle() = default;
  virtual ~FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Writes back the buffered data of a writable handle; nothing for a read-only one. Throws
  // NorvaneException when the write-back fails.
  virtual void Flush() = 0;
  // Releases the handle and destroys it (the caller must not use it afterwards). A writable
  // handle is flushed first; errors of that flush are absorbed. `path` (may be null) receives
  // the display path the handle held.
  virtual void Close(std::string* path) = 0;
  // The file's current size record: size, truncate epoch and allocated bytes.
  virtual pbrpc::OSDWriteResponse GetSizeRecord() = 0;
  // The path the open-file table shows for the handle.
  virtual void SetDisplayPath(const std::string& path) = 0;
  // Answers an extended attribute that the client itself produces from the open file
  // ("norvane.health", "norvane.locks", ...): false when the name is not one of them. Throws
  // NorvaneException when the value cannot be produced.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;

  // ---- Data. Files whose layer moves no data answer ENOSYS (PosixErrorException); handles of
  // the wrong access mode EPERM.

  // Reads `size` bytes from `offset` into `destination`; the count read (short at the end of
  // the file, 0 at or beyond it).
  virtual int32_t Read(ReadResultView* destination, int64_t offset, int64_t size,
                       IoCompletion completion);
  // Writes `size` bytes of `data` at `offset` (through to storage when `synchronous`);
  // `further` is handed to the file layer unchanged. The count written.
  virtual int64_t Write(const char* data, int64_t offset, int64_t size, bool synchronous,
                        bool further, IoCompletion completion);
  // Syncs the data of a writable handle (and, without `datasync`, the metadata).
  virtual void Sync(bool datasync);
  // Syncs what the handles of the open file wrote, also through a read-only handle: an NFS COMMIT
  // arrives on the object's own descriptor, which the host opens for reading while the client
  // writes through the descriptors of its open states. Sync by default.
  virtual void SyncOpenFile(bool datasync);
  // Allocates [offset, offset + length), or with `deallocate` frees it (it reads as zeros
  // afterwards). A length below 1 or an end beyond the largest offset is EINVAL.
  virtual void Fallocate(bool deallocate, int64_t offset, int64_t length,
                         IoCompletion completion);
  // Truncates the open file to `new_size` (at the metadata service, then its data).
  virtual void Truncate(int64_t new_size);
  // As Truncate(new_size), with the special capabilities cleared when asked; `link_callback`
  // (may be empty) is told (parent id, name) of every link when the truncation made a new
  // version of the file. By default Truncate(new_size).
  virtual void Truncate(int64_t new_size, bool clear_special_capabilities,
                        EntryCallback link_callback);
  // Hands the pending size of every part of the file to the metadata service and waits for the
  // answer; the file's logical size.
  virtual int64_t ValidateFileSize();

  // ---- POSIX advisory byte-range locks, kept per lock owner (the caller's 64-bit number). A
  // range of length 0 reaches to the end of the file. Files whose layer offers no locks answer
  // ENOSYS.

  // The lock of another owner (of this client or another) that conflicts with `range`, or null
  // when nothing conflicts.
  virtual std::unique_ptr<osd::Lock> TestLock(uint64_t owner, Range range, bool exclusive);
  // Takes the lock; a conflict throws PosixErrorException EAGAIN unless `wait`, a cancelled wait
  // EINTR. The granted lock, or null.
  virtual std::unique_ptr<osd::Lock> Lock(uint64_t owner, Range range, bool exclusive, bool wait);
  // Releases the lock; a writable handle first writes its data back, and a failed write-back
  // is reported (after the unlock).
  virtual void Unlock(uint64_t owner, Range range, bool flag);
  // Releases every lock that `owner` holds on the file.
  virtual void ReleaseLocksOfOwner(uint64_t owner);
  // The file's id across the cluster, for log lines.
  virtual std::string GetGlobalFileId();
  // The file's id in its volume (it changes when a truncation makes a new version). Files whose
  // layer keeps no id answer ENOSYS.
  virtual uint64_t GetFileId();
  // The local owner number of a lock's global owner id text.
  virtual uint64_t GetLocalOwnerId(const std::string& owner_id);

  // ---- Storage maintenance. Files whose layer keeps no storage files answer ENOSYS
  // (PosixErrorException).

  // Sets in `bitmap` (`bitmap_bytes` bytes, bit b = object b, least significant bit first) the
  // objects changed since `minimum_versions` (one entry per storage file) and stores the newest
  // version per storage file in `versions_out`; both arrays hold `count` entries. The number of
  // objects of the file. Throws PosixErrorException EINVAL for arrays too small for the file.
  virtual int32_t GetChangedObjects(int64_t* minimum_versions, int64_t* versions_out,
                                    int32_t count, uint8_t* bitmap, int64_t bitmap_bytes);
  // The object size of the file's first segment.
  virtual int64_t GetObjectSize();
  // The number of storage files (stripes of all segments) of the file.
  virtual int32_t GetNumberOfStorageFiles();
  // Erasure-coding maintenance of the segment at `segment_offset`: nothing at an offset without
  // a segment (GetRebuildState throws there), NorvaneException on a segment without erasure
  // coding. All but GetRebuildState need a writable handle (EPERM) of a file opened with access
  // to its data (EBADF). `stripes` empty: every stripe.
  virtual void CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes);
  virtual void GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state);
  virtual void RebuildObject(int64_t segment_offset, int64_t object_no,
                             const std::vector<int32_t>& stripes);
  virtual void RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes);
  virtual void CheckConsistencyAndRepair(int64_t segment_offset);
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_FILE_HANDLE_H_
