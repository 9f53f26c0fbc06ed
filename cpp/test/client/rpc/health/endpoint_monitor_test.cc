/*
 * Runs an endpoint monitor one period at a time: the timer service installed here never fires, so
 * a period passes just when a test calls Refresh(). A test subscribes to an endpoint, reports
 * traffic with RequestsSent() or ResponseReceived(), and refreshes; pings then go over a real
 * socket to a responder, while TCP samples come from a fake kernel or straight through
 * NetlinkCallback(). Outcomes are read from the subscriber's recorded events, from log messages
 * and from metrics. Ping answers arrive asynchronously, so tests wait for them before the next
 * step. The metrics outlive a single test, so counters are compared with a value read beforehand.
 */
#include "client/rpc/health/endpoint_monitor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/kernel_version.h"
#include "gtest/gtest.h"
#include "client/metrics/metric.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/health/health_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "test/client/rpc/health/endpoint_test_support.h"
#include "test/client/net/socket/netlink_test_support.h"
#include "testing/transport_test_support.h"
#include "test/client/log/logged_messages.h"
#include "testing/udp_ping_responder.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane::rpc {
namespace endpoint_monitor_test {
namespace {

using ::norvane::testing::FakeSubscriber;
using ::norvane::testing::FakeGlobalClock;
using ::norvane::testing::IdleTimerExecutor;
using ::norvane::testing::LoggedMessages;
using ::norvane::testing::ReceivedPing;
using ::norvane::testing::UdpPingResponder;
using ::norvane::testing::WaitUntil;
using ::norvane::testing::netlink::FakeKernel;
using ::norvane::testing::netlink::FakeNetlinkSocket;
using ::norvane::testing::netlink::Record;

using Event = FakeSubscriber::Event;

// Matches a substring, so callers can pass just the stable part of a message. Only messages
// captured by this object count, so it has to exist before the action under test.
bool Logged(const LoggedMessages& logged, const std::string& text) {
  for (const std::string& message : logged.Get()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts messages rather than occurrences: a message that holds the text twice adds one.
int64_t Count(const std::vector<std::string>& messages, const std::string& text) {
  int64_t count = 0;
  for (const std::string& message : messages) {
    if (message.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Adds up the buckets, so a caller learns how many samples there are without knowing which bucket
// a value falls into.
int64_t HistogramCount(const HistogramMetric& histogram) {
  int64_t count = 0;
  for (size_t i = 0; i < histogram.bucket_bounds().size(); ++i) {
    count += histogram.GetBucketCount(i);
  }
  return count;
}

bool SetHolds(const StringSetMetric& metric, const std::string& text) {
  for (const auto& [key, value] : metric.ToKeyValue()) {
    if (value.find(text) != std::string::npos) return true;
  }
  return false;
}

// Holds the doubles that the monitor runs on. Members are built in the order written and destroyed
// in reverse, and a monitor made inside a test body is gone before any of them.
class EndpointMonitorTest : public ::testing::Test {
 protected:
  // Each monitor gets its own netlink socket, but all sockets share kernel_, so a test steers the
  // dumps and counts the requests there. The kernel version is fixed text, which keeps the result
  // independent of the machine that runs the test.
  std::unique_ptr<EndpointMonitor> MakeMonitor() {
    return std::make_unique<EndpointMonitor>(asio_, 20000, 15000,
                                             std::make_unique<FakeNetlinkSocket>(kernel_),
                                             ParseKernelVersion("5.15.0"));
  }

  // Sends the answer of a ping that the responder saw, from the responder.
  void Answer(const ReceivedPing& ping, int64_t service_start_ms) {
    // Repeats the call id and token of that very ping, so a test can choose which of several pings
    // it answers.
    responder_.SendTo(ping.sender_address, ping.sender_port,
                      UdpPingResponder::Answer(ping.call_id, ping.token, service_start_ms));
  }

  // Must come before still_wheel_, which is given its address.
  IdleTimerExecutor idle_timers_;
  ScopedDefaultTimer still_wheel_{&idle_timers_};
  // The time at which endpoints are first seen in these tests. Start times such as 4000000
  // therefore lie before it and 6000000 after it.
  FakeGlobalClock global_clock_{5000000};
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::shared_ptr<AsioService> asio_ = std::make_shared<AsioService>(SSLOptions(), 1);
  UdpPingResponder responder_;
  // Gives every dump a default answer, so tests that are not about netlink can call Refresh()
  // without preparing one. A test that needs a connection in the dump replaces the answer.
  std::shared_ptr<FakeKernel> kernel_ = [] {
    auto kernel = std::make_shared<FakeKernel>();
    kernel->AnswerEveryDump("", "");
    return kernel;
  }();
  // Made without a local port, so its GetLocalPort() returns an error.
  std::shared_ptr<FakeSubscriber> subscriber_ = std::make_shared<FakeSubscriber>();
};

// No request is ever reported as sent, so silence means nothing: three periods pass without a ping
// and without a step towards being declared dead.
TEST_F(EndpointMonitorTest, IdleEndpointIsNeverPinged) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("127.0.0.1", responder_.port(), this, subscriber_);
  for (int i = 0; i < 3; ++i) monitor->Refresh();
  EXPECT_TRUE(responder_.pings().empty());
  EXPECT_TRUE(endpoint->IsAlive());
  EXPECT_TRUE(subscriber_->events().empty());
}

// Death takes two refreshes: the first sends the ping, and the second finds it unanswered, counts
// it as lost and notifies the subscriber.
TEST_F(EndpointMonitorTest, UnansweredPingDeclaresTheEndpointDeadUntilAnAnswerComes) {
  responder_.SetAnswering(false);
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("127.0.0.1", responder_.port(), this, subscriber_);
  // A request in flight is what makes the monitor expect a sign of life; without it no ping would
  // go out.
  endpoint->RequestsSent(1);
  const int64_t lost = rpcClientLostPings.Get();

  monitor->Refresh();
  ASSERT_TRUE(responder_.WaitForPings(1));
  EXPECT_EQ(rpcClientLostPings.Get(), lost);
  EXPECT_TRUE(endpoint->IsAlive());

  LoggedMessages logged;
  monitor->Refresh();
  EXPECT_EQ(rpcClientLostPings.Get(), lost + 1);
  EXPECT_TRUE(Logged(logged, "Server 127.0.0.1:" + std::to_string(responder_.port()) +
                                 " did not respond to requests or pings, considering dead. "
                                 "Notifying 1 connections with 1 requests in flight."));
  // The pair reads (alive, restarted), so this is a death without a restart.
  EXPECT_EQ(subscriber_->events(), (std::vector<Event>{{false, false}}));
  EXPECT_TRUE(monitor->IsDead("127.0.0.1", responder_.port()));

  // Still pinged every period; the answer brings it back.
  ASSERT_TRUE(responder_.WaitForPings(2));
  // Index 1 is the ping sent by the second refresh, the one that also declared the endpoint dead.
  Answer(responder_.pings()[1], 0);
  // The answer comes back through the socket, so the event has to be waited for. Two events are
  // the death and the return.
  ASSERT_TRUE(subscriber_->WaitForEvents(2));
  EXPECT_EQ(subscriber_->events()[1], Event(true, false));
  EXPECT_FALSE(monitor->IsDead("127.0.0.1", responder_.port()));
  // Back alive without a known start time: the service counts as started now.
  EXPECT_EQ(endpoint->service_start_ms(), 5000000);
}

TEST_F(EndpointMonitorTest, AnsweredPingsAndResponsesKeepTheEndpointAlive) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("127.0.0.1", responder_.port(), this, subscriber_);
  const int64_t lost = rpcClientLostPings.Get();

  // A response within the period: no ping.
  endpoint->RequestsSent(2);
  endpoint->ResponseReceived(false);
  endpoint->ResponseReceived(true);
  // Two requests were sent and ResponseReceived() was called twice, yet one request remains: the
  // flag decides whether a response ends its request.
  EXPECT_EQ(endpoint->requests_in_flight(), 1);
  monitor->Refresh();
  EXPECT_TRUE(responder_.pings().empty());

  // Silence with a request in flight: pinged, and the answer counts before the next period.
  // Each answer names an earlier start, which the endpoint takes silently: that is how the test
  // sees the answer arrive.
  for (size_t period = 1; period <= 3; ++period) {
    // Gives 3999999, 3999998 and 3999997. The values must fall, since a start time later than the
    // known one would be reported as a restart.
    const int64_t start_ms = 4000000 - static_cast<int64_t>(period);
    responder_.SetServiceStartMs(start_ms);
    monitor->Refresh();
    ASSERT_TRUE(responder_.WaitForPings(period));
    // Without this wait the next refresh could run before the answer is processed and count the
    // ping as lost.
    ASSERT_TRUE(WaitUntil([&] { return endpoint->service_start_ms() == start_ms; }));
  }
  EXPECT_EQ(rpcClientLostPings.Get(), lost);
  EXPECT_TRUE(endpoint->IsAlive());
  EXPECT_TRUE(subscriber_->events().empty());
}

TEST_F(EndpointMonitorTest, LaterStartTimeIsARestart) {
  responder_.SetAnswering(false);
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("127.0.0.1", responder_.port(), this, subscriber_);
  endpoint->RequestsSent(1);

  // The service started before the endpoint was first seen: the start time is only lowered.
  monitor->Refresh();
  ASSERT_TRUE(responder_.WaitForPings(1));
  // 4000000 is earlier than the 5000000 at which the endpoint was first seen, so it replaces the
  // start time without an event.
  Answer(responder_.pings()[0], 4000000);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->service_start_ms() == 4000000; }));

  LoggedMessages logged;
  monitor->Refresh();
  ASSERT_TRUE(responder_.WaitForPings(2));
  Answer(responder_.pings()[1], 6000000);
  ASSERT_TRUE(subscriber_->WaitForEvents(1));
  // The restart is the only event, which also shows that lowering the start time before was
  // silent. The endpoint was never declared dead in between; a later start time in an answer is
  // enough.
  EXPECT_EQ(subscriber_->events(), (std::vector<Event>{{true, true}}));
  EXPECT_TRUE(Logged(logged, "Server 127.0.0.1:" + std::to_string(responder_.port()) +
                                 " has been restarted. Previous start time 4000000, current "
                                 "start time 6000000"));
  EXPECT_EQ(endpoint->service_start_ms(), 6000000);
  EXPECT_TRUE(endpoint->IsAlive());
}

// A name in place of an address cannot be pinged, but the period still counts as unanswered. Two
// refreshes therefore declare the endpoint dead, as with a lost ping.
TEST_F(EndpointMonitorTest, HostNamesAreNotPingedButCountAsUnanswered) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("localhost", responder_.port(), this, subscriber_);
  endpoint->RequestsSent(1);
  LoggedMessages logged;
  monitor->Refresh();
  monitor->Refresh();
  EXPECT_TRUE(Logged(logged, "Cannot ping localhost:" + std::to_string(responder_.port())));
  EXPECT_EQ(subscriber_->events(), (std::vector<Event>{{false, false}}));
}

TEST_F(EndpointMonitorTest, AliveEndpointWithoutSubscribersIsForgotten) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  // Kept until the comparison below: while the old object exists, a new one cannot get the same
  // address, so unequal pointers prove that the monitor made a new endpoint.
  std::shared_ptr<MonitoredEndpoint> first =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  first->Unsubscribe(this);
  monitor->Refresh();
  std::shared_ptr<MonitoredEndpoint> second =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  EXPECT_NE(first, second);

