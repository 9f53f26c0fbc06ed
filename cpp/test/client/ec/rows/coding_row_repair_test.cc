#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/cached_object.h"
#include "client/cache/object_cache_allocator.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_manager.h"
#include "client/ec/stripe_state.h"
#include "data/STORAGESERVICE.client.h"
#include "test/client/ec/rows/coding_row_fixture.h"

namespace norvane {
namespace testing {
namespace coding_row_repair_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr uint32_t kRead = osd::StorageService::kReadProcId;
constexpr uint32_t kWrite = osd::StorageService::kWriteProcId;
constexpr int64_t kFirstCommit = 1;

// Rows handed out locked by a manager over the fixture's stripes, as the coded segment gets them.
class CodingRowRepairTest : public CodingRowFixture {
 protected:
  ~CodingRowRepairTest() override {
    if (manager_ != nullptr) manager_->Close();
  }

  // Stores `block_rows` full block rows of random data at the first commit and drops the
  // fixture's own row, so that the manager's rows read everything from the storage services.
  void StoreRow(int32_t block_rows) {
    data_.assign(static_cast<size_t>(block_rows) * 4 * kBlockSize, '\0');
    for (char& c : data_) c = static_cast<char>(gen_());
    StoreRowBytes(data_);
    ASSERT_EQ(kFirstCommit, holder_.GetObjectCommitId(0, 0));
    row_->ReleaseObjects(1);
    row_.reset();
    manager_ = std::make_unique<CodingRowManager>(4, 2, kObject, kBlockSize, 8, &holder_,
                                                  fake_.get());
  }

  // Every stripe HEALTHY (or as `states` say) at segment commit id `commit_id`, the row's object
  // on stripe s at `object_ids[s]`.
  void SetStates(int64_t commit_id, const std::vector<int64_t>& object_ids,
                 const std::vector<StripeState::Value>& states = {}) {
    auto list = std::make_unique<std::vector<StripeState>>(kStripes);
    for (int32_t s = 0; s < kStripes; ++s) {
      StripeState& state = (*list)[s];
      state.state = states.empty() ? StripeState::HEALTHY : states[s];
      state.ec_state.set_commit_id(commit_id);
      state.ec_state.add_object_commit_ids(object_ids[s]);
    }
    holder_.Update(std::move(list));
  }

  CodingRow* LockedRow() {
    return manager_->GetOrCreateLockedCodingRow(0, false, false, AccessPattern::Sequential,
                                                kOwner);
  }

  // Damages byte `offset` of the row's object on `stripe` at its storage service.
  void Damage(int32_t stripe, int64_t offset) {
    ASSERT_TRUE(store_->FlipByte(Device(stripe), StripeFileId(stripe), 0, offset));
  }

  const CodingRow::StripeFiles& Files() const { return segment_->stripes(); }

  // Stripes 0, 1 and 4 at a commit id past the first and stripes 2, 3 and 5 left at the first, as
  // a torn write-back leaves them; returns the new commit id. The requests so far are forgotten.
  int64_t LeaveStripesTwoThreeFiveBehind() {
    const int64_t c = kFirstCommit + 1;
    SetStates(c, {c, c, kFirstCommit, kFirstCommit, c, kFirstCommit});
    ForgetRequests();
    return c;
  }

  // Rebuilds stripes 2, 3 and 5 of a locked row at commit id `c`; the stripes that failed.
  std::vector<int32_t> RebuildStripesTwoThreeFive(int64_t c) {
    return LockedRow()->RebuildStripesOfRow({2, 3, 5}, {2, 3, 5}, fake_->file_size, c, Files());
  }

  // Both parity stripes hold, in their first `block_rows` block rows, raw ISA-L's parity of the
  // stored data stripes.
  void ExpectStoredParityOfTheData(int32_t block_rows) {
    for (int32_t block_row = 0; block_row < block_rows; ++block_row) {
      const std::vector<std::string> parity = RawParity(block_row);
      for (int32_t p = 0; p < 2; ++p) {
        EXPECT_TRUE(Stored(4 + p).substr(static_cast<size_t>(block_row) * kBlockSize, kBlockSize) ==
                    parity[p])
            << "parity stripe " << 4 + p << " block row " << block_row;
      }
    }
  }

