// The RPC channel and its retry context end to end: calls go through rpc::RpcChannelImpl, the
// multi-client and real sockets to the loopback RPC server, which answers with successes,
// errors, redirects and closed connections. Delayed retries run on a timer service the test
// drives, except where the test restarts a server and lets the process timer run.

#include "client/rpc/channel/rpc_channel_impl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/util/md5.h"
#include "foundation/SERVICEPING.client.h"
#include "foundation/SERVICEPING.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/rpc/client/multi_client.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/access/access_key_repository.h"
#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/rpc/channel/retry_context.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "test/client/log/logged_messages.h"
#include "testing/loopback_rpc_server.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace rpc_channel_test {
namespace {

using ::norvane::testing::CloseMode;
using ::norvane::testing::LoggedMessages;
using ::norvane::testing::LoopbackRpcServer;
using ::norvane::testing::RecordedRequest;
using ::norvane::testing::ResponseStream;
using ::norvane::testing::Response;
using ::norvane::testing::SignatureCheck;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uint32_t kPingInterface = pbrpc::ServicePing::kInterfaceId;
constexpr uint32_t kPingProc = pbrpc::ServicePing::kServicePingProcId;
constexpr char kPingMethod[] = "ServicePing::servicePing";

std::string DirectTarget(const LoopbackRpcServer& server) {
  return "direct:127.0.0.1:" + std::to_string(server.port());
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// A timer service that keeps the delayed retries it is asked to schedule, so that the test fires
// them; the timers of the connection layer run on a timer wheel of their own.
class ManualTimerExecutor : public TimerExecutor {
 public:
  ManualTimerExecutor() { others_.Start(); }
  void Start() override {}
  void Stop() override {}
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override {
    if (std::string(timer->name()).rfind("RetryContext::", 0) != 0) {
      others_.Schedule(timer, call_after_ms);
      return;
    }
    timer->Reschedule(call_after_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.emplace_back(timer, call_after_ms);
    changed_.notify_all();
  }
  // Notes the longest delay the jitter may give a delayed retry, then draws it as every timer
  // service does.
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms,
                          int64_t jitter_ms) override {
    if (std::string(timer->name()).rfind("RetryContext::", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      longest_delays_.push_back(call_after_ms + jitter_ms - jitter_ms / 2);
    }
    TimerExecutor::ScheduleWithJitter(timer, call_after_ms, jitter_ms);
  }
  std::vector<std::pair<std::string, int64_t>> GetTimers() override { return {}; }

  // True once `count` timers were scheduled in all; false after `timeout_ms`.
  bool WaitForScheduled(size_t count, int64_t timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return scheduled_.size() >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_.size();
  }
  std::pair<std::shared_ptr<RegisteredTimer>, int64_t> scheduled(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_.at(index);
  }
  // The longest delay the jitter could have given the delayed retry `index`.
  int64_t longest_delay(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_delays_.at(index);
  }
  // Fires the oldest timer not fired by this call yet, once there is one; false when none came
  // within `timeout_ms`.
  bool FireNext(int64_t timeout_ms) {
    if (!WaitForScheduled(next_ + 1, timeout_ms)) return false;
    Fire(next_++);
    return true;
  }
  // Runs the timer's callback on this thread, as the timer service would when it falls due.
  void Fire(size_t index) {
    std::shared_ptr<RegisteredTimer> timer = scheduled(index).first;
    timer->Reschedule(0);
    timer->Execute(GetClock()->GetSteadyTimeNs());
  }

 private:
  TimerWheelExecutor others_{"test"};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::shared_ptr<RegisteredTimer>, int64_t>> scheduled_;
  std::vector<int64_t> longest_delays_;
  size_t next_ = 0;
};

// A resolver with a table of answers: the endpoints of a target, or NO_ENTITY; every other
// target gets the default endpoints. It counts resolutions and remembers invalidations.
class TableTargetResolver : public TargetResolverInterface {
 public:
  explicit TableTargetResolver(std::vector<ServiceEndpoint> default_endpoints = {})
      : default_endpoints_(std::move(default_endpoints)) {}

  void SetEndpoints(const std::string& target, std::vector<ServiceEndpoint> endpoints) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[target] = std::move(endpoints);
  }
  void SetNoEntity(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    no_entity_.insert(target);
  }

  // Resolutions asked from now on wait until ReleaseHeld answers them.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  void ReleaseHeld() {
    std::vector<std::pair<std::string, ResolveTargetCallback>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& [target, callback] : held) ResolveTarget(target, std::move(callback));
  }

  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    ResolveTargetResult result = ResolveTargetResult::RESOLVED;
    std::vector<ServiceEndpoint> endpoints;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (holding_) {
        held_.emplace_back(target, std::move(callback));
        return;
      }
      ++resolutions_;
      if (no_entity_.count(target) != 0) {
        result = ResolveTargetResult::NO_ENTITY;
      } else {
        auto it = endpoints_.find(target);
        endpoints = it != endpoints_.end() ? it->second : default_endpoints_;
      }
    }
    callback(target, result, endpoints);
  }
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  void SetFailureDomain(const std::string&) override {}
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidated_.push_back(target);
  }
  void Start() override {}
  void Shutdown() override {}

  int resolutions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolutions_;
  }
  std::vector<std::string> invalidated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidated_;
  }

 private:
  const std::vector<ServiceEndpoint> default_endpoints_;
  std::mutex mutex_;
  std::map<std::string, std::vector<ServiceEndpoint>> endpoints_;
  std::set<std::string> no_entity_;
  int resolutions_ = 0;
  std::vector<std::string> invalidated_;
  bool holding_ = false;
  std::vector<std::pair<std::string, ResolveTargetCallback>> held_;
};

// The services of a test's cases, each listening until the test ends. The client of a test keeps
// its connections across the cases, by address: one that read a frame it could not check waits
// out its reconnect back-off (a second or more from its last connect), one whose service closed
// it stays failed until the client's next check, and either fails what is sent to it meanwhile
// without sending it. A case whose new service was given the port of an earlier case's closed one
// (the system hands freed ports out again) would see its calls fail before they reach it;
// services kept listening hold their ports, so every case has an address of its own.
class KeptServices {
 public:
  LoopbackRpcServer& Add() {
    return *services_.emplace_back(std::make_unique<LoopbackRpcServer>());
  }

 private:
  std::vector<std::unique_ptr<LoopbackRpcServer>> services_;
};

// One call through a channel, completed through a callback so that every wait is bounded.
class AsyncCall {
 public:
  AsyncCall() {
    control_.SetCallback([this] {
      const bool ok = control_.GetResponse(&response_);
      pbrpc::RPCHeader_ErrorResponse error;
      if (!ok) error = control_.error();
      std::lock_guard<std::mutex> lock(mutex_);
      ++completions_;
      ok_ = ok;
      error_ = error;
      changed_.notify_all();
    });
  }

  RpcControl& control() { return control_; }
  pbrpc::ServicePingRequest& request() { return request_; }
  const pbrpc::ServicePingResponse& response() const { return response_; }

  // Sends `request` (the call's own ServicePingRequest when null).
  void Send(::norvane::RpcChannel* channel, const google::protobuf::Message* request = nullptr,
            uint32_t size_hint = 0) {
    control_.SetResponseMessage(&response_);
    channel->SendRequest(kPingMethod, kPingInterface, kPingProc,
                         request != nullptr ? request : &request_, nullptr, &control_, size_hint);
  }

  // False when the call did not complete within `timeout_ms`.
  bool WaitDone(int64_t timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return completions_ > 0; });
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_ > 0;
  }
  int completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  bool ok() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ok_;
  }
  pbrpc::RPCHeader_ErrorResponse error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  RpcControl control_;
  pbrpc::ServicePingRequest request_;
  pbrpc::ServicePingResponse response_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int completions_ = 0;
  bool ok_ = false;
  pbrpc::RPCHeader_ErrorResponse error_;
};

class RpcChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    client_->Start();
  }
  void TearDown() override { client_->Stop(); }

  static RPCOptions Options(int32_t max_attempts = 0, int32_t retry_delay_s = 10) {
    RPCOptions options;
    options.retry_mode = kRpcRetryForever;
    options.max_attempts = max_attempts;
    options.retry_delay_s = retry_delay_s;
    options.request_timeout_s = 30;
    return options;
  }

  std::unique_ptr<rpc::RpcChannelImpl> MakeChannel(const std::vector<std::string>& targets,
                                                   const RPCOptions& options = Options(),
                                                   TargetResolverInterface* resolver = nullptr) {
    return std::make_unique<rpc::RpcChannelImpl>(
        targets, resolver != nullptr ? resolver : &direct_resolver_, options, client_);
  }

  // Fires every delayed retry of `call` as it is scheduled until the call completes.
  // REQUIRES: every timer of earlier calls on `timers` was fired through FireNext.
  bool DriveUntilDone(AsyncCall* call, ManualTimerExecutor* timers, int64_t timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!call->done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      timers->FireNext(20);
    }
    return true;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  LoopbackRpcServer server_;
  // Checks every second, so that cancelled attempts end soon.
  std::shared_ptr<rpc::MultiClient> client_ =
      std::make_shared<rpc::MultiClient>(5, 1, 60, rpc::SSLOptions());
  DirectOnlyTargetResolver direct_resolver_;
};

