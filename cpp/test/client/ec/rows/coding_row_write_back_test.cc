#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/cached_object.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/ec/coded_segment_constants.h"
#include "data/STORAGESERVICE.client.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_manager.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/stripe_state.h"
#include "client/options/global_constant_lookup.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "client/segment/file_stripe.h"
#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"
#include "test/client/log/logged_messages.h"
#include "test/client/ec/rows/coding_row_fixture.h"
#include "test/client/segment/segment_fixture.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using CodingRowWriteBackTest = CodingRowFixture;

TEST_F(CodingRowWriteBackTest, OnlyWrittenBlockRowsAreEncodedAndAllStripesCarryOneCommitId) {
  for (int32_t s = 0; s < 4; ++s) {
    WriteBlock(s, 2);
    WriteBlock(s, 5);
  }
  const int64_t c = holder_.GetCommitIdToWriteBack(0);
  WriteBack();
  ASSERT_FALSE(row_->HasAsyncError());
  EXPECT_FALSE(row_->IsDirty());
  EXPECT_TRUE(row_->IsEncoded());
  EXPECT_THAT(CommitIds(), ElementsAre(c, c, c, c, c, c));
  EXPECT_TRUE(holder_.CodingRowWasWrittenOnCurrentCommitId(0));
  for (int32_t p = 4; p < 6; ++p) {
    const std::string parity = Stored(p);
    ASSERT_EQ(6u * kBlockSize, parity.size()) << "parity stripe " << p;
    for (int32_t block_row : {2, 5}) {
      EXPECT_EQ(RawParity(block_row)[p - 4], parity.substr(block_row * kBlockSize, kBlockSize));
    }
    // Block rows without writes were not encoded: nothing but zeros below them.
    EXPECT_EQ(std::string(kBlockSize, '\0'), parity.substr(0, kBlockSize));
  }
  EXPECT_EQ(0, fake_->size_pushes);
}

TEST_F(CodingRowWriteBackTest, OneRetryableFailureIsASuccessAndOutdatesTheStripe) {
  WriteBlockRow0();
  Script(2, pbrpc::IO_ERROR, 1);
  WriteBack();
  EXPECT_FALSE(row_->HasAsyncError());
  EXPECT_TRUE(holder_.IsStripeOutdated(2));
  EXPECT_FALSE(row_->object(2)->IsBlockPresent(0));  // its cached copy was freed
  EXPECT_EQ(1, fake_->size_pushes);
  EXPECT_TRUE(fake_->waits.empty());
}

TEST_F(CodingRowWriteBackTest, AThirdNewerCommitIdGivesUp) {
  LoggedMessages logged;
  WriteBlockRow0();
  for (int32_t s : {0, 1, 4}) Script(s, pbrpc::COMMIT_ID_MISMATCH, 1);
  const int64_t conflicts = clientErasureCodingConflictingEcWrites.Get();
  WriteBack();
  EXPECT_EQ(EIO, row_->async_error());
  EXPECT_TRUE(row_->IsDirty());
  EXPECT_EQ(conflicts + 2, clientErasureCodingConflictingEcWrites.Get());
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Most likely caused by parallel uncoordinated "
                                               "writes to same segment. ")));
}

TEST_F(CodingRowWriteBackTest, InteractiveModeGivesUpAfterThreeWaits) {
  LoggedMessages logged;
  WriteBlockRow0();
  Script(1, pbrpc::IO_ERROR, 0);
  Script(5, pbrpc::IO_ERROR, 0);
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
    WriteBack();
  }
  EXPECT_EQ(EIO, row_->async_error());
  EXPECT_THAT(fake_->waits, ElementsAre(1, 1, 2));
  EXPECT_EQ(3, fake_->ec_state_updates);
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Only 4 of required 5 stripes succeeded. ")));
}

// What a write-back whose stripes 1 and 5 answer OUT_OF_QUOTA three times comes to in a retry
// mode: its async error (kNoAsyncError: it succeeded) and its waits between attempts.
struct QuotaCase {
  RpcRetryMode mode;
  int32_t error;
  std::vector<int> waits;
};

class CodingRowQuotaTest : public CodingRowFixture,
                           public ::testing::WithParamInterface<QuotaCase> {};

