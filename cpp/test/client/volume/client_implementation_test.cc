// The client object against the registry double, in-process and over the wire: start and
// shutdown, the users page, the inode partitions' reserve, and the registration as a service
// (set-up answers, constant overrides, the minidump-upload switch, the announced addresses).

#include "client/volume/client_implementation.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/version.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/monitoring/system_metrics.h"
#include "client/net/socket/net.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/global_constant_lookup.h"
#include "client/options/options.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/system_probes.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "registry/DIRREGISTRY.client.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/options/options_test_util.h"
#include "testing/doubles/test_cluster.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a real client object against the registry double, once per hosting. The fixture builds the
// cluster, then the cluster client whose channel factory the client uses, then options that reach
// the client by pointer. Tests take a client through construction, Start, RegisterService and
// Shutdown, in full or in part. They judge it by its status pages, its log lines, the calls and
// requests the registry node saw, and recorders handed in through ClientParts. Constants, the host
// name override, the open-file limit and the open-file table belong to the process, so a test that
// changes one has to put it back.
constexpr uint32_t kServiceRegistry = dir::DirectoryServiceRegistry::kInterfaceId;
constexpr uint32_t kSetup = dir::DirectoryServiceRegistry::kSetupServiceProcId;
constexpr uint32_t kRegister = dir::DirectoryServiceRegistry::kRegisterServiceProcId;
constexpr uint32_t kDeregister = dir::DirectoryServiceRegistry::kDeregisterServiceProcId;
constexpr char kUuid[] = "client-uuid-36";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The page markers counted here cannot overlap.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Records what the client tells the crash handler.
class RecordingCrashHandler : public ClientCrashHandler {
 public:
  void SetStatusServer(StatusServer* status_server) override { status_server_ = status_server; }
  void SetHostname(const std::string& hostname) override { hostname_ = hostname; }
  void SetClientUuid(const std::string& uuid) override { client_uuid_ = uuid; }
  void SetMountPoint(const std::string& mount_point) override { mount_point_ = mount_point; }
  void SetClusterUuid(const std::string& uuid) override { cluster_uuid_ = uuid; }
  // Keeps each call in order, so a test can tell "never called" (an empty vector) from "called
  // with false".
  void SetMinidumpUploadEnabled(bool enabled) override { uploads_.push_back(enabled); }
  StatusServerPage* GetMinidumpPage(const std::string&) override { return nullptr; }

  // Borrowed, not owned. It starts as null and is null again once the client is destroyed, which
  // the metadata revision test checks.
  StatusServer* status_server_ = nullptr;
  std::string hostname_;
  std::string client_uuid_;
  std::string mount_point_;
  std::string cluster_uuid_;
  std::vector<bool> uploads_;
};

// The clients are locals of the test bodies, so they are gone before TearDown takes away the
// factory and the cluster they use.
class ClientImplementationTest : public ::testing::TestWithParam<Hosting> {
 protected:
  void SetUp() override {
    // The host name the registration resolves: one the test host knows.
    GetLogging().InitIfNeeded(false, "");
    // The override holds for the whole process; TearDown clears it with an empty string.
    SetLocalHostnameOverride("localhost");
    TestClusterOptions cluster_options;
    cluster_options.hosting = GetParam();
    cluster_ = std::make_unique<TestCluster>(cluster_options);
    cluster_->Start();
    cluster_client_ = std::make_unique<ClusterClient>(cluster_.get());
    options_.uuid_ = kUuid;
    options_.mount_point_ = "/mnt/norvane";
    options_.canonical_mount_point_ = "/mnt/norvane";
    // A bind address on loopback is also the address the client announces for its status server,
    // so tests can compare it literally.
    options_.http_bind_address_ = "127.0.0.1";
    options_.no_timesync_ = true;
  }
  void TearDown() override {
    // Reverse order of SetUp: the cluster client was built on a raw pointer to the cluster, so it
    // has to go first.
    cluster_client_.reset();
    cluster_.reset();
    SetLocalHostnameOverride("");
  }

  // The client gets the address of options_, not a copy made here. Values read during construction
  // must be set before this call, while a change made later still counts for whatever Start or
  // RegisterService reads.
  std::unique_ptr<ClientImplementation> MakeClient(int32_t type, ClientParts parts = {}) {
    return std::make_unique<ClientImplementation>(cluster_client_->factory(), &options_, type,
                                                  std::move(parts));
  }
  ServiceNode& registry_node() { return cluster_->registry_node(); }

