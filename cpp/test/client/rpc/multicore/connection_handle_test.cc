// The connection handle against the loopback RPC server over the real socket transport: sending
// and matching responses, interim and numbered responses, connecting with back-off, stale
// completions, resets, time-out, cancellation and keep-alive checks, endpoint events, faults of
// the peer and closing. Time comes from the process-wide fake clock; the connect timer is only
// recorded, and the tests run it themselves.

#include "client/rpc/multicore/connection_handle.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/multicore/multicore_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/transport/transport_asio_implementation.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/rpc/health/endpoint_test_support.h"
#include "testing/rpc_client_test_util.h"
#include "testing/transport_test_support.h"
#include "test/client/log/logged_messages.h"
#include "testing/loopback_rpc_server.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane::rpc {
namespace {

using ::norvane::testing::AcceptMode;
using ::norvane::testing::CloseMode;
using ::norvane::testing::LoggedMessages;
using ::norvane::testing::LoopbackRpcServer;
using ::norvane::testing::LoopbackRpcServerOptions;
using ::norvane::testing::Response;
using ::norvane::testing::ResponseFault;
using ::norvane::testing::ResponsePart;
using ::norvane::testing::WaitUntil;
using testing::Contains;
using testing::Outcome;
using testing::RecordingTimerExecutor;
using testing::TestCall;

constexpr char kConnectTimer[] = "ConnectionHandle::Connect";

// The header and message segments of a response frame for `call_id`, as a transport hands them
// to its receive handler.
struct Segments {
  BufferView header;
  BufferView message;
};

Segments ResponseSegments(uint32_t call_id, bool interim) {
  const BufferView frame = testing::ResponseFrameView(call_id, interim);
  const RecordMarker marker(frame.data());
  const int64_t marker_size = RecordMarker::get_size();
  return {frame.CreateView(Range(marker_size, marker.header_len())),
          frame.CreateView(Range(marker_size + marker.header_len(), marker.message_len()))};
}

BufferView DataOf(char fill) {
  BufferView data = BufferView::AllocateUnpooled(4);
  data.FillRange(Range(0, 4), static_cast<uint8_t>(fill));
  return data;
}

class ConnectionHandleTest : public ::testing::Test {
 protected:
  explicit ConnectionHandleTest(LoopbackRpcServerOptions options = {}) : server_(options) {}

  void SetUp() override {
    start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    UseFakeClock();
    SetFakeTimeMs(start_ms_);
    server_.Start();
    service_ = std::make_shared<AsioService>(SSLOptions(), 2);
  }

  void TearDown() override {
    for (const std::shared_ptr<ConnectionHandle>& handle : handles_) {
      handle->Close(pbrpc::NETWORK_ERROR, "test over");
    }
    handles_.clear();
    // Completions may hold the last transports for a moment: the service's threads are joined
    // here, not left to run on after the test's buffer pool is gone.
    WaitUntil([&] { return service_.use_count() == 1; });
    service_.reset();
    server_.Stop();
    UseRealClock();
  }

  TargetDescriptor Target() const {
    return TargetDescriptor("127.0.0.1", server_.port(), "test-target", false, false);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void AdvanceMs(int64_t ms) { SetFakeTimeMs(start_ms_ + ms); }

  // A handle that has started connecting.
  std::shared_ptr<ConnectionHandle> MakeHandle(int64_t max_reconnect_delay_s = 3,
                                               std::function<void()> release = nullptr,
                                               int32_t connect_timeout_s = 5) {
    auto handle = std::make_shared<ConnectionHandle>(
        Target(), std::shared_ptr<EndpointMonitor>(monitor_),
        std::make_shared<TransportAsioImplementation>(service_, Target(), connect_timeout_s),
        max_reconnect_delay_s, 1, true, nullptr, std::move(release));
    handles_.push_back(handle);
    handle->Connect();
    return handle;
  }
  std::shared_ptr<ConnectionHandle> MakeAliveHandle() {
    std::shared_ptr<ConnectionHandle> handle = MakeHandle();
    EXPECT_TRUE(WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
    return handle;
  }

  // A call that lives until the fixture is gone, after every handle has been closed.
  TestCall& Call(uint32_t call_id, int32_t priority = 0, uint32_t proc_id = 1,
                 int64_t data_size = 0, int32_t timeout_ms = 30000) {
    calls_.push_back(
        std::make_unique<TestCall>(Target(), call_id, priority, proc_id, data_size, timeout_ms));
    return *calls_.back();
  }

  static void Send(ConnectionHandle* handle, TestCall& call) {
    call.get()->RequestSent();
    handle->SendRequest(call.shared());
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::vector<std::unique_ptr<TestCall>> calls_;
  RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timers_{&timers_};
  LoopbackRpcServer server_;
  std::shared_ptr<AsioService> service_;
  std::shared_ptr<EndpointMonitor> monitor_ = std::make_shared<EndpointMonitor>();
  std::vector<std::shared_ptr<ConnectionHandle>> handles_;
  int64_t start_ms_ = 0;
};

class SilentServerTest : public ConnectionHandleTest {
 protected:
  SilentServerTest()
      : ConnectionHandleTest(LoopbackRpcServerOptions{AcceptMode::kReadNeverAnswer}) {}
};

TEST_F(ConnectionHandleTest, ConnectsAnnouncesItselfAndCompletesARequestOnTheCallersStack) {
  const int64_t alive_before = rpcClientRefactoredConnectionState.Get(ConnectionHandle::ALIVE);
  const int64_t in_flight_before = rpcClientRpcsInFlight.Get();
  const int64_t sent_before = rpcClientRpcSent.Get();
  const int64_t batches_before = rpcBatchSend.GetBucketCount(rpcBatchSend.BucketOf(1));
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  EXPECT_EQ(rpcClientRefactoredConnectionState.Get(ConnectionHandle::ALIVE), alive_before + 1);
  EXPECT_TRUE(WaitUntil([&] { return server_.empty_frames() >= 1; }));

  server_.AddRule(30004, 1, 0, Response::Success("", "payload"));
  TestCall& call = Call(11);
  Send(handle.get(), call);
  ASSERT_TRUE(call.callback().WaitDone());
  EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(call.callback().last().data, "payload");
  EXPECT_EQ(rpcClientRpcsInFlight.Get(), in_flight_before);
  EXPECT_EQ(rpcClientRpcSent.Get(), sent_before + 1);
  EXPECT_EQ(rpcBatchSend.GetBucketCount(rpcBatchSend.BucketOf(1)), batches_before + 1);
  EXPECT_EQ(handle->requests_in_flight(), 0);
  EXPECT_EQ(server_.requests().at(0).call_id, 11u);

  const std::string text = handle->ToString();
  EXPECT_EQ(text.rfind("test-target(remote{" + Address() + "} local{127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find(" target_remote{127.0.0.1:" + std::to_string(server_.port()) +
                      "} real_remote{127.0.0.1:" + std::to_string(server_.port()) + "}"),
            std::string::npos)
      << text;
}

TEST_F(ConnectionHandleTest, InterimResponsesErrorsAndManyConcurrentRequests) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  Response streamed = Response::Success("", "last");
  streamed.interim = {ResponsePart{"", "one"}, ResponsePart{"", "two"}};
  server_.AddRule(30004, 1, 0, streamed);
  server_.AddRule(30004, 2, 0, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "broken"));

  const int64_t interim_before = rpcClientInterimResponses.Get();
  const int64_t streaming_before = rpcClientStreamingRpcsInFlight.Get();
  TestCall& stream = Call(21, 0, 1);
  Send(handle.get(), stream);
  ASSERT_TRUE(stream.callback().WaitDone());
  const std::vector<Outcome> outcomes = stream.callback().outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].kind, Outcome::kInterim);
  EXPECT_EQ(outcomes[0].data, "one");
  EXPECT_EQ(outcomes[1].data, "two");
  EXPECT_EQ(outcomes[2].kind, Outcome::kFinish);
  EXPECT_EQ(rpcClientInterimResponses.Get(), interim_before + 2);
  EXPECT_EQ(rpcClientStreamingRpcsInFlight.Get(), streaming_before);