  // An expired subscriber counts as gone.
  auto transient = std::make_shared<FakeSubscriber>();
  std::shared_ptr<MonitoredEndpoint> third =
      monitor->GetAndSubscribe("10.0.0.2", 4711, transient.get(), transient);
  // Releasing the test's own pointer is enough to expire the subscriber, so a subscription does
  // not keep its subscriber alive. No Unsubscribe() is needed.
  transient.reset();
  monitor->Refresh();
  EXPECT_NE(monitor->GetAndSubscribe("10.0.0.2", 4711, this, subscriber_), third);
}

// Stands outside the fixture because it needs a monitor built without a ping service or a netlink
// socket. Unanswered periods are counted all the same.
TEST(EndpointMonitorWithoutPingsTest, DeadEndpointIsRememberedForOneHundredPeriods) {
  IdleTimerExecutor idle_timers;
  ScopedDefaultTimer still_wheel(&idle_timers);
  EndpointMonitor monitor;
  auto subscriber = std::make_shared<FakeSubscriber>();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor.GetAndSubscribe("10.0.0.1", 4711, subscriber.get(), subscriber);
  endpoint->RequestsSent(1);
  LoggedMessages logged;
  monitor.Refresh();
  EXPECT_TRUE(Logged(logged, "No ping service registered"));
  EXPECT_FALSE(monitor.IsDead("10.0.0.1", 4711));
  monitor.Refresh();
  EXPECT_TRUE(monitor.IsDead("10.0.0.1", 4711));

  endpoint->Unsubscribe(subscriber.get());
  // Two refreshes have already run. The bound of 200 in the loop makes the test fail instead of
  // hanging if the endpoint is never forgotten.
  int periods = 2;
  while (monitor.IsDead("10.0.0.1", 4711) && periods < 200) {
    monitor.Refresh();
    ++periods;
  }
  // Forgotten by the refresh that finds more than 100 unanswered periods.
  EXPECT_EQ(periods, 102);
  // An endpoint the monitor has never heard of is reported as not dead, the same answer as for a
  // forgotten one.
  EXPECT_FALSE(monitor.IsDead("10.0.0.2", 4711));
  // Asked for TCP statistics, a monitor without netlink callbacks does nothing.
  monitor.RefreshTcpStatistics();
}

