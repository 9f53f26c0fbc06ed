#include "client/ec/segment/coded_segment.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/settings/cache_constants.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/stripe_state.h"
#include "client/io/file_size_record.h"
#include "client/io/read_result.h"
#include "client/segment/file_stripe.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/constant_override.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Service = osd::StorageService;

constexpr int64_t kCodedObject = 64 * 1024;
constexpr int32_t kCodedBlock = 4096;

SegmentSetup CodedSetup(int32_t data, int32_t parity) {
  SegmentSetup setup;
  setup.data_stripes = data;
  setup.coding_stripes = parity;
  setup.coding = pbrpc::DistributionSchema::REED_SOLOMON;
  setup.object_size = kCodedObject;
  setup.block_size = kCodedBlock;
  setup.length = 3 * data * kCodedObject;
  setup.striping = pbrpc::DistributionSchema::BLOCK_LEVEL;
  return setup;
}

// The repair operations that come with other parts of the segment, scripted.
class ScriptedCodedSegment : public CodedSegment {
 public:
  using CodedSegment::CodedSegment;
  std::vector<std::string> calls;

 protected:
  void RestoreUnmutexed(std::vector<pbrpc::OSDWriteResponse>*) override {
    calls.push_back("restore");
  }
  void CatchUpUnmutexed(const std::vector<int32_t>&, bool) override { calls.push_back("catchup"); }
  void MaybeDoConsistencyCheckOnFirstAccess() override { calls.push_back("check"); }
};

// Counts the seconds slept by the retry waits instead of sleeping them.
class SleepCounter {
 public:
  SleepCounter() {
    previous_ = SetEcRetrySleeperForTesting([this] {
      ++seconds;
      if (on_sleep) on_sleep();
    });
  }
  ~SleepCounter() { SetEcRetrySleeperForTesting(previous_); }
  int seconds = 0;
  std::function<void()> on_sleep;

 private:
  EcRetrySleeper previous_;
};

class CodedSegmentTest : public SegmentTest {
 protected:
  explicit CodedSegmentTest(SegmentSetup setup = CodedSetup(4, 2)) : SegmentTest(setup) {}

  ScriptedCodedSegment* MakeCoded(bool writeable = true,
                                  CodedSegment::ObjectNoticeCallback notice = nullptr,
                                  CodedSegment::FileSizeRetriever retriever = nullptr) {
    return Adopt(std::make_unique<ScriptedCodedSegment>(
        "client-uuid", *factory_, nullptr, kSegmentFileId, setup_.start, setup_.length,
        setup_.object_size, setup_.block_size, 1, 5, 1, schema_, writeable, nullptr,
        std::move(notice), std::move(retriever)));
  }

  int32_t Stripes() const { return setup_.data_stripes + setup_.coding_stripes; }

  // The parity stripes' devices answer neither EC state nor size requests from now on.
  void TakeParityDevicesDown() {
    for (int32_t i = setup_.data_stripes; i < Stripes(); ++i) {
      Fail(i, Service::kGetEcStateProcId);
      Fail(i, Service::kGetFileSizeProcId);
    }
  }

  // Every call of `proc_id` on the stripe's device answers `error` from now on.
  void Fail(int32_t stripe, uint32_t proc_id, pbrpc::ErrorType error = pbrpc::INVALID_STATE) {
    DoubleOf(stripe).Script({proc_id, "", StorageFault::kAnswer, Response::Error(error, "down"), 0});
  }
  // Three of six stripes answer neither EC state nor lock calls: unreadable, and no lease.
  void SilenceThreeStripes() {
    for (int32_t i = 0; i < 3; ++i) {
      Fail(i, Service::kGetEcStateProcId);
      Fail(i, Service::kGetFileSizeProcId);
    }
  }
};

