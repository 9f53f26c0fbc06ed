#include "client/file/file_size_updater.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/io/credentials_holder.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/threads/request_deadline.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/metadata_double.h"
#include "testing/doubles/service_node.h"

namespace norvane {
namespace {

using testing::MetadataDouble;
using testing::RecordedRequest;
using testing::Response;
using testing::ResponseStream;
using testing::ServiceNode;
using Record = FileSizeUpdater::FileSizeRecord;

constexpr uint32_t kMrcInterface = 20001;
constexpr uint32_t kUpdateFileSize = 22;

Record MakeRecord(int64_t size, int64_t epoch) {
  Record record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

struct SentUpdate {
  int64_t file_id;
  int64_t size;
  int64_t mtime;
};

// An updater of the file "vol:42" whose metadata service is the metadata double; the file is not
// in the double's table, so unscripted updates are answered ENOENT as for a deleted file.
class FileSizeUpdaterTest : public ::testing::Test {
 protected:
  FileSizeUpdaterTest() {
    node_.AddService(std::make_shared<MetadataDouble>());
    channels_.AddTarget("volume:vol", &node_);
    holder_.UpdateCredentials(Descriptor(pbrpc::FileAccessCapability::READ_WRITE));
    updater_ = std::make_shared<FileSizeUpdater>(
        &mrc_, [this](int64_t file_id, const pbrpc::OSDWriteResponse& size, int64_t mtime) {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_.push_back({file_id, size.size_in_bytes(), mtime});
        });
    updater_->SetCredentialsHolder(&holder_);
  }

  ~FileSizeUpdaterTest() override { updater_->CloseAndWaitForPendingUpdate(); }

  static pbrpc::FileStorageDescriptor Descriptor(pbrpc::FileAccessCapability_Mode mode) {
    pbrpc::FileStorageDescriptor descriptor;
    pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
    capability->set_global_file_id("vol:42");
    capability->set_access_mode(mode);
    capability->set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2);
    testing::SignCapability(testing::kDefaultCapabilityKey, capability);
    pbrpc::FileLayout* layout = descriptor.mutable_file_layout();
    layout->set_version(3);
    return descriptor;
  }

  void AnswerSuccess(int times = 0) {
    node_.Script(kMrcInterface, kUpdateFileSize, Response::Success(pbrpc::UpdateFileSizeResponse()),
                 times);
  }

  std::vector<pbrpc::UpdateFileSizeRequest> Requests() {
    std::vector<pbrpc::UpdateFileSizeRequest> requests;
    for (const RecordedRequest& call : node_.requests()) {
      if (call.interface_id != kMrcInterface || call.proc_id != kUpdateFileSize) continue;
      requests.emplace_back();
      requests.back().ParseFromString(call.message);
    }
    return requests;
  }

  std::vector<SentUpdate> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  ServiceNode node_{"volume:vol"};
  testing::InProcessRpcChannelFactory channels_{"file_size_updater_test"};
  pbrpc::MRCService mrc_{channels_.CreateChannel({"volume:vol"}).release()};
  CredentialsHolder holder_{[](const pbrpc::FileAccessCapability&, RenewalToken) {}};
  std::mutex mutex_;
  std::vector<SentUpdate> sent_;
  std::shared_ptr<FileSizeUpdater> updater_;
};

TEST_F(FileSizeUpdaterTest, FirstRecordIsTakenSilentlyAndANewerEpochOfTheSameSizeKeepsTheMtime) {
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 5000000000);
  EXPECT_FALSE(updater_->IsUpdateNeeded());
  updater_->SendUpdateAndWait(false);
  EXPECT_TRUE(Requests().empty());

  // Incomplete records change nothing.
  Record no_epoch;
  no_epoch.set_logical_size_in_bytes(500);
  updater_->MergeFileSizeRecord(no_epoch, 7000000000);
  EXPECT_FALSE(updater_->IsUpdateNeeded());

  updater_->MergeFileSizeRecord(MakeRecord(100, 2), 9000000000);
  EXPECT_TRUE(updater_->IsUpdateNeeded());
  EXPECT_EQ(updater_->GetMtime(), 5000000000);
  EXPECT_EQ(updater_->GetFileSizeRecord().truncate_epoch(), 2);

