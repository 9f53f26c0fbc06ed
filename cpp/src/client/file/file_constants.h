// The tunables and metrics of the file layer (open files, file I/O, byte-range locks) and of the
// erasure-coded segments and their coding rows, registered here once when the library loads.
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

// Seconds that a layout reconfiguration allows itself from now.
inline constexpr int64_t kTryReconfigureDeadlineS = 5;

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

// ---- Erasure coding.
extern GlobalConstant<bool> enableFixGracefulClosedOnOpen;
extern GlobalConstant<bool> enableEcConsistencyCheckOnOpen;
extern GlobalConstant<bool> enableEcConsistencyCheckOfSparseFiles;
extern GlobalConstant<bool> enableEcConsistencyCheckOnFirstAccess;
extern GlobalConstant<bool> enableEcRepairInconsistentStripes;
extern GlobalConstant<int> ecReleaseUnusedLeaseAfterS;
extern GlobalConstant<int> threadsEcStripes;
extern GlobalConstant<int> threadsEcAsyncStripes;
extern GlobalConstant<int> installTimestamp17582S;
extern GlobalConstant<bool> objectLevelEc;
extern GlobalConstant<int> threadsCodingRows;
extern GlobalConstant<int> ecMaxIdleSecsBeforeWriteback;
extern GlobalConstant<int> ecMinIdleSecsBeforeWriteback;
extern GlobalConstant<double> ecAdaptiveWritebackAtCacheUsage;
extern GlobalConstant<bool> ecEnableFastOverwrites;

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

// ---- Erasure-coded segments.
extern CounterMetric clientErasureCodingRecoveredObjects;
extern CounterMetric clientErasureCodingPartialEcCommits;
extern CounterMetric clientErasureCodingFailedEcCommits;
extern CounterMetric clientErasureCodingRetriedEcCommits;
extern CounterMetric clientErasureCodingRestoredSegments;
extern CounterMetric clientErasureCodingCatchedupSegments;
extern CounterMetric clientErasureCodingCommitsSent;
extern CounterMetric clientErasureCodingCommitsFailed;
extern CounterMetric clientErasureCodingCatchedupSegmentsFails;
extern CounterMetric clientErasureCodingDirectOrSyncEcWrites;
extern CounterMetric clientErasureCodingAsyncCommitsTriggered;
extern CounterMetric clientErasureCodingAbortedReads;
extern CounterMetric clientErasureCodingErrorOnGetfileSize;
extern CounterMetric clientErasureCodingConsistencyChecksExecuted;
extern CounterMetric clientErasureCodingConsistencyChecksInconsistencyDetected;
extern CounterMetric clientErasureCodingConsistencyChecksRepaired;
extern CounterMetric clientErasureCodingConsistencyChecksUnableToRepair;
extern CounterMetric clientErasureCodingConsistencyChecksSkipTooSmall;
extern CounterMetric clientErasureCodingConsistencyChecksSkipTooLarge;
extern CounterMetric clientErasureCodingConsistencyChecksFoundIncompleteStripe;

// ---- Coding rows.
extern LatencyHistogramMetric clientErasureCodingEncodeAndWritebackLatencyHisto;
extern LatencyHistogramMetric clientErasureCodingEcEncodeLatencyHisto;
extern LatencyHistogramMetric clientErasureCodingEcWritebackLatencyHisto;
extern LatencyHistogramMetric clientErasureCodingRecoverCodingRowTimeHisto;
extern CounterMetric clientErasureCodingRecoveredStripes;
extern CounterMetric clientErasureCodingForceDroppedObjects;
extern CounterMetric clientErasureCodingRecoverToBufferCount;
extern CounterMetric clientErasureCodingRecoverRowCount;
extern CounterMetric clientErasureCodingRmwOnCodingRow;
extern CounterMetric clientErasureCodingConflictingEcWrites;
extern CounterMetric clientErasureCodingInconsistentErasureCoding;
extern CounterMetric clientErasureCodingFullyMarkedCodingRowsReleased;
extern CounterMetric clientErasureCodingOverflowEncodesTriggered;
extern GaugeMetric clientErasureCodingWaitForCodingRow;
extern CounterMetric clientErasureCodingWaitedForCodingRow;
extern GaugeMetricWithStats clientErasureCodingActiveCodingRows;
extern CounterMetric clientErasureCodingCreatedCodingRows;
extern CounterMetric clientErasureCodingWaitForGlobalCache;
extern CounterMetric clientErasureCodingPiggybackedEcCommits;
extern CounterMetric clientErasureCodingRewriteToFlushedUncommittedRow;
extern CounterMetric clientErasureCodingAsyncEncodeAndWriteback;
extern CounterMetric clientErasureCodingAsyncFlushAndCommit;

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
