#include "client/ec/segment/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_io.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/stripe_state.h"
#include "client/log/logging.h"
#include "client/segment/base_file.h"
#include "client/segment/file_size_updater_interface.h"
#include "client/segment/file_stripe.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

constexpr int64_t kNoTaskTimeLimit = -1;

Mutex sleeper_mutex;
EcRetrySleeper& Sleeper() REQUIRES(sleeper_mutex) {
  static auto* sleeper = new EcRetrySleeper();
  return *sleeper;
}

// Sleeps `ms` (at most a second) or, in tests, calls their sleeper for it.
void SleepStep(int64_t ms) {
  EcRetrySleeper sleeper;
  {
    MutexLock lock(&sleeper_mutex);
    sleeper = Sleeper();
  }
  if (sleeper) {
    sleeper();
    return;
  }
  // sleep_for goes on after a signal until the whole time has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

namespace {

// Never destroyed: stripe tasks may still end while the process's statics go away.
ProcessWidePool& EcStripesPools() {
  static auto* const pools = new ProcessWidePool([] {
    return std::make_unique<ThreadPoolExecutor>("ec_stripes", threadsEcStripes.Get(),
                                                kNoTaskTimeLimit);
  });
  return *pools;
}

}  // namespace

Executor* GetEcStripesExecutor() { return EcStripesPools().Get(); }

void ShutdownEcStripesExecutor() { EcStripesPools().Shutdown(); }

int32_t EcIOResponse::AfterError(StripeErrorMeaning meaning, int32_t unchanged) {
  switch (meaning) {
    case StripeErrorMeaning::kLost:
      return STRIPE_LOST;
    case StripeErrorMeaning::kFailed:
      return FAILED;
    case StripeErrorMeaning::kFileDeleted:
      return FILE_NOT_FOUND;
    case StripeErrorMeaning::kUnexpected:
      return unchanged;
    default:
      return RETRY;
  }
}

int32_t GetEcRetryLimit(int32_t attempt) {
  if (GetCurrentRpcRetryMode() == kRpcRetryInteractive && attempt > 3) return EIO;
  return pbrpc::POSIX_ERROR_NONE;
}

int32_t GetEcWriteBackRetryLimit(int32_t attempt, bool device_full, bool quota_exceeded) {
  switch (GetCurrentRpcRetryMode()) {
    case kRpcRetryForeverUnlessFull:
      if (quota_exceeded) return EDQUOT;
      if (device_full) return ENOSPC;
      return pbrpc::POSIX_ERROR_NONE;
    case kRpcRetryInteractive:
      return attempt >= 4 ? EIO : pbrpc::POSIX_ERROR_NONE;
    default:
      return pbrpc::POSIX_ERROR_NONE;
  }
}

EcRetrySleeper SetEcRetrySleeperForTesting(EcRetrySleeper sleeper) {
  MutexLock lock(&sleeper_mutex);
  std::swap(Sleeper(), sleeper);
  return sleeper;
}

float WaitBeforeEcRetry(const std::string& path, bool interruptible, float delay,
                        int64_t deadline_ms) {
  clientErasureCodingWaitingForDevices.IncrementBy(1);
  clientErasureCodingWaitedForDevices.Increment();
  const ScopeGuard waiting([] { clientErasureCodingWaitingForDevices.DecrementBy(1); });
  const std::string what = "devices of " + path + " to come back";
  const int seconds = static_cast<int>(delay);
  for (int i = 0; i < seconds; ++i) {
    const int64_t step_ms = PauseWithinDeadlineMs(deadline_ms, 1000);
    if (step_ms <= 0) ThrowRequestDeadlineExceeded(what);
    SleepStep(step_ms);
    if (interruptible && OperationContext::IsCurrentInterrupted()) {
      throw PosixErrorException("Operation interrupted " + path, EINTR);
    }
  }
  if (DeadlineOrStopPassed(deadline_ms)) ThrowRequestDeadlineExceeded(what);
  return std::min(delay * 1.5f, 60.0f);
}

CodedSegment::CodedSegment(const std::string& lock_owner_prefix, const BaseFileFactory& factory,
                           FileSizeUpdaterInterface* file_size_updater, const std::string& path,
                           int64_t start_offset, int64_t length, int64_t object_size,
                           int32_t block_size, int32_t replication_factor,
                           int64_t max_open_coding_rows, int32_t required_code_stripe_writes,
                           const pbrpc::DistributionSchema& schema, bool writeable,
                           std::shared_ptr<OpenFileInfo> open_file_info,
                           ObjectNoticeCallback object_cb, FileSizeRetriever file_size_retriever)
    : BaseSegment(factory, path, start_offset, length, object_size, block_size,
                  replication_factor, schema, writeable,
                  object_cb ? ObjectCallback([this, cb = std::move(object_cb)](
                                                 int32_t, int64_t object_no) {
                    // Every data object of the coding row, whatever stripe reported it.
                    for (int64_t i = 0; i < data_blocks_; ++i) cb(object_no * data_blocks_ + i);
                  })
                            : ObjectCallback(),
                  StripePagecacheStoreCallback(),
                  [this](osd::StorageServiceRequest* request, int32_t stripe) {
                    PrepareRequest(request, stripe);
                  }),
      segment_max_length_(length),
      max_open_coding_rows_(max_open_coding_rows),
      required_code_stripe_writes_(required_code_stripe_writes),
      block_level_(schema.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL),
      ec_state_holder_(path, static_cast<int32_t>(length > 0 ? start_offset / length : 0), length,
                       data_blocks_, coding_blocks_, block_size, object_size,
                       required_code_stripe_writes,
                       length / (static_cast<int64_t>(data_blocks_) * object_size), block_level_,
                       open_file_info),
      ec_lease_holder_(&ec_state_holder_, &stripes_, data_blocks_, path,
                       static_cast<int32_t>(length > 0 ? start_offset / length : 0),
                       lock_owner_prefix, open_file_info),
      coding_row_manager_(data_blocks_, coding_blocks_, object_size, block_size,
                          max_open_coding_rows_, &ec_state_holder_, this),
      file_size_updater_(file_size_updater),
      file_size_retriever_(std::move(file_size_retriever)),
      credentials_(factory.credentials),
      hand_off_(HandOffOptions()) {
  CHECK(segment_max_length_ % (data_blocks_ * object_size) == 0)
      << "CodedSegment: segment_max_length_ % (data_blocks_ * object_size) == 0";
  CHECK(object_size % block_size == 0) << "CodedSegment: object_size % block_size == 0";
  if (!block_level_ && !objectLevelEc.Get()) {
    throw NorvaneException("EC with object level striping is not available yet");
  }
}

CodedSegment::~CodedSegment() {
  // A read ahead of a sequential overwriter looks at the coding rows, which go before the base
  // segment would wait for it.
  prefetch_tasks_.Join();
  // A commit that its request stopped waiting for runs on the segment until it ends.
  pending_async_commits_.WaitForNoReferences();
  // The write-back tasks give their lease reference back to members declared after the manager,
  // which go before the manager's destructor would wait for the tasks.
  coding_row_manager_.WaitForRunningTasks();
}

void CodedSegment::PrepareRequest(osd::StorageServiceRequest* request, int32_t stripe) {
  if (!request->has_read_request()) return;
  CHECK(ec_state_holder_.IsInitialized()) << "PrepareRequest: ec_state_holder_.IsInitialized()";
  osd::ReadRequest* read = request->mutable_read_request();
  read->mutable_read_ec_options()->set_expected_object_commit_id(
      ec_state_holder_.GetObjectCommitId(stripe, read->object_number()));
}

ObjectCacheIO* CodedSegment::GetObjectCacheIO(int32_t stripe) const {
  return stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIO();
}

bool CodedSegment::SetWritable() {
  CHECK_OR_THROW(!file_is_readonly_.load())
      << "File " << global_file_id_ << " is read-only and cannot be opened with write permissions";
  return BaseSegment::SetWritable();
}

void CodedSegment::ResetEcStateForReading() {
  CHECK(!is_writeable()) << "ResetEcStateForEmergencyReading: !is_writeable()";
  file_is_readonly_ = true;
  ec_state_holder_.ResetForEmergencyReading();
}

void CodedSegment::MarkModified() {
  // A restore rewrites data the file already holds; it does not modify the file.
  if (repair_in_progress_.load()) return;
  BaseSegment::MarkModified();
}

Range CodedSegment::GetLockRange(int64_t, int64_t) const { return Range(0, segment_max_length_); }

Range CodedSegment::GetBlockAlignedRange(int64_t offset, int64_t length) {
  const int64_t block = block_size_;
  const int64_t begin = offset / block * block;
  const int64_t end = std::min((offset + length + block - 1) / block * block, segment_max_length_);
  return Range(begin, std::max<int64_t>(0, end - begin));
}

void CodedSegment::Close() {
  // The read ahead of a sequential overwriter and the stripes' prefetches use cached objects by
  // reference, also objects of open coding rows, which know nothing of them; a row that goes
  // drops its dirty objects at once. They end first (queued prefetches are given up): the same
  // waits as the base segment's close, before the rows instead of after them.
  prefetch_tasks_.Join();
  for (const auto& stripe : stripes_) {
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    cache->DiscardPrefetchQueue();
    cache->WaitForPrefetchTasks();
  }
  // A commit that its request stopped waiting for writes the rows back before they go.
  pending_async_commits_.WaitForNoReferences();
  coding_row_manager_.Close();
  BaseSegment::Close();
  ec_lease_holder_.ReleaseLease();
}

void CodedSegment::DiscardDirtyDataDueToLostLock() {
  // Run for a request (a flush that found the lock lost): it waits for a running commit and for
  // the rows' users only until the request's deadline. The dirty data then stays, and the flush
  // sent again finds the lock lost again.
  // No flush-and-commit starts while the rows go.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  const GateScope commit(&commit_gate_, deadline_ms,
                         [this] { return "the commit of " + global_file_id_; });
  coding_row_manager_.DropAllRowsDueToUnrecoverableError(deadline_ms);
  lost_lock_discards_.fetch_add(1);
}

