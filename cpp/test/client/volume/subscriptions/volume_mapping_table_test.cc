// A tenant's volume list: the id of its mapping stream, and how streamed updates and polled lists
// change the table.

#include "client/volume/subscriptions/volume_mapping_table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {
namespace {

using dir::VolumeNameMapping;

// Checks the stream id and the two ways a volume table changes: MakeVolumeListStreamId,
// ApplyVolumeMappingUpdate for streamed messages and ReplaceVolumeMappings for polled lists. The
// id tests need the fake clock, because the id's number depends on the current second. The table
// tests build the held and the expected table from Entry values through Mapping and Table, apply
// the message, and compare both as text through Contents.
class VolumeListStreamIdTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFakeClock(); }
  void TearDown() override { UseRealClock(); }
};

// The number that ends an id of the form prefix + decimal digits, or -1 when the id has another
// form.
int StreamNumber(const std::string& id, const std::string& prefix) {
  // An id shorter than the prefix also compares unequal, so the substr below cannot start past the
  // end.
  if (id.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = id.substr(prefix.size());
  // Nine digits at most keep std::stoi in range (999999999 is below 2147483647), and the digit
  // check refuses signs and spaces that stoi would accept.
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(digits);
}

TEST_F(VolumeListStreamIdTest, HasTheFormAndANumberFromZeroTo8192) {
  // 2000 draws from 8193 possible numbers must repeat now and then: a uniform draw gives about
  // 1775 distinct ones, so the bound of 1500 below leaves room for chance.
  std::set<int> numbers;
  for (int64_t s = 0; s < 2000; ++s) {
    SetFakeTimeS(1700000000 + s);
    const std::string id = MakeVolumeListStreamId("t1", "c1");
    const int n = StreamNumber(id, "volumeList#t1#c1#");
    ASSERT_GE(n, 0) << id;
    EXPECT_LE(n, 8192) << id;
    // StreamNumber reads "007" as 7, so only rebuilding the id from the number reveals padding.
    EXPECT_EQ(id, "volumeList#t1#c1#" + std::to_string(n)) << "no leading zeros";
    numbers.insert(n);
  }
  // Subscriptions made in different seconds are told apart.
  EXPECT_GT(numbers.size(), 1500u);
}

TEST_F(VolumeListStreamIdTest, SeededByTheClocksWallSecondsOnly) {
  SetFakeTimeMs(1700000000000);
  const std::string first = MakeVolumeListStreamId("t1", "c1");
  // 999 ms later is still second 1700000000, so the seed and with it the id are unchanged.
  SetFakeTimeMs(1700000000999);
  EXPECT_EQ(MakeVolumeListStreamId("t1", "c1"), first);

  // Only the low 32 bits of the seconds seed the generator.
  SetFakeTimeS(5);
  const std::string low = MakeVolumeListStreamId("t", "c");
  // 2^32 + 5 is 4294967301, whose low 32 bits are 5. The int64_t is needed because shifting a
  // 32-bit int by 32 is undefined.
  SetFakeTimeS((int64_t{1} << 32) + 5);
  EXPECT_EQ(MakeVolumeListStreamId("t", "c"), low);
}

TEST_F(VolumeListStreamIdTest, EmptyTenantKeepsItsPlace) {
  // With an empty tenant the two separators stand side by side, so the client id stays the third
  // field.
  EXPECT_GE(StreamNumber(MakeVolumeListStreamId("", "c1"), "volumeList##c1#"), 0);
}

// ---------------------------------------------------------------------------------------------

struct Entry {
  std::string uuid;
  std::string name;
  // Three states: unset, explicitly false and true. Unset and false both keep an entry but differ
  // in the stored message.
  std::optional<bool> deleted = std::nullopt;
  std::string tenant_name = "";
};

VolumeNameMapping Mapping(const Entry& e) {
  VolumeNameMapping m;
  m.set_uuid(e.uuid);
  m.set_name(e.name);
  // An empty tenant name means that the field is left unset, so the printed form does not show it.
  if (!e.tenant_name.empty()) m.set_tenant_name(e.tenant_name);
  if (e.deleted) m.set_deleted(*e.deleted);
  return m;
}

VolumeMappingTable Table(const std::vector<Entry>& entries) {
  VolumeMappingTable table;
  // A repeated uuid overwrites the earlier entry here, so expected tables should name each uuid
  // once.
  for (const Entry& e : entries) table[e.uuid] = Mapping(e);
  return table;
}

// The table as uuid -> the mapping's serialised form, so that a whole-entry replacement shows.
std::map<std::string, std::string> Contents(const VolumeMappingTable& table) {
  std::map<std::string, std::string> contents;
  for (const auto& [uuid, mapping] : table) {
    // Also checks that every key matches the uuid inside its mapping, which comparing the contents
    // alone would not pin down.
    EXPECT_EQ(uuid, mapping.uuid());
    contents[uuid] = mapping.ShortDebugString();
  }
  return contents;
}

struct UpdateCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  std::vector<Entry> held;
  bool full_update;
  std::vector<Entry> update;
  std::vector<Entry> expected;
};

