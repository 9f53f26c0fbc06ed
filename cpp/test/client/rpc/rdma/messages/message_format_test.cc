/*
 * Checks the header at the start of a message packet: its validation, its packed version and flags
 * byte, the offset of the direct data and its text form. The tests write headers and part entries
 * straight into a zeroed packet buffer and then call the header's methods on it. Validation has
 * two stages: IsValid() judges what the packet holds, and IsValidExtendedPartsTable() judges the
 * remaining parts once the separately read table is there. The sizes follow from a 19-byte header,
 * 16-byte entries and room for 638 entries in the packet.
 */
#include "client/rpc/rdma/messages/message_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

// A receive buffer holding one packet.
class Packet {
 public:
  // The buffer starts zeroed, so a part whose length a test does not set counts as a part of
  // length 0.
  Packet(uint8_t first_byte, uint16_t num_parts) : bytes_(kVerbsPacketSize, 0) {
    header()->version_and_flags = first_byte;
    header()->num_rdma_parts = num_parts;
  }
  MessageFormat* header() { return reinterpret_cast<MessageFormat*>(bytes_.data()); }
  MessageFormatRdmaEntry* entries() {
    // The entries start right behind the 19-byte header, so they are not aligned to their size.
    return reinterpret_cast<MessageFormatRdmaEntry*>(bytes_.data() + 19);
  }
  // Data parts of `length` bytes in entries [first, last), with the total set to their sum.
  void SetDataParts(int first, int last, uint32_t length) {
    for (int i = first; i < last; ++i) entries()[i].length = length;
    // This overwrites the total. Callers with parts outside [first, last) must add those bytes
    // afterwards, as the tests with an extended table do.
    header()->total_rdma_data_size = static_cast<uint64_t>(last - first) * length;
  }

 private:
  std::vector<char> bytes_;
};

struct ValidityCase {
  const char* name;
  uint8_t first_byte;
  uint16_t num_parts;
  int64_t byte_count;
  std::function<void(Packet*)> fill;
  uint64_t limit;
  const char* error;  // null: valid
};

TEST(MessageFormatTest, IsValidChecksInOrderAndLogsTheFirstFailure) {
  const uint64_t kDefault = MessageFormat::kDefaultMaxTotalRdmaDataSize;
  auto nothing = [](Packet*) {};
  auto two_parts = [](Packet* p) {
    p->entries()[0].length = 4096;
    p->entries()[1].length = 100;
    p->header()->total_rdma_data_size = 4196;
  };
  // A valid message of 640 parts. Entry 0 describes the table, 2 * 16 = 32 bytes; entries 1 to 637
  // carry 10 bytes each, 6370 in sum; the two parts listed in the table account for the other 20,
  // so the total is 6390.
  auto table_of_two = [](Packet* p) {
    p->SetDataParts(1, 638, 10);
    p->entries()[0].length = 32;
    p->header()->total_rdma_data_size += 20;
  };
  // The high four bits of the first byte are the version and the low four the flags, where 1
  // announces an extended table. A full packet of entries ends at 19 + 638 * 16 = 10227. With a
  // table, 639 parts are too few: less the table itself they are 638, which fit without one.
  // Without a table, 639 parts would need 10243 bytes, more than the 10240 received.
  const std::vector<ValidityCase> cases = {
      {"version 2", 0x20, 0, 119, nothing, kDefault, "Unknown version 2"},
      {"flag bit 1", 0x12, 0, 119, nothing, kDefault, "Unknown flags 2"},
      {"all flag bits", 0x1f, 0, 10227, nothing, kDefault, "Unknown flags 15"},
      {"table packet one byte short", 0x11, 640, 10226, table_of_two, kDefault,
       "Incorrect size for message with exteded parts table: 10226"},
      {"table with 639 parts", 0x11, 639, 10227, nothing, kDefault,
       "Not enough RDMA parts for message with extended parts table: 639"},
      {"table with 640 parts", 0x11, 640, 10227, table_of_two, kDefault, nullptr},
      {"table entry of the wrong length", 0x11, 640, 10227,
       [&](Packet* p) {
         table_of_two(p);
         // 48 bytes would be three entries, but 640 parts leave two for the table.
         p->entries()[0].length = 48;
       },
       kDefault, "Incorrect length of extended parts table: 48 expected 32"},
      {"table parts above the total", 0x11, 640, 10227,
       [&](Packet* p) {
         table_of_two(p);
         // The table has not been read yet, so the packet's own parts may stay below the total but
         // not exceed it; 6369 is one less than their sum.
         p->header()->total_rdma_data_size = 6369;
       },
       kDefault, "RDMA part lengths exceed total_rdma_data_size: 6370 > 6369"},
      {"two parts in 50 bytes", 0x10, 2, 50, two_parts, kDefault,
       "Message without extended parts table too short"},
      {"two parts in 51 bytes", 0x10, 2, 51, two_parts, kDefault, nullptr},
      {"639 parts without table", 0x10, 639, 10240, nothing, kDefault,
       "Message without extended parts table too short"},
      {"direct only", 0x10, 0, 119, nothing, kDefault, nullptr},
      {"638 parts without table", 0x10, 638, 10227, [](Packet* p) { p->SetDataParts(0, 638, 1); },
       kDefault, nullptr},
      {"part of length 0", 0x10, 2, 51,
       [](Packet* p) {
         // Entry 0 keeps length 0 while the total matches the sum, so only the zero length can be
         // the reason for the failure.
         p->entries()[1].length = 100;
         p->header()->total_rdma_data_size = 100;
       },
       kDefault, "RDMA part with length 0: entry 0"},
      {"parts short of the total", 0x10, 2, 51,
       [&](Packet* p) {
         two_parts(p);
         // Without a table all the lengths are known, so the sum must equal the total exactly.
         p->header()->total_rdma_data_size = 5000;
       },
       kDefault, "RDMA part lengths add up to 4196 but total_rdma_data_size is 5000"},
      {"total above the limit", 0x10, 2, 51, two_parts, 4195,
       "total_rdma_data_size 4196 above limit 4195"},
  };
  for (const ValidityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet(c.first_byte, c.num_parts);
    c.fill(&packet);
    // Created after the packet is filled and anew for each case, so it holds what this validation
    // logs.
    testing::LoggedMessages logged;
    const bool valid = MessageFormat::IsValid(packet.header(), c.byte_count, c.limit);
    EXPECT_EQ(valid, c.error == nullptr);
    if (c.error != nullptr) {
      // Exactly one error line is expected: the check stops at the first failure.
      EXPECT_EQ(logged.GetWithLevels(), std::vector<std::string>{std::string("E ") + c.error});
    } else {
      EXPECT_TRUE(logged.Get().empty());
    }
  }
}

