// The deadline of the request the calling thread serves: the moment until which it may wait on
// the cluster.
//
// An NFS request waits on the cluster for a bounded time: past it the module answers "try again
// later" (NFS4ERR_DELAY, NFS3ERR_JUKEBOX) and its worker is free again, while the client sends the
// request again later. The entry point that serves a request makes its deadline the calling
// thread's for the request's life (ScopedRequestDeadline); the layers below read it instead of
// taking it as a parameter, as they read the operation context and the retry mode:
//   - the RPC layer stops the retries of a call that this thread waits for once the deadline has
//     passed (an asynchronous call is bound only by a deadline set on its RpcControl);
//   - code that waits for the work of other threads (a write-back, a renewal, a size update)
//     waits at most until the deadline and then throws RequestDeadlineExceededException, leaving
//     that work to go on in the background, so that the request sent again finds it where it
//     stands.
// Task groups carry their creator's deadline to the threads that run their tasks, since their
// creator waits for them; plain tasks and timers do not: work handed off to run on its own is not
// bound by the request that started it.
//
// Deadlines are points of the coarse monotonic clock in milliseconds (client/sync/deadline.h,
// which also has the waits and checks on an explicit deadline); kNoDeadline means none.
//
// Thread-safety: the deadline is thread-local; each function works on the calling thread's.

#ifndef NORVANE_THREADS_REQUEST_DEADLINE_H_
#define NORVANE_THREADS_REQUEST_DEADLINE_H_

#include <cstdint>

#include "client/sync/deadline.h"

namespace norvane {

// The calling thread's deadline, or kNoDeadline.
int64_t CurrentRequestDeadlineMs();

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
// The same for an explicit deadline `deadline_ms` (kNoDeadline: none).
int64_t PauseWithinDeadlineMs(int64_t deadline_ms, int64_t pause_ms);

// Sleeps PauseWithinRequestDeadlineMs(pause_ms) on the kernel's clock.
void SleepWithinRequestDeadline(int64_t pause_ms);

// Makes `deadline_ms` (kNoDeadline: none) the calling thread's deadline for the life of the
// object and restores the earlier one at its end. Scopes nest; the inner one decides. Belongs to
// the thread that made it.
class ScopedRequestDeadline {
 public:
  explicit ScopedRequestDeadline(int64_t deadline_ms);
  ~ScopedRequestDeadline();
  ScopedRequestDeadline(const ScopedRequestDeadline&) = delete;
  ScopedRequestDeadline& operator=(const ScopedRequestDeadline&) = delete;

 private:
  const int64_t saved_deadline_ms_;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_REQUEST_DEADLINE_H_