  // Answers the next setupService with `response`.
  void ScriptSetup(const dir::SetupServiceResponse& response) {
    registry_node().Script(kServiceRegistry, kSetup, Response::Success(response));
  }

  // Compares whole lines, not substrings. Lines from GetWithLevels carry a prefix such as "E " or
  // "W ", which the expected text must then include; lines from Get do not.
  static bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Declared first and so destroyed last, after the cluster, the cluster client and the options.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<ClusterClient> cluster_client_;
  Options options_;
};

TEST_P(ClientImplementationTest, StartServesTheUsersPageAndASecondShutdownIsSilent) {
  // Time synchronisation is switched back on for the in-process run only; over the wire it stays
  // off as SetUp left it.
  if (GetParam() == Hosting::kInProcess) options_.no_timesync_ = false;
  auto client = MakeClient(dir::NFS_PROXY);
  // A client of this type without a volume option gets this target, while the S3 proxy in the
  // partition test gets "registry:".
  EXPECT_EQ(client->registry_target(), "registry-client:");
  client->Start();
  EXPECT_TRUE(client->http_server()->IsStarted());

  std::string content_type;
  const std::string users = client->status_server()->HandleRequest("/users", &content_type);
  // The marker appears three times because the page has three lists, all of them empty on a fresh
  // client.
  EXPECT_EQ(Count(users, "<p><i>None registered</i></p>"), 3u);
  EXPECT_THAT(client->status_server()->HandleRequest("/", &content_type),
              Not(HasSubstr("not found")));
  EXPECT_THAT(client->status_server()->HandleRequest("/constants", &content_type),
              HasSubstr("volume_list_ttl_s"));
  // Without RDMA the queue-pair page says so and the main landing page lists it.
  EXPECT_THAT(client->status_server()->HandleRequest("/verbs", &content_type),
              HasSubstr("No RDMA RPC client registered"));
  EXPECT_THAT(client->status_server()->HandleRequest("/", &content_type), HasSubstr("/verbs"));

  client->Shutdown();
  // The status server object still answers after Shutdown, but the users page no longer shows its
  // lists.
  EXPECT_THAT(client->status_server()->HandleRequest("/users", &content_type),
              Not(HasSubstr("None registered")));
  // Capturing begins after the first Shutdown, so only lines logged by the second one can fail the
  // check.
  LoggedMessages logged;
  client->Shutdown();
  EXPECT_TRUE(logged.Get().empty()) << ::testing::PrintToString(logged.Get());
}

TEST_P(ClientImplementationTest, ConstructionSetsTheOperatingSystemMetrics) {
  auto client = MakeClient(dir::NFS_PROXY);
  // Looks a metric up by name and returns its first value as text. An unregistered metric gives
  // "<missing>" and one without values gives an empty string, so the two failures look different.
  const auto text = [](const std::string& name) {
    const MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
    const auto it = metrics.metrics().find(name);
    if (it == metrics.end()) return std::string("<missing>");
    const MetricKeyValues values = it->second->ToKeyValue();
    return values.empty() ? std::string() : values[0].second;
  };
  // Without this check, a metric with no values would match an empty package name and the next
  // comparison would pass for nothing.
  EXPECT_FALSE(GetPackageOsName().empty());
  EXPECT_EQ(text("/client/package/os_name"), GetPackageOsName());
  EXPECT_EQ(text("/client/os_name"), GetLinuxDistribution());
}

TEST_P(ClientImplementationTest, PartitionReserveAndRegistryTargetFollowTheOptions) {
  {
    auto client = MakeClient(dir::S3_PROXY);  // multi-volume: reserve 1
    EXPECT_TRUE(client->is_multi_volume());
    EXPECT_EQ(client->registry_target(), "registry:");
    // Partition 0 of the first volume: its root directory maps to 2 here because of the reserve,
    // and to 1 for the single-volume client at the end of the test.
    client->address_translator()->UpdateVolumeMapping("v", "u", 0);
    EXPECT_EQ(client->address_translator()->GetGlobalAddress("v", 0, kRootDirectoryId).get(), 2u);

    LoggedMessages logged;
    client->Start();
    EXPECT_TRUE(HasLine(logged.Get(), "Metric pushes disabled for service type S3_PROXY"));
    // For this service type registration returns false without asking the registry at all, which
    // the call count of 0 below confirms.
    EXPECT_FALSE(client->RegisterService("10.0.0.1", 2049));
    client->Shutdown();
    EXPECT_EQ(registry_node().CallCount(kServiceRegistry, kSetup), 0);
  }
  // Naming a volume makes the client single-volume. The block above has already destroyed the
  // first client, so this change cannot reach it.
  options_.volume_ = "named";
  auto client = MakeClient(dir::NFS_PROXY);
  EXPECT_FALSE(client->is_multi_volume());
  client->address_translator()->UpdateVolumeMapping("named", "u", 0);
  EXPECT_EQ(client->address_translator()->GetGlobalAddress("named", 0, kRootDirectoryId).get(), 1u);
}

