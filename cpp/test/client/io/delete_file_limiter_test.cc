/*
 * Tests how the delete limiter sends, queues and gives up on deletes, first on recorded calls and
 * then against an in-process cluster. In the fixture, Delete hands the limiter a request, the
 * recording channel adds the resulting call to one shared log, and Complete finishes a logged call
 * by its index. Since completions run inline, a test can read the counters and the log straight
 * after each one. Calls in flight have to be completed before a limiter goes out of scope, because
 * it waits for them then.
 */
#include "client/io/delete_file_limiter.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/io/osd_client_factory.h"
#include "client/io/storage_io_settings.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/operation_context.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/testing/posix_client.h"
#include "testing/doubles/test_cluster.h"
#include "testing/recording_rpc_channel.h"

namespace norvane {
namespace {

using testing::RecordedRpcCall;

// Deletes whose calls the test completes by hand: each client sends on a recording channel.
class DeleteFileLimiterTest : public ::testing::Test {
 protected:
  // Each delete gets its own client and channel, yet all channels write to log_, so an index into
  // Calls() follows the order of sending across clients. The last argument, 3, is the priority
  // that a test reads back from the call's control.
  void Delete(DeleteFileLimiter* limiter, int n) {
    auto client = std::make_unique<osd::StorageService>(new testing::RecordingRpcChannel(log_));
    auto request = std::make_unique<osd::StorageServiceRequest>();
    request->set_storage_file_id("volume:1#0," + std::to_string(n));
    limiter->Delete(std::move(client), std::move(request), 3);
  }

  std::vector<RecordedRpcCall> Calls() const { return log_->calls(); }

  // Completes call `i` on this thread, with success or an error.
  void Complete(size_t i, bool success = true) {
    // `at` throws if call `i` has not been sent, so completing a delete that still sits in the
    // backlog fails the test instead of reading past the log.
    RpcControl* control = Calls().at(i).control;
    osd::StorageServiceResponse response;
    response.mutable_delete_file_response();
    const std::string bytes = response.SerializeAsString();
    // The extra byte keeps the allocation above zero even for a response that serializes to
    // nothing. The view is then cut back to the exact length, so the spare byte is not passed on.
    BufferView message = BufferView::AllocateUnpooled(static_cast<int64_t>(bytes.size()) + 1);
    message = message.CreateView(Range(0, static_cast<int64_t>(bytes.size())));
    if (!bytes.empty()) message.CopyIn(Range(0, message.size()), bytes.data());
    pbrpc::RPCHeader_ErrorResponse error;
    if (!success) {
      error.set_error_type(pbrpc::ERRNO);
      error.set_posix_errno(pbrpc::POSIX_ERROR_EIO);
      error.set_error_message("disk gone");
    }
    // Running inline matters to the tests: deletes that this completion lets out are sent before
    // the call returns, so Calls().size() can be checked on the next line.
    control->RequestCompleted(message, BufferView(), success ? nullptr : &error, "deleteFile",
                              nullptr, 0, success, 1, 0, "", /*run_inline=*/true);
  }

