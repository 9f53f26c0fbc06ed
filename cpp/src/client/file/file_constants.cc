#include "client/file/file_constants.h"

#include <initializer_list>
#include <utility>

#include "client/log/logging.h"

namespace norvane {

namespace {

constexpr uint64_t kSecondNs = 1000000000;

MetricNoteFilters InfoAboveZero() { return NotesAbove(kLogInfo, 0); }
MetricNoteFilters DebugAboveZero() { return NotesAbove(kLogDebug, 0); }
// Info above 1 s, Warning above 10 s, Error above 30 s.
MetricNoteFilters LockRpcNotes() {
  return NotesAbove(
      {{kLogInfo, kSecondNs}, {kLogWarning, 10 * kSecondNs}, {kLogError, 30 * kSecondNs}});
}
// Info above 5 s, Warning above 30 s, Error above 120 s.
MetricNoteFilters SlowOperationNotes() {
  return NotesAbove(
      {{kLogInfo, 5 * kSecondNs}, {kLogWarning, 30 * kSecondNs}, {kLogError, 120 * kSecondNs}});
}

}  // namespace

// ---- The file I/O object.
GlobalConstant<long> updateOpenFileSizeGraceMs(
    "update_open_file_size_grace_ms", 1000,
    "Timespan [ms] a file has to be open before stat() calls may sync the filesize with the data "
    "service");
GlobalConstant<int> updateOpenFileSizeAfterStats(
    "update_open_file_size_after_stats", 5,
    "Number of required stat() callsto enable file size polling.");
GlobalConstant<long> updateOpenFileSizeIntervalMs(
    "update_open_file_size_interval_ms", 500,
    "Minimum time interval [ms] between two stat() calls that may sync the file size with the "
    "data service");
GlobalConstant<int> prefetchOnPreopen(
    "prefetch_on_preopen", 10,
    "Prefetch the first x objects on preopening a file which matched the filename pattern. NOT "
    "usable for feature pattern_detector_ng");
GlobalConstant<long> prefetchSizeOnPreopen(
    "prefetch_size_on_preopen", 83886080,
    "Prefetch the first x bytes on preopening a file which matched the filename pattern. ONLY "
    "usable for feature pattern_detector_ng");
GlobalConstant<int> threadsSegments("threads.segments", 10,
                                    "Number of threads for the segments executor");
GlobalConstant<int> threadsSegmentsAsync("threads.segments_async", 10,
                                         "Number of threads for the segments_async executor");
GlobalConstant<int> fileCachedLayoutTtlMs(
    "file.cached_layout_ttl_ms", 10000,
    "Timespan [ms] for which a received file layout may be cached.");
GlobalConstant<bool> disableEcInitialPrefetch("disable_ec_initial_prefetch", false,
                                              "Disable EC initial prefetching when opening a file");
GlobalConstant<int> maxOpenCodingRowsPerSegment("max_open_coding_rows_per_segment", 5,
                                                "Max open coding rows per segment");

// ---- Erasure coding.
GlobalConstant<bool> enableFixGracefulClosedOnOpen(
    "enable_fix_graceful_closed_on_open", true,
    "If a file with ungracefully closed but healthy ec stripes is opened, recommit the stripes");
GlobalConstant<bool> enableEcConsistencyCheckOnOpen("enable_ec_consistency_check_on_open", false,
                                                    "Check EC consistency on open");
GlobalConstant<bool> enableEcConsistencyCheckOfSparseFiles(
    "enable_ec_consistency_check_of_sparse_files", false, "Check EC consistency of sparse on open");
GlobalConstant<bool> enableEcConsistencyCheckOnFirstAccess(
    "enable_ec_consistency_check_on_first_access", false, "Check EC consistency on first access");
GlobalConstant<bool> enableEcRepairInconsistentStripes(
    "enable_ec_repair_inconsistent_stripes", false, "Try to repair inconsistentent EC stripes");
GlobalConstant<int> ecReleaseUnusedLeaseAfterS(
    "ec.release_unused_lease_after_s", 60,
    "Number of seconds to wait until an unused lease is returned");
GlobalConstant<int> threadsEcStripes("threads.ec_stripes", 8,
                                     "Number of threads for the ec stripes executor");
GlobalConstant<int> threadsEcAsyncStripes("threads.ec_async_stripes", 8,
                                          "Number of threads for the async ec stripes executor");
GlobalConstant<int> installTimestamp17582S(
    "17582_install_timestamp_s", 1602115200,
    "Timestamp when version 2.27 or any later version earlier than 2.31 was installed");
GlobalConstant<bool> objectLevelEc("object_level_ec", false,
                                   "Enable object level EC (unfinished feature)");
GlobalConstant<int> threadsCodingRows("threads.coding_rows", 64,
                                      "Number of threads for the coding_rows executor");
GlobalConstant<int> ecMaxIdleSecsBeforeWriteback(
    "ec_max_idle_secs_before_writeback", 30,
    "Max number of seconds an application can stop writing before the EC file is written back "
    "to release the cache");
GlobalConstant<int> ecMinIdleSecsBeforeWriteback(
    "ec_min_idle_secs_before_writeback", 1,
    "Min number of seconds an application can stop writing before the EC file is written back "
    "to release the cache");
GlobalConstant<double> ecAdaptiveWritebackAtCacheUsage(
    "ec_adaptive_writeback_at_cache_usage", 0.5,
    "The cache usage when EC files are written back more aggressively to reduce cache footprint");
GlobalConstant<bool> ecEnableFastOverwrites("ec_enable_fast_overwrites", true,
                                            "Maintains EC consistency on write back");

// ---- Byte-range locks.
GaugeMetric clientLocksWaitingForLock("/client/locks/waiting_for_lock",
                                      "Number of threads currently blocked waiting for a file lock",
                                      InfoAboveZero());
GaugeMetric clientLocksWaitingForLocalLock(
    "/client/locks/waiting_for_local_lock",
    "Number of threads currently blocked waiting for a local file lock", InfoAboveZero());
CounterMetric clientLocksNrOfLockRetries(
    "/client/locks/nr_of_lock_retries",
    "Number of retry attemps by the client in order to get a lock the application waits for",
    InfoAboveZero());
CounterMetric clientLocksLocalLockConflicts("/client/locks/local_lock_conflicts",
                                            "Number of lock conflicts detected locally",
                                            InfoAboveZero());
CounterMetric clientLocksLockConflicts("/client/locks/lock_conflicts",
                                       "Number of lock conflicts reported by data service",
                                       InfoAboveZero());
CounterMetric clientLocksLockInterrupts("/client/locks/lock_interrupts",
                                        "Number of locks interrupted", InfoAboveZero());
GaugeMetric clientLocksPeriodicRenewsInFlight("/client/locks/periodic_renews_in_flight",
                                              "Current number of periodic lock renewals in flight",
                                              DebugAboveZero());
CounterMetric clientLocksRenewFailedDueConflict(
    "/client/locks/renew_failed_due_conflict",
    "Number of periodic lock renewals failed due to a lock conflict", InfoAboveZero());
CounterMetric clientLocksRenewFailedDueRpcError(
    "/client/locks/renew_failed_due_rpc_error",
    "Number of periodic lock renewals failed due to a RPC error. These are being retried after a "
    "short amount of time.",
    InfoAboveZero());
CounterMetric clientLocksBlockWaitingForReplayEvents(
    "/client/locks/block_waiting_for_replay_events",
    "Number of times a thread was blocked waiting for locks to be replayed", InfoAboveZero());
GaugeMetricWithStats clientLocksBlockWaitingForReplay(
    "/client/locks/block_waiting_for_replay",
    "Number of threads currently blocked waiting for locks to be replayed", InfoAboveZero());
CounterMetric clientLocksLostLocks("/client/locks/lost_locks",
                                   "Number of times IO was declined due to a lost lock",
                                   InfoAboveZero());
CounterMetric clientLocksRenewWaitWithoutNotification(
    "/client/locks/renew_wait_without_notification",
    "Some threads were waiting for a renew notification that did not arrive although the timed "
    "out locks were refreshed.",
    NotesAbove(kLogError, 0));
CounterMetric clientLocksRenewWaitDuringCanceledTimer(
    "/client/locks/renew_wait_during_canceled_timer",
    "Some threads were waiting for a renew notification that did not arrive because the timer "
    "was not scheduled.",
    NotesAbove(kLogError, 0));
LatencyHistogramMetric clientLocksRenewWaitTimerScheduledIn(
    "/client/locks/renew_wait_timer_scheduled_in",
    "Some threads were waiting for a renew notification that did not arrive because the timer is "
    "scheduled in the future.");
LatencyHistogramMetric clientLocksTimeToTimeout(
    "/client/locks/time_to_timeout",
    "Histogram of remaining time before a lock timed out when it was renewed",
    std::vector<int64_t>{0, 1000000, 500000000, 1000000000, 5000000000, 10000000000, 20000000000,
                         30000000000});
LatencyHistogramMetric clientLocksRenewLatency("/client/locks/renew_latency",
                                               "Histogram of times a renew lock RPC took",
                                               LockRpcNotes());
LatencyHistogramMetric clientLocksSetlockLatency("/client/locks/setlock_latency",
                                                 "Histogram of times a renew lock RPC took");
LatencyHistogramMetric clientLocksUnlockLatency("/client/locks/unlock_latency",
                                                "Histogram of times a renew lock RPC took",
                                                LockRpcNotes());

// ---- Erasure-coded segments.
CounterMetric clientErasureCodingRecoveredObjects("/client/erasure_coding/recovered_objects",
                                                  "Number of objects that could were recovered");
CounterMetric clientErasureCodingPartialEcCommits(
    "/client/erasure_coding/partial_ec_commits",
    "EC Commit operations with unhealthy or unavailable stripes");
CounterMetric clientErasureCodingFailedEcCommits(
    "/client/erasure_coding/failed_ec_commits",
    "Failed EC Commit operations due to unhealthy or unavailable stripes");
CounterMetric clientErasureCodingRetriedEcCommits("/client/erasure_coding/retried_ec_commits",
                                                  "Retries of EC Commit operations");
CounterMetric clientErasureCodingRestoredSegments("/client/erasure_coding/restored_segments",
                                                  "Calls to restore a dirty segment");
CounterMetric clientErasureCodingCatchedupSegments("/client/erasure_coding/catchedup_segments",
                                                   "Calls to catchup for segment");
CounterMetric clientErasureCodingCommitsSent("/client/erasure_coding/commits_sent",
                                             "Sent out commit calls");
CounterMetric clientErasureCodingCommitsFailed("/client/erasure_coding/commits_failed",
                                               "Failed commit calls");
CounterMetric clientErasureCodingCatchedupSegmentsFails(
    "/client/erasure_coding/catchedup_segments_fails", "Calls to catchup for segment which failed");
CounterMetric clientErasureCodingDirectOrSyncEcWrites(
    "/client/erasure_coding/direct_or_sync_ec_writes",
    "Number of direct or sync writes to an ec file.");
CounterMetric clientErasureCodingAsyncCommitsTriggered(
    "/client/erasure_coding/async_commits_triggered",
    "Async commits triggered on fully written coding rows.");
CounterMetric clientErasureCodingAbortedReads("/client/erasure_coding/aborted_reads",
                                              "Number of irrecoverable aborted reads on ec files.");
CounterMetric clientErasureCodingErrorOnGetfileSize(
    "/client/erasure_coding/error_on_getfile_size",
    "Number of errors when fetching the latest file size.");
CounterMetric clientErasureCodingConsistencyChecksExecuted(
    "/client/erasure_coding/consistency_checks/executed",
    "Number of segment consistency checks executed.");
CounterMetric clientErasureCodingConsistencyChecksInconsistencyDetected(
    "/client/erasure_coding/consistency_checks/inconsistency_detected",
    "Number of consistency checks repaired a segment.");
CounterMetric clientErasureCodingConsistencyChecksRepaired(
    "/client/erasure_coding/consistency_checks/repaired",
    "Number of consistency checks repaired a segment.");
CounterMetric clientErasureCodingConsistencyChecksUnableToRepair(
    "/client/erasure_coding/consistency_checks/unable_to_repair",
    "Number of consistency checks failed to repair a segment.");
CounterMetric clientErasureCodingConsistencyChecksSkipTooSmall(
    "/client/erasure_coding/consistency_checks/skip_too_small",
    "Number of consistency checks failed to repair a segment.");
CounterMetric clientErasureCodingConsistencyChecksSkipTooLarge(
    "/client/erasure_coding/consistency_checks/skip_too_large",
    "Number of consistency checks failed to repair a segment.");
CounterMetric clientErasureCodingConsistencyChecksFoundIncompleteStripe(
    "/client/erasure_coding/consistency_checks/found_incomplete_stripe",
    "Number of times an incomplete stripe was found during a consistency check");

// ---- Coding rows.
LatencyHistogramMetric clientErasureCodingEncodeAndWritebackLatencyHisto(
    "/client/erasure_coding/encode_and_writeback_latency_histo",
    "Time spent in EncodeAndWriteback per Coding Row", SlowOperationNotes());
LatencyHistogramMetric clientErasureCodingEcEncodeLatencyHisto(
    "/client/erasure_coding/ec_encode_latency_histo", "Time spent in Encode Group on Coding Rows",
    SlowOperationNotes());
LatencyHistogramMetric clientErasureCodingEcWritebackLatencyHisto(
    "/client/erasure_coding/ec_writeback_latency_histo",
    "Time spent in Writeback Group on Coding Rows", SlowOperationNotes());
LatencyHistogramMetric clientErasureCodingRecoverCodingRowTimeHisto(
    "/client/erasure_coding/recover_coding_row_time_histo",
    "Time spent on Recover for a CodingRow", SlowOperationNotes());
CounterMetric clientErasureCodingRecoveredStripes("/client/erasure_coding/recovered_stripes",
                                                  "Number of Stripes rebuilt from Erasure Coding");
CounterMetric clientErasureCodingForceDroppedObjects("/client/erasure_coding/force_dropped_objects",
                                                     "Number of dropped pinned objects");
CounterMetric clientErasureCodingRecoverToBufferCount(
    "/client/erasure_coding/recover_to_buffer_count", "Number of calls to RecoverToBuffer");
CounterMetric clientErasureCodingRecoverRowCount("/client/erasure_coding/recover_row_count",
                                                 "Number of calls to RecoverRow");
CounterMetric clientErasureCodingRmwOnCodingRow(
    "/client/erasure_coding/rmw_on_coding_row",
    "Number of Read-Modify-Write cycles on coding rows");
CounterMetric clientErasureCodingConflictingEcWrites(
    "/client/erasure_coding/conflicting_ec_writes",
    "Number of errors caused by parallel writes from multiple clients");
CounterMetric clientErasureCodingInconsistentErasureCoding(
    "/client/erasure_coding/inconsistent_erasure_coding",
    "Number of times the client aborted a repair due to inconsistent erasure coding",
    NotesAbove(kLogError, 0));
CounterMetric clientErasureCodingFullyMarkedCodingRowsReleased(
    "/client/erasure_coding/fully_marked_coding_rows_released",
    "Number of CodingRows that were fully written");
CounterMetric clientErasureCodingOverflowEncodesTriggered(
    "/client/erasure_coding/overflow_encodes_triggered",
    "Encode tasks triggered due to back pressure");
GaugeMetric clientErasureCodingWaitForCodingRow("/client/erasure_coding/wait_for_coding_row",
                                                "Number of threads waiting for a free coding row",
                                                InfoAboveZero());
CounterMetric clientErasureCodingWaitedForCodingRow(
    "/client/erasure_coding/waited_for_coding_row",
    "Total number of threads which have waited for a free coding row");
GaugeMetricWithStats clientErasureCodingActiveCodingRows(
    "/client/erasure_coding/active_coding_rows", "Number of coding rows currently in use");
CounterMetric clientErasureCodingCreatedCodingRows("/client/erasure_coding/created_coding_rows",
                                                   "Total number of newly created coding rows");
CounterMetric clientErasureCodingWaitForGlobalCache(
    "/client/erasure_coding/wait_for_global_cache",
    "Creation of new coding rows have to wait for free client cache");
CounterMetric clientErasureCodingPiggybackedEcCommits(
    "/client/erasure_coding/piggybacked_ec_commits", "Number of writes with commit");
CounterMetric clientErasureCodingRewriteToFlushedUncommittedRow(
    "/client/erasure_coding/rewrite_to_flushed_uncommitted_row",
    "Number of writes to already flushed but uncommitted coding rows");
CounterMetric clientErasureCodingAsyncEncodeAndWriteback(
    "/client/erasure_coding/async_encode_and_writeback",
    "Number of async triggers to encode and write back a dirty coding row");
CounterMetric clientErasureCodingAsyncFlushAndCommit(
    "/client/erasure_coding/async_flush_and_commit",
    "Number of async triggers to flush and commit a a coding row");

// ---- Open files and file I/O.
GaugeMetricWithStats filesCurrentFileHandles("/files/current_file_handles",
                                             "Number of file handles open.", DebugAboveZero());
GaugeMetricWithStats filesCurrentOpenFiles("/files/current_open_files", "Number of files open.",
                                           DebugAboveZero());
CounterMetric fileReopenLazilyClosedFile("/file/reopen_lazily_closed_file",
                                         "Number of time a lazily closed file was reopened");
CounterMetric fileDeferredWriteback("/file/deferred_writeback",
                                    "Number of time a writeback of a file was deferred");
CounterMetric clientFileObjectSpanningWrites("/client/file/object_spanning_writes",
                                             "Write operations that span more than one object");
CounterMetric clientFileObjectSpanningReads("/client/file/object_spanning_reads",
                                            "Read operations that span more than one object");
CounterMetric clientFileInconsistentFilesize(
    "/client/file/inconsistent_filesize",
    "Number of open operations failed due to inconsistent filesize", NotesAbove(kLogError, 0));
CounterMetric clientFileWriteOperations("/client/file/write_operations",
                                        "Number of write operations");
CounterMetric clientFileWriteOperationsSync("/client/file/write_operations_sync",
                                            "Number of synchronous write operations");
CounterMetric clientFileWriteOperationsSyncEffective(
    "/client/file/write_operations_sync_effective",
    "Number of effective synchronous write operations");
GaugeMetric clientFileCurrentWriteSync("/client/file/current_write_sync",
                                       "Open files with sync IO pattern");
GaugeMetric clientFileCurrentWriteNonsync("/client/file/current_write_nonsync",
                                          "Open files with non-sync IO pattern");
GaugeMetric clientFileCurrentWriteUndecided("/client/file/current_write_undecided",
                                            "Open files with undecided sync IO pattern");
SizeHistogramMetric clientReadSize("/client/read/size", "Histogram of read sizes");
LatencyHistogramMetric clientReadLatency("/client/read/latency",
                                         "Read latency (including barrier wait) histogram",
                                         SlowOperationNotes());
SizeHistogramMetric clientWriteSize("/client/write/size", "Histogram of write sizes");
LatencyHistogramMetric clientWriteLatency("/client/write/latency",
                                          "Write latency (including barrier wait) histogram",
                                          SlowOperationNotes());
LatencyHistogramMetric clientSyncLatency("/client/sync/latency",
                                         "Sync latency (including barrier wait) histogram",
                                         SlowOperationNotes());
CounterMetric clientFilePollFileSize(
    "/client/file/poll_file_size",
    "Number of times the current file size was polled from the data service.");
CounterMetric clientFilePollFileSizeFailed(
    "/client/file/poll_file_size_failed",
    "Number of times the current file size could not be polled from the data service.");
GaugeMetricWithStats fileCurrentOpenFileIo("/file/current_open_file_io",
                                           "Number of FileIOs currently open.", DebugAboveZero());

}  // namespace norvane
