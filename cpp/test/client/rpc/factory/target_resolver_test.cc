// The target resolver against the registry's resolver service played by the loopback RPC server
// in resolver mode: requests and answers make the real wire round trip through the multi-client.
// The refresh timers are driven by the test.

#include "client/rpc/factory/target_resolver.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/RESOLVER.pb.h"
#include "client/rpc/client/multi_client.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "test/client/rpc/factory/socket_test_channel.h"
#include "test/client/rpc/factory/target_resolver_test_util.h"
#include "test/client/log/logged_messages.h"
#include "testing/loopback_rpc_server.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace target_resolver_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::IpPorts;
using testing::LoggedMessages;
using testing::LoopbackRpcServer;
using testing::MakeNetworkEndpoint;
using testing::PendingResolution;
using testing::RecordedRequest;
using testing::Resolution;
using testing::ResolverEntry;
using testing::Response;

constexpr uint32_t kResolverInterface = 12001;

// Polls `done` until it holds; false after `timeout_ms`. For states that another process-side
// thread reaches without telling (a response parked by the server).
bool PollUntil(const std::function<bool()>& done, int64_t timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

ResolverEntry Entry(const std::vector<std::pair<std::string, int32_t>>& endpoints,
                    resolver::ResolveTargetResult result = resolver::RESOLVED) {
  ResolverEntry entry;
  for (const auto& [ip, port] : endpoints) entry.endpoints.push_back(MakeNetworkEndpoint(ip, port));
  entry.result = result;
  return entry;
}

class TargetResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.EnableResolver();
    server_.Start();
    multi_client_.Start();
    resolver_ = std::make_unique<testing::TableTargetResolver>(
        std::vector<std::string>{server_.address()}, true,
        std::vector<std::string>{"10.10.0.0/16"});
    channel_ = new testing::SocketTestChannel(&multi_client_, "127.0.0.1", server_.port());
    resolver_->SetRpcChannel(channel_);
    resolver_->SetHost("127.0.0.1", {"127.0.0.1"});
    resolver_->Start();
  }

  void TearDown() override {
    if (!shut_down_) resolver_->Shutdown();
    resolver_.reset();
    multi_client_.Stop();
  }

  // The resolver requests the server received, as (procedure, targets).
  std::vector<std::pair<uint32_t, std::vector<std::string>>> ResolverRequests() const {
    std::vector<std::pair<uint32_t, std::vector<std::string>>> result;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.interface_id != kResolverInterface) continue;
      if (request.proc_id == 1) {
        resolver::ResolveTargetRequest single;
        EXPECT_TRUE(single.ParseFromString(request.message));
        EXPECT_TRUE(single.resolve_for_client());
        EXPECT_FALSE(single.has_client_ip());
        result.push_back({1, {single.target()}});
      } else {
        resolver::ResolveTargetBatchRequest batch;
        EXPECT_TRUE(batch.ParseFromString(request.message));
        EXPECT_TRUE(batch.resolve_for_client());
        result.push_back({request.proc_id, {batch.target().begin(), batch.target().end()}});
      }
    }
    return result;
  }

  // Runs a refresh timer now and waits until its batch call has been handled.
  void RunRefresh(const char* timer_name) {
    const std::shared_ptr<RegisteredTimer> timer = timers_.Find(timer_name);
    ASSERT_NE(timer, nullptr) << timer_name;
    testing::RunTimerNow(timer.get());
  }

  // Waits for the handlers of every resolver call in flight; the resolver cannot be used for
  // remote calls afterwards.
  void ShutDown() {
    resolver_->Shutdown();
    shut_down_ = true;
  }

  testing::RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timers_{&timers_};
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  LoopbackRpcServer server_;
  rpc::MultiClient multi_client_{5, 10, 60, rpc::SSLOptions()};
  std::unique_ptr<testing::TableTargetResolver> resolver_;
  testing::SocketTestChannel* channel_ = nullptr;  // owned by the resolver
  bool shut_down_ = false;
};

