#include "client/rpc/wire/response_header_arena.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "pbrpc/RPC.pb.h"

namespace norvane::rpc {
namespace {

// A received header as a peer sends it: an answer, or an error with `error_text`; `groups`
// strings in its credentials make it take more of the arena than the first block holds.
std::string SerializedHeader(const std::string& error_text, int groups) {
  pbrpc::RPCHeader header;
  header.set_call_id(7);
  if (error_text.empty()) {
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  } else {
    header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
    header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
    header.mutable_error_response()->set_error_message(error_text);
  }
  if (groups > 0) {
    header.mutable_request_header()->set_interface_id(1);
    header.mutable_request_header()->set_proc_id(2);
    pbrpc::UserCredentials* credentials =
        header.mutable_request_header()->mutable_delegation_credentials();
    for (int i = 0; i < groups; ++i) credentials->add_groups("group" + std::to_string(i));
  }
  return header.SerializeAsString();
}

// An ordinary header is parsed within the first block (a long text keeps its characters on the
// heap, not in the arena); one with more fields than the first block holds continues in blocks
// from the heap. In every case the parsed header is the one sent.
TEST(ResponseHeaderArenaTest, ParsesHeadersWithinAndBeyondTheFirstBlock) {
  struct Case {
    const char* name;
    std::string error_text;
    int groups;
    bool beyond_first_block;
  };
  const Case cases[] = {
      {"an answer", "", 0, false},
      {"an error", "no such file", 0, false},
      {"a long error text", std::string(10 * 1024, 'e'), 0, false},
      {"two hundred strings", "", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = SerializedHeader(c.error_text, c.groups);
    ResponseHeaderArena arena;
    pbrpc::RPCHeader* header = arena.NewHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_NE(header->GetArena(), nullptr);
    ASSERT_TRUE(header->ParseFromString(wire));
    EXPECT_EQ(header->call_id(), 7u);
    EXPECT_EQ(header->error_response().error_message(), c.error_text);
    EXPECT_EQ(header->SerializeAsString(), wire);
    if (c.beyond_first_block) {
      EXPECT_GT(arena.SpaceAllocated(), ResponseHeaderArena::kFirstBlockSize);
    } else {
      EXPECT_EQ(arena.SpaceAllocated(), ResponseHeaderArena::kFirstBlockSize);
    }
  }
}

}  // namespace
}  // namespace norvane::rpc
