// CachedReaddirChunk: one chunk of a directory listing as a directory read hands it on: the
// entries with their children's attributes and how long those attributes stay valid, the cursor
// at which the next chunk starts, and until when the chunk counts as cached.
//
// A plain value: copyable, no synchronisation of its own.

#ifndef NORVANE_MDCACHE_CACHED_READDIR_CHUNK_H_
#define NORVANE_MDCACHE_CACHED_READDIR_CHUNK_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

struct CachedReaddirChunk {
  // Each entry with the remaining lifetime of its attributes in milliseconds; 0 when the entry
  // was not put into the cache.
  std::vector<std::pair<pbrpc::DirectoryEntry, int64_t>> entries;
  // The service's iteration cursor after the last entry, the cursor of the next read; empty after
  // the last chunk.
  std::string continuation;
  // Coarse wall-clock milliseconds until which the chunk counts as cached; 0 when nothing was.
  int64_t expiry = 0;

  // Back to a new, empty chunk.
  void Clear() {
    entries.clear();
    continuation.clear();
    expiry = 0;
  }
};

}  // namespace norvane

#endif  // NORVANE_MDCACHE_CACHED_READDIR_CHUNK_H_
