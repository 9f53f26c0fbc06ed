/*
 * Exercises one coding row and the erasure-coding memory holders in isolation, with no devices or
 * stripe cache behind them. Each row sits on a stub segment with fixed answers, so the tests call
 * the row directly and read back sizes, block marks and flags. The geometry tests turn a file size
 * into bytes per stripe, the bookkeeping tests follow a row from clean through dirty to reset, and
 * the holder tests check how a stripe number picks a data or parity buffer.
 */
#include "client/ec/rows/coding_row.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_memory_holder.h"
#include "client/sync/reference_count.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kBlock = 4096;

// The bookkeeping and geometry need no stripe cache.
class NoCacheSegment : public CodingRowSegment {
 public:
  std::string GetFilePath() const override { return "/vol/file"; }
  ObjectCacheIO* GetObjectCacheIO(int32_t) const override { return nullptr; }
  // Runs the change inline, so its effect is in place when the call returns.
  void RecordEcStateChange(const std::function<void()>& change) override { change(); }
  int32_t GetRequiredCodeStripeWrites() const override { return 1; }
  void FetchEcState() override {}
  void HandleStripeReadError(int32_t, const ErrorResponseException&) override {}
  void RenewLeaseForStripe(int32_t) override {}
  void PushFileSizeRecord() override {}
  int32_t GetEcWriteBackRetryLimit(int32_t, bool, bool) override { return 9999; }
  float WaitBeforeEcRetry(const std::string&, bool, float delay) override { return delay; }
  bool IsFlushAndCommitRunning() override { return false; }
  bool WaitWhileFlushAndCommitRuns(int64_t) override { return true; }
  void FlushAndCommit(int64_t) override {}
  ReferenceCount* GetAsyncReferences() override { return &async_references; }
  // Gives back one reference without flushing anything, so a caller must have taken one on
  // async_references first.
  void AsyncFlushAndCommit() override { async_references.Decrease(); }
  void ReleaseUnusedLeases() override {}
  bool HasUnusedLeasesToRelease() override { return false; }
  void AcquireLeaseReference() override {}
  void ReleaseLeaseReference() override {}
  int64_t GetFileSize() override { return 0; }
  int64_t GetSegmentMaxLength() const override { return max_length; }
  bool IsBlockLevelStriping() const override { return true; }

  ReferenceCount async_references;
  int64_t max_length = 0;
};

// The defaults give a 4+2 row with 16 blocks of 4096 bytes per object, which is 65536 bytes per
// stripe and 262144 data bytes per row.
struct RowFixture {
  explicit RowFixture(bool block_level, int64_t row_no = 0, int32_t data = 4,
                      int32_t block_rows = 16)
      : row(nullptr, nullptr, &segment, row_no, block_rows, data, 2, kBlock, block_level, "owner") {
  }
  // Must stay declared before the row, which receives its address: members are built in this order
  // and destroyed in reverse.
  NoCacheSegment segment;
  CodingRow row;
};

TEST(CodingRowGeometryTest, BytesPerStripeBelowTheSegmentSize) {
  const int64_t size = 3 * kBlock + 10;
  RowFixture block_level(true);
  std::vector<int64_t> per_stripe;
  for (int32_t s = 0; s < 6; ++s) {
    per_stripe.push_back(block_level.row.GetNumBytesOnRowForStripe(size, s));
  }
  // 12298 bytes fill the blocks of stripes 0 to 2 and leave 10 bytes for stripe 3. Both parity
  // stripes still count a whole block.
  EXPECT_THAT(per_stripe, ElementsAre(4096, 4096, 4096, 10, 4096, 4096));
  RowFixture object_level(false);
  per_stripe.clear();
  for (int32_t s = 0; s < 6; ++s) {
    per_stripe.push_back(object_level.row.GetNumBytesOnRowForStripe(size, s));
  }
  // With object-level striping all 12298 bytes fit into stripe 0's object of 65536 bytes, and
  // parity is rounded up to four whole blocks, 16384.
  EXPECT_THAT(per_stripe, ElementsAre(12298, 0, 0, 0, 16384, 16384));

  // Row 1 of a 4+2 row of 16 blocks per object: a size at or before its start gives nothing, a
  // size at or beyond its end the whole object.
  const int64_t row_bytes = 4 * 16 * kBlock;
  RowFixture second(true, 1);
  EXPECT_EQ(0, second.row.GetNumBytesOnRowForStripe(row_bytes, 0));
  EXPECT_EQ(0, second.row.GetBytesInRow(row_bytes - 1));
  EXPECT_EQ(16 * kBlock, second.row.GetNumBytesOnRowForStripe(2 * row_bytes + 7, 5));
  EXPECT_EQ(row_bytes, second.row.GetBytesInRow(3 * row_bytes));
  // Five blocks into row 1: block row 1 holds data stripe 0 only.
  const int64_t five = row_bytes + 5 * kBlock;
  EXPECT_EQ(5 * kBlock, second.row.GetBytesInRow(five));
  EXPECT_EQ(2 * kBlock, second.row.GetNumBytesOnRowForStripe(five, 0));
  EXPECT_EQ(kBlock, second.row.GetNumBytesOnRowForStripe(five, 1));
  // Parity reaches as far as the longest data stripe, here stripe 0 with two blocks.
  EXPECT_EQ(2 * kBlock, second.row.GetNumBytesOnRowForStripe(five, 4));
}

