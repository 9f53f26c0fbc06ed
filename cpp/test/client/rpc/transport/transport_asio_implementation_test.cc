// The socket transport against the loopback RPC server: sending, receiving, connecting, reset
// and close, TLS, and the limits on what a peer can make the receive path do.

#include "client/rpc/transport/transport_asio_implementation.h"

#include <chrono>
#include <thread>


#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "client/rpc/transport/asio_service.h"
#include "client/buffer/buffer.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/net/socket/socket_metrics.h"
#include "client/net/tls/tls_metrics.h"
#include "client/rpc/transport/transport_constants.h"
#include "client/rpc/transport/transport_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/net/tls/ssl_context.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "testing/transport_test_support.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::testing {
namespace {

using rpc::TransportInterface;
using Transport = rpc::TransportAsioImplementation;

// Adds up the bucket counts of the histogram. Tests take the sum before and after an attempt and
// compare the difference, as the metrics are global and keep the samples of earlier tests.
int64_t HistogramSamples(const HistogramMetric& histogram) {
  int64_t samples = 0;
  for (size_t bucket = 0; bucket < histogram.bucket_bounds().size(); ++bucket) {
    samples += histogram.GetBucketCount(bucket);
  }
  return samples;
}

// A request whose buffers hold exactly `pieces`.
std::shared_ptr<rpc::ClientRequest> RawRequest(const rpc::TargetDescriptor& target,
                                               uint32_t call_id,
                                               const std::vector<std::string>& pieces) {
  // Each piece gets a pool buffer of its own, so the caller decides where the request is split. No
  // marker is added here: a piece list meant to be a valid frame has to carry its own, as the
  // output of RawFrame does.
  std::vector<BufferView> buffers;
  for (const std::string& piece : pieces) {
    BufferView view = BufferView::Allocate(GetBufferPool(), piece.size());
    view.CopyIn(Range(0, piece.size()), piece.data());
    buffers.push_back(view);
  }
  return std::make_shared<rpc::ClientRequest>(target, call_id, 0, false, buffers, 10000, nullptr,
                                              nullptr);
}

// A request framed by the library: a ServicePingRequest with `token` and `data` as data view.
std::shared_ptr<rpc::ClientRequest> PingRequest(const rpc::TargetDescriptor& target,
                                                uint32_t call_id, const std::string& token,
                                                const std::string& data = "") {
  // The message lives on this stack frame and is handed over by pointer, so the request has to be
  // serialized before this function returns; the ClientRequest is built from the serialized
  // buffers alone.
  pbrpc::ServicePingRequest message;
  message.set_token(token);
  std::vector<BufferView> data_views;
  // Without data the view list stays empty, so no zero-length view is allocated or passed on.
  if (!data.empty()) {
    BufferView view = BufferView::Allocate(GetBufferPool(), data.size());
    view.CopyIn(Range(0, data.size()), data.data());
    data_views.push_back(view);
  }
  // Interface 10001 and method 1 are what the tests name in AddRule. The request id is ten times
  // the call id, so that the two cannot be mixed up unnoticed: call 7 reaches the server as
  // request 70.
  rpc::ClientRequestData request(10001, 1, call_id, call_id * 10, nullptr, &message, data_views, 0,
                                 false, 0);
  EXPECT_TRUE(request.SerializeToInternalBuffer());
  return std::make_shared<rpc::ClientRequest>(target, call_id, 0, false, request.CopyBuffers(),
                                              10000, nullptr, nullptr);
}

// Fixture with one loopback server, one two-threaded service and one receive log shared by the
// transports it makes. Members are destroyed in reverse order, so the buffer pool, declared first,
// outlives everything that may still hold a buffer from it.
class SocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  // Takes things down in the order of who holds what: the transports are closed and dropped, then
  // the recorded deliveries, then the service.
  void TearDown() override {
    // A test may have closed its transport already; a second close is allowed and still runs its
    // callback, as AfterCloseSendsAndConnectsReportConnectionClosed shows.
    for (const auto& transport : transports_) transport->AsyncClose([] {});
    transports_.clear();
    // The recorded deliveries hold views into pool buffers, so they are released before the pool
    // is.
    receive_->Clear();
    // Completions may hold the last transports, and their read buffers, for a moment: the
    // service's threads are joined here, before the test's buffer pool goes.
    WaitUntil([&] { return service_.use_count() == 1; });
    // Once the use count is down to one, this drops the last reference, and the service ends on
    // the test's thread instead of on one of its own workers.
    service_.reset();
  }

  // The default host is an address literal. The test of a failing lookup passes a name instead,
  // and the TLS tests set the encryption flag.
  rpc::TargetDescriptor Target(uint16_t port, bool encrypted = false,
                               const std::string& host = "127.0.0.1") {
    return rpc::TargetDescriptor(host, port, "target", encrypted, false);
  }

  // Sets the receive handler before the caller can connect, as frames may arrive as soon as the
  // connection stands. The transport is kept in transports_ so that TearDown closes it. All
  // transports made here write to the same receive_ log; a test that must tell two of them apart
  // gives one another handler.
  std::shared_ptr<Transport> MakeTransport(const rpc::TargetDescriptor& target,
                                           int32_t connect_timeout_s = 10) {
    auto transport = std::make_shared<Transport>(service_, target, connect_timeout_s);
    transport->SetReceiveHandler(RecordingHandler(receive_));
    transports_.push_back(transport);
    return transport;
  }

  // Makes `*transport` and connects it to `server`, without waiting for the server to accept.
  void ConnectTo(const LoopbackRpcServer& server, std::shared_ptr<Transport>* transport) {
    *transport = MakeTransport(Target(server.port()));
    ConnectLog log;
    (*transport)->AsyncConnect(log.Callback(), log.Resolved(), 0);
    // ASSERT_EQ only compiles in a function returning void, which is why the transport is handed
    // back through a pointer. A failure leaves only this method, so callers that must stop wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(log.Wait().kind, TransportInterface::NO_ERROR);
  }

  // A transport connected to the server, whose connection the server has accepted.
  std::shared_ptr<Transport> Connected() {
    // A first connection is made like any later one, in generation 0. If connecting fails, the
    // test is marked as failed but still gets the transport.
    auto transport = MakeTransport(Target(server_.port()));
    Reconnect(transport.get(), 0);
    return transport;
  }

  // Connects `transport` (fresh or reset) and waits until the server has accepted it.
  void Reconnect(Transport* transport, int64_t generation) {
    // Has to be read before connecting: the server may accept before the connect callback is seen
    // here, and a count taken then would make the wait below expect one connection too many. With
    // one connection accepted so far, the wait is for the second.
    const uint64_t accepted = server_.accepted_connections();
    ConnectLog log;
    transport->AsyncConnect(log.Callback(), log.Resolved(), generation);
    const Outcome outcome = log.Wait();
    EXPECT_EQ(outcome.kind, TransportInterface::NO_ERROR) << outcome.text;
    // The client's connect can complete before the server has accepted. Tests address a connection
    // by its number in SendRaw, so it must exist on the server's side first.
    EXPECT_TRUE(server_.WaitForConnections(accepted + 1));
  }

