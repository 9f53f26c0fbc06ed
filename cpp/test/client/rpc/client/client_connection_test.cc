// The socket client's connection against the loopback RPC server: connecting and the announcing
// empty RPC, the gathered write, matching responses, interim responses, keep-alives, faults of
// the peer, resets with back-off, the periodic checks and endpoint events. The connection's I/O
// context runs on the test thread (IoDriver), so that handlers run one at a time between the
// test's steps.

#include "client/rpc/client/client_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/rpc/client/client.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/client/client_metrics.h"
#include "client/rpc/transport/transport_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/transport/transport_asio_implementation.h"
#include "pbrpc/RPC.pb.h"
#include "testing/rpc_client_test_util.h"
#include "test/client/log/logged_messages.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::rpc {
namespace {

using ::norvane::testing::CloseMode;
using ::norvane::testing::FinalResponseFrame;
using ::norvane::testing::LoggedMessages;
using ::norvane::testing::LoopbackRpcServer;
using ::norvane::testing::LoopbackRpcServerOptions;
using ::norvane::testing::Response;
using ::norvane::testing::ResponseFault;
using testing::Contains;
using testing::IoDriver;
using testing::Outcome;
using testing::ResponseFrame;
using testing::ScopedConstant;
using testing::TestCall;

// The connection takes its time-outs and back-off in nanoseconds, while the fake clock of the
// later tests is set in milliseconds. A value that crosses from one to the other is multiplied by
// 1000000.
constexpr int64_t kSecondNs = 1000000000;

// Each test gets a fresh server, monitor and I/O driver, so a dead mark or a rule set by one test
// is gone in the next. The client metrics live outside the fixture, which is why the tests read a
// metric first and then compare against that value plus a change.
class ClientConnectionTest : public ::testing::Test {
 protected:
  // The options are handed over here because the server takes them in its constructor. A fixture
  // that needs other options passes them through this constructor, since by SetUp the server
  // already exists.
  explicit ClientConnectionTest(LoopbackRpcServerOptions options = {}) : server_(options) {}

  // Target() and Address() ask the server for its port on each call, so tests build their calls
  // and connections after this has run.
  void SetUp() override { server_.Start(); }

  // Static and taking the server as an argument, so that it also serves the extra servers which
  // some tests start beside server_. The name given here comes back in DebugString() and is the
  // label under which time-outs are counted, so a change here breaks those expectations.
  static TargetDescriptor TargetOf(const LoopbackRpcServer& server, bool encrypted = false) {
    return TargetDescriptor("127.0.0.1", server.port(), "test-target", encrypted, false);
  }
  TargetDescriptor Target() const { return TargetOf(server_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // The client stays null in most tests. Those that look at responses for unknown requests pass
  // one that is tied to a MultiClient, because such call ids are registered there. Both durations
  // are in nanoseconds.
  std::shared_ptr<ClientConnection> MakeConnection(int64_t connect_timeout_ns = 5 * kSecondNs,
                                                   int64_t max_backoff_ns = 5 * kSecondNs,
                                                   Client* client = nullptr) {
    return std::make_shared<ClientConnection>(Target(), driver_.io_context(), connect_timeout_ns,
                                              max_backoff_ns, SSLOptions(), monitor_, client);
  }
  // A connection to `target` with a back-off of one second.
  std::shared_ptr<ClientConnection> MakeConnectionTo(const TargetDescriptor& target,
                                                     const SSLOptions& ssl_options = SSLOptions(),
                                                     Client* client = nullptr,
                                                     int64_t connect_timeout_ns = 5 * kSecondNs) {
    return std::make_shared<ClientConnection>(target, driver_.io_context(), connect_timeout_ns,
                                              kSecondNs, ssl_options, monitor_, client);
  }

  // Hands `call` to `connection` as the socket client does.
  static void Send(ClientConnection* connection, TestCall& call) {
    // RequestSent() comes before the request is handed over because EnqueueRequest() can finish
    // the call before it returns: a closed connection, a pending back-off or TLS material that
    // does not load fails it right there. After Send() a call may thus already be done.
    call.get()->RequestSent();
    connection->EnqueueRequest(call.get());
  }

  // Sends `call` and runs the connection until its callback has run; false when it does not.
  bool SendUntilDone(ClientConnection* connection, TestCall& call) {
    // Done means the final outcome. An interim response runs the callback too but does not end
    // this wait, so a streaming call is followed up to its finish or failure.
    Send(connection, call);
    return driver_.RunUntil([&] { return call.callback().done(); });
  }

  // Sends `calls` and runs the connection until every one of them is in flight; false when they
  // do not get there.
  bool SendUntilInFlight(ClientConnection* connection, std::initializer_list<TestCall*> calls) {
    // Read before the first send, so that calls already in flight are not counted. With 2 in
    // flight before and 3 calls handed over, the wait ends at exactly 5. The comparison is for
    // equality: a call answered before the others are written would keep the sum from being
    // reached, so callers use requests that the server leaves unanswered.
    const int64_t in_flight = rpcClientRpcsInFlight.Get();
    for (TestCall* call : calls) Send(connection, *call);
    const int64_t expected = in_flight + static_cast<int64_t>(calls.size());
    return driver_.RunUntil([&] { return rpcClientRpcsInFlight.Get() == expected; });
  }

  // Closes the connection and runs what is left of its handlers.
  void CloseAndDrain(const std::shared_ptr<ClientConnection>& connection) {
    // Close() fails whatever requests the connection still holds, and the drain then lets pending
    // handlers end while the pool, the monitor and the server still exist. Tests call this while
    // their TestCall objects are alive: a call declared after the connection is destroyed before
    // it, and the connection must not hold its request by then.
    connection->Close(pbrpc::NETWORK_ERROR, "test over");
    driver_.Drain();
  }

  // Connects by one answered request.
  void Connect(const std::shared_ptr<ClientConnection>& connection) {
    // Uses the default procedure, 1. Tests that want a request left unanswered put their rule on
    // procedure 2, so this call still gets its answer and the connection is up before the real
    // subject is sent.
    TestCall call(Target(), 999);
    Send(connection.get(), call);
    // A failed ASSERT returns from this helper only, and the calling test goes on. The test then
    // fails on its own later expectations as well.
    ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }));
    ASSERT_EQ(call.callback().last().kind, Outcome::kFinish);
  }

  // Declared first and so destroyed last, after the driver, the monitor and the server.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  LoopbackRpcServer server_;
  // Shared with the connections and clients under test. Tests use the same object from the
  // outside, to mark the endpoint dead before or during a connection and to see whether the
  // connection marked it.
  std::shared_ptr<EndpointMonitor> monitor_ = std::make_shared<EndpointMonitor>();
  IoDriver driver_;
};

TEST_F(ClientConnectionTest, StartsIdleAndUnconnected) {
  // These metrics count the whole process, so only the difference to the values read here says
  // anything about this connection.
  const int64_t idle = rpcClientConnectionState.Get(ClientConnection::IDLE);
  const int64_t connections = rpcNoConnections.Get();
  {
    // Creating a connection does not connect it: it is idle, has no local port and shows only the
    // configured address. The block ends its life without a Close(), which is allowed because no
    // request was handed over, and both counts must then be back at their old values.
    auto connection = MakeConnection();
    EXPECT_EQ(connection->state(), ClientConnection::IDLE);
    EXPECT_EQ(connection->DebugString(),
              "test-target(remote{" + Address() + "} local{unavailable} real_remote{unavailable})");
    EXPECT_EQ(connection->RemoteAddressText(), Address());
    EXPECT_EQ(connection->GetLocalPort().error(), "Not connected");
    EXPECT_EQ(rpcClientConnectionState.Get(ClientConnection::IDLE), idle + 1);
    EXPECT_EQ(rpcNoConnections.Get(), connections + 1);
  }
  EXPECT_EQ(rpcClientConnectionState.Get(ClientConnection::IDLE), idle);
  EXPECT_EQ(rpcNoConnections.Get(), connections);
}

