// Reads from the cache and the updates after operations: stats, lookups (positive and negative),
// client names, links and paths, newer versions, opens and creations, unlinks, renames, access
// grants, storage writes and volume statistics.

#include <errno.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "registry/DIRVOLUMES.pb.h"
#include "test/client/mdcache/metadata_cache_fixture.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Directory 2 ("dir", in the root) holds the files 3 ("abcd") and 4 ("xy"), listed completely.
class CachedDirectoryTest : public MetadataCacheTest {
 protected:
  CachedDirectoryTest() {
    MakeCache(1000);
    StoreLookup(kRootDirectoryId, "dir", DirStat(2));
    StoreReaddir(
        2, "",
        Readdir({{".", DirStat(2)}, {"..", DirStat(1)}, {"abcd", FileStat(3)}, {"xy", FileStat(4)}},
                ""));
  }

  // The message of the ENOENT a lookup of `name` throws; "" when it throws nothing.
  std::string LookupError(const std::string& name) {
    try {
      LookupHits(2, name);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), ENOENT);
      return e.what();
    }
    return "";
  }
};

TEST_F(CachedDirectoryTest, LookupAnswersFromACompleteFreshListing) {
  pbrpc::Stat stat;
  EXPECT_TRUE(LookupHits(2, "abcd", &stat));
  EXPECT_EQ(stat.file_id(), 3);
  EXPECT_TRUE(LookupHits(2, "xy"));

  const int64_t enoent_before = lowlevelMetadataCacheEnoentDentries.Get();
  EXPECT_THAT(LookupError("abc"), ::testing::HasSubstr("No such file abc in metadata cache"));
  EXPECT_EQ(lowlevelMetadataCacheEnoentDentries.Get(), enoent_before + 1);
  // Short names and names that address a file version go to the service.
  EXPECT_EQ(LookupError("ab"), "");
  EXPECT_FALSE(LookupHits(2, "ab"));
  EXPECT_EQ(LookupError("report#3"), "");
  EXPECT_EQ(lowlevelMetadataCacheEnoentDentries.Get(), enoent_before + 1);

  // Once the listing is older than the negative lifetime the cache no longer knows.
  AdvanceMs(kTtlMs + 1);
  EXPECT_EQ(LookupError("abc"), "");
  EXPECT_FALSE(LookupHits(2, "abcd"));
}

TEST_F(CachedDirectoryTest, LookupMissesForDisabledLookupsUnknownClientsAndBadArguments) {
  disableLookupCache.Set(true);
  EXPECT_FALSE(LookupHits(2, "abcd"));
  EXPECT_EQ(LookupError("abc"), "");
  EXPECT_TRUE(HasStat(3));  // GetStat does not depend on the key.
  disableLookupCache.Set(false);

  EXPECT_FALSE(LookupHits(2, "abcd", nullptr, "10.0.0.7"));
  EXPECT_FALSE(HasStat(3, "10.0.0.7"));
  StoreLookup(file_id_t(2), "abcd", FileStat(3), "10.0.0.7");
  EXPECT_TRUE(LookupHits(2, "abcd", nullptr, "10.0.0.7"));
  EXPECT_TRUE(HasStat(3, "10.0.0.7"));
  EXPECT_FALSE(HasStat(3, "10.0.0.8"));

  EXPECT_FALSE(LookupHits(0, "abcd"));
  EXPECT_FALSE(LookupHits(2, ""));
  EXPECT_FALSE(HasStat(0));
  // Another user was given nothing.
  pbrpc::Stat stat;
  int32_t remaining_s = 0;
  EXPECT_FALSE(
      cache().Lookup("bob", "", 0, file_id_t(2), "abcd", &stat, false, false, false, &remaining_s));
}

