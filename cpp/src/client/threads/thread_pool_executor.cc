// Built on its own, not in a unity batch: its metrics
// helpers share their names with those of the other executors.

#include "client/threads/thread_pool_executor.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include "client/base/alternate_signal_stack.h"
#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/scope_guard.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric.h"
#include "client/threads/request_deadline.h"
#include "client/threads/system.h"
#include "client/threads/thread_pool_status_page.h"
#include "client/log/logging.h"
#include "client/threads/watchdog.h"

namespace norvane {
namespace {

GlobalConstant<int> defaultExecutorThreads("threads.default", 24,
                                           "Number of threads for the default executor", 1,
                                           kConstantMostThreads);

constexpr int64_t kDefaultTaskTimeoutMs = 60000;
// Attempts to create one worker while the system says to try again.
constexpr int kThreadCreationAttempts = 10;

using PoolGauge = GaugeMapMetric<std::string, 1>;

// The gauges of every pool, one row per pool name. Never destroyed, so that workers that end
// during process exit can still count.
struct ExecutorMetrics {
  PoolGauge in_queue{"/executor/in_queue", "Number of tasks waiting in queue.", kUnitNone,
                     {"pool"}};
  PoolGauge running{"/executor/running", "Number of tasks running.", kUnitNone, {"pool"}};
  PoolGauge available{"/executor/available", "Number of executors available.", kUnitNone,
                      {"pool"}};
  PoolGauge respawned_workers{
      "/executor/respawned_workers",
      "Number of executors that had to be respawned because of stuck tasks.", kUnitNone, {"pool"}};
};

ExecutorMetrics& Metrics() {
  static ExecutorMetrics* const metrics = new ExecutorMetrics();
  return *metrics;
}

// Registers the gauges when the library is loaded.
[[maybe_unused]] ExecutorMetrics& g_load_time_metrics = Metrics();

// A task's description without its callable, so that no one but the worker that runs it holds a
// copy of what the task took along (its last reference would die wherever that copy goes).
ThreadPoolExecutor::Task Snapshot(const ThreadPoolExecutor::Task& task) {
  return ThreadPoolExecutor::Task{task.name, task.queued_at_ns, task.started_at_ns,
                                  task.thread_index, task.timeout_ms, nullptr};
}

}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int threads)
    : ThreadPoolExecutor(name, threads, kDefaultTaskTimeoutMs) {}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int threads,
                                       int64_t task_timeout_ms)
    : ThreadPoolExecutor(name, threads, task_timeout_ms, false, nullptr, true) {}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int threads,
                                       int64_t task_timeout_ms, bool reset_cpu_affinity,
                                       ThreadFactory thread_factory, bool auto_start_stop)
    : name_(name),
      metric_key_{name},
      thread_count_(threads),
      reset_cpu_affinity_(reset_cpu_affinity),
      default_task_timeout_ms_(task_timeout_ms),
      auto_start_stop_(auto_start_stop),
      thread_factory_(std::move(thread_factory)),
      running_(threads),
      woken_(threads, 0),
      work_signals_(std::make_unique<ConditionVariable[]>(threads)),
      queue_time_(std::make_unique<LatencyHistogramMetric>(
          "/threadpool/" + name + "/task_queue_time", "Time a task was on the queue.")),
      execution_time_(std::make_unique<LatencyHistogramMetric>(
          "/threadpool/" + name + "/task_execution_time",
          "Execution times of tasks in this threadpool.")) {
  waiting_workers_.reserve(threads);
  if (auto_start_stop_) {
    Start();
  }
  // Makes the pool's rows exist, with 0.
  Metrics().running.IncrementBy(metric_key_, 1);
  Metrics().running.IncrementBy(metric_key_, -1);
  Metrics().in_queue.IncrementBy(metric_key_, 1);
  Metrics().in_queue.IncrementBy(metric_key_, -1);
  ThreadPoolStatusPage::GetInstance()->Register(this);
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  int running = 0;
  size_t queued = 0;
  {
    MutexLock lock(&queue_mutex_);
    for (const Task& task : running_) {
      if (task.thread_index >= 0) {
        ++running;
      }
    }
    queued = queue_.size();
  }
  const bool busy = running > 0 || queued > 0;
  if (busy) {
    LOG(WARNING) << "Shutting down busy executor " << name_ << " with " << running
                 << " running and " << queued << " queued tasks.";
  }
  if (auto_start_stop_) {
    Shutdown();
  } else {
    {
      MutexLock lock(&queue_mutex_);
      CHECK(shutdown_called_) << "Executor " << name_
                              << " was not shut down. Call Shutdown() or configure auto_start_stop";
    }
    // After RequestShutdown() alone the workers may still run: wait for them, and leave the page,
    // so that nothing refers to the pool once it is gone.
    JoinWorkers();
    ThreadPoolStatusPage::GetInstance()->Unregister(this);
  }
  if (busy) {
    LOG(WARNING) << "Executor " << name_ << " shutdown complete";
  }
}