TEST_F(RpcChannelTest, ClientClassCallsThroughTheChannel) {
  server_.SetHandler([](const RecordedRequest& request) {
    pbrpc::ServicePingRequest ping;
    ping.ParseFromString(request.message);
    pbrpc::ServicePingResponse pong;
    pong.set_token(ping.token());
    return Response::Success(pong);
  });
  LoggedMessages logged;
  pbrpc::ServicePing service(MakeChannel({DirectTarget(server_)}).release());
  RpcControl control;
  control.SetPriority(3);
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  control.SetUserCredentials(credentials);
  pbrpc::ServicePingRequest request;
  request.set_token("t-1");
  pbrpc::ServicePingResponse response;
  service.servicePing(&control, &request, &response);
  control.Wait();

  EXPECT_EQ(response.token(), "t-1");
  EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  EXPECT_EQ(control.GetLatestTargetAndAddress(),
            DirectTarget(server_) + "@" + server_.address() + "(P)");
  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest recorded = server_.requests()[0];
  EXPECT_EQ(recorded.interface_id, kPingInterface);
  EXPECT_EQ(recorded.proc_id, kPingProc);
  EXPECT_EQ(recorded.target, DirectTarget(server_));
  EXPECT_EQ(recorded.priority, 3);
  EXPECT_EQ(recorded.credentials.username(), "alice");
  EXPECT_NE(recorded.request_id, 0);
  EXPECT_TRUE(recorded.header_checksum_ok && recorded.message_checksum_ok);
  EXPECT_FALSE(recorded.header.request_header().has_estimated_response_data_size_bytes());
  EXPECT_EQ(recorded.signature, SignatureCheck::kUnsigned);
  EXPECT_EQ(CountContaining(logged.Get(), "Request "), 0) << "a call that succeeds logs nothing";

  // A response-size estimate travels in the header; every call takes a call id of its own.
  AsyncCall sized;
  sized.Send(service.GetChannel(), nullptr, 4096);
  ASSERT_TRUE(sized.WaitDone());
  EXPECT_TRUE(sized.ok());
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].expected_response_size, 4096);
  EXPECT_GT(server_.requests()[1].call_id, recorded.call_id);
}

TEST_F(RpcChannelTest, RedirectIsFollowedAtOnceUnderANewCallId) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  LoopbackRpcServer second;
  second.Start();
  server_.AddRule(kPingInterface, kPingProc, 0,
                  Response::Redirect("direct:127.0.0.1:" + std::to_string(second.port())));
  auto channel = MakeChannel({DirectTarget(server_)});

  LoggedMessages logged;
  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(call.WaitDone());
  ASSERT_TRUE(call.ok()) << call.error().DebugString();
  EXPECT_EQ(timers.count(), 0u) << "a redirect that was not asked for is followed at once";
  EXPECT_EQ(CountContaining(logged.Get(), "received error from"), 0)
      << "a redirect within the endpoint budget is no retry worth a log line";
  EXPECT_FALSE(call.control().FirstAttemptWasSuccessful());

  ASSERT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  const RecordedRequest first = server_.requests()[0];
  const RecordedRequest redirected = second.requests()[0];
  EXPECT_NE(redirected.call_id, first.call_id);
  EXPECT_EQ(redirected.request_id, first.request_id);
  EXPECT_EQ(redirected.target, DirectTarget(server_)) << "the target stays what the call named";

  // The channel keeps the redirected endpoint for the target.
  AsyncCall next;
  next.Send(channel.get());
  ASSERT_TRUE(next.WaitDone());
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 2u);
}

TEST_F(RpcChannelTest, RedirectsThatNeverArriveEndTheCallWithAnError) {
  // Services that send the call on and on: two that name each other, and one that names itself.
  LoopbackRpcServer second;
  second.Start();
  const std::string first_target = DirectTarget(server_);
  const std::string second_target = DirectTarget(second);
  struct Case {
    const char* name;
    std::string first_answer;
    std::string second_answer;
  };
  const std::vector<Case> cases = {
      {"a loop of two", second_target, first_target},
      {"a service that names itself", first_target, first_target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerExecutor timers;
    ScopedDefaultTimer scoped_timers(&timers);
    server_.AddRule(kPingInterface, kPingProc, 0, Response::Redirect(c.first_answer));
    second.AddRule(kPingInterface, kPingProc, 0, Response::Redirect(c.second_answer));
    auto channel = MakeChannel({first_target});
    const size_t sent_before = server_.requests().size() + second.requests().size();
    LoggedMessages logged;
    AsyncCall call;
    call.Send(channel.get());
    ASSERT_TRUE(DriveUntilDone(&call, &timers, 5000)) << "the call follows redirects forever";
    EXPECT_FALSE(call.ok());
    EXPECT_EQ(call.error().error_type(), pbrpc::REDIRECT);
    EXPECT_THAT(call.error().error_message(),
                HasSubstr("Giving up after " + std::to_string(rpc::kMaxRedirectsPerCall) +
                          " redirects"));
    EXPECT_EQ(server_.requests().size() + second.requests().size() - sent_before,
              static_cast<size_t>(rpc::kMaxRedirectsPerCall + 1));
    EXPECT_EQ(CountContaining(logged.Get(), "Giving up after"), 1);
  }
}

TEST_F(RpcChannelTest, ClosedEndpointFailsOverAtOnceToTheNextOne) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  LoopbackRpcServer closed;
  closed.Start();
  const uint16_t closed_port = closed.port();
  closed.Stop();
  TableTargetResolver resolver(
      {ServiceEndpoint("127.0.0.1", closed_port), ServiceEndpoint("127.0.0.1", server_.port())});
  auto channel = MakeChannel({"svc:volume-1"}, Options(), &resolver);

  LoggedMessages logged;
  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(call.WaitDone());
  ASSERT_TRUE(call.ok()) << call.error().DebugString();
  EXPECT_EQ(timers.count(), 0u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "svc:volume-1");
  EXPECT_EQ(resolver.invalidated(), std::vector<std::string>{"svc:volume-1"});
  EXPECT_EQ(call.control().GetLatestTargetAndAddress(),
            "svc:volume-1@" + server_.address() + "(P)");
  const std::string retry_line =
      "received error from svc:volume-1@127.0.0.1:" + std::to_string(closed_port) +
      " retrying on different server with call_id=" +
      std::to_string(server_.requests()[0].call_id) +
      ": error_type: "
      "NETWORK_ERROR";
  EXPECT_EQ(CountContaining(logged.Get(), retry_line), 1);
}

// A service whose frames this client cannot read (a record marker beyond the limit or of another
// version, a header or message that fails its check, a call id no request used, a response of the
// wrong type) is treated as down, in the gateway's own retry mode (forever, 10 s delay, 600 s
// request time-out): the call moves to the next endpoint, and once every endpoint sent a broken
// frame, and one more, it ends with the error, well within the NFS request bound (30 s).
TEST_F(RpcChannelTest, BrokenFramesMoveTheCallOnAndThenEndIt) {
  using ::norvane::testing::ResponseFault;
  RPCOptions gateway = Options();
  gateway.request_timeout_s = 600;
  const struct {
    const char* name;
    ResponseFault fault;
  } cases[] = {
      {"oversized marker", ResponseFault::kOversizedMarker},
      {"marker version", ResponseFault::kMarkerVersion},
      {"unparsable header", ResponseFault::kUnparsableHeader},
      {"bad header checksum", ResponseFault::kBadHeaderChecksum},
      {"bad message checksum", ResponseFault::kBadMessageChecksum},
      {"unknown call id", ResponseFault::kUnknownCallId},
      {"wrong message type", ResponseFault::kRequestMessageType},
  };
  // Every case's service listens until the test ends (see KeptServices).
  KeptServices services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRpcServer& broken = services.Add();
    broken.Start();
    broken.AddRule(kPingInterface, kPingProc, 0, Response::Fault(c.fault));
    const ServiceEndpoint broken_endpoint("127.0.0.1", broken.port());

    // A sound endpoint beside it serves the call.
    TableTargetResolver both({broken_endpoint, ServiceEndpoint("127.0.0.1", server_.port())});
    auto channel = MakeChannel({"svc:volume-1"}, gateway, &both);
    const size_t served = server_.requests().size();
    AsyncCall moved;
    moved.Send(channel.get());
    ASSERT_TRUE(moved.WaitDone());
    EXPECT_TRUE(moved.ok()) << moved.error().DebugString();
    EXPECT_EQ(server_.requests().size(), served + 1);
    EXPECT_EQ(broken.requests().size(), 1u);

    // Alone, it ends the call with the error of its broken frame.
    TableTargetResolver alone({broken_endpoint});
    auto lone_channel = MakeChannel({"svc:volume-2"}, gateway, &alone);
    LoggedMessages logged;
    AsyncCall ended;
    ended.Send(lone_channel.get());
    ASSERT_TRUE(ended.WaitDone(20000)) << "the call is retried for good";
    EXPECT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().error_type() == pbrpc::NETWORK_ERROR ||
                ended.error().error_type() == pbrpc::RPC_CHECKSUM_ERROR)
        << ended.error().DebugString();
    // One endpoint, and one more.
    EXPECT_EQ(broken.requests().size(), 3u);
    EXPECT_EQ(
        CountContaining(logged.Get(), "giving up after 2 attempts that failed on broken frames"),
        1);
  }
}

// Broken frames count across the channel's calls for one target and subject, as the errors a
// retry does not mend do: a call made anew (its request sent again after its bound ended the
// call before, as a frame that stops in the middle makes it) goes on from the broken frames of
// the calls before it, and ends at once here, where alone it would have tried once more.
TEST_F(RpcChannelTest, BrokenFramesCountAcrossCalls) {
  LoopbackRpcServer broken;
  broken.Start();
  broken.AddRule(kPingInterface, kPingProc, 0,
                 Response::Fault(::norvane::testing::ResponseFault::kBadHeaderChecksum));
  auto channel = MakeChannel({DirectTarget(broken)}, Options(0, 1));
  AsyncCall once;
  once.control().SetRetryMode(kRpcRetryOnlyRedirect);
  once.Send(channel.get());
  ASSERT_TRUE(once.WaitDone());
  EXPECT_FALSE(once.ok());
  EXPECT_EQ(broken.requests().size(), 1u);

  LoggedMessages logged;
  AsyncCall again;
  again.Send(channel.get());
  ASSERT_TRUE(again.WaitDone(20000));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(broken.requests().size(), 2u);
  EXPECT_EQ(
      CountContaining(logged.Get(), "giving up after 2 attempts that failed on broken frames"), 1);
}