TEST_F(TargetResolverTest, ResolvesThroughTheResolverServiceAndAnswersAgainFromTheCache) {
  ResolverEntry entry = Entry({{"172.16.0.1", 3000}, {"10.10.1.1", 3001}});
  entry.endpoints[0].set_encrypt_traffic(true);
  server_.SetResolverEntry("svc", entry);
  const int64_t misses = resolverCacheMiss.Get();
  const int64_t hits = resolverCacheHit.Get();

  const Resolution first = testing::Resolve(resolver_.get(), "svc");
  EXPECT_EQ(first.target, "svc");
  EXPECT_EQ(first.result, ResolveTargetResult::RESOLVED);
  // Ordered by the preferred subnet; the service's flags kept.
  EXPECT_THAT(IpPorts(first.endpoints), ElementsAre("10.10.1.1:3001", "172.16.0.1:3000"));
  EXPECT_EQ(first.endpoints[1].traffic_encryption(), 'E');
  EXPECT_EQ(first.endpoints[0].traffic_encryption(), 'P');
  EXPECT_EQ(resolverCacheMiss.Get(), misses + 1);
  EXPECT_THAT(ResolverRequests(), ElementsAre(std::make_pair(1u, std::vector<std::string>{"svc"})));

  const Resolution second = testing::Resolve(resolver_.get(), "svc");
  EXPECT_TRUE(second.synchronous);
  EXPECT_THAT(IpPorts(second.endpoints), ElementsAre("10.10.1.1:3001", "172.16.0.1:3000"));
  EXPECT_EQ(resolverCacheHit.Get(), hits + 1);
  EXPECT_EQ(channel_->calls_sent(), 1u);  // no second RPC
  EXPECT_EQ(server_.requests().size(), 1u);

  // Invalidated: asked again.
  resolver_->InvalidateTarget("svc");
  testing::Resolve(resolver_.get(), "svc");
  EXPECT_EQ(channel_->calls_sent(), 2u);
}

