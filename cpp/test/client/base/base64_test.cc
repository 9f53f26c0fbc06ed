#include "client/base/base64.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

std::string Encode(const std::string& s) {
  return Base64Encode(s.data(), s.size());
}

TEST(Base64Test, KnownVectors) {
  // RFC 4648 section 10, "abc", and bytes that map to the alphabet's last two characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Encode(in), out) << "input \"" << in << "\"";
}

TEST(Base64Test, EmptyInputGivesEmptyText) {
  EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(Base64Test, SixtyBytesGiveOneLineWithoutBreak) {
  const std::string text = Encode(std::string(60, 'x'));
  EXPECT_EQ(text.size(), 80u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Longer inputs stay on one line and decode back to every byte value.
TEST(Base64Test, LongBinaryInputRoundTrips) {
  for (size_t length : {47u, 48u, 49u, 1000u, 65537u}) {
    std::vector<unsigned char> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 256);
    const std::string text = Base64Encode(data.data(), data.size());
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << "length " << length;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

    std::vector<unsigned char> decoded(text.size());
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    ASSERT_GE(n, 0);
    // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
    decoded.resize(static_cast<size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
    EXPECT_EQ(decoded, data) << "length " << length;
  }
}

}  // namespace
}  // namespace norvane
