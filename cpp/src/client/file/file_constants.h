// The tunables and metrics of the file layer (open files, file I/O, byte-range locks), registered
// here once when the library loads. Those of the erasure-coded segments and their coding rows are
// registered by ec/ (client/ec/coded_segment_constants.h).
// The read-ahead detectors' keys and metrics are registered by readahead/ and the feature flag
// "pattern_detector_ng" by util/; the file layer uses those objects.
//
// Thread-safety: constants and metrics are safe to read and update from any thread.

#ifndef NORVANE_FILE_FILE_CONSTANTS_H_
#define NORVANE_FILE_FILE_CONSTANTS_H_

#include <cstdint>

#include "client/base/global_constant.h"
#include "client/metrics/metric.h"

namespace norvane {

// The local owner text of the file layer's implicit locks is kImplicitLockLocalOwner
// (client/io/lock_owner_id.h).

// ---- The file I/O object.
extern GlobalConstant<long> updateOpenFileSizeGraceMs;
extern GlobalConstant<int> updateOpenFileSizeAfterStats;
extern GlobalConstant<long> updateOpenFileSizeIntervalMs;
extern GlobalConstant<int> prefetchOnPreopen;
extern GlobalConstant<long> prefetchSizeOnPreopen;
extern GlobalConstant<int> threadsSegments;
extern GlobalConstant<int> threadsSegmentsAsync;
extern GlobalConstant<int> fileCachedLayoutTtlMs;
extern GlobalConstant<bool> disableEcInitialPrefetch;
extern GlobalConstant<int> maxOpenCodingRowsPerSegment;

// ---- Byte-range locks.
extern GaugeMetric clientLocksWaitingForLock;
extern GaugeMetric clientLocksWaitingForLocalLock;
extern CounterMetric clientLocksNrOfLockRetries;
extern CounterMetric clientLocksLocalLockConflicts;
extern CounterMetric clientLocksLockConflicts;
extern CounterMetric clientLocksLockInterrupts;
extern GaugeMetric clientLocksPeriodicRenewsInFlight;
extern CounterMetric clientLocksRenewFailedDueConflict;
extern CounterMetric clientLocksRenewFailedDueRpcError;
extern CounterMetric clientLocksBlockWaitingForReplayEvents;
extern GaugeMetricWithStats clientLocksBlockWaitingForReplay;
extern CounterMetric clientLocksLostLocks;
extern CounterMetric clientLocksRenewWaitWithoutNotification;
extern CounterMetric clientLocksRenewWaitDuringCanceledTimer;
extern LatencyHistogramMetric clientLocksRenewWaitTimerScheduledIn;
extern LatencyHistogramMetric clientLocksTimeToTimeout;
extern LatencyHistogramMetric clientLocksRenewLatency;
extern LatencyHistogramMetric clientLocksSetlockLatency;
extern LatencyHistogramMetric clientLocksUnlockLatency;

// ---- Open files and file I/O.
extern GaugeMetricWithStats filesCurrentFileHandles;
extern GaugeMetricWithStats filesCurrentOpenFiles;
extern CounterMetric fileReopenLazilyClosedFile;
extern CounterMetric fileDeferredWriteback;
extern CounterMetric clientFileObjectSpanningWrites;
extern CounterMetric clientFileObjectSpanningReads;
extern CounterMetric clientFileInconsistentFilesize;
extern CounterMetric clientFileWriteOperations;
extern CounterMetric clientFileWriteOperationsSync;
extern CounterMetric clientFileWriteOperationsSyncEffective;
extern GaugeMetric clientFileCurrentWriteSync;
extern GaugeMetric clientFileCurrentWriteNonsync;
extern GaugeMetric clientFileCurrentWriteUndecided;
extern SizeHistogramMetric clientReadSize;
extern LatencyHistogramMetric clientReadLatency;
extern SizeHistogramMetric clientWriteSize;
extern LatencyHistogramMetric clientWriteLatency;
extern LatencyHistogramMetric clientSyncLatency;
extern CounterMetric clientFilePollFileSize;
extern CounterMetric clientFilePollFileSizeFailed;
extern GaugeMetricWithStats fileCurrentOpenFileIo;

}  // namespace norvane

#endif  // NORVANE_FILE_FILE_CONSTANTS_H_
