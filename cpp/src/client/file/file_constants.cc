/*
 * Defines the tunable constants and the metrics of file I/O and byte-range locks as objects at
 * namespace scope. Each is built from its name and description; a numeric constant adds a default
 * and the range it may take, and a metric may add note filters, which give the log level for
 * values above a threshold. The objects are constructed in the order written here, but C++ fixes
 * no such order against other source files, so initializers elsewhere must not read them.
 */
#include "client/file/file_constants.h"

#include <initializer_list>
#include <utility>

#include "client/log/logging.h"

namespace norvane {

namespace {

// Unsigned 64-bit, so that 30 * kSecondNs = 30,000,000,000 does not overflow as it would in a
// 32-bit int. Being constexpr, it is ready before the metrics below are constructed.
constexpr uint64_t kSecondNs = 1000000000;

// The threshold is exclusive: a metric at 0 stays quiet and the first event, or the first waiting
// thread, reaches it.
MetricNoteFilters InfoAboveZero() { return NotesAbove(kLogInfo, 0); }
MetricNoteFilters DebugAboveZero() { return NotesAbove(kLogDebug, 0); }
// Info above 1 s, Warning above 10 s, Error above 30 s.
MetricNoteFilters LockRpcNotes() {
  // An RPC of 12 s is above the first two thresholds but not the third, so Warning is the highest
  // level it reaches.
  return NotesAbove(
      {{kLogInfo, kSecondNs}, {kLogWarning, 10 * kSecondNs}, {kLogError, 30 * kSecondNs}});
}

}  // namespace

// ---- The file I/O object.
GlobalConstant<long> updateOpenFileSizeGraceMs(
    "update_open_file_size_grace_ms", 1000,
    "Timespan [ms] a file has to be open before stat() calls may sync the filesize with the data "
    "service",
    0, kConstantDayMs);
// Works with the grace period above and the interval below: with the defaults, a file must have
// been open for 1000 ms and seen 5 stat() calls, and then polls its size at most twice a second.
GlobalConstant<int> updateOpenFileSizeAfterStats(
    "update_open_file_size_after_stats", 5,
    "Number of required stat() callsto enable file size polling.", 0, kConstantLargestInt);
GlobalConstant<long> updateOpenFileSizeIntervalMs(
    "update_open_file_size_interval_ms", 500,
    "Minimum time interval [ms] between two stat() calls that may sync the file size with the "
    "data service",
    0, kConstantDayMs);
GlobalConstant<int> prefetchOnPreopen(
    "prefetch_on_preopen", 10,
    "Prefetch the first x objects on preopening a file which matched the filename pattern. NOT "
    "usable for feature pattern_detector_ng",
    0, kConstantLargestInt);
// In bytes, where the constant above counts objects; which of the two applies depends on the
// pattern detector. The default is 80 MiB, as much as ten objects of 8 MiB.
GlobalConstant<long> prefetchSizeOnPreopen(
    "prefetch_size_on_preopen", 83886080,
    "Prefetch the first x bytes on preopening a file which matched the filename pattern. ONLY "
    "usable for feature pattern_detector_ng",
    0, std::numeric_limits<long>::max());
// At least 1, because an executor without threads would never run what is queued on it.
GlobalConstant<int> threadsSegments("threads.segments", 10,
                                    "Number of threads for the segments executor", 1,
                                    kConstantMostThreads);
GlobalConstant<int> threadsSegmentsAsync("threads.segments_async", 10,
                                         "Number of threads for the segments_async executor", 1,
                                         kConstantMostThreads);
// A longer time saves layout requests, but a cached layout may be out of date for just as long.
GlobalConstant<int> fileCachedLayoutTtlMs(
    "file.cached_layout_ttl_ms", 10000,
    "Timespan [ms] for which a received file layout may be cached.", 0, kConstantDayMs);
// A negative switch: false leaves the prefetch on.
GlobalConstant<bool> disableEcInitialPrefetch("disable_ec_initial_prefetch", false,
                                              "Disable EC initial prefetching when opening a file");
// The limit holds for each segment, not for the file: with the default, a file of 4 segments may
// have 20 rows open. It starts at 1, since with 0 no row could be opened.
GlobalConstant<int> maxOpenCodingRowsPerSegment("max_open_coding_rows_per_segment", 5,
                                                "Max open coding rows per segment", 1,
                                                kConstantLargestInt);

// ---- Byte-range locks.
GaugeMetric clientLocksWaitingForLock("/client/locks/waiting_for_lock",
                                      "Number of threads currently blocked waiting for a file lock",
                                      InfoAboveZero());
// A gauge, so each way out of the wait has to lower it again, an interrupted one included;
// otherwise it would stay above 0 with no thread waiting.
GaugeMetric clientLocksWaitingForLocalLock(
    "/client/locks/waiting_for_local_lock",
    "Number of threads currently blocked waiting for a local file lock", InfoAboveZero());
CounterMetric clientLocksNrOfLockRetries(
    "/client/locks/nr_of_lock_retries",
    "Number of retry attemps by the client in order to get a lock the application waits for",
    InfoAboveZero());
// Conflicts between owners of this client, which AdvisoryLockManager finds in its table without a
// request. Those only the storage service can see, such as with another client, belong to the next
// counter.
CounterMetric clientLocksLocalLockConflicts("/client/locks/local_lock_conflicts",
                                            "Number of lock conflicts detected locally",
                                            InfoAboveZero());
CounterMetric clientLocksLockConflicts("/client/locks/lock_conflicts",
                                       "Number of lock conflicts reported by data service",
                                       InfoAboveZero());
CounterMetric clientLocksLockInterrupts("/client/locks/lock_interrupts",
                                        "Number of locks interrupted", InfoAboveZero());
// A manager renews the locks of all its owners in one request, so this follows files, not locks:
// three files with 100 locks each give 3 when their renewals overlap. Renewals are routine, hence
// only Debug.
GaugeMetric clientLocksPeriodicRenewsInFlight("/client/locks/periodic_renews_in_flight",
                                              "Current number of periodic lock renewals in flight",
                                              DebugAboveZero());
CounterMetric clientLocksRenewFailedDueConflict(
    "/client/locks/renew_failed_due_conflict",
    "Number of periodic lock renewals failed due to a lock conflict", InfoAboveZero());
// Counts attempts: a renewal that fails three times before it succeeds adds 3.
CounterMetric clientLocksRenewFailedDueRpcError(
    "/client/locks/renew_failed_due_rpc_error",
    "Number of periodic lock renewals failed due to a RPC error. These are being retried after a "
    "short amount of time.",
    InfoAboveZero());
CounterMetric clientLocksBlockWaitingForReplayEvents(
    "/client/locks/block_waiting_for_replay_events",
    "Number of times a thread was blocked waiting for locks to be replayed", InfoAboveZero());
// Falls back to 0 when the waiters go on, while the counter above keeps the total: after two
// threads have waited and left, the counter has grown by 2 and the gauge reads 0.
GaugeMetricWithStats clientLocksBlockWaitingForReplay(
    "/client/locks/block_waiting_for_replay",
    "Number of threads currently blocked waiting for locks to be replayed", InfoAboveZero());
// Counts refused operations, not lost lock lists: HandleLostLocks runs before each operation, so
// one lost list can add many.
CounterMetric clientLocksLostLocks("/client/locks/lost_locks",
                                   "Number of times IO was declined due to a lost lock",
                                   InfoAboveZero());
// This metric and the next two tell apart why a thread waiting for a renewal got no notification:
// the locks were already refreshed, no timer was planned, or the timer is due later. The first two
// are noted at Error from the first event.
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
// A histogram rather than a counter, because here there is a value to keep: how far ahead the
// timer is planned.
LatencyHistogramMetric clientLocksRenewWaitTimerScheduledIn(
    "/client/locks/renew_wait_timer_scheduled_in",
    "Some threads were waiting for a renew notification that did not arrive because the timer is "
    "scheduled in the future.");
// Bucket bounds in nanoseconds: 0, 1 ms, 500 ms, 1 s, 5 s, 10 s, 20 s and 30 s. Long leases are
// renewed about 20 s before they end, so a renewal with 18 s left falls between the 10 s and 20 s
// bounds. Short leases land lower even on schedule: one of 12 s is renewed after 4 s, with 8 s
// left.
LatencyHistogramMetric clientLocksTimeToTimeout(
    "/client/locks/time_to_timeout",
    "Histogram of remaining time before a lock timed out when it was renewed",
    std::vector<int64_t>{0, 1000000, 500000000, 1000000000, 5000000000, 10000000000, 20000000000,
                         30000000000});
// A renewal slower than 20 s has used up the head start of kRenewIfLockIsInvalidInTimeMs, so I/O
// may already be waiting for it.
LatencyHistogramMetric clientLocksRenewLatency("/client/locks/renew_latency",
                                               "Histogram of times a renew lock RPC took",
                                               LockRpcNotes());
// Given no thresholds, unlike the renewal and unlock histograms around it.
LatencyHistogramMetric clientLocksSetlockLatency("/client/locks/setlock_latency",
                                                 "Histogram of times a renew lock RPC took");
LatencyHistogramMetric clientLocksUnlockLatency("/client/locks/unlock_latency",
                                                "Histogram of times a renew lock RPC took",
                                                LockRpcNotes());

// ---- Open files and file I/O.
GaugeMetricWithStats filesCurrentFileHandles("/files/current_file_handles",
                                             "Number of file handles open.", DebugAboveZero());
GaugeMetricWithStats filesCurrentOpenFiles("/files/current_open_files", "Number of files open.",
                                           DebugAboveZero());
CounterMetric fileReopenLazilyClosedFile("/file/reopen_lazily_closed_file",
                                         "Number of time a lazily closed file was reopened");
CounterMetric fileDeferredWriteback("/file/deferred_writeback",
                                    "Number of time a writeback of a file was deferred");
// Crossing an object border decides, not size: with objects of 131072 bytes, a write of 4096 bytes
// at offset 130048 ends at 134144 and touches two.
CounterMetric clientFileObjectSpanningWrites("/client/file/object_spanning_writes",
                                             "Write operations that span more than one object");
CounterMetric clientFileObjectSpanningReads("/client/file/object_spanning_reads",
                                            "Read operations that span more than one object");
// Noted at Error from the first event, since each one is an open that failed.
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
// A file whose pattern becomes known has to leave this gauge as it enters one of the two above, or
// it would be counted twice.
GaugeMetric clientFileCurrentWriteUndecided("/client/file/current_write_undecided",
                                            "Open files with undecided sync IO pattern");
SizeHistogramMetric clientReadSize("/client/read/size", "Histogram of read sizes");
// Includes the barrier wait, so a high value does not by itself mean slow storage; the same holds
// for the write and sync histograms.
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
