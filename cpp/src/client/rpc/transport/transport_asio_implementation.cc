/*
 * Carries RPC frames over one TCP or TLS socket: it connects to a target's addresses one after
 * another, writes the buffers of requests, and cuts the received bytes into frames for the receive
 * handler. AsyncConnect leads through HandleResolve to HandleConnect, which starts the receive
 * loop of ReadNextChunk, PostReadChunk and ParseChunk; ReadRestOfFrame waits for missing bytes.
 * `mutex_` ties the channel to its reset generation, so that late completions of a replaced
 * channel can be told apart. Operations are counted from BeginAsyncOperation to
 * FinishAsyncOperation, and Close waits for that count. The receive handler must be set before
 * connecting.
 */
#include "client/rpc/transport/transport_asio_implementation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/rpc/transport/asio_service.h"
#include "client/buffer/buffer_pool.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/transport/transport_constants.h"
#include "client/rpc/transport/transport_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "client/net/socket/socket_channel.h"
#include "client/net/tls/ssl_socket_channel.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/threads/trace.h"
#include "client/log/logging.h"
#include "client/buffer/memory_bandwidth_monitor.h"

namespace norvane {

// ParseChunk compares this with the sum of the three lengths in a record marker before it
// allocates a buffer for the frame; the marker's own bytes are not in the sum. The default is 128
// * 1048576 = 134217728 bytes.
GlobalConstant<unsigned long> transportAsioMaxFrameSize(
    "transport_asio_max_frame_size", 128ul << 20,
    "Largest RPC frame (header, message and data segment) in bytes that the socket transport "
    "accepts. A peer announcing a larger frame is a protocol error: the connection is reset.",
    512, 1ul << 34);
// The time runs from the moment ReadRestOfFrame starts to wait. An idle connection waits in
// ReadNextChunk, without a deadline.
GlobalConstant<long> transportAsioFrameReceiveTimeoutMs(
    "transport_asio_frame_receive_timeout_ms", 60000,
    "Milliseconds the rest of a partly received RPC frame may take to arrive before the "
    "connection is closed.",
    1, kConstantLongestTimerMs);

namespace rpc {
namespace {

using tcp = asio::ip::tcp;

constexpr int64_t kMarkerSize = static_cast<int64_t>(RecordMarker::get_size());
// Close polls the outstanding operations this often, this many times, for at most 5 seconds.
constexpr int64_t kClosePollMicroseconds = 10;
constexpr int kClosePolls = 500000;
// The number of polls alone does not bound the wait, as a sleep may last longer than asked: 500000
// polls of 10 microseconds make 5 seconds only when no sleep overruns.
constexpr int64_t kCloseWaitNs = 5000000000;
// The timer wheel takes delays below one day.
constexpr int64_t kLongestReceiveTimeoutMs = 24 * 3600 * 1000 - 1;

int64_t ReceiveTimeoutMs() {
  // A setting of 90000000 ms, for example, becomes 86399999.
  return std::clamp<int64_t>(transportAsioFrameReceiveTimeoutMs.Get(), 1, kLongestReceiveTimeoutMs);
}

int64_t NowNs() {
  return GetClock()->GetSteadyTimeNs();
}

// A read buffer never smaller than a record marker, whatever the configuration says.
int64_t ChunkReadSize() {
  return std::max<int64_t>(transportAsioChunkReadSize.Get(), 64);
}

std::error_code NoError() {
  return {};
}

}  // namespace

// A frame whose record marker is read and some of whose segments may be, while the rest of it
// is on its way.
struct TransportAsioImplementation::PartialFrame {
  // Index 0 is the header, 1 the message and 2 the data, in the order they follow the marker. A
  // segment of length 0 leaves its view empty.
  int64_t lengths[3] = {0, 0, 0};
  BufferView views[3];
  // The first segment not cut yet.
  int next = 0;
};

// One asio resolver or timer must not be used by two threads at once, so both are started and
// cancelled under `mutex_`.
struct TransportAsioImplementation::Io {
  explicit Io(asio::io_context& io_context) : resolver(io_context), connect_timer(io_context) {}

