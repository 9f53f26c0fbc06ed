// The multi-core client with its connection pools and repository against the loopback RPC server:
// choosing and opening connections by priority and load, responses that arrive on the wrong
// connection, the refusal of encrypted targets without TLS, the periodic pass (time-outs, idle
// connections, empty pools), pools held after they were stopped, and stopping the client. Time
// comes from the process-wide fake clock; timers are only recorded and run by the tests.

#include "client/rpc/multicore/multi_core_client.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/metrics/metric-inl.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/multicore/multicore_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/multicore/target_connection_pool.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "testing/rpc_client_test_util.h"
#include "testing/transport_test_support.h"
#include "testing/loopback_rpc_server.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane::rpc {
namespace {

using ::norvane::testing::AcceptMode;
using ::norvane::testing::LoopbackRpcServer;
using ::norvane::testing::LoopbackRpcServerOptions;
using ::norvane::testing::RecordedRequest;
using ::norvane::testing::WaitUntil;
using testing::Outcome;
using testing::RecordingTimerExecutor;
using testing::ResponseFrame;
using testing::TestCall;

// Gives the connection of the first recorded request with this call id, or 0 if the server has
// recorded none. Callers check for 0, and first wait until the server has seen the request.
uint64_t ConnectionOf(const LoopbackRpcServer& server, uint32_t call_id) {
  for (const RecordedRequest& request : server.requests()) {
    if (request.call_id == call_id) return request.connection;
  }
  return 0;
}

// Each test gets a loopback server, a fake clock that starts at the real time, and timers that run
// only by hand. TearDown stops the client before the server, and puts the real clock back last. It
// may stop a client that the test has already stopped.
class MultiCoreClientTest : public ::testing::Test {
 protected:
  explicit MultiCoreClientTest(LoopbackRpcServerOptions options = {}) : server_(options) {}

  void SetUp() override {
    // Read before the fake clock takes over, so that fake time continues from this value and
    // AdvanceMs has a fixed base.
    start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    UseFakeClock();
    SetFakeTimeMs(start_ms_);
    server_.Start();
  }
  void TearDown() override {
    if (client_ != nullptr) {
      client_->Stop();
      client_.reset();
    }
    server_.Stop();
    UseRealClock();
  }

  // Replaces client_, so a reference from an earlier call ends here. The default SSLOptions leave
  // the client without TLS, which the encrypted-target test depends on.
  MultiCoreClient& MakeClient(int32_t linger_timeout_s = 60, const std::string& backend = "asio") {
    client_ = std::make_unique<MultiCoreClient>(5, 10, linger_timeout_s, SSLOptions(), backend);
    return *client_;
  }

  TargetDescriptor Target(bool encrypted = false) const {
    return TargetDescriptor("127.0.0.1", server_.port(), "test-target", encrypted, false);
  }
  // Counts from the start of the test, not from the last call: AdvanceMs(1001) twice still leaves
  // the clock at start + 1001.
  void AdvanceMs(int64_t ms) { SetFakeTimeMs(start_ms_ + ms); }

  // A call that lives until the fixture is gone, after the client has been stopped.
  TestCall& Call(uint32_t call_id, int32_t priority = 0, int32_t timeout_ms = 30000,
                 bool encrypted = false) {
    // Held by pointer, so references that were handed out stay valid while the vector grows; the
    // tests keep the addresses of a hundred calls.
    calls_.push_back(
        std::make_unique<TestCall>(Target(encrypted), call_id, priority, 1, 0, timeout_ms));
    return *calls_.back();
  }