TEST_F(TargetResolverTest, TargetsWithoutEndpointsAreCachedWithTheirResult) {
  server_.SetResolverEntry("empty", Entry({}));
  server_.SetResolverEntry("gone", Entry({}, resolver::NO_ENTITY));
  LoggedMessages logs;
  const Resolution empty = testing::Resolve(resolver_.get(), "empty");
  EXPECT_EQ(empty.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(empty.endpoints, IsEmpty());
  const Resolution gone = testing::Resolve(resolver_.get(), "gone");
  EXPECT_EQ(gone.result, ResolveTargetResult::NO_ENTITY);
  // A target the service does not know at all.
  EXPECT_EQ(testing::Resolve(resolver_.get(), "unknown").result, ResolveTargetResult::NO_ENTITY);
  const std::vector<std::string> lines = logs.Get();
  EXPECT_THAT(lines, Contains(HasSubstr(
                         "Resolver: target empty has currently no registered network endpoints")));
  EXPECT_THAT(lines, Contains(HasSubstr("Resolver: target gone does no longer exist")));

  // From the cache now, with the same result.
  const Resolution cached = testing::Resolve(resolver_.get(), "gone");
  EXPECT_TRUE(cached.synchronous);
  EXPECT_EQ(cached.result, ResolveTargetResult::NO_ENTITY);
  EXPECT_EQ(channel_->calls_sent(), 3u);
}

TEST_F(TargetResolverTest, FailedCallAnswersNoEndpointsAndStoresNothing) {
  server_.SetResolverEntry("svc", Entry({{"10.0.0.5", 1}}));
  server_.SetResolverResponseShape(Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "boom"));
  LoggedMessages logs;
  const Resolution failed = testing::Resolve(resolver_.get(), "svc");
  EXPECT_EQ(failed.result, ResolveTargetResult::RESOLVED);  // never NO_ENTITY
  EXPECT_THAT(failed.endpoints, IsEmpty());
  EXPECT_THAT(logs.Get(),
              Contains(HasSubstr("Resolver: RPC for resolving target svc failed: ")));
  EXPECT_THAT(logs.Get(), Contains(HasSubstr("boom")));

  // Not retried (one request), and not cached: the next resolution asks again.
  EXPECT_EQ(server_.requests().size(), 1u);
  server_.SetResolverResponseShape(Response());
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "svc").endpoints),
              ElementsAre("10.0.0.5:1"));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(TargetResolverTest, LateAnswerIsWaitedFor) {
  server_.SetResolverEntry("svc", Entry({{"10.0.0.5", 1}}));
  Response late;
  late.delay_ms = 150;
  server_.SetResolverResponseShape(late);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "svc").endpoints),
              ElementsAre("10.0.0.5:1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(TargetResolverTest, DirectTargetsResolveWithoutRpcAndOtherFormsGoToTheService) {
  const int64_t hits = resolverCacheHit.Get();
  const int64_t misses = resolverCacheMiss.Get();
  struct Case {
    std::string target;
    std::string ip;
  };
  for (const Case& c : {Case{"direct:10.0.0.1:7861", "10.0.0.1"},
                        Case{"direct:[fd00::1]:7861", "fd00::1"},
                        Case{"direct:registry.example:7861", "registry.example"}}) {
    for (int i = 0; i < 2; ++i) {
      const Resolution resolution = testing::Resolve(resolver_.get(), c.target);
      EXPECT_TRUE(resolution.synchronous);
      ASSERT_EQ(resolution.endpoints.size(), 1u) << c.target;
      EXPECT_EQ(resolution.endpoints[0].ip(), c.ip);
      EXPECT_EQ(resolution.endpoints[0].port(), 7861);
      EXPECT_EQ(resolution.endpoints[0].traffic_encryption(), '?');
      EXPECT_FALSE(resolution.endpoints[0].use_rdma());
    }
  }
  // Neither cached nor counted, and no RPC.
  EXPECT_EQ(resolverCacheHit.Get(), hits);
  EXPECT_EQ(resolverCacheMiss.Get(), misses);
  EXPECT_EQ(channel_->calls_sent(), 0u);

  // Unparsable direct targets are refused with a log line, not an abort.
  LoggedMessages logs;
  for (const char* target : {"direct:host:99999", "direct::7861", "direct:host:0"}) {
    const Resolution refused = testing::Resolve(resolver_.get(), target);
    EXPECT_EQ(refused.result, ResolveTargetResult::RESOLVED);
    EXPECT_THAT(refused.endpoints, IsEmpty()) << target;
    EXPECT_THAT(logs.Get(), Contains(HasSubstr(std::string("Refusing target ") + target)));
  }
  EXPECT_EQ(channel_->calls_sent(), 0u);

  // "direct:host" (one ':') and "rdma:" targets are plain names for this resolver.
  server_.SetResolverEntry("direct:host", Entry({{"10.0.0.2", 2}}));
  server_.SetResolverEntry("rdma:h:1", Entry({{"10.0.0.3", 3}}));
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "direct:host").endpoints),
              ElementsAre("10.0.0.2:2"));
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "rdma:h:1").endpoints),
              ElementsAre("10.0.0.3:3"));
  EXPECT_EQ(resolverCacheMiss.Get(), misses + 2);
}