// The set-up answer lists a revision, but for another service type. The client asks once, finds
// nothing it can use and gives up; as it never registered, Shutdown sends no deregistration
// either.
TEST_P(ClientImplementationTest, RevisionOnlyForStorageServicesSendsNoRegistration) {
  dir::SetupServiceResponse setup;
  auto* revision = setup.add_minimal_revision();
  revision->set_service_type(dir::STORAGE_SERVICE);
  revision->set_revision(5);
  ScriptSetup(setup);
  auto client = MakeClient(dir::NFS_PROXY);
  client->Start();

  LoggedMessages logged;
  EXPECT_FALSE(client->RegisterService(nullptr, 2049));
  const std::string text =
      "This client version too new and not compatible with the metadata service version. Update "
      "your Norvane services!";
  const std::vector<std::string> lines = logged.GetWithLevels();
  // The same reason is logged twice, first alone and then wrapped in the message about the failed
  // registration, so both whole lines are expected.
  EXPECT_TRUE(HasLine(lines, "E " + text)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLine(lines, "E Failed to register as service: " + text));
  EXPECT_EQ(registry_node().CallCount(kServiceRegistry, kSetup), 1);
  EXPECT_EQ(registry_node().CallCount(kServiceRegistry, kRegister), 0);
  EXPECT_EQ(client->minimal_metadata_revision(), 0);
  client->Shutdown();
  EXPECT_EQ(registry_node().CallCount(kServiceRegistry, kDeregister), 0);
}

