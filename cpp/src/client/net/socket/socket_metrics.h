// The metrics of client/net/socket/, defined once here for every unit that reads them. They are
// registered while the library loads.

#ifndef NORVANE_NET_SOCKET_SOCKET_METRICS_H_
#define NORVANE_NET_SOCKET_SOCKET_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

// "/rpc_client/connections_plaintext"
extern GaugeMetric rpcClientConnectionsPlaintext;
// "/rpc_client/netlink_refresh_in_flight"
extern GaugeMetric rpcClientNetlinkRefreshInFlight;
// "/resolver/resolve_latency/dns"
extern LatencyHistogramMetric resolverResolveLatencyDns;

}  // namespace norvane

#endif  // NORVANE_NET_SOCKET_SOCKET_METRICS_H_
