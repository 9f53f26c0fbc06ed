#include "client/net/socket/netlink_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/kernel_version.h"
#include "client/base/process.h"
#include "gtest/gtest.h"
#include "client/net/socket/socket_metrics.h"
#include "test/client/net/socket/netlink_test_support.h"
#include "test/client/log/logged_messages.h"

namespace norvane::rpc {
namespace {

using netlink_internal::DatagramResult;
using netlink_internal::KernelLevel;
using netlink_internal::ParseDatagram;
using netlink_internal::ParseRecord;
using ::norvane::testing::LoggedMessages;
using ::norvane::testing::netlink::Done;
using ::norvane::testing::netlink::Error;
using ::norvane::testing::netlink::FakeKernel;
using ::norvane::testing::netlink::FakeNetlinkSocket;
using ::norvane::testing::netlink::FullTcpInfo;
using ::norvane::testing::netlink::NetlinkHeader;
using ::norvane::testing::netlink::Record;
using ::norvane::testing::netlink::SetLength;

bool Logged(const LoggedMessages& logged, const std::string& text) {
  for (const std::string& message : logged.Get()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

struct Delivered {
  NetlinkService::Key key;
  NetlinkTargetData data;
};

// Records every record a parse or a refresh delivers.
class Recorder {
 public:
  NetlinkService::Callback Callback() {
    return [this](const NetlinkService::Key& key, const NetlinkTargetData& data) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({key, data});
    };
  }
  NetlinkService::DoneCallback DoneCallback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
      changed_.notify_all();
    };
  }
  std::vector<Delivered> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  int done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  bool WaitForDone(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> records_;
  int done_ = 0;
};

DatagramResult Parse(const std::string& datagram, int level, Recorder* recorder) {
  return ParseDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), level,
                       recorder->Callback());
}

TEST(NetlinkKernelLevelTest, FollowsTheKernelThatAddedTheFields) {
  const std::map<std::string, int> cases = {
      {"3.10.0-1160.el7.x86_64", 0},
      {"4.1.52", 0},
      {"4.2.0", 1},
      {"4.8.17", 1},
      {"4.9.0", 2},
      {"4.10.0", 3},
      {"5.14.0-362.el9.x86_64", 3},
      {"6.1.0", 3},
      {"4", 0},
      {"", 0},
      {"linux", 0},
  };
  for (const auto& [release, level] : cases) {
    EXPECT_EQ(KernelLevel(ParseKernelVersion(release)), level) << release;
  }
}

