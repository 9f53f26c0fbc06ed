// rpc::TCPSocketChannel: the plain TCP socket channel (client/net/socket/socket_channel.h). A
// successful connect counts the connection in "/rpc_client/connections_plaintext" until `close`.
//
// Thread-safety: as every channel (client/net/socket/socket_channel.h). The connection state is
// atomic, so that a connect completing on an I/O thread and `close` on the owner's thread count the
// connection at most once and take it off exactly once; a connect that `close` overtakes reports
// operation aborted, never success.

#ifndef NORVANE_NET_SOCKET_TCP_SOCKET_CHANNEL_H_
#define NORVANE_NET_SOCKET_TCP_SOCKET_CHANNEL_H_

#include <atomic>

#include "client/net/socket/socket_channel.h"
#include "client/sync/mutex.h"

namespace norvane::rpc {

class TCPSocketChannel : public AbstractSocketChannel {
 public:
  // A channel with a closed socket on `io_context`.
  explicit TCPSocketChannel(asio::io_context& io_context);
  // Destroys the socket (closing an open descriptor without a shutdown); does not touch the
  // gauge: owners close a channel before they release it.
  ~TCPSocketChannel() override;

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
  // One sendmsg or recvmsg that does not wait (MSG_DONTWAIT), over at most IOV_MAX buffers.
  size_t try_write(const ConstBuffers& buffers, std::error_code& ec) override;
  size_t try_read(const MutableBuffers& buffers, std::error_code& ec) override;
  size_t available(std::error_code& ec) override;
  bool supports_readiness_wait() const override { return true; }
  void async_wait_readable(WaitCallback callback) override;
  int descriptor() override;
  ValueOrError<uint16_t> local_port() override EXCLUDES(registration_mutex_);
  ValueOrError<std::string> local_address() override EXCLUDES(registration_mutex_);
  ValueOrError<uint16_t> remote_port() override EXCLUDES(registration_mutex_);
  ValueOrError<std::string> remote_address() override EXCLUDES(registration_mutex_);
  ValueOrError<std::string> native_handle_text() override EXCLUDES(registration_mutex_);
  // PLAINTEXT, empty texts, no data encryption.
  ValueOrError<ChannelSecurityInformation> security_information() override;
  void close() override EXCLUDES(registration_mutex_);

 private:
  enum State { kIdle, kConnected, kClosed };

  void OnConnected(const std::error_code& ec, const ConnectCallback& callback)
      EXCLUDES(registration_mutex_);
  // Registers the connected descriptor with the I/O service afresh, for reading only; an error
  // when it could not be registered again (the descriptor is then closed).
  std::error_code RegisterForReading() EXCLUDES(registration_mutex_);

  asio::ip::tcp::socket socket_;
  // Held while the connect's completion registers the descriptor afresh, by `close` and by the
  // calls that read the socket's addresses: the three may run on different threads.
  Mutex registration_mutex_;
  // kConnected while counted in the gauge.
  std::atomic<int> state_{kIdle};
};

}  // namespace norvane::rpc

#endif  // NORVANE_NET_SOCKET_TCP_SOCKET_CHANNEL_H_
