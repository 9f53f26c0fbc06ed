// Parity rewrite of the coding row that holds the new end of a truncated erasure-coded segment:
// the data behind the new end counts as zeros, so the parity of the row is computed again.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/cache/cached_object.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/rows/ec_memory_holder.h"
#include "client/log/logging.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

// Recomputes and stores the parity of the row in which a truncated segment now ends. With whole
// objects per stripe, block rows are encoded from blocks already in the cache, straight into the
// cached parity objects; with block-level striping, only the block row of the new end is read, or
// recovered when it cannot be read, and encoded. WriteBackParitiesForTruncate sends parity held by
// the cached objects and so has to run after a rewrite, while encrypted parity goes to storage
// during the rewrite, with results per stripe in responses. Stripe failures are noted in
// ec_state_holder_, whose state decides whether the work can go on.
void CodingRow::RewriteParitiesForObjectLevelTruncate(int32_t eof_stripe,
                                                      int64_t bytes_on_eof_stripe) {
  const std::string path = segment_->GetFilePath();
  // Thrown before a parity block is prepared, so a refused truncate leaves the cached parity as it
  // was.
  if (IsStripeEncrypted(eof_stripe)) {
    throw PosixErrorException("Encrypted EC object-level striping unsupported: " + path,
                              EOPNOTSUPP);
  }
  // A stripe holds num_block_rows_ blocks of this row, so the new end can at most fill them: with
  // 4 block rows of 4096 bytes the limit is 16384.
  const int64_t object_size = int64_t{num_block_rows_} * block_size_;
  CHECK(bytes_on_eof_stripe <= object_size) << "bytes_on_eof_stripe <= segment_->object_size()";
  CHECK(!block_level_striping_) << "!segment_->is_block_level_striping()";
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  TaskGroup group(GetEcEncoderExecutor(), OperationContext::Get());
  // Only stripe 0 holds data of the row when it is the EOF stripe; otherwise stripe 0 is full.
  const int64_t block_rows =
      eof_stripe == 0 ? CeilDiv(bytes_on_eof_stripe, block_size_) : num_block_rows_;
  // The encode tasks get raw pointers into these holders, which therefore have to live until
  // group.Join() returns. A holder owned by the loop body would be gone while its task may still
  // run.
  std::vector<std::unique_ptr<EcRepairMemoryHolder>> holders;
  const size_t bs = static_cast<size_t>(block_size_);
  // With eof_stripe 0, 4096-byte blocks and 10000 bytes left, CeilDiv gives 3: block rows 0 to 2
  // are encoded and later ones are left alone, as no data stripe has bytes there.
  for (int32_t i = 0; i < block_rows; ++i) {
    auto holder = std::make_unique<EcRepairMemoryHolder>(path, data_blocks_, code_blocks_,
                                                         block_size_);
    for (int32_t s = 0; s < eof_stripe; ++s) {
      // Nothing is fetched here: the blocks must have been loaded beforehand, and a missing one
      // fails the CHECK instead of being coded as zeros.
      CHECK(referenced_objects_[s]->IsBlockPresent(i))
          << "referenced_objects_[s]->IsBlockPresent(block_row) Expected stripe " << s
          << " has preloaded data for block row " << i << " on coding row " << row_no_
          << " on file " << path;
      const BufferView block = referenced_objects_[s]->GetBlockData(i);
      std::memcpy(holder->GetData(s), block.data(), bs);
    }
    char* eof_block = holder->GetData(eof_stripe);
    const int64_t block_start = int64_t{i} * block_size_;
    // A block row wholly behind the new end counts as zeros, so its block need not be present in
    // the cache.
    if (block_start >= bytes_on_eof_stripe) {
      std::memset(eof_block, 0, bs);
    } else {
      const int64_t len = std::min<int64_t>(bytes_on_eof_stripe - block_start, block_size_);
      CHECK(referenced_objects_[eof_stripe]->IsBlockPresent(i))
          << "referenced_objects_[eof_stripe]->IsBlockPresent(block_row)";
      const BufferView block = referenced_objects_[eof_stripe]->GetBlockData(i);
      // Working on a copy lets the tail be zeroed without changing the cached block. With 10000
      // bytes and 4096-byte blocks, block row 2 starts at 8192, so 1808 bytes are copied and 2288
      // zeroed.
      std::memcpy(eof_block, block.data(), static_cast<size_t>(len));
      std::memset(eof_block + len, 0, bs - static_cast<size_t>(len));
    }
    for (int32_t s = eof_stripe + 1; s < data_blocks_; ++s) {
      std::memset(holder->GetData(s), 0, bs);
    }
    MemoryBandwidthMonitor::AddBytesWritten(static_cast<uint64_t>(data_blocks_) * bs);
    // The parity slots point at the blocks of the cached parity objects, so the encoder writes its
    // output there and nothing has to be copied back after the join.
    for (int32_t p = data_blocks_; p < num_stripes_; ++p) {
      holder->SetData(p, referenced_objects_[p]->PrepareParityBlock(i));
    }
    EcRepairMemoryHolder* h = holder.get();
    holders.push_back(std::move(holder));
    group.Add(
        "ReedSolomonEncoder::Encode", [this, h] { encoder_.Encode(h->data(), h->parity()); },
        kNoTimeout);
  }
  group.Join();
}

