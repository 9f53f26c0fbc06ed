// SequentialStream: one tracked stream of reads or writes inside the stream-based detector. It
// remembers which bytes behind its current position were accessed and when (its
// StreamProgressTracker), classifies that history with the configured rules into an
// AccessPattern and, while it is sequential, measures how fast its consumer reads and how long
// reads and prefetches take, derives a prefetch horizon in bytes and creates the
// PrefetchOperations that keep the data ahead of the reader.
//
// Thread-safety: none of its own; the detector calls it only under the mutex of the map that
// holds it. Read-latency futures are completed elsewhere and only tested for readiness here.

#ifndef NORVANE_READAHEAD_SEQUENTIAL_STREAM_H_
#define NORVANE_READAHEAD_SEQUENTIAL_STREAM_H_

#include <cstdint>
#include <deque>
#include <future>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "client/base/format.h"
#include "client/base/range.h"
#include "client/cache/prefetch_operation.h"
#include "client/readahead/moving_average.h"
#include "client/readahead/pattern_detector_ng_config.h"
#include "client/readahead/stream_progress_tracker.h"

namespace norvane {

class SequentialStream {
 public:
  class PrefetchState {
   public:
    explicit PrefetchState(int64_t latency_items);
    void Clear();
    // Drops finished operations the reader passed by `window` and moves finished pending ones
    // to the finished queue, recording the latency of the successful ones.
    void Update(int64_t position, int64_t window);
    // A new operation up to position + horizon (bounded by the file size), or an empty handle.
    PrefetchOperation::Range CreatePrefetch(int64_t position, int64_t file_size);
    void AddPending(std::shared_ptr<PrefetchOperation> operation);
    // 0 without samples.
    int64_t GetAveragePrefetchLatency() const;

    int64_t prefetch_horizon_ = 0;
    int64_t prefetched_end_ = 0;
    std::deque<std::shared_ptr<PrefetchOperation>> pending_prefetches_;
    std::deque<std::shared_ptr<PrefetchOperation>> finished_prefetches_;
    MovingAverage<int64_t> prefetch_latency_;
  };

  // `config` must outlive the stream.
  explicit SequentialStream(const StreamConfig& config);
  SequentialStream(SequentialStream&&) noexcept = default;
  SequentialStream& operator=(SequentialStream&&) noexcept = default;
  SequentialStream(const SequentialStream&) = delete;
  SequentialStream& operator=(const SequentialStream&) = delete;

  // Back to a fresh state at `range`.
  void Reset(const Range& range);
  // The range starts at or before current + window_size and ends after current - window_size.
  bool OverlapsWindow(const Range& range) const;
  void RecordAccess(const Range& range);
  void RecordReadAccess(const Range& range, std::future<int64_t> latency);
  void AddPrefetchOperation(std::shared_ptr<PrefetchOperation> operation);
  // A prefetch to start, or an empty handle.
  PrefetchOperation::Range MaybeCreatePrefetch(int64_t file_size);
  AccessPattern GetAccessPattern() const { return access_pattern_; }
  int64_t GetLastAccessTime() const { return last_access_ns_; }
  bool IsExpired(int64_t now_ns) const;
  bool IsExpired() const;
  // Null when the stream was not accessed since its reset.
  nlohmann::json ToJson() const;
  AccessPattern GetInitialPatternForRange(const Range& range, AccessPattern default_pattern) const;
  int64_t GetAccessedPercent(const Range& range);

  // For tests and status.
  const StreamProgressTracker& tracker() const { return progress_tracker_; }
  int64_t prefetch_horizon() const { return prefetch_state_.prefetch_horizon_; }
  int64_t prefetch_interval_ms() const { return prefetch_interval_ms_; }
  size_t pending_prefetches() const { return prefetch_state_.pending_prefetches_.size(); }
  size_t pending_reads() const { return pending_reads_.size(); }
  const PatternDetectionRule* matched_rule() const { return matched_rule_; }
  int32_t analysis_percent() const { return analysis_percent_; }

 private:
  void AnalyzeHistory();
  void CollectFinishedReads();
  void CalculatePrefetchHorizon();
  void UpdatePrefetchHorizon();
  void UseNormalPrefetchInterval();
  void UseHighFrequencyPrefetchInterval();
  void SwitchInterval(int64_t interval_ms);

  const StreamConfig* stream_config_;
  StreamProgressTracker progress_tracker_;
  PrefetchState prefetch_state_;
  std::deque<std::future<int64_t>> pending_reads_;
  MovingAverage<int64_t> read_latency_;
  AccessPattern access_pattern_ = AccessPattern::Random;
  AccessPattern analysed_pattern_ = AccessPattern::Random;
  int64_t min_region_size_;
  int64_t next_analysis_offset_ = 0;
  int64_t last_prefetch_check_ns_ = 0;
  int64_t prefetch_interval_ms_;
  int64_t prefetch_interval_phase_ms_ = 0;
  int64_t last_access_ns_ = 0;
  int64_t bytes_per_second_ = 0;
  int64_t estimated_consumer_demand_bytes_per_second_ = 0;
  Range analysis_range_;
  int32_t analysis_percent_ = -1;
  const PatternDetectionRule* matched_rule_ = nullptr;
};

}  // namespace norvane

#endif  // NORVANE_READAHEAD_SEQUENTIAL_STREAM_H_
