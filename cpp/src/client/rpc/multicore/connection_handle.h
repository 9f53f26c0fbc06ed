// rpc::ConnectionHandle: one client connection to one RPC target over a transport
// (rpc::TransportInterface, the socket transport or the RDMA queue-pair transport). It owns the
// transport and everything of the connection: the queue of requests waiting to be sent, the table
// of requests in flight, connecting and reconnecting with back-off, the subscription to the
// endpoint monitor, and the rule that every request handed to it completes exactly once, by its
// response, by a failure or by its time-out.
//
//   States: INITIALIZED -> CONNECTING -> ALIVE; a reset (connect, write or receive error, corrupt
//   response, response of another connection's request, server restart or death, missing
//   keep-alive, request time-out) fails every request and moves to WAIT_FOR_RECONNECT, from which
//   the connect timer "ConnectionHandle::Connect" starts the next attempt after a back-off that
//   starts at 1 s, doubles up to the longest reconnect delay and returns to 1 s after a connect.
//   Close moves to WAIT_FOR_CLOSE and, once the transport is closed, to CLOSED (final).
//   Sending: requests are written only while ALIVE; on socket transports one thread sends at a
//   time, in batches taken from the send queue, the caller's own request on the caller's thread
//   when nothing waits before it; that caller's thread then writes what others queued meanwhile,
//   in up to four more synchronous batches, before an I/O thread takes over.
//   Receiving: responses are matched by call id; numbered responses of one call are delivered in
//   order through a MessageSorter; empty frames are the server's keep-alives.
//
// Failures never leave the handle as exceptions: requests fail through their callback with an
// error response (NETWORK_ERROR, CANCELLED) and the retry context above decides. Every transport
// completion carries the transport's reset generation; one of an older generation resets nothing.
//
// Ownership: always held by std::shared_ptr (the endpoint monitor keeps weak references, and
// transport completions hold only weak references). The owner closes the handle before it lets
// go of it; destroying a handle that is not CLOSED is fatal.
//
// Thread-safety: internally synchronised. `mutex_` serialises the state decisions; it is never
// held across the transport's connect, reset or close calls, nor while a request callback runs.
// Request callbacks run on the thread that completes the request (an I/O thread, the caller of
// SendRequest, the periodic checks' timer thread).

#ifndef NORVANE_RPC_MULTICORE_CONNECTION_HANDLE_H_
#define NORVANE_RPC_MULTICORE_CONNECTION_HANDLE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/multicore/target_connection.h"
#include "client/rpc/transport/transport_interface.h"
#include "client/net/socket/value_or_error.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/sync/sharded_queue.h"

namespace norvane {

class LatencyLog;
class MessageSorter;
class RegisteredTimer;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {

class ClientRequest;
class MultiCoreClient;
class TargetDescriptor;

class ConnectionHandle : public std::enable_shared_from_this<ConnectionHandle>,
                         public EndpointSubscriber,
                         public TargetConnection {
 public:
  // The keys of "/rpc_client/refactored_connection_state" in this order.
  enum ConnectionState : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    ALIVE = 2,
    WAIT_FOR_CLOSE = 3,
    CLOSED = 4,
    WAIT_FOR_RECONNECT = 5,
  };

  // One request in flight, with the sorter of its numbered responses (made on the first one).
  struct RequestTableEntry {
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<MessageSorter> sorter;
  };
  struct RequestTableKeyHash {
    size_t operator()(uint32_t call_id) const { return static_cast<uint64_t>(call_id) * 32; }
  };

  // More requests in flight than this make a connection busy.
  static constexpr int64_t kBusyRequests = 100;
  // More than this without any received message while requests are in flight resets.
  static constexpr int64_t kKeepAliveLimitNs = 15000000000;