// The storage services' OUT_OF_QUOTA reaches the write-back as EDQUOT, the exhausted quota that
// the retry mode judges: "forever-unless-full" ends the write-back with it at once, as it ends
// one with ENOSPC on full devices; the other modes ask the two stripes again and take the fourth
// answer.
TEST_P(CodingRowQuotaTest, AnExhaustedQuotaIsJudgedByTheRetryMode) {
  LoggedMessages logged;
  WriteBlockRow0();
  Script(1, pbrpc::OUT_OF_QUOTA, 3);
  Script(5, pbrpc::OUT_OF_QUOTA, 3);
  {
    ScopedRpcRetryMode mode(GetParam().mode, true);
    WriteBack();
  }
  EXPECT_EQ(GetParam().error, row_->async_error());
  EXPECT_EQ(GetParam().error != CodingRow::kNoAsyncError, row_->IsDirty());
  EXPECT_EQ(GetParam().waits, fake_->waits);
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Failed to write back stripe 1 of file /vol/ec "
                                               "because the quota disk space limit has been "
                                               "exceeded.")));
}

INSTANTIATE_TEST_SUITE_P(Modes, CodingRowQuotaTest,
                         ::testing::Values(QuotaCase{kRpcRetryForeverUnlessFull, EDQUOT, {}},
                                           QuotaCase{kRpcRetryForever, CodingRow::kNoAsyncError,
                                                     {1, 1, 2}},
                                           QuotaCase{kRpcRetryInteractive,
                                                     CodingRow::kNoAsyncError, {1, 1, 2}}));

TEST_F(CodingRowWriteBackTest, FastOverwritesOfTwoDataStripesCommitTwice) {
  WriteBlockRow0();
  WriteBack();
  ASSERT_FALSE(row_->HasAsyncError());
  const int64_t c = holder_.GetCommitIdToWriteBack(0);
  ASSERT_TRUE(holder_.NeedsInPlaceUpdates(0));
  for (int32_t s : {1, 2}) row_->object(s)->CreateSnapshotOfBlock(0);
  WriteBlock(1, 0);
  WriteBlock(2, 0);
  WriteBack();
  ASSERT_FALSE(row_->HasAsyncError());
  EXPECT_THAT(CommitIds(), ElementsAre(c + 1, c + 1, c + 1, c + 1, c + 1, c + 1));
  const std::vector<std::string> parity = RawParity(0);
  EXPECT_EQ(parity[0], Stored(4).substr(0, kBlockSize));
  EXPECT_EQ(parity[1], Stored(5).substr(0, kBlockSize));
}

// The manager over the same stripes; rows are written through it.
class CodingRowManagerTest : public CodingRowWriteBackTest {
 protected:
  ~CodingRowManagerTest() override {
    if (manager_ != nullptr) manager_->Close();
  }
  void MakeManager(int64_t max_open_rows) {
    manager_ = std::make_unique<CodingRowManager>(4, 2, kObject, kBlockSize, max_open_rows,
                                                  &holder_, fake_.get());
  }
  // Writes block row 0 of every data stripe of row `row_no` and releases it dirty.
  void WriteRow(int64_t row_no) {
    CodingRow* row = manager_->GetOrCreateLockedCodingRow(row_no, false, false,
                                                          AccessPattern::Sequential, kOwner);
    for (int32_t s = 0; s < 4; ++s) {
      std::string data(kBlockSize, static_cast<char>('a' + row_no));
      row->object(s)->Write(Range(0, kBlockSize), data.data(), false);
      row->MarkBlockInRow(s, 0, 0, true);
    }
    manager_->ReleaseDirtyRow(row);
  }

  // Another thread takes row 0 and holds it until Release (or the end): no caller holds one row
  // while it asks for another.
  class RowHeldElsewhere {
   public:
    explicit RowHeldElsewhere(CodingRowManager* manager)
        : user_([this, manager] {
            CodingRow* busy = manager->GetOrCreateLockedCodingRow(
                0, false, false, AccessPattern::Sequential, kOwner);
            taken_.set_value();
            release_.get_future().wait();
            // A write-back that a wait started takes the row once its user lets it go.
            manager->ReleaseRow(busy, false, 0);
          }) {
      taken_.get_future().wait();
    }
    ~RowHeldElsewhere() { Release(); }
    RowHeldElsewhere(const RowHeldElsewhere&) = delete;
    RowHeldElsewhere& operator=(const RowHeldElsewhere&) = delete;
    void Release() {
      if (released_) return;
      released_ = true;
      release_.set_value();
      user_.join();
    }