TEST_F(EndpointMonitorTest, FirstSubscriptionAndFirstConnectionRecordStay) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  auto second = std::make_shared<FakeSubscriber>();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  // The key is what identifies a subscription. With the same key the first subscriber stays and
  // the new one is ignored, though the call still returns the endpoint.
  EXPECT_EQ(monitor->GetAndSubscribe("10.0.0.1", 4711, this, second), endpoint);
  endpoint->AddConnection(this, 40000, "first-target", ChannelSecurityInformation());
  // Connection records are kept by local port, so a second record for port 40000 does not replace
  // the first target.
  endpoint->AddConnection(this, 40000, "second-target", ChannelSecurityInformation());

  endpoint->MarkDead();
  EXPECT_EQ(subscriber_->events(), (std::vector<Event>{{false, false}}));
  EXPECT_TRUE(second->events().empty());
  // Marking a dead endpoint dead again changes nothing and sends no second event.
  endpoint->MarkDead();
  EXPECT_EQ(subscriber_->events().size(), 1u);

  const nlohmann::json json = endpoint->GenerateJson();
  ASSERT_EQ(json["connections"].size(), 1u);
  EXPECT_EQ(json["connections"][0]["target"], "first-target");
  EXPECT_EQ(json["nr_connections"], 1);
}

