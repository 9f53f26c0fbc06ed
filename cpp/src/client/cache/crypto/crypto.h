// Small helpers around the file-data cipher: key sizes, random values and the registration of
// the algorithms with OpenSSL at client start.
//
// Thread-safety: every function may run on any thread at the same time.

#ifndef NORVANE_CACHE_CRYPTO_CRYPTO_H_
#define NORVANE_CACHE_CRYPTO_CRYPTO_H_

#include <cstdint>
#include <string>

namespace norvane {

namespace pbrpc {
enum FileEncryptionMethod : int;
}  // namespace pbrpc

// The key size of `encryption_method` in bytes: 32 for AES_XTS_128, 64 for AES_XTS_256.
// REQUIRES: a method of the enumeration (fatal "Unsupported encryption_method: " otherwise).
int GetKeySizeBytes(pbrpc::FileEncryptionMethod encryption_method);

// Four random bytes from OpenSSL's generator; its failure is fatal.
uint32_t GenerateNonce();

// `size_in_bytes` random bytes from OpenSSL's generator, for tests; its failure is fatal.
std::string GenerateRandomKeyForTesting(int64_t size_in_bytes);

// Adds AES-128-XTS, AES-256-XTS and SHA-256 to OpenSSL's tables. Called once when the client
// library starts.
void RegisterCryptoAlgorithms();

}  // namespace norvane

#endif  // NORVANE_CACHE_CRYPTO_CRYPTO_H_
