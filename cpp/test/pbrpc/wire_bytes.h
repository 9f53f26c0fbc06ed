// Hex notation for byte strings in the wire-format tests of this directory.

#ifndef NORVANE_TEST_PBRPC_WIRE_BYTES_H_
#define NORVANE_TEST_PBRPC_WIRE_BYTES_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace norvane::testing {

// "D5 29 01" -> the three bytes; blanks are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The bytes as upper-case hex pairs separated by blanks.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_PBRPC_WIRE_BYTES_H_
