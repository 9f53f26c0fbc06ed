#include "client/rpc/health/endpoint_monitor_status_page.h"

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/base/format.h"
#include "client/base/kernel_version.h"
#include "gtest/gtest.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/health/health_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "test/client/rpc/health/endpoint_test_support.h"
#include "test/client/net/socket/netlink_test_support.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane::rpc {
namespace {

using ::norvane::testing::FakeSubscriber;
using ::norvane::testing::FakeGlobalClock;
using ::norvane::testing::IdleTimerExecutor;
using ::norvane::testing::netlink::FakeKernel;
using ::norvane::testing::netlink::FakeNetlinkSocket;
using ::norvane::testing::netlink::Record;

constexpr char kRed[] = "style=\"background:rgb(255,100,100);\"";
constexpr char kRttRed[] = "style=\"background:rgb(255,150,150);\"";
constexpr char kRttYellow[] = "style=\"background:rgb(255,255,150);\"";

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The cells of the connection row of `local_port`, from its local address on.
std::string ConnectionRow(const std::string& html, const std::string& local) {
  const size_t at = html.find("<td>" + local + "</td>");
  if (at == std::string::npos) return "";
  return html.substr(at, html.find("</tr>", at) - at);
}

int64_t HistogramCount(const HistogramMetric& histogram) {
  int64_t count = 0;
  for (size_t i = 0; i < histogram.bucket_bounds().size(); ++i) {
    count += histogram.GetBucketCount(i);
  }
  return count;
}

tcp_info Info(uint8_t retransmits, uint32_t rtt_us, bool app_limited) {
  tcp_info info{};
  info.tcpi_retransmits = retransmits;
  info.tcpi_rtt = rtt_us;
  info.tcpi_rttvar = 400;
  info.tcpi_rto = 201000;
  info.tcpi_delivery_rate = 2048;
  info.tcpi_delivery_rate_app_limited = app_limited ? 1 : 0;
  info.tcpi_bytes_received = 1024;
  info.tcpi_bytes_acked = 4096;
  return info;
}

class EndpointMonitorStatusPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<EndpointMonitor> MakeMonitor(std::shared_ptr<FakeKernel> kernel) {
    return std::make_unique<EndpointMonitor>(asio_, 20000, 15000,
                                             std::make_unique<FakeNetlinkSocket>(kernel),
                                             ParseKernelVersion("5.15.0"));
  }

  EndpointMonitorStatusPage* page_ = EndpointMonitorStatusPage::Get();
  IdleTimerExecutor idle_timers_;
  ScopedDefaultTimer still_wheel_{&idle_timers_};
  FakeGlobalClock global_clock_{10000000};
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::shared_ptr<AsioService> asio_ = std::make_shared<AsioService>(SSLOptions(), 1);
  std::shared_ptr<FakeSubscriber> subscriber_ = std::make_shared<FakeSubscriber>();
};

TEST_F(EndpointMonitorStatusPageTest, WithoutMonitorsTheTableAndTheListAreEmpty) {
  EXPECT_EQ(page_->GenerateStatusPage(""), "<table class=\"mainTable\"></table>");
  EXPECT_EQ(page_->GenerateJson("/json"), "[]");
  EXPECT_EQ(page_->GetUri(), "/connections");
  EXPECT_EQ(page_->GetTitle(), "Connections");
  EXPECT_EQ(page_->GetContentType("/json"), StatusPageContentType::JSON);
  EXPECT_EQ(page_->GetContentType(""), StatusPageContentType::HTML);
  EXPECT_EQ(page_->GetContentType("/json/x"), StatusPageContentType::HTML);
  EXPECT_NE(page_->GetStyleSheet().find("tr.mainTable td {  text-align:right;  font-size: "
                                        "smaller;}table.mainTable th {  font-size: smaller;}"),
            std::string::npos);
}

