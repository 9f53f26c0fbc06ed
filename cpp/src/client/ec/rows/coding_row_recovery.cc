// Recovery of unreadable stripes of a coding row: blocks regenerated in memory from the other
// stripes of the row, for readers, for read-before-write and for the parity rewrite of a truncate.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/cache/cached_object.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_helpers.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/rows/ec_memory_holder.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

// Reached for an encrypted row when a parity block reads as padding, which is taken to mean that
// the whole block row is empty, while at least one other source was read as real data. The two
// cannot both hold, so RecoverBlocks and RecoverToBuffer give up here instead of delivering zeros
// for a block that may have had content.
void CodingRow::ThrowPaddedParityWithData(int32_t block_row,
                                          const std::vector<int32_t>& stripes_with_data) const {
  // Damaged storage, not a broken invariant of ours: fail this row only.
  const std::string message = "File " + segment_->GetFilePath() +
                              " has inconsistent erasure code: stripes_with_data.empty() does "
                              "not hold for block " +
                              std::to_string(block_row) + " of object " + std::to_string(row_no_) +
                              ", a parity block is padding while stripes " +
                              JoinStripes(stripes_with_data) + " hold data. " +
                              ec_state_holder_->ShortDebugString();
  LOG(ERROR) << message;
  throw EcErrorException(message, EIO, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
}

// Regenerates the `erasures` one block row at a time from sources already in the cache and hands
// each stripe in `deliver` to `callback`. The row must be encoded, `erasures` may name at most m
// stripes, and each source stripe must have its blocks loaded wherever it has bytes; a violation
// is fatal. A failure in a later block row comes after the callbacks of the earlier ones have run,
// so a caller that stores the blocks has to undo that itself, as RecoverToVolatile does.
void CodingRow::RecoverBlocks(int64_t segment_size, const std::vector<int32_t>& deliver,
                              const std::vector<int32_t>& erasures, int32_t first_block_row,
                              int32_t last_block_row, bool verify,
                              const RecoveredBlockCallback& callback) {
  const std::string path = segment_->GetFilePath();
  CHECK(IsEncoded()) << path;
  clientErasureCodingRecoverRowCount.Increment();

  // Always exactly the m blocks the codec regenerates: the requested ones and, below m, the
  // lowest other stripes, so that the sources are the highest k stripes outside the list.
  std::vector<int32_t> erasures_to_repair;
  // `pending` counts the requested stripes not met yet, so that fillers never take their places.
  // With k=4, m=2 and erasures {3}: stripe 0 is added (1+0 < 2), stripe 1 is not (1+1 = 2), stripe
  // 3 is added as requested, which gives {0, 3} with 1, 2, 4 and 5 as sources. The list comes out
  // in ascending order.
  int32_t pending = static_cast<int32_t>(erasures.size());
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (ContainsStripe(erasures, s)) {
      erasures_to_repair.push_back(s);
      --pending;
    } else if (pending + static_cast<int32_t>(erasures_to_repair.size()) < code_blocks_) {
      erasures_to_repair.push_back(s);
    }
  }
  CHECK(static_cast<int32_t>(erasures_to_repair.size()) <= code_blocks_)
      << JoinStripes(erasures_to_repair);

  std::vector<int64_t> bytes_on_row(static_cast<size_t>(num_stripes_));
  for (int32_t s = 0; s < num_stripes_; ++s) {
    bytes_on_row[s] = GetNumBytesOnRowForStripe(segment_size, s);
  }
  const bool encrypted = IsStripeEncrypted(0);
  for (int32_t r = first_block_row; r <= last_block_row; ++r) {
    std::vector<int64_t> bytes_of_block(static_cast<size_t>(num_stripes_));
    for (int32_t s = 0; s < num_stripes_; ++s) {
      // The part of block `r` that lies before the stripe's end. With a block size of 128 and 300
      // bytes on the row, blocks 0 to 3 get 128, 128, 44 and, clamped up from -84, 0.
      bytes_of_block[s] =
          std::clamp<int64_t>(bytes_on_row[s] - int64_t{r} * block_size_, 0, block_size_);
    }
    EcRepairMemoryHolder holder(path, erasures_to_repair, data_blocks_, code_blocks_,
                                block_size_);
    std::vector<BufferView> kept;  // zero blocks and cache views, alive for this block row
    std::vector<int32_t> stripes_with_data;
    bool padded_parity = false;
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (ContainsStripe(erasures_to_repair, s)) continue;
      // A source that ends before this block row has nothing to load, so the codec gets a whole
      // block of zeros in its place. It counts neither as data nor as padded parity, since nothing
      // was read.
      if (bytes_of_block[s] == 0) {
        kept.push_back(AllocateBlockBuffer(s, r));
        kept.back().ZeroRange(Range(0, block_size_));
        holder.SetData(s, kept.back().data());
        continue;
      }
      CHECK(referenced_objects_[s]->IsBlockPresent(r))
          << "referenced_objects_[stripe_no]->IsBlockPresent(block_row) "
          << "Preloading existing data for recoverToVolatile" << " failed on file " << path;
      int64_t read_bytes = 0;
      bool is_padding_block = false;
      kept.push_back(referenced_objects_[s]->ReadRaw(
          Range(int64_t{r} * block_size_, block_size_), &read_bytes, &is_padding_block));
      holder.SetData(s, kept.back().data());
      // A padding block on a data stripe sets neither marker: only parity padding says something
      // about the whole block row, and only blocks that are not padding can contradict it.
      if (!is_padding_block) {
        stripes_with_data.push_back(s);
      } else if (s >= data_blocks_) {
        padded_parity = true;
      }
    }
    bool zero_filled = false;
    if (encrypted && padded_parity) {
      // The block row holds no data: every regenerated block is the stored form of zeros.
      if (!stripes_with_data.empty()) ThrowPaddedParityWithData(r, stripes_with_data);
      for (int32_t s : erasures_to_repair) {
        BufferView zero = AllocateBlockBuffer(s, r);
        zero.ZeroRange(Range(0, block_size_));
        std::memcpy(holder.GetData(s), zero.data(), static_cast<size_t>(block_size_));
      }
      zero_filled = true;
    } else {
      encoder_.Repair(erasures_to_repair, holder.data(), holder.parity());
    }
    // Checked before the delivery, so that no block of a block row that fails the comparison
    // reaches the callback.
    if (verify) VerifyRecoveredBlocks(r, erasures, erasures_to_repair, &holder, bytes_of_block);
    for (int32_t s : deliver) {
      // The buffer holds a full regenerated block, but only the first `bytes_of_block[s]` bytes
      // lie before the stripe's end. The count can be 0, and the callback is still called then.
      callback(s, r, zero_filled, holder.GetData(s), bytes_of_block[s]);
    }
  }
}

