/*
 * Exercises the queue pair state machine over mocked verbs: creation, connect, reset, close,
 * errors and posts. A connected client holds its generation once for itself and once per posted
 * work request, and a reset or close finishes when the posted ones are given back. The mock
 * produces no completions, so the tests release those holds by hand. The mock also records each
 * state move and post until it is asked for them, which is why many steps first take and discard
 * what earlier steps left. Outcomes are read from the fake transport, the message callbacks, the
 * metrics and the log.
 */
#include "client/rpc/rdma/queue_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/queue_pair_metrics.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "pbrpc/VERBS.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/rpc/rdma/messages/fake_queue_pair.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace {

using State = QueuePair::State;
using ConnectResult = QueuePair::ConnectResult;

// Stands in for the client transport and records what the queue pair tells it. The two counters
// separate a drain that ended as a reset from one that ended as a close.
class FakeTransport : public QueuePairTransportInterface {
 public:
  struct Received {
    rpc::TransportInterface::TransportError error;
    std::string text;
    int64_t generation;
    int32_t response_number;
  };
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                             const std::string& error_text, const BufferView& /*header*/,
                             const BufferView& /*message*/, const BufferView& /*data*/,
                             int64_t generation, int32_t response_number) override {
    received.push_back({error, error_text, generation, response_number});
  }
  void NotifyResetComplete() override { ++resets; }
  void NotifyCloseComplete() override { ++closes; }

  std::vector<Received> received;
  int resets = 0;
  int closes = 0;
};

// Its text is what a server queue pair shows in parentheses in its debug string, where a client
// has none.
class FakeLimiter : public RequestLimiterInterface {
 public:
  std::string DebugString() const override { return "limiter receive verbs posted: 7"; }
  bool ReturnReceiveBuffer(BufferView*) override { return true; }
};

class FakeServer : public QueuePairServerInterface {
 public:
  void RouteRequest(QueuePair*, const BufferView&, const BufferView&, const BufferView&, int64_t,
                    bool, int64_t) override {}
};

std::string GidText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The IPv4-mapped GID of a.b.c.d.
std::string MappedGidText(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return GidText({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

pbrpc::QueuePairAddress Remote(const std::string& gid) {
  pbrpc::QueuePairAddress address;
  address.set_gid(gid);
  address.set_lid(77);
  address.set_qpn(4242);
  // The expected texts show this number in decimal: 0xabcdef is 11259375.
  address.set_psn(0xabcdef);
  return address;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class QueuePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TakeModifyQpCalls();
    testing::TakePostedWorkRequests();
  }

  void TearDown() override {
    // Every queue pair must be closed and drained before it goes.
    for (const std::shared_ptr<QueuePair>& queue_pair : queue_pairs_) {
      // The argument true makes Close accept a queue pair that the test has closed already. Close
      // comes before the flush, so that the last released hold finds a drain under way and
      // finishes it.
      queue_pair->Close(true);
      FlushReceives(queue_pair.get(), QueuePairGeneration::kNumClientReceiveBuffers);
      EXPECT_TRUE(queue_pair->IsFullyClosed());
    }
    queue_pairs_.clear();
    // The port attributes and the failure switch belong to the mock, not to the fixture, and would
    // carry over into the next test.
    testing::SetPortAttributes(IBV_LINK_LAYER_INFINIBAND, 1234);
    testing::FailModifyQpTo(IBV_QPS_RTR, 0);
  }

  // Returns a client in INIT that is wired to transport_ and listed for TearDown. The move to INIT
  // is discarded from the mock's record, so a test sees just the moves that it causes itself.
  std::shared_ptr<QueuePair> MakeClient(const QosSettings& qos = QosSettings()) {
    ibv_qp* qp = CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr);
    auto queue_pair = QueuePair::CreateForClient(&verbs_context_, qp, "target:1", false, qos);
    queue_pair->SetTransport(nullptr, &transport_);
    queue_pairs_.push_back(queue_pair);
    testing::TakeModifyQpCalls();
    return queue_pair;
  }

  // A server queue pair gets a limiter in place of receives of its own, and has no transport set.
  std::shared_ptr<QueuePair> MakeServer() {
    ibv_qp* qp = CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr);
    auto queue_pair = QueuePair::CreateForServer(&server_, &verbs_context_, qp, "local:2", false,
                                                 QosSettings(), std::make_shared<FakeLimiter>());
    queue_pairs_.push_back(queue_pair);
    testing::TakeModifyQpCalls();
    return queue_pair;
  }

  // The flushed completions of up to `count` posted client receives, as the completion
  // handling reports them: the error is counted, the record's buffer and hold released.
  static void FlushReceives(QueuePair* queue_pair, int count) {
    QueuePairGeneration* generation = queue_pair->GetGeneration();
    // A server queue pair has no client receive records, so there is nothing to flush.
    if (queue_pair->IsServer()) return;
    for (ClientReceiveBuffer& record : generation->GetClientReceiveBuffers()) {
      if (count == 0) return;
      // Records without a buffer were never posted or have been flushed already. Skipping them
      // lets a test flush 19 and later the last one, and makes the call harmless on a client that
      // was never connected.
      if (!record.buffer.HasBuffer()) continue;
      queue_pair->HandleError(WorkRequestId::ForClientReceive(&record), IBV_WC_WR_FLUSH_ERR,
                              generation->generation_id());
      record.buffer.Reset();
      // Giving back the last hold completes a pending reset or close inside this call, so the
      // buffer has to be released before it.
      generation->UnregisterOwning(QueuePairGeneration::RECEIVE_VERBS_POSTED);
      --count;
    }
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  VerbsContext verbs_context_;
  testing::MockContext mock_context_ = testing::InitializeForTest(&verbs_context_);
  FakeTransport transport_;
  FakeServer server_;
  std::vector<std::shared_ptr<QueuePair>> queue_pairs_;
};

TEST_F(QueuePairTest, CreatesTheVerbsQueuePairWithRoomForSendsAndReads) {
  testing::TakeModifyQpCalls();
  ibv_qp* qp = CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr);
  ASSERT_NE(qp, nullptr);
  const ibv_qp_init_attr attr = testing::GetCreationAttributes(qp->qp_num);
  // The send queue has room for both kinds of verbs, 500 sends and 16 RDMA reads, which makes 516.
  // The two limits also appear in the debug text of a new queue pair.
  EXPECT_EQ(attr.cap.max_send_wr, 516u);
  EXPECT_EQ(attr.cap.max_recv_wr, 100u);
  EXPECT_EQ(attr.cap.max_send_sge, 30u);
  EXPECT_EQ(attr.cap.max_recv_sge, 1u);
  EXPECT_EQ(attr.cap.max_inline_data, 128u);
  EXPECT_EQ(attr.qp_type, IBV_QPT_RC);
  EXPECT_EQ(attr.sq_sig_all, 0);
  EXPECT_EQ(attr.srq, nullptr);
  // Creation includes the move to INIT, so exactly one recorded call is expected and Connect does
  // not repeat it.
  const auto calls = testing::TakeModifyQpCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attr.qp_state, IBV_QPS_INIT);
  EXPECT_EQ(calls[0].attr.port_num, 1);
  EXPECT_EQ(calls[0].attr.qp_access_flags, static_cast<unsigned>(IBV_ACCESS_REMOTE_READ));
  EXPECT_EQ(calls[0].attr_mask,
            IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
  EXPECT_EQ(qp->state, IBV_QPS_INIT);
  auto queue_pair = QueuePair::CreateForClient(&verbs_context_, qp, "t", false, QosSettings());
  queue_pairs_.push_back(queue_pair);

  testing::LoggedMessages logged;
  // Two different failures: first the verbs queue pair exists but cannot move to INIT, then it
  // cannot be created at all. The first log line can name the queue pair, while the second has no
  // number to give.
  testing::FailModifyQpTo(IBV_QPS_INIT, EINVAL);
  EXPECT_EQ(CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr), nullptr);
  testing::FailModifyQpTo(IBV_QPS_INIT, 0);
  testing::FailCreateQp(true);
  EXPECT_EQ(CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr), nullptr);
  testing::FailCreateQp(false);
  const auto lines = logged.GetWithLevels();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Contains(lines[0], ": Failed to modify QP to INIT: ")) << lines[0];
  EXPECT_EQ(lines[0].rfind("E qp=", 0), 0u);
  EXPECT_EQ(lines[1].rfind("E Could not create QP: ", 0), 0u) << lines[1];
}

