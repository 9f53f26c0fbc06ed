// Annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a member,
// which mutexes a function needs held or must not hold, which functions take and let go of a
// mutex. clang checks them at compile time; under other compilers they expand to nothing.
//
// The lock types (client/sync/mutex.h) are capabilities. Annotate:
// - a member that a mutex protects with GUARDED_BY(mutex_), a pointer whose pointee it protects
//   with PT_GUARDED_BY(mutex_);
// - a method that expects the caller to hold the mutex (the `...Unmutexed` methods) with
//   REQUIRES(mutex_) (REQUIRES_SHARED for a reader's hold);
// - a method that takes the mutex itself, and every method that waits for a remote answer, with
//   EXCLUDES(mutex_): no lock is held across a remote call;
// - a function whose locking the analysis cannot follow (a lock handed between functions by
//   pointer, a lock taken in a callback) with NO_THREAD_SAFETY_ANALYSIS and a comment on why.

#ifndef NORVANE_BASE_THREAD_ANNOTATIONS_H_
#define NORVANE_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define NORVANE_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define NORVANE_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are locks.
#ifndef CAPABILITY
#define CAPABILITY(x) NORVANE_THREAD_ANNOTATION_(capability(x))
#endif

// A guard type that holds a lock for its scope (or lets it go for its scope).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY NORVANE_THREAD_ANNOTATION_(scoped_lockable)
#endif

// The member is read and written only with the given lock held (reads: held at least shared).
#ifndef GUARDED_BY
#define GUARDED_BY(x) NORVANE_THREAD_ANNOTATION_(guarded_by(x))
#endif

// The object the pointer member points to is read and written only with the given lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) NORVANE_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif

// Lock order: this lock is taken after (before) the given ones.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) NORVANE_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) NORVANE_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#endif

// The caller holds the given locks (exclusively / at least shared) and still holds them after.
#ifndef REQUIRES
#define REQUIRES(...) NORVANE_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) NORVANE_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#endif

// The function takes the given locks (none named: the object's own lock) and returns with them.
#ifndef ACQUIRE
#define ACQUIRE(...) NORVANE_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) NORVANE_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#endif

// The function lets go of the given locks, which the caller held.
#ifndef RELEASE
#define RELEASE(...) NORVANE_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) NORVANE_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#endif

// The function takes the lock when it returns the given value.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) NORVANE_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE_SHARED
#define TRY_ACQUIRE_SHARED(...) \
  NORVANE_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#endif

// The caller must not hold the given locks: the function takes them, or waits for a remote
// answer, which no lock may be held across.
#ifndef EXCLUDES
#define EXCLUDES(...) NORVANE_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#endif

// The function checks at run time that the lock is held; afterwards the analysis assumes it.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) NORVANE_THREAD_ANNOTATION_(assert_capability(x))
#endif

// The function returns the given lock (so that callers may name it).
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) NORVANE_THREAD_ANNOTATION_(lock_returned(x))
#endif

// The function's body is not checked: its locking crosses what the analysis follows.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS NORVANE_THREAD_ANNOTATION_(no_thread_safety_analysis)
#endif

#endif  // NORVANE_BASE_THREAD_ANNOTATIONS_H_
