// PlainFile: the operations that settle the file as a whole: truncate, sync, flush, dropping the
// cache after a lock was granted, the object size, the size record and the size poll of an open
// file that is stat'ed. Truncate, sync and flush hold `io_barrier_` exclusively, so no read,
// write or prefetch of the file runs meanwhile; their per-segment work runs one task per segment.

#include <cerrno>
#include <memory>
#include <string>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/file/advisory_lock_manager.h"
#include "client/file/file_constants.h"
#include "client/file/file_size_updater.h"
#include "client/file/implicit_lock_release.h"
#include "client/file/plain_file.h"
#include "client/log/logging.h"
#include "client/readahead/pattern_detector.h"
#include "client/readahead/pattern_detector_ng.h"
#include "client/segment/file_segment.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

void PlainFile::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  if (new_file_size < 0) {
    throw PosixErrorException("Truncate: new_file_size >= 0 has failed: " +
                                  std::to_string(new_file_size),
                              EINVAL);
  }
  RequireDataAccess("Truncate");
  WriterMutexLock barrier(&io_barrier_);
  HandleLostLocks();
  last_write_time_ns_.store(GetClock()->GetSystemTimeNs());
  written_since_flush_.store(true);

  ImplicitLockRelease implicit_lock;
  const int32_t locking_mode = implicit_locking_mode_.load();
  if ((locking_mode == pbrpc::IO_NON_BLOCKING || locking_mode == pbrpc::IO_BLOCKING) &&
      lock_manager_ != nullptr) {
    implicit_lock.Hold(lock_manager_, lock_manager_->SetImplicitLock(
                                          0, -1, true, locking_mode == pbrpc::IO_BLOCKING));
  }

  FileSegment* eof_segment =
      GetAndFetchSegment(new_file_size > 0 ? new_file_size - 1 : 0, true, false, false).segment;
  CHECK(eof_segment != nullptr) << "new_eof_segment != nullptr";
  eof_segment->Truncate(new_file_size, truncate_epoch);
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
    for (const auto& segment : segments_) {
      if (segment.get() == eof_segment) continue;
      FileSegment* raw = segment.get();
      tasks.Add(
          "FileSegment::Truncate",
          [raw, new_file_size, truncate_epoch]() { raw->Truncate(new_file_size, truncate_epoch); },
          -1);
    }
    tasks.JoinAndRethrow();
  }
  file_size_updater_->SendUpdateAndWait(true);
}

void PlainFile::Sync(bool datasync) {
  LatencyHistogramMetric::ScopeTimer latency(&clientSyncLatency);
  WriterMutexLock barrier(&io_barrier_);
  HandleLostLocks();
  if (pattern_detector_ != nullptr) pattern_detector_->RecordSync();
  if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->RecordSyncOperation();
  int32_t fsync_behavior;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    fsync_behavior = fsync_behavior_;
    if (!all_writes_synchronous_.load()) {
      TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
      for (const auto& segment : segments_) {
        FileSegment* raw = segment.get();
        tasks.Add("FileSegment::Sync", [raw]() { raw->Sync(); }, -1);
      }
      tasks.JoinAndRethrow();
    }
  }
  if (fsync_behavior == pbrpc::ENABLE_ALWAYS ||
      (fsync_behavior == pbrpc::AS_REQUESTED && !datasync)) {
    file_size_updater_->SendUpdateAndWait(true);
  }
  all_writes_synchronous_.store(true);
}

void PlainFile::Flush(bool blocking) {
  if (!written_since_flush_.load()) {
    if (blocking) file_size_updater_->SendUpdateAndWait(true);
    return;
  }
  WriterMutexLock barrier(&io_barrier_);
  try {
    HandleLostLocks();
    ReaderMutexLock segments_lock(&segments_lock_);
    TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
    for (const auto& segment : segments_) {
      FileSegment* raw = segment.get();
      tasks.Add("FileSegment::Flush", [raw]() { raw->Flush(); }, -1);
    }
    tasks.JoinAndRethrow();
  } catch (const RequestDeadlineExceededException&) {
    // The write-back goes on; its data stays dirty for the next flush.
    throw;
  } catch (const PosixErrorException& e) {
    file_size_updater_->SendUpdateAndWait(blocking);
    throw PosixErrorException(e.what(), e.GetErrno());
  } catch (const NorvaneException& e) {
    if (std::string(e.what()).find("Lost lock") != std::string::npos) {
      ReaderMutexLock segments_lock(&segments_lock_);
      for (const auto& segment : segments_) segment->DiscardDirtyDataDueToLostLock();
    }
    file_size_updater_->SendUpdateAndWait(blocking);
    throw NorvaneException(e.what());
  }
  file_size_updater_->SendUpdateAndWait(blocking);
  written_since_flush_.store(false);
}

void PlainFile::DropCache() {
  try {
    Flush(false);
    async_tasks_.Join();
    {
      ReaderMutexLock segments_lock(&segments_lock_);
      for (const auto& segment : segments_) segment->DropCache();
    }
    UpdateEcState();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Error in post-lock handler (" << global_file_id_ << "):" << e.what();
  }
}

int64_t PlainFile::GetObjectSize() {
  if (is_mixed_layout_.load()) {
    throw PosixErrorException(
        "GetObjectSize not supported on mixed file layout file " + global_file_id_, EOPNOTSUPP);
  }
  ReaderMutexLock segments_lock(&segments_lock_);
  if (segments_.empty()) {
    throw PosixErrorException("GetObjectSize on unconfigured file " + global_file_id_, EIO);
  }
  return segments_[0]->GetObjectSize();
}

PlainFile::FileSizeRecord PlainFile::GetFileSizeRecord() { return GetOwnFileSizeRecord(); }

void PlainFile::UpdateFileSizeFromStorage() {
  if (!ShouldPollFileSize().first) return;
  clientFilePollFileSize.Increment();
  // A storage service that does not answer at once fails the poll instead of holding the stat.
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  try {
    ReaderMutexLock segments_lock(&segments_lock_);
    if (segments_.size() >= 2) {
      TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
      for (const auto& segment : segments_) {
        FileSegment* raw = segment.get();
        tasks.Add("FileSegment::UpdateFileSizeFromStorage",
                  [raw]() { raw->UpdateFileSizeFromStorage(); }, -1);
      }
      tasks.JoinAndRethrow();
    } else if (segments_.size() == 1) {
      segments_[0]->UpdateFileSizeFromStorage();
    }
  } catch (const NorvaneException&) {
    LOG(INFO) << "Could not poll file size of " << global_file_id_ << ". Will be retried";
    clientFilePollFileSizeFailed.Increment();
  }
}

}  // namespace norvane
