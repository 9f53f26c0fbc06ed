// The adapter's operations on an open file handle: data, sync, allocation, flush and release.
// They go straight to the handle (no inode resolution, no stale-id retry) and convert exceptions
// like every operation.

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/base/range.h"
#include "client/log/logging.h"
#include "client/posix/adapter_metrics.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"
#include "client/volume/effective_volume_access.h"
#include "client/volume/file_handle.h"

namespace norvane {

int LowlevelAdapter::write(const char* buf, size_t size, off_t offset, FileHandle* fh,
                           bool synchronous, bool further,
                           std::function<void(int32_t)> completion) {
  TraceScope trace("LowlevelAdapter::write::begin", "LowlevelAdapter::write::end");
  return RunOperation(kOpWrite, "", 0, false, [&](uint64_t) {
    CHECK(fh != nullptr) << "Crashing since write() was called on a file which was not opened.";
    // A zero-length write (an NFS WRITE of count 0 may come without a buffer) writes nothing.
    if (size == 0) {
      if (completion) completion(0);
      return 0;
    }
    CHECK(buf != nullptr);
    return static_cast<int>(fh->Write(buf, offset, static_cast<int64_t>(size), synchronous,
                                      further, std::move(completion)));
  });
}

int LowlevelAdapter::read(ReadResultView* result, size_t size, off_t offset, FileHandle* fh) {
  TraceScope trace("LowlevelAdapter::read::begin", "LowlevelAdapter::read::end");
  return RunOperation(kOpRead, "", 0, false, [&](uint64_t) {
    CHECK(result != nullptr);
    CHECK(fh != nullptr) << "Crashing since read() was called on a file which was not opened.";
    return static_cast<int>(fh->Read(result, offset, static_cast<int64_t>(size), {}));
  });
}

int LowlevelAdapter::fsync(FileHandle* fh, bool datasync) {
  return RunOperation(datasync ? kOpFdatasync : kOpFsync, "", 0, false, [&](uint64_t) {
    CHECK(fh != nullptr) << "Crashing since fsync() was called on a file which was not opened.";
    // The NFS module's COMMIT comes here with the object's own descriptor, which may be
    // read-only while the client wrote through its open states' descriptors.
    fh->SyncOpenFile(datasync);
    return 0;
  });
}

int LowlevelAdapter::fallocate(FileHandle* fh, bool deallocate, int64_t offset, int64_t length) {
  return RunOperation(kOpFallocate, "", 0, false, [&](uint64_t) {
    fh->Fallocate(deallocate, offset, length, {});
    return 0;
  });
}

int LowlevelAdapter::flush(FileHandle* fh, uint64_t lock_owner) {
  return RunOperation(kOpFlush, "", 0, false, [&](uint64_t) {
    CHECK(fh != nullptr) << "Crashing since flush() was called on a file which was not opened.";
    // The data is written back even when the locks cannot be released; the caller hears of the
    // failed release after it.
    std::exception_ptr release_failure;
    try {
      fh->ReleaseLocksOfOwner(lock_owner);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Releasing the locks of owner " << lock_owner << " on " << fh->GetGlobalFileId()
                 << " in a flush failed: " << e.what();
      release_failure = std::current_exception();
    }
    fh->Flush();
    if (release_failure != nullptr) std::rethrow_exception(release_failure);
    return 0;
  });
}

int LowlevelAdapter::release(FileHandle** file_handle) {
  LatencyHistogramMetric::ScopeTimer timer(&lowlevel_release_latency);
  return RunOperation(kOpRelease, "", 0, false, [&](uint64_t) {
    CHECK(file_handle != nullptr && *file_handle != nullptr)
        << "Crashing since release() was called on a file which was not opened.";
    std::string path;
    // Close deletes the handle also when it then reports a failed flush: the caller's pointer
    // goes first, so that nothing can release it twice.
    FileHandle* handle = *file_handle;
    *file_handle = nullptr;
    handle->Close(&path);
    CheckReleasedFileVisible(path);
    return 0;
  });
}

int LowlevelAdapter::release(FileHandle** file_handle, uint64_t lock_owner) {
  // The handle is released even when the locks cannot be; the caller hears of the failed lock
  // release unless the release itself failed.
  int lock_result = 0;
  {
    const ScopedRpcRetryMode interactive(kRpcRetryInteractive, false);
    try {
      (*file_handle)->ReleaseLocksOfOwner(lock_owner);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Failed to release all locks of owner " << lock_owner << " for file "
                 << (*file_handle)->GetGlobalFileId() << " because " << e.what();
      lock_result = ConvertCurrentException("", 0, false);
    }
  }
  const int result = release(file_handle);
  return result != 0 ? result : lock_result;
}

int LowlevelAdapter::ftruncate(const std::string& volume, uint64_t ino,
                               bool clear_special_capabilities, struct stat* attr, FileHandle* fh,
                               int* attribute_lifetime) {
  uint64_t refreshed_ino = 0;
  const int result = RunOperation(kOpFtruncate, volume, ino, false, [&](uint64_t translated) {
    CHECK(fh != nullptr)
        << "Crashing since ftruncate() was executed on a file which was not opened. Id: "
        << translated;
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, translated, false, true, &access);
    fh->Truncate(attr->st_size, clear_special_capabilities,
                 [this, volume, translated](file_id_t parent_id, const std::string& name) {
                   InvalidateDirectoryEntry(volume, translated, parent_id, name);
                 });
    // A truncation to 0 may have made a new version of the file under a new id.
    refreshed_ino = HostInode(volume, translated, file_id_t(fh->GetFileId()));
    return 0;
  });
  if (result != 0) return result;
  // The truncation stands whatever the following read answers.
  getattr(volume, refreshed_ino, attr, attribute_lifetime, nullptr);
  return 0;
}

void LowlevelAdapter::CheckReleasedFileVisible(const std::string& path) {
  if (path.find("file.mdtest") == std::string::npos) return;
  const std::string joined = options_->mount_point_ + path;
  struct stat st;
  if (::stat(joined.c_str(), &st) != 0) {
    const int error_number = errno;
    LOG(ERROR) << joined << " " << ErrnoToString(error_number);
  }
}

}  // namespace norvane
