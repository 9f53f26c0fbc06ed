// TaskGroup: an Executor that forwards its tasks to another executor and counts those not yet
// finished, so that its creator can wait for all of them (Join) or hand over a completion
// callback (JoinToCallbackAndSelfDelete). Every task runs under the creator's RPC retry mode and
// bound (client/threads/request_deadline.h) and, on a thread without a current operation context,
// under the creator's context. A group that lives longer than the request during which it was
// made (a segment's prefetches) is made for work handed to the background: its tasks run as such,
// bound by nothing a request set.
//
// TaskGroupWithException also collects failures: a PosixErrorException or NorvaneException thrown
// by a task is recorded and thrown again, as it was thrown, by JoinAndRethrow. A group given a
// single task runs it on the joining thread itself.
//
// Thread-safety: tasks run concurrently on the executor's threads in no defined order. Add,
// Join, JoinAndRethrow and JoinToCallbackAndSelfDelete are called by the creator. The operation
// context is only read by the tasks; the creator keeps it alive until the join returns. Add holds
// the group's lock while it hands the task over, so the executor must not run tasks on the
// calling thread.

#ifndef NORVANE_TASKS_TASK_GROUP_H_
#define NORVANE_TASKS_TASK_GROUP_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "client/threads/executor.h"
#include "client/sync/mutex.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"

namespace norvane {

class OperationContext;

class TaskGroup : public Executor {
 public:
  // Takes the calling thread's retry mode and bound, which its tasks run under (its creator
  // waits for them). `executor` must outlive the group; `context` may be null.
  TaskGroup(Executor* executor, OperationContext* context);
  // Tasks handed to the background, `what`: they run as work no request waits for
  // (ScopedBackgroundWork), with no bound, under the calling thread's retry mode.
  struct ForBackground {
    const char* what;
  };
  TaskGroup(Executor* executor, OperationContext* context, ForBackground background);
  // REQUIRES: no task is unfinished (fatal otherwise).
  ~TaskGroup() override;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Submits `task` with the executor's default time-out; `timeout_ms` is not used.
  void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) override;
  // Blocks until every added task has finished. A task that ends with TaskCanceledException
  // counts as finished.
  void Join();
  // For groups created with new: submits `callback` once every task has finished (at once when
  // none is running) and deletes the group. A later call replaces an earlier callback.
  void JoinToCallbackAndSelfDelete(std::function<void()> callback);

 protected:
  // Runs `task` under the group's retry mode and counts it finished; the last one wakes Join, or
  // submits the join callback and deletes the group.
  void RunAndDecrease(const std::function<void()>& task);
  // Runs `task` with the group's context current when the thread has none.
  void MaybeSetOperationContextAndCall(const std::function<void()>& callable);

  Mutex mutex_;
  const RpcRetryMode retry_mode_;
  // The creator's bound; for a group made for the background, what its work is (else null).
  const ThreadBound bound_;
  const char* const background_what_;

 private:
  Executor* const executor_;
  ConditionVariable all_finished_;
  int32_t tasks_running_ GUARDED_BY(mutex_) = 0;
  std::function<void()> join_callback_ GUARDED_BY(mutex_);
  OperationContext* const operation_context_;
};

class TaskGroupWithException : public TaskGroup {
 public:
  TaskGroupWithException(Executor* executor, OperationContext* context);
  ~TaskGroupWithException() override;

  // The first task is held back until a second arrives or the group is joined.
  // REQUIRES: JoinAndRethrow has not been called (fatal: the group is not reusable).
  void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) override;
  // Runs a held-back task on the calling thread, waits for every task, then throws a recorded
  // failure as its task threw it, of the same type and with its own values (an error answer's
  // type, an errno, an erasure-coding code), so that the creator's caller hears of the failure's
  // kind: the last PosixErrorException that carries an errno, else the last other failure; when
  // the only failures were tasks that ran out of the request's time, the last of those
  // (RequestDeadlineExceededException). Returns when none failed.
  void JoinAndRethrow();

 private:
  static constexpr int32_t kNoErrno = 9999;

  // Calls `task` under the group's retry mode, recording PosixErrorException and
  // NorvaneException; other exceptions pass on.
  void RunAndRecord(const std::function<void()>& task);
  void Submit(const char* name, const std::function<void()>& task);

  std::function<void()> pending_task_;
  int32_t submitted_ = 0;
  std::atomic<bool> was_joined_{false};
  // The last failure with an errno, the last other one, and the last task's that ran out of the
  // request's time; null without.
  std::exception_ptr errno_failure_ GUARDED_BY(mutex_);
  std::exception_ptr other_failure_ GUARDED_BY(mutex_);
  std::exception_ptr deadline_failure_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_TASKS_TASK_GROUP_H_
