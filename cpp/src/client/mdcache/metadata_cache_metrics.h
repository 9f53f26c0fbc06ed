// The metrics of the metadata cache, process-wide and shared by the caches of all volumes,
// defined once here for the cache and its entries. They are registered while the library loads.

#ifndef NORVANE_MDCACHE_METADATA_CACHE_METRICS_H_
#define NORVANE_MDCACHE_METADATA_CACHE_METRICS_H_

#include "client/metrics/metric.h"

namespace norvane {

// "/lowlevel/metadata_cache/size": entries of all caches.
extern GaugeMetricWithStats lowlevelMetadataCacheSize;
// "/lowlevel/metadata_cache/enoent_dentries"
extern CounterMetric lowlevelMetadataCacheEnoentDentries;
// "/lowlevel/metadata_cache/enoent_cached_response"
extern CounterMetric lowlevelMetadataCacheEnoentCachedResponse;
// "/lowlevel/metadata_cache/mtime_invalidates_dentries"
extern CounterMetric lowlevelMetadataCacheMtimeInvalidatesDentries;
// "/lowlevel/metadata_cache/ctime_invalidates_stat"
extern CounterMetric lowlevelMetadataCacheCtimeInvalidatesStat;
// "/lowlevel/metadata_cache/ctime_invalidates_dentries"
extern CounterMetric lowlevelMetadataCacheCtimeInvalidatesDentries;
// "/lowlevel/metadata_cache/pinned_entries": entries that link to a newer version.
extern GaugeMetric lowlevelMetadataCachePinnedEntries;

}  // namespace norvane

#endif  // NORVANE_MDCACHE_METADATA_CACHE_METRICS_H_