TEST_F(CodedSegmentTest, ConstructionFetchesNothingAndAnswersTheSmallOperations) {
  ForgetRequests();
  ScriptedCodedSegment* segment = MakeCoded();
  EXPECT_FALSE(segment->ec_state_holder()->IsInitialized());
  EXPECT_EQ(3, segment->ec_state_holder()->GetNumRows(setup_.length));
  EXPECT_TRUE(segment->IsErasureCoded());
  EXPECT_EQ(6, segment->GetNumStripes());
  for (const Range& asked : {Range(0, 1), Range(5000, 77), Range(setup_.length - 1, 1)}) {
    const Range lock = segment->GetLockRange(asked.Begin(), asked.size());
    EXPECT_EQ(0, lock.Begin());
    EXPECT_EQ(setup_.length, lock.size());
  }
  segment->UpdateFileSizeFromStorage();
  EXPECT_EQ(0, segment->GetFileSizeRecord().logical_size_in_bytes());
  for (int32_t i = 0; i < Stripes(); ++i) EXPECT_TRUE(Requests(i, Service::kGetEcStateProcId).empty());
}

TEST_F(CodedSegmentTest, ObjectLevelStripingNeedsTheFeatureSwitch) {
  schema_.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
  try {
    MakeCoded();
    ADD_FAILURE() << "an object-level segment was built";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ("EC with object level striping is not available yet", e.what());
  }
  objectLevelEc.Set(true);
  EXPECT_NO_THROW(MakeCoded());
  objectLevelEc.Set(false);
}

TEST_F(CodedSegmentTest, EmergencyReadingRefusesWritersAndTreatsStripesAsHealthy) {
  ScriptedCodedSegment* segment = MakeCoded(false);
  Fail(1, Service::kGetEcStateProcId, pbrpc::ENTITY_NOT_FOUND);
  segment->UpdateEcState();
  EXPECT_TRUE(segment->ec_state_holder()->IsStripeLost(1));
  segment->ResetEcStateForReading();
  for (int i = 0; i < Stripes(); ++i) EXPECT_TRUE(segment->ec_state_holder()->IsStripeHealthy(i));
  try {
    segment->SetWritable();
    ADD_FAILURE() << "a read-only segment became writeable";
  } catch (const NorvaneException& e) {
    EXPECT_THAT(e.what(), HasSubstr("File vol:42 is read-only and cannot be opened with write "
                                    "permissions"));
  }
  EXPECT_FALSE(segment->is_writeable());
}

TEST_F(CodedSegmentTest, ReadRequestsNameTheExpectedObjectCommitId) {
  ScriptedCodedSegment* segment = MakeCoded();
  segment->MarkSegmentAsNew();
  for (int i = 0; i < Stripes(); ++i) EXPECT_TRUE(segment->ec_state_holder()->IsStripeHealthy(i));
  segment->ec_state_holder()->ReflectWrite(2, 1, 7);
  ForgetRequests();
  // Object 1 of stripe 2 (row 1) is read through the stripe's cache.
  std::string out(10, 'x');
  ReadResultCollector collector(10, out.data());
  ReadResultView view(&collector, 0, 10);
  segment->stripes()[2]->GetObjectCacheIO()->Read(1, Range(0, 10), &view, true, 7, nullptr,
                                                  AccessPattern::Random);
  const std::vector<osd::StorageServiceRequest> reads = Requests(2, Service::kReadProcId);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(7, reads[0].read_request().read_ec_options().expected_object_commit_id());
}

TEST_F(CodedSegmentTest, EcStateComesFromEveryStripeButTheOnesJustCreated) {
  ScriptedCodedSegment* segment = MakeCoded();
  segment->stripes()[0]->GetBaseFile()->SetFileHasJustBeenCreated();
  Fail(3, Service::kGetEcStateProcId, pbrpc::ENTITY_NOT_FOUND);
  Fail(4, Service::kGetEcStateProcId, pbrpc::INVALID_STATE);
  ForgetRequests();
  segment->UpdateEcState();
  EXPECT_TRUE(Requests(0, Service::kGetEcStateProcId).empty());
  ASSERT_EQ(1u, Requests(1, Service::kGetEcStateProcId).size());
  EXPECT_TRUE(Requests(1, Service::kGetEcStateProcId)[0]
                  .get_ec_state_request()
                  .include_object_commit_ids());
  EcStateHolder* holder = segment->ec_state_holder();
  EXPECT_TRUE(holder->IsStripeHealthy(0));
  EXPECT_EQ(0, holder->GetStripeCommitIds()[0]);
  EXPECT_TRUE(holder->IsStripeLost(3));
  EXPECT_TRUE(holder->IsStripeUnknown(4));
  EXPECT_TRUE(holder->IsStripeHealthy(5));
}

