// A small per-thread pseudo-random generator for benchmarks, so that drawing keys and operations
// costs next to nothing beside what is measured. Not thread-safe: one instance per thread.

#ifndef NORVANE_BENCH_XOR_SHIFT_H_
#define NORVANE_BENCH_XOR_SHIFT_H_

#include <cstdint>

namespace norvane {

class XorShift {
 public:
  explicit XorShift(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

}  // namespace norvane

#endif  // NORVANE_BENCH_XOR_SHIFT_H_