TEST_F(ClientConnectionTest, RequestsQueuedWhileConnectingGoOutInOneWriteAfterTheEmptyRpc) {
  auto connection = MakeConnection();
  std::vector<std::unique_ptr<TestCall>> calls;
  for (uint32_t call_id = 1; call_id <= 5; ++call_id) {
    calls.push_back(std::make_unique<TestCall>(Target(), call_id));
  }
  const int64_t sent = rpcClientRpcSent.Get();
  const int64_t ready = rpcClientRpcsReadyForSend.Get();
  const int64_t in_flight = rpcClientRpcsInFlight.Get();
  const int64_t attempts = rpcClientConnectionAttempts.Get();
  // Nothing runs on the I/O context between these sends. The first one starts the connect and the
  // other four only join the queue, which is why there is one attempt but five requests ready for
  // sending.
  for (auto& call : calls) Send(connection.get(), *call);
  EXPECT_EQ(connection->state(), ClientConnection::CONNECTING);
  EXPECT_EQ(rpcClientConnectionAttempts.Get(), attempts + 1);
  EXPECT_EQ(rpcClientRpcsReadyForSend.Get(), ready + 5);

  // The connect's completion announces the connection and writes all five at once. The socket
  // takes the small batch whole, so the write completes right there, with no asynchronous write
  // left outstanding.
  ASSERT_TRUE(
      driver_.RunUntil([&] { return connection->state() != ClientConnection::CONNECTING; }));
  EXPECT_EQ(connection->state(), ClientConnection::IDLE);
  EXPECT_EQ(rpcClientRpcSent.Get(), sent + 5);

  // The write's completion moves all five from ready to in flight. The handler that completed
  // the write may have read answers that had already come (a loaded machine gives the server the
  // time): those calls have finished and are no longer in flight.
  const int64_t finished = std::count_if(calls.begin(), calls.end(),
                                         [](const auto& call) { return call->callback().done(); });
  // The sum holds however many answers were read in the same handler. With 2 calls already
  // finished, 3 are still in flight, and 3 + 2 gives the 5 that were written.
  EXPECT_EQ(rpcClientRpcsInFlight.Get() + finished, in_flight + 5);
  EXPECT_EQ(rpcClientRpcsReadyForSend.Get(), ready);

  ASSERT_TRUE(driver_.RunUntil([&] {
    return std::all_of(calls.begin(), calls.end(),
                       [](const auto& call) { return call->callback().done(); });
  }));
  for (auto& call : calls) EXPECT_EQ(call->callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(rpcClientRpcsInFlight.Get(), in_flight);
  // The announcing empty RPC is counted apart from the requests, so the list below holds just the
  // five calls. They must come in the order in which they were queued, all on the server's first
  // connection.
  EXPECT_EQ(server_.empty_frames(), 1);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(requests[i].call_id, i + 1);
    EXPECT_EQ(requests[i].connection, 1u);
    EXPECT_TRUE(requests[i].header_checksum_ok && requests[i].message_checksum_ok);
  }
  EXPECT_EQ(connection->state(), ClientConnection::IDLE);
  // The real remote address and the file handle appear only once the socket is connected; before
  // that the text says unavailable. Another test takes the descriptor out of this same text, so
  // its form matters there too.
  EXPECT_NE(connection->DebugString().find(" real_remote{" + Address() + "} filehandle{"),
            std::string::npos);
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, DeliversMessageAndDataAndKeepsTheConnection) {
  server_.AddRule(30004, 7, 0, Response::Success("reply-message", "reply-data"));
  auto connection = MakeConnection();
  // The second round starts after the first has been answered and must find the connection still
  // usable. The server therefore sees two requests but has accepted only one connection.
  for (uint32_t call_id : {11u, 12u}) {
    TestCall call(Target(), call_id, 0, 7, /*data_size=*/1000);
    Send(connection.get(), call);
    ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }));
    const Outcome& outcome = call.callback().last();
    ASSERT_EQ(outcome.kind, Outcome::kFinish);
    // The message section keeps its 6-byte checksum record.
    EXPECT_EQ(outcome.message.substr(6), "reply-message");
    EXPECT_EQ(outcome.data, "reply-data");
  }
  EXPECT_EQ(server_.accepted_connections(), 1u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // TestCall fills its data with the letter 'd', so content and length are checked in one
  // comparison.
  EXPECT_EQ(requests[0].data, std::string(1000, 'd'));
  CloseAndDrain(connection);
}

// A request and an answer larger than the socket buffers: the write goes out in part at once and
// the rest asynchronously, the answer is read in part at once and the rest asynchronously, and
// every byte arrives in its place.
TEST_F(ClientConnectionTest, RequestsAndAnswersLargerThanTheSocketBuffersArriveWhole) {
  // 24 MiB, or 25165824 bytes, in each direction.
  constexpr int64_t kSize = 24 << 20;
  std::string reply_data(kSize, '\0');
  // The pattern repeats every 251 bytes, which is no power of two, so a block that lands at the
  // wrong offset is noticed. The byte at offset 4096 is 4096 * 7 % 251 = 58, while the one at
  // offset 0 is 0. A constant filler would hide a shift.
  for (int64_t i = 0; i < kSize; ++i) reply_data[i] = static_cast<char>(i * 7 % 251);
  server_.AddRule(30004, 7, 0, Response::Success("reply-message", reply_data));
  auto connection = MakeConnection();
  TestCall call(Target(), 31, 0, 7, /*data_size=*/kSize);
  Send(connection.get(), call);
  ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }, 60000));
  const Outcome& outcome = call.callback().last();
  ASSERT_EQ(outcome.kind, Outcome::kFinish);
  EXPECT_EQ(outcome.message.substr(6), "reply-message");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, 24 MiB each, when they
  // differ.
  EXPECT_TRUE(outcome.data == reply_data);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].header_checksum_ok && requests[0].message_checksum_ok);
  EXPECT_TRUE(requests[0].data == std::string(kSize, 'd'));
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, InterimResponsesThenFinishCountOneStreamingCall) {
  Response response = Response::Success("final");
  response.interim = {{"first", ""}, {"second", ""}};
  server_.AddRule(30004, 1, 0, response);
  auto connection = MakeConnection();
  const int64_t streaming = rpcClientStreamingRpcsInFlight.Get();
  const int64_t interim = rpcClientInterimResponses.Get();
  TestCall call(Target(), 21);
  // Each entry is the streaming gauge as the callback sees it. The first interim callback still
  // sees 0, since the gauge goes up only after it; the second sees 1; the final one sees 0 again,
  // since the gauge is lowered before the call is finished. Moving either update to the other side
  // of the callback changes this list.
  std::vector<int64_t> streaming_seen;
  call.callback().on_outcome = [&](const Outcome&) {
    streaming_seen.push_back(rpcClientStreamingRpcsInFlight.Get() - streaming);
  };
  ASSERT_TRUE(SendUntilDone(connection.get(), call));

  const auto outcomes = call.callback().outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].kind, Outcome::kInterim);
  EXPECT_EQ(outcomes[0].message.substr(6), "first");
  EXPECT_EQ(outcomes[1].kind, Outcome::kInterim);
  EXPECT_EQ(outcomes[1].message.substr(6), "second");
  EXPECT_EQ(outcomes[2].kind, Outcome::kFinish);
  EXPECT_EQ(outcomes[2].message.substr(6), "final");
  // Up by one after the first interim response, down at the end.
  EXPECT_EQ(streaming_seen, (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(rpcClientInterimResponses.Get(), interim + 2);
  // The flag stays set on the request after the finish. The time-out check treats a stream that
  // has had an interim response differently from other calls.
  EXPECT_TRUE(call.get()->interim_response_received());
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AnErrorResponseFailsTheRequestWithoutFinish) {
  server_.AddRule(30004, 1, 0,
                  Response::Error(pbrpc::ERRNO, "no such file", pbrpc::POSIX_ERROR_ENOENT));
  auto connection = MakeConnection();
  TestCall call(Target(), 31);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  // An error response is a complete answer: the callback runs once, as a failure, with the
  // server's error type and text passed through unchanged. It says nothing about the connection,
  // which therefore stays usable.
  ASSERT_EQ(call.callback().count(), 1u);
  EXPECT_EQ(call.callback().last().kind, Outcome::kFailed);
  EXPECT_EQ(call.callback().last().error_type, pbrpc::ERRNO);
  EXPECT_EQ(call.callback().last().error_message, "no such file");
  // The connection stays up.
  EXPECT_EQ(connection->state(), ClientConnection::IDLE);
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AnHttpReplyResetsTheConnection) {
  server_.AddRule(30004, 1, 0, Response::Fault(ResponseFault::kHttp400));
  auto connection = MakeConnection();
  const int64_t dropped = rpcClientDroppedConnections.Get();
  // Created before the call is sent, so that the line logged during the reset falls within its
  // lifetime.
  LoggedMessages logged;
  TestCall call(Target(), 41);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().kind, Outcome::kFailed);
  // The message is checked in pieces. Calling rfind with position 0 can match only at the very
  // start, so it tests a prefix; the text that follows "v72," up to the hint about HTTP is left
  // open.
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  // "HTTP" read as a marker: version 'H'.
  EXPECT_EQ(call.callback().last().error_message.rfind(
                "could not read record marker in response from '" + Address() +
                    "': unsupported record marker version 72 (v72,",
                0),
            0u)
      << call.callback().last().error_message;
  EXPECT_NE(call.callback().last().error_message.find(", HTTP protocol detected"),
            std::string::npos);
  EXPECT_TRUE(Contains(logged.Get(),
                       "Invalid record marker received, closing connection to server. HTTP "
                       "protocol detected: probably talking to wrong port."));
  // An established connection was lost, so it counts as dropped. The state shows that the
  // connection object survives and may connect again once its back-off has passed.
  EXPECT_EQ(rpcClientDroppedConnections.Get(), dropped + 1);
  EXPECT_EQ(connection->state(), ClientConnection::WAIT_FOR_RECONNECT);
  CloseAndDrain(connection);
}

// One way in which the peer can break a frame and what must come of it. Only a part of the message
// is given because the full text contains the server's port, which is known only at run time.
struct FaultCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and may hold only
  // letters, digits and underscores.
  std::string name;
  ResponseFault fault;
  pbrpc::ErrorType error_type;
  std::string message_part;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FaultCase& fault_case, std::ostream* os) {
  *os << fault_case.name;
}

// The server and connection helpers come from the plain fixture; the second base only adds
// GetParam(). Each parameter runs with its own server and connection.
class ClientConnectionFaultTest : public ClientConnectionTest,
                                  public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ClientConnectionFaultTest, ResetsAndFailsTheRequest) {
  server_.AddRule(30004, 1, 0, Response::Fault(GetParam().fault));
  auto connection = MakeConnection();
  TestCall call(Target(), 51);
  // Goes to procedure 2, which is set to leave its requests unanswered. The faulty answer belongs
  // to procedure 1, so this call can end only through the reset.
  TestCall queued(Target(), 52, 0, 2);
  server_.AddRule(30004, 2, 0, Response::Never());
  // Sent ahead of the faulty call, so that it is already on the connection when the broken frame
  // is read. It must then fail with the very same message, and without any further run of the
  // context after the first call is done.
  Send(connection.get(), queued);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().kind, Outcome::kFailed);
  EXPECT_EQ(call.callback().last().error_type, GetParam().error_type);
  EXPECT_NE(call.callback().last().error_message.find(GetParam().message_part), std::string::npos)
      << call.callback().last().error_message;
  // A broken frame of the peer: counted by the connection, and the calls it failed know it
  // (their retries treat such a peer as down).
  EXPECT_EQ(connection->broken_frames(), 1);
  EXPECT_TRUE(call.get()->failed_on_broken_frame());
  // The reset fails the other request of the connection the same way.
  ASSERT_TRUE(queued.callback().done());
  EXPECT_EQ(queued.callback().last().error_message, call.callback().last().error_message);
  EXPECT_TRUE(queued.get()->failed_on_broken_frame());
  EXPECT_EQ(connection->state(), ClientConnection::WAIT_FOR_RECONNECT);
  CloseAndDrain(connection);
}