TEST_F(CodedSegmentTest, InitialSizeGoesToTheRecordAndEveryStripe) {
  ScriptedCodedSegment* segment = MakeCoded();
  bool wrong = true;
  bool second = true;
  segment->InitializeFileSize(5 * kCodedBlock + 10, 3, true, &wrong, &second);
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(second);
  EXPECT_EQ(5 * kCodedBlock + 10, segment->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(3, segment->GetFileSizeRecord().truncate_epoch());
  // Block 5 lies on data stripe 1 as its second block.
  EXPECT_EQ(kCodedBlock + 10,
            segment->stripes()[1]->GetObjectCacheIO()->GetCurrentLocalFileSize().logical_size_in_bytes());
  EXPECT_EQ(3, segment->GetMinimumTruncateEpochForSanityCheck());
}

// Marks every stripe of `segment` HEALTHY at commit 1; one size answer per stripe, two blocks at
// truncate epoch 4.
std::vector<pbrpc::OSDWriteResponse> HealthyStripesOfTwoBlocks(CodedSegment* segment) {
  auto records = std::make_unique<std::vector<StripeState>>(6);
  for (StripeState& record : *records) {
    record.state = StripeState::HEALTHY;
    record.ec_state.set_commit_id(1);
  }
  segment->ec_state_holder()->Update(std::move(records));
  std::vector<pbrpc::OSDWriteResponse> sizes(6);
  for (pbrpc::OSDWriteResponse& size : sizes) {
    size.set_size_in_bytes(2 * kCodedBlock);
    size.set_truncate_epoch(4);
  }
  return sizes;
}

TEST_F(CodedSegmentTest, SizeAnswersOfALeaseMarkAStripeWithAnOlderTruncateEpoch) {
  LoggedMessages logs;
  ScriptedCodedSegment* segment = MakeCoded();
  std::vector<pbrpc::OSDWriteResponse> sizes = HealthyStripesOfTwoBlocks(segment);
  // Stripe 2 missed a truncate: it still holds more and an older epoch.
  sizes[2].set_size_in_bytes(3 * kCodedBlock);
  sizes[2].set_truncate_epoch(3);
  {
    const CodedSegment::SegmentSection section(segment);
    segment->ApplyFileSizeUpdates(sizes);
  }
  EXPECT_TRUE(segment->ec_state_holder()->IsStripeOutdated(2));
  EXPECT_THAT(logs.Get(), ::testing::Contains(
                              "Stripe 2 of file vol:42 has outdated truncate epoch 3 (expected: "
                              "4). Marked as empty and outdated. Scrub/Catchup required."));
  // The outdated stripe's cache got no size of its own, only its share of the segment's.
  EXPECT_EQ(4, segment->GetFileSizeRecord().truncate_epoch());
  // The segment size counts every HEALTHY data stripe's answer, the outdated one's included.
  EXPECT_EQ(8 * kCodedBlock + 2 * kCodedBlock + kCodedBlock,
            segment->GetFileSizeRecord().logical_size_in_bytes());
}

TEST_F(CodedSegmentTest, SizeAnswersOfHealthyStripesGiveTheSegmentTheirAllocatedSizes) {
  ScriptedCodedSegment* segment = MakeCoded();
  std::vector<pbrpc::OSDWriteResponse> sizes = HealthyStripesOfTwoBlocks(segment);
  for (int i = 0; i < 6; ++i) {
    sizes[i].set_allocated_size_in_bytes(1000 + i);
    sizes[i].set_device_class(pbrpc::SSD);
  }
  {
    const CodedSegment::SegmentSection section(segment);
    segment->ApplyFileSizeUpdates(sizes);
  }
  const auto record = segment->GetFileSizeRecord();
  EXPECT_EQ(8 * kCodedBlock, record.logical_size_in_bytes());
  // The data stripes' bytes are the file's allocated size; every stripe's count physically.
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), pbrpc::SSD);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 4006);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 6015);
  EXPECT_EQ(FileSizeRecordToOsdWriteResponse(record).allocated_size_in_bytes(), 4006);
}

