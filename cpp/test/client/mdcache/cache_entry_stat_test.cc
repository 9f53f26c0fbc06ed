// The stat state of a cache entry: stores, per-user reads, times, write responses, the
// interhost ctime check, invalidation, links, pins and the eviction test.

#include <errno.h>

#include <limits>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "test/client/mdcache/cache_entry_fixture.h"

namespace norvane {
namespace {

using CacheEntryStatTest = CacheEntryTest;

// The child's stat carries only a file id, with no times and no system attributes, which is enough
// for these tests to store a listing and read it back.
pbrpc::ReaddirResponse CompleteListing() {
  pbrpc::ReaddirResponse response;
  pbrpc::DirectoryEntry* entry = response.add_entries();
  entry->set_name("child");
  entry->mutable_stbuf()->set_file_id(20);
  return response;
}

// The directory's mtime decides whether a cached listing survives a store. MakeStat gives mtime,
// ctime and atime the same value, so going from 100 to 101 moves all three.
TEST_F(CacheEntryStatTest, NewerDirectoryMtimeInvalidatesTheListingOnce) {
  Store(DirStat(10, 100));
  entry_.UpdateDirEntries("alice", "", CompleteListing());
  // Each call reads the listing anew as alice, so the same question can be put before and after
  // every store.
  const auto listing_hits = [&] {
    DirEntriesChunk chunk;
    int64_t expiry = 0;
    bool found = false;
    entry_.GetDirEntries("alice", kTtlMs, "", &chunk, &expiry, &found);
    return found;
  };
  ASSERT_TRUE(listing_hits());
  // The metric is not part of the entry and other tests may have raised it, so the checks compare
  // against this starting value and not against zero.
  const int64_t before = lowlevelMetadataCacheMtimeInvalidatesDentries.Get();

  Store(DirStat(10, 101));
  EXPECT_EQ(lowlevelMetadataCacheMtimeInvalidatesDentries.Get(), before + 1);
  EXPECT_FALSE(listing_hits());
  EXPECT_FALSE(entry_.dir_entries_complete());

  // The same mtime a second time is not a newer one, so the metric must stay at one invalidation.
  Store(DirStat(10, 101));
  EXPECT_EQ(lowlevelMetadataCacheMtimeInvalidatesDentries.Get(), before + 1);

  // A stat requested without posix attributes does not judge the listing.
  entry_.UpdateDirEntries("alice", "", CompleteListing());
  // The first of the three closing flags marks the posix attributes as not requested. The stat
  // does hold mtime 102, newer than the 101 seen before, so the listing survives only if the flag
  // is honoured and the value ignored.
  entry_.UpdateStat("vol", "alice", "dir", DirStat(10, 102), file_id_t(1), false, 0, "", nullptr,
                    nullptr, true, false, false);
  EXPECT_TRUE(listing_hits());
  EXPECT_EQ(lowlevelMetadataCacheMtimeInvalidatesDentries.Get(), before + 1);
}

TEST_F(CacheEntryStatTest, StatsAreServedOnlyToUsersWhoReceivedThem) {
  Store(FileStat(10), "alice");
  EXPECT_TRUE(Hits("alice"));
  EXPECT_FALSE(Hits("bob"));

  // A store for bob adds him beside alice; it does not take the stat away from her.
  Store(FileStat(10), "bob");
  EXPECT_TRUE(Hits("alice"));
  EXPECT_TRUE(Hits("bob"));

  Store(FileStat(10), "bob", "file", 0, /*clear_other_users=*/true);
  EXPECT_FALSE(Hits("alice"));
  EXPECT_TRUE(Hits("bob"));
}

TEST_F(CacheEntryStatTest, StatsExpireAfterOneTtl) {
  Store(FileStat(10));
  // 7500 of the 10000 ms pass. The 2500 ms left are reported in whole seconds, rounded down to 2.
  AdvanceMs(kTtlMs - 2500);
  int32_t remaining = -1;
  pbrpc::Stat copy;
  bool found = false;
  entry_.GetStatCopy("alice", "vol", kTtlMs, &copy, false, false, false, &remaining, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(remaining, 2);
  EXPECT_EQ(copy.file_id(), 10);

  // The ttl is inclusive: at an age of exactly 10000 ms the stat is still served, and at 10001 ms
  // it is not.
  AdvanceMs(2500);
  EXPECT_TRUE(Hits());
  AdvanceMs(1);
  EXPECT_FALSE(Hits());
}

TEST_F(CacheEntryStatTest, ExcludedPartsAreNeitherRequiredNorCopied) {
  pbrpc::Stat stat = FileStat(10);
  stat.mutable_xattrs()->add_xattrs()->set_name("user.a");
  stat.mutable_acl()->add_entries()->set_principal("OWNER@");
  Store(stat);
  // At two ttls every part is stale, so a hit from here on can only come from parts that were not
  // asked for.
  AdvanceMs(2 * kTtlMs);

  pbrpc::Stat copy;
  bool found = false;
  // All parts excluded: any user, any age.
  entry_.GetStatCopy("mallory", "vol", kTtlMs, &copy, true, true, true, nullptr, &found);
  EXPECT_TRUE(found);
  EXPECT_FALSE(copy.has_posix_attrs());
  EXPECT_FALSE(copy.has_xattrs());
  EXPECT_FALSE(copy.has_acl());
  EXPECT_EQ(copy.file_id(), 10);

  // Only the stale attributes asked for: a miss.
  entry_.GetStatCopy("alice", "vol", kTtlMs, &copy, false, true, true, nullptr, &found);
  // The flag was still true from the read above, so this also checks that a miss writes false and
  // does not just leave the flag alone.
  EXPECT_FALSE(found);
}

// A read answers with the whole cached stat less the parts the reader excluded, and replaces
// whatever the reader's stat held before (readers reuse one stat for many reads).
TEST_F(CacheEntryStatTest, ServedCopyIsTheCachedStatLessTheExcludedParts) {
  pbrpc::Stat stat = FileStat(10);
  stat.set_snapshot_version(3);
  stat.mutable_posix_attrs()->set_owner("alice");
  stat.mutable_posix_attrs()->set_group("staff");
  stat.mutable_xattrs()->add_xattrs()->set_name("user.a");
  stat.mutable_acl()->add_entries()->set_principal("OWNER@");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Deprecated fields must come through a read as well. A copy made field by field from the
  // current layout would lose this one.
  stat.set_obsolete_dev(77);
  // What a previous read of another file left in the reader's stat.
  pbrpc::Stat previous = FileStat(11);
  // The leftovers include fields the cached stat never sets. Merging into the reader's stat would
  // keep the symlink target and leave user.b in the xattr list beside user.a; only a full
  // replacement passes.
  previous.mutable_posix_attrs()->set_symlink_target("elsewhere");
  previous.mutable_xattrs()->add_xattrs()->set_name("user.b");
  previous.mutable_acl()->add_entries()->set_principal("EVERYONE@");
  previous.set_obsolete_ino(5);
#pragma GCC diagnostic pop
  Store(stat);

  // The three low bits choose the excluded parts, so 0 to 7 covers every combination. For example
  // 5 is binary 101: posix attributes and acl are left out and the xattrs stay.
  for (int excluded = 0; excluded < 8; ++excluded) {
    const bool exclude_posix = (excluded & 1) != 0;
    const bool exclude_xattrs = (excluded & 2) != 0;
    const bool exclude_acl = (excluded & 4) != 0;
    SCOPED_TRACE(excluded);
    pbrpc::Stat expected = stat;
    if (exclude_posix) expected.clear_posix_attrs();
    if (exclude_xattrs) expected.clear_xattrs();
    if (exclude_acl) expected.clear_acl();
    // Each round starts from the leftovers again, since the read of the round before has
    // overwritten its own copy.
    pbrpc::Stat copy = previous;
    bool found = false;
    entry_.GetStatCopy("alice", "vol", kTtlMs, &copy, exclude_posix, exclude_xattrs, exclude_acl,
                       nullptr, &found);
    ASSERT_TRUE(found);
    // Equals also compares field presence, so an excluded part that came back as an empty message
    // would fail here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy, expected))
        << copy.ShortDebugString();
  }
}

// Reads by users who were never given the stat, whatever they ask for, leave no record behind:
// a cached entry does not grow with every user who looks at it.
TEST_F(CacheEntryStatTest, ReadersNeverGivenTheStatLeaveNoRecord) {
  Store(FileStat(10), "alice");
  struct Case {
    const char* user;
    bool exclude_posix, exclude_xattrs, exclude_acl;
    bool hits;
  };
  // Bob asks for everything, while carol, dave and erin each ask for a single part: posix
  // attributes, xattrs and acl in that order. Any one part is enough to need a record of the user.
  const Case cases[] = {
      {"bob", false, false, false, false},
      {"carol", false, true, true, false},
      {"dave", true, false, true, false},
      {"erin", true, true, false, false},
      {"mallory", true, true, true, true},  // nothing asked for: served to anyone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    pbrpc::Stat copy;
    // Starts as the opposite of the expected answer, so a call that never writes the flag fails.
    bool found = !c.hits;
    entry_.GetStatCopy(c.user, "vol", kTtlMs, &copy, c.exclude_posix, c.exclude_xattrs,
                       c.exclude_acl, nullptr, &found);
    EXPECT_EQ(found, c.hits);
    // The mask is met by any one of its bits, so 0xff asks whether the user has any part at all.
    EXPECT_FALSE(entry_.HasUserParts(c.user, 0xff));
  }
  EXPECT_EQ(entry_.user_record_count(), 1u);
  EXPECT_TRUE(Hits("alice"));
}

// Several users and links, with the first ones removed: every user keeps what it was given and
// every link is still handed out.
TEST_F(CacheEntryStatTest, ManyUsersAndLinksSurviveTheFirstOnesGoing) {
  for (const char* user : {"alice", "bob", "carol"}) {
    Store(FileStat(10), user, std::string("name_") + user);
  }
  // Drops the records of alice and carol but not the links their stores added: users and links
  // have separate lifetimes.
  Store(FileStat(10), "bob", "name_bob", 0, /*clear_other_users=*/true);
  EXPECT_EQ(entry_.user_record_count(), 1u);
  // These two join after the removal, which checks that new records neither disturb bob's nor
  // bring back the cleared ones.
  Store(FileStat(10), "dave", "name_dave");
  Store(FileStat(10), "erin", "name_erin");
  for (const char* user : {"bob", "dave", "erin"}) {
    EXPECT_TRUE(Hits(user)) << user;
  }
  EXPECT_FALSE(Hits("alice"));
  EXPECT_FALSE(Hits("carol"));
  EXPECT_EQ(entry_.user_record_count(), 3u);

  CacheLinkSet links;
  entry_.GetLinks(&links);
  // All five names are expected, including those of the cleared users. Bob's was stored twice and
  // appears once.
  const CacheLinkSet expected = {{file_id_t(1), "name_alice"}, {file_id_t(1), "name_bob"},
                                 {file_id_t(1), "name_carol"}, {file_id_t(1), "name_dave"},
                                 {file_id_t(1), "name_erin"}};
  EXPECT_EQ(links, expected);
  file_id_t parent(0);
  std::string name;
  entry_.GetAnyLink(&parent, &name);
  EXPECT_EQ(parent, file_id_t(1));
  EXPECT_EQ(name, "name_alice");  // the first link stays the one handed out
}

TEST_F(CacheEntryStatTest, StatWithoutPosixAttributesIsServedAsEmptyAttributes) {
  pbrpc::Stat stat;
  stat.set_file_id(10);
  // Setting the field, even to 0, makes the system attributes present. Without them the store
  // would throw, as the EIO test below shows.
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  entry_.UpdateStat("vol", "alice", "file", stat, file_id_t(1), false, 0, "", nullptr, nullptr,
                    true, false, false);
  pbrpc::Stat copy;
  ASSERT_TRUE(Hits("alice", &copy));
  EXPECT_TRUE(copy.has_posix_attrs());
  // A size of zero means no attribute is set: the reader gets a present but empty message, not
  // made-up values.
  EXPECT_EQ(copy.posix_attrs().ByteSizeLong(), 0u);
}

TEST_F(CacheEntryStatTest, StatWithoutSystemAttributesFailsWithEioAndChangesNothing) {
  Store(FileStat(10), "alice", "first");
  // Taken before the failing store, so the final check shows that neither the failure nor the miss
  // counts as a use.
  const uint32_t uses = entry_.use_count();
  pbrpc::Stat incomplete = FileStat(11);
  incomplete.clear_system_attrs();

  try {
    Store(incomplete, "bob", "second");
    // Reached only if the store returned normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    const std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(what.rfind("Mandatory attributes missing vol ", 0), 0u) << what;
    EXPECT_NE(what.find("file_id: 11"), std::string::npos) << what;
  }
  pbrpc::Stat copy;
  EXPECT_TRUE(Hits("alice", &copy));
  EXPECT_EQ(copy.file_id(), 10);
  EXPECT_FALSE(Hits("bob"));
  // The name would be "second" if the store had touched the entry before checking the stat.
  EXPECT_EQ(entry_.name(), "first");
  EXPECT_EQ(entry_.use_count(), uses + 1);  // only the read above counted
}

TEST_F(CacheEntryStatTest, RemoteCtimeChangeHidesTheStatForOneTtl) {
  improvedInterhostConsistency.Set(true);
  Store(FileStat(10, kStartS));  // known ctime = kStartS s
  ASSERT_TRUE(Hits());

  // A lookup brings a ctime 2 s newer that this client did not cause.
  const int64_t before = lowlevelMetadataCacheCtimeInvalidatesStat.Get();
  // The default setattrs of 0 marks this as a lookup. That is what makes the newer ctime count as
  // somebody else's change.
  Store(FileStat(10, kStartS + 2));
  EXPECT_FALSE(Hits());
  EXPECT_EQ(lowlevelMetadataCacheCtimeInvalidatesStat.Get(), before + 1);

  // The stat is hidden and not dropped: the option is consulted on each read, so turning it off
  // serves the same stat again without a new store.
  improvedInterhostConsistency.Set(false);
  EXPECT_TRUE(Hits());
  improvedInterhostConsistency.Set(true);

  // Once the change is older than one ttl a fresh store of it is served again.
  SetFakeTimeMs((kStartS + 2) * 1000 + kTtlMs);
  Store(FileStat(10, kStartS + 2));
  EXPECT_TRUE(Hits());

  // A stat of this client's own change moves the known ctime forward.
  Store(FileStat(10, kStartS + 12), "alice", "file", pbrpc::SETATTR_MODE);
  EXPECT_TRUE(Hits());
  // The clock also stands at kStartS + 12, so this ctime has an age of zero. Had it come from a
  // lookup it would look like a fresh remote change; the setattr flag makes it the known ctime
  // instead.
  EXPECT_EQ(entry_.known_ctime_ms(), (kStartS + 12) * 1000);
}

TEST_F(CacheEntryStatTest, UpdateTimesNeverMovesTimesBackwards) {
  Store(FileStat(10, 500));
  // Xattrs and acl are excluded because UpdateTimes is expected to renew the posix attributes
  // only, and the other parts may be stale by the time of the read.
  const auto attributes = [&](pbrpc::Stat* copy) {
    bool found = false;
    entry_.GetStatCopy("alice", "vol", kTtlMs, copy, false, true, true, nullptr, &found);
    return found;
  };
  AdvanceMs(kTtlMs);  // about to expire
  entry_.UpdateTimes(400, pbrpc::SETATTR_MTIME);
  pbrpc::Stat copy;
  // The stat is now 15000 ms old, past its ttl. The hit below shows that UpdateTimes renewed it
  // although 400 was too old to replace the mtime of 500.
  AdvanceMs(kTtlMs / 2);
  ASSERT_TRUE(attributes(&copy));  // refreshed
  EXPECT_EQ(copy.posix_attrs().mtime_s(), 500);

  // The flags choose which times move: atime and ctime go to 600, while mtime, not named, stays at
  // 500.
  entry_.UpdateTimes(600, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_CTIME);
  ASSERT_TRUE(attributes(&copy));
  EXPECT_EQ(copy.posix_attrs().atime_s(), 600);
  EXPECT_EQ(copy.posix_attrs().mtime_s(), 500);
  EXPECT_EQ(copy.posix_attrs().ctime_s(), 600);
  EXPECT_EQ(entry_.known_ctime_ms(), 600000);
}

TEST_F(CacheEntryStatTest, WriteResponsesAreMergedIntoLaterReads) {
  Store(FileStat(10, 500));
  AdvanceMs(2 * kTtlMs);
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(5000);
  response.set_truncate_epoch(1);
  // The write time is in nanoseconds and the stat holds seconds, so this becomes 900.
  entry_.AbsorbWriteResponse(response, 900 * 1000000000LL, kTtlMs);
  EXPECT_FALSE(Hits());  // stale attributes are left alone

  Store(FileStat(10, 500));  // a lookup: the pending write time stays
  pbrpc::Stat copy;
  ASSERT_TRUE(Hits("alice", &copy));
  // The stored stat says 100 bytes at truncate epoch 1. The write response reported 5000 at the
  // same epoch, and the larger size wins over the looked-up one.
  EXPECT_EQ(copy.posix_attrs().size(), 5000);
  EXPECT_EQ(copy.posix_attrs().mtime_s(), 900);

  // A response to a setattr is authoritative for the times, so mtime falls back to 500. The size
  // learned from the write is kept.
  Store(FileStat(10, 500), "alice", "file", pbrpc::SETATTR_MODE);  // drops the write time
  ASSERT_TRUE(Hits("alice", &copy));
  EXPECT_EQ(copy.posix_attrs().size(), 5000);
  EXPECT_EQ(copy.posix_attrs().mtime_s(), 500);
}

TEST_F(CacheEntryStatTest, WriteResponseMovesFreshTimesWithoutExtendingThem) {
  Store(FileStat(10, 500));
  AdvanceMs(kTtlMs - 1);
  pbrpc::OSDWriteResponse response;
  // This response has no size, so only the write time can matter. The extra 5 ns are cut off in
  // the conversion to 700 s.
  entry_.AbsorbWriteResponse(response, 700 * 1000000000LL + 5, kTtlMs);
  pbrpc::Stat copy;
  ASSERT_TRUE(Hits("alice", &copy));
  EXPECT_EQ(copy.posix_attrs().mtime_s(), 700);
  EXPECT_EQ(copy.posix_attrs().ctime_s(), 700);
  // The age is now ttl + 1 ms. A write response that renewed the attributes, as UpdateTimes does,
  // would still give a hit here.
  AdvanceMs(2);
  EXPECT_FALSE(Hits());
}

TEST_F(CacheEntryStatTest, PathsFollowTheParentPath) {
  struct Case {
    const char* name;
    const char* parent_path;
    int64_t file_id;
    const char* expected_path;
  };
  // A parent of "/" must not give "//a". File id 1 with no name is the root and gets "/" without a
  // parent path, while any other file without one has no known path.
  const Case cases[] = {
      {"a", "/", 10, "/a"},
      {"b", "/dir", 10, "/dir/b"},
      {"", "", 1, "/"},
      {"c", "", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new entry for each case keeps a path from an earlier case from showing up in the next.
    LowlevelStatCacheEntry entry;
    std::string out_path = "untouched";
    std::string out_name;
    entry.UpdateStat("vol", "alice", c.name, FileStat(c.file_id), file_id_t(0), false, 0,
                     c.parent_path, &out_path, &out_name, false, false, false);
    EXPECT_EQ(entry.path(), c.expected_path);
    // With no known path the caller's string is left as it was, whereas the name is written even
    // when it is empty.
    EXPECT_EQ(out_path, *c.expected_path != '\0' ? c.expected_path : "untouched");
    EXPECT_EQ(out_name, c.name);
  }
}

TEST_F(CacheEntryStatTest, InvalidateKeepsLinksButServesNothing) {
  entry_.UpdateStat("vol", "alice", "a", FileStat(10), file_id_t(1), false, 0, "", nullptr, nullptr,
                    false, false, false);
  entry_.UpdateStat("vol", "alice", "b", FileStat(10), file_id_t(2), false, 0, "", nullptr, nullptr,
                    false, false, false);
  // Gives alice a cached grant, so the refusal after Invalidate shows that grants are dropped and
  // not merely absent.
  entry_.RecordAccessGranted("alice", pbrpc::ACCESS_FLAGS_R_OK);

  CacheLinkSet handed_out;
  entry_.Invalidate(&handed_out);
  const CacheLinkSet expected = {{file_id_t(1), "a"}, {file_id_t(2), "b"}};
  EXPECT_EQ(handed_out, expected);
  CacheLinkSet links;
  entry_.GetLinks(&links);
  EXPECT_EQ(links, expected);

  EXPECT_FALSE(Hits());
  pbrpc::Stat copy;
  bool found = false;
  entry_.GetStatCopy("alice", "vol", kTtlMs, &copy, true, true, true, nullptr, &found);
  EXPECT_TRUE(found);  // the stat itself stays for id-only reads
  bool granted = true;
  // Even the plain existence check is refused, although the stat is still there for id-only reads.
  // Starting from true shows that the call writes its answer.
  entry_.IsAccessGranted("alice", kTtlMs, pbrpc::ACCESS_FLAGS_F_OK, &granted);
  EXPECT_FALSE(granted);
  // -1 stands for no known ctime; the stores above had set it.
  EXPECT_EQ(entry_.known_ctime_ms(), -1);
}

TEST_F(CacheEntryStatTest, AnyLinkAndFormattedLinks) {
  // Arbitrary starting values show that an entry without links overwrites both outputs with 0 and
  // an empty name.
  file_id_t parent(99);
  std::string name = "x";
  entry_.GetAnyLink(&parent, &name);
  EXPECT_EQ(parent, file_id_t(0));
  EXPECT_EQ(name, "");

  // A link with parent 0, meaning the parent is unknown, is still handed out while it is the only
  // one.
  entry_.UpdateStat("vol", "alice", "n", FileStat(10), file_id_t(0), false, 0, "", nullptr, nullptr,
                    false, false, false);
  entry_.GetAnyLink(&parent, &name);
  EXPECT_EQ(parent, file_id_t(0));
  EXPECT_EQ(name, "n");

  entry_.UpdateStat("vol", "alice", "m", FileStat(10), file_id_t(5), false, 0, "", nullptr, nullptr,
                    false, false, false);
  // A link with a known parent takes over from one without. Between links with known parents the
  // first one stays, as the test with many users checks.
  entry_.GetAnyLink(&parent, &name);
  EXPECT_EQ(parent, file_id_t(5));
  EXPECT_EQ(name, "m");

  EXPECT_EQ(LowlevelStatCacheEntry::FormatLink(file_id_t(5), "m"), "5:m");
  // A missing name still shows the parent, but a missing parent hides the name as well.
  EXPECT_EQ(LowlevelStatCacheEntry::FormatLink(file_id_t(5), ""), "5:unknown_name");
  EXPECT_EQ(LowlevelStatCacheEntry::FormatLink(file_id_t(0), "m"), "unknown_parent_id");
}

TEST_F(CacheEntryStatTest, DecrementNlinksReportsTheLastLink) {
  bool zero = false;
  EXPECT_FALSE(entry_.DecrementNlinks(&zero));  // nothing cached

  Store(FileStat(10));  // nlinks 1
  EXPECT_TRUE(entry_.DecrementNlinks(&zero));
  EXPECT_TRUE(zero);
  // The count goes from 0 to -1. Only the step that lands exactly on zero is reported, so the last
  // link cannot be reported twice.
  EXPECT_FALSE(entry_.DecrementNlinks(&zero));
  EXPECT_FALSE(zero);
  pbrpc::Stat copy;
  ASSERT_TRUE(Hits("alice", &copy));
  EXPECT_EQ(copy.posix_attrs().nlinks(), -1);
}

TEST_F(CacheEntryStatTest, NewerVersionPinsTheEntryOnce) {
  const int64_t pinned = lowlevelMetadataCachePinnedEntries.Get();
  entry_.InvalidateAndSetNewerVersion(nullptr, file_id_t(20));
  // The second call replaces version 20 by 30 but must not raise the gauge again, or one Unpin
  // could not bring it back down.
  entry_.InvalidateAndSetNewerVersion(nullptr, file_id_t(30));
  EXPECT_EQ(lowlevelMetadataCachePinnedEntries.Get(), pinned + 1);
  file_id_t newer;
  entry_.GetNewerVersion(&newer);
  EXPECT_EQ(newer, file_id_t(30));

  // Pinned: kept by every pass, whatever its age and use.
  EXPECT_FALSE(
      entry_.ShouldEvict(500, kStartMs + 1, kStartMs + 100 * kTtlMs, kTtlMs, kNegativeTtlMs));

  entry_.Unpin();
  // A repeated Unpin must leave the gauge alone; otherwise it would drop below its starting value.
  entry_.Unpin();
  EXPECT_EQ(lowlevelMetadataCachePinnedEntries.Get(), pinned);
  entry_.GetNewerVersion(&newer);
  // -1 is the answer when no newer version is set.
  EXPECT_EQ(newer, file_id_t(-1));
}

TEST_F(CacheEntryStatTest, EvictionTestCapsAndDecaysTheUseCount) {
  Store(FileStat(10));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(Hits());
  }
  ASSERT_GT(entry_.use_count(), 1000u);
  // With threshold and cut-off at 0 the entry cannot count as cold, and at kStartMs nothing has
  // expired, so these passes change only the use count.
  EXPECT_FALSE(entry_.ShouldEvict(0, 0, kStartMs, kTtlMs, kNegativeTtlMs));
  // The count is cut to 500 and then loses 10, and the next pass takes it to 480. The order
  // matters: decaying first would leave 500.
  EXPECT_EQ(entry_.use_count(), 490u);
  EXPECT_FALSE(entry_.ShouldEvict(0, 0, kStartMs, kTtlMs, kNegativeTtlMs));
  EXPECT_EQ(entry_.use_count(), 480u);

  // Cold: older than the cut-off and used less than the threshold.
  EXPECT_FALSE(entry_.ShouldEvict(480, kStartMs + 1, kStartMs, kTtlMs, kNegativeTtlMs));
  // Use is compared before the decay. The pass above saw 480, not below 480, and then left 470;
  // this pass finds 470 below 471 and evicts.
  EXPECT_TRUE(entry_.ShouldEvict(471, kStartMs + 1, kStartMs, kTtlMs, kNegativeTtlMs));
}

TEST_F(CacheEntryStatTest, FreshNegativeRecordKeepsAnExpiredEntry) {
  Store(DirStat(10));
  AdvanceMs(kTtlMs - 1);
  entry_.AddNegativeName("alice", "missing");
  // The stat is 10001 ms old here and has expired, but the negative record, added at 9999 ms, is
  // only 2 ms old. One negative ttl later it is 10002 ms old and nothing fresh is left. The time
  // is passed in, so the clock need not move.
  const int64_t later = kStartMs + kTtlMs + 1;
  EXPECT_FALSE(entry_.ShouldEvict(0, 0, later, kTtlMs, kNegativeTtlMs));
  EXPECT_TRUE(entry_.ShouldEvict(0, 0, later + kNegativeTtlMs, kTtlMs, kNegativeTtlMs));
}

TEST_F(CacheEntryStatTest, ExtremeValuesFromTheServiceAreClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The time is in seconds while the known ctime is in milliseconds. Multiplying this value by
  // 1000 would overflow, so the result has to stop at the int64 maximum.
  pbrpc::Stat stat = DirStat(10, kMax);
  stat.mutable_posix_attrs()->set_nlinks(std::numeric_limits<int32_t>::min());
  Store(stat, "alice", "file", pbrpc::SETATTR_MODE);
  EXPECT_EQ(entry_.known_ctime_ms(), kMax);
  Store(DirStat(10, kMin));
  EXPECT_EQ(entry_.known_ctime_ms(), kMax);

  // Adding or subtracting such ttls can overflow a signed integer, which is undefined behaviour in
  // C++. The loop mainly drives the age calculations through these values.
  for (int64_t ttl : {kMax, kMin, int64_t{0}}) {
    SCOPED_TRACE(ttl);
    pbrpc::Stat copy;
    bool found = false;
    int32_t remaining = 0;
    entry_.GetStatCopy("alice", "vol", ttl, &copy, false, false, false, &remaining, &found);
    bool granted = false;
    entry_.IsAccessGranted("alice", ttl, pbrpc::ACCESS_FLAGS_R_OK, &granted);
    // The known ctime is already the maximum, so the same value is not newer, whatever the ttl.
    EXPECT_FALSE(entry_.CtimeChangedRemotely(kMax, ttl));
    entry_.ShouldEvict(0, kMin, kMax, ttl, ttl);
  }
  entry_.UpdateTimes(kMax, pbrpc::SETATTR_CTIME);
  EXPECT_EQ(entry_.known_ctime_ms(), kMax);
  // One less than the int32 minimum does not fit, so the decrement must cope with it and must not
  // report a last link.
  Store(stat);  // nlinks at the int32 minimum
  bool zero = true;
  EXPECT_FALSE(entry_.DecrementNlinks(&zero));
}

TEST_F(CacheEntryStatTest, FreshnessQueriesLookAtPartsAndUsers) {
  EXPECT_FALSE(entry_.IsStatFresh(kTtlMs));
  pbrpc::Stat stat = FileStat(10);
  entry_.UpdateStat("vol", "alice", "file", stat, file_id_t(1), false, 0, "", nullptr, nullptr,
                    false, true, false);
  EXPECT_TRUE(entry_.IsStatFreshFor("alice", kTtlMs));
  EXPECT_FALSE(entry_.IsStatFreshFor("bob", kTtlMs));
  // The second closing flag of the store marked the xattrs as not requested, so they are unknown
  // and not fresh.
  EXPECT_FALSE(entry_.AreXAttrsFresh(kTtlMs));
  // The acl was requested and the stat had none. That is knowledge too: its absence is cached and
  // fresh.
  EXPECT_TRUE(entry_.IsAclFreshFor("alice", kTtlMs));
  // One matching bit is enough: alice has the acl part but not the xattrs part, as the next check
  // shows.
  EXPECT_TRUE(entry_.HasUserParts(
      "alice", LowlevelStatCacheEntry::kUserPartXAttrs | LowlevelStatCacheEntry::kUserPartAcl));
  EXPECT_FALSE(entry_.HasUserParts("alice", LowlevelStatCacheEntry::kUserPartXAttrs));
  EXPECT_FALSE(entry_.HasUserParts("bob", LowlevelStatCacheEntry::kUserPartStat));
}

}  // namespace
}  // namespace norvane
