/*
 * Exercises EcStateHolder, the client's record of stripe health and commit ids for one
 * erasure-coded segment, through its public methods and its short debug text. Most tests build a
 * vector of six StripeState records (four data stripes, then two parity stripes), hand it to a
 * holder with Fetch or HolderWith, apply writes, marks, truncates or commits, and compare the
 * answers. A holder must receive its first Update before most questions are allowed, and later
 * updates merge into what it already knows, so the order of calls in a test matters. The metric
 * counters are shared between tests, which is why they are compared with a value read beforehand.
 */
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/ec/ec_metrics.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "test/client/ec/stripe_records.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Object size of the default geometry, so a stripe of n MiB holds n objects and a stripe has one
// object commit id per MiB.
constexpr int64_t kMiB = 1048576;
constexpr int32_t kBlock = 4096;
constexpr char kFile[] = "/vol/file";

StripeState Unknown() {
  return WithoutEcState(StripeState::UNKNOWN);
}
StripeState Lost() {
  return WithoutEcState(StripeState::LOST);
}

// Gives data and parity stripes the same record. With no object commit ids the stripes hold no
// objects, and at commit id 0 the holder treats them as unused rather than as written and healthy.
std::vector<StripeState> AllHealthy(int count, int64_t commit_id,
                                    std::vector<int64_t> object_commit_ids = {}) {
  return std::vector<StripeState>(count,
                                  Stripe(StripeState::HEALTHY, commit_id, object_commit_ids));
}

// Default layout of 4 data and 2 parity stripes with 1 MiB objects, which makes a row 4 MiB of
// file data. Tests override single fields with designated initializers, which must follow the
// declaration order.
struct Geometry {
  int32_t data = 4;
  int32_t parity = 2;
  // Parity writes that must succeed. With 2 parity stripes and 1 required write, one OUTDATED or
  // LOST stripe can be tolerated while writing. The holder refuses a value above the parity count.
  int32_t required_parity_writes = 1;
  // True places consecutive 4096-byte blocks on consecutive data stripes; false fills a whole
  // object on one stripe before moving to the next. It changes how many stripes a short row
  // touches, not how many rows there are.
  bool block_level = true;
  int64_t object_size = kMiB;
  // Coding rows of the segment.
  int64_t rows = 3;
};

// Builds a holder that has seen no records and is therefore uninitialised. The record is optional;
// when one is given, the holder publishes its short text there under segment number 2, the second
// constructor argument.
std::unique_ptr<EcStateHolder> MakeHolder(Geometry g = Geometry(),
                                          std::shared_ptr<OpenFileInfo> record = nullptr) {
  // Counts data bytes only, without parity: 3 rows * 4 stripes * 1 MiB = 12 MiB. Starting with the
  // 64-bit row count keeps the whole product in 64 bits.
  const int64_t segment_size = g.rows * g.data * g.object_size;
  return std::make_unique<EcStateHolder>(kFile, 2, segment_size, g.data, g.parity, kBlock,
                                         g.object_size, g.required_parity_writes, g.rows,
                                         g.block_level, std::move(record));
}

// Plays the part of a fetch from the stripes. Update takes ownership of a heap vector, so the
// records are passed by value and a test can go on editing its own copy.
void Fetch(EcStateHolder* holder, std::vector<StripeState> records) {
  holder->Update(std::make_unique<std::vector<StripeState>>(std::move(records)));
}

// Returns an initialised holder. The records go through the first merge, so the holder may already
// differ from them: a HEALTHY record below the highest commit id comes out OUTDATED, for example.
std::unique_ptr<EcStateHolder> HolderWith(std::vector<StripeState> records,
                                          Geometry g = Geometry()) {
  std::unique_ptr<EcStateHolder> holder = MakeHolder(g);
  Fetch(holder.get(), std::move(records));
  return holder;
}

// ---------------------------------------------------------------------------------------------
// Geometry and row commit ids

