/*
 * Defines the erasure-coding client's settings and metrics as namespace-scope objects, one
 * definition for each, with no control flow of its own. A setting carries its lookup name, default
 * and description, and the numeric ones also a lowest and highest value. A metric carries its
 * reporting path and description, and some also take a notes policy. The objects are constructed
 * in textual order during static initialization, but C++ fixes no such order between source files,
 * so another file's static initializer must not count on them being ready. The quoted names are
 * what the outside world sees: changing one renames the setting or metric even if the C++
 * identifier stays.
 */
#include "client/ec/coded_segment_constants.h"

#include "client/log/logging.h"

namespace norvane {

// ---- Erasure coding.
GlobalConstant<bool> enableFixGracefulClosedOnOpen(
    "enable_fix_graceful_closed_on_open", true,
    "If a file with ungracefully closed but healthy ec stripes is opened, recommit the stripes");
// The consistency checks have separate switches for open, for sparse files and for first access,
// and all of them default to false. Turning one on leaves the others as they are.
GlobalConstant<bool> enableEcConsistencyCheckOnOpen("enable_ec_consistency_check_on_open", false,
                                                    "Check EC consistency on open");
GlobalConstant<bool> enableEcConsistencyCheckOfSparseFiles(
    "enable_ec_consistency_check_of_sparse_files", false, "Check EC consistency of sparse on open");
GlobalConstant<bool> enableEcConsistencyCheckOnFirstAccess(
    "enable_ec_consistency_check_on_first_access", false, "Check EC consistency on first access");
// Repair has a switch of its own, so a check can be enabled for detection alone. The
// consistency_checks counters below make the same split, with separate paths for detected,
// repaired and unable_to_repair.
GlobalConstant<bool> enableEcRepairInconsistentStripes(
    "enable_ec_repair_inconsistent_stripes", false, "Try to repair inconsistentent EC stripes");
// The wait is a minimum, because unused leases are released by the segment's write-back timer,
// whose period is ec_max_idle_secs_before_writeback. At the defaults, a lease that reaches 60
// unused seconds just after a timer run stays until the next run, close to 90 seconds in all. 0 is
// allowed here, unlike for the idle times, because this value is an age to compare with and not
// the period of a timer.
GlobalConstant<int> ecReleaseUnusedLeaseAfterS(
    "ec.release_unused_lease_after_s", 60,
    "Number of seconds to wait until an unused lease is returned", 0, kConstantDayS);
// The floor is 1 because an executor without threads would never run its tasks.
GlobalConstant<int> threadsEcStripes("threads.ec_stripes", 8,
                                     "Number of threads for the ec stripes executor", 1,
                                     kConstantMostThreads);
// Sized apart from threads.ec_stripes: raising one leaves the other as it was, and the defaults
// give 8 threads to each.
GlobalConstant<int> threadsEcAsyncStripes("threads.ec_async_stripes", 8,
                                          "Number of threads for the async ec stripes executor", 1,
                                          kConstantMostThreads);
// An absolute time in seconds, not a duration, so the ceiling is the largest int: the default
// alone is far beyond the number of seconds in a day that bounds the lease wait above.
GlobalConstant<int> installTimestamp17582S(
    "17582_install_timestamp_s", 1602115200,
    "Timestamp when version 2.27 or any later version earlier than 2.31 was installed", 0,
    kConstantLargestInt);
GlobalConstant<bool> objectLevelEc("object_level_ec", false,
                                   "Enable object level EC (unfinished feature)");
// Larger than the two stripe executors' defaults: 64 here with 8 and 8 there makes 80 threads when
// nothing is configured.
GlobalConstant<int> threadsCodingRows("threads.coding_rows", 64,
                                      "Number of threads for the coding_rows executor", 1,
                                      kConstantMostThreads);
// The idle time is also the period of every open coded segment's write-back timer, which
// releases the segment's unused leases too: 0 would run each of those timers without pause.
// Both start at a second, the floor's default: a row idle for a second is written back at the
// soonest, and each timer runs at most once a second.
GlobalConstant<int> ecMaxIdleSecsBeforeWriteback(
    "ec_max_idle_secs_before_writeback", 30,
    "Max number of seconds an application can stop writing before the EC file is written back "
    "to release the cache",
    1, kConstantLongestTimerS);
// The defaults span 1 to 30 seconds. The bounds are fixed numbers and do not refer to the other
// setting, so whoever raises this above 30 has to raise the maximum as well to keep the two in
// order.
GlobalConstant<int> ecMinIdleSecsBeforeWriteback(
    "ec_min_idle_secs_before_writeback", 1,
    "Min number of seconds an application can stop writing before the EC file is written back "
    "to release the cache",
    1, kConstantLongestTimerS);
// A fraction, not a percentage: 0.5 means half of the cache, and 50 would lie outside the bounds.
GlobalConstant<double> ecAdaptiveWritebackAtCacheUsage(
    "ec_adaptive_writeback_at_cache_usage", 0.5,
    "The cache usage when EC files are written back more aggressively to reduce cache footprint",
    0.0, 1.0);
GlobalConstant<bool> ecEnableFastOverwrites("ec_enable_fast_overwrites", true,
                                            "Maintains EC consistency on write back");

// ---- Erasure-coded segments.
CounterMetric clientErasureCodingRecoveredObjects("/client/erasure_coding/recovered_objects",
                                                  "Number of objects that could were recovered");
// Counts whole commit operations, not the calls to single stripes. The kCommit rules in
// stripe_errors.cc decide what a stripe's error means for a commit: LOST_LOCK, for example, gives
// kFailed, which leaves the stripe out to be caught up later, while an error type without a rule
// gives kRetry.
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
// Counts calls. commitEcState addresses one stripe, so an operation over several stripes can add
// several here. The failure rate of calls is commits_failed over commits_sent; failed_ec_commits
// counts operations and does not belong in that ratio.
CounterMetric clientErasureCodingCommitsSent("/client/erasure_coding/commits_sent",
                                             "Sent out commit calls");
CounterMetric clientErasureCodingCommitsFailed("/client/erasure_coding/commits_failed",
                                               "Failed commit calls");
// By its description this is the failed part of catchedup_segments, so the two are read together:
// 20 calls with 5 fails means a quarter failed.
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
// Encoding and write-back are timed apart, so that a slow encode_and_writeback can be traced to
// the computation or to the storage requests. These two are described per group, the combined one
// per row, so their samples need not add up one to one.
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
// Counts calls, as recover_row_count does, whereas recovered_stripes counts stripes, so the
// numbers are not directly comparable.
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
// The one counter here with a notes policy, at error level with a threshold of 0; the other
// counters take only a path and a description.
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
// A gauge, since the number of waiting threads falls again when rows become free. A short wait can
// come and go between two readings, which is why waited_for_coding_row keeps the running total.
GaugeMetric clientErasureCodingWaitForCodingRow("/client/erasure_coding/wait_for_coding_row",
                                                "Number of threads waiting for a free coding row",
                                                NotesAbove(kLogInfo, 0));
CounterMetric clientErasureCodingWaitedForCodingRow(
    "/client/erasure_coding/waited_for_coding_row",
    "Total number of threads which have waited for a free coding row");
GaugeMetricWithStats clientErasureCodingActiveCodingRows(
    "/client/erasure_coding/active_coding_rows", "Number of coding rows currently in use");
// Only grows, while active_coding_rows follows the rows in use: 100 created with 4 active means
// that 96 are no longer in use.
CounterMetric clientErasureCodingCreatedCodingRows("/client/erasure_coding/created_coding_rows",
                                                   "Total number of newly created coding rows");
// A different shortage from wait_for_coding_row: there a thread lacks a free row, here a new row
// lacks free client cache.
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
// Covers flush and commit together, where async_encode_and_writeback counts triggers that write a
// dirty row back. A row written back but not yet committed is the state that
// rewrite_to_flushed_uncommitted_row refers to.
CounterMetric clientErasureCodingAsyncFlushAndCommit(
    "/client/erasure_coding/async_flush_and_commit",
    "Number of async triggers to flush and commit a a coding row");

}  // namespace norvane
