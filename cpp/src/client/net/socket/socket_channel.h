// rpc::AbstractSocketChannel: the byte pipe under one RPC connection over TCP, with a plain
// implementation (client/net/socket/tcp_socket_channel.h) and a TLS one
// (client/net/tls/ssl_socket_channel.h). Channels are made by the asynchronous I/O service
// (client/rpc/transport/asio_service.h) and owned through std::shared_ptr by a transport or a
// client connection.
//
// A channel wraps one asio stream socket and adds the connect sequence (socket opened for the
// endpoint's family, TCP_NODELAY, TCP keep-alive after the connect), the process-wide connection
// gauges and information getters that never throw. Operation names follow asio's style.
//
// Thread-safety: a channel has no lock. Completion callbacks run on the I/O service's threads,
// one per operation, so two pending operations may complete at the same time on two threads (a
// TLS channel runs every operation on its stream in a strand of its own). The owner serialises
// its calls into one channel and keeps the channel alive until every pending completion has run;
// `close` may be called from any thread at any time and makes pending operations complete with
// operation aborted or end of file. Only the thread that owns the channel's I/O releases the
// descriptor (when it drops the channel, or reconnects it), so that a blocking read on another
// thread never goes on reading a descriptor number that a new connection owns.

#ifndef NORVANE_NET_SOCKET_SOCKET_CHANNEL_H_
#define NORVANE_NET_SOCKET_SOCKET_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "client/net/socket/channel_security.h"
#include "client/net/socket/value_or_error.h"

namespace norvane::rpc {

class AbstractSocketChannel {
 public:
  using ConnectCallback = std::function<void(const std::error_code&)>;
  using IoCallback = std::function<void(const std::error_code&, size_t)>;
  using MutableBuffers = std::vector<asio::mutable_buffer>;
  using ConstBuffers = std::vector<asio::const_buffer>;

  AbstractSocketChannel() = default;
  virtual ~AbstractSocketChannel() = default;
  AbstractSocketChannel(const AbstractSocketChannel&) = delete;
  AbstractSocketChannel& operator=(const AbstractSocketChannel&) = delete;

  // Opens the socket when it is not open, prepares it and connects. `callback` runs exactly once
  // on an I/O thread with the outcome; on success the connection is counted in its gauge and
  // has keep-alive applied before the callback runs. A failure to open or prepare the socket
  // (descriptor exhaustion) is reported through the callback as well. No time-out: `close` ends
  // a connect that hangs.
  virtual void async_connect(const asio::ip::tcp::endpoint& endpoint, ConnectCallback callback) = 0;

  // The buffer vectors are copied into the pending operation; the memory they point to must
  // stay valid until the callback has run.
  // Completes when every buffer is full, or at the first error with the bytes read so far.
  virtual void async_read(const MutableBuffers& buffers, IoCallback callback) = 0;
  virtual void async_read(const asio::mutable_buffer& buffer, IoCallback callback) = 0;
  // async_read that runs `on_progress` on the I/O thread each time a piece of the read has
  // arrived and more is awaited (the callback reports the piece that completes the read, or the
  // error): for an owner that watches a long read keep moving. `on_progress` must be cheap and
  // must not block; it runs once per system call (or TLS record) that moved bytes.
  using ProgressCallback = std::function<void()>;
  virtual void async_read(const MutableBuffers& buffers, ProgressCallback on_progress,
                          IoCallback callback) = 0;
  // Blocks until every buffer is full or an error occurs.
  virtual size_t read(const MutableBuffers& buffers, std::error_code& ec) = 0;
  virtual size_t read(const asio::mutable_buffer& buffer, std::error_code& ec) = 0;
  // Blocks until at least one byte has arrived or an error occurs.
  virtual size_t read_some(const MutableBuffers& buffers, std::error_code& ec) = 0;
  virtual size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec) = 0;
  // Completes as soon as at least one byte was read, or on error.
  virtual void async_read_some(const MutableBuffers& buffers, IoCallback callback) = 0;
  virtual void async_read_some(const asio::mutable_buffer& buffer, IoCallback callback) = 0;
  // Completes when every byte is written (one gathered write where the system allows), or at the
  // first error.
  virtual void async_write(const ConstBuffers& buffers, IoCallback callback) = 0;
  // Blocks until everything is written or an error occurs.
  virtual void write(const ConstBuffers& buffers, std::error_code& ec) = 0;
  // Without blocking: writes what the socket takes at once (from the start of `buffers`), or
  // fills the buffers in order with what has arrived, and returns the bytes moved; `ec` is
  // would_block when the socket took or had nothing, eof when the peer ended the stream (a read
  // only), or the system's error. Meant for the owner of the channel's I/O, between its
  // asynchronous operations in the same direction: an owner that moved everything needs no
  // asynchronous operation, otherwise it starts one for the rest (or a readiness wait).
  // A channel that cannot (TLS, whose records the stream frames) moves nothing and reports
  // operation_not_supported.
  virtual size_t try_write(const ConstBuffers& buffers, std::error_code& ec);
  virtual size_t try_read(const MutableBuffers& buffers, std::error_code& ec);
  // Bytes readable without blocking; 0 with the bad-descriptor error for a closed socket.
  virtual size_t available(std::error_code& ec) = 0;

