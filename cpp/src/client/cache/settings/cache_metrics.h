// The metrics of the object cache, defined once here for every unit that updates them. They are
// registered while the library loads. Latency histograms count nanoseconds, size histograms
// bytes.

#ifndef NORVANE_CACHE_SETTINGS_CACHE_METRICS_H_
#define NORVANE_CACHE_SETTINGS_CACHE_METRICS_H_

#include "client/metrics/metric.h"

namespace norvane {

// "/client/cache/fast_read_bytes"
extern CounterMetric clientCacheFastReadBytes;
// "/client/storage/unaligned_write"
extern CounterMetric clientStorageUnalignedWrite;
// "/client/cache/blocked_waiting_for_same_block_direct_io"
extern GaugeMetricWithStats clientCacheBlockedWaitingForSameBlockDirectIo;
// "/client/cache/async_writes"
extern CounterMetric clientCacheAsyncWrites;
// "/client/cache/blocked_waiting_for_async_write"
extern CounterMetric clientCacheBlockedWaitingForAsyncWrite;
// "/client/cache/offloaded_crc"
extern CounterMetric clientCacheOffloadedCrc;
// "/client/cache/current_full_objects_cached"
extern GaugeMetric clientCacheCurrentFullObjectsCached;
// "/client/cache/current_blocked_objects_cached"
extern GaugeMetric clientCacheCurrentBlockedObjectsCached;
// "/client/cache/concurrent_modification_errors"
extern CounterMetric clientCacheConcurrentModificationErrors;
// "/client/cache/handled_concurrent_modification_errors"
extern CounterMetric clientCacheHandledConcurrentModificationErrors;
// "/client/cache/prefetched_but_unused_objects"
extern CounterMetric clientCachePrefetchedButUnusedObjects;
// "/client/cache/cache_read_latency"
extern LatencyHistogramMetric clientCacheCacheReadLatency;
// "/client/storage/write_latency"
extern LatencyHistogramMetric clientStorageWriteLatency;
// "/client/storage/read_size"
extern SizeHistogramMetric clientStorageReadSize;
// "/client/storage/read_latency"
extern LatencyHistogramMetric clientStorageReadLatency;
// "/client/cache/pagecache_injection_time"
extern LatencyHistogramMetric clientCachePagecacheInjectionTime;
// "/client/storage/write_size"
extern SizeHistogramMetric clientStorageWriteSize;
// "/client/storage/bytes_written"
extern CounterMetric clientStorageBytesWritten;
// "/client/storage/write_operations"
extern CounterMetric clientStorageWriteOperations;
// "/client/storage/bytes_read"
extern CounterMetric clientStorageBytesRead;
// "/client/storage/read_operations"
extern CounterMetric clientStorageReadOperations;
// "/client/storage/read_modify_write"
extern CounterMetric clientStorageReadModifyWrite;
// "/client/storage/read_cache_misses"
extern CounterMetric clientStorageReadCacheMisses;
// "/client/storage/write_with_sync"
extern CounterMetric clientStorageWriteWithSync;
// "/client/storage/deallocate_latency"
extern LatencyHistogramMetric clientStorageDeallocateLatency;
// "/client/cache/current_dirty_objects"
extern GaugeMetricWithStats clientCacheCurrentDirtyObjects;
// "/client/cache/writes_in_progress"
extern GaugeMetricWithStats clientCacheWritesInProgress;
// "/client/slow_io_observed"
extern DynamicQualifiedCounterMetric clientSlowIoObserved;
// "/client/storage/read_from_osd_full_object"
extern CounterMetric clientStorageReadFromOsdFullObject;
// "/client/storage/read_from_osd_blocks"
extern CounterMetric clientStorageReadFromOsdBlocks;
// "/client/storage/full_object_read_gaps"
extern CounterMetric clientStorageFullObjectReadGaps;
// "/client/cache/read_crc_errors"
extern CounterMetric clientCacheReadCrcErrors;
// "/client/cache/read_crc_errors_fatal"
extern CounterMetric clientCacheReadCrcErrorsFatal;
// "/client/erasure_coding/rmw_preloaded_bytes"
extern CounterMetric clientErasureCodingRmwPreloadedBytes;
// "/client/erasure_coding/recovery_preloaded_bytes"
extern CounterMetric clientErasureCodingRecoveryPreloadedBytes;
// "/client/cache/objects_prefetched"
extern CounterMetric clientCacheObjectsPrefetched;
// "/client/cache/prefetches_in_flight"
extern GaugeMetric clientCachePrefetchesInFlight;
// "/client/cache/partially_read_full_objects"
extern CounterMetric clientCachePartiallyReadFullObjects;
// "/client/cache/blocked_waiting_for_memory"
extern CounterMetric clientCacheBlockedWaitingForMemory;
// "/client/cache/blocked_waiting_for_memory_time"
extern LatencyHistogramMetric clientCacheBlockedWaitingForMemoryTime;
// "/client/cache/current_blocked_waiting_for_memory"
extern GaugeMetric clientCacheCurrentBlockedWaitingForMemory;
// "/client/cache/max_cache_size_bytes"
extern GaugeMetric clientCacheMaxCacheSizeBytes;
// "/client/cache/current_cache_size_bytes"
extern GaugeMetricWithStats clientCacheCurrentCacheSizeBytes;
// "/client/cache/current_active_caches"
extern GaugeMetricWithStats clientCacheCurrentActiveCaches;
// "/client/cache/allocation_size"
extern SizeHistogramMetric clientCacheAllocationSize;
// "/client/cache/read_operations"
extern CounterMetric clientCacheReadOperations;
// "/client/cache/prefetch_operations"
extern CounterMetric clientCachePrefetchOperations;
// "/client/cache/read_operations_direct"
extern CounterMetric clientCacheReadOperationsDirect;
// "/client/cache/read_operations_bytes"
extern CounterMetric clientCacheReadOperationsBytes;
// "/client/cache/write_operations"
extern CounterMetric clientCacheWriteOperations;
// "/client/cache/write_operations_bytes"
extern CounterMetric clientCacheWriteOperationsBytes;
// "/client/cache/write_operations_sync"
extern CounterMetric clientCacheWriteOperationsSync;
// "/client/cache/write_operations_sync_effective"
extern CounterMetric clientCacheWriteOperationsSyncEffective;
// "/client/cache/write_operations_direct"
extern CounterMetric clientCacheWriteOperationsDirect;
// "/client/cache/truncate_operations"
extern CounterMetric clientCacheTruncateOperations;
// "/client/cache/sync_operations"
extern CounterMetric clientCacheSyncOperations;
// "/client/storage/sync_operations"
extern CounterMetric clientStorageSyncOperations;
// "/client/cache/flush_operations"
extern CounterMetric clientCacheFlushOperations;
// "/client/cache/reordered_truncate_operations"
extern CounterMetric clientCacheReorderedTruncateOperations;
// "/client/cache/replayed_truncate_operations"
extern CounterMetric clientCacheReplayedTruncateOperations;
// "/client/cache/encrypted_write_truncate"
extern CounterMetric clientCacheEncryptedWriteTruncate;
// "/client/cache/unaligned_direct_write"
extern CounterMetric clientCacheUnalignedDirectWrite;
// "/client/cache/unaligned_direct_appends"
extern CounterMetric clientCacheUnalignedDirectAppends;
// "/client/cache/unaligned_direct_read"
extern CounterMetric clientCacheUnalignedDirectRead;
// "/client/cache/evict_object"
extern CounterMetric clientCacheEvictObject;
// "/client/cache/evict_nothing_found"
extern CounterMetric clientCacheEvictNothingFound;
// "/client/cache/evict_dirty_object"
extern CounterMetric clientCacheEvictDirtyObject;
// "/client/cache/evict_unused_object"
extern CounterMetric clientCacheEvictUnusedObject;
// "/client/cache/evict_fully_read_object"
extern CounterMetric clientCacheEvictFullyReadObject;
// "/client/cache/evict_for_object_allocation"
extern LatencyHistogramMetric clientCacheEvictForObjectAllocation;
// "/client/cache/evict_chose_dirty_object"
extern CounterMetric clientCacheEvictChoseDirtyObject;
// "/client/cache/evict_chose_clean_object"
extern CounterMetric clientCacheEvictChoseCleanObject;
// "/client/cache/evict_chose_prefetched_discarded_object"
extern CounterMetric clientCacheEvictChosePrefetchedDiscardedObject;
// "/client/cache/notify_close_sent"
extern CounterMetric clientCacheNotifyCloseSent;
// "/client/cache/notify_close_failed"
extern CounterMetric clientCacheNotifyCloseFailed;
// "/client/cache/allocation_wait"
extern CounterMetric clientCacheAllocationWait;
// "/client/cache/cached_as_full_object"
extern CounterMetric clientCacheCachedAsFullObject;
// "/client/cache/cached_as_blocks"
extern CounterMetric clientCacheCachedAsBlocks;
// "/client/cache/current_cache_size_objects"
extern GaugeMetric clientCacheCurrentCacheSizeObjects;
// "/client/cache/eviction_failed"
extern CounterMetric clientCacheEvictionFailed;
// "/client/cache/dropped_data_due_to_close_error"
extern CounterMetric clientCacheDroppedDataDueToCloseError;
// "/client/unaligned_direct_op_rejected"
extern CounterMetric clientUnalignedDirectOpRejected;
// "/client/qemu_migration_sync"
extern CounterMetric clientQemuMigrationSync;
// "/client/cache/update_filesize_with_dirty_eof"
extern CounterMetric clientCacheUpdateFilesizeWithDirtyEof;
// "/client/cache/fast_read"
extern CounterMetric clientCacheFastRead;
// "/client/cache/fast_read_fallback"
extern CounterMetric clientCacheFastReadFallback;
// "/client/storage/sync_latency"
extern LatencyHistogramMetric clientStorageSyncLatency;
// "/client/cache/full_object_instead_of_blocked"
extern CounterMetric clientCacheFullObjectInsteadOfBlocked;
// "/client/cache/blocked_object_instead_of_full"
extern CounterMetric clientCacheBlockedObjectInsteadOfFull;

}  // namespace norvane

#endif  // NORVANE_CACHE_SETTINGS_CACHE_METRICS_H_
