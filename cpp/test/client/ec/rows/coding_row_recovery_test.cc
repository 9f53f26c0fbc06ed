#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/cached_object.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/io/read_result.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "test/client/cache/cache_test_util.h"
#include "test/client/ec/rows/coding_row_fixture.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace testing {
namespace coding_row_recovery_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint32_t kRead = osd::StorageService::kReadProcId;
constexpr uint32_t kWrite = osd::StorageService::kWriteProcId;
const std::string kZeros(kBlockSize, '\0');

std::string BlockOf(CachedObject* object, int32_t block_row) {
  return Bytes(object->GetBlockData(block_row)).substr(0, kBlockSize);
}

class CodingRowRecoveryTest : public CodingRowFixture {
 protected:
  explicit CodingRowRecoveryTest(bool encrypted = false) : CodingRowFixture(encrypted) {}

  // RecoverBlocks with the callback's blocks collected by stripe.
  std::map<int32_t, std::string> Recover(const std::vector<int32_t>& deliver,
                                         const std::vector<int32_t>& erasures, bool verify) {
    std::map<int32_t, std::string> delivered;
    row_->RecoverBlocks(fake_->file_size, deliver, erasures, 0, 0, verify,
                        [&](int32_t stripe, int32_t block_row, bool zero_filled, const char* data,
                            int64_t bytes) {
                          EXPECT_EQ(0, block_row);
                          EXPECT_FALSE(zero_filled);
                          EXPECT_EQ(kBlockSize, bytes);
                          delivered[stripe] = std::string(data, kBlockSize);
                        });
    return delivered;
  }

  // Stripe 1's device is down while every block of the row's data is still in the row's objects:
  // the recovery finds every stripe loaded and nothing to regenerate, and the present block
  // serves the read (plain text for an encrypted file) without a request to any device.
  void ExpectPresentBlockServedWithItsDeviceDown() {
    const std::string data = Pattern(4 * kBlockSize + 500, 'p');
    StoreRowBytes(data);
    NodeOf(1).Stop();
    ForgetRequests();
    std::string out(100, 'z');
    row_->Lock();
    {
      ReadResultCollector untouched(100, out.data());
      EXPECT_EQ(-1,
                row_->ReadRecoveredBlock(1, 10, 100, fake_->file_size, untouched.GetRootView()));
    }
    EXPECT_EQ(std::string(100, 'z'), out);
    {
      ReadResultCollector collector(100, out.data());
      EXPECT_EQ(100, row_->ReadPresentBlock(1, 10, 100, collector.GetRootView()));
    }
    EXPECT_EQ(data.substr(kBlockSize + 10, 100), out);
    EXPECT_EQ(100, row_->ReadPresentBlock(1, 10, 100, nullptr));
    // Block row 1 of stripe 1 holds nothing: absent, the view untouched.
    out.assign(100, 'z');
    {
      ReadResultCollector untouched(100, out.data());
      EXPECT_EQ(-1, row_->ReadPresentBlock(1, kBlockSize + 10, 100, untouched.GetRootView()));
    }
    EXPECT_EQ(std::string(100, 'z'), out);
    row_->Unlock();
    for (int32_t s = 0; s < kStripes; ++s) EXPECT_THAT(Requests(s, kRead), IsEmpty()) << s;
    NodeOf(1).Start();
  }

