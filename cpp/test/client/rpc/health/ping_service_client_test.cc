/*
 * Drives a PingServiceClient over loopback UDP against a scripted responder and checks the bytes
 * it sends, the answers it accepts and the datagrams it drops. A ping goes out through SendPing,
 * the responder records it and may answer, and the client's callback lands in Answers, where the
 * test waits for it. Tests that need an exact moment switch automatic answers off, keep the
 * recorded ping and send a built answer themselves through SendToClient. Metrics are process-wide,
 * so tests compare them with a value read beforehand. Clients live in the test bodies and go
 * before the fixture members their callbacks and sockets use.
 */
#include "client/rpc/health/ping_service_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "foundation/SERVICEPING.pb.h"
#include "gtest/gtest.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/health/health_metrics.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/rpc/health/endpoint_test_support.h"
#include "testing/transport_test_support.h"
#include "test/client/log/logged_messages.h"
#include "testing/loopback_rpc_server.h"
#include "testing/udp_ping_responder.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace ping_service_client_test {
namespace {

using ::norvane::testing::IdleTimerExecutor;
using ::norvane::testing::LoggedMessages;
using ::norvane::testing::ReceivedPing;
using ::norvane::testing::UdpPingResponder;
using ::norvane::testing::WaitUntil;

// Matches a substring, so callers can leave out parts that vary between runs, such as an error
// text. An empty `text` would match whatever message was logged.
bool Logged(const LoggedMessages& logged, const std::string& text) {
  for (const std::string& message : logged.Get()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Sums the buckets, so a caller can tell that one more value was recorded without knowing which
// bucket it fell into.
int64_t HistogramCount(const HistogramMetric& histogram) {
  int64_t count = 0;
  for (size_t i = 0; i < histogram.bucket_bounds().size(); ++i) {
    count += histogram.GetBucketCount(i);
  }
  return count;
}

// The callbacks of pings, in the order they arrive.
class Answers {
 public:
  // The returned callback keeps a pointer to this object, so the Answers must outlive the client
  // that holds the callback. The lock is needed because callbacks arrive while the test thread
  // reads.
  PingServiceClient::Callback Callback() {
    return [this](int64_t created_ms, int64_t service_start_ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.emplace_back(created_ms, service_start_ms);
      changed_.notify_all();
    };
  }
  // Returns false after 10 seconds instead of hanging the test. It is satisfied by more than
  // `count` answers too, so a test that must rule out extra ones also looks at Get().
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return answers_.size() >= count; });
  }
  // Returns a copy made under the lock, so later callbacks cannot change what the caller is
  // looking at.
  std::vector<std::pair<int64_t, int64_t>> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int64_t, int64_t>> answers_;
};

// Members are destroyed in reverse order, so the buffer pool, declared first, outlives the service
// that follows it.
class PingServiceClientTest : public ::testing::Test {
 protected:
  // Sends `bytes` from `from` to the client's socket, whose address the responder `to` saw, and
  // waits until the client has handled them: a 12-byte datagram sent behind them is counted only
  // once they are done with. Datagrams of 12 bytes or more are counted themselves.
  void SendToClient(UdpPingResponder* from, const ReceivedPing& seen, const std::string& bytes) {
    // Read before anything is sent, otherwise a quickly handled datagram would already be in the
    // base value. An 82-byte answer raises the target by 2, itself and the trailing datagram; an
    // 11-byte one raises it by 1.
    const int64_t expected =
        udpClientPingResponsesReceived.Get() + (bytes.size() >= 12 ? 1 : 0) + 1;
    from->SendTo(seen.sender_address, seen.sender_port, bytes);
    from->SendTo(seen.sender_address, seen.sender_port, std::string(12, '\0'));
    // A fatal failure here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(WaitUntil([&] { return udpClientPingResponsesReceived.Get() >= expected; }));
    // The wait accepts a higher count, so this second check is what catches a datagram that was
    // counted when it should not have been.
    EXPECT_EQ(udpClientPingResponsesReceived.Get(), expected);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::shared_ptr<rpc::AsioService> asio_ =
      std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 1);
  UdpPingResponder responder_;
  Answers answers_;
};