  // Members are destroyed in reverse order, so the client goes first, and the calls, the recorded
  // timers and the buffer pool outlive it. The default timer is also replaced before a client is
  // created, which is how the client's periodic check ends up in timers_.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::vector<std::unique_ptr<TestCall>> calls_;
  RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timers_{&timers_};
  LoopbackRpcServer server_;
  std::unique_ptr<MultiCoreClient> client_;
  int64_t start_ms_ = 0;
};

// Requests reach this server but get no answer of their own, so they stay pending and count as
// load until a test sends a frame, moves the clock or stops the client.
class SilentServerClientTest : public MultiCoreClientTest {
 protected:
  SilentServerClientTest()
      : MultiCoreClientTest(LoopbackRpcServerOptions{AcceptMode::kReadNeverAnswer}) {}
};

TEST_F(SilentServerClientTest, BusyConnectionsAndPrioritiesOpenConnectionsOfTheirOwn) {
  MultiCoreClient& client = MakeClient();
  const int64_t connections_before = rpcNoConnections.Get();
  // Reads the histogram bucket into which a connection count falls. Other pools in the process may
  // have samples there too, so the test compares with the value from before.
  const auto samples_of = [](int64_t count) {
    return rpcConnectionsPerService.GetBucketCount(rpcConnectionsPerService.BucketOf(count));
  };
  const int64_t samples_of_3_before = samples_of(3);
  std::shared_ptr<TargetConnectionPool> pool = client.repository().GetPool(Target());
  EXPECT_EQ(client.GetConnection(Target()), pool);

  std::vector<TestCall*> first;
  // One hundred calls of equal priority still share one connection; the next one opens a second.
  for (uint32_t id = 1; id <= 100; ++id) {
    first.push_back(&Call(id));
    client.sendRequest(first.back()->shared());
  }
  ASSERT_TRUE(server_.WaitForRequests(100));
  EXPECT_EQ(pool->connection_count(), 1u);

  TestCall& overflow = Call(101);
  client.sendRequest(overflow.shared());
  EXPECT_EQ(pool->connection_count(), 2u);
  // The second connection carries a single request at this point, so it is the different priority
  // and not the load that opens the third.
  TestCall& urgent = Call(102, /*priority=*/5);
  client.sendRequest(urgent.shared());
  EXPECT_EQ(pool->connection_count(), 3u);
  EXPECT_EQ(rpcNoConnections.Get(), connections_before + 3);
  // The pool's one sample is its connection count.
  EXPECT_EQ(samples_of(3), samples_of_3_before + 1);
  // Both later requests must be recorded before ConnectionOf can find them.
  ASSERT_TRUE(server_.WaitForRequests(102));

  // The server answers request 1 on the connection that carries request 101.
  const uint64_t sent_on = ConnectionOf(server_, 1);
  const uint64_t other = ConnectionOf(server_, 101);
  ASSERT_NE(sent_on, 0u);
  ASSERT_NE(other, 0u);
  ASSERT_NE(sent_on, other);
  const int64_t different_before = rpcClientUnknownRequestDifferentConnection.Get();
  // Call 1 is pending on sent_on, so this answer on the other connection breaks both: the one that
  // received it and the one that had sent the request.
  ASSERT_TRUE(server_.SendRaw(other, ResponseFrame(1)));

  ASSERT_TRUE(first[0]->callback().WaitDone());
  EXPECT_EQ(first[0]->callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(first[0]->callback().last().error_message,
            "Request 1 was received on a different connection.");
  // The error belongs to the whole connection: all hundred calls fail with the message about
  // request 1, not just call 1.
  for (TestCall* call : first) {
    ASSERT_TRUE(call->callback().WaitDone());
    EXPECT_EQ(call->callback().last().error_message,
              "Request 1 was received on a different connection.");
  }
  ASSERT_TRUE(overflow.callback().WaitDone());
  // rfind with position 0 is a prefix test; the rest of the message holds text that differs from
  // run to run.
  EXPECT_EQ(overflow.callback().last().error_message.rfind(
                "Unexpectedly received response 1 on wrong connection test-target(remote{", 0),
            0u)
      << overflow.callback().last().error_message;
  // Two connections failed, but the event is counted once.
  EXPECT_EQ(rpcClientUnknownRequestDifferentConnection.Get(), different_before + 1);
  const std::string instances =
      rpcClientUnknownRequestDifferentConnectionInstances.ToKeyValue().at(0).second;
  EXPECT_NE(instances.find("1: Sent on test-target(remote{127.0.0.1:"), std::string::npos)
      << instances;
  EXPECT_NE(instances.find("; Received on test-target(remote{127.0.0.1:"), std::string::npos)
      << instances;
  // The urgent call sits alone on the third connection, which the mix-up did not touch.
  EXPECT_EQ(urgent.callback().count(), 0u);

  client.Stop();
  // Checked without waiting: Stop must have completed the pending call by the time it returns.
  ASSERT_TRUE(urgent.callback().done());
  EXPECT_EQ(urgent.callback().last().error_message, "Shutdown");
  EXPECT_EQ(pool->connection_count(), 0u);
  EXPECT_EQ(pool->num_users(), 0);
  EXPECT_EQ(rpcNoConnections.Get(), connections_before);
  // The pool's sample has left the bucket again, so a stopped pool leaves no trace in the
  // histogram.
  EXPECT_EQ(samples_of(3), samples_of_3_before);
}

TEST_F(SilentServerClientTest, ThePeriodicPassTimesRequestsOut) {
  MultiCoreClient& client = MakeClient();
  // Creating the client schedules exactly one periodic check. The recorded timer does not fire by
  // itself, so the test calls the pass directly.
  ASSERT_EQ(timers_.Get("MultiCoreClient::RunPeriodicChecks").size(), 1u);
  EXPECT_NEAR(timers_.Get("MultiCoreClient::RunPeriodicChecks")[0].delay_ms, 10000, 25);
  TestCall& call = Call(1, 0, /*timeout_ms=*/1000);
  client.sendRequest(call.shared());
  ASSERT_TRUE(server_.WaitForRequests(1));
  // One millisecond past the call's time-out of 1000 ms.
  AdvanceMs(1001);
  client.RunPeriodicChecks();
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_message, "Request timed out");
}

TEST_F(MultiCoreClientTest, EncryptedTargetsAreRefusedWithoutTls) {
  MultiCoreClient& client = MakeClient();
  EXPECT_FALSE(client.factory().HasTlsSetup());
  TestCall& call = Call(1, 0, 30000, /*encrypted=*/true);
  // The refusal comes before a pool is created or a socket opened, so the call is done on return,
  // with no pools and no accepted connections.
  client.sendRequest(call.shared());
  ASSERT_TRUE(call.callback().done());
  EXPECT_EQ(call.callback().last().error_type, pbrpc::ACCESS_DENIED);
  EXPECT_EQ(call.callback().last().error_message,
            "Target test-target@127.0.0.1:" + std::to_string(server_.port()) +
                "(E) requires encryption-in-transit, but  this client does not have a TLS "
                "setup. Provide at least a CA when starting this client.");
  EXPECT_EQ(client.repository().pool_count(), 0);
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

TEST_F(MultiCoreClientTest, IdleConnectionsCloseAndEmptyPoolsAreErasedAndRefuseLateSends) {
  MultiCoreClient& client = MakeClient(/*linger_timeout_s=*/1);
  const int64_t connections_before = rpcNoConnections.Get();
  // Stands for a channel that keeps its pool across calls. This reference keeps the pool object
  // alive after the repository has erased it.
  std::shared_ptr<RpcTargetConnectionPool> held = client.GetConnection(Target());
  TestCall& answered = Call(1);
  held->sendRequest(answered.shared());
  ASSERT_TRUE(answered.callback().WaitDone());
  EXPECT_EQ(answered.callback().last().kind, Outcome::kFinish);
  EXPECT_EQ(rpcNoConnections.Get(), connections_before + 1);

  client.RunPeriodicChecks();  // recently active: stays
  EXPECT_EQ(client.repository().pool_count(), 1);
  // Just past the linger time of 1 s, counted from a call that was answered at the start time.
  AdvanceMs(1001);
  client.RunPeriodicChecks();  // closes the idle connection
  EXPECT_EQ(client.repository().pool_count(), 1);
  // Removed once nobody but the pool holds it (a completion of the close may hold it for a
  // moment); the empty pool then stops and goes.
  EXPECT_TRUE(WaitUntil([&] {
    client.RunPeriodicChecks();
    return client.repository().pool_count() == 0;
  }));
  EXPECT_EQ(rpcNoConnections.Get(), connections_before);

  // The channel still holds the erased pool: its send fails so that the target is resolved
  // again, and no connection is opened.
  const uint64_t accepted = server_.accepted_connections();
  TestCall& late = Call(2);
  held->sendRequest(late.shared());
  // The failure is delivered inside sendRequest, so there is nothing to wait for.
  ASSERT_TRUE(late.callback().done());
  EXPECT_EQ(late.callback().last().error_type, pbrpc::NETWORK_ERROR);
  EXPECT_NE(late.callback().last().error_message.find("the connection pool was stopped"),
            std::string::npos);
  EXPECT_EQ(server_.accepted_connections(), accepted);
  // A new lookup creates a fresh pool. As held still owns the old one, the two addresses cannot
  // coincide by reuse.
  EXPECT_NE(client.GetConnection(Target()), held);
}

TEST_F(MultiCoreClientTest, StoppedClientsRefuseWork) {
  MultiCoreClient& client = MakeClient();
  EXPECT_FALSE(client.IsEndpointDead("127.0.0.9", 1));
  EXPECT_NE(client.GetEndpointMonitor(), nullptr);
  std::shared_ptr<TargetConnectionPool> pool = client.repository().GetPool(Target());
  pool->Stop();  // without connections: at once
  EXPECT_EQ(pool->num_users(), 0);
  pool->Stop();  // a second stop changes nothing

  client.Stop();
  TestCall& call = Call(1);
  // The two entry points refuse differently after Stop: sending throws, while asking for a
  // connection returns null.
  EXPECT_THROW(client.sendRequest(call.shared()), ClientStoppedException);
  EXPECT_EQ(client.GetConnection(Target()), nullptr);
  const int64_t due = timers_.Get("MultiCoreClient::RunPeriodicChecks")[0].timer->GetDueTimeMs();
  client.RunPeriodicChecks();
  EXPECT_EQ(timers_.Get("MultiCoreClient::RunPeriodicChecks")[0].timer->GetDueTimeMs(), due);
}

TEST_F(MultiCoreClientTest, BackendNamesChooseTheTransport) {
  for (const std::string name : {"dummy", "asio", "", "other"}) {
    MultiCoreClient& client = MakeClient(60, name);
    // Only "dummy" selects the dummy transport; an unknown name such as "other" falls back to asio
    // instead of failing.
    EXPECT_EQ(client.factory().backend(), name == "dummy" ? ConnectionHandleFactory::DUMMY
                                                          : ConnectionHandleFactory::ASIO)
        << name;
    // calls_ keeps growing across the loop, so the ids run 1, 2, 3, 4.
    TestCall& call = Call(static_cast<uint32_t>(calls_.size() + 1));
    client.sendRequest(call.shared());
    ASSERT_TRUE(call.callback().WaitDone()) << name;
    EXPECT_EQ(call.callback().last().kind, Outcome::kFinish) << name;
    client.Stop();
    // MakeClient builds the new client before it lets go of the old one; the reset keeps two from
    // existing at once.
    client_.reset();
  }
}

}  // namespace
}  // namespace norvane::rpc
