#include "client/posix/cached_directory_entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/posix/listing_memory.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "test/client/log/logged_messages.h"

namespace norvane::testing {
namespace {

// A directory in chunks of fixed size: chunk k begins at cursor "c<k>" ("" for the first) and
// holds the names e<first>.. ; every fetch and prefetch is recorded.
class ChunkedDirectory {
 public:
  ChunkedDirectory(int entries, int chunk_size) : entries_(entries), chunk_size_(chunk_size) {}

  CachedDirectoryEntries::FetchHelper Fetcher() {
    return [this](const std::string& cursor, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                  std::map<std::string, std::string>*) {
      fetched.push_back(cursor);
      if (fail_next) {
        fail_next = false;
        throw std::runtime_error("service down");
      }
      if (!refused_cursor.empty() && cursor == refused_cursor) {
        refused_cursor.clear();
        throw PosixErrorException("cursor no longer valid", EINVAL);
      }
      const int index = cursor.empty() ? 0 : std::stoi(cursor.substr(1));
      auto result = std::make_unique<CachedDirectoryEntriesChunk>();
      for (int i = index * chunk_size_; i < std::min(entries_, (index + 1) * chunk_size_); ++i) {
        pbrpc::DirectoryEntry entry;
        entry.set_name("e" + std::to_string(i));
        entry.mutable_stbuf()->set_file_id(100 + i);
        entry.mutable_stbuf()->mutable_posix_attrs()->set_mode(0100644);
        result->entries.emplace_back(std::move(entry), 1000);
      }
      if ((index + 1) * chunk_size_ < entries_) {
        result->continuation_name = "c" + std::to_string(index + 1);
      }
      result->validity_time_ms = validity_time_ms;
      *chunk = std::move(result);
    };
  }
  CachedDirectoryEntries::PrefetchHelper Prefetcher() {
    return [this](const std::string& current, const std::string& next) {
      prefetched.emplace_back(current, next);
    };
  }

  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, std::string>> prefetched;
  bool fail_next = false;
  // The next fetch of this cursor is refused with an errno.
  std::string refused_cursor;
  // Until when the chunks may be served again (0: never).
  int64_t validity_time_ms = 0;

 private:
  const int entries_;
  const int chunk_size_;
};

void ConvertStat(const std::string&, const pbrpc::Stat& stat, struct stat* out) {
  out->st_ino = static_cast<ino_t>(stat.file_id());
  out->st_mode = static_cast<mode_t>(stat.posix_attrs().mode());
}

// A filler that takes up to `room` entries and records (name, offset).
struct Taker {
  int room = 1000;
  std::vector<std::pair<std::string, int64_t>> taken;