  tcp::resolver resolver;
  asio::steady_timer connect_timer;
  // Null until HandleResolve picks an address, and again after a reset; the endpoint getters then
  // return an error.
  std::shared_ptr<tcp::endpoint> endpoint;
};

// One connection attempt: from AsyncConnect to the last address tried.
struct TransportAsioImplementation::ConnectAttempt {
  // Both callbacks run without `mutex_`, so they may call methods of the transport that take it.
  ConnectCallback on_connected;
  ResolvedCallback on_resolved;
  tcp::resolver::results_type results;
  tcp::resolver::results_type::iterator position;
  // Set anew for each further address, so the connect latency of the first address includes the
  // name resolution and that of later ones does not.
  int64_t start_ns = 0;
  // The reset generation of the channel being connected.
  int64_t generation = 0;
};

// The sockets, the connect timer and the resolver share the one context taken here, so their
// completions run on one thread. The receive deadline has a timer outside that context.
TransportAsioImplementation::TransportAsioImplementation(std::shared_ptr<AsioService> service,
                                                         const TargetDescriptor& target,
                                                         int32_t connect_timeout_s)
    : service_(std::move(service)),
      io_context_(service_->GetIoContext()),
      server_(target.server()),
      port_(target.port()),
      target_address_(target.GetAddress()),
      traffic_encryption_(target.encrypted()),
      connect_timeout_s_(connect_timeout_s),
      io_(std::make_unique<Io>(io_context_)),
      // The destructor cancels the timer, which waits for a running callback.
      receive_timer_(std::make_shared<RegisteredTimer>(
          "TransportAsioImplementation::ReceiveDeadline", [this] { OnReceiveDeadline(); }, true)) {
  // An exception from making the channel leaves the constructor here, whereas later channels go
  // through TryCreateChannel.
  channel_ = service_->CreateChannel(traffic_encryption_, server_, &io_context_);
}

TransportAsioImplementation::~TransportAsioImplementation() {
  receive_timer_->Cancel();
  Close();
}

// Turns an exception into a null channel and a text in `*error`. AsyncReset then leaves the
// transport without a channel, and HandleConnect ends its attempt with TLS_ERROR.
TransportAsioImplementation::ChannelPtr TransportAsioImplementation::TryCreateChannel(
    std::string* error) {
  try {
    return service_->CreateChannel(traffic_encryption_, server_, &io_context_);
  } catch (const std::exception& e) {
    *error = e.what();
    LOG(ERROR) << "Cannot create a channel for " << GetTargetAddress() << ": " << e.what();
    return nullptr;
  }
}

void TransportAsioImplementation::FinishAsyncOperation() {
  // The value is the one before the subtraction: 1 means that this was the last operation, 0 that
  // some path finished twice, which ends the process.
  const int32_t old_outstanding = outstanding_operations_.fetch_sub(1);
  CHECK(old_outstanding > 0);
}

// Needs `mutex_` held. Closing the old channel aborts what is pending on it, and those completions
// then find that `channel_` is another one. A null `channel` leaves the transport without a
// socket.
void TransportAsioImplementation::ReplaceChannelUnmutexed(ChannelPtr channel) {
  ChannelPtr old = std::move(channel_);
  channel_ = std::move(channel);
  if (old == nullptr) return;
  old->close();
  // The old channel's aborted completions are queued already and hold their own references;
  // the last reference is dropped on an I/O thread after them, never under the caller's lock.
  asio::post(io_context_, [old = std::move(old)]() mutable { old.reset(); });
}

// Clearing the flag matters as much as the cancel: a wait that has already expired cannot be
// cancelled any more, and its handler returns when it sees the cleared flag.
void TransportAsioImplementation::CancelConnectTimerUnmutexed() {
  if (!connect_timer_pending_) return;
  connect_timer_pending_ = false;
  io_->connect_timer.cancel();
}

// Drops the channel, which aborts its operations, then waits until the counted ones have finished
// or the time is up; in the latter case it logs an error and goes on. A callback that runs inside
// a counted operation and calls this makes the wait last to its limit.
void TransportAsioImplementation::Close() {
  {
    MutexLock lock(&mutex_);
    // The first call cancels and drops the channel; a later one, such as the destructor's, still
    // waits and cancels the timers.
    if (!closed_.exchange(true)) {
      io_->resolver.cancel();
      ReplaceChannelUnmutexed(nullptr);
    }
  }
  // Without the lock: completions that finish meanwhile may need it. Nothing new starts, as
  // every start checks closed_.
  const int64_t give_up_ns = NowNs() + kCloseWaitNs;
  for (int i = 0; i < kClosePolls && outstanding_operations_.load() > 0 && NowNs() < give_up_ns;
       ++i) {
    SleepForMicroseconds(kClosePollMicroseconds);
  }
  const int32_t outstanding = outstanding_operations_.load();
  if (outstanding > 0) LOG(ERROR) << outstanding << " async operations did not finish";
  {
    MutexLock lock(&mutex_);
    // The wait of the connect timer is not among the counted operations, so it needs a cancel of
    // its own.
    CancelConnectTimerUnmutexed();
    // With a new id, a DisarmReceiveDeadline that comes late changes nothing.
    ++receive_deadline_id_;
    receive_deadline_armed_ = false;
    receive_deadline_channel_.reset();
    receive_deadline_fired_.reset();
  }
  // Without the lock: Cancel waits for a running OnReceiveDeadline, which takes `mutex_` itself,
  // so holding it here would deadlock.
  receive_timer_->Cancel();
  MutexLock lock(&mutex_);
  receive_timer_scheduled_ = false;
}

// Blocks like Close; `done` runs on the caller's thread before this returns.
void TransportAsioImplementation::AsyncClose(DoneCallback done) {
  Close();
  done();
}

void TransportAsioImplementation::AsyncReset(int64_t* reset_generation, DoneCallback done) {
  std::string error;
  // When this fails the reset still goes through, without a channel: later sends report
  // CONNECTION_CLOSED and the channel getters "No socket".
  ChannelPtr channel = closed_.load() ? nullptr : TryCreateChannel(&error);
  MutexLock lock(&mutex_);
  // The new generation and its channel come in one step: an operation started on the old
  // channel carries the old generation, whenever it completes.
  *reset_generation = ++reset_generation_;
  // After close no channel is installed: nothing may use one.
  ReplaceChannelUnmutexed(closed_.load() ? nullptr : std::move(channel));
  io_->endpoint.reset();
  done();
}

void TransportAsioImplementation::SetReceiveHandler(ReceiveHandler handler) {
  // Stored without a lock, so it must not change while the receive loop runs. A frame or a failure
  // that finds no handler ends the process.
  receive_handler_ = std::move(handler);
}

std::string TransportAsioImplementation::GetTargetAddress() {
  return target_address_;
}

ValueOrError<std::string> TransportAsioImplementation::GetEndpointAddress() {
  MutexLock lock(&mutex_);
  if (io_->endpoint == nullptr) return ValueOrError<std::string>::Error("No endpoint");
  try {
    return ValueOrError<std::string>::Value(io_->endpoint->address().to_string());
  } catch (const std::exception& e) {
    return ValueOrError<std::string>::Error(
        std::string("Endpoint address could not be received: ") + e.what());
  }
}

ValueOrError<uint16_t> TransportAsioImplementation::GetEndpointPort() {
  MutexLock lock(&mutex_);
  if (io_->endpoint == nullptr) return ValueOrError<uint16_t>::Error("No endpoint");
  return ValueOrError<uint16_t>::Value(io_->endpoint->port());
}

// The channel is asked under the lock, so that a reset cannot replace it during the call.
#define NORVANE_CHANNEL_GETTER(Method, Type, channel_method)                \
  ValueOrError<Type> TransportAsioImplementation::Method() {                \
    MutexLock lock(&mutex_);                                                \
    if (channel_ == nullptr) return ValueOrError<Type>::Error("No socket"); \
    return channel_->channel_method();                                      \
  }

NORVANE_CHANNEL_GETTER(GetRemoteAddress, std::string, remote_address)
NORVANE_CHANNEL_GETTER(GetRemotePort, uint16_t, remote_port)
NORVANE_CHANNEL_GETTER(GetLocalAddress, std::string, local_address)
NORVANE_CHANNEL_GETTER(GetLocalPort, uint16_t, local_port)
NORVANE_CHANNEL_GETTER(GetNativeHandleText, std::string, native_handle_text)
NORVANE_CHANNEL_GETTER(GetSecurityInformation, ChannelSecurityInformation, security_information)

#undef NORVANE_CHANNEL_GETTER

// Sending.

void TransportAsioImplementation::AsyncSendRequest(const std::vector<uint32_t>& call_ids,
                                                   const Requests& requests,
                                                   SendCallback callback) {
  SendRequest(call_ids, requests, std::move(callback), false);
}

void TransportAsioImplementation::SyncSendRequest(const std::vector<uint32_t>& call_ids,
                                                  const Requests& requests, SendCallback callback) {
  // Blocks only when the channel allows blocking I/O on the caller's thread. On a TLS channel the
  // write is merely started, and `callback` may run after the return.
  SendRequest(call_ids, requests, std::move(callback), true);
}

void TransportDummyImplementation::SyncSendRequest(const std::vector<uint32_t>& call_ids,
                                                   const Requests& requests,
                                                   SendCallback callback) {
  SendRequest(call_ids, requests, std::move(callback), false);
}

// Writes the buffers of all requests, in order, as one gathered write and calls `callback` once
// for the group: with three requests, one failure stands for all three call ids. Each path out
// finishes the operation counted here once, directly or through SendCompletion.
void TransportAsioImplementation::SendRequest(const std::vector<uint32_t>& call_ids,
                                              const Requests& requests, SendCallback callback,
                                              bool synchronous) {
  BeginAsyncOperation();
  if (closed_.load()) {
    callback(call_ids, CONNECTION_CLOSED, "Connection closed", 0);
    FinishAsyncOperation();
    return;
  }
  AbstractSocketChannel::ConstBuffers buffers;
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    request->TraceEvent(synchronous ? "rpc::TransportAsioImplementation::SendRequest sync"
                                    : "rpc::TransportAsioImplementation::SendRequest async");
    const std::vector<BufferView>& buffers_to_send = request->GetBuffers();
    CHECK(buffers_to_send.size() > 0);
    // The marker is read from the start of the first buffer, so it must not be split over two.
    CHECK(buffers_to_send[0].size() >= kMarkerSize);
    const RecordMarker marker(buffers_to_send[0].data());
    // The lengths come from the marker, so the marker itself is not counted, and the bytes count
    // even if the write fails later.
    rpcClientBytesTx.IncrementBy(int64_t{marker.header_len()} + marker.message_len() +
                                 marker.data_len());
    for (const BufferView& view : buffers_to_send) {
      MemoryBandwidthMonitor::AddBytesRead(view.size());
      // Only pointers are collected. In the asynchronous case the completion holds `requests`, and
      // with them the memory, until the write is over.
      buffers.emplace_back(view.data(), view.size());
    }
  }
  MutexLock lock(&mutex_);
  ChannelPtr channel = channel_;
  // Read in one step with the channel, so that the generation given to the callback belongs to the
  // connection the bytes went to.
  const int64_t generation = reset_generation_;
  if (channel == nullptr) {
    lock.unlock();
    callback(call_ids, CONNECTION_CLOSED, "Connection closed", generation);
    FinishAsyncOperation();
    return;
  }
  // A plain socket is written on the caller's thread; a TLS stream only in its strand.
  if (synchronous && channel->concurrent_blocking_io()) {
    // A blocking write may take long; with the lock held, neither Close nor AsyncReset could close
    // the socket to end it.
    lock.unlock();
    std::error_code ec;
    channel->write(buffers, ec);
    SendCompletion(channel, generation, call_ids, callback, ec);
    return;
  }
  // Started under the lock, so that a concurrent reset or close aborts it rather than finding
  // a closed socket.
  channel->async_write(buffers,
                       [self = shared_from_this(), channel, generation, requests, call_ids,
                        callback = std::move(callback)](const std::error_code& ec, size_t) {
                         self->SendCompletion(channel, generation, call_ids, callback, ec);
                       });
}

// The order of the tests decides the kind. A closed or replaced channel may fail with an error
// other than operation_aborted, such as a bad descriptor, and still gives CONNECTION_CLOSED; the
// same error on the current channel gives CONNECTION_FAILED with the system's text. Success gives
// NO_ERROR and an empty text.
void TransportAsioImplementation::SendCompletion(const ChannelPtr& channel, int64_t generation,
                                                 const std::vector<uint32_t>& call_ids,
                                                 const SendCallback& callback,
                                                 const std::error_code& ec) {
  TransportError kind = NO_ERROR;
  std::string text;
  if (ec && ec != asio::error::operation_aborted && IsAbandoned(channel)) {
    kind = CONNECTION_CLOSED;
    text = "Connection failed while sending requests";
  } else if (ec == asio::error::eof) {
    kind = CONNECTION_CLOSED;
    text = "Connection lost while sending requests";
  } else if (ec == asio::error::operation_aborted) {
    kind = CONNECTION_CLOSED;
    text = "Connection failed while sending requests";
  } else if (ec) {
    kind = CONNECTION_FAILED;
    text = ec.message();
  }
  callback(call_ids, kind, text, generation);
  FinishAsyncOperation();
}

// Sends a record marker whose three lengths are 0, with no segment after it. On a plain socket the
// result tells whether the write succeeded; on TLS it tells only that the write was started, and a
// later failure is logged.
ValueOrError<void> TransportAsioImplementation::SendEmptyRPC() {
  BeginAsyncOperation();
  ScopeGuard finish([this] { FinishAsyncOperation(); });
  ChannelPtr channel;
  {
    MutexLock lock(&mutex_);
    channel = channel_;
  }
  if (channel == nullptr) return ValueOrError<void>::Error("No socket");
  // Shared with the completion, as the asynchronous write reads these bytes after the method has
  // returned.
  auto marker = std::make_shared<std::array<char, RecordMarker::get_size()>>();
  RecordMarker(0, 0, 0).Serialize(marker->data());
  if (!channel->concurrent_blocking_io()) {
    // A TLS stream is written in its strand; a failure shows on the receive path as well.
    MutexLock lock(&mutex_);
    // A reset or close may have come since the channel was read above.
    if (channel_ != channel) return ValueOrError<void>::Error("No socket");
    // A second count, for the write: the guard finishes the first one when this method returns.
    BeginAsyncOperation();
    channel->async_write({asio::const_buffer(marker->data(), marker->size())},
                         [self = shared_from_this(), channel, marker](const std::error_code& ec,
                                                                      size_t) {
                           if (ec && !self->IsAbandoned(channel)) {
                             LOG(WARNING) << "Empty RPC to " << self->GetTargetAddress()
                                          << " failed: " << ec.message();
                           }
                           self->FinishAsyncOperation();
                         });
    return ValueOrError<void>::Value();
  }
  std::error_code ec;
  channel->write({asio::const_buffer(marker->data(), marker->size())}, ec);
  if (ec) return ValueOrError<void>::Error(ec.message());
  return ValueOrError<void>::Value();
}

// Connecting.

void TransportAsioImplementation::AsyncConnect(ConnectCallback on_connected,
                                               ResolvedCallback on_resolved,
                                               int64_t reset_generation) {
  // This count goes with the attempt until HandleConnect, or an earlier failure, finishes it.
  BeginAsyncOperation();
  if (closed_.load()) {
    on_connected(CONNECTION_CLOSED, "Connection closed");
    FinishAsyncOperation();
    return;
  }
  auto attempt = std::make_shared<ConnectAttempt>();
  attempt->on_connected = std::move(on_connected);
  attempt->on_resolved = std::move(on_resolved);
  attempt->start_ns = NowNs();
  // An address needs no resolution: it is its own single result, and the attempt goes on on the
  // I/O thread without a round trip through the resolver's thread.
  std::error_code literal_ec;
  const asio::ip::address address = asio::ip::make_address(server_, literal_ec);
  if (!literal_ec) {
    attempt->results = tcp::resolver::results_type::create(tcp::endpoint(address, port_), server_,
                                                           std::to_string(port_));
    attempt->position = attempt->results.begin();
    // Posted rather than called, so that the callbacks run on the I/O thread, as they do after a
    // lookup.
    asio::post(io_context_, [self = shared_from_this(), attempt] {
      self->HandleResolve(attempt, NoError());
    });
    return;
  }
  MutexLock lock(&mutex_);
  // If Close cancelled the resolver just before this, the lookup still runs; HandleResolve then
  // sees `closed_` and does not connect.
  io_->resolver.async_resolve(server_, std::to_string(port_), tcp::resolver::flags(),
                              [self = shared_from_this(), attempt](
                                  const std::error_code& ec, tcp::resolver::results_type results) {
                                attempt->results = std::move(results);
                                // The iterator must point into the stored results, so the move
                                // comes first.
                                attempt->position = attempt->results.begin();
                                self->HandleResolve(attempt, ec);
                              });
}

// Starts the connect to the address at `position`, with a time limit for that address alone. Runs
// once after the lookup and again from HandleConnect for each further address. Each call finishes
// one counted operation or passes it on to HandleConnect.
void TransportAsioImplementation::HandleResolve(const std::shared_ptr<ConnectAttempt>& attempt,
                                                const std::error_code& ec) {
  // For an address literal or a further address this is just the short time since `start_ns` was
  // set, not a lookup.
  rpcClientDnsResolveLatency.Add(NowNs() - attempt->start_ns, 1);
  if (ec) {
    if (closed_.load()) {
      attempt->on_connected(CONNECTION_CLOSED, "Connection closed");
    } else if (IsTlsError(ec)) {
      attempt->on_connected(TLS_ERROR, TlsErrorText(ec));
    } else {
      attempt->on_connected(CONNECTION_FAILED, "Connection failed " + ec.message());
    }
    FinishAsyncOperation();
    return;
  }
  // A lookup may succeed and still give an empty list.
  if (attempt->position == attempt->results.end()) {
    attempt->on_connected(CONNECTION_FAILED, "Cannot resolve hostname");
    FinishAsyncOperation();
    return;
  }
  auto endpoint = std::make_shared<tcp::endpoint>(attempt->position->endpoint());
  ChannelPtr channel;
  {
    MutexLock lock(&mutex_);
    channel = channel_;
    // Read together with the channel: the receive loop reports its frames under this generation,
    // not under one that a later reset brings.
    attempt->generation = reset_generation_;
    io_->endpoint = endpoint;
    CancelConnectTimerUnmutexed();
    // Widened before the multiplication: 3 seconds are 3000000000 ns, more than a signed 32-bit
    // value holds.
    const int64_t timeout_ns = int64_t{connect_timeout_s_} * 1000000000;
    try {
      io_->connect_timer.expires_after(std::chrono::nanoseconds(timeout_ns));
      // Numbers this arming, so that an expiry left over from an earlier address does not count.
      // If the timer got 1 for the first address and 2 for the second, the late handler of the
      // first compares 1 with 2 and returns.
      const uint64_t timer_id = ++connect_timer_id_;
      connect_timer_pending_ = true;
      io_->connect_timer.async_wait(
          [self = shared_from_this(), attempt, timer_id](const std::error_code& timer_ec) {
            self->HandleConnectTimeout(attempt, timer_id, timer_ec);
          });
    } catch (const std::system_error& e) {
      // The attempt goes on without a time limit.
      LOG(ERROR) << "Failed to setup connect timeout for " << GetTargetAddress() << ": "
                 << e.what();
    }
  }
  if (channel == nullptr || closed_.load()) {
    {
      MutexLock lock(&mutex_);
      CancelConnectTimerUnmutexed();
    }
    attempt->on_connected(CONNECTION_CLOSED, "Connection closed");
    FinishAsyncOperation();
    return;
  }
  // Called without the lock, as the owner may ask for the endpoint here and GetEndpointAddress
  // takes it. A reset can come meanwhile, hence the second check below.
  attempt->on_resolved();
  MutexLock lock(&mutex_);
  if (closed_.load() || channel_ != channel) {
    // Closed or reset while the owner looked at the endpoint: the channel is closed already.
    CancelConnectTimerUnmutexed();
    lock.unlock();
    attempt->on_connected(CONNECTION_CLOSED,
                          closed_.load() ? "Connection closed" : "Connection aborted");
    FinishAsyncOperation();
    return;
  }
  // Still under the lock: a reset or close was either seen above or comes after the connect has
  // started, and then aborts it.
  channel->async_connect(
      *endpoint, [self = shared_from_this(), channel, attempt](const std::error_code& connect_ec) {
        self->HandleConnect(channel, attempt, connect_ec);
      });
}

// Reports the timeout but neither closes the channel nor finishes the counted operation. The
// connect stays pending until it ends by itself or the owner resets or closes the transport.
// HandleConnect then reports its outcome as well, so `on_connected` can run a second time for the
// attempt.
void TransportAsioImplementation::HandleConnectTimeout(
    const std::shared_ptr<ConnectAttempt>& attempt, uint64_t timer_id, const std::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::eof) return;
  {
    MutexLock lock(&mutex_);
    // Cancelled after it expired, or re-armed for the next address.
    if (!connect_timer_pending_ || connect_timer_id_ != timer_id) return;
    connect_timer_pending_ = false;
  }
  rpcClientTimedOutConnecting.Increment();
  attempt->on_connected(CONNECT_TIMED_OUT, "Connecting timed out");
}

