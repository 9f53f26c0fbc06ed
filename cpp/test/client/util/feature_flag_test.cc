/*
 * Checks how feature flags are looked up, switched by token and registered, and which log line
 * each switch writes. Flags and the log hook are shared by the whole process, so the fixture saves
 * the flag states, installs the hook and drains it around each of its tests. A test then changes
 * flags and compares both the resulting state and the lines captured since the last drain. Name
 * collisions end the process, so they are provoked in death-test children.
 */
#include "client/util/feature_flag.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/log/logging.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Keeps the messages of the Info lines that the flag operations write.
class CapturingHook : public LogHook {
 public:
  // Cuts the prefix so that tests compare bare messages: for a line ending in " ] Feature x
  // enabled." the text from three characters past the match is kept. A line without the separator
  // is kept whole.
  void AddLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message follows the prefix's closing " ] ".
    const size_t end_of_prefix = line.find(" ] ");
    lines_.push_back(end_of_prefix == std::string::npos ? line : line.substr(end_of_prefix + 3));
  }

  // Clears the whole buffer, including lines it filters out, so each call reports only what was
  // logged since the previous one.
  std::vector<std::string> TakeFeatureLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> feature_lines;
    for (const auto& line : lines_) {
      if (line.starts_with("Feature ")) feature_lines.push_back(line);
    }
    lines_.clear();
    return feature_lines;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

CapturingHook* Hook() {
  static auto* hook = new CapturingHook();  // a log hook lives for the rest of the process
  return hook;
}

// DefaultsAfterLoad compares this list with the full registry, so a flag added to the library must
// be added here too. The order is free because the matchers ignore it.
const std::vector<std::string> kSystemFlags = {
    "hierarchical_volumes",   "tenant_hierarchy",       "streaming_volume_list",
    "deprioritize-readdir",   "pattern_detector_ng",    "encryption_piggyback_truncate_on_write",
    "oft-job-id-aggregation", "maintenanceInteractive", "new_net_client",
    "negotiate_encryption",
};

// Flags are process-wide: every test puts them back as they were.
class FeatureFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : FeatureFlag::GetAllFeatureNames()) {
      saved_[name] = FeatureFlag::IsEnabled(name);
    }
    // Drained after the hook is set, so that lines captured before the test body cannot reach its
    // expectations.
    GetLogging().SetLogHook(Hook());
    Hook()->TakeFeatureLines();
  }

  // Restoring writes log lines of its own, as enabling logs even without a change; the last drain
  // drops them.
  void TearDown() override {
    for (const auto& [name, enabled] : saved_) {
      if (enabled) {
        FeatureFlag::ApplyFeature(name);
      } else {
        FeatureFlag::DisableFeature(name);
      }
    }
    Hook()->TakeFeatureLines();
  }

 private:
  std::map<std::string, bool> saved_;
};

// Holds in any test order only because TearDown restores the flags that other tests switch.
TEST_F(FeatureFlagTest, DefaultsAfterLoad) {
  EXPECT_THAT(
      FeatureFlag::GetEnabledFeatures(),
      UnorderedElementsAre("streaming_volume_list", "encryption_piggyback_truncate_on_write",
                           "negotiate_encryption"));
  EXPECT_THAT(FeatureFlag::GetAllFeatureNames(), UnorderedElementsAreArray(kSystemFlags));
  EXPECT_TRUE(features::streaming_volume_list.IsEnabled());
  EXPECT_FALSE(features::new_net_client.IsEnabled());
  EXPECT_EQ(features::deprioritize_readdir.GetName(), "deprioritize-readdir");
  EXPECT_EQ(features::maintenance_interactive.GetName(), "maintenanceInteractive");
}

TEST_F(FeatureFlagTest, EnablingAnEnabledFlagLogsAgain) {
  EXPECT_TRUE(FeatureFlag::ApplyFeature("streaming_volume_list"));
  EXPECT_TRUE(features::streaming_volume_list.IsEnabled());
  EXPECT_THAT(Hook()->TakeFeatureLines(), ElementsAre("Feature streaming_volume_list enabled."));
}

TEST_F(FeatureFlagTest, EnablingADisabledFlag) {
  EXPECT_TRUE(FeatureFlag::ApplyFeature("pattern_detector_ng"));
  EXPECT_TRUE(features::pattern_detector_ng.IsEnabled());
  EXPECT_TRUE(FeatureFlag::IsEnabled("pattern_detector_ng"));
  EXPECT_THAT(FeatureFlag::GetEnabledFeatures(), Contains("pattern_detector_ng"));
  EXPECT_THAT(Hook()->TakeFeatureLines(), ElementsAre("Feature pattern_detector_ng enabled."));
}

TEST_F(FeatureFlagTest, DisablingAnEnabledFlagLogs) {
  // The "no" prefix turns the token into a request to disable the flag named by the rest, here
  // streaming_volume_list.
  EXPECT_TRUE(FeatureFlag::ApplyFeature("nostreaming_volume_list"));
  EXPECT_FALSE(features::streaming_volume_list.IsEnabled());
  EXPECT_THAT(Hook()->TakeFeatureLines(), ElementsAre("Feature streaming_volume_list disabled."));
}

