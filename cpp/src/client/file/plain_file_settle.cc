// PlainFile: the operations that settle the file as a whole: truncate, sync, flush, dropping the
// cache after a lock was granted, the object size, the size record and the size poll of an open
// file that is stat'ed. A truncate keeps the file's writes out (the write gate) for its whole
// run; syncs and flushes take turns with each other (the settle turn). A request waits for
// either only until its deadline. None of them holds a lock while its
// requests are out, so reads, and writes beside a sync or flush, go on meanwhile; their
// per-segment work runs one task per segment.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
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
#include "client/threads/request_deadline.h"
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
  // Writes wait until the truncate is done, and those in flight are waited for first.
  const GateScope writes_held(&write_gate_, CurrentRequestDeadlineMs(), WaitText("the write gate"));
  HandleLostLocks();
  last_write_time_ns_.store(GetClock()->GetSystemTimeNs());
  written_since_flush_.store(true);
  // Also at the end: a flush that ran beside the truncate must not leave the file marked as
  // flushed.
  const ScopeGuard written([this] { written_since_flush_.store(true); });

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
    TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
    for (FileSegment* segment : SegmentList()) {
      if (segment == eof_segment) continue;
      tasks.Add(
          "FileSegment::Truncate",
          [segment, new_file_size, truncate_epoch]() {
            segment->Truncate(new_file_size, truncate_epoch);
          },
          -1);
    }
    tasks.JoinAndRethrow();
  }
  file_size_updater_->SendUpdateAndWait(true);
}

void PlainFile::Sync(bool datasync) {
  LatencyHistogramMetric::ScopeTimer latency(&clientSyncLatency);
  const GateScope turn(&settle_turn_, CurrentRequestDeadlineMs(),
                       WaitText("the sync or flush that runs"));
  HandleLostLocks();
  // Taken before the segments sync, reported after it: what was written since is made durable
  // all the same, and a drop that happens meanwhile is left to the next sync. A sync that fails
  // (or runs out of the request's time) leaves it for the next one.
  std::string dropped;
  {
    MutexLock lock(&dropped_writes_mutex_);
    dropped.swap(dropped_writes_);
  }
  try {
    if (pattern_detector_ != nullptr) pattern_detector_->RecordSync();
    if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->RecordSyncOperation();
    int32_t fsync_behavior;
    {
      ReaderMutexLock segments_lock(&segments_lock_);
      fsync_behavior = fsync_behavior_;
    }
    // Set before the segments sync: a write that is not synchronous clears it again once its data
    // is in the cache, and is then left to the next sync. A failed sync leaves it cleared.
    if (!all_writes_synchronous_.exchange(true)) {
      try {
        TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
        for (FileSegment* segment : SegmentList()) {
          tasks.Add(
              "FileSegment::Sync", [segment]() { segment->Sync(); }, -1);
        }
        tasks.JoinAndRethrow();
      } catch (...) {
        all_writes_synchronous_.store(false);
        throw;
      }
    }
    if (fsync_behavior == pbrpc::ENABLE_ALWAYS ||
        (fsync_behavior == pbrpc::AS_REQUESTED && !datasync)) {
      file_size_updater_->SendUpdateAndWait(true);
    } else if (fsync_behavior == pbrpc::AS_REQUESTED) {
      // A sync of the data alone still makes a grown size known, as fdatasync does: the data it
      // made durable past the size the metadata service holds could not be read back otherwise.
      file_size_updater_->SendSizeChangeAndWait();
    }
  } catch (...) {
    if (!dropped.empty()) {
      MutexLock lock(&dropped_writes_mutex_);
      if (dropped_writes_.empty()) dropped_writes_.swap(dropped);
    }
    throw;
  }
  if (!dropped.empty()) throw PosixErrorException(dropped, EIO);
}

void PlainFile::Flush(bool blocking) {
  FlushTellingDrops(blocking, nullptr);
}

