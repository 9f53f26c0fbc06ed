// What a test scripts on a service double's node (errors, late answers, no answers) and restarts
// of a node, over both hostings, seen through the client's channel.

#include "testing/doubles/service_node.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/threads/rpc_mode.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "registry/TIMESOURCE.client.h"
#include "registry/TIMESOURCE.pb.h"
#include "test/testing/posix_client.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {
namespace service_node_test {
namespace {

constexpr int64_t kRoot = MetadataDouble::kRootId;
constexpr uint32_t kPosix = pbrpc::PosixFileService::kInterfaceId;

RPCOptions ClientOptions() {
  RPCOptions options;
  options.retry_delay_s = 1;
  options.request_timeout_s = 10;
  return options;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ServiceNodeTest : public ::testing::TestWithParam<Hosting> {
 protected:
  ServiceNodeTest() : cluster_(Options()), uuid_(cluster_.volumes().front().uuid) {
    cluster_.Start();
    client_ = std::make_unique<ClusterClient>(&cluster_, ClientOptions());
    fs_ = std::make_unique<PosixClient>(client_->factory(), uuid_);
    fs_->As("root", {"root"});
  }

  TestClusterOptions Options() {
    TestClusterOptions options;
    options.hosting = GetParam();
    return options;
  }

  ServiceNode& node() { return cluster_.metadata_node(uuid_); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  TestCluster cluster_;
  const std::string uuid_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<PosixClient> fs_;
};

TEST_P(ServiceNodeTest, ScriptedAnswersReplaceTheServicesForTheirCount) {
  node().Script(kPosix, pbrpc::PosixFileService::kGetAttrProcId,
                Response::Error(pbrpc::ERRNO, "disk on fire", pbrpc::POSIX_ERROR_EIO), 2);
  node().Script(kPosix, pbrpc::PosixFileService::kLookupEntryProcId,
                Response::Error(pbrpc::ENTITY_NOT_FOUND, "scripted"));
  pbrpc::Stat stat;
  EXPECT_EQ(fs_->GetAttr(kRoot, &stat), EIO);
  EXPECT_EQ(fs_->GetAttr(kRoot, &stat), EIO);
  EXPECT_EQ(fs_->GetAttr(kRoot, &stat), 0);
  EXPECT_EQ(stat.file_id(), kRoot);
  EXPECT_EQ(fs_->Lookup(kRoot, "."), -pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(fs_->Lookup(kRoot, "."), 0);
  EXPECT_EQ(node().CallCount(kPosix, pbrpc::PosixFileService::kGetAttrProcId), 3);

  // A script without a count holds until cleared; a scripted call never reaches the service.
  node().Script(kPosix, pbrpc::PosixFileService::kMkdirProcId,
                Response::Error(pbrpc::ERRNO, "", pbrpc::POSIX_ERROR_ENOSPC), 0);
  EXPECT_EQ(fs_->Mkdir(kRoot, "a"), ENOSPC);
  EXPECT_EQ(fs_->Mkdir(kRoot, "a"), ENOSPC);
  node().ClearScripts();
  EXPECT_EQ(fs_->Mkdir(kRoot, "a"), 0);
}

TEST_P(ServiceNodeTest, AnInterfaceNoDoubleOfTheNodeServesIsRefused) {
  pbrpc::MRCService mrc(client_->factory()->CreateChannel({"volume:" + uuid_}).release());
  pbrpc::getattrRequest request;
  request.set_volume_uuid(uuid_);
  request.set_path("/");
  pbrpc::getattrResponse response;
  RpcControl control;
  mrc.getattr(&control, &request, &response);
  try {
    control.Wait();
    ADD_FAILURE() << "a procedure no double serves succeeded";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::INVALID_PROC_ID);
  }
  dir::TimeSource time(client_->factory()->CreateChannel({"volume:" + uuid_}).release());
  dir::GetGlobalTimeRequest time_request;
  dir::GetGlobalTimeResponse time_response;
  RpcControl time_control;
  time.getGlobalTime(&time_control, &time_request, &time_response);
  try {
    time_control.Wait();
    ADD_FAILURE() << "an interface no double serves succeeded";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::INVALID_INTERFACE_ID);
  }
}

TEST_P(ServiceNodeTest, ALateAnswerComesAfterItsDelayWithTheChangeMade) {
  Response late;
  late.delay_ms = 300;
  node().ScriptDelivery(kPosix, pbrpc::PosixFileService::kMkdirProcId, late);
  const int64_t start = NowMs();
  EXPECT_EQ(fs_->Mkdir(kRoot, "slow"), 0);
  EXPECT_GE(NowMs() - start, 300);
  EXPECT_EQ(fs_->Lookup(kRoot, "slow"), 0);
  EXPECT_EQ(fs_->Mkdir(kRoot, "fast"), 0);
}

TEST_P(ServiceNodeTest, AnUnansweredCallEndsWhenItIsCancelled) {
  node().Script(kPosix, pbrpc::PosixFileService::kGetAttrProcId, Response::Never());
  pbrpc::GetAttrRequest request;
  request.set_volume_uuid(uuid_);
  request.set_file_or_directory_id(kRoot);
  pbrpc::GetAttrResponse response;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  pbrpc::ErrorType error = pbrpc::INTERNAL_SERVER_ERROR;
  RpcControl control;
  control.SetCallback([&] {
    const bool ok = control.GetResponse(&response);
    std::lock_guard<std::mutex> lock(mutex);
    if (!ok) error = control.error().error_type();
    done = true;
    done_changed.notify_all();
  });
  fs_->service().getAttr(&control, &request, &response);
  ASSERT_TRUE(node().WaitForCalls(kPosix, pbrpc::PosixFileService::kGetAttrProcId, 1));
  // Over the wire the client ends a cancelled call when it next scans its requests (10 s apart).
  control.Cancel();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(done_changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  EXPECT_EQ(error, pbrpc::CANCELLED);
}

// A series of changes with the retry mode "forever" while the metadata service restarts in the
// middle, with one change made but not yet acknowledged: every change the client saw acknowledged
// is there afterwards, and every change of the series completes. The change made before the
// service went down is answered EEXIST when the client sends it again; it was made all the same.
TEST_P(ServiceNodeTest, ARestartLosesNoAcknowledgedChange) {
  constexpr int kChanges = 30;
  constexpr int kUnanswered = 10;
  std::vector<int> results(kChanges, -1);
  std::thread series([&] {
    ScopedRpcRetryMode forever(kRpcRetryForever, /*force=*/false);
    for (int i = 0; i < kChanges; ++i) {
      if (i == kUnanswered) {
        node().ScriptDelivery(kPosix, pbrpc::PosixFileService::kMkdirProcId, Response::Never());
      }
      pbrpc::MkdirRequest request;
      request.set_parent_id(kRoot);
      request.set_name("d" + std::to_string(i));
      request.set_mode(0755);
      pbrpc::MkdirResponse response;
      results[i] = fs_->Call(&pbrpc::PosixFileService::mkdir, request, &response);
    }
  });
  ASSERT_TRUE(node().WaitForCalls(kPosix, pbrpc::PosixFileService::kMkdirProcId, kUnanswered + 1));
  // The call is counted when it arrives; the restart must come after its change is made (the
  // root and kUnanswered + 1 directories).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cluster_.metadata(uuid_).inode_count() < kUnanswered + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cluster_.metadata(uuid_).inode_count(), kUnanswered + 2);
  cluster_.RestartMetadata(uuid_);
  series.join();

  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(results[i], i == kUnanswered ? EEXIST : 0) << i;
    EXPECT_EQ(fs_->Lookup(kRoot, "d" + std::to_string(i)), 0) << i;
  }
  EXPECT_EQ(cluster_.metadata(uuid_).inode_count(), kChanges + 1);
  EXPECT_EQ(node().CallCount(kPosix, pbrpc::PosixFileService::kMkdirProcId), kChanges + 1);
}

INSTANTIATE_TEST_SUITE_P(BothHostings, ServiceNodeTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const ::testing::TestParamInfo<Hosting>& info) {
                           return std::string(HostingName(info.param));
                         });

// A time source whose calls wait until `expected` of them are inside at once (for at most 2 s)
// and count those that saw it happen.
class GatheringTimeSource : public ServiceDouble {
 public:
  explicit GatheringTimeSource(int expected) : expected_(expected) {}

