/*
 * Counts each task before handing it to the executor and uncounts it in a wrapper around the task,
 * both under mutex_, so a count of 0 means that no added task is queued or running. The wrapper
 * prepares the thread (retry mode, bound or background mark, operation context), runs the task,
 * and at 0 wakes the joiner or submits the stored callback and deletes the group. The
 * exception-collecting subclass nests a second wrapper inside the first, which stores a failure
 * before its task is counted as finished, so the join sees it.
 */
#include "client/tasks/task_group.h"

#include <exception>
#include <optional>
#include <utility>

#include "client/base/exceptions.h"
#include "client/tasks/task.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/log/logging.h"

namespace norvane {

TaskGroup::TaskGroup(Executor* executor, OperationContext* context)
    : retry_mode_(GetCurrentRpcRetryMode()),
      bound_(CurrentThreadBound()),
      background_what_(nullptr),
      executor_(executor),
      operation_context_(context) {}

// bound_ keeps its default and is not installed for the tasks. `background.what` must not be null:
// RunAndDecrease would take the branch for request work.
TaskGroup::TaskGroup(Executor* executor, OperationContext* context, ForBackground background)
    : retry_mode_(GetCurrentRpcRetryMode()),
      background_what_(background.what),
      executor_(executor),
      operation_context_(context) {}

TaskGroup::~TaskGroup() {
  MutexLock lock(&mutex_);
  CHECK(tasks_running_ == 0);
}

void TaskGroup::Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) {
  MutexLock lock(&mutex_);
  // Counted before the hand-over, so that a task that ends at once finds itself in the count. The
  // lambda copies `task`, as the caller's reference may be gone when it runs.
  ++tasks_running_;
  TaskHandle::Submit(name, executor_, [this, task] { RunAndDecrease(task); }, 0);
}

void TaskGroup::RunAndDecrease(const std::function<void()>& task) {
  ScopedRpcRetryMode retry_mode(retry_mode_, false);
  std::optional<ScopedThreadBound> bound;
  std::optional<ScopedBackgroundWork> background;
  if (background_what_ != nullptr) {
    background.emplace(background_what_);
  } else {
    bound.emplace(bound_);
  }
  // A cancelled task is finished too, so that Join does not wait for it; TaskHandle logs it.
  std::exception_ptr cancelled;
  try {
    MaybeSetOperationContextAndCall(task);
  } catch (const TaskCanceledException&) {
    cancelled = std::current_exception();
  }
  std::function<void()> callback;
  {
    // The decrement and the taking of the callback are one step under the lock, so
    // JoinToCallbackAndSelfDelete either stores its callback in time for the last task or finds
    // the count at 0.
    MutexLock lock(&mutex_);
    --tasks_running_;
    CHECK(tasks_running_ >= 0);
    if (tasks_running_ == 0) {
      all_finished_.NotifyAll();
      callback = std::move(join_callback_);
      join_callback_ = nullptr;
      if (callback) {
        TaskHandle::Submit("TaskGroup::RunAndDecrease", executor_, callback, 0);
      }
    }
  }
  // Once the count is 0 the creator may destroy the group: touch nothing of it from here on.
  if (callback) {
    // The lock's scope has ended by now: the destructor takes mutex_ itself.
    delete this;
  }
  if (cancelled) {
    std::rethrow_exception(cancelled);
  }
}

void TaskGroup::MaybeSetOperationContextAndCall(const std::function<void()>& callable) {
  CHECK(callable);
  if (OperationContext::Get() != nullptr) {
    callable();
    return;
  }
  OperationContext::Set(operation_context_);
  try {
    callable();
  } catch (...) {
    // The thread may go on to other tasks: a pointer left behind would be found by their Get(),
    // and they would run under this group's context.
    OperationContext::Clear();
    throw;
  }
  OperationContext::Clear();
}

void TaskGroup::Join() {
  CheckNoMutexHeldAtWait("TaskGroup::Join");
  MutexLock lock(&mutex_);
  CHECK(tasks_running_ >= 0);
  while (tasks_running_ > 0) {
    all_finished_.Wait(&lock);
  }
}

void TaskGroup::JoinToCallbackAndSelfDelete(std::function<void()> callback) {
  {
    MutexLock lock(&mutex_);
    CHECK(tasks_running_ >= 0);
    // With tasks left, the last RunAndDecrease submits the callback; with none, nobody else would,
    // so it is submitted here.
    if (tasks_running_ > 0) {
      join_callback_ = std::move(callback);
      return;
    }
    TaskHandle::Submit("TaskGroup::JoinToCallbackAndSelfDelete", executor_, std::move(callback),
                       0);
  }
  delete this;
}

TaskGroupWithException::TaskGroupWithException(Executor* executor, OperationContext* context)
    : TaskGroup(executor, context) {}

TaskGroupWithException::~TaskGroupWithException() = default;

void TaskGroupWithException::Add(const char* name, const std::function<void()>& task,
                                 int64_t timeout_ms) {
  CHECK(!was_joined_) << "TaskGroup is not reusable";
  // For tasks A, B and C: A is stored, B's arrival submits A and then B (submitted_ is 2), and C
  // is submitted directly.
  if (pending_task_) {
    std::function<void()> pending = std::move(pending_task_);
    pending_task_ = nullptr;
    Submit(name, pending);
    Submit(name, task);
  } else if (submitted_ == 0) {
    pending_task_ = task;
  } else {
    Submit(name, task);
  }
}

void TaskGroupWithException::Submit(const char* name, const std::function<void()>& task) {
  ++submitted_;
  TaskGroup::Add(name, [this, task] { RunAndRecord(task); }, 0);
}

// A recorded exception ends here, so RunAndDecrease sees a normal return. TaskCanceledException is
// not recorded and passes through.
void TaskGroupWithException::RunAndRecord(const std::function<void()>& task) {
  ScopedRpcRetryMode retry_mode(retry_mode_, false);
  // Also for the held-back task that the joining thread runs itself.
  const ScopedThreadBound bound(bound_);
  try {
    task();
  } catch (const RequestDeadlineExceededException&) {
    MutexLock lock(&mutex_);
    deadline_failure_ = std::current_exception();
  } catch (const PosixErrorException& e) {
    MutexLock lock(&mutex_);
    (e.GetErrno() != kNoErrno ? errno_failure_ : other_failure_) = std::current_exception();
  } catch (const NorvaneException&) {
    MutexLock lock(&mutex_);
    other_failure_ = std::current_exception();
  }
}

void TaskGroupWithException::JoinAndRethrow() {
  CheckNoMutexHeldAtWait("TaskGroupWithException::JoinAndRethrow");
  was_joined_ = true;
  // A task is still held back only when nothing was submitted, so the Join below then returns at
  // once.
  if (pending_task_) {
    std::function<void()> pending = std::move(pending_task_);
    pending_task_ = nullptr;
    RunAndRecord(pending);
  }
  Join();
  std::exception_ptr failure;
  {
    MutexLock lock(&mutex_);
    // If one task ran out of time and another threw errno 5, errno 5 is thrown, whichever came
    // last.
    failure = errno_failure_ != nullptr  ? errno_failure_
              : other_failure_ != nullptr ? other_failure_
                                          : deadline_failure_;
  }
  if (failure != nullptr) std::rethrow_exception(failure);
}

}  // namespace norvane