// Uses the fillers that RecoverBlocks regenerated besides the requested stripes: their contents
// are also in the cache, so a mismatch shows that the row's blocks disagree. With m=2 and erasures
// {3}, stripe 0 is regenerated and compared; with erasures {3, 5} there is no filler and nothing
// is compared.
void CodingRow::VerifyRecoveredBlocks(int32_t block_row, const std::vector<int32_t>& erasures,
                                      const std::vector<int32_t>& erasures_to_repair,
                                      EcEncodeMemoryHolder* holder,
                                      const std::vector<int64_t>& bytes_of_block) {
  for (int32_t s : erasures_to_repair) {
    if (ContainsStripe(erasures, s)) continue;
    const BufferView cached = referenced_objects_[s]->GetBlockData(block_row);
    const size_t n = static_cast<size_t>(bytes_of_block[s]);
    // Only bytes before the stripe's end count. The size test has to come before memcmp, which
    // would otherwise read past a cached block shorter than `n`; such a block counts as a
    // mismatch.
    if (n == 0 || (cached.size() >= static_cast<int64_t>(n) &&
                   std::memcmp(holder->GetData(s), cached.data(), n) == 0)) {
      continue;
    }
    const std::string message = "File " + segment_->GetFilePath() + " has inconsistent " +
                                "erasure code. Failed to verify block " +
                                std::to_string(block_row) + " of " + "object " +
                                std::to_string(row_no_) + " of stripe " + std::to_string(s) +
                                ". Run EC consistency check on file.";
    LOG(ERROR) << message;
    clientErasureCodingInconsistentErasureCoding.Increment();
    throw EcErrorException(message, EPERM,
                           jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
  }
}

// Makes the blocks of `stripes` present in the cache without reading those stripes: each block is
// prepared first and then filled by the callback from the regenerated data. The other stripes must
// be loaded already, because RecoverBlocks takes its sources from the cache.
void CodingRow::RecoverToVolatile(int64_t segment_size, const std::vector<int32_t>& stripes,
                                  int32_t first_block_row, int32_t last_block_row) {
  TraceScope trace("CodingRow::RecoverToVolatile::begin", "CodingRow::RecoverToVolatile::end");
  std::vector<int32_t> block_rows;
  for (int32_t r = first_block_row; r <= last_block_row; ++r) {
    for (int32_t s : stripes) referenced_objects_[s]->PrepareVolatileBlock(r);
    block_rows.push_back(r);
  }
  try {
    RecoverBlocks(segment_size, stripes, stripes, first_block_row, last_block_row, false,
                  [this](int32_t stripe, int32_t block_row, bool zero_filled, const char* data,
                         int64_t bytes) {
                    // Past the stripe's end there is nothing to store, and the block stays as it
                    // was prepared.
                    if (bytes == 0) return;
                    CachedObject* object = referenced_objects_[stripe];
                    // Regenerated bytes of an encrypted stripe are in stored form and have to go
                    // in raw, along with whether they stand for zeros. Plain bytes are written by
                    // stripe offset: block row 2 with a block size of 128 and 44 bytes covers 256
                    // to 299.
                    if (IsStripeEncrypted(stripe)) {
                      object->WriteRaw(block_row, data, bytes, /*is_volatile=*/true,
                                       zero_filled);
                    } else {
                      object->WriteVolatile(Range(int64_t{block_row} * block_size_, bytes), data);
                    }
                  });
  } catch (...) {
    // A recovery cut short (the request's deadline passed while a write-back held the stripe's
    // end, the stored blocks disagree) leaves no prepared block behind: a reader would take its
    // zeros for the stripe's data. The blocks recovered already go too; the next load brings
    // them again.
    for (int32_t s : stripes) referenced_objects_[s]->ResetBlocks(block_rows);
    throw;
  }
}

// Loads the range from each usable stripe in parallel and appends to `failed`, in ascending order,
// each stripe of [first_stripe, end_stripe) that did not load. Unhealthy and excluded stripes get
// no request; their result stays kResultNotAttempted, so they are reported as failed too. `failed`
// is not cleared first.
void CodingRow::LoadRangeToCache(int64_t offset, int64_t length, int32_t first_stripe,
                                 int32_t end_stripe, std::vector<int32_t>* failed,
                                 const std::vector<int32_t>& excluded) {
  // A process-wide retry mode still wins; otherwise a missing stripe costs one failed request.
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, false);
  std::vector<int32_t> results(static_cast<size_t>(num_stripes_), kResultNotAttempted);
  {
    TaskGroup group(GetCodingRowsExecutor(), OperationContext::Get());
    for (int32_t s = first_stripe; s < end_stripe; ++s) {
      if (!ec_state_holder_->IsStripeHealthy(s) || ContainsStripe(excluded, s)) continue;
      CachedObject* object = referenced_objects_[s];
      // Each task writes only its own element. The vector has its full size from the start, so
      // these pointers stay valid while the tasks run.
      int32_t* result = &results[s];
      group.Add(
          "CachedObject::LoadToCache",
          [object, offset, length, result] {
            CachedObject::LoadToCache(object, offset, length, true, result);
          },
          kNoTimeout);
    }
    // The results may be read only after this wait; until then the tasks still write into them.
    group.Join();
  }
  for (int32_t s = first_stripe; s < end_stripe; ++s) {
    if (results[s] == kLoadDone) continue;
    failed->push_back(s);
    // Only these two results change what the state holder records about the stripe. Any other
    // failure makes the stripe an erasure for this load alone.
    if (results[s] == kLoadStripeUnusable) ec_state_holder_->MarkOutdated(s);
    if (results[s] == kLoadEntityNotFound) ec_state_holder_->MarkLost(s);
  }
}

