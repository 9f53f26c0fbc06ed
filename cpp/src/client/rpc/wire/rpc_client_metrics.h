// The metrics of client/rpc/wire/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_RPC_WIRE_RPC_CLIENT_METRICS_H_
#define NORVANE_RPC_WIRE_RPC_CLIENT_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// "/rpc_client/rpcs_ready_for_send"
extern GaugeMetricWithStats rpcClientRpcsReadyForSend;
// "/rpc_client/rpcs_in_flight"
extern GaugeMetricWithStats rpcClientRpcsInFlight;
// "/rpc_client/rpc_sent"
extern CounterMetric rpcClientRpcSent;
// "/rpc_client/failed_requests_on_socket"
extern CounterMetric rpcClientFailedRequestsOnSocket;
// "/rpc_client/unknown_request_probably_cancelled"
extern CounterMetric rpcClientUnknownRequestProbablyCancelled;
// "/rpc_client/unknown_request_different_connection"
extern CounterMetric rpcClientUnknownRequestDifferentConnection;
// "/rpc_client/unknown_request_different_connection_instances"
extern StringMetric rpcClientUnknownRequestDifferentConnectionInstances;
// Appends one line to "/rpc_client/unknown_request_different_connection_instances" while the
// record holds less than 1 MiB; later lines are only counted, so that a misbehaving peer cannot
// grow it without bound. Safe from any thread.
void AppendUnknownRequestDifferentConnectionInstance(const std::string& line);
// "/rpc_client/dropped_connections"
extern CounterMetric rpcClientDroppedConnections;
// "/rpc_client/timed_out_requests"
extern DynamicQualifiedCounterMetric rpcClientTimedOutRequests;
// "/rpc_client/cancelled_requests"
extern CounterMetric rpcClientCancelledRequests;
// "/rpc_client/request_roundtrip_latency"
extern LatencyHistogramMetric rpcClientRequestRoundtripLatency;
// "/rpc_client/interim_responses"
extern CounterMetric rpcClientInterimResponses;
// "/rpc_client/close_due_to_server_restart"
extern CounterMetric rpcClientCloseDueToServerRestart;
// "/rpc_client/close_due_to_missing_keep_alive"
extern CounterMetric rpcClientCloseDueToMissingKeepAlive;
// "/rpc_client/close_due_to_endpoint_monitor"
extern CounterMetric rpcClientCloseDueToEndpointMonitor;
// "/rpc_client/keep_alive_received"
extern CounterMetric rpcClientKeepAliveReceived;
// "/rpc_client/streaming_rpcs_in_flight"
extern GaugeMetric rpcClientStreamingRpcsInFlight;
// Updated only by the socket client's connections.
// "/rpc_client/rpc_checksum_error"
extern CounterMetric rpcClientRpcChecksumError;
// "/rpc/no_connections"
extern GaugeMetricWithStats rpcNoConnections;

}  // namespace norvane

#endif  // NORVANE_RPC_WIRE_RPC_CLIENT_METRICS_H_
