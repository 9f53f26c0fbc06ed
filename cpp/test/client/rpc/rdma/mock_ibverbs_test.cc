/*
 * Checks the fake InfiniBand verbs provider that other tests run against. Completions are added by
 * hand; they make the channel readable, but an event is handed out only after notification was
 * requested, and each request yields one event. The completions themselves are then polled from
 * the queue, and the event is acknowledged. The remaining tests cover queue pairs, fixed answers,
 * the table of function pointers and the aborts on misuse.
 */
#include "testing/verbs/mock_ibverbs.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>

namespace norvane::testing {
namespace {

// A channel and a completion queue of the provider over its own device context, destroyed again
// after each test (the provider allows one of each at a time).
class MockIbVerbsTest : public ::testing::Test {
 protected:
  // The channel has to exist before the completion queue that is attached to it.
  MockIbVerbsTest() : context_(CreateMockContext()) {
    channel_ = DoCreateCompChannel(context_.get());
    cq_ = DoCreateCq(context_.get(), 16, &cq_context_, channel_, 0);
  }
  ~MockIbVerbsTest() override {
    // The reverse order of creation: destroying a channel that a queue still refers to is fatal.
    DoDestroyCq(cq_);
    DoDestroyCompChannel(channel_);
  }

  bool ChannelReadable() const {
    // A timeout of 0 makes this a check of the current state that does not block.
    pollfd fd = {channel_->fd, POLLIN, 0};
    return poll(&fd, 1, 0) == 1;
  }

  // Declared first, so it outlives the pointers to objects created from it.
  MockContext context_;
  // Only its address matters: it is the opaque value that must come back with the event.
  int cq_context_ = 0;
  ibv_comp_channel* channel_ = nullptr;
  ibv_cq* cq_ = nullptr;
};

TEST_F(MockIbVerbsTest, CompletionsTravelThroughNotificationEventPollAndAck) {
  ibv_cq* event_cq = nullptr;
  void* event_context = nullptr;
  // Nothing queued.
  EXPECT_EQ(DoGetCqEvent(channel_, &event_cq, &event_context), -1);

  AddCompletionEvent(7, 100, IBV_WC_SUCCESS, IBV_WC_RECV, 64, false, 0);
  AddCompletionEvent(7, 101, IBV_WC_SUCCESS, IBV_WC_RECV_RDMA_WITH_IMM, 32, true, 0xabcd);
  AddCompletionEvent(8, 102, IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, 0, false, 0);
  EXPECT_TRUE(ChannelReadable());
  // Queued, but the queue was not armed.
  EXPECT_EQ(DoGetCqEvent(channel_, &event_cq, &event_context), -1);

  // The library's inline calls reach the provider through the context's operation table.
  ASSERT_EQ(ibv_req_notify_cq(cq_, 0), 0);
  ASSERT_EQ(DoGetCqEvent(channel_, &event_cq, &event_context), 0);
  EXPECT_EQ(event_cq, cq_);
  EXPECT_EQ(event_context, &cq_context_);
  // Taking the event empties the channel although three completions are still waiting in the
  // queue.
  EXPECT_FALSE(ChannelReadable());
  // The earlier request is used up, so another event needs a new request.
  EXPECT_EQ(DoGetCqEvent(channel_, &event_cq, &event_context), -1);

  ibv_wc wc[10];
  // Completions of queue pairs 7 and 8 share the queue and come out in the order they were added.
  ASSERT_EQ(ibv_poll_cq(cq_, 10, wc), 3);
  EXPECT_EQ(wc[0].wr_id, 100u);
  EXPECT_EQ(wc[0].qp_num, 7u);
  EXPECT_EQ(wc[0].wc_flags, 0u);
  EXPECT_EQ(wc[0].byte_len, 64u);
  EXPECT_EQ(wc[1].wc_flags, static_cast<unsigned>(IBV_WC_WITH_IMM));
  // The immediate value comes back as it was given, with no byte swapping.
  EXPECT_EQ(wc[1].imm_data, 0xabcdu);
  EXPECT_EQ(wc[1].opcode, IBV_WC_RECV_RDMA_WITH_IMM);
  EXPECT_EQ(wc[2].status, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(DoPollCq(cq_, 10, wc), 0);
  // With libibverbs, destroying a completion queue waits for its unacknowledged events, so the one
  // taken is acknowledged before the fixture cleans up.
  DoAckCqEvents(cq_, 1);
}

TEST_F(MockIbVerbsTest, PollingHandsOutAtMostTheAskedNumber) {
  for (int i = 0; i < 3; ++i) AddCompletionEvent(1, i, IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0);
  ibv_wc wc[2];
  EXPECT_EQ(DoPollCq(cq_, 2, wc), 2);
  // Polling needs no notification request. Each call fills the array from the start, so the third
  // completion, id 2, lands in wc[0].
  EXPECT_EQ(DoPollCq(cq_, 2, wc), 1);
  EXPECT_EQ(wc[0].wr_id, 2u);
  EXPECT_EQ(DoPollCq(cq_, 2, wc), 0);
}

TEST(MockIbVerbsQueuePairTest, QueuePairsAreNumberedAndKeepTheirState) {
  MockContext context = CreateMockContext();
  ibv_pd* pd = DoAllocPd(context.get());
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->context, context.get());
  ibv_qp_init_attr init = {};
  init.cap.max_send_wr = 500;
  ibv_qp* first = DoCreateQp(pd, &init);
  ibv_qp* second = DoCreateQp(pd, &init);
  // Compared with each other and not with a fixed number, so the test does not depend on pairs
  // created earlier.
  EXPECT_EQ(second->qp_num, first->qp_num + 1);
  EXPECT_EQ(first->state, IBV_QPS_UNKNOWN);
  EXPECT_EQ(first->pd, pd);

  ibv_qp_attr attr = {};
  attr.qp_state = IBV_QPS_RTS;
  ASSERT_EQ(DoModifyQp(first, &attr, IBV_QP_STATE), 0);
  // The query must return the state set by the modification, not the initial one.
  ibv_qp_attr queried;
  ibv_qp_init_attr queried_init;
  ASSERT_EQ(DoQueryQp(first, &queried, IBV_QP_STATE, &queried_init), 0);
  EXPECT_EQ(queried.qp_state, IBV_QPS_RTS);
  // Queue pairs go before the protection domain they belong to.
  EXPECT_EQ(DoDestroyQp(first), 0);
  EXPECT_EQ(DoDestroyQp(second), 0);
  EXPECT_EQ(DoDeallocPd(pd), 0);
}

TEST(MockIbVerbsFixedAnswersTest, PortGidAndStatusNames) {
  ibv_port_attr port;
  // The answers are fixed, so no device context is needed.
  ASSERT_EQ(DoQueryPort(nullptr, 2, &port), 0);
  EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
  EXPECT_EQ(port.gid_tbl_len, 3);
  EXPECT_EQ(port.lid, 1234);
  EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_INFINIBAND);

