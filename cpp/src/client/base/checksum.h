// Checksums of byte buffers: CRC-32C (Castagnoli, as iSCSI and the RPC checksum records use it),
// and the IEEE 802.3 CRC-32 (the value zlib's crc32 gives), both computed by ISA-L.
//
// Thread safety: every function may run on any thread at the same time.
//
// All results are the finished checksum (register seeded with all ones, inverted at the end), so
// the checksum of no bytes is 0. Data pointers may be null when the length is 0.

#ifndef NORVANE_BASE_CHECKSUM_H_
#define NORVANE_BASE_CHECKSUM_H_

#include <cstddef>
#include <cstdint>

namespace norvane {

// CRC-32C of `length` bytes at `data`.
uint32_t Crc32c(const void* data, size_t length);

// CRC-32C of (earlier bytes + the `length` bytes at `data`), where `previous` is the CRC-32C of
// the earlier bytes. Crc32cUpdate(Crc32c(a), b) == Crc32c(a + b); Crc32cUpdate(0, b) == Crc32c(b).
uint32_t Crc32cUpdate(uint32_t previous, const void* data, size_t length);

// CRC-32C of `length` bytes at `data` followed by `zero_count` zero bytes. The zeros are never
// materialised; a `zero_count` of 0 or less appends nothing.
uint32_t Crc32cZeroPadded(const void* data, size_t length, int64_t zero_count);

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) of `length` bytes at `data`; equals
// zlib's crc32(0, data, length).
uint32_t Crc32(const void* data, size_t length);

// CRC-32 of `length` bytes at `source`, copying them to `destination` on the way.
// REQUIRES: `destination` holds `length` bytes; the two ranges are the same or do not overlap.
uint32_t Crc32Copy(void* destination, const void* source, size_t length);

// CRC-32 of `length` bytes at `data` followed by `zero_count` zero bytes, fed from a constant
// block of zeros without allocating; a `zero_count` of 0 or less appends nothing.
uint32_t Crc32ZeroPadded(const void* data, size_t length, int64_t zero_count);

}  // namespace norvane

#endif  // NORVANE_BASE_CHECKSUM_H_
