// The change time that NFS clients see of each file, finer than the metadata service keeps it.
//
// The service keeps times in whole seconds, and NFS clients decide from the change attribute
// (made of the change and modification times) whether what they hold of a file is stale: two
// modifications within one second must still give two values, and a value must never come back
// for other content, also after the gateway restarts. ChangeStamps keeps, per file that this
// gateway modified or reported within the second of its service time, a stamp in nanoseconds of
// global time at or after that second: every modification through the gateway makes the stamp
// later than the one before, and a file reports its stamp as change time while the service's
// time has not passed it. A file without a stamp reports its service time, which happens only
// once that second is over: no later modification can fall into it again, so the value without
// a stamp (after a restart, or after its stamp was dropped) stands for the content the file had
// at the end of that second and is older than every stamp given in it.
//
// At most `capacity` stamps are kept: past it, stamps of seconds that are over are dropped
// (their files report their service time again: a value seen once more for the same content,
// never for other content); while every stamp is of the current second, no new one is made.
//
// Thread-safety: internal synchronization; safe from many threads.

#ifndef NORVANE_POSIX_CHANGE_STAMPS_H_
#define NORVANE_POSIX_CHANGE_STAMPS_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "client/sync/mutex.h"

namespace norvane {

class ChangeStamps {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  // `now_ns`: the global time in nanoseconds (GlobalNowNs when empty).
  explicit ChangeStamps(size_t capacity = kDefaultCapacity,
                        std::function<int64_t()> now_ns = nullptr);
  ChangeStamps(const ChangeStamps&) = delete;
  ChangeStamps& operator=(const ChangeStamps&) = delete;

  // File `key` ("<volume uuid>:<file id>") has just been modified through this gateway.
  void Modified(const std::string& key);
  // `st` holds the attributes of `key` as the service keeps them: sets its change time to the
  // file's stamp while that is not older than the later of its change and modification times.
  void Refine(const std::string& key, struct stat* st);

  // The key of file `file_id` of volume `volume_uuid`, as global file ids read.
  static std::string Key(const std::string& volume_uuid, uint64_t file_id);
  // Key() into `*key`, whose storage is reused (one allocation for the entries of a listing).
  static void KeyInto(const std::string& volume_uuid, uint64_t file_id, std::string* key);
  // Global time in nanoseconds (milliseconds of the global clock).
  static int64_t GlobalNowNs();

 private:
  // REQUIRES: mutex_ held. False when no room could be made.
  bool MakeRoomUnmutexed(int64_t now_ns);

  const size_t capacity_;
  const std::function<int64_t()> now_ns_;
  Mutex mutex_;
  std::unordered_map<std::string, int64_t> stamps_;  // GUARDED_BY(mutex_)
};

}  // namespace norvane

#endif  // NORVANE_POSIX_CHANGE_STAMPS_H_
