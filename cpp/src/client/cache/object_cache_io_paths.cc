// The data operations of a stripe cache: Read, Write and WriteVolatile, each choosing between
// the cached object and a direct transfer.

#include <memory>
#include <optional>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_io.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

// Decides for each stripe operation whether it runs on the cached object or bypasses it, from the
// access pattern, the direct flag, the alignment and the kind of file. Outside EC files a bypass
// must first be admitted by the switcher; if cached operations are running on the object, the work
// falls back to the cached path and registers there as a cached operation. Read and Write take
// their locks in one order: block_locking_lock_, the block range if block locking is on, the
// switcher, then io_lock_. Once block locking is on, reads stay off the direct path.
int64_t PathsNowMs() {
  // The clock is steady, not wall time, so the result is good for differences such as the age of a
  // writeback and not as a date.
  return GetClock()->SteadyNowNs() / 1000000;
}

}  // namespace

// Returns the length after ClampReadLength. If done is set and the read goes direct, that value is
// computed right after the send and the real outcome comes through done; a cached read calls done
// before it returns.
int64_t ObjectCacheIO::Read(int64_t object_no, const Range& range, ReadResultView* target,
                            bool direct, int64_t expected_object_commit_id, const IoCallback& done,
                            AccessPattern pattern) {
  CHECK(range.End() <= object_size_) << "range.End() <= object_size_ " << range << " "
                                     << object_size_;
  TraceScope trace("ObjectCacheIO::Read::begin", "ObjectCacheIO::Read::end");
  clientCacheReadOperations.Increment();
  const int64_t file_size = file_size_holder_.GetFileSize().logical_size_in_bytes();
  const bool aligned = range.IsAligned(block_size_);
  const bool direct_mode = config_->UseDirectIo(direct);
  bool small_first_io = false;
  bool go_direct = false;
  if (direct_mode) {
    // Set for direct reads too, so that a later cached read does not count as the first one.
    has_read_.store(true);
    if (aligned) {
      clientCacheReadOperationsDirect.Increment();
    } else if (!enableUnalignedDirectIo.Get()) {
      clientCacheUnalignedDirectRead.Increment();
    }
    go_direct = true;
  } else {
    if (!has_read_.exchange(true)) {
      // Set for at most one read, the first, and only if it is shorter than the threshold.
      // ReadCached may then drop the object again after use.
      small_first_io = range.size() < config_->small_first_io_threshold();
    }
    go_direct = pattern == AccessPattern::Random && !is_ec_file_;
  }
  ReaderMutexLock block_locking(&block_locking_lock_);
  if (go_direct && !block_locking_enabled_.load()) {
    // The switcher before io_lock_: a whole-stripe sync holds new operations off in the switcher
    // and then takes io_lock_ exclusively.
    bool admitted = is_ec_file_;
    if (!admitted) admitted = MaybeStartBypassOperationAndMaybeWait(object_no);
    if (admitted) {
      int64_t n = 0;
      {
        std::optional<ScopeGuard> end_bypass;
        // EC reads were never registered with the switcher, so they have nothing to end. The guard
        // is declared before io_lock, which means the lock is released first and the operation
        // ends afterwards, the reverse of how they began.
        if (!is_ec_file_) end_bypass.emplace([this, object_no] { EndBypassOperation(object_no); });
        ReaderMutexLock io_lock(&io_lock_);
        n = ReadDirectlyFromDataService(object_no, range.Begin(), range.size(), target,
                                        expected_object_commit_id, nullptr, done, 1);
      }
      clientCacheReadOperationsBytes.IncrementBy(n);
      return ClampReadLength(object_no, range.Begin(), range.size(), n);
    }
    // Cached operations run on the object: served through the cache.
    return ReadCached(object_no, range, target, direct_mode, direct, small_first_io, done,
                      pattern, file_size);
  }
  std::optional<BlockMutex::ScopedLock> block_range;
  if (block_locking_enabled_.load()) {
    // Blocks are numbered across the file and the last one is inclusive. With 32 blocks of 4096
    // per object, 8192 bytes from offset 4096 in object 2 lock blocks 65 and 66.
    const int64_t base = object_no * (object_size_ / block_size_);
    block_range.emplace(&block_mutex_, base + range.Begin() / block_size_,
                        base + (range.Begin() + range.size() - 1) / block_size_);
  }
  return ReadCached(object_no, range, target, direct_mode, direct, small_first_io, done, pattern,
                    file_size);
}

