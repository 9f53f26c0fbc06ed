// The whole-object kind of cached object: one buffer, zero-filled lazily, loaded whole.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/cached_object.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

// Prefetched data of a whole object is pushed to the page cache only beyond this many bytes,
// and the last this many bytes are left out.
constexpr int64_t kPagecacheInjectionReserve = 131072;

// The "pagecache" pool: made at first use, living until ShutdownPagecachePool() or the end of
// the process.
ProcessWidePool& PagecachePools() {
  // The pool object is held by a pointer that is not deleted, so no static destructor can take it
  // away from code still running at exit. Initialization of a local static is thread-safe.
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("pagecache", threadsPagecache.Get()); });
  return *pools;
}

Executor* PagecachePool() { return PagecachePools().Get(); }

}  // namespace

void ShutdownPagecachePool() { PagecachePools().Shutdown(); }

// The object's bytes sit in one buffer, so having the buffer says nothing about a single block.
// present_blocks_ tells which blocks hold real content, and initialized_offset_ tells up to where
// bytes are defined; those behind it may be leftovers of the pool and must be zeroed before they
// are shown. A method that fills or drops bytes has to keep both in step with data_.
CachedFullObject::CachedFullObject(const CachedObjectArgs& args)
    : CachedObject(args),
      present_blocks_(args.object_size, args.block_size),
      pagecache_store_cb_(args.pagecache_store_cb) {
  clientCacheCurrentFullObjectsCached.IncrementBy(1);
  // InjectIntoPagecache calls the callback without testing it, so it must exist when injection is
  // enabled.
  CHECK(!CacheConfiguration::is_pagecache_injection_enabled() || pagecache_store_cb_);
}

CachedFullObject::~CachedFullObject() {
  // Counts objects of which some blocks were marked read but not all; an object never read or
  // fully read is not counted.
  if (read_blocks_.IsAnyBlockMarked() && !read_blocks_.AreAllBlocksMarked()) {
    clientCachePartiallyReadFullObjects.Increment();
  }
  clientCacheCurrentFullObjectsCached.DecrementBy(1);
}

// The new buffer is not zeroed and initialized_offset_ is not touched, so each caller sets the
// offset to suit what it does next.
void CachedFullObject::AllocateDataBuffer(int64_t size) {
  data_ = AllocateBuffer(size, first_file_block(), config_->is_file_encrypted());
  CHECK(data_.HasBuffer());
}

// Zeroes from initialized_offset_ to the end of the given range, not just the range itself, so the
// defined bytes stay one run from 0. With the offset at 4096 and a range of 4096 bytes at 8192,
// bytes 4096 to 12287 are zeroed and the offset becomes 12288.
void CachedFullObject::MaybeInitializeDataToZero(int64_t begin, int64_t size) {
  if (initialized_offset_ == object_size_) return;
  const int64_t missing = begin + size - initialized_offset_;
  // The range ends inside the defined bytes: zeroing would destroy content.
  if (missing <= 0) return;
  const Range zero_range(initialized_offset_, missing);
  CHECK(zero_range.End() <= allocated_memory_.load())
      << *file_id_ << " " << zero_range << " > " << allocated_memory_.load()
      << " initialized up to " << initialized_offset_ << " original range " << Range(begin, size);
  data_.ZeroRange(zero_range);
  initialized_offset_ = begin + size;
}