TEST_F(CodedSegmentTest, WithALostDataStripeTheSizeComesFromMetadataOncePerLease) {
  int asked = 0;
  ScriptedCodedSegment* segment =
      MakeCoded(true, nullptr, [&asked](pbrpc::OSDWriteResponse* response) {
        ++asked;
        // Beyond the segment's end: clipped to its length.
        response->set_size_in_bytes(10 * kCodedBlock * 1000);
        response->set_truncate_epoch(2);
      });
  Fail(1, Service::kGetEcStateProcId, pbrpc::ENTITY_NOT_FOUND);
  Fail(1, Service::kGetFileSizeProcId, pbrpc::ENTITY_NOT_FOUND);
  const CodedSegment::SegmentSection section(segment);
  // Taking the lease applies its size answers once.
  EcLeaseReference reference = segment->EnsureWriteable();
  EXPECT_TRUE(segment->ec_state_holder()->IsStripeLost(1));
  EXPECT_EQ(1, asked);
  EXPECT_EQ(setup_.length, segment->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(2, segment->GetFileSizeRecord().truncate_epoch());
  // Under the same lease the metadata service is not asked again.
  segment->ApplyFileSizeUpdates(std::vector<pbrpc::OSDWriteResponse>(6));
  EXPECT_EQ(1, asked);
  EXPECT_THAT(segment->calls, ElementsAre("check"));
}

TEST_F(CodedSegmentTest, HealthReportOfASegmentWithAStripeOnAnUnavailableDevice) {
  ScriptedCodedSegment* segment = MakeCoded();
  Fail(3, Service::kGetEcStateProcId);
  ForgetRequests();
  const nlohmann::json report = segment->ToJson();
  // The report fetched the EC state first; a second report does not fetch again.
  EXPECT_EQ(1u, Requests(0, Service::kGetEcStateProcId).size());
  segment->ToJson();
  EXPECT_EQ(1u, Requests(0, Service::kGetEcStateProcId).size());
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("details", "redundancy", "segment_length",
                                "segment_start_offset", "status"));
  EXPECT_EQ("EC4+2", report["redundancy"]);
  EXPECT_EQ("OK", report["status"]);
  EXPECT_EQ(setup_.length, report["segment_length"]);
  EXPECT_THAT(report["details"].get<std::string>(),
              StartsWith("File is accessible, but some devices are unavailable. "));
  EXPECT_THAT(segment->GetHealth(), HasSubstr("\"details\""));
}

// ----- Waits.

TEST_F(CodedSegmentTest, RetryWaitsGrowByHalfInWholeSeconds) {
  SleepCounter sleeps;
  ecInitialRetryDelay.Set(2.5f);
  std::vector<int> waited;
  float delay = ecInitialRetryDelay.Get();
  for (int i = 0; i < 5; ++i) {
    const int before = sleeps.seconds;
    delay = WaitBeforeEcRetry("/p", true, delay);
    waited.push_back(sleeps.seconds - before);
  }
  ecInitialRetryDelay.Set(1.0f);
  EXPECT_THAT(waited, ElementsAre(2, 3, 5, 8, 12));
  // Never more than 60 seconds; a delay below one second sleeps nothing.
  EXPECT_FLOAT_EQ(60.0f, WaitBeforeEcRetry("/p", false, 59.0f));
  const int before = sleeps.seconds;
  EXPECT_FLOAT_EQ(0.75f, WaitBeforeEcRetry("/p", false, 0.5f));
  EXPECT_EQ(before, sleeps.seconds);
}

TEST_F(CodedSegmentTest, AnInterruptedWaitThrowsEintrAndRestoresTheGauge) {
  SleepCounter sleeps;
  const int64_t waiting = clientErasureCodingWaitingForDevices.Get();
  TestOperationContext context;
  sleeps.on_sleep = [&context] { context.Cancel(); };
  OperationContext::Set(&context);
  try {
    WaitBeforeEcRetry("vol:42", true, 5.0f);
    ADD_FAILURE() << "the wait ended normally";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.GetErrno());
    EXPECT_STREQ("Operation interrupted vol:42", e.what());
  }
  OperationContext::Clear();
  EXPECT_EQ(1, sleeps.seconds);
  EXPECT_EQ(waiting, clientErasureCodingWaitingForDevices.Get());
}