  DirectoryFillHelper Filler() {
    return [this](const char* name, const char*, struct stat*, const pbrpc::AccessControlList*,
                  int64_t, int64_t offset, int64_t, int64_t) {
      if (room == 0) return false;
      --room;
      taken.emplace_back(name, offset);
      return true;
    };
  }
};

int Fill(CachedDirectoryEntries* listing, int64_t offset, Taker* taker, bool* eof) {
  *eof = false;
  return listing->FillBuffer(ConvertStat, offset, taker->Filler(), false, "", eof);
}

// The one entry at `offset` that a fill hands out (none at the end of the listing).
std::vector<std::pair<std::string, int64_t>> FillOne(CachedDirectoryEntries* listing,
                                                     int64_t offset, bool* eof) {
  Taker taker;
  taker.room = 1;
  Fill(listing, offset, &taker, eof);
  return taker.taken;
}

TEST(CachedDirectoryEntriesTest, ARefusedEntryIsHandedOutAgainAndOffsetsCrossChunks) {
  ChunkedDirectory directory(7, 3);
  CachedDirectoryEntries listing(directory.Fetcher(), directory.Prefetcher(), "volume");
  bool eof = true;
  Taker refuses;
  refuses.room = 0;
  EXPECT_EQ(Fill(&listing, 0, &refuses, &eof), 0);
  EXPECT_FALSE(eof);
  EXPECT_TRUE(refuses.taken.empty());

  Taker two;
  two.room = 2;
  Fill(&listing, 0, &two, &eof);
  ASSERT_EQ(two.taken.size(), 2u);
  EXPECT_EQ(two.taken[0], std::make_pair(std::string("e0"), int64_t{0}));
  EXPECT_EQ(two.taken[1], std::make_pair(std::string("e1"), int64_t{1}));
  EXPECT_FALSE(eof);

  // Inside the current chunk: no fetch. Beyond it: the following chunks, offsets continued.
  const size_t fetches = directory.fetched.size();
  Taker rest;
  Fill(&listing, 2, &rest, &eof);
  EXPECT_TRUE(eof);
  ASSERT_EQ(rest.taken.size(), 5u);
  for (size_t i = 0; i < rest.taken.size(); ++i) {
    EXPECT_EQ(rest.taken[i].first, "e" + std::to_string(i + 2));
    EXPECT_EQ(rest.taken[i].second, static_cast<int64_t>(i + 2));
  }
  EXPECT_EQ(directory.fetched.size(), fetches + 2);
  EXPECT_EQ(directory.fetched.back(), "c2");

  // Past the end: end of listing and nothing more.
  Taker none;
  Fill(&listing, 7, &none, &eof);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(none.taken.empty());

  // Offset 0 after a later chunk restarts from the empty cursor.
  Taker again;
  again.room = 1;
  Fill(&listing, 0, &again, &eof);
  EXPECT_EQ(directory.fetched.back(), "");
  ASSERT_EQ(again.taken.size(), 1u);
  EXPECT_EQ(again.taken[0].first, "e0");
}

// One call of a caller that opens a listing per call and resumes it by offset, as the NFS bridge
// does per READDIR: opendir, a fill from `offset` of up to `room` entries, releasedir.
std::vector<std::pair<std::string, int64_t>> ListOnce(ChunkedDirectory* directory,
                                                     ListingMemory* memory,
                                                     const std::string& user, int64_t offset,
                                                     int room, bool* eof) {
  CachedDirectoryEntries listing(directory->Fetcher(), directory->Prefetcher(), "",
                                 memory->ForListing("volume", 7, user));
  Taker taker;
  taker.room = room;
  Fill(&listing, offset, &taker, eof);
  listing.Park();
  return taker.taken;
}

std::shared_ptr<ListingMemory> NewMemory() {
  return std::make_shared<ListingMemory>(ListingMemory::Limits());
}

TEST(CachedDirectoryEntriesTest, ListingsResumedByOffsetFetchEveryChunkOnce) {
  // 100 entries in chunks of 10, read 3 at a time by a new listing per call: every chunk is
  // fetched once (a call that resumes inside a parked chunk fetches nothing), where starting
  // again from the empty cursor fetched the square of the chunks.
  ChunkedDirectory directory(100, 10);
  directory.validity_time_ms = GetClock()->GetSystemCoarseTimeMs() + 600000;
  const std::shared_ptr<ListingMemory> memory = NewMemory();
  bool eof = false;
  int64_t offset = 0;
  while (!eof) {
    const auto taken = ListOnce(&directory, memory.get(), "alice", offset, 3, &eof);
    for (size_t i = 0; i < taken.size(); ++i) {
      ASSERT_EQ(taken[i], std::make_pair("e" + std::to_string(offset + i), offset + int64_t(i)));
    }
    offset += static_cast<int64_t>(taken.size());
  }
  EXPECT_EQ(offset, 100);
  std::vector<std::string> expected = {""};
  for (int chunk = 1; chunk < 10; ++chunk) expected.push_back("c" + std::to_string(chunk));
  EXPECT_EQ(directory.fetched, expected);
  EXPECT_EQ(memory->chunk_starts("volume", 7), 9u);

  // Offset 0 is a new listing: the directory as it is now, from the empty cursor.
  ListOnce(&directory, memory.get(), "alice", 0, 1, &eof);
  EXPECT_EQ(directory.fetched.back(), "");
}

TEST(CachedDirectoryEntriesTest, WithoutAParkedChunkAListingFetchesFromTheNearestKnownStart) {
  ChunkedDirectory directory(50, 10);
  directory.validity_time_ms = GetClock()->GetSystemCoarseTimeMs() + 600000;
  const std::shared_ptr<ListingMemory> memory = NewMemory();
  bool eof = false;
  ListOnce(&directory, memory.get(), "alice", 0, 50, &eof);  // records c1..c4
  ASSERT_TRUE(eof);

  // Another caller: alice's parked chunk is not his, the chunk starts are everyone's.
  directory.fetched.clear();
  auto taken = ListOnce(&directory, memory.get(), "bob", 37, 2, &eof);
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"c3"}));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("e37"), int64_t{37}));

  // A chunk that may not be served again is not taken over, though it was parked: the
  // listing fetches it again at its start.
  directory.validity_time_ms = 0;
  directory.fetched.clear();
  ListOnce(&directory, memory.get(), "carol", 12, 1, &eof);
  taken = ListOnce(&directory, memory.get(), "carol", 13, 1, &eof);
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"c1", "c1"}));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("e13"), int64_t{13}));

  // A listing ahead of its chunk jumps to a known start between instead of reading on.
  directory.fetched.clear();
  CachedDirectoryEntries listing(directory.Fetcher(), directory.Prefetcher(), "",
                                 memory->ForListing("volume", 7, "dave"));
  FillOne(&listing, 1, &eof);
  taken = FillOne(&listing, 45, &eof);
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"", "c4"}));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("e45"), int64_t{45}));

  // Another directory shares nothing of this one: read on from its start.
  directory.fetched.clear();
  CachedDirectoryEntries other(directory.Fetcher(), directory.Prefetcher(), "",
                               memory->ForListing("volume", 8, "alice"));
  FillOne(&other, 21, &eof);
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"", "c1", "c2"}));
}

