// Text forms of byte counts, durations and wall-clock times for status pages, log messages and
// diagnostics, and the names of the read-ahead access patterns.
//
// Thread-safety: every function is pure (time conversions use the reentrant C library forms) and
// may be called from any thread at the same time.

#ifndef NORVANE_BASE_FORMAT_H_
#define NORVANE_BASE_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace norvane {

// The read-ahead detector's classification of an open file's accesses.
enum class AccessPattern : int32_t {
  Undecided = 0,
  Random = 1,
  ExpectingSequential = 2,
  Sequential = 3,
};

// The name of `pattern` ("Undecided", "Random", "ExpectingSequential", "Sequential"), or
// "Invalid AccessPattern" for any other value. The result is a constant string.
const char* AccessPatternName(AccessPattern pattern);
std::string AccessPatternToString(AccessPattern pattern);
std::ostream& operator<<(std::ostream& os, AccessPattern pattern);

// A byte count in the largest power-of-two unit (" bytes", " KiB", ... " EiB") not above it,
// printed in fixed notation with `precision` decimals, e.g. (1536, 2) gives "1.50 KiB".
// Negative counts are printed in bytes with their sign. The 32-bit form's units end at GiB.
// Rounding never moves the count to the next unit: (1048575, 1) gives "1024.0 KiB".
std::string HumanReadableBytes(int32_t bytes, int precision);
std::string HumanReadableBytes(int64_t bytes, int precision);
std::string HumanReadableBytes(uint64_t bytes, int precision);

// The signed 64-bit form of HumanReadableBytes under the name the status pages use.
std::string FormatBytes(int64_t bytes, int precision);

// A duration in one unit ("m ", "s ", "ms", "us" or "ns") with two decimals, number and unit
// right-aligned together in `width` characters, e.g. (1500000000, false, 8) gives "  1.50s ".
// Zero and negative durations print as the integer 0 followed by "ns". With `colour` the text
// is wrapped in the unit's terminal colour code and the reset code (never for 0 ns).
std::string FormatDurationCompact(int64_t ns, bool colour, int width);

// An exact duration from days down to nanoseconds, leaving out zero components, e.g.
// "1d 1h 1m 1s 1ms 1us 1ns" or "1h 5ns". Zero and negative durations give "0ns".
std::string FormatDuration(int64_t ns);
std::string FormatDurationSeconds(int64_t seconds);
std::string FormatDurationMilliseconds(int64_t milliseconds);

template <typename Rep>
std::string FormatDuration(std::chrono::duration<Rep, std::nano> duration) {
  return FormatDuration(static_cast<int64_t>(duration.count()));
}

template <typename Rep>
std::string FormatDuration(std::chrono::duration<Rep, std::milli> duration) {
  return FormatDurationMilliseconds(static_cast<int64_t>(duration.count()));
}

// The local time of the whole second (truncated toward zero) as "%a %b %d %H:%M:%S %Z %Y",
// followed by " (", the raw nanosecond value and ")".
std::string FormatWallTimeNs(int64_t ns_since_epoch);
std::string FormatWallTimeNs(std::chrono::system_clock::time_point time);
std::string FormatWallTimeMs(int64_t ms_since_epoch);

// The UTC time of the whole second as "%Y%m%dT%H%M%SZ", e.g. "20231114T221320Z".
std::string FormatUtcCompact(int64_t ns_since_epoch);

}  // namespace norvane

#endif  // NORVANE_BASE_FORMAT_H_