  // Must stay the first member: it is built before and destroyed after all those that take buffers
  // from the pool.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  // Tests that must show that an I/O thread is free replace this with a service of one thread, and
  // do so before making a transport, as MakeTransport hands over the service current at that time.
  std::shared_ptr<rpc::AsioService> service_ =
      std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 2);
  LoopbackRpcServer server_;
  // Shared ownership, because the handlers given to the transports use the log from I/O threads.
  std::shared_ptr<ReceiveLog> receive_ = std::make_shared<ReceiveLog>();
  std::vector<std::shared_ptr<Transport>> transports_;
};

// Receiving.

TEST_F(SocketTransportTest, TwoFramesOfOneWriteAreDeliveredInOrderAsViewsIntoOneChunk) {
  // Checks that frames that arrive together are cut apart without being copied.
  auto transport = Connected();
  const int64_t rx_before = rpcClientBytesRx.Get();
  const std::string first = RawFrame(10, 20, 18, 'a');
  const std::string second = RawFrame(30, 30, 28, 'k');
  // The marker takes 12 bytes, so the first frame has 12 + 10 + 20 + 18 = 60 bytes and the second
  // 12 + 30 + 30 + 28 = 100.
  ASSERT_EQ(first.size(), 60u);
  ASSERT_EQ(second.size(), 100u);
  // Both frames go out as one string; two separate writes could arrive in separate reads, and then
  // the views need not share a buffer.
  ASSERT_TRUE(server_.SendRaw(1, first + second));

  ASSERT_TRUE(receive_->WaitFor(2));
  const auto deliveries = receive_->Get();
  ASSERT_EQ(deliveries.size(), 2u);
  // RawFrame fills the three segments with successive letters from the given one: a, b, c for the
  // first frame and k, l, m for the second. A segment cut at the wrong offset would show a
  // neighbour's letter.
  EXPECT_EQ(ViewBytes(deliveries[0].header), std::string(10, 'a'));
  EXPECT_EQ(ViewBytes(deliveries[0].message), std::string(20, 'b'));
  EXPECT_EQ(ViewBytes(deliveries[0].data), std::string(18, 'c'));
  EXPECT_EQ(ViewBytes(deliveries[1].header), std::string(30, 'k'));
  EXPECT_EQ(ViewBytes(deliveries[1].data), std::string(28, 'm'));
  for (const Delivery& delivery : deliveries) {
    EXPECT_EQ(delivery.kind, TransportInterface::NO_ERROR);
    EXPECT_EQ(delivery.text, "");
    EXPECT_EQ(delivery.response_number, TransportInterface::NO_RESPONSE_NUMBER);
    EXPECT_TRUE(delivery.had_trace);
    EXPECT_EQ(delivery.generation, 0);
    // The same buffer behind all six views shows that both frames were delivered in place, from
    // the chunk they were read into.
    for (const BufferView* view : {&delivery.header, &delivery.message, &delivery.data}) {
      EXPECT_EQ(view->buffer(), deliveries[0].header.buffer());
    }
  }
  // The metric counts segments without markers: 48 bytes of the first frame and 88 of the second
  // make 136, although 160 bytes went over the connection.
  EXPECT_EQ(rpcClientBytesRx.Get() - rx_before, 136);
}

// Socket reads count the bytes they put into memory as written; moving received bytes into a fresh
// buffer counts once as a copy (read and written). So the bytes written beyond those read are the
// bytes received, however the stream was cut.
class MemoryTraffic {
 public:
  // Remembers the totals at construction, so an object has to be made right before the bytes whose
  // traffic it measures are sent.
  MemoryTraffic()
      : read_(MemoryBandwidthMonitor::GetInstance()->TotalBytesRead()),
        written_(MemoryBandwidthMonitor::GetInstance()->TotalBytesWritten()) {}
  // A copy raises both totals and cancels out. If a socket read brings 100 bytes and 5 of them are
  // then moved to another buffer, 105 are written and 5 read, which leaves the 100 received.
  int64_t WrittenBeyondRead() const {
    const MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
    return (monitor->TotalBytesWritten() - written_) - (monitor->TotalBytesRead() - read_);
  }

 private:
  // Baselines, as the monitor is shared by the whole process and its totals also hold what ran
  // before.
  const int64_t read_;
  const int64_t written_;
};

// The first write carries the whole first frame of 124 bytes and 5 of the 12 marker bytes of the
// second, so the receive path must keep an incomplete marker until the other 36 bytes come.
TEST_F(SocketTransportTest, AMarkerSplitAfterFiveBytesIsCompleted) {
  auto transport = Connected();
  const std::string first = RawFrame(6, 6, 100, 'a');
  const std::string second = RawFrame(6, 20, 3, 'p');
  const MemoryTraffic traffic;
  ASSERT_TRUE(server_.SendRaw(1, first + second.substr(0, 5)));
  // Waiting for the first delivery keeps the two writes apart. Sent back to back, they could be
  // read together, and the marker would never be seen split. It also shows that a whole frame is
  // not held back by the partial one behind it.
  ASSERT_TRUE(receive_->WaitFor(1));
  ASSERT_TRUE(server_.SendRaw(1, second.substr(5)));
  ASSERT_TRUE(receive_->WaitFor(2));
  const Delivery delivery = receive_->Get()[1];
  EXPECT_EQ(delivery.kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(ViewBytes(delivery.header), std::string(6, 'p'));
  EXPECT_EQ(ViewBytes(delivery.message), std::string(20, 'q'));
  EXPECT_EQ(ViewBytes(delivery.data), std::string(3, 'r'));
  // 124 + 41 = 165 bytes, each put into memory once by a socket read. Moving the five early marker
  // bytes to another buffer would not change this difference, but receiving bytes twice would.
  EXPECT_EQ(traffic.WrittenBeyondRead(), static_cast<int64_t>(first.size() + second.size()));
}

// A large data segment is expected in a buffer that holds nothing else, while header and message
// come in other memory.
TEST_F(SocketTransportTest, AOneMebibyteDataSegmentGetsABufferOfItsOwn) {
  auto transport = Connected();
  std::string frame = RawFrame(46, 30, 1048576, 'a');
  // The segment is otherwise one repeated letter, which would hide bytes that are swapped or
  // shifted. Starting at offset 88, where the data begins, every 4093rd byte gets a value taken
  // from its position.
  for (size_t i = 12 + 46 + 30; i < frame.size(); i += 4093) frame[i] = static_cast<char>(i);
  const MemoryTraffic traffic;
  ASSERT_TRUE(server_.SendRaw(1, frame));
  ASSERT_TRUE(receive_->WaitFor(1));
  // Checked before the test reads the views itself, so that the difference covers the receive path
  // alone: 88 + 1048576 = 1048664 bytes.
  EXPECT_EQ(traffic.WrittenBeyondRead(), static_cast<int64_t>(frame.size()));
  const Delivery delivery = receive_->Get()[0];
  ASSERT_EQ(delivery.kind, TransportInterface::NO_ERROR) << delivery.text;
  EXPECT_EQ(delivery.header.size(), 46);
  EXPECT_EQ(delivery.message.size(), 30);
  ASSERT_EQ(delivery.data.size(), 1048576);
  EXPECT_EQ(ViewBytes(delivery.data), frame.substr(12 + 46 + 30));
  // The allocation is exactly as large as the segment, and the view starts at its first byte, so
  // neither marker nor header nor message shares the buffer.
  EXPECT_EQ(delivery.data.buffer()->allocated_size(), 1048576);
  EXPECT_EQ(delivery.data.data(), delivery.data.buffer()->get());
}

TEST_F(SocketTransportTest, EmptyFramesAreDeliveredWithEmptyViews) {
  LoopbackRpcServerOptions options;
  // The server sends a frame without any segment every few milliseconds, so the test needs no
  // request of its own.
  options.keep_alive_interval_ms = 5;
  LoopbackRpcServer server(options);
  server.Start();
  std::shared_ptr<Transport> transport;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(server, &transport));
  // Three deliveries, not one, show that the receive loop goes on after an empty frame instead of
  // taking it for the end of the stream.
  ASSERT_TRUE(receive_->WaitFor(3));
  for (const Delivery& delivery : receive_->Get()) {
    EXPECT_EQ(delivery.kind, TransportInterface::NO_ERROR);
    EXPECT_TRUE(delivery.header.empty());
    EXPECT_TRUE(delivery.message.empty());
    EXPECT_TRUE(delivery.data.empty());
  }
}