  TestCall& failing = Call(22, 0, 2);
  Send(handle.get(), failing);
  ASSERT_TRUE(failing.callback().WaitDone());
  EXPECT_EQ(failing.callback().last().kind, Outcome::kFailed);
  EXPECT_EQ(failing.callback().last().error_type, pbrpc::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(failing.callback().last().error_message, "broken");
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);

  // Many threads at once: one writes at a time, the others' requests go through the queue.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<TestCall*> calls;
  for (int i = 0; i < kThreads * kPerThread; ++i) calls.push_back(&Call(1000 + i, 0, 3));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) Send(handle.get(), *calls[t * kPerThread + i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (TestCall* call : calls) {
    ASSERT_TRUE(call->callback().WaitDone());
    EXPECT_EQ(call->callback().last().kind, Outcome::kFinish);
  }
  EXPECT_EQ(handle->requests_in_flight(), 0);
  EXPECT_EQ(handle->requests_queued(), 0);
}

TEST_F(SilentServerTest, NumberedResponsesAreDeliveredInOrder) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  TestCall& call = Call(31);
  Send(handle.get(), call);
  ASSERT_TRUE(server_.WaitForRequests(1));
  const int64_t generation = handle->reset_generation();

  const Segments second = ResponseSegments(31, true);
  const Segments third = ResponseSegments(31, false);
  const Segments first = ResponseSegments(31, true);
  handle->ReceiveHandler(TransportInterface::NO_ERROR, "", second.header, second.message,
                         DataOf('2'), generation, 2);
  handle->ReceiveHandler(TransportInterface::NO_ERROR, "", third.header, third.message,
                         DataOf('3'), generation, 3);
  EXPECT_EQ(call.callback().count(), 0u);
  handle->ReceiveHandler(TransportInterface::NO_ERROR, "", first.header, first.message,
                         DataOf('1'), generation, 1);
  const std::vector<Outcome> outcomes = call.callback().outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].kind, Outcome::kInterim);
  EXPECT_EQ(outcomes[0].data, "1111");
  EXPECT_EQ(outcomes[1].kind, Outcome::kInterim);
  EXPECT_EQ(outcomes[1].data, "2222");
  EXPECT_EQ(outcomes[2].kind, Outcome::kFinish);
  EXPECT_EQ(outcomes[2].data, "3333");
  EXPECT_EQ(handle->requests_in_flight(), 0);

  // A final response numbered 1 goes straight through. Answered once it went out: a send that
  // finds another one running leaves the request to the worker, which writes it later.
  TestCall& direct = Call(32);
  Send(handle.get(), direct);
  ASSERT_TRUE(server_.WaitForRequests(2));
  const Segments only = ResponseSegments(32, false);
  handle->ReceiveHandler(TransportInterface::NO_ERROR, "", only.header, only.message, DataOf('x'),
                         generation, 1);
  ASSERT_TRUE(direct.callback().done());
  EXPECT_EQ(direct.callback().last().kind, Outcome::kFinish);
}

