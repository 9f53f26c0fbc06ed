// SendingMultiPartMessageRegistry: the 16 acknowledgement ids of one queue pair and the
// multi-part messages that hold them between their send and their acknowledgement. Ids are
// handed out first-in-first-out from a lock-free queue; each id has one atomic slot that owns
// the message's context.
//
// Thread-safety: lock-free; Insert, Remove and RemoveAndFailAll run on any threads at once. When
// an acknowledgement and RemoveAndFailAll reach one slot together, exactly one gets the message.

#ifndef NORVANE_RPC_RDMA_MESSAGES_SENDING_MULTI_PART_MESSAGE_REGISTRY_H_
#define NORVANE_RPC_RDMA_MESSAGES_SENDING_MULTI_PART_MESSAGE_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/rpc/rdma/messages/ack_id.h"

namespace norvane {

class QueuePairGeneration;
class SendMessageContext;

inline constexpr uint32_t kNumAckIds = 16;

class SendingMultiPartMessageRegistry {
 public:
  static constexpr uint32_t ID_RANGE_OFFSET = 1;

  SendingMultiPartMessageRegistry();
  // Contexts still registered are neither failed nor deleted: the queue pair empties the
  // registry at the end of every drain.
  ~SendingMultiPartMessageRegistry();
  SendingMultiPartMessageRegistry(const SendingMultiPartMessageRegistry&) = delete;
  SendingMultiPartMessageRegistry& operator=(const SendingMultiPartMessageRegistry&) = delete;

  // Takes the oldest free id and parks `message` (now owned by the registry) under it.
  // REQUIRES: a free id (fatal otherwise); the acknowledgement-id verb queue guarantees it.
  AckId Insert(SendMessageContext* message);
  // The message registered under the low 31 bits of `ack` (the caller then owns it), or null
  // for an empty slot or an id outside 1 to 16.
  SendMessageContext* Remove(AckId ack);
  // Fails every registered message with "Request was waiting for ACK when QueuePair Generation
  // ended", gives its acknowledgement-id slot back, unregisters it from `generation` and deletes
  // it.
  void RemoveAndFailAll(QueuePairGeneration* generation);

 private:
  class FreeIds;

  std::unique_ptr<FreeIds> free_ids_queue_;
  std::atomic<SendMessageContext*> messages_[kNumAckIds] = {};
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_SENDING_MULTI_PART_MESSAGE_REGISTRY_H_
