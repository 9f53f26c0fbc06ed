// AckId: the 32-bit immediate data of a send with immediate on a queue pair. Bit 31
// (MESSAGE_FLAG) marks a multi-part message that the receiver must acknowledge; with bit 31
// clear the value acknowledges the message with the same low 31 bits; 0 is a keep-alive. The
// value is held in host order and travels in network byte order.
//
// Thread-safety: a plain value.

#ifndef NORVANE_RPC_RDMA_MESSAGES_ACK_ID_H_
#define NORVANE_RPC_RDMA_MESSAGES_ACK_ID_H_

#include <arpa/inet.h>

#include <cstdint>

namespace norvane {

class AckId {
 public:
  static constexpr uint32_t MESSAGE_FLAG = 0x80000000u;

  AckId() = default;
  explicit AckId(uint32_t value) : value_(value) {}

  // REQUIRES: bit 31 of `as_uint` is clear (fatal otherwise).
  static AckId CreateForMessage(uint32_t as_uint);
  // REQUIRES: `messageAckID` is a message id (fatal otherwise).
  static AckId CreateForAck(AckId messageAckID);
  // From immediate data in network byte order.
  static AckId FromImmediateData(uint32_t immediate_data) { return AckId(ntohl(immediate_data)); }

  // For ibv_send_wr.imm_data: network byte order.
  uint32_t ToImmediateData() const { return htonl(value_); }
  bool IsMessage() const { return (value_ & MESSAGE_FLAG) != 0; }
  bool IsAck() const { return !IsMessage(); }
  uint32_t GetId() const { return value_ & ~MESSAGE_FLAG; }
  uint32_t GetValue() const { return value_; }

  bool operator==(const AckId& other) const { return value_ == other.value_; }

 private:
  uint32_t value_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_ACK_ID_H_
