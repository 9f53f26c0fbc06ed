/*
 * Compares the HTML of the resolver status page with what a TargetCache holds. Some tests attach a
 * cache to a page of their own through SetTargetCache. The others use the process-wide page from
 * GetResolverStatuspage, which shows a cache without an explicit attach once its registry
 * addresses are set and drops it when the cache is destroyed.
 */
#include "client/rpc/target/resolver_statuspage.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/rpc/target/target_cache.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Ends after the header row with the table still open, so tests comparing a whole page append the
// rows and the closing tag.
constexpr char kHeader[] =
    "<h2>Resolver Cache</h2><table class=\"mainTable\">\n"
    "<tr style='font-weight: bold'><td>Target</td><td>Status</td><td>Endpoints</td>"
    "<td>Accessed</td></tr>";

TEST(ResolverStatuspageTest, PageWithoutCacheIsEmpty) {
  ResolverStatuspage page;
  EXPECT_EQ(page.GetUri(), "/resolver");
  EXPECT_EQ(page.GetTitle(), "Resolver");
  // No cache gives an empty page, whereas a cache without entries still gives the header and an
  // empty table.
  EXPECT_EQ(page.GenerateStatusPage(""), "");
}

TEST(ResolverStatuspageTest, RegistryEntryAndRegistryText) {
  TargetCache cache;
  cache.Store("registry:", ResolveTargetResult::RESOLVED,
              {ServiceEndpoint("10.0.0.1", 7861), ServiceEndpoint("10.0.0.2", 7861)});
  ResolverStatuspage page;
  page.SetTargetCache(&cache);
  // The endpoints appear twice in different forms: bracketed and joined with a comma and space in
  // the row, joined with a bare comma in the registry text.
  EXPECT_EQ(page.GenerateStatusPage(""),
            std::string(kHeader) +
                "<tr class=\"mainTable\"><td>registry:</td><td>RESOLVED</td>"
                "<td>[10.0.0.1:7861, 10.0.0.2:7861]</td><td>true</td></tr>"
                "</table></p>Last registry target resolution result: "
                "resolved to 10.0.0.1:7861,10.0.0.2:7861");
}

TEST(ResolverStatuspageTest, EmptyEntryAndNotAccessedEntry) {
  TargetCache cache;
  cache.Store("gone", ResolveTargetResult::NO_ENTITY, {});
  // The first pass keeps the new entry but clears its accessed mark, which the page shows as
  // false. A second pass without a use in between removes it.
  cache.GetTargetsToRefresh(true);
  ResolverStatuspage page;
  page.SetTargetCache(&cache);
  const std::string html = page.GenerateStatusPage("");
  EXPECT_THAT(html, HasSubstr("<td>gone</td><td>NO_ENTITY</td><td>[]</td><td>false</td>"));
  // Rendering does not count as a use: the next negative pass drops the entry.
  EXPECT_TRUE(cache.GetTargetsToRefresh(true).empty());
  EXPECT_THAT(page.GenerateStatusPage(""), Not(HasSubstr("gone")));
}

TEST(ResolverStatuspageTest, TextsAreEscaped) {
  TargetCache cache;
  // Target name, endpoint host and registry text each carry markup, since they reach the page by
  // different routes.
  cache.Store("<script>alert('x')</script>&", ResolveTargetResult::RESOLVED,
              {ServiceEndpoint("<b>", 1)});
  cache.SetRegistryAddresses("<i>reg</i>");
  ResolverStatuspage page;
  page.SetTargetCache(&cache);
  const std::string html = page.GenerateStatusPage("");
  // The page's own markup has no script, b or i tags, so finding one would mean that a text came
  // through unescaped.
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("<i>")));
  // The ampersand must be escaped once only. Escaping it after the other characters would turn
  // &lt; into &amp;lt;.
  EXPECT_THAT(html, HasSubstr("<td>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</td>"));
  EXPECT_THAT(html, HasSubstr("<td>[&lt;b&gt;:1]</td>"));
  EXPECT_THAT(html, HasSubstr("result: set to &lt;i&gt;reg&lt;/i&gt;"));
}

TEST(ResolverStatuspageTest, StartedResolverShowsItsConfiguredRegistry) {
  // Held by pointer so that it can be destroyed in the middle of the test while the later cache
  // lives on.
  auto cache = std::make_unique<TargetCache>();
  cache->SetRegistryAddresses("reg1:7861,reg2:7861");
  EXPECT_EQ(GetResolverStatuspage()->GenerateStatusPage(""),
            std::string(kHeader) +
                "</table></p>Last registry target resolution result: set to reg1:7861,reg2:7861");
  // The cache of the resolver that started last is shown.
  TargetCache later;
  later.SetRegistryAddresses("reg3:7861");
  EXPECT_THAT(GetResolverStatuspage()->GenerateStatusPage(""), HasSubstr("set to reg3:7861"));
  // A cache that goes away leaves the page only when the page shows it.
  cache.reset();
  EXPECT_THAT(GetResolverStatuspage()->GenerateStatusPage(""), HasSubstr("set to reg3:7861"));
}

TEST(ResolverStatuspageTest, DestroyedCacheIsNotRendered) {
  {
    TargetCache cache;
    cache.SetRegistryAddresses("reg:1");
    EXPECT_NE(GetResolverStatuspage()->GenerateStatusPage(""), "");
  }
  // The page outlives the cache, so it must have let go of it by now; rendering would otherwise
  // read a destroyed object.
  EXPECT_EQ(GetResolverStatuspage()->GenerateStatusPage(""), "");
}

}  // namespace
}  // namespace norvane