TEST(EcStateHolderGeometryTest, RowsAndStripesWithData) {
  struct Case {
    int64_t size;
    int64_t rows;
    int32_t in_last_row_block_level;
    int32_t in_last_row_object_level;
    int32_t with_data_block_level;
  };
  const std::unique_ptr<EcStateHolder> block_level = MakeHolder();
  const std::unique_ptr<EcStateHolder> object_level = MakeHolder({.block_level = false});
  // Size 4194304 + 8192 fills row one and leaves 8192 bytes for row two. Block level spreads these
  // as two 4096-byte blocks over 2 stripes, object level keeps them on 1, and all 4 stripes hold
  // data because of the full first row. Size 0 has no rows, yet the last row counts as full with 4
  // stripes.
  for (const Case c :
       {Case{0, 0, 4, 4, 0}, Case{1, 1, 1, 1, 1}, Case{3000, 1, 1, 1, 1}, Case{4194304, 1, 4, 4, 4},
        Case{4194305, 2, 1, 1, 4}, Case{4194304 + 8192, 2, 2, 1, 4}, Case{8192 + 1, 1, 3, 1, 3}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(block_level->GetNumRows(c.size), c.rows);
    EXPECT_EQ(object_level->GetNumRows(c.size), c.rows);
    EXPECT_EQ(block_level->GetNumDataStripesInLastRow(c.size), c.in_last_row_block_level);
    EXPECT_EQ(object_level->GetNumDataStripesInLastRow(c.size), c.in_last_row_object_level);
    EXPECT_EQ(block_level->GetNumDataStripesWithData(c.size), c.with_data_block_level);
  }
  EXPECT_EQ(object_level->GetNumDataStripesWithData(3000), 1);
  // One byte more than an object spills onto the second stripe at object level, whereas block
  // level would already have reached all four.
  EXPECT_EQ(object_level->GetNumDataStripesWithData(kMiB + 1), 2);
  EXPECT_EQ(block_level->GetNumDataStripes(), 4);
  // The largest size does not overflow.
  const int64_t largest = std::numeric_limits<int64_t>::max();
  // The size 2^63 - 1 divided by a 2^22-byte row and rounded up is 2^41. Rounding up by first
  // adding the row size minus one would overflow a signed 64-bit value.
  EXPECT_EQ(block_level->GetNumRows(largest), int64_t{1} << 41);
  EXPECT_EQ(block_level->GetNumDataStripesWithData(largest), 4);
  EXPECT_EQ(object_level->GetNumDataStripesInLastRow(largest), 4);
}

TEST(EcStateHolderGeometryTest, CommitIdToWriteBackAndInPlaceUpdates) {
  // Segment commit id 7. Row 0: a dirty HEALTHY stripe wrote object commit id 9; row 1: only an
  // OUTDATED stripe at the segment commit id holds 20; row 2: committed data at 6.
  std::vector<StripeState> records = AllHealthy(6, 7, {0, 0, 6});
  // The dirty flag is needed here. A clean HEALTHY record with object commit id 9 above its stripe
  // commit id 7 would be taken as illegal and reset, and row 0 would lose its 9.
  records[1] = Stripe(StripeState::HEALTHY, 7, {9, 0, 6}, /*dirty=*/true);
  records[4] = Stripe(StripeState::OUTDATED, 7, {0, 20, 6});
  const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
  ASSERT_EQ(holder->GetCurrentCommitId(), 7);

  struct Case {
    int64_t row;
    int64_t newest;
    int64_t write_back;
    bool in_place;
  };
  // The write-back id is one above the larger of the segment commit id and the row's newest id:
  // max(7, 9) + 1 = 10 for row 0, max(7, 0) + 1 = 8 for row 1. Updating in place needs existing
  // data that is not above the segment commit id, which holds only for row 2 with 6.
  for (const Case c : {Case{0, 9, 10, false}, Case{1, 0, 8, false}, Case{2, 6, 8, true}}) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(c.row), c.newest);
    EXPECT_EQ(holder->GetCommitIdToWriteBack(c.row), c.write_back);
    EXPECT_EQ(holder->NeedsInPlaceUpdates(c.row), c.in_place);
  }
  // The restore scan counts every stripe that is not UNKNOWN.
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(1), 20);

  // A row above the segment commit id is written fresh until it was written on this commit id.
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(0));
  holder->MarkCodingRowWrittenOnCurrentCommitId(0);
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(0));
  EXPECT_TRUE(holder->CodingRowWasWrittenOnCurrentCommitId(0));
  // The geometry has rows 0 to 2, so row 3 is the first one out of range.
  EXPECT_THROW(holder->MarkCodingRowWrittenOnCurrentCommitId(3), std::out_of_range);

  // A commit clears the row bits.
  holder->ReflectCommit(10, {0, 1, 2, 3, 5}, false);
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(0));
}

TEST(EcStateHolderGeometryTest, RowScansOfAnUninitialisedHolderThrow) {
  const std::unique_ptr<EcStateHolder> holder = MakeHolder();
  // Must exist before the failing call, because the message is logged as part of throwing.
  const LoggedMessages logged;
  try {
    holder->GetCommitIdToWriteBack(0);
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(), "initialized_ has failed: State holder for /vol/file not initialized.");
  }
  EXPECT_THAT(logged.Get(),
              ElementsAre("Throwing as initialized_ has failed: State holder for /vol/file not "
                          "initialized."));
  // Scans that would need stripe records throw an exception the caller can handle, unlike the
  // queries in the death test below, which end the process.
  EXPECT_THROW(holder->GetMaxObjectCommitIdForRestore(0), NorvaneException);
  EXPECT_THROW(holder->GetCatchUpRepairPlan(kMiB), NorvaneException);
  // The questions an uninitialised holder may be asked.
  EXPECT_FALSE(holder->IsInitialized());
  EXPECT_FALSE(holder->IsDirty());
  EXPECT_FALSE(holder->HasDirtyStripe());
  EXPECT_FALSE(holder->HasUnhealthyStripe());
  EXPECT_EQ(holder->GetCurrentCommitId(), 0);
  EXPECT_EQ(holder->GetMaxCommitId(), 0);
}

// Covers misuse that terminates the process instead of throwing. The expected texts are regular
// expressions, hence the escaped parentheses and plus sign.
TEST(EcStateHolderDeathTest, OwnInvariantsAreFatal) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MakeHolder({.parity = 2, .required_parity_writes = 3}),
               "Assertion has failed required_code_stripe_writes_ <= num_code_stripes_");
  const std::unique_ptr<EcStateHolder> holder = MakeHolder();
  EXPECT_DEATH(holder->ShortDebugString(),
               "Assertion has failed stripe_states_: State holder uninitialized");
  EXPECT_DEATH(holder->CanRead(), "Assertion has failed initialized_: ");
  EXPECT_DEATH(holder->MarkLost(0), "Assertion has failed initialized_: ");
  // Five records for six stripes: an update must carry exactly one record per data and parity
  // stripe.
  EXPECT_DEATH(Fetch(holder.get(), AllHealthy(5, 1)),
               "Assertion has failed new_states->size\\(\\) == \\(num_data_stripes_ \\+ "
               "num_code_stripes_\\)");
}

