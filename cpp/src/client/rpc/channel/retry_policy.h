// RetryPolicy: the bookkeeping behind the retries of one RPC. Every error response that an attempt
// receives is absorbed here: the policy counts attempts (fail-over errors within the endpoint
// budget are not counted), keeps the run lengths of fail-over and RETRY_OTHER_IMMEDIATELY errors
// and the exponential retry delay, and answers whether and how the call may be retried under the
// effective RPCOptions of the call (retry mode, maximum attempts, retry delay).
//
// The error classes below are also offered to other components (IsTransientTransportError, for
// example, chooses log levels).
//
// Thread-safety: a value object without synchronisation; it belongs to one retry context, which
// has at most one attempt in flight and absorbs its errors one at a time.

#ifndef NORVANE_RPC_CHANNEL_RETRY_POLICY_H_
#define NORVANE_RPC_CHANNEL_RETRY_POLICY_H_

#include <cstdint>
#include <memory>

namespace norvane {

struct RPCOptions;

namespace pbrpc {
enum ErrorType : int;
}  // namespace pbrpc

// Errors after which a call may be tried again.
bool IsRetriableError(pbrpc::ErrorType type);
// The error types kept for errors this client does not know yet (UNKNOWN_FUTURE_ERROR_23 to 29).
bool IsUnknownFutureError(pbrpc::ErrorType type);
// Errors whose retry goes at once to the next endpoint while the endpoint budget lasts.
bool IsFailoverError(pbrpc::ErrorType type);
// Retriable errors that move the channel off the endpoint that answered them.
bool ShouldSwitchEndpointForError(pbrpc::ErrorType type);
// Retriable errors whose retries are logged only after "rpc_log_internal_error_after" attempts.
bool IsQuietRetryError(pbrpc::ErrorType type);
// Errors of the transport or of routing that usually pass by themselves.
bool IsTransientTransportError(pbrpc::ErrorType type);

class RetryPolicy {
 public:
  RetryPolicy() = default;
  RetryPolicy(const RetryPolicy&) = delete;
  RetryPolicy& operator=(const RetryPolicy&) = delete;

  // Sets the call's effective options and starts the delay at their retry delay.
  // REQUIRES: not initialised before (fatal otherwise).
  void Initialize(std::shared_ptr<const RPCOptions> options);
  bool initialized() const { return options_ != nullptr; }

  // Absorbs the error type of one failed attempt; `endpoint_count` is the number of endpoints the
  // channel knows for its current target. Updates counts and delay.
  // REQUIRES: initialised (fatal otherwise), as for every operation below that reads the options.
  void AbsorbErrorResponse(pbrpc::ErrorType type, uint32_t endpoint_count);

  // Seconds to wait before the next delayed retry.
  int32_t retry_delay_secs() const { return delay_s_; }
  // The next delayed retry waits one second.
  void ForceShortDelay() { delay_s_ = 1; }

  // Whether the last error may be retried now, by the retry mode, the maximum attempts and the
  // error type.
  bool ShouldRetry() const;
  // False while the last error is a fail-over error within the endpoint budget (retry at once).
  // True otherwise; once the run of fail-over errors reached the budget it also forces the short
  // delay.
  bool ShouldDelayRetry();
  // Whether the last error moves the channel off its endpoint.
  bool ShouldSwitchEndpoint() const;
  bool IsQuietRetryError() const;
  // True exactly once: the first time attempts reach `threshold`.
  bool MarkStuck(int32_t threshold);
  bool stuck() const { return stuck_; }
  // Only one attempt, and it did not end in a fail-over error.
  bool IsFirstAttempt() const { return attempts_ == 1 && consecutive_failover_errors_ == 0; }
  // The run of RETRY_OTHER_IMMEDIATELY errors has used up the endpoint budget.
  bool RetryOtherExhausted() const { return consecutive_retry_other_errors_ >= endpoint_budget_; }
  // Forgets the run of RETRY_OTHER_IMMEDIATELY errors and restarts the delay.
  void ResetDelay();
  // No fail-over error pending, or the run of them exceeds the endpoint budget.
  bool ShouldGrowDelay() const {
    return consecutive_failover_errors_ == 0 ||
           consecutive_failover_errors_ > static_cast<int64_t>(endpoint_budget_);
  }
  // The run of fail-over errors has reached the endpoint budget.
  bool FailoverBudgetReached() const {
    return consecutive_failover_errors_ >= static_cast<int64_t>(endpoint_budget_);
  }

  int32_t attempts() const { return attempts_; }
  // After an interim response: the next error starts counting afresh.
  void ResetAttempts() { attempts_ = 1; }
  pbrpc::ErrorType last_error_type() const { return last_error_type_; }
  const RPCOptions& options() const;

 private:
  void GrowDelay();
  // The maximum attempts of the options, -2 counting as 0 (no limit).
  int32_t MaxAttempts() const;
  // ShouldRetry for the interactive mode: at most three attempts, fewer when the maximum says so.
  bool ShouldRetryInteractive() const;

  std::shared_ptr<const RPCOptions> options_;
  pbrpc::ErrorType last_error_type_ = static_cast<pbrpc::ErrorType>(11);  // QUEUE_FULL
  int32_t attempts_ = 1;
  uint32_t endpoint_budget_ = 0;
  int64_t consecutive_failover_errors_ = 0;
  int64_t consecutive_retry_other_errors_ = 0;
  int32_t delay_s_ = -1;
  bool stuck_ = false;
};

}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RETRY_POLICY_H_
