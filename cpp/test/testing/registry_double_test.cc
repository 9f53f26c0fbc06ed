// The registry double through the generated client classes, over both hostings: service set-up
// and registration, volume lists and their streams, virtual-IP lease streams and the leases of
// single addresses, global time and metric pushes.

#include "testing/doubles/registry_double.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "monitoring/MetricsDataSink.client.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "registry/DIRREGISTRY.client.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/TIMESOURCE.client.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/VIRTUALIP.client.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Folds the deletion flag into the string, so that one ElementsAre checks identity, order and
// deletion together: a deleted u1 becomes "u1-", a live one stays "u1".
std::vector<std::string> Uuids(
    const google::protobuf::RepeatedPtrField<dir::VolumeNameMapping>& mappings) {
  std::vector<std::string> uuids;
  for (const auto& mapping : mappings)
    uuids.push_back(mapping.uuid() + (mapping.deleted() ? "-" : ""));
  return uuids;
}

// Takes the next update of `stream` (a controller that accepts interim responses, read by no
// callback) into `update`, within 30 s: the streamed answers queue on the controller until taken.
::testing::AssertionResult NextUpdate(RpcControl* stream, google::protobuf::Message* update) {
  // The steady clock keeps the limit right even if the system time is changed while a test waits.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Completion also ends the wait, so a stream that has closed is reported at once and not after
  // the full 30 s.
  while (!stream->HasInterimResponses() && !stream->IsRequestCompleted()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << "no update within 30 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked again because an update may have been queued just before completion was seen. A queued
  // update is thus still delivered from a stream that has ended, and only an empty queue counts as
  // the end. An end without an error is a failure here too.
  if (!stream->HasInterimResponses()) {
    return ::testing::AssertionFailure() << "the stream ended: " << stream->error().error_message();
  }
  if (!stream->GetResponse(update)) {
    return ::testing::AssertionFailure() << "the update failed: " << stream->error().error_message();
  }
  return ::testing::AssertionSuccess();
}

// Each TEST_P runs once per hosting, with a fresh cluster and client. The member order carries
// meaning: the lease clock and the buffer pool are declared before the cluster, and the cluster
// before the client, so destruction takes the client down first and the pool and clock outlive
// both.
class RegistryDoubleTest : public ::testing::TestWithParam<Hosting> {
 protected:
  // Options() runs while the fixture is still being constructed. That works because it touches
  // only the test parameter and captures this, and because lease_now_ms_, declared earlier, is
  // already initialised. The cluster is started before the client is made for it.
  RegistryDoubleTest() : cluster_(Options()) {
    cluster_.Start();
    client_ = std::make_unique<ClusterClient>(&cluster_);
  }

  TestClusterOptions Options() {
    TestClusterOptions options;
    options.hosting = GetParam();
    // The set-up test expects this 3 back as the minimal revision of METADATA_SERVICE.
    options.registry.minimal_metadata_revision = 3;
    options.registry.failure_domain_path = "/dc1/rack2";
    // The same key appears twice on purpose: the set-up test expects two entries, the second with
    // the value "2", which a map keyed by name could not give.
    options.registry.global_constants = {{"a", "1"}, {"a", "2"}};
    // Two volumes belong to t1 and one to t2, so an answer that ignored the tenant would show up
    // as an additional u2.
    options.volumes = {
        {"u1", "one", "t1-id", "t1"}, {"u2", "two", "t2-id", "t2"}, {"u3", "three", "t1-id", "t1"}};
    // The registry reads the time through this callback, so a test moves lease time by storing a
    // number and does not have to sleep. The value is atomic because the registry may read it on
    // another thread.
    options.registry.lease_clock_ms = [this] { return lease_now_ms_.load(); };
    return options;
  }

  // A client of `Service` on the registry.
  template <typename Service>
  std::unique_ptr<Service> Client() {
    // The target is the bare prefix, with no identifier after the colon. The tests hold the
    // returned client in a local variable, so it is gone before the fixture's factory and cluster
    // are.
    return std::make_unique<Service>(client_->factory()->CreateChannel({"registry:"}).release());
  }

  // Sends `request` through `method` of `service` and waits for the answer, which must come
  // without an error.
  template <typename Service, typename Request, typename Response>
  static Response Call(Service* service,
                       void (Service::*method)(RpcControl*, const Request*, Response*),
                       const Request& request) {
    Response response;
    RpcControl control;
    (service->*method)(&control, &request, &response);
    // The function returns a value, so a fatal ASSERT cannot be used here. A failed call is
    // recorded, the test goes on, and the caller gets the response as the call left it.
    EXPECT_NO_THROW(control.Wait());
    return response;
  }

  // The clock of the registry's virtual-IP leases, which the tests move.
  std::atomic<int64_t> lease_now_ms_{1000000};
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  TestCluster cluster_;
  std::unique_ptr<ClusterClient> client_;
};

TEST_P(RegistryDoubleTest, SetsUpRegistersAndDeregistersServices) {
  auto registry = Client<dir::DirectoryServiceRegistry>();
  dir::SetupServiceRequest setup;
  setup.set_service_uuid("gateway-1");
  setup.set_service_type(dir::NFS_PROXY);
  dir::SetupServiceResponse configured =
      Call(registry.get(), &dir::DirectoryServiceRegistry::setupService, setup);
  EXPECT_EQ(configured.cluster_uuid(), "norvane-test-cluster");
  EXPECT_EQ(configured.failure_domain_path(), "/dc1/rack2");
  // The sizes are asserted before the indexed reads, since reading past the end of a repeated
  // field would abort the run instead of failing one test.
  ASSERT_EQ(configured.global_constant_size(), 2);
  EXPECT_EQ(configured.global_constant(1).value(), "2");
  ASSERT_EQ(configured.minimal_revision_size(), 1);
  EXPECT_EQ(configured.minimal_revision(0).service_type(), dir::METADATA_SERVICE);
  EXPECT_EQ(configured.minimal_revision(0).revision(), 3);
  ASSERT_EQ(cluster_.registry().setup_requests().size(), 1u);
  EXPECT_EQ(cluster_.registry().setup_requests()[0].service_uuid(), "gateway-1");

  dir::RegisterServiceRequest registration;
  registration.set_service_uuid("gateway-1");
  registration.mutable_status_server()->set_port(8080);
  Call(registry.get(), &dir::DirectoryServiceRegistry::registerService, registration);
  // Held by value, so these checks work on a snapshot that the deregistration below cannot change;
  // the check after it asks the registry again.
  const auto services = cluster_.registry().registered_services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.at("gateway-1").status_server().port(), 8080);

  dir::DeregisterServiceRequest deregistration;
  deregistration.set_service_uuid("gateway-1");
  Call(registry.get(), &dir::DirectoryServiceRegistry::deregisterService, deregistration);
  EXPECT_THAT(cluster_.registry().registered_services(), IsEmpty());

  // Without a revision the set-up answer has no METADATA_SERVICE entry.
  cluster_.registry().SetMinimalMetadataRevision(0);
  // The same request is sent again, so the changed revision setting is the only thing that can
  // make this answer differ.
  configured = Call(registry.get(), &dir::DirectoryServiceRegistry::setupService, setup);
  EXPECT_EQ(configured.minimal_revision_size(), 0);
}

