// The TCP and TLS socket channels against the loopback RPC server, and the I/O service that
// makes them.

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "client/rpc/transport/asio_service.h"
#include "client/net/socket/socket_metrics.h"
#include "client/net/tls/tls_metrics.h"
#include "client/net/tls/ssl_context.h"
#include "client/net/tls/ssl_socket_channel.h"
#include "client/net/socket/tcp_socket_channel.h"
#include "client/options/ssl_options.h"
#include "testing/transport_test_support.h"
#include "testing/loopback_rpc_server.h"
#include "test/client/sync/thread_state.h"
#include "client/log/logging.h"

namespace norvane::testing {
namespace {

using rpc::AbstractSocketChannel;

asio::ip::tcp::endpoint Loopback(uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

using ErrorLog = EventLog<std::error_code>;

AbstractSocketChannel::ConnectCallback RecordingConnect(const std::shared_ptr<ErrorLog>& log) {
  return [log](const std::error_code& ec) { log->Add(ec); };
}

// The names of the calling process's threads, counted.
std::multiset<std::string> ThreadNameCounts() {
  const std::vector<std::string> names = ThreadNames();
  return {names.begin(), names.end()};
}

// A full read with progress from `server`'s first connection, whose pieces the server writes
// one at a time, each once the read has reported the one before: every piece but the last is
// reported as it arrives, and the last completes the read with every byte, in order, across the
// read's two buffers.
void ExpectEachPieceButTheLastReported(LoopbackRpcServer& server, AbstractSocketChannel& channel) {
  const std::vector<std::string> pieces = {"the first piece ", std::string(3000, 's'), "the end"};
  std::string expected;
  for (const std::string& piece : pieces) expected += piece;
  std::vector<char> back(expected.size());
  const size_t split = 5;
  auto progress = std::make_shared<EventLog<int>>();
  auto reads = std::make_shared<EventLog<std::pair<std::error_code, size_t>>>();
  channel.async_read(
      AbstractSocketChannel::MutableBuffers{asio::buffer(back.data(), split),
                                            asio::buffer(back.data() + split, back.size() - split)},
      [progress] { progress->Add(0); },
      [reads](const std::error_code& ec, size_t bytes) {
        reads->Add({ec, bytes});
      });
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    ASSERT_TRUE(server.SendRaw(1, pieces[i]));
    ASSERT_TRUE(progress->WaitFor(i + 1)) << "piece " << i;
    EXPECT_EQ(reads->size(), 0u) << "piece " << i;
  }
  ASSERT_TRUE(server.SendRaw(1, pieces.back()));
  ASSERT_TRUE(reads->WaitFor(1));
  EXPECT_FALSE(reads->Get()[0].first);
  EXPECT_EQ(reads->Get()[0].second, expected.size());
  EXPECT_EQ(std::string(back.begin(), back.end()), expected);
}

class TcpSocketChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  // A channel connected to `peer`, which `acceptor` accepts; null when the connect failed.
  std::shared_ptr<AbstractSocketChannel> ConnectToPeer(asio::ip::tcp::acceptor& acceptor,
                                                       asio::ip::tcp::socket& peer) {
    auto channel = service_->CreateChannel(false);
    auto connected = std::make_shared<ErrorLog>();
    channel->async_connect(Loopback(acceptor.local_endpoint().port()), RecordingConnect(connected));
    acceptor.accept(peer);
    if (!connected->WaitFor(1) || connected->Get()[0]) return nullptr;
    return channel;
  }

  std::shared_ptr<rpc::AsioService> service_ =
      std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 2);
  LoopbackRpcServer server_;
};

TEST_F(TcpSocketChannelTest, ANeverConnectedChannelAnswersWithErrors) {
  auto channel = service_->CreateChannel(false);
  ASSERT_NE(dynamic_cast<rpc::TCPSocketChannel*>(channel.get()), nullptr);
  const std::string bad_descriptor = std::error_code(EBADF, std::system_category()).message();
  EXPECT_EQ(channel->local_port().error(), "local_endpoint: " + bad_descriptor);
  EXPECT_EQ(channel->local_address().error(), "local_endpoint: " + bad_descriptor);
  EXPECT_EQ(channel->remote_port().error(), "remote_endpoint: " + bad_descriptor);
  EXPECT_EQ(channel->remote_address().error(), "remote_endpoint: " + bad_descriptor);
  EXPECT_EQ(channel->native_handle_text().value(), "-1");
  const ChannelSecurityInformation security = channel->security_information().value();
  EXPECT_EQ(security.mode, ChannelSecurityMode::PLAINTEXT);
  EXPECT_EQ(security.transport_security.cipher, "");
  EXPECT_EQ(security.transport_security.peer_cert, "");
  EXPECT_FALSE(security.data_encryption);
  std::error_code ec;
  EXPECT_EQ(channel->available(ec), 0u);
  EXPECT_TRUE(ec);
  const int64_t gauge = rpcClientConnectionsPlaintext.Get();
  channel->close();
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get(), gauge);
}

