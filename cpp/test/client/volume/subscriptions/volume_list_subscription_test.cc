// The volume list subscription against the registry double, in-process and over the wire: the
// streamed full list and incremental updates, the fall-back to polling when the registry does not
// offer the stream, a stream that fails before its first answer, the one termination at
// destruction, and the polling timeline on a fake clock.

#include "client/volume/subscriptions/volume_list_subscription.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/util/feature_flag.h"
#include "registry/DIRVOLUMES.client.h"
#include "test/client/log/logged_messages.h"
#include "testing/doubles/test_cluster.h"
#include "testing/feature_flag_restorer.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs VolumeListSubscription against a TestCluster's registry node and checks both sides: the
// list the client holds and how often the registry was called. A ListRecorder registered as the
// callback receives the lists, while scripted replies, a removed volume or a moved fake clock
// steer the subscription. The streaming fixture repeats its tests per hosting; the polling fixture
// runs in-process on a fake clock, so that a test can set the age of a list. In both, the
// subscription is a local of the test body and borrows the registry stub, so it is gone before
// TearDown destroys the stub, the client and the cluster.
constexpr uint32_t kVolumeRegistry = dir::VolumeRegistry::kInterfaceId;
constexpr uint32_t kGetVolumeList = dir::VolumeRegistry::kGetVolumeListProcId;
constexpr uint32_t kStream = dir::VolumeRegistry::kStreamVolumeMappingsProcId;
constexpr uint32_t kTerminate = dir::VolumeRegistry::kTerminateStreamVolumeMappingsProcId;
constexpr char kClientUuid[] = "client-uuid-1";

// Reads a metric from the process-wide registry as an integer. An unknown name gives -1, and a
// metric without a key containing `qualifier` gives 0; with no qualifier the first pair decides.
// Values carry over from earlier tests, so callers compare differences.
int64_t MetricValue(const std::string& name, const std::string& qualifier = "") {
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  if (it == metrics.end()) return -1;
  for (const auto& [key, value] : it->second->ToKeyValue()) {
    if (qualifier.empty() || key.find(qualifier) != std::string::npos) return std::stoll(value);
  }
  return 0;
}

// What the callback saw: the latest list, and how often it came.
class ListRecorder {
 public:
  // The returned function captures `this`, so the recorder has to outlive the subscription; the
  // tests declare it first for that reason.
  VolumeListSubscription::Callback callback() {
    return [this](const VolumeMappingTable& table) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each call brings the whole table, so the former uuids are dropped; a deleted volume would
      // otherwise stay in the list. Sorting frees the comparisons from the table's iteration
      // order.
      uuids_.clear();
      for (const auto& [uuid, mapping] : table) uuids_.push_back(uuid);
      std::sort(uuids_.begin(), uuids_.end());
      ++calls_;
      changed_.notify_all();
    };
  }
  std::vector<std::string> uuids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uuids_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits at most 10 s for a list of exactly `count` volumes and returns at once if the latest
  // list already has that size. It tests the size, not the number of callbacks: after one of two
  // volumes is removed, the awaited count is 1.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return uuids_.size() == count; });
  }

 private:
  // Guards uuids_ and calls_, as lists can arrive while the test thread is reading.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> uuids_;
  int calls_ = 0;
};

class VolumeListSubscriptionTest : public ::testing::TestWithParam<Hosting> {
 protected:
  void SetUp() override {
    TestClusterOptions options;
    options.hosting = GetParam();
    options.volumes = {{"uuid-1", "one", "tenant-id", "tenant"},
                       {"uuid-2", "two", "tenant-id", "tenant"}};
    // The cluster has to run before the client is built on it, and the client's factory makes the
    // channel; TearDown undoes the three in the opposite order.
    cluster_ = std::make_unique<TestCluster>(options);
    cluster_->Start();
    client_ = std::make_unique<ClusterClient>(cluster_.get());
    // The stub takes a raw channel pointer, so release() hands the channel over and the fixture
    // keeps no handle of its own.
    registry_ = std::make_unique<dir::VolumeRegistry>(
        client_->factory()->CreateChannel({"registry:"}).release());
  }
  void TearDown() override {
    registry_.reset();
    client_.reset();
    cluster_.reset();
  }

  std::unique_ptr<VolumeListSubscription> Subscribe(bool polling, ListRecorder* recorder) {
    auto subscription =
        std::make_unique<VolumeListSubscription>(kClientUuid, "tenant", registry_.get(), polling);
    // Registered before the stream is opened, so that the recorder cannot miss the first streamed
    // list.
    subscription->RegisterCallback(recorder->callback());
    subscription->SubscribeIfStreaming();
    return subscription;
  }

  ServiceNode& node() { return cluster_->registry_node(); }

  // As a member, the pool exists before SetUp starts the cluster and is destroyed only after
  // TearDown has taken cluster and client down.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<dir::VolumeRegistry> registry_;
};

