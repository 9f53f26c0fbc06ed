#include "client/metrics/striped_counter.h"

#include <thread>

namespace norvane {

// 128 bytes on a 128-byte boundary: no two cells share a cache line or the adjacent line that
// the processor may prefetch with it.
struct alignas(128) StripedCounter::Cell {
  explicit Cell(int64_t initial) : value(initial) {}
  std::atomic<int64_t> value;
};

namespace {

// The next thread's first probe; shared by all counters of the process.
std::atomic<uint64_t> next_thread_probe{1};

// The calling thread's probe for every counter; 0 until the thread's first update. A rehash of a
// non-zero probe never gives 0, so 0 stays free as the "not drawn yet" mark.
thread_local uint64_t thread_probe = 0;

uint64_t& ThreadProbe() {
  if (thread_probe == 0) {
    thread_probe = next_thread_probe.fetch_add(1);
  }
  return thread_probe;
}

uint64_t Rehash(uint64_t probe) {
  probe ^= probe << 13;
  probe ^= probe >> 17;
  probe ^= probe >> 5;
  return probe;
}

int64_t WrappingAdd(int64_t value, uint64_t delta) {
  return static_cast<int64_t>(static_cast<uint64_t>(value) + delta);
}

}  // namespace

size_t StripedCounter::SlotCountFor(unsigned hardware_threads) {
  size_t slots = 1;
  while (slots < hardware_threads) {
    slots <<= 1;
  }
  return slots;
}

StripedCounter::StripedCounter() : StripedCounter(std::thread::hardware_concurrency()) {}

StripedCounter::StripedCounter(unsigned hardware_threads)
    : slot_count_(SlotCountFor(hardware_threads)), cells_(new std::atomic<Cell*>[slot_count_]) {
  static_assert(sizeof(Cell) == 128 && alignof(Cell) == 128);
  for (size_t i = 0; i < slot_count_; ++i) {
    cells_[i].store(nullptr, std::memory_order_relaxed);
  }
}

StripedCounter::~StripedCounter() {
  for (size_t i = 0; i < slot_count_; ++i) {
    delete cells_[i].load(std::memory_order_acquire);
  }
}

void StripedCounter::AddBits(uint64_t delta) {
  uint64_t& probe = ThreadProbe();
  bool collided = false;
  for (;;) {
    std::atomic<Cell*>& slot = cells_[probe & (slot_count_ - 1)];
    Cell* cell = slot.load(std::memory_order_acquire);
    if (cell != nullptr) {
      int64_t value = cell->value.load();
      if (cell->value.compare_exchange_strong(value, WrappingAdd(value, delta))) {
        return;
      }
      // Another thread uses this cell too: move to another cell once, then share the base.
      if (!collided) {
        probe = Rehash(probe);
        collided = true;
        continue;
      }
      int64_t base = base_.load();
      if (base_.compare_exchange_strong(base, WrappingAdd(base, delta))) {
        return;
      }
      continue;
    }

    // The slot is empty: install a cell that already holds the delta. Only one thread installs
    // at a time; the others retry instead of waiting.
    if (allocating_.load() == 1) {
      collided = false;
      continue;
    }
    Cell* fresh = new Cell(WrappingAdd(0, delta));
    uint8_t idle = 0;
    if (allocating_.load() == 1 || !allocating_.compare_exchange_strong(idle, 1)) {
      delete fresh;
      collided = false;
      continue;
    }
    bool installed = false;
    if (slot.load(std::memory_order_acquire) == nullptr) {
      slot.store(fresh, std::memory_order_release);
      installed = true;
    } else {
      delete fresh;
    }
    uint8_t held = 1;
    allocating_.compare_exchange_strong(held, 0);
    if (installed) {
      return;
    }
  }
}

int64_t StripedCounter::Sum() const {
  uint64_t total = static_cast<uint64_t>(base_.load());
  for (size_t i = 0; i < slot_count_; ++i) {
    if (const Cell* cell = cells_[i].load(std::memory_order_acquire)) {
      total += static_cast<uint64_t>(cell->value.load());
    }
  }
  return static_cast<int64_t>(total);
}

}  // namespace norvane
