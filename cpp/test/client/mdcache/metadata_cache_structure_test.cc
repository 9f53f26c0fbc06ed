// The cache object: entry limit from memory, enabling, the cleanup timer, the periodic cleanup,
// the emergency eviction, pins and configuration changes.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "client/util/system_probes.h"
#include "metadata/GlobalTypes.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/mdcache/metadata_cache_fixture.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;

// Runs first in this program: the size message is written once per process.
TEST(ComputeMetadataCacheSizeTest, DerivesTheLimitFromMemoryAndLogsTheFirstChoiceOnly) {
  // Capturing has to begin before the first call that derives a limit, because only that call
  // writes the message.
  testing::LoggedMessages logged;
  // A negative size asks for a limit derived from memory. 4294967296 bytes are exactly 4 GiB and
  // reach the 200000 step; one byte less falls to 100000 and, as the second choice, logs nothing.
  EXPECT_EQ(ComputeMetadataCacheSize(-1, [] { return int64_t{4294967296}; }), 200000);
  EXPECT_EQ(ComputeMetadataCacheSize(-1, [] { return int64_t{4294967295}; }), 100000);
  EXPECT_EQ(logged.Get(), std::vector<std::string>{"Setting metadata cache size to 200000 based "
                                                   "on available system memory of 4 GiB"});

  // The pairs sit on both sides of each step: 8589934592 bytes are 8 GiB and give 500000,
  // 17179869184 are 16 GiB and give 1000000, and one byte less stays on the step below. 0 and
  // INT64_MAX check the two ends.
  const struct {
    int64_t memory;
    int64_t limit;
  } kCases[] = {{0, 100000},           {8589934591, 200000},   {8589934592, 500000},
                {17179869183, 500000}, {17179869184, 1000000}, {INT64_MAX, 1000000}};
  for (const auto& c : kCases) {
    // -7 is treated like -1: any negative size of these cases selects the derived limit.
    EXPECT_EQ(ComputeMetadataCacheSize(-7, [&] { return c.memory; }), c.limit) << c.memory;
  }
}

TEST(ComputeMetadataCacheSizeTest, ConfiguredSizesAreTakenAsTheyAreWithoutProbing) {
  // 0 is a configured size like the others and not a request to derive one. 5000000 shows that the
  // largest derived limit, 1000000, does not cap a configured size.
  for (int64_t size : {0, 1, 1000000, 5000000}) {
    bool probed = false;
    EXPECT_EQ(ComputeMetadataCacheSize(size,
                                       [&] {
                                         probed = true;
                                         return int64_t{1};
                                       }),
              size);
    EXPECT_FALSE(probed);
  }
}

TEST(ComputeMetadataCacheSizeTest, WithoutInjectionTheProcessMemoryProbeDecides) {
  // GetAvailableMemoryBytes is the smaller of physical memory and the cgroup (v2 or v1) limit.
  const int64_t memory = GetAvailableMemoryBytes();
  // The limit depends on the machine running the test, so the default probe is compared with an
  // injected one returning the same reading instead of with a fixed number.
  EXPECT_EQ(ComputeMetadataCacheSize(-1), ComputeMetadataCacheSize(-1, [&] { return memory; }));
}

TEST_F(MetadataCacheTest, ConstructionSchedulesTheCleanupAndDestructionCancelsIt) {
  // The gauge is shared by the whole process, so the test compares differences and not absolute
  // values.
  const int64_t gauge_before = lowlevelMetadataCacheSize.Get();
  MakeCache(1000);
  EXPECT_EQ(cache().GetMaxSize(), 1000);
  EXPECT_TRUE(cache().IsEnabled());
  std::vector<testing::RecordingTimerExecutor::Scheduled> scheduled = timers_.Get(kCleanupTimer);
  ASSERT_EQ(scheduled.size(), 1u);
  // Holding the timer here allows it to be examined after the cache is gone.
  std::shared_ptr<RegisteredTimer> timer = scheduled[0].timer;
  // The delay may differ from 10000 ms by up to 25 ms either way, so the test checks a range.
  EXPECT_GE(scheduled[0].delay_ms, 9975);
  EXPECT_LE(scheduled[0].delay_ms, 10025);

  // The cleanup re-arms its own timer.
  const int64_t steady_ms = GetClock()->GetSteadyCoarseTimeMs();
  RunCleanup();
  EXPECT_GE(timer->GetDueTimeMs(), steady_ms + 9975);
  EXPECT_LE(timer->GetDueTimeMs(), steady_ms + 10025);

  StoreStat(FileStat(5));
  StoreStat(FileStat(6));
  EXPECT_EQ(cache().Size(), 2);
  EXPECT_EQ(lowlevelMetadataCacheSize.Get(), gauge_before + 2);
  // Destruction has two effects to check: the timer is cancelled, and the two entries still cached
  // are taken off the shared gauge.
  cache_.reset();
  EXPECT_TRUE(timer->IsUnscheduled());
  EXPECT_EQ(lowlevelMetadataCacheSize.Get(), gauge_before);
}

