// The EC commit of a coded segment: the flush-and-commit section, its asynchronous form, and the
// commit of the EC state to a list of stripes with its quorum rule and retries.

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/stripe_errors.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/segment/coded_segment.h"
#include "client/log/logging.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/segment/base_file.h"
#include "client/segment/file_size_updater_interface.h"
#include "client/segment/file_stripe.h"
#include "client/tasks/task_group.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Writes a coded segment's changed rows back to its stripes and then commits the resulting EC
// state, so that enough stripes agree on one commit id. A flush runs inside the commit gate, takes
// a lease, lets the rows drain and encode, and commits if the state is dirty. The commit sends one
// request per stripe in parallel, gathers the answers in a shared array of response codes and
// compares them with the required count. It then finishes, tries the undecided stripes again after
// a delay, or throws. Errors that callers must see later are stored in the row manager.
constexpr int64_t kNoTaskTimeLimitMs = -1;

// A commit whose own expectations are inconsistent: the stripe cannot be committed now.
class CommitCheckFailed : public NorvaneException {
 public:
  // Thrown and caught within CommitEcStateToStripe, whose handler for it stands before the one for
  // NorvaneException. It therefore skips the error classification and gives FAILED, which is not
  // asked again.
  explicit CommitCheckFailed(const std::string& message) : NorvaneException(message) {}
};

// Config(8, 3) gives "8+3 config. ", with the trailing space because callers append the next
// sentence directly.
std::string Config(int32_t k, int32_t m) {
  return std::to_string(k) + "+" + std::to_string(m) + " config. ";
}

// Starts with a space because it follows ShortState() without a separator in both error texts.
constexpr char kRestoreAdvice[] =
    " Please make sure that all devices and services are available and reopen this file to "
    "restore.";

}  // namespace

// ----- Flush and commit.

// The section holds the commit gate from the constructor to the destructor, except on the
// truncating thread, whose truncate holds it: the annotation says what the scope holds either way.
CodedSegment::CommitSection::CommitSection(CodedSegment* segment, bool release_pending)
    NO_THREAD_SAFETY_ANALYSIS : segment_(segment),
                                release_pending_(release_pending) {
  // The truncating thread leaves entered_ unset, so that the destructor does not leave a gate this
  // object never entered.
  if (segment->truncating_thread_.load() != std::this_thread::get_id()) {
    // A commit handed to the background for a request that stopped waiting does not begin.
    if (!segment->commit_gate_.Enter(RequesterDeadlineMs())) {
      // A constructor that throws gets no destructor call, so the pending count has to go down
      // here. Otherwise WaitForPendingAsyncCommits would keep waiting for a commit that never
      // began.
      if (release_pending) segment->pending_async_commits_.Decrease();
      ThrowRequestDeadlineExceeded("the commit of " + segment->global_file_id_);
    }
    entered_ = true;
  }
  // Set only once the gate is held, so a wait that timed out never reports a commit in progress.
  segment->commit_in_progress_ = true;
}

CodedSegment::CommitSection::~CommitSection() NO_THREAD_SAFETY_ANALYSIS {
  // Cleared while the gate is still held. Cleared after Leave, it could overwrite the true that
  // the next holder has just set.
  segment_->commit_in_progress_ = false;
  if (entered_) segment_->commit_gate_.Leave();
  // Last: the segment may go once no commit is pending.
  if (release_pending_) segment_->pending_async_commits_.Decrease();
}

// Busy means a commit is running or another thread is truncating. A default-constructed thread id
// stands for no truncate, and the truncating thread does not count its own truncate. The two
// atomics are read one after the other, so the answer is only a snapshot.
bool CodedSegment::CommitSectionBusy() const {
  if (commit_in_progress_.load()) return true;
  const std::thread::id truncating = truncating_thread_.load();
  return truncating != std::thread::id() && truncating != std::this_thread::get_id();
}

