/*
 * Defines the tunables and metrics that the RDMA code shares, each constant with its option name,
 * default and help text, and the numeric ones with a lowest and highest value.
 * CreateRdmaConfigFromOptions folds the switch, device, port and GID options into an RdmaConfig,
 * while code such as VerbsContext::Initialize reads its constant directly. These are
 * namespace-scope objects with constructors, so static initialisers in other source files should
 * not rely on them being ready.
 */
#include "client/rpc/rdma/verbs/rdma_constants.h"

#include "client/metrics/metric.h"

namespace norvane {

GlobalConstant<bool> rdmaEnabled("rdma.enabled", false, "Enable RPCs over RDMA");
// CreateRdmaConfigFromOptions ORs this with rdma.enabled, so turning RDMA off needs both to be
// false.
GlobalConstant<bool> useRdma(
    "use-rdma", false,
    "Enable RPCs over RDMA (legacy option). Equivalent to rdma.enabled. RDMA will be enabled if "
    "either of these options is set to true.");
GlobalConstant<std::string> rdmaDevice("rdma.device", "", "Force use of specific verbs device");
// Read only when rdma.device is empty.
GlobalConstant<std::string> rdmaDeviceName(
    "rdma.device_name", "",
    "Force use of specific verbs device (legacy option). Equivalent to rdma.device. If both of "
    "these options are set, rdma.device will be used.");
// The default -1 means unset and makes the legacy rdma.device_port count. The upper bound 255
// matches the 8-bit port number of the verbs calls, to which VerbsContext::Initialize casts the
// port.
GlobalConstant<int> rdmaPort("rdma.port", -1, "Force use of specific verbs port", -1, 255);
GlobalConstant<int> rdmaDevicePort(
    "rdma.device_port", -1,
    "Force use of specific verbs port (legacy option). Equivalent to rdma.port. If both of these "
    "options are set, rdma.port will be used.",
    -1, 255);
// Unlike the port, 0 is a real choice here: GID indices start at 0, and -1 alone stands for
// automatic selection.
GlobalConstant<int> rdmaGidIndex("rdma.gid_index", -1, "Force use of specific verbs gid index", -1,
                                 255);
// The default is 8 GiB (8 * 1024^3). VerbsContext::Initialize turns RDMA off when the soft memlock
// limit is below this value, so 0 disables the check: no unsigned limit is smaller.
GlobalConstant<unsigned long> rdmaMemlockLimitCheckBytes("rdma.memlock_limit_check_bytes",
                                                         8589934592UL,
                                                         "Minimum ulimit memlock amount in bytes",
                                                         0,
                                                         std::numeric_limits<unsigned long>::max());
GlobalConstant<int> rdmaRxDepth("rdma.rx_depth", 100, "Number of posted receives", 1, 65536);
GlobalConstant<unsigned long> rdmaCompletionBatchSize(
    "rdma.completion_batch_size", 15, "Number of completions to process in one batch", 1, 1024);
GlobalConstant<unsigned short> rdmaHopLimit("rdma.hop_limit", 10, "Hop limit", 1, 255);
// The bound 7 is the largest value that fits the 3-bit retry counts of verbs queue pairs.
GlobalConstant<unsigned short> rdmaNoAnswerRetries("rdma.no_answer_retries", 7,
                                                   "How often to retry delivery before error", 0,
                                                   7);
GlobalConstant<unsigned int> rdmaMaxInlineData("rdma.max_inline_data", 128,
                                               "Max message size to send inline", 0, 65536);
GlobalConstant<unsigned int> rdmaMaxReceiveVerbsPerTarget(
    "rdma.max_receive_verbs_per_target", 10,
    "Maximum number of receive verbs posted per RPC target / SRQ", 1, 65536);
GlobalConstant<int> rdmaClientHandlerThreads("rdma.client_handler_threads", 4,
                                             "Number of threads handling completions", 1,
                                             kConstantMostThreads);

CounterMetric rdmaConnectionAttempts("/rpc_client/rdma/connection_attempts",
                                     "Number of connection attempts");
CounterMetric rdmaConnectionEstablished("/rpc_client/rdma/connection_established",
                                        "Number of connections established");
LatencyHistogramMetric rdmaConnectLatency(
    "/rpc_client/rdma/connect_latency",
    "Histogram of times required to establish a RDMA connection");
// RegisteredBufferAllocator::Allocate raises this once per buffer it returns, also when there is
// no protection domain and nothing is registered. A failed registration throws first and is not
// counted.
CounterMetric registeredBufferAllocations(
    "/buffer_pool/registered_buffer_allocations",
    "Number of allocations and registrations of buffers for RDMA");

}  // namespace norvane
