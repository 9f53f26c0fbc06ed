// CachedDirectoryEntriesChunk: one chunk of a directory listing as the listing operations hand it
// to their caller, who owns it from then on. Each entry carries the milliseconds for which its
// attributes may be kept (0: not at all); the continuation name continues the listing after the
// chunk; the validity time is the coarse wall-clock millisecond until which the chunk may be
// served again from a cache (0: never).
//
// Thread-safety: none; filled by one thread and then passed on.

#ifndef NORVANE_VOLUME_CACHED_DIRECTORY_ENTRIES_CHUNK_H_
#define NORVANE_VOLUME_CACHED_DIRECTORY_ENTRIES_CHUNK_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

struct CachedDirectoryEntriesChunk {
  CachedDirectoryEntriesChunk() = default;
  // A deep copy: every entry with its number, the continuation name and the validity time.
  CachedDirectoryEntriesChunk(const CachedDirectoryEntriesChunk& other) = default;
  CachedDirectoryEntriesChunk& operator=(const CachedDirectoryEntriesChunk& other) = default;

  // Makes the chunk equal to a new one.
  void Clear() {
    entries.clear();
    continuation_name.clear();
    validity_time_ms = 0;
  }

  // The listed names with their attributes, in the order the source delivered them, each with
  // the time in milliseconds for which its attributes may be kept.
  std::vector<std::pair<pbrpc::DirectoryEntry, int64_t>> entries;
  // The iteration cursor that continues the listing; empty when the source gave none.
  std::string continuation_name;
  int64_t validity_time_ms = 0;
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_CACHED_DIRECTORY_ENTRIES_CHUNK_H_