// Reads through the cached object, registered with the switcher so that no bypass is admitted
// meanwhile. A short result is filled up with zeros, and done gets the same clamped length that is
// returned.
int64_t ObjectCacheIO::ReadCached(int64_t object_no, const Range& range, ReadResultView* target,
                                  bool direct_mode, bool caller_direct, bool small_first_io,
                                  const IoCallback& done, AccessPattern pattern,
                                  int64_t file_size) {
  StartCachedOperation(object_no);
  ScopeGuard end_cached([this, object_no] { EndCachedOperation(object_no); });
  ReaderMutexLock io_lock(&io_lock_);
  CachedObject* object =
      is_ec_file_ ? GetOrCreateEcObject(object_no, direct_mode, object_size_, false, false, false,
                                        pattern)
                  : GetOrCreateObject(object_no, range.Begin(), range.size(), direct_mode,
                                      small_first_io, false, pattern);
  int64_t n = 0;
  bool completely_read = false;
  // Asked while the pointer is in use anyway; after the reference ends, the object is addressed by
  // number alone.
  const bool blocked = object->IsBlockedObject();
  {
    CachedObject::ReferenceHolder reference(object);
    n = object->Read(range, target, false);
    completely_read = object->IsCompletelyRead();
  }
  // An object that was read to its end, or touched by a direct read, is not kept. The last case
  // covers callers whose direct request the configuration turned down, and small first reads, when
  // the object is a blocked one.
  if (completely_read) {
    clientCacheEvictFullyReadObject.Increment();
    DropIfCleanByNumber(object_no);
  } else if (direct_mode) {
    DropIfCleanByNumber(object_no);
  } else if ((small_first_io || caller_direct) && blocked) {
    DropIfCleanByNumber(object_no);
  }
  if (n < range.size()) {
    target->AddZeros(n, range.size() - n);
    // An object that lies wholly inside the file has no end of file in it, so a short read there
    // is a hole and counts in full. With a file of 300000 bytes and objects of 131072, that holds
    // for objects 0 and 1; in object 2 the short count stands.
    if (object_no < file_size / object_size_) n = range.size();
  }
  const int64_t result = ClampReadLength(object_no, range.Begin(), range.size(), n);
  clientCacheReadOperationsBytes.IncrementBy(result);
  if (done) done(result);
  CHECK(result <= range.size()) << "read_bytes <= range.size() " << result << " " << range;
  return result;
}

// Direct writes are never used for EC files. Where unaligned direct transfers are ruled out, the
// range must be aligned and block locking off. Past that, a plain write goes direct on random
// access or on request, while a deallocation has to meet stricter terms.
bool ObjectCacheIO::ShouldWriteDirectly(AccessPattern pattern, bool aligned, bool deallocate,
                                        bool direct, int64_t bytes_below_eof) {
  if (is_ec_file_) return false;
  if (config_->persistent_block_length() || !enableUnalignedDirectIo.Get()) {
    if (!aligned || block_locking_enabled_.load()) return false;
  }
  if (!deallocate) return pattern == AccessPattern::Random || direct;
  // Write may cut a deallocation at the end of file, so that end must fall on a block border too.
  // With blocks of 4096, 16384 valid bytes qualify and 16000 do not, as the cut range would end
  // inside a block.
  return aligned && direct && bytes_below_eof % block_size_ == 0;
}

