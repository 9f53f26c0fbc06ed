// The consistency check of a coded segment: on demand (it repairs what it finds, and always ends
// with an EcErrorException naming the outcome) and on first access (it disables what it finds).

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/cache/object_cache_io.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/segment/coded_segment.h"
#include "client/io/file_size_record.h"
#include "client/log/logging.h"
#include "client/segment/file_stripe.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Looks for stripes whose stored content does not fit the rest of the segment, by comparing sizes
// and object counts of regenerated stripes and then checking rows. Both entry points share this
// search, which first writes pending rows back and drops the cache. The on-demand check holds the
// repair lease and the segment section, brings the file size up to date, and rebuilds up to as
// many stripes as there is parity. The first-access check rebuilds nothing and marks the stripes
// empty and outdated in the EC state.
constexpr int32_t kNoErrno = pbrpc::POSIX_ERROR_NONE;

// The set is ordered, so the stripes appear in ascending order: {4, 1} gives "Inconsistent
// stripes: 1,4."
std::string InconsistentList(const std::set<int>& found) {
  std::string text = "Inconsistent stripes: ";
  bool first = true;
  for (int stripe : found) {
    if (!first) text += ",";
    text += std::to_string(stripe);
    first = false;
  }
  return text + ".";
}

// Every outcome of a check is an exception; a check that ends otherwise leaves no segment
// unchecked silently.
[[noreturn]] void ThrowUndecided(const std::string& file_id, int64_t segment_start_offset) {
  // Carries no errno, because an undecided result is an outcome of the check and not an I/O
  // failure.
  throw EcErrorException("No inconsistency found for " + file_id + "#" +
                             std::to_string(segment_start_offset) + ". Unclear result",
                         kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_UNDECIDED);
}

}  // namespace

