// Encode and write-back of a coding row.

#include <cerrno>
#include <exception>
#include <memory>
#include <sstream>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/cached_object.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/rows/ec_memory_holder.h"
#include "client/log/logging.h"
#include "client/sync/mutex.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

// Turns the data of a coding row into parity and stores both under a new commit id. Encode fills
// the cached parity objects, WriteBack runs a WriteStripe task per healthy stripe and retries
// until enough have succeeded, and CompleteWriteBack resets the row. A row is handled in one pass
// or, where in-place updates are needed, one dirty data stripe after the other. Tasks report
// through a results vector and stripe health is kept in ec_state_holder_. WriteBack puts a final
// failure into async_error_, so HasAsyncError() has to be tested before the row is completed.
void CodingRow::EncodeAndWritebackUnLocked() {
  doing_writeback_.exchange(true);
  LatencyHistogramMetric::ScopeTimer timer(&clientErasureCodingEncodeAndWritebackLatencyHisto);
  try {
    if (ecEnableFastOverwrites.Get() && ec_state_holder_->NeedsInPlaceUpdates(row_no_)) {
      WriteBackInPlace();
    } else {
      EncodeAllStripes();
      WriteBackAllStripes();
    }
  } catch (const RequestDeadlineExceededException& e) {
    // Out of time (the bound of the work it serves, or the client's stop), not failed: the row
    // keeps its data, dirty, and no failure is recorded; a later write-back takes it again.
    LOG(WARNING) << "The write-back of coding row " << row_no_ << " of file "
                 << segment_->GetFilePath() << " stopped with its data kept"
                 << (e.EndedByClientStop() ? " (the client stops)" : "") << ": " << e.what();
  } catch (const PosixErrorException& e) {
    LOG(ERROR) << e.what();
    int32_t expected = kNoAsyncError;
    // The exchange succeeds only while no error is stored, so the first failure stays and a later
    // one does not replace it. give_up in WriteBack keeps to the same rule.
    async_error_.compare_exchange_strong(expected, e.GetErrno());
  } catch (const std::exception& e) {
    LOG(ERROR) << "EncodeAndWriteback of coding row " << row_no_ << " of file "
               << segment_->GetFilePath() << " failed: " << e.what();
    int32_t expected = kNoAsyncError;
    async_error_.compare_exchange_strong(expected, EIO);
  }
  // Reached after the handlers above as well, so a write-back that failed does not leave the flag
  // set.
  doing_writeback_.store(false);
}

// Computes the parity of the written block rows into the cached parity objects. With
// kEncodeAllStripes the data stripes give their current blocks; with a stripe number only that
// stripe does, and the others go through GetBlockDataOrSnapshot, so that the parity can fit a
// state in which just this stripe's change is added.
void CodingRow::Encode(int32_t stripe_filter) {
  CHECK(stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_);
  TaskGroup group(GetEcEncoderExecutor(), OperationContext::Get());
  LatencyHistogramMetric::ScopeTimer timer(&clientErasureCodingEcEncodeLatencyHisto);
  std::vector<std::unique_ptr<EcEncodeMemoryHolder>> holders;
  // The holders store only raw pointers, so the zero blocks need an owner that lasts until the
  // join, too.
  std::vector<BufferView> zero_blocks;
  std::vector<BufferView> block_views;  // keep the cache's block views alive until the end
  int32_t last_encoded = 0;
  const std::string path = segment_->GetFilePath();
  for (int32_t i = 0; i < num_block_rows_; ++i) {
    if (!IsBlockRowWritten(i)) continue;
    // Block rows are visited in rising order, so this ends as the highest written one, which
    // CommitWrite gets for the parity objects.
    last_encoded = i;
    auto holder = std::make_unique<EcEncodeMemoryHolder>(path, i, data_blocks_, code_blocks_);
    for (int32_t s = 0; s < data_blocks_; ++s) {
      CachedObject* object = referenced_objects_[s];
      if (object->IsBlockPresent(i)) {
        block_views.push_back(stripe_filter == kEncodeAllStripes || stripe_filter == s
                                  ? object->GetBlockData(i)
                                  : object->GetBlockDataOrSnapshot(i));
        holder->SetData(s, block_views.back().data());
      } else {
        // A data stripe without a block in a written block row enters the code as zeros, since the
        // encoder needs an input for each data stripe.
        zero_blocks.push_back(AllocateBlockBuffer(s, i));
        zero_blocks.back().ZeroRange(Range(0, block_size_));
        holder->SetData(s, zero_blocks.back().data());
      }
    }
    for (int32_t p = data_blocks_; p < num_stripes_; ++p) {
      holder->SetData(p, referenced_objects_[p]->PrepareParityBlock(i));
    }
    holders.push_back(std::move(holder));
  }
  // The codec runs over runs of written block rows, one task each, the last on this thread: a
  // block row is a few microseconds of coding, a task hand-off costs more than that.
  const auto encode = [this, &holders](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) encoder_.Encode(holders[i]->data(), holders[i]->parity());
  };
  size_t first = 0;
  // If kBlockRowsPerEncodeTask were 8, 20 written rows would make tasks for 0 to 7 and 8 to 15 and
  // leave 16 to 19 to this thread, while 8 rows or fewer would start no task. first cannot pass
  // holders.size(), so the unsigned subtraction does not wrap.
  for (; holders.size() - first > kBlockRowsPerEncodeTask; first += kBlockRowsPerEncodeTask) {
    group.Add(
        "ReedSolomonEncoder::Encode",
        [encode, first] { encode(first, first + kBlockRowsPerEncodeTask); }, kNoTimeout);
  }
  encode(first, holders.size());
  group.Join();
  // Committed only after the join, because until then a task may still be writing into the parity
  // blocks.
  for (int32_t p = data_blocks_; p < num_stripes_; ++p) {
    referenced_objects_[p]->CommitWrite(last_encoded);
  }
}