// ---------------------------------------------------------------------------------------------
// Stripe queries

TEST(EcStateHolderQueryTest, StateValuesAnswerEveryQuery) {
  // 0 HEALTHY at 3, 1 OUTDATED, 2 LOST, 3 UNKNOWN, 4 HEALTHY at 3 (dirty), 5 HEALTHY at 3.
  std::vector<StripeState> records = AllHealthy(6, 3, {3});
  records[1] = Stripe(StripeState::OUTDATED, 2, {2});
  records[2] = Lost();
  records[3] = Unknown();
  // Object commit id 4 is above the stripe's commit id 3, which is accepted because the stripe is
  // dirty.
  records[4] = Stripe(StripeState::HEALTHY, 3, {3, 4}, /*dirty=*/true);
  records[5].ec_state.set_regenerate_truncate_zero(false);
  records[5].ec_state.set_file_create_timestamp_ms(1234);
  const std::unique_ptr<EcStateHolder> holder = HolderWith(records);

  struct Case {
    int stripe;
    bool available, unknown, healthy, outdated, lost, current, dirty;
  };
  for (const Case c : {Case{0, true, false, true, false, false, true, false},
                       Case{1, true, false, false, true, false, false, false},
                       Case{2, false, false, false, false, true, false, false},
                       Case{3, false, true, false, false, false, false, false},
                       Case{4, true, false, true, false, false, true, true}}) {
    SCOPED_TRACE(c.stripe);
    EXPECT_EQ(holder->IsStripeAvailable(c.stripe), c.available);
    EXPECT_EQ(holder->IsStripeUnknown(c.stripe), c.unknown);
    EXPECT_EQ(holder->IsStripeHealthy(c.stripe), c.healthy);
    EXPECT_EQ(holder->IsStripeOutdated(c.stripe), c.outdated);
    EXPECT_EQ(holder->IsStripeLost(c.stripe), c.lost);
    EXPECT_EQ(holder->IsStripeCurrent(c.stripe), c.current);
    EXPECT_EQ(holder->IsStripeDirty(c.stripe), c.dirty);
  }
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), ElementsAre(0, 4, 5));
  EXPECT_THAT(holder->GetCurrentUnhealthyStripes(), ElementsAre(1, 2, 3));
  EXPECT_THAT(holder->GetUnhealthyStripes(), ElementsAre(1, 2, 3));
  EXPECT_THAT(holder->GetAvailableStripes(), ElementsAre(0, 1, 4, 5));
  // Recovery of a row with data on the first two data stripes, stripe 5 excluded.
  EXPECT_THAT(holder->GetHealthyStripesForRecovery(2, {5}), ElementsAre(0, 4));
  EXPECT_THAT(holder->GetHealthyStripesForRecovery(4, {}), ElementsAre(0, 4, 5));
  // LOST and UNKNOWN stripes answer 0 whatever their EC state holds.
  EXPECT_THAT(holder->GetStripeCommitIds(), ElementsAre(3, 2, 0, 0, 3, 3));
  EXPECT_EQ(holder->GetNumHealthyStripes(), 3);
  EXPECT_EQ(holder->GetNumUnknownStripes(), 1);
  EXPECT_EQ(holder->GetNumLostStripes(), 1);
  EXPECT_EQ(holder->GetNumOutdatedOrLostStripes(), 2);
  EXPECT_TRUE(holder->HasUnhealthyDataStripe());
  EXPECT_TRUE(holder->HasUnhealthyStripe());
  EXPECT_TRUE(holder->HasDirtyStripe());
  // Data stripes 1, 2 and 3 are unhealthy: three parity writes beyond the required one.
  EXPECT_EQ(holder->GetNumRequiredCodeStripeWrites(), 4);
  // Stripe 4 lists two object commit ids but is a parity stripe, so the longest data stripe list
  // counts, with 1 entry.
  EXPECT_EQ(holder->GetMaxNumObjectCommitIdsOfDataStripe(), 1);
  // Only stripe 5 says it was not regenerated; an absent flag counts as regenerated.
  EXPECT_EQ(holder->GetNumRegeneratedStripes(), 5);
  EXPECT_FALSE(holder->WasStripeRegenerated(5));
  EXPECT_TRUE(holder->WasStripeRegenerated(0));
  EXPECT_EQ(holder->GetFileCreateTimestampMs(5), 1234);
  EXPECT_EQ(holder->GetObjectCommitId(4, 1), 4);
  // Stripe 4 lists two ids, so index 2 is past its end and answers 0, the same as an object never
  // written.
  EXPECT_EQ(holder->GetObjectCommitId(4, 2), 0);
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(4), ElementsAre(3, 4));
  // Not readable: three healthy stripes for four data stripes.
  EXPECT_FALSE(holder->CanRead());
  EXPECT_FALSE(holder->CanWrite());
  // Two OUTDATED or LOST stripes, one more than the parity writes leave room for.
  EXPECT_FALSE(holder->CanTolerateUnhealthyStripesForWrite());
  // LOST is stronger than OUTDATED: marking a LOST stripe outdated leaves it LOST.
  holder->MarkOutdated(2);
  EXPECT_TRUE(holder->IsStripeLost(2));

  // A stripe number past the records throws and changes nothing.
  const std::string before = holder->ShortDebugString();
  EXPECT_THROW(holder->IsStripeHealthy(6), std::out_of_range);
  EXPECT_THROW(holder->MarkLost(6), std::out_of_range);
  EXPECT_THROW(holder->ReflectWrite(6, 0, 9), std::out_of_range);
  EXPECT_EQ(holder->ShortDebugString(), before);
}

