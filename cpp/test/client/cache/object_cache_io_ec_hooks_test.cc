/*
 * Drives the stripe cache's hooks for erasure-coded files, the commit id update of an object and
 * the reset of a stripe for a rebuild, against a scripted storage service. A test scripts the
 * answer first, calls the hook, then checks both the cache's state and the requests the node
 * recorded. The reset changes the cache only once the service has agreed, so success, a held
 * answer and an error are each tried.
 */
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "test/client/cache/stripe_cache_fixture.h"

namespace norvane {
namespace testing {
namespace {

class StripeEcHooksTest : public StripeCacheTest {
 protected:
  // Parses the recorded requests of one procedure, in the order they were recorded, so that tests
  // can check the fields that were sent.
  std::vector<osd::StorageServiceRequest> RequestsOf(uint32_t proc_id) {
    std::vector<osd::StorageServiceRequest> found;
    for (const RecordedRequest& call : node_.requests()) {
      if (call.proc_id != proc_id) continue;
      osd::StorageServiceRequest message;
      message.ParseFromString(call.message);
      found.push_back(message);
    }
    return found;
  }
  // The script serves a single call, so it has to be placed before the hook that sends the
  // request.
  void AnswerOk(uint32_t proc_id) {
    storage_->Script({proc_id, "", StorageFault::kAnswer, Response(), 1});
  }
};

TEST_F(StripeEcHooksTest, UpdateEcObjectCommitSendsOnlyForANewId) {
  CachedObject* object =
      cache_->GetOrCreateObject(2, 0, 10, false, false, false, AccessPattern::Sequential);
  // Equal ids mean there is nothing to change. This runs before an answer is scripted, and the
  // count of 0 below shows that it sent nothing.
  object->UpdateEcObjectCommit("lease-1", 7, 7);
  EXPECT_EQ(Calls(osd::StorageService::kUpdateEcObjectCommitIdProcId), 0u);
  AnswerOk(osd::StorageService::kUpdateEcObjectCommitIdProcId);
  object->UpdateEcObjectCommit("lease-1", 7, 9);
  const auto sent = RequestsOf(osd::StorageService::kUpdateEcObjectCommitIdProcId);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lock_owner_id(), "lease-1");
  EXPECT_EQ(sent[0].update_ec_object_commit_id_request().object_number(), 2);
  EXPECT_EQ(sent[0].update_ec_object_commit_id_request().expected_object_commit_id(), 7);
  EXPECT_EQ(sent[0].update_ec_object_commit_id_request().new_object_commit_id(), 9);
  EXPECT_FALSE(sent[0].update_ec_object_commit_id_request().has_repair_overwrite());
  // Going back from 9 to 8 breaks the precondition and ends the process. The death happens in a
  // child process, so this one still holds its reference and has to release it.
  EXPECT_DEATH(object->UpdateEcObjectCommit("lease-1", 9, 8), "expected_object_commit_id <");
  object->ReleaseReference();
}

TEST_F(StripeEcHooksTest, ResetStripeForRebuildEmptiesTheCacheAndTheSize) {
  // Two dirty objects give the stripe cached bytes and a size above 0, so the zeros checked below
  // can only come from the reset.
  WriteObject(0, "dirty data");
  WriteObject(1, "more");
  AnswerOk(osd::StorageService::kResetFileForEcRebuildProcId);
  cache_->ResetStripeForRebuild("lease-2", 5);
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 0);
  const auto local = cache_->GetCurrentLocalFileSize();
  EXPECT_EQ(local.logical_size_in_bytes(), 0);
  EXPECT_EQ(local.truncate_epoch(), 5);
  const auto sent = RequestsOf(osd::StorageService::kResetFileForEcRebuildProcId);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lock_owner_id(), "lease-2");
  EXPECT_EQ(sent[0].reset_ec_file_request().truncate_epoch(), 5);
  // Nothing of the discarded data reached the device.
  EXPECT_TRUE(Writes().empty());
}

TEST_F(StripeEcHooksTest, AResetMakesOneAttemptAndHoldsOffDirectOperationsUntilItEnds) {
  WriteObject(0, "dirty data");
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<ResponseStream> held;
  Response answer;
  answer.stream = [&](const std::shared_ptr<ResponseStream>& stream) {
    // The stream is handed over under the mutex because the reset runs on a thread of its own
    // while the test waits for it.
    std::lock_guard<std::mutex> lock(mutex);
    held = stream;
    arrived.notify_all();
  };
  storage_->Script({osd::StorageService::kResetFileForEcRebuildProcId, "", StorageFault::kAnswer,
                    answer, 1});
  std::thread reset([&] { cache_->ResetStripeForRebuild("lease-4", 7); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a request that arrived before this wait began, whose notification
    // would otherwise be lost.
    arrived.wait(lock, [&] { return held != nullptr; });
  }
  // The request is out and the reset holds the stripe: a direct operation waits for its end.
  std::atomic<bool> direct_started{false};
  // Object 3 was never written: the reset holds off the whole stripe, not just the objects it has
  // cached.
  std::thread direct([&] {
    EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(3));
    direct_started.store(true);
    cache_->EndBypassOperation(3);
  });
  EXPECT_FALSE(direct_started.load());
  // The answer has to come before the joins: the reset waits for it, and the direct operation
  // waits for the reset.
  EXPECT_TRUE(held->Finish(Response::Success(osd::StorageServiceResponse())));
  reset.join();
  direct.join();
  EXPECT_TRUE(direct_started.load());
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().truncate_epoch(), 7);
  // Counts the resets among everything recorded, since other requests may be in the list; a second
  // attempt would make it 2.
  size_t resets = 0;
  for (const RecordedRequest& call : node_.requests()) {
    if (call.proc_id != osd::StorageService::kResetFileForEcRebuildProcId) continue;
    ++resets;
    EXPECT_EQ(call.retry_mode, 4);
    osd::StorageServiceRequest message;
    message.ParseFromString(call.message);
    EXPECT_EQ(message.lock_owner_id(), "lease-4");
  }
  EXPECT_EQ(resets, 1u);
}

TEST_F(StripeEcHooksTest, AFailedResetLeavesTheCacheAsItWas) {
  WriteObject(0, "kept");
  storage_->Script({osd::StorageService::kResetFileForEcRebuildProcId, "", StorageFault::kAnswer,
                    Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 1});
  // The error answer surfaces as an exception, and the unwritten data of object 0 must survive it
  // because the device was not reset.
  EXPECT_ANY_THROW(cache_->ResetStripeForRebuild("lease-3", 6));
  EXPECT_TRUE(cache_->Holds(0));
  // Direct operations are not held off after the failure.
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(5));
  cache_->EndBypassOperation(5);
}

}  // namespace
}  // namespace testing
}  // namespace norvane
