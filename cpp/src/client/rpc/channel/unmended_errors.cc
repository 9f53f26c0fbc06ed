#include "client/rpc/channel/unmended_errors.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

namespace norvane::rpc {

int32_t UnmendedErrors::Count(std::string_view target, std::string_view method,
                              std::string_view subject, int64_t now_ms, bool broken_frame) {
  const uint64_t key = std::hash<std::string_view>{}(subject);
  MutexLock lock(&mutex_);
  ForgetUnmutexed(now_ms);
  Run* run = nullptr;
  auto place = places_.find(PlaceView(target, method));
  if (place != places_.end()) {
    const auto found = place->second.find(key);
    if (found != place->second.end()) run = &found->second;
  }
  // A full table keeps the runs it has: this error counts for its own call only.
  Run not_kept;
  if (run == nullptr && runs_.load(std::memory_order_relaxed) >= kMaxRuns) {
    run = &not_kept;
  } else if (run == nullptr) {
    if (place == places_.end()) {
      place = places_.emplace(Place(std::string(target), std::string(method)), Subjects()).first;
    }
    run = &place->second[key];
    runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    first_forget_ms_ = std::min(first_forget_ms_, now_ms + kForgetAfterMs);
  }
  // A run forgotten by now begins again.
  if (now_ms - run->last_ms > kForgetAfterMs) *run = Run();
  run->last_ms = now_ms;
  return broken_frame ? ++run->broken_frames : ++run->errors;
}

void UnmendedErrors::Mended(std::string_view target, std::string_view method, int64_t now_ms) {
  MutexLock lock(&mutex_);
  const auto place = places_.find(PlaceView(target, method));
  if (place != places_.end()) {
    runs_.store(runs_.load(std::memory_order_relaxed) - place->second.size(),
                std::memory_order_relaxed);
    places_.erase(place);
  }
  ForgetUnmutexed(now_ms);
}

void UnmendedErrors::ForgetUnmutexed(int64_t now_ms) {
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
  first_forget_ms_ =
      oldest_ms == std::numeric_limits<int64_t>::max() ? oldest_ms : oldest_ms + kForgetAfterMs;
}

}  // namespace norvane::rpc
