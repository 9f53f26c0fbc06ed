/*
 * Turns a JSON file into the detector's configuration, falls back to built-in values, and shows
 * the configuration in use on a status page. Loading reads and checks the top-level values first,
 * then converts the read and write stream sections and checks the rings, regions and rules of each
 * against one another. A bad value makes a reader throw; the loader catches that, logs it and
 * takes the whole default configuration. The result is built once, on first use, and shared from
 * then on. The FromJson and ToJson functions use the same keys and have to change together.
 */
#include "client/readahead/pattern_detector_ng_config.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "client/base/exceptions.h"
#include "client/log/logging.h"

namespace norvane {

// Read by LoadPatternDetectorNgConfig, which runs once per process, so a value set after the first
// use of the configuration has no effect.
GlobalConstant<std::string> patternDetectorNgJsonPath(
    "pattern_detector_ng_json_path", "", "Path to a json configuration for the pattern detector");

namespace {

using json = nlohmann::json;

// Bounds on the history rings, so that a file cannot make every stream allocate without limit
// or overflow the 64-bit offsets of a ring's span: blocks of all rings of one stream (16 bytes
// each), and the span of one ring.
constexpr int64_t kMaxBlocksPerStream = int64_t{1} << 20;
// Applies to the sum of a ring's two exponents, since 2^a blocks of 2^b bytes span 2^(a+b) bytes.
constexpr int32_t kMaxRingSpanExponent = 56;
// Bounds on what every open file or stream allocates from the file's numbers.
constexpr int64_t kMaxHistoryItems = 65536;
constexpr int32_t kMaxStreamsPerUser = 1024;

// The limit itself is allowed. Lower bounds are not tested here; the callers' values are checked
// to be positive before they arrive.
void CheckAtMost(int64_t value, int64_t limit, const char* name) {
  if (value > limit) {
    throw NorvaneException(std::string(name) + " may be at most " + std::to_string(limit) +
                           ", not " + std::to_string(value));
  }
}

// Throws the JSON library's own type error, so a wrong type found here reaches the loader's
// handler just like an error raised inside the library.
[[noreturn]] void ThrowTypeError(const json& value, const char* expected) {
  throw json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// Fractions are cut off toward zero: 1.9 gives 1 and -1.9 gives -1. An unsigned number above the
// signed 64-bit range keeps its bits and comes out negative, which the positivity checks of the
// callers then see.
int64_t NumberToInt64(const json& value) {
  if (value.is_number_float()) {
    // The range test below is written as a negation so that NaN, for which both comparisons are
    // false, is rejected too. The bounds lie just inside the 64-bit limits of about 9.223e18,
    // which keeps the cast defined.
    const double d = value.get<double>();
    // Truncation toward zero; beyond the 64-bit range there is no value to truncate to.
    if (!(d > -9.2e18 && d < 9.2e18)) {
      throw json::out_of_range::create(406, "number overflow parsing '" + value.dump() + "'",
                                       &value);
    }
    return static_cast<int64_t>(d);
  }
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  return value.get<int64_t>();
}

// A number (or a boolean: true 1, false 0), keeping the low 32 bits.
int32_t ReadInt32(const json& object, const char* key) {
  // A missing key makes at() throw, here and in the other readers, so every key that is read is
  // mandatory.
  const json& value = object.at(key);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) ThrowTypeError(value, "number");
  // Going through unsigned types keeps exactly the low 32 bits, so 4294967301 (2^32 + 5) becomes
  // 5. Range checks in the callers see the narrowed value.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(NumberToInt64(value))));
}

// Unlike ReadInt32 this refuses booleans, because the library does not count them as numbers.
int64_t ReadInt64(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_number()) ThrowTypeError(value, "number");
  return NumberToInt64(value);
}

// Resolution is whole milliseconds: 0.5 is truncated to 0 and then fails the callers' check for a
// positive duration.
std::chrono::milliseconds ReadMs(const json& object, const char* key) {
  return std::chrono::milliseconds(ReadInt64(object, key));
}

// Integers are accepted as well, so a ratio may be written as 2 or 2.0.
double ReadDouble(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_number()) ThrowTypeError(value, "number");
  return value.get<double>();
}

// Strict, in contrast to ReadInt32: the numbers 0 and 1 are not taken as booleans.
bool ReadBool(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_boolean()) ThrowTypeError(value, "boolean");
  return value.get<bool>();
}

