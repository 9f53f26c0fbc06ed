// PlainFile: reads, writes and prefetches. A request is cut into pieces at segment borders; holes
// between segments are served here (zeros, no storage request), every other piece goes to its
// FileSegment. Asynchronous pieces report into one WaitOnCallbacks, whose completion hands the
// caller the total.

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/file/advisory_lock_manager.h"
#include "client/file/file_constants.h"
#include "client/file/file_size_updater.h"
#include "client/file/implicit_lock_release.h"
#include "client/file/plain_file.h"
#include "client/io/credentials_holder.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/readahead/pattern_detector.h"
#include "client/readahead/pattern_detector_ng.h"
#include "client/segment/file_segment.h"
#include "client/segment/wait_on_callbacks.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

namespace {

// Ranges are compared by subtracting their size from this limit, since adding an offset and a size
// could overflow before the comparison is made.
constexpr int64_t kLargestOffset = std::numeric_limits<int64_t>::max();

// Set while this thread runs StartPrefetchObject: a prefetch completion that runs then is inside
// the window detector's prefetch callback, which holds the detector's mutex.
thread_local bool inside_prefetch_start = false;

// A waiter whose completion gives `completion` the sum of the collected values in 32 bits.
std::shared_ptr<WaitOnCallbacks<long>> SummingWaiter(FileIO::IoCompletion completion) {
  // The waiter is shared: the request and the callback of each asynchronous piece hold it, and
  // each piece appends its own count. The sum is built in the wider type and narrowed once, at the
  // end.
  return WaitOnCallbacks<long>::Create([completion = std::move(completion)](
                                           const std::vector<long>& values) {
    long sum = 0;
    for (long value : values) sum += value;
    completion(static_cast<int32_t>(sum));
  });
}

// Refuses a range that a caller cannot mean: negative, or passing the largest offset.
void CheckRange(const Range& range, const char* operation) {
  // The order of the tests matters: once the size is known not to be negative, the subtraction
  // cannot overflow. With a begin of the largest offset minus 10, a size of 10 passes and ends
  // exactly at the limit, while a size of 11 is refused.
  if (range.Begin() < 0 || range.size() < 0 || range.Begin() > kLargestOffset - range.size()) {
    throw PosixErrorException(std::string(operation) + ": invalid range {" +
                                  std::to_string(range.Begin()) + "," +
                                  std::to_string(range.size()) + "}",
                              EINVAL);
  }
}

// The end of the piece that starts at `pos` of a request ending at `end`.
int64_t PieceEnd(const PlainFile::SegmentLookup& lookup, int64_t pos, int64_t end) {
  (void)pos;
  // With a segment [0,1000) and the next one at 3000, a request for [500,4000) is cut at 1000,
  // then at 3000, then at its own end or that segment's. A segment found ends after the position
  // and `next` starts after it, so each piece has at least one byte and the callers' loops
  // advance.
  if (lookup.segment != nullptr) return std::min(end, lookup.segment->GetRange().End());
  if (lookup.next != nullptr) return std::min(end, lookup.next->GetStartOffset());
  return end;
}

// NO_LOCKING is not among these modes; Write handles it separately, for blocks that a byte-range
// lock covers only in part.
bool UsesImplicitIoLocks(int32_t mode) {
  return mode == pbrpc::IO_NON_BLOCKING || mode == pbrpc::IO_BLOCKING;
}

}  // namespace

void PlainFile::RequireDataAccess(const char* operation) const {
  if (no_data_access_) {
    throw PosixErrorException(std::string(operation) + ": !no_data_access_: file " +
                                  global_file_id_ + " was opened without data access",
                              EBADF);
  }
}

void PlainFile::HandleLostLocks() {
  norvane::HandleLostLocks(lock_manager_, lost_lock_behavior_.load(), global_file_id_);
}

