/*
 * Turns counts, durations and times into text by choosing a unit and dividing. Byte counts and
 * compact durations are scaled as doubles and rounded, while exact durations are split with
 * integer arithmetic and lose nothing. Second and millisecond inputs are first widened to
 * nanoseconds with a clamping multiplication and then share the nanosecond path. Both wall-clock
 * forms go through one strftime helper.
 */
#include "client/base/format.h"

#include <time.h>

#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>

namespace norvane {

namespace {

constexpr int64_t kKiB = int64_t{1} << 10;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;
constexpr int64_t kPiB = int64_t{1} << 50;
constexpr int64_t kEiB = int64_t{1} << 60;

struct ByteUnit {
  int64_t factor;
  const char* text;
};

constexpr ByteUnit kBytes{1, " bytes"};
constexpr ByteUnit kKiBUnit{kKiB, " KiB"};
constexpr ByteUnit kMiBUnit{kMiB, " MiB"};
constexpr ByteUnit kGiBUnit{kGiB, " GiB"};
constexpr ByteUnit kTiBUnit{kTiB, " TiB"};
constexpr ByteUnit kPiBUnit{kPiB, " PiB"};
constexpr ByteUnit kEiBUnit{kEiB, " EiB"};

// The unit for a non-negative count of at most 63 bits; the callers handle the sign and the
// upper part of the unsigned range.
ByteUnit ByteUnitFor(uint64_t bytes) {
  // Each bound is exclusive, so a count equal to a unit already uses it: 1023 stays in bytes and
  // 1024 becomes 1 KiB.
  if (bytes < static_cast<uint64_t>(kKiB)) return kBytes;
  if (bytes < static_cast<uint64_t>(kMiB)) return kKiBUnit;
  if (bytes < static_cast<uint64_t>(kGiB)) return kMiBUnit;
  if (bytes < static_cast<uint64_t>(kTiB)) return kGiBUnit;
  if (bytes < static_cast<uint64_t>(kPiB)) return kTiBUnit;
  if (bytes < static_cast<uint64_t>(kEiB)) return kPiBUnit;
  return kEiBUnit;
}

// The precision applies to plain bytes too: 512 with precision 2 gives "512.00 bytes". A double
// holds 53 significant bits, so larger counts may be rounded before the division.
std::string FormatScaled(double value, const ByteUnit& unit, int precision) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(precision) << value / static_cast<double>(unit.factor)
     << unit.text;
  return os.str();
}

struct DurationUnit {
  int64_t ns;
  const char* text;
};

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000 * kNsPerUs;
constexpr int64_t kNsPerS = 1000 * kNsPerMs;
constexpr int64_t kNsPerMin = 60 * kNsPerS;
constexpr int64_t kNsPerHour = 60 * kNsPerMin;
constexpr int64_t kNsPerDay = 24 * kNsPerHour;

// Must stay ordered from largest to smallest and end with 1 ns: FormatDuration takes each unit
// from what the previous ones left over.
constexpr DurationUnit kExactUnits[] = {
    {kNsPerDay, "d"}, {kNsPerHour, "h"}, {kNsPerMin, "m"}, {kNsPerS, "s"},
    {kNsPerMs, "ms"}, {kNsPerUs, "us"},  {1, "ns"},
};

constexpr const char* kBoldRed = "\033[1;31m";
constexpr const char* kRed = "\033[0;31m";
constexpr const char* kColourReset = "\033[0m";

// Every `text` is two characters wide, with "m " and "s " padded, because FormatDurationCompact
// reserves exactly two columns for it.
struct CompactUnit {
  int64_t ns;
  const char* text;
  const char* colour;
};

CompactUnit CompactUnitFor(int64_t ns) {
  if (ns > kNsPerMin - 1) return {kNsPerMin, "m ", kBoldRed};
  if (ns > kNsPerS - 1) return {kNsPerS, "s ", kRed};
  if (ns > kNsPerMs - 1) return {kNsPerMs, "ms", kBoldRed};
  if (ns > kNsPerUs - 1) return {kNsPerUs, "us", kRed};
  return {1, "ns", ""};
}

// value * factor (factor > 0), clamped to the int64 range instead of overflowing.
int64_t SaturatingMultiply(int64_t value, int64_t factor) {
  int64_t product;
  if (__builtin_mul_overflow(value, factor, &product)) {
    // With a positive factor, the sign of `value` alone tells which end of the range was passed.
    // For example, 10000000000 seconds in nanoseconds exceeds the maximum and is clamped to it.
    return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return product;
}

// Formats the whole second of `ns_since_epoch` (truncated toward zero) with `pattern`, in local
// time or UTC.
std::string FormatSecond(int64_t ns_since_epoch, const char* pattern, bool local) {
  // Division truncates toward zero, so times less than a second before the epoch fall on second 0.
  const time_t seconds = static_cast<time_t>(ns_since_epoch / kNsPerS);
  struct tm tm_value {};
  const struct tm* converted =
      local ? localtime_r(&seconds, &tm_value) : gmtime_r(&seconds, &tm_value);
  if (converted == nullptr) return std::string();
  char buffer[300];
  // strftime returns the length without the terminator, or 0 when the text does not fit, which
  // yields an empty string.
  const size_t length = strftime(buffer, sizeof(buffer), pattern, &tm_value);
  return std::string(buffer, length);
}

}  // namespace

const char* AccessPatternName(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::Undecided:
      return "Undecided";
    case AccessPattern::Random:
      return "Random";
    case AccessPattern::ExpectingSequential:
      return "ExpectingSequential";
    case AccessPattern::Sequential:
      return "Sequential";
  }
  // Reached when an integer outside the enumerators was cast to AccessPattern.
  return "Invalid AccessPattern";
}

