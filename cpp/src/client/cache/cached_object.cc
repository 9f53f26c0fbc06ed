/*
 * Carries the part of a cached object that does not depend on how its bytes are stored: locking,
 * waiting, reference counting, memory charging, snapshots and the load protocol. Public entry
 * points take the object's mutex, wait for a load that stands in their way, and pass on to the
 * virtual methods of the whole-object or per-block subclass. A load runs from ReadBlocksFromOSD
 * through ReadDataToCache to the subclass's AbsorbReadResponse, and the mutex is free only while
 * the request is out. The in-flight flags, the dirty marks and one shared condition variable keep
 * readers, writers and write-backs apart during that gap.
 */
#include "client/cache/cached_object.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "client/cache/storage_message_arena.h"
#include "client/cache/stripe_errors.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/block_data.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/sync/scoped_mutex_release.h"
#include "client/threads/trace.h"

namespace norvane {

// Reads the timer and the target once each, so the logged time is the one that was compared and
// the log line and the metric name the same target.
void WarnIfSlowIo(RpcChannel* channel, const google::protobuf::Message& request,
                  const std::string& operation, int64_t size, bool direct, bool sync,
                  const RpcControl& control, const LatencyHistogramMetric::ScopeTimer& timer) {
  if (control.GetPriority() < 0 || !control.FirstAttemptWasSuccessful()) return;
  const int64_t elapsed_ms = timer.ElapsedMillis();
  // The threshold is in seconds and must be exceeded: with a threshold of 2, a request of 2000 ms
  // stays silent and one of 2001 ms is reported.
  if (elapsed_ms <= int64_t{slowIoWarnThresholdS.Get()} * 1000) return;
  const std::string target = control.GetLatestTargetAndAddress();
  LOG(WARNING) << "Unexpected high latency for IO request without any retry or "
                  "redirect. "
               << operation << "(direct: " << (direct ? 1 : 0) << ", sync: " << (sync ? 1 : 0)
               << ", size: " << size << ") to " << target << " took " << elapsed_ms
               << "ms. "
                  " Check server metrics of all replicas to narrow down the source of the "
                  "latency. If none of the devices show outliers, check the network for "
                  "timeouts and errors."
               << channel->GetLoggingDetails(&request);
  clientSlowIoObserved.IncrementBy(target, 1);
}

namespace {

// Steady clock in whole milliseconds, rounded down (1999999 ns gives 1). Only differences between
// two such values mean anything, since the clock is not tied to wall time.
int64_t SteadyMs() {
  return GetClock()->SteadyNowNs() / 1000000;
}

// Takes back a read's count in reads_in_flight_ when the read ends, also by an exception. Made
// after the object mutex is taken, so that it runs before the mutex is released: whoever takes
// the mutex next (the page-cache task) no longer counts the read.
class ScopedReadEnd {
 public:
  // Does not raise the count itself: the caller has done so before queuing for the mutex, so reads
  // still waiting for the mutex are counted too.
  explicit ScopedReadEnd(std::atomic<int32_t>* count) : count_(count) {}
  ~ScopedReadEnd() { count_->fetch_sub(1); }
  ScopedReadEnd(const ScopedReadEnd&) = delete;
  ScopedReadEnd& operator=(const ScopedReadEnd&) = delete;

 private:
  std::atomic<int32_t>* count_;
};

// Keeps the gauge's increment and decrement paired when a prefetch ends by an exception. For
// ordinary reads it is inert, so Read can create it unconditionally.
class ScopedPrefetchGauge {
 public:
  explicit ScopedPrefetchGauge(bool active) : active_(active) {
    if (active_) clientCachePrefetchesInFlight.IncrementBy(1);
  }
  ~ScopedPrefetchGauge() {
    if (active_) clientCachePrefetchesInFlight.DecrementBy(1);
  }
  ScopedPrefetchGauge(const ScopedPrefetchGauge&) = delete;
  ScopedPrefetchGauge& operator=(const ScopedPrefetchGauge&) = delete;

