#include "client/cache/object_cache_io.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/lost_writes.h"
#include "client/cache/quorum/quorum_read_handler.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/file_size_record.h"
#include "client/log/logging.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/threads/trace.h"
#include "client/util/feature_flag.h"

namespace norvane {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerS = 1000000000;
constexpr int64_t kAllocationWaitUs = 100;
// The dirty objects one back-pressure walk looks at, beyond those it erases, while the dirty
// budget is not spent.
constexpr int64_t kMostLookedAtPerWalk = 32;
// Write-backs run ahead in the background once the charged bytes pass the cache's share less
// this fraction of it (a quarter).
constexpr int64_t kWriteBackAheadShareDivisor = 4;

int64_t SteadyNs() {
  return GetClock()->SteadyNowNs();
}

}  // namespace

ObjectCacheIO::ObjectCacheIO(ObjectCacheIOArgs args)
    : storage_service_(args.storage_service),
      file_path_(args.file_path),
      object_size_(args.object_size),
      block_size_(args.block_size),
      segment_start_offset_(args.segment_start_offset),
      stripe_no_(args.stripe_no),
      is_ec_file_(args.is_ec_file),
      config_(args.config),
      file_size_holder_(args.object_size, args.file_path != nullptr ? *args.file_path : "",
                        args.config != nullptr && args.config->handle_concurrent_appends(),
                        args.size_sink),
      request_context_(args.request_context),
      update_segment_size_(std::move(args.update_segment_size)),
      prepare_request_cb_(std::move(args.prepare_request_cb)),
      finish_request_cb_(std::move(args.finish_request_cb)),
      drop_object_cb_(std::move(args.drop_object_cb)),
      pagecache_store_cb_(std::move(args.pagecache_store_cb)),
      last_limit_adaptation_(SteadyNs()),
      read_transfer_(args.read_transfer),
      write_transfer_(args.write_transfer),
      crypto_(args.crypto),
      allocator_(args.allocator != nullptr ? std::move(args.allocator)
                                           : ObjectCacheAllocator::GetInstance()),
      piggyback_truncate_on_write_(features::encryption_piggyback_truncate_on_write.IsEnabled()),
      last_prefetch_stall_(GetClock()->SteadyCoarseNowNs() - 5 * 1000 * 1000),
      prefetch_tasks_(GetPrefetchExecutor(), nullptr,
                      TaskGroup::ForBackground{"the prefetches of a stripe"}) {
  CHECK(config_ != nullptr && file_path_ != nullptr);
  CHECK((config_->is_file_encrypted() && crypto_ != nullptr) ||
        (!config_->is_file_encrypted() && crypto_ == nullptr))
      << (config_->is_file_encrypted() ? 1 : 0) << " " << static_cast<const void*>(crypto_);
  CHECK(prepare_request_cb_);
  CHECK(finish_request_cb_);
  CHECK(update_segment_size_);
  config_->set_small_first_io_threshold(forceBlockCachingUpToBytes.Get());
}

ObjectCacheIO::~ObjectCacheIO() {
  // Queue tasks use the cache until they end.
  prefetch_tasks_.Join();
  if (eviction_timer_ != nullptr) eviction_timer_->Cancel();
  // An asynchronous direct transfer still running would complete into a destroyed cache.
  CHECK(direct_ios_in_flight_.GetReferences() == 0) << *file_path_;
  MutexLock lock(&cache_mutex_);
  for (const auto& [object_no, object] : cache_) {
    LOG(ERROR) << *file_path_ << " object " << object_no << " in cache on close. "
               << "Pinned: " << (object->is_pinned() ? 1 : 0) << " "
               << "dirty: " << (object->is_dirty() ? 1 : 0);
  }
  CHECK(cache_.empty()) << cache_.size();
}

// ---------------------------------------------------------------------------------------------
// Objects