  // The torn row above, rebuilt: its data stripes keep their bytes, both parity stripes hold
  // their parity, every stripe is at the new commit id. With `parity_unavailable`, stripe 5
  // fails its load.
  void ExpectParityFromTheDataOfATornRow(bool parity_unavailable) {
    StoreRow(3);
    // The new version of stripes 0, 1 and 4, in every block row.
    for (int32_t block_row = 0; block_row < 3; ++block_row) {
      for (int32_t s : {0, 1, 4}) Damage(s, int64_t{block_row} * kBlockSize + 3 * s + 1);
    }
    const std::vector<std::string> data = {Stored(0), Stored(1), Stored(2), Stored(3)};
    const int64_t c = LeaveStripesTwoThreeFiveBehind();
    if (parity_unavailable) Script(5, pbrpc::INTERNAL_SERVER_ERROR, 1, kRead);
    const std::vector<int32_t> failed = RebuildStripesTwoThreeFive(c);
    EXPECT_THAT(failed, IsEmpty());
    EXPECT_FALSE(manager_->HasRows());
    for (int32_t s = 0; s < 4; ++s) EXPECT_EQ(data[s], Stored(s)) << s;
    ExpectStoredParityOfTheData(3);
    for (int32_t s = 0; s < kStripes; ++s) EXPECT_EQ(c, holder_.GetObjectCommitId(s, 0)) << s;
    for (int32_t s : {0, 1}) EXPECT_THAT(Requests(s, kWrite), IsEmpty()) << s;
  }