// Creates the buffer for the first write to an object without one, choosing the cheapest way that
// loses no stored bytes: no zeroing for a full overwrite, lazy zeroing when nothing is valid, a
// load when a block is partly overwritten, and zeroes before the write otherwise.
void CachedFullObject::PrepareForWrite(int64_t begin, int64_t size, int64_t valid_size) {
  CHECK(!present_blocks_.IsAnyBlockMarked());
  CHECK(!dirty_blocks_.IsAnyBlockMarked());
  const int64_t end = begin + size;
  if (begin == 0 && size == object_size_) {
    AllocateDataBuffer(allocated_memory_.load());
    initialized_offset_ = object_size_;
    CHECK(allocated_memory_.load() == object_size_);
    return;
  }
  if (valid_size == 0) {
    AllocateDataBuffer(allocated_memory_.load());
    initialized_offset_ = 0;
    return;
  }
  // A start inside a block needs the bytes before it; an end inside a block matters only if valid
  // data follows. For 4096-byte blocks, begin 4096 and size 1000 end at 5096: valid size 8192
  // forces a load, valid size 5000 does not.
  if (begin % block_size_ != 0 || (size % block_size_ != 0 && end < valid_size)) {
    clientStorageReadModifyWrite.Increment();
    if (is_ec_file_) {
      AllocateDataBuffer(allocated_memory_.load());
      data_.ZeroRange(Range(0, begin));
      data_.ZeroRange(Range(end, object_size_ - end));
      // Both sides of the write are zeroed and the caller handles the middle, so the whole buffer
      // counts as defined.
      initialized_offset_ = object_size_;
    } else {
      // The empty list asks for the whole object; AbsorbReadResponse then sets up data_ and the
      // offset.
      ReadBlocksFromOSD({});
    }
    return;
  }
  AllocateDataBuffer(allocated_memory_.load());
  // These zeros are placeholders. The blocks before the write are not marked present, so a read of
  // them still causes a load.
  data_.ZeroRange(Range(0, begin));
  // The offset already includes the bytes about to be written, which the caller fills or, for a
  // deallocation, takes back out.
  initialized_offset_ = end;
}

void CachedFullObject::WriteUnmutexed(MutexLock* lock, const Range& range, const char* buffer,
                                      bool deallocate_blocks, bool is_volatile) {
  TraceScope trace("CachedFullObject::Write::begin", "CachedFullObject::Write::end");
  if (!is_volatile) is_dirty_.store(true);
  WaitForAsyncWrite(lock, CurrentRequestDeadlineMs());
  TraceAnnotate(&trace, "CachedFullObject::WaitForAsyncWrite done");
  CHECK(range.End() <= allocated_memory_.load()) << range << " " << allocated_memory_.load();
  const int64_t begin = range.Begin();
  const int64_t size = range.size();
  const int64_t end = range.End();
  const int64_t valid_size = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  const ScopedCommitWrite commit(this, begin, size);

  if (!data_.HasBuffer()) {
    // With no buffer, there is no cached byte to clear when whole blocks, the whole object or an
    // object without valid data is deallocated. The commit object still ends normally.
    if (deallocate_blocks &&
        (range.IsAligned(block_size_) || (begin == 0 && size == object_size_) || valid_size == 0)) {
      return;
    }
    PrepareForWrite(begin, size, valid_size);
  } else if (!is_ec_file_ && size > 0) {
    const int32_t first = static_cast<int32_t>(begin / block_size_);
    const int32_t end_block = static_cast<int32_t>((end - 1) / block_size_);
    CHECK(end_block < number_of_blocks())
        << "Block out of range end_block=" << end_block << " " << range
        << " block_size=" << block_size_ << " object_size=" << object_size_;
    // A block that is not present cannot be completed from the cache, so writing into its middle
    // needs the stored bytes first. The end of the write is tested likewise, but only when valid
    // data lies behind it.
    const bool starts_inside_missing =
        !present_blocks_.IsBlockMarked(first) && begin % block_size_ != 0;
    const bool ends_inside_missing =
        end % block_size_ != 0 && end < valid_size && !present_blocks_.IsBlockMarked(end_block);
    if ((starts_inside_missing || ends_inside_missing) && !present_blocks_.AreAllBlocksMarked()) {
      clientStorageReadModifyWrite.Increment();
      ReadBlocksFromOSD({});
    }
  }

  CHECK(data_.HasBuffer());
  TraceAnnotate(&trace, "ObjectCacheIO::Before memcpy");
  CHECK(range.End() <= object_size_);
  if (deallocate_blocks) {
    // Zero now only if defined bytes follow the range. Otherwise the offset moves back and the
    // zeroing is left for later: with the offset at 8192, deallocating 4096 to 8191 just sets it
    // to 4096.
    if (initialized_offset_ > end) {
      data_.ZeroRange(range);
    } else {
      initialized_offset_ = std::min(initialized_offset_, begin);
    }
  } else {
    // Fills the gap between the defined bytes and the write. Without it, raising the offset below
    // would declare leftover pool bytes defined.
    MaybeInitializeDataToZero(0, begin);
    if (size > 0) data_.CopyIn(range, buffer);
    initialized_offset_ = std::max(initialized_offset_, end);
    TraceAnnotate(&trace, "ObjectCacheIO::After memcpy");
  }
  if (size > 0) {
    if (!is_volatile) MarkDirty(range);
    // A deallocated range is marked as well: its zeros are the current content, and a load must
    // not bring the old bytes back.
    present_blocks_.SetMarkerForRange(range);
  }
  TraceAnnotate(&trace, "ObjectCacheIO::After update bits");
}

