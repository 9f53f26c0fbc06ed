#include "client/cache/object_cache_io.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_allocator.h"
#include "client/io/file_size_sink.h"
#include "test/client/cache/stripe_cache_fixture.h"
#include "test/client/log/logged_messages.h"
#include "testing/recording_timer_executor.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace testing {

TEST_F(StripeCacheTest, ObjectKindFollowsTheFirstIoAndThePattern) {
  const int64_t mismatches = clientCacheBlockedObjectInsteadOfFull.Get();
  CachedObject* small = cache_->GetOrCreateObject(0, 0, 100, false, true, false,
                                                  AccessPattern::Sequential);
  EXPECT_TRUE(small->IsBlockedObject());
  small->ReleaseReference();
  // A later, larger read wanting a whole object keeps the per-block one.
  CachedObject* again = cache_->GetOrCreateObject(0, 0, kObjSize, false, false, false,
                                                  AccessPattern::Sequential);
  EXPECT_EQ(again, small);
  EXPECT_EQ(clientCacheBlockedObjectInsteadOfFull.Get(), mismatches + 1);
  again->ReleaseReference();

  struct Case {
    const char* name;
    AccessPattern pattern;
    bool direct;
    bool blocks;
  };
  const Case cases[] = {
      {"sequential", AccessPattern::Sequential, false, false},
      {"expecting sequential", AccessPattern::ExpectingSequential, false, false},
      {"undecided", AccessPattern::Undecided, false, false},
      {"random", AccessPattern::Random, false, true},
      {"direct", AccessPattern::Sequential, true, true},
  };
  int64_t object_no = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object =
        cache_->GetOrCreateObject(object_no++, 0, 10, c.direct, false, false, c.pattern);
    EXPECT_EQ(object->IsBlockedObject(), c.blocks);
    object->ReleaseReference();
  }
  ScopedValue<bool> forced(&forceBlockLevelCaching, true);
  CachedObject* forced_object =
      cache_->GetOrCreateObject(object_no, 0, 10, false, false, false, AccessPattern::Sequential);
  EXPECT_TRUE(forced_object->IsBlockedObject());
  forced_object->ReleaseReference();
}

TEST_F(StripeCacheTest, FirstObjectActivatesTheCacheAndArmsTheCleanupTimer) {
  EXPECT_EQ(budget_->GetNumberOfActiveCaches(), 0);
  EXPECT_EQ(timers_.Get(kEvictionTimer).size(), 0u);
  WriteObject(0, Pattern(100, 'a'));
  WriteObject(1, Pattern(100, 'b'));
  EXPECT_EQ(budget_->GetNumberOfActiveCaches(), 1);
  ASSERT_EQ(timers_.Get(kEvictionTimer).size(), 1u);
  EXPECT_NEAR(timers_.Get(kEvictionTimer)[0].delay_ms, 5000, 25);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 2);
  // Whole objects charge the whole object.
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 2 * kObjSize);
  EXPECT_EQ(budget_->GetCurrentCacheSize(), 2 * kObjSize);
  cache_->DropEverything();
  EXPECT_EQ(budget_->GetNumberOfActiveCaches(), 0);
  EXPECT_EQ(budget_->GetCurrentCacheSize(), 0);
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 0);
}

TEST_F(StripeCacheTest, PeriodicPassDropsIdleObjectsOnly) {
  for (int64_t object_no = 0; object_no < 3; ++object_no) Store(Pattern(kObjSize, 's'), object_no);
  auto read = [&](int64_t object_no) {
    CachedObject* object = cache_->GetOrCreateObject(object_no, 0, kObjSize, false, false, false,
                                                     AccessPattern::Sequential);
    ReadThrough(object, Range(0, 100));
    return object;
  };
  read(0)->ReleaseReference();
  SetFakeTimeMs(kStripeNow + 3000);
  read(1)->ReleaseReference();
  CachedObject* in_use = read(2);
  SetFakeTimeMs(kStripeNow + 6000);
  std::shared_ptr<RegisteredTimer> timer = timers_.Find(kEvictionTimer);
  ASSERT_NE(timer, nullptr);
  RunTimerNow(timer.get());
  EXPECT_FALSE(cache_->Holds(0));  // fetched 6 s ago, only the cache holds it
  EXPECT_TRUE(cache_->Holds(1));   // fetched 3 s ago
  EXPECT_TRUE(cache_->Holds(2));   // referenced
  EXPECT_EQ(dropped_, std::vector<int64_t>{0});
  EXPECT_FALSE(timer->IsUnscheduled());
  in_use->ReleaseReference();
}

