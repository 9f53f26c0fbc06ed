/*
 * Admits tasks to a pool by counting, under one mutex, how many hold each key. Add either reserves
 * a task's keys and dispatches it or puts it at the end of the waiting list. The function that
 * Dispatch gives the pool runs the task or its `expired`, then calls Finish, which frees the keys
 * and scans the list again: ending tasks drive the queue, with no thread of its own. Entries are
 * reserved under the mutex and dispatched after it is released.
 */
#include "client/tasks/keyed_executor.h"

#include <algorithm>
#include <utility>

#include "client/base/scope_guard.h"
#include "client/log/logging.h"

namespace norvane {

KeyedExecutor::KeyedExecutor(std::function<Executor*()> pool, int32_t per_key)
    : pool_(std::move(pool)), per_key_(per_key) {
  CHECK(per_key_ >= 1) << "per_key " << per_key_;
}

// `running_` counts a task from its reservation, so one that has left the list but not yet reached
// the pool still holds the destructor back.
KeyedExecutor::~KeyedExecutor() {
  MutexLock lock(&mutex_);
  while (running_ > 0 || !waiting_.empty()) idle_.Wait(&lock);
}

bool KeyedExecutor::Entry::Expired() const {
  // A task without `expired` never expires, whatever its deadline: nothing could run in its place.
  return expired != nullptr && DeadlineOrStopPassed(begin_deadline_ms);
}

void KeyedExecutor::Add(const char* name, std::vector<int64_t> keys, std::function<void()> task,
                        int64_t begin_deadline_ms, std::function<void()> expired) {
  std::sort(keys.begin(), keys.end());
  // Sorted for the binary_search below, and unique because ReserveUnmutexed counts every element:
  // {7, 7} would take two places of key 7.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Entry entry{name, std::move(keys), std::move(task), begin_deadline_ms, std::move(expired)};
  std::vector<Entry> gone;
  // Runs on both ways out, the early return included, once the inner block has released the mutex.
  const ScopeGuard dispatch_gone([this, &gone] {
    for (Entry& expired_entry : gone) Dispatch(std::move(expired_entry));
  });
  {
    MutexLock lock(&mutex_);
    TakeExpiredUnmutexed(&gone);
    // Behind a task that waits for one of its keys, a new task waits too: tasks of a key begin
    // in the order they came.
    bool behind = false;
    for (const Entry& waiting : waiting_) {
      for (const int64_t key : entry.keys) {
        if (std::binary_search(waiting.keys.begin(), waiting.keys.end(), key)) behind = true;
      }
      if (behind) break;
    }
    if (behind || !FitsUnmutexed(entry.keys)) {
      waiting_.push_back(std::move(entry));
      return;
    }
    ReserveUnmutexed(entry.keys);
  }
  Dispatch(std::move(entry));
}

void KeyedExecutor::ExpireWaiting() {
  std::vector<Entry> gone;
  {
    MutexLock lock(&mutex_);
    TakeExpiredUnmutexed(&gone);
  }
  for (Entry& entry : gone) Dispatch(std::move(entry));
}

void KeyedExecutor::TakeExpiredUnmutexed(std::vector<Entry>* out) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!it->Expired()) {
      ++it;
      continue;
    }
    // It will not run: it holds none of its keys, and the tasks behind it may go on.
    it->keys.clear();
    // With no keys left this only raises `running_`: the destructor waits for `expired` too, and
    // the Finish that follows it tries the tasks that stood behind this one.
    ReserveUnmutexed(it->keys);
    out->push_back(std::move(*it));
    it = waiting_.erase(it);
  }
}

int32_t KeyedExecutor::waiting() {
  MutexLock lock(&mutex_);
  return static_cast<int32_t>(waiting_.size());
}

int32_t KeyedExecutor::running() {
  MutexLock lock(&mutex_);
  return running_;
}

bool KeyedExecutor::FitsUnmutexed(const std::vector<int64_t>& keys) {
  for (const int64_t key : keys) {
    const auto found = running_by_key_.find(key);
    if (found != running_by_key_.end() && found->second >= per_key_) return false;
  }
  return true;
}

void KeyedExecutor::ReserveUnmutexed(const std::vector<int64_t>& keys) {
  for (const int64_t key : keys) ++running_by_key_[key];
  ++running_;
}

void KeyedExecutor::Dispatch(Entry entry) {
  pool_()->Add(
      entry.name,
      [this, keys = std::move(entry.keys), task = std::move(entry.task),
       begin_deadline_ms = entry.begin_deadline_ms, expired = std::move(entry.expired)] {
        // Its turn came after its deadline to begin: it does not begin.
        if (expired != nullptr && DeadlineOrStopPassed(begin_deadline_ms)) {
          expired();
        } else {
          task();
        }
        Finish(keys);
      },
      -1);
}

void KeyedExecutor::Finish(const std::vector<int64_t>& keys) {
  std::vector<Entry> fit;
  {
    MutexLock lock(&mutex_);
    for (const int64_t key : keys) {
      const auto found = running_by_key_.find(key);
      if (found != running_by_key_.end() && --found->second <= 0) running_by_key_.erase(found);
    }
    --running_;
    TakeExpiredUnmutexed(&fit);
    // The waiting tasks in their order; a key that one of them still waits for holds back the
    // later tasks of that key.
    std::vector<int64_t> held_back;
    // With `per_key` 1, {1} running and {1, 2}, {2} waiting, the end of another {2} starts
    // nothing: {1, 2} still lacks key 1 and holds back key 2, or later tasks of key 2 could
    // overtake it forever.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const bool behind = std::any_of(it->keys.begin(), it->keys.end(), [&](int64_t key) {
        return std::find(held_back.begin(), held_back.end(), key) != held_back.end();
      });
      if (!behind && FitsUnmutexed(it->keys)) {
        // Reserved at once, so that the next entry of this scan is checked against the new counts.
        ReserveUnmutexed(it->keys);
        fit.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        held_back.insert(held_back.end(), it->keys.begin(), it->keys.end());
        ++it;
      }
    }
    // Whatever the scan took is already counted, so at zero `fit` is empty and the loop below
    // touches no member while the destructor goes on.
    if (running_ == 0 && waiting_.empty()) idle_.NotifyAll();
  }
  for (Entry& entry : fit) Dispatch(std::move(entry));
}

}  // namespace norvane
