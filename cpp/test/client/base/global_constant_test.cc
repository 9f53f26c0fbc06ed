/*
 * Exercises named, typed constants that register themselves on construction and can be set
 * directly, from text or as command-line options. Text is converted to the constant's type and
 * then checked against its range; a refusal leaves the old value in place. Options are converted
 * and checked when they are stored, but written to the constants only by notify. The constants
 * here are shared by all tests, so the fixture resets them before each one. Errors in a definition
 * itself, a repeated name or a default outside the range, end the process and are checked by death
 * tests.
 */
#include "client/base/global_constant.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/program_options.hpp>

#include "client/base/ranged_value.h"

namespace norvane {
namespace {

namespace po = boost::program_options;

// Constants live at namespace scope: the registry keeps them for the rest of the process.
// The parsing of each type, over the whole range of the type.
template <typename T>
constexpr T kLowest = std::numeric_limits<T>::lowest();
template <typename T>
constexpr T kHighest = std::numeric_limits<T>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

GlobalConstant<bool> testBool("test.bool", true, "A bool");
GlobalConstant<char> testChar("test.char", '#', "A char");
GlobalConstant<int> testInt("test.int", 7, "An int", kLowest<int>, kHighest<int>);
GlobalConstant<long> testLong("test.long", -5, "A long", kLowest<long>, kHighest<long>);
GlobalConstant<unsigned short> testUshort("test.ushort", 1, "An unsigned short", 0,
                                          kHighest<unsigned short>);
GlobalConstant<unsigned int> testUint("test.uint", 1, "An unsigned int", 0,
                                      kHighest<unsigned int>);
GlobalConstant<unsigned long> testUlong("test.ulong", 1, "An unsigned long", 0,
                                        kHighest<unsigned long>);
// The lower bound rests on lowest(): min() of a floating-point type is its smallest positive
// normal number and would shut out zero and all negatives.
GlobalConstant<float> testFloat("test.float", 1.0f, "A float", kLowest<float>, kHighest<float>);
// Infinite bounds let the text INF through. With the largest finite double as upper end it would
// be refused.
GlobalConstant<double> testDouble("test.double", 0.5, "A double", -kInfinity, kInfinity);
GlobalConstant<std::string> testString("test.string", "default text", "A string");
// The name decides that this constant gets no command-line option; it is still registered and can
// be set from text.
GlobalConstant<int> testNoOption("test.featureManager.switch", 3, "Switched by name only", 0, 9);

// Ranges as the constants of the library have them.
GlobalConstant<int> testThreads("test.ranged.threads", 24, "A pool size", 1, 4096);
GlobalConstant<long> testLimit("test.ranged.limit", -1, "A limit, -1 for none", -1, 1000);
GlobalConstant<unsigned short> testRetries("test.ranged.retries", 7, "A 3-bit count", 0, 7);
GlobalConstant<float> testRatio("test.ranged.ratio", 0.0f, "A drop rate", 0.0f, 1.0f);

// Six names that differ first in their sixth character, defined in the byte order of '-', '.',
// '0', 'A', '_' and 'a' (45, 46, 48, 65, 95, 97). The registry test collects every name starting
// with "order", so another constant with that prefix would break it. The range 0 to 0 holds just
// the default.
GlobalConstant<int> orderDash("order-a", 0, "", 0, 0);
GlobalConstant<int> orderDot("order.a", 0, "", 0, 0);
GlobalConstant<int> orderDigit("order0", 0, "", 0, 0);
GlobalConstant<int> orderUpper("orderA", 0, "", 0, 0);
GlobalConstant<int> orderUnderscore("order_a", 0, "", 0, 0);
GlobalConstant<int> orderLower("ordera", 0, "", 0, 0);

// Each test starts from the defaults.
class GlobalConstantTest : public ::testing::Test {
 protected:
  // Values outlive a test, so without this reset the result would depend on which tests ran
  // before. A new constant that a test changes has to be added here.
  void SetUp() override {
    testBool.Set(testBool.GetDefault());
    testChar.Set(testChar.GetDefault());
    testInt.Set(testInt.GetDefault());
    testLong.Set(testLong.GetDefault());
    testUshort.Set(testUshort.GetDefault());
    testUint.Set(testUint.GetDefault());
    testUlong.Set(testUlong.GetDefault());
    testFloat.Set(testFloat.GetDefault());
    testDouble.Set(testDouble.GetDefault());
    testString.Set(testString.GetDefault());
    testNoOption.Set(testNoOption.GetDefault());
    testThreads.Set(testThreads.GetDefault());
    testLimit.Set(testLimit.GetDefault());
    testRetries.Set(testRetries.GetDefault());
    testRatio.Set(testRatio.GetDefault());
  }
};

struct SetCase {
  std::string text;
  bool accepted;
  std::string value_after;  // GetValueAsString() afterwards
};

// The cases run in order on one constant with no reset between them, so a refused row expects the
// value left by the row before. For testInt, "-1" is taken and "12abc" is then refused, which
// leaves -1. Moving a row can change what the following rows must expect.
void ExpectSetCases(GlobalConstantInterface& constant, const std::vector<SetCase>& cases) {
  for (const SetCase& c : cases) {
    EXPECT_EQ(constant.SetFromString(c.text), c.accepted)
        << constant.GetName() << " <" << c.text << ">";
    EXPECT_EQ(constant.GetValueAsString(), c.value_after)
        << constant.GetName() << " <" << c.text << ">";
  }
}

// No text is refused: whatever lacks a lower-case "true" means false, including "1", the form in
// which a true value is printed. "untrue" counts as true because the word may stand anywhere.
TEST_F(GlobalConstantTest, BoolIsTrueExactlyWhenTheTextContainsTrue) {
  EXPECT_EQ(testBool.GetValueAsString(), "1");
  ExpectSetCases(testBool, {{"1", true, "0"},
                            {"untrue", true, "1"},
                            {"True", true, "0"},
                            {"true", true, "1"},
                            {"", true, "0"},
                            {"it is true!", true, "1"},
                            {"yes", true, "0"}});
}

// Input is a character but output is its number: "#" is taken and shown as 35, while the text "35"
// is two characters long and refused.
TEST_F(GlobalConstantTest, CharTakesExactlyOneCharacter) {
  EXPECT_EQ(testChar.GetValueAsString(), "35");
  EXPECT_EQ(testChar.GetDefaultAsString(), "35");
  ExpectSetCases(testChar,
                 {{"#", true, "35"}, {"35", false, "35"}, {"", false, "35"}, {"A", true, "65"}});
  // The expected -1 relies on plain char being signed on the build platform.
  testChar.Set(static_cast<char>(-1));
  EXPECT_EQ(testChar.GetValueAsString(), "-1");
}

TEST_F(GlobalConstantTest, IntegersParseAsLexicalCast) {
  // The whole text has to be a number: a leading sign is fine, but blanks or trailing letters are
  // not. 2147483648 is one above the largest int and is refused rather than wrapped.
  ExpectSetCases(testInt, {{"+12", true, "12"},
                           {"-1", true, "-1"},
                           {"12abc", false, "-1"},
                           {" 12", false, "-1"},
                           {"12 ", false, "-1"},
                           {"", false, "-1"},
                           {"2147483648", false, "-1"},
                           {"2147483647", true, "2147483647"}});
  ExpectSetCases(testLong, {{"-9223372036854775808", true, "-9223372036854775808"},
                            {"9223372036854775808", false, "-9223372036854775808"}});
}

TEST_F(GlobalConstantTest, UnsignedMinusOneIsTheMaximum) {
  // The conversion accepts a minus sign for unsigned types and wraps around, so -1 becomes 65536 -
  // 1 = 65535. A number that is too large, such as 65536, is refused instead.
  ExpectSetCases(testUshort, {{"-1", true, "65535"}, {"65536", false, "65535"}});
  ExpectSetCases(testUint, {{"-1", true, "4294967295"}});
  ExpectSetCases(testUlong, {{"-1", true, "18446744073709551615"}});
}

TEST_F(GlobalConstantTest, FloatingPointPrintsWithSixDecimals) {
  EXPECT_EQ(testDouble.GetValueAsString(), "0.500000");
  EXPECT_EQ(testFloat.GetValueAsString(), "1.000000");
  // A NaN lies in no range.
  ExpectSetCases(testDouble, {{"1e3", true, "1000.000000"},
                              {"1e", false, "1000.000000"},
                              {"INF", true, "inf"},
                              {"nan", false, "inf"}});
  // Set() stores the NaN that SetFromString() has just refused. A NaN equals nothing, so the
  // constant cannot count as being at its default.
  testDouble.Set(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(testDouble.IsDefault());
  EXPECT_TRUE(std::isnan(testDouble.Get()));
  testDouble.Set(1e300);  // wide numbers are printed in full
  // 1e300 has 301 digits before the point; the point and six decimals add 7.
  EXPECT_EQ(testDouble.GetValueAsString().size(), 301u + 7u);
}

// A value outside the range is refused by name and leaves the value; the ends are taken.
TEST_F(GlobalConstantTest, RangedConstantsTakeOnlyTheValuesOfTheirRange) {
  EXPECT_EQ(testThreads.GetRangeAsString(), "1 to 4096");
  // Both ends belong to the range: 0 and 4097 are refused and leave the default 24, while 1 and
  // 4096 are taken.
  ExpectSetCases(testThreads, {{"0", false, "24"},
                               {"-1", false, "24"},
                               {"4097", false, "24"},
                               {"1", true, "1"},
                               {"4096", true, "4096"}});
  // -1 means "none" here and is taken; what lies below is not.
  EXPECT_EQ(testLimit.GetRangeAsString(), "-1 to 1000");
  ExpectSetCases(testLimit, {{"-2", false, "-1"}, {"1001", false, "-1"}, {"1000", true, "1000"}});
  // The conversion takes -1 for the type's largest value: outside the range too.
  EXPECT_EQ(testRetries.GetRangeAsString(), "0 to 7");
  // The text -1 turns into 65535 before the range is looked at, so the upper end refuses it, not
  // the lower one.
  ExpectSetCases(testRetries, {{"-1", false, "7"}, {"8", false, "7"}, {"0", true, "0"}});
  EXPECT_EQ(testRatio.GetRangeAsString(), "0.000000 to 1.000000");
  ExpectSetCases(testRatio, {{"nan", false, "0.000000"},
                             {"inf", false, "0.000000"},
                             {"-0.5", false, "0.000000"},
                             {"1.5", false, "0.000000"},
                             {"1", true, "1.000000"},
                             {"0.25", true, "0.250000"}});
  // Constants by name only have their range as well.
  ExpectSetCases(testNoOption, {{"10", false, "3"}, {"9", true, "9"}});
  // The others take every value of their type.
  EXPECT_EQ(testBool.GetRangeAsString(), "");
  EXPECT_EQ(testChar.GetRangeAsString(), "");
  EXPECT_EQ(testString.GetRangeAsString(), "");
}

// From the command line, a value outside the range is refused with the option and the range.
TEST_F(GlobalConstantTest, OptionsRefuseValuesOutsideTheRange) {
  struct Case {
    std::string argument;
    std::string error;  // "" when taken
  };
  const std::vector<Case> cases = {
      {"--test.ranged.threads=0", "option '--test.ranged.threads' takes values from 1 to 4096"},
      {"--test.ranged.threads=4097", "option '--test.ranged.threads' takes values from 1 to 4096"},
      {"--test.ranged.limit=-2", "option '--test.ranged.limit' takes values from -1 to 1000"},
      {"--test.ranged.retries=-1", "option '--test.ranged.retries' takes values from 0 to 7"},
      {"--test.ranged.ratio=nan",
       "option '--test.ranged.ratio' takes values from 0.000000 to 1.000000"},
      {"--test.ranged.ratio=1.01",
       "option '--test.ranged.ratio' takes values from 0.000000 to 1.000000"},
      {"--test.ranged.threads=4096", ""},
      {"--test.ranged.limit=-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const char* argv[] = {"client", c.argument.c_str()};
    // A fresh map for each row, because store() does not replace a value that an earlier call has
    // put there.
    po::variables_map options;
    try {
      // The refusal has to come from store() alone. Nothing is notified in this loop, so the
      // constants keep their defaults until the second half of the test.
      po::store(po::parse_command_line(2, argv, GetInternalOptions()), options);
      // Reached only when the option was taken, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "");
    } catch (const OptionRangeError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  const char* argv[] = {"client", "--test.ranged.threads=4096", "--test.ranged.ratio=0.5"};
  po::variables_map options;
  po::store(po::parse_command_line(3, argv, GetInternalOptions()), options);
  // This call writes the parsed values into the constants; before it, Get() would still return the
  // defaults.
  po::notify(options);
  EXPECT_EQ(testThreads.Get(), 4096);
  EXPECT_EQ(testRatio.Get(), 0.5f);
}

TEST_F(GlobalConstantTest, IsDefaultComparesWithTheDefault) {
  EXPECT_TRUE(testInt.IsDefault());
  testInt.Set(8);
  EXPECT_FALSE(testInt.IsDefault());
  EXPECT_EQ(testInt.GetDefaultAsString(), "7");
  EXPECT_EQ(testInt.GetDefault(), 7);
  // IsDefault() compares values and does not remember that Set() was called, so setting 7 by hand
  // counts as the default again.
  testInt.Set(7);
  EXPECT_TRUE(testInt.IsDefault());
}

TEST_F(GlobalConstantTest, StringTakesAnyText) {
  EXPECT_EQ(testString.Get(), "default text");
  EXPECT_TRUE(testString.IsDefault());
  // Blanks at both ends are kept, unlike for numbers, where they make the text invalid.
  ExpectSetCases(testString, {{"", true, ""}, {" with blanks ", true, " with blanks "}});
  EXPECT_FALSE(testString.IsDefault());
  EXPECT_EQ(testString.GetDefaultAsString(), "default text");
}

TEST_F(GlobalConstantTest, StringReadersNeverSeeAPartialValue) {
  // Two texts of different length and content, so a read that mixed old and new data would match
  // neither. The default is accepted too, since a reader may start before the first write.
  const std::string a(1000, 'a');
  const std::string b(3000, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string value = testString.Get();
        if (value != a && value != b && value != "default text") bad.fetch_add(1);
      }
    });
  }
  // Even steps write a and odd steps b, so the length changes with each write while four threads
  // keep reading.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(testString.SetFromString(i % 2 == 0 ? a : b));
  }
  stop = true;
  // All readers have to finish before the count is read, or a late mismatch would be missed.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(GlobalConstantTest, RegistryIsOrderedByteWise) {
  std::vector<std::string> names;
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    // rfind() with position 0 can only match at the start, which makes this a prefix test that
    // skips all other registered constants.
    if (constant->GetName().rfind("order", 0) == 0) names.push_back(constant->GetName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"order-a", "order.a", "order0", "orderA", "order_a",
                                             "ordera"}));
}

