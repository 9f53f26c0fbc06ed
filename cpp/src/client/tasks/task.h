// TaskHandle: the wrapper through which work is handed to an executor. It carries the submitting
// thread's RPC retry mode to the thread that runs the work, counts running tasks in
// "/client/tasks/running", and contains a task's failure: a TaskCanceledException is logged, any
// other exception ends the process through the uncaught-exception report.
//
// Thread-safety: Submit may be called from any thread; each handle runs once, on the executor's
// thread.

#ifndef NORVANE_TASKS_TASK_H_
#define NORVANE_TASKS_TASK_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "client/threads/rpc_mode.h"

namespace norvane {

class Executor;

// Thrown by a task that ends itself as cancelled.
class TaskCanceledException : public std::exception {
 public:
  const char* what() const noexcept override { return "Task canceled"; }
};

class TaskHandle {
 public:
  // Hands `callable` to `executor` under `name` with `timeout_ms` (as Executor::Add). `name` must
  // stay valid until the task has run (a literal).
  // REQUIRES: `callable` is not empty (fatal otherwise).
  static void Submit(const char* name, Executor* executor, std::function<void()> callable,
                     int64_t timeout_ms);

  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // Runs the callable under `mode` and then releases it.
  void Run(RpcRetryMode mode, const std::string& name);

 private:
  explicit TaskHandle(std::function<void()> callable);

  std::function<void()> user_callable_;
};

}  // namespace norvane

#endif  // NORVANE_TASKS_TASK_H_