// Ends the attempt on success, abort or eof; after another error it goes on with the next address.
// With two addresses of which the first refuses, `on_connected` hears nothing of the refusal and
// gets the result of the second.
void TransportAsioImplementation::HandleConnect(const ChannelPtr& channel,
                                                const std::shared_ptr<ConnectAttempt>& attempt,
                                                const std::error_code& ec) {
  rpcClientTcpConnectLatency.Add(NowNs() - attempt->start_ns, 1);
  {
    MutexLock lock(&mutex_);
    CancelConnectTimerUnmutexed();
  }
  ScopeGuard finish([this] { FinishAsyncOperation(); });
  if (!ec) {
    if (closed_.load()) {
      attempt->on_connected(CONNECTION_CLOSED, "Connection closed");
      return;
    }
    // The read is started before the owner hears of the connection and begins to send. Its
    // completion runs on this same thread, so it waits until `on_connected` has returned.
    ReadNextChunk(channel, attempt->generation, false);
    attempt->on_connected(NO_ERROR, "");
    return;
  }
  // The owner closed or reset the transport, so the remaining addresses are not tried.
  if (ec == asio::error::operation_aborted || IsAbandoned(channel)) {
    attempt->on_connected(CONNECTION_CLOSED, "Connection aborted");
    return;
  }
  if (ec == asio::error::eof) {
    attempt->on_connected(CONNECTION_FAILED, "Connection failed");
    return;
  }
  ++attempt->position;
  if (attempt->position != attempt->results.end()) {
    std::string error;
    ChannelPtr next = TryCreateChannel(&error);
    if (next == nullptr) {
      attempt->on_connected(TLS_ERROR, error);
      return;
    }
    {
      MutexLock lock(&mutex_);
      // Close may have dropped the channel since; installing another now would leave a socket
      // behind that nobody closes.
      if (closed_.load()) {
        lock.unlock();
        attempt->on_connected(CONNECTION_CLOSED, "Connection closed");
        return;
      }
      ReplaceChannelUnmutexed(std::move(next));
    }
    attempt->start_ns = NowNs();
    // HandleResolve needs a count of its own, because the guard finishes this method's on return.
    BeginAsyncOperation();
    HandleResolve(attempt, NoError());
    return;
  }
  attempt->results = tcp::resolver::results_type();
  if (IsTlsError(ec)) {
    attempt->on_connected(TLS_ERROR, TlsErrorText(ec));
  } else {
    attempt->on_connected(CONNECTION_FAILED, ec.message());
  }
}

