/*
 * Checks the queues that limit how many verbs are in flight: a verb posts at once while a slot is
 * free and waits in a backlog otherwise, and Release() hands the slot to the verb that has waited
 * longest. A multi-part message passes two of them, first the acknowledgement-id queue and then
 * the send queue. The fake queue pair records what gets posted, and each message's callback writes
 * its failure or success to a shared list. The registry tests then cover the step after posting,
 * where a multi-part message is kept under an id until it is acknowledged or its generation ends.
 */
#include "client/rpc/rdma/messages/verb_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/rdma/messages/sending_multi_part_message_registry.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "test/client/log/logged_messages.h"
#include "test/client/rpc/rdma/messages/fake_queue_pair.h"

namespace norvane {
namespace {

using testing::FakeQueuePair;
using testing::MakeFramedMessage;

// What one message reported through its callback, in the order the reports arrived.
struct Outcome {
  uint32_t call_id;
  int error;
  std::string text;
  int64_t generation;
};

class VerbQueueTest : public ::testing::Test {
 protected:
  // A direct-only (one buffer of 100 bytes) or multi-part (one of 20000 bytes) message whose
  // outcome lands in outcomes_.
  std::unique_ptr<SendMessageContext> Message(uint32_t call_id, bool multi_part = false) {
    // The callback keeps `this`, so a message may report only while the fixture is alive.
    auto callback = [this](const std::vector<uint32_t>& ids,
                           rpc::TransportInterface::TransportError error, const std::string& text,
                           int64_t generation) {
      outcomes_.push_back({ids[0], static_cast<int>(error), text, generation});
    };
    // The same number serves as message id and call id, so a posted message and its outcome can be
    // matched.
    return std::make_unique<SendMessageContext>(call_id, call_id, -1, callback,
                                                MakeFramedMessage({multi_part ? 20000 : 100}),
                                                kMaxSendScatterGatherElements);
  }
  static uint32_t CallIdOf(const std::unique_ptr<SendMessageContext>& message) {
    return message->GetMessageId();
  }

