#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/ec/segment/coded_segment.h"
#include "client/file/file_size_updater.h"
#include "client/file/plain_file.h"
#include "client/io/read_result.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "test/client/ec/rows/coding_row_fixture.h"
#include "test/client/log/logged_messages.h"
#include "testing/doubles/metadata_double.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads of a 4+2 BLOCK_LEVEL coded segment whose row 0 the coding rows have written.
class CodedSegmentReadTest : public CodingRowFixture {
 protected:
  CodedSegmentReadTest() {
    previous_sleeper_ = SetEcRetrySleeperForTesting([this] { ++slept_; });
    data_.resize(2 * 4 * kBlockSize + 300);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('a' + (i * 7) % 26);
    StoreRowBytes(data_);
    coded_ = Adopt(std::make_unique<CodedSegment>(
        "", *factory_, nullptr, kSegmentFileId, setup_.start, setup_.length, setup_.object_size,
        setup_.block_size, 1, 5, 1, schema_, false, nullptr, nullptr, nullptr));
    bool wrong = false;
    bool second = false;
    coded_->InitializeFileSize(static_cast<int64_t>(data_.size()), 0, false, &wrong, &second);
  }
  ~CodedSegmentReadTest() override { SetEcRetrySleeperForTesting(previous_sleeper_); }

  // Reads `size` bytes from `begin` of segment object 0.
  std::string ReadBytes(int64_t begin, int64_t size, int64_t* count) {
    std::string out(static_cast<size_t>(size), 'x');
    ReadResultCollector collector(size, out.data());
    ReadResultView view(&collector, 0, size);
    *count = coded_->Read(0, begin, size, &view, false, nullptr, AccessPattern::Sequential);
    return out;
  }

  void FailReads(int32_t stripe, pbrpc::ErrorType error, int times) {
    Script(stripe, error, times, osd::StorageService::kReadProcId);
  }

  std::string data_;
  CodedSegment* coded_ = nullptr;
  int slept_ = 0;
  EcRetrySleeper previous_sleeper_;
};

TEST_F(CodedSegmentReadTest, BytesBeyondTheKnownSizeAreZeros) {
  const int64_t size = static_cast<int64_t>(data_.size());
  int64_t count = 0;
  const std::string out = ReadBytes(size - 40, 100, &count);
  EXPECT_EQ(40, count);
  EXPECT_EQ(data_.substr(data_.size() - 40), out.substr(0, 40));
  EXPECT_EQ(std::string(60, '\0'), out.substr(40));
  // At the end nothing is read at all.
  ForgetRequests();
  EXPECT_EQ(std::string(10, '\0'), ReadBytes(size, 10, &count));
  EXPECT_EQ(0, count);
  for (int s = 0; s < 6; ++s) EXPECT_TRUE(Requests(s, osd::StorageService::kReadProcId).empty());
}

