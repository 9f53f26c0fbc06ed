// The offsets of the I/O benchmarks' operations in a file of a fixed size: sequential runs walk
// the thread's own part of the file, random ones are aligned to their size anywhere in it.

#ifndef NORVANE_BENCH_IO_OFFSETS_H_
#define NORVANE_BENCH_IO_OFFSETS_H_

#include <cstddef>
#include <cstdint>
#include <random>

namespace norvane::bench {

class IoOffsets {
 public:
  IoOffsets(uint64_t file_size, int thread, int threads, size_t size, bool random)
      : file_size_(file_size),
        size_(size),
        random_(random),
        generator_(static_cast<uint32_t>(thread) + 7) {
    const uint64_t part = file_size_ / static_cast<uint64_t>(threads);
    begin_ = part * static_cast<uint64_t>(thread);
    end_ = begin_ + part;
    next_ = begin_;
  }
  uint64_t Next() {
    if (random_) return (generator_() % (file_size_ / size_)) * size_;
    if (next_ + size_ > end_) next_ = begin_;
    const uint64_t offset = next_;
    next_ += size_;
    return offset;
  }

 private:
  const uint64_t file_size_;
  const size_t size_;
  const bool random_;
  std::mt19937_64 generator_;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  uint64_t next_ = 0;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_IO_OFFSETS_H_