// MarkerVersion and MarkerVersionNamed provoke the same fault and look at two parts of one
// message, with the address and port between them. The two checksum cases expect
// RPC_CHECKSUM_ERROR; the other faults are reported as NETWORK_ERROR.
INSTANTIATE_TEST_SUITE_P(
    PeerFaults, ClientConnectionFaultTest,
    ::testing::Values(FaultCase{"BadHeaderChecksum", ResponseFault::kBadHeaderChecksum,
                                pbrpc::RPC_CHECKSUM_ERROR, "', closing connection"},
                      FaultCase{"BadMessageChecksum", ResponseFault::kBadMessageChecksum,
                                pbrpc::RPC_CHECKSUM_ERROR, "', closing connection"},
                      // Segments shorter than a checksum record: the header does not parse.
                      FaultCase{"ShortSegments", ResponseFault::kShortSegments,
                                pbrpc::NETWORK_ERROR, "', closing connection"},
                      FaultCase{"UnparsableHeader", ResponseFault::kUnparsableHeader,
                                pbrpc::NETWORK_ERROR, "', closing connection"},
                      FaultCase{"MarkerVersion", ResponseFault::kMarkerVersion,
                                pbrpc::NETWORK_ERROR,
                                "record marker in response from '127.0.0.1:"},
                      FaultCase{"MarkerVersionNamed", ResponseFault::kMarkerVersion,
                                pbrpc::NETWORK_ERROR,
                                "': unsupported record marker version 1 (v1,"},
                      // Only the empty frame is a keep-alive.
                      FaultCase{"HeaderlessMessage", ResponseFault::kHeaderlessMessage,
                                pbrpc::NETWORK_ERROR, "received garbage header from '"},
                      // The lengths come from the peer: nothing is allocated for them.
                      FaultCase{"OversizedMarker", ResponseFault::kOversizedMarker,
                                pbrpc::NETWORK_ERROR, "exceeds the maximum frame size of"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(ClientConnectionTest, AResponseOfTheWrongMessageTypeFailsItsCall) {
  const struct {
    ResponseFault fault;
    std::string problem;
  } cases[] = {
      {ResponseFault::kErrorWithoutErrorResponse,
       "is marked RPC_RESPONSE_ERROR but carries no error_response"},
      {ResponseFault::kRequestMessageType, "is marked RPC_REQUEST"},
  };
  // One connection serves both cases. The second can succeed only if the first failure really left
  // the connection up, which is the point of the test.
  auto connection = MakeConnection();
  uint32_t call_id = 71;
  for (const auto& c : cases) {
    server_.AddRule(30004, call_id, 0, Response::Fault(c.fault));
    // The call id also serves as the procedure number, so each rule matches only its own call:
    // call 71 meets the rule for procedure 71, call 72 the one for 72.
    TestCall call(Target(), call_id, 0, call_id);
    Send(connection.get(), call);
    ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); })) << c.problem;
    EXPECT_EQ(call.callback().last().kind, Outcome::kFailed) << c.problem;
    EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR) << c.problem;
    EXPECT_EQ(call.callback().last().error_message,
              "response for call id " + std::to_string(call_id) + " from '" + Address() + "' " +
                  c.problem);
    // Only the call fails: the connection stays.
    EXPECT_EQ(connection->state(), ClientConnection::IDLE) << c.problem;
    ++call_id;
  }
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AFrameAboveTheTransportMaximumIsRefused) {
  // Lowers the process-wide limit for the scope of this test. The answer carries 2000 bytes of
  // data and is over the limit of 1000, while the small request and the empty RPC stay below it.
  const ScopedConstant<unsigned long> max_frame_size(&transportAsioMaxFrameSize, 1000);
  server_.AddRule(30004, 1, 0, Response::Success("", std::string(2000, 'x')));
  auto connection = MakeConnection();
  TestCall call(Target(), 61);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_NE(call.callback().last().error_message.find("could not read response from '" + Address() +
                                                      "': frame of "),
            std::string::npos);
  EXPECT_NE(call.callback().last().error_message.find("maximum frame size of 1000 bytes"),
            std::string::npos);
  CloseAndDrain(connection);
}

// Server with periodic keep-alive frames. The options have to reach the server's constructor,
// hence a fixture of its own rather than a setting inside the test.
class ClientConnectionKeepAliveTest : public ClientConnectionTest {
 protected:
  // Options() is called before the base class has been constructed, so it has to be static and may
  // not touch any member.
  ClientConnectionKeepAliveTest() : ClientConnectionTest(Options()) {}
  static LoopbackRpcServerOptions Options() {
    LoopbackRpcServerOptions options;
    // Short, because the test waits in real time: two keep-alives take roughly 40 ms.
    options.keep_alive_interval_ms = 20;
    return options;
  }
};

TEST_F(ClientConnectionKeepAliveTest, ServerKeepAlivesAreCountedAndReadingContinues) {
  auto connection = MakeConnection();
  Connect(connection);
  // Read after the connect, so only keep-alives that arrive on the established connection count.
  // The wait asks for at least two, since more may come in before the condition is looked at
  // again.
  const int64_t keep_alives = rpcClientKeepAliveReceived.Get();
  ASSERT_TRUE(
      driver_.RunUntil([&] { return rpcClientKeepAliveReceived.Get() >= keep_alives + 2; }));
  EXPECT_EQ(connection->state(), ClientConnection::IDLE);
  // A keep-alive has no call to complete. A normal call afterwards shows that the reader went on
  // to the next frame and still matches responses.
  TestCall call(Target(), 71);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AnEncryptedTargetTravelsOverTls) {
  LoopbackRpcServerOptions options;
  options.tls = ::norvane::testing::TlsMode::kEncrypt;
  LoopbackRpcServer tls_server(options);
  tls_server.Start();
  // The server's CA goes in as PEM text, in the eighth argument. The second argument takes a path
  // instead, as the test with the file that cannot be loaded shows.
  const SSLOptions ssl_options(true, "", "", "", "", "", "", tls_server.ca_pem(), "", "", "",
                               false);
  const TargetDescriptor target = TargetOf(tls_server, /*encrypted=*/true);
  auto connection = MakeConnectionTo(target, ssl_options);
  TestCall call(target, 251);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
  ASSERT_EQ(tls_server.requests().size(), 1u);
  EXPECT_EQ(tls_server.requests()[0].call_id, 251u);
  CloseAndDrain(connection);
}

// Requests and responses are small writes answered by the peer: with Nagle's algorithm a request
// written behind an unacknowledged one would wait for the peer's delayed acknowledgement.
TEST_F(ClientConnectionTest, PlainAndTlsConnectionsSendWithoutNagleDelay) {
  LoopbackRpcServerOptions tls_options;
  tls_options.tls = ::norvane::testing::TlsMode::kEncrypt;
  LoopbackRpcServer tls_server(tls_options);
  tls_server.Start();
  const SSLOptions tls(true, "", "", "", "", "", "", tls_server.ca_pem(), "", "", "", false);
  struct Case {
    const char* name;
    TargetDescriptor target;
    SSLOptions ssl_options;
  };
  for (const Case& c : {Case{"plain", Target(), SSLOptions()},
                        Case{"tls", TargetOf(tls_server, /*encrypted=*/true), tls}}) {
    SCOPED_TRACE(c.name);
    // The same check runs over both transports, since TLS wraps the socket and the option has to
    // reach the TCP socket beneath it.
    auto connection = MakeConnectionTo(c.target, c.ssl_options);
    TestCall call(c.target, 252);
    ASSERT_TRUE(SendUntilDone(connection.get(), call));
    ASSERT_EQ(call.callback().last().kind, Outcome::kFinish);
    // Taken while the connection is open. After a close the text no longer carries a handle, and
    // the descriptor would not belong to this socket.
    const std::string text = connection->DebugString();
    const size_t at = text.find("filehandle{");
    ASSERT_NE(at, std::string::npos) << text;
    // std::stoi stops at the first character that is not a digit, so the text "12}..." after the
    // brace yields 12.
    const int fd = std::stoi(text.substr(at + std::string("filehandle{").size()));
    // Starts at 0, so the value checked below comes from the kernel. Any value other than 0 means
    // the option is on.
    int no_delay = 0;
    socklen_t size = sizeof(no_delay);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
    CloseAndDrain(connection);
  }
}