TEST_F(StripeCacheTest, PeriodicPassWritesBackIdleDirtyObjectsAndDropsThemLater) {
  WriteObject(0, Pattern(kObjBlock, 'w'));
  SetFakeTimeMs(kStripeNow + 6000);
  // The answer comes late, so the object is still being written back after the pass.
  Response late;
  late.delay_ms = 200;
  node_.ScriptDelivery(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
                       late);
  std::shared_ptr<RegisteredTimer> timer = timers_.Find(kEvictionTimer);
  {
    // The completion cannot drop the object while the test holds the cache mutex.
    RunTimerNow(timer.get());
    MutexLock held(&cache_->cache_mutex_);
    EXPECT_EQ(cache_->cache_.size(), 1u);
    CachedObject* object = cache_->cache_.begin()->second;
    object->WaitForAsyncWriteLocked();
    EXPECT_FALSE(object->IsDirty());
  }
  EXPECT_EQ(Stored(0), Pattern(kObjBlock, 'w'));
  RunTimerNow(timer.get());
  EXPECT_FALSE(cache_->Holds(0));
}

TEST_F(StripeCacheTest, PeriodicPassGivesUpOnABusyCacheAndFiresAgain) {
  Store(Pattern(kObjSize, 's'));
  cache_->GetOrCreateObject(0, 0, kObjSize, false, false, false, AccessPattern::Sequential)
      ->ReleaseReference();
  SetFakeTimeMs(kStripeNow + 6000);
  std::shared_ptr<RegisteredTimer> timer = timers_.Find(kEvictionTimer);
  {
    MutexLock held(&cache_->cache_mutex_);
    std::thread pass([&] { RunTimerNow(timer.get()); });
    pass.join();
  }
  EXPECT_TRUE(cache_->Holds(0));
  EXPECT_FALSE(timer->IsUnscheduled());
  RunTimerNow(timer.get());
  EXPECT_FALSE(cache_->Holds(0));
}

TEST_F(StripeCacheTest, TooManyDirtyObjectsAreWrittenBackInTheBackgroundUntilTheBudgetIsSpent) {
  for (int64_t object_no = 0; object_no < 10; ++object_no) {
    SetFakeTimeMs(kStripeNow + object_no);
    WriteObject(object_no, Pattern(kObjBlock, static_cast<char>('a' + object_no)));
  }
  EXPECT_EQ(cache_->dirty_object_limit(), 10);
  EXPECT_TRUE(Writes().empty());
  // The device holds every write-back answer until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  node_.ScriptRewrite(
      osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
      [released](const RecordedRequest&, Response*) { released.wait(); }, 0);
  ScopeGuard release_at_the_end([&] {
    if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      release.set_value();
    }
    node_.ClearScripts();
  });

  // At the limit, a writer that needs a new object starts the oldest object's write-back and
  // goes on without waiting for it.
  SetFakeTimeMs(kStripeNow + 20);
  std::future<void> writer =
      std::async(std::launch::async, [&] { WriteObject(10, Pattern(kObjBlock, 'z')); });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the writer waited for the held write-back";
  ASSERT_TRUE(node_.WaitForCalls(osd::StorageService::kInterfaceId,
                                 osd::StorageService::kWriteProcId, 1));
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].write_request().object_number(), 0);
  EXPECT_TRUE(cache_->Holds(0));
  EXPECT_TRUE(cache_->Holds(10));

  // Once "cache-max-dirty-objects" are listed, the budget is spent: the next such writer waits
  // for the running write-back of the oldest object and drops it.
  {
    ScopedValue<long> most(&cacheMaxDirtyObjects, 11L);
    const int64_t waits = clientCacheBlockedWaitingForAsyncWrite.Get();
    std::thread writer([&] { WriteObject(11, Pattern(kObjBlock, 'x')); });
    while (clientCacheBlockedWaitingForAsyncWrite.Get() == waits) std::this_thread::yield();
    EXPECT_TRUE(cache_->Holds(0));
    release.set_value();
    writer.join();
  }
  EXPECT_EQ(Stored(0), Pattern(kObjBlock, 'a'));
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_TRUE(cache_->Holds(11));

  // An object dirty for longer than "cache-max-writeback-delay-ms" spends the budget too: the
  // writer writes it back itself, and the limit (raised to 15 by this second's writers) comes
  // down to one below the 11 objects listed.
  SetFakeTimeMs(kStripeNow + 2000);
  const size_t sent = Writes().size();
  WriteObject(12, Pattern(kObjBlock, 'y'));
  ASSERT_GT(Writes().size(), sent);
  EXPECT_EQ(Writes()[sent].write_request().object_number(), 1);
  EXPECT_EQ(Stored(1), Pattern(kObjBlock, 'b'));
  EXPECT_FALSE(cache_->Holds(1));
  EXPECT_EQ(cache_->dirty_object_limit(), 10);
}