TEST_F(SocketTransportTest, ThePeerClosingIsReportedOnceAndEndsTheReceiveLoop) {
  auto transport = Connected();
  server_.CloseConnections(CloseMode::kEof);
  ASSERT_TRUE(receive_->WaitFor(1));
  // No operation left means that no further read was started. Only after that is the count of
  // deliveries final, so a second report could not slip in behind the check below.
  ASSERT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 0; }));
  const auto deliveries = receive_->Get();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(deliveries[0].text, "Connection failed");
  EXPECT_TRUE(deliveries[0].header.empty());
  // Successful deliveries carry a trace and failures do not; compare the two-frame test above,
  // which expects one.
  EXPECT_FALSE(deliveries[0].had_trace);
}

// A reset ends the pending read in the generation the read belonged to: its owner, which may be
// connecting in the new generation already, sees the failure as one of the connection it reset.
// What the next connection sends and receives carries the new generation.
TEST_F(SocketTransportTest, AResetEndsThePendingReadInTheGenerationItEnded) {
  auto transport = Connected();
  int64_t generation = -1;
  bool done = false;
  // The reset writes the new generation and runs the callback before it returns, which is why
  // locals can be captured by reference and checked on the next line. The initial -1 and false
  // show that both were really set.
  transport->AsyncReset(&generation, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(generation, 1);
  ASSERT_TRUE(receive_->WaitFor(1));
  EXPECT_EQ(receive_->Get()[0].kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(receive_->Get()[0].text, "Connection aborted");
  // The report carries 0, the generation in which the read was started, though the transport is
  // already in generation 1 when the test looks at it.
  EXPECT_EQ(receive_->Get()[0].generation, 0);
  // The reset also forgets the resolved endpoint; the next connect sets it anew.
  EXPECT_EQ(transport->GetEndpointAddress().error(), "No endpoint");

  // The new connection takes the number the reset handed out, and its sends and deliveries are
  // tagged with it.
  Reconnect(transport.get(), generation);
  // The rule must be in place before the request is sent, as the server answers as soon as it has
  // read it.
  server_.AddRule(10001, 1, 0, Response::Success());
  auto sends = std::make_shared<EventLog<SendOutcome>>();
  transport->AsyncSendRequest({8}, {PingRequest(Target(server_.port()), 8, "again")},
                              RecordingSendCallback(sends));
  ASSERT_TRUE(sends->WaitFor(1));
  EXPECT_EQ(sends->Get()[0].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(sends->Get()[0].generation, 1);
  ASSERT_TRUE(receive_->WaitFor(2));
  EXPECT_EQ(receive_->Get()[1].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(receive_->Get()[1].generation, 1);

  // Each reset advances the generation by one, also after a reconnect.
  transport->AsyncReset(&generation, [] {});
  EXPECT_EQ(generation, 2);
}

TEST_F(SocketTransportTest, DeliveriesAreCompleteInHighThroughputMode) {
  // Set before the connection is made, so that its whole receive loop runs with the override.
  ConstantOverride<long> high_throughput(&transportAsioHighThroughputNs, 0);
  auto transport = Connected();
  std::string burst;
  // The data length runs from 50 to 56 bytes, so frames of 74 to 80 bytes follow each other and
  // chunk ends fall at changing places within them. The first letter cycles through 20 values.
  for (int i = 0; i < 400; ++i)
    burst += RawFrame(6, 6, 50 + i % 7, static_cast<char>('a' + i % 20));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_.SendRaw(1, burst));
  // 5 bursts of 400 frames.
  ASSERT_TRUE(receive_->WaitFor(2000));
  for (const Delivery& delivery : receive_->Get()) {
    ASSERT_EQ(delivery.kind, TransportInterface::NO_ERROR);
    EXPECT_EQ(delivery.header.size(), 6);
    // In each frame the message letter is the one after the header letter, for example b after a.
    // The check thus finds a header paired with another frame's message without relying on the
    // order of the deliveries.
    EXPECT_EQ(ViewBytes(delivery.message), std::string(6, ViewBytes(delivery.header)[0] + 1));
  }
  // The one operation left is the read waiting for the next frame; more would mean that two
  // receive loops run on the same connection.
  EXPECT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 1; }));
}

// Limits on what a peer can make the receive path do.