// The process clock is a fake one for the client's life, so that tokens, registration times
// and round trips are known. The client lives in each test's body: its I/O thread reads the
// clock, which must not be replaced under it.
class PingServiceClientFakeClockTest : public PingServiceClientTest {
 protected:
  // Runs before the test body creates its client, so the client sees fake time from its
  // construction on. TearDown runs after the body, when the client is gone.
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  void TearDown() override { UseRealClock(); }

  static constexpr int64_t kStartMs = 100000000;  // 10^14 ns

  // Declared before `still_wheel_`, which is given its address, and therefore destroyed after it.
  IdleTimerExecutor idle_timers_;
  ScopedDefaultTimer still_wheel_{&idle_timers_};
};

TEST_F(PingServiceClientFakeClockTest, PingIsAnRpcRequestFrameInOneDatagram) {
  auto client = std::make_unique<PingServiceClient>(asio_);
  // "127.0.0.1-" + five port digits + "#1;" + 13 time digits: 31 bytes, when the port has five.
  const std::string token_prefix = "127.0.0.1-" + std::to_string(responder_.port()) + "#1;";
  // Keeps the token at 31 bytes, so the fixed lengths below hold. With a five-digit port the
  // prefix has 18 bytes and 1000000 ms is 10^12 ns, 13 digits; with a four-digit port it has 17
  // bytes and 10000000 ms gives 14 digits.
  SetFakeTimeMs(token_prefix.size() == 18 ? 1000000 : 10000000);
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(responder_.WaitForPings(2));
  ASSERT_TRUE(answers_.WaitFor(1));

  const std::vector<ReceivedPing> pings = responder_.pings();
  const std::string& datagram = pings[0].bytes;
  ASSERT_EQ(pings[0].token.size(), 31u) << pings[0].token;
  EXPECT_EQ(pings[0].token, token_prefix + std::to_string(GetClock()->GetSteadyTimeNs()));
  // A 12-byte marker, 29 header bytes (0x1D) and 41 message bytes (0x29). Each of the two parts
  // starts with 6 bytes of its own, 2 fixed ones and a 4-byte checksum, which leaves 23 and 35
  // bytes of content.
  ASSERT_EQ(datagram.size(), 82u);
  // The explicit length matters: the literal starts with a zero byte, and a string built without a
  // length would be empty.
  const std::string expected_start("\x00\x00\x00\x1D\x00\x00\x00\x29\x00\x00\x00\x00\xD5\x29", 14);
  EXPECT_EQ(datagram.substr(0, 14), expected_start);
  const std::string expected_header(
      "\x0D\x02\x00\x00\x00\x10\x00\x1A\x0E\x0D\x11\x27\x00\x00\x15\x01\x00\x00\x00\x40\x00\x58"
      "\x00",
      23);
  EXPECT_EQ(datagram.substr(18, 23), expected_header);
  // The checksum covers just the 23 content bytes at offset 18, not the 6 bytes before them. It is
  // compared in the host's byte order.
  const uint32_t header_crc = testing::LoopbackCrc32c(datagram.data() + 18, 23);
  EXPECT_EQ(datagram.substr(14, 4), std::string(reinterpret_cast<const char*>(&header_crc), 4));
  EXPECT_EQ(datagram.substr(41, 2), "\xD5\x29");
  const uint32_t message_crc = testing::LoopbackCrc32c(datagram.data() + 47, 35);
  EXPECT_EQ(datagram.substr(43, 4), std::string(reinterpret_cast<const char*>(&message_crc), 4));
  // The last byte, 0x1F, is the token's length, 31. These 4 bytes and the token make up the 35
  // that the message checksum covers.
  EXPECT_EQ(datagram.substr(47, 4), std::string("\x08\x00\x12\x1F", 4));
  EXPECT_EQ(datagram.substr(51), pings[0].token);

  // A new client numbers its calls from 2 upward.
  EXPECT_EQ(pings[0].call_id, 2u);
  EXPECT_EQ(pings[1].call_id, 3u);
  EXPECT_EQ(pings[0].interface_id, 10001u);
  EXPECT_EQ(pings[0].proc_id, 1u);
  client.reset();
}

