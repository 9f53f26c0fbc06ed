/*
 * Remembers, across directory listings, where chunks begin and which chunks were left half read,
 * so that a later listing can seek without reading from the start. ForListing hands out a small
 * adapter bound to one volume, directory and user, which forwards to the shared ListingMemory.
 * Chunk starts are shared by the users of a directory, while parked positions go back only to the
 * same user. One mutex guards both stores; the Unmutexed helpers expect it to be held. Directories
 * are evicted by least recent use, parked positions by expiry and then by age.
 */
#include "client/posix/listing_memory.h"

#include <iterator>
#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/volume/cached_directory_entries_chunk.h"

namespace norvane {

// Binds the key and the user once, so a listing passes only offsets. Its shared pointer keeps the
// ListingMemory alive for as long as a listing uses it.
class ListingMemory::DirectoryMemory : public CachedDirectoryEntries::Memory {
 public:
  DirectoryMemory(std::shared_ptr<ListingMemory> owner, Key key, std::string user)
      : owner_(std::move(owner)), key_(std::move(key)), user_(std::move(user)) {}

  void RecordChunkStart(int64_t offset, const std::string& cursor) override {
    owner_->RecordChunkStart(key_, offset, cursor);
  }
  bool NearestChunkStart(int64_t after, int64_t up_to, int64_t* offset,
                         std::string* cursor) override {
    return owner_->NearestChunkStart(key_, after, up_to, offset, cursor);
  }
  void ForgetChunkStart(int64_t offset) override { owner_->ForgetChunkStart(key_, offset); }
  void Park(std::unique_ptr<CachedDirectoryEntries::Position> position) override {
    owner_->Park(key_, user_, std::move(position));
  }
  std::unique_ptr<CachedDirectoryEntries::Position> TakeParked(int64_t offset) override {
    return owner_->TakeParked(key_, user_, offset);
  }

 private:
  const std::shared_ptr<ListingMemory> owner_;
  const Key key_;
  const std::string user_;
};

ListingMemory::ListingMemory(Limits limits) : limits_(limits) {
  // At least one directory must fit, since eviction picks a victim from a full, and therefore not
  // empty, map.
  CHECK(limits_.directories > 0 && limits_.chunk_starts_per_directory > 1);
}

std::unique_ptr<CachedDirectoryEntries::Memory> ListingMemory::ForListing(
    const std::string& volume, uint64_t directory, const std::string& user) {
  // shared_from_this requires that the ListingMemory is itself owned by a shared_ptr.
  return std::make_unique<DirectoryMemory>(shared_from_this(), Key(volume, directory), user);
}

size_t ListingMemory::parked_listings() {
  MutexLock lock(&mutex_);
  return parked_.size();
}

size_t ListingMemory::chunk_starts(const std::string& volume, uint64_t directory) {
  MutexLock lock(&mutex_);
  const auto it = directories_.find(Key(volume, directory));
  return it != directories_.end() ? it->second.chunk_starts.size() : 0;
}

// Finds or creates the directory and marks it as just used. Eviction comes before the insert, so
// the limit holds and the new entry cannot be its own victim. The pointer is good only while the
// mutex is held, because a later call may evict the directory.
ListingMemory::Directory* ListingMemory::UseDirectoryUnmutexed(const Key& key) {
  auto it = directories_.find(key);
  if (it == directories_.end()) {
    if (directories_.size() >= limits_.directories) {
      auto oldest = directories_.begin();
      for (auto other = directories_.begin(); other != directories_.end(); ++other) {
        if (other->second.last_use < oldest->second.last_use) oldest = other;
      }
      directories_.erase(oldest);
    }
    it = directories_.emplace(key, Directory()).first;
  }
  // A counter, not a clock, so no two uses are equal and the oldest is well defined.
  it->second.last_use = ++uses_;
  return &it->second;
}

void ListingMemory::RecordChunkStart(const Key& key, int64_t offset, const std::string& cursor) {
  // Offset 0 is the beginning of the directory, which can be read without a cursor.
  if (offset <= 0 || cursor.empty()) return;
  MutexLock lock(&mutex_);
  std::map<int64_t, std::string>& starts = UseDirectoryUnmutexed(key)->chunk_starts;
  // A cursor begins one chunk only: a listing that found it elsewhere (the directory changed)
  // replaces what an earlier one recorded.
  for (auto it = starts.begin(); it != starts.end();) {
    it = it->second == cursor && it->first != offset ? starts.erase(it) : std::next(it);
  }
  starts[offset] = cursor;
  if (starts.size() > limits_.chunk_starts_per_directory) {
    // Every second start goes: a later seek reads on over at most one more chunk per thinning.
    bool drop = false;
    for (auto it = starts.begin(); it != starts.end();) {
      it = drop ? starts.erase(it) : std::next(it);
      drop = !drop;
    }
  }
}

bool ListingMemory::NearestChunkStart(const Key& key, int64_t after, int64_t up_to,
                                      int64_t* offset, std::string* cursor) {
  MutexLock lock(&mutex_);
  const auto directory = directories_.find(key);
  if (directory == directories_.end()) return false;
  const std::map<int64_t, std::string>& starts = directory->second.chunk_starts;
  // Finds the first start beyond up_to and steps back one. With starts 10, 30, 50 and up_to 40 it
  // lands on 30, which is returned for after 20 but not for after 30, where the jump would gain
  // nothing.
  auto it = starts.upper_bound(up_to);
  if (it == starts.begin()) return false;
  --it;
  if (it->first <= after) return false;
  directory->second.last_use = ++uses_;
  *offset = it->first;
  *cursor = it->second;
  return true;
}

void ListingMemory::ForgetChunkStart(const Key& key, int64_t offset) {
  MutexLock lock(&mutex_);
  const auto directory = directories_.find(key);
  // Erasing an unknown offset does nothing, and the directory is neither created nor marked as
  // used.
  if (directory != directories_.end()) directory->second.chunk_starts.erase(offset);
}

void ListingMemory::DropStaleUnmutexed(int64_t now_ms) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    // An entry whose validity ends exactly now is already stale, the same boundary as in Park.
    it = it->position->chunk->validity_time_ms <= now_ms ? parked_.erase(it) : std::next(it);
  }
}

