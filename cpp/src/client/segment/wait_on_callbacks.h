// WaitOnCallbacks: joins the asynchronous pieces of one operation. Every piece holds a shared
// reference and appends its result; when the last reference goes away the completion runs once
// with every result, on the thread that let go last.
//
// Thread-safety: Append from any thread; the list sits under the waiter's mutex and the reference
// count is the shared pointer's.

#ifndef NORVANE_SEGMENT_WAIT_ON_CALLBACKS_H_
#define NORVANE_SEGMENT_WAIT_ON_CALLBACKS_H_

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/sync/mutex.h"

namespace norvane {

template <typename T>
class WaitOnCallbacks {
 public:
  using Completion = std::function<void(const std::vector<T>&)>;

  // A waiter whose completion runs when the last copy of the returned pointer goes away.
  static std::shared_ptr<WaitOnCallbacks> Create(Completion completion) {
    return std::shared_ptr<WaitOnCallbacks>(new WaitOnCallbacks(std::move(completion)));
  }

  ~WaitOnCallbacks() { completion_(results_); }
  WaitOnCallbacks(const WaitOnCallbacks&) = delete;
  WaitOnCallbacks& operator=(const WaitOnCallbacks&) = delete;

  void Append(T result) {
    MutexLock lock(&mutex_);
    results_.push_back(std::move(result));
  }

 private:
  explicit WaitOnCallbacks(Completion completion) : completion_(std::move(completion)) {}

  Completion completion_;
  Mutex mutex_;
  std::vector<T> results_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_WAIT_ON_CALLBACKS_H_