TEST_P(ClientImplementationTest, MetadataRevisionThreeRegistersTheStatusServerAndNfsAddress) {
  cluster_->registry().SetMinimalMetadataRevision(3);
  // One constant for each outcome: an unknown name, a name that is read only at client start, and
  // one that can change at run time. The first two are refused with a warning and do not stop the
  // registration.
  cluster_->registry().SetGlobalConstants(
      {{"no_such_constant", "1"}, {"threads.default", "3"}, {"mount_statfs_ttl_s", "31"}});
  // Declared before the client, which holds a raw pointer to it and calls it once more while being
  // destroyed.
  RecordingCrashHandler crash;
  ClientParts parts;
  parts.crash_handler = &crash;
  auto client = MakeClient(dir::NFS_PROXY, std::move(parts));
  // The status server and the client UUID reach the handler during construction, before Start.
  EXPECT_EQ(crash.status_server_, client->status_server());
  EXPECT_EQ(crash.client_uuid_, kUuid);
  client->Start();

  LoggedMessages logged;
  EXPECT_TRUE(client->RegisterService("10.1.2.3", 2049));
  const std::vector<std::string> lines = logged.Get();
  EXPECT_TRUE(HasLine(lines, "Could not override constant no_such_constant"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLine(lines,
                      "Could not override constant threads.default: it is only read when "
                      "the client starts"));
  EXPECT_TRUE(HasLine(lines, "Constant mount_statfs_ttl_s set to 31 by the registry"));
  // The override changes the current value to 31 but not the default, which stays 30. The next
  // line puts the value back by hand, since constants outlive the client and later tests would see
  // 31.
  EXPECT_EQ(GetGlobalConstantDefaultValue("mount_statfs_ttl_s"), "30");
  SetGlobalConstantFromString("mount_statfs_ttl_s", "30");
  EXPECT_EQ(client->minimal_metadata_revision(), 3);
  EXPECT_EQ(crash.cluster_uuid_, "norvane-test-cluster");

  // A copy of the registry's map, which keeps the reference to the request below valid.
  const auto services = cluster_->registry().registered_services();
  ASSERT_EQ(services.count(kUuid), 1u);
  const dir::RegisterServiceRequest& request = services.at(kUuid);
  EXPECT_EQ(request.status_server().protocol(), dir::db::NetworkEndpoint::HTTP);
  EXPECT_EQ(request.status_server().ip_address(), "127.0.0.1");
  // The announced port must be the one the HTTP server reports, so it is read from the running
  // server instead of from the options.
  EXPECT_EQ(request.status_server().port(), client->http_server()->GetPort());
  EXPECT_EQ(request.additional_service_address().protocol(), dir::db::NetworkEndpoint::NFS);
  EXPECT_EQ(request.additional_service_address().ip_address(), "10.1.2.3");
  EXPECT_EQ(request.additional_service_address().port(), 2049);
  EXPECT_FALSE(request.rdma_enabled());

  // Registered: a second call sends nothing.
  EXPECT_TRUE(client->RegisterService("10.1.2.3", 2049));
  EXPECT_EQ(registry_node().CallCount(kServiceRegistry, kSetup), 1);
  client->Shutdown();
  EXPECT_EQ(registry_node().CallCount(kServiceRegistry, kDeregister), 1);
  EXPECT_TRUE(cluster_->registry().registered_services().empty());
  // Shutdown alone is not what this checks: the client is destroyed first, and the handler must
  // then no longer point at its status server.
  client.reset();
  EXPECT_EQ(crash.status_server_, nullptr);
}

TEST_P(ClientImplementationTest, RegistryNeverTurnsMinidumpUploadOnAgainstTheLocalOption) {
  dir::SetupServiceResponse setup;
  setup.mutable_client_config()->set_upload_minidumps(true);
  // The set-up answer is scripted anew in each round because a script covers a single call. With
  // uploads disallowed the handler must not be called at all; with uploads allowed it gets exactly
  // one "true".
  for (bool disallowed : {true, false}) {
    options_.disallow_minidump_upload_ = disallowed;
    ScriptSetup(setup);
    RecordingCrashHandler crash;
    ClientParts parts;
    parts.crash_handler = &crash;
    options_.no_statuspage_server_ = true;
    auto client = MakeClient(dir::CLIENT, std::move(parts));
    // The client was never started, and the registration fails, yet the configuration in the same
    // answer has already been applied, as the next check shows.
    EXPECT_FALSE(client->RegisterService(nullptr, 0));  // the scripted answer has no revision
    EXPECT_EQ(crash.uploads_, disallowed ? std::vector<bool>{} : std::vector<bool>{true})
        << disallowed;
    client->Shutdown();
  }
}

TEST_P(ClientImplementationTest, FailedDeregistrationIsLoggedAndShutdownGoesOn) {
  auto client = MakeClient(dir::NFS_PROXY);
  // Set after the client was built and still effective, since the client reads it later through
  // its pointer: the request below has no status server.
  options_.no_statuspage_server_ = true;
  client->Start();
  ASSERT_TRUE(client->RegisterService(nullptr, 2049));
  EXPECT_FALSE(cluster_->registry().registered_services().at(kUuid).has_status_server());
  // The null address passed to RegisterService leaves the field unset instead of sending an empty
  // endpoint.
  EXPECT_FALSE(
      cluster_->registry().registered_services().at(kUuid).has_additional_service_address());
  // Scripted only after the registration succeeded, so the error meets the deregistration that
  // Shutdown sends.
  registry_node().Script(kServiceRegistry, kDeregister,
                         Response::Error(pbrpc::ENTITY_NOT_FOUND, "unknown service"));
  LoggedMessages logged;
  client->Shutdown();
  bool failed_logged = false;
  for (const std::string& line : logged.GetWithLevels()) {
    // rfind with position 0 tests for a prefix; the rest of the line depends on the error and is
    // left open.
    failed_logged |= line.rfind("E Failed to deregister service: ", 0) == 0;
  }
  EXPECT_TRUE(failed_logged) << ::testing::PrintToString(logged.GetWithLevels());
  // The registry refused the deregistration, so the client goes on counting itself as registered
  // even though Shutdown has finished.
  EXPECT_TRUE(client->IsRegistered());
}

// Records the mount notifications in order.
class RecordingMountNotifier : public MountNotifier {
 public:
  // The vector belongs to the test and must outlive the notifier, which the client takes over
  // through ClientParts.
  explicit RecordingMountNotifier(std::vector<std::string>* calls) : calls_(calls) {}
  void NotifyMounted() override { calls_->push_back("mounted"); }
  void NotifyShutdown() override { calls_->push_back("shutdown"); }
  void Release() override { calls_->push_back("release"); }

 private:
  std::vector<std::string>* calls_;
};

TEST_P(ClientImplementationTest, AsUserAccessContextsAndMountNotifications) {
  // Without root the test fails here; it is not skipped.
  ASSERT_TRUE(IsRoot()) << "the privileged branches need root";
  struct Case {
    std::string as_user;
    std::string user;
    std::string group;
    bool syntax_error;
  };
  // Exactly one colon is required. "bob:" is valid with an empty group, while "carol" with none
  // and "a:b:c" with two are syntax errors that leave both names empty.
  const std::vector<Case> cases = {{"alice:staff", "alice", "staff", false},
                                   {"bob:", "bob", "", false},
                                   {"carol", "", "", true},
                                   {"a:b:c", "", "", true}};
  for (const Case& c : cases) {
    options_.as_user_ = c.as_user;
    options_.enable_access_contexts_ = true;
    // The option is parsed in the constructor, so the capture has to begin before the client is
    // made. A bad value is logged and does not throw.
    LoggedMessages logged;
    auto client = MakeClient(dir::NFS_PROXY);
    EXPECT_EQ(client->impersonation_user(), c.user) << c.as_user;
    EXPECT_EQ(client->impersonation_group(), c.group) << c.as_user;
    EXPECT_TRUE(client->access_contexts_enabled());
    EXPECT_EQ(
        HasLine(logged.GetWithLevels(), "E Invalid --as-user value, must be username:groupname."),
        c.syntax_error)
        << c.as_user;
  }

  std::vector<std::string> calls;
  ClientParts parts;
  parts.mount_notifier = std::make_unique<RecordingMountNotifier>(&calls);
  options_.no_statuspage_server_ = true;
  // options_ still holds "a:b:c" from the last case, so this client also starts and shuts down
  // with a value it could not parse.
  auto client = MakeClient(dir::NFS_PROXY, std::move(parts));
  LoggedMessages logged;
  client->Start();
  EXPECT_TRUE(HasLine(logged.Get(), "Mount point /mnt/norvane established"));
  EXPECT_TRUE(HasLine(logged.Get(), "HTTP Statuspage server disabled"));
  client->Shutdown();
  // Destroying the client before the comparison makes sure that notifications sent from its
  // destructor are in the list as well.
  client.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"mounted", "shutdown", "release"}));
}