TEST(NetlinkRequestTest, AsksForTheEstablishedTcpSocketsOfOneFamily) {
  for (const bool ipv6 : {false, true}) {
    const std::vector<uint8_t> request = netlink_internal::BuildRequest(ipv6);
    ASSERT_EQ(request.size(), 72u);
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof(header));
    EXPECT_EQ(header.nlmsg_len, 72u);
    EXPECT_EQ(header.nlmsg_type, 20);
    EXPECT_EQ(header.nlmsg_flags, 0x301);
    EXPECT_EQ(header.nlmsg_seq, 0u);
    EXPECT_EQ(header.nlmsg_pid, 0u);
    // Family, protocol, extensions, pad, states (32 bits), then an all-zero socket id.
    EXPECT_EQ(request[16], ipv6 ? 10 : 2);
    EXPECT_EQ(request[17], 6);
    EXPECT_EQ(request[18], 2);
    EXPECT_EQ(request[19], 0);
    const uint32_t states = request[20] | (request[21] << 8) | (request[22] << 16);
    EXPECT_EQ(states, 2u);
    EXPECT_TRUE(std::all_of(request.begin() + 24, request.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(NetlinkRecordTest, ReadsTheFieldsOfTheRunningKernel) {
  struct Case {
    const char* release;
    bool bytes;     // level 1
    bool delivery;  // level 2
    bool busy;      // level 3
  };
  const Case cases[] = {
      {"4.1.0", false, false, false},
      {"4.5.0", true, false, false},
      {"4.9.0", true, true, false},
      {"5.10.0", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    Recorder recorder;
    const std::string message = Record(AF_INET, "10.0.0.1", 40001, "10.0.0.2", 32636);
    ASSERT_TRUE(ParseRecord(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                            KernelLevel(ParseKernelVersion(c.release)), recorder.Callback()));
    ASSERT_EQ(recorder.records().size(), 1u);
    const Delivered record = recorder.records()[0];
    EXPECT_EQ(record.key, NetlinkService::Key("10.0.0.2", 32636));
    EXPECT_EQ(record.data.local_address, "10.0.0.1");
    EXPECT_EQ(record.data.local_port, 40001);
    EXPECT_EQ(record.data.retransmits, 3);
    EXPECT_EQ(record.data.rto_us, 204000u);
    EXPECT_EQ(record.data.rtt_us, 1500u);
    EXPECT_EQ(record.data.rttvar_us, 700u);
    EXPECT_EQ(record.data.retrans, 2u);
    EXPECT_EQ(record.data.total_retrans, 17u);
    EXPECT_EQ(record.data.reordering, 5u);
    EXPECT_EQ(record.data.bytes_acked, c.bytes ? 123456789u : 0u);
    EXPECT_EQ(record.data.bytes_received, c.bytes ? 987654321u : 0u);
    EXPECT_EQ(record.data.delivery_rate, c.delivery ? 1000000000u : 0u);
    EXPECT_EQ(record.data.delivery_rate_app_limited, c.delivery);
    EXPECT_EQ(record.data.busy_time_us, c.busy ? 4000u : 0u);
    EXPECT_EQ(record.data.rwnd_limited_us, c.busy ? 50u : 0u);
    EXPECT_EQ(record.data.sndbuf_limited_us, c.busy ? 60u : 0u);
  }
}

TEST(NetlinkRecordTest, ReadsOnlyWithinTheAttributePayload) {
  // An attribute that holds tcp_info up to tcpi_rtt only: the fields behind it stay 0, even
  // though the message goes on (another record's bytes could follow).
  const size_t through_rtt = offsetof(tcp_info, tcpi_rtt) + sizeof(uint32_t);
  std::string message =
      Record(AF_INET, "10.0.0.1", 40001, "10.0.0.2", 32636, FullTcpInfo(), through_rtt);
  message += std::string(64, '\x7f');
  SetLength(&message);
  Recorder recorder;
  ASSERT_TRUE(ParseRecord(reinterpret_cast<const uint8_t*>(message.data()), message.size(), 3,
                          recorder.Callback()));
  ASSERT_EQ(recorder.records().size(), 1u);
  const NetlinkTargetData data = recorder.records()[0].data;
  EXPECT_EQ(data.rtt_us, 1500u);
  EXPECT_EQ(data.rto_us, 204000u);
  EXPECT_EQ(data.rttvar_us, 0u);
  EXPECT_EQ(data.total_retrans, 0u);
  EXPECT_EQ(data.delivery_rate, 0u);
  EXPECT_EQ(data.bytes_acked, 0u);

  // An attribute that claims more bytes than the message holds is not read at all.
  std::string overlong = Record(AF_INET, "10.0.0.1", 40001, "10.0.0.2", 32636);
  overlong.resize(overlong.size() - 8);
  SetLength(&overlong);
  Recorder second;
  ASSERT_TRUE(ParseRecord(reinterpret_cast<const uint8_t*>(overlong.data()), overlong.size(), 3,
                          second.Callback()));
  ASSERT_EQ(second.records().size(), 1u);
  EXPECT_EQ(second.records()[0].data.rtt_us, 0u);
  EXPECT_EQ(second.records()[0].data.local_port, 40001);
}

TEST(NetlinkRecordTest, RecordWithoutStatisticsStillCarriesItsEndpoints) {
  const std::string message = Record(AF_INET6, "fd00::1", 50000, "fd00::2", 32637, tcp_info{}, 0);
  Recorder recorder;
  ASSERT_TRUE(ParseRecord(reinterpret_cast<const uint8_t*>(message.data()), message.size(), 3,
                          recorder.Callback()));
  ASSERT_EQ(recorder.records().size(), 1u);
  const Delivered record = recorder.records()[0];
  EXPECT_EQ(record.key, NetlinkService::Key("fd00::2", 32637));
  EXPECT_EQ(record.data.local_address, "fd00::1");
  EXPECT_EQ(record.data.local_port, 50000);
  EXPECT_EQ(record.data.rtt_us, 0u);
  EXPECT_EQ(record.data.bytes_received, 0u);
}

TEST(NetlinkRecordTest, RejectsShortRecordsAndOtherFamilies) {
  LoggedMessages logged;
  Recorder recorder;
  std::string short_message = Record(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2);
  short_message.resize(80);
  SetLength(&short_message);
  EXPECT_FALSE(ParseRecord(reinterpret_cast<const uint8_t*>(short_message.data()), 80, 3,
                           recorder.Callback()));
  EXPECT_TRUE(Logged(logged, "NetlinkService received short response of length 80 < 88"));

  std::string unix_family = Record(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2);
  unix_family[16] = AF_UNIX;
  EXPECT_FALSE(ParseRecord(reinterpret_cast<const uint8_t*>(unix_family.data()), unix_family.size(),
                           3, recorder.Callback()));
  EXPECT_TRUE(Logged(logged, "NetlinkService received an unexpected inet family 1"));
  EXPECT_TRUE(recorder.records().empty());
}

TEST(NetlinkDatagramTest, WalksRecordsUntilTheDumpEnds) {
  Recorder recorder;
  const std::string datagram = Record(AF_INET, "10.0.0.1", 1001, "10.0.0.2", 2001) +
                               Record(AF_INET, "10.0.0.1", 1002, "10.0.0.3", 2002);
  EXPECT_EQ(Parse(datagram, 3, &recorder), DatagramResult::kReceiveMore);
  EXPECT_EQ(Parse(Done(), 3, &recorder), DatagramResult::kDumpEnded);
  const std::vector<Delivered> records = recorder.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, NetlinkService::Key("10.0.0.2", 2001));
  EXPECT_EQ(records[1].key, NetlinkService::Key("10.0.0.3", 2002));
}

TEST(NetlinkDatagramTest, BadMessagesEndTheDatagramOrTheDump) {
  struct Case {
    std::string name;
    std::string datagram;
    DatagramResult result;
    std::string log;
    size_t records;
  };
  std::string short_record = Record(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2);
  short_record.resize(40);
  SetLength(&short_record);
  std::string short_error = NetlinkHeader(NLMSG_ERROR) + std::string(4, '\0');
  SetLength(&short_error);
  std::string other_type = NetlinkHeader(99);
  SetLength(&other_type);
  std::string too_long = Record(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2);
  const uint32_t claimed = static_cast<uint32_t>(too_long.size() + 100);
  std::memcpy(too_long.data(), &claimed, sizeof(claimed));
  const std::string good = Record(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2);

  const Case cases[] = {
      {"tiny", std::string(15, '\0'), DatagramResult::kDumpEnded,
       "NetlinkService received garbage, aborting", 0},
      {"first message longer than the datagram", too_long, DatagramResult::kDumpEnded,
       "NetlinkService received garbage, aborting", 0},
      {"error", Error(ENOENT), DatagramResult::kDumpEnded,
       "NetlinkService received an error: " + ErrnoToString(ENOENT), 0},
      {"short error", short_error, DatagramResult::kDumpEnded,
       "NetlinkService received a too short message: 20 < 36", 0},
      {"other type skips the rest", other_type + good, DatagramResult::kReceiveMore,
       "NetlinkService received an unexpected family: 99", 0},
      {"short record skips the rest", short_record + good, DatagramResult::kReceiveMore,
       "NetlinkService received short response of length 40 < 88", 0},
      {"record then trailing bytes", good + std::string(7, '\1'), DatagramResult::kReceiveMore, "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedMessages logged;
    Recorder recorder;
    EXPECT_EQ(Parse(c.datagram, 3, &recorder), c.result);
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(logged, c.log));
    }
    EXPECT_EQ(recorder.records().size(), c.records);
  }
}

class NetlinkServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<NetlinkService> MakeService(int64_t max_wait_ms = 10000) {
    return std::make_unique<NetlinkService>(recorder_.Callback(), recorder_.DoneCallback(),
                                            std::make_unique<FakeNetlinkSocket>(kernel_),
                                            ParseKernelVersion("5.15.0"), max_wait_ms);
  }

  std::shared_ptr<FakeKernel> kernel_ = std::make_shared<FakeKernel>();
  Recorder recorder_;
};

TEST_F(NetlinkServiceTest, RefreshDumpsIpv4ThenIpv6AndThenSaysDone) {
  kernel_->Push(Record(AF_INET, "10.0.0.1", 1001, "10.0.0.2", 2001) + Done());
  kernel_->Push(Record(AF_INET6, "fd00::1", 1002, "fd00::2", 2002));
  kernel_->Push(Done());
  const int64_t gauge_before = rpcClientNetlinkRefreshInFlight.Get();
  std::unique_ptr<NetlinkService> service = MakeService();
  EXPECT_EQ(service->kernel_level(), 3);
  service->RefreshAndWait();

  EXPECT_EQ(kernel_->RequestedFamilies(), (std::vector<int>{AF_INET, AF_INET6}));
  const std::vector<Delivered> records = recorder_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, NetlinkService::Key("10.0.0.2", 2001));
  EXPECT_EQ(records[1].key, NetlinkService::Key("fd00::2", 2002));
  EXPECT_EQ(recorder_.done(), 1);
  EXPECT_EQ(rpcClientNetlinkRefreshInFlight.Get(), gauge_before);
}

