/*
 * Drives a QueuePairServer against mocked verbs, from accepting a connection to the end of
 * shutdown. An accepted connection needs a request limiter for its admission key, which owns a
 * shared receive queue and its posted buffers, and a queue pair that ends up in the repository.
 * The tests look at the posted work requests, the limiter and repository counts and the log lines.
 * The mock keeps its recorded calls and its failure switches outside the fixture, so SetUp empties
 * the records and TearDown turns the switches off.
 */
#include "client/rpc/rdma/queue_pair_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "pbrpc/VERBS.pb.h"
#include "test/client/log/logged_messages.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace queue_pair_server_test {
namespace {

// Matches a part of a line, because the full log lines carry text that the tests do not fix.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

pbrpc::QueuePairAddress Remote() {
  pbrpc::QueuePairAddress address;
  address.set_gid(std::string(16, '\x01'));
  address.set_lid(77);
  address.set_qpn(4242);
  address.set_psn(0x123456);
  return address;
}

// The receives posted to the shared receive queue since the last call, as slot numbers.
std::vector<int> TakePostedSlots(RequestLimiter* limiter) {
  std::vector<int> slots;
  for (const testing::PostedWorkRequest& posted : testing::TakePostedWorkRequests()) {
    EXPECT_TRUE(posted.shared_receive);
    EXPECT_EQ(posted.sg_list.size(), 1u);
    EXPECT_EQ(posted.sg_list[0].length, 10240u);
    const WorkRequestId id(posted.wr_id);
    EXPECT_EQ(id.GetType(), WorkRequestId::Type::SERVER_RECEIVE);
    // Stays -1 when no slot of the limiter yields the posted id, so a foreign work request shows
    // up as a mismatch in the caller's comparison instead of being dropped.
    int slot = -1;
    for (int i = 0; i < limiter->nr_receive_buffers(); ++i) {
      // The slot is found by building the id that each slot would get and comparing the raw
      // values, so the id need not be decoded back into a buffer pointer.
      if (WorkRequestId::ForServerReceive(limiter->slot(i)).GetValue() == posted.wr_id) slot = i;
    }
    slots.push_back(slot);
  }
  return slots;
}

class QueuePairServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(handler_.Initialize());
    // The mock's records outlive a test, and taking them empties them. Without this,
    // TakePostedSlots could report work requests that were posted before the server existed.
    testing::TakePostedWorkRequests();
    testing::TakeModifyQpCalls();
    // The last argument caps the number of request limiters at one. A test that needs two
    // admission keys at once needs a higher cap.
    server_ = std::make_unique<QueuePairServer>(&verbs_context_, &handler_, &repository_, 1);
    server_->SetRequestHandler([](QueuePair*, const BufferView&, const BufferView&,
                                  const BufferView&, int64_t, bool, int64_t) {});
  }

  void TearDown() override {
    // The server is shut down and destroyed while the handler and the repository it points to
    // still work; the handler stops after it. The three mock switches are put back last, so that a
    // failure set by one test does not reach the next.
    ShutDownServer();
    server_.reset();
    handler_.Shutdown();
    testing::FailCreateSrq(false);
    testing::SetPostError(0);
    testing::FailModifyQpTo(IBV_QPS_RTR, 0);
  }

  void ShutDownServer() {
    // A test that starts the shutdown itself sets the flag, and must then also clean up the
    // repository and complete the shutdown, since TearDown skips these steps.
    if (shut_down_) return;
    shut_down_ = true;
    server_->InitiateShutdown();
    // The shutdown check reports completion once the queue pairs are gone, so the repository has
    // to drop them between the two server calls.
    repository_.CleanUpErrorQueuePairs();
    ASSERT_TRUE(server_->CheckShutdownComplete());
  }

  const AdmissionKey key_{"t", 2, false};
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  // The order of these members matters: the mock is set up on verbs_context_, and the handler
  // takes the addresses of both the context and the repository. Members are destroyed in reverse,
  // so the handler goes before what it points to.
  VerbsContext verbs_context_;
  testing::MockContext mock_context_ = testing::InitializeForTest(&verbs_context_);
  QueuePairRepository repository_;
  CompletionHandler handler_{&verbs_context_, &repository_};
  std::unique_ptr<QueuePairServer> server_;
  bool shut_down_ = false;
};

