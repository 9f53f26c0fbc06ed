/*
 * Runs one client connection over a queue pair: a connect sends the pair's address to the target
 * and joins the pair to the address in the answer, after which each request goes out as its own
 * message. The queue pair reports back through the receive and notify methods, where the end of a
 * drain releases a parked connect or finishes a close. Connect, reset and close share the drain
 * flag, the parked connect and the close handler under one mutex. Callbacks run after that mutex
 * is released, because they may enter the transport again.
 */
#include "client/rpc/rdma/queue_pair_transport.h"

#include <cstdlib>
#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_message_path.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "pbrpc/VERBS.pb.h"

namespace norvane {

// The queue pair keeps the connection that owns this transport, so a strong reference stored here
// would form a cycle and none of the three would be freed. StartConnect turns the weak pointer
// into a strong one for the length of a handshake.
QueuePairTransport::QueuePairTransport(QueuePairConnectService* connect_service,
                                       const std::shared_ptr<QueuePair>& queue_pair,
                                       const rpc::ConnectionKey& key)
    : qp_(queue_pair.get()),
      weak_qp_(queue_pair),
      connection_key_(key),
      connect_service_(connect_service) {
  CHECK(qp_ != nullptr);
  CHECK(connection_key_.target_descriptor_.IsValid());
}

QueuePairTransport::~QueuePairTransport() = default;

void QueuePairTransport::AsyncConnect(ConnectCallback on_connected, ResolvedCallback on_resolved,
                                      int64_t reset_generation) {
  PendingConnect connect{std::move(on_connected), std::move(on_resolved), reset_generation};
  {
    // The flag is tested and the connect parked under one lock, so NotifyResetComplete either
    // finds the connect here or has already cleared the flag, in which case the connect starts at
    // once. With two separate locks a connect could be parked just after the drain's end and wait
    // forever.
    MutexLock lock(&mutex_);
    if (reset_pending_) {
      // The queue pair is still draining: connect once it is back in INIT. A connect waiting
      // already belongs to an attempt the connection has given up.
      std::optional<PendingConnect> superseded =
          std::exchange(pending_connect_, std::move(connect));
      lock.unlock();
      if (superseded) superseded->on_connected(CONNECTION_CLOSED, "");
      return;
    }
  }
  StartConnect(std::move(connect));
}

void QueuePairTransport::StartConnect(PendingConnect connect) {
  // A queue pair that is already being destroyed cannot be kept alive for the answer; the connect
  // then ends before it counts as an attempt.
  std::shared_ptr<QueuePair> hold = weak_qp_.lock();
  if (hold == nullptr) {
    connect.on_connected(CONNECTION_CLOSED, "");
    return;
  }
  rdmaConnectionAttempts.Increment();
  // A packet sequence number has 24 bits, so the mask drops the upper bits of the random value:
  // 0x12345678 becomes 0x345678. It is set before GetAddress is called for the request.
  qp_->SetPsn(static_cast<uint32_t>(lrand48()) & 0xffffff);
  const rpc::TargetDescriptor& descriptor = connection_key_.target_descriptor_;
  pbrpc::ConnectQueuePairRequest request;
  *request.mutable_address() = qp_->GetAddress();
  request.set_rpc_target(descriptor.target());
  request.set_priority(connection_key_.priority_);
  // The server admits the connection under the key's flag and sorts by the queue pair's.
  CHECK(connection_key_.is_fifo_ == qp_->is_fifo()) << "connection_key_.is_fifo_ == qp_->is_fifo_";
  request.set_is_fifo(connection_key_.is_fifo_);
  pbrpc::QosSettings* qos = request.mutable_qos_settings();
  qos->set_ib_traffic_class(descriptor.qos_settings().ib_traffic_class);
  qos->set_ib_service_level(descriptor.qos_settings().ib_service_level);
  qos->set_roce_dscp(descriptor.qos_settings().roce_dscp);
  // Taken before the resolved callback and the call, so the latency recorded on success covers
  // both of them, the peer's work and the local connect.
  const int64_t start_ns = GetClock()->GetSteadyTimeNs();
  // The target's address comes from the connection key, so this stage is reported without any
  // lookup and ahead of the handshake call.
  connect.on_resolved();
  // The answer holds the queue pair, and with it this transport and its connection, however
  // late it comes.
  connect_service_->ConnectQueuePair(
      "direct:" + descriptor.GetAddress(), request,
      [this, hold, on_connected = std::move(connect.on_connected), generation = connect.generation,
       start_ns](const pbrpc::ConnectQueuePairResponse* response, const std::string& error_text,
                 const std::string& error_message) {
        ConnectResponseReceived(response, error_text, error_message, on_connected, generation,
                                start_ns);
      });
}

void QueuePairTransport::ConnectResponseReceived(const pbrpc::ConnectQueuePairResponse* response,
                                                 const std::string& error_text,
                                                 const std::string& error_message,
                                                 const ConnectCallback& on_connected,
                                                 int64_t generation, int64_t start_ns) {
  const uint32_t qp_num = qp_->GetQpNum();
  // No answer means the call itself failed, and the local queue pair is left unconnected. The
  // short error text goes to the log, the longer message to the connection.
  if (response == nullptr) {
    LOG(WARNING) << "qp=" << qp_num << ": Server-side connect failed: " << error_text;
    on_connected(CONNECTION_FAILED, error_message);
    return;
  }
  // Connect gets the generation this attempt was started for, which lets the queue pair tell a
  // late answer from a current one. If the attempt began for generation 4 and a reset has since
  // moved on to 5, the result is SUPERSEDED, reported as a closed connection and not as a failed
  // one.
  switch (qp_->Connect(response->address(), generation)) {
    case QueuePair::ConnectResult::SUCCESS:
      rdmaConnectionEstablished.Increment();
      rdmaConnectLatency.Add(GetClock()->GetSteadyTimeNs() - start_ns, 1);
      on_connected(NO_ERROR, "");
      return;
    case QueuePair::ConnectResult::SUPERSEDED:
      LOG(WARNING) << "qp=" << qp_num
                   << ": Client-side connect was superseded by another reset while connecting";
      on_connected(CONNECTION_CLOSED, "");
      return;
    case QueuePair::ConnectResult::FAILED:
      break;
  }
  LOG(WARNING) << "qp=" << qp_num << ": Client-side connect failed";
  on_connected(CONNECTION_FAILED, "Client-side connect failed, see log");
}

void QueuePairTransport::AsyncSendRequest(const std::vector<uint32_t>& call_ids,
                                          const Requests& requests, SendCallback callback) {
  // Ids and requests are matched by position, so a shorter id list would be read past its end. An
  // empty batch sends nothing and does not run the callback.
  CHECK(call_ids.size() == requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SendQueuePairMessage(qp_, requests[i]->GetBuffers(), call_ids[i], -1, callback);
  }
}

void QueuePairTransport::SyncSendRequest(const std::vector<uint32_t>& call_ids,
                                         const Requests& requests, SendCallback callback) {
  AsyncSendRequest(call_ids, requests, std::move(callback));
}

// Stored without the mutex and read without it in HandleReceivedMessage, so the handler must be in
// place before the first message can arrive.
void QueuePairTransport::SetReceiveHandler(ReceiveHandler handler) {
  receive_handler_ = std::move(handler);
}

void QueuePairTransport::AsyncReset(int64_t* reset_generation, DoneCallback done) {
  {
    MutexLock lock(&mutex_);
    if (reset_pending_) {
      // The queue pair drains already; that drain ends in the generation this reset asks for.
      *reset_generation = pending_reset_generation_;
      lock.unlock();
      done();
      return;
    }
    // Set before Reset is called, because the drain can finish inside that call; setting it
    // afterwards would leave the flag standing with no notice to come, and later connects would
    // stay parked.
    reset_pending_ = true;
  }
  // The drain may end inside Reset (NotifyResetComplete), so no lock is held across it.
  int64_t generation = -1;
  qp_->Reset(&generation);
  // Reset leaves the -1 untouched when it discards the request. No drain is running then, so the
  // flag is taken back, and the caller's generation is not written.
  if (generation < 0) {
    MutexLock lock(&mutex_);
    reset_pending_ = false;
    return;
  }
  {
    MutexLock lock(&mutex_);
    pending_reset_generation_ = generation;
  }
  *reset_generation = generation;
  done();
}

void QueuePairTransport::NotifyResetComplete() {
  std::optional<PendingConnect> connect;
  {
    MutexLock lock(&mutex_);
    // Clearing the flag and taking the parked connect form one step; a connect arriving afterwards
    // starts directly and cannot overtake one that is still stored.
    reset_pending_ = false;
    connect = std::exchange(pending_connect_, std::nullopt);
  }
  if (connect) StartConnect(std::move(*connect));
}

void QueuePairTransport::AsyncClose(DoneCallback done) {
  {
    MutexLock lock(&mutex_);
    // One close may be outstanding at a time; a second one before NotifyCloseComplete has taken
    // the handler is fatal.
    CHECK(close_handler_ == nullptr);
    close_handler_ = std::move(done);
  }
  // Called without the lock, since NotifyCloseComplete takes the same mutex and could not proceed
  // if it were run from inside Close.
  qp_->Close(false);
}

void QueuePairTransport::NotifyCloseComplete() {
  std::optional<PendingConnect> connect;
  DoneCallback close_handler;
  {
    MutexLock lock(&mutex_);
    // A close during a drain leaves a parked connect that no reset notice will start, so it is
    // ended here, before the close handler runs.
    connect = std::exchange(pending_connect_, std::nullopt);
    close_handler = std::exchange(close_handler_, nullptr);
  }
  if (connect) connect->on_connected(CONNECTION_CLOSED, "");
  // The close handler may release the last reference to this transport.
  if (close_handler) close_handler();
}

void QueuePairTransport::HandleReceivedMessage(TransportError error, const std::string& error_text,
                                               const BufferView& header, const BufferView& message,
                                               const BufferView& data, int64_t generation,
                                               int32_t response_number) {
  CHECK(receive_handler_ != nullptr);
  receive_handler_(error, error_text, header, message, data, generation, response_number, nullptr);
}

std::string QueuePairTransport::GetTargetAddress() {
  return "rdma:" + connection_key_.target_descriptor_.ToString();
}

// Endpoint values are read from the connection key, so they are available before the queue pair is
// connected.
ValueOrError<std::string> QueuePairTransport::GetEndpointAddress() {
  return ValueOrError<std::string>::Value(connection_key_.target_descriptor_.server());
}

ValueOrError<uint16_t> QueuePairTransport::GetEndpointPort() {
  return ValueOrError<uint16_t>::Value(connection_key_.target_descriptor_.port());
}

ValueOrError<std::string> QueuePairTransport::GetRemoteAddress() {
  return ValueOrError<std::string>::Error("Not supported for RDMA");
}

ValueOrError<uint16_t> QueuePairTransport::GetRemotePort() {
  return ValueOrError<uint16_t>::Error("Not supported for RDMA");
}

ValueOrError<std::string> QueuePairTransport::GetLocalAddress() {
  return ValueOrError<std::string>::Error("NA");
}

ValueOrError<uint16_t> QueuePairTransport::GetLocalPort() {
  return ValueOrError<uint16_t>::Error("Not supported for RDMA");
}

ValueOrError<std::string> QueuePairTransport::GetNativeHandleText() {
  return ValueOrError<std::string>::Value("qp" + std::to_string(qp_->GetQpNum()));
}

ValueOrError<ChannelSecurityInformation> QueuePairTransport::GetSecurityInformation() {
  return ValueOrError<ChannelSecurityInformation>::Error("NA");
}

}  // namespace norvane