TEST_F(MetadataCacheTest, DefaultConstructorsUseTheDocumentedSizeAndLifetime) {
  LowlevelMetadataCache by_uuid("vol");
  EXPECT_EQ(by_uuid.GetMaxSize(), 1000000);
  EXPECT_EQ(by_uuid.entry_ttl_ms(), 10000);
  EXPECT_EQ(by_uuid.negative_ttl_ms(), 10000);
  EXPECT_FALSE(by_uuid.write_back_cache_enabled());
  LowlevelMetadataCache by_size("vol", 7);
  EXPECT_EQ(by_size.GetMaxSize(), 7);
  // The lifetime of 10000 ms, given in seconds.
  EXPECT_EQ(by_size.GetCacheTtlSeconds(), 10);
}

TEST_F(MetadataCacheTest, AZeroSizeOrLifetimeDisablesTheCacheButTheCleanupStillRuns) {
  // Either value alone is enough: the first pass has room for no entries but a normal lifetime,
  // the second has room for 1000 entries that live 0 ms.
  for (const auto& [size, ttl_ms] : {std::pair<int64_t, int64_t>{0, kTtlMs}, {1000, 0}}) {
    MakeCache(size, ttl_ms);
    EXPECT_FALSE(cache().IsEnabled());
    // From here each way of storing is tried once: a lookup, a negative record, an access right
    // and a directory chunk. None may leave an entry behind.
    StoreLookup(kRootDirectoryId, "file", FileStat(5));
    cache().CacheEnoentResponse("alice", 0, file_id_t(1), "gone");
    cache().RecordAccessGranted(0, file_id_t(5), "alice", pbrpc::ACCESS_FLAGS_R_OK);
    CachedReaddirChunk chunk;
    cache().UpdateDirEntriesAndFillResult("alice", 0, file_id_t(1), "",
                                          Readdir({{"file", FileStat(5)}}, ""), &chunk, false,
                                          false, false);
    EXPECT_EQ(cache().Size(), 0);
    EXPECT_FALSE(HasStat(5));
    EXPECT_FALSE(LookupHits(1, "file"));
    // The response is still copied to the caller's chunk, so the listing can be answered. Lifetime
    // and expiry are 0 because nothing was cached.
    ASSERT_EQ(chunk.entries.size(), 1u);
    EXPECT_EQ(chunk.entries[0].second, 0);
    EXPECT_EQ(chunk.expiry, 0);
    RunCleanup();
    EXPECT_EQ(cache().Size(), 0);
  }
  // One timer for each of the two caches made in the loop: a disabled cache schedules its cleanup
  // too.
  EXPECT_EQ(timers_.Get(kCleanupTimer).size(), 2u);
}