TEST_F(CachedDirectoryTest, NegativeAnswersAreCachedForTheNegativeLifetime) {
  StoreLookup(kRootDirectoryId, "other", DirStat(5));
  cache().CacheEnoentResponse("alice", 0, file_id_t(5), "gone");
  const int64_t before = lowlevelMetadataCacheEnoentCachedResponse.Get();
  try {
    LookupHits(5, "gone");
    ADD_FAILURE() << "no ENOENT";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cached result"));
  }
  EXPECT_EQ(lowlevelMetadataCacheEnoentCachedResponse.Get(), before + 1);

  // A name that came into existence clears the record.
  cache().CacheEexistResponse(0, file_id_t(5), "gone");
  EXPECT_FALSE(LookupHits(5, "gone"));

  cache().CacheEnoentResponse("alice", 0, file_id_t(5), "later");
  AdvanceMs(10001);
  EXPECT_FALSE(LookupHits(5, "later"));
}

TEST_F(CachedDirectoryTest, DotNamesStoreTheStatWithoutALinkOrAPathChange) {
  // The listing stored "." and ".." of directory 2 and the root: the root keeps its path and
  // directory 2 keeps its one link.
  bool complete = false;
  EXPECT_THAT(cache().ResolvePathname(0, file_id_t(3), &complete), ElementsAre("abcd", "dir"));
  EXPECT_TRUE(complete);
  EXPECT_THAT(cache().GetLinks(0, file_id_t(2)),
              UnorderedElementsAre(CacheLink(kRootDirectoryId, "dir")));
  StoreReaddir(1, "", Readdir({{".", DirStat(1)}, {"..", DirStat(1)}, {"dir", DirStat(2)}}, ""));
  std::string path;
  cache().InspectEntry(0, kRootDirectoryId,
                       [&](const LowlevelStatCacheEntry& entry) { path = entry.path(); });
  EXPECT_EQ(path, "/");
  EXPECT_TRUE(cache().GetLinks(0, kRootDirectoryId).empty());

  // A stat without posix attributes is not stored.
  pbrpc::Stat partial;
  partial.set_file_id(9);
  partial.mutable_system_attrs()->set_truncate_epoch(1);
  StoreLookup(file_id_t(2), "partial", partial);
  EXPECT_FALSE(cache().InspectEntry(0, file_id_t(9), [](const LowlevelStatCacheEntry&) {}));
}

TEST_F(CachedDirectoryTest, PathsAndLinksFollowTheCachedParents) {
  bool complete = false;
  StoreLookup(kRootDirectoryId, "", DirStat(1));
  EXPECT_TRUE(cache().ResolvePathname(0, kRootDirectoryId, &complete).empty());
  EXPECT_TRUE(complete);

  // A file whose parent's entry is missing: its own name, incomplete.
  cache().UpdateAfterFileOpen("alice", 0, file_id_t(41), file_id_t(40), "lost", FileStat(41), false,
                              1024, nullptr, false, true, true);
  EXPECT_THAT(cache().ResolvePathname(0, file_id_t(41), &complete), ElementsAre("lost"));
  EXPECT_FALSE(complete);

  // Stale links that go round in a circle end the walk.
  StoreLookup(file_id_t(51), "a", DirStat(50));
  StoreLookup(file_id_t(50), "b", DirStat(51));
  cache().ResolvePathname(0, file_id_t(50), &complete);
  EXPECT_FALSE(complete);

  StoreLookup(file_id_t(5), "hardlink", FileStat(3));
  EXPECT_THAT(
      cache().GetLinks(0, file_id_t(3)),
      UnorderedElementsAre(CacheLink(file_id_t(2), "abcd"), CacheLink(file_id_t(5), "hardlink")));
  MakeCache(0);
  EXPECT_THAT(cache().GetLinks(0, file_id_t(3)), UnorderedElementsAre(CacheLink(file_id_t(0), "")));
}

