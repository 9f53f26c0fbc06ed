// Truncates of a coded segment: every stripe to its share of the new size under a new commit id,
// the parity of the row holding the new end computed again, then the EC state committed; and the
// restore's truncate of single stripes.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/segment/coded_segment.h"
#include "client/io/file_size_record.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/segment/base_file.h"
#include "client/segment/file_size_updater_interface.h"
#include "client/segment/file_stripe.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

constexpr char kAvailabilityAdvice[] =
    " Please make sure that all devices and services are available.";

}  // namespace

bool CodedSegment::IsEncrypted() const { return stripes_[0]->GetBaseFile()->IsEncrypted(); }

void CodedSegment::Truncate(int64_t new_size, int64_t truncate_epoch) {
  // The request's deadline bounds the waits, not the work: the wait for another commit or
  // truncate before the truncate starts (past it nothing was done), and the request's wait for
  // the truncate, which goes on in the background once begun, since its flush-and-commit, parity
  // rewrites and truncates must not be cut between their retries. The request sent again
  // truncates once more, after it (its truncate waits for the section in turn). A truncate that
  // fails after its request stopped waiting is logged; the one sent again reports its own
  // outcome.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  // After the writes that run in the background; the bytes that ended ones left are cut or moved
  // by it: a write of them sent again after the truncate writes them again.
  hand_off_.OrderChangeOver(0, segment_max_length_, deadline_ms);
  if (!ServesRequest()) {
    TruncateOnStorage(new_size, truncate_epoch);
    return;
  }
  // Whether the truncate began its section before its request stopped waiting for it: one that
  // had not must not begin afterwards, since the request's caller lets writers go on once it
  // answers (a new segment's writes would go in first and then be cut). The truncate claims its
  // start with its section marked, the request gives up under the same mutex.
  struct Start {
    Mutex mutex;
    bool began GUARDED_BY(mutex) = false;
    bool abandoned GUARDED_BY(mutex) = false;
  };
  auto start = std::make_shared<Start>();
  try {
    RunCommitWithinDeadline(
        "CodedSegment::Truncate",
        [this, new_size, truncate_epoch, deadline_ms, start] {
          TruncateOnStorage(new_size, truncate_epoch, deadline_ms, [&start] {
            MutexLock lock(&start->mutex);
            start->began = !start->abandoned;
            return start->began;
          });
        },
        deadline_ms, "Truncate", false);
  } catch (const RequestDeadlineExceededException&) {
    MutexLock lock(&start->mutex);
    start->abandoned = true;
    throw;
  }
}

EcLeaseReference CodedSegment::AcquireTruncateLease(int64_t target) {
  const bool maintenance = GetCurrentRpcRetryMode() == kRpcRetryMaintenance;
  if (target > 0) {
    if (maintenance) return GetRepairLease();
    return PassWriteGate();
  }
  std::vector<pbrpc::OSDWriteResponse> sizes(stripes_.size());
  if (maintenance) return ec_lease_holder_.TryAcquireFastLease(true, &sizes);
  return ec_lease_holder_.AcquireLease(true, &sizes).reference;
}