  // A larger size of the same epoch takes its time along.
  updater_->MergeFileSizeRecord(MakeRecord(200, 2), 9000000000);
  EXPECT_EQ(updater_->GetMtime(), 9000000000);
  // An older record with other allocated sizes replaces only those.
  Record older = MakeRecord(50, 1);
  auto* allocated = older.add_allocated_size_record();
  allocated->set_allocated_size_in_bytes(4096);
  updater_->MergeFileSizeRecord(older, 1);
  const Record pending = updater_->GetFileSizeRecord();
  EXPECT_EQ(pending.logical_size_in_bytes(), 200);
  ASSERT_EQ(pending.allocated_size_record_size(), 1);
  EXPECT_EQ(updater_->GetMtime(), 9000000000);
}

TEST_F(FileSizeUpdaterTest, MtimeGoesOutInWholeSecondsAndTheCallbackLearnsWhatWasSent) {
  AnswerSuccess();
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 0);
  updater_->MergeFileSizeRecord(MakeRecord(300, 1), 1999999999);
  updater_->SendUpdateAndWait(true);
  std::vector<pbrpc::UpdateFileSizeRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].new_mtime_s(), 1);
  EXPECT_TRUE(requests[0].has_close_file());
  EXPECT_FALSE(requests[0].close_file());
  EXPECT_FALSE(requests[0].has_ec_catchup_record());
  EXPECT_EQ(requests[0].access_capability().global_file_id(), "vol:42");
  EXPECT_EQ(requests[0].file_size_record().logical_size_in_bytes(), 300);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].file_id, 42);
  EXPECT_EQ(Sent()[0].size, 300);
  EXPECT_EQ(Sent()[0].mtime, 1000000000);
  EXPECT_FALSE(updater_->IsUpdateNeeded());

  // No pending time: no new_mtime_s, and the callback gets 0.
  updater_->SetMtime(0);
  updater_->MergeFileSizeRecord(MakeRecord(400, 1), 0);
  updater_->SendUpdateAndWait(true);
  requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].has_new_mtime_s());
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].mtime, 0);
}

// A sync of the data alone (an NFSv4 COMMIT, fdatasync) must leave a grown file readable to its
// end should the gateway end right after: it sends a new size or truncate epoch and waits for the
// answer, and sends nothing for a modification time alone.
TEST_F(FileSizeUpdaterTest, ASyncOfTheDataAloneSendsAGrownSizeButNotAModificationTimeAlone) {
  AnswerSuccess();
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 0);  // the size it was opened with
  updater_->SendSizeChangeAndWait();
  EXPECT_TRUE(Requests().empty());
  updater_->MarkModified();  // a write within the file
  updater_->SendSizeChangeAndWait();
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(updater_->IsUpdateNeeded());

  updater_->MergeFileSizeRecord(MakeRecord(300, 1), 0);
  updater_->SendSizeChangeAndWait();
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].file_size_record().logical_size_in_bytes(), 300);
  ASSERT_EQ(Sent().size(), 1u);  // answered before the call returned
  updater_->SendSizeChangeAndWait();
  EXPECT_EQ(Requests().size(), 1u);

  updater_->MergeFileSizeRecord(MakeRecord(10, 2), 0);  // a truncate's newer epoch
  updater_->SendSizeChangeAndWait();
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Requests()[1].file_size_record().truncate_epoch(), 2);
}

// A size that went out without waiting and failed (such a request gives up at its first error)
// is sent again by the next sync of the data alone, which waits for it.
TEST_F(FileSizeUpdaterTest, ASyncOfTheDataAloneSendsAgainAGrownSizeWhoseUpdateFailed) {
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 0);
  updater_->MergeFileSizeRecord(MakeRecord(200, 1), 0);
  node_.Script(kMrcInterface, kUpdateFileSize,
               testing::ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "disk gone"));
  updater_->SendUpdate(false);
  EXPECT_THROW(updater_->WaitForPendingUpdate(), PosixErrorException);
  AnswerSuccess();
  updater_->SendSizeChangeAndWait();
  const std::vector<pbrpc::UpdateFileSizeRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].file_size_record().logical_size_in_bytes(), 200);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(FileSizeUpdaterTest, AnErrnoFailureThrowsOnWaitAndStaysDueButEnoentDoesNeither) {
  node_.Script(kMrcInterface, kUpdateFileSize,
               testing::ErrnoResponse(pbrpc::POSIX_ERROR_EACCES, "denied"));
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 0);
  updater_->MergeFileSizeRecord(MakeRecord(200, 1), 0);
  updater_->SendUpdate(false);
  try {
    updater_->WaitForPendingUpdate();
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EACCES);
    EXPECT_STREQ(e.what(), "Update file size on metadata service failed");
  }
  EXPECT_TRUE(updater_->IsUpdateNeeded());
  EXPECT_TRUE(Sent().empty());

  // The double does not know the file: ENOENT.
  updater_->SendUpdate(false);
  EXPECT_NO_THROW(updater_->WaitForPendingUpdate());
  EXPECT_FALSE(updater_->IsUpdateNeeded());
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(FileSizeUpdaterTest, TwoNonBlockingSendsMakeOneRequestAndTheLaterChangeStaysDue) {
  std::shared_ptr<ResponseStream> held;
  std::mutex held_mutex;
  Response answer;
  answer.stream = [&](const std::shared_ptr<ResponseStream>& stream) {
    std::lock_guard<std::mutex> lock(held_mutex);
    held = stream;
  };
  node_.Script(kMrcInterface, kUpdateFileSize, answer);
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 0);
  updater_->MergeFileSizeRecord(MakeRecord(200, 1), 0);
  updater_->SendUpdate(false);
  updater_->AddSegmentToCatchUp(1024);
  updater_->SendUpdate(false);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(updater_->IsUpdateNeeded());
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    ASSERT_NE(held, nullptr);
    held->Finish(Response::Success(pbrpc::UpdateFileSizeResponse()));
  }
  updater_->WaitForPendingUpdate();

  AnswerSuccess();
  updater_->SendUpdateAndWait(false);
  const std::vector<pbrpc::UpdateFileSizeRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].ec_catchup_record().segment_offsets_to_catchup_size(), 1);
  EXPECT_EQ(requests[1].ec_catchup_record().segment_offsets_to_catchup(0), 1024);
}