// Without a completion the return value is the number of bytes read. With one, the total reaches
// the caller through the waiter, which also receives counts that are corrected only when a piece
// finishes.
int32_t PlainFile::Read(ReadResultView* destination, const Range& range, bool direct_io,
                        IoCompletion completion, uint64_t stream_key) {
  TraceScope trace("PlainFile::read::begin", "PlainFile::read::end");
  RequireDataAccess("Read");
  CheckRange(range, "Read");
  if (destination == nullptr || destination->size() < range.size()) {
    throw PosixErrorException("Read: destination smaller than the range", EINVAL);
  }
  LatencyHistogramMetric::ScopeTimer latency(&clientReadLatency);
  // No gate: a read never waits for a truncate, sync or flush of the file, each of whose
  // segments keeps its data consistent for readers while it changes.
  clientReadSize.Add(range.size(), 1);
  HandleLostLocks();

  std::shared_ptr<WaitOnCallbacks<long>> waiter;
  if (completion) waiter = SummingWaiter(std::move(completion));

  ImplicitLockRelease implicit_lock;
  const int32_t locking_mode = implicit_locking_mode_.load();
  // The lock is held by a local of this call and so cannot cover pieces that finish after the
  // return; that is why only reads without a completion take it. IO_BLOCKING waits for a
  // conflicting lock, IO_NON_BLOCKING does not.
  if (!waiter && UsesImplicitIoLocks(locking_mode) && lock_manager_ != nullptr &&
      range.size() > 0) {
    const Range r = GetBlockAlignedRange(range.Begin(), range.size());
    implicit_lock.Hold(lock_manager_,
                       lock_manager_->SetImplicitLock(r.Begin(), r.size(), false,
                                                      locking_mode == pbrpc::IO_BLOCKING));
  }
  std::shared_ptr<CacheConfiguration> configuration;
  {
    // The shared pointer is copied under the lock and used after it: a reconfiguration may replace
    // the member meanwhile, and the copy keeps the old configuration alive without holding up the
    // segment list.
    ReaderMutexLock segments_lock(&segments_lock_);
    configuration = cache_configuration_;
  }
  // A read under an implicit lock goes direct even if the caller did not ask for it, because
  // cached data may be older than the lock.
  const bool direct =
      (configuration != nullptr && configuration->UseDirectIo(direct_io)) || implicit_lock.held();

  const int64_t started_ns = GetClock()->GetSteadyTimeNs();
  // Only the second-generation detector takes the read's duration; a promise costs an
  // allocation and, when set, a system call.
  std::optional<std::promise<int64_t>> duration;
  AccessPattern pattern = AccessPattern::Random;
  // Direct reads are not recorded, so they neither start read-ahead nor disturb the history of the
  // cached ones; their pattern stays Random.
  if (!direct) {
    if (pattern_detector_ != nullptr) {
      pattern = pattern_detector_->RecordRead(range.Begin(), range.size());
    } else if (pattern_detector_ng_ != nullptr) {
      // The future is handed over before the read has run and gets its value after the loop. If
      // the loop throws, the promise is destroyed unset and the future ends with a broken-promise
      // error, so nobody waits on it forever.
      PatternDetectorNg::ReadOperationResult result =
          pattern_detector_ng_->RecordReadOperation(stream_key, range,
                                                    duration.emplace().get_future());
      pattern = result.access_pattern;
      if (result.prefetch.HasSubOperation() && !prefetching_disabled_.load()) {
        StartPrefetchRange(std::move(result.prefetch));
      }
    }
  }

  const int64_t end = range.End();
  int32_t bytes = 0;
  for (int64_t pos = range.Begin(); pos < end;) {
    // A read never creates a segment. Whether an absent one may be remembered depends on the
    // caller's `direct_io`, not on the derived `direct`, so an implicit lock alone does not change
    // it.
    const SegmentLookup lookup = GetAndFetchSegment(pos, false, false, !direct_io);
    const int64_t piece_end = PieceEnd(lookup, pos, end);
    const int64_t piece_size = piece_end - pos;
    ReadResultView piece_view(destination, pos - range.Begin(), piece_size);
    if (lookup.segment == nullptr) {
      piece_view.AddZeros(0, piece_size);
      // A hole has no segment that could report where the data ends, so the file's own size record
      // decides: a piece that starts at or behind the end of the file adds nothing to the count.
      const int64_t size = GetOwnFileSizeRecord().logical_size_in_bytes();
      const int64_t counted = pos < size ? piece_size : 0;
      if (waiter) waiter->Append(counted);
      bytes += static_cast<int32_t>(counted);
    } else {
      FileSegment::IoCallback piece_callback;
      if (waiter) {
        // A negative report is passed on unchanged. A short one is replaced by the bytes up to the
        // end of the file: for the piece [100,200) and a report of 20, a file size of 150 gives
        // 50, a size of 500 gives 100 and a size of 80 gives 0. The size is read when the piece
        // finishes, through `this`, so the file must outlive its pending reads.
        piece_callback = [this, waiter, pos, piece_end, piece_size](int64_t reported) {
          int64_t value = static_cast<int32_t>(reported);
          if (value >= 0 && value < piece_size) {
            const int64_t size = GetOwnFileSizeRecord().logical_size_in_bytes();
            value = std::max<int64_t>(0, std::min(size, piece_end) - pos);
          }
          waiter->Append(value);
        };
      }
      const int64_t n = lookup.segment->Read(Range(pos, piece_size), piece_view, direct,
                                             std::move(piece_callback), pattern);
      int64_t counted = n;
      // When the file goes on behind the piece, a short count means a gap within the file and not
      // its end, so the piece counts in full: 10 bytes from [0,64) of a file of 200 bytes count as
      // 64.
      if (!waiter && n < piece_size &&
          piece_end < GetOwnFileSizeRecord().logical_size_in_bytes()) {
        counted = piece_size;
      }
      bytes += static_cast<int32_t>(counted);
    }
    pos = piece_end;
  }
  // For a read with a completion this covers the time to start the pieces, not the time until
  // their data has arrived.
  if (duration) duration->set_value(GetClock()->GetSteadyTimeNs() - started_ns);
  return bytes;
}