TEST_F(EndpointMonitorStatusPageTest, MonitorWithoutEndpointsIsANullElement) {
  auto kernel = std::make_shared<FakeKernel>();
  kernel->AnswerEveryDump("", "");
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor(kernel);
  EXPECT_EQ(page_->GenerateJson(""), "[null]");
  EXPECT_EQ(page_->GenerateStatusPage(""), "<table class=\"mainTable\"></table>");
  monitor.reset();
  EXPECT_EQ(page_->GenerateJson(""), "[]");
}

TEST_F(EndpointMonitorStatusPageTest, RowsColourRoundTripsRetransmitsAndDeadEndpoints) {
  auto kernel = std::make_shared<FakeKernel>();
  kernel->AnswerEveryDump(
      Record(AF_INET, "10.0.0.100", 40000, "10.0.0.1", 4711, Info(10, 100000, true)) +
          Record(AF_INET, "10.0.0.100", 40001, "10.0.0.1", 4711, Info(11, 100001, false)) +
          Record(AF_INET, "10.0.0.100", 40002, "10.0.0.1", 4711, Info(0, 500001, true)),
      "");
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor(kernel);
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  for (const uint16_t port : {40000, 40001, 40002}) {
    endpoint->AddConnection(this, port, "osd-<7>", ChannelSecurityInformation());
  }
  rpcClientConnectionRtts.Add(1, 1);

  const std::string html = page_->GenerateStatusPage("");
  // The page took a fresh dump first.
  EXPECT_EQ(kernel->RequestCount(), 2u);

  const std::string plain = ConnectionRow(html, "10.0.0.100:40000");
  const std::string yellow = ConnectionRow(html, "10.0.0.100:40001");
  const std::string red = ConnectionRow(html, "10.0.0.100:40002");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(yellow.empty());
  ASSERT_FALSE(red.empty());
  EXPECT_NE(plain.find("<td>osd-&lt;7&gt;</td><td>10</td>"), std::string::npos) << plain;
  EXPECT_NE(yellow.find("<td " + std::string(kRed) + ">11</td>"), std::string::npos) << yellow;
  EXPECT_NE(plain.find("<td >" + FormatDuration(int64_t{100000000}) + "</td>"), std::string::npos)
      << plain;
  EXPECT_NE(yellow.find("<td " + std::string(kRttYellow) + ">"), std::string::npos) << yellow;
  EXPECT_NE(red.find("<td " + std::string(kRttRed) + ">"), std::string::npos) << red;
  EXPECT_NE(plain.find("<td>&#x0b1; " + FormatDuration(int64_t{20000}) + "</td>"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("<td>2.00 KiB/s</td>"), std::string::npos) << plain;
  EXPECT_NE(yellow.find("<td>(NL)2.00 KiB/s</td>"), std::string::npos) << yellow;
  EXPECT_NE(plain.find("<td>1.00 KiB</td><td>4.00 KiB</td>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<td>Unknown</td><td>no</td><td></td><td></td>"), std::string::npos)
      << plain;
  // The histograms were reset before the dump: they hold its three samples.
  EXPECT_EQ(HistogramCount(rpcClientConnectionRtts), 3);

  // The endpoint row: alive, a link to the port + 10, the service's age, load and connections.
  EXPECT_NE(html.find("<tr class=\"mainTable\" style=\"background: rgb(230,230,230);\">"
                      "<td style=\"background: white\"></td>"
                      "<td><a href=\"http://10.0.0.1:4721\">4711</a></td><td>Alive</td><td>" +
                      FormatDurationMilliseconds(0) +
                      " ago</td><td>0</td><td>3</td>"
                      "<td colspan=\"19\" style=\"background: white;\"></td></tr>"),
            std::string::npos)
      << html;
  EXPECT_EQ(Occurrences(html, "<tr class=\"mainTable\" >"), 3u);

  endpoint->MarkDead();
  const std::string dead = page_->GenerateStatusPage("");
  EXPECT_NE(dead.find("style=\"background: rgb(255,100,100);\"><td style=\"background: "
                      "white\"></td><td><a href=\"http://10.0.0.1:4721\">4711</a></td>"
                      "<td>Dead</td>"),
            std::string::npos);
  // The endpoint row and its three connection rows.
  EXPECT_EQ(Occurrences(dead, "<tr class=\"mainTable\" style=\"background: rgb(255,100,100);\">"),
            4u);
}

TEST_F(EndpointMonitorStatusPageTest, HostsInByteOrderPortsInNumericOrder) {
  auto kernel = std::make_shared<FakeKernel>();
  kernel->AnswerEveryDump("", "");
  std::unique_ptr<EndpointMonitor> first = MakeMonitor(kernel);
  std::unique_ptr<EndpointMonitor> second = MakeMonitor(kernel);
  first->GetAndSubscribe("10.0.0.2", 9000, this, subscriber_);
  second->GetAndSubscribe("10.0.0.2", 800, this, subscriber_);
  first->GetAndSubscribe("10.0.0.10", 9000, this, subscriber_);
  first->GetAndSubscribe("<host>", 1, this, subscriber_);

  const std::string html = page_->GenerateStatusPage("");
  const size_t host_a = html.find("<tr><th>10.0.0.10</th>");
  const size_t host_b = html.find("<tr><th>10.0.0.2</th>");
  const size_t host_c = html.find("<tr><th>&lt;host&gt;</th>");
  ASSERT_NE(host_a, std::string::npos);
  ASSERT_NE(host_b, std::string::npos);
  ASSERT_NE(host_c, std::string::npos);
  EXPECT_LT(host_a, host_b);
  EXPECT_LT(host_b, host_c);  // '<' comes after the digits
  const size_t port_800 = html.find(">800</a>");
  const size_t port_9000 = html.find(">9000</a>", host_b);
  EXPECT_LT(host_b, port_800);
  EXPECT_LT(port_800, port_9000);
  // One header row and one host row per host; the header has 24 cells over 25 columns.
  EXPECT_EQ(Occurrences(html, "<tr><th>IP</th><th>Port</th>"), 3u);
  EXPECT_EQ(Occurrences(html, "<th colspan=\"24\" style=\"background: white\"></th></tr>"), 3u);
  EXPECT_NE(html.find("<th width=\"120px\" colspan=\"2\" title=\"TCP Round Trip Time\">RTT</th>"),
            std::string::npos);
  EXPECT_NE(html.find("<th width=\"90px\" title=\"Successfully received bytes (Linux >= "
                      "4.2.0)\">Received</th>"),
            std::string::npos);
}

TEST_F(EndpointMonitorStatusPageTest, JsonHasOneObjectPerMonitor) {
  auto kernel = std::make_shared<FakeKernel>();
  kernel->AnswerEveryDump(
      Record(AF_INET, "10.0.0.100", 40000, "10.0.0.1", 4711, Info(2, 3000, false)), "");
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor(kernel);
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  ChannelSecurityInformation security;
  security.mode = ChannelSecurityMode::NEGOTIATE;
  security.transport_security.cipher = "secret-cipher";
  endpoint->AddConnection(this, 40000, "osd:1", security);
  endpoint->RequestsSent(3);
  monitor->RefreshTcpStatistics();

  const nlohmann::json expected = nlohmann::json::parse(R"([{"10.0.0.1": {"4711": {
      "alive": true,
      "connections": [{
        "source": {"ip": "10.0.0.100", "port": 40000},
        "target": "osd:1",
        "stats": {"retransmits": 2, "retrans_out": 0, "total_retransmits": 0, "rto_us": 201000,
                  "rtt_us": 3000, "rtt_variance_us": 400, "delivery_rate": 2048,
                  "delivery_rate_app_limited": false, "reorderings": 0,
                  "busy_sending_data_us": 0, "receive_window_limited_us": 0,
                  "send_buffer_limited_us": 0, "received_bytes": 1024, "acked_bytes": 4096}}],
      "nr_connections": 1,
      "stats": {"requests_in_flight": 3},
      "target": {"ip": "10.0.0.1", "port": 4711}}}}])");
  EXPECT_EQ(page_->GenerateJson("/json"), expected.dump());
}

}  // namespace
}  // namespace norvane::rpc
