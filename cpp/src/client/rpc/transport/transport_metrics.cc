#include "client/rpc/transport/transport_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

CounterMetric rpcClientBytesTx("/rpc_client/bytes_tx", "Total number of raw bytes sent");
CounterMetric rpcClientBytesRx("/rpc_client/bytes_rx", "Total number of raw bytes received");
CounterMetric rpcClientTimedOutConnecting("/rpc_client/timed_out_connecting",
                                          "Number of times a connection establishment timed out",
                                          NotesAbove(kLogInfo, 0));
LatencyHistogramMetric rpcClientDnsResolveLatency(
    "/rpc_client/dns_resolve_latency",
    "Histogram of times required to resolve a hostname or IP during connection establishment "
    "(does not include dns resolve latency of other components)");
LatencyHistogramMetric rpcClientTcpConnectLatency(
    "/rpc_client/tcp_connect_latency", "Histogram of times required to establish a TCP connection");

}  // namespace norvane