TEST(AdmissionKeyTest, TextEqualityAndHash) {
  EXPECT_EQ(AdmissionKey::ToString({"t", 2, false}),
            "AdmissionKey(target=t, priority=2, is_fifo=false)");
  EXPECT_EQ(AdmissionKey::ToString({"x", -1, true}),
            "AdmissionKey(target=x, priority=-1, is_fifo=true)");
  EXPECT_EQ((AdmissionKey{"t", 2, false}), (AdmissionKey{"t", 2, false}));
  EXPECT_FALSE((AdmissionKey{"t", 2, false}) == (AdmissionKey{"t", 3, false}));
  EXPECT_FALSE((AdmissionKey{"t", 2, false}) == (AdmissionKey{"t", 2, true}));
  // The hash is the xor of the three fields, here 2 for the priority, 1 for is_fifo being true,
  // and the string's own hash.
  EXPECT_EQ(AdmissionKeyHash()({"t", 2, true}), 2u ^ 1u ^ std::hash<std::string>()("t"));
}

TEST_F(QueuePairServerTest, AFreshLimiterPostsEverySlot) {
  std::shared_ptr<RequestLimiter> limiter = server_->GetOrCreateRequestLimiter(key_);
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->DebugString(),
            "AdmissionKey(target=t, priority=2, is_fifo=false) receive verbs posted: 10, "
            "currently blocked: 0, unblock events: 0");
  EXPECT_EQ(TakePostedSlots(limiter.get()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(limiter->GetBufferViewSlotId(limiter->slot(3)), 3);
  // A second request for an equal key yields the same limiter object, not a new one with ten more
  // buffers.
  EXPECT_EQ(server_->GetOrCreateRequestLimiter(key_), limiter);
}

TEST_F(QueuePairServerTest, ReturnedBuffersArePostedAtOnceOrAtTheLastUnblockInSlotOrder) {
  std::shared_ptr<RequestLimiter> limiter = server_->GetOrCreateRequestLimiter(key_);
  TakePostedSlots(limiter.get());
  limiter->ReturnReceiveBuffer(limiter->slot(4));
  EXPECT_EQ(TakePostedSlots(limiter.get()), std::vector<int>{4});
  // Returning a buffer takes it off the posted count and posting it puts it back: 10 - 1 + 1 = 10.
  EXPECT_NE(limiter->DebugString().find("receive verbs posted: 10,"), std::string::npos);

  // Blocks are counted, not just switched on. After two blocks the three returned buffers are held
  // back, which leaves 10 - 3 = 7 posted. The first unblock leaves one block standing and posts
  // nothing; the second posts the held buffers.
  limiter->SetBlocked(true);
  limiter->SetBlocked(true);
  for (int slot : {7, 2, 5}) limiter->ReturnReceiveBuffer(limiter->slot(slot));
  EXPECT_TRUE(TakePostedSlots(limiter.get()).empty());
  EXPECT_EQ(limiter->DebugString(),
            "AdmissionKey(target=t, priority=2, is_fifo=false) receive verbs posted: 7, "
            "currently blocked: 2, unblock events: 0");
  limiter->SetBlocked(false);
  EXPECT_TRUE(TakePostedSlots(limiter.get()).empty());
  limiter->SetBlocked(false);
  // The buffers came back as 7, 2, 5 but go out as 2, 5, 7. Only the unblock that brought the
  // count to zero is counted as an unblock event.
  EXPECT_EQ(TakePostedSlots(limiter.get()), (std::vector<int>{2, 5, 7}));
  EXPECT_EQ(limiter->DebugString(),
            "AdmissionKey(target=t, priority=2, is_fifo=false) receive verbs posted: 10, "
            "currently blocked: 0, unblock events: 1");
}

TEST_F(QueuePairServerTest, ConnectionsOfOneKeyShareOneLimiterUntilShutdown) {
  const pbrpc::QueuePairAddress first = server_->AcceptConnection(Remote(), key_, QosSettings());
  const pbrpc::QueuePairAddress second = server_->AcceptConnection(Remote(), key_, QosSettings());
  ASSERT_TRUE(first.has_qpn());
  ASSERT_TRUE(second.has_qpn());
  EXPECT_NE(first.qpn(), second.qpn());
  EXPECT_EQ(first.lid(), 1234u);
  EXPECT_EQ(first.gid(), std::string(testing::kMockGid, 16));
  EXPECT_EQ(server_->num_request_limiters(), 1);
  EXPECT_EQ(repository_.size(), 2);
  std::shared_ptr<QueuePair> queue_pair = repository_.Find(first.qpn());
  ASSERT_NE(queue_pair, nullptr);
  EXPECT_TRUE(queue_pair->IsServer());
  EXPECT_EQ(queue_pair->GetState(), QueuePair::State::CONNECTED);
  EXPECT_NE(server_->DescribeQueuePair(first.qpn()).find("AdmissionKey(target=t"),
            std::string::npos);
  EXPECT_EQ(server_->DescribeQueuePair(999999), "UNKNOWN/DELETED");
  // Gives up the test's shared reference, which would otherwise keep the queue pair alive past the
  // repository's cleanup.
  queue_pair.reset();

  server_->InitiateShutdown();
  shut_down_ = true;
  {
    testing::LoggedMessages logged;
    EXPECT_FALSE(server_->AcceptConnection(Remote(), {"other", 1, true}, QosSettings()).has_qpn());
    EXPECT_TRUE(Contains(logged.Get(),
                         "not accepting connection from QueuePairAddress(qp_num=4242 gid=0101:"));
    EXPECT_TRUE(Contains(logged.Get(), " because server is no longer active"));
  }
  // The refused connection used a new key, yet the count is unchanged: no limiter is made for a
  // connection that is turned away during shutdown.
  EXPECT_EQ(server_->num_request_limiters(), 1);
  {
    testing::LoggedMessages logged;
    // Two queue pairs are still in the repository, so the check is false and logs nothing. It can
    // be polled until the cleanup has run.
    EXPECT_FALSE(server_->CheckShutdownComplete());
    EXPECT_TRUE(logged.Get().empty());
  }
  repository_.CleanUpErrorQueuePairs();
  testing::LoggedMessages logged;
  EXPECT_TRUE(server_->CheckShutdownComplete());
  EXPECT_TRUE(Contains(logged.Get(), "QueuePairServer has no more queue pairs, shutdown complete"));
}

TEST_F(QueuePairServerTest, AFailedConnectLeavesNoQueuePairAndKeepsTheLimiter) {
  testing::FailModifyQpTo(IBV_QPS_RTR, EINVAL);
  // A refusal is an address message with no field set, which serializes to zero bytes. The limiter
  // was made before the connect failed and stays for the next connection with this key.
  EXPECT_EQ(server_->AcceptConnection(Remote(), key_, QosSettings()).ByteSizeLong(), 0u);
  EXPECT_TRUE(repository_.empty());
  EXPECT_EQ(server_->num_request_limiters(), 1);
  // A peer's GID of the wrong length fails the same way.
  testing::FailModifyQpTo(IBV_QPS_RTR, 0);
  pbrpc::QueuePairAddress bad = Remote();
  bad.set_gid("short");
  EXPECT_EQ(server_->AcceptConnection(bad, key_, QosSettings()).ByteSizeLong(), 0u);
  EXPECT_TRUE(repository_.empty());
}

TEST_F(QueuePairServerTest, PeersCannotMakeMoreLimitersThanTheCap) {
  ASSERT_TRUE(server_->AcceptConnection(Remote(), key_, QosSettings()).has_qpn());
  testing::LoggedMessages logged;
  // With a cap of one the second key is refused before any receive queue is created.
  EXPECT_EQ(server_->AcceptConnection(Remote(), {"t", 3, false}, QosSettings()).ByteSizeLong(), 0u);
  EXPECT_TRUE(Contains(logged.GetWithLevels(),
                       "E Not creating a request limiter for AdmissionKey(target=t, priority=3, "
                       "is_fifo=false): the server already has 1"));
  EXPECT_EQ(server_->num_request_limiters(), 1);
  EXPECT_EQ(repository_.size(), 1);
}

TEST_F(QueuePairServerTest, AReceiveQueueOrReceiveThatCannotBeSetUpRefusesTheConnection) {
  testing::FailCreateSrq(true);
  {
    testing::LoggedMessages logged;
    EXPECT_EQ(server_->AcceptConnection(Remote(), key_, QosSettings()).ByteSizeLong(), 0u);
    EXPECT_TRUE(Contains(logged.GetWithLevels(), "E Could not create SRQ for AdmissionKey("));
  }
  testing::FailCreateSrq(false);
  testing::SetPostError(ENOMEM);
  {
    testing::LoggedMessages logged;
    EXPECT_EQ(server_->AcceptConnection(Remote(), key_, QosSettings()).ByteSizeLong(), 0u);
    // ENOMEM is 12 on Linux, the number in this line. The queue was created here and the first
    // receive failed, so the half-built limiter must not stay in the server's map.
    EXPECT_TRUE(Contains(logged.GetWithLevels(), "E Could not post SRQ receive 12 "));
  }
  testing::SetPostError(0);
  EXPECT_EQ(server_->num_request_limiters(), 0);
  EXPECT_TRUE(repository_.empty());
  // Nothing was kept: the next connection gets a limiter and its queue.
  EXPECT_TRUE(server_->AcceptConnection(Remote(), key_, QosSettings()).has_qpn());
}

}  // namespace
}  // namespace queue_pair_server_test
}  // namespace norvane
