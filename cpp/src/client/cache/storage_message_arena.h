#ifndef NORVANE_CACHE_STORAGE_MESSAGE_ARENA_H_
#define NORVANE_CACHE_STORAGE_MESSAGE_ARENA_H_

#include <google/protobuf/arena.h>

namespace norvane {

// The arena of one storage request and its response: small first blocks for the headers, and no
// block above 8 KiB, so that a reply's per-block entries fill a few blocks instead of each taking
// a heap allocation of its own.
inline google::protobuf::ArenaOptions StorageMessageArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return options;
}

}  // namespace norvane

#endif  // NORVANE_CACHE_STORAGE_MESSAGE_ARENA_H_
