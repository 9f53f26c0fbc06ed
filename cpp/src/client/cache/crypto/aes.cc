/*
 * Encrypts and decrypts file blocks with AES-XTS through OpenSSL, using the block number as the
 * tweak. The constructor fetches the cipher and checks and copies the key; Encrypt and Decrypt
 * both end in ProcessBlock, which borrows a cipher context, sets the block's tweak, converts the
 * data in one update and hands the context back. Contexts wait in two pools of atomic slots, one
 * per direction, so that threads can share an object without a mutex and the key is not expanded
 * again for each block.
 */
#include "client/cache/crypto/aes.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <string>

#include "client/base/exceptions.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/cache/crypto/crypto.h"
#include "client/log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

namespace {

// The last line of the calling thread's OpenSSL error queue (emptying it); "" when it is empty.
std::string LastOpenSslError() {
  std::string last;
  ERR_print_errors_cb(
      [](const char* text, size_t length, void* user) {
        std::string line(text, length);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        *static_cast<std::string*>(user) = line;
        // A positive result makes OpenSSL go on to the next queued error, so each line overwrites
        // the one before and the newest remains.
        return 1;
      },
      &last);
  return last;
}

// Where a thread starts looking in a pool: threads spread over the slots, so that they seldom
// contend for the same one.
size_t FirstSlot(size_t slots) {
  // The number is drawn once per thread and shared by all pools: with 8 slots, thread number 10
  // starts at slot 2.
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t thread_number = next_thread.fetch_add(1, std::memory_order_relaxed);
  return thread_number % slots;
}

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

// Little-endian block number in the first four bytes, the other twelve zero: block 258 gives 02 01
// 00 00 and so on. Data already written can be decrypted only while this layout stays the same.
std::array<unsigned char, 16> XtsTweak(int32_t block_number) {
  std::array<unsigned char, 16> tweak{};
  const uint32_t n = static_cast<uint32_t>(block_number);
  for (int i = 0; i < 4; ++i) tweak[i] = static_cast<unsigned char>(n >> (8 * i));
  return tweak;
}

OpenSslAesCrypt::OpenSslAesCrypt(const unsigned char* key, pbrpc::FileEncryptionMethod method)
    : cipher_(EVP_CIPHER_fetch(
          nullptr, EVP_CIPHER_get0_name(FileEncryptionMethodToOpenSslCipher(method)), nullptr)),
      key_{} {
  CHECK(cipher_ != nullptr) << LastOpenSslError();
  const int key_length = GetKeySizeBytes(method);
  CHECK(key != nullptr);
  // An XTS key is two AES keys in a row, so AES_XTS_128 takes 32 bytes and AES_XTS_256 takes 64.
  CHECK(EVP_CIPHER_get_key_length(cipher_) == key_length) << EVP_CIPHER_get_key_length(cipher_);
  std::memcpy(key_.data(), key, key_length);
  // OpenSSL refuses to encipher with two equal XTS keys; refuse such a key here, where the
  // caller can report it, instead of at the first write.
  const int half = key_length / 2;
  if (CRYPTO_memcmp(key_.data(), key_.data() + half, half) == 0) {
    // The destructor does not run when a constructor throws, so the key copy and the cipher are
    // released by hand.
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_free(cipher_);
    throw PosixErrorException("Invalid file encryption key: the two XTS keys are equal", EIO);
  }
}

// No Encrypt or Decrypt may still be running: a context that is out of its slot is not found here,
// and its user still needs the pools.
OpenSslAesCrypt::~OpenSslAesCrypt() {
  for (ContextPool& pool : pools_) {
    for (std::atomic<EVP_CIPHER_CTX*>& slot : pool) {
      EVP_CIPHER_CTX_free(slot.exchange(nullptr, std::memory_order_acquire));
    }
  }
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

// The caller owns the returned context until ReturnContext. It already holds the key and the
// direction, but its tweak is unset or left from an earlier block.
EVP_CIPHER_CTX* OpenSslAesCrypt::TakeContext(bool encrypt) const {
  ContextPool& pool = pools_[encrypt ? 1 : 0];
  const size_t first = FirstSlot(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    std::atomic<EVP_CIPHER_CTX*>& slot = pool[(first + i) % pool.size()];
    // A plain load passes over empty slots without the cost of an atomic write. The exchange below
    // decides, since another thread may empty the slot in between.
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (EVP_CIPHER_CTX* context = slot.exchange(nullptr, std::memory_order_acquire)) {
      return context;
    }
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  CHECK(context != nullptr) << LastOpenSslError();
  CHECK(EVP_CipherInit_ex(context, cipher_, nullptr, key_.data(), nullptr, encrypt ? 1 : 0) == 1)
      << LastOpenSslError();
  return context;
}

void OpenSslAesCrypt::ReturnContext(bool encrypt, EVP_CIPHER_CTX* context) const {
  ContextPool& pool = pools_[encrypt ? 1 : 0];
  const size_t first = FirstSlot(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    EVP_CIPHER_CTX* empty = nullptr;
    // Only an empty slot is filled, so no pooled context is overwritten and leaked. The release
    // order pairs with the acquire in TakeContext, which lets the next thread see the context's
    // complete state.
    if (pool[(first + i) % pool.size()].compare_exchange_strong(
            empty, context, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  // Every slot was occupied when tried, so the surplus context is freed; the pool's size thus
  // bounds how many idle contexts are kept.
  EVP_CIPHER_CTX_free(context);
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
  // XTS needs at least one full 16-byte block. Longer input need not be a multiple of 16, and the
  // output has the same length as the input.
  CHECK(in_len >= AES_BLOCK_SIZE) << "Input length (" << in_len
                                  << ") must be larger than the aes block size (" << AES_BLOCK_SIZE
                                  << ")";
  CHECK(in != out) << "In and out must not point to overlapping memory";

  EVP_CIPHER_CTX* const context = TakeContext(encrypt);
  const std::array<unsigned char, 16> tweak = XtsTweak(block_number);
  // The context keeps its key: only the tweak is set.
  int rc = EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, tweak.data(), encrypt ? 1 : 0);
  CHECK(rc == 1) << LastOpenSslError();
  int out_len = 0;
  // XTS produces everything in the update; a final step would add nothing.
  rc = EVP_CipherUpdate(context, out, &out_len, in, in_len);
  CHECK(rc == 1) << LastOpenSslError();
  CHECK(out_len == in_len) << out_len << " != " << in_len;
  ReturnContext(encrypt, context);
}

}  // namespace norvane