std::string ReadString(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_string()) ThrowTypeError(value, "string");
  return value.get<std::string>();
}

// Returns a reference into the parsed document, not a copy, so the document has to outlive the
// loop over the array.
const json& ReadArray(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_array()) ThrowTypeError(value, "array");
  return value;
}

template <typename T>
RuleComparator<T> ReadComparator(const json& object, const char* key) {
  // The match is exact, including case. Any other text stops the load instead of choosing a
  // direction for the rule.
  const std::string text = ReadString(object, key);
  if (text == "greater") return RuleComparator<T>(RuleComparator<T>::Kind::kGreater);
  if (text == "less") return RuleComparator<T>(RuleComparator<T>::Kind::kLess);
  throw std::runtime_error(std::string(key) + " needs to be either 'greater' or 'less', not '" +
                           text + "'.");
}

// Reverse of ReadComparator for its two words. The text "unknown" is for display only;
// ReadComparator would refuse it.
template <typename T>
const char* ComparatorText(const RuleComparator<T>& comparator) {
  switch (comparator.kind()) {
    case RuleComparator<T>::Kind::kGreater:
      return "greater";
    case RuleComparator<T>::Kind::kLess:
      return "less";
    default:
      return "unknown";
  }
}

// Checks only the lower bounds: at least two blocks (exponent 1) of at least one byte (exponent
// 0). CheckStructure relies on both when it adds the exponents and shifts by them, and it sets the
// upper bounds.
HistoryTrackerConfig RingFromJson(const json& object) {
  HistoryTrackerConfig config;
  config.nr_blocks_exponent = ReadInt32(object, "nr_blocks_exponent");
  CHECK_OR_THROW(config.nr_blocks_exponent > 0);
  config.block_size_exponent = ReadInt32(object, "block_size_exponent");
  CHECK_OR_THROW(config.block_size_exponent >= 0);
  return config;
}

InitialPatternRange InitialPatternRangeFromJson(const json& object) {
  InitialPatternRange range;
  range.offset = ReadInt64(object, "offset");
  range.length = ReadInt64(object, "length");
  // The key must be present, but a text that names no pattern is read as Undecided and raises no
  // error.
  range.pattern = AccessPatternFromJson(object.at("pattern"));
  return range;
}

// Checks what can be judged from the rule alone. Whether the region exists depends on
// region_sizes, so that waits for CheckStructure.
PatternDetectionRule RuleFromJson(const json& object) {
  PatternDetectionRule config;
  config.name = ReadString(object, "name");
  config.region = ReadInt32(object, "region");
  config.percent = ReadInt32(object, "percent");
  CHECK_OR_THROW(config.percent >= 0 && config.percent <= 100);
  config.percent_comparator = ReadComparator<int32_t>(object, "percent_comparator");
  config.size_tracked = ReadInt64(object, "size_tracked");
  CHECK_OR_THROW(config.size_tracked > 0);
  config.size_tracked_comparator = ReadComparator<int64_t>(object, "size_tracked_comparator");
  config.pattern = AccessPatternFromJson(object.at("pattern"));
  return config;
}

