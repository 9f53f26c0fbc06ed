/*
 * Defines two options with their defaults, latency logging off and a send batch of 20, as globals
 * constructed during static initialisation.
 */
#include "client/rpc/multicore/multicore_constants.h"

namespace norvane {

GlobalConstant<bool> enableLatencyLogRpcConnectionHandle(
    "enable_latency_log_rpc_connection_handle", false,
    "Enable latency log for component rpc_connection_handle");
GlobalConstant<int> connectionBatchSend(
    "connection_batch_send", 20,
    "Maximum number of synchronously executed sends before the worker stops.", 0,
    kConstantLargestInt);

}  // namespace norvane
