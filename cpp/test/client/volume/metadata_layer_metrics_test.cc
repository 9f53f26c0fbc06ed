// The metadata layer's switches and metrics are registered once, under their names, with their
// defaults, together with those the metadata cache defines.

#include "client/volume/metadata_layer_metrics.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/mdcache/metadata_cache_constants.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/options/global_constant_lookup.h"
#include "client/util/feature_flag.h"

namespace norvane {
namespace {

// Checks what the process holds under well-known names, so both tests depend on nothing in the
// same process having changed a default or a metric first. The first reads the switches through
// their own objects and the constants through lookup by name, and also proves that one switch is
// not among the constants. The second looks names up in the shared metric registry, then feeds
// samples to the write latency and reads its notes back.
TEST(MetadataLayerMetricsTest, TheFiveConstantsAreOptionsWithTheirDefaults) {
  // Referenced so that the cache's definitions are part of the program.
  EXPECT_FALSE(disableLookupCache.Get());
  EXPECT_FALSE(disableReaddirPrefetch.Get());
  struct Case {
    const char* name;
    const char* default_value;
  };
  // Defaults are compared as text, so a switch that is off shows as "0" and one that is on as "1".
  for (const Case& c : {Case{"disable-readdir-prefetch", "0"}, Case{"disable-lookup-cache", "0"},
                        Case{"disable-dentry-cache", "0"}, Case{"file-version-delimiter", "35"},
                        Case{"improved-interhost-consistency", "1"}}) {
    EXPECT_EQ(GetGlobalConstantDefaultValue(c.name), c.default_value) << c.name;
  }
  // A feature flag, not a constant.
  bool is_constant = false;
  // Walks the whole list and keeps a hit once found, so the name fails the test wherever it
  // stands.
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    is_constant |= constant->GetName() == "deprioritize-readdir";
  }
  EXPECT_FALSE(is_constant);
  EXPECT_FALSE(features::deprioritize_readdir.IsEnabled());
}

TEST(MetadataLayerMetricsTest, MetricsAreRegisteredUnderTheirNames) {
  // Both sides read the same metric, so no particular size is expected; what counts is the
  // reference to its definition.
  EXPECT_EQ(lowlevelMetadataCacheSize.Get(), lowlevelMetadataCacheSize.Get());
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  for (const char* name : {"/lowlevel/lookup_table_size",
                           "/lowlevel/metadata/read/latency",
                           "/lowlevel/metadata/write/latency",
                           "/metadata/lowlevel/lookups",
                           "/metadata/lowlevel/cached_lookups",
                           "/metadata/lowlevel/updates",
                           "/lowlevel/page_cache/keep_by_policy",
                           "/lowlevel/page_cache/keep_by_mount_time",
                           "/lowlevel/page_cache/keep_by_open_time",
                           "/lowlevel/metadata/readdir_cache_hit",
                           "/lowlevel/metadata/readdir_cache_miss",
                           "/lowlevel/metadata/readdir_prefetch_in_flight",
                           "/lowlevel/metadata/readdir_prefetch_skipped",
                           "/lowlevel/metadata/readdir_prefetch",
                           "/lowlevel/metadata/readdir_prefetch_cached",
                           "/lowlevel/metadata/getacl/cache_hit",
                           "/lowlevel/metadata/getacl/cache_miss",
                           "/lowlevel/metadata_cache/size",
                           "/lowlevel/metadata_cache/enoent_dentries",
                           "/lowlevel/metadata_cache/enoent_cached_response",
                           "/lowlevel/metadata_cache/mtime_invalidates_dentries",
                           "/lowlevel/metadata_cache/ctime_invalidates_stat",
                           "/lowlevel/metadata_cache/ctime_invalidates_dentries",
                           "/lowlevel/metadata_cache/pinned_entries"}) {
    EXPECT_NE(metrics.find(name), metrics.end()) << name;
  }
  // Holds as long as nothing earlier in this process has moved the metric away from zero.
  EXPECT_EQ(lowlevelLookupTableSize.Get(), 0);
  // Notes above 1 s (Info), 5 s (Warning) and 30 s (Error).
  auto levels_for = [](int64_t latency_ns) {
    lowlevelMetadataWriteLatency.Add(latency_ns, 1);
    std::set<int32_t> levels;
    for (const MetricNote& note : lowlevelMetadataWriteLatency.GetNotes()) {
      if (note.first >= 0) levels.insert(note.first);
    }
    // Must mirror the Add above, or the sample stays in the process-wide metric for the next
    // reader.
    lowlevelMetadataWriteLatency.Remove(latency_ns, 1);
    return levels;
  };
  EXPECT_TRUE(levels_for(100).empty());
  // 600000000000 ns are 600 s, beyond all three thresholds, so the three levels appear together;
  // 100 ns reach none of them.
  EXPECT_EQ(levels_for(600000000000), (std::set<int32_t>{kLogInfo, kLogWarning, kLogError}));
}

}  // namespace
}  // namespace norvane
