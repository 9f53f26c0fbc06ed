/*
 * Feeds simulated completions through the mock verbs layer into a CompletionHandler and checks
 * which of them reach the queue pairs, how often the queue is polled and when events are
 * acknowledged. A completion is queued with a queue pair number, the handler finds that queue pair
 * in the repository, and a test hook records the dispatch instead of the real processing. The
 * later tests use the same fixture to check how the repository finds, closes and deletes queue
 * pairs. The poll counter, the recorded acknowledgements and the batch size are shared by the
 * whole process, so the fixture resets them around its tests.
 */
#include "client/rpc/rdma/completion_handler.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "test/client/log/logged_messages.h"
#include "test/client/rpc/rdma/queue_pair_test_util.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace {

// What reached the queue pairs.
struct Dispatched {
  uint32_t qp_num;
  uint64_t wr_id;
  ibv_wc_status status;
  ibv_wc_opcode opcode;
  // All bits are set if the completion carried no immediate data, which keeps 0 usable as a real
  // value.
  uint64_t immediate;
  uint32_t byte_len;
};

// Atomic, as several handler threads may poll at the same time.
std::atomic<int> poll_calls{0};

// The verbs table takes a plain function pointer, which can't capture a fixture; that is why the
// counter is a global.
int CountingPoll(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  poll_calls.fetch_add(1);
  return testing::DoPollCq(cq, num_entries, wc);
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The handler keeps pointers to the verbs context and the repository, so both are declared before
// it and destroyed after it.
class CompletionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the handler is initialized, so that its polls go through the counter.
    mock_context_->ops.poll_cq = CountingPoll;
    ASSERT_TRUE(handler_.Initialize());
    handler_.SetDispatchForTest([this](QueuePair* queue_pair, WorkRequestId wr_id,
                                       ibv_wc_status status, ibv_wc_opcode opcode,
                                       uint64_t immediate, uint32_t byte_len) {
      // The hook runs on whichever thread handles the completion, so the list is shared with the
      // test thread.
      std::lock_guard<std::mutex> lock(mutex_);
      dispatched_.push_back(
          {queue_pair->GetQpNum(), wr_id.GetValue(), status, opcode, immediate, byte_len});
      changed_.notify_all();
    });
    // Drops acknowledgements and polls left by earlier tests or by the setup itself.
    testing::TakeAckCqEventsCalls();
    poll_calls.store(0);
  }

  // The order matters: the queue pairs are closed and drained while the handler still exists, then
  // both owners let go of them, and only then is the handler shut down.
  void TearDown() override {
    for (const std::shared_ptr<QueuePair>& queue_pair : queue_pairs_) {
      testing::CloseAndDrain(queue_pair.get());
    }
    repository_.Clear();
    queue_pairs_.clear();
    handler_.Shutdown();
    rdmaCompletionBatchSize.Set(rdmaCompletionBatchSize.GetDefault());
  }

  // The new queue pair has three owners: the repository, where the handler looks it up by number,
  // queue_pairs_, which TearDown drains, and the caller. The test on deleting failed queue pairs
  // counts on this.
  std::shared_ptr<QueuePair> MakeQueuePair() {
    ibv_qp* qp = handler_.CreateQueuePair(nullptr);
    auto queue_pair = QueuePair::CreateForClient(&verbs_context_, qp, "target:1", false, {});
    repository_.Add(queue_pair);
    queue_pairs_.push_back(queue_pair);
    return queue_pair;
  }

  // Each polling thread gets an epoll set of its own on the one completion channel. The caller
  // closes the returned descriptor.
  int MakeEpollSet() {
    const int epoll_fd = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    EXPECT_EQ(
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, handler_.GetCompletionChannelFileDescriptor(), &event),
        0);
    return epoll_fd;
  }

  // Empties the list, so the next call returns only what arrived in between.
  std::vector<Dispatched> TakeDispatched() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(dispatched_, {});
  }

  // Counts everything since the last TakeDispatched, not since this call.
  void WaitForDispatched(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return dispatched_.size() >= count; });
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  VerbsContext verbs_context_;
  testing::MockContext mock_context_ = testing::InitializeForTest(&verbs_context_);
  QueuePairRepository repository_;
  CompletionHandler handler_{&verbs_context_, &repository_};
  std::vector<std::shared_ptr<QueuePair>> queue_pairs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Dispatched> dispatched_;
};