TEST_F(ClientConnectionTest, TlsMaterialThatCannotBeLoadedFailsTheRequest) {
  const SSLOptions ssl_options(true, "/nonexistent/ca.pem", "", "", "", "", "", "", "", "", "",
                               false);
  // The target itself is not marked as encrypted. The options alone bring the TLS set-up into
  // play, and it fails on the missing file.
  auto connection = MakeConnectionTo(Target(), ssl_options);
  TestCall call(Target(), 261);
  Send(connection.get(), call);
  // Checked without running the context: the set-up fails inside Send(), before any socket is
  // connected. That is also why the server has accepted nothing.
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::AUTH_FAILED);
  EXPECT_EQ(call.callback().last().error_message,
            "Could not set up TLS for host '" + Address() + "'");
  EXPECT_EQ(connection->state(), ClientConnection::WAIT_FOR_RECONNECT);
  EXPECT_EQ(server_.accepted_connections(), 0u);
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, ConnectRefusedResetsWithoutMarkingTheEndpointDead) {
  // The port stays known after the stop, so the connection aims at an address where nothing
  // listens any more and the system refuses it at once.
  server_.Stop();
  auto connection = MakeConnection();
  TestCall call(Target(), 81);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call.callback().last().error_message,
            "Could not connect to host '" + Address() + "': Connection refused");
  EXPECT_EQ(connection->state(), ClientConnection::WAIT_FOR_RECONNECT);
  // A refusal is an answer from a reachable host. Only a connect that gets no answer in time marks
  // the endpoint dead, as the next test shows; marking it here would make later requests fail
  // early for a server that is merely restarting.
  EXPECT_FALSE(monitor_->IsDead("127.0.0.1", server_.port()));
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AConnectThatHangsTimesOutAndMarksTheEndpointDead) {
  LoopbackRpcServerOptions options;
  options.accept_mode = ::norvane::testing::AcceptMode::kNeverAccept;
  LoopbackRpcServer hanging(options);
  hanging.Start();
  const TargetDescriptor target = TargetOf(hanging);
  // 0.1 s. This test runs on the real clock, so it lasts at least that long.
  auto connection = MakeConnectionTo(target, SSLOptions(), nullptr,
                                     /*connect_timeout_ns=*/100000000);
  const int64_t timed_out = rpcClientTimedOutConnecting.Get();
  TestCall call(target, 91);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().error_message,
            "connecting to '127.0.0.1:" + std::to_string(hanging.port()) + "' timed out");
  EXPECT_EQ(rpcClientTimedOutConnecting.Get(), timed_out + 1);
  EXPECT_TRUE(monitor_->IsDead("127.0.0.1", hanging.port()));
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, RequestsFailWhileTheEndpointIsKnownDeadButTheConnectGoesOn) {
  // The endpoint is marked before the connection exists. The connection is thus not reset by an
  // event but finds the mark when the request comes in, fails that request at once and keeps
  // connecting.
  monitor_->GetAndSubscribe("127.0.0.1", server_.port(), this, {})->MarkDead();
  auto connection = MakeConnection();
  TestCall call(Target(), 101);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  EXPECT_EQ(call.callback().last().error_message,
            "Endpoint " + Address() + " is probably dead, aborting to avoid connect timeout");
  // The connection reaching the endpoint proves it alive.
  ASSERT_TRUE(driver_.RunUntil([&] { return connection->state() == ClientConnection::IDLE; }));
  EXPECT_FALSE(monitor_->IsDead("127.0.0.1", server_.port()));
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AWriteEndedByAResetFailsItsRequestsAsFailedDuringSend) {
  LoopbackRpcServerOptions options;
  options.accept_mode = ::norvane::testing::AcceptMode::kAcceptNeverRead;
  LoopbackRpcServer stalled(options);
  stalled.Start();
  const TargetDescriptor target = TargetOf(stalled);
  auto connection = MakeConnectionTo(target);
  // More than the socket buffers hold: the write stays outstanding.
  TestCall big(target, 111, 0, 1, /*data_size=*/32 << 20);
  Send(connection.get(), big);
  ASSERT_TRUE(driver_.RunUntil([&] { return connection->state() == ClientConnection::ACTIVE; }));
  // Runs whatever is ready once more. If the state is still ACTIVE afterwards, the socket buffers
  // are full and the write is really stuck, not just between two steps.
  driver_.Poll();
  ASSERT_EQ(connection->state(), ClientConnection::ACTIVE);
  TestCall queued(target, 112);
  // Joins the queue behind the outstanding write. From here on the connection holds two kinds of
  // request, one being written and one waiting, and the reset treats them differently.
  Send(connection.get(), queued);

  const int64_t dropped = rpcClientDroppedConnections.Get();
  // The waiting request is failed inside this call, with the reason given here. The one being
  // written belongs to the write operation and is failed by that operation's completion, which
  // needs a run of the context; hence its later end and its different message.
  connection->ResetConnection(pbrpc::NETWORK_ERROR, "test reset");
  ASSERT_TRUE(queued.callback().done());
  EXPECT_EQ(queued.callback().last().error_message, "test reset");
  EXPECT_FALSE(big.callback().done());
  ASSERT_TRUE(driver_.RunUntil([&] { return big.callback().done(); }));
  EXPECT_EQ(big.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(big.callback().last().error_message, "Failed during send");
  EXPECT_EQ(rpcClientDroppedConnections.Get(), dropped + 1);
  CloseAndDrain(connection);
}

// A response the peer sends for a request still queued on the connection resets it.
TEST_F(ClientConnectionTest, AResponseForARequestNotWrittenYetResets) {
  LoopbackRpcServerOptions options;
  options.accept_mode = ::norvane::testing::AcceptMode::kAcceptNeverRead;
  LoopbackRpcServer stalled(options);
  stalled.Start();
  const TargetDescriptor target = TargetOf(stalled);
  // Both are declared before the connection, which receives a plain pointer to the client. They
  // are destroyed after it.
  MultiClient multi_client(5, 10, 60, SSLOptions());
  Client client(5, 10, 60, SSLOptions(), "test-client", monitor_, &multi_client);
  auto connection = MakeConnectionTo(target, SSLOptions(), &client);
  TestCall big(target, 121, 0, 1, /*data_size=*/32 << 20);
  Send(connection.get(), big);
  ASSERT_TRUE(driver_.RunUntil([&] { return connection->state() == ClientConnection::ACTIVE; }));
  TestCall queued(target, 122);
  Send(connection.get(), queued);
  // The raw bytes are addressed to the server's connection number 1, which must exist on the
  // server's side first. The client's own state does not prove that.
  ASSERT_TRUE(stalled.WaitForConnections(1));
  // Answers call 122, which is still waiting behind the 32 MiB write. No request with that id has
  // been sent, so the response counts as one for an unknown request and the connection is reset.
  ASSERT_TRUE(stalled.SendRaw(1, ResponseFrame(122)));

  // Waits for the large call because it ends last, with the completion of its write. The reset has
  // failed the waiting one before that, so no second wait is needed.
  ASSERT_TRUE(driver_.RunUntil([&] { return big.callback().done(); }));
  ASSERT_TRUE(queued.callback().done());
  // Exactly one outcome: both the reset and the end of the write deal with this request, but its
  // callback may run only once.
  EXPECT_EQ(big.callback().count(), 1u);
  EXPECT_EQ(big.callback().last().error_message, "Failed during send");
  EXPECT_EQ(queued.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_NE(queued.callback().last().error_message.find(
                "Received response 122 for unknown request from "),
            std::string::npos)
      << queued.callback().last().error_message;
  CloseAndDrain(connection);
}

// A server may answer a request of a batch before the whole batch is written (it has read that
// request). The answer completes the request, and its owner may release it at once: the write
// keeps its own references to the bytes it still sends.
TEST_F(ClientConnectionTest, AResponseForARequestOfTheBatchBeingWrittenCompletesIt) {
  LoopbackRpcServerOptions options;
  options.accept_mode = ::norvane::testing::AcceptMode::kAcceptNeverRead;
  LoopbackRpcServer stalled(options);
  stalled.Start();
  const TargetDescriptor target = TargetOf(stalled);
  MultiClient multi_client(5, 10, 60, SSLOptions());
  Client client(5, 10, 60, SSLOptions(), "test-client", monitor_, &multi_client);
  auto connection = MakeConnectionTo(target, SSLOptions(), &client);
  // Held by pointer so that the test can destroy the call in the middle of its own write.
  auto big = std::make_unique<TestCall>(target, 121, 0, 1, /*data_size=*/32 << 20);
  Send(connection.get(), *big);
  ASSERT_TRUE(driver_.RunUntil([&] { return connection->state() == ClientConnection::ACTIVE; }));
  TestCall queued(target, 122);
  Send(connection.get(), queued);
  ASSERT_TRUE(stalled.WaitForConnections(1));
  // Answers the call whose bytes are still going out. Unlike a call that is only queued, it counts
  // as known, so the answer completes it and the connection goes on.
  ASSERT_TRUE(stalled.SendRaw(1, ResponseFrame(121)));

  ASSERT_TRUE(driver_.RunUntil([&] { return big->callback().done(); }));
  EXPECT_EQ(big->callback().count(), 1u);
  EXPECT_EQ(big->callback().last().kind, Outcome::kFinish);
  EXPECT_FALSE(queued.callback().done());
  // Still writing. The rest of the frame has to go out even though its call is complete, because
  // the peer has already been told the frame's length and would misread what follows.
  EXPECT_EQ(connection->state(), ClientConnection::ACTIVE);
  // Releases the request while the write is outstanding. The write must not read through it from
  // here on, neither now nor during the close below.
  big.reset();

  CloseAndDrain(connection);
  ASSERT_TRUE(queued.callback().done());
  EXPECT_EQ(queued.callback().last().error_type, pbrpc::NETWORK_ERROR);
}

TEST_F(ClientConnectionTest, AResponseForAnUnknownCallIdIsRegisteredWithTheMultiClient) {
  server_.AddRule(30004, 1, 0, Response::Fault(ResponseFault::kUnknownCallId));
  MultiClient multi_client(5, 10, 60, SSLOptions());
  Client client(5, 10, 60, SSLOptions(), "test-client", monitor_, &multi_client);
  auto connection = MakeConnection(5 * kSecondNs, 5 * kSecondNs, &client);
  TestCall call(Target(), 131);
  ASSERT_TRUE(SendUntilDone(connection.get(), call));
  // The server answers with one bit of the call id flipped. Call id 131 does not have that bit
  // set, so the unknown id is 131 + 1073741824 = 1073741955.
  const uint32_t unknown = 131 ^ 0x40000000u;
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call.callback().last().error_message.rfind(
                "Received response " + std::to_string(unknown) +
                    " for unknown request from test-target(remote{" + Address() + "} local{",
                0),
            0u)
      << call.callback().last().error_message;
  // Beyond resetting this connection, the id is kept for all connections of the MultiClient, since
  // the request may be waiting on another one.
  EXPECT_EQ(multi_client.GetUnknownResponseCallIds(), std::vector<uint32_t>{unknown});
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, FailUnknownResponsesReportsEachFoundRequestAndResetsOnce) {
  server_.AddRule(30004, 1, 0, Response::Never());
  MultiClient multi_client(5, 10, 60, SSLOptions());
  Client client(5, 10, 60, SSLOptions(), "test-client", monitor_, &multi_client);
  auto connection = MakeConnection(5 * kSecondNs, 5 * kSecondNs, &client);
  TestCall first(Target(), 17), second(Target(), 42), other(Target(), 5);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&first, &second, &other}));

  const int64_t found = rpcClientUnknownRequestDifferentConnection.Get();
  // Each reset adds one to this counter, so it serves here to count resets.
  const int64_t resets = rpcClientConnectionRetryBackoff.Get();
  // An empty list must leave the connection alone.
  connection->FailUnknownResponses({});
  EXPECT_EQ(rpcClientConnectionRetryBackoff.Get(), resets);
  // Plays the part of another connection that has received answers for calls 17 and 42, which are
  // in flight on this one. Call 5 is not registered.
  multi_client.RegisterUnknownResponse(17, "elsewhere", "details", "header 17");
  multi_client.RegisterUnknownResponse(42, "elsewhere", "details", "header 42");
  connection->FailUnknownResponses(multi_client.GetUnknownResponseCallIds());

  EXPECT_EQ(rpcClientUnknownRequestDifferentConnection.Get(), found + 2);
  // Ids that were found are taken off the list again, so the next check does not reset a
  // connection for them a second time.
  EXPECT_TRUE(multi_client.GetUnknownResponseCallIds().empty());
  EXPECT_EQ(rpcClientConnectionRetryBackoff.Get(), resets + 1);
  // Call 5 was not reported but ends with the same message, as the reset fails every request of
  // the connection. Each id in the text is followed by a comma and a space, which gives the double
  // space, and the order of the ids is not fixed, so both are accepted.
  for (TestCall* call : {&first, &second, &other}) {
    ASSERT_TRUE(call->callback().done());
    const std::string& message = call->callback().last().error_message;
    EXPECT_TRUE(message == "Requests 17, 42,  were received on different connections." ||
                message == "Requests 42, 17,  were received on different connections.")
        << message;
  }
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, AnEndpointDeadEventResetsOnTheWorker) {
  server_.AddRule(30004, 2, 0, Response::Never());
  auto connection = MakeConnection();
  Connect(connection);
  TestCall call(Target(), 141, 0, 2);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&call}));
  const int64_t closes = rpcClientCloseDueToEndpointMonitor.Get();
  // Asking for the same host and port yields the endpoint that the connection itself watches, so
  // marking it dead reaches the connection as an event.
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor_->GetAndSubscribe("127.0.0.1", server_.port(), &closes, {});
  // The event arrives on the calling thread. Only the counter is changed there; the reset is
  // posted to the I/O context, where the connection's state is handled.
  endpoint->MarkDead();
  EXPECT_EQ(rpcClientCloseDueToEndpointMonitor.Get(), closes + 1);
  // Only posted: nothing happened to the connection yet.
  EXPECT_FALSE(call.callback().done());
  ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }));
  EXPECT_EQ(call.callback().last().error_message, "Endpoint is not available");
  EXPECT_EQ(connection->state(), ClientConnection::WAIT_FOR_RECONNECT);
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, ARestartEventResetsAndIsCountedWhenItsHandlerRuns) {
  server_.AddRule(30004, 2, 0, Response::Never());
  auto connection = MakeConnection();
  Connect(connection);
  TestCall call(Target(), 151, 0, 2);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&call}));
  const int64_t restarts = rpcClientCloseDueToServerRestart.Get();
  // The first argument says whether the endpoint is alive, the second whether it was restarted. A
  // restart is counted by the posted handler, not by this call, so the counter is still unchanged
  // two lines further on; a dead endpoint is counted at once.
  connection->OnEndpointEvent(true, true);
  connection->OnEndpointEvent(true, false);  // nothing
  EXPECT_EQ(rpcClientCloseDueToServerRestart.Get(), restarts);
  ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }));
  EXPECT_EQ(rpcClientCloseDueToServerRestart.Get(), restarts + 1);
  EXPECT_EQ(call.callback().last().error_message, "Server " + Address() + " has been restarted");
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionTest, EventsForADroppedConnectionOnlyCount) {
  const int64_t closes = rpcClientCloseDueToEndpointMonitor.Get();
  const int64_t restarts = rpcClientCloseDueToServerRestart.Get();
  {
    auto connection = MakeConnection();
    // No handler runs inside this block. The work posted for both events is still pending when the
    // connection is closed and the test gives up its reference.
    connection->OnEndpointEvent(false, false);
    connection->OnEndpointEvent(true, true);
    connection->Close(pbrpc::NETWORK_ERROR, "dropped");
  }
  EXPECT_EQ(rpcClientCloseDueToEndpointMonitor.Get(), closes + 1);
  // The pending handlers run now, after the close. The restart is still counted, but a closed
  // connection has nothing left to reset.
  driver_.Drain();
  EXPECT_EQ(rpcClientCloseDueToServerRestart.Get(), restarts + 1);
}