// The held table is cleared before the entries of a full update apply, and entries apply in order.
// In the last case u1 is held, the full update clears it, its deletion then finds nothing, and u2
// is added, leaving u2 alone. A new entry is not merged with the old one: u1 loses its tenant name
// when the update carries none.
const UpdateCase kUpdates[] = {
    {"FullUpdateWithoutEntriesEmptiesTheTable", {{"u1", "a"}, {"u2", "b"}}, true, {}, {}},
    {"FullUpdateReplacesEverything",
     {{"u1", "a"}, {"u2", "b"}},
     true,
     {{"u3", "c"}},
     {{"u3", "c"}}},
    {"PartialUpdateWithoutEntriesChangesNothing", {{"u1", "a"}}, false, {}, {{"u1", "a"}}},
    {"DeletedRemovesAHeldUuid",
     {{"u1", "a"}, {"u2", "b"}},
     false,
     {{"u1", "a", true}},
     {{"u2", "b"}}},
    {"DeletedForAnUnknownUuidChangesNothing",
     {{"u1", "a"}},
     false,
     {{"u9", "z", true}},
     {{"u1", "a"}}},
    {"EntryReplacesTheWholeEntry",
     {{"u1", "old", std::nullopt, "tenant"}},
     false,
     {{"u1", "new"}},
     {{"u1", "new"}}},
    {"EntryIsAddedBesideOthers", {{"u1", "a"}}, false, {{"u2", "b"}}, {{"u1", "a"}, {"u2", "b"}}},
    {"ExplicitlyNotDeletedIsStoredWithItsMark",
     {},
     false,
     {{"u1", "a", false}},
     {{"u1", "a", false}}},
    {"EntriesApplyInOrderAddThenDelete", {}, false, {{"u1", "a"}, {"u1", "a", true}}, {}},
    {"EntriesApplyInOrderDeleteThenAdd",
     {{"u1", "a"}},
     false,
     {{"u1", "a", true}, {"u1", "b"}},
     {{"u1", "b"}}},
    {"LaterEntryOfOneUuidWins", {}, false, {{"u1", "a"}, {"u1", "b"}}, {{"u1", "b"}}},
    {"FullUpdateThenDeletedOfAFormerEntry",
     {{"u1", "a"}},
     true,
     {{"u1", "a", true}, {"u2", "b"}},
     {{"u2", "b"}}},
};

class VolumeMappingUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(VolumeMappingUpdateTest, AppliesTheStreamedMessage) {
  const UpdateCase& c = GetParam();
  VolumeMappingTable table = Table(c.held);
  dir::StreamVolumeMappingsResponse update;
  // Left unset for partial updates, so these cases also cover a message without the field.
  if (c.full_update) update.set_full_update(true);
  for (const Entry& e : c.update) *update.add_volume_name_mapping() = Mapping(e);

  ApplyVolumeMappingUpdate(update, &table);
  EXPECT_EQ(Contents(table), Contents(Table(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Stream, VolumeMappingUpdateTest, ::testing::ValuesIn(kUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VolumeMappingPollTest, PolledListReplacesTheTableAndTheFirstOfAUuidWins) {
  // u0 is missing from the polled list and has to vanish; u1 is held under an old name and has to
  // take the list's first one. In a streamed update the later entry of a uuid wins instead.
  VolumeMappingTable table = Table({{"u0", "gone"}, {"u1", "old"}});
  dir::GetVolumeListResponse list;
  *list.add_volume() = Mapping({"u1", "first"});
  *list.add_volume() = Mapping({"u1", "second"});
  // The deleted mark is not consulted for a polled list.
  *list.add_volume() = Mapping({"u2", "deleted", true});

  ReplaceVolumeMappings(list, &table);
  EXPECT_EQ(Contents(table), Contents(Table({{"u1", "first"}, {"u2", "deleted", true}})));

  // An empty list is an answer like any other: it empties the table rather than leaving it as it
  // was.
  ReplaceVolumeMappings(dir::GetVolumeListResponse(), &table);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace norvane