TEST_F(MetadataCacheTest, PeriodicCleanupDropsOnlyExpiredEntries) {
  MakeCache(1000);
  StoreStat(FileStat(5));
  StoreStat(FileStat(6));
  // Directory 7: an old stat, but a fresh negative record keeps it.
  StoreStat(DirStat(7));
  // One second before the first stats expire, file 6 is stored again and directory 7 gets its
  // negative record.
  AdvanceMs(kTtlMs - 1000);
  cache().CacheEnoentResponse("alice", 0, file_id_t(7), "missing");
  StoreStat(FileStat(6));
  // The clock is now one second past the lifetime of the first stats, while what was stored in
  // between is only 2000 ms old.
  AdvanceMs(2000);
  const int64_t gauge_before = lowlevelMetadataCacheSize.Get();
  RunCleanup();
  // Files 6 and 7 remain: 6 by its renewed stat, 7 by its negative record alone.
  EXPECT_EQ(cache().Size(), 2);
  EXPECT_FALSE(cache().InspectEntry(0, file_id_t(5), [](const LowlevelStatCacheEntry&) {}));
  EXPECT_TRUE(cache().InspectEntry(0, file_id_t(6), [](const LowlevelStatCacheEntry&) {}));
  EXPECT_TRUE(cache().InspectEntry(0, file_id_t(7), [](const LowlevelStatCacheEntry&) {}));
  EXPECT_EQ(lowlevelMetadataCacheSize.Get(), gauge_before - 1);
}

TEST_F(MetadataCacheTest, EachCleanupThatKeepsAnEntryTakesTenUsesAfterCappingAt500) {
  MakeCache(1000);
  // A new entry counts one use; each negative record one more.
  for (int i = 0; i < 999; ++i) {
    cache().CacheEnoentResponse("alice", 0, file_id_t(7), "missing");
  }
  // Reading the count through InspectEntry is not a use itself; otherwise the values below would
  // be higher.
  auto use_count = [&] {
    uint32_t uses = 0;
    cache().InspectEntry(0, file_id_t(7),
                         [&](const LowlevelStatCacheEntry& entry) { uses = entry.use_count(); });
    return uses;
  };
  EXPECT_EQ(use_count(), 1000u);
  RunCleanup();
  // The count is capped first and reduced afterwards: 1000 becomes 500, then 490. Without the cap
  // it would be 990. The next cleanup finds 490, below the cap, and only subtracts 10.
  EXPECT_EQ(use_count(), 490u);
  RunCleanup();
  EXPECT_EQ(use_count(), 480u);
}

// Pins `file_id` to a newer version 1000 higher.
void Pin(LowlevelMetadataCache& cache, int64_t file_id) {
  pbrpc::Stat newer;
  // The offset of 1000 keeps the newer id clear of the ids the tests store. No stat is stored for
  // it, so pinning does not change the cache's size.
  newer.set_file_id(file_id + 1000);
  cache.AbsorbNewSnapshot(0, file_id_t(file_id), newer);
}

TEST_F(MetadataCacheTest, EmergencyEvictionDropsColdEntriesAndKeepsPinnedOnes) {
  MakeCache(100);
  // 150 entries against a limit of 100, the first five of them pinned.
  for (int64_t id = 10; id < 160; ++id) {
    StoreStat(FileStat(id));
  }
  for (int64_t id = 10; id < 15; ++id) {
    Pin(cache(), id);
  }
  // Fresh entries are neither expired nor older than a third of the lifetime.
  RunCleanup();
  // Being over the limit is not enough for an entry to go: the size stays at 150 until the entries
  // have aged.
  EXPECT_EQ(cache().Size(), 150);

  // Half the lifetime is more than a third but short of expiry, so entries can now go through the
  // emergency eviction only.
  AdvanceMs(kTtlMs / 2);
  // Capturing starts after the first cleanup, so that only the second one's messages are compared.
  testing::LoggedMessages logged;
  RunCleanup();
  // The target is a minimum and not an exact number: 145 cold entries go although 51 would do, and
  // the five pinned ones stay.
  EXPECT_EQ(cache().Size(), 5);
  for (int64_t id = 10; id < 15; ++id) {
    EXPECT_TRUE(cache().InspectEntry(0, file_id_t(id), [](const LowlevelStatCacheEntry&) {}));
  }
  // The target of 51 is the excess of 150 - 100 = 50 and one more. In the next test, with a limit
  // of 10, it equals the excess of 20 - 10 = 10.
  EXPECT_EQ(logged.Get(), std::vector<std::string>{
                              "Metadata cache over max_size, emergency clean on volume vol. Size: "
                              "150 Max Size: 100 Will remove: 51. Either your metadata cache TTL "
                              "is too long or the metadata cache size is too small for your "
                              "workload. Emergency cleanups will result in potentially used "
                              "metadata cache entries being dropped. Consider reducing the TTL "
                              "or increase the cache size."});
}

