/*
 * Defines the erasure-coding client's process-wide metrics and tunable settings as global objects,
 * each built during static initialization with its published name, its description and its
 * thresholds or limits. Within this file they are constructed from top to bottom, but C++ fixes no
 * order relative to other source files, so static initializers elsewhere must not use them. The
 * string names are what the outside world sees, so changing one breaks whoever looks it up.
 */
#include "client/ec/ec_metrics.h"

#include <initializer_list>
#include <utility>

#include "client/log/logging.h"

namespace norvane {
GaugeMetric clientErasureCodingCurrentActiveSegmentLeases(
    "/client/erasure_coding/current_active_segment_leases",
    "Number of currently active ec segment leases", NotesAbove({{kLogInfo, 0}}));
GaugeMetric clientErasureCodingCurrentWaitingSegmentLease(
    "/client/erasure_coding/current_waiting_segment_lease",
    "Number of segments currently waiting to acquire lease", NotesAbove({{kLogInfo, 0}}));
CounterMetric clientErasureCodingSegmentLeaseRetries("/client/erasure_coding/segment_lease_retries",
                                                     "Retried attempts to acquire segment lease");
// The note thresholds need not match bucket bounds: 22 rounds pass the error threshold of 20, yet
// the histogram only places them between 10 and 25.
HistogramMetric clientErasureCodingLeaseNegotiationRounds(
    "/client/erasure_coding/lease_negotiation_rounds",
    "Negotiation rounds required to acquire lease", kUnitNone, {1, 2, 3, 4, 5, 10, 25, 100},
    NotesAbove({{kLogInfo, 5}, {kLogWarning, 10}, {kLogError, 20}}));
// The last threshold, 10000000000, does not fit in 32 bits, so these values need a 64-bit type all
// the way through.
LatencyHistogramMetric clientErasureCodingLeaseNegotiationTime(
    "/client/erasure_coding/lease_negotiation_time", "Histogram of times required to acquire lease",
    NotesAbove({{kLogInfo, 500000000}, {kLogWarning, 2000000000}, {kLogError, 10000000000}}));
CounterMetric clientErasureCodingFastLeasesAcquired("/client/erasure_coding/fast_leases_acquired",
                                                    "Acquired fast leases during file opening");
// The threshold is 1 where most neighbours use 0, so a single failed fast lease does not exceed
// it.
CounterMetric clientErasureCodingFastLeasesFailed("/client/erasure_coding/fast_leases_failed",
                                                  "Failed fast leases during file opening",
                                                  NotesAbove({{kLogInfo, 1}}));
CounterMetric clientErasureCodingAcquireTimeoutUnlockAll(
    "/client/erasure_coding/acquire_timeout_unlock_all",
    "Number of unlock all calls to restart acquire procedure.");
CounterMetric clientErasureCodingLateRenewal(
    "/client/erasure_coding/late_renewal",
    "Number of times an EC lease was renewed after it already timed out",
    NotesAbove({{kLogWarning, 0}}));
CounterMetric clientErasureCodingTimedOutLeaseRenewals(
    "/client/erasure_coding/timed_out_lease_renewals",
    "Number of EC lease renewals which timed out", NotesAbove({{kLogWarning, 0}}));
CounterMetric clientErasureCodingOpenUngracefullyClosedStripe(
    "/client/erasure_coding/open_ungracefully_closed_stripe",
    "Number of times an ungracefully closed stripe was opened");
// Incremented by EcStateHolder::CanRecommitUngracefullyClosedStripe() when a stripe lists an
// object newer than the current commit id.
CounterMetric clientErasureCodingIllegalStripeCommitId(
    "/client/erasure_coding/illegal_stripe_commit_id",
    "Number of times the client encountered an illegal stripe commit ID");
// This gauge shows how many operations wait right now, while the counter after it accumulates over
// the life of the process.
GaugeMetric clientErasureCodingWaitingForDevices(
    "/client/erasure_coding/waiting_for_devices",
    "Number of operations waiting for enough available devices", NotesAbove({{kLogInfo, 0}}));
CounterMetric clientErasureCodingWaitedForDevices(
    "/client/erasure_coding/waited_for_devices",
    "Total number of retried operations which were waiting for enough available devices",
    NotesAbove({{kLogInfo, 0}}));

// Being a factor, a setting of 0 turns any product it enters into 0.
GlobalConstant<int> ecEstimatedEcStateRoundTripTimeMs(
    "ec.estimated_ec_state_round_trip_time_ms", 250,
    "Estimated request round trip used as factor for lease negotiation.", 0, kConstantDayMs);
// The lower limit of 1 rules out a zero interval, which would leave no pause between renewals.
GlobalConstant<int> ecLeaseRenewalIntervalMs(
    "ec.lease_renewal_interval_ms", 15000,
    "Milliseconds between two consecutive lease renewal calls.", 1, kConstantLongestTimerMs);
GlobalConstant<int> ecThrottleAfterNumAttempts("ec.throttle_after_num_attempts", 10,
                                               "Throttle lease negotiation.", 0,
                                               kConstantLargestInt);
// Counted in seconds, unlike the neighbouring millisecond settings, so the two must be converted
// before they are compared or added.
GlobalConstant<int> ecInteractiveTimeToWaitS("ec.interactive_time_to_wait_s", 15,
                                             "Seconds to wait in interactive mode before giving up",
                                             0, kConstantDayS);
GlobalConstant<int64_t> ecMaxCancelTimeoutMs(
    "ec.max_cancel_timeout_ms", 1000,
    "If waiting for leases, wake up after this time and checkif operation is canceled.", 1,
    kConstantDayMs);
// With the defaults, a waiting thread can wake about ten times to look for cancellation (every
// 1000 ms) for each warning it logs (every 10000 ms).
GlobalConstant<int64_t> ecLeaseWaitWarningIntervalMs(
    "ec.lease_wait_warning_interval_ms", 10000,
    "While a thread waits for an EC lease that another client holds, it warns once per this "
    "many milliseconds of waiting.",
    1, kConstantDayMs);
// A float in seconds, so that delays below one second, down to 0.1, can be set.
GlobalConstant<float> ecInitialRetryDelay(
    "ec-initial-retry-delay", 1,
    "Initial delay in seconds to retry EC operations with exponential backoff", 0.1f, 60.0f);

}  // namespace norvane
