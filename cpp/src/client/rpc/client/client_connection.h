// rpc::ClientConnection: the connection of the socket RPC client (rpc::Client,
// client/rpc/client/client.h) to one RPC target and request priority. It owns one TCP or TLS socket
// channel at a time and the bookkeeping of every request handed to it: requests queued for writing,
// requests in the write in progress, and requests written and waiting for their response.
//
//   Connecting: the target's host is resolved and its addresses tried in turn under a connect
//   time-out; a standing connection announces itself with one empty RPC (twelve zero bytes) and
//   starts its read loop. After a failure the connection is reset: every request fails at once
//   and the next connect waits out a back-off that doubles from 1 s up to the maximum.
//   Sending: all queued requests go out in one gathered write of their own buffer views, tried
//   at once without waiting; only what the socket does not take goes out asynchronously. A
//   request for a standing connection with nothing queued or being written may be written on
//   its caller's thread instead (TrySendOnCallerThread), sparing the hand-off to the worker.
//   Receiving: one record marker and one response at a time, matched to its request by call id;
//   interim responses leave the request in place; empty frames from the server are keep-alives.
//   A plain TCP socket is read without blocking after a readiness wait, under the lock, so that
//   the thread waiting for the only request on the socket, written on its own thread, may read
//   the answer itself (ReceiveOnCallerThread) instead of waiting for the worker to read it and
//   wake it; a TLS stream is read by asynchronous reads on the worker.
//   Checks (driven by the socket client): keep-alive (no byte from the peer for 15 s while
//   requests are in flight; every piece of a frame still on its way counts, so that a large
//   answer that comes slowly and steadily lives on), request time-outs and cancellations,
//   garbage collection, and responses that arrived on other connections of the multi-client.
//
// Failures never leave the connection as exceptions: requests fail through their callback
// (rpc::ClientRequestCallback::RequestFailed) with an error response of type NETWORK_ERROR,
// CANCELLED, AUTH_FAILED or the type of the failed check, and the retry context decides.
//
// Ownership: always held by std::shared_ptr (the client's table and every pending completion).
// Requests are not owned: their retry context keeps them alive until their callback has run. The
// owner closes the connection before it lets go of it; destroying one that still holds requests
// is fatal.
//
// Thread-safety: `mutex_` guards the queues and the state. The socket client's worker thread, the
// only thread running its I/O context, takes it in every entry (its calls of the public methods
// and every completion of the connection's sockets, timers and posts); every private method runs
// with it held. A caller's thread takes it only with TrySendOnCallerThread, by try-lock, and then
// only writes; a waiting caller's thread takes it in ReceiveOnCallerThread, and then reads and
// handles frames as the worker does, while the worker keeps off the socket. DebugString,
// GetLocalPort, state and the entry of OnEndpointEvent may be called from any thread (the endpoint
// texts sit under a reader-writer lock; OnEndpointEvent only posts to the I/O context).
// Callbacks to requests are made on the worker thread, or on that waiting caller's thread, with the
// lock held and run inline false; a callback's new request for the same connection (a retry) finds
// the lock taken and goes to the worker's queue.

#ifndef NORVANE_RPC_CLIENT_CLIENT_CONNECTION_H_
#define NORVANE_RPC_CLIENT_CLIENT_CONNECTION_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>

#include "client/buffer/buffer_view.h"
#include "client/rpc/client/call_table.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/rpc/transport/transport_interface.h"
#include "client/net/socket/value_or_error.h"
#include "client/options/ssl_options.h"
#include "client/sync/mutex.h"
#include "client/metrics/utilization_monitor.h"

namespace asio {
class io_context;
}  // namespace asio