  // A write's read-before-write regenerates the block of stripe 1, which its device cannot read,
  // while the stripe's end-of-file token is held (as by a write-back of the stripe that waits for
  // its device). The request waits for the token until its deadline and answers "later", and
  // leaves none of the blocks it prepared for the regenerated data: a reader would take their
  // zeros for the stripe's data. Once the token is free, the write sent again regenerates it.
  void ExpectARegenerationCutByTheDeadlineLeavesNoBlockBehind() {
    const std::string data = Pattern(8 * kBlockSize, 'd');
    StoreRowBytes(data);
    ReplaceRowWithEmptyOne();
    Script(1, pbrpc::IO_ERROR, 1, kRead);
    FileSizeHolder* sizes = fake_->GetObjectCacheIO(1)->file_size_holder();
    sizes->PrepareWriteAndMaybeLockEofObject(0, kNoDeadline);
    bool token_held = true;
    const auto free_token = [&] {
      if (std::exchange(token_held, false)) sizes->CommitWrite(0, 0, -1);
    };
    row_->Lock();
    std::future<bool> cut = std::async(std::launch::async, [this] {
      const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 300);
      try {
        row_->LoadBlockRowsIfRequired(fake_->file_size, Range(0, 100));
      } catch (const RequestDeadlineExceededException&) {
        return true;
      }
      return false;
    });
    // The bound only turns a wait without end into a failure.
    const bool answered = cut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the regeneration waited for the token past the request's deadline";
    if (!answered) free_token();
    EXPECT_TRUE(cut.get()) << "the request did not answer \"later\"";
    EXPECT_FALSE(row_->object(1)->IsBlockPresent(0)) << "a prepared block stayed";
    EXPECT_EQ(-1, row_->ReadPresentBlock(1, 0, 100, nullptr));
    free_token();
    EXPECT_THAT(row_->LoadBlockRowsIfRequired(fake_->file_size, Range(0, 100)), ElementsAre(0));
    std::string read(kBlockSize, 'z');
    {
      ReadResultCollector collector(kBlockSize, read.data());
      EXPECT_EQ(kBlockSize, row_->ReadPresentBlock(1, 0, kBlockSize, collector.GetRootView()));
    }
    EXPECT_TRUE(DataBlock(data, 1, 0) == read) << "the block read is not the stripe's data";
    EXPECT_FALSE(row_->object(1)->IsDirty());
    row_->Unlock();
  }
};

TEST_F(CodingRowRecoveryTest, RecoverBlocksUsesTheHighestSourcesAndVerifiesTheExtraBlock) {
  WriteBlockRow0();
  WriteBack();
  fake_->file_size = 4 * kBlockSize;
  std::vector<std::string> cached;
  for (int32_t s = 0; s < kStripes; ++s) cached.push_back(BlockOf(row_->object(s), 0));
  row_->Lock();
  // Erasing {1} regenerates {0, 1} from stripes 2 to 5; {4, 5} adds no extra block.
  EXPECT_EQ(Recover({0, 1}, {1}, true),
            (std::map<int32_t, std::string>{{0, cached[0]}, {1, cached[1]}}));
  EXPECT_EQ(Recover({4, 5}, {4, 5}, true),
            (std::map<int32_t, std::string>{{4, cached[4]}, {5, cached[5]}}));
  const int64_t calls = clientErasureCodingRecoverRowCount.Get();
  row_->RecoverBlocks(fake_->file_size, {1}, {1}, 1, 0, true,
                      [](int32_t, int32_t, bool, const char*, int64_t) { ADD_FAILURE(); });
  EXPECT_EQ(calls + 1, clientErasureCodingRecoverRowCount.Get());

  // A cached block 0 that no longer matches the code.
  LoggedMessages logged;
  const std::string changed(10, 'X');
  row_->object(0)->WriteVolatile(Range(0, 10), changed.data());
  const int64_t inconsistent = clientErasureCodingInconsistentErasureCoding.Get();
  try {
    Recover({1}, {1}, true);
    ADD_FAILURE() << "the verification passed";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(1, e.GetErrno());
    EXPECT_EQ(23, e.GetEcErrorCode());
    EXPECT_STREQ("File /vol/ec has inconsistent erasure code. Failed to verify block 0 of object "
                 "0 of stripe 0. Run EC consistency check on file.",
                 e.what());
  }
  row_->Unlock();
  EXPECT_EQ(inconsistent + 1, clientErasureCodingInconsistentErasureCoding.Get());
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Failed to verify block 0 of object 0")));
}

