// The bound of the calling thread's waits: the deadline of the request it serves, or the bound
// of the work handed to the background that it runs.
//
// An NFS request waits on the cluster for a bounded time: past it the module answers "try again
// later" (NFS4ERR_DELAY, NFS3ERR_JUKEBOX) and its worker is free again, while the client sends the
// request again later. The entry point that serves a request makes its deadline the calling
// thread's for the request's life (ScopedRequestDeadline); the layers below read it instead of
// taking it as a parameter, as they read the operation context and the retry mode:
//   - the RPC layer stops the retries of a call that this thread waits for once the deadline has
//     passed (an asynchronous call is bound only by a deadline set on its RpcControl);
//   - code that waits for the work of other threads (a write-back, a renewal, a size update)
//     waits at most until the deadline and then throws RequestDeadlineExceededException (no
//     errno: a time-out is not a failure of the data; it says whether the stop ended it), leaving
//     that work to go on in the background, so that the request sent again finds it where it
//     stands.
// The bound is one value, and no scope below the entry point clears or extends it: a nested
// ScopedRequestDeadline can only bring it closer. Every accessor of it includes the client's stop
// deadline (SetClientStopDeadlineMs), for a request's thread, background work and any other
// thread alike, so that the stop ends every wait and retry loop of the client by its deadline.
// Every task of a thread pool runs marked as background work (ScopedBackgroundWork, with no
// bound but the stop) unless its task group carries its creator's bound. Work that must not be
// cut by a request's deadline (a restore, a row's write-back, a commit once begun) is handed to a
// thread of its own, which marks it (ScopedBackgroundWork) and gives it a bound of its own; the
// request waits for it only until its deadline. A thread that serves a request and would run
// such work itself has made a mistake that the test trees' checks end the process for
// (HeldMutexesKept); elsewhere the request's bound stays. Task groups carry their creator's
// bound, of either kind, to the threads that run their tasks, since their creator waits for them;
// plain tasks run as a pool's (background work), and so do timers' callbacks, which run on
// pools. A hand-off made for a request carries that request's deadline along for the waits it
// makes on the request's behalf before its work begins (RequesterDeadlineMs): a requester that
// stopped waiting leaves nothing behind that waits to begin for ever. Every other thread the
// client starts (an RPC client's worker, the I/O service's threads, the crash reporter) runs as
// background work for its whole life, and in the test trees a thread of the client's that waits
// for the cluster marked neither way ends the process (ScopedClientThread,
// CheckBoundAtClusterWait).
//
// Deadlines are points of the coarse monotonic clock in milliseconds (client/sync/deadline.h,
// which also has the waits and checks on an explicit deadline); kNoDeadline means none.
//
// Thread-safety: the bound is thread-local; each function works on the calling thread's.

#ifndef NORVANE_THREADS_REQUEST_DEADLINE_H_
#define NORVANE_THREADS_REQUEST_DEADLINE_H_

#include <cstdint>

#include "client/sync/deadline.h"

namespace norvane {

// What bounds the calling thread's waits.
enum class ThreadBoundKind : int32_t {
  // Nothing: a thread of the library's own that runs no marked work.
  kNone = 0,
  // The thread serves a request (ScopedRequestDeadline), or runs a task of a group its creator
  // made while serving one.
  kRequest = 1,
  // The thread runs work handed to the background (ScopedBackgroundWork).
  kBackground = 2,
};

// The calling thread's bound as a task group carries it to its tasks: the deadline of its waits
// and the deadline to begin, read only through accessors that include the client's stop, so that
// no wait of any thread outlasts the stop. Copyable value.
class ThreadBound {
 public:
  ThreadBound() = default;

  // The deadline of the waits, or kNoDeadline: the request's, or the background work's own bound,
  // or the client's stop deadline when that is earlier.
  int64_t deadline_ms() const;
  // The deadline to begin: for background work a request handed over, the earlier of that
  // request's deadline and deadline_ms(); else deadline_ms().
  int64_t begin_deadline_ms() const;
  ThreadBoundKind kind() const { return kind_; }

 private:
  friend class ScopedRequestDeadline;
  friend class ScopedBackgroundWork;

  ThreadBound(int64_t deadline_ms, ThreadBoundKind kind, int64_t requester_deadline_ms)
      : deadline_ms_(deadline_ms), kind_(kind), requester_deadline_ms_(requester_deadline_ms) {}