namespace norvane {

namespace pbrpc {
enum ErrorType : int;
}  // namespace pbrpc

namespace rpc {

class AbstractSocketChannel;
class Client;
class ClientRequest;

class ClientConnection : public std::enable_shared_from_this<ClientConnection>,
                         public EndpointSubscriber,
                         public CallerReceiver {
 public:
  // The keys of "/rpc_client/connection_state" in this order.
  enum State : int {
    // Name resolution or the socket connect is running.
    CONNECTING = 0,
    // No write outstanding; connected when an endpoint is resolved, else not yet connected.
    IDLE = 1,
    // A write is outstanding.
    ACTIVE = 2,
    // Closed by Close; final.
    CLOSED = 3,
    // A socket operation reported end of stream; final until the client collects it.
    FAILED = 4,
    // Reset after an error; requests fail until the back-off has passed.
    WAIT_FOR_RECONNECT = 5,
  };

  // Made by the socket client on the first request for a target and priority, `IDLE` and not
  // connected. `connect_timeout_ns` limits one connect attempt, `max_backoff_ns` the reconnect
  // back-off. The connection keeps its own copy of `ssl_options`; with TLS enabled every channel
  // is a TLS channel. `client` receives responses for unknown call ids; it may be null for a
  // connection outside a socket client, which must then never see one (fatal otherwise).
  // REQUIRES: the target does not require encryption unless `ssl_options` is enabled (fatal
  // otherwise; the socket client refuses such targets before it makes a connection).
  ClientConnection(const TargetDescriptor& target, std::shared_ptr<asio::io_context> io_context,
                   int64_t connect_timeout_ns, int64_t max_backoff_ns,
                   const SSLOptions& ssl_options, std::shared_ptr<EndpointMonitor> endpoint_monitor,
                   Client* client);
  // REQUIRES: nothing queued, in flight or being written (the owner closed the connection).
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // EndpointSubscriber. A dead endpoint, or a restart, resets the connection on the worker
  // thread; the posted handler holds only a weak reference.
  // Not EXCLUDES(mutex_): the monitor tells the subscribers on the thread that changed the
  // endpoint, which may be this connection's own under mutex_ (AddConnection, MarkDead); only a
  // post is made then.
  void OnEndpointEvent(bool alive, bool restarted) override EXCLUDES(text_mutex_);
  ValueOrError<uint16_t> GetLocalPort() override EXCLUDES(text_mutex_);

  // Takes `request` (stamped with RequestSent) for sending, connecting first when needed. A
  // request with the call id of one already held replaces it.
  void EnqueueRequest(ClientRequest* request) EXCLUDES(mutex_);
  // Any thread. Sends `request` on the calling thread when the connection stands (plain TCP,
  // IDLE, connected), holds nothing queued or being written, its lock is free and
  // `nothing_ahead` (called under the lock) answers true; `request` is then stamped with
  // RequestSent and written, or its rest left to an asynchronous write that completes on the
  // worker, and no callback of a request runs here. False, with nothing done, otherwise: the
  // caller then hands the request to the worker.
  // Not EXCLUDES(mutex_): a request callback, which runs under mutex_, may retry on the same
  // connection; the try-lock then fails and the request goes to the worker.
  bool TrySendOnCallerThread(ClientRequest* request, const std::function<bool()>& nothing_ahead);
  // CallerReceiver, for a request this connection sent on its caller's thread: any thread that
  // waits for `call_id`, while that is the only request on the socket of a standing plain TCP
  // connection and no other thread reads it. The worker leaves the socket to the caller until
  // the caller hands it back (its readiness wait placed again, and anything that arrived
  // meanwhile handed over by a post).
  bool ReceiveOnCallerThread(uint32_t call_id, int64_t timeout_ms) override EXCLUDES(mutex_);

  // Fails every request with (`type`, `text`), swaps in a fresh channel and waits for the
  // back-off before the next connect. Also valid on a closed or failed connection.
  void ResetConnection(pbrpc::ErrorType type, const std::string& text) EXCLUDES(mutex_);
  // ResetConnection for a broken frame read from the peer (a record marker of another version
  // or beyond the frame-size limit, a response that fails its check, a call id no request of the
  // connection used): counted, and the requests are marked as failed on a broken frame.
  void ResetForBrokenFrame(pbrpc::ErrorType type, const std::string& text) EXCLUDES(mutex_);
  // Fails every request with (`type`, `text`) and closes the connection for good.
  void Close(pbrpc::ErrorType type, const std::string& text) EXCLUDES(mutex_);
  // Fails the request of `call_id`, when the connection holds it.
  void FailRequest(uint32_t call_id, pbrpc::ErrorType type, const std::string& text)
      EXCLUDES(mutex_);
  // Fails every queued request and every written one except those of the write in progress,
  // which the write's completion fails.
  void FailAllRequests(pbrpc::ErrorType type, const std::string& text) EXCLUDES(mutex_);

  // The periodic checks of the socket client.
  // Reports every request whose call id is in `call_ids` to the client as found on this
  // connection, then resets once when there was any.
  void FailUnknownResponses(const std::vector<uint32_t>& call_ids) EXCLUDES(mutex_);
  // Refreshes the utilization. A failed or closed connection, and one without queued or
  // in-flight requests whose last successful write (or construction) lies before `cutoff_ns`
  // (coarse monotonic), closes itself with NETWORK_ERROR and answers true.
  bool CanBeGarbageCollected(int64_t cutoff_ns) EXCLUDES(mutex_);
  // With requests in flight and no byte received for more than 15 s: marks the endpoint dead
  // and resets with "Connection timed out, no responses or keep-alives", or as on a broken frame
  // when a response frame stopped in the middle. The bytes of a frame still on its way count as
  // received: a large answer that comes slowly and steadily is never cut here.
  void CheckKeepAlive() EXCLUDES(mutex_);
  // The first request past its deadline (and without interim response) resets the connection
  // with "Request timed out" (as on a broken frame when the frame being read stopped: none of it
  // came for 15 s, or for half the request's time-out when that is shorter); cancelled requests
  // fail with CANCELLED, unless they are being written (then at a later check).
  void CheckRequestTimeouts() EXCLUDES(mutex_);

  // "<target>(remote{<server>:<port>} local{...} real_remote{...} filehandle{...})".
  std::string DebugString() const EXCLUDES(text_mutex_);
  // "<server>:<port>".
  std::string RemoteAddressText() const;
  // The smoothed busy share in units of 1/1024, as of the last CanBeGarbageCollected.
  int64_t GetUtilization() const { return utilization_.GetUtilization(); }

  State state() const { return state_.load(); }
  // The broken frames the connection has read from its peer (each reset it or failed the call
  // it answered); any thread.
  int64_t broken_frames() const { return broken_frames_.load(); }
  // When the last byte came from the peer, or a call went on a socket that had none (coarse
  // monotonic ns); any thread.
  int64_t last_receive_time_ns() const { return last_receive_time_ns_.load(); }
  // The thread that drives the connection (the worker, or a test in its place), while it does
  // not run it: written under mutex_, read without it.
  int64_t reconnect_backoff_ns() const NO_THREAD_SAFETY_ANALYSIS { return reconnect_backoff_ns_; }
  int64_t next_connect_time_ns() const NO_THREAD_SAFETY_ANALYSIS { return next_connect_time_ns_; }

 private:
  using ChannelPtr = std::shared_ptr<AbstractSocketChannel>;
  // The resolver, the connect timer and the endpoint being connected to.
  struct AsioState;
  // The addresses of one name resolution and the one being tried.
  struct Resolution;

  // The entries above, with `mutex_` held.
  void EnqueueRequestUnmutexed(ClientRequest* request) REQUIRES(mutex_);
  void ResetConnectionUnmutexed(pbrpc::ErrorType type, const std::string& text) REQUIRES(mutex_);
  void ResetForBrokenFrameUnmutexed(pbrpc::ErrorType type, const std::string& text)
      REQUIRES(mutex_);
  void CloseUnmutexed(pbrpc::ErrorType type, const std::string& text) REQUIRES(mutex_)
      EXCLUDES(text_mutex_);
  void FailRequestUnmutexed(uint32_t call_id, pbrpc::ErrorType type, const std::string& text)
      REQUIRES(mutex_);
  void FailAllRequestsUnmutexed(pbrpc::ErrorType type, const std::string& text) REQUIRES(mutex_);
  void FailUnknownResponsesUnmutexed(const std::vector<uint32_t>& call_ids) REQUIRES(mutex_);
  bool CanBeGarbageCollectedUnmutexed(int64_t cutoff_ns) REQUIRES(mutex_);
  void CheckKeepAliveUnmutexed() REQUIRES(mutex_);
  // Notes that bytes came from the peer: one atomic store of the coarse clock, cheap enough for
  // every piece of a frame read, on any thread.
  void NoteBytesReceived();
  // Whether a response frame is being read: its record marker, or its rest, has begun to arrive.
  bool FramePendingUnmutexed() const REQUIRES(mutex_);
  void CheckRequestTimeoutsUnmutexed() REQUIRES(mutex_);

  void SetState(State state) REQUIRES(mutex_);
  // Closes the current channel (when there is one) and makes a new one. False when the TLS
  // channel could not be made (bad TLS material); there is then no channel.
  bool CreateChannel() REQUIRES(mutex_) EXCLUDES(text_mutex_);
  void SetEndpointTextsUnmutexed(const std::string& error) REQUIRES(text_mutex_);

  void Connect() REQUIRES(mutex_);
  void PostResolve(const std::error_code& error, const ChannelPtr& channel,
                   const std::shared_ptr<Resolution>& resolution, int64_t start_ns)
      REQUIRES(mutex_);
  // Subscribes to the endpoint of the current address, arms the connect timer and connects.
  void ConnectToCurrentAddress(const std::shared_ptr<Resolution>& resolution) REQUIRES(mutex_);
  void PostConnect(const std::error_code& error, const ChannelPtr& channel,
                   const std::shared_ptr<Resolution>& resolution, int64_t start_ns) REQUIRES(mutex_)
      EXCLUDES(text_mutex_);
  void PostConnectTimeout(const std::error_code& error, const ChannelPtr& channel) REQUIRES(mutex_);
  void ResetAfterConnectError(const std::error_code& error) REQUIRES(mutex_);
  ValueOrError<void> SendEmptyRpc() REQUIRES(mutex_);

  void ProcessRequests() REQUIRES(mutex_);
  void SendRequest() REQUIRES(mutex_);
  void PostWrite(const std::error_code& error, const ChannelPtr& channel, int64_t count,
                 uint64_t bytes) REQUIRES(mutex_);
  void ReadRecordMarker() REQUIRES(mutex_);
  // Plain TCP: reads record markers and responses with try_read, and handles each frame, until
  // the socket has nothing more or the channel is gone.
  // On the worker (`caller_call` null) it then places the readiness wait; on a caller's thread it
  // stops as soon as `*caller_call` is answered and leaves errors to the worker.
  void ReceiveFrames(const uint32_t* caller_call) REQUIRES(mutex_);
  void ArmReadinessWait(const ChannelPtr& channel) REQUIRES(mutex_);
  void PostReadinessWait(const std::error_code& error, const ChannelPtr& channel) REQUIRES(mutex_);
  void PostReadRecordMarker(const std::error_code& error, const ChannelPtr& channel)
      REQUIRES(mutex_);
  void PostReadMessage(const std::error_code& error, const ChannelPtr& channel) REQUIRES(mutex_);
  void ReleaseReadBuffers() REQUIRES(mutex_);

  // The checks every completion runs first: end of stream fails the connection; a completion
  // of an earlier channel, an aborted one and one on a closed or failed connection is ignored.
  // True when the handler goes on.
  bool CompletionPreCheck(const std::error_code& error, const ChannelPtr& channel) REQUIRES(mutex_);
  std::string BeingWrittenText() const REQUIRES(mutex_);

  // Declared first so that it goes last: the asio objects below belong to its services.
  const std::shared_ptr<asio::io_context> io_context_;
  // See the thread-safety note at the top.
  Mutex mutex_;
  Client* const client_;
  const std::string target_;
  const std::string server_;
  const std::string port_text_;
  const int64_t connect_timeout_ns_;
  const int64_t max_backoff_ns_;
  // Channels refer to it, and never outlive the connection.
  const SSLOptions ssl_options_;
  const bool traffic_encryption_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::unique_ptr<AsioState> asio_ PT_GUARDED_BY(mutex_);

  // The response being read.
  // The emptied view list of the last finished write, reused by the next.
  std::vector<BufferView> spare_write_views_ GUARDED_BY(mutex_);
  // The buffer lists handed to the channel, kept for their capacity.
  std::vector<asio::const_buffer> write_list_ GUARDED_BY(mutex_);
  std::vector<asio::mutable_buffer> read_list_ GUARDED_BY(mutex_);
  BufferView header_view_ GUARDED_BY(mutex_);
  BufferView message_view_ GUARDED_BY(mutex_);
  BufferView data_view_ GUARDED_BY(mutex_);
  std::array<uint8_t, 12> marker_buffer_ GUARDED_BY(mutex_) = {};
  // A placed readiness wait; `fired` is set by its completion before it takes the lock.
  struct ReadinessWait {
    std::atomic<bool> fired{false};
  };
  // Plain TCP reading (ReceiveFrames): the bytes of the record marker read so far, the readiness
  // wait placed (null for none), whether a read loop runs, whether the loop reads a response's
  // sections (into `read_list_`, what is left of them), and the channel a caller's thread reads
  // (the worker keeps off it).
  size_t marker_filled_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<ReadinessWait> armed_wait_ GUARDED_BY(mutex_);
  bool receiving_ GUARDED_BY(mutex_) = false;
  bool reading_body_ GUARDED_BY(mutex_) = false;
  // A response frame's record marker was read and its rest has not all arrived yet: a peer that
  // stops in the middle of a frame sends a frame this client cannot read.
  bool frame_pending_ GUARDED_BY(mutex_) = false;
  ChannelPtr caller_reading_ GUARDED_BY(mutex_);
  // Whether a caller's thread has the socket (from before its poll to the end of its read), for
  // a wait's completion that does not take the lock.
  std::atomic<bool> caller_reads_{false};

  // The cancel hook of the connection's requests; made by the first EnqueueRequest (worker).
  ClientRequest::CancelHook cancel_hook_ GUARDED_BY(mutex_);
  std::atomic<State> state_{IDLE};
  // The requests held and the calls written or being written and not yet answered ("on the
  // socket").
  CallTable calls_ GUARDED_BY(mutex_);
  std::deque<uint32_t> requests_to_send_ GUARDED_BY(mutex_);
  // The write in progress, in write order.
  std::vector<uint32_t> requests_being_written_ GUARDED_BY(mutex_);
  ChannelPtr channel_ GUARDED_BY(mutex_);

  // Coarse monotonic nanoseconds.
  int64_t next_connect_time_ns_ GUARDED_BY(mutex_) = 0;
  int64_t connect_start_time_ns_ GUARDED_BY(mutex_) = 0;
  int64_t reconnect_backoff_ns_ GUARDED_BY(mutex_);
  int64_t last_activity_time_ns_ GUARDED_BY(mutex_);
  // When the last byte came from the peer (a piece of a frame, a whole message or a keep-alive),
  // or a call went on a socket that had none: the keep-alive check measures from it.
  std::atomic<int64_t> last_receive_time_ns_;
  std::atomic<int64_t> broken_frames_{0};
  // Set while ResetForBrokenFrame fails the requests.
  bool failing_on_broken_frame_ GUARDED_BY(mutex_) = false;

  // Atomics: GetUtilization reads it on any thread, without mutex_.
  UtilizationMonitor utilization_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_ GUARDED_BY(mutex_);

  mutable ReaderWriterMutex text_mutex_;
  ValueOrError<std::string> local_address_ GUARDED_BY(text_mutex_);
  ValueOrError<uint16_t> local_port_ GUARDED_BY(text_mutex_);
  ValueOrError<std::string> remote_address_ GUARDED_BY(text_mutex_);
  ValueOrError<uint16_t> remote_port_ GUARDED_BY(text_mutex_);
  ValueOrError<std::string> file_handle_ GUARDED_BY(text_mutex_);
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_CLIENT_CLIENT_CONNECTION_H_
