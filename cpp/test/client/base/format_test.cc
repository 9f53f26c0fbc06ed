/*
 * Pins the exact text of the formatters for byte counts, durations, wall time and access patterns.
 * Most tests are tables whose rows sit on or next to a unit boundary, where rounding, padding and
 * unit choice meet. Wall time depends on the process-wide TZ variable, so those tests use a
 * fixture that sets the zone and puts the old one back. The other tests share no state.
 */
#include "client/base/format.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// The unit follows from the byte count itself, before rounding. 1048575 is one short of 1 MiB, so
// it stays in KiB, and 1048575 / 1024 = 1023.999 is printed as 1024.0.
TEST(HumanReadableBytesTest, Examples) {
  EXPECT_EQ(HumanReadableBytes(int64_t{1536}, 2), "1.50 KiB");
  EXPECT_EQ(HumanReadableBytes(int64_t{1023}, 0), "1023 bytes");
  EXPECT_EQ(HumanReadableBytes(int64_t{1023}, 2), "1023.00 bytes");
  EXPECT_EQ(HumanReadableBytes(int64_t{83886080}, 0), "80 MiB");
  EXPECT_EQ(HumanReadableBytes(int64_t{0}, 2), "0.00 bytes");
  // Rounding of the printed quotient does not move to the next unit.
  EXPECT_EQ(HumanReadableBytes(int64_t{1048575}, 1), "1024.0 KiB");
}

