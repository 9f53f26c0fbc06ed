// QueuePairInterface: what the bookkeeping of one queue pair's traffic (its generation, verb
// queues and registry of messages awaiting acknowledgement) needs of the queue pair itself. The
// queue pair implements it; tests fake it.
//
// Thread-safety: every operation may be called from any thread; the implementation takes its
// own locks where it needs them.

#ifndef NORVANE_RPC_RDMA_MESSAGES_QUEUE_PAIR_INTERFACE_H_
#define NORVANE_RPC_RDMA_MESSAGES_QUEUE_PAIR_INTERFACE_H_

#include <cstdint>
#include <memory>

#include <string>

#include "client/rpc/rdma/messages/ack_id.h"

struct ibv_send_wr;

namespace norvane {

class BufferView;
class SendMessageContext;
struct AckIdLimitVerb;
struct PostSendVerb;
template <typename Verb>
class VerbQueue;

class QueuePairInterface {
 public:
  virtual ~QueuePairInterface() = default;

  // The number of the verbs queue pair, for log lines ("qp=<number>").
  virtual uint32_t GetQpNum() const = 0;
  // Whether the queue pair serves a queue-pair server (no client receive buffers).
  virtual bool IsServer() const = 0;
  // The last owner of the current generation has left during a drain; runs on that thread.
  virtual void NotifyDrainComplete() = 0;

  // Post one verb that holds a slot of its verb queue. The queue pair gives the slot back
  // (Release) when the verb's completion has been handled or at once when it does not post it.
  virtual void PostMessage(std::unique_ptr<SendMessageContext> message) = 0;
  virtual void PostAck(AckId ack, int64_t generation_id) = 0;
  virtual void PostKeepAlive() = 0;
  virtual void PostRdmaRead(ibv_send_wr* work_request) = 0;

  // Hands one complete received message on (in message-id order on a fifo queue pair).
  virtual void DeliverMessage(uint32_t message_id, const BufferView& header,
                              const BufferView& message, const BufferView& data,
                              int64_t generation_id, int32_t response_number) = 0;
  // Ends the connection of generation `generation_id` after an error of the message path
  // (a failed completion, or a received message that cannot be used), with `reason` as its text.
  virtual void FailConnection(const std::string& reason, int64_t generation_id) = 0;

  // The queue that admits multi-part messages to one of the 16 acknowledgement ids.
  virtual VerbQueue<AckIdLimitVerb>* GetAckIdVerbQueue() = 0;
  // The send verb queue, to which admitted multi-part messages pass.
  virtual VerbQueue<PostSendVerb>* GetSendVerbQueue() = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_QUEUE_PAIR_INTERFACE_H_
