// The path adapter's operations on an open file handle: data, flush and sync, release, POSIX
// byte-range locks and the push of a file's size. They work on the handle an open returned; no
// path is resolved.

#include <cerrno>
#include <memory>
#include <string>

#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/posix/highlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/file_handle.h"

namespace norvane {

int HighlevelAdapter::read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh,
                           IoCallback& callback) {
  CHECK(result != nullptr) << "result != nullptr";
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since read() was called on a file which was "
                          "not opened.";
  return static_cast<int>(RunOperation(kOpRead, [&]() -> int64_t {
    return fh->Read(result, offset, static_cast<int64_t>(size), callback);
  }));
}

int64_t HighlevelAdapter::write(const char* buf, uint64_t size, int64_t offset, bool synchronous,
                                FileHandle* fh, IoCallback& callback) {
  CHECK(buf != nullptr) << "buf != nullptr";
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since write() was executed on a file which "
                          "was not opened.";
  return RunOperation(kOpWrite, [&]() -> int64_t {
    return fh->Write(buf, offset, static_cast<int64_t>(size), synchronous, false, callback);
  });
}

int HighlevelAdapter::flush(FileHandle* fh) {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since flush() was called on a file which was "
                          "not opened.";
  return static_cast<int>(RunOperation(kOpFlush, [&]() -> int64_t {
    fh->Flush();
    return 0;
  }));
}

int HighlevelAdapter::fsync(const char* path, FileHandle* fh, bool datasync) {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since fsync() was called on a file which was "
                          "not opened. Path: "
                       << (path != nullptr ? path : "");
  return static_cast<int>(RunOperation(datasync ? kOpFdatasync : kOpFsync, [&]() -> int64_t {
    fh->Sync(datasync);
    return 0;
  }));
}

int HighlevelAdapter::release(uint64_t lock_owner, FileHandle** file_handle) {
  CHECK(file_handle != nullptr && *file_handle != nullptr)
      << "file_handle != nullptr: Crashing since release() was called on a file which was not "
         "opened.";
  return static_cast<int>(RunOperation(kOpRelease, [&]() -> int64_t {
    FileHandle* fh = *file_handle;
    try {
      ScopedRpcRetryMode interactive(kRpcRetryInteractive, false);
      fh->ReleaseLocksOfOwner(lock_owner);
    } catch (const NorvaneException& e) {
      // The handle is closed all the same.
      LOG(WARNING) << "Failed to release all locks of owner " << lock_owner << " for file "
                   << fh->GetGlobalFileId() << " because " << e.what();
    }
    // Close deletes the handle also when it then reports a failed flush.
    *file_handle = nullptr;
    fh->Close(nullptr);
    return 0;
  }));
}

int HighlevelAdapter::lock(const char* path, FileHandle* fh, uint64_t lock_owner, int cmd,
                           struct flock* lock) {
  (void)path;
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since lock() was called on a file which was "
                          "not opened.";
  CHECK(lock != nullptr) << "lock != nullptr";
  return static_cast<int>(RunOperation(kOpLock, [&]() -> int64_t {
    if ((cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW) && lock->l_len < -1) {
      // A range before l_start is not offered; the file layer must not see a negative length.
      LOG(ERROR) << "Tried locking a file range for file " << fh->GetGlobalFileId()
                 << " with an offset that is outside of the possible range. "
                 << " Returning -EINVAL. ";
      return -EINVAL;
    }
    return ApplyFlock(fh, lock_owner, cmd, lock, {});
  }));
}

int64_t HighlevelAdapter::MaybePushFileSizeToMetadata(FileHandle* fh) {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since MaybePushFileSizeToMetadata() was "
                          "called on a file which was not opened.";
  return ConvertFailures([&]() -> int64_t { return fh->ValidateFileSize(); });
}

}  // namespace norvane