 private:
  const bool active_;
};

}  // namespace

// The owner is kept as a weak pointer plus a raw one, so the object does not keep its cache alive.
// The write-back time starts at the construction time, so a fresh object does not look as if its
// last write-back were long ago.
CachedObject::CachedObject(const CachedObjectArgs& args)
    : object_cache_io_(args.owner),
      owner_(args.owner.get()),
      object_no_(args.object_no),
      object_size_(args.object_size),
      block_size_(args.block_size),
      request_context_(args.request_context),
      is_ec_file_(args.is_ec_file),
      config_(args.config),
      file_size_holder_(args.file_size_holder),
      storage_service_(args.storage_service),
      file_id_(args.file_id),
      dirty_blocks_(args.object_size, args.block_size),
      allocated_blocks_(args.object_size, args.block_size),
      read_blocks_(args.object_size, args.block_size),
      padding_blocks_(args.object_size, args.block_size),
      dirty_at_load_start_(args.object_size, args.block_size),
      last_writeback_ms_(SteadyMs()),
      last_access_time_(GetClock()->SteadyNowNs()),
      prepare_request_cb_(args.prepare_request_cb),
      finish_request_cb_(args.finish_request_cb),
      read_processor_(args.read_processor),
      write_factory_(args.write_factory),
      crypto_(args.crypto),
      allocator_(args.allocator) {
  // Block arithmetic throughout relies on the object being a whole number of blocks: 131072 bytes
  // with 4096-byte blocks make 32, while 130000 bytes would be fatal.
  CHECK(object_size_ > 0 && block_size_ > 0 && object_size_ % block_size_ == 0)
      << object_size_ << " " << block_size_;
  CHECK(config_ != nullptr && file_size_holder_ != nullptr && file_id_ != nullptr &&
        allocator_ != nullptr);
  CHECK((config_->is_file_encrypted() && crypto_ != nullptr) ||
        (!config_->is_file_encrypted() && crypto_ == nullptr))
      << (config_->is_file_encrypted() ? 1 : 0) << " " << static_cast<const void*>(crypto_);
  CHECK(prepare_request_cb_);
  CHECK(finish_request_cb_);
}

// Snapshots are charged at the allocator, so the ones left must be dropped here or their charge
// would never be given back. The mutex is taken because DropSnapshots requires it.
CachedObject::~CachedObject() {
  if (prefetched_untouched_.load()) clientCachePrefetchedButUnusedObjects.Increment();
  {
    MutexLock lock(&mutex_);
    DropSnapshots();
  }
  CHECK(!write_to_osd_in_progress_);
  CHECK(refcount_.GetReferences() == 0) << &refcount_ << " " << refcount_.GetReferences();
}

BufferView CachedObject::GetBlockDataForWrite(int32_t block_no) {
  if (!dirty_blocks_.IsBlockMarked(block_no)) return BufferView();
  return GetDataOfBlock(block_no);
}

int64_t CachedObject::ValidSize() const {
  return file_size_holder_->ValidBytesOfObject(object_no_);
}

BufferView CachedObject::AllocateBuffer(int64_t size, int32_t start_block_no,
                                        bool encrypting) const {
  if (encrypting) {
    // The encrypting buffer is set up in units of blocks, so a partial block is fatal: with
    // 4096-byte blocks a size of 8192 passes and 5000 does not.
    CHECK(size % block_size_ == 0) << size;
    return BufferView::AllocateWithOperations(
        GetBufferPool(), size,
        std::make_unique<EncryptDecryptBufferOperations>(0, start_block_no, block_size_, crypto_));
  }
  return BufferView::Allocate(GetBufferPool(), size);
}

void CachedObject::ClearPaddingMarks(const Range& range) {
  // Without this return the rounding below would still cover a block: an empty range at 5000 with
  // 4096-byte blocks would round to 4096 up to 8192 and unmark block 1.
  if (range.empty()) return;
  // Whole blocks: a block written in part holds data, not padding.
  const int64_t first = range.Begin() / block_size_ * block_size_;
  // Rounds the exclusive end up to a block border. With 4096-byte blocks, a write of bytes 5000 up
  // to 9000 gives first 4096 and end 12288, so blocks 1 and 2 lose their padding mark.
  const int64_t end = (range.End() + block_size_ - 1) / block_size_ * block_size_;
  padding_blocks_.ClearMarkerForRange(Range(first, end - first));
}

void CachedObject::MarkDirty(const Range& range) {
  // Must be tested before the marks are set: afterwards some block is always marked and the object
  // would never enter the gauge.
  if (!dirty_blocks_.IsAnyBlockMarked()) clientCacheCurrentDirtyObjects.IncrementBy(1);
  dirty_blocks_.SetMarkerForRange(range);
  // A write-back that ended while this write waited for it has reset the summary.
  is_dirty_.store(true);
}

void CachedObject::CommitWrite(int32_t block_no) {
  // Reports the object as written from 0 to the end of the block, so block 2 with 4096-byte blocks
  // commits a length of 12288.
  file_size_holder_->CommitWrite(object_no_, 0, int64_t{block_no + 1} * block_size_);
}

// Shared path of user reads and prefetches: it waits only for a load the range depends on, then
// lets ReadUnmutexed serve or load the bytes. The latency starts before the mutex is requested, so
// waiting for the mutex and for a load is included.
int64_t CachedObject::Read(const Range& range, ReadResultView* result, bool is_prefetch) {
  // A null result is accepted only for a prefetch, which has nowhere to place bytes.
  CHECK(result != nullptr || (is_prefetch && result == nullptr));
  const int64_t start_ns = GetClock()->SteadyNowNs();
  ScopedPrefetchGauge prefetch_gauge(is_prefetch);
  // Counted before the mutex is requested, so that a thread holding the mutex can see that reads
  // are queued behind it.
  reads_in_flight_.fetch_add(1);
  MutexLock lock(&mutex_);
  const ScopedReadEnd read_end(&reads_in_flight_);
  WaitForLoadOfRange(&lock, range);
  // Prefetches leave no read marks, so IsCompletelyRead reflects what callers asked for and not
  // what was loaded ahead.
  if (!is_prefetch && !range.empty()) read_blocks_.SetMarkerForRange(range);
  bool served_from_cache = false;
  const int64_t n = ReadUnmutexed(range, result, is_prefetch, &served_from_cache);
  // A prefetch that finds its range cached lands in this branch too, so it adds a cache-read
  // latency and does not count as a prefetched object.
  if (served_from_cache) {
    clientCacheCacheReadLatency.Add(GetClock()->SteadyNowNs() - start_ns, 1);
  } else if (is_prefetch) {
    clientCacheObjectsPrefetched.Increment();
  }
  return n;
}

// Brings one block in through the normal read path without a result view, then returns the block's
// buffer directly. Read marks are not set, so these reads do not count toward IsCompletelyRead.
BufferView CachedObject::ReadRaw(const Range& to_read, int64_t* read_bytes,
                                 bool* is_padding_block) {
  CHECK(to_read.IsAligned(block_size_)) << to_read << " blocksize: " << block_size_;
  CHECK(to_read.size() == block_size_);
  CHECK(read_bytes != nullptr);
  CHECK(is_padding_block != nullptr);
  const int64_t start_ns = GetClock()->SteadyNowNs();
  reads_in_flight_.fetch_add(1);
  MutexLock lock(&mutex_);
  const ScopedReadEnd read_end(&reads_in_flight_);
  // For an erasure-coded object this wait has no deadline and leaves no load for the next wait to
  // find. For other objects it returns at once and the next wait, bounded by the request deadline,
  // does the work.
  WaitForEcLoadUnmutexed(&lock);
  WaitForLoadOfRange(&lock, to_read);
  bool served_from_cache = false;
  *read_bytes = ReadUnmutexed(to_read, nullptr, false, &served_from_cache);
  if (served_from_cache) clientCacheCacheReadLatency.Add(GetClock()->SteadyNowNs() - start_ns, 1);
  CHECK(*read_bytes >= 0);
  *is_padding_block = padding_blocks_.IsRangeMarked(to_read);
  // The view and the padding flag are taken under the same hold of the mutex as the read, so they
  // describe the same state of the block.
  return GetDataOfBlock(static_cast<int32_t>(to_read.Begin() / block_size_));
}

void CachedObject::RecordUnalignedWrite(const Range& range, bool deallocate_blocks) {
  // With 4096-byte blocks, 4096 bytes at offset 8192 are not recorded, while 100 bytes at 8192 or
  // 4096 bytes at 100 are. A whole-block write needs no older bytes around it, so only partial
  // ones have to be replayed after a reload.
  if (config_->handle_concurrent_appends() && !deallocate_blocks &&
      (range.Begin() % block_size_ != 0 || range.size() % block_size_ != 0)) {
    unaligned_writes_.push_back(range);
  }
}

void CachedObject::Write(const Range& range, const char* buffer, bool deallocate_blocks) {
  CHECK(buffer != nullptr);
  MutexLock lock(&mutex_);
  prefetched_untouched_.store(false);
  ClearPaddingMarks(range);
  RecordUnalignedWrite(range, deallocate_blocks);
  // The lock object is handed down, not just held, because a wait inside the write has to release
  // and retake the mutex through it.
  WriteUnmutexed(&lock, range, buffer, deallocate_blocks, false);
}

// Unlike Write, it records nothing for replay, as volatile data never takes part in a write-back,
// and it first waits out a load of an erasure-coded object.
void CachedObject::WriteVolatile(const Range& range, const char* buffer) {
  CHECK(buffer != nullptr);
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  prefetched_untouched_.store(false);
  ClearPaddingMarks(range);
  WriteUnmutexed(&lock, range, buffer, false, true);
}

// allocated_memory_ is the length of a gapless charged prefix, which lets the common case return
// without the mutex. Beyond the prefix the per-block marks decide, so no block is charged twice.
int64_t CachedObject::AllocateMemoryForRange(int64_t offset, int64_t size) {
  const int64_t end = offset + size;
  if (allocated_memory_.load() >= end) return 0;
  MutexLock lock(&mutex_);
  // Another thread may have charged the same range between the first test and getting the mutex.
  if (allocated_memory_.load() >= end) return 0;
  int64_t to_charge = 0;
  if (size > 0) {
    const int32_t first = static_cast<int32_t>(offset / block_size_);
    const int32_t last = static_cast<int32_t>((end - 1) / block_size_);
    for (int32_t block = first; block <= last; ++block) {
      // Only unmarked blocks cost anything: with 4096-byte blocks and blocks 0 and 1 already
      // charged, offset 4096 and size 8192 touch blocks 1 and 2 and charge 4096 bytes.
      if (!allocated_blocks_.IsBlockMarked(block)) {
        allocated_block_count_.fetch_add(1);
        to_charge += block_size_;
      }
    }
    // This form never waits for the budget, so the object's mutex is not held during such a wait.
    allocator_->ForceAllocate(to_charge);
    allocated_blocks_.SetMarkerForRange(Range(offset, size));
  }
  // The prefix advances only when everything below the end is charged and nothing above it is.
  // Charging only block 2 of a fresh object leaves it at 0, and later calls then go through the
  // marks.
  if (allocated_blocks_.IsRangeMarked(Range(0, end)) &&
      end >= allocated_blocks_.highest_marked_byte() + 1) {
    allocated_memory_.exchange(end);
  }
  return to_charge;
}

void CachedObject::WaitForAsyncWrite(MutexLock* lock, int64_t deadline_ms) {
  // Returning here keeps the blocked-writer metric limited to real waits.
  if (!write_to_osd_in_progress_ && !load_in_flight_) return;
  if (write_to_osd_in_progress_) {
    clientCacheBlockedWaitingForAsyncWrite.Increment();
    // Only a caller with a deadline cuts the retry delay short, and only once, as this stands
    // outside the loop. The waker is null when the request in flight has none to offer.
    if (deadline_ms != kNoDeadline && write_back_waker_ != nullptr) write_back_waker_->Wake();
  }
  // Write-backs and loads signal the same condition variable, and another one may start before
  // this thread has the mutex again, so both flags are tested after each wakeup.
  while (write_to_osd_in_progress_ || load_in_flight_) {
    if (!WaitUntilDeadline(&async_write_done_, lock, deadline_ms)) {
      ThrowRequestDeadlineExceeded("the write-back or load of object " +
                                   std::to_string(object_no_) + " of " + *file_id_);
    }
  }
}

void CachedObject::WaitForLoadOfRange(MutexLock* lock, const Range& range) {
  // Readiness is tested anew after each wakeup, because a different load may be out by then. On
  // return the mutex is still held, so a reader that has to load can start its own without meeting
  // another.
  while (load_in_flight_ && !IsReadyWithoutLoad(range)) {
    if (!WaitUntilRequestDeadline(&async_write_done_, lock)) {
      ThrowRequestDeadlineExceeded("the load of object " + std::to_string(object_no_) + " of " +
                                   *file_id_);
    }
  }
}

CachedObject::ScopedLoadInFlight::ScopedLoadInFlight(CachedObject* object,
                                                     const std::vector<int32_t>& blocks,
                                                     bool whole_object_busy)
    : object_(object) {
  // Every path to a load must have waited for the previous one under the same hold of the mutex;
  // otherwise this is fatal.
  CHECK(!object_->load_in_flight_) << *object_->file_id_ << " object " << object_->object_no_;
  object_->load_in_flight_ = true;
  object_->load_busies_whole_object_ = whole_object_busy;
  object_->blocks_being_loaded_ = blocks;
  // A copy is needed because the marks can change while the request is out. If block 3 is dirty
  // now and a write-back cleans it meanwhile, the reply may carry older bytes of it, and
  // IsKeptFromLoad still protects it through this copy.
  object_->dirty_at_load_start_ = object_->dirty_blocks_;
}

// Runs with the mutex held, so waiters see the load's whole state cleared at once. All are woken
// because readers, writers and write-backs wait here for different conditions.
CachedObject::ScopedLoadInFlight::~ScopedLoadInFlight() {
  object_->load_in_flight_ = false;
  object_->load_busies_whole_object_ = false;
  object_->blocks_being_loaded_.clear();
  object_->dirty_at_load_start_.ClearAll();
  object_->async_write_done_.NotifyAll();
}

void CachedObject::WaitForEcLoadUnmutexed(MutexLock* lock) {
  if (!is_ec_file_) return;
  while (load_in_flight_) async_write_done_.Wait(lock);
}

void CachedObject::WaitForAsyncWriteLocked(int64_t deadline_ms) {
  MutexLock lock(&mutex_);
  WaitForAsyncWrite(&lock, deadline_ms);
}

// Works by taking the references away first and looking at the dirty marks last: once the count
// has drained, no other holder is left to write to the object. Each refusal after that point goes
// through restore, so the counts end as they began.
bool CachedObject::TryRemove(bool wait, bool holding_reference) {
  const int32_t n = refcount_.GetReferences();
  if (!wait) {
    if (holding_reference) {
      // The two allowed references are the cache's and the caller's. With 2 the caller's goes here
      // and the cache's below, reaching 0; with 3 someone else uses the object and nothing has
      // been changed yet.
      if (n > 2) return false;
      refcount_.Decrease();
    } else if (n > 1) {
      return false;
    }
  } else if (holding_reference) {
    refcount_.Decrease();
  }
  // The cache's own reference must still be there at this point; without it the next decrease
  // would go below zero.
  CHECK(refcount_.GetReferences() > 0)
      << " refcount=" << n << " ec=" << (is_ec_file_ ? 1 : 0) << " object=" << object_no_
      << " file-id=" << *file_id_ << " pinned=" << (pinned_.load() ? 1 : 0)
      << " last_writeback_ms=steady_ms_t{" << last_writeback_ms_.load() << "}"
      << " holding_reference=" << (holding_reference ? 1 : 0);
  // The object stays: the cache's reference must be there for the next drop, and a caller that
  // handed in its reference still holds it and releases it itself.
  const int32_t to_restore = holding_reference ? 2 : 1;
  const auto restore = [&] {
    for (int32_t i = 0; i < to_restore; ++i) refcount_.Increase();
  };
  if (!wait) {
    // The cache's mutex, which the caller holds, keeps new references out: only those counted
    // above may be left, and then the object stays.
    if (!refcount_.Decrease()) {
      restore();
      return false;
    }
  } else {
    // Waits without the object's mutex, since holders may need it before they can let go: a
    // write-back in flight takes the mutex again before it drops its reference.
    refcount_.DecreaseAndWaitForNoReferences();
  }
  // Tested only after the references are gone, because a holder could have dirtied a block until
  // its release.
  const auto removable = [&]() REQUIRES(mutex_) {
    if (!dirty_blocks_.IsAnyBlockMarked()) return true;
    restore();
    return false;
  };
  if (wait) {
    MutexLock lock(&mutex_);
    return removable();
  }
  try {
    // Only the guard's try-lock throws MutexNotAcquiredException here.
    MutexLock lock(&mutex_, true);
    return removable();
  } catch (const MutexNotAcquiredException&) {
    // The exception leaves with the counts already back in place, so the caller handles it like a
    // refusal.
    restore();
    throw;
  }
}

bool CachedObject::IsDirty() {
  // Answers while a load is out, for an erasure-coded object too: a load leaves the dirty marks
  // as they are (it fills, and when it fails drops, only blocks that are not dirty).
  MutexLock lock(&mutex_);
  // Refreshes the summary flag from the marks, which also corrects it for callers that read it
  // without the mutex.
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
  return is_dirty_.load();
}

bool CachedObject::IsDirtyWithoutWaiting() {
  if (!mutex_.try_lock()) return is_dirty_.load();
  // Takes over the mutex that try_lock has already acquired and only releases it at the end;
  // locking it again here would block the thread on itself.
  AdoptedMutexLock lock(&mutex_);
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
  return is_dirty_.load();
}

bool CachedObject::IsCompletelyRead() {
  MutexLock lock(&mutex_);
  return read_blocks_.AreAllBlocksMarked();
}

bool CachedObject::IsUnused() {
  // Cheap refusal without the mutex: beyond the cache and one write-back, a third reference must
  // be a real user.
  if (refcount_.GetReferences() > 2) return false;
  MutexLock lock(&mutex_);
  // The write-back holds a reference of its own, so 2 references mean unused while it runs and in
  // use when it does not. The mutex keeps the flag from changing between the two reads.
  return refcount_.GetReferences() == 1 + (write_to_osd_in_progress_ ? 1 : 0);
}

void CachedObject::ResetBlocks(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  Reset(blocks);
}

BufferView CachedObject::GetBlockData(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  return GetBlockDataUnmutexed(block_no);
}

BufferView CachedObject::GetBlockDataOrSnapshot(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  auto it = snapshotted_blocks_.find(block_no);
  // The snapshot comes first because it holds the content from before a rewrite, while the current
  // buffer may already have new data.
  if (it != snapshotted_blocks_.end()) return it->second;
  return GetBlockDataUnmutexed(block_no);
}

void CachedObject::CreateSnapshotOfBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  // Only stored content is worth keeping: an absent block has none, a dirty one holds new data,
  // and an existing snapshot already holds the older content.
  if (!IsBlockPresentUnmutexed(block_no) || dirty_blocks_.IsBlockMarked(block_no) ||
      snapshotted_blocks_.count(block_no) != 0) {
    return;
  }
  // Waits until the budget has room. The charge is one block per snapshot, the amount the drop
  // methods give back.
  allocator_->Allocate(block_size_);
  BufferView copy = BufferView::Allocate(GetBufferPool(), block_size_);
  const BufferView current = GetBlockDataUnmutexed(block_no);
  // The stored bytes, as they are (cipher text stays cipher text).
  copy.CopyIn(Range(0, block_size_), current.data());
  snapshotted_blocks_.emplace(block_no, std::move(copy));
}