TEST_F(RpcChannelTest, EveryAttemptIsSignedWithTheUsersAccessKey) {
  const std::string key_id = "AKIDCHANNELTEST00001";
  const std::string secret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123";
  AccessKeyRepository::Instance().RegisterAccessKeyForUser(getuid(), key_id, secret);
  unsigned char digest[kMd5DigestLength];
  Md5(secret.data(), secret.size(), digest);
  server_.SetAccessKeys({{key_id, std::string(reinterpret_cast<char*>(digest), sizeof(digest))}});
  // The first attempt times out at the server; the retry goes out at once.
  server_.AddRule(kPingInterface, kPingProc, 1, Response::Error(pbrpc::TIMEOUT, "slow"));
  auto channel = MakeChannel({DirectTarget(server_)});

  LoggedMessages logged;
  AsyncCall call;
  pbrpc::UserCredentials credentials;
  credentials.set_username("bob");
  credentials.set_access_key_id(AccessKeyRepository::Instance().GetAccessKeyIdForUser(getuid()));
  call.control().SetUserCredentials(credentials);
  const int64_t before_s = GetClock()->GetSystemCoarseTimeS();
  call.Send(channel.get());
  ASSERT_TRUE(call.WaitDone());
  const int64_t after_s = GetClock()->GetSystemCoarseTimeS();
  ASSERT_TRUE(call.ok()) << call.error().DebugString();

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.access_key_id, key_id);
    EXPECT_EQ(request.signature, SignatureCheck::kValid) << "call id " << request.call_id;
    EXPECT_GE(request.timestamp_s, before_s - 1);
    EXPECT_LE(request.timestamp_s, after_s + 1);
    EXPECT_TRUE(request.header_checksum_ok);
  }
  EXPECT_NE(requests[0].call_id, requests[1].call_id);
  const std::string retry_line =
      "Request " + std::to_string(kPingInterface) + ":" + std::to_string(kPingProc) + " (" +
      std::to_string(requests[0].call_id) + ") received error from " + DirectTarget(server_) + "@" +
      server_.address() +
      " retrying on different server with call_id=" + std::to_string(requests[1].call_id) +
      ": error_type: TIMEOUT posix_errno: POSIX_ERROR_NONE error_message: \"slow\"";
  EXPECT_EQ(CountContaining(logged.Get(), retry_line), 1);
  EXPECT_EQ(CountContaining(logged.Get(), "finished successfully after"), 1);

  // A key id the client does not know: the request goes out unsigned.
  AsyncCall unknown;
  credentials.set_access_key_id("AKIDNOTREGISTERED001");
  unknown.control().SetUserCredentials(credentials);
  unknown.Send(channel.get());
  ASSERT_TRUE(unknown.WaitDone());
  ASSERT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.requests()[2].signature, SignatureCheck::kUnsigned);
}

TEST_F(RpcChannelTest, RequestMissingRequiredFieldsFailsBeforeTheNetwork) {
  auto channel = MakeChannel({DirectTarget(server_)});
  pbrpc::fsetattrRequest request;
  request.mutable_file_access_capability()->set_global_file_id("volume:17");
  request.mutable_file_access_capability()->set_signature("top-secret-signature");
  LoggedMessages logged;
  AsyncCall call;
  call.Send(channel.get(), &request);
  ASSERT_TRUE(call.WaitDone());
  ASSERT_FALSE(call.ok());
  const pbrpc::RPCHeader_ErrorResponse error = call.error();
  EXPECT_EQ(error.error_type(), pbrpc::IO_ERROR);
  EXPECT_THAT(error.error_message(),
              StartsWith("Request is not valid. Not all required fields have been initialized: "
                         "stbuf, to_set got: "));
  EXPECT_THAT(error.error_message(), HasSubstr("volume:17"));
  EXPECT_THAT(error.error_message(), HasSubstr("-----SECRET_REMOVED-----"));
  for (const std::string& line : logged.Get()) {
    EXPECT_THAT(line, Not(HasSubstr("top-secret-signature")));
  }
  EXPECT_THAT(error.error_message(), Not(HasSubstr("top-secret-signature")));
  EXPECT_EQ(server_.accepted_connections(), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

// Sends a ping through `channel` and waits for it (Wait, no callback) under the calling thread's
// request deadline `deadline_ms`: the text of the RequestDeadlineExceededException it ended with
// (which must name the request's own deadline and mark the controller), or "no exception".
std::string WaitForPingUntil(rpc::RpcChannelImpl* channel, int64_t deadline_ms) {
  const ScopedRequestDeadline deadline(deadline_ms);
  RpcControl control;
  pbrpc::ServicePingRequest request;
  pbrpc::ServicePingResponse response;
  control.SetResponseMessage(&response);
  channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
  try {
    control.Wait();
    return "no exception";
  } catch (const RequestDeadlineExceededException& e) {
    EXPECT_TRUE(control.DeadlineExceeded());
    EXPECT_FALSE(e.EndedByClientStop());
    return e.what();
  }
}

TEST_F(RpcChannelTest, CancelDuringADelayedRetryCompletesWhenTheTimerFires) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 0,
                  Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 60));
  const int64_t delayed_before = rpcScheduledDelayedCalls.Get();

  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(timers.WaitForScheduled(1));
  const auto [timer, delay_ms] = timers.scheduled(0);
  EXPECT_GE(delay_ms, 57000);
  EXPECT_LE(delay_ms, 63000);
  const uint32_t first_call_id = server_.requests().at(0).call_id;
  EXPECT_STREQ(timer->name(), ("RetryContext::DelayedCall(" + std::to_string(first_call_id) +
                               ", ServicePing::servicePing)")
                                  .c_str());
  EXPECT_EQ(rpcScheduledDelayedCalls.Get(), delayed_before + 1);

  call.control().Cancel();
  EXPECT_FALSE(call.WaitDone(100)) << "the call ends only when its retry falls due";
  timers.Fire(0);
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.error().error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(call.error().error_message(), "Delayed retry has been aborted");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(rpcScheduledDelayedCalls.Get(), delayed_before);
}

// A waited call whose deadline passes while it waits out its retry delay ends at the deadline
// with the deadline's error, its timer unfired: the waiter's cancel at the deadline makes the
// retry fall due at once (the timer service's resolution is a second, and it runs late on a
// loaded machine). The timer, should it fire still, finds no call.
TEST_F(RpcChannelTest, AWaitedCallWaitingOutItsDelayEndsAtItsDeadlineWithoutTheTimer) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 0,
                  Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 60));
  const int64_t delayed_before = rpcScheduledDelayedCalls.Get();
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + 1000;
  EXPECT_THAT(WaitForPingUntil(channel.get(), deadline_ms), HasSubstr("reached its deadline"));
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs(), deadline_ms);
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(timers.count(), 1u);
  timers.Fire(0);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(rpcScheduledDelayedCalls.Get(), delayed_before);
}

// A call cancelled past its deadline while it resolves its target (its waiter's cancel at the
// deadline, while the target's service is being looked up again) ends with the deadline's error,
// so that the NFS request answers "later", and sends nothing; before the deadline the same cancel
// ends it CANCELLED.
TEST_F(RpcChannelTest, ACallCancelledWhileItResolvesEndsWithTheDeadlinesErrorOncePast) {
  for (const bool past : {true, false}) {
    SCOPED_TRACE(past ? "cancelled past the deadline" : "cancelled before the deadline");
    TableTargetResolver resolver({ServiceEndpoint("127.0.0.1", server_.port())});
    resolver.Hold();
    auto channel = MakeChannel({"svc:held"}, Options(), &resolver);
    AsyncCall call;
    const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + (past ? 2000 : 600000);
    call.control().SetDeadlineMs(deadline_ms);
    call.Send(channel.get());
    // The look-up may start on another thread: held once it has (a call that starts only after
    // its deadline ends without one, which the expectations below accept as well).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (resolver.held() == 0 && !call.done() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(resolver.held() == 1 || (past && call.done()));
    while (past && GetClock()->GetSteadyCoarseTimeMs() < deadline_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    call.control().Cancel();
    resolver.ReleaseHeld();
    ASSERT_TRUE(call.WaitDone());
    EXPECT_FALSE(call.ok());
    EXPECT_EQ(call.control().DeadlineExceeded(), past);
    if (past) {
      EXPECT_THAT(call.error().error_message(), HasSubstr("reached its deadline"));
    } else {
      EXPECT_EQ(call.error().error_type(), pbrpc::CANCELLED);
    }
    EXPECT_TRUE(server_.requests().empty());
  }
}

// A call its caller waits for (Wait, no callback) ends at the calling thread's request deadline
// with RequestDeadlineExceededException: a delayed retry falls due at the deadline instead of
// after its delay, and the retry the deadline leaves no time for is not made.
TEST_F(RpcChannelTest, AWaitedCallsDelayedRetryEndsItAtTheRequestDeadline) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 0,
                  Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 60));
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + 2000;
  std::string outcome;
  std::thread waiter([&] { outcome = WaitForPingUntil(channel.get(), deadline_ms); });
  ASSERT_TRUE(timers.WaitForScheduled(1));
  EXPECT_LE(timers.scheduled(0).second, 2000);
  EXPECT_LE(timers.longest_delay(0), 2000) << "no jitter beyond the deadline";
  // The retry falls due once the deadline has passed.
  while (GetClock()->GetSteadyCoarseTimeMs() < deadline_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timers.Fire(0);
  waiter.join();
  EXPECT_THAT(outcome, HasSubstr("reached its deadline"));
  EXPECT_THAT(outcome, HasSubstr("busy"));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(timers.count(), 1u);
}

