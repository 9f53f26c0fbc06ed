// BlockCrypto: the cipher of an encrypted file's data, applied one file system block at a time
// with the block's number as the tweak, so that equal blocks at different positions encipher
// differently and every block can be deciphered alone. The enciphering buffer operations
// (client/cache/crypto/crypto_buffer_operations.h) call it for every block they copy.
//
// Thread-safety: implementations are immutable after construction; any number of threads may
// encrypt and decrypt with one object at the same time.

#ifndef NORVANE_CACHE_CRYPTO_BLOCK_CRYPTO_H_
#define NORVANE_CACHE_CRYPTO_BLOCK_CRYPTO_H_

#include <cstdint>
#include <string>

namespace norvane {

class BlockCrypto {
 public:
  virtual ~BlockCrypto() = default;

  // Enciphers `length` bytes at `in` into `out` as block `block_number`.
  // REQUIRES: length >= GetBlockSizeBytes(); `in` and `out` do not overlap.
  virtual void Encrypt(int32_t block_number, unsigned char* out, const unsigned char* in,
                       int length) const = 0;
  // The inverse of Encrypt under the same block number. Same requirements.
  virtual void Decrypt(int32_t block_number, unsigned char* out, const unsigned char* in,
                       int length) const = 0;
  // The cipher's own block size; file system blocks are multiples of it.
  virtual int GetBlockSizeBytes() const = 0;
  // The key length in bytes.
  virtual int GetKeyLength() const = 0;
  virtual std::string GetCipherName() const = 0;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_CRYPTO_BLOCK_CRYPTO_H_
