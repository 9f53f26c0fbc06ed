// A queue pair for the tests of the message bookkeeping: it owns the three verb queues as the
// real queue pair does, records what they post and counts completed drains. Nothing is sent.
// Posting operations are safe from many threads.

#ifndef NORVANE_TEST_RDMA_FAKE_QUEUE_PAIR_H_
#define NORVANE_TEST_RDMA_FAKE_QUEUE_PAIR_H_

#include <infiniband/verbs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"
#include "client/rpc/rdma/messages/send_message_context.h"
#include "client/rpc/rdma/messages/verb_queue.h"
#include "client/rpc/wire/record_marker.h"

namespace norvane::testing {

class FakeQueuePair : public QueuePairInterface {
 public:
  struct PostedAck {
    AckId ack;
    int64_t generation_id;
  };
  struct Delivered {
    uint32_t message_id;
    std::string header;
    std::string message;
    std::string data;
    int64_t generation_id;
    int32_t response_number;
  };
  struct Failure {
    std::string reason;
    int64_t generation_id;
  };
  struct PostedRead {
    uint64_t wr_id;
    bool sg_list_is_own_copy;
    uint64_t addr;
    uint32_t length;
  };

  explicit FakeQueuePair(uint32_t qp_num = 17, bool server = false)
      : qp_num_(qp_num), server_(server) {}

  uint32_t GetQpNum() const override { return qp_num_; }
  bool IsServer() const override { return server_; }
  void NotifyDrainComplete() override {
    ++drains_completed;
    if (on_drain_complete) on_drain_complete();
  }
  void PostMessage(std::unique_ptr<SendMessageContext> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages.push_back(std::move(message));
  }
  // Recorded in posting order; with on_ack set, handed to it (under the fake's lock) instead.
  void PostAck(AckId ack, int64_t generation_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_ack) {
      on_ack({ack, generation_id});
    } else {
      acks.push_back({ack, generation_id});
    }
  }
  void PostKeepAlive() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++keep_alives;
  }
  void PostRdmaRead(ibv_send_wr* work_request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reads.push_back({work_request->wr_id,
                     work_request->num_sge == 1 && work_request->sg_list != nullptr,
                     work_request->sg_list->addr, work_request->sg_list->length});
  }
  // Recorded in delivery order, with the views' bytes.
  void DeliverMessage(uint32_t message_id, const BufferView& header, const BufferView& message,
                      const BufferView& data, int64_t generation_id,
                      int32_t response_number) override {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered.push_back(
        {message_id, Bytes(header), Bytes(message), Bytes(data), generation_id, response_number});
  }
  void FailConnection(const std::string& reason, int64_t generation_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures.push_back({reason, generation_id});
  }
  VerbQueue<AckIdLimitVerb>* GetAckIdVerbQueue() override { return &ack_id_queue; }
  VerbQueue<PostSendVerb>* GetSendVerbQueue() override { return &send_queue; }

  size_t DeliveredCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered.size();
  }

  std::vector<PostedAck> TakeAcks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(acks, {});
  }

  int drains_completed = 0;
  std::function<void()> on_drain_complete;
  std::function<void(const PostedAck&)> on_ack;
  std::vector<std::unique_ptr<SendMessageContext>> messages;
  std::vector<PostedAck> acks;
  std::vector<PostedRead> reads;
  std::vector<Delivered> delivered;
  std::vector<Failure> failures;
  int keep_alives = 0;

  VerbQueue<PostSendVerb> send_queue{this, kSendQueueDepth};
  VerbQueue<RdmaReadVerb> read_queue{this, kMaxRdmaReadsInFlight};
  VerbQueue<AckIdLimitVerb> ack_id_queue{this, 16};

 private:
  static std::string Bytes(const BufferView& view) {
    return view.empty() ? std::string() : std::string(view.data(), view.size());
  }

  const uint32_t qp_num_;
  const bool server_;
  std::mutex mutex_;
};

// A framed message of buffers from the global pool with these sizes: buffer 0 starts with a
// record marker whose header takes the rest of buffer 0 and whose data is the other buffers.
// REQUIRES: sizes[0] >= 12.
inline std::vector<BufferView> MakeFramedMessage(const std::vector<int64_t>& sizes) {
  std::vector<BufferView> buffers;
  int64_t data = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    buffers.push_back(BufferView::Allocate(GetBufferPool(), sizes[i]));
    buffers.back().ZeroRange({0, sizes[i]});
    if (i > 0) data += sizes[i];
  }
  const RecordMarker marker(static_cast<uint32_t>(sizes[0] - 12), 0, static_cast<uint32_t>(data));
  marker.Serialize(buffers[0].data());
  return buffers;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_RDMA_FAKE_QUEUE_PAIR_H_