// Receiving.

uint64_t TransportAsioImplementation::ArmReceiveDeadline(const ChannelPtr& channel,
                                                         std::shared_ptr<std::atomic<bool>> fired) {
  // One timer serves all waits. Arming notes the start time and replaces the previous deadline,
  // and the timer is scheduled only when it is not on its way already. The returned id is what
  // DisarmReceiveDeadline needs.
  uint64_t id;
  bool schedule;
  {
    MutexLock lock(&mutex_);
    id = ++receive_deadline_id_;
    receive_deadline_armed_ = true;
    receive_deadline_start_ns_ = NowNs();
    receive_deadline_channel_ = channel;
    receive_deadline_fired_ = std::move(fired);
    // A timer already on its way checks this deadline when it falls due.
    schedule = !receive_timer_scheduled_;
    receive_timer_scheduled_ = true;
  }
  if (schedule) GetDefaultTimer()->Schedule(receive_timer_, ReceiveTimeoutMs());
  return id;
}

// Leaves the timer scheduled; when it falls due, OnReceiveDeadline finds nothing armed and marks
// it idle. This spares a cancel and a new schedule for each wait.
void TransportAsioImplementation::DisarmReceiveDeadline(uint64_t id) {
  MutexLock lock(&mutex_);
  // A later wait, or Close, has replaced this deadline, which must then stay as it is.
  if (receive_deadline_id_ != id) return;
  receive_deadline_armed_ = false;
  receive_deadline_channel_.reset();
  receive_deadline_fired_.reset();
}