TEST(EcRetryLimitTest, OnlyInteractiveThreadsGiveUp) {
  struct Case {
    RpcRetryMode mode;
    int32_t attempt;
    bool full;
    bool quota;
    int32_t read_limit;
    int32_t write_back_limit;
  };
  const Case cases[] = {
      {kRpcRetryInteractive, 3, false, false, 9999, 9999},
      {kRpcRetryInteractive, 4, false, false, EIO, EIO},
      {kRpcRetryForever, 100, true, true, 9999, 9999},
      {kRpcRetryForeverUnlessFull, 1, true, false, 9999, ENOSPC},
      {kRpcRetryForeverUnlessFull, 1, true, true, 9999, EDQUOT},
      {kRpcRetryMaintenance, 50, false, false, 9999, 9999},
  };
  for (const Case& c : cases) {
    ScopedRpcRetryMode mode(c.mode, true);
    EXPECT_EQ(c.read_limit, GetEcRetryLimit(c.attempt)) << c.mode << " " << c.attempt;
    EXPECT_EQ(c.write_back_limit, GetEcWriteBackRetryLimit(c.attempt, c.full, c.quota))
        << c.mode << " " << c.attempt;
  }
}

// ----- Gates.

TEST_F(CodedSegmentTest, AnUnreadableSegmentOfAReadOnlyFileFailsAtOnce) {
  SleepCounter sleeps;
  ScriptedCodedSegment* segment = MakeCoded(false);
  for (int i = 0; i < 3; ++i) Fail(i, Service::kGetEcStateProcId);
  const CodedSegment::SegmentSection section(segment);
  try {
    segment->EnsureReadable(false);
    ADD_FAILURE() << "an unreadable segment was read";
  } catch (const EcErrorException& e) {
    EXPECT_STREQ("File was opened read-only", e.what());
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
  }
  EXPECT_EQ(0, sleeps.seconds);
}

TEST_F(CodedSegmentTest, AnInteractiveWriterGivesUpOnTheFourthCheck) {
  SleepCounter sleeps;
  LoggedMessages logs;
  ScriptedCodedSegment* segment = MakeCoded(true);
  // Both parity devices are down: the lease is taken on the data stripes, but a write needs one
  // parity stripe besides.
  TakeParityDevicesDown();
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  const CodedSegment::SegmentSection section(segment);
  try {
    segment->EnsureWriteable();
    ADD_FAILURE() << "the segment became writeable";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_THAT(e.what(),
                StartsWith("Not enough data devices available for writing on file vol:42 "));
  } catch (const NorvaneException& e) {
    ADD_FAILURE() << e.what();
  }
  std::vector<std::string> blocked;
  for (const std::string& line : logs.Get()) {
    if (line.find("is blocked") != std::string::npos) blocked.push_back(line);
  }
  ASSERT_EQ(3u, blocked.size());
  EXPECT_THAT(blocked[0], HasSubstr("EnsureWriteable for file vol:42#0 is blocked waiting for "
                                    "enough available devices. Retrying in 1 seconds."));
  EXPECT_THAT(blocked[1], HasSubstr("Retrying in 1 seconds."));
  EXPECT_THAT(blocked[2], HasSubstr("Retrying in 2 seconds."));
  EXPECT_EQ(4, sleeps.seconds);
}