TEST_F(QueuePairTest, NewQueuePairs) {
  // The gauges are global and may not be zero here, so the test compares against their starting
  // values.
  const int64_t client_gauge = clientQueuePairMetrics.queue_pairs.Get();
  const int64_t server_gauge = serverQueuePairMetrics.queue_pairs.Get();
  auto client = MakeClient();
  EXPECT_EQ(client->GetState(), State::INIT);
  EXPECT_FALSE(client->IsServer());
  EXPECT_EQ(client->GetPsn(), 0u);
  EXPECT_EQ(clientQueuePairMetrics.queue_pairs.Get(), client_gauge + 1);
  const std::string text = client->DebugString();
  EXPECT_TRUE(Contains(text, ", latest packet id: 1,")) << text;
  EXPECT_TRUE(Contains(text, "type=client state=INIT target:1 (QueuePairAddress()")) << text;
  EXPECT_TRUE(Contains(text, "generation number: 0, not draining")) << text;
  EXPECT_TRUE(Contains(text,
                       ", send verb queue (in flight: 0/500, queued: 0), rdma read queue "
                       "(in flight: 0/16, queued: 0), last message sent: 0 secs ago"))
      << text;
  EXPECT_FALSE(Contains(text, "limiter")) << text;
  EXPECT_EQ(client->ShortDescription(),
            "->target:1(qp=" + std::to_string(client->GetQpNum()) + ")");

  auto server = MakeServer();
  EXPECT_TRUE(server->IsServer());
  // Packet sequence numbers have 24 bits, so a server's starting number must be below 1 << 24. A
  // client starts at 0 until SetPsn is called.
  EXPECT_LT(server->GetPsn(), 1u << 24);
  EXPECT_EQ(serverQueuePairMetrics.queue_pairs.Get(), server_gauge + 1);
  const std::string server_text = server->DebugString();
  EXPECT_TRUE(Contains(server_text, "type=server")) << server_text;
  EXPECT_TRUE(Contains(server_text, " (limiter receive verbs posted: 7), last message sent: "))
      << server_text;

  // A server queue pair closed right after creation is closed before Close returns.
  server->Close(false);
  // With no receives or sends outstanding there is nothing to drain, so the close ends at once.
  EXPECT_TRUE(server->IsFullyClosed());
  // The list and the two locals hold shared references. The gauges are compared after all of them
  // are gone, because closing alone need not bring them down.
  queue_pairs_.clear();
  client->Close(false);
  client.reset();
  server.reset();
  EXPECT_EQ(clientQueuePairMetrics.queue_pairs.Get(), client_gauge);
  EXPECT_EQ(serverQueuePairMetrics.queue_pairs.Get(), server_gauge);
  // The client reported its close to transport_. The server was not given that transport, so the
  // count is one and not two.
  EXPECT_EQ(transport_.closes, 1);
}

