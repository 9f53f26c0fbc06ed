// The credentials cache over the in-memory user database and the fake clock: reuse and rebuilding
// of credentials, the name maps and their flush, and the mapping policy for unknown ids.

#include "client/volume/users/credentials_cache.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "test/client/volume/users/fake_user_database.h"

namespace norvane::testing {
namespace {

using ::testing::ElementsAre;

// Tests the credentials cache with user and group names from a FakeUserDatabase and time from the
// fake clock. Caller builds identities whose supplementary groups come from a counted function, so
// that counter and the database's call count tell a cached answer from a rebuilt one. Credentials
// and name maps age separately: credentials are reused for 300 s, while the name maps are emptied
// together by a name-to-id call more than 30 s after the last flush.
constexpr int64_t kStartMs = 1700000000000;

class CredentialsCacheTest : public ::testing::Test {
 protected:
  CredentialsCacheTest() {
    // The clock is faked and set before the cache is created, so that the cache's first time
    // stamps are relative to kStartMs.
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    db_.users = {{1000, "alice"}, {1001, "bob"}};
    db_.groups = {{50, "staff"}, {100, "users"}, {200, "admins"}};
    cache_ = CreateCredentialsCache(true);
  }
  ~CredentialsCacheTest() override { UseRealClock(); }

  // A caller whose supplementary groups come from `supplementary_` and are counted.
  CredentialsCache::CallerIdentity Caller(uint32_t uid, uint32_t gid) {
    CredentialsCache::CallerIdentity caller;
    caller.uid = uid;
    caller.gid = gid;
    // Reads supplementary_ when the cache calls it, not when the caller is built, and appends to
    // whatever the list already holds.
    caller.supplementary_groups = [this](std::vector<uint32_t>* gids) {
      ++supplementary_calls_;
      gids->insert(gids->end(), supplementary_.begin(), supplementary_.end());
    };
    return caller;
  }

  static std::vector<std::string> Groups(const pbrpc::UserCredentials& credentials) {
    return {credentials.groups().begin(), credentials.groups().end()};
  }

  void AllowNumericIds(CredentialsCache* cache) {
    pbrpc::VolumeSecurityConfiguration configuration;
    configuration.set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    cache->UpdateSecurityConfiguration(configuration);
  }

  // Declared before cache_, so the database is installed first and removed last.
  FakeUserDatabase db_;
  std::unique_ptr<CredentialsCache> cache_;
  // Contains 50, the primary gid of most callers here, to show that a repeated group is kept.
  std::vector<uint32_t> supplementary_ = {100, 50};
  int supplementary_calls_ = 0;
};

TEST_F(CredentialsCacheTest, CredentialsAreReusedFor300Seconds) {
  const pbrpc::UserCredentials first = cache_->Lookup(Caller(1000, 50));
  EXPECT_EQ(first.username(), "alice");
  // The primary group first; a repeated primary gid gives its name twice.
  EXPECT_THAT(Groups(first), ElementsAre("staff", "users", "staff"));
  EXPECT_EQ(supplementary_calls_, 1);
  const int db_calls = db_.calls();

  // Another group list within the 300 s: the earlier credentials.
  supplementary_ = {200};
  // Exactly 300000 ms is still within the reuse period; one millisecond more, tested below,
  // rebuilds.
  SetFakeTimeMs(kStartMs + 300000);
  const pbrpc::UserCredentials again = cache_->Lookup(Caller(1000, 50));
  EXPECT_EQ(again.SerializeAsString(), first.SerializeAsString());
  EXPECT_EQ(supplementary_calls_, 1);
  EXPECT_EQ(db_.calls(), db_calls);

  SetFakeTimeMs(kStartMs + 300001);
  EXPECT_THAT(Groups(cache_->Lookup(Caller(1000, 50))), ElementsAre("staff", "admins"));
  EXPECT_EQ(supplementary_calls_, 2);
}

TEST_F(CredentialsCacheTest, AnotherPrimaryGidRebuildsAndReplaces) {
  cache_->Lookup(Caller(1000, 50));
  EXPECT_THAT(Groups(cache_->Lookup(Caller(1000, 100))), ElementsAre("users", "users", "staff"));
  EXPECT_EQ(supplementary_calls_, 2);
  // The cache keeps one entry per uid, not one per uid and gid: the call with gid 100 displaced
  // the one for gid 50, so the third call asks again.
  cache_->Lookup(Caller(1000, 50));
  EXPECT_EQ(supplementary_calls_, 3) << "the entry for gid 50 was replaced";
}

TEST_F(CredentialsCacheTest, WithoutCachingEveryCallAsksAgain) {
  auto cache = CreateCredentialsCache(false);
  cache->Lookup(Caller(1000, 50));
  cache->Lookup(Caller(1000, 50));
  EXPECT_EQ(supplementary_calls_, 2);
  const int before = db_.calls();
  EXPECT_EQ(cache->GetUidForName("alice"), 1000u);
  EXPECT_EQ(cache->GetUidForName("alice"), 1000u);
  EXPECT_EQ(cache->GetNameForGid(50), "staff");
  EXPECT_EQ(cache->GetNameForGid(50), "staff");
  // Four lookups, four database calls: without caching the name maps are bypassed as well as the
  // credentials.
  EXPECT_EQ(db_.calls(), before + 4);
}

TEST_F(CredentialsCacheTest, UnknownUidsAreRefusedUntilThePolicyAllowsNumbers) {
  // Caught by hand, since both the errno and the message are checked; ADD_FAILURE covers the case
  // that nothing is thrown.
  try {
    cache_->Lookup(Caller(4242, 50));
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EPERM);
    EXPECT_STREQ(e.what(), "no mapping for uid 4242");
  }
  EXPECT_THROW(cache_->GetNameForGid(4343), PosixErrorException);
  // Unknown supplementary groups are named by their number whatever the policy.
  supplementary_ = {777};
  // Takes effect on the existing cache: the uid refused above is now named by its number.
  AllowNumericIds(cache_.get());
  const pbrpc::UserCredentials credentials = cache_->Lookup(Caller(4242, 50));
  EXPECT_EQ(credentials.username(), "4242");
  EXPECT_THAT(Groups(credentials), ElementsAre("staff", "777"));
  EXPECT_EQ(cache_->GetNameForUid(4242), "4242");
  EXPECT_EQ(cache_->GetNameForGid(4343), "4343");

