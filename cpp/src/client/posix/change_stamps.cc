#include "client/posix/change_stamps.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "client/time/time_sync.h"

namespace norvane {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

}  // namespace

ChangeStamps::ChangeStamps(size_t capacity, std::function<int64_t()> now_ns)
    : capacity_(capacity), now_ns_(now_ns ? std::move(now_ns) : GlobalNowNs) {}

std::string ChangeStamps::Key(const std::string& volume_uuid, uint64_t file_id) {
  std::string key;
  KeyInto(volume_uuid, file_id, &key);
  return key;
}

void ChangeStamps::KeyInto(const std::string& volume_uuid, uint64_t file_id, std::string* key) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), file_id).ptr;
  key->assign(volume_uuid);
  key->push_back(':');
  key->append(digits, end);
}

int64_t ChangeStamps::GlobalNowNs() {
  return TimeSync::GetInstance()->GetGlobalTimeMillis() * 1000000;
}

void ChangeStamps::Modified(const std::string& key) {
  const int64_t now = now_ns_();
  // Never the start of a second itself: that is what a file without a stamp reports.
  const int64_t earliest = std::max(now, now - now % kNanosecondsPerSecond + 1);
  MutexLock lock(&mutex_);
  auto it = stamps_.find(key);
  if (it == stamps_.end()) {
    if (!MakeRoomUnmutexed(now)) return;
    stamps_.emplace(key, earliest);
    return;
  }
  it->second = std::max(earliest, it->second + 1);
}

void ChangeStamps::Refine(const std::string& key, struct stat* st) {
  const int64_t service = std::max(Nanoseconds(st->st_ctim), Nanoseconds(st->st_mtim));
  const int64_t now = now_ns_();
  int64_t stamp = 0;
  {
    MutexLock lock(&mutex_);
    auto it = stamps_.find(key);
    if (it != stamps_.end() && it->second < service) {
      // Changed since the stamp, where this gateway did not see it.
      stamps_.erase(it);
      it = stamps_.end();
    }
    if (it != stamps_.end()) {
      stamp = it->second;
    } else if (now < service - service % kNanosecondsPerSecond + kNanosecondsPerSecond &&
               MakeRoomUnmutexed(now)) {
      // The service's second is not over: a modification may still fall into it, and it must
      // then show. Reported from now on: a value later than the service's own.
      stamp = std::max(now, service + 1);
      stamps_.emplace(key, stamp);
    }
  }
  if (stamp == 0) return;
  st->st_ctim.tv_sec = stamp / kNanosecondsPerSecond;
  st->st_ctim.tv_nsec = stamp % kNanosecondsPerSecond;
}

bool ChangeStamps::MakeRoomUnmutexed(int64_t now_ns) {
  if (stamps_.size() < capacity_) return true;
  const int64_t this_second = now_ns - now_ns % kNanosecondsPerSecond;
  std::erase_if(stamps_, [&](const auto& entry) { return entry.second < this_second; });
  return stamps_.size() < capacity_;
}

}  // namespace norvane