// True only when failed or excluded stripes were regenerated into the cache. False has two
// meanings: every stripe loaded, so there was nothing to regenerate, or more than m stripes
// failed, so nothing could be.
bool CodingRow::PrepareRecoveredBlockRows(int64_t segment_size, int32_t first_block_row,
                                          int32_t last_block_row,
                                          const std::vector<int32_t>& excluded) {
  // RecoverBlocks insists on an encoded row: parity that does not match the current data would
  // regenerate wrong blocks.
  if (!IsEncoded()) EncodeAllStripes();
  std::vector<int32_t> failed;
  // All stripes are asked for, not just the wanted one, because whatever does not end up in
  // `failed` may be used as a source and must then be in the cache.
  LoadRangeToCache(int64_t{first_block_row} * block_size_,
                   int64_t{last_block_row - first_block_row + 1} * block_size_, 0, num_stripes_,
                   &failed, excluded);
  if (failed.empty()) return false;
  // RecoverBlocks would end the process on more than m erasures; returning here turns that into an
  // ordinary failure for the caller.
  if (static_cast<int32_t>(failed.size()) > code_blocks_) return false;
  RecoverToVolatile(segment_size, failed, first_block_row, last_block_row);
  return true;
}

// Reads a range of one block after recovering its block row. Returns `length` on success, even
// where part of the range was filled with zeros, and -1 when PrepareRecoveredBlockRows regenerated
// nothing.
int64_t CodingRow::ReadRecoveredBlock(int32_t stripe, int64_t offset, int64_t length,
                                      int64_t segment_size, ReadResultView* view,
                                      const std::vector<int32_t>& excluded) {
  const int32_t block_row = static_cast<int32_t>(offset / block_size_);
  // With a block size of 4096, offset 5000 starts 904 bytes into block 1, so a length of 3000 fits
  // (3904) and 3200 does not (4104).
  CHECK(offset % block_size_ + length <= block_size_)
      << "range inside one block: " << offset << "+" << length;
  if (!PrepareRecoveredBlockRows(segment_size, block_row, block_row, excluded)) return -1;
  // The recovery went through but left no block here, so the range reads as zeros.
  if (!referenced_objects_[stripe]->IsBlockPresent(block_row)) {
    if (view != nullptr) view->AddZeros(0, length);
    return length;
  }
  return ReadPresentBlock(stripe, offset, length, view);
}

