/*
 * Defines the metric objects of the network layer: connections, RPCs, TLS, TCP statistics, pings,
 * name resolution and the buffer pool. They live at namespace scope and are built during static
 * initialisation, when the helpers at the top supply histogram bounds and note filters. Code
 * elsewhere updates the objects directly, with one exception: the text record of responses on
 * wrong connections is fed through a function that keeps a shared byte count and stops recording
 * at a cap.
 */
#include "net/net_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric-inl.h"
#include "util/logging.h"

namespace norvane {
namespace {

// first, first + step, ..., last.
std::vector<int64_t> Bounds(int64_t first, int64_t last, int64_t step) {
  std::vector<int64_t> bounds;
  // The last bound is included only if the steps land on it: Bounds(0, 100, 10) gives the eleven
  // values 0, 10, ..., 100, while Bounds(0, 25, 10) would stop at 20. The step must be positive,
  // or the loop does not end; a first above last gives no bounds.
  for (int64_t bound = first; bound <= last; bound += step) bounds.push_back(bound);
  return bounds;
}

// A filter list with a single limit. Each call allocates a new filter, so no two metrics share
// one, and the raw pointer is handed on with the list rather than deleted here. With limit 0 a
// value of 1 is already above it, which suits counters of events that should normally not occur.
MetricNoteFilters Above(LogLevel level, uint64_t limit) {
  return {new MetricUpperLimit(level, limit)};
}

// Info above 400 ms, Warning above 1 s, Error above 10 s.
MetricNoteFilters SlowProcessingNotes() {
  // The limits are nanoseconds, so a histogram using them has to record nanoseconds too. A sample
  // of 2 s, 2000000000, is above the first two limits and below the third. The largest limit does
  // not fit into 32 bits.
  return {new MetricUpperLimit(kLogInfo, 400000000), new MetricUpperLimit(kLogWarning, 1000000000),
          new MetricUpperLimit(kLogError, 10000000000)};
}

// Info above 500 ms, Warning above 1 s, Error above 10 s.
MetricNoteFilters SlowPingNotes() {
  // Differs from SlowProcessingNotes only in the Info limit: a sample of 450 ms is above the limit
  // there but not here.
  return {new MetricUpperLimit(kLogInfo, 500000000), new MetricUpperLimit(kLogWarning, 1000000000),
          new MetricUpperLimit(kLogError, 10000000000)};
}

// The names carry no index, so their position is what ties them to the slots of the gauge array;
// reordering them relabels the metric. A new state needs the array size and the template argument
// of the gauge changed together. Raising the size without adding a name would leave a null pointer
// in the last slot.
constexpr std::array<const char*, 6> kRefactoredConnectionStates = {
    "INITIALIZED", "CONNECTING", "ALIVE", "WAIT_FOR_CLOSE", "CLOSED", "WAIT_FOR_RECONNECT"};
// Has the same type as the table above but another order: CLOSED is at index 3 here and at index 4
// there, CONNECTING at 0 and 1. The compiler would accept either table for either gauge, so
// swapping them would go unnoticed and mislabel states.
constexpr std::array<const char*, 6> kConnectionStates = {
    "CONNECTING", "IDLE", "ACTIVE", "CLOSED", "FAILED", "WAIT_FOR_RECONNECT"};

}  // namespace

StringMetric certificateKnownCa("/certificate/known_ca", "Configured CA Certificates");
GaugeMetric certificateExpirationTimestamp("/certificate/expiration_timestamp",
                                           "Timestamp of X509 certificate expiration",
                                           kUnitSeconds);
StringMetric rpcClientTlsCipherSuitesPlaintext("/rpc_client/tls_cipher_suites_plaintext",
                                               "Enabled TLS cipher suites - plaintext client");
StringMetric rpcClientTlsCipherSuitesEncrypted("/rpc_client/tls_cipher_suites_encrypted",
                                               "Enabled TLS cipher suites - encrypted client");
StringMetric rpcClientTlsProtocols("/rpc_client/tls_protocols", "Enabled TLS Protocols");

CounterMetric rpcClientBytesTx("/rpc_client/bytes_tx", "Total number of raw bytes sent");
CounterMetric rpcClientBytesRx("/rpc_client/bytes_rx", "Total number of raw bytes received");
CounterMetric rpcClientTimedOutConnecting("/rpc_client/timed_out_connecting",
                                          "Number of times a connection establishment timed out",
                                          Above(kLogInfo, 0));
// Covers only lookups made while connecting and carries no note filter; the resolver's own
// histogram further down does have limits.
LatencyHistogramMetric rpcClientDnsResolveLatency(
    "/rpc_client/dns_resolve_latency",
    "Histogram of times required to resolve a hostname or IP during connection establishment "
    "(does not include dns resolve latency of other components)");
LatencyHistogramMetric rpcClientTcpConnectLatency(
    "/rpc_client/tcp_connect_latency", "Histogram of times required to establish a TCP connection");
GaugeMetric rpcClientConnectionsEncrypted("/rpc_client/connections_encrypted",
                                          "Number of encrypted connections established");
GaugeMetric rpcClientConnectionsPlaintext("/rpc_client/connections_plaintext",
                                          "Number of plaintext connections established");

// One bound per count from 1 to 30, so batch sizes in that range stay distinguishable; a larger
// batch lies beyond the last bound.
HistogramMetric rpcBatchSend("/rpc/batch_send", "Number of requests sent together", kUnitNone,
                             Bounds(1, 30, 1));
SizeHistogramMetric rpcReceivedSize("/rpc/received_size", "Histogram of received RPC sizes");
GaugeArrayMetric<6> rpcClientRefactoredConnectionState("/rpc_client/refactored_connection_state",
                                                       "Current connection in state",
                                                       kRefactoredConnectionStates,
                                                       Above(kLogDebug, 0));
LatencyHistogramMetric rpcResponseProcessingTime(
    "/rpc/response_processing_time",
    "RPC processing time in us used on threads of the receiver pool", SlowProcessingNotes());
GaugeMetricWithStats rpcClientRpcsReadyForSend("/rpc_client/rpcs_ready_for_send",
                                               "Number of RPCs currently waiting to be sent",
                                               Above(kLogDebug, 0));
GaugeMetricWithStats rpcClientRpcsInFlight("/rpc_client/rpcs_in_flight",
                                           "Number of RPCs currently waiting to be sent",
                                           Above(kLogDebug, 0));
CounterMetric rpcClientRpcSent("/rpc_client/rpc_sent", "Number of RPCs sent");
CounterMetric rpcClientFailedRequestsOnSocket("/rpc_client/failed_requests_on_socket", "Internal",
                                              Above(kLogWarning, 0));
// One of three counters for responses without a matching request. The level follows the suspected
// cause: a probable cancellation is noted at Info, a response on another connection or of unknown
// origin (rpcClientUnknownRequest) at Error.
CounterMetric rpcClientUnknownRequestProbablyCancelled(
    "/rpc_client/unknown_request_probably_cancelled",
    "Response for unknown request that was probably cancelled", Above(kLogInfo, 0));
CounterMetric rpcClientUnknownRequestDifferentConnection(
    "/rpc_client/unknown_request_different_connection",
    "Response for unknown request that was sent from a different connection", Above(kLogError, 0));
// Add to this through AppendUnknownRequestDifferentConnectionInstance. A direct Append would not
// be counted towards the byte cap, and the text could grow without bound.
StringMetric rpcClientUnknownRequestDifferentConnectionInstances(
    "/rpc_client/unknown_request_different_connection_instances",
    "Instances of packets being received on a different connection");

namespace {
// 1 << 20 is 1048576 bytes, compared with the plain length of the lines.
constexpr int64_t kMaxDifferentConnectionRecordBytes = 1 << 20;
// Counts the bytes offered, including those of refused lines, and is never lowered. Once it has
// passed the cap, the record stays closed for the life of the process.
std::atomic<int64_t> different_connection_record_bytes{0};
}  // namespace

// May be called from several threads without a lock for the byte count. It does not increment
// rpcClientUnknownRequestDifferentConnection; the caller has to do that, as the warning below
// tells the reader that further cases are still counted.
void AppendUnknownRequestDifferentConnectionInstance(const std::string& line) {
  const auto size = static_cast<int64_t>(line.size());
  // fetch_add reserves the room and returns the old total in one step, so two threads cannot claim
  // the same bytes. A separate load and add would let both pass the check and exceed the cap.
  const int64_t before = different_connection_record_bytes.fetch_add(size);
  // With 1048000 bytes counted, a line of 500 ends at 1048500 and is stored. A following line of
  // 100 would end at 1048600, so it is refused and triggers the warning. After that even a
  // one-byte line is dropped, although 76 bytes were left.
  if (before + size <= kMaxDifferentConnectionRecordBytes) {
    rpcClientUnknownRequestDifferentConnectionInstances.Append(line);
  } else if (before <= kMaxDifferentConnectionRecordBytes) {
    // Logged once: the total only grows, so a single call finds it at or below the cap and pushes
    // it above. Later calls see a total already above the cap and drop their line silently. A
    // first line longer than the cap also ends up here, and then nothing is ever recorded.
    LOG(WARNING) << "Record of responses on wrong connections is full, further ones are only "
                    "counted";
  }
}

CounterMetric rpcClientDroppedConnections("/rpc_client/dropped_connections",
                                          "Number of lost connections during send",
                                          Above(kLogWarning, 0));
DynamicQualifiedCounterMetric rpcClientTimedOutRequests("/rpc_client/timed_out_requests",
                                                        "Number of timed out requests",
                                                        "rpc-target");
CounterMetric rpcClientCancelledRequests("/rpc_client/cancelled_requests",
                                         "Number of cancelled requests");
// The limits are 500 ms, 5 s and 30 s, wider than those of the helpers: a round trip of 2 s is
// above only the Info limit here, but would also be above the Warning limit of SlowPingNotes.
LatencyHistogramMetric rpcClientRequestRoundtripLatency(
    "/rpc_client/request_roundtrip_latency", "RPC latency histogram",
    {new MetricUpperLimit(kLogInfo, 500000000), new MetricUpperLimit(kLogWarning, 5000000000),
     new MetricUpperLimit(kLogError, 30000000000)});
CounterMetric rpcClientInterimResponses("/rpc_client/interim_responses",
                                        "Number of interim responses");
CounterMetric rpcClientCloseDueToServerRestart("/rpc_client/close_due_to_server_restart",
                                               "Closed connections due to detected restart");
CounterMetric rpcClientCloseDueToMissingKeepAlive(
    "/rpc_client/close_due_to_missing_keep_alive",
    "Closed connections due to a missing keep alive message from the server");
CounterMetric rpcClientCloseDueToEndpointMonitor(
    "/rpc_client/close_due_to_endpoint_monitor",
    "Closed connections due notification from endpoint monitor");
CounterMetric rpcClientKeepAliveReceived("/rpc_client/keep_alive_received",
                                         "Number of keep-alive responses received");
GaugeMetric rpcClientStreamingRpcsInFlight(
    "/rpc_client/streaming_rpcs_in_flight",
    "Number of in-flight RPCs that had more than one response");

CounterMetric rpcClientRpcChecksumError("/rpc_client/rpc_checksum_error",
                                        "Number of RPCs with checksum errors",
                                        Above(kLogWarning, 0));
// Uses the same qualifier as rpcClientTimedOutRequests, so the two can be compared target by
// target.
DynamicQualifiedCounterMetric rpcClientLowPrioTimedOutRequests(
    "/rpc_client/low_prio_timed_out_requests", "Number of timed out requests with low priority",
    "rpc-target");
CounterMetric rpcClientConnectionAttempts("/rpc_client/connection_attempts",
                                          "Number of connection attempts");
CounterMetric rpcClientConnectionEstablished("/rpc_client/connection_established",
                                             "Number of connections established");
CounterMetric rpcClientConnectionRetryBackoff("/rpc_client/connection_retry_backoff",
                                              "Number of connection retry backoff");
GaugeArrayMetric<6> rpcClientConnectionState("/rpc_client/connection_state",
                                             "Current connection in state", kConnectionStates,
                                             Above(kLogDebug, 0));

HistogramMetric rpcConnectionsPerService("/rpc/connections_per_service",
                                         "Number of connections used per service", kUnitNone,
                                         Bounds(1, 30, 1));
GaugeMetricWithStats rpcNoConnections("/rpc/no_connections",
                                      "Number of connections open or in use.");
GaugeMetric rpcClientNetlinkRefreshInFlight(
    "/rpc_client/netlink_refresh_in_flight",
    "A refresh of the netlink statistics is currently in flight.", Above(kLogInfo, 0));
CounterMetric rpcClientUnknownRequest("/rpc_client/unknown_request",
                                      "Response for unknown request, unknown origin",
                                      Above(kLogError, 0));
GaugeMetricWithStats rpcWorkerLoadAverage("/rpc/worker_load_average",
                                          "Average worker load in percent.");
GaugeMetricWithStats rpcWorkerLoadMax("/rpc/worker_load_max", "Max worker load in percent.");
// Eleven bounds in steps of ten percent; a load of 37 falls between 30 and 40.
HistogramMetric rpcWorkerLoad("/rpc/worker_load", "Number of workers with the given percent load",
                              kUnitNone, Bounds(0, 100, 10));
HistogramMetric rpcConnectionLoad("/rpc/connection_load",
                                  "Number of connections with the given percent load", kUnitNone,
                                  Bounds(0, 100, 10));

// The Info limit of these filters is 400 ms, while the high-RTT metrics below speak of 500 ms. The
// two are independent, so an RTT of 450 ms is above the limit here without counting as high there.
LatencyHistogramMetric rpcClientConnectionRtts("/rpc_client/connection_rtts",
                                               "Round Trip Times as reported by TCP",
                                               SlowProcessingNotes());
LatencyHistogramMetric rpcClientConnectionRto("/rpc_client/connection_rto",
                                              "Retransmission Timeout used by TCP");
SizeHistogramMetric rpcClientConnectionDeliveryRate("/rpc_client/connection_delivery_rate",
                                                    "Delivery Rate as reported by TCP");
// The bounds are dense near zero, where a few timeouts already matter, and coarse above 10.
HistogramMetric rpcClientConnectionRetransmitTimeouts("/rpc_client/connection_retransmit_timeouts",
                                                      "Retransmit timeouts reported by TCP",
                                                      kUnitNone, {0, 1, 5, 10, 50, 100, 150, 200});
// The bounds grow by factors of 2 to 10, so thirteen of them span zero to one million.
HistogramMetric rpcClientConnectionTotalRetransmits("/rpc_client/connection_total_retransmits",
                                                    "Total retransmits reported by TCP", kUnitNone,
                                                    {0, 5, 10, 50, 100, 500, 1000, 5000, 10000,
                                                     50000, 100000, 500000, 1000000});
// The 10 in this text, like the 500ms and 15s in texts below, is only description. The code that
// updates the metric applies the threshold, so the two must be changed together.
StringSetMetric rpcClientTargetsWithRetransmitTimeouts(
    "/rpc_client/targets_with_retransmit_timeouts",
    "Targets with more than 10 retransmit timeouts");
StringSetMetric rpcClientTargetsWithHighRtt("/rpc_client/targets_with_high_rtt",
                                            "Targets with a high RTT above 500ms reported by TCP");
// The set above names the targets, while this counts the events; of the two only the counter has a
// note filter.
CounterMetric rpcClientTargetsWithHighRttCount(
    "/rpc_client/targets_with_high_rtt_count",
    "Targets with a high RTT were detected. This is a counter for this event.", Above(kLogInfo, 0));

CounterMetric udpClientPingsSent("/udp_client/pings_sent", "Number of pings sent.");
CounterMetric udpClientPingSendErrors("/udp_client/ping_send_errors",
                                      "Number of pings that had send errors.",
                                      Above(kLogWarning, 0));
CounterMetric udpClientPingResponsesReceived("/udp_client/ping_responses_received",
                                             "Number of ping responses received.");
LatencyHistogramMetric rpcClientPingRtt("/rpc_client/ping_rtt",
                                        "Round-Trip-Time for UDP ping requests sent",
                                        SlowPingNotes());
CounterMetric rpcClientPingTooLate("/rpc_client/ping_too_late",
                                   "Ping response was too late, older than 15s, and was dropped",
                                   Above(kLogWarning, 0));
CounterMetric rpcClientLostPings("/rpc_client/lost_pings",
                                 "Number of pings that were lost or took too long to return");
// Shares the ping limits: a lookup of 600 ms is above only the Info limit, one of 2 s also above
// the Warning limit.
LatencyHistogramMetric resolverResolveLatencyDns(
    "/resolver/resolve_latency/dns", "Latency histogram of attempts to resolve names with DNS",
    SlowPingNotes());

// None of the buffer pool metrics has a note filter, so waits and unpooled allocations show up
// only as numbers.
CounterMetric rpcBufferPoolWaitForBuffer("/rpc/buffer_pool/wait_for_buffer",
                                         "Number of times a thread had to wait for a buffer");
CounterMetric rpcBufferPoolUnpooledAllocation(
    "/rpc/buffer_pool/unpooled_allocation",
    "Number of time a buffer was allocated directly due to its size");
GaugeMetric rpcBufferPoolAllocatedBytes("/rpc/buffer_pool/allocated_bytes",
                                        "Allocated bytes from the buffer pool.");

}  // namespace norvane