TEST_F(SocketTransportTest, AnOversizedMarkerFailsTheConnectionWithoutAllocating) {
  // Lowers the limit to 1048576 bytes, so that a marker just above it is easy to make.
  ConstantOverride<unsigned long> max_frame(&transportAsioMaxFrameSize, 1 << 20);
  auto transport = Connected();
  const auto statistics_before = pool_.pool()->GetStatistics();
  // The first marker announces segments that add up to 8606711805 bytes, more than 32 bits hold,
  // so the lengths have to be added in a wider type. The second, with 1048577 bytes, is a single
  // byte over the limit.
  const struct {
    uint32_t header_len, message_len, data_len;
  } markers[] = {{0xffffff, 0xffffffff, 0xffffffff}, {0, 0, (1 << 20) + 1}};
  for (const auto& marker : markers) {
    receive_->Clear();
    std::string bytes(12, '\0');
    RecordMarker(marker.header_len, marker.message_len, marker.data_len).Serialize(bytes.data());
    // Each round ends with a reconnect, so the number of accepted connections is also the number
    // of the newest one: 1 in the first round, 2 in the second. Only the marker is sent, as it
    // must be refused on its own.
    ASSERT_TRUE(server_.SendRaw(server_.accepted_connections(), bytes));
    ASSERT_TRUE(receive_->WaitFor(1));
    const Delivery failure = receive_->Get()[0];
    EXPECT_EQ(failure.kind, TransportInterface::BROKEN_FRAME);
    EXPECT_NE(failure.text.find("exceeds the maximum frame size of 1048576 bytes"),
              std::string::npos)
        << failure.text;
    // The receive loop has to be over before the log is checked for exactly one failure. The reset
    // further down then finds no pending read that would report once more.
    ASSERT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 0; }));
    EXPECT_EQ(receive_->size(), 1u);
    int64_t generation;
    transport->AsyncReset(&generation, [] {});
    Reconnect(transport.get(), generation);
  }
  // Only read chunks were taken from the pool: nothing of the announced sizes.
  const auto statistics_after = pool_.pool()->GetStatistics();
  // The comparison starts at the third row, as reading the markers itself takes chunks from the
  // pool. From there on no request may have been added, neither for the huge lengths nor for the
  // one just over the limit.
  for (size_t row = 2; row < statistics_after.size(); ++row) {
    EXPECT_EQ(statistics_after[row].requests, statistics_before[row].requests)
        << statistics_after[row].label;
  }
}

TEST_F(SocketTransportTest, APeerStoppingMidFrameFreesTheThreadAfterTheReceiveTimeout) {
  // Long enough for a frame that arrives normally, and short enough to wait out twice in the test.
  ConstantOverride<long> timeout(&transportAsioFrameReceiveTimeoutMs, 200);
  // One I/O thread: the connect of a second transport completes only if the thread comes free.
  service_ = std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 1);
  // Made after the service was replaced, so that this transport and its reconnects share the
  // single thread.
  auto transport = Connected();
  const std::string frame = RawFrame(6, 6, 10000);
  // The frame has 10024 bytes. Its first 5000 end inside the data segment, with 4976 of 10000 data
  // bytes there; its first 5 end inside the marker, before any length is known. The time-out has
  // to cover both waits.
  for (const std::string& partial : {frame.substr(0, 5000), frame.substr(0, 5)}) {
    receive_->Clear();
    ASSERT_TRUE(server_.SendRaw(server_.accepted_connections(), partial));
    ASSERT_TRUE(receive_->WaitFor(1));
    EXPECT_EQ(receive_->Get()[0].kind, TransportInterface::CONNECTION_FAILED);
    EXPECT_EQ(receive_->Get()[0].text, "Timed out receiving a frame");
    int64_t generation;
    transport->AsyncReset(&generation, [] {});
    // This is the actual proof that the thread is free: the connect has to complete on the only
    // I/O thread.
    Reconnect(transport.get(), generation);
  }
}

// A connection whose peer stops in the middle of a frame keeps no I/O thread: a second
// connection served by the only thread gets its frame long before the frame time-out.
TEST_F(SocketTransportTest, AStalledPeerDoesNotDelayAnotherConnectionOnTheSameThread) {
  // A minute, far above the waits below, so that the time-out cannot be what lets the second
  // connection through.
  ConstantOverride<long> timeout(&transportAsioFrameReceiveTimeoutMs, 60000);
  service_ = std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 1);
  auto stalled = Connected();
  LoopbackRpcServer other;
  other.Start();
  std::shared_ptr<Transport> healthy;
  ConnectTo(other, &healthy);
  ASSERT_TRUE(other.WaitForConnections(1));
  auto healthy_log = std::make_shared<ReceiveLog>();
  // Replaces the shared log so that the two connections can be told apart. Nothing has been sent
  // to this transport yet, so no delivery is lost to the old handler.
  healthy->SetReceiveHandler(RecordingHandler(healthy_log));

  const std::string frame = RawFrame(6, 6, 100000);
  // Half of a frame of 100024 bytes: the receive path knows the lengths and waits for the
  // remaining data.
  ASSERT_TRUE(server_.SendRaw(server_.accepted_connections(), frame.substr(0, 50000)));
  // Let the stalled connection's first part arrive and its receive step begin.
  EXPECT_FALSE(receive_->WaitFor(1, 100));
  ASSERT_TRUE(other.SendRaw(1, RawFrame(1, 2, 3)));
  // Five seconds at most, against the sixty of the frame time-out: a thread blocked by the stalled
  // peer would fail here.
  ASSERT_TRUE(healthy_log->WaitFor(1, 5000));
  EXPECT_EQ(healthy_log->Get()[0].kind, TransportInterface::NO_ERROR);
  // RawFrame starts at the letter a when none is given, so the three data bytes are all c.
  EXPECT_EQ(ViewBytes(healthy_log->Get()[0].data), "ccc");
  // The rest of the stalled frame completes it.
  ASSERT_TRUE(server_.SendRaw(server_.accepted_connections(), frame.substr(50000)));
  ASSERT_TRUE(receive_->WaitFor(1));
  EXPECT_EQ(receive_->Get()[0].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(ViewBytes(receive_->Get()[0].data), std::string(100000, 'c'));
  // Closed here because the server it talks to is a local of this test and is gone before TearDown
  // runs.
  healthy->AsyncClose([] {});
}

// Sending.

