/*
 * Gives the key length of each encryption method, draws random values from OpenSSL's generator and
 * adds the algorithms to OpenSSL's tables; the functions share no state of their own.
 */
#include "client/cache/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "client/log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

int GetKeySizeBytes(pbrpc::FileEncryptionMethod encryption_method) {
  // XTS splits its key into two AES keys of equal size, so AES-128 needs 2 * 16 = 32 bytes and
  // AES-256 needs 2 * 32 = 64.
  switch (encryption_method) {
    case pbrpc::AES_XTS_128:
      return 32;
    case pbrpc::AES_XTS_256:
      return 64;
  }
  CHECK(false) << "Unsupported encryption_method: "
               << pbrpc::FileEncryptionMethod_Name(encryption_method);
  return 0;
}

uint32_t GenerateNonce() {
  uint32_t nonce = 0;
  const int rc = RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce));
  // RAND_bytes returns 1 on success; going on after another result could hand out the initial 0 as
  // the nonce.
  CHECK(rc == 1) << rc;
  return nonce;
}

std::string GenerateRandomKeyForTesting(int64_t size_in_bytes) {
  std::string result(static_cast<size_t>(size_in_bytes), '\0');
  if (size_in_bytes == 0) return result;
  const int rc =
      RAND_bytes(reinterpret_cast<unsigned char*>(&result[0]), static_cast<int>(size_in_bytes));
  CHECK(rc == 1) << "RAND_bytes(reinterpret_cast<unsigned char*>(&result[0]), "
                    "numeric_cast<int>(size_in_bytes)) == 1";
  return result;
}

void RegisterCryptoAlgorithms() {
  EVP_add_cipher(EVP_aes_128_xts());
  EVP_add_cipher(EVP_aes_256_xts());
  EVP_add_digest(EVP_sha256());
}

}  // namespace norvane