// The fake clock stands still, so the time part of the three tokens is equal and something else in
// them must differ.
TEST_F(PingServiceClientFakeClockTest, PingsOfTheSameNanosecondAreEachAnswered) {
  auto client = std::make_unique<PingServiceClient>(asio_);
  constexpr int kPings = 3;
  for (int i = 0; i < kPings; ++i) {
    client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  }
  ASSERT_TRUE(responder_.WaitForPings(kPings));
  EXPECT_TRUE(answers_.WaitFor(kPings));
  // A set merges equal tokens, so its size reaches 3 only when no two pings share one.
  std::set<std::string> tokens;
  for (const ReceivedPing& ping : responder_.pings()) tokens.insert(ping.token);
  EXPECT_EQ(tokens.size(), static_cast<size_t>(kPings));
  client.reset();
}

TEST_F(PingServiceClientFakeClockTest, AnswerHandsOverRegistrationAndStartTime) {
  responder_.SetServiceStartMs(1234567);
  const int64_t sent = udpClientPingsSent.Get();
  const int64_t received = udpClientPingResponsesReceived.Get();
  const int64_t rtts = HistogramCount(rpcClientPingRtt);
  auto client = std::make_unique<PingServiceClient>(asio_);
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(answers_.Get()[0], std::make_pair(kStartMs, int64_t{1234567}));
  // These metrics are read without a further wait, so the test relies on the client updating them
  // before it runs the callback.
  EXPECT_EQ(udpClientPingsSent.Get(), sent + 1);
  EXPECT_EQ(udpClientPingResponsesReceived.Get(), received + 1);
  EXPECT_EQ(HistogramCount(rpcClientPingRtt), rtts + 1);
  client.reset();
}

TEST_F(PingServiceClientFakeClockTest, AnswerAfterFifteenSecondsIsTooLate) {
  responder_.SetAnswering(false);
  auto client = std::make_unique<PingServiceClient>(asio_);
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(responder_.WaitForPings(1));
  const ReceivedPing ping = responder_.pings()[0];
  const int64_t too_late = rpcClientPingTooLate.Get();
  // Moved only after the ping has reached the responder, so its registration time is certainly
  // kStartMs and its age now 16 s.
  SetFakeTimeMs(kStartMs + 16000);
  SendToClient(&responder_, ping, UdpPingResponder::Answer(ping.call_id, ping.token, 0));
  EXPECT_EQ(rpcClientPingTooLate.Get(), too_late + 1);
  // The ping is gone: a second answer is too late as well, not a callback.
  SendToClient(&responder_, ping, UdpPingResponder::Answer(ping.call_id, ping.token, 0));
  EXPECT_EQ(rpcClientPingTooLate.Get(), too_late + 2);
  // No wait is needed for this negative check, because SendToClient returns only after the client
  // is done with the datagram.
  EXPECT_TRUE(answers_.Get().empty());
  client.reset();
}

