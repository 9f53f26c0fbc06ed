/*
 * Checks how a message is laid out for one RDMA send: its buffers follow the packet as further
 * scatter-gather elements, or the packet lists them as parts with address and key, and an extra
 * table takes the last parts once the list outgrows the packet. The fixture builds contexts from
 * plain lists of buffer sizes, and the tests read the header, entries and elements back. The
 * remaining tests cover inline sends, the outcome callback, refused messages and the generation,
 * which has to be set once before it is read.
 */
#include "client/rpc/rdma/messages/send_message_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "test/client/rpc/rdma/messages/fake_queue_pair.h"

namespace norvane {
namespace {

using testing::MakeFramedMessage;

// A copy of a field of a packed wire struct: gtest's assertions take their operands by reference,
// and a reference to a packed field may be misaligned.
template <typename T>
T Value(T value) {
  return value;
}

class SendMessageContextTest : public ::testing::Test {
 protected:
  // Message id 9 and response number -1 are fixed here and expected again in the header checks and
  // in ToString().
  std::unique_ptr<SendMessageContext> Make(const std::vector<int64_t>& sizes) {
    return std::make_unique<SendMessageContext>(9, 4, -1, nullptr, MakeFramedMessage(sizes),
                                                kMaxSendScatterGatherElements);
  }
  // `count` has to be at least 1, because the first element is overwritten. Sizes(12, 29, 10)
  // gives one 12 and 28 tens, 292 bytes in all.
  static std::vector<int64_t> Sizes(int64_t first, int64_t count, int64_t rest) {
    std::vector<int64_t> sizes(static_cast<size_t>(count), rest);
    sizes[0] = first;
    return sizes;
  }

