#include "rdma/queue_pair_message_path.h"

#include "log/logging.h"
#include "rdma/queue_pair.h"

namespace norvane {

// The queue pair does not carry messages yet: a send fails at once (the connection resets and
// the RPC layer retries), failed completions go to the queue pair's error handling, and nothing
// else is posted.

void SendQueuePairMessage(QueuePair* queue_pair, const std::vector<BufferView>& /*buffers*/,
                          uint32_t call_id, int32_t /*response_number*/,
                          const rpc::TransportInterface::SendCallback& callback) {
  callback({call_id}, rpc::TransportInterface::CONNECTION_FAILED,
           "qp=" + std::to_string(queue_pair->GetQpNum()) + ": sending over RDMA is not available",
           queue_pair->GetGenerationId());
}

void HandleQueuePairCompletion(QueuePair* queue_pair, WorkRequestId wr_id, ibv_wc_status status,
                               ibv_wc_opcode opcode, uint64_t /*immediate*/,
                               uint32_t /*byte_len*/) {
  if (status != IBV_WC_SUCCESS) {
    queue_pair->HandleError(wr_id, status, queue_pair->GetGenerationId());
    return;
  }
  LOG(ERROR) << "qp=" << queue_pair->GetQpNum() << ": dropping completion of wr " << wr_id
             << " opcode " << static_cast<int>(opcode) << ": no message path";
}

void MaybeSendQueuePairKeepAlive(QueuePair* /*queue_pair*/, int64_t /*now_ns*/) {}

}  // namespace norvane
