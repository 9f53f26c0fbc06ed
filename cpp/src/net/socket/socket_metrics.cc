/*
 * Defines three of the net/ metrics as namespace-scope objects, two of them with upper limits
 * whose level depends on the value reached.
 */
#include "net/socket/socket_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric-inl.h"
#include "log/logging.h"

namespace norvane {

namespace {

// Allocates a new limit on each call, so metrics share none.
MetricNoteFilters Above(LogLevel level, uint64_t limit) {
  return {new MetricUpperLimit(level, limit)};
}

// Info above 500 ms, Warning above 1 s, Error above 10 s.
MetricNoteFilters SlowPingNotes() {
  // The limits count nanoseconds: 500000000 is 500 ms, and 10000000000 (10 s) does not fit in 32
  // bits.
  return {new MetricUpperLimit(kLogInfo, 500000000), new MetricUpperLimit(kLogWarning, 1000000000),
          new MetricUpperLimit(kLogError, 10000000000)};
}

}  // namespace

GaugeMetric rpcClientConnectionsPlaintext("/rpc_client/connections_plaintext",
                                          "Number of plaintext connections established");
GaugeMetric rpcClientNetlinkRefreshInFlight(
    "/rpc_client/netlink_refresh_in_flight",
    "A refresh of the netlink statistics is currently in flight.", Above(kLogInfo, 0));
LatencyHistogramMetric resolverResolveLatencyDns(
    "/resolver/resolve_latency/dns", "Latency histogram of attempts to resolve names with DNS",
    SlowPingNotes());

}  // namespace norvane