  // Members are destroyed in reverse order: the queue pair goes first with the messages it still
  // holds, while outcomes_ and the buffer pool still exist. Keep this order when adding members.
  ScopedGlobalBufferPool pool_{std::make_unique<RegisteredBufferAllocator>(nullptr)};
  std::vector<Outcome> outcomes_;
  FakeQueuePair queue_pair_{17};
};

TEST_F(VerbQueueTest, TheLastSlotPostsAtOnceAndAReleaseHandsItToTheBacklog) {
  // 499 acknowledgements and message 500 take all 500 slots, so 501 and 502 have to wait.
  for (uint32_t i = 1; i <= 499; ++i) queue_pair_.send_queue.PostAck(AckId(i), 0);
  queue_pair_.send_queue.PostMessage(Message(500));
  EXPECT_EQ(queue_pair_.messages.size(), 1u);
  queue_pair_.send_queue.PostMessage(Message(501));
  queue_pair_.send_queue.PostMessage(Message(502));
  EXPECT_EQ(queue_pair_.messages.size(), 1u);
  EXPECT_EQ(queue_pair_.send_queue.DebugString(), "in flight: 500/500, queued: 2");

  queue_pair_.send_queue.PostKeepAlive();  // no slot: dropped
  EXPECT_EQ(queue_pair_.keep_alives, 0);

  // With a backlog, a release passes the slot on instead of freeing it, so the count stays at 500.
  // Message 501 is next, which also shows that the keep-alive was not queued.
  queue_pair_.send_queue.Release();
  ASSERT_EQ(queue_pair_.messages.size(), 2u);
  EXPECT_EQ(CallIdOf(queue_pair_.messages[1]), 501u);
  EXPECT_EQ(queue_pair_.send_queue.DebugString(), "in flight: 500/500, queued: 1");
  queue_pair_.send_queue.Release();
  EXPECT_EQ(CallIdOf(queue_pair_.messages[2]), 502u);
  // Nothing waits any more, so this release is the first to lower the count, from 500 to 499.
  queue_pair_.send_queue.Release();
  EXPECT_EQ(queue_pair_.send_queue.DebugString(), "in flight: 499/500, queued: 0");
  queue_pair_.send_queue.PostKeepAlive();
  EXPECT_EQ(queue_pair_.keep_alives, 1);
  EXPECT_EQ(queue_pair_.send_queue.GetInFlight(), 500);
}

TEST_F(VerbQueueTest, RdmaReadsWaitForOneOfSixteenSlotsAndPostTheirOwnElement) {
  for (int i = 0; i < 17; ++i) {
    // `sge` and `work_request` die at the end of each pass, but the 17th read is posted only after
    // the loop. It can still carry its address, 0x1000 * 17 = 0x11000, only if the queue copied
    // both and pointed the request at its own element.
    ibv_sge sge{static_cast<uint64_t>(0x1000 * (i + 1)), 64, 42};
    ibv_send_wr work_request{};
    work_request.wr_id = static_cast<uint64_t>(i);
    work_request.num_sge = 1;
    work_request.sg_list = &sge;
    queue_pair_.read_queue.PostRdmaRead(&work_request, &sge);
  }
  EXPECT_EQ(queue_pair_.reads.size(), 16u);
  queue_pair_.read_queue.Release();
  ASSERT_EQ(queue_pair_.reads.size(), 17u);
  EXPECT_EQ(queue_pair_.reads[16].wr_id, 16u);
  EXPECT_TRUE(queue_pair_.reads[16].sg_list_is_own_copy);
  EXPECT_EQ(queue_pair_.reads[16].addr, 0x11000u);
  EXPECT_EQ(queue_pair_.read_queue.DebugString(), "in flight: 16/16, queued: 0");
}

TEST_F(VerbQueueTest, TheSeventeenthMultiPartMessageWaitsForAnAcknowledgement) {
  // Each admitted message goes on to the send queue, which has 500 slots, so the limit of 16 met
  // here is that of the acknowledgement ids.
  for (uint32_t i = 1; i <= 17; ++i) queue_pair_.ack_id_queue.PostMessage(Message(i, true));
  EXPECT_EQ(queue_pair_.messages.size(), 16u);
  EXPECT_EQ(queue_pair_.send_queue.GetInFlight(), 16);
  queue_pair_.ack_id_queue.Release();
  ASSERT_EQ(queue_pair_.messages.size(), 17u);
  EXPECT_EQ(CallIdOf(queue_pair_.messages[16]), 17u);
}

TEST_F(VerbQueueTest, CancellingAtTheEndOfADrainFailsWhatWaitsAndKeepsTheCounts) {
  // Fill the send queue and the acknowledgement-id queue, then backlog one of each kind.
  for (uint32_t i = 0; i < 500; ++i) queue_pair_.send_queue.PostAck(AckId(1), 0);
  for (uint32_t i = 1; i <= 16; ++i) queue_pair_.ack_id_queue.PostMessage(Message(i, true));
  queue_pair_.send_queue.PostMessage(Message(100));
  queue_pair_.send_queue.PostAck(AckId(3), 0);
  queue_pair_.ack_id_queue.PostMessage(Message(101, true));
  // 16 multi-part messages, message 100 and one acknowledgement wait for a send slot. Message 101
  // is not among them, since it still waits for an acknowledgement id.
  EXPECT_EQ(queue_pair_.send_queue.GetQueued(), 18);
  // Taking the acknowledgements empties the record, so the check after the cancellation would show
  // the waiting one if it were posted instead of dropped.
  ASSERT_TRUE(queue_pair_.TakeAcks().size() == 500u);

  // Each of the 16 failed multi-part messages gives its acknowledgement-id slot back; the first
  // release admits message 101 into the send queue, where the same cancellation fails it.
  queue_pair_.send_queue.CancelBacklogged(7);
  queue_pair_.read_queue.CancelBacklogged(7);
  queue_pair_.ack_id_queue.CancelBacklogged(7);
  EXPECT_TRUE(queue_pair_.TakeAcks().empty());
  // Cancelling touches only the backlog: the 500 posted verbs keep their slots until each is
  // released.
  EXPECT_EQ(queue_pair_.send_queue.GetInFlight(), 500);
  EXPECT_EQ(queue_pair_.send_queue.GetQueued(), 0);
  // The 16 multi-part messages, 100 and 101. The dropped acknowledgement has no callback and adds
  // no outcome.
  ASSERT_EQ(outcomes_.size(), 18u);
  for (const Outcome& outcome : outcomes_) {
    EXPECT_EQ(outcome.text, "Canceled while in queue for PostSend");
    EXPECT_EQ(outcome.error, 2);
    EXPECT_EQ(outcome.generation, 7);
  }
  // Outcomes follow the backlog: 100 was queued behind the 16 multi-part messages, and 101 joined
  // at the end when the first of them gave its slot back.
  EXPECT_EQ(outcomes_[16].call_id, 100u);
  EXPECT_EQ(outcomes_[17].call_id, 101u);
  // Message 101 took a slot when it was admitted and returned it when it failed, so 17 admissions
  // are matched by 17 releases.
  EXPECT_EQ(queue_pair_.ack_id_queue.GetInFlight(), 0);

  // A message still waiting for an acknowledgement id is failed with its own text.
  for (uint32_t i = 1; i <= 17; ++i) queue_pair_.ack_id_queue.PostMessage(Message(200 + i, true));
  outcomes_.clear();
  queue_pair_.ack_id_queue.CancelBacklogged(9);
  ASSERT_EQ(outcomes_.size(), 1u);
  // The first 16, 201 to 216, hold the acknowledgement-id slots and wait in the send queue, which
  // this call leaves alone. Only the 17th, 200 + 17, is still in this backlog.
  EXPECT_EQ(outcomes_[0].call_id, 217u);
  EXPECT_EQ(outcomes_[0].text, "Canceled while in queue for ACK ID limit");
  EXPECT_EQ(queue_pair_.ack_id_queue.GetInFlight(), 16);
}

TEST_F(VerbQueueTest, ManyThreadsBacklogInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  FakeQueuePair queue_pair(3);
  // A single slot makes the posting order fully visible: each release lets exactly one waiting
  // verb through.
  VerbQueue<PostSendVerb> queue(&queue_pair, 1);
  queue.PostAck(AckId(99), 0);  // takes the only slot
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      // The acknowledgement id carries the thread and the generation id a running number, so the
      // order within each thread can be checked afterwards. No order is expected between threads.
      for (int64_t i = 0; i < kPerThread; ++i) queue.PostAck(AckId(static_cast<uint32_t>(t)), i);
    });
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(queue.GetQueued(), kThreads * kPerThread);
  for (int i = 0; i < kThreads * kPerThread; ++i) queue.Release();
  std::vector<FakeQueuePair::PostedAck> acks = queue_pair.TakeAcks();
  ASSERT_EQ(acks.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  std::vector<int64_t> next(kThreads, 0);
  // Entry 0 is the acknowledgement that took the only slot, so the threads' entries start at 1.
  for (size_t i = 1; i < acks.size(); ++i) {
    const uint32_t thread = acks[i].ack.GetValue();
    ASSERT_LT(thread, static_cast<uint32_t>(kThreads));
    ASSERT_EQ(acks[i].generation_id, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  // The last verb of the backlog still holds the slot after the loop and needs a release of its
  // own.
  queue.Release();
  EXPECT_EQ(queue.GetInFlight(), 0);
}

// Posting and releasing at once: every verb is posted exactly once and none is left waiting
// while a slot is free.
TEST_F(VerbQueueTest, ManyThreadsPostEveryVerbOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  FakeQueuePair queue_pair(3);
  VerbQueue<PostSendVerb> queue(&queue_pair, 4);
  std::mutex mutex;
  std::condition_variable posted_cv;
  std::deque<FakeQueuePair::PostedAck> in_flight;
  std::vector<int64_t> posted(kThreads, 0);
  int64_t total = 0;
  // Runs on whichever thread posts the verb, a poster or the releaser inside Release(), so the
  // shared counters need the mutex. It is set before any thread starts.
  queue_pair.on_ack = [&](const FakeQueuePair::PostedAck& ack) {
    std::lock_guard<std::mutex> lock(mutex);
    ++posted[ack.ack.GetValue()];
    in_flight.push_back(ack);
    ++total;
    posted_cv.notify_one();
  };
  // Plays the completions: it releases one slot for each acknowledgement seen as posted, so it
  // never releases more than were taken.
  std::thread releaser([&] {
    for (int64_t released = 0; released < kThreads * kPerThread; ++released) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A stranded verb would leave this waiting; the deadline turns that into a failure.
        if (!posted_cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return !in_flight.empty(); })) {
          return;
        }
        in_flight.pop_front();
      }
      // The mutex has to be free by now: Release() can post the next waiting verb, which calls
      // on_ack on this thread, and locking the same std::mutex twice would deadlock.
      queue.Release();
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int64_t i = 0; i < kPerThread; ++i) queue.PostAck(AckId(static_cast<uint32_t>(t)), i);
    });
  }
  for (std::thread& poster : posters) poster.join();
  releaser.join();
  // Both joins come first, so the counters can be read without the mutex. If the releaser gave up
  // early, the total falls short of 8 * 3000 = 24000.
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_EQ(posted, std::vector<int64_t>(kThreads, kPerThread));
  EXPECT_EQ(queue.GetInFlight(), 0);
  EXPECT_EQ(queue.GetQueued(), 0);
}

