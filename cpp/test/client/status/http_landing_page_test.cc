/*
 * Checks the client facts table and the HTML and JSON views of the landing page against metrics
 * that the tests register themselves. A test fills a ClientMetrics, whose members the page finds
 * by name through the global MetricRegistry, then compares what CollectClientFacts or
 * StatusServer::HandleRequest returns. Metrics must therefore be alive while the page is rendered.
 * The status URL belongs to a metric that outlives a single test, so the fixture blanks it before
 * and after each one.
 */
#include "client/status/http_landing_page.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/format.h"
#include "client/base/process.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/status/status_server.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// The text metric "/client/status_url" of the HTTP server, which earlier tests may have set.
void SetStatusUrl(const std::string& url) {
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto* metric = dynamic_cast<StringMetric*>(metrics.find("/client/status_url")->second);
  // A fatal assertion needs a function that returns void, and it leaves just this helper; the
  // calling test runs on.
  ASSERT_NE(metric, nullptr);
  metric->Set(url);
}

// The metrics that the client object keeps, with the values a test sets.
class ClientMetrics {
 public:
  // The page looks these up by name, so a changed name here shows up as "unknown" in the facts.
  StringMetric mount_point{"/client/mount_point", "Client mountpoint"};
  StringMetric volumes{"/client/mounted_volume_uuid", "Client mounted volume"};
  StringMetric hostname{"/client/hostname", "Host on which the client is running on"};
  StringMetric version{"/client/version", "Version of the client"};
  StringMetric kernel{"/client/kernel_version", "Kernel version"};
  GaugeMetric start_time{"/metrics/global_starttime_millis",
                         "The global start time timestamp in milliseconds"};
  // Text, unlike the numeric start time, so a test can give it something that is not a number.
  StringMetric now{"/metrics/global_now_millis", "The global time"};
};

// An empty URL drops the "Status page URL" row. A URL left over from another test would add that
// row to the exact lists expected below.
class HttpLandingPageTest : public ::testing::Test {
 protected:
  void SetUp() override { SetStatusUrl(""); }
  void TearDown() override { SetStatusUrl(""); }
};

TEST_F(HttpLandingPageTest, FactsOfAClient) {
  ClientMetrics client;
  client.mount_point.Set("/mnt/data");
  client.volumes.Set("vol-a vol-b");
  client.hostname.Set("gateway1");
  client.version.Set("1.2 <beta>");
  client.kernel.Set("6.1.0");
  client.now.Set("1700000000000");
  client.start_time.Set(1600000000000);
  SetStatusUrl("http://gateway1:55000/");
  StatusServer server;
  HttpLandingPage page(&server, "/", "uuid-1", false);

  // ElementsAre fixes the order of the rows as well as their values. The metrics hold milliseconds
  // and the page formats nanoseconds: 1700000000000 becomes 1700000000000000000.
  EXPECT_THAT(CollectClientFacts(page),
              ElementsAre(Pair("Mount point", "/mnt/data"), Pair("Client UUID", "uuid-1"),
                          Pair("Open volumes", "vol-a<br />vol-b"),
                          Pair("Norvane: Global time", FormatWallTimeNs(1700000000000000000)),
                          Pair("Norvane: Release", "1.2 &lt;beta&gt;"),
                          Pair("Norvane: Start time", FormatWallTimeNs(1600000000000000000)),
                          Pair("Hostname", "gateway1"), Pair("PID", std::to_string(GetPid())),
                          Pair("Kernel version", "6.1.0"),
                          Pair("Status page URL", "http://gateway1:55000/")));
  EXPECT_THAT(FormatWallTimeNs(1700000000000000000), HasSubstr(" (1700000000000000000)"));
}