TEST_F(QueuePairTest, ConnectMovesThroughReadyToReceiveAndReadyToSend) {
  // The three settings are the traffic class, the service level and the DSCP. On InfiniBand the
  // first two are used, so 26 does not appear in any of the checks here.
  auto queue_pair = MakeClient(QosSettings(3, 5, 26));
  queue_pair->SetPsn(0x123456);
  EXPECT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::SUCCESS);
  EXPECT_EQ(queue_pair->GetState(), State::CONNECTED);
  EXPECT_EQ(queue_pair->GetQueuePairState(), IBV_QPS_RTS);

  const auto calls = testing::TakeModifyQpCalls();
  ASSERT_EQ(calls.size(), 2u);
  const ibv_qp_attr& rtr = calls[0].attr;
  EXPECT_EQ(rtr.qp_state, IBV_QPS_RTR);
  EXPECT_EQ(calls[0].attr_mask, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                    IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                                    IBV_QP_MIN_RNR_TIMER);
  EXPECT_EQ(rtr.path_mtu, IBV_MTU_4096);
  EXPECT_EQ(rtr.dest_qp_num, 4242u);
  // The two directions use different sequence numbers: receiving starts at the number the remote
  // address carries, and sending starts at the one set on this queue pair.
  EXPECT_EQ(rtr.rq_psn, 0xabcdefu);
  EXPECT_EQ(rtr.max_dest_rd_atomic, 16);
  EXPECT_EQ(rtr.min_rnr_timer, 15);
  EXPECT_EQ(rtr.ah_attr.dlid, 77);
  EXPECT_EQ(rtr.ah_attr.port_num, 1);
  EXPECT_EQ(rtr.ah_attr.is_global, 1);
  EXPECT_EQ(rtr.ah_attr.grh.hop_limit, 10);
  EXPECT_EQ(rtr.ah_attr.grh.sgid_index, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rtr.ah_attr.grh.dgid.raw), 16),
            MappedGidText(10, 1, 2, 3));
  // InfiniBand: the target's traffic class and service level.
  EXPECT_EQ(rtr.ah_attr.grh.traffic_class, 3);
  EXPECT_EQ(rtr.ah_attr.sl, 5);
  const ibv_qp_attr& rts = calls[1].attr;
  EXPECT_EQ(rts.qp_state, IBV_QPS_RTS);
  EXPECT_EQ(calls[1].attr_mask, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                    IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
  EXPECT_EQ(rts.sq_psn, 0x123456u);
  EXPECT_EQ(rts.timeout, 12);
  EXPECT_EQ(rts.retry_cnt, 7);
  EXPECT_EQ(rts.rnr_retry, 7);
  EXPECT_EQ(rts.max_rd_atomic, 16);

  // The 20 receives: 10240 bytes each, unregistered pool memory, one hold each.
  const auto posted = testing::TakePostedWorkRequests();
  ASSERT_EQ(posted.size(), 20u);
  for (const testing::PostedWorkRequest& receive : posted) {
    EXPECT_TRUE(receive.is_receive);
    EXPECT_EQ(WorkRequestId(receive.wr_id).GetType(), WorkRequestId::Type::CLIENT_RECEIVE);
    ASSERT_EQ(receive.sg_list.size(), 1u);
    EXPECT_EQ(receive.sg_list[0].length, 10240u);
    EXPECT_EQ(receive.sg_list[0].lkey, 42u);
  }
  // One hold of the generation itself plus one for each of the 20 posted receives.
  EXPECT_EQ(queue_pair->GetGeneration()->GetNumOwners(), 21);
  EXPECT_TRUE(Contains(queue_pair->DebugString(),
                       "target:1 (QueuePairAddress(qp_num=4242 gid=0000:0000:0000:0000:0000:"
                       "ffff:0a01:0203(10.1.2.3) lid=77 psn= 11259375)"));
}