TEST_F(ConnectionHandleTest, BackOffDoublesUpToTheMaximumAndReturnsToOneAfterAConnect) {
  server_.Stop();
  std::shared_ptr<ConnectionHandle> handle = MakeHandle(/*max_reconnect_delay_s=*/3);
  // Each failed attempt schedules the next one; the test runs it at once.
  const std::vector<int64_t> expected_s = {1, 2, 3, 3};
  for (size_t i = 0; i < expected_s.size(); ++i) {
    ASSERT_TRUE(timers_.WaitFor(kConnectTimer, i + 1)) << "attempt " << i;
    const int64_t delay_ms = timers_.Get(kConnectTimer).at(i).delay_ms;
    EXPECT_NEAR(delay_ms, expected_s[i] * 1000, 25) << "attempt " << i;
    EXPECT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
    if (i == 0) {
      TestCall& refused = Call(41);
      Send(handle.get(), refused);
      ASSERT_TRUE(refused.callback().done());
      EXPECT_EQ(refused.callback().last().error_message,
                "Connection to '" + Address() + "' failed, waiting for reconnect");
    }
    handle->Connect();
  }
  ASSERT_TRUE(timers_.WaitFor(kConnectTimer, 5));

  server_.Start();
  handle->Connect();
  ASSERT_TRUE(WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
  EXPECT_EQ(handle->reconnect_delay_s(), 1);
  handle->OnEndpointEvent(false, false);
  ASSERT_TRUE(timers_.WaitFor(kConnectTimer, 6));
  EXPECT_NEAR(timers_.Get(kConnectTimer).at(5).delay_ms, 1000, 25);
}

TEST_F(ConnectionHandleTest, AConnectAttemptThatTookLongerThanTheDelayIsRetriedAtOnce) {
  server_.Stop();
  std::shared_ptr<ConnectionHandle> handle = MakeHandle(3);
  ASSERT_TRUE(timers_.WaitFor(kConnectTimer, 1));
  AdvanceMs(10000);
  // The next attempt starts now and fails at the same fake second: the 2 s back-off is waited.
  handle->Connect();
  ASSERT_TRUE(timers_.WaitFor(kConnectTimer, 2));
  EXPECT_NEAR(timers_.Get(kConnectTimer).at(1).delay_ms, 2000, 25);

  // An attempt that began 5 s before it failed waits no more: it reconnects at once (and, with
  // the server still away, fails again and schedules the next one).
  handle->Connect();
  AdvanceMs(15000);
  ASSERT_TRUE(WaitUntil([&] { return timers_.Get(kConnectTimer).size() >= 3; }));
  EXPECT_LE(timers_.Get(kConnectTimer).size(), 4u);
}

TEST_F(ConnectionHandleTest, AStaleSuccessfulConnectChangesNothing) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  EXPECT_EQ(handle->reset_generation(), 0);
  handle->OnEndpointEvent(false, false);
  ASSERT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  EXPECT_EQ(handle->reset_generation(), 1);
  const int64_t waiting = rpcClientRefactoredConnectionState.Get(ConnectionHandle::WAIT_FOR_RECONNECT);
  const size_t scheduled = timers_.Get(kConnectTimer).size();

  LoggedMessages logged;
  handle->PostConnect(TransportInterface::NO_ERROR, "", 0);
  EXPECT_TRUE(Contains(logged.Get(), "Ignoring successful connect to " + Address() +
                                         " because it was already superseded when the callback "
                                         "was run. (last reset generation: 1, operation "
                                         "generation: 0, connection state: 5)"));
  EXPECT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  EXPECT_EQ(handle->reconnect_delay_s(), 2);
  // A failure of the old attempt resets nothing either.
  handle->PostConnect(TransportInterface::CONNECTION_FAILED, "old", 0);
  EXPECT_EQ(handle->reset_generation(), 1);
  EXPECT_EQ(timers_.Get(kConnectTimer).size(), scheduled);
  EXPECT_EQ(rpcClientRefactoredConnectionState.Get(ConnectionHandle::WAIT_FOR_RECONNECT), waiting);
}

TEST_F(SilentServerTest, ARequestPastItsDeadlineFailsAndResetsTheConnection) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  const int64_t timed_out_before = rpcClientTimedOutRequests.Get("test-target");
  TestCall& late = Call(51, 0, 1, 0, /*timeout_ms=*/1000);
  TestCall& patient = Call(52, 0, 1, 0, /*timeout_ms=*/60000);
  Send(handle.get(), late);
  Send(handle.get(), patient);
  ASSERT_TRUE(server_.WaitForRequests(2));

  AdvanceMs(1000);  // the deadline itself has not passed
  handle->CheckTimeouts();
  EXPECT_EQ(late.callback().count(), 0u);

  LoggedMessages logged;
  AdvanceMs(1001);
  handle->CheckTimeouts();
  ASSERT_TRUE(late.callback().done());
  EXPECT_EQ(late.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(late.callback().last().error_message, "Request timed out");
  ASSERT_TRUE(patient.callback().done());
  EXPECT_EQ(patient.callback().last().error_message, "Request on connection timed out");
  EXPECT_TRUE(Contains(logged.Get(),
                       "Resetting connection due to error NETWORK_ERROR Request on connection "
                       "timed out"));
  EXPECT_EQ(rpcClientTimedOutRequests.Get("test-target"), timed_out_before + 1);
  // The attempt began more than the back-off ago: the reconnect has started at once.
  EXPECT_GE(handle->reset_generation(), 1);
  EXPECT_EQ(handle->requests_in_flight(), 0);
}

// The time-out check agrees with the other connection kind's: a stream's responses may come for
// as long as it is open, so once one came its request keeps no deadline; any other request keeps
// its deadline whatever interim responses a peer sends.
class ConnectionHandleInterimTimeoutTest : public ConnectionHandleTest,
                                           public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionHandleInterimTimeoutTest, OnlyAStreamWithAnInterimResponseKeepsNoDeadline) {
  const bool stream = GetParam();
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  Response response = Response::Success("final");
  response.interim = {ResponsePart{"first", ""}};
  response.spacing_ms = 600000;  // the final one never comes during the test
  server_.AddRule(30004, 1, 0, response);
  TestCall& call = Call(81, 0, 1, 0, /*timeout_ms=*/1000);
  if (stream) call.get()->SetStream();
  Send(handle.get(), call);
  ASSERT_TRUE(WaitUntil([&] { return call.callback().count() == 1; }));
  EXPECT_EQ(call.callback().last().kind, Outcome::kInterim);
  AdvanceMs(10000);
  handle->CheckTimeouts();
  if (stream) {
    EXPECT_EQ(call.callback().count(), 1u);
    EXPECT_EQ(handle->requests_in_flight(), 1);
  } else {
    ASSERT_TRUE(call.callback().done());
    EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call.callback().last().error_message, "Request timed out");
  }
}

