/*
 * Checks how the pattern detector configuration is read from a JSON file and shown on a status
 * page. Most tests write a file, point the global path setting at it, load it and compare the
 * result and the log lines. Configurations are compared in their JSON form, and the default in
 * that form is also the base for edited files. A file that cannot be opened, parsed or translated
 * yields the complete default and an error line. The log capture has to exist before the load, or
 * the lines are missed.
 */
#include "client/readahead/pattern_detector_ng_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using json = nlohmann::json;

class PatternDetectorNgConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("pattern_detector_ng_config_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The setting is global and outlives the fixture, so it must not keep pointing into the
    // directory removed next.
    patternDetectorNgJsonPath.Set("");
    std::filesystem::remove_all(dir_);
  }

  // Also activates the file as the configuration, and returns its path because the expected log
  // texts contain it.
  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "config.json").string();
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before anything loads it.
    std::ofstream(path) << text;
    patternDetectorNgJsonPath.Set(path);
    return path;
  }

  static json DefaultJson() {
    return PatternDetectorNgConfigToJson(GetDefaultPatternDetectorNgConfig());
  }

  std::filesystem::path dir_;
};

TEST_F(PatternDetectorNgConfigTest, EmptyPathGivesTheDefaultSilently) {
  testing::LoggedMessages logged;
  const PatternDetectorNgConfig config = LoadPatternDetectorNgConfig();
  EXPECT_EQ(PatternDetectorNgConfigToJson(config), DefaultJson());
  EXPECT_TRUE(logged.Get().empty());
}

TEST_F(PatternDetectorNgConfigTest, MissingFileGivesTheDefaultAndOneErrorLine) {
  const std::string path = (dir_ / "missing.json").string();
  patternDetectorNgJsonPath.Set(path);
  testing::LoggedMessages logged;
  EXPECT_EQ(PatternDetectorNgConfigToJson(LoadPatternDetectorNgConfig()), DefaultJson());
  // Comparing the whole vector makes an additional line fail too; the leading E is the level.
  EXPECT_EQ(logged.GetWithLevels(),
            std::vector<std::string>{"E Failed to open pattern detector configuration at '" + path +
                                     "'. Please check the file path. Using default configuration "
                                     "now."});
}

