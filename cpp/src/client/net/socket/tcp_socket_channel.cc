#include "client/net/socket/tcp_socket_channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "client/log/logging.h"
#include "client/net/socket/net.h"
#include "client/net/socket/socket_metrics.h"

namespace norvane::rpc {

TCPSocketChannel::TCPSocketChannel(asio::io_context& io_context) : socket_(io_context) {}

TCPSocketChannel::~TCPSocketChannel() = default;

void TCPSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     ConnectCallback callback) {
  if (state_.load() == kClosed && socket_.is_open()) {
    // Shut down by a close: the descriptor is released here, on the owner's thread.
    std::error_code ignored;
    socket_.close(ignored);
  }
  if (!socket_.is_open()) {
    if (std::error_code ec = OpenChannelSocket(socket_, endpoint)) {
      asio::post(socket_.get_executor(), [callback = std::move(callback), ec] { callback(ec); });
      return;
    }
    state_.store(kIdle);
  }
  // The completion refers to the channel without owning it: the owner keeps it alive.
  socket_.async_connect(endpoint, [this, callback = std::move(callback)](
                                      const std::error_code& ec) { OnConnected(ec, callback); });
}

void TCPSocketChannel::OnConnected(const std::error_code& ec, const ConnectCallback& callback) {
  // The shutdown of a close can end the connect with another error before the close cancels it.
  if (state_.load() == kClosed) {
    callback(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    callback(ec);
    return;
  }
  if (std::error_code error = RegisterForReading()) {
    callback(error);
    return;
  }
  int expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kConnected)) {
    // Closed after the connect finished but before this completion ran.
    callback(asio::error::operation_aborted);
    return;
  }
  rpcClientConnectionsPlaintext.IncrementBy(1);
  SetTcpKeepAlive(socket_.native_handle());
  callback(ec);
}

std::error_code TCPSocketChannel::RegisterForReading() {
  // The connect waited for the socket to become writable, which left the write event in the
  // reactor's edge-triggered registration of the descriptor for good: then every acknowledgement
  // that freed send space, and every readiness wait placed (the reactor re-reads the readiness of
  // every registered event when a wait is placed), woke the I/O thread for nothing, one to two
  // wake-ups per call. Registered afresh, the descriptor waits for reading only; a write that has
  // to wait for space adds the write event back.
  MutexLock lock(&registration_mutex_);
  if (state_.load() != kIdle) return {};
  std::error_code error;
  const asio::ip::tcp::endpoint local = socket_.local_endpoint(error);
  if (error) return {};
  const int descriptor = socket_.release(error);
  if (error) return {};
  socket_.assign(local.protocol(), descriptor, error);
  if (error) {
    // The descriptor belongs to nobody now: a later connect opens another.
    ::close(descriptor);
    LOG(WARNING) << "Could not register a connected socket with its I/O service: "
                 << error.message();
  }
  return error;
}

void TCPSocketChannel::async_read(const MutableBuffers& buffers, IoCallback callback) {
  asio::async_read(socket_, buffers, TransferAll(), std::move(callback));
}

void TCPSocketChannel::async_read(const asio::mutable_buffer& buffer, IoCallback callback) {
  asio::async_read(socket_, buffer, TransferAll(), std::move(callback));
}

void TCPSocketChannel::async_read(const MutableBuffers& buffers, ProgressCallback on_progress,
                                  IoCallback callback) {
  asio::async_read(socket_, buffers, TransferAllReporting{std::move(on_progress)},
                   std::move(callback));
}

size_t TCPSocketChannel::read(const MutableBuffers& buffers, std::error_code& ec) {
  return asio::read(socket_, buffers, TransferAll(), ec);
}

size_t TCPSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& ec) {
  return asio::read(socket_, buffer, TransferAll(), ec);
}

size_t TCPSocketChannel::read_some(const MutableBuffers& buffers, std::error_code& ec) {
  return socket_.read_some(buffers, ec);
}

size_t TCPSocketChannel::read_some(const asio::mutable_buffer& buffer, std::error_code& ec) {
  return socket_.read_some(buffer, ec);
}

void TCPSocketChannel::async_read_some(const MutableBuffers& buffers, IoCallback callback) {
  socket_.async_read_some(buffers, std::move(callback));
}

void TCPSocketChannel::async_read_some(const asio::mutable_buffer& buffer, IoCallback callback) {
  socket_.async_read_some(buffer, std::move(callback));
}

void TCPSocketChannel::async_write(const ConstBuffers& buffers, IoCallback callback) {
  asio::async_write(socket_, buffers, TransferAll(), std::move(callback));
}

void TCPSocketChannel::write(const ConstBuffers& buffers, std::error_code& ec) {
  asio::write(socket_, buffers, TransferAll(), ec);
}