void TransportAsioImplementation::OnReceiveDeadline() {
  ChannelPtr channel;
  std::shared_ptr<std::atomic<bool>> fired;
  {
    MutexLock lock(&mutex_);
    if (!receive_deadline_armed_) {
      receive_timer_scheduled_ = false;
      return;
    }
    // With a limit of 60000 ms and a wait armed 45000 ms ago, 15000 ms remain and the timer is set
    // for those; once 60000 ms have passed, the connection is closed.
    const int64_t remaining_ms =
        ReceiveTimeoutMs() - (NowNs() - receive_deadline_start_ns_) / 1000000;
    if (remaining_ms > 0) {
      // Armed again since the timer was scheduled: wait for the rest of that deadline.
      receive_timer_->Reschedule(remaining_ms);
      return;
    }
    receive_deadline_armed_ = false;
    receive_timer_scheduled_ = false;
    // Taken out under the lock, so that the channel can be closed below without holding it.
    channel = std::move(receive_deadline_channel_);
    fired = std::move(receive_deadline_fired_);
  }
  // Set before the close, so that the read which the close aborts is reported as a timeout and not
  // as an abort.
  fired->store(true);
  LOG(WARNING) << "No complete frame from " << GetTargetAddress() << " within "
               << ReceiveTimeoutMs() << " ms after it began, closing the connection";
  // Ends the blocking read on the I/O thread with an error.
  channel->close();
}