TEST_F(EndpointMonitorTest, NewConnectionBringsADeadEndpointBack) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  endpoint->MarkDead();
  // Moves the clock away from 5000000, so the start time checked below can only have been taken
  // when the endpoint came back.
  global_clock_.Set(7000000);
  endpoint->AddConnection(this, 40000, "target", ChannelSecurityInformation());
  EXPECT_EQ(subscriber_->events(), (std::vector<Event>{{false, false}, {true, false}}));
  EXPECT_EQ(endpoint->service_start_ms(), 7000000);
  EXPECT_FALSE(monitor->IsDead("10.0.0.1", 4711));
  EXPECT_FALSE(monitor->IsDead("10.0.0.9", 4711));
}

TEST_F(EndpointMonitorTest, UnsubscribeDropsTheConnectionOfItsLocalPort) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  auto with_port = std::make_shared<FakeSubscriber>(40000);
  auto without_port = std::make_shared<FakeSubscriber>();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, with_port.get(), with_port);
  monitor->GetAndSubscribe("10.0.0.1", 4711, without_port.get(), without_port);
  endpoint->AddConnection(with_port.get(), 40000, "a", ChannelSecurityInformation());
  endpoint->AddConnection(without_port.get(), 40001, "b", ChannelSecurityInformation());

  // The subscriber is asked for its port without the endpoint's mutex held.
  with_port->on_local_port = [&] { endpoint->Describe(40000); };
  endpoint->Unsubscribe(with_port.get());
  // This subscriber cannot name its port, so the record for port 40001 cannot be found and stays.
  // The repeated call after it has no effect.
  endpoint->Unsubscribe(without_port.get());
  endpoint->Unsubscribe(without_port.get());
  const nlohmann::json json = endpoint->GenerateJson();
  ASSERT_EQ(json["connections"].size(), 1u);
  EXPECT_EQ(json["connections"][0]["target"], "b");
  // Counts subscriptions, while the "connections" array lists connection records. The two can
  // differ, as here with 0 and 1.
  EXPECT_EQ(json["nr_connections"], 0);
}

