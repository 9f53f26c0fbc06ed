#include "rpc/multicore/multicore_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric-inl.h"
#include "log/logging.h"

namespace norvane {

namespace {

// first, first + step, ..., last.
std::vector<int64_t> Bounds(int64_t first, int64_t last, int64_t step) {
  std::vector<int64_t> bounds;
  for (int64_t bound = first; bound <= last; bound += step) bounds.push_back(bound);
  return bounds;
}

MetricNoteFilters Above(LogLevel level, uint64_t limit) {
  return {new MetricUpperLimit(level, limit)};
}

// Info above 400 ms, Warning above 1 s, Error above 10 s.
MetricNoteFilters SlowProcessingNotes() {
  return {new MetricUpperLimit(kLogInfo, 400000000), new MetricUpperLimit(kLogWarning, 1000000000),
          new MetricUpperLimit(kLogError, 10000000000)};
}

constexpr std::array<const char*, 6> kRefactoredConnectionStates = {
    "INITIALIZED", "CONNECTING", "ALIVE", "WAIT_FOR_CLOSE", "CLOSED", "WAIT_FOR_RECONNECT"};

}  // namespace

HistogramMetric rpcBatchSend("/rpc/batch_send", "Number of requests sent together", kUnitNone,
                             Bounds(1, 30, 1));
SizeHistogramMetric rpcReceivedSize("/rpc/received_size", "Histogram of received RPC sizes");
GaugeArrayMetric<6> rpcClientRefactoredConnectionState("/rpc_client/refactored_connection_state",
                                                       "Current connection in state",
                                                       kRefactoredConnectionStates,
                                                       Above(kLogDebug, 0));
LatencyHistogramMetric rpcResponseProcessingTime(
    "/rpc/response_processing_time",
    "RPC processing time in us used on threads of the receiver pool", SlowProcessingNotes());
HistogramMetric rpcConnectionsPerService("/rpc/connections_per_service",
                                         "Number of connections used per service", kUnitNone,
                                         Bounds(1, 30, 1));

}  // namespace norvane