  std::unique_ptr<CodingRowManager> manager_;
  std::string data_;
};

TEST_F(CodingRowRepairTest, RebuildTakesTheOlderStripesThatAgreeBest) {
  StoreRow(2);
  const std::vector<std::string> before = {Stored(0), Stored(1), Stored(2),
                                           Stored(3), Stored(4), Stored(5)};
  // Stripe 3 is wrong in block row 1 only.
  Damage(3, kBlockSize + 7);
  const int64_t c = LeaveStripesTwoThreeFiveBehind();
  const std::vector<int32_t> failed = RebuildStripesTwoThreeFive(c);
  EXPECT_THAT(failed, IsEmpty());
  EXPECT_FALSE(manager_->HasRows());
  // Candidate {2} (erasures {3, 5}) is the best: stripe 3 is regenerated, stripes 2 and 5 keep
  // their bytes, all three are written at c with repair_overwrite.
  for (int32_t s : {2, 3, 5}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(before[s], Stored(s));
    EXPECT_EQ(c, holder_.GetObjectCommitId(s, 0));
    const std::vector<osd::StorageServiceRequest> writes = Requests(s, kWrite);
    ASSERT_EQ(1u, writes.size());
    EXPECT_TRUE(writes[0].write_request().write_ec_options().repair_overwrite());
    EXPECT_EQ(c, writes[0].write_request().write_ec_options().object_commit_id());
  }
  for (int32_t s : {0, 1, 4}) EXPECT_THAT(Requests(s, kWrite), IsEmpty());
}

// A write-back torn by a crash leaves a stripe at the other version in every block it wrote: the
// rebuild still takes the stripes that agree and rewrites that one, instead of finding the file
// beyond recovery.
TEST_F(CodingRowRepairTest, RebuildRewritesAStripeThatDiffersInEveryBlock) {
  StoreRow(3);
  const std::vector<std::string> before = {Stored(0), Stored(1), Stored(2),
                                           Stored(3), Stored(4), Stored(5)};
  for (int32_t block_row = 0; block_row < 3; ++block_row) {
    Damage(3, int64_t{block_row} * kBlockSize + 11);
  }
  const int64_t c = LeaveStripesTwoThreeFiveBehind();
  const std::vector<int32_t> failed = RebuildStripesTwoThreeFive(c);
  EXPECT_THAT(failed, IsEmpty());
  EXPECT_FALSE(manager_->HasRows());
  for (int32_t s = 0; s < kStripes; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(before[s], Stored(s));
  }
  for (int32_t s : {2, 3, 5}) EXPECT_EQ(c, holder_.GetObjectCommitId(s, 0)) << s;
}

// A crash between a round's data write and its parity writes leaves the four data stripes at the
// newest commit id (one written, three with their object commit ids moved) and both parity
// stripes older, with the parity of the data before: the rebuild takes the data stripes and
// computes both parity stripes again, instead of finding the file beyond recovery.
TEST_F(CodingRowRepairTest, RebuildRewritesBothParityStripesLeftBehindByTheDataStripes) {
  StoreRow(2);
  // Data stripe 0 written anew; the parity stripes still hold the parity of the old data.
  Damage(0, 7);
  Damage(0, kBlockSize + 9);
  const std::vector<std::string> data = {Stored(0), Stored(1), Stored(2), Stored(3)};
  const int64_t c = kFirstCommit + 1;
  SetStates(c, {c, c, c, c, kFirstCommit, kFirstCommit});
  ForgetRequests();
  const std::vector<int32_t> failed = LockedRow()->RebuildStripesOfRow(
      {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, fake_->file_size, c, Files());
  EXPECT_THAT(failed, IsEmpty());
  EXPECT_FALSE(manager_->HasRows());
  for (int32_t s = 0; s < 4; ++s) EXPECT_EQ(data[s], Stored(s)) << s;
  ExpectStoredParityOfTheData(2);
  for (int32_t s : {4, 5}) {
    EXPECT_EQ(c, holder_.GetObjectCommitId(s, 0)) << s;
    EXPECT_EQ(1u, Requests(s, kWrite).size()) << s;
  }
}

// A crash that tore a round of the row's write-back after it had reached stripes 0, 1 and 4 leaves
// three stripes of each version, too few on either side to decode from: every candidate sees two
// mismatches. The data stripes each hold one version of their own bytes, what a read with every
// device up gives, so the parity is computed again from them as they are, with a parity stripe
// that failed to load too (its device answers writes again).
TEST_F(CodingRowRepairTest, RebuildComputesTheParityFromTheDataWhenNoVersionDecodes) {
  ExpectParityFromTheDataOfATornRow(/*parity_unavailable=*/false);
}

TEST_F(CodingRowRepairTest, RebuildComputesTheParityFromTheDataWithAParityStripeUnavailable) {
  ExpectParityFromTheDataOfATornRow(/*parity_unavailable=*/true);
}

TEST_F(CodingRowRepairTest, RebuildRefusesTwoUnavailableStripes) {
  StoreRow(1);
  const int64_t c = kFirstCommit + 1;
  // Stripe 2 is LOST; stripe 5 fails to load (errno 11) or is LOST as well (errno 1). A LOST
  // stripe stays LOST in the EC state, so the failing load goes first.
  struct Case {
    bool lost;
    int32_t errno_value;
  };
  for (const Case& test : {Case{false, EAGAIN}, Case{true, EPERM}}) {
    SCOPED_TRACE(test.errno_value);
    SetStates(c, {c, c, kFirstCommit, kFirstCommit, c, kFirstCommit},
              {StripeState::HEALTHY, StripeState::HEALTHY, StripeState::LOST,
               StripeState::HEALTHY, StripeState::HEALTHY,
               test.lost ? StripeState::LOST : StripeState::HEALTHY});
    if (!test.lost) Script(5, pbrpc::INTERNAL_SERVER_ERROR, 1, kRead);
    ForgetRequests();
    try {
      RebuildStripesTwoThreeFive(c);
      ADD_FAILURE() << "the rebuild succeeded";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(test.errno_value, e.GetErrno());
      EXPECT_EQ(2, e.GetEcErrorCode());
      EXPECT_STREQ("Cannot restore row as too many stripes are unavailable", e.what());
    }
    EXPECT_FALSE(manager_->HasRows());
    for (int32_t s = 0; s < kStripes; ++s) EXPECT_THAT(Requests(s, kWrite), IsEmpty());
  }
}

TEST_F(CodingRowRepairTest, RebuildWithAnUnavailableStripeRejectsEveryMismatch) {
  // The row of the first test with data stripe 2 unavailable: the candidates {3} and {5} each
  // see a mismatch and are rejected, and without stripe 2 the data cannot be taken as it is
  // either. A failing load may come back (errno 11); a LOST stripe (last: it stays LOST) cannot.
  StoreRow(2);
  Damage(3, kBlockSize + 7);
  const int64_t c = kFirstCommit + 1;
  struct Case {
    bool lost;
    int32_t errno_value;
    int32_t ec_error;
    const char* text;
  };
  const Case cases[] = {
      {false, EAGAIN, 2,
       "File /vol/ec currently cannot be recovered as there are unavailable stripes (2). EC "
       "state: "},
      {true, EIO, 5, "File /vol/ec cannot be recovered. Please delete. EC state: "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.lost);
    SetStates(c, {c, c, kFirstCommit, kFirstCommit, c, kFirstCommit},
              {StripeState::HEALTHY, StripeState::HEALTHY,
               test.lost ? StripeState::LOST : StripeState::HEALTHY, StripeState::HEALTHY,
               StripeState::HEALTHY, StripeState::HEALTHY});
    if (!test.lost) Script(2, pbrpc::INTERNAL_SERVER_ERROR, 1, kRead);
    ForgetRequests();
    try {
      RebuildStripesTwoThreeFive(c);
      ADD_FAILURE() << "the rebuild succeeded";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(test.errno_value, e.GetErrno());
      EXPECT_EQ(test.ec_error, e.GetEcErrorCode());
      EXPECT_THAT(e.what(), HasSubstr(test.text));
    }
    EXPECT_FALSE(manager_->HasRows());
    for (int32_t s = 0; s < kStripes; ++s) EXPECT_THAT(Requests(s, kWrite), IsEmpty());
  }
}

TEST_F(CodingRowRepairTest, RebuildOfStripesAlreadyAtTheCommitIdWritesNothing) {
  StoreRow(1);
  const int64_t c = kFirstCommit;
  SetStates(c, {c, c, c, c, c, c});
  ForgetRequests();
  EXPECT_THAT(LockedRow()->RebuildStripesOfRow({0, 1, 2}, {0, 1, 2}, fake_->file_size, c, Files()),
              IsEmpty());
  for (int32_t s = 0; s < kStripes; ++s) EXPECT_THAT(Requests(s, kWrite), IsEmpty());
  EXPECT_FALSE(manager_->HasRows());
}

TEST_F(CodingRowRepairTest, RebuildOfARowWithoutDataForTheSegmentSizeComparesNothing) {
  // The row's stored stripes disagree (stripe 3 is damaged), but the segment now ends before the
  // row: the first candidate is taken without reading a block.
  StoreRow(1);
  Damage(3, 7);
  fake_->file_size = 0;
  const int64_t c = LeaveStripesTwoThreeFiveBehind();
  const std::vector<int32_t> failed = RebuildStripesTwoThreeFive(c);
  EXPECT_THAT(failed, IsEmpty());
  EXPECT_FALSE(manager_->HasRows());
  for (int32_t s = 0; s < kStripes; ++s) {
    SCOPED_TRACE(s);
    EXPECT_THAT(Requests(s, kRead), IsEmpty());
    EXPECT_THAT(Requests(s, kWrite), IsEmpty());
  }
}

TEST_F(CodingRowRepairTest, ADeletedFileEndsBothEntriesAndReleasesTheRow) {
  StoreRow(1);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild);
    DoubleOf(1).Script({kRead, "", StorageFault::kAnswer,
                        Response::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT), 1});
    CodingRow* row = LockedRow();
    try {
      if (rebuild) {
        row->RebuildStripesOfRow({5}, {5}, fake_->file_size, kFirstCommit + 1, Files());
      } else {
        row->RecoverRow({5}, {5}, fake_->file_size, kFirstCommit + 1, Files());
      }
      ADD_FAILURE() << "the repair succeeded";
    } catch (const EcErrorException& e) {
      ADD_FAILURE() << e.what();
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(ENOENT, e.GetErrno());
      EXPECT_STREQ("File /vol/ec has been deleted", e.what());
    }
    EXPECT_FALSE(manager_->HasRows());
  }
}