void CodingRow::EncodeAllStripes() {
  Encode(kEncodeAllStripes);
  // Set after Encode has returned, so encoded_ does not become true while the parity is still
  // being computed.
  MutexLock lock(&state_mutex_);
  encoded_ = true;
}

void CodingRow::WriteBackAllStripes() {
  const int64_t commit_id = ec_state_holder_->GetCommitIdToWriteBack(row_no_);
  std::set<int32_t> write_set;
  std::set<int32_t> move_set;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (!ec_state_holder_->IsStripeHealthy(i)) continue;
    // A clean data stripe that already has a commit id for this row only needs that id moved on;
    // the other healthy stripes are written. With 4 data and 2 parity stripes where only stripe 1
    // is dirty and the clean ones have an id, write_set is {1, 4, 5} and move_set is {0, 2, 3}.
    if (referenced_objects_[i]->IsDirty() || ec_state_holder_->GetObjectCommitId(i, row_no_) <= 0 ||
        i >= data_blocks_) {
      write_set.insert(i);
    } else {
      move_set.insert(i);
    }
  }
  std::set<int32_t> succeeded = WriteBack(commit_id, write_set, move_set);
  // With an error recorded the row is not reset, and its stripes are not dropped here.
  if (!HasAsyncError()) CompleteWriteBack(succeeded);
}

// Stores the dirty data stripes one by one, each with newly encoded parity and its own commit id.
// With 4 data and 2 parity stripes, dirty stripes 0 and 2 and a first id of 8, stripe 0 is written
// with 4 and 5 under id 8, then stripe 2 with 4 and 5 under id 9, while the other healthy stripes
// are moved to the same id.
void CodingRow::WriteBackInPlace() {
  int64_t commit_id = ec_state_holder_->GetCommitIdToWriteBack(row_no_);
  std::set<int32_t> succeeded;
  for (int32_t i = 0; i < data_blocks_; ++i) {
    if (!referenced_objects_[i]->IsDirty()) continue;
    std::set<int32_t> write_set = {i};
    std::set<int32_t> move_set;
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (s == i || !ec_state_holder_->IsStripeHealthy(s)) continue;
      (s >= data_blocks_ ? write_set : move_set).insert(s);
    }
    Encode(i);
    succeeded = WriteBack(commit_id, write_set, move_set);
    if (HasAsyncError()) return;
    ++commit_id;
    // Must follow the successful write and come before the next Encode: the stripe's new data is
    // stored now, so the next parity has to be computed from it and not from its snapshot.
    referenced_objects_[i]->DropSnapshotsLocked();
  }
  CompleteWriteBack(succeeded);
  MutexLock lock(&state_mutex_);
  encoded_ = true;
}