int64_t CachedFullObject::ReadUnmutexed(const Range& range, ReadResultView* result,
                                        bool is_prefetch, bool* served_from_cache) {
  const int64_t valid_size = ValidSize();
  int64_t loaded = 0;
  if (data_.HasBuffer()) {
    *served_from_cache = !is_prefetch;
    loaded = valid_size;
  } else {
    if (!is_prefetch) clientStorageReadCacheMisses.Increment();
    *served_from_cache = false;
    loaded = ReadBlocksFromOSD({});
  }
  // A buffer may exist with gaps, for example after a write to only some blocks, so the marks
  // decide whether a load is needed.
  if (!range.empty() && !present_blocks_.IsRangeMarked(range)) {
    *served_from_cache = false;
    loaded = ReadBlocksFromOSD({});
  }
  // The load can reveal more data than the known valid size, so the larger one limits the read.
  const int64_t data_end = std::max(valid_size, loaded);
  const int64_t readable = std::max<int64_t>(0, std::min(range.size(), data_end - range.Begin()));
  if (data_end > 0) {
    // Has to come before the view is made, since the view exposes the buffer's bytes directly.
    MaybeInitializeDataToZero(range.Begin(), readable);
    if (!is_prefetch && result != nullptr) {
      if (readable > 0) result->Add(0, data_.CreateView(Range(range.Begin(), readable)));
    } else if (!is_ec_file_ && data_end > kPagecacheInjectionReserve) {
      // With 1048576 bytes of data the injected range is 0 to 917503; the subtraction is positive
      // because of the test above.
      TriggerPagecacheInjection(Range(0, data_end - kPagecacheInjectionReserve));
    }
  }
  prefetched_untouched_.store(is_prefetch);
  return readable;
}

// An empty range still needs a buffer here, unlike in the per-block kind.
bool CachedFullObject::IsReadyWithoutLoad(const Range& range) {
  return data_.HasBuffer() && (range.empty() || present_blocks_.IsRangeMarked(range));
}

void CachedFullObject::Truncate(int64_t current_object_size, int64_t new_object_size) {
  CHECK(current_object_size != new_object_size) << object_no_;
  MutexLock lock(&mutex_);
  WaitForAsyncWrite(&lock, kNoDeadline);
  CHECK(!write_to_osd_in_progress_);
  if (data_.HasBuffer()) {
    dirty_blocks_.ClearBetweenSizes(current_object_size, new_object_size);
    // Only shrinking takes blocks out of the present set; growing leaves the marks as they are.
    if (new_object_size < current_object_size) {
      present_blocks_.ClearBetweenSizes(new_object_size, current_object_size);
    }
    // Moving the offset back replaces zeroing the cut part. If it was 8192 and the object shrinks
    // to 5000, bytes from 5000 on are zeroed before they are next exposed.
    initialized_offset_ =
        std::min(initialized_offset_, std::min(current_object_size, new_object_size));
    if (config_->is_file_encrypted() && new_object_size < object_size_) {
      padding_blocks_.SetMarkerForRange(Range(new_object_size, object_size_ - new_object_size));
    }
    is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
  } else {
    // Without a buffer no byte can be defined; FreeMemory restores the same state.
    CHECK(initialized_offset_ == 0);
  }
}

