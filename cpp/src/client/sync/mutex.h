// The lock types of the client library: thin wrappers over the POSIX thread primitives.
//
// Mutex (with the scoped guards MutexLock and AdoptedMutexLock), ConditionVariable on the
// monotonic clock, and ReaderWriterMutex (with WriterMutexLock and ReaderMutexLock). Every
// unexpected result of a POSIX call is a fatal internal assertion that names the call and the
// error; no operation returns an error code. The one recoverable failure is a try-lock asked of a
// guard: when the lock is busy, the guard throws MutexNotAcquiredException.
//
// Thread-safety: these are the synchronisation primitives themselves; every operation may be
// called from any thread as POSIX allows (unlock only by the owner, waits with the guard's mutex
// held). A guard object belongs to the thread that made it.

#ifndef NORVANE_SYNC_MUTEX_H_
#define NORVANE_SYNC_MUTEX_H_

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "client/base/thread_annotations.h"

namespace norvane {

class ConditionVariable;

// A plain (neither recursive nor error-checking) mutex. Satisfies the standard Lockable
// requirements. Neither copied nor moved: it is embedded in the object it protects.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE();
  // True when acquired, false when another thread holds the mutex.
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();

 private:
  friend class ConditionVariable;
  pthread_mutex_t mutex_;
};

// Holds `m` locked from construction until unlock() or the end of the scope, exactly once.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* m) ACQUIRE(m);
  // With `try_lock` true, throws MutexNotAcquiredException ("Could not acquire lock") when `m`
  // is held elsewhere; the guard then does not exist and releases nothing.
  MutexLock(Mutex* m, bool try_lock) ACQUIRE(m);
  virtual ~MutexLock() RELEASE();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex early. A second call is fatal.
  void unlock() RELEASE();

 private:
  friend class ConditionVariable;
  Mutex* mutex_;
  bool unlocked_;
};

// Takes over a Mutex that the caller has already locked and unlocks it when the scope ends.
class SCOPED_CAPABILITY AdoptedMutexLock {
 public:
  explicit AdoptedMutexLock(Mutex* m) REQUIRES(m) : mutex_(m) {}
  ~AdoptedMutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_->unlock(); }
  AdoptedMutexLock(const AdoptedMutexLock&) = delete;
  AdoptedMutexLock& operator=(const AdoptedMutexLock&) = delete;

 private:
  Mutex* mutex_;
};

// A condition variable whose timed waits measure time on the monotonic clock. Waits take the
// guard; the caller must hold the guard's mutex. Callers re-check their condition after every
// return: wake-ups may be spurious.
class ConditionVariable {
 public:
  static constexpr clockid_t kClockType = CLOCK_MONOTONIC;

  ConditionVariable();
  ~ConditionVariable();
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Blocks without limit until notified (or woken spuriously).
  void Wait(MutexLock* mutex_lock);
  // Blocks at most `ms` milliseconds. True when woken (by a notification or spuriously), false
  // when the time ran out. A negative `ms` waits like 0.
  bool WaitForMilliseconds(MutexLock* mutex_lock, int64_t ms);
  void NotifyOne();
  void NotifyAll();

 private:
  pthread_cond_t condvar_;
  pthread_condattr_t condvar_attr_;
};

// `start` moved forward by `ms` (>= 0) milliseconds, normalised (0 <= tv_nsec < 1e9).
timespec AddMillisecondsToTimespec(const timespec& start, int64_t ms);

// A read-write lock with default attributes. Satisfies the standard SharedLockable requirements.
class CAPABILITY("mutex") ReaderWriterMutex {
 public:
  ReaderWriterMutex();
  ~ReaderWriterMutex();
  ReaderWriterMutex(const ReaderWriterMutex&) = delete;
  ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

  void lock() ACQUIRE();
  // False when the lock is held elsewhere.
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  // False when the lock is held in write mode (or the implementation prefers a waiting writer).
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  void unlock_shared() RELEASE_SHARED();

 private:
  pthread_rwlock_t mutex_;
};

// Holds a ReaderWriterMutex in write mode for the whole scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(ReaderWriterMutex* m) ACQUIRE(m);
  // With `try_lock` true, throws MutexNotAcquiredException when the lock is busy.
  WriterMutexLock(ReaderWriterMutex* m, bool try_lock) ACQUIRE(m);
  ~WriterMutexLock() RELEASE();
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  ReaderWriterMutex* mutex_;
};

// Holds a ReaderWriterMutex in read mode for the whole scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(ReaderWriterMutex* m) ACQUIRE_SHARED(m);
  // With `try_lock` true, throws MutexNotAcquiredException when the lock is busy.
  ReaderMutexLock(ReaderWriterMutex* m, bool try_lock) ACQUIRE_SHARED(m);
  ~ReaderMutexLock() RELEASE();
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  ReaderWriterMutex* mutex_;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_MUTEX_H_