// What the stream analysis and the progress tracker need of the rings and regions, checked at
// load so that a file cannot make them read out of bounds, allocate without bound or throw on
// the read path.
void CheckStructure(const StreamConfig& config) {
  CheckAtMost(config.moving_average_latency_items, kMaxHistoryItems,
              "moving_average_latency_items");
  // An empty list is refused as well, since no rule could then refer to a valid region.
  const auto& regions = config.pattern_detection_rules.region_sizes;
  if (regions.empty() || regions.size() > kMaxRegions) {
    throw NorvaneException("region_sizes must hold 1 to " + std::to_string(kMaxRegions) +
                           " sizes, not " + std::to_string(regions.size()));
  }
  for (int64_t size : regions) {
    if (size <= 0) {
      throw NorvaneException("region_sizes must be positive, not " + std::to_string(size));
    }
  }
  for (const PatternDetectionRule& rule : config.pattern_detection_rules.rules) {
    // The cast turns a negative region into a very large number, -1 into 4294967295, so this one
    // comparison rejects both ends. With three regions, 0 to 2 pass.
    if (static_cast<uint32_t>(rule.region) >= regions.size()) {
      throw NorvaneException("rule '" + rule.name + "' uses region " +
                             std::to_string(static_cast<uint32_t>(rule.region)) + " of " +
                             std::to_string(regions.size()) + " region_sizes");
    }
  }
  int64_t blocks = 0;
  // Starts at the largest value so that the first ring passes the order check with whatever block
  // size it has.
  int32_t last_block_size_exponent = std::numeric_limits<int32_t>::max();
  for (const HistoryTrackerConfig& ring : config.history_tracker.rings) {
    // The sum is formed in 64 bits because two large 32-bit exponents could overflow. Exponents 10
    // and 15 give 25, a span of 32 MiB, well below the limit.
    if (ring.nr_blocks_exponent + int64_t{ring.block_size_exponent} > kMaxRingSpanExponent) {
      throw NorvaneException("history_tracker ring of 2^" +
                             std::to_string(ring.nr_blocks_exponent) + " blocks of 2^" +
                             std::to_string(ring.block_size_exponent) +
                             " bytes spans more than 2^" + std::to_string(kMaxRingSpanExponent) +
                             " bytes");
    }
    // The span check has to come first: it holds the exponent to at most 56, so the shift is
    // defined. Testing the total after every ring keeps the sum from overflowing, however many
    // rings the file lists.
    blocks += int64_t{1} << ring.nr_blocks_exponent;
    if (blocks > kMaxBlocksPerStream) {
      throw NorvaneException("history_tracker rings hold more than " +
                             std::to_string(kMaxBlocksPerStream) + " blocks");
    }
    // The order is strict, so two rings with equal block sizes are refused too: exponents 20, 15
    // pass, while 15, 15 and 15, 20 do not.
    if (ring.block_size_exponent >= last_block_size_exponent) {
      throw NorvaneException(
          "StreamProgressTracker block sizes have to be ordered from biggest to smallest");
    }
    last_block_size_exponent = ring.block_size_exponent;
  }
}

// A stream section is either written in place or given as a string naming an entry of
// "stream_config", which lets reads and writes share one definition. That table is needed only
// when a name is used, and an unknown name throws.
const json& StreamObject(const json& top, const char* key) {
  const json& value = top.at(key);
  if (value.is_string()) return top.at("stream_config").at(value.get<std::string>());
  return value;
}

// Built in code and not passed through CheckStructure, so whoever changes these values has to keep
// its rules by hand: regions that exist, positive sizes and rings ordered from big to small
// blocks.
StreamConfig MakeDefaultStreamConfig() {
  StreamConfig config;
  // The exponents add up to 25, so the ring spans 33554432 bytes (32 MiB). The three region sizes
  // below, 4 + 4 + 24 MiB, add up to the same number; change them together.
  config.history_tracker.rings = {HistoryTrackerConfig{10, 15}};
  // Both ranges start at offset 0, so the first 5120 bytes lie in both; the shorter range is
  // listed first.
  config.range_to_initial_pattern = {{0, 5120, AccessPattern::Random},
                                     {0, 5242880, AccessPattern::ExpectingSequential}};
  config.pattern_detection_rules.region_sizes = {4194304, 4194304, 25165824};
  using Kind32 = RuleComparator<int32_t>::Kind;
  using Kind64 = RuleComparator<int64_t>::Kind;
  // Fills in "greater" for both comparators, so the entries below differ only in name, region,
  // numbers and pattern.
  auto rule = [](const char* name, int32_t region, int32_t percent, int64_t size_tracked,
                 AccessPattern pattern) {
    return PatternDetectionRule{name,
                                region,
                                percent,
                                RuleComparator<int32_t>(Kind32::kGreater),
                                size_tracked,
                                RuleComparator<int64_t>(Kind64::kGreater),
                                pattern};
  };
  // A region can serve both outcomes at different percentages: region 0 has Sequential at 90 with
  // 4194304 bytes tracked, and ExpectingSequential at 70 with the same size or at 90 with only
  // 1048576.
  config.pattern_detection_rules.rules = {
      rule("long_running_sequential", 2, 60, 20971520, AccessPattern::Sequential),
      rule("last_8M_sequential", 1, 90, 8388608, AccessPattern::Sequential),
      rule("last_4M_sequential", 0, 90, 4194304, AccessPattern::Sequential),
      rule("last_8M_probably_sequential", 1, 60, 8388608, AccessPattern::ExpectingSequential),
      rule("last_4M_probably_sequential", 0, 70, 4194304, AccessPattern::ExpectingSequential),
      rule("last_1M_probably_sequential", 0, 90, 1048576, AccessPattern::ExpectingSequential),
  };
  return config;
}

}  // namespace