  std::vector<uint32_t> InterfaceIds() const override { return {dir::TimeSource::kInterfaceId}; }
  Response Handle(const RecordedRequest&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    if (changed_.wait_for(lock, std::chrono::seconds(2), [&] { return inside_ >= expected_; })) {
      ++gathered_;
    }
    dir::GetGlobalTimeResponse response;
    response.set_time_in_milliseconds(1);
    return Response::Success(response);
  }
  int gathered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gathered_;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int gathered_ = 0;
};

// With answer threads, calls made at once reach the service at once (on the calling thread they
// would be served one after another, and none would see the others).
TEST(InProcessRpcChannelFactoryTest, CallsMadeAtOnceAreServedAtOnceOnAnswerThreads) {
  constexpr int kCalls = 3;
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  auto service = std::make_shared<GatheringTimeSource>(kCalls);
  ServiceNode node("time");
  node.AddService(service);
  InProcessRpcChannelFactory factory("gathering");
  factory.AnswerOnThreads(kCalls);
  factory.AddTarget("time:", &node);
  std::vector<std::unique_ptr<dir::TimeSource>> stubs;
  std::vector<dir::GetGlobalTimeRequest> requests(kCalls);
  std::vector<dir::GetGlobalTimeResponse> responses(kCalls);
  std::vector<RpcControl> controls(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    stubs.push_back(std::make_unique<dir::TimeSource>(factory.CreateChannel({"time:"}).release()));
    stubs[i]->getGlobalTime(&controls[i], &requests[i], &responses[i]);
  }
  for (int i = 0; i < kCalls; ++i) {
    controls[i].Wait();
    EXPECT_EQ(responses[i].time_in_milliseconds(), 1) << i;
  }
  EXPECT_EQ(service->gathered(), kCalls);
}

}  // namespace
}  // namespace service_node_test
}  // namespace norvane::testing