TEST_F(NetlinkServiceTest, Ipv6OnlyRefreshSendsOneRequest) {
  kernel_->Push(Done());
  std::unique_ptr<NetlinkService> service = MakeService();
  Recorder other;
  ASSERT_TRUE(service->TriggerRefresh(other.Callback(), other.DoneCallback(), true));
  ASSERT_TRUE(other.WaitForDone(1));
  EXPECT_EQ(recorder_.done(), 0);
  EXPECT_EQ(kernel_->RequestedFamilies(), std::vector<int>{AF_INET6});
}

TEST_F(NetlinkServiceTest, OneRefreshAtATime) {
  std::unique_ptr<NetlinkService> service = MakeService();
  ASSERT_TRUE(service->TriggerRefresh(false));
  ASSERT_TRUE(kernel_->WaitUntilReceiving());
  EXPECT_FALSE(service->TriggerRefresh(false));
  EXPECT_FALSE(service->TriggerRefresh(recorder_.Callback(), nullptr, true));
  EXPECT_EQ(kernel_->RequestedFamilies().size(), 1u);

  kernel_->Push(Done());
  kernel_->Push(Error(ECONNREFUSED));  // an IPv4-only host may refuse the IPv6 dump
  ASSERT_TRUE(recorder_.WaitForDone(1));
  EXPECT_EQ(kernel_->RequestedFamilies().size(), 2u);
}