// Write-backs held at the device while writers go on: every write answer waits until Release.
class HeldWriteBacksTest : public StripeCacheTest {
 protected:
  HeldWriteBacksTest() {
    released_ = release_.get_future().share();
    std::shared_future<void> released = released_;
    node_.ScriptRewrite(
        osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
        [released](const RecordedRequest&, Response*) { released.wait(); }, 0);
  }
  ~HeldWriteBacksTest() override { Release(); }

  void Release() {
    if (released_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      release_.set_value();
    }
    node_.ClearScripts();
  }
  // [0, data.size()) of object `object_no` written through the stripe's data path, as a file
  // writes it (a full object starts its own background write-back there).
  void WriteThrough(int64_t object_no, const std::string& data) {
    cache_->Write(object_no, Range(0, static_cast<int64_t>(data.size())), data.data(), false,
                  false, {}, false, AccessPattern::Sequential);
  }
  // Runs `writes` on another thread and answers whether it finished within 10 s; when it did
  // not, the answers are released so that it ends.
  bool ReturnsWhileHeld(const std::function<void()>& writes) {
    std::future<void> done = std::async(std::launch::async, writes);
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
      ADD_FAILURE() << "a writer waited for a held write-back";
      Release();
    }
    return returned;
  }
  bool WriteBackOut(int64_t object_no) {
    MutexLock lock(&cache_->cache_mutex_);
    auto it = cache_->cache_.find(object_no);
    return it != cache_->cache_.end() && it->second->write_back_in_flight();
  }
  static std::string Content(int64_t object_no, int64_t size) {
    return Pattern(size, static_cast<char>('a' + object_no));
  }

  std::promise<void> release_;
  std::shared_future<void> released_;
};

TEST_F(HeldWriteBacksTest, AWriterDoesNotWaitForWriteBacksThatRunHoweverLongTheyTake) {
  // A sequential writer: each full object starts its write-back as it fills up.
  constexpr int64_t kObjects = 12;
  for (int64_t object_no = 0; object_no < kObjects; ++object_no) {
    SetFakeTimeMs(kStripeNow + object_no);
    ASSERT_TRUE(ReturnsWhileHeld([&] { WriteThrough(object_no, Content(object_no, kObjSize)); }));
    EXPECT_TRUE(WriteBackOut(object_no)) << object_no;
  }
  ASSERT_GT(kObjects, cache_->dirty_object_limit());
  // Every listed object is now older than "cache-max-writeback-delay-ms", but none is delayed:
  // its write-back runs. The list has room, so a writer of a new object goes on.
  SetFakeTimeMs(kStripeNow + 5000);
  ASSERT_TRUE(ReturnsWhileHeld([&] { WriteThrough(kObjects, Content(kObjects, kObjSize)); }));
  EXPECT_TRUE(cache_->Holds(0));

  // A block rewritten while its object's write-back is out is written again by the sync.
  const std::string rewritten = Pattern(kObjBlock, 'Z');
  const int64_t waits = clientCacheBlockedWaitingForAsyncWrite.Get();
  std::thread rewriter([&] {
    cache_->Write(0, Range(kObjBlock, kObjBlock), rewritten.data(), false, false, {}, false,
                  AccessPattern::Sequential);
  });
  while (clientCacheBlockedWaitingForAsyncWrite.Get() == waits) std::this_thread::yield();
  Release();
  rewriter.join();
  cache_->Sync();
  std::string expected = Content(0, kObjSize);
  expected.replace(kObjBlock, kObjBlock, rewritten);
  EXPECT_EQ(Stored(0), expected);
  for (int64_t object_no = 1; object_no <= kObjects; ++object_no) {
    EXPECT_EQ(Stored(object_no), Content(object_no, kObjSize)) << object_no;
  }
}