TEST(CodingRowGeometryTest, StripeSizesPerBlockRow) {
  RowFixture fixture(true);
  auto [bytes, rows] = fixture.row.GetStripeSizesPerBlockRow(4 * kBlock + kBlock + 100);
  // The total counts data only: 20580 bytes, without the parity blocks listed in the rows.
  EXPECT_EQ(5 * kBlock + 100, bytes);
  ASSERT_EQ(2u, rows.size());
  EXPECT_THAT(rows[0], ElementsAre(kBlock, kBlock, kBlock, kBlock, kBlock, kBlock));
  EXPECT_THAT(rows[1], ElementsAre(kBlock, 100, 0, 0, kBlock, kBlock));
  auto [none, no_rows] = fixture.row.GetStripeSizesPerBlockRow(0);
  EXPECT_EQ(0, none);
  // A size of zero yields no block rows at all, not one row of zeros.
  EXPECT_TRUE(no_rows.empty());
}

// Writes every data block of every block row of a 4-stripe row with 2 block rows; the last write
// (stripe 3) ends on the block boundary or not.
TEST(CodingRowBookkeepingTest, CompleteOnlyWhenTheEndIsWrittenOnABlockBoundary) {
  for (bool on_boundary : {true, false}) {
    SCOPED_TRACE(on_boundary);
    RowFixture fixture(true, 0, 4, 2);
    CodingRow& row = fixture.row;
    EXPECT_TRUE(row.IsEncoded());
    EXPECT_FALSE(row.IsDirty());
    // The block range is inclusive, so 0 to 1 covers both block rows. Stripe 3 is still missing,
    // which keeps the row incomplete.
    for (int32_t s = 0; s < 3; ++s) row.MarkBlockInRow(s, 0, 1, true);
    EXPECT_TRUE(row.IsDirty());
    EXPECT_FALSE(row.IsEncoded());
    EXPECT_FALSE(row.IsComplete());
    // Both runs now have every block marked, so only the boundary flag of this last write decides
    // completeness.
    row.MarkBlockInRow(3, 0, 1, on_boundary);
    EXPECT_EQ(on_boundary, row.IsComplete());
    EXPECT_TRUE(row.IsBlockRowWritten(1));
    row.ResetAfterWriteBack();
    EXPECT_FALSE(row.IsDirty());
    EXPECT_FALSE(row.IsComplete());
    EXPECT_FALSE(row.IsBlockRowWritten(0));
    EXPECT_FALSE(row.IsEncoded());  // the reset leaves the encode state alone
  }
}

TEST(CodingRowBookkeepingTest, StripeMasksHoldAtMost64DataStripes) {
  NoCacheSegment segment;
  EXPECT_THROW(CodingRow(nullptr, nullptr, &segment, 0, 1, 65, 2, kBlock, true, "o"),
               std::out_of_range);
  RowFixture fixture(true);
  // Stripe numbers start at 0, so 64 is the first one past the limit.
  EXPECT_THROW(fixture.row.MarkBlockInRow(64, 0, 0, false), std::out_of_range);
  fixture.row.MarkBlockInRow(1, 3, 2, false);  // an empty range marks no block row
  EXPECT_FALSE(fixture.row.IsBlockRowWritten(2));
  // Dirty therefore does not imply that some block row is marked as written.
  EXPECT_TRUE(fixture.row.IsDirty());
}

TEST(CodingRowBookkeepingTest, ReleaseRecordsTheTimeAndDropsAUser) {
  RowFixture fixture(true);
  // Release drops a user, so one has to be added first. A release time of 0 means the row has not
  // been released yet.
  fixture.row.Increase();
  EXPECT_EQ(0, fixture.row.last_release_time_ms());
  fixture.row.Release();
  EXPECT_GT(fixture.row.last_release_time_ms(), 0);
  EXPECT_FALSE(fixture.row.HasReferences());
  EXPECT_FALSE(fixture.row.HasAsyncError());
}

TEST(EcMemoryHolderTest, BlocksMapToDataThenParity) {
  // Declared before the holder so that the pool exists when the holder is built and outlives it.
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  EcRepairMemoryHolder holder("/vol/file", 4, 2, kBlock);
  for (int32_t i = 0; i < 6; ++i) {
    char* block = holder.GetData(i);
    ASSERT_NE(nullptr, block);
    std::memset(block, i, kBlock);  // every block is a whole writable buffer
  }
  // With four data stripes, number 3 is the last data buffer and number 4 becomes parity index 0.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(holder.GetData(3)), holder.data()[3]);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(holder.GetData(4)), holder.parity()[0]);
  char other[kBlock];
  // The holder keeps the given pointer itself and copies no bytes: stripe 5 lands at parity index
  // 5 - 4 = 1.
  holder.SetData(5, other);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(other), holder.parity()[1]);
}

TEST(EcMemoryHolderDeathTest, UnsetAndNullPointersAreFatal) {
  EcEncodeMemoryHolder holder("/vol/file", 3, 4, 2);
  // This holder starts without buffers, so reading a stripe before setting it aborts. The patterns
  // match the text of the failed checks, so renaming the holder's variables breaks them, and the
  // brackets are escaped because the pattern is a regular expression.
  EXPECT_DEATH(holder.GetData(1), "data_\\[stripe_no\\] != nullptr");
  EXPECT_DEATH(holder.GetData(5), "parity_\\[stripe_no - num_data_\\] != nullptr");
  EXPECT_DEATH(holder.SetData(0, nullptr), "ptr != nullptr");
}

}  // namespace
}  // namespace testing
}  // namespace norvane
