/*
 * Checks two integer encodings that accompany RDMA work. A work request id packs a pointer and a
 * type into one 64-bit value; the test rebuilds the id from the bare number and takes it apart
 * again, and using the wrong typed getter or a misaligned pointer is fatal. An ack id marks a
 * message with the top bit of 32, so a message and its acknowledgement share the remaining bits.
 * It becomes immediate data in network byte order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "client/rpc/rdma/messages/ack_id.h"
#include "client/rpc/rdma/messages/work_request_id.h"

namespace norvane {
namespace {

using Type = WorkRequestId::Type;

TEST(WorkRequestIdTest, EveryTypeCarriesItsPointer) {
  // The type is stored in the low bits of the address, which must therefore be zero; alignment to
  // 8 leaves three such bits. The test dereferences nothing, so one address serves for all the
  // pointer types.
  alignas(8) static char object[8];
  void* pointer = object;
  struct Case {
    WorkRequestId id;
    Type type;
  };
  const std::vector<Case> cases = {
      {WorkRequestId::ForSendMessageWithoutRdma(static_cast<SendMessageContext*>(pointer)),
       Type::SEND_MESSAGE_WITHOUT_RDMA},
      {WorkRequestId::ForSendMessageWithRdma(static_cast<SendMessageContext*>(pointer)),
       Type::SEND_MESSAGE_WITH_RDMA},
      {WorkRequestId::ForSendAckOrKeepAlive(static_cast<QueuePairGeneration*>(pointer)),
       Type::SEND_ACK_OR_KEEPALIVE},
      {WorkRequestId::ForServerReceive(static_cast<BufferView*>(pointer)), Type::SERVER_RECEIVE},
      {WorkRequestId::ForClientReceive(static_cast<ClientReceiveBuffer*>(pointer)),
       Type::CLIENT_RECEIVE},
      {WorkRequestId::ForRdmaDataRead(static_cast<ReceiveMessageContext*>(pointer)),
       Type::RDMA_DATA_READ},
      {WorkRequestId::ForRdmaExtendedPartsTableRead(static_cast<ReceiveMessageContext*>(pointer)),
       Type::RDMA_EXTENDED_PARTS_TABLE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WorkRequestId::TypeName(c.type));
    // Rebuilding from the integer proves that type and pointer are both held in the value alone.
    const WorkRequestId rebuilt(c.id.GetValue());
    EXPECT_EQ(rebuilt.GetType(), c.type);
    EXPECT_EQ(rebuilt.GetPointer(), pointer);
    EXPECT_EQ(rebuilt.GetValue(),
              reinterpret_cast<uint64_t>(pointer) | static_cast<uint64_t>(c.type));
  }
  // The indices follow the order of the table above, so moving a row there means changing them
  // here.
  EXPECT_EQ(static_cast<void*>(cases[2].id.GetQueuePairGeneration()), pointer);
  EXPECT_EQ(static_cast<void*>(cases[0].id.GetSendMessageContext()), pointer);
  EXPECT_EQ(static_cast<void*>(cases[1].id.GetSendMessageContext()), pointer);
  EXPECT_EQ(static_cast<void*>(cases[3].id.GetServerReceiveBuffer()), pointer);
  EXPECT_EQ(static_cast<void*>(cases[4].id.GetClientReceiveBuffer()), pointer);
  EXPECT_EQ(static_cast<void*>(cases[6].id.GetReceiveMessageContext()), pointer);

  EXPECT_DEATH(cases[0].id.GetQueuePairGeneration(),
               "GetType\\(\\) == Type::SEND_ACK_OR_KEEPALIVE");
  // One byte past an 8-aligned address sets the lowest bit, which would alter the type.
  EXPECT_DEATH(WorkRequestId::ForClientReceive(reinterpret_cast<ClientReceiveBuffer*>(object + 1)),
               "TYPE_MASK\\) == 0");
}

TEST(WorkRequestIdTest, PrintsTypeNameAndPointer) {
  std::ostringstream expected_pointer;
  // The text of a null pointer depends on the standard library, so it is taken from a stream
  // rather than written out.
  expected_pointer << static_cast<void*>(nullptr);
  std::ostringstream printed;
  printed << WorkRequestId();
  EXPECT_EQ(printed.str(),
            "WorkRequestID(type: Uninitialized, pointer: " + expected_pointer.str() + ")");

  std::ostringstream generation;
  // 0x1003 splits into address 0x1000 and type 3.
  generation << WorkRequestId(0x1000 | 3);
  EXPECT_EQ(generation.str(), "WorkRequestID(type: Send Ack or Keepalive, pointer: 0x1000)");
}

TEST(AckIdTest, MessageAndAcknowledgementShareTheLowBits) {
  const AckId message = AckId::CreateForMessage(5);
  // 0x80000000 | 5: the flag is added to the id, and GetId() removes it again.
  EXPECT_EQ(message.GetValue(), 0x80000005u);
  EXPECT_TRUE(message.IsMessage());
  EXPECT_FALSE(message.IsAck());
  const AckId ack = AckId::CreateForAck(message);
  EXPECT_EQ(ack.GetValue(), 5u);
  EXPECT_TRUE(ack.IsAck());
  EXPECT_EQ(message.GetId(), 5u);
  EXPECT_EQ(ack.GetId(), 5u);
  EXPECT_EQ(AckId().GetValue(), 0u);

  // An id that already has the top bit set could not be told from a flagged one.
  EXPECT_DEATH(AckId::CreateForMessage(0x80000001u), "\\(as_uint & MESSAGE_FLAG\\) == 0");
  EXPECT_DEATH(AckId::CreateForAck(ack), "messageAckID.IsMessage\\(\\)");
}

TEST(AckIdTest, ImmediateDataIsInNetworkByteOrder) {
  // The bytes lie in memory as 80 00 00 05 on any host; a little-endian one reads the integer
  // itself as 0x05000080.
  const uint32_t immediate = AckId::CreateForMessage(5).ToImmediateData();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&immediate);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[3], 0x05);
  EXPECT_EQ(AckId::FromImmediateData(immediate).GetValue(), 0x80000005u);
  EXPECT_EQ(AckId::FromImmediateData(0).GetValue(), 0u);
}

}  // namespace
}  // namespace norvane