INSTANTIATE_TEST_SUITE_P(StreamOrNot, ConnectionHandleInterimTimeoutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Stream" : "UnaryCall";
                         });

TEST_F(SilentServerTest, ACancelledRequestFailsAloneAndTheConnectionStays) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  const int64_t cancelled_before = rpcClientCancelledRequests.Get();
  TestCall& cancelled = Call(61);
  TestCall& other = Call(62);
  Send(handle.get(), cancelled);
  Send(handle.get(), other);
  ASSERT_TRUE(server_.WaitForRequests(2));
  cancelled.get()->Cancel();
  handle->CheckTimeouts();
  ASSERT_TRUE(cancelled.callback().done());
  EXPECT_EQ(cancelled.callback().last().error_type, pbrpc::CANCELLED);
  EXPECT_EQ(cancelled.callback().last().error_message, "Request was canceled by user");
  EXPECT_EQ(other.callback().count(), 0u);
  EXPECT_EQ(rpcClientCancelledRequests.Get(), cancelled_before + 1);
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
}

TEST_F(SilentServerTest, MissingKeepAlivesResetOnlyWithRequestsOutstanding) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  AdvanceMs(60000);
  handle->CheckKeepAlive();
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);

  const int64_t closes_before = rpcClientCloseDueToMissingKeepAlive.Get();
  TestCall& call = Call(71);
  Send(handle.get(), call);
  ASSERT_TRUE(server_.WaitForRequests(1));
  AdvanceMs(60000 + 15000);
  handle->CheckKeepAlive();
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  AdvanceMs(60000 + 15001);
  handle->CheckKeepAlive();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_message,
            "Connection timed out, no responses or keep-alives");
  EXPECT_EQ(rpcClientCloseDueToMissingKeepAlive.Get(), closes_before + 1);
  EXPECT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
}

TEST_F(ConnectionHandleTest, EndpointEventsResetUnlessClosing) {
  struct Case {
    bool alive;
    bool restarted;
    std::string message;  // empty: no reset
    CounterMetric* counter;
  };
  const std::vector<Case> cases = {
      {true, true, "Server " + Address() + " has been restarted", &rpcClientCloseDueToServerRestart},
      {false, true, "Server " + Address() + " has been restarted", &rpcClientCloseDueToServerRestart},
      {false, false, "Endpoint is not available", &rpcClientCloseDueToEndpointMonitor},
      {true, false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alive) + std::to_string(c.restarted));
    server_.AddRule(30004, 9, 0, Response::Never());
    std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
    TestCall& call = Call(81, 0, 9);
    Send(handle.get(), call);
    ASSERT_TRUE(WaitUntil([&] { return handle->requests_in_flight() == 1; }));
    const int64_t before = c.counter != nullptr ? c.counter->Get() : 0;
    handle->OnEndpointEvent(c.alive, c.restarted);
    if (c.counter == nullptr) {
      EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
      EXPECT_EQ(call.callback().count(), 0u);
      handle->Close(pbrpc::NETWORK_ERROR, "done");
      continue;
    }
    EXPECT_EQ(c.counter->Get(), before + 1);
    EXPECT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
    ASSERT_TRUE(call.callback().done());
    EXPECT_EQ(call.callback().last().error_message, c.message);
  }
  // Ignored while closing or closed.
  std::shared_ptr<ConnectionHandle> closed = MakeAliveHandle();
  closed->Close(pbrpc::NETWORK_ERROR, "closed");
  closed->OnEndpointEvent(false, true);
  EXPECT_EQ(closed->state(), ConnectionHandle::CLOSED);
}

TEST_F(ConnectionHandleTest, CorruptResponsesAndUnknownCallIdsFromThePeer) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  server_.AddRule(30004, 1, 0, Response::Fault(ResponseFault::kBadHeaderChecksum));
  TestCall& corrupt = Call(91);
  Send(handle.get(), corrupt);
  ASSERT_TRUE(corrupt.callback().WaitDone());
  EXPECT_EQ(corrupt.callback().last().error_type, pbrpc::RPC_CHECKSUM_ERROR);
  EXPECT_TRUE(corrupt.get()->failed_on_broken_frame());
  EXPECT_EQ(handle->broken_frames(), 1);
  EXPECT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);

  handle->Connect();
  ASSERT_TRUE(WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
  server_.AddRule(30004, 2, 0, Response::Fault(ResponseFault::kUnknownCallId));
  const int64_t cancelled_before = rpcClientUnknownRequestProbablyCancelled.Get();
  LoggedMessages logged;
  TestCall& unanswered = Call(92, 0, 2);
  Send(handle.get(), unanswered);
  ASSERT_TRUE(WaitUntil([&] {
    return Contains(logged.Get(),
                    "Multi core client received response for unknown request "
                    "(probably cancelled by user) from test-target(remote{");
  }));
  EXPECT_EQ(rpcClientUnknownRequestProbablyCancelled.Get(), cancelled_before + 1);
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  EXPECT_EQ(unanswered.callback().count(), 0u);
}

// Responses nobody waits for are a peer's to send at will: a thousand of them ask for one dump of
// the host's sockets, taken at the monitor's next pass and not on the I/O thread.
TEST_F(ConnectionHandleTest, AThousandUnknownCallIdsCauseAtMostOneSocketDump) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  ASSERT_TRUE(server_.WaitForConnections(1));
  const int64_t cancelled_before = rpcClientUnknownRequestProbablyCancelled.Get();
  const int64_t dumps_before = monitor_->tcp_statistics_refreshes();
  std::string frames;
  for (uint32_t call_id = 500000; call_id < 501000; ++call_id) frames += rpc::testing::ResponseFrame(call_id);
  ASSERT_TRUE(server_.SendRaw(server_.accepted_connections(), frames));
  ASSERT_TRUE(WaitUntil(
      [&] { return rpcClientUnknownRequestProbablyCancelled.Get() == cancelled_before + 1000; }));
  EXPECT_LE(monitor_->tcp_statistics_refreshes() - dumps_before, 1);
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  monitor_->Refresh();
  EXPECT_EQ(monitor_->tcp_statistics_refreshes() - dumps_before, 1);
}

