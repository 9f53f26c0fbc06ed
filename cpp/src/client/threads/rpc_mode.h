// The RPC retry mode: how persistently a remote call is retried when it fails.
//
// The mode travels with the thread, not as a parameter: code that issues calls sets the calling
// thread's mode for a scope (ScopedRpcRetryMode), tasks take the mode of the thread that submitted
// them, and the client option "rpc-retry-mode" may set a process-wide override. The retry logic of
// the RPC channel asks GetCurrentRpcRetryMode() for every call:
//   1. a forced scope on the thread wins, even with mode 0;
//   2. otherwise the process-wide override, when set;
//   3. otherwise the thread's mode, or kRpcRetryForever when the thread has none.
//
// The mode belongs to the thread, not to the RPC stack that reads it: tasks carry it to their
// workers and the options parse it, both below the RPC stack, so it lives with the threads.
//
// Thread-safety: the thread's mode is thread-local. The process-wide override is set once while
// the RPC layer starts, before calls are issued, and may be read from any thread.

#ifndef NORVANE_THREADS_RPC_MODE_H_
#define NORVANE_THREADS_RPC_MODE_H_

#include <cstdint>
#include <string>

namespace norvane {

enum RpcRetryMode : int32_t {
  kRpcRetryUndefined = 0,          // "undefined": no mode chosen
  kRpcRetryForever = 1,            // "forever"
  kRpcRetryForeverUnlessFull = 2,  // "forever-unless-full"
  kRpcRetryInteractive = 3,        // "interactive"
  kRpcRetryOnlyRedirect = 4,       // "only-redirect"; selected by the text "never"
  kRpcRetryNever = 5,              // "never"; set by code only
  kRpcRetryMaintenance = 6,        // "maintenance"
};

// The mode's name; "invalid" for values outside 0..6.
std::string RpcRetryModeToString(RpcRetryMode mode);

// The mode named by `text` (exact, case-sensitive): "undefined", "forever", "forever-unless-full",
// "interactive", "never" (kRpcRetryOnlyRedirect) or "maintenance". Any other text logs a warning
// and gives kRpcRetryUndefined.
RpcRetryMode ParseRpcRetryMode(const std::string& text);

// The mode of the schema value of a volume's I/O policy: RETRY_FOREVER 1, RETRY_FOREVER_UNLESS_FULL
// 2, RETRY_INTERACTIVE 3 and RETRY_NEVER 4 keep their numbers, RETRY_MAINTENANCE 5 gives
// kRpcRetryMaintenance. Any other value logs a warning and gives kRpcRetryForever.
RpcRetryMode RpcRetryModeFromProto(int value);

// The mode in effect on the calling thread (see the header comment).
RpcRetryMode GetCurrentRpcRetryMode();

// Sets the calling thread's mode without a scope.
void SetThreadRpcRetryMode(RpcRetryMode mode);

// Sets the process-wide override; kRpcRetryUndefined removes it.
void SetProcessRpcRetryMode(RpcRetryMode mode);

// Sets the calling thread's mode (unless `mode` is kRpcRetryUndefined, which keeps the thread's
// mode) and its forced flag for the life of the object, and restores both at its end. Scopes
// nest. Belongs to the thread that made it.
class ScopedRpcRetryMode {
 public:
  ScopedRpcRetryMode(RpcRetryMode mode, bool force);
  ~ScopedRpcRetryMode();
  ScopedRpcRetryMode(const ScopedRpcRetryMode&) = delete;
  ScopedRpcRetryMode& operator=(const ScopedRpcRetryMode&) = delete;

 private:
  RpcRetryMode saved_mode_;
  bool saved_force_;
};

}  // namespace norvane

#endif  // NORVANE_THREADS_RPC_MODE_H_
