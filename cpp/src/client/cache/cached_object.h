// Cached objects: one object of a stripe file held in client memory, either as one buffer of the
// whole object (CachedFullObject) or as one buffer per block in use (CachedBlockedObject), with
// its block marks (dirty, allocated, read, padding), references, pin, block snapshots for
// erasure-coding rewrites, and the load of missing blocks from the storage service with checksum
// retries. The stripe cache creates, finds, pins and removes the objects; readers, writers,
// write-backs, prefetches and the erasure-coding layer operate on them.
//
// Also here: WarnIfSlowIo, shared by every storage request of a stripe cache.
//
// Thread-safety: every object has one mutex (`mutex_`) that guards its marks, buffers, snapshots
// and lists (GUARDED_BY). The public entry points take it themselves, so no caller holds it into
// them, nor into a wait for a storage answer (EXCLUDES(mutex_)); operations whose names end in
// `Unmutexed`, and GetDataOfBlock, AbsorbReadResponse, Reset, ReadBlocksFromOSD, ReadDataToCache,
// WaitForAsyncWrite and DropSnapshots/DropSnapshotsOfBlocks, expect the caller to hold it
// (REQUIRES(mutex_)); clang checks both. The pin, the dirty summary, the prefetch flag, the
// allocated-memory prefix, the reads-in-flight count and the access time are atomics readable
// without it. Lock order: the stripe cache's mutex, then an object's mutex, then the size
// holder's and the allocator's mutexes (innermost).
//
// Requests in flight: a synchronous write-back (erasure-coded ones too), a deallocation, a commit
// id update and a load of missing blocks let `mutex_` go while their request is out. What the
// coding rows do to an erasure-coded object (its raw blocks, parity, snapshots, marks) waits for
// a load in flight as long as it takes (WaitForEcLoadUnmutexed): the load's data and the rows'
// blocks never mix. IsDirty does not wait: a load never changes the dirty marks, and the cache
// asks it with its own mutexes held.
// One load runs at a time. While it is out, readers whose range is present go on, and readers
// that would need a load wait for it; writers, write-backs and truncates wait for it as for a
// write in flight. A load never overwrites a block that was dirty when it began.

#ifndef NORVANE_CACHE_CACHED_OBJECT_H_
#define NORVANE_CACHE_CACHED_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/base/range.h"
#include "client/buffer/buffer_view.h"
#include "client/cache/block_marker.h"
#include "client/cache/prefetch_operation.h"
#include "client/cache/storage/storage_io.h"
#include "client/metrics/metric.h"
#include "client/sync/deadline.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/threads/request_deadline.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace norvane {

class BlockCrypto;
class CacheConfiguration;
class DelayedRetryWaker;
class WriteDataContext;

namespace pbrpc {
class OSDWriteResponse;
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace pbrpc
class ReadResultView;
class RpcChannel;
class RpcControl;

// Warns about a storage request that took longer than "slow_io_warn_threshold_s" on its first
// attempt: writes the warning with the request's details from `channel` and counts it in
// "/client/slow_io_observed" for the request's last target. Requests with a negative priority and
// requests that needed a retry or a redirect are never reported. `operation` is "READ",
// "WRITE", "DEALLOCATE", "FSYNC" or "UpdateEcObjectCommit"; `size` the request's data bytes;
// `timer` the request's latency timer.
// REQUIRES: the request completed (`control` holds its outcome).
void WarnIfSlowIo(RpcChannel* channel, const google::protobuf::Message& request,
                  const std::string& operation, int64_t size, bool direct, bool sync,
                  const RpcControl& control, const LatencyHistogramMetric::ScopeTimer& timer);

// End the threads of the cache's "pagecache" and "async_writes" pools after their queued tasks;
// the next use starts them again. REQUIRES: no file of the process is open.
void ShutdownPagecachePool();
void ShutdownAsyncWritesPool();

// The stripe's file size as its objects use it; the stripe cache's size holder implements it.
// Thread-safety: internal locking (the holder's mutex, innermost of the stripe).
class FileSizeHolderInterface {
 public:
  virtual ~FileSizeHolderInterface() = default;
  // Before a write to `object_no`: takes the end-of-file token when the write extends the stripe
  // (waiting while another write holds it, until `deadline_ms`, kNoDeadline: none, then throwing
  // RequestDeadlineExceededException); returns the bytes of the object below the end of file.
  // Every call is followed by CommitWrite of the same object.
  virtual int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no, int64_t deadline_ms) = 0;
  // The same until the calling thread's bound.
  int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no) {
    return PrepareWriteAndMaybeLockEofObject(object_no, CurrentRequestDeadlineMs());
  }
  // After a write: releases the token when `object_no` holds it; with `length` >= 0 raises the
  // size to the write's end.
  virtual void CommitWrite(int64_t object_no, int64_t offset, int64_t length) = 0;
  // The bytes of `object_no` below the locally known end of file: 0 for objects past it, the
  // remainder for the object that holds it, the object size below it.
  virtual int64_t ValidBytesOfObject(int64_t object_no) = 0;
  // The known size record.
  virtual pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSize() = 0;
  // Merges a storage size report (`truncating`: it answers the stripe's own truncate; `applied`:
  // it was obtained elsewhere and applied).
  virtual void Update(const pbrpc::OSDWriteResponse& report, bool truncating, bool applied) = 0;
  // Merges a storage size report and passes it on to the stripe's size sink.
  virtual void UpdateAndNotify(const pbrpc::OSDWriteResponse& report) = 0;
  // Tells the stripe's size sink that the stripe was written without a size report.
  virtual void ReportModification() = 0;
};