TEST_P(RegistryDoubleTest, AnswersVolumeListsTenantsAndStatistics) {
  auto volumes = Client<dir::VolumeRegistry>();
  dir::GetVolumeListRequest list;
  list.set_tenant_domain("t1");
  const dir::GetVolumeListResponse listed =
      Call(volumes.get(), &dir::VolumeRegistry::getVolumeList, list);
  // The order is checked as well, and the indexed reads below rely on it: entry 1 is u3, named
  // "three".
  EXPECT_THAT(Uuids(listed.volume()), ElementsAre("u1", "u3"));
  EXPECT_EQ(listed.volume(1).name(), "three");
  EXPECT_EQ(listed.volume(1).tenant_id(), "t1-id");

  dir::GetVolumeTenantRequest tenant;
  tenant.set_volume_uuid("u2");
  EXPECT_EQ(Call(volumes.get(), &dir::VolumeRegistry::getVolumeTenant, tenant).tenant_domain(),
            "t2");

  dir::StatVolumeRequest stat;
  stat.add_volume_uuid("u1");
  stat.add_volume_uuid("u2");
  dir::StatVolumeResponse stats = Call(volumes.get(), &dir::VolumeRegistry::statVolume, stat);
  ASSERT_EQ(stats.stat_record_size(), 2);
  // Records come back in the order of the request, so index 1 is u2, the second UUID added.
  EXPECT_EQ(stats.stat_record(1).fsid(), "u2");
  EXPECT_GT(stats.stat_record(0).blocks(), stats.stat_record(0).bavail());

  // A volume deleted meanwhile: ENTITY_NOT_FOUND, on which the client refreshes its list.
  stat.add_volume_uuid("gone");
  // The Call helper would record the expected error as a test failure, so this call is made by
  // hand with a control of its own.
  RpcControl missing;
  volumes->statVolume(&missing, &stat, &stats);
  try {
    missing.Wait();
    // Reached only when Wait returns normally; without it a call that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "statVolume of a missing volume succeeded";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::ENTITY_NOT_FOUND);
  }
}

