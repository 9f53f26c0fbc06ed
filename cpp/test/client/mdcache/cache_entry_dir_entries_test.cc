// The directory-entry knowledge of a cache entry: listing chunks by cursor, the name-to-id map
// and negative name records.

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "test/client/mdcache/cache_entry_fixture.h"

namespace norvane {
namespace {

// Helpers that turn the entry's output parameters into values a test can compare in one line. Time
// comes from the fixture's fake clock, so expiry is tested by advancing it, without waiting.
class CacheEntryDirEntriesTest : public CacheEntryTest {
 protected:
  // A readdir response with children `first_id`, `first_id` + 1, ... named "n<id>".
  static pbrpc::ReaddirResponse Response(int64_t first_id, int count, const std::string& next) {
    pbrpc::ReaddirResponse response;
    for (int i = 0; i < count; ++i) {
      pbrpc::DirectoryEntry* entry = response.add_entries();
      entry->set_name("n" + std::to_string(first_id + i));
      entry->mutable_stbuf()->set_file_id(first_id + i);
      // The version derives from the first id, so all entries of a response share it: a response
      // starting at 20 gives 2 throughout.
      entry->set_snapshot_version(first_id % 3);
    }
    // An unset cursor marks the last chunk of a listing; the entry counts as complete once such a
    // chunk is stored.
    if (!next.empty()) {
      response.set_iteration_cursor(next);
    }
    return response;
  }

  // The names of the chunk under `cursor`, or nullopt-like {"<miss>"} when it is not served. The
  // chunk expires the time to live after it was stored: at `stored_ms`, or with the listing's
  // first chunk when negative.
  std::vector<std::string> Chunk(const std::string& cursor, std::string* next = nullptr,
                                 const std::string& user = "alice", int64_t stored_ms = -1) {
    DirEntriesChunk chunk;
    int64_t expiry = 0;
    bool found = false;
    entry_.GetDirEntries(user, kTtlMs, cursor, &chunk, &expiry, &found);
    if (!found) {
      return {"<miss>"};
    }
    // Checked on each hit, so a test that reads a chunk also tests its expiry. A chunk stored
    // later than the listing's first one needs its own stored_ms, or this comparison fails.
    EXPECT_EQ(expiry, (stored_ms < 0 ? entry_.dir_entries_time_ms() : stored_ms) + kTtlMs);
    if (next != nullptr) {
      *next = chunk.next_cursor;
    }
    std::vector<std::string> names;
    for (const DirEntryRecord& record : chunk.entries) {
      names.push_back(record.name);
    }
    return names;
  }