CachedObject* ObjectCacheIO::GetOrCreateObject(int64_t object_no, int64_t begin, int64_t size,
                                               bool direct, bool small_first_io, bool for_write,
                                               AccessPattern pattern) {
  TraceScope trace("ObjectCacheIO::GetOrCreateObject::begin",
                   "ObjectCacheIO::GetOrCreateObject::end");
  CachedObject* object = nullptr;
  {
    std::unique_ptr<MutexLock> lock = LockCacheMutex(true);
    TraceAnnotate(&trace, "ObjectCacheIO::GetOrCreateObject got cache mutex I");
    const bool cached = cache_.count(object_no) > 0;
    if (!cached && for_write) ApplyDirtyObjectBackpressure(&lock);
    // A new object needs room in the share (EvictForObjectAllocation). While there is room that
    // eviction would return at once: the object is then taken without letting the mutex go and
    // taking it again, and the room test counts as the eviction's call.
    bool room = true;
    if (!cached && !direct) {
      LatencyHistogramMetric::ScopeTimer timer(&clientCacheEvictForObjectAllocation);
      room = HasRoomForObjects(1);
      if (!room) timer.Cancel();
    }
    if (room) object = GetOrCreateUnmutexed(object_no, direct, small_first_io, pattern);
    UnlockCacheMutex(&lock);
  }
  if (object == nullptr) {
    EvictForObjectAllocation(1, true);
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, direct, small_first_io, pattern);
  }
  // A whole object is charged whole: its buffer covers the object from its first use.
  current_cache_size_allocated_bytes_ +=
      object->AllocatesPerBlock() ? object->AllocateMemoryForRange(begin, size)
                                  : object->AllocateMemoryForRange(0, object_size_);
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateEcObject(int64_t object_no, bool direct,
                                                 int64_t bytes_to_allocate, bool memory_reserved,
                                                 bool pin, bool small_first_io,
                                                 AccessPattern pattern) {
  TraceScope trace("ObjectCacheIO::GetOrCreateEcObject::begin",
                   "ObjectCacheIO::GetOrCreateEcObject::end");
  bool cached = false;
  {
    MutexLock lock(&cache_mutex_);
    cached = cache_.count(object_no) > 0;
  }
  if (!cached && !memory_reserved) EvictForObjectAllocation(0, true);
  CachedObject* object = nullptr;
  {
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, direct, small_first_io, pattern);
    if (pin) object->Pin();
  }
  current_cache_size_allocated_bytes_ += object->AllocateMemory(bytes_to_allocate, memory_reserved);
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateUnmutexed(int64_t object_no, bool direct,
                                                  bool small_first_io, AccessPattern pattern) {
  TraceScope trace("ObjectCacheIO::GetOrCreateUnmutexed::begin",
                   "ObjectCacheIO::GetOrCreateUnmutexed::end");
  const bool want_blocks = small_first_io || config_->UseBlockLevelCaching(pattern, direct) ||
                           (!is_ec_file_ && ObjectExceedsShare());
  CachedObject* object = nullptr;
  auto it = cache_.find(object_no);
  if (it != cache_.end()) {
    object = it->second;
    if (want_blocks && !object->IsBlockedObject()) clientCacheFullObjectInsteadOfBlocked.Increment();
    if (!want_blocks && object->IsBlockedObject()) clientCacheBlockedObjectInsteadOfFull.Increment();
  } else {
    CachedObjectArgs args;
    args.owner = shared_from_this();  // throws std::bad_weak_ptr without a shared owner
    args.storage_service = storage_service_;
    args.file_id = file_path_;
    args.object_no = object_no;
    args.object_size = object_size_;
    args.block_size = block_size_;
    args.request_context = request_context_;
    args.is_ec_file = is_ec_file_;
    args.config = config_;
    args.file_size_holder = &file_size_holder_;
    args.read_processor = read_transfer_;
    args.write_factory = write_transfer_;
    args.crypto = crypto_;
    args.prepare_request_cb = prepare_request_cb_;
    args.finish_request_cb = finish_request_cb_;
    args.allocator = allocator_.get();
    if (want_blocks) {
      object = new CachedBlockedObject(args);
      clientCacheCachedAsBlocks.Increment();
    } else {
      args.pagecache_store_cb = pagecache_store_cb_;
      object = new CachedFullObject(args);
      clientCacheCachedAsFullObject.Increment();
    }
    object->AddReference();
    if (cache_.empty()) {
      allocator_->AddActiveCache();
      StartPeriodicEviction();
    }
    cache_.emplace(object_no, object);
    cached_object_count_ += 1;
    clientCacheCurrentCacheSizeObjects.IncrementBy(1);
  }
  TraceAnnotate(&trace, "ObjectCacheIO::GetOrCreateObject object created/fetched");
  const int64_t old_time = object->ExchangeLastAccessTime(SteadyNs());
  dirty_objects_.erase({old_time, object_no});
  // Not waiting for the object's mutex here: cache_mutex_ is held, and a load in progress would
  // hold up every operation of the stripe for its round trip.
  if (object->IsDirtyWithoutWaiting()) {
    dirty_objects_.emplace(object->last_access_time(), object_no);
  }
  object->AddReference();
  return object;
}

void ObjectCacheIO::CountLostWritesOfFile() const {
  const std::string storage_file_id = file_path_ != nullptr ? *file_path_ : "";
  CountLostWrites(storage_file_id.substr(0, storage_file_id.rfind('#')));
}