void CodedSegment::TruncateOnStorage(int64_t new_size, int64_t truncate_epoch, int64_t deadline_ms,
                                     const std::function<bool()>& begin) {
  // Run for a request on another thread, it may begin only after the request stopped waiting.
  if (DeadlinePassed(deadline_ms)) ThrowRequestDeadlineExceeded("the commit of " + global_file_id_);
  const int64_t old_size = GetFileSizeRecord().logical_size_in_bytes();
  const bool encrypted = IsEncrypted();
  const int64_t target = old_size != 0 ? new_size : 0;
  if (encrypted) RewriteBlockRowBeforeTruncate(target);

  // The truncate runs as one section of its own, holding the commit gate alone and marked by its
  // thread: no flush-and-commit, sync, write-through write or other truncate runs beside it, and
  // no writer gets a row between the flush-and-commit below and the end row's parity rewrite (its
  // dirty data would go into that parity unwritten). The mark goes before the gate is left.
  const GateScope commit(&commit_gate_, deadline_ms,
                         [this] { return "the commit of " + global_file_id_; });
  truncating_thread_ = std::this_thread::get_id();
  const ScopeGuard truncate_mark([this] { truncating_thread_.store(std::thread::id()); });
  if (begin && !begin()) ThrowRequestDeadlineExceeded("the commit of " + global_file_id_);
  FlushAndCommitInTruncate();
  EcLeaseReference lease = AcquireTruncateLease(target);
  lease.SetReleaseWhenUnreferenced(true);

  const int32_t n = data_blocks_ + coding_blocks_;
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId() + 1;
  std::vector<int64_t> sizes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) sizes[i] = stripes_[i]->GetStripeSize(target);
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  std::vector<int32_t> responses(static_cast<size_t>(n), EcIOResponse::NONE);
  float delay = ecInitialRetryDelay.Get();
  int32_t attempt = 0;
  std::vector<int> truncated;
  while (true) {
    if (target > 0) {
      RewriteParitiesForTruncate(old_size, target, encrypted, commit_id, truncate_epoch,
                                 &responses);
    }
    {
      TaskGroup tasks(GetEcStripesExecutor(), OperationContext::Get());
      for (int32_t i = 0; i < n; ++i) {
        const bool parity = i >= data_blocks_;
        if (encrypted && parity && sizes[i] > 0) continue;
        if (target > 0 && (!ec_state_holder_.IsStripeHealthy(i) || (parity && encrypted))) {
          continue;
        }
        if (responses[i] != EcIOResponse::NONE && responses[i] != EcIOResponse::RETRY) continue;
        int32_t* out = &responses[i];
        const int64_t size = sizes[i];
        tasks.Add(
            "CodedSegment::TruncateOnStorage",
            [this, i, size, truncate_epoch, commit_id, out] {
              TruncateStripe(i, size, truncate_epoch, commit_id, false, out);
            },
            0);
      }
      tasks.Join();
    }
    truncated.clear();
    for (int32_t i = 0; i < n; ++i) {
      switch (responses[i]) {
        case EcIOResponse::FAILED:
          ec_state_holder_.MarkOutdated(i);
          break;
        case EcIOResponse::STRIPE_LOST:
          ec_state_holder_.MarkLost(i);
          break;
        case EcIOResponse::SUCCESS:
          truncated.push_back(i);
          break;
        default:
          break;
      }
    }
    if (static_cast<int32_t>(truncated.size()) >= required) break;
    ++attempt;
    const int32_t limit = GetEcRetryLimit(attempt);
    if (limit != pbrpc::POSIX_ERROR_NONE) {
      const std::string text = "Cannot Truncate file " + global_file_id_ +
                               " Not enough available data stripes: " + ShortState() +
                               kAvailabilityAdvice;
      LOG(ERROR) << text;
      throw EcErrorException(text, limit, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    LOG(WARNING) << "Truncate of " << global_file_id_ << " is blocked waiting "
                 << "for available devices. " << truncated.size() << " of the required "
                 << required << " stripes returned successful. " << ShortState()
                 << " Retry in " << static_cast<int>(delay) << " seconds.";
    delay = norvane::WaitBeforeEcRetry(global_file_id_, false, delay);
  }

  for (int32_t i = 0; i < n; ++i) {
    if (responses[i] == EcIOResponse::SUCCESS) continue;
    stripes_[i]->GetObjectCacheIO()->TruncateInCacheLocked(sizes[i], truncate_epoch);
    if (!ec_state_holder_.IsStripeLost(i)) ec_state_holder_.MarkOutdated(i);
  }
  ec_state_holder_.ReflectTruncate(commit_id, sizes, truncated);
  CommitEcState();

  FileSizeRecord record;
  record.set_logical_size_in_bytes(new_size);
  record.set_truncate_epoch(truncate_epoch);
  HandleNewFileSizeRecord(0, record);
  ReportCommitToFileSizeUpdater();
}

void CodedSegment::RewriteBlockRowBeforeTruncate(int64_t target) {
  const int64_t block_row = static_cast<int64_t>(data_blocks_) * block_size_;
  if (target == 0 || target % block_row == 0) return;
  const int64_t j = (target - 1) / block_row - 1;
  if (j < 0) return;
  const int64_t offset = j * block_row;
  std::string buffer(static_cast<size_t>(block_row), '\0');
  // The block row may cross a segment object: one read and one write per object.
  for (int64_t done = 0; done < block_row;) {
    const int64_t at = offset + done;
    const int64_t object_no = at / object_size_;
    const int64_t begin = at % object_size_;
    const int64_t piece = std::min(block_row - done, object_size_ - begin);
    ReadResultCollector collector(piece, buffer.data() + done);
    ReadResultView view(&collector, 0, piece);
    Read(object_no, begin, piece, &view, false, IoCallback(), AccessPattern::Sequential);
    done += piece;
  }
  for (int64_t done = 0; done < block_row;) {
    const int64_t at = offset + done;
    const int64_t object_no = at / object_size_;
    const int64_t begin = at % object_size_;
    const int64_t piece = std::min(block_row - done, object_size_ - begin);
    Write(object_no, begin, piece, buffer.data() + done, false, false, IoCallback(), false,
          AccessPattern::Sequential);
    done += piece;
  }
}

void CodedSegment::RewriteParitiesForTruncate(int64_t old_size, int64_t target, bool encrypted,
                                              int64_t commit_id, int64_t truncate_epoch,
                                              std::vector<int32_t>* responses) {
  const int64_t full_row = static_cast<int64_t>(data_blocks_) * chunk_size_;
  if (!encrypted && !(target < old_size && target % full_row != 0)) return;
  const int32_t end_stripe =
      target == 0 ? 0 : static_cast<int32_t>(((target - 1) / chunk_size_) % data_blocks_);
  const int64_t stripe_size = stripes_[static_cast<size_t>(end_stripe)]->GetStripeSize(target);
  int64_t end_row = stripe_size / object_size_;
  int64_t end_offset = stripe_size % object_size_;
  if (end_offset == 0 && stripe_size > 0) {
    --end_row;
    end_offset = object_size_;
  }
  if (block_level_) {
    RewriteParitiesForBlockLevelTruncate(end_stripe, end_row, end_offset, commit_id, encrypted,
                                         truncate_epoch, responses);
  } else {
    RewriteParitiesForObjectLevelTruncate(target, old_size, end_stripe, end_row, end_offset,
                                          commit_id);
  }
}

namespace {

// Gives the truncate's row back to the manager on every way out.
class TruncateRow {
 public:
  TruncateRow(CodingRowManager* manager, CodingRow* row) : manager_(manager), row_(row) {}
  ~TruncateRow() { manager_->ReleaseRow(row_, false, 0); }
  TruncateRow(const TruncateRow&) = delete;
  TruncateRow& operator=(const TruncateRow&) = delete;
  CodingRow* operator->() const { return row_; }

 private:
  CodingRowManager* const manager_;
  CodingRow* const row_;
};

}  // namespace

void CodedSegment::RewriteParitiesForBlockLevelTruncate(int32_t end_stripe, int64_t end_row,
                                                        int64_t end_offset, int64_t commit_id,
                                                        bool encrypted, int64_t truncate_epoch,
                                                        std::vector<int32_t>* responses) {
  const std::string owner = ec_lease_holder_.GetLockOwnerId();
  // The truncate holds the commit and has committed every row: the manager must neither wait
  // for a flush-and-commit nor start one (both would wait for this thread).
  TruncateRow row(&coding_row_manager_,
                  coding_row_manager_.GetOrCreateLockedCodingRow(
                      end_row, false, false, AccessPattern::Random, owner, true));
  float delay = ecInitialRetryDelay.Get();
  int32_t attempt = 0;
  while (true) {
    bool done = false;
    {
      // The reads of the rewrite are not retried by the RPC layer; this loop retries.
      ScopedRpcRetryMode never(kRpcRetryNever, true);
      done = encrypted ? row->RewriteParitiesForBlockLevelTruncate(
                             end_stripe, end_offset, truncate_epoch, commit_id, false, &owner,
                             responses)
                       : row->RewriteParitiesForBlockLevelTruncate(end_stripe, end_offset);
    }
    if (done) {
      if (!encrypted) row->WriteBackParitiesForTruncate(commit_id);
      return;
    }
    ++attempt;
    if (GetEcRetryLimit(attempt) != pbrpc::POSIX_ERROR_NONE) {
      const std::string text = "Cannot Truncate file " + global_file_id_ +
                               " Too many stripes are missing. Cannot read enough data to " +
                               "calculate parity stripes for truncate. " + ShortState() +
                               kAvailabilityAdvice;
      LOG(ERROR) << text;
      throw EcErrorException(text, EIO, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    delay = norvane::WaitBeforeEcRetry(global_file_id_, false, delay);
    UpdateEcState();
  }
}

void CodedSegment::RewriteParitiesForObjectLevelTruncate(int64_t new_size, int64_t old_size,
                                                         int32_t end_stripe, int64_t end_row,
                                                         int64_t end_offset, int64_t commit_id) {
  const std::string owner = ec_lease_holder_.GetLockOwnerId();
  TruncateRow row(&coding_row_manager_,
                  coding_row_manager_.GetOrCreateLockedCodingRow(
                      end_row, false, false, AccessPattern::Random, owner, true));
  {
    ScopedRpcRetryMode never(kRpcRetryNever, true);
    row->LoadBlockRowsIfRequired(old_size, Range(0, std::min(new_size, object_size_)));
    row->RewriteParitiesForObjectLevelTruncate(end_stripe, end_offset);
  }
  row->WriteBackParitiesForTruncate(commit_id);
}

void CodedSegment::TruncateStripe(int32_t stripe, int64_t size, int64_t truncate_epoch,
                                  int64_t commit_id, bool repair, int32_t* response) {
  ScopedRpcRetryMode never(kRpcRetryNever, true);
  ec_lease_holder_.VerifyReference();
  try {
    stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO()->TruncateEcStripe(
        size, truncate_epoch, commit_id, repair || size == 0, &ec_state_holder_,
        ec_lease_holder_.GetLockOwnerId());
    *response = EcIOResponse::SUCCESS;
  } catch (const NorvaneException& e) {
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kTruncate, e);
    if (meaning == StripeErrorMeaning::kFailed) {
      LOG(INFO) << "TruncateOnStorage for " << global_file_id_ << " failed. Stripe_no: " << stripe
                << ": " << e.what() << " --> Consider stripe as lost.";
    } else if (meaning == StripeErrorMeaning::kLost) {
      LOG(INFO) << "Truncate failed on lost stripe " << stripe << ", " << global_file_id_ << " "
                << ShortState();
    } else {
      if (meaning == StripeErrorMeaning::kRenewLease) ec_lease_holder_.RequestRenewal(stripe);
      LOG(INFO) << "TruncateOnStorage for " << global_file_id_ << " failed. Stripe_no: " << stripe
                << ": " << e.what() << " --> Stripe is retried.";
    }
    *response = EcIOResponse::AfterError(meaning, EcIOResponse::RETRY);
  }
}

void CodedSegment::TruncateStripesForRestore(int64_t segment_size, int64_t truncate_epoch,
                                             int64_t commit_id, const std::vector<int>& stripes,
                                             const std::vector<pbrpc::OSDWriteResponse>& sizes) {
  if (IsEncrypted()) {
    throw PosixErrorException("Restore of encrypted EC files not fully supported yet", EPERM);
  }
  const size_t n = stripes_.size();
  std::vector<int32_t> responses(n, EcIOResponse::NONE);
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  {
    TaskGroup tasks(GetEcStripesExecutor(), OperationContext::Get());
    for (int stripe : stripes) {
      const int64_t target = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(segment_size);
      const pbrpc::OSDWriteResponse& known = sizes.at(static_cast<size_t>(stripe));
      if (known.size_in_bytes() == target && known.truncate_epoch() == truncate_epoch) {
        responses[static_cast<size_t>(stripe)] = EcIOResponse::SUCCESS;
        continue;
      }
      int32_t* out = &responses[static_cast<size_t>(stripe)];
      tasks.Add(
          "CodedSegment::TruncateOnStorage",
          [this, stripe, target, truncate_epoch, commit_id, out, n] {
            TruncateStripe(stripe, target, truncate_epoch, commit_id, true, out);
            std::vector<int64_t> stripe_sizes(n, 0);
            stripe_sizes[static_cast<size_t>(stripe)] = target;
            ec_state_holder_.ReflectTruncate(commit_id, stripe_sizes, {stripe});
          },
          0);
    }
    tasks.Join();
  }
  for (int stripe : stripes) {
    CHECK_OR_THROW(responses[static_cast<size_t>(stripe)] == EcIOResponse::SUCCESS)
        << "Cannot truncate stripe " << stripe << " on file " << global_file_id_
        << " which was detected and expected to be available: " << ShortState();
  }
  FileSizeRecord record;
  record.set_logical_size_in_bytes(segment_size);
  record.set_truncate_epoch(truncate_epoch);
  SetFileSizeRecord(record);
}

}  // namespace norvane
