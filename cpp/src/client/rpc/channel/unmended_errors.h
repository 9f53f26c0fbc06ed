// rpc::UnmendedErrors: the errors a retry is not known to mend (see kMaxStorageErrorsPerCall in
// retry_context.h) and the broken frames (kBrokenFrameAttemptsBeyondEndpoints) that the calls of
// one channel received, counted per target, method and subject (the file or path a request names)
// across calls. A call that ends at its deadline leaves its count here, so that the call that the
// next NFS request makes goes on from it instead of from zero: a fault that persists ends the
// calls after a few attempts in all, however many calls share them.
//
// A success of a call ends the run of its own target, method and subject alone: a directory whose
// every listing fails beside listings of other directories that succeed (one metadata channel
// serves the whole volume) still reaches the bound, while a transient error after a heal starts
// from zero, since the call that heals it succeeds for the same subject. A success reads its
// subject only when a run of its target and method is kept (Kept), so that the success path of a
// channel without runs stays one atomic load (empty). A run whose last error lies longer ago than
// kForgetAfterMs is forgotten.
//
// At most kMaxRuns runs are kept. When the table is full, the error of a subject without a run
// takes the place of the run whose last error is oldest, once that lies longer ago than
// kEvictAfterMs; else it counts for its own call only (no run is made for it; a call's own errors
// count for it whatever the table keeps). A fault that persists makes an error about every
// request bound (the request sent again after "later"), well within kEvictAfterMs: a flood of
// errors of other requests never displaces its run, and a new fault that persists gets a run
// within kEvictAfterMs of a flood that filled the table.
// Subjects are kept as 64-bit hashes, so that what a run costs is bounded whatever its request
// names.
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
  // The longest retry delay of the default options: twice the default request bound (30 s), so
  // that the run of a fault whose NFS requests are sent again after "later" is never displaced.
  static constexpr int64_t kEvictAfterMs = 60000;
  static constexpr size_t kMaxRuns = 1024;

  UnmendedErrors() = default;
  UnmendedErrors(const UnmendedErrors&) = delete;
  UnmendedErrors& operator=(const UnmendedErrors&) = delete;

  // One more error (with `broken_frame`, one more broken frame) for (`target`, `method`,
  // `subject`) at `now_ms` (a monotonic clock); the number of errors (broken frames) of its run,
  // this one included: 1 when the table is full of runs younger than kEvictAfterMs and the
  // subject has no run.
  int32_t Count(std::string_view target, std::string_view method, std::string_view subject,
                int64_t now_ms, bool broken_frame = false) EXCLUDES(mutex_);
  // Whether a run of `target` and `method` is kept (for any subject): only then may a success
  // have a run to end, and only then need it name its subject.
  bool Kept(std::string_view target, std::string_view method) EXCLUDES(mutex_);
  // A call of `method` to `target` for `subject` succeeded at `now_ms`: the run of that target,
  // method and subject ends; the runs of other subjects go on.
  void Mended(std::string_view target, std::string_view method, std::string_view subject,
              int64_t now_ms) EXCLUDES(mutex_);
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
  using Places = std::map<Place, Subjects, PlaceLess>;

  // Drops the runs forgotten by `now_ms`, when one may be.
  void ForgetUnmutexed(int64_t now_ms) REQUIRES(mutex_);
  // Drops the run whose last error is oldest when that lies longer ago than kEvictAfterMs at
  // `now_ms`; whether it did.
  bool EvictOldestUnmutexed(int64_t now_ms) REQUIRES(mutex_);

  Mutex mutex_;
  Places places_ GUARDED_BY(mutex_);
  // No run kept is forgotten before this (the oldest last error, at the last look, plus
  // kForgetAfterMs): the runs are looked through only when one may be.
  int64_t first_forget_ms_ GUARDED_BY(mutex_) = std::numeric_limits<int64_t>::max();
  // No run kept may be displaced before this (the oldest last error, at the last look, plus
  // kEvictAfterMs; runs only grow younger), so that a flood into a full table of young runs
  // looks through it once.
  int64_t first_evict_ms_ GUARDED_BY(mutex_) = std::numeric_limits<int64_t>::min();
  // The runs of every place; written under the mutex.
  std::atomic<size_t> runs_{0};
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_CHANNEL_UNMENDED_ERRORS_H_