// A retry whose delay a deadline cut short (it would have fallen due past the deadline) ends the
// call with the deadline's error when its timer falls due, also when the timer service hands the
// timer over before the clock reaches the deadline (it runs a timer due within 10 ms at once; the
// test hands it over at once): no attempt goes out in the last moments of the bound, which would
// count against the errors a retry does not mend. A retry due before the deadline goes when it
// falls due, and so does one that the client's stop cut short when the stop is called off.
TEST_F(RpcChannelTest, ARetryThatTheDeadlineCutShortEndsTheCallWhenItFallsDue) {
  const struct {
    const char* name;
    int64_t deadline_in_ms;  // the controller's deadline from now; 0: none
    int64_t stop_in_ms;      // the client's stop from now, lifted before the retry; 0: none
    bool cut;                // the delay (a minute) was cut short to the deadline
    bool retried;
  } cases[] = {
      {"the call's deadline cut it", 2000, 0, true, false},
      {"due before the call's deadline", 600000, 0, false, true},
      {"the stop cut it, and the stop was called off", 0, 2000, true, true},
  };
  // Lifted however the test ends: the stop's deadline binds every call of the process.
  const ScopeGuard lift([] { rpc::SetStopDeadlineMs(kNoDeadline); });
  KeptServices services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerExecutor timers;
    ScopedDefaultTimer scoped_timers(&timers);
    LoopbackRpcServer& server = services.Add();
    server.Start();
    server.AddRule(kPingInterface, kPingProc, 0,
                   Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
    auto channel = MakeChannel({DirectTarget(server)}, Options(0, 60));
    const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
    if (c.stop_in_ms != 0) rpc::SetStopDeadlineMs(now_ms + c.stop_in_ms);
    AsyncCall call;
    if (c.deadline_in_ms != 0) call.control().SetDeadlineMs(now_ms + c.deadline_in_ms);
    call.Send(channel.get());
    ASSERT_TRUE(timers.WaitForScheduled(1));
    EXPECT_EQ(timers.scheduled(0).second <= 2000, c.cut) << timers.scheduled(0).second;
    rpc::SetStopDeadlineMs(kNoDeadline);
    timers.Fire(0);
    if (!c.retried) {
      ASSERT_TRUE(call.WaitDone());
      EXPECT_TRUE(call.control().DeadlineExceeded());
      EXPECT_EQ(call.error().posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);
      EXPECT_THAT(call.error().error_message(), HasSubstr("busy"));
      EXPECT_EQ(server.requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(timers.WaitForScheduled(2));
    EXPECT_EQ(server.requests().size(), 2u);
    call.control().Cancel();
    timers.Fire(1);
    ASSERT_TRUE(call.WaitDone());
    EXPECT_EQ(call.error().error_type(), pbrpc::CANCELLED);
  }
}

// An attempt in flight when the deadline passes is cancelled by the waiting caller, which then
// gets RequestDeadlineExceededException; a call whose deadline passed before it was sent never
// reaches the network.
TEST_F(RpcChannelTest, AWaitedCallInFlightOrLateEndsAtTheRequestDeadline) {
  server_.AddRule(kPingInterface, kPingProc, 0, Response::Never());
  auto channel = MakeChannel({DirectTarget(server_)});
  const auto wait = [&](int64_t deadline_ms) {
    return WaitForPingUntil(channel.get(), deadline_ms);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(wait(GetClock()->GetSteadyCoarseTimeMs() + 2000), HasSubstr("reached its deadline"));
  // Far below the attempt's own time-out of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(server_.requests().size(), 1u);

  EXPECT_THAT(wait(GetClock()->GetSteadyCoarseTimeMs() - 1), HasSubstr("reached its deadline"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A call completed through a callback is work no request waits for: the calling thread's
// deadline does not bind it, and its retries go on. A deadline set on its controller does.
TEST_F(RpcChannelTest, OnlyItsOwnDeadlineBindsACallWithACallback) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 1,
                  Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 60));
  const ScopedRequestDeadline passed(GetClock()->GetSteadyCoarseTimeMs() - 1);
  AsyncCall background;
  background.Send(channel.get());
  ASSERT_TRUE(timers.WaitForScheduled(1));
  EXPECT_GE(timers.scheduled(0).second, 57000);
  timers.FireNext(0);
  ASSERT_TRUE(background.WaitDone());
  EXPECT_TRUE(background.ok()) << background.error().DebugString();

  AsyncCall bound;
  bound.control().SetDeadlineMs(GetClock()->GetSteadyCoarseTimeMs() - 1);
  bound.Send(channel.get());
  ASSERT_TRUE(bound.WaitDone());
  EXPECT_TRUE(bound.control().DeadlineExceeded());
  EXPECT_EQ(bound.error().error_type(), pbrpc::ERRNO);
  EXPECT_EQ(bound.error().posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);
  EXPECT_EQ(server_.requests().size(), 2u);
}

// The client's stop binds every call by its deadline, also one that no request waits for: a
// retry that waits out its delay when the stop begins goes at once, a later delay ends by the
// deadline, and past it the call ends with the deadline's error and a new call sends nothing.
// Lifted, the next calls retry as before.
TEST_F(RpcChannelTest, TheClientsStopEndsEveryCallByItsDeadline) {
  // Lifted however the test ends: the stop's deadline binds every call of the process.
  const ScopeGuard lift([] { rpc::SetStopDeadlineMs(kNoDeadline); });
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 0, Response::Error(pbrpc::RETRY, "later"));
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 60));
  AsyncCall background;
  background.Send(channel.get());
  ASSERT_TRUE(timers.WaitForScheduled(1));
  EXPECT_GE(timers.scheduled(0).second, 57000);

  const int64_t stop_ms = GetClock()->GetSteadyCoarseTimeMs() + 1500;
  rpc::SetStopDeadlineMs(stop_ms);
  // The retry waiting a minute goes now; the one after it waits until the stop's deadline.
  ASSERT_TRUE(timers.WaitForScheduled(2));
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_LE(timers.longest_delay(1), 1500);
  EXPECT_FALSE(background.done());
  while (GetClock()->GetSteadyCoarseTimeMs() < stop_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timers.Fire(1);
  ASSERT_TRUE(background.WaitDone());
  EXPECT_TRUE(background.control().DeadlineExceeded());
  EXPECT_EQ(background.error().posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);
  AsyncCall late;
  late.Send(channel.get());
  ASSERT_TRUE(late.WaitDone());
  EXPECT_TRUE(late.control().DeadlineExceeded());
  EXPECT_EQ(server_.requests().size(), 2u);

  rpc::SetStopDeadlineMs(kNoDeadline);
  AsyncCall next;
  next.Send(channel.get());
  ASSERT_TRUE(timers.WaitForScheduled(3));
  EXPECT_GE(timers.scheduled(2).second, 57000);
  EXPECT_EQ(server_.requests().size(), 3u);
  next.control().Cancel();
  timers.Fire(2);
  ASSERT_TRUE(next.WaitDone());
  EXPECT_EQ(next.error().error_type(), pbrpc::CANCELLED);
}

// Work an error started (a renewal of the refused capability) makes the call's delayed retry
// fall due at once through the RetryNow it got with the error: the 10-s retry goes as soon as
// the work has ended. A retry that came so and fails again brings a RetryNow too (the renewal
// that woke it may have failed, and the next succeed), three in a row at most: the fourth refusal
// in a row brings none, and its retry waits its delay.
TEST_F(RpcChannelTest, ARetryNowMakesTheDelayedRetryGoAtOnceAFewTimesInARow) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  constexpr uint32_t kRefusals = 4;
  for (uint32_t refused = 1; refused <= kRefusals; ++refused) {
    server_.AddRule(kPingInterface, kPingProc, refused,
                    Response::Error(pbrpc::CAPABILITY_INVALID, "capability expired"));
  }
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 10));
  std::mutex mutex;
  std::vector<::norvane::RpcChannel::RetryNow> handed;
  channel->SetErrorResponseCallback(
      [&](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse&,
          const ::norvane::RpcChannel::RetryNow& retry_now) {
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(retry_now);
      });
  const auto handed_at = [&](size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return i < handed.size() ? handed[i] : ::norvane::RpcChannel::RetryNow();
  };
  AsyncCall call;
  call.Send(channel.get());
  for (size_t refusal = 0; refusal + 1 < kRefusals; ++refusal) {
    SCOPED_TRACE("refusal " + std::to_string(refusal + 1));
    ASSERT_TRUE(timers.WaitForScheduled(refusal + 1));
    EXPECT_GE(timers.scheduled(refusal).second, 9000);
    const ::norvane::RpcChannel::RetryNow retry_now = handed_at(refusal);
    ASSERT_TRUE(retry_now);
    // The "renewal" answers on a thread of its own; a second call of the RetryNow changes nothing.
    std::thread renewal([&] {
      retry_now();
      retry_now();
    });
    renewal.join();
  }
  // The fourth refusal in a row came from a woken retry again: its retry waits for its timer.
  ASSERT_TRUE(timers.WaitForScheduled(kRefusals));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(handed.size(), kRefusals);
    EXPECT_FALSE(handed[kRefusals - 1]);
  }
  EXPECT_FALSE(call.done());
  EXPECT_EQ(server_.requests().size(), kRefusals);
  timers.Fire(kRefusals - 1);
  ASSERT_TRUE(call.WaitDone());
  EXPECT_TRUE(call.ok()) << call.error().DebugString();
  EXPECT_EQ(server_.requests().size(), kRefusals + 1);
  // The timers of the retries a RetryNow made go early were cancelled: firing them retries
  // nothing.
  for (size_t i = 0; i + 1 < kRefusals; ++i) timers.Fire(i);
  EXPECT_EQ(server_.requests().size(), kRefusals + 1);

  // A RetryNow that comes before the retry starts to wait makes it go at once, without a timer.
  server_.AddRule(kPingInterface, kPingProc, kRefusals + 2,
                  Response::Error(pbrpc::CAPABILITY_INVALID, "capability expired"));
  channel->SetErrorResponseCallback(
      [&](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse&,
          const ::norvane::RpcChannel::RetryNow& retry_now) {
        if (retry_now) retry_now();
      });
  AsyncCall at_once;
  at_once.Send(channel.get());
  ASSERT_TRUE(at_once.WaitDone());
  EXPECT_TRUE(at_once.ok()) << at_once.error().DebugString();
  EXPECT_EQ(timers.count(), kRefusals);
}

