// RPC over RDMA on the in-process verbs provider: the channel factory's RDMA branch, the
// queue-pair transport's connect handshake against a VerbsService endpoint of the loopback RPC
// server, and the queue-pair client's table of connections.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/buffer/buffer_pool.h"
#include "client/options/ssl_options.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/rpc/factory/verbs_connect_service.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_client.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/queue_pair_transport.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/rpc/wire/client_request.h"
#include "client/threads/thread_pool_executor.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/rpc/rdma/queue_pair_test_util.h"
#include "testing/loopback_rpc_server.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace rdma_connection_test {
namespace {

using TransportError = rpc::TransportInterface::TransportError;

const rpc::RpcConnectionTimeouts kTimeouts{5, 60};

// Matches by substring, so an expected text can leave out the variable parts of a line. With lines
// that carry levels, a leading "W " or "E " in the text checks the severity as well.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The RDMA part of the process-wide buffer pool over the in-process verbs provider; its buffers
// are allocated as the registered allocator does without a device.
class TestRdmaSupport : public RdmaBufferPoolSupport {
 public:
  // The real support is borrowed, not owned, and has to outlive this object.
  explicit TestRdmaSupport(RdmaBufferPoolSupport* real) : real_(real) {}
  VerbsContext* InitializeVerbsContext(const RdmaConfig& /*config*/) override {
    auto* context = new VerbsContext();
    // The mock is kept in a member because the context goes on using it after this function
    // returns.
    mock_context_ = testing::InitializeForTest(context);
    return context;
  }
  std::unique_ptr<BufferPoolAllocator> CreateRegisteredAllocator(VerbsContext*) override {
    return real_->CreateRegisteredAllocator(nullptr);
  }
  // The order matters: the context shuts down and is deleted while its mock still exists, and the
  // mock goes last.
  void ShutdownVerbsContext(VerbsContext* context) override {
    context->Shutdown();
    delete context;
    mock_context_.reset();
  }

 private:
  RdmaBufferPoolSupport* const real_;
  testing::MockContext mock_context_;
};

// A global verbs context for the test's lifetime.
class RdmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the pool is made, so that the pool gets its verbs context from the test
    // support and not from the real one.
    SetRdmaBufferPoolSupport(&support_);
    pool_ = std::make_unique<ScopedRdmaBufferPool>(RdmaConfig());
    ASSERT_NE(VerbsContext::GetGlobal(), nullptr);
  }
  void TearDown() override {
    // The pool goes while the test support is still installed, so the context is shut down by the
    // same object that created it. Only then does the real support return for later tests.
    pool_.reset();
    SetRdmaBufferPoolSupport(real_support_);
  }

  // Declaration order is significant: the real support is read first because the next member is
  // built from it, and the pool comes last so that it would be destroyed first.
  RdmaBufferPoolSupport* const real_support_ = GetRdmaBufferPoolSupport();
  TestRdmaSupport support_{real_support_};
  std::unique_ptr<ScopedRdmaBufferPool> pool_;
};

// The factory.