TEST_F(CodingRowRecoveryTest, ReadRecoveredBlockServesAnUnreadableStripe) {
  const std::string data = Pattern(4 * kBlockSize, 'r');
  StoreRowBytes(data);
  ReplaceRowWithEmptyOne();
  std::string out(100, 'z');
  ReadResultCollector untouched(100, out.data());
  row_->Lock();
  // Every stripe loads: nothing to recover, the view stays as it was.
  EXPECT_EQ(-1, row_->ReadRecoveredBlock(1, 10, 100, fake_->file_size, untouched.GetRootView()));
  EXPECT_EQ(std::string(100, 'z'), out);
  row_->Unlock();

  ReplaceRowWithEmptyOne();
  Script(1, pbrpc::IO_ERROR, 1, kRead);
  {
    ReadResultCollector collector(100, out.data());
    row_->Lock();
    EXPECT_EQ(100, row_->ReadRecoveredBlock(1, 10, 100, fake_->file_size,
                                            collector.GetRootView()));
    row_->Unlock();
  }
  EXPECT_EQ(data.substr(kBlockSize + 10, 100), out);
  EXPECT_TRUE(holder_.IsStripeOutdated(1));
  // The regenerated block is volatile: present, never written back.
  EXPECT_TRUE(row_->object(1)->IsBlockPresent(0));
  EXPECT_FALSE(row_->object(1)->IsDirty());
}

TEST_F(CodingRowRecoveryTest, APresentBlockServesTheReadWhenNothingIsRecovered) {
  ExpectPresentBlockServedWithItsDeviceDown();
}

TEST_F(CodingRowRecoveryTest, RecoverToBufferStopsAtTheDataAndNeedsFourSources) {
  // Stripes 0 and 1 full, 50 bytes on stripe 2, nothing on stripe 3.
  const std::string data = Pattern(2 * kBlockSize + 50, 'b');
  StoreRowBytes(data);
  ReplaceRowWithEmptyOne();
  std::string buffer(kBlockSize, '\0');
  row_->Lock();
  struct Case {
    int64_t size;
    int32_t stripe;
    int64_t offset;
    int64_t length;
    int64_t result;
  };
  for (const Case& c : {Case{0, 1, 0, 100, 0}, Case{2 * kBlockSize + 50, 3, 0, 100, 0},
                        Case{2 * kBlockSize + 50, 2, 60, 100, 0},
                        Case{2 * kBlockSize + 50, 2, 10, 100, 40}}) {
    SCOPED_TRACE(c.stripe);
    fake_->file_size = c.size;
    EXPECT_EQ(c.result, row_->RecoverToBuffer(c.stripe, c.offset, c.length, buffer.data()));
    if (c.result > 0) {
      EXPECT_EQ(data.substr(2 * kBlockSize + 10, 40), buffer.substr(0, 40));
    }
  }
  // A source stripe that answers ENOENT becomes an erasure; the segment classifies the error.
  row_->Unlock();
  ReplaceRowWithEmptyOne();
  row_->Lock();
  DoubleOf(0).Script({kRead, "", StorageFault::kAnswer,
                      Response::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT), 0});
  EXPECT_EQ(200, row_->RecoverToBuffer(1, 100, 200, buffer.data()));
  EXPECT_EQ(data.substr(kBlockSize + 100, 200), buffer.substr(0, 200));
  EXPECT_THAT(fake_->read_errors,
              ElementsAre(std::make_pair(0, static_cast<int32_t>(pbrpc::NOT_IMPLEMENTED))));

  LoggedMessages logged;
  row_->Unlock();
  ReplaceRowWithEmptyOne();
  row_->Lock();
  Script(2, pbrpc::IO_ERROR, 0, kRead);
  Script(4, pbrpc::ENTITY_NOT_FOUND, 0, kRead);
  EXPECT_EQ(-1, row_->RecoverToBuffer(1, 100, 200, buffer.data()));
  row_->Unlock();
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("RecoverToBuffer failed on row 0 of file /vol/ec "
                                               "Asked to restore 4 stripes, but code can only "
                                               "tolerate up to 2 ")));
}

