/*
 * Splits, trims, replaces and parses text, and converts 128-bit ids to UUID texts and back. The
 * functions work on their arguments and constants alone, so they need no order of calls. Writing,
 * reading and checking a UUID rest on one shared rule for where the dashes stand. Malformed sizes,
 * keys and UUIDs to convert are reported by exceptions.
 */
#include "client/base/string.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace norvane {
namespace {

constexpr char kTrimmed[] = " \t\n";
constexpr size_t kUuidLength = 36;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsUuidDashPosition(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// Gives -1 for anything but a hexadecimal digit, the terminating NUL included;
// ConvertUuidToUint128 relies on this to stop at the end of a short text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Goes from the top four bits down and keeps leading zeros, so the output is always 16 digits:
// 0x1f gives fourteen zeros, then "1f".
void AppendHex64(uint64_t value, std::string* out) {
  for (int shift = 60; shift >= 0; shift -= 4) out->push_back(kHexDigits[(value >> shift) & 0xF]);
}

// The first characters of an outside text, quoted in an error message: at most `max_length`
// characters, never past its NUL, and with control bytes masked so the message stays one line.
std::string QuoteForError(const char* text, size_t max_length) {
  std::string quoted(text, strnlen(text, max_length));
  for (char& c : quoted) {
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  }
  return quoted;
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, const char* delimiter,
                                     bool skip_empty) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  const size_t delimiter_length = strlen(delimiter);
  // find would match an empty delimiter at offset 0 without moving on, and the loop would never
  // end.
  if (delimiter_length == 0) return {text};
  size_t offset = 0;
  for (size_t match = text.find(delimiter, offset); match != std::string::npos;
       match = text.find(delimiter, offset)) {
    if (match != offset || !skip_empty) pieces.push_back(text.substr(offset, match - offset));
    offset = match + delimiter_length;
  }
  // After a trailing delimiter, offset equals text.size(), where substr is still valid and gives
  // "". For "a::b:" the matches at 1, 2 and 4 leave offset at 5, the size.
  if (!skip_empty || offset < text.size()) pieces.push_back(text.substr(offset));
  return pieces;
}

std::vector<std::string> SplitString(const std::string& text, const char* delimiter) {
  return SplitString(text, delimiter, true);
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(kTrimmed);
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(kTrimmed);
  return text.substr(begin, end - begin + 1);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` is found at every position, so the loop below would never finish.
  if (from.empty()) return text;
  for (size_t position = text.find(from); position != std::string::npos;
       position = text.find(from, position + to.size())) {
    text.replace(position, from.size(), to);
  }
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::pair<std::string, std::string> SplitKeyValue(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == 0) throw std::invalid_argument("No key found in: " + text);
  if (equals == std::string::npos) return {Trim(text), std::string()};
  return {Trim(text.substr(0, equals)), Trim(text.substr(equals + 1))};
}

int64_t ParseSize(const std::string& text) {
  const double number = std::stod(text);
  // stod accepts "nan", which the range test below would report as out of range instead.
  if (std::isnan(number)) throw std::invalid_argument("ParseSize: not a number: " + text);
  // Doubles from -2^63 up to (excluding) 2^63 truncate to a value that fits.
  if (!(number >= -0x1p63 && number < 0x1p63)) {
    throw std::out_of_range("ParseSize: size out of range: " + text);
  }
  const auto value = static_cast<int64_t>(number);
  int shift = 0;
  if (text.find_first_of("Mm") != std::string::npos) {
    shift = 20;
  } else if (text.find_first_of("Gg") != std::string::npos) {
    shift = 30;
  }
  int64_t result;
  // "8589934592G" is 2^33 shifted by 30, which gives 2^63, one more than the largest result;
  // "8589934591G" still fits.
  if (__builtin_mul_overflow(value, int64_t{1} << shift, &result)) {
    throw std::out_of_range("ParseSize: size out of range: " + text);
  }
  return result;
}

std::string HexString(const std::string& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0xF]);
  }
  return hex;
}

std::string ConvertUint128ToUuid(const std::pair<uint64_t, uint64_t>& id) {
  if (id.first == 0 && id.second == 1) return kMultiVolumeUuid;
  std::string digits;
  digits.reserve(32);
  AppendHex64(id.first, &digits);
  AppendHex64(id.second, &digits);
  std::string uuid;
  uuid.reserve(kUuidLength);
  for (const char digit : digits) {
    // uuid.size() is the position the next character will take. After eight digits it is 8, so the
    // dash goes there and the ninth digit lands at 9. No two dash positions are adjacent, so one
    // test per digit is enough.
    if (IsUuidDashPosition(uuid.size())) uuid.push_back('-');
    uuid.push_back(digit);
  }
  return uuid;
}

std::pair<uint64_t, uint64_t> ConvertUuidToUint128(const char* uuid) {
  if (uuid == nullptr) throw std::invalid_argument("Invalid UUID: null text");
  // strncmp stops at the first difference, so a short text is not read past its NUL.
  if (strncmp(uuid, kMultiVolumeUuid, sizeof(kMultiVolumeUuid)) == 0) return {0, 1};
  uint64_t halves[2] = {0, 0};
  size_t digit_count = 0;
  // Each character is checked before the next is read, so a NUL ends the walk in time.
  for (size_t i = 0; i < kUuidLength; ++i) {
    const char c = uuid[i];
    // A dash in its place counts as 0 just to pass the error test; the `continue` below keeps it
    // out of the id.
    const int value = IsUuidDashPosition(i) ? (c == '-' ? 0 : -1) : HexValue(c);
    if (value < 0) {
      throw std::invalid_argument("Invalid UUID: \"" + QuoteForError(uuid, kUuidLength) + "\"");
    }
    if (IsUuidDashPosition(i)) continue;
    // Digits are counted apart from `i`, which also counts dashes. Digits 0 to 15 fill the first
    // half and 16 to 31 the second, so each half takes exactly 64 bits and no digit is shifted
    // out.
    uint64_t& half = halves[digit_count / 16];
    half = (half << 4) | static_cast<uint64_t>(value);
    ++digit_count;
  }
  return {halves[0], halves[1]};
}

bool IsUuid(const std::string& text) {
  if (text.size() != kUuidLength) return false;
  for (size_t i = 0; i < kUuidLength; ++i) {
    const char c = text[i];
    const bool ok =
        IsUuidDashPosition(i) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace norvane