TEST(EcStateHolderQueryTest, UnusedStripesAreHealthyButNotCurrent) {
  // A new file: every stripe answers healthy at commit id 0 without objects.
  const std::unique_ptr<EcStateHolder> holder = HolderWith(AllHealthy(6, 0));
  EXPECT_TRUE(holder->IsInitialized());
  EXPECT_EQ(holder->GetCurrentCommitId(), 0);
  // The text starts with the segment commit id in brackets, then gives each stripe's commit id and
  // a letter: H healthy, O outdated, L lost, _ unused. A following d means dirty and u
  // ungracefully closed. The bars separate data from parity stripes.
  EXPECT_EQ(holder->ShortDebugString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  EXPECT_TRUE(holder->CanRead());
  EXPECT_TRUE(holder->CanWrite());
  // Unused stripes count as healthy for reading and writing but not as current, so they all appear
  // in the unhealthy list of this pair of queries.
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), IsEmpty());
  EXPECT_THAT(holder->GetCurrentUnhealthyStripes(), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_THAT(holder->GetStripeCommitIds(), ElementsAre(0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(holder->IsStripeCurrent(0));
  // The first write makes the stripe HEALTHY.
  holder->ReflectWrite(0, 0, 1);
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), ElementsAre(0));
  EXPECT_TRUE(holder->IsDirty());
}

TEST(EcStateHolderQueryTest, CheckReadable) {
  struct Case {
    const char* name;
    std::vector<StripeState> records;
    int error;  // 0: readable
    int ec_error;
    const char* rest;
  };
  // Each failing case has three healthy stripes where four are needed. With three OUTDATED
  // stripes, more than parity can replace, the error is EPERM. With only one OUTDATED and two
  // UNKNOWN, the unknown ones may still answer, so it is EAGAIN. Two LOST stripes are exactly what
  // two parity stripes cover.
  const std::vector<Case> cases = {
      {"three outdated",
       {Stripe(StripeState::HEALTHY, 5), Stripe(StripeState::HEALTHY, 5),
        Stripe(StripeState::HEALTHY, 5), Stripe(StripeState::OUTDATED, 4),
        Stripe(StripeState::OUTDATED, 4), Stripe(StripeState::OUTDATED, 4)},
       EPERM,
       jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY,
       " is not readable as too many stripes are outdated or lost."},
      {"two unknown, one outdated",
       {Unknown(), Unknown(), Stripe(StripeState::OUTDATED, 4), Stripe(StripeState::HEALTHY, 5),
        Stripe(StripeState::HEALTHY, 5), Stripe(StripeState::HEALTHY, 5)},
       EAGAIN,
       jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE,
       " is not readable. Please make sure that all devices and services are available."},
      {"four healthy",
       {Lost(), Stripe(StripeState::HEALTHY, 5), Stripe(StripeState::HEALTHY, 5),
        Stripe(StripeState::HEALTHY, 5), Stripe(StripeState::HEALTHY, 5), Lost()},
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<EcStateHolder> holder = HolderWith(c.records);
    if (c.error == 0) {
      EXPECT_NO_THROW(holder->CheckReadable());
      continue;
    }
    try {
      holder->CheckReadable();
      ADD_FAILURE() << "no exception";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.GetErrno(), c.error);
      EXPECT_EQ(e.GetEcErrorCode(), c.ec_error);
      EXPECT_EQ(std::string(e.what()), std::string("File /vol/file") + c.rest);
    }
  }
}

