// The socket client and the multi-client against the loopback RPC server: the worker threads, the
// choice of client by call id, one connection per target and priority, refusing encrypted targets
// without TLS, the periodic checks, stopping, the record of unknown responses, and requests written
// on their caller's thread.

#include "client/rpc/client/client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/base/exceptions.h"
#include "client/metrics/metric-inl.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/client/client_constants.h"
#include "client/rpc/client/client_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "testing/rpc_client_test_util.h"
#include "test/client/log/logged_messages.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::rpc {
namespace {

using ::norvane::testing::LoggedMessages;
using ::norvane::testing::LoopbackRpcServer;
using ::norvane::testing::LoopbackRpcServerOptions;
using ::norvane::testing::RecordedRequest;
using ::norvane::testing::Response;
using testing::Outcome;
using testing::ScopedConstant;
using testing::TestCall;

int Count(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos;
  return count;
}

// Polls `done` (what other threads change without telling) until it holds; false after
// `timeout_ms`.
bool PollUntil(const std::function<bool()>& done, int64_t timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  TargetDescriptor Target(bool encrypted = false) const {
    return TargetDescriptor("127.0.0.1", server_.port(), "test-target", encrypted, false);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  LoopbackRpcServer server_;
  ScopedConstant<int> nr_clients_{&multiclientNrClients, 4};
};

TEST_F(SocketClientTest, RefusesRequestsBeforeStartAndAfterStop) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  TestCall call(Target(), 1);
  try {
    multi_client.sendRequest(call.shared());
    FAIL() << "no exception";
  } catch (const ClientStoppedException& e) {
    EXPECT_STREQ(e.what(), "RPC client stopped");
  }
  multi_client.Start();
  multi_client.Stop();
  // A send to a stopped client is an error for that request only.
  EXPECT_THROW(multi_client.sendRequest(call.shared()), ClientStoppedException);
  EXPECT_EQ(call.callback().count(), 0u);
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

TEST_F(SocketClientTest, CallIdsChooseTheClientAndItsWorkerThread) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  ASSERT_EQ(multi_client.client_count(), 4u);
  multi_client.Start();
  struct Expectation {
    uint32_t call_id;
    std::string thread_name;
  };
  const std::vector<Expectation> expectations = {{8, "N-rpc-wrk0"},
                                                 {9, "N-rpc-wrk1"},
                                                 {10, "N-rpc-wrk2"},
                                                 {11, "N-rpc-wrk3"},
                                                 {4294967295u, "N-rpc-wrk3"}};
  for (const Expectation& expectation : expectations) {
    TestCall call(Target(), expectation.call_id);
    multi_client.sendRequest(call.shared());
    ASSERT_TRUE(call.callback().WaitDone());
    EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
    EXPECT_EQ(call.callback().last().thread_name, expectation.thread_name)
        << "call id " << expectation.call_id;
  }
  multi_client.Stop();

  // One connection per client; the last call shares the connection of call id 11.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(server_.accepted_connections(), 4u);
  EXPECT_EQ(requests[4].connection, requests[3].connection);
}

TEST_F(SocketClientTest, TheNumberOfClientsIsAtLeastOne) {
  for (const int configured : {0, -3}) {
    ScopedConstant<int> nr_clients(&multiclientNrClients, configured);
    MultiClient multi_client(5, 10, 60, SSLOptions());
    EXPECT_EQ(multi_client.client_count(), 1u);
    multi_client.Start();
    TestCall call(Target(), 7);
    multi_client.sendRequest(call.shared());
    ASSERT_TRUE(call.callback().WaitDone());
    EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
    EXPECT_EQ(call.callback().last().thread_name, "N-rpc-wrk0");
    multi_client.Stop();
  }
}

TEST_F(SocketClientTest, EachPriorityHasItsOwnConnection) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  // Call ids that all go to client 0.
  const std::vector<std::pair<uint32_t, int32_t>> calls = {{4, 0}, {8, 1}, {12, 0}, {16, 1}};
  for (const auto& [call_id, priority] : calls) {
    TestCall call(Target(), call_id, priority);
    multi_client.sendRequest(call.shared());
    ASSERT_TRUE(call.callback().WaitDone());
    EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
  }
  multi_client.Stop();
  EXPECT_EQ(server_.accepted_connections(), 2u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].priority, 0);
  EXPECT_EQ(requests[1].priority, 1);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_EQ(requests[3].connection, requests[1].connection);
}