// Stores one commit id on the healthy stripes and returns those that succeeded. The set can be
// smaller than required, in which case async_error_ is set, so callers test HasAsyncError() before
// they rely on it. With 4 data stripes and 1 required code stripe write, 5 successes are needed.
std::set<int32_t> CodingRow::WriteBack(int64_t commit_id, const std::set<int32_t>& write_set,
                                       const std::set<int32_t>& move_set) {
  const std::string path = segment_->GetFilePath();
  const int32_t required = data_blocks_ + segment_->GetRequiredCodeStripeWrites();
  std::vector<int32_t> results(static_cast<size_t>(num_stripes_), kResultNotAttempted);
  const auto add_stripe = [&](TaskGroupWithException* group, int32_t s) {
    CachedObject* object = referenced_objects_[s];
    // Each stripe has its own slot, so tasks running side by side do not write to the same entry.
    // The slots are read after the join.
    int32_t* result = &results[s];
    group->Add(
        "CodingRow::WriteBack",
        [this, object, s, commit_id, write_set, move_set, result] {
          WriteStripe(object, s, commit_id, false, write_set, move_set, result);
        },
        kNoTimeout);
  };
  {
    LatencyHistogramMetric::ScopeTimer timer(&clientErasureCodingEcWritebackLatencyHisto);
    TaskGroupWithException group(GetCodingRowsExecutor(), OperationContext::Get());
    for (int32_t s = 0; s < num_stripes_; ++s) {
      if (ec_state_holder_->IsStripeHealthy(s)) add_stripe(&group, s);
    }
    try {
      group.JoinAndRethrow();
    } catch (const std::exception& e) {
      // A round with an error is kept out of the latency histogram. The exception itself is only
      // logged, as the loop below decides by the results.
      timer.Cancel();
      LOG(INFO) << "Error occured during first EncodeAndWriteback of coding row " << row_no_
                << " of file " << path << ": " << e.what() << " "
                << ec_state_holder_->ShortDebugString();
    }
  }

  int32_t attempt = 0;
  float delay = ecInitialRetryDelay.Get();
  bool retried = false;
  const auto give_up = [&](int32_t error) {
    int32_t expected = kNoAsyncError;
    async_error_.compare_exchange_strong(expected, error);
  };
  const auto too_many_errors_text = [&] {
    return "EC write back of file " + path +
           " failed. Too many non-retryable stripe errors to proceed. " +
           ec_state_holder_->ShortDebugString();
  };
  while (true) {
    std::set<int32_t> succeeded;
    int32_t full_devices = 0;
    int32_t mismatches = 0;
    bool quota = false;
    // The counts are rebuilt from results in each pass, so a stripe stored in an earlier round
    // still counts although it is not sent again.
    for (int32_t s = 0; s < num_stripes_; ++s) {
      switch (results[s]) {
        case kResultSuccess:
          succeeded.insert(s);
          break;
        case kResultFailed:
          ec_state_holder_->MarkOutdated(s);
          break;
        case kResultDeviceFull:
          ++full_devices;
          break;
        case kResultQuotaExceeded:
          quota = true;
          break;
        case kResultCommitIdMismatch:
          // Up to code_blocks_ mismatches are borne by marking the stripes outdated. With 2 code
          // blocks, the second mismatch raises the conflict metric and a third ends the write-back
          // with EIO.
          ++mismatches;
          if (mismatches >= code_blocks_) clientErasureCodingConflictingEcWrites.Increment();
          if (mismatches > code_blocks_) {
            give_up(EIO);
            LOG(ERROR) << "EC write back of file " << path
                       << " failed. Data servers report newer commit ids for stripes. Most likely "
                          "caused by parallel uncoordinated writes to same segment. "
                       << ec_state_holder_->ShortDebugString();
            return succeeded;
          }
          ec_state_holder_->MarkOutdated(s);
          break;
        case kResultDecommissioned:
          ec_state_holder_->MarkLost(s);
          break;
        default:
          break;
      }
    }
    if (static_cast<int32_t>(succeeded.size()) >= required) {
      if (static_cast<int32_t>(succeeded.size()) < num_stripes_) {
        for (int32_t s = 0; s < num_stripes_; ++s) {
          // Enough stripes are stored, so the rest is given up without another round; marking it
          // outdated records that it lacks this commit.
          if (results[s] != kResultSuccess) ec_state_holder_->MarkOutdated(s);
        }
      }
      if (retried) {
        LOG(WARNING) << "EC write back of file " << path << " finished successfully after "
                     << attempt << " attempts";
      }
      return succeeded;
    }
    // Asked after the results have been applied, so stripes just marked outdated or lost are part
    // of the answer.
    if (!ec_state_holder_->CanTolerateUnhealthyStripesForWrite()) {
      give_up(EIO);
      LOG(ERROR) << too_many_errors_text();
      return succeeded;
    }
    ++attempt;
    // Full devices and lost stripes are added up against code_blocks_: with 2 code blocks, one
    // full device and one lost stripe already make the flag true. An answer other than kRetry is
    // stored as the row's error code.
    const int32_t error = segment_->GetEcWriteBackRetryLimit(
        attempt, full_devices + ec_state_holder_->GetNumLostStripes() >= code_blocks_, quota);
    if (error != kRetry) {
      give_up(error);
      LOG(ERROR) << "EC write back of file " << path << " failed. Only " << succeeded.size()
                 << " of required " << required
                 << " stripes succeeded. Maybe re-open the file to restore, or delete it. "
                 << ec_state_holder_->ShortDebugString();
      return succeeded;
    }
    // Its bound's end (the client's stop included) ends the retries with a time-out, which the
    // row does not record as its failure (EncodeAndWritebackUnLocked).
    try {
      delay = segment_->WaitBeforeEcRetry(path, true, delay);
    } catch (const PosixErrorException& e) {
      // Here the wait itself failed with an error code, which becomes the row's error unless one
      // is already stored.
      give_up(e.GetErrno());
      LOG(ERROR) << e.what();
      return succeeded;
    }
    std::ostringstream blocked;
    blocked << "EC write back of file " << path << " is blocked waiting for available devices. "
            << succeeded.size() << " of the required " << required
            << " stripes were successful. Retry in " << delay
            << " seconds. Please make sure that all devices and services are available ";
    if (attempt % 10 == 0) blocked << ec_state_holder_->ShortDebugString();
    LOG(WARNING) << blocked.str();

    // A full device and an exhausted quota are asked again like a retryable stripe: the retry
    // mode has had its say on them above.
    std::vector<int32_t> candidates;
    // Stripes that succeeded are not sent again, nor are those with a failed, mismatched or
    // decommissioned result, whose state was already changed above.
    for (int32_t s = 0; s < num_stripes_; ++s) {
      const int32_t r = results[s];
      if ((r == kResultNotAttempted || r == kResultRetryable || r == kResultDeviceFull ||
           r == kResultQuotaExceeded) &&
          ec_state_holder_->IsStripeHealthy(s)) {
        candidates.push_back(s);
      }
    }
    try {
      segment_->FetchEcState();
    } catch (const PosixErrorException&) {
      give_up(EIO);
      return succeeded;
    }
    // The fetched state can show more unhealthy stripes than before, so the tolerance is tested
    // again before new tasks start. The flag also makes a later success log its number of
    // attempts.
    retried = ec_state_holder_->CanTolerateUnhealthyStripesForWrite();
    if (!retried) {
      give_up(EIO);
      LOG(ERROR) << too_many_errors_text();
      return succeeded;
    }
    TaskGroupWithException group(GetCodingRowsExecutor(), OperationContext::Get());
    for (int32_t s : candidates) add_stripe(&group, s);
    try {
      group.JoinAndRethrow();
    } catch (const std::exception&) {
      // The results are in place; the next evaluation judges them.
    }
  }
}

