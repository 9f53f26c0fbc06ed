// MovingAverage: the average of the last `capacity` samples, kept in a fixed ring with a running
// sum, so that adding a sample and reading the average take constant time.
//
// Thread-safety: none; the owner serialises all calls.

#ifndef NORVANE_READAHEAD_MOVING_AVERAGE_H_
#define NORVANE_READAHEAD_MOVING_AVERAGE_H_

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace norvane {

template <typename T>
class MovingAverage {
 public:
  // REQUIRES: capacity > 0.
  explicit MovingAverage(int64_t capacity) : slots_(static_cast<size_t>(capacity), T{}) {}

  void Add(T sample) {
    if (count_ == static_cast<int64_t>(slots_.size())) sum_ -= slots_[index_];
    slots_[index_] = sample;
    sum_ += sample;
    index_ = (index_ + 1) % slots_.size();
    count_ = std::min<int64_t>(count_ + 1, static_cast<int64_t>(slots_.size()));
  }
  // Throws std::runtime_error when there is no sample.
  int64_t GetAverage() const {
    if (count_ == 0) throw std::runtime_error("No values in MovingAverage, can't use GetAverage()");
    return sum_ / count_;
  }
  // Sum and count 0; the slots keep their values but are no longer counted.
  void Clear() {
    sum_ = 0;
    count_ = 0;
    index_ = 0;
  }
  int64_t sum() const { return sum_; }
  int64_t count() const { return count_; }
  int64_t capacity() const { return static_cast<int64_t>(slots_.size()); }

 private:
  std::vector<T> slots_;
  int64_t sum_ = 0;
  int64_t count_ = 0;
  size_t index_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_READAHEAD_MOVING_AVERAGE_H_