TEST(HumanReadableBytesTest, EveryThresholdOfEveryWidth) {
  const char* units[] = {" bytes", " KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
  for (int power = 1; power <= 6; ++power) {
    SCOPED_TRACE(power);
    // The shifted 1 has to be 64 bits wide, as the shift reaches 60. For power 2 the threshold is
    // 1048576: one less prints "1024 KiB" without decimals, the threshold itself "1.00 MiB". Only
    // power 1 gives 1023, because bytes are not divided.
    const int64_t threshold = int64_t{1} << (10 * power);
    // Just below: the previous unit, with a quotient just under 1024.
    EXPECT_EQ(HumanReadableBytes(threshold - 1, 0),
              std::string(power == 1 ? "1023" : "1024") + units[power - 1]);
    EXPECT_EQ(HumanReadableBytes(threshold, 2), std::string("1.00") + units[power]);
    EXPECT_EQ(HumanReadableBytes(static_cast<uint64_t>(threshold), 2),
              std::string("1.00") + units[power]);
    EXPECT_EQ(FormatBytes(threshold, 2), std::string("1.00") + units[power]);
    // 2^30 is the last of these thresholds that fits into 32 bits; the cast would turn 2^40 into
    // 0.
    if (power <= 3) {
      EXPECT_EQ(HumanReadableBytes(static_cast<int32_t>(threshold), 2),
                std::string("1.00") + units[power]);
    }
  }
  EXPECT_EQ(HumanReadableBytes(int32_t{1023}, 0), "1023 bytes");
  // The 32-bit ladder ends at GiB.
  EXPECT_EQ(HumanReadableBytes(std::numeric_limits<int32_t>::max(), 2), "2.00 GiB");
}

// The largest values round up to a full 16 or 8 EiB. Negative numbers lie below every threshold
// and stay in bytes, so -4096 does not become -4 KiB. The lowest int64_t has no positive
// counterpart, so code that negated it to pick a unit would overflow.
TEST(HumanReadableBytesTest, ExtremesAndNegatives) {
  EXPECT_EQ(HumanReadableBytes(std::numeric_limits<uint64_t>::max(), 2), "16.00 EiB");
  EXPECT_EQ(HumanReadableBytes(std::numeric_limits<int64_t>::max(), 2), "8.00 EiB");
  EXPECT_EQ(HumanReadableBytes(int64_t{-5}, 1), "-5.0 bytes");
  EXPECT_EQ(HumanReadableBytes(int32_t{-5}, 1), "-5.0 bytes");
  EXPECT_EQ(FormatBytes(-4096, 0), "-4096 bytes");
  EXPECT_EQ(HumanReadableBytes(std::numeric_limits<int64_t>::min(), 0),
            "-9223372036854775808 bytes");
}

TEST(FormatDurationCompactTest, UnitsAndAlignment) {
  struct Case {
    int64_t ns;
    // A minimum, not a limit: longer text is printed in full.
    int width;
    const char* expected;
  };
  // One-letter units carry a trailing blank so that numbers line up with those before ns, us and
  // ms. The unit is chosen before rounding, which is why one nanosecond short of a minute prints
  // as 60.00s. Zero and negative input print as 0ns without decimals.
  const Case cases[] = {
      {1'500'000'000, 8, "  1.50s "},
      {999, 8, "999.00ns"},
      {1'000, 8, "  1.00us"},
      {999'999, 8, "1000.00us"},  // rounds up within its unit and overflows the field
      {1'000'000, 8, "  1.00ms"},
      {1'500'000, 8, "  1.50ms"},
      {999'999'999, 8, "1000.00ms"},
      {59'999'999'999, 8, " 60.00s "},
      {60'000'000'000, 8, "  1.00m "},
      {90'000'000'000, 8, "  1.50m "},
      {1, 8, "  1.00ns"},
      {0, 8, "     0ns"},
      {-7, 8, "     0ns"},
      {1'500'000, 0, "1.50ms"},
      {0, 0, "0ns"},
      {2'000'000'000, 11, "     2.00s "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDurationCompact(c.ns, false, c.width), c.expected) << c.ns;
  }
}

TEST(FormatDurationCompactTest, ColourWrapsEveryUnitButZero) {
  struct Case {
    int64_t ns;
    const char* expected;
  };
  // Padding counts visible characters only: the escape sequences come on top of the width of 8.
  const Case cases[] = {
      {2'000'000'000, "\033[0;31m  2.00s \033[0m"},
      {120'000'000'000, "\033[1;31m  2.00m \033[0m"},
      {2'000'000, "\033[1;31m  2.00ms\033[0m"},
      {2'000, "\033[0;31m  2.00us\033[0m"},
      {2, "  2.00ns\033[0m"},
      {0, "     0ns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDurationCompact(c.ns, true, 8), c.expected) << c.ns;
  }
}

TEST(FormatDurationTest, Components) {
  struct Case {
    int64_t ns;
    const char* expected;
  };
  // Components that are zero are left out, as in "1h 5ns". The first row is 86400 + 3600 + 60 + 1
  // = 90061 seconds plus one of each smaller unit. Days are the largest unit, so the maximum runs
  // to 106751d.
  const Case cases[] = {
      {90'061'001'001'001, "1d 1h 1m 1s 1ms 1us 1ns"},
      {1'500'000'000, "1s 500ms"},
      {3'600'000'000'005, "1h 5ns"},
      {86'400'000'000'000, "1d"},
      {59'999'999'999, "59s 999ms 999us 999ns"},
      {1, "1ns"},
      {0, "0ns"},
      {-5, "0ns"},
      {std::numeric_limits<int64_t>::min(), "0ns"},
      {std::numeric_limits<int64_t>::max(), "106751d 23h 47m 16s 854ms 775us 807ns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.ns), c.expected) << c.ns;
  }
}

TEST(FormatDurationTest, ScaledForms) {
  EXPECT_EQ(FormatDurationSeconds(3661), "1h 1m 1s");
  EXPECT_EQ(FormatDurationMilliseconds(1500), "1s 500ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  // 61'000 ms are 61'000'000'000 ns, far beyond int32_t, so the count has to be widened before it
  // is scaled.
  EXPECT_EQ(FormatDuration(std::chrono::duration<int32_t, std::milli>(61'000)), "1m 1s");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(1'001)), "1us 1ns");
  // Scaling saturates instead of overflowing.
  EXPECT_EQ(FormatDurationSeconds(std::numeric_limits<int64_t>::max()),
            FormatDuration(std::numeric_limits<int64_t>::max()));
  // The product is held at the lowest int64_t, which prints as 0ns like every negative duration.
  EXPECT_EQ(FormatDurationMilliseconds(std::numeric_limits<int64_t>::min()), "0ns");
}

// Runs the test body with the process time zone set to `zone`, restoring it afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    // Only the first call saves. A test that switches zones twice would otherwise restore its own
    // first zone instead of the one the process started with.
    if (!saved_) {
      const char* old = getenv("TZ");
      // Copied into a string because setenv() below may invalidate the pointer that getenv()
      // returned.
      saved_ = old == nullptr ? std::optional<std::string>("") : std::string(old);
      had_tz_ = old != nullptr;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    if (!saved_) return;
    // An unset TZ has to be removed again: a variable that is set, whatever its text, is not the
    // same as none. tzset() then makes the C library read the change.
    if (had_tz_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
  bool had_tz_ = false;
};

TEST_F(TimeZoneTest, WallTimeInUtcAndElsewhere) {
  SetZone("UTC");
  EXPECT_EQ(FormatWallTimeNs(1'700'000'000'123'456'789),
            "Tue Nov 14 22:13:20 UTC 2023 (1700000000123456789)");
  EXPECT_EQ(FormatWallTimeMs(1'700'000'000'123),
            "Tue Nov 14 22:13:20 UTC 2023 (1700000000123000000)");
  // Truncation toward zero: -1 ns is second 0.
  EXPECT_EQ(FormatWallTimeNs(-1), "Thu Jan 01 00:00:00 UTC 1970 (-1)");
  EXPECT_EQ(
      FormatWallTimeNs(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))),
      "Tue Nov 14 22:13:20 UTC 2023 (1700000000000000000)");

  // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour east of UTC: 22:13:20
  // becomes 23:13:20.
  SetZone("CET-1");
  EXPECT_EQ(FormatWallTimeNs(1'700'000'000'000'000'000),
            "Tue Nov 14 23:13:20 CET 2023 (1700000000000000000)");
  // The compact stamp is UTC whatever the local zone.
  EXPECT_EQ(FormatUtcCompact(1'700'000'000'000'000'000), "20231114T221320Z");
}

TEST(FormatUtcCompactTest, Stamps) {
  EXPECT_EQ(FormatUtcCompact(1'700'000'000'000'000'000), "20231114T221320Z");
  // Fractions of a second are cut off, not rounded: .999999999 still belongs to second 20.
  EXPECT_EQ(FormatUtcCompact(1'700'000'000'999'999'999), "20231114T221320Z");
  EXPECT_EQ(FormatUtcCompact(0), "19700101T000000Z");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(FormatUtcCompact(951'782'400'000'000'000), "20000229T000000Z");
}

TEST(AccessPatternTest, Names) {
  struct Case {
    AccessPattern pattern;
    const char* name;
  };
  // The two casts make values without an enumerator; they must still give a readable text.
  const Case cases[] = {
      {AccessPattern::Undecided, "Undecided"},
      {AccessPattern::Random, "Random"},
      {AccessPattern::ExpectingSequential, "ExpectingSequential"},
      {AccessPattern::Sequential, "Sequential"},
      {static_cast<AccessPattern>(4), "Invalid AccessPattern"},
      {static_cast<AccessPattern>(-1), "Invalid AccessPattern"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(AccessPatternName(c.pattern), c.name);
    EXPECT_EQ(AccessPatternToString(c.pattern), c.name);
    std::ostringstream os;
    os << c.pattern;
    EXPECT_EQ(os.str(), c.name);
  }
}

}  // namespace
}  // namespace norvane