TEST(CachedDirectoryEntriesTest, AStartTheSourceRefusesIsForgottenAndTheListingReadsFromTheStart) {
  ChunkedDirectory directory(40, 10);
  const std::shared_ptr<ListingMemory> memory = NewMemory();
  bool eof = false;
  ListOnce(&directory, memory.get(), "alice", 0, 40, &eof);
  ASSERT_EQ(memory->chunk_starts("volume", 7), 3u);
  directory.fetched.clear();
  directory.refused_cursor = "c2";
  const auto taken = ListOnce(&directory, memory.get(), "alice", 25, 1, &eof);
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"c2", "", "c1", "c2"}));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], std::make_pair(std::string("e25"), int64_t{25}));
  // Found again by reading on, the start is known again.
  EXPECT_EQ(memory->chunk_starts("volume", 7), 3u);

  // Other failures reach the caller and keep what is known.
  directory.fetched.clear();
  directory.fail_next = true;
  CachedDirectoryEntries listing(directory.Fetcher(), directory.Prefetcher(), "",
                                 memory->ForListing("volume", 7, "alice"));
  Taker none;
  EXPECT_THROW(Fill(&listing, 35, &none, &eof), std::runtime_error);
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"c3"}));
  EXPECT_EQ(memory->chunk_starts("volume", 7), 3u);
}

