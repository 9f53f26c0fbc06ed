// Range: a byte range, `size` bytes from `begin` (signed 64-bit each), used to name parts of
// files, objects and buffers. A plain value; copy it freely.
//
// Thread-safety: immutable; any thread may read it.

#ifndef NORVANE_BASE_RANGE_H_
#define NORVANE_BASE_RANGE_H_

#include <cstdint>
#include <iosfwd>

namespace norvane {

class Range {
 public:
  constexpr Range() = default;
  constexpr Range(int64_t begin, int64_t size) : begin_(begin), size_(size) {}

  constexpr int64_t Begin() const { return begin_; }
  constexpr int64_t size() const { return size_; }
  // The first byte after the range.
  constexpr int64_t End() const { return begin_ + size_; }
  // The last byte inside the range.
  constexpr int64_t last() const { return End() - 1; }
  constexpr bool empty() const { return size_ == 0; }
  // `other` lies within this range; an empty range inside or exactly at the end counts.
  constexpr bool contains(const Range& other) const {
    return other.Begin() >= Begin() && other.End() <= End();
  }
  // Both begin and size are multiples of `n`.
  // REQUIRES: n != 0.
  constexpr bool IsAligned(int64_t n) const { return begin_ % n == 0 && size_ % n == 0; }

  constexpr bool operator==(const Range& other) const = default;

 private:
  int64_t begin_ = 0;
  int64_t size_ = 0;
};

// "Range{<begin>,<size>}", without blanks.
std::ostream& operator<<(std::ostream& os, const Range& range);

}  // namespace norvane

#endif  // NORVANE_BASE_RANGE_H_