TEST_F(GlobalConstantTest, FeatureManagerNamesGetNoOptionButAreRegistered) {
  // The second argument turns off matching by abbreviation, so only an option with this full name
  // would be found.
  EXPECT_EQ(GetInternalOptions().find_nothrow("test.featureManager.switch", false), nullptr);
  EXPECT_EQ(GetGlobalConstants()->count(&testNoOption), 1u);
  EXPECT_TRUE(testNoOption.SetFromString("4"));
  EXPECT_EQ(testNoOption.Get(), 4);
}

TEST_F(GlobalConstantTest, NotifiedOptionsWriteGivenValuesAndDefaults) {
  EXPECT_EQ(GetInternalOptions().find("test.int", false).description(), "An int");
  // These two are moved off their defaults first, to show that notify() also writes options
  // missing from the command line. Values set before the command line is handled are therefore
  // lost: 99 goes back to -5 and 3 to 0.5.
  ASSERT_TRUE(testLong.SetFromString("99"));
  ASSERT_TRUE(testDouble.SetFromString("3"));
  const char* argv[] = {"client", "--test.int=42", "--test.string=from the command line",
                        "--test.bool=true", "--test.char=x"};
  po::variables_map options;
  // The count of 5 is the program name plus four options.
  po::store(po::parse_command_line(5, argv, GetInternalOptions()), options);
  po::notify(options);
  EXPECT_EQ(testInt.Get(), 42);
  EXPECT_EQ(testString.Get(), "from the command line");
  EXPECT_TRUE(testBool.Get());
  EXPECT_EQ(testChar.Get(), 'x');
  // Options not given get their defaults back.
  EXPECT_EQ(testLong.Get(), -5);
  EXPECT_EQ(testDouble.Get(), 0.5);
}

