/*
 * Follows one sequential run of accesses in a file and decides when and how far to prefetch ahead
 * of it. Each recorded access moves the progress tracker, may trigger an analysis of the recent
 * history against the configured rules, and settles the current pattern. MaybeCreatePrefetch then
 * turns that pattern, the measured latencies and the consumption rate into a range to fetch, at
 * most once per check interval. Read latencies arrive through futures queued by RecordReadAccess,
 * and without one finished read the horizon stays 0. Nothing here takes a lock, so calls on one
 * stream must not overlap.
 */
#include "client/readahead/sequential_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

constexpr int64_t kStreamNsPerMs = 1000000;
// Upper limit in bytes, exclusive: the largest horizon ever stored is 9,999,999,999.
constexpr int64_t kMaxHorizon = 10000000000;

// Configured milliseconds in nanoseconds, saturated so that sums with clock readings cannot
// overflow (a quarter of the 64-bit range, about 73 years).
int64_t MsToNs(int64_t ms) {
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 4 / kStreamNsPerMs;
  return std::clamp<int64_t>(ms, -kMaxMs, kMaxMs) * kStreamNsPerMs;
}

// Paces the prefetch checks. Access times use the precise steady clock instead, so expiry must be
// tested against that one.
int64_t CoarseNow() { return GetClock()->SteadyCoarseNowNs(); }

}  // namespace

SequentialStream::PrefetchState::PrefetchState(int64_t latency_items)
    : prefetch_latency_(latency_items) {}

// Only lets go of the operations; it does not cancel those still running.
void SequentialStream::PrefetchState::Clear() {
  prefetch_horizon_ = 0;
  prefetched_end_ = 0;
  pending_prefetches_.clear();
  finished_prefetches_.clear();
  prefetch_latency_.Clear();
}

void SequentialStream::PrefetchState::Update(int64_t position, int64_t window) {
  // Drops finished prefetches that lie a whole window behind the reader: at position 20 MiB with
  // an 8 MiB window, those ending at or before 12 MiB. The scan stops at the first one still in
  // reach, so an older range queued behind it waits for a later call. The 128-bit arithmetic keeps
  // a huge configured window from overflowing.
  while (!finished_prefetches_.empty() &&
         static_cast<__int128>(finished_prefetches_.front()->GetAbsoluteRange().End()) <=
             static_cast<__int128>(position) - window) {
    finished_prefetches_.pop_front();
  }
  for (auto it = pending_prefetches_.begin(); it != pending_prefetches_.end();) {
    const std::shared_ptr<PrefetchOperation>& operation = *it;
    if (!operation->IsFinished()) {
      ++it;
      continue;
    }
    // A failed prefetch teaches no latency, yet the next line still advances the prefetched end
    // over it, so this stream does not ask for that range again.
    if (operation->IsSuccessful()) prefetch_latency_.Add(operation->GetAverageLatency());
    prefetched_end_ = std::max(prefetched_end_, operation->GetAbsoluteRange().End());
    // The copy must be made before the erase, because `operation` refers to the list element that
    // the erase destroys.
    finished_prefetches_.push_back(operation);
    it = pending_prefetches_.erase(it);
  }
}

// Returns an empty range when nothing should be fetched; otherwise the new operation is already
// queued as pending when its range is returned.
PrefetchOperation::Range SequentialStream::PrefetchState::CreatePrefetch(int64_t position,
                                                                         int64_t file_size) {
  int64_t pending_end = 0;
  if (!pending_prefetches_.empty()) {
    const std::shared_ptr<PrefetchOperation>& last = pending_prefetches_.back();
    // Holds back further work until the newest operation has issued all its parts, so that
    // prefetches do not pile up faster than they start.
    if (!last->AllSubOperationsIssued()) return PrefetchOperation::Range();
    pending_end = last->GetAbsoluteRange().End();
  }
  // Starts behind everything already fetched or under way. With position 10, horizon 100,
  // prefetched end 50 and pending end 80 in a file of 1000 bytes, the start is 80 and the size 110
  // - 80 = 30. A horizon that has shrunk or the end of the file makes the size zero or negative,
  // which yields no prefetch.
  const int64_t start = std::max({prefetched_end_, position, pending_end});
  const int64_t size = std::min(file_size, position + prefetch_horizon_) - start;
  if (size < 1) return PrefetchOperation::Range();
  auto operation = std::make_shared<PrefetchOperation>(Range(start, size));
  pending_prefetches_.push_back(operation);
  return operation->CreateRange();
}