TEST_F(TcpSocketChannelTest, AConnectionCountsUntilItsFirstClose) {
  auto channel = service_->CreateChannel(false);
  const int64_t gauge = rpcClientConnectionsPlaintext.Get();
  auto log = std::make_shared<EventLog<int64_t>>();
  channel->async_connect(Loopback(server_.port()), [log](const std::error_code& ec) {
    log->Add(ec ? -1 : rpcClientConnectionsPlaintext.Get());
  });
  ASSERT_TRUE(log->WaitFor(1));
  EXPECT_EQ(log->Get()[0], gauge + 1);
  EXPECT_EQ(channel->remote_port().value(), server_.port());
  EXPECT_EQ(channel->remote_address().value(), "127.0.0.1");
  EXPECT_GE(std::stoi(channel->native_handle_text().value()), 0);
  channel->close();
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get(), gauge);
  channel->close();
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get(), gauge);
}

TEST_F(TcpSocketChannelTest, CloseDuringAConnectReportsAbortedAndCountsNothing) {
  LoopbackRpcServerOptions options;
  options.accept_mode = AcceptMode::kNeverAccept;
  LoopbackRpcServer server(options);
  server.Start();
  auto channel = service_->CreateChannel(false);
  const int64_t gauge = rpcClientConnectionsPlaintext.Get();
  auto log = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server.port()), RecordingConnect(log));
  EXPECT_FALSE(log->WaitFor(1, 50));
  channel->close();
  ASSERT_TRUE(log->WaitFor(1));
  EXPECT_EQ(log->Get()[0], asio::error::operation_aborted);
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get(), gauge);
}

TEST_F(TcpSocketChannelTest, AReadPendingWhenThePeerClosesEndsWithEndOfFile) {
  auto channel = service_->CreateChannel(false);
  auto connected = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server_.port()), RecordingConnect(connected));
  ASSERT_TRUE(connected->WaitFor(1));
  ASSERT_FALSE(connected->Get()[0]);
  ASSERT_TRUE(server_.WaitForConnections(1));
  char buffer[16];
  auto reads = std::make_shared<EventLog<std::pair<std::error_code, size_t>>>();
  channel->async_read(asio::buffer(buffer), [reads](const std::error_code& ec, size_t bytes) {
    reads->Add({ec, bytes});
  });
  ASSERT_TRUE(server_.SendRaw(1, "abc"));
  server_.CloseConnections(CloseMode::kEof);
  ASSERT_TRUE(reads->WaitFor(1));
  EXPECT_EQ(reads->Get()[0].first, asio::error::eof);
  EXPECT_EQ(reads->Get()[0].second, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  channel->close();
}

TEST_F(TcpSocketChannelTest, AFullReadWithProgressReportsEachPieceButTheLastAsItArrives) {
  auto channel = service_->CreateChannel(false);
  auto connected = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server_.port()), RecordingConnect(connected));
  ASSERT_TRUE(connected->WaitFor(1));
  ASSERT_FALSE(connected->Get()[0]);
  ASSERT_TRUE(server_.WaitForConnections(1));
  ExpectEachPieceButTheLastReported(server_, *channel);
  channel->close();
}

