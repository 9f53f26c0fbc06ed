/*
 * Defines the process-wide metrics of the RPC client, which other code updates through the extern
 * declarations in the header. Nearly everything here is a plain definition: a metric name, a
 * description and, for some, a log level passed to NotesAbove. The one piece of logic is the
 * capped append, where an atomic byte count decides which lines still enter the text record and
 * which one triggers the warning.
 */
#include "client/rpc/wire/rpc_client_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

GaugeMetricWithStats rpcClientRpcsReadyForSend("/rpc_client/rpcs_ready_for_send",
                                               "Number of RPCs currently waiting to be sent",
                                               NotesAbove(kLogDebug, 0));
GaugeMetricWithStats rpcClientRpcsInFlight("/rpc_client/rpcs_in_flight",
                                           "Number of RPCs currently waiting to be sent",
                                           NotesAbove(kLogDebug, 0));
CounterMetric rpcClientRpcSent("/rpc_client/rpc_sent", "Number of RPCs sent");
CounterMetric rpcClientFailedRequestsOnSocket("/rpc_client/failed_requests_on_socket", "Internal",
                                              NotesAbove(kLogWarning, 0));
// Two counters separate the responses that match no request: those put down to cancellation note
// at info level, while those arriving on a connection that did not send the request note at error
// level.
CounterMetric rpcClientUnknownRequestProbablyCancelled(
    "/rpc_client/unknown_request_probably_cancelled",
    "Response for unknown request that was probably cancelled", NotesAbove(kLogInfo, 0));
CounterMetric rpcClientUnknownRequestDifferentConnection(
    "/rpc_client/unknown_request_different_connection",
    "Response for unknown request that was sent from a different connection", NotesAbove(kLogError, 0));
// Add text through AppendUnknownRequestDifferentConnectionInstance; a direct Append would bypass
// the byte budget kept below.
StringMetric rpcClientUnknownRequestDifferentConnectionInstances(
    "/rpc_client/unknown_request_different_connection_instances",
    "Instances of packets being received on a different connection");
namespace {
constexpr int64_t kMaxDifferentConnectionRecordBytes = 1 << 20;
// Counts the bytes of every line offered, refused ones included, so it never falls and may end far
// above the limit.
std::atomic<int64_t> different_connection_record_bytes{0};
}  // namespace

void AppendUnknownRequestDifferentConnectionInstance(const std::string& line) {
  const auto size = static_cast<int64_t>(line.size());
  // The atomic add gives each caller its own byte range, so concurrent callers cannot both claim
  // the last free space.
  const int64_t before = different_connection_record_bytes.fetch_add(size);
  if (before + size <= kMaxDifferentConnectionRecordBytes) {
    rpcClientUnknownRequestDifferentConnectionInstances.Append(line);
  } else if (before <= kMaxDifferentConnectionRecordBytes) {
    // Only the line that crosses the limit gets here, so the warning appears once. With 1048500
    // bytes before and a line of 100, the sum 1048600 exceeds 1048576: the line is dropped and
    // logged. The next caller sees 1048600 and stays silent, even with a short line.
    LOG(WARNING) << "Record of responses on wrong connections is full, further ones are only "
                    "counted";
  }
}
CounterMetric rpcClientDroppedConnections("/rpc_client/dropped_connections",
                                          "Number of lost connections during send",
                                          NotesAbove(kLogWarning, 0));
DynamicQualifiedCounterMetric rpcClientTimedOutRequests("/rpc_client/timed_out_requests",
                                                        "Number of timed out requests",
                                                        "rpc-target");
CounterMetric rpcClientCancelledRequests("/rpc_client/cancelled_requests",
                                         "Number of cancelled requests");
// The limits rise together with the log level. The upper two do not fit in 32 bits.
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
                                        NotesAbove(kLogWarning, 0));
// This name starts with "/rpc/" and not "/rpc_client/", so a selection by the latter prefix misses
// it.
GaugeMetricWithStats rpcNoConnections("/rpc/no_connections",
                                      "Number of connections open or in use.");

}  // namespace norvane
