// The metrics of client/rpc/transport/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_RPC_TRANSPORT_TRANSPORT_METRICS_H_
#define NORVANE_RPC_TRANSPORT_TRANSPORT_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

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

}  // namespace norvane

#endif  // NORVANE_RPC_TRANSPORT_TRANSPORT_METRICS_H_