// The global route: present exactly when bytes 8-15 of the remote GID are not all zero; on
// Ethernet the traffic class carries the DSCP and the service level is 0. A GID that is not 16
// bytes long fails the connect without a move.
TEST_F(QueuePairTest, GlobalRouteTable) {
  // One row of the route table. An is_global of -1 marks a connect that must fail before the verbs
  // queue pair is touched.
  struct Case {
    const char* name;
    uint8_t link_layer;
    std::string gid;
    ConnectResult result;
    int is_global;
    int traffic_class;
    int service_level;
  };
  // The DSCP fills the upper six bits of the traffic class byte, so 26 becomes 26 << 2 = 104. In
  // the third row there is no global route and so no traffic class, but the service level 5 still
  // applies because the link is InfiniBand.
  const Case cases[] = {
      {"InfiniBand, routed", IBV_LINK_LAYER_INFINIBAND, MappedGidText(10, 1, 2, 3),
       ConnectResult::SUCCESS, 1, 3, 5},
      {"Ethernet, DSCP 26", IBV_LINK_LAYER_ETHERNET, MappedGidText(10, 1, 2, 3),
       ConnectResult::SUCCESS, 1, 104, 0},
      {"bytes 8-15 zero", IBV_LINK_LAYER_INFINIBAND,
       GidText({0xfe, 0x80, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0}), ConnectResult::SUCCESS, 0,
       0, 5},
      {"15-byte GID", IBV_LINK_LAYER_INFINIBAND, std::string(15, '\x01'), ConnectResult::FAILED, -1,
       0, 0},
      {"no GID", IBV_LINK_LAYER_ETHERNET, "", ConnectResult::FAILED, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verbs_context_.SetLinkLayerForTest(c.link_layer);
    // Each row needs a new queue pair, since Connect insists on the INIT state and each row leaves
    // that state.
    auto queue_pair = MakeClient(QosSettings(3, 5, 26));
    testing::LoggedMessages logged;
    EXPECT_EQ(queue_pair->Connect(Remote(c.gid), 0), c.result);
    const auto calls = testing::TakeModifyQpCalls();
    if (c.is_global < 0) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(queue_pair->GetState(), State::NOT_CONNECTED);
      ASSERT_FALSE(logged.Get().empty());
      EXPECT_TRUE(Contains(logged.Get()[0], "Could not connect queue pair: the remote gid has "))
          << logged.Get()[0];
      // The 15-byte GID is printed as invalid. The empty one is exempt from this check.
      EXPECT_TRUE(Contains(logged.Get()[0], "gid=invalid") || c.gid.empty()) << logged.Get()[0];
      continue;
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].attr.ah_attr.is_global, c.is_global);
    EXPECT_EQ(calls[0].attr.ah_attr.grh.traffic_class, c.traffic_class);
    EXPECT_EQ(calls[0].attr.ah_attr.sl, c.service_level);
    if (c.is_global == 0) {
      EXPECT_EQ(calls[0].attr.ah_attr.grh.hop_limit, 0);
    }
  }
  verbs_context_.SetLinkLayerForTest(0);
}

TEST_F(QueuePairTest, ResetOfAFailedConnectCompletesInsideResetAndSupersedesOlderConnects) {
  auto queue_pair = MakeClient();
  testing::FailModifyQpTo(IBV_QPS_RTR, EINVAL);
  testing::LoggedMessages logged;
  EXPECT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::FAILED);
  testing::FailModifyQpTo(IBV_QPS_RTR, 0);
  EXPECT_EQ(queue_pair->GetState(), State::NOT_CONNECTED);
  ASSERT_EQ(logged.GetWithLevels().size(), 1u);
  EXPECT_TRUE(Contains(logged.GetWithLevels()[0],
                       ": Could not connect queue pair: failed to modify QP to RTR: "))
      << logged.GetWithLevels()[0];
  testing::TakeModifyQpCalls();

  int64_t next_generation = -1;
  // The failed move to RTR came before any receive was posted, so there is nothing to drain and
  // the whole reset runs inside this call.
  queue_pair->Reset(&next_generation);
  EXPECT_EQ(next_generation, 1);
  EXPECT_EQ(queue_pair->GetState(), State::INIT);
  EXPECT_EQ(queue_pair->GetGenerationId(), 1);
  EXPECT_EQ(transport_.resets, 1);
  const auto calls = testing::TakeModifyQpCalls();
  // The verbs queue pair goes through ERR and RESET back to INIT, ready for the next Connect.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].attr.qp_state, IBV_QPS_ERR);
  EXPECT_EQ(calls[1].attr.qp_state, IBV_QPS_RESET);
  EXPECT_EQ(calls[2].attr.qp_state, IBV_QPS_INIT);
  EXPECT_EQ(queue_pair->GetGeneration()->GetNumOwners(), 1);

  // A connect attempt that began before the reset is superseded; the new one connects.
  EXPECT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::SUPERSEDED);
  EXPECT_TRUE(testing::TakeModifyQpCalls().empty());
  EXPECT_DEATH(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 2),
               "connection_reset_generation <= generation_.generation_id\\(\\)");
  EXPECT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 1), ConnectResult::SUCCESS);
  // EXPECT_DEATH runs the statement in a child process, so the fatal calls leave this queue pair
  // connected.
  EXPECT_DEATH(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 1), "state_ == State::INIT");
}

