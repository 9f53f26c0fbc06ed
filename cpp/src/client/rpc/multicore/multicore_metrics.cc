/*
 * Constructs the metric objects that connections and pools record into, each under a fixed path.
 * They are namespace-scope globals built in the order written here; the state names are a
 * constexpr array, so they are ready before the gauge's constructor receives them.
 */
#include "client/rpc/multicore/multicore_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/metrics/metric-inl.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

// These serve as the keys of the gauge below. Adding a state means changing this array's size and
// the 6 in both the definition and the extern declaration of the gauge together.
constexpr std::array<const char*, 6> kRefactoredConnectionStates = {
    "INITIALIZED", "CONNECTING", "ALIVE", "WAIT_FOR_CLOSE", "CLOSED", "WAIT_FOR_RECONNECT"};

}  // namespace

HistogramMetric rpcBatchSend("/rpc/batch_send", "Number of requests sent together", kUnitNone,
                             LinearBucketBounds(1, 30, 1));
SizeHistogramMetric rpcReceivedSize("/rpc/received_size", "Histogram of received RPC sizes");
GaugeArrayMetric<6> rpcClientRefactoredConnectionState("/rpc_client/refactored_connection_state",
                                                       "Current connection in state",
                                                       kRefactoredConnectionStates,
                                                       NotesAbove(kLogDebug, 0));
LatencyHistogramMetric rpcResponseProcessingTime(
    "/rpc/response_processing_time",
    "RPC processing time in us used on threads of the receiver pool", SlowLatencyNotes(400000000));
HistogramMetric rpcConnectionsPerService("/rpc/connections_per_service",
                                         "Number of connections used per service", kUnitNone,
                                         LinearBucketBounds(1, 30, 1));

}  // namespace norvane