// Copies one whole block of a data stripe to destination. False means that the read threw;
// MarkAfterStripeError has run by then, so a CanWrite() test made afterwards judges the state with
// this failure in it, and the caller can go on to recover the block.
bool CodingRow::ReadBlockForTruncate(int32_t stripe, int32_t block_row, char* destination) {
  const std::string path = segment_->GetFilePath();
  try {
    int64_t read_bytes = 0;
    bool is_padding_block = false;
    const BufferView block = referenced_objects_[stripe]->ReadRaw(
        Range(int64_t{block_row} * block_size_, block_size_), &read_bytes, &is_padding_block);
    std::memcpy(destination, block.data(), static_cast<size_t>(block_size_));
    return true;
  } catch (const NorvaneException& e) {
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kTruncateRead, e);
    LOG(INFO) << "Exception during read of stripe: " << stripe << " of file " << path
              << (meaning == StripeErrorMeaning::kLost ? " stripe lost " : " -> Retry. ")
              << ec_state_holder_->ShortDebugString();
    ec_state_holder_->MarkAfterStripeError(stripe, meaning);
  }
  return false;
}

// Variant without epoch, commit id, lease owner or responses. With no responses to fill, a parity
// whose write throws is marked outdated in ec_state_holder_ instead of being reported.
bool CodingRow::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe,
                                                     int64_t bytes_on_eof_stripe) {
  CHECK(!IsStripeEncrypted(eof_stripe)) << "!IsStripeEncrypted(eof_stripe)";
  return RewriteParitiesForBlockLevelTruncate(eof_stripe, bytes_on_eof_stripe, -1, -1, false,
                                              nullptr, nullptr);
}

