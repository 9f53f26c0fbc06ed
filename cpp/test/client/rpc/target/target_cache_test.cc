/*
 * Checks the cache of resolved targets, above all the accessed flag that decides what a refresh
 * pass does with an entry. New and looked-up entries count as accessed; a pass lists the accessed
 * entries of its kind and clears their flag. Entries with endpoints are positive and stay when
 * unused, while those without are negative and are dropped by a negative pass that finds them
 * unused. Since GetTargetsToRefresh changes this state, each call to it in a test is a step as
 * well as a check, and the order of the calls matters.
 */
#include "client/rpc/target/target_cache.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::vector<ServiceEndpoint> kAB = {ServiceEndpoint("10.0.0.1", 1),
                                          ServiceEndpoint("10.0.0.2", 2)};

// Counts the lines logged since the mark that contain the text, so prefixes and unrelated lines do
// not disturb the result.
int CountLinesContaining(size_t mark, const std::string& text) {
  const std::vector<std::string> lines = testing::CapturingHook::Installed().LinesSince(mark);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

TEST(TargetCacheTest, LookupCopiesEndpointsAndResult) {
  TargetCache cache;
  TargetCache::Resolution resolution;
  EXPECT_FALSE(cache.Lookup("a", &resolution));

  cache.Store("a", ResolveTargetResult::RESOLVED, kAB);
  ASSERT_TRUE(cache.Lookup("a", &resolution));
  EXPECT_EQ(resolution.first, kAB);
  EXPECT_EQ(resolution.second, ResolveTargetResult::RESOLVED);

  cache.Store("gone", ResolveTargetResult::NO_ENTITY, {});
  // True means that the target is known, not that it has endpoints. The same variable still holds
  // the endpoints of "a", so this also shows that they are overwritten.
  ASSERT_TRUE(cache.Lookup("gone", &resolution));
  EXPECT_THAT(resolution.first, IsEmpty());
  EXPECT_EQ(resolution.second, ResolveTargetResult::NO_ENTITY);

  cache.Remove("a");
  // Removing a target that is not in the cache does nothing.
  cache.Remove("never stored");
  EXPECT_FALSE(cache.Lookup("a", &resolution));
}

TEST(TargetCacheTest, StoringRegistrySetsTheRegistryText) {
  TargetCache cache;
  EXPECT_EQ(cache.GetRegistryResolution(), "");
  cache.Store("registry:", ResolveTargetResult::RESOLVED, kAB);
  EXPECT_EQ(cache.GetRegistryResolution(), "resolved to 10.0.0.1:1,10.0.0.2:2");
  // An empty result replaces the text too, instead of leaving the old addresses in it.
  cache.Store("registry:", ResolveTargetResult::RESOLVED, {});
  EXPECT_EQ(cache.GetRegistryResolution(), "resolved to ");
  // Only the exact text counts.
  cache.Store("registry:x", ResolveTargetResult::RESOLVED, kAB);
  EXPECT_EQ(cache.GetRegistryResolution(), "resolved to ");
  cache.SetRegistryAddresses("reg1:7861,reg2");
  EXPECT_EQ(cache.GetRegistryResolution(), "set to reg1:7861,reg2");
}

TEST(TargetCacheTest, FirstEndpointsForAnUnresolvableTargetAreLoggedOnce) {
  TargetCache cache;
  const std::string line =
      "Resolver: resolved address for previously unresolvable target t: 10.0.0.1:1,10.0.0.2:2";
  // Taken before the first Store, so a line logged too early would be counted as well.
  const size_t mark = testing::CapturingHook::Installed().Mark();
  // RESOLVED without endpoints is enough to count as unresolvable. The next Store brings the first
  // endpoints and logs; the one after it finds endpoints already there and does not.
  cache.Store("t", ResolveTargetResult::RESOLVED, {});
  cache.Store("t", ResolveTargetResult::RESOLVED, kAB);
  cache.Store("t", ResolveTargetResult::RESOLVED, kAB);
  EXPECT_EQ(CountLinesContaining(mark, line), 1);
}

TEST(TargetCacheTest, PositivePassesListUsedEntriesAndKeepTheRest) {
  TargetCache cache;
  cache.Store("p", ResolveTargetResult::RESOLVED, kAB);
  // Negative in spite of its RESOLVED status, because it has no endpoints, so the positive passes
  // below leave it out.
  cache.Store("n", ResolveTargetResult::RESOLVED, {});
  EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("p"));
  EXPECT_THAT(cache.GetTargetsToRefresh(false), IsEmpty());
  TargetCache::Resolution resolution;
  // Sets the flag that the first pass cleared, which puts "p" on the next list again.
  EXPECT_TRUE(cache.Lookup("p", &resolution));
  EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("p"));
  EXPECT_THAT(cache.GetTargetsToRefresh(false), IsEmpty());
  EXPECT_TRUE(cache.Lookup("p", &resolution));
}