TEST_F(CodingRowRepairTest, RecoverRowWritesTheRepairedStripeWithRepairOverwrite) {
  StoreRow(2);
  const std::string original = Stored(5);
  Damage(5, 100);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  ForgetRequests();
  const int64_t commit_id = kFirstCommit + 1;
  EXPECT_THAT(LockedRow()->RecoverRow({5}, {5}, fake_->file_size, commit_id, Files()),
              IsEmpty());
  EXPECT_EQ(original, Stored(5));
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(5, 0));
  const std::vector<osd::StorageServiceRequest> writes = Requests(5, kWrite);
  ASSERT_EQ(1u, writes.size());
  EXPECT_TRUE(writes[0].write_request().write_ec_options().repair_overwrite());
  EXPECT_EQ(commit_id, writes[0].write_request().write_ec_options().object_commit_id());
  EXPECT_FALSE(manager_->HasRows());
}

// WriteBackAfterRepair on the fixture's row with regenerated data standing in the cache.
class WriteBackAfterRepairTest : public CodingRowFixture {
 protected:
  void SetUp() override {
    WriteBlockRow0();
    WriteBack();
    ASSERT_FALSE(row_->HasAsyncError());
    SetStripesCurrent();
    ForgetRequests();
  }
  void Regenerated(int32_t stripe) {
    const std::string data(kBlockSize, 'r');
    row_->object(stripe)->Write(Range(0, kBlockSize), data.data(), false);
  }
};