// The checks and the byte-range lock come before the write gate, so a write that waits for another
// lock holder does not keep a truncate waiting. The segments are looked up only inside the gate,
// after any truncate that held it.
int32_t PlainFile::Write(const char* data, const Range& range, bool synchronous, bool direct_io,
                         IoCompletion completion, bool deallocate, bool, uint64_t stream_key) {
  RequireDataAccess("Write");
  CheckRange(range, "Write");
  // A deallocation carries no data: the range reads as zeros afterwards.
  if (data == nullptr && range.size() > 0 && !deallocate) {
    throw PosixErrorException("Write: no data for the range", EINVAL);
  }
  TraceScope trace("FileIO::Write::begin", "FileIO::Write::end");
  LatencyHistogramMetric::ScopeTimer latency(&clientWriteLatency);
  clientWriteSize.Add(range.size(), 1);
  // An empty write ends here, with its completion run on the calling thread, before any lock, gate
  // or mark. The code below relies on at least one byte, for instance where it looks up the
  // segment of the last one.
  if (range.size() == 0) {
    if (completion) completion(0);
    return 0;
  }

  const RpcRetryMode retry_mode = GetCurrentRpcRetryMode();
  const bool may_not_wait_for_quota =
      retry_mode == kRpcRetryForeverUnlessFull || retry_mode == kRpcRetryInteractive ||
      retry_mode == kRpcRetryOnlyRedirect || retry_mode == kRpcRetryNever;
  // In these retry modes a write that would extend the file fails at once when the capability
  // forbids extending. Writes within the present size still pass: with a size of 1000, [900,1000)
  // goes on and [900,1001) gets EDQUOT.
  if (may_not_wait_for_quota &&
      range.End() > GetOwnFileSizeRecord().logical_size_in_bytes() &&
      credentials_holder_->GetAccessMode() == pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) {
    throw PosixErrorException("Out of quota", EDQUOT);
  }

  bool partially_locked = false;
  // A file with a uniform layout has one block size, taken from the descriptor or, when that has
  // none, from the first segment. In a mixed layout the two ends of the range may lie in segments
  // with different block sizes and are tested separately.
  if (!is_mixed_layout_.load()) {
    if (lock_manager_ != nullptr) {
      int64_t block_size;
      {
        ReaderMutexLock segments_lock(&segments_lock_);
        block_size = file_storage_descriptor_.on_disk_format().block_size_bytes();
        if (block_size <= 0 && !segments_.empty()) block_size = segments_[0]->GetBlockSize();
      }
      partially_locked =
          lock_manager_->CheckIfBlockIsPartiallyLocked(range.Begin(), range.size(), block_size);
    }
  } else {
    partially_locked = CheckIfFirstOrLastSegmentBlockPartiallyLocked(range);
  }

  ImplicitLockRelease implicit_lock;
  const int32_t locking_mode = implicit_locking_mode_.load();
  // Under NO_LOCKING the lock is taken only when a block is partly locked, and the write then
  // waits for it; IO_NON_BLOCKING is the one mode here that does not wait. As in Read, a request
  // with a completion takes none, since the lock belongs to this call.
  if (!completion && lock_manager_ != nullptr &&
      (UsesImplicitIoLocks(locking_mode) ||
       (locking_mode == pbrpc::NO_LOCKING && partially_locked))) {
    const Range r = GetBlockAlignedRange(range.Begin(), range.size());
    const bool wait = locking_mode == pbrpc::NO_LOCKING || locking_mode == pbrpc::IO_BLOCKING;
    implicit_lock.Hold(lock_manager_,
                       lock_manager_->SetImplicitLock(r.Begin(), r.size(), true, wait));
    // Blocks cached before the lock was granted may be outdated by now.
    DropCache();
  }

  // If the deadline passes here, the write fails before it has marked the file or touched a
  // segment. The scope is declared before the `marked` guard and therefore ends after it, so
  // whoever closes the gate next finds the marks already set.
  const SharedGateScope passing(&write_gate_, CurrentRequestDeadlineMs(),
                                WaitText("the write gate"));
  last_write_time_ns_.store(GetClock()->GetSystemTimeNs());

  const int32_t detected = pattern_detector_ != nullptr
                               ? pattern_detector_->GetWriteSyncInterleavePattern()
                               : pattern_detector_ng_->GetWriteSyncInterleavePattern();
  // A write the caller did not ask to be synchronous becomes so when the detector sees writes and
  // syncs alternating.
  const bool effectively_synchronous = synchronous || detected == kWriteSyncInterleaved;
  std::shared_ptr<CacheConfiguration> configuration;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    configuration = cache_configuration_;
  }
  const bool direct =
      (configuration != nullptr && configuration->UseDirectIo(direct_io)) || implicit_lock.held();

  // Marked once the data is in the segments (and on any way out after that): a sync or flush
  // that clears the marks while this write runs then leaves it to the next one.
  const ScopeGuard marked([this, effectively_synchronous] {
    written_since_flush_.store(true);
    if (!effectively_synchronous) all_writes_synchronous_.store(false);
  });
  // The marks are also set up front, so that a sync starting while the pieces are under way does
  // not take the file for unwritten.
  written_since_flush_.store(true);
  if (!effectively_synchronous) {
    all_writes_synchronous_.store(false);
    clientFileWriteOperations.Increment();
  } else if (synchronous) {
    clientFileWriteOperationsSync.Increment();
  } else {
    clientFileWriteOperationsSyncEffective.Increment();
  }
  HandleLostLocks();

  std::shared_ptr<WaitOnCallbacks<long>> waiter;
  if (completion) waiter = SummingWaiter(std::move(completion));

  const AccessPattern pattern =
      pattern_detector_ != nullptr
          ? pattern_detector_->RecordWrite(range.Begin(), range.size(), direct)
          : pattern_detector_ng_->RecordWriteOperation(stream_key, range, direct);
  const int64_t end = range.End();
  for (int64_t pos = range.Begin(); pos < end;) {
    // Missing segments are created, and truncated when new, except for a deallocation: a hole
    // already reads as zeros, so there is nothing to release and the piece is skipped.
    const SegmentLookup lookup = GetAndFetchSegment(pos, !deallocate, true, false);
    const int64_t piece_end = PieceEnd(lookup, pos, end);
    if (lookup.segment == nullptr) {
      // Only a deallocating write looks up without creating the segment.
      CHECK(deallocate) << "deallocate" << "Range{" << pos << "," << piece_end - pos << "}";
      pos = piece_end;
      continue;
    }
    FileSegment::IoCallback piece_callback;
    if (waiter) {
      piece_callback = [waiter](int64_t reported) {
        waiter->Append(static_cast<int32_t>(reported));
      };
    }
    lookup.segment->Write(Range(pos, piece_end - pos), data + (pos - range.Begin()),
                          effectively_synchronous, direct, std::move(piece_callback), deallocate,
                          pattern);
    pos = piece_end;
  }
  // Gives up this call's share of the waiter; the callbacks handed to the segments keep theirs.
  waiter.reset();
  file_size_updater_->MarkModified();
  if (!direct) UpdateWriteSyncPattern();
  return static_cast<int32_t>(range.size());
}

