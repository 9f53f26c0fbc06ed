/*
 * Sets up an arena over a block inside its own object and creates response headers in it.
 */
#include "client/rpc/wire/response_header_arena.h"

#include "pbrpc/RPC.pb.h"

namespace norvane::rpc {

namespace {

google::protobuf::ArenaOptions FirstBlockOptions(char* first_block, size_t size) {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  options.initial_block = first_block;
  options.initial_block_size = size;
  return options;
}

}  // namespace

ResponseHeaderArena::ResponseHeaderArena()
    : arena_(FirstBlockOptions(first_block_, sizeof(first_block_))) {}

// The caller must not delete the result; each call adds another header to the same arena.
pbrpc::RPCHeader* ResponseHeaderArena::NewHeader() {
  return google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena_);
}

}  // namespace norvane::rpc