class RegistryTest : public VerbQueueTest {
 protected:
  SendingMultiPartMessageRegistry registry_;
};

TEST_F(RegistryTest, HandsOutIdsFirstInFirstOut) {
  // Insert() is given a raw pointer and Remove() hands it back, so each removed message is put
  // into a unique_ptr here to be freed.
  std::vector<std::unique_ptr<SendMessageContext>> removed;
  EXPECT_EQ(registry_.Insert(Message(1, true).release()).GetValue(), 0x80000001u);
  EXPECT_EQ(registry_.Insert(Message(2, true).release()).GetValue(), 0x80000002u);
  EXPECT_EQ(registry_.Insert(Message(3, true).release()).GetValue(), 0x80000003u);
  for (uint32_t i = 4; i <= 16; ++i) registry_.Insert(Message(i, true).release());

  // All 16 ids are taken, so the 3 freed here is the only one the next insert can get.
  removed.emplace_back(registry_.Remove(AckId(3)));
  EXPECT_EQ(CallIdOf(removed.back()), 3u);
  EXPECT_EQ(registry_.Insert(Message(33, true).release()).GetValue(), 0x80000003u);

  // Ids outside 1 to 16 give null, and so does an id whose slot is empty, as with the second
  // removal of 5 below. A stray or repeated acknowledgement therefore finds no message.
  EXPECT_EQ(registry_.Remove(AckId(0)), nullptr);
  EXPECT_EQ(registry_.Remove(AckId(17)), nullptr);
  // The message id form counts by its low 31 bits.
  removed.emplace_back(registry_.Remove(AckId::CreateForMessage(5)));
  EXPECT_EQ(CallIdOf(removed.back()), 5u);
  EXPECT_EQ(registry_.Remove(AckId(5)), nullptr);

  EXPECT_EQ(registry_.Insert(Message(55, true).release()).GetValue(), 0x80000005u);
  // With all 16 ids in use an insert ends the process. The 16 slots of the acknowledgement-id
  // queue keep senders below that limit.
  EXPECT_DEATH(registry_.Insert(Message(99, true).release()), "free_ids_queue_");
  for (uint32_t id = 1; id <= 16; ++id) removed.emplace_back(registry_.Remove(AckId(id)));
}