TEST_F(EndpointMonitorTest, DescribeNamesStateConnectionsAndNonZeroStatistics) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  endpoint->AddConnection(this, 40000, "target", ChannelSecurityInformation());
  // Both records belong to one subscription, which is why the expected text says "#connections:
  // 1".
  endpoint->AddConnection(this, 40001, "target", ChannelSecurityInformation());

  NetlinkTargetData full;
  full.local_address = "10.0.0.100";
  full.local_port = 40000;
  full.retransmits = 3;
  full.total_retrans = 17;
  full.retrans = 2;
  full.rto_us = 204000;
  full.rtt_us = 1500;
  full.rttvar_us = 700;
  full.delivery_rate = 1 << 20;
  full.delivery_rate_app_limited = true;
  full.reordering = 5;
  full.busy_time_us = 4000;
  full.rwnd_limited_us = 50;
  full.sndbuf_limited_us = 60;
  full.bytes_received = 3 << 10;
  full.bytes_acked = 1536;
  // The sample finds its endpoint by remote address and port, then its connection by local port.
  monitor->NetlinkCallback({"10.0.0.1", 4711}, full);
  NetlinkTargetData sparse;
  sparse.local_port = 40001;
  sparse.rtt_us = 250;
  // A variance of zero drops the "+-" part, and the fields left unset above are omitted from the
  // text as well.
  sparse.rttvar_us = 0;
  monitor->NetlinkCallback({"10.0.0.1", 4711}, sparse);

  const std::string head = "10.0.0.1:4711 alive #connections: 1 ";
  // The samples are in microseconds and FormatDuration() takes nanoseconds, hence 204000 becoming
  // 204000000. For the sizes, 1 << 20 bytes print as 1.00 MiB, 3 << 10 as 3.00 KiB and 1536 as
  // 1.50 KiB.
  EXPECT_EQ(endpoint->Describe(40000),
            head + "Local port: 40000 Retrans: 3 Tot retrans: 17 Retrans out: 2 RTO: " +
                FormatDuration(204000000) + " RTT: " + FormatDuration(1500000) + "+-" +
                FormatDuration(700000) +
                " Delivery Rate: 1.00 MiB App limited: 1 Reorders: 5 Busy Sending: " +
                FormatDuration(4000000) + " Recv Win Limit: " + FormatDuration(50000) +
                " Send Buf Limit: " + FormatDuration(60000) + " Recv: 3.00 KiB Acked: 1.50 KiB ");
  EXPECT_EQ(endpoint->Describe(40001),
            head + "Local port: 40001 RTT: " + FormatDuration(250000) + " ");
  EXPECT_EQ(endpoint->Describe(40002), head + "No detailed information for local port 40002");
  // 65536 is one above the highest port, so no connection is meant and just the address and state
  // are given. An unknown but possible port such as 40002 gets an explicit note instead.
  EXPECT_EQ(endpoint->Describe(65536), "10.0.0.1:4711 alive ");
  endpoint->MarkDead();
  EXPECT_EQ(endpoint->Describe(65536), "10.0.0.1:4711 dead ");
}