TEST(WcOpcodeToStringTest, NamesTheOpcodes) {
  EXPECT_EQ(WcOpcodeToString(0), "IBV_WC_SEND");
  EXPECT_EQ(WcOpcodeToString(1), "IBV_RDMA_WRITE");
  EXPECT_EQ(WcOpcodeToString(2), "IBV_WC_RDMA_READ");
  EXPECT_EQ(WcOpcodeToString(7), "IBV_WC_TSO");
  EXPECT_EQ(WcOpcodeToString(128), "IBV_WC_RECV");
  EXPECT_EQ(WcOpcodeToString(129), "IBV_WC_RECV_RDMA_WITH_IMM");
  // A number without a name is kept in the text.
  EXPECT_EQ(WcOpcodeToString(42), "unknown (42)");
}

// One event can wake all four threads, as each watches the same channel. One of them gets it and
// returns 1; the others must return 0 rather than block or fail.
TEST_F(CompletionHandlerTest, ExactlyOneOfFourThreadsTakesAnEvent) {
  std::shared_ptr<QueuePair> queue_pair = MakeQueuePair();
  std::vector<int> epoll_fds;
  for (int i = 0; i < 4; ++i) epoll_fds.push_back(MakeEpollSet());
  testing::AddCompletionEvent(queue_pair->GetQpNum(), 8, IBV_WC_SUCCESS, IBV_WC_RECV, 100, false,
                              0);
  // Starts at -1, so a thread that stored no result would show. Each thread writes its own
  // element, so no lock is needed.
  std::vector<int> results(4, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = handler_.HandleCompletions(epoll_fds[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  int taken = 0;
  for (int result : results) {
    EXPECT_TRUE(result == 0 || result == 1) << result;
    taken += result;
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(TakeDispatched().size(), 1u);
  // HandleCompletions leaves the acknowledgement to its caller, unlike PollOnce. In the verbs API,
  // destroying a completion queue waits until its events are acknowledged, so the test does this
  // itself.
  testing::DoAckCqEvents(handler_.completion_queue(), 1);
  for (int fd : epoll_fds) close(fd);
}

TEST_F(CompletionHandlerTest, AFullBatchIsFollowedByAnotherPollAndImmediatesArePassedOn) {
  std::shared_ptr<QueuePair> queue_pair = MakeQueuePair();
  const int epoll_fd = MakeEpollSet();
  // The default batch of 15, exactly: the second poll finds nothing.
  for (int i = 0; i < 15; ++i) {
    // Entry i has work request id 8 * (i + 1) and length 10 + i, so the last one has 120 and 24.
    // Only entry 1 carries an immediate, with the value 0.
    testing::AddCompletionEvent(queue_pair->GetQpNum(), 8 * (i + 1), IBV_WC_SUCCESS, IBV_WC_RECV,
                                10 + i, i == 1, 0);
  }
  // The result counts events, not completions: fifteen completions give 1.
  EXPECT_EQ(handler_.PollOnce(epoll_fd), 1);
  // A full batch does not tell whether more is waiting, so a second poll is needed to find out.
  EXPECT_EQ(poll_calls.load(), 2);
  std::vector<Dispatched> dispatched = TakeDispatched();
  ASSERT_EQ(dispatched.size(), 15u);
  // Entry 0 has no immediate and entry 1 has an immediate of 0; the two must stay distinguishable.
  EXPECT_EQ(dispatched[0].immediate, ~uint64_t{0});
  EXPECT_EQ(dispatched[1].immediate, 0u);
  EXPECT_EQ(dispatched[14].wr_id, 120u);
  EXPECT_EQ(dispatched[14].byte_len, 24u);
  EXPECT_EQ(testing::TakeAckCqEventsCalls(), std::vector<unsigned int>{1});

  // Sixteen: one full batch and one more in the same call.
  poll_calls.store(0);
  for (int i = 0; i < 16; ++i) {
    testing::AddCompletionEvent(queue_pair->GetQpNum(), 8, IBV_WC_SUCCESS, IBV_WC_SEND, 0, true,
                                0x01020304);
  }
  EXPECT_EQ(handler_.PollOnce(epoll_fd), 1);
  // The first poll takes 15 and the second takes 1. A batch that isn't full ends the loop, so
  // there is no third poll.
  EXPECT_EQ(poll_calls.load(), 2);
  dispatched = TakeDispatched();
  ASSERT_EQ(dispatched.size(), 16u);
  EXPECT_EQ(dispatched[15].immediate, 0x01020304u);
  close(epoll_fd);
}

TEST_F(CompletionHandlerTest, NoEventWithinOneSecondTakesNothing) {
  const int epoll_fd = MakeEpollSet();
  // Really waits for the time-out, as the channel stays silent. Nothing was taken, so nothing may
  // be acknowledged.
  EXPECT_EQ(handler_.HandleCompletions(epoll_fd), 0);
  EXPECT_TRUE(testing::TakeAckCqEventsCalls().empty());
  close(epoll_fd);
}

TEST_F(CompletionHandlerTest, ACompletionOfAnUnknownQueuePairIsDroppedAndTheNextDispatched) {
  std::shared_ptr<QueuePair> queue_pair = MakeQueuePair();
  const int epoll_fd = MakeEpollSet();
  testing::LoggedMessages logged;
  // No queue pair with number 77 is in the repository. The completion behind it must still be
  // handled in the same call.
  testing::AddCompletionEvent(77, 8, IBV_WC_SUCCESS, IBV_WC_SEND, 0, false, 0);
  testing::AddCompletionEvent(queue_pair->GetQpNum(), 16, IBV_WC_RETRY_EXC_ERR, IBV_WC_SEND, 0,
                              false, 0);
  EXPECT_EQ(handler_.PollOnce(epoll_fd), 1);
  EXPECT_TRUE(Contains(logged.GetWithLevels(),
                       "E Received completion for unknown qp=77 opcode IBV_WC_SEND status 0"));
  std::vector<Dispatched> dispatched = TakeDispatched();
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].qp_num, queue_pair->GetQpNum());
  // A failed completion is dispatched like a successful one; the status tells the queue pair what
  // happened.
  EXPECT_EQ(dispatched[0].status, IBV_WC_RETRY_EXC_ERR);
  close(epoll_fd);
}

TEST_F(CompletionHandlerTest, TheBatchSizeIsClampedToOneToAThousandAndTwentyFour) {
  EXPECT_EQ(CompletionHandler::BatchSize(), 15);
  rdmaCompletionBatchSize.Set(0);
  EXPECT_EQ(CompletionHandler::BatchSize(), 1);
  // The limit has to apply before the value is narrowed to an int: the low 32 bits of 2^40 are all
  // zero, so narrowing first would give 1 and not 1024.
  rdmaCompletionBatchSize.Set(1UL << 40);
  EXPECT_EQ(CompletionHandler::BatchSize(), 1024);

  // A batch of 1 still drains everything: three completions, four polls.
  rdmaCompletionBatchSize.Set(0);
  std::shared_ptr<QueuePair> queue_pair = MakeQueuePair();
  const int epoll_fd = MakeEpollSet();
  for (int i = 0; i < 3; ++i) {
    testing::AddCompletionEvent(queue_pair->GetQpNum(), 8, IBV_WC_SUCCESS, IBV_WC_RECV, 1, false,
                                0);
  }
  EXPECT_EQ(handler_.PollOnce(epoll_fd), 1);
  // With a batch of 1 each of the three completions fills its batch, so a fourth, empty poll ends
  // the loop.
  EXPECT_EQ(poll_calls.load(), 4);
  EXPECT_EQ(TakeDispatched().size(), 3u);
  close(epoll_fd);
}

TEST_F(CompletionHandlerTest, RunAcknowledgesEveryThousandAndOneEventsAndTheRestAtStop) {
  std::shared_ptr<QueuePair> queue_pair = MakeQueuePair();
  std::thread loop([this] { handler_.Run(); });
  // One completion at a time, each its own event.
  for (size_t i = 0; i < 2500; ++i) {
    testing::AddCompletionEvent(queue_pair->GetQpNum(), 8, IBV_WC_SUCCESS, IBV_WC_RECV, 1, false,
                                0);
    // Waiting for each dispatch before the next completion is queued keeps completions from
    // sharing an event, which makes the event count exact.
    WaitForDispatched(i + 1);
  }
  // Acknowledgements were due at events 1001 and 2002. The second lies far behind event 2500, so
  // the running loop can't change the list during this check.
  EXPECT_EQ(testing::TakeAckCqEventsCalls(), (std::vector<unsigned int>{1001, 1001}));
  handler_.Stop();
  loop.join();
  // 2500 - 2 * 1001 = 498 events were still open. They are acknowledged as the loop ends, so the
  // thread is joined before the list is read.
  EXPECT_EQ(testing::TakeAckCqEventsCalls(), std::vector<unsigned int>{498});
}

TEST_F(CompletionHandlerTest, StopEndsEveryRunWithinAboutOneSecond) {
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) loops.emplace_back([this] { handler_.Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the loops reach epoll_wait
  const auto start = std::chrono::steady_clock::now();
  handler_.Stop();
  for (std::thread& loop : loops) loop.join();
  // A loop may have just begun a wait of one second when Stop is called; the limit of two seconds
  // leaves room for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // Once stopped, the handler takes no more events, even through a new epoll set.
  EXPECT_EQ(handler_.PollOnce(MakeEpollSet()), 0);
  EXPECT_TRUE(testing::TakeAckCqEventsCalls().empty());
}

// Builds its own handler, because the fixture's SetUp requires Initialize to succeed.
TEST(CompletionHandlerInitializeTest, WithoutACompletionQueueItFailsAndShutdownDestroysTheChannel) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  VerbsContext verbs_context;
  testing::MockContext mock_context = testing::InitializeForTest(&verbs_context);
  // The function table is shared by the process, so the working function is put back below, before
  // the second handler is initialized.
  IbVerbs::Get()->ibv_create_cq = [](ibv_context*, int, void*, ibv_comp_channel*, int) -> ibv_cq* {
    return nullptr;
  };
  QueuePairRepository repository;
  CompletionHandler handler(&verbs_context, &repository);
  testing::LoggedMessages logged;
  EXPECT_FALSE(handler.Initialize());
  EXPECT_EQ(logged.GetWithLevels(), std::vector<std::string>{"E Could not allocate CQ"});
  // Shutdown must also cope with a handler that got only as far as its channel.
  handler.Shutdown();
  // The channel is gone: the provider accepts a new one.
  IbVerbs::Get()->ibv_create_cq = testing::DoCreateCq;
  CompletionHandler second(&verbs_context, &repository);
  EXPECT_TRUE(second.Initialize());
  second.Shutdown();
}

// The repository.

TEST(QueuePairRepositoryStripesTest, TwentyPerCpuAtMostTenTwentyFour) {
  EXPECT_EQ(QueuePairRepository::LockStripesFor(4), 80);
  EXPECT_EQ(QueuePairRepository::LockStripesFor(8), 160);
  EXPECT_EQ(QueuePairRepository::LockStripesFor(51), 1020);
  EXPECT_EQ(QueuePairRepository::LockStripesFor(64), 1024);
}

TEST_F(CompletionHandlerTest, RepositoryFindsAddedQueuePairsOnly) {
  std::shared_ptr<QueuePair> queue_pair = MakeQueuePair();
  EXPECT_EQ(repository_.Find(queue_pair->GetQpNum()), queue_pair);
  EXPECT_EQ(repository_.Find(queue_pair->GetQpNum() + 1000), nullptr);
  // Removal only drops the repository's reference; the test's own list still keeps the queue pair
  // for TearDown.
  repository_.Remove(queue_pair->GetQpNum());
  EXPECT_EQ(repository_.Find(queue_pair->GetQpNum()), nullptr);
  EXPECT_TRUE(repository_.empty());
}

TEST_F(CompletionHandlerTest, RepositoryClosesAllAndKeepsTheEntries) {
  {
    testing::LoggedMessages logged;
    // With no entries, closing must not log anything.
    repository_.CloseAllQueuePairs();
    EXPECT_TRUE(logged.Get().empty());
  }
  for (int i = 0; i < 3; ++i) MakeQueuePair();
  testing::LoggedMessages logged;
  repository_.CloseAllQueuePairs();
  int closing_lines = 0;
  for (const std::string& line : logged.Get()) {
    if (line.find(": closing because of server shutdown") != std::string::npos) ++closing_lines;
  }
  EXPECT_EQ(closing_lines, 3);
  // Closing does not remove: the entries stay findable until they are cleared or cleaned up.
  EXPECT_EQ(repository_.size(), 3);
  for (const std::shared_ptr<QueuePair>& queue_pair : queue_pairs_) {
    EXPECT_TRUE(queue_pair->IsFullyClosed());
  }
}

TEST_F(CompletionHandlerTest, RepositoryDeletesErrorQueuePairsHeldOnlyByItself) {
  std::shared_ptr<QueuePair> healthy = MakeQueuePair();
  std::shared_ptr<QueuePair> failed = MakeQueuePair();
  // Saved now, because the test gives up its reference before it looks for this number again.
  const uint32_t failed_num = failed->GetQpNum();
  failed->SetToErrorState();
  {
    // Still referenced here (and by the test's list): closed and kept.
    testing::LoggedMessages logged;
    repository_.CleanUpErrorQueuePairs();
    std::vector<std::string> lines = logged.Get();
    // The 0 after "deleting" says that the queue pair was closed but kept, since others still hold
    // it.
    EXPECT_TRUE(Contains(
        lines, "qp=" + std::to_string(failed_num) + ": state ERR, cleaning up, deleting: 0: "));
    EXPECT_FALSE(Contains(lines, "qp=" + std::to_string(healthy->GetQpNum()) + ": state ERR"));
    EXPECT_EQ(repository_.size(), 2);
    EXPECT_TRUE(failed->IsFullyClosed());
  }
  // The failed queue pair was made last, so pop_back drops the right entry. After the reset the
  // repository is the only owner, and the next cleanup may delete it.
  queue_pairs_.pop_back();
  failed.reset();
  testing::LoggedMessages logged;
  EXPECT_TRUE(repository_.CleanUpIfInErrorState(failed_num));
  EXPECT_TRUE(Contains(logged.Get(), "qp=" + std::to_string(failed_num) +
                                         ": state ERR, cleaning up, deleting: 1: "));
  EXPECT_EQ(repository_.Find(failed_num), nullptr);
  // False both for a healthy queue pair and for a number that is no longer there.
  EXPECT_FALSE(repository_.CleanUpIfInErrorState(healthy->GetQpNum()));
  EXPECT_FALSE(repository_.CleanUpIfInErrorState(failed_num));
  // The maintenance pass leaves a healthy queue pair alone.
  repository_.SendKeepAlivesAndCleanUp();
  EXPECT_EQ(repository_.size(), 1);
}

}  // namespace
}  // namespace norvane