TEST_F(SocketClientTest, AnEncryptedTargetNeedsTls) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  const int64_t connections = rpcNoConnections.Get();
  for (const uint32_t call_id : {1u, 5u}) {
    TestCall call(Target(/*encrypted=*/true), call_id);
    multi_client.sendRequest(call.shared());
    ASSERT_TRUE(call.callback().WaitDone());
    EXPECT_EQ(call.callback().last().error_type, pbrpc::ACCESS_DENIED);
    EXPECT_EQ(call.callback().last().error_message,
              "Target test-target@" + Address() +
                  "(E) requires encryption-in-transit, but  this client does not have a TLS "
                  "setup. Provide at least a CA when starting this client.");
    EXPECT_EQ(rpcNoConnections.Get(), connections);
  }
  multi_client.Stop();
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

TEST_F(SocketClientTest, StopCancelsWhatIsInFlightAndWarnsWhenRepeated) {
  server_.AddRule(30004, 1, 0, Response::Never());
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  TestCall call(Target(), 3);
  multi_client.sendRequest(call.shared());
  ASSERT_TRUE(server_.WaitForRequests(1));
  const int64_t connections = rpcNoConnections.Get();
  LoggedMessages logged;
  multi_client.Stop();
  ASSERT_TRUE(call.callback().done());
  // The server has the request, but the client's write completion may not have run yet: a call
  // whose write the shutdown aborts fails as every aborted write does.
  const auto& failure = call.callback().last();
  if (failure.error_type == pbrpc::NETWORK_ERROR) {
    EXPECT_EQ(failure.error_message, "Failed during send");
  } else {
    EXPECT_EQ(failure.error_type, pbrpc::CANCELLED);
    EXPECT_EQ(failure.error_message, "Cancelled during shutdown");
  }
  EXPECT_EQ(rpcNoConnections.Get(), connections - 1);
  // The clients are stopped once; a second Stop only warns, for each of them.
  EXPECT_EQ(Count(logged.Get(), "Tried to stop the RPC client although it was already stopped."),
            0);
  multi_client.Stop();
  EXPECT_EQ(Count(logged.Get(), "Tried to stop the RPC client although it was already stopped."),
            4);
}

TEST_F(SocketClientTest, TheMonitorIsSharedWithTheConnections) {
  server_.AddRule(30004, 2, 0, Response::Never());
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  EXPECT_FALSE(multi_client.IsEndpointDead("127.0.0.1", server_.port()));
  TestCall connect(Target(), 2);
  multi_client.sendRequest(connect.shared());
  ASSERT_TRUE(connect.callback().WaitDone());
  TestCall waiting(Target(), 6, 0, 2);
  const int64_t in_flight = rpcClientRpcsInFlight.Get();
  multi_client.sendRequest(waiting.shared());
  // Written (the write has completed): only a reset can end it now.
  ASSERT_TRUE(PollUntil([&] { return rpcClientRpcsInFlight.Get() == in_flight + 1; }));

  std::shared_ptr<EndpointMonitor> monitor = multi_client.GetEndpointMonitor();
  monitor->GetAndSubscribe("127.0.0.1", server_.port(), this, {})->MarkDead();
  EXPECT_TRUE(multi_client.IsEndpointDead("127.0.0.1", server_.port()));
  // The connection hears of it and gives up its request.
  ASSERT_TRUE(waiting.callback().WaitDone());
  EXPECT_EQ(waiting.callback().last().error_message, "Endpoint is not available");
  multi_client.Stop();
}