void CachedObject::DropSnapshots() {
  // Makes repeated drops harmless: the charge is returned once, together with the entries it
  // belongs to. Three snapshots of 4096 bytes return 12288.
  if (snapshotted_blocks_.empty()) return;
  allocator_->Deallocate(int64_t{block_size_} * static_cast<int64_t>(snapshotted_blocks_.size()));
  snapshotted_blocks_.clear();
}

void CachedObject::DropSnapshotsLocked() {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  DropSnapshots();
}

void CachedObject::DropSnapshotsAndFreeMemory() {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  DropSnapshots();
  FreeMemory();
}

void CachedObject::DropSnapshotsOfBlocks(const std::vector<int32_t>& blocks) {
  for (int32_t block : blocks) {
    // Only an entry that was really erased gives memory back, so a block listed twice or without a
    // snapshot does not return a charge too many.
    if (snapshotted_blocks_.erase(block) > 0) allocator_->Deallocate(block_size_);
  }
}

int32_t CachedObject::GetActualBlockSize(int32_t block_no, int64_t data_size) const {
  // With 4096-byte blocks and 10000 bytes of data, block 2 has 10000 - 8192 = 1808 bytes and block
  // 3 comes out negative, giving -1. A block that starts exactly at the end of the data also gives
  // -1, not 0.
  const int64_t size = std::min<int64_t>(block_size_, data_size - int64_t{block_no} * block_size_);
  return size <= 0 ? -1 : static_cast<int32_t>(size);
}

