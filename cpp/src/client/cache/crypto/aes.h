// OpenSslAesCrypt: the BlockCrypto of encrypted files, AES in XTS mode through OpenSSL's EVP
// interface. The file-key manager of the file layer creates one for the key of each segment of a
// file. The XTS tweak of block n is n as a 32-bit little-endian integer followed by twelve zero
// bytes.
//
// The cipher keeps its own copy of the key and overwrites it with OPENSSL_cleanse when it is
// destroyed, so that it stays usable when the key manager that supplied the bytes is replaced or
// closed while stripes still hold the cipher. The key never appears in a log line or exception.
//
// Block operations run on OpenSSL contexts keyed once with the cipher's key and kept in a small
// pool per direction: an operation takes one, sets only its block's tweak, and puts it back, so
// that the key schedule runs once per context instead of once per block. The pool grows with the
// number of threads that use the cipher at once (up to kPooledContexts kept; more are made and
// freed as needed); its contexts are freed, and their key schedules cleansed by OpenSSL, when the
// cipher is destroyed. Failures inside OpenSSL (a context that cannot be made, an initialisation
// or update that fails) are fatal.
//
// Thread-safety: immutable after construction; safe from many threads at once.

#ifndef NORVANE_CACHE_CRYPTO_AES_H_
#define NORVANE_CACHE_CRYPTO_AES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "client/cache/crypto/block_crypto.h"

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace norvane {

namespace pbrpc {
enum FileEncryptionMethod : int;
}  // namespace pbrpc

// The OpenSSL cipher of `method`: AES-128-XTS for AES_XTS_128, AES-256-XTS for AES_XTS_256.
// REQUIRES: a method of the enumeration (fatal "Unsupported file encryption method: " otherwise).
const EVP_CIPHER* FileEncryptionMethodToOpenSslCipher(pbrpc::FileEncryptionMethod method);

// The 16-byte XTS tweak of `block_number`.
std::array<unsigned char, 16> XtsTweak(int32_t block_number);

class OpenSslAesCrypt : public BlockCrypto {
 public:
  // Copies GetKeySizeBytes(method) bytes from `key` (two AES keys of 16 or 32 bytes each).
  // Throws PosixErrorException (EIO) when OpenSSL refuses the key (XTS needs two different
  // halves), so that no later block operation fails on it.
  OpenSslAesCrypt(const unsigned char* key, pbrpc::FileEncryptionMethod method);
  // Cleanses the key copy.
  ~OpenSslAesCrypt() override;
  OpenSslAesCrypt(const OpenSslAesCrypt&) = delete;
  OpenSslAesCrypt& operator=(const OpenSslAesCrypt&) = delete;

  void Encrypt(int32_t block_number, unsigned char* out, const unsigned char* in,
               int length) const override;
  void Decrypt(int32_t block_number, unsigned char* out, const unsigned char* in,
               int length) const override;
  // 16 for both methods.
  int GetBlockSizeBytes() const override;
  // 32 or 64, as OpenSSL reports it.
  int GetKeyLength() const override;
  std::string GetCipherName() const override;

 private:
  static constexpr size_t kPooledContexts = 16;
  using ContextPool = std::array<std::atomic<EVP_CIPHER_CTX*>, kPooledContexts>;

  // Enciphers (or deciphers) `in_len` bytes; every failure of OpenSSL is fatal.
  void ProcessBlock(bool encrypt, int32_t block_number, unsigned char* out, const unsigned char* in,
                    int in_len) const;
  // A context keyed for the direction: a pooled one, or a new one when the pool is empty.
  EVP_CIPHER_CTX* TakeContext(bool encrypt) const;
  // Puts `context` back into the pool, or frees it when the pool is full.
  void ReturnContext(bool encrypt, EVP_CIPHER_CTX* context) const;

  // Fetched once from the default provider, so that block operations skip the implicit fetch.
  EVP_CIPHER* const cipher_;
  // Two XTS keys of up to 32 bytes each; the first GetKeyLength() bytes are used.
  std::array<unsigned char, 64> key_;
  // Keyed contexts not in use, for deciphering ([0]) and enciphering ([1]); empty slots hold null.
  mutable ContextPool pools_[2] = {};
};

}  // namespace norvane

#endif  // NORVANE_CACHE_CRYPTO_AES_H_