TEST_F(NetlinkServiceTest, RefreshWithoutRecordCallbackDoesNothing) {
  NetlinkService service(nullptr, nullptr, std::make_unique<FakeNetlinkSocket>(kernel_),
                         ParseKernelVersion("5.15.0"));
  EXPECT_FALSE(service.TriggerRefresh(false));
  service.RefreshAndWait();
  EXPECT_TRUE(kernel_->RequestedFamilies().empty());
}

TEST_F(NetlinkServiceTest, FailedSendEndsTheRefreshAtOnce) {
  kernel_->send_errno = EBADF;
  LoggedMessages logged;
  const int64_t gauge_before = rpcClientNetlinkRefreshInFlight.Get();
  std::unique_ptr<NetlinkService> service = MakeService();
  service->RefreshAndWait();
  EXPECT_TRUE(Logged(logged, "NetlinkService failed to sendmsg: " + ErrnoToString(EBADF)));
  EXPECT_EQ(recorder_.done(), 0);
  EXPECT_EQ(rpcClientNetlinkRefreshInFlight.Get(), gauge_before);
  // Another refresh may start.
  EXPECT_TRUE(service->TriggerRefresh(false));
}

TEST_F(NetlinkServiceTest, DestructionEndsABlockedDump) {
  std::unique_ptr<NetlinkService> service = MakeService();
  ASSERT_TRUE(service->TriggerRefresh(false));
  ASSERT_TRUE(kernel_->WaitUntilReceiving());
  service.reset();
  EXPECT_TRUE(kernel_->WaitForSocketDestroyed());
  // The IPv6 dump is not started once shutting down; the refresh still completes.
  EXPECT_EQ(kernel_->RequestedFamilies().size(), 1u);
  EXPECT_EQ(recorder_.done(), 1);
}