// The process-wide memory budget of the object cache as objects charge it; the cache's allocator
// implements it. Thread-safety: internal locking (innermost).
class ObjectCacheAllocatorInterface {
 public:
  virtual ~ObjectCacheAllocatorInterface() = default;
  // Charges `bytes` whether or not they fit the budget.
  virtual void ForceAllocate(int64_t bytes) = 0;
  // Charges `bytes`, waiting until they fit.
  virtual void Allocate(int64_t bytes) = 0;
  // Gives back `bytes` charged before.
  virtual void Deallocate(int64_t bytes) = 0;
};

// The stripe cache as an object calls back into it. Thread-safety: internal locking.
class CachedObjectOwner {
 public:
  virtual ~CachedObjectOwner() = default;
  // Drops object `object_no` when it is clean and unused, never waiting for the cache's mutex.
  // With `holding_reference` the caller's reference on the object is consumed when the object is
  // dropped, and stays the caller's to release when it is not. Returns whether it was dropped.
  virtual bool TryDropIfCleanByNumber(int64_t object_no, bool holding_reference) = 0;
};

// What the stripe cache hands every object it creates. Pointers are not owned and must outlive
// the object; `crypto` is set exactly for encrypted files.
struct CachedObjectArgs {
  std::shared_ptr<CachedObjectOwner> owner;
  osd::StorageService* storage_service = nullptr;
  const std::string* file_id = nullptr;
  int64_t object_no = 0;
  int64_t object_size = 0;
  int32_t block_size = 0;
  StorageRequestContext* request_context = nullptr;
  bool is_ec_file = false;
  CacheConfiguration* config = nullptr;
  FileSizeHolderInterface* file_size_holder = nullptr;
  const ReadDataProcessor* read_processor = nullptr;
  const WriteDataContextFactory* write_factory = nullptr;
  const BlockCrypto* crypto = nullptr;
  // Run before each storage request (may wait); its answer goes to finish_request_cb after the
  // request, on every path. Both must be set.
  std::function<bool()> prepare_request_cb;
  std::function<void(bool)> finish_request_cb;
  ObjectCacheAllocatorInterface* allocator = nullptr;
  // Whole objects only: hands prefetched bytes to the file layer's page cache; must be set while
  // "enable-experimental-pagecache-injection" is on.
  std::function<void(int64_t object_no, const char* data, const Range& range)> pagecache_store_cb;
};

// Status codes of CachedObject::LoadToCache.
constexpr int32_t kLoadFailed = 1;
constexpr int32_t kLoadDone = 2;
constexpr int32_t kLoadStripeUnusable = 3;
constexpr int32_t kLoadObjectMissing = 4;
constexpr int32_t kLoadEntityNotFound = 8;

class CachedObject : public WriteFromCacheSource {
 public:
  // Fatal when the crypto pointer does not match the file's encryption or a request callable is
  // missing. The object starts without references; the cache takes one when it inserts it.
  explicit CachedObject(const CachedObjectArgs& args);
  // REQUIRES: no reference left and no write-back running (fatal otherwise).
  ~CachedObject() override;
  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  // WriteFromCacheSource: the data of a dirty block, else an empty view (a write-back sends
  // only dirty blocks). Caller holds mutex_.
  BufferView GetBlockDataForWrite(int32_t block_no) override REQUIRES(mutex_);
  int64_t offset_in_first_block() const override { return 0; }
  bool allows_unaligned_write() const override { return false; }

  // Both return the previous value.
  bool Pin() { return pinned_.exchange(true); }
  bool Unpin() { return pinned_.exchange(false); }
  bool is_pinned() const { return pinned_.load(); }

  // The object shrinks or grows from `current_object_size` to `new_object_size` bytes.
  // REQUIRES: the sizes differ; no write-back runs.
  virtual void Truncate(int64_t current_object_size, int64_t new_object_size) EXCLUDES(mutex_) = 0;

