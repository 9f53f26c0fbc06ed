#include "client/rpc/rdma/queue_pair_message_path.h"

#include "client/rpc/rdma/queue_pair.h"

namespace norvane {

void SendQueuePairMessage(QueuePair* queue_pair, const std::vector<BufferView>& buffers,
                          uint32_t call_id, int32_t response_number,
                          const rpc::TransportInterface::SendCallback& callback) {
  queue_pair->SendMessage(buffers, call_id, response_number, callback);
}

void HandleQueuePairCompletion(QueuePair* queue_pair, WorkRequestId wr_id, ibv_wc_status status,
                               ibv_wc_opcode opcode, uint64_t immediate, uint32_t byte_len) {
  // All ones (no immediate data) becomes the queue pair's NO_IMMEDIATE_DATA (-1); a real
  // immediate is 32 bits and stays as it is.
  const int64_t immediate_data =
      immediate == ~uint64_t{0} ? QueuePair::NO_IMMEDIATE_DATA : static_cast<int64_t>(immediate);
  queue_pair->HandleMessageCompletion(wr_id, status, opcode, immediate_data, byte_len);
}

void MaybeSendQueuePairKeepAlive(QueuePair* queue_pair, int64_t now_ns) {
  queue_pair->SendKeepAliveIfIdle(now_ns);
}

}  // namespace norvane