  // Readiness instead of reading, for an owner that reads with try_read itself (and so may read
  // on more than one thread, one at a time under its own lock). `callback` runs once on an I/O
  // thread when the socket has become readable (data, end of stream or an error) since the wait
  // was placed, or with operation aborted on close. Bytes that arrived before the wait was
  // placed do not complete it: the owner places it, then checks once more (`descriptor` and a
  // poll of no time). Channels that cannot (TLS) answer false to supports_readiness_wait.
  using WaitCallback = std::function<void(const std::error_code&)>;
  virtual bool supports_readiness_wait() const { return false; }
  virtual void async_wait_readable(WaitCallback callback);
  // The socket's descriptor, for a poll; -1 when there is none.
  virtual int descriptor() { return -1; }

  // Ports in host byte order, addresses in their standard text form. Errors read
  // "local_endpoint: <system text>" or "remote_endpoint: <system text>".
  virtual ValueOrError<uint16_t> local_port() = 0;
  virtual ValueOrError<std::string> local_address() = 0;
  virtual ValueOrError<uint16_t> remote_port() = 0;
  virtual ValueOrError<std::string> remote_address() = 0;
  // The descriptor in decimal; "-1" for a closed socket.
  virtual ValueOrError<std::string> native_handle_text() = 0;
  // Always has a value.
  virtual ValueOrError<ChannelSecurityInformation> security_information() = 0;

  // Ends the connection from any thread: shuts the socket down and cancels pending operations,
  // which complete with operation aborted (a blocking read with end of file). The descriptor
  // stays open until the channel is destroyed or reconnected. Takes the connection off its gauge
  // when it was counted. Reports nothing.
  virtual void close() = 0;

  // Whether the blocking operations may run on one thread while asynchronous ones are pending
  // on others: true for a full-duplex plain socket, false for a TLS stream, whose state must be
  // touched by one thread at a time (use the asynchronous operations there).
  virtual bool concurrent_blocking_io() const { return true; }
};

// The completion condition of the full reads and writes: every byte, or the first error. asio's
// own transfer_all hands at most 64 KiB to each system call, so that a 1 MiB frame took 16 calls
// and, asynchronously, 16 trips through the reactor even when the socket could take or give it
// all at once; this one lets each call move as many bytes as the socket takes.
struct TransferAll {
  static constexpr size_t kMaxBytesPerCall = size_t{1} << 30;
  size_t operator()(const std::error_code& ec, size_t /*transferred*/) const {
    return ec ? 0 : kMaxBytesPerCall;
  }
};

// TransferAll that runs `on_progress` after each system call that moved bytes and left the read
// unfinished: asio asks the condition before the first call and after each such one, not after
// the call that completes the read.
struct TransferAllReporting {
  AbstractSocketChannel::ProgressCallback on_progress;
  size_t operator()(const std::error_code& ec, size_t transferred) const {
    if (!ec && transferred > 0) on_progress();
    return ec ? 0 : TransferAll::kMaxBytesPerCall;
  }
};

// Opens `socket` for the endpoint's address family and sets TCP_NODELAY, closing it again when
// that fails. A failure is logged at level Error as "<what failed>: <value>/<text>" and returned:
// it follows from ordinary exhaustion of descriptors and ends only this connection.
std::error_code OpenChannelSocket(asio::ip::tcp::socket& socket,
                                  const asio::ip::tcp::endpoint& endpoint);

// The getters of both channel types over their (plain) socket.
ValueOrError<uint16_t> SocketLocalPort(const asio::ip::tcp::socket& socket);
ValueOrError<std::string> SocketLocalAddress(const asio::ip::tcp::socket& socket);
ValueOrError<uint16_t> SocketRemotePort(const asio::ip::tcp::socket& socket);
ValueOrError<std::string> SocketRemoteAddress(const asio::ip::tcp::socket& socket);
ValueOrError<std::string> SocketNativeHandleText(asio::ip::tcp::socket& socket);

}  // namespace norvane::rpc

#endif  // NORVANE_NET_SOCKET_SOCKET_CHANNEL_H_
