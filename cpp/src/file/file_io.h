// FileIO: the I/O object of one open file, as the open-file record and the file handles see it.
// PlainFile (plain_file.h) implements it over the file's segments; SnapshottedFile
// (snapshotted_file.h) wraps a PlainFile and forwards to it.
//
// This header holds the operations of opening, layout changes and closing; the data operations
// (reads, writes, truncates, syncs, the maintenance attributes) join the interface with the code
// that implements them.
//
// Thread-safety: every operation may be called from any thread; implementations lock for
// themselves.

#ifndef NORVANE_FILE_FILE_IO_H_
#define NORVANE_FILE_FILE_IO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace osd {
class StorageService;
}  // namespace osd

namespace norvane {

class OpenFileInfo;

namespace pbrpc {
class FileLayout;
class openResponse;
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace pbrpc

// Holder of the open-file table entry of a file (may hold none).
using OpenFileInfoHolder = std::shared_ptr<OpenFileInfo>;

class FileIO {
 public:
  using PreopenDoneCallback = std::function<void()>;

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
  // The storage-service client through which the file's byte-range locks go.
  virtual osd::StorageService* GetLockingOsdClient() = 0;
  // Applies a fresh open response: descriptor, policy, encryption and layout.
  virtual void Reconfigure(const pbrpc::openResponse& response) = 0;
  // Applies a newer layout without blocking on the file's locks (gives up after a while).
  virtual void TryReconfigure(const pbrpc::FileLayout& layout) = 0;
  // Queues TryReconfigure with a copy of `layout`; returns at once. Nothing after Close.
  virtual void ReconfigureAsync(const pbrpc::FileLayout& layout) = 0;
  // Refreshes the erasure-coding state of every coded segment.
  virtual void UpdateEcState() = 0;
  // Waits for the file's background tasks and closes every segment.
  virtual void Close() = 0;
  virtual bool IsErasureCoded() = 0;
  virtual std::string GetGlobalFileId() = 0;
  virtual bool WasFileSizeFixedOnOpen() = 0;
};

}  // namespace norvane

#endif  // NORVANE_FILE_FILE_IO_H_