   private:
    std::promise<void> taken_;
    std::promise<void> release_;
    bool released_ = false;
    std::thread user_;
  };

  std::unique_ptr<CodingRowManager> manager_;
};

TEST_F(CodingRowManagerTest, AWriterBeyondTheRowLimitWaitsForAWriteBack) {
  // A limit below 1 counts as 1: the second writer waits instead of waiting for ever.
  for (const auto& [limit, rows] : {std::make_pair(5, 5), std::make_pair(0, 1)}) {
    SCOPED_TRACE(limit);
    LoggedMessages logged;
    MakeManager(limit);
    if (limit < 1) {
      EXPECT_THAT(logged.Get(), Contains(HasSubstr("max_open_coding_rows_per_segment")));
    }
    for (int64_t r = 0; r < rows; ++r) WriteRow(r);
    const int64_t waited = clientErasureCodingWaitedForCodingRow.Get();
    const int64_t waiting = clientErasureCodingWaitForCodingRow.Get();
    WriteRow(rows);
    EXPECT_EQ(waited + 1, clientErasureCodingWaitedForCodingRow.Get());
    EXPECT_EQ(waiting, clientErasureCodingWaitForCodingRow.Get());
    // Row 0, the lowest without users, was written back and deleted.
    EXPECT_EQ(std::string(kBlockSize, 'a'), Stored(0).substr(0, kBlockSize));
    manager_->SyncEncodeAll();
    EXPECT_FALSE(manager_->HasRows());
    manager_->Close();
    manager_.reset();
  }
}

// A writer waiting for room leaves a row that a sequential writer gave back a moment ago to that
// writer, and has the row given back longest ago among the others written back; once the
// sequential writer's row has been idle long enough, it is the one written back.
TEST_F(CodingRowManagerTest, AWriterWaitingForRoomLeavesARowBeingFilledSequentially) {
  struct Case {
    int64_t idle_ms;   // the time between the releases and the waiting writer's arrival
    int64_t expected;  // the row written back, of the case's four
  };
  UseFakeClock();
  // Each case has rows of its own (the first case's rows stay on the devices).
  int64_t first = 0;
  for (const Case& c : {Case{0, 1}, Case{CodingRowManager::kOverflowMinIdleMs, 0}}) {
    SCOPED_TRACE(c.idle_ms);
    MakeManager(3);
    SetFakeTimeMs(1000);
    // The first row by a sequential writer, then the next two by others, each given back in
    // this order.
    for (int64_t r = 0; r < 3; ++r) {
      CodingRow* row = manager_->GetOrCreateLockedCodingRow(first + r, false, false,
                                                            AccessPattern::Sequential, kOwner);
      row->PrepareBlockRowsForWrite(fake_->file_size, Range(0, kBlockSize), r == 0);
      for (int32_t s = 0; s < 4; ++s) {
        const std::string data(kBlockSize, static_cast<char>('a' + r));
        row->object(s)->Write(Range(0, kBlockSize), data.data(), false);
        row->MarkBlockInRow(s, 0, 0, true);
      }
      manager_->ReleaseDirtyRow(row);
    }
    SetFakeTimeMs(1000 + c.idle_ms);
    CodingRow* row = manager_->GetOrCreateLockedCodingRow(first + 3, false, false,
                                                          AccessPattern::Sequential, kOwner);
    manager_->ReleaseRow(row, false, 0);
    for (int64_t r = 0; r < 3; ++r) {
      EXPECT_EQ(r == c.expected, !store_->ObjectData(1, StripeFileId(0), first + r).empty()) << r;
    }
    manager_->SyncEncodeAll();
    manager_->Close();
    manager_.reset();
    first += 4;
  }
  UseRealClock();
}