// Closing while a reset drains: only the state changes; the drain ends as a close, with only
// the close notification and no reset of the verbs queue pair.
TEST_F(QueuePairTest, CloseWhileDrainingForReset) {
  auto queue_pair = MakeClient();
  ASSERT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::SUCCESS);
  testing::TakeModifyQpCalls();
  int64_t next_generation = -1;
  queue_pair->Reset(&next_generation);
  // Reset announces the next generation at once, but the queue pair stays in generation 0 until
  // the drain is over.
  EXPECT_EQ(next_generation, 1);
  EXPECT_EQ(queue_pair->GetState(), State::DRAIN_FOR_RESET);
  EXPECT_EQ(queue_pair->GetQueuePairState(), IBV_QPS_ERR);
  // A connect for the announced generation 1 that arrives during the drain is superseded. It does
  // not trip the fatal check for a generation newer than the current one.
  EXPECT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 1), ConnectResult::SUPERSEDED);
  EXPECT_DEATH(queue_pair->Reset(&next_generation), "Invalid state at Reset DRAIN_FOR_RESET");

  testing::LoggedMessages logged;
  queue_pair->Close(false);
  EXPECT_EQ(queue_pair->GetState(), State::DRAIN_FOR_CLOSE);
  EXPECT_EQ(logged.Get(), std::vector<std::string>{
                              "qp=" + std::to_string(queue_pair->GetQpNum()) +
                              ": Closing queue pair that was already in DRAIN state for reset"});
  const int64_t flushed = clientQueuePairMetrics.flushed_errors.Get();
  // With 19 of the 20 receives flushed, one hold is left and the drain must still be waiting. The
  // twentieth ends it.
  FlushReceives(queue_pair.get(), 19);
  EXPECT_EQ(queue_pair->GetState(), State::DRAIN_FOR_CLOSE);
  FlushReceives(queue_pair.get(), 1);
  EXPECT_EQ(queue_pair->GetState(), State::CLOSED);
  EXPECT_EQ(clientQueuePairMetrics.flushed_errors.Get(), flushed + 20);
  EXPECT_EQ(transport_.closes, 1);
  EXPECT_EQ(transport_.resets, 0);
  const auto calls = testing::TakeModifyQpCalls();
  // The single move is the one to ERR that Reset made. Close did not repeat it, and the end of the
  // drain did not go on to RESET and INIT.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attr.qp_state, IBV_QPS_ERR);
  // Turning the reset into a close means that the announced generation 1 never begins.
  EXPECT_EQ(queue_pair->GetGenerationId(), 0);
  EXPECT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::FAILED);
}

TEST_F(QueuePairTest, CloseWaitsForTheFlushedReceives) {
  auto queue_pair = MakeClient();
  ASSERT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::SUCCESS);
  queue_pair->Close(false);
  EXPECT_EQ(queue_pair->GetState(), State::DRAIN_FOR_CLOSE);
  FlushReceives(queue_pair.get(), 19);
  EXPECT_FALSE(queue_pair->IsFullyClosed());
  EXPECT_EQ(transport_.closes, 0);
  FlushReceives(queue_pair.get(), 1);
  EXPECT_TRUE(queue_pair->IsFullyClosed());
  EXPECT_EQ(transport_.closes, 1);

  // After Close: Reset is discarded with a warning, Close(true) does nothing, Close(false) is
  // fatal.
  testing::LoggedMessages logged;
  // The marker value 42 shows that a discarded Reset does not write to its output, so a caller
  // cannot take it for a new generation.
  int64_t next_generation = 42;
  queue_pair->Reset(&next_generation);
  EXPECT_EQ(next_generation, 42);
  const auto lines = logged.GetWithLevels();
  // Reset logs its own announcement before it looks at the state, so the discard warning is the
  // second line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(
                "I qp=" + std::to_string(queue_pair->GetQpNum()) + ": Resetting Queue Pair qp=", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1],
            "W qp=" + std::to_string(queue_pair->GetQpNum()) + " Discarding Reset() after Close()");
  queue_pair->Close(true);
  EXPECT_EQ(queue_pair->GetState(), State::CLOSED);
  EXPECT_DEATH(queue_pair->Close(false), "Close\\(\\) called on already closed queue pair");
}

TEST_F(QueuePairTest, HandleErrorTable) {
  struct Case {
    const char* name;
    bool server;
    ibv_wc_status status;
    size_t transport_calls;
    bool verbs_error_state;
  };
  // A client passes an error on to its transport and leaves the verbs queue pair alone. A server
  // has no transport to tell, so it moves its verbs queue pair to ERR itself. A flush is the
  // normal end of a posted request during a drain and is just counted.
  const Case cases[] = {
      {"flush on a client", false, IBV_WC_WR_FLUSH_ERR, 0, false},
      {"retry exceeded on a client", false, IBV_WC_RETRY_EXC_ERR, 1, false},
      {"remote access error on a client", false, IBV_WC_REM_ACCESS_ERR, 1, false},
      {"retry exceeded on a server", true, IBV_WC_RETRY_EXC_ERR, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transport is shared by all rows, so what the row before left is cleared.
    transport_.received.clear();
    auto queue_pair = c.server ? MakeServer() : MakeClient();
    ASSERT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::SUCCESS);
    // The reference picks the metrics of the role under test. They are global, so the starting
    // values are read before the error is handled.
    QueuePairMetrics& metrics = c.server ? serverQueuePairMetrics : clientQueuePairMetrics;
    const int64_t flushed = metrics.flushed_errors.Get();
    const int64_t retries = metrics.closed_connection_transport_retry_counter_errors.Get();
    const int64_t unknown = metrics.closed_connection_unknown_error.Get();
    // The id is made by hand, with no send posted for it. HandleError needs the id and the status,
    // not a matching post.
    const WorkRequestId wr_id = WorkRequestId::ForSendAckOrKeepAlive(queue_pair->GetGeneration());
    testing::LoggedMessages logged;
    queue_pair->HandleError(wr_id, c.status, 0);

    // The comparison adds 0 or 1, so each row checks that its own counter moved and that the other
    // two did not.
    EXPECT_EQ(metrics.flushed_errors.Get(), flushed + (c.status == IBV_WC_WR_FLUSH_ERR));
    EXPECT_EQ(metrics.closed_connection_transport_retry_counter_errors.Get(),
              retries + (c.status == IBV_WC_RETRY_EXC_ERR));
    EXPECT_EQ(metrics.closed_connection_unknown_error.Get(),
              unknown + (c.status == IBV_WC_REM_ACCESS_ERR));
    ASSERT_EQ(transport_.received.size(), c.transport_calls);
    const std::string qp = "qp=" + std::to_string(queue_pair->GetQpNum());
    if (c.transport_calls == 1) {
      const FakeTransport::Received& failure = transport_.received[0];
      EXPECT_EQ(failure.error, 2);
      // The generation of the failed connection goes along, so that the receiver can tell a late
      // report about an old connection from one about the current one.
      EXPECT_EQ(failure.generation, 0);
      EXPECT_EQ(failure.response_number, -1);
      std::ostringstream expected;
      expected << "Received " << testing::DoWcStatusStr(c.status) << " for wr " << wr_id << " "
               << qp;
      EXPECT_EQ(failure.text, expected.str());
    }
    EXPECT_EQ(queue_pair->GetQueuePairState() == IBV_QPS_ERR, c.verbs_error_state);
    // The queue pair's own state stays CONNECTED even when the verbs queue pair is in ERR. Leaving
    // it takes a Reset or a Close.
    EXPECT_EQ(queue_pair->GetState(), State::CONNECTED);
    const auto lines = logged.GetWithLevels();
    if (c.status == IBV_WC_WR_FLUSH_ERR) {
      EXPECT_TRUE(lines.empty());
    } else if (c.status == IBV_WC_RETRY_EXC_ERR) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].rfind("W " + qp +
                                   ": Transport Retry Counter Exceeded (7 retries) for "
                                   "wr_id=WorkRequestID(type: Send Ack or Keepalive",
                               0),
                0u)
          << lines[0];
      EXPECT_TRUE(Contains(lines[0], ", closing queue pair " + qp + " type=")) << lines[0];
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].rfind("E " + qp + ": unexpected completion on wr_id=", 0), 0u);
      EXPECT_TRUE(Contains(lines[0], " with status 0xa (IBV_WC_REM_ACCESS_ERR) for " + qp))
          << lines[0];
    }
  }
}