TEST_F(HeldWriteBacksTest, WriteBacksRunAheadOnceTheChargePassesThreeQuartersOfTheShare) {
  // A share of 8 objects; objects written short of their end start no write-back of their own.
  budget_->SetTotalCacheSize(8 * kObjSize);
  config_->set_small_first_io_threshold(0);
  const int64_t part = kObjSize - kObjBlock;
  for (int64_t object_no = 0; object_no < 6; ++object_no) {
    SetFakeTimeMs(kStripeNow + object_no);
    ASSERT_TRUE(ReturnsWhileHeld([&] { WriteThrough(object_no, Content(object_no, part)); }));
  }
  EXPECT_TRUE(Writes().empty());
  // Past six objects, as many of the oldest are written back in the background as the charge
  // lies above that mark, while the writer goes on and the share still has room.
  SetFakeTimeMs(kStripeNow + 6);
  ASSERT_TRUE(ReturnsWhileHeld([&] { WriteThrough(6, Content(6, part)); }));
  EXPECT_TRUE(WriteBackOut(0));
  EXPECT_FALSE(WriteBackOut(1));
  SetFakeTimeMs(kStripeNow + 7);
  ASSERT_TRUE(ReturnsWhileHeld([&] { WriteThrough(7, Content(7, part)); }));
  EXPECT_TRUE(WriteBackOut(0));
  EXPECT_TRUE(WriteBackOut(1));
  EXPECT_FALSE(WriteBackOut(2));
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 8 * kObjSize);

  // Once they are answered, the objects they cleaned make room for the next ones.
  Release();
  for (int64_t object_no : {0, 1}) {
    CachedObject* object = nullptr;
    {
      MutexLock lock(&cache_->cache_mutex_);
      auto it = cache_->cache_.find(object_no);
      if (it == cache_->cache_.end()) continue;
      object = it->second;
      object->AddReference();
    }
    object->WaitForAsyncWriteLocked();
    EXPECT_FALSE(object->IsDirty()) << object_no;
    object->ReleaseReference();
  }
  const size_t sent = Writes().size();
  for (int64_t object_no = 8; object_no < 10; ++object_no) {
    SetFakeTimeMs(kStripeNow + object_no);
    WriteThrough(object_no, Content(object_no, part));
  }
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  for (size_t i = sent; i < writes.size(); ++i) {
    EXPECT_GE(writes[i].write_request().object_number(), 2);
  }
  cache_->Sync();
  for (int64_t object_no = 0; object_no < 10; ++object_no) {
    EXPECT_EQ(Stored(object_no).substr(0, part), Content(object_no, part)) << object_no;
  }
}

TEST_F(StripeCacheTest, ABackgroundWriteBacksErrorSurfacesAtTheNextSyncWithTheDataKept) {
  node_.Script(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
               Response::Error(pbrpc::OUT_OF_QUOTA), 2);
  const std::string data = Pattern(kObjSize, 'e');
  {
    LoggedMessages logged;
    // A full object starts its write-back in the background; the writer is answered at once.
    cache_->Write(0, Range(0, kObjSize), data.data(), false, false, {}, false,
                  AccessPattern::Sequential);
    ASSERT_TRUE(node_.WaitForCalls(osd::StorageService::kInterfaceId,
                                   osd::StorageService::kWriteProcId, 1));
    CachedObject* object =
        cache_->GetOrCreateObject(0, 0, kObjSize, false, false, false, AccessPattern::Sequential);
    object->WaitForAsyncWriteLocked();
    EXPECT_TRUE(object->IsDirty());
    object->ReleaseReference();
  }
  // The failure persists: the next sync writes the data back itself and reports it.
  try {
    cache_->Sync();
    ADD_FAILURE() << "the sync succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EDQUOT);
  }
  // The data was kept for the sync after it.
  cache_->Sync();
  EXPECT_EQ(Stored(0), data);
}

TEST_F(StripeCacheTest, CleanOnlyVictimIsNeverDirty) {
  WriteObject(0, Pattern(100, 'a'));
  SetFakeTimeMs(kStripeNow + 1);
  WriteObject(1, Pattern(100, 'b'));
  MutexLock lock(&cache_->cache_mutex_);
  EXPECT_EQ(cache_->ChooseObjectToEvict(true), -1);
  EXPECT_EQ(cache_->FindObjectToEvict(true), -1);
  EXPECT_EQ(cache_->ChooseObjectToEvict(false), 0);
}

TEST_F(StripeCacheTest, ARemovalRefusedForDirtyDataLeavesTheCallersReference) {
  WriteObject(0, Pattern(100, 'a'));
  CachedObject* object =
      cache_->GetOrCreateObject(0, 0, 100, false, false, false, AccessPattern::Sequential);
  ASSERT_EQ(object->references(), 2);
  EXPECT_FALSE(cache_->TryDropIfCleanByNumber(0, true));
  EXPECT_EQ(object->references(), 2);
  // A write-back waiting for its late answer holds a reference of its own: the same.
  Response late;
  late.delay_ms = 500;
  node_.ScriptDelivery(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
                       late);
  std::thread writer([&] { EXPECT_TRUE(object->WriteBack(false, false, false)); });
  while (Writes().empty()) std::this_thread::yield();
  EXPECT_FALSE(cache_->TryDropIfCleanByNumber(0, true));
  EXPECT_EQ(object->references(), 3);
  writer.join();
  EXPECT_EQ(object->references(), 2);
  // Clean: the caller's reference goes with the object.
  EXPECT_TRUE(cache_->TryDropIfCleanByNumber(0, true));
  EXPECT_FALSE(cache_->Holds(0));
}

TEST_F(StripeCacheTest, NewObjectsMakeRoomWithinTheCachesShare) {
  budget_->SetTotalCacheSize(2 * kObjSize);
  for (int64_t object_no = 0; object_no < 3; ++object_no) Store(Pattern(kObjSize, 's'), object_no);
  for (int64_t object_no = 0; object_no < 3; ++object_no) {
    SetFakeTimeMs(kStripeNow + object_no);
    CachedObject* object = cache_->GetOrCreateObject(object_no, 0, kObjSize, false, false, false,
                                                     AccessPattern::Sequential);
    ReadThrough(object, Range(0, 10));
    object->ReleaseReference();
  }
  // The third object pushed out the least recently used one.
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_TRUE(cache_->Holds(1));
  EXPECT_TRUE(cache_->Holds(2));
  EXPECT_EQ(dropped_, std::vector<int64_t>{0});
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 2 * kObjSize);
}

