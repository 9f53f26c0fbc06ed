// Deadlines of the library's waits: points of the coarse monotonic clock in milliseconds
// (GetClock()->GetSteadyCoarseTimeMs()); kNoDeadline means none. A jump of the wall clock moves
// none of them. The deadline of the request a thread serves, which most waits take, is kept by
// client/threads/request_deadline.h.
//
// Thread-safety: plain functions of their arguments and the clock.

#ifndef NORVANE_SYNC_DEADLINE_H_
#define NORVANE_SYNC_DEADLINE_H_

#include <cstdint>
#include <string>

namespace norvane {

class ConditionVariable;
class MutexLock;

inline constexpr int64_t kNoDeadline = 0;

// Whether `deadline_ms` (kNoDeadline: none) has passed.
bool DeadlinePassed(int64_t deadline_ms);

// The client stops, and its stop ends by `deadline_ms`: from now on every bound of the calling
// threads' waits includes it (client/threads/request_deadline.h), and the RPC layer ends every
// call by it (rpc::SetStopDeadlineMs, which sets it). A stop deadline once set is only brought
// closer by a later call; kNoDeadline lifts it, for a client that gains an export again or for
// the next client.
void SetClientStopDeadlineMs(int64_t deadline_ms);
// The client's stop deadline, or kNoDeadline.
int64_t ClientStopDeadlineMs();
// Whether the client's stop deadline is set and has passed.
bool ClientStopDeadlinePassed();
// The earlier of `deadline_ms` and the client's stop deadline (kNoDeadline: neither): the bound
// of a retry loop or of a wait for other work, which the stop ends whatever deadline the loop was
// given before the stop began. Read it again at each try, not once.
int64_t WithClientStop(int64_t deadline_ms);
// Whether `deadline_ms` or the client's stop deadline has passed (DeadlinePassed(WithClientStop)).
bool DeadlineOrStopPassed(int64_t deadline_ms);

// Throws RequestDeadlineExceededException naming `what` (what the wait was for): the request's
// caller answers "try again later". It says the client's stop ended the wait once the stop
// deadline has passed, else the calling thread's own bound.
[[noreturn]] void ThrowRequestDeadlineExceeded(const std::string& what);
// The same for a deadline that `message` already describes whole (an RPC call's).
[[noreturn]] void ThrowDeadlineExceededWithMessage(const std::string& message);

// Waits on `condition` (with `lock` held, which the wait releases) until it is notified or
// `deadline_ms` passes; with kNoDeadline it waits as ConditionVariable::Wait. False, without
// waiting, when the deadline had passed already; callers loop on their own condition and give
// up at the first false.
bool WaitUntilDeadline(ConditionVariable* condition, MutexLock* lock, int64_t deadline_ms);

// The threads asleep now in a wait with a deadline (WaitUntilDeadline, the waits of the gate and
// the reference count until a deadline): requests that wait for the work of others, which is
// what a test of the requests behind a call held by the cluster counts.
int32_t ThreadsWaitingUntilADeadline();

// Counts the calling thread in ThreadsWaitingUntilADeadline for its scope; a wait with a
// deadline holds one around its sleep.
class ScopedDeadlineWait {
 public:
  ScopedDeadlineWait();
  ~ScopedDeadlineWait();
  ScopedDeadlineWait(const ScopedDeadlineWait&) = delete;
  ScopedDeadlineWait& operator=(const ScopedDeadlineWait&) = delete;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_DEADLINE_H_