TEST_F(ConnectionHandleTest, ResponsesThatBreakTheProtocolFailTheirCall) {
  const struct {
    ResponseFault fault;
    std::string text;
    // Whether the stream can no longer be trusted: the connection resets.
    bool resets;
  } cases[] = {
      {ResponseFault::kErrorWithoutErrorResponse,
       "' is marked RPC_RESPONSE_ERROR but carries no error_response", false},
      {ResponseFault::kRequestMessageType, "' is marked RPC_REQUEST", false},
      {ResponseFault::kMarkerVersion, ": unsupported record marker version 1 (v1,", true},
      // Only the empty frame is a keep-alive.
      {ResponseFault::kHeaderlessMessage, "received garbage header from '", true},
  };
  uint32_t proc_id = 11;
  for (const auto& c : cases) {
    std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
    server_.AddRule(30004, proc_id, 0, Response::Fault(c.fault));
    TestCall& call = Call(120 + proc_id, 0, proc_id);
    Send(handle.get(), call);
    ASSERT_TRUE(call.callback().WaitDone()) << c.text;
    // A broken frame of the peer: counted by the connection, and the call knows it failed on
    // one (its retries treat such a peer as down).
    EXPECT_EQ(handle->broken_frames(), 1) << c.text;
    EXPECT_TRUE(call.get()->failed_on_broken_frame()) << c.text;
    EXPECT_EQ(call.callback().last().kind, Outcome::kFailed) << c.text;
    EXPECT_EQ(call.callback().last().error_type, pbrpc::NETWORK_ERROR) << c.text;
    EXPECT_NE(call.callback().last().error_message.find(c.text), std::string::npos)
        << call.callback().last().error_message;
    EXPECT_EQ(handle->state(),
              c.resets ? ConnectionHandle::WAIT_FOR_RECONNECT : ConnectionHandle::ALIVE)
        << c.text;
    ++proc_id;
  }
}

TEST_F(ConnectionHandleTest, ClosingFailsEverythingAndReleasesOnce) {
  server_.AddRule(30004, 1, 0, Response::Never());
  int released = 0;
  ConnectionHandle::ConnectionState state_at_release = ConnectionHandle::INITIALIZED;
  std::shared_ptr<ConnectionHandle> handle;
  handle = MakeHandle(3, [&] {
    ++released;
    state_at_release = handle->state();
  });
  ASSERT_TRUE(WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
  TestCall& call = Call(101);
  Send(handle.get(), call);
  ASSERT_TRUE(WaitUntil([&] { return handle->requests_in_flight() == 1; }));

  // Busy or recently active connections are not idle.
  EXPECT_FALSE(handle->CloseIfInactive(GetClock()->SteadyCoarseNowNs() + 1000000000));
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);

  handle->Close(pbrpc::CANCELLED, "going away");
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::CANCELLED);
  EXPECT_EQ(call.callback().last().error_message, "going away");
  EXPECT_EQ(released, 1);
  EXPECT_EQ(state_at_release, ConnectionHandle::CLOSED);
  handle->Close(pbrpc::CANCELLED, "again");
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(handle->CloseIfInactive(0));

  TestCall& after = Call(102);
  Send(handle.get(), after);
  ASSERT_TRUE(after.callback().done());
  EXPECT_EQ(after.callback().last().error_message, "Connection to '" + Address() + "' closed");
}

TEST_F(ConnectionHandleTest, AnIdleConnectionClosesItself) {
  std::shared_ptr<ConnectionHandle> handle = MakeAliveHandle();
  EXPECT_FALSE(handle->CloseIfInactive(GetClock()->SteadyCoarseNowNs()));
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  LoggedMessages logged;
  EXPECT_FALSE(handle->CloseIfInactive(GetClock()->SteadyCoarseNowNs() + 1));
  EXPECT_EQ(handle->state(), ConnectionHandle::CLOSED);
  EXPECT_TRUE(handle->CloseIfInactive(GetClock()->SteadyCoarseNowNs() + 1));
}

class UnreadServerTest : public ConnectionHandleTest {
 protected:
  UnreadServerTest()
      : ConnectionHandleTest(LoopbackRpcServerOptions{AcceptMode::kAcceptNeverRead}) {}
};