TEST_F(WriteBackAfterRepairTest, AFailureOutsideTheRequiredStripesIsReturned) {
  const int64_t commit_id = holder_.GetCommitIdToWriteBack(0);
  Regenerated(4);
  Regenerated(5);
  Script(5, pbrpc::INTERNAL_SERVER_ERROR, 1);
  row_->Lock();
  EXPECT_THAT(row_->WriteBackAfterRepair(commit_id, {4, 5}, {4, 5}, {4}, {4, 5}), ElementsAre(5));
  row_->Unlock();
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(4, 0));
  EXPECT_NE(commit_id, holder_.GetObjectCommitId(5, 0));
  EXPECT_FALSE(row_->object(5)->IsDirty());
  EXPECT_FALSE(row_->HasAsyncError());
  EXPECT_THAT(row_->WriteBackAfterRepair(commit_id, {}, {4}, {4}, {4}), IsEmpty());
}

TEST_F(WriteBackAfterRepairTest, ARequiredStripeThatFailsDecidesTheErrno) {
  struct Case {
    pbrpc::ErrorType error;
    std::vector<int32_t> erasures;
    int32_t errno_value;
    bool lost;
  };
  const Case cases[] = {
      {pbrpc::INTERNAL_SERVER_ERROR, {5}, EAGAIN, false},         // may succeed later
      {pbrpc::CONCURRENT_MODIFICATION, {3, 4, 5}, EPERM, false},  // 3 - 0 > P
      {pbrpc::CONCURRENT_MODIFICATION, {5}, EAGAIN, false},
      // The device is gone (last: a LOST stripe stays LOST).
      {pbrpc::ENTITY_NOT_FOUND, {5}, EPERM, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error);
    SetStripesCurrent();
    Regenerated(5);
    Script(5, test.error, 1);
    row_->Lock();
    try {
      row_->WriteBackAfterRepair(holder_.GetCommitIdToWriteBack(0), {5}, {5}, {5},
                                 test.erasures);
      ADD_FAILURE() << "the write-back succeeded";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(test.errno_value, e.GetErrno());
      EXPECT_EQ(5, e.GetEcErrorCode());
      EXPECT_THAT(e.what(), HasSubstr("Not all of the requested stripes (5) repaired on row 0 "
                                      "of file /vol/ec. effective erasures ("));
      if (test.errno_value == EAGAIN) {
        EXPECT_THAT(e.what(), HasSubstr("). Make sure all devices are available an try again. "));
      } else {
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("Make sure")));
      }
    }
    row_->Unlock();
    EXPECT_EQ(test.errno_value, row_->async_error());
    EXPECT_EQ(test.lost, holder_.IsStripeLost(5));
    EXPECT_FALSE(row_->object(5)->IsDirty());
  }
}

