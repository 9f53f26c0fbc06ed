// rpc::TransportAsioImplementation: the socket transport
// (client/rpc/transport/transport_interface.h) over one socket channel at a time
// (client/net/socket/socket_channel.h), made by an I/O service
// (client/rpc/transport/asio_service.h) whose worker threads run every completion.
//
//   Connecting: the host is resolved asynchronously (an address is taken as it is, without the
//   resolver) and the addresses are tried in turn, each on a fresh channel under the connect
//   time-out; a standing connection starts the receive loop.
//   Sending: a batch of requests goes out as one gathered write of the requests' own buffer
//   views, without copying.
//   Receiving: reads of "transport_asio_chunk_read_size" bytes are cut into frames by their
//   record markers and delivered as views into the read buffer; the rest of a frame is read into
//   a buffer of the frame's size when it does not fit, at once as far as it is waiting on a plain
//   socket, and what has not arrived is read asynchronously, so
//   that a peer that stops mid-frame holds no I/O thread. A frame announcing more than
//   "transport_asio_max_frame_size" bytes fails the connection before anything is allocated, and
//   a frame whose rest does not arrive within "transport_asio_frame_receive_timeout_ms" closes
//   the channel. Once no
//   asynchronous read has completed for "transport_asio_high_throughput_ns", deliveries are
//   posted to the I/O service (and may then run concurrently and out of order).
//   Reset swaps in a fresh channel and a new reset generation; every completion reports the
//   generation of the channel it ran on, so that one aborted by a reset carries the generation
//   that reset ended. Close ends the transport for good.
//
// Ownership: the transport must be owned by a std::shared_ptr. Every pending completion holds a
// reference to it, so none outlives it; the service is held by the transport, and must be held
// by someone else too so that its last reference is not dropped on one of its own threads.
//
// Thread-safety: internally synchronised. `mutex_` guards the channel, the endpoint and the
// timers and is held only for short steps, never while a callback runs (except `done` of
// AsyncReset) and never while close waits for outstanding operations.

#ifndef NORVANE_RPC_TRANSPORT_TRANSPORT_ASIO_IMPLEMENTATION_H_
#define NORVANE_RPC_TRANSPORT_TRANSPORT_ASIO_IMPLEMENTATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "client/base/global_constant.h"
#include "client/rpc/transport/transport_interface.h"
#include "client/sync/mutex.h"

namespace asio {
class io_context;
}  // namespace asio

namespace norvane {

class RegisteredTimer;

// The largest frame (header, message and data segments) the receive path accepts.
extern GlobalConstant<unsigned long> transportAsioMaxFrameSize;  // "transport_asio_max_frame_size"
// How long the rest of a frame may take to arrive once its reading has begun.
extern GlobalConstant<long> transportAsioFrameReceiveTimeoutMs;
// "transport_asio_frame_receive_timeout_ms"

namespace rpc {

class AbstractSocketChannel;
class AsioService;
class TargetDescriptor;

class TransportAsioImplementation
    : public TransportInterface,
      public std::enable_shared_from_this<TransportAsioImplementation> {
 public:
  // Takes host, port and the encryption requirement from `target` and creates the first channel.
  // Throws what the service's CreateChannel throws (TLS material that cannot be loaded).
  TransportAsioImplementation(std::shared_ptr<AsioService> service, const TargetDescriptor& target,
                              int32_t connect_timeout_s);
  // Closes the transport (waiting only for operations without references, of which there are
  // none by then).
  ~TransportAsioImplementation() override;

  // Outcomes: CONNECTION_CLOSED "Connection closed" when closed; CONNECTION_FAILED
  // "Connection failed <text>" when resolution fails or "Cannot resolve hostname" when it gives
  // nothing; CONNECT_TIMED_OUT "Connecting timed out" (the attempt continues); after every
  // address failed, TLS_ERROR with the TLS text or CONNECTION_FAILED with the system's text;
  // CONNECTION_FAILED "Connection failed" at end of file and CONNECTION_CLOSED
  // "Connection aborted" when a reset or close ended the attempt.
  void AsyncConnect(ConnectCallback on_connected, ResolvedCallback on_resolved,
                    int64_t reset_generation) override;
  // Outcomes: NO_ERROR; CONNECTION_CLOSED "Connection closed" when closed or without channel,
  // "Connection lost while sending requests" at end of file, "Connection failed while sending
  // requests" when a reset or close aborted the write; CONNECTION_FAILED with the system's text.
  void AsyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                        SendCallback callback) override;
  void SyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                       SendCallback callback) override;
  // Errors: "No socket" without a channel, else the system's text of the write error.
  ValueOrError<void> SendEmptyRPC() override;
  void SetReceiveHandler(ReceiveHandler handler) override;
  void AsyncReset(int64_t* reset_generation, DoneCallback done) override;
  void AsyncClose(DoneCallback done) override;