TEST_F(StripeCacheTest, AWriterWaitsForRoomUntilAReferenceIsReleased) {
  budget_->SetTotalCacheSize(kObjSize);
  CachedObject* held =
      cache_->GetOrCreateObject(0, 0, 10, false, false, true, AccessPattern::Sequential);
  const int64_t waits = clientCacheAllocationWait.Get();
  std::atomic<bool> created{false};
  std::thread writer([&] {
    CachedObject* object =
        cache_->GetOrCreateObject(1, 0, 10, false, false, true, AccessPattern::Sequential);
    created = true;
    object->ReleaseReference();
  });
  while (clientCacheAllocationWait.Get() < waits + 3) std::this_thread::yield();
  EXPECT_FALSE(created.load());
  held->ReleaseReference();
  writer.join();
  EXPECT_TRUE(created.load());
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_TRUE(cache_->Holds(1));
}

TEST_F(StripeCacheTest, PrefetchRoomComesFromIdleCleanObjectsOnly) {
  budget_->SetTotalCacheSize(2 * kObjSize);
  for (int64_t object_no = 0; object_no < 2; ++object_no) Store(Pattern(kObjSize, 'p'), object_no);
  EXPECT_TRUE(cache_->EvictForPrefetch());  // empty cache
  CachedObject* clean =
      cache_->GetOrCreateObject(0, 0, kObjSize, false, false, false, AccessPattern::Sequential);
  ReadThrough(clean, Range(0, 10));
  clean->ReleaseReference();
  WriteObject(1, Pattern(10, 'd'));
  // Both are fresh: nothing is idle yet.
  EXPECT_FALSE(cache_->EvictForPrefetch());
  SetFakeTimeMs(kStripeNow + 6000);
  // The idle clean object goes; the dirty one stays.
  EXPECT_TRUE(cache_->EvictForPrefetch());
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_TRUE(cache_->Holds(1));
  EXPECT_TRUE(cache_->EvictForPrefetch());  // one more object fits now
}

TEST_F(StripeCacheTest, EvictAndForcedDrops) {
  WriteObject(0, Pattern(100, 'e'));
  WriteObject(1, Pattern(100, 'f'));
  // Eviction writes the dirty object back before it drops it.
  cache_->EvictObject(0);
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(Stored(0).substr(0, 100), Pattern(100, 'e'));
  EXPECT_EQ(dropped_, std::vector<int64_t>{0});
  cache_->EvictObject(7);  // not cached: nothing happens
  // A forced drop discards dirty data and says so.
  CachedObject* object =
      cache_->GetOrCreateObject(1, 0, 100, false, false, false, AccessPattern::Sequential);
  EXPECT_FALSE(cache_->DropForce(1));
  EXPECT_FALSE(cache_->Holds(1));
  EXPECT_EQ(Stored(1), "");
  EXPECT_FALSE(cache_->DropForce(1));
  EXPECT_EQ(budget_->GetNumberOfActiveCaches(), 0);
  (void)object;
}

TEST_F(StripeCacheTest, ReservedObjectsOfCodingRowsAreGivenBack) {
  budget_->Allocate(kObjSize);
  CachedObject* object = cache_->GetOrCreateEcObject(0, false, kObjSize, true, true, false,
                                                     AccessPattern::Sequential);
  EXPECT_TRUE(object->is_pinned());
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), kObjSize);
  EXPECT_EQ(budget_->GetCurrentCacheSize(), kObjSize);
  // A second reservation for the same object is given back.
  budget_->Allocate(kObjSize);
  CachedObject* again = cache_->GetOrCreateEcObject(0, false, kObjSize, true, false, false,
                                                    AccessPattern::Sequential);
  EXPECT_EQ(again, object);
  EXPECT_EQ(budget_->GetCurrentCacheSize(), kObjSize);
  again->ReleaseReference();
  // Pinned objects are never evicted.
  {
    MutexLock lock(&cache_->cache_mutex_);
    EXPECT_EQ(cache_->ChooseObjectToEvict(false), -1);
  }
  cache_->ReleaseObject(0, object, 1);
  EXPECT_FALSE(cache_->Holds(0));
  EXPECT_EQ(budget_->GetCurrentCacheSize(), 0);
}