TEST(MessageFormatTest, ExtendedPartsTableIsCheckedWhenItArrives) {
  Packet packet(0x11, 640);
  packet.SetDataParts(1, 638, 10);
  packet.entries()[0].length = 32;
  packet.header()->total_rdma_data_size += 20;
  // Two parts of 10 bytes bring the sum to 6370 + 20 = 6390, the total in the header.
  MessageFormatRdmaEntry table[2] = {{0, 10, 43}, {0, 10, 43}};
  EXPECT_TRUE(packet.header()->IsValidExtendedPartsTable(table));

  testing::LoggedMessages logged;
  // Table entries are numbered on from the packet's 638, so table[1] is reported as entry 639.
  table[1].length = 0;
  EXPECT_FALSE(packet.header()->IsValidExtendedPartsTable(table));
  // One byte too many gives 6370 + 10 + 11 = 6391.
  table[1].length = 11;
  EXPECT_FALSE(packet.header()->IsValidExtendedPartsTable(table));
  EXPECT_EQ(logged.Get(),
            (std::vector<std::string>{
                "RDMA part with length 0: entry 639",
                "RDMA part lengths add up to 6391 but total_rdma_data_size is 6390"}));
}

TEST(MessageFormatTest, VersionFlagsAndDirectDataOffset) {
  Packet packet(0x10, 0);
  MessageFormat* header = packet.header();
  // Each setter must leave the other half of the shared byte alone.
  header->SetFlags(1);
  EXPECT_EQ(header->version_and_flags, 0x11);
  EXPECT_TRUE(header->HasExtendedPartsTable());
  // With the table flag the offset is that of a full packet of entries, even though the part count
  // here is 0.
  EXPECT_EQ(header->GetDirectDataOffset(), 10227);
  header->version_and_flags = 0x01;
  header->SetVersion(1);
  EXPECT_EQ(header->version_and_flags, 0x11);
  EXPECT_EQ(header->GetVersion(), 1);
  EXPECT_EQ(header->GetFlags(), 1);

  header->SetFlags(0);
  header->num_rdma_parts = 638;
  EXPECT_EQ(header->GetDirectDataOffset(), 10227);
  header->num_rdma_parts = 2;
  // 19 + 2 * 16 = 51.
  EXPECT_EQ(header->GetDirectDataOffset(), 51);
  EXPECT_EQ(header->GetDirectData(), reinterpret_cast<char*>(header) + 51);

  // 16 needs a fifth bit and would spill into the neighbouring field.
  EXPECT_DEATH(header->SetVersion(16), "version <= 0xf");
  EXPECT_DEATH(header->SetFlags(16), "flags <= 0xf");
}

TEST(MessageFormatTest, ToStringListsTheEntriesInThePacket) {
  Packet packet(0x10, 2);
  packet.header()->id = 7;
  packet.entries()[0].length = 4096;
  packet.entries()[1].length = 100;
  EXPECT_EQ(packet.header()->ToString(), "id=7,data,rdma=2x(+4096,+100,)");

  Packet table(0x11, 640);
  table.header()->id = 8;
  const std::string text = table.header()->ToString();
  // rfind() with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("id=8,ack,rdma=640x(+0,", 0), 0u);
  // Only the 638 entries of the packet, not the table's.
  size_t count = 0;
  // Each printed entry begins with one '+', so counting them counts the entries.
  for (char c : text) count += c == '+';
  EXPECT_EQ(count, 638u);
}

}  // namespace
}  // namespace norvane
