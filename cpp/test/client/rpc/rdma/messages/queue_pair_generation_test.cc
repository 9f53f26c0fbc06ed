/*
 * Checks how a queue pair generation counts the operations that use it and when its drain
 * completes. A generation starts with one owner of its own, which StartDrain() gives up. Owning
 * registrations add owners, and whichever release brings the number to zero reports the drain to
 * the queue pair, on the caller's stack. Non-owning registrations are only counted: they do not
 * delay the drain, but must be gone before StartNextGeneration().
 */
#include "client/rpc/rdma/messages/queue_pair_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/client/log/logged_messages.h"
#include "test/client/rpc/rdma/messages/fake_queue_pair.h"

namespace norvane {
namespace {

using Op = QueuePairGeneration;

// Every generation must end drained; the fixture drains what a test left live.
class QueuePairGenerationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Starting a drain twice is fatal, so a test that drained by itself is left alone.
    if (!generation_.in_drain()) generation_.StartDrain();
  }

  // Declared before the generation, which holds a pointer to it, so that it is destroyed after it.
  testing::FakeQueuePair queue_pair_{17};
  QueuePairGeneration generation_{&queue_pair_};
};

TEST_F(QueuePairGenerationTest, DebugStringOfAClientWithItsReceivesPosted) {
  EXPECT_EQ(generation_.generation_id(), 0);
  EXPECT_EQ(generation_.GetNumOwners(), 1);
  for (int i = 0; i < 20; ++i) generation_.RegisterOwning(Op::RECEIVE_VERBS_POSTED);
  // 21 owners are the 20 posted receives and the generation itself.
  EXPECT_EQ(generation_.DebugString(),
            "QueuePairGeneration(qp=17, generation number: 0, not draining, owners: 21, send with "
            "RDMA in progress: 0, receive with RDMA parts in progress: 0, send verbs posted: 0, "
            "receive verbs posted: 20, drain from previous generation finalizing: 0)");
  // The drain has to wait for the 20 receives; the last release in the loop below completes it.
  generation_.StartDrain();
  for (int i = 0; i < 20; ++i) generation_.UnregisterOwning(Op::RECEIVE_VERBS_POSTED);
  EXPECT_EQ(queue_pair_.drains_completed, 1);
}

TEST_F(QueuePairGenerationTest, DrainWithNothingInFlightCompletesBeforeStartDrainReturns) {
  testing::LoggedMessages logged;
  // The generation's own owner is the only one, so giving it up completes the drain inside this
  // call.
  generation_.StartDrain();
  EXPECT_EQ(queue_pair_.drains_completed, 1);
  EXPECT_EQ(logged.GetWithLevels(),
            std::vector<std::string>{
                "I qp=17: Queue Pair Generation 0 has no more owners. Drain complete."});
  EXPECT_TRUE(generation_.DebugString().find(", draining, owners: 0") != std::string::npos);
}

TEST_F(QueuePairGenerationTest, TheLastFlushedSendCompletesTheDrain) {
  for (int i = 0; i < 3; ++i) generation_.RegisterOwning(Op::SEND_VERBS_POSTED);
  EXPECT_EQ(generation_.GetNumOwners(), 4);
  generation_.StartDrain();
  // StartDrain() took away the generation's own owner; the three posted sends remain.
  EXPECT_EQ(generation_.GetNumOwners(), 3);
  generation_.UnregisterOwning(Op::SEND_VERBS_POSTED);
  generation_.UnregisterOwning(Op::SEND_VERBS_POSTED);
  EXPECT_EQ(queue_pair_.drains_completed, 0);
  generation_.UnregisterOwning(Op::SEND_VERBS_POSTED);
  EXPECT_EQ(queue_pair_.drains_completed, 1);
}

TEST_F(QueuePairGenerationTest, NextGenerationAfterAResetDrain) {
  // Read before the drain, to be compared with the id after the restart.
  const int64_t next = generation_.GetNextGenerationNumber();
  // A message awaiting its acknowledgement does not hold the drain up, but must be failed
  // before the next generation starts.
  generation_.RegisterNonOwning(Op::SEND_WITH_RDMA_IN_PROGRESS);
  generation_.StartDrain();
  EXPECT_EQ(queue_pair_.drains_completed, 1);
  // The death test runs in a child process, so the generation here is unchanged and can still be
  // restarted below.
  EXPECT_DEATH(generation_.StartNextGeneration(), "Deleting QueuePairGeneration, but not all");
  generation_.UnregisterNonOwning(Op::SEND_WITH_RDMA_IN_PROGRESS);
  generation_.StartNextGeneration();
  EXPECT_EQ(generation_.generation_id(), next);
  // The restart gives the generation its own owner back, so it can be drained again.
  EXPECT_EQ(generation_.GetNumOwners(), 1);
  EXPECT_FALSE(generation_.in_drain());

  // The finalizing of the previous drain holds a drain of the new generation open.
  generation_.RegisterOwning(Op::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
  generation_.StartDrain();
  // Still the count from the first drain, because the finalizing operation owns the new
  // generation.
  EXPECT_EQ(queue_pair_.drains_completed, 1);
  generation_.UnregisterOwning(Op::DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING);
  EXPECT_EQ(queue_pair_.drains_completed, 2);
}

TEST_F(QueuePairGenerationTest, CountingMistakesAreFatal) {
  // Nothing was registered, so the count would fall to -1. The message carries the whole debug
  // string, to show the other counters.
  EXPECT_DEATH(generation_.UnregisterNonOwning(Op::SEND_VERBS_POSTED),
               "qp=17: Registered operation 2 dropped below 0: QueuePairGeneration\\(qp=17");
  generation_.StartDrain();
  // A new owner after the drain began could arrive when the drain has already completed.
  EXPECT_DEATH(generation_.RegisterOwning(Op::SEND_VERBS_POSTED), "in_drain_ == false");
  EXPECT_DEATH(generation_.StartDrain(), "in_drain_ == false");
}

TEST(QueuePairGenerationReceiveBuffersTest, OnlyClientsHaveTwentyPointingBack) {
  testing::FakeQueuePair client(1, false);
  testing::FakeQueuePair server(2, true);
  QueuePairGeneration client_generation(&client);
  QueuePairGeneration server_generation(&server);
  ASSERT_EQ(client_generation.GetClientReceiveBuffers().size(), 20u);
  for (ClientReceiveBuffer& buffer : client_generation.GetClientReceiveBuffers()) {
    // The pointer back lets a completion that names only the buffer find its generation.
    EXPECT_EQ(buffer.generation(), &client_generation);
    EXPECT_TRUE(buffer.buffer.empty());
  }
  EXPECT_TRUE(server_generation.GetClientReceiveBuffers().empty());
  // No fixture drains these two, so the test does it before they are destroyed.
  client_generation.StartDrain();
  server_generation.StartDrain();
}

}  // namespace
}  // namespace norvane