// Compares the text with AccessPatternName for each value from 0 to 3, so the names are defined in
// one place. A value that is not a string, or a misspelt name, becomes Undecided and does not fail
// the load.
AccessPattern AccessPatternFromJson(const json& value) {
  if (!value.is_string()) return AccessPattern::Undecided;
  const std::string& text = value.get_ref<const std::string&>();
  // The bound 3 has to match the highest pattern value, here and in AccessPatternToJsonText; a
  // pattern added above it would be read and written as Undecided.
  for (int32_t p = 0; p <= 3; ++p) {
    if (text == AccessPatternName(static_cast<AccessPattern>(p))) {
      return static_cast<AccessPattern>(p);
    }
  }
  return AccessPattern::Undecided;
}

std::string AccessPatternToJsonText(AccessPattern pattern) {
  const int32_t value = static_cast<int32_t>(pattern);
  // Keeps values outside the enum away from AccessPatternName. Reading the text back gives
  // Undecided as well.
  if (value < 0 || value > 3) return "Undecided";
  return AccessPatternName(pattern);
}

// Throws at the first value that is missing, of the wrong type or out of range, so a caller gets
// either a fully checked configuration or none.
StreamConfig StreamConfigFromJson(const json& object) {
  StreamConfig config;
  config.window_size = ReadInt64(object, "window_size");
  CHECK_OR_THROW(config.window_size > 0);
  config.prefetch_interval = ReadMs(object, "prefetch_interval_ms");
  CHECK_OR_THROW(config.prefetch_interval > std::chrono::milliseconds::zero());
  config.prefetch_interval_high_frequency = ReadMs(object, "prefetch_interval_high_frequency_ms");
  CHECK_OR_THROW(config.prefetch_interval_high_frequency > std::chrono::milliseconds::zero());
  // Sits one level deeper than its neighbours, under "prefetcher". Only the lower bound is checked
  // below; CheckStructure applies the upper one.
  config.moving_average_latency_items =
      ReadInt64(object.at("prefetcher"), "moving_average_latency_items");
  CHECK_OR_THROW(config.moving_average_latency_items > 0);
  config.rate_calculation_used_history_size =
      ReadInt64(object, "rate_calculation_used_history_size");
  CHECK_OR_THROW(config.rate_calculation_used_history_size > 0);
  config.drop_stream_after = ReadMs(object, "drop_stream_after_ms");
  CHECK_OR_THROW(config.drop_stream_after > std::chrono::milliseconds::zero());
  config.prefetch_target_cache_duration = ReadMs(object, "prefetch_target_cache_duration_ms");
  CHECK_OR_THROW(config.prefetch_target_cache_duration > std::chrono::milliseconds::zero());
  config.prefetch_to_access_ratio_limit = ReadDouble(object, "prefetch_to_access_ratio_limit");
  // The comparison is false for NaN, so that is rejected along with zero and negative ratios.
  CHECK_OR_THROW(config.prefetch_to_access_ratio_limit > 0.0);
  config.max_prefetch_latency = ReadMs(object, "max_prefetch_latency_ms");
  CHECK_OR_THROW(config.max_prefetch_latency > std::chrono::milliseconds::zero());
  config.default_pattern = AccessPatternFromJson(object.at("default_pattern"));
  // Rings keep the order of the file, which matters because CheckStructure demands descending
  // block sizes and does not sort.
  for (const json& ring : ReadArray(object.at("history_tracker"), "rings")) {
    config.history_tracker.rings.push_back(RingFromJson(ring));
  }
  for (const json& range : ReadArray(object, "range_to_initial_pattern")) {
    config.range_to_initial_pattern.push_back(InitialPatternRangeFromJson(range));
  }
  const json& rules = object.at("pattern_detection_rules");
  for (const json& size : ReadArray(rules, "region_sizes")) {
    // The elements have no key, so the keyed readers cannot be used and the type is checked here.
    if (!size.is_number()) ThrowTypeError(size, "number");
    config.pattern_detection_rules.region_sizes.push_back(NumberToInt64(size));
  }
  for (const json& rule : ReadArray(rules, "rules")) {
    config.pattern_detection_rules.rules.push_back(RuleFromJson(rule));
  }
  // Must stay after all lists are filled, since it compares rules with regions and each ring with
  // the one before it.
  CheckStructure(config);
  return config;
}