TEST_F(TargetResolverTest, OrderingPrefetchesUncachedTargetsInOneBatch) {
  server_.SetResolverEntry("a", Entry({{"172.16.0.1", 1}}));
  server_.SetResolverEntry("b", Entry({{"10.10.0.9", 1}}));
  ResolverEntry omitted = Entry({{"10.10.0.8", 1}});
  omitted.omit = true;
  server_.SetResolverEntry("omitted", omitted);
  testing::Resolve(resolver_.get(), "a");  // cached before

  EXPECT_THAT(resolver_->MaybeReorderTargets({"a", "omitted", "b", "direct:h:1", "registry:"}),
              ElementsAre("registry:", "b", "a", "direct:h:1", "omitted"));
  // "registry:" is on this host. One batch for the uncached plain targets; every target then
  // came from the cache.
  EXPECT_THAT(ResolverRequests(),
              ElementsAre(std::make_pair(1u, std::vector<std::string>{"a"}),
                          std::make_pair(2u, std::vector<std::string>{"omitted", "b"})));
  // The target the answer left out is stored as RESOLVED without endpoints.
  const Resolution left_out = testing::Resolve(resolver_.get(), "omitted");
  EXPECT_TRUE(left_out.synchronous);
  EXPECT_EQ(left_out.result, ResolveTargetResult::RESOLVED);
  EXPECT_THAT(left_out.endpoints, IsEmpty());
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(TargetResolverTest, RefreshTimersResolveUsedEntriesAgainInBatches) {
  // The first passes come after half the TTL plus up to 59 s, with the default jitter.
  struct Expected {
    const char* name;
    int64_t half_ttl_s;
  };
  for (const Expected& expected :
       {Expected{"TargetResolver::RefreshPositiveCache", rpcTargetCacheTtlS.Get() / 2},
        Expected{"TargetResolver::RefreshNegativeCache", rpcNegativeTargetCacheTtlS.Get() / 2}}) {
    int found = 0;
    for (const auto& [timer, delay_ms] : timers_.scheduled()) {
      if (std::string(timer->name()) != expected.name) continue;
      ++found;
      EXPECT_TRUE(timer->non_blocking());
      EXPECT_GE(delay_ms, expected.half_ttl_s * 1000 - 25) << expected.name;
      EXPECT_LE(delay_ms, (expected.half_ttl_s + 59) * 1000 + 25) << expected.name;
    }
    EXPECT_EQ(found, 1) << expected.name;
  }

  server_.SetResolverEntry("svc", Entry({{"10.0.0.1", 1}}));
  server_.SetResolverEntry("later", Entry({}));
  testing::Resolve(resolver_.get(), "svc");
  testing::Resolve(resolver_.get(), "later");
  server_.SetResolverEntry("svc", Entry({{"10.0.0.2", 2}}));
  server_.SetResolverEntry("later", Entry({{"10.0.0.3", 3}}));

  // Each timer re-arms itself after half its TTL, give or take the timer's jitter of 50 ms, on
  // the coarse clock that timers read: due between the clock before the run plus that and the
  // clock after it plus that, however long the run took.
  for (const auto& [name, ttl_s] :
       {std::make_pair("TargetResolver::RefreshPositiveCache", rpcTargetCacheTtlS.Get()),
        std::make_pair("TargetResolver::RefreshNegativeCache", rpcNegativeTargetCacheTtlS.Get())}) {
    const int64_t before_ms = GetClock()->GetSteadyCoarseTimeMs();
    RunRefresh(name);
    const int64_t after_ms = GetClock()->GetSteadyCoarseTimeMs();
    const int64_t due_ms = timers_.Find(name)->GetDueTimeMs();
    EXPECT_GE(due_ms, before_ms + ttl_s * 500 - 25) << name;
    EXPECT_LE(due_ms, after_ms + ttl_s * 500 + 25) << name;
  }
  ShutDown();  // waits for both batch answers to be handled

  // The two batches travel at the same time, in either order.
  EXPECT_THAT(ResolverRequests(),
              UnorderedElementsAre(std::make_pair(1u, std::vector<std::string>{"svc"}),
                                   std::make_pair(1u, std::vector<std::string>{"later"}),
                                   std::make_pair(2u, std::vector<std::string>{"svc"}),
                                   std::make_pair(2u, std::vector<std::string>{"later"})));
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "svc").endpoints),
              ElementsAre("10.0.0.2:2"));
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "later").endpoints),
              ElementsAre("10.0.0.3:3"));
  EXPECT_TRUE(timers_.Find("TargetResolver::RefreshPositiveCache")->IsUnscheduled());
  EXPECT_TRUE(timers_.Find("TargetResolver::RefreshNegativeCache")->IsUnscheduled());
}

