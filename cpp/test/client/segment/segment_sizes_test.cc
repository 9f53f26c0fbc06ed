// Size records of segments: the merge of the stripes' records and allocated bytes, and size
// initialisation at open with the repair of a stripe that missed a truncate.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/exceptions.h"
#include "client/cache/object_cache_io.h"
#include "client/io/storage_io_settings.h"
#include "client/segment/base_segment.h"
#include "client/segment/file_stripe.h"
#include "client/segment/striped_segment.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/doubles/service_double.h"

namespace norvane {
namespace testing {
namespace {

using Record = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// Without a device class the record carries no allocated size entry at all, and `allocated` is
// ignored. That differs from an entry with 0 bytes.
Record SizeRecord(int64_t size, int64_t epoch, std::optional<pbrpc::DeviceClass> device_class,
                  int64_t allocated) {
  Record record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  if (device_class.has_value()) {
    auto* entry = record.add_allocated_size_record();
    entry->set_device_class(*device_class);
    entry->set_allocated_size_in_bytes(allocated);
  }
  return record;
}

// The erasure-coded segment object of another layer builds on BaseSegment: the segment base
// lets it add its own data paths and keep the shared size handling.
class FakeCodedSegment : public BaseSegment {
 public:
  FakeCodedSegment(const BaseFileFactory& factory, const pbrpc::DistributionSchema& schema)
      : BaseSegment(factory, kSegmentFileId, 0, 0, 65536, 4096, 1, schema, true, nullptr,
                    [](int64_t, int32_t, const char*, const Range&) {}, nullptr) {}

  // Both flags are outputs that the caller reads afterwards, so they are set even though nothing
  // is initialised.
  void InitializeFileSize(int64_t, int64_t, bool, bool* wrong, bool* second) override {
    *wrong = false;
    *second = false;
  }
  void UpdateFileSizeFromStorage() override {}
  int64_t Read(int64_t, int64_t, int64_t, ReadResultView*, bool, IoCallback,
               AccessPattern) override {
    return 0;
  }
  void Write(int64_t, int64_t, int64_t, const char*, bool, bool, IoCallback, bool,
             AccessPattern) override {}
  int32_t Prefetch(int64_t, IoCallback) override { return 1; }
  void Sync() override {}
  void Flush() override {}
  void Truncate(int64_t, int64_t) override {}
  std::string GetHealth() override { return "OK"; }
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
  Range GetBlockAlignedRange(int64_t, int64_t) override { return Range(0, 0); }
  bool IsErasureCoded() override { return true; }
  void ValidateFileSize() override {}
};

class SegmentSizeRecordTest : public SegmentTest {
 protected:
  SegmentSizeRecordTest() : SegmentTest(MakeSetup()) {}
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.data_stripes = 2;
    setup.coding_stripes = 1;
    setup.replication_factor = 3;
    return setup;
  }
  // A replicated segment of the two data stripes.
  StripedSegment* Replicated() {
    // Works on a copy of the schema: the fixture's layout keeps its three stripes, and this
    // segment counts only the two data stripes as those it waits for.
    pbrpc::DistributionSchema schema = schema_;
    schema.set_code_stripe_count(0);
    StripedSegment* segment = Adopt(std::make_unique<StripedSegment>(
        *factory_, kSegmentFileId, 0, setup_.length, setup_.object_size, setup_.block_size, 3,
        schema, true, nullptr, [](int64_t, const char*, const Range&) {}));
    segment->file_size_sink(&sink_);
    return segment;
  }
  RecordingSizeSink sink_;
};

TEST_F(SegmentSizeRecordTest, AllocatedBytesAreTotalledOnceEveryStripeReported) {
  StripedSegment* segment = Replicated();
  segment->HandleNewFileSizeRecord(0, SizeRecord(100, 0, pbrpc::HDD, 100));
  segment->HandleNewFileSizeRecord(1, SizeRecord(100, 0, pbrpc::HDD, 0));
  // Stripe 1's first report had 0 allocated bytes and does not complete the total, so the second
  // record goes up without one. This report does: 100 + 300 = 400 bytes, and 3 replicas make 1200
  // physical bytes. The latest value of a stripe replaces its former one.
  segment->HandleNewFileSizeRecord(1, SizeRecord(200, 0, pbrpc::HDD, 300));
  const std::vector<Record> records = sink_.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].allocated_size_record_size(), 0);
  EXPECT_EQ(records[1].allocated_size_record_size(), 0);
  ASSERT_EQ(records[2].allocated_size_record_size(), 1);
  EXPECT_EQ(records[2].allocated_size_record(0).device_class(), pbrpc::HDD);
  EXPECT_EQ(records[2].allocated_size_record(0).allocated_size_in_bytes(), 400);
  EXPECT_EQ(records[2].allocated_size_record(0).physical_size_in_bytes(), 1200);
  EXPECT_EQ(segment->GetFileSizeRecord().logical_size_in_bytes(), 200);
}