TEST_F(PingServiceClientFakeClockTest, ForgottenPingsAreNotAnswered) {
  responder_.SetAnswering(false);
  auto client = std::make_unique<PingServiceClient>(asio_);
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(responder_.WaitForPings(1));
  const ReceivedPing kept = responder_.pings()[0];

  // Registered exactly 15 s ago: not older than the limit, so it is kept and still answered.
  SetFakeTimeMs(kStartMs + 15000);
  client->RemoveExpiredPings(15000);
  SendToClient(&responder_, kept, UdpPingResponder::Answer(kept.call_id, kept.token, 0));
  ASSERT_TRUE(answers_.WaitFor(1));

  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(responder_.WaitForPings(2));
  const ReceivedPing forgotten = responder_.pings()[1];
  SetFakeTimeMs(kStartMs + 15001);
  // The second ping was registered at kStartMs + 15000 and is now 1 ms old, which is more than the
  // limit of 0. Without the extra millisecond its age would equal the limit and it would be kept.
  client->RemoveExpiredPings(0);
  LoggedMessages logged;
  SendToClient(&responder_, forgotten,
               UdpPingResponder::Answer(forgotten.call_id, forgotten.token, 0));
  // At an age of 1 ms the answer is not late, so the unknown token shows that the ping itself was
  // removed.
  EXPECT_TRUE(Logged(logged, "Received ping response with unknown token " + forgotten.token));
  EXPECT_EQ(answers_.Get().size(), 1u);
  client.reset();
}

TEST_F(PingServiceClientTest, DatagramsThatAreNoAnswerAreDropped) {
  responder_.SetAnswering(false);
  auto client = std::make_unique<PingServiceClient>(asio_);
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(responder_.WaitForPings(1));
  const ReceivedPing ping = responder_.pings()[0];
  const std::string answer = UdpPingResponder::Answer(ping.call_id, ping.token, 0);

  std::string overlong_marker = answer;
  // Byte 7 is the low byte of the big-endian message length in bytes 4 to 7. A length of 41 would
  // become 141, 100 bytes more than the datagram holds. The old low byte must be at most 155, or
  // the sum would wrap to a smaller length.
  overlong_marker[7] = static_cast<char>(overlong_marker[7] + 100);  // message_len + 100
  // The same answer as an error response.
  pbrpc::RPCHeader error_header;
  // Call id and token are those of the pending ping, so only the message type sets this apart from
  // an acceptable answer.
  error_header.set_call_id(ping.call_id);
  error_header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  error_header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
  pbrpc::ServicePingResponse response;
  response.set_token(ping.token);
  const std::string error_response = UdpPingResponder::Frame(error_header, response);

  // An empty `log` means that no message is looked for, not that none may be logged.
  struct Case {
    const char* name;
    std::string bytes;
    std::string log;
  };
  // A valid token has two pieces around one semicolon, the second being the time. The out-of-range
  // time has 20 digits, while the largest int64_t, 9223372036854775807, has 19.
  const Case cases[] = {
      {"eleven bytes, not even counted", std::string(11, '\0'), ""},
      {"marker only", std::string(12, '\0'), ""},
      {"marker beyond the datagram", overlong_marker, ""},
      {"error response", error_response, ""},
      {"three-piece token", UdpPingResponder::Answer(ping.call_id, "a;b;c", 0),
       "Received ping response token that is invalid, dropping response: a;b;c"},
      {"no time in the token", UdpPingResponder::Answer(ping.call_id, "x;", 0),
       "Failed to parse ping response token time, dropping response: x;"},
      {"time out of range", UdpPingResponder::Answer(ping.call_id, "x;99999999999999999999", 0),
       "Failed to parse ping response token time, dropping response: x;999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case is needed: the text expected for "x;" is also the beginning of the
    // message for the out-of-range time.
    LoggedMessages logged;
    SendToClient(&responder_, ping, c.bytes);
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(logged, c.log));
    }
  }
  EXPECT_TRUE(answers_.Get().empty());

  // The ping is still pending and takes its real answer.
  SendToClient(&responder_, ping, answer);
  ASSERT_TRUE(answers_.WaitFor(1));
  client.reset();
}