TEST_F(TargetResolverTest, BatchAnswersAreStoredOnlyForRequestedTargets) {
  server_.SetResolverEntry("svc", Entry({{"10.0.0.1", 1}}));
  testing::Resolve(resolver_.get(), "svc");
  // A batch answer that also names a target nobody asked for, and fails on the second refresh.
  resolver::ResolveTargetBatchResponse answer;
  auto* asked = answer.add_resolved_target();
  asked->set_target("svc");
  *asked->add_endpoints() = MakeNetworkEndpoint("10.0.0.7", 7);
  auto* extra = answer.add_resolved_target();
  extra->set_target("stranger");
  *extra->add_endpoints() = MakeNetworkEndpoint("10.0.0.8", 8);
  server_.AddRule(kResolverInterface, 2, 1, Response::Success(answer));
  server_.AddRule(kResolverInterface, 2, 2, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "down"));
  LoggedMessages logs;
  RunRefresh("TargetResolver::RefreshPositiveCache");
  testing::Resolve(resolver_.get(), "svc");  // marks it used for the next refresh
  ASSERT_TRUE(PollUntil([&] {
    for (const std::string& line : logs.Get()) {
      if (line.find("stranger") != std::string::npos) return true;
    }
    return false;
  }));
  RunRefresh("TargetResolver::RefreshPositiveCache");
  ShutDown();

  EXPECT_THAT(logs.Get(), Contains(HasSubstr("Resolver: Batch resolve failed with ")));
  EXPECT_THAT(logs.Get(), Contains(HasSubstr("stranger")));
  // The failed refresh left the stored answer as it was.
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "svc").endpoints),
              ElementsAre("10.0.0.7:7"));
  // Not stored: a cache miss.
  const int64_t misses = resolverCacheMiss.Get();
  testing::Resolve(resolver_.get(), "stranger");
  EXPECT_EQ(resolverCacheMiss.Get(), misses + 1);
}

TEST_F(TargetResolverTest, ShutdownWaitsForTheHandlerOfAResolutionInFlight) {
  server_.SetResolverEntry("svc", Entry({{"10.0.0.1", 1}}));
  Response held;
  held.hold = true;
  server_.SetResolverResponseShape(held);
  PendingResolution pending;
  resolver_->ResolveTarget("svc", pending.Callback());
  ASSERT_TRUE(PollUntil([&] { return server_.held_count() == 1; }));

  std::future<void> shutdown = std::async(std::launch::async, [this] { ShutDown(); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(pending.answered());
  server_.ReleaseHeld();
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The handler stored the answer before Shutdown returned.
  const int64_t hits = resolverCacheHit.Get();
  EXPECT_THAT(IpPorts(testing::Resolve(resolver_.get(), "svc").endpoints),
              ElementsAre("10.0.0.1:1"));
  EXPECT_EQ(resolverCacheHit.Get(), hits + 1);
  ASSERT_TRUE(pending.Wait());
  EXPECT_EQ(pending.calls(), 1);
}

TEST_F(TargetResolverTest, NoEntityStoredUnderRegistryByARefreshDoesNotHideTheRegistry) {
  // A refresh sends "registry:" like any cached name; the service may not know that name.
  testing::Resolve(resolver_.get(), "registry:");  // the configured address, stored
  server_.SetResolverEntry("registry:", Entry({}, resolver::NO_ENTITY));
  RunRefresh("TargetResolver::RefreshPositiveCache");
  ShutDown();
  EXPECT_EQ(testing::Resolve(resolver_.get(), "registry:").result,
            ResolveTargetResult::NO_ENTITY);
  EXPECT_THAT(resolver_->GetRegistryAddresses(), ElementsAre(server_.address()));
}

}  // namespace
}  // namespace target_resolver_test
}  // namespace norvane