// The consistency check.
TEST_F(CodingRowRepairTest, CheckFindsTheWrongStripe) {
  StoreRow(2);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  EXPECT_THAT(LockedRow()->CheckRow(fake_->file_size, Files()), IsEmpty());
  EXPECT_FALSE(manager_->HasRows());

  manager_->Close();
  manager_.reset();
  row_ = NewRow();
  row_->ReleaseObjects(1);
  row_.reset();
  Damage(2, kBlockSize + 11);
  manager_ = std::make_unique<CodingRowManager>(4, 2, kObject, kBlockSize, 8, &holder_,
                                                fake_.get());
  EXPECT_THAT(LockedRow()->CheckRow(fake_->file_size, Files()), ElementsAre(2));
  EXPECT_FALSE(manager_->HasRows());
}

TEST_F(CodingRowRepairTest, WithOneParityStripeADifferenceIsNeverAttributed) {
  // A 5+1 row over the stored 4+2 row reads it as consistent: stripe 4 is a data stripe without
  // data, and the Cauchy row of stripe 5 is the same. Stripe 0 is then damaged.
  StoreRow(1);
  Damage(0, 9);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  CodingRow row(nullptr, &holder_, fake_.get(), 0, kBlockRows, 5, 1, kBlockSize, true, kOwner);
  ObjectCacheAllocator::GetInstance()->ForceAllocate(kStripes * kObject);
  row.AcquireObjects(kObject, true, AccessPattern::Sequential);
  row.Lock();
  try {
    row.CheckRow(fake_->file_size, Files());
    ADD_FAILURE() << "the check passed";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(9999, e.GetErrno());
    EXPECT_EQ(23, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), HasSubstr("CheckRow of row 0 on file /vol/ec has too many corrupt "
                                    "stripes . The file cannot be restored. "));
  }
  EXPECT_EQ(EIO, row.async_error());
  row.ReleaseObjects(0);
}

TEST_F(CodingRowRepairTest, CheckRefusesALostStripeAmongTheErasures) {
  StoreRow(1);
  Damage(0, 5);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit),
            {StripeState::HEALTHY, StripeState::LOST, StripeState::HEALTHY,
             StripeState::HEALTHY, StripeState::HEALTHY, StripeState::HEALTHY});
  CodingRow* row = LockedRow();
  try {
    row->CheckRow(fake_->file_size, Files());
    ADD_FAILURE() << "the check ran";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EAGAIN, e.GetErrno());
    EXPECT_EQ(2, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), HasSubstr("Aborting CheckRow of row 0 on file /vol/ec Not enough "
                                    "available stripes to execute consistency check. "));
  }
  EXPECT_EQ(EAGAIN, manager_->async_error());
}