// A writer that may wait for good waits while both parity devices are down and goes on, saying
// so, once they answer again.
TEST_F(CodedSegmentTest, AForeverWriterIsUnblockedWhenTheDevicesComeBack) {
  SleepCounter sleeps;
  LoggedMessages logs;
  ScriptedCodedSegment* segment = MakeCoded(true);
  TakeParityDevicesDown();
  // Back during the sixth second of waiting: past the attempts an interactive writer gets.
  sleeps.on_sleep = [&] {
    if (sleeps.seconds != 6) return;
    for (int32_t i = setup_.data_stripes; i < Stripes(); ++i) DoubleOf(i).ClearScripts();
  };
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  const CodedSegment::SegmentSection section(segment);
  try {
    EcLeaseReference lease = segment->EnsureWriteable();
  } catch (const NorvaneException& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_GE(sleeps.seconds, 6);
  std::vector<std::string> blocked;
  std::vector<std::string> unblocked;
  for (const std::string& line : logs.Get()) {
    if (line.find("EnsureWriteable for file vol:42#0 is blocked") != std::string::npos) {
      blocked.push_back(line);
    }
    if (line.find("File vol:42#0 is unblocked.") != std::string::npos) unblocked.push_back(line);
  }
  EXPECT_GE(blocked.size(), 4u);
  EXPECT_EQ(1u, unblocked.size());
}

// A read of a writeable segment that too few devices answer first tries to repair it, which takes
// the lease. Failing fast, neither the repair nor the lease waits, whatever the thread's mode; a
// lease that cannot be taken lets the gate go on to its own end.
TEST_F(CodedSegmentTest, AReadOfAWriteableSegmentEndsByTheGatesRulesWhenTheRepairCannotTakeTheLease) {
  struct Case {
    const char* name;
    RpcRetryMode mode;
    bool fail_fast;
    int32_t error;
    const char* message;
    int sleeps;
  };
  const Case cases[] = {
      {"waiting, interactive", kRpcRetryInteractive, false, EIO,
       "Not enough data devices available for reading on file vol:42 ", 4},
      {"failing fast, interactive", kRpcRetryInteractive, true, pbrpc::POSIX_ERROR_NONE,
       "EnsureReadable for file vol:42#0 is blocked waiting for enough available devices. "
       "Retrying in 1 seconds. ",
       0},
      {"failing fast, forever", kRpcRetryForever, true, pbrpc::POSIX_ERROR_NONE,
       "EnsureReadable for file vol:42#0 is blocked waiting for enough available devices. "
       "Retrying in 1 seconds. ",
       0},
  };
  // The interactive lease gives up after its first round of lock calls.
  ConstantOverride<int> lease_wait(&ecInteractiveTimeToWaitS, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepCounter sleeps;
    LoggedMessages logs;
    ScriptedCodedSegment* segment = MakeCoded(true);
    // Three of six stripes answer neither EC state nor lock calls: unreadable, and no lease.
    for (int32_t i = 0; i < 3; ++i) {
      Fail(i, Service::kGetEcStateProcId);
      Fail(i, Service::kGetFileSizeProcId);
    }
    const int64_t waiting = clientErasureCodingWaitingForDevices.Get();
    ScopedRpcRetryMode mode(c.mode, true);
    {
      const CodedSegment::SegmentSection section(segment);
      try {
        segment->EnsureReadable(c.fail_fast);
        ADD_FAILURE() << "the segment became readable";
      } catch (const EcErrorException& e) {
        EXPECT_EQ(c.error, e.GetErrno());
        EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
        EXPECT_THAT(e.what(), StartsWith(c.message));
      } catch (const NorvaneException& e) {
        ADD_FAILURE() << "not the gate's own failure: " << e.what();
      }
    }
    EXPECT_EQ(c.sleeps, sleeps.seconds);
    EXPECT_EQ(waiting, clientErasureCodingWaitingForDevices.Get());
    EXPECT_FALSE(segment->ec_lease_holder()->IsLeaseValid());
    EXPECT_TRUE(segment->calls.empty()) << "repaired without a lease";
    bool repair_logged = false;
    for (const std::string& line : logs.Get()) {
      if (line.find("Cannot repair file vol:42 for read: ") != std::string::npos) {
        repair_logged = true;
      }
    }
    EXPECT_TRUE(repair_logged);
  }
}

// A reader that retries for ever (the NFS gateway's mode) waits at the gate, and in its repair
// for the lease, only until the deadline it is given, the request's: then it answers "later",
// every lock given back.
TEST_F(CodedSegmentTest, AReadersGateWaitsForTheDevicesOnlyUntilTheRequestsDeadline) {
  SleepCounter sleeps;
  ScriptedCodedSegment* segment = MakeCoded(true);
  SilenceThreeStripes();
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  const int64_t deadline_ms = start_ms + 1500;
  {
    const CodedSegment::SegmentSection section(segment);
    EXPECT_THROW(segment->EnsureReadable(false, deadline_ms), RequestDeadlineExceededException);
  }
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_GE(end_ms, deadline_ms);
  // The lease's waits are of a second at most, cut at the deadline; the round after the last
  // wait is not started.
  EXPECT_LT(end_ms, deadline_ms + 1000);
  EXPECT_FALSE(segment->ec_lease_holder()->IsLeaseValid());
}

// A writer's gate waits for the lease the same way, and answers "later" at the write's deadline
// without having written anything. Its work goes on in the background, not cut by the deadline:
// once the devices answer again, the write sent again passes the gate and is written.
TEST_F(CodedSegmentTest, AWritersGateWaitsForTheDevicesOnlyUntilTheRequestsDeadline) {
  ScriptedCodedSegment* segment = MakeCoded(true);
  SilenceThreeStripes();
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  const int64_t deadline_ms = start_ms + 1500;
  const std::string data(4096, 'w');
  bool called_back = false;
  {
    const ScopedRequestDeadline deadline(deadline_ms);
    EXPECT_THROW(segment->Write(
                     0, 0, 4096, data.data(), false, false,
                     [&called_back](int64_t) { called_back = true; }, false, AccessPattern::Random),
                 RequestDeadlineExceededException);
  }
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_GE(end_ms, deadline_ms);
  EXPECT_LT(end_ms, deadline_ms + 1000);
  EXPECT_FALSE(called_back);
  EXPECT_FALSE(segment->coding_row_manager()->HasRows());

  for (int32_t i = 0; i < 3; ++i) DoubleOf(i).ClearScripts();
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    segment->Write(
        0, 0, 4096, data.data(), false, false, [&called_back](int64_t) { called_back = true; },
        false, AccessPattern::Random);
  }
  EXPECT_TRUE(called_back);
  EXPECT_TRUE(segment->ec_lease_holder()->IsLeaseValid());
}

