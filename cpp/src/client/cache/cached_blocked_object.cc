// The per-block kind of cached object: one buffer per block in use, loads of missing blocks only.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/cached_object.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/trace.h"

namespace norvane {

// Keeps the cached bytes of one object as separate block buffers in data_, where the presence of a
// key means the block has a buffer. Reads and writes first run a prepare step that creates missing
// buffers and returns the blocks whose bytes must come from storage; ReadBlocksFromOSD then loads
// those, and AbsorbReadResponse matches a reply to them. Views are handed out or bytes copied in
// only after that. Dirty and padding marks are kept beside the buffers, so code that drops or
// replaces a buffer has to keep the marks in step.
CachedBlockedObject::CachedBlockedObject(const CachedObjectArgs& args) : CachedObject(args) {
  // Room for a tenth of the blocks, at least one: an object of 1000 blocks reserves 100 entries.
  // The map can still grow beyond that.
  data_.reserve(static_cast<size_t>(std::max<int64_t>(1, object_size_ / block_size_ / 10)));
  clientCacheCurrentBlockedObjectsCached.IncrementBy(1);
}

CachedBlockedObject::~CachedBlockedObject() {
  clientCacheCurrentBlockedObjectsCached.DecrementBy(1);
  data_.clear();
}

void CachedBlockedObject::AllocateDataBuffer(int64_t size, int32_t block_no) {
  // Only whole blocks count. With an object of 8 blocks, 0 to 7 pass and 8 stops here, before a
  // buffer is made under a key outside the object.
  CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << block_no << " < " << object_size_ << " / " << block_size_;
  BufferView buffer =
      AllocateBuffer(size, first_file_block() + block_no, config_->is_file_encrypted());
  data_[block_no] = std::move(buffer);
  CHECK(data_[block_no].HasBuffer());
}

// Creates buffers for the blocks of the range that have none and returns just those, in ascending
// order. Their bytes are not set here, so the caller has to load them before serving a view. With
// 4096-byte blocks, begin 6000 and size 5000 touch blocks 1 (6000 / 4096) to 2 (10999 / 4096).
std::vector<int32_t> CachedBlockedObject::PrepareForRead(int64_t begin, int64_t size) {
  std::vector<int32_t> blocks;
  if (size <= 0) return blocks;
  const int32_t first = static_cast<int32_t>(begin / block_size_);
  const int32_t last = static_cast<int32_t>((begin + size - 1) / block_size_);
  for (int32_t block_number = first; block_number <= last; ++block_number) {
    if (data_.count(block_number) > 0) continue;
    CHECK(allocated_blocks_.IsBlockMarked(block_number)) << block_number;
    AllocateDataBuffer(block_size_, block_number);
    blocks.push_back(block_number);
  }
  return blocks;
}

int64_t CachedBlockedObject::ReadUnmutexed(const Range& range, ReadResultView* result,
                                           bool is_prefetch, bool* served_from_cache) {
  TraceScope trace("CachedBlockedObject::Read::begin", "CachedBlockedObject::Read::end");
  const std::vector<int32_t> blocks = PrepareForRead(range.Begin(), range.size());
  int64_t base = 0;
  int64_t loaded = 0;
  if (!blocks.empty()) {
    // The load is counted from the first missing block, not from the start of the range, so base +
    // loaded is the object offset that the load reached.
    base = int64_t{blocks[0]} * block_size_;
    loaded = ReadBlocksFromOSD(blocks);
    *served_from_cache = false;
  } else {
    *served_from_cache = true;
  }
  const int64_t valid_size = ValidSize();
  // The known valid size may lag behind what storage just returned, so the larger end wins after a
  // load. With valid size 5000, nothing loaded and a range starting at 4096, 904 bytes are
  // available.
  const int64_t available =
      (loaded > 0 && valid_size < base + loaded ? base + loaded : valid_size) - range.Begin();
  // A range that starts past the data gives a negative available, which becomes a read of zero
  // bytes.
  const int64_t readable = std::max<int64_t>(0, std::min(range.size(), available));
  if (readable > 0 && !is_prefetch && result != nullptr) {
    int64_t position = range.Begin();
    const int64_t end = range.Begin() + readable;
    while (position < end) {
      const int32_t block = static_cast<int32_t>(position / block_size_);
      const int64_t offset = position % block_size_;
      const int64_t piece = std::min<int64_t>(block_size_ - offset, end - position);
      // The first argument is relative to the start of the range, while the view's offset is
      // relative to its block. The at() finds a buffer because PrepareForRead covered the whole
      // range.
      result->Add(position - range.Begin(), data_.at(block).CreateView(Range(offset, piece)));
      position += piece;
    }
  }
  prefetched_untouched_.store(is_prefetch);
  return readable;
}

// A block gets its buffer before its bytes arrive, so a key in data_ is not proof enough. The
// block must also be absent from blocks_being_loaded_, and no load that busies the whole object
// may be running.
bool CachedBlockedObject::IsReadyWithoutLoad(const Range& range) {
  if (load_busies_whole_object_) return false;
  if (range.empty()) return true;
  const int32_t first = static_cast<int32_t>(range.Begin() / block_size_);
  const int32_t last = static_cast<int32_t>(range.last() / block_size_);
  for (int32_t block = first; block <= last; ++block) {
    if (data_.count(block) == 0) return false;
    if (std::find(blocks_being_loaded_.begin(), blocks_being_loaded_.end(), block) !=
        blocks_being_loaded_.end()) {
      return false;
    }
  }
  return true;
}

// Gives buffers to the blocks of a write and returns those whose old bytes must be loaded first.
// Take 4096-byte blocks, begin 1000, size 10000 and valid size 6000. Block 0 is partly overwritten
// and is returned; block 1 has valid bytes only up to 5999, all covered, so it is zeroed; block 2
// lies beyond the valid data and is zeroed too.
std::vector<int32_t> CachedBlockedObject::PrepareForWrite(int64_t begin, int64_t size,
                                                          int64_t valid_size,
                                                          bool deallocate_blocks) {
  std::vector<int32_t> to_load;
  if (size <= 0) return to_load;
  const int64_t last_byte = begin + size - 1;
  const int32_t first_block = static_cast<int32_t>(begin / block_size_);
  int32_t beyond_valid = first_block;
  if (valid_size > 0) {
    // Last block that holds both valid data and bytes of the write's span. In the example above
    // valid_size - 1 = 5999 gives block 1.
    const int32_t last_valid = static_cast<int32_t>(
        (valid_size < begin + size ? valid_size - 1 : last_byte) / block_size_);
    // If the write starts past the valid data, last_valid + 1 can be below first_block. The
    // maximum keeps the zeroing loop from touching blocks before the write.
    beyond_valid = std::max(first_block, last_valid + 1);
    for (int32_t block_number = first_block; block_number <= last_valid; ++block_number) {
      if (data_.count(block_number) > 0) continue;
      const int32_t actual_size_of_block = GetActualBlockSize(block_number, valid_size);
      CHECK(actual_size_of_block > 0) << block_number << " " << valid_size;
      const int64_t block_begin = int64_t{block_number} * block_size_;
      const int64_t block_last =
          std::min(block_begin + block_size_ - 1, block_begin + actual_size_of_block - 1);
      // Partial is judged against the last valid byte, not the block's end: a write that covers
      // all valid bytes of a short block needs no load.
      const bool partial = begin > block_begin || last_byte < block_last;
      // A block deallocated as a whole needs no buffer; WriteBlock accepts a missing one in this
      // case.
      if (!partial && deallocate_blocks) continue;
      CHECK(allocated_blocks_.IsBlockMarked(block_number)) << block_number;
      AllocateDataBuffer(block_size_, block_number);
      BufferView& block_data = data_[block_number];
      CHECK(block_data.HasBuffer());
      // A full block is left unfilled, since the write replaces all its bytes.
      if (!partial) {
        // The write covers every valid byte; the rest of a short block reads as zeros.
        if (actual_size_of_block < block_size_) block_data.ZeroRange(Range(0, block_size_));
      } else if (is_ec_file_) {
        // Nothing is added to the load list for these files, which the check before the load in
        // WriteUnmutexed relies on.
        block_data.ZeroRange(Range(0, block_size_));
      } else {
        to_load.push_back(block_number);
      }
    }
  }
  // Blocks beyond the valid data start as zeros.
  const int32_t last_block = static_cast<int32_t>(last_byte / block_size_);
  for (int32_t block_number = beyond_valid; block_number <= last_block; ++block_number) {
    if (data_.count(block_number) > 0) continue;
    AllocateDataBuffer(block_size_, block_number);
    data_[block_number].ZeroRange(Range(0, block_size_));
  }
  return to_load;
}

void CachedBlockedObject::WriteUnmutexed(MutexLock* lock, const Range& range, const char* buffer,
                                         bool deallocate_blocks, bool is_volatile) {
  TraceScope trace("CachedBlockedObject::Write::begin", "CachedBlockedObject::Write::end");
  if (!is_volatile) is_dirty_.store(true);
  // The wait comes before the valid size is taken and the buffers are looked at, so both are read
  // after any pending asynchronous write has been waited for.
  WaitForAsyncWrite(lock, CurrentRequestDeadlineMs());
  TraceAnnotate(&trace, "CachedBlockedObject::WaitForAsyncWrite done");
  CHECK(range.empty() || allocated_blocks_.IsRangeMarked(range)) << range;
  const int64_t valid_size = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  // Lives until the method ends, so its destructor also runs on the early return for an empty
  // range and when a load throws.
  const ScopedCommitWrite commit(this, range.Begin(), range.size());
  if (range.size() <= 0) return;

  // The buffers this write creates; a failed load must not leave them present with bytes that
  // are neither the stored ones nor the written ones.
  std::vector<int32_t> created;
  // Must run before PrepareForWrite, which adds the buffers; afterwards the new blocks could not
  // be told from those that were there before.
  for (int64_t block = range.Begin() / block_size_; block <= range.last() / block_size_; ++block) {
    if (data_.count(static_cast<int32_t>(block)) == 0) {
      created.push_back(static_cast<int32_t>(block));
    }
  }
  const std::vector<int32_t> blocks =
      PrepareForWrite(range.Begin(), range.size(), valid_size, deallocate_blocks);
  if (!blocks.empty()) {
    clientStorageReadModifyWrite.Increment();
    CHECK(!is_ec_file_) << "Read before write for EC files";
    try {
      // The buffers of the write hold no bytes yet: no read is served until it is done.
      ReadBlocksFromOSD(blocks, true);
    } catch (...) {
      // Drops the new zeroed blocks as well as the ones to load. Blocks present before the write
      // keep their buffers and bytes.
      for (int32_t block : created) data_.erase(block);
      throw;
    }
  }
  int64_t position = range.Begin();
  while (position < range.End()) {
    const int32_t block = static_cast<int32_t>(position / block_size_);
    const int64_t offset = position % block_size_;
    const int64_t length = std::min<int64_t>(block_size_ - offset, range.End() - position);
    // The source pointer moves with the position: for a range starting at 1000, block 1 begins at
    // position 4096 and takes its bytes from buffer + 3096.
    WriteBlock(block, offset, length,
               deallocate_blocks ? nullptr : buffer + (position - range.Begin()), deallocate_blocks,
               is_volatile);
    position += length;
  }
}

// Applies one block's piece of a write; offset and length must stay inside the block. Deallocation
// zeroes the piece if the block has a buffer and otherwise does nothing, not even a dirty mark, as
// there are no bytes to write back.
void CachedBlockedObject::WriteBlock(int32_t block_no, int64_t offset, int64_t length,
                                     const char* source, bool deallocate_blocks, bool is_volatile) {
  TraceScope trace("CachedBlockedObject::WriteBlock::begin",
                   "CachedBlockedObject::WriteBlock::end");
  auto it = data_.find(block_no);
  CHECK(it != data_.end() || deallocate_blocks)
      << "buffer_view != nullptr || deallocate_blocks " << block_no;
  if (!deallocate_blocks) {
    it->second.CopyIn(Range(offset, length), source);
  } else if (it != data_.end()) {
    it->second.ZeroRange(Range(offset, length));
  }
  if (!is_volatile && it != data_.end()) {
    // Marks use object offsets: offset 100 in block 2 of 4096 bytes is marked from 8292.
    MarkDirty(Range(int64_t{block_no} * block_size_ + offset, length));
  }
}

void CachedBlockedObject::Truncate(int64_t current_object_size, int64_t new_object_size) {
  CHECK(current_object_size != new_object_size) << object_no_;
  MutexLock lock(&mutex_);
  WaitForAsyncWrite(&lock, kNoDeadline);
  // The marks and buffers are changed below, so no write to storage may still be using them.
  CHECK(!write_to_osd_in_progress_);
  dirty_blocks_.ClearBetweenSizes(current_object_size, new_object_size);
  if (config_->is_file_encrypted() && new_object_size < object_size_) {
    padding_blocks_.SetMarkerForRange(Range(new_object_size, object_size_ - new_object_size));
  }
  if (current_object_size < new_object_size) {
    const int64_t first = current_object_size / block_size_;
    for (int64_t block = first; block < new_object_size / block_size_; ++block) {
      auto it = data_.find(static_cast<int32_t>(block));
      if (it == data_.end()) continue;
      // Only the first block can hold bytes from before the old size; they are kept, and later
      // blocks are zeroed from their start.
      const int64_t from = block == first ? current_object_size % block_size_ : 0;
      it->second.ZeroRange(Range(from, block_size_ - from));
    }
  } else {
    // Rounds up, so a block cut in the middle stays. Shrinking from 12288 to 5000 with 4096-byte
    // blocks gives 2: block 2 is erased and block 1 stays.
    const int64_t first_gone = (new_object_size + block_size_ - 1) / block_size_;
    for (int64_t block = first_gone; block <= (current_object_size - 1) / block_size_; ++block) {
      data_.erase(static_cast<int32_t>(block));
    }
    if (new_object_size % block_size_ != 0) {
      auto it = data_.find(static_cast<int32_t>((new_object_size - 1) / block_size_));
      if (it != data_.end()) {
        const int64_t from = new_object_size % block_size_;
        // The cut block keeps its buffer, so its tail is cleared or the removed bytes would
        // reappear if the object grew again. For size 5000, block 1 is zeroed from 904.
        it->second.ZeroRange(Range(from, block_size_ - from));
      }
    }
  }
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
}

// Drops the listed blocks even when dirty, so their unwritten bytes are lost. With the key gone,
// the next read treats a block as missing and loads it.
void CachedBlockedObject::Reset(const std::vector<int32_t>& blocks_to_reset) {
  for (int32_t block : blocks_to_reset) {
    dirty_blocks_.ClearMarkerForRange(Range(int64_t{block} * block_size_, block_size_));
    data_.erase(block);
  }
}

// Places a reply into buffers that already exist for the listed blocks, then settles padding and
// gaps. Both the list and the entries must ascend by block number, as they are walked together
// once.
int64_t CachedBlockedObject::AbsorbReadResponse(
    const std::vector<int32_t>& blocks, RpcControl* control,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries) {
  const BufferView reply = control->data();
  const int64_t length = reply.size();
  const int32_t first = blocks.empty() ? 0 : blocks.front();
  const int32_t last = blocks.empty() ? number_of_blocks() - 1 : blocks.back();
  CheckReplyShape(length, entries, first, last);
  // The span includes unlisted blocks in between: for blocks 3 and 5 it is three blocks, 12288
  // bytes at 4096 each.
  const int64_t span = int64_t{last + 1 - first} * block_size_;
  std::string error;
  const int64_t r = read_processor_->Process(reply, entries, span, &blocks, this, false, &error);
  if (r == -1) {
    LOG(ERROR) << "File " << *file_id_ << " object " << object_no_ << " " << error;
    return -1;
  }
  const bool encrypted = config_->is_file_encrypted();
  std::vector<bool> matched(blocks.size(), false);
  size_t next = 0;
  for (const osd::BlockMetadata& md : entries) {
    if (next >= blocks.size()) break;
    // Entries of blocks between the listed ones were not taken.
    while (next < blocks.size() && blocks[next] < md.block_number()) ++next;
    // For blocks 3 and 5 with entries 3, 4 and 5, entry 4 finds 5 waiting and is passed over;
    // entry 5 then matches.
    if (next >= blocks.size() || blocks[next] != md.block_number()) continue;
    matched[next] = true;
    if (encrypted) {
      BufferView& block = data_.at(md.block_number());
      if (md.padding_block() || md.deallocated()) {
        block.ZeroRange(Range(0, block_size_));
        padding_blocks_.MarkSingleBlock(md.block_number());
      } else {
        if (md.block_length() < block_size_ && md.has_block_length()) {
          // Clears what the pool buffer held behind a short block: with a block length of 1000,
          // bytes 1000 up to the block's end become zeros.
          block.ZeroRange(Range(md.block_length(), block_size_ - md.block_length()));
        }
        padding_blocks_.ClearMarkerForRange(
            Range(int64_t{md.block_number()} * block_size_, block_size_));
      }
    }
    ++next;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (matched[i]) continue;
    // The reply ended before this block: nothing is stored there.
    data_.at(blocks[i]).ZeroRange(Range(0, block_size_));
    if (encrypted) padding_blocks_.MarkSingleBlock(blocks[i]);
  }
  clientStorageReadFromOsdBlocks.Increment();
  clientStorageReadSize.Add(length, 1);
  clientStorageBytesRead.IncrementBy(length);
  return r;
}

// Handing out the block counts as a use, so the object stops being prefetched but untouched. The
// block must be present; nothing is allocated here.
BufferView CachedBlockedObject::GetDataOfBlock(int32_t block_no) {
  prefetched_untouched_.store(false);
  auto it = data_.find(block_no);
  CHECK(it != data_.end()) << "Block not allocated: " << block_no;
  return it->second;
}

BufferView CachedBlockedObject::GetBlockDataUnmutexed(int32_t block_no) {
  prefetched_untouched_.store(false);
  if (data_.count(block_no) == 0) {
    AllocateDataBuffer(block_size_, block_no);
    // The block is present from now on: it must not show what the pool buffer held before.
    data_[block_no].ZeroRange(Range(0, block_size_));
  }
  return data_[block_no];
}

BufferView CachedBlockedObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  auto it = data_.find(block_no);
  CHECK(it != data_.end()) << "Block not allocated: " << block_no;
  // The view is meant to be filled by a load, which would overwrite bytes not yet written back.
  CHECK(!dirty_blocks_.IsBlockMarked(block_no))
      << "Was about to over-read dirty data: " << block_no;
  *offset_in_block = 0;
  return it->second;
}