  std::string GetTargetAddress() override;
  // Errors: "No endpoint" before resolution and after a reset.
  ValueOrError<std::string> GetEndpointAddress() override;
  ValueOrError<uint16_t> GetEndpointPort() override;
  // The current channel's; errors: "No socket" without a channel.
  ValueOrError<std::string> GetRemoteAddress() override;
  ValueOrError<uint16_t> GetRemotePort() override;
  ValueOrError<std::string> GetLocalAddress() override;
  ValueOrError<uint16_t> GetLocalPort() override;
  ValueOrError<std::string> GetNativeHandleText() override;
  ValueOrError<ChannelSecurityInformation> GetSecurityInformation() override;
  bool IsRdma() override { return false; }

  // Asynchronous operations begun and not yet finished (for tests and diagnostics).
  int32_t outstanding_operations() const { return outstanding_operations_.load(); }

 protected:
  void SendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                   SendCallback callback, bool synchronous);

 private:
  using ChannelPtr = std::shared_ptr<AbstractSocketChannel>;
  struct Io;
  struct ConnectAttempt;
  struct PartialFrame;

  // A new channel of the service for this target; null (and `error` set) when it cannot be made.
  ChannelPtr TryCreateChannel(std::string* error);
  void BeginAsyncOperation() { outstanding_operations_.fetch_add(1); }
  void FinishAsyncOperation();
  // Makes `channel` (or none) the current channel and closes the old one, whose last reference
  // is then dropped on an I/O thread.
  void ReplaceChannelUnmutexed(ChannelPtr channel) REQUIRES(mutex_);
  // Cancels the connect time-out when it is pending.
  void CancelConnectTimerUnmutexed() REQUIRES(mutex_);
  void Close();

  // Connecting.
  void HandleResolve(const std::shared_ptr<ConnectAttempt>& attempt, const std::error_code& ec);
  void HandleConnect(const ChannelPtr& channel, const std::shared_ptr<ConnectAttempt>& attempt,
                     const std::error_code& ec);
  void HandleConnectTimeout(const std::shared_ptr<ConnectAttempt>& attempt, uint64_t timer_id,
                            const std::error_code& ec);
  // Reports a write on `channel`, started in reset generation `generation`.
  void SendCompletion(const ChannelPtr& channel, int64_t generation,
                      const std::vector<uint32_t>& call_ids, const SendCallback& callback,
                      const std::error_code& ec);
  // Whether a reset or close has taken `channel` out of use: its operations then fail in
  // whatever way the close happened to end them, and count as aborted.
  bool IsAbandoned(const ChannelPtr& channel);

  // Receiving. `expected` is the channel the loop runs on: when another channel has replaced it,
  // the loop ends quietly. `generation` is that channel's reset generation, which every frame
  // and failure of the loop reports.
  void ReadNextChunk(const ChannelPtr& expected, int64_t generation, bool drain);
  bool PostReadChunk(const ChannelPtr& channel, int64_t generation, BufferView chunk,
                     const std::error_code& ec, size_t bytes, bool asynchronous);
  // Cuts the frames of `chunk` from `chunk_offset` on (the segments of `partial` first, when
  // given) and delivers them; reads what is missing of the last one asynchronously and goes on
  // there. Owns one outstanding operation.
  bool ParseChunk(const ChannelPtr& channel, int64_t generation, BufferView chunk,
                  int64_t chunk_size, int64_t chunk_offset, bool asynchronous,
                  std::shared_ptr<PartialFrame> partial);
  // Reads on this thread what is waiting on a plain socket, behind `*chunk_size` up to `wanted`
  // bytes of `chunk`, without going back through the reactor; true when `wanted` is reached. Such
  // a read never blocks. A TLS stream reads nothing here.
  bool ReadWaitingBytes(const ChannelPtr& channel, const BufferView& chunk, int64_t* chunk_size,
                        int64_t wanted);
  // Reads behind `chunk_size` under the receive deadline: without `frame`, as much of a record
  // marker as arrives; with it, the `missing` bytes of its segments. Then goes on with ParseChunk.
  void ReadRestOfFrame(const ChannelPtr& channel, int64_t generation, BufferView chunk,
                       int64_t chunk_size, int64_t chunk_offset,
                       std::shared_ptr<PartialFrame> frame, int64_t missing);
  void DeliverMessage(const BufferView& header, const BufferView& message, const BufferView& data,
                      int64_t generation, TraceLog* trace);
  void ReportReceiveFailure(const ChannelPtr& channel, int64_t generation,
                            const std::error_code& ec, bool timed_out);
  void ReportReceiveFailure(TransportError kind, const std::string& text, int64_t generation);
  bool IsHighThroughput() const;
  // The receive deadline of a frame's rest runs on the process's timer wheel.
  uint64_t ArmReceiveDeadline(const ChannelPtr& channel, std::shared_ptr<std::atomic<bool>> fired);
  void DisarmReceiveDeadline(uint64_t id);
  void OnReceiveDeadline();

  const std::shared_ptr<AsioService> service_;
  // The context of one of the service's threads: every channel, the resolver and the timers of
  // this transport run their completions there, so that one thread serves the connection.
  asio::io_context& io_context_;
  const std::string server_;
  const uint16_t port_;
  // "<server>:<port>".
  const std::string target_address_;
  const bool traffic_encryption_;
  ReceiveHandler receive_handler_;
  const int32_t connect_timeout_s_;

  Mutex mutex_;
  // Resolver, timers and the resolved endpoint of the current connection attempt.
  std::unique_ptr<Io> io_;
  bool connect_timer_pending_ = false;
  uint64_t connect_timer_id_ = 0;
  ChannelPtr channel_;
  // The reset generation of `channel_`: raised by each reset together with the channel swap.
  int64_t reset_generation_ = 0;
  // The running receive deadline: its id, start, the channel it closes and the flag it sets. The
  // timer is scheduled at most once at a time and checks the deadline when it falls due.
  const std::shared_ptr<RegisteredTimer> receive_timer_;
  bool receive_timer_scheduled_ = false;
  uint64_t receive_deadline_id_ = 0;
  bool receive_deadline_armed_ = false;
  int64_t receive_deadline_start_ns_ = 0;
  ChannelPtr receive_deadline_channel_;
  std::shared_ptr<std::atomic<bool>> receive_deadline_fired_;

  std::atomic<int64_t> last_async_read_ns_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int32_t> outstanding_operations_{0};
};

// The socket transport whose SyncSendRequest also sends asynchronously.
class TransportDummyImplementation : public TransportAsioImplementation {
 public:
  using TransportAsioImplementation::TransportAsioImplementation;

  void SyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                       SendCallback callback) override;
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_TRANSPORT_TRANSPORT_ASIO_IMPLEMENTATION_H_
