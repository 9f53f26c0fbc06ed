/*
 * Defines the metric objects that report connection events, requests that timed out, responses
 * nobody claimed, and load. MultiClient::RefreshMetrics resets both load histograms at the start
 * of a round and overwrites the two worker-load gauges, so those values describe the latest round
 * and not a running total. The same round moves expired unknown responses into their counter.
 */
#include "client/rpc/client/client_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

// The length must equal the template argument of the gauge that takes these names, here and in its
// extern declaration.
constexpr std::array<const char*, 6> kConnectionStates = {
    "CONNECTING", "IDLE", "ACTIVE", "CLOSED", "FAILED", "WAIT_FOR_RECONNECT"};

}  // namespace

DynamicQualifiedCounterMetric rpcClientLowPrioTimedOutRequests(
    "/rpc_client/low_prio_timed_out_requests", "Number of timed out requests with low priority",
    "rpc-target");
CounterMetric rpcClientConnectionAttempts("/rpc_client/connection_attempts",
                                          "Number of connection attempts");
CounterMetric rpcClientConnectionEstablished("/rpc_client/connection_established",
                                             "Number of connections established");
CounterMetric rpcClientConnectionRetryBackoff("/rpc_client/connection_retry_backoff",
                                              "Number of connection retry backoff");
GaugeArrayMetric<6> rpcClientConnectionState("/rpc_client/connection_state",
                                             "Current connection in state", kConnectionStates,
                                             NotesAbove(kLogDebug, 0));
CounterMetric rpcClientUnknownRequest("/rpc_client/unknown_request",
                                      "Response for unknown request, unknown origin",
                                      NotesAbove(kLogError, 0));
// Whole percent: RefreshMetrics divides integers, so worker loads of 10 and 25 give 17.
GaugeMetricWithStats rpcWorkerLoadAverage("/rpc/worker_load_average",
                                          "Average worker load in percent.");
GaugeMetricWithStats rpcWorkerLoadMax("/rpc/worker_load_max", "Max worker load in percent.");
// RefreshMetrics adds one sample per client after the reset, so four clients leave four samples.
HistogramMetric rpcWorkerLoad("/rpc/worker_load", "Number of workers with the given percent load",
                              kUnitNone, LinearBucketBounds(0, 100, 10));
HistogramMetric rpcConnectionLoad("/rpc/connection_load",
                                  "Number of connections with the given percent load", kUnitNone,
                                  LinearBucketBounds(0, 100, 10));

}  // namespace norvane
