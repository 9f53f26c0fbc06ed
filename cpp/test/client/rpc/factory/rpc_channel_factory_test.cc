// The RPC channel factory: the client it builds, the options its channels get, what Start and
// Stop do, and calls of a service client class through a channel of the factory, its target
// resolved by the registry's resolver service. Registries and services are loopback RPC servers.

#include "client/rpc/factory/rpc_channel_factory.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/util/feature_flag.h"
#include "client/base/scope_guard.h"
#include "foundation/RESOLVER.pb.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/multicore/multi_core_client.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "registry/TIMESOURCE.client.h"
#include "registry/TIMESOURCE.pb.h"
#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "test/client/log/logged_messages.h"
#include "testing/feature_flag_restorer.h"
#include "testing/loopback_rpc_server.h"
#include "client/threads/rpc_mode.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::FeatureFlagRestorer;
using testing::LoggedMessages;
using testing::LoopbackRpcServer;
using testing::LoopbackRpcServerOptions;
using testing::MakeNetworkEndpoint;
using testing::RecordedRequest;
using testing::ResolverEntry;
using testing::Response;
using testing::TlsMode;

constexpr uint32_t kResolverInterface = 12001;
constexpr int64_t kWaitMs = 20000;

// The process-wide retry mode, kRpcRetryUndefined when none is set. A scope that sets a thread
// mode no process mode can have (kRpcRetryNever is set by code only) tells the two apart.
RpcRetryMode ProcessRetryMode() {
  ScopedRpcRetryMode scope(kRpcRetryNever, /*force=*/false);
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  return mode == kRpcRetryNever ? kRpcRetryUndefined : mode;
}

// Puts the process-wide retry mode back at the end of a test.
class ProcessRetryModeRestorer {
 public:
  ProcessRetryModeRestorer() : saved_(ProcessRetryMode()) {}
  ~ProcessRetryModeRestorer() { SetProcessRpcRetryMode(saved_); }
  ProcessRetryModeRestorer(const ProcessRetryModeRestorer&) = delete;
  ProcessRetryModeRestorer& operator=(const ProcessRetryModeRestorer&) = delete;

 private:
  const RpcRetryMode saved_;
};

// Switches "new_net_client" for the life of the object; all flags are restored afterwards.
class ScopedNewNetClient {
 public:
  explicit ScopedNewNetClient(bool enabled) {
    if (enabled) {
      FeatureFlag::ApplyFeature("new_net_client");
    } else {
      FeatureFlag::DisableFeature("new_net_client");
    }
  }

 private:
  FeatureFlagRestorer restorer_;
};

RPCOptions Options(RpcRetryMode mode = kRpcRetryUndefined) {
  RPCOptions options;
  options.retry_mode = mode;
  options.max_attempts = 3;
  options.retry_delay_s = 1;
  options.request_timeout_s = 10;
  return options;
}

const rpc::RpcConnectionTimeouts kTimeouts{5, 60};

// Starts a factory and stops it at the end of the scope, also when a failed assertion ends the
// test early (a client destroyed while running ends the process).
class StartedFactory {
 public:
  explicit StartedFactory(rpc::RpcChannelFactory* factory) : factory_(factory) {
    factory_->Start();
  }
  ~StartedFactory() {
    if (!stopped_) factory_->Stop();
  }
  StartedFactory(const StartedFactory&) = delete;
  StartedFactory& operator=(const StartedFactory&) = delete;

  void Stop() {
    factory_->Stop();
    stopped_ = true;
  }

 private:
  rpc::RpcChannelFactory* const factory_;
  bool stopped_ = false;
};

// One call of TimeSource::getGlobalTime, completed through a callback so that the wait is
// bounded.
class TimeCall {
 public:
  TimeCall() {
    control_.SetCallback([this] {
      const bool ok = control_.GetResponse(&response_);
      std::lock_guard<std::mutex> lock(mutex_);
      ok_ = ok;
      if (!ok) error_ = control_.error();
      done_ = true;
      changed_.notify_all();
    });
  }