// Starts the next read of the receive loop on `expected`, the channel the loop belongs to. With
// `drain`, bytes already waiting on a plain socket are first read chunk by chunk, without going
// back to the I/O context.
void TransportAsioImplementation::ReadNextChunk(const ChannelPtr& expected, int64_t generation,
                                                bool drain) {
  BeginAsyncOperation();
  if (closed_.load()) {
    FinishAsyncOperation();
    return;
  }
  ChannelPtr channel;
  {
    MutexLock lock(&mutex_);
    channel = channel_;
  }
  if (channel == nullptr || channel != expected) {
    // Replaced by a reset: this channel's receive loop ends here.
    FinishAsyncOperation();
    return;
  }
  // Bytes already waiting on a plain socket are read at once; a read of them never blocks. A
  // TLS stream is only read asynchronously, in its strand.
  if (drain && channel->concurrent_blocking_io()) {
    std::error_code ec;
    // Up to one marker's worth of waiting bytes is left to the asynchronous read below.
    while (channel->available(ec) > static_cast<size_t>(kMarkerSize) && !ec) {
      // Each drained chunk has its own count, finished by PostReadChunk or by what it calls; the
      // count taken at the top stays with this method.
      BeginAsyncOperation();
      BufferView chunk = BufferView::Allocate(GetBufferPool(), ChunkReadSize());
      std::error_code read_ec;
      const size_t bytes = channel->read_some(asio::buffer(chunk.data(), chunk.size()), read_ec);
      // False means that handling the chunk has already seen to the next read or ended the loop.
      // Another read from here would run beside it on the same channel.
      if (!PostReadChunk(channel, generation, std::move(chunk), read_ec, bytes, false)) {
        FinishAsyncOperation();
        return;
      }
    }
  }
  BufferView chunk = BufferView::Allocate(GetBufferPool(), ChunkReadSize());
  MutexLock lock(&mutex_);
  if (channel_ != channel) {
    lock.unlock();
    FinishAsyncOperation();
    return;
  }
  // Started under the lock, so that a concurrent reset or close aborts it.
  const asio::mutable_buffer buffer(chunk.data(), chunk.size());
  // The buffer is formed before `chunk` moves into the completion, which holds the memory during
  // the read.
  channel->async_read_some(
      buffer, [self = shared_from_this(), channel, generation, chunk = std::move(chunk)](
                  const std::error_code& ec, size_t bytes) mutable {
        self->PostReadChunk(channel, generation, std::move(chunk), ec, bytes, true);
      });
}

// Takes over one counted operation along with the chunk. True comes back only for a drained chunk
// that is used up and whose last frame was posted; the drain loop may then read on.
bool TransportAsioImplementation::PostReadChunk(const ChannelPtr& channel, int64_t generation,
                                                BufferView chunk, const std::error_code& ec,
                                                size_t bytes, bool asynchronous) {
  // Drained chunks leave this time as it is, so its age tells IsHighThroughput how long the loop
  // has gone without an asynchronous read.
  if (asynchronous) last_async_read_ns_.store(NowNs());
  if (ec) {
    ReportReceiveFailure(channel, generation, ec, false);
    FinishAsyncOperation();
    return false;
  }
  MemoryBandwidthMonitor::AddBytesWritten(bytes);
  return ParseChunk(channel, generation, std::move(chunk), static_cast<int64_t>(bytes), 0,
                    asynchronous, nullptr);
}

