// rpc::SSLSocketChannel: the TLS socket channel (client/net/socket/socket_channel.h). After the TCP
// connect it checks that the server certificate names the host connected to and runs the client
// side of a TLS handshake; then the payload travels either inside TLS records or, when the
// connection need not be encrypted, as plain bytes on the TCP socket under them:
//   - a target that requires encryption always gets TLS records; a handshake that settled on a
//     suite without encryption fails the connect with a TLS error (never plaintext);
//   - otherwise, in negotiate mode (SSLOptions::negotiate_encryption) records are used exactly
//     when the agreed suite encrypts, and in authenticate mode the traffic after the handshake
//     is plain.
// A connected channel counts in "/rpc_client/connections_encrypted" or
// "/rpc_client/connections_plaintext" until `close`.
//
// The channel must be owned by a std::shared_ptr<SSLSocketChannel> from its creation: a pending
// TCP connect keeps the channel alive through it. The handshake and the data operations do not;
// the owner keeps the channel alive until they complete.
//
// Thread-safety: as every channel (client/net/socket/socket_channel.h). The TLS session is not safe
// for use by two threads at once, so every asynchronous operation on the encrypted stream (the
// handshake, reads, writes) starts and runs its steps in the channel's strand, and so does its
// completion; writes begun while one is in progress are queued and go out whole, one after the
// other. The blocking operations run on the caller's thread: use them only while nothing else is
// pending on the channel (concurrent_blocking_io() is false). The flags are atomic, so that a
// connect or handshake overtaken by `close` on another thread reports operation aborted, never
// success, and the connection is counted at most once and taken off the same gauge exactly once.

#ifndef NORVANE_NET_TLS_SSL_SOCKET_CHANNEL_H_
#define NORVANE_NET_TLS_SSL_SOCKET_CHANNEL_H_

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>

#include "client/net/socket/socket_channel.h"

namespace norvane::rpc {

class SSLOptions;

// The error of a handshake that settled on a cipher suite without encryption for a target that
// requires encryption.
enum class TlsPolicyError { kTrafficNotEncrypted = 1 };
const std::error_category& TlsPolicyCategory();
std::error_code make_error_code(TlsPolicyError error);

// Whether `ec` is a TLS failure: of the TLS library, of asio's TLS stream, or of the policy above.
bool IsTlsError(const std::error_code& ec);
// A readable text of a TLS failure: for the TLS library's codes "(<library>,<reason>) <text>"
// (SslErrorToString of client/net/tls/ssl_helper.h), else the code's message.
std::string TlsErrorText(const std::error_code& ec);

class SSLSocketChannel : public AbstractSocketChannel,
                         public std::enable_shared_from_this<SSLSocketChannel> {
 public:
  // Builds the channel's own TLS context from `options` (CreateSSLContextFromOptions of
  // client/net/tls/ssl_context.h) and the stream on a closed socket. `traffic_encryption` says that
  // the target requires encryption. `peer_name` is the host or address the server certificate must
  // name ("rpc.tls.verify_peer_name"); when empty, the address connected to. `options` is not
  // copied and must outlive the channel. REQUIRES: options.enabled(). Throws NorvaneException when
  // no context can be made, and std::system_error when the TLS session cannot be created.
  SSLSocketChannel(asio::io_context& io_context, const SSLOptions& options, bool traffic_encryption,
                   std::string peer_name = "");
  // Releases session, socket and context without a TLS shutdown and without touching a gauge.
  ~SSLSocketChannel() override;

  // The callback runs when the TCP connect and the handshake are done, or at the first failure.
  // REQUIRES: `close` was not called (fatal otherwise): a closed TLS channel never reconnects.
  void async_connect(const asio::ip::tcp::endpoint& endpoint, ConnectCallback callback) override;
  void async_read(const MutableBuffers& buffers, IoCallback callback) override;
  void async_read(const asio::mutable_buffer& buffer, IoCallback callback) override;
  void async_read(const MutableBuffers& buffers, ProgressCallback on_progress,
                  IoCallback callback) override;
  size_t read(const MutableBuffers& buffers, std::error_code& ec) override;
  size_t read(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  size_t read_some(const MutableBuffers& buffers, std::error_code& ec) override;
  size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  void async_read_some(const MutableBuffers& buffers, IoCallback callback) override;
  void async_read_some(const asio::mutable_buffer& buffer, IoCallback callback) override;
  void async_write(const ConstBuffers& buffers, IoCallback callback) override;
  void write(const ConstBuffers& buffers, std::error_code& ec) override;
  // Bytes waiting on the TCP socket (with TLS records: record bytes, not payload bytes).
  size_t available(std::error_code& ec) override;
  ValueOrError<uint16_t> local_port() override;
  ValueOrError<std::string> local_address() override;
  ValueOrError<uint16_t> remote_port() override;
  ValueOrError<std::string> remote_address() override;
  ValueOrError<std::string> native_handle_text() override;
  // NEGOTIATE or AUTHENTICATE by the options, the session's cipher and peer certificate, and
  // whether the payload travels in TLS records.
  ValueOrError<ChannelSecurityInformation> security_information() override;
  void close() override;
  bool concurrent_blocking_io() const override { return false; }

 private:
  enum State { kIdle, kConnected, kClosed };
  using Socket = asio::ip::tcp::socket;

  // The completion of the TCP connect.
  void internal_do_handshake(const std::error_code& ec, const ConnectCallback& callback);
  void OnHandshake(const std::error_code& ec, const ConnectCallback& callback);
  // Ends the connect with `callback` when the channel was closed meanwhile (operation_aborted:
  // the shutdown of a close can end a connect step with another error before the close cancels
  // it) or the step failed (`ec`); false when the connect goes on.
  bool EndConnectOnCloseOrError(const std::error_code& ec, const ConnectCallback& callback);
  Socket& plain_socket() { return stream_.next_layer(); }
  bool encrypted() const { return encrypted_.load(std::memory_order_acquire); }
  // Writes the first queued write to the stream. REQUIRES: in the strand, a write queued.
  void StartQueuedWrite();

  struct QueuedWrite {
    ConstBuffers buffers;
    IoCallback callback;
  };

  std::unique_ptr<asio::ssl::context> context_;
  asio::ssl::stream<Socket> stream_;
  // Serialises the operations on `stream_`.
  asio::strand<asio::io_context::executor_type> strand_;
  // The stream takes one write at a time: the others wait here, in order. Used in the strand.
  std::deque<QueuedWrite> queued_writes_;
  const SSLOptions& options_;
  const bool traffic_encryption_;
  const std::string peer_name_;
  // The address connected to, the certificate name check's fallback.
  std::string endpoint_address_;
  // kConnected while counted in a gauge; kClosed from `close` on.
  std::atomic<int> state_{kIdle};
  std::atomic<bool> encrypted_{false};
  std::atomic<bool> connection_closed_{false};
};

}  // namespace norvane::rpc

template <>
struct std::is_error_code_enum<norvane::rpc::TlsPolicyError> : std::true_type {};

#endif  // NORVANE_NET_TLS_SSL_SOCKET_CHANNEL_H_
