/*
 * Defines the process-wide metrics of the RPC client, the name resolver and the subscription
 * streams, plus two helpers for code that reports on calls. The metrics are namespace-scope
 * objects, constructed during static initialisation and shared by whoever records into them.
 * RpcErrorCodeName turns an error response into text that can serve as the "code" label of the
 * error counters. RetryContextLatencyLog differs from the metrics in that its log is built on the
 * first call.
 */
#include "client/rpc/channel/rpc_metrics.h"

#include <string>

#include <google/protobuf/descriptor.h>

#include "pbrpc/RPC.pb.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/metrics/latency_log.h"

namespace norvane {
CounterMetric resolverCacheHit("/resolver/cache_hit", "Number of resolver-cache hits");
CounterMetric resolverCacheMiss("/resolver/cache_miss", "Number of resolver-cache misses");
// Info above 0.5 s, Warning above 5 s, Error above 20 s.
LatencyHistogramMetric resolverResolveLatencyRegistry(
    "/resolver/resolve_latency/registry",
    "Latency histogram of attempts to resolve names with the registry",
    {new MetricUpperLimit(kLogInfo, 500000000), new MetricUpperLimit(kLogWarning, 5000000000),
     new MetricUpperLimit(kLogError, 20000000000)});
CounterMetric resolverReorderingTargets(
    "/resolver/reordering/targets",
    "How often a IP of a target matched a IP subnet preference and may have caused a target "
    "reordering");
CounterMetric resolverReorderingEndpoints(
    "/resolver/reordering/endpoints",
    "How often target endpoint IPs matched a IP subnet preference and may have caused an "
    "endpoint reordering");

// The help text is put together during static initialisation, so kStuckRpcAttempts must have its
// value by then, as a compile-time constant does. Taking the number from the constant keeps the
// text right when the threshold changes.
GaugeMetric rpcRpcsStuck("/rpc/rpcs_stuck",
                         "Number of active RPCs with more than " +
                             std::to_string(rpc::kStuckRpcAttempts) + " retry attempts.",
                         NotesAbove(kLogWarning, 0));
CounterMetric rpcRetries("/rpc/retries", "Number of RPC retries");
GaugeMetric rpcScheduledDelayedCalls("/rpc/scheduled_delayed_calls",
                                     "Number of call waiting to be retried", NotesAbove(kLogDebug, 0));
DynamicQualifiedCounterMetric rpcRpcChannelErrorCode(
    "/rpc/rpc_channel_error_code",
    "All RPC error codes that were received and potentially retried.", "code");
CounterMetric rpcResolvedAsRdmaAndEncrypted(
    "/rpc/resolved_as_rdma_and_encrypted",
    "Number of times the resolver answered that a connection should use both RDMA and "
    "encrpytion. That is not supported in this version of the client.");
// Counts outcomes, whereas rpcRpcChannelErrorCode also counts errors that a retry may still cure.
// A call that gets two error responses and then succeeds belongs in that counter but not in this
// one.
DynamicQualifiedCounterMetric rpcRpcErrorCode("/rpc/rpc_error_code",
                                              "All RPC errors that are returned to the caller.",
                                              "code");
GaugeMetric rpcBlockedWaitingForRpc("/rpc/blocked_waiting_for_rpc",
                                    "Current number of threads waiting for RPCs",
                                    NotesAbove(kLogInfo, 0));
GaugeMetric rpcClientRdmaEnabled("/rpc_client/rdma_enabled", "RPC client is RDMA capable");

DynamicQualifiedCounterMetric clientSubscriptionStreamFailure("/client/subscription/stream_failure",
                                                              "Count of stream failures",
                                                              "stream-type");
DynamicQualifiedGaugeMetric clientSubscriptionLastUpdate("/client/subscription/last_update",
                                                         "Timestamp of last update received",
                                                         "stream-type", kUnitMilliseconds);

// ERRNO alone says little, so for that type the name comes from the errno the server sent; every
// other type is named by itself.
std::string RpcErrorCodeName(const pbrpc::RPCHeader_ErrorResponse& error) {
  const google::protobuf::EnumValueDescriptor* value =
      error.error_type() == pbrpc::ERRNO
          ? pbrpc::POSIXErrno_descriptor()->FindValueByNumber(error.posix_errno())
          : pbrpc::ErrorType_descriptor()->FindValueByNumber(error.error_type());
  // The lookup yields null for a number the enum does not define, for instance an errno unknown to
  // this build. Such an error gets an empty name, so callers must cope with one.
  return value == nullptr ? std::string() : value->name();
}

LatencyLog& RetryContextLatencyLog() {
  // Made on first use, after the constant it follows, so that it is destroyed (and writes its
  // records) before that constant at exit.
  static LatencyLog log("retry_context", "interface_id,proc_id", enableLatencyLogRetryContext);
  // Every call returns the same object, and C++ makes its first construction safe when several
  // threads arrive at once.
  return log;
}

}  // namespace norvane
