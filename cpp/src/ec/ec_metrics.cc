#include "ec/ec_metrics.h"

namespace norvane {

CounterMetric clientErasureCodingOpenUngracefullyClosedStripe(
    "/client/erasure_coding/open_ungracefully_closed_stripe",
    "Number of times an ungracefully closed stripe was opened");
CounterMetric clientErasureCodingIllegalStripeCommitId(
    "/client/erasure_coding/illegal_stripe_commit_id",
    "Number of times the client encountered an illegal stripe commit ID");

}  // namespace norvane
