// The sizes and EC states of a coded segment's stripes: at open, from getEcState, and from the
// size answers that come with a lease.

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/segment/coded_segment.h"
#include "client/ec/stripe_state.h"
#include "client/io/file_size_record.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/segment/file_size_updater_interface.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"

namespace norvane {

namespace {

// The RPC objects of one getEcState request, freed when its completion ends.
struct EcStateCall {
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  RpcControl control;
};

// Records a stripe as never written. Commit id and dirty flag are set again after Clear so that
// they are present fields with the values 0 and false, not merely absent ones.
void MarkUnused(StripeState* record) {
  record->state = StripeState::UNUSED;
  record->ec_state.Clear();
  record->ec_state.set_commit_id(0);
  record->ec_state.set_dirty(false);
}

}  // namespace

// Works under the segment section. Each stripe gets its share of the size directly, because
// PropagateFileSizeRecordToStripes reaches the stripes only when the record is newer than the one
// the segment has. The unnamed flag is ignored, and both output flags, where given, are set to
// false.
void CodedSegment::InitializeFileSize(int64_t size, int64_t truncate_epoch, bool, bool* wrong,
                                      bool* second) {
  const SegmentSection section(this);
  for (const auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse report;
    report.set_size_in_bytes(stripe->GetStripeSize(size));
    report.set_truncate_epoch(truncate_epoch);
    stripe->GetObjectCacheIO()->ApplyStorageFileSize(report);
  }
  FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(truncate_epoch);
  PropagateFileSizeRecordToStripes(record);
  if (HasFileSizeCallback()) {
    // Reporting the size at open is no modification: the pending time stays as it was.
    const int64_t mtime = file_size_updater_ != nullptr ? file_size_updater_->GetMtime() : 0;
    NotifyFileSizeChanged();
    if (file_size_updater_ != nullptr) file_size_updater_->SetMtime(mtime);
  }
  if (wrong != nullptr) *wrong = false;
  if (second != nullptr) *second = false;
}

// A record that is not newer than the segment's own changes nothing, neither here nor in the
// stripes, so late or repeated reports are harmless to send.
void CodedSegment::PropagateFileSizeRecordToStripes(const FileSizeRecord& record) {
  if (!UpdateFileSizeRecordIfNewer(record)) return;
  for (const auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse report;
    report.set_size_in_bytes(stripe->GetStripeSize(record.logical_size_in_bytes()));
    report.set_truncate_epoch(record.truncate_epoch());
    stripe->GetObjectCacheIO()->ApplyStorageFileSize(report);
  }
}

// Sets the state without asking a device: one UNUSED record per stripe goes to the state holder,
// and each stripe's cache takes its file size as known.
void CodedSegment::MarkSegmentAsNew() {
  auto records = std::make_unique<std::vector<StripeState>>(stripes_.size());
  for (StripeState& record : *records) MarkUnused(&record);
  ec_state_holder_.Update(std::move(records));
  for (const auto& stripe : stripes_) stripe->GetObjectCacheIO()->MarkFileSizeInitialized();
}

void CodedSegment::SetFileHasJustBeenCreated() {
  MarkSegmentAsNew();
  BaseSegment::SetFileHasJustBeenCreated();
  BaseSegment::MarkFileSizeInitialized();
}

// For callers outside a section: it goes through a SegmentCallOut before the fetch.
// UpdateEcStateUnmutexed takes the fetch gate alone, for callers such as EnsureReadable that run
// inside a section already.
void CodedSegment::UpdateEcState() {
  const SegmentCallOut call_out(this);
  FetchEcState();
}

void CodedSegment::UpdateEcStateUnmutexed() { FetchEcState(); }

// The scope that holds the gate is the member; the annotations say what it holds.
CodedSegment::EcStateFetch::EcStateFetch(CodedSegment* segment) NO_THREAD_SAFETY_ANALYSIS
    : fetching_(&segment->ec_state_fetch_gate_, CurrentRequestDeadlineMs(), [segment] {
        return "the fetch of the EC state of " + segment->global_file_id_ + "#" +
               std::to_string(segment->segment_start_offset_) + " that another operation runs";
      }) {}

CodedSegment::EcStateFetch::~EcStateFetch() NO_THREAD_SAFETY_ANALYSIS {}

// Runs the change while no fetch is under way. Otherwise a fetch that had asked the stripes before
// the change could merge its older answers over it. The wait has no deadline, so a request that
// runs out of time does not lose the change.
void CodedSegment::RecordEcStateChange(const std::function<void()>& change) {
  const GateScope recording(&ec_state_fetch_gate_, kNoDeadline,
                            [] { return std::string("the fetch of the EC state"); });
  change();
}

// Returns one record per stripe of the segment, indexed by stripe number, whichever stripes were
// asked. With five stripes and the list {1, 3}, five records come back and only those at 1 and 3
// are filled in. Both callers hold an EcStateFetch from before the question until the answers are
// merged.
std::unique_ptr<std::vector<StripeState>> CodedSegment::AskStripesForEcState(
    const std::vector<int>& stripes) {
  // Shared with the answers' callbacks: a request that stops waiting at its deadline leaves the
  // answers still out to land here, and merges nothing.
  struct Fetch {
    explicit Fetch(size_t n) : records(std::make_unique<std::vector<StripeState>>(n)) {}
    std::unique_ptr<std::vector<StripeState>> records;
    ReferenceCount outstanding;
  };
  auto fetch = std::make_shared<Fetch>(stripes_.size());
  // The count goes up before the request goes out, because the callback may run at once, as it
  // does for a file just created. The record pointers stay good since the vector has its full size
  // from the start, and each callback's copy of the shared pointer keeps it alive.
  for (int stripe : stripes) {
    fetch->outstanding.Increase();
    RetrieveEcStateFromStorage(stripe, &fetch->records->at(static_cast<size_t>(stripe)),
                               [fetch] { fetch->outstanding.Decrease(); });
  }
  if (!fetch->outstanding.WaitForNoReferencesUntil(CurrentRequestDeadlineMs())) {
    ThrowRequestDeadlineExceeded("the EC state of " + global_file_id_ + "#" +
                                 std::to_string(segment_start_offset_));
  }
  // Moving the records out is sound only here: no callback is outstanding any more that could
  // still write to one.
  return std::move(fetch->records);
}

// The gate is held over both the questions and the merge, so that two fetches cannot merge their
// answers in the wrong order.
void CodedSegment::FetchEcState() {
  const EcStateFetch fetch(this);
  std::vector<int> stripes(stripes_.size());
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = static_cast<int>(i);
  UpdateEcStateFromStripes(AskStripesForEcState(stripes));
}

void CodedSegment::UpdateEcStateFromStripes(std::unique_ptr<std::vector<StripeState>> records) {
  // Read before the update replaces the state. With 7 known and 7 found, kept outcomes stay; with
  // 8 found they are forgotten. A holder without a state counts as -1, so a first fetch that finds
  // commit 0 forgets them too.
  const int64_t known = ec_state_holder_.IsInitialized() ? ec_state_holder_.GetMaxCommitId() : -1;
  ec_state_holder_.Update(std::move(records));
  // Another writer committed meanwhile (another gateway): what a kept outcome answered for may
  // have been written over, and the write sent again must write again.
  if (ec_state_holder_.GetMaxCommitId() != known) hand_off_.ForgetOutcomes();
}

// Asks and merges the listed stripes only; the entries of the others in the returned vector are
// blank and must not be merged, which is why the list is passed along with them.
void CodedSegment::RefreshEcState(const std::vector<int>& stripes) {
  const SegmentCallOut call_out(this);
  const EcStateFetch fetch(this);
  ec_state_holder_.RefreshStripeStates(stripes, *AskStripesForEcState(stripes));
}

// Calls done exactly once, either before returning (a file just created, which needs no request)
// or later from the RPC's callback. The record must stay valid until then, and done must not be
// empty, since AskStripesForEcState counts on it to end its wait.
void CodedSegment::RetrieveEcStateFromStorage(int32_t stripe, StripeState* record,
                                              std::function<void()> done) {
  CHECK(done) << "RetrieveEcStateFromStorage: callback";
  BaseFile* base_file = stripes_[static_cast<size_t>(stripe)]->GetBaseFile();
  if (base_file->FileHasJustBeenCreated()) {
    MarkUnused(record);
    done();
    return;
  }
  auto* call = new EcStateCall();
  call->request.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  // A single attempt: a device that does not answer becomes an error state of its stripe, and the
  // gates above do the waiting and asking again.
  call->control.SetRetryMode(kRpcRetryNever);
  const ObjectCacheIO* cache = base_file->GetObjectCacheIO();
  if (cache != nullptr && cache->config() != nullptr) {
    call->control.SetPriority(cache->config()->rpc_priority());
  }
  // Set before the request is sent, as the answer may arrive before getEcState returns. From then
  // on the callback owns the call object.
  call->control.SetCallback(
      [call, record, done = std::move(done)] {
        const std::unique_ptr<EcStateCall> owned(call);
        if (call->control.GetResponse(&call->response)) {
          record->ec_state = call->response.get_ec_state_response().ec_state();
          // A stripe that was closed ungracefully did answer, but it may lack the last writes, so
          // it does not count as healthy.
          record->state = record->ec_state.ungracefully_closed() ? StripeState::OUTDATED
                                                                 : StripeState::HEALTHY;
        } else {
          record->state = StripeState::AfterError(
              ClassifyStripeError(StripeOperation::kStateFetch, call->control.error()));
        }
        // Comes after the record is complete: the waiting thread may take the records as soon as
        // the count reaches zero.
        done();
      },
      "CodedSegment::FinishRetrieveEcStateFromStorage");
  base_file->GetClient()->getEcState(&call->control, &call->request, &call->response);
}

// Takes one answer per stripe, in stripe order, and needs an initialized EC state to know which
// answers count. EnsureWriteableOrFail passes the answers that came with the lease. Both paths end
// by notifying of the size, even if the record turned out not to be newer.
void CodedSegment::ApplyFileSizeUpdates(
    const std::vector<pbrpc::OSDWriteResponse>& file_size_updates) {
  CHECK(file_size_updates.size() == stripes_.size())
      << "ApplyFileSizeUpdates: file_size_updates.size() == stripes_.size()";
  CHECK(ec_state_holder_.IsInitialized()) << "ApplyFileSizeUpdates: ec_state_holder_.IsInitialized()";
  if (ec_state_holder_.HasUnhealthyDataStripe()) {
    // The stripes' answers cannot give the size: the metadata service's size counts, asked once
    // per lease.
    const int64_t lease_time = ec_lease_holder_.GetLeaseAcquisitionTime();
    // A stored time of 0 means that nothing was asked yet. With 500 stored, a lease taken at 500
    // asks no more, while one taken at 900 asks once and stores 900.
    if (size_fetch_lease_time_ == 0 || size_fetch_lease_time_ != lease_time) {
      size_fetch_lease_time_ = lease_time;
      const pbrpc::OSDWriteResponse latest = GetLatestFileSize();
      FileSizeRecord record;
      record.set_logical_size_in_bytes(latest.size_in_bytes());
      record.set_truncate_epoch(latest.truncate_epoch());
      PropagateFileSizeRecordToStripes(record);
    }
    NotifyFileSizeChanged();
    return;
  }
  // A copy, so the second loop can mark stripes outdated in the state holder without disturbing
  // its own iteration. Two passes are needed because the highest truncate epoch must be known
  // before any answer can be judged: with epochs 3, 3 and 2 the expected one is 3, and the third
  // stripe is marked.
  const std::vector<int> healthy = ec_state_holder_.GetCurrentHealthyStripes();
  int64_t expected_epoch = 0;
  int64_t size = 0;
  for (int stripe : healthy) {
    const pbrpc::OSDWriteResponse& answer = file_size_updates[static_cast<size_t>(stripe)];
    expected_epoch = std::max<int64_t>(expected_epoch, answer.truncate_epoch());
    const FileStripe& file_stripe = *stripes_[static_cast<size_t>(stripe)];
    // Coding stripes hold parity, so their length says nothing direct about the file's end; only
    // their epoch is used.
    if (!file_stripe.is_coding_stripe()) {
      size = std::max(size, file_stripe.GetSegmentSize(answer.size_in_bytes()));
    }
  }
  for (int stripe : healthy) {
    const pbrpc::OSDWriteResponse& answer = file_size_updates[static_cast<size_t>(stripe)];
    if (answer.truncate_epoch() == expected_epoch) {
      stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO()->ApplyStorageFileSize(answer);
      // The segment's record totals the stripes' allocated sizes once every stripe reported.
      AbsorbStripeAllocatedBytesLocked(stripe, FileSizeRecordFromOsdWriteResponse(answer));
    } else {
      MarkOutdatedTruncateEpoch(stripe, answer.truncate_epoch(), expected_epoch);
    }
  }
  // Asked for after the loop above, which may have marked more stripes. Their answers are not
  // used: each gets an empty response in its place.
  for (int stripe : ec_state_holder_.GetCurrentUnhealthyStripes()) {
    stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO()->ApplyStorageFileSize(
        pbrpc::OSDWriteResponse());
  }
  // Starts from the segment's current record, after the stripes' allocated sizes were absorbed, so
  // that fields other than size and epoch are carried over.
  FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(expected_epoch);
  PropagateFileSizeRecordToStripes(record);
  NotifyFileSizeChanged();
}

// A stripe whose epoch is behind that of its peers missed a truncate, so it may still hold data
// that the file has since cut off.
void CodedSegment::MarkOutdatedTruncateEpoch(int stripe, int64_t epoch, int64_t expected) {
  LOG(ERROR) << "Stripe " << stripe << " of file " << global_file_id_
             << " has outdated truncate epoch " << epoch << " (expected: " << expected << "). "
             << "Marked as empty and outdated. Scrub/Catchup required.";
  ec_state_holder_.MarkEmptyAndOutdated(stripe);
}

// The result is no success flag: true means only that the stripe holds a written state and was
// closed ungracefully. A failed request, a healthy stripe and an unused one all return false, and
// the record tells them apart.
bool CodedSegment::RetrieveFileSizeOfStripe(int32_t stripe, StripeState* record,
                                            pbrpc::OSDWriteResponse* size) {
  BaseFile* base_file = stripes_[static_cast<size_t>(stripe)]->GetBaseFile();
  ObjectCacheIO* cache = base_file->GetObjectCacheIO();
  size->Clear();
  if (base_file->FileHasJustBeenCreated()) {
    MarkUnused(record);
    return false;
  }
  ScopedRpcRetryMode never(kRpcRetryNever, true);
  osd::StorageServiceRequest request;
  request.mutable_get_file_size_request();
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetRetryMode(kRpcRetryNever);
  if (cache != nullptr && cache->config() != nullptr) {
    control.SetPriority(cache->config()->rpc_priority());
  }
  try {
    base_file->GetClient()->getFileSize(&control, &request, &response);
    control.Wait();
  } catch (const NorvaneException& e) {
    // The size stays cleared from above, so the caller sees no stale value for a stripe that
    // failed.
    record->state =
        StripeState::AfterError(ClassifyStripeError(StripeOperation::kSizeFetch, e));
    if (cache != nullptr) cache->ApplyStorageFileSize(pbrpc::OSDWriteResponse());
    return false;
  }
  *size = response.file_size_update();
  if (cache != nullptr) cache->ApplyStorageFileSize(*size);
  // Both must be zero: a file that was written and then truncated to nothing has size 0 but a
  // higher epoch, and is not the same as one never written.
  const bool empty = size->size_in_bytes() == 0 && size->truncate_epoch() == 0;
  const bool has_state = response.get_file_size_response().has_ec_state() &&
                         response.get_file_size_response().ec_state().has_dirty();
  const osd::EcState& state = response.get_file_size_response().ec_state();
  // Decides whether the reported state counts. Commit id 5 makes the stripe HEALTHY. Commit 0,
  // clean, size 0 and epoch 0 with no other sign of use gives UNUSED; add the ungraceful flag and
  // it becomes OUTDATED with a true result. Commit 0 and clean but with 4096 bytes is not counted
  // as written and ends as OUTDATED below, with a false result.
  const bool written = has_state && (state.commit_id() != 0 || state.dirty() ||
                                     (empty && (state.ungracefully_closed() ||
                                                state.object_commit_ids_size() > 0)));
  if (written) {
    record->ec_state = state;
    if (state.ungracefully_closed()) {
      record->state = StripeState::OUTDATED;
      return true;
    }
    record->state = StripeState::HEALTHY;
    return false;
  }
  if (empty) {
    MarkUnused(record);
  } else {
    // The stripe has data or a truncate behind it but no usable EC state to say which commit it
    // belongs to.
    record->state = StripeState::OUTDATED;
  }
  return false;
}

// Asks all stripes at once and waits for all of them, then merges their states, reports the
// ungracefully closed ones and marks those with an old truncate epoch. The list of stripes that
// answered is optional and may be null.
void CodedSegment::RetrieveFileSizeAndEcStateFromStorage(
    std::vector<pbrpc::OSDWriteResponse>* sizes, std::vector<bool>* ungraceful,
    std::vector<bool>* answered) {
  const size_t n = stripes_.size();
  sizes->assign(n, pbrpc::OSDWriteResponse());
  ungraceful->assign(n, false);
  auto records = std::make_unique<std::vector<StripeState>>(n);
  // Each task writes only its own elements.
  std::vector<char> flags(n, 0);
  // Held to the end of the function, so that no other fetch or recorded change comes between the
  // answers, their merge and the epoch marks.
  const EcStateFetch fetch(this);
  {
    TaskGroup tasks(GetEcStripesExecutor(), OperationContext::Get());
    for (size_t i = 0; i < n; ++i) {
      tasks.Add(
          "CodedSegment::RetrieveFileSizeAndEcStateFromStorage",
          [this, i, &records, &flags, sizes] {
            // The flags are chars because neighbouring elements of a vector<bool> share a byte,
            // and tasks that set them at the same time would race.
            flags[i] = RetrieveFileSizeOfStripe(static_cast<int32_t>(i), &(*records)[i],
                                                &(*sizes)[i])
                           ? 1
                           : 0;
          },
          0);
    }
    // The tasks write through references to locals of this function, so the results may be read
    // only after they have ended.
    tasks.Join();
  }
  // A copy, because the records move into the state holder below while the later loops still need
  // what each stripe itself answered.
  std::vector<StripeState> states = *records;
  if (answered != nullptr) {
    answered->assign(n, false);
    for (size_t i = 0; i < n; ++i) (*answered)[i] = states[i].IsAvailable();
  }
  UpdateEcStateFromStripes(std::move(records));
  std::string flagged;
  for (size_t i = 0; i < n; ++i) {
    (*ungraceful)[i] = flags[i] != 0;
    if (flags[i] == 0) continue;
    if (!flagged.empty()) flagged += ",";
    flagged += std::to_string(i);
  }
  if (!flagged.empty()) {
    LOG(INFO) << "Retrieving state of " << global_file_id_
              << " revealed ungracefully closed stripes: [" << flagged << "] "
              << ec_state_holder_.DebugString() << " Will be fixed with Restore() on file open,"
              << " or Scrub/CatchUp task.";
  }
  // Done after the merge, which would otherwise replace the marks. Only HEALTHY stripes set the
  // expected epoch or are compared with it; if none is healthy, nothing is marked.
  int64_t expected = 0;
  for (size_t i = 0; i < n; ++i) {
    if (states[i].state == StripeState::HEALTHY) {
      expected = std::max<int64_t>(expected, (*sizes)[i].truncate_epoch());
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (states[i].state == StripeState::HEALTHY && (*sizes)[i].truncate_epoch() != expected) {
      MarkOutdatedTruncateEpoch(static_cast<int>(i), (*sizes)[i].truncate_epoch(), expected);
    }
  }
}

// Gives the size relative to this segment, not to the file. A failure that is neither a deadline
// nor a POSIX error is turned into EAGAIN, which tells the caller that trying again may help.
pbrpc::OSDWriteResponse CodedSegment::GetLatestFileSize() {
  CHECK(file_size_retriever_) << "GetLatestFileSize: file_size_retriever_";
  pbrpc::OSDWriteResponse latest;
  try {
    file_size_retriever_(&latest);
  } catch (const RequestDeadlineExceededException&) {
    // Caught first so that a request running out of time is neither counted as a metadata failure
    // nor turned into EAGAIN.
    throw;
  } catch (const PosixErrorException& e) {
    clientErasureCodingErrorOnGetfileSize.Increment();
    LOG(ERROR) << "Cannot retrieve file size of " << global_file_id_
               << " from metadata service: " << e.what();
    throw;
  } catch (const NorvaneException& e) {
    throw PosixErrorException(
        "Cannot get file size of " + global_file_id_ + " due to transient error: " + e.what(),
        EAGAIN);
  }
  // Cuts the file size to the segment's range. For a segment that starts at 100 with a maximum
  // length of 50, a file of 130 gives 30, one of 200 gives 50 and one of 80 gives 0.
  const int64_t end = segment_start_offset_ + segment_max_length_;
  latest.set_size_in_bytes(
      std::max<int64_t>(0, std::min(latest.size_in_bytes(), end) - segment_start_offset_));
  const FileSizeRecord own = GetFileSizeRecord();
  FileSizeRecord answer;
  answer.set_logical_size_in_bytes(latest.size_in_bytes());
  answer.set_truncate_epoch(latest.truncate_epoch());
  // The service's answer counts only if it is newer. On a tie, or when this client knows of a
  // later size, the segment's own record is returned.
  if (CompareFileSizeRecords(&answer, &own) == 1) return latest;
  pbrpc::OSDWriteResponse result;
  result.set_size_in_bytes(own.logical_size_in_bytes());
  result.set_truncate_epoch(own.truncate_epoch());
  return result;
}

// Runs in EnsureWriteableOrFail once the lease is held and before it looks at whether a restore is
// needed, so stripes recommitted here can count in that choice.
void CodedSegment::RecommitUngracefullyClosedStripes() {
  const std::vector<int> ungraceful = ec_state_holder_.GetUngracefullyClosedStripes();
  if (ungraceful.empty()) return;
  LOG(INFO) << "Opened file " << global_file_id_ << " with ungracefully closed stripes "
            << ShortState();
  std::vector<int> recommit;
  for (int stripe : ungraceful) {
    if (ec_state_holder_.CanRecommitUngracefullyClosedStripe(stripe)) recommit.push_back(stripe);
  }
  if (recommit.empty()) return;
  // Uses the current commit id instead of a new one, and the stripe count passed equals the size
  // of the list, for example 2 for two stripes.
  CommitEcStateToStorage(recommit, ec_state_holder_.GetCurrentCommitId(),
                         static_cast<int32_t>(recommit.size()), true, true);
}

void CodedSegment::ValidateFileSize() {
  // Without a lease reference the call ends quietly. Otherwise the reference lives until the
  // function returns, so it is held while the size record is read and handed on.
  const std::optional<EcLeaseReference> reference = GetRepairLeaseUnlessLocked();
  if (!reference) return;
  if (ec_state_holder_.GetNumHealthyStripes() < data_blocks_ + coding_blocks_) {
    LOG(INFO) << "Cannot validate file size for " << global_file_id_
              << " because not all stripes are healthy and available: " << ShortState();
  }
  if (file_size_sink_ != nullptr) file_size_sink_->HandleNewFileSizeRecord(GetFileSizeRecord());
}

}  // namespace norvane