// A reset closes the channel from another thread while an I/O thread reads it: the read ends,
// and the descriptor number stays the channel's until its owner lets go of it, so that the read
// cannot go on with a connection made meanwhile.
TEST_F(TcpSocketChannelTest, ACloseDuringABlockingReadLeavesTheDescriptorToTheOwner) {
  auto channel = service_->CreateChannel(false);
  auto connected = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server_.port()), RecordingConnect(connected));
  ASSERT_TRUE(connected->WaitFor(1));
  ASSERT_FALSE(connected->Get()[0]);
  ASSERT_TRUE(server_.WaitForConnections(1));
  const int descriptor = std::stoi(channel->native_handle_text().value());
  auto reads = std::make_shared<ErrorLog>();
  std::thread reader([channel, reads] {
    char buffer[16];
    std::error_code ec;
    channel->read(asio::buffer(buffer), ec);
    reads->Add(ec);
  });
  EXPECT_FALSE(reads->WaitFor(1, 50));
  channel->close();
  ASSERT_TRUE(reads->WaitFor(1));
  EXPECT_TRUE(reads->Get()[0]);
  reader.join();
  EXPECT_EQ(channel->native_handle_text().value(), "-1");
  // A socket made now gets another number while the channel lives...
  const int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(fresh, descriptor);
  ::close(fresh);
  // ...which is free again once the owner has released the channel.
  channel.reset();
  const int after_release = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(after_release, descriptor);
  ::close(after_release);
}

// Full reads and writes of several mebibytes over several buffers move every byte in order: the
// channel lets one system call move more than asio's usual 64 KiB, which must not end an
// operation early or skip a buffer.
TEST_F(TcpSocketChannelTest, FullReadsAndWritesMoveEveryByteOfLargeGatheredBuffers) {
  asio::io_context peer_context;
  asio::ip::tcp::acceptor acceptor(peer_context, Loopback(0));
  asio::ip::tcp::socket peer(peer_context);
  auto channel = ConnectToPeer(acceptor, peer);
  ASSERT_NE(channel, nullptr);

  // Pieces of odd sizes, so that no system call ends on a piece boundary by chance.
  const std::vector<size_t> sizes = {5, (size_t{3} << 20) + 1, (size_t{1} << 20) + 3};
  std::vector<std::vector<char>> pieces;
  size_t total = 0;
  for (size_t size : sizes) {
    std::vector<char> piece(size);
    for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((total + i) * 7 % 251);
    total += size;
    pieces.push_back(std::move(piece));
  }
  std::vector<char> expected;
  for (const auto& piece : pieces) expected.insert(expected.end(), piece.begin(), piece.end());

  // The peer reads everything, then sends it back.
  std::vector<char> received(total);
  std::thread echo([&] {
    std::error_code ec;
    asio::read(peer, asio::buffer(received), ec);
    if (!ec) asio::write(peer, asio::buffer(received), ec);
  });

  auto writes = std::make_shared<EventLog<std::pair<std::error_code, size_t>>>();
  AbstractSocketChannel::ConstBuffers out;
  for (const auto& piece : pieces) out.emplace_back(piece.data(), piece.size());
  channel->async_write(out, [writes](const std::error_code& ec, size_t bytes) {
    writes->Add({ec, bytes});
  });
  ASSERT_TRUE(writes->WaitFor(1));
  EXPECT_FALSE(writes->Get()[0].first);
  EXPECT_EQ(writes->Get()[0].second, total);

  // Back in three parts: an asynchronous read into two buffers, then a blocking one.
  std::vector<char> back(total);
  const size_t first = size_t{2} << 20;
  const size_t second = size_t{1} << 20;
  auto reads = std::make_shared<EventLog<std::pair<std::error_code, size_t>>>();
  channel->async_read(AbstractSocketChannel::MutableBuffers{asio::buffer(back.data(), first),
                                                             asio::buffer(back.data() + first,
                                                                          second)},
                      [reads](const std::error_code& ec, size_t bytes) {
                        reads->Add({ec, bytes});
                      });
  ASSERT_TRUE(reads->WaitFor(1));
  EXPECT_FALSE(reads->Get()[0].first);
  EXPECT_EQ(reads->Get()[0].second, first + second);
  std::error_code ec;
  EXPECT_EQ(channel->read(asio::buffer(back.data() + first + second, total - first - second), ec),
            total - first - second);
  EXPECT_FALSE(ec);
  echo.join();
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(back == expected);
  channel->close();
}