std::string CodedSegment::ShortState() const { return ec_state_holder_.ShortDebugString(); }

void CodedSegment::FlushAndCommit(int64_t deadline_ms) {
  RunCommitWithinDeadline(
      "CodedSegment::FlushAndCommit", [this] { FlushAndCommit(false, false, nullptr); },
      deadline_ms);
}

bool CodedSegment::WaitWhileFlushAndCommitRuns(int64_t deadline_ms) {
  return WaitForCommit(deadline_ms);
}

void CodedSegment::RenewLeaseForStripe(int32_t stripe) {
  // Called from the coding rows' write-backs, which hold none of the lease holder's locks: the
  // holder takes its mutex itself (the stripes' in-flight bits share words, so two write-backs
  // renewing at once raced on them).
  ec_lease_holder_.RequestRenewal(stripe);
}

void CodedSegment::PushFileSizeRecord() { NotifyFileSizeChanged(); }

int32_t CodedSegment::GetEcWriteBackRetryLimit(int32_t attempt, bool storage_full,
                                               bool quota_exceeded) {
  return norvane::GetEcWriteBackRetryLimit(attempt, storage_full, quota_exceeded);
}

float CodedSegment::WaitBeforeEcRetry(const std::string& text, bool interruptible, float delay) {
  return norvane::WaitBeforeEcRetry(text, interruptible, delay);
}