TEST_F(CodingRowRepairTest, CheckOfTheLastRowNeverSuspectsDataStripesWithoutData) {
  // The data ends in data stripe 1; parity stripe 4 is wrong. Were stripe 2 a candidate, the set
  // {0, 2} would come before {0, 4} and blame stripe 0.
  data_.assign(kBlockSize + kBlockSize / 2, '\0');
  for (char& c : data_) c = static_cast<char>(gen_());
  StoreRowBytes(data_);
  row_->ReleaseObjects(1);
  row_.reset();
  manager_ = std::make_unique<CodingRowManager>(4, 2, kObject, kBlockSize, 8, &holder_,
                                                fake_.get());
  Damage(4, 3);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  EXPECT_THAT(LockedRow()->CheckRow(fake_->file_size, Files()), ElementsAre(4));
}

TEST_F(CodingRowRepairTest, AStripeFoundByTheCheckIsRecoveredToItsOriginalBytes) {
  StoreRow(3);
  const std::string original = Stored(1);
  Damage(1, 2 * kBlockSize + 1);
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  EXPECT_THAT(LockedRow()->CheckRow(fake_->file_size, Files()), ElementsAre(1));
  const int64_t commit_id = holder_.GetCommitIdToWriteBack(0);
  EXPECT_THAT(LockedRow()->RecoverRow({1}, {1}, fake_->file_size, commit_id, Files()), IsEmpty());
  EXPECT_EQ(original, Stored(1));
  EXPECT_EQ(commit_id, holder_.GetObjectCommitId(1, 0));
  EXPECT_THAT(LockedRow()->CheckRow(fake_->file_size, Files()), IsEmpty());
}

// Runs the check of row 0, which must fail with a difference that it cannot attribute to
// stripes, with `message`, release the row and leave no error behind for the row's writers.
void ExpectCheckNamesNoStripe(CodingRowManager* manager, CodingRow* row, int64_t segment_size,
                              const CodingRow::StripeFiles& files, const std::string& message) {
  const int32_t error = manager->async_error();
  try {
    const std::set<int32_t> bad = row->CheckRow(segment_size, files);
    ADD_FAILURE() << "the check named " << bad.size() << " stripes";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(9999, e.GetErrno());
    EXPECT_EQ(23, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), ::testing::StartsWith(message));
  }
  EXPECT_FALSE(manager->HasRows()) << "the row was not released";
  EXPECT_EQ(error, manager->async_error());
}

TEST_F(CodingRowRepairTest, CheckOfParityOverBytesBeyondTheDataEndFindsNoBadStripes) {
  // The parity still covers bytes of data stripe 3 beyond the segment's end, as after a truncate
  // whose parity rewrite did not happen. The first pass sees the difference; erasing stripes 0
  // and 3, the regenerated stripe 3 matches over its data and stripe 0 matches in full.
  StoreRow(1);
  fake_->file_size = 3 * kBlockSize + kBlockSize / 2;
  SetStates(kFirstCommit, std::vector<int64_t>(kStripes, kFirstCommit));
  ExpectCheckNamesNoStripe(
      manager_.get(), LockedRow(), fake_->file_size, Files(),
      "/vol/ec was found to be inconsistent but no bad stripes found with erasures 0,3");
}

class EncryptedCheckTest : public CodingRowFixture {
 protected:
  EncryptedCheckTest() : CodingRowFixture(true) {}
};

TEST_F(EncryptedCheckTest, PaddingParityBesideDataIsReportedForTheRow) {
  fake_->file_size = 4 * kBlockSize;
  const std::string padding(kBlockSize, '\0');
  for (int32_t p : {4, 5}) row_->object(p)->WriteRaw(0, padding.data(), kBlockSize, true, true);
  for (int32_t s : {0, 1, 3}) row_->object(s)->WriteRaw(0, padding.data(), kBlockSize, true, true);
  const std::string data(kBlockSize, 'd');
  row_->object(2)->Write(Range(0, kBlockSize), data.data(), false);
  row_->Lock();
  try {
    row_->GetInconsistentStripes({0, 1}, {}, fake_->file_size);
    ADD_FAILURE() << "the check passed";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_EQ(23, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), HasSubstr("stripes_with_data.empty()"));
  }
  row_->Unlock();
}

}  // namespace
}  // namespace coding_row_repair_test
}  // namespace testing
}  // namespace norvane
