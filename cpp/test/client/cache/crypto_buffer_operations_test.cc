/*
 * Tests the buffer operations that put block encryption beneath BufferView copies.
 * EncryptDecryptBufferOperations keeps ciphertext in memory and translates on CopyIn, CopyOut and
 * ZeroRange, while DecryptRpcBufferOperations keeps plaintext and deciphers what arrives through
 * CopyRpcIn. RecordingCrypto wraps a real cipher and notes its calls, so the tests can check the
 * bytes as well as which blocks were processed and in what order. The record grows until
 * TakeCalls, so set-up copies are drained before the step of interest. The last test drives both
 * kinds of buffer through ReadDataProcessor.
 */
#include "client/cache/crypto/crypto_buffer_operations.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/crypto/aes.h"
#include "client/cache/crypto/crypto.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/cache/cache_test_util.h"

namespace norvane {
namespace crypto_buffer_operations_test {
namespace {

constexpr int32_t kBlock = 4096;

// The real cipher, with a record of the calls: "E7" enciphered block 7, "D7" deciphered it.
class RecordingCrypto : public BlockCrypto {
 public:
  RecordingCrypto()
      : key_(GenerateRandomKeyForTesting(32)),
        crypt_(reinterpret_cast<const unsigned char*>(key_.data()), pbrpc::AES_XTS_128) {}

  void Encrypt(int32_t n, unsigned char* out, const unsigned char* in, int length) const override {
    calls_.push_back("E" + std::to_string(n));
    crypt_.Encrypt(n, out, in, length);
  }
  void Decrypt(int32_t n, unsigned char* out, const unsigned char* in, int length) const override {
    calls_.push_back("D" + std::to_string(n));
    crypt_.Decrypt(n, out, in, length);
  }
  int GetBlockSizeBytes() const override { return crypt_.GetBlockSizeBytes(); }
  int GetKeyLength() const override { return crypt_.GetKeyLength(); }
  std::string GetCipherName() const override { return crypt_.GetCipherName(); }

  // Enciphers or deciphers a whole block outside any buffer, unrecorded.
  std::string Cipher(int32_t n, const std::string& plain) const {
    std::string out(plain.size(), '\0');
    crypt_.Encrypt(n, Out(out), In(plain), static_cast<int>(plain.size()));
    return out;
  }
  std::string Plain(int32_t n, const std::string& cipher) const {
    std::string out(cipher.size(), '\0');
    crypt_.Decrypt(n, Out(out), In(cipher), static_cast<int>(cipher.size()));
    return out;
  }

  // Move-constructing the result leaves calls_ empty, so the next take sees only later calls.
  std::vector<std::string> TakeCalls() { return std::move(calls_); }

 private:
  static unsigned char* Out(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
  static const unsigned char* In(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }

  // Must stay declared before crypt_: members are initialised in declaration order, and crypt_
  // reads these bytes in its constructor.
  const std::string key_;
  const OpenSslAesCrypt crypt_;
  // Mutable because the overridden cipher methods are const. There is no lock, so one instance
  // must not be used from several threads at once.
  mutable std::vector<std::string> calls_;
};

class CryptoBufferOperationsTest : public ::testing::Test {
 protected:
  // A buffer of `blocks` enciphered blocks behind a dead zone of `start_offset` bytes.
  BufferView Enciphered(int64_t blocks, int32_t start_block_no, int64_t start_offset = 0) {
    // A byte's block number is start_block_no + (offset - start_offset) / kBlock. With
    // start_offset 512 and first block 10, offset 4608 gives 10 + 4096 / 4096 = 11.
    return BufferView::AllocateWithOperations(GetBufferPool(), start_offset + blocks * kBlock,
                                              std::make_unique<EncryptDecryptBufferOperations>(
                                                  start_offset, start_block_no, kBlock, &crypto_));
  }

  // Reads the memory through data(), past the buffer's operations, so the bytes come back as
  // stored, still enciphered.
  std::string Stored(const BufferView& view, int64_t offset, int64_t length) {
    return std::string(view.data() + offset, length);
  }

