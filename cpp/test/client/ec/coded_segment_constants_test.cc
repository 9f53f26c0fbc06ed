/*
 * Checks the erasure-coding settings and metrics as a user of the registry meets them: by string
 * name, with values as text. The first two tests look a constant up by name, write text to it and
 * read the result back through the registry or the typed object. The constants are state shared by
 * the whole process, so a test that changes one sets it back at its end. The last test compares
 * metric names with their descriptions.
 */
#include "client/ec/coded_segment_constants.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "testing/registry_checks.h"

namespace norvane {
namespace {

using testing::ExpectConstantDefaults;
using testing::ExpectMetricDescriptions;
using testing::FindGlobalConstant;

// Every erasure-coding key, with its default as text, reached by name through the registry.
TEST(CodedSegmentConstantsTest, EveryKeyIsRegisteredWithItsDefaultAndCanBeSetByName) {
  ASSERT_TRUE(ecEnableFastOverwrites.Get());  // links the constants
  // Defaults are compared as text, so each is spelled the way the constant prints it: 0.5 is
  // "0.500000" and a flag that is on is "1".
  const std::vector<std::pair<std::string, std::string>> keys = {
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
  ExpectConstantDefaults(keys);
  GlobalConstantInterface* coding_rows = FindGlobalConstant("threads.coding_rows");
  ASSERT_NE(coding_rows, nullptr);
  // Written through the registry pointer and read through the typed object: seeing 3 there shows
  // that both reach the same constant.
  ASSERT_TRUE(coding_rows->SetFromString("3"));
  EXPECT_EQ(threadsCodingRows.Get(), 3);
  // 64 is the default from the table above.
  ASSERT_TRUE(coding_rows->SetFromString("64"));
  GlobalConstantInterface* cache_usage = FindGlobalConstant("ec_adaptive_writeback_at_cache_usage");
  ASSERT_NE(cache_usage, nullptr);
  // Text that is not a number is refused and leaves the old value. 0.5 has an exact binary form,
  // so comparing with EXPECT_EQ is sound.
  EXPECT_FALSE(cache_usage->SetFromString("half"));
  EXPECT_EQ(ecAdaptiveWritebackAtCacheUsage.Get(), 0.5);
}

// The write-back's idle times are the period of each open coded segment's timer: an option
// file or the registry that asks for 0 (or less) seconds is refused, and the value stays.
TEST(CodedSegmentConstantsTest, TheWriteBackIdleTimesStartAtOneSecond) {
  for (const char* key :
       {"ec_max_idle_secs_before_writeback", "ec_min_idle_secs_before_writeback"}) {
    SCOPED_TRACE(key);
    GlobalConstantInterface* constant = FindGlobalConstant(key);
    ASSERT_NE(constant, nullptr);
    // Saved as text because the two keys differ: 30 for the first, 1 for the second by default.
    const std::string before = constant->GetValueAsString();
    for (const char* refused : {"0", "-1"}) {
      EXPECT_FALSE(constant->SetFromString(refused)) << refused;
      EXPECT_EQ(constant->GetValueAsString(), before);
    }
    // 1 is the smallest accepted value, right above the refused 0.
    EXPECT_TRUE(constant->SetFromString("1"));
    EXPECT_EQ(constant->GetValueAsString(), "1");
    ASSERT_TRUE(constant->SetFromString(before));
  }
}

TEST(CodedSegmentConstantsTest, MetricsCarryTheirNamesAndDescriptions) {
  ASSERT_EQ(clientErasureCodingRecoveredObjects.name(), "/client/erasure_coding/recovered_objects");
  // Descriptions are matched word for word, so rewording one means changing it here too.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/client/erasure_coding/recovered_objects", "Number of objects that could were recovered"},
      {"/client/erasure_coding/consistency_checks/skip_too_large",
       "Number of consistency checks failed to repair a segment."},
      {"/client/erasure_coding/async_flush_and_commit",
       "Number of async triggers to flush and commit a a coding row"},
      {"/client/erasure_coding/encode_and_writeback_latency_histo",
       "Time spent in EncodeAndWriteback per Coding Row"},
  };
  ExpectMetricDescriptions(expected);
}

}  // namespace
}  // namespace norvane
