/*
 * Checks the metrics page, a process-wide singleton that renders the metrics registered at the
 * moment it is asked. Constructing a metric is enough to make it appear, so tests create them as
 * locals under a common name prefix and search for their rows as substrings, because other metrics
 * of the process share the table. Sub-paths matter for the reset command alone. Row highlighting
 * and the style sheet depend on the build kind, so those tests branch on it.
 */
#include "client/status/metrics_status_page.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/version.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/status/status_server.h"

namespace norvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Must equal the page's link byte for byte, runs of spaces included: one test expects the page to
// start with it, and another uses its length as an offset.
constexpr char kToggle[] =
    "<a href=\"#\" onclick=\"var zero_rows = document.getElementsByClassName('zero');"
    "for (i = 0; i != zero_rows.length; i++) {  if (zero_rows[i].style.display === "
    "'table-row') {    zero_rows[i].style.display = 'none';  } else {    "
    "zero_rows[i].style.display = 'table-row';  }}\" >Toggle empty metrics</a>";

// Turns the metrics off for its life.
class ScopedMetricsDisabled {
 public:
  // The flag is shared by the whole process, so the destructor has to switch it back even when a
  // test returns early. It sets false and not a remembered value: metrics must be on beforehand,
  // and two of these must not overlap.
  ScopedMetricsDisabled() { disableMetrics.Set(true); }
  ~ScopedMetricsDisabled() { disableMetrics.Set(false); }
};

// Asks the page directly, so the result lacks the heading and closing tags that a StatusServer
// puts around it.
std::string Page(const std::string& sub_path = "") {
  return MetricsStatusPage::GetInstance()->GenerateStatusPage(sub_path);
}

TEST(MetricsStatusPageTest, ResetCallsResetOnEveryMetric) {
  CounterMetric counter("/metrics_page_test/reset_counter", "");
  // Starts from a value other than zero; otherwise the check for 0 after the reset would prove
  // nothing.
  counter.IncrementBy(5);
  StatusServer server;
  server.Register(MetricsStatusPage::GetInstance());
  std::string content_type;
  // The server takes off "/metrics", the page's uri, and the page sees "/reset".
  const std::string answer = server.HandleRequest("/metrics/reset", &content_type);
  EXPECT_THAT(answer, HasSubstr("<h1>Norvane &middot; Client &middot; Monitoring Metrics</h1>\n"
                                "Called reset on all registered metrics.</body></html>"));
  EXPECT_EQ(content_type, "text/html");
  EXPECT_EQ(counter.Get(), 0);
  // The reset is a command: the status server takes it from local callers only.
  EXPECT_TRUE(MetricsStatusPage::GetInstance()->ChangesState("/reset"));
  // The command is matched exactly. With a trailing slash it is an ordinary request that shows the
  // page, so it does not count as changing state.
  EXPECT_FALSE(MetricsStatusPage::GetInstance()->ChangesState("/reset/"));
  EXPECT_FALSE(MetricsStatusPage::GetInstance()->ChangesState(""));

  ScopedMetricsDisabled disabled;
  // The reset is recognised before the check for disabled metrics, so it answers the same with
  // metrics off.
  EXPECT_EQ(Page("/reset"), "Called reset on all registered metrics.");
  // Any other sub-path shows the page.
  EXPECT_EQ(Page("/reset/"), "Metrics are disabled.");
}

TEST(MetricsStatusPageTest, DisabledMetricsShowNoTable) {
  ScopedMetricsDisabled disabled;
  EXPECT_EQ(Page(), "Metrics are disabled.");
  EXPECT_EQ(Page("/json"), "Metrics are disabled.");
}