bool CachedBlockedObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  return IsBlockPresentUnmutexed(block_no);
}

// Without direct mode this asks only that the dirty marks reach the object's end; unlike the
// whole-object kind, it does not ask that all blocks before it be dirty.
bool CachedBlockedObject::IsReadyForWriteBack() {
  if (config_->direct_requested()) return true;
  return dirty_blocks_.marked_end() == object_size_;
}

void CachedBlockedObject::FreeMemory() {
  dirty_blocks_.ClearAll();
  data_.clear();
}

// Copies a full block whatever size says, so data must hold block_size_ bytes. size only sets how
// much is committed and marked dirty; zero leaves the block unmarked.
void CachedBlockedObject::WriteRaw(int32_t block_no, const char* data, int64_t size,
                                   bool is_volatile, bool is_padding_block) {
  CHECK(is_ec_file_);
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  prefetched_untouched_.store(false);
  const int64_t offset = int64_t{block_no} * block_size_;
  // The end-of-file token's holder may be a write-back that waits for a storage device: a
  // request's recovery of an encrypted row waits for it until the request's deadline, a coding
  // row's write-back (background work) until the client's stop.
  file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  const ScopedCommitWrite commit(this, offset, size);
  if (data_.count(block_no) == 0) AllocateDataBuffer(block_size_, block_no);
  // A plain memcpy into the buffer stores the bytes exactly as given, without going through
  // CopyIn.
  std::memcpy(data_[block_no].data(), data, static_cast<size_t>(block_size_));
  if (is_padding_block) {
    padding_blocks_.MarkSingleBlock(block_no);
  } else {
    padding_blocks_.ClearMarkerForRange(Range(offset, block_size_));
  }
  if (!is_volatile && size > 0) MarkDirty(Range(offset, size));
}

// Returns a pointer that the caller fills after the mutex is released. The block is marked dirty
// before its bytes are set, and the pointer is usable only while data_ keeps this buffer.
char* CachedBlockedObject::PrepareParityBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  is_dirty_.store(true);
  CHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  // Replaces a buffer the block may already have and takes it straight from the pool, without the
  // encryption flag that AllocateDataBuffer passes. The contents are not zeroed.
  data_[block_no] = BufferView::Allocate(GetBufferPool(), block_size_);
  const Range bytes(int64_t{block_no} * block_size_, block_size_);
  MarkDirty(bytes);
  padding_blocks_.ClearMarkerForRange(bytes);
  return data_[block_no].data();
}

// Gives the block a fresh zeroed buffer, replacing an existing one, and sets no dirty mark, so
// this step asks for no write-back.
void CachedBlockedObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  WaitForEcLoadUnmutexed(&lock);
  prefetched_untouched_.store(false);
  CHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  AllocateDataBuffer(block_size_, block_no);
  data_[block_no].ZeroRange(Range(0, block_size_));
}

}  // namespace norvane
