/*
 * Enciphers or deciphers data while it is copied, splitting copies at block boundaries. In
 * EncryptDecryptBufferOperations, Fill goes through CopyIn; CopyIn and CopyOut shift the offset
 * past the dead zone and hand over to CryptoCopy, which gives whole blocks to the cipher and the
 * ragged ends to Partial. DecryptRpcBufferOperations takes one received block per call. In both
 * classes the tweak is start_block_no_ plus the block's index, so a block must be read under the
 * number it was written with.
 */
#include "client/cache/crypto/crypto_buffer_operations.h"

#include <algorithm>
#include <cstring>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/cache/crypto/block_crypto.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

// A temporary block from the process-wide pool.
BufferView TemporaryBlock(int64_t size) {
  return BufferView::Allocate(GetBufferPool(), size);
}

unsigned char* Bytes(char* p) {
  return reinterpret_cast<unsigned char*>(p);
}

void CheckConstruction(int32_t start_block_no, int32_t block_size, const BlockCrypto* crypto) {
  CHECK(crypto != nullptr);
  CHECK(start_block_no >= 0) << start_block_no;
  CHECK(block_size >= crypto->GetBlockSizeBytes())
      << block_size << "<" << crypto->GetBlockSizeBytes();
}

}  // namespace

EncryptDecryptBufferOperations::EncryptDecryptBufferOperations(int64_t start_offset,
                                                               int32_t start_block_no,
                                                               int32_t block_size,
                                                               const BlockCrypto* crypto)
    : start_offset_(start_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  CheckConstruction(start_block_no, block_size, crypto);
}

void EncryptDecryptBufferOperations::Fill(char* memory, int64_t offset, int64_t length,
                                          uint8_t value) {
  if (length <= 0) return;
  // The run is built in plain form first because the value has to be enciphered like other data;
  // this temporary holds the whole length, not just one block.
  BufferView plain = TemporaryBlock(length);
  std::memset(plain.data(), value, length);
  CopyIn(memory, plain.data(), offset, length);
}

void EncryptDecryptBufferOperations::CopyIn(char* memory, const void* source, int64_t offset,
                                            int64_t length) {
  const Range range(offset, length);
  CHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " " << start_offset_;
  // CryptoCopy takes one non-const buffer for both directions and only reads it when enciphering,
  // which is why the const_cast does not lead to a write. With start_offset_ 100, offset 4196
  // becomes 4096 here, the start of block 1 for 4096-byte blocks.
  CryptoCopy(true, memory + start_offset_, Range(offset - start_offset_, length),
             static_cast<unsigned char*>(const_cast<void*>(source)));
}

void EncryptDecryptBufferOperations::CopyOut(void* destination, const char* memory, int64_t offset,
                                             int64_t length) {
  const Range range(offset, length);
  CHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " " << start_offset_;
  CryptoCopy(false, const_cast<char*>(memory) + start_offset_,
             Range(offset - start_offset_, length), static_cast<unsigned char*>(destination));
}

void EncryptDecryptBufferOperations::CryptoCopy(bool encrypt, char* base, const Range& range,
                                                unsigned char* buf) const {
  CHECK(buf != nullptr);
  CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  if (range.size() == 0) return;
  const int64_t b = block_size_;
  // For 4096-byte blocks and the range [1000, 9000), first is 0, last is 8999 / 4096 = 2 and head
  // is 1000. The head copies 3096 bytes of block 0, the tail 9000 - 8192 = 808 bytes of block 2,
  // and the loop does block 1.
  int64_t first = range.Begin() / b;
  int64_t last = (range.End() - 1) / b;
  const int64_t head = range.Begin() % b;
  if (head != 0) {
    // The range may end inside its first block: [100, 300) gives 200 bytes, not the rest of the
    // block.
    const int64_t length = std::min(range.size(), b - head);
    Partial(encrypt, base, first, Range(head, length), buf);
    buf += length;
    ++first;
  }
  const int64_t tail = range.End() % b;
  // When the head already covered the only block, first is past last and the tail must be skipped,
  // or that block would be processed twice with a wrong buffer position.
  if (tail != 0 && first <= last) {
    // The head has moved buf to the start of block first, so the tail's bytes lie behind the (last
    // - first) whole blocks that the loop below handles.
    Partial(encrypt, base, last, Range(0, tail), buf + (last - first) * b);
    --last;
  }
  for (int64_t k = first; k <= last; ++k, buf += b) {
    const int32_t block_number = static_cast<int32_t>(start_block_no_ + k);
    unsigned char* const block = Bytes(base + k * b);
    if (encrypt) {
      crypto_->Encrypt(block_number, block, buf, block_size_);
    } else {
      crypto_->Decrypt(block_number, buf, block, block_size_);
    }
  }
}

void EncryptDecryptBufferOperations::Partial(bool encrypt, char* base, int64_t block,
                                             const Range& range, unsigned char* buf) const {
  CHECK(range.End() <= block_size_ && range.End() > 0) << range;
  const int32_t block_number = static_cast<int32_t>(start_block_no_ + block);
  unsigned char* const stored = Bytes(base + block * block_size_);
  BufferView plain_view = TemporaryBlock(block_size_);
  unsigned char* const plain = Bytes(plain_view.data());
  // The cipher runs over the whole block, so the stored bytes are deciphered in both directions.
  // When enciphering, this recovers the bytes outside the range, which are then written back
  // together with the new ones.
  crypto_->Decrypt(block_number, plain, stored, block_size_);
  if (encrypt) {
    std::memcpy(plain + range.Begin(), buf, range.size());
    crypto_->Encrypt(block_number, stored, plain, block_size_);
  } else {
    std::memcpy(buf, plain + range.Begin(), range.size());
  }
}

DecryptRpcBufferOperations::DecryptRpcBufferOperations(int64_t first_block_offset,
                                                       int32_t start_block_no, int32_t block_size,
                                                       const BlockCrypto* crypto)
    : first_block_offset_(first_block_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  CheckConstruction(start_block_no, block_size, crypto);
}

void DecryptRpcBufferOperations::CopyRpcIn(char* memory, const void* source, int64_t offset,
                                           int64_t length) {
  const Range range(offset, length);
  CHECK(range.size() <= block_size_) << range;
  // Positions count from the start of block start_block_no_, not from the buffer's first byte.
  // With first_block_offset_ 1000 and 4096-byte blocks, offset 0 is byte 1000 of block 0, and
  // offset 3096 is byte 0 of block 1.
  const int64_t position = offset + first_block_offset_;
  const int64_t k = position / block_size_;
  const int64_t block_offset = position % block_size_;
  CHECK(block_offset < block_size_) << block_offset << " !<= " << block_size_;
  const int32_t block_number = static_cast<int32_t>(start_block_no_ + k);
  const unsigned char* const received = static_cast<const unsigned char*>(source);
  if (length == block_size_) {
    CHECK(block_offset == 0) << block_offset;
    // At a block boundary the destination equals memory + offset: 1 * 4096 - 1000 = 3096 in the
    // example above.
    crypto_->Decrypt(block_number, Bytes(memory + k * block_size_ - first_block_offset_), received,
                     block_size_);
    return;
  }
  CHECK(block_offset + length <= block_size_) << range << " " << first_block_offset_;
  // The whole block must be deciphered although the memory has room for just length bytes of it,
  // so it goes through a temporary.
  BufferView plain_view = TemporaryBlock(block_size_);
  crypto_->Decrypt(block_number, Bytes(plain_view.data()), received, block_size_);
  std::memcpy(memory + offset, plain_view.data() + block_offset, length);
}

}  // namespace norvane
