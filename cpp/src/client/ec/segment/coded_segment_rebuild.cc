// The rebuild state of a coded segment and the rebuild of single objects and of whole stripes.

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/segment/coded_segment.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/trace.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Reports which stripes of a segment are healthy and rebuilds stripes or single rows from the
// stripes that remain. Work that serves a request is handed to a run bounded by the request's
// deadline, which calls the same method again as background work; that call takes the repair
// lease. RebuildObject then recovers one row directly, while RebuildStripes enters the segment
// section and has RebuildStripesUnmutexed reset each stripe, mark it outdated and let
// CatchUpUnmutexed fill it. The order lease, section, reset, mark, catch-up must be kept. The
// errno of a failure steers the caller: EAGAIN marks one worth a retry.
std::string RebuildStripeText(const std::vector<int32_t>& stripes) {
  std::string text;
  for (int32_t stripe : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

// A TOO_MANY_STRIPES_UNAVAILABLE failure is transient while no more than `parity` stripes are
// lost: it is passed on with EAGAIN so that the caller retries.
void RethrowUnavailableAsTransient(const EcErrorException& e, int32_t parity, int32_t lost) {
  // With parity 2, a failure with 2 lost stripes leaves as EAGAIN; with 3 lost the function just
  // returns. Callers therefore follow it with a bare `throw`, which passes the original exception
  // on.
  if (e.GetEcErrorCode() == jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE &&
      e.GetErrno() != EAGAIN && parity >= lost) {
    throw EcErrorException(e.what(), EAGAIN, e.GetEcErrorCode());
  }
}

}  // namespace

// Accepts the numbers 0 to stripes_.size() - 1, so 0 to 4 for a segment of 5 stripes, and throws
// EINVAL at the first number outside. An empty list and duplicates pass.
void CodedSegment::CheckStripeNumbers(const std::vector<int32_t>& stripes,
                                      const char* operation) const {
  for (int32_t stripe : stripes) {
    if (stripe < 0 || stripe >= static_cast<int32_t>(stripes_.size())) {
      throw PosixErrorException(std::string(operation) + ": no stripe " + std::to_string(stripe) +
                                    " in a segment of " + std::to_string(stripes_.size()) +
                                    " stripes of " + global_file_id_,
                                EINVAL);
    }
  }
}

// Answers with or without the lease. With a valid lease it may first restore the segment; without
// one it reads the EC state from storage and reports from that, changing nothing on the stripes
// itself.
void CodedSegment::GetRebuildState(jni::EcRebuildState* state) {
  // For a request: within its deadline, the rest in the background (the run calls this again
  // as background work); a restore must not be cut between its retries.
  if (ServesRequest()) {
    GetRebuildStateWithinDeadline(state);
    return;
  }
  state->set_required_number_of_stripes(data_blocks_);
  std::vector<pbrpc::OSDWriteResponse> sizes(stripes_.size());
  std::optional<EcLeaseReference> reference;
  try {
    reference.emplace(ec_lease_holder_.TryAcquireFastLease(true, &sizes));
    reference->SetReleaseWhenUnreferenced(true);
  } catch (const EcErrorException& e) {
    // A lease held elsewhere does not end the call: `reference` stays empty and the branch for an
    // invalid lease below reads the state instead. EPERM from the acquisition is let through the
    // same way.
    if (e.GetEcErrorCode() != jni::JniEcError::LEASE_LOCKED) throw;
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == EAGAIN) throw;
    if (e.GetErrno() != EPERM) {
      LOG(ERROR) << "Unexpected error during getRebuildState of " << global_file_id_ << ": "
                 << e.what();
      throw EcErrorException(e.what(), EIO, jni::JniEcError::INCOMPLETE_REPAIR);
    }
  }
  try {
    // Only the lease holder may restore, so the restore sits in this branch. It needs the segment
    // section, which is entered just for it and left before the stripes are listed.
    if (ec_lease_holder_.IsLeaseValid()) {
      ec_state_holder_.ThrowIfTooManyStripesLost(false);
      if (ec_state_holder_.NeedsRestore()) {
        const SegmentSection section(this);
        RestoreUnmutexed(&sizes);
      }
    } else {
      UpdateEcState();
      // An unreadable segment first gets the more specific error if too many stripes are lost;
      // otherwise it is reported with EAGAIN, as its stripes may become healthy again.
      if (!ec_state_holder_.CanRead()) {
        ec_state_holder_.ThrowIfTooManyStripesLost(false);
        throw EcErrorException("Cannot read " + global_file_id_ + " for repair.", EAGAIN,
                               jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
      }
    }
    for (int32_t i = 0; i < static_cast<int32_t>(stripes_.size()); ++i) {
      // A stripe that is neither healthy nor unknown appears nowhere in the answer: the caller
      // finds it by its absence from the healthy list. An unknown one merely sets the flag.
      if (ec_state_holder_.IsStripeHealthy(i)) {
        state->add_healthy_stripes(i);
      } else if (ec_state_holder_.IsStripeUnknown(i)) {
        state->set_has_unavailable_stripes(true);
      }
    }
  } catch (const EcErrorException& e) {
    if (e.GetErrno() == EPERM) {
      LOG(ERROR) << "GetRebuildState for " << global_file_id_ << " failed with error: "
                 << e.what();
      throw;
    }
    // EAGAIN stays as it is for a retry. Any other errno becomes EPERM below, while the EC error
    // code is kept so that the cause can still be told.
    if (e.GetErrno() == EAGAIN) throw;
    LOG(ERROR) << "GetRebuildState for " << global_file_id_
               << " failed with unexpected error: " << e.what();
    throw EcErrorException(e.what(), EPERM, e.GetEcErrorCode());
  }
}

void CodedSegment::RebuildObject(int64_t object_no, const std::vector<int32_t>& stripes) {
  TraceScope trace("CodingRowManager::RebuildObject::begin",
                   "CodingRowManager::RebuildObject::end");
  // Arguments are checked before the hand-over, so a bad stripe or object number fails the request
  // itself and not a background run.
  CheckStripeNumbers(stripes, "RebuildObject");
  if (object_no < 0) {
    throw PosixErrorException("RebuildObject: no object " + std::to_string(object_no) + " in " +
                                  global_file_id_,
                              EINVAL);
  }
  if (ServesRequest()) {
    // The lambda captures the stripe list by value, since the run can outlast the request and with
    // it the caller's vector.
    RunMaintenanceWithinDeadline(
        "rebuild of object " + std::to_string(object_no) + " of stripes [" +
            RebuildStripeText(stripes) + "]",
        "CodedSegment::RebuildObject",
        [this, object_no, stripes](MaintenanceRun*) { RebuildObject(object_no, stripes); });
    return;
  }
  try {
    EcLeaseReference reference = GetRepairLease();
    ec_state_holder_.CheckReadable();
    const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
    // Recovering a single row reads the other stripes as sources, so a segment with outdated
    // stripes is refused here and has to be caught up first.
    if (ec_state_holder_.NeedsCatchUp()) throw PosixErrorException("File needs catchup", EPERM);
    try {
      const int64_t commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(object_no);
      // No positive commit id means that no object of this row was committed, so there is nothing
      // to recover and the call succeeds.
      if (commit_id <= 0) return;
      std::vector<int32_t> sorted = stripes;
      std::sort(sorted.begin(), sorted.end());
      // GetRepairLease has left its section again, so none is held here. That is why the last
      // argument, which the catch-up passes to avoid waiting for a flush-and-commit, is left out.
      CodingRow* row = coding_row_manager_.GetOrCreateLockedCodingRow(
          object_no, true, false, AccessPattern::Sequential, ec_lease_holder_.GetLockOwnerId());
      row->RecoverRow(sorted, sorted, size, commit_id, stripes_);
    } catch (const EcErrorException& e) {
      RethrowUnavailableAsTransient(e, coding_blocks_, ec_state_holder_.GetNumLostStripes());
      throw;
    }
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == EPERM) {
      LOG(ERROR) << "RebuildObject for " << global_file_id_ << " failed with error: "
                 << e.what();
    }
    throw;
  }
}