TEST_F(CodingRowRecoveryTest, ReadBeforeWriteLoadsOnlyBlockRowsWithStoredData) {
  const std::string data = Pattern(40000, 'w');
  StoreRowBytes(data);
  ReplaceRowWithEmptyOne();
  const int64_t loads = clientErasureCodingRmwOnCodingRow.Get();
  row_->Lock();
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(40000, Range(16394, 100)), ElementsAre(1));
  EXPECT_TRUE(row_->object(0)->IsBlockPresent(1));
  EXPECT_TRUE(DataBlock(data, 1, 1) == BlockOf(row_->object(1), 1));
  // The write reaches the last block row with data: everything behind it counts as loaded.
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(40000, Range(40000, 100)), ElementsAre(2));
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(40000, Range(50000, 100)), IsEmpty());
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(40000, Range(16384, 30000)), IsEmpty());
  row_->Unlock();
  EXPECT_EQ(loads + 2, clientErasureCodingRmwOnCodingRow.Get());

  // A row starting at the end of the segment never loads, also after the segment grew.
  std::unique_ptr<CodingRow> next = NewRow(true, 1);
  next->Lock();
  EXPECT_THAT(next->LoadBlockRowsIfRequired(4 * kObject, Range(0, 100)), IsEmpty());
  EXPECT_THAT(next->LoadBlockRowsIfRequired(4 * kObject + 5000, Range(0, 100)), IsEmpty());
  next->Unlock();
  // Nor does one below the end that no stripe stores an object of: a writer further on made the
  // file longer before this row was written back.
  std::unique_ptr<CodingRow> unwritten = NewRow(true, 2);
  unwritten->Lock();
  EXPECT_THAT(unwritten->LoadBlockRowsIfRequired(12 * kObject, Range(0, 100)), IsEmpty());
  unwritten->Unlock();
  EXPECT_EQ(loads + 2, clientErasureCodingRmwOnCodingRow.Get());
}

TEST_F(CodingRowRecoveryTest, OneLoadSpansTheMissingBlockRowsAfterAnEncodeOfPendingWrites) {
  constexpr int64_t kW = 4 * kBlockSize;
  StoreRowBytes(Pattern(8 * kW, 'm'));
  ReplaceRowWithEmptyOne();
  WriteBlock(0, 7);  // a write not encoded yet
  ASSERT_FALSE(row_->IsEncoded());
  row_->Lock();
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(fake_->file_size, Range(3 * kW + 10, 10)),
              ElementsAre(3));
  EXPECT_TRUE(row_->IsEncoded());
  const int64_t loads = clientErasureCodingRmwOnCodingRow.Get();
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(fake_->file_size, Range(2 * kW, 3 * kW)),
              ElementsAre(2, 4));
  row_->Unlock();
  EXPECT_EQ(loads + 1, clientErasureCodingRmwOnCodingRow.Get());
}

TEST_F(CodingRowRecoveryTest, FastOverwritesSnapshotTheLoadedDataBlocks) {
  const std::string data = Pattern(8 * kBlockSize, 's');
  StoreRowBytes(data);
  ReplaceRowWithEmptyOne();
  ScopedValue<bool> fast(&ecEnableFastOverwrites, true);
  row_->Lock();
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(100, 100));
  const std::string changed = Pattern(kBlockSize, 'c');
  row_->object(0)->Write(Range(0, kBlockSize), changed.data(), false);
  EXPECT_TRUE(DataBlock(data, 0, 0) == Bytes(row_->object(0)->GetBlockDataOrSnapshot(0)));
  // Block row 0 is loaded now: another write makes no new load and no new snapshot.
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(200, 100));
  EXPECT_TRUE(DataBlock(data, 0, 0) == Bytes(row_->object(0)->GetBlockDataOrSnapshot(0)));
  row_->Unlock();
}