  // A new cache holds no credentials for uid 1000, so it has to call the empty group function, and
  // std::function throws.
  auto cache = CreateCredentialsCache(true);
  EXPECT_THROW(cache->Lookup(CredentialsCache::CallerIdentity{1000, 50, {}}),
               std::bad_function_call);
}

TEST_F(CredentialsCacheTest, NameMapsAreEmptiedTogetherAfter30Seconds) {
  EXPECT_EQ(cache_->GetUidForName("alice"), 1000u);
  EXPECT_EQ(cache_->GetNameForUid(1001), "bob");
  EXPECT_EQ(cache_->GetGidForName("4242"), 4242u) << "unknown digits spell the gid";
  // The answers so far are stored, including the number taken from "4242", so repeating them must
  // not raise this count.
  const int stored = db_.calls();

  // Ten minutes pass; id-to-name answers have no age of their own.
  SetFakeTimeMs(kStartMs + 30000);
  // At exactly 30 s the maps are still valid, so neither name reaches the database.
  EXPECT_EQ(cache_->GetUidForName("alice"), 1000u);
  EXPECT_EQ(cache_->GetGidForName("4242"), 4242u);
  SetFakeTimeMs(kStartMs + 600000);
  EXPECT_EQ(cache_->GetNameForUid(1001), "bob");
  EXPECT_EQ(db_.calls(), stored);

  // The first name-to-id call after 30 s empties all four maps.
  EXPECT_EQ(cache_->GetUidForName("alice"), 1000u);
  EXPECT_EQ(db_.calls(), stored + 1);
  // Asked again only because the flush also emptied the id-to-name map; bob was answered from it a
  // moment ago.
  EXPECT_EQ(cache_->GetNameForUid(1001), "bob");
  EXPECT_EQ(db_.calls(), stored + 2);
  SetFakeTimeMs(kStartMs + 630000);
  EXPECT_EQ(cache_->GetUidForName("alice"), 1000u);
  EXPECT_EQ(db_.calls(), stored + 2) << "flushed at +600 s, answered until +630 s";
  // 31 s after the flush at +600 s, so the maps are emptied once more and alice costs another
  // call.
  SetFakeTimeMs(kStartMs + 631000);
  EXPECT_EQ(cache_->GetUidForName("alice"), 1000u);
  EXPECT_EQ(db_.calls(), stored + 3);
}

}  // namespace
}  // namespace norvane::testing