void ThreadPoolExecutor::Add(const char* name, const std::function<void()>& task,
                             int64_t timeout_ms) {
  const int64_t queued_at_ns = GetClock()->GetSteadyTimeNs();
  int32_t wake = -1;
  {
    MutexLock lock(&queue_mutex_);
    CHECK(!shutdown_called_) << "Executor " << name_
                             << " is already being destructed. Construction order must be fixed!";
    int64_t effective_timeout_ms = timeout_ms;
    if (timeout_ms == 0) {
      effective_timeout_ms = default_task_timeout_ms_;
    } else if (timeout_ms == -1) {
      effective_timeout_ms = 0;
    }
    queue_.push_back(Task{name, queued_at_ns, 0, -1, effective_timeout_ms, task});
    wake = TakeWakeUpUnmutexed();
  }
  // Signalled with the queue's mutex free: a worker woken while this thread still held it would
  // only wait for it again (on a busy core, a switch there and back for every task).
  WakeWorker(wake);
  Metrics().in_queue.IncrementBy(metric_key_, 1);
}

void ThreadPoolExecutor::Start() {
  try {
    MutexLock queue_lock(&queue_mutex_);
    MutexLock threads_lock(&threads_mutex_);
    CHECK(workers_.empty()) << "Executor " << name_ << " was started twice";
    workers_.reserve(thread_count_);
    for (int i = 0; i < thread_count_; ++i) {
      workers_.push_back(CreateWorker(i));
    }
  } catch (const std::exception&) {
    Shutdown();
    throw;
  }
  // Returns once every worker has run its start hook: a pool started shortly before the process
  // ends must not have workers still starting (and reading process-wide metrics and constants)
  // while the process's static objects are destroyed.
  MutexLock lock(&queue_mutex_);
  while (started_count_ < thread_count_) {
    started_signal_.Wait(&lock);
  }
}

std::thread ThreadPoolExecutor::CreateWorker(int index) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::function<void()> body = [this, index] { WorkerMain(index); };
      return thread_factory_ ? thread_factory_(std::move(body)) : std::thread(std::move(body));
    } catch (const std::exception& e) {
      const auto* system_error = dynamic_cast<const std::system_error*>(&e);
      if (system_error != nullptr &&
          system_error->code() == std::errc::resource_unavailable_try_again &&
          attempt < kThreadCreationAttempts) {
        continue;
      }
      LOG(ERROR) << "Failed to start thread " << index + 1 << "/" << thread_count_
                 << " for threadpool " << name_ << ", tried " << attempt << " times: " << e.what()
                 << ". The resource limit probably prohibits creating another thread. On "
                    "Linux/Apple this can be done with setting proper limmits, e.g. ulimit -u";
      throw;
    }
  }
}

void ThreadPoolExecutor::WorkerMain(int index) {
  // No request waits for a pool's worker as such: it runs as work handed to the background, bound
  // by the client's stop, for its whole life (its tasks, its hooks and the release of its finished
  // tasks' copies); a task group's task takes its creator's bound over this.
  const ScopedClientThread client_thread("a worker of a thread pool");
  const ScopedBackgroundWork background("a worker of a thread pool");
  OnWorkerStart(index);
  {
    MutexLock lock(&queue_mutex_);
    ++started_count_;
    started_signal_.NotifyAll();
  }
  const bool detached = RunTaskAndNotifyNext(index);
  OnWorkerExit();
  if (detached) {
    DetachedWorkerDone();
  }
}

void ThreadPoolExecutor::ReplacementMain(int index) {
  const ScopedClientThread client_thread("a worker of a thread pool");
  const ScopedBackgroundWork background("a worker of a thread pool");
  EnsureAlternateSignalStack();
  if (RunTaskAndNotifyNext(index)) {
    DetachedWorkerDone();
  }
}

void ThreadPoolExecutor::OnWorkerStart(int index) {
  EnsureAlternateSignalStack();
  Metrics().available.IncrementBy(metric_key_, 1);
  MaybeSetThreadName("N-tp-", name_, std::to_string(index));
  if (reset_cpu_affinity_) {
    ResetCpuAffinity();
  }
}

void ThreadPoolExecutor::OnWorkerExit() {
  Metrics().available.IncrementBy(metric_key_, -1);
}

