/*
 * Tracks the multi-part messages that wait for an acknowledgement by a small id. Insertion moves
 * an id from the free queue to its slot, and removal moves it back. An atomic exchange on the slot
 * decides which thread gets the message.
 */
#include "client/rpc/rdma/messages/sending_multi_part_message_registry.h"

#include <boost/lockfree/queue.hpp>

#include "client/log/logging.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"
#include "client/rpc/rdma/messages/send_message_context.h"
#include "client/rpc/rdma/messages/verb_queue.h"

namespace norvane {

// The free ids: a bounded lock-free queue whose nodes are all allocated up front.
class SendingMultiPartMessageRegistry::FreeIds {
 public:
  // bounded_push returns false when the nodes are used up instead of allocating another.
  bool Push(uint32_t id) { return queue_.bounded_push(id); }
  bool Pop(uint32_t* id) { return queue_.pop(*id); }

 private:
  boost::lockfree::queue<uint32_t, boost::lockfree::capacity<kNumAckIds>> queue_;
};

SendingMultiPartMessageRegistry::SendingMultiPartMessageRegistry()
    : free_ids_queue_(std::make_unique<FreeIds>()) {
  // Ids 1 to 16 belong to slots 0 to 15.
  for (uint32_t id = ID_RANGE_OFFSET; id < kNumAckIds + ID_RANGE_OFFSET; ++id) {
    CHECK(free_ids_queue_->Push(id));
  }
}

SendingMultiPartMessageRegistry::~SendingMultiPartMessageRegistry() = default;

AckId SendingMultiPartMessageRegistry::Insert(SendMessageContext* message) {
  uint32_t id = 0;
  CHECK(free_ids_queue_->Pop(&id));
  SendMessageContext* previous = messages_[id - ID_RANGE_OFFSET].exchange(message);
  CHECK(previous == nullptr);
  return AckId::CreateForMessage(id);
}

SendMessageContext* SendingMultiPartMessageRegistry::Remove(AckId ack) {
  const uint32_t id = ack.GetId();
  if (id < ID_RANGE_OFFSET || id >= kNumAckIds + ID_RANGE_OFFSET) return nullptr;
  SendMessageContext* message = messages_[id - ID_RANGE_OFFSET].exchange(nullptr);
  // Only the call that emptied the slot frees the id, so a repeated acknowledgement cannot queue
  // it twice. Queued before the exchange, the id could be taken by Insert while its slot was still
  // occupied, which is fatal there.
  if (message != nullptr) CHECK(free_ids_queue_->Push(id));
  return message;
}

void SendingMultiPartMessageRegistry::RemoveAndFailAll(QueuePairGeneration* generation) {
  QueuePairInterface* queue_pair = generation->GetQueuePair();
  LOG(INFO) << "qp=" << queue_pair->GetQpNum() << ": Failing requests for outdated generation "
            << generation->generation_id();
  for (uint32_t index = 0; index < kNumAckIds; ++index) {
    // Deletes the message at the end of the iteration, after its failure has been reported.
    std::unique_ptr<SendMessageContext> message(messages_[index].exchange(nullptr));
    if (message == nullptr) continue;
    CHECK(free_ids_queue_->Push(index + ID_RANGE_OFFSET));
    message->Fail("Request was waiting for ACK when QueuePair Generation ended",
                  generation->generation_id());
    // The id is back in the queue by now; releasing earlier could let another send reach Insert
    // with no id free.
    queue_pair->GetAckIdVerbQueue()->Release();
    generation->UnregisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  }
}

}  // namespace norvane
