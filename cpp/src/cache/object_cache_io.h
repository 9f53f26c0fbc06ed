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
// Thread-safety: internal locking. Lock order, outermost first: `io_lock_` → `cache_mutex_` →
// an object's mutex → the size holder's and the allocator's mutexes. Methods ending in
// `Unmutexed` and those marked "caller holds cache_mutex_" expect `cache_mutex_` held.
// Background work (the periodic pass, completions of asynchronous write-backs) only tries the
// mutexes and gives up when they are busy.

#ifndef NORVANE_CACHE_OBJECT_CACHE_IO_H_
#define NORVANE_CACHE_OBJECT_CACHE_IO_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "metrics/metric.h"
#include "sync/mutex.h"
#include "sync/reference_count.h"

namespace norvane {

class BlockCrypto;
class CacheConfiguration;
class FileSizeSink;
class ObjectCacheAllocator;
class RegisteredTimer;
class RpcControl;

// What the stripe file hands its cache. Pointers are not owned and must outlive the cache.
struct ObjectCacheIOArgs {
  osd::StorageService* storage_service = nullptr;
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
  // Cancels the clean-up timer. REQUIRES: every object was dropped (each one still cached is
  // logged, then the process aborts).
  ~ObjectCacheIO() override;
  ObjectCacheIO(const ObjectCacheIO&) = delete;
  ObjectCacheIO& operator=(const ObjectCacheIO&) = delete;

  // The cached object `object_no`, created when missing, with one reference for the caller and
  // the blocks of [begin, begin + size) charged to the budget. A write that needs a new object
  // first writes back and drops the oldest unused dirty object when too many are dirty (a
  // storage error of that write-back is thrown); a new cached object first makes room in the
  // cache's share (and may wait for it).
  CachedObject* GetOrCreateObject(int64_t object_no, int64_t begin, int64_t size, bool direct,
                                  bool small_first_io, bool for_write, AccessPattern pattern);
  // The same for erasure-coded stripes and whole-object loads, without back-pressure: charges
  // `bytes_to_allocate` (already reserved at the allocator when `memory_reserved`) and pins the
  // object when `pin`.
  CachedObject* GetOrCreateEcObject(int64_t object_no, bool direct, int64_t bytes_to_allocate,
                                    bool memory_reserved, bool pin, bool small_first_io,
                                    AccessPattern pattern);
  // Caller holds cache_mutex_. Per-block objects for small first I/O, forced block caching,
  // direct access or the configuration's choice for `pattern`; an object already cached keeps
  // its kind.
  virtual CachedObject* GetOrCreateUnmutexed(int64_t object_no, bool direct, bool small_first_io,
                                             AccessPattern pattern);
  // Gives back an object that an erasure-coding row kept referenced and pinned: mode 2 (or a
  // dirty object) drops it discarding its data, mode 1 drops it when clean, mode 0 keeps it.
  void ReleaseObject(int64_t object_no, CachedObject* object, int mode);
  // Switches block-range locking on for the rest of the stripe's life.
  void EnableBlockLocking();
  bool block_locking_enabled() const { return block_locking_enabled_.load(); }

  // Dirty-object list. Caller holds cache_mutex_ (except for UpdateDirtyObjectSet).
  void ApplyDirtyObjectBackpressure();
  void PruneDirtyObjectList();
  void MaybePruneDirtyObjectList();
  // Refreshes the object's dirty flag; when dirty, lists it (takes cache_mutex_). True when a
  // new entry was made.
  bool UpdateDirtyObjectSet(CachedObject* object);

  // Eviction. The victim: the first clean evictable object, else the oldest unused clean one,
  // else (unless `clean_only`) the oldest dirty one nobody else uses; -1 for none.
  // Caller holds cache_mutex_.
  int64_t FindObjectToEvict(bool clean_only);
  int64_t ChooseObjectToEvict(bool clean_only);
  // Evicts until the cache's share has room for `new_objects` more objects (waiting in 100 µs
  // steps while nothing can go and new objects are wanted) or the cache holds nothing. Not
  // `blocking`: only clean objects, the cache mutex only tried (MutexNotAcquiredException).
  void EvictForObjectAllocation(int64_t new_objects, bool blocking);
  // Makes room for one more object from idle clean objects only; false when that is impossible.
  bool EvictForPrefetch();
  // Drops idle objects; starts an asynchronous write-back of idle dirty ones.
  // Throws MutexNotAcquiredException when the cache mutex is busy.
  void EvictIdleObjects();
  // Writes back and drops one object of a replicated stripe, when cached.
  void EvictObject(int64_t object_no);
  void StartPeriodicEviction();
  // One clean-up pass; re-arms the timer.
  void PerformPeriodicEviction();