// ---------------------------------------------------------------------------------------------
// Loads

void CachedObject::CheckReplyShape(
    int64_t data_length, const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries,
    int32_t first_block, int32_t last_block) const {
  if (config_->is_file_encrypted() && data_length % block_size_ != 0) {
    throw PosixErrorException("rpc_data_length % block_size_ == 0 failed: " + *file_id_ + " " +
                                  std::to_string(data_length) + " " + std::to_string(block_size_),
                              EIO);
  }
  try {
    // The refusal is logged here with file and object, then the same exception goes on to the
    // caller.
    CheckReadDataCovered(entries, data_length, block_size_);
  } catch (const PosixErrorException& e) {
    LOG(ERROR) << "Refused a read answer of file " << *file_id_ << " object " << object_no_ << ": "
               << e.what();
    throw;
  }
  for (const osd::BlockMetadata& md : entries) {
    // An entry for a block nobody asked for would change the state of an unrelated block: after a
    // read of blocks 4 to 7, an entry for block 8 is refused with EIO.
    if (md.block_number() < first_block || md.block_number() > last_block) {
      throw PosixErrorException("Block " + std::to_string(md.block_number()) +
                                    " outside the blocks read (" + std::to_string(first_block) +
                                    " to " + std::to_string(last_block) + ") for " + *file_id_,
                                EIO);
    }
    if (md.padding_block() && md.block_length() != 0 && !md.deallocated()) {
      throw PosixErrorException(
          "(md.padding_block() && md.block_length() == 0) || md.deallocated() failed: " +
              *file_id_ + " block " + std::to_string(md.block_number()) + " block_length " +
              std::to_string(md.block_length()),
          EIO);
    }
  }
}