TEST(CachedDirectoryEntriesTest, ThePrefetchStartsOnTheSecondFillThatFindsTheChunk) {
  ChunkedDirectory directory(10, 5);
  CachedDirectoryEntries listing(directory.Fetcher(), directory.Prefetcher(), "");
  bool eof = false;
  for (int call = 0; call < 4; ++call) {
    Taker one;
    one.room = 1;
    Fill(&listing, call, &one, &eof);
    // Call 0 fetches; call 1 finds the chunk (countdown 1); call 2 prefetches; call 3 does not.
    EXPECT_EQ(directory.prefetched.size(), call >= 2 ? 1u : 0u) << call;
  }
  ASSERT_EQ(directory.prefetched.size(), 1u);
  EXPECT_EQ(directory.prefetched[0], std::make_pair(std::string(""), std::string("c1")));

  // A fetch of the next chunk arms the countdown again, with the chunk's own cursor.
  Taker all;
  Fill(&listing, 4, &all, &eof);
  for (int call = 0; call < 2; ++call) {
    Taker one;
    one.room = 1;
    Fill(&listing, 5, &one, &eof);
  }
  ASSERT_EQ(directory.prefetched.size(), 2u);
  EXPECT_EQ(directory.prefetched[1], std::make_pair(std::string("c1"), std::string("")));
}

TEST(CachedDirectoryEntriesTest, AFailedFetchKeepsTheListingWhereItWas) {
  ChunkedDirectory directory(12, 3);
  CachedDirectoryEntries listing(directory.Fetcher(), directory.Prefetcher(), "");
  bool eof = false;
  Taker first;
  first.room = 6;
  Fill(&listing, 0, &first, &eof);  // e0..e5, and the chunk of e6 whose entry was refused
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"", "c1", "c2"}));
  directory.fail_next = true;
  Taker none;
  EXPECT_THROW(Fill(&listing, 9, &none, &eof), std::runtime_error);
  EXPECT_TRUE(none.taken.empty());
  // Still at the chunk of e6..e8: no fetch for it, and the retry goes on from there.
  Taker next;
  Fill(&listing, 6, &next, &eof);
  ASSERT_EQ(next.taken.size(), 6u);
  EXPECT_EQ(next.taken[0], std::make_pair(std::string("e6"), int64_t{6}));
  EXPECT_EQ(next.taken[5], std::make_pair(std::string("e11"), int64_t{11}));
  EXPECT_EQ(directory.fetched, (std::vector<std::string>{"", "c1", "c2", "c3", "c3"}));
  EXPECT_TRUE(eof);
}

TEST(CachedDirectoryEntriesTest, EntriesWithoutAttributesArriveZeroedAndMarked) {
  auto fetch = [](const std::string&, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                  std::map<std::string, std::string>* names) {
    auto result = std::make_unique<CachedDirectoryEntriesChunk>();
    pbrpc::DirectoryEntry with;
    with.set_name("with");
    with.mutable_stbuf()->set_file_id(5);
    with.mutable_stbuf()->mutable_posix_attrs()->set_mode(040755);
    result->entries.emplace_back(with, 10);
    pbrpc::DirectoryEntry without;
    without.set_name("without");
    result->entries.emplace_back(without, 10);
    pbrpc::DirectoryEntry stat_only;  // a stat, but no POSIX attributes in it
    stat_only.set_name("vol");
    stat_only.mutable_stbuf()->set_file_id(1);
    result->entries.emplace_back(stat_only, 10);
    (*names)["vol"] = "uuid-of-vol";
    *chunk = std::move(result);
  };
  CachedDirectoryEntries listing(fetch, {}, "");
  std::vector<struct stat> seen;
  std::vector<std::string> uuids;
  bool eof = false;
  // The filler hands its own buffer, dirty from the last entry, as a host would.
  listing.FillBuffer(
      ConvertStat, 0,
      [&](const char*, const char* uuid, struct stat* attributes, const pbrpc::AccessControlList*,
          int64_t, int64_t, int64_t, int64_t) {
        seen.push_back(*attributes);
        uuids.push_back(uuid != nullptr ? uuid : "-");
        return true;
      },
      false, "", &eof);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(HasEntryAttributes(seen[0]));
  EXPECT_EQ(seen[0].st_ino, 5u);
  const struct stat zero {};
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(HasEntryAttributes(seen[i])) << i;
    EXPECT_EQ(memcmp(&seen[i], &zero, sizeof(zero)), 0) << i;
  }
  EXPECT_EQ(uuids, (std::vector<std::string>{"-", "-", "uuid-of-vol"}));
  EXPECT_TRUE(eof);
}