  ibv_gid gid;
  ASSERT_EQ(DoQueryGid(nullptr, 1, 3, &gid), 0);
  // The 16 raw bytes have no terminating null, hence the explicit length. The letters run from A
  // to Q without K.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(gid.raw), 16), "ABCDEFGHIJLMNOPQ");

  EXPECT_STREQ(DoWcStatusStr(IBV_WC_SUCCESS), "IBV_WC_SUCCESS");
  EXPECT_STREQ(DoWcStatusStr(IBV_WC_GENERAL_ERR), "IBV_WC_GENERAL_ERR");
  // 22 is one past IBV_WC_GENERAL_ERR and must give a fallback text.
  EXPECT_STREQ(DoWcStatusStr(static_cast<ibv_wc_status>(22)), "<unknown ibv_wc_status value>");

  IbVerbs verbs;
  FillMockIbVerbs(&verbs);
  EXPECT_EQ(verbs.ibv_get_cq_event, &DoGetCqEvent);
  EXPECT_EQ(verbs.ibv_query_port, &DoQueryPort);
  // Entries the mock does not fill are null and must not be called through the table. Protection
  // domains are released by calling DoDeallocPd() directly, as above.
  EXPECT_EQ(verbs.ibv_get_device_list, nullptr);
  EXPECT_EQ(verbs.ibv_reg_mr, nullptr);
  EXPECT_EQ(verbs.ibv_dealloc_pd, nullptr);
}

using MockIbVerbsDeathTest = MockIbVerbsTest;

TEST_F(MockIbVerbsDeathTest, MisuseIsFatal) {
  // In this style the child process runs the test again from its start up to the fatal statement,
  // instead of forking in the middle, so the steps before each check must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddCompletionEvent(1, 1, IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0);
  DoReqNotifyCq(cq_, 0);
  ibv_cq* event_cq;
  void* event_context;
  // Leaves one event unacknowledged, the state that the next check needs.
  ASSERT_EQ(DoGetCqEvent(channel_, &event_cq, &event_context), 0);
  // One event was taken, so acknowledging two gives 1 - 2 = -1.
  EXPECT_DEATH(DoAckCqEvents(cq_, 2), "More events acknowledged that the user got: -1");
  EXPECT_DEATH(DoDestroyCompChannel(channel_),
               "Fake completion channel destroyed while reference count is non-zero");
  // The fixture's own channel is still open.
  EXPECT_DEATH(DoCreateCompChannel(context_.get()),
               "More than one fake completion channel is not implemented");
  EXPECT_DEATH(DoReqNotifyCq(cq_, 1), "solicited_only is not implemented");
  ibv_gid gid;
  // Only one GID index is accepted; it is the 3 used in the test above.
  EXPECT_DEATH(DoQueryGid(nullptr, 1, 0, &gid), "index == VerbsContext::TEST_GID_INDEX");
  DoAckCqEvents(cq_, 1);

  ibv_pd* pd = DoAllocPd(context_.get());
  ibv_qp_init_attr init = {};
  ibv_qp* qp = DoCreateQp(pd, &init);
  // Copied while the pair still exists, so that the second destroy gets a readable object
  // describing a pair that is already gone.
  ibv_qp copy = *qp;
  DoDestroyQp(qp);
  EXPECT_DEATH(DoDestroyQp(&copy), "Unknown fake queue pair");
  DoDeallocPd(pd);
}

}  // namespace
}  // namespace norvane::testing