TEST_F(RegistryTest, RemoveAndFailAllFailsWhatWaitsForAnAcknowledgement) {
  QueuePairGeneration generation(&queue_pair_);
  // Two multi-part messages hold acknowledgement-id slots and sit in slots 2 and 9.
  queue_pair_.ack_id_queue.PostMessage(Message(1, true));
  queue_pair_.ack_id_queue.PostMessage(Message(2, true));
  std::vector<std::unique_ptr<SendMessageContext>> removed;
  for (uint32_t i = 1; i <= 9; ++i) {
    // A freed id goes to the back of the line, so pass i gets id i even though the earlier ids are
    // free again. Only ids 2 and 9 stay occupied, by the messages with call ids 20 and 90.
    const AckId id = registry_.Insert(Message(i == 2 ? 20 : i == 9 ? 90 : i, true).release());
    if (i != 2 && i != 9) removed.emplace_back(registry_.Remove(id));
  }
  // One registration for each of the two messages left in the registry; failing them has to bring
  // this count back to 0.
  generation.RegisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  generation.RegisterNonOwning(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);

  testing::LoggedMessages logged;
  registry_.RemoveAndFailAll(&generation);
  EXPECT_EQ(logged.GetWithLevels(),
            std::vector<std::string>{"I qp=17: Failing requests for outdated generation 0"});
  ASSERT_EQ(outcomes_.size(), 2u);
  // Messages are failed in ascending order of their ids: 2 before 9.
  EXPECT_EQ(outcomes_[0].call_id, 20u);
  EXPECT_EQ(outcomes_[1].call_id, 90u);
  for (const Outcome& outcome : outcomes_) {
    EXPECT_EQ(outcome.text, "Request was waiting for ACK when QueuePair Generation ended");
    EXPECT_EQ(outcome.error, 2);
  }
  // Each failed message gave one acknowledgement-id slot back, which clears the two taken at the
  // start.
  EXPECT_EQ(queue_pair_.ack_id_queue.GetInFlight(), 0);
  EXPECT_EQ(generation.GetNumOperationsInProgress(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS),
            0);
  // All 16 ids are free again.
  std::vector<uint32_t> ids;
  // Had an id been lost, the free ids would run out before the 16th insert and end the process.
  for (uint32_t i = 0; i < 16; ++i)
    ids.push_back(registry_.Insert(Message(i + 1, true).release()).GetId());
  for (uint32_t id : ids) removed.emplace_back(registry_.Remove(AckId(id)));
  EXPECT_EQ(ids.size(), 16u);

  testing::LoggedMessages logged_when_empty;
  // On an empty registry the call still writes its log line but fails nothing, so the outcomes
  // stay at 2.
  registry_.RemoveAndFailAll(&generation);
  EXPECT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(logged_when_empty.Get().size(), 1u);
  generation.StartDrain();
}

}  // namespace
}  // namespace norvane