// Turns the block list into one contiguous request and repeats it on checksum mismatches only; any
// exception ends the load at once. On every failing path Reset runs before the error leaves, so no
// unverified bytes are taken for cached data.
int64_t CachedObject::ReadBlocksFromOSD(const std::vector<int32_t>& blocks,
                                        bool whole_object_busy) {
  TraceScope trace("CachedObject::ReadBlocksFromOSD::begin",
                   "CachedObject::ReadBlocksFromOSD::end");
  Range to_read(0, object_size_);
  if (!blocks.empty()) {
    const int64_t begin = int64_t{blocks.front()} * block_size_;
    // Spans from the first to the last listed block, which is why the list must be ascending. With
    // 4096-byte blocks, {2, 5} asks for 16384 bytes at 8192, so blocks 3 and 4 are fetched too
    // though they are not listed.
    to_read = Range(begin, int64_t{blocks.back() + 1} * block_size_ - begin);
    CHECK(to_read.IsAligned(block_size_)) << to_read;
  }
  // Declared outside the try block so that it outlives both Reset calls: the blocks are forgotten
  // while the load still counts as in flight, and waiters are released afterwards.
  const ScopedLoadInFlight in_flight(this, blocks, whole_object_busy);
  try {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int64_t result = ReadDataToCache(to_read.Begin(), to_read.size(), blocks, attempt > 0);
      // Zero is a valid outcome, for instance when nothing lies below the end of file; only a
      // negative value asks for another attempt.
      if (result >= 0) return result;
      clientCacheReadCrcErrors.Increment();
    }
  } catch (...) {
    // Whatever failed, no byte of the load may stay present.
    Reset(blocks);
    throw;
  }
  Reset(blocks);
  clientCacheReadCrcErrorsFatal.Increment();
  throw ErrorResponseException("Persistent checksum error while reading object.",
                               pbrpc::OBJECT_CHECKSUM_MISMATCH);
}