TEST_P(ClientImplementationTest, OpenFilesLimitIsRaisedByTheOptionOrReported) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  // Only the soft limit is lowered. The hard limit stays, so the client can raise the soft one
  // again; 1024 is well under the 16384 that the message asks for.
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string too_low =
      "E Your limit for concurrently opened files (\"ulimit -n\") is set to 1024. This is too "
      "low for the Norvane client to function properly, and should be set to at least 16384. You "
      "can use ulimit, change the system settings or try to use the limit-nofile= option when "
      "trying to mount using /etc/fstab.";
  {
    LoggedMessages logged;
    // The temporary client is destroyed at the end of the statement; the limit is checked in the
    // constructor, so no Start is needed.
    MakeClient(dir::NFS_PROXY);
    EXPECT_TRUE(HasLine(logged.GetWithLevels(), too_low));
  }
  {
    options_.limit_nofile_ = 16384;
    LoggedMessages logged;
    MakeClient(dir::NFS_PROXY);
    for (const std::string& line : logged.GetWithLevels()) {
      EXPECT_THAT(line, Not(HasSubstr("concurrently opened files"))) << line;
    }
    // Reads the limit back from the system, because a missing warning alone would not prove that
    // it was raised. The client is already gone, so the raised limit outlasts it.
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, 16384u);
  }
  // The limit belongs to the process, so the original is restored for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &original);
}

