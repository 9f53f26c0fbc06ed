// SipHash-2-4 (Aumasson and Bernstein) as the reference implementation defines it: two
// compression rounds per 8-byte block, four finalisation rounds, the 16-byte key read as two
// little-endian 64-bit words. The RPC layer signs request headers with it.
//
// Thread safety: a pure function; safe from any thread.

#ifndef NORVANE_PBRPC_SIPHASH_H_
#define NORVANE_PBRPC_SIPHASH_H_

#include <cstddef>
#include <cstdint>

namespace norvane {

// Hashes `inlen` bytes at `in` with the 16-byte key at `k` and writes `outlen` bytes to `out`:
// 8 for the 64-bit result, 16 for the published 128-bit variant, least significant byte first.
// Returns 0. Any other `outlen` is a fatal error.
int siphash(const void* in, size_t inlen, const void* k, uint8_t* out, size_t outlen);

}  // namespace norvane

#endif  // NORVANE_PBRPC_SIPHASH_H_
