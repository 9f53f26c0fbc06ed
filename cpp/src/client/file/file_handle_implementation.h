// FileHandleImplementation: one open of a real file. Made only by the file's open-file record
// (FileInfoImplementation), it binds the open flags, the record and the file's I/O object for its
// lifetime: it refuses reads on write-only and data-changing operations on read-only handles
// (PosixErrorException EPERM, nothing sent), runs each data operation under the file's RPC retry
// mode, counts I/O in the open-file table entry and forwards to the I/O object, the record or the
// lock manager. Close releases it: a writable handle is flushed, then the references go (which
// may release the I/O object and close the record).
//
// Thread safety: no lock of its own; everything but the open-mode override and the path is fixed
// at construction, so operations may run on several threads at once. SetPath and IgnoreOpenMode
// run before the handle is shared; Close must not run concurrently with another operation.

#ifndef NORVANE_FILE_FILE_HANDLE_IMPLEMENTATION_H_
#define NORVANE_FILE_FILE_HANDLE_IMPLEMENTATION_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/file/file_io.h"
#include "client/volume/file_handle.h"

namespace norvane {

class AdvisoryLockManager;
class FileInfoImplementation;
class OpenFileInfo;

namespace jni {
class EcRebuildState;
}  // namespace jni

class FileHandleImplementation : public FileHandle {
 public:
  // Open flags (SYSTEM_V_FCNTL bits): the access mode is flags & kAccessModeMask.
  static constexpr int32_t kAccessModeMask = 3;
  static constexpr int32_t kWriteOnly = 1;
  static constexpr int32_t kReadWrite = 2;
  static constexpr int32_t kOpenSync = 16;
  static constexpr int32_t kOpenDirect = 262144;

  FileHandleImplementation(int32_t flags, std::shared_ptr<FileInfoImplementation> file_info,
                           std::shared_ptr<FileIO> file_io, AdvisoryLockManager* lock_manager,
                           std::shared_ptr<OpenFileInfo> open_file_info);
  ~FileHandleImplementation() override;

  // ---- Data. Throw PosixErrorException EPERM on a handle of the wrong access mode, and what
  // the I/O object throws.
  int32_t Read(ReadResultView* destination, int64_t offset, int64_t size,
               FileIO::IoCompletion completion) override;
  int64_t Write(const char* data, int64_t offset, int64_t size, bool synchronous, bool further,
                FileIO::IoCompletion completion) override;
  // Nothing on a read-only handle.
  void Sync(bool datasync) override;
  // Through a read-only handle the I/O object, which the open file's handles share, syncs what
  // the others wrote (it sends nothing when every write since the last sync was synchronous).
  void SyncOpenFile(bool datasync) override;
  void Flush() override;
  void Truncate(int64_t new_size) override;
  // `link_callback` (may be empty) is told of every link when the truncate made a new version.
  void Truncate(int64_t new_size, bool clear_special_capabilities,
                EntryCallback link_callback) override;
  // Throws PosixErrorException EINVAL for a length below 1 or an end beyond the largest offset.
  // `deallocate`: the range is zeroed at storage (or written with zeros where the storage
  // cannot), else the blocks are allocated.
  void Fallocate(bool deallocate, int64_t offset, int64_t length,
                 FileIO::IoCompletion completion) override;

  // ---- Locks.
  std::unique_ptr<osd::Lock> TestLock(uint64_t owner, Range range, bool exclusive) override;
  std::unique_ptr<osd::Lock> Lock(uint64_t owner, Range range, bool exclusive, bool wait) override;
  void Unlock(uint64_t owner, Range range, bool exclusive) override;
  uint64_t GetLocalOwnerId(const std::string& owner_id) override;
  std::unique_ptr<osd::Lock> SetShareMode(uint64_t owner, bool share_with_others,
                                          bool shared_access, bool allow_deletion,
                                          bool request_write);
  std::unique_ptr<osd::Lock> CheckShareModeForDeletion(uint64_t owner);
  void ReleaseLocksOfOwner(uint64_t owner) override;

  // ---- Release.
  // Releases the handle and deletes it; then throws the error of a failed flush, if any.
  void Close(std::string* path) override;
  // Flushes a writable handle and lets go of the file; the flush's failure, or null.
  std::exception_ptr Release();

  // ---- Identity.
  std::string GetVolumeUuid();
  uint64_t GetFileId() override;
  std::string GetGlobalFileId() override;
  FileHandleImplementation* DuplicateFileHandle();

  // ---- Maintenance.
  int32_t GetChangedObjects(int64_t* minimum_versions, int64_t* versions_out, int32_t count,
                            uint8_t* bitmap, int64_t bitmap_bytes) override;
  int64_t GetObjectSize() override;
  int32_t GetNumberOfStorageFiles() override;
  void CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes) override;
  void GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_offset, int64_t object_no,
                     const std::vector<int32_t>& stripes) override;
  void RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes) override;
  void CheckConsistencyAndRepair(int64_t segment_offset) override;
  // The attributes that write to storage are refused on a read-only handle.
  bool GetClientXattr(const std::string& name, std::string* value) override;
  pbrpc::OSDWriteResponse GetSizeRecord() override;
  int64_t ValidateFileSize() override;

  void SetDisplayPath(const std::string& path) override { path_ = path; }
  void SetPath(const std::string& path) { path_ = path; }
  void IgnoreOpenMode() { ignore_open_mode_ = true; }
  int32_t GetFlags() const { return flags_; }
  bool CanRead() const;
  bool CanWrite() const;

 private:
  void RequireWritable() const;
  // Syncs the I/O object; a failure is kept on the file, and a write-back that failed before is
  // reported.
  void SyncFileIO(bool datasync);
  uint64_t StreamKey() const { return reinterpret_cast<uint64_t>(this); }
  bool Direct() const { return (flags_ & kOpenDirect) != 0; }

  bool ignore_open_mode_ = false;
  const int32_t flags_;
  std::shared_ptr<FileInfoImplementation> file_info_;
  std::shared_ptr<FileIO> file_io_;
  AdvisoryLockManager* const lock_manager_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::string path_;
};

}  // namespace norvane

#endif  // NORVANE_FILE_FILE_HANDLE_IMPLEMENTATION_H_
