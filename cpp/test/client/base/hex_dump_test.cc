/*
 * Pins the exact text layout of two byte formatters. HexDump writes rows of sixteen bytes with a
 * decimal offset, upper-case hex and a text column, while BytesToHex writes bare lower-case
 * digits. Sizes are signed, and zero or less gives empty text from both.
 */
#include "client/base/hex_dump.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

std::string Dump(const std::string& bytes) {
  return HexDump(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TEST(HexDumpTest, ShortRow) {
  // The explicit length keeps the trailing NUL in the string; it shows as 00 and as a dot.
  EXPECT_EQ(Dump(std::string("AB\0", 3)), " 00000\t41 42 00\tAB.");
}

TEST(HexDumpTest, RowsOfSixteenBytes) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>('a' + i));
  const std::string one_row =
      " 00000\t61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70\tabcdefghijklmnop";
  EXPECT_EQ(Dump(sixteen), one_row);
  EXPECT_EQ(Dump(sixteen + "\xff"), one_row + "\n 00016\tFF\t.");
}

TEST(HexDumpTest, NonPrintableBytesAndWideOffsets) {
  EXPECT_EQ(Dump(std::string("\t\n\x7f ~", 5)), " 00000\t09 0A 7F 20 7E\t... ~");
  // 100000 bytes are 6250 full rows, so a row starts exactly where the offset grows to six digits;
  // the 18 further bytes leave a last row of two.
  std::vector<char> big(100000 + 16 + 2, 'z');
  const std::string dump = HexDump(big.data(), static_cast<int64_t>(big.size()));
  EXPECT_NE(dump.find("\n 100000\t7A 7A 7A"), std::string::npos);
  const std::string last_row = "\n 100016\t7A 7A\tzz";
  EXPECT_EQ(dump.substr(dump.size() - last_row.size()), last_row);
}

TEST(HexDumpTest, EmptyOrNegativeSizeGivesNothing) {
  EXPECT_EQ(HexDump(nullptr, 0), "");
  EXPECT_EQ(HexDump("x", -1), "");
}

TEST(BytesToHexTest, LowerCaseWithoutSeparators) {
  const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x7b};
  EXPECT_EQ(BytesToHex(bytes, 2), "0aff");
  EXPECT_EQ(BytesToHex(bytes, 4), "0aff007b");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
  EXPECT_EQ(BytesToHex(bytes, -5), "");
}

}  // namespace
}  // namespace norvane
