// The metrics of client/rpc/client/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_RPC_CLIENT_CLIENT_METRICS_H_
#define NORVANE_RPC_CLIENT_CLIENT_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// "/rpc_client/low_prio_timed_out_requests"
extern DynamicQualifiedCounterMetric rpcClientLowPrioTimedOutRequests;
// "/rpc_client/connection_attempts"
extern CounterMetric rpcClientConnectionAttempts;
// "/rpc_client/connection_established"
extern CounterMetric rpcClientConnectionEstablished;
// "/rpc_client/connection_retry_backoff"
extern CounterMetric rpcClientConnectionRetryBackoff;
// "/rpc_client/connection_state": keys CONNECTING, IDLE, ACTIVE, CLOSED, FAILED,
// WAIT_FOR_RECONNECT.
extern GaugeArrayMetric<6> rpcClientConnectionState;
// "/rpc_client/unknown_request"
extern CounterMetric rpcClientUnknownRequest;
// "/rpc/worker_load_average"
extern GaugeMetricWithStats rpcWorkerLoadAverage;
// "/rpc/worker_load_max"
extern GaugeMetricWithStats rpcWorkerLoadMax;
// "/rpc/worker_load"
extern HistogramMetric rpcWorkerLoad;
// "/rpc/connection_load"
extern HistogramMetric rpcConnectionLoad;

}  // namespace norvane

#endif  // NORVANE_RPC_CLIENT_CLIENT_METRICS_H_
