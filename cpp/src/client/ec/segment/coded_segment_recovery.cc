// The repair lease, the restore of segments that a writer left uncommitted and the catch-up of
// OUTDATED stripes. Data that these write back is the file's own: it never stamps the file's
// modification time (`repair_in_progress_`).

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/segment/coded_segment.h"
#include "client/log/logging.h"
#include "client/segment/base_file.h"
#include "client/segment/file_size_updater_interface.h"
#include "client/segment/file_stripe.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Obtains the lease under which a segment may be repaired, restores a segment left uncommitted and
// brings outdated stripes up to the current commit. GetRepairLease runs EnsureRepairable in a
// segment section, which acquires the lease, restores if needed and returns the reference that
// callers hold for their whole repair. CatchUp takes that lease, enters a section again and calls
// CatchUpUnmutexed, which other repairs in the section use too. Restore and catch-up share one
// order: stripe data and sizes are put right first, and the EC state is committed last, so that a
// commit never covers a stripe whose repair is known to have failed.
std::string CatchUpStripeText(const std::vector<int>& stripes) {
  std::string text;
  for (int stripe : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

bool ListsStripe(const std::vector<int32_t>& stripes, int32_t stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

}  // namespace

// ----- Repair lease.

EcLeaseReference CodedSegment::GetRepairLease() {
  // Held for the acquisition and any restore, and left on return. Callers that need a section for
  // further work enter one of their own while keeping the returned reference.
  const SegmentSection section(this);
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  try {
    return EnsureRepairable();
  } catch (const PosixErrorException& e) {
    const int32_t error = e.GetErrno();
    // A missing file and a transient failure keep their errno, so callers can tell them apart.
    // Everything else becomes EPERM with INCOMPLETE_REPAIR, the old errno surviving in the text:
    // EIO ends up as "...(5)" on Linux.
    if (error == ENOENT || error == EAGAIN) throw;
    const std::string what = std::string(e.what()) + "(" + std::to_string(error) + ")";
    if (error == EIO) {
      throw EcErrorException("Error during restore file " + global_file_id_ + ": " + what, EPERM,
                             jni::JniEcError::INCOMPLETE_REPAIR);
    }
    throw EcErrorException("Unexpected error for file " + global_file_id_ + ": " + what, EPERM,
                           jni::JniEcError::INCOMPLETE_REPAIR);
  }
}

// Gives an empty optional for exactly one case, a lease locked by someone else, so that the caller
// can treat it as no work to do; other failures still throw.
std::optional<EcLeaseReference> CodedSegment::GetRepairLeaseUnlessLocked() {
  try {
    return GetRepairLease();
  } catch (const EcErrorException& e) {
    if (e.GetEcErrorCode() == jni::JniEcError::LEASE_LOCKED) return std::nullopt;
    throw;
  }
}

EcLeaseReference CodedSegment::EnsureRepairable() {
  // One answer per stripe, indexed by stripe number. The acquisition gets the vector first, and
  // either the restore or the file size update then works from it, so it must keep this size.
  std::vector<pbrpc::OSDWriteResponse> sizes(stripes_.size());
  std::optional<EcLeaseReference> reference;
  reference.emplace(ec_lease_holder_.TryAcquireFastLease(true, &sizes));
  reference->SetReleaseWhenUnreferenced(true);
  try {
    // Comes before NeedsRestore is asked, so that the decision is made on the state after the
    // recommit.
    if (enableFixGracefulClosedOnOpen.Get()) RecommitUngracefullyClosedStripes();
    if (ec_state_holder_.NeedsRestore()) {
      RestoreUnmutexed(&sizes);
    } else {
      ApplyFileSizeUpdates(sizes);
    }
  } catch (const PosixErrorException&) {
    throw;
  } catch (const RequestDeadlineExceededException&) {
    throw;
  } catch (const NorvaneException& e) {
    // Client errors without an errno get EIO here, which GetRepairLease then reports as an
    // incomplete repair. The two handlers above keep errors with an errno and an expired deadline
    // out of this conversion.
    throw EcErrorException("File " + global_file_id_ + " cannot be restored: " + e.what(), EIO,
                           jni::JniEcError::INCOMPLETE_REPAIR);
  }
  // Checked after the restore, since that can change the state of the stripes. Past this point the
  // caller may rely on an initialized state.
  ec_state_holder_.ThrowIfTooManyStripesLost(true);
  CHECK(ec_state_holder_.IsInitialized()) << "ec_state_holder_.IsInitialized()";
  return *reference;
}

// ----- Restore.

int64_t CodedSegment::GetRestoreSize(int64_t latest_size,
                                     const std::vector<pbrpc::OSDWriteResponse>& sizes) const {
  // One block from each data stripe. With 3 data blocks of 4096 bytes a block row is 12288 bytes.
  const int64_t block_row_bytes = int64_t{data_blocks_} * block_size_;
  const FileStripe& last_data_stripe = *stripes_[static_cast<size_t>(data_blocks_ - 1)];
  const std::vector<int> healthy = ec_state_holder_.GetCurrentHealthyStripes();
  // Without a healthy stripe there are no reported lengths to judge by, so the recorded size
  // stands.
  if (healthy.empty()) return latest_size;
  // Starts from the last data stripe's share of a full segment, which caps the result; the
  // shortest healthy stripe then lowers it.
  int64_t held = last_data_stripe.GetStripeSize(segment_max_length_);
  for (int stripe : healthy) {
    const int64_t reported = sizes[static_cast<size_t>(stripe)].size_in_bytes();
    // Rounds down to whole blocks, since a partly written block proves no complete row: with
    // 4096-byte blocks a report of 9000 counts as 8192.
    held = std::min(held, reported / block_size_ * block_size_);
  }
  const int64_t implied = last_data_stripe.GetSegmentSize(held);
  const int64_t last_row = implied > 0 ? (implied - 1) / block_row_bytes : 0;
  // The size grows only if the healthy stripes reach a later block row. With rows of 12288 bytes
  // and an implied size of 24576, the last row is 1: a recorded size of 10000 lies in row 0 and
  // gives way to 24576, while 20000 lies in row 1 and is kept.
  return last_row > latest_size / block_row_bytes ? implied : latest_size;
}

// Needs the lease and the segment section. It rebuilds the planned rows, cuts stripes that are too
// long or at another truncate epoch, and then commits the available stripes. An exception on the
// way skips the commit, so the restore is not recorded as done.
void CodedSegment::RestoreUnmutexed(std::vector<pbrpc::OSDWriteResponse>* sizes) {
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  repair_in_progress_ = true;
  ScopeGuard clear_repair([this] { repair_in_progress_ = false; });
  const pbrpc::OSDWriteResponse latest = GetLatestFileSize();
  const int64_t truncate_epoch = latest.truncate_epoch();
  const int64_t restore_size = GetRestoreSize(latest.size_in_bytes(), *sizes);
  const RestorePlan plan = ec_state_holder_.GetRestorePlan(restore_size);
  // Starts at the highest known commit id and is raised by the rows rebuilt below, so the final
  // commit is never older than a row it covers.
  int64_t restore_commit_id = ec_state_holder_.GetMaxCommitId();
  for (const auto& [row, stripe_set] : plan) {
    const std::vector<int32_t> all(stripe_set.begin(), stripe_set.end());
    if (all.empty()) continue;
    std::vector<int32_t> available;
    for (int32_t stripe : all) {
      // The row gets both lists: the stripes the plan names and those of them that can be reached
      // now.
      if (ec_state_holder_.IsStripeAvailable(stripe)) available.push_back(stripe);
    }
    const int64_t row_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRestore(row);
    // No positive commit id means there is no object version to restore for this row.
    if (row_commit_id <= 0) continue;
    // Under the segment mutex: no wait for a flush-and-commit, which takes it to commit.
    CodingRow* coding_row = coding_row_manager_.GetOrCreateLockedCodingRow(
        row, false, false, AccessPattern::Sequential, ec_lease_holder_.GetLockOwnerId(), true);
    coding_row->RebuildStripesOfRow(all, available, restore_size, row_commit_id, stripes_);
    restore_commit_id = std::max(restore_commit_id, row_commit_id);
  }
  const int64_t row_bytes = int64_t{data_blocks_} * object_size_;
  for (size_t i = 0; i < stripes_.size(); ++i) {
    const pbrpc::OSDWriteResponse& reported = (*sizes)[i];
    // A stripe no longer than its share and at the current epoch needs no cut. With a share of
    // 4096, a report of 4096 or less passes and 8192 does not; another epoch leads to the truncate
    // whatever the length.
    if (stripes_[i]->GetStripeSize(restore_size) >= reported.size_in_bytes() &&
        reported.truncate_epoch() == truncate_epoch) {
      continue;
    }
    // The last object row that holds data. The minus one keeps a full row from counting as the
    // next: with 300-byte rows, size 300 gives row 0 and 301 gives row 1. Size 0 gives row 0.
    const int64_t last_row = restore_size > 0 ? (restore_size - 1) / row_bytes : 0;
    const int64_t last_row_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRestore(last_row);
    if (last_row_commit_id > 0) {
      TruncateStripesForRestore(restore_size, truncate_epoch, last_row_commit_id,
                                ec_state_holder_.GetAvailableStripes(), *sizes);
    }
  }
  // Read again after the rebuild and the truncates, because stripes may have become unavailable
  // during them and must not be part of the commit.
  const std::vector<int> available = ec_state_holder_.GetAvailableStripes();
  CommitEcStateToStorage(available, restore_commit_id, static_cast<int32_t>(available.size()),
                         true, true);
  // A segment may have no size updater. It is told of the restore only once the commit has
  // succeeded.
  if (file_size_updater_ != nullptr) file_size_updater_->MarkRestoredEcFile();
  ReportCommitToFileSizeUpdater();
  clientErasureCodingRestoredSegments.Increment();
}

// ----- Catch-up.

void CodedSegment::CatchUp(const std::vector<int32_t>& stripes) {
  CheckStripeNumbers(stripes, "CatchUp");
  // For a request: within its deadline, the rest in the background (the run calls this again
  // as background work).
  if (ServesRequest()) {
    // The list is copied into the lambda because the run can go on after the request has returned.
    RunMaintenanceWithinDeadline("catch-up of stripes [" + CatchUpStripeText(stripes) + "]",
                                 "CodedSegment::CatchUp",
                                 [this, stripes](MaintenanceRun*) { CatchUp(stripes); });
    return;
  }
  try {
    // Another client holding the lease catches the segment up itself.
    const std::optional<EcLeaseReference> reference = GetRepairLeaseUnlessLocked();
    // The caller sees success although nothing was caught up here.
    if (!reference) return;
    const SegmentSection section(this);
    try {
      CatchUpUnmutexed(stripes, true);
    } catch (const EcErrorException& e) {
      // With 2 parity blocks and at most 2 lost stripes the data still exists, so the failure is
      // sent on as EAGAIN; with 3 lost it keeps its errno.
      if (e.GetEcErrorCode() == jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE &&
          e.GetErrno() != EAGAIN && coding_blocks_ >= ec_state_holder_.GetNumLostStripes()) {
        throw EcErrorException(e.what(), EAGAIN, e.GetEcErrorCode());
      }
      throw;
    }
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == EPERM) {
      LOG(ERROR) << "CatchUp for " << global_file_id_ << " failed with error: " << e.what();
    }
    throw;
  }
}

// Needs the lease and the segment section. The listed stripes must end up current or the call
// throws; other outdated stripes are repaired along the way, and their failure only leaves them
// out of the commit. An empty list therefore demands nothing but still repairs what it can.
void CodedSegment::CatchUpUnmutexed(const std::vector<int32_t>& stripes_to_catchup,
                                    bool maintenance) {
  ec_state_holder_.CheckReadable();
  repair_in_progress_ = true;
  ScopeGuard clear_repair([this] { repair_in_progress_ = false; });
  for (int32_t stripe : stripes_to_catchup) {
    // Checked for the whole list before anything is written, so a stripe that cannot be reached
    // fails the call without a half-done repair.
    if (!ec_state_holder_.IsStripeAvailable(stripe)) {
      throw EcErrorException("Stripe " + std::to_string(stripe) + " of file " + global_file_id_ +
                                 " is unavailable or lost",
                             EAGAIN, jni::JniEcError::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE);
    }
  }
  // With nothing outdated the call ends here, before any request for sizes and without counting a
  // catch-up.
  if (!ec_state_holder_.NeedsCatchUp()) return;
  clientErasureCodingCatchedupSegments.Increment();

  std::vector<pbrpc::OSDWriteResponse> sizes;
  std::vector<bool> ungraceful;
  std::vector<bool> answered;
  // Fetches fresh sizes, since the comparison below decides on resets and truncates. The commit id
  // and the size record are read after it, so they reflect what the fetch brought in.
  RetrieveFileSizeAndEcStateFromStorage(&sizes, &ungraceful, &answered);
  // Kept from before the repair, so that the mark at the end names the layout the work was done on
  // and not one installed meanwhile.
  const int64_t layout_version = stripes_[0]->GetBaseFile()->GetLayoutVersion();
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  const FileSizeRecord record = GetFileSizeRecord();
  const int64_t size = record.logical_size_in_bytes();
  const int64_t truncate_epoch = record.truncate_epoch();

  // The two sets must stay disjoint: whatever enters the failures is erased here, and a check
  // before the commit enforces it. A failed stripe in the commit would be recorded as current
  // without its data.
  std::unordered_set<int> stripes_to_commit;
  std::unordered_set<int> stripes_with_failures;
  for (int32_t i = 0; i < static_cast<int32_t>(stripes_.size()); ++i) {
    if (ec_state_holder_.IsStripeOutdated(i)) stripes_to_commit.insert(i);
    const int64_t expected = stripes_[static_cast<size_t>(i)]->GetStripeSize(size);
    const pbrpc::OSDWriteResponse& answer = sizes[static_cast<size_t>(i)];
    // A stripe whose size fetch failed reported nothing (an empty answer at epoch 0) and may
    // well be HEALTHY and current: only a stripe that answered is reset for another epoch.
    if (answered[static_cast<size_t>(i)] && answer.truncate_epoch() != truncate_epoch) {
      int32_t result = EcIOResponse::NONE;
      ResetStripeForRebuild(i, truncate_epoch, &result);
      if (result != EcIOResponse::SUCCESS) {
        stripes_with_failures.insert(i);
        stripes_to_commit.erase(i);
      }
      // Marked whether or not the reset succeeded, since content from another epoch must not count
      // as current. After a failure the stripe is also kept out of the repair of the rows and out
      // of the commit.
      ec_state_holder_.MarkEmptyAndOutdated(i);
    } else if (expected < answer.size_in_bytes()) {
      TruncateOnCatchup(i, expected, truncate_epoch, commit_id, &stripes_to_commit,
                        &stripes_with_failures);
    }
  }

  // Planned after the resets and truncates, as both change which objects the state shows as
  // missing.
  const CatchUpRepairPlan plan = ec_state_holder_.GetCatchUpRepairPlan(size);
  for (const auto& [row, entry] : plan) {
    std::vector<int32_t> row_stripes;
    for (int32_t stripe : entry) {
      // Failures gathered so far are dropped, including those from earlier rows, so a stripe that
      // failed once is not written again.
      if (stripes_with_failures.count(stripe) == 0) row_stripes.push_back(stripe);
    }
    // Done before the commit id is looked at, so a stripe whose planned row has no committed
    // object still takes part in the commit.
    for (int32_t stripe : row_stripes) stripes_to_commit.insert(stripe);
    const int64_t row_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    if (row_commit_id <= 0) continue;
    // Under the segment mutex: no wait for a flush-and-commit, which takes it to commit.
    CodingRow* coding_row = coding_row_manager_.GetOrCreateLockedCodingRow(
        row, maintenance, false, AccessPattern::Sequential, ec_lease_holder_.GetLockOwnerId(),
        true);
    const std::vector<int32_t> failed_stripes =
        coding_row->RecoverRow(row_stripes, stripes_to_catchup, size, row_commit_id, stripes_);
    // Stripes returned as failed may only be ones that were not asked for. A requested stripe that
    // cannot be recovered is expected to make RecoverRow throw, so finding one here is a broken
    // invariant.
    CHECK(std::none_of(failed_stripes.begin(), failed_stripes.end(),
                       [&stripes_to_catchup](int32_t stripe) {
                         return ListsStripe(stripes_to_catchup, stripe);
                       }))
        << "std::none_of( failed_stripes.begin(), failed_stripes.end(), [stripes_to_catchup] "
           "(stripe_t stripe) -> bool { return std::find(stripes_to_catchup.cbegin(), "
           "stripes_to_catchup.cend(), stripe) != stripes_to_catchup.cend(); }) "
        << CatchUpStripeText(stripes_to_catchup);
    for (int32_t stripe : failed_stripes) {
      stripes_with_failures.insert(stripe);
      // One failed row is enough to keep a stripe outdated, even if its earlier rows were
      // repaired.
      stripes_to_commit.erase(stripe);
    }
  }

  const std::vector<int> to_commit(stripes_to_commit.begin(), stripes_to_commit.end());
  CHECK(std::none_of(to_commit.begin(), to_commit.end(),
                     [&stripes_with_failures](int stripe) {
                       return stripes_with_failures.count(stripe) > 0;
                     }))
      << "std::none_of( stripes_to_commit.begin(), stripes_to_commit.end(), "
         "[stripes_with_failures] (stripe_t stripe) -> bool { return "
         "stripes_with_failures.count(stripe) > 0; }) to commit: "
      << CatchUpStripeText(to_commit) << ", failed: "
      << CatchUpStripeText(std::vector<int>(stripes_with_failures.begin(), stripes_with_failures.end()));
  // With no stripe left there is nothing to commit; the check below still reports a requested
  // stripe that is not current.
  if (!to_commit.empty()) {
    CommitEcStateToStorage(to_commit, commit_id, static_cast<int32_t>(to_commit.size()), true,
                           true);
  }
  for (int32_t stripe : stripes_to_catchup) {
    // The repair may have ended without an exception and still have left a requested stripe
    // behind, for instance after a failed reset. EAGAIN lets the caller try the whole catch-up
    // again.
    if (!ec_state_holder_.IsStripeCurrent(stripe)) {
      throw EcErrorException("Stripe not healthy after catchup", EAGAIN,
                             jni::JniEcError::CATCHUP_DID_NOT_YIELD_HEALTHY);
    }
  }
  // Tested on the whole segment, not just on the requested stripes: if another one is still
  // outdated, the segment is not reported as caught up.
  if (!ec_state_holder_.NeedsCatchUp() && file_size_updater_ != nullptr) {
    file_size_updater_->MarkSegmentCaughtUp(segment_start_offset_, layout_version);
  }
}

// Client errors are not thrown but turned into `*result`, so the callers choose the outcome: the
// rebuild throws with a matching errno, the catch-up goes on without the stripe.
void CodedSegment::ResetStripeForRebuild(int32_t stripe, int64_t truncate_epoch,
                                         int32_t* result) {
  const std::string head = "ResetStripeForRebuild for " + global_file_id_ +
                           " failed. Stripe_no: " + std::to_string(stripe) + ": ";
  try {
    GetObjectCacheIO(stripe)->ResetStripeForRebuild(ec_lease_holder_.GetLockOwnerId(),
                                                    truncate_epoch);
    *result = EcIOResponse::SUCCESS;
  } catch (const NorvaneException& e) {
    // The class of the error sets both the log text and the result. No retry happens in this
    // method; a result of RETRY leads the rebuild to throw EAGAIN.
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kReset, e);
    switch (meaning) {
      case StripeErrorMeaning::kFailed:
        LOG(INFO) << head << e.what() << " --> Consider stripe as lost.";
        break;
      case StripeErrorMeaning::kLost:
        LOG(INFO) << "ResetStripeForRebuild failed on lost stripe " << stripe << ", "
                  << global_file_id_ << " " << ShortState();
        break;
      case StripeErrorMeaning::kFileDeleted:
        break;
      case StripeErrorMeaning::kUnexpected:
        // An errno the reset does not expect leaves the stripe out of the rebuild.
        LOG(ERROR) << "ResetStripeForRebuild for " << global_file_id_
                   << " failed unexpectedly. Stripe_no: " << stripe << ": " << e.what();
        *result = EcIOResponse::FAILED;
        return;
      case StripeErrorMeaning::kRenewLease:
        // The lease holder renews no lost stripe: it is left out of the rebuild.
        if (ec_state_holder_.IsStripeLost(stripe)) {
          *result = EcIOResponse::FAILED;
          return;
        }
        // The renewal is requested for a later attempt; this one still ends as a stripe to be
        // retried, through the default case.
        ec_lease_holder_.RequestRenewal(stripe);
        [[fallthrough]];
      default:
        LOG(INFO) << head << e.what() << " --> Stripe is retried.";
        break;
    }
    *result = EcIOResponse::AfterError(meaning, EcIOResponse::RETRY);
  }
}