// For the truncating thread, which already holds the gate and so needs no CommitSection. The guard
// clears the flag on an exception too, and the lease is kept for the rest of the truncate.
void CodedSegment::FlushAndCommitInTruncate() {
  commit_in_progress_ = true;
  const ScopeGuard ended([this] { commit_in_progress_ = false; });
  FlushAndCommitInSection(false, nullptr);
}

// Needs the commit gate held by the caller. A non-null row is one the caller still references:
// every path from here on that gets past the wait for row creations releases it exactly once, also
// when no lease can be had. The order is fixed: lease, release of the row, drain, encode, commit.
void CodedSegment::FlushAndCommitInSection(bool release_lease, CodingRow* row,
                                           bool failure_known) {
  // A row handed out before the flag was set is in the map and referenced once this returns:
  // the wait for unreferenced rows below sees it and SyncEncodeAll writes it back. Rows handed
  // out later would never be written back, and SyncEncodeAll would wait for them for ever.
  coding_row_manager_.WaitForRowCreations();

  // A given row rules out this shortcut, since it still has to be released and written back.
  if (row == nullptr && !coding_row_manager_.HasRows() && !ec_state_holder_.IsDirty()) {
    // A row that failed (its write-back gave up, its load failed, the drop of every row after
    // such a failure) stored its error before it left: nothing left to write may mean the
    // caller's rows went unwritten.
    if (!failure_known) coding_row_manager_.ThrowIfAsyncError();
    if (release_lease) ec_lease_holder_.ReleaseLease();
    return;
  }
  // Held in an optional so that the reference can be dropped before ReleaseLease at the end, while
  // an exception in between still drops it through the destructor.
  std::optional<EcLeaseReference> lease;
  try {
    lease.emplace(ec_lease_holder_.GetOrAcquireLease());
  } catch (...) {
    // Without this, the row would stay referenced after the failure and a later flush would wait
    // for it in WaitForUnreferencedRows.
    if (row != nullptr) coding_row_manager_.ReleaseDirtyRow(row);
    throw;
  }
  // Has to come before the next wait, which would otherwise wait for the caller's own row.
  if (row != nullptr) coding_row_manager_.ReleaseDirtyRow(row);
  coding_row_manager_.WaitForUnreferencedRows();
  coding_row_manager_.SyncEncodeAll();
  // Read after the encode, so that it also covers state changed by writing the rows back.
  if (ec_state_holder_.IsDirty()) {
    // Uses the same quorum that CommitEcState asks for, so a hopeless commit fails before any
    // request is sent. With 8 data blocks and 1 required code stripe, 9 healthy stripes go on and
    // 8 throw.
    if (ec_state_holder_.GetNumHealthyStripes() < data_blocks_ + required_code_stripe_writes_) {
      throw EcErrorException(
          "Cannot commit " + global_file_id_ + " as too many stripes are outdated.", EIO,
          jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
    }
    CommitEcState();
  }
  // Our own reference goes first, so that it no longer counts when the lease is released.
  lease.reset();
  if (release_lease) ec_lease_holder_.ReleaseLease();
}

// The section object spans the whole flush, so the gate is left and the pending count lowered on
// an exception as well.
void CodedSegment::FlushAndCommit(bool release_pending, bool release_lease, CodingRow* row) {
  const CommitSection section(this, release_pending);
  FlushAndCommitInSection(release_lease, row);
}

void CodedSegment::FlushAndCommit(bool release_pending) {
  FlushAndCommit(release_pending, true, nullptr);
}

// Nothing here raises the pending count, yet the background run lowers it, so the caller must have
// raised it before this call.
void CodedSegment::AsyncFlushAndCommit() {
  clientErasureCodingAsyncCommitsTriggered.Increment();
  GetEcAsyncEncodeExecutor()->Add(
      "CodedSegment::AsyncFlushAndCommit", [this] { RunAsyncFlushAndCommit(); },
      kNoTaskTimeLimitMs);
}

void CodedSegment::RunAsyncFlushAndCommit() {
  const ScopedBackgroundWork background("CodedSegment::AsyncFlushAndCommit");
  try {
    // The first true hands the pending count to the section, the second gives the lease back after
    // the commit.
    FlushAndCommit(true, true, nullptr);
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Failed to flush and commit segment " << global_file_id_ << "#"
               << segment_start_offset_ << ": " << e.what() << " " << ShortState();
  }
}

// Swaps the stored failure for null under the lock, so one caller gets it and the next finds
// nothing. The rethrow happens after the lock is released.
void CodedSegment::ThrowAbandonedCommitFailure() {
  std::exception_ptr failure;
  {
    MutexLock lock(&abandoned_mutex_);
    failure = std::exchange(abandoned_failure_, nullptr);
  }
  if (failure != nullptr) std::rethrow_exception(failure);
}

// Running out of time ends in an exception here, whereas WaitForCommit hands the result of its
// wait back to the caller.
void CodedSegment::WaitForPendingAsyncCommits(int64_t deadline_ms) {
  if (!pending_async_commits_.WaitForNoReferencesUntil(deadline_ms)) {
    ThrowRequestDeadlineExceeded("the pending write-back of " + global_file_id_);
  }
}

bool CodedSegment::WaitForCommit(int64_t deadline_ms) {
  // The gate is held by this thread's own truncate, so waiting for it to empty could not succeed.
  if (truncating_thread_.load() == std::this_thread::get_id()) return true;
  return commit_gate_.AwaitNoneAlone(deadline_ms);
}

// Gives the index of the last whole row and the bytes left over after it. With 4 data blocks of
// 100 bytes a row has 400 bytes, so a maximum length of 1000 gives {1, 200}. A length shorter than
// one row gives -1 as the index.
std::pair<int64_t, int64_t> CodedSegment::GetLastRowIndex() const {
  const int64_t row_bytes = static_cast<int64_t>(data_blocks_) * object_size_;
  return {segment_max_length_ / row_bytes - 1, segment_max_length_ % row_bytes};
}

// ----- Commit of the EC state.

void CodedSegment::CommitEcState() {
  const SegmentCallOut call_out(this);
  CommitEcStateOfHealthyStripes(data_blocks_ + required_code_stripe_writes_, false, false);
  // Reached only when the quorum was met, as a failed commit has thrown by then.
  ReportCommitToFileSizeUpdater();
}

// Lets the caller choose the stripes, the commit id and the quorum. It returns how many stripes
// committed and, unlike the form without arguments, sends no file size update.
int32_t CodedSegment::CommitEcState(const std::vector<int>& stripes, int64_t commit_id,
                                    int32_t required, bool repair_overwrite,
                                    bool all_objects_restored) {
  const SegmentCallOut call_out(this);
  return CommitEcStateToStorage(stripes, commit_id, required, repair_overwrite,
                                all_objects_restored);
}

void CodedSegment::CommitEcStateOfHealthyStripes(int32_t required, bool repair_overwrite,
                                                 bool all_objects_restored) {
  std::vector<int> stripes;
  for (int i = 0; i < data_blocks_ + coding_blocks_; ++i) {
    // Unhealthy stripes are not asked at all. They lower the number of possible commits, while the
    // required count stays the same.
    if (ec_state_holder_.IsStripeHealthy(i)) stripes.push_back(i);
  }
  CommitEcStateToStorage(stripes, ec_state_holder_.GetMaxCommitId(), required, repair_overwrite,
                         all_objects_restored);
}

void CodedSegment::ReportCommitToFileSizeUpdater() {
  if (file_size_updater_ == nullptr) return;
  if (ec_state_holder_.GetNumHealthyStripes() != data_blocks_ + coding_blocks_) {
    // Queued before the update is sent, so a segment that committed with a stripe missing is noted
    // even if the update fails.
    file_size_updater_->AddSegmentToCatchUp(segment_start_offset_);
  }
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  // The argument is true for the three listed retry modes and false for others, such as
  // kRpcRetryNever.
  file_size_updater_->SendUpdateAndWait(mode == kRpcRetryForever ||
                                        mode == kRpcRetryForeverUnlessFull ||
                                        mode == kRpcRetryInteractive);
}

// Runs rounds until the quorum is met, cannot be met any more, or the retry limit is reached. The
// EC state takes over the commit only in the first case.
int32_t CodedSegment::CommitEcStateToStorage(const std::vector<int>& stripes, int64_t commit_id,
                                             int32_t required, bool repair_overwrite,
                                             bool all_objects_restored) {
  // An empty list returns 0 before the required count is looked at.
  if (stripes.empty()) return 0;
  // One slot per entry of stripes. Each task writes only its own slot and the vector never changes
  // size, so the pointers stay valid and no lock is needed. The slots are read after Join.
  std::vector<int32_t> responses(stripes.size(), EcIOResponse::NONE);
  float delay = ecInitialRetryDelay.Get();
  int32_t attempt = 0;
  std::unordered_set<int> committed;
  while (true) {
    {
      TaskGroup tasks(GetEcStripesExecutor(), OperationContext::Get());
      for (size_t i = 0; i < stripes.size(); ++i) {
        const int32_t response = responses[i];
        // These answers are final and are kept across rounds, so a stripe that has committed is
        // not asked a second time.
        if (response == EcIOResponse::SUCCESS || response == EcIOResponse::FAILED ||
            response == EcIOResponse::FILE_NOT_FOUND) {
          continue;
        }
        const int stripe = stripes[i];
        int32_t* out = &responses[i];
        tasks.Add(
            "CodedSegment::CommitEcStateToStorage",
            [this, stripe, commit_id, repair_overwrite, all_objects_restored, out] {
              CommitEcStateToStripe(stripe, commit_id, repair_overwrite, all_objects_restored,
                                    out);
            },
            0);
      }
      tasks.Join();
    }
    // Counts stripes without a final verdict, which may still commit in a later round.
    int32_t possible = 0;
    bool deleted = false;
    for (size_t i = 0; i < stripes.size(); ++i) {
      switch (responses[i]) {
        case EcIOResponse::SUCCESS:
          committed.insert(stripes[i]);
          break;
        case EcIOResponse::FAILED:
          // Marked at once, so the state shows the failure even if the commit as a whole throws
          // below.
          ec_state_holder_.MarkOutdated(stripes[i]);
          break;
        case EcIOResponse::STRIPE_LOST:
          ec_state_holder_.MarkLost(stripes[i]);
          break;
        case EcIOResponse::FILE_NOT_FOUND:
          deleted = true;
          ++possible;
          break;
        default:
          // Covers a stripe whose lease needs renewal or whose error can be retried.
          ++possible;
      }
    }
    // Checked before the quorum: one stripe reporting the file as gone ends the commit, however
    // many others succeeded.
    if (deleted) {
      throw PosixErrorException("File " + global_file_id_ + " has been deleted", ENOENT);
    }
    const int32_t num_committed = static_cast<int32_t>(committed.size());
    // Gives up as soon as waiting cannot help. In an 8+3 segment with 9 required, 2 refused
    // stripes leave 9 possible and the loop goes on, while 3 leave 8 and it throws.
    if (num_committed + possible < required) {
      clientErasureCodingFailedEcCommits.Increment();
      // Stored as well as thrown, so that a later ThrowIfAsyncError can report it to a caller that
      // did not run this commit.
      coding_row_manager_.SetAsyncError(EIO);
      const std::string text = "Error during commit. " + Config(data_blocks_, coding_blocks_) +
                               "Required commits: " + std::to_string(required) +
                               ", but only: " + std::to_string(num_committed + possible) +
                               " are possible for file " + global_file_id_ + " " + ShortState() +
                               kRestoreAdvice;
      LOG(ERROR) << text;
      throw EcErrorException(text, EIO, jni::JniEcError::TOO_MANY_STRIPES_LOST);
    }
    // A met quorum ends the loop at once. Stripes that are still undecided get no further round.
    if (num_committed >= required) break;
    ++attempt;
    // POSIX_ERROR_NONE means another attempt is allowed. Any other value is the errno to fail
    // with.
    const int32_t limit = GetEcRetryLimit(attempt);
    if (limit != pbrpc::POSIX_ERROR_NONE) {
      clientErasureCodingFailedEcCommits.Increment();
      coding_row_manager_.SetAsyncError(limit);
      const std::string text = "Error during commit. " + Config(data_blocks_, coding_blocks_) +
                               "Required commits: " + std::to_string(required) +
                               ", but got only: " + std::to_string(num_committed) +
                               " for file " + global_file_id_ + " " + ShortState() +
                               kRestoreAdvice;
      LOG(ERROR) << text;
      throw EcErrorException(text, limit, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    {
      // ShortState is added on attempts 10, 20 and so on, which keeps the warnings of a long wait
      // short.
      LOG(WARNING) << "EC commit of " << global_file_id_
                   << " is blocked waiting for available devices. " << num_committed
                   << " of the required " << required << " stripes were successful. Retry in "
                   << static_cast<int>(delay) << " seconds "
                   << "Please make sure that all devices and services" << " are available "
                   << (attempt % 10 == 0 ? ShortState() : std::string());
    }
    // The returned value is the delay for the following round.
    delay = norvane::WaitBeforeEcRetry(global_file_id_, false, delay);
    clientErasureCodingRetriedEcCommits.Increment();
    // Loses nothing: the SUCCESS answers stay in responses and refill the set in the next round.
    committed.clear();
  }
  if (committed.size() != stripes.size()) {
    clientErasureCodingPartialEcCommits.Increment();
    for (size_t i = 0; i < stripes.size(); ++i) {
      // A stripe that missed this commit must not count as current afterwards. With 11 stripes
      // asked, 9 required and 10 committed, the commit stands and the eleventh is marked outdated.
      if (responses[i] != EcIOResponse::SUCCESS) ec_state_holder_.MarkOutdated(stripes[i]);
    }
  }
  // Follows the marking of the missed stripes and receives only those that confirmed the commit
  // id.
  ec_state_holder_.ReflectCommit(commit_id, committed, all_objects_restored);
  if (attempt > 0) {
    // attempt counts the rounds that fell short, so the successful one is added.
    LOG(WARNING) << "EC commit to " << global_file_id_ << " finished successfully after "
                 << attempt + 1 << " attempts";
  }
  return static_cast<int32_t>(committed.size());
}

// Makes one try for one stripe and reports through response. Any NorvaneException is turned into a
// response code, so one bad stripe does not stop the others.
void CodedSegment::CommitEcStateToStripe(int32_t stripe, int64_t commit_id,
                                         bool repair_overwrite, bool all_objects_restored,
                                         int32_t* response) {
  // The RPC layer must not retry by itself, because the loop in CommitEcStateToStorage decides on
  // retries with all answers in view.
  ScopedRpcRetryMode never(kRpcRetryNever, true);
  try {
    osd::StorageServiceRequest request;
    request.set_lock_owner_id(ec_lease_holder_.GetLockOwnerId());
    osd::CommitEcStateRequest* commit = request.mutable_commit_ec_state_request();
    commit->set_commit_id(commit_id);
    const std::vector<int64_t> object_commit_ids =
        ec_state_holder_.GetObjectCommitIdsForStripe(stripe);
    // A stripe whose expectations contradict the commit cannot be committed by asking again:
    // it is left out, and the quorum decides whether the commit goes on without it.
    if (commit_id > 0) {
      for (int64_t oci : object_commit_ids) {
        // An object cannot be newer than the commit that covers it. For commit id 7, expected ids
        // 5 and 7 pass and 8 makes the stripe FAILED.
        if (oci > commit_id) {
          throw CommitCheckFailed("oci <= commit_id " + global_file_id_ + " " +
                                  ec_state_holder_.DebugString());
        }
        commit->add_expected_object_commit_id(oci);
      }
    } else if (!(repair_overwrite && object_commit_ids.empty())) {
      // A commit id of 0 or less is accepted only for a repair overwrite of a stripe that has no
      // object commit ids.
      throw CommitCheckFailed(
          "commit_id > 0 || (repair_overwrite && object_commit_ids.empty()) " + global_file_id_ +
          " " + ec_state_holder_.DebugString());
    }
    // Stripes from GetNumDataStripes() upwards hold parity and need an object for every row the
    // longest data stripe reaches. If that one lists 6 ids, a parity stripe with 5 is refused.
    if (stripe >= ec_state_holder_.GetNumDataStripes() &&
        static_cast<int32_t>(object_commit_ids.size()) <
            ec_state_holder_.GetMaxNumObjectCommitIdsOfDataStripe()) {
      throw CommitCheckFailed(
          "stripe_no < ec_state_holder_.GetNumDataStripes() || object_commit_ids.size() >= "
          "ec_state_holder_.GetMaxNumObjectCommitIdsOfDataStripe() " +
          global_file_id_ + "  " + ec_state_holder_.DebugString());
    }
    if (repair_overwrite) commit->set_repair_overwrite(true);
    if (all_objects_restored) commit->set_all_objects_restored(true);

    BaseFile* base_file = stripes_[static_cast<size_t>(stripe)]->GetBaseFile();
    osd::StorageServiceResponse answer;
    RpcControl control;
    control.SetRetryMode(kRpcRetryNever);
    ObjectCacheIO* cache = base_file->GetObjectCacheIO();
    // Without a cache or its configuration the request keeps the default priority.
    if (cache != nullptr && cache->config() != nullptr) {
      control.SetPriority(cache->config()->rpc_priority());
    }
    clientErasureCodingCommitsSent.Increment();
    base_file->GetClient()->commitEcState(&control, &request, &answer);
    // The request, answer and control are locals, so the call has to be over before they go out of
    // scope. SUCCESS follows without a look at the control, so a failed call has to show as an
    // exception.
    control.Wait();
    if (answer.has_file_size_update() && cache != nullptr) {
      cache->ApplyStorageFileSize(answer.file_size_update());
    }
    *response = EcIOResponse::SUCCESS;
  } catch (const CommitCheckFailed& e) {
    clientErasureCodingCommitsFailed.Increment();
    LOG(ERROR) << "Failed to commit stripe " << stripe << " of file " << global_file_id_ << ": "
               << e.what() << ". Stripe is disabled";
    *response = EcIOResponse::FAILED;
  } catch (const NorvaneException& e) {
    const StripeErrorMeaning meaning = ClassifyStripeError(StripeOperation::kCommit, e);
    // An errno (the file is gone) or a time-out (the request's time ran out, the client stops) is
    // no failure of the stripe's commit.
    if (dynamic_cast<const PosixErrorException*>(&e) == nullptr &&
        dynamic_cast<const RequestDeadlineExceededException*>(&e) == nullptr) {
      clientErasureCodingCommitsFailed.Increment();
    }
    // The cases only log or ask for a new lease. The response code is set after the switch, from
    // the meaning and the previous response.
    switch (meaning) {
      case StripeErrorMeaning::kFailed:
        LOG(INFO) << "Failed to commit stripe " << stripe << " of file " << global_file_id_
                  << ": " << e.what() << ". Stripe is disabled";
        break;
      case StripeErrorMeaning::kRenewLease:
        // The renewal is only requested here; a later round can then send the commit under the
        // renewed lease.
        ec_lease_holder_.RequestRenewal(stripe);
        break;
      case StripeErrorMeaning::kRetry:
        LOG(INFO) << "Failed to commit stripe " << stripe << " of file " << global_file_id_
                  << ": " << e.what() << ". Stripe can be retried";
        break;
      case StripeErrorMeaning::kUnexpected:
        LOG(WARNING) << "Unexpected error when committing " << global_file_id_ << ": "
                     << e.what();
        break;
      default:
        break;
    }
    *response = EcIOResponse::AfterError(meaning, *response);
  }
}

}  // namespace norvane