// A sequential writer loads the row's stored block rows once, with its first write into the row,
// and the writes after it load nothing more; every loaded block has its snapshot. Stripe 0's
// blocks stay out while the writes cover them (its stored bytes would never count); a write that
// leaves one uncovered brings in all of stripe 0 that is still absent, in one load.
TEST_F(CodingRowRecoveryTest, ASequentialWriterLoadsTheRowAtOnceAndStripe0OnlyWhenLeftUncovered) {
  constexpr int64_t kW = 4 * kBlockSize;
  const std::string data = Pattern(3 * kW + 100, 'q');
  StoreRowBytes(data);
  ReplaceRowWithEmptyOne();
  ScopedValue<bool> fast(&ecEnableFastOverwrites, true);
  const int64_t loads = clientErasureCodingRmwOnCodingRow.Get();
  const auto reads = [this](int32_t stripe) {
    return NodeOf(stripe).CallCount(osd::StorageService::kInterfaceId, kRead);
  };
  const int first_reads = reads(0);
  const int other_reads = reads(3);
  row_->Lock();
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(0, kW), true);
  for (int32_t block_row = 0; block_row < 4; ++block_row) {
    EXPECT_FALSE(row_->object(0)->IsBlockPresent(block_row)) << block_row;
    for (int32_t s = 1; s < 4; ++s) {
      EXPECT_TRUE(DataBlock(data, s, block_row) == BlockOf(row_->object(s), block_row))
          << s << " " << block_row;
    }
  }
  // A later write of a block the first write did not touch finds its stored content kept.
  const std::string changed = Pattern(kBlockSize, 'c');
  row_->object(2)->Write(Range(2 * kBlockSize, kBlockSize), changed.data(), false);
  EXPECT_TRUE(DataBlock(data, 2, 2) == Bytes(row_->object(2)->GetBlockDataOrSnapshot(2)));
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(kW, kW), true);
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(3 * kW, 2 * kW), true);
  EXPECT_EQ(loads + 1, clientErasureCodingRmwOnCodingRow.Get());
  EXPECT_EQ(other_reads + 1, reads(3));
  EXPECT_EQ(first_reads, reads(0));
  // Block row 2's stripe-1 block alone: its stripe-0 block counts now, and every stripe-0 block
  // still absent comes in with it.
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(2 * kW + kBlockSize, 10), true);
  for (int32_t block_row = 0; block_row < 4; ++block_row) {
    EXPECT_TRUE(DataBlock(data, 0, block_row) == BlockOf(row_->object(0), block_row)) << block_row;
  }
  row_->PrepareBlockRowsForWrite(fake_->file_size, Range(kBlockSize, 10), true);
  row_->Unlock();
  EXPECT_EQ(loads + 2, clientErasureCodingRmwOnCodingRow.Get());
  EXPECT_EQ(first_reads + 1, reads(0));
  EXPECT_EQ(other_reads + 1, reads(3));
}

TEST_F(CodingRowRecoveryTest, UnreadableDataStripesAreRegeneratedUpToTheParityCount) {
  const std::string data = Pattern(8 * kBlockSize, 'p');
  StoreRowBytes(data);
  ReplaceRowWithEmptyOne();
  Script(1, pbrpc::IO_ERROR, 1, kRead);
  Script(2, pbrpc::ENTITY_NOT_FOUND, 1, kRead);
  row_->Lock();
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(fake_->file_size, Range(0, 100)), ElementsAre(0));
  row_->Unlock();
  EXPECT_TRUE(holder_.IsStripeOutdated(1));
  EXPECT_TRUE(holder_.IsStripeLost(2));
  for (int32_t s : {1, 2}) {
    EXPECT_TRUE(DataBlock(data, s, 0) == BlockOf(row_->object(s), 0)) << s;
    EXPECT_FALSE(row_->object(s)->IsDirty()) << s;
  }
}

TEST_F(CodingRowRecoveryTest, ARegenerationCutByTheDeadlineLeavesNoBlockBehind) {
  ExpectARegenerationCutByTheDeadlineLeavesNoBlockBehind();
}

TEST_F(CodingRowRecoveryTest, ReadBeforeWriteGivesUpInInteractiveMode) {
  LoggedMessages logged;
  StoreRowBytes(Pattern(8 * kBlockSize, 'i'));
  ReplaceRowWithEmptyOne();
  for (int32_t s : {0, 1, 2}) Script(s, pbrpc::IO_ERROR, 0, kRead);
  row_->Lock();
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
    try {
      row_->PrepareBlockRowsForWrite(fake_->file_size, Range(0, 100));
      ADD_FAILURE() << "the load succeeded";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(EIO, e.GetErrno());
      EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
      EXPECT_THAT(e.what(), HasSubstr("PreloadBlockRows failed for row 0 on file /vol/ec Too "
                                      "many stripes are missing to finish Read before write. "));
    }
  }
  row_->Unlock();
  EXPECT_THAT(fake_->waits, ElementsAre(1, 1, 2));
  EXPECT_EQ(3, fake_->ec_state_updates);
  EXPECT_EQ(EIO, row_->async_error());
}