TEST_F(RpcChannelTest, CancelWhileInFlightEndsTheAttempt) {
  server_.AddRule(kPingInterface, kPingProc, 0, Response::Never());
  auto channel = MakeChannel({DirectTarget(server_)});
  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(server_.WaitForRequests(1));
  call.control().Cancel();
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.error().error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(call.error().error_message(), "Request cancelled");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RpcChannelTest, RetryModeAndLimitsDecideWhatTheCallerSees) {
  struct Case {
    std::string name;
    RpcRetryMode mode;
    int32_t max_attempts;
    pbrpc::ErrorType type;
    size_t expected_attempts;
    pbrpc::ErrorType expected_type;
    std::string expected_message;
  };
  const std::string ise_text =
      "error_type: INTERNAL_SERVER_ERROR posix_errno: POSIX_ERROR_NONE error_message: \"boom\"";
  const std::vector<Case> cases = {
      {"interactive gives up at the third error", kRpcRetryInteractive, 0,
       pbrpc::INTERNAL_SERVER_ERROR, 3, pbrpc::RETRY,
       "Giving up due to interactive retry mode. Last error: " + ise_text},
      {"interactive with a maximum returns the error", kRpcRetryInteractive, 10,
       pbrpc::INTERNAL_SERVER_ERROR, 3, pbrpc::INTERNAL_SERVER_ERROR, "boom"},
      {"forever with a maximum gives up", kRpcRetryForever, 2, pbrpc::INTERNAL_SERVER_ERROR, 2,
       pbrpc::RETRY, "Giving up due to interactive retry mode. Last error: " + ise_text},
      {"forever-unless-full returns DEVICE_FULL", kRpcRetryForeverUnlessFull, 0, pbrpc::DEVICE_FULL,
       1, pbrpc::DEVICE_FULL, "boom"},
      {"forever-unless-full returns OUT_OF_QUOTA", kRpcRetryForeverUnlessFull, 0,
       pbrpc::OUT_OF_QUOTA, 1, pbrpc::OUT_OF_QUOTA, "boom"},
      {"interactive returns OUT_OF_QUOTA", kRpcRetryInteractive, 0, pbrpc::OUT_OF_QUOTA, 1,
       pbrpc::OUT_OF_QUOTA, "boom"},
      // A full device is answered at once, never retried, in every mode but the interactive
      // one, whose attempts are few.
      {"interactive returns DEVICE_FULL after its retries", kRpcRetryInteractive, 0,
       pbrpc::DEVICE_FULL, 3, pbrpc::DEVICE_FULL, "boom"},
      {"forever returns DEVICE_FULL at once", kRpcRetryForever, 0, pbrpc::DEVICE_FULL, 1,
       pbrpc::DEVICE_FULL, "boom"},
      {"never returns TIMEOUT", kRpcRetryOnlyRedirect, 0, pbrpc::TIMEOUT, 1, pbrpc::TIMEOUT,
       "boom"},
      {"final error", kRpcRetryForever, 0, pbrpc::ACCESS_DENIED, 1, pbrpc::ACCESS_DENIED, "boom"},
      // A service whose storage fails every time ends even a call that retries for ever.
      {"forever returns a device's I/O error", kRpcRetryForever, 0, pbrpc::DEVICE_IO_ERROR,
       rpc::kMaxStorageErrorsPerCall, pbrpc::DEVICE_IO_ERROR, "boom"},
      {"forever-unless-full returns a storage error", kRpcRetryForeverUnlessFull, 0,
       pbrpc::STORAGE_ERROR, rpc::kMaxStorageErrorsPerCall, pbrpc::STORAGE_ERROR, "boom"},
      {"forever returns a service's IO_ERROR", kRpcRetryForever, 0, pbrpc::IO_ERROR,
       rpc::kMaxStorageErrorsPerCall, pbrpc::IO_ERROR, "boom"},
      // An error type this client does not know ends a call after as many attempts.
      {"forever returns an error type it does not know", kRpcRetryForever, 0,
       pbrpc::UNKNOWN_FUTURE_ERROR_23, rpc::kMaxStorageErrorsPerCall,
       pbrpc::UNKNOWN_FUTURE_ERROR_23, "boom"},
      {"maintenance returns an error type it does not know", kRpcRetryMaintenance, 0,
       pbrpc::UNKNOWN_FUTURE_ERROR_29, rpc::kMaxStorageErrorsPerCall,
       pbrpc::UNKNOWN_FUTURE_ERROR_29, "boom"},
      // A service that answers every attempt with an internal error ends the call too (a
      // capability refused again after every renewal: OnlyRefusalsOfARenewedCapability...).
      {"forever returns an internal error", kRpcRetryForever, 0, pbrpc::INTERNAL_SERVER_ERROR,
       rpc::kMaxStorageErrorsPerCall, pbrpc::INTERNAL_SERVER_ERROR, "boom"},
  };
  // Every case's service listens until the test ends (see KeptServices).
  KeptServices services;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerExecutor timers;
    ScopedDefaultTimer scoped_timers(&timers);
    LoopbackRpcServer& server = services.Add();
    server.Start();
    server.AddRule(kPingInterface, kPingProc, 0, Response::Error(c.type, "boom"));
    auto channel = MakeChannel({DirectTarget(server)}, Options(c.max_attempts, 1));
    AsyncCall call;
    call.control().SetRetryMode(c.mode);
    call.Send(channel.get());
    ASSERT_TRUE(DriveUntilDone(&call, &timers));
    EXPECT_EQ(server.requests().size(), c.expected_attempts);
    EXPECT_EQ(call.error().error_type(), c.expected_type);
    EXPECT_EQ(call.error().error_message(), c.expected_message);
  }
}

// The errors a retry does not mend count across the channel's calls for one target and subject:
// a call made anew (an NFS request that its bound ended, sent again) goes on from the errors of
// the calls before it and ends at the bound, and a success starts the count again. Requests of
// another subject count apart; without a fault-subject callback a request is its own subject.
TEST_F(RpcChannelTest, ErrorsARetryDoesNotMendCountAcrossCallsUntilOneSucceeds) {
  struct Step {
    const char* token;
    size_t attempts_after;  // the service's attempts once the call ended
    bool ok;
    pbrpc::ErrorType type;
  };
  const struct {
    const char* name;
    bool one_subject;
    std::vector<int> served;  // the attempts the service answers; it fails the others
    std::vector<Step> steps;
  } cases[] = {
      {"one file", true, {6},
       {
           // Interactive calls give up at their third error, three in the run.
           {"a", 3, false, pbrpc::RETRY},
           // The run reaches the bound at the second error of the next call.
           {"b", 5, false, pbrpc::INTERNAL_SERVER_ERROR},
           {"a", 6, true, pbrpc::INTERNAL_SERVER_ERROR},
           // The success began the run anew.
           {"a", 9, false, pbrpc::RETRY},
       }},
      {"requests as subjects", false, {},
       {
           {"a", 3, false, pbrpc::RETRY},
           {"b", 6, false, pbrpc::RETRY},
           {"a", 8, false, pbrpc::INTERNAL_SERVER_ERROR},
       }},
  };
  KeptServices services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerExecutor timers;
    ScopedDefaultTimer scoped_timers(&timers);
    LoopbackRpcServer& server = services.Add();
    server.Start();
    for (int attempt = 1; attempt <= 16; ++attempt) {
      if (std::find(c.served.begin(), c.served.end(), attempt) != c.served.end()) continue;
      server.AddRule(kPingInterface, kPingProc, attempt,
                     Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "boom"));
    }
    auto channel = MakeChannel({DirectTarget(server)}, Options(0, 1));
    if (c.one_subject) {
      channel->SetFaultSubjectCallback([](const google::protobuf::Message*) { return "file"; });
    }
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.attempts_after);
      AsyncCall call;
      call.request().set_token(step.token);
      call.control().SetRetryMode(kRpcRetryInteractive);
      call.Send(channel.get());
      ASSERT_TRUE(DriveUntilDone(&call, &timers));
      EXPECT_EQ(server.requests().size(), step.attempts_after);
      EXPECT_EQ(call.ok(), step.ok);
      if (!step.ok) EXPECT_EQ(call.error().error_type(), step.type);
    }
  }
}