TEST(EcStateHolderQueryTest, RestoreTestAndRecommitOfUngracefullyClosedStripes) {
  std::vector<StripeState> records = AllHealthy(6, 5, {5});
  records[2].ec_state.set_dirty(true);
  // Stripe 2 is dirty at the segment commit id 5, so its uncommitted writes sit on top of the
  // committed state and a restore is due.
  EXPECT_TRUE(HolderWith(records)->NeedsRestore());
  records[2] = Stripe(StripeState::HEALTHY, 4, {4}, /*dirty=*/true);
  // Stripe 2 is now dirty at another commit id (and OUTDATED); five healthy: readable.
  EXPECT_FALSE(HolderWith(records)->NeedsRestore());

  // Recommit: ungracefully closed, clean, at the segment commit id; 1 holds an object above it.
  const int64_t illegal_before = clientErasureCodingIllegalStripeCommitId.Get();
  records = AllHealthy(6, 5, {5});
  records[0].ec_state.set_ungracefully_closed(true);
  // Object commit id 6 exceeds stripe commit id 5, but as the stripe is dirty and ungracefully
  // closed it does not raise the illegal counter.
  records[1] = Stripe(StripeState::HEALTHY, 5, {5, 6}, /*dirty=*/true, /*ungraceful=*/true);
  const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
  EXPECT_THAT(holder->GetUngracefullyClosedStripes(), ElementsAre(0, 1));
  EXPECT_TRUE(holder->CanRecommitUngracefullyClosedStripe(0));
  // Dirty: no.
  EXPECT_FALSE(holder->CanRecommitUngracefullyClosedStripe(1));
  EXPECT_FALSE(holder->CanRecommitUngracefullyClosedStripe(2));
  EXPECT_EQ(clientErasureCodingIllegalStripeCommitId.Get(), illegal_before);

  // Committed again while still marked: an object above the segment commit id is illegal.
  holder->ReflectWrite(0, 1, 6);
  holder->ReflectCommit(5, {0}, false);
  EXPECT_EQ(holder->ShortDebugString(), "[5] 5Hu 5Odu 5H 5H || 5H 5H");
  // This question can change the holder: on finding the illegal stripe it raises the counter and
  // resets the stripe to OUTDATED at commit id 0, as the texts before and after show (5Hu, then
  // 0Ou).
  EXPECT_FALSE(holder->CanRecommitUngracefullyClosedStripe(0));
  EXPECT_EQ(clientErasureCodingIllegalStripeCommitId.Get(), illegal_before + 1);
  EXPECT_EQ(holder->ShortDebugString(), "[5] 0Ou 5Odu 5H 5H || 5H 5H");
}

// ---------------------------------------------------------------------------------------------
// Merges

TEST(EcStateHolderMergeTest, FirstUpdateAndDecreasingCommitIds) {
  std::vector<StripeState> first = AllHealthy(6, 5);
  // The highest commit id among the records, 5, becomes the segment commit id, so the two HEALTHY
  // stripes at 4 have missed a commit and turn OUTDATED.
  first[1] = first[4] = Stripe(StripeState::HEALTHY, 4);
  const std::unique_ptr<EcStateHolder> holder = HolderWith(first);
  EXPECT_EQ(holder->GetCurrentCommitId(), 5);
  EXPECT_EQ(holder->ShortDebugString(), "[5] 5H 4O 5H 5H || 4O 5H");

  // Highest fetched commit id 4 with stripes answering: refused, the segment commit id stays.
  try {
    Fetch(holder.get(), AllHealthy(6, 4));
    ADD_FAILURE() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(), "EC commit ID of /vol/file decreased from 5 to 4");
  }
  EXPECT_EQ(holder->GetCurrentCommitId(), 5);

  // Nothing answered (only UNKNOWN and LOST): accepted, the segment commit id stays.
  const std::unique_ptr<EcStateHolder> quiet = HolderWith(first);
  // UNKNOWN leaves a stripe as it was, while LOST is taken over and drops the commit id to 0. With
  // no stripe reporting a commit id, there is no lower value to refuse.
  Fetch(quiet.get(), {Unknown(), Unknown(), Lost(), Unknown(), Unknown(), Unknown()});
  EXPECT_EQ(quiet->GetCurrentCommitId(), 5);
  EXPECT_EQ(quiet->ShortDebugString(), "[5] 5H 4O 0L 5H || 4O 5H");
}

TEST(EcStateHolderMergeTest, IllegalAndUngracefullyClosedRecords) {
  const int64_t illegal_before = clientErasureCodingIllegalStripeCommitId.Get();
  const int64_t ungraceful_before = clientErasureCodingOpenUngracefullyClosedStripe.Get();
  std::vector<StripeState> records = AllHealthy(6, 5, {5});
  records[3] = Stripe(StripeState::HEALTHY, 5, {5, 7});
  {
    const LoggedMessages logged;
    const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
    EXPECT_THAT(logged.GetWithLevels(),
                ElementsAre("E /vol/file stripe 3 in illegal state! Max object commit id 7 "
                            "exceeds stripe commit id 5"));
    EXPECT_EQ(clientErasureCodingIllegalStripeCommitId.Get(), illegal_before + 1);
    EXPECT_TRUE(holder->IsStripeOutdated(3));
    EXPECT_EQ(holder->ShortDebugString(), "[5] 5H 5H 5H 0O || 5H 5H");
    // The 7 still counts as the highest commit id seen, although the stripe that carried it was
    // reset to 0.
    EXPECT_EQ(holder->GetMaxCommitId(), 7);
  }
  // The same record dirty is a writer's uncommitted work.
  records[3].ec_state.set_dirty(true);
  {
    const LoggedMessages logged;
    const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
    EXPECT_THAT(logged.Get(), IsEmpty());
    EXPECT_TRUE(holder->IsStripeCurrent(3));
    EXPECT_GE(holder->GetMaxCommitId(), 7);
  }
  // Ungracefully closed: OUTDATED and counted; with objects above its commit id also reset.
  records = AllHealthy(6, 5, {5});
  records[0].ec_state.set_ungracefully_closed(true);
  // Id 6 above 5 resets the stripe to 0, but the ungraceful mark explains the state, so nothing is
  // logged and the illegal counter stays where the first block left it.
  records[1] = Stripe(StripeState::HEALTHY, 5, {6}, false, /*ungraceful=*/true);
  {
    const LoggedMessages logged;
    const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
    EXPECT_THAT(logged.Get(), IsEmpty());
    EXPECT_EQ(holder->ShortDebugString(), "[5] 5Ou 0Ou 5H 5H || 5H 5H");
  }
  EXPECT_EQ(clientErasureCodingOpenUngracefullyClosedStripe.Get(), ungraceful_before + 2);
  EXPECT_EQ(clientErasureCodingIllegalStripeCommitId.Get(), illegal_before + 1);
}