  // Places the bytes of `range` into `result` (loading missing blocks) and returns how many lie
  // below the end of file. A prefetch passes no result and only loads.
  // Throws what the load throws (the counts are undone, the mutex released).
  int64_t Read(const Range& range, ReadResultView* result, bool is_prefetch) EXCLUDES(mutex_);
  // Writes `buffer` (range.size() bytes) into the object and marks it dirty; a deallocating
  // write zeroes. Throws what a read-modify-write load throws.
  void Write(const Range& range, const char* buffer, bool deallocate_blocks) EXCLUDES(mutex_);
  // As Write, but the data is present without being dirty (never written back).
  void WriteVolatile(const Range& range, const char* buffer) EXCLUDES(mutex_);
  // The stored bytes of the one block `to_read` (loading it when missing), for erasure-coding
  // reconstruction: `*read_bytes` its bytes below the end of file, `*is_padding_block` whether
  // the storage service holds it as padding.
  BufferView ReadRaw(const Range& to_read, int64_t* read_bytes, bool* is_padding_block)
      EXCLUDES(mutex_);
  // Erasure-coded files only: stores `data` (a whole block) as block `block_no` unencrypted.
  virtual void WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                        bool is_padding_block) EXCLUDES(mutex_) = 0;
  // Charges the not yet charged blocks of [offset, offset + size) at the allocator; returns the
  // bytes charged.
  virtual int64_t AllocateMemoryForRange(int64_t offset, int64_t size) EXCLUDES(mutex_);

  virtual bool IsBlockedObject() const = 0;
  virtual bool AllocatesPerBlock() const = 0;
  // Pushes prefetched bytes of `range` to the file layer's page cache (whole objects only) on a
  // task that takes mutex_ itself: callable with mutex_ held (a read posts it) or not.
  virtual void TriggerPagecacheInjection(const Range& range) = 0;
  // Caller holds mutex_.
  virtual BufferView GetBlockDataUnmutexed(int32_t block_no) REQUIRES(mutex_) = 0;
  virtual bool IsBlockPresent(int32_t block_no) EXCLUDES(mutex_) = 0;
  // A zeroed block marked dirty, for parity; returns its first byte.
  virtual char* PrepareParityBlock(int32_t block_no) EXCLUDES(mutex_) = 0;
  // A zero block that is present but not dirty.
  virtual void PrepareVolatileBlock(int32_t block_no) EXCLUDES(mutex_) = 0;
  // Raises the stripe's size to the end of block `block_no`.
  void CommitWrite(int32_t block_no);

  // Caller holds mutex_ (through `lock` for the writes).
  virtual int64_t ReadUnmutexed(const Range& range, ReadResultView* result, bool is_prefetch,
                                bool* served_from_cache) REQUIRES(mutex_) = 0;
  virtual void WriteUnmutexed(MutexLock* lock, const Range& range, const char* buffer,
                              bool deallocate_blocks, bool is_volatile) REQUIRES(mutex_) = 0;
  // Drops the data buffers and the dirty marks.
  virtual void FreeMemory() REQUIRES(mutex_) = 0;
  // Forgets the blocks of a failed load.
  virtual void Reset(const std::vector<int32_t>& blocks_to_reset) REQUIRES(mutex_) = 0;
  // Takes one read reply in; -1 when it failed the checksum check.
  virtual int64_t AbsorbReadResponse(
      const std::vector<int32_t>& blocks, RpcControl* control,
      const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries) REQUIRES(mutex_) = 0;
  virtual BufferView GetDataOfBlock(int32_t block_no) REQUIRES(mutex_) = 0;
  virtual bool IsBlockPresentUnmutexed(int32_t block_no) REQUIRES(mutex_) = 0;
  // The dirty data reaches the end of the object.
  virtual bool IsReadyForWriteBack() REQUIRES(mutex_) = 0;

  // Gives up the cache's reference when the object may go: true when it was given up and the
  // object may be erased and destroyed. Without `wait` it refuses at once (nothing changed) when
  // other users hold references (more than 2 with `holding_reference`, else more than 1); with
  // `holding_reference` it drops the caller's reference first. It then waits for the other
  // references to drain and refuses when the object is dirty. Without `wait` the object mutex is
  // only tried: when it is busy MutexNotAcquiredException is thrown. Whenever it does not return
  // true, the cache's reference and (with `holding_reference`) the caller's are held again as
  // before the call, so that the caller releases its own reference exactly once.
  bool TryRemove(bool wait, bool holding_reference) EXCLUDES(mutex_);
  // Whether any block is dirty. It does not wait for a load in flight, which never changes that.
  bool IsDirty() EXCLUDES(mutex_);
  // IsDirty when the object's mutex is free; while another thread holds it the last known flag,
  // without waiting. That flag is true whenever dirty blocks were marked and not written back
  // since.
  bool IsDirtyWithoutWaiting() EXCLUDES(mutex_);
  // Without locking.
  bool is_dirty() const { return is_dirty_.load(); }
  bool IsCompletelyRead() EXCLUDES(mutex_);
  // WaitForAsyncWrite with the object's mutex taken here.
  void WaitForAsyncWriteLocked(int64_t deadline_ms = kNoDeadline) EXCLUDES(mutex_);
  // A write-back request of the object is out (synchronous or asynchronous), read without the
  // object's mutex (a hint: it may end right after): whole-stripe steps wait for it before they
  // take the cache's locks, so that they never wait for a storage answer while holding them, and
  // a writer's back-pressure does not count it against the dirty limit.
  bool write_back_in_flight() const { return write_to_osd_in_progress_.load(); }

  // Write-back of dirty blocks. Synchronous forms send every dirty block below the end of file
  // (or the highest dirty byte, when that lies further) in one request and wait for the answer;
  // storage errors are thrown with the blocks still dirty. They return false when nothing was
  // dirty. A rejection for concurrent modification is handled (reload and replay of the
  // unaligned writes) when the file handles concurrent appends, at most
  // kMaxConcurrentModificationRounds times before failing with EIO; otherwise it is logged and
  // thrown. REQUIRES (WriteBackUnmutexed): caller holds mutex_ through `lock`; not erasure coded.
  bool WriteBackUnmutexed(MutexLock* lock, bool sync, bool direct, bool notify_close)
      REQUIRES(mutex_);
  bool WriteBack(bool sync, bool direct, bool notify_close) EXCLUDES(mutex_);
  // Erasure-coded objects: under commit id `ec_object_commit_id` (> 0), with the lease owner
  // `lock_owner` when given. The mutex goes while the request is out.
  bool WriteBackEc(int64_t ec_object_commit_id, bool repair_overwrite,
                   const std::string* lock_owner) EXCLUDES(mutex_);
  // Asynchronous write-back on the "async_writes" pool, when the file allows it: after a running
  // one has ended (Maybe: only when the dirty data reaches the end of the object; Try: only when
  // the object mutex is free and neither a write-back nor a load runs, else nothing happens, so
  // that it never waits for a storage answer). Its failure is logged,
  // switches asynchronous write-back off for the file and leaves the blocks dirty. Try answers
  // whether a write-back of the object runs when it returns (one already running counts).
  void MaybeStartAsyncWriteBack() EXCLUDES(mutex_);
  void StartAsyncWriteBack() EXCLUDES(mutex_);
  bool TryStartAsyncWriteBack() EXCLUDES(mutex_);
  // Deallocates [begin, begin + size) of a replicated object: whole blocks below the end of file
  // are deallocated at the storage service in one request, partial blocks at the edges are
  // zeroed and written back. The object's mutex is free while the deallocation request is out
  // (writers wait for it, readers go on); blocks a reader loaded meanwhile are zeroed again
  // after it. Throws storage errors.
  void Deallocate(int64_t begin, int64_t size) EXCLUDES(mutex_);
  static constexpr int kMaxConcurrentModificationRounds = 10;
  // A prefetched object nobody touched is evictable after this idle time whatever the interval.
  static constexpr int64_t kPrefetchedUntouchedIdleNs = 30LL * 1000 * 1000 * 1000;

  // Memory budget. AllocateMemory charges the first memory of the object (rounded up to whole
  // blocks; with `memory_reserved` the caller already reserved exactly `bytes`) and returns the
  // bytes charged, 0 when the object had memory. ReleaseMemory gives every charged block back
  // and returns the bytes.
  int64_t AllocateMemory(int64_t bytes, bool memory_reserved) EXCLUDES(mutex_);
  int64_t ReleaseMemory() EXCLUDES(mutex_);
  // Unreferenced by anyone but the cache, not pinned, and idle for longer than
  // "cache-cleanup-interval-s" at steady time `now_ns` (or prefetched, untouched and idle for
  // more than 30 s).
  bool IsEvictable(int64_t now_ns) EXCLUDES(prefetch_ranges_mutex_);
  // Erasure-coded stripes: moves the object's commit id on the data service from `expected` to
  // `new` without rewriting data (nothing when both are equal). The object's mutex is free while
  // the request is out (writers and write-backs wait for it, readers go on). Throws the
  // request's error.
  // REQUIRES: 0 < expected < new (fatal otherwise).
  void UpdateEcObjectCommit(const std::string& lock_owner_id, int64_t expected_object_commit_id,
                            int64_t new_object_commit_id) EXCLUDES(mutex_);
  // Some prefetch loaded the object and every prefetch that did was discarded.
  bool AllPrefetchesDiscarded() EXCLUDES(prefetch_ranges_mutex_);
  // Keeps the handle of a prefetch that loaded the object; its piece reads "evicted" once the
  // object leaves the cache.
  void AddPrefetchRange(PrefetchOperation::Range range) EXCLUDES(prefetch_ranges_mutex_);

  // Only the cache (and a running write-back) hold the object.
  bool IsUnused() EXCLUDES(mutex_);
  void ResetBlocks(const std::vector<int32_t>& blocks) EXCLUDES(mutex_);
  BufferView GetBlockData(int32_t block_no) EXCLUDES(mutex_);
  // The snapshot of the block when there is one, else its current data.
  BufferView GetBlockDataOrSnapshot(int32_t block_no) EXCLUDES(mutex_);
  // Snapshots: private copies of clean present blocks, each charged block_size at the allocator.
  // CreateSnapshotOfBlock copies a block that is present, clean and has no snapshot yet, and
  // does nothing otherwise.
  void CreateSnapshotOfBlock(int32_t block_no) EXCLUDES(mutex_);
  void DropSnapshots() REQUIRES(mutex_);
  void DropSnapshotsLocked() EXCLUDES(mutex_);
  void DropSnapshotsAndFreeMemory() EXCLUDES(mutex_);
  void DropSnapshotsOfBlocks(const std::vector<int32_t>& blocks) REQUIRES(mutex_);
  // Records a write that is not aligned to blocks when the file handles concurrent appends.
  void RecordUnalignedWrite(const Range& range, bool deallocate_blocks) REQUIRES(mutex_);

  void AddReference() { refcount_.Increase(); }
  void ReleaseReference() { refcount_.Decrease(); }
  // Releases the caller's reference, then returns once every other holder has released its own:
  // the caller may then delete the object (nobody can find it any more).
  void ReleaseReferenceAndWaitForOthers() { refcount_.DecreaseAndWaitForNoReferences(); }
  // Deferred release of a reference the caller holds: a callable to run later, or a holder that
  // releases it when it goes.
  std::function<void()> ReleaseReferenceCallback() {
    return [this] { ReleaseReference(); };
  }
  class ReferenceHolder {
   public:
    explicit ReferenceHolder(CachedObject* object) : object_(object) {}
    ~ReferenceHolder() { object_->ReleaseReference(); }
    ReferenceHolder(const ReferenceHolder&) = delete;
    ReferenceHolder& operator=(const ReferenceHolder&) = delete;

   private:
    CachedObject* const object_;
  };
  // min(block size, data_size − block start); -1 when that is not positive.
  int32_t GetActualBlockSize(int32_t block_no, int64_t data_size) const;

  int64_t object_no() const { return object_no_; }
  int64_t allocated_memory() const { return allocated_memory_.load(); }
  bool has_allocated_memory() const { return allocated_memory_.load() > 0; }
  std::string file_id() const { return *file_id_; }
  // Read without the object's mutex (the write path decides on it); set by write-backs under it.
  int64_t last_writeback_ms() const { return last_writeback_ms_.load(); }
  bool prefetched_untouched() const { return prefetched_untouched_.load(); }
  int64_t last_access_time() const { return last_access_time_.load(); }
  // Sets the access time; returns the old one.
  int64_t ExchangeLastAccessTime(int64_t now_ns) { return last_access_time_.exchange(now_ns); }
  const BlockCrypto* crypto() const { return crypto_; }
  bool HasReferences() { return refcount_.GetReferences() > 0; }
  bool HasMoreThanOneReference() { return refcount_.GetReferences() > 1; }
  int32_t references() { return refcount_.GetReferences(); }

  // Loads the listed blocks (ascending; empty: the whole object) from the storage service and
  // returns what AbsorbReadResponse returned. A reply that fails the checksum check is asked
  // for again twice, with the service verifying its checksums. After the third failure, or on
  // any failure of a request, the listed blocks are forgotten and the error is thrown:
  // ErrorResponseException OBJECT_CHECKSUM_MISMATCH for the checksums, what the request threw
  // otherwise (PosixErrorException EIO for a reply that breaks the protocol). Caller holds mutex_.
  // Unless the object is erasure coded, mutex_ is let go while each request is out and the load
  // counts as in flight (see the file comment); with `whole_object_busy` no read is served
  // meanwhile (a write's buffers are not filled yet). Any failure leaves the blocks absent.
  int64_t ReadBlocksFromOSD(const std::vector<int32_t>& blocks, bool whole_object_busy = false)
      REQUIRES(mutex_);
  // One read request for {begin, size} and its absorption; -1 after a checksum mismatch.
  // Caller holds mutex_.
  int64_t ReadDataToCache(int64_t begin, int64_t size, const std::vector<int32_t>& blocks,
                          bool is_retry) REQUIRES(mutex_);
  // Preloads [begin, begin + size) of `object` and reports one of the kLoad* codes in `*status`
  // instead of throwing. REQUIRES: the range lies within the object.
  static void LoadToCache(CachedObject* object, int64_t begin, int64_t size,
                          bool for_read_modify_write, int32_t* status) EXCLUDES(object->mutex_);

 protected:
  // Commits a write of [begin, begin + size) to the stripe's size when the write ends, also by an
  // exception (after PrepareWriteAndMaybeLockEofObject).
  class ScopedCommitWrite {
   public:
    ScopedCommitWrite(const CachedObject* object, int64_t begin, int64_t size)
        : object_(object), begin_(begin), size_(size) {}
    ~ScopedCommitWrite() {
      object_->file_size_holder_->CommitWrite(object_->object_no_, begin_, size_);
    }
    ScopedCommitWrite(const ScopedCommitWrite&) = delete;
    ScopedCommitWrite& operator=(const ScopedCommitWrite&) = delete;

   private:
    const CachedObject* const object_;
    const int64_t begin_;
    const int64_t size_;
  };

  // A synchronous write-back's (or a deallocation's or a commit id update's) request in flight,
  // from construction (mutex_ is let go) to destruction (mutex_ held again): marked like an
  // asynchronous write, so writers and other write-backs wait for it, and holding a reference to
  // the object.
  class SCOPED_CAPABILITY ScopedWriteInFlight {
   public:
    explicit ScopedWriteInFlight(CachedObject* object) RELEASE(object->mutex_);
    ~ScopedWriteInFlight() RELEASE();
    ScopedWriteInFlight(const ScopedWriteInFlight&) = delete;
    ScopedWriteInFlight& operator=(const ScopedWriteInFlight&) = delete;

   private:
    CachedObject* const object_;
  };

  // A load in flight, from construction to destruction (caller holds mutex_ throughout; the
  // requests let it go and take it again before they return): blocks other loads, writers and
  // write-backs, and the readers that IsReadyWithoutLoad does not let through.
  class ScopedLoadInFlight {
   public:
    ScopedLoadInFlight(CachedObject* object, const std::vector<int32_t>& blocks,
                       bool whole_object_busy) REQUIRES(object->mutex_);
    ~ScopedLoadInFlight();
    ScopedLoadInFlight(const ScopedLoadInFlight&) = delete;
    ScopedLoadInFlight& operator=(const ScopedLoadInFlight&) = delete;

   private:
    CachedObject* const object_;
  };

  // Waits until no write-back request and no load of this object is in flight (through `lock`
  // on mutex_), until `deadline_ms` (kNoDeadline: as long as they take) at the latest, then
  // throws RequestDeadlineExceededException (the write-back or load goes on). A request (a wait
  // with a deadline) that queues behind the write-back makes a retry of it that waits out its
  // delay go at once: the device may answer again, and the request has less time left than the
  // delay may take. One retry per wait.
  void WaitForAsyncWrite(MutexLock* lock, int64_t deadline_ms) REQUIRES(mutex_);
  // For an erasure-coded object: waits (through `lock` on mutex_) until no load is in flight,
  // however long that takes; returns at once for other objects.
  void WaitForEcLoadUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  // Waits while a load is in flight that a read of `range` would need (through `lock`), until
  // the calling thread's request deadline at the latest (then throws as above).
  void WaitForLoadOfRange(MutexLock* lock, const Range& range) REQUIRES(mutex_);
  // While a load is in flight: whether a read of `range` is served without a load and from
  // bytes the load does not fill. Caller holds mutex_.
  virtual bool IsReadyWithoutLoad(const Range& range) REQUIRES(mutex_) = 0;
  // Whether a load must leave block `block_no` as it is: it is dirty, or was dirty when the load
  // in flight began (a write-back may have cleaned it meanwhile). Caller holds mutex_.
  bool IsKeptFromLoad(int32_t block_no) const REQUIRES(mutex_) {
    return dirty_blocks_.IsBlockMarked(block_no) ||
           (load_in_flight_ && dirty_at_load_start_.IsBlockMarked(block_no));
  }
  bool IsAnyBlockKeptFromLoad() const REQUIRES(mutex_) {
    return dirty_blocks_.IsAnyBlockMarked() ||
           (load_in_flight_ && dirty_at_load_start_.IsAnyBlockMarked());
  }
  // Caller holds mutex_ through `lock`. True when a write-back was started: the caller then
  // posts it with PostAsyncWriteDirtyBlocksToOSD once it has let mutex_ go, so that the pool's
  // thread does not wake up only to wait for the mutex.
  bool StartAsyncWriteBackUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  // Builds, sends and waits for one write-back request. Caller holds mutex_, which is let go
  // while the request is out (erasure-coded objects too): the write counts as in flight
  // (writers wait for it as for an asynchronous one, readers go on) and the marks are settled
  // once mutex_ is held again.
  void WriteDirtyBlocksToOSD(bool sync, bool direct, bool notify_close, int64_t ec_object_commit_id,
                             bool repair_overwrite, const std::string* lock_owner) REQUIRES(mutex_);
  // Marks the write-back in flight and takes its reference. Caller holds mutex_.
  void StartAsyncWriteDirtyBlocksToOSD() REQUIRES(mutex_);
  // Ends an asynchronous write-back, sent or not: tells the size holder, clears the in-flight
  // mark and the waker, wakes the waiters, dates the write-back and drops its reference.
  void EndAsyncWriteDirtyBlocksToOSD() REQUIRES(mutex_);
  // Hands a started write-back to the "async_writes" pool. Without mutex_ held: the write-back's
  // reference keeps the object meanwhile, and every waiter waits for the flag it set.
  void PostAsyncWriteDirtyBlocksToOSD() EXCLUDES(mutex_);
  // The task on the "async_writes" pool and the completion of its request.
  void AsyncWriteDirtyBlocksToOSD() EXCLUDES(mutex_);
  struct AsyncWrite;
  void AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* write) EXCLUDES(mutex_);
  // Reloads the object and replays the recorded unaligned writes. Caller holds mutex_.
  void HandleConcurrentModification(MutexLock* lock) REQUIRES(mutex_);
  // Unmarks every block `range` touches in padding_blocks_.
  void ClearPaddingMarks(const Range& range) REQUIRES(mutex_);
  // Counts the object into "/client/cache/current_dirty_objects" on its first dirty mark.
  void MarkDirty(const Range& range) REQUIRES(mutex_);
  // The bytes of the object below the locally known end of file.
  int64_t ValidSize() const;
  int32_t number_of_blocks() const { return static_cast<int32_t>(object_size_ / block_size_); }
  // The file block number of block 0 of this object (the cipher's tweak base).
  int32_t first_file_block() const {
    return static_cast<int32_t>(object_no_ * object_size_ / block_size_);
  }
  BufferView AllocateBuffer(int64_t size, int32_t start_block_no, bool encrypting) const;
  // Throws PosixErrorException (EIO) for a read reply that breaks what the storage service
  // guarantees (an encrypted reply that is not whole blocks, an entry outside the blocks
  // first_block to last_block that were read, a padding entry with a block length that is not
  // deallocated), before any byte of it is placed.
  void CheckReplyShape(int64_t data_length,
                       const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries,
                       int32_t first_block, int32_t last_block) const;

  std::weak_ptr<CachedObjectOwner> object_cache_io_;
  CachedObjectOwner* const owner_;
  const int64_t object_no_;
  const int64_t object_size_;
  const int32_t block_size_;
  StorageRequestContext* const request_context_;
  const bool is_ec_file_;
  CacheConfiguration* const config_;
  FileSizeHolderInterface* const file_size_holder_;
  osd::StorageService* const storage_service_;
  const std::string* const file_id_;
  Mutex mutex_;
  std::atomic<bool> prefetched_untouched_{false};
  // Innermost lock; guards prefetch_ranges_ only.
  Mutex prefetch_ranges_mutex_;
  std::vector<PrefetchOperation::Range> prefetch_ranges_ GUARDED_BY(prefetch_ranges_mutex_);
  std::atomic<int64_t> allocated_memory_{0};
  BlockMarker dirty_blocks_ GUARDED_BY(mutex_);
  BlockMarker allocated_blocks_ GUARDED_BY(mutex_);
  BlockMarker read_blocks_ GUARDED_BY(mutex_);
  std::atomic<int64_t> allocated_block_count_{0};
  BlockMarker padding_blocks_ GUARDED_BY(mutex_);
  std::unordered_map<int32_t, BufferView> snapshotted_blocks_ GUARDED_BY(mutex_);
  // Unaligned writes since the last complete write-back (cleared by it).
  std::list<Range> unaligned_writes_ GUARDED_BY(mutex_);
  ReferenceCount refcount_;
  // Told when a write-back request or a load ends.
  ConditionVariable async_write_done_;
  // Set and cleared under mutex_; read without it by write_back_in_flight().
  std::atomic<bool> write_to_osd_in_progress_{false};
  // The waker of the write-back request in flight (set and cleared under mutex_ with the flag
  // above; null for requests that keep mutex_ held).
  std::shared_ptr<DelayedRetryWaker> write_back_waker_ GUARDED_BY(mutex_);
  // The load in flight: its blocks (empty: the whole object), whether it keeps every read waiting,
  // and the dirty marks when it began.
  bool load_in_flight_ GUARDED_BY(mutex_) = false;
  bool load_busies_whole_object_ GUARDED_BY(mutex_) = false;
  std::vector<int32_t> blocks_being_loaded_ GUARDED_BY(mutex_);
  BlockMarker dirty_at_load_start_ GUARDED_BY(mutex_);
  std::atomic<bool> is_dirty_{false};
  std::atomic<bool> pinned_{false};
  std::atomic<int64_t> last_writeback_ms_;
  std::atomic<int64_t> last_access_time_;
  const std::function<bool()> prepare_request_cb_;
  const std::function<void(bool)> finish_request_cb_;
  std::atomic<int32_t> reads_in_flight_{0};
  const ReadDataProcessor* const read_processor_;
  const WriteDataContextFactory* const write_factory_;
  const BlockCrypto* const crypto_;
  ObjectCacheAllocatorInterface* const allocator_;
};

