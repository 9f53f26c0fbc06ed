#include "client/cache/lost_writes.h"

#include <atomic>
#include <map>
#include <unordered_map>

#include "client/log/logging.h"
#include "client/sync/mutex.h"

namespace norvane {
namespace {

std::atomic<uint64_t> lost_writes{0};

// The losses of each file not yet taken. A loss is known by the count after it (its number), so
// that an entry dropped and made again later still compares with the counts syncs took.
class LostWritesRecord {
 public:
  void Count(const std::string& file_id) {
    MutexLock lock(&mutex_);
    const uint64_t number = lost_writes.fetch_add(1) + 1;
    auto found = files_.find(file_id);
    if (found != files_.end()) {
      by_age_.erase(found->second.last);
      found->second.last = number;
      by_age_.emplace(number, &found->first);
      return;
    }
    if (files_.size() >= kLostWritesFilesKept) {
      auto oldest = files_.find(*by_age_.begin()->second);
      LOG(ERROR) << "The record of lost written data is full: the next sync of " << oldest->first
                 << " will not hear that data written to it was lost";
      by_age_.erase(by_age_.begin());
      files_.erase(oldest);
    }
    found = files_.emplace(file_id, Losses{number, number}).first;
    by_age_.emplace(number, &found->first);
  }

  bool Take(const std::string& file_id, uint64_t counted) {
    MutexLock lock(&mutex_);
    auto found = files_.find(file_id);
    if (found == files_.end() || found->second.first > counted) return false;
    if (found->second.last > counted) {
      // The losses after `counted` stay. Their own numbers are not kept: a take that started
      // before them but ends after them reports them as well, never later than due.
      found->second.first = counted + 1;
      return true;
    }
    by_age_.erase(found->second.last);
    files_.erase(found);
    return true;
  }

 private:
  struct Losses {
    // The numbers of the oldest loss not taken (or a number below it) and of the latest.
    uint64_t first;
    uint64_t last;
  };

  Mutex mutex_;
  std::unordered_map<std::string, Losses> files_ GUARDED_BY(mutex_);
  // The files by the number of their latest loss, oldest first.
  std::map<uint64_t, const std::string*> by_age_ GUARDED_BY(mutex_);
};

LostWritesRecord* Record() {
  // Never destroyed: a close at the process's end may still count a loss.
  static auto* record = new LostWritesRecord();
  return record;
}

}  // namespace

void CountLostWrites(const std::string& file_id) {
  Record()->Count(file_id);
}

uint64_t LostWritesCount() {
  return lost_writes.load();
}

bool TakeLostWrites(const std::string& file_id, uint64_t counted) {
  return Record()->Take(file_id, counted);
}

}  // namespace norvane
