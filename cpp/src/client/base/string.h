// Text helpers shared by the whole client library: splitting, trimming, replacing, key/value and
// size parsing, byte dumps, and the conversion between UUID texts (by which volumes and services
// are named) and the 128-bit ids that wire handles and volume tables hold.
//
// A 128-bit id is a pair of unsigned 64-bit halves: `first` holds the first 16 hexadecimal
// digits of the UUID text, `second` the last 16. The id (0, 1) is the multi-volume root, whose
// text is "::MULTI-VOLUME::" instead of a UUID.
//
// Thread-safety: every function is reentrant and keeps no state; any thread may call any of them
// at the same time.

#ifndef NORVANE_BASE_STRING_H_
#define NORVANE_BASE_STRING_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norvane {

// The text of the multi-volume root's id (0, 1).
inline constexpr char kMultiVolumeUuid[] = "::MULTI-VOLUME::";

// Splits `text` at every occurrence of `delimiter`. Without `skip_empty` every piece is kept, so
// "a::b:" at ":" gives a, "", b, ""; with it empty pieces are dropped (a, b). An empty text gives
// no pieces at all, whatever the flag. An empty delimiter never matches: the text is one piece.
std::vector<std::string> SplitString(const std::string& text, const char* delimiter,
                                     bool skip_empty);

// SplitString(text, delimiter, true): the pieces without the empty ones.
std::vector<std::string> SplitString(const std::string& text, const char* delimiter);

// `text` without leading and trailing blanks, tabs and newlines (carriage returns stay).
std::string Trim(const std::string& text);

// `text` with every occurrence of `from` replaced by `to`. The search continues after each
// inserted `to`, so replaced text is never searched again ("aaa", "a" -> "aa" gives six a's).
// An empty `from` never matches: the text comes back unchanged.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// True when `text` begins with `prefix`.
bool StartsWith(const std::string& text, const std::string& prefix);

// Splits one "key = value" line at its first '=' into the trimmed key and the trimmed value. A
// line without '=' gives the trimmed line as key and an empty value.
// Throws std::invalid_argument ("No key found in: " + text) when the line begins with '='.
std::pair<std::string, std::string> SplitKeyValue(const std::string& text);

// The byte count of a size text: its leading number (read as std::stod does, fraction and
// exponent accepted) truncated toward zero, shifted left by 20 when the text contains "M" or "m"
// anywhere, else by 30 when it contains "G" or "g". Other suffixes are ignored: "10K" gives 10,
// "1.5G" gives 1073741824 (the fraction is dropped before scaling).
// Throws std::invalid_argument when the text holds no leading number and std::out_of_range when
// the number does not fit a double or the truncated value does not fit a signed 64-bit integer.
int64_t ParseSize(const std::string& text);

// Every byte of `bytes` as two lower-case hexadecimal digits, separated by single blanks.
std::string HexString(const std::string& bytes);

// The UUID text of `id` (36 lower-case characters, groups of 8-4-4-4-12 hexadecimal digits), or
// "::MULTI-VOLUME::" for the id (0, 1).
std::string ConvertUint128ToUuid(const std::pair<uint64_t, uint64_t>& id);

// The id of a UUID text, the inverse of ConvertUint128ToUuid: "::MULTI-VOLUME::" gives (0, 1);
// otherwise the first 36 characters must be hexadecimal digits (either case) with '-' at
// positions 8, 13, 18 and 23. Only those 36 characters are read, so the text may also be the
// start of a fixed-width record that holds more after the UUID.
// UUID texts come from outside (export blocks, registry answers, old file handles), so a
// malformed or short text (or null) throws std::invalid_argument; nothing beyond the text's
// terminating NUL is ever read.
std::pair<uint64_t, uint64_t> ConvertUuidToUint128(const char* uuid);

// True when the whole `text` is a UUID in its canonical lower-case form (upper-case digits do not
// match, although ConvertUuidToUint128 accepts them).
bool IsUuid(const std::string& text);

}  // namespace norvane

#endif  // NORVANE_BASE_STRING_H_
