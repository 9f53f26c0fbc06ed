// The metrics of client/rpc/multicore/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_RPC_MULTICORE_MULTICORE_METRICS_H_
#define NORVANE_RPC_MULTICORE_MULTICORE_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// Connection handles and their requests.
// "/rpc/batch_send"
extern HistogramMetric rpcBatchSend;
// "/rpc/received_size"
extern SizeHistogramMetric rpcReceivedSize;
// "/rpc_client/refactored_connection_state": keys INITIALIZED, CONNECTING, ALIVE, WAIT_FOR_CLOSE,
// CLOSED, WAIT_FOR_RECONNECT.
extern GaugeArrayMetric<6> rpcClientRefactoredConnectionState;
// "/rpc/response_processing_time"
extern LatencyHistogramMetric rpcResponseProcessingTime;
// Clients, connection pools and load.
// "/rpc/connections_per_service"
extern HistogramMetric rpcConnectionsPerService;

}  // namespace norvane

#endif  // NORVANE_RPC_MULTICORE_MULTICORE_METRICS_H_
