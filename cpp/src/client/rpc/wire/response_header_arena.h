// ResponseHeaderArena: the arena into which a receive path parses the RPC header of one received
// response. Its first block lives inside the object, so an arena declared on the receiving
// thread's stack parses an ordinary header without a heap allocation; a larger header (a long
// error text) continues in blocks from the heap, freed with the arena.
//
// Thread safety: none; one arena serves one response on one thread.

#ifndef NORVANE_RPC_WIRE_RESPONSE_HEADER_ARENA_H_
#define NORVANE_RPC_WIRE_RESPONSE_HEADER_ARENA_H_

#include <cstddef>

#include <google/protobuf/arena.h>

namespace norvane {

namespace pbrpc {
class RPCHeader;
}  // namespace pbrpc

namespace rpc {

class ResponseHeaderArena {
 public:
  // The size of the first block, inside the object.
  static constexpr size_t kFirstBlockSize = 1024;

  ResponseHeaderArena();
  ResponseHeaderArena(const ResponseHeaderArena&) = delete;
  ResponseHeaderArena& operator=(const ResponseHeaderArena&) = delete;

  // A new, empty header owned by the arena: valid until the arena ends.
  pbrpc::RPCHeader* NewHeader();
  // Bytes the arena has taken, its first block included.
  size_t SpaceAllocated() const { return arena_.SpaceAllocated(); }

 private:
  alignas(16) char first_block_[kFirstBlockSize];
  google::protobuf::Arena arena_;
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_WIRE_RESPONSE_HEADER_ARENA_H_