TEST_P(ClientImplementationTest, TakenPortFailsStartAndShutdownStillCleansUp) {
  auto first = MakeClient(dir::NFS_PROXY);
  first->Start();
  // Points the second client at the port the first one is listening on, which makes the conflict
  // certain without a fixed port number.
  options_.http_port_ = first->http_server()->GetPort();
  options_.uuid_ = "second-client";
  // One open-file table per process: a second one would end the process.
  options_.no_open_file_table_ = true;
  auto second = MakeClient(dir::NFS_PROXY);
  // A try block instead of EXPECT_THROW, because the text of the exception is checked too.
  try {
    second->Start();
    ADD_FAILURE() << "Start did not throw";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Port " + std::to_string(options_.http_port_) + " already in use.");
  }
  // Start stopped partway, so Shutdown has to cope with parts that were never started.
  second->Shutdown();

  // The client's pages as one page of a parent status server.
  StatusServer parent;
  // The pages hang under the given prefix, so the client's "/users" is "/client/users" on the
  // parent. After the first client's Shutdown the parent loses the lists as well.
  first->RegisterStatusServerAsChild(&parent, "/client", "Client");
  std::string content_type;
  EXPECT_EQ(
      Count(parent.HandleRequest("/client/users", &content_type), "<p><i>None registered</i></p>"),
      3u);
  first->Shutdown();
  EXPECT_THAT(parent.HandleRequest("/client/users", &content_type),
              Not(HasSubstr("None registered")));
}

// Counts what the client asks of its metric pusher.
class CountingMetricPusher : public ClientMetricPusher {
 public:
  // The counters belong to the test, so they can be read whatever the client does with the pusher
  // it owns.
  CountingMetricPusher(int* starts, int* stops) : starts_(starts), stops_(stops) {}
  void Start() override { ++*starts_; }
  void Stop() override { ++*stops_; }

 private:
  int* starts_;
  int* stops_;
};

TEST_P(ClientImplementationTest, MetricPushRunsForClientTypesUnlessSwitchedOff) {
  struct Case {
    int32_t type;
    bool no_metric_pushes;
    int starts;
    int stops;
  };
  // The second row shows an asymmetry: with pushes switched off the pusher is never started, yet
  // Shutdown still stops it, so Stop must be harmless without a Start. For the S3 proxy neither is
  // called.
  for (const Case& c : std::vector<Case>{{dir::NFS_PROXY, false, 1, 1},
                                         {dir::CLIENT, true, 0, 1},
                                         {dir::S3_PROXY, false, 0, 0}}) {
    int starts = 0;
    int stops = 0;
    int made = 0;
    ClientParts parts;
    // The lambda captures by reference, so the counters and "made" are declared ahead of the
    // client that may call it.
    parts.make_metric_pusher = [&](const std::string& uuid, rpc::RpcChannelFactory* factory) {
      EXPECT_EQ(uuid, kUuid);
      EXPECT_EQ(factory, cluster_client_->factory());
      ++made;
      return std::make_unique<CountingMetricPusher>(&starts, &stops);
    };
    options_.no_metric_pushes_ = c.no_metric_pushes;
    options_.no_statuspage_server_ = true;
    auto client = MakeClient(c.type, std::move(parts));
    client->Start();
    client->Shutdown();
    // The pusher is made once in every case, even where it is never started; the option and the
    // service type decide only about running it.
    EXPECT_EQ(made, 1) << c.type;
    EXPECT_EQ(starts, c.starts) << c.type;
    EXPECT_EQ(stops, c.stops) << c.type;
  }
}

TEST_P(ClientImplementationTest,
       WithoutASeamTheClientPushesToTheRegistryAndServesTheAllocatorPage) {
  RecordingTimerExecutor timers;
  // The recording executor replaces the default timer before the client is built, so the client's
  // timers land in it. Both are declared first and therefore outlive the client.
  ScopedDefaultTimer scoped_timer(&timers);
  options_.no_statuspage_server_ = true;
  auto client = MakeClient(dir::NFS_PROXY);
  client->Start();
  std::shared_ptr<RegisteredTimer> push_timer = timers.Find("MetricPusher::PushMetrics");
  ASSERT_NE(push_timer, nullptr);
  // Runs the push at once instead of waiting for its period.
  RunTimerNow(push_timer.get());
  // The answer re-arms the timer.
  ASSERT_TRUE(timers.WaitFor("MetricPusher::PushMetrics", 2));
  const std::vector<metrics::PushRequest> pushes = cluster_->registry().pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_THAT(pushes[0].qualifier(), Contains(::testing::StartsWith("client-uuid=")));

  std::string content_type;
  EXPECT_THAT(client->status_server()->HandleRequest("/jemalloc", &content_type),
              HasSubstr("Jemalloc Statistics:"));
  EXPECT_EQ(content_type, "text/plain");
  client->Shutdown();
  // The shared pointer taken earlier keeps the timer object alive, so its state can still be read
  // after Shutdown.
  EXPECT_TRUE(push_timer->IsUnscheduled());
}