TEST_F(CodingRowRecoveryTest, ObjectStripingMarksOnlyBlockRowsNoStripeStores) {
  // Stripe 0 holds a whole object, stripe 1 two blocks: a write on stripe 0 loads its block rows
  // only, and stripe 1's second block is loaded when a write needs it.
  ReplaceRowWithEmptyOne(false);
  holder_.ReflectWrite(0, 0, 1);
  holder_.ReflectWrite(1, 0, 1);
  row_->Lock();
  const int64_t size = kObject + 2 * kBlockSize;
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(size, Range(kObject + 100, 5000)), ElementsAre(0, 1));
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(size, Range(100, 100)), IsEmpty());
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(size, Range(15 * kBlockSize, 10)), ElementsAre(15));
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(size, Range(kObject + 2 * kBlockSize, 10)),
              ElementsAre(2));
  row_->Unlock();

  // Only 5000 bytes, all on stripe 0: once a write reaches its second block, the rest is free.
  ReplaceRowWithEmptyOne(false);
  row_->Lock();
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(5000, Range(0, 100)), ElementsAre(0));
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(5000, Range(kBlockSize, 100)), ElementsAre(1));
  EXPECT_THAT(row_->LoadBlockRowsIfRequired(5000, Range(3 * kBlockSize, 100)), IsEmpty());
  row_->Unlock();
}

TEST_F(CodingRowRecoveryTest, BlockLevelTruncateEncodesTheEofBlockWithZerosBehindTheEnd) {
  for (int32_t s = 0; s < 4; ++s) {
    for (int32_t i = 0; i < 4; ++i) WriteBlock(s, i);
  }
  WriteBack();
  ASSERT_FALSE(row_->HasAsyncError());
  fake_->file_size = 16 * kBlockSize;
  SetStripesCurrent();
  // 8193 bytes on stripe 1: block row 2 keeps one byte of it.
  const std::vector<std::string> expected = RawEncode(
      {Stored(0).substr(2 * kBlockSize, kBlockSize), Stored(1).substr(2 * kBlockSize, 1), "", ""});

  // Stripe 0 cannot be read: its block is regenerated from the others.
  ReplaceRowWithEmptyOne();
  Script(0, pbrpc::IO_ERROR, 0, kRead);
  row_->Lock();
  EXPECT_TRUE(row_->RewriteParitiesForBlockLevelTruncate(1, 8193));
  EXPECT_TRUE(expected[0] == BlockOf(row_->object(4), 2));
  EXPECT_TRUE(expected[1] == BlockOf(row_->object(5), 2));
  DoubleOf(0).ClearScripts();

  // Every stripe readable; the new parity goes to the parity stripes under one commit id.
  EXPECT_TRUE(row_->RewriteParitiesForBlockLevelTruncate(1, 8193));
  const int64_t commit_id = holder_.GetCommitIdToWriteBack(0);
  row_->WriteBackParitiesForTruncate(commit_id);
  row_->Unlock();
  EXPECT_TRUE(expected[0] == Stored(4).substr(2 * kBlockSize, kBlockSize));
  EXPECT_TRUE(expected[1] == Stored(5).substr(2 * kBlockSize, kBlockSize));
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(4, 0));
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(5, 0));

  // Too few writable stripes left: the rewrite gives up for the segment to retry.
  ReplaceRowWithEmptyOne();
  Script(0, pbrpc::IO_ERROR, 0, kRead);
  LoggedMessages logged;
  holder_.MarkOutdated(4);
  holder_.MarkOutdated(5);
  row_->Lock();
  EXPECT_FALSE(row_->RewriteParitiesForBlockLevelTruncate(1, 8193));
  row_->Unlock();
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Aborting RewriteParitiesForBlockLevelTruncate, "
                                               "not enough stripes for RecoverTruncate on file "
                                               "/vol/ec ")));
}

