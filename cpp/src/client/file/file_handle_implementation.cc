#include "client/file/file_handle_implementation.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/file/advisory_lock_manager.h"
#include "client/file/file_constants.h"
#include "client/file/open_file_record.h"
#include "client/file/storage_descriptor_check.h"
#include "client/io/file_size_record.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/oft/open_file_info.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"
#include "client/volume/volume_handle.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

constexpr int64_t kZeroChunkBytes = 8 * 1024 * 1024;

constexpr char kReadOnWriteOnly[] = "Trying to read on a write-only file handle.";
constexpr char kWriteOnReadOnly[] = "Trying to write on a read-only file handle.";

// The maintenance attributes that write to storage.
bool WritesToStorage(const std::string& name) {
  return name == "norvane.ec_catchup" || name == "norvane.ec_check_consistency";
}

// Lowers the open-file table's in-flight count however the operation ends.
class IoCount {
 public:
  IoCount(OpenFileInfo* entry, uint64_t bytes) : entry_(entry) {
    if (entry_ != nullptr) entry_->StartIo(bytes);
  }
  ~IoCount() {
    if (entry_ != nullptr) entry_->FinishIo();
  }
  IoCount(const IoCount&) = delete;
  IoCount& operator=(const IoCount&) = delete;

 private:
  OpenFileInfo* const entry_;
};

}  // namespace

FileHandleImplementation::FileHandleImplementation(
    int32_t flags, std::shared_ptr<FileInfoImplementation> file_info,
    std::shared_ptr<FileIO> file_io, AdvisoryLockManager* lock_manager,
    std::shared_ptr<OpenFileInfo> open_file_info)
    : flags_(flags),
      file_info_(std::move(file_info)),
      file_io_(std::move(file_io)),
      lock_manager_(lock_manager),
      open_file_info_(std::move(open_file_info)) {
  filesCurrentFileHandles.IncrementBy(1);
  if (file_info_ != nullptr) file_info_->AddFileHandle();
}

FileHandleImplementation::~FileHandleImplementation() {
  if (file_info_ != nullptr || file_io_ != nullptr) (void)Release();
  filesCurrentFileHandles.DecrementBy(1);
}

bool FileHandleImplementation::CanRead() const {
  const int32_t mode = flags_ & kAccessModeMask;
  return ignore_open_mode_ || mode != kWriteOnly;
}

bool FileHandleImplementation::CanWrite() const {
  const int32_t mode = flags_ & kAccessModeMask;
  return ignore_open_mode_ || mode == kWriteOnly || mode == kReadWrite;
}

void FileHandleImplementation::RequireWritable() const {
  if (!CanWrite()) throw PosixErrorException(kWriteOnReadOnly, EPERM);
}

// ---- Data.

int32_t FileHandleImplementation::Read(ReadResultView* destination, int64_t offset, int64_t size,
                                       FileIO::IoCompletion completion) {
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  // Every data operation runs under the request's deadline, also on an erasure-coded file: its
  // coded segments keep the deadline beside their work, which a deadline must not cut in the
  // middle of a row's write-back, and bound only their waits by it (CodedSegment::Read, Write,
  // Sync, Flush, Truncate).
  if (!CanRead()) throw PosixErrorException(kReadOnWriteOnly, EPERM);
  IoCount count(open_file_info_.get(), static_cast<uint64_t>(size));
  return file_io_->Read(destination, Range(offset, size), Direct(), std::move(completion),
                        StreamKey());
}

int64_t FileHandleImplementation::Write(const char* data, int64_t offset, int64_t size,
                                        bool synchronous, bool further,
                                        FileIO::IoCompletion completion) {
  TraceScope trace("FileHandleImplementation::Write::begin", "FileHandleImplementation::Write::end");
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  RequireWritable();
  CheckFileEnd(offset, size);
  IoCount count(open_file_info_.get(), static_cast<uint64_t>(size));
  return file_io_->Write(data, Range(offset, size), (flags_ & kOpenSync) != 0 || synchronous,
                         Direct(), std::move(completion), false, further, StreamKey());
}