// Returns false, with no parity written yet, when too few stripes are left or a recovery returns
// -1. True means that the new parity was computed; the write of a single parity can still have
// failed, which shows in responses or, when that is null, in ec_state_holder_.
bool CodingRow::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe,
                                                     int64_t bytes_on_eof_stripe,
                                                     int64_t truncate_epoch, int64_t commit_id,
                                                     bool repair, const std::string* lease_owner,
                                                     std::vector<int32_t>* responses) {
  // Storage failures reach this code at once; a missing stripe is regenerated instead.
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  const std::string path = segment_->GetFilePath();
  const size_t bs = static_cast<size_t>(block_size_);
  // The block row of the last remaining byte, hence the minus one: with 4096-byte blocks, 4096
  // bytes give j 0 and a length of 4096, while 4097 bytes give j 1 and a length of 1. Without it
  // an end on a block boundary would fall into the next block row.
  const int32_t j =
      bytes_on_eof_stripe == 0 ? 0 : static_cast<int32_t>((bytes_on_eof_stripe - 1) / block_size_);
  const int64_t length_of_eof_block =
      bytes_on_eof_stripe == 0 ? block_size_ : bytes_on_eof_stripe - int64_t{j} * block_size_;
  EcRepairMemoryHolder holder(path, data_blocks_, code_blocks_, block_size_);
  const auto cannot_write = [&] {
    if (ec_state_holder_->CanWrite()) return false;
    LOG(ERROR) << "Aborting RewriteParitiesForBlockLevelTruncate,"
               << " not enough stripes for RecoverTruncate on file " << path << " "
               << ec_state_holder_->ShortDebugString();
    return true;
  };
  const auto zero_block_into = [&](int32_t stripe, char* destination) {
    BufferView zero = AllocateBlockBuffer(stripe, j);
    zero.ZeroRange(Range(0, block_size_));
    std::memcpy(destination, zero.data(), bs);
  };

  for (int32_t s = 0; s < eof_stripe; ++s) {
    char* block = holder.GetData(s);
    // A stripe that is not current, or whose read fails, is recovered instead. The test for enough
    // stripes comes after the read because a failed read changes the stripe state.
    if (ec_state_holder_->IsStripeCurrent(s) && ReadBlockForTruncate(s, j, block)) continue;
    if (cannot_write()) return false;
    // Cleared first so that the rest counts as zeros when recovery yields less than a block. A
    // result of -1 abandons the rewrite, and 0 is taken as no data, for which a zero block goes
    // into the code.
    std::memset(block, 0, bs);
    const int64_t recovered = RecoverToBuffer(s, int64_t{j} * block_size_, block_size_, block);
    if (recovered == -1) return false;
    if (recovered == 0) {
      zero_block_into(s, block);
      continue;
    }
    CHECK(!IsStripeEncrypted(s) || recovered == block_size_ || recovered == 0)
        << "!IsStripeEncrypted(stripe_no) || (recovered == block_size_ || recovered == 0)";
  }

  CHECK(length_of_eof_block > 0) << "length_of_eof_block > 0";
  char* eof_block = holder.GetData(eof_stripe);
  const size_t keep = static_cast<size_t>(length_of_eof_block);
  if (ec_state_holder_->IsStripeCurrent(eof_stripe) &&
      ReadBlockForTruncate(eof_stripe, j, eof_block)) {
    // The direct read brings the old block in full, so the bytes behind the new end are cleared
    // before coding. For an end on a block boundary, keep equals the block size and nothing is
    // cleared.
    std::memset(eof_block + keep, 0, bs - keep);
  } else {
    if (cannot_write()) return false;
    const bool persistent = HasStripePersistentBlockLength(eof_stripe);
    const int64_t want = persistent ? block_size_ : length_of_eof_block;
    BufferView buffer = AllocateBlockBuffer(eof_stripe, j);
    const int64_t recovered =
        RecoverToBuffer(eof_stripe, int64_t{j} * block_size_, want, buffer.data());
    if (recovered == -1) return false;
    CHECK(!persistent || recovered % block_size_ == 0)
        << "!HasStripePersistentBlockLength(eof_stripe) || recovered % block_size_ == 0";
    // Recovery of a whole block can bring back bytes behind the new end, and it can also yield
    // less than asked. With a length of 1000, 4096 recovered bytes give valid 1000 and 3096 zeroed
    // bytes; 600 recovered bytes give valid 600.
    const size_t valid = static_cast<size_t>(std::min<int64_t>(length_of_eof_block, recovered));
    std::memset(buffer.data() + valid, 0, bs - valid);
    std::memcpy(eof_block, buffer.data(), bs);
  }
  // When the blocks were all read directly, neither earlier test has run, so this one stops a row
  // with too few stripes before its parity is changed.
  if (cannot_write()) return false;

  for (int32_t s = eof_stripe + 1; s < data_blocks_; ++s) zero_block_into(s, holder.GetData(s));
  MemoryBandwidthMonitor::AddBytesWritten(static_cast<uint64_t>(data_blocks_ - eof_stripe - 1) *
                                          bs);
  // Runs on the calling thread and fills the holder's own parity buffers; the loop below passes
  // them on stripe by stripe.
  encoder_.Encode(holder.data(), holder.parity());

  for (int32_t p = data_blocks_; p < num_stripes_; ++p) {
    const bool encrypted = IsStripeEncrypted(p);
    // An unhealthy encrypted parity is not tried, only reported. The entries of responses go by
    // stripe number: with 4 data stripes the first parity is entry 4.
    if (encrypted && !ec_state_holder_->IsStripeHealthy(p)) {
      CHECK(responses != nullptr) << "responses != nullptr";
      (*responses)[p] = kResultFailed;
      continue;
    }
    try {
      if (encrypted) {
        WriteTruncateEncryptedStripe(p, int64_t{num_block_rows_} * block_size_, j, &holder,
                                     repair, commit_id, truncate_epoch, lease_owner, responses);
      } else {
        referenced_objects_[p]->Write(Range(int64_t{j} * block_size_, block_size_),
                                      holder.GetData(p), false);
      }
    } catch (const NorvaneException& e) {
      // This stripe keeps its old parity: it is reported (or put aside) and the others are
      // still written.
      LOG(ERROR) << "Writing to CachedObject must not fail for EC. " << "Error: " << e.what();
      if (responses != nullptr) {
        (*responses)[p] = kResultRetryable;
      } else {
        ec_state_holder_->MarkOutdated(p);
      }
    }
  }
  return true;
}

