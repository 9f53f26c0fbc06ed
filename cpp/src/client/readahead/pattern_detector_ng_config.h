// The process-wide configuration of the stream-based read-ahead detector (PatternDetectorNg): its
// stream tunables, history rings, initial patterns and pattern-detection rules. It is read once
// per process from the JSON file named by "pattern_detector_ng_json_path", or is the built-in
// default when the key is empty or the file is unusable (one Error line names the path and the
// reason). The page "/pattern_detector_config" shows the effective configuration as JSON in the
// file's own format.
//
// Thread-safety: the function-static objects are built once under the runtime's thread-safe
// static initialisation; afterwards they are read-only and shared without locking.

#ifndef NORVANE_READAHEAD_PATTERN_DETECTOR_NG_CONFIG_H_
#define NORVANE_READAHEAD_PATTERN_DETECTOR_NG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/base/format.h"
#include "client/base/global_constant.h"
#include "client/status/status_server_page.h"

namespace norvane {

extern GlobalConstant<std::string> patternDetectorNgJsonPath;

// At most this many region sizes; the stream analysis keeps one percent per region.
inline constexpr size_t kMaxRegions = 8;

// "greater": the measured value (first operand) is greater than the configured one; "less":
// smaller. An unset comparator is false in a boolean context.
template <typename T>
class RuleComparator {
 public:
  enum class Kind { kNone, kGreater, kLess };
  RuleComparator() = default;
  explicit RuleComparator(Kind kind) : kind_(kind) {}
  bool operator()(T measured, T configured) const {
    return kind_ == Kind::kGreater ? measured > configured
           : kind_ == Kind::kLess  ? measured < configured
                                   : false;
  }
  explicit operator bool() const { return kind_ != Kind::kNone; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_ = Kind::kNone;
};

struct HistoryTrackerConfig {
  int32_t nr_blocks_exponent = 10;
  int32_t block_size_exponent = 15;
};

struct InitialPatternRange {
  int64_t offset = 0;
  int64_t length = 0;
  AccessPattern pattern = AccessPattern::Random;
};

struct PatternDetectionRule {
  std::string name;
  // Index into region_sizes.
  int32_t region = 0;
  int32_t percent = 0;
  RuleComparator<int32_t> percent_comparator;
  int64_t size_tracked = 0;
  RuleComparator<int64_t> size_tracked_comparator;
  AccessPattern pattern = AccessPattern::Random;
};

struct StreamConfig {
  int64_t window_size = 8388608;
  std::chrono::milliseconds prefetch_interval{100};
  std::chrono::milliseconds prefetch_interval_high_frequency{10};
  int64_t moving_average_latency_items = 30;
  int64_t rate_calculation_used_history_size = 16777216;
  std::chrono::milliseconds drop_stream_after{10000};
  std::chrono::milliseconds prefetch_target_cache_duration{500};
  double prefetch_to_access_ratio_limit = 0.5;
  std::chrono::milliseconds max_prefetch_latency{300};
  AccessPattern default_pattern = AccessPattern::Random;
  struct {
    // Coarsest (largest blocks) first.
    std::vector<HistoryTrackerConfig> rings;
  } history_tracker;
  std::vector<InitialPatternRange> range_to_initial_pattern;
  struct {
    std::vector<int64_t> region_sizes;
    std::vector<PatternDetectionRule> rules;
  } pattern_detection_rules;
};

struct PatternDetectorNgConfig {
  int32_t max_streams_per_user = 3;
  int32_t write_sync_interleave_history_items = 30;
  int32_t write_sync_interleave_nr_items_undecided = 5;
  int32_t write_sync_interleave_threshold_percent = 60;
  bool ignore_artificial_user_id = false;
  StreamConfig read_stream;
  StreamConfig write_stream;
};

// The configuration loaded once per process (LoadPatternDetectorNgConfig on the first call).
const PatternDetectorNgConfig& GetPatternDetectorNgConfig();
// Reads the configured file; the default when the path is empty or the file is unusable.
PatternDetectorNgConfig LoadPatternDetectorNgConfig();
const PatternDetectorNgConfig& GetDefaultPatternDetectorNgConfig();
const StreamConfig& GetDefaultStreamConfig();

// The file format. Reading throws (nlohmann's errors for missing keys and wrong kinds,
// NorvaneException for failed checks, std::runtime_error for bad comparator texts); writing
// never fails.
PatternDetectorNgConfig PatternDetectorNgConfigFromJson(const nlohmann::json& json);
nlohmann::json PatternDetectorNgConfigToJson(const PatternDetectorNgConfig& config);
StreamConfig StreamConfigFromJson(const nlohmann::json& json);
nlohmann::json StreamConfigToJson(const StreamConfig& config);
// A name that is no pattern, or a value that is no string, reads as Undecided.
AccessPattern AccessPatternFromJson(const nlohmann::json& json);
// Values outside 0..3 are written as "Undecided".
std::string AccessPatternToJsonText(AccessPattern pattern);

// "/pattern_detector_config": the effective configuration as JSON, hidden from the menu.
class PatternDetectorConfigStatusPage : public StatusServerPage {
 public:
  PatternDetectorConfigStatusPage();
  ~PatternDetectorConfigStatusPage() override;
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  std::string GenerateJson(const std::string& sub_path) const override;
  bool IsHidden() const override;
};

PatternDetectorConfigStatusPage* GetPatternDetectorConfigStatusPage();

}  // namespace norvane

#endif  // NORVANE_READAHEAD_PATTERN_DETECTOR_NG_CONFIG_H_