// Writes every key that StreamConfigFromJson reads, with the same nesting and units. A new setting
// has to be added to both.
json StreamConfigToJson(const StreamConfig& config) {
  json object = json::object();
  object["window_size"] = config.window_size;
  object["prefetch_interval_ms"] = config.prefetch_interval.count();
  object["prefetch_interval_high_frequency_ms"] = config.prefetch_interval_high_frequency.count();
  object["prefetcher"] = {{"moving_average_latency_items", config.moving_average_latency_items}};
  object["rate_calculation_used_history_size"] = config.rate_calculation_used_history_size;
  object["drop_stream_after_ms"] = config.drop_stream_after.count();
  object["prefetch_target_cache_duration_ms"] = config.prefetch_target_cache_duration.count();
  object["prefetch_to_access_ratio_limit"] = config.prefetch_to_access_ratio_limit;
  object["max_prefetch_latency_ms"] = config.max_prefetch_latency.count();
  object["default_pattern"] = AccessPatternToJsonText(config.default_pattern);
  // Starting from an explicit array makes an empty list print as [] and not as null, which
  // ReadArray would refuse. The ranges and rules below do the same.
  json rings = json::array();
  for (const HistoryTrackerConfig& ring : config.history_tracker.rings) {
    // The library turns a braced list of pairs that each begin with a string into an object, so
    // each push adds one object with named fields.
    rings.push_back({{"nr_blocks_exponent", ring.nr_blocks_exponent},
                     {"block_size_exponent", ring.block_size_exponent}});
  }
  object["history_tracker"] = {{"rings", rings}};
  json ranges = json::array();
  for (const InitialPatternRange& range : config.range_to_initial_pattern) {
    ranges.push_back({{"offset", range.offset},
                      {"length", range.length},
                      {"pattern", AccessPatternToJsonText(range.pattern)}});
  }
  object["range_to_initial_pattern"] = ranges;
  json rules = json::array();
  for (const PatternDetectionRule& rule : config.pattern_detection_rules.rules) {
    rules.push_back({{"name", rule.name},
                     {"region", rule.region},
                     {"percent", rule.percent},
                     {"percent_comparator", ComparatorText(rule.percent_comparator)},
                     {"size_tracked", rule.size_tracked},
                     {"size_tracked_comparator", ComparatorText(rule.size_tracked_comparator)},
                     {"pattern", AccessPatternToJsonText(rule.pattern)}});
  }
  object["pattern_detection_rules"] = {
      {"region_sizes", config.pattern_detection_rules.region_sizes}, {"rules", rules}};
  return object;
}

// Top-level values are checked before the streams, so an error in them is the one reported. Both
// stream sections are required.
PatternDetectorNgConfig PatternDetectorNgConfigFromJson(const json& top) {
  PatternDetectorNgConfig config;
  config.max_streams_per_user = ReadInt32(top, "max_streams_per_user");
  CHECK_OR_THROW(config.max_streams_per_user > 0);
  config.write_sync_interleave_history_items = ReadInt32(top, "write_sync_interleave_history_items");
  CHECK_OR_THROW(config.write_sync_interleave_history_items > 0);
  config.write_sync_interleave_nr_items_undecided =
      ReadInt32(top, "write_sync_interleave_nr_items_undecided");
  CHECK_OR_THROW(config.write_sync_interleave_nr_items_undecided > 0);
  config.write_sync_interleave_threshold_percent =
      ReadInt32(top, "write_sync_interleave_threshold_percent");
  CHECK_OR_THROW(config.write_sync_interleave_threshold_percent >= 0 &&
                 config.write_sync_interleave_threshold_percent <= 100);
  config.ignore_artificial_user_id = ReadBool(top, "ignore_artificial_user_id");
  // The detector reserves room for this many streams as soon as a user id first appears, so the
  // limit bounds the memory each open file handle can claim up front.
  CheckAtMost(config.max_streams_per_user, kMaxStreamsPerUser, "max_streams_per_user");
  CheckAtMost(config.write_sync_interleave_history_items, kMaxHistoryItems,
              "write_sync_interleave_history_items");
  config.read_stream = StreamConfigFromJson(StreamObject(top, "read_stream"));
  config.write_stream = StreamConfigFromJson(StreamObject(top, "write_stream"));
  return config;
}