TEST_P(RegistryDoubleTest, StreamsTheMappingsOfTheTenantInTheStreamId) {
  auto volumes = Client<dir::VolumeRegistry>();
  dir::StreamVolumeMappingsRequest open;
  // The request has no other field set, so the tenant can come only from the t1 between the first
  // two # signs.
  open.set_stream_id("volumeList#t1#client-uuid#17");
  dir::StreamVolumeMappingsResponse update;
  RpcControl stream;
  // Set before the call is sent, since the first update may arrive at once.
  stream.AcceptInterimResponses();
  volumes->streamVolumeMappings(&stream, &open, &update);
  ASSERT_TRUE(NextUpdate(&stream, &update));
  EXPECT_TRUE(update.full_update());
  EXPECT_THAT(Uuids(update.volume_name_mapping()), ElementsAre("u1", "u3"));

  // The first update was the full list; from here on an update carries just the change, here u4
  // alone with full_update false.
  cluster_.AddVolume({"u4", "four", "t1-id", "t1"});
  ASSERT_TRUE(NextUpdate(&stream, &update));
  EXPECT_FALSE(update.full_update());
  EXPECT_THAT(Uuids(update.volume_name_mapping()), ElementsAre("u4"));
  cluster_.AddVolume({"u5", "five", "t2-id", "t2"});  // another tenant's: not streamed here
  // No update is awaited for u5. Had it been streamed, it would be queued ahead of this removal,
  // and the next update would show u5 in place of "u1-".
  cluster_.RemoveVolume("u1");
  ASSERT_TRUE(NextUpdate(&stream, &update));
  EXPECT_THAT(Uuids(update.volume_name_mapping()), ElementsAre("u1-"));
  EXPECT_EQ(cluster_.registry().open_volume_streams(), 1u);

  // Terminating ends the stream with an empty final answer.
  dir::TerminateStreamVolumeMappingsRequest terminate;
  terminate.set_stream_id(open.stream_id());
  Call(volumes.get(), &dir::VolumeRegistry::terminateStreamVolumeMappings, terminate);
  // This waits on the stream's own control, not on that of the terminate call: the stream must end
  // without an error.
  ASSERT_NO_THROW(stream.Wait());
  EXPECT_TRUE(stream.IsRequestCompleted());
  // The last update taken left "u1-" in this message, so finding it empty shows that the final
  // answer has replaced it.
  EXPECT_THAT(Uuids(update.volume_name_mapping()), IsEmpty());
  EXPECT_EQ(cluster_.registry().open_volume_streams(), 0u);
}

TEST_P(RegistryDoubleTest, LeaseStreamAnswersAtOnceAndFollowsChanges) {
  auto vips = Client<registry::VirtualIpService>();
  registry::StreamVirtualIpLeasesRequest open;
  open.set_requestor_service_uuid("gateway-1");
  registry::StreamVirtualIpLeasesResponse leases;
  RpcControl stream;
  stream.AcceptInterimResponses();
  vips->streamVirtualIpLeases(&stream, &open, &leases);
  ASSERT_TRUE(NextUpdate(&stream, &leases));
  // The first answer comes before this gateway has a lease, so it is empty. Taking it here makes
  // the next update the one caused by SetVirtualIpLeases.
  EXPECT_EQ(leases.virtual_ips_size(), 0);

  RegistryDouble::VirtualIp ip;
  ip.set_ip("10.0.0.5");
  ip.set_interface_name("eth0");
  ip.set_subnet_mask_length(24);
  ip.set_valid_until_ms(30000);
  cluster_.registry().SetVirtualIpLeases("gateway-2", {ip});  // another gateway's
  cluster_.registry().SetVirtualIpLeases("gateway-1", {ip});
  ASSERT_TRUE(NextUpdate(&stream, &leases));
  ASSERT_EQ(leases.virtual_ips_size(), 1);
  EXPECT_EQ(leases.virtual_ips(0).ip(), "10.0.0.5");
  // The stream is still open, and it refers to the local leases and stream, so it has to be ended
  // before they go out of scope.
  stream.CancelAndWait();
}