TEST_F(SocketTransportTest, ARequestRoundTripsThroughTheServer) {
  // Follows one call all the way: the request as framed by the library and read by the server,
  // then the answer as delivered to the receive handler.
  auto transport = Connected();
  Response response = Response::Success("", "response data");
  pbrpc::ServicePingResponse reply;
  reply.set_token("echo");
  response.final_part.message = reply.SerializeAsString();
  server_.AddRule(10001, 1, 0, response);

  auto sends = std::make_shared<EventLog<SendOutcome>>();
  transport->AsyncSendRequest({7}, {PingRequest(Target(server_.port()), 7, "ping", "request data")},
                              RecordingSendCallback(sends));
  // The send callback only says that the request was written. The answer comes separately, through
  // the receive handler, and is awaited below.
  ASSERT_TRUE(sends->WaitFor(1));
  EXPECT_EQ(sends->Get()[0].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(sends->Get()[0].call_ids, std::vector<uint32_t>{7});

  ASSERT_TRUE(server_.WaitForRequests(1));
  const RecordedRequest request = server_.requests()[0];
  EXPECT_TRUE(request.header_checksum_ok);
  EXPECT_TRUE(request.message_checksum_ok);
  EXPECT_EQ(request.call_id, 7u);
  EXPECT_EQ(request.interface_id, 10001u);
  // PingRequest makes the request id from the call id, 7 * 10.
  EXPECT_EQ(request.request_id, 70);
  EXPECT_EQ(request.data, "request data");
  pbrpc::ServicePingRequest sent;
  ASSERT_TRUE(sent.ParseFromString(request.message));
  EXPECT_EQ(sent.token(), "ping");

  ASSERT_TRUE(receive_->WaitFor(1));
  const Delivery delivery = receive_->Get()[0];
  pbrpc::RPCHeader header;
  std::string error;
  // Returns 0 when the response is accepted, and fills the header from which the call id is taken.
  ASSERT_EQ(
      rpc::ParseAndVerifyResponse(delivery.header, delivery.message, "server", &header, &error), 0)
      << error;
  EXPECT_EQ(header.call_id(), 7u);
  pbrpc::ServicePingResponse received;
  // In the message segment the serialized protobuf message starts after six leading bytes, which
  // have to be cut off before parsing.
  ASSERT_TRUE(received.ParseFromString(ViewBytes(delivery.message).substr(6)));
  EXPECT_EQ(received.token(), "echo");
  EXPECT_EQ(ViewBytes(delivery.data), "response data");
}

TEST_F(SocketTransportTest, ABatchCountsItsSegmentBytesWithoutMarkers) {
  LoopbackRpcServerOptions options;
  // The peer never reads, yet the write completes: the few kilobytes of this batch fit into the
  // socket buffers.
  options.accept_mode = AcceptMode::kAcceptNeverRead;
  LoopbackRpcServer server(options);
  server.Start();
  std::shared_ptr<Transport> transport;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(server, &transport));

  const auto target = Target(server.port());
  // Builds a frame with the given header, message and data lengths. The split comes after the 12
  // marker bytes, the header and the message, for call 2 at 12 + 46 + 6 = 64.
  const auto frame = [&](uint32_t call_id, uint32_t h, uint32_t m, uint32_t d) {
    const std::string whole = RawFrame(h, m, d);
    // The data segment travels as a view of its own, as request data does.
    return RawRequest(
        target, call_id,
        d == 0 ? std::vector<std::string>{whole}
               : std::vector<std::string>{whole.substr(0, 12 + h + m), whole.substr(12 + h + m)});
  };
  const int64_t tx_before = rpcClientBytesTx.Get();
  auto sends = std::make_shared<EventLog<SendOutcome>>();
  transport->AsyncSendRequest({1, 2, 3},
                              {frame(1, 46, 20, 0), frame(2, 46, 6, 4096), frame(3, 50, 30, 0)},
                              RecordingSendCallback(sends));
  ASSERT_TRUE(sends->WaitFor(1));
  EXPECT_EQ(sends->Get()[0].kind, TransportInterface::NO_ERROR) << sends->Get()[0].text;
  // One callback answers for the whole batch, with the call ids in the order given.
  EXPECT_EQ(sends->Get()[0].call_ids, (std::vector<uint32_t>{1, 2, 3}));
  // 66 bytes for the first frame, 4148 for the second and 80 for the third make 4294. The three
  // markers would add 36.
  EXPECT_EQ(rpcClientBytesTx.Get() - tx_before, 4294);
}