TEST_F(SocketClientTest, UnknownResponsesAreReportedWhenARequestIsFound) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  TestCall call(Target(), 42);
  const int64_t found = rpcClientUnknownRequestDifferentConnection.Get();
  multi_client.RegisterUnknownResponse(42, "receiver", "receiver details", "response header");
  multi_client.RegisterUnknownResponse(7, "receiver", "", "other header");
  multi_client.RegisterUnknownResponse(42, "second receiver", "", "response header");
  EXPECT_EQ(multi_client.GetUnknownResponseCallIds(), (std::vector<uint32_t>{42, 7, 42}));

  LoggedMessages logged;
  multi_client.FoundUnknownResponse(call.get(), "sender", "sender details");
  EXPECT_EQ(rpcClientUnknownRequestDifferentConnection.Get(), found + 2);
  const std::string instances =
      rpcClientUnknownRequestDifferentConnectionInstances.ToKeyValue().at(0).second;
  EXPECT_NE(instances.find("42: Sent on sender; Received on receiver\n42: Sent on sender; "
                           "Received on second receiver\n"),
            std::string::npos)
      << instances;
  EXPECT_EQ(Count(logged.Get(),
                  "Network Problems! Found request 42 in connection sender(sender "
                  "details) for unknown response on receiver(receiver details) "
                  "Response: response header"),
            1);
  EXPECT_EQ(multi_client.GetUnknownResponseCallIds(), std::vector<uint32_t>{7});

  multi_client.FoundUnknownResponse(call.get(), "sender", "sender details");
  EXPECT_EQ(rpcClientUnknownRequestDifferentConnection.Get(), found + 2);
}

class SocketClientClockTest : public SocketClientTest {
 protected:
  void SetUp() override {
    start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    UseFakeClock();
    SetFakeTimeMs(start_ms_);
    SocketClientTest::SetUp();
  }
  void TearDown() override { UseRealClock(); }

  int64_t start_ms_ = 0;
};

TEST_F(SocketClientClockTest, UnclaimedUnknownResponsesExpireAfterAMinute) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  const int64_t expired = rpcClientUnknownRequest.Get();
  multi_client.RegisterUnknownResponse(1, "a", "", "");
  SetFakeTimeMs(start_ms_ + 2000);
  multi_client.RegisterUnknownResponse(2, "a", "", "");

  SetFakeTimeMs(start_ms_ + 59000);
  multi_client.RefreshMetrics();
  EXPECT_EQ(multi_client.GetUnknownResponseCallIds(), (std::vector<uint32_t>{1, 2}));
  SetFakeTimeMs(start_ms_ + 61000);
  multi_client.RefreshMetrics();
  EXPECT_EQ(multi_client.GetUnknownResponseCallIds(), std::vector<uint32_t>{2});
  EXPECT_EQ(rpcClientUnknownRequest.Get(), expired + 1);
}

TEST_F(SocketClientTest, RefreshMetricsWithoutConnectionsRecordsIdleWorkers) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  rpcWorkerLoadMax.Set(99);
  multi_client.RefreshMetrics();
  EXPECT_EQ(rpcWorkerLoadAverage.Get(), 0);
  EXPECT_EQ(rpcWorkerLoadMax.Get(), 0);
  EXPECT_EQ(rpcWorkerLoad.GetBucketCount(rpcWorkerLoad.BucketOf(0)), 4);
}

