// WorkRequestId: the 64-bit wr_id of every work request a queue pair posts. The low three bits
// are the kind of verb, the rest the address of the (8-byte aligned) object that holds the verb's
// state, so a completion finds its state without a lookup. The id does not own that object.
//
// Thread-safety: a plain value.

#ifndef NORVANE_RPC_RDMA_MESSAGES_WORK_REQUEST_ID_H_
#define NORVANE_RPC_RDMA_MESSAGES_WORK_REQUEST_ID_H_

#include <cstdint>
#include <ostream>

namespace norvane {

class BufferView;
class ClientReceiveBuffer;
class QueuePairGeneration;
class ReceiveMessageContext;
class SendMessageContext;

class WorkRequestId {
 public:
  enum class Type : uint64_t {
    UNINITIALIZED = 0,
    SEND_MESSAGE_WITHOUT_RDMA = 1,
    SEND_MESSAGE_WITH_RDMA = 2,
    SEND_ACK_OR_KEEPALIVE = 3,
    SERVER_RECEIVE = 4,
    CLIENT_RECEIVE = 5,
    RDMA_DATA_READ = 6,
    RDMA_EXTENDED_PARTS_TABLE_READ = 7,
  };
  static constexpr uint64_t TYPE_MASK = 7;

  WorkRequestId() = default;
  // Adopts the raw wr_id of a work completion unchanged.
  explicit WorkRequestId(uint64_t value) : value_(value) {}

  static WorkRequestId ForSendMessageWithoutRdma(SendMessageContext* context);
  static WorkRequestId ForSendMessageWithRdma(SendMessageContext* context);
  static WorkRequestId ForSendAckOrKeepAlive(QueuePairGeneration* generation);
  static WorkRequestId ForServerReceive(BufferView* buffer);
  static WorkRequestId ForClientReceive(ClientReceiveBuffer* buffer);
  static WorkRequestId ForRdmaDataRead(ReceiveMessageContext* context);
  static WorkRequestId ForRdmaExtendedPartsTableRead(ReceiveMessageContext* context);

  uint64_t GetValue() const { return value_; }
  Type GetType() const { return static_cast<Type>(value_ & TYPE_MASK); }
  void* GetPointer() const { return reinterpret_cast<void*>(value_ & ~TYPE_MASK); }

  // Each REQUIRES an id of the matching type (fatal otherwise).
  SendMessageContext* GetSendMessageContext() const;
  QueuePairGeneration* GetQueuePairGeneration() const;
  ClientReceiveBuffer* GetClientReceiveBuffer() const;
  ReceiveMessageContext* GetReceiveMessageContext() const;
  BufferView* GetServerReceiveBuffer() const;

  static const char* TypeName(Type type);

 private:
  // REQUIRES: `pointer` has its low three bits clear and `type` fits three bits (fatal).
  void Set(const void* pointer, Type type);

  uint64_t value_ = 0;
};

// "WorkRequestID(type: <name>, pointer: <pointer>)".
std::ostream& operator<<(std::ostream& out, const WorkRequestId& id);

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_WORK_REQUEST_ID_H_
