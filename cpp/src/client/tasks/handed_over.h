// HandedOver: what a queued task is to let go of on its own thread.
//
// An executor copies a task's function and drops the copies where it likes: the caller's, the
// queue's, under a mutex of its own. What the function holds by value may then go on any of those
// threads; a last reference whose release closes something (an open file's record, its I/O
// object, whose closes wait for the cluster) must go on the task's thread instead. The caller puts
// the values into a HandedOver, which every copy of the function shares, and the task takes them
// out when it runs (Take): a copy dropped elsewhere then holds nothing. The caller queues the task
// before it lets go of anything of its own that the task's work needs (AddHandedOver): what the
// task holds keeps it, and the caller's last reference, gone after the queueing, finds the task
// queued when its release waits for it.
//
// A task that never runs (its executor dropped it) lets go of the values where its last copy goes.
//
// Thread-safety: Take runs once, on the task's thread; copies may be made and dropped on any
// thread meanwhile.

#ifndef NORVANE_TASKS_HANDED_OVER_H_
#define NORVANE_TASKS_HANDED_OVER_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "client/threads/executor.h"

namespace norvane {

template <typename T>
class HandedOver {
 public:
  explicit HandedOver(T value) : slot_(std::make_shared<T>(std::move(value))) {}

  // The values, moved out of the slot that the copies share. REQUIRES: called once.
  T Take() const { return std::exchange(*slot_, T{}); }

 private:
  std::shared_ptr<T> slot_;
};

// Queues `task` under `name` on `executor`, which runs it as task(std::move(value)) on the task's
// thread; every copy of the queued function holds `value` only through one HandedOver. The
// caller lets go of what the task needs only after this returns.
template <typename T, typename Task>
void AddHandedOver(Executor* executor, const char* name, T value, Task task,
                   int64_t timeout_ms) {
  executor->Add(
      name,
      [held = HandedOver<T>(std::move(value)), task = std::move(task)] { task(held.Take()); },
      timeout_ms);
}

}  // namespace norvane

#endif  // NORVANE_TASKS_HANDED_OVER_H_