TEST_F(CodingRowManagerTest, AFailedWriteBackAbortsTheNextCreation) {
  MakeManager(5);
  manager_->StartPeriodicEncodeAndWriteback();
  manager_->StartPeriodicEncodeAndWriteback();  // armed once
  const auto scheduled = timers_.Get("CodingRowManager::PerformPeriodicEncodeAndWriteback");
  ASSERT_EQ(1u, scheduled.size());
  EXPECT_EQ(CodingRowManager::GetIdleTimeBeforeWriteback(), scheduled[0].delay_ms);
  const std::shared_ptr<RegisteredTimer> timer = scheduled[0].timer;
  constexpr int64_t kFarMs = 20 * 3600 * 1000;
  // A run re-arms the timer with the idle time.
  timer->Reschedule(kFarMs);
  const int64_t far_due = timer->GetDueTimeMs();
  manager_->PerformPeriodicEncodeAndWriteback();
  EXPECT_LT(timer->GetDueTimeMs(), far_due);
  // The first objects of a fresh stripe cache carry one reference more than the row's and the
  // cache's, which a forced drop of them trips over: fail a row whose objects came later.
  WriteRow(0);
  manager_->SyncEncodeAll();
  WriteRow(1);
  for (int32_t s : {0, 1, 2}) Script(s, pbrpc::COMMIT_ID_MISMATCH, 1);
  try {
    manager_->SyncEncodeAll();
    ADD_FAILURE() << "SyncEncodeAll succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_THAT(e.what(), HasSubstr("Errors occurred during SyncEncodeAll on file /vol/ec "));
  }
  EXPECT_FALSE(manager_->HasRows());  // the failed row's dirty data was dropped
  LoggedMessages logged;
  try {
    manager_->GetOrCreateLockedCodingRow(2, false, false, AccessPattern::Sequential, kOwner);
    ADD_FAILURE() << "a row was created";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
  }
  // After the failure the timer stops for good: a run no longer re-arms it.
  timer->Reschedule(kFarMs);
  const int64_t stopped_due = timer->GetDueTimeMs();
  manager_->PerformPeriodicEncodeAndWriteback();
  EXPECT_EQ(stopped_due, timer->GetDueTimeMs());
  EXPECT_THAT(logged.Get(),
              Contains(HasSubstr("Aborting creation of new Coding Row 2 due to previous async "
                                 "error on file /vol/ec ")));
  EXPECT_FALSE(manager_->HasRows());
}

// A row released dirty and idle for longer than the idle time is written back by the timer: the
// row is locked on the rows' executor that writes it back, never on the timer's thread, which runs
// the timer again while it holds the timer's own lock.
TEST_F(CodingRowManagerTest, TheTimerWritesBackARowIdleForTheIdleTime) {
  MakeManager(5);
  manager_->StartPeriodicEncodeAndWriteback();
  const auto scheduled = timers_.Get("CodingRowManager::PerformPeriodicEncodeAndWriteback");
  ASSERT_EQ(1u, scheduled.size());
  RegisteredTimer* timer = scheduled[0].timer.get();
  UseFakeClock();
  SetFakeTimeMs(1000);
  WriteRow(0);  // block row 0 only: the row stays open, dirty
  ASSERT_TRUE(manager_->HasDirtyRows());
  // The row is due once the clock has passed its release by the idle time.
  const int64_t idle_ms = CodingRowManager::GetIdleTimeBeforeWriteback();
  const int64_t started = clientErasureCodingAsyncEncodeAndWriteback.Get();
  SetFakeTimeMs(1000 + idle_ms);
  RunTimerNow(timer);
  EXPECT_EQ(started, clientErasureCodingAsyncEncodeAndWriteback.Get());
  SetFakeTimeMs(1000 + idle_ms + 1);
  RunTimerNow(timer);
  EXPECT_EQ(started + 1, clientErasureCodingAsyncEncodeAndWriteback.Get());
  manager_->WaitForRunningTasks();
  EXPECT_FALSE(manager_->HasRows());  // clean after its write-back, and let go
  EXPECT_EQ(std::string(kBlockSize, 'a'), Stored(0).substr(0, kBlockSize));
  // The next run finds nothing to do.
  RunTimerNow(timer);
  UseRealClock();
  EXPECT_EQ(started + 1, clientErasureCodingAsyncEncodeAndWriteback.Get());
}