  void Send(dir::TimeSource* service) { service->getGlobalTime(&control_, &request_, &response_); }
  // False when the call did not complete in time.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return done_; });
  }

  bool ok() const { return ok_; }
  const pbrpc::RPCHeader_ErrorResponse& error() const { return error_; }
  const dir::GetGlobalTimeResponse& response() const { return response_; }
  RpcControl& control() { return control_; }

 private:
  RpcControl control_;
  dir::GetGlobalTimeRequest request_;
  dir::GetGlobalTimeResponse response_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool ok_ = false;
  pbrpc::RPCHeader_ErrorResponse error_;
};

// Answers every getGlobalTime with `time_ms`.
void ServeTime(LoopbackRpcServer* server, int64_t time_ms) {
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(time_ms);
  server->AddRule(dir::TimeSource::kInterfaceId, dir::TimeSource::kGetGlobalTimeProcId, 0,
                  Response::Success(response));
}

// A direct-only resolver that records what the factory asks of it.
class RecordingResolver : public DirectOnlyTargetResolver {
 public:
  std::vector<std::string> GetRegistryAddresses() override { return {"10.0.0.1:7861"}; }
  void SetFailureDomain(const std::string& path) override { calls.push_back("domain " + path); }
  void Start() override { calls.push_back("start"); }
  void Shutdown() override { calls.push_back("shutdown"); }

  std::vector<std::string> calls;
};

class RpcChannelFactoryTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  // Factories whose options carry a retry mode set the process's mode when they start.
  ProcessRetryModeRestorer retry_mode_restorer_;
};

TEST_F(RpcChannelFactoryTest, BuildsTheMultiClientUnlessNewNetClientIsOn) {
  for (const bool new_net_client : {false, true}) {
    SCOPED_TRACE(new_net_client ? "new_net_client" : "default");
    ScopedNewNetClient flag(new_net_client);
    LoggedMessages logged;
    const std::unique_ptr<rpc::RpcChannelFactory> factories[] = {
        rpc::CreateRpcChannelFactory("lowlevel_adapter", {"10.0.0.1:7861"}, {3, 1200}, Options(),
                                     rpc::SSLOptions(), true),
        rpc::CreateStandaloneRpcChannelFactory({3, 1200}, Options(), rpc::SSLOptions()),
        rpc::CreateJavaRpcChannelFactory({3, 1200}, Options(), rpc::SSLOptions()),
    };
    EXPECT_EQ(factories[0]->name(), "lowlevel_adapter");
    EXPECT_EQ(factories[1]->name(), "standalone_client");
    EXPECT_EQ(factories[2]->name(), "java_rpc_client");
    for (const auto& factory : factories) {
      rpc::RpcClient* client = factory->GetRpcClient().get();
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(dynamic_cast<rpc::MultiCoreClient*>(client) != nullptr, new_net_client);
      EXPECT_EQ(dynamic_cast<rpc::MultiClient*>(client) != nullptr, !new_net_client);
      // Channels share the factory's client.
      EXPECT_EQ(factory->CreateChannel({"direct:10.0.0.2:1"})->rpc_client(), client);
    }
    EXPECT_THAT(logged.Get(),
                Contains("Setting up sockets network client, connect timeout (s): 3 linger "
                         "timeout (s): 1200 request timeout granularity (s): 10"));
  }
}

