// OpenSslAesCrypt: the BlockCrypto of encrypted files, AES in XTS mode through OpenSSL's EVP
// interface. The file-key manager of the file layer creates one for the key of each segment of a
// file. The XTS tweak of block n is n as a 32-bit little-endian integer followed by twelve zero
// bytes.
//
// The cipher keeps its own copy of the key and overwrites it with OPENSSL_cleanse when it is
// destroyed, so that it stays usable when the key manager that supplied the bytes is replaced or
// closed while stripes still hold the cipher. The key never appears in a log line or exception.
//
// Every block operation uses a short-lived OpenSSL context of its own, on the cipher fetched
// once at construction. Failures inside OpenSSL
// (a context that cannot be made, an initialisation or update that fails) are fatal.
//
// Thread-safety: immutable after construction; safe from many threads at once.

#ifndef NORVANE_CACHE_AES_H_
#define NORVANE_CACHE_AES_H_

#include <array>
#include <cstdint>
#include <string>

#include "cache/block_crypto.h"

typedef struct evp_cipher_st EVP_CIPHER;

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
  // Enciphers (or deciphers) `in_len` bytes; every failure of OpenSSL is fatal.
  void ProcessBlock(bool encrypt, int32_t block_number, unsigned char* out, const unsigned char* in,
                    int in_len) const;

  // Fetched once from the default provider, so that block operations skip the implicit fetch.
  EVP_CIPHER* const cipher_;
  // Two XTS keys of up to 32 bytes each; the first GetKeyLength() bytes are used.
  std::array<unsigned char, 64> key_;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_AES_H_
