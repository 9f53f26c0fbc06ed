#include "client/util/md5.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/hex_dump.h"

namespace norvane {
namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[kMd5DigestLength];
  Md5(text.data(), text.size(), digest);
  return BytesToHex(digest, kMd5DigestLength);
}

// The test suite of RFC 1321, appendix A.5.
const struct {
  std::string input;
  std::string digest;
} kRfc1321Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, OneShotMatchesRfc1321) {
  for (const auto& c : kRfc1321Cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;
}

TEST(Md5Test, IncrementalMatchesRfc1321) {
  for (const auto& c : kRfc1321Cases) {
    Md5Context context;
    // Feed in pieces of 1, 2, 3, ... bytes so block boundaries fall everywhere.
    size_t offset = 0;
    for (size_t piece = 1; offset < c.input.size(); ++piece) {
      const size_t n = std::min(piece, c.input.size() - offset);
      context.update(c.input.data() + offset, static_cast<uint32_t>(n));
      offset += n;
    }
    unsigned char digest[kMd5DigestLength];
    context.digest(digest);
    EXPECT_EQ(BytesToHex(digest, kMd5DigestLength), c.digest) << c.input;
  }
}

TEST(Md5Test, IncrementalEqualsOneShotOnLargeInput) {
  std::vector<unsigned char> data(1 << 20);
  std::mt19937 generator(7);
  for (auto& byte : data) byte = static_cast<unsigned char>(generator());
  unsigned char expected[kMd5DigestLength];
  Md5(data.data(), data.size(), expected);

  Md5Context context;
  context.update(data.data(), 1000);
  context.update(data.data() + 1000, 0);
  context.update(data.data() + 1000, static_cast<uint32_t>(data.size() - 1000));
  unsigned char actual[kMd5DigestLength];
  context.digest(actual);
  EXPECT_EQ(BytesToHex(actual, kMd5DigestLength), BytesToHex(expected, kMd5DigestLength));
}

}  // namespace
}  // namespace norvane
