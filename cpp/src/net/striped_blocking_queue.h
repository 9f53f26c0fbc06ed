// StripedBlockingQueue<T>: an unbounded multi-producer, multi-consumer queue spread over lanes,
// each a double-ended queue with its own mutex, so that concurrent pushes rarely meet on one
// lock. Pushes and pops walk the lanes round-robin, each with its own counter; an element count
// says whether anything can be popped at all, and a pop that reserved an element waits on its
// lane until the push that fills it has arrived. The order is first-in-first-out per lane and
// nearly so overall.
//
// Thread-safety: Push and Pop may run on any thread at once.

#ifndef NORVANE_NET_STRIPED_BLOCKING_QUEUE_H_
#define NORVANE_NET_STRIPED_BLOCKING_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "util/logging.h"

namespace norvane {

template <typename T>
class StripedBlockingQueue {
 public:
  // REQUIRES: lanes > 0 (fatal otherwise).
  explicit StripedBlockingQueue(int64_t lanes) {
    CHECK(lanes > 0) << lanes;
    lanes_.reserve(lanes);
    for (int64_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  }
  StripedBlockingQueue(const StripedBlockingQueue&) = delete;
  StripedBlockingQueue& operator=(const StripedBlockingQueue&) = delete;

  // Appends `value`. `was_empty`, when given, is set to whether the queue held nothing before.
  void Push(T value, bool* was_empty = nullptr) {
    Lane& lane = *lanes_[push_counter_.fetch_add(1) % lanes_.size()];
    {
      MutexLock lock(&lane.mutex);
      lane.values.push_back(std::move(value));
      if (lane.waiters > 0) lane.not_empty.NotifyOne();
    }
    const int64_t before = size_.fetch_add(1);
    if (was_empty != nullptr) *was_empty = before == 0;
  }

  // Takes one element into `out`; false at once when the queue holds nothing.
  bool Pop(T* out) {
    int64_t count = size_.load();
    do {
      if (count <= 0) return false;
    } while (!size_.compare_exchange_weak(count, count - 1));
    Lane& lane = *lanes_[pop_counter_.fetch_add(1) % lanes_.size()];
    MutexLock lock(&lane.mutex);
    ++lane.waiters;
    while (lane.values.empty()) lane.not_empty.Wait(&lock);
    --lane.waiters;
    *out = std::move(lane.values.front());
    lane.values.pop_front();
    return true;
  }

  // Elements pushed and not yet reserved by a pop.
  int64_t size() const { return size_.load(); }
  int64_t lanes() const { return static_cast<int64_t>(lanes_.size()); }

 private:
  struct Lane {
    Mutex mutex;
    ConditionVariable not_empty;
    int64_t waiters = 0;
    std::deque<T> values;
  };

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<uint64_t> push_counter_{0};
  std::atomic<uint64_t> pop_counter_{0};
  std::atomic<int64_t> size_{0};
};

}  // namespace norvane

#endif  // NORVANE_NET_STRIPED_BLOCKING_QUEUE_H_