// The attempts that never wait: would_block while nothing moves, the bytes that moved
// otherwise (a write the socket takes in part moves a prefix, a read fills the buffers in
// order), and would_block on a channel that is not connected or was closed, so that its owner
// falls back to an asynchronous operation that reports what happened.
TEST_F(TcpSocketChannelTest, AttemptsWithoutWaitingMoveWhatTheSocketAllows) {
  asio::io_context peer_context;
  asio::ip::tcp::acceptor acceptor(peer_context, Loopback(0));
  asio::ip::tcp::socket peer(peer_context);
  auto channel = service_->CreateChannel(false);
  std::error_code ec;
  char byte = 0;
  EXPECT_EQ(channel->try_read({asio::buffer(&byte, 1)}, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  auto connected = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(acceptor.local_endpoint().port()), RecordingConnect(connected));
  acceptor.accept(peer);
  ASSERT_TRUE(connected->WaitFor(1));
  ASSERT_FALSE(connected->Get()[0]);

  char head[3];
  char tail[8];
  const AbstractSocketChannel::MutableBuffers in = {asio::buffer(head), asio::buffer(tail)};
  EXPECT_EQ(channel->try_read(in, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  const std::string first = "ab";
  const std::string second = "cdefg";
  EXPECT_EQ(channel->try_write({asio::buffer(first), asio::buffer(second)}, ec), 7u);
  EXPECT_FALSE(ec);
  char echoed[7];
  asio::read(peer, asio::buffer(echoed));
  EXPECT_EQ(std::string(echoed, 7), "abcdefg");
  asio::write(peer, asio::buffer(echoed));
  size_t read = 0;
  for (int i = 0; i < 1000 && read == 0; ++i) {
    read = channel->try_read(in, ec);
    if (read == 0) std::this_thread::yield();
  }
  EXPECT_EQ(read, 7u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(head, 3) + std::string(tail, 4), "abcdefg");

  // More buffers than one call takes: each call moves a prefix of them, and the calls over what
  // is left deliver every byte in order.
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  size_t sent = 0;
  for (int calls = 0; sent < bytes.size() && calls < 100; ++calls) {
    AbstractSocketChannel::ConstBuffers pieces;
    for (size_t i = sent; i < bytes.size(); ++i) pieces.push_back(asio::buffer(&bytes[i], 1));
    const size_t moved = channel->try_write(pieces, ec);
    ASSERT_FALSE(ec);
    ASSERT_GT(moved, 0u);
    sent += moved;
  }
  ASSERT_EQ(sent, bytes.size());
  std::string received(bytes.size(), '\0');
  asio::read(peer, asio::buffer(received));
  EXPECT_EQ(received, bytes);

  // More than the socket buffers hold: a prefix goes; once the buffers are full (the kernel may
  // still grow them for a while), nothing until the peer reads.
  std::vector<char> large(size_t{64} << 20, 'x');
  const size_t taken = channel->try_write({asio::buffer(large)}, ec);
  EXPECT_FALSE(ec);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, large.size());
  for (int i = 0; i < 1000 && !ec; ++i) channel->try_write({asio::buffer(large)}, ec);
  EXPECT_EQ(ec, asio::error::would_block);

  channel->close();
  EXPECT_EQ(channel->try_write({asio::buffer(first)}, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(channel->try_read(in, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

// The events each epoll instance of the process has registered for `descriptor` (from the
// instances' /proc/self/fdinfo entries), one per instance that holds it.
std::vector<uint32_t> EpollEventsOf(int descriptor) {
  std::vector<uint32_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream fields(line);
      std::string tag, events_tag;
      int target = -1;
      std::string events;
      if (!(fields >> tag >> target >> events_tag >> events) || tag != "tfd:") continue;
      if (target == descriptor && events_tag == "events:") {
        found.push_back(static_cast<uint32_t>(std::stoul(events, nullptr, 16)));
      }
    }
  }
  return found;
}

TEST_F(TcpSocketChannelTest, AConnectedSocketIsRegisteredForReadingOnly) {
  // A registration that kept the connect's write event woke the I/O thread at every
  // acknowledgement of sent bytes and at every readiness wait placed, for nothing.
  asio::io_context peer_context;
  asio::ip::tcp::acceptor acceptor(peer_context, Loopback(0));
  asio::ip::tcp::socket peer(peer_context);
  auto channel = ConnectToPeer(acceptor, peer);
  ASSERT_NE(channel, nullptr);
  const int descriptor = channel->descriptor();
  ASSERT_GE(descriptor, 0);
  const std::vector<uint32_t> registered = EpollEventsOf(descriptor);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0] & EPOLLOUT, 0u);
  EXPECT_NE(registered[0] & EPOLLIN, 0u);
  EXPECT_NE(registered[0] & EPOLLET, 0u);

  // The readiness wait still completes when bytes come, and the channel moves them both ways.
  auto readable = std::make_shared<ErrorLog>();
  channel->async_wait_readable([readable](const std::error_code& ec) { readable->Add(ec); });
  std::error_code ec;
  const std::string request = "ping";
  EXPECT_EQ(channel->try_write({asio::buffer(request)}, ec), request.size());
  char received[4];
  asio::read(peer, asio::buffer(received));
  EXPECT_FALSE(readable->WaitFor(1, 20));
  asio::write(peer, asio::buffer(received));
  ASSERT_TRUE(readable->WaitFor(1));
  EXPECT_FALSE(readable->Get()[0]);
  char echoed[4];
  EXPECT_EQ(channel->try_read({asio::buffer(echoed)}, ec), 4u);
  EXPECT_EQ(std::string(echoed, 4), request);
  EXPECT_EQ(channel->remote_port().value(), acceptor.local_endpoint().port());
  channel->close();
}

TEST(TcpSocketChannelExhaustionTest, RunningOutOfDescriptorsFailsOnlyTheConnect) {
  // In a child process, so that the lowered descriptor limit touches no other test; a re-executed
  // one, as locks held by other tests' threads at the fork would stay held in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io_context;
        rpc::TCPSocketChannel channel(io_context);
        // Once without exhaustion: the sanitizer's type checks of a log statement need
        // descriptors the first time.
        LOG(ERROR) << "Could not open socket: " << 24 << "/" << std::string("warming up");
        // And a call on the channel: a type check that finds no cached answer reads memory
        // through a pipe, which needs descriptors.
        (void)channel.local_port();
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> descriptors;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) descriptors.push_back(fd);
        std::error_code result;
        int calls = 0;
        channel.async_connect(Loopback(1), [&](const std::error_code& ec) {
          result = ec;
          ++calls;
        });
        // The failure is posted; running it needs no more descriptors, the sanitizers' checks do.
        for (int fd : descriptors) close(fd);
        io_context.run();
        std::exit(calls == 1 && result == asio::error::no_descriptors ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The TLS channel.

class SslSocketChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSsl(); }

  std::shared_ptr<rpc::AsioService> Service(const std::string& ca_pem, bool negotiate) {
    return std::make_shared<rpc::AsioService>(
        rpc::SSLOptions(true, "", "", "", "", "", "", ca_pem, "", "", "", negotiate), 2);
  }
};

TEST_F(SslSocketChannelTest, BeforeAnyHandshakeTheSecurityInformationHasAValue) {
  LoopbackRpcServerOptions options;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  auto service = Service(server.ca_pem(), true);
  for (bool encryption : {false, true}) {
    auto channel = service->CreateChannel(encryption, "127.0.0.1");
    ASSERT_NE(dynamic_cast<rpc::SSLSocketChannel*>(channel.get()), nullptr);
    const ChannelSecurityInformation security = channel->security_information().value();
    EXPECT_EQ(security.mode, ChannelSecurityMode::NEGOTIATE);
    EXPECT_EQ(security.transport_security.cipher, "");
    EXPECT_FALSE(security.data_encryption);
  }
}

TEST_F(SslSocketChannelTest, MovesNothingWithoutWaiting) {
  LoopbackRpcServerOptions options;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  auto service = Service(server.ca_pem(), true);
  auto channel = service->CreateChannel(true, "127.0.0.1");
  std::error_code ec;
  char byte = 'x';
  EXPECT_EQ(channel->try_write({asio::buffer(&byte, 1)}, ec), 0u);
  EXPECT_EQ(ec, std::errc::operation_not_supported);
  EXPECT_EQ(channel->try_read({asio::buffer(&byte, 1)}, ec), 0u);
  EXPECT_EQ(ec, std::errc::operation_not_supported);
}

TEST_F(SslSocketChannelTest, AFullReadWithProgressReportsEachRecordButTheLastAsItArrives) {
  LoopbackRpcServerOptions options;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  server.Start();
  auto service = Service(server.ca_pem(), false);
  auto channel = service->CreateChannel(true, "127.0.0.1");
  auto connected = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server.port()), RecordingConnect(connected));
  ASSERT_TRUE(connected->WaitFor(1));
  ASSERT_FALSE(connected->Get()[0]) << connected->Get()[0].message();
  ExpectEachPieceButTheLastReported(server, *channel);
  channel->close();
}