// Adds a fake clock for the time limits on warnings and dumps. It is separate from global_clock_,
// which supplies service start times, and is switched back after each test because it applies to
// the whole process.
class EndpointMonitorFakeClockTest : public EndpointMonitorTest {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeS(1000000);
  }
  void TearDown() override { UseRealClock(); }
};

TEST_F(EndpointMonitorFakeClockTest, TcpSamplesWarnAboveAndCountFromTheThresholds) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  struct Case {
    uint16_t port;
    uint8_t retransmits;
    uint32_t rtt_us;
    bool listed;
    bool warned;
  };
  // The rows lie just below, on and just above both thresholds. 10 timeouts or 500000 us already
  // list the target in the metrics, while a warning needs 11 or 500001.
  const Case cases[] = {
      {1001, 9, 499999, false, false},
      {1002, 10, 500000, true, false},
      {1003, 11, 500001, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // A port of its own gives each row a new endpoint, so neither the limit on repeated warnings
    // nor an entry left by an earlier row affects it.
    monitor->GetAndSubscribe("10.1.1.1", c.port, this, subscriber_);
    const int64_t high_rtt = rpcClientTargetsWithHighRttCount.Get();
    NetlinkTargetData data;
    data.retransmits = c.retransmits;
    data.rtt_us = c.rtt_us;
    LoggedMessages logged;
    monitor->NetlinkCallback({"10.1.1.1", c.port}, data);
    const std::string target = "10.1.1.1:" + std::to_string(c.port);
    EXPECT_EQ(SetHolds(rpcClientTargetsWithRetransmitTimeouts, target), c.listed);
    EXPECT_EQ(SetHolds(rpcClientTargetsWithHighRtt, target), c.listed);
    EXPECT_EQ(rpcClientTargetsWithHighRttCount.Get(), high_rtt + (c.listed ? 1 : 0));
    EXPECT_EQ(Logged(logged, "TCP RoundTripTime to " + target + " is higher than usual with " +
                                 FormatDuration(int64_t{c.rtt_us} * 1000) +
                                 ". Please check your network for optimal performance."),
              c.warned);
    EXPECT_EQ(Logged(logged, "TCP retransmit timeouts (" + std::to_string(c.retransmits) +
                                 ") occurred on a connection to " + target +
                                 ". Please check your network for optimal performance."),
              c.warned);
  }
}

// Samples at 0 and 850 seconds warn, those at 1 and 849 do not, which makes two messages of each
// kind. The interval runs from the last warning, not the last sample: the one at 849 does not
// delay the one at 850.
TEST_F(EndpointMonitorFakeClockTest, TcpWarningsOfOneEndpointAtMostEvery850Seconds) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  monitor->GetAndSubscribe("10.1.1.2", 2000, this, subscriber_);
  NetlinkTargetData bad;
  bad.retransmits = 20;
  bad.rtt_us = 900000;
  LoggedMessages logged;
  const int64_t start_s = 1000000;
  for (const int64_t offset_s : {0, 1, 849, 850}) {
    SetFakeTimeS(start_s + offset_s);
    monitor->NetlinkCallback({"10.1.1.2", 2000}, bad);
  }
  const std::vector<std::string> messages = logged.Get();
  EXPECT_EQ(Count(messages, "TCP RoundTripTime to 10.1.1.2:2000"), 2);
  EXPECT_EQ(Count(messages, "TCP retransmit timeouts (20) occurred on a connection to 10.1.1.2"),
            2);
}