void SequentialStream::PrefetchState::AddPending(std::shared_ptr<PrefetchOperation> operation) {
  pending_prefetches_.push_back(std::move(operation));
}

int64_t SequentialStream::PrefetchState::GetAveragePrefetchLatency() const {
  // 0 stands for "no sample yet"; the horizon calculation then falls back to the read latency.
  return prefetch_latency_.count() > 0 ? prefetch_latency_.GetAverage() : 0;
}

// Keeps a pointer to the configuration, and later to rules inside it, so the configuration must
// outlive the stream. Without regions the minimum size is 0, since there is no smallest element to
// dereference.
SequentialStream::SequentialStream(const StreamConfig& config)
    : stream_config_(&config),
      progress_tracker_(0, config.history_tracker.rings),
      prefetch_state_(config.moving_average_latency_items),
      read_latency_(config.moving_average_latency_items),
      min_region_size_(config.pattern_detection_rules.region_sizes.empty()
                           ? 0
                           : *std::min_element(config.pattern_detection_rules.region_sizes.begin(),
                                               config.pattern_detection_rules.region_sizes.end())),
      prefetch_interval_ms_(config.prefetch_interval_high_frequency.count()) {
  last_prefetch_check_ns_ = CoarseNow() - MsToNs(prefetch_interval_ms_);
  Reset(Range(0, 0));
}

// Restarts the stream at `range` and forgets all earlier latencies, prefetches and analysis
// results, so that a reused stream does not judge new accesses by old ones.
void SequentialStream::Reset(const Range& range) {
  progress_tracker_.Restart(range.Begin(), range.size());
  prefetch_state_.Clear();
  pending_reads_.clear();
  read_latency_.Clear();
  const int64_t now = CoarseNow();
  // The first analysis waits for half the smallest region: after a range ending at 4 MiB with a
  // smallest region of 1 MiB, until the reader reaches 4.5 MiB.
  next_analysis_offset_ = range.End() + min_region_size_ / 2;
  // Makes the next check due at now plus the phase, because the check compares the elapsed time
  // with the interval. With interval and phase both 10 ms the last check counts as having happened
  // now.
  last_prefetch_check_ns_ =
      now - MsToNs(prefetch_interval_ms_) + MsToNs(prefetch_interval_phase_ms_);
  const int64_t high_frequency = stream_config_->prefetch_interval_high_frequency.count();
  if (prefetch_interval_ms_ != high_frequency) {
    last_prefetch_check_ns_ = CoarseNow();
    prefetch_interval_ms_ = high_frequency;
    prefetch_interval_phase_ms_ = high_frequency;
  }
  estimated_consumer_demand_bytes_per_second_ = 0;
  analysis_percent_ = -1;
  matched_rule_ = nullptr;
  access_pattern_ = AccessPattern::Random;
  analysed_pattern_ = AccessPattern::Random;
  // 0 means "no access yet"; ToJson reports null for such a stream.
  last_access_ns_ = 0;
  bytes_per_second_ = 0;
}

// The window reaches equally far both ways, so slightly reordered accesses still belong to the
// stream. At position 20 MiB with 8 MiB configured, a range may start as late as 28 MiB and must
// end after 12 MiB.
bool SequentialStream::OverlapsWindow(const Range& range) const {
  // 128-bit: a configured window may reach beyond the 64-bit offsets.
  const __int128 c = progress_tracker_.current_position();
  const __int128 w = stream_config_->window_size;
  return range.Begin() <= c + w && static_cast<__int128>(range.End()) > c - w;
}

// The comparison is strict: with 10000 ms configured, a stream idle for exactly that long is kept.
bool SequentialStream::IsExpired(int64_t now_ns) const {
  return static_cast<__int128>(now_ns) - last_access_ns_ >
         static_cast<__int128>(stream_config_->drop_stream_after.count()) * kStreamNsPerMs;
}

bool SequentialStream::IsExpired() const { return IsExpired(GetClock()->SteadyNowNs()); }