TEST_F(CachedDirectoryTest, NewerVersionsAreFollowedAndNamesLeadToThem) {
  // 3 -> 30 -> 300.
  pbrpc::Stat v30 = FileStat(30);
  v30.mutable_posix_attrs()->set_size(3000);
  cache().AbsorbNewSnapshot(0, file_id_t(3), v30);
  StoreStat(v30);
  // The name that led to 3 leads to 30 now.
  pbrpc::Stat stat;
  EXPECT_TRUE(LookupHits(2, "abcd", &stat));
  EXPECT_EQ(stat.file_id(), 30);
  EXPECT_EQ(stat.posix_attrs().size(), 3000);

  cache().AbsorbNewSnapshot(0, file_id_t(30), FileStat(300));
  StoreStat(FileStat(300));
  EXPECT_EQ(cache().ResolveLatestKnownVersion(0, file_id_t(3)), file_id_t(300));
  EXPECT_EQ(cache().ResolveLatestKnownVersion(5, file_id_t(3)), file_id_t(3));
  EXPECT_EQ(cache().ResolveLatestKnownVersion(0, file_id_t(77)), file_id_t(77));

  file_id_t newest(3);
  EXPECT_TRUE(HasStat(3, "", &stat, &newest));
  EXPECT_EQ(newest, file_id_t(300));
  EXPECT_EQ(stat.file_id(), 300);

  // Links that go round in a circle are not followed forever.
  StoreStat(FileStat(60));
  StoreStat(FileStat(61));
  cache().AbsorbNewSnapshot(0, file_id_t(60), FileStat(61));
  cache().AbsorbNewSnapshot(0, file_id_t(61), FileStat(60));
  cache().ResolveLatestKnownVersion(0, file_id_t(60));
  EXPECT_FALSE(HasStat(60));
}

TEST_F(CachedDirectoryTest, OpensStoreTheStatAndCreatedFilesJoinTheListing) {
  posix_only_ = true;
  std::string lookup_path;
  EXPECT_EQ(cache().UpdateAfterFileOpen("alice", 0, file_id_t(6), file_id_t(2), "new", FileStat(6),
                                        true, 1024, &lookup_path, false, true, true),
            "new");
  EXPECT_EQ(lookup_path, "/dir/new");
  EXPECT_TRUE(LookupHits(2, "new"));
  EXPECT_EQ(cache().UpdateAfterFileOpen("alice", 0, file_id_t(3), file_id_t(0), "", FileStat(3),
                                        false, 1024, nullptr, false, true, true),
            "abcd");
  EXPECT_EQ(cache().UpdateAfterFileOpen("alice", 0, file_id_t(7), file_id_t(0), "", FileStat(7),
                                        false, 1024, nullptr, false, true, true),
            "<not cached>");

  StoreLookup(kRootDirectoryId, "", DirStat(1));
  lookup_path.clear();
  cache().UpdateAfterFileOpen("alice", 0, file_id_t(8), kRootDirectoryId, "top", FileStat(8), true,
                              1024, &lookup_path, false, true, true);
  EXPECT_EQ(lookup_path, "/top");

  MakeCache(0);
  EXPECT_EQ(cache().UpdateAfterFileOpen("alice", 0, file_id_t(6), file_id_t(2), "given",
                                        FileStat(6), true, 1024, &lookup_path, false, true, true),
            "given");
}

TEST_F(CachedDirectoryTest, CreationsUnlinksAndRenamesKeepTheNamesRight) {
  posix_only_ = true;
  pbrpc::Stat link = FileStat(10);
  cache().UpdateAfterCreate("alice", 0, file_id_t(2), "symlink", link, 1024);
  EXPECT_TRUE(LookupHits(2, "symlink"));
  CachedReaddirChunk chunk;
  ASSERT_TRUE(ReadChunk(2, "", &chunk));
  ASSERT_EQ(chunk.entries.size(), 5u);
  EXPECT_EQ(chunk.entries[4].first.name(), "symlink");
  cache().UpdateAfterCreate("alice", 0, file_id_t(2), "", link, 1024);  // ignored

  // Unlink: the name goes, and the child loses a link; at 0 links its entry goes.
  const int64_t size_before = cache().Size();
  cache().UpdateAfterUnlink(0, file_id_t(2), "symlink");
  EXPECT_FALSE(LookupHits(2, "symlink"));
  EXPECT_EQ(cache().Size(), size_before - 1);
  EXPECT_FALSE(cache().InspectEntry(0, file_id_t(10), [](const LowlevelStatCacheEntry&) {}));

  // Rename source: invalidated, and its parent forgets the name.
  cache().InvalidateEntryAndLinks(0, file_id_t(4));
  EXPECT_FALSE(HasStat(4));
  EXPECT_FALSE(LookupHits(2, "xy"));
  EXPECT_EQ(LookupError("xy"), "");

  cache().InvalidateEntry(0, file_id_t(3));
  EXPECT_FALSE(HasStat(3));
  EXPECT_TRUE(cache().InspectEntry(0, file_id_t(3), [](const LowlevelStatCacheEntry&) {}));
}

