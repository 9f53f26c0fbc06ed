// Extended attributes, ACL and access grants of a cache entry.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/mdcache/lowlevel_metadata_cache_entry.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "test/client/mdcache/cache_entry_fixture.h"

namespace norvane {
namespace cache_entry_xattrs_test {
namespace {

// Adds helpers that read the entry back through its own getters, so assertions see what a caller
// would be served, lifetime check included.
class CacheEntryXAttrsTest : public CacheEntryTest {
 protected:
  // Stores the stat of file 10 for alice with extended attributes a=1 and b=2.
  void StoreWithXAttrs() {
    // The 500 is the ctime in seconds; later tests find it again as ctime_s 500 and as
    // known_ctime_ms 500000.
    pbrpc::Stat stat = FileStat(10, 500);
    for (const auto& [name, value] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
      pbrpc::XAttr* xattr = stat.mutable_xattrs()->add_xattrs();
      xattr->set_name(name);
      xattr->set_value(value);
    }
    Store(stat);
  }

  // "name=value" of the cached list as alice reads it, or {"<miss>"}.
  std::vector<std::string> List(const std::string& user = "alice") {
    pbrpc::XAttrs xattrs;
    bool found = false;
    entry_.GetXAttrs(user, kTtlMs, &xattrs, &found);
    if (!found) {
      // The marker keeps a miss apart from a hit on an empty list, which would come back as {}.
      return {"<miss>"};
    }
    std::vector<std::string> items;
    for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
      items.push_back(xattr.name() + "=" + xattr.value());
    }
    return items;
  }

