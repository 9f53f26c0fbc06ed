// What a QueuePair needs of the parts of the RDMA transport that own or serve it: the client
// transport that carries one RPC connection over it, the queue-pair server and its request
// limiter, and the repository whose queue pairs the "/verbs" page lists. The transport classes
// implement these; tests fake them.
//
// Thread-safety: each operation may be called from any thread (completion-handler threads among
// them) and never under a queue-pair lock.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_PEERS_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_PEERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/rpc/transport/transport_interface.h"

namespace norvane {

class BufferView;
class QueuePair;

// The client side of one RPC connection over a queue pair.
class QueuePairTransportInterface {
 public:
  virtual ~QueuePairTransportInterface() = default;

  // One received message, or (error not NO_ERROR, three empty views) the failure of the
  // connection of generation `generation`.
  virtual void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                                     const std::string& error_text, const BufferView& header,
                                     const BufferView& message, const BufferView& data,
                                     int64_t generation, int32_t response_number) = 0;
  // The drain of a Reset has finished; the queue pair is in INIT in its next generation.
  virtual void NotifyResetComplete() = 0;
  // The drain of a Close has finished; the queue pair is CLOSED.
  virtual void NotifyCloseComplete() = 0;
};

// The server that accepted a queue pair's connection.
class QueuePairServerInterface {
 public:
  virtual ~QueuePairServerInterface() = default;

  // One received request.
  virtual void RouteRequest(QueuePair* queue_pair, const BufferView& header,
                            const BufferView& message, const BufferView& data,
                            int64_t memory_estimate, bool has_shard_id, int64_t shard_id) = 0;
};

// The owner of a server's shared receive queue and its buffers.
class RequestLimiterInterface {
 public:
  virtual ~RequestLimiterInterface() = default;

  // The limiter's one-line state, embedded in the debug text of its queue pairs.
  virtual std::string DebugString() const = 0;
  // The receive posted into `buffer_view` (one of the limiter's receive slots, named by a
  // SERVER_RECEIVE work-request id) has completed and the queue pair is done with what it held:
  // the slot is counted as consumed and posted to the shared receive queue again, or kept while
  // the limiter blocks. Always true.
  virtual bool ReturnReceiveBuffer(BufferView* buffer_view) = 0;
};

// A set of queue pairs by number.
class QueuePairRepositoryInterface {
 public:
  using Visitor =
      std::function<void(const std::shared_ptr<QueuePair>* queue_pair, uint32_t qp_num)>;

  virtual ~QueuePairRepositoryInterface() = default;

  // Calls `visitor` for every queue pair; the repository may hold a lock of its own meanwhile.
  virtual void ForEachQueuePair(const Visitor& visitor) = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_PEERS_H_
