// Executor: where background work is handed over. A caller names the task, gives the callable
// and a time-out, and returns at once; the work runs later on another thread.
//
// Implementations: ThreadPoolExecutor (client/threads/thread_pool_executor.h), the named fixed-size
// pools, and TaskGroup (client/tasks/task_group.h), which forwards to another executor.
//
// Thread-safety: Add may be called from any thread at the same time.

#ifndef NORVANE_THREADS_EXECUTOR_H_
#define NORVANE_THREADS_EXECUTOR_H_

#include <cstdint>
#include <functional>

namespace norvane {

class Executor {
 public:
  virtual ~Executor() = default;

  // Queues `task` under `name` (copied). `timeout_ms`: 0 selects the executor's default time-out,
  // -1 none, any other value is used as it is. Never runs the task on the calling thread.
  virtual void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) = 0;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_EXECUTOR_H_