void FileHandleImplementation::Sync(bool datasync) {
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  if (!CanWrite()) return;
  SyncFileIO(datasync);
  if (datasync) return;
  const int32_t behavior = file_info_->GetFsyncBehavior();
  if (behavior == 0 || behavior == pbrpc::ENABLE_ALWAYS || behavior == pbrpc::AS_REQUESTED) {
    if (VolumeHandle* volume = file_info_->volume()) {
      volume->InvalidateCachedMetadata(file_info_->GetGlobalFileId());
    }
  }
}

void FileHandleImplementation::SyncOpenFile(bool datasync) {
  if (CanWrite()) {
    Sync(datasync);
    return;
  }
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  SyncFileIO(datasync);
}

void FileHandleImplementation::SyncFileIO(bool datasync) {
  try {
    file_io_->Sync(datasync);
  } catch (const NorvaneException& e) {
    file_info_->RecordWriteBackFailure(e);
    throw;
  }
  file_info_->ThrowIfWriteBackFailed();
}

void FileHandleImplementation::Flush() {
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  if (CanWrite()) file_info_->Flush(true);
}

void FileHandleImplementation::Truncate(int64_t new_size) { Truncate(new_size, false, nullptr); }

void FileHandleImplementation::Truncate(int64_t new_size, bool clear_special_capabilities,
                                        EntryCallback link_callback) {
  CheckFileEnd(new_size, 0);
  file_info_->Flush(true);
  const pbrpc::FTruncateResponse response =
      file_info_->TruncateAtMrc(new_size, clear_special_capabilities);
  if (response.has_open_response()) {
    // A new version of the file is only made for a truncate to 0; anything else is a bad answer
    // of the metadata service.
    if (new_size != 0) {
      LOG(ERROR) << "The metadata service answered the truncate of "
                 << file_info_->GetGlobalFileId() << " to " << new_size
                 << " with a new file version";
      throw PosixErrorException("A new file version for a truncate to a size other than 0", EIO);
    }
    file_info_->Reconfigure(response.open_response());
    if (link_callback) {
      for (const pbrpc::HardLink& link : response.open_response().links()) {
        link_callback(file_id_t(link.parent_id()), link.file_name());
      }
    }
    return;
  }
  file_io_->Truncate(new_size, response.truncate_epoch());
}

void FileHandleImplementation::Fallocate(bool deallocate, int64_t offset, int64_t length,
                                         FileIO::IoCompletion completion) {
  if (offset < 0 || length <= 0 || offset > std::numeric_limits<int64_t>::max() - length) {
    throw PosixErrorException("Invalid fallocate range", EINVAL);
  }
  if (!deallocate) CheckFileEnd(offset, length);
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  if (deallocate) {
    try {
      file_io_->Write(nullptr, Range(offset, length), false, Direct(), completion, true, false,
                      StreamKey());
      return;
    } catch (const ErrorResponseException& e) {
      if (e.GetErrorType() != pbrpc::NOT_IMPLEMENTED) throw;
    }
    const int64_t buffer_size = std::min(length, kZeroChunkBytes);
    std::vector<char> zeros(static_cast<size_t>(buffer_size), 0);
    for (int64_t done = 0; done < length;) {
      const int64_t chunk = std::min(buffer_size, length - done);
      file_io_->Write(zeros.data(), Range(offset + done, chunk), false, Direct(), completion,
                      false, false, StreamKey());
      done += chunk;
    }
    return;
  }
  const int64_t last = offset + length - 1;
  ReadResultCollector collector(1, nullptr);
  if (file_io_->Read(collector.GetRootView(), Range(last, 1), Direct(), nullptr, StreamKey()) ==
      0) {
    const char zero = 0;
    file_io_->Write(&zero, Range(last, 1), false, Direct(), std::move(completion), false, false,
                    StreamKey());
  }
}