TEST_F(FeatureFlagTest, DisablingADisabledFlagSucceedsSilently) {
  // The result tells whether the token named a flag, not whether anything changed. Unlike
  // enabling, disabling logs only on a real change.
  EXPECT_TRUE(FeatureFlag::ApplyFeature("nonew_net_client"));
  EXPECT_FALSE(features::new_net_client.IsEnabled());
  EXPECT_THAT(Hook()->TakeFeatureLines(), IsEmpty());
}

TEST_F(FeatureFlagTest, TokensThatNameNoFlagAreRefused) {
  const std::vector<std::string> enabled_before = FeatureFlag::GetEnabledFeatures();
  // Both "" and "no" leave an empty name, and "nono" leaves "no", which is no flag either. The
  // last two tokens show that case and trailing spaces count.
  for (const std::string token : {"", "no", "all", "unknown_flag", "nounknown_flag", "nono",
                                  "Streaming_volume_list", "streaming_volume_list "}) {
    EXPECT_FALSE(FeatureFlag::ApplyFeature(token)) << '"' << token << '"';
  }
  EXPECT_THAT(FeatureFlag::GetEnabledFeatures(), UnorderedElementsAreArray(enabled_before));
  EXPECT_THAT(Hook()->TakeFeatureLines(), IsEmpty());
}

TEST_F(FeatureFlagTest, DisableFeature) {
  EXPECT_TRUE(FeatureFlag::DisableFeature("negotiate_encryption"));
  EXPECT_FALSE(features::negotiate_encryption.IsEnabled());
  EXPECT_FALSE(FeatureFlag::IsEnabled("negotiate_encryption"));
  // DisableFeature takes the bare name only; the prefix is understood by ApplyFeature, not here.
  EXPECT_FALSE(FeatureFlag::DisableFeature("nonegotiate_encryption"));
  EXPECT_FALSE(FeatureFlag::DisableFeature("unknown_flag"));
  EXPECT_THAT(Hook()->TakeFeatureLines(), ElementsAre("Feature negotiate_encryption disabled."));
}

TEST_F(FeatureFlagTest, EnableAllFeatures) {
  FeatureFlag::EnableAllFeatures();
  EXPECT_THAT(FeatureFlag::GetEnabledFeatures(), UnorderedElementsAreArray(kSystemFlags));
  std::vector<std::string> expected_lines;
  // One line is expected per flag, even for the three that are enabled by default, since enabling
  // does not skip flags already on.
  for (const auto& name : kSystemFlags) expected_lines.push_back("Feature " + name + " enabled.");
  EXPECT_THAT(Hook()->TakeFeatureLines(), UnorderedElementsAreArray(expected_lines));
}

TEST(FeatureFlagStaticTest, UnknownNameIsDisabled) {
  EXPECT_FALSE(FeatureFlag::IsEnabled("unknown_flag"));
  EXPECT_FALSE(FeatureFlag::IsEnabled(""));
}

// A colliding name is a programming error that stops the process while the library loads.
TEST(FeatureFlagDeathTest, CollidingNamesAreFatal) {
  // In this style the child re-executes the test binary, so the built-in flags are registered
  // afresh there before the statement runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FeatureFlag duplicate("new_net_client", true),
               "Assertion has failed registry->find\\(flag_name\\) == registry->end\\(\\): "
               "Feature name new_net_client already taken");
  // As a flag name this would be ambiguous: the same token already means disabling new_net_client.
  EXPECT_DEATH(FeatureFlag negated("nonew_net_client", false),
               "Assertion has failed registry->find\\(flag_name.substr\\( "
               "strlen\\(kDisableFeaturePrefix\\)\\)\\) == registry->end\\(\\): "
               "Feature name nonew_net_client cannot be taken");
  // Both flags are built inside the child, so "x" and "nox" do not enter the parent's registry and
  // can be reused by the next cases.
  EXPECT_DEATH(
      {
        FeatureFlag first("x", false);
        FeatureFlag second("nox", false);
      },
      "Feature name nox cannot be taken");
  // The reverse order needs its own check: when "x" is registered, it is "no" + "x" that must be
  // looked up, not the name with a prefix removed.
  EXPECT_DEATH(
      {
        FeatureFlag first("nox", false);
        FeatureFlag second("x", false);
      },
      "Assertion has failed registry->find\\(std::string\\(kDisableFeaturePrefix\\) \\+ "
      "flag_name\\) == registry->end\\(\\): Feature name x cannot be taken");
  // The differing default does not matter; the name alone decides the collision.
  EXPECT_DEATH(
      {
        FeatureFlag first("x", false);
        FeatureFlag second("x", true);
      },
      "Feature name x already taken");
}

}  // namespace
}  // namespace norvane