// Works in two ways. A list drops exactly those blocks, while an empty list keeps the present
// blocks and clears all others.
void CachedFullObject::Reset(const std::vector<int32_t>& blocks_to_reset) {
  if (!blocks_to_reset.empty()) {
    // The listed blocks are dropped, dirty or not, and read as zeros until loaded again.
    const int32_t blocks = static_cast<int32_t>(data_.size() / block_size_);
    for (int32_t block : blocks_to_reset) {
      // Numbers outside the buffer are ignored, not treated as errors.
      if (block < 0 || block >= blocks) continue;
      const Range bytes(int64_t{block} * block_size_, block_size_);
      dirty_blocks_.ClearMarkerForRange(bytes);
      present_blocks_.ClearMarkerForRange(bytes);
      data_.ZeroRange(bytes);
    }
    is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
    return;
  }
  if (!data_.HasBuffer()) {
    CHECK(!dirty_blocks_.IsAnyBlockMarked());
    CHECK(!present_blocks_.IsAnyBlockMarked());
    return;
  }
  const int32_t blocks = static_cast<int32_t>(data_.size() / block_size_);
  for (int32_t block = 0; block < blocks; ++block) {
    if (present_blocks_.IsBlockMarked(block)) continue;
    const Range bytes(int64_t{block} * block_size_, block_size_);
    dirty_blocks_.ClearMarkerForRange(bytes);
    present_blocks_.ClearMarkerForRange(bytes);
    data_.ZeroRange(bytes);
  }
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
}

void CachedFullObject::ForgetUnverifiedBlocks() {
  // Every clean block may now hold bytes of a reply that failed; they stop being present and
  // read as zeros until a load succeeds. Blocks a load leaves as they are were never overwritten.
  const int32_t blocks = static_cast<int32_t>(data_.size() / block_size_);
  for (int32_t block = 0; block < blocks; ++block) {
    if (IsKeptFromLoad(block)) continue;
    const Range bytes(int64_t{block} * block_size_, block_size_);
    present_blocks_.ClearMarkerForRange(bytes);
    data_.ZeroRange(bytes);
  }
  // Each block is now either kept or zeroed, so all bytes are defined. A lower offset would let
  // later lazy zeroing wipe a kept block behind it.
  initialized_offset_ = data_.size();
}