TEST_F(SslSocketChannelTest, CloseDuringTheHandshakeReportsAbortedAndCountsNothing) {
  // A server that accepts but never reads leaves the handshake waiting.
  LoopbackRpcServerOptions options;
  options.accept_mode = AcceptMode::kAcceptNeverRead;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  server.Start();
  auto service = Service(server.ca_pem(), false);
  auto channel = service->CreateChannel(true, "127.0.0.1");
  const int64_t encrypted = rpcClientConnectionsEncrypted.Get();
  const int64_t plaintext = rpcClientConnectionsPlaintext.Get();
  auto log = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server.port()), RecordingConnect(log));
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_FALSE(log->WaitFor(1, 50));
  channel->close();
  ASSERT_TRUE(log->WaitFor(1));
  EXPECT_EQ(log->Get()[0], asio::error::operation_aborted);
  EXPECT_EQ(rpcClientConnectionsEncrypted.Get(), encrypted);
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get(), plaintext);
}

TEST_F(SslSocketChannelTest, AServerCertificateForAnotherNameIsRejected) {
  LoopbackRpcServerOptions options;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  server.Start();
  auto service = Service(server.ca_pem(), false);
  auto channel = service->CreateChannel(true, "storage.example.com");
  auto log = std::make_shared<ErrorLog>();
  channel->async_connect(Loopback(server.port()), RecordingConnect(log));
  ASSERT_TRUE(log->WaitFor(1));
  EXPECT_TRUE(rpc::IsTlsError(log->Get()[0])) << log->Get()[0].message();
  channel->close();
}

