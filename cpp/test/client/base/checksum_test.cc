/*
 * Checks CRC-32 and CRC-32C in their plain, copying, zero-padded and continuing forms against
 * results obtained independently: published check values, zlib for CRC-32 and a bitwise loop for
 * CRC-32C. Inputs are pseudo-random bytes from fixed seeds, with lengths and offsets chosen around
 * the points where an implementation may switch from block to byte processing. The padded forms
 * are compared with a checksum over a buffer that really contains the zeros. A final test makes
 * several threads compute at the same moment.
 */
#include "client/base/checksum.h"

#include <zlib.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// The generator's sequence is fixed by the C++ standard, so a given seed and length give the same
// bytes on every run and a failure can be repeated. Only the low byte of each 32-bit output is
// kept.
std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed = 42) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

uint32_t ZlibCrc32(const void* data, size_t length) {
  return static_cast<uint32_t>(
      crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// Bit-at-a-time CRC-32C, independent of ISA-L.
uint32_t ReferenceCrc32c(const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The register starts with all bits set and is inverted at the end, so no input gives
  // ~0xFFFFFFFF = 0, as the empty-input test expects. Bits are taken lowest first, which is why
  // the register shifts right and the polynomial is in its reflected form.
  uint32_t reg = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    reg ^= p[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x82F63B78 : reg >> 1;
  }
  return ~reg;
}

const std::string kCheckInput = "123456789";

// Both functions run on the same nine digits, so using one polynomial in place of the other fails
// here.
TEST(ChecksumTest, PublishedCheckValues) {
  EXPECT_EQ(Crc32(kCheckInput.data(), kCheckInput.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32c(kCheckInput.data(), kCheckInput.size()), 0xE3069283u);
}

TEST(ChecksumTest, EmptyInputGivesZero) {
  // A marker byte: copying zero bytes must not write to the destination.
  unsigned char dst = 0x5A;
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  EXPECT_EQ(Crc32Copy(&dst, nullptr, 0), 0u);
  EXPECT_EQ(dst, 0x5A);
  EXPECT_EQ(Crc32ZeroPadded(nullptr, 0, 0), 0u);
  EXPECT_EQ(Crc32ZeroPadded(nullptr, 0, -5), 0u);
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
  EXPECT_EQ(Crc32cZeroPadded(nullptr, 0, 0), 0u);
  EXPECT_EQ(Crc32cZeroPadded(nullptr, 0, -5), 0u);
  // Continuing with no data must hand back the earlier checksum unchanged, whatever its value.
  EXPECT_EQ(Crc32cUpdate(0x12345678, nullptr, 0), 0x12345678u);
}

// Lengths around the bulk/byte phase boundary (320) and the 64-byte block steps after it, at
// every alignment of a 16-byte group, plus a large buffer.
TEST(ChecksumTest, Crc32AgreesWithZlibAcrossPhaseBoundariesAndAlignments) {
  // Has to cover the largest offset plus the largest length: 15 + 65536 = 65551.
  const auto data = RandomBytes(70000);
  std::vector<size_t> lengths = {1,   2,   3,   4,   15,  16,  17,   63,   64,  65,
                                 255, 256, 257, 318, 319, 320, 321,  383,  384, 385,
                                 447, 448, 449, 639, 640, 641, 4096, 65536};
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length : lengths) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      const unsigned char* p = data.data() + offset;
      EXPECT_EQ(Crc32(p, length), ZlibCrc32(p, length));
    }
  }
}

TEST(ChecksumTest, Crc32OfEveryLengthUpTo1024AgreesWithZlib) {
  const auto data = RandomBytes(1024, 7);
  for (size_t length = 0; length <= data.size(); ++length) {
    // ASSERT stops at the first wrong length, which is the most useful one, instead of reporting
    // up to a thousand failures.
    ASSERT_EQ(Crc32(data.data(), length), ZlibCrc32(data.data(), length)) << "length " << length;
  }
}

TEST(ChecksumTest, Crc32CopyCopiesAndChecksums) {
  for (size_t length : {1u, 100u, 319u, 320u, 383u, 384u, 1000u, 70001u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    // One spare byte lets the source start at offset 1 as well, so neither pointer is aligned to
    // the start of its buffer.
    const auto src = RandomBytes(length + 1, static_cast<uint32_t>(length));
    // Odd destination offset and guard bytes on both sides catch short, long and shifted copies.
    std::vector<unsigned char> buffer(length + 3, 0xEE);
    uint32_t crc = Crc32Copy(buffer.data() + 1, src.data() + 1, length);
    EXPECT_EQ(crc, ZlibCrc32(src.data() + 1, length));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 1, src.data() + 1, length));
    // For length 100 the buffer has 103 bytes: index 0 is a guard, 1 to 100 receive the copy, and
    // 101 and 102 are guards.
    EXPECT_EQ(buffer.front(), 0xEE);
    EXPECT_EQ(buffer[length + 1], 0xEE);
    EXPECT_EQ(buffer.back(), 0xEE);
  }
}