// A coding row that goes drops its dirty object at once, while another user (a read ahead, a
// prefetch, a reader of the stripe) may still hold it by reference: the object leaves the cache
// at once, its data discarded, and is deleted only once that user let it go.
TEST_F(StripeCacheTest, AForcedReleaseOfARowsObjectWaitsForItsOtherUsers) {
  budget_->Allocate(kObjSize);
  CachedObject* object = cache_->GetOrCreateEcObject(0, false, kObjSize, true, true, false,
                                                     AccessPattern::Sequential);
  const std::string data = Pattern(100, 'r');
  object->Write(Range(0, 100), data.data(), false);
  // The other user's reference, taken as a prefetch takes it.
  CachedObject* used = cache_->GetOrCreateEcObject(0, false, kObjSize, false, false, false,
                                                   AccessPattern::Sequential);
  ASSERT_EQ(used, object);
  std::atomic<bool> released{false};
  std::thread release([&] {
    cache_->ReleaseObject(0, object, 0);
    released = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cache_->Holds(0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(cache_->Holds(0)) << "nobody new finds the object";
  // The release lets go of the row's and the cache's references once the object has left the
  // cache, then waits for the user, whose reference is the only one left.
  while (used->references() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(used->references(), 1);
  EXPECT_FALSE(released.load()) << "the release did not wait for the object's other user";
  used->ReleaseReference();
  release.join();
  EXPECT_EQ(budget_->GetCurrentCacheSize(), 0);
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 0);
  EXPECT_EQ(Stored(0), "");
}

TEST_F(CachedObjectTest, AStripeCacheWithoutSharedOwnerCannotCreateObjects) {
  auto allocator = std::make_shared<ObjectCacheAllocator>(kObjSize);
  ObjectCacheIOArgs args;
  args.storage_service = client_.get();
  args.file_path = &file_id_;
  args.object_size = kObjSize;
  args.block_size = kObjBlock;
  args.config = config_.get();
  args.request_context = &requests_;
  args.read_transfer = &read_processor_;
  args.write_transfer = &write_factory_;
  args.update_segment_size = [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {};
  args.prepare_request_cb = [] { return true; };
  args.finish_request_cb = [](bool) {};
  args.allocator = allocator;
  ObjectCacheIO cache(std::move(args));
  EXPECT_THROW(cache.GetOrCreateObject(0, 0, 10, false, false, false, AccessPattern::Sequential),
               std::bad_weak_ptr);
  EXPECT_EQ(cache.GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(allocator->GetNumberOfActiveCaches(), 0);
}

class StripeWriteBackTest : public StripeCacheTest {
 protected:
  StripeWriteBackTest() : StripeCacheTest(EightBlocks()) {}
  static ObjectSetup EightBlocks() {
    ObjectSetup setup;
    setup.object_size = 8 * kObjBlock;
    return setup;
  }
};

TEST_F(StripeWriteBackTest, DirtyBlocksGoInOneRequest) {
  CachedObject* object = cache_->GetOrCreateObject(0, 0, 8 * kObjBlock, false, false, true,
                                                   AccessPattern::Sequential);
  const std::string first = Pattern(2 * kObjBlock, 'a');
  const std::string fifth = Pattern(kObjBlock, 'f');
  object->Write(Range(0, 2 * kObjBlock), first.data(), false);
  object->Write(Range(5 * kObjBlock, kObjBlock), fifth.data(), false);
  const int64_t dirty_objects = clientCacheCurrentDirtyObjects.Get();
  EXPECT_TRUE(object->WriteBack(false, false, false));
  EXPECT_EQ(clientCacheCurrentDirtyObjects.Get(), dirty_objects - 1);
  EXPECT_FALSE(object->WriteBack(false, false, false));
  object->ReleaseReference();
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  const osd::WriteRequest& write = writes[0].write_request();
  ASSERT_EQ(write.block_metadata_size(), 3);
  EXPECT_EQ(write.block_metadata(0).block_number(), 0);
  EXPECT_EQ(write.block_metadata(1).block_number(), 1);
  EXPECT_EQ(write.block_metadata(2).block_number(), 5);
  std::vector<RecordedRequest> calls = node_.requests();
  EXPECT_EQ(calls.back().data.size(), 3u * kObjBlock);
  std::string expected = first + std::string(3 * kObjBlock, '\0') + fifth;
  EXPECT_EQ(Stored(0), expected);
}

TEST_F(StripeWriteBackTest, WriteBackLengthFollowsTheEndOfFileAndTheDirtyData) {
  CachedObject* object = cache_->GetOrCreateObject(0, 0, 8 * kObjBlock, false, false, true,
                                                   AccessPattern::Sequential);
  const std::string data = Pattern(1001, 'l');
  object->Write(Range(13000, 1001), data.data(), false);
  cache_->file_size_holder()->CommitTruncate(12000, 0);
  // Asynchronous: only what lies below the end of file, here nothing.
  config_->set_async_writeback_allowed(true);
  object->StartAsyncWriteBack();
  object->WaitForAsyncWriteLocked();
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(object->IsDirty());
  // Synchronous: up to the highest dirty byte.
  EXPECT_TRUE(object->WriteBack(false, false, false));
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].write_request().block_metadata_size(), 1);
  EXPECT_EQ(writes[0].write_request().block_metadata(0).block_number(), 3);
  EXPECT_EQ(node_.requests().back().data.size(), 1713u);
  object->ReleaseReference();
}

TEST_F(StripeWriteBackTest, FailedAsyncWriteBackKeepsDataDirtyAndSwitchesToSyncWrites) {
  CachedObject* object = cache_->GetOrCreateObject(0, 0, 8 * kObjBlock, false, false, true,
                                                   AccessPattern::Sequential);
  const std::string data = Pattern(kObjBlock, 'q');
  object->Write(Range(0, kObjBlock), data.data(), false);
  node_.Script(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
               Response::Error(pbrpc::OUT_OF_QUOTA), 2);
  LoggedMessages logged;
  config_->set_async_writeback_allowed(true);
  object->StartAsyncWriteBack();
  object->WaitForAsyncWriteLocked();
  EXPECT_TRUE(object->IsDirty());
  EXPECT_FALSE(config_->async_writeback_allowed());
  bool logged_quota = false;
  for (const std::string& line : logged.Get()) {
    logged_quota |= line == "Async. write of 4711 (0) has failed because quota is exceeded.";
  }
  EXPECT_TRUE(logged_quota);
  // Asynchronous write-back is off: a new trigger does nothing, the synchronous one reports.
  object->StartAsyncWriteBack();
  try {
    object->WriteBack(false, false, false);
    ADD_FAILURE() << "no error";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EDQUOT);
  }
  EXPECT_TRUE(object->IsDirty());
  EXPECT_TRUE(object->WriteBack(false, false, false));
  EXPECT_EQ(Stored(0), data);
  object->ReleaseReference();
}

TEST_F(StripeWriteBackTest, ConcurrentModificationIsHandledABoundedNumberOfTimes) {
  CachedObject* object = cache_->GetOrCreateObject(0, 0, 8 * kObjBlock, false, false, true,
                                                   AccessPattern::Sequential);
  const std::string data = Pattern(100, 'c');
  object->Write(Range(0, 100), data.data(), false);
  node_.Script(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
               Response::Error(pbrpc::CONCURRENT_MODIFICATION), 0);
  {
    LoggedMessages logged;
    EXPECT_THROW(object->WriteBack(false, false, false), ErrorResponseException);
    bool logged_append = false;
    for (const std::string& line : logged.Get()) logged_append |= line.rfind("Cannot append ", 0) == 0;
    EXPECT_TRUE(logged_append);
  }
  // With the flag the unaligned write is recorded, and each rejection reloads the object and
  // replays it, until the bound is reached.
  config_->set_handle_concurrent_appends(true);
  object->Write(Range(0, 100), data.data(), false);
  try {
    object->WriteBack(false, false, false);
    ADD_FAILURE() << "no error";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  EXPECT_EQ(Writes().size(), 1u + CachedObject::kMaxConcurrentModificationRounds + 1);
  EXPECT_TRUE(object->IsDirty());
  node_.ClearScripts();
  EXPECT_TRUE(object->WriteBack(false, false, false));
  EXPECT_EQ(Stored(0).substr(0, 100), data);
  object->ReleaseReference();
}

TEST_F(StripeCacheTest, DeallocationSendsWholeBlocksThenTheEdges) {
  const std::string content = Pattern(24000, 'd');
  Store(content);
  cache_->ApplyStorageFileSize([] {
    pbrpc::OSDWriteResponse report;
    report.set_size_in_bytes(24000);
    report.set_truncate_epoch(0);
    return report;
  }());
  int64_t reported = -1;
  cache_->DeallocateCached(0, 1000, 19000, [&](int64_t n) { reported = n; });
  EXPECT_EQ(reported, 19000);
  const std::vector<osd::StorageServiceRequest> writes = Writes();
  ASSERT_EQ(writes.size(), 3u);  // the stored content, the deallocation, the edges
  const osd::WriteRequest& deallocation = writes[1].write_request();
  EXPECT_TRUE(deallocation.deallocate_blocks());
  ASSERT_EQ(deallocation.block_metadata_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deallocation.block_metadata(i).block_number(), i + 1);
    EXPECT_TRUE(deallocation.block_metadata(i).deallocated());
  }
  const osd::WriteRequest& edges = writes[2].write_request();
  ASSERT_EQ(edges.block_metadata_size(), 2);
  EXPECT_EQ(edges.block_metadata(0).block_number(), 0);
  EXPECT_EQ(edges.block_metadata(1).block_number(), 4);
  std::string expected = content;
  expected.replace(1000, 19000, std::string(19000, '\0'));
  EXPECT_EQ(Stored(0), expected);

  // Entirely beyond the end of file: nothing is zeroed and nothing is sent.
  cache_->DeallocateCached(0, 30000, 1000, nullptr);
  EXPECT_EQ(Writes().size(), 3u);
  EXPECT_EQ(Stored(0), expected);
}

// While a sync or a deallocation has a request out (a write-back, the deallocation itself, the
// sync of the file), the cache's mutex is free: a look at the cache from another thread
// completes meanwhile, and every request still does its work.
TEST_F(StripeCacheTest, SyncAndDeallocationLetTheCacheGoWhileTheirRequestsAreOut) {
  struct Case {
    const char* name;
    bool deallocate;
    uint32_t held_proc_id;
    bool held_write_deallocates;  // which write is held
  };
  const Case cases[] = {
      {"sync: a write-back", false, osd::StorageService::kWriteProcId, false},
      {"sync: the sync of the file", false, osd::StorageService::kSyncFileProcId, false},
      {"deallocation: a write-back first", true, osd::StorageService::kWriteProcId, false},
      {"deallocation: its own request", true, osd::StorageService::kWriteProcId, true},
  };
  const std::string stored = Pattern(kObjSize, 's');
  const std::string written = Pattern(100, 'w');
  std::string deallocated = stored;
  deallocated.replace(kObjBlock, kObjBlock, std::string(kObjBlock, '\0'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(stored);
    WriteObject(1, written);
    const HeldRequest out = HoldRequestAndLookAtTheCache(
        c.held_proc_id,
        [&](const osd::StorageServiceRequest& sent) {
          return c.held_proc_id != osd::StorageService::kWriteProcId ||
                 sent.write_request().deallocate_blocks() == c.held_write_deallocates;
        },
        [&] {
          if (c.deallocate) {
            cache_->DeallocateCached(0, kObjBlock, kObjBlock, nullptr);
          } else {
            cache_->Sync();
          }
        });
    ASSERT_TRUE(out.held);
    EXPECT_TRUE(out.cache_was_free);
    EXPECT_GE(out.cached_objects, 1);
    EXPECT_EQ(Stored(1).substr(0, written.size()), written);
    EXPECT_EQ(Stored(0), c.deallocate ? deallocated : stored);
    cache_->DropAllObjects(kNoDeadline);
  }
}

TEST_F(StripeCacheTest, SizeFromStorageAndTheDirtyEndOfFileObject) {
  Store(Pattern(1000, 'x'));
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record = cache_->InitializeFileSize(0);
  EXPECT_EQ(record.logical_size_in_bytes(), 1000);
  std::vector<RecordedRequest> calls = node_.requests();
  EXPECT_EQ(calls.back().proc_id, osd::StorageService::kGetFileSizeProcId);

  // The end-of-file object is dirty when another writer grew the file (as far as the metadata
  // service says): it is kept and counted.
  WriteObject(0, Pattern(10, 'y'));
  Store(Pattern(10, 'o'), 1);
  cache_->AllowFileSize(kObjSize + 10, 0);
  const int64_t dirty_eof = clientCacheUpdateFilesizeWithDirtyEof.Get();
  cache_->UpdateCurrentFileSizeFromStorage(false);
  EXPECT_EQ(clientCacheUpdateFilesizeWithDirtyEof.Get(), dirty_eof + 1);
  EXPECT_TRUE(cache_->Holds(0));
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), kObjSize + 10);
  // Each refresh of an initialized size tells the sink what storage said.
  EXPECT_EQ(sink_.sizes, (std::vector<int64_t>{1000, kObjSize + 10}));
}

TEST_F(StripeCacheTest, SizeReportsObtainedElsewhereAreAppliedAndPassedOn) {
  pbrpc::OSDWriteResponse report;
  report.set_size_in_bytes(5000);
  report.set_truncate_epoch(1);
  cache_->ApplyStorageFileSize(report);
  EXPECT_TRUE(cache_->file_size_holder()->last_update_applied());
  EXPECT_EQ(cache_->GetCurrentLocalRealFileSize().logical_size_in_bytes(), 5000);
  EXPECT_EQ(sink_.sizes, std::vector<int64_t>{5000});
  // An initialized size stays as it is.
  cache_->MarkFileSizeInitialized();
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 5000);
  EXPECT_FALSE(cache_->file_size_holder()->last_update_applied());
  // A write-back tells the sink either the answer's size or, without one, that the stripe was
  // modified.
  WriteObject(0, Pattern(100, 'm'));
  const size_t heard = sink_.sizes.size() + static_cast<size_t>(sink_.modified);
  cache_->EvictObject(0);
  EXPECT_EQ(sink_.sizes.size() + static_cast<size_t>(sink_.modified), heard + 1);
}

}  // namespace testing
}  // namespace norvane
