/*
 * Pins the file layer's tunable constants and metrics by their registered text, so a changed key,
 * default or description fails here. The constants test compares the defaults first and only then
 * sets values by name, reading them back through the typed objects. Those objects are shared by
 * the whole process, so a value set here has to be put back before the test ends.
 */
#include "client/file/file_constants.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/readahead/readahead_constants.h"
#include "testing/registry_checks.h"

namespace norvane {
namespace {

using testing::ExpectConstantDefaults;
using testing::ExpectMetricDescriptions;
using testing::FindGlobalConstant;

// Every key that the file layer reads, with its default as text; the read-ahead keys are the
// detector's own objects, reached through the same registry.
TEST(FileConstantsTest, EveryKeyIsRegisteredWithItsDefaultAndCanBeSetByName) {
  // A linker may leave out an object file of a static library that nothing refers to, and the
  // constants it registers at startup would then be missing from the lookups below.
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
  };
  ExpectConstantDefaults(keys);
  GlobalConstantInterface* after_stats = FindGlobalConstant("update_open_file_size_after_stats");
  // Stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(after_stats, nullptr);
  // 0 differs from the default 5, so reading 0 from the object shows that the name leads to that
  // same constant.
  ASSERT_TRUE(after_stats->SetFromString("0"));
  EXPECT_EQ(updateOpenFileSizeAfterStats.Get(), 0);
  // Restores the default; otherwise a repeated run in this process would fail the comparison
  // above.
  ASSERT_TRUE(after_stats->SetFromString("5"));
  // Text that is not a number must be refused and leave the previous value in place.
  EXPECT_FALSE(FindGlobalConstant("prefetch_size_on_preopen")->SetFromString("lots"));
  EXPECT_EQ(prefetchSizeOnPreopen.Get(), 83886080);
}

TEST(FileConstantsTest, MetricsCarryTheirNamesAndDescriptions) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/client/locks/lost_locks", "Number of times IO was declined due to a lost lock"},
      {"/client/locks/setlock_latency", "Histogram of times a renew lock RPC took"},
      {"/client/locks/nr_of_lock_retries",
       "Number of retry attemps by the client in order to get a lock the application waits for"},
      {"/files/current_open_files", "Number of files open."},
      {"/file/current_open_file_io", "Number of FileIOs currently open."},
      {"/client/sync/latency", "Sync latency (including barrier wait) histogram"},
      // Registered by the read-ahead detectors, not a second time.
      {"/client/file/current_sequential", "Open files with sequential IO pattern"},
  };
  ExpectMetricDescriptions(expected);
}

}  // namespace
}  // namespace norvane
