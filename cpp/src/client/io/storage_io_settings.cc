#include "client/io/storage_io_settings.h"

#include <cstdint>

#include "client/log/logging.h"

namespace norvane {

// Created in this order, before any file is opened.
LatencyHistogramMetric fileInitialRpcDelayLatency(
    "/file/initial_rpc_delay_latency", "Delaying following RPCs until initial RPC is finished");
CounterMetric clientFileObjectsPrefetched("/client/file/objects_prefetched",
                                          "Number of objects prefetched");
GaugeMetric clientFilePrefetchesInFlight(
    "/client/file/prefetches_in_flight",
    "Number of currently started and unfinished Prefetch Tasks.", NotesAbove(kLogDebug, 0));
GlobalConstant<int> threadsStripes("threads.stripes", 100,
                                   "Number of threads for the stripes executor", 1,
                                   kConstantMostThreads);
CounterMetric clientFileDroppedInvalidCapabilty(
    "/client/file/dropped_invalid_capabilty",
    "Nr of times the client dropped an invalid capability update");
GaugeMetricWithStats clientFileDeletesInFlight("/client/file/deletes_in_flight",
                                               "In-flight file deletes on Data services",
                                               NotesAbove(kLogDebug, 0));
GaugeMetricWithStats clientFileDeletesInBacklog("/client/file/deletes_in_backlog",
                                                "Backlogged file deletes",
                                                NotesAbove(kLogDebug, 0));
CounterMetric clientFileDeletesFailed("/client/file/deletes_failed",
                                      "Number of delete requests that failed",
                                      NotesAbove(kLogInfo, 0));
GlobalConstant<int> deleteConcurrencyLimit("delete_concurrency_limit", 100,
                                           "Concurrent deletes per volume", 1, kConstantLargestInt);
GlobalConstant<int> deleteBacklogLimit("delete_backlog_limit", 200, "Delete backlog", 1,
                                       kConstantLargestInt);
CounterMetric clientFileStripeSizeFixes("/client/file/stripe_size_fixes",
                                        "Number of fixed stripe file sizes");
CounterMetric clientFileTruncateEpochFixes("/client/file/truncate_epoch_fixes",
                                           "Number of fixed stripe file truncate epochs");
CounterMetric clientFileStripeSizeUnfixed("/client/file/stripe_size_unfixed",
                                          "Number of unfixed stripe file sizes");

}  // namespace norvane