// A timer run over a segment without rows and with a clean EC state hands the release of its
// unused leases to a task only when the segment has leases to release.
TEST_F(CodingRowManagerTest, TheTimerReleasesLeasesOnlyWhenSomeAreUnused) {
  MakeManager(5);
  ASSERT_FALSE(holder_.IsDirty());
  manager_->PerformPeriodicEncodeAndWriteback();
  manager_->WaitForRunningTasks();
  EXPECT_EQ(0, fake_->lease_releases.load());
  fake_->unused_leases = true;
  manager_->PerformPeriodicEncodeAndWriteback();
  manager_->WaitForRunningTasks();
  EXPECT_EQ(1, fake_->lease_releases.load());
}

TEST_F(CodingRowManagerTest, AnInterruptedWaitForAFreeRowThrowsEintr) {
  MakeManager(1);
  // Another thread uses the only row.
  RowHeldElsewhere held(manager_.get());
  const int64_t waiting = clientErasureCodingWaitForCodingRow.Get();
  TestOperationContext context;
  context.Cancel();
  OperationContext::Set(&context);
  try {
    manager_->GetOrCreateLockedCodingRow(1, false, false, AccessPattern::Sequential, kOwner);
    ADD_FAILURE() << "a row was created";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.GetErrno());
    EXPECT_THAT(e.what(), HasSubstr("Operation interrupted /vol/ec"));
  }
  OperationContext::Clear();
  EXPECT_EQ(waiting, clientErasureCodingWaitForCodingRow.Get());
}

// A writer with a deadline waits for a row that another user holds, or for room while another
// user holds the only row, only until its deadline, and leaves nothing behind: once the other
// user gives the row back, it goes as if the writer had never asked.
TEST_F(CodingRowManagerTest, AWriterWithADeadlineWaitsForABusyRowOrForRoomOnlyUntilIt) {
  for (const int64_t wanted : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(wanted == 0 ? "the row another user holds" : "room beside it");
    MakeManager(1);
    RowHeldElsewhere held(manager_.get());
    const int64_t waiting = clientErasureCodingWaitForCodingRow.Get();
    const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + 200;
    try {
      manager_->GetOrCreateLockedCodingRow(wanted, false, false, AccessPattern::Sequential, kOwner,
                                           false, deadline_ms);
      ADD_FAILURE() << "a row was handed out";
    } catch (const RequestDeadlineExceededException& e) {
      EXPECT_THAT(e.what(), HasSubstr("/vol/ec"));
    }
    EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs(), deadline_ms);
    EXPECT_EQ(waiting, clientErasureCodingWaitForCodingRow.Get());
    held.Release();
    EXPECT_FALSE(manager_->HasRows());
    manager_->Close();
    manager_.reset();
  }
}

// A row's write-back that runs out of time (the bound of the work it serves, or the client's stop,
// passed while it waited for a device) is no failure of the row: the row stays with its data,
// dirty, no failure is recorded, the sync that waited for it answers "later", and the next
// write-back, once the device answers again, stores the data.
TEST_F(CodingRowManagerTest, AWriteBackOutOfTimeKeepsTheRowAndRecordsNoFailure) {
  MakeManager(5);
  // A row whose objects came after the stripe caches' first (see above).
  WriteRow(0);
  manager_->SyncEncodeAll();
  WriteRow(1);
  Script(1, pbrpc::IO_ERROR, 0);
  Script(5, pbrpc::IO_ERROR, 0);
  fake_->out_of_time = true;
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 300);
    EXPECT_THROW(manager_->SyncEncodeAll(), RequestDeadlineExceededException);
  }
  EXPECT_FALSE(manager_->HasAsyncError());
  EXPECT_TRUE(manager_->HasRows());
  EXPECT_TRUE(manager_->HasDirtyRows());

  fake_->out_of_time = false;
  for (int32_t s : {1, 5}) DoubleOf(s).ClearScripts();
  manager_->SyncEncodeAll();
  EXPECT_FALSE(manager_->HasRows());
  for (int32_t s : {0, 1}) {
    EXPECT_EQ(std::string(kBlockSize, 'b'),
              store_->ObjectData(s + 1, StripeFileId(s), 1).substr(0, kBlockSize));
  }
  // Later writes of the segment are taken as before.
  WriteRow(2);
  manager_->SyncEncodeAll();
  EXPECT_FALSE(manager_->HasAsyncError());
}

