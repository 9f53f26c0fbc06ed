// The retry policy on its own: the growth of the retry delay, which errors are counted, when the
// call goes to the next endpoint at once, and how long each retry mode retries.

#include "client/rpc/channel/retry_policy.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/util/feature_flag.h"
#include "client/options/rpc_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/threads/rpc_mode.h"

namespace norvane {
namespace {

// A max_attempts of 0 sets no limit of its own, so the mode alone decides. The default
// retry_delay_s of 10 is the value from which the delays expected in the tests start.
std::shared_ptr<const RPCOptions> Options(RpcRetryMode mode, int32_t max_attempts = 0,
                                          int32_t retry_delay_s = 10) {
  auto options = std::make_shared<RPCOptions>();
  options->retry_mode = mode;
  options->max_attempts = max_attempts;
  options->retry_delay_s = retry_delay_s;
  options->request_timeout_s = 600;
  return options;
}

TEST(RetryPolicyTest, DelayGrowsByHalfUpToSixTimesTheRetryDelay) {
  RetryPolicy policy;
  policy.Initialize(Options(kRpcRetryForever));
  std::vector<int32_t> delays;
  for (int i = 0; i < 7; ++i) {
    policy.AbsorbErrorResponse(pbrpc::INTERNAL_SERVER_ERROR, 1);
    ASSERT_TRUE(policy.ShouldRetry());
    ASSERT_TRUE(policy.ShouldDelayRetry());
    delays.push_back(policy.retry_delay_secs());
  }
  // Each delay is the previous one times 3/2 in whole seconds: 15 gives 22, 33 gives 49, and 49
  // would give 73 but is capped at 6 x 10. The count of attempts starts at 1, so seven errors make
  // 8.
  EXPECT_EQ(delays, (std::vector<int32_t>{10, 15, 22, 33, 49, 60, 60}));
  EXPECT_EQ(policy.attempts(), 8);
}

TEST(RetryPolicyTest, HugeRetryDelayGrowsWithoutOverflow) {
  RetryPolicy policy;
  // The first growth, to 1500000000, still fits in 32 bits, but the next, to 2250000000, does not,
  // and neither does six times the delay. A growth that wrapped would turn negative and fail the
  // comparison.
  policy.Initialize(Options(kRpcRetryForever, 0, 1000000000));
  for (int i = 0; i < 4; ++i) {
    policy.AbsorbErrorResponse(pbrpc::INTERNAL_SERVER_ERROR, 1);
    EXPECT_GE(policy.retry_delay_secs(), 1000000000);
  }
}

TEST(RetryPolicyTest, DelayDependsOnTheErrorSequence) {
  struct Case {
    std::string name;
    std::vector<pbrpc::ErrorType> errors;
    int32_t expected_delay;
  };
  // The delay grows only when an error repeats the type before it, which is why the first
  // QUEUE_FULL already gives 15. Two RETRY errors also reach 15, and the STORAGE_ERROR after them
  // goes back to 10. REPLICA_SET_OUTDATED stays at 1 s when it is repeated.
  const std::vector<Case> cases = {
      // The policy starts as if a QUEUE_FULL preceded: the first one is no change of type.
      {"first QUEUE_FULL", {pbrpc::QUEUE_FULL}, 15},
      {"REPLICA_SET_OUTDATED", {pbrpc::REPLICA_SET_OUTDATED}, 1},
      {"REPLICA_SET_OUTDATED repeated",
       {pbrpc::REPLICA_SET_OUTDATED, pbrpc::REPLICA_SET_OUTDATED},
       1},
      {"another type restarts", {pbrpc::RETRY, pbrpc::RETRY, pbrpc::STORAGE_ERROR}, 10},
  };
  for (const Case& c : cases) {
    RetryPolicy policy;
    policy.Initialize(Options(kRpcRetryForever));
    for (pbrpc::ErrorType type : c.errors) policy.AbsorbErrorResponse(type, 1);
    EXPECT_EQ(policy.retry_delay_secs(), c.expected_delay) << c.name;
  }
}

TEST(RetryPolicyTest, FailoverErrorsRetryAtOnceWithinTheEndpointBudgetThenEverySecond) {
  // The budget is the number of endpoints plus one. The first error leaves some of it, so the call
  // moves on without waiting; the second uses it up, and the retries after the second and third
  // error wait 1 s without growth.
  for (pbrpc::ErrorType type : {pbrpc::NETWORK_ERROR, pbrpc::TIMEOUT, pbrpc::DEVICE_NOT_AVAILABLE,
                                pbrpc::RPC_CHECKSUM_ERROR}) {
    RetryPolicy policy;
    policy.Initialize(Options(kRpcRetryForever));
    // One endpoint: a budget of two.
    policy.AbsorbErrorResponse(type, 1);
    EXPECT_FALSE(policy.ShouldDelayRetry()) << pbrpc::ErrorType_Name(type);
    EXPECT_FALSE(policy.IsFirstAttempt());
    policy.AbsorbErrorResponse(type, 1);
    EXPECT_TRUE(policy.ShouldDelayRetry()) << pbrpc::ErrorType_Name(type);
    EXPECT_EQ(policy.retry_delay_secs(), 1);
    policy.AbsorbErrorResponse(type, 1);
    EXPECT_TRUE(policy.ShouldDelayRetry());
    EXPECT_EQ(policy.retry_delay_secs(), 1);
    // All three errors are counted on top of the initial 1, unlike redirects, which are free
    // within the budget.
    EXPECT_EQ(policy.attempts(), 4) << "counted as attempts";
  }
}

TEST(RetryPolicyTest, RedirectsAndRetryOtherAreCountedOnlyBeyondTheEndpointBudget) {
  for (pbrpc::ErrorType type :
       {pbrpc::REDIRECT, pbrpc::RETRY_OTHER_IMMEDIATELY, pbrpc::UNKNOWN_RPC_TARGET}) {
    RetryPolicy policy;
    policy.Initialize(Options(kRpcRetryForever));
    policy.AbsorbErrorResponse(type, 2);  // budget 3
    policy.AbsorbErrorResponse(type, 2);
    policy.AbsorbErrorResponse(type, 2);
    // Three errors fit into the budget and leave the count at its initial 1; the fourth is the
    // first to be counted.
    EXPECT_EQ(policy.attempts(), 1) << pbrpc::ErrorType_Name(type);
    policy.AbsorbErrorResponse(type, 2);
    EXPECT_EQ(policy.attempts(), 2) << pbrpc::ErrorType_Name(type);
  }
  RetryPolicy policy;
  policy.Initialize(Options(kRpcRetryForever));
  policy.AbsorbErrorResponse(pbrpc::RETRY_OTHER_IMMEDIATELY, 1);
  EXPECT_FALSE(policy.RetryOtherExhausted());
  policy.AbsorbErrorResponse(pbrpc::RETRY_OTHER_IMMEDIATELY, 1);
  // This turns true with the error that uses up the budget of two, which is one error before
  // counting begins. ResetDelay opens the budget again and restores the configured delay.
  EXPECT_TRUE(policy.RetryOtherExhausted());
  policy.ResetDelay();
  EXPECT_FALSE(policy.RetryOtherExhausted());
  EXPECT_EQ(policy.retry_delay_secs(), 10);
}

TEST(RetryPolicyTest, ErrorClasses) {
  struct Case {
    pbrpc::ErrorType type;
    bool retriable;
    bool switch_endpoint;
    bool quiet;
    bool transient;
  };
  // No answer follows from another: RPC_CHECKSUM_ERROR is transient but keeps the endpoint, while
  // UNKNOWN_RPC_TARGET is quiet and switches. DEVICE_FULL is retriable as a class although several
  // retry modes end the call on it. UNKNOWN_FUTURE_ERROR_29 is handled like INTERNAL_SERVER_ERROR.
  const std::vector<Case> cases = {
      {pbrpc::INTERNAL_SERVER_ERROR, true, true, false, false},
      {pbrpc::REDIRECT, true, false, true, true},
      {pbrpc::NETWORK_ERROR, true, true, false, true},
      {pbrpc::QUEUE_FULL, true, false, false, false},
      {pbrpc::RETRY, true, false, true, true},
      {pbrpc::TIMEOUT, true, true, false, true},
      {pbrpc::RPC_CHECKSUM_ERROR, true, false, false, true},
      {pbrpc::OUT_OF_QUOTA, true, false, false, false},
      {pbrpc::DEVICE_FULL, true, true, false, false},
      {pbrpc::UNKNOWN_RPC_TARGET, true, true, true, false},
      {pbrpc::UNKNOWN_FUTURE_ERROR_29, true, true, false, false},
      {pbrpc::IO_ERROR, true, true, false, false},
      {pbrpc::ERRNO, false, false, false, false},
      {pbrpc::CANCELLED, false, false, false, false},
      {pbrpc::INVALID_ARGUMENTS, false, false, false, false},
      {pbrpc::RPC_TARGET_DOES_NOT_EXIST, false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string name = pbrpc::ErrorType_Name(c.type);
    EXPECT_EQ(IsRetriableError(c.type), c.retriable) << name;
    EXPECT_EQ(ShouldSwitchEndpointForError(c.type), c.switch_endpoint) << name;
    EXPECT_EQ(IsQuietRetryError(c.type), c.quiet) << name;
    EXPECT_EQ(IsTransientTransportError(c.type), c.transient) << name;
  }
}

// How many errors of one type a call absorbs before ShouldRetry says no (0: never).
int RetriedErrors(RetryPolicy* policy, pbrpc::ErrorType type, uint32_t endpoints = 1) {
  for (int errors = 1; errors <= 100; ++errors) {
    policy->AbsorbErrorResponse(type, endpoints);
    // The error that ends the call is not retried, hence the minus one. With at most 5 attempts,
    // the first four errors are each followed by a retry and the fifth is not, which gives 4.
    if (!policy->ShouldRetry()) return errors - 1;
  }
  return -1;  // retried forever
}

TEST(RetryPolicyTest, RetryModesDecideHowLongACallIsRetried) {
  struct Case {
    std::string name;
    RpcRetryMode mode;
    int32_t max_attempts;
    pbrpc::ErrorType type;
    int expected_retries;  // -1: still retrying after 100 errors
  };
  // Interactive allows three attempts, so two retries; max_attempts can lower that but not raise
  // it, as 2 and 10 show. A negative maximum acts like 0. kRpcRetryOnlyRedirect stops at the third
  // redirect, the first one counted, while kRpcRetryNever does not even follow one. A value
  // outside the enumeration ends the call at the first error.
  const std::vector<Case> cases = {
      {"forever", kRpcRetryForever, 0, pbrpc::INTERNAL_SERVER_ERROR, -1},
      {"forever, maximum not set", kRpcRetryForever, -2, pbrpc::INTERNAL_SERVER_ERROR, -1},
      {"undefined is forever", kRpcRetryUndefined, 0, pbrpc::IO_ERROR, -1},
      {"forever, at most 5 attempts", kRpcRetryForever, 5, pbrpc::INTERNAL_SERVER_ERROR, 4},
      {"final error", kRpcRetryForever, 0, pbrpc::ERRNO, 0},
      {"forever-unless-full, DEVICE_FULL", kRpcRetryForeverUnlessFull, 0, pbrpc::DEVICE_FULL, 0},
      {"forever-unless-full, OUT_OF_QUOTA", kRpcRetryForeverUnlessFull, 0, pbrpc::OUT_OF_QUOTA, 0},
      {"forever-unless-full, other", kRpcRetryForeverUnlessFull, 0, pbrpc::RETRY, -1},
      {"interactive", kRpcRetryInteractive, 0, pbrpc::INTERNAL_SERVER_ERROR, 2},
      {"interactive, maximum 10", kRpcRetryInteractive, 10, pbrpc::INTERNAL_SERVER_ERROR, 2},
      {"interactive, maximum 2", kRpcRetryInteractive, 2, pbrpc::INTERNAL_SERVER_ERROR, 1},
      {"interactive, OUT_OF_QUOTA", kRpcRetryInteractive, 0, pbrpc::OUT_OF_QUOTA, 0},
      // A full device is answered at once in every mode but the interactive one, whose attempts
      // are few.
      {"interactive, DEVICE_FULL", kRpcRetryInteractive, 0, pbrpc::DEVICE_FULL, 2},
      {"forever, DEVICE_FULL", kRpcRetryForever, 0, pbrpc::DEVICE_FULL, 0},
      {"undefined, DEVICE_FULL", kRpcRetryUndefined, 0, pbrpc::DEVICE_FULL, 0},
      {"maintenance, DEVICE_FULL", kRpcRetryMaintenance, 0, pbrpc::DEVICE_FULL, 0},
      {"never, TIMEOUT", kRpcRetryOnlyRedirect, 0, pbrpc::TIMEOUT, 0},
      // Redirects within the endpoint budget (2) are not counted, so they are followed.
      {"never, REDIRECT", kRpcRetryOnlyRedirect, 0, pbrpc::REDIRECT, 2},
      {"set by code", kRpcRetryNever, 0, pbrpc::REDIRECT, 0},
      {"maintenance", kRpcRetryMaintenance, 0, pbrpc::INTERNAL_SERVER_ERROR, -1},
      {"maintenance, MAJORITY_INACCESSIBLE", kRpcRetryMaintenance, 0, pbrpc::MAJORITY_INACCESSIBLE,
       0},
      {"not a mode", static_cast<RpcRetryMode>(9), 0, pbrpc::INTERNAL_SERVER_ERROR, 0},
  };
  for (const Case& c : cases) {
    // Attempts and the previous error type are kept in the policy, so each case needs a new one.
    RetryPolicy policy;
    policy.Initialize(Options(c.mode, c.max_attempts));
    EXPECT_EQ(RetriedErrors(&policy, c.type), c.expected_retries) << c.name;
  }
}

TEST(RetryPolicyTest, MaintenanceModeIsInteractiveWhenTheFeatureSaysSo) {
  ASSERT_TRUE(FeatureFlag::ApplyFeature("maintenanceInteractive"));
  RetryPolicy policy;
  policy.Initialize(Options(kRpcRetryMaintenance));
  // The feature is not tied to this policy object, so the retries are counted first and the
  // feature is switched off again before the result is checked. The 2 is the same limit as in
  // interactive mode.
  const int retries = RetriedErrors(&policy, pbrpc::INTERNAL_SERVER_ERROR);
  ASSERT_TRUE(FeatureFlag::ApplyFeature("nomaintenanceInteractive"));
  EXPECT_EQ(retries, 2);
}

TEST(RetryPolicyTest, StuckIsMarkedOnceAtTheThreshold) {
  RetryPolicy policy;
  policy.Initialize(Options(kRpcRetryForever));
  int marked = 0;
  int marked_at = 0;
  for (int i = 0; i < 100; ++i) {
    policy.AbsorbErrorResponse(pbrpc::RETRY, 1);
    // Asked after each error, MarkStuck says true only the first time the attempts have reached
    // the threshold, so whoever acts on it does so once per call. The state itself remains and is
    // read through stuck().
    if (policy.MarkStuck(rpc::kStuckRpcAttempts)) {
      ++marked;
      marked_at = policy.attempts();
    }
  }
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(marked_at, 60);
  EXPECT_TRUE(policy.stuck());
}

TEST(RetryPolicyTest, FirstAttemptUntilAnErrorIsCountedOrFailsOver) {
  RetryPolicy policy;
  // This holds even before Initialize has supplied any options.
  EXPECT_TRUE(policy.IsFirstAttempt());
  policy.Initialize(Options(kRpcRetryForever));
  policy.AbsorbErrorResponse(pbrpc::QUEUE_FULL, 1);
  EXPECT_FALSE(policy.IsFirstAttempt());
  // An interim response restarts the count; a fail-over error that was not counted still means
  // the call did not get through at once.
  policy.ResetAttempts();
  EXPECT_TRUE(policy.IsFirstAttempt());
  policy.AbsorbErrorResponse(pbrpc::REDIRECT, 1);
  EXPECT_EQ(policy.attempts(), 1);
  // The count is still 1 after the redirect, so IsFirstAttempt cannot rest on attempts() alone.
  EXPECT_FALSE(policy.IsFirstAttempt());
}

}  // namespace
}  // namespace norvane
