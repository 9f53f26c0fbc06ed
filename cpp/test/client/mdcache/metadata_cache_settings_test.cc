// The cache's constants and metrics are registered under the names operators use.

#include <string>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/mdcache/metadata_cache_constants.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "client/metrics/metric_registry.h"

namespace norvane {
namespace {

TEST(MetadataCacheSettingsTest, ConstantsAreRegisteredWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* default_text;
  };
  // Defaults are compared as text, so switches read "0" or "1" and the delimiter appears as its
  // character code: 35 is '#', which the typed check after the loop confirms.
  const Case cases[] = {
      {"disable-lookup-cache", "0"},
      {"disable-dentry-cache", "0"},
      {"file-version-delimiter", "35"},
      {"improved-interhost-consistency", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GlobalConstantInterface* found = nullptr;
    // The registered constants form a plain list, so each name is searched from the start.
    for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
      if (constant->GetName() == c.name) {
        found = constant;
      }
    }
    // Stops the test before a null pointer is used; the trace set above tells which name was not
    // registered.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetDefaultAsString(), c.default_text);
  }
  EXPECT_EQ(fileVersionDelimiter.GetDefault(), '#');
}

TEST(MetadataCacheSettingsTest, MetricsAreRegisteredWithTheirDescriptions) {
  struct Case {
    const char* name;
    const char* description;
  };
  // Names and descriptions are matched letter for letter, spelling included, so a changed text in
  // the metric's definition has to be changed here as well.
  const Case cases[] = {
      {"/lowlevel/metadata_cache/size", "Number of cached stats"},
      {"/lowlevel/metadata_cache/enoent_dentries",
       "Number of times the metadata cache returned an ENOENT based on the cached dentries."},
      {"/lowlevel/metadata_cache/enoent_cached_response",
       "Number of times the metadata cache returned an ENOENT based on the cached response."},
      {"/lowlevel/metadata_cache/mtime_invalidates_dentries",
       "Number of times a mtime update invalidated the cached dentries"},
      {"/lowlevel/metadata_cache/ctime_invalidates_stat",
       "Number of times a ctime update invalidated the cached stat"},
      {"/lowlevel/metadata_cache/ctime_invalidates_dentries",
       "Number of times a ctime update invalidated the cached dentires"},
      {"/lowlevel/metadata_cache/pinned_entries", "Number of pinned entries"},
  };
  // One snapshot serves all cases, since only the registration matters and not the values.
  const MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = metrics.find(c.name);
    // Must be an ASSERT, because the iterator is dereferenced right after it.
    ASSERT_NE(it, metrics.end());
    EXPECT_EQ(it->second->description(), c.description);
  }
}

}  // namespace
}  // namespace norvane
