/*
 * Hands out a fixed number of slots per queue and posts a verb either at once or when a slot comes
 * back. Offer counts a slot in in_flight_ and posts, or pushes to backlog_ and tries again through
 * AdmitBacklogged; Release passes a slot straight on to a waiting verb. A verb's Post calls into
 * the queue pair, which later gives the slot up through Release, or through Requeue when the
 * device is full. Requeue also sets stalled_, which stops AdmitBacklogged until the flag is
 * cleared.
 */
#include "client/rpc/rdma/messages/verb_queue.h"

#include <sstream>

#include "client/log/logging.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"
#include "client/util/system_probes.h"

namespace norvane {

// The CPU count is read once, on the first call; 8 CPUs give 80 shards.
int64_t VerbQueueShardCount() {
  static const int64_t count = 10 * static_cast<int64_t>(GetNumberOfCpus());
  return count;
}

void PostSendVerb::Post(QueuePairInterface* queue_pair) {
  if (message_ != nullptr) {
    queue_pair->PostMessage(std::move(message_));
  } else {
    queue_pair->PostAck(ack_id_, generation_id_);
  }
}

void PostSendVerb::CancelBacklogged(QueuePairInterface* queue_pair, int64_t generation_id) {
  if (message_ == nullptr) return;
  // A multi-part message in this queue has already passed the acknowledgement-id queue and still
  // holds a slot there. The answer is read before the reset destroys the message.
  const bool multi_part = message_->HasRdmaParts();
  message_->Fail("Canceled while in queue for PostSend", generation_id);
  message_.reset();
  if (multi_part) queue_pair->GetAckIdVerbQueue()->Release();
}

void RdmaReadVerb::Post(QueuePairInterface* queue_pair) {
  // The verb is copied and moved on its way here, so the list pointer is set only now, to this
  // object's own element.
  work_request_.sg_list = &sge_;
  queue_pair->PostRdmaRead(&work_request_);
}

void AckIdLimitVerb::Post(QueuePairInterface* queue_pair) {
  queue_pair->GetSendVerbQueue()->PostMessage(std::move(message_));
}

void AckIdLimitVerb::CancelBacklogged(QueuePairInterface*, int64_t generation_id) {
  CHECK(message_ != nullptr);
  message_->Fail("Canceled while in queue for ACK ID limit", generation_id);
  message_.reset();
}

// The count is raised first and taken back if the limit was reached: at 500 of 500 it shows 501
// for a moment. The call after the push covers a slot that was freed before the verb was in the
// backlog.
template <typename Verb>
void VerbQueue<Verb>::Offer(Verb verb) {
  if (in_flight_.fetch_add(1) < max_in_flight_) {
    verb.Post(queue_pair_);
    return;
  }
  in_flight_.fetch_sub(1);
  backlog_.Push(std::move(verb));
  AdmitBacklogged();
}

template <typename Verb>
void VerbQueue<Verb>::AdmitBacklogged() {
  int32_t current = in_flight_.load();
  while (current < max_in_flight_ && !stalled_.load()) {
    // A failed exchange reloads current, so the limit and the stall are both checked again before
    // the next try.
    if (!in_flight_.compare_exchange_weak(current, current + 1)) continue;
    Verb verb;
    if (backlog_.TryPop(&verb)) {
      verb.Post(queue_pair_);
    } else {
      in_flight_.fetch_sub(1);
      // A push that saw the slot taken by this attempt relies on this check to be admitted.
      if (backlog_.Size() <= 0) return;
    }
    current = in_flight_.load();
  }
}

template <typename Verb>
void VerbQueue<Verb>::PostKeepAlive() requires std::is_same_v<Verb, PostSendVerb> {
  if (in_flight_.fetch_add(1) < max_in_flight_) {
    queue_pair_->PostKeepAlive();
    return;
  }
  in_flight_.fetch_sub(1);
}

template <typename Verb>
void VerbQueue<Verb>::Release() {
  // A completed verb has made room on the device.
  stalled_.store(false);
  Verb verb;
  // The slot moves to the next verb without in_flight_ changing, so a newcomer cannot take it in
  // between.
  if (backlog_.TryPop(&verb)) {
    verb.Post(queue_pair_);
    return;
  }
  in_flight_.fetch_sub(1);
  // A verb pushed after the pop above found the queue full; admit it now.
  if (backlog_.Size() > 0) AdmitBacklogged();
}

// stalled_ is set before the slot is given back, so a thread that sees the freed slot in
// AdmitBacklogged also sees the stall.
template <typename Verb>
void VerbQueue<Verb>::Requeue(Verb verb) {
  backlog_.Push(std::move(verb));
  stalled_.store(true);
  in_flight_.fetch_sub(1);
}

template <typename Verb>
void VerbQueue<Verb>::Resume() {
  stalled_.store(false);
  if (backlog_.Size() > 0) AdmitBacklogged();
}

template <typename Verb>
void VerbQueue<Verb>::CancelBacklogged(int64_t generation_id) {
  // What waited for room on the device is gone with the generation.
  stalled_.store(false);
  Verb verb;
  while (backlog_.TryPop(&verb)) {
    verb.CancelBacklogged(queue_pair_, generation_id);
    verb = Verb();
  }
}

template <typename Verb>
std::string VerbQueue<Verb>::DebugString() const {
  std::ostringstream out;
  out << "in flight: " << in_flight_.load() << "/" << max_in_flight_ << ", queued: " << GetQueued();
  return out.str();
}

// The members defined here, one by one: instantiating the whole class would make some compilers
// instantiate the header's members whose constraints the verb does not meet.
#define NORVANE_INSTANTIATE_VERB_QUEUE(Verb)                        \
  template void VerbQueue<Verb>::Offer(Verb verb);                  \
  template void VerbQueue<Verb>::AdmitBacklogged();                 \
  template void VerbQueue<Verb>::Release();                         \
  template void VerbQueue<Verb>::Requeue(Verb verb);                \
  template void VerbQueue<Verb>::Resume();                          \
  template void VerbQueue<Verb>::CancelBacklogged(int64_t);         \
  template std::string VerbQueue<Verb>::DebugString() const;

NORVANE_INSTANTIATE_VERB_QUEUE(PostSendVerb)
NORVANE_INSTANTIATE_VERB_QUEUE(RdmaReadVerb)
NORVANE_INSTANTIATE_VERB_QUEUE(AckIdLimitVerb)
template void VerbQueue<PostSendVerb>::PostKeepAlive();

#undef NORVANE_INSTANTIATE_VERB_QUEUE

}  // namespace norvane