// Takes in a reply for the whole object. With no block to protect, the buffer is replaced, either
// by the reply itself or by a new one filled from it; otherwise the reply is merged into the
// existing buffer around the kept blocks. A failure on any of these ways must go through
// ForgetUnverifiedBlocks, or unverified bytes would stay marked as present.
int64_t CachedFullObject::AbsorbReadResponse(
    const std::vector<int32_t>& blocks, RpcControl* control,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries) {
  CHECK(blocks.empty());
  CHECK(allocated_memory_.load() > 0) << *file_id_ << " object " << object_no_;
  const BufferView reply = control->data();
  const int64_t length = reply.size();
  const bool encrypted = config_->is_file_encrypted();
  CheckReplyShape(length, entries, 0, number_of_blocks() - 1);
  std::string error;
  int64_t r = 0;
  try {
    if (!IsAnyBlockKeptFromLoad()) {
      // A reply of exactly the allocated size can serve as the buffer and is processed in place,
      // which saves a second buffer.
      if (length == allocated_memory_.load()) {
        data_ = reply;
        if (encrypted) {
          // This buffer did not come from AllocateBuffer, so the encryption operations are
          // attached here. The first argument is how far the view starts inside its underlying
          // buffer.
          data_.buffer()->SetBufferOperations(std::make_unique<EncryptDecryptBufferOperations>(
              data_.data() - data_.buffer()->get(), first_file_block(), block_size_, crypto_));
        }
        r = read_processor_->Process(data_, entries, object_size_, nullptr, this, true, &error);
        initialized_offset_ = length;
      } else {
        AllocateDataBuffer(allocated_memory_.load());
        initialized_offset_ = 0;
        r = read_processor_->Process(reply, entries, object_size_, nullptr, this, false, &error);
        // Only the bytes that Process reports are defined; the rest of the new buffer is zeroed
        // when needed.
        if (r >= 0) initialized_offset_ = r;
      }
    } else {
      CHECK(data_.HasBuffer());
      // Merging makes sense only with some blocks present and some missing: a kept block without a
      // present mark, or a load with no gap to fill, stops here.
      CHECK(present_blocks_.IsAnyBlockMarked());
      CHECK(!present_blocks_.AreAllBlocksMarked());
      clientStorageFullObjectReadGaps.Increment();
      r = read_processor_->Process(reply, entries, object_size_, nullptr, this, false, &error);
      // Never lowered, because kept blocks may lie beyond the end of the reply and would otherwise
      // be zeroed later.
      initialized_offset_ = std::max(initialized_offset_, length);
    }
  } catch (...) {
    // The exception may come before a buffer exists, and then there is nothing to forget.
    if (data_.HasBuffer()) ForgetUnverifiedBlocks();
    throw;
  }
  if (r == -1) {
    LOG(ERROR) << "File " << *file_id_ << " object " << object_no_ << " " << error;
    ForgetUnverifiedBlocks();
    return -1;
  }

  if (encrypted) {
    const int32_t count = number_of_blocks();
    for (const osd::BlockMetadata& md : entries) {
      const int32_t block = md.block_number();
      // A kept block holds newer bytes than the reply, so neither its content nor its padding mark
      // may follow the entry.
      if (IsKeptFromLoad(block)) continue;
      const Range bytes(int64_t{block} * block_size_, block_size_);
      if (md.padding_block() || md.deallocated()) {
        padding_blocks_.MarkSingleBlock(block);
        data_.ZeroRange(bytes);
      } else {
        padding_blocks_.ClearMarkerForRange(bytes);
        if (md.has_block_length() && md.block_length() < block_size_) {
          // The block length counts from the block's start: a length of 1000 in block 2 of 4096
          // bytes clears 9192 to 12287.
          data_.ZeroRange(
              Range(bytes.Begin() + md.block_length(), block_size_ - md.block_length()));
        }
      }
    }
    // Blocks before the first entry and after the last one are padding.
    const int32_t first = entries.empty() ? count : entries.Get(0).block_number();
    // With entries for blocks 2 to 5 out of 8, blocks 0, 1, 6 and 7 become padding. Without
    // entries, first is the block count and last is -1, so all blocks that are not kept qualify.
    // This needs the entries in ascending order.
    const int32_t last = entries.empty() ? -1 : entries.Get(entries.size() - 1).block_number();
    for (int32_t block = 0; block < count; ++block) {
      if ((block < first || block > last) && !IsKeptFromLoad(block)) {
        padding_blocks_.MarkSingleBlock(block);
      }
    }
  }
  clientStorageReadFromOsdFullObject.Increment();
  clientStorageReadSize.Add(length, 1);
  clientStorageBytesRead.IncrementBy(length);
  // Blocks the reply did not reach are present too, reading as zeros, so they cause no further
  // load.
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
  return length;
}

BufferView CachedFullObject::GetDataOfBlock(int32_t block_no) {
  const Range bytes(int64_t{block_no} * block_size_, block_size_);
  // Zeroes up to the block's end first, so the view shows no undefined bytes and later lazy
  // zeroing cannot overwrite what is written through it.
  MaybeInitializeDataToZero(bytes.Begin(), bytes.size());
  prefetched_untouched_.store(false);
  return data_.CreateView(bytes);
}