// `chunk_size` counts the bytes received, not the capacity, which is chunk.size(); `chunk_offset`
// is the first byte not yet consumed. With a null `partial` a record marker comes next, otherwise
// the segments of that frame go on. The counted operation is finished here or passed to
// ReadRestOfFrame.
bool TransportAsioImplementation::ParseChunk(const ChannelPtr& channel, int64_t generation,
                                             BufferView chunk, int64_t chunk_size,
                                             int64_t chunk_offset, bool asynchronous,
                                             std::shared_ptr<PartialFrame> partial) {
  while (true) {
    // The move empties `partial`, so the next round of the loop looks for a new marker.
    std::shared_ptr<PartialFrame> frame = std::move(partial);
    if (frame == nullptr) {
      if (chunk_size - chunk_offset < kMarkerSize) {
        // At offset 0 the marker's start is already at the front of the chunk, which has room for
        // the rest, so nothing is copied.
        if (chunk_offset > 0) {
          // A record marker split at the end of the chunk: its start moves to a fresh chunk.
          const int64_t leftover = chunk_size - chunk_offset;
          // Counted once, as a copy (the buffer's own copy would count the written side again).
          BufferView fresh = BufferView::Allocate(GetBufferPool(), ChunkReadSize());
          std::memcpy(fresh.data(), chunk.data() + chunk_offset, static_cast<size_t>(leftover));
          MemoryBandwidthMonitor::AddBytesCopied(leftover);
          chunk = std::move(fresh);
          chunk_size = leftover;
          chunk_offset = 0;
        }
        ReadRestOfFrame(channel, generation, std::move(chunk), chunk_size, chunk_offset, nullptr,
                        0);
        return false;
      }
      const RecordMarker marker(chunk.data() + chunk_offset);
      if (marker.version() != RecordMarker::kRpcVersionLegacy) {
        // The lengths of an unknown version mean nothing: the stream cannot be cut into frames.
        const std::string text = "Invalid record marker from " + GetTargetAddress() + ": " +
                                 marker.UnsupportedVersionText();
        LOG(ERROR) << text;
        // No read is started after this, so the receive loop of this channel ends.
        ReportReceiveFailure(BROKEN_FRAME, text, generation);
        FinishAsyncOperation();
        return false;
      }
      const int64_t frame_size =
          int64_t{marker.header_len()} + marker.message_len() + marker.data_len();
      // At the default limit, a header of 100, a message of 28 and a data segment of 134217728
      // bytes make 134217856 and are refused.
      if (static_cast<uint64_t>(frame_size) > transportAsioMaxFrameSize.Get()) {
        const std::string text = "Frame of " + std::to_string(frame_size) + " bytes " +
                                 marker.ToString() + " from " + GetTargetAddress() +
                                 " exceeds the maximum frame size of " +
                                 std::to_string(transportAsioMaxFrameSize.Get()) + " bytes";
        LOG(ERROR) << text;
        ReportReceiveFailure(BROKEN_FRAME, text, generation);
        FinishAsyncOperation();
        return false;
      }
      frame = std::make_shared<PartialFrame>();
      frame->lengths[0] = marker.header_len();
      frame->lengths[1] = marker.message_len();
      frame->lengths[2] = marker.data_len();
      chunk_offset += kMarkerSize;
      // Counted when the marker is read, before the segments have arrived, and once per frame, as
      // a resumed frame skips this branch.
      rpcClientBytesRx.IncrementBy(frame_size);
    }

    // The segments are cut from the chunk as they are complete; the first one that is not gets,
    // with the rest of the frame, a buffer of exactly their size when they do not fit.
    while (frame->next < 3) {
      const int64_t length = frame->lengths[frame->next];
      const int64_t received = chunk_size - chunk_offset;
      // Also true for a length of 0 with nothing received, so a frame without a data segment does
      // not wait for more bytes.
      if (received >= length) {
        if (length != 0) frame->views[frame->next] = chunk.CreateView(Range(chunk_offset, length));
        chunk_offset += length;
        ++frame->next;
        continue;
      }
      // `rest` covers this segment and those after it. Say 5536 of 10000 bytes are there, at
      // offset 60000 of a 65536-byte chunk: 70000 exceeds the chunk, so the 5536 bytes move to a
      // new buffer of 10000, the offset becomes 0, and 4464 bytes are missing.
      int64_t rest = 0;
      for (int segment = frame->next; segment < 3; ++segment) rest += frame->lengths[segment];
      if (chunk_offset + rest > chunk.size()) {
        BufferView fresh = BufferView::Allocate(GetBufferPool(), rest);
        if (received > 0) {
          std::memcpy(fresh.data(), chunk.data() + chunk_offset, static_cast<size_t>(received));
        }
        MemoryBandwidthMonitor::AddBytesCopied(received);
        chunk = std::move(fresh);
        chunk_size = received;
        chunk_offset = 0;
      }
      // When the waiting bytes complete the frame, the loop cuts its remaining segments without an
      // asynchronous read.
      if (ReadWaitingBytes(channel, chunk, &chunk_size, chunk_offset + rest)) continue;
      ReadRestOfFrame(channel, generation, std::move(chunk), chunk_size, chunk_offset,
                      std::move(frame), chunk_offset + rest - chunk_size);
      return false;
    }

    auto trace = std::make_unique<TraceLog>(10);
    // The four notes are made together after the last segment is cut, so their times do not show
    // when each segment arrived.
    trace->Annotate("rpc::TransportAsioImplementation::PostReadChunk RecordMarker fully received");
    trace->Annotate("rpc::TransportAsioImplementation::PostReadChunk header segment received");
    trace->Annotate("rpc::TransportAsioImplementation::PostReadChunk message segment received");
    trace->Annotate("rpc::TransportAsioImplementation::PostReadChunk data segment received");
    BufferView header = std::move(frame->views[0]);
    BufferView message = std::move(frame->views[1]);
    BufferView data = std::move(frame->views[2]);
    frame.reset();

    // False when the chunk also holds the start of another frame; the outer loop then goes on with
    // that.
    const bool used_up = chunk_offset == chunk_size;
    // Only drained chunks get here. Their frames are posted to the service's contexts in turn, so
    // several threads can handle them, in another order than they arrived.
    if (!asynchronous && IsHighThroughput()) {
      trace->Annotate("rpc::TransportAsioImplementation::PostReadChunk HighThroughput");
      // Counts the posted delivery, which DeliverMessage finishes; the chunk's own count lasts
      // until the chunk is done.
      BeginAsyncOperation();
      asio::post(service_->GetIoContext(), [self = shared_from_this(), header = std::move(header),
                                            message = std::move(message), data = std::move(data),
                                            generation, trace = trace.release()] {
        self->DeliverMessage(header, message, data, generation, trace);
      });
      if (used_up) {
        FinishAsyncOperation();
        return true;
      }
      continue;
    }
    trace->Annotate("rpc::TransportAsioImplementation::PostReadChunk Low Latency");
    BeginAsyncOperation();
    // Delivered before the next read starts, so that frames reach the handler one at a time and
    // in arrival order.
    DeliverMessage(header, message, data, generation, trace.release());
    if (used_up) {
      // After an asynchronous read the next one may drain the socket first. After a drained chunk
      // it may not: this call already runs inside the drain loop, and draining again would nest
      // deeper with each chunk.
      ReadNextChunk(channel, generation, asynchronous);
      FinishAsyncOperation();
      return false;
    }
  }
}