// Stripe 0 runs through pairs of first and second records while the other five stay HEALTHY at 5,
// which fixes the segment commit id. A fetched HEALTHY record only counts as healthy at that id:
// at 5 it gives 5H, at 4 it gives 4O. A LOST stripe adopts the fetched commit id but stays LOST.
TEST(EcStateHolderMergeTest, MergeTableOfLaterUpdates) {
  struct Case {
    const char* name;
    StripeState before;  // the stripe's record after the first update
    StripeState fetched;
    const char* stripe_after;  // stripe 0 in the short form
  };
  const std::vector<Case> cases = {
      {"healthy, fetched unknown: keeps its old state", Stripe(StripeState::HEALTHY, 5, {5}),
       Unknown(), "5H"},
      {"lost stays lost, takes a known state", Lost(), Stripe(StripeState::HEALTHY, 5, {5}), "5L"},
      {"lost fetched unknown", Lost(), Unknown(), "0L"},
      {"outdated at 3 fetched healthy at 5", Stripe(StripeState::OUTDATED, 3, {3}),
       Stripe(StripeState::HEALTHY, 5, {5}), "5H"},
      {"outdated at 3 fetched healthy at 4", Stripe(StripeState::OUTDATED, 3, {3}),
       Stripe(StripeState::HEALTHY, 4, {4}), "4O"},
      {"unknown fetched healthy", Unknown(), Stripe(StripeState::HEALTHY, 5, {5}), "5H"},
      {"healthy fetched lost", Stripe(StripeState::HEALTHY, 5, {5}), Lost(), "0L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StripeState> first = AllHealthy(6, 5, {5});
    first[0] = c.before;
    const std::unique_ptr<EcStateHolder> holder = HolderWith(first);
    std::vector<StripeState> later = AllHealthy(6, 5, {5});
    later[0] = c.fetched;
    Fetch(holder.get(), later);
    EXPECT_EQ(holder->ShortDebugString(),
              "[5] " + std::string(c.stripe_after) + " 5H 5H 5H || 5H 5H");
  }

  // A healthy stripe that answers as a new, unused stripe was reset behind the client's back.
  const std::unique_ptr<EcStateHolder> holder = HolderWith(AllHealthy(6, 0, {}));
  // The write and commit move all stripes from unused to HEALTHY at 1. Without them, an UNUSED
  // answer would be no surprise and no warning would follow.
  holder->ReflectWrite(0, 0, 1);
  holder->ReflectCommit(1, {0, 1, 2, 3, 4, 5}, false);
  // Created after the setup so that only messages of the following merge are compared.
  const LoggedMessages logged;
  std::vector<StripeState> later = AllHealthy(6, 1, {1});
  later[2] = Stripe(StripeState::UNUSED, 1);
  Fetch(holder.get(), later);
  EXPECT_THAT(logged.GetWithLevels(),
              ElementsAre("W Stripe 2 of file /vol/file was unexpectedly reset. Considering "
                          "outdated."));
  EXPECT_TRUE(holder->IsStripeOutdated(2));
}

TEST(EcStateHolderMergeTest, EmergencyReading) {
  std::vector<StripeState> records = AllHealthy(6, 5, {5});
  records[1] = Lost();
  const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
  // Every stripe, including the LOST one, becomes HEALTHY at 0 so that reading is allowed, and
  // writing is refused from here on. The segment commit id stays 5.
  holder->ResetForEmergencyReading();
  EXPECT_EQ(holder->ShortDebugString(), "[5] 0H 0H 0H 0H || 0H 0H");
  EXPECT_FALSE(holder->CanWrite());
  EXPECT_TRUE(holder->CanRead());
  // Lower commit ids never throw now; available stripes become HEALTHY at 1.
  std::vector<StripeState> fetched = AllHealthy(6, 2, {2});
  fetched[3] = Lost();
  fetched[5] = Stripe(StripeState::OUTDATED, 1);
  EXPECT_NO_THROW(Fetch(holder.get(), fetched));
  EXPECT_EQ(holder->ShortDebugString(), "[5] 1H 1H 1H 0L || 1H 1H");
  EXPECT_EQ(holder->GetCurrentCommitId(), 5);
  EXPECT_FALSE(holder->CanWrite());
}

// ---------------------------------------------------------------------------------------------
// Writes, truncates and commits

TEST(EcStateHolderUpdateTest, ReflectWriteGrowsTheListAndMarksDirty) {
  std::vector<StripeState> records = AllHealthy(6, 7, {7, 7});
  const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
  // Writing with the segment's own commit id 7 makes the stripe dirty but not the holder; the
  // holder turns dirty only when a write carries a different id, such as 9 below.
  holder->ReflectWrite(0, 5, 7);
  EXPECT_FALSE(holder->IsDirty());
  EXPECT_TRUE(holder->IsStripeDirty(0));
  holder->ReflectWrite(1, 5, 9);
  // Writing object 5 of a stripe with two objects extends the list to six entries, and the gap at
  // objects 2 to 4 is filled with 0.
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(1), ElementsAre(7, 7, 0, 0, 0, 9));
  EXPECT_TRUE(holder->IsDirty());
  EXPECT_EQ(holder->GetMaxCommitId(), 9);
  // A later write with the segment commit id leaves the holder dirty.
  holder->ReflectWrite(1, 0, 7);
  EXPECT_TRUE(holder->IsDirty());
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(1), ElementsAre(7, 7, 0, 0, 0, 9));
}