TEST_P(ClientImplementationTest, TheOpenFileTableRunsWithTheClientUnlessTheOptionsLeaveItOut) {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timer(&timers);
  options_.no_statuspage_server_ = true;
  auto client = MakeClient(dir::NFS_PROXY);
  client->Start();
  // The started table is the client's, for its mount point, and analyses periodically.
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance()->mount_point(), "/mnt/norvane");
  std::shared_ptr<RegisteredTimer> analysis =
      timers.Find("OpenFileTableStatusPage::AnalyzePeriodically");
  ASSERT_NE(analysis, nullptr);
  std::string content_type;
  // No file has been opened, so the list is empty but still valid JSON.
  EXPECT_EQ(client->status_server()->HandleRequest("/oft/json", &content_type), "{\"files\": []}");
  EXPECT_EQ(content_type, "application/json");
  EXPECT_THAT(client->status_server()->HandleRequest("/oft/", &content_type),
              HasSubstr("<h2>Volumes</h2>\n<p>\n"));
  EXPECT_EQ(content_type, "text/html");
  EXPECT_THAT(client->status_server()->HandleRequest("/", &content_type), HasSubstr("/oft"));

  client->Shutdown();
  EXPECT_TRUE(analysis->IsUnscheduled());
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance()->mount_point(), "");
  EXPECT_THAT(client->status_server()->HandleRequest("/oft", &content_type),
              Not(HasSubstr("<h2>Volumes</h2>")));

  options_.no_open_file_table_ = true;
  LoggedMessages logged;
  // The first client still exists here but has been shut down, so the process's one table is free;
  // this client must leave it alone.
  auto without = MakeClient(dir::NFS_PROXY);
  without->Start();
  EXPECT_TRUE(HasLine(logged.Get(), "Open file table status page fully disabled by options"));
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance()->mount_point(), "");
  // With the table left out the page is not registered at all, hence the exact "not found" answer,
  // unlike the looser check made after the first client's Shutdown.
  EXPECT_EQ(without->status_server()->HandleRequest("/oft", &content_type), "/oft not found");
  without->Shutdown();
}

TEST_P(ClientImplementationTest, StartRefusesASystemMetricsPeriodTheTimerCannotTake) {
  // The two values just outside the range: zero, and a full day in milliseconds, where the timer
  // needs less than a day.
  for (long period : {0L, 86400000L}) {
    kMetricsRefreshMs.Set(period);
    auto client = MakeClient(dir::NFS_PROXY);
    EXPECT_THROW(client->Start(), NorvaneException) << period;
    client->Shutdown();
  }
  // The constant is global, so the default is put back for later tests.
  kMetricsRefreshMs.Set(kMetricsRefreshMs.GetDefault());
}