BufferView CachedFullObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  *offset_in_block = 0;
  const Range bytes(int64_t{block_no} * block_size_, block_size_);
  // The empty view keeps the reply's bytes from being written over a block that must stay as it
  // is.
  if (IsKeptFromLoad(block_no)) {
    MaybeInitializeDataToZero(bytes.Begin(), bytes.size());
    return BufferView();
  }
  return data_.CreateView(bytes);
}

// Offers a load several adjacent blocks as one view. Asked for 4 blocks from block 2 while block 4
// is kept, it returns a view of blocks 2 and 3 and sets the count to 2. If the first block is
// kept, the view is empty and both output values stay untouched.
BufferView CachedFullObject::GetBlockRunForRead(int32_t first_block_no, int32_t count,
                                               int64_t* offset_in_block, int32_t* blocks) {
  // A block the load leaves as it is ends the run; it is then asked for alone.
  int32_t n = count;
  if (IsAnyBlockKeptFromLoad()) {
    n = 0;
    while (n < count && !IsKeptFromLoad(first_block_no + n)) ++n;
    if (n == 0) return BufferView();
  }
  *offset_in_block = 0;
  *blocks = n;
  return data_.CreateView(Range(int64_t{first_block_no} * block_size_, int64_t{n} * block_size_));
}

bool CachedFullObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  return present_blocks_.IsBlockMarked(block_no);
}

// Needs all blocks dirty and the marks to reach the exact object size, so that a short last block
// does not count as complete.
bool CachedFullObject::IsReadyForWriteBack() {
  return dirty_blocks_.AreAllBlocksMarked() && dirty_blocks_.marked_end() == object_size_;
}

// Marks and offset are cleared together with the buffer: PrepareForWrite checks that no marks
// remain, and Truncate checks the offset. Dirty bytes are discarded.
void CachedFullObject::FreeMemory() {
  dirty_blocks_.ClearAll();
  present_blocks_.ClearAll();
  data_.Reset();
  initialized_offset_ = 0;
}

void CachedFullObject::WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                                bool is_padding_block) {
  CHECK(is_ec_file_);
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  const int64_t offset = int64_t{block_no} * block_size_;
  // The end-of-file token's holder may be a write-back that waits for a storage device: a
  // request's recovery of an encrypted row waits for it until the request's deadline, a coding
  // row's write-back (background work) until the client's stop.
  const int64_t valid_size = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  const ScopedCommitWrite commit(this, offset, size);
  // The range is one aligned block, so PrepareForWrite never takes its load branch here.
  if (!data_.HasBuffer()) PrepareForWrite(offset, block_size_, valid_size);
  // Through GetDataOfBlock the bytes before the block are defined as well and the offset passes
  // the block, so lazy zeroing cannot hit the copied bytes.
  const BufferView block = GetDataOfBlock(block_no);
  std::memcpy(block.data(), data, static_cast<size_t>(block_size_));
  // The whole block is in the buffer now: a later load must not overwrite it, and a dirty block
  // that is not present would break the load's invariants.
  present_blocks_.SetMarkerForRange(Range(offset, block_size_));
  if (is_padding_block) {
    padding_blocks_.MarkSingleBlock(block_no);
  } else {
    padding_blocks_.ClearMarkerForRange(Range(offset, block_size_));
  }
  if (!is_volatile && size > 0) MarkDirty(Range(offset, size));
}

