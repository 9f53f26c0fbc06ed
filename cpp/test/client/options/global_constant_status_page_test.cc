/*
 * Checks the HTML page that shows each global constant with its default and current value, in bold
 * when the two differ. Most tests change a constant by name, render the page anew through Page,
 * cut out one row with RowOf and compare its markup, so a change in the row layout shows up in
 * many places here. The constants are shared by the whole process, and the tests restore what they
 * override.
 */
#include "client/options/global_constant_status_page.h"

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/options/global_constant_lookup.h"
#include "client/threads/thread_pool_executor.h"

namespace norvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The default contains a markup character, so even an untouched row shows whether values are
// escaped.
GlobalConstant<std::string> pageText("options_page_test.text", "a<b", "A text with markup");

GlobalConstant<int> pageThreads("options_page_test.threads", 24, "A pool size", 1,
                                kConstantMostThreads);

// Keeps the default pool's unit, and with it "threads.default", in the test program.
[[maybe_unused]] ThreadPoolExecutor* (*volatile const kKeepDefaultPool)() = &GetDefaultThreadPool;

// The row of the constant `name` in `html`, or "" when there is none.
std::string RowOf(const std::string& html, const std::string& name) {
  // The search covers the whole cell, so a name that is merely the beginning of another one does
  // not match. It looks for the name unescaped and thus cannot find names with markup characters.
  const size_t cell = html.find("<td>" + name + "</td>");
  if (cell == std::string::npos) return "";
  const size_t begin = html.rfind("<tr", cell);
  // Goes back from the cell to the nearest row start and forward to the line end, which relies on
  // the page writing each row on a line of its own.
  return html.substr(begin, html.find('\n', cell) - begin);
}

std::string Page() {
  return GlobalConstantStatusPage().GenerateStatusPage("");
}

TEST(GlobalConstantStatusPageTest, OverriddenConstantIsBold) {
  ASSERT_EQ(GetGlobalConstantDefaultValue("options_page_test.threads"), "24");
  EXPECT_EQ(RowOf(Page(), "options_page_test.threads"),
            "<tr class='mainTable' "
            "style=''><td>options_page_test.threads</td><td>24</td><td>24</td></tr>");

  ASSERT_TRUE(SetGlobalConstantFromString("options_page_test.threads", "30"));
  EXPECT_EQ(RowOf(Page(), "options_page_test.threads"),
            "<tr class='mainTable' style='font-weight: "
            "bold;'><td>options_page_test.threads</td><td>24</td>"
            "<td>30</td></tr>");
  // A name that differs in case only is another name.
  EXPECT_FALSE(SetGlobalConstantFromString("Options_Page_Test.Threads", "40"));
  // The refused call must leave the 30 from before, not merely report failure.
  EXPECT_THAT(RowOf(Page(), "options_page_test.threads"), HasSubstr("<td>30</td>"));

  // Back at the default, the row is plain again.
  ASSERT_TRUE(SetGlobalConstantFromString("options_page_test.threads", "24"));
  EXPECT_THAT(RowOf(Page(), "options_page_test.threads"),
              StartsWith("<tr class='mainTable' style=''>"));
}

// The same for a constant of another unit, as the registry's overrides set them.
TEST(GlobalConstantStatusPageTest, OverriddenPoolSizeIsBold) {
  // Asking for the default of an unregistered name ends the program, so this test needs the pool's
  // unit linked in, which the function pointer above ensures.
  ASSERT_EQ(GetGlobalConstantDefaultValue("threads.default"), "24");
  ASSERT_TRUE(SetGlobalConstantFromString("threads.default", "30"));
  EXPECT_EQ(RowOf(Page(), "threads.default"),
            "<tr class='mainTable' style='font-weight: bold;'><td>threads.default</td><td>24</td>"
            "<td>30</td></tr>");
  EXPECT_FALSE(SetGlobalConstantFromString("Threads.default", "40"));
  ASSERT_TRUE(SetGlobalConstantFromString("threads.default", "24"));
  EXPECT_EQ(RowOf(Page(), "threads.default"),
            "<tr class='mainTable' style=''><td>threads.default</td><td>24</td><td>24</td></tr>");
}

