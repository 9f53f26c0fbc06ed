// The metrics and the latency log of the RPC channel layer (channel, retry context, RPC control,
// channel factory, target resolver) and of the client's streamed subscriptions, defined once
// here for every unit that updates them. They are registered while the library loads.

#ifndef NORVANE_RPC_CHANNEL_RPC_METRICS_H_
#define NORVANE_RPC_CHANNEL_RPC_METRICS_H_

#include <string>

#include "client/metrics/metric.h"

namespace norvane {

class LatencyLog;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// Target resolution.
extern CounterMetric resolverCacheHit;   // "/resolver/cache_hit"
extern CounterMetric resolverCacheMiss;  // "/resolver/cache_miss"
// "/resolver/resolve_latency/registry"
extern LatencyHistogramMetric resolverResolveLatencyRegistry;
extern CounterMetric resolverReorderingTargets;    // "/resolver/reordering/targets"
extern CounterMetric resolverReorderingEndpoints;  // "/resolver/reordering/endpoints"

// Channel, retries and completion.
extern GaugeMetric rpcRpcsStuck;              // "/rpc/rpcs_stuck"
extern CounterMetric rpcRetries;              // "/rpc/retries"
extern GaugeMetric rpcScheduledDelayedCalls;  // "/rpc/scheduled_delayed_calls"
// Qualifier "code".
extern DynamicQualifiedCounterMetric rpcRpcChannelErrorCode;  // "/rpc/rpc_channel_error_code"
extern CounterMetric rpcResolvedAsRdmaAndEncrypted;  // "/rpc/resolved_as_rdma_and_encrypted"
// Qualifier "code".
extern DynamicQualifiedCounterMetric rpcRpcErrorCode;  // "/rpc/rpc_error_code"
extern GaugeMetric rpcBlockedWaitingForRpc;            // "/rpc/blocked_waiting_for_rpc"
extern GaugeMetric rpcClientRdmaEnabled;               // "/rpc_client/rdma_enabled"

// Streamed subscriptions (volume lists, virtual-IP leases); qualifier "stream-type".
// "/client/subscription/stream_failure"
extern DynamicQualifiedCounterMetric clientSubscriptionStreamFailure;
// "/client/subscription/last_update", ms
extern DynamicQualifiedGaugeMetric clientSubscriptionLastUpdate;

// The qualifier "code" under which an error response is counted: the name of its posix_errno for
// ERRNO, else the name of its error_type ("" for a value without name).
std::string RpcErrorCodeName(const pbrpc::RPCHeader_ErrorResponse& error);

// The latency log of component "retry_context" with the columns "interface_id,proc_id",
// switched by "enable_latency_log_retry_context".
LatencyLog& RetryContextLatencyLog();

}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RPC_METRICS_H_