// Never returns normally. A caller learns the outcome from the error code of the EcErrorException,
// including the outcome of a successful repair.
void CodedSegment::CheckConsistencyAndRepair(int64_t ctime_at_open_s,
                                             const std::vector<int64_t>& replica_set_versions) {
  // The versions come from the file layout the metadata service sent.
  if (replica_set_versions.size() != stripes_.size()) {
    // Refused here as a bad argument, since PerformConsistencyCheck would fail a CHECK on the same
    // mismatch.
    throw PosixErrorException("CheckConsistencyAndRepair: the layout of " + global_file_id_ +
                                  " names " + std::to_string(replica_set_versions.size()) +
                                  " stripes for a segment of " + std::to_string(stripes_.size()),
                              EINVAL);
  }
  // For a request: within its deadline, the rest in the background (the run calls this again
  // as background work). A check reads every row of the segment: on a large file
  // it may well outlast one request, and the request sent again takes its outcome.
  if (ServesRequest()) {
    // Names the run by its arguments, so that a repeated request finds its own run and one with
    // other versions does not. A ctime of 100 and versions 1 and 2 give "consistency check at 100
    // of versions [1,2]".
    std::string key = "consistency check at " + std::to_string(ctime_at_open_s) + " of versions [";
    for (size_t i = 0; i < replica_set_versions.size(); ++i) {
      key += (i == 0 ? "" : ",") + std::to_string(replica_set_versions[i]);
    }
    // The lambda copies the versions, because the run can outlast the request that owns the
    // vector.
    RunMaintenanceWithinDeadline(key + "]", "CodedSegment::CheckConsistencyAndRepair",
                                 [this, ctime_at_open_s, replica_set_versions](MaintenanceRun*) {
                                   CheckConsistencyAndRepair(ctime_at_open_s, replica_set_versions);
                                 });
    // The run ends with the exception that names its outcome, which the call above threw.
    ThrowUndecided(global_file_id_, segment_start_offset_);
  }
  EcLeaseReference reference = GetRepairLease();
  // Every stripe has to be reachable, or the check would blame a stripe for being away. EAGAIN
  // tells the caller to try again later.
  if (ec_state_holder_.GetAvailableStripes().size() < stripes_.size()) {
    throw EcErrorException(
        "Skipping consistency check for " + global_file_id_ + " as there are stripes unavailable",
        EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
  }
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  // Held until the method ends, so the search and the rebuild both run under it.
  const SegmentSection section(this);
  const pbrpc::OSDWriteResponse latest = GetLatestFileSize();
  FileSizeRecord record;
  record.set_logical_size_in_bytes(latest.size_in_bytes());
  record.set_truncate_epoch(latest.truncate_epoch());
  // Has to precede the check, which derives the number of rows and the expected size of each
  // stripe from the file size record.
  PropagateFileSizeRecordToStripes(record);
  try {
    PerformConsistencyCheck(ctime_at_open_s, true, replica_set_versions);
  } catch (const EcErrorException& e) {
    // Skipped segments and EAGAIN are ordinary results and stay out of the log. A repair or an
    // inconsistency is logged, and all of them are passed on.
    if (e.GetEcErrorCode() != jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED &&
        e.GetErrno() != EAGAIN) {
      LOG(WARNING) << "EC consistency check on " << global_file_id_ << "#"
                   << segment_start_offset_ << " returned: " << e.what();
    }
    throw;
  }
  // A fallback: with repair set, PerformConsistencyCheck leaves by exception on each of its paths.
  ThrowUndecided(global_file_id_, segment_start_offset_);
}

// Returns the stripes found only if repair is false and they are few enough to rebuild. Every
// other outcome is thrown. The caller must have initialized the EC state.
std::set<int> CodedSegment::PerformConsistencyCheck(
    int64_t ctime_s, bool repair, const std::vector<int64_t>& replica_set_versions) {
  CHECK(static_cast<int32_t>(replica_set_versions.size()) == data_blocks_ + coding_blocks_)
      << "PerformConsistencyCheck: sz_cast(stripe_replica_set_version.size()) == data_blocks_ + "
         "coding_blocks_";
  CHECK(ec_state_holder_.IsInitialized())
      << "PerformConsistencyCheck: ec_state_holder_.IsInitialized(): Required to call "
         "UpdateEcState before using CatchUp";
  clientErasureCodingConsistencyChecksExecuted.Increment();
  ec_state_holder_.CheckReadable();
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  const std::string label = global_file_id_ + "#" + std::to_string(segment_start_offset_);
  if (ec_state_holder_.GetNumDataStripesWithData(size) == 0) {
    throw EcErrorException("Skipping consistency check for " + label + " as file is too small",
                           kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  }
  int32_t regenerated = 0;
  for (int64_t version : replica_set_versions) {
    // A replica set version above 1 counts as one regenerated stripe, so versions 1, 2, 1, 3 give
    // 2.
    if (static_cast<int32_t>(version) > 1) ++regenerated;
  }
  const int32_t regenerated_by_state = ec_state_holder_.GetNumRegeneratedStripes();
  std::vector<int64_t> rows;
  for (int64_t row = 0; row < ec_state_holder_.GetNumRows(size); ++row) rows.push_back(row);
  // Runs before the regeneration counts are looked at, so damage is reported even for a segment
  // that was never regenerated.
  const std::set<int> found = FindInconsistentStripes(rows, true);
  if (!found.empty()) {
    const std::string list = InconsistentList(found);
    // Parity can replace at most coding_blocks_ stripes. In a 4+2 segment, 3 bad stripes leave 3
    // good ones where 4 are needed to decode, so no rebuild is tried.
    if (static_cast<int32_t>(found.size()) > coding_blocks_) {
      clientErasureCodingConsistencyChecksUnableToRepair.Increment();
      throw EcErrorException("EC consistency check of " + label + " failed. " + list +
                                 " File needs manual inspection. " + ShortState(),
                             kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    if (!repair) return found;
    try {
      // The unmutexed form, because the caller is already inside the segment section.
      RebuildStripesUnmutexed(std::vector<int32_t>(found.begin(), found.end()), false);
    } catch (const NorvaneException& e) {
      clientErasureCodingConsistencyChecksUnableToRepair.Increment();
      // EPERM sets a failed repair apart from the case with too many bad stripes, which has the
      // same EC error code but no errno.
      throw EcErrorException("EC consistency check of " + label + " failed to repair: " +
                                 e.what() + "; " + list + " File needs manual inspection. " +
                                 ShortState(),
                             EPERM, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    } catch (...) {
      // Catches what does not derive from NorvaneException, so that the caller still receives an
      // EcErrorException.
      clientErasureCodingConsistencyChecksUnableToRepair.Increment();
      throw EcErrorException("EC consistency check of " + label +
                                 " failed to repair with unspecified error. " + list +
                                 " File needs manual inspection. " + ShortState(),
                             EPERM, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    clientErasureCodingConsistencyChecksRepaired.Increment();
    // Success is thrown too, as the error code is the only way to tell a repaired segment from an
    // unchanged one.
    throw EcErrorException("EC consistency check repaired " + label + " successfully. " + list,
                           kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_REPAIRED);
  }
  // The smaller count is the one both sources support: if the versions show 2 regenerated stripes
  // and the EC state 1, the tests below use 1.
  const int32_t regenerated_stripes = std::min(regenerated, regenerated_by_state);
  if (regenerated_stripes == 0) {
    throw EcErrorException("File " + label + " was not regenerated. Skipping", kNoErrno,
                           jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  }
  // With 2 parity stripes, 1 regenerated stripe and commit id 1, the segment is skipped. With a
  // later commit id, the modification time decides next.
  if (regenerated_stripes < coding_blocks_ && ec_state_holder_.GetCurrentCommitId() == 1) {
    throw EcErrorException("File " + label +
                               " does not show inconsistency and number of regenerated stripes "
                               "is less than number of parity stripes. Skipping",
                           kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  }
  // Both sides are in seconds, and ctime_s is the value the caller passed in, not one read here.
  if (regenerated_stripes < coding_blocks_ && ctime_s < installTimestamp17582S.Get()) {
    throw EcErrorException("File " + label +
                               " does not show inconsistency and wasn't modified after bug was "
                               "introduced. Skipping",
                           kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  }
  // Left for segments with at least coding_blocks_ regenerated stripes, or with fewer but a later
  // commit and a recent enough change.
  throw EcErrorException("No inconsistency found for " + label + ". Unclear result", kNoErrno,
                         jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_UNDECIDED);
}

// Shared by both checks and needs the segment mutex. It also changes state: incomplete stripes are
// marked in the EC state even when the caller only wants the list.
std::set<int> CodedSegment::FindInconsistentStripes(const std::vector<int64_t>& rows,
                                                    bool for_repair) {
  // Pending rows are written back before the cache is dropped, so that the rows below are read
  // afresh and judged as stored.
  coding_row_manager_.SyncEncodeAll();
  DropCache();
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  const int32_t with_data = ec_state_holder_.GetNumDataStripesWithData(size);
  std::set<int> found;
  if (with_data == 0) return found;
  // Needs at least one healthy stripe beyond those with data, or there is no redundancy to compare
  // with. If 4 stripes hold data, 4 healthy ones throw and 5 go on.
  if (static_cast<int32_t>(ec_state_holder_.GetCurrentHealthyStripes().size()) <= with_data) {
    throw EcErrorException("EC consistency check of file " + global_file_id_ + "#" +
                               std::to_string(segment_start_offset_) +
                               " cannot run. Need at least " + std::to_string(with_data) +
                               " healthy stripes to work. " + " " + ShortState(),
                           kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_UNDECIDED);
  }
  for (int stripe : FindIncompleteStripes(size)) {
    clientErasureCodingConsistencyChecksFoundIncompleteStripe.Increment();
    found.insert(stripe);
    // Marked before any row is read, so the row checks start from a state that no longer takes
    // this stripe as current.
    ec_state_holder_.MarkEmptyAndOutdated(stripe);
  }
  for (int64_t row : rows) {
    // No object of this row has a commit id above 0, so there is nothing to compare.
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) == 0) continue;
    // Under the segment mutex: no wait for a flush-and-commit, which takes it to commit.
    CodingRow* coding_row = coding_row_manager_.GetOrCreateLockedCodingRow(
        row, for_repair, false, AccessPattern::Sequential, ec_lease_holder_.GetLockOwnerId(),
        true);
    // A stripe that is bad in several rows enters the set once, which matters because its size is
    // compared with the parity count.
    for (int32_t stripe : coding_row->CheckRow(size, stripes_)) found.insert(stripe);
  }
  if (!found.empty()) clientErasureCodingConsistencyChecksInconsistencyDetected.Increment();
  return found;
}

// Finds stripes that were regenerated and count as current but hold less or more than their share
// of the segment. It uses only sizes and object counts and reads no data.
std::vector<int> CodedSegment::FindIncompleteStripes(int64_t segment_size) {
  std::vector<int> incomplete;
  for (int32_t stripe = 0; stripe < static_cast<int32_t>(stripes_.size()); ++stripe) {
    if (!ec_state_holder_.IsStripeCurrent(stripe) ||
        !ec_state_holder_.WasStripeRegenerated(stripe)) {
      continue;
    }
    const int64_t share = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(segment_size);
    // Rounds up, so a partly filled last object counts. A share of 300000 bytes in objects of
    // 131072 gives 3, and a share of 0 gives 0.
    const int64_t objects = (share + object_size_ - 1) / object_size_;
    const int64_t local =
        GetObjectCacheIO(stripe)->GetCurrentLocalFileSize().logical_size_in_bytes();
    const int64_t ids =
        static_cast<int64_t>(ec_state_holder_.GetObjectCommitIdsForStripe(stripe).size());
    // Either mismatch is enough. A stripe with all 3 ids but a local size of 262144 instead of
    // 300000 is incomplete.
    if (ids != objects || local != share) incomplete.push_back(stripe);
  }
  return incomplete;
}

// Does nothing unless one of two settings is on. The setting for the full check wins over the one
// for sparse files, which limits the work to rows with missing data objects.
void CodedSegment::MaybeDoConsistencyCheckOnFirstAccess() {
  const bool all_rows = enableEcConsistencyCheckOnFirstAccess.Get();
  if (!all_rows && !enableEcConsistencyCheckOfSparseFiles.Get()) return;
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  std::vector<int64_t> rows;
  if (all_rows) {
    for (int64_t row = 0; row < ec_state_holder_.GetNumRows(size); ++row) rows.push_back(row);
  } else {
    rows = ec_state_holder_.GetRowsWithMissingDataObjects(size);
  }
  // Returns before the search, which would write rows back and drop the cache for nothing.
  if (rows.empty()) return;
  try {
    // The whole search finishes before the first stripe is disabled here. Stripes found incomplete
    // were already marked during the search and are marked again.
    for (int stripe : FindInconsistentStripes(rows, false)) {
      LOG(WARNING) << "Stripe " << stripe << " of " << global_file_id_
                   << " was found to be inconsistent. Disabling.";
      ec_state_holder_.MarkEmptyAndOutdated(stripe);
    }
  } catch (const EcErrorException& e) {
    switch (e.GetEcErrorCode()) {
      case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_UNDECIDED:
      case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED:
        // A check that could not decide must not block the access, so the segment is used as it
        // is.
        return;
      case jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT:
        LOG(ERROR) << e.what();
        // Rethrown as a plain NorvaneException, so the caller sees the text but no longer the EC
        // error code or errno.
        throw NorvaneException(e.what());
      default:
        // Any other EC error also fails the access. Exceptions of other types are not caught here
        // and pass through unchanged.
        LOG(ERROR) << "Unexpected error: " << e.what();
        throw NorvaneException(e.what());
    }
  }
}

}  // namespace norvane