  // Without the client's stop: it is added by the accessors, so that a stop set later binds a
  // bound taken earlier too.
  int64_t deadline_ms_ = kNoDeadline;
  ThreadBoundKind kind_ = ThreadBoundKind::kNone;
  // For background work: the deadline of the request that handed it over (kNoDeadline: none).
  int64_t requester_deadline_ms_ = kNoDeadline;
};

// The calling thread's deadline, or kNoDeadline: its request's or its background work's own, or
// the client's stop deadline when that is earlier (for every thread: a request's, background
// work's and one that runs no marked work).
int64_t CurrentRequestDeadlineMs();

// SetClientStopDeadlineMs and ClientStopDeadlineMs: client/sync/deadline.h.

// Whether the calling thread serves a request.
bool ServesRequest();
// Whether the calling thread runs work handed to the background.
bool RunsBackgroundWork();
// The deadline to begin (ThreadBound::begin_deadline_ms): its own request's, or, in background
// work a request handed over, the earlier of that request's and the work's own bound; for
// other work its own bound; always with the client's stop. Waits that a hand-off makes before
// its work begins (its turn to run) end there: once the requester has stopped waiting, work
// that has not begun need not begin, and nothing waits to begin past the stop.
int64_t RequesterDeadlineMs();

// The calling thread's bound, for a task group that carries it.
ThreadBound CurrentThreadBound();

// Whether the calling thread has a deadline and it has passed.
bool RequestDeadlinePassed();

// Throws RequestDeadlineExceededException naming `what` (what the request waited for) when the
// calling thread's deadline has passed.
void ThrowIfRequestDeadlinePassed(const char* what);

// Waits on `condition` (with `lock` held, which the wait releases) until it is notified or the
// calling thread's deadline passes; without a deadline it waits as ConditionVariable::Wait. False,
// without waiting, when the deadline had passed already; callers loop on their own condition and
// give up at the first false:
//   while (!done) {
//     if (!WaitUntilRequestDeadline(&condition, &lock)) ThrowRequestDeadlineExceeded("...");
//   }
// (WaitUntilDeadline with the calling thread's deadline.)
bool WaitUntilRequestDeadline(ConditionVariable* condition, MutexLock* lock);

// How long a pause of `pause_ms` between two tries may last for the calling thread: all of it
// without a deadline, else at most what is left until the deadline (0 once it has passed), so
// that the try after it finds the deadline passed and the request answers at the deadline, not
// up to a pause later.
int64_t PauseWithinRequestDeadlineMs(int64_t pause_ms);
// The same for an explicit deadline `deadline_ms` (kNoDeadline: none), with the client's stop
// deadline read at the call (WithClientStop): a stop that began after the deadline was taken ends
// the retries too.
int64_t PauseWithinDeadlineMs(int64_t deadline_ms, int64_t pause_ms);

// Sleeps PauseWithinRequestDeadlineMs(pause_ms) on the kernel's clock.
void SleepWithinRequestDeadline(int64_t pause_ms);

// The calling thread serves a request whose deadline is `deadline_ms` for the life of the object,
// which restores the earlier bound at its end. Scopes nest, and a nested one never clears or
// extends the bound: the earlier deadline holds, and kNoDeadline changes nothing. On a thread
// that runs background work, or none, the scope makes it serve the request. Belongs to the
// thread that made it.
class ScopedRequestDeadline {
 public:
  explicit ScopedRequestDeadline(int64_t deadline_ms);
  ~ScopedRequestDeadline();
  ScopedRequestDeadline(const ScopedRequestDeadline&) = delete;
  ScopedRequestDeadline& operator=(const ScopedRequestDeadline&) = delete;

 private:
  const ThreadBound saved_;
};

// The calling thread runs work handed to the background, `what`, for the life
// of the object: no request waits for it, its bound is `deadline_ms` (kNoDeadline: none), and
// `requester_deadline_ms` is the deadline of the request that handed it over (kNoDeadline: none),
// for the waits before the work begins (RequesterDeadlineMs). Nested within background work it
// only brings the bound closer (a part of the work that must end by then). The earlier bound comes
// back at the end. On a thread that serves a request the bound stays the request's (no scope
// clears it), and the trees that check waits end the process: the request would wait for work
// that must not be cut. Belongs to the thread that made it.
class ScopedBackgroundWork {
 public:
  explicit ScopedBackgroundWork(const char* what, int64_t deadline_ms = kNoDeadline,
                                int64_t requester_deadline_ms = kNoDeadline);
  ~ScopedBackgroundWork();
  ScopedBackgroundWork(const ScopedBackgroundWork&) = delete;
  ScopedBackgroundWork& operator=(const ScopedBackgroundWork&) = delete;

 private:
  const ThreadBound saved_;
};

// The calling thread is one the client started, `what` (a pool's worker, an RPC client's
// worker, ...), for the life of the object, which every thread the client starts makes first
// thing. A wait for the cluster on such a thread says so (CheckBoundAtClusterWait). Threads of
// others (the host's NFS workers, which the bridge bounds on every call, a test's own) are not
// the client's to bound, and no scope of theirs is checked. Belongs to the thread that made it.
class ScopedClientThread {
 public:
  explicit ScopedClientThread(const char* what);
  ~ScopedClientThread();
  ScopedClientThread(const ScopedClientThread&) = delete;
  ScopedClientThread& operator=(const ScopedClientThread&) = delete;

 private:
  const char* const saved_;
};

// Whether the calling thread is one the client started (ScopedClientThread).
bool IsClientThread();

// Called where the calling thread is about to wait for the cluster (`wait` names the wait, a
// call's answer): in the trees that check waits (HeldMutexesKept), a thread the client started
// that serves no request and runs no background work ends the process (LOG(FATAL)) naming the
// thread and the wait: its work was given no bound of either kind, and the code below, which
// asks ServesRequest() and RunsBackgroundWork() to decide whether to hand work off and how long
// to wait to begin, takes it for neither. Elsewhere, and on threads of others, it does nothing.
void CheckBoundAtClusterWait(const char* wait);

// Makes `bound` the calling thread's for the life of the object, as a task group does for the
// tasks of its creator, and restores the earlier one at its end. A bound of no kind (a creator
// that runs no marked work) leaves the thread's own: a pool's worker stays marked.
class ScopedThreadBound {
 public:
  explicit ScopedThreadBound(const ThreadBound& bound);
  ~ScopedThreadBound();
  ScopedThreadBound(const ScopedThreadBound&) = delete;
  ScopedThreadBound& operator=(const ScopedThreadBound&) = delete;

 private:
  const ThreadBound saved_;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_REQUEST_DEADLINE_H_
