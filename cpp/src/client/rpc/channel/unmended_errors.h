// rpc::UnmendedErrors: the errors a retry is not known to mend (see kMaxStorageErrorsPerCall in
// retry_context.h) and the broken frames (kBrokenFrameAttemptsBeyondEndpoints) that the calls of
// one channel received, counted per target and subject (the method and the file a request is
// for) across calls. A call that ends at its deadline leaves its count here,
// so that the call that the next NFS request makes goes on from it instead of from zero: a fault
// that persists ends the calls after a few attempts in all, however many calls share them. A
// success of a call for the same target and subject ends the run; a run whose last error lies
// longer ago than kForgetAfterMs is forgotten, and at most kMaxRuns runs are kept (the one whose
// last error is oldest goes first).
//
// Thread-safety: internal synchronization; safe from many threads.

#ifndef NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_
#define NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "client/sync/mutex.h"

namespace norvane::rpc {

class UnmendedErrors {
 public:
  // Twice the longest retry delay of the default options (six times 10 s): the errors of one
  // call stay in its run, and the calls of NFS requests that clients send again follow each other
  // far more closely.
  static constexpr int64_t kForgetAfterMs = 120000;
  static constexpr size_t kMaxRuns = 1024;

  UnmendedErrors() = default;
  UnmendedErrors(const UnmendedErrors&) = delete;
  UnmendedErrors& operator=(const UnmendedErrors&) = delete;

  // One more error (with `broken_frame`, one more broken frame) for (`target`, `subject`) at
  // `now_ms` (a monotonic clock); the number of errors (broken frames) of its run, this one
  // included.
  int32_t Count(const std::string& target, const std::string& subject, int64_t now_ms,
                bool broken_frame = false) EXCLUDES(mutex_);
  // A call for (`target`, `subject`) succeeded: its run ends.
  void Mended(const std::string& target, const std::string& subject) EXCLUDES(mutex_);
  // No run is kept: a success has nothing to end (read without the lock, for the calls' fast
  // path; a run that begins meanwhile belongs to another call).
  bool empty() const { return runs_size_.load(std::memory_order_relaxed) == 0; }

 private:
  struct Run {
    int32_t errors = 0;
    int32_t broken_frames = 0;
    int64_t last_ms = 0;
  };
  static std::string Key(const std::string& target, const std::string& subject);
  // Drops the runs forgotten by `now_ms`, and the oldest when more than kMaxRuns are kept; the
  // run of `keep` stays.
  void ForgetUnmutexed(int64_t now_ms, const std::string& keep) REQUIRES(mutex_);

  Mutex mutex_;
  std::map<std::string, Run> runs_ GUARDED_BY(mutex_);
  std::atomic<size_t> runs_size_{0};
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_