// Sends the range directly or writes it into the cached object, and then writes the object back at
// once or leaves that to the background. done is passed on to the direct write or to Deallocate
// where one of them does the work, and is called here otherwise.
void ObjectCacheIO::Write(int64_t object_no, const Range& range, const char* data, bool sync,
                          bool direct, const IoCallback& done, bool deallocate,
                          AccessPattern pattern) {
  CHECK(range.End() <= object_size_) << "range.End() <= object_size_ " << range << " "
                                     << object_size_;
  TraceScope trace("ObjectCacheIO::Write::begin", "ObjectCacheIO::Write::end");
  clientCacheWriteOperations.Increment();
  clientCacheWriteOperationsBytes.IncrementBy(range.size());
  if (sync) clientCacheWriteOperationsSync.Increment();
  const bool effective_sync = config_->force_sync_writes() || config_->UseSyncWrites(sync);
  if (effective_sync) clientCacheWriteOperationsSyncEffective.Increment();
  const bool aligned = range.IsAligned(block_size_);
  bool direct_mode = false;
  bool small_first_io = false;
  if (!is_ec_file_ && config_->UseDirectIo(direct)) {
    has_written_.store(true);
    close_notified_.store(false);
    direct_mode = true;
    if (aligned) {
      clientCacheWriteOperationsDirect.Increment();
    } else {
      EnableBlockLocking();
      if (object_no * object_size_ + range.End() >
          file_size_holder_.GetFileSize().logical_size_in_bytes()) {
        clientCacheUnalignedDirectAppends.Increment();
        GetCurrentFileSizeFromStorage();
      }
      clientCacheUnalignedDirectWrite.Increment();
    }
  } else {
    if (!has_written_.exchange(true)) {
      small_first_io = range.size() < config_->small_first_io_threshold();
    }
    close_notified_.store(false);
  }

  ReaderMutexLock block_locking(&block_locking_lock_);
  const int64_t bytes_below_eof = BytesBelowEof(object_no);
  const bool write_directly =
      ShouldWriteDirectly(pattern, aligned, deallocate, direct_mode, bytes_below_eof);
  std::optional<BlockMutex::ScopedLock> block_range;
  if (block_locking_enabled_.load()) {
    const int64_t base = object_no * (object_size_ / block_size_);
    block_range.emplace(&block_mutex_, base + range.Begin() / block_size_,
                        base + (range.Begin() + range.size() - 1) / block_size_);
  }
  Range to_write = range;
  const int64_t end = object_no * object_size_ + range.End();
  const int64_t real_size = GetCurrentLocalRealFileSize().logical_size_in_bytes();
  if (end > real_size && deallocate) {
    // Deallocating beyond the end of file does nothing.
    to_write = Range(range.Begin(), bytes_below_eof - range.Begin());
    if (to_write.size() <= 0) {
      if (done) done(0);
      return;
    }
  }

  if (write_directly) {
    CHECK(!is_ec_file_) << "!is_ec_file_";
    if (MaybeStartBypassOperationAndMaybeWait(object_no)) {
      ScopeGuard end_bypass([this, object_no] { EndBypassOperation(object_no); });
      file_size_holder_.PrepareWriteAndMaybeLockEofObject(object_no);
      {
        // The inner scope makes the commit happen before update_segment_size_ reads the local
        // size, and before the bypass operation ends.
        ScopeGuard commit([this, object_no, to_write] {
          file_size_holder_.CommitWrite(object_no, to_write.Begin(), to_write.size());
        });
        WriteDirectlyToDataService(object_no, to_write.Begin(), to_write.size(), data,
                                   effective_sync, done, deallocate);
      }
      if (end > real_size) update_segment_size_(GetCurrentLocalFileSize());
      return;
    }
  }

  StartCachedOperation(object_no);
  ScopeGuard end_cached([this, object_no] { EndCachedOperation(object_no); });
  // Leaves before io_lock_ is taken and before any object is looked up; done goes along, so it
  // must not be called here.
  if (deallocate) {
    Deallocate(object_no, to_write.Begin(), to_write.size(), done);
    return;
  }
  ReaderMutexLock io_lock(&io_lock_);
  CachedObject* object =
      is_ec_file_ ? GetOrCreateEcObject(object_no, direct_mode, object_size_, false, false, false,
                                        pattern)
                  : GetOrCreateObject(object_no, to_write.Begin(), to_write.size(), direct_mode,
                                      small_first_io, true, pattern);
  bool writeback_now = false;
  {
    CachedObject::ReferenceHolder reference(object);
    const int64_t dirty_timeout_s = cacheCleanupDirtyDataTimeoutS.Get();
    // The age is cut to whole seconds: with a limit of 30, a writeback 30999 ms ago gives 30 and
    // does not trigger, one 31000 ms ago gives 31 and does.
    writeback_now = effective_sync || !config_->async_writeback_allowed() || direct_mode ||
                    (direct && object->IsBlockedObject()) ||
                    (PathsNowMs() - object->last_writeback_ms()) / 1000 > dirty_timeout_s;
    object->Write(to_write, data, false);
    UpdateDirtyObjectSet(object);
    // Data of EC files stay in the object here; neither form of writeback is started for them.
    if (!is_ec_file_) {
      if (writeback_now) {
        object->WriteBack(effective_sync, direct, false);
      } else if (config_->async_writeback_allowed()) {
        object->MaybeStartAsyncWriteBack();
      }
    }
  }
  // While this flag is off, a write has to write back by itself. Having done so, it allows the
  // background again for those that follow.
  config_->set_async_writeback_allowed(true);
  if (!is_ec_file_) {
    // The reference has ended, so the object can be dropped by number. Without a writeback the
    // cache has grown instead, and older data are pushed out to make room.
    if (writeback_now) {
      DropIfCleanByNumber(object_no);
    } else {
      StartWriteBacksAhead();
      EvictForObjectAllocation(0, true);
    }
  }
  if (end > real_size) update_segment_size_(GetCurrentLocalFileSize());
  // Reports the length after a possible cut, on the cached path alone; the direct path returned
  // earlier.
  if (done) done(to_write.size());
}

