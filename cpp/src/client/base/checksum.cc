#include "client/base/checksum.h"

#include <isa-l/crc.h>

#include <algorithm>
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

// ISA-L's reflected gzip CRC is zlib's CRC-32: it seeds with the inverse of the value passed in
// and inverts its result, so crc32_gzip_refl(0, ...) equals crc32(0, ...) and a previous result
// continues the checksum.
uint32_t GzipCrc(uint32_t previous, const void* data, size_t length) {
  return crc32_gzip_refl(previous, static_cast<const unsigned char*>(data), length);
}

// Copies with a CRC-32 run over each piece while it is still in the cache.
constexpr size_t kCopyPiece = 16 << 10;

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
  return GzipCrc(0, data, length);
}

uint32_t Crc32Copy(void* destination, const void* source, size_t length) {
  auto* dst = static_cast<unsigned char*>(destination);
  const auto* src = static_cast<const unsigned char*>(source);
  uint32_t crc = 0;
  while (length > 0) {
    const size_t piece = std::min(length, kCopyPiece);
    // memmove: the ranges may be the same.
    if (dst != src) std::memmove(dst, src, piece);
    crc = GzipCrc(crc, dst, piece);
    dst += piece;
    src += piece;
    length -= piece;
  }
  return crc;
}

uint32_t Crc32ZeroPadded(const void* data, size_t length, int64_t zero_count) {
  uint32_t crc = length > 0 ? GzipCrc(0, data, length) : 0;
  while (zero_count > 0) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(zero_count, kZeroBlockSize));
    crc = GzipCrc(crc, kZeroBlock, chunk);
    zero_count -= static_cast<int64_t>(chunk);
  }
  return crc;
}

}  // namespace norvane
