/*
 * Defines the metadata cache's process-wide metrics as namespace-scope objects, constructed from
 * top to bottom during static initialization. The gauges stand for a current level and the
 * counters for events since the start or last reset.
 */
#include "client/mdcache/metadata_cache_metrics.h"

namespace norvane {

GaugeMetricWithStats lowlevelMetadataCacheSize("/lowlevel/metadata_cache/size",
                                               "Number of cached stats");
// ENOENT answers are split by their source: this counter covers those derived from cached
// dentries, the next one those repeated from a cached response.
CounterMetric lowlevelMetadataCacheEnoentDentries(
    "/lowlevel/metadata_cache/enoent_dentries",
    "Number of times the metadata cache returned an ENOENT based on the cached dentries.");
CounterMetric lowlevelMetadataCacheEnoentCachedResponse(
    "/lowlevel/metadata_cache/enoent_cached_response",
    "Number of times the metadata cache returned an ENOENT based on the cached response.");
CounterMetric lowlevelMetadataCacheMtimeInvalidatesDentries(
    "/lowlevel/metadata_cache/mtime_invalidates_dentries",
    "Number of times a mtime update invalidated the cached dentries");
CounterMetric lowlevelMetadataCacheCtimeInvalidatesStat(
    "/lowlevel/metadata_cache/ctime_invalidates_stat",
    "Number of times a ctime update invalidated the cached stat");
CounterMetric lowlevelMetadataCacheCtimeInvalidatesDentries(
    "/lowlevel/metadata_cache/ctime_invalidates_dentries",
    "Number of times a ctime update invalidated the cached dentires");
GaugeMetric lowlevelMetadataCachePinnedEntries("/lowlevel/metadata_cache/pinned_entries",
                                               "Number of pinned entries");

}  // namespace norvane
