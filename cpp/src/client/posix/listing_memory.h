// ListingMemory: what a POSIX adapter keeps of its directory listings between calls, so that a
// caller that opens a listing per call and resumes it by offset (the NFS bridge, once per READDIR)
// costs each call its own entries and not the directory up to its offset:
//   - per directory, where its chunks begin: listing offset -> the cursor of the chunk that
//     begins there, recorded by every listing of the directory and shared by all callers;
//   - listings parked after a call with their current chunk, which the next listing of the same
//     caller takes over when it reads inside that chunk (or just past it), as long as the chunk
//     may still be served (its validity time lies ahead).
// Both are bounded: the directories remembered (the least recently used goes), the chunk starts
// per directory (every second one goes when there are too many, keeping the first), and the
// parked listings (the oldest goes first).
//
// Thread-safety: internal locking; no lock is held while a caller fetches.

#ifndef NORVANE_POSIX_LISTING_MEMORY_H_
#define NORVANE_POSIX_LISTING_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "client/posix/cached_directory_entries.h"
#include "client/sync/mutex.h"

namespace norvane {

class ListingMemory : public std::enable_shared_from_this<ListingMemory> {
 public:
  struct Limits {
    size_t directories = 64;
    size_t chunk_starts_per_directory = 1024;
    size_t parked_listings = 32;
  };

  explicit ListingMemory(Limits limits);
  ListingMemory(const ListingMemory&) = delete;
  ListingMemory& operator=(const ListingMemory&) = delete;

  // The memory of directory `directory` of volume text `volume` for the listings of `user`.
  // REQUIRES: the object is held by a shared pointer (the result keeps it).
  std::unique_ptr<CachedDirectoryEntries::Memory> ForListing(const std::string& volume,
                                                             uint64_t directory,
                                                             const std::string& user);

  size_t parked_listings();
  size_t chunk_starts(const std::string& volume, uint64_t directory);

 private:
  class DirectoryMemory;
  using Key = std::pair<std::string, uint64_t>;
  struct Directory {
    std::map<int64_t, std::string> chunk_starts;
    uint64_t last_use = 0;
  };
  struct Parked {
    Key key;
    std::string user;
    std::unique_ptr<CachedDirectoryEntries::Position> position;
  };

  void RecordChunkStart(const Key& key, int64_t offset, const std::string& cursor);
  bool NearestChunkStart(const Key& key, int64_t after, int64_t up_to, int64_t* offset,
                         std::string* cursor);
  void ForgetChunkStart(const Key& key, int64_t offset);
  void Park(const Key& key, const std::string& user,
            std::unique_ptr<CachedDirectoryEntries::Position> position);
  std::unique_ptr<CachedDirectoryEntries::Position> TakeParked(const Key& key,
                                                               const std::string& user,
                                                               int64_t offset);
  // The directory's record, made (and the least recently used one dropped) when missing.
  Directory* UseDirectoryUnmutexed(const Key& key) REQUIRES(mutex_);
  // Drops the parked listings whose chunks may no longer be served.
  void DropStaleUnmutexed(int64_t now_ms) REQUIRES(mutex_);

  const Limits limits_;
  Mutex mutex_;
  std::map<Key, Directory> directories_ GUARDED_BY(mutex_);
  uint64_t uses_ GUARDED_BY(mutex_) = 0;
  // Oldest first.
  std::list<Parked> parked_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_POSIX_LISTING_MEMORY_H_
