/*
 * Drives a StreamProgressTracker with hand-picked ranges and times and checks what it reports
 * about a reader. RecordAccess moves the position and marks bytes in rings of blocks, a fine ring
 * nearest the position and a coarser one behind it. SumMarked then counts the marked bytes of a
 * range, and the rate query derives two speeds from the times and access ids of the recorded
 * reads. Times are passed in as plain nanosecond numbers, so the expected rates are exact and no
 * clock is involved.
 */
#include "client/readahead/stream_progress_tracker.h"

#include <sstream>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"

namespace norvane {
namespace {

constexpr int64_t kTrackerMiB = 1048576;
constexpr int64_t kPiece = 65536;

// Each pair holds the base-2 logarithms of the number of blocks and of the block size, coarse ring
// first: {4, 20} is 16 blocks of 1 MiB, {6, 16} is 64 blocks of 64 KiB.
const std::vector<HistoryTrackerConfig> kRings = {{4, 20}, {6, 16}};

TEST(StreamProgressTrackerTest, RingsCoverTheirBlocksButOne) {
  StreamProgressTracker tracker(0, kRings);
  // One block of each ring is not counted: 15 x 1048576 = 15728640 and 63 x 65536 = 4128768.
  EXPECT_EQ(tracker.total_coverage(), 15728640 + 4128768);
  EXPECT_EQ(tracker.total_coverage(), 19857408);
  // Block sizes must shrink from ring to ring, so the reversed order and two equal sizes are both
  // refused.
  EXPECT_THROW(StreamProgressTracker(0, {{6, 16}, {4, 20}}), NorvaneException);
  EXPECT_THROW(StreamProgressTracker(0, {{6, 16}, {4, 16}}), NorvaneException);
  EXPECT_THROW(StreamProgressTracker(-1, kRings), NorvaneException);
}

TEST(StreamProgressTrackerTest, SumMarkedCountsEachByteOnceAndFollowsHandOver) {
  StreamProgressTracker tracker(0, kRings);
  for (int round = 0; round < 2; ++round) {
    for (int64_t offset = 0; offset < kTrackerMiB; offset += kPiece) {
      tracker.RecordAccess(Range(offset, kPiece), 1000 + offset);
    }
    EXPECT_EQ(tracker.SumMarked(Range(0, kTrackerMiB)), kTrackerMiB);
  }
  EXPECT_EQ(tracker.current_position(), kTrackerMiB - 1);
  // Moving 5 MiB on pushes the first MiB out of the fine ring into the coarse one.
  tracker.RecordAccess(Range(6 * kTrackerMiB, 4096), 5000);
  EXPECT_EQ(tracker.SumMarked(Range(0, kTrackerMiB)), kTrackerMiB);
  EXPECT_EQ(tracker.SumMarked(Range(kTrackerMiB, kTrackerMiB)), 0);
  // Moving further than everything the rings cover leaves nothing of the old bytes.
  tracker.RecordAccess(Range(40 * kTrackerMiB, 4096), 6000);
  EXPECT_EQ(tracker.SumMarked(Range(38 * kTrackerMiB, kTrackerMiB)), 0);
  EXPECT_EQ(tracker.SumMarked(Range(40 * kTrackerMiB, 4096)), 4096);
}

TEST(StreamProgressTrackerTest, ReadFarBehindTheSpanIsNotRecorded) {
  StreamProgressTracker tracker(0, kRings);
  tracker.RecordAccess(Range(30 * kTrackerMiB, 4096), 1);
  // This read starts 20 MiB before the position, beyond the roughly 18.9 MiB that the rings cover.
  tracker.RecordAccess(Range(30 * kTrackerMiB + 4095 - 20 * kTrackerMiB, 4096), 2);
  EXPECT_EQ(tracker.SumMarked(Range(10 * kTrackerMiB, 4096)), 0);
  EXPECT_EQ(tracker.current_position(), 30 * kTrackerMiB + 4095);
}

TEST(StreamProgressTrackerTest, RestartForgetsTheTrackedSpan) {
  StreamProgressTracker tracker(0, kRings);
  tracker.RecordAccess(Range(0, kTrackerMiB), 1);
  tracker.Restart(0, 4096);
  // Restart puts the position on the last byte of the given range, 0 + 4096 - 1, but does not mark
  // that range as read.
  EXPECT_EQ(tracker.current_position(), 4095);
  EXPECT_EQ(tracker.SumMarked(Range(0, 4096)), 0);
}

TEST(StreamProgressTrackerTest, RatesOfAReader) {
  StreamProgressTracker tracker(0, kRings);
  // Sixteen pieces over the first MiB at time 0, then the last piece again 1 s later: access ids
  // 1 to 17, so the range saw 16 accesses after its first.
  for (int64_t offset = 0; offset < kTrackerMiB; offset += kPiece) {
    tracker.RecordAccess(Range(offset, kPiece), 0);
  }
  tracker.RecordAccess(Range(kTrackerMiB - kPiece, kPiece), 1000000000);
  const auto [estimated, real] =
      tracker.GetRealAndEstimatedRatePerSecond(Range(0, kTrackerMiB), 1000000, 0);
  EXPECT_EQ(real, 1048576);
  // 16 accesses at 1 ms latency account for 16 ms of the second: 1048576 / (1 - 0.016) = 1065626,
  // rounded down.
  EXPECT_EQ(estimated, 1065626);

  StreamProgressTracker flat(0, kRings);
  flat.RecordAccess(Range(0, kTrackerMiB), 7);
  // With a single access no time has elapsed, so both rates are 0 instead of a division by zero.
  EXPECT_EQ(flat.GetRealAndEstimatedRatePerSecond(Range(0, kTrackerMiB), 1000000, 0),
            std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(StreamProgressTrackerTest, RatesSurviveLongLatenciesAndTinySpans) {
  // 100000 accesses with 100 ms read latency: R x waits is far beyond 64 bits.
  StreamProgressTracker many(0, kRings);
  many.RecordAccess(Range(0, kPiece), 0);
  for (int i = 0; i < 99999; ++i) many.RecordAccess(Range(kPiece, 4096), 500000000);
  many.RecordAccess(Range(kTrackerMiB - kPiece, kPiece), 1000000000);
  const auto [estimated, real] =
      many.GetRealAndEstimatedRatePerSecond(Range(0, kTrackerMiB), 100000000, 0);
  EXPECT_EQ(real, kTrackerMiB);
  // 100000 waits of 100 ms make 10000 s within one elapsed second, so subtracting them would go
  // negative; the expected estimate is ten times the real rate.
  EXPECT_EQ(estimated, 10 * kTrackerMiB);

  // Times 1 ns apart with a huge latency: the divisor would be 0.
  StreamProgressTracker tiny(0, kRings);
  tiny.RecordAccess(Range(0, kPiece), 0);
  for (int i = 0; i < 10; ++i) tiny.RecordAccess(Range(kPiece, kPiece), 1);
  const auto rates = tiny.GetRealAndEstimatedRatePerSecond(Range(0, 2 * kPiece), 1000000, 0);
  EXPECT_EQ(rates.second, 2 * kPiece * 1000000000);
  EXPECT_GT(rates.first, 0);
}

TEST(StreamProgressTrackerTest, TextShowsPositionsCoverageAndMarkedBlocks) {
  StreamProgressTracker tracker(0, {{1, 12}});
  tracker.RecordAccess(Range(0, 100), 0);
  std::ostringstream text;
  text << tracker;
  EXPECT_EQ(text.str().substr(0, text.str().find("\n")),
            "StreamProgressTracker startposition: 0, currentposition: 99, totalcoverage: 4.00 KiB");
  EXPECT_NE(text.str().find("    Ring: nrblocks: 2, blocksize: 4096, covered: 4096, "
                            "blocks(MARKED;ACCESSID;LAST_ACCESS):\n        [  0]=   100;     1; "),
            std::string::npos);
  EXPECT_NE(text.str().find("        [  1]" + std::string(20, ' ')), std::string::npos);
}

TEST(StreamProgressTrackerTest, AccessIdsKeepTheirOrderAcrossTheWrap) {
  EXPECT_EQ(StreamProgressTracker::LaterId(4294967295u, 1), 1u);
  EXPECT_EQ(StreamProgressTracker::EarlierId(4294967295u, 1), 4294967295u);
  // The unsigned difference wraps round to 2, a small step forward, so 1 is the later id.
  EXPECT_EQ(uint32_t{1} - 4294967295u, 2u);
}

}  // namespace
}  // namespace norvane