// The worker's periodic check times requests out and collects idle connections. The check runs
// every second of real time; request deadlines and idleness are read from the fake clock.
TEST_F(SocketClientClockTest, ThePeriodicCheckTimesOutRequestsAndCollectsIdleConnections) {
  server_.AddRule(30004, 1, 0, Response::Never());
  auto monitor = std::make_shared<EndpointMonitor>();
  MultiClient multi_client(5, 10, 60, SSLOptions());
  Client client(/*connect_timeout_s=*/5, /*check_period_s=*/1, /*linger_timeout_s=*/0, SSLOptions(),
                "N-rpc-test", monitor, &multi_client);
  const int64_t connections = rpcNoConnections.Get();
  client.Start();
  TestCall call(Target(), 3, 0, 1, 0, /*timeout_ms=*/1000);
  const int64_t in_flight = rpcClientRpcsInFlight.Get();
  client.sendRequest(call.shared());
  // The write has completed: the connection's last activity lies at the start.
  ASSERT_TRUE(PollUntil([&] { return rpcClientRpcsInFlight.Get() == in_flight + 1; }));
  EXPECT_EQ(rpcNoConnections.Get(), connections + 1);

  SetFakeTimeMs(start_ms_ + 5000);
  ASSERT_TRUE(call.callback().WaitDone());
  EXPECT_EQ(call.callback().last().error_message, "Request timed out");
  EXPECT_EQ(call.callback().last().thread_name, "N-rpc-test");

  // With a linger time-out of 0 the reset connection goes at the next check.
  SetFakeTimeMs(start_ms_ + 6000);
  EXPECT_TRUE(PollUntil([&] { return rpcNoConnections.Get() == connections; }));
  client.Stop();
}

// A request for a standing connection is written on its caller's thread. With one client, so that
// every call has the same worker and, per target, the same connection.
class CallerThreadSendTest : public SocketClientTest {
 protected:
  // Sends `call` and waits for its answer.
  static void Answered(MultiClient& multi_client, TestCall& call) {
    multi_client.sendRequest(call.shared());
    ASSERT_TRUE(call.callback().WaitDone());
    ASSERT_EQ(call.callback().last().kind, Outcome::kFinish)
        << call.callback().last().error_message;
  }

  ScopedConstant<int> one_client_{&multiclientNrClients, 1};
};

// Holds the thread that waits at it until opened, at the latest when it goes.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::call_once(opened_, [this] { promise_.set_value(); });
  }
  void Wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag opened_;
};

