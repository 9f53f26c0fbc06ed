/*
 * Defines the constants declared in rpc_constants.h, each with its option name, default and help
 * text, the numeric ones also with a lower and an upper bound. The quoted names mix dashes,
 * underscores and dots and are what a configuration refers to, so respelling one breaks existing
 * settings.
 */
#include "client/rpc/channel/rpc_constants.h"

namespace norvane {

GlobalConstant<int> rpcTargetCacheTtlS("rpc-target-cache-ttl-s", 21600,
                                       "TTL (s) of resolved RPC target cache entries", 1,
                                       kConstantDayS);
// Far shorter than the 21600 s (six hours) of resolved entries, so that a target that failed to
// resolve once is soon looked up again.
GlobalConstant<int> rpcNegativeTargetCacheTtlS("rpc-negative-target-cache-ttl-s", 20,
                                               "TTL (s) of unresolvable RPC target cache entries",
                                               1, kConstantDayS);

GlobalConstant<int> rpcLogInternalErrorAfter(
    "rpc_log_internal_error_after", 1,
    "Log internal error RPC responses after this number of attempts", 0, kConstantLargestInt);
GlobalConstant<bool> forceUnencryptedTrafficToRegistry(
    "force-unencrypted-traffic-to-registry", true,
    "Force connections to Registry to be unencrypted");
GlobalConstant<bool> logRpcRetries("log-rpc-retries", true, "Log RPC retries");
GlobalConstant<int> delayedCallThreads("threads.delayed_call", 8,
                                       "Number of threads for the delayed_call executor", 1,
                                       kConstantMostThreads);
GlobalConstant<bool> enableLatencyLogRetryContext("enable_latency_log_retry_context", false,
                                                  "Enable latency log for component retry_context");
// Read when RpcControl's callback pool is built on first use; a later change does not resize that
// pool. At least one thread is needed, or completion callbacks queued there would never run.
GlobalConstant<int> asyncRpcCallbackThreads("threads.async_rpc_callback", 8,
                                            "Number of threads for the async_rpc_callback executor",
                                            1, kConstantMostThreads);

GlobalConstant<long> rpcTraceSize(
    "rpc_trace_size", 50, "Defines how many RPCs are kept in history if RPC status page is enabled",
    0, 1000000);
GlobalConstant<int> rpcStatusPageVerbosity(
    "rpc_status_page_verbosity", 1,
    "Verbosity of the RPC status page, higher number is more details, 0-3", 0, 3);

}  // namespace norvane