TEST_F(SegmentSizeRecordTest, OlderRecordsStillTravelUp) {
  StripedSegment* segment = Replicated();
  segment->SetFileSizeRecord(SizeRecord(1000, 5, std::nullopt, 0));
  // Epoch 3 is older than 5, so the larger size does not win and the segment keeps 1000. The sink
  // still gets the record with its 2000 bytes; what to make of it is left to the receiver.
  segment->HandleNewFileSizeRecord(0, SizeRecord(2000, 3, std::nullopt, 0));
  EXPECT_EQ(segment->GetFileSizeRecord().logical_size_in_bytes(), 1000);
  EXPECT_EQ(segment->GetFileSizeRecord().truncate_epoch(), 5);
  ASSERT_EQ(sink_.Records().size(), 1u);
  EXPECT_EQ(sink_.Records()[0].logical_size_in_bytes(), 2000);
}

TEST_F(SegmentSizeRecordTest, CodingStripesCountPhysicalBytesOnly) {
  pbrpc::DistributionSchema schema = schema_;
  schema.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
  FakeCodedSegment* segment = Adopt(std::make_unique<FakeCodedSegment>(*factory_, schema));
  segment->file_size_sink(&sink_);
  EXPECT_TRUE(segment->IsErasureCoded());
  // Counts data and coding stripes together, 2 + 1.
  EXPECT_EQ(segment->GetNumStripes(), 3);
  segment->HandleNewFileSizeRecord(0, SizeRecord(100, 0, pbrpc::SSD, 100));
  segment->HandleNewFileSizeRecord(1, SizeRecord(100, 0, pbrpc::SSD, 100));
  // The coding stripe's size says nothing about the segment's size.
  segment->HandleNewCodingStripeFileSizeRecord(2, SizeRecord(999999, 7, pbrpc::HDD, 100));
  const std::vector<Record> records = sink_.Records();
  ASSERT_EQ(records.size(), 3u);
  const Record& last = records[2];
  // Size and epoch come from the data stripes alone. Taking over the coding stripe's 999999 at
  // epoch 7 would make the segment look both longer and more recently truncated.
  EXPECT_EQ(last.logical_size_in_bytes(), 100);
  EXPECT_EQ(last.truncate_epoch(), 0);
  ASSERT_EQ(last.allocated_size_record_size(), 2);
  EXPECT_EQ(last.allocated_size_record(0).device_class(), pbrpc::HDD);
  // Only the coding stripe lies on HDD, and its bytes hold no file data of their own. That class
  // therefore has a physical size but no allocated size.
  EXPECT_FALSE(last.allocated_size_record(0).has_allocated_size_in_bytes());
  EXPECT_EQ(last.allocated_size_record(0).physical_size_in_bytes(), 100);
  EXPECT_EQ(last.allocated_size_record(1).device_class(), pbrpc::SSD);
  EXPECT_EQ(last.allocated_size_record(1).allocated_size_in_bytes(), 200);
  // Physical equals allocated here because the fake passes a replication factor of 1 to its base;
  // the 3 of the setup is not used.
  EXPECT_EQ(last.allocated_size_record(1).physical_size_in_bytes(), 200);
  EXPECT_EQ(segment->GetFileSizeRecord().truncate_epoch(), 0);
}

class SizeInitialisationTest : public SegmentTest {
 protected:
  SizeInitialisationTest() : SegmentTest(MakeSetup()) {}
  static SegmentSetup MakeSetup() {
    SegmentSetup setup;
    setup.data_stripes = 2;
    // Objects alternate between the stripes, so each of the two objects written below lands on a
    // stripe of its own.
    setup.striping = pbrpc::DistributionSchema::OBJECT_LEVEL;
    return setup;
  }
  // A segment as an open makes it: sizes not known yet.
  StripedSegment* Opened(bool writeable) {
    // Unlike MakeSegment this does not mark the sizes as initialised: that state is where
    // InitializeFileSize starts.
    return Adopt(std::make_unique<StripedSegment>(
        *factory_, kSegmentFileId, 0, setup_.length, setup_.object_size, setup_.block_size, 1,
        schema_, writeable, nullptr, [](int64_t, const char*, const Range&) {}));
  }
  // Objects 0 and 1 (one per stripe) written whole: a segment of 128 KiB.
  void WriteTwoObjects() {
    StripedSegment* writer = MakeSegment();
    const std::string data = Pattern(2 * setup_.object_size, 'i');
    for (int64_t b = 0; b < 2; ++b) {
      writer->Write(b, 0, setup_.object_size, data.data() + b * setup_.object_size, true, false,
                    nullptr, false, AccessPattern::Sequential);
    }
    // Pushes data and sizes out to storage, which is where the segments opened later get their
    // sizes from.
    writer->Sync();
    // Kept so that a test can reach a single stripe and change it without the other.
    writer_ = writer;
  }
  StripedSegment* writer_ = nullptr;
};

