// The configuration constants and fixed values of the RPC channel layer (channel, retry context,
// RPC control, channel factory, target resolver and RPC status page), defined once here for
// every unit of rpc/ that reads them. Each constant is also an option of the same name (see
// client/base/global_constant.h); users read the current value at each use. The layer's feature
// flags ("maintenanceInteractive", "new_net_client") are defined with all others in
// client/util/feature_flag.h.

#ifndef NORVANE_RPC_CHANNEL_RPC_CONSTANTS_H_
#define NORVANE_RPC_CHANNEL_RPC_CONSTANTS_H_

#include <cstdint>

#include "client/base/global_constant.h"
#include "client/rpc/target/target_resolver_interface.h"  // kDirectTargetPrefix, kRdmaTargetPrefix

namespace norvane {

// Target resolution.
extern GlobalConstant<int> rpcTargetCacheTtlS;          // "rpc-target-cache-ttl-s"
extern GlobalConstant<int> rpcNegativeTargetCacheTtlS;  // "rpc-negative-target-cache-ttl-s"

// Channel, retries and completion.
extern GlobalConstant<int> rpcLogInternalErrorAfter;  // "rpc_log_internal_error_after"
// "force-unencrypted-traffic-to-registry"
extern GlobalConstant<bool> forceUnencryptedTrafficToRegistry;
extern GlobalConstant<bool> logRpcRetries;      // "log-rpc-retries"
extern GlobalConstant<int> delayedCallThreads;  // "threads.delayed_call"
// "enable_latency_log_retry_context"
extern GlobalConstant<bool> enableLatencyLogRetryContext;
extern GlobalConstant<int> asyncRpcCallbackThreads;  // "threads.async_rpc_callback"

// The RPC status page.
extern GlobalConstant<long> rpcTraceSize;           // "rpc_trace_size"
extern GlobalConstant<int> rpcStatusPageVerbosity;  // "rpc_status_page_verbosity"

// RPC over RDMA.

namespace rpc {

// Attempts after which a call counts as stuck.
inline constexpr int32_t kStuckRpcAttempts = 60;

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RPC_CONSTANTS_H_
