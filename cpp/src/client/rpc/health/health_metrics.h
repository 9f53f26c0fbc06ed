// The metrics of client/rpc/health/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_RPC_HEALTH_HEALTH_METRICS_H_
#define NORVANE_RPC_HEALTH_HEALTH_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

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

}  // namespace norvane

#endif  // NORVANE_RPC_HEALTH_HEALTH_METRICS_H_