int64_t CachedObject::ReadDataToCache(int64_t begin, int64_t size,
                                      const std::vector<int32_t>& blocks, bool is_retry) {
  TraceScope trace("CachedObject::ReadDataToCache::begin", "CachedObject::ReadDataToCache::end");
  LatencyHistogramMetric::ScopeTimer timer(&clientStorageReadLatency);
  // Request and response live in this arena and vanish when the method returns, so the metadata
  // passed to AbsorbReadResponse is valid only during that call.
  google::protobuf::Arena arena(StorageMessageArenaOptions());
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
  const Range to_read(begin, size);
  if (config_->persistent_block_length()) CHECK(to_read.IsAligned(block_size_)) << to_read;

  if (request_context_ != nullptr) request_context_->PrepareRequest(request);
  osd::ReadRequest* read = request->mutable_read_request();
  read->set_object_number(object_no_);
  // Offset and size travel as 32-bit values, so an object must stay below 2 GiB.
  read->set_offset_in_object(static_cast<int32_t>(begin));
  read->set_bytes_to_read(static_cast<int32_t>(size));
  read->set_verify_crc(is_retry);

  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  // The answer must reach finish_request_cb_ exactly once: from the catch branch when sending or
  // waiting throws, otherwise after the mutex is held again.
  const bool prepared = prepare_request_cb_();
  // Touches nothing that mutex_ guards.
  const auto send_and_wait = [&] {
    try {
      storage_service_->read(&control, request, response, static_cast<uint32_t>(size));
      control.Wait();
    } catch (...) {
      finish_request_cb_(prepared);
      throw;
    }
  };
  {
    // The mutex goes while the request is out (the load counts as in flight).
    const ScopedMutexRelease unlocked(&mutex_);
    // The mutex is back when this block ends, also by an exception, so the reply is absorbed and a
    // failed load is reset under it.
    send_and_wait();
  }
  finish_request_cb_(prepared);
  WarnIfSlowIo(storage_service_->GetChannel(), *request, "READ", size, false, false, control,
               timer);

  const int64_t data_length = control.data().size();
  // A shorter reply is normal and passes on; for a request of 8192 bytes, 5000 are accepted here
  // and 8193 are refused.
  if (data_length > size) {
    // The service never sends more than asked; such a reply cannot be placed.
    std::ostringstream text;
    text << "Received too much data: " << data_length << " vs. " << to_read;
    throw PosixErrorException(text.str(), EIO);
  }
  clientStorageReadOperations.Increment();
  TraceAnnotate(&trace, "CachedObject::AbsorbReadResponse");
  return AbsorbReadResponse(blocks, &control, response->read_response().block_metadata());
}

