// Cost of the enciphering copies of an encrypted file's buffers: CopyIn (encipher) and CopyOut
// (decipher) of one 4 KiB block through EncryptDecryptBufferOperations with AES-256-XTS, against
// raw OpenSSL EVP on the same block, once with one context per block and once with one reused
// context keyed once. The three alternate over three rounds; a final table gives the ratio raw
// time / copy time per block of their medians (1 means as fast as raw OpenSSL).

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/crypto/aes.h"
#include "client/cache/crypto/crypto.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

constexpr int kBlock = 4096;

const std::string& Key() {
  static const std::string key = GenerateRandomKeyForTesting(64);
  return key;
}

const unsigned char* KeyBytes() {
  return reinterpret_cast<const unsigned char*>(Key().data());
}

// One block through a fresh context, keyed for that block.
void BM_RawEvpPerBlock(benchmark::State& state) {
  const bool encrypt = state.range(0) == 1;
  std::string in(kBlock, 'i'), out(kBlock, 'o');
  int32_t block = 0;
  for (auto _ : state) {
    const auto tweak = XtsTweak(block++);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0, final_length = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* i = reinterpret_cast<const unsigned char*>(in.data());
    if (encrypt) {
      EVP_EncryptInit_ex(context, EVP_aes_256_xts(), nullptr, KeyBytes(), tweak.data());
      EVP_EncryptUpdate(context, o, &length, i, kBlock);
      EVP_EncryptFinal_ex(context, o + length, &final_length);
    } else {
      EVP_DecryptInit_ex(context, EVP_aes_256_xts(), nullptr, KeyBytes(), tweak.data());
      EVP_DecryptUpdate(context, o, &length, i, kBlock);
      EVP_DecryptFinal_ex(context, o + length, &final_length);
    }
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// One context keyed once; each block only sets its tweak.
void BM_RawEvpReused(benchmark::State& state) {
  const bool encrypt = state.range(0) == 1;
  std::string in(kBlock, 'i'), out(kBlock, 'o');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, EVP_aes_256_xts(), nullptr, KeyBytes(), nullptr, encrypt ? 1 : 0);
  int32_t block = 0;
  for (auto _ : state) {
    const auto tweak = XtsTweak(block++);
    int length = 0;
    EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, tweak.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                     reinterpret_cast<const unsigned char*>(in.data()), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// CopyIn (encipher) or CopyOut (decipher) of a whole block of an enciphered buffer.
void BM_CryptoCopy(benchmark::State& state) {
  const bool encrypt = state.range(0) == 1;
  OpenSslAesCrypt crypt(KeyBytes(), pbrpc::AES_XTS_256);
  BufferView view = BufferView::AllocateWithOperations(
      GetBufferPool(), kBlock,
      std::make_unique<EncryptDecryptBufferOperations>(0, 0, kBlock, &crypt));
  std::string plain(kBlock, 'p');
  view.CopyIn(Range(0, kBlock), plain.data());
  for (auto _ : state) {
    if (encrypt) {
      view.CopyIn(Range(0, kBlock), plain.data());
    } else {
      view.CopyOut(Range(0, kBlock), plain.data());
    }
    benchmark::DoNotOptimize(view.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void RegisterAll() {
  RegisterInterleaved({{"raw_evp_per_block", BM_RawEvpPerBlock},
                       {"raw_evp_reused", BM_RawEvpReused},
                       {"crypto_copy", BM_CryptoCopy}},
                      {{1}, {0}});
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  norvane::ScopedGlobalBufferPool scoped_pool(norvane::ScopedGlobalBufferPool::kMallocAllocator);
  norvane::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-10s %12s %14s %12s %22s %20s\n", "copy", "copy ns", "per-block ns", "reused ns",
              "per-block/copy ratio", "reused/copy ratio");
  for (const int encrypt : {1, 0}) {
    const std::string suffix = "/" + std::to_string(encrypt);
    const double copy = reporter.SecondsPerIteration("crypto_copy" + suffix);
    const double per_block = reporter.SecondsPerIteration("raw_evp_per_block" + suffix);
    const double reused = reporter.SecondsPerIteration("raw_evp_reused" + suffix);
    if (copy <= 0 || per_block <= 0 || reused <= 0) continue;
    std::printf("%-10s %12.1f %14.1f %12.1f %22.2f %20.2f\n", encrypt ? "CopyIn" : "CopyOut",
                copy * 1e9, per_block * 1e9, reused * 1e9, per_block / copy, reused / copy);
  }
  benchmark::Shutdown();
  return 0;
}