TEST_F(QueuePairTest, Texts) {
  EXPECT_EQ(QueuePair::GidToString(MappedGidText(10, 1, 2, 3)),
            "0000:0000:0000:0000:0000:ffff:0a01:0203(10.1.2.3)");
  // The mock's GID is not an IPv4-mapped one, so no dotted address follows it.
  EXPECT_EQ(QueuePair::GidToString(testing::kMockGid), "4142:4344:4546:4748:494a:4c4d:4e4f:5051");
  EXPECT_DEATH(QueuePair::GidToString("short"), "gid.size\\(\\) == kInfinibandGidSize");

  EXPECT_EQ(QueuePair::QueuePairAddressToString(pbrpc::QueuePairAddress()), "QueuePairAddress()");
  EXPECT_EQ(QueuePair::QueuePairAddressToString(Remote(MappedGidText(10, 1, 2, 3))),
            "QueuePairAddress(qp_num=4242 gid=0000:0000:0000:0000:0000:ffff:0a01:0203(10.1.2.3) "
            "lid=77 psn= 11259375)");
  // A GID of the wrong length is fatal for GidToString, but the address text prints it as invalid.
  // A bad address from a peer can therefore still be logged.
  EXPECT_EQ(QueuePair::QueuePairAddressToString(Remote("\x01\x02")),
            "QueuePairAddress(qp_num=4242 gid=invalid lid=77 psn= 11259375)");

  // The loop runs one past the last state: 0 to 5 are named, and 6 checks the fallback.
  for (int state = 0; state <= 6; ++state) {
    const char* const names[] = {"INIT",      "DRAIN_FOR_RESET", "DRAIN_FOR_CLOSE", "CLOSED",
                                 "CONNECTED", "NOT_CONNECTED",   "unknown"};
    EXPECT_STREQ(QueuePair::StateToString(static_cast<State>(state)), names[state]);
  }
}

TEST_F(QueuePairTest, LocalAddress) {
  auto queue_pair = MakeClient();
  queue_pair->SetPsn(0x654321);
  pbrpc::QueuePairAddress address = queue_pair->GetAddress();
  EXPECT_EQ(address.gid(), testing::kMockGid);
  EXPECT_EQ(address.lid(), 1234u);
  EXPECT_EQ(address.qpn(), queue_pair->GetQpNum());
  EXPECT_EQ(address.psn(), 0x654321u);

  // An Ethernet port has no LID and needs none; an InfiniBand port without one has no address.
  testing::SetPortAttributes(IBV_LINK_LAYER_ETHERNET, 0);
  EXPECT_TRUE(queue_pair->GetAddress().has_qpn());
  testing::SetPortAttributes(IBV_LINK_LAYER_INFINIBAND, 0);
  testing::LoggedMessages logged;
  address = queue_pair->GetAddress();
  // The address is left wholly empty, not partly filled, so testing one field is enough to see the
  // failure.
  EXPECT_FALSE(address.has_qpn() || address.has_gid() || address.has_lid() || address.has_psn());
  EXPECT_EQ(logged.GetWithLevels(),
            std::vector<std::string>{"E qp=" + std::to_string(queue_pair->GetQpNum()) +
                                     ": Couldn't get local LID"});
}

