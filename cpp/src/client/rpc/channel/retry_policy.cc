/*
 * Turns the error responses of one call into three answers: whether to try again, whether to wait
 * first and whether to leave the endpoint. The free functions sort error types into overlapping
 * classes; AbsorbErrorResponse combines them with run lengths to update the attempt count and the
 * delay. The answering methods work from last_error_type_ and those counts, so an error has to be
 * absorbed before they are asked about it. Initialize comes first, as delay and limits are read
 * from the options.
 */
#include "client/rpc/channel/retry_policy.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "client/util/feature_flag.h"
#include "client/options/rpc_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// Attempts of the interactive mode when the options set no lower maximum.
constexpr int32_t kInteractiveAttempts = 3;
// The delay grows by half each time, up to this multiple of the configured retry delay.
constexpr float kDelayGrowth = 1.5f;
constexpr int32_t kMaxDelayFactor = 6;

// Subtracted from the retriable errors in ShouldSwitchEndpointForError. REDIRECT and
// RPC_CHECKSUM_ERROR are fail-over errors as well: within the endpoint budget they are retried
// without a wait, yet do not make ShouldSwitchEndpoint true.
bool IsStayOnEndpointError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::REDIRECT:
    case pbrpc::QUEUE_FULL:
    case pbrpc::RETRY:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::LOCK_EXPECTED:
      return true;
    default:
      return false;
  }
}

// Fail-over errors that are not counted as attempts while the endpoint budget lasts.
bool IsUncountedFailoverError(pbrpc::ErrorType type) {
  // Each type here must also be in IsFailoverError. Otherwise its run length would be 0,
  // ShouldGrowDelay would hold, and AbsorbErrorResponse would count it from its first occurrence.
  return type == pbrpc::REDIRECT || type == pbrpc::RETRY_OTHER_IMMEDIATELY ||
         type == pbrpc::UNKNOWN_RPC_TARGET;
}

}  // namespace

bool IsUnknownFutureError(pbrpc::ErrorType type) {
  return type >= pbrpc::UNKNOWN_FUTURE_ERROR_23 && type <= pbrpc::UNKNOWN_FUTURE_ERROR_29;
}

bool IsRetriableError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::INTERNAL_SERVER_ERROR:
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::QUEUE_FULL:
    case pbrpc::REPLICA_SET_OUTDATED:
    case pbrpc::RETRY:
    case pbrpc::STORAGE_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::DEVICE_NOT_IN_XLOC:
    case pbrpc::CAPABILITY_INVALID:
    case pbrpc::TIMEOUT:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::DEVICE_FULL:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::COMMIT_ID_MISMATCH:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::EPOCH_CHANGE_FAILED:
    case pbrpc::LOCK_EXPECTED:
    case pbrpc::MAJORITY_INACCESSIBLE:
    case pbrpc::INVALID_STATE:
    case pbrpc::DEVICE_IO_ERROR:
    case pbrpc::UNKNOWN_FUTURE_ERROR_23:
    case pbrpc::UNKNOWN_FUTURE_ERROR_24:
    case pbrpc::UNKNOWN_FUTURE_ERROR_25:
    case pbrpc::UNKNOWN_FUTURE_ERROR_26:
    case pbrpc::UNKNOWN_FUTURE_ERROR_27:
    case pbrpc::UNKNOWN_FUTURE_ERROR_28:
    case pbrpc::UNKNOWN_FUTURE_ERROR_29:
    case pbrpc::IO_ERROR:
      return true;
    // A type missing from this list ends the call in every retry mode, since ShouldRetry asks here
    // first.
    default:
      return false;
  }
}

bool IsFailoverError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::TIMEOUT:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::RPC_CHECKSUM_ERROR:
      return true;
    default:
      return false;
  }
}

bool ShouldSwitchEndpointForError(pbrpc::ErrorType type) {
  return IsRetriableError(type) && !IsStayOnEndpointError(type);
}

bool IsQuietRetryError(pbrpc::ErrorType type) {
  return type == pbrpc::REDIRECT || type == pbrpc::RETRY ||
         type == pbrpc::RETRY_OTHER_IMMEDIATELY || type == pbrpc::UNKNOWN_RPC_TARGET;
}

bool IsTransientTransportError(pbrpc::ErrorType type) {
  return type == pbrpc::REDIRECT || type == pbrpc::NETWORK_ERROR || type == pbrpc::RETRY ||
         type == pbrpc::TIMEOUT || type == pbrpc::RPC_CHECKSUM_ERROR;
}

void RetryPolicy::Initialize(std::shared_ptr<const RPCOptions> options) {
  CHECK(options_.get() == nullptr);
  options_ = std::move(options);
  delay_s_ = options_->retry_delay_s;
}

const RPCOptions& RetryPolicy::options() const {
  CHECK(options_.get() != nullptr);
  return *options_;
}