// The lease of one address, by the registry's rule: its holder keeps it while its renewals come
// within the validity its latest granted request asked for, every other gateway is denied it
// meanwhile, and once the holder's lease has lapsed the next gateway that asks gets it. Each
// address has a lease of its own.
TEST_P(RegistryDoubleTest, AVirtualIpGoesToTheNextGatewayOnceItsHoldersLeaseLapsed) {
  auto vips = Client<registry::VirtualIpService>();
  using State = registry::RenewVirtualIpResponse;
  struct Step {
    const char* what;
    int64_t at_ms;  // on the lease clock, from the start
    const char* requestor;
    const char* ip;
    int64_t valid_for_ms;
    State::State answer;
    const char* owner;   // the answer's current_owner ("" for none)
    const char* holder;  // who holds 10.99.0.1 after the step ("" for nobody)
  };
  // The times probe the edges of a lease. The grant at 0 for 6000 ends at 6000, so the renewal at
  // 5999 is in time and moves the end to 11999. Hence 8000 is still denied, while 11999 itself is
  // granted: the end does not belong to the lease. A request for 0 ms at 12001 is granted but ends
  // at once, so nobody holds the address and gateway-1 gets it at 12002. The rows build on each
  // other, so their order matters.
  const Step steps[] = {
      {"the first to ask", 0, "gateway-1", "10.99.0.1", 6000, State::GRANTED, "gateway-1",
       "gateway-1"},
      {"another gateway meanwhile", 10, "gateway-2", "10.99.0.1", 6000, State::DENIED, "gateway-1",
       "gateway-1"},
      {"another address", 20, "gateway-2", "10.99.0.2", 6000, State::GRANTED, "gateway-2",
       "gateway-1"},
      {"the holder's renewal, just in time", 5999, "gateway-1", "10.99.0.1", 6000, State::GRANTED,
       "gateway-1", "gateway-1"},
      {"another gateway after the first grant's end", 8000, "gateway-2", "10.99.0.1", 6000,
       State::DENIED, "gateway-1", "gateway-1"},
      {"another gateway once the renewal lapsed", 11999, "gateway-2", "10.99.0.1", 6000,
       State::GRANTED, "gateway-2", "gateway-2"},
      {"the former holder", 12000, "gateway-1", "10.99.0.1", 6000, State::DENIED, "gateway-2",
       "gateway-2"},
      {"a request for no time at all", 12001, "gateway-2", "10.99.0.1", 0, State::GRANTED,
       "gateway-2", ""},
      {"the former holder once nobody holds it", 12002, "gateway-1", "10.99.0.1", 6000,
       State::GRANTED, "gateway-1", "gateway-1"},
  };
  const int64_t start_ms = lease_now_ms_.load();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The clock is moved before the request, because the answer and the holder check below are
    // both judged at this time.
    lease_now_ms_ = start_ms + step.at_ms;
    registry::RenewVirtualIpRequest request;
    request.set_virtual_ip(step.ip);
    request.set_requestor(step.requestor);
    request.set_valid_for_ms(step.valid_for_ms);
    request.set_lease_subject("NfsHa/export/0");
    const registry::RenewVirtualIpResponse answer =
        Call(vips.get(), &registry::VirtualIpService::renewVirtualIp, request);
    EXPECT_EQ(answer.virtual_ip_state(), step.answer);
    EXPECT_EQ(answer.current_owner(), step.owner);
    EXPECT_EQ(cluster_.registry().VirtualIpHolder("10.99.0.1"), step.holder);
  }
  // The other address was granted at 20 for 6000 ms, so its lease ends at 6020: still held at
  // 6019, free at 6020. The clock goes back from 12002 here, so the registry must judge the holder
  // by the current clock and must not have dropped the lease for good when it lapsed.
  lease_now_ms_ = start_ms + 6019;
  EXPECT_EQ(cluster_.registry().VirtualIpHolder("10.99.0.2"), "gateway-2");
  lease_now_ms_ = start_ms + 6020;
  EXPECT_EQ(cluster_.registry().VirtualIpHolder("10.99.0.2"), "") << "its lease lapsed";
  EXPECT_EQ(cluster_.registry().VirtualIpHolder("10.99.0.3"), "") << "never asked for";
  // Denied requests are recorded too, so the count equals the number of steps.
  EXPECT_EQ(cluster_.registry().virtual_ip_renewals().size(), std::size(steps));
}

