/*
 * Checks the string helpers, mostly with tables of inputs and exact results: splitting, trimming,
 * replacing, size parsing, hex text and UUID conversion. Bad input shows up in two ways. The
 * parsers throw standard exceptions, while the splitting and replacing functions accept odd input
 * such as an empty delimiter and give a defined result. The UUID tests convert between a pair of
 * 64-bit numbers and text in both directions, and check separately which texts count as canonical.
 */
#include "client/base/string.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvane {
namespace string_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pieces = std::vector<std::string>;
using Id = std::pair<uint64_t, uint64_t>;

struct SplitCase {
  std::string text;
  const char* delimiter;
  bool skip_empty;
  Pieces expected;
};

TEST(SplitStringTest, Table) {
  // Empty text gives no piece at all, even when empty pieces are kept, yet a lone delimiter gives
  // two. Matching runs from the left without overlap, so three blanks split by a two-blank
  // delimiter leave one blank in front of b.
  const SplitCase cases[] = {
      {"a::b:", ":", false, {"a", "", "b", ""}},
      {"a::b:", ":", true, {"a", "b"}},
      {":a", ":", false, {"", "a"}},
      {":a", ":", true, {"a"}},
      {"", ":", false, {}},
      {"", ":", true, {}},
      {",", ",", false, {"", ""}},
      {",", ",", true, {}},
      {"abc", ":", false, {"abc"}},
      {"a  b", "  ", false, {"a", "b"}},
      {"a    b", "  ", true, {"a", "b"}},
      {"a    b", "  ", false, {"a", "", "b"}},
      {"a   b", "  ", false, {"a", " b"}},
      {"k1=v1;k2=v2", ";", false, {"k1=v1", "k2=v2"}},
      // An empty delimiter never matches, so it cannot loop or fill memory.
      {"abc", "", false, {"abc"}},
      {"abc", "", true, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitString(c.text, c.delimiter, c.skip_empty), c.expected)
        << "text=\"" << c.text << "\" delimiter=\"" << c.delimiter << "\" skip=" << c.skip_empty;
  }
}

TEST(SplitStringTest, TwoArgumentFormDropsEmptyPieces) {
  EXPECT_THAT(SplitString("a,,b", ","), ElementsAre("a", "b"));
  EXPECT_THAT(SplitString(",a,b,", ","), ElementsAre("a", "b"));
  EXPECT_THAT(SplitString("", ","), IsEmpty());
}

TEST(TrimTest, RemovesBlanksTabsAndNewlinesOnly) {
  // A carriage return is not trimmed. The newline goes, then trimming stops at the carriage return
  // and so keeps the blank before it.
  EXPECT_EQ(Trim(" \tx \r\n"), "x \r");
  EXPECT_EQ(Trim("\n\t  \n"), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("  a b  "), "a b");
  EXPECT_EQ(Trim("a"), "a");
}