// The whole object in one buffer, allocated at first use and zero-filled lazily up to the
// highest offset used; loads always fetch the whole object.
class CachedFullObject : public CachedObject, public ReadToCacheTarget {
 public:
  // Fatal when page-cache injection is on and no page-cache callback is given.
  explicit CachedFullObject(const CachedObjectArgs& args);
  ~CachedFullObject() override;

  void Truncate(int64_t current_object_size, int64_t new_object_size) override EXCLUDES(mutex_);
  void WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                bool is_padding_block) override EXCLUDES(mutex_);
  bool IsBlockedObject() const override { return false; }
  bool AllocatesPerBlock() const override { return false; }
  void TriggerPagecacheInjection(const Range& range) override;
  BufferView GetBlockDataUnmutexed(int32_t block_no) override REQUIRES(mutex_) {
    return GetDataOfBlock(block_no);
  }
  bool IsBlockPresent(int32_t block_no) override EXCLUDES(mutex_);
  char* PrepareParityBlock(int32_t block_no) override EXCLUDES(mutex_);
  void PrepareVolatileBlock(int32_t block_no) override EXCLUDES(mutex_);
  int64_t ReadUnmutexed(const Range& range, ReadResultView* result, bool is_prefetch,
                        bool* served_from_cache) override REQUIRES(mutex_);
  void WriteUnmutexed(MutexLock* lock, const Range& range, const char* buffer,
                      bool deallocate_blocks, bool is_volatile) override REQUIRES(mutex_);
  void FreeMemory() override REQUIRES(mutex_);
  // An empty list zeroes the blocks that are not present; listed blocks are dropped, dirty or
  // not.
  void Reset(const std::vector<int32_t>& blocks_to_reset) override REQUIRES(mutex_);
  int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl* control,
                             const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries)
      override REQUIRES(mutex_);
  BufferView GetDataOfBlock(int32_t block_no) override REQUIRES(mutex_);
  bool IsBlockPresentUnmutexed(int32_t block_no) override REQUIRES(mutex_) {
    return present_blocks_.IsBlockMarked(block_no);
  }
  bool IsReadyWithoutLoad(const Range& range) override REQUIRES(mutex_);
  bool IsReadyForWriteBack() override REQUIRES(mutex_);
  // ReadToCacheTarget: the block's bytes in the buffer; none for a dirty block.
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override
      REQUIRES(mutex_);
  // ReadToCacheTarget: the buffer's bytes of the blocks up to the first one kept from the load.
  BufferView GetBlockRunForRead(int32_t first_block_no, int32_t count, int64_t* offset_in_block,
                                int32_t* blocks) override REQUIRES(mutex_);

 protected:
  void AllocateDataBuffer(int64_t size) REQUIRES(mutex_);
  void MaybeInitializeDataToZero(int64_t begin, int64_t size) REQUIRES(mutex_);
  void PrepareForWrite(int64_t begin, int64_t size, int64_t valid_size) REQUIRES(mutex_);
  // After a reply that failed: clean blocks stop being present and are zeroed.
  void ForgetUnverifiedBlocks() REQUIRES(mutex_);
  // The pagecache task's body; holds a reference taken by TriggerPagecacheInjection.
  void InjectIntoPagecache(const Range& range) EXCLUDES(mutex_);

  BufferView data_ GUARDED_BY(mutex_);
  BlockMarker present_blocks_ GUARDED_BY(mutex_);
  int64_t initialized_offset_ GUARDED_BY(mutex_) = 0;
  const std::function<void(int64_t, const char*, const Range&)> pagecache_store_cb_;
};