TEST_F(ClientConnectionTest, GarbageCollection) {
  auto connection = MakeConnection();
  Connect(connection);
  // The argument of CanBeGarbageCollected() is the limit for the last activity: a connection
  // active after it is kept. The connect above lies after now - 60 s, so the first check refuses.
  // With now + 60 s the limit alone would allow it, and only the call in flight prevents it.
  const int64_t now = GetClock()->SteadyCoarseNowNs();
  // Recently active.
  EXPECT_FALSE(connection->CanBeGarbageCollected(now - 60 * kSecondNs));

  server_.AddRule(30004, 2, 0, Response::Never());
  TestCall call(Target(), 161, 0, 2);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&call}));
  // A call in flight keeps it.
  EXPECT_FALSE(connection->CanBeGarbageCollected(now + 60 * kSecondNs));

  // End of stream fails the connection; the collection fails what is in flight.
  server_.CloseConnections(CloseMode::kEof);
  ASSERT_TRUE(driver_.RunUntil([&] { return connection->state() == ClientConnection::FAILED; }));
  // The end of the stream moves the connection to FAILED but leaves its calls as they are. They
  // wait for the next collection check.
  EXPECT_FALSE(call.callback().done());
  // More than a question: on a failed connection it fails the remaining calls, closes the
  // connection and returns true. The limit of 0 shows that recent activity does not matter here.
  // Asking again once it is closed, as below, gives true as well.
  EXPECT_TRUE(connection->CanBeGarbageCollected(0));
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_message, "Connection has failed");
  EXPECT_EQ(connection->state(), ClientConnection::CLOSED);
  EXPECT_TRUE(connection->CanBeGarbageCollected(0));
  driver_.Drain();
}

TEST_F(ClientConnectionTest, AnIdleConnectionIsCollectedWithoutALogLine) {
  auto connection = MakeConnection();
  Connect(connection);
  LoggedMessages logged;
  // The limit lies one second ahead, so even the connect just made counts as old and the
  // connection is taken as idle. The check closes it itself.
  EXPECT_TRUE(connection->CanBeGarbageCollected(GetClock()->SteadyCoarseNowNs() + kSecondNs));
  EXPECT_EQ(connection->state(), ClientConnection::CLOSED);
  EXPECT_FALSE(Contains(logged.Get(), "Closing connection"));
  EXPECT_EQ(connection->DebugString(),
            "test-target(remote{" + Address() + "} local{unavailable} real_remote{unavailable})");

  // Other closes are logged with the type's name right after the description.
  auto other = MakeConnection();
  // This connection was not used at all, so its description shows no local or real remote address.
  other->Close(pbrpc::CANCELLED, "bye");
  EXPECT_TRUE(
      Contains(logged.Get(), "Closing connection test-target(remote{" + Address() +
                                 "} local{unavailable} real_remote{unavailable})CANCELLED bye"));
  driver_.Drain();
}

TEST_F(ClientConnectionTest, RequestsToAClosedConnectionFail) {
  auto connection = MakeConnection();
  connection->Close(pbrpc::NETWORK_ERROR, "closed by test");
  TestCall call(Target(), 171);
  Send(connection.get(), call);
  // No run of the context is needed: a closed connection refuses the request inside Send().
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_message, "Connection to '" + Address() + "' closed");
  driver_.Drain();
}

