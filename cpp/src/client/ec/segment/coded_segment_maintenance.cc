// Work a coded segment hands off for a request (maintenance calls, gates, write-throughs,
// commits): through the segment's HandOff, within the request's deadline, the rest in the
// background, found again by the same call sent again.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "JNI/JNI.pb.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/segment/coded_segment.h"
#include "client/io/credentials_holder.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"

namespace norvane {

HandOffBudget* CodedSegment::WriteThroughBudget() {
  // Never destroyed: runs may still end while the process's statics go away. The writes of one
  // device hold at most three quarters of it: the rest is room for a write of the largest size
  // (64 MiB) to files on other devices. A smaller share would cut the stable writes that run at
  // once where every file lives on the same devices (a small cluster): with half, two writes of
  // the largest size instead of four.
  static auto* const budget =
      new HandOffBudget(kBackgroundWriteBytesLimit, kBackgroundWriteBytesLimit / 4 * 3);
  return budget;
}

HandOff::Options CodedSegment::HandOffOptions() {
  HandOff::Options options;
  options.pool = [] { return static_cast<Executor*>(GetEcHandOffExecutor()); };
  options.keyed = GetEcHandOffKeyedExecutor();
  options.budget = WriteThroughBudget();
  options.pending = &pending_async_commits_;
  options.owner = global_file_id_ + "#" + std::to_string(segment_start_offset_);
  return options;
}

HandOff::Call CodedSegment::NewHandOffCall() const {
  HandOff::Call call;
  if (credentials_ == nullptr) return call;
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
    pbrpc::ReplicaSet replica_set;
    if (!credentials_->GetReplicaSet(segment_start_offset_, stripe, &replica_set)) continue;
    call.keys.insert(call.keys.end(), replica_set.device_id().begin(),
                     replica_set.device_id().end());
  }
  return call;
}

std::shared_ptr<void> CodedSegment::RunMaintenanceWithinDeadline(
    const std::string& key, const char* name, std::function<void(MaintenanceRun*)> work,
    bool keep_outcome) {
  HandOff::Call call = NewHandOffCall();
  call.key = key;
  call.keep_outcome = keep_outcome;
  return hand_off_.RunForRequest(call, name, std::move(work), CurrentRequestDeadlineMs());
}

void CodedSegment::RunCommitWithinDeadline(const char* name, std::function<void()> work,
                                           int64_t deadline_ms, const char* what,
                                           bool keep_failure) {
  // Work that no request waits for (background work, whose bound may be the client's stop) runs
  // here.
  if (deadline_ms == kNoDeadline || !ServesRequest()) {
    work();
    return;
  }
  HandOff::Call call = NewHandOffCall();
  call.keep_outcome = false;
  call.abandoned = [this, what, keep_failure](std::exception_ptr failure, bool begun) {
    if (failure == nullptr) return;
    if (!begun) {
      LOG(INFO) << what << " of segment " << global_file_id_ << "#" << segment_start_offset_
                << " did not begin before its request stopped waiting";
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      LOG(ERROR) << what << " of segment " << global_file_id_ << "#" << segment_start_offset_
                 << " failed after its request stopped waiting: " << e.what() << " "
                 << ShortState();
    } catch (...) {
      LOG(ERROR) << what << " of segment " << global_file_id_ << "#" << segment_start_offset_
                 << " failed after its request stopped waiting " << ShortState();
    }
    if (keep_failure) {
      MutexLock lock(&abandoned_mutex_);
      abandoned_failure_ = failure;
    }
  };
  hand_off_.RunForRequest(
      call, name, [work = std::move(work)](MaintenanceRun*) { work(); }, deadline_ms);
}

void CodedSegment::RunGateWithinDeadline(const char* key, const char* name, int64_t deadline_ms,
                                         const std::function<void()>& gate) {
  // A run that another request started and that did not begin within that request's time is run
  // anew by the hand-off within this one's; any other time-out ends the look.
  HandOff::Call call = NewHandOffCall();
  call.key = key;
  call.keep_outcome = false;
  hand_off_.RunForRequest(
      call, name, [gate](MaintenanceRun*) { gate(); }, deadline_ms);
}

void CodedSegment::GetRebuildStateWithinDeadline(jni::EcRebuildState* state) {
  const std::shared_ptr<void> result = RunMaintenanceWithinDeadline(
      "rebuild state", "CodedSegment::GetRebuildState", [this](MaintenanceRun* run) {
        auto found = std::make_shared<jni::EcRebuildState>();
        GetRebuildState(found.get());
        run->SetResult(found);
      });
  state->CopyFrom(*std::static_pointer_cast<jni::EcRebuildState>(result));
}

void CodedSegment::DropCache() {
  // What the stripes hold may have changed elsewhere (another gateway's write, seen after a
  // lock): a write sent again must write again.
  hand_off_.ForgetOutcomes();
  BaseSegment::DropCache();
}

}  // namespace norvane
