// The configuration constants and metrics of the storage-I/O layer (segments, stripes, stripe
// files, capabilities, deletes), defined once here for every unit that reads or updates them and
// registered while the library loads. Latency histograms count nanoseconds.

#ifndef NORVANE_IO_STORAGE_IO_SETTINGS_H_
#define NORVANE_IO_STORAGE_IO_SETTINGS_H_

#include "client/base/global_constant.h"
#include "client/metrics/metric.h"

namespace norvane {

// "/file/initial_rpc_delay_latency"
extern LatencyHistogramMetric fileInitialRpcDelayLatency;
// "/client/file/objects_prefetched"
extern CounterMetric clientFileObjectsPrefetched;
// "/client/file/prefetches_in_flight"
extern GaugeMetric clientFilePrefetchesInFlight;
// "threads.stripes": threads of the executor of per-stripe tasks, read once when it is made.
extern GlobalConstant<int> threadsStripes;
// "/client/file/dropped_invalid_capabilty"
extern CounterMetric clientFileDroppedInvalidCapabilty;
// "/client/file/deletes_in_flight"
extern GaugeMetricWithStats clientFileDeletesInFlight;
// "/client/file/deletes_in_backlog"
extern GaugeMetricWithStats clientFileDeletesInBacklog;
// "/client/file/deletes_failed"
extern CounterMetric clientFileDeletesFailed;
// "delete_concurrency_limit": deleteFile calls of a volume in flight at once.
extern GlobalConstant<int> deleteConcurrencyLimit;
// "delete_backlog_limit": a new delete waits while this many or more are queued.
extern GlobalConstant<int> deleteBacklogLimit;
// "/client/file/stripe_size_fixes"
extern CounterMetric clientFileStripeSizeFixes;
// "/client/file/truncate_epoch_fixes"
extern CounterMetric clientFileTruncateEpochFixes;
// "/client/file/stripe_size_unfixed"
extern CounterMetric clientFileStripeSizeUnfixed;

}  // namespace norvane

#endif  // NORVANE_IO_STORAGE_IO_SETTINGS_H_