// A service that refuses the capability again after every renewal, or calls the layout outdated
// again after every renewal, ends the call, as a failing storage does: each refusal of a request
// that a renewal changed since the last refusal counts toward the bound (here the prepare callback
// puts the latest "renewal" into the request, as a file puts the holder's capability and replica
// set into each attempt). A refusal of the request refused before (the first, and every one while
// the renewals fail, as while the metadata service restarts) is not counted: the call goes on,
// here until the service takes the request.
TEST_F(RpcChannelTest, OnlyRefusalsOfARenewedRequestCountTowardTheErrorsARetryDoesNotMend) {
  struct Case {
    std::string name;
    pbrpc::ErrorType refusal;
    bool renewals_answer;
    // Attempts the service refuses; -1: all.
    int refused;
    size_t expected_attempts;
    bool expected_ok;
  };
  const std::vector<Case> cases = {
      {"capabilities, renewals that answer", pbrpc::CAPABILITY_INVALID, true, -1,
       rpc::kMaxStorageErrorsPerCall + 1, false},
      {"capabilities, renewals that fail", pbrpc::CAPABILITY_INVALID, false,
       2 * rpc::kMaxStorageErrorsPerCall, 2 * rpc::kMaxStorageErrorsPerCall + 1, true},
      {"layouts, renewals that answer", pbrpc::REPLICA_SET_OUTDATED, true, -1,
       rpc::kMaxStorageErrorsPerCall + 1, false},
      {"layouts, renewals that fail", pbrpc::REPLICA_SET_OUTDATED, false,
       2 * rpc::kMaxStorageErrorsPerCall, 2 * rpc::kMaxStorageErrorsPerCall + 1, true},
  };
  KeptServices services;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerExecutor timers;
    ScopedDefaultTimer scoped_timers(&timers);
    LoopbackRpcServer& server = services.Add();
    server.Start();
    if (c.refused < 0) {
      server.AddRule(kPingInterface, kPingProc, 0, Response::Error(c.refusal, "renew first"));
    } else {
      for (int attempt = 1; attempt <= c.refused; ++attempt) {
        server.AddRule(kPingInterface, kPingProc, attempt,
                       Response::Error(c.refusal, "renew first"));
      }
    }
    auto channel = MakeChannel({DirectTarget(server)}, Options(0, 1));
    std::atomic<int> renewals{0};
    channel->SetPrepareCallback([&](google::protobuf::Message* request, const std::string&,
                                    pbrpc::RPCHeader_ErrorResponse*) {
      static_cast<pbrpc::ServicePingRequest*>(request)->set_token("renewal-" +
                                                                  std::to_string(renewals));
    });
    // The "renewal": it wakes the refused call at once when it may, and when it answers it
    // brings a new capability or layout.
    channel->SetErrorResponseCallback(
        [&](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse&,
            const ::norvane::RpcChannel::RetryNow& retry_now) {
          if (c.renewals_answer) ++renewals;
          if (retry_now) retry_now();
        });
    AsyncCall call;
    call.control().SetRetryMode(kRpcRetryForeverUnlessFull);
    call.Send(channel.get());
    ASSERT_TRUE(DriveUntilDone(&call, &timers));
    EXPECT_EQ(server.requests().size(), c.expected_attempts);
    EXPECT_EQ(call.ok(), c.expected_ok) << call.error().DebugString();
    if (!c.expected_ok) EXPECT_EQ(call.error().error_type(), c.refusal);
  }
}

TEST_F(RpcChannelTest, WaitTurnsAFullDeviceIntoEnospc) {
  server_.AddRule(kPingInterface, kPingProc, 0, Response::Error(pbrpc::DEVICE_FULL, "full"));
  auto channel = MakeChannel({DirectTarget(server_)});
  ScopedRpcRetryMode mode(kRpcRetryForeverUnlessFull, /*force=*/true);
  RpcControl control;
  pbrpc::ServicePingRequest request;
  pbrpc::ServicePingResponse response;
  control.SetResponseMessage(&response);
  channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOSPC);
  }
}

TEST_F(RpcChannelTest, ErrorsAreCountedByErrnoOrType) {
  server_.AddRule(kPingInterface, kPingProc, 1,
                  Response::Error(pbrpc::ERRNO, "no such file", pbrpc::POSIX_ERROR_ENOENT));
  server_.AddRule(kPingInterface, kPingProc, 2, Response::Error(pbrpc::ACCESS_DENIED, "no"));
  auto channel = MakeChannel({DirectTarget(server_)});
  const int64_t enoent_before = rpcRpcChannelErrorCode.Get("POSIX_ERROR_ENOENT");
  const int64_t denied_before = rpcRpcChannelErrorCode.Get("ACCESS_DENIED");

  RpcControl control;
  pbrpc::ServicePingRequest request;
  pbrpc::ServicePingResponse response;
  control.SetResponseMessage(&response);
  channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
  }
  AsyncCall denied;
  denied.Send(channel.get());
  ASSERT_TRUE(denied.WaitDone());
  EXPECT_EQ(denied.error().error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(rpcRpcChannelErrorCode.Get("POSIX_ERROR_ENOENT"), enoent_before + 1);
  EXPECT_EQ(rpcRpcChannelErrorCode.Get("ACCESS_DENIED"), denied_before + 1);
  EXPECT_EQ(server_.requests().size(), 2u) << "final errors are not retried";
}

TEST_F(RpcChannelTest, SettingsOutsideTheUsableRangeDoNotEndTheProcess) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 1,
                  Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  // No time-out at all, and a retry delay whose growth would reach beyond a day.
  RPCOptions options = Options(0, 100000);
  options.request_timeout_s = 0;
  auto channel = MakeChannel({DirectTarget(server_)}, options);
  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(timers.WaitForScheduled(1));
  // Below a day whatever the jitter draws (a day or more ends the process).
  EXPECT_LT(timers.longest_delay(0), 24 * 3600 * 1000);
  EXPECT_LT(timers.scheduled(0).second, 24 * 3600 * 1000);
  timers.FireNext(0);
  ASSERT_TRUE(call.WaitDone());
  EXPECT_TRUE(call.ok()) << call.error().DebugString();
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(RpcChannelTest, PrepareCallbackRunsBeforeEveryAttempt) {
  auto channel = MakeChannel({DirectTarget(server_)});
  std::vector<pbrpc::RPCHeader_ErrorResponse> errors;
  channel->SetErrorResponseCallback(
      [&](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse& error,
          const ::norvane::RpcChannel::RetryNow&) { errors.push_back(error); });
  std::atomic<int> prepared{0};
  rpc::RpcChannelImpl* raw = channel.get();
  channel->SetPrepareCallback([&](google::protobuf::Message* request, const std::string& target,
                                  pbrpc::RPCHeader_ErrorResponse*) {
    static_cast<pbrpc::ServicePingRequest*>(request)->set_token("prepared-" +
                                                                std::to_string(++prepared));
    // Another thread drops the resolution between resolving and sending the first attempt.
    if (prepared == 1) raw->ResetResolvedEndpoints();
  });
  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(call.WaitDone());
  ASSERT_TRUE(call.ok()) << call.error().DebugString();
  EXPECT_EQ(prepared, 2);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_type(), pbrpc::RETRY_OTHER_IMMEDIATELY);
  EXPECT_EQ(errors[0].error_message(),
            "Current target " + DirectTarget(server_) + " is no longer valid");
  ASSERT_EQ(server_.requests().size(), 1u);
  pbrpc::ServicePingRequest received;
  ASSERT_TRUE(received.ParseFromString(server_.requests()[0].message));
  EXPECT_EQ(received.token(), "prepared-2");

  // The call's own prepare callback may fail an attempt; its error is judged like any other.
  AsyncCall failed;
  failed.control().SetRetryMode(kRpcRetryForever);
  channel->SetPrepareCallback(nullptr);
  failed.control().SetPrepareCallback(
      [](google::protobuf::Message*, const std::string&, pbrpc::RPCHeader_ErrorResponse* error) {
        error->set_error_type(pbrpc::ACCESS_DENIED);
        error->set_error_message("not for you");
      });
  failed.Send(channel.get());
  ASSERT_TRUE(failed.WaitDone());
  EXPECT_EQ(failed.error().error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(failed.error().error_message(), "not for you");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RpcChannelTest, StuckCallIsReportedOnceAndClearedWhenItSucceeds) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  for (int attempt = 1; attempt < 60; ++attempt) {
    server_.AddRule(kPingInterface, kPingProc, attempt, Response::Error(pbrpc::RETRY, "later"));
  }
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 1));
  const int64_t stuck_before = rpcRpcsStuck.Get();
  LoggedMessages logged;
  AsyncCall call;
  call.Send(channel.get());
  // After the 59th error the call has made 60 attempts in all.
  for (size_t fired = 0; fired < 59; ++fired) {
    ASSERT_TRUE(timers.WaitForScheduled(fired + 1)) << fired;
    if (fired == 58) {
      EXPECT_EQ(rpcRpcsStuck.Get(), stuck_before + 1);
    }
    timers.Fire(fired);
  }
  ASSERT_TRUE(call.WaitDone());
  EXPECT_TRUE(call.ok());
  EXPECT_EQ(server_.requests().size(), 60u);
  EXPECT_EQ(rpcRpcsStuck.Get(), stuck_before);
  const std::vector<std::string> lines = logged.Get();
  EXPECT_EQ(CountContaining(lines, "is considered stuck after retrying for"), 1);
  EXPECT_EQ(CountContaining(lines, "and 60 attempts. Initial call id: " +
                                       std::to_string(server_.requests()[0].call_id)),
            2);  // the stuck line and the success line
  EXPECT_EQ(CountContaining(lines, " eventually succeeded after 60 attempts. Last call id: " +
                                       std::to_string(server_.requests()[59].call_id) +
                                       "; Last error: error_type: RETRY"),
            1);
}

