// Hexadecimal renderings of raw bytes for diagnostics: a row-wise dump for log messages about
// messages that cannot be parsed, and a plain digit string for fingerprints.
//
// Thread-safety: both functions are pure; any thread may call them at the same time.

#ifndef NORVANE_BASE_HEX_DUMP_H_
#define NORVANE_BASE_HEX_DUMP_H_

#include <cstdint>
#include <string>

namespace norvane {

// Rows of 16 bytes, separated by newlines (none after the last row). A row is a blank, the
// decimal offset of its first byte zero-padded to 5 digits, a tab, its bytes as upper-case
// two-digit hexadecimal numbers separated by blanks, a tab, and its bytes as characters (a
// printable byte as itself, any other as "."). A short last row is not padded. The bytes 41 42 00
// give " 00000\t41 42 00\tAB."; a `size` of 0 or less gives an empty text.
std::string HexDump(const void* data, int64_t size);

// Every byte as exactly two lower-case hexadecimal digits, without separators; an empty text for
// a `size` of 0 or less.
std::string BytesToHex(const void* data, int64_t size);

}  // namespace norvane

#endif  // NORVANE_BASE_HEX_DUMP_H_
