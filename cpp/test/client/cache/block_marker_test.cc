#include "client/cache/block_marker.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace block_marker_test {
namespace {

constexpr int32_t kBlock = 4096;

// A marker of `blocks` blocks of 4096 bytes with `marked` set one by one.
BlockMarker Marked(int64_t blocks, const std::vector<int32_t>& marked) {
  BlockMarker marker(blocks * kBlock, kBlock);
  for (int32_t block : marked) marker.MarkSingleBlock(block);
  return marker;
}

std::vector<int32_t> MarkedBlocks(const BlockMarker& marker) {
  std::vector<int32_t> blocks;
  for (int32_t b = 0; b < marker.nr_blocks(); ++b) {
    if (marker.IsBlockMarked(b)) blocks.push_back(b);
  }
  return blocks;
}

TEST(BlockMarkerTest, SettingARangeMarksEveryBlockItTouches) {
  BlockMarker marker(16 * kBlock, kBlock);
  marker.SetMarkerForRange(Range(100, 10));
  EXPECT_EQ(MarkedBlocks(marker), std::vector<int32_t>{0});
  EXPECT_EQ(marker.highest_marked_byte(), 109);
  EXPECT_EQ(marker.marked_prefix_end(), 0);
  EXPECT_EQ(marker.marked_end(), 110);

  // Touching blocks 1 to 3 partially marks them all; the prefix follows the contiguous run.
  marker.SetMarkerForRange(Range(kBlock + 4000, 2 * kBlock));
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(marker.marked_prefix_end(), 3);
  EXPECT_EQ(marker.highest_marked_byte(), kBlock + 4000 + 2 * kBlock - 1);

  // A range after a gap leaves the prefix where it is.
  marker.SetMarkerForRange(Range(10 * kBlock, kBlock));
  EXPECT_EQ(marker.marked_prefix_end(), 3);
  marker.SetMarkerForRange(Range(0, 0));
  EXPECT_EQ(marker.highest_marked_byte(), 11 * kBlock - 1);
}

TEST(BlockMarkerTest, ClearingKeepsBlocksThatStillHoldMarkedBytes) {
  struct Case {
    std::vector<int32_t> marked;
    Range clear;
    std::vector<int32_t> expected;
    int32_t highest;
  };
  const Case cases[] = {
      // Ends inside block 1, which holds marked bytes after the range.
      {{0, 1}, Range(4096, 100), {0, 1}, 8191},
      {{0, 1}, Range(0, 8192), {}, -1},
      // Enters block 2 in its middle: it stays, and the highest byte is the one before the range.
      {{2, 3}, Range(9000, 8000), {2}, 8999},
      // Inside one block without its start: nothing changes.
      {{0}, Range(100, 100), {0}, 4095},
      // Clearing the top block leaves the highest byte at the end of the next marked block.
      {{0, 5}, Range(5 * kBlock, kBlock), {0}, 4095},
      {{1, 2, 3}, Range(2 * kBlock, 2 * kBlock), {1}, 2 * kBlock - 1},
  };
  for (const Case& c : cases) {
    BlockMarker marker = Marked(8, c.marked);
    marker.ClearMarkerForRange(c.clear);
    EXPECT_EQ(MarkedBlocks(marker), c.expected) << c.clear;
    EXPECT_EQ(marker.highest_marked_byte(), c.highest) << c.clear;
    EXPECT_EQ(marker.marked_prefix_end(), -1) << c.clear;
  }
}

TEST(BlockMarkerTest, ClearAllAndBetweenSizes) {
  BlockMarker marker = Marked(8, {0, 1, 2, 3, 4, 5, 6, 7});
  // From the smaller size to the larger one rounded up to a block: blocks 3 to 5.
  marker.ClearBetweenSizes(6 * kBlock - 10, 3 * kBlock);
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int32_t>{0, 1, 2, 6, 7}));
  EXPECT_EQ(marker.highest_marked_byte(), 8 * kBlock - 1);
  marker.ClearAll();
  EXPECT_TRUE(MarkedBlocks(marker).empty());
  EXPECT_FALSE(marker.IsAnyBlockMarked());
  EXPECT_EQ(marker.marked_end(), 0);
}

