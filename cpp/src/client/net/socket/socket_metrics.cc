/*
 * Defines the connection, netlink refresh and DNS latency metrics, each under a path-like name
 * with its description.
 */
#include "client/net/socket/socket_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

// TCPSocketChannel adds one when a connect succeeds, and its close subtracts one only if the
// channel was connected, so repeated closes count once.
GaugeMetric rpcClientConnectionsPlaintext("/rpc_client/connections_plaintext",
                                          "Number of plaintext connections established");
GaugeMetric rpcClientNetlinkRefreshInFlight(
    "/rpc_client/netlink_refresh_in_flight",
    "A refresh of the netlink statistics is currently in flight.", NotesAbove(kLogInfo, 0));
LatencyHistogramMetric resolverResolveLatencyDns(
    "/resolver/resolve_latency/dns", "Latency histogram of attempts to resolve names with DNS",
    SlowLatencyNotes(500000000));

}  // namespace norvane