// Stores or moves one stripe and leaves the outcome in *result. A NorvaneException is turned into
// a result and thrown on; another exception leaves *result as it was, so on a first try it stays
// kResultNotAttempted and WriteBack may ask the stripe again.
void CodingRow::WriteStripe(CachedObject* object, int32_t stripe, int64_t commit_id,
                            bool repair_overwrite, const std::set<int32_t>& write_set,
                            const std::set<int32_t>& move_set, int32_t* result) {
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, true);
  const std::string path = segment_->GetFilePath();
  try {
    const int64_t current = ec_state_holder_->GetObjectCommitId(stripe, row_no_);
    bool written = false;
    if (write_set.count(stripe) != 0) {
      written = object->WriteBackEc(commit_id, repair_overwrite, &lease_owner_);
    }
    // Only a stripe that already has a commit id for this row can be moved from it to the new one.
    // If nothing was written or moved, the result is still kResultSuccess but no state change is
    // recorded.
    if (move_set.count(stripe) != 0 && current >= 1) {
      object->UpdateEcObjectCommit(lease_owner_, current, commit_id);
      written = true;
    }
    if (written && !repair_overwrite) {
      segment_->RecordEcStateChange(
          [&] { ec_state_holder_->ReflectWrite(stripe, row_no_, commit_id); });
    }
    *result = kResultSuccess;
  } catch (const NorvaneException& e) {
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kWriteBack, e);
    *result = ResultAfterError(meaning);
    // The renewal comes before the retry: kRenewLease maps to kResultRetryable, so the next round
    // can write with the renewed lease.
    if (meaning == StripeErrorMeaning::kRenewLease) segment_->RenewLeaseForStripe(stripe);
    LogWriteStripeFailure(stripe, path, e, meaning);
    throw;
  }
}