TEST_F(GlobalConstantTest, BadOptionValueIsRejectedByTheParser) {
  const char* argv[] = {"client", "--test.int=2147483648"};
  po::variables_map options;
  // The number is one above the largest int, so it fails in the conversion to the type, before any
  // range matters. po::error is the common base of the library's own exceptions.
  EXPECT_THROW(po::store(po::parse_command_line(2, argv, GetInternalOptions()), options),
               po::error);
}

TEST(GlobalConstantDeathTest, DuplicateNameIsFatal) {
  // The constructor runs in the child process of the death test, so the registry of this process
  // is not touched. The default 1 lies within 0 to 1, which leaves the name as the only reason to
  // fail.
  EXPECT_DEATH({ GlobalConstant<int> duplicate("test.int", 1, "again", 0, 1); },
               "GlobalConstant with name test.int already exists");
}

TEST(GlobalConstantDeathTest, DefaultOutsideTheRangeIsFatal) {
  // Both names are new, so only the default can be at fault: 0 is below 1, and 1.5 is above 1.0.
  // The check belongs to construction, so for a constant at namespace scope a wrong default stops
  // the program at startup.
  EXPECT_DEATH({ GlobalConstant<int> pool("test.pool", 0, "A pool size", 1, 4096); },
               "GlobalConstant test.pool has the default 0 outside its range 1 to 4096");
  EXPECT_DEATH({ GlobalConstant<double> share("test.share", 1.5, "A share", 0.0, 1.0); },
               "GlobalConstant test.share has the default 1.500000 outside its range 0.000000 "
               "to 1.000000");
}

}  // namespace
}  // namespace norvane
