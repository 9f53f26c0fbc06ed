// ShardedQueue<T>: a first-in first-out queue for many producer and many consumer threads whose
// elements are spread over n shards, each with its own lock, so that concurrent pushes and pops
// seldom meet on one lock. StripedQueue<T> is the same queue under the name its other users know.
//
// Pushes and pops each take a ticket from their own atomic counter and use shard (ticket mod n).
// A shard keeps its elements sorted by push ticket and the pop with ticket k takes the element of
// push ticket k, so the k-th pop takes the element of the k-th push also when threads race, and
// one thread's elements leave in the order it pushed them. The element count is raised only
// after a push has stored its element, and a pop first claims one unit of it; a pop that found a
// count waits on its shard only until the matching push (which already holds its ticket) has
// stored the element and the pops before it on the shard have taken theirs. A pop on an empty
// queue never blocks; a push never waits for another thread.
//
// Thread-safety: internal synchronisation; every operation is safe from any number of threads at
// once. Each push or pop holds exactly one shard lock and calls nothing outside the queue while
// holding it. The queue does not close: owners drain it with Pop until it answers false.

#ifndef NORVANE_SYNC_SHARDED_QUEUE_H_
#define NORVANE_SYNC_SHARDED_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <utility>

#include "client/log/logging.h"
#include "client/sync/mutex.h"

namespace norvane {

template <typename T>
class ShardedQueue {
 public:
  // REQUIRES: shard_count >= 1 (fatal otherwise). Users size it at 10 shards per CPU.
  explicit ShardedQueue(int64_t shard_count) : shard_count_(shard_count) {
    CHECK(shard_count_ >= 1) << shard_count_;
    shards_ = std::make_unique<Shard[]>(static_cast<size_t>(shard_count_));
  }
  // Destroys the elements still queued.
  ~ShardedQueue() = default;
  ShardedQueue(const ShardedQueue&) = delete;
  ShardedQueue& operator=(const ShardedQueue&) = delete;

  // Appends `element` (moved in). Returns whether the queue held no unclaimed element before this
  // push, and stores the same answer in `*was_empty` when it is given. While a pop is between
  // claiming and giving back a count the answer may be false for an empty queue; that pop then
  // takes the element.
  bool Push(T element, bool* was_empty = nullptr) {
    const int64_t position = push_position_.fetch_add(1, std::memory_order_relaxed);
    Shard& shard = ShardFor(position);
    {
      MutexLock lock(&shard.mutex);
      // Pushes reach the lock almost always in ticket order: the scan is usually empty.
      auto it = shard.elements.end();
      while (it != shard.elements.begin() && std::prev(it)->first > position) --it;
      shard.elements.emplace(it, position, std::move(element));
      if (shard.waiters > 0) shard.condition.NotifyAll();
    }
    const bool empty_before = size_.fetch_add(1, std::memory_order_acq_rel) == 0;
    if (was_empty != nullptr) *was_empty = empty_before;
    return empty_before;
  }

  // Removes the oldest unclaimed element and moves it into `*out`, or drops it when `out` is
  // null. False at once, with nothing changed, when the queue holds no unclaimed element.
  bool Pop(T* out = nullptr) {
    if (!Claim()) return false;
    const int64_t position = pop_position_.fetch_add(1, std::memory_order_relaxed);
    Shard& shard = ShardFor(position);
    MutexLock lock(&shard.mutex);
    while (shard.elements.empty() || shard.elements.front().first != position) {
      ++shard.waiters;
      shard.condition.Wait(&lock);
      --shard.waiters;
    }
    if (out != nullptr) *out = std::move(shard.elements.front().second);
    shard.elements.pop_front();
    // A later pop of this shard may be waiting for this one to go first.
    if (shard.waiters > 0) shard.condition.NotifyAll();
    return true;
  }

  // The name the striped-queue users call Pop by.
  bool TryPop(T* out = nullptr) { return Pop(out); }

  // Elements pushed and not yet claimed. May be below 0 for a moment while pops claim; callers
  // that show it take a negative value as 0.
  int64_t Size() const { return size_.load(std::memory_order_acquire); }
  int64_t shard_count() const { return shard_count_; }

 private:
  // One shard on cache lines of its own, so that neighbouring shards' locks do not share a line.
  struct alignas(64) Shard {
    Mutex mutex;
    ConditionVariable condition;
    // (push ticket, element), ascending by ticket.
    std::deque<std::pair<int64_t, T>> elements GUARDED_BY(mutex);
    // Pops waiting on `condition`.
    int32_t waiters GUARDED_BY(mutex) = 0;
  };

  Shard& ShardFor(int64_t position) { return shards_[position % shard_count_]; }

  // Takes one unit of the element count; false when there was none.
  bool Claim() {
    while (true) {
      if (size_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;
      // Nothing to claim: give the unit back. A value still negative before that means the queue
      // is empty; otherwise a push came in between and the claim is tried again.
      if (size_.fetch_add(1, std::memory_order_acq_rel) < 0) return false;
    }
  }

  const int64_t shard_count_;
  std::atomic<int64_t> push_position_{0};
  std::atomic<int64_t> pop_position_{0};
  std::atomic<int64_t> size_{0};
  std::unique_ptr<Shard[]> shards_;
};

template <typename T>
using StripedQueue = ShardedQueue<T>;

}  // namespace norvane

#endif  // NORVANE_SYNC_SHARDED_QUEUE_H_
