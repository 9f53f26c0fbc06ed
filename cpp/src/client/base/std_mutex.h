// StdMutex and StdMutexLock: std::mutex and its scoped guard as capabilities that the compiler's
// lock analysis knows (client/base/thread_annotations.h). For the folders below client/sync
// (base, log), which cannot use its lock types; everything above uses client/sync/mutex.h.
//
// Thread-safety: the lock itself; a guard belongs to the thread that made it.

#ifndef NORVANE_BASE_STD_MUTEX_H_
#define NORVANE_BASE_STD_MUTEX_H_

#include <mutex>

#include "client/base/thread_annotations.h"

namespace norvane {

class CAPABILITY("mutex") StdMutex {
 public:
  StdMutex() = default;
  StdMutex(const StdMutex&) = delete;
  StdMutex& operator=(const StdMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `m` locked for the whole scope.
class SCOPED_CAPABILITY StdMutexLock {
 public:
  explicit StdMutexLock(StdMutex* m) ACQUIRE(m) : mutex_(m) { mutex_->lock(); }
  ~StdMutexLock() RELEASE() { mutex_->unlock(); }
  StdMutexLock(const StdMutexLock&) = delete;
  StdMutexLock& operator=(const StdMutexLock&) = delete;

 private:
  StdMutex* const mutex_;
};

}  // namespace norvane

#endif  // NORVANE_BASE_STD_MUTEX_H_