TEST(EcStateHolderUpdateTest, StripeAndSegmentTruncates) {
  const std::unique_ptr<EcStateHolder> holder = HolderWith(AllHealthy(6, 4, {4, 4, 4}));
  struct Case {
    int64_t size;
    std::vector<int64_t> ids;
  };
  // The cases build on each other in one holder. 1 MiB + 1 keeps two of three objects and stamps
  // the last with 8: {4, 8}. Size 0 empties the list. Growing to 2 MiB pads with 0 and stamps the
  // last object: {0, 8}. 3 MiB - 1 rounds up to three objects: {0, 8, 8}.
  for (const Case& c : {Case{kMiB + 1, {4, 8}}, Case{0, {}}, Case{2 * kMiB, {0, 8}},
                        Case{3 * kMiB - 1, {0, 8, 8}}}) {
    SCOPED_TRACE(c.size);
    holder->ReflectStripeTruncate(0, c.size, 8);
    EXPECT_THAT(holder->GetObjectCommitIdsForStripe(0), ::testing::ElementsAreArray(c.ids));
    EXPECT_TRUE(holder->IsStripeDirty(0));
    EXPECT_TRUE(holder->IsStripeCurrent(0));
  }
  // Unlike a write with a newer commit id, a stripe truncate with id 8 on a segment at 4 does not
  // make the holder dirty.
  EXPECT_FALSE(holder->IsDirty());

  // A segment truncate: parity stripes follow the data stripes.
  const std::unique_ptr<EcStateHolder> segment = HolderWith(AllHealthy(6, 4, {4, 4, 4}));
  segment->MarkLost(2);
  // Sizes are per stripe. The longest data stripe, 1 MiB + 1, needs two objects, and the parity
  // size of 1 MiB + 5 also rounds up to two; the counts must agree, not the byte sizes.
  segment->ReflectTruncate(5, {kMiB + 1, kMiB, 0, kMiB, kMiB + 5, kMiB + 5}, {0, 1, 2, 3, 4, 5});
  EXPECT_THAT(segment->GetObjectCommitIdsForStripe(0), ElementsAre(4, 5));
  EXPECT_THAT(segment->GetObjectCommitIdsForStripe(1), ElementsAre(5));
  // Truncated to 0: HEALTHY again, without objects.
  EXPECT_TRUE(segment->IsStripeHealthy(2));
  EXPECT_THAT(segment->GetObjectCommitIdsForStripe(2), IsEmpty());
  EXPECT_THAT(segment->GetObjectCommitIdsForStripe(5), ElementsAre(4, 5));
  EXPECT_EQ(segment->GetMaxCommitId(), 5);
  EXPECT_FALSE(segment->IsDirty());
}

TEST(EcStateHolderDeathTest, ParityStripesThatDisagreeWithATruncateAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::unique_ptr<EcStateHolder> segment = HolderWith(AllHealthy(6, 4, {4, 4, 4}));
  EXPECT_DEATH(
      segment->ReflectTruncate(5, {2 * kMiB, kMiB, kMiB, kMiB, kMiB, kMiB}, {0, 1, 2, 3, 4, 5}),
      "max_object_commit_ids == 0 \\|\\| "
      "stripe_states_->at\\(i\\).ec_state.object_commit_ids_size\\(\\) == "
      "max_object_commit_ids: \\{");
}

