// Maintenance calls of a coded segment run for a request: within the request's deadline, the
// rest in the background, found again by the same call sent again.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/ec/rows/ec_executors.h"
#include "client/ec/segment/coded_segment.h"
#include "client/sync/mutex.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"

namespace norvane {

namespace {

constexpr int64_t kNoMaintenanceTimeLimitMs = -1;

// How long the outcome of a run whose requests all stopped waiting is kept for the call sent
// again: well beyond the clients' resend delays after "later" (5 s for NFSv3's JUKEBOX, at most
// 15 s for the NFSv4 client's DELAY) and a scrub task's retry.
constexpr int64_t kMaintenanceOutcomeKeepMs = 60'000;

}  // namespace

struct CodedSegment::MaintenanceRun {
  Mutex mutex;
  ConditionVariable ended_cond;
  bool ended GUARDED_BY(mutex) = false;
  int64_t ended_ms GUARDED_BY(mutex) = 0;
  std::exception_ptr failure GUARDED_BY(mutex);
  // What GetRebuildState found: written by the run before it ends, read once it has.
  jni::EcRebuildState rebuild_state;
  // A write-through's data (null for other calls) and the range of the segment it covers.
  std::shared_ptr<const std::string> bytes;
  int64_t offset = 0;
  int64_t size = 0;
};

std::shared_ptr<CodedSegment::MaintenanceRun> CodedSegment::RunMaintenanceWithinDeadline(
    const std::string& key, const char* name, std::function<void(MaintenanceRun*)> work,
    bool keep_outcome, std::shared_ptr<const std::string> bytes, int64_t offset, int64_t size) {
  auto run = std::make_shared<MaintenanceRun>();
  run->bytes = std::move(bytes);
  run->offset = offset;
  run->size = size;
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  if (!ServesRequest()) {
    work(run.get());
    return run;
  }
  bool start = false;
  {
    MutexLock lock(&maintenance_mutex_);
    const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
    for (auto it = maintenance_runs_.begin(); it != maintenance_runs_.end();) {
      bool stale = false;
      {
        MutexLock run_lock(&it->second->mutex);
        stale = it->second->ended && now_ms - it->second->ended_ms > kMaintenanceOutcomeKeepMs;
      }
      it = stale ? maintenance_runs_.erase(it) : std::next(it);
    }
    std::shared_ptr<MaintenanceRun>& slot = maintenance_runs_[key];
    // A write of other bytes to the same range is another call: it takes the slot, and the run
    // there goes on by itself.
    const bool same_call = slot != nullptr && (slot->bytes == run->bytes ||
                                               (slot->bytes != nullptr && run->bytes != nullptr &&
                                                *slot->bytes == *run->bytes));
    if (!same_call) {
      slot = run;
      start = true;
    } else {
      run = slot;
    }
  }
  if (start) {
    const RpcRetryMode mode = GetCurrentRpcRetryMode();
    pending_async_commits_.Increase();
    GetEcAsyncEncodeExecutor()->Add(
        name,
        [this, run, mode, name, key, keep_outcome, work = std::move(work)] {
          std::exception_ptr failure;
          // A call that ran out of its requester's time (one that waits as its requester does
          // until it begins) leaves no outcome: the call sent again runs anew.
          bool out_of_time = false;
          {
            // No request's deadline cuts the call, nor its waits to begin unless the call says
            // so: the same call sent again joins it rather than starting another that would wait
            // behind it.
            const ScopedBackgroundWork background(name);
            const ScopedRpcRetryMode retry(mode, false);
            try {
              work(run.get());
            } catch (const RequestDeadlineExceededException&) {
              failure = std::current_exception();
              out_of_time = true;
            } catch (...) {
              failure = std::current_exception();
            }
          }
          {
            MutexLock lock(&run->mutex);
            run->ended = true;
            run->ended_ms = GetClock()->GetSteadyCoarseTimeMs();
            run->failure = failure;
            run->ended_cond.NotifyAll();
          }
          if (!keep_outcome || out_of_time) {
            // Those waiting hold the run; a later call makes a new one.
            MutexLock lock(&maintenance_mutex_);
            const auto it = maintenance_runs_.find(key);
            if (it != maintenance_runs_.end() && it->second == run) maintenance_runs_.erase(it);
          }
          // Last: the segment may go once no commit or maintenance call is pending.
          pending_async_commits_.Decrease();
        },
        kNoMaintenanceTimeLimitMs);
  }
  std::exception_ptr failure;
  {
    MutexLock lock(&run->mutex);
    while (!run->ended) {
      if (!WaitUntilDeadline(&run->ended_cond, &lock, deadline_ms)) {
        ThrowRequestDeadlineExceeded("the maintenance call " + key + " on " + global_file_id_ +
                                     "#" + std::to_string(segment_start_offset_));
      }
    }
    failure = run->failure;
  }
  {
    // Taken: the next call starts a run of its own.
    MutexLock lock(&maintenance_mutex_);
    const auto it = maintenance_runs_.find(key);
    if (it != maintenance_runs_.end() && it->second == run) maintenance_runs_.erase(it);
  }
  if (failure != nullptr) std::rethrow_exception(failure);
  return run;
}

void CodedSegment::OrderAfterWritesOver(int64_t offset, int64_t size, const std::string& key,
                                        std::string_view bytes) {
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  for (;;) {
    std::shared_ptr<MaintenanceRun> running;
    {
      MutexLock lock(&maintenance_mutex_);
      for (auto it = maintenance_runs_.begin(); it != maintenance_runs_.end();) {
        const std::shared_ptr<MaintenanceRun> run = it->second;
        const bool over = run->bytes != nullptr && run->offset < offset + size &&
                          offset < run->offset + run->size;
        const bool same_write = !bytes.empty() && it->first == key && *run->bytes == bytes;
        bool ended = false;
        if (over && !same_write) {
          MutexLock run_lock(&run->mutex);
          ended = run->ended;
        }
        if (over && !same_write && !ended && running == nullptr) running = run;
        it = over && !same_write && ended ? maintenance_runs_.erase(it) : std::next(it);
      }
    }
    if (running == nullptr) return;
    MutexLock lock(&running->mutex);
    while (!running->ended) {
      if (!WaitUntilDeadline(&running->ended_cond, &lock, deadline_ms)) {
        ThrowRequestDeadlineExceeded("an earlier write of " + global_file_id_ + "#" +
                                     std::to_string(segment_start_offset_ + running->offset));
      }
    }
  }
}

void CodedSegment::GetRebuildStateWithinDeadline(jni::EcRebuildState* state) {
  const std::shared_ptr<MaintenanceRun> run = RunMaintenanceWithinDeadline(
      "rebuild state", "CodedSegment::GetRebuildState",
      [this](MaintenanceRun* run) { GetRebuildState(&run->rebuild_state); });
  state->CopyFrom(run->rebuild_state);
}

}  // namespace norvane
