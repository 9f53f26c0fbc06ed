// rpc::UnmendedErrors: the errors a retry is not known to mend (see kMaxStorageErrorsPerCall in
// retry_context.h) and the broken frames (kBrokenFrameAttemptsBeyondEndpoints) that the calls of
// one channel received, counted per target, method and subject (the file or path a request names)
// across calls. A call that ends at its deadline leaves its count here, so that the call that the
// next NFS request makes goes on from it instead of from zero: a fault that persists ends the
// calls after a few attempts in all, however many calls share them.
//
// A success of a call of a target and method ends every run of that target and method, whatever
// file they name: the service serves the method again, and a transient error after a heal starts
// from zero. Finding them takes the target and the method alone, so that a success never reads
// its request. A run whose last error lies longer ago than kForgetAfterMs is forgotten.
//
// At most kMaxRuns runs are kept. A run once kept stays until a success ends it or it is
// forgotten: when the table is full, the error of a subject without a run is counted for its own
// call only (no run is made for it), so that a flood of errors of other requests never displaces
// the run of a fault that persists. Subjects are kept as 64-bit hashes, so that what a run costs
// is bounded whatever its request names.
//
// Thread-safety: internal synchronization; safe from many threads.

#ifndef NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_
#define NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

  // One more error (with `broken_frame`, one more broken frame) for (`target`, `method`,
  // `subject`) at `now_ms` (a monotonic clock); the number of errors (broken frames) of its run,
  // this one included: 1 when the table is full and the subject has no run.
  int32_t Count(std::string_view target, std::string_view method, std::string_view subject,
                int64_t now_ms, bool broken_frame = false) EXCLUDES(mutex_);
  // A call of `method` to `target` succeeded at `now_ms`: the runs of that target and method end.
  void Mended(std::string_view target, std::string_view method, int64_t now_ms) EXCLUDES(mutex_);
  // No run is kept: a success has nothing to end (read without the lock, for the calls' fast
  // path; a run that begins meanwhile belongs to another call).
  bool empty() const { return runs_.load(std::memory_order_relaxed) == 0; }
  // The runs kept.
  size_t size() const { return runs_.load(std::memory_order_relaxed); }

 private:
  struct Run {
    int32_t errors = 0;
    int32_t broken_frames = 0;
    int64_t last_ms = 0;
  };
  // Where runs are: a target and a method. Looked up by views, so that a success copies nothing.
  using Place = std::pair<std::string, std::string>;
  using PlaceView = std::pair<std::string_view, std::string_view>;
  struct PlaceLess {
    using is_transparent = void;
    static PlaceView View(const Place& place) { return {place.first, place.second}; }
    static PlaceView View(const PlaceView& place) { return place; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) < View(b);
    }
  };
  using Subjects = std::map<uint64_t, Run>;

  // Drops the runs forgotten by `now_ms`, when one may be.
  void ForgetUnmutexed(int64_t now_ms) REQUIRES(mutex_);

  Mutex mutex_;
  std::map<Place, Subjects, PlaceLess> places_ GUARDED_BY(mutex_);
  // No run kept is forgotten before this (the oldest last error, at the last look, plus
  // kForgetAfterMs): the runs are looked through only when one may be.
  int64_t first_forget_ms_ GUARDED_BY(mutex_) = std::numeric_limits<int64_t>::max();
  // The runs of every place; written under the mutex.
  std::atomic<size_t> runs_{0};
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_