// ---- Locks.

std::unique_ptr<osd::Lock> FileHandleImplementation::TestLock(uint64_t owner, Range range,
                                                              bool exclusive) {
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  std::unique_ptr<osd::Lock> decided = lock_manager_->CheckLock(
      owner, range.Begin(), range.size(), exclusive, false, false, false, osd::Lock::POSIX);
  // The storage service answers a test that finds nothing in the way with the asked lock, and a
  // lock the owner holds decides as well: neither is in the way. Only the whole owner id tells
  // ours apart: another gateway's owner may carry the same number.
  if (decided == nullptr || decided->owner_id().empty() ||
      decided->owner_id() == lock_manager_->GetGlobalOwnerId(owner)) {
    return nullptr;
  }
  return decided;
}

std::unique_ptr<osd::Lock> FileHandleImplementation::Lock(uint64_t owner, Range range,
                                                          bool exclusive, bool wait) {
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  // What the owner held before: a grant that is not given must leave it so, also where the grant
  // upgraded or extended a lock of the owner.
  const std::vector<osd::Lock> before = lock_manager_->GetLocksOfOwner(std::to_string(owner));
  std::unique_ptr<osd::Lock> lock =
      lock_manager_->SetLock(owner, range.Begin(), range.size(), exclusive, wait);
  try {
    file_io_->DropCache();
  } catch (const NorvaneException& e) {
    // The cache may still serve bytes from before the lock: the lock is not granted, and the
    // caller sends it again ("later"). The drop left time for the give-back.
    try {
      lock_manager_->GiveBackLock(owner, before, *lock);
    } catch (const NorvaneException& give_back_error) {
      // What is no longer renewed lapses at the storage service within the lock's lifetime.
      LOG(ERROR) << "Could not give back the lock on " << GetGlobalFileId()
                 << " whose cache drop failed: " << give_back_error.what();
    }
    throw;
  }
  return lock;
}

void FileHandleImplementation::Unlock(uint64_t owner, Range range, bool exclusive) {
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  // The range is unlocked whatever the flush answers; a failed flush reaches the caller after it.
  // A file whose lock list is lost holds no lock at the storage service any more: its unlock has
  // taken effect, and the data that could not be written under the lost lock is told by the
  // file's record of lost writes at the next COMMIT or CLOSE, not by the unlock.
  std::exception_ptr flush_failure;
  if (CanWrite()) {
    try {
      file_io_->Flush(true);
    } catch (const LostLockException& e) {
      LOG(WARNING) << "Flush before unlock of " << GetGlobalFileId() << " failed: " << e.what()
                   << "; the unlock takes effect";
      file_info_->RecordWriteBackFailure(e);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Flush before unlock of " << GetGlobalFileId() << " failed: " << e.what();
      file_info_->RecordWriteBackFailure(e);
      flush_failure = std::current_exception();
    }
  }
  lock_manager_->UnlockRange(owner, range.Begin(), range.size(), exclusive);
  if (flush_failure != nullptr) std::rethrow_exception(flush_failure);
}

