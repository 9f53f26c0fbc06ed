// Hex notation for byte strings in wire-format tests, and the field numbers that a serialized
// message carries.

#ifndef NORVANE_TESTING_WIRE_BYTES_H_
#define NORVANE_TESTING_WIRE_BYTES_H_

#include <google/protobuf/unknown_field_set.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

// The field numbers of a serialized message, in the order they appear on the wire.
inline std::vector<int> WireFieldNumbers(const std::string& wire) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(wire));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_WIRE_BYTES_H_