  // Drops. Caller holds cache_mutex_; `it` moves to the next object either way.
  using CacheMap = std::unordered_map<int64_t, CachedObject*>;
  // Removes the object when it is clean and (without `wait`) unused; with `wait` waits for its
  // users first. With `holding_reference` the caller's reference is consumed when it is dropped.
  bool DropIfClean(CacheMap::iterator* it, bool ignore_pin, bool wait, bool holding_reference);
  // Removes the object whatever its state; false when dirty data was discarded.
  bool DropForce(CacheMap::iterator* it);
  // Takes cache_mutex_. Releases the caller's reference and drops the object; false when it is
  // not cached or dirty data was discarded.
  bool DropForce(int64_t object_no);
  // Take cache_mutex_ (the Try form only tries it and answers false when it is busy).
  bool DropIfCleanByNumber(int64_t object_no);
  bool TryDropIfCleanByNumber(int64_t object_no, bool holding_reference) override;

  // Writes back every cached object, then deallocates [offset, offset + size) of one object.
  // `io_callback`, when set, is told `size`. Throws storage errors.
  void DeallocateCached(int64_t object_no, int64_t offset, int64_t size,
                        const std::function<void(int64_t)>& io_callback);

  // Stripe size. InitializeFileSize returns the size record after asking the storage service
  // (getFileSize); errors are thrown.
  FileSizeRecord InitializeFileSize(int64_t size_hint);
  // REQUIRES: the size is initialized (fatal otherwise).
  FileSizeRecord GetCurrentLocalFileSize();
  FileSizeRecord GetCurrentLocalRealFileSize();
  // Asks the storage service for the size and merges it without telling the size sink.
  pbrpc::OSDWriteResponse GetCurrentFileSizeFromStorage();
  // Asks the storage service for the size, drops the clean old end-of-file object when the
  // storage size is newer (unless `skip_eof_check`), merges it and tells the size sink.
  void UpdateCurrentFileSizeFromStorage(bool skip_eof_check);
  void ApplyStorageFileSize(const pbrpc::OSDWriteResponse& report);
  void MarkFileSizeInitialized();
  // Formats with persistent block lengths: `transferred` clamped to the end of file.
  int64_t ClampReadLength(int64_t object_no, int64_t offset, int64_t requested,
                          int64_t transferred);

  // After a direct write request returned: the slow-request warning, the answer's size report
  // (or a modification notice to the size sink) and the write metrics.
  void FinishDirectWrite(RpcControl* control, const LatencyHistogramMetric::ScopeTimer& timer,
                         const osd::StorageServiceRequest& request,
                         const osd::StorageServiceResponse& response, bool sync, int64_t bytes);

  int64_t GetCachedBytes();
  // Throws MutexNotAcquiredException when the cache mutex is busy.
  int64_t TryGetCachedBytes();
  int32_t GetNumberOfCachedObjects();
  int64_t current_cache_size_allocated_bytes() const {
    return current_cache_size_allocated_bytes_.load();
  }
  int64_t dirty_object_limit();
  FileSizeHolder* file_size_holder() { return &file_size_holder_; }
  CacheConfiguration* config() const { return config_; }
  const BlockCrypto* crypto() const { return crypto_; }
  std::string file_path() const { return *file_path_; }

 protected:
  // Caller holds cache_mutex_. Removes the object behind `*it` from the map and the budget.
  void EraseUnmutexed(CacheMap::iterator* it, CachedObject* object);
  // A storage request of the stripe (getFileSize): fresh messages, the configured priority and
  // the request gate around the call. Throws the call's error.
  void GetFileSizeFromStorage(osd::StorageServiceResponse* response);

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
  CacheMap cache_;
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
  std::set<std::pair<int64_t, int64_t>> dirty_objects_;
  int64_t dirty_object_limit_ = 10;
  int64_t last_limit_adaptation_;
  int32_t backpressure_calls_ = 0;
  std::atomic<bool> limit_recently_lowered_{false};
  const ReadDataProcessor* const read_transfer_;
  const WriteDataContextFactory* const write_transfer_;
  const BlockCrypto* const crypto_;
  const std::shared_ptr<ObjectCacheAllocator> allocator_;
  const bool piggyback_truncate_on_write_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_OBJECT_CACHE_IO_H_