void RetryPolicy::GrowDelay() {
  // Reckoned in 64 bits: a configured retry delay near the top of its range must not overflow.
  const int64_t grown = static_cast<int64_t>(static_cast<float>(delay_s_) * kDelayGrowth);
  // With a retry delay of 15 a repeated error gives 15, 22, 33, 49, 73 and then the cap of 90.
  // Fractions are cut off, so a delay of 1 stays at 1.
  const int64_t cap = int64_t{kMaxDelayFactor} * options_->retry_delay_s;
  delay_s_ = static_cast<int32_t>(std::clamp<int64_t>(std::min(grown, cap),
                                                      std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
}

void RetryPolicy::AbsorbErrorResponse(pbrpc::ErrorType type, uint32_t endpoint_count) {
  CHECK(options_.get() != nullptr);
  // With three endpoints the budget is 4: the first four REDIRECTs in a row leave attempts_ alone,
  // the fifth counts as an attempt. The run lengths must be updated before ShouldGrowDelay reads
  // them below.
  endpoint_budget_ = endpoint_count + 1;
  consecutive_retry_other_errors_ =
      type == pbrpc::RETRY_OTHER_IMMEDIATELY ? consecutive_retry_other_errors_ + 1 : 0;
  consecutive_failover_errors_ = IsFailoverError(type) ? consecutive_failover_errors_ + 1 : 0;

  if (!IsRetriableError(type)) {
    GrowDelay();  // the call ends anyway
  } else if (!IsUncountedFailoverError(type)) {
    ++attempts_;
    GrowDelay();
  } else if (ShouldGrowDelay()) {
    ++attempts_;
    GrowDelay();
  }

  // A change of error type discards the growth just made, so the delay builds up only over a run
  // of one type: TIMEOUT, TIMEOUT, NETWORK_ERROR with a retry delay of 15 gives 15, 22, 15.
  if (type != last_error_type_) {
    delay_s_ = type == pbrpc::REPLICA_SET_OUTDATED ? 1 : options_->retry_delay_s;
  }
  last_error_type_ = type;
}

int32_t RetryPolicy::MaxAttempts() const {
  return options_->max_attempts == -2 ? 0 : options_->max_attempts;
}

bool RetryPolicy::ShouldRetryInteractive() const {
  const int32_t max_attempts = MaxAttempts();
  const int32_t limit =
      max_attempts == 0 ? kInteractiveAttempts : std::min(max_attempts, kInteractiveAttempts);
  // attempts_ starts at 1 and is raised before this is asked, so after the third counted failure
  // it is 4 and the call ends: three attempts in all.
  return attempts_ <= limit;
}

bool RetryPolicy::ShouldRetry() const {
  CHECK(options_.get() != nullptr);
  const pbrpc::ErrorType type = last_error_type_;
  if (!IsRetriableError(type)) {
    return false;
  }
  // A full device does not empty itself while a call waits: the caller gets it at once (ENOSPC)
  // rather than a call retried for as long as the device stays full. An interactive call keeps
  // its few quick attempts, which are bounded anyway.
  if (type == pbrpc::DEVICE_FULL && options_->retry_mode != kRpcRetryInteractive) return false;
  const int32_t max_attempts = MaxAttempts();
  const bool forever = max_attempts == 0 || attempts_ <= max_attempts;
  switch (options_->retry_mode) {
    case kRpcRetryUndefined:
    case kRpcRetryForever:
      return forever;
    case kRpcRetryForeverUnlessFull:
      return type != pbrpc::DEVICE_FULL && type != pbrpc::OUT_OF_QUOTA && forever;
    case kRpcRetryInteractive:
      return type != pbrpc::OUT_OF_QUOTA && ShouldRetryInteractive();
    case kRpcRetryOnlyRedirect:
      // Holds while the errors were uncounted ones, such as REDIRECT within the endpoint budget; a
      // TIMEOUT raises attempts_ to 2 and ends the call.
      return attempts_ == 1;
    case kRpcRetryNever:
      return false;
    case kRpcRetryMaintenance:
      if (type == pbrpc::MAJORITY_INACCESSIBLE) {
        return false;
      }
      return features::maintenance_interactive.IsEnabled() ? ShouldRetryInteractive() : forever;
  }
  return false;
}

bool RetryPolicy::ShouldDelayRetry() {
  // With three endpoints, so a budget of 4, the first three fail-over errors in a row are retried
  // at once; from the fourth on the retry waits one second. Since this may change delay_s_, ask it
  // before reading retry_delay_secs().
  if (IsFailoverError(last_error_type_) && !FailoverBudgetReached()) {
    return false;
  }
  if (FailoverBudgetReached()) {
    ForceShortDelay();
  }
  return true;
}

bool RetryPolicy::ShouldSwitchEndpoint() const {
  return ShouldSwitchEndpointForError(last_error_type_);
}

bool RetryPolicy::IsQuietRetryError() const {
  return norvane::IsQuietRetryError(last_error_type_);
}

bool RetryPolicy::MarkStuck(int32_t threshold) {
  if (stuck_ || attempts_ < threshold) {
    return false;
  }
  stuck_ = true;
  return true;
}

void RetryPolicy::ResetDelay() {
  // The attempt count stays, so the limits of ShouldRetry still apply.
  consecutive_retry_other_errors_ = 0;
  delay_s_ = options().retry_delay_s;
}

}  // namespace norvane