TEST(BlockMarkerTest, SingleBlocksMoveThePrefixOneStepOnly) {
  BlockMarker marker(8 * kBlock, kBlock);
  marker.MarkSingleBlock(1);
  EXPECT_EQ(marker.marked_prefix_end(), -1);
  EXPECT_EQ(marker.highest_marked_byte(), 2 * kBlock - 1);
  marker.MarkSingleBlock(0);
  EXPECT_EQ(marker.marked_prefix_end(), 0);
  marker.UnmarkSingleBlock(1);
  EXPECT_FALSE(marker.IsBlockMarked(1));
  EXPECT_EQ(marker.highest_marked_byte(), 2 * kBlock - 1);  // unchanged by design
}

TEST(BlockMarkerTest, RangeQueries) {
  BlockMarker marker = Marked(200, {0, 1, 2, 70, 130, 131});
  EXPECT_FALSE(marker.IsRangeMarked(Range(0, 0)));
  EXPECT_TRUE(marker.IsRangeMarked(Range(10, 3 * kBlock - 20)));
  EXPECT_FALSE(marker.IsRangeMarked(Range(0, 4 * kBlock)));
  // Across the word boundary at block 128.
  EXPECT_TRUE(marker.IsRangeMarked(Range(130 * kBlock, 2 * kBlock)));
  EXPECT_FALSE(marker.IsRangeMarked(Range(127 * kBlock, 5 * kBlock)));

  EXPECT_FALSE(marker.IsAnyBlockMarkedInRange(Range(0, 0)));
  EXPECT_TRUE(marker.IsAnyBlockMarkedInRange(Range(60 * kBlock, 20 * kBlock)));
  EXPECT_FALSE(marker.IsAnyBlockMarkedInRange(Range(3 * kBlock, 60 * kBlock)));
  // The highest marked byte lies inside the range.
  EXPECT_TRUE(marker.IsAnyBlockMarkedInRange(Range(131 * kBlock, kBlock)));
  // Everything is below the range.
  EXPECT_FALSE(marker.IsAnyBlockMarkedInRange(Range(140 * kBlock, kBlock)));
}

TEST(BlockMarkerTest, AllMarkedScansOnceAndRemembers) {
  for (const int64_t blocks : {1, 63, 64, 65, 130}) {
    BlockMarker marker(blocks * kBlock, kBlock);
    for (int32_t b = static_cast<int32_t>(blocks) - 1; b >= 1; --b) marker.MarkSingleBlock(b);
    EXPECT_FALSE(marker.AreAllBlocksMarked()) << blocks;
    marker.MarkSingleBlock(0);  // the prefix moves to 0 only
    EXPECT_EQ(marker.AreAllBlocksMarkedByPrefix(), blocks == 1) << blocks;
    EXPECT_TRUE(marker.AreAllBlocksMarked()) << blocks;
    EXPECT_TRUE(marker.AreAllBlocksMarkedByPrefix()) << blocks;
  }
  // The bits beyond the last block of the last word do not count.
  BlockMarker partial_word(65 * kBlock + 100, kBlock);
  partial_word.SetMarkerForRange(Range(0, 65 * kBlock));
  EXPECT_TRUE(partial_word.AreAllBlocksMarked());
}

TEST(BlockMarkerTest, IterateVisitsTheWordsOfTheRange) {
  BlockMarker marker(200 * kBlock, kBlock);
  std::vector<uint64_t> masks;
  marker.Iterate(Range(62 * kBlock, 70 * kBlock), [&](uint64_t* word, uint64_t mask) {
    masks.push_back(mask);
    *word |= mask;
    return true;
  });
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0], uint64_t{3} << 62);
  EXPECT_EQ(masks[1], ~uint64_t{0});
  EXPECT_EQ(masks[2], (uint64_t{1} << 4) - 1);  // blocks 128 to 131
  EXPECT_TRUE(marker.IsWordFull(1));
  EXPECT_TRUE(marker.IsWordNonZero(2));
  EXPECT_FALSE(marker.IsWordFull(2));
}

TEST(BlockMarkerTest, Text) {
  EXPECT_EQ(BlockMarker(4 * kBlock, kBlock).ToString(), "0| -1| ");
  EXPECT_EQ(Marked(4, {0, 2}).ToString(), "1| 12287| 0 2 ");
}

TEST(BlockMarkerDeathTest, BlocksOutsideTheObjectAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockMarker marker(4 * kBlock, kBlock);
  EXPECT_DEATH(marker.IsBlockMarked(4), "block_no < nr_blocks_");
  EXPECT_DEATH(marker.SetMarkerForRange(Range(3 * kBlock, kBlock + 1)), "end_block < nr_blocks_");
}

}  // namespace
}  // namespace block_marker_test
}  // namespace norvane