// The server resets a connection with a write pending on it and more requests queued behind the
// write. The handle, connected long enough to reconnect at once, is connecting again before the
// aborted operations of the old socket complete on the I/O thread: they belong to the generation
// that ended, and neither the aborted write nor the aborted read resets the new connection.
// Exactly one more connection is made and every call fails once.
TEST_F(UnreadServerTest, OperationsAbortedByAResetDoNotResetTheReconnection) {
  // Writes asynchronously on the I/O thread, so that the caller is not held by a write the
  // server never reads.
  auto transport = std::make_shared<TransportDummyImplementation>(service_, Target(), 5);
  auto handle = std::make_shared<ConnectionHandle>(
      Target(), std::shared_ptr<EndpointMonitor>(monitor_), transport, 3, 1, true, nullptr,
      nullptr);
  handles_.push_back(handle);
  handle->Connect();
  ASSERT_TRUE(WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
  ASSERT_TRUE(server_.WaitForConnections(1));
  EXPECT_EQ(handle->reset_generation(), 0);
  // Connected for longer than the reconnect delay: a reset reconnects without waiting.
  AdvanceMs(2000);

  // More than the socket buffers of both ends hold: the write stays pending, the others queue.
  TestCall& pending = Call(201, 0, 1, int64_t{64} << 20);
  Send(handle.get(), pending);
  TestCall& queued = Call(202);
  TestCall& last = Call(203);
  Send(handle.get(), queued);
  Send(handle.get(), last);
  EXPECT_EQ(handle->requests_in_flight(), 1);
  EXPECT_FALSE(pending.callback().done());

  // Both the pending read and the pending write of the socket fail on its one I/O thread: the
  // first to complete resets the connection, which reconnects at once; the other completes after.
  server_.CloseConnections(CloseMode::kReset);
  ASSERT_TRUE(WaitUntil([&] {
    return handle->reset_generation() > 0 && (handle->state() == ConnectionHandle::ALIVE ||
                                              !timers_.Get(kConnectTimer).empty());
  }));
  // The old socket's operations have completed once only the new one's read is outstanding.
  ASSERT_TRUE(WaitUntil([&] { return transport->outstanding_operations() <= 1; }));
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  EXPECT_EQ(handle->reset_generation(), 1);
  EXPECT_TRUE(timers_.Get(kConnectTimer).empty());
  EXPECT_TRUE(server_.WaitForConnections(2));
  EXPECT_EQ(server_.accepted_connections(), 2u);
  for (TestCall* call : {&pending, &queued, &last}) {
    ASSERT_TRUE(call->callback().done());
    EXPECT_EQ(call->callback().count(), 1u);
    EXPECT_EQ(call->callback().last().kind, Outcome::kFailed);
  }
  EXPECT_EQ(handle->requests_in_flight(), 0);
}

class UnacceptedServerTest : public ConnectionHandleTest {
 protected:
  UnacceptedServerTest()
      : ConnectionHandleTest(LoopbackRpcServerOptions{AcceptMode::kNeverAccept}) {}
};

// Requests do not wait out the connect time-out of an endpoint the monitor knows to be dead.
TEST_F(UnacceptedServerTest, RequestsForADeadEndpointFailWhileConnecting) {
  auto subscriber = std::make_shared<::norvane::testing::FakeSubscriber>();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor_->GetAndSubscribe("127.0.0.1", server_.port(), subscriber.get(), subscriber);
  endpoint->MarkDead();

  // The attempt must still be under way at the end: its time-out is far beyond the test's time,
  // even on loaded cores.
  std::shared_ptr<ConnectionHandle> handle =
      MakeHandle(/*max_reconnect_delay_s=*/3, nullptr, /*connect_timeout_s=*/300);
  ASSERT_EQ(handle->state(), ConnectionHandle::CONNECTING);
  // Failed by the resolve hook, or at once when the handle had subscribed already.
  TestCall& first = Call(111);
  Send(handle.get(), first);
  ASSERT_TRUE(first.callback().WaitDone());
  const std::string& text = first.callback().last().error_message;
  EXPECT_TRUE(text == "Endpoint 127.0.0.1:" + std::to_string(server_.port()) +
                          " is probably dead, aborting to avoid connect timeout" ||
              text.find("is currently trying to connect but is probably dead") !=
                  std::string::npos)
      << text;

  // A request sent while the handle connects fails at once as well: through the endpoint the
  // handle subscribed to, or, when the monitor's own notice of the dead server made the handle
  // look the endpoint up again meanwhile (seen on a loaded machine), through the resolve hook.
  TestCall& second = Call(112);
  Send(handle.get(), second);
  ASSERT_TRUE(second.callback().WaitDone());
  const std::string& second_text = second.callback().last().error_message;
  const bool through_subscription =
      second_text.rfind("Endpoint test-target(remote{" + Address() + "}", 0) == 0 &&
      second_text.find(
          " is currently trying to connect but is probably dead, aborting requests "
          "to avoid connect timeout") != std::string::npos;
  const bool through_resolve_hook =
      second_text == "Endpoint 127.0.0.1:" + std::to_string(server_.port()) +
                         " is probably dead, aborting to avoid connect timeout";
  EXPECT_TRUE(through_subscription || through_resolve_hook) << second_text;
  EXPECT_EQ(handle->state(), ConnectionHandle::CONNECTING);
  endpoint->Unsubscribe(subscriber.get());
}

// A transport that connects at once and completes sends as the test scripts them: at once with a
// chosen outcome, or held until the test releases them. It stands in for the RDMA queue-pair
// transport (which numbers its responses and lets several threads send) and for write failures
// that a socket cannot produce on cue.
class ScriptedTransport : public TransportInterface {
 public:
  explicit ScriptedTransport(bool rdma) : rdma_(rdma) {}

  void AsyncConnect(ConnectCallback on_connected, ResolvedCallback on_resolved,
                    int64_t) override {
    on_resolved();
    on_connected(NO_ERROR, "");
  }
  void AsyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests&,
                        SendCallback callback) override {
    Send(call_ids, std::move(callback), hold_async);
  }
  void SyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests&,
                       SendCallback callback) override {
    synchronous.resize(batches.size() + 1, false);
    synchronous.back() = true;
    if (during_sync_send) {
      // Once: what it sends is sent while this write is in progress.
      std::function<void()> hook = std::move(during_sync_send);
      during_sync_send = nullptr;
      hook();
    }
    Send(call_ids, std::move(callback), false);
  }
  ValueOrError<void> SendEmptyRPC() override {
    if (during_empty_rpc) during_empty_rpc();
    return ValueOrError<void>::Value();
  }
  void SetReceiveHandler(ReceiveHandler) override {}
  void AsyncReset(int64_t* reset_generation, DoneCallback done) override {
    *reset_generation = ++generation_;
    done();
  }
  void AsyncClose(DoneCallback done) override { done(); }

  std::string GetTargetAddress() override { return "scripted:1"; }
  ValueOrError<std::string> GetEndpointAddress() override { return None<std::string>(); }
  ValueOrError<uint16_t> GetEndpointPort() override { return None<uint16_t>(); }
  ValueOrError<std::string> GetRemoteAddress() override { return None<std::string>(); }
  ValueOrError<uint16_t> GetRemotePort() override { return None<uint16_t>(); }
  ValueOrError<std::string> GetLocalAddress() override { return None<std::string>(); }
  ValueOrError<uint16_t> GetLocalPort() override { return None<uint16_t>(); }
  ValueOrError<std::string> GetNativeHandleText() override { return None<std::string>(); }
  ValueOrError<ChannelSecurityInformation> GetSecurityInformation() override {
    return None<ChannelSecurityInformation>();
  }
  bool IsRdma() override { return rdma_; }

  // Completes the held sends with (`error`, `text`) and the generation they were started in.
  void ReleaseHeld(TransportError error, const std::string& text) {
    std::vector<std::tuple<std::vector<uint32_t>, SendCallback, int64_t>> held;
    held.swap(held_sends_);
    for (const auto& [call_ids, callback, generation] : held) {
      callback(call_ids, error, text, generation);
    }
  }

  // What the transport was handed, batch by batch, and which batches were synchronous writes.
  std::vector<std::vector<uint32_t>> batches;
  std::vector<bool> synchronous;
  // Runs inside the next synchronous write.
  std::function<void()> during_sync_send;
  // Runs inside the announcement that follows a connect.
  std::function<void()> during_empty_rpc;
  TransportError send_error = NO_ERROR;
  std::string send_text;
  bool hold_async = false;

 private:
  template <typename T>
  static ValueOrError<T> None() {
    return ValueOrError<T>::Error("no socket");
  }
  void Send(const std::vector<uint32_t>& call_ids, SendCallback callback, bool hold) {
    batches.push_back(call_ids);
    if (hold) {
      held_sends_.emplace_back(call_ids, std::move(callback), generation_);
      return;
    }
    callback(call_ids, send_error, send_text, generation_);
  }

  const bool rdma_;
  int64_t generation_ = 0;
  std::vector<std::tuple<std::vector<uint32_t>, SendCallback, int64_t>> held_sends_;
};

