// Directory chunks between the service's readdir responses and the directory reads:
// UpdateDirEntriesAndFillResult stores them, GetDirEntries answers them with the children's
// cached stats joined in.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "test/client/mdcache/metadata_cache_fixture.h"

namespace norvane {
namespace {

// The constructor gives every test a cache limited to 1000 entries. A test that needs another
// limit, or a clean start, calls MakeCache again.
class ReaddirCacheTest : public MetadataCacheTest {
 protected:
  ReaddirCacheTest() { MakeCache(1000); }

  // Directory 2 in two chunks: ".", "..", "a" at "", then "b", "c" at "k1".
  void StoreTwoChunks() {
    // The lookup creates the entries of the root and of directory 2, so both exist before the
    // first chunk arrives.
    StoreLookup(kRootDirectoryId, "dir", DirStat(2));
    // "k1" is the continuation of this chunk and at the same time the cursor under which the next
    // one is stored. The empty continuation of the second chunk ends the listing, which makes it
    // complete.
    StoreReaddir(2, "", Readdir({{".", DirStat(2)}, {"..", DirStat(1)}, {"a", FileStat(3)}}, "k1"));
    StoreReaddir(2, "k1", Readdir({{"b", FileStat(4)}, {"c", FileStat(5)}}, ""));
  }
};

TEST_F(ReaddirCacheTest, StoringFillsTheChunkAndTheChildrensEntries) {
  StoreLookup(kRootDirectoryId, "dir", DirStat(2));
  // Taken after the lookup, so it already counts the root and directory 2. Only file 3 can raise
  // it later.
  const int64_t size_before = cache().Size();
  pbrpc::ReaddirResponse response =
      Readdir({{".", DirStat(2)}, {"..", DirStat(1)}, {"a", FileStat(3)}}, "k1");
  // An entry without a stat stays in the returned chunk with the full lifetime, making four
  // entries, but it adds nothing to the cache's size.
  response.add_entries()->set_name("no-stat");
  const CachedReaddirChunk chunk = StoreReaddir(2, "", response);
  ASSERT_EQ(chunk.entries.size(), 4u);
  for (const auto& [entry, lifetime_ms] : chunk.entries) {
    EXPECT_EQ(lifetime_ms, kTtlMs) << entry.name();
  }
  EXPECT_EQ(chunk.entries[2].first.name(), "a");
  EXPECT_EQ(chunk.continuation, "k1");
  EXPECT_EQ(chunk.expiry, kStartMs + kTtlMs);
  // The root's entry ("..") and the directory's existed; 3 is new.
  EXPECT_EQ(cache().Size(), size_before + 1);
  EXPECT_TRUE(HasStat(3));
  // "a" was never stored by a lookup; the hit comes from the stored listing joined with the stat
  // of file 3.
  EXPECT_TRUE(LookupHits(2, "a"));
}

TEST_F(ReaddirCacheTest, AListingIsServedChunkByChunkWithTheChildrensStats) {
  StoreTwoChunks();
  // 4000 ms after storing, the entries have 6000 ms left, while the chunk's expiry remains the
  // absolute time set when it was stored.
  AdvanceMs(4000);
  CachedReaddirChunk first;
  ASSERT_TRUE(ReadChunk(2, "", &first));
  ASSERT_EQ(first.entries.size(), 3u);
  EXPECT_EQ(first.entries[0].first.name(), ".");
  EXPECT_EQ(first.entries[0].first.stbuf().file_id(), 2);
  EXPECT_EQ(first.entries[1].first.stbuf().file_id(), 1);
  EXPECT_EQ(first.entries[2].first.stbuf().file_id(), 3);
  EXPECT_EQ(first.entries[2].second, 6000);  // the remaining lifetime, in whole seconds
  EXPECT_EQ(first.continuation, "k1");
  EXPECT_EQ(first.expiry, kStartMs + kTtlMs);

  CachedReaddirChunk second;
  // Reading goes on as a client would: the continuation of one chunk is the cursor of the next.
  ASSERT_TRUE(ReadChunk(2, first.continuation, &second));
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[1].first.name(), "c");
  EXPECT_EQ(second.continuation, "");

