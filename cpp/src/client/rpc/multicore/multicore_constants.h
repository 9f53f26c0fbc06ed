// The configuration constants of client/rpc/multicore/, defined once here for every unit that reads
// them. Each is also an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_RPC_MULTICORE_MULTICORE_CONSTANTS_H_
#define NORVANE_RPC_MULTICORE_MULTICORE_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

namespace norvane {

// "enable_latency_log_rpc_connection_handle"
extern GlobalConstant<bool> enableLatencyLogRpcConnectionHandle;
// "connection_batch_send"
extern GlobalConstant<int> connectionBatchSend;

}  // namespace norvane

#endif  // NORVANE_RPC_MULTICORE_MULTICORE_CONSTANTS_H_