namespace {

// At most this many buffers go into one sendmsg or recvmsg; the rest go with the next call (a
// write on the caller's thread leaves them to the asynchronous write). The vector lives on the
// caller's stack rather than in thread-local storage: the host's threads that send come and go,
// and a thread-local with a destructor in a loaded module runs it as each of them ends.
constexpr size_t kMaxIoVector = 128;
static_assert(kMaxIoVector <= IOV_MAX);

// The buffers as an I/O vector of at most kMaxIoVector entries.
template <typename Buffers>
size_t FillIoVector(const Buffers& buffers, iovec (&vector)[kMaxIoVector]) {
  size_t size = 0;
  for (const auto& buffer : buffers) {
    if (size == kMaxIoVector) break;
    vector[size++] =
        iovec{const_cast<void*>(static_cast<const void*>(buffer.data())), buffer.size()};
  }
  return size;
}

// The outcome of one sendmsg or recvmsg that did not wait.
size_t Moved(ssize_t result, std::error_code& ec) {
  if (result >= 0) {
    ec.clear();
    return static_cast<size_t>(result);
  }
  const int error = errno;
  ec = (error == EAGAIN || error == EWOULDBLOCK)
           ? make_error_code(asio::error::would_block)
           : std::error_code(error, asio::error::get_system_category());
  return 0;
}

// Nothing moved, as when the socket had or took nothing: the caller goes on asynchronously.
size_t WouldBlock(std::error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

// A message over the buffers, in `vector`.
template <typename Buffers>
msghdr MessageOver(const Buffers& buffers, iovec (&vector)[kMaxIoVector]) {
  msghdr message{};
  message.msg_iovlen = FillIoVector(buffers, vector);
  message.msg_iov = vector;
  return message;
}

}  // namespace

size_t TCPSocketChannel::try_write(const ConstBuffers& buffers, std::error_code& ec) {
  if (state_.load() != kConnected) return WouldBlock(ec);
  iovec vector[kMaxIoVector];
  msghdr message = MessageOver(buffers, vector);
  return Moved(::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL), ec);
}

size_t TCPSocketChannel::try_read(const MutableBuffers& buffers, std::error_code& ec) {
  if (state_.load() != kConnected) return WouldBlock(ec);
  iovec vector[kMaxIoVector];
  msghdr message = MessageOver(buffers, vector);
  const ssize_t result = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  if (result == 0 && message.msg_iovlen > 0) {
    ec = asio::error::eof;
    return 0;
  }
  return Moved(result, ec);
}

void TCPSocketChannel::async_wait_readable(WaitCallback callback) {
  socket_.async_wait(asio::socket_base::wait_read, std::move(callback));
}

int TCPSocketChannel::descriptor() {
  return state_.load() == kConnected ? socket_.native_handle() : -1;
}

size_t TCPSocketChannel::available(std::error_code& ec) {
  if (state_.load() == kClosed) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  return socket_.available(ec);
}

ValueOrError<uint16_t> TCPSocketChannel::local_port() {
  MutexLock lock(&registration_mutex_);
  return SocketLocalPort(socket_);
}

ValueOrError<std::string> TCPSocketChannel::local_address() {
  MutexLock lock(&registration_mutex_);
  return SocketLocalAddress(socket_);
}

ValueOrError<uint16_t> TCPSocketChannel::remote_port() {
  MutexLock lock(&registration_mutex_);
  return SocketRemotePort(socket_);
}

ValueOrError<std::string> TCPSocketChannel::remote_address() {
  MutexLock lock(&registration_mutex_);
  return SocketRemoteAddress(socket_);
}

ValueOrError<std::string> TCPSocketChannel::native_handle_text() {
  if (state_.load() == kClosed) return ValueOrError<std::string>::Value("-1");
  MutexLock lock(&registration_mutex_);
  return SocketNativeHandleText(socket_);
}

ValueOrError<ChannelSecurityInformation> TCPSocketChannel::security_information() {
  ChannelSecurityInformation information;
  information.mode = ChannelSecurityMode::PLAINTEXT;
  return ValueOrError<ChannelSecurityInformation>::Value(information);
}

void TCPSocketChannel::close() {
  // Marked first, so that a completion racing with the shutdown reports operation aborted.
  const int previous = state_.exchange(kClosed);
  MutexLock lock(&registration_mutex_);
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // Another thread may be in a blocking read on the descriptor: it is only shut down (the read
  // ends at end of file) and pending asynchronous operations are cancelled. Closing it here
  // would let that read go on with a descriptor number a new connection may own by then.
  socket_.cancel(ignored);
  if (previous == kConnected) rpcClientConnectionsPlaintext.DecrementBy(1);
}

}  // namespace norvane::rpc