TEST(MetricsStatusPageTest, OneRowPerValueWithEscapedTextsAndUnitSuffixes) {
  // Left at zero to get the "zero" row class, which the development style sheet hides until the
  // toggle link is used. The description lands in a title attribute, so its quotes need escaping
  // as well as the angle brackets.
  CounterMetric zero("/metrics_page_test/zero", "Counts <things> & \"more\"");
  GaugeMetric millis("/metrics_page_test/millis", "", kUnitMilliseconds);
  GaugeMetric micros("/metrics_page_test/micros", "", kUnitMicroseconds);
  GaugeMetric seconds("/metrics_page_test/seconds", "", kUnitSeconds);
  GaugeMetric bytes("/metrics_page_test/bytes", "", kUnitBytes);
  StringMetric text("/metrics_page_test/text", "");
  // Values above zero keep these rows out of the "zero" class, and different numbers tell them
  // apart.
  millis.Set(3);
  micros.Set(4);
  seconds.Set(5);
  bytes.Set(6);
  text.Set("<script>");

  const std::string page = Page();
  EXPECT_THAT(page, StartsWith(std::string(kToggle) + "<table class=\"mainTable\">\n"));
  EXPECT_THAT(page, EndsWith("</tr>\n</table>"));
  EXPECT_THAT(page, HasSubstr("<tr class=\"mainTable zero\"><td title=\"Counts &lt;things&gt; "
                              "&amp; &quot;more&quot;\">/metrics_page_test/zero</td><td>0</td>"
                              "</tr>\n"));
  EXPECT_THAT(page, HasSubstr("<tr class=\"mainTable\"><td title=\"\">/metrics_page_test/millis"
                              "&nbsp;(ms)</td><td>3</td></tr>\n"));
  EXPECT_THAT(page, HasSubstr(">/metrics_page_test/micros&nbsp;(&mu;s)</td><td>4</td>"));
  EXPECT_THAT(page, HasSubstr(">/metrics_page_test/seconds&nbsp;(sec)</td><td>5</td>"));
  // Bytes get no suffix, unlike the three time units.
  EXPECT_THAT(page, HasSubstr(">/metrics_page_test/bytes</td><td>6</td>"));
  EXPECT_THAT(page, HasSubstr(">/metrics_page_test/text</td><td><pre>&lt;script&gt;</pre></td>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  // Name order.
  EXPECT_LT(page.find("/metrics_page_test/bytes"), page.find("/metrics_page_test/micros"));
  // "micros" sorts before "millis" although it was created later, so the order comes from the
  // names and not from registration.
  EXPECT_LT(page.find("/metrics_page_test/micros"), page.find("/metrics_page_test/millis"));
}

TEST(MetricsStatusPageTest, NotesSetTheRowClassAndAreHighlightedInDevelopmentBuilds) {
  // This metric publishes a second value, warned_max, and so fills two rows. Its value stays 0:
  // below the limit of 5, which gives the warning, and not above 100, so the error limit adds no
  // note.
  GaugeMetricWithStats warned(
      "/metrics_page_test/warned", "",
      {new MetricLowerLimit(kLogWarning, 5), new MetricUpperLimit(kLogError, 100)});
  // The value 1 set below exceeds the limit of 0. A trace note is listed in the row but gives it
  // no class.
  GaugeMetric traced("/metrics_page_test/traced", "", {new MetricUpperLimit(kLogTrace, 0)});
  traced.Set(1);

  const std::string page = Page();
  const std::string warned_notes =
      "<ul class=\"notelist\"><li>Warning: Value below limit of 5 current value: 0</li></ul>";
  // The note's level replaces the "zero" class: both values are 0, yet the rows are not marked as
  // zero and so stay visible.
  const std::string warned_rows =
      "<tr class=\"mainTable Warning\"><td title=\"\">/metrics_page_test/warned" + warned_notes +
      "</td><td>0</td></tr>\n<tr class=\"mainTable Warning\"><td title=\"\">"
      "/metrics_page_test/warned_max" +
      warned_notes + "</td><td>0</td></tr>\n";
  const std::string traced_row =
      "<tr class=\"mainTable\"><td title=\"\">/metrics_page_test/traced<ul class=\"notelist\">"
      "<li>Trace: Value above limit of 0 current value: 1</li></ul></td><td>1</td></tr>\n";
  EXPECT_THAT(page, HasSubstr(warned_rows));
  EXPECT_THAT(page, HasSubstr(traced_row));

  const std::string all_table = "</table><h2>All Metrics</h2><table class=\"mainTable\">\n";
  if (IsReleaseBuild()) {
    EXPECT_THAT(page, Not(HasSubstr("Highlighted Metrics")));
  } else {
    const size_t highlighted = page.find("<h2>Highlighted Metrics</h2><table class=\"mainTable\">");
    const size_t all = page.find(all_table);
    // Without a match, the position would be npos and substr would throw, so the test has to stop
    // here.
    ASSERT_NE(highlighted, std::string::npos);
    ASSERT_NE(all, std::string::npos);
    // The same rows occur again in the full table, so the highlighted section is cut out before
    // searching it.
    const std::string section = page.substr(highlighted, all - highlighted);
    EXPECT_THAT(section, HasSubstr(warned_rows));
    EXPECT_THAT(section, HasSubstr(traced_row));
    // The toggle link opens the page, so a heading found at exactly its length follows it
    // directly.
    EXPECT_EQ(page.find("<h2>Highlighted Metrics</h2>"), std::string(kToggle).size());
  }
}

TEST(MetricsStatusPageTest, StyleSheetFollowsTheBuildKind) {
  const std::string base = StatusServerPage("/x", "x").GetStyleSheet();
  const std::string sheet = MetricsStatusPage::GetInstance()->GetStyleSheet();
  // Must hold before going on: it guarantees that the sheet is at least as long as the base, which
  // substr needs.
  ASSERT_THAT(sheet, StartsWith(base));
  if (IsReleaseBuild()) {
    // Release builds still write the notes into the page and hide them by style; they have neither
    // row colours nor the rule that hides zero rows.
    EXPECT_EQ(sheet.substr(base.size()),
              "td ul.notelist {display: none; font-size: smaller; list-style: none;}");
  } else {
    EXPECT_EQ(sheet.substr(base.size()),
              "tr.Info:nth-child(1n) {background: rgb(150,255,150);}tr.Warning:nth-child(1n) "
              "{background: rgb(255,255,150);}tr.Error:nth-child(1n) {background: "
              "rgb(255,150,150);}tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}td "
              "ul.notelist {display: inline; font-size: smaller; list-style: none;}tr.zero "
              "{display: none;}");
  }
}

TEST(MetricsStatusPageTest, PublishesWhetherTheClockReadsTheCoarseClocks) {
  MetricsStatusPage* page = MetricsStatusPage::GetInstance();
  EXPECT_EQ(page->GetUri(), "/metrics");
  EXPECT_EQ(page->GetTitle(), "Monitoring Metrics");
  EXPECT_FALSE(page->IsHidden());
  // The expected value is taken from the clock itself, so the check holds whichever kind of clock
  // the host provides.
  EXPECT_EQ(timeCoarseClock.Get(), GetClock()->UsesCoarseClock() ? 1 : 0);
}

}  // namespace
}  // namespace norvane