TEST_F(NetlinkServiceTest, RefreshThatDoesNotEndIsAbandonedAtDestruction) {
  kernel_->ignore_shutdown = true;
  LoggedMessages logged;
  const int64_t gauge_before = rpcClientNetlinkRefreshInFlight.Get();
  std::unique_ptr<NetlinkService> service = MakeService(/*max_wait_ms=*/20);
  ASSERT_TRUE(service->TriggerRefresh(false));
  ASSERT_TRUE(kernel_->WaitUntilReceiving());
  service.reset();
  EXPECT_TRUE(Logged(logged, "Netlink data collection did not return within 20ms"));
  EXPECT_FALSE(kernel_->socket_destroyed.load());

  // The refresh ends later, delivering nothing to the service's callbacks, and only then lets
  // the socket go.
  kernel_->Push(Record(AF_INET, "10.0.0.1", 1, "10.0.0.2", 2) + Done());
  kernel_->Release();
  ASSERT_TRUE(kernel_->WaitForSocketDestroyed());
  EXPECT_TRUE(recorder_.records().empty());
  EXPECT_EQ(recorder_.done(), 0);
  EXPECT_EQ(rpcClientNetlinkRefreshInFlight.Get(), gauge_before);
}

// Against the running kernel, when the environment lets us open the socket: a loopback
// connection of this process shows up with its ports.
TEST(NetlinkKernelTest, FindsAnEstablishedLoopbackConnection) {
  const int probe = socket(AF_NETLINK, SOCK_RAW, NETLINK_INET_DIAG);
  if (probe < 0) GTEST_SKIP() << "netlink socket diagnostics unavailable";
  close(probe);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in local{};
  length = sizeof(local);
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);

  Recorder recorder;
  {
    NetlinkService service(recorder.Callback(), recorder.DoneCallback());
    service.RefreshAndWait();
  }
  close(client);
  close(accepted);
  close(listener);
  if (recorder.done() == 0) GTEST_SKIP() << "the kernel refused the dump";
  const NetlinkService::Key server("127.0.0.1", ntohs(address.sin_port));
  bool found = false;
  for (const Delivered& record : recorder.records()) {
    if (record.key == server && record.data.local_port == ntohs(local.sin_port)) {
      found = true;
      EXPECT_EQ(record.data.local_address, "127.0.0.1");
      EXPECT_GT(record.data.rto_us, 0u);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace norvane::rpc
