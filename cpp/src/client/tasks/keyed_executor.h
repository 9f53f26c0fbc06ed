// KeyedExecutor: runs tasks on a pool, at most `per_key` at once of the tasks that name a key,
// for each key. A task names the keys its work may wait on (the storage devices an open file's
// close writes to): while `per_key` tasks of one key run, the next task that names it waits here,
// in the order it came, without a thread of the pool, and tasks that name other keys (or none)
// go on to the pool. With a per-key limit below the pool's size, one key whose work hangs (a
// device that holds its answers) holds at most that many of the pool's threads: the work of
// other keys never queues behind it.
//
// A task runs once it fits: each of its keys below the limit. Tasks that wait are tried again
// in their order whenever a task ends; a task of several keys waits until all fit at once.
//
// A task may have a deadline to begin (the deadline of the request that handed it over) and a
// function that runs in its place once that deadline or the client's stop has passed before the
// task began (`expired`): on the pool, without its keys, taken out of the queue whenever a task
// is added or ends or ExpireWaiting is called, or at its turn. A task that waits for a key whose
// tasks hang thus ends with its requester's time instead of when the key frees.
//
// Thread-safety: every operation may be called from any thread, tasks included. A task's
// function is let go of on the pool's threads or, for a task that waits, on the thread whose
// task ended; values whose release must happen on the task's thread travel in a HandedOver.

#ifndef NORVANE_TASKS_KEYED_EXECUTOR_H_
#define NORVANE_TASKS_KEYED_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include "client/sync/deadline.h"
#include "client/sync/mutex.h"
#include "client/threads/executor.h"

namespace norvane {

class KeyedExecutor {
 public:
  // The pool each task is handed to when it fits, asked anew for each task (a process-wide pool
  // may have been ended and made again). REQUIRES: `per_key` >= 1.
  KeyedExecutor(std::function<Executor*()> pool, int32_t per_key);
  // Waits until no task runs or waits.
  ~KeyedExecutor();
  KeyedExecutor(const KeyedExecutor&) = delete;
  KeyedExecutor& operator=(const KeyedExecutor&) = delete;

  // Queues `task` under `name` (a literal), for the keys `keys` (duplicates count once; none:
  // only the pool's threads limit it). With `expired`, that runs instead of `task` once
  // `begin_deadline_ms` (kNoDeadline: none) or the client's stop passed before `task` began;
  // without it the task waits for its turn with no time-out.
  void Add(const char* name, std::vector<int64_t> keys, std::function<void()> task,
           int64_t begin_deadline_ms = kNoDeadline, std::function<void()> expired = nullptr)
      EXCLUDES(mutex_);
  // Hands the waiting tasks whose deadline to begin has passed to the pool, to run `expired`
  // (a requester that stops waiting calls it, so that its task ends without the key's turn).
  void ExpireWaiting() EXCLUDES(mutex_);

  // The tasks that wait for a key now, and those handed to the pool and not ended.
  int32_t waiting() EXCLUDES(mutex_);
  int32_t running() EXCLUDES(mutex_);

 private:
  struct Entry {
    const char* name = nullptr;
    std::vector<int64_t> keys;
    std::function<void()> task;
    int64_t begin_deadline_ms = kNoDeadline;
    std::function<void()> expired;
    // Its deadline to begin (or the stop) has passed: only `expired` may run.
    bool Expired() const;
  };

  bool FitsUnmutexed(const std::vector<int64_t>& keys) REQUIRES(mutex_);
  void ReserveUnmutexed(const std::vector<int64_t>& keys) REQUIRES(mutex_);
  // Moves the waiting tasks that expired to `out`, reserved without their keys.
  void TakeExpiredUnmutexed(std::vector<Entry>* out) REQUIRES(mutex_);
  // Hands a task that fits (its keys reserved) to the pool.
  void Dispatch(Entry entry) EXCLUDES(mutex_);
  // A task of `keys` ended: frees its keys and hands on the waiting tasks that fit now.
  void Finish(const std::vector<int64_t>& keys) EXCLUDES(mutex_);

  const std::function<Executor*()> pool_;
  const int32_t per_key_;
  Mutex mutex_;
  // Per key, its tasks on the pool; keys at zero are removed.
  std::map<int64_t, int32_t> running_by_key_ GUARDED_BY(mutex_);
  std::list<Entry> waiting_ GUARDED_BY(mutex_);
  int32_t running_ GUARDED_BY(mutex_) = 0;
  ConditionVariable idle_;
};

}  // namespace norvane

#endif  // NORVANE_TASKS_KEYED_EXECUTOR_H_