TEST(ChecksumTest, Crc32CopyInPlaceKeepsTheData) {
  auto data = RandomBytes(1000);
  // Taken before the call, because source and destination are the same buffer and a faulty copy
  // would also change the data to compare with.
  const auto original = data;
  EXPECT_EQ(Crc32Copy(data.data(), data.data(), data.size()), ZlibCrc32(original.data(), 1000));
  EXPECT_EQ(data, original);
}

struct PaddingCase {
  size_t length;
  // Must not be negative in the table, since WithZeros casts it to an unsigned size. Negative
  // counts are checked separately and behave like zero.
  int64_t zeros;
};

// Covers padding without data, data without padding, and counts on both sides of 1024. The pair
// 300 and 20 adds up to 320, the phase boundary, although neither part reaches it.
const PaddingCase kPaddingCases[] = {{0, 1},    {3, 2},       {0, 1024}, {5, 1023},
                                     {5, 1024}, {5, 1025},    {300, 20}, {320, 64},
                                     {7, 2048}, {1000, 2049}, {4096, 0}};

std::vector<unsigned char> WithZeros(const std::vector<unsigned char>& data, int64_t zeros) {
  std::vector<unsigned char> v = data;
  v.resize(data.size() + static_cast<size_t>(zeros), 0);
  return v;
}

TEST(ChecksumTest, Crc32ZeroPaddedEqualsCrcOfAppendedZeros) {
  for (const auto& c : kPaddingCases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " zeros " + std::to_string(c.zeros));
    const auto data = RandomBytes(c.length);
    const auto padded = WithZeros(data, c.zeros);
    EXPECT_EQ(Crc32ZeroPadded(data.data(), data.size(), c.zeros),
              ZlibCrc32(padded.data(), padded.size()));
  }
  // The length is passed explicitly because the literal contains zero bytes that would end it as a
  // C string.
  EXPECT_EQ(Crc32ZeroPadded("abc", 3, 2), Crc32("abc\0\0", 5));
  const unsigned char zero = 0;
  EXPECT_EQ(Crc32ZeroPadded(nullptr, 0, 1), Crc32(&zero, 1));
  EXPECT_EQ(Crc32ZeroPadded("abc", 3, -1), Crc32("abc", 3));
}

TEST(ChecksumTest, Crc32cZeroPaddedEqualsCrcOfAppendedZeros) {
  for (const auto& c : kPaddingCases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " zeros " + std::to_string(c.zeros));
    const auto data = RandomBytes(c.length);
    const auto padded = WithZeros(data, c.zeros);
    EXPECT_EQ(Crc32cZeroPadded(data.data(), data.size(), c.zeros),
              Crc32c(padded.data(), padded.size()));
    // The comparison above uses the library on both sides and would miss an error common to both;
    // this one does not depend on it.
    EXPECT_EQ(Crc32cZeroPadded(data.data(), data.size(), c.zeros),
              ReferenceCrc32c(padded.data(), padded.size()));
  }
  EXPECT_EQ(Crc32cZeroPadded("abc", 3, -1), Crc32c("abc", 3));
}

TEST(ChecksumTest, Crc32cAgreesWithBitwiseReference) {
  const auto data = RandomBytes(5000, 3);
  for (size_t length : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 255u, 256u, 1023u, 1024u, 5000u}) {
    for (size_t offset : {0u, 1u, 3u}) {
      // Skips only length 5000 at offsets 1 and 3, which would read past the buffer.
      if (offset + length > data.size()) continue;
      EXPECT_EQ(Crc32c(data.data() + offset, length), ReferenceCrc32c(data.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
}

TEST(ChecksumTest, Crc32cUpdateContinuesAChecksum) {
  // The first argument is a finished checksum, not the raw register, so results can be chained
  // directly. Zero is the checksum of no data and therefore starts a new one.
  EXPECT_EQ(Crc32cUpdate(Crc32c("ab", 2), "c", 1), Crc32c("abc", 3));
  EXPECT_EQ(Crc32cUpdate(0, "abc", 3), Crc32c("abc", 3));
  const auto data = RandomBytes(3000);
  // Splits 0 and 3000 leave one of the two parts empty.
  for (size_t split : {0u, 1u, 1024u, 2999u, 3000u}) {
    uint32_t first = Crc32c(data.data(), split);
    EXPECT_EQ(Crc32cUpdate(first, data.data() + split, data.size() - split),
              Crc32c(data.data(), data.size()))
        << "split " << split;
  }
}

// The tables are built on the first call; threads that all make that call at once must agree.
TEST(ChecksumTest, ConcurrentFirstCallsAgree) {
  const auto data = RandomBytes(4096);
  // Computed with zlib, so that this thread does not call Crc32 before the others do.
  const uint32_t expected = ZlibCrc32(data.data(), data.size());
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that the calls overlap. The count must
  // equal the number of threads started, or they would wait forever.
  std::barrier start(kThreads);
  std::vector<uint32_t> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is already full size, so no lock is
      // needed; the results are read only after the joins.
      results[i] = Crc32(data.data(), data.size());
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace norvane