TEST(TlsPolicyErrorTest, IsATlsErrorWithAReadableText) {
  const std::error_code ec = rpc::make_error_code(rpc::TlsPolicyError::kTrafficNotEncrypted);
  EXPECT_TRUE(rpc::IsTlsError(ec));
  EXPECT_EQ(rpc::TlsErrorText(ec),
            "TLS session does not encrypt, but the target requires encryption");
  EXPECT_FALSE(rpc::IsTlsError(asio::error::connection_refused));
}

// The I/O service.

// The tests count the process's I/O threads and the workers released to be joined: a service of
// an earlier test in the same process that was released on its own worker thread leaves its
// workers running, named, until someone joins them. They are joined before each test.
class AsioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::AsioService::JoinReleasedWorkers();
    ASSERT_TRUE(WaitUntil([] {
      for (const std::string& name : ThreadNames()) {
        if (name.rfind("N-asio-", 0) == 0) return false;
      }
      return true;
    })) << "an I/O thread of an earlier test is still running";
  }
};

TEST_F(AsioServiceTest, RunsNamedThreadsAndEndsWithoutSockets) {
  auto service = std::make_unique<rpc::AsioService>(rpc::SSLOptions(), 3);
  // The threads name themselves once they run.
  ASSERT_TRUE(WaitUntil([] {
    const std::multiset<std::string> names = ThreadNameCounts();
    return names.count("N-asio-0") + names.count("N-asio-1") + names.count("N-asio-2") == 3;
  }));
  const std::multiset<std::string> names = ThreadNameCounts();
  for (const char* name : {"N-asio-0", "N-asio-1", "N-asio-2"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  EXPECT_EQ(names.count("N-asio-3"), 0u);
  const auto start = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Users are given the contexts in turn, each run by one thread of its own: everything posted to
// one context runs on one thread, and the users spread over all threads.
TEST_F(AsioServiceTest, EachUserGetsTheContextOfOneThreadInTurn) {
  auto service = std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 3);
  EXPECT_EQ(service->thread_count(), 3);
  std::vector<asio::io_context*> contexts;
  for (int i = 0; i < 6; ++i) contexts.push_back(&service->GetIoContext());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(contexts[i], contexts[i + 3]);
    EXPECT_NE(contexts[i], contexts[(i + 1) % 3]);
  }
  // Per context, the threads that ran twenty posted handlers.
  auto threads = std::make_shared<EventLog<std::pair<int, std::thread::id>>>();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3; ++i) {
      asio::post(*contexts[i], [threads, i] { threads->Add({i, std::this_thread::get_id()}); });
    }
  }
  ASSERT_TRUE(threads->WaitFor(60));
  std::set<std::thread::id> per_context[3];
  for (const auto& [context, thread] : threads->Get()) per_context[context].insert(thread);
  std::set<std::thread::id> all;
  for (const auto& ids : per_context) {
    EXPECT_EQ(ids.size(), 1u);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u);
  // A channel made for a context completes its operations on that context's thread.
  asio::io_context listener_context;
  asio::ip::tcp::acceptor listener(
      listener_context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto channel = service->CreateChannel(false, "", contexts[1]);
  auto connected = std::make_shared<EventLog<std::thread::id>>();
  channel->async_connect(listener.local_endpoint(), [connected](const std::error_code&) {
    connected->Add(std::this_thread::get_id());
  });
  ASSERT_TRUE(connected->WaitFor(1));
  EXPECT_EQ(connected->Get()[0], *per_context[1].begin());
  channel->close();
}