TEST_F(ClientConnectionTest, DestroyingAConnectionThatHoldsRequestsIsFatal) {
  // In this style the child process starts the test program anew and runs just this test, instead
  // of going on from a fork. The loopback server has threads of its own, and those would not exist
  // in a forked child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process only. The context is a local object, so the shared pointer
  // to it gets a deleter that does nothing. In the expected text the parentheses are escaped
  // because it is a regular expression.
  EXPECT_DEATH(
      {
        TestCall call(Target(), 181);
        // The context ends first and drops the pending resolution, the last other holder of the
        // connection. The owner should have closed the connection (failing its requests).
        asio::io_context io_context;
        auto unclosed = std::make_shared<ClientConnection>(
            Target(), std::shared_ptr<asio::io_context>(&io_context, [](asio::io_context*) {}),
            kSecondNs, kSecondNs, SSLOptions(), monitor_, nullptr);
        call.get()->RequestSent();
        unclosed->EnqueueRequest(call.get());
        unclosed.reset();
      },
      "Assertion has failed requests_to_send_.empty\\(\\)");
}

// Time-dependent behaviour, on the process-wide fake clock. It starts where the real one stands,
// so that timers on the process's timer wheel see neither a jump back nor a long stretch.
class ClientConnectionClockTest : public ClientConnectionTest {
 protected:
  void SetUp() override {
    // Has to be read while the real clock is still in use. The server is started last, so whatever
    // it does with this clock begins at the fake time.
    start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    UseFakeClock();
    SetFakeTimeMs(start_ms_);
    ClientConnectionTest::SetUp();
  }
  // The fake clock applies to the whole process, so it must not outlast the test.
  void TearDown() override { UseRealClock(); }

  // Sets the time counted from the start of the test; it does not add to the current time.
  // AdvanceMs(200) followed by AdvanceMs(500) stands at 500 ms, not at 700.
  void AdvanceMs(int64_t ms) { SetFakeTimeMs(start_ms_ + ms); }

  // Milliseconds on the steady clock. Times that the connection reports are in nanoseconds and are
  // compared with this value times 1000000.
  int64_t start_ms_ = 0;
};

TEST_F(ClientConnectionClockTest, BackOffDoublesUpToTheMaximumAndRestartsAfterAConnect) {
  auto connection = MakeConnection(5 * kSecondNs, /*max_backoff_ns=*/3 * kSecondNs);
  const int64_t start_ns = start_ms_ * 1000000;
  EXPECT_EQ(connection->reconnect_backoff_ns(), kSecondNs);

  TestCall first(Target(), 201);
  Send(connection.get(), first);  // connect attempt at the start
  AdvanceMs(200);
  connection->ResetConnection(pbrpc::NETWORK_ERROR, "first reset");
  ASSERT_TRUE(first.callback().done());
  EXPECT_EQ(first.callback().last().error_message, "first reset");
  // 0.2 s after the attempt began: the next one 1 s after that start.
  EXPECT_EQ(connection->next_connect_time_ns(), start_ns + kSecondNs);
  // The back-off for the attempt after the next: 1 s has been used up by the line above and is
  // doubled to 2 s.
  EXPECT_EQ(connection->reconnect_backoff_ns(), 2 * kSecondNs);

  // Still before the 1 s mark. The request is failed at once and is not kept for the next attempt.
  AdvanceMs(500);
  TestCall waiting(Target(), 202);
  Send(connection.get(), waiting);
  ASSERT_TRUE(waiting.callback().done());
  EXPECT_EQ(waiting.callback().last().error_message,
            "Connection to '" + Address() + "' failed. Waiting for reconnect");

  // Exactly the earliest allowed time, which is enough: the next request starts a new attempt.
  AdvanceMs(1000);
  TestCall second(Target(), 203);
  Send(connection.get(), second);
  EXPECT_EQ(connection->state(), ClientConnection::CONNECTING);
  // The second attempt began at 1 s, so at 6 s its back-off of 2 s has long passed and the next
  // attempt may start immediately. The time reported is the present one, not the 3 s mark that
  // lies in the past.
  AdvanceMs(6000);
  connection->ResetConnection(pbrpc::NETWORK_ERROR, "second reset");
  // 5 s after the attempt began: at once.
  EXPECT_EQ(connection->next_connect_time_ns(), start_ns + 6 * kSecondNs);
  // Doubling 2 s would give 4 s; the maximum passed at the top holds it at 3 s, and one more reset
  // does not move it.
  EXPECT_EQ(connection->reconnect_backoff_ns(), 3 * kSecondNs);
  connection->ResetConnection(pbrpc::NETWORK_ERROR, "third reset");
  EXPECT_EQ(connection->reconnect_backoff_ns(), 3 * kSecondNs);

  TestCall third(Target(), 204);
  // The context runs here for the first time, so whatever the two abandoned attempts left pending
  // is handled along with the third. The connect that succeeds sets the back-off to 1 s again and
  // clears the earliest time for an attempt.
  ASSERT_TRUE(SendUntilDone(connection.get(), third));
  EXPECT_EQ(third.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(connection->reconnect_backoff_ns(), kSecondNs);
  EXPECT_EQ(connection->next_connect_time_ns(), 0);
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionClockTest, SilenceWithCallsInFlightResetsAfterFifteenSeconds) {
  server_.AddRule(30004, 1, 0, Response::Never());
  auto connection = MakeConnection();
  TestCall call(Target(), 211);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&call}));
  const int64_t missing = rpcClientCloseDueToMissingKeepAlive.Get();

  // Exactly 15 s of silence is still within the limit; the check reacts only to more, as at 15.5 s
  // below. The clock has not moved since the start, so the last sign of life lies at 0.
  AdvanceMs(15000);
  connection->CheckKeepAlive();
  EXPECT_FALSE(call.callback().done());
  AdvanceMs(15500);
  connection->CheckKeepAlive();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call.callback().last().error_message,
            "Connection timed out, no responses or keep-alives");
  EXPECT_EQ(rpcClientCloseDueToMissingKeepAlive.Get(), missing + 1);
  // Silence in spite of a waiting call is taken as a sign that the peer is gone, as with a connect
  // that times out, so other users of the monitor learn of it.
  EXPECT_TRUE(monitor_->IsDead("127.0.0.1", server_.port()));
  CloseAndDrain(connection);
}

// A peer that stops in the middle of a response frame sends a frame this client cannot read: at
// the keep-alive check the reset is that of a broken frame, which the calls' retries count (they
// end after a few, instead of waiting for the peer again on every attempt).
TEST_F(ClientConnectionClockTest, AFrameThatStopsInTheMiddleIsBrokenAtTheKeepAliveCheck) {
  server_.AddRule(30004, 1, 0, Response::Fault(ResponseFault::kStallMidFrame));
  auto connection = MakeConnection();
  TestCall call(Target(), 212);
  // Read before the request goes out, so that the start of the broken frame is seen even if it
  // arrives while the call is being sent.
  const int64_t received = rpcClientBytesRx.Get();
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&call}));
  // The frame's record marker has come, its rest never does.
  ASSERT_TRUE(driver_.RunUntil([&] { return rpcClientBytesRx.Get() > received; }));
  AdvanceMs(15500);
  connection->CheckKeepAlive();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call.callback().last().error_message,
            "Connection timed out in the middle of a response frame from '" + Address() + "'");
  EXPECT_TRUE(call.get()->failed_on_broken_frame());
  EXPECT_EQ(connection->broken_frames(), 1);
  CloseAndDrain(connection);
}

// A response frame that the test writes piece by piece, moving the fake clock between pieces,
// over plain TCP (which the connection reads itself as bytes come) and over TLS (asynchronous
// reads): every piece the connection reads counts as a sign of life.
class ClientConnectionPiecesTest : public ClientConnectionClockTest,
                                   public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The clock has to be the fake one before a server starts. The base also starts server_, which
    // stays unused when the test runs over TLS.
    ClientConnectionClockTest::SetUp();
    if (GetParam()) {
      LoopbackRpcServerOptions options;
      options.tls = ::norvane::testing::TlsMode::kEncrypt;
      tls_server_ = std::make_unique<LoopbackRpcServer>(options);
      tls_server_->Start();
    }
  }

  // Whether tls_server_ is set decides the transport for this and the other helpers below, so the
  // tests themselves need not look at the parameter.
  LoopbackRpcServer& peer() { return tls_server_ != nullptr ? *tls_server_ : server_; }
  TargetDescriptor PeerTarget() {
    return tls_server_ != nullptr ? TargetOf(*tls_server_, /*encrypted=*/true) : Target();
  }
  std::string PeerAddress() { return "127.0.0.1:" + std::to_string(peer().port()); }
  std::shared_ptr<ClientConnection> MakePeerConnection() {
    if (tls_server_ == nullptr) return MakeConnection();
    const SSLOptions tls(true, "", "", "", "", "", "", tls_server_->ca_pem(), "", "", "", false);
    return MakeConnectionTo(PeerTarget(), tls);
  }

  // Sends `call`, which the peer never answers itself; the peer's connection that carries it.
  uint64_t SendUnanswered(ClientConnection* connection, TestCall& call) {
    peer().AddRule(30004, 1, 0, Response::Never());
    Send(connection, call);
    // A plain EXPECT, because ASSERT cannot be used in a function that returns a value. Should the
    // request not arrive, the result is 0 and the caller's next step fails.
    EXPECT_TRUE(driver_.RunUntil([&] { return !peer().requests().empty(); }));
    return peer().requests().empty() ? 0 : peer().requests().front().connection;
  }

  // Moves the fake clock to `at_ms` after the start, has the peer write `piece` and runs the
  // connection until it has read it.
  bool Deliver(ClientConnection* connection, uint64_t peer_connection, const std::string& piece,
               int64_t at_ms) {
    // The clock is moved before the piece is written, so the read is stamped with exactly this
    // time and the wait can compare for equality. Each delivery needs a time of its own: with the
    // previous one repeated, the condition would hold before the piece had been read.
    AdvanceMs(at_ms);
    if (!peer().SendRaw(peer_connection, piece)) return false;
    const int64_t at_ns = (start_ms_ + at_ms) * 1000000;
    return driver_.RunUntil([&] { return connection->last_receive_time_ns() == at_ns; });
  }

  // The frame of a final response to `call_id` in `count` pieces: its record marker and the
  // start of its header, then the rest in even parts.
  static std::vector<std::string> FramePieces(uint32_t call_id, size_t count) {
    const std::string frame =
        FinalResponseFrame(call_id, Response::Success("slow answer", std::string(6000, 'x')));
    // The first 20 bytes leave the reader in the middle of a frame that it knows to be unfinished.
    // The rest is added below, so a count of at least 2 is needed to get the whole frame.
    std::vector<std::string> pieces = {frame.substr(0, 20)};
    const size_t rest = frame.size() - 20;
    for (size_t i = 0; i + 1 < count; ++i) {
      // Neighbouring pieces share a computed boundary, so rounding loses no byte. With a rest of
      // 6003 bytes and 5 pieces, the four later ones end at 1500, 3001, 4502 and 6003 of it.
      const size_t begin = 20 + rest * i / (count - 1);
      const size_t end = 20 + rest * (i + 1) / (count - 1);
      pieces.push_back(frame.substr(begin, end - begin));
    }
    return pieces;
  }

  // Null when the test runs over plain TCP.
  std::unique_ptr<LoopbackRpcServer> tls_server_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ClientConnectionPiecesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "PlainTcp";
                         });