  // Made INITIALIZED; the caller calls Connect() next. `max_reconnect_delay_s` caps the back-off;
  // a batch takes queued requests until it holds `batch_minimum`; `complete_inline` is handed to
  // the request callbacks, except for failures found inside SendRequest, which are never
  // completed on the caller's stack. `client` (not owned, may be null) is asked about responses whose call
  // id this handle does not know; `release_callback` runs once, when the handle reaches CLOSED,
  // under the handle's mutex (it must not call into the handle).
  ConnectionHandle(const TargetDescriptor& descriptor,
                   std::shared_ptr<EndpointMonitor>&& endpoint_monitor,
                   std::shared_ptr<TransportInterface>&& transport, int64_t max_reconnect_delay_s,
                   int32_t batch_minimum, bool complete_inline, MultiCoreClient* client,
                   std::function<void()>&& release_callback);
  // Fails what is left with CANCELLED, waits up to 5 s for the handle's transport operations.
  // REQUIRES: CLOSED (fatal otherwise).
  ~ConnectionHandle() override;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  // EndpointSubscriber.
  // A restart or the death of the endpoint resets the connection (unless it is closing).
  void OnEndpointEvent(bool alive, bool restarted) override EXCLUDES(mutex_);
  ValueOrError<uint16_t> GetLocalPort() override;

  // TargetConnection.
  void Close(pbrpc::ErrorType error, const std::string& message) override EXCLUDES(mutex_);
  // The caller (the pool) has stamped the request (ClientRequest::RequestSent).
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override EXCLUDES(mutex_);
  bool ResponseOnWrongConnection(uint32_t call_id, const std::string& received_on,
                                 const std::string& received_on_details,
                                 const std::string& response) override EXCLUDES(mutex_);
  bool IsBusy() override { return request_table_.size() >= kBusyRequests; }
  std::string GetTargetAddress() override;
  bool CloseIfInactive(int64_t deadline_ns) override EXCLUDES(mutex_);
  void CheckKeepAlive() override EXCLUDES(mutex_);
  void CheckTimeouts() override EXCLUDES(mutex_);

  // Starts a connection attempt unless one is running or the handle is closing. Also the
  // callback of the connect timer.
  void Connect() EXCLUDES(mutex_);
  // Drops the current connection because of an error and reconnects after the back-off; -1 means
  // "whatever the current generation". A reset of an older generation, and one while resetting
  // or closing, does nothing. `broken_frame`: the reset is for a broken frame read from the peer
  // (a response that fails its check); it is counted, and the failed requests are marked so.
  void ResetGeneration(pbrpc::ErrorType error, const std::string& message,
                       int64_t reset_generation = -1, bool broken_frame = false) EXCLUDES(mutex_);

  // The transport's completions; public so that tests can play a transport's part.
  // The transport resolved the target and is about to connect.
  void OnResolved() EXCLUDES(mutex_);
  void PostConnect(TransportInterface::TransportError error, const std::string& error_text,
                   int64_t reset_generation) EXCLUDES(mutex_);
  void ReceiveHandler(TransportInterface::TransportError error, const std::string& error_text,
                      const BufferView& header, const BufferView& message, const BufferView& data,
                      int64_t reset_generation, int32_t response_number) EXCLUDES(mutex_);

  // Fails every queued and every in-flight request; with `broken_frame` each is marked as failed
  // on a broken frame.
  void FailAllRequests(pbrpc::ErrorType error, const std::string& message,
                       bool broken_frame = false) EXCLUDES(mutex_);

  // "<target>(remote{<server>:<port>} local{...} target_remote{...} real_remote{...}
  // filehandle{...})".
  std::string ToString();

  ConnectionState state() const { return connection_state_.load(); }
  int64_t requests_in_flight() const { return request_table_.size(); }
  // The broken frames read from the peer (each reset the connection or failed the call it
  // answered).
  int64_t broken_frames() const { return broken_frames_.load(); }
  int64_t requests_queued() const { return std::max<int64_t>(requests_to_send_.Size(), 0); }
  int64_t reset_generation();
  // The next reconnect back-off in seconds.
  int64_t reconnect_delay_s() EXCLUDES(mutex_);

 private:
  using RequestTable = ConcurrentHashmap<uint32_t, RequestTableEntry, RequestTableKeyHash>;

