// The copy strategies (BufferOperations, client/buffer/buffer.h) that put the file-data cipher into
// the copies of an encrypted file's buffers, so that no other code has to know about encryption.
// The unit of encryption is the file system block, each enciphered alone with its stripe-wide block
// number as the tweak; whole blocks go straight between the caller's memory and the buffer, only
// partial blocks pass through a temporary buffer of the process-wide pool (a read-modify-write of
// that block).
//
// - EncryptDecryptBufferOperations keeps the buffer's content enciphered: bytes the client
//   writes in (CopyIn, Fill) are enciphered, bytes taken out (CopyOut) deciphered, and bytes from
//   the storage service (CopyRpcIn) are copied unchanged, since they are enciphered already.
//   Cached objects of encrypted files, outgoing buffers of direct writes and erasure-coding rows.
// - DecryptRpcBufferOperations keeps plain data: bytes from the storage service (CopyRpcIn, one
//   block per call) are deciphered on the way in; every other copy is plain. Direct reads into
//   the caller's memory and quorum reads.
//
// Every check is a fatal assertion of an invariant of the callers (a copy into the dead zone, a
// partial range outside one block, more than one block in CopyRpcIn).
//
// Thread-safety: no lock and no state between calls. Copies that touch the same block must not
// run at the same time (a partial block is read, changed and written back); callers serialise
// access to a block. The cipher must outlive the strategy.

#ifndef NORVANE_CACHE_CRYPTO_CRYPTO_BUFFER_OPERATIONS_H_
#define NORVANE_CACHE_CRYPTO_CRYPTO_BUFFER_OPERATIONS_H_

#include <cstdint>

#include "client/buffer/buffer.h"

namespace norvane {

class BlockCrypto;

class EncryptDecryptBufferOperations : public MemoryCopyBufferOperations {
 public:
  // Block 0 of the buffer begins `start_offset` bytes into its memory (the bytes before it are a
  // dead zone no copy may touch) and has the tweak `start_block_no`.
  // REQUIRES: crypto != nullptr, start_block_no >= 0, block_size >= the cipher's block size and a
  // multiple of it.
  EncryptDecryptBufferOperations(int64_t start_offset, int32_t start_block_no, int32_t block_size,
                                 const BlockCrypto* crypto);

  // Stores the encipherment of `length` bytes of `value`.
  void Fill(char* memory, int64_t offset, int64_t length, uint8_t value) override;
  void CopyIn(char* memory, const void* source, int64_t offset, int64_t length) override;
  // Plain: bytes from the storage service are enciphered already.
  using MemoryCopyBufferOperations::CopyRpcIn;
  void CopyOut(void* destination, const char* memory, int64_t offset, int64_t length) override;
  bool IsPlainCopy() const override { return false; }

 private:
  // Enciphers `buf` into (or deciphers out of) `range` of the block area at `base`.
  void CryptoCopy(bool encrypt, char* base, const Range& range, unsigned char* buf) const;
  // One partial block `block` with the in-block `range`: a read-modify-write when enciphering.
  void Partial(bool encrypt, char* base, int64_t block, const Range& range,
               unsigned char* buf) const;

  const int64_t start_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  const BlockCrypto* const crypto_;
};

class DecryptRpcBufferOperations : public MemoryCopyBufferOperations {
 public:
  // The buffer's first byte lies `first_block_offset` bytes into block `start_block_no`.
  // REQUIRES: as EncryptDecryptBufferOperations.
  DecryptRpcBufferOperations(int64_t first_block_offset, int32_t start_block_no, int32_t block_size,
                             const BlockCrypto* crypto);

  // Deciphers the received block that starts at `source` and stores the bytes of it that fall
  // into [offset, offset + length) of the memory.
  // REQUIRES: `source` holds a whole block; the range lies inside one block; a whole block is
  // placed at a block boundary.
  void CopyRpcIn(char* memory, const void* source, int64_t offset, int64_t length) override;
  bool IsPlainCopy() const override { return false; }

 private:
  const int64_t first_block_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  const BlockCrypto* const crypto_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_CRYPTO_CRYPTO_BUFFER_OPERATIONS_H_
