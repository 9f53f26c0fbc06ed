// The repair plans and the texts of the EC state holder.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "test/client/ec/stripe_records.h"
#include "test/client/log/logged_messages.h"

namespace norvane {

// Feeds hand-made stripe records to an EcStateHolder and checks the repair plans, error reports
// and texts it derives from them. A test builds one record per stripe, `PlanHolder` copies them
// into a fresh holder through `Update`, and the queries are compared with literal results. Most
// holders use 4+2 code, so four stripes with the same version decode a row. The peer class
// replaces a single record afterwards, under the holder's own mutex and without another `Update`,
// for record mixes that the text tests build up step by step.
class EcStateHolderTestPeer {
 public:
  static void SetStripe(EcStateHolder* holder, int stripe, const StripeState& record) {
    // Holds the same lock that guards the holder's records; `at` below throws on a stripe number
    // outside the holder instead of writing past the vector.
    MutexLock lock(&holder->mutex_);
    holder->stripe_states_->at(stripe) = record;
  }
};

namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kObject = 1048576;
// Only data stripes count towards sizes, so a row is 4 MiB although six objects, parity included,
// are stored for it.
constexpr int64_t kRow = 4 * kObject;  // a row of a 4+2 segment

// A 4+2 holder of three rows whose stripes are fetched as `records`.
std::unique_ptr<EcStateHolder> PlanHolder(const std::vector<StripeState>& records, int32_t data = 4,
                                          int32_t parity = 2) {
  // The size follows `data`, so the holder has three rows for any code: 12 MiB for 4+2, 24 MiB for
  // 8+4. Blocks are 4096 bytes, which decides the stripes a short last row reaches.
  auto holder = std::make_unique<EcStateHolder>("/vol/f", 0, 3 * data * kObject, data, parity, 4096,
                                                kObject, 1, 3, true, nullptr);
  // `Update` takes ownership of a copy, so a test may change its own vector and build the next
  // holder from it. The vector needs data + parity records.
  holder->Update(std::make_unique<std::vector<StripeState>>(records));
  return holder;
}

// Segment commit id 10, every stripe HEALTHY at 10 with objects at 10 in all three rows; row 1
// of each stripe in `row1` gets the given object commit id (dirty, a writer's uncommitted work).
std::vector<StripeState> Rows(const std::vector<int64_t>& row1) {
  // `Rows({11, 10, 10, 10, 10, 10})` gives stripe 0 the objects {10, 11, 10} and marks it dirty,
  // while the other five stay clean at {10, 10, 10}. The stripe commit id stays 10 even where row
  // 1 is newer.
  std::vector<StripeState> records;
  for (int64_t id : row1)
    records.push_back(Stripe(StripeState::HEALTHY, 10, {10, id, 10}, id > 10));
  return records;
}

// ---------------------------------------------------------------------------------------------
// Restore and catch-up plans

TEST(EcRestorePlanTest, RowsRollForwardOrBackToADecodableVersion) {
  struct Case {
    const char* name;
    std::vector<StripeState> records;
    int64_t size;
    // Maps a row to the stripes whose object in that row has to be restored; rows that need
    // nothing are absent.
    RestorePlan plan;
  };
  // Stripe 4 is one commit behind in all three rows, so it is expected in each row of the plan.
  std::vector<StripeState> outdated_four = Rows({10, 10, 10, 10, 10, 10});
  outdated_four[4] = Stripe(StripeState::OUTDATED, 9, {9, 9, 9});
  // The size used with these records ends 8192 bytes into row 2. That is two blocks, which sit on
  // data stripes 0 and 1, so the bad stripes 2 and 3 hold no data there and row 2 drops out of the
  // plan.
  std::vector<StripeState> short_last_row = Rows({10, 10, 10, 10, 10, 10});
  short_last_row[2] = WithoutEcState(StripeState::LOST);
  short_last_row[3] = Stripe(StripeState::OUTDATED, 9, {});
  // Row 1 decides the first three cases. With 11 on five stripes, 11 is decodable and stripe 5 is
  // brought up. With 11 on only two, the four stripes at 10 win and 0 and 1 go back. At three
  // against three neither version reaches four, and the plan names the stripes with the older
  // object.
  const std::vector<Case> cases = {
      {"newest version on five stripes", Rows({11, 11, 11, 11, 11, 10}), 3 * kRow, {{1, {5}}}},
      {"newest version on two: back to 10",
       Rows({11, 11, 10, 10, 10, 10}),
       3 * kRow,
       {{1, {0, 1}}}},
      {"no version on four of six survivors",
       Rows({11, 11, 11, 10, 10, 10}),
       3 * kRow,
       {{1, {3, 4, 5}}}},
      {"an outdated stripe in every row", outdated_four, 3 * kRow, {{0, {4}}, {1, {4}}, {2, {4}}}},
      {"a last row with data on two data stripes",
       short_last_row,
       2 * kRow + 8192,
       {{0, {2, 3}}, {1, {2, 3}}}},
      {"size 0", Rows({11, 11, 10, 10, 10, 10}), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanHolder(c.records)->GetRestorePlan(c.size), c.plan);
  }
}

TEST(EcRestorePlanTest, UndecodableRowWithFewSurvivorsIsLeftAlone) {
  // Two stripes LOST: four survivors, two versions of two each. Nothing more can be done.
  std::vector<StripeState> records = Rows({11, 11, 10, 10, 10, 10});
  // Leaves stripes 0 and 1 at 11 and stripes 4 and 5 at 10 in row 1, so neither version has the
  // four objects needed to decode.
  records[2] = records[3] = WithoutEcState(StripeState::LOST);
  const RestorePlan plan = PlanHolder(records)->GetRestorePlan(3 * kRow);
  // Row 1 gets the same entry as the intact rows 0 and 2, just the lost stripes. Stripes 4 and 5
  // are not added for their older object, unlike in the three against three case with six
  // survivors.
  EXPECT_EQ(plan, (RestorePlan{{0, {2, 3}}, {1, {2, 3}}, {2, {2, 3}}}));
}

TEST(EcRestorePlanTest, TooManyUnknownStripes) {
  std::vector<StripeState> records = Rows({10, 10, 10, 10, 10, 10});
  // Three UNKNOWN stripes leave three usable ones, one short of the four that decoding needs.
  records[0] = records[3] = records[5] = WithoutEcState(StripeState::UNKNOWN);
  const std::unique_ptr<EcStateHolder> holder = PlanHolder(records);
  try {
    holder->GetRestorePlan(3 * kRow);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    // EAGAIN belongs to stripes that are unavailable; the check for LOST stripes further down
    // reports EIO.
    EXPECT_EQ(e.GetErrno(), EAGAIN);
    EXPECT_EQ(e.GetEcErrorCode(), jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_STREQ(e.what(), "File /vol/f cannot be restored as too many stripes are unavailable.");
  }
  // The same holder that just threw gives an empty plan for size 0: with no rows to restore, the
  // missing stripes do not matter.
  EXPECT_THAT(holder->GetRestorePlan(0), IsEmpty());
}

TEST(EcCatchUpPlanTest, OutdatedStripesBelowTheRowsNewestObject) {
  // Stripe 4 OUTDATED at 9 and stripe 5 OUTDATED at 10; row 0 newest 10, row 1 newest 8, row 2
  // never written on the current stripes. LOST and UNKNOWN stripes never appear.
  std::vector<StripeState> records;
  // Two object ids per record mean that these stripes have no entry for row 2.
  for (int n = 0; n < 4; ++n) records.push_back(Stripe(StripeState::HEALTHY, 10, {10, 8}));
  // The 30 is the highest id in row 2, but it sits on an OUTDATED stripe alone. It must not count
  // as the row's newest object, or row 2 would enter the plan.
  records.push_back(Stripe(StripeState::OUTDATED, 9, {9, 8, 30}));
  records.push_back(Stripe(StripeState::OUTDATED, 10, {10, 8}));
  records[1] = WithoutEcState(StripeState::LOST);
  const std::unique_ptr<EcStateHolder> holder = PlanHolder(records);
  EXPECT_TRUE(holder->NeedsCatchUp());
  // Row 0 lists stripe 4 because 9 is below 10. In row 1 both outdated stripes already have the
  // newest 8, and stripe 5 is level in row 0 too, so being OUTDATED alone does not put a stripe
  // into the plan.
  EXPECT_EQ(holder->GetCatchUpRepairPlan(3 * kRow), (CatchUpRepairPlan{{0, {4}}}));
  EXPECT_THAT(holder->GetCatchUpRepairPlan(0), IsEmpty());
  // The counterpart: with all six stripes HEALTHY there is nothing to catch up.
  EXPECT_FALSE(PlanHolder(Rows({10, 10, 10, 10, 10, 10}))->NeedsCatchUp());
}

TEST(EcRepairTest, EnoughStripesToRepairCountsEachStripeOnce) {
  struct Case {
    std::vector<StripeState::Value> states;
    std::vector<int> to_rebuild;
    bool enough;
  };
  using S = StripeState;
  // HEALTHY stripes that are not being rebuilt must number at least four. The first case has
  // exactly four, since OUTDATED does not count; an UNKNOWN stripe in the second leaves three. In
  // the third, six minus stripes 0 and 1 is four, whereas counting the repeated 0 twice would give
  // three and fail. In the last, five minus two is three.
  for (const Case& c : {
           Case{{S::HEALTHY, S::HEALTHY, S::LOST, S::HEALTHY, S::HEALTHY, S::OUTDATED}, {2}, true},
           Case{{S::HEALTHY, S::HEALTHY, S::LOST, S::UNKNOWN, S::HEALTHY, S::OUTDATED}, {2}, false},
           Case{{S::HEALTHY, S::HEALTHY, S::HEALTHY, S::HEALTHY, S::HEALTHY, S::HEALTHY},
                {0, 1, 0},
                true},
           Case{{S::HEALTHY, S::HEALTHY, S::HEALTHY, S::HEALTHY, S::HEALTHY, S::LOST},
                {0, 1},
                false},
       }) {
    std::vector<StripeState> records;
    // Every record has the same commit and object ids, even the LOST ones, so only the health
    // value can change the result.
    for (S::Value value : c.states) records.push_back(Stripe(value, 10, {10}));
    EXPECT_EQ(PlanHolder(records)->HasEnoughStripesToRepair(c.to_rebuild), c.enough);
  }
}

TEST(EcRepairTest, RowsWithMissingDataObjects) {
  // Row 0 written on data stripes 0, 1 and 3; data stripe 2 healthy without an entry.
  std::vector<StripeState> records = Rows({10, 10, 10, 10, 10, 10});
  records[2] = Stripe(StripeState::HEALTHY, 10, {});
  // Size `kRow` limits the question to row 0.
  EXPECT_THAT(PlanHolder(records)->GetRowsWithMissingDataObjects(kRow), ElementsAre(0));
  records[3] = Stripe(StripeState::HEALTHY, 10, {});
  // The result has one entry per missing object, not per row, so row 0 comes twice when stripes 2
  // and 3 both lack it.
  EXPECT_THAT(PlanHolder(records)->GetRowsWithMissingDataObjects(kRow), ElementsAre(0, 0));
  // A short last row asks only the data stripes that hold its data (two blocks: stripes 0, 1).
  EXPECT_THAT(PlanHolder(records)->GetRowsWithMissingDataObjects(8192), IsEmpty());
  // An unhealthy stripe without an entry is not asked.
  records[3] = WithoutEcState(StripeState::LOST);
  EXPECT_THAT(PlanHolder(records)->GetRowsWithMissingDataObjects(kRow), ElementsAre(0));
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(EcStateTextTest, ShortForm) {
  const std::unique_ptr<EcStateHolder> holder =
      PlanHolder(std::vector<StripeState>(6, Stripe(StripeState::HEALTHY, 7, {7})));
  // The bracket holds the segment commit id, then each stripe prints its own commit id and a
  // health letter; `||` separates data from parity.
  EXPECT_EQ(holder->ShortDebugString(), "[7] 7H 7H 7H 7H || 7H 7H");
  // Data stripe 1 healthy and dirty at 8 while the segment is at 7.
  EcStateHolderTestPeer::SetStripe(holder.get(), 1, Stripe(StripeState::HEALTHY, 8, {8}, true));
  EXPECT_EQ(holder->ShortDebugString(), "[7] 7H 8Hd 7H 7H || 7H 7H");

  // Every letter and mark; a record without a commit id prints 0; an unknown value no letter.
  StripeState ungraceful = Stripe(StripeState::OUTDATED, 6, {6}, true);
  ungraceful.ec_state.set_ungracefully_closed(true);
  // Changes accumulate on the one holder: stripe 1 keeps its dirty record at 8 from the step
  // above.
  EcStateHolderTestPeer::SetStripe(holder.get(), 0, ungraceful);
  EcStateHolderTestPeer::SetStripe(holder.get(), 2, WithoutEcState(StripeState::UNKNOWN));
  EcStateHolderTestPeer::SetStripe(holder.get(), 3, Stripe(StripeState::UNUSED, 0, {}));
  EcStateHolderTestPeer::SetStripe(holder.get(), 4, WithoutEcState(StripeState::LOST));
  EcStateHolderTestPeer::SetStripe(holder.get(), 5,
                                   WithoutEcState(static_cast<StripeState::Value>(9)));
  // Stripe 0 shows the order of the marks: commit id, health letter, `d` for dirty, `u` for
  // ungracefully closed. UNUSED prints an underscore, and stripe 5 with the unknown value prints
  // just its 0.
  EXPECT_EQ(holder->ShortDebugString(), "[7] 6Odu 8Hd 0U 0_ || 0L 0");
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(holder->DebugString());
  // The report has to name some health even for a value outside the enum, and falls back to
  // UNKNOWN where the short form prints no letter.
  EXPECT_EQ(report["stripes"]["5"]["stripe_health"], "UNKNOWN");
  EXPECT_EQ(report["stripes"]["3"]["stripe_health"], "UNUSED");
  EXPECT_EQ(report["stripes"]["0"]["ungracefully_closed"], true);
}

TEST(EcStateTextTest, HealthSummaryRules) {
  using S = StripeState;
  struct Case {
    const char* name;
    std::vector<StripeState> records;
    const char* status;
    const char* details;
  };
  // Builds one record per value, all at commit id 10; UNKNOWN and LOST stripes carry no EC state.
  // The default -1 matches no index, so no stripe is dirty.
  auto state = [](std::vector<S::Value> values, int dirty_stripe = -1) {
    std::vector<StripeState> records;
    for (size_t n = 0; n < values.size(); ++n) {
      records.push_back(values[n] == S::UNKNOWN || values[n] == S::LOST
                            ? WithoutEcState(values[n])
                            : Stripe(values[n], 10, {10}, static_cast<int>(n) == dirty_stripe));
    }
    return records;
  };
  const S::Value H = S::HEALTHY, U = S::UNKNOWN, O = S::OUTDATED, L = S::LOST;
  // The cases fix which rule wins. A dirty stripe matters only once another is outdated, and then
  // its text replaces the one on partial redundancy. Two healthy plus two unknown could still make
  // four, hence UNAVAILABLE; one plus two cannot, hence ERROR. Three healthy with nothing unknown
  // is DEGRADED instead, as opening may restore the file. Four healthy can be read but not
  // written, which takes five. LOST stripes are counted as outdated in the texts.
  const std::vector<Case> cases = {
      {"all healthy", state({H, H, H, H, H, H}), "OK", ""},
      {"one unknown", state({H, H, U, H, H, H}), "OK",
       "File is accessible, but some devices are unavailable. 5 healthy stripes, 1 stripes on "
       "unavailable devices"},
      {"all unknown", state({U, U, U, U, U, U}), "OK",
       "File is accessible, but some devices are unavailable. 0 healthy stripes, 6 stripes on "
       "unavailable devices"},
      {"dirty at the segment commit id, all healthy", state({H, H, H, H, H, H}, 2), "OK", ""},
      {"dirty and one outdated", state({H, H, H, H, O, H}, 2), "DEGRADED",
       "File has not been properly closed. It must be opened again to commit a consistent state. "
       "5 healthy stripes, 1 outdated stripes"},
      {"three lost", state({H, L, H, L, H, L}), "DEGRADED",
       "File in unclear state. Try to open it to get it restored. 3 healthy stripes, 3 outdated "
       "stripes"},
      {"one lost", state({H, H, H, L, H, H}), "DEGRADED",
       "File is accessible with partial redundancy. Make sure all defective devices are "
       "regenerated and catch-up tasks are enabled. 5 healthy stripes, 1 outdated stripes"},
      {"two unknown, two healthy, two lost", state({U, H, U, L, H, L}), "UNAVAILABLE",
       "File is currently inaccessible due to unavailable devices. 2 healthy stripes, 2 stripes "
       "on unavailable devices, 2 outdated stripes"},
      {"two unknown, one healthy, three lost", state({U, U, H, L, L, L}), "ERROR",
       "File is permanently unreadable and should be deleted. This could be because too many "
       "devices failed or the file has not been properly closed and could not be restored. 1 "
       "healthy stripes, 2 stripes on unavailable devices, 3 outdated stripes"},
      {"readable, not writeable", state({H, H, U, H, H, L}), "DEGRADED",
       "File can be read, but cannot be written due to unavailable devices. Copy it to make it "
       "accessible immediately or make sure all devices are available and in mode ONLINE or "
       "DRAIN. 4 healthy stripes, 1 stripes on unavailable devices, 1 outdated stripes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<EcStateHolder> holder = PlanHolder(c.records);
    const nlohmann::json summary = holder->GetHealthSummary();
    EXPECT_EQ(summary["status"], c.status);
    EXPECT_EQ(summary["details"], c.details);
    EXPECT_EQ(summary["ec_state"], holder->ShortDebugString());
  }
  // Printed, the members come in alphabetical order.
  const std::string printed = PlanHolder(state({H, H, H, H, H, H}))->GetHealthSummary().dump();
  EXPECT_EQ(printed,
            R"({"details":"","ec_state":"[10] 10H 10H 10H 10H || 10H 10H","status":"OK"})");
}

TEST(EcStateTextTest, DebugReport) {
  // Twelve stripes, for an 8+4 holder, give stripe numbers of two digits, which the key order
  // check below depends on.
  std::vector<StripeState> records(12, Stripe(StripeState::HEALTHY, 3, {3}));
  records[9] = WithoutEcState(StripeState::LOST);
  records[2].ec_state.set_regenerate_truncate_zero(true);
  const std::unique_ptr<EcStateHolder> holder = PlanHolder(records, 8, 4);
  const std::string report = holder->DebugString();
  // `ordered_json` keeps the members as they stand in the text; plain `json` would sort them and
  // make the order checks meaningless.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(report);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("segment_commit_id", "segment_size", "object_size", "block_size",
                                "data_stripes", "parity_stripes", "stripes", "summary"));
  std::vector<std::string> stripes;
  for (const auto& [key, value] : parsed["stripes"].items()) stripes.push_back(key);
  // Numeric order: sorted as strings, "10" and "11" would come right after "1".
  EXPECT_THAT(stripes, ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"));
  // Data stripes only: 3 rows of 8 objects of 1 MiB, 25165824 bytes, with the four parity stripes
  // left out.
  EXPECT_EQ(parsed["segment_size"], 3 * 8 * kObject);
  EXPECT_EQ(parsed["data_stripes"], 8);
  EXPECT_EQ(parsed["parity_stripes"], 4);
  EXPECT_EQ(parsed["stripes"]["7"]["type"], "DATA");
  // With eight data stripes, number 8 is the first parity stripe.
  EXPECT_EQ(parsed["stripes"]["8"]["type"], "PARITY");
  EXPECT_EQ(parsed["stripes"]["9"]["stripe_health"], "LOST");
  EXPECT_EQ(parsed["stripes"]["2"]["regenerate_truncate_zero"], true);
  EXPECT_EQ(parsed["summary"]["status"], "DEGRADED");
  // Four blanks per level; a stripe's members in their own order; the summary alphabetical.
  EXPECT_NE(report.find("{\n    \"segment_commit_id\": 3,\n    \"segment_size\": "),
            std::string::npos)
      << report;
  // Covers stripe 0 from its key to its closing brace, so a member added, dropped or moved there
  // breaks the match.
  EXPECT_NE(report.find("    \"stripes\": {\n        \"0\": {\n            \"type\": \"DATA\",\n"
                        "            \"dirty\": false,\n            \"ungracefully_closed\": "
                        "false,\n            \"regenerate_truncate_zero\": false,\n"
                        "            \"stripe_commit_id\": 3,\n            \"stripe_health\": "
                        "\"HEALTHY\"\n        },"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("    \"summary\": {\n        \"details\": "), std::string::npos) << report;
}

TEST(EcStateTextTest, StripeLossCheck) {
  struct Case {
    int lost;
    int outdated;
    bool for_write;
    const char* message;  // empty: passes
  };
  // With 4+2 code a read tolerates two LOST stripes and a write only one, so two lost pass for
  // reading and throw for writing, and three throw for reading. Six OUTDATED stripes pass even for
  // writing, because this check counts LOST ones alone.
  const std::vector<Case> cases = {
      {2, 0, false, ""},
      {2, 0, true,
       "In total 2 stripes of file /vol/f are erroneous on segment 0 with 4+2 code which can only "
       "tolerate up to 1 failing stripes to write. [10] 10H 10H 10H 10H || 0L 0L Please make sure "
       "that all devices and services are available."},
      {3, 0, false,
       "In total 3 stripes of file /vol/f are erroneous on segment 0 with 4+2 code which can only "
       "tolerate up to 2 failing stripes. [10] 10H 10H 10H 0L || 0L 0L Please make sure that all "
       "devices and services are available."},
      {0, 6, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lost) + " lost, " + std::to_string(c.outdated) + " outdated");
    std::vector<StripeState> records(6, Stripe(StripeState::HEALTHY, 10, {10}));
    // Lost stripes are taken from the end, 5 then 4 then 3, so the expected texts show parity
    // going first; outdated ones are taken from the front.
    for (int n = 0; n < c.lost; ++n) records[5 - n] = WithoutEcState(StripeState::LOST);
    for (int n = 0; n < c.outdated; ++n) records[n] = Stripe(StripeState::OUTDATED, 10, {10});
    const std::unique_ptr<EcStateHolder> holder = PlanHolder(records);
    const LoggedMessages logged;
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(holder->ThrowIfTooManyStripesLost(c.for_write));
      // A passing check must also stay silent in the log.
      EXPECT_THAT(logged.Get(), IsEmpty());
      continue;
    }
    try {
      holder->ThrowIfTooManyStripesLost(c.for_write);
      ADD_FAILURE() << "no exception";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
      EXPECT_EQ(e.GetEcErrorCode(), jni::JniEcError::TOO_MANY_STRIPES_LOST);
      EXPECT_STREQ(e.what(), c.message);
    }
    // The failure is logged exactly once, at the level shown as `E`, with the same text that the
    // exception carries.
    EXPECT_THAT(logged.GetWithLevels(), ElementsAre(std::string("E ") + c.message));
  }
}

}  // namespace
}  // namespace testing
}  // namespace norvane