class ScriptedTransportTest : public ConnectionHandleTest {
 protected:
  std::shared_ptr<ConnectionHandle> MakeScripted(bool rdma, int32_t batch_minimum) {
    auto transport = std::make_shared<ScriptedTransport>(rdma);
    transport_ = transport.get();
    auto handle = std::make_shared<ConnectionHandle>(Target(), nullptr, std::move(transport), 3,
                                                     batch_minimum, false, nullptr, nullptr);
    handles_.push_back(handle);
    return handle;
  }

  ScriptedTransport* transport_ = nullptr;
};

TEST_F(ScriptedTransportTest, RdmaConnectionsSendQueuedRequestsInBatchesOfTheMinimum) {
  std::shared_ptr<ConnectionHandle> handle = MakeScripted(/*rdma=*/true, /*batch_minimum=*/8);
  std::vector<TestCall*> calls;
  for (uint32_t id = 1; id <= 20; ++id) {
    calls.push_back(&Call(id));
    Send(handle.get(), *calls.back());  // INITIALIZED: queued
  }
  EXPECT_EQ(handle->requests_queued(), 20);
  EXPECT_TRUE(transport_->batches.empty());

  handle->Connect();  // connects at once; the queue goes out in batches
  ASSERT_EQ(handle->state(), ConnectionHandle::ALIVE);
  std::vector<size_t> sizes;
  std::vector<uint32_t> order;
  for (const std::vector<uint32_t>& batch : transport_->batches) {
    sizes.push_back(batch.size());
    order.insert(order.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(sizes, std::vector<size_t>({8, 8, 4}));
  ASSERT_EQ(order.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(order[i], i + 1);
  EXPECT_EQ(handle->requests_in_flight(), 20);

  // With nothing queued, the caller's request goes alone.
  TestCall& alone = Call(21);
  Send(handle.get(), alone);
  EXPECT_EQ(transport_->batches.back(), std::vector<uint32_t>({21}));
}

// The announcement after a connect is a send that may wait for the peer: the handle's mutex is
// free meanwhile, so other threads asking the handle go on.
TEST_F(ScriptedTransportTest, TheAnnouncementAfterAConnectRunsWithoutTheHandlesMutex) {
  std::shared_ptr<ConnectionHandle> handle = MakeScripted(/*rdma=*/false, /*batch_minimum=*/1);
  std::promise<int64_t> asked;
  std::future<int64_t> answer = asked.get_future();
  std::thread other;
  bool answered_during_send = false;
  transport_->during_empty_rpc = [&] {
    other = std::thread([&] { asked.set_value(handle->reconnect_delay_s()); });
    answered_during_send = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  handle->Connect();
  other.join();
  EXPECT_TRUE(answered_during_send);
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  EXPECT_EQ(handle->reconnect_delay_s(), 1);
}

// A close that comes in while the announcement is sent supersedes the connect: the handle does
// not turn alive for it.
TEST_F(ScriptedTransportTest, ACloseDuringTheAnnouncementSupersedesTheConnect) {
  std::shared_ptr<ConnectionHandle> handle = MakeScripted(/*rdma=*/false, /*batch_minimum=*/1);
  transport_->during_empty_rpc = [&] {
    handle->Close(pbrpc::NETWORK_ERROR, "closed while announcing");
  };
  handle->Connect();
  EXPECT_EQ(handle->state(), ConnectionHandle::CLOSED);
}

// Requests that callers queue while another caller writes are written by that caller's thread,
// all at once, right after its own: not handed to the I/O threads as an asynchronous write.
TEST_F(ScriptedTransportTest, ACallerWritesWhatOthersQueuedDuringItsWrite) {
  std::shared_ptr<ConnectionHandle> handle = MakeScripted(/*rdma=*/false, /*batch_minimum=*/1);
  handle->Connect();
  ASSERT_EQ(handle->state(), ConnectionHandle::ALIVE);
  TestCall& first = Call(1);
  std::vector<TestCall*> queued;
  for (uint32_t id = 2; id <= 4; ++id) queued.push_back(&Call(id));
  transport_->during_sync_send = [&] {
    for (TestCall* call : queued) Send(handle.get(), *call);
    EXPECT_EQ(handle->requests_queued(), 3);
  };
  Send(handle.get(), first);
  ASSERT_EQ(transport_->batches.size(), 2u);
  EXPECT_EQ(transport_->batches[0], std::vector<uint32_t>({1}));
  EXPECT_EQ(transport_->batches[1], std::vector<uint32_t>({2, 3, 4}));
  transport_->synchronous.resize(transport_->batches.size(), false);
  EXPECT_TRUE(transport_->synchronous[0]);
  EXPECT_TRUE(transport_->synchronous[1]);
  EXPECT_EQ(handle->requests_queued(), 0);
  EXPECT_EQ(handle->requests_in_flight(), 4);
}

TEST_F(ScriptedTransportTest, AFailedWriteFailsItsRequestsAndResetsOnce) {
  std::shared_ptr<ConnectionHandle> handle = MakeScripted(false, 1);
  handle->Connect();
  ASSERT_EQ(handle->state(), ConnectionHandle::ALIVE);
  transport_->send_error = TransportInterface::CONNECTION_FAILED;
  transport_->send_text = "Broken pipe";
  TestCall& call = Call(1);
  Send(handle.get(), call);
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_message, "Failed to send: Broken pipe");
  EXPECT_EQ(handle->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  EXPECT_EQ(handle->reset_generation(), 1);
}

// A request callback that takes the lock its caller holds while sending: run inline, it would
// wait for itself; it notes that instead of hanging.
class LockTakingCallback : public rpc::ClientRequestCallback {
 public:
  explicit LockTakingCallback(std::mutex* caller_lock) : caller_lock_(caller_lock) {}
  void Finish(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void InterimResponse(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) override {
    ++failures;
    message = error.error_message();
    if (!run_inline) return;  // a deferring receiver completes the call after the caller is done
    if (caller_lock_->try_lock()) {
      caller_lock_->unlock();
    } else {
      ++inline_under_callers_lock;
    }
  }
  void RequestCancel() override {}

  int failures = 0;
  int inline_under_callers_lock = 0;
  std::string message;

 private:
  std::mutex* const caller_lock_;
};

TEST_F(ScriptedTransportTest, SendFailuresAreNotCompletedOnTheCallersStack) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed handle" : "failed synchronous write");
    auto transport = std::make_shared<ScriptedTransport>(false);
    transport->send_error = TransportInterface::CONNECTION_FAILED;
    transport->send_text = "Broken pipe";
    auto handle = std::make_shared<ConnectionHandle>(Target(), nullptr, transport, 3, 1,
                                                     /*complete_inline=*/true, nullptr, nullptr);
    handles_.push_back(handle);
    handle->Connect();
    ASSERT_EQ(handle->state(), ConnectionHandle::ALIVE);
    if (closed) handle->Close(pbrpc::NETWORK_ERROR, "closed");
    std::mutex caller_lock;
    LockTakingCallback callback(&caller_lock);
    pbrpc::UserCredentials message;
    ClientRequestData data(30004, 1, 7, 0, nullptr, &message, {}, 0, false, 0);
    ASSERT_TRUE(data.SerializeToInternalBuffer());
    auto request = std::make_shared<ClientRequest>(Target(), 7, 0, false, data.CopyBuffers(), 30000,
                                                   &callback, nullptr);
    request->RequestSent();
    {
      std::lock_guard<std::mutex> lock(caller_lock);
      handle->SendRequest(request);
    }
    EXPECT_EQ(callback.failures, 1);
    EXPECT_EQ(callback.inline_under_callers_lock, 0);
    EXPECT_EQ(callback.message, closed ? "Connection to 'scripted:1' closed"
                                       : "Failed to send: Broken pipe");
  }
}

TEST_F(ScriptedTransportTest, LateWriteFailuresOfAnOlderChannelOrWhileClosingResetNothing) {
  // Queued before the connect, so that the connect's continuation writes them asynchronously.
  std::shared_ptr<ConnectionHandle> handle = MakeScripted(false, 1);
  transport_->hold_async = true;
  TestCall& first = Call(1);
  TestCall& second = Call(2);
  Send(handle.get(), first);
  Send(handle.get(), second);
  handle->Connect();
  ASSERT_EQ(transport_->batches.size(), 1u);
  EXPECT_EQ(handle->requests_in_flight(), 1);

  handle->OnEndpointEvent(false, false);  // generation 1; fails both requests
  ASSERT_TRUE(first.callback().done());
  ASSERT_TRUE(second.callback().done());
  EXPECT_EQ(first.callback().last().error_message, "Endpoint is not available");
  transport_->ReleaseHeld(TransportInterface::CONNECTION_CLOSED, "aborted");
  EXPECT_EQ(first.callback().count(), 1u);
  EXPECT_EQ(handle->reset_generation(), 1);


  // The same while closing: counted as dropped, nothing reset, nothing completed twice.
  std::shared_ptr<ConnectionHandle> closing = MakeScripted(false, 1);
  transport_->hold_async = true;
  TestCall& third = Call(3);
  Send(closing.get(), third);
  closing->Connect();
  ASSERT_EQ(closing->requests_in_flight(), 1);
  const int64_t dropped_before = rpcClientDroppedConnections.Get();
  closing->Close(pbrpc::NETWORK_ERROR, "closing");
  ASSERT_TRUE(third.callback().done());
  EXPECT_EQ(third.callback().last().error_message, "closing");
  transport_->ReleaseHeld(TransportInterface::CONNECTION_CLOSED, "closed");
  EXPECT_EQ(rpcClientDroppedConnections.Get(), dropped_before + 1);
  EXPECT_EQ(closing->reset_generation(), 0);
  EXPECT_EQ(third.callback().count(), 1u);
  EXPECT_EQ(closing->state(), ConnectionHandle::CLOSED);
}

TEST(ConnectionHandleDeathTest, DestroyingAnOpenHandleIsFatal) {
  EXPECT_DEATH(
      {
        auto service = std::make_shared<AsioService>(SSLOptions(), 1);
        const TargetDescriptor target("127.0.0.1", 1, "t", false, false);
        auto handle = std::make_shared<ConnectionHandle>(
            target, std::make_shared<EndpointMonitor>(),
            std::make_shared<TransportAsioImplementation>(service, target, 1), 1, 1, true,
            nullptr, nullptr);
        handle.reset();
      },
      "Assertion has failed");
}

}  // namespace
}  // namespace norvane::rpc
