/*
 * Drives one connection through TCP connect, name check and TLS handshake, then routes each data
 * operation to the TLS stream or to the raw socket beneath it. async_connect hands over to
 * internal_do_handshake and that to OnHandshake, and each stage first asks whether a close came in
 * between. OnHandshake stores the routing choice in encrypted_, which the data operations read
 * when they are called, so they belong after a successful connect; before it they would go to the
 * raw socket. close works against the same atomics from another thread, and whichever side changes
 * state_ first decides whether the connection is counted.
 */
#include "client/net/tls/ssl_socket_channel.h"

#include <openssl/ssl.h>

#include <utility>

#include <asio/error.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "client/base/exceptions.h"
#include "client/net/socket/net.h"
#include "client/net/socket/socket_metrics.h"
#include "client/net/tls/tls_metrics.h"
#include "client/net/tls/ssl_context.h"
#include "client/net/tls/ssl_helper.h"
#include "client/options/ssl_options.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

class TlsPolicyErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "norvane.tls"; }
  std::string message(int value) const override {
    switch (static_cast<TlsPolicyError>(value)) {
      case TlsPolicyError::kTrafficNotEncrypted:
        return "TLS session does not encrypt, but the target requires encryption";
    }
    // Reached for a number outside the enum: a code built with 7 in this category reads "TLS
    // policy error 7".
    return "TLS policy error " + std::to_string(value);
  }
};

std::unique_ptr<asio::ssl::context> MakeContext(const SSLOptions& options,
                                                bool traffic_encryption) {
  std::unique_ptr<asio::ssl::context> context =
      CreateSSLContextFromOptions(options, traffic_encryption);
  // The constructor dereferences the result at once to build the stream, so a null context has to
  // become an exception here.
  if (context == nullptr) throw NorvaneException("TLS channel without enabled TLS options");
  return context;
}

void GaugeIncrement(bool encrypted) {
  (encrypted ? rpcClientConnectionsEncrypted : rpcClientConnectionsPlaintext).IncrementBy(1);
}

// Must get the same flag as the matching GaugeIncrement, or one gauge stays too high and the other
// drops too low.
void GaugeDecrement(bool encrypted) {
  (encrypted ? rpcClientConnectionsEncrypted : rpcClientConnectionsPlaintext).DecrementBy(1);
}

}  // namespace

// Error categories compare by address, so the whole process has to share this one object;
// IsTlsError depends on that. Initialisation of a function-local static is thread-safe.
const std::error_category& TlsPolicyCategory() {
  static const TlsPolicyErrorCategory category;
  return category;
}

std::error_code make_error_code(TlsPolicyError error) {
  // The enumerator's value is 1, so the code tests as an error; a 0 would read as success.
  return {static_cast<int>(error), TlsPolicyCategory()};
}

bool IsTlsError(const std::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category() ||
         ec.category() == TlsPolicyCategory();
}

std::string TlsErrorText(const std::error_code& ec) {
  return SslErrorToString(ec);
}

// Members are initialised in the order the class declares them, whatever the order here. context_
// has to stay declared before stream_, which is built from it.
SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context, const SSLOptions& options,
                                   bool traffic_encryption, std::string peer_name)
    : context_(MakeContext(options, traffic_encryption)),
      stream_(io_context, *context_),
      strand_(asio::make_strand(io_context)),
      options_(options),
      traffic_encryption_(traffic_encryption),
      peer_name_(std::move(peer_name)) {}

SSLSocketChannel::~SSLSocketChannel() = default;

void SSLSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     ConnectCallback callback) {
  CHECK(!connection_closed_.load());
  // A socket that is already open is used as it stands; otherwise it is opened for this endpoint.
  if (!plain_socket().is_open()) {
    if (std::error_code ec = OpenChannelSocket(plain_socket(), endpoint)) {
      // Posted rather than called directly, so that the callback does not run inside
      // async_connect, while the caller may still be setting up or holding a lock.
      asio::post(plain_socket().get_executor(),
                 [callback = std::move(callback), ec] { callback(ec); });
      return;
    }
  }
  // Set before the connect starts, because the completion may run on another thread and reads it
  // as the fallback name and for the log.
  endpoint_address_ = endpoint.address().to_string();
  plain_socket().async_connect(
      endpoint, [self = shared_from_this(), callback = std::move(callback)](
                    const std::error_code& ec) { self->internal_do_handshake(ec, callback); });
}

// True means that the callback has already run. The callback may have let go of the channel, so
// callers return at once without touching a member.
bool SSLSocketChannel::EndConnectOnCloseOrError(const std::error_code& ec,
                                                const ConnectCallback& callback) {
  if (connection_closed_.load()) {
    callback(asio::error::operation_aborted);
    return true;
  }
  if (ec) {
    callback(ec);
    return true;
  }
  return false;
}

void SSLSocketChannel::internal_do_handshake(const std::error_code& ec,
                                             const ConnectCallback& callback) {
  if (EndConnectOnCloseOrError(ec, callback)) return;
  SetTcpKeepAlive(plain_socket().native_handle());
  // With an empty peer_name_ the certificate must name the bare address, without the port.
  const std::string& expected_name = peer_name_.empty() ? endpoint_address_ : peer_name_;
  // Has to precede the handshake, since the certificate is verified while the handshake runs. If
  // the name cannot be set, the connect fails here instead of going on without the check.
  const std::error_code name_error = SetExpectedPeerName(stream_.native_handle(), expected_name);
  if (name_error) {
    LOG(ERROR) << "Cannot check the server certificate for '" << expected_name
               << "': " << TlsErrorText(name_error);
    callback(name_error);
    return;
  }
  // The handshake refers to the channel without owning it: the owner keeps it alive.
  asio::dispatch(strand_, [this, callback] {
    // Binding the handler to the strand also brings the handshake's intermediate steps into it, as
    // asio runs them on the handler's executor; the dispatch covers just the first step.
    stream_.async_handshake(asio::ssl::stream_base::client,
                            asio::bind_executor(strand_, [this, callback](
                                                             const std::error_code& handshake_ec) {
                              OnHandshake(handshake_ec, callback);
                            }));
  });
}

void SSLSocketChannel::OnHandshake(const std::error_code& ec, const ConnectCallback& callback) {
  if (EndConnectOnCloseOrError(ec, callback)) return;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(stream_.native_handle());
  // A missing cipher counts as not encrypting, so a target that requires encryption is refused in
  // that case too.
  const bool cipher_encrypts = cipher != nullptr && IsEncryptingCipher(cipher);
  bool encrypted = false;
  if (traffic_encryption_) {
    if (!cipher_encrypts) {
      LOG(ERROR) << "TLS connection to " << endpoint_address_ << " agreed on "
                 << DescribeCipher(stream_.native_handle())
                 << " without encryption, but the target requires encryption";
      // state_ is still kIdle here, so a later close takes nothing off a gauge.
      callback(make_error_code(TlsPolicyError::kTrafficNotEncrypted));
      return;
    }
    encrypted = true;
  } else if (options_.negotiate_encryption()) {
    // In negotiate mode an AES suite gives true and a NULL suite false. In authenticate mode this
    // branch is skipped, and even an AES suite leaves the flag false.
    encrypted = cipher_encrypts;
  }
  // Stored before state_ becomes kConnected: from that moment a close may read the flag to choose
  // the gauge, and a late store would make it pick the plaintext one for an encrypted connection.
  encrypted_.store(encrypted, std::memory_order_release);
  int expected = kIdle;
  // Succeeds only from kIdle. If close has already put kClosed there, the swap fails, and the
  // connection is neither counted nor reported as connected.
  if (!state_.compare_exchange_strong(expected, kConnected)) {
    callback(asio::error::operation_aborted);
    return;
  }
  GaugeIncrement(encrypted);
  callback(ec);
}