uint64_t FileHandleImplementation::GetLocalOwnerId(const std::string& owner_id) {
  return AdvisoryLockManager::GetLocalOwnerId(GetGlobalFileId(), owner_id);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::SetShareMode(uint64_t owner,
                                                                  bool share_with_others,
                                                                  bool shared_access,
                                                                  bool allow_deletion,
                                                                  bool request_write) {
  return lock_manager_->SetShareModeLock(owner, share_with_others, shared_access, allow_deletion,
                                         request_write);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::CheckShareModeForDeletion(uint64_t owner) {
  return lock_manager_->CheckShareModeForDeletion(owner);
}

void FileHandleImplementation::ReleaseLocksOfOwner(uint64_t owner) {
  lock_manager_->ReleaseLocksOfOwner(owner);
}

// ---- Release.

void FileHandleImplementation::Close(std::string* path) {
  const std::exception_ptr failure = Release();
  if (path != nullptr) *path = path_;
  delete this;
  // The handle is gone either way; the caller hears of a write-back that failed.
  if (failure != nullptr) std::rethrow_exception(failure);
}

std::exception_ptr FileHandleImplementation::Release() {
  CHECK(file_io_ != nullptr) << "file_io_";
  std::exception_ptr failure;
  // The handle's last user of the I/O object hands its close to the background under a deadline
  // (ReleaseFileIO), also on an erasure-coded file, whose coded segments bound only their waits
  // for the flush's commits by it (CodedSegment::Flush).
  {
    ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
    if (CanWrite()) {
      try {
        file_info_->FlushForClose();
      } catch (const NorvaneException& e) {
        LOG(ERROR) << "Flush on close of " << file_info_->GetGlobalFileId()
                   << " failed: " << e.what();
        failure = std::current_exception();
      }
    }
    file_io_->ForgetFileHandle(this);
  }
  file_info_->RemoveFileHandle();
  file_io_.reset();
  file_info_.reset();
  return failure;
}

// ---- Identity.

std::string FileHandleImplementation::GetVolumeUuid() {
  return FileInfoImplementation::GetVolumeUuid(GetGlobalFileId());
}

uint64_t FileHandleImplementation::GetFileId() { return file_info_->GetFileId().get(); }

std::string FileHandleImplementation::GetGlobalFileId() { return file_info_->GetGlobalFileId(); }

FileHandleImplementation* FileHandleImplementation::DuplicateFileHandle() {
  return file_info_->DuplicateFileHandle(*this);
}

// ---- Maintenance.

int32_t FileHandleImplementation::GetChangedObjects(int64_t* minimum_versions,
                                                    int64_t* versions_out, int32_t count,
                                                    uint8_t* bitmap, int64_t bitmap_bytes) {
  return file_io_->GetChangedObjects(minimum_versions, versions_out, count, bitmap, bitmap_bytes);
}

int64_t FileHandleImplementation::GetObjectSize() { return file_io_->GetObjectSize(); }

int32_t FileHandleImplementation::GetNumberOfStorageFiles() {
  return file_io_->GetTotalStripeCount();
}

void FileHandleImplementation::CatchUp(int64_t segment_offset,
                                       const std::vector<int32_t>& stripes) {
  RequireWritable();
  file_io_->CatchUp(segment_offset, stripes);
}

void FileHandleImplementation::GetRebuildState(int64_t segment_offset,
                                               jni::EcRebuildState* state) {
  file_io_->GetRebuildState(segment_offset, state);
}

void FileHandleImplementation::RebuildObject(int64_t segment_offset, int64_t object_no,
                                             const std::vector<int32_t>& stripes) {
  RequireWritable();
  file_io_->RebuildObject(segment_offset, object_no, stripes);
}

void FileHandleImplementation::RebuildStripes(int64_t segment_offset,
                                              const std::vector<int32_t>& stripes) {
  RequireWritable();
  file_io_->RebuildStripes(segment_offset, stripes);
}

void FileHandleImplementation::CheckConsistencyAndRepair(int64_t segment_offset) {
  RequireWritable();
  file_io_->CheckConsistencyAndRepair(segment_offset);
}

bool FileHandleImplementation::GetClientXattr(const std::string& name, std::string* value) {
  if (WritesToStorage(name)) RequireWritable();
  return file_io_->GetClientXattr(name, value);
}

pbrpc::OSDWriteResponse FileHandleImplementation::GetSizeRecord() {
  return FileSizeRecordToOsdWriteResponse(file_io_->GetFileSizeRecord());
}

int64_t FileHandleImplementation::ValidateFileSize() { return file_io_->ValidateFileSize(); }

}  // namespace norvane