// A request (a COMMIT, a CLOSE) waits for the size update it sent until its deadline at the
// latest: then it is answered "try again later" while the update goes on, and the request sent
// again finds it done, sent once.
TEST_F(FileSizeUpdaterTest, ARequestWaitsForTheUpdateUntilItsDeadlineAndTheUpdateGoesOn) {
  std::shared_ptr<ResponseStream> held;
  std::mutex held_mutex;
  Response answer;
  answer.stream = [&](const std::shared_ptr<ResponseStream>& stream) {
    std::lock_guard<std::mutex> lock(held_mutex);
    held = stream;
  };
  node_.Script(kMrcInterface, kUpdateFileSize, answer);
  updater_->MergeFileSizeRecord(MakeRecord(100, 1), 0);
  updater_->MergeFileSizeRecord(MakeRecord(200, 1), 0);
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 200);
    EXPECT_THROW(updater_->SendUpdateAndWait(true), RequestDeadlineExceededException);
  }
  updater_->MergeFileSizeRecord(MakeRecord(300, 1), 0);
  {
    // The next one waits for the update in flight before it sends its own.
    const ScopedRequestDeadline passed(GetClock()->GetSteadyCoarseTimeMs() - 1);
    EXPECT_THROW(updater_->SendUpdateAndWait(true), RequestDeadlineExceededException);
  }
  EXPECT_EQ(Requests().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    ASSERT_NE(held, nullptr);
    held->Finish(Response::Success(pbrpc::UpdateFileSizeResponse()));
  }
  AnswerSuccess();
  updater_->SendUpdateAndWait(true);
  const std::vector<SentUpdate> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size, 200);
  EXPECT_EQ(sent[1].size, 300);
  EXPECT_FALSE(updater_->IsUpdateNeeded());
}

TEST_F(FileSizeUpdaterTest, CatchUpStateFollowsTheLayoutAndCloseStopsSending) {
  AnswerSuccess();
  updater_->AddSegmentToCatchUp(0);
  updater_->AddSegmentToCatchUp(4096);
  updater_->MarkSegmentCaughtUp(0, 2);  // another layout version: ignored
  updater_->MarkSegmentCaughtUp(4096, 3);
  updater_->MarkRestoredEcFile();
  updater_->SendUpdateAndWait(true);
  std::vector<pbrpc::UpdateFileSizeRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& catchup = requests[0].ec_catchup_record();
  ASSERT_EQ(catchup.segment_offsets_to_catchup_size(), 1);
  EXPECT_EQ(catchup.segment_offsets_to_catchup(0), 0);
  ASSERT_EQ(catchup.catched_up_segment_offsets_size(), 1);
  EXPECT_EQ(catchup.catched_up_segment_offsets(0), 4096);
  EXPECT_EQ(catchup.file_layout_version(), 3);
  EXPECT_TRUE(requests[0].restored_ec_file());

  // Without a write capability nothing goes out and the update stays due.
  updater_->MarkModified();
  holder_.UpdateCredentials(Descriptor(pbrpc::FileAccessCapability::READ_ONLY));
  updater_->SendUpdateAndWait(true);
  EXPECT_EQ(Requests().size(), 1u);

  updater_->CloseAndWaitForPendingUpdate();
  updater_->SendUpdateAndWait(true);
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace norvane