TEST_F(SocketTransportTest, SyncSendingRunsTheCallbackBeforeReturningAndTheDummyDoesNot) {
  auto transport = Connected();
  auto sends = std::make_shared<EventLog<SendOutcome>>();
  transport->SyncSendRequest({1}, {PingRequest(Target(server_.port()), 1, "sync")},
                             RecordingSendCallback(sends));
  // Deliberately no wait: the callback must have run by the time SyncSendRequest returns, and on
  // the calling thread, as the check below shows.
  ASSERT_EQ(sends->size(), 1u);
  EXPECT_EQ(sends->Get()[0].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(sends->Get()[0].thread, std::this_thread::get_id());

  // Built directly and not through MakeTransport, so it is not in transports_ and the test has to
  // close it itself.
  auto dummy =
      std::make_shared<rpc::TransportDummyImplementation>(service_, Target(server_.port()), 10);
  dummy->SetReceiveHandler(RecordingHandler(receive_));
  ConnectLog log;
  dummy->AsyncConnect(log.Callback(), log.Resolved(), 0);
  ASSERT_EQ(log.Wait().kind, TransportInterface::NO_ERROR);
  auto dummy_sends = std::make_shared<EventLog<SendOutcome>>();
  dummy->SyncSendRequest({2}, {PingRequest(Target(server_.port()), 2, "dummy")},
                         RecordingSendCallback(dummy_sends));
  // Here the wait is needed, as the dummy completes even a synchronous send on another thread.
  ASSERT_TRUE(dummy_sends->WaitFor(1));
  EXPECT_NE(dummy_sends->Get()[0].thread, std::this_thread::get_id());
  ASSERT_TRUE(server_.WaitForRequests(2));
  dummy->AsyncClose([] {});
}

// The write a reset aborts fails in the generation it was started in, not in the next one,
// however late its completion runs.
TEST_F(SocketTransportTest, AResetAbortsAPendingSend) {
  LoopbackRpcServerOptions options;
  options.accept_mode = AcceptMode::kAcceptNeverRead;
  LoopbackRpcServer server(options);
  server.Start();
  std::shared_ptr<Transport> transport;
  ASSERT_NO_FATAL_FAILURE(ConnectTo(server, &transport));
  // More than the socket buffers of both ends hold, so the write stays pending.
  const std::string big(64 << 20, 'x');
  // The 64 MiB piece belongs to no valid frame. That does not matter, as this server never reads
  // it.
  auto request = RawRequest(Target(server.port()), 1, {RawFrame(6, 6, 0), big});
  auto sends = std::make_shared<EventLog<SendOutcome>>();
  transport->AsyncSendRequest({1}, {request}, RecordingSendCallback(sends));
  // No callback within 50 ms shows that the write is really pending; otherwise the reset would
  // have nothing to abort.
  EXPECT_FALSE(sends->WaitFor(1, 50));
  int64_t generation;
  transport->AsyncReset(&generation, [] {});
  ASSERT_TRUE(sends->WaitFor(1));
  EXPECT_EQ(sends->Get()[0].kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(sends->Get()[0].text, "Connection failed while sending requests");
  // The failed send keeps generation 0 while the reset has already returned 1, so an owner can
  // tell it from a failure of the next connection.
  EXPECT_EQ(sends->Get()[0].generation, 0);
  EXPECT_EQ(generation, 1);

  // A send after the reset, on the fresh channel not connected yet, fails in the new generation.
  auto late = std::make_shared<EventLog<SendOutcome>>();
  transport->AsyncSendRequest({2}, {RawRequest(Target(server.port()), 2, {RawFrame(6, 6, 0)})},
                              RecordingSendCallback(late));
  ASSERT_TRUE(late->WaitFor(1));
  // Only that it fails is fixed here, not with which error.
  EXPECT_NE(late->Get()[0].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(late->Get()[0].generation, 1);
}

TEST_F(SocketTransportTest, AfterCloseSendsAndConnectsReportConnectionClosed) {
  auto transport = Connected();
  int closes = 0;
  // Both callbacks are counted right after the calls: a close runs its callback before it returns,
  // also when the transport is closed already.
  transport->AsyncClose([&] { ++closes; });
  transport->AsyncClose([&] { ++closes; });
  EXPECT_EQ(closes, 2);

  auto sends = std::make_shared<EventLog<SendOutcome>>();
  // Two call ids with only one request: the failure has to report the ids as they were passed,
  // without deriving them from the requests.
  transport->AsyncSendRequest({4, 5}, {PingRequest(Target(server_.port()), 4, "late")},
                              RecordingSendCallback(sends));
  // On a closed transport the callback runs inside the call, so there is nothing to wait for, and
  // no operation is left counted as outstanding.
  ASSERT_EQ(sends->size(), 1u);
  EXPECT_EQ(sends->Get()[0].call_ids, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(sends->Get()[0].kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(sends->Get()[0].text, "Connection closed");
  EXPECT_EQ(sends->Get()[0].generation, 0);
  EXPECT_EQ(transport->outstanding_operations(), 0);

  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  // The connect also fails inside the call, and before any address is looked up: the resolved hook
  // is not run.
  ASSERT_EQ(log.outcomes->size(), 1u);
  EXPECT_EQ(log.Wait().kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(log.Wait().text, "Connection closed");
  EXPECT_EQ(log.resolved->size(), 0u);

  EXPECT_EQ(transport->SendEmptyRPC().error(), "No socket");
  EXPECT_EQ(transport->GetRemoteAddress().error(), "No socket");
  EXPECT_EQ(transport->GetSecurityInformation().error(), "No socket");
}

TEST_F(SocketTransportTest, SendsAnEmptyFrame) {
  auto transport = Connected();
  EXPECT_TRUE(transport->SendEmptyRPC().has_value());
  // Polled, because the server reads the frame on its own time after the send has returned.
  EXPECT_TRUE(WaitUntil([&] { return server_.empty_frames() == 1; }));
}

TEST_F(SocketTransportTest, GettersDescribeTheConnection) {
  auto transport = MakeTransport(Target(server_.port()));
  // The target address is known without a connection, as it is just the host and port of the
  // descriptor; the endpoint getters fail until a connect has set it.
  EXPECT_EQ(transport->GetTargetAddress(), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(transport->GetEndpointAddress().error(), "No endpoint");
  EXPECT_EQ(transport->GetEndpointPort().error(), "No endpoint");
  EXPECT_FALSE(transport->IsRdma());
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  ASSERT_EQ(log.Wait().kind, TransportInterface::NO_ERROR);
  // The resolved hook runs once even though the host is an address and needs no lookup.
  EXPECT_EQ(log.resolved->size(), 1u);
  EXPECT_EQ(transport->GetEndpointAddress().value(), "127.0.0.1");
  EXPECT_EQ(transport->GetEndpointPort().value(), server_.port());
  EXPECT_EQ(transport->GetRemoteAddress().value(), "127.0.0.1");
  EXPECT_EQ(transport->GetRemotePort().value(), server_.port());
  EXPECT_EQ(transport->GetLocalAddress().value(), "127.0.0.1");
  EXPECT_GT(transport->GetLocalPort().value(), 0);
  EXPECT_GE(std::stoi(transport->GetNativeHandleText().value()), 0);
  EXPECT_EQ(transport->GetSecurityInformation().value().mode, ChannelSecurityMode::PLAINTEXT);
}

// Connecting.

// An address is its own result: with the context run by the test's own thread alone, the
// transport connects, receives and reports the end of the connection; the endpoint is the address
// as given.
TEST_F(SocketTransportTest, ConnectsToAnAddressOnAContextRunByTheCallersThread) {
  auto driven =
      std::make_shared<rpc::AsioService>(rpc::SSLOptions(), rpc::AsioService::kDrivenByCaller);
  asio::io_context& io_context = driven->GetIoContext();
  // Runs the context until `done` holds or 10 seconds have passed.
  const auto run_until = [&io_context](const std::function<bool()>& done) {
    // A limit on the whole wait, so that a missing completion fails the test instead of hanging
    // it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // An io_context that runs out of work stops, and further run calls then return at once.
      // Without the restart, handlers added later would not run.
      io_context.restart();
      // Short slices, so that the condition is looked at again soon even when no handler runs.
      io_context.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // Not in transports_: TearDown does not run this context, so the test has to close the transport
  // and drain it itself.
  auto transport = std::make_shared<Transport>(driven, Target(server_.port()), 10);
  transport->SetReceiveHandler(RecordingHandler(receive_));
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  // The connect's callback can only run inside run_until, on this very thread. A transport that
  // needed another thread to resolve the address or to connect would time out here.
  ASSERT_TRUE(run_until([&] { return log.outcomes->size() == 1; }));
  ASSERT_EQ(log.outcomes->Get()[0].kind, TransportInterface::NO_ERROR);
  EXPECT_EQ(log.resolved->size(), 1u);
  EXPECT_EQ(transport->GetEndpointAddress().value(), "127.0.0.1");
  EXPECT_EQ(transport->GetEndpointPort().value(), server_.port());
  // The server has threads of its own, so waiting for it does not need the context to run.
  ASSERT_TRUE(server_.WaitForConnections(1));
  ASSERT_TRUE(server_.SendRaw(1, RawFrame(10, 20, 18, 'a')));
  ASSERT_TRUE(run_until([&] { return receive_->size() == 1; }));
  EXPECT_EQ(ViewBytes(receive_->Get()[0].data), std::string(18, 'c'));
  server_.CloseConnections(CloseMode::kEof);
  ASSERT_TRUE(run_until([&] { return receive_->size() == 2; }));
  EXPECT_EQ(receive_->Get()[1].text, "Connection failed");
  EXPECT_EQ(transport->outstanding_operations(), 0);
  transport->AsyncClose([] {});
  // Queued completions may still hold the transport after the close. The context is run until the
  // last of them has let go, before the service is destroyed.
  std::weak_ptr<Transport> weak = transport;
  transport.reset();
  EXPECT_TRUE(run_until([&] { return weak.expired(); }));
  receive_->Clear();
}

TEST_F(SocketTransportTest, AClosedPortIsRefused) {
  LoopbackRpcServer closed;
  closed.Start();
  // Starting and stopping a server yields a port that was free a moment ago and on which nobody
  // listens any more.
  const uint16_t port = closed.port();
  closed.Stop();
  const int64_t samples_before = HistogramSamples(rpcClientTcpConnectLatency);
  auto transport = MakeTransport(Target(port));
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  const Outcome outcome = log.Wait();
  EXPECT_EQ(outcome.kind, TransportInterface::CONNECTION_FAILED);
  EXPECT_NE(outcome.text.find("refused"), std::string::npos) << outcome.text;
  // A refused attempt is a sample of the connect latency too, not only a successful one.
  EXPECT_EQ(HistogramSamples(rpcClientTcpConnectLatency) - samples_before, 1);
  EXPECT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 0; }));
  // Checked after the last operation has ended, so that a second outcome would have been seen.
  EXPECT_EQ(log.outcomes->size(), 1u);
}

TEST_F(SocketTransportTest, AListenerThatNeverAcceptsTimesOutAndAResetAbortsTheAttempt) {
  LoopbackRpcServerOptions options;
  options.accept_mode = AcceptMode::kNeverAccept;
  LoopbackRpcServer server(options);
  server.Start();
  const int64_t timed_out_before = rpcClientTimedOutConnecting.Get();
  // One second is the smallest whole number for this time-out; the wait below allows five for it
  // to fire.
  auto transport = MakeTransport(Target(server.port()), 1);
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  const Outcome timed_out = log.Wait(0, 5000);
  EXPECT_EQ(timed_out.kind, TransportInterface::CONNECT_TIMED_OUT);
  EXPECT_EQ(timed_out.text, "Connecting timed out");
  EXPECT_EQ(rpcClientTimedOutConnecting.Get() - timed_out_before, 1);
  int64_t generation;
  // The time-out leaves the attempt to be ended by its owner: the reset makes it report a second
  // time, through the same callback.
  transport->AsyncReset(&generation, [] {});
  const Outcome aborted = log.Wait(1);
  EXPECT_EQ(aborted.kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(aborted.text, "Connection aborted");
}

TEST_F(SocketTransportTest, AHostThatDoesNotResolveFails) {
  const int64_t samples_before = HistogramSamples(rpcClientDnsResolveLatency);
  // The .invalid top-level domain is reserved and does not resolve. The port is never used, as the
  // attempt ends at the lookup.
  auto transport = MakeTransport(Target(1, false, "no-such-host.invalid"));
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  const Outcome outcome = log.Wait();
  EXPECT_EQ(outcome.kind, TransportInterface::CONNECTION_FAILED);
  // The text is a fixed prefix followed by the reason. The check that it is longer than the prefix
  // keeps the reason from getting lost, without depending on the resolver's wording.
  EXPECT_EQ(outcome.text.rfind("Connection failed ", 0), 0u) << outcome.text;
  EXPECT_GT(outcome.text.size(), std::string("Connection failed ").size());
  EXPECT_EQ(log.resolved->size(), 0u);
  // A failed lookup counts as a sample as well.
  EXPECT_EQ(HistogramSamples(rpcClientDnsResolveLatency) - samples_before, 1);
}

TEST_F(SocketTransportTest, ACloseDuringTheAttemptEndsItWithConnectionClosedOnce) {
  auto transport = MakeTransport(Target(server_.port()));
  ConnectLog log;
  std::thread closer;
  // The resolved hook runs just before the connect starts. A close begun there waits for the
  // attempt, so the hook only lets it begin.
  transport->AsyncConnect(
      log.Callback(),
      [&] {
        // The close runs on a thread of its own, as it waits for the attempt that is running this
        // hook; called here directly, it would wait for itself.
        closer = std::thread([&] { transport->AsyncClose([] {}); });
        // The getter answers "No socket" once the close has taken effect, so the hook returns into
        // the connect only with the transport already marked as closed. An ASSERT in a lambda
        // leaves only the lambda.
        ASSERT_TRUE(
            WaitUntil([&] { return transport->GetSecurityInformation().error() == "No socket"; }));
      },
      0);
  const Outcome outcome = log.Wait();
  // The close returns only after the attempt is over, so after the join the counts below are
  // final.
  closer.join();
  EXPECT_EQ(outcome.kind, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(outcome.text, "Connection closed");
  EXPECT_EQ(transport->outstanding_operations(), 0);
  EXPECT_EQ(log.outcomes->size(), 1u);
  EXPECT_EQ(receive_->size(), 0u);
}

// TLS.

struct TlsCase {
  // One combination of server mode, client options and target flag, with the result expected from
  // the handshake.
  const char* name;
  TlsMode server_mode;
  // Passed as the last argument of SSLOptions. True lets both sides agree on whether to encrypt;
  // false is the authenticate mode.
  bool negotiate;
  bool target_requires_encryption;
  // Decides which of the two connection gauges must go up by one, and what the security
  // information says about the data.
  bool expect_encrypted;
  ChannelSecurityMode expect_mode;
};

// Uses the receive log, buffer pool and target helper of the base fixture, but each case makes its
// own server and service, as the TLS options belong to the service.
class SocketTransportTlsTest : public SocketTransportTest,
                               public ::testing::WithParamInterface<TlsCase> {};

TEST_P(SocketTransportTlsTest, CountsTheConnectionAndRoundTripsFrames) {
  const TlsCase& c = GetParam();
  InitializeOpenSsl();
  LoopbackRpcServerOptions options;
  options.tls = c.server_mode;
  LoopbackRpcServer server(options);
  server.Start();
  const rpc::SSLOptions ssl_options(true, "", "", "", "", "", "", server.ca_pem(), "", "", "",
                                    c.negotiate);
  auto service = std::make_shared<rpc::AsioService>(ssl_options, 2);
  auto transport =
      std::make_shared<Transport>(service, Target(server.port(), c.target_requires_encryption), 10);
  transport->SetReceiveHandler(RecordingHandler(receive_));

  const int64_t encrypted_before = rpcClientConnectionsEncrypted.Get();
  const int64_t plaintext_before = rpcClientConnectionsPlaintext.Get();
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  const Outcome outcome = log.Wait();
  ASSERT_EQ(outcome.kind, TransportInterface::NO_ERROR) << outcome.text;
  // Exactly one gauge moves. A TLS handshake alone does not count as encrypted: a connection that
  // goes on in plaintext afterwards is counted as plaintext.
  EXPECT_EQ(rpcClientConnectionsEncrypted.Get() - encrypted_before, c.expect_encrypted ? 1 : 0);
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get() - plaintext_before, c.expect_encrypted ? 0 : 1);
  const ChannelSecurityInformation security = transport->GetSecurityInformation().value();
  EXPECT_EQ(security.mode, c.expect_mode);
  EXPECT_EQ(security.data_encryption, c.expect_encrypted);
  // Cipher and peer certificate come from the handshake and are therefore present even in the
  // cases that continue without encryption.
  EXPECT_NE(security.transport_security.cipher, "");
  EXPECT_NE(security.transport_security.peer_cert.find("loopback rpc server"), std::string::npos)
      << security.transport_security.peer_cert;

  // Large enough to need several TLS records, which hold at most 16 KiB of data each, so the
  // receive path has to put the segment together from many reads.
  server.AddRule(10001, 1, 0, Response::Success("", std::string(100000, 'z')));
  auto sends = std::make_shared<EventLog<SendOutcome>>();
  transport->AsyncSendRequest({3}, {PingRequest(Target(server.port()), 3, "tls", "payload")},
                              RecordingSendCallback(sends));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_TRUE(server.requests()[0].message_checksum_ok);
  EXPECT_EQ(server.requests()[0].data, "payload");
  ASSERT_TRUE(receive_->WaitFor(1));
  EXPECT_EQ(receive_->Get()[0].kind, TransportInterface::NO_ERROR) << receive_->Get()[0].text;
  EXPECT_EQ(ViewBytes(receive_->Get()[0].data), std::string(100000, 'z'));

  transport->AsyncClose([] {});
  // The close takes the connection out of its gauge before it returns, so no wait is needed.
  EXPECT_EQ(rpcClientConnectionsEncrypted.Get(), encrypted_before);
  EXPECT_EQ(rpcClientConnectionsPlaintext.Get(), plaintext_before);
  receive_->Clear();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SocketTransportTlsTest,
    ::testing::Values(
        TlsCase{"NegotiatedWithoutEncryption", TlsMode::kNegotiate, true, false, false,
                ChannelSecurityMode::NEGOTIATE},
        TlsCase{"NegotiatedWithEncryption", TlsMode::kNegotiate, true, true, true,
                ChannelSecurityMode::NEGOTIATE},
        TlsCase{"AuthenticatedThenPlaintext", TlsMode::kAuthenticate, false, false, false,
                ChannelSecurityMode::AUTHENTICATE},
        // A target that requires encryption never continues in plaintext, in either mode.
        TlsCase{"AuthenticateModeButTargetRequiresEncryption", TlsMode::kEncrypt, false, true, true,
                ChannelSecurityMode::AUTHENTICATE}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

// The TLS session is used by one thread at a time: requests written from the caller's thread and
// keep-alives go out while an I/O thread reads 4 MiB answers, and every byte arrives intact.
TEST_F(SocketTransportTest, ATlsConnectionSendsWhileItReceivesLargeFrames) {
  InitializeOpenSsl();
  LoopbackRpcServerOptions options;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  server.Start();
  const std::string big(4 << 20, 'q');
  // Every fifth call is answered with 4 MiB, so that the answers are read while sends go out.
  const auto is_big = [](uint32_t call_id) { return call_id % 5 == 1; };
  // The answer depends only on the call id, so the number of large answers can be predicted below.
  server.SetHandler([&big, is_big](const RecordedRequest& request) {
    return is_big(request.call_id) ? Response::Success("", big) : Response::Success("", "small");
  });
  const rpc::SSLOptions ssl_options(true, "", "", "", "", "", "", server.ca_pem(), "", "", "",
                                    true);
  auto service = std::make_shared<rpc::AsioService>(ssl_options, 2);
  auto transport = std::make_shared<Transport>(service, Target(server.port(), true), 10);
  transport->SetReceiveHandler(RecordingHandler(receive_));
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  ASSERT_EQ(log.Wait().kind, TransportInterface::NO_ERROR);

  auto sends = std::make_shared<EventLog<SendOutcome>>();
  // Of the calls 1 to 40, those with remainder 1 modulo 5 get a large answer: 1, 6, 11 and so on
  // to 36, which makes eight, or 32 MiB in all.
  constexpr uint32_t kSends = 40;
  int expected_big = 0;
  for (uint32_t call_id = 1; call_id <= kSends; ++call_id) {
    if (is_big(call_id)) ++expected_big;
    // Sends from the test's thread while the I/O threads may be reading an answer, which is the
    // overlap this test is about.
    transport->SyncSendRequest(
        {call_id}, {PingRequest(Target(server.port()), call_id, "ping", std::string(3000, 'd'))},
        RecordingSendCallback(sends));
    // A keep-alive after each request adds a second kind of write that may meet a running read.
    EXPECT_TRUE(transport->SendEmptyRPC().has_value());
  }
  ASSERT_TRUE(sends->WaitFor(kSends));
  for (const SendOutcome& outcome : sends->Get()) {
    EXPECT_EQ(outcome.kind, TransportInterface::NO_ERROR) << outcome.text;
  }
  // The server reads a connection's next request only after writing the answer before it, and
  // eight 4 MiB answers through TLS take seconds on loaded cores.
  ASSERT_TRUE(server.WaitForRequests(kSends, 60000));
  // The server checks what it decrypts: records written out of order or mixed with one another
  // would show up here.
  EXPECT_EQ(server.checksum_errors(), 0);
  EXPECT_EQ(server.protocol_errors(), 0);
  ASSERT_TRUE(receive_->WaitFor(kSends, 30000));
  int big_frames = 0;
  for (const auto& received : receive_->Get()) {
    ASSERT_EQ(received.kind, TransportInterface::NO_ERROR) << received.text;
    const std::string data = ViewBytes(received.data);
    if (data.size() == big.size()) {
      ++big_frames;
      // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 4 MiB.
      EXPECT_TRUE(data == big);
    } else {
      EXPECT_EQ(data, "small");
    }
  }
  EXPECT_EQ(big_frames, expected_big);
  transport->AsyncClose([] {});
  // The deliveries hold pool buffers and the transport holds the service. Both are let go, and
  // completions get time to finish, so that the local service is dropped last and on this thread.
  receive_->Clear();
  transport.reset();
  WaitUntil([&] { return service.use_count() == 1; });
}

TEST_F(SocketTransportTest, AServerOfAnotherAuthorityFailsWithATlsError) {
  InitializeOpenSsl();
  LoopbackRpcServerOptions options;
  options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer server(options);
  server.Start();
  // Never started: only its CA certificate is used, which did not sign the certificate of the
  // server connected to.
  LoopbackRpcServer other_authority(options);
  const rpc::SSLOptions ssl_options(true, "", "", "", "", "", "", other_authority.ca_pem(), "", "",
                                    "", true);
  auto service = std::make_shared<rpc::AsioService>(ssl_options, 1);
  auto transport = std::make_shared<Transport>(service, Target(server.port(), true), 10);
  transport->SetReceiveHandler(RecordingHandler(receive_));
  ConnectLog log;
  transport->AsyncConnect(log.Callback(), log.Resolved(), 0);
  const Outcome outcome = log.Wait();
  // Reported as a TLS error and not as a failed connection, so that the owner can tell a refused
  // certificate from an unreachable peer. The text searched for below is OpenSSL's own.
  EXPECT_EQ(outcome.kind, TransportInterface::TLS_ERROR);
  EXPECT_NE(outcome.text.find("certificate verify failed"), std::string::npos) << outcome.text;
  transport->AsyncClose([] {});
}

}  // namespace
}  // namespace norvane::testing