TEST_F(SizeInitialisationTest, ConsistentStripesGiveTheSegmentSize) {
  WriteTwoObjects();
  StripedSegment* segment = Opened(true);
  LoggedMessages logged;
  // Both flags start as true, so the checks below fail unless the call really writes them.
  bool wrong = true;
  bool second = true;
  segment->InitializeFileSize(2 * setup_.object_size, 0, false, &wrong, &second);
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(second);
  EXPECT_EQ(segment->GetFileSizeRecord().logical_size_in_bytes(), 2 * setup_.object_size);
  for (const std::string& line : logged.Get()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("wrong size")));
}

TEST_F(SizeInitialisationTest, StripeBehindInTruncateEpochIsRepairedWhenWritable) {
  WriteTwoObjects();
  // Stripe 0 took a truncate to 0 that stripe 1 missed.
  writer_->stripes()[0]->GetObjectCacheIO()->Truncate(0, 2);
  // Drops the requests made so far, so that the truncates counted below come from the
  // initialisation alone.
  ForgetRequests();
  // The counters are shared by the whole process and may have moved in earlier tests, so only
  // differences are compared.
  const int64_t fixes = clientFileStripeSizeFixes.Get();
  const int64_t unfixed = clientFileStripeSizeUnfixed.Get();

  // The read-only open comes first because it must leave the mismatch in place. After the writable
  // open the stripes agree, and there would be nothing left to find.
  StripedSegment* read_only = Opened(false);
  bool wrong = false;
  bool second = true;
  read_only->InitializeFileSize(0, 2, true, &wrong, &second);
  EXPECT_TRUE(wrong);
  EXPECT_EQ(clientFileStripeSizeUnfixed.Get(), unfixed + 1);
  // Without write access the mismatch is reported and counted as unfixed, but nothing is sent to
  // the stripe.
  EXPECT_TRUE(Requests(1, osd::StorageService::kTruncateProcId).empty());

  StripedSegment* segment = Opened(true);
  LoggedMessages logged;
  // Reset because the read-only open left it true.
  wrong = false;
  segment->InitializeFileSize(0, 2, true, &wrong, &second);
  EXPECT_TRUE(wrong);
  EXPECT_EQ(clientFileStripeSizeFixes.Get(), fixes + 1);
  const auto truncates = Requests(1, osd::StorageService::kTruncateProcId);
  // One truncate brings stripe 1 to the state of stripe 0, size 0 at epoch 2. Without the epoch it
  // would still look like a stripe that missed the truncate.
  ASSERT_EQ(truncates.size(), 1u);
  EXPECT_EQ(truncates[0].truncate_request().new_file_size(), 0);
  EXPECT_EQ(truncates[0].truncate_request().truncate_epoch(), 2);
  const std::vector<std::string> lines = logged.GetWithLevels();
  EXPECT_THAT(lines, ::testing::Contains("E File vol:42 stripe 1 has wrong size."));
  EXPECT_THAT(lines, ::testing::Contains("E Fixed wrong stripe file size for file vol:42"));
}

TEST_F(SizeInitialisationTest, StorageFailuresAbortInitialisation) {
  StripedSegment* segment = Opened(true);
  // Only stripe 1 fails, with an I/O error on its size request. One stripe without an answer is
  // enough to give up, as the segment's size can't be told from the rest.
  NodeOf(1).Script(30004, osd::StorageService::kGetFileSizeProcId,
                   ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "disk gone"));
  bool wrong = true;
  bool second = true;
  EXPECT_THROW(segment->InitializeFileSize(0, 0, false, &wrong, &second), NorvaneException);
  // The flags keep the values set above: a caller must not read them as results after an
  // exception.
  EXPECT_TRUE(wrong);
  EXPECT_TRUE(second);
  // The failed call leaves the sizes unknown. They are declared known here, before the fixture
  // closes the segment.
  segment->MarkFileSizeInitialized();
}

}  // namespace
}  // namespace testing
}  // namespace norvane
