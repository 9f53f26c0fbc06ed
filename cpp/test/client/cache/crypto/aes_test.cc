/*
 * Checks OpenSslAesCrypt against direct OpenSSL calls and against itself: round trips, tweak
 * layout, both key sizes, concurrent use, ownership of the key bytes and refused input. Keys and
 * plaintexts are random, so expected ciphertext is computed at run time by RawEvpEncrypt, which
 * sets up a fresh context for each call. The block number enters as the XTS tweak, so both sides
 * must use the same number to match.
 */
#include "client/cache/crypto/aes.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/cache/crypto/crypto.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {
namespace {

constexpr int kBlock = 4096;

using Block = std::vector<unsigned char>;

Block RandomBlock(int size) {
  const std::string random = GenerateRandomKeyForTesting(size);
  return Block(random.begin(), random.end());
}

// Enciphers `in` with OpenSSL directly, one context for the block.
Block RawEvpEncrypt(const EVP_CIPHER* cipher, const std::string& key, int32_t block_number,
                    const Block& in) {
  // The tweak comes from the helper under test, so its byte layout needs a separate check against
  // literal bytes, which TweakIsTheLittleEndianBlockNumber provides.
  const auto tweak = XtsTweak(block_number);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Block out(in.size());
  int length = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, cipher, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), tweak.data()),
            1);
  // XTS adds no padding and treats one update call as one data unit, so the output is as long as
  // the input and the whole block must go in at once.
  EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &length, in.data(), in.size()), 1);
  EVP_CIPHER_CTX_free(context);
  return out;
}

TEST(OpenSslAesCryptTest, RoundTripsUnderTheSameBlockNumberOnly) {
  const std::string key = GenerateRandomKeyForTesting(32);
  OpenSslAesCrypt crypt(reinterpret_cast<const unsigned char*>(key.data()), pbrpc::AES_XTS_128);
  const Block plain = RandomBlock(kBlock);
  Block cipher(kBlock), back(kBlock), other(kBlock), cipher0(kBlock);
  crypt.Encrypt(1, cipher.data(), plain.data(), kBlock);
  EXPECT_NE(cipher, plain);
  crypt.Decrypt(1, back.data(), cipher.data(), kBlock);
  EXPECT_EQ(back, plain);
  // A wrong block number raises no error, because XTS does not authenticate; it just yields other
  // bytes.
  crypt.Decrypt(2, other.data(), cipher.data(), kBlock);
  EXPECT_NE(other, plain);
  crypt.Encrypt(0, cipher0.data(), plain.data(), kBlock);
  EXPECT_NE(cipher0, cipher);
}

TEST(OpenSslAesCryptTest, TweakIsTheLittleEndianBlockNumber) {
  // 258 is 1 * 256 + 2, so the low byte 0x02 comes first and 0x01 second; the other 14 bytes are
  // zero-initialised.
  const std::array<unsigned char, 16> expected = {0x02, 0x01};
  EXPECT_EQ(XtsTweak(258), expected);
  // The largest int32_t has a clear sign bit, hence 0x7f in the fourth byte.
  const std::array<unsigned char, 16> max = {0xff, 0xff, 0xff, 0x7f};
  EXPECT_EQ(XtsTweak(0x7fffffff), max);
}

TEST(OpenSslAesCryptTest, CiphertextEqualsRawOpenSsl) {
  // XTS takes two AES keys, so the key is twice the size in the cipher's name: 2 * 16 = 32 bytes
  // and 2 * 32 = 64 bytes.
  const struct {
    pbrpc::FileEncryptionMethod method;
    const EVP_CIPHER* cipher;
    int key_size;
    const char* name;
  } cases[] = {{pbrpc::AES_XTS_128, EVP_aes_128_xts(), 32, "AES-128-XTS"},
               {pbrpc::AES_XTS_256, EVP_aes_256_xts(), 64, "AES-256-XTS"}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetKeySizeBytes(c.method), c.key_size);
    const std::string key = GenerateRandomKeyForTesting(c.key_size);
    OpenSslAesCrypt crypt(reinterpret_cast<const unsigned char*>(key.data()), c.method);
    EXPECT_EQ(crypt.GetKeyLength(), c.key_size);
    EXPECT_EQ(crypt.GetBlockSizeBytes(), 16);
    EXPECT_EQ(crypt.GetCipherName(), c.name);
    // 16 bytes is a single AES block, the least XTS accepts; 4096 bytes span 256 of them.
    for (const int size : {16, kBlock}) {
      const Block plain = RandomBlock(size);
      Block cipher(size);
      crypt.Encrypt(258, cipher.data(), plain.data(), size);
      EXPECT_EQ(cipher, RawEvpEncrypt(c.cipher, key, 258, plain)) << c.name << " " << size;
    }
  }
}