// The posts that the verb queues hand to the queue pair check its state and give their slot back
// whenever they do not post.
// A message that finds the queue pair not connected fails in the generation its sender was
// connected to. After a reset the next generation carries nothing until it connects: a send
// that reaches it late was handed over in the generation before, whose reset is under way, and
// must not pass for a failure of the connection being made (that would reset it once more).
TEST_F(QueuePairTest, AMessageThatFindsTheQueuePairNotConnectedFailsInItsSendersGeneration) {
  auto queue_pair = MakeClient();
  // The error starts at -1, a value no check expects, so a callback that did not run is noticed.
  struct Outcome {
    int error = -1;
    std::string text;
    int64_t generation = -1;
  };
  // Sends one message as the transport does and returns its outcome; nothing is posted.
  auto send = [&queue_pair](std::vector<BufferView> buffers) {
    Outcome outcome;
    // The callback writes to a local of this lambda, so it has to run before SendMessage returns.
    // It does here, because a message that cannot be posted fails on the spot.
    queue_pair->SendMessage(buffers, 7, rpc::TransportInterface::NO_RESPONSE_NUMBER,
                            [&outcome](const std::vector<uint32_t>& call_ids,
                                       rpc::TransportInterface::TransportError error,
                                       const std::string& text, int64_t generation) {
                              EXPECT_EQ(call_ids, std::vector<uint32_t>{7});
                              outcome = {error, text, generation};
                            });
    EXPECT_TRUE(testing::TakePostedWorkRequests().empty());
    EXPECT_EQ(queue_pair->GetSendVerbQueue()->GetInFlight(), 0);
    return outcome;
  };
  const pbrpc::QueuePairAddress remote_address = Remote(MappedGidText(10, 1, 2, 3));
  // The test keeps the current generation next to the one reported with the failure, because the
  // gap between the two is the point of the test.
  struct Case {
    const char* when;
    State state;
    int64_t current;
    int64_t reported;
  };
  std::vector<Case> seen;
  auto check = [&](const char* when) {
    // Two messages per state: a well-formed one that fails at the post, and an empty one that is
    // refused earlier. Both must name the same generation.
    const Outcome framed = send(testing::MakeFramedMessage({100}));
    EXPECT_EQ(framed.error, 2) << when;
    EXPECT_EQ(framed.text, "Could not post send") << when;
    // A message that cannot be sent at all is refused in the same generation.
    const Outcome refused = send({});
    EXPECT_EQ(refused.error, 2) << when;
    EXPECT_EQ(refused.generation, framed.generation) << when;
    seen.push_back(
        {when, queue_pair->GetState(), queue_pair->GetGenerationId(), framed.generation});
  };

  check("before the first connect");
  ASSERT_EQ(queue_pair->Connect(remote_address, 0), ConnectResult::SUCCESS);
  // Discards the 20 receives of the connect, which would otherwise be seen by the check in send
  // that nothing was posted.
  testing::TakePostedWorkRequests();
  int64_t next_generation = -1;
  queue_pair->Reset(&next_generation);
  ASSERT_EQ(next_generation, 1);
  check("draining for the reset");
  // Releasing the receives completes the reset, so the queue pair is back in INIT with generation
  // 1.
  FlushReceives(queue_pair.get(), QueuePairGeneration::kNumClientReceiveBuffers);
  ASSERT_EQ(transport_.resets, 1);
  check("back in INIT, connecting");
  testing::FailModifyQpTo(IBV_QPS_RTR, EINVAL);
  EXPECT_EQ(queue_pair->Connect(remote_address, 1), ConnectResult::FAILED);
  testing::FailModifyQpTo(IBV_QPS_RTR, 0);
  check("after a failed connect");
  queue_pair->Reset(&next_generation);
  ASSERT_EQ(next_generation, 2);
  check("in INIT after the failed connect's reset");
  ASSERT_EQ(queue_pair->Connect(remote_address, 2), ConnectResult::SUCCESS);
  testing::TakePostedWorkRequests();
  queue_pair->Reset(&next_generation);
  check("draining the second connection");

  // While draining, the reported generation is the current one. In INIT or after a failed connect
  // it is the one before, so generation 2 in INIT reports 1. Generation 0 has no predecessor and
  // reports itself.
  const std::vector<Case> expected = {
      {"before the first connect", State::INIT, 0, 0},
      {"draining for the reset", State::DRAIN_FOR_RESET, 0, 0},
      {"back in INIT, connecting", State::INIT, 1, 0},
      {"after a failed connect", State::NOT_CONNECTED, 1, 0},
      {"in INIT after the failed connect's reset", State::INIT, 2, 1},
      {"draining the second connection", State::DRAIN_FOR_RESET, 2, 2},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].state, expected[i].state) << expected[i].when;
    EXPECT_EQ(seen[i].current, expected[i].current) << expected[i].when;
    EXPECT_EQ(seen[i].reported, expected[i].reported) << expected[i].when;
  }
  // The failures went to the messages' own callbacks. The transport must not hear of them as
  // connection errors.
  EXPECT_TRUE(transport_.received.empty());
}

