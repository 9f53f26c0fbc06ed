// ObjectCacheIO: the object cache of one stripe of one open file segment. It keeps a CachedObject
// per object it currently holds (whole-object or per-block buffers), lists the dirty ones and
// puts back-pressure on writers when too many are dirty, keeps its charged bytes within its
// share of the process-wide budget (ObjectCacheAllocator) by evicting objects, cleans up idle
// objects on a periodic timer, and holds the stripe's size and end-of-file token
// (FileSizeHolder) with the size requests to the storage service.
//
// Ownership: always held by a shared pointer (objects keep a weak reference back). The cache map
// holds one reference on each object; GetOrCreateObject hands the caller one more, which the
// caller gives back with CachedObject::ReleaseReference. Every object must be dropped before the
// last reference to the cache goes (fatal otherwise).
//
// Thread-safety: internal locking. Lock order, outermost first: `block_locking_lock_` → the
// block ranges of `block_mutex_` → a cached or direct operation registered with its switcher
// (`bypass_mutex_` only while registering) → `io_lock_` → `cache_mutex_` → an object's mutex →
// the size holder's and the allocator's mutexes. A path that needs io_lock_ exclusively (a
// truncate that rewrites the end-of-file block) takes block_locking_lock_ and its block range
// first, as reads and writes do; EnableBlockLocking takes block_locking_lock_ exclusively with no
// other lock of the cache held. Methods ending in `Unmutexed` and those that
// REQUIRE(cache_mutex_) expect `cache_mutex_` held; the compiler checks it.
// Background work (the periodic pass, completions of asynchronous write-backs) only tries the
// mutexes and gives up when they are busy.
//
// Requests in flight: cache_mutex_ is never held while a storage request is out. io_lock_ is
// held shared by every operation that uses cached objects by reference (reads, writes,
// prefetches, evictions, and the write-backs of a sync, a flush or a deallocation), also while
// their own loads and write-backs are out: that keeps the objects they use from being removed
// under them. It is held exclusively only for changes made in memory (truncating, dropping or
// discarding objects, ChangeLock), never across a request: a truncate, a sync, a flush or a
// reset sends its requests with no lock of the cache held, so reads and writes of the stripe go
// on meanwhile. The end-of-file rewrite of an encrypted truncate keeps the end-of-file object to
// itself by an exclusive operation of the object (StartExclusiveOperation), not by a lock.

#ifndef NORVANE_CACHE_OBJECT_CACHE_IO_H_
#define NORVANE_CACHE_OBJECT_CACHE_IO_H_

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/format.h"
#include "client/cache/block_mutex.h"
#include "client/cache/cached_object.h"
#include "client/cache/file_size_holder.h"
#include "client/cache/prefetch_operation.h"
#include "client/metrics/metric.h"
#include "client/sync/deadline.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "client/tasks/task_group.h"

namespace osd {
class TruncateEcOptions;
}  // namespace osd

