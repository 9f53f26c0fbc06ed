/*
 * Defines the metrics that the cache and its storage access paths update, each under a fixed path
 * with a description. Counters accumulate events or bytes, gauges hold a current level, and
 * histograms collect latencies or sizes. Some metrics also take a list that pairs log levels with
 * thresholds, which are plain counts for counters and gauges and nanoseconds for latencies. There
 * is no logic here: what a number means depends on the places that update it, so related metrics
 * are comparable only while those places stay in step.
 */
#include "client/cache/settings/cache_metrics.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "client/log/logging.h"

namespace norvane {

// Measures bytes, whereas clientCacheFastRead and clientCacheFastReadFallback further down count
// attempts and failures.
CounterMetric clientCacheFastReadBytes("/client/cache/fast_read_bytes",
                                       "Number of bytes read from storage devices by fast reads");
CounterMetric clientStorageUnalignedWrite("/client/storage/unaligned_write",
                                          "Number of unaligned write operations");
// Adjacent string literals are joined without a separator, so the space that ends each piece keeps
// the words apart; the same holds for the other split descriptions. With a threshold of 0, the
// idle level 0 is not above it, while a single blocked operation is.
GaugeMetricWithStats clientCacheBlockedWaitingForSameBlockDirectIo(
    "/client/cache/blocked_waiting_for_same_block_direct_io",
    "Number of IO operations that are currently blocked waiting for a concurrent direct read/write "
    "on same block",
    NotesAbove({{kLogInfo, 0}}));
CounterMetric clientCacheAsyncWrites("/client/cache/async_writes", "Number of async. write-backs");
// Counts the writes that had to wait, not the write-backs themselves, which clientCacheAsyncWrites
// counts.
CounterMetric clientCacheBlockedWaitingForAsyncWrite(
    "/client/cache/blocked_waiting_for_async_write",
    "Number of times a write had to wait for an async. write");
CounterMetric clientCacheOffloadedCrc("/client/cache/offloaded_crc",
                                      "Number of crcs that were computed with workers");
// As a gauge this has to go down again when an object leaves the cache, or it drifts upwards. The
// running total over time is clientCacheCachedAsFullObject; clientCacheCurrentBlockedObjectsCached
// and clientCacheCachedAsBlocks form the same pair for blocks.
GaugeMetric clientCacheCurrentFullObjectsCached("/client/cache/current_full_objects_cached",
                                                "Number of objects cached as full objects");
GaugeMetric clientCacheCurrentBlockedObjectsCached("/client/cache/current_blocked_objects_cached",
                                                   "Number of objects cached as blocks");
CounterMetric clientCacheConcurrentModificationErrors(
    "/client/cache/concurrent_modification_errors",
    "Number of times the data service rejected a non-block-aligned write due to concurrent "
    "modification by another client",
    NotesAbove({{kLogInfo, 0}}));
// Going by the descriptions, this counts the rejections the client dealt with, out of those in
// clientCacheConcurrentModificationErrors: 5 rejections and 4 handled leave 1 that was not.
CounterMetric clientCacheHandledConcurrentModificationErrors(
    "/client/cache/handled_concurrent_modification_errors",
    "Number of times the client handled a non-block-aligned write that was rejected by the data "
    "service due to concurrent modification by another client",
    NotesAbove({{kLogInfo, 0}}));
CounterMetric clientCachePrefetchedButUnusedObjects(
    "/client/cache/prefetched_but_unused_objects",
    "Number of prefetched objects, which were not used", NotesAbove({{kLogInfo, 0}}));
// The thresholds are 1 ms, 100 ms and 1 s in nanoseconds, far below those of the storage
// latencies, because a cached read needs no device access. It is also the one latency histogram
// here that passes its own bucket bounds.
LatencyHistogramMetric clientCacheCacheReadLatency(
    "/client/cache/cache_read_latency", "Cached read latency in nanoseconds", FineLatencyBounds(),
    NotesAbove({{kLogInfo, 1000000}, {kLogWarning, 100000000}, {kLogError, 1000000000}}));
// Takes its thresholds from SlowOperationNotes() instead of a literal list, so editing the lists
// of the read, deallocate and sync histograms does not move this one.
LatencyHistogramMetric clientStorageWriteLatency("/client/storage/write_latency",
                                                 "OSD write latency histogram",
                                                 SlowOperationNotes());
SizeHistogramMetric clientStorageReadSize("/client/storage/read_size",
                                          "Histogram of data sizes read from OSD");
// The thresholds are 5 s, 30 s and 120 s. A read of 40 s is 40000000000 ns, above the warning
// threshold but below the error one. Such values need a 64-bit type, since 32 signed bits end at
// about 2.1 s in nanoseconds.
LatencyHistogramMetric clientStorageReadLatency(
    "/client/storage/read_latency", "OSD read latency histogram",
    NotesAbove({{kLogInfo, 5000000000}, {kLogWarning, 30000000000}, {kLogError, 120000000000}}));
LatencyHistogramMetric clientCachePagecacheInjectionTime("/client/cache/pagecache_injection_time",
                                                         "Latency of pagecache injection");
SizeHistogramMetric clientStorageWriteSize("/client/storage/write_size",
                                           "Histogram of data sizes written to OSD");
CounterMetric clientStorageBytesWritten("/client/storage/bytes_written",
                                        "Bytes written to Storage Devices");
CounterMetric clientStorageWriteOperations("/client/storage/write_operations",
                                           "Write operations to Storage Devices");
CounterMetric clientStorageBytesRead("/client/storage/bytes_read",
                                     "Bytes read from Storage Devices");
CounterMetric clientStorageReadOperations("/client/storage/read_operations",
                                          "Read operation from Storage Devices");
// Counts occurrences; the bytes loaded for such cycles in erasure-coded files are in
// clientErasureCodingRmwPreloadedBytes.
CounterMetric clientStorageReadModifyWrite(
    "/client/storage/read_modify_write",
    "Number of times data needed to be read in order to execute a write");
// Leaves prefetch reads out, so it can stay flat while clientStorageReadOperations rises.
CounterMetric clientStorageReadCacheMisses(
    "/client/storage/read_cache_misses",
    "Read operations (not prefetch) that trigger reads from Storage Devices");
CounterMetric clientStorageWriteWithSync("/client/storage/write_with_sync",
                                         "Number of block writes on storage server");
// Repeats the literal thresholds of clientStorageReadLatency and clientStorageSyncLatency. The
// three lists are independent, so a common change has to be made in each of them.
LatencyHistogramMetric clientStorageDeallocateLatency(
    "/client/storage/deallocate_latency", "OSD deallocate latency histogram",
    NotesAbove({{kLogInfo, 5000000000}, {kLogWarning, 30000000000}, {kLogError, 120000000000}}));
// The level to hold against the option "cache-max-dirty-objects", whose default is 600.
GaugeMetricWithStats clientCacheCurrentDirtyObjects("/client/cache/current_dirty_objects",
                                                    "Number of dirty objects");
// Writes in progress are normal under load, so a nonzero level is paired with debug and not with
// info; clientCachePrefetchesInFlight does the same.
GaugeMetricWithStats clientCacheWritesInProgress("/client/cache/writes_in_progress",
                                                 "Number of writes in progress",
                                                 NotesAbove({{kLogDebug, 0}}));
// The last argument names the qualifier that splits the count, so slow requests can be told apart
// by RPC target. The number of separate counts grows with the number of distinct targets.
DynamicQualifiedCounterMetric clientSlowIoObserved(
    "/client/slow_io_observed", "Number of times a client observed slow IO requests", "rpc-target");
CounterMetric clientStorageReadFromOsdFullObject("/client/storage/read_from_osd_full_object",
                                                 "Number of object reads on storage server");
// Together with clientStorageReadFromOsdFullObject this splits object reads by the form in which
// the data was fetched.
CounterMetric clientStorageReadFromOsdBlocks("/client/storage/read_from_osd_blocks",
                                             "Number of block reads on storage server");
CounterMetric clientStorageFullObjectReadGaps(
    "/client/storage/full_object_read_gaps",
    "Number of times a full object was read while some data was already present");
// An error counted here may still be cured by reading again, hence info;
// clientCacheReadCrcErrorsFatal counts those that were not resolved and is paired with warning.
CounterMetric clientCacheReadCrcErrors("/client/cache/read_crc_errors",
                                       "Number of read crc errors, potentially solved by re-read",
                                       NotesAbove({{kLogInfo, 0}}));
CounterMetric clientCacheReadCrcErrorsFatal("/client/cache/read_crc_errors_fatal",
                                            "Number of read crc errors that could not be resolved",
                                            NotesAbove({{kLogWarning, 0}}));
CounterMetric clientErasureCodingRmwPreloadedBytes(
    "/client/erasure_coding/rmw_preloaded_bytes",
    "Total preloaded bytes required for Read-Modify-Write cycles");
CounterMetric clientErasureCodingRecoveryPreloadedBytes(
    "/client/erasure_coding/recovery_preloaded_bytes",
    "Total preloaded bytes required for Recovery operations");
CounterMetric clientCacheObjectsPrefetched("/client/cache/objects_prefetched",
                                           "Number of objects prefetched into the cache");
GaugeMetric clientCachePrefetchesInFlight(
    "/client/cache/prefetches_in_flight",
    "Number of prefetch reads in flight to the storage service.", NotesAbove({{kLogDebug, 0}}));
CounterMetric clientCachePartiallyReadFullObjects(
    "/client/cache/partially_read_full_objects",
    "Number of full cached objects that have been read partially");
// One of three views of the same wait: this counts how often it happened,
// clientCacheBlockedWaitingForMemoryTime records how long it took, and
// clientCacheCurrentBlockedWaitingForMemory shows how many allocations are waiting now.
CounterMetric clientCacheBlockedWaitingForMemory(
    "/client/cache/blocked_waiting_for_memory",
    "Number of times an object allocation had to wait for memory to become available",
    NotesAbove({{kLogInfo, 0}}));
// The thresholds are 2 s, 15 s and 60 s.
LatencyHistogramMetric clientCacheBlockedWaitingForMemoryTime(
    "/client/cache/blocked_waiting_for_memory_time",
    "Histogram of times an IO calls were blocked waiting for memory",
    NotesAbove({{kLogInfo, 2000000000}, {kLogWarning, 15000000000}, {kLogError, 60000000000}}));
GaugeMetric clientCacheCurrentBlockedWaitingForMemory(
    "/client/cache/current_blocked_waiting_for_memory",
    "Number object allocations waiting for memory to become available",
    NotesAbove({{kLogInfo, 0}}));
// The capacity to compare with clientCacheCurrentCacheSizeBytes, as both are in bytes: 750 cached
// out of 1000 is 75 percent full. clientCacheCurrentCacheSizeObjects counts objects and cannot be
// set against it.
GaugeMetric clientCacheMaxCacheSizeBytes("/client/cache/max_cache_size_bytes",
                                         "Maximum number of bytes available for caching");
GaugeMetricWithStats clientCacheCurrentCacheSizeBytes("/client/cache/current_cache_size_bytes",
                                                      "Number of bytes currently cached");
GaugeMetricWithStats clientCacheCurrentActiveCaches("/client/cache/current_active_caches",
                                                    "Number of currently active caches");
SizeHistogramMetric clientCacheAllocationSize("/client/cache/allocation_size", "");
CounterMetric clientCacheReadOperations("/client/cache/read_operations",
                                        "Number of read operations");
CounterMetric clientCachePrefetchOperations("/client/cache/prefetch_operations",
                                            "Number of prefetch operations");
CounterMetric clientCacheReadOperationsDirect("/client/cache/read_operations_direct",
                                              "Number of O_DIRECT read operations");
// A running total of bytes despite "operations" in its name. Divided by clientCacheReadOperations
// it gives the mean read size: 1048576 bytes over 256 reads is 4096 bytes each.
CounterMetric clientCacheReadOperationsBytes("/client/cache/read_operations_bytes",
                                             "Number of bytes read");
CounterMetric clientCacheWriteOperations("/client/cache/write_operations",
                                         "Number of total write operations");
CounterMetric clientCacheWriteOperationsBytes("/client/cache/write_operations_bytes",
                                              "Number of bytes written");
CounterMetric clientCacheWriteOperationsSync("/client/cache/write_operations_sync",
                                             "Number of synchronous write operations");
// Can differ from clientCacheWriteOperationsSync in either direction, because
// CacheConfiguration::UseSyncWrites may make an unrequested write synchronous or, under
// DISABLE_ALWAYS, drop a request.
CounterMetric clientCacheWriteOperationsSyncEffective(
    "/client/cache/write_operations_sync_effective",
    "Number of effective synchronous write operations");
CounterMetric clientCacheWriteOperationsDirect("/client/cache/write_operations_direct",
                                               "Number of total O_DIRECT write operations");
CounterMetric clientCacheTruncateOperations("/client/cache/truncate_operations",
                                            "Number of truncate operations");
CounterMetric clientCacheSyncOperations("/client/cache/sync_operations",
                                        "Number of sync operations");
// Counts syncs at the storage side, while clientCacheSyncOperations counts those that arrive at
// the cache; the two need not match.
CounterMetric clientStorageSyncOperations("/client/storage/sync_operations",
                                          "Number of sync operations sent to disk");
CounterMetric clientCacheFlushOperations("/client/cache/flush_operations",
                                         "Number of flush operations");
CounterMetric clientCacheReorderedTruncateOperations("/client/cache/reordered_truncate_operations",
                                                     "Number of reordered truncate operations");
CounterMetric clientCacheReplayedTruncateOperations("/client/cache/replayed_truncate_operations",
                                                    "Number of replayed truncate operations");
CounterMetric clientCacheEncryptedWriteTruncate("/client/cache/encrypted_write_truncate",
                                                "Number piggy-backed truncate on writes");
CounterMetric clientCacheUnalignedDirectWrite("/client/cache/unaligned_direct_write",
                                              "Number of unaligned O_DIRECT write operations");
// Covers the unaligned direct writes that append and cost a second round trip, a narrower case
// than clientCacheUnalignedDirectWrite.
CounterMetric clientCacheUnalignedDirectAppends(
    "/client/cache/unaligned_direct_appends",
    "Number of unaligned O_DIRECT append writes requiring two RPC round-trips)");
CounterMetric clientCacheUnalignedDirectRead("/client/cache/unaligned_direct_read",
                                             "Number of unaligned O_DIRECT read operations");
CounterMetric clientCacheEvictObject("/client/cache/evict_object", "Number of object evictions");
// Paired with warning, unlike the other eviction counters: a search that finds no candidate means
// that eviction could not free memory.
CounterMetric clientCacheEvictNothingFound(
    "/client/cache/evict_nothing_found",
    "Number of object evictions that did not find an object to evict",
    NotesAbove({{kLogWarning, 0}}));
// A dirty object has to be written back before its memory can be reused, which makes these
// evictions the costly ones.
CounterMetric clientCacheEvictDirtyObject("/client/cache/evict_dirty_object",
                                          "Number of object dirty evictions (require write-back)");
CounterMetric clientCacheEvictUnusedObject("/client/cache/evict_unused_object",
                                           "Number of unused object evictions");
CounterMetric clientCacheEvictFullyReadObject("/client/cache/evict_fully_read_object",
                                              "Number of object evictions of fully read objects");
// The thresholds are 0.5 s, 10 s and 60 s, tighter at the low end than those of
// clientCacheBlockedWaitingForMemoryTime: a delay of 12 s is past the warning threshold here but
// only past the info threshold there.
LatencyHistogramMetric clientCacheEvictForObjectAllocation(
    "/client/cache/evict_for_object_allocation", "Delay observed in object allocation",
    NotesAbove({{kLogInfo, 500000000}, {kLogWarning, 10000000000}, {kLogError, 60000000000}}));
CounterMetric clientCacheEvictChoseDirtyObject("/client/cache/evict_chose_dirty_object",
                                               "Number of evicts that chose a dirty object");
CounterMetric clientCacheEvictChoseCleanObject("/client/cache/evict_chose_clean_object",
                                               "Number of evicts that chose a clean object");
// Names the reason for the choice, whereas clientCacheEvictChoseDirtyObject and
// clientCacheEvictChoseCleanObject name the state of the chosen object.
CounterMetric clientCacheEvictChosePrefetchedDiscardedObject(
    "/client/cache/evict_chose_prefetched_discarded_object",
    "Number of evicts that chose an object that was prefetched and then later discarded as the "
    "read stream moved forward.");
CounterMetric clientCacheNotifyCloseSent("/client/cache/notify_close_sent",
                                         "Number of time a notify close RPC was sent");
// Compare with clientCacheNotifyCloseSent for the failure rate; files whose policy leaves
// notify_dataservice_on_close off are not expected to add to either.
CounterMetric clientCacheNotifyCloseFailed("/client/cache/notify_close_failed",
                                           "Number of times a notify close RPC failed");
CounterMetric clientCacheAllocationWait(
    "/client/cache/allocation_wait",
    "Number of times an object allocation had to wait because it could not evict any objects",
    NotesAbove({{kLogInfo, 0}}));
CounterMetric clientCacheCachedAsFullObject("/client/cache/cached_as_full_object",
                                            "Number of objects cached as full objects");
CounterMetric clientCacheCachedAsBlocks("/client/cache/cached_as_blocks",
                                        "Number of objects cached as blocks");
GaugeMetric clientCacheCurrentCacheSizeObjects("/client/cache/current_cache_size_objects",
                                               "Number of objects currently cached");
// An object modified in the meantime holds newer data, so giving up its eviction is harmless and
// is paired with info.
CounterMetric clientCacheEvictionFailed(
    "/client/cache/eviction_failed", "Number of times eviction failed because object was modified",
    NotesAbove({{kLogInfo, 0}}));
// Paired with warning because a dirty object holds data not yet written back, so dropping it loses
// that data.
CounterMetric clientCacheDroppedDataDueToCloseError(
    "/client/cache/dropped_data_due_to_close_error",
    "Number of dirty objects that had to be dropped due to errors", NotesAbove({{kLogWarning, 0}}));
CounterMetric clientUnalignedDirectOpRejected("/client/unaligned_direct_op_rejected",
                                              "Number of unaligned direct IO operations (O_DIRECT)",
                                              NotesAbove({{kLogInfo, 0}}));
// Presumed, not proven: according to CacheConfiguration, a sync of a stripe not written since an
// open that asked for direct I/O is taken as a migration, so another program with that pattern can
// be counted too.
CounterMetric clientQemuMigrationSync("/client/qemu_migration_sync",
                                      "Number of times a QEMU live-migration was presumed");
// Concerns a size learned from elsewhere while the object at the old end of file still held
// unwritten data.
CounterMetric clientCacheUpdateFilesizeWithDirtyEof(
    "/client/cache/update_filesize_with_dirty_eof",
    "Number of times a new file size was discovered while the old EOF object was dirty");
CounterMetric clientCacheFastRead("/client/cache/fast_read",
                                  "Number of times a client attempted a fast read");
// Subtract this from clientCacheFastRead to get the successful fast reads: 200 attempts with 30
// fallbacks leave 170.
CounterMetric clientCacheFastReadFallback("/client/cache/fast_read_fallback",
                                          "Number of times a client failed a fast read");
// The thresholds are again 5 s, 30 s and 120 s.
LatencyHistogramMetric clientStorageSyncLatency(
    "/client/storage/sync_latency", "OSD sync latency histogram",
    NotesAbove({{kLogInfo, 5000000000}, {kLogWarning, 30000000000}, {kLogError, 120000000000}}));
// An object already cached in one form can meet I/O that suits the other. This and
// clientCacheBlockedObjectInsteadOfFull count the two directions of that mismatch, so high values
// mean that the form chosen first often does not fit later access.
CounterMetric clientCacheFullObjectInsteadOfBlocked(
    "/client/cache/full_object_instead_of_blocked",
    "Number of times a CachedFullObject was cached but IO suggested to cache in blocks");
CounterMetric clientCacheBlockedObjectInsteadOfFull(
    "/client/cache/blocked_object_instead_of_full",
    "Number of times a CachedBlockedObject was cached but IO suggested to cache a full object");

}  // namespace norvane
