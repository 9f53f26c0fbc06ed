/*
 * Mixes the input into four 64-bit words that start out keyed. siphash() seeds SipState, feeds it
 * the input block by block through Compress, closes with a block that carries the length, and
 * stores what Finalize folds out of the state. Words are built from bytes by shifts, so the result
 * does not depend on the host's byte order.
 */
#include "client/pbrpc/siphash.h"

#include "client/log/logging.h"

namespace norvane {
namespace {

uint64_t RotateLeft(uint64_t x, int bits) {
  // `bits` must lie in 1..63: with 0 the right shift would be by 64, which is undefined.
  return (x << bits) | (x >> (64 - bits));
}

uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void StoreLittleEndian64(uint64_t value, uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct SipState {
  uint64_t v0;
  uint64_t v1;
  uint64_t v2;
  uint64_t v3;

  void Round() {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  }

  void Rounds(int count) {
    for (int i = 0; i < count; ++i) Round();
  }

  void Compress(uint64_t block) {
    v3 ^= block;
    Rounds(2);
    v0 ^= block;
  }

  // The rounds change the state in place, so a second call goes on from the first one's result;
  // the 16-byte output gets its upper half that way.
  uint64_t Finalize(uint64_t marker) {
    v2 ^= marker;
    Rounds(4);
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

int siphash(const void* in, size_t inlen, const void* k, uint8_t* out, size_t outlen) {
  CHECK((outlen == 8) || (outlen == 16));
  const auto* data = static_cast<const uint8_t*>(in);
  const auto* key = static_cast<const uint8_t*>(k);
  const uint64_t k0 = LoadLittleEndian64(key);
  const uint64_t k1 = LoadLittleEndian64(key + 8);
  SipState state{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
                 0x7465646279746573ULL ^ k1};
  if (outlen == 16) state.v1 ^= 0xee;

  const size_t full_blocks_end = inlen - inlen % 8;
  for (size_t offset = 0; offset < full_blocks_end; offset += 8) {
    state.Compress(LoadLittleEndian64(data + offset));
  }
  // The last block holds the remaining bytes and the input length in its top byte; it exists
  // also when the length is a multiple of 8.
  uint64_t last = static_cast<uint64_t>(inlen) << 56;
  // With 11 bytes of input, full_blocks_end is 8 and bytes 8, 9 and 10 land in bits 0 to 23, below
  // the 11 in the top byte.
  for (size_t i = 0; i < inlen % 8; ++i) {
    last |= static_cast<uint64_t>(data[full_blocks_end + i]) << (8 * i);
  }
  state.Compress(last);

  StoreLittleEndian64(state.Finalize(outlen == 16 ? 0xee : 0xff), out);
  if (outlen == 16) {
    state.v1 ^= 0xdd;
    StoreLittleEndian64(state.Finalize(0), out + 8);
  }
  return 0;
}

}  // namespace norvane