TEST(CachedDirectoryEntriesTest, AListingThatCarriesAclsHandsOnWhatEachEntrySays) {
  // Each entry: whether it has attributes, an ACL entry, and whether the caller may read the ACL.
  struct Case {
    const char* name;
    bool attributes;
    const char* principal;  // null: no ACL on the file
    bool acl_denied;
  };
  const std::vector<Case> cases = {
      {"with_acl", true, "someone", false},
      {"no_acl", true, nullptr, false},
      {"denied", true, "hidden", true},
      {"no_attributes", false, nullptr, false},
  };
  auto fetch = [&](const std::string&, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                   std::map<std::string, std::string>*) {
    auto result = std::make_unique<CachedDirectoryEntriesChunk>();
    for (const Case& c : cases) {
      pbrpc::DirectoryEntry entry;
      entry.set_name(c.name);
      if (c.attributes) {
        entry.mutable_stbuf()->set_file_id(7);
        entry.mutable_stbuf()->mutable_posix_attrs()->set_mode(0100644);
      }
      if (c.principal != nullptr) {
        auto* ace = entry.mutable_stbuf()->mutable_acl()->add_entries();
        ace->set_principal(c.principal);
        ace->set_type(pbrpc::AccessControlList::ALLOW);
        ace->set_flags(0);
        ace->set_permissions(1);
      }
      if (c.acl_denied) entry.set_acl_access_denied(true);
      result->entries.emplace_back(entry, 10);
    }
    *chunk = std::move(result);
  };
  // What the fill saw of each entry's ACL: "-" none handed on, "" an empty ACL, else the
  // principal of its one entry.
  auto fill = [](bool carries_acls, const CachedDirectoryEntries::FetchHelper& fetch) {
    CachedDirectoryEntries listing(fetch, {}, "");
    listing.set_carries_acls(carries_acls);
    std::vector<std::string> seen;
    bool eof = false;
    listing.FillBuffer(
        ConvertStat, 0,
        [&](const char*, const char*, struct stat*, const pbrpc::AccessControlList* acl, int64_t,
            int64_t, int64_t, int64_t) {
          seen.push_back(acl == nullptr           ? "-"
                         : acl->entries_size() == 0 ? ""
                                                    : acl->entries(0).principal());
          return true;
        },
        false, "", &eof);
    return seen;
  };
  EXPECT_EQ(fill(true, fetch), (std::vector<std::string>{"someone", "", "-", "-"}));
  // A listing fetched without ACLs says nothing of them, not that the files have none.
  EXPECT_EQ(fill(false, fetch), (std::vector<std::string>{"-", "-", "-", "-"}));
}

// The most names of one listing ("readdir-max-entries") set for a scope.
class ScopedMostNames {
 public:
  explicit ScopedMostNames(int64_t most) : before_(readdirMaxEntries.Get()) {
    readdirMaxEntries.Set(most);
  }
  ~ScopedMostNames() { readdirMaxEntries.Set(before_); }
  ScopedMostNames(const ScopedMostNames&) = delete;
  ScopedMostNames& operator=(const ScopedMostNames&) = delete;

 private:
  const int64_t before_;
};

// A directory without end: every chunk holds 1,000 names it never gave before and a new cursor,
// up to `chunks` chunks (then it ends, so that a listing that does not stop ends there).
struct EndlessDirectory {
  int64_t chunks = 1000;
  int64_t fetches = 0;