void SSLSocketChannel::async_read(const MutableBuffers& buffers, IoCallback callback) {
  if (encrypted()) {
    // The lambda may run after the caller has returned, so it holds its own copy of the buffer
    // sequence; the memory that the buffers point to must stay valid until the callback. It is
    // mutable so that the callback can be moved out.
    asio::dispatch(strand_, [this, buffers, callback = std::move(callback)]() mutable {
      asio::async_read(stream_, buffers, asio::bind_executor(strand_, std::move(callback)));
    });
  } else {
    asio::async_read(plain_socket(), buffers, std::move(callback));
  }
}

void SSLSocketChannel::async_read(const MutableBuffers& buffers, ProgressCallback on_progress,
                                  IoCallback callback) {
  if (encrypted()) {
    asio::dispatch(strand_, [this, buffers, on_progress = std::move(on_progress),
                             callback = std::move(callback)]() mutable {
      // asio consults the third argument as its completion condition between read steps, which is
      // how progress gets reported before the final callback.
      asio::async_read(stream_, buffers, TransferAllReporting{std::move(on_progress)},
                       asio::bind_executor(strand_, std::move(callback)));
    });
  } else {
    asio::async_read(plain_socket(), buffers, TransferAllReporting{std::move(on_progress)},
                     std::move(callback));
  }
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer, IoCallback callback) {
  if (encrypted()) {
    asio::dispatch(strand_, [this, buffer, callback = std::move(callback)]() mutable {
      asio::async_read(stream_, buffer, asio::bind_executor(strand_, std::move(callback)));
    });
  } else {
    asio::async_read(plain_socket(), buffer, std::move(callback));
  }
}

// Returns once the buffers are full or an error ends the read. If the peer closes after 40 of 100
// bytes, the result is 40 with ec set.
size_t SSLSocketChannel::read(const MutableBuffers& buffers, std::error_code& ec) {
  return encrypted() ? asio::read(stream_, buffers, ec) : asio::read(plain_socket(), buffers, ec);
}

size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& ec) {
  return encrypted() ? asio::read(stream_, buffer, ec) : asio::read(plain_socket(), buffer, ec);
}

// Returns as soon as some bytes are there: 40 bytes for a 100-byte buffer is a normal result
// without an error, so callers loop if they need more.
size_t SSLSocketChannel::read_some(const MutableBuffers& buffers, std::error_code& ec) {
  return encrypted() ? stream_.read_some(buffers, ec) : plain_socket().read_some(buffers, ec);
}

size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer, std::error_code& ec) {
  return encrypted() ? stream_.read_some(buffer, ec) : plain_socket().read_some(buffer, ec);
}

void SSLSocketChannel::async_read_some(const MutableBuffers& buffers, IoCallback callback) {
  if (encrypted()) {
    asio::dispatch(strand_, [this, buffers, callback = std::move(callback)]() mutable {
      stream_.async_read_some(buffers, asio::bind_executor(strand_, std::move(callback)));
    });
  } else {
    plain_socket().async_read_some(buffers, std::move(callback));
  }
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer, IoCallback callback) {
  if (encrypted()) {
    asio::dispatch(strand_, [this, buffer, callback = std::move(callback)]() mutable {
      stream_.async_read_some(buffer, asio::bind_executor(strand_, std::move(callback)));
    });
  } else {
    plain_socket().async_read_some(buffer, std::move(callback));
  }
}

void SSLSocketChannel::async_write(const ConstBuffers& buffers, IoCallback callback) {
  if (encrypted()) {
    asio::dispatch(strand_, [this, buffers, callback = std::move(callback)]() mutable {
      queued_writes_.push_back({std::move(buffers), std::move(callback)});
      // Size 1 means that nothing else is in flight, because a write stays at the front until it
      // completes. If A and B arrive together, A makes the size 1 and starts; B makes it 2 and
      // waits for A's completion to start it.
      if (queued_writes_.size() == 1) StartQueuedWrite();
    });
  } else {
    asio::async_write(plain_socket(), buffers, std::move(callback));
  }
}