TEST(ReplaceAllTest, Table) {
  const struct {
    std::string text, from, to, expected;
  } cases[] = {
      // Inserted text is not searched again.
      {"aaa", "a", "aa", "aaaaaa"},
      {"a.b.c", ".", "/", "a/b/c"},
      {"abab", "ab", "", ""},
      {"xyz", "q", "r", "xyz"},
      {"//a//", "//", "/", "/a/"},
      // An empty search text never matches.
      {"abc", "", "x", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.text << " " << c.from;
  }
}

TEST(StartsWithTest, Table) {
  EXPECT_TRUE(StartsWith("pbrpc://x", "pbrpc://"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("abc", "abc"));
  // A prefix longer than the text does not match, while an empty one matches at any text.
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_FALSE(StartsWith("abc", "abd"));
}

TEST(SplitKeyValueTest, SplitsAtFirstEqualsAndTrims) {
  EXPECT_EQ(SplitKeyValue(" a = b "), std::make_pair(std::string("a"), std::string("b")));
  // Splitting at the first equals sign lets a value contain further ones. Text without any becomes
  // a key with an empty value, the same result as for a key followed by a bare equals sign.
  EXPECT_EQ(SplitKeyValue("a=b=c"), std::make_pair(std::string("a"), std::string("b=c")));
  EXPECT_EQ(SplitKeyValue("  flag \n"), std::make_pair(std::string("flag"), std::string()));
  EXPECT_EQ(SplitKeyValue("k="), std::make_pair(std::string("k"), std::string()));
}

TEST(SplitKeyValueTest, LeadingEqualsThrows) {
  try {
    SplitKeyValue("=x");
    // Reached only if the call above did not throw.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No key found in: =x");
  }
}

TEST(ParseSizeTest, Table) {
  // The fraction is dropped before scaling, so 1.5G is 1 << 30. One character after the number
  // decides the scale: M and G count in either case, K leaves the number as it is, and in 1M2G the
  // text after M is ignored.
  const struct {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"512M", 536870912},
      {"512m", 536870912},
      {"2g", 2147483648},
      {"100", 100},
      {"10K", 10},
      {"1.5G", 1073741824},
      {"1M2G", 1048576},
      {"  7M", 7340032},
      {"1e3", 1000},
      {"-1M", -1048576},
      {"8589934591G", int64_t{8589934591} << 30},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSize(c.text), c.expected) << c.text;
}

TEST(ParseSizeTest, BadTextsThrowStandardExceptions) {
  EXPECT_THROW(ParseSize(""), std::invalid_argument);
  EXPECT_THROW(ParseSize("M"), std::invalid_argument);
  // Text that reads as not-a-number is refused as invalid, but infinity counts as a number that is
  // too large.
  EXPECT_THROW(ParseSize("nan"), std::invalid_argument);
  EXPECT_THROW(ParseSize("1e400"), std::out_of_range);
  EXPECT_THROW(ParseSize("1e30"), std::out_of_range);
  EXPECT_THROW(ParseSize("inf"), std::out_of_range);
  // Fits before scaling, overflows after.
  EXPECT_THROW(ParseSize("8589934592G"), std::out_of_range);
  EXPECT_THROW(ParseSize("9223372036854775807M"), std::out_of_range);
}

TEST(HexStringTest, LowerCaseDigitsSeparatedByBlanks) {
  // The length is given because the text contains a NUL, which would otherwise end it after two
  // bytes.
  EXPECT_EQ(HexString(std::string("\x0a\xff\x00", 3)), "0a ff 00");
  EXPECT_EQ(HexString("A"), "41");
  EXPECT_EQ(HexString(""), "");
}

TEST(UuidTest, ConvertsBothWays) {
  // The first number supplies the groups of 8, 4 and 4 digits, the second those of 4 and 12. The
  // pair {0, 1} has a special text of its own in both directions, in place of its digits.
  const struct {
    Id id;
    std::string text;
  } cases[] = {
      {{1, 2}, "00000000-0000-0001-0000-000000000002"},
      {{0, 1}, "::MULTI-VOLUME::"},
      {{0, 0}, "00000000-0000-0000-0000-000000000000"},
      {{0x0123456789abcdef, 0xfedcba9876543210}, "01234567-89ab-cdef-fedc-ba9876543210"},
      {{~uint64_t{0}, ~uint64_t{0}}, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{1, 0}, "00000000-0000-0001-0000-000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertUint128ToUuid(c.id), c.text);
    EXPECT_EQ(ConvertUuidToUint128(c.text.c_str()), c.id) << c.text;
  }
}

TEST(UuidTest, UpperCaseDigitsConvertButAreNoCanonicalUuid) {
  const char* upper = "01234567-89AB-CDEF-FEDC-BA9876543210";
  // Conversion accepts upper-case digits, but IsUuid demands the lower-case form that
  // ConvertUint128ToUuid writes. Passing IsUuid is therefore not a condition for being
  // convertible.
  EXPECT_EQ(ConvertUuidToUint128(upper), (Id{0x0123456789abcdef, 0xfedcba9876543210}));
  EXPECT_FALSE(IsUuid(upper));
}

TEST(UuidTest, OnlyTheFirst36CharactersAreRead) {
  // A UUID at the start of a fixed-width record (old file handles) is followed by other bytes.
  std::string record = "00000000-0000-0001-0000-000000000002";
  // The tail holds a non-printable byte, a byte above 127 and a NUL, none of which may affect the
  // result. The special text gets no such tolerance: with a tail it is refused, as the next test
  // shows.
  record += std::string("\x07\xff\x00zz", 5);
  EXPECT_EQ(ConvertUuidToUint128(record.c_str()), (Id{1, 2}));
}

TEST(UuidTest, MalformedTextsThrowInvalidArgument) {
  // Digits are checked strictly one by one in meaning: a 0x prefix, a plus sign or a leading
  // blank, which strtoull would take, makes the text invalid.
  const char* cases[] = {
      "",
      "0",
      "00000000-0000-0001-0000-00000000000",   // 35 characters
      "00000000-0000-0001-0000",               // cut after a group
      "::MULTI-VOLUME:",                       // special text cut short
      "::MULTI-VOLUME::x",                     // special text with a tail
      "00000000x0000-0001-0000-000000000002",  // dash positions
      "00000000-0000x0001-0000-000000000002",
      "00000000-0000-0001x0000-000000000002",
      "00000000-0000-0001-0000x000000000002",
      "0000000g-0000-0001-0000-000000000002",  // not a hex digit
      "00000000-0000-0001-0000-00000000000g",
      "0x000000-0000-0001-0000-000000000002",  // no prefixes, signs or blanks
      "+0000000-0000-0001-0000-000000000002",
      " 0000000-0000-0001-0000-000000000002",
      "000000000000000010000000000000002---",
      "00000000-0000-0001-0000-0000000000\n2",
  };
  for (const char* text : cases) {
    EXPECT_THROW(ConvertUuidToUint128(text), std::invalid_argument) << '"' << text << '"';
  }
  // A null pointer is reported like any other malformed text.
  EXPECT_THROW(ConvertUuidToUint128(nullptr), std::invalid_argument);
}

TEST(UuidTest, ShortTextIsNotReadPastItsEnd) {
  // Exactly-sized heap copies: AddressSanitizer reports any read beyond the terminating NUL.
  for (const std::string text : {"0123", "00000000-0000-0001-0000-00000000000", "::MULTI"}) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    // The extra byte copies the terminating NUL, which is the last byte that may be read.
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    EXPECT_THROW(ConvertUuidToUint128(copy.get()), std::invalid_argument) << text;
  }
}

TEST(UuidTest, ErrorMessageQuotesTheTextSafely) {
  try {
    ConvertUuidToUint128("bad\nuuid");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The newline comes out as a question mark, so the message stays on one line.
    EXPECT_STREQ(e.what(), "Invalid UUID: \"bad?uuid\"");
  }
}

TEST(IsUuidTest, Table) {
  EXPECT_TRUE(IsUuid("01234567-89ab-cdef-fedc-ba9876543210"));
  EXPECT_FALSE(IsUuid("01234567-89AB-cdef-fedc-ba9876543210"));
  EXPECT_FALSE(IsUuid("::MULTI-VOLUME::"));
  // The whole text must match, so a trailing newline is refused, unlike in ConvertUuidToUint128,
  // which ignores what follows the 36 characters. The special text is no UUID here either, though
  // it converts.
  EXPECT_FALSE(IsUuid("01234567-89ab-cdef-fedc-ba9876543210\n"));
  EXPECT_FALSE(IsUuid("01234567-89ab-cdef-fedc-ba987654321"));
  EXPECT_FALSE(IsUuid("0123456789ab-cdef-fedc-ba9876543210-"));
  EXPECT_FALSE(IsUuid("01234567-89ab-cdef-fedc-ba987654321g"));
  EXPECT_FALSE(IsUuid(""));
}

}  // namespace
}  // namespace string_test
}  // namespace norvane