TEST(CodingRowManagerIdleTimeTest, ShrinksAboveHalfTheCacheBudget) {
  std::shared_ptr<ObjectCacheAllocator> allocator = ObjectCacheAllocator::GetInstance();
  const int64_t total = int64_t{1} << 30;
  allocator->SetTotalCacheSize(total);
  const int64_t base = allocator->GetCurrentCacheSize();
  int64_t charged = 0;
  for (const auto& [usage, idle_ms] :
       {std::make_pair(0.5, 30000), std::make_pair(0.6, 12000), std::make_pair(0.99, 1000)}) {
    const int64_t target = static_cast<int64_t>(usage * static_cast<double>(total));
    allocator->ForceAllocate(target - base - charged);
    charged = target - base;
    EXPECT_EQ(idle_ms, CodingRowManager::GetIdleTimeBeforeWriteback()) << usage;
  }
  allocator->Deallocate(charged);
  allocator->SetTotalCacheSize(ObjectCacheAllocator::GetDefaultCacheSize());
}

// At the lowest idle times the options take, the write-back timer of a coded segment still
// waits a second between runs, whatever share of the cache budget is used (also all of it, or
// more, as forced allocations make it).
TEST(CodingRowManagerIdleTimeTest, StaysASecondAtTheLowestSettingsWhateverTheCacheUsage) {
  const int max_idle_s = ecMaxIdleSecsBeforeWriteback.Get();
  const int min_idle_s = ecMinIdleSecsBeforeWriteback.Get();
  ASSERT_TRUE(SetGlobalConstantFromString(
      "ec_max_idle_secs_before_writeback", std::to_string(ecMaxIdleSecsBeforeWriteback.GetMin())));
  ASSERT_TRUE(SetGlobalConstantFromString(
      "ec_min_idle_secs_before_writeback", std::to_string(ecMinIdleSecsBeforeWriteback.GetMin())));
  std::shared_ptr<ObjectCacheAllocator> allocator = ObjectCacheAllocator::GetInstance();
  const int64_t total = int64_t{1} << 30;
  allocator->SetTotalCacheSize(total);
  const int64_t base = allocator->GetCurrentCacheSize();
  int64_t charged = 0;
  for (const double usage : {0.0, 0.6, 0.99, 1.0, 1.5}) {
    const int64_t target = static_cast<int64_t>(usage * static_cast<double>(total));
    if (target - base - charged > 0) {
      allocator->ForceAllocate(target - base - charged);
      charged = target - base;
    }
    EXPECT_EQ(1000, CodingRowManager::GetIdleTimeBeforeWriteback()) << usage;
  }
  allocator->Deallocate(charged);
  allocator->SetTotalCacheSize(ObjectCacheAllocator::GetDefaultCacheSize());
  ecMaxIdleSecsBeforeWriteback.Set(max_idle_s);
  ecMinIdleSecsBeforeWriteback.Set(min_idle_s);
}

TEST(GetBytesInObjectTest, BytesUpToTheLastBlockRowWithData) {
  constexpr int64_t kObj = 16 * 4096;
  struct Case {
    int64_t size;
    int64_t row;
    int64_t bytes;
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{1, 0, 4096}, Case{4 * 4096, 0, 4096}, Case{4 * 4096 + 1, 0, 8192},
        Case{4 * kObj, 0, kObj}, Case{4 * kObj, 1, 0}, Case{3 * kObj, 1, 0},
        Case{4 * kObj + 10, 1, 4096}, Case{100 * kObj, 1, kObj}}) {
    EXPECT_EQ(c.bytes, GetBytesInObject(c.size, kObj, 4096, 4, c.row))
        << c.size << " row " << c.row;
  }
}

}  // namespace
}  // namespace testing
}  // namespace norvane
