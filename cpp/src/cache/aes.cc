/*
 * Enciphers and deciphers blocks of file data with AES-XTS, using the block number as the tweak,
 * so equal plaintext in different blocks gives different ciphertext. The constructor resolves the
 * method to a fetched cipher and takes a private copy of the key. Both directions then share one
 * routine that reads this state without changing it and builds a fresh OpenSSL context per call,
 * which is what lets threads share an object.
 */
#include "cache/aes.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "buffer/memory_bandwidth_monitor.h"
#include "cache/crypto.h"
#include "log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

namespace {

// The last line of the calling thread's OpenSSL error queue (emptying it); "" when it is empty.
std::string LastOpenSslError() {
  std::string last;
  // The callback runs once per queued error, oldest first, and overwrites the result each time, so
  // the newest error remains.
  ERR_print_errors_cb(
      [](const char* text, size_t length, void* user) {
        std::string line(text, length);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        *static_cast<std::string*>(user) = line;
        // A positive value tells OpenSSL to go on to the next entry; zero would end the walk
        // early.
        return 1;
      },
      &last);
  return last;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

const EVP_CIPHER* FileEncryptionMethodToOpenSslCipher(pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128:
      return EVP_aes_128_xts();
    case pbrpc::AES_XTS_256:
      return EVP_aes_256_xts();
  }
  CHECK(false) << "Unsupported file encryption method: "
               << pbrpc::FileEncryptionMethod_Name(method);
  return nullptr;
}

std::array<unsigned char, 16> XtsTweak(int32_t block_number) {
  std::array<unsigned char, 16> tweak{};
  // The unsigned conversion keeps the shifts well defined for negative numbers. Block 258 (0x102)
  // gives the bytes 02 01 00 00 and then twelve zeros; block -1 gives ff four times before the
  // zeros.
  const uint32_t n = static_cast<uint32_t>(block_number);
  for (int i = 0; i < 4; ++i) tweak[i] = static_cast<unsigned char>(n >> (8 * i));
  return tweak;
}

// The method's built-in cipher serves only to supply the name for the fetch. The fetched cipher is
// a reference this object owns and must free.
OpenSslAesCrypt::OpenSslAesCrypt(const unsigned char* key, pbrpc::FileEncryptionMethod method)
    : cipher_(EVP_CIPHER_fetch(
          nullptr, EVP_CIPHER_get0_name(FileEncryptionMethodToOpenSslCipher(method)), nullptr)),
      key_{} {
  CHECK(cipher_ != nullptr) << LastOpenSslError();
  const int key_length = GetKeySizeBytes(method);
  CHECK(key != nullptr);
  // The copy below trusts key_length, so it has to agree with what OpenSSL will read from key_.
  CHECK(EVP_CIPHER_get_key_length(cipher_) == key_length) << EVP_CIPHER_get_key_length(cipher_);
  std::memcpy(key_.data(), key, key_length);
  // OpenSSL refuses to encipher with two equal XTS keys; refuse such a key here, where the
  // caller can report it, instead of at the first write.
  const int half = key_length / 2;
  // For a 32-byte key this compares bytes 0 to 15 with bytes 16 to 31, in a time that does not
  // depend on where they differ. The destructor does not run when a constructor throws, so the key
  // copy and the cipher are released by hand first.
  if (CRYPTO_memcmp(key_.data(), key_.data() + half, half) == 0) {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_free(cipher_);
    throw PosixErrorException("Invalid file encryption key: the two XTS keys are equal", EIO);
  }
}

OpenSslAesCrypt::~OpenSslAesCrypt() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

void OpenSslAesCrypt::Encrypt(int32_t block_number, unsigned char* out, const unsigned char* in,
                              int length) const {
  ProcessBlock(true, block_number, out, in, length);
}

void OpenSslAesCrypt::Decrypt(int32_t block_number, unsigned char* out, const unsigned char* in,
                              int length) const {
  ProcessBlock(false, block_number, out, in, length);
}

int OpenSslAesCrypt::GetBlockSizeBytes() const {
  return AES_BLOCK_SIZE;
}

int OpenSslAesCrypt::GetKeyLength() const {
  return EVP_CIPHER_get_key_length(cipher_);
}

std::string OpenSslAesCrypt::GetCipherName() const {
  return EVP_CIPHER_get0_name(cipher_);
}

void OpenSslAesCrypt::ProcessBlock(bool encrypt, int32_t block_number, unsigned char* out,
                                   const unsigned char* in, int in_len) const {
  MemoryBandwidthMonitor::AddBytesCopied(in_len);
  // XTS needs at least one full AES block but no multiple of it: 20 bytes are accepted and yield
  // 20 bytes, while 15 are fatal.
  CHECK(in_len >= AES_BLOCK_SIZE) << "Input length (" << in_len
                                  << ") must be larger than the aes block size (" << AES_BLOCK_SIZE
                                  << ")";
  CHECK(in != out) << "In and out must not point to overlapping memory";

  const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  CHECK(context != nullptr) << LastOpenSslError();
  const std::array<unsigned char, 16> tweak = XtsTweak(block_number);
  int rc = encrypt ? EVP_EncryptInit_ex(context.get(), cipher_, nullptr, key_.data(), tweak.data())
                   : EVP_DecryptInit_ex(context.get(), cipher_, nullptr, key_.data(), tweak.data());
  CHECK(rc == 1) << LastOpenSslError();

  int out_len1 = 0;
  // The whole input goes through a single update because one tweak covers one XTS data unit;
  // splitting it would change the result.
  rc = encrypt ? EVP_EncryptUpdate(context.get(), out, &out_len1, in, in_len)
               : EVP_DecryptUpdate(context.get(), out, &out_len1, in, in_len);
  CHECK(rc == 1) << LastOpenSslError();
  int out_len2 = 0;
  // XTS produces everything in the update; the final step adds nothing.
  if (encrypt) {
    EVP_EncryptFinal_ex(context.get(), out + out_len1, &out_len2);
  } else {
    EVP_DecryptFinal_ex(context.get(), out + out_len1, &out_len2);
  }
  // XTS adds no padding, so any other total means that data was lost or added.
  CHECK((out_len1 + out_len2) == in_len) << out_len1 << " + " << out_len2 << " != " << in_len;
}

}  // namespace norvane
