#ifndef NORVANE_CACHE_STORAGE_MESSAGE_ARENA_H_
#define NORVANE_CACHE_STORAGE_MESSAGE_ARENA_H_

#include <google/protobuf/arena.h>

#include "data/STORAGESERVICE.pb.h"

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

// A storage request and its response on an arena of their own, for a call that outlives the
// function that sends it. A struct that holds the call's controller derives from it, so that the
// messages go last: the controller may wait for a call in flight that still uses them.
struct StorageMessagesOnArena {
  StorageMessagesOnArena()
      : arena(StorageMessageArenaOptions()),
        request(google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena)),
        response(google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena)) {}
  StorageMessagesOnArena(const StorageMessagesOnArena&) = delete;
  StorageMessagesOnArena& operator=(const StorageMessagesOnArena&) = delete;

  google::protobuf::Arena arena;
  osd::StorageServiceRequest* const request;
  osd::StorageServiceResponse* const response;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_STORAGE_MESSAGE_ARENA_H_