// The worker is held in the callback of a call to another target: the request still reaches the
// server, and its answer is delivered once the worker goes on, on the worker.
TEST_F(CallerThreadSendTest, ARequestForAStandingConnectionGoesOutWhileTheWorkerIsBusy) {
  LoopbackRpcServer other;
  other.Start();
  const TargetDescriptor other_target("127.0.0.1", other.port(), "other-target", false, false);
  TestCall connect(Target(), 1);
  TestCall connect_other(other_target, 1);
  Gate gate;
  std::promise<void> held;
  TestCall blocker(other_target, 2);
  blocker.callback().on_outcome = [&held, &gate](const Outcome&) {
    held.set_value();
    gate.Wait();
  };
  TestCall call(Target(), 3);
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  // Also when an assertion fails: the worker goes on before the client stops.
  ScopeGuard stop([&] {
    gate.Open();
    multi_client.Stop();
  });
  Answered(multi_client, connect);
  Answered(multi_client, connect_other);

  multi_client.sendRequest(blocker.shared());
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  multi_client.sendRequest(call.shared());
  ASSERT_TRUE(server_.WaitForRequests(2));
  EXPECT_EQ(server_.requests()[1].call_id, 3u);
  EXPECT_FALSE(call.callback().done());
  gate.Open();
  ASSERT_TRUE(call.callback().WaitDone());
  EXPECT_EQ(call.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(call.callback().last().thread_name, "N-rpc-wrk0");
  ASSERT_TRUE(blocker.callback().WaitDone());
}

// The worker is held in the callback of a call to another target: the thread that waits for a
// request written on its own thread reads the answer itself (CallerReceiver), whole, in pieces as
// it arrives or in several frames, an error or a broken frame alike. A failing socket is the
// worker's to report: the waiter hands it over and the call fails once the worker goes on.
// Afterwards the worker reads the connection again.
TEST_F(CallerThreadSendTest, TheWaiterReadsItsAnswerWhileTheWorkerIsBusy) {
  struct Case {
    const char* name;
    Response response;
    Outcome::Kind kind;
    bool without_worker;
  };
  Response streamed = Response::Success("final", "data");
  streamed.interim = {{"first", ""}, {"second", "2"}};
  streamed.spacing_ms = 5;
  Response late = Response::Success("late");
  late.delay_ms = 30;
  const Case cases[] = {
      {"an answer with data", Response::Success("message", std::string(4000, 'x')),
       Outcome::kFinish, true},
      {"an answer larger than the socket buffers",
       Response::Success("large", std::string(size_t{8} << 20, 'y')), Outcome::kFinish, true},
      {"interim answers, then the final one", streamed, Outcome::kFinish, true},
      {"a late answer", late, Outcome::kFinish, true},
      {"an error", Response::Error(pbrpc::STORAGE_ERROR, "failing"), Outcome::kFailed, true},
      {"a broken frame", Response::Fault(ResponseFault::kBadHeaderChecksum), Outcome::kFailed,
       true},
      {"a connection reset by the peer", Response::CloseConnection(CloseMode::kReset),
       Outcome::kFailed, false},
  };
  LoopbackRpcServer other;
  other.Start();
  const TargetDescriptor other_target("127.0.0.1", other.port(), "other-target", false, false);
  char waiter[16] = {};
  pthread_getname_np(pthread_self(), waiter, sizeof(waiter));
  uint32_t proc_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.AddRule(30004, ++proc_id, 0, c.response);
    // Checked every second: the worker fails the calls of a connection the peer ended at its check.
    MultiClient multi_client(5, 1, 60, SSLOptions());
    multi_client.Start();
    Gate gate;
    ScopeGuard stop([&] {
      gate.Open();
      multi_client.Stop();
    });
    TestCall connect(Target(), 1);
    TestCall connect_other(other_target, 2);
    Answered(multi_client, connect);
    Answered(multi_client, connect_other);
    std::promise<void> held;
    TestCall blocker(other_target, 3);
    blocker.callback().on_outcome = [&held, &gate](const Outcome&) {
      held.set_value();
      gate.Wait();
    };
    multi_client.sendRequest(blocker.shared());
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    TestCall call(Target(), 4, 0, proc_id);
    multi_client.sendRequest(call.shared());
    const std::shared_ptr<CallerReceiver> receiver = call.get()->caller_receiver();
    ASSERT_NE(receiver, nullptr);
    for (int i = 0; i < 10000 && !call.callback().done(); ++i) {
      if (!receiver->ReceiveOnCallerThread(4, 200)) break;
    }
    EXPECT_EQ(call.callback().done(), c.without_worker);
    gate.Open();
    ASSERT_TRUE(call.callback().WaitDone());
    EXPECT_EQ(call.callback().last().kind, c.kind) << call.callback().last().error_message;
    EXPECT_EQ(call.callback().last().thread_name,
              c.without_worker ? std::string(waiter) : std::string("N-rpc-wrk0"));
    if (c.kind == Outcome::kFinish) {
      EXPECT_NE(call.callback().last().message.find(c.response.final_part.message),
                std::string::npos);
      EXPECT_EQ(call.callback().last().data, c.response.final_part.data);
      EXPECT_EQ(call.callback().count(), c.response.interim.size() + 1);
      // Nobody waits for the next one: the worker reads it.
      TestCall next(Target(), 5);
      Answered(multi_client, next);
      EXPECT_EQ(next.callback().last().thread_name, "N-rpc-wrk0");
    }
    ASSERT_TRUE(blocker.callback().WaitDone());
  }
}

