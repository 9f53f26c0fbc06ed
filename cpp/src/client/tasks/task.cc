#include "client/tasks/task.h"

#include <memory>
#include <string>
#include <utility>

#include "client/metrics/metric.h"
#include "client/threads/executor.h"
#include "client/log/logging.h"
#include "client/util/uncaught_exception.h"

namespace norvane {
namespace {

GaugeMetricWithStats& TasksRunning() {
  // Never destroyed, so that tasks that end during process exit can still count.
  static GaugeMetricWithStats* const metric =
      new GaugeMetricWithStats("/client/tasks/running", "Number of tasks currently running.");
  return *metric;
}

// Registers the metric when the library is loaded.
[[maybe_unused]] GaugeMetricWithStats& g_load_time_tasks_running = TasksRunning();

}  // namespace

TaskHandle::TaskHandle(std::function<void()> callable) : user_callable_(std::move(callable)) {
  CHECK(user_callable_);
}

void TaskHandle::Submit(const char* name, Executor* executor, std::function<void()> callable,
                        int64_t timeout_ms) {
  // Shared, so that a task that is dropped without running releases its handle.
  std::shared_ptr<TaskHandle> handle(new TaskHandle(std::move(callable)));
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  // A copy of the name: TaskGroup::Add passes on its caller's name, which Executor::Add copies.
  executor->Add(
      name, [handle, mode, task_name = std::string(name)] { handle->Run(mode, task_name); },
      timeout_ms);
}

void TaskHandle::Run(RpcRetryMode mode, const std::string& name) {
  ScopedRpcRetryMode retry_mode(mode, false);
  GaugeMetricWithStats& running = TasksRunning();
  running.Increment();
  try {
    user_callable_();
    running.DecrementBy(1);
  } catch (const TaskCanceledException&) {
    running.DecrementBy(1);
    LOG(ERROR) << "Task " << name << " was canceled";
  } catch (...) {
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  }
  user_callable_ = nullptr;
}

}  // namespace norvane
