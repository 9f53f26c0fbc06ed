#include "base/checksum.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace norvane {
namespace {

// ---- CRC-32C ----

constexpr uint32_t kCrcSeed = 0xFFFFFFFF;

// Source of the zero bytes that pad a CRC-32C, so that padding needs no allocation.
constexpr size_t kZeroBlockSize = 1024;
constexpr unsigned char kZeroBlock[kZeroBlockSize] = {};

// crc32_iscsi takes an int length; longer buffers are fed in pieces.
constexpr size_t kMaxIscsiChunk = size_t{1} << 30;

// Runs the CRC-32C register over the bytes; no seeding, no inversion.
uint32_t IscsiRegister(uint32_t reg, const void* data, size_t length) {
  // ISA-L only reads the buffer; its interface lacks the const.
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  while (length > 0) {
    size_t chunk = std::min(length, kMaxIscsiChunk);
    reg = crc32_iscsi(bytes, static_cast<int>(chunk), reg);
    bytes += chunk;
    length -= chunk;
  }
  return reg;
}

// ---- CRC-32 ----

constexpr uint32_t kCrc32Polynomial = 0xEDB88320;

// Slicing by 16: table k maps a byte to its contribution k bytes further down the stream.
struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 16> t;

  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ kCrc32Polynomial : v >> 1;
      t[0][i] = v;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};

// Built on first use; the language's guard for local statics makes concurrent first calls wait.
const Crc32Tables& Tables() {
  static const Crc32Tables tables;
  return tables;
}

inline uint32_t LoadLittleEndian32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLittleEndian32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof(v));
}

// The bulk phase only runs for buffers this long, and always leaves the last 256 to 319 bytes
// to the byte phase.
constexpr size_t kBulkMinimum = 320;
constexpr size_t kBulkBlock = 64;
constexpr size_t kBulkGroup = 16;

// Runs the CRC-32 register over `length` bytes at `src`; with kCopy the bytes are stored to
// `dst` as they are consumed. The words of a group are loaded before any of them is stored, so
// `dst == src` works.
template <bool kCopy>
uint32_t Crc32Register(uint32_t reg, const unsigned char* src, unsigned char* dst, size_t length) {
  const auto& t = Tables().t;
  while (length >= kBulkMinimum) {
    for (size_t g = 0; g < kBulkBlock / kBulkGroup; ++g) {
      uint32_t w0 = LoadLittleEndian32(src);
      uint32_t w1 = LoadLittleEndian32(src + 4);
      uint32_t w2 = LoadLittleEndian32(src + 8);
      uint32_t w3 = LoadLittleEndian32(src + 12);
      if constexpr (kCopy) {
        StoreLittleEndian32(dst, w0);
        StoreLittleEndian32(dst + 4, w1);
        StoreLittleEndian32(dst + 8, w2);
        StoreLittleEndian32(dst + 12, w3);
        dst += kBulkGroup;
      }
      w0 ^= reg;
      // clang-format off
      reg = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
            t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF]  ^ t[8][w1 >> 24]  ^
            t[7][w2 & 0xFF]  ^ t[6][(w2 >> 8) & 0xFF]  ^ t[5][(w2 >> 16) & 0xFF]  ^ t[4][w2 >> 24]  ^
            t[3][w3 & 0xFF]  ^ t[2][(w3 >> 8) & 0xFF]  ^ t[1][(w3 >> 16) & 0xFF]  ^ t[0][w3 >> 24];
      // clang-format on
      src += kBulkGroup;
    }
    length -= kBulkBlock;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned char b = src[i];
    if constexpr (kCopy) dst[i] = b;
    reg = (reg >> 8) ^ t[0][(reg ^ b) & 0xFF];
  }
  return reg;
}

}  // namespace

uint32_t Crc32c(const void* data, size_t length) {
  return ~IscsiRegister(kCrcSeed, data, length);
}

uint32_t Crc32cUpdate(uint32_t previous, const void* data, size_t length) {
  return ~IscsiRegister(~previous, data, length);
}

uint32_t Crc32cZeroPadded(const void* data, size_t length, int64_t zero_count) {
  uint32_t reg = IscsiRegister(kCrcSeed, data, length);
  while (zero_count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(zero_count, kZeroBlockSize));
    reg = IscsiRegister(reg, kZeroBlock, chunk);
    zero_count -= static_cast<int64_t>(chunk);
  }
  return ~reg;
}

uint32_t Crc32(const void* data, size_t length) {
  if (length == 0) return 0;
  return ~Crc32Register<false>(kCrcSeed, static_cast<const unsigned char*>(data), nullptr, length);
}

uint32_t Crc32Copy(void* destination, const void* source, size_t length) {
  if (length == 0) return 0;
  return ~Crc32Register<true>(kCrcSeed, static_cast<const unsigned char*>(source),
                              static_cast<unsigned char*>(destination), length);
}

uint32_t Crc32ZeroPadded(const void* data, size_t length, int64_t zero_count) {
  uint32_t reg = kCrcSeed;
  if (length > 0) {
    reg = Crc32Register<false>(reg, static_cast<const unsigned char*>(data), nullptr, length);
  }
  if (zero_count > 0) {
    const auto& t0 = Tables().t[0];
    for (int64_t i = 0; i < zero_count; ++i) reg = (reg >> 8) ^ t0[reg & 0xFF];
  }
  return ~reg;
}

}  // namespace norvane
