// The switches and metrics of a volume's metadata layer (its metadata operations and metadata
// cache) that the cache itself does not define: the cache's own constants and metrics are in
// client/mdcache/metadata_cache_constants.h and client/mdcache/metadata_cache_metrics.h, the
// feature flag "deprioritize-readdir" in client/util/feature_flag.h. All are process-wide,
// registered at load time and shared by the volumes.

#ifndef NORVANE_VOLUME_METADATA_LAYER_METRICS_H_
#define NORVANE_VOLUME_METADATA_LAYER_METRICS_H_

#include "client/base/global_constant.h"

namespace norvane {

class CounterMetric;
class GaugeMetric;
class LatencyHistogramMetric;

// "disable-readdir-prefetch": no chunk of directory entries is prefetched.
extern GlobalConstant<bool> disableReaddirPrefetch;

// "/lowlevel/lookup_table_size": exported for compatibility; always 0.
extern GaugeMetric lowlevelLookupTableSize;
// Durations of the metadata service requests of reading and of modifying operations.
extern LatencyHistogramMetric lowlevelMetadataReadLatency;
extern LatencyHistogramMetric lowlevelMetadataWriteLatency;
// Reading operations (cached or not), those answered from the cache, and modifying operations.
extern CounterMetric metadataLowlevelLookups;
extern CounterMetric metadataLowlevelCachedLookups;
extern CounterMetric metadataLowlevelUpdates;
// Why an open kept the page cache.
extern CounterMetric lowlevelPageCacheKeepByPolicy;
extern CounterMetric lowlevelPageCacheKeepByMountTime;
extern CounterMetric lowlevelPageCacheKeepByOpenTime;
// Readdir served from cached entries or sent to the metadata service.
extern CounterMetric lowlevelMetadataReaddirCacheHit;
extern CounterMetric lowlevelMetadataReaddirCacheMiss;
// Readdir prefetch: in flight (+1 sent, -1 done), skipped (only grows), sent, already cached.
extern GaugeMetric lowlevelMetadataReaddirPrefetchInFlight;
extern GaugeMetric lowlevelMetadataReaddirPrefetchSkipped;
extern CounterMetric lowlevelMetadataReaddirPrefetch;
extern CounterMetric lowlevelMetadataReaddirPrefetchCached;
// getacl answered from the cache or sent to the metadata service.
extern CounterMetric lowlevelMetadataGetaclCacheHit;
extern CounterMetric lowlevelMetadataGetaclCacheMiss;

}  // namespace norvane

#endif  // NORVANE_VOLUME_METADATA_LAYER_METRICS_H_
