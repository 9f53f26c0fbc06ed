/*
 * Packs an object's address and a verb kind into one 64-bit value and unpacks it when the work
 * completes. The factories are generated by a macro and go through Set, which refuses input that
 * would mix the two parts; each typed getter checks the kind before it casts the address back. The
 * kind is the sole record of the object's class, so the class in a factory line and the cast in
 * the matching getter must stay the same.
 */
#include "client/rpc/rdma/messages/work_request_id.h"

#include "client/log/logging.h"

namespace norvane {

void WorkRequestId::Set(const void* pointer, Type type) {
  // An address with one of its low bits set would change the kind once the two are joined. An
  // object at 0x1000 with RDMA_DATA_READ (6) gives 0x1006, from which GetType reads 6 and
  // GetPointer 0x1000.
  CHECK((reinterpret_cast<uint64_t>(pointer) & TYPE_MASK) == 0);
  CHECK((static_cast<uint64_t>(type) & ~TYPE_MASK) == 0);
  value_ = reinterpret_cast<uint64_t>(pointer) | static_cast<uint64_t>(type);
}

#define NORVANE_WORK_REQUEST_FACTORY(Name, Class, TypeValue) \
  WorkRequestId WorkRequestId::Name(Class* object) {         \
    WorkRequestId id;                                        \
    id.Set(object, Type::TypeValue);                         \
    return id;                                               \
  }

NORVANE_WORK_REQUEST_FACTORY(ForSendMessageWithoutRdma, SendMessageContext,
                             SEND_MESSAGE_WITHOUT_RDMA)
NORVANE_WORK_REQUEST_FACTORY(ForSendMessageWithRdma, SendMessageContext, SEND_MESSAGE_WITH_RDMA)
NORVANE_WORK_REQUEST_FACTORY(ForSendAckOrKeepAlive, QueuePairGeneration, SEND_ACK_OR_KEEPALIVE)
NORVANE_WORK_REQUEST_FACTORY(ForServerReceive, BufferView, SERVER_RECEIVE)
NORVANE_WORK_REQUEST_FACTORY(ForClientReceive, ClientReceiveBuffer, CLIENT_RECEIVE)
NORVANE_WORK_REQUEST_FACTORY(ForRdmaDataRead, ReceiveMessageContext, RDMA_DATA_READ)
NORVANE_WORK_REQUEST_FACTORY(ForRdmaExtendedPartsTableRead, ReceiveMessageContext,
                             RDMA_EXTENDED_PARTS_TABLE_READ)

#undef NORVANE_WORK_REQUEST_FACTORY

SendMessageContext* WorkRequestId::GetSendMessageContext() const {
  // Both kinds of message send carry a SendMessageContext, so either is accepted. The check proves
  // the kind, not that the object is still alive.
  CHECK(GetType() == Type::SEND_MESSAGE_WITH_RDMA || GetType() == Type::SEND_MESSAGE_WITHOUT_RDMA);
  return static_cast<SendMessageContext*>(GetPointer());
}

QueuePairGeneration* WorkRequestId::GetQueuePairGeneration() const {
  CHECK(GetType() == Type::SEND_ACK_OR_KEEPALIVE);
  return static_cast<QueuePairGeneration*>(GetPointer());
}

ClientReceiveBuffer* WorkRequestId::GetClientReceiveBuffer() const {
  CHECK(GetType() == Type::CLIENT_RECEIVE);
  return static_cast<ClientReceiveBuffer*>(GetPointer());
}

ReceiveMessageContext* WorkRequestId::GetReceiveMessageContext() const {
  CHECK(GetType() == Type::RDMA_DATA_READ || GetType() == Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  return static_cast<ReceiveMessageContext*>(GetPointer());
}

BufferView* WorkRequestId::GetServerReceiveBuffer() const {
  CHECK(GetType() == Type::SERVER_RECEIVE);
  return static_cast<BufferView*>(GetPointer());
}

const char* WorkRequestId::TypeName(Type type) {
  switch (type) {
    case Type::UNINITIALIZED:
      return "Uninitialized";
    case Type::SEND_MESSAGE_WITHOUT_RDMA:
      return "Send Message without RDMA";
    case Type::SEND_MESSAGE_WITH_RDMA:
      return "Send Message with RDMA";
    case Type::SEND_ACK_OR_KEEPALIVE:
      return "Send Ack or Keepalive";
    case Type::SERVER_RECEIVE:
      return "Server Receive";
    case Type::CLIENT_RECEIVE:
      return "Client Receive";
    case Type::RDMA_DATA_READ:
      return "RDMA Data Read";
    case Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      return "RDMA Extended Parts Table Read";
  }
  // All eight 3-bit values have a case above, so this is reached only by a Type cast from a value
  // outside them.
  return "Uninitialized";
}

std::ostream& operator<<(std::ostream& out, const WorkRequestId& id) {
  return out << "WorkRequestID(type: " << WorkRequestId::TypeName(id.GetType())
             << ", pointer: " << id.GetPointer() << ")";
}

}  // namespace norvane