void CodedSegment::RebuildStripes(const std::vector<int32_t>& stripes) {
  CheckStripeNumbers(stripes, "RebuildStripes");
  // Parity bounds how many stripes can be missing at once: with 2 parity blocks a list of 2 passes
  // and a list of 3 is refused before any stripe is touched. Duplicates count as well.
  if (coding_blocks_ < static_cast<int32_t>(stripes.size())) {
    const std::string text =
        "Cannot rebuild stripes of file " + global_file_id_ + "Asked to repair " +
        std::to_string(stripes.size()) + " stripes, but only " + std::to_string(coding_blocks_) +
        " parity blocks are available." +
        " Please make sure that all devices and services are available and " +
        " run according maintenance tasks.";
    LOG(ERROR) << text;
    throw EcErrorException(text, EIO, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  // Must precede the work below, because RebuildStripesUnmutexed treats an empty list as a broken
  // precondition.
  if (stripes.empty()) return;
  if (ServesRequest()) {
    RunMaintenanceWithinDeadline("rebuild of stripes [" + RebuildStripeText(stripes) + "]",
                                 "CodedSegment::RebuildStripes",
                                 [this, stripes](MaintenanceRun*) { RebuildStripes(stripes); });
    return;
  }
  TraceScope trace("CodingRowManager::RebuildStripes::begin",
                   "CodingRowManager::RebuildStripes::end");
  try {
    // A maintenance call on a segment opened for reading is refused, not fatal: it comes from
    // outside.
    CHECK_OR_THROW(is_writeable()) << "Crashing as segment is not writable for RebuildStripes";
    repair_in_progress_ = true;
    // Cleared on every way out: the restores and catch-ups inside clear it too, but not the
    // paths that end before them, and a flag left set would keep the file's own writes from
    // stamping its modification time.
    ScopeGuard clear_repair([this] { repair_in_progress_ = false; });
    // The lease comes before the section because GetRepairLease enters a section of its own. On
    // the way out the locals go in reverse: section, lease reference, then the repair flag.
    EcLeaseReference reference = GetRepairLease();
    const SegmentSection section(this);
    std::vector<int32_t> without_objects;
    std::vector<int32_t> with_objects;
    for (int32_t stripe : stripes) {
      // Stripes without objects lose nothing by a reset and are rebuilt together. The others go
      // one by one, so that while one is emptied the rest still hold their objects as sources. For
      // {1,3,4} with 3 empty the calls are {3}, {1}, {4}.
      if (ec_state_holder_.GetObjectCommitIdsForStripe(stripe).empty()) {
        without_objects.push_back(stripe);
      } else {
        with_objects.push_back(stripe);
      }
    }
    if (!without_objects.empty()) RebuildStripesUnmutexed(without_objects, true);
    for (int32_t stripe : with_objects) RebuildStripesUnmutexed({stripe}, true);
  } catch (const PosixErrorException& e) {
    if (e.GetErrno() == EPERM) {
      LOG(ERROR) << "RebuildStripes for " << global_file_id_ << " failed with error: "
                 << e.what();
    }
    throw;
  }
}

// The caller holds the lease and the segment section and passes at least one stripe. Each listed
// stripe is emptied before it is filled, so the check for enough sources has to come before the
// first reset.
void CodedSegment::RebuildStripesUnmutexed(const std::vector<int32_t>& stripes_to_rebuild,
                                           bool maintenance) {
  CHECK(!stripes_to_rebuild.empty()) << "!stripes_to_rebuild.empty()";
  // Commit id 0 means nothing was ever committed to the stripes that remain. For an empty file
  // there is nothing to rebuild; if the file has a size, its data is gone and a retry cannot help.
  if (ec_state_holder_.GetCurrentCommitId() == 0) {
    CHECK(!ec_state_holder_.HasDirtyStripe())
        << "File was not restored " << global_file_id_ << " " << ec_state_holder_.DebugString();
    if (GetFileSizeRecord().logical_size_in_bytes() > 0) {
      throw EcErrorException("None of the remaining stripes contains data", EPERM,
                             jni::JniEcError::TOO_MANY_STRIPES_LOST);
    }
    return;
  }
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  ec_state_holder_.CheckReadable();
  // Outdated stripes do not count as sources yet, so they are caught up first and the question is
  // asked once more. Nothing has been reset at this point, so failing here leaves the stripes to
  // rebuild as they were.
  if (!ec_state_holder_.HasEnoughStripesToRepair(stripes_to_rebuild)) {
    std::vector<int32_t> outdated;
    for (int32_t i = 0; i < static_cast<int32_t>(stripes_.size()); ++i) {
      if (ec_state_holder_.IsStripeOutdated(i)) outdated.push_back(i);
    }
    CatchUpUnmutexed(outdated, true);
    if (!ec_state_holder_.HasEnoughStripesToRepair(stripes_to_rebuild)) {
      const std::string text =
          "Cannot rebuild stripes " + RebuildStripeText(stripes_to_rebuild) + " of file " + global_file_id_ +
          " Not enough healthy stripes available for " + "repair: " + ShortState() +
          " Please make sure that all devices and services are available and " +
          " run according maintenance tasks.";
      LOG(ERROR) << text;
      // With 2 parity blocks, 3 lost stripes give EPERM, since the data cannot be recovered; with
      // 2 or fewer, the missing sources may come back and EAGAIN asks for a retry.
      throw EcErrorException(text,
                             ec_state_holder_.GetNumLostStripes() > coding_blocks_ ? EPERM : EAGAIN,
                             jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
    }
  }
  const int64_t truncate_epoch = GetFileSizeRecord().truncate_epoch();
  for (int32_t stripe : stripes_to_rebuild) {
    int32_t result = EcIOResponse::NONE;
    ResetStripeForRebuild(stripe, truncate_epoch, &result);
    if (result == EcIOResponse::SUCCESS) {
      // The catch-up plans from the EC state, so the state has to show the reset stripe as empty,
      // or its rows would not be planned for repair.
      ec_state_holder_.MarkEmptyAndOutdated(stripe);
      continue;
    }
    // Results not named below, RETRY among them, keep EAGAIN. A throw in the middle of the list
    // leaves the stripes already reset marked as outdated, so a later catch-up can fill them.
    int32_t error = EAGAIN;
    if (result == EcIOResponse::FAILED || result == EcIOResponse::STRIPE_LOST) error = EPERM;
    if (result == EcIOResponse::FILE_NOT_FOUND) error = ENOENT;
    throw EcErrorException("Could not truncate stripe " + std::to_string(stripe) +
                               " for rebuild on file " + global_file_id_ + " " + ShortState(),
                           error, jni::JniEcError::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE);
  }
  try {
    CatchUpUnmutexed(stripes_to_rebuild, maintenance);
  } catch (const EcErrorException& e) {
    RethrowUnavailableAsTransient(e, coding_blocks_, ec_state_holder_.GetNumLostStripes());
    throw;
  }
}

}  // namespace norvane
