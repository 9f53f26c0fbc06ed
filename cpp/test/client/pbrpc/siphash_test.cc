// SipHash-2-4 against the published test vectors and, for every input length up to a few blocks,
// against OpenSSL's independent implementation, for both output lengths.

#include "client/pbrpc/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/wire_bytes.h"

namespace norvane {
namespace {

using testing::Hex;

// The key 00 01 .. 0f of the reference test vectors.
std::vector<uint8_t> ReferenceKey() {
  std::vector<uint8_t> key(16);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// The message 00 01 .. (length - 1) of the reference test vectors.
std::vector<uint8_t> ReferenceMessage(size_t length) {
  std::vector<uint8_t> message(length);
  for (size_t i = 0; i < length; ++i) message[i] = static_cast<uint8_t>(i);
  return message;
}

// Runs the function under test into a buffer of exactly outlen bytes and expects the return value
// 0. A failed expectation does not stop the helper, so the caller still gets a string of that
// length to compare.
std::string Hash(const std::vector<uint8_t>& message, const std::vector<uint8_t>& key,
                 size_t outlen) {
  std::string out(outlen, '\0');
  EXPECT_EQ(siphash(message.data(), message.size(), key.data(),
                    reinterpret_cast<uint8_t*>(out.data()), outlen),
            0);
  return out;
}

// Computes the same hash through OpenSSL's generic MAC interface, as a reference that shares no
// code with the function under test.
std::string OpenSslSipHash(const std::vector<uint8_t>& message, const std::vector<uint8_t>& key,
                           size_t outlen) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The output size has to be set before any data goes in, because SipHash initializes its state
  // differently for 8 and 16 bytes. The shorter result is not a prefix of the longer one, as the
  // two vectors for the empty message below show.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outlen),
                         OSSL_PARAM_construct_end()};
  std::string out(outlen, '\0');
  size_t written = 0;
  // The chain stops at the first step that fails; the context and the algorithm are freed
  // afterwards either way.
  const bool ok =
      EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
      EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &written, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, outlen);
  return out;
}

TEST(SipHashTest, ReproducesPublishedVectors) {
  struct Case {
    size_t length;
    size_t outlen;
    const char* hex;
  };
  const Case cases[] = {
      {15, 8, "E5 45 BE 49 61 CA 29 A1"},  // 0xa129ca6149be45e5
      {0, 8, "31 0E 0E DD 47 DB 6F 72"},
      {8, 8, "62 24 93 9A 79 F5 F5 93"},
      {0, 16, "A3 81 7F 04 BA 25 A8 E6 6D F6 72 14 C7 55 02 93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(Hex(Hash(ReferenceMessage(c.length), ReferenceKey(), c.outlen)), c.hex);
  }
}

TEST(SipHashTest, AgreesWithOpenSslForEveryLengthAndBothOutputSizes) {
  std::vector<uint8_t> key = ReferenceKey();
  // Spreads the key over the byte range, wrapping at 256: byte 0 becomes 11, and byte 7 becomes
  // 270 - 256 = 14.
  for (uint8_t& b : key) b = static_cast<uint8_t>(b * 37 + 11);
  for (size_t outlen : {8u, 16u}) {
    // SipHash consumes 8-byte words, so lengths 0 to 64 cover each possible tail of 0 to 7 bytes
    // after zero up to seven full words, and eight full words.
    for (size_t length = 0; length <= 64; ++length) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", outlen " << outlen);
      std::vector<uint8_t> message(length);
      for (size_t i = 0; i < length; ++i) message[i] = static_cast<uint8_t>(0xF0 ^ (i * 13));
      EXPECT_EQ(Hex(Hash(message, key, outlen)), Hex(OpenSslSipHash(message, key, outlen)));
    }
  }
}

TEST(SipHashDeathTest, OtherOutputLengthsAreFatal) {
  const std::vector<uint8_t> key = ReferenceKey();
  uint8_t out[32];
  // The call runs in a child process whose error output must match the pattern, hence the escaped
  // parentheses and bars.
  EXPECT_DEATH(siphash("x", 1, key.data(), out, 4),
               "Assertion has failed \\(outlen == 8\\) \\|\\| \\(outlen == 16\\)");
}

}  // namespace
}  // namespace norvane