// A reader whose gate has work to do waits for another operation's section (a writer that waits
// for its devices in it) only until its request's deadline; the section it gave up on holds back
// nothing once it ends, not even the call-outs that wait while a section waits.
TEST_F(CodedSegmentTest, AReaderWaitsForAnotherOperationsSectionOnlyUntilItsDeadline) {
  ScriptedCodedSegment* segment = MakeCoded(true);
  std::optional<CodedSegment::SegmentSection> other;
  other.emplace(segment);
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  const int64_t deadline_ms = start_ms + 200;
  bool gave_up = false;
  std::thread reader([&] {
    try {
      segment->PassReadGate(false, deadline_ms);
    } catch (const RequestDeadlineExceededException& e) {
      gave_up = true;
      EXPECT_THAT(e.what(), HasSubstr("the segment vol:42#0 that another operation works on"));
    }
  });
  reader.join();
  EXPECT_TRUE(gave_up);
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs(), deadline_ms);
  other.reset();
  segment->UpdateEcState();
  segment->PassReadGate(false, GetClock()->GetSteadyCoarseTimeMs() + 60000);
  EXPECT_TRUE(segment->ec_state_holder()->CanRead());
}

// A 6+3 segment: an object notice for row 2 reports the row's data objects 12 to 17.
class WideCodedSegmentTest : public CodedSegmentTest {
 protected:
  WideCodedSegmentTest() : CodedSegmentTest(CodedSetup(6, 3)) {}
};

TEST_F(WideCodedSegmentTest, AnObjectNoticeNamesEveryDataObjectOfTheRow) {
  std::vector<int64_t> notices;
  ScriptedCodedSegment* segment =
      MakeCoded(true, [&notices](int64_t object) { notices.push_back(object); });
  segment->MarkSegmentAsNew();
  // Object 2 of stripe 4 is cached (clean), then dropped as idle.
  ObjectCacheIO* cache = segment->stripes()[4]->GetObjectCacheIO();
  std::string out(10, 'x');
  ReadResultCollector collector(10, out.data());
  ReadResultView view(&collector, 0, 10);
  cache->Read(2, Range(0, 10), &view, false, 0, nullptr, AccessPattern::Sequential);
  const int previous = cacheCleanupIntervalS.Get();
  cacheCleanupIntervalS.Set(0);
  while (notices.empty()) cache->EvictIdleObjects();
  cacheCleanupIntervalS.Set(previous);
  EXPECT_THAT(notices, ElementsAre(12, 13, 14, 15, 16, 17));
}

}  // namespace
}  // namespace testing
}  // namespace norvane
