// The metrics of the transport and the client connections, defined once here for every unit of
// net/ that updates them. They are registered while the library loads.

#ifndef NORVANE_NET_NET_METRICS_H_
#define NORVANE_NET_NET_METRICS_H_

#include <string>

#include "metrics/metric.h"

namespace norvane {

// TLS and certificates.
// "/certificate/known_ca"
extern StringMetric certificateKnownCa;
// "/certificate/expiration_timestamp"
extern GaugeMetric certificateExpirationTimestamp;
// "/rpc_client/tls_cipher_suites_plaintext"
extern StringMetric rpcClientTlsCipherSuitesPlaintext;
// "/rpc_client/tls_cipher_suites_encrypted"
extern StringMetric rpcClientTlsCipherSuitesEncrypted;
// "/rpc_client/tls_protocols"
extern StringMetric rpcClientTlsProtocols;

// The transport and connection establishment.
// "/rpc_client/bytes_tx"
extern CounterMetric rpcClientBytesTx;
// "/rpc_client/bytes_rx"
extern CounterMetric rpcClientBytesRx;
// "/rpc_client/timed_out_connecting"
extern CounterMetric rpcClientTimedOutConnecting;
// "/rpc_client/dns_resolve_latency"
extern LatencyHistogramMetric rpcClientDnsResolveLatency;
// "/rpc_client/tcp_connect_latency"
extern LatencyHistogramMetric rpcClientTcpConnectLatency;
// "/rpc_client/connections_encrypted"
extern GaugeMetric rpcClientConnectionsEncrypted;
// "/rpc_client/connections_plaintext"
extern GaugeMetric rpcClientConnectionsPlaintext;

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

// Clients, connection pools and load.
// "/rpc/connections_per_service"
extern HistogramMetric rpcConnectionsPerService;
// "/rpc/no_connections"
extern GaugeMetricWithStats rpcNoConnections;
// "/rpc_client/netlink_refresh_in_flight"
extern GaugeMetric rpcClientNetlinkRefreshInFlight;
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

// TCP statistics and endpoint monitoring.
// "/rpc_client/connection_rtts"
extern LatencyHistogramMetric rpcClientConnectionRtts;
// "/rpc_client/connection_rto"
extern LatencyHistogramMetric rpcClientConnectionRto;
// "/rpc_client/connection_delivery_rate"
extern SizeHistogramMetric rpcClientConnectionDeliveryRate;
// "/rpc_client/connection_retransmit_timeouts"
extern HistogramMetric rpcClientConnectionRetransmitTimeouts;
// "/rpc_client/connection_total_retransmits"
extern HistogramMetric rpcClientConnectionTotalRetransmits;
// "/rpc_client/targets_with_retransmit_timeouts"
extern StringSetMetric rpcClientTargetsWithRetransmitTimeouts;
// "/rpc_client/targets_with_high_rtt"
extern StringSetMetric rpcClientTargetsWithHighRtt;
// "/rpc_client/targets_with_high_rtt_count"
extern CounterMetric rpcClientTargetsWithHighRttCount;

// Pings and name resolution.
// "/udp_client/pings_sent"
extern CounterMetric udpClientPingsSent;
// "/udp_client/ping_send_errors"
extern CounterMetric udpClientPingSendErrors;
// "/udp_client/ping_responses_received"
extern CounterMetric udpClientPingResponsesReceived;
// "/rpc_client/ping_rtt"
extern LatencyHistogramMetric rpcClientPingRtt;
// "/rpc_client/ping_too_late"
extern CounterMetric rpcClientPingTooLate;
// "/rpc_client/lost_pings"
extern CounterMetric rpcClientLostPings;
// "/resolver/resolve_latency/dns"
extern LatencyHistogramMetric resolverResolveLatencyDns;

// The buffer pool.
// "/rpc/buffer_pool/wait_for_buffer"
extern CounterMetric rpcBufferPoolWaitForBuffer;
// "/rpc/buffer_pool/unpooled_allocation"
extern CounterMetric rpcBufferPoolUnpooledAllocation;
// "/rpc/buffer_pool/allocated_bytes"
extern GaugeMetric rpcBufferPoolAllocatedBytes;

}  // namespace norvane

#endif  // NORVANE_NET_NET_METRICS_H_