TEST(TargetCacheTest, NegativeEntryIsDroppedBySecondPassAfterLastUse) {
  TargetCache cache;
  cache.Store("n", ResolveTargetResult::NO_ENTITY, {});
  cache.Store("p", ResolveTargetResult::RESOLVED, kAB);
  // "n" is new and so counts as accessed: this pass lists it and clears the flag, and the next
  // negative pass, with no lookup in between, drops it.
  EXPECT_THAT(cache.GetTargetsToRefresh(true), ElementsAre("n"));
  EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("p"));
  // Neither is looked up until the next passes.
  EXPECT_THAT(cache.GetTargetsToRefresh(true), IsEmpty());
  EXPECT_THAT(cache.GetTargetsToRefresh(false), IsEmpty());
  TargetCache::Resolution resolution;
  EXPECT_FALSE(cache.Lookup("n", &resolution));
  EXPECT_TRUE(cache.Lookup("p", &resolution));
}

TEST(TargetCacheTest, ReplacingKeepsTheAccessedFlagAndEntriesChangeKind) {
  TargetCache cache;
  cache.Store("t", ResolveTargetResult::RESOLVED, kAB);
  // Clears the flag, so that the Store below replaces an entry that is not accessed.
  EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("t"));
  // Not accessed; losing its endpoints makes it negative, and not accessed it goes at once.
  cache.Store("t", ResolveTargetResult::NO_ENTITY, {});
  EXPECT_THAT(cache.GetTargetsToRefresh(false), IsEmpty());
  // Had the Store set the flag, "t" would be listed here and kept for one more pass.
  EXPECT_THAT(cache.GetTargetsToRefresh(true), IsEmpty());
  EXPECT_THAT(cache.CopyEntries(), IsEmpty());
}

TEST(TargetCacheTest, GetUncachedTargetsListsMissesAndMarksHits) {
  TargetCache cache;
  cache.Store("b", ResolveTargetResult::RESOLVED, kAB);
  // Clears the flag of "b", so that finding it set below proves that GetUncachedTargets set it.
  EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("b"));
  std::vector<std::string> not_cached;
  cache.GetUncachedTargets({"a", "b", "a"}, &not_cached);
  // Misses come out in the order of the input, with duplicates kept.
  EXPECT_THAT(not_cached, ElementsAre("a", "a"));
  EXPECT_TRUE(cache.CopyEntries().at("b").accessed);
  EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("b"));
}

TEST(TargetCacheTest, CopyEntriesHoldsEveryField) {
  TargetCache cache;
  cache.Store("a", ResolveTargetResult::RESOLVED, kAB);
  cache.Store("b", ResolveTargetResult::NO_ENTITY, {});
  // Clears the flag of "b" only; a negative pass leaves the positive "a" as it is.
  cache.GetTargetsToRefresh(true);
  const auto entries = cache.CopyEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("a").target, "a");
  EXPECT_EQ(entries.at("a").endpoints, kAB);
  EXPECT_TRUE(entries.at("a").accessed);
  EXPECT_EQ(entries.at("b").result, ResolveTargetResult::NO_ENTITY);
  EXPECT_FALSE(entries.at("b").accessed);
}

TEST(TargetCacheTest, RefreshTimesFollowTheSteadyCoarseClock) {
  UseFakeClock();
  TargetCache cache;
  SetFakeTimeMs(1500);
  // The flag chooses the kind as in GetTargetsToRefresh: false for positive, true for negative.
  cache.SetRefreshTime(false);
  SetFakeTimeMs(2500);
  cache.SetRefreshTime(true);
  EXPECT_EQ(cache.GetLastPositiveRefreshTime(), 1500 * 1000000LL);
  // The times are in nanoseconds, so 2500 ms is 2,500,000,000, which does not fit a 32-bit int;
  // hence the LL.
  EXPECT_EQ(cache.GetLastNegativeRefreshTime(), 2500 * 1000000LL);
  // Puts the real clock back for later tests. The checks above are not fatal, so this line is
  // reached even when one fails.
  UseRealClock();
}

TEST(TargetCacheTest, ConvertResolveTargetResultPassesSchemaValues) {
  EXPECT_EQ(ConvertResolveTargetResult(0), ResolveTargetResult::RESOLVED);
  EXPECT_EQ(ConvertResolveTargetResult(1), ResolveTargetResult::NO_ENTITY);
}

TEST(TargetCacheDeathTest, CallerErrorsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death statements run in a child process and leave this cache unchanged.
  TargetCache cache;
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        ConvertResolveTargetResult(2);
      },
      "Assertion has failed false: 2");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        cache.GetUncachedTargets({"a"}, nullptr);
      },
      "Assertion has failed not_cached != nullptr");
  // The output list has to be empty on entry, so one leftover element is enough to end the
  // process. The pattern is a regular expression, which is why the parentheses are escaped.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::vector<std::string> not_cached = {"x"};
        cache.GetUncachedTargets({"a"}, &not_cached);
      },
      "Assertion has failed not_cached->empty\\(\\)");
}

}  // namespace
}  // namespace norvane