TEST_P(RegistryDoubleTest, TellsTheGlobalTimeAndTakesMetricPushes) {
  // The offset is one day in milliseconds, far more than a slow test run could add by itself, so
  // an answer without it cannot pass.
  cluster_.registry().SetTimeOffsetMs(86400000);
  auto time = Client<dir::TimeSource>();
  // Taken before the call and converted from nanoseconds, this is a lower bound: time that passes
  // during the call only raises the answer, hence the >= below.
  const int64_t before_ms = GetClock()->GetSystemTimeNs() / 1000000;
  const dir::GetGlobalTimeResponse response =
      Call(time.get(), &dir::TimeSource::getGlobalTime, dir::GetGlobalTimeRequest());
  EXPECT_GE(response.time_in_milliseconds(), before_ms + 86400000);

  auto sink = Client<metrics::MetricsDataSinkService>();
  metrics::PushRequest push;
  push.add_qualifier("host=a");
  EXPECT_EQ(Call(sink.get(), &metrics::MetricsDataSinkService::push, push).next_push_in_seconds(),
            60);
  ASSERT_EQ(cluster_.registry().pushes().size(), 1u);
  EXPECT_EQ(cluster_.registry().pushes()[0].qualifier(0), "host=a");
}

// A cluster made with keep-alives sends them while a call stays outstanding: a client holding
// the lease stream, which the registry answers only when leases change, hears from it well within
// the 15 s after which it would reset the connection and mark the registry dead.
TEST(RegistryDoubleKeepAliveTest, ALeaseStreamHearsKeepAlivesWhileItStaysOpen) {
  // This test needs its own cluster options, so it does not use the fixture and runs over the wire
  // hosting alone. The pool again comes first, to outlive the cluster and the client.
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kMallocAllocator};
  TestClusterOptions options;
  options.hosting = Hosting::kWire;
  // At 20 ms the three keep-alives awaited below should take about 60 ms, so the 30 s limit
  // matters only when they do not come.
  options.keep_alive_interval_ms = 20;
  TestCluster cluster(options);
  cluster.Start();
  ClusterClient client(&cluster);
  registry::VirtualIpService vips(client.factory()->CreateChannel({"registry:"}).release());
  registry::StreamVirtualIpLeasesRequest open;
  open.set_requestor_service_uuid("gateway-1");
  registry::StreamVirtualIpLeasesResponse leases;
  RpcControl stream;
  stream.AcceptInterimResponses();
  vips.streamVirtualIpLeases(&stream, &open, &leases);
  // Takes the immediate first answer. No lease changes after this, so the call stays outstanding
  // without further updates.
  ASSERT_TRUE(NextUpdate(&stream, &leases));

  // The counter belongs to no single client and may already have counted for others, so the test
  // compares with its value at this point and not with zero.
  const int64_t before = rpcClientKeepAliveReceived.Get();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rpcClientKeepAliveReceived.Get() < before + 3 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends at the time limit, so this check is what tells success from giving up.
  EXPECT_GE(rpcClientKeepAliveReceived.Get(), before + 3);
  stream.CancelAndWait();
}

// The hosting's name becomes the suffix of each test name. GoogleTest requires such names to be
// unique and to consist of letters, digits and underscores, so a new hosting needs a name that
// fits.
INSTANTIATE_TEST_SUITE_P(BothHostings, RegistryDoubleTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const ::testing::TestParamInfo<Hosting>& info) {
                           return std::string(HostingName(info.param));
                         });

}  // namespace
}  // namespace norvane::testing
