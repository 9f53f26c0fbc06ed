// VerbQueue<Verb>: admits verbs of one kind to a queue pair under a fixed number of slots. A
// verb offered while a slot is free is posted at once on the offering thread; otherwise it waits
// in a first-in-first-out backlog, and each Release() of a slot hands it to the oldest waiting
// verb. Every queue pair has three: sends (500 slots), RDMA reads (16) and acknowledgement ids
// (16; its verbs pass on to the send verb queue).
//
// Every granted slot is given back by exactly one Release(). A verb pushed to the backlog while
// the last slot holder's Release() found the backlog empty is admitted by the pusher itself, so
// no verb waits while a slot is free.
//
// Thread-safety: internal synchronisation; every operation may run on any thread at once. A
// verb's Post runs with no lock of the queue held.

#ifndef NORVANE_RPC_RDMA_MESSAGES_VERB_QUEUE_H_
#define NORVANE_RPC_RDMA_MESSAGES_VERB_QUEUE_H_

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "client/rpc/rdma/messages/ack_id.h"
#include "client/rpc/rdma/messages/send_message_context.h"
#include "client/sync/sharded_queue.h"

namespace norvane {

class QueuePairInterface;

inline constexpr int32_t kSendQueueDepth = 500;
inline constexpr int32_t kMaxRdmaReadsInFlight = 16;

// A message ({message, 0, -1}) or an acknowledgement ({null, ack id, generation id}).
struct PostSendVerb {
  PostSendVerb() = default;
  explicit PostSendVerb(std::unique_ptr<SendMessageContext> message)
      : message_(std::move(message)) {}
  PostSendVerb(AckId ack_id, int64_t generation_id)
      : ack_id_(ack_id), generation_id_(generation_id) {}

  void Post(QueuePairInterface* queue_pair);
  // Fails a message ("Canceled while in queue for PostSend") and gives a multi-part message's
  // acknowledgement-id slot back; drops an acknowledgement.
  void CancelBacklogged(QueuePairInterface* queue_pair, int64_t generation_id);

  std::unique_ptr<SendMessageContext> message_;
  AckId ack_id_;
  int64_t generation_id_ = -1;
};

// One RDMA read with its single scatter-gather element.
struct RdmaReadVerb {
  RdmaReadVerb() = default;
  RdmaReadVerb(const ibv_send_wr* work_request, const ibv_sge* sge)
      : work_request_(*work_request), sge_(*sge) {}

  void Post(QueuePairInterface* queue_pair);
  void CancelBacklogged(QueuePairInterface*, int64_t) {}

  ibv_send_wr work_request_{};
  ibv_sge sge_{};
};

// A multi-part message waiting for an acknowledgement id.
struct AckIdLimitVerb {
  AckIdLimitVerb() = default;
  explicit AckIdLimitVerb(std::unique_ptr<SendMessageContext> message)
      : message_(std::move(message)) {}

  void Post(QueuePairInterface* queue_pair);
  // REQUIRES: a message (fatal otherwise). Fails it ("Canceled while in queue for ACK ID limit").
  void CancelBacklogged(QueuePairInterface* queue_pair, int64_t generation_id);

  std::unique_ptr<SendMessageContext> message_;
};

// Backlogs have this many shards per CPU.
int64_t VerbQueueShardCount();

template <typename Verb>
class VerbQueue {
 public:
  // `queue_pair` (not owned) must outlive the queue.
  VerbQueue(QueuePairInterface* queue_pair, int32_t max_in_flight)
      : queue_pair_(queue_pair), backlog_(VerbQueueShardCount()), max_in_flight_(max_in_flight) {}
  VerbQueue(const VerbQueue&) = delete;
  VerbQueue& operator=(const VerbQueue&) = delete;

  // Send and acknowledgement-id queues.
  void PostMessage(std::unique_ptr<SendMessageContext> message) requires
      std::is_constructible_v<Verb, std::unique_ptr<SendMessageContext>> {
    Offer(Verb(std::move(message)));
  }
  // Send queue.
  void PostAck(AckId ack_id,
               int64_t generation_id) requires std::is_constructible_v<Verb, AckId, int64_t> {
    Offer(Verb(ack_id, generation_id));
  }
  // Send queue: posts a keep-alive when a slot is free, else drops it.
  void PostKeepAlive() requires std::is_same_v<Verb, PostSendVerb>;
  // RDMA read queue: `work_request`'s single element is `sge`; both are copied.
  void PostRdmaRead(const ibv_send_wr* work_request,
                    const ibv_sge* sge) requires std::is_same_v<Verb, RdmaReadVerb> {
    Offer(Verb(work_request, sge));
  }

  // Gives one slot back: to the oldest backlogged verb, which is posted on this thread, or to
  // the free slots.
  void Release();

  // Puts a verb that holds a slot back into the backlog because the device's queue was full
  // (ENOMEM): the slot is given back without admitting anything, and the backlog waits for the
  // next Release or Resume, when the device has room again.
  void Requeue(Verb verb);
  // The device's queue has room again (a work request on it completed): admits backlogged
  // verbs while slots are free.
  void Resume();

  // Takes every backlogged verb and cancels it; no in-flight count changes.
  void CancelBacklogged(int64_t generation_id);

  // "in flight: 3/500, queued: 0".
  std::string DebugString() const;
  int32_t GetInFlight() const { return in_flight_.load(); }
  int32_t GetMaxInFlight() const { return max_in_flight_; }
  int64_t GetQueued() const { return backlog_.Size() < 0 ? 0 : backlog_.Size(); }

 private:
  void Offer(Verb verb);
  // Admits the oldest backlogged verbs while slots are free.
  void AdmitBacklogged();

  QueuePairInterface* const queue_pair_;
  StripedQueue<Verb> backlog_;
  const int32_t max_in_flight_;
  std::atomic<int32_t> in_flight_{0};
  // A post found the device's queue full; nothing is admitted until Release or Resume.
  std::atomic<bool> stalled_{false};
};

// The members defined out of line are instantiated in verb_queue.cc for the three verbs above.

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_VERB_QUEUE_H_