  // As a fixture member the pool outlives the locals of a test body, so it still exists when their
  // contexts and buffers are destroyed.
  ScopedGlobalBufferPool pool_{std::make_unique<RegisteredBufferAllocator>(nullptr)};
};

TEST_F(SendMessageContextTest, ChoosesThePacketShape) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    // Bytes of the send itself, without the data of the parts.
    int64_t total_size;
    int64_t sges;
    // Includes the entry that describes the extended table, hence 640 for 639 buffers.
    int num_rdma_parts;
    int flags;
    // Message data only: the extended table's own bytes are not counted.
    uint64_t rdma_bytes;
  };
  // The header takes 19 bytes and each part entry 16, and a send holds at most 10240: 19 + 10221
  // just fits, while 10222 bytes become a part and leave a packet of 19 + 16 = 35. With 30 buffers
  // the last 29 become parts and the first still travels directly. With 638 buffers that would
  // need 19 + 637 * 16 + 30 = 10241 bytes, one too many, so the first becomes a part as well.
  const std::vector<Case> cases = {
      {"one buffer of 100", {100}, 119, 2, 0, 0, 0},
      {"one buffer of 10221", {10221}, 10240, 2, 0, 0, 0},
      {"one buffer of 10222", {10222}, 35, 1, 1, 0, 10222},
      {"29 buffers of 10", Sizes(12, 29, 10), 19 + 12 + 280, 30, 0, 0, 0},
      {"30 buffers of 10", Sizes(12, 30, 10), 19 + 464 + 12, 2, 29, 0, 290},
      {"9000 and 80 more", Sizes(9000, 81, 10), 1315, 1, 81, 0, 9800},
      {"638 buffers", Sizes(30, 638, 30), 10227, 1, 638, 0, 638 * 30},
      {"639 buffers", Sizes(30, 639, 30), 10227, 1, 640, 1, 639 * 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = Make(c.sizes);
    const MessageFormat* header = context->GetPacketHeader();
    EXPECT_EQ(context->GetTotalSize(), c.total_size);
    EXPECT_EQ(context->GetScatterGatherListSize(), c.sges);
    EXPECT_EQ(Value(header->num_rdma_parts), c.num_rdma_parts);
    EXPECT_EQ(header->GetFlags(), c.flags);
    EXPECT_EQ(header->GetVersion(), 1);
    EXPECT_EQ(Value(header->id), 9u);
    EXPECT_EQ(Value(header->response_number), -1);
    EXPECT_EQ(context->GetTotalRdmaDataSize(), c.rdma_bytes);
    EXPECT_EQ(context->HasRdmaParts(), c.num_rdma_parts > 0);
    // The send's first element is the packet; unregistered buffers carry the keys 42 and 43.
    const ibv_sge* sges = context->GetScatterGatherList();
    EXPECT_EQ(sges[0].addr, reinterpret_cast<uint64_t>(header));
    int64_t send_bytes = 0;
    for (int64_t i = 0; i < c.sges; ++i) {
      EXPECT_EQ(sges[i].lkey, 42u);
      send_bytes += sges[i].length;
    }
    EXPECT_EQ(send_bytes, c.total_size);
    // The packet holds at most 638 entries. Of the 640 parts in the last case two sit in the
    // extended table, so the loop must not index beyond 638.
    const int64_t in_packet = std::min<int64_t>(c.num_rdma_parts, 638);
    for (int64_t i = 0; i < in_packet; ++i) {
      EXPECT_EQ(Value(header->GetRdmaEntries()[i].rkey), 43u);
      EXPECT_GT(Value(header->GetRdmaEntries()[i].length), 0u);
    }
    if (c.sges < 30 && c.num_rdma_parts == 0) {
      EXPECT_TRUE(MessageFormat::IsValid(header, c.total_size));
    }
  }
}

TEST_F(SendMessageContextTest, ExtendedPartsTableHoldsTheLastParts) {
  std::vector<BufferView> buffers = MakeFramedMessage(Sizes(30, 639, 30));
  SendMessageContext context(1, 2, -1, nullptr, buffers, kMaxSendScatterGatherElements);
  const MessageFormatRdmaEntry* entries = context.GetPacketHeader()->GetRdmaEntries();
  const MessageFormatRdmaEntry* table = context.GetExtendedRdmaPartsTable();
  ASSERT_NE(table, nullptr);
  // Entry 0 describes the table, whose two entries of 16 bytes make 32. The other 637 entries of
  // the packet cover buffers 0 to 636, so the table starts with buffer 637.
  EXPECT_EQ(Value(entries[0].length), 32u);
  EXPECT_EQ(Value(entries[0].address), reinterpret_cast<uint64_t>(table));
  EXPECT_EQ(Value(entries[1].address), reinterpret_cast<uint64_t>(buffers[0].data()));
  EXPECT_EQ(Value(table[0].address), reinterpret_cast<uint64_t>(buffers[637].data()));
  EXPECT_EQ(Value(table[1].address), reinterpret_cast<uint64_t>(buffers[638].data()));
  EXPECT_TRUE(MessageFormat::IsValid(context.GetPacketHeader(), 10227));
  EXPECT_TRUE(context.GetPacketHeader()->IsValidExtendedPartsTable(table));
}

TEST_F(SendMessageContextTest, InlineUpToTheConfiguredSize) {
  EXPECT_TRUE(Make({109})->SendInline());   // 128 bytes
  EXPECT_FALSE(Make({110})->SendInline());  // 129 bytes
  // The setting outlives this test, so the old value is put back. EXPECT_FALSE carries on after a
  // failure and the restore still runs; an ASSERT in between could skip it.
  const unsigned int saved = rdmaMaxInlineData.Get();
  rdmaMaxInlineData.Set(0);
  EXPECT_FALSE(Make({12})->SendInline());
  rdmaMaxInlineData.Set(saved);
}

TEST_F(SendMessageContextTest, ReportsTheOutcomeThroughTheCallbackOnly) {
  struct Call {
    std::vector<uint32_t> call_ids;
    rpc::TransportInterface::TransportError error;
    std::string text;
    int64_t generation;
  };
  std::vector<Call> calls;
  auto callback = [&](const std::vector<uint32_t>& ids, rpc::TransportInterface::TransportError e,
                      const std::string& text, int64_t generation) {
    calls.push_back({ids, e, text, generation});
  };
  SendMessageContext(1, 77, -1, callback, MakeFramedMessage({100}), 30).Complete(3);
  SendMessageContext(2, 78, -1, callback, MakeFramedMessage({100}), 30)
      .Fail("Could not post send", 4);
  { SendMessageContext dropped(3, 79, -1, callback, MakeFramedMessage({100}), 30); }
  // The third context was destroyed without Complete() or Fail() and made no call: destruction
  // alone reports nothing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call_ids, std::vector<uint32_t>{77});
  EXPECT_EQ(calls[0].error, 0);
  EXPECT_EQ(calls[0].text, "");
  EXPECT_EQ(calls[0].generation, 3);
  EXPECT_EQ(calls[1].call_ids, std::vector<uint32_t>{78});
  EXPECT_EQ(calls[1].error, 2);
  EXPECT_EQ(calls[1].text, "Could not post send");
  EXPECT_EQ(calls[1].generation, 4);

  // Make() passes a null callback, which both calls have to tolerate.
  auto silent = Make({100});
  silent->Complete(0);
  silent->Fail("x", 0);
  EXPECT_EQ(silent->ToString(), "id=9 size=119 rdma=false");
  EXPECT_EQ(SendMessageContext().HasRdmaParts(), true);
}

TEST_F(SendMessageContextTest, MessagesThatCannotTravelAreRefusedWithAText) {
  std::vector<BufferView> message = MakeFramedMessage({100, 10});
  EXPECT_EQ(SendMessageContext::CheckMessage(message), "");
  // The index in the text counts from zero, so the third buffer is number 2.
  message.push_back(BufferView());
  EXPECT_EQ(SendMessageContext::CheckMessage(message), "Cannot send message with empty buffer 2");
  EXPECT_EQ(SendMessageContext::CheckMessage({}), "Cannot send message without buffers");
  // One small buffer repeated, so that only the count is out of range.
  std::vector<BufferView> huge(65535, MakeFramedMessage({12})[0]);
  EXPECT_EQ(SendMessageContext::CheckMessage(huge),
            "Cannot send message of 65535 buffers, at most 65534 fit into one RDMA message");
  // The constructor ends the process for the same message, so a caller that wants an error text
  // has to ask CheckMessage() first.
  EXPECT_DEATH(SendMessageContext(1, 1, -1, nullptr, message, 30), "empty buffer 2");
}

TEST_F(SendMessageContextTest, GenerationIsSetOnce) {
  testing::FakeQueuePair queue_pair(5);
  QueuePairGeneration generation(&queue_pair);
  auto context = Make({100});
  // A death test runs its statement in a child process, so `context` is unchanged here and can
  // still be given its generation.
  EXPECT_DEATH(context->GetQueuePairGeneration(),
               "QueuePairGeneration of SendMessageContext not set");
  context->SetQueuePairGeneration(&generation);
  EXPECT_EQ(context->GetQueuePairGeneration(), &generation);
  // Setting the very same generation again is refused too.
  EXPECT_DEATH(context->SetQueuePairGeneration(&generation),
               "qp=5: QueuePairGeneration of SendverbContext already set");
  generation.StartDrain();
}

}  // namespace
}  // namespace norvane