TEST_P(VolumeListSubscriptionTest, StreamedFullListThenDeletionThenOneTermination) {
  ListRecorder recorder;
  auto subscription = Subscribe(/*polling=*/false, &recorder);
  // With streaming, the cache does not count as expired even before the first lookup, whereas a
  // polling subscription starts out expired.
  EXPECT_FALSE(subscription->IsCacheExpired());

  // The recorder is read right after this call without waiting, so the call may return only once
  // the full list has been delivered.
  subscription->MaybeRefreshCache();
  EXPECT_EQ(recorder.uuids(), (std::vector<std::string>{"uuid-1", "uuid-2"}));
  EXPECT_EQ(subscription->GetMappings().size(), 2u);

  // The deletion travels over the stream on its own time, hence the wait instead of a direct
  // check.
  cluster_->RemoveVolume("uuid-1");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.uuids(), (std::vector<std::string>{"uuid-2"}));
  // Zero list calls prove that both the full list and the deletion came through the stream.
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kGetVolumeList), 0);
  EXPECT_FALSE(subscription->IsPolling());

  // Copied now because the subscription is destroyed below.
  const std::string stream_id = subscription->stream_id();
  EXPECT_THAT(stream_id, StartsWith(std::string("volumeList#tenant#") + kClientUuid + "#"));
  subscription.reset();
  // Counted directly after reset(), so the termination has to reach the registry before the
  // destructor returns.
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kTerminate), 1);
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kStream), 1);
  EXPECT_EQ(cluster_->registry().open_volume_streams(), 0u);
}

TEST_P(VolumeListSubscriptionTest, RegistryWithoutTheStreamIsPolledFromTheFirstLookup) {
  // Scripted before Subscribe, because the stream request goes out while subscribing.
  node().Script(kVolumeRegistry, kStream, Response::Error(pbrpc::INVALID_PROC_ID, "unknown"));
  LoggedMessages logged;
  ListRecorder recorder;
  auto subscription = Subscribe(/*polling=*/false, &recorder);
  subscription->MaybeRefreshCache();
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kGetVolumeList), 1);
  EXPECT_EQ(recorder.uuids(), (std::vector<std::string>{"uuid-1", "uuid-2"}));
  EXPECT_TRUE(subscription->IsPolling());
  EXPECT_TRUE(subscription->IsUnsupported());
  // A registry lacking the procedure is an expected case: the switch to polling must not log the
  // warning that a failed stream does.
  for (const std::string& line : logged.GetWithLevels()) {
    EXPECT_THAT(line, Not(StartsWith("W Streaming request"))) << line;
  }
  // Within the list's lifetime nothing more is asked.
  subscription->MaybeRefreshCache();
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kGetVolumeList), 1);
}

TEST_P(VolumeListSubscriptionTest, StreamFailingBeforeItsFirstAnswerFallsBackToAPoll) {
  node().Script(kVolumeRegistry, kStream, Response::Error(pbrpc::ENTITY_NOT_FOUND, "gone"));
  // The counter is shared by the whole process and this test runs once per hosting, so only the
  // increase is checked.
  const int64_t failures = clientSubscriptionStreamFailure.Get("volume_list");
  LoggedMessages logged;
  ListRecorder recorder;
  auto subscription = Subscribe(/*polling=*/false, &recorder);
  subscription->MaybeRefreshCache();
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kGetVolumeList), 1);
  EXPECT_EQ(recorder.uuids(), (std::vector<std::string>{"uuid-1", "uuid-2"}));
  // Unlike INVALID_PROC_ID, this error does not turn the subscription into a polling one; the
  // single poll only bridges the failed stream.
  EXPECT_FALSE(subscription->IsPolling());
  int warnings = 0;
  for (const std::string& line : logged.GetWithLevels()) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("W Streaming request " + subscription->stream_id() + " for volume_list failed: ",
                   0) == 0) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(logged.GetWithLevels());
  EXPECT_EQ(clientSubscriptionStreamFailure.Get("volume_list"), failures + 1);
  subscription.reset();
  // A termination is sent even though the stream failed.
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kTerminate), 1);
}

TEST_P(VolumeListSubscriptionTest, WithoutStreamingNothingIsStreamedOrTerminated) {
  // Declared ahead of the subscription, so it is destroyed after it and the flag stays off for the
  // subscription's whole life.
  FeatureFlagRestorer restore;
  FeatureFlag::DisableFeature("streaming_volume_list");
  ListRecorder recorder;
  auto subscription = Subscribe(/*polling=*/false, &recorder);
  EXPECT_TRUE(subscription->IsPolling());
  EXPECT_TRUE(subscription->IsCacheExpired());  // never loaded
  subscription->MaybeRefreshCache();
  EXPECT_EQ(recorder.uuids().size(), 2u);
  subscription.reset();
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kStream), 0);
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kTerminate), 0);
}