TEST_F(PatternDetectorNgConfigTest, UnparsableFileGivesTheDefault) {
  // The text ends after the colon, so the parser meets the end of input where a value is due.
  const std::string path = Write("{ \"max_streams_per_user\": ");
  testing::LoggedMessages logged;
  EXPECT_EQ(PatternDetectorNgConfigToJson(LoadPatternDetectorNgConfig()), DefaultJson());
  ASSERT_EQ(logged.Get().size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix check. The
  // parser's own message follows and is not compared.
  EXPECT_EQ(logged.Get()[0].rfind("Failed to parse json pattern detector configuration at '" +
                                      path + "': ",
                                  0),
            0u);
}

TEST_F(PatternDetectorNgConfigTest, ValuesAreCheckedWhenTheFileIsLoaded) {
  struct Case {
    const char* name;
    std::function<void(json*)> edit;
    // Empty: accepted; else a text the error line holds.
    std::string error;
  };
  // The explicit json& return type matters: a deduced type would be a copy, and the edits would be
  // lost.
  auto stream = [](json* j) -> json& { return (*j)["read_stream"]; };
  // The percentage range includes both ends, 0 and 100. The JSON library converts a boolean to a
  // 32-bit number but refuses it for its native 64-bit integer type, hence the two different
  // outcomes for `true`. Exponents are powers of two, so a block size exponent of 0 means one-byte
  // blocks and is valid, while 40 asks for 2^40 blocks. Rule regions count from 0, so with 3
  // region sizes region 3 is already one too far.
  const std::vector<Case> cases = {
      {"threshold 101", [](json* j) { (*j)["write_sync_interleave_threshold_percent"] = 101; },
       "config.write_sync_interleave_threshold_percent >= 0 && "
       "config.write_sync_interleave_threshold_percent <= 100 has failed: "},
      {"threshold -1", [](json* j) { (*j)["write_sync_interleave_threshold_percent"] = -1; },
       "config.write_sync_interleave_threshold_percent >= 0"},
      {"threshold 0", [](json* j) { (*j)["write_sync_interleave_threshold_percent"] = 0; }, ""},
      {"threshold 100", [](json* j) { (*j)["write_sync_interleave_threshold_percent"] = 100; },
       ""},
      {"boolean for a 32-bit member", [](json* j) { (*j)["max_streams_per_user"] = true; }, ""},
      {"boolean for a 64-bit member", [&](json* j) { stream(j)["window_size"] = true; },
       "type must be number, but is boolean"},
      {"ring nr_blocks_exponent 0",
       [&](json* j) { stream(j)["history_tracker"]["rings"][0]["nr_blocks_exponent"] = 0; },
       "config.nr_blocks_exponent > 0 has failed: "},
      {"ring block_size_exponent 0",
       [&](json* j) { stream(j)["history_tracker"]["rings"][0]["block_size_exponent"] = 0; }, ""},
      {"ring too large for memory",
       [&](json* j) { stream(j)["history_tracker"]["rings"][0]["nr_blocks_exponent"] = 40; },
       "history_tracker"},
      {"ring span beyond 64 bits",
       [&](json* j) {
         // 2^2 blocks of 2^62 bytes span 2^64 bytes, one more than the largest unsigned 64-bit
         // value.
         stream(j)["history_tracker"]["rings"][0] = {{"nr_blocks_exponent", 2},
                                                     {"block_size_exponent", 62}};
       },
       "history_tracker ring"},
      {"rings not from coarse to fine",
       [&](json* j) {
         // The first ring has 64 KiB blocks and spans 4 MiB; the second has 1 MiB blocks and spans
         // 16 MiB, so the order is reversed.
         stream(j)["history_tracker"]["rings"] = {
             {{"nr_blocks_exponent", 6}, {"block_size_exponent", 16}},
             {{"nr_blocks_exponent", 4}, {"block_size_exponent", 20}}};
       },
       "ordered from biggest to smallest"},
      {"ratio limit 0", [&](json* j) { stream(j)["prefetch_to_access_ratio_limit"] = 0; },
       "config.prefetch_to_access_ratio_limit > 0.0 has failed: "},
      {"ratio limit 0.01", [&](json* j) { stream(j)["prefetch_to_access_ratio_limit"] = 0.01; },
       ""},
      {"comparator equal",
       [&](json* j) {
         stream(j)["pattern_detection_rules"]["rules"][0]["percent_comparator"] = "equal";
       },
       "percent_comparator needs to be either 'greater' or 'less', not 'equal'."},
      {"no region sizes",
       [&](json* j) { stream(j)["pattern_detection_rules"]["region_sizes"] = json::array(); },
       "region_sizes must hold 1 to 8 sizes, not 0"},
      {"nine region sizes",
       [&](json* j) {
         // Parentheses give nine equal elements, one above the limit; braces would give a list of
         // two numbers.
         stream(j)["pattern_detection_rules"]["region_sizes"] =
             std::vector<int64_t>(9, 4194304);
       },
       "region_sizes must hold 1 to 8 sizes, not 9"},
      {"rule beyond the regions",
       [&](json* j) { stream(j)["pattern_detection_rules"]["rules"][0]["region"] = 3; },
       "rule 'long_running_sequential' uses region 3 of 3 region_sizes"},
      {"key without _ms",
       [&](json* j) {
         // The same setting under a name without the unit is no substitute. A missing key is an
         // error and is not filled from the default.
         stream(j)["prefetch_interval"] = 100;
         stream(j).erase("prefetch_interval_ms");
       },
       "key 'prefetch_interval_ms' not found"},
      {"named stream without stream_config", [](json* j) { (*j)["read_stream"] = "fast"; },
       "key 'stream_config' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the default, so no edit carries over to the next one.
    json j = DefaultJson();
    c.edit(&j);
    const std::string path = Write(j.dump());
    testing::LoggedMessages logged;
    const json loaded = PatternDetectorNgConfigToJson(LoadPatternDetectorNgConfig());
    const std::vector<std::string> lines = logged.Get();
    // Ends the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    if (c.error.empty()) {
      EXPECT_EQ(lines.back(),
                "Pattern Detector uses custom configuration from json file '" + path + "'.");
    } else {
      // One bad value rejects the whole file; the valid values around it are not kept.
      EXPECT_EQ(loaded, DefaultJson());
      const std::string prefix =
          "Failed to translate parsed json to pattern detector configuration at '" + path + "': ";
      EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
      EXPECT_NE(lines.back().find(c.error), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find(". Using default configuration now."), std::string::npos);
    }
  }
}

TEST_F(PatternDetectorNgConfigTest, NamedStreamsAndPatternTexts) {
  json j = DefaultJson();
  // This copy has to be taken before read_stream is replaced by the name "fast" below.
  json fast = j["read_stream"];
  fast["window_size"] = 1048576.9;  // truncated toward zero
  fast["default_pattern"] = "Sequentially";
  // A stream given as a string is looked up by that name in stream_config, while write_stream
  // stays an inline object.
  j["stream_config"] = {{"fast", fast}};
  j["read_stream"] = "fast";
  Write(j.dump());
  const PatternDetectorNgConfig config = LoadPatternDetectorNgConfig();
  EXPECT_EQ(config.read_stream.window_size, 1048576);
  // An unknown pattern text does not reject the file; it is read as Undecided.
  EXPECT_EQ(config.read_stream.default_pattern, AccessPattern::Undecided);
  EXPECT_EQ(config.write_stream.window_size, 8388608);
  EXPECT_EQ(AccessPatternToJsonText(static_cast<AccessPattern>(7)), "Undecided");
}

TEST_F(PatternDetectorNgConfigTest, StatusPageShowsTheDefaultsUnderMsKeys) {
  PatternDetectorConfigStatusPage* page = GetPatternDetectorConfigStatusPage();
  EXPECT_EQ(page->GetUri(), "/pattern_detector_config");
  EXPECT_TRUE(page->IsHidden());
  EXPECT_EQ(page->GetContentType(""), StatusPageContentType::JSON);
  const json shown = json::parse(page->GenerateJson(""));
  EXPECT_EQ(shown, DefaultJson());
  // `shown` is const, and operator[] on a const object requires the key to exist, so absence is
  // tested with contains() below.
  EXPECT_EQ(shown["read_stream"]["drop_stream_after_ms"], 10000);
  EXPECT_EQ(shown["read_stream"]["prefetcher"]["moving_average_latency_items"], 30);
  EXPECT_EQ(shown["read_stream"]["pattern_detection_rules"]["rules"][5]["name"],
            "last_1M_probably_sequential");
  EXPECT_FALSE(shown.contains("stream_config"));
}

}  // namespace
}  // namespace norvane