  int64_t CachedCtime() {
    pbrpc::Stat copy;
    bool found = false;
    entry_.GetStatCopy("alice", "vol", kTtlMs, &copy, false, true, true, nullptr, &found);
    // An ASSERT cannot be used in a function that returns a value, so after a miss the helper
    // still goes on to return the ctime of the copy.
    EXPECT_TRUE(found);
    return copy.posix_attrs().ctime_s();
  }
};

using Items = std::vector<std::string>;
const Items kMiss = {"<miss>"};

TEST_F(CacheEntryXAttrsTest, SingleAttributeReadsAreAuthoritativeForTheirUser) {
  StoreWithXAttrs();
  // The sentinel shows whether the getter wrote the value: for a name missing from a fresh list,
  // found becomes true while the string stays as it was.
  std::string value = "untouched";
  bool found = false;
  entry_.GetXAttr("alice", "b", kTtlMs, &value, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "2");

  value = "untouched";
  found = false;
  entry_.GetXAttr("alice", "absent", kTtlMs, &value, &found);
  EXPECT_TRUE(found);  // known not to exist
  EXPECT_EQ(value, "untouched");

  found = false;
  entry_.GetXAttr("bob", "b", kTtlMs, &value, &found);
  EXPECT_FALSE(found);
  // Starting from true shows that a miss leaves the flag alone, so callers of GetXAttr must set
  // found to false before each call.
  found = true;
  entry_.GetXAttr("bob", "b", kTtlMs, &value, &found);
  EXPECT_TRUE(found);  // never cleared

  AdvanceMs(kTtlMs + 1);
  found = false;
  entry_.GetXAttr("alice", "b", kTtlMs, &value, &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(List(), kMiss);
}

TEST_F(CacheEntryXAttrsTest, StoredListsAreServedPerUser) {
  pbrpc::XAttrs listed;
  pbrpc::XAttr* xattr = listed.add_xattrs();
  xattr->set_name("user.z");
  xattr->set_value("v");
  entry_.StoreXAttrs("bob", listed.xattrs());
  EXPECT_EQ(List("bob"), (Items{"user.z=v"}));
  EXPECT_EQ(List("alice"), kMiss);
  EXPECT_FALSE(Hits("bob"));  // the stat made for the list holds no attributes
}

TEST_F(CacheEntryXAttrsTest, LocalChangesEditFreshAttributesAndTakeTheNewCtime) {
  StoreWithXAttrs();
  // The ctime is passed in seconds: 600 shows up as ctime_s 600 and known_ctime_ms 600000. The
  // following call passes 0 and leaves both in place.
  entry_.SetXAttr("b", "22", kTtlMs, 600);
  entry_.SetXAttr("c", "3", kTtlMs, 0);
  // The comparison is ordered: a replaced value keeps its position and a new name goes to the end.
  EXPECT_EQ(List(), (Items{"a=1", "b=22", "c=3"}));
  EXPECT_EQ(CachedCtime(), 600);
  EXPECT_EQ(entry_.known_ctime_ms(), 600000);

  entry_.RemoveXAttr("a", kTtlMs, 0);
  entry_.RemoveXAttr("absent", kTtlMs, 0);
  EXPECT_EQ(List(), (Items{"b=22", "c=3"}));
  EXPECT_EQ(CachedCtime(), 600);  // a new ctime of 0 is no ctime

  entry_.RemoveXAttr("c", kTtlMs, 700);
  EXPECT_EQ(CachedCtime(), 700);
  EXPECT_EQ(entry_.known_ctime_ms(), 600000);  // only SetXAttr knows its ctime
}

TEST_F(CacheEntryXAttrsTest, BatchChangesApplyInOrder) {
  StoreWithXAttrs();
  // The items refer to their values by pointer and length, so the strings are named locals that
  // outlive the SetXAttrs call.
  const std::string one = "1";
  const std::string nine = "9";
  const std::string empty;
  // A null pointer removes the name, while a non-null pointer with length 0 stores an empty value.
  // Traced in order: "new" is added and removed again, "a" becomes 9, "b" goes, "never there" has
  // nothing to remove, and "empty" is added with no value.
  std::vector<XAttrItem> items = {
      {0, one.data(), one.size(), "new"}, {0, nullptr, 0, "new"},
      {0, nine.data(), nine.size(), "a"}, {0, nullptr, 0, "b"},
      {0, nullptr, 0, "never there"},     {0, empty.data(), 0, "empty"},
  };
  entry_.SetXAttrs(items, kTtlMs, 800);
  EXPECT_EQ(List(), (Items{"a=9", "empty="}));
  EXPECT_EQ(CachedCtime(), 800);
}

TEST_F(CacheEntryXAttrsTest, ChangesToStaleAttributesAreSkippedEntirely) {
  StoreWithXAttrs();
  // At twice the ttl the attributes are stale for the edits below, yet still readable with the 3 *
  // kTtlMs lifetime used further down.
  AdvanceMs(2 * kTtlMs);
  entry_.SetXAttr("a", "changed", kTtlMs, 900);
  entry_.RemoveXAttr("b", kTtlMs, 900);
  entry_.SetXAttrs({{0, nullptr, 0, "a"}}, kTtlMs, 900);
  EXPECT_EQ(List(), kMiss);

  // Read with a longer lifetime, the stale parts show that nothing was edited.
  pbrpc::XAttrs xattrs;
  bool found = false;
  entry_.GetXAttrs("alice", 3 * kTtlMs, &xattrs, &found);
  ASSERT_TRUE(found);
  // Fatal on purpose, because the indexed reads below need both elements to exist.
  ASSERT_EQ(xattrs.xattrs_size(), 2);
  EXPECT_EQ(xattrs.xattrs(0).value(), "1");
  EXPECT_EQ(xattrs.xattrs(1).name(), "b");
  pbrpc::Stat copy;
  entry_.GetStatCopy("alice", "vol", 3 * kTtlMs, &copy, false, true, true, nullptr, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(copy.posix_attrs().ctime_s(), 500);
  EXPECT_EQ(entry_.known_ctime_ms(), 500000);
}

TEST_F(CacheEntryXAttrsTest, AclIsServedToTheUserWhoReadIt) {
  pbrpc::AccessControlList acl;
  acl.add_entries()->set_principal("OWNER@");
  entry_.StoreAcl("alice", acl);

  pbrpc::AccessControlList out;
  bool found = false;
  entry_.GetAcl("alice", kTtlMs, &out, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(out.entries(0).principal(), "OWNER@");
  // found is still true from alice's hit, so this also shows that GetAcl clears the flag on a
  // miss, unlike GetXAttr.
  entry_.GetAcl("bob", kTtlMs, &out, &found);
  EXPECT_FALSE(found);
  EXPECT_FALSE(Hits("alice"));  // an ACL alone is no stat

  AdvanceMs(kTtlMs + 1);
  entry_.GetAcl("alice", kTtlMs, &out, &found);
  EXPECT_FALSE(found);
}

TEST_F(CacheEntryXAttrsTest, AccessGrantsExpirePerKind) {
  const auto granted = [&](int32_t flags, const std::string& user = "alice") {
    bool result = false;
    entry_.IsAccessGranted(user, kTtlMs, flags, &result);
    return result;
  };
  constexpr int32_t kRead = pbrpc::ACCESS_FLAGS_R_OK;
  constexpr int32_t kWrite = pbrpc::ACCESS_FLAGS_W_OK;

  EXPECT_FALSE(granted(pbrpc::ACCESS_FLAGS_F_OK));
  entry_.RecordAccessGranted("alice", kRead);
  EXPECT_TRUE(granted(kRead));
  // Every requested bit needs its own live grant; read alone does not satisfy read and write
  // together.
  EXPECT_FALSE(granted(kRead | kWrite));
  // A grant of any kind recorded here also answers the existence check.
  EXPECT_TRUE(granted(pbrpc::ACCESS_FLAGS_F_OK));
  EXPECT_FALSE(granted(kRead, "bob"));

  AdvanceMs(4000);
  // The write grant is 4000 ms younger than the read grant, which lets the two expire at different
  // times below.
  entry_.RecordAccessGranted("alice", kWrite);
  EXPECT_TRUE(granted(kRead | kWrite));
  EXPECT_TRUE(granted(kRead | kWrite | 16));  // bits above D_OK are ignored

  AdvanceMs(kTtlMs - 4000);  // one ttl after the read grant
  EXPECT_TRUE(granted(kRead | kWrite));
  // The read grant is now kTtlMs + 1 old and expired, while the write grant is only kTtlMs - 3999
  // old. A grant aged exactly one ttl still counts.
  AdvanceMs(1);
  EXPECT_FALSE(granted(kRead | kWrite));
  EXPECT_TRUE(granted(kWrite));
  EXPECT_TRUE(granted(pbrpc::ACCESS_FLAGS_F_OK));  // the write grant renewed it

  // This brings the write grant to kTtlMs + 1 as well, so nothing is left to vouch for existence.
  AdvanceMs(4000);
  EXPECT_FALSE(granted(pbrpc::ACCESS_FLAGS_F_OK));
}

}  // namespace
}  // namespace cache_entry_xattrs_test
}  // namespace norvane