// An empty mount point, UUID or status URL and a start time that was not set lose their rows.
// Volumes, release, hostname and kernel version keep theirs although they are empty too.
TEST_F(HttpLandingPageTest, OptionalRowsAreLeftOut) {
  ClientMetrics client;
  client.now.Set("1700000000000");
  StatusServer server;
  HttpLandingPage page(&server, "/", "", false);
  std::vector<std::string> labels;
  for (const auto& [label, value] : CollectClientFacts(page)) {
    labels.push_back(label);
  }
  EXPECT_THAT(labels, ElementsAre("Open volumes", "Norvane: Global time", "Norvane: Release",
                                  "Hostname", "PID", "Kernel version"));
}

// No ClientMetrics exists here. A metric that is not registered keeps its row as "unknown",
// whereas a registered but empty mount point has no row at all.
TEST_F(HttpLandingPageTest, MissingMetricsShowUnknown) {
  StatusServer server;
  HttpLandingPage page(&server, "/", "uuid-1", false);
  EXPECT_THAT(
      CollectClientFacts(page),
      ElementsAre(Pair("Mount point", "unknown"), Pair("Client UUID", "uuid-1"),
                  Pair("Open volumes", "unknown"), Pair("Norvane: Global time", "unknown"),
                  Pair("Norvane: Release", "unknown"), Pair("Norvane: Start time", "unknown"),
                  Pair("Hostname", "unknown"), Pair("PID", std::to_string(GetPid())),
                  Pair("Kernel version", "unknown")));
}

TEST_F(HttpLandingPageTest, TimesThatAreNotNumbersShowUnknown) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Leading blanks, the fraction and trailing text are ignored, and negative times are allowed:
  // -1000 ms gives -1000000000 ns. 1e400 exceeds a double; 1e300 fits one but is far beyond a
  // 64-bit count of nanoseconds.
  const std::vector<Case> cases = {
      {"  1700000000000.9 ms", FormatWallTimeNs(1700000000000000000)},
      {"-1000", FormatWallTimeNs(-1000000000)},
      {"", "unknown"},
      {"soon", "unknown"},
      {"1e400", "unknown"},
      {"nan", "unknown"},
      {"1e300", "unknown"},
  };
  StatusServer server;
  HttpLandingPage page(&server, "/", "", false);
  for (const Case& c : cases) {
    ClientMetrics client;
    client.now.Set(c.text);
    const std::vector<ClientFact> facts = CollectClientFacts(page);
    // Mount point and UUID are empty and have no rows, so "Open volumes" is fact 0 and the global
    // time is fact 1.
    EXPECT_EQ(facts[1], ClientFact("Norvane: Global time", c.shown)) << c.text;
  }
}

TEST_F(HttpLandingPageTest, OpenVolumesOnePerLine) {
  // Each single space becomes a break, so two spaces leave an empty line between the volumes. The
  // names are escaped but the breaks stay markup.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a<br />b"},
      {"a  b", "a<br /><br />b"},
      {"", ""},
      {"<v>", "&lt;v&gt;"},
  };
  StatusServer server;
  HttpLandingPage page(&server, "/", "", false);
  for (const auto& [text, shown] : cases) {
    ClientMetrics client;
    client.volumes.Set(text);
    EXPECT_EQ(CollectClientFacts(page)[0], ClientFact("Open volumes", shown)) << text;
  }
}

TEST_F(HttpLandingPageTest, MetricTextJoinsTheValues) {
  GaugeMetricWithStats gauge("/landing_test/gauge", "");
  gauge.Set(7);
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  // This metric has more than one value; its text joins them with a space, so a single Set(7)
  // reads "7 7".
  EXPECT_EQ(GetMetricText(metrics, "/landing_test/gauge"), "7 7");
  EXPECT_EQ(GetMetricText(metrics, "/landing_test/none"), "unknown");
}