// Fills `chunk` up to `wanted` bytes while the socket has some waiting, and not beyond, so the
// next frame's bytes stay in the socket. On false, `*chunk_size` still includes what was read.
bool TransportAsioImplementation::ReadWaitingBytes(const ChannelPtr& channel,
                                                   const BufferView& chunk, int64_t* chunk_size,
                                                   int64_t wanted) {
  // A TLS stream is only read asynchronously, in its strand.
  if (!channel->concurrent_blocking_io()) return false;
  std::error_code ec;
  while (*chunk_size < wanted) {
    const size_t waiting = channel->available(ec);
    if (ec || waiting == 0) return false;
    // With 3000 bytes in the chunk, 5000 wanted and 9000 waiting, 2000 are read.
    const size_t size = std::min(waiting, static_cast<size_t>(wanted - *chunk_size));
    const size_t bytes =
        channel->read_some(asio::buffer(chunk.data() + *chunk_size, size), ec);
    // An error shows again on the asynchronous read that follows, which reports it.
    if (ec) return false;
    MemoryBandwidthMonitor::AddBytesWritten(bytes);
    *chunk_size += static_cast<int64_t>(bytes);
  }
  return true;
}

// Takes over the counted operation. The completion resumes ParseChunk with the same chunk and
// frame, or reports the failure and ends the loop.
void TransportAsioImplementation::ReadRestOfFrame(const ChannelPtr& channel, int64_t generation,
                                                  BufferView chunk, int64_t chunk_size,
                                                  int64_t chunk_offset,
                                                  std::shared_ptr<PartialFrame> frame,
                                                  int64_t missing) {
  // The frame's rest is read asynchronously, so that a peer that stops mid-frame holds no I/O
  // thread; the receive deadline closes the channel when the rest does not come in time.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Armed before the lock is taken, because ArmReceiveDeadline takes it itself; the failure path
  // below therefore has to disarm.
  const uint64_t deadline = ArmReceiveDeadline(channel, fired);
  MutexLock lock(&mutex_);
  if (closed_.load() || channel_ != channel) {
    lock.unlock();
    DisarmReceiveDeadline(deadline);
    ReportReceiveFailure(CONNECTION_CLOSED, "Connection aborted", generation);
    FinishAsyncOperation();
    return;
  }
  // Without a frame, the rest of a record marker: as many bytes as arrive and fit.
  const bool some = frame == nullptr;
  const asio::mutable_buffer buffer(chunk.data() + chunk_size,
                                    some ? chunk.size() - chunk_size : missing);
  // Holds the chunk, into whose memory the read goes, and the frame with the segments cut so far.
  auto completion = [self = shared_from_this(), channel, generation, chunk, chunk_size,
                     chunk_offset, frame, deadline,
                     fired](const std::error_code& ec, size_t bytes) mutable {
    self->DisarmReceiveDeadline(deadline);
    self->last_async_read_ns_.store(NowNs());
    if (ec) {
      // The flag tells a close by the deadline from one by the owner, as either ends the read with
      // an error.
      self->ReportReceiveFailure(channel, generation, ec, fired->load());
      self->FinishAsyncOperation();
      return;
    }
    MemoryBandwidthMonitor::AddBytesWritten(bytes);
    self->ParseChunk(channel, generation, std::move(chunk),
                     chunk_size + static_cast<int64_t>(bytes), chunk_offset, true,
                     std::move(frame));
  };
  // Started under the lock, so that a concurrent reset or close aborts it.
  if (some) {
    // This may bring less than the rest of the marker; ParseChunk then comes back here with the
    // fuller chunk.
    channel->async_read_some(buffer, std::move(completion));
  } else {
    // Completes when all the `missing` bytes are in, or with an error.
    channel->async_read(buffer, std::move(completion));
  }
}

// Takes ownership of `trace` and deletes it after the handler returns, so the handler may use it
// only during the call.
void TransportAsioImplementation::DeliverMessage(const BufferView& header,
                                                 const BufferView& message, const BufferView& data,
                                                 int64_t generation, TraceLog* trace) {
  CHECK(receive_handler_ != nullptr);
  receive_handler_(NO_ERROR, "", header, message, data, generation, NO_RESPONSE_NUMBER, trace);
  FinishAsyncOperation();
  delete trace;
}

// Takes `mutex_`, so it must not be called with the lock held. True once a close or reset has
// taken the channel away; its errors then follow from that and say nothing about the peer.
bool TransportAsioImplementation::IsAbandoned(const ChannelPtr& channel) {
  MutexLock lock(&mutex_);
  return closed_.load() || channel_ != channel;
}

void TransportAsioImplementation::ReportReceiveFailure(const ChannelPtr& channel,
                                                       int64_t generation,
                                                       const std::error_code& ec, bool timed_out) {
  // Tested first: the deadline closes the channel itself, so the error could otherwise pass for an
  // abort.
  if (timed_out) {
    ReportReceiveFailure(CONNECTION_FAILED, "Timed out receiving a frame", generation);
  } else if (ec == asio::error::operation_aborted || IsAbandoned(channel)) {
    ReportReceiveFailure(CONNECTION_CLOSED, "Connection aborted", generation);
  } else if (ec == asio::error::eof) {
    ReportReceiveFailure(CONNECTION_CLOSED, "Connection failed", generation);
  } else {
    ReportReceiveFailure(CONNECTION_FAILED, ec.message(), generation);
  }
}

// Passes empty segments and no trace. The counted operation is left to the callers, which finish
// it afterwards.
void TransportAsioImplementation::ReportReceiveFailure(TransportError kind, const std::string& text,
                                                       int64_t generation) {
  CHECK(receive_handler_ != nullptr);
  receive_handler_(kind, text, BufferView(), BufferView(), BufferView(), generation,
                   NO_RESPONSE_NUMBER, nullptr);
}

bool TransportAsioImplementation::IsHighThroughput() const {
  // With a threshold of 20000 ns and the last asynchronous read 50000 ns ago, drained frames are
  // posted to other contexts; the next asynchronous read brings the age back to about 0, and
  // frames are delivered in place again.
  return NowNs() - last_async_read_ns_.load() > transportAsioHighThroughputNs.Get();
}

}  // namespace rpc
}  // namespace norvane