void PlainFile::FlushTellingDrops(bool blocking, bool* dropped) {
  if (!written_since_flush_.load()) {
    if (blocking) file_size_updater_->SendUpdateAndWait(true);
    return;
  }
  const GateScope turn(&settle_turn_, CurrentRequestDeadlineMs(),
                       WaitText("the sync or flush that runs"));
  // Cleared before the segments flush: a write sets it again once its data is in the cache, and
  // is then left to the next flush. A failed flush sets it again.
  if (!written_since_flush_.exchange(false)) {
    // The flush that ran before this one wrote back everything written before it started.
    if (blocking) file_size_updater_->SendUpdateAndWait(true);
    return;
  }
  bool flushed = false;
  const ScopeGuard failed([this, &flushed] {
    if (!flushed) written_since_flush_.store(true);
  });
  try {
    HandleLostLocks();
    TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
    for (FileSegment* segment : SegmentList()) {
      tasks.Add("FileSegment::Flush", [segment]() { segment->Flush(); }, -1);
    }
    tasks.JoinAndRethrow();
  } catch (const RequestDeadlineExceededException&) {
    // The write-back goes on; its data stays dirty for the next flush.
    throw;
  } catch (const NorvaneException& e) {
    if (dropped != nullptr) *dropped = true;
    // The failure goes on as it came: its kind (a service's error answer, an errno, an
    // erasure-coding code, a lost lock) decides what the caller's client is told. What runs after
    // it is logged when it fails too, not thrown in its place.
    if (dynamic_cast<const LostLockException*>(&e) != nullptr) {
      for (FileSegment* segment : SegmentList()) {
        try {
          segment->DiscardDirtyDataDueToLostLock();
        } catch (const NorvaneException& discard_error) {
          // The data stays dirty; the next flush finds the lock lost again.
          LOG(ERROR) << "Could not discard the unwritten data of " << global_file_id_
                     << " after its lock was lost: " << discard_error.what();
        }
      }
    }
    try {
      file_size_updater_->SendUpdateAndWait(blocking);
    } catch (const NorvaneException& update_error) {
      LOG(ERROR) << "Size update of " << global_file_id_ << " after a failed flush failed: "
                 << update_error.what();
    }
    throw;
  }
  file_size_updater_->SendUpdateAndWait(blocking);
  flushed = true;
}

namespace {

// The deadline of the post-lock drop: a quarter of the request's time that is left, at most a
// second, stays for its caller to give back the lock that it took for the drop when the drop
// cannot finish.
int64_t DropDeadlineMs() {
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  if (deadline_ms == kNoDeadline) return kNoDeadline;
  const int64_t left_ms = std::max<int64_t>(deadline_ms - GetClock()->GetSteadyCoarseTimeMs(), 0);
  // Never kNoDeadline: a request whose time is spent keeps a deadline that has passed.
  return std::max<int64_t>(deadline_ms - std::min<int64_t>(left_ms / 4, 1000), 1);
}

}  // namespace

void PlainFile::DropCache() {
  const ScopedRequestDeadline drop_deadline(DropDeadlineMs());
  // The flush first: what this client wrote before the lock reaches the storage services. A
  // flush that fails has dropped what it could not write (recorded for the next sync), and the
  // clean objects go all the same; one that runs out of the request's time leaves its write-backs
  // going on, and the drop could not finish either.
  bool dropped = false;
  try {
    FlushTellingDrops(false, &dropped);
  } catch (const RequestDeadlineExceededException& e) {
    LOG(WARNING) << "Post-lock handler (" << global_file_id_ << ") ran out of time: " << e.what();
    throw;
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Error in post-lock handler (" << global_file_id_ << "):" << e.what();
    if (dropped) {
      MutexLock lock(&dropped_writes_mutex_);
      if (dropped_writes_.empty()) {
        dropped_writes_ = "Data written to " + global_file_id_ +
                          " before a lock was granted could not be written back: " + e.what();
      }
    }
  }
  // A cached object that outlives the drop would serve bytes from before the lock: a drop that
  // cannot wait for a write-back in flight until its deadline throws, and the lock's caller gives
  // the lock back and answers "later".
  async_tasks_.Join();
  for (FileSegment* segment : SegmentList()) segment->DropCache();
  // The coded segments' EC state is fetched again as well: one from before the lock may still
  // name a stripe valid that a commit made since has left behind, and a read would then decode
  // bytes older than the lock. A fetch that runs out of time fails the drop as above; other
  // failures leave the state for the next access to fetch.
  try {
    UpdateEcState();
  } catch (const RequestDeadlineExceededException& e) {
    LOG(WARNING) << "Post-lock handler (" << global_file_id_ << ") ran out of time: " << e.what();
    throw;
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

void PlainFile::UpdateFileSizeFromStorage(const pbrpc::OSDWriteResponse& metadata_size) {
  for (FileSegment* segment : SegmentList()) {
    segment->AllowFileSize(metadata_size.size_in_bytes(), metadata_size.truncate_epoch());
  }
  if (!ShouldPollFileSize().first) return;
  clientFilePollFileSize.Increment();
  // A storage service that does not answer at once fails the poll instead of holding the stat.
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  try {
    const std::vector<FileSegment*> segments = SegmentList();
    if (segments.size() >= 2) {
      TaskGroupWithException tasks(GetSegmentsExecutor(), OperationContext::Get());
      for (FileSegment* segment : segments) {
        tasks.Add("FileSegment::UpdateFileSizeFromStorage",
                  [segment]() { segment->UpdateFileSizeFromStorage(); }, -1);
      }
      tasks.JoinAndRethrow();
    } else if (segments.size() == 1) {
      segments[0]->UpdateFileSizeFromStorage();
    }
  } catch (const NorvaneException&) {
    LOG(INFO) << "Could not poll file size of " << global_file_id_ << ". Will be retried";
    clientFilePollFileSizeFailed.Increment();
  }
}

}  // namespace norvane