  // The test-local buffers are destroyed before the fixture, so the pool and the cipher they point
  // to outlive them.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingCrypto crypto_;
};

TEST_F(CryptoBufferOperationsTest, WholeBlocksAreEncipheredDirectly) {
  BufferView view = Enciphered(1, 7);
  EXPECT_FALSE(view.IsPlainCopy());
  const std::string plain = Pattern(kBlock, 'a');
  view.CopyIn(Range(0, kBlock), plain.data());
  // No "D7" is expected: a block that is overwritten entirely needs none of its old content.
  EXPECT_EQ(crypto_.TakeCalls(), std::vector<std::string>{"E7"});
  EXPECT_EQ(Stored(view, 0, kBlock), crypto_.Cipher(7, plain));

  std::string out(kBlock, '\0');
  view.CopyOut(Range(0, kBlock), out.data());
  EXPECT_EQ(crypto_.TakeCalls(), std::vector<std::string>{"D7"});
  EXPECT_EQ(out, plain);
}

TEST_F(CryptoBufferOperationsTest, PartialBlocksAreReadModifyWritten) {
  BufferView view = Enciphered(2, 0);
  const std::string before = Pattern(2 * kBlock, 'b');
  view.CopyIn(Range(0, 2 * kBlock), before.data());
  crypto_.TakeCalls();

  const std::string update = Pattern(100, 'u');
  // Bytes 4000 to 4099 cross the boundary at 4096, with 96 bytes in block 0 and 4 in block 1. Each
  // block is one cipher unit, so both must be deciphered, patched and enciphered again as a whole.
  view.CopyIn(Range(4000, 100), update.data());
  EXPECT_EQ(crypto_.TakeCalls(), (std::vector<std::string>{"D0", "E0", "D1", "E1"}));
  std::string expected = before;
  expected.replace(4000, 100, update);
  // Deciphering the stored blocks independently shows that the bytes around the update survived.
  EXPECT_EQ(crypto_.Plain(0, Stored(view, 0, kBlock)), expected.substr(0, kBlock));
  EXPECT_EQ(crypto_.Plain(1, Stored(view, kBlock, kBlock)), expected.substr(kBlock));

  std::string out(100, '\0');
  view.CopyOut(Range(4000, 100), out.data());
  EXPECT_EQ(out, update);
  // A range with a head, a whole block and a tail.
  BufferView three = Enciphered(3, 5);
  const std::string plain = Pattern(3 * kBlock, 'c');
  three.CopyIn(Range(0, 3 * kBlock), plain.data());
  crypto_.TakeCalls();
  std::string middle(2 * kBlock, '\0');
  // Covers bytes 2048 to 10239: the second half of block 5, all of block 6 and the first half of
  // block 7. The partial blocks at both ends are handled before the whole one between them, and
  // the expected order D5, D7, D6 pins that sequence.
  three.CopyOut(Range(kBlock / 2, 2 * kBlock), middle.data());
  EXPECT_EQ(middle, plain.substr(kBlock / 2, 2 * kBlock));
  EXPECT_EQ(crypto_.TakeCalls(), (std::vector<std::string>{"D5", "D7", "D6"}));
}

TEST_F(CryptoBufferOperationsTest, FillStoresEncipheredBytes) {
  BufferView view = Enciphered(1, 3);
  // The zeros have to pass through the cipher; raw zeros in memory would decipher to something
  // else on the next CopyOut.
  view.ZeroRange(Range(0, kBlock));
  EXPECT_EQ(Stored(view, 0, kBlock), crypto_.Cipher(3, std::string(kBlock, '\0')));
  EXPECT_NE(Stored(view, 0, kBlock), std::string(kBlock, '\0'));
  std::string out(kBlock, 'x');
  view.CopyOut(Range(0, kBlock), out.data());
  EXPECT_EQ(out, std::string(kBlock, '\0'));
}

TEST_F(CryptoBufferOperationsTest, DeadZoneShiftsTheBlocks) {
  BufferView view = Enciphered(2, 10, 512);
  const std::string plain = Pattern(kBlock, 'd');
  // With 512 bytes of dead zone, block 10 starts at 512 and block 11 at 4608, so this aligned copy
  // touches block 11 alone.
  view.CopyIn(Range(512 + kBlock, kBlock), plain.data());
  EXPECT_EQ(crypto_.TakeCalls(), std::vector<std::string>{"E11"});
  EXPECT_EQ(Stored(view, 512 + kBlock, kBlock), crypto_.Cipher(11, plain));
  // Received bytes are enciphered already and are copied as they are.
  const std::string received = Pattern(kBlock, 'r');
  // Enciphering here would apply the cipher twice. The pattern is not real ciphertext, which does
  // not matter as nothing deciphers it.
  view.CopyRpcIn(Range(512, kBlock), received.data());
  EXPECT_TRUE(crypto_.TakeCalls().empty());
  EXPECT_EQ(Stored(view, 512, kBlock), received);
}

using CryptoBufferOperationsDeathTest = CryptoBufferOperationsTest;

TEST_F(CryptoBufferOperationsDeathTest, CopiesIntoTheDeadZoneAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferView view = Enciphered(1, 0, 512);
  const std::string plain = Pattern(10, 'z');
  // Bytes 100 to 109 lie before offset 512, where no block begins and so no block number applies.
  EXPECT_DEATH(view.CopyIn(Range(100, 10), plain.data()), "offset in dead zone: ");
}

TEST_F(CryptoBufferOperationsTest, ReceivedBlocksAreDecipheredIntoPlainBuffers) {
  const std::string plain = Pattern(kBlock, 'p');
  const std::string received = crypto_.Cipher(4, plain);
  BufferView whole = BufferView::AllocateWithOperations(
      GetBufferPool(), kBlock,
      std::make_unique<DecryptRpcBufferOperations>(0, 4, kBlock, &crypto_));
  whole.CopyRpcIn(Range(0, kBlock), received.data());
  EXPECT_EQ(Bytes(whole), plain);

  // A buffer that starts 3096 bytes into block 4 keeps the block's last 1000 bytes.
  BufferView tail = BufferView::AllocateWithOperations(
      GetBufferPool(), 1000,
      std::make_unique<DecryptRpcBufferOperations>(3096, 4, kBlock, &crypto_));
  // The source pointer is the start of the received block, not byte 3096: the whole block is
  // needed for deciphering, although the range names just the 1000 bytes that are kept.
  tail.CopyRpcIn(Range(0, 1000), received.data());
  EXPECT_EQ(Bytes(tail), plain.substr(3096));
  // Other copies are plain.
  tail.CopyIn(Range(0, 3), "abc");
  EXPECT_EQ(Bytes(tail).substr(0, 3), "abc");
}

TEST_F(CryptoBufferOperationsTest, DirectReadOfAnEncryptedFileDeliversPlainBytes) {
  // Blocks 0 and 1 of object 0; the caller reads bytes 1000 to 7999.
  const std::string plain = Pattern(2 * kBlock, 'e');
  const std::string reply =
      crypto_.Cipher(0, plain.substr(0, kBlock)) + crypto_.Cipher(1, plain.substr(kBlock));
  osd::ReadResponse response;
  for (int32_t block = 0; block < 2; ++block)
    response.add_block_metadata()->set_block_number(block);
  response.mutable_block_metadata(1)->set_block_length(kBlock);

  // 7000 bytes from offset 1000 take 4096 - 1000 = 3096 bytes from block 0 and the first 3904 from
  // block 1. The target below is given the same offset.
  BufferView destination = BufferView::AllocateWithOperations(
      GetBufferPool(), 7000,
      std::make_unique<DecryptRpcBufferOperations>(1000, 0, kBlock, &crypto_));
  DirectReadTarget target(kBlock, 1000, &destination);
  const auto config = FileConfig(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
                                 pbrpc::OnDiskFormat::CRC_32C, true, false);
  std::string copy = reply;
  const int64_t n =
      ReadDataProcessor(kBlock, config.get())
          .Process(BufferView::ForceWrap(copy.data(), copy.size()), response.block_metadata(),
                   2 * kBlock, nullptr, &target, false, nullptr);
  // The sum is 7192, more than the 7000 bytes the destination holds, so the result is not the
  // number of bytes stored there.
  EXPECT_EQ(n, 3096 + kBlock);  // the last block counts its block_length
  EXPECT_EQ(Bytes(destination), plain.substr(1000, 7000));

  // The data section ends after block 0: block 1's part of the caller's memory reads as zeros,
  // in a plain and in an enciphering buffer alike.
  std::string short_reply = reply.substr(0, kBlock);
  BufferView enciphered = BufferView::AllocateWithOperations(
      GetBufferPool(), 2 * kBlock,
      std::make_unique<EncryptDecryptBufferOperations>(0, 0, kBlock, &crypto_));
  DirectReadTarget cached(kBlock, 0, &enciphered);
  // The first target still holds plaintext from the read above, so zeros in its tail prove that
  // the old bytes were overwritten.
  for (ReadToCacheTarget* t : std::vector<ReadToCacheTarget*>{&target, &cached}) {
    ReadDataProcessor(kBlock, config.get())
        .Process(BufferView::ForceWrap(short_reply.data(), short_reply.size()),
                 response.block_metadata(), 2 * kBlock, nullptr, t, false, nullptr);
  }
  EXPECT_EQ(Bytes(destination), plain.substr(1000, 3096) + std::string(3904, '\0'));
  std::string out(2 * kBlock, 'x');
  // Read through CopyOut because the memory holds ciphertext, including the zeros of block 1. The
  // 'x' filling shows that the zeros were really delivered.
  enciphered.CopyOut(Range(0, 2 * kBlock), out.data());
  EXPECT_EQ(out, plain.substr(0, kBlock) + std::string(kBlock, '\0'));
}

}  // namespace
}  // namespace crypto_buffer_operations_test
}  // namespace norvane