// Serves a range of one block from the cache, or returns -1 when the block is not present.
// Otherwise the result is always `length`; a shorter read is filled up with zeros. `view` may be
// null, and the read is then still carried out.
int64_t CodingRow::ReadPresentBlock(int32_t stripe, int64_t offset, int64_t length,
                                    ReadResultView* view) {
  const int32_t block_row = static_cast<int32_t>(offset / block_size_);
  // Only this block row was recovered or checked: a range reaching into the next block would
  // load it from the stripe's device, which may be the one that is down.
  CHECK(offset % block_size_ + length <= block_size_)
      << "range inside one block: " << offset << "+" << length;
  CachedObject* object = referenced_objects_[stripe];
  if (!object->IsBlockPresent(block_row)) return -1;
  BufferView buffer = BufferView::Allocate(GetBufferPool(), length);
  int64_t read = 0;
  {
    ReadResultCollector collector(length, buffer.data());
    try {
      read = object->Read(Range(offset, length), collector.GetRootView(), false);
    } catch (const NorvaneException& e) {
      // A block just made present is served from memory; should the cache fail anyway, this
      // read fails rather than the process.
      const std::string message = "Error while read from cache " + segment_->GetFilePath() +
                                  " Error during read from preloaded or dirty coding row. " +
                                  ec_state_holder_->ShortDebugString() + ", " + e.what();
      LOG(ERROR) << message;
      throw PosixErrorException(message, EIO);
    }
  }
  // A negative count is treated as nothing read. For a length of 100 and 60 bytes read, the view
  // gets those 60 and zeros for 60 to 99.
  read = std::clamp<int64_t>(read, 0, length);
  if (view != nullptr) {
    view->Add(0, buffer.CreateView(Range(0, read)));
    if (read < length) view->AddZeros(read, length - read);
  }
  return length;
}