TEST_P(VolumeListSubscriptionTest, FailedSynchronousPollReachesTheLookupAndTheNextOneTriesAgain) {
  // One scripted error answers one call, so the second poll gets the registry's normal answer.
  node().Script(kVolumeRegistry, kGetVolumeList,
                Response::Error(pbrpc::ENTITY_NOT_FOUND, "no such tenant"));
  ListRecorder recorder;
  auto subscription = Subscribe(/*polling=*/true, &recorder);
  EXPECT_THROW(subscription->MaybeRefreshCache(), std::exception);
  EXPECT_TRUE(recorder.uuids().empty());
  // A failed poll leaves the cache expired, so the next lookup polls again at once instead of
  // waiting out a list lifetime.
  EXPECT_TRUE(subscription->IsCacheExpired());
  subscription->MaybeRefreshCache();
  EXPECT_EQ(recorder.uuids().size(), 2u);
  EXPECT_EQ(node().CallCount(kVolumeRegistry, kGetVolumeList), 2);
}

// Each TEST_P above runs twice, and the hosting's name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Hostings, VolumeListSubscriptionTest,
                         ::testing::Values(Hosting::kInProcess, Hosting::kWire),
                         [](const ::testing::TestParamInfo<Hosting>& info) {
                           return std::string(HostingName(info.param));
                         });

// Polling on a fake clock, in-process.
class VolumeListPollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock is in place before cluster and client are built, so no time stamp of theirs
    // comes from the real clock.
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    TestClusterOptions options;
    // No volumes are named here; the test relies on the cluster's default of one.
    options.hosting = Hosting::kInProcess;
    cluster_ = std::make_unique<TestCluster>(options);
    cluster_->Start();
    client_ = std::make_unique<ClusterClient>(cluster_.get());
    registry_ = std::make_unique<dir::VolumeRegistry>(
        client_->factory()->CreateChannel({"registry:"}).release());
  }
  void TearDown() override {
    registry_.reset();
    client_.reset();
    cluster_.reset();
    // Last, so that the cluster and client never see the clock change under them.
    UseRealClock();
  }
  int Polls() { return cluster_->registry_node().CallCount(kVolumeRegistry, kGetVolumeList); }

  static constexpr int64_t kStartMs = 1700000000000;
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<dir::VolumeRegistry> registry_;
};

// Brackets the two age limits. A list 4 s old is served as it is, one 6 s old is served while a
// background poll runs, and one 11 s old (refreshed at 6 s, looked up at 17 s) makes the lookup
// wait for a new list.
TEST_F(VolumeListPollingTest, BackgroundPollNearTheEndAndSynchronousPollAfterIt) {
  ListRecorder recorder;
  VolumeListSubscription subscription(kClientUuid, "tenant", registry_.get(), /*polling=*/true);
  subscription.RegisterCallback(recorder.callback());
  EXPECT_EQ(recorder.calls(), 1);  // at once, with the empty list
  EXPECT_TRUE(recorder.uuids().empty());
  subscription.SubscribeIfStreaming();  // polling: nothing
  // Baseline for the difference taken below, since the metric counts for the whole process.
  const int64_t polled = MetricValue("/client/volume_list/times_polled");

  subscription.MaybeRefreshCache();
  EXPECT_EQ(Polls(), 1);
  EXPECT_EQ(recorder.uuids().size(), 1u);

  SetFakeTimeMs(kStartMs + 4000);
  subscription.MaybeRefreshCache();
  EXPECT_FALSE(subscription.IsCacheExpired());
  EXPECT_EQ(Polls(), 1);

  SetFakeTimeMs(kStartMs + 6000);
  EXPECT_TRUE(subscription.IsCacheExpired());
  subscription.MaybeRefreshCache();  // starts a background poll and returns
  // The background poll runs beside the test, so its call is awaited; a plain count could still
  // read 1 here.
  ASSERT_TRUE(cluster_->registry_node().WaitForCalls(kVolumeRegistry, kGetVolumeList, 2));
  const int calls = recorder.calls();

  SetFakeTimeMs(kStartMs + 11000);
  // The background poll refreshed the list at 6 s: at 11 s it is due again, but not stale.
  for (int i = 0; i < 1000 && recorder.calls() == calls; ++i) SleepForMilliseconds(5);
  SetFakeTimeMs(kStartMs + 17000);
  subscription.MaybeRefreshCache();  // stale: waits for a synchronous poll
  EXPECT_EQ(Polls(), 3);
  EXPECT_EQ(MetricValue("/client/volume_list/times_polled") - polled, 3);

  // The clock stands still from here: the list loaded at 17 s is expired by the invalidation
  // alone, and the next lookup polls synchronously.
  subscription.InvalidateCache();
  EXPECT_TRUE(subscription.IsCacheExpired());
  subscription.MaybeRefreshCache();
  EXPECT_EQ(Polls(), 4);
}

}  // namespace
}  // namespace norvane::testing
