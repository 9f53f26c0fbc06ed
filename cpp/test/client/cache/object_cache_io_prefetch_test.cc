/*
 * Checks how a stripe cache loads objects ahead of reads, queues prefetches that find no room, and
 * gives them up. The tests put data on the storage double and start prefetches from a shared
 * PrefetchOperation. They then compare sub-operation states, queue length, cached objects and read
 * calls. The operation's lifetime matters throughout: once its last shared pointer goes, its
 * prefetches count as discarded. Prefetches run on background tasks, so WaitForPrefetchTasks comes
 * before any check of their result.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/prefetch_operation.h"
#include "test/client/cache/stripe_cache_fixture.h"
#include "testing/main/test_watchdog.h"

namespace norvane {
namespace testing {
namespace {

// The name is copied out inside the callback, so no SubOperation pointer is used outside
// WithSubOperation. If the callback does not run, the result is empty and matches none of the
// expected states.
std::string PrefetchState(const std::shared_ptr<PrefetchOperation>& op, int32_t id) {
  std::string name;
  op->WithSubOperation(id, [&](PrefetchOperation::SubOperation* s) { name = s->StateName(); });
  return name;
}

using StripePrefetchTest = StripeCacheTest;

TEST_F(StripePrefetchTest, QueuedObjectsAreLoadedAndEndEvictedWithTheirObject) {
  for (int64_t object_no = 0; object_no < 2; ++object_no) Store(Pattern(kObjSize, 'p'), object_no);
  const int64_t operations = clientCachePrefetchOperations.Get();
  auto op = std::make_shared<PrefetchOperation>(Range(0, 2 * kObjSize));
  cache_->SubmitPrefetch(op->CreateRange());
  cache_->WaitForPrefetchTasks();
  EXPECT_TRUE(cache_->Holds(0));
  EXPECT_TRUE(cache_->Holds(1));
  EXPECT_EQ(cache_->prefetch_queue_size(), 0u);
  // The counter rises once per object, not once per submitted range: two objects, so plus 2.
  EXPECT_EQ(clientCachePrefetchOperations.Get(), operations + 2);
  // Sub-operation 0 is the whole range; 1 and 2 are the two objects.
  EXPECT_EQ(PrefetchState(op, 1), "done");
  EXPECT_EQ(PrefetchState(op, 2), "done");
  // The whole-range handle went unissued (noop); the loaded pieces are done.
  EXPECT_TRUE(op->IsFinished() && op->IsSuccessful());
  EXPECT_TRUE(cache_->DropIfCleanByNumber(1));
  EXPECT_EQ(PrefetchState(op, 2), "evicted");
  // The loaded object reads from the cache without asking the device again.
  const size_t reads = Calls(osd::StorageService::kReadProcId);
  cache_->Prefetch(0);
  EXPECT_EQ(Calls(osd::StorageService::kReadProcId), reads);
  // Objects whose prefetches were all discarded go first.
  CachedObject* zero = cache_->GetOrCreateObject(0, 0, 1, false, false, false,
                                                 AccessPattern::Sequential);
  EXPECT_FALSE(zero->AllPrefetchesDiscarded());
  // The test's pointer is what kept object 0's prefetch from counting as discarded; the cached
  // object does not keep the operation alive.
  op.reset();
  EXPECT_TRUE(zero->AllPrefetchesDiscarded());
  zero->ReleaseReference();
}

TEST_F(StripePrefetchTest, SynchronousPrefetchLoadsOneObject) {
  Store(Pattern(kObjSize, 'q'), 3);
  EXPECT_EQ(cache_->Prefetch(3), kObjSize);
  EXPECT_TRUE(cache_->Holds(3));
}

// Object 0 stays referenced, so a prefetch of object 1 finds no room within a one-object share.
class StalledPrefetchTest : public StripeCacheTest {
 protected:
  void SetUp() override {
    budget_->SetTotalCacheSize(kObjSize);
    for (int64_t object_no = 0; object_no < 2; ++object_no) {
      Store(Pattern(kObjSize, 's'), object_no);
    }
    // This reference fills the whole one-object share and keeps object 0 from being dropped until
    // a test releases it.
    held_ = cache_->GetOrCreateObject(0, 0, kObjSize, false, false, false,
                                      AccessPattern::Sequential);
    op_ = std::make_shared<PrefetchOperation>(Range(kObjSize, kObjSize));
    // The whole range takes id 0, so this sub-range for object 1 has id 1, the id the tests below
    // query.
    auto sub = op_->CreateRange().CreateSubRange(Range(kObjSize, kObjSize));
    cache_->StartAsyncPrefetch(std::move(std::get<PrefetchOperation::Range>(sub)));
    // Returns once the tasks have ended, even though the prefetch without room is still in the
    // queue.
    cache_->WaitForPrefetchTasks();
  }
  // Gives object 0 back and drops it after the queue's pause.
  void DropHeldObject() {
    // The clock must move before the drop, because the drop is what sets the queue going again and
    // the entry's pause has to be over by then.
    SetFakeTimeMs(kStripeNow + 10);
    held_->ReleaseReference();
    EXPECT_TRUE(cache_->DropIfCleanByNumber(0));
    cache_->WaitForPrefetchTasks();
  }
  CachedObject* held_ = nullptr;
  std::shared_ptr<PrefetchOperation> op_;
};

TEST_F(StalledPrefetchTest, WaitsQueuedUntilADropMakesRoom) {
  EXPECT_EQ(cache_->prefetch_queue_size(), 1u);
  EXPECT_FALSE(cache_->Holds(1));
  EXPECT_EQ(PrefetchState(op_, 1), "queued");
  DropHeldObject();
  EXPECT_EQ(cache_->prefetch_queue_size(), 0u);
  EXPECT_TRUE(cache_->Holds(1));
  EXPECT_EQ(PrefetchState(op_, 1), "done");
}

TEST_F(StalledPrefetchTest, DiscardedEntryIsSkippedWithoutReading) {
  // The queue entry stays behind but does not own the operation, so the next attempt finds it
  // discarded.
  op_.reset();
  const size_t reads = Calls(osd::StorageService::kReadProcId);
  DropHeldObject();
  EXPECT_EQ(cache_->prefetch_queue_size(), 0u);
  EXPECT_FALSE(cache_->Holds(1));
  EXPECT_EQ(Calls(osd::StorageService::kReadProcId), reads);
}

TEST_F(StalledPrefetchTest, ClosingTheStripeGivesUpQueuedPrefetches) {
  SetFakeTimeMs(kStripeNow + 10);
  held_->ReleaseReference();
  cache_->WaitAndDropAllObjects();
  EXPECT_EQ(cache_->prefetch_queue_size(), 0u);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  // The test still holds op_, so the state given to the abandoned prefetch can be read.
  EXPECT_EQ(PrefetchState(op_, 1), "evicted");
}

TEST_F(StripePrefetchTest, PrefetchTasksAndConcurrentDropsEnd) {
  constexpr int kObjects = 6;
  // Room for two of the six objects, so prefetches keep competing for space that the droppers
  // free.
  budget_->SetTotalCacheSize(2 * kObjSize);
  for (int64_t object_no = 0; object_no < kObjects; ++object_no) {
    Store(Pattern(kObjSize, 'x'), object_no);
  }
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // A second on an idle machine; tens of seconds under the thread checker on two loaded cores.
    if (!finished_cv.wait_for(lock, std::chrono::seconds(90), [&] { return finished; })) {
      AbortWithAllStacks("prefetch stress did not end within 90 s");
    }
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> droppers;
  for (int t = 0; t < 2; ++t) {
    droppers.emplace_back([&, t] {
      for (int64_t i = t; !stop.load(); ++i) {
        // The clock moves past the queue's pauses but stays below the slow-request warning.
        if (t == 0 && i < 300) SetFakeTimeMs(kStripeNow + 6 * i);
        cache_->DropIfCleanByNumber(i % kObjects);
      }
    });
  }
  std::vector<std::shared_ptr<PrefetchOperation>> ops;
  for (int round = 0; round < 100; ++round) {
    auto op = std::make_shared<PrefetchOperation>(Range(0, kObjects * kObjSize));
    cache_->SubmitPrefetch(op->CreateRange());
    // Rounds 0, 3, ... 99 keep their operation, 34 of 100.
    if (round % 3 == 0) ops.push_back(op);  // the others are discarded at once
  }
  // The droppers still run here, so their drops can make room for queued prefetches.
  cache_->WaitForPrefetchTasks();
  stop = true;
  for (std::thread& dropper : droppers) dropper.join();
  // Drops made after the first wait may have started further tasks.
  cache_->WaitForPrefetchTasks();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that the watchdog cannot miss the wake-up between testing the flag
    // and going to sleep.
    finished = true;
  }
  finished_cv.notify_all();
  watchdog.join();
  EXPECT_LE(cache_->current_cache_size_allocated_bytes(), 2 * kObjSize);
}

}  // namespace
}  // namespace testing
}  // namespace norvane
