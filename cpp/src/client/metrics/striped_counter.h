// StripedCounter: a signed 64-bit counter for values that many threads change at a high rate
// (metric counters, histogram buckets and sums).
//
// The value is spread over cells, each alone on its own 128-byte block, so that threads updating
// the counter at the same time do not share a cache line. A thread adds to the cell its probe
// selects with one compare-and-swap; after a lost race it moves to another cell once, and after
// a second lost race it falls back to a shared base value. Reading adds all cells up.
//
// Thread-safety: Add, Subtract and Sum may run on any number of threads at once, without locks.
// Sum is exact when no update runs concurrently. Overflow wraps in two's complement. The
// destructor must not run while another thread uses the counter.

#ifndef NORVANE_METRICS_STRIPED_COUNTER_H_
#define NORVANE_METRICS_STRIPED_COUNTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvane {

class StripedCounter {
 public:
  // As many cells as the smallest power of two that is at least the platform's number of
  // hardware threads.
  StripedCounter();
  // As many cells as the smallest power of two that is at least `hardware_threads` (1 for 0).
  explicit StripedCounter(unsigned hardware_threads);
  ~StripedCounter();

  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Throws std::bad_alloc when a first cell cannot be allocated; the counter is then unchanged.
  void Add(int64_t delta) { AddBits(static_cast<uint64_t>(delta)); }
  void Subtract(int64_t delta) { AddBits(0 - static_cast<uint64_t>(delta)); }

  // The base value plus every installed cell, each read once.
  int64_t Sum() const;

  // The number of cell slots (fixed at construction).
  size_t slot_count() const { return slot_count_; }

  // The smallest power of two that is at least `hardware_threads`, and 1 for 0 or 1.
  static size_t SlotCountFor(unsigned hardware_threads);

 private:
  struct Cell;

  // Adds `delta` modulo 2^64 (a subtraction is the addition of the two's complement).
  void AddBits(uint64_t delta);

  std::atomic<int64_t> base_{0};
  std::atomic<uint8_t> allocating_{0};
  const size_t slot_count_;
  const std::unique_ptr<std::atomic<Cell*>[]> cells_;
};

}  // namespace norvane

#endif  // NORVANE_METRICS_STRIPED_COUNTER_H_
