// The entry points of a queue pair's message path as the parts around the queue pair drive it:
// the transport sends requests, the completion handler hands over work completions, and the
// repository's maintenance pass offers keep-alives. They are free functions so that the
// transport, the handler and the repository depend only on these three operations.
//
// Thread-safety: as the queue pair's own operations; each may run on many threads at once.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_MESSAGE_PATH_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_MESSAGE_PATH_H_

#include <infiniband/verbs.h>

#include <cstdint>
#include <vector>

#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/transport/transport_interface.h"

namespace norvane {

class BufferView;
class QueuePair;

// Queues one serialised message (a request: `response_number` -1) for sending; `callback` gets
// {call_id} and the outcome once the send is done or has failed.
void SendQueuePairMessage(QueuePair* queue_pair, const std::vector<BufferView>& buffers,
                          uint32_t call_id, int32_t response_number,
                          const rpc::TransportInterface::SendCallback& callback);

// One work completion of `queue_pair`; `immediate` is all ones when the completion has none.
void HandleQueuePairCompletion(QueuePair* queue_pair, WorkRequestId wr_id, ibv_wc_status status,
                               ibv_wc_opcode opcode, uint64_t immediate, uint32_t byte_len);

// Posts a keep-alive when the queue pair has been idle for more than a second (`now_ns`: coarse
// steady clock).
void MaybeSendQueuePairKeepAlive(QueuePair* queue_pair, int64_t now_ns);

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_MESSAGE_PATH_H_