TEST_F(RpcChannelTest, InterimResponseRestartsTheAttemptCount) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  server_.AddRule(kPingInterface, kPingProc, 1, Response::Error(pbrpc::RETRY, "later"));
  pbrpc::ServicePingResponse interim;
  interim.set_token("interim");
  pbrpc::ServicePingResponse final_response;
  final_response.set_token("final");
  Response streamed = Response::Success(final_response);
  streamed.interim.push_back({interim.SerializeAsString(), ""});
  server_.AddRule(kPingInterface, kPingProc, 2, streamed);
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 1));

  LoggedMessages logged;
  RpcControl control;
  control.AcceptInterimResponses();
  pbrpc::ServicePingRequest request;
  pbrpc::ServicePingResponse response;
  control.SetResponseMessage(&response);
  channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
  ASSERT_TRUE(timers.FireNext(10000));
  control.Wait();
  EXPECT_EQ(response.token(), "final");

  const std::vector<std::string> lines = logged.Get();
  EXPECT_EQ(CountContaining(lines, "received error from " + DirectTarget(server_) + "@" +
                                       server_.address() + " retrying with call_id="),
            1)
      << "a counted RETRY is logged";
  EXPECT_EQ(CountContaining(lines,
                            "successfully received interim response after 2 attempts. "
                            "Initial call id: " +
                                std::to_string(server_.requests().at(0).call_id) +
                                "; Last error: error_type: RETRY"),
            1);
  EXPECT_EQ(CountContaining(lines, "finished successfully after"), 0)
      << "the count started afresh with the interim response";
}

// A caller that does not read the interim responses of its call does not let the peer fill
// memory: beyond the cap the call is dropped with an error.
TEST_F(RpcChannelTest, TenThousandUnreadInterimResponsesDropTheCall) {
  pbrpc::ServicePingResponse interim;
  interim.set_token("interim");
  Response streamed = Response::Success(pbrpc::ServicePingResponse());
  for (int i = 0; i < 10000; ++i) streamed.interim.push_back({interim.SerializeAsString(), ""});
  server_.AddRule(kPingInterface, kPingProc, 0, streamed);
  auto channel = MakeChannel({DirectTarget(server_)});
  RpcControl control;
  control.AcceptInterimResponses();
  pbrpc::ServicePingRequest request;
  pbrpc::ServicePingResponse response;
  control.SetResponseMessage(&response);
  channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!control.IsRequestCompleted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(control.IsRequestCompleted());
  EXPECT_EQ(control.error().error_type(), pbrpc::NOT_ENOUGH_RESOURCES);
  EXPECT_EQ(control.error().error_message(),
            "more than 1024 interim responses were left unread");
  // What was queued before the cap is still there to read.
  EXPECT_TRUE(control.GetResponse(&response));
  EXPECT_EQ(response.token(), "interim");
}

// A call that is no stream ignores interim responses: Wait returns with the final answer, and a
// peer that sends only interim answers is handled like one that does not answer (the attempt
// times out), even while its interim answers still come.
TEST_F(RpcChannelTest, InterimResponsesNeverEndAUnaryCall) {
  pbrpc::ServicePingResponse interim;
  interim.set_token("interim");
  pbrpc::ServicePingResponse final_response;
  final_response.set_token("final");
  Response then_final = Response::Success(final_response);
  Response only_interim = Response::Success();
  for (int i = 0; i < 3; ++i) then_final.interim.push_back({interim.SerializeAsString(), ""});
  // Interim answers every 50 ms for 2 s, twice the call's time-out, and no final answer.
  for (int i = 0; i < 40; ++i) only_interim.interim.push_back({interim.SerializeAsString(), ""});
  only_interim.spacing_ms = 50;
  only_interim.stream = [](const std::shared_ptr<ResponseStream>&) {};
  struct Case {
    const char* name;
    Response answer;
    std::optional<int32_t> error;  // none: the final answer; else the time-out of an attempt
  };
  const std::vector<Case> cases = {
      {"interim answers, then the final one", then_final, std::nullopt},
      {"interim answers only", only_interim, pbrpc::NETWORK_ERROR},
  };
  RPCOptions options = Options();
  options.request_timeout_s = 1;
  auto channel = MakeChannel({DirectTarget(server_)}, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.AddRule(kPingInterface, kPingProc, 0, c.answer);
    RpcControl control;
    control.SetRetryMode(kRpcRetryNever);
    pbrpc::ServicePingRequest request;
    pbrpc::ServicePingResponse response;
    control.SetResponseMessage(&response);
    channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
    std::optional<int32_t> error;
    try {
      control.Wait();
    } catch (const ErrorResponseException& e) {
      error = e.GetErrorType();
      EXPECT_THAT(e.what(), HasSubstr("Request timed out"));
    }
    ASSERT_TRUE(control.IsRequestCompleted()) << "Wait returned before the call ended";
    EXPECT_EQ(error, c.error) << response.ShortDebugString();
    if (!c.error.has_value()) EXPECT_EQ(response.token(), "final");
    // The slow-call warnings read these after Wait.
    EXPECT_FALSE(control.GetLatestTargetAndAddress().empty());
  }
}

TEST_F(RpcChannelTest, EveryCallCompletesOnceAcrossAServerRestart) {
  // The server answers a little late, so that calls are in flight when it goes away.
  server_.SetHandler([](const RecordedRequest&) {
    Response response = Response::Success();
    response.delay_ms = 2;
    return response;
  });
  auto channel = MakeChannel({DirectTarget(server_)}, Options(0, 1));
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 40;
  std::vector<std::unique_ptr<AsyncCall>> calls(kThreads * kCallsPerThread);
  for (auto& call : calls) call = std::make_unique<AsyncCall>();
  std::atomic<int> completed{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        AsyncCall& call = *calls[t * kCallsPerThread + i];
        call.control().SetRetryMode(kRpcRetryForever);
        call.Send(channel.get());
        if (!call.WaitDone(30000)) {
          failed = true;
          return;
        }
        ++completed;
      }
    });
  }
  while (completed < kThreads * kCallsPerThread / 4 && !failed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.Stop(CloseMode::kReset);
  server_.Start();
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(failed);

  for (const auto& call : calls) {
    EXPECT_EQ(call->completions(), 1);
    EXPECT_TRUE(call->ok()) << call->error().DebugString();
  }
  // Each attempt, answered or not, went out under a call id of its own.
  std::set<uint32_t> call_ids;
  for (const RecordedRequest& request : server_.requests()) {
    EXPECT_TRUE(call_ids.insert(request.call_id).second) << request.call_id;
  }
  EXPECT_GE(server_.accepted_connections(), 2u);
}

TEST_F(RpcChannelTest, ResolutionIsKeptUntilSomethingDropsIt) {
  TableTargetResolver resolver({ServiceEndpoint("127.0.0.1", server_.port())});
  auto channel = MakeChannel({"svc:a", "svc:b"}, Options(), &resolver);
  struct Case {
    std::string name;
    std::function<void()> operation;
    int expected_resolutions;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, 0},
      {"an empty target list", [&] { channel->SetTargets({}); }, 0},
      {"a list that keeps the target",
       [&] {
         channel->SetTargets({"svc:a", "svc:c"});
       },
       0},
      {"a list without the target", [&] { channel->SetTargets({"svc:d"}); }, 1},
      {"forgetting the endpoints", [&] { channel->ResetResolvedEndpoints(); }, 1},
      {"a redirect", [&] { channel->AbsorbRedirect("svc:e"); }, 1},
      {"a failed endpoint",
       [&] {
         channel->MoveToNextEndpoint(
             rpc::TargetDescriptor("127.0.0.1", server_.port(), "svc:e", false, false), false);
       },
       1},
  };
  AsyncCall first;
  first.Send(channel.get());
  ASSERT_TRUE(first.WaitDone());
  ASSERT_EQ(resolver.resolutions(), 1);
  for (const Case& c : cases) {
    const int before = resolver.resolutions();
    c.operation();
    AsyncCall call;
    call.Send(channel.get());
    ASSERT_TRUE(call.WaitDone()) << c.name;
    EXPECT_TRUE(call.ok()) << c.name;
    EXPECT_EQ(resolver.resolutions() - before, c.expected_resolutions) << c.name;
  }
}

