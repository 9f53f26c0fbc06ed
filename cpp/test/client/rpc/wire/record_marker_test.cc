/*
 * Checks a 12-byte record marker against hand-written wire bytes in both directions: three 32-bit
 * big-endian words, the first shared by a version byte and a 24-bit header length. Markers are
 * serialized, parsed back and printed, and the static helpers for the first word are tested on
 * their own. The death tests pin the checks that keep a value from spilling into its neighbour's
 * bits.
 */
#include "client/rpc/wire/record_marker.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

std::vector<uint8_t> Serialized(const RecordMarker& marker) {
  // The 0xAA fill exposes a byte that Serialize leaves unwritten; a zero fill would pass for the
  // many zero bytes expected.
  std::vector<uint8_t> bytes(RecordMarker::get_size(), 0xAA);
  marker.Serialize(bytes.data());
  return bytes;
}

TEST(RecordMarkerTest, SerializesBigEndianAndParsesBack) {
  struct Case {
    uint32_t header_len;
    uint32_t message_len;
    uint32_t data_len;
    std::vector<uint8_t> wire;
  };
  // 66051 is 0x010203, so its bytes differ and a swapped order cannot pass. 16777215 is 2^24 - 1,
  // the largest length that leaves the version byte 0.
  const Case cases[] = {
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // the empty frame
      {1, 2, 3, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
      {66051, 258, 7, {0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07}},
      {16777215, 0, 0, {0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {46, 6, UINT32_MAX, {0, 0, 0, 46, 0, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0, UINT32_MAX, 0, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const RecordMarker marker(c.header_len, c.message_len, c.data_len);
    SCOPED_TRACE(marker.ToString());
    EXPECT_EQ(Serialized(marker), c.wire);

    const RecordMarker parsed(c.wire.data());
    EXPECT_EQ(parsed.version(), 0);
    EXPECT_EQ(parsed.header_len(), c.header_len);
    EXPECT_EQ(parsed.message_len(), c.message_len);
    EXPECT_EQ(parsed.data_len(), c.data_len);

    // Filling an existing marker must agree with the parsing constructor; the printed form
    // compares all four fields at once.
    RecordMarker filled;
    filled.Deserialize(c.wire.data());
    EXPECT_EQ(filled.ToString(), parsed.ToString());
  }
}

TEST(RecordMarkerTest, ParsingAcceptsAnyVersion) {
  const uint8_t wire[] = {0x01, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
  const RecordMarker marker(wire);
  EXPECT_EQ(marker.version(), 1);
  EXPECT_EQ(marker.header_len(), 5u);
  EXPECT_EQ(marker.ToString(), "(v1,5,0,0)");

  const uint8_t highest[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2};
  const RecordMarker odd(highest);
  EXPECT_EQ(odd.version(), 255);
  EXPECT_EQ(odd.header_len(), 16777215u);
  // A marker read from the wire is written back as it came.
  EXPECT_EQ(Serialized(odd), std::vector<uint8_t>(highest, highest + 12));
}

TEST(RecordMarkerTest, ToStringPrintsDecimalFields) {
  EXPECT_EQ(RecordMarker(6, 22, 4096).ToString(), "(v0,6,22,4096)");
  EXPECT_EQ(RecordMarker(0, 0, UINT32_MAX).ToString(), "(v0,0,0,4294967295)");
}

TEST(RecordMarkerTest, FirstFieldHoldsVersionAndLength) {
  EXPECT_EQ(RecordMarker::AssembleFirstField(0, 66051), 0x00010203u);
  EXPECT_EQ(RecordMarker::AssembleFirstField(255, 16777215), 0xFFFFFFFFu);
  EXPECT_EQ(RecordMarker::GetVersion(0xAB123456), 0xABu);
  EXPECT_EQ(RecordMarker::GetLength(0xAB123456), 0x123456u);
}

TEST(RecordMarkerDeathTest, HeaderLengthMustFit24Bits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 16777216 is 2^24, the first length with a bit in the version byte: GetVersion gives 1 for it,
  // not 0.
  EXPECT_DEATH(RecordMarker(16777216, 0, 0),
               "Assertion has failed GetVersion\\(header_len\\) == 0: 16777216");
  EXPECT_DEATH(RecordMarker::AssembleFirstField(0, 16777216),
               "Assertion has failed GetVersion\\(length\\) == 0: 16777216");
  EXPECT_DEATH(RecordMarker::AssembleFirstField(256, 1),
               "Assertion has failed \\(version & 0xff\\) == version: 256");
}

}  // namespace
}  // namespace norvane