// Five pieces 10 s apart: the frame takes 40 s, far past the keep-alive limit, and is never cut,
// since none of its pieces is more than 15 s after the one before.
TEST_P(ClientConnectionPiecesTest, AFrameWhosePiecesKeepComingLivesPastTheKeepAliveLimit) {
  auto connection = MakePeerConnection();
  // The long time-out of ten minutes keeps the request's own deadline out of the picture, so only
  // the keep-alive limit could end the call.
  TestCall call(PeerTarget(), 213, 0, 1, 0, /*timeout_ms=*/600000);
  const uint64_t peer_connection = SendUnanswered(connection.get(), call);
  const int64_t missing = rpcClientCloseDueToMissingKeepAlive.Get();
  const std::vector<std::string> pieces = FramePieces(213, 5);
  // The first four pieces come at 1, 11, 21 and 31 s, each followed by both periodic checks 1 ms
  // before the next is due. The last one follows after the loop, at 41 s.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const int64_t at_ms = 1000 + 10000 * static_cast<int64_t>(i);
    ASSERT_TRUE(Deliver(connection.get(), peer_connection, pieces[i], at_ms)) << i;
    // The next piece is due 10 s later; the checks run just before it.
    AdvanceMs(at_ms + 9999);
    connection->CheckKeepAlive();
    connection->CheckRequestTimeouts();
    ASSERT_FALSE(call.callback().done())
        << "after piece " << i << ": " << call.callback().last().error_message;
  }
  ASSERT_TRUE(Deliver(connection.get(), peer_connection, pieces.back(), 41000));
  ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }));
  EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(call.callback().last().message.substr(6), "slow answer");
  EXPECT_EQ(call.callback().last().data, std::string(6000, 'x'));
  EXPECT_EQ(connection->broken_frames(), 0);
  EXPECT_EQ(rpcClientCloseDueToMissingKeepAlive.Get(), missing);
  // The connection serves on.
  peer().AddRule(30004, 1, 0, Response::Success("next"));
  // The reader must be at the start of a new frame again after the slow one, or this answer could
  // not be read.
  TestCall next(PeerTarget(), 214);
  ASSERT_TRUE(SendUntilDone(connection.get(), next));
  EXPECT_EQ(next.callback().last().kind, Outcome::kFinish);
  CloseAndDrain(connection);
}

// Three pieces 10 s apart, then nothing: the frame is broken once none of it came for more than
// 15 s, not counting from its first bytes.
TEST_P(ClientConnectionPiecesTest, AFrameThatStopsAfterSomePiecesIsBrokenOnceNoneCameForTheLimit) {
  auto connection = MakePeerConnection();
  TestCall call(PeerTarget(), 215, 0, 1, 0, /*timeout_ms=*/600000);
  const uint64_t peer_connection = SendUnanswered(connection.get(), call);
  const std::vector<std::string> pieces = FramePieces(215, 5);
  // The pieces come at 1, 11 and 21 s.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(Deliver(connection.get(), peer_connection, pieces[i],
                        1000 + 10000 * static_cast<int64_t>(i)))
        << i;
  }
  // At 36 s the last piece is exactly 15 s old, which is still allowed, although the frame began
  // 35 s ago. At 36.5 s the limit is passed. Measured from the first bytes, the frame would have
  // been given up already here.
  AdvanceMs(21000 + 15000);
  connection->CheckKeepAlive();
  EXPECT_FALSE(call.callback().done());
  AdvanceMs(21000 + 15500);
  connection->CheckKeepAlive();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call.callback().last().error_message,
            "Connection timed out in the middle of a response frame from '" + PeerAddress() + "'");
  EXPECT_TRUE(call.get()->failed_on_broken_frame());
  EXPECT_EQ(connection->broken_frames(), 1);
  CloseAndDrain(connection);
}

// An attempt whose time-out (4 s) passes while its frame is read: a frame whose pieces still
// come is an answer slower than the attempt allows, a plain time-out; one of which nothing came
// for half the time-out is broken.
struct FrameTimeoutCase {
  std::string name;
  // Fake ms after the send at which the peer writes a piece of the frame.
  std::vector<int64_t> pieces_at_ms;
  std::string error_message;  // "<address>" stands for the peer's address
  // Expected both on the call, as its flag, and on the connection, as a count of 1 or 0.
  bool broken;
};

void PrintTo(const FrameTimeoutCase& timeout_case, std::ostream* os) {
  *os << timeout_case.name;
}

class ClientConnectionFrameTimeoutTest : public ClientConnectionClockTest,
                                         public ::testing::WithParamInterface<FrameTimeoutCase> {};

TEST_P(ClientConnectionFrameTimeoutTest,
       AnAttemptTimedOutInItsFrameIsBrokenOnlyWhenTheFrameStopped) {
  const FrameTimeoutCase& c = GetParam();
  server_.AddRule(30004, 1, 0, Response::Never());
  auto connection = MakeConnection();
  TestCall call(Target(), 216, 0, 1, 0, /*timeout_ms=*/4000);
  Send(connection.get(), call);
  ASSERT_TRUE(driver_.RunUntil([&] { return !server_.requests().empty(); }));
  const uint64_t peer_connection = server_.requests().front().connection;
  const std::string frame =
      FinalResponseFrame(216, Response::Success("slow answer", std::string(6000, 'x')));
  // Each piece is 100 bytes long and at most four are sent, 400 bytes of a frame with 6000 bytes
  // of data. The frame thus stays unfinished in every case, and only the times of the pieces
  // differ.
  for (size_t i = 0; i < c.pieces_at_ms.size(); ++i) {
    AdvanceMs(c.pieces_at_ms[i]);
    ASSERT_TRUE(server_.SendRaw(peer_connection, frame.substr(100 * i, 100)));
    const int64_t at_ns = (start_ms_ + c.pieces_at_ms[i]) * 1000000;
    ASSERT_TRUE(driver_.RunUntil([&] { return connection->last_receive_time_ns() == at_ns; }));
  }
  // One second past the time-out of 4 s. The time since the last piece is measured up to this
  // moment.
  AdvanceMs(5000);
  connection->CheckRequestTimeouts();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
  std::string expected = c.error_message;
  // The port is not known when the parameters are created, so the address is put in here, in place
  // of the 9 characters that stand for it.
  if (const size_t at = expected.find("<address>"); at != std::string::npos) {
    expected.replace(at, 9, Address());
  }
  EXPECT_EQ(call.callback().last().error_message, expected);
  EXPECT_EQ(call.get()->failed_on_broken_frame(), c.broken);
  EXPECT_EQ(connection->broken_frames(), c.broken ? 1 : 0);
  CloseAndDrain(connection);
}

// Half of the time-out is 2 s, and the check runs at 5 s. A last piece at 5 s or at 3.5 s is 0 or
// 1.5 s old, so the peer is only slow. A last piece at 2.5 s is 2.5 s old, so the frame counts as
// broken.
INSTANTIATE_TEST_SUITE_P(
    Frames, ClientConnectionFrameTimeoutTest,
    ::testing::Values(
        FrameTimeoutCase{"PiecesStillComing", {1000, 2500, 4000, 5000}, "Request timed out", false},
        FrameTimeoutCase{"StoppedForHalfTheTimeOut",
                         {1000, 2500},
                         "Request timed out in the middle of a response frame from '<address>'",
                         true},
        FrameTimeoutCase{
            "StoppedForLessThanHalfTheTimeOut", {1000, 2500, 3500}, "Request timed out", false}),
    [](const ::testing::TestParamInfo<FrameTimeoutCase>& info) { return info.param.name; });

TEST_F(ClientConnectionClockTest, SilenceWithoutCallsInFlightIsNoReason) {
  auto connection = MakeConnection();
  Connect(connection);
  const int64_t missing = rpcClientCloseDueToMissingKeepAlive.Get();
  // Far beyond the limit of 15 s. Nobody waits for an answer, so silence proves nothing and the
  // idle connection is kept.
  AdvanceMs(100000);
  connection->CheckKeepAlive();
  EXPECT_EQ(connection->state(), ClientConnection::IDLE);
  EXPECT_EQ(rpcClientCloseDueToMissingKeepAlive.Get(), missing);
  CloseAndDrain(connection);
}

