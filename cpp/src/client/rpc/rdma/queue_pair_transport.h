// QueuePairTransport: the byte transport of one RPC client connection that runs over an RDMA
// queue pair instead of a socket. The connection (rpc::ConnectionHandle) drives it like the socket
// transport: connect, send batches of requests, receive responses, reset and reconnect, close.
// Every operation maps onto the connection's QueuePair.
//
// Connecting is a handshake over the ordinary socket RPC: the transport sends its queue pair's
// address in a ConnectQueuePairRequest ("VerbsService::connectQueuePair" to "direct:" and the
// RDMA target's own host and port, never retried) and connects the queue pair to the address of
// the peer's answer. The call itself is made above the RPC channel, by a QueuePairConnectService.
//
// Resets: the queue pair writes its next generation at once and drains; the transport reports the
// reset as done when AsyncReset returns (the connection expects that), and holds a connect that
// arrives while the drain runs until the queue pair is back in INIT.
//
// Ownership: owned by its connection; holds a plain and a weak pointer to its queue pair, which
// keeps the connection. A handshake in flight holds the queue pair (and so connection and
// transport) until its answer has been handled.
//
// Thread-safety: internally synchronised; the connection serialises connect, reset and close.
// Sends may come from many threads; received messages and drain notices from completion threads.

#ifndef NORVANE_RPC_RDMA_QUEUE_PAIR_TRANSPORT_H_
#define NORVANE_RPC_RDMA_QUEUE_PAIR_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/transport/transport_interface.h"
#include "client/rpc/wire/client_request.h"
#include "client/sync/mutex.h"

namespace norvane {

namespace pbrpc {
class ConnectQueuePairRequest;
class ConnectQueuePairResponse;
}  // namespace pbrpc

class QueuePair;

// Makes the handshake call of a queue-pair connection.
class QueuePairConnectService {
 public:
  // The answer (`response` not null), or the call's error in short text form and its
  // error_message (`response` null).
  using Done = std::function<void(const pbrpc::ConnectQueuePairResponse* response,
                                  const std::string& error_text, const std::string& error_message)>;

  virtual ~QueuePairConnectService() = default;
  // Sends "VerbsService::connectQueuePair" with `request` to `target` with retry mode 5 (a
  // failure completes the call at once); `done` runs once, on an RPC callback thread.
  virtual void ConnectQueuePair(const std::string& target,
                                const pbrpc::ConnectQueuePairRequest& request, Done done) = 0;
};

class QueuePairTransport : public rpc::TransportInterface, public QueuePairTransportInterface {
 public:
  // Neither `connect_service` nor the queue pair is owned. REQUIRES: `key`'s descriptor is valid.
  QueuePairTransport(QueuePairConnectService* connect_service,
                     const std::shared_ptr<QueuePair>& queue_pair, const rpc::ConnectionKey& key);
  ~QueuePairTransport() override;

  // rpc::TransportInterface.
  void AsyncConnect(ConnectCallback on_connected, ResolvedCallback on_resolved,
                    int64_t reset_generation) override EXCLUDES(mutex_);
  void AsyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                        SendCallback callback) override;
  // Sends on a queue pair are always asynchronous: the same as AsyncSendRequest.
  void SyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                       SendCallback callback) override;
  // Success, nothing sent: keep-alives of queue pairs do not go through the transport.
  ValueOrError<void> SendEmptyRPC() override { return ValueOrError<void>::Value(); }
  void SetReceiveHandler(ReceiveHandler handler) override;
  // After a Close the queue pair discards the reset: nothing is written and `done` is not run.
  void AsyncReset(int64_t* reset_generation, DoneCallback done) override EXCLUDES(mutex_);
  // `done` runs once the queue pair is CLOSED (on the thread that ends its drain).
  void AsyncClose(DoneCallback done) override EXCLUDES(mutex_);
  // "rdma:" and the target descriptor's text.
  std::string GetTargetAddress() override;
  // The target's server as the descriptor names it, and its port.
  ValueOrError<std::string> GetEndpointAddress() override;
  ValueOrError<uint16_t> GetEndpointPort() override;
  ValueOrError<std::string> GetRemoteAddress() override;
  ValueOrError<uint16_t> GetRemotePort() override;
  ValueOrError<std::string> GetLocalAddress() override;
  ValueOrError<uint16_t> GetLocalPort() override;
  // "qp" and the queue pair's number.
  ValueOrError<std::string> GetNativeHandleText() override;
  ValueOrError<ChannelSecurityInformation> GetSecurityInformation() override;
  bool IsRdma() override { return true; }

  // QueuePairTransportInterface.
  void HandleReceivedMessage(TransportError error, const std::string& error_text,
                             const BufferView& header, const BufferView& message,
                             const BufferView& data, int64_t generation,
                             int32_t response_number) override;
  void NotifyResetComplete() override EXCLUDES(mutex_);
  void NotifyCloseComplete() override EXCLUDES(mutex_);

 private:
  struct PendingConnect {
    ConnectCallback on_connected;
    ResolvedCallback on_resolved;
    int64_t generation = 0;
  };

  // Sends the handshake call; no lock is held across it.
  void StartConnect(PendingConnect connect) EXCLUDES(mutex_);
  // Connects the queue pair and runs the connection's callback, with no lock held.
  void ConnectResponseReceived(const pbrpc::ConnectQueuePairResponse* response,
                               const std::string& error_text, const std::string& error_message,
                               const ConnectCallback& on_connected, int64_t generation,
                               int64_t start_ns) EXCLUDES(mutex_);

  QueuePair* const qp_;
  const std::weak_ptr<QueuePair> weak_qp_;
  const rpc::ConnectionKey connection_key_;
  QueuePairConnectService* const connect_service_;
  ReceiveHandler receive_handler_;
  Mutex mutex_;
  // A reset's drain is running; its generation.
  bool reset_pending_ GUARDED_BY(mutex_) = false;
  int64_t pending_reset_generation_ GUARDED_BY(mutex_) = 0;
  std::optional<PendingConnect> pending_connect_ GUARDED_BY(mutex_);
  DoneCallback close_handler_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_QUEUE_PAIR_TRANSPORT_H_
