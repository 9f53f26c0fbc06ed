#include "client/file/file_constants.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/metrics/metric_registry.h"
#include "client/readahead/readahead_constants.h"

namespace norvane {
namespace {

GlobalConstantInterface* FindConstant(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == name) return constant;
  }
  return nullptr;
}

// Every key that the file layer reads, with its default as text; the read-ahead keys are the
// detector's own objects, reached through the same registry.
TEST(FileConstantsTest, EveryKeyIsRegisteredWithItsDefaultAndCanBeSetByName) {
  ASSERT_EQ(numberOfSequentialWindows.Get(), 3);  // links the detector's constants
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"update_open_file_size_grace_ms", "1000"},
      {"update_open_file_size_after_stats", "5"},
      {"update_open_file_size_interval_ms", "500"},
      {"prefetch_on_preopen", "10"},
      {"prefetch_size_on_preopen", "83886080"},
      {"threads.segments", "10"},
      {"threads.segments_async", "10"},
      {"file.cached_layout_ttl_ms", "10000"},
      {"disable_ec_initial_prefetch", "0"},
      {"max_open_coding_rows_per_segment", "5"},
      {"sequential_window_size", "5"},
      {"seqiential_window_force_pattern", "0"},
      {"number_of_sequential_windows", "3"},
      {"sequential_window_consider_fetched_late_ms", "150"},
      {"enable_fix_graceful_closed_on_open", "1"},
      {"enable_ec_consistency_check_on_open", "0"},
      {"enable_ec_consistency_check_of_sparse_files", "0"},
      {"enable_ec_consistency_check_on_first_access", "0"},
      {"enable_ec_repair_inconsistent_stripes", "0"},
      {"ec.release_unused_lease_after_s", "60"},
      {"threads.ec_stripes", "8"},
      {"threads.ec_async_stripes", "8"},
      {"17582_install_timestamp_s", "1602115200"},
      {"object_level_ec", "0"},
      {"threads.coding_rows", "64"},
      {"ec_max_idle_secs_before_writeback", "30"},
      {"ec_min_idle_secs_before_writeback", "1"},
      {"ec_adaptive_writeback_at_cache_usage", "0.500000"},
      {"ec_enable_fast_overwrites", "1"},
  };
  for (const auto& [name, value] : keys) {
    GlobalConstantInterface* constant = FindConstant(name);
    ASSERT_NE(constant, nullptr) << name;
    EXPECT_EQ(constant->GetDefaultAsString(), value) << name;
    EXPECT_TRUE(constant->IsDefault()) << name;
  }
  GlobalConstantInterface* after_stats = FindConstant("update_open_file_size_after_stats");
  ASSERT_TRUE(after_stats->SetFromString("0"));
  EXPECT_EQ(updateOpenFileSizeAfterStats.Get(), 0);
  ASSERT_TRUE(after_stats->SetFromString("5"));
  EXPECT_FALSE(FindConstant("prefetch_size_on_preopen")->SetFromString("lots"));
  EXPECT_EQ(prefetchSizeOnPreopen.Get(), 83886080);
}

TEST(FileConstantsTest, MetricsCarryTheirNamesAndDescriptions) {
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/client/locks/lost_locks", "Number of times IO was declined due to a lost lock"},
      {"/client/locks/setlock_latency", "Histogram of times a renew lock RPC took"},
      {"/client/locks/nr_of_lock_retries",
       "Number of retry attemps by the client in order to get a lock the application waits for"},
      {"/client/erasure_coding/recovered_objects", "Number of objects that could were recovered"},
      {"/client/erasure_coding/consistency_checks/skip_too_large",
       "Number of consistency checks failed to repair a segment."},
      {"/client/erasure_coding/async_flush_and_commit",
       "Number of async triggers to flush and commit a a coding row"},
      {"/files/current_open_files", "Number of files open."},
      {"/file/current_open_file_io", "Number of FileIOs currently open."},
      {"/client/sync/latency", "Sync latency (including barrier wait) histogram"},
      // Registered by the read-ahead detectors, not a second time.
      {"/client/file/current_sequential", "Open files with sequential IO pattern"},
  };
  for (const auto& [name, description] : expected) {
    auto it = metrics.find(name);
    ASSERT_NE(it, metrics.end()) << name;
    EXPECT_EQ(it->second->description(), description) << name;
  }
}

}  // namespace
}  // namespace norvane
