/*
 * Checks the size arithmetic of a FileStripe and the way it hands size records to its segment.
 * Segment sizes are turned into stripe sizes and back for data and coding stripes. Records given
 * to a stripe come out in a recording sink, converted for data stripes and unchanged for coding
 * stripes.
 */
#include "client/segment/file_stripe.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "client/segment/base_file.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {
namespace {

// The object size given to each stripe, and with it the unit in which a segment is spread over the
// data stripes.
constexpr int64_t kM = 1048576;

// The segment side of a stripe: keeps what reaches it, with the source.
class RecordingSegmentSink : public FileSizeSinkWithSource {
 public:
  struct Entry {
    // Tells which of the two entries of the sink the record came through.
    bool coding;
    int64_t source;
    pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  };
  void MarkModified() override { ++modified; }
  void HandleNewFileSizeRecord(int64_t source,
                               const pbrpc::UpdateFileSizeRequest_FileSizeRecord& r) override {
    entries.push_back({false, source, r});
  }
  void HandleNewCodingStripeFileSizeRecord(
      int64_t stripe, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& r) override {
    entries.push_back({true, stripe, r});
  }
  int modified = 0;
  std::vector<Entry> entries;
};

// Stripe numbers from `data_stripes` up are coding stripes, so Stripe(4, 4, ...) is the first of
// them. The sink is not owned and must outlive the stripe.
FileStripe Stripe(int32_t stripe_no, int64_t data_stripes, RecordingSegmentSink* sink) {
  return FileStripe(stripe_no, data_stripes, kM, nullptr, sink, nullptr, nullptr, nullptr);
}

TEST(FileStripeSizesTest, StripeSizesOfASegment) {
  RecordingSegmentSink sink;
  struct Case {
    int64_t segment_size;
    std::vector<int64_t> stripe_sizes;  // data stripes 0..3, then a coding stripe
  };
  // In 9.5 MiB the units 0 to 9 go round the four stripes. Stripe 0 holds units 0, 4 and 8, so 3
  // MiB; stripe 1 holds 1, 5 and half of 9, so 2.5 MiB. The coding stripe has a whole unit for
  // each started row, hence 1 MiB for a segment of only 100 bytes.
  const Case cases[] = {
      {9 * kM + kM / 2, {3 * kM, 2 * kM + kM / 2, 2 * kM, 2 * kM, 3 * kM}},
      {8 * kM, {2 * kM, 2 * kM, 2 * kM, 2 * kM, 2 * kM}},
      {0, {0, 0, 0, 0, 0}},
      {100, {100, 0, 0, 0, kM}},
  };
  for (const Case& c : cases) {
    for (int32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(Stripe(i, 4, &sink).GetStripeSize(c.segment_size), c.stripe_sizes[i])
          << "segment " << c.segment_size << " stripe " << i;
    }
  }
}

TEST(FileStripeSizesTest, SegmentSizeAtWhichADataStripeEnds) {
  RecordingSegmentSink sink;
  const FileStripe stripe1 = Stripe(1, 4, &sink);
  // The stripe's third unit is unit 2 * 4 + 1 = 9 of the segment, and half of it is used: 9.5 MiB.
  EXPECT_EQ(stripe1.GetSegmentSize(2 * kM + kM / 2), 9 * kM + kM / 2);
  // The stripe ends with its second unit, number 5, so the segment ends at 6 MiB. Counting an
  // empty third unit would give 9 MiB.
  EXPECT_EQ(stripe1.GetSegmentSize(2 * kM), 6 * kM);  // a full last unit
  // An empty stripe maps to 0, not to the 1 MiB at which its first unit starts.
  EXPECT_EQ(stripe1.GetSegmentSize(0), 0);
  // Without striping both conversions are the identity.
  const FileStripe single = Stripe(0, 1, &sink);
  for (int64_t size : {int64_t{1}, kM - 1, kM, 5 * kM + 7}) {
    EXPECT_EQ(single.GetSegmentSize(size), size);
    EXPECT_EQ(single.GetStripeSize(size), size);
  }
}

TEST(FileStripeSizesTest, RecordsReachTheSegmentInSegmentCoordinates) {
  RecordingSegmentSink sink;
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(2 * kM + kM / 2);
  record.set_truncate_epoch(3);
  auto* allocated = record.add_allocated_size_record();
  allocated->set_allocated_size_in_bytes(4096);

  Stripe(1, 4, &sink).HandleNewFileSizeRecord(record);
  Stripe(4, 4, &sink).HandleNewFileSizeRecord(record);
  Stripe(2, 4, &sink).MarkModified();

  ASSERT_EQ(sink.entries.size(), 2u);
  EXPECT_FALSE(sink.entries[0].coding);
  EXPECT_EQ(sink.entries[0].source, 1);
  EXPECT_EQ(sink.entries[0].record.logical_size_in_bytes(), 9 * kM + kM / 2);
  // Only the logical size is converted; the epoch and the allocated sizes must survive.
  EXPECT_EQ(sink.entries[0].record.truncate_epoch(), 3);
  EXPECT_EQ(sink.entries[0].record.allocated_size_record_size(), 1);
  // A coding stripe's record goes unchanged through the coding-stripe entry.
  EXPECT_TRUE(sink.entries[1].coding);
  EXPECT_EQ(sink.entries[1].source, 4);
  EXPECT_EQ(sink.entries[1].record.logical_size_in_bytes(), 2 * kM + kM / 2);
  EXPECT_EQ(sink.modified, 1);
}

}  // namespace
}  // namespace norvane