// Goes through Read as a prefetch, so it takes the mutex, respects other loads and leaves no read
// marks. Errors derived from NorvaneException become status codes; other exceptions still reach
// the caller.
void CachedObject::LoadToCache(CachedObject* object, int64_t begin, int64_t size,
                               bool for_read_modify_write, int32_t* status) {
  const Range range_in_object(begin, size);
  CHECK(range_in_object.End() <= object->object_size_)
      << range_in_object << ", objects_size: " << object->object_size_;
  try {
    // The result counts the bytes below the end of file whether they were loaded or already
    // cached, so the preload metrics cover both.
    const int64_t bytes = object->Read(range_in_object, nullptr, true);
    if (for_read_modify_write) {
      clientErasureCodingRmwPreloadedBytes.IncrementBy(bytes);
    } else {
      clientErasureCodingRecoveryPreloadedBytes.IncrementBy(bytes);
    }
    *status = kLoadDone;
  } catch (const NorvaneException& e) {
    // Separates a stripe state the caller can act on from a plain failure; only the unexpected
    // kind is logged, as the others are told apart by their code.
    switch (ClassifyStripeError(StripeOperation::kLoad, e)) {
      case StripeErrorMeaning::kOutdated:
        *status = kLoadStripeUnusable;
        break;
      case StripeErrorMeaning::kLost:
        *status = kLoadEntityNotFound;
        break;
      case StripeErrorMeaning::kFileDeleted:
        *status = kLoadObjectMissing;
        break;
      case StripeErrorMeaning::kUnexpected:
        LOG(WARNING) << "Unexpected posix error on read " << e.what();
        *status = kLoadFailed;
        break;
      default:
        *status = kLoadFailed;
    }
  }
}

}  // namespace norvane
