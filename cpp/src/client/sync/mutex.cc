/*
 * Implements the locks, guards and conditions over pthread calls and, for LateWakeCondition, raw
 * futex calls. The guards go through the lock methods of Mutex and ReaderWriterMutex, which turn a
 * busy try-lock into false and other errors into a failed CHECK. In a build that keeps held
 * Mutexes, Mutex also enters each acquisition in a thread-local list and removes it on release;
 * the two CheckNoMutexHeld functions read that list and end the process when it is not empty.
 * ReaderWriterMutex does not enter itself there. A process-wide counter of scopes decides, at
 * construction, whether a ReaderWriterMutex prefers writers.
 */
#include "client/sync/mutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/log/logging.h"
#include "client/sync/writer_preferring_locks.h"

// The lock types are where locks are taken and let go: their bodies are outside the analysis,
// which checks their callers against the annotations of the header.

namespace norvane {

namespace {

constexpr int64_t kNanosPerMilli = 1000 * 1000;
constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;

#if defined(NORVANE_LOCK_WAIT_CHECK)
constexpr bool kKeepHeldMutexes = true;
#else
// With false, the bodies under `if constexpr` vanish and t_held_count stays 0.
constexpr bool kKeepHeldMutexes = false;
#endif

// The Mutexes the thread holds, in the order taken; past kMaxKept only counted.
struct HeldMutex {
  // Used only as an identity to compare, never dereferenced.
  const Mutex* mutex;
  LockSite where;
};
constexpr int32_t kMaxKept = 32;
// Thread-local, so it is read and changed without a lock, and a fixed array, so that noting a lock
// allocates nothing.
thread_local HeldMutex t_held[kMaxKept];
thread_local int32_t t_held_count = 0;

// Must run after the acquisition succeeded, so that a failed try_lock leaves no entry.
void NoteLocked(const Mutex* mutex, const LockSite& where) {
  if constexpr (kKeepHeldMutexes) {
    if (t_held_count < kMaxKept) t_held[t_held_count] = HeldMutex{mutex, where};
    ++t_held_count;
  }
}

// Searches the kept entries from the newest back and closes the gap, so the rest stay in the order
// taken: with A, B, C held, releasing B moves C to slot 1 and leaves a count of 2. A mutex that is
// not found lowers the count only when more than kMaxKept are held, so the count cannot fall below
// zero.
void NoteUnlocked(const Mutex* mutex) {
  if constexpr (kKeepHeldMutexes) {
    // Mutexes are let go in any order; the latest taken is the likeliest.
    for (int32_t i = std::min(t_held_count, kMaxKept); i-- > 0;) {
      // `i` was already lowered by the loop test, so the first slot looked at is the last one
      // kept.
      if (t_held[i].mutex != mutex) continue;
      for (int32_t j = i + 1; j < std::min(t_held_count, kMaxKept); ++j) t_held[j - 1] = t_held[j];
      --t_held_count;
      return;
    }
    // One of those only counted.
    if (t_held_count > kMaxKept) --t_held_count;
  }
}

// Where the calling thread took `mutex` (the current place when it is not kept).
LockSite WhereTaken(const Mutex* mutex,
                                LockSite here = LockSite::Here()) {
  if constexpr (kKeepHeldMutexes) {
    for (int32_t i = std::min(t_held_count, kMaxKept); i-- > 0;) {
      if (t_held[i].mutex == mutex) return t_held[i].where;
    }
  }
  return here;
}

}  // namespace

bool HeldMutexesKept() { return kKeepHeldMutexes; }

// Includes the Mutexes beyond kMaxKept, which have no entry in t_held.
int32_t HeldMutexCount() { return t_held_count; }

namespace {

// The Mutexes the calling thread holds, one line each with where it took them.
std::string HeldMutexesText() {
  std::string held;
  for (int32_t i = 0; i < std::min(t_held_count, kMaxKept); ++i) {
    const LockSite& where = t_held[i].where;
    held += std::string("\n  taken in ") + where.function + " at " + where.file + ":" +
            std::to_string(where.line);
  }
  // With 35 held, 32 are listed and this adds "and 3 more".
  if (t_held_count > kMaxKept) held += "\n  and " + std::to_string(t_held_count - kMaxKept) + " more";
  return held;
}

}  // namespace

void CheckNoMutexHeldAtWait(const char* wait) {
  if (!kKeepHeldMutexes || t_held_count == 0) return;
  LOG(FATAL) << "A thread waits for the cluster (" << wait << ") holding " << t_held_count
             << " mutex(es):" << HeldMutexesText();
}

void CheckNoMutexHeldAtClose(const char* close) {
  if (!kKeepHeldMutexes || t_held_count == 0) return;
  LOG(FATAL) << "A thread begins a close that waits for the cluster (" << close << ") holding "
             << t_held_count << " mutex(es):" << HeldMutexesText();
}

Mutex::Mutex() {
  int result = pthread_mutex_init(&mutex_, nullptr);
  CHECK(result == 0) << "pthread_mutex_init(&mutex_, nullptr)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

Mutex::~Mutex() {
  // glibc answers EBUSY for a mutex that is still locked, so destroying a held Mutex ends in this
  // CHECK.
  int result = pthread_mutex_destroy(&mutex_);
  CHECK(result == 0) << "pthread_mutex_destroy(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

void Mutex::lock(LockSite where) NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_mutex_lock(&mutex_);
  CHECK(result == 0) << "pthread_mutex_lock(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
  NoteLocked(this, where);
}

bool Mutex::try_lock(LockSite where) NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_mutex_trylock(&mutex_);
  // A plain mutex is also busy for the thread that holds it itself, so a second try_lock by the
  // owner returns false too.
  if (result == EBUSY) {
    return false;
  }
  CHECK(result == 0) << "try_lock_result"
                     << " returned " << result << ": " << ErrnoToString(result);
  NoteLocked(this, where);
  return true;
}

void Mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  // Comes before the release because another thread may take the mutex and destroy this object as
  // soon as it is free; after pthread_mutex_unlock only the local `result` is used.
  NoteUnlocked(this);
  int result = pthread_mutex_unlock(&mutex_);
  CHECK(result == 0) << "pthread_mutex_unlock(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

MutexLock::MutexLock(Mutex* m, LockSite where) NO_THREAD_SAFETY_ANALYSIS
    : mutex_(m),
      unlocked_(false) {
  mutex_->lock(where);
}

MutexLock::MutexLock(Mutex* m, bool try_lock, LockSite where)
    NO_THREAD_SAFETY_ANALYSIS : mutex_(m),
                                unlocked_(false) {
  if (!try_lock) {
    mutex_->lock(where);
  } else if (!mutex_->try_lock(where)) {
    // Leaving the constructor by an exception means the destructor does not run, so a mutex that
    // was not acquired is not unlocked.
    throw MutexNotAcquiredException("Could not acquire lock");
  }
}

MutexLock::~MutexLock() NO_THREAD_SAFETY_ANALYSIS {
  // An early unlock() has set the flag, and unlocking again would fail the CHECK there.
  if (!unlocked_) {
    unlock();
  }
}

void MutexLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  CHECK(!unlocked_);
  mutex_->unlock();
  unlocked_ = true;
}

