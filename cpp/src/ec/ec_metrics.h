// The metrics of the erasure-coding unit, defined once here for every unit that updates them and
// registered while the library loads.

#ifndef NORVANE_EC_EC_METRICS_H_
#define NORVANE_EC_EC_METRICS_H_

#include "metrics/metric.h"

namespace norvane {

// "/client/erasure_coding/open_ungracefully_closed_stripe"
extern CounterMetric clientErasureCodingOpenUngracefullyClosedStripe;
// "/client/erasure_coding/illegal_stripe_commit_id"
extern CounterMetric clientErasureCodingIllegalStripeCommitId;

}  // namespace norvane

#endif  // NORVANE_EC_EC_METRICS_H_
