#include "client/rpc/channel/unmended_errors.h"

namespace norvane::rpc {

std::string UnmendedErrors::Key(const std::string& target, const std::string& subject) {
  // Target texts hold no newline.
  return target + "\n" + subject;
}

int32_t UnmendedErrors::Count(const std::string& target, const std::string& subject,
                              int64_t now_ms, bool broken_frame) {
  const std::string key = Key(target, subject);
  MutexLock lock(&mutex_);
  Run& run = runs_[key];
  // A run forgotten by now begins again.
  if (now_ms - run.last_ms > kForgetAfterMs) run = Run();
  const int32_t errors = broken_frame ? ++run.broken_frames : ++run.errors;
  run.last_ms = now_ms;
  ForgetUnmutexed(now_ms, key);
  runs_size_.store(runs_.size(), std::memory_order_relaxed);
  return errors;
}

void UnmendedErrors::Mended(const std::string& target, const std::string& subject) {
  MutexLock lock(&mutex_);
  runs_.erase(Key(target, subject));
  runs_size_.store(runs_.size(), std::memory_order_relaxed);
}

void UnmendedErrors::ForgetUnmutexed(int64_t now_ms, const std::string& keep) {
  auto oldest = runs_.end();
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    if (now_ms - it->second.last_ms > kForgetAfterMs) {
      it = runs_.erase(it);
      continue;
    }
    if (oldest == runs_.end() || it->second.last_ms < oldest->second.last_ms) oldest = it;
    ++it;
  }
  if (runs_.size() > kMaxRuns && oldest != runs_.end()) runs_.erase(oldest);
}

}  // namespace norvane::rpc
