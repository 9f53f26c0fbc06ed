// The metrics and configuration constants of the erasure-coding unit, defined once here for every
// unit that uses them and registered while the library loads, in this order.

#ifndef NORVANE_EC_EC_METRICS_H_
#define NORVANE_EC_EC_METRICS_H_

#include <cstdint>

#include "client/base/global_constant.h"
#include "client/metrics/metric.h"

namespace norvane {

// "/client/erasure_coding/current_active_segment_leases"
extern GaugeMetric clientErasureCodingCurrentActiveSegmentLeases;
// "/client/erasure_coding/current_waiting_segment_lease"
extern GaugeMetric clientErasureCodingCurrentWaitingSegmentLease;
// "/client/erasure_coding/segment_lease_retries"
extern CounterMetric clientErasureCodingSegmentLeaseRetries;
// "/client/erasure_coding/lease_negotiation_rounds"
extern HistogramMetric clientErasureCodingLeaseNegotiationRounds;
// "/client/erasure_coding/lease_negotiation_time"
extern LatencyHistogramMetric clientErasureCodingLeaseNegotiationTime;
// "/client/erasure_coding/fast_leases_acquired"
extern CounterMetric clientErasureCodingFastLeasesAcquired;
// "/client/erasure_coding/fast_leases_failed"
extern CounterMetric clientErasureCodingFastLeasesFailed;
// "/client/erasure_coding/acquire_timeout_unlock_all"
extern CounterMetric clientErasureCodingAcquireTimeoutUnlockAll;
// "/client/erasure_coding/late_renewal"
extern CounterMetric clientErasureCodingLateRenewal;
// "/client/erasure_coding/timed_out_lease_renewals"
extern CounterMetric clientErasureCodingTimedOutLeaseRenewals;
// "/client/erasure_coding/open_ungracefully_closed_stripe"
extern CounterMetric clientErasureCodingOpenUngracefullyClosedStripe;
// "/client/erasure_coding/illegal_stripe_commit_id"
extern CounterMetric clientErasureCodingIllegalStripeCommitId;
// "/client/erasure_coding/waiting_for_devices"
extern GaugeMetric clientErasureCodingWaitingForDevices;
// "/client/erasure_coding/waited_for_devices"
extern CounterMetric clientErasureCodingWaitedForDevices;

// "ec.estimated_ec_state_round_trip_time_ms": the factor of the lease negotiation's wait estimate.
extern GlobalConstant<int> ecEstimatedEcStateRoundTripTimeMs;
// "ec.lease_renewal_interval_ms"
extern GlobalConstant<int> ecLeaseRenewalIntervalMs;
// "ec.throttle_after_num_attempts": failed negotiation rounds before the back-off starts.
extern GlobalConstant<int> ecThrottleAfterNumAttempts;
// "ec.interactive_time_to_wait_s"
extern GlobalConstant<int> ecInteractiveTimeToWaitS;
// "ec.max_cancel_timeout_ms": the longest wait before a waiting thread looks for an interruption.
extern GlobalConstant<int64_t> ecMaxCancelTimeoutMs;
// "ec.lease_wait_warning_interval_ms": how often a thread waiting for a lease that another
// client holds says so (once per this many milliseconds of its wait).
extern GlobalConstant<int64_t> ecLeaseWaitWarningIntervalMs;
// "ec-initial-retry-delay": seconds before the first retry of the EC back-off loops.
extern GlobalConstant<float> ecInitialRetryDelay;

}  // namespace norvane

#endif  // NORVANE_EC_EC_METRICS_H_