// Repeats the write of the row's parities until enough of them are stored, and throws
// EcErrorException once the retry limit allows no further round. results goes by parity number,
// not by stripe number, and is kept over the rounds, so an earlier success still counts.
void CodingRow::WriteBackParitiesForTruncate(int64_t commit_id) {
  const std::string path = segment_->GetFilePath();
  std::vector<int32_t> results(static_cast<size_t>(code_blocks_), kResultNotAttempted);
  float delay = ecInitialRetryDelay.Get();
  int32_t attempts = 0;
  while (true) {
    {
      TaskGroupWithException group(GetCodingRowsExecutor(), OperationContext::Get());
      for (int32_t i = 0; i < code_blocks_; ++i) {
        const int32_t p = data_blocks_ + i;
        // A parity already stored is not sent again and an unhealthy stripe is passed over; both
        // keep the result they had.
        if (!ec_state_holder_->IsStripeHealthy(p) || results[i] == kResultSuccess) continue;
        CachedObject* object = referenced_objects_[p];
        // The task reports through this pointer, so results must keep its size while tasks run.
        // The inner scope joins them before the results are read.
        int32_t* result = &results[i];
        group.Add(
            "CodingRow::WriteBack",
            [this, object, p, commit_id, result] {
              WriteStripe(object, p, commit_id, false, {p}, {}, result);
            },
            kNoTimeout);
      }
      try {
        group.JoinAndRethrow();
      } catch (const NorvaneException&) {
        // The results tell what happened.
      }
    }
    int32_t succeeded = 0;
    std::vector<int32_t> failed;
    for (int32_t i = 0; i < code_blocks_; ++i) {
      const int32_t p = data_blocks_ + i;
      switch (results[i]) {
        case kResultFailed:
          ec_state_holder_->MarkOutdated(p);
          referenced_objects_[p]->DropSnapshotsAndFreeMemory();
          break;
        case kResultDecommissioned:
          ec_state_holder_->MarkLost(p);
          referenced_objects_[p]->DropSnapshotsAndFreeMemory();
          break;
        case kResultSuccess:
          ++succeeded;
          segment_->RecordEcStateChange(
              [&] { ec_state_holder_->ReflectWrite(p, row_no_, commit_id); });
          break;
        // Other results, such as kResultRetryable or kResultNotAttempted, are not final: these
        // parities get another round unless enough others have succeeded.
        default:
          failed.push_back(p);
          break;
      }
    }
    // With 2 parities and 1 required write, one success ends the call even if the other could be
    // retried. The other is then marked outdated, as the new parity was not confirmed for it.
    if (succeeded >= ec_state_holder_->GetNumRequiredCodeStripeWrites()) {
      for (int32_t p : failed) {
        ec_state_holder_->MarkOutdated(p);
        referenced_objects_[p]->DropSnapshotsAndFreeMemory();
      }
      return;
    }
    ++attempts;
    if (segment_->GetEcWriteBackRetryLimit(attempts, false, false) != kRetry) {
      const std::string message = "WriteBackParitiesForTruncate failed on coding row " +
                                  std::to_string(row_no_) + " of file " + path +
                                  " Too many stripes are missing. " +
                                  "Cannot write enough data to calculate parity stripes " +
                                  "for truncate. " + ec_state_holder_->ShortDebugString();
      LOG(ERROR) << message;
      throw EcErrorException(message, EIO, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    // The returned delay is the input of the next wait. The state is fetched after the wait so
    // that the next round's health tests see what changed meanwhile.
    delay = segment_->WaitBeforeEcRetry(path, false, delay);
    segment_->FetchEcState();
  }
}

// Writes one encrypted parity block to storage together with the truncate and puts the outcome
// into responses. A stripe that already has kResultSuccess is skipped, so a repeated call with the
// same vector goes only to the remaining ones.
void CodingRow::WriteTruncateEncryptedStripe(int32_t stripe, int64_t object_size,
                                             int32_t eof_block, EcEncodeMemoryHolder* holder,
                                             bool repair, int64_t commit_id,
                                             int64_t truncate_epoch,
                                             const std::string* lease_owner,
                                             std::vector<int32_t>* responses) {
  CHECK(responses != nullptr && static_cast<int32_t>(responses->size()) == num_stripes_)
      << "responses && responses->size() == data_blocks_ + code_blocks_";
  if ((*responses)[stripe] == kResultSuccess) return;
  referenced_objects_[stripe]->ResetBlocks({eof_block});
  // The view covers the holder's memory, so the holder has to stay alive until the write has
  // returned.
  BufferView view = BufferView::Wrap(GetBufferPool(), holder->GetData(stripe), block_size_);
  // The length ends behind the whole parity block, even if the new end lies inside it. With an
  // object_size of 16384, 4096-byte blocks, row 2 and eof_block 1 it is 32768 + 4096 + 4096 =
  // 40960.
  const int64_t new_length =
      object_size * row_no_ + int64_t{block_size_} * eof_block + block_size_;
  osd::TruncateEcOptions options;
  options.set_ec_commit_id(commit_id);
  options.set_repair_overwrite(repair);
  try {
    segment_->GetObjectCacheIO(stripe)->WriteTruncateEncryptedEc(
        row_no_, eof_block, &view, new_length, truncate_epoch, -1, &options,
        lease_owner != nullptr ? lease_owner->c_str() : nullptr);
  } catch (const NorvaneException& e) {
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kTruncateWrite, e);
    if (meaning == StripeErrorMeaning::kPassOn) throw;
    LOG(INFO) << "Failed to rewrite and truncate stripe " << stripe << " of file "
              << segment_->GetFilePath() << ": " << e.what();
    (*responses)[stripe] = ResultAfterError(meaning);
    return;
  }
  {
    // Recorded only after the write succeeded. The vector goes by stripe number and so needs
    // num_stripes_ entries, though just the one named in the set is filled.
    std::vector<int64_t> lengths(static_cast<size_t>(num_stripes_), 0);
    lengths[stripe] = new_length;
    segment_->RecordEcStateChange(
        [&] { ec_state_holder_->ReflectTruncate(commit_id, lengths, {stripe}); });
  }
  (*responses)[stripe] = kResultSuccess;
}

}  // namespace norvane