// Both streams are written out in full, even if the file named a shared "stream_config" entry.
// StreamObject accepts that form too.
json PatternDetectorNgConfigToJson(const PatternDetectorNgConfig& config) {
  json object = json::object();
  object["max_streams_per_user"] = config.max_streams_per_user;
  object["write_sync_interleave_history_items"] = config.write_sync_interleave_history_items;
  object["write_sync_interleave_nr_items_undecided"] =
      config.write_sync_interleave_nr_items_undecided;
  object["write_sync_interleave_threshold_percent"] =
      config.write_sync_interleave_threshold_percent;
  object["ignore_artificial_user_id"] = config.ignore_artificial_user_id;
  object["read_stream"] = StreamConfigToJson(config.read_stream);
  object["write_stream"] = StreamConfigToJson(config.write_stream);
  return object;
}

const StreamConfig& GetDefaultStreamConfig() {
  // A function-local static is initialised once, even when several threads make the first call,
  // and the returned reference stays valid until the process exits.
  static const StreamConfig config = MakeDefaultStreamConfig();
  return config;
}

const PatternDetectorNgConfig& GetDefaultPatternDetectorNgConfig() {
  static const PatternDetectorNgConfig config = [] {
    // Only the two streams are set here; the remaining fields keep the values the struct gives
    // them by default.
    PatternDetectorNgConfig c;
    c.read_stream = GetDefaultStreamConfig();
    c.write_stream = GetDefaultStreamConfig();
    return c;
  }();
  return config;
}

// A file that cannot be opened, parsed or translated is logged as an error and replaced by the
// complete defaults. Settings from a faulty file are never mixed with default ones.
PatternDetectorNgConfig LoadPatternDetectorNgConfig() {
  const std::string path = patternDetectorNgJsonPath.Get();
  // No path means no custom configuration was asked for, so this returns without a log line.
  if (path.empty()) return GetDefaultPatternDetectorNgConfig();
  std::ifstream file(path);
  if (!file.is_open()) {
    LOG(ERROR) << "Failed to open pattern detector configuration at '" << path
               << "'. Please check the file path. Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  }
  json parsed;
  // The handler for parse_error must come before the one for std::exception, its base class, which
  // would otherwise catch syntax errors as well.
  try {
    file >> parsed;
  } catch (const json::parse_error& e) {
    LOG(ERROR) << "Failed to parse json pattern detector configuration at '" << path
               << "': " << e.what() << ". Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to read/parse json pattern detector configuration at '" << path
               << "': " << e.what() << ". Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  }
  // Kept apart from the parsing step so that the log tells a syntax error from well-formed JSON
  // with missing or unacceptable values.
  try {
    PatternDetectorNgConfig config = PatternDetectorNgConfigFromJson(parsed);
    LOG(INFO) << "Pattern Detector uses custom configuration from json file '" << path << "'.";
    return config;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to translate parsed json to pattern detector configuration at '"
               << path << "': " << e.what() << ". Using default configuration now.";
    return GetDefaultPatternDetectorNgConfig();
  }
}

// Loads on the first call and returns the same object afterwards, so later edits to the file take
// effect only after a restart. Detectors keep a reference to their configuration, which this
// static storage allows.
const PatternDetectorNgConfig& GetPatternDetectorNgConfig() {
  static const PatternDetectorNgConfig config = LoadPatternDetectorNgConfig();
  return config;
}

PatternDetectorConfigStatusPage::PatternDetectorConfigStatusPage()
    : StatusServerPage("/pattern_detector_config", "Pattern Detector Config") {}

PatternDetectorConfigStatusPage::~PatternDetectorConfigStatusPage() = default;

StatusPageContentType PatternDetectorConfigStatusPage::GetContentType(const std::string&) const {
  return StatusPageContentType::JSON;
}

std::string PatternDetectorConfigStatusPage::GenerateJson(const std::string&) const {
  // Built anew for each request from the configuration in use, so it also shows the defaults after
  // a failed load. If nothing has asked for the configuration yet, this call loads it.
  return PatternDetectorNgConfigToJson(GetPatternDetectorNgConfig()).dump(2);
}

bool PatternDetectorConfigStatusPage::IsHidden() const { return true; }

// The page is created on the first call and owned by this function; callers must not delete the
// pointer.
PatternDetectorConfigStatusPage* GetPatternDetectorConfigStatusPage() {
  static PatternDetectorConfigStatusPage page;
  return &page;
}

}  // namespace norvane