TEST_F(CodingRowRecoveryTest, ObjectLevelTruncateRecomputesTheBlockRowsWithData) {
  struct Case {
    int32_t eof_stripe;
    int64_t bytes;
    std::vector<int32_t> checked_block_rows;
    int32_t first_untouched;  // -1: every block row is recomputed
  };
  for (const Case& c : {Case{0, 5000, {0, 1}, 2}, Case{2, 3 * kBlockSize + 10, {3, 5}, -1}}) {
    SCOPED_TRACE(c.eof_stripe);
    // Row 1, whose objects a forced release can drop with their dirty data at the end.
    std::unique_ptr<CodingRow> row = NewRow(false, 1);
    for (int32_t s = 0; s < 4; ++s) {
      for (int32_t i = 0; i < kBlockRows; ++i) {
        const std::string block = Pattern(kBlockSize, static_cast<char>('A' + s * 16 + i));
        row->object(s)->Write(Range(int64_t{i} * kBlockSize, kBlockSize), block.data(), false);
      }
    }
    row->Lock();
    row->RewriteParitiesForObjectLevelTruncate(c.eof_stripe, c.bytes);
    row->Unlock();
    for (int32_t i : c.checked_block_rows) {
      std::vector<std::string> data(4);
      for (int32_t s = 0; s < c.eof_stripe; ++s) data[s] = BlockOf(row->object(s), i);
      const int64_t kept = std::clamp<int64_t>(c.bytes - int64_t{i} * kBlockSize, 0, kBlockSize);
      data[c.eof_stripe] = BlockOf(row->object(c.eof_stripe), i).substr(0, kept);
      const std::vector<std::string> expected = RawEncode(data);
      EXPECT_TRUE(expected[0] == BlockOf(row->object(4), i)) << i;
      EXPECT_TRUE(expected[1] == BlockOf(row->object(5), i)) << i;
    }
    if (c.first_untouched >= 0) {
      EXPECT_FALSE(row->object(4)->IsBlockPresent(c.first_untouched));
    }
    row->ReleaseObjects(2);
  }
}

TEST_F(CodingRowRecoveryTest, ParityWriteBackOutdatesARefusedStripeAndGivesUpInteractively) {
  WriteBlockRow0();
  WriteBack();
  fake_->file_size = 4 * kBlockSize;
  SetStripesCurrent();
  row_->Lock();
  EXPECT_TRUE(row_->RewriteParitiesForBlockLevelTruncate(1, 100));
  Script(4, pbrpc::CONCURRENT_MODIFICATION, 1);
  const int64_t commit_id = holder_.GetCommitIdToWriteBack(0);
  row_->WriteBackParitiesForTruncate(commit_id);
  EXPECT_TRUE(holder_.IsStripeOutdated(4));
  EXPECT_FALSE(row_->object(4)->IsBlockPresent(0));
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(5, 0));

  LoggedMessages logged;
  EXPECT_TRUE(row_->RewriteParitiesForBlockLevelTruncate(1, 50));
  Script(5, pbrpc::IO_ERROR, 0);
  ForgetRequests();
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
    try {
      row_->WriteBackParitiesForTruncate(commit_id + 1);
      ADD_FAILURE() << "the write-back succeeded";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(EIO, e.GetErrno());
      EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
      EXPECT_THAT(e.what(), HasSubstr("WriteBackParitiesForTruncate failed on coding row 0 of "
                                      "file /vol/ec Too many stripes are missing. Cannot write "
                                      "enough data to calculate parity stripes for truncate. "));
    }
  }
  row_->Unlock();
  EXPECT_THAT(fake_->waits, ElementsAre(1, 1, 2));
  EXPECT_EQ(4u, Requests(5, kWrite).size());
  EXPECT_THAT(Requests(4, kWrite), IsEmpty());
}

class EncryptedCodingRowTest : public CodingRowRecoveryTest {
 protected:
  EncryptedCodingRowTest() : CodingRowRecoveryTest(true) {}
};

TEST_F(EncryptedCodingRowTest, APresentBlockServesTheReadInPlainTextWhenNothingIsRecovered) {
  ExpectPresentBlockServedWithItsDeviceDown();
}

// The regenerated blocks of an encrypted stripe go into the cache in their stored form.
TEST_F(EncryptedCodingRowTest, ARegenerationCutByTheDeadlineLeavesNoBlockBehind) {
  ExpectARegenerationCutByTheDeadlineLeavesNoBlockBehind();
}