// The first entry that contains the whole range wins, so narrower entries must precede wider ones.
// For an entry covering bytes 0 to 4095, a read of 4000 to 4199 does not match and goes on to
// later entries or the default.
AccessPattern SequentialStream::GetInitialPatternForRange(const Range& range,
                                                          AccessPattern default_pattern) const {
  for (const InitialPatternRange& entry : stream_config_->range_to_initial_pattern) {
    if (entry.offset <= range.Begin() &&
        static_cast<__int128>(range.End()) <= static_cast<__int128>(entry.offset) + entry.length) {
      return entry.pattern;
    }
  }
  return default_pattern;
}

void SequentialStream::RecordAccess(const Range& range) {
  last_access_ns_ = GetClock()->SteadyNowNs();
  progress_tracker_.RecordAccess(range, last_access_ns_);
  // Must follow the tracker update, whose new position it reads. It often returns early and leaves
  // the previous verdict in place, while the pattern below is settled anew on each access because
  // the initial pattern depends on the range.
  AnalyzeHistory();
  access_pattern_ = analysed_pattern_ == AccessPattern::Random
                        ? GetInitialPatternForRange(range, stream_config_->default_pattern)
                        : analysed_pattern_;
}

void SequentialStream::RecordReadAccess(const Range& range, std::future<int64_t> latency) {
  RecordAccess(range);
  pending_reads_.push_back(std::move(latency));
}

void SequentialStream::AddPrefetchOperation(std::shared_ptr<PrefetchOperation> operation) {
  prefetch_state_.AddPending(std::move(operation));
}

int64_t SequentialStream::GetAccessedPercent(const Range& range) {
  if (range.size() <= 0) return 0;
  // Multiplies before dividing to keep precision, and rounds down: 665 marked bytes of 1000 give
  // 66.
  return progress_tracker_.SumMarked(range) * 100 / range.size();
}

void SequentialStream::AnalyzeHistory() {
  const int64_t c = progress_tracker_.current_position();
  const int64_t s = progress_tracker_.start_position();
  const int64_t coverage = progress_tracker_.total_coverage();
  // Equals the smaller of the tracker's coverage and the bytes since the start, as history beyond
  // the coverage can no longer be judged. With s = 100, c = 1099 and a larger coverage this is
  // 1000.
  const int64_t tracked = c - std::max(c - coverage + 1, s) + 1;
  const int64_t end = c + 1;
  // Limits the cost of analysis to one run per half region of progress.
  if (end < next_analysis_offset_) return;
  const std::vector<int64_t>& sizes = stream_config_->pattern_detection_rules.region_sizes;
  const size_t regions = std::min(sizes.size(), kMaxRegions);
  std::array<Range, kMaxRegions> region_ranges;
  // Lays the regions end to end backwards from the reader, the first being the newest. With end 10
  // MiB and sizes 1, 4 and 8 MiB they are 9 to 10, 5 to 9 and 0 to 5 MiB, the last cut at the file
  // start. Regions that no longer fit are empty and count as 0 percent.
  int64_t e = end;
  for (size_t i = 0; i < regions; ++i) {
    const int64_t begin = std::max<int64_t>(e - sizes[i], 0);
    region_ranges[i] = Range(begin, e - begin);
    e = begin;
  }
  std::array<int64_t, kMaxRegions> percents;
  // -1 marks a percentage not computed yet; each is worked out on first use and shared by later
  // rules.
  percents.fill(-1);
  std::vector<size_t> computed;
  auto percent_of = [&](size_t i) {
    if (percents[i] < 0) {
      percents[i] = GetAccessedPercent(region_ranges[i]);
      computed.push_back(i);
    }
    return percents[i];
  };
  // The first rule whose two conditions hold decides, so the order of the rules is their priority.
  for (const PatternDetectionRule& rule : stream_config_->pattern_detection_rules.rules) {
    CHECK(rule.percent_comparator) << "PatternDetector Rule is missing a percent comparator. "
                                   << "Please contact support.";
    CHECK(rule.size_tracked_comparator)
        << "PatternDetector Rule is missing a tracked size comparator. "
        << "Please contact support.";
    CHECK(rule.size_tracked >= 0)
        << "PatternDetector Rule used tracked size that is smaller than zero(" << rule.size_tracked
        << "). Please contact support.";
    // The cast turns a negative index into a huge one, so the single test below rejects both ends.
    const size_t region = static_cast<uint32_t>(rule.region);
    // The loader rejects such rules; one that slipped through matches nothing.
    if (region >= regions) continue;
    const int64_t percent = percent_of(region);
    const bool percent_holds =
        rule.percent_comparator(static_cast<int32_t>(percent), rule.percent);
    const bool size_holds = rule.size_tracked_comparator(tracked, rule.size_tracked);
    if (percent_holds && size_holds) {
      analysed_pattern_ = rule.pattern;
      analysis_percent_ = static_cast<int32_t>(percent);
      analysis_range_ = region_ranges[region];
      matched_rule_ = &rule;
      // A match on a large region stands longer: 4 MiB gives the next analysis after 2 MiB.
      next_analysis_offset_ = end + sizes[region] / 2;
      return;
    }
  }
  analysed_pattern_ = AccessPattern::Random;
  next_analysis_offset_ = end + min_region_size_ / 2;
  matched_rule_ = nullptr;
  // Without a match, picks a region to show in the status: the first one evaluated other than
  // region 0, else region 0. If no rule got as far as a percentage, -1 hides the analysis.
  size_t reported = 0;
  for (size_t i : computed) {
    if (i != 0) {
      reported = i;
      break;
    }
  }
  if (regions > 0 && percents[reported] >= 0) {
    analysis_range_ = region_ranges[reported];
    analysis_percent_ = static_cast<int32_t>(percents[reported]);
  } else {
    analysis_percent_ = -1;
  }
}