  CachedDirectoryEntries::FetchHelper Fetcher() {
    return [this](const std::string& cursor, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                  std::map<std::string, std::string>*) {
      ++fetches;
      const int64_t index = cursor.empty() ? 0 : std::stoll(cursor.substr(1));
      auto result = std::make_unique<CachedDirectoryEntriesChunk>();
      for (int64_t i = index * 1000; i < (index + 1) * 1000; ++i) {
        pbrpc::DirectoryEntry entry;
        entry.set_name("n" + std::to_string(i));
        result->entries.emplace_back(std::move(entry), 1000);
      }
      if (index + 1 < chunks) result->continuation_name = "k" + std::to_string(index + 1);
      // May be served again for a while: a listing resumed by offset takes the parked chunk over.
      result->validity_time_ms = GetClock()->GetSystemCoarseTimeMs() + 600000;
      *chunk = std::move(result);
    };
  }
};

// True when a line of `logged` begins with `prefix`.
bool LoggedLine(LoggedMessages* logged, const std::string& prefix) {
  for (const std::string& line : logged->GetWithLevels()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A listing of a directory that never ends hands out the names that fit into the bound and then
// ends with EIO and an error line that names the directory, whether it is read in one fill (a
// caller that takes every entry) or resumed by offset, one listing per call; it fetches no chunk
// past the bound.
TEST(CachedDirectoryEntriesTest, AListingWithoutEndEndsWithEioAtTheMostNames) {
  const ScopedMostNames most(10500);
  EndlessDirectory directory;
  LoggedMessages logged;
  CachedDirectoryEntries listing(directory.Fetcher(), nullptr, "volume");
  listing.set_directory("volume:7");
  Taker taker;
  taker.room = 1 << 30;
  bool eof = false;
  try {
    Fill(&listing, 0, &taker, &eof);
    ADD_FAILURE() << "the listing ended after " << taker.taken.size() << " names";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  EXPECT_FALSE(eof);
  // Ten chunks fit; the eleventh would pass the bound and is refused.
  ASSERT_EQ(taker.taken.size(), 10000u);
  EXPECT_EQ(taker.taken.back(), std::make_pair(std::string("n9999"), int64_t{9999}));
  EXPECT_EQ(directory.fetches, 11);
  EXPECT_TRUE(LoggedLine(&logged, "E Refused a chunk of the listing of directory volume:7: it "
                                  "goes on past 10500 names (readdir-max-entries)"));

  // Resumed by offset, a listing per call, as the NFS bridge reads: the same bound.
  directory.fetches = 0;
  const std::shared_ptr<ListingMemory> memory = NewMemory();
  int64_t offset = 0;
  int calls = 0;
  bool refused = false;
  while (!refused && calls < 1000) {
    ++calls;
    CachedDirectoryEntries resumed(directory.Fetcher(), nullptr, "",
                                   memory->ForListing("volume", 7, "alice"));
    Taker some;
    some.room = 700;
    try {
      Fill(&resumed, offset, &some, &eof);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
      refused = true;
    }
    offset += static_cast<int64_t>(some.taken.size());
    resumed.Park();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(offset, 10000);
  EXPECT_EQ(directory.fetches, 11);
}

// The bound counts the names a listing hands out: a directory of exactly that many lists to its
// end, in chunks or in one; one name more is refused before any entry of the chunk that holds it.
TEST(CachedDirectoryEntriesTest, ADirectoryOfTheMostNamesListsToItsEnd) {
  struct Case {
    int entries;
    int chunk_size;
    bool listed;
    size_t handed_out;
  };
  const Case cases[] = {
      {20, 5, true, 20},
      {21, 5, false, 20},
      {20, 20, true, 20},
      {21, 21, false, 0},
      {3, 5, true, 3},
  };
  const ScopedMostNames most(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " names in chunks of " + std::to_string(c.chunk_size));
    ChunkedDirectory directory(c.entries, c.chunk_size);
    CachedDirectoryEntries listing(directory.Fetcher(), directory.Prefetcher(), "volume");
    Taker taker;
    bool eof = false;
    if (c.listed) {
      EXPECT_EQ(Fill(&listing, 0, &taker, &eof), 0);
      EXPECT_TRUE(eof);
    } else {
      EXPECT_THROW(Fill(&listing, 0, &taker, &eof), PosixErrorException);
      EXPECT_FALSE(eof);
    }
    EXPECT_EQ(taker.taken.size(), c.handed_out);
  }
}

// A source whose cursors go round in a loop: the chunk at "c<i>" continues with "c<i + 1>", the
// last with the cursor of chunk `back` (the first chunk, at the empty cursor, continues with
// "c1"). Every fetch is counted.
struct LoopingDirectory {
  int chunks;
  int back;
  int fetches = 0;

  CachedDirectoryEntries::FetchHelper Fetcher() {
    return [this](const std::string& cursor, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                  std::map<std::string, std::string>*) {
      ++fetches;
      const int index = cursor.empty() ? 0 : std::stoi(cursor.substr(1));
      auto result = std::make_unique<CachedDirectoryEntriesChunk>();
      pbrpc::DirectoryEntry entry;
      entry.set_name("e" + std::to_string(index));
      result->entries.emplace_back(std::move(entry), 1000);
      result->continuation_name = "c" + std::to_string(index + 1 < chunks ? index + 1 : back);
      *chunk = std::move(result);
    };
  }
};

// Cursors that come back are refused with EIO, however long the loop and wherever it begins, and
// soon: within a few times the chunks of the tail and the loop.
TEST(CachedDirectoryEntriesTest, CursorsThatGoRoundInALoopAreRefused) {
  struct Case {
    int chunks;
    int back;
  };
  const Case cases[] = {{2, 1}, {3, 1}, {3, 2}, {10, 1}, {50, 1}, {50, 37}, {200, 3}};
  // Far above every loop's chunks: a loop that went unnoticed would end there, late.
  const ScopedMostNames most(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunks) + " chunks, back to chunk " + std::to_string(c.back));
    LoopingDirectory directory{c.chunks, c.back};
    LoggedMessages logged;
    CachedDirectoryEntries listing(directory.Fetcher(), nullptr, "volume");
    listing.set_directory("volume:9");
    Taker taker;
    taker.room = 1 << 30;
    bool eof = false;
    EXPECT_THROW(Fill(&listing, 0, &taker, &eof), PosixErrorException);
    EXPECT_LE(directory.fetches, 5 * c.chunks);
    EXPECT_GE(directory.fetches, c.chunks);
    EXPECT_TRUE(LoggedLine(&logged, "E Refused a chunk of the listing of directory volume:9: a "
                                    "cursor that was handed out before"));
  }
}

TEST(CachedDirectoryEntriesTest, TheParentEntryComesFromTheLocalDirectoryOrIsLogged) {
  CachedDirectoryEntriesChunk chunk;
  AppendDirectoryEntry("/", &chunk);
  struct stat local {};
  ASSERT_EQ(::stat("/", &local), 0);
  ASSERT_EQ(chunk.entries.size(), 1u);
  EXPECT_EQ(chunk.entries[0].first.name(), "..");
  EXPECT_EQ(chunk.entries[0].first.stbuf().file_id(), static_cast<int64_t>(local.st_ino));
  EXPECT_EQ(chunk.entries[0].first.stbuf().posix_attrs().mode(),
            static_cast<int32_t>(local.st_mode));
  EXPECT_EQ(chunk.entries[0].second, 10000);

  LoggedMessages logged;
  AppendDirectoryEntry("/no/such/directory", &chunk);
  EXPECT_EQ(chunk.entries.size(), 1u);
  bool found = false;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.rfind("E stat /no/such/directory failed: ", 0) == 0) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace norvane::testing