std::string AccessPatternToString(AccessPattern pattern) {
  return AccessPatternName(pattern);
}

std::ostream& operator<<(std::ostream& os, AccessPattern pattern) {
  return os << AccessPatternName(pattern);
}

std::string HumanReadableBytes(int32_t bytes, int precision) {
  // A 32-bit count stays below 2^31, so its units end at GiB.
  return HumanReadableBytes(static_cast<int64_t>(bytes), precision);
}

std::string HumanReadableBytes(int64_t bytes, int precision) {
  // Negative counts must not reach ByteUnitFor: converted to unsigned, -1 would become a huge
  // value and select EiB.
  if (bytes < 0) return FormatScaled(static_cast<double>(bytes), kBytes, precision);
  return FormatScaled(static_cast<double>(bytes), ByteUnitFor(static_cast<uint64_t>(bytes)),
                      precision);
}

std::string HumanReadableBytes(uint64_t bytes, int precision) {
  return FormatScaled(static_cast<double>(bytes), ByteUnitFor(bytes), precision);
}

std::string FormatBytes(int64_t bytes, int precision) {
  return HumanReadableBytes(bytes, precision);
}

std::string FormatDurationCompact(int64_t ns, bool colour, int width) {
  std::ostringstream os;
  if (ns <= 0) {
    os << std::setw(width - 2) << 0 << "ns";
    return os.str();
  }
  const CompactUnit unit = CompactUnitFor(ns);
  // The colour code is written before setw, which pads only the next item, the number, so escape
  // characters do not count toward `width`.
  if (colour) os << unit.colour;
  os << std::fixed << std::setprecision(2) << std::setw(width - 2)
     << static_cast<double>(ns) / static_cast<double>(unit.ns) << unit.text;
  if (colour) os << kColourReset;
  return os.str();
}

std::string FormatDuration(int64_t ns) {
  std::string result;
  int64_t remaining = ns;
  for (const DurationUnit& unit : kExactUnits) {
    // Ends the loop once nothing is left, and at once for zero or negative input, which leaves
    // `result` empty and gives "0ns".
    if (remaining <= 0) break;
    const int64_t count = remaining / unit.ns;
    remaining %= unit.ns;
    // Skips empty components: 3600000000005 ns has 0 days, then 1 hour with 5 ns left, giving "1h
    // 5ns".
    if (count == 0) continue;
    if (!result.empty()) result += ' ';
    result += std::to_string(count);
    result += unit.text;
  }
  return result.empty() ? std::string("0ns") : result;
}

std::string FormatDurationSeconds(int64_t seconds) {
  return FormatDuration(SaturatingMultiply(seconds, kNsPerS));
}

std::string FormatDurationMilliseconds(int64_t milliseconds) {
  return FormatDuration(SaturatingMultiply(milliseconds, kNsPerMs));
}

std::string FormatWallTimeNs(int64_t ns_since_epoch) {
  // The raw value keeps the fraction of a second that the formatted part drops.
  return FormatSecond(ns_since_epoch, "%a %b %d %H:%M:%S %Z %Y", /*local=*/true) + " (" +
         std::to_string(ns_since_epoch) + ")";
}

std::string FormatWallTimeNs(std::chrono::system_clock::time_point time) {
  return FormatWallTimeNs(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()));
}

// Out-of-range input is clamped before formatting, so the number in parentheses is then the
// clamped nanosecond value.
std::string FormatWallTimeMs(int64_t ms_since_epoch) {
  return FormatWallTimeNs(SaturatingMultiply(ms_since_epoch, kNsPerMs));
}

std::string FormatUtcCompact(int64_t ns_since_epoch) {
  // The Z is a literal in the pattern, not a conversion, so the time has to be converted as UTC
  // for it to be true.
  return FormatSecond(ns_since_epoch, "%Y%m%dT%H%M%SZ", /*local=*/false);
}

}  // namespace norvane
