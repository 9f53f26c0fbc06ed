// ThreadPoolExecutor: a named pool of a fixed number of worker threads serving one first-in,
// first-out queue of tasks.
//
// Each task runs under a watchdog: a task that returns after more than its time-out costs its
// worker, which logs, hands its slot to a fresh thread and ends (the task itself is never
// interrupted; one that never returns keeps its worker). The pool counts its tasks in the metrics
// "/executor/in_queue", "/executor/running", "/executor/available" and
// "/executor/respawned_workers" (one row per pool name) and in the histograms
// "/threadpool/<name>/task_queue_time" and "/threadpool/<name>/task_execution_time". Live pools
// are listed on the "/pools" page (client/threads/thread_pool_status_page.h).
//
// A pool name is part of metric names: it must not contain "-", and no two live pools may share
// it (both end the process). Workers are named "N-tp-" + name + index, the name cut so that the
// thread name has at most 15 characters.
//
// Lifecycle: with auto_start_stop (the short constructors) the workers start in the constructor
// and the destructor shuts the pool down; otherwise the owner calls Start() and Shutdown(). After
// Shutdown() begins no task may be added (fatal); the workers still run every queued task.
//
// Deriving: a class that overrides OnWorkerStart/OnWorkerExit constructs the base without
// auto_start_stop, calls Start() at the end of its own constructor and Shutdown() in its
// destructor, so that no worker calls a hook of a partly built or destroyed object.
//
// Thread-safety: every public operation may be called from any thread. Lock order: the queue lock
// before the thread-list lock; metric updates happen outside both.

#ifndef NORVANE_THREADS_THREAD_POOL_EXECUTOR_H_
#define NORVANE_THREADS_THREAD_POOL_EXECUTOR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/threads/executor.h"
#include "client/sync/mutex.h"

namespace norvane {

class LatencyHistogramMetric;
class Watchdog;

class ThreadPoolExecutor : public Executor {
 public:
  // A queued or running task.
  struct Task {
    std::string name;
    // Monotonic time when Add was called.
    int64_t queued_at_ns = 0;
    // Monotonic time when a worker took it; 0 while queued.
    int64_t started_at_ns = 0;
    // The worker that runs it; -1 while queued.
    int32_t thread_index = -1;
    // The effective time-out; 0 means none.
    int64_t timeout_ms = 0;
    // Empty in the pool's descriptions of its tasks (GetTasks).
    std::function<void()> function;
  };

  // Runs a worker body and returns the thread that runs it.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  // A default task time-out of 60000 ms, no affinity reset, plain threads, auto_start_stop.
  ThreadPoolExecutor(const std::string& name, int threads);
  ThreadPoolExecutor(const std::string& name, int threads, int64_t task_timeout_ms);
  // `reset_cpu_affinity`: workers may run on every online CPU. `thread_factory` may be empty.
  ThreadPoolExecutor(const std::string& name, int threads, int64_t task_timeout_ms,
                     bool reset_cpu_affinity, ThreadFactory thread_factory, bool auto_start_stop);
  // With auto_start_stop shuts the pool down (running the queued tasks); otherwise
  // REQUIRES: Shutdown() or RequestShutdown() was called (fatal otherwise).
  ~ThreadPoolExecutor() override;
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  // REQUIRES: Shutdown() has not begun (fatal otherwise).
  void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) override;

  // Creates the workers. Called once. A thread that cannot be created (after 10 attempts when the
  // system says to try again) is logged; the pool is then shut down and the error rethrown.
  void Start();
  // Stops accepting tasks, lets the workers run the queued ones, joins them and leaves the "/pools"
  // page. Idempotent.
  void Shutdown();
  // Blocks until the queue is empty and every worker is idle.
  void WaitUntilIdle();
  // Blocks until every worker has left because of shutdown, or `timeout_s` seconds of wall-clock
  // time have passed.
  void WaitForWorkersToExit(int64_t timeout_s);
  // Stops accepting tasks and wakes the workers without joining them.
  void RequestShutdown();
  bool IsShutdown();
  size_t GetQueueSize();
  std::string name() const { return name_; }
  // The running tasks in worker order, then the queued ones from the front, without their
  // callables.
  std::vector<Task> GetTasks();

 protected:
  // Run by each worker started by Start(), first and last on its thread. The base names the
  // thread, widens its CPU affinity when asked and counts it in "/executor/available".
  virtual void OnWorkerStart(int index);
  virtual void OnWorkerExit();

 private:
  // How a worker whose task overran left its slot.
  enum class Replacement {
    kNone,      // no new thread could be started: the worker keeps its slot
    kDetached,  // the worker was detached; a new thread holds its slot
    kJoined,    // Shutdown() is joining the worker; a new thread holds its slot
  };