void SequentialStream::CollectFinishedReads() {
  // Looks only at the front without waiting, so a slow read holds back later finished ones and
  // samples enter in read order. The futures must not be deferred ones, which never report ready
  // here.
  while (!pending_reads_.empty() &&
         pending_reads_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      read_latency_.Add(pending_reads_.front().get());
    } catch (const std::exception& e) {
      // A read that failed has no latency to learn from.
    }
    pending_reads_.pop_front();
  }
}

void SequentialStream::UseNormalPrefetchInterval() {
  SwitchInterval(stream_config_->prefetch_interval.count());
}

void SequentialStream::UseHighFrequencyPrefetchInterval() {
  SwitchInterval(stream_config_->prefetch_interval_high_frequency.count());
}

void SequentialStream::SwitchInterval(int64_t interval_ms) {
  // Keeps repeated calls with the same interval from restarting the wait and postponing the next
  // check.
  if (prefetch_interval_ms_ == interval_ms) return;
  last_prefetch_check_ns_ = CoarseNow();
  prefetch_interval_ms_ = interval_ms;
  prefetch_interval_phase_ms_ = interval_ms;
}

// Needs at least one read latency, which UpdatePrefetchHorizon ensures.
void SequentialStream::CalculatePrefetchHorizon() {
  const int64_t p = prefetch_state_.GetAveragePrefetchLatency();
  const int64_t r = read_latency_.GetAverage();
  const int64_t current = progress_tracker_.current_position();
  const int64_t history = stream_config_->rate_calculation_used_history_size;
  const auto [estimated, real] = progress_tracker_.GetRealAndEstimatedRatePerSecond(
      Range(current - history, history), r, p);
  estimated_consumer_demand_bytes_per_second_ = estimated;
  bytes_per_second_ = real;
  const int64_t latency_ms = (p != 0 ? p : r) / kStreamNsPerMs;
  // Bytes the consumer needs during the target cache time plus the capped latency: 100,000,000
  // bytes/s with 500 ms and 50 ms gives 55,000,000. The product is formed in 128 bits because it
  // can exceed 64.
  const __int128 horizon_128 =
      static_cast<__int128>(estimated) *
      (static_cast<__int128>(stream_config_->prefetch_target_cache_duration.count()) +
       std::min<int64_t>(latency_ms, stream_config_->max_prefetch_latency.count())) /
      1000;
  // Ties the horizon to what was already read, so a short run risks little: 20,000,000 bytes at
  // ratio 0.5 allow 10,000,000.
  const double limit_double =
      static_cast<double>(current - progress_tracker_.start_position() + 1) *
      stream_config_->prefetch_to_access_ratio_limit;
  // Converting a double beyond the 64-bit range is undefined, so values close to 2^63 are
  // saturated first.
  const int64_t limit = limit_double >= 9.2e18 ? std::numeric_limits<int64_t>::max()
                                               : static_cast<int64_t>(limit_double);
  int64_t horizon;
  if (horizon_128 < limit) {
    horizon = static_cast<int64_t>(horizon_128);
    UseNormalPrefetchInterval();
  } else {
    horizon = limit;
    // The limit grows with every read, so checking more often lets the horizon catch up sooner.
    UseHighFrequencyPrefetchInterval();
  }
  // Long, fast streams with a generous ratio limit could ask for more; the cap keeps the
  // prefetch within what one operation may sensibly cover.
  horizon = std::min(horizon, kMaxHorizon - 1);
  CHECK(horizon < kMaxHorizon) << "new_prefetch_horizon < 10000000000";
  prefetch_state_.prefetch_horizon_ = horizon;
}