TEST_F(RpcChannelFactoryTest, EnabledTlsOptionsMarkEveryChannelEncrypted) {
  LoopbackRpcServerOptions tls_options;
  tls_options.tls = TlsMode::kEncrypt;
  LoopbackRpcServer tls_server(tls_options);
  LoopbackRpcServer plain_server;
  // Unless this is off, endpoints that do not say go unencrypted whatever the options say.
  forceUnencryptedTrafficToRegistry.Set(false);
  const ScopeGuard restore_constant(
      [] { forceUnencryptedTrafficToRegistry.Set(forceUnencryptedTrafficToRegistry.GetDefault()); });
  tls_server.Start();
  plain_server.Start();
  ServeTime(&tls_server, 1);
  ServeTime(&plain_server, 2);
  struct Case {
    const char* name;
    rpc::SSLOptions ssl;
    LoopbackRpcServer* server;
    bool encrypted;
  };
  const Case cases[] = {
      {"disabled", rpc::SSLOptions(), &plain_server, false},
      {"enabled",
       rpc::SSLOptions(true, "", "", "", "", "", "", tls_server.ca_pem(), "", "", "", false),
       &tls_server, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<rpc::RpcChannelFactory> factory =
        rpc::CreateStandaloneRpcChannelFactory(kTimeouts, Options(kRpcRetryInteractive), c.ssl);
    const std::string target = "direct:127.0.0.1:" + std::to_string(c.server->port());
    std::unique_ptr<rpc::RpcChannelImpl> channel = factory->CreateChannel({target});
    EXPECT_EQ(channel->options().use_tls, c.encrypted);
    EXPECT_EQ(factory->CreateChannel({"a", "b"})->options().use_tls, c.encrypted);
    // Everything else is the options' as given.
    EXPECT_EQ(channel->options().retry_mode, kRpcRetryInteractive);
    EXPECT_EQ(channel->options().max_attempts, 3);
    EXPECT_EQ(channel->options().request_timeout_s, 10);
    // The form with options of its own takes them as they are.
    RPCOptions own = Options(kRpcRetryForever);
    own.max_attempts = 7;
    const std::unique_ptr<rpc::RpcChannelImpl> with_own = factory->CreateChannel({target}, own);
    EXPECT_EQ(with_own->options().max_attempts, 7);
    EXPECT_EQ(with_own->options().retry_mode, kRpcRetryForever);
    EXPECT_FALSE(with_own->options().use_tls);

    // The flag decides the transport of endpoints that do not say: TLS with it, TCP without.
    StartedFactory started(factory.get());
    {
      dir::TimeSource service(channel.release());
      TimeCall call;
      call.Send(&service);
      ASSERT_TRUE(call.Wait());
      ASSERT_TRUE(call.ok()) << rpc::MessageToStringWithoutSecrets(call.error(), true);
      EXPECT_EQ(call.response().time_in_milliseconds(), c.encrypted ? 1 : 2);
      EXPECT_EQ(call.control().GetLatestTargetAndAddress(),
                target + "@" + c.server->address() + (c.encrypted ? "(E)" : "(P)"));
    }
  }
}

TEST_F(RpcChannelFactoryTest, StartSetsTheProcessRetryModeOnlyWhenTheOptionsHaveOne) {
  struct Case {
    RpcRetryMode option;
    RpcRetryMode expected;
  };
  const Case cases[] = {
      {kRpcRetryUndefined, kRpcRetryInteractive},
      {kRpcRetryMaintenance, kRpcRetryMaintenance},
      {kRpcRetryOnlyRedirect, kRpcRetryOnlyRedirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RpcRetryModeToString(c.option));
    SetProcessRpcRetryMode(kRpcRetryInteractive);
    const std::unique_ptr<rpc::RpcChannelFactory> factory =
        rpc::CreateStandaloneRpcChannelFactory(kTimeouts, Options(c.option), rpc::SSLOptions());
    EXPECT_EQ(ProcessRetryMode(), kRpcRetryInteractive) << "not before Start";
    StartedFactory started(factory.get());
    EXPECT_EQ(ProcessRetryMode(), c.expected);
  }
}

TEST_F(RpcChannelFactoryTest, StartAndStopDriveResolverAndClientAndStopClearsTheRpcStatusPage) {
  LoopbackRpcServer server;
  server.Start();
  ServeTime(&server, 42);
  auto resolver = std::make_shared<RecordingResolver>();
  const std::unique_ptr<rpc::RpcChannelFactory> factory = rpc::CreateRpcChannelFactoryWithResolver(
      "lowlevel_adapter", kTimeouts, Options(), rpc::SSLOptions(), resolver, true);
  EXPECT_THAT(resolver->calls, ::testing::IsEmpty());

  StartedFactory started(factory.get());
  EXPECT_THAT(resolver->calls, ElementsAre("start"));
  EXPECT_THAT(factory->GetRegistryAddresses(), ElementsAre("10.0.0.1:7861"));
  factory->SetFailureDomain("/dc1/rack2");
  EXPECT_THAT(resolver->calls, ElementsAre("start", "domain /dc1/rack2"));

  // A call recorded on the process's RPC status page.
  RpcStatusPage* page = RpcStatusPage::GetInstance();
  const std::string empty_json = RpcStatusPage().GenerateJson("");
  page->GenerateStatusPage("/ondemand");
  const ScopeGuard recording_off([page] { page->GenerateStatusPage("/off"); });
  dir::TimeSource service(
      factory->CreateChannel({"direct:127.0.0.1:" + std::to_string(server.port())}).release());
  {
    TimeCall call;
    call.Send(&service);
    ASSERT_TRUE(call.Wait());
    ASSERT_TRUE(call.ok()) << rpc::MessageToStringWithoutSecrets(call.error(), true);
    EXPECT_EQ(call.response().time_in_milliseconds(), 42);
  }
  EXPECT_THAT(page->GenerateJson(""), HasSubstr("TimeSource::getGlobalTime"));

  started.Stop();
  EXPECT_THAT(resolver->calls, ElementsAre("start", "domain /dc1/rack2", "shutdown"));
  EXPECT_EQ(page->GenerateJson(""), empty_json);
  // The client is stopped: a call fails at once instead of being sent.
  TimeCall after_stop;
  after_stop.Send(&service);
  ASSERT_TRUE(after_stop.Wait());
  EXPECT_FALSE(after_stop.ok());
  EXPECT_EQ(after_stop.error().error_type(), pbrpc::CANCELLED);
  EXPECT_THAT(after_stop.error().error_message(), HasSubstr("RPC client stopped"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// Calls through a factory built from a registry configuration: the factory's resolver asks a
// registry (two loopback servers in resolver mode) through its own channel from the factory, and
// the call goes to the service the registry named. Once with each sockets client.
class RpcChannelFactoryEndToEndTest : public RpcChannelFactoryTest,
                                      public ::testing::WithParamInterface<bool> {};

TEST_P(RpcChannelFactoryEndToEndTest, ServiceClientCallsATargetTheRegistryResolves) {
  ScopedNewNetClient flag(GetParam());
  LoopbackRpcServer registries[2];
  LoopbackRpcServer service_server;
  service_server.Start();
  ServeTime(&service_server, 1700000000000);
  for (LoopbackRpcServer& registry : registries) {
    registry.EnableResolver();
    ResolverEntry entry;
    entry.endpoints.push_back(MakeNetworkEndpoint("127.0.0.1", service_server.port()));
    registry.SetResolverEntry("time-service", entry);
    registry.Start();
  }

  const std::unique_ptr<rpc::RpcChannelFactory> factory = rpc::CreateRpcChannelFactory(
      "lowlevel_adapter", {registries[0].address(), registries[1].address()}, kTimeouts,
      Options(), rpc::SSLOptions(), /*resolve_for_client=*/true);
  EXPECT_EQ(dynamic_cast<rpc::MultiCoreClient*>(factory->GetRpcClient().get()) != nullptr,
            GetParam());
  StartedFactory started(factory.get());
  EXPECT_THAT(factory->GetRegistryAddresses(),
              UnorderedElementsAre(registries[0].address(), registries[1].address()));
  {
    dir::TimeSource service(factory->CreateChannel({"time-service"}).release());
    for (int i = 0; i < 2; ++i) {
      TimeCall call;
      call.Send(&service);
      ASSERT_TRUE(call.Wait());
      ASSERT_TRUE(call.ok()) << rpc::MessageToStringWithoutSecrets(call.error(), true);
      EXPECT_EQ(call.response().time_in_milliseconds(), 1700000000000);
      EXPECT_EQ(call.control().GetLatestTargetAndAddress(),
                "time-service@" + service_server.address() + "(P)");
    }
  }

  // The service saw both calls under the target's name; the registry was asked once, for a
  // client, and the second call was resolved from the cache.
  const std::vector<RecordedRequest> served = service_server.requests();
  ASSERT_EQ(served.size(), 2u);
  for (const RecordedRequest& request : served) {
    EXPECT_EQ(request.interface_id, dir::TimeSource::kInterfaceId);
    EXPECT_EQ(request.target, "time-service");
  }
  std::vector<std::string> asked;
  for (const LoopbackRpcServer& registry : registries) {
    for (const RecordedRequest& request : registry.requests()) {
      ASSERT_EQ(request.interface_id, kResolverInterface);
      EXPECT_EQ(request.target, "registry-client:");
      if (request.proc_id == 1) {
        resolver::ResolveTargetRequest single;
        ASSERT_TRUE(single.ParseFromString(request.message));
        EXPECT_TRUE(single.resolve_for_client());
        asked.push_back(single.target());
      } else {
        resolver::ResolveTargetBatchRequest batch;
        ASSERT_TRUE(batch.ParseFromString(request.message));
        EXPECT_TRUE(batch.resolve_for_client());
        asked.insert(asked.end(), batch.target().begin(), batch.target().end());
      }
    }
  }
  EXPECT_THAT(asked, ElementsAre("time-service"));
}

// A registry that answers its own resolutions with a REDIRECT, to a target only it could
// resolve or to itself: the resolution fails and the call ends with an error (the process goes
// on), in every retry mode: no retry makes the registry answer otherwise.
TEST_F(RpcChannelFactoryTest, ARegistryRedirectingItsOwnResolutionsFailsTheCall) {
  for (const bool to_itself : {false, true}) {
    for (const RpcRetryMode mode : {kRpcRetryOnlyRedirect, kRpcRetryForever}) {
      SCOPED_TRACE(std::string(to_itself ? "to itself, " : "elsewhere, ") +
                   (mode == kRpcRetryForever ? "forever" : "only redirects"));
      LoopbackRpcServer registry;
      registry.EnableResolver();
      registry.Start();
      registry.SetResolverResponseShape(Response::Redirect(
          to_itself ? "direct:" + registry.address() : std::string("registry-elsewhere")));
      // Without a maximum of attempts, as the gateway runs its background work.
      RPCOptions options = Options();
      options.max_attempts = 0;
      const std::unique_ptr<rpc::RpcChannelFactory> factory = rpc::CreateRpcChannelFactory(
          "lowlevel_adapter", {registry.address()}, kTimeouts, options, rpc::SSLOptions(),
          /*resolve_for_client=*/true);
      StartedFactory started(factory.get());
      dir::TimeSource service(factory->CreateChannel({"time-service"}).release());
      TimeCall call;
      call.control().SetRetryMode(mode);
      call.Send(&service);
      ASSERT_TRUE(call.Wait());
      EXPECT_FALSE(call.ok());
      EXPECT_THAT(call.error().error_message(),
                  HasSubstr("Could not resolve target: time-service"));
      EXPECT_FALSE(registry.requests().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, RpcChannelFactoryEndToEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "MultiCoreClient" : "MultiClient";
                         });

}  // namespace
}  // namespace norvane