TEST(GlobalConstantStatusPageTest, ListsEveryConstantInNameOrder) {
  const GlobalConstantStatusPage page;
  EXPECT_EQ(page.GetUri(), "/constants");
  EXPECT_EQ(page.GetTitle(), "Constants");
  EXPECT_TRUE(page.IsHidden());
  EXPECT_TRUE(page.IncludeInJsonListing());
  EXPECT_EQ(page.GetContentType(""), StatusPageContentType::HTML);

  const std::string html = page.GenerateStatusPage("");
  // The heading row is bold too, but its style lacks the semicolon that overridden rows have.
  EXPECT_THAT(html, StartsWith("<h2>Constants</h2><table class='mainTable'>\n"
                               "<tr class='mainTable' style='font-weight: bold'>"
                               "<td>Constant</td><td>Default value</td><td>Current value</td>"
                               "</tr>\n"));
  EXPECT_THAT(html, EndsWith("</tr>\n</table>"));
  // Each name must be found further along than the one before it, so the page has to follow the
  // order of the registry. The page starts with a heading, so the first name lies beyond 0 as
  // well.
  size_t position = 0;
  size_t rows = 0;
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    const std::string name = constant->GetName();
    // The page writes such names escaped, and the plain search below would miss them.
    if (name.find_first_of("<>&'\"") != std::string::npos) continue;
    const size_t at = html.find("<td>" + name + "</td>");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, position) << name << " out of order";
    position = at;
    // The expected style comes from the constant's present state, so the test also holds when some
    // constant is not at its default.
    EXPECT_THAT(RowOf(html, name),
                StartsWith(constant->IsDefault() ? "<tr class='mainTable' style=''>"
                                                 : "<tr class='mainTable' style='font-weight: "
                                                   "bold;'>"))
        << name;
    ++rows;
  }
  // Guards against a loop that checks next to nothing. This file defines only two constants, so
  // more than three rows need others from the program.
  EXPECT_GT(rows, 3u);
}

TEST(GlobalConstantStatusPageTest, EscapesNamesAndValues) {
  EXPECT_EQ(RowOf(Page(), "options_page_test.text"),
            "<tr class='mainTable' style=''><td>options_page_test.text</td><td>a&lt;b</td>"
            "<td>a&lt;b</td></tr>");
  // Unescaped, this value would close its cell and start a script element.
  ASSERT_TRUE(SetGlobalConstantFromString("options_page_test.text", "</td><script>x</script>"));
  const std::string html = Page();
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(RowOf(html, "options_page_test.text"),
              HasSubstr("<td>&lt;/td&gt;&lt;script&gt;x&lt;/script&gt;</td></tr>"));
  pageText.Set(pageText.GetDefault());
}

// Renders in one thread while the main thread keeps overriding a constant that appears on the
// page.
TEST(GlobalConstantStatusPageTest, RendersWhileConstantsAreOverridden) {
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    while (!done.load()) {
      // The pattern ends where the current value begins, so it holds for whichever value the
      // renderer meets; the default before it stays the same.
      EXPECT_THAT(RowOf(Page(), "options_page_test.text"), HasSubstr("<td>a&lt;b</td><td>"));
    }
  });
  for (int i = 0; i < 500; ++i) {
    // The length runs from 50 to 56 and changes with every step, so each call stores a different
    // text.
    SetGlobalConstantFromString("options_page_test.text", std::string(50 + i % 7, 'x'));
  }
  // The renderer stops only on this flag, so joining first would wait forever.
  done = true;
  renderer.join();
  pageText.Set(pageText.GetDefault());
}

}  // namespace
}  // namespace norvane