  std::thread CreateWorker(int index);
  void WorkerMain(int index);
  void ReplacementMain(int index);
  // The worker loop. Returns whether this thread was detached (replaced).
  bool RunTaskAndNotifyNext(int index);
  // The idle worker the caller must wake (after unlocking), or -1: the worker that became idle
  // last, when a task waits, a worker waits for work and no wake-up is on its way yet, which it
  // then marks as on its way.
  int32_t TakeWakeUpUnmutexed() REQUIRES(queue_mutex_);
  // Wakes worker `index` taken by TakeWakeUpUnmutexed; -1 does nothing.
  void WakeWorker(int32_t index);
  Replacement HandleTaskTimeout(const Task& task, int index, Watchdog* watchdog);
  Replacement ReplaceWorker(int index);
  // Counts a detached worker out; its last touch of the pool.
  void DetachedWorkerDone();
  // Joins every worker (also those started meanwhile as replacements) and waits for detached
  // workers to finish.
  void JoinWorkers();

  Mutex threads_mutex_;
  std::vector<std::thread> workers_ GUARDED_BY(threads_mutex_);
  int32_t detached_workers_ GUARDED_BY(threads_mutex_) = 0;
  ConditionVariable detached_done_;                  // with threads_mutex_
  const std::string name_;
  const std::array<std::string, 1> metric_key_;
  const int32_t thread_count_;
  const bool reset_cpu_affinity_;
  const int64_t default_task_timeout_ms_;
  const bool auto_start_stop_;
  const ThreadFactory thread_factory_;

  Mutex queue_mutex_;
  std::deque<Task> queue_ GUARDED_BY(queue_mutex_);
  // One slot per worker: the description of the task it runs (thread_index -1 while it runs
  // none), without the callable, which only the worker holds.
  std::vector<Task> running_ GUARDED_BY(queue_mutex_);
  bool shutdown_called_ GUARDED_BY(queue_mutex_) = false;
  int32_t idle_count_ GUARDED_BY(queue_mutex_) = 0;
  // The workers waiting for work, the one that began to wait last at the back. A task wakes the
  // worker that went idle last, so that a pool with more threads than the load needs keeps
  // serving from the same few threads while the others sleep: their stacks and their share of
  // the allocator's per-thread caches stay cold instead of every thread of a large pool (the
  // prefetch pool has 192) touching memory in turn, and the thread that runs next is the one
  // whose caches are warm.
  std::vector<int32_t> waiting_workers_ GUARDED_BY(queue_mutex_);
  // Per worker index: it was taken off waiting_workers_ to run a task and has not woken yet.
  std::vector<char> woken_ GUARDED_BY(queue_mutex_);
  // Per worker index, the signal it waits on (with queue_mutex_).
  std::unique_ptr<ConditionVariable[]> work_signals_;
  // A worker was signalled and has not woken yet. At most one wake-up is on its way: the woken
  // worker wakes the next one while tasks remain. A burst of Add calls then costs one signal,
  // not one each: a signal that follows another before the first woken thread has run waits
  // for that thread to be scheduled, which would hold the adding thread (an RPC connection's
  // reader, an NFS worker) for as long.
  bool wake_up_pending_ GUARDED_BY(queue_mutex_) = false;
  int32_t exited_count_ GUARDED_BY(queue_mutex_) = 0;
  // Workers past OnWorkerStart.
  int32_t started_count_ GUARDED_BY(queue_mutex_) = 0;
  ConditionVariable started_signal_;
  ConditionVariable idle_signal_;
  ConditionVariable exit_signal_;

  std::unique_ptr<LatencyHistogramMetric> queue_time_;
  std::unique_ptr<LatencyHistogramMetric> execution_time_;
};

// A process-wide pool made on first use by `make` and ended by Shutdown(); the next use after a
// Shutdown() makes a new pool. Get() is cheap (one atomic load once the pool exists) and safe from
// any thread. Destroying the holder shuts its pool down.
class ProcessWidePool {
 public:
  using Factory = std::function<std::unique_ptr<ThreadPoolExecutor>()>;

  explicit ProcessWidePool(Factory make);
  ~ProcessWidePool();
  ProcessWidePool(const ProcessWidePool&) = delete;
  ProcessWidePool& operator=(const ProcessWidePool&) = delete;

  ThreadPoolExecutor* Get();
  // Runs the queued tasks, joins the workers and destroys the pool; does nothing without one.
  // REQUIRES: no other thread adds tasks to the pool meanwhile or keeps a pointer to it beyond.
  void Shutdown();

 private:
  const Factory make_;
  Mutex mutex_;
  std::unique_ptr<ThreadPoolExecutor> pool_ GUARDED_BY(mutex_);
  std::atomic<ThreadPoolExecutor*> current_{nullptr};
};

// The process's default pool "default" (size "threads.default", task time-out 60000 ms), created
// on first use and shut down at process exit or by ShutdownDefaultThreadPool().
ThreadPoolExecutor* GetDefaultThreadPool();
// The default executor: the default pool.
Executor* GetDefaultExecutor();
// Ends the default pool's workers after its queued tasks; the next use starts a new pool.
// REQUIRES: nothing uses the default pool meanwhile.
void ShutdownDefaultThreadPool();

}  // namespace norvane

#endif  // NORVANE_THREADS_THREAD_POOL_EXECUTOR_H_