TEST_F(AsioServiceTest, MayBeReleasedOnItsOwnWorkerThread) {
  auto service = std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 2);
  asio::io_context& io_context = service->GetIoContext();
  auto released = std::make_shared<EventLog<int>>();
  auto posted = std::make_shared<EventLog<int>>();
  // Released only once the post has returned: the context goes with the last worker.
  asio::post(io_context, [service = std::move(service), released, posted]() mutable {
    posted->WaitFor(1);
    service.reset();
    released->Add(1);
  });
  posted->Add(1);
  EXPECT_TRUE(released->WaitFor(1));
  // Its workers are joined, not detached: none outlives the code of an unloaded module.
  EXPECT_EQ(rpc::AsioService::JoinReleasedWorkers(), 2);
  EXPECT_EQ(rpc::AsioService::JoinReleasedWorkers(), 0);
}

// The owner (the connection factory) stops the service from one of its I/O threads while
// another holder keeps it: every worker is still joined.
TEST_F(AsioServiceTest, MayBeStoppedOnItsOwnWorkerThreadWhileOthersHoldIt) {
  auto service = std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 3);
  auto stopped = std::make_shared<EventLog<int>>();
  asio::post(service->GetIoContext(), [service, stopped] {
    service->Stop();
    stopped->Add(1);
  });
  ASSERT_TRUE(stopped->WaitFor(1));
  EXPECT_EQ(rpc::AsioService::JoinReleasedWorkers(), 3);
  // A joined thread may still show in /proc for a moment: the kernel wakes the joiner before it
  // takes the thread's entry away.
  EXPECT_TRUE(WaitUntil([] {
    const std::multiset<std::string> names = ThreadNameCounts();
    return names.count("N-asio-0") + names.count("N-asio-1") + names.count("N-asio-2") == 0;
  })) << "an I/O thread is still running after its join";
  service.reset();  // the last holder, on the test's thread: nothing left to join
}

TEST_F(AsioServiceTest, ChannelsFollowTheTlsOptions) {
  rpc::AsioService plain(rpc::SSLOptions(), 1);
  EXPECT_NE(dynamic_cast<rpc::TCPSocketChannel*>(plain.CreateChannel(false).get()), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(plain.CreateChannel(true), "Target requires encryption, but TLS setup");
}

// A service driven by its owner: one context, no thread of its own, nothing runs until the owner
// runs the context; a subclass chooses the channels.
TEST_F(AsioServiceTest, ACallerDrivenServiceRunsOnlyWhenItsOwnerRunsTheContext) {
  class CountingService : public rpc::AsioService {
   public:
    CountingService() : AsioService(rpc::SSLOptions(), kDrivenByCaller) {}
    int made = 0;

   protected:
    std::shared_ptr<rpc::AbstractSocketChannel> NewChannel(asio::io_context& io_context,
                                                           bool traffic_encryption,
                                                           const std::string& peer_name) override {
      ++made;
      return AsioService::NewChannel(io_context, traffic_encryption, peer_name);
    }
  };
  auto service = std::make_shared<CountingService>();
  EXPECT_EQ(&service->GetIoContext(), &service->GetIoContext());
  std::thread::id ran_on;
  asio::post(service->GetIoContext(), [&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::thread::id());
  EXPECT_EQ(service->GetIoContext().poll(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NE(dynamic_cast<rpc::TCPSocketChannel*>(service->CreateChannel(false).get()), nullptr);
  EXPECT_EQ(service->made, 1);
  EXPECT_EQ(ThreadNameCounts().count("N-asio-0"), 0u);
  const auto start = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(AsioServiceTest, NeedsAThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(rpc::AsioService(rpc::SSLOptions(), 0), "nr_threads > 0");
}

}  // namespace
}  // namespace norvane::testing