void ListingMemory::Park(const Key& key, const std::string& user,
                         std::unique_ptr<CachedDirectoryEntries::Position> position) {
  CHECK(position != nullptr && position->chunk != nullptr);
  const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
  // A chunk that may not be served again is not worth keeping; its start stays recorded.
  if (position->chunk->validity_time_ms <= now_ms) return;
  MutexLock lock(&mutex_);
  DropStaleUnmutexed(now_ms);
  UseDirectoryUnmutexed(key);
  // The limit counts parked listings of all directories together, and the longest parked go first.
  // With a limit of 0 the new one is dropped at once.
  parked_.push_back(Parked{key, user, std::move(position)});
  while (parked_.size() > limits_.parked_listings) parked_.pop_front();
}

std::unique_ptr<CachedDirectoryEntries::Position> ListingMemory::TakeParked(
    const Key& key, const std::string& user, int64_t offset) {
  const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
  MutexLock lock(&mutex_);
  DropStaleUnmutexed(now_ms);
  auto chosen = parked_.end();
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    const CachedDirectoryEntries::Position& position = *it->position;
    // The end itself is accepted: a chunk with 50 entries from 100 serves offsets 100 to 150,
    // where 150 means it is read to its end and the next chunk follows.
    const int64_t end = position.start_offset + static_cast<int64_t>(position.chunk->entries.size());
    if (it->key != key || it->user != user || offset < position.start_offset || offset > end) {
      continue;
    }
    // The highest start wins, so with chunks 100 to 150 and 150 to 200, offset 150 takes the
    // second, which still has entries to give. Among equal starts the one parked last is chosen.
    if (chosen == parked_.end() || position.start_offset >= chosen->position->start_offset) {
      chosen = it;
    }
  }
  if (chosen == parked_.end()) return nullptr;
  // Moved out before the erase, which would destroy it. The caller becomes the sole owner, so two
  // listings never continue from the same position object.
  std::unique_ptr<CachedDirectoryEntries::Position> position = std::move(chosen->position);
  parked_.erase(chosen);
  UseDirectoryUnmutexed(key);
  return position;
}

}  // namespace norvane