ConditionVariable::ConditionVariable() {
  int result = pthread_condattr_init(&condvar_attr_);
  CHECK(result == 0) << "pthread_condattr_init(&condvar_attr_)"
                     << " returned " << result << ": " << ErrnoToString(result);
  // The clock has to be in the attributes before pthread_cond_init reads them. It must be the one
  // WaitForMilliseconds takes its deadline from, or the deadline would be compared with an
  // unrelated time.
  result = pthread_condattr_setclock(&condvar_attr_, kClockType);
  CHECK(result == 0) << "pthread_condattr_setclock(&condvar_attr_, kClockType)"
                     << " returned " << result << ": " << ErrnoToString(result);
  result = pthread_cond_init(&condvar_, &condvar_attr_);
  CHECK(result == 0) << "pthread_cond_init(&condvar_, &condvar_attr_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

ConditionVariable::~ConditionVariable() {
  int result = pthread_cond_destroy(&condvar_);
  CHECK(result == 0) << "pthread_cond_destroy(&condvar_)"
                     << " returned " << result << ": " << ErrnoToString(result);
  result = pthread_condattr_destroy(&condvar_attr_);
  CHECK(result == 0) << "pthread_condattr_destroy(&condvar_attr_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

void ConditionVariable::Wait(MutexLock* mutex_lock) {
  // pthread releases and retakes the mutex inside this call, past Mutex::lock and unlock, so the
  // entry in t_held stays. That does no harm to the checks: the thread runs none while it sleeps,
  // and it holds the mutex again on return.
  int result = pthread_cond_wait(&condvar_, &mutex_lock->mutex_->mutex_);
  CHECK(result == 0) << "pthread_cond_wait(&condvar_, &mutex_lock->mutex_->mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

timespec AddMillisecondsToTimespec(const timespec& start, int64_t ms) {
  // Whole seconds and the remainder are added separately so that no product can overflow.
  timespec until = start;
  // Both parts are below one second, so the sum stays below two seconds and at most one second
  // carries over. 5.9 s plus 1250 ms gives 1,150,000,000 here, then 5 + 1 + 1 = 7 s and
  // 150,000,000 ns.
  int64_t nanos = (ms % 1000) * kNanosPerMilli + until.tv_nsec;
  until.tv_sec += ms / 1000 + nanos / kNanosPerSecond;
  until.tv_nsec = nanos % kNanosPerSecond;
  return until;
}

bool ConditionVariable::WaitForMilliseconds(MutexLock* mutex_lock, int64_t ms) {
  timespec until;
  // pthread_cond_timedwait takes an absolute deadline, so the duration is added to the current
  // time of the same clock.
  CHECK(clock_gettime(kClockType, &until) == 0);
  // A negative duration would give a negative tv_nsec, which the wait rejects.
  until = AddMillisecondsToTimespec(until, ms < 0 ? 0 : ms);
  int result = pthread_cond_timedwait(&condvar_, &mutex_lock->mutex_->mutex_, &until);
  if (result == ETIMEDOUT) {
    return false;
  }
  CHECK(result == 0 || result == ETIMEDOUT) << result << ": " << ErrnoToString(result);
  return true;
}

void LateWakeCondition::WaitForMilliseconds(MutexLock* mutex_lock,
                                            int64_t ms) NO_THREAD_SAFETY_ANALYSIS {
  // The value is read under the mutex, where every Mark happens: a later Mark changes the word
  // before the futex compares it, and the wait then returns at once.
  const uint32_t seen = sequence_.load(std::memory_order_acquire);
  // Starting from zero turns the duration into a relative timespec: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  const timespec relative = AddMillisecondsToTimespec(timespec{0, 0}, ms < 0 ? 0 : ms);
  // Read before the unlock, which removes the entry. Passing it to the lock below keeps the report
  // pointing at the caller's place instead of this function.
  const LockSite taken = WhereTaken(mutex_lock->mutex_);
  // Unlocks the Mutex and not the guard: MutexLock::unlock would set its flag, and the guard would
  // then not release the mutex retaken below.
  mutex_lock->mutex_->unlock();
  // A relative time-out of FUTEX_WAIT runs on the monotonic clock. It returns 0 when woken,
  // EAGAIN when the word moved on already, ETIMEDOUT or EINTR: each ends the wait.
  syscall(SYS_futex, &sequence_, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
  mutex_lock->mutex_->lock(taken);
}

void LateWakeCondition::Wake(WakeHandle handle) {
  // The address only: the kernel finds a private futex by it and touches no memory there.
  syscall(SYS_futex, handle, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Wakes at least one waiter if there is any; with no thread waiting the signal is not remembered,
// so the condition itself must be changed under the mutex.
void ConditionVariable::NotifyOne() {
  int result = pthread_cond_signal(&condvar_);
  CHECK(result == 0) << "pthread_cond_signal(&condvar_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

void ConditionVariable::NotifyAll() {
  int result = pthread_cond_broadcast(&condvar_);
  CHECK(result == 0) << "pthread_cond_broadcast(&condvar_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

namespace {
// The number of ScopedWriterPreferringLocks alive.
std::atomic<int32_t> writer_preferring_scopes{0};
}  // namespace

ScopedWriterPreferringLocks::ScopedWriterPreferringLocks() {
  // A count rather than a flag lets scopes nest or overlap between threads: when one of two ends,
  // the count is 1 and the preference still applies.
  writer_preferring_scopes.fetch_add(1);
}

ScopedWriterPreferringLocks::~ScopedWriterPreferringLocks() {
  writer_preferring_scopes.fetch_sub(1);
}

bool WriterPreferringLocksInScope() {
  return writer_preferring_scopes.load() > 0;
}

ReaderWriterMutex::ReaderWriterMutex() {
  pthread_rwlockattr_t attributes;
  int result = pthread_rwlockattr_init(&attributes);
  CHECK(result == 0) << "pthread_rwlockattr_init(&attributes)"
                     << " returned " << result << ": " << ErrnoToString(result);
  // Looked at only here: a lock made while a scope is alive, on whichever thread, keeps the
  // preference after the scope ends, and one made earlier never gets it.
  if (WriterPreferringLocksInScope()) {
    // With this kind a waiting writer holds back new readers, so a thread must not take the read
    // lock again while it has it: with a writer queued in between, both would wait forever.
    result =
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    CHECK(result == 0) << "pthread_rwlockattr_setkind_np(&attributes)"
                       << " returned " << result << ": " << ErrnoToString(result);
  }
  result = pthread_rwlock_init(&mutex_, &attributes);
  // The attributes only matter during the init, so they are released before the CHECK; `result`
  // still holds the outcome of the init.
  pthread_rwlockattr_destroy(&attributes);
  CHECK(result == 0) << "pthread_rwlock_init(&mutex_, &attributes)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

ReaderWriterMutex::~ReaderWriterMutex() {
  int result = pthread_rwlock_destroy(&mutex_);
  CHECK(result == 0) << "pthread_rwlock_destroy(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

void ReaderWriterMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_wrlock(&mutex_);
  CHECK(result == 0) << "pthread_rwlock_wrlock(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

bool ReaderWriterMutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_trywrlock(&mutex_);
  // Busy means any holder, reader or writer, since write mode excludes both.
  if (result == EBUSY) {
    return false;
  }
  CHECK(result == 0) << "try_lock_result"
                     << " returned " << result << ": " << ErrnoToString(result);
  return true;
}

void ReaderWriterMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  // The same pthread call ends read and write mode, as unlock_shared shows; the two methods exist
  // apart for the annotations and the standard lock interface.
  int result = pthread_rwlock_unlock(&mutex_);
  CHECK(result == 0) << "pthread_rwlock_unlock(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

void ReaderWriterMutex::lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  // Running out of read locks (EAGAIN) or a deadlock that pthread detects (EDEADLK) is fatal here,
  // not reported to the caller.
  int result = pthread_rwlock_rdlock(&mutex_);
  CHECK(result == 0) << "pthread_rwlock_rdlock(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

bool ReaderWriterMutex::try_lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_tryrdlock(&mutex_);
  if (result == EBUSY) {
    return false;
  }
  CHECK(result == 0) << "try_lock_result"
                     << " returned " << result << ": " << ErrnoToString(result);
  return true;
}

void ReaderWriterMutex::unlock_shared() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_unlock(&mutex_);
  CHECK(result == 0) << "pthread_rwlock_unlock(&mutex_)"
                     << " returned " << result << ": " << ErrnoToString(result);
}

WriterMutexLock::WriterMutexLock(ReaderWriterMutex* m) NO_THREAD_SAFETY_ANALYSIS : mutex_(m) {
  mutex_->lock();
}

WriterMutexLock::WriterMutexLock(ReaderWriterMutex* m, bool try_lock) NO_THREAD_SAFETY_ANALYSIS
    : mutex_(m) {
  // With `try_lock` false this waits like the other constructor; only the true case can throw.
  if (!try_lock) {
    mutex_->lock();
  } else if (!mutex_->try_lock()) {
    throw MutexNotAcquiredException("Could not acquire lock");
  }
}

WriterMutexLock::~WriterMutexLock() NO_THREAD_SAFETY_ANALYSIS {
  mutex_->unlock();
}

ReaderMutexLock::ReaderMutexLock(ReaderWriterMutex* m) NO_THREAD_SAFETY_ANALYSIS : mutex_(m) {
  mutex_->lock_shared();
}

ReaderMutexLock::ReaderMutexLock(ReaderWriterMutex* m, bool try_lock) NO_THREAD_SAFETY_ANALYSIS
    : mutex_(m) {
  if (!try_lock) {
    mutex_->lock_shared();
  } else if (!mutex_->try_lock_shared()) {
    // Thrown before the guard exists, so no unlock_shared follows for a lock that was not taken.
    throw MutexNotAcquiredException("Could not acquire lock");
  }
}

ReaderMutexLock::~ReaderMutexLock() NO_THREAD_SAFETY_ANALYSIS {
  // Must match the mode taken in the constructors; other readers may still hold the lock
  // afterwards.
  mutex_->unlock_shared();
}

}  // namespace norvane