TEST_F(CodedSegmentReadTest, AFailingStripeIsMarkedAndItsPieceRebuilt) {
  LoggedMessages logs;
  FailReads(1, pbrpc::DEVICE_IO_ERROR, 1);
  int64_t count = 0;
  const std::string out = ReadBytes(0, static_cast<int64_t>(data_.size()), &count);
  EXPECT_EQ(static_cast<int64_t>(data_.size()), count);
  EXPECT_TRUE(out == data_);
  EXPECT_TRUE(coded_->ec_state_holder()->IsStripeOutdated(1));
  bool logged = false;
  for (const std::string& line : logs.Get()) {
    if (line.find("Failed to read file vol:42 with error: ") == 0 &&
        line.size() >= 26 && line.substr(line.size() - 26) == "Stripe needs to be rebuilt") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(CodedSegmentReadTest, ALostDataStripeIsReadThroughItsCodingRow) {
  store_->LoseData(Device(2), StripeFileId(2));
  coded_->UpdateEcState();
  ASSERT_TRUE(coded_->ec_state_holder()->IsStripeLost(2));
  int64_t count = 0;
  // Blocks 1 to 3 of the first block row: data stripes 1, 2 and 3.
  const std::string out = ReadBytes(kBlockSize + 100, 2 * kBlockSize, &count);
  EXPECT_EQ(2 * kBlockSize, count);
  EXPECT_TRUE(out == data_.substr(kBlockSize + 100, 2 * kBlockSize));
}

TEST_F(CodedSegmentReadTest, FileSizesAndStatesComeFromEveryStripe) {
  coded_->stripes()[5]->GetBaseFile()->SetFileHasJustBeenCreated();
  Script(3, pbrpc::ENTITY_NOT_FOUND, 1, osd::StorageService::kGetFileSizeProcId);
  Script(4, pbrpc::INVALID_STATE, 1, osd::StorageService::kGetFileSizeProcId);
  ForgetRequests();
  std::vector<pbrpc::OSDWriteResponse> sizes;
  std::vector<bool> ungraceful;
  coded_->RetrieveFileSizeAndEcStateFromStorage(&sizes, &ungraceful);
  ASSERT_EQ(6u, sizes.size());
  EXPECT_EQ(std::vector<bool>(6, false), ungraceful);
  EcStateHolder* holder = coded_->ec_state_holder();
  for (int s = 0; s < 3; ++s) {
    EXPECT_TRUE(holder->IsStripeHealthy(s)) << s;
    // Two whole block rows and 300 bytes: data stripe 0 holds the third row's first block.
    EXPECT_EQ(s == 0 ? 2 * kBlockSize + 300 : 2 * kBlockSize, sizes[s].size_in_bytes()) << s;
  }
  EXPECT_TRUE(holder->IsStripeLost(3));
  EXPECT_TRUE(holder->IsStripeUnknown(4));
  EXPECT_TRUE(holder->IsStripeHealthy(5));
  EXPECT_TRUE(Requests(5, osd::StorageService::kGetFileSizeProcId).empty());
}

TEST_F(CodedSegmentReadTest, APrefetchCoversTheRestOfItsCodingRow) {
  Completion done;
  EXPECT_EQ(3, coded_->Prefetch(5, done.Callback()));
  done.Wait();
  EXPECT_EQ(1u, done.calls());
}

TEST_F(CodedSegmentReadTest, AnInteractiveReaderGivesUpAfterFourAttempts) {
  for (int s = 0; s < 6; ++s) FailReads(s, pbrpc::INVALID_STATE, 0);
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  try {
    int64_t count = 0;
    ReadBytes(0, 100, &count);
    ADD_FAILURE() << "the read succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_THAT(e.what(), StartsWith("Giving up to read file vol:42 after 4 failed attempts. "));
  }
  EXPECT_EQ(4, slept_);
}

// A reader that retries for ever (the NFS gateway's mode) waits for the devices only until the
// deadline of the request it serves: there it answers "later", and once the devices are back
// the request sent again reads the data.
TEST_F(CodedSegmentReadTest, AReadThatCannotBeServedAnswersLaterAtItsRequestsDeadline) {
  for (int s = 0; s < 6; ++s) FailReads(s, pbrpc::INVALID_STATE, 0);
  UseFakeClock();
  int64_t now_ms = 1000000;
  SetFakeTimeMs(now_ms);
  SetEcRetrySleeperForTesting([this, &now_ms] {
    ++slept_;
    now_ms += 1000;
    SetFakeTimeMs(now_ms);
  });
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  {
    const ScopedRequestDeadline deadline(1000000 + 5500);
    int64_t count = 0;
    EXPECT_THROW(ReadBytes(0, 100, &count), RequestDeadlineExceededException);
  }
  // Six waits of a second: the sixth ends past the deadline, and no attempt follows it.
  EXPECT_EQ(6, slept_);
  for (int s = 0; s < 6; ++s) DoubleOf(s).ClearScripts();
  {
    const ScopedRequestDeadline deadline(now_ms + 5500);
    int64_t count = 0;
    const std::string out = ReadBytes(0, 100, &count);
    EXPECT_EQ(100, count);
    EXPECT_EQ(data_.substr(0, 100), out);
  }
  UseRealClock();
}

// An attempt is not cut at the deadline, so one that would end past it if it took as long as
// the last one did is not started: the read answers "later" by its deadline, not an attempt
// after it.
TEST_F(CodedSegmentReadTest, AnAttemptThatTheTimeLeftCannotHoldIsNotStarted) {
  for (int s = 1; s < 6; ++s) FailReads(s, pbrpc::INVALID_STATE, 0);
  UseFakeClock();
  constexpr int64_t kStartMs = 1000000;
  std::atomic<int64_t> now_ms{kStartMs};
  SetFakeTimeMs(now_ms.load());
  SetEcRetrySleeperForTesting([this, &now_ms] {
    ++slept_;
    SetFakeTimeMs(now_ms += 1000);
  });
  // Every read of stripe 0 fails after 350 ms; an attempt reads it twice (the piece, then the
  // row for its decode).
  NodeOf(0).ScriptRewrite(
      osd::StorageService::kInterfaceId, osd::StorageService::kReadProcId,
      [&now_ms](const RecordedRequest&, Response* answer) {
        SetFakeTimeMs(now_ms += 350);
        *answer = Response::Error(pbrpc::INVALID_STATE, "slow");
      },
      0);
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  {
    // Attempts at 0 and 1.7 s, each over at 0.7 s and 2.4 s; after the wait that ends at 3.4 s
    // an attempt would end at 4.1 s.
    const ScopedRequestDeadline deadline(kStartMs + 4000);
    int64_t count = 0;
    EXPECT_THROW(ReadBytes(0, 100, &count), RequestDeadlineExceededException);
  }
  EXPECT_LE(now_ms.load(), kStartMs + 4000);
  EXPECT_EQ(2, slept_);
  NodeOf(0).ClearScripts();
  UseRealClock();
}

}  // namespace
}  // namespace testing