// Recovers up to one block of `stripe` straight into `buffer`, reading the sources itself instead
// of relying on loaded block rows. Returns the bytes written, 0 when the file has no data at that
// place, and -1 when too few sources could be read. For an encrypted row a whole block is written
// whatever `length` says, so `buffer` must have room for `block_size_` bytes.
int64_t CodingRow::RecoverToBuffer(int32_t stripe, int64_t offset, int64_t length,
                                   char* buffer) {
  TraceScope trace("CodingRow::RecoverToBuffer::begin", "CodingRow::RecoverToBuffer::end");
  const std::string path = segment_->GetFilePath();
  CHECK(buffer != nullptr) << ": " << path;
  clientErasureCodingRecoverToBufferCount.Increment();
  const int64_t segment_size = segment_->GetFileSize();
  if (segment_size == 0) return 0;
  const int32_t d = ec_state_holder_->GetNumDataStripesWithData(segment_size);
  if (stripe >= d) return 0;
  const int64_t bytes_on_stripe = GetNumBytesOnRowForStripe(segment_size, stripe);
  if (offset >= bytes_on_stripe) return 0;
  // Cut at the stripe's end before the block checks. With a block size of 4096 and 10000 bytes on
  // the stripe, offset 8192 and length 4096 become 1808 bytes, all in block 2.
  length = std::min(length, bytes_on_stripe - offset);
  const int32_t start_block = static_cast<int32_t>(offset / block_size_);
  const int64_t in_block = offset % block_size_;
  // The last byte decides, hence the -1: offset 4096 with length 4096 ends at byte 8191, still in
  // block 1.
  const int32_t end_block = static_cast<int32_t>((offset + length - 1) / block_size_);
  CHECK(length <= block_size_) << "effective_bytes_to_recover <= block_size_";
  CHECK(end_block == start_block) << "end_block == start_block";
  const bool encrypted = IsStripeEncrypted(0);
  // An encrypted block is recovered whole, in its stored form.
  CHECK(!encrypted || in_block == 0) << "offset % block_size_ == 0";
  const int64_t recovered_length = encrypted ? block_size_ : length;

  EcRepairMemoryHolder holder(path, data_blocks_, code_blocks_, block_size_);
  const std::vector<int> healthy = ec_state_holder_->GetHealthyStripesForRecovery(d, {stripe});
  std::vector<int32_t> erasures;
  std::vector<int32_t> stripes_with_data;
  bool padded_parity = false;
  {
    ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
    // Sources still to be found. Once k are there, the remaining stripes go into `erasures`
    // unread. With k=4, m=2 and only stripe 1 down, stripes 0, 2, 3 and 4 are used and `erasures`
    // is {1, 5}; if stripe 2 fails as well, stripe 5 is read in its place and `erasures` is {1,
    // 2}.
    int32_t needed = data_blocks_;
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (needed == 0) {
        erasures.push_back(s);
      } else if (s < data_blocks_ && s >= d) {
        BufferView zero = AllocateBlockBuffer(s, start_block);
        zero.ZeroRange(Range(0, block_size_));
        std::memcpy(holder.GetData(s), zero.data(), static_cast<size_t>(block_size_));
        --needed;
      } else if (std::find(healthy.begin(), healthy.end(), s) != healthy.end()) {
        CHECK(referenced_objects_[s] != nullptr)
            << "referenced_objects_[stripe_no] != nullptr " << path << " " << s;
        try {
          int64_t read_bytes = 0;
          bool is_padding_block = false;
          const BufferView view = referenced_objects_[s]->ReadRaw(
              Range(int64_t{start_block} * block_size_, block_size_), &read_bytes,
              &is_padding_block);
          // Copied because the view ends with this iteration, while the codec runs after the loop.
          std::memcpy(holder.GetData(s), view.data(), static_cast<size_t>(block_size_));
          if (!is_padding_block) {
            stripes_with_data.push_back(s);
          } else if (s >= data_blocks_) {
            padded_parity = true;
          }
          --needed;
        } catch (const ErrorResponseException& e) {
          // A failed read does not end the recovery: the segment is told, the stripe becomes an
          // erasure, and the loop goes on to the next candidate since `needed` was not lowered.
          segment_->HandleStripeReadError(s, e);
          erasures.push_back(s);
        } catch (const NorvaneException& e) {
          // HandleStripeReadError is given an ErrorResponseException, so other client errors are
          // wrapped in one first.
          segment_->HandleStripeReadError(
              s, ErrorResponseException(e.what(), pbrpc::NOT_IMPLEMENTED));
          erasures.push_back(s);
        }
      } else {
        erasures.push_back(s);
      }
    }
  }
  // Decided before the count of erasures: padded parity alone shows that the block is zeros, so no
  // full set of k sources is needed for this answer.
  if (encrypted && padded_parity) {
    if (!stripes_with_data.empty()) ThrowPaddedParityWithData(start_block, stripes_with_data);
    BufferView zero = AllocateBlockBuffer(stripe, start_block);
    zero.ZeroRange(Range(0, block_size_));
    std::memcpy(buffer, zero.data() + in_block, static_cast<size_t>(recovered_length));
    return recovered_length;
  }
  // Each stripe is either a source or an erasure, so more than m erasures means that fewer than k
  // sources were found.
  if (static_cast<int32_t>(erasures.size()) > code_blocks_) {
    LOG(ERROR) << "RecoverToBuffer failed on row " << row_no_ << " of file " << path
               << " Asked to restore " << erasures.size()
               << " stripes, but code can only tolerate up to " << code_blocks_ << " "
               << ec_state_holder_->ShortDebugString();
    return -1;
  }
  std::sort(erasures.begin(), erasures.end());
  encoder_.Repair(erasures, holder.data(), holder.parity());
  MemoryBandwidthMonitor::AddBytesCopied(static_cast<uint64_t>(recovered_length));
  // `in_block` is 0 for an encrypted row. For a plain one with a block size of 4096, offset 5000
  // and length 100 copy bytes 904 to 1003 of the regenerated block.
  std::memcpy(buffer, holder.GetData(stripe) + in_block, static_cast<size_t>(recovered_length));
  return recovered_length;
}

}  // namespace norvane