// Maps the meaning of an error to the result that the retry loops act on. Meanings without a case
// of their own, such as kRenewLease, become retryable, so a new meaning that must not be retried
// needs its own case.
int32_t CodingRow::ResultAfterError(StripeErrorMeaning meaning) {
  switch (meaning) {
    case StripeErrorMeaning::kLost:
      return kResultDecommissioned;
    case StripeErrorMeaning::kQuotaExceeded:
      return kResultQuotaExceeded;
    case StripeErrorMeaning::kDeviceFull:
      return kResultDeviceFull;
    case StripeErrorMeaning::kCommitIdMismatch:
      return kResultCommitIdMismatch;
    case StripeErrorMeaning::kFailed:
      return kResultFailed;
    default:
      return kResultRetryable;
  }
}

void CodingRow::LogWriteStripeFailure(int32_t stripe, const std::string& path,
                                      const NorvaneException& e, StripeErrorMeaning meaning) {
  const std::string start =
      "Failed to write back stripe " + std::to_string(stripe) + " of file " + path;
  // Null when the error is not an ErrorResponseException; under kFailed that is logged as a
  // concurrent deletion, and the error type is read only after this test.
  const auto* answer = dynamic_cast<const ErrorResponseException*>(&e);
  switch (meaning) {
    case StripeErrorMeaning::kLost:
      LOG(WARNING) << start << " because device is decommissioned.";
      break;
    case StripeErrorMeaning::kQuotaExceeded:
      LOG(WARNING) << start << " because the quota disk space limit has been exceeded.";
      break;
    case StripeErrorMeaning::kDeviceFull:
      LOG(WARNING) << start << " because the disk is full.";
      break;
    case StripeErrorMeaning::kCommitIdMismatch:
      LOG(WARNING) << start << ". "
                   << "Stripe has newer commit id. This is an unexpected error";
      break;
    case StripeErrorMeaning::kRenewLease:
      break;
    case StripeErrorMeaning::kFailed:
      // The stripe is left out; the line says why.
      if (answer == nullptr) {
        LOG(INFO) << start << " because file has been deleted concurrently.";
      } else if (answer->GetErrorType() == pbrpc::CONCURRENT_MODIFICATION) {
        LOG(WARNING) << "Concurrent modification on row " << row_no_ << " of file " << path
                     << " when writing stripe " << stripe << "(" << e.what() << ")"
                     << " Please make sure to synchronize your applications using "
                     << "file locks when accessing concurrently!"
                     << " Stripe will be skipped for subsequent IO";
      } else if (answer->GetErrorType() == pbrpc::LOST_LOCK) {
        LOG(WARNING) << start << " due to a lost lock. A different client seem to have "
                     << "accessed the file. Stripe is disabled";
      } else if (answer->GetErrorType() == pbrpc::UNGRACEFULLY_CLOSED) {
        LOG(WARNING) << start << ". "
                     << "Stripe " << stripe << " was ungracefully closed"
                     << " and will be skipped for subsequent IO";
      } else {
        LOG(WARNING) << start << " due to an replication error";
      }
      break;
    default:
      LOG(INFO) << start << ": " << e.what() << " "
                << ". Stripe can be retried";
      break;
  }
}

// Ends a write-back that left no async error. A stripe missing from succeeded gives up its
// snapshots and memory, so its cached blocks are not used as if they had been stored with this
// commit.
void CodingRow::CompleteWriteBack(const std::set<int32_t>& succeeded) {
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (succeeded.count(s) == 0) referenced_objects_[s]->DropSnapshotsAndFreeMemory();
  }
  if (static_cast<int32_t>(succeeded.size()) < num_stripes_) segment_->PushFileSizeRecord();
  ResetAfterWriteBack();
  // Comes last, after the row has been reset, and is skipped when an earlier step throws, so the
  // row is not noted as written too early.
  ec_state_holder_->MarkCodingRowWrittenOnCurrentCommitId(row_no_);
}

}  // namespace norvane