TEST_F(PingServiceClientTest, AnswerIsTakenOnlyFromThePingedEndpoint) {
  responder_.SetAnswering(false);
  UdpPingResponder forger;
  auto client = std::make_unique<PingServiceClient>(asio_);
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(responder_.WaitForPings(1));
  const ReceivedPing ping = responder_.pings()[0];
  const std::string answer = UdpPingResponder::Answer(ping.call_id, ping.token, 99);

  LoggedMessages logged;
  // The bytes are exactly those the responder sends later, so the sender's port is the only ground
  // for dropping them.
  SendToClient(&forger, ping, answer);
  EXPECT_TRUE(
      Logged(logged, "Dropping ping response from 127.0.0.1:" + std::to_string(forger.port()) +
                         " for a ping to 127.0.0.1:" + std::to_string(responder_.port())));
  EXPECT_TRUE(answers_.Get().empty());

  SendToClient(&responder_, ping, answer);
  // The forged answer must not use up the ping, or the genuine one would find nothing to complete.
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(answers_.Get()[0].second, 99);
  client.reset();
}

TEST_F(PingServiceClientTest, HostMustBeANumericAddress) {
  auto client = std::make_unique<PingServiceClient>(asio_);
  const int64_t sent = udpClientPingsSent.Get();
  // A name, an empty string, three parts instead of four, a part above 255 and a digit that is not
  // hexadecimal. SendPing throws to its caller for each, and the count below shows that none was
  // sent.
  for (const char* host : {"localhost", "", "10.0.0", "300.1.1.1", "::g"}) {
    SCOPED_TRACE(host);
    try {
      client->SendPing(host, responder_.port(), answers_.Callback());
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
  }
  // An IPv4-mapped IPv6 address is numeric and accepted. Its answer must also pass the check that
  // it came from the pinged endpoint.
  client->SendPing("::ffff:127.0.0.1", responder_.port(), answers_.Callback());
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(udpClientPingsSent.Get(), sent + 1);
  client.reset();
}

TEST_F(PingServiceClientTest, FailedSendIsCountedAndTheQueueGoesOn) {
  LoggedMessages logged;
  const int64_t errors = udpClientPingSendErrors.Get();
  auto client = std::make_unique<PingServiceClient>(asio_);
  // Port 0 is refused by the kernel.
  client->SendPing("127.0.0.1", 0, answers_.Callback());
  client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  // Only the second ping can be answered, so this wait also shows that the queue moved on past the
  // failed send.
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(udpClientPingSendErrors.Get(), errors + 1);
  EXPECT_TRUE(Logged(logged, ":0 had error "));
  EXPECT_TRUE(Logged(logged, " bytes transferred 0"));
  client.reset();
}

TEST_F(PingServiceClientTest, PingsFromManyThreadsAllLeaveOnce) {
  constexpr int kThreads = 4;
  constexpr int kPingsPerThread = 25;
  auto client = std::make_unique<PingServiceClient>(asio_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPingsPerThread; ++i) {
        client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(answers_.WaitFor(kThreads * kPingsPerThread));
  std::vector<uint32_t> call_ids;
  for (const ReceivedPing& ping : responder_.pings()) call_ids.push_back(ping.call_id);
  // Threads interleave freely, so arrival order says nothing. Sorted, the 100 ids must be exactly
  // 2 to 101, which rules out a lost, repeated or doubly numbered ping.
  std::sort(call_ids.begin(), call_ids.end());
  ASSERT_EQ(call_ids.size(), static_cast<size_t>(kThreads * kPingsPerThread));
  for (size_t i = 0; i < call_ids.size(); ++i) {
    EXPECT_EQ(call_ids[i], i + 2);
  }
  client.reset();
}

TEST_F(PingServiceClientTest, DestructionDropsPendingPings) {
  responder_.SetAnswering(false);
  auto client = std::make_unique<PingServiceClient>(asio_);
  for (int i = 0; i < 10; ++i) {
    client->SendPing("127.0.0.1", responder_.port(), answers_.Callback());
  }
  // There is no wait for the responder first, so pings may be dropped while still queued as well
  // as while awaiting an answer. Their callbacks are discarded, not run with a failure.
  client.reset();
  EXPECT_TRUE(answers_.Get().empty());
}

}  // namespace
}  // namespace ping_service_client_test
}  // namespace norvane
