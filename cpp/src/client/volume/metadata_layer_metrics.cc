/*
 * Defines the single process-wide instance of each switch and metric that the header declares
 * extern. Nothing here updates them; the code doing the metadata work does so through the header.
 * Initialization within this file runs from top to bottom, but its order relative to other source
 * files is unspecified, so a static initializer elsewhere must not rely on these objects. The
 * quoted names identify the metrics independently of the C++ variable names.
 */
#include "client/volume/metadata_layer_metrics.h"

#include "client/metrics/metric.h"

namespace norvane {
namespace {

// Builds three limits that rise with severity. A value of 6000000000, for example, is above the
// info and warning limits but below the error limit. Every call allocates new limit objects, so
// the read and write histograms share none.
MetricNoteFilters MetadataLatencyNotes() {
  return {new MetricUpperLimit(kLogInfo, 1000000000), new MetricUpperLimit(kLogWarning, 5000000000),
          new MetricUpperLimit(kLogError, 30000000000)};
}

}  // namespace

// The default of false leaves prefetching on; the switch has to be set to turn it off.
GlobalConstant<bool> disableReaddirPrefetch("disable-readdir-prefetch", false,
                                            "Flag to disable readdir prefetch entirely");

GaugeMetric lowlevelLookupTableSize("/lowlevel/lookup_table_size",
                                    "Number of cached inode mappings");
LatencyHistogramMetric lowlevelMetadataReadLatency("/lowlevel/metadata/read/latency",
                                                   "Histogram of metadata read completion times",
                                                   MetadataLatencyNotes());
LatencyHistogramMetric lowlevelMetadataWriteLatency("/lowlevel/metadata/write/latency",
                                                    "Histogram of metadata write completion times",
                                                    MetadataLatencyNotes());
// Includes the cached lookups, so the hit rate is cached_lookups divided by this count: 80 cached
// out of 100 is 80 percent. The readdir and getacl pairs below count hits and misses separately,
// so there the total is the sum of both.
CounterMetric metadataLowlevelLookups("/metadata/lowlevel/lookups",
                                      "Number of metadata lookups (including cached)");
CounterMetric metadataLowlevelCachedLookups("/metadata/lowlevel/cached_lookups",
                                            "Number of metadata lookups served from cache");
CounterMetric metadataLowlevelUpdates("/metadata/lowlevel/updates", "Number of metadata updates");
CounterMetric lowlevelPageCacheKeepByPolicy(
    "/lowlevel/page_cache/keep_by_policy",
    "Number of file opens that kept page cache due to IOPolicy");
CounterMetric lowlevelPageCacheKeepByMountTime(
    "/lowlevel/page_cache/keep_by_mount_time",
    "Number of file opens that kept page cache due to mount time");
CounterMetric lowlevelPageCacheKeepByOpenTime(
    "/lowlevel/page_cache/keep_by_open_time",
    "Number of file opens that kept page cache due to time of last open");
CounterMetric lowlevelMetadataReaddirCacheHit("/lowlevel/metadata/readdir_cache_hit",
                                              "Number of cache hits of readdir requests");
CounterMetric lowlevelMetadataReaddirCacheMiss("/lowlevel/metadata/readdir_cache_miss",
                                               "Number of cache misses of readdir requests");
// A gauge rather than a counter because the value has to fall again as prefetches finish.
GaugeMetric lowlevelMetadataReaddirPrefetchInFlight(
    "/lowlevel/metadata/readdir_prefetch_in_flight",
    "Number of readdir prefetch operations in flight");
GaugeMetric lowlevelMetadataReaddirPrefetchSkipped(
    "/lowlevel/metadata/readdir_prefetch_skipped",
    "Number of readdir prefetch operations that were skipped");
CounterMetric lowlevelMetadataReaddirPrefetch("/lowlevel/metadata/readdir_prefetch",
                                              "Number of times a readdir chunk was prefetched");
CounterMetric lowlevelMetadataReaddirPrefetchCached(
    "/lowlevel/metadata/readdir_prefetch_cached",
    "Number of times a prefetched readdir chunk was already in cache");
CounterMetric lowlevelMetadataGetaclCacheHit("/lowlevel/metadata/getacl/cache_hit",
                                             "Number of getacl calls that hit the cache");
CounterMetric lowlevelMetadataGetaclCacheMiss(
    "/lowlevel/metadata/getacl/cache_miss",
    "Number of getacl calls that missed cache and had to initiate a RPC to theMetadata Service.");

}  // namespace norvane