namespace {

using ::testing::HasSubstr;
using testing::CodingRowFixture;
using testing::kBlockSize;

// An erasure-coded file opened read-only through the plain file and its coded segments.
class CodedFileTest : public CodingRowFixture {
 protected:
  CodedFileTest() {
    mrc_node_.AddService(std::make_shared<testing::MetadataDouble>());
    mrc_channels_.AddTarget("volume:vol", &mrc_node_);
    updater_ = std::make_unique<FileSizeUpdater>(
        &mrc_, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    updater_->SetCredentialsHolder(&credentials());
  }
  ~CodedFileTest() override {
    if (file_ != nullptr) file_->Close();
    file_.reset();
    updater_->CloseAndWaitForPendingUpdate();
  }

  CredentialsHolder& credentials() { return testing::SegmentTest::holder_; }

  pbrpc::openResponse Response(int64_t size) {
    pbrpc::openResponse response;
    *response.mutable_file_storage_descriptor() = Descriptor(1);
    *response.mutable_file_storage_descriptor()->mutable_on_disk_format() = format_;
    *response.mutable_file_storage_descriptor()->mutable_distribution() = schema_;
    response.mutable_stat()->mutable_posix_attrs()->set_size(size);
    return response;
  }

  testing::ServiceNode mrc_node_{"volume:vol"};
  testing::InProcessRpcChannelFactory mrc_channels_{"coded_file_test"};
  pbrpc::MRCService mrc_{mrc_channels_.CreateChannel({"volume:vol"}).release()};
  std::unique_ptr<FileSizeUpdater> updater_;
  std::unique_ptr<PlainFile> file_;
};

TEST_F(CodedFileTest, AnErasureCodedFileOpensAndReadsEndToEnd) {
  std::string data(3 * 4 * kBlockSize + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 5) % 26);
  StoreRowBytes(data);
  const int64_t size = static_cast<int64_t>(data.size());
  const pbrpc::openResponse response = Response(size);
  credentials().UpdateCredentials(response.file_storage_descriptor());
  file_ = std::make_unique<PlainFile>(&mrc_, &osd_factory_, &credentials(), updater_.get(), nullptr,
                                      nullptr, false, 1, false, [](const char*, const Range&) {});
  file_->Reconfigure(response);
  file_->OpenFile(O_RDONLY, response, false, {}, false, {});
  ASSERT_TRUE(file_->IsErasureCoded());
  std::string out(static_cast<size_t>(size), 'x');
  ReadResultCollector collector(size, out.data());
  ReadResultView view(&collector, 0, size);
  EXPECT_EQ(size, file_->Read(&view, Range(0, size), false, {}, 0));
  EXPECT_TRUE(out == data);

  std::string health;
  ASSERT_TRUE(file_->GetClientXattr("norvane.health", &health));
  EXPECT_THAT(health, HasSubstr("\"redundancy\": \"EC4+2\""));
  EXPECT_THAT(health, HasSubstr("\"status\": \"OK\""));
  std::string state;
  ASSERT_TRUE(file_->GetClientXattr("norvane.ec_state", &state));
  EXPECT_THAT(state, HasSubstr("\"0\": {"));
}

}  // namespace
}  // namespace norvane