  struct LookupResult {
    file_id_t child;
    // Response produces versions 0 to 2, so -5 cannot be mistaken for one of them.
    int64_t snapshot_version = -5;
    bool known_missing = false;
  };
  // A missing name can show up in two ways. A complete listing sets known_missing, whereas a
  // negative name record makes LookupName throw, and that exception passes through this helper to
  // the test.
  LookupResult Lookup(const std::string& name, const std::string& user = "alice") {
    LookupResult result;
    entry_.LookupName(user, name, kTtlMs, kNegativeTtlMs, &result.snapshot_version, &result.child,
                      &result.known_missing);
    return result;
  }
};

using Names = std::vector<std::string>;
const Names kMiss = {"<miss>"};

TEST_F(CacheEntryDirEntriesTest, ListingIsServedChunkByChunkWithinTheTtl) {
  entry_.UpdateDirEntries("alice", "", Response(10, 2, "c1"));
  EXPECT_FALSE(entry_.dir_entries_complete());
  entry_.UpdateDirEntries("alice", "c1", Response(20, 1, ""));
  EXPECT_TRUE(entry_.dir_entries_complete());

  std::string next;
  EXPECT_EQ(Chunk("", &next), (Names{"n10", "n11"}));
  EXPECT_EQ(next, "c1");
  EXPECT_EQ(Chunk("c1", &next), (Names{"n20"}));
  EXPECT_EQ(next, "");
  // A cursor that was never stored is a miss, and so is a stored one when another user asks: the
  // listing answers only for the user it was read for.
  EXPECT_EQ(Chunk("c2"), kMiss);
  EXPECT_EQ(Chunk("", nullptr, "bob"), kMiss);

  // A middle chunk stored again: the listing no longer reaches the end.
  entry_.UpdateDirEntries("alice", "c1", Response(20, 1, "c2"));
  EXPECT_FALSE(entry_.dir_entries_complete());

  AdvanceMs(kTtlMs + 1);
  EXPECT_EQ(Chunk(""), kMiss);

  // A restart drops the chunks of the old listing.
  entry_.UpdateDirEntries("alice", "", Response(30, 1, ""));
  EXPECT_EQ(Chunk(""), (Names{"n30"}));
  EXPECT_EQ(Chunk("c1"), kMiss);
}

TEST_F(CacheEntryDirEntriesTest, AChunkIsFreshForTheTtlFromItsOwnAnswer) {
  // A listing that outlasts the time to live: what it read ahead stays served after its first
  // chunk expired, until something drops the listing.
  enum class Action { kNone, kCreate, kRemove, kInvalidate };
  const struct {
    const char* label;
    Action action;
  } cases[] = {
      {"untouched", Action::kNone},
      {"a name created", Action::kCreate},
      {"a name removed", Action::kRemove},
      {"invalidated", Action::kInvalidate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh entry separates the cases. The clock keeps running from one case to the next, which
    // does no harm because the checks use only ages.
    entry_ = LowlevelStatCacheEntry();
    entry_.UpdateDirEntries("alice", "", Response(10, 2, "c1"));
    AdvanceMs(kTtlMs - 100);
    entry_.UpdateDirEntries("alice", "c1", Response(20, 1, "c2"));
    const int64_t second_stored = GetClock()->GetSystemCoarseTimeMs();
    // The first chunk is now 100 ms past its time to live, while the second is just 200 ms old.
    // This gap is what the cases examine.
    AdvanceMs(200);
    EXPECT_EQ(Chunk(""), kMiss);
    switch (c.action) {
      case Action::kNone:
        break;
      case Action::kCreate:
        entry_.AddDirEntry("alice", "created", FileStat(9999), kTtlMs, 1024);
        break;
      case Action::kRemove:
        entry_.RemoveDirEntry("n20", kTtlMs);
        break;
      case Action::kInvalidate:
        entry_.InvalidateDirEntries();
        break;
    }
    if (c.action != Action::kNone) {
      // Each change drops the whole listing, even a chunk that is still within its own time to
      // live, because its contents may no longer be right.
      EXPECT_EQ(Chunk("c1"), kMiss);
      continue;
    }
    std::string next;
    EXPECT_EQ(Chunk("c1", &next, "alice", second_stored), (Names{"n20"}));
    EXPECT_EQ(next, "c2");
    EXPECT_EQ(Chunk("c1", nullptr, "bob", second_stored), kMiss);
    // The second chunk reaches an age of 200 + kTtlMs - 100, which is 100 ms too old.
    AdvanceMs(kTtlMs - 100);
    EXPECT_EQ(Chunk("c1"), kMiss);
  }
}

// The listing is fresh and was read for this user, so the changed directory time is the sole
// reason for the miss, and the metric counts it. With the option off the same listing is served
// again, which shows that it was hidden and not dropped.
TEST_F(CacheEntryDirEntriesTest, RemoteCtimeChangeHidesTheListing) {
  Store(DirStat(10, kStartS));
  Store(DirStat(10, kStartS + 2));  // a lookup sees another host's change
  entry_.UpdateDirEntries("alice", "", Response(10, 1, ""));
  const int64_t before = lowlevelMetadataCacheCtimeInvalidatesDentries.Get();
  EXPECT_EQ(Chunk(""), kMiss);
  EXPECT_EQ(lowlevelMetadataCacheCtimeInvalidatesDentries.Get(), before + 1);
  improvedInterhostConsistency.Set(false);
  EXPECT_EQ(Chunk(""), (Names{"n10"}));
}

// Absence can be concluded only from a listing that reaches the end: "zz" is undecided after the
// first chunk and known missing after the last. The conclusion is tied to the user, since bob has
// no listing.
TEST_F(CacheEntryDirEntriesTest, CompleteListingAnswersNamesAndKnowsMissingOnes) {
  entry_.UpdateDirEntries("alice", "", Response(10, 2, "c1"));
  LookupResult result = Lookup("zz");
  EXPECT_FALSE(result.known_missing);  // the listing does not reach the end yet

  entry_.UpdateDirEntries("alice", "c1", Response(20, 1, ""));
  result = Lookup("n20");
  EXPECT_EQ(result.child, file_id_t(20));
  EXPECT_EQ(result.snapshot_version, 20 % 3);

  result = Lookup("zz");
  EXPECT_EQ(result.child, file_id_t(0));
  EXPECT_TRUE(result.known_missing);

  EXPECT_FALSE(Lookup("zz", "bob").known_missing);  // never listed for bob

  // At an age of exactly kNegativeTtlMs the listing stops proving absence but still answers for
  // names it contains, as the two kinds of answer have separate lifetimes.
  AdvanceMs(kNegativeTtlMs);
  EXPECT_FALSE(Lookup("zz").known_missing);
  EXPECT_EQ(Lookup("n20").child, file_id_t(20));  // the listing is still fresh
}

TEST_F(CacheEntryDirEntriesTest, NegativeNameIsCachedForTheNegativeTtl) {
  const int64_t before = lowlevelMetadataCacheEnoentCachedResponse.Get();
  entry_.AddNegativeName("alice", "gone");
  // One millisecond short of the limit the record still answers; one more, and at exactly
  // kNegativeTtlMs it has expired.
  AdvanceMs(kNegativeTtlMs - 1);
  try {
    // The cached answer arrives as an exception with ENOENT. The text "cached result"
    // distinguishes it from an error of another origin, and the metric rises by one.
    Lookup("gone");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
    EXPECT_STREQ(e.what(), "cached result");
  }
  EXPECT_EQ(lowlevelMetadataCacheEnoentCachedResponse.Get(), before + 1);

  AdvanceMs(1);
  EXPECT_NO_THROW(Lookup("gone"));

  // Created through this client: the record goes at once.
  SetFakeTimeMs(kStartMs);
  entry_.AddNegativeName("alice", "made");
  EXPECT_THROW(Lookup("made"), PosixErrorException);
  // Learning an id for the name has to clear the negative record, or the client would deny a file
  // it has just made until the record ran out.
  entry_.AddLookupEntry("alice", "made", file_id_t(77), nullptr);
  EXPECT_EQ(Lookup("made").child, file_id_t(77));

  // Found existing by a create: the record goes and the listing with it.
  entry_.UpdateDirEntries("alice", "", Response(10, 1, ""));
  entry_.AddNegativeName("alice", "raced");
  // A create found the name already there, so someone else made it. A stored listing without the
  // name would be just as wrong as the record, and both are dropped.
  entry_.ForgetNegativeName("raced");
  EXPECT_NO_THROW(Lookup("raced"));
  EXPECT_EQ(Chunk(""), kMiss);
}

// The map holds 100 names. Adding one more sheds 50 first, so 100 - 50 + 1 leaves 51. The name
// just added must survive, and the two rounds give it an even and then an odd id so that its
// survival does not hinge on that.
TEST_F(CacheEntryDirEntriesTest, HundredAndFirstLookupEntryShedsFiftyNames) {
  for (int64_t parity : {0, 1}) {
    SCOPED_TRACE(parity);
    LowlevelStatCacheEntry entry;
    for (int64_t i = 0; i < 100; ++i) {
      entry.AddLookupEntry("alice", "name" + std::to_string(i), file_id_t(1000 + i), nullptr);
    }
    ASSERT_EQ(entry.lookup_entry_count(), 100u);
    entry.AddLookupEntry("alice", "newest", file_id_t(2000 + parity), nullptr);
    EXPECT_EQ(entry.lookup_entry_count(), 51u);
    int64_t version = 0;
    file_id_t child;
    bool missing = false;
    entry.LookupName("alice", "newest", kTtlMs, kNegativeTtlMs, &version, &child, &missing);
    EXPECT_EQ(child, file_id_t(2000 + parity));
  }
}

// Adding a name that is already known keeps the first id, 5, and ignores 6. SetLinkTarget does
// replace it, but it does not create a name that is absent, so "b" still looks up as 0.
TEST_F(CacheEntryDirEntriesTest, KnownNamesKeepTheirIdAndFollowLinkTargets) {
  std::string parent_path = "untouched";
  entry_.AddLookupEntry("alice", "a", file_id_t(5), &parent_path);
  // The output string is written only once the entry knows its own path. After the UpdateStat
  // below it receives the parent path and name joined, "/top/dir".
  EXPECT_EQ(parent_path, "untouched");  // no path known yet
  entry_.AddLookupEntry("alice", "a", file_id_t(6), nullptr);
  EXPECT_EQ(Lookup("a").child, file_id_t(5));

  entry_.SetLinkTarget("a", file_id_t(7));
  entry_.SetLinkTarget("b", file_id_t(8));
  EXPECT_EQ(Lookup("a").child, file_id_t(7));
  EXPECT_EQ(Lookup("b").child, file_id_t(0));

  entry_.UpdateStat("vol", "alice", "dir", DirStat(10), file_id_t(1), false, 0, "/top", nullptr,
                    nullptr, false, false, false);
  entry_.AddLookupEntry("alice", "c", file_id_t(9), &parent_path);
  EXPECT_EQ(parent_path, "/top/dir");
}

TEST_F(CacheEntryDirEntriesTest, RemovingTheLastNameOfAnEmptyEntryAsksForErasure) {
  entry_.AddLookupEntry("alice", "a", file_id_t(5), nullptr);
  entry_.UpdateDirEntries("alice", "", Response(10, 1, ""));
  // Starts at -1 so that a test can tell whether the call wrote an id; for an unknown name it must
  // stay untouched.
  file_id_t removed(-1);
  bool erase = false;
  EXPECT_TRUE(entry_.RemoveLookupEntry("a", &removed, &erase));
  // The stored listing does not keep the entry alive: with the last name gone and no stat cached,
  // erasure is requested and the listing is dropped. A cached stat, as set further down, prevents
  // erasure.
  EXPECT_TRUE(erase);
  EXPECT_EQ(removed, file_id_t(5));
  EXPECT_EQ(Chunk(""), kMiss);

  removed = file_id_t(-1);
  EXPECT_TRUE(entry_.RemoveLookupEntry("unknown", &removed, &erase));
  EXPECT_EQ(removed, file_id_t(-1));

  // An entry with a cached stat is worth keeping.
  Store(DirStat(10));
  entry_.AddLookupEntry("alice", "b", file_id_t(6), nullptr);
  EXPECT_FALSE(entry_.RemoveLookupEntry("b", &removed, &erase));
  EXPECT_FALSE(erase);
}

TEST_F(CacheEntryDirEntriesTest, ForgettingTheLastNameOfAPathlessEntryAsksForErasure) {
  entry_.AddLookupEntry("alice", "a", file_id_t(5), nullptr);
  entry_.AddLookupEntry("alice", "b", file_id_t(6), nullptr);
  // Starts as true to show that the call writes false while another name remains.
  bool erase = true;
  EXPECT_FALSE(entry_.ForgetLookupEntry("a", &erase));
  EXPECT_FALSE(erase);
  EXPECT_TRUE(entry_.ForgetLookupEntry("b", &erase));
  EXPECT_TRUE(erase);

  entry_.UpdateStat("vol", "alice", "dir", DirStat(10), file_id_t(1), false, 0, "/", nullptr,
                    nullptr, false, false, false);
  // No names are left at this point, yet the entry now has a stat and a path, so erasure is not
  // requested.
  EXPECT_FALSE(entry_.ForgetLookupEntry("b", &erase));
}

// A created name is appended when the listing is one chunk with room under the limit of 1024, so 3
// entries become 4. A full chunk or a second chunk makes the place of the new name uncertain, and
// the listing is dropped instead of being served without it. The name map learns the name in each
// case.
TEST_F(CacheEntryDirEntriesTest, CreatedNamesAreAppendedOnlyToAGrowableSingleChunk) {
  struct Case {
    const char* label;
    int first_chunk_entries;
    bool second_chunk;
    bool appended;
  };
  const Case cases[] = {
      {"one short chunk", 3, false, true},
      {"one full chunk", 1024, false, false},
      {"two chunks", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    entry_ = LowlevelStatCacheEntry();
    entry_.UpdateDirEntries("alice", "",
                            Response(10, c.first_chunk_entries, c.second_chunk ? "c1" : ""));
    if (c.second_chunk) {
      entry_.UpdateDirEntries("alice", "c1", Response(5000, 1, ""));
    }
    entry_.AddDirEntry("alice", "created", FileStat(9999), kTtlMs, 1024);
    EXPECT_EQ(Lookup("created").child, file_id_t(9999));  // in the name map in any case
    const Names names = Chunk("");
    if (c.appended) {
      ASSERT_EQ(names.size(), static_cast<size_t>(c.first_chunk_entries + 1));
      EXPECT_EQ(names.back(), "created");
    } else {
      EXPECT_EQ(names, kMiss);
    }
  }
}

// The creation must leave the cached stat usable: the flags select the times to set, and the
// modification time moves from 100 to 200 while the entry still hits. The path handed out joins
// "/" and "dir" without doubling the slash.
TEST_F(CacheEntryDirEntriesTest, CreationUpdatesDirectoryTimesAndHandsOutItsPath) {
  entry_.UpdateStat("vol", "alice", "dir", DirStat(10, 100), file_id_t(1), false, 0, "/", nullptr,
                    nullptr, false, false, false);
  entry_.UpdateDirEntries("alice", "", Response(10, 1, ""));
  std::string path;
  entry_.AddDirEntryAndUpdateTimes("alice", "new", FileStat(11), kTtlMs, 200,
                                   pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, 1024, &path);
  EXPECT_EQ(path, "/dir");
  EXPECT_EQ(Chunk(""), (Names{"n10", "new"}));
  pbrpc::Stat copy;
  ASSERT_TRUE(Hits("alice", &copy));
  EXPECT_EQ(copy.posix_attrs().mtime_s(), 200);
}

TEST_F(CacheEntryDirEntriesTest, RemovedNamesLeaveASingleChunkAndDropLongerListings) {
  entry_.UpdateDirEntries("alice", "", Response(10, 3, ""));
  entry_.RemoveDirEntry("n11", kTtlMs);
  // Removing a name that the listing does not hold changes nothing, and the listing stays
  // complete.
  entry_.RemoveDirEntry("absent", kTtlMs);
  EXPECT_EQ(Chunk(""), (Names{"n10", "n12"}));
  EXPECT_TRUE(entry_.dir_entries_complete());

  entry_.UpdateDirEntries("alice", "", Response(10, 3, "c1"));
  entry_.UpdateDirEntries("alice", "c1", Response(20, 1, ""));
  // With two chunks the whole listing goes, although "n11" is in the first, and completeness is
  // withdrawn with it.
  entry_.RemoveDirEntry("n11", kTtlMs);
  EXPECT_EQ(Chunk(""), kMiss);
  EXPECT_FALSE(entry_.dir_entries_complete());
}

TEST_F(CacheEntryDirEntriesTest, NewDirectoryHasACompleteListingOfDotAndDotDot) {
  pbrpc::Stat parent = DirStat(1);
  parent.set_snapshot_version(0);
  pbrpc::Stat directory = DirStat(10);
  // A directory read that raced the creation stored its answer first.
  entry_.UpdateDirEntries("alice", "", Response(50, 2, "c1"));
  // Must replace the chunk stored by the racing read, not add to it: that answer has a further
  // cursor and would leave the listing incomplete. The new one holds "." with the directory's id
  // 10 and ".." with the parent's id 1.
  entry_.InitializeDirEntriesEmpty("alice", parent, directory);

  DirEntriesChunk chunk;
  int64_t expiry = 0;
  bool found = false;
  entry_.GetDirEntries("alice", kTtlMs, "", &chunk, &expiry, &found);
  ASSERT_TRUE(found);
  ASSERT_EQ(chunk.entries.size(), 2u);
  EXPECT_EQ(chunk.entries[0].name, ".");
  EXPECT_EQ(chunk.entries[0].file_id, file_id_t(10));
  EXPECT_EQ(chunk.entries[1].name, "..");
  EXPECT_EQ(chunk.entries[1].file_id, file_id_t(1));
  EXPECT_EQ(chunk.next_cursor, "");
  EXPECT_TRUE(entry_.dir_entries_complete());
  EXPECT_EQ(Chunk("c1"), kMiss);
  // Follows from completeness: a new directory can answer that a name is missing without having
  // been read.
  EXPECT_TRUE(Lookup("other").known_missing);
}

}  // namespace
}  // namespace norvane
