/*
 * Exercises FileKeyManager, which holds keys by segment number and builds a BlockCrypto for a
 * segment according to the file's encryption method. A key has to be set before it is requested: a
 * request after Clear ends the process, whereas a key too short for the method raises a
 * PosixErrorException. Context and Key build the protobuf inputs.
 */
#include "client/cache/crypto/key_manager.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/cache/crypto/block_crypto.h"
#include "client/cache/crypto/crypto.h"

namespace norvane {
namespace {

// Managers receive its address, and namespace scope keeps it alive longer than the test-local
// managers. It also prefixes the fatal message about a key that is not loaded.
const std::string kFileId = "volume:7";

pbrpc::FileEncryptionContext Context(pbrpc::FileEncryptionMethod method) {
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM);
  context.set_file_encryption_method(method);
  return context;
}

pbrpc::SegmentEncryptionKey Key(const std::string& bytes) {
  pbrpc::SegmentEncryptionKey key;
  key.set_segment_key(bytes);
  key.set_key_version(1);
  return key;
}

TEST(FileKeyManagerTest, TheFirstKeyOfASegmentStays) {
  FileKeyManager manager(Context(pbrpc::AES_XTS_128), &kFileId);
  EXPECT_TRUE(manager.uses_system_keys());
  const std::string first = GenerateRandomKeyForTesting(32);
  manager.SetSegmentKey(0, Key(first));
  // A second key for the same segment is dropped silently; it neither replaces the first nor
  // fails.
  manager.SetSegmentKey(0, Key(GenerateRandomKeyForTesting(32)));
  manager.SetSegmentKey(1 << 20, Key(GenerateRandomKeyForTesting(32)));
  EXPECT_EQ(manager.GetKey(0), first);
  EXPECT_NE(manager.GetKey(1 << 20), first);
}

TEST(FileKeyManagerTest, CiphersFollowTheFileMethod) {
  struct Case {
    pbrpc::FileEncryptionMethod method;
    int key_length;
  };
  for (const Case& c : {Case{pbrpc::AES_XTS_128, 32}, Case{pbrpc::AES_XTS_256, 64}}) {
    SCOPED_TRACE(c.key_length);
    FileKeyManager manager(Context(c.method), &kFileId);
    manager.SetSegmentKey(0, Key(GenerateRandomKeyForTesting(c.key_length)));
    std::unique_ptr<BlockCrypto> crypto = manager.CreateBlockCrypto(0);
    EXPECT_EQ(crypto->GetKeyLength(), c.key_length);
    std::vector<unsigned char> plain(4096, 'p');
    std::vector<unsigned char> cipher(4096);
    std::vector<unsigned char> back(4096);
    crypto->Encrypt(3, cipher.data(), plain.data(), 4096);
    EXPECT_NE(cipher, plain);
    // A second cipher object for the segment deciphers what the first enciphered, so the two
    // depend only on the shared key.
    manager.CreateBlockCrypto(0)->Decrypt(3, back.data(), cipher.data(), 4096);
    EXPECT_EQ(back, plain);
  }
}

TEST(FileKeyManagerTest, AKeyShorterThanTheMethodNeedsIsRefused) {
  FileKeyManager manager(Context(pbrpc::AES_XTS_256), &kFileId);
  // 32 bytes would do for AES_XTS_128, but this file's method needs 64.
  manager.SetSegmentKey(0, Key(GenerateRandomKeyForTesting(32)));
  try {
    manager.CreateBlockCrypto(0);
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_EQ(std::string(e.what()).find(manager.GetKey(0)), std::string::npos);
  }
}

TEST(FileKeyManagerDeathTest, ClearedOrUnknownKeysAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The key is loaded first, so the failure shows that Clear removed it.
  EXPECT_DEATH(
      {
        FileKeyManager manager(Context(pbrpc::AES_XTS_128), &kFileId);
        manager.SetSegmentKey(0, Key(GenerateRandomKeyForTesting(32)));
        manager.Clear();
        manager.GetKey(0);
      },
      "volume:7 Requested key for segment 0 not loaded");
  // Here the constructor itself must end the process, before a key is ever set.
  EXPECT_DEATH(
      {
        pbrpc::FileEncryptionContext context = Context(pbrpc::AES_XTS_128);
        context.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_USER);
        FileKeyManager manager(context, &kFileId);
      },
      "key_owner");
}

}  // namespace
}  // namespace norvane