void SequentialStream::UpdatePrefetchHorizon() {
  if (read_latency_.count() > 0) {
    CalculatePrefetchHorizon();
  } else {
    // With horizon 0, CreatePrefetch finds no bytes to fetch.
    prefetch_state_.prefetch_horizon_ = 0;
  }
}

PrefetchOperation::Range SequentialStream::MaybeCreatePrefetch(int64_t file_size) {
  if (access_pattern_ != AccessPattern::Sequential) return PrefetchOperation::Range();
  const int64_t now = CoarseNow();
  if (now - last_prefetch_check_ns_ < MsToNs(prefetch_interval_ms_)) {
    return PrefetchOperation::Range();
  }
  // Set even if no prefetch results, so the work below runs once per interval. Its order matters:
  // finished reads and prefetches feed the horizon, and the horizon bounds the new range.
  last_prefetch_check_ns_ = now;
  CollectFinishedReads();
  prefetch_state_.Update(progress_tracker_.current_position(), stream_config_->window_size);
  UpdatePrefetchHorizon();
  return prefetch_state_.CreatePrefetch(progress_tracker_.current_position(), file_size);
}

nlohmann::json SequentialStream::ToJson() const {
  if (last_access_ns_ == 0) return nullptr;
  nlohmann::json json = nlohmann::json::object();
  Clock* clock = GetClock();
  const int64_t steady_now = clock->SteadyNowNs();
  // Carries the steady access time over to the wall clock: an access 2000 ms ago becomes the
  // system time minus 2000 ms.
  json["last_access_timestamp_ms"] =
      (clock->SystemCoarseNowNs() + last_access_ns_ - steady_now) / kStreamNsPerMs;
  json["access_pattern"] = AccessPatternName(access_pattern_);
  json["start_offset"] = progress_tracker_.start_position();
  json["tracked_bytes"] =
      progress_tracker_.current_position() - progress_tracker_.start_position() + 1;
  json["current_offset"] = progress_tracker_.current_position();
  if (read_latency_.count() > 0) {
    json["average_io_latency_ns"] = read_latency_.sum() / read_latency_.count();
  }
  if (access_pattern_ == AccessPattern::Sequential && prefetch_state_.prefetch_horizon_ > 0) {
    json["prefetch_horizon"] = prefetch_state_.prefetch_horizon_;
    json["average_prefetch_latency_ns"] = prefetch_state_.GetAveragePrefetchLatency();
    if (bytes_per_second_ != 0) json["bytes_per_second"] = bytes_per_second_;
    if (estimated_consumer_demand_bytes_per_second_ != 0) {
      json["estimated_consumer_demand_bytes_per_second"] =
          estimated_consumer_demand_bytes_per_second_;
    }
  }
  if (analysis_percent_ >= 0) {
    // The braces form an array with one object, built from the three key and value pairs.
    json["analysis"]["access_percent"] = nlohmann::json::array(
        {{{"range_start", analysis_range_.Begin()},
          {"range_bytes", analysis_range_.size()},
          {"percent", analysis_percent_}}});
  }
  if (matched_rule_ != nullptr) json["analysis"]["matched_rule"]["name"] = matched_rule_->name;
  return json;
}

}  // namespace norvane