namespace norvane {

class BlockCrypto;
class CacheConfiguration;
class EcObjectCommitIds;
class FileSizeSink;
class ObjectCacheAllocator;
class ReadResultView;
class RegisteredTimer;
class RpcControl;

// What the stripe file hands its cache. Pointers are not owned: the stripe file owns them (or
// is owned below their owners) and, before they go, waits until no holder keeps the cache.
struct ObjectCacheIOArgs {
  osd::StorageService* storage_service = nullptr;
  // The stripe's storage file id, "<global file id>#<segment start>,<stripe>"; the losses of
  // written data are recorded for the global file id before its last "#" (all of it without one).
  const std::string* file_path = nullptr;
  int64_t object_size = 0;
  int32_t block_size = 0;
  int64_t segment_start_offset = 0;
  int32_t stripe_no = 0;
  bool is_ec_file = false;
  CacheConfiguration* config = nullptr;
  // May be null.
  FileSizeSink* size_sink = nullptr;
  // The fields every storage request of the stripe carries.
  StorageRequestContext* request_context = nullptr;
  const ReadDataProcessor* read_transfer = nullptr;
  const WriteDataContextFactory* write_transfer = nullptr;
  // Set exactly for encrypted files.
  const BlockCrypto* crypto = nullptr;
  // Each of these three must be set.
  std::function<void(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&)> update_segment_size;
  std::function<bool()> prepare_request_cb;
  std::function<void(bool)> finish_request_cb;
  // Told the number of every object an eviction dropped; may be empty.
  std::function<void(int64_t)> drop_object_cb;
  std::function<void(int64_t object_no, const char* data, const Range& range)> pagecache_store_cb;
  // Null: the process-wide budget.
  std::shared_ptr<ObjectCacheAllocator> allocator;
};

class ObjectCacheIO : public CachedObjectOwner,
                      public std::enable_shared_from_this<ObjectCacheIO> {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

  // Fatal when the cipher does not match the file's encryption or a required callable is
  // missing. Stores "force-block-caching-up-to-bytes" into the configuration.
  explicit ObjectCacheIO(ObjectCacheIOArgs args);
  // Cancels the clean-up timer. REQUIRES: no asynchronous direct transfer runs and every object
  // was dropped (each one still cached is logged, then the process aborts).
  ~ObjectCacheIO() override;
  ObjectCacheIO(const ObjectCacheIO&) = delete;
  ObjectCacheIO& operator=(const ObjectCacheIO&) = delete;

  // The cached object `object_no`, created when missing, with one reference for the caller and
  // the blocks of [begin, begin + size) charged to the budget. A write that needs a new object
  // first applies the dirty-object back-pressure (ApplyDirtyObjectBackpressure: write-backs in
  // the background, and only when the dirty budget is spent a write-back it waits for, without
  // the cache mutex while the request is out; a storage error of that write-back is thrown); a
  // new cached object first makes room in the cache's share (and may wait for it). REQUIRES:
  // io_lock_ held shared for a write.
  CachedObject* GetOrCreateObject(int64_t object_no, int64_t begin, int64_t size, bool direct,
                                  bool small_first_io, bool for_write, AccessPattern pattern)
      EXCLUDES(cache_mutex_);
  // The same for erasure-coded stripes and whole-object loads, without back-pressure: charges
  // `bytes_to_allocate` (already reserved at the allocator when `memory_reserved`) and pins the
  // object when `pin`.
  CachedObject* GetOrCreateEcObject(int64_t object_no, bool direct, int64_t bytes_to_allocate,
                                    bool memory_reserved, bool pin, bool small_first_io,
                                    AccessPattern pattern) EXCLUDES(cache_mutex_);
  // Caller holds cache_mutex_. Per-block objects for small first I/O, forced block caching,
  // direct access or the configuration's choice for `pattern`; an object already cached keeps
  // its kind.
  virtual CachedObject* GetOrCreateUnmutexed(int64_t object_no, bool direct, bool small_first_io,
                                             AccessPattern pattern) REQUIRES(cache_mutex_);
  // Gives back an object that an erasure-coding row kept referenced and pinned: mode 2 (or a
  // dirty object) drops it discarding its data, mode 1 drops it when clean, mode 0 keeps it. A
  // forced drop takes the object out of the cache at once and waits (without the cache's locks)
  // until its other users (a read ahead, a prefetch, a reader) have let it go before it deletes
  // it.
  void ReleaseObject(int64_t object_no, CachedObject* object, int mode) EXCLUDES(cache_mutex_);
  // Switches block-range locking on for the rest of the stripe's life.
  void EnableBlockLocking();
  bool block_locking_enabled() const { return block_locking_enabled_.load(); }

  // Completion of a data operation: the bytes read or written, or -5 when an asynchronous
  // operation failed. Empty: the operation completes synchronously and throws its failures.
  using IoCallback = std::function<void(int64_t)>;

  // Data paths. `range` lies within object `object_no` (fatal otherwise). Each chooses between
  // the cached object and a direct transfer from the file's I/O policy, the request's flags, its
  // alignment, the access pattern and the object's bypass switcher.
  //
  // Read returns the bytes read (clamped to the end of file in the block-length formats); `done`,
  // when set, receives the same count exactly once (a direct read calls it on completion).
  // Storage errors are thrown (asynchronous direct reads report -5 through `done` instead).
  int64_t Read(int64_t object_no, const Range& range, ReadResultView* target, bool direct,
               int64_t expected_object_commit_id, const IoCallback& done, AccessPattern pattern)
      EXCLUDES(cache_mutex_, bypass_mutex_);
  // Writes (or with `deallocate` frees) `range`; `done`, when set, receives the bytes written
  // exactly once. Storage errors of synchronous transfers and write-backs are thrown.
  void Write(int64_t object_no, const Range& range, const char* data, bool sync, bool direct,
             const IoCallback& done, bool deallocate, AccessPattern pattern)
      EXCLUDES(cache_mutex_, bypass_mutex_);
  // Places data the storage service already holds into the cache (present, not dirty).
  // REQUIRES: range.Begin() is block aligned.
  void WriteVolatile(int64_t object_no, const Range& range, const char* data,
                     bool inject_into_pagecache);
  virtual bool ShouldWriteDirectly(AccessPattern pattern, bool aligned, bool deallocate,
                                   bool direct, int64_t bytes_below_eof);

  // Switching objects between cached and direct operation. A cached operation waits while
  // direct ones run on its object; a direct start is refused (false) while cached ones run, and
  // the first direct operation after cached use evicts the object (its write-back errors are
  // thrown, leaving nothing registered). Every start that returned (true for the bypass form)
  // must be paired with its end. Takes only `bypass_mutex_`; never call with the cache mutex or
  // an object mutex held.
  void StartCachedOperation(int64_t object_no) EXCLUDES(cache_mutex_, bypass_mutex_);
  void EndCachedOperation(int64_t object_no) EXCLUDES(cache_mutex_, bypass_mutex_);
  bool MaybeStartBypassOperationAndMaybeWait(int64_t object_no)
      EXCLUDES(cache_mutex_, bypass_mutex_);
  void EndBypassOperation(int64_t object_no) EXCLUDES(cache_mutex_, bypass_mutex_);
  // An operation that has object `object_no` to itself (the end-of-file rewrite of an encrypted
  // truncate): waits until no other cached, direct or exclusive operation runs on the object, and
  // holds off new ones until EndExclusiveOperation; operations of other objects go on. Counts as
  // a cached operation of the object. Takes only `bypass_mutex_`.
  void StartExclusiveOperation(int64_t object_no) EXCLUDES(cache_mutex_, bypass_mutex_);
  void EndExclusiveOperation(int64_t object_no) EXCLUDES(cache_mutex_, bypass_mutex_);
  // Whole-stripe form: holds off every new operation and waits for all direct ones.
  void StartCachedOperationOnAllObjects() EXCLUDES(cache_mutex_, bypass_mutex_);
  void EndCachedOperationOnAllObjects() EXCLUDES(cache_mutex_, bypass_mutex_);
  // Holds off new direct operations (cached ones go on) and waits for those running, until
  // UnblockDirectOperations.
  void BlockDirectOperations() EXCLUDES(cache_mutex_, bypass_mutex_);
  void UnblockDirectOperations() EXCLUDES(cache_mutex_, bypass_mutex_);
  // Removes switchers unused for "cache-cleanup-bypass-switcher-timeout-s" seconds.
  void RemoveIdleBypassSwitchers() EXCLUDES(bypass_mutex_);
  size_t bypass_switcher_count() EXCLUDES(bypass_mutex_);

  // Direct transfers between the caller's memory and the storage service. With `io_callback`
  // set they return once the request is sent and report exactly once through it (bytes, or -5
  // after an Error line); otherwise they wait and throw failures. A read returns the bytes read
  // (synchronous) or `size` (asynchronous). `block_version`, when given, receives the version
  // of the one block read. Without io_lock_ held for Deallocate (it takes it shared).
  int64_t ReadDirectlyFromDataService(int64_t object_no, int64_t offset, int64_t size,
                                      ReadResultView* target, int64_t expected_object_commit_id,
                                      int64_t* block_version, const IoCallback& io_callback,
                                      int32_t attempt) EXCLUDES(cache_mutex_);
  virtual void WriteDirectlyToDataService(int64_t object_no, int64_t offset, int64_t size,
                                          const char* data, bool sync,
                                          const IoCallback& io_callback, bool deallocate)
      EXCLUDES(cache_mutex_);
  // Deallocates through the cache, retrying once with the storage service's size after a
  // refusal for concurrent modification or "Deallocate behind EoF".
  void Deallocate(int64_t object_no, int64_t offset, int64_t size, const IoCallback& io_callback)
      EXCLUDES(cache_mutex_, io_lock_);

  // Truncate of the stripe under `truncate_epoch`: skipped (and counted) when the known epoch
  // is not older; the storage service's answer must confirm it (EIO otherwise, the cache left
  // as it was); the cache follows the answer's size. Encrypted files to a size other than 0
  // rewrite the block that holds the new end of file instead (TruncateEncrypted). The request
  // goes out with no lock of the cache held; before it, dirty objects from the new end of file
  // on are written back and dirty objects wholly beyond the known end of file are discarded, so
  // that nothing the truncate cuts reaches the storage service after it.
  // REQUIRES: no write of the stripe runs until it returns (the file keeps writes out).
  void Truncate(int64_t new_file_size, int64_t truncate_epoch)
      EXCLUDES(cache_mutex_, io_lock_, block_locking_lock_);
  // Erasure-coded stripes: the cache first, then the request under the lease `lock_owner_id`;
  // with `repair_overwrite` the answer must carry exactly the requested size and epoch.
  // `ec_state` is the segment's EC state; an encrypted stripe's end-of-file rewrite expects the
  // object commit id it knows and records the write in it. REQUIRES: `ec_state` is set for an
  // encrypted file.
  void TruncateEcStripe(int64_t new_file_size, int64_t new_truncate_epoch, int64_t ec_commit_id,
                        bool repair_overwrite, EcObjectCommitIds* ec_state,
                        const std::string& lock_owner_id)
      EXCLUDES(cache_mutex_, io_lock_, block_locking_lock_);
  void TruncateInCacheLocked(int64_t new_size, int64_t truncate_epoch)
      EXCLUDES(cache_mutex_, io_lock_);
  // Rewrites the end-of-file block of `new_file_size` (> 0) with its new length, carrying the
  // truncate; a rewrite refused for an outdated block version is repeated, at most 100 times in
  // all, after which the truncate fails with EIO. Caller holds block_locking_lock_ shared, the
  // end-of-file block's range (LockEncryptedEofBlock) and an exclusive operation on the
  // end-of-file object, and no lock of the cache (no lock of the cache is held while the
  // rewrite's requests are out; reads and writes of the stripe's other objects go on).
  // The last three are null for replicated stripes and set for erasure-coded ones.
  void TruncateEncrypted(int64_t new_file_size, int64_t truncate_epoch,
                         const osd::TruncateEcOptions* ec_options, EcObjectCommitIds* ec_state,
                         const char* lock_owner_id) REQUIRES_SHARED(block_locking_lock_)
      EXCLUDES(cache_mutex_, io_lock_);
  static constexpr int kMaxEncryptedEofRewrites = 100;
  // Locks the block that holds the new end of file of an encrypted truncate to `new_file_size`
  // into `*eof_block`, when block locking is on (nothing otherwise). Caller holds
  // block_locking_lock_ shared and no lock of the cache after it in the lock order.
  void LockEncryptedEofBlock(int64_t new_file_size,
                             std::optional<BlockMutex::ScopedLock>* eof_block)
      REQUIRES_SHARED(block_locking_lock_) EXCLUDES(cache_mutex_, io_lock_);
  // One write request that writes block `block_no_in_object` of `object_no` (the whole
  // `buffer`, of which `block_length` bytes are valid) and truncates the stripe behind it to
  // `truncate_to_size`; `expected_block_version` < 0 expects none. Returns the answer's size
  // record; an answer that does not confirm the truncate fails with EIO. Changes neither the
  // cache nor the size record. REQUIRES: consistent block arguments (fatal otherwise).
  virtual pbrpc::OSDWriteResponse WriteTruncateDirectlyToDataService(
      int64_t object_no, int32_t block_no_in_object, int32_t block_length,
      const BufferView& buffer, int64_t truncate_to_size, int64_t truncate_epoch,
      int64_t expected_block_version, const osd::TruncateEcOptions* ec_options,
      const char* lock_owner_id) EXCLUDES(cache_mutex_);
  // Caller holds cache_mutex_, and io_lock_ exclusively unless
  // TruncateChangesObjectsInUseUnmutexed says that no object it changes is in use.
  void TruncateInCache(int64_t new_size, int64_t truncate_epoch) REQUIRES(cache_mutex_);

  // Erasure-coded stripes of encrypted files: one write request that writes the block the
  // caller has already re-enciphered (whole, `block_data`) and truncates the stripe behind it,
  // then truncates the cache to the requested size and epoch and takes the answer's size. Throws
  // the request's error (nothing changed then). REQUIRES: the file is encrypted (fatal otherwise)
  // and the arguments of WriteTruncateDirectlyToDataService hold; no lock of the cache is held.
  void WriteTruncateEncryptedEc(int64_t object_no, int32_t block_no_in_object,
                                BufferView* block_data, int64_t truncate_to_size,
                                int64_t truncate_epoch, int64_t expected_block_version,
                                const osd::TruncateEcOptions* ec_options,
                                const char* lock_owner_id) EXCLUDES(cache_mutex_, io_lock_);

  // Erasure-coded stripes about to be rebuilt: sends resetFileForEcRebuild under the lease
  // `lock_owner_id` (no retries), then empties the cache, dirty data included, and sets the size
  // to 0 at `truncate_epoch`. Direct operations wait meanwhile; no lock of the cache is held
  // while the request is out, so cached reads go on (what they load is dropped with the rest).
  // A failure throws before the cache changes. REQUIRES: no object is pinned (fatal otherwise).
  void ResetStripeForRebuild(const std::string& lock_owner_id, int64_t truncate_epoch)
      EXCLUDES(cache_mutex_, io_lock_);

  // Sync writes every dirty object back and sends syncFile (or, for a never written stripe
  // opened for direct I/O, empties the cache and refreshes the size). Flush writes back and
  // drops the written objects of a stripe being closed, with the close notification. Both throw
  // storage errors; a failed write-back in Flush discards all cached data of the stripe first,
  // one whose request ran out of its time (RequestDeadlineExceededException) only the clean
  // objects that nobody uses.
  // Neither holds a lock of the cache exclusively: reads and writes of the stripe go on while
  // their requests are out, and what is written meanwhile is left to the next sync or flush.
  void Sync() EXCLUDES(cache_mutex_, io_lock_);
  void Flush() EXCLUDES(cache_mutex_, io_lock_);
  // Drops every clean, unpinned object (waiting for its users); logs the others. The
  // write-backs in flight are waited for first, until `deadline_ms` (kNoDeadline: as long as they
  // take): past it RequestDeadlineExceededException, with nothing dropped.
  void DropAllObjects(int64_t deadline_ms) EXCLUDES(cache_mutex_, io_lock_);
  // The stripe closes: waits for the asynchronous direct transfers, gives up queued prefetches
  // and waits for the running ones, then DropAllObjects; data of a replicated file still dirty
  // then is discarded and counted as a loss of written data (CountLostWrites).
  void WaitAndDropAllObjects() EXCLUDES(cache_mutex_, io_lock_, prefetch_queue_mutex_);
  // Discards every cached object, dirty data included.
  void DiscardDirtyDataDueToLostLock() EXCLUDES(cache_mutex_, io_lock_);
  bool has_written() const { return has_written_.load(); }
  bool close_notified() const { return close_notified_.load(); }

  // Dirty-object list. Caller holds cache_mutex_ (except for UpdateDirtyObjectSet).
  // ApplyDirtyObjectBackpressure holds it through `*lock`. When more objects are dirty than the
  // adaptive limit, the oldest get asynchronous write-backs until those not yet being written
  // back are within the limit, and the writer goes on. Only when the dirty budget is spent (an
  // object whose write-back has not started is older than "cache-max-writeback-delay-ms", the
  // list holds "cache-max-dirty-objects", or the file writes back synchronously after a failure)
  // is the oldest unused dirty object written back and dropped as EvictVictimUnmutexed does (the
  // mutex let go while the request is out), so the writer waits for the write-back and no one
  // else does. A write-back's error is thrown with `*lock` released. REQUIRES: io_lock_ held (shared
  // at least).
  void ApplyDirtyObjectBackpressure(std::unique_ptr<MutexLock>* lock) REQUIRES(cache_mutex_);
  // Erases the entries of objects no longer cached or clean. A busy object's dirty flag is taken
  // as its holder left it (CachedObject::IsDirtyWithoutWaiting).
  void PruneDirtyObjectList() REQUIRES(cache_mutex_);
  void MaybePruneDirtyObjectList() REQUIRES(cache_mutex_);
  // Refreshes the object's dirty flag; when dirty, lists it (takes cache_mutex_). True when a
  // new entry was made.
  bool UpdateDirtyObjectSet(CachedObject* object) EXCLUDES(cache_mutex_);

  // Write-back ahead of the share: once the charged bytes pass three quarters of the cache's
  // share, starts asynchronous write-backs of the oldest listed dirty objects (those already
  // being written back count) until as many objects are being written back as the charge lies
  // above that mark, so that an eviction at the full share finds clean objects instead of
  // writing one back on the writer's thread. Looks at a bounded number of objects, only tries
  // their mutexes, and does nothing for erasure-coded stripes or while asynchronous write-back
  // is off after a failure. Takes cache_mutex_.
  void StartWriteBacksAhead() EXCLUDES(cache_mutex_);

  // Eviction. The victim: the first clean evictable object, else the oldest unused clean one,
  // else (unless `clean_only`) the oldest dirty one nobody else uses; -1 for none.
  // Caller holds cache_mutex_.
  int64_t FindObjectToEvict(bool clean_only) REQUIRES(cache_mutex_);
  int64_t ChooseObjectToEvict(bool clean_only) REQUIRES(cache_mutex_);
  // Evicts until the cache's share has room for `new_objects` more objects (waiting in 100 µs
  // steps while nothing can go and new objects are wanted) or the cache holds nothing. Not
  // `blocking`: only clean objects, the cache mutex only tried (MutexNotAcquiredException).
  // A dirty victim is written back without the cache mutex and dropped only when no one else
  // uses it by then. Throws the write-back's error.
  void EvictForObjectAllocation(int64_t new_objects, bool blocking) EXCLUDES(cache_mutex_);
  // The cache holds nothing, or its share has room for `new_objects` more objects: then
  // EvictForObjectAllocation has nothing to do.
  bool HasRoomForObjects(int64_t new_objects);
  // An object of this stripe is larger than the cache's share of the budget. Such objects are
  // cached by blocks and never prefetched whole, so that what one file holds follows what it
  // uses, whatever object size its layout names.
  bool ObjectExceedsShare();
  // Makes room for one more object from idle clean objects only; false when that is impossible.
  bool EvictForPrefetch() EXCLUDES(cache_mutex_);
  // Drops idle objects; starts an asynchronous write-back of idle dirty ones.
  // Throws MutexNotAcquiredException when the cache mutex is busy.
  void EvictIdleObjects() EXCLUDES(cache_mutex_);
  // Writes back and drops one object of a replicated stripe, when cached; neither the write-back
  // nor the wait for the object's other users holds the cache mutex. Throws the write-back's
  // error (the object stays cached). Takes io_lock_ shared: called with a direct operation on the
  // object registered and no lock of the cache held.
  void EvictObject(int64_t object_no) EXCLUDES(cache_mutex_, io_lock_);
  void StartPeriodicEviction();
  // One clean-up pass; re-arms the timer.
  void PerformPeriodicEviction();

  // Drops. Caller holds cache_mutex_; `it` moves to the next object either way.
  using CacheMap = std::unordered_map<int64_t, CachedObject*>;
  // Removes the object when it is clean and (without `wait`) unused; with `wait` waits for its
  // users first. With `holding_reference` the caller's reference is consumed when it is dropped.
  bool DropIfClean(CacheMap::iterator* it, bool ignore_pin, bool wait, bool holding_reference)
      REQUIRES(cache_mutex_);
  // Removes the object whatever its state; false when dirty data was discarded. REQUIRES: only
  // the cache holds the object (callers keep its other users out, as ChangeLock does).
  bool DropForce(CacheMap::iterator* it) REQUIRES(cache_mutex_);
  // Takes the object out of the map and the budget whatever its state (after its write-back or
  // load in flight), discarding dirty data (`*dirty`, when set, says whether there was any), and
  // returns it with the cache's reference still held: the caller waits for its other users and
  // deletes it.
  CachedObject* DetachForce(CacheMap::iterator* it, bool* dirty = nullptr) REQUIRES(cache_mutex_);
  // Takes cache_mutex_. Releases the caller's reference and drops the object; false when it is
  // not cached or dirty data was discarded.
  bool DropForce(int64_t object_no) EXCLUDES(cache_mutex_);
  // Take cache_mutex_ (the Try form only tries it and answers false when it is busy).
  bool DropIfCleanByNumber(int64_t object_no) EXCLUDES(cache_mutex_);
  bool TryDropIfCleanByNumber(int64_t object_no, bool holding_reference) override;

  // Writes back every cached object, then deallocates [offset, offset + size) of one object,
  // with io_lock_ held shared (reads and writes of the stripe go on while the requests are out).
  // `io_callback`, when set, is told `size`. Throws storage errors.
  void DeallocateCached(int64_t object_no, int64_t offset, int64_t size,
                        const std::function<void(int64_t)>& io_callback)
      EXCLUDES(cache_mutex_, io_lock_);

  // Stripe size. InitializeFileSize returns the size record after asking the storage service.
  // The first time, on a channel of three replicas with fast reads allowed, a quorum read of two
  // replicas gives the size (and, for the stripe that starts the file, the data of object 0,
  // placed into the cache); when the replicas disagree or the read fails, one getFileSize does.
  // Errors of getFileSize are thrown.
  FileSizeRecord InitializeFileSize(int64_t size_hint) EXCLUDES(cache_mutex_);
  // REQUIRES: the size is initialized (fatal otherwise).
  FileSizeRecord GetCurrentLocalFileSize();
  FileSizeRecord GetCurrentLocalRealFileSize();
  // Asks the storage service for the size and merges it without telling the size sink.
  pbrpc::OSDWriteResponse GetCurrentFileSizeFromStorage() EXCLUDES(cache_mutex_);
  // Asks the storage service for the size, drops the clean old end-of-file object when the
  // storage size is newer (unless `skip_eof_check`), merges it and tells the size sink. Past the
  // open (`at_open` false) a size beyond the stripe's writes is refused (FileSizeHolder).
  void UpdateCurrentFileSizeFromStorage(bool skip_eof_check, bool at_open = false)
      EXCLUDES(cache_mutex_);
  // Takes a size that the segment's own size logic made of the storage services' answers.
  void ApplyStorageFileSize(const pbrpc::OSDWriteResponse& report);
  // The metadata service gives the stripe `size` under `truncate_epoch` (FileSizeHolder::AllowSize).
  void AllowFileSize(int64_t size, int64_t truncate_epoch) {
    file_size_holder_.AllowSize(size, truncate_epoch);
  }
  void MarkFileSizeInitialized();
  // Formats with persistent block lengths: `transferred` clamped to the end of file.
  int64_t ClampReadLength(int64_t object_no, int64_t offset, int64_t requested,
                          int64_t transferred);

  // After a direct write request returned: the slow-request warning, the answer's size report
  // (or a modification notice to the size sink) and the write metrics.
  void FinishDirectWrite(RpcControl* control, const LatencyHistogramMetric::ScopeTimer& timer,
                         const osd::StorageServiceRequest& request,
                         const osd::StorageServiceResponse& response, bool sync, int64_t bytes);

  // Prefetch. SubmitPrefetch splits the stripe's part of a prefetch into object ranges and
  // queues each (StartAsyncPrefetch); tasks on the "prefetch" executor load the queued objects
  // into the cache, making room only from idle clean objects, and pause the queue for 5 ms when
  // no room can be made (a later drop in this cache starts a task again). Prefetch loads one
  // whole object now and throws its storage errors. Objects larger than the cache's share are
  // not prefetched: SubmitPrefetch fails the range, Prefetch returns 0.
  void SubmitPrefetch(const PrefetchOperation::Range& range) EXCLUDES(prefetch_queue_mutex_);
  void StartAsyncPrefetch(PrefetchOperation::Range range) EXCLUDES(prefetch_queue_mutex_);
  void HandlePrefetchQueue() EXCLUDES(cache_mutex_, prefetch_queue_mutex_);
  void AnalyseAndMaybeStartHandlePrefetchQueue() EXCLUDES(prefetch_queue_mutex_);
  int64_t Prefetch(int64_t object_no) EXCLUDES(cache_mutex_);
  // Waits until every queue task submitted so far has ended.
  void WaitForPrefetchTasks() EXCLUDES(prefetch_queue_mutex_);
  // Gives up every queued prefetch (the stripe is being closed).
  void DiscardPrefetchQueue() EXCLUDES(prefetch_queue_mutex_);
  size_t prefetch_queue_size() EXCLUDES(prefetch_queue_mutex_);
  // The process-wide "prefetch" executor ("threads.prefetch" threads, read at first use).
  static Executor* GetPrefetchExecutor();
  // Ends its threads after the queued prefetches; the next use starts them again. REQUIRES: no
  // file of the process is open.
  static void ShutdownPrefetchExecutor();

  int64_t GetCachedBytes() EXCLUDES(cache_mutex_);
  // Throws MutexNotAcquiredException when the cache mutex is busy.
  int64_t TryGetCachedBytes() EXCLUDES(cache_mutex_);
  int32_t GetNumberOfCachedObjects() EXCLUDES(cache_mutex_);
  int64_t current_cache_size_allocated_bytes() const {
    return current_cache_size_allocated_bytes_.load();
  }
  int64_t dirty_object_limit() EXCLUDES(cache_mutex_);
  FileSizeHolder* file_size_holder() { return &file_size_holder_; }
  CacheConfiguration* config() const { return config_; }
  const BlockCrypto* crypto() const { return crypto_; }
  std::string file_path() const { return *file_path_; }

 protected:
  struct BypassSwitcher {
    explicit BypassSwitcher(int64_t now_s) : last_used_s_(now_s) {}
    int32_t direct_ops_ = 0;
    int32_t cached_ops_ = 0;
    ConditionVariable changed_;
    bool may_be_cached_ = true;
    bool switching_ = false;
    bool exclusive_ = false;  // an exclusive operation runs (it is one of `cached_ops_`)
    int64_t last_used_s_;
  };
  // Whether an exclusive operation runs on the object.
  bool HasExclusiveOperation(int64_t object_no) const REQUIRES(bypass_mutex_);
  // The rewrites of the end-of-file block of an encrypted file after a truncate, for replicated
  // stripes (no ec_options, expected_commit_id 0) and erasure-coded ones alike. Caller holds
  // what TruncateEncrypted needs: block_locking_lock_ shared, the block's range when block
  // locking is on, and an exclusive operation on `object_no`, and no lock of the cache: they
  // take io_lock_ shared and cache_mutex_ for their steps in memory, never across a request.
  // Both leave the object out of the cache and the cache and size truncated to the storage
  // service's answer; errors of the requests are thrown.
  //
  // Piggybacked: writes the block back and drops it when cached, reads it directly with its
  // block version, keeps its first `write_length` bytes and sends them re-enciphered in one write
  // that carries the truncate to `truncate_to_size` and succeeds only while the block still has
  // that version (BLOCK_VERSION_MISMATCH otherwise).
  virtual void RewriteBlockPiggybacked(int64_t object_no, int64_t block_no,
                                       int64_t offset_in_object, int64_t write_length,
                                       int64_t truncate_to_size, int64_t truncate_epoch,
                                       int64_t expected_commit_id,
                                       const osd::TruncateEcOptions* ec_options,
                                       const char* lock_owner_id) EXCLUDES(cache_mutex_, io_lock_);
  // Unpiggybacked: reads `read_length` bytes of the block through the cache (none when 0, or for
  // an erasure-coded stripe without a known commit id), truncates the stripe to
  // `truncate_to_size` when it and `truncate_epoch` are not negative (an answer that does not
  // confirm it fails with EIO before the cache changes), writes the first `write_length` bytes
  // back through the object at once and drops it.
  virtual void RewriteBlock(int64_t object_no, int64_t offset_in_object, int64_t read_length,
                            int64_t write_length, int64_t truncate_to_size,
                            int64_t truncate_epoch, int64_t expected_commit_id,
                            const osd::TruncateEcOptions* ec_options, const char* lock_owner_id)
      EXCLUDES(cache_mutex_, io_lock_);
  // Object `object_no` of a rewrite, referenced, with memory for the block at
  // `offset_in_object`. Takes cache_mutex_.
  CachedObject* GetObjectForRewrite(int64_t object_no, int64_t offset_in_object)
      EXCLUDES(cache_mutex_);
  struct DirectRead;
  struct DirectWrite;
  BypassSwitcher* FindOrCreateSwitcher(int64_t object_no) REQUIRES(bypass_mutex_);
  // One cached operation of the switcher's object ended at `now_s`: wakes a waiting exclusive
  // operation, and when it was the last, everyone waiting on the object.
  void EndCachedOperationOf(BypassSwitcher* switcher, int64_t now_s) REQUIRES(bypass_mutex_);
  BypassSwitcher* FindSwitcher(int64_t object_no) REQUIRES(bypass_mutex_);
  // The part of Read after the direct/cached choice; `lock_range` takes the block-range lock.
  int64_t ReadCached(int64_t object_no, const Range& range, ReadResultView* target,
                     bool direct_mode, bool caller_direct, bool small_first_io,
                     const IoCallback& done, AccessPattern pattern, int64_t file_size);
  int64_t FinishDirectRead(RpcControl* control, const osd::StorageServiceRequest& request,
                           const osd::StorageServiceResponse& response, ReadResultView* target,
                           int64_t object_no, int64_t offset, int64_t size,
                           int64_t expected_object_commit_id, const IoCallback& io_callback,
                           int32_t attempt, const LatencyHistogramMetric::ScopeTimer& timer);
  void DirectAsyncReadFinished(DirectRead* read);
  void DirectAsyncWriteFinished(DirectWrite* write);
  // A storage request of the stripe with fresh messages, the configured priority and the
  // request gate; throws the call's error.
  void SendStripeRequest(osd::StorageServiceRequest* request,
                         osd::StorageServiceResponse* response, int32_t retry_mode,
                         void (osd::StorageService::*method)(RpcControl*,
                                                             const osd::StorageServiceRequest*,
                                                             osd::StorageServiceResponse*),
                         LatencyHistogramMetric::ScopeTimer* timer, const char* slow_io_name)
      EXCLUDES(cache_mutex_);
  // The object that an encrypted truncate to `new_file_size` rewrites (its exclusive operation
  // runs for the whole truncate), or -1 when none is rewritten.
  int64_t EncryptedEofObject(int64_t new_file_size) const;
  // Whether a cached object has a write-back request out.
  bool WriteBackInFlightUnmutexed() REQUIRES(cache_mutex_);
  // Waits until no cached object has a write-back request out, with cache_mutex_ free while it
  // waits (a reference keeps each object it waits for), until `deadline_ms` at the latest (then
  // RequestDeadlineExceededException). REQUIRES: io_lock_ held shared.
  void WaitForWriteBacksInFlight(int64_t deadline_ms) REQUIRES_SHARED(io_lock_)
      EXCLUDES(cache_mutex_);
  // Holds io_lock_ exclusively and cache_mutex_ for its scope, taken at a moment when no
  // write-back request of the stripe is out, so that whatever the caller then does to the
  // objects waits for no storage answer. Write-backs in flight are waited for with io_lock_ held
  // shared only, until `deadline_ms` (kNoDeadline: as long as they take): past it the
  // constructor throws RequestDeadlineExceededException, holding nothing (the write-backs go
  // on). REQUIRES: neither lock held.
  class SCOPED_CAPABILITY ChangeLock {
   public:
    ChangeLock(ObjectCacheIO* cache, int64_t deadline_ms)
        ACQUIRE(cache->io_lock_, cache->cache_mutex_);
    ~ChangeLock() RELEASE();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

   private:
    ObjectCacheIO* const cache_;
  };
  // The known epoch is not older than `truncate_epoch`: counts and logs the skipped truncate.
  bool SkipStaleTruncate(const FileSizeRecord& known, int64_t new_file_size,
                         int64_t truncate_epoch);
  // Before a truncate's request to `new_size`: writes back the dirty objects that hold bytes
  // from `new_size` up to `known_size` (a shrinking truncate), and discards the dirty objects
  // wholly beyond `known_size`.
  void PrepareStripeForTruncate(int64_t new_size, int64_t known_size)
      EXCLUDES(cache_mutex_, io_lock_);
  // Whether TruncateInCache(new_size, ...) changes a cached object that someone besides the cache
  // holds (a reader, a write-back).
  bool TruncateChangesObjectsInUseUnmutexed(int64_t new_size) REQUIRES(cache_mutex_);
  // TruncateInCache with the locks it needs: io_lock_ exclusively only when an object it changes
  // is in use.
  void ApplyTruncateToCache(int64_t new_size, int64_t truncate_epoch)
      EXCLUDES(cache_mutex_, io_lock_);
  // The truncate of an encrypted stripe to a size other than 0: the end-of-file block rewrite
  // under io_lock_ exclusively and cache_mutex_. Caller holds block_locking_lock_ shared.
  void TruncateEncryptedStripe(int64_t new_file_size, int64_t truncate_epoch)
      REQUIRES_SHARED(block_locking_lock_) EXCLUDES(cache_mutex_, io_lock_);
  int64_t BytesBelowEof(int64_t object_no);

  // The object for a queued prefetch, with a reference for the caller; null when no room could
  // be made for it.
  CachedObject* GetObjectForPrefetch(int64_t object_no) EXCLUDES(cache_mutex_);
  // Reads the whole object for a prefetch and records the handle in it; returns the bytes read.
  int64_t PrefetchObject(CachedObject* object, PrefetchOperation::Range range)
      EXCLUDES(cache_mutex_);
  // Submits one queue task.
  void SubmitPrefetchTaskLocked() REQUIRES(prefetch_queue_mutex_);

  // Objects taken with a reference each under cache_mutex_, for work that must not hold it (a
  // write-back's request); the references go when the holder goes, which needs no lock.
  class ReferencedObjects {
   public:
    ReferencedObjects() = default;
    ~ReferencedObjects() { ReleaseAll(); }
    ReferencedObjects(const ReferencedObjects&) = delete;
    ReferencedObjects& operator=(const ReferencedObjects&) = delete;

    // Caller holds cache_mutex_.
    void Add(CachedObject* object) {
      object->AddReference();
      objects_.push_back(object);
    }
    void ReleaseAll() {
      for (CachedObject* object : objects_) object->ReleaseReference();
      objects_.clear();
    }
    // Forgets the objects without releasing: their references were handed over.
    void HandOver() { objects_.clear(); }
    const std::vector<CachedObject*>& objects() const { return objects_; }

   private:
    std::vector<CachedObject*> objects_;
  };
  // Every cached object, in the cache's order, into `*objects`. Takes cache_mutex_.
  void ReferenceAllObjects(ReferencedObjects* objects) EXCLUDES(cache_mutex_);
  // Writes back every cached object that is dirty or has a write-back out (synchronously), with
  // cache_mutex_ held only to take the objects (a reference each) and not while their requests
  // are out; clean objects, and their loads in flight, are left alone. Throws the first storage
  // error. REQUIRES: io_lock_ held (shared at least: no object is force-dropped meanwhile);
  // cache_mutex_ not held.
  void WriteBackAllObjects() REQUIRES_SHARED(io_lock_) EXCLUDES(cache_mutex_);
  // Evicts the victim behind `it`, with cache_mutex_ held through `*lock`: a clean victim (or one
  // of an erasure-coded stripe, which is never written back here) is dropped as DropIfClean(it,
  // false, `wait_for_users`, false) does. A dirty victim of a replicated stripe is written back
  // with a reference and the mutex let go for the request; with the mutex held again it is
  // dropped when it is clean and no one else uses it. True when it was dropped. A write-back's
  // error is thrown with `*lock` released (null). REQUIRES: io_lock_ held (shared at least), so
  // that no path holding it exclusively drops or force-drops the victim meanwhile.
  bool EvictVictimUnmutexed(std::unique_ptr<MutexLock>* lock, CacheMap::iterator it,
                            bool wait_for_users) REQUIRES(cache_mutex_);
  // The cache mutex held by a guard that functions hand on by pointer, so that the one holding it
  // can let it go while a request is out and take it again (EvictVictimUnmutexed,
  // ApplyDirtyObjectBackpressure). The analysis does not follow a guard inside a unique_ptr: these
  // are the only places that make or end one, and they say what happens to cache_mutex_. With
  // `blocking` false LockCacheMutex throws MutexNotAcquiredException when the mutex is busy.
  std::unique_ptr<MutexLock> LockCacheMutex(bool blocking) ACQUIRE(cache_mutex_);
  void UnlockCacheMutex(std::unique_ptr<MutexLock>* lock) RELEASE(cache_mutex_);
  // Removes the object behind `*it` from the map and the budget.
  void EraseUnmutexed(CacheMap::iterator* it, CachedObject* object) REQUIRES(cache_mutex_);
  // A storage request of the stripe (getFileSize): fresh messages, the configured priority and
  // the request gate around the call. Throws the call's error.
  void GetFileSizeFromStorage(osd::StorageServiceResponse* response) EXCLUDES(cache_mutex_);
  // Counts a discard of written data that was never written back for the stripe's file
  // (CountLostWrites).
  void CountLostWritesOfFile() const;

  osd::StorageService* const storage_service_;
  const std::string* const file_path_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t segment_start_offset_;
  const int32_t stripe_no_;
  const bool is_ec_file_;
  CacheConfiguration* const config_;
  FileSizeHolder file_size_holder_;
  StorageRequestContext* const request_context_;
  const std::function<void(const FileSizeRecord&)> update_segment_size_;
  Mutex cache_mutex_;
  CacheMap cache_ GUARDED_BY(cache_mutex_);
  std::shared_ptr<RegisteredTimer> eviction_timer_;
  ReaderWriterMutex io_lock_;
  ReaderWriterMutex block_locking_lock_;
  std::atomic<bool> block_locking_enabled_{false};
  ReferenceCount direct_ios_in_flight_;
  const std::function<bool()> prepare_request_cb_;
  const std::function<void(bool)> finish_request_cb_;
  const std::function<void(int64_t)> drop_object_cb_;
  const std::function<void(int64_t, const char*, const Range&)> pagecache_store_cb_;
  std::atomic<int64_t> current_cache_size_allocated_bytes_{0};
  std::atomic<int32_t> cached_object_count_{0};
  // (last access time in steady ns, object number) of every listed dirty object.
  std::set<std::pair<int64_t, int64_t>> dirty_objects_ GUARDED_BY(cache_mutex_);
  int64_t dirty_object_limit_ GUARDED_BY(cache_mutex_) = 10;
  int64_t last_limit_adaptation_ GUARDED_BY(cache_mutex_);
  int32_t backpressure_calls_ GUARDED_BY(cache_mutex_) = 0;
  std::atomic<bool> limit_recently_lowered_{false};
  const ReadDataProcessor* const read_transfer_;
  const WriteDataContextFactory* const write_transfer_;
  const BlockCrypto* const crypto_;
  const std::shared_ptr<ObjectCacheAllocator> allocator_;
  const bool piggyback_truncate_on_write_;

  Mutex bypass_mutex_;
  std::unordered_map<int64_t, std::unique_ptr<BypassSwitcher>> bypass_switchers_
      GUARDED_BY(bypass_mutex_);
  bool bypass_blocked_ GUARDED_BY(bypass_mutex_) = false;
  // BlockDirectOperations calls not yet ended.
  int32_t direct_blocked_ GUARDED_BY(bypass_mutex_) = 0;
  ConditionVariable bypass_unblocked_;
  // Signalled (under bypass_mutex_) when an exclusive operation ends.
  ConditionVariable exclusive_ended_;
  BlockMutex block_mutex_;
  std::atomic<bool> has_read_{false};
  std::atomic<bool> has_written_{false};
  std::atomic<bool> close_notified_{false};

  // Lock order: cache_mutex_ -> prefetch_queue_mutex_. Queue tasks never hold
  // prefetch_queue_mutex_ while they take cache_mutex_ or make room.
  Mutex prefetch_queue_mutex_;
  std::deque<PrefetchOperation::Range> prefetch_queue_ GUARDED_BY(prefetch_queue_mutex_);
  int64_t last_prefetch_stall_ GUARDED_BY(prefetch_queue_mutex_);
  std::atomic<int64_t> pending_prefetch_tasks_{0};
  // Last member: joined first when the cache goes.
  TaskGroup prefetch_tasks_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_OBJECT_CACHE_IO_H_