  void SetState(ConnectionState new_state) REQUIRES(mutex_);
  // The transport's reset is done: fail everything and schedule the next attempt.
  void ResetHandler(pbrpc::ErrorType error, const std::string& message, bool broken_frame)
      EXCLUDES(mutex_);
  void CloseHandler(pbrpc::ErrorType error, const std::string& message) EXCLUDES(mutex_);

  // Sends `request` (when given) and queued requests, `nr_sync_sends` of them synchronously on
  // this thread. A caller's thread (`caller_rounds` above 0) then also writes what was queued by
  // then, in at most that many more synchronous batches: so the I/O thread is left to receive
  // while callers are sending, and a caller's own wait is delayed by a bounded amount only.
  bool InternalSendRequest(std::shared_ptr<ClientRequest> request, int32_t nr_sync_sends,
                           int32_t caller_rounds = 0) EXCLUDES(mutex_);
  void SendHandler(const std::vector<uint32_t>& call_ids, TransportInterface::TransportError error,
                   const std::string& error_text, int64_t reset_generation,
                   int32_t nr_sync_sends_left, int32_t caller_rounds = 0) EXCLUDES(mutex_);

  void ProcessOrderedResponse(bool interim, uint32_t call_id, const BufferView& header,
                              const BufferView& message, const BufferView& data,
                              const std::shared_ptr<ClientRequest>& rq, int64_t receive_time_ns,
                              const std::shared_ptr<const pbrpc::RPCHeader_ErrorResponse>& error)
      EXCLUDES(mutex_);
  // A response whose call id is not in the table.
  void UnknownResponse(uint32_t call_id, const std::string& header_text, int64_t reset_generation)
      EXCLUDES(mutex_);

  // Fails a request that is not in the request table.
  void FailRequest(const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType error,
                   const std::string& message, bool broken_frame = false) EXCLUDES(mutex_);
  // Fails a request just removed from the request table.
  void FailRequestEntry(RequestTableEntry& entry, pbrpc::ErrorType error,
                        const std::string& message, bool broken_frame = false) EXCLUDES(mutex_);

  // Whether a connect of `reset_generation` that succeeded is still the handle's current attempt
  // (CONNECTING in that generation); sets `*endpoint` to the monitored endpoint then, and logs
  // the superseded attempt otherwise. Takes mutex_.
  bool IsCurrentConnectAttempt(int64_t reset_generation,
                               std::shared_ptr<MonitoredEndpoint>* endpoint) EXCLUDES(mutex_);

  std::shared_ptr<MonitoredEndpoint> GetMonitoredEndpoint() EXCLUDES(mutex_);
  // "No debug info", or what the endpoint monitor knows of this connection.
  std::string DescribeEndpoint() EXCLUDES(mutex_);

  std::atomic<ConnectionState> connection_state_{ALIVE};
  std::atomic<int64_t> last_reset_generation_{0};
  std::atomic<int64_t> broken_frames_{0};
  const std::string target_name_;
  Mutex mutex_;
  RequestTable request_table_;
  ShardedQueue<std::shared_ptr<ClientRequest>> requests_to_send_;
  const int64_t max_reconnect_delay_s_;
  const int32_t batch_minimum_;
  const bool complete_inline_;
  int64_t connect_start_s_ GUARDED_BY(mutex_) = -1;
  int64_t reconnect_delay_s_ GUARDED_BY(mutex_) = 1;
  std::atomic<int64_t> last_activity_ns_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_ GUARDED_BY(mutex_);
  std::atomic<int64_t> last_receive_ns_;
  const std::shared_ptr<TransportInterface> transport_;
  // "ConnectionHandle::Connect"; made by the first reset that waits.
  std::shared_ptr<RegisteredTimer> connect_timer_ GUARDED_BY(mutex_);
  const bool is_rdma_;
  std::atomic<bool> sending_{false};
  std::atomic<int32_t> num_sending_{0};
  std::atomic<int32_t> async_operations_{0};
  std::unique_ptr<LatencyLog> latency_log_;
  MultiCoreClient* const multi_core_client_;
  std::function<void()> release_callback_ GUARDED_BY(mutex_);
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_MULTICORE_CONNECTION_HANDLE_H_