TEST_F(MetadataCacheTest, PinnedEntriesSurviveAllNinePassesAndTheShortfallIsLogged) {
  MakeCache(10);
  for (int64_t id = 10; id < 30; ++id) {
    StoreStat(FileStat(id));
    Pin(cache(), id);
  }
  // Long expired and without uses: only the pins keep them.
  AdvanceMs(10 * kTtlMs);
  testing::LoggedMessages logged;
  RunCleanup();
  EXPECT_EQ(cache().Size(), 20);
  const std::vector<std::string> messages = logged.Get();
  // The first message announces the eviction; the second follows because the passes ended without
  // reaching the target.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], HasSubstr("Size: 20 Max Size: 10 Will remove: 10. "));
  EXPECT_EQ(messages[1],
            "Emergency clean failed on volume vol to remove enough entries as they are still "
            "under heavy use. We now have 10 too many entries. This condition is no problem for "
            "the system just an additional information.");

  // Unpinned, they go with the next cleanup.
  const int64_t pinned_before = lowlevelMetadataCachePinnedEntries.Get();
  for (int64_t id = 10; id < 30; ++id) {
    cache().UnpinEntry(file_id_t(id));
  }
  // File 10 was already unpinned in the loop. The second call must not count again, so the gauge
  // falls by 20 and not by 21.
  cache().UnpinEntry(file_id_t(10));
  EXPECT_EQ(lowlevelMetadataCachePinnedEntries.Get(), pinned_before - 20);
  // The entries expired long ago, so without their pins the ordinary cleanup can drop all of them.
  RunCleanup();
  EXPECT_EQ(cache().Size(), 0);
}

TEST_F(MetadataCacheTest, EvictionStopsAfterTheThresholdThatReachedItsTarget) {
  // With a limit of 1 and three entries, two have to go, which is just the number of cold ones.
  MakeCache(1);
  // Brings directory 7 to 1000 uses, far above those of files 8 and 9, which have one each.
  for (int i = 0; i < 999; ++i) {
    cache().CacheEnoentResponse("alice", 0, file_id_t(7), "missing");
  }
  StoreStat(FileStat(8));
  StoreStat(FileStat(9));
  AdvanceMs(kTtlMs / 2);
  RunCleanup();
  // 8 and 9 are cold and go in the first pass, which reaches the target; the heavily used 7 is
  // kept by the cleanup and the three passes at threshold 10, losing 10 uses each time.
  EXPECT_EQ(cache().Size(), 1);
  uint32_t uses = 0;
  cache().InspectEntry(0, file_id_t(7),
                       [&](const LowlevelStatCacheEntry& entry) { uses = entry.use_count(); });
  // The cleanup caps 1000 at 500 and takes 10, leaving 490; three passes of 10 each leave 460. A
  // lower count would mean that the eviction went on to further thresholds.
  EXPECT_EQ(uses, 460u);
}

TEST_F(MetadataCacheTest, ConfigurationChangesAreLoggedOnlyWhenSomethingChanged) {
  MakeCache(1000);
  pbrpc::FileMetadataCacheConfiguration same;
  same.set_cache_ttl_ms(kTtlMs);
  same.set_negative_cache_ttl_ms(10000);
  same.set_enable_write_back_cache(false);
  {
    testing::LoggedMessages logged;
    cache().UpdateConfiguration(same);
    // A configuration without any field set changes nothing: absent fields leave the current
    // settings as they are, and are not read as 0 or false.
    cache().UpdateConfiguration(pbrpc::FileMetadataCacheConfiguration());
    EXPECT_TRUE(logged.Get().empty());
  }
  {
    testing::LoggedMessages logged;
    pbrpc::FileMetadataCacheConfiguration write_back;
    write_back.set_enable_write_back_cache(true);
    cache().UpdateConfiguration(write_back);
    EXPECT_TRUE(cache().write_back_cache_enabled());
    // The message names only the setting that changed; the two lifetimes, absent from this
    // configuration, do not appear.
    EXPECT_EQ(logged.Get(), std::vector<std::string>{"Changed metadata cache configuration for "
                                                     "volume vol to enable_write_back_cache: "
                                                     "true"});
  }
  pbrpc::FileMetadataCacheConfiguration lifetimes;
  lifetimes.set_cache_ttl_ms(1999);
  lifetimes.set_negative_cache_ttl_ms(0);
  cache().UpdateConfiguration(lifetimes);
  EXPECT_EQ(cache().entry_ttl_ms(), 1999);
  EXPECT_EQ(cache().negative_ttl_ms(), 0);
  // Whole seconds, rounded down: 1999 ms give 1.
  EXPECT_EQ(cache().GetCacheTtlSeconds(), 1);
  // A negative lifetime of 0 stores no negative records.
  cache().CacheEnoentResponse("alice", 0, file_id_t(1), "gone");
  EXPECT_EQ(cache().Size(), 0);

  // The new entry lifetime applies to entries stored before.
  StoreStat(FileStat(5));
  AdvanceMs(1500);
  EXPECT_TRUE(HasStat(5));
  // The stat is 1500 ms old. It was valid under 1999 ms and is expired under 1000 ms without the
  // clock moving, so expiry is judged by the current lifetime.
  lifetimes.set_cache_ttl_ms(1000);
  cache().UpdateConfiguration(lifetimes);
  EXPECT_FALSE(HasStat(5));
  // A lifetime of 0 disables a running cache just as it does at construction.
  lifetimes.set_cache_ttl_ms(0);
  cache().UpdateConfiguration(lifetimes);
  EXPECT_FALSE(cache().IsEnabled());
}