TEST_F(HttpLandingPageTest, HtmlViewShowsTheMenuBesideTheFacts) {
  ClientMetrics client;
  client.version.Set("1.0");
  StatusServer server;
  HttpLandingPage public_page(&server, "/", "uuid-<1>", false);
  HttpLandingPage internal_page(&server, "/internal", "uuid-<1>", true);
  StatusServerPage metrics("/metrics", "Monitoring Metrics");
  server.RegisterAll({&metrics, &public_page, &internal_page});

  std::string content_type;
  const std::string html = server.HandleRequest("/", &content_type);
  EXPECT_EQ(content_type, "text/html");
  const std::string body = public_page.GenerateStatusPage("");
  // The server adds the header and the closing tags around what the page generates, so the page
  // itself must not close the body.
  EXPECT_EQ(html, public_page.GetHtmlHeader() + body + "</body></html>");
  EXPECT_THAT(html, HasSubstr("<h1>Norvane &middot; Client &middot; Client Status</h1>"));
  const std::string menu = server.RenderMenu(false);
  // 28 is the length of the opening table markup in front of the menu. The public menu leaves out
  // both landing pages, as they are hidden.
  EXPECT_EQ(body.substr(0, 28 + menu.size()), "<table><tr><td valign='top'>" + menu);
  EXPECT_THAT(menu, HasSubstr("Monitoring&nbsp;Metrics"));
  EXPECT_THAT(menu, Not(HasSubstr("Client&nbsp;Status")));
  EXPECT_THAT(body, HasSubstr("</td><td style=\"vertical-align:top;\"><table class=\"mainTable\">"
                              "<tr class=\"mainTable\"><td>Client UUID</td><td>uuid-&lt;1&gt;"
                              "</td></tr>"));
  EXPECT_THAT(body, HasSubstr("<tr class=\"mainTable\"><td>Norvane: Release</td><td>1.0</td>"
                              "</tr>"));
  // 26 is the length of the closing tags: the facts table, its cell and row, then the outer table.
  EXPECT_THAT(body.substr(body.size() - 26), "</table></td></tr></table>");

  const std::string internal = server.HandleRequest("/internal", &content_type);
  // The internal menu also links hidden pages, so both landing pages appear under the same title.
  EXPECT_THAT(internal, HasSubstr("href=\"/internal\">Client&nbsp;Status</a>"));
  EXPECT_THAT(internal, HasSubstr("href=\"/\">Client&nbsp;Status</a>"));
  // Paths below "/internal" go to that page, but "/" does not take over unknown paths such as
  // "/json".
  EXPECT_EQ(server.HandleRequest("/internal/anything", &content_type), internal);
  EXPECT_EQ(server.HandleRequest("/json", &content_type), "/json not found");
}

TEST_F(HttpLandingPageTest, JsonViewListsThePaths) {
  StatusServer server;
  HttpLandingPage public_page(&server, "/", "uuid", false);
  HttpLandingPage internal_page(&server, "/internal", "uuid", true);
  StatusServerPage metrics("/metrics", "Monitoring Metrics");
  // A page can stay out of the JSON listing whatever the view, by overriding this method.
  class Minidump : public StatusServerPage {
   public:
    Minidump() : StatusServerPage("/client-minidump.dmp", "Generate Minidump") {}
    bool IncludeInJsonListing() const override { return false; }
  } minidump;
  server.RegisterAll({&metrics, &minidump, &public_page, &internal_page});

  std::string content_type;
  // The paths come sorted, not in the order of registration, and the internal view includes the
  // hidden pages.
  EXPECT_EQ(server.HandleRequest("/internal/json", &content_type),
            R"({"status_page_paths":[{"path":"/"},{"path":"/internal"},{"path":"/metrics"}]})");
  EXPECT_EQ(content_type, "application/json");
  // The JSON view lives at the page's path plus "/json", which for "/" gives "//json". The public
  // listing omits the hidden pages.
  EXPECT_EQ(server.HandleRequest("//json", &content_type),
            R"({"status_page_paths":[{"path":"/metrics"}]})");
  // The ending of the path selects JSON, and a trailing slash is enough to get HTML.
  EXPECT_EQ(public_page.GetContentType("/json"), StatusPageContentType::JSON);
  EXPECT_EQ(public_page.GetContentType("/json/"), StatusPageContentType::HTML);
  EXPECT_EQ(public_page.GetTitle(), "Client Status");
  EXPECT_TRUE(public_page.IsHidden());
}

}  // namespace
}  // namespace norvane