int32_t ThreadPoolExecutor::TakeWakeUpUnmutexed() {
  if (wake_up_pending_ || queue_.empty() || waiting_workers_.empty()) return -1;
  wake_up_pending_ = true;
  const int32_t index = waiting_workers_.back();
  waiting_workers_.pop_back();
  woken_[index] = 1;
  return index;
}

void ThreadPoolExecutor::WakeWorker(int32_t index) {
  // A worker that has already woken (it found its mark without this signal) and waits again
  // takes the late signal as a spurious wake-up and waits on.
  if (index >= 0) work_signals_[index].NotifyOne();
}

bool ThreadPoolExecutor::RunTaskAndNotifyNext(int index) {
  ExecutorMetrics& metrics = Metrics();
  Watchdog watchdog;
  while (true) {
    // The task, its callable the one copy the pool keeps, is destroyed at the end of the turn,
    // outside the queue lock (its callable may hold objects whose destructors use this pool) and
    // before the worker counts itself idle: an idle worker keeps nothing of the work it ran.
    Task task;
    int32_t wake_next = -1;
    {
      MutexLock lock(&queue_mutex_);
      running_[index] = Task();
      ++idle_count_;
      if (idle_count_ == thread_count_ && queue_.empty()) {
        idle_signal_.NotifyAll();
      }
      while (queue_.empty()) {
        if (shutdown_called_) {
          ++exited_count_;
          exit_signal_.NotifyAll();
          return false;
        }
        waiting_workers_.push_back(index);
        while (!woken_[index] && !shutdown_called_) {
          work_signals_[index].Wait(&lock);
        }
        if (woken_[index]) {
          // The wake-up on its way was this worker's: the next one may be sent.
          woken_[index] = 0;
          wake_up_pending_ = false;
        } else {
          // Woken by the shutdown: no longer waiting for a task.
          waiting_workers_.erase(
              std::find(waiting_workers_.begin(), waiting_workers_.end(), index));
        }
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      task.started_at_ns = GetClock()->GetSteadyTimeNs();
      task.thread_index = index;
      // Its description only: the callable stays with this worker.
      running_[index] = Snapshot(task);
      --idle_count_;
      wake_next = TakeWakeUpUnmutexed();
    }
    WakeWorker(wake_next);

    const int64_t queued_ns = task.started_at_ns - task.queued_at_ns;
    if (queued_ns >= 0) {
      queue_time_->Add(queued_ns, 1);
    }
    metrics.available.IncrementBy(metric_key_, -1);
    metrics.in_queue.IncrementBy(metric_key_, -1);
    metrics.running.IncrementBy(metric_key_, 1);
    ScopeGuard task_guard([this, &metrics] {
      metrics.running.IncrementBy(metric_key_, -1);
      metrics.available.IncrementBy(metric_key_, 1);
    });

    Replacement replacement = Replacement::kNone;
    watchdog.Start(task.timeout_ms, [this, &task, index, &watchdog, &replacement] {
      replacement = HandleTaskTimeout(task, index, &watchdog);
    });
    CHECK(task.function);
    task.function();
    const int64_t now_ns = GetClock()->GetSteadyTimeNs();
    if (now_ns >= task.started_at_ns) {
      execution_time_->Add(now_ns - task.started_at_ns, 1);
    }
    try {
      watchdog.Stop();
    } catch (const WatchdogException& e) {
      if (replacement == Replacement::kNone) {
        continue;  // nothing took the slot: keep serving
      }
      LOG(ERROR) << "Task " << task.name << " finished after "
                 << FormatDurationMilliseconds(GetClock()->GetSteadyCoarseTimeMs() - e.start_ms())
                 << " timeout was " << FormatDurationMilliseconds(e.timeout_ms())
                 << ". Thread was already replaced. Stopping now.";
      return replacement == Replacement::kDetached;
    }
  }
}

ThreadPoolExecutor::Replacement ThreadPoolExecutor::HandleTaskTimeout(const Task& task, int index,
                                                                      Watchdog* watchdog) {
  LOG(ERROR) << "Task " << task.name << " in ThreadPool " << name_ << " thread number " << index
             << "/" << thread_count_ << " timed out, timeout is "
             << FormatDurationMilliseconds(watchdog->GetTimeoutMs()) << " runtime already "
             << FormatDurationMilliseconds(watchdog->GetElapsedMs())
             << ". Replacing thread now.";
  return ReplaceWorker(index);
}

ThreadPoolExecutor::Replacement ThreadPoolExecutor::ReplaceWorker(int index) {
  MutexLock lock(&threads_mutex_);
  Metrics().respawned_workers.IncrementBy(metric_key_, 1);
  std::thread replacement;
  try {
    replacement = std::thread([this, index] { ReplacementMain(index); });
  } catch (const std::system_error& e) {
    Metrics().respawned_workers.IncrementBy(metric_key_, -1);
    LOG(ERROR) << "Could not start a replacement thread in pool " << name_ << ": " << e.what();
    return Replacement::kNone;
  }
  std::thread& slot = workers_[index];
  Replacement result = Replacement::kJoined;
  if (slot.joinable()) {
    // Only this worker places threads into its slot, and Shutdown() takes a thread out of its
    // slot before joining it.
    CHECK(slot.get_id() == std::this_thread::get_id());
    slot.detach();
    ++detached_workers_;
    result = Replacement::kDetached;
  }
  slot = std::move(replacement);
  return result;
}

void ThreadPoolExecutor::DetachedWorkerDone() {
  MutexLock lock(&threads_mutex_);
  --detached_workers_;
  detached_done_.NotifyAll();
}

void ThreadPoolExecutor::JoinWorkers() {
  while (true) {
    std::thread worker;
    {
      MutexLock lock(&threads_mutex_);
      for (std::thread& slot : workers_) {
        if (slot.joinable()) {
          worker = std::move(slot);
          break;
        }
      }
      if (!worker.joinable()) {
        while (detached_workers_ > 0) {
          detached_done_.Wait(&lock);
        }
        return;
      }
    }
    // Joined outside the lock: a worker whose task overran takes the lock to hand its slot over.
    try {
      worker.join();
    } catch (const std::system_error& e) {
      LOG(ERROR) << "Could not join thread in pool " << name_ << ": " << e.what();
      worker.detach();
    }
  }
}

void ThreadPoolExecutor::Shutdown() {
  RequestShutdown();
  JoinWorkers();
  ThreadPoolStatusPage::GetInstance()->Unregister(this);
}

void ThreadPoolExecutor::RequestShutdown() {
  MutexLock lock(&queue_mutex_);
  shutdown_called_ = true;
  for (int32_t index = 0; index < thread_count_; ++index) {
    work_signals_[index].NotifyAll();
  }
}

void ThreadPoolExecutor::WaitUntilIdle() {
  MutexLock lock(&queue_mutex_);
  while (!queue_.empty() || idle_count_ != thread_count_) {
    idle_signal_.Wait(&lock);
  }
}

void ThreadPoolExecutor::WaitForWorkersToExit(int64_t timeout_s) {
  const int64_t deadline_s = GetClock()->GetSystemCoarseTimeS() + timeout_s;
  MutexLock lock(&queue_mutex_);
  while (exited_count_ < thread_count_ && GetClock()->GetSystemCoarseTimeS() < deadline_s) {
    exit_signal_.WaitForMilliseconds(&lock, timeout_s * 1000);
  }
}

bool ThreadPoolExecutor::IsShutdown() {
  MutexLock lock(&queue_mutex_);
  return shutdown_called_;
}

size_t ThreadPoolExecutor::GetQueueSize() {
  MutexLock lock(&queue_mutex_);
  return queue_.size();
}

std::vector<ThreadPoolExecutor::Task> ThreadPoolExecutor::GetTasks() {
  std::vector<Task> tasks;
  MutexLock lock(&queue_mutex_);
  for (const Task& task : running_) {
    if (task.thread_index >= 0) {
      tasks.push_back(task);
    }
  }
  for (const Task& task : queue_) tasks.push_back(Snapshot(task));
  return tasks;
}

ProcessWidePool::ProcessWidePool(Factory make) : make_(std::move(make)) {}

ProcessWidePool::~ProcessWidePool() { Shutdown(); }

ThreadPoolExecutor* ProcessWidePool::Get() {
  ThreadPoolExecutor* pool = current_.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  MutexLock lock(&mutex_);
  if (pool_ == nullptr) {
    pool_ = make_();
    current_.store(pool_.get(), std::memory_order_release);
  }
  return pool_.get();
}

void ProcessWidePool::Shutdown() {
  std::unique_ptr<ThreadPoolExecutor> ending;
  {
    MutexLock lock(&mutex_);
    current_.store(nullptr, std::memory_order_release);
    ending = std::move(pool_);
  }
  // Outside the lock: a task that still runs may look the pool up.
  if (ending != nullptr) ending->Shutdown();
}

namespace {

ProcessWidePool& DefaultPool() {
  static ProcessWidePool pool([] {
    return std::make_unique<ThreadPoolExecutor>("default", defaultExecutorThreads.Get(),
                                                kDefaultTaskTimeoutMs);
  });
  return pool;
}

}  // namespace

ThreadPoolExecutor* GetDefaultThreadPool() { return DefaultPool().Get(); }

Executor* GetDefaultExecutor() { return GetDefaultThreadPool(); }

void ShutdownDefaultThreadPool() { DefaultPool().Shutdown(); }

}  // namespace norvane