TEST_F(RpcChannelTest, CloneKeepsThePrepareCallbackAndResolvesAnew) {
  TableTargetResolver resolver({ServiceEndpoint("127.0.0.1", server_.port())});
  server_.AddRule(kPingInterface, kPingProc, 0, Response::Error(pbrpc::ACCESS_DENIED, "no"));
  auto channel = MakeChannel({"svc:a"}, Options(), &resolver);
  std::atomic<int> prepared{0};
  std::atomic<int> notified{0};
  channel->SetPrepareCallback([&](google::protobuf::Message*, const std::string&,
                                  pbrpc::RPCHeader_ErrorResponse*) { ++prepared; });
  channel->SetErrorResponseCallback(
      [&](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse&,
          const ::norvane::RpcChannel::RetryNow&) { ++notified; });
  AsyncCall first;
  first.Send(channel.get());
  ASSERT_TRUE(first.WaitDone());
  ASSERT_EQ(resolver.resolutions(), 1);
  ASSERT_EQ(notified, 1);

  std::unique_ptr<::norvane::RpcChannel> clone(channel->Clone());
  EXPECT_EQ(clone->GetNumberOfTargets(), 1u);
  AsyncCall second;
  second.Send(clone.get());
  ASSERT_TRUE(second.WaitDone());
  EXPECT_EQ(second.error().error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(resolver.resolutions(), 2) << "the clone caches no connection";
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(notified, 1) << "the clone has no error-response callback";
}

TEST_F(RpcChannelTest, UnresolvableTargetsFailOrMoveOn) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  TableTargetResolver resolver({ServiceEndpoint("127.0.0.1", server_.port())});
  resolver.SetNoEntity("svc:gone");
  resolver.SetEndpoints("svc:empty", {});
  struct Case {
    std::string name;
    std::vector<std::string> targets;
    RpcRetryMode mode;
    pbrpc::ErrorType expected_type;  // 0: success
    std::string expected_message;
  };
  const std::vector<Case> cases = {
      {"every target is gone",
       {"svc:gone"},
       kRpcRetryForever,
       pbrpc::ENTITY_NOT_FOUND,
       "Could not resolve target: svc:gone. All channel targets are permanently unresolvable."},
      {"another target is left",
       {"svc:gone", "svc:live"},
       kRpcRetryForever,
       static_cast<pbrpc::ErrorType>(0),
       ""},
      {"a target without endpoints is retried",
       {"svc:empty"},
       kRpcRetryInteractive,
       pbrpc::RETRY,
       "Giving up due to interactive retry mode. Last error: error_type: IO_ERROR error_message: "
       "\"Could not resolve target: svc:empty. Assuming transient error, will retry.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t requests_before = server_.requests().size();
    auto channel = MakeChannel(c.targets, Options(0, 1), &resolver);
    std::vector<std::string> errors;
    channel->SetErrorResponseCallback(
        [&](const google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse& error,
            const ::norvane::RpcChannel::RetryNow&) { errors.push_back(error.error_message()); });
    AsyncCall call;
    call.control().SetRetryMode(c.mode);
    call.Send(channel.get());
    ASSERT_TRUE(DriveUntilDone(&call, &timers));
    if (c.expected_type == 0) {
      EXPECT_TRUE(call.ok()) << call.error().DebugString();
      ASSERT_EQ(server_.requests().size(), requests_before + 1);
      EXPECT_EQ(server_.requests().back().target, "svc:live");
      EXPECT_EQ(errors, std::vector<std::string>{
                            "Could not resolve target: svc:gone. Will try other replicas."});
    } else {
      EXPECT_EQ(call.error().error_type(), c.expected_type);
      EXPECT_EQ(call.error().error_message(), c.expected_message);
      EXPECT_EQ(server_.requests().size(), requests_before);
    }
  }
}

TEST_F(RpcChannelTest, WildcardAddressFromTheResolverIsNoEndpoint) {
  ManualTimerExecutor timers;
  ScopedDefaultTimer scoped_timers(&timers);
  TableTargetResolver resolver({ServiceEndpoint("127.0.0.1", server_.port())});
  resolver.SetEndpoints("svc:wildcard", {ServiceEndpoint("0.0.0.0", server_.port())});
  const size_t requests_before = server_.requests().size();
  auto channel = MakeChannel({"svc:wildcard"}, Options(0, 1), &resolver);
  AsyncCall call;
  call.control().SetRetryMode(kRpcRetryInteractive);
  call.Send(channel.get());
  ASSERT_TRUE(DriveUntilDone(&call, &timers));
  EXPECT_EQ(call.error().error_type(), pbrpc::RETRY);
  EXPECT_THAT(call.error().error_message(),
              HasSubstr("Could not resolve target: svc:wildcard. Assuming transient error"));
  EXPECT_EQ(server_.requests().size(), requests_before);
}

TEST_F(RpcChannelTest, StoppedClientCancelsTheCall) {
  auto stopped = std::make_shared<rpc::MultiClient>(5, 1, 60, rpc::SSLOptions());
  rpc::RpcChannelImpl channel({DirectTarget(server_)}, &direct_resolver_, Options(), stopped);
  AsyncCall call;
  call.Send(&channel);
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.error().error_type(), pbrpc::CANCELLED);
  EXPECT_THAT(call.error().error_message(), HasSubstr("RPC client stopped"));
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

// An RPC client that records every attempt and fails it at once with a final error. It offers a
// direct connection when asked to.
class RecordingRpcClient : public rpc::RpcClient {
 public:
  struct Attempt {
    rpc::TargetDescriptor target;
    bool direct = false;
    int64_t send_time_ns = 0;
  };

  explicit RecordingRpcClient(bool offer_direct) {
    if (offer_direct) direct_ = std::make_shared<Direct>(this);
  }

  void sendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override {
    Record(request, false);
  }
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetConnection(
      const rpc::TargetDescriptor&) override {
    return direct_;
  }
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  void Start() override {}
  void Stop() override {}

  std::vector<Attempt> attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  class Direct : public rpc::RpcTargetConnectionPool {
   public:
    explicit Direct(RecordingRpcClient* client) : client_(client) {}
    void sendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override {
      client_->Record(request, true);
    }

   private:
    RecordingRpcClient* const client_;
  };

  void Record(const std::shared_ptr<rpc::ClientRequest>& request, bool direct) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attempts_.push_back(Attempt{request->target(), direct, request->send_time_ns()});
    }
    pbrpc::RPCHeader_ErrorResponse error;
    error.set_error_type(pbrpc::ACCESS_DENIED);
    request->callback()->RequestFailed(error, false);
  }

  std::shared_ptr<Direct> direct_;
  std::mutex mutex_;
  std::vector<Attempt> attempts_;
};

TEST(RpcChannelDescriptorTest, EncryptionWinsOverRdmaAndDirectConnectionsAreUsed) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  TableTargetResolver resolver({ServiceEndpoint("10.0.0.1", 7000, 'E', /*use_rdma=*/true)});
  resolver.SetEndpoints("svc:plain", {ServiceEndpoint("10.0.0.2", 7001, '?', /*use_rdma=*/true)});
  for (bool offer_direct : {false, true}) {
    SCOPED_TRACE(offer_direct ? "direct" : "through the client");
    auto client = std::make_shared<RecordingRpcClient>(offer_direct);
    RPCOptions options;
    options.retry_mode = kRpcRetryForever;
    options.request_timeout_s = 30;
    rpc::RpcChannelImpl channel({"svc:secure", "svc:plain"}, &resolver, options, client);
    const int64_t counted_before = rpcResolvedAsRdmaAndEncrypted.Get();
    LoggedMessages logged;
    for (int i = 0; i < 2; ++i) {
      AsyncCall call;
      call.Send(&channel);
      ASSERT_TRUE(call.WaitDone());
      EXPECT_EQ(call.error().error_type(), pbrpc::ACCESS_DENIED);
      channel.ResetResolvedEndpoints();  // the next call resolves the other target
    }
    const std::vector<RecordingRpcClient::Attempt> attempts = client->attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].target,
              rpc::TargetDescriptor("10.0.0.1", 7000, "svc:secure", /*encrypted=*/true,
                                    /*rdma=*/false));
    EXPECT_EQ(attempts[1].target, rpc::TargetDescriptor("10.0.0.2", 7001, "svc:plain",
                                                        /*encrypted=*/false, /*rdma=*/true));
    EXPECT_EQ(rpcResolvedAsRdmaAndEncrypted.Get(), counted_before + 1);
    EXPECT_LE(CountContaining(logged.Get(),
                              "Endpoint10.0.0.1:7000 has both encryption and RDMA enabled. This "
                              "is not supported. Falling back to encryption without RDMA."),
              1);
    for (const RecordingRpcClient::Attempt& attempt : attempts) {
      EXPECT_EQ(attempt.direct, offer_direct);
      // Only the direct path stamps the send time; the client does it on its own thread.
      EXPECT_EQ(attempt.send_time_ns != 0, offer_direct);
    }
  }
}

// A resolver that holds every answer until the test releases it.
class HoldingResolver : public TargetResolverInterface {
 public:
  explicit HoldingResolver(ServiceEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(target, std::move(callback));
    changed_.notify_all();
  }
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  void SetFailureDomain(const std::string&) override {}
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string&) override {}
  void Start() override {}
  void Shutdown() override {}

  bool WaitForHeld(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
  }
  // Answers the held resolutions on the calling thread.
  void Release() {
    std::vector<std::pair<std::string, ResolveTargetCallback>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& [target, callback] : held) {
      callback(target, ResolveTargetResult::RESOLVED, {endpoint_});
    }
  }

 private:
  const ServiceEndpoint endpoint_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, ResolveTargetCallback>> held_;
};

// A channel destroyed while a resolution is pending waits for the answer, which then writes the
// channel's cached connection and sends the attempt, and only then goes.
TEST(RpcChannelLifetimeTest, DestroyedWithAHeldResolutionAnswerWaitsForTheCall) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  HoldingResolver resolver(ServiceEndpoint("10.0.0.3", 7002));
  auto client = std::make_shared<RecordingRpcClient>(/*offer_direct=*/true);
  RPCOptions options;
  options.retry_mode = kRpcRetryForever;
  options.request_timeout_s = 30;
  auto channel = std::make_unique<rpc::RpcChannelImpl>(std::vector<std::string>{"svc:held"},
                                                       &resolver, options, client);
  AsyncCall call;
  call.Send(channel.get());
  ASSERT_TRUE(resolver.WaitForHeld(1));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    channel.reset();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load());
  resolver.Release();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.error().error_type(), pbrpc::ACCESS_DENIED);
  ASSERT_EQ(client->attempts().size(), 1u);
  EXPECT_TRUE(client->attempts()[0].direct);
}

// The owner may destroy the channel from a call's completion.
TEST(RpcChannelLifetimeTest, MayBeDestroyedFromACallsCompletion) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  HoldingResolver resolver(ServiceEndpoint("10.0.0.3", 7002));
  auto client = std::make_shared<RecordingRpcClient>(/*offer_direct=*/false);
  RPCOptions options;
  options.retry_mode = kRpcRetryForever;
  options.request_timeout_s = 30;
  auto* channel =
      new rpc::RpcChannelImpl(std::vector<std::string>{"svc:held"}, &resolver, options, client);
  RpcControl control;
  std::atomic<bool> completed{false};
  control.SetCallback([&] {
    delete channel;
    completed.store(true);
  });
  pbrpc::ServicePingRequest request;
  pbrpc::ServicePingResponse response;
  control.SetResponseMessage(&response);
  channel->SendRequest(kPingMethod, kPingInterface, kPingProc, &request, nullptr, &control, 0);
  ASSERT_TRUE(resolver.WaitForHeld(1));
  resolver.Release();
  for (int i = 0; i < 1000 && !completed.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(completed.load());
}

}  // namespace
}  // namespace rpc_channel_test
}  // namespace norvane