// A configuration constant takes only the values its meaning allows. From the command line and
// from a configuration file, a value outside the range stops the start with the constant's name
// and range; from the registry's answer it is refused with a warning that names both, and the
// value stays. The ends of the range are taken.
TEST_P(ClientImplementationTest, ConstantsRefuseValuesOutsideTheirRangeFromEverySource) {
  struct Case {
    std::string name;
    std::string min;
    std::string max;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      // A count: no flush could ever start with a limit of 0.
      {"async_flush_file_limit", "1", "2147483647", {"0", "-5"}},
      // A timer's delay: the timer service takes less than a day.
      {"multiclient_refresh_ms", "1", "86399000", {"0", "-1", "86400000"}},
      // A size, up to the lookups' cap; -1: the size the system suggests.
      {"user-translation-initial-buffer-size", "-1", "67108864", {"-2", "67108865"}},
      // A ratio.
      {"net.simulate.rpc_ping_drop", "0.000000", "1.000000", {"1.5", "-0.1", "nan"}},
      // -1 means no limit, 0 too; below is nothing.
      {"system_metrics_self_kill_on_memory_anon_mb", "-1", "9223372036854775807", {"-2"}},
      // A level of the system journal, 0 for none.
      {"journald-stackdump-level", "0", "8", {"-1", "9"}},
  };
  const TemporaryDirectory directory;
  const std::string cfg = directory.path() + "/constant_ranges.cfg";
  // Collects each refused value across all cases, 13 in total, so that one registration can later
  // offer them all.
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(FindGlobalConstant(c.name), nullptr);
    EXPECT_EQ(FindGlobalConstant(c.name)->GetRangeAsString(), c.min + " to " + c.max);
    // Both ends must be accepted, from the command line in the "--name=value" form and then from a
    // file with that single line.
    for (const std::string& value : {c.min, c.max}) {
      Options options;
      EXPECT_NO_THROW(options.ParseArguments({"--" + c.name + "=" + value})) << value;
      EXPECT_EQ(FindGlobalConstant(c.name)->GetValueAsString(), value);
      directory.Write("constant_ranges.cfg", c.name + " = " + value + "\n");
      Options from_file;
      EXPECT_NO_THROW(from_file.ReadConfigFile(cfg, true)) << value;
    }
    const std::string taken = " takes values from " + c.min + " to " + c.max;
    for (const std::string& value : c.refused) {
      SCOPED_TRACE(value);
      try {
        Options options;
        // Name and value are separate arguments here, so a value such as "-5" must be read as the
        // value and not as another option.
        options.ParseArguments({"--" + c.name, value});
        ADD_FAILURE() << "taken";
      } catch (const InvalidCommandLineParametersException& e) {
        EXPECT_EQ(e.what(), "option '--" + c.name + "'" + taken);
      }
      directory.Write("constant_ranges.cfg", "registry = r1\n" + c.name + " = " + value + "\n");
      try {
        Options from_file;
        from_file.ReadConfigFile(cfg, true);
        ADD_FAILURE() << "taken from the file";
      } catch (const InvalidCommandLineParametersException& e) {
        EXPECT_EQ(e.what(), "Failed to parse config file: " + cfg + " Error: option '" + c.name +
                                "' in line 2" + taken);
      }
      overrides.emplace_back(c.name, value);
    }
  }
  // A parse without them gives every constant its default back.
  Options().ParseArguments({});

  cluster_->registry().SetMinimalMetadataRevision(3);
  // The same name occurs once for each refused value, and each occurrence has to produce its own
  // warning.
  cluster_->registry().SetGlobalConstants(overrides);
  auto client = MakeClient(dir::NFS_PROXY);
  client->Start();
  LoggedMessages logged;
  // Refused overrides do not make the registration fail.
  EXPECT_TRUE(client->RegisterService(nullptr, 2049));
  const std::vector<std::string> lines = logged.GetWithLevels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warning = "W Could not override constant " + c.name +
                                ": it takes values from " + c.min + " to " + c.max;
    // An exact count: "multiclient_refresh_ms" has three refused values and must give three
    // identical warnings, not one merged line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning),
              static_cast<std::ptrdiff_t>(c.refused.size()))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(FindGlobalConstant(c.name)->IsDefault());
  }
  client->Shutdown();
}

TEST_P(ClientImplementationTest, ServerOnAllAddressesAnnouncesTheHostsFirstAddress) {
  // The wildcard address is no use to others, so the client announces an address of its host name
  // instead, which SetUp has overridden with "localhost".
  options_.http_bind_address_ = "0.0.0.0";
  auto client = MakeClient(dir::NFS_PROXY);
  client->Start();
  LoggedMessages logged;
  ASSERT_TRUE(client->RegisterService(nullptr, 2049));
  // Copied out of the map, so the request stays usable whatever registered_services returns.
  const dir::RegisterServiceRequest request = cluster_->registry().registered_services().at(kUuid);
  // "localhost" resolves to the loopback addresses; "127.0.0.1" sorts first.
  EXPECT_EQ(request.status_server().ip_address(), "127.0.0.1");
  EXPECT_TRUE(HasLine(logged.GetWithLevels(),
                      "W Hostname resolves to a localhost address. Status Pages will not be "
                      "accessible from the Web Console. Please ensure that \"localhost\" resolves "
                      "to the public ip address of the machine. This is likely an issue with "
                      "/etc/hosts or DNS."))
      << ::testing::PrintToString(logged.GetWithLevels());
  client->Shutdown();
}

// Each test runs twice, and the hosting's name becomes the suffix of the test name, so it has to
// be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Hostings, ClientImplementationTest,
                         ::testing::Values(Hosting::kInProcess, Hosting::kWire),
                         [](const ::testing::TestParamInfo<Hosting>& info) {
                           return std::string(HostingName(info.param));
                         });

}  // namespace
}  // namespace norvane::testing