// Cuts a stripe that is longer than its share. Failures are not thrown: the stripe moves from the
// commit set to the failures and the catch-up continues with the others.
void CodedSegment::TruncateOnCatchup(int32_t stripe, int64_t new_stripe_size,
                                     int64_t truncate_epoch, int64_t target_commit_id,
                                     std::unordered_set<int>* to_commit,
                                     std::unordered_set<int>* with_failures) {
  ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, false);
  try {
    GetObjectCacheIO(stripe)->TruncateEcStripe(new_stripe_size, truncate_epoch, target_commit_id,
                                               true, &ec_state_holder_,
                                               ec_lease_holder_.GetLockOwnerId());
    // Asked before ReflectStripeTruncate changes the state. A current stripe has to be added
    // because its truncate needs committing too; outdated ones were put into the set by the
    // caller.
    if (ec_state_holder_.IsStripeCurrent(stripe)) to_commit->insert(stripe);
    ec_state_holder_.ReflectStripeTruncate(stripe, new_stripe_size, target_commit_id);
  } catch (const NorvaneException& e) {
    LOG(INFO) << "TruncateOnCatchup on " << global_file_id_ << ", stripe_no " << stripe
              << ", new stripe size " << new_stripe_size << ", target_commit_id "
              << target_commit_id << " failed. " << e.what() << " " << ShortState();
    with_failures->insert(stripe);
    to_commit->erase(stripe);
    // Records what the error says about the stripe, so the repair plan made afterwards sees its
    // new state.
    ec_state_holder_.MarkAfterStripeError(
        stripe, ClassifyStripeError(StripeOperation::kCatchUpTruncate, e));
  }
}

}  // namespace norvane