TEST_F(EncryptedCodingRowTest, HealthyParityStripesAreRewrittenAndTruncatedInOneRequest) {
  for (int32_t s = 0; s < 4; ++s) {
    for (int32_t i = 0; i < 3; ++i) WriteBlock(s, i);
  }
  WriteBack();
  ASSERT_FALSE(row_->HasAsyncError());
  fake_->file_size = 12 * kBlockSize;
  SetStripesCurrent({5});
  ForgetRequests();
  const std::string owner = kOwner;
  const int64_t commit_id = holder_.GetCommitIdToWriteBack(0);
  std::vector<int32_t> responses(kStripes, 0);
  row_->Lock();
  EXPECT_TRUE(row_->RewriteParitiesForBlockLevelTruncate(1, 8193, 7, commit_id, false, &owner,
                                                         &responses));
  row_->Unlock();
  EXPECT_THAT(responses, ElementsAre(0, 0, 0, 0, 2, 3));
  const std::vector<osd::StorageServiceRequest> writes = Requests(4, kWrite);
  ASSERT_EQ(1u, writes.size());
  const osd::WriteRequest& write = writes[0].write_request();
  EXPECT_EQ(3 * kBlockSize, write.piggy_backed_truncate().new_file_size());
  EXPECT_EQ(7, write.piggy_backed_truncate().truncate_epoch());
  EXPECT_EQ(commit_id, write.write_ec_options().object_commit_id());
  EXPECT_FALSE(write.write_ec_options().repair_overwrite());
  ASSERT_EQ(1, write.block_metadata_size());
  EXPECT_EQ(2, write.block_metadata(0).block_number());
  EXPECT_FALSE(write.block_metadata(0).has_expected_block_version());
  EXPECT_THAT(Requests(5, kWrite), IsEmpty());
  EXPECT_EQ(3 * kBlockSize, store_->FileSize(Device(4), StripeFileId(4)).value_or(-1));
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(4, 0));

  // A stripe already written is left alone; a request failing without an error response costs
  // only that stripe.
  LoggedMessages logged;
  SetStripesCurrent();
  ForgetRequests();
  DoubleOf(5).Script({kWrite, "", StorageFault::kAnswer,
                      Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 1});
  row_->Lock();
  EXPECT_TRUE(row_->RewriteParitiesForBlockLevelTruncate(1, 8193, 7, commit_id, false, &owner,
                                                         &responses));
  EXPECT_THAT(responses, ElementsAre(0, 0, 0, 0, 2, 1));
  EXPECT_THAT(Requests(4, kWrite), IsEmpty());
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Writing to CachedObject must not fail for EC. "
                                               "Error: ")));
  row_->Unlock();
}

TEST_F(EncryptedCodingRowTest, PaddingParityRowsAreZerosAndPaddingBesideDataIsAnError) {
  fake_->file_size = 4 * kBlockSize;
  const std::string padding(kBlockSize, '\0');
  for (int32_t p : {4, 5}) row_->object(p)->WriteRaw(0, padding.data(), kBlockSize, true, true);
  for (int32_t s : {2, 3}) row_->object(s)->WriteRaw(0, padding.data(), kBlockSize, true, true);
  row_->Lock();
  std::vector<int32_t> zero_filled;
  row_->RecoverBlocks(fake_->file_size, {0, 1}, {0, 1}, 0, 0, false,
                      [&](int32_t stripe, int32_t, bool zeros, const char*, int64_t) {
                        if (zeros) zero_filled.push_back(stripe);
                      });
  EXPECT_THAT(zero_filled, ElementsAre(0, 1));

  // Stripe 2 holds data while the parity is padding: the row is damaged, the process goes on.
  const std::string data = Pattern(kBlockSize, 'd');
  row_->object(2)->Write(Range(0, kBlockSize), data.data(), false);
  try {
    row_->RecoverBlocks(fake_->file_size, {0, 1}, {0, 1}, 0, 0, false,
                        [](int32_t, int32_t, bool, const char*, int64_t) {});
    ADD_FAILURE() << "the recovery succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_EQ(23, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), HasSubstr("stripes_with_data.empty()"));
  }
  // Object-level striping of an encrypted file is refused, not fatal.
  std::unique_ptr<CodingRow> object_level = NewRow(false, 1);
  EXPECT_THROW(object_level->RewriteParitiesForObjectLevelTruncate(0, 100), PosixErrorException);
  row_->Unlock();
}

}  // namespace
}  // namespace coding_row_recovery_test
}  // namespace testing
}  // namespace norvane
