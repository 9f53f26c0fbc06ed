// ScopedMutexRelease: lets a mutex that the calling thread holds go for a scope and takes it
// again when the scope ends, also by an exception. A section that holds the mutex marks its state
// in progress, lets the mutex go while it waits for a remote answer, and takes it again to
// publish the result. A null mutex makes the guard do nothing (for a caller that lets its mutex
// go only in some cases).
//
// Thread-safety: a guard belongs to the thread that made it, which holds the mutex when it makes
// the guard (the constructor's annotation says so to the compiler).

#ifndef NORVANE_SYNC_SCOPED_MUTEX_RELEASE_H_
#define NORVANE_SYNC_SCOPED_MUTEX_RELEASE_H_


#include "client/sync/mutex.h"

namespace norvane {

class SCOPED_CAPABILITY ScopedMutexRelease {
 public:
  explicit ScopedMutexRelease(Mutex* m,
                              LockSite where = LockSite::Here())
      RELEASE(m) NO_THREAD_SAFETY_ANALYSIS : mutex_(m),
                                             where_(where) {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  ~ScopedMutexRelease() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ != nullptr) mutex_->lock(where_);
  }
  ScopedMutexRelease(const ScopedMutexRelease&) = delete;
  ScopedMutexRelease& operator=(const ScopedMutexRelease&) = delete;

 private:
  Mutex* const mutex_;
  const LockSite where_;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_SCOPED_MUTEX_RELEASE_H_
