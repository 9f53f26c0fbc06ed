// MessageSorter: delivers numbered messages in the order of their numbers, 1, 2, 3, ..., whatever
// order they arrive in and from however many threads. A message is a number and a callable; the
// sorter runs the callables strictly in ascending number order, each exactly once, never two at a
// time, and drops (with an error log line) a message whose number was already delivered, also
// when its first copy is still waiting.
//
// Users: a connection handle keeps one sorter per call whose transport numbers the responses,
// and an RDMA queue pair keeps one for its message ids (resetting it after each drain).
//
// Thread-safety: Add may be called from any number of threads at once. Whichever thread adds the
// next expected number while nobody delivers becomes the deliverer: it runs, outside the mutex,
// everything that has become deliverable, including messages other threads add meanwhile (those
// threads return at once). A callable therefore may run on another thread than the one that added
// it. Callables must not call Reset on their own sorter; one that adds to its own sorter has the
// message run by the same delivery loop after it returns, never recursively.

#ifndef NORVANE_RPC_MULTICORE_MESSAGE_SORTER_H_
#define NORVANE_RPC_MULTICORE_MESSAGE_SORTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "client/sync/mutex.h"

namespace norvane {

class MessageSorter {
 public:
  struct Message {
    int64_t index;
    std::function<void()> callback;
  };

  MessageSorter() = default;
  // Discards waiting messages without running them. REQUIRES: nobody delivers (fatal otherwise).
  ~MessageSorter();
  MessageSorter(const MessageSorter&) = delete;
  MessageSorter& operator=(const MessageSorter&) = delete;

  // Offers message `index`; may run callables, its own and others, before it returns.
  // REQUIRES: `callback` is not empty.
  void Add(int64_t index, std::function<void()> callback);

  // Numbering starts again at 1; waiting messages are discarded without running.
  // REQUIRES: nobody delivers (fatal otherwise).
  void Reset();

  // The highest number delivered so far (0 before the first).
  int64_t last_delivered() const;
  // Messages waiting for their turn.
  size_t pending() const;

 private:
  enum class State { DELIVERING = 0, IDLE = 1 };
  using MessagePtr = std::shared_ptr<Message>;

  // Moves the messages that are next in turn from the heap to `ready`, and drops waiting copies
  // of numbers already delivered.
  void CollectUnmutexed(std::vector<MessagePtr>* ready) REQUIRES(mutex_);
  void LogDuplicateUnmutexed(int64_t index) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::IDLE;
  int64_t last_delivered_ GUARDED_BY(mutex_) = 0;
  // A heap, smallest number on top.
  std::vector<MessagePtr> pending_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_RPC_MULTICORE_MESSAGE_SORTER_H_