TEST(EcStateHolderUpdateTest, CommitsMarksAndRefreshes) {
  std::vector<StripeState> records = AllHealthy(6, 4, {4});
  records[0].ec_state.set_ungracefully_closed(true);
  records[1].ec_state.set_ungracefully_closed(true);
  const std::unique_ptr<EcStateHolder> holder = HolderWith(records);
  holder->ReflectWrite(2, 0, 5);
  holder->MarkCodingRowWrittenOnCurrentCommitId(0);
  // An empty commit keeps the segment commit id and cleans the holder.
  holder->ReflectCommit(5, {}, false);
  EXPECT_EQ(holder->GetCurrentCommitId(), 4);
  EXPECT_FALSE(holder->IsDirty());
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(0));
  // Restored objects clear the ungracefully closed mark of the committed stripes only.
  holder->ReflectCommit(5, {0, 2, 3, 4, 5}, true);
  EXPECT_EQ(holder->ShortDebugString(), "[5] 5H 4Ou 5H 5H || 5H 5H");
  holder->ReflectCommit(5, {1}, false);
  EXPECT_EQ(holder->ShortDebugString(), "[5] 5H 5Hu 5H 5H || 5H 5H");

  holder->MarkLost(3);
  holder->MarkOutdated(3);
  holder->MarkOutdated(4);
  holder->MarkEmptyAndOutdated(5);
  // MarkOutdated changes only the state of stripe 4 (5O), while MarkEmptyAndOutdated also drops
  // the objects and commit id of stripe 5 (0O).
  EXPECT_EQ(holder->ShortDebugString(), "[5] 5H 5Hu 5H 5L || 5O 0O");
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(5), IsEmpty());
  EXPECT_TRUE(holder->NeedsCatchUp());

  // Refreshed records at the segment commit id - 1 are adopted, others make the stripe OUTDATED.
  std::vector<StripeState> refreshed(6);
  refreshed[4] = Stripe(StripeState::HEALTHY, 4, {4});
  refreshed[5] = Stripe(StripeState::HEALTHY, 5, {5});
  refreshed[0] = Stripe(StripeState::HEALTHY, 3);
  // An unavailable answer is not a refresh: stripe 2 keeps 5H, in contrast to stripe 0, whose
  // answer at 3 makes it OUTDATED.
  refreshed[2] = Lost();
  holder->RefreshStripeStates({0, 2, 4, 5}, refreshed);
  EXPECT_EQ(holder->ShortDebugString(), "[5] 5O 5Hu 5H 5L || 4H 0O");

  // Forgets the commit id and the stripe states, including LOST on stripe 3, but not that the
  // holder was initialised. The next fetch then merges like a first one and all stripes come out
  // HEALTHY at 6.
  holder->Reset();
  EXPECT_EQ(holder->GetCurrentCommitId(), 0);
  EXPECT_TRUE(holder->IsInitialized());
  Fetch(holder.get(), AllHealthy(6, 6, {6}));
  EXPECT_EQ(holder->ShortDebugString(), "[6] 6H 6H 6H 6H || 6H 6H");
}

TEST(EcStateHolderUpdateTest, ChangesArePublishedToTheOpenFileRecord) {
  UseFakeClock();
  // Declared ahead of the record, which receives a pointer to it, so that the table is destroyed
  // after the record.
  OpenFileTableStatusPage table;
  auto record = std::make_shared<OpenFileInfo>(&table, "file", "vol:1", nullptr, steady_ms_t(1));
  const std::unique_ptr<EcStateHolder> holder = MakeHolder(Geometry(), record);
  Fetch(holder.get(), AllHealthy(6, 7, {7}));
  EXPECT_EQ(record->GetEcState(2), "[7] 7H 7H 7H 7H || 7H 7H");
  holder->ReflectWrite(1, 0, 8);
  EXPECT_EQ(record->GetEcState(2), "[7] 7H 7Hd 7H 7H || 7H 7H");
  holder->MarkLost(4);
  EXPECT_EQ(record->GetEcState(2), "[7] 7H 7Hd 7H 7H || 7L 7H");
  // A refused update publishes nothing.
  record->SetEcState(2, "");
  EXPECT_THROW(Fetch(holder.get(), AllHealthy(6, 6, {6})), NorvaneException);
  EXPECT_EQ(record->GetEcState(2), "");
  // A mark that changes nothing still publishes.
  holder->MarkOutdated(4);
  // Stripe 4 stays LOST, and its commit id is now the 6 from the refused records: the exception
  // does not undo what was merged into the stripes before it.
  EXPECT_THAT(record->GetEcState(2), HasSubstr("|| 6L"));
  // The fake clock is global, so it is switched back for the tests that follow.
  UseRealClock();
}

// Six writers, one per stripe, compete with a reader that queries the holder and the published
// record. No write may be lost and the published text must match the final state.
TEST(EcStateHolderUpdateTest, ConcurrentWritersReadersAndThePage) {
  UseFakeClock();
  OpenFileTableStatusPage table;
  auto record = std::make_shared<OpenFileInfo>(&table, "file", "vol:1", nullptr, steady_ms_t(1));
  const std::unique_ptr<EcStateHolder> holder = MakeHolder(Geometry(), record);
  Fetch(holder.get(), AllHealthy(6, 1, {1}));
  constexpr int kObjects = 200;
  std::vector<std::thread> threads;
  for (int stripe = 0; stripe < 6; ++stripe) {
    // The stripe number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&holder, stripe] {
      for (int64_t object = 0; object < kObjects; ++object) holder->ReflectWrite(stripe, object, 2);
    });
  }
  threads.emplace_back([&holder, &record] {
    for (int i = 0; i < kObjects; ++i) {
      EXPECT_TRUE(holder->CanWrite());
      EXPECT_FALSE(holder->ShortDebugString().empty());
      // The result is ignored because it depends on timing; the call only adds concurrent access.
      holder->IsDirty();
      record->GetEcState(2);
    }
  });
  // All threads must finish before the final checks, and before the holder and record they refer
  // to by reference go away.
  for (std::thread& thread : threads) thread.join();
  for (int stripe = 0; stripe < 6; ++stripe) {
    EXPECT_EQ(holder->GetObjectCommitIdsForStripe(stripe).size(), static_cast<size_t>(kObjects));
  }
  EXPECT_TRUE(holder->IsDirty());
  // The segment commit id remains 1 because nothing was committed, while each stripe shows d. An
  // older text published after a newer one could leave a stripe here without its d.
  EXPECT_EQ(record->GetEcState(2), "[1] 1Hd 1Hd 1Hd 1Hd || 1Hd 1Hd");
  UseRealClock();
}

}  // namespace
}  // namespace testing
}  // namespace norvane
