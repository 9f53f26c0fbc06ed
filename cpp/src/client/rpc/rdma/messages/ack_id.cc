/*
 * Sets or clears bit 31 after a fatal check of the input: id 5 becomes 0x80000005, acknowledged by
 * 5.
 */
#include "client/rpc/rdma/messages/ack_id.h"

#include "client/log/logging.h"

namespace norvane {

AckId AckId::CreateForMessage(uint32_t as_uint) {
  CHECK((as_uint & MESSAGE_FLAG) == 0);
  return AckId(as_uint | MESSAGE_FLAG);
}

AckId AckId::CreateForAck(AckId messageAckID) {
  CHECK(messageAckID.IsMessage());
  return AckId(messageAckID.value_ & ~MESSAGE_FLAG);
}

}  // namespace norvane