  // Declared before log_, so it is built first and destroyed last.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::shared_ptr<testing::RpcCallLog> log_ = std::make_shared<testing::RpcCallLog>();
};

TEST_F(DeleteFileLimiterTest, AtMostTheLimitIsInFlightAndCompletionsSendTheRest) {
  // The failure counter outlives a single limiter, so the test compares with its starting value
  // rather than with 0.
  const int64_t failed = clientFileDeletesFailed.Get();
  {
    // The inner scope destroys the limiter before the final counter checks.
    DeleteFileLimiter limiter;
    Delete(&limiter, 0);
    ASSERT_EQ(Calls().size(), 1u) << "nothing in flight: sent by the caller";
    const RecordedRpcCall first = Calls()[0];
    EXPECT_EQ(first.method_name, "StorageService::deleteFile");
    EXPECT_EQ(first.control->GetPriority(), 3);

    // One delete in flight is enough to make later ones queue, although the limit is far higher:
    // the backlog is sent by completions, not by further callers.
    for (int n = 1; n <= 100; ++n) Delete(&limiter, n);
    EXPECT_EQ(Calls().size(), 1u) << "queued behind the delete in flight";
    EXPECT_EQ(clientFileDeletesInBacklog.Get(), 100);

    // No delete is left in flight at this point, so all 100 queued ones go out together: 1 + 100 =
    // 101 calls logged, 100 of them open.
    Complete(0);
    EXPECT_EQ(Calls().size(), 101u) << "the completion sent the backlog up to the limit";
    EXPECT_EQ(clientFileDeletesInFlight.Get(), 100);
    EXPECT_EQ(clientFileDeletesInBacklog.Get(), 0);

    // All 100 slots are taken, so this delete stays queued until the failed completion below
    // releases one. It is then logged at index 101.
    Delete(&limiter, 101);
    EXPECT_EQ(Calls().size(), 101u);
    Complete(1, /*success=*/false);
    ASSERT_EQ(Calls().size(), 102u) << "a failed delete frees its slot";
    EXPECT_EQ(Calls()[101].request->GetDescriptor()->name(), "StorageServiceRequest");

    // Calls 0 and 1 are done, which leaves the 100 calls from 2 to 101.
    for (size_t i = 2; i < 102; ++i) Complete(i);
  }
  EXPECT_EQ(clientFileDeletesFailed.Get(), failed + 1);
  EXPECT_EQ(clientFileDeletesInFlight.Get(), 0);
}

TEST_F(DeleteFileLimiterTest, AWaitForBacklogRoomEndsWithEintrWhenInterrupted) {
  DeleteFileLimiter limiter;
  for (int n = 0; n <= 200; ++n) Delete(&limiter, n);  // one in flight, 200 queued
  ASSERT_EQ(Calls().size(), 1u);

  TestOperationContext context;
  std::promise<int> result;
  // The context is set on the waiting thread, whose wait is to be interrupted, while Cancel comes
  // from the test thread.
  std::thread waiter([&] {
    OperationContext::Set(&context);
    auto client = std::make_unique<osd::StorageService>(new testing::RecordingRpcChannel(log_));
    auto request = std::make_unique<osd::StorageServiceRequest>();
    try {
      // std::move is only a cast here, so `client` can still be set after an exception: the
      // limiter must not take it over before there is room.
      limiter.Delete(std::move(client), std::move(request), 0);
      result.set_value(0);
    } catch (const PosixErrorException& e) {
      EXPECT_STREQ(e.what(), "Delete operation interrupted");
      EXPECT_NE(client, nullptr) << "the caller keeps what was not queued";
      result.set_value(e.GetErrno());
    }
    OperationContext::Clear();
  });
  std::future<int> outcome = result.get_future();
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "waits while 200 are queued";
  const auto interrupted = std::chrono::steady_clock::now();
  context.Cancel();
  // The two bounds differ in purpose: 3 s limits how long the test waits for a result, 1500 ms
  // checks that the cancel is noticed promptly.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::milliseconds(1500));
  EXPECT_EQ(outcome.get(), EINTR);
  // The result is set before the waiter clears its context, so a ready future does not mean that
  // the thread is done with `context`. Joining does.
  waiter.join();

  // Drain everything so that the limiter can go.
  for (size_t i = 0; i < 201; ++i) Complete(i);
}

// Deletes against the storage double: one that succeeds removes the stripe file, one the device
// refuses is counted and logged without the capability's signature.
TEST(DeleteFileLimiterClusterTest, DeletesReachTheStorageDevice) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  testing::TestClusterOptions options;
  options.hosting = testing::Hosting::kInProcess;
  options.metadata.replication_factor = 3;
  testing::TestCluster cluster(options);
  cluster.Start();
  testing::ClusterClient client(&cluster);
  const std::string uuid = cluster.volumes().front().uuid;
  testing::PosixClient fs(client.factory(), uuid);
  fs.As("root", {"root"});
  pbrpc::openResponse open;
  ASSERT_EQ(fs.Open(testing::MetadataDouble::kRootId, "file",
                    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, 0644, &open),
            0);
  const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
  const std::string storage_file_id = descriptor.access_capability().global_file_id() + "#0,0";
  // Copies the capability, replica set and format, so changing one request leaves the next intact.
  // `descriptor` refers into `open`, which must therefore outlive the use of this lambda.
  auto request_for = [&](int64_t device) {
    auto request = std::make_unique<osd::StorageServiceRequest>();
    request->set_device_id(device);
    *request->mutable_access_capability() = descriptor.access_capability();
    *request->mutable_replica_set() = descriptor.file_layout().segment(0).stripe(0);
    *request->mutable_on_disk_format() = descriptor.on_disk_format();
    request->set_storage_file_id(storage_file_id);
    return request;
  };

  OsdClientFactory factory(client.factory());
  const int64_t failed = clientFileDeletesFailed.Get();
  // Capturing starts before the limiter exists and is read after it is gone, when both outcomes
  // are known.
  testing::LoggedMessages logged;
  {
    DeleteFileLimiter limiter;
    for (int64_t device : {1, 2}) {
      std::unique_ptr<osd::StorageService> storage = factory.CreateClient();
      storage->GetChannel()->SetTargets({"storage_device:" + std::to_string(device)});
      std::unique_ptr<osd::StorageServiceRequest> request = request_for(device);
      // The altered signature makes device 2 refuse the delete, and the same word is the marker
      // searched for in each logged line below.
      if (device == 2) request->mutable_access_capability()->set_signature("forged");
      limiter.Delete(std::move(storage), std::move(request), 0);
    }
  }  // waits for both completions
  EXPECT_EQ(clientFileDeletesFailed.Get(), failed + 1);
  bool reported = false;
  for (const std::string& line : logged.Get()) {
    if (line.find("Deleting file data of " + storage_file_id + " unsuccessful: ") == 0) {
      reported = true;
    }
    EXPECT_EQ(line.find("forged"), std::string::npos) << line;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace norvane