// Two threads send on one connection without waiting for answers, some of their requests on
// their own thread and some through the worker: the server receives each thread's requests in
// the order it sent them, all on the one connection.
TEST_F(CallerThreadSendTest, TwoCallersOnOneConnectionEachKeepTheirOrder) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  TestCall connect(Target(), 1);
  Answered(multi_client, connect);
  constexpr uint32_t kPerCaller = 300;
  // Caller c sends the call ids (c + 1) * 1000 + i in the order of i.
  std::vector<std::vector<std::unique_ptr<TestCall>>> calls(2);
  for (uint32_t caller = 0; caller < 2; ++caller) {
    for (uint32_t i = 0; i < kPerCaller; ++i) {
      calls[caller].push_back(std::make_unique<TestCall>(Target(), (caller + 1) * 1000 + i));
    }
  }
  std::vector<std::thread> callers;
  for (uint32_t caller = 0; caller < 2; ++caller) {
    callers.emplace_back([&, caller] {
      for (const auto& call : calls[caller]) multi_client.sendRequest(call->shared());
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (const auto& per_caller : calls) {
    for (const auto& call : per_caller) {
      ASSERT_TRUE(call->callback().WaitDone());
      EXPECT_EQ(call->callback().last().kind, Outcome::kFinish);
    }
  }
  multi_client.Stop();

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1 + 2 * kPerCaller);
  std::vector<uint32_t> next = {1000, 2000};
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].connection, requests[0].connection);
    const uint32_t caller = requests[i].call_id / 1000 - 1;
    ASSERT_LT(caller, 2u) << requests[i].call_id;
    EXPECT_EQ(requests[i].call_id, next[caller]) << "request " << i;
    next[caller] = requests[i].call_id + 1;
  }
}

// A request larger than the socket buffers goes out in part on its caller's thread and the rest
// from the worker; the request sent right after it waits behind it, and both arrive whole.
TEST_F(CallerThreadSendTest, AWriteTheSocketTakesOnlyInPartIsFinishedBeforeTheNext) {
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  TestCall connect(Target(), 1);
  Answered(multi_client, connect);
  constexpr int64_t kDataSize = 32 << 20;
  TestCall big(Target(), 2, 0, 1, kDataSize);
  TestCall next(Target(), 3);
  multi_client.sendRequest(big.shared());
  multi_client.sendRequest(next.shared());
  for (TestCall* call : {&big, &next}) {
    ASSERT_TRUE(call->callback().WaitDone());
    EXPECT_EQ(call->callback().last().kind, Outcome::kFinish);
    EXPECT_EQ(call->callback().last().thread_name, "N-rpc-wrk0");
  }
  multi_client.Stop();
  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].call_id, 2u);
  EXPECT_EQ(requests[1].data, std::string(kDataSize, 'd'));
  EXPECT_EQ(requests[2].call_id, 3u);
  EXPECT_EQ(requests[2].connection, requests[1].connection);
}

// The peer resets the connection while a request that went out in part on its caller's thread
// is still being written: it and the call in flight before it fail as network errors, on the
// worker, never on the caller's thread.
TEST_F(CallerThreadSendTest, AConnectionDroppedDuringACallersWriteFailsItsCallsOnTheWorker) {
  LoopbackRpcServerOptions options;
  options.accept_mode = ::norvane::testing::AcceptMode::kAcceptNeverRead;
  LoopbackRpcServer stalled(options);
  stalled.Start();
  const TargetDescriptor target("127.0.0.1", stalled.port(), "stalled-target", false, false);
  MultiClient multi_client(5, 10, 60, SSLOptions());
  multi_client.Start();
  // The first request connects, and its write completes: the connection stands, its write path
  // empty.
  TestCall first(target, 1);
  const int64_t in_flight = rpcClientRpcsInFlight.Get();
  multi_client.sendRequest(first.shared());
  ASSERT_TRUE(PollUntil([&] { return rpcClientRpcsInFlight.Get() == in_flight + 1; }));
  TestCall big(target, 2, 0, 1, /*data_size=*/32 << 20);
  multi_client.sendRequest(big.shared());
  EXPECT_FALSE(big.callback().done());
  stalled.CloseConnections(::norvane::testing::CloseMode::kReset);
  for (TestCall* call : {&first, &big}) {
    ASSERT_TRUE(call->callback().WaitDone());
    EXPECT_EQ(call->callback().last().kind, Outcome::kFailed);
    EXPECT_EQ(call->callback().last().error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call->callback().last().thread_name, "N-rpc-wrk0");
  }
  multi_client.Stop();
}

}  // namespace
}  // namespace norvane::rpc