// One buffer per block in use; loads fetch only the missing blocks of a range.
class CachedBlockedObject : public CachedObject, public ReadToCacheTarget {
 public:
  explicit CachedBlockedObject(const CachedObjectArgs& args);
  ~CachedBlockedObject() override;

  void Truncate(int64_t current_object_size, int64_t new_object_size) override EXCLUDES(mutex_);
  void WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                bool is_padding_block) override EXCLUDES(mutex_);
  bool IsBlockedObject() const override { return true; }
  bool AllocatesPerBlock() const override { return true; }
  void TriggerPagecacheInjection(const Range& range) override {}
  BufferView GetBlockDataUnmutexed(int32_t block_no) override REQUIRES(mutex_);
  bool IsBlockPresent(int32_t block_no) override EXCLUDES(mutex_);
  char* PrepareParityBlock(int32_t block_no) override EXCLUDES(mutex_);
  void PrepareVolatileBlock(int32_t block_no) override EXCLUDES(mutex_);
  int64_t ReadUnmutexed(const Range& range, ReadResultView* result, bool is_prefetch,
                        bool* served_from_cache) override REQUIRES(mutex_);
  void WriteUnmutexed(MutexLock* lock, const Range& range, const char* buffer,
                      bool deallocate_blocks, bool is_volatile) override REQUIRES(mutex_);
  void FreeMemory() override REQUIRES(mutex_);
  void Reset(const std::vector<int32_t>& blocks_to_reset) override REQUIRES(mutex_);
  int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl* control,
                             const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries)
      override REQUIRES(mutex_);
  BufferView GetDataOfBlock(int32_t block_no) override REQUIRES(mutex_);
  bool IsBlockPresentUnmutexed(int32_t block_no) override REQUIRES(mutex_) {
    return data_.count(block_no) > 0;
  }
  bool IsReadyWithoutLoad(const Range& range) override REQUIRES(mutex_);
  bool IsReadyForWriteBack() override REQUIRES(mutex_);
  // ReadToCacheTarget: the whole buffer of a block prepared for the load.
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override
      REQUIRES(mutex_);

  // The blocks of [begin, begin + size) that have no buffer get one and are listed for loading.
  std::vector<int32_t> PrepareForRead(int64_t begin, int64_t size) REQUIRES(mutex_);
  // The blocks a write must load first (read-modify-write); creates the buffers of the write.
  std::vector<int32_t> PrepareForWrite(int64_t begin, int64_t size, int64_t valid_size,
                                       bool deallocate_blocks) REQUIRES(mutex_);

 protected:
  void AllocateDataBuffer(int64_t size, int32_t block_no) REQUIRES(mutex_);
  void WriteBlock(int32_t block_no, int64_t offset, int64_t length, const char* source,
                  bool deallocate_blocks, bool is_volatile) REQUIRES(mutex_);

  std::unordered_map<int32_t, BufferView> data_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_CACHE_CACHED_OBJECT_H_