TEST_F(MetadataCacheTest, ManyThreadsReadAndStoreWhileTheCleanupRuns) {
  MakeCache(500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) {
        // Ids lie between 2 and 701. As 700 is a multiple of 7, each thread goes round 100 ids of
        // its own: thread 0 stores 2, 9 and so on up to 695, thread 1 starts at 3. All threads
        // meet in the root's entry, where their names are stored.
        const int64_t id = 2 + (i * 7 + t) % 700;
        StoreLookup(kRootDirectoryId, "f" + std::to_string(id), FileStat(id));
        // The neighbouring id belongs to the next thread, except for the last thread's, so reads
        // run against stats that others are storing.
        HasStat(id + 1);
        // A lookup may throw instead of missing, and an exception leaving a thread's function
        // would end the whole program.
        try {
          LookupHits(1, "f" + std::to_string(id + 3));
        } catch (const PosixErrorException&) {
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Five rounds make up more than a full lifetime, so entries age and expire while the threads
    // are still working.
    AdvanceMs(kTtlMs / 4);
    RunCleanup();
  }
  // All threads must have finished before the last cleanup, or an entry stored after the clock
  // moved would survive it.
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Far beyond the lifetime every entry is expired, so the cleanup has to empty the cache whatever
  // the use counts are.
  AdvanceMs(10 * kTtlMs);
  RunCleanup();
  EXPECT_EQ(cache().Size(), 0);
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

// Returns null for a name that is not registered, so callers check before use. The result is not
// const because the test sets the value through it.
GlobalConstantInterface* FindConstant(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == name) return constant;
  }
  return nullptr;
}

TEST(AclChecksTest, EveryPrincipalMustBeWithinTheConfiguredLength) {
  pbrpc::AccessControlList acl;
  acl.add_entries()->set_principal("OWNER@");
  acl.add_entries()->set_principal("a-rather-long-user-name");
  // With the initial setting the principal of 23 characters is accepted, so the later rejection is
  // due to the new limit alone.
  EXPECT_TRUE(checks::IsValid(acl));
  GlobalConstantInterface* limit = FindConstant("check-acl-principal-max-length");
  ASSERT_NE(limit, nullptr);
  ASSERT_TRUE(limit->SetFromString("10"));
  // "OWNER@" has 6 characters and fits into 10, the other principal does not. One principal that
  // is too long is enough to reject the whole list.
  EXPECT_FALSE(checks::IsValid(acl));
  acl.mutable_entries()->RemoveLast();
  EXPECT_TRUE(checks::IsValid(acl));
  // An empty list has no principal that could break the limit.
  EXPECT_TRUE(checks::IsValid(pbrpc::AccessControlList()));
  // The constant outlives the test; left at 10, the limit would apply to whatever runs later in
  // this process.
  ASSERT_TRUE(limit->SetFromString("0"));
}

}  // namespace
}  // namespace norvane