TEST_F(EndpointMonitorFakeClockTest, SamplesOfUnmonitoredEndpointsAreDropped) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  const int64_t rtts = HistogramCount(rpcClientConnectionRtts);
  NetlinkTargetData data;
  // Far above the 500000 us threshold, so the target would be listed if the sample were not
  // dropped before reaching the metrics.
  data.rtt_us = 900000;
  monitor->NetlinkCallback({"10.9.9.9", 9}, data);
  EXPECT_EQ(HistogramCount(rpcClientConnectionRtts), rtts);
  EXPECT_FALSE(SetHolds(rpcClientTargetsWithHighRtt, "10.9.9.9:9"));
}

TEST_F(EndpointMonitorFakeClockTest, RefreshTakesANetlinkDumpAtMostEveryFiveMinutes) {
  kernel_->AnswerEveryDump(Record(AF_INET, "10.0.0.100", 40000, "10.0.0.1", 4711), "");
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
  endpoint->AddConnection(this, 40000, "target", ChannelSecurityInformation());
  // A leftover sample planted ahead of the dump. If the refresh did not clear the histogram first,
  // the count below would be 2 instead of 1.
  rpcClientConnectionRtts.Add(1, 1);

  monitor->Refresh();
  EXPECT_EQ(kernel_->RequestCount(), 2u);  // IPv4 and IPv6
  // The histograms hold this dump's samples only, and the connection its statistics.
  EXPECT_EQ(HistogramCount(rpcClientConnectionRtts), 1);
  EXPECT_NE(endpoint->Describe(40000).find("Tot retrans: 17"), std::string::npos);

  // Exactly 300 seconds after the first dump is still too early; one second later a new dump is
  // taken. The request count is a running total, so it goes from 2 to 4.
  SetFakeTimeS(1000000 + 300);
  monitor->Refresh();
  EXPECT_EQ(kernel_->RequestCount(), 2u);
  SetFakeTimeS(1000000 + 301);
  monitor->Refresh();
  EXPECT_EQ(kernel_->RequestCount(), 4u);
}

TEST_F(EndpointMonitorTest, SubscribersHearOutsideTheMonitorsLocks) {
  std::unique_ptr<EndpointMonitor> monitor = MakeMonitor();
  responder_.SetAnswering(false);
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("127.0.0.1", responder_.port(), this, subscriber_);
  // A connection that reacts to the event by looking at the monitor and subscribing anew, as a
  // connection holding its own mutex would while it reconnects.
  bool dead_seen = false;
  // Runs inside the notification and calls back into both the monitor and the endpoint. If a lock
  // that these calls need were held while notifying, the test would hang. It also checks that the
  // endpoint is already marked dead when the subscriber hears of it.
  subscriber_->on_event = [&](bool alive, bool /*restarted*/) {
    dead_seen = !alive && monitor->IsDead("127.0.0.1", responder_.port());
    monitor->GetAndSubscribe("127.0.0.1", responder_.port(), this, subscriber_);
    endpoint->Describe(0);
  };
  endpoint->RequestsSent(1);
  monitor->Refresh();
  monitor->Refresh();
  // The fake subscriber records an event after its hook has returned, so once the event is visible
  // dead_seen has its value.
  ASSERT_TRUE(subscriber_->WaitForEvents(1));
  EXPECT_TRUE(dead_seen);
}

}  // namespace
}  // namespace endpoint_monitor_test
}  // namespace norvane::rpc