void ObjectCacheIO::ReleaseObject(int64_t object_no, CachedObject* object, int mode) {
  if (mode == 2 || object->IsDirty()) {
    // Others may still use the object by reference without the row (a read ahead, a prefetch, a
    // reader of the stripe): it leaves the cache at once, so that nobody new finds it, and goes
    // once they let it go. The wait holds no lock of the cache, which a user may still take.
    CachedObject* detached = nullptr;
    bool dirty = false;
    {
      MutexLock lock(&cache_mutex_);
      auto it = cache_.find(object_no);
      if (it != cache_.end()) {
        object->ReleaseReference();
        detached = DetachForce(&it, &dirty);
      }
    }
    // A row gives a dirty object back only when its write-back failed or it is closed unwritten.
    if (dirty) CountLostWritesOfFile();
    if (detached != nullptr) {
      detached->ReleaseReferenceAndWaitForOthers();
      delete detached;
    }
  } else {
    object->Unpin();
    object->ReleaseReference();
    if (mode == 1) DropIfCleanByNumber(object_no);
  }
  try {
    EvictForObjectAllocation(0, false);
  } catch (const MutexNotAcquiredException&) {
    // Busy: the next eviction trims the cache.
  }
}

void ObjectCacheIO::EnableBlockLocking() {
  {
    ReaderMutexLock shared(&block_locking_lock_);
    if (block_locking_enabled_.load()) return;
  }
  WriterMutexLock exclusive(&block_locking_lock_);
  direct_ios_in_flight_.WaitForNoReferences();
  block_locking_enabled_.store(true);
}

// ---------------------------------------------------------------------------------------------
// Dirty objects

int64_t ObjectCacheIO::dirty_object_limit() {
  MutexLock lock(&cache_mutex_);
  return dirty_object_limit_;
}

bool ObjectCacheIO::UpdateDirtyObjectSet(CachedObject* object) {
  if (!object->IsDirty()) return false;
  MutexLock lock(&cache_mutex_);
  return dirty_objects_.emplace(object->last_access_time(), object->object_no()).second;
}

void ObjectCacheIO::PruneDirtyObjectList() {
  for (auto entry = dirty_objects_.begin(); entry != dirty_objects_.end();) {
    auto it = cache_.find(entry->second);
    // Not waiting for an object's mutex with cache_mutex_ held: a writer copying into the object
    // or a write-back being built would hold up every writer of the stripe meanwhile. A busy
    // object answers its flag as its holder found it; an entry kept for that goes at a later
    // pass.
    if (it == cache_.end() || !it->second->IsDirtyWithoutWaiting()) {
      entry = dirty_objects_.erase(entry);
    } else {
      ++entry;
    }
  }
}

void ObjectCacheIO::MaybePruneDirtyObjectList() {
  if (static_cast<int64_t>(dirty_objects_.size()) >= dirty_object_limit_) PruneDirtyObjectList();
}

void ObjectCacheIO::ApplyDirtyObjectBackpressure(std::unique_ptr<MutexLock>* lock) {
  const int64_t delay = cacheMaxWritebackDelayMs.Get() * kNsPerMs;
  const int64_t now = SteadyNs();
  if (now - last_limit_adaptation_ > delay) {
    if (backpressure_calls_ <= 2) {
      ++backpressure_calls_;
    } else {
      if (limit_recently_lowered_.load()) {
        limit_recently_lowered_.store(false);
      } else {
        const int64_t raised = dirty_object_limit_ < 5 ? dirty_object_limit_ + 2
                                                       : dirty_object_limit_ +
                                                             (dirty_object_limit_ + 1) / 2;
        dirty_object_limit_ = std::min<int64_t>(raised, cacheMaxDirtyObjects.Get());
      }
      last_limit_adaptation_ = now;
      backpressure_calls_ = 1;
    }
  } else {
    ++backpressure_calls_;
  }
  MaybePruneDirtyObjectList();

  // Over the limit, the oldest dirty objects are written back in the background, and the writer
  // goes on: objects whose write-back runs no longer count against the limit. The writer itself
  // writes back (waiting for a write-back that runs) only when the dirty budget is spent: an
  // object stayed dirty longer than the delay without its write-back started, the list reached
  // "cache-max-dirty-objects", or the file writes back synchronously after a failed asynchronous
  // write-back. An object whose write-back runs is not delayed however long its answer takes:
  // waiting for it would only hold the writer to the storage service's latency while the list
  // still has room (a sequential writer's objects start their write-backs as they fill up).
  // Objects of an erasure-coded stripe are written back by their coding rows, never in the
  // background here.
  const int64_t most_listed = cacheMaxDirtyObjects.Get();
  const bool background = !is_ec_file_ && config_->async_writeback_allowed();
  int64_t written_back = 0;
  // While the budget is not spent, a walk looks at a bounded number of objects: a writer that
  // starts a new object pays for a few of them, and later writers go on from where the running
  // write-backs end.
  int64_t looked_at = 0;
  auto chosen_entry = dirty_objects_.end();
  CacheMap::iterator chosen = cache_.end();
  for (auto entry = dirty_objects_.begin(); entry != dirty_objects_.end();) {
    auto it = cache_.find(entry->second);
    if (it == cache_.end()) {
      entry = dirty_objects_.erase(entry);
      continue;
    }
    const int64_t listed = static_cast<int64_t>(dirty_objects_.size());
    const bool overdue = now - entry->first > delay;
    if (!overdue && listed - written_back < dirty_object_limit_) return;
    CachedObject* object = it->second;
    // Not waiting for a busy object's mutex with cache_mutex_ held (as the prune); an object
    // whose write-back runs is dirty until it ends.
    const bool running = object->write_back_in_flight();
    if (!running && !object->IsDirtyWithoutWaiting()) {
      entry = dirty_objects_.erase(entry);
      continue;
    }
    const bool spent = (overdue && !running) || listed >= most_listed || !background;
    if (spent && object->references() < 3 && object->IsUnused()) {
      chosen_entry = entry;
      chosen = it;
      break;
    }
    if (!spent && ++looked_at > kMostLookedAtPerWalk) return;
    if (background && (running || object->TryStartAsyncWriteBack())) ++written_back;
    ++entry;
  }
  if (chosen == cache_.end()) return;

  if (now - chosen_entry->first > delay && !limit_recently_lowered_.load()) {
    limit_recently_lowered_.store(true);
    dirty_object_limit_ = std::max<int64_t>(
        3, std::min<int64_t>(static_cast<int64_t>(dirty_objects_.size()), dirty_object_limit_) -
               1);
  }
  dirty_objects_.erase(chosen_entry);
  // The writer waits for the write-back, which holds the object by a reference while the cache's
  // mutex is free; an object someone took meanwhile stays cached, clean.
  EvictVictimUnmutexed(lock, chosen, false);
}