TEST_F(QueuePairTest, PostsCheckTheStateAndGiveUnusedSlotsBack) {
  auto queue_pair = MakeClient();
  VerbQueue<PostSendVerb>* sends = queue_pair->GetSendVerbQueue();
  struct Outcome {
    int error = -1;
    std::string text;
    int64_t generation = -1;
  };
  Outcome outcome;
  auto message = [&outcome] {
    // Each post takes ownership of its context, so a new one is made per message. They all write
    // to the same outcome, which then holds the latest result.
    return std::make_unique<SendMessageContext>(
        1, 7, -1,
        [&outcome](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                   const std::string& text, int64_t generation) {
          outcome = {error, text, generation};
        },
        testing::MakeFramedMessage({100}), kMaxSendScatterGatherElements);
  };
  const std::string qp = "qp=" + std::to_string(queue_pair->GetQpNum());

  // Not connected: nothing is posted, the message fails, every slot is free again.
  testing::LoggedMessages logged;
  sends->PostAck(AckId(5), 0);
  sends->PostKeepAlive();
  sends->PostMessage(message());
  // A verb takes its slot before the state is checked, so a rejected one has to give it back. A
  // leaked slot would lower the limit of 500 for good.
  EXPECT_EQ(sends->GetInFlight(), 0);
  EXPECT_TRUE(testing::TakePostedWorkRequests().empty());
  EXPECT_EQ(outcome.error, 2);
  EXPECT_EQ(outcome.text, "Could not post send");
  EXPECT_EQ(outcome.generation, 0);
  EXPECT_EQ(logged.Get(),
            (std::vector<std::string>{
                qp + ": discarding RDMA ACK 5 for generation 0 because is in state INIT",
                qp + ": dropping RDMA keep-alive because queue pair is in state INIT",
                qp + ": cancelling send message packet_id=1 because queue pair is in state INIT"}));

  // Connected: each post holds its slot and the generation until its completion.
  ASSERT_EQ(queue_pair->Connect(Remote(MappedGidText(10, 1, 2, 3)), 0), ConnectResult::SUCCESS);
  testing::TakePostedWorkRequests();
  const int64_t inline_messages = clientQueuePairMetrics.inline_messages.Get();
  sends->PostAck(AckId(5), 0);
  sends->PostKeepAlive();
  sends->PostMessage(message());
  EXPECT_EQ(sends->GetInFlight(), 3);
  // 21 holds after the connect plus one for each of the three posts.
  EXPECT_EQ(queue_pair->GetGeneration()->GetNumOwners(), 24);
  EXPECT_EQ(clientQueuePairMetrics.inline_messages.Get(), inline_messages + 1);
  const auto posted = testing::TakePostedWorkRequests();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].opcode, IBV_WR_SEND_WITH_IMM);
  EXPECT_EQ(posted[0].imm_data, AckId(5).ToImmediateData());
  EXPECT_EQ(posted[0].send_flags, static_cast<unsigned>(IBV_SEND_SIGNALED));
  EXPECT_EQ(WorkRequestId(posted[0].wr_id).GetQueuePairGeneration(), queue_pair->GetGeneration());
  EXPECT_EQ(posted[1].opcode, IBV_WR_SEND_WITH_IMM);
  // A keep-alive has the same opcode as an acknowledgement and no payload. The immediate data of 0
  // sets it apart.
  EXPECT_EQ(posted[1].imm_data, 0u);
  EXPECT_TRUE(posted[1].sg_list.empty());
  EXPECT_EQ(posted[2].opcode, IBV_WR_SEND);
  // The message is small enough to be sent inline within the 128 bytes asked for at creation, and
  // is still signaled, because its completion is what frees the context and the slot.
  EXPECT_EQ(posted[2].send_flags, static_cast<unsigned>(IBV_SEND_SIGNALED | IBV_SEND_INLINE));
  EXPECT_EQ(posted[2].sg_list.size(), 2u);
  // Their completions, by hand: the posted message is owned by its work request.
  delete WorkRequestId(posted[2].wr_id).GetSendMessageContext();
  for (int i = 0; i < 3; ++i) {
    // A completion gives back two things, the hold on the generation and the slot in the verb
    // queue. Without the first, the queue pair could not finish draining in TearDown.
    queue_pair->GetGeneration()->UnregisterOwning(QueuePairGeneration::SEND_VERBS_POSTED);
    sends->Release();
  }

  // An acknowledgement of an older generation is dropped; one of a newer one is a bug.
  EXPECT_DEATH(sends->PostAck(AckId(5), 1), "generation_.generation_id\\(\\) > generation_id");

  // A post that fails once the verbs queue pair is in ERR gives everything back: an
  // acknowledgement and a keep-alive are logged and dropped, not put back into the backlog.
  queue_pair->SetToErrorState();
  testing::SetPostError(EIO);
  testing::LoggedMessages failed;
  sends->PostAck(AckId(6), 0);
  sends->PostKeepAlive();
  sends->PostMessage(message());
  testing::SetPostError(0);
  EXPECT_EQ(sends->GetInFlight(), 0);
  EXPECT_EQ(sends->GetQueued(), 0);
  // The three failed posts left no hold behind. The 21 are those of the connect, since the
  // receives have not been flushed.
  EXPECT_EQ(queue_pair->GetGeneration()->GetNumOwners(), 21);
  EXPECT_EQ(outcome.text, "Could not post send");
  const std::vector<std::string> lines = failed.Get();
  for (const char* text :
       {": Could not post send WR (for ack): ", ": Could not post send WR (for keep-alive): "}) {
    // Exactly one line per kind: a retry of the failed post would log a second one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(qp + text, 0) == 0; }),
              1)
        << text;
  }
}

}  // namespace
}  // namespace norvane