void SSLSocketChannel::StartQueuedWrite() {
  // The completion refers to the channel without owning it: the callbacks of the queued writes
  // keep it alive.
  asio::async_write(stream_, queued_writes_.front().buffers,
                    asio::bind_executor(strand_, [this](const std::error_code& ec, size_t bytes) {
                      // Moved out before the pop, which destroys the queue's element together with
                      // its callback.
                      QueuedWrite done = std::move(queued_writes_.front());
                      queued_writes_.pop_front();
                      // Started before the finished write's callback runs, because that callback
                      // may release the channel. The next write starts even when this one failed,
                      // and each callback receives its own result.
                      if (!queued_writes_.empty()) StartQueuedWrite();
                      // Comes last and uses a local, so no member is touched after it. A write
                      // issued from within the callback lines up behind those already queued.
                      done.callback(ec, bytes);
                    }));
}

void SSLSocketChannel::write(const ConstBuffers& buffers, std::error_code& ec) {
  if (encrypted()) {
    asio::write(stream_, buffers, ec);
  } else {
    asio::write(plain_socket(), buffers, ec);
  }
}

size_t SSLSocketChannel::available(std::error_code& ec) {
  // close leaves the descriptor open, so the socket itself could still answer; the flag makes the
  // channel behave as closed.
  if (connection_closed_.load()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  // With TLS records, 0 does not rule out payload that the stream has already taken off the
  // socket.
  return plain_socket().available(ec);
}

ValueOrError<uint16_t> SSLSocketChannel::local_port() {
  return SocketLocalPort(plain_socket());
}

ValueOrError<std::string> SSLSocketChannel::local_address() {
  return SocketLocalAddress(plain_socket());
}

ValueOrError<uint16_t> SSLSocketChannel::remote_port() {
  return SocketRemotePort(plain_socket());
}

ValueOrError<std::string> SSLSocketChannel::remote_address() {
  return SocketRemoteAddress(plain_socket());
}

ValueOrError<std::string> SSLSocketChannel::native_handle_text() {
  if (connection_closed_.load()) return ValueOrError<std::string>::Value("-1");
  return SocketNativeHandleText(plain_socket());
}

ValueOrError<ChannelSecurityInformation> SSLSocketChannel::security_information() {
  ChannelSecurityInformation information;
  // The mode reflects the options, data_encryption the outcome. A target that requires encryption
  // with negotiation off shows AUTHENTICATE together with true.
  information.mode = options_.negotiate_encryption() ? ChannelSecurityMode::NEGOTIATE
                                                     : ChannelSecurityMode::AUTHENTICATE;
  information.transport_security.cipher = DescribeCipher(stream_.native_handle());
  information.transport_security.peer_cert = DescribePeerCertificate(stream_.native_handle());
  information.data_encryption = encrypted();
  return ValueOrError<ChannelSecurityInformation>::Value(information);
}

void SSLSocketChannel::close() {
  // Set before the shutdown, so that a connect step ended by the shutdown finds the flag and
  // reports operation aborted instead of the socket's error.
  connection_closed_.store(true);
  std::error_code ignored;
  plain_socket().shutdown(Socket::shutdown_both, ignored);
  // Pending operations, a handshake waiting for the peer among them, complete with operation
  // aborted. No TLS close notification is sent: with the socket shut down it could not leave,
  // and the session may be in use in the strand. The descriptor stays open until the channel is
  // destroyed: a read on another thread must not go on with a number a new connection owns.
  plain_socket().cancel(ignored);
  // The exchange yields the previous state, so a repeated close finds kClosed and leaves the
  // gauges alone, as does a close before the handshake finished, which finds kIdle.
  if (state_.exchange(kClosed) == kConnected) GaugeDecrement(encrypted());
}

}  // namespace norvane::rpc