void ObjectCacheIO::StartWriteBacksAhead() {
  if (is_ec_file_ || !config_->async_writeback_allowed()) return;
  const int64_t share = allocator_->GetCurrentMaxCacheSizeBytes();
  const int64_t threshold = share - share / kWriteBackAheadShareDivisor;
  const int64_t charged = current_cache_size_allocated_bytes_.load();
  if (charged <= threshold) return;
  // As many objects as the charge lies above the threshold, oldest first: by the time the share
  // is spent, the objects an eviction takes are clean or about to be.
  int64_t wanted = (charged - threshold + object_size_ - 1) / object_size_;
  MutexLock lock(&cache_mutex_);
  int64_t looked_at = 0;
  for (const auto& [access_time, object_no] : dirty_objects_) {
    if (wanted <= 0 || ++looked_at > kMostLookedAtPerWalk) return;
    auto it = cache_.find(object_no);
    if (it == cache_.end()) continue;
    CachedObject* object = it->second;
    // Not waiting for a busy object's mutex with cache_mutex_ held, as the back-pressure walk:
    // an object whose write-back already runs counts, a busy one is left to a later writer.
    if (object->write_back_in_flight() ||
        (object->IsDirtyWithoutWaiting() && object->TryStartAsyncWriteBack())) {
      --wanted;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Eviction

int64_t ObjectCacheIO::FindObjectToEvict(bool clean_only) {
  const int64_t now = SteadyNs();
  for (const auto& [object_no, object] : cache_) {
    if (!object->is_dirty() && object->IsEvictable(now)) return object_no;
  }
  return ChooseObjectToEvict(clean_only);
}

int64_t ObjectCacheIO::ChooseObjectToEvict(bool clean_only) {
  int64_t clean = -1;
  int64_t dirty = -1;
  int64_t clean_time = std::numeric_limits<int64_t>::max();
  int64_t dirty_time = std::numeric_limits<int64_t>::max();
  for (const auto& [object_no, object] : cache_) {
    const int64_t access = object->last_access_time();
    if (access == 0 || object->is_pinned()) continue;
    if (object->references() < 2) {
      if (object->AllPrefetchesDiscarded()) {
        clientCacheEvictChosePrefetchedDiscardedObject.Increment();
        return object_no;
      }
      if (!object->is_dirty()) {
        if (access < clean_time) {
          clean = object_no;
          clean_time = access;
        }
      } else if (access < dirty_time) {
        dirty = object_no;
        dirty_time = access;
      }
    } else if (!clean_only && object->references() <= 2 && object->IsUnused()) {
      if (access < dirty_time) {
        dirty = object_no;
        dirty_time = access;
      }
    }
  }
  if (clean >= 0) {
    clientCacheEvictChoseCleanObject.Increment();
    return clean;
  }
  if (dirty < 0 || clean_only) return -1;
  clientCacheEvictChoseDirtyObject.Increment();
  return dirty;
}

void ObjectCacheIO::EvictForObjectAllocation(int64_t new_objects, bool blocking) {
  TraceScope trace("ObjectCacheIO::EvictForObjectAllocation::begin",
                   "ObjectCacheIO::EvictForObjectAllocation::end");
  LatencyHistogramMetric::ScopeTimer timer(&clientCacheEvictForObjectAllocation);
  if (HasRoomForObjects(new_objects)) return;
  const int64_t share = allocator_->GetCurrentMaxCacheSizeBytes();
  int64_t current = current_cache_size_allocated_bytes_.load();
  do {
    clientCacheEvictObject.Increment();
    bool dropped = false;
    {
      std::unique_ptr<MutexLock> lock = LockCacheMutex(blocking);
      for (;;) {
        const int64_t victim = FindObjectToEvict(!blocking);
        if (victim < 0) {
          clientCacheEvictNothingFound.Increment();
          break;
        }
        auto it = cache_.find(victim);
        if (it == cache_.end() || it->second->is_pinned()) break;
        if (EvictVictimUnmutexed(&lock, it, blocking)) {
          if (drop_object_cb_) drop_object_cb_(victim);
          dropped = true;
          break;
        }
        clientCacheEvictionFailed.Increment();
        // A background trim gives up rather than spin on an object that stays busy.
        if (!blocking) {
          UnlockCacheMutex(&lock);
          return;
        }
        UnlockCacheMutex(&lock);
        lock = LockCacheMutex(blocking);
      }
      UnlockCacheMutex(&lock);
    }
    current = current_cache_size_allocated_bytes_.load();
    if (!dropped) {
      if (new_objects == 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(kAllocationWaitUs));
      clientCacheAllocationWait.Increment();
    }
  } while (current > 0 && current + new_objects * object_size_ > share);
}

bool ObjectCacheIO::ObjectExceedsShare() {
  return object_size_ > allocator_->GetCurrentMaxCacheSizeBytes();
}

bool ObjectCacheIO::HasRoomForObjects(int64_t new_objects) {
  const int64_t current = current_cache_size_allocated_bytes_.load();
  return current < 1 ||
         current + new_objects * object_size_ <= allocator_->GetCurrentMaxCacheSizeBytes();
}

bool ObjectCacheIO::EvictForPrefetch() {
  if (HasRoomForObjects(1)) return true;
  const int64_t share = allocator_->GetCurrentMaxCacheSizeBytes();
  for (;;) {
    clientCacheEvictObject.Increment();
    std::unique_ptr<MutexLock> lock = LockCacheMutex(true);
    for (;;) {
      const int64_t now = SteadyNs();
      auto it = cache_.begin();
      while (it != cache_.end() && (it->second->is_dirty() || !it->second->IsEvictable(now))) {
        ++it;
      }
      if (it == cache_.end()) {
        clientCacheEvictNothingFound.Increment();
        UnlockCacheMutex(&lock);
        return false;
      }
      if (it->second->is_pinned()) {
        UnlockCacheMutex(&lock);
        return false;
      }
      const int64_t victim = it->first;
      if (EvictVictimUnmutexed(&lock, it, true)) {
        if (drop_object_cb_) drop_object_cb_(victim);
        break;
      }
      clientCacheEvictionFailed.Increment();
    }
    const bool room = current_cache_size_allocated_bytes_.load() + object_size_ <= share;
    UnlockCacheMutex(&lock);
    if (room) return true;
  }
}

void ObjectCacheIO::EvictIdleObjects() {
  MutexLock lock(&cache_mutex_, true);
  const int64_t now = SteadyNs();
  const int64_t interval = int64_t{cacheCleanupIntervalS.Get()} * kNsPerS;
  const int64_t dirty_timeout = int64_t{cacheCleanupDirtyDataTimeoutS.Get()} * kNsPerS;
  for (auto it = cache_.begin(); it != cache_.end();) {
    CachedObject* object = it->second;
    if (object->references() > 1 || object->is_pinned()) {
      ++it;
      continue;
    }
    const int64_t idle = std::max<int64_t>(0, now - object->last_access_time());
    const bool candidate = object->AllPrefetchesDiscarded() || idle > interval ||
                           (object->prefetched_untouched() && idle > CachedObject::kPrefetchedUntouchedIdleNs);
    if (!candidate) {
      ++it;
      continue;
    }
    clientCacheEvictUnusedObject.Increment();
    if (idle > dirty_timeout && config_->async_writeback_allowed() && object->is_dirty() &&
        object->references() <= 1) {
      // Written back now, dropped by a later pass (or by the write-back's completion).
      object->TryStartAsyncWriteBack();
      ++it;
      continue;
    }
    const int64_t object_no = it->first;
    if (DropIfClean(&it, false, false, false) && drop_object_cb_) drop_object_cb_(object_no);
  }
}

void ObjectCacheIO::EvictObject(int64_t object_no) {
  CHECK(!is_ec_file_);
  // Shared, as on the data paths: no truncate, sync or flush drops the victim while its write-back
  // holds a reference without the cache mutex.
  ReaderMutexLock io_lock(&io_lock_);
  for (;;) {
    {
      std::unique_ptr<MutexLock> lock = LockCacheMutex(true);
      auto it = cache_.find(object_no);
      if (it == cache_.end()) {
        UnlockCacheMutex(&lock);
        return;
      }
      if (EvictVictimUnmutexed(&lock, it, false)) {
        if (drop_object_cb_) drop_object_cb_(object_no);
        UnlockCacheMutex(&lock);
        return;
      }
      UnlockCacheMutex(&lock);
    }
    // Others still use the object (a write-back's completion, a background pass): their
    // references go without the cache mutex; look again shortly.
    clientCacheEvictionFailed.Increment();
    std::this_thread::sleep_for(std::chrono::microseconds(kAllocationWaitUs));
  }
}

void ObjectCacheIO::StartPeriodicEviction() {
  if (eviction_timer_ != nullptr) return;
  if (!config_->IsPeriodicCleanupActive() || cacheCleanupIntervalS.Get() <= 0) return;
  // The destructor cancels the timer, which waits for a running pass, before anything goes.
  eviction_timer_ = std::make_shared<RegisteredTimer>("ObjectCacheIO::PerformPeriodicEviction",
                                                      [this] { PerformPeriodicEviction(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(eviction_timer_,
                                               int64_t{cacheCleanupIntervalS.Get()} * 1000);
}

void ObjectCacheIO::PerformPeriodicEviction() {
  try {
    RemoveIdleBypassSwitchers();
    EvictIdleObjects();
    if (!config_->IsDirectIoInEffect()) EvictForObjectAllocation(0, false);
  } catch (const MutexNotAcquiredException&) {
    // Busy: the next pass tries again.
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Unexpected error during cache clean up of file " << *file_path_ << ": "
               << e.what();
  }
  CHECK(eviction_timer_);
  eviction_timer_->RescheduleWithDefaultJitter(int64_t{cacheCleanupIntervalS.Get()} * 1000);
}

// ---------------------------------------------------------------------------------------------
// Drops

void ObjectCacheIO::EraseUnmutexed(CacheMap::iterator* it, CachedObject* object) {
  dirty_objects_.erase({object->last_access_time(), (*it)->first});
  const int64_t object_no = (*it)->first;
  *it = cache_.erase(*it);
  cached_object_count_ -= 1;
  clientCacheCurrentCacheSizeObjects.DecrementBy(1);
  current_cache_size_allocated_bytes_ -= object->ReleaseMemory();
  CHECK(current_cache_size_allocated_bytes_.load() >= 0)
      << *file_path_ << " " << object_no << " " << current_cache_size_allocated_bytes_.load();
  if (cache_.empty()) allocator_->RemoveActiveCache();
}

bool ObjectCacheIO::DropIfClean(CacheMap::iterator* it, bool ignore_pin, bool wait,
                                bool holding_reference) {
  TraceScope trace("ObjectCacheIO::DropObject::begin", "ObjectCacheIO::DropObject::end");
  CHECK(*it != cache_.end());
  CachedObject* object = (*it)->second;
  if (object->is_pinned() && !ignore_pin) {
    ++*it;
    return false;
  }
  bool removed = false;
  try {
    removed = object->TryRemove(wait, holding_reference);
  } catch (const MutexNotAcquiredException&) {
    // The object is busy: it stays, with every reference as before.
  }
  if (!removed) {
    ++*it;
    return false;
  }
  EraseUnmutexed(it, object);
  TraceAnnotate(&trace, "ObjectCacheIO::DropObject::WaitForNoReferencesDone");
  CHECK(!object->IsDirty()) << "!to_evict->is_dirty()";
  delete object;
  // The room this drop made may let a waiting prefetch go on.
  AnalyseAndMaybeStartHandlePrefetchQueue();
  return true;
}

CachedObject* ObjectCacheIO::DetachForce(CacheMap::iterator* it, bool* dirty) {
  CHECK(*it != cache_.end());
  CachedObject* object = (*it)->second;
  object->WaitForAsyncWriteLocked();
  const bool was_dirty = object->IsDirty();
  // The discarded data no longer counts as dirty.
  if (was_dirty) clientCacheCurrentDirtyObjects.DecrementBy(1);
  if (dirty != nullptr) *dirty = was_dirty;
  EraseUnmutexed(it, object);
  return object;
}

bool ObjectCacheIO::DropForce(CacheMap::iterator* it) {
  bool dirty = false;
  CachedObject* object = DetachForce(it, &dirty);
  object->ReleaseReference();
  delete object;
  return !dirty;
}

bool ObjectCacheIO::DropForce(int64_t object_no) {
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return false;
  it->second->ReleaseReference();
  return DropForce(&it);
}

bool ObjectCacheIO::DropIfCleanByNumber(int64_t object_no) {
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return false;
  return DropIfClean(&it, false, false, false);
}

bool ObjectCacheIO::TryDropIfCleanByNumber(int64_t object_no, bool holding_reference) {
  if (!cache_mutex_.try_lock()) return false;
  const AdoptedMutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return false;
  return DropIfClean(&it, false, false, holding_reference);
}

void ObjectCacheIO::DeallocateCached(int64_t object_no, int64_t offset, int64_t size,
                                     const std::function<void(int64_t)>& io_callback) {
  // Shared, as on the data paths: the write-backs and the deallocation let the objects' mutexes
  // go while their requests are out, and readers and writers of the stripe go on meanwhile.
  ReaderMutexLock io_lock(&io_lock_);
  WriteBackAllObjects();
  // The reference keeps the object in the cache while its request is out.
  std::optional<CachedObject::ReferenceHolder> reference;
  CachedObject* object;
  {
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, false, false, AccessPattern::Undecided);
    reference.emplace(object);
    current_cache_size_allocated_bytes_ += object->AllocateMemoryForRange(0, object_size_);
  }
  object->Deallocate(offset, size);
  if (io_callback) io_callback(size);
}

void ObjectCacheIO::ReferenceAllObjects(ReferencedObjects* objects) {
  MutexLock lock(&cache_mutex_);
  for (const auto& [object_no, object] : cache_) objects->Add(object);
}

void ObjectCacheIO::WriteBackAllObjects() {
  // Only objects with data to write or a write-back out: a clean object's load in flight (a
  // reader's, a prefetch's) is nothing to wait for.
  ReferencedObjects objects;
  {
    MutexLock lock(&cache_mutex_);
    for (const auto& [object_no, object] : cache_) {
      if (object->is_dirty() || object->write_back_in_flight()) objects.Add(object);
    }
  }
  for (CachedObject* object : objects.objects()) object->WriteBack(false, false, false);
}

bool ObjectCacheIO::EvictVictimUnmutexed(std::unique_ptr<MutexLock>* lock, CacheMap::iterator it,
                                         bool wait_for_users) {
  CachedObject* const object = it->second;
  if (is_ec_file_ || !object->is_dirty()) return DropIfClean(&it, false, wait_for_users, false);
  const int64_t object_no = it->first;
  ReferencedObjects victim;
  victim.Add(object);
  UnlockCacheMutex(lock);
  if (object->WriteBack(false, config_->enable_direct_writebacks(), false)) {
    clientCacheEvictDirtyObject.Increment();
  }
  *lock = LockCacheMutex(true);
  it = cache_.find(object_no);
  // The reference kept it; a forced drop meanwhile would have been fatal.
  CHECK(it != cache_.end() && it->second == object) << *file_path_ << " object " << object_no;
  // The reference is handed in: consumed when the object goes, given back by `victim` otherwise.
  if (!DropIfClean(&it, false, false, true)) return false;
  victim.HandOver();
  return true;
}

// The guard's own work, which the analysis does not look into: the annotations of the two
// functions say what happens to cache_mutex_.
std::unique_ptr<MutexLock> ObjectCacheIO::LockCacheMutex(bool blocking) NO_THREAD_SAFETY_ANALYSIS {
  return blocking ? std::make_unique<MutexLock>(&cache_mutex_)
                  : std::make_unique<MutexLock>(&cache_mutex_, true);
}

void ObjectCacheIO::UnlockCacheMutex(std::unique_ptr<MutexLock>* lock) NO_THREAD_SAFETY_ANALYSIS {
  lock->reset();
}

// ---------------------------------------------------------------------------------------------
// Stripe size

void ObjectCacheIO::GetFileSizeFromStorage(osd::StorageServiceResponse* response) {
  CHECK(!is_ec_file_);
  TraceScope trace("ObjectCacheIO::GetActualFileSize::begin",
                   "ObjectCacheIO::GetActualFileSize::end");
  osd::StorageServiceRequest request;
  if (request_context_ != nullptr) request_context_->PrepareRequest(&request);
  request.mutable_get_file_size_request();
  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  const bool prepared = prepare_request_cb_();
  try {
    storage_service_->getFileSize(&control, &request, response);
    control.Wait();
  } catch (...) {
    finish_request_cb_(prepared);
    throw;
  }
  finish_request_cb_(prepared);
}

pbrpc::OSDWriteResponse ObjectCacheIO::GetCurrentFileSizeFromStorage() {
  osd::StorageServiceResponse response;
  GetFileSizeFromStorage(&response);
  file_size_holder_.Update(response.file_size_update(), false, false);
  return response.file_size_update();
}

void ObjectCacheIO::UpdateCurrentFileSizeFromStorage(bool skip_eof_check, bool at_open) {
  osd::StorageServiceResponse response;
  GetFileSizeFromStorage(&response);
  const FileSizeRecord storage = FileSizeRecordFromOsdWriteResponse(response.file_size_update());
  const FileSizeRecord local = file_size_holder_.GetFileSize();
  if (!skip_eof_check && CompareFileSizeRecords(&storage, &local) == 1 &&
      !DropIfCleanByNumber(local.logical_size_in_bytes() / object_size_)) {
    clientCacheUpdateFilesizeWithDirtyEof.Increment();
  }
  if (at_open) {
    file_size_holder_.Adopt(response.file_size_update(), false);
    file_size_holder_.NotifySink(response.file_size_update());
  } else {
    file_size_holder_.UpdateAndNotify(response.file_size_update());
  }
}

ObjectCacheIO::FileSizeRecord ObjectCacheIO::InitializeFileSize(int64_t size_hint) {
  if (file_size_holder_.file_size_initialized()) {
    // An open of the file again: the storage service's size is taken as at the first open, where
    // the file's open checks it against the metadata service's.
    UpdateCurrentFileSizeFromStorage(false, /*at_open=*/true);
  } else if (storage_service_->GetChannel()->GetNumberOfTargets() == 3 &&
             config_->fast_reads_allowed()) {
    clientCacheFastRead.Increment();
    // Only the stripe that holds the start of the file reads data with the size.
    int64_t read_length = 0;
    if (segment_start_offset_ <= 0 && stripe_no_ <= 0) {
      const int64_t limit = quorumReadFileSizeLimit.Get();
      read_length = limit <= size_hint ? std::min<int64_t>(object_size_, limit) : object_size_;
    }
    QuorumReadHandler handler(*file_path_, storage_service_, request_context_, block_size_,
                              config_, read_transfer_, crypto_);
    if (handler.DoRead(read_length, std::min(read_length, size_hint))) {
      file_size_holder_.Update(handler.file_size_update(), false, false);
      if (handler.data_length() > 0) {
        WriteVolatile(0, Range(0, handler.data_length()), handler.data().data(), true);
      }
    } else {
      clientCacheFastReadFallback.Increment();
      GetCurrentFileSizeFromStorage();
    }
  } else {
    GetCurrentFileSizeFromStorage();
  }
  return file_size_holder_.GetFileSize();
}

ObjectCacheIO::FileSizeRecord ObjectCacheIO::GetCurrentLocalFileSize() {
  CHECK(file_size_holder_.file_size_initialized()) << *file_path_;
  return file_size_holder_.GetFileSize();
}

ObjectCacheIO::FileSizeRecord ObjectCacheIO::GetCurrentLocalRealFileSize() {
  return GetCurrentLocalFileSize();
}

void ObjectCacheIO::ApplyStorageFileSize(const pbrpc::OSDWriteResponse& report) {
  file_size_holder_.Adopt(report, true);
  file_size_holder_.NotifySink(report);
}

void ObjectCacheIO::MarkFileSizeInitialized() {
  file_size_holder_.Update(pbrpc::OSDWriteResponse(), false, false);
}

int64_t ObjectCacheIO::ClampReadLength(int64_t object_no, int64_t offset, int64_t requested,
                                       int64_t transferred) {
  if (!config_->persistent_block_length()) return transferred;
  const int64_t start = object_no * object_size_ + offset;
  const int64_t eof = GetCurrentLocalRealFileSize().logical_size_in_bytes();
  return std::max<int64_t>(0, std::min({requested, transferred, eof - start}));
}

void ObjectCacheIO::FinishDirectWrite(RpcControl* control,
                                      const LatencyHistogramMetric::ScopeTimer& timer,
                                      const osd::StorageServiceRequest& request,
                                      const osd::StorageServiceResponse& response, bool sync,
                                      int64_t bytes) {
  WarnIfSlowIo(storage_service_->GetChannel(), request, "WRITE", bytes, true, sync, *control,
               timer);
  if (response.has_file_size_update()) {
    file_size_holder_.UpdateAndNotify(response.file_size_update());
  } else {
    file_size_holder_.ReportModification();
  }
  clientStorageWriteSize.Add(bytes, 1);
  clientStorageBytesWritten.IncrementBy(bytes);
  clientStorageWriteOperations.Increment();
}

int64_t ObjectCacheIO::GetCachedBytes() {
  MutexLock lock(&cache_mutex_);
  return object_size_ * static_cast<int64_t>(cache_.size());
}

int64_t ObjectCacheIO::TryGetCachedBytes() {
  MutexLock lock(&cache_mutex_, true);
  return object_size_ * static_cast<int64_t>(cache_.size());
}

int32_t ObjectCacheIO::GetNumberOfCachedObjects() {
  MutexLock lock(&cache_mutex_);
  return static_cast<int32_t>(cache_.size());
}

}  // namespace norvane