// Hands out a pointer into the shared buffer for the caller to fill after the mutex is released.
// The block is marked dirty and present beforehand, so a load leaves it alone, and data_ must keep
// this buffer until the caller is done.
char* CachedFullObject::PrepareParityBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  is_dirty_.store(true);
  const int64_t block_end = int64_t{block_no + 1} * block_size_;
  if (data_.HasBuffer()) {
    // Zeroing must reach past the block before the pointer leaves, or a later lazy zeroing would
    // wipe the caller's bytes.
    if (initialized_offset_ < block_end) MaybeInitializeDataToZero(0, block_end);
  } else {
    CHECK(!present_blocks_.IsAnyBlockMarked());
    CHECK(!dirty_blocks_.IsAnyBlockMarked());
    // Taken straight from the pool, without the encryption flag that AllocateDataBuffer passes,
    // and then zeroed in full.
    data_ = BufferView::Allocate(GetBufferPool(), allocated_memory_.load());
    MaybeInitializeDataToZero(0, allocated_memory_.load());
  }
  const Range bytes(int64_t{block_no} * block_size_, block_size_);
  MarkDirty(bytes);
  present_blocks_.SetMarkerForRange(bytes);
  padding_blocks_.ClearMarkerForRange(bytes);
  return data_[bytes.Begin()];
}

void CachedFullObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  prefetched_untouched_.store(false);
  const Range bytes(int64_t{block_no} * block_size_, block_size_);
  if (data_.HasBuffer()) {
    MaybeInitializeDataToZero(0, bytes.End());
  } else {
    CHECK(!present_blocks_.IsAnyBlockMarked());
    CHECK(!dirty_blocks_.IsAnyBlockMarked());
    AllocateDataBuffer(allocated_memory_.load());
    MaybeInitializeDataToZero(0, allocated_memory_.load());
  }
  // The call above zeroes only bytes behind the offset; a block before it may still hold old
  // content. It is then marked present but not dirty.
  data_.ZeroRange(bytes);
  present_blocks_.SetMarkerForRange(bytes);
}

void CachedFullObject::TriggerPagecacheInjection(const Range& range) {
  if (!CacheConfiguration::is_pagecache_injection_enabled()) return;
  CHECK(!is_ec_file_);
  // The task uses this object after the read has returned, so it holds a reference that
  // InjectIntoPagecache gives back. The in-flight count is likewise raised here and lowered there.
  AddReference();
  reads_in_flight_.fetch_add(1);
  PagecachePool()->Add(
      "pagecache_injection", [this, range] { InjectIntoPagecache(range); }, 0);
}

void CachedFullObject::InjectIntoPagecache(const Range& range) {
  LatencyHistogramMetric::ScopeTimer timer(&clientCachePagecacheInjectionTime);
  bool inject = false;
  BufferView source;
  {
    // Under the mutex, so that the read that posted the task has ended and only other reads
    // count.
    MutexLock lock(&mutex_);
    // fetch_sub returns the count before the subtraction, which includes this task's own one. A
    // value of 1 means no other read is running; 2 or more skips the injection.
    const int32_t before = reads_in_flight_.fetch_sub(1);
    inject = before < 2 && !read_blocks_.IsAnyBlockMarked() && data_.HasBuffer();
    if (inject) {
      if (config_->is_file_encrypted()) {
        // The page cache takes plain bytes: decipher a copy.
        source = BufferView::Allocate(GetBufferPool(), range.size());
        data_.CopyOut(range, source.data());
      } else {
        // The view keeps the bytes alive while the callback reads them without the mutex.
        source = data_.CreateView(range);
      }
    }
  }
  if (inject) {
    // Runs without the mutex, so a slow callback does not hold up other users of the object.
    pagecache_store_cb_(object_no_, source.data(), range);
    // The view is released before the object may be dropped below.
    source.Reset();
  }
  bool all_read = false;
  {
    MutexLock lock(&mutex_);
    if (inject && !range.empty()) read_blocks_.SetMarkerForRange(range);
    all_read = read_blocks_.AreAllBlocksMarked();
  }
  if (all_read) {
    // The owner is held weakly and may be gone already. After a successful drop the method returns
    // at once and touches no member; in the other cases it releases the task's reference.
    if (std::shared_ptr<CachedObjectOwner> owner = object_cache_io_.lock();
        owner != nullptr && owner->TryDropIfCleanByNumber(object_no_, true)) {
      return;
    }
  }
  ReleaseReference();
}

}  // namespace norvane