TEST_F(CachedDirectoryTest, ANewDirectoryStartsWithACompleteListingWhenItsParentIsCached) {
  posix_only_ = true;
  cache().UpdateAfterCreate("alice", 0, file_id_t(2), "sub", DirStat(20), 1024);
  cache().UpdateAfterMakeDirectory("alice", 0, file_id_t(2), file_id_t(20), DirStat(20));
  CachedReaddirChunk chunk;
  ASSERT_TRUE(ReadChunk(20, "", &chunk));
  ASSERT_EQ(chunk.entries.size(), 2u);
  EXPECT_EQ(chunk.entries[0].first.name(), ".");
  EXPECT_EQ(chunk.entries[0].first.stbuf().file_id(), 20);
  EXPECT_EQ(chunk.entries[1].first.name(), "..");
  EXPECT_EQ(chunk.entries[1].first.stbuf().file_id(), 2);
  try {
    LookupHits(20, "anything");
    ADD_FAILURE() << "no ENOENT";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
  }

  // Parent 30 is not cached: no listing.
  cache().UpdateAfterMakeDirectory("alice", 0, file_id_t(30), file_id_t(31), DirStat(31));
  EXPECT_FALSE(cache().InspectEntry(0, file_id_t(31), [](const LowlevelStatCacheEntry&) {}));
}

TEST_F(CachedDirectoryTest, AccessGrantsWritesAndVolumeStatistics) {
  EXPECT_FALSE(cache().CheckCachedAccess(0, file_id_t(3), "alice", pbrpc::ACCESS_FLAGS_R_OK));
  cache().RecordAccessGranted(0, file_id_t(3), "alice", pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_TRUE(cache().CheckCachedAccess(0, file_id_t(3), "alice", pbrpc::ACCESS_FLAGS_R_OK));
  EXPECT_FALSE(cache().CheckCachedAccess(0, file_id_t(3), "bob", pbrpc::ACCESS_FLAGS_R_OK));
  EXPECT_FALSE(cache().CheckCachedAccess(0, file_id_t(3), "alice", pbrpc::ACCESS_FLAGS_W_OK));

  // A write response needs both its size and its truncate epoch.
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(5000);
  cache().UpdateStatFromOSDWriteResponse(0, file_id_t(70), response, kStartMs * 1000000);
  EXPECT_FALSE(cache().InspectEntry(0, file_id_t(70), [](const LowlevelStatCacheEntry&) {}));
  response.set_truncate_epoch(1);
  cache().UpdateStatFromOSDWriteResponse(0, file_id_t(3), response, kStartMs * 1000000);
  pbrpc::Stat stat;
  ASSERT_TRUE(HasStat(3, "", &stat));
  EXPECT_EQ(stat.posix_attrs().size(), 5000u);

  dir::StatVolumeResponse_StatRecord record;
  EXPECT_FALSE(cache().GetCachedStatFs(&record));
  dir::StatVolumeResponse_StatRecord stored;
  stored.set_bsize(4096);
  stored.set_blocks(77);
  cache().CacheStatFs(stored);
  ASSERT_TRUE(cache().GetCachedStatFs(&record));
  EXPECT_EQ(record.blocks(), 77);
  AdvanceMs(kTtlMs + 1);
  EXPECT_FALSE(cache().GetCachedStatFs(&record));
}

}  // namespace
}  // namespace norvane