// Names the counter that must go up and the one that must stay as it is, so a time-out booked
// under the wrong priority is noticed.
struct TimeoutCase {
  std::string name;
  int32_t priority;
  DynamicQualifiedCounterMetric* counter;
  DynamicQualifiedCounterMetric* other_counter;
};

void PrintTo(const TimeoutCase& timeout_case, std::ostream* os) {
  *os << timeout_case.name;
}

class ClientConnectionTimeoutTest : public ClientConnectionClockTest,
                                    public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ClientConnectionTimeoutTest, ATimedOutRequestResetsTheConnection) {
  server_.AddRule(30004, 1, 0, Response::Never());
  auto connection = MakeConnection();
  TestCall late(Target(), 221, GetParam().priority, 1, 0, /*timeout_ms=*/1000);
  TestCall patient(Target(), 222, GetParam().priority, 1, 0, /*timeout_ms=*/60000);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&late, &patient}));
  // The counters are kept per target name; this is the name that TargetOf() gives.
  const int64_t counted = GetParam().counter->Get("test-target");
  const int64_t other = GetParam().other_counter->Get("test-target");

  // A request is not late at exactly 1 s, only after it.
  AdvanceMs(1000);
  connection->CheckRequestTimeouts();
  EXPECT_FALSE(late.callback().done());
  AdvanceMs(1500);
  connection->CheckRequestTimeouts();
  // NETWORK_ERROR for every request of the connection.
  for (TestCall* call : {&late, &patient}) {
    ASSERT_TRUE(call->callback().done());
    EXPECT_EQ(call->callback().last().error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call->callback().last().error_message, "Request timed out");
  }
  // Two requests failed, but only one had reached its deadline. The patient one with its 60 s fell
  // with the connection and is not counted.
  EXPECT_EQ(GetParam().counter->Get("test-target"), counted + 1);
  EXPECT_EQ(GetParam().other_counter->Get("test-target"), other);
  CloseAndDrain(connection);
}

// The two cases are mirror images: the counter expected in one is the one that must not move in
// the other.
INSTANTIATE_TEST_SUITE_P(
    Priorities, ClientConnectionTimeoutTest,
    ::testing::Values(TimeoutCase{"Normal", 0, &rpcClientTimedOutRequests,
                                  &rpcClientLowPrioTimedOutRequests},
                      TimeoutCase{"LowPriority", -1, &rpcClientLowPrioTimedOutRequests,
                                  &rpcClientTimedOutRequests}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// A stream's responses may come for as long as it is open: once one came its attempt keeps no
// deadline. Any other attempt keeps its deadline whatever interim responses a peer sends.
class ClientConnectionInterimTimeoutTest : public ClientConnectionClockTest,
                                           public ::testing::WithParamInterface<bool> {};

TEST_P(ClientConnectionInterimTimeoutTest, OnlyAStreamWithAnInterimResponseNeverTimesOut) {
  const bool stream = GetParam();
  Response response = Response::Success("final");
  response.interim = {{"first", ""}};
  response.spacing_ms = 600000;  // the final one never comes during the test
  server_.AddRule(30004, 1, 0, response);
  auto connection = MakeConnection();
  TestCall call(Target(), 231, 0, 1, 0, /*timeout_ms=*/1000);
  // Marked before the send, so the request is already a stream when its interim response comes in.
  if (stream) call.get()->SetStream();
  Send(connection.get(), call);
  // Waits for the count and not for done(), since an interim response does not finish the call.
  ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().count() == 1; }));
  AdvanceMs(10000);
  // Read after the interim response, so this call is included, and before the check that may end
  // it. In both cases the gauge must be one lower at the end: the unary call leaves it through the
  // time-out, the stream through the close.
  const int64_t streaming = rpcClientStreamingRpcsInFlight.Get();
  connection->CheckRequestTimeouts();
  if (stream) {
    EXPECT_EQ(call.callback().count(), 1u);
  } else {
    ASSERT_TRUE(call.callback().done());
    EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call.callback().last().error_message, "Request timed out");
  }
  CloseAndDrain(connection);
  ASSERT_TRUE(call.callback().done());
  // Failing a request that had an interim response ends its streaming count too.
  EXPECT_EQ(rpcClientStreamingRpcsInFlight.Get(), streaming - 1);
}

INSTANTIATE_TEST_SUITE_P(StreamOrNot, ClientConnectionInterimTimeoutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Stream" : "UnaryCall";
                         });

TEST_F(ClientConnectionClockTest, ACancelFailsTheRequestWithoutWaitingForThePeriodicCheck) {
  // A held answer stays at the server until ReleaseHeld(), so the call is certain to be unanswered
  // when it is cancelled.
  Response held = Response::Success("late");
  held.hold = true;
  server_.AddRule(30004, 1, 1, held);
  auto connection = MakeConnection();
  TestCall call(Target(), 251);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&call}));

  // No periodic check runs here: the cancel alone ends the call.
  call.get()->Cancel();
  ASSERT_TRUE(driver_.RunUntil([&] { return call.callback().done(); }));
  EXPECT_EQ(call.callback().last().error_type, pbrpc::CANCELLED);
  EXPECT_EQ(call.callback().last().error_message, "Request was canceled by user");

  // The request must have reached the server before the release, or there would be nothing to let
  // go. The call being over on the client's side does not show that.
  ASSERT_TRUE(driver_.RunUntil([&] { return server_.held_count() == 1; }));
  server_.ReleaseHeld();
  CloseAndDrain(connection);
}

TEST_F(ClientConnectionClockTest, ACancelledRequestFailsAndItsLateResponseIsDropped) {
  Response held = Response::Success("late");
  held.hold = true;
  server_.AddRule(30004, 1, 1, held);
  auto connection = MakeConnection();
  TestCall call(Target(), 241);
  const int64_t in_flight = rpcClientRpcsInFlight.Get();
  Send(connection.get(), call);
  ASSERT_TRUE(driver_.RunUntil([&] { return rpcClientRpcsInFlight.Get() == in_flight + 1; }));
  const int64_t cancelled = rpcClientCancelledRequests.Get();
  const int64_t probably_cancelled = rpcClientUnknownRequestProbablyCancelled.Get();
  LoggedMessages logged;

  call.get()->Cancel();
  // Called straight after the cancel, with no run of the context between them. The periodic check
  // finds the cancelled request itself and fails it here; whatever the cancel has posted comes
  // later and must not fail it a second time.
  connection->CheckRequestTimeouts();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::CANCELLED);
  EXPECT_EQ(call.callback().last().error_message, "Request was canceled by user");
  EXPECT_EQ(rpcClientCancelledRequests.Get(), cancelled + 1);
  EXPECT_TRUE(
      Contains(logged.Get(), "Request call_id=241 failed with: Request was canceled by user"));

  ASSERT_TRUE(driver_.RunUntil([&] { return server_.held_count() == 1; }));
  server_.ReleaseHeld();
  // The late answer matches no request, yet it is recognised as belonging to a cancelled one. It
  // is counted as such and does not reset the connection as an unknown response does.
  ASSERT_TRUE(driver_.RunUntil(
      [&] { return rpcClientUnknownRequestProbablyCancelled.Get() == probably_cancelled + 1; }));
  // The cancel has already taken the call out of this gauge. The late answer must not lower it
  // again.
  EXPECT_EQ(rpcClientRpcsInFlight.Get(), in_flight);
  TestCall next(Target(), 242);
  ASSERT_TRUE(SendUntilDone(connection.get(), next));
  EXPECT_EQ(next.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(call.callback().count(), 1u);
  CloseAndDrain(connection);
}

// The late answer of a cancelled call arrives while a later call is in flight on the same
// connection (whose table may have given it the cancelled call's slot): it is dropped as the
// cancelled call's, and the later call gets its own answer only.
TEST_F(ClientConnectionClockTest, ALateAnswerNeverReachesTheCallInFlightAfterTheCancelledOne) {
  Response late = Response::Success("late");
  late.hold = true;
  server_.AddRule(30004, 1, 0, late);
  Response fresh = Response::Success("fresh");
  fresh.hold = true;
  server_.AddRule(30004, 2, 0, fresh);
  auto connection = MakeConnection();
  TestCall cancelled(Target(), 261);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&cancelled}));
  cancelled.get()->Cancel();
  ASSERT_TRUE(driver_.RunUntil([&] { return cancelled.callback().done(); }));
  EXPECT_EQ(cancelled.callback().last().error_type, pbrpc::CANCELLED);

  const int64_t probably_cancelled = rpcClientUnknownRequestProbablyCancelled.Get();
  // Uses procedure 2 so that it gets the rule with the other answer. The text of the message then
  // shows which of the two responses reached it.
  TestCall later(Target(), 262, 0, /*proc_id=*/2);
  ASSERT_TRUE(SendUntilInFlight(connection.get(), {&later}));
  ASSERT_TRUE(driver_.RunUntil([&] { return server_.held_count() == 2; }));
  // Released in the order of arrival, so the cancelled call's answer is sent first, while the
  // later call is still waiting. In the reverse order the later call would already be complete,
  // and the mix-up tested for could not happen.
  server_.ReleaseHeld(/*reverse=*/false);
  ASSERT_TRUE(driver_.RunUntil([&] { return later.callback().done(); }));
  EXPECT_EQ(later.callback().count(), 1u);
  EXPECT_EQ(later.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(later.callback().last().message.substr(6), "fresh");
  // Still only the cancellation: the late answer was dropped and did not reach the finished call's
  // callback either.
  EXPECT_EQ(cancelled.callback().count(), 1u);
  EXPECT_EQ(rpcClientUnknownRequestProbablyCancelled.Get(), probably_cancelled + 1);
  CloseAndDrain(connection);
}

}  // namespace
}  // namespace norvane::rpc
