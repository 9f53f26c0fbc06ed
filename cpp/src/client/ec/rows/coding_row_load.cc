// Read-before-write of a coding row: the block rows a partial write needs are brought into the
// cache before the write, so that the row's next encode sees every stored data block.

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/cached_object.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/log/logging.h"
#include "client/threads/operation_context.h"
#include "client/threads/trace.h"

namespace norvane {

void CodingRow::MarkBlockRowLoaded(int32_t block_row) {
  MutexLock lock(&state_mutex_);
  loaded_block_rows_.MarkSingleBlock(block_row);
}

bool CodingRow::IsBlockRowLoaded(int32_t block_row) const {
  MutexLock lock(&state_mutex_);
  return loaded_block_rows_.IsBlockMarked(block_row);
}

void CodingRow::SetFirstStripeUnloaded(int32_t block_row, bool unloaded) {
  MutexLock lock(&state_mutex_);
  if (unloaded) {
    first_stripe_unloaded_.MarkSingleBlock(block_row);
  } else {
    first_stripe_unloaded_.UnmarkSingleBlock(block_row);
  }
}

bool CodingRow::IsFirstStripeUnloaded(int32_t block_row) const {
  MutexLock lock(&state_mutex_);
  return first_stripe_unloaded_.IsBlockMarked(block_row);
}

bool CodingRow::CoversFirstStripeBlocks(const Range& range_in_row) const {
  const int64_t w = data_bytes_in_block_row_;
  const int64_t end_in_block_row = range_in_row.End() % w;
  return range_in_row.Begin() % w == 0 &&
         (end_in_block_row == 0 || end_in_block_row >= block_size_);
}

void CodingRow::PrepareBlockRowsForWrite(int64_t segment_size, const Range& range_in_row,
                                         bool whole_row) {
  filled_sequentially_.store(whole_row);
  if (!ecEnableFastOverwrites.Get()) {
    LoadBlockRowsIfRequired(segment_size, range_in_row);
    return;
  }
  Range to_load = range_in_row;
  bool skip_first_stripe = false;
  const int64_t row_start = row_no_ * data_bytes_in_coding_row_;
  if (whole_row && block_level_striping_ && segment_size > row_start) {
    const int64_t stored = std::min(segment_size - row_start, data_bytes_in_coding_row_);
    to_load = Range(0, std::max(stored, range_in_row.End()));
    // A writer that starts with a write covering stripe 0's blocks goes on covering them; one
    // that does not would load them with this write anyway.
    skip_first_stripe =
        CoversFirstStripeBlocks(range_in_row) && ec_state_holder_->IsStripeHealthy(0);
  }
  std::vector<int32_t> loaded = LoadBlockRowsIfRequired(segment_size, to_load, skip_first_stripe);
  const std::vector<int32_t> first_stripe =
      LoadFirstStripeBlocksForWrite(segment_size, range_in_row);
  loaded.insert(loaded.end(), first_stripe.begin(), first_stripe.end());
  for (int32_t block_row : loaded) {
    for (int32_t s = 0; s < data_blocks_; ++s) {
      referenced_objects_[s]->CreateSnapshotOfBlock(block_row);
    }
  }
}

std::vector<int32_t> CodingRow::LoadFirstStripeBlocksForWrite(int64_t segment_size,
                                                              const Range& range_in_row) {
  if (range_in_row.empty()) return {};
  const int64_t w = data_bytes_in_block_row_;
  const int32_t first = static_cast<int32_t>(range_in_row.Begin() / w);
  const int32_t last = static_cast<int32_t>((range_in_row.End() - 1) / w);
  CachedObject* first_object = referenced_objects_[0];
  bool needed = false;
  for (int32_t i = first; i <= last && i < num_block_rows_ && !needed; ++i) {
    if (!IsFirstStripeUnloaded(i)) continue;
    if (range_in_row.contains(Range(int64_t{i} * w, block_size_))) continue;
    if (first_object->IsBlockPresent(i)) {
      SetFirstStripeUnloaded(i, false);
      continue;
    }
    needed = true;
  }
  if (!needed) return {};
  // The writer does not cover stripe 0 after all: what is left of it comes in now, in one load
  // per run of absent blocks, instead of block by block with the writes to come. The other
  // stripes of these block rows hold their stored data still (a write into one of them would
  // have loaded its stripe-0 block), so a block that cannot be read is regenerated right.
  std::vector<int32_t> absent;
  std::vector<int32_t> unmark;
  for (int32_t i = 0; i < num_block_rows_; ++i) {
    if (!IsFirstStripeUnloaded(i)) continue;
    unmark.push_back(i);
    if (!first_object->IsBlockPresent(i)) absent.push_back(i);
  }
  for (size_t begin = 0; begin < absent.size();) {
    size_t end = begin + 1;
    while (end < absent.size() && absent[end] == absent[end - 1] + 1) ++end;
    PreloadBlockRows(segment_size, absent[begin], absent[end - 1]);
    begin = end;
  }
  for (int32_t i : unmark) SetFirstStripeUnloaded(i, false);
  return absent;
}

std::vector<int32_t> CodingRow::LoadBlockRowsIfRequired(int64_t segment_size,
                                                        const Range& range_in_row,
                                                        bool skip_first_stripe) {
  CHECK(range_in_row.End() <= int64_t{data_blocks_} * num_block_rows_ * block_size_)
      << "range_in_row.End() <= data_blocks_ * num_block_rows_ * block_size_";
  if (starts_beyond_eof_) return {};
  const int64_t row_start = row_no_ * data_bytes_in_coding_row_;
  if (segment_size <= row_start) {
    // Nothing of the row is stored: nothing to read, now or later.
    starts_beyond_eof_ = true;
    return {};
  }
  // A row below the end of the file that was never written back: a writer further on made the
  // file longer first. Nothing of it is stored yet.
  if (!ec_state_holder_->StoresAnyObjectOfRow(row_no_)) return {};
  const int64_t bytes_on_row = std::min(segment_size - row_start, data_bytes_in_coding_row_);
  if (block_level_striping_) {
    return LoadRequiredBlockRowsBlockStriping(segment_size, range_in_row, bytes_on_row,
                                              skip_first_stripe);
  }
  return LoadRequiredBlockRowsObjectStriping(segment_size, range_in_row);
}

std::vector<int32_t> CodingRow::LoadRequiredBlockRowsBlockStriping(int64_t segment_size,
                                                                   const Range& range_in_row,
                                                                   int64_t bytes_on_row,
                                                                   bool skip_first_stripe) {
  const int64_t w = data_bytes_in_block_row_;
  const int64_t end = range_in_row.End();
  const int32_t first = static_cast<int32_t>(range_in_row.Begin() / w);
  int32_t last = static_cast<int32_t>(end / w);
  if (end % w == 0) --last;
  if (last < first) return {};
  std::vector<int32_t> needed;
  for (int32_t i = first; i <= last; ++i) {
    if (!IsBlockRowLoaded(i)) needed.push_back(i);
  }
  if (needed.empty()) return needed;
  const bool skipped =
      PreloadBlockRows(segment_size, needed.front(), needed.back(), skip_first_stripe);
  for (int32_t i : needed) {
    MarkBlockRowLoaded(i);
    if (skipped) SetFirstStripeUnloaded(i, true);
  }
  if (last >= CeilDiv(bytes_on_row, w) - 1) {
    // Nothing is stored behind the data: later writes there need no load.
    for (int32_t i = last; i < num_block_rows_; ++i) MarkBlockRowLoaded(i);
  }
  return needed;
}

std::vector<int32_t> CodingRow::LoadRequiredBlockRowsObjectStriping(int64_t segment_size,
                                                                    const Range& range_in_row) {
  const int64_t object_size = int64_t{num_block_rows_} * block_size_;
  CHECK(range_in_row.size() <= object_size)
      << "Write request cannot be larger than configured object size." << "Range{"
      << range_in_row.Begin() << "," << range_in_row.size() << "}";
  const int64_t stripe = range_in_row.Begin() / object_size;
  CHECK(stripe <= data_blocks_) << "stripe <= data_blocks_";
  CHECK(range_in_row.size() == 0 || (range_in_row.End() - 1) / object_size == stripe)
      << "range_in_row.last() / object_size == stripe";
  const int32_t first = static_cast<int32_t>((range_in_row.Begin() % object_size) / block_size_);
  const int64_t e = range_in_row.End() % object_size;
  const int32_t last =
      e > 0 ? static_cast<int32_t>(CeilDiv(e, block_size_) - 1) : num_block_rows_ - 1;
  std::vector<int32_t> needed;
  for (int32_t i = first; i <= last; ++i) {
    if (!IsBlockRowLoaded(i)) needed.push_back(i);
  }
  if (needed.empty()) return needed;
  PreloadBlockRows(segment_size, first, last);
  for (int32_t i = first; i <= last; ++i) MarkBlockRowLoaded(i);
  // Block row i is block i of every data stripe; stripe 0 holds the most bytes of the row. Block
  // rows behind its stored blocks hold nothing on any stripe, so they count as loaded once the
  // write reaches the last block row with stored data. Block rows that some stripe stores stay
  // unmarked: an encode would otherwise take their blocks as zeros.
  const int64_t bytes_on_stripe_0 = GetNumBytesOnRowForStripe(segment_size, 0);
  if (last >= CeilDiv(bytes_on_stripe_0, block_size_) - 1) {
    for (int32_t i = last; i < num_block_rows_; ++i) MarkBlockRowLoaded(i);
  }
  return needed;
}

bool CodingRow::PreloadBlockRows(int64_t segment_size, int32_t first_block_row,
                                 int32_t last_block_row, bool skip_first_stripe) {
  TraceScope trace("CodingRow::PreloadBlockRows::begin", "CodingRow::PreloadBlockRows::end");
  clientErasureCodingRmwOnCodingRow.Increment();
  const int64_t offset = int64_t{first_block_row} * block_size_;
  const int64_t length = int64_t{last_block_row - first_block_row + 1} * block_size_;
  float delay = ecInitialRetryDelay.Get();
  int32_t attempts = 0;
  const std::string path = segment_->GetFilePath();
  while (true) {
    // The parity in the cache must match the cached data before blocks are regenerated from it.
    if (!IsEncoded()) EncodeAllStripes();
    std::vector<int32_t> missing;
    LoadRangeToCache(offset, length, skip_first_stripe ? 1 : 0, data_blocks_, &missing);
    if (missing.empty()) return skip_first_stripe;
    if (skip_first_stripe) {
      // A regeneration takes every data stripe not missing as a source: stripe 0 comes in too.
      std::vector<int32_t> first_missing;
      LoadRangeToCache(offset, length, 0, 1, &first_missing);
      missing.insert(missing.begin(), first_missing.begin(), first_missing.end());
      skip_first_stripe = false;
    }
    LoadRangeToCache(offset, length, data_blocks_, num_stripes_, &missing);
    if (static_cast<int32_t>(missing.size()) <= code_blocks_) {
      RecoverToVolatile(segment_size, missing, first_block_row, last_block_row);
      return false;
    }
    ++attempts;
    const int32_t limit = segment_->GetEcWriteBackRetryLimit(attempts, false, false);
    if (limit != kRetry || OperationContext::IsCurrentInterrupted()) {
      async_error_.store(EIO);
      const std::string message =
          "PreloadBlockRows failed for row " + std::to_string(row_no_) + " on file " + path +
          " Too many stripes are missing to finish Read before write. " +
          ec_state_holder_->ShortDebugString();
      LOG(ERROR) << message;
      throw EcErrorException(message, async_error_.load(),
                             jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    delay = segment_->WaitBeforeEcRetry(path, true, delay);
    segment_->FetchEcState();
  }
}

}  // namespace norvane