void CodedSegment::ReleaseUnusedLeases() {
  // A fetch, commit or sync out counts as busy too. The release's requests go out in the
  // section, without the segment mutex.
  if (!TryEnterSection()) return;
  const SegmentSection section(this, SegmentSection::Entered{});
  if (HasUnusedLeasesToRelease()) ec_lease_holder_.ReleaseLease();
}

bool CodedSegment::HasUnusedLeasesToRelease() {
  return ec_lease_holder_.IsLeaseValid() && !ec_state_holder_.IsDirty() &&
         ec_lease_holder_.GetUnusedTimeMs() > int64_t{ecReleaseUnusedLeaseAfterS.Get()} * 1000;
}

void CodedSegment::AcquireLeaseReference() {
  std::optional<EcLeaseReference> reference;
  try {
    reference.emplace(ec_lease_holder_.GetReference());
  } catch (const PosixErrorException&) {
    throw;
  } catch (const RequestDeadlineExceededException&) {
    throw;
  } catch (const NorvaneException& e) {
    // The coding rows expect an errno: without the lease their write-back cannot go on.
    throw PosixErrorException(e.what(), EIO);
  }
  MutexLock lock(&row_lease_mutex_);
  row_lease_references_.push_back(*reference);
}

void CodedSegment::ReleaseLeaseReference() {
  // The reference goes with the element, after the lock (its last release may unlock stripes).
  std::vector<EcLeaseReference> released;
  {
    MutexLock lock(&row_lease_mutex_);
    if (row_lease_references_.empty()) return;
    released.push_back(row_lease_references_.back());
    row_lease_references_.pop_back();
  }
}

// ----- Reports.

std::string CodedSegment::GetEcStateDebugString() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  return ec_state_holder_.DebugString();
}

std::string CodedSegment::GetHealth() { return GetEcStateDebugString(); }

nlohmann::json CodedSegment::GetHealthReport() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  nlohmann::json report = nlohmann::json::object();
  report["redundancy"] =
      "EC" + std::to_string(data_blocks_) + "+" + std::to_string(coding_blocks_);
  report["segment_start_offset"] = segment_start_offset_;
  report["segment_length"] = segment_max_length_;
  const nlohmann::json summary = ec_state_holder_.GetHealthSummary();
  report["status"] = summary["status"];
  report["details"] = summary["details"];
  return report;
}

nlohmann::json CodedSegment::ToJson() { return GetHealthReport(); }

}  // namespace norvane