// Works only on segments already present and adds up what they report as covered. It must not wait
// or ask the metadata service, because the detector's mutex is held around the whole call.
int64_t PlainFile::StartPrefetchObject(const Range& range) {
  struct InsidePrefetchStart {
    InsidePrefetchStart() { inside_prefetch_start = true; }
    ~InsidePrefetchStart() { inside_prefetch_start = false; }
  } inside;
  PatternDetector* detector = pattern_detector_.get();
  const int64_t begin = range.Begin();
  // A shared pointer runs its deleter even for a null pointer, so this one serves as a counter:
  // the object is reported finished once the last piece callback and this function have dropped
  // their copies. It is declared after `inside` and so destroyed before it; the other way round, a
  // last release here would find the flag cleared and take the detector's mutex a second time on
  // the same thread.
  std::shared_ptr<void> done(nullptr, [detector, begin](void*) {
    if (inside_prefetch_start) {
      detector->PrefetchFinishedUnmutexed(begin);
    } else {
      detector->PrefetchFinished(begin);
    }
  });
  int64_t total = 0;
  try {
    const int64_t end = range.End();
    for (int64_t pos = range.Begin(); pos < end;) {
      const SegmentLookup lookup = FindSegmentForPrefetch(pos);
      const int64_t piece_end = PieceEnd(lookup, pos, end);
      if (lookup.segment == nullptr) {
        detector->PrefetchFinishedUnmutexed(pos);
      } else {
        total += lookup.segment->Prefetch(Range(pos, piece_end - pos),
                                          [done](int64_t) { (void)done; });
      }
      pos = piece_end;
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
    // Zero is returned even if earlier pieces were started; their callbacks still hold `done` and
    // report the object when they finish.
    return 0;
  }
  return total;
}

// Unlike StartPrefetchObject, this may ask the metadata service for a segment. Holes are skipped,
// and a failure is only logged, because the read that needs the data fetches it itself.
void PlainFile::StartPrefetchRange(PrefetchOperation::Range prefetch_range) {
  const Range relative = prefetch_range.GetRelativeRange();
  try {
    const int64_t end = relative.End();
    for (int64_t pos = relative.Begin(); pos < end;) {
      const SegmentLookup lookup = GetAndFetchSegment(pos, false, false, true);
      const int64_t piece_end = PieceEnd(lookup, pos, end);
      if (lookup.segment != nullptr) {
        const int64_t piece_size = piece_end - pos;
        // The piece is given twice, relative to its segment and in file offsets: with a segment
        // starting at 1000, a piece of 300 bytes at 1200 becomes (200,300) and (1200,300). The
        // result is either the sub-range or an error text, which marks the parent range as failed.
        std::variant<PrefetchOperation::Range, std::string> sub = prefetch_range.CreateSubRange(
            Range(pos - lookup.segment->GetStartOffset(), piece_size), Range(pos, piece_size));
        if (std::holds_alternative<PrefetchOperation::Range>(sub)) {
          lookup.segment->PrefetchRange(std::get<PrefetchOperation::Range>(std::move(sub)));
        } else {
          prefetch_range.SetFailed(std::get<std::string>(sub));
        }
      }
      pos = piece_end;
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
  }
}

Range PlainFile::GetBlockAlignedRange(int64_t begin, int64_t size) {
  // The lookups here ask for creation, so their segments are used without a null test.
  const SegmentLookup first = GetAndFetchSegment(begin, true, true, false);
  const Range r1 = first.segment->GetBlockAlignedRange(begin, size);
  if (r1.End() >= begin + size) return r1;
  const SegmentLookup last = GetAndFetchSegment(begin + size, true, true, false);
  const int64_t last_start = last.segment->GetStartOffset();
  const Range r2 = last.segment->GetBlockAlignedRange(last_start, begin + size - last_start);
  // The last segment's part is measured from that segment's start. If the first range begins at 0,
  // the last segment starts at 1024 with 64-byte blocks and the request ends at 1100, the 76 bytes
  // there grow to 128 and the result is [0,1152).
  return Range(r1.Begin(), last_start + r2.size() - r1.Begin());
}

bool PlainFile::CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range) {
  FileSegment* s1 = GetAndFetchSegment(range.Begin(), true, true, false).segment;
  // The last byte is at `End() - 1`, so the range must not be empty.
  FileSegment* s2 = GetAndFetchSegment(range.End() - 1, true, true, false).segment;
  {
    ReaderMutexLock segments_lock(&segments_lock_);
    CHECK(!segments_.empty()) << "file_layout.segment_size() > 0";
  }
  if (lock_manager_ == nullptr) return false;
  if (s1 == s2) {
    return lock_manager_->CheckIfBlockIsPartiallyLocked(range.Begin(), range.size(),
                                                        s1->GetBlockSize());
  }
  // Only the two ends are tested, each with its own segment's block size. For [900,2300) over
  // segments of 1000 bytes these are [900,1000) and [2000,2300); the segment between them is
  // covered completely.
  if (lock_manager_->CheckIfBlockIsPartiallyLocked(
          range.Begin(), s1->GetRange().End() - range.Begin(), s1->GetBlockSize())) {
    return true;
  }
  return lock_manager_->CheckIfBlockIsPartiallyLocked(
      s2->GetStartOffset(), range.End() - s2->GetStartOffset(), s2->GetBlockSize());
}

void PlainFile::UpdateWriteSyncPattern() {
  std::shared_ptr<CacheConfiguration> configuration;
  {
    // Taken and released before `state_mutex_`, in keeping with the file's lock order.
    ReaderMutexLock segments_lock(&segments_lock_);
    configuration = cache_configuration_;
  }
  const int32_t p = pattern_detector_ != nullptr
                        ? pattern_detector_->GetWriteSyncInterleavePattern()
                        : pattern_detector_ng_->GetWriteSyncInterleavePattern();
  MutexLock lock(&state_mutex_);
  // The gauges and the configuration change only when the pattern does. Comparing and storing it
  // under one lock keeps two concurrent writes from counting the same change twice.
  if (p == write_sync_pattern_) return;
  if (write_sync_pattern_ == kWriteSyncUndecided) clientFileCurrentWriteUndecided.DecrementBy(1);
  if (write_sync_pattern_ == kWriteSyncUnsynced) clientFileCurrentWriteNonsync.DecrementBy(1);
  if (write_sync_pattern_ == kWriteSyncInterleaved) clientFileCurrentWriteSync.DecrementBy(1);
  // An undecided pattern leaves the forced synchronous writes as the last decided one set them.
  if (configuration != nullptr) {
    if (p == kWriteSyncUnsynced) configuration->ClearForceSyncWrites();
    if (p == kWriteSyncInterleaved) configuration->SetForceSyncWrites();
  }
  if (p == kWriteSyncUndecided) clientFileCurrentWriteUndecided.IncrementBy(1);
  if (p == kWriteSyncUnsynced) clientFileCurrentWriteNonsync.IncrementBy(1);
  if (p == kWriteSyncInterleaved) clientFileCurrentWriteSync.IncrementBy(1);
  write_sync_pattern_ = p;
}

// ---- Small operations.

void PlainFile::DeleteFileData() {
  // The deletion limiter may wait for room: without segments_lock_.
  for (FileSegment* segment : SegmentList()) {
    segment->DeleteFileData(osd_client_factory_, delete_file_limiter_);
  }
}

void PlainFile::SetMtime(int64_t mtime_ns) {
  // The given time replaces the last write time even when it is the earlier of the two.
  last_write_time_ns_.exchange(mtime_ns);
  file_size_updater_->SetMtime(mtime_ns);
}

void PlainFile::ClearCacheConfigurationFlag() {
  // The cache configuration keeps no flag that this clears: every run-time flag it has is
  // switched by its own operation.
}

void PlainFile::ForgetFileHandle(const void* file_handle) {
  // Only this detector is given a stream key with each read and write; the classic one records
  // offsets and sizes without telling streams apart.
  if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->ForgetFileHandle(file_handle);
}

bool PlainFile::HasBeenOpenedForWriting() {
  MutexLock lock(&state_mutex_);
  return opened_for_writing_;
}

int PlainFile::GetNumberOfLocks() {
  return lock_manager_ != nullptr ? lock_manager_->GetNumberOfLocks() : 0;
}

}  // namespace norvane