TEST_F(RdmaTest, WithAVerbsContextTheFactoryRunsTheQueuePairClientAndFourLoops) {
  // Capture begins before the factory is made, since the line looked for below is logged during
  // its creation.
  testing::LoggedMessages logged;
  std::unique_ptr<rpc::RpcChannelFactory> factory =
      rpc::CreateStandaloneRpcChannelFactory(kTimeouts, RPCOptions(), rpc::SSLOptions());
  EXPECT_NE(dynamic_cast<QueuePairClient*>(factory->GetRpcClient().get()), nullptr);
  EXPECT_EQ(rpcClientRdmaEnabled.Get(), 1);
  EXPECT_TRUE(Contains(logged.GetWithLevels(), "I Configured RPC over RDMA"));
  ThreadPoolExecutor* executor = factory->completion_handler_executor();
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(executor->name(), "standalone_client_rdma_completion_handler");
  // The loops start on the executor's own threads, so the test polls for up to ten seconds instead
  // of checking once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int running = 0;
  while (running < 4 && std::chrono::steady_clock::now() < deadline) {
    // Each pass counts afresh; adding to the last pass would reach four by counting one loop
    // several times.
    running = 0;
    for (const ThreadPoolExecutor::Task& task : executor->GetTasks()) {
      // A task that is queued but not yet started has a start time of 0 and is not counted.
      if (task.name == "CompletionHandler::Run" && task.started_at_ns != 0) ++running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(running, 4);
  EXPECT_NE(factory->completion_handler(), nullptr);
  factory->Start();
  factory->Stop();
  // The loops have returned and the queue and channel are gone: a new handler can have them.
  QueuePairRepository repository;
  CompletionHandler handler(VerbsContext::GetGlobal(), &repository);
  EXPECT_TRUE(handler.Initialize());
  handler.Shutdown();
}

TEST_F(RdmaTest, WithoutACompletionQueueTheFactoryKeepsTheSocketsClient) {
  // Swaps one entry of the verbs function table, so completion queue creation fails just as it
  // does when a device refuses it.
  IbVerbs::Get()->ibv_create_cq = [](ibv_context*, int, void*, ibv_comp_channel*, int) -> ibv_cq* {
    return nullptr;
  };
  testing::LoggedMessages logged;
  std::unique_ptr<rpc::RpcChannelFactory> factory =
      rpc::CreateStandaloneRpcChannelFactory(kTimeouts, RPCOptions(), rpc::SSLOptions());
  // Put back right after the factory is made and before any check, because the table is shared
  // with the tests that follow.
  IbVerbs::Get()->ibv_create_cq = testing::DoCreateCq;
  EXPECT_EQ(dynamic_cast<QueuePairClient*>(factory->GetRpcClient().get()), nullptr);
  // No executor exists in the fallback, as there are no completion loops to run.
  EXPECT_EQ(factory->completion_handler_executor(), nullptr);
  const std::vector<std::string> lines = logged.GetWithLevels();
  EXPECT_TRUE(Contains(lines, "E Could not allocate CQ"));
  EXPECT_TRUE(Contains(
      lines, "E RDMA Completion Handler initialization failed. Falling back to Sockets client"));
  // The fallback factory has to go through its normal start and stop as well.
  factory->Start();
  factory->Stop();
}

// The handshake.

class HandshakeTest : public RdmaTest {
 protected:
  // The two arguments of the connect callback, bundled so that one future can carry them to the
  // test thread.
  struct Outcome {
    TransportError error;
    std::string text;
  };

  // Each step needs the one before: the server must be started for its port, and the factory must
  // exist to supply both the connect service and the completion handler that creates the queue
  // pair. The queue pair and the key use the same target name and QoS values.
  void SetUp() override {
    RdmaTest::SetUp();
    server_.Start();
    factory_ = rpc::CreateStandaloneRpcChannelFactory(kTimeouts, RPCOptions(), rpc::SSLOptions());
    factory_->Start();
    connect_service_ = std::make_unique<rpc::VerbsConnectService>(factory_.get());
    ibv_qp* verbs_qp = factory_->completion_handler()->CreateQueuePair(nullptr);
    queue_pair_ = QueuePair::CreateForClient(VerbsContext::GetGlobal(), verbs_qp, "t", false,
                                             QosSettings(1, 2, 3));
    key_.target_descriptor_ =
        rpc::TargetDescriptor("127.0.0.1", server_.port(), "t", false, true, QosSettings(1, 2, 3));
    key_.priority_ = 5;
    transport_ = std::make_shared<QueuePairTransport>(connect_service_.get(), queue_pair_, key_);
    // Closes the loop between the two objects: the transport was built on the queue pair, and the
    // queue pair now gets a raw pointer back to the transport.
    queue_pair_->SetTransport(nullptr, transport_.get());
  }

  // Tears down in dependency order. The queue pair is drained while the factory's completion
  // handler still exists, and is released before the transport it points to. The transport in turn
  // goes before the connect service it was given. The verbs context, owned by the base class, goes
  // last.
  void TearDown() override {
    testing::CloseAndDrain(queue_pair_.get());
    queue_pair_.reset();
    transport_.reset();
    factory_->Stop();
    factory_.reset();
    connect_service_.reset();
    server_.Stop();
    RdmaTest::TearDown();
  }

  // Starts a handshake; the future gets its outcome.
  std::future<Outcome> Connect(int64_t generation) {
    // The callback shares ownership of the promise, because the answer usually arrives after this
    // function has returned. The callback may run once per handshake; a second set_value would
    // throw.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = promise->get_future();
    transport_->AsyncConnect(
        [promise](TransportError error, const std::string& text) {
          promise->set_value({error, text});
        },
        [this] { ++resolved_; }, generation);
    return outcome;
  }

  // Reading the outcome uses up the future, so each handshake's result can be fetched once.
  static Outcome Get(std::future<Outcome>* outcome) {
    EXPECT_EQ(outcome->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return outcome->get();
  }

  // A successful answer with the four parts of a queue pair address filled in. The gid is 16 bytes
  // long, the fixed size of a gid in the verbs interface.
  static testing::Response AnswerWithAddress() {
    pbrpc::ConnectQueuePairResponse response;
    response.mutable_address()->set_gid(std::string(16, '\x02'));
    response.mutable_address()->set_lid(9);
    response.mutable_address()->set_qpn(321);
    response.mutable_address()->set_psn(77);
    return testing::Response::Success(response);
  }

  testing::LoopbackRpcServer server_;
  std::unique_ptr<rpc::RpcChannelFactory> factory_;
  std::unique_ptr<rpc::VerbsConnectService> connect_service_;
  std::shared_ptr<QueuePair> queue_pair_;
  rpc::ConnectionKey key_;
  std::shared_ptr<QueuePairTransport> transport_;
  int resolved_ = 0;
};

TEST_F(HandshakeTest, TheAnswerConnectsTheQueuePair) {
  // The first two numbers are the interface and procedure ids under which the handshake call
  // arrives, as the recorded request confirms below.
  server_.AddRule(2, 1, 0, AnswerWithAddress());
  // These counters are shared by the whole process, so the test checks by how much they grow and
  // not their values.
  const int64_t attempts = rdmaConnectionAttempts.Get();
  const int64_t established = rdmaConnectionEstablished.Get();
  std::future<Outcome> outcome = Connect(0);
  const Outcome result = Get(&outcome);
  EXPECT_EQ(result.error, rpc::TransportInterface::NO_ERROR);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(resolved_, 1);
  EXPECT_EQ(rdmaConnectionAttempts.Get(), attempts + 1);
  EXPECT_EQ(rdmaConnectionEstablished.Get(), established + 1);
  EXPECT_EQ(queue_pair_->GetState(), QueuePair::State::CONNECTED);

  const std::vector<testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].interface_id, 2u);
  EXPECT_EQ(requests[0].proc_id, 1u);
  EXPECT_EQ(requests[0].target, "direct:127.0.0.1:" + std::to_string(server_.port()));
  pbrpc::ConnectQueuePairRequest request;
  ASSERT_TRUE(request.ParseFromString(requests[0].message));
  // The request has to describe the client's own end, since the server needs that address to
  // connect its queue pair back.
  EXPECT_EQ(request.address().qpn(), queue_pair_->GetQpNum());
  EXPECT_EQ(request.address().psn(), queue_pair_->GetPsn());
  // A packet sequence number has 24 bits on the wire, so the largest usable value is 16777215.
  EXPECT_LT(request.address().psn(), 1u << 24);
  EXPECT_EQ(request.address().lid(), 1234u);
  EXPECT_EQ(request.address().gid(), std::string(testing::kMockGid, 16));
  EXPECT_EQ(request.rpc_target(), "t");
  EXPECT_EQ(request.priority(), 5);
  // Presence and value are checked apart: an unset flag would also read as false, but here it must
  // be sent explicitly.
  EXPECT_TRUE(request.has_is_fifo());
  EXPECT_FALSE(request.is_fifo());
  EXPECT_EQ(request.qos_settings().ib_traffic_class(), 1);
  EXPECT_EQ(request.qos_settings().ib_service_level(), 2);
  EXPECT_EQ(request.qos_settings().roce_dscp(), 3);

  EXPECT_EQ(transport_->GetTargetAddress(),
            "rdma:t@127.0.0.1:" + std::to_string(server_.port()) + "(P, RDMA)");
  EXPECT_EQ(transport_->GetNativeHandleText().value(),
            "qp" + std::to_string(queue_pair_->GetQpNum()));
  EXPECT_EQ(transport_->GetEndpointAddress().value(), "127.0.0.1");
  // Properties that this transport cannot supply come back as an error text and not as an empty
  // value.
  EXPECT_EQ(transport_->GetLocalAddress().error(), "NA");
  EXPECT_EQ(transport_->GetRemotePort().error(), "Not supported for RDMA");
  EXPECT_TRUE(transport_->SendEmptyRPC().has_value());
  bool sent = false;
  auto on_sent = [&sent](const std::vector<uint32_t>&, TransportError, const std::string&,
                         int64_t) { sent = true; };
  // Neither send call runs its callback on this transport, which is why the flag is still false
  // below.
  transport_->AsyncSendRequest({}, {}, on_sent);
  transport_->SyncSendRequest({}, {}, on_sent);
  EXPECT_FALSE(sent);
}

TEST_F(HandshakeTest, AKeyWhoseFifoFlagDiffersFromTheQueuePairsIsAFaultOfTheCaller) {
  // The server and the factory have threads running, and a plain fork would copy only the calling
  // one. This style runs the test again in a fresh process for the part that dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A copy is changed so that the fixture's own key still agrees with its queue pair.
  rpc::ConnectionKey fifo_key = key_;
  fifo_key.is_fifo_ = true;
  auto mismatched =
      std::make_shared<QueuePairTransport>(connect_service_.get(), queue_pair_, fifo_key);
  // The failing connect runs in the child process, so the fixture's queue pair is untouched and
  // can be torn down as usual.
  EXPECT_DEATH(mismatched->AsyncConnect([](TransportError, const std::string&) {}, [] {}, 0),
               "connection_key_.is_fifo_ == qp_->is_fifo_");
}

TEST_F(HandshakeTest, AnAnswerAfterAResetIsSupersededAndAnErrorIsReportedAtOnce) {
  testing::Response held = AnswerWithAddress();
  // The server keeps this answer back until it is told to release it, which leaves room to reset
  // the queue pair in between.
  held.hold = true;
  server_.AddRule(2, 1, 0, held);
  std::future<Outcome> superseded = Connect(0);
  // Without this wait the reset could overtake the request, and no answer would be in flight.
  ASSERT_TRUE(server_.WaitForHeld(1));
  int64_t generation = -1;
  bool reset_done = false;
  // The queue pair was not connected yet, so there is nothing to drain and the reset completes
  // within the call. The generation goes from 0 to 1.
  transport_->AsyncReset(&generation, [&reset_done] { reset_done = true; });
  EXPECT_TRUE(reset_done);
  EXPECT_EQ(generation, 1);
  EXPECT_EQ(queue_pair_->GetGenerationId(), 1);
  testing::LoggedMessages logged;
  server_.ReleaseHeld();
  Outcome result = Get(&superseded);
  // The released answer belongs to generation 0 while the queue pair is at 1, so it is reported as
  // closed, without a text, and must not connect the queue pair.
  EXPECT_EQ(result.error, rpc::TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(Contains(logged.GetWithLevels(),
                       "W qp=" + std::to_string(queue_pair_->GetQpNum()) +
                           ": Client-side connect was superseded by another reset while "
                           "connecting"));
  EXPECT_EQ(queue_pair_->GetState(), QueuePair::State::INIT);

  server_.AddRule(2, 1, 0, testing::Response::Error(pbrpc::ERRNO, "no room for you"));
  // Counted before the second attempt, so that exactly one more request shows there was no retry.
  const size_t before = server_.requests().size();
  // The connect has to name the generation the reset returned; 0 would be out of date by now.
  std::future<Outcome> failed = Connect(1);
  result = Get(&failed);
  EXPECT_EQ(result.error, rpc::TransportInterface::CONNECTION_FAILED);
  EXPECT_EQ(result.text, "no room for you");
  EXPECT_TRUE(Contains(logged.GetWithLevels(), "W qp=" + std::to_string(queue_pair_->GetQpNum()) +
                                                   ": Server-side connect failed: "));
  // Not retried.
  EXPECT_EQ(server_.requests().size(), before + 1);
}

TEST_F(HandshakeTest, AConnectDuringAResetDrainWaitsForItAndACloseEndsIt) {
  server_.AddRule(2, 1, 0, AnswerWithAddress());
  std::future<Outcome> connected = Connect(0);
  // The queue pair has to be connected first, because it is the posted receives of a connected one
  // that make the reset drain.
  ASSERT_EQ(Get(&connected).error, rpc::TransportInterface::NO_ERROR);
  // The connected queue pair drains its posted receives before it is back in INIT.
  int64_t generation = -1;
  transport_->AsyncReset(&generation, [] {});
  EXPECT_EQ(generation, 1);
  EXPECT_EQ(queue_pair_->GetState(), QueuePair::State::DRAIN_FOR_RESET);
  std::future<Outcome> waiting = Connect(generation);
  // The new connect has been accepted but not sent: the server still has just the request from the
  // first handshake.
  EXPECT_EQ(server_.requests().size(), 1u);
  // Completes the posted receives by hand. That ends the drain, brings the queue pair back to INIT
  // and lets the waiting connect go out as the second request.
  testing::FlushClientReceives(queue_pair_.get());
  ASSERT_EQ(Get(&waiting).error, rpc::TransportInterface::NO_ERROR);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(queue_pair_->GetState(), QueuePair::State::CONNECTED);

  // A second reset while draining reports the same generation and starts no second drain.
  transport_->AsyncReset(&generation, [] {});
  // The reset just above moved the generation from 1 to 2. This one finds the drain under way, so
  // it also reports 2 and runs its callback at once, although the drain has not ended.
  int64_t again = -1;
  bool done = false;
  transport_->AsyncReset(&again, [&done] { done = true; });
  EXPECT_EQ(again, 2);
  EXPECT_TRUE(done);
  // This connect waits for the drain like the earlier one, but a close arrives before the drain
  // ends.
  std::future<Outcome> closed = Connect(2);
  bool close_done = false;
  transport_->AsyncClose([&close_done] { close_done = true; });
  // The close has to wait for the receives too, so its callback may not have run yet.
  EXPECT_FALSE(close_done);
  testing::FlushClientReceives(queue_pair_.get());
  EXPECT_TRUE(close_done);
  // Once drained, the close wins over the waiting connect, which ends as closed instead of
  // starting a handshake.
  EXPECT_EQ(Get(&closed).error, rpc::TransportInterface::CONNECTION_CLOSED);
  EXPECT_TRUE(queue_pair_->IsFullyClosed());
}

// The client.

// A sockets client that records what it is given.
class FakeSocketsClient : public rpc::RpcClient {
 public:
  void sendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override {
    requests.push_back(request);
  }
  // No pool is kept here, so a caller gets null for any target.
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetConnection(
      const rpc::TargetDescriptor&) override {
    return nullptr;
  }
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  void Start() override {}
  // Counted, so that a test can tell that stopping the queue pair client stops this one too, and
  // does so once.
  void Stop() override { ++stops; }

  std::vector<std::shared_ptr<rpc::ClientRequest>> requests;
  int stops = 0;
};

// Keeps every handshake call until the test answers it.
class HeldConnectService : public QueuePairConnectService {
 public:
  void ConnectQueuePair(const std::string& target, const pbrpc::ConnectQueuePairRequest&,
                        Done done) override {
    // Handshakes can start on several threads, so both lists are changed under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    targets.push_back(target);
    pending_.push_back(std::move(done));
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }
  // Fails every waiting call; the calls' holds go with them.
  void FailAll() {
    // The calls are moved out under the lock and answered without it. An answer may lead to a new
    // handshake, which would lock the same mutex again and deadlock. Calls that arrive meanwhile
    // stay for the next round.
    std::vector<Done> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending.swap(pending_);
    }
    // A null response together with an error is how a failed handshake is reported.
    for (Done& done : pending) done(nullptr, "error_type: IO_ERROR", "gone");
  }

  std::vector<std::string> targets;

 private:
  std::mutex mutex_;
  std::vector<Done> pending_;
};

// Records failures alone and ignores the other outcomes. Failures may arrive on other threads,
// hence the lock and the condition variable.
class RecordingCallback : public rpc::ClientRequestCallback {
 public:
  void Finish(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void InterimResponse(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  void RequestCancel() override {}
  // Waits until at least this many errors have come in since the callback was made; the list is
  // not cleared between calls. After ten seconds it returns what there is, so callers check the
  // size before indexing.
  std::vector<pbrpc::RPCHeader_ErrorResponse> WaitForErrors(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return errors_.size() >= count; });
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pbrpc::RPCHeader_ErrorResponse> errors_;
};

// Runs a real queue pair client over the mock verbs provider, with both ways out of it replaced:
// plain requests end in the fake sockets client and handshakes in the held connect service. No
// network is needed.
class QueuePairClientTest : public RdmaTest {
 protected:
  void SetUp() override {
    RdmaTest::SetUp();
    repository_ = std::make_unique<QueuePairRepository>();
    handler_ = std::make_unique<CompletionHandler>(VerbsContext::GetGlobal(), repository_.get());
    ASSERT_TRUE(handler_->Initialize());
    auto sockets = std::make_shared<FakeSocketsClient>();
    // The raw pointer is taken before ownership moves into the client, and is good for as long as
    // the client lives.
    sockets_ = sockets.get();
    client_ =
        std::make_unique<QueuePairClient>(VerbsContext::GetGlobal(), handler_.get(),
                                          repository_.get(), std::move(sockets), nullptr,
                                          &connect_service_);
  }

  void TearDown() override {
    // A test that has already stopped the client sets the flag, so that it is not stopped a second
    // time.
    if (!stopped_) client_->Stop();
    // Waiting handshakes hold their queue pairs, so they are answered before the client, the
    // handler and the repository go away.
    connect_service_.FailAll();
    client_.reset();
    handler_->Shutdown();
    handler_.reset();
    repository_.reset();
    // The switch is global to the mock provider; left on, it would break the tests that follow.
    testing::FailCreateQp(false);
    RdmaTest::TearDown();
  }

  std::shared_ptr<rpc::ClientRequest> Request(const std::string& target, bool rdma,
                                              int32_t priority = 0) {
    rpc::TargetDescriptor descriptor("127.0.0.1", 7000, target, false, rdma);
    return std::make_shared<rpc::ClientRequest>(descriptor, next_call_id_++, priority, false,
                                                std::vector<BufferView>(), 10000, &callback_,
                                                nullptr);
  }

  std::unique_ptr<QueuePairRepository> repository_;
  std::unique_ptr<CompletionHandler> handler_;
  HeldConnectService connect_service_;
  FakeSocketsClient* sockets_ = nullptr;
  std::unique_ptr<QueuePairClient> client_;
  RecordingCallback callback_;
  uint32_t next_call_id_ = 1;
  bool stopped_ = false;
};

TEST_F(QueuePairClientTest, OtherTargetsGoToTheSocketsClient) {
  client_->sendRequest(Request("plain", false));
  EXPECT_EQ(sockets_->requests.size(), 1u);
  // A plain target must leave no trace on the RDMA side: no queue pair and no handshake.
  EXPECT_EQ(client_->num_queue_pairs(), 0);
  EXPECT_EQ(connect_service_.pending(), 0u);
  EXPECT_EQ(client_->GetConnection(rpc::TargetDescriptor("h", 1, "rdma-t", false, true)), nullptr);
}

TEST_F(QueuePairClientTest, ConcurrentRequestsForANewKeyMakeOneConnectionAndStopFailsThem) {
  // Built on the test thread, because the call id counter is not synchronized; only the sending is
  // done in parallel.
  std::shared_ptr<rpc::ClientRequest> first = Request("t", true);
  std::shared_ptr<rpc::ClientRequest> second = Request("t", true);
  std::thread a([&] { client_->sendRequest(first); });
  std::thread b([&] { client_->sendRequest(second); });
  a.join();
  b.join();
  EXPECT_EQ(client_->num_queue_pairs(), 1);
  EXPECT_EQ(repository_->size(), 1);
  // A single entry proves that the race led to one handshake. The address holds host and port but
  // not the target name.
  EXPECT_EQ(connect_service_.targets, std::vector<std::string>{"direct:127.0.0.1:7000"});
  // The client counts as one user and each open connection as one more: one connection gives 2
  // here, and the second key below makes it 3.
  EXPECT_EQ(client_->num_users(), 2);
  // Another priority is another key.
  client_->sendRequest(Request("t", true, 1));
  EXPECT_EQ(client_->num_queue_pairs(), 2);
  EXPECT_EQ(client_->num_users(), 3);

  testing::LoggedMessages logged;
  client_->Stop();
  // Tells TearDown that the stop has been done.
  stopped_ = true;
  EXPECT_EQ(sockets_->stops, 1);
  EXPECT_EQ(client_->num_queue_pairs(), 0);
  EXPECT_TRUE(repository_->empty());
  EXPECT_FALSE(handler_->running());
  // Two requests waited on the first key and one on the second. Each must fail by itself, although
  // neither handshake has been answered.
  std::vector<pbrpc::RPCHeader_ErrorResponse> errors = callback_.WaitForErrors(3);
  ASSERT_EQ(errors.size(), 3u);
  for (const pbrpc::RPCHeader_ErrorResponse& error : errors) {
    EXPECT_EQ(error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(error.error_message(), "QueuePairClient was stopped");
  }
  EXPECT_TRUE(Contains(logged.Get(), "QueuePairClient waiting for stop semaphore"));
  EXPECT_TRUE(Contains(logged.Get(), "QueuePairClient got stop semaphore"));

  // A new key after Stop.
  client_->sendRequest(Request("u", true));
  // The list still holds the three earlier errors, so a count of four means one new failure, found
  // at index 3.
  errors = callback_.WaitForErrors(4);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[3].error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(errors[3].error_message(), "Could not connect to u@127.0.0.1:7000(P, RDMA)");
  EXPECT_TRUE(Contains(logged.GetWithLevels(),
                       "W not creating connection on client that is currently closing"));

  // The handshakes answer after their queue pairs left every table: each answer still finds its
  // queue pair (closed), which goes with the answer.
  EXPECT_EQ(connect_service_.pending(), 2u);
  connect_service_.FailAll();
}

TEST_F(QueuePairClientTest, AQueuePairThatCannotBeCreatedFailsTheRequest) {
  // Makes the mock refuse to create queue pairs until TearDown turns the refusal off.
  testing::FailCreateQp(true);
  testing::LoggedMessages logged;
  client_->sendRequest(Request("t", true));
  const std::vector<pbrpc::RPCHeader_ErrorResponse> errors = callback_.WaitForErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_message(), "Could not connect to t@127.0.0.1:7000(P, RDMA)");
  EXPECT_TRUE(Contains(logged.GetWithLevels(), "E Could not create qp"));
  // Back to the client itself: the failed attempt must not leave a user behind, or a later stop
  // would wait for it.
  EXPECT_EQ(client_->num_users(), 1);
  EXPECT_EQ(client_->num_queue_pairs(), 0);
}

TEST_F(QueuePairClientTest, AnIdleConnectionClosesAfterSixHundredSecondsAndIsErasedOnceClosed) {
  // The fake clock is set before the request, so that the connection's idle time is measured from
  // second 1000.
  UseFakeClock();
  SetFakeTimeS(1000);
  client_->sendRequest(Request("t", true));
  ASSERT_EQ(connect_service_.pending(), 1u);
  // The handshake fails: the request fails and the connection waits to reconnect.
  connect_service_.FailAll();
  ASSERT_EQ(callback_.WaitForErrors(1).size(), 1u);
  // 599 seconds idle is still under the limit of 600, so the check leaves the connection open and
  // its user counted.
  SetFakeTimeS(1000 + 599);
  client_->CheckConnections();
  EXPECT_EQ(client_->num_queue_pairs(), 1);
  EXPECT_EQ(client_->num_users(), 2);

  // 602 seconds is past the limit, so this check closes the connection and its user is gone.
  SetFakeTimeS(1000 + 602);
  client_->CheckConnections();
  // Closed now, erased at the next check.
  EXPECT_EQ(client_->num_users(), 1);
  EXPECT_EQ(client_->num_queue_pairs(), 1);
  // The clock's jumps may have started a reconnect on the timer thread, before or after the
  // close; its handshake holds the queue pair until its answer, and it may reach the connect
  // service only after a first FailAll. Answer handshakes until the queue pair is erased.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    connect_service_.FailAll();
    client_->CheckConnections();
    // Checked after each round, so the loop ends as soon as the table is empty and uses the full
    // thirty seconds only on failure.
    if (client_->num_queue_pairs() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(client_->num_queue_pairs(), 0);
  EXPECT_TRUE(repository_->empty());
  connect_service_.FailAll();
  // The clock is shared by the process, so later tests need the real one back.
  UseRealClock();
}

// The whole stack: a handshake answer held at the server while the factory stops.

TEST_F(RdmaTest, AHandshakeInFlightAtStopFindsItsQueuePairAlive) {
  testing::LoopbackRpcServer server;
  server.Start();
  // The content of the answer does not matter, as the server holds it back and the stop ends the
  // call first.
  testing::Response held = testing::Response::Success(pbrpc::ConnectQueuePairResponse());
  held.hold = true;
  server.AddRule(2, 1, 0, held);
  std::unique_ptr<rpc::RpcChannelFactory> factory =
      rpc::CreateStandaloneRpcChannelFactory(kTimeouts, RPCOptions(), rpc::SSLOptions());
  factory->Start();
  RecordingCallback callback;
  rpc::TargetDescriptor descriptor("127.0.0.1", server.port(), "t", false, true);
  auto request = std::make_shared<rpc::ClientRequest>(
      descriptor, 1, 0, false, std::vector<BufferView>(), 10000, &callback, nullptr);
  factory->GetRpcClient()->sendRequest(request);
  // Makes sure the handshake has reached the server; otherwise the stop could come before it and
  // the test would prove nothing.
  ASSERT_TRUE(server.WaitForHeld(1));
  testing::LoggedMessages logged;
  factory->Stop();
  const std::vector<pbrpc::RPCHeader_ErrorResponse> errors = callback.WaitForErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_message(), "QueuePairClient was stopped");
  // The stopped sockets client ends the handshake call; its answer reaches the closed queue pair.
  EXPECT_TRUE(logged.WaitFor(": Server-side connect failed: ", std::chrono::seconds(10)));
  // The factory goes first, while the callback its request points to and the server are both still
  // alive.
  factory.reset();
  server.Stop();
}

}  // namespace
}  // namespace rdma_connection_test
}  // namespace norvane