  // A cursor nobody stored, another user and an expired listing miss.
  CachedReaddirChunk other;
  EXPECT_FALSE(ReadChunk(2, "k2", &other));
  EXPECT_FALSE(cache().GetDirEntries("bob", 0, file_id_t(2), false, false, false, "", &other));
  EXPECT_FALSE(ReadChunk(9, "", &other));
  EXPECT_FALSE(ReadChunk(0, "", &other));
  // Together with the 4000 ms above, the clock is now well past the listing's expiry.
  AdvanceMs(kTtlMs);
  EXPECT_FALSE(ReadChunk(2, "", &other));
}

// HasDirEntries answers without copying what GetDirEntries would copy, and answers the same.
TEST_F(ReaddirCacheTest, AskingWhetherAChunkIsCachedAgreesWithReadingIt) {
  // `change` runs after both chunks are stored and before the two calls under comparison, so both
  // see the same state.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string user;
    int64_t directory;
    std::string cursor;
  };
  const std::vector<Case> cases = {
      {"stored", [] {}, "alice", 2, ""},
      {"second chunk", [] {}, "alice", 2, "k1"},
      {"unknown cursor", [] {}, "alice", 2, "k2"},
      {"another user", [] {}, "bob", 2, ""},
      {"unknown directory", [] {}, "alice", 9, ""},
      {"directory 0", [] {}, "alice", 0, ""},
      {"a child's stat gone", [this] { cache().InvalidateEntry(0, file_id_t(4)); }, "alice", 2,
       "k1"},
      {"expired", [] { AdvanceMs(kTtlMs); }, "alice", 2, ""},
      {"dentry cache off", [] { disableDentryCache.Set(true); }, "alice", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some changes remove stats or move the clock, so each case stores its chunks anew in a cache
    // of its own.
    MakeCache(1000);
    // The switch is a global constant, not part of the cache, so a new cache alone would not undo
    // an earlier case.
    disableDentryCache.Set(false);
    StoreTwoChunks();
    c.change();
    CachedReaddirChunk chunk;
    const bool read = cache().GetDirEntries(c.user, 0, file_id_t(c.directory), false, false,
                                            false, c.cursor, &chunk);
    // Only agreement is checked. A case that hits and one that misses both pass as long as the two
    // calls give the same answer.
    EXPECT_EQ(cache().HasDirEntries(c.user, 0, file_id_t(c.directory), false, false, false,
                                    c.cursor),
              read);
  }
  // The last case left the switch on, and the chunk stored below could not be read back with it
  // on.
  disableDentryCache.Set(false);
  // Without a chunk to fill, a response is stored all the same: its chunk then reads back.
  MakeCache(1000);
  StoreLookup(kRootDirectoryId, "dir", DirStat(2));
  cache().UpdateDirEntriesAndFillResult(
      "alice", 0, file_id_t(2), "",
      Readdir({{".", DirStat(2)}, {"..", DirStat(1)}, {"a", FileStat(3)}}, ""), nullptr, false,
      false, false);
  EXPECT_TRUE(HasStat(3));
  CachedReaddirChunk chunk;
  ASSERT_TRUE(ReadChunk(2, "", &chunk));
  ASSERT_EQ(chunk.entries.size(), 3u);
  EXPECT_EQ(chunk.entries[2].first.stbuf().file_id(), 3);
}

TEST_F(ReaddirCacheTest, AChunkWithAChildWhoseStatIsGoneMissesWhileTheOthersHit) {
  StoreTwoChunks();
  // File 4 is "b", which appears only in the chunk at "k1", so the chunk at "" must be unaffected.
  cache().InvalidateEntry(0, file_id_t(4));
  CachedReaddirChunk chunk;
  EXPECT_FALSE(ReadChunk(2, "k1", &chunk));
  // A miss leaves the caller's chunk untouched or empty: the entry for "c", whose stat is still
  // cached, must not appear as a partial result.
  EXPECT_TRUE(chunk.entries.empty());
  EXPECT_EQ(chunk.expiry, 0);
  EXPECT_TRUE(ReadChunk(2, "", &chunk));
}

TEST_F(ReaddirCacheTest, ChildrenAreAnsweredFromTheirNewestVersion) {
  StoreTwoChunks();
  // The listing was stored with file 3 under "a", and only version 30 carries the size 777.
  // Reading 777 back therefore proves that the join went on from 3 to its newer version.
  pbrpc::Stat newer = FileStat(30);
  newer.mutable_posix_attrs()->set_size(777);
  cache().AbsorbNewSnapshot(0, file_id_t(3), newer);
  StoreStat(newer);
  CachedReaddirChunk chunk;
  ASSERT_TRUE(ReadChunk(2, "", &chunk));
  EXPECT_EQ(chunk.entries[2].first.name(), "a");
  EXPECT_EQ(chunk.entries[2].first.stbuf().posix_attrs().size(), 777u);
}

TEST_F(ReaddirCacheTest, StoringAMiddleChunkAgainMakesTheListingIncomplete) {
  StoreTwoChunks();
  // With a complete listing, a name that is not in it is known not to exist, and the lookup throws
  // instead of reporting a miss.
  EXPECT_THROW(LookupHits(2, "zzz"), PosixErrorException);
  // The chunk stored again announces more at "k1", so the listing no longer counts as complete. A
  // lookup of an unlisted name can then only miss, which sends the caller to the service.
  StoreReaddir(2, "", Readdir({{".", DirStat(2)}, {"..", DirStat(1)}, {"a", FileStat(3)}}, "k1"));
  EXPECT_FALSE(LookupHits(2, "zzz"));
}

TEST_F(ReaddirCacheTest, DisabledDentryCacheMissesButLookupsStillUseTheListing) {
  StoreTwoChunks();
  // The switch affects reading chunks only. Lookups still find "b" and still conclude from the
  // complete listing that "zzz" does not exist.
  disableDentryCache.Set(true);
  CachedReaddirChunk chunk;
  EXPECT_FALSE(ReadChunk(2, "", &chunk));
  EXPECT_TRUE(LookupHits(2, "b"));
  EXPECT_THROW(LookupHits(2, "zzz"), PosixErrorException);
}

TEST_F(ReaddirCacheTest, OnlyAsManyChildrenAsTheCacheHoldsAreStored) {
  MakeCache(2);
  // Children are taken in the order of the response: with a limit of 2, files 3 and 4 are stored
  // and file 5 is left out.
  StoreReaddir(2, "", Readdir({{"a", FileStat(3)}, {"b", FileStat(4)}, {"c", FileStat(5)}}, ""));
  EXPECT_TRUE(HasStat(3));
  EXPECT_TRUE(HasStat(4));
  EXPECT_FALSE(HasStat(5));
}

TEST_F(ReaddirCacheTest, SnapshotEntriesAreStoredUnderTheirOwnSnapshotVersion) {
  pbrpc::ReaddirResponse response = Readdir({{"a", FileStat(3)}}, "");
  // The entry's own version 7 takes precedence over the version 0 of the directory being listed,
  // so file 3 is found under 7 and not under 0.
  response.mutable_entries(0)->set_snapshot_version(7);
  StoreReaddir(2, "", response);
  EXPECT_FALSE(HasStat(3));
  pbrpc::Stat stat;
  EXPECT_TRUE(
      cache().GetStat("alice", "", 7, file_id_t(3), &stat, false, false, false, nullptr, nullptr));
}

// A name found gone by a lookup: a single-chunk listing loses it, a listing of more chunks is
// dropped, an expired one and the entries of other directories are left alone.
TEST_F(ReaddirCacheTest, RemovingADirectoryEntryNameKeepsOnlyASingleChunkListing) {
  StoreLookup(kRootDirectoryId, "dir", DirStat(2));
  StoreReaddir(2, "", Readdir({{".", DirStat(2)}, {"..", DirStat(1)}, {"a", FileStat(3)}}, ""));
  // The only chunk is also the whole listing, so it can lose "a" and stay complete, going from
  // three entries to two.
  cache().RemoveDirEntryName(0, file_id_t(2), "a");
  CachedReaddirChunk chunk;
  ASSERT_TRUE(ReadChunk(2, "", &chunk));
  ASSERT_EQ(chunk.entries.size(), 2u);
  EXPECT_EQ(chunk.entries[1].first.name(), "..");

  StoreTwoChunks();
  // "b" is in the second chunk, yet the read of the first one misses afterwards: the listing is
  // dropped as a whole.
  cache().RemoveDirEntryName(0, file_id_t(2), "b");
  CachedReaddirChunk first;
  EXPECT_FALSE(ReadChunk(2, "", &first));

  // Parent 0 and a directory without an entry change nothing.
  cache().RemoveDirEntryName(0, file_id_t(0), "a");
  cache().RemoveDirEntryName(0, file_id_t(77), "a");
  // Removing a name from an uncached directory must not create an entry for that directory.
  EXPECT_FALSE(HasStat(77));
}

TEST_F(ReaddirCacheTest, SettingALinkTargetRepointsOnlyAKnownName) {
  StoreLookup(kRootDirectoryId, "a", FileStat(3));
  // The new target needs a cached stat of its own, as the lookup answers with the stat of the file
  // the name points to.
  StoreStat(FileStat(9));
  cache().SetLinkTarget(0, kRootDirectoryId, "a", file_id_t(9));
  pbrpc::Stat found;
  ASSERT_TRUE(LookupHits(1, "a", &found));
  EXPECT_EQ(found.file_id(), 9);
  // An unknown name is not added, although the target's stat is cached.
  cache().SetLinkTarget(0, kRootDirectoryId, "new", file_id_t(9));
  EXPECT_FALSE(LookupHits(1, "new"));
}

}  // namespace
}  // namespace norvane
