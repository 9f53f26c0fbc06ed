// The configuration constants and process-wide metrics of the RDMA transport. Every "rdma.*"
// constant of the process is defined here, also those that only the queue-pair code reads.
//
// Thread-safety: constants and metrics are safe to read from any thread.

#ifndef NORVANE_RPC_RDMA_VERBS_RDMA_CONSTANTS_H_
#define NORVANE_RPC_RDMA_VERBS_RDMA_CONSTANTS_H_

#include <string>

#include "client/base/global_constant.h"

namespace norvane {

class CounterMetric;
class LatencyHistogramMetric;

extern GlobalConstant<bool> rdmaEnabled;            // "rdma.enabled"
extern GlobalConstant<bool> useRdma;                // "use-rdma"
extern GlobalConstant<std::string> rdmaDevice;      // "rdma.device"
extern GlobalConstant<std::string> rdmaDeviceName;  // "rdma.device_name"
extern GlobalConstant<int> rdmaPort;                // "rdma.port"
extern GlobalConstant<int> rdmaDevicePort;          // "rdma.device_port"
extern GlobalConstant<int> rdmaGidIndex;            // "rdma.gid_index"
extern GlobalConstant<unsigned long>
    rdmaMemlockLimitCheckBytes;                                // "rdma.memlock_limit_check_bytes"
extern GlobalConstant<int> rdmaRxDepth;                        // "rdma.rx_depth"
extern GlobalConstant<unsigned long> rdmaCompletionBatchSize;  // "rdma.completion_batch_size"
extern GlobalConstant<unsigned short> rdmaHopLimit;            // "rdma.hop_limit"
extern GlobalConstant<unsigned short> rdmaNoAnswerRetries;     // "rdma.no_answer_retries"
extern GlobalConstant<unsigned int> rdmaMaxInlineData;         // "rdma.max_inline_data"
extern GlobalConstant<unsigned int>
    rdmaMaxReceiveVerbsPerTarget;                     // "rdma.max_receive_verbs_per_target"
extern GlobalConstant<int> rdmaClientHandlerThreads;  // "rdma.client_handler_threads"

extern CounterMetric rdmaConnectionAttempts;       // "/rpc_client/rdma/connection_attempts"
extern CounterMetric rdmaConnectionEstablished;    // "/rpc_client/rdma/connection_established"
extern LatencyHistogramMetric rdmaConnectLatency;  // "/rpc_client/rdma/connect_latency"
extern CounterMetric registeredBufferAllocations;  // "/buffer_pool/registered_buffer_allocations"

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_RDMA_CONSTANTS_H_
