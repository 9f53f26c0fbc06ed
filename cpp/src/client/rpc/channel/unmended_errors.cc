/*
 * Keeps a two-level map, from target and method to hashed subject to run, in which Count adds an
 * error and Mended removes a run. Both drop expired runs under the one mutex, and Count makes room
 * in a full table by evicting the oldest run once that is old enough. Two time bounds, one for
 * forgetting and one for evicting, let calls skip the scan of the whole table while no run can be
 * due.
 */
#include "client/rpc/channel/unmended_errors.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

namespace norvane::rpc {
namespace {

// Two subjects with equal hashes share one run: their errors add up, and a success of either ends
// it.
uint64_t SubjectKey(std::string_view subject) { return std::hash<std::string_view>{}(subject); }

}  // namespace

int32_t UnmendedErrors::Count(std::string_view target, std::string_view method,
                              std::string_view subject, int64_t now_ms, bool broken_frame) {
  const uint64_t key = SubjectKey(subject);
  MutexLock lock(&mutex_);
  ForgetUnmutexed(now_ms);
  Run* run = nullptr;
  auto place = places_.find(PlaceView(target, method));
  if (place != places_.end()) {
    const auto found = place->second.find(key);
    if (found != place->second.end()) run = &found->second;
  }
  // A full table keeps its runs unless the oldest has gone quiet: else this error counts for its
  // own call only.
  Run not_kept;
  if (run == nullptr && runs_.load(std::memory_order_relaxed) >= kMaxRuns) {
    if (EvictOldestUnmutexed(now_ms)) {
      // The eviction may have erased the place found above along with its last run, so the
      // iterator is looked up again before use.
      place = places_.find(PlaceView(target, method));
    } else {
      run = &not_kept;
    }
  }
  if (run == nullptr) {
    if (place == places_.end()) {
      place = places_.emplace(Place(std::string(target), std::string(method)), Subjects()).first;
    }
    run = &place->second[key];
    // A separate load and store lose no update, since every writer holds the mutex.
    runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    first_forget_ms_ = std::min(first_forget_ms_, now_ms + kForgetAfterMs);
    first_evict_ms_ = std::min(first_evict_ms_, now_ms + kEvictAfterMs);
  }
  // A run forgotten by now begins again.
  if (now_ms - run->last_ms > kForgetAfterMs) *run = Run();
  run->last_ms = now_ms;
  return broken_frame ? ++run->broken_frames : ++run->errors;
}

bool UnmendedErrors::Kept(std::string_view target, std::string_view method) {
  MutexLock lock(&mutex_);
  return places_.find(PlaceView(target, method)) != places_.end();
}

void UnmendedErrors::Mended(std::string_view target, std::string_view method,
                            std::string_view subject, int64_t now_ms) {
  const uint64_t key = SubjectKey(subject);
  MutexLock lock(&mutex_);
  const auto place = places_.find(PlaceView(target, method));
  if (place != places_.end() && place->second.erase(key) != 0) {
    runs_.store(runs_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // A place left without runs goes too, or Kept would go on reporting it.
    if (place->second.empty()) places_.erase(place);
  }
  ForgetUnmutexed(now_ms);
}

void UnmendedErrors::ForgetUnmutexed(int64_t now_ms) {
  // The bound may be earlier than needed, as a further error in a run does not move it. A run made
  // at 1000 sets it to 121000; with another error at 100000, the scan at 121001 drops nothing and
  // moves the bound to 220000.
  if (now_ms <= first_forget_ms_) return;
  int64_t oldest_ms = std::numeric_limits<int64_t>::max();
  size_t kept = 0;
  for (auto place = places_.begin(); place != places_.end();) {
    Subjects& subjects = place->second;
    for (auto run = subjects.begin(); run != subjects.end();) {
      if (now_ms - run->second.last_ms > kForgetAfterMs) {
        run = subjects.erase(run);
        continue;
      }
      oldest_ms = std::min(oldest_ms, run->second.last_ms);
      ++run;
    }
    kept += subjects.size();
    place = subjects.empty() ? places_.erase(place) : std::next(place);
  }
  runs_.store(kept, std::memory_order_relaxed);
  // With no run left the bound stays at the maximum, which adding kForgetAfterMs would overflow;
  // the next new run lowers it.
  first_forget_ms_ =
      oldest_ms == std::numeric_limits<int64_t>::max() ? oldest_ms : oldest_ms + kForgetAfterMs;
}

bool UnmendedErrors::EvictOldestUnmutexed(int64_t now_ms) {
  if (now_ms <= first_evict_ms_) return false;
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  // The oldest run, and the last error of the one after it.
  Places::iterator oldest_place = places_.end();
  Subjects::iterator oldest_run;
  int64_t oldest_ms = kNone;
  int64_t next_ms = kNone;
  for (auto place = places_.begin(); place != places_.end(); ++place) {
    for (auto run = place->second.begin(); run != place->second.end(); ++run) {
      const int64_t last_ms = run->second.last_ms;
      // Last errors of 5000, 3000 and 4000 in turn leave oldest_ms at 3000 and next_ms at 4000, so
      // that after the eviction the bound becomes 64000 without a second scan.
      if (last_ms < oldest_ms) {
        next_ms = oldest_ms;
        oldest_ms = last_ms;
        oldest_place = place;
        oldest_run = run;
      } else {
        next_ms = std::min(next_ms, last_ms);
      }
    }
  }
  if (oldest_place == places_.end() || now_ms - oldest_ms <= kEvictAfterMs) {
    first_evict_ms_ = oldest_ms == kNone ? std::numeric_limits<int64_t>::min()
                                         : oldest_ms + kEvictAfterMs;
    return false;
  }
  oldest_place->second.erase(oldest_run);
  if (oldest_place->second.empty()) places_.erase(oldest_place);
  runs_.store(runs_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  first_evict_ms_ = next_ms == kNone ? std::numeric_limits<int64_t>::min() : next_ms + kEvictAfterMs;
  return true;
}

}  // namespace norvane::rpc