// Writes into the object of an EC file without starting a writeback. The range must begin on a
// block border, but its end may be unaligned.
void ObjectCacheIO::WriteVolatile(int64_t object_no, const Range& range, const char* data,
                                  bool inject_into_pagecache) {
  CHECK(range.End() <= object_size_) << "range.End() <= object_size_ " << range << " "
                                     << object_size_;
  TraceScope trace("ObjectCacheIO::WriteVolatile::begin", "ObjectCacheIO::WriteVolatile::end");
  CHECK(range.Begin() % block_size_ == 0) << "range.Begin() % block_size_ == 0 " << range;
  StartCachedOperation(object_no);
  ScopeGuard end_cached([this, object_no] { EndCachedOperation(object_no); });
  CachedObject* object = GetOrCreateEcObject(object_no, false, object_size_, false, false, false,
                                             AccessPattern::Sequential);
  CachedObject::ReferenceHolder reference(object);
  // Taken before the write, so that the comparison below is with the end of file as it stood. With
  // 8192 valid bytes, a write from 8192 to 12288 reports a new size, while one that ends at 8192
  // does not.
  const int64_t bytes_below_eof = BytesBelowEof(object_no);
  object->WriteVolatile(range, data);
  if (range.End() > bytes_below_eof) update_segment_size_(file_size_holder_.GetFileSize());
  // A range of exactly the threshold is not injected; it has to be larger.
  if (inject_into_pagecache && range.size() > pagecacheInjectionThresholdBytes.Get()) {
    object->TriggerPagecacheInjection(range);
  }
}

}  // namespace norvane
