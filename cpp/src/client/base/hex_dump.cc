#include "client/base/hex_dump.h"

#include <cctype>
#include <cstdio>

namespace norvane {
namespace {

constexpr int64_t kBytesPerRow = 16;

void AppendHexByte(unsigned char byte, const char* digits, std::string* out) {
  out->push_back(digits[byte >> 4]);
  out->push_back(digits[byte & 0xF]);
}

}  // namespace

std::string HexDump(const void* data, int64_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string dump;
  for (int64_t row = 0; row < size; row += kBytesPerRow) {
    const int64_t row_end = row + kBytesPerRow < size ? row + kBytesPerRow : size;
    char offset[32];
    snprintf(offset, sizeof(offset), "%s %05lld\t", row == 0 ? "" : "\n",
             static_cast<long long>(row));
    dump += offset;
    for (int64_t i = row; i < row_end; ++i) {
      if (i != row) dump.push_back(' ');
      AppendHexByte(bytes[i], "0123456789ABCDEF", &dump);
    }
    dump.push_back('\t');
    for (int64_t i = row; i < row_end; ++i) {
      dump.push_back(std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.');
    }
  }
  return dump;
}

std::string BytesToHex(const void* data, int64_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size <= 0) return std::string();
  // Written into a string of its final size: callers turn up to megabytes into hex at once.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(static_cast<size_t>(size) * 2, '\0');
  char* out = hex.data();
  for (int64_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace norvane