// Contexts are keyed once and reused for other blocks, directions and threads: from more threads
// than the pool keeps, each block alternately enciphered and deciphered under its own number,
// every result equals a fresh raw OpenSSL context's, and a second cipher with another key used
// in between on the same threads does not leak its key into the first one's blocks.
TEST(OpenSslAesCryptTest, ReusedContextsMatchFreshOnesFromManyThreads) {
  const std::string key = GenerateRandomKeyForTesting(64);
  const std::string other_key = GenerateRandomKeyForTesting(64);
  OpenSslAesCrypt crypt(reinterpret_cast<const unsigned char*>(key.data()), pbrpc::AES_XTS_256);
  OpenSslAesCrypt other(reinterpret_cast<const unsigned char*>(other_key.data()),
                        pbrpc::AES_XTS_256);
  constexpr int kThreads = 24;
  constexpr int kBlocks = 20;
  std::vector<Block> plains;
  std::vector<Block> expected;
  for (int b = 0; b < kBlocks; ++b) {
    plains.push_back(RandomBlock(kBlock));
    // The factor 7 gives block numbers 0, 7, ... 133, so a mix-up of index and block number shows.
    // Everything here is filled before the threads start, which lets them read it without a lock.
    expected.push_back(RawEvpEncrypt(EVP_aes_256_xts(), key, b * 7, plains.back()));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop goes on changing it; the rest is by reference and stays
    // valid because the threads are joined in this scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        // Staggers the threads: thread 3 starts at block 3, while threads 20 to 23 wrap round to
        // blocks 0 to 3 and so share them with others.
        const int b = (i + t) % kBlocks;
        Block cipher(kBlock), back(kBlock), scratch(kBlock);
        crypt.Encrypt(b * 7, cipher.data(), plains[b].data(), kBlock);
        // Same block number and plaintext as the call above, so only the key can make scratch
        // differ from cipher.
        other.Encrypt(b * 7, scratch.data(), plains[b].data(), kBlock);
        crypt.Decrypt(b * 7, back.data(), cipher.data(), kBlock);
        if (cipher != expected[b] || back != plains[b] || scratch == cipher) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(OpenSslAesCryptTest, KeepsItsOwnCopyOfTheKey) {
  std::string key = GenerateRandomKeyForTesting(64);
  // A separate string with its own storage, so wiping key below leaves it intact for the
  // comparison.
  const std::string original = key;
  OpenSslAesCrypt crypt(reinterpret_cast<const unsigned char*>(key.data()), pbrpc::AES_XTS_256);
  // The key manager cleanses and frees its bytes (reconfiguration or close).
  std::memset(key.data(), 0, key.size());
  key.clear();
  key.shrink_to_fit();
  const Block plain = RandomBlock(kBlock);
  Block cipher(kBlock);
  crypt.Encrypt(9, cipher.data(), plain.data(), kBlock);
  EXPECT_EQ(cipher, RawEvpEncrypt(EVP_aes_256_xts(), original, 9, plain));
}

TEST(OpenSslAesCryptTest, KeyWithEqualHalvesIsRefusedWithoutShowingIt) {
  // 32 equal characters make the two 16-byte halves of the XTS key identical.
  std::string key(32, 'k');
  try {
    OpenSslAesCrypt crypt(reinterpret_cast<const unsigned char*>(key.data()), pbrpc::AES_XTS_128);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    // Searching for four characters also finds a key that is quoted only in part.
    EXPECT_EQ(std::string(e.what()).find("kkkk"), std::string::npos) << e.what();
  }
}

TEST(CryptoTest, RandomValues) {
  EXPECT_EQ(GenerateRandomKeyForTesting(48).size(), 48u);
  EXPECT_NE(GenerateRandomKeyForTesting(32), GenerateRandomKeyForTesting(32));
  const uint32_t a = GenerateNonce();
  const uint32_t b = GenerateNonce();
  const uint32_t c = GenerateNonce();
  // Two random nonces may coincide by chance, so only three equal ones count as a failure.
  EXPECT_FALSE(a == b && b == c);
  RegisterCryptoAlgorithms();
  EXPECT_NE(EVP_get_cipherbyname("AES-256-XTS"), nullptr);
}

TEST(OpenSslAesCryptDeathTest, ShortOrOverlappingInputIsFatal) {
  // This style runs the test binary anew for each death statement instead of continuing in a bare
  // fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string key = GenerateRandomKeyForTesting(32);
  OpenSslAesCrypt crypt(reinterpret_cast<const unsigned char*>(key.data()), pbrpc::AES_XTS_128);
  Block block(kBlock);
  // 15 bytes is one short of an AES block. The output starts 100 bytes in, so the ranges do not
  // overlap and the length alone is at fault.
  EXPECT_DEATH(crypt.Encrypt(0, block.data() + 100, block.data(), 15),
               "must be larger than the aes block size");
  EXPECT_DEATH(crypt.Encrypt(0, block.data(), block.data(), kBlock),
               "In and out must not point to overlapping memory");
  EXPECT_DEATH(GetKeySizeBytes(static_cast<pbrpc::FileEncryptionMethod>(7)),
               "Unsupported encryption_method: ");
}

}  // namespace
}  // namespace norvane
