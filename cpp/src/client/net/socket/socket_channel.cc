/*
 * Gives a channel type without non-blocking transfers or readiness waits its default answers, and
 * holds the helpers that open a TCP socket and describe its endpoints. TCPSocketChannel overrides
 * those defaults and calls OpenChannelSocket before it connects. Nothing here takes a lock: the
 * plain channel holds its registration mutex around the endpoint getters, since it releases and
 * reassigns the socket after a connect.
 */
#include "client/net/socket/socket_channel.h"

#include <asio/ip/address.hpp>

#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

// Hands `ec` back so that a caller can log and return in one statement. `what` brings its own
// separator: on Linux, running out of descriptors logs "Could not open socket: 24/Too many open
// files".
std::error_code LogSetupFailure(const char* what, const std::error_code& ec) {
  LOG(ERROR) << what << ec.value() << "/" << ec.message();
  return ec;
}

}  // namespace

size_t AbstractSocketChannel::try_write(const ConstBuffers& /*buffers*/, std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

size_t AbstractSocketChannel::try_read(const MutableBuffers& /*buffers*/, std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

// The callback is dropped without running, so an owner must ask supports_readiness_wait first.
void AbstractSocketChannel::async_wait_readable(WaitCallback /*callback*/) {
  LOG(FATAL) << "async_wait_readable on a channel without readiness waits";
}

std::error_code OpenChannelSocket(asio::ip::tcp::socket& socket,
                                  const asio::ip::tcp::endpoint& endpoint) {
  std::error_code ec;
  socket.open(endpoint.address().is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return LogSetupFailure("Could not open socket: ", ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    // A separate code keeps the close from overwriting `ec`, which is still to be logged. Left
    // open, the socket would make the plain channel's next async_connect skip this setup.
    std::error_code ignored;
    socket.close(ignored);
    return LogSetupFailure("Could not set TCP_NODELAY: ", ec);
  }
  return {};
}

ValueOrError<uint16_t> SocketLocalPort(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.local_endpoint(ec);
  if (ec) return ValueOrError<uint16_t>::Error("local_endpoint: " + ec.message());
  return ValueOrError<uint16_t>::Value(endpoint.port());
}

ValueOrError<std::string> SocketLocalAddress(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.local_endpoint(ec);
  if (ec) return ValueOrError<std::string>::Error("local_endpoint: " + ec.message());
  return ValueOrError<std::string>::Value(endpoint.address().to_string());
}

// Fails on a socket that is not connected, even when its local endpoint can be read.
ValueOrError<uint16_t> SocketRemotePort(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return ValueOrError<uint16_t>::Error("remote_endpoint: " + ec.message());
  return ValueOrError<uint16_t>::Value(endpoint.port());
}

ValueOrError<std::string> SocketRemoteAddress(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return ValueOrError<std::string>::Error("remote_endpoint: " + ec.message());
  return ValueOrError<std::string>::Value(endpoint.address().to_string());
}

ValueOrError<std::string> SocketNativeHandleText(asio::ip::tcp::socket& socket) {
  return ValueOrError<std::string>::Value(std::to_string(socket.native_handle()));
}

}  // namespace norvane::rpc
