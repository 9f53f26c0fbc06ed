// The lock types of the client library: thin wrappers over the POSIX thread primitives.
//
// Mutex (with the scoped guards MutexLock and AdoptedMutexLock), ConditionVariable on the
// monotonic clock, LateWakeCondition (a condition whose waiter may be woken after the mutex is
// released and its object is gone), and ReaderWriterMutex (with WriterMutexLock and
// ReaderMutexLock). Every unexpected result of a POSIX call is a fatal internal assertion that
// names the call and the error; no operation returns an error code. The one recoverable failure
// is a try-lock asked of a guard: when the lock is busy, the guard throws
// MutexNotAcquiredException.
//
// Thread-safety: these are the synchronisation primitives themselves; every operation may be
// called from any thread as POSIX allows (unlock only by the owner, waits with the guard's mutex
// held). A guard object belongs to the thread that made it.
//
// No Mutex is held where a thread waits for the cluster. A build with NORVANE_LOCK_WAIT_CHECK
// (the test command's sanitizer trees) has each thread keep the Mutexes it holds, with where it
// took them, and the waits for the cluster (RpcControl::Wait, ReferenceCount's waits for no
// references, a task group's join, a Gate's entries) call CheckNoMutexHeldAtWait, which ends the
// process naming every Mutex the thread holds. So do the beginnings of the closes whose work
// waits for the cluster (CheckNoMutexHeldAtClose: an open file's record, its I/O object), whether
// or not the close then has anything to wait for: the last reference of such an object, dropped
// with a Mutex held, shows at once, not only when its close meets a slow device. Other builds
// keep nothing and check nothing.

#ifndef NORVANE_SYNC_MUTEX_H_
#define NORVANE_SYNC_MUTEX_H_

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "client/base/thread_annotations.h"

namespace norvane {

class ConditionVariable;
class LateWakeCondition;

// Where a lock is taken, for the check of waits: the file, line and function of the caller of
// the function whose default argument LockSite::Here() is.
struct LockSite {
  static constexpr LockSite Here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                 const char* function = __builtin_FUNCTION()) {
    return LockSite{file, line, function};
  }
  const char* file;
  int line;
  const char* function;
};

// A plain (neither recursive nor error-checking) mutex. Satisfies the standard Lockable
// requirements. Neither copied nor moved: it is embedded in the object it protects.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // `where` names the place that takes the mutex for the check of waits (the guards pass their
  // own caller's).
  void lock(LockSite where = LockSite::Here()) ACQUIRE();
  // True when acquired, false when another thread holds the mutex.
  bool try_lock(LockSite where = LockSite::Here()) TRY_ACQUIRE(true);
  void unlock() RELEASE();

 private:
  friend class ConditionVariable;
  pthread_mutex_t mutex_;
};

// Whether this build keeps the Mutexes each thread holds (NORVANE_LOCK_WAIT_CHECK).
bool HeldMutexesKept();
// The number of Mutexes the calling thread holds; 0 in a build that does not keep them.
int32_t HeldMutexCount();
// Called where the calling thread is about to wait for the cluster (`wait` names the wait): in a
// build that keeps held Mutexes, a thread that holds one ends the process (LOG(FATAL)) with the
// places that took each; elsewhere it does nothing.
void CheckNoMutexHeldAtWait(const char* wait);
// Called where a close begins whose work waits for the cluster (`close` names it), on the thread
// that runs it: in a build that keeps held Mutexes, a thread that holds one ends the process
// (LOG(FATAL)) with the places that took each, whether or not the close would then wait;
// elsewhere it does nothing.
void CheckNoMutexHeldAtClose(const char* close);

// Holds `m` locked from construction until unlock() or the end of the scope, exactly once.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* m, LockSite where = LockSite::Here())
      ACQUIRE(m);
  // With `try_lock` true, throws MutexNotAcquiredException ("Could not acquire lock") when `m`
  // is held elsewhere; the guard then does not exist and releases nothing.
  MutexLock(Mutex* m, bool try_lock, LockSite where = LockSite::Here())
      ACQUIRE(m);
  virtual ~MutexLock() RELEASE();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex early. A second call is fatal.
  void unlock() RELEASE();

 private:
  friend class ConditionVariable;
  friend class LateWakeCondition;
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

// A condition for waiters whose notifier wakes them after letting the mutex go, while a waiter
// may destroy the object that holds the condition as soon as it sees the change under the mutex.
// With a ConditionVariable the notifier must then wake under the mutex, and the woken waiter
// blocks on the mutex at once and needs a second wake-up; or it must keep the object alive
// until its wake-up returned.
//
// Mark(), under the mutex, is the notifier's last touch of the object. Wake() with what Mark
// returned, after the mutex is released, is one system call on the condition's address (a
// private futex wake) that reads and writes no memory: once the object is gone it wakes nobody,
// or, when the address already holds another futex word, gives that word's waiters a spurious
// wake-up, which every futex waiter takes (these waits, ConditionVariable's and the mutexes').
// Waits take the guard, whose mutex the caller holds; callers re-check their condition after
// every return: wake-ups may be spurious. A mark between the caller's check and its wait ends
// the wait at once, so no notification is lost.
class LateWakeCondition {
 public:
  using WakeHandle = const void*;

  LateWakeCondition() = default;
  LateWakeCondition(const LateWakeCondition&) = delete;
  LateWakeCondition& operator=(const LateWakeCondition&) = delete;

  // Blocks at most `ms` milliseconds on the monotonic clock (a negative `ms` waits like 0), until
  // a Mark is woken, or spuriously.
  void WaitForMilliseconds(MutexLock* mutex_lock, int64_t ms);
  // Under the guarded mutex: notes the change for every waiter. The result is for Wake.
  WakeHandle Mark() {
    sequence_.fetch_add(1, std::memory_order_release);
    return &sequence_;
  }
  // After the mutex is released (or under it): wakes every thread waiting on the condition that
  // returned `handle`, which may be gone.
  static void Wake(WakeHandle handle);

 private:
  // Moved on by every Mark; a waiter sleeps only while it holds the value it saw under the mutex.
  std::atomic<uint32_t> sequence_{0};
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
