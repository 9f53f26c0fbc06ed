// SequentialWindow: follows one stream of accesses inside a file as a short run of consecutive
// object numbers that slides forward with the accesses, decides whether they are sequential, and
// while they are asks for the objects ahead of the reader to be prefetched. The prefetch horizon
// (objects kept prefetched ahead) adapts to how long before each access a prefetched object had
// arrived, how long prefetches take and whether more objects in flight still bring more objects
// per second.
//
// Thread-safety: none of its own; every operation runs under the owning PatternDetector's mutex.
// Only the process-wide gauges and counters are shared.

#ifndef NORVANE_READAHEAD_SEQUENTIAL_WINDOW_H_
#define NORVANE_READAHEAD_SEQUENTIAL_WINDOW_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/base/format.h"

namespace norvane {

class SequentialWindow {
 public:
  // Asks for the prefetch of one object; returns the number of objects the prefetch covers
  // (below 1: none).
  using ConsiderPrefetchCallback = std::function<int(int64_t object)>;
  // Told the window's pattern and prefetch horizon whenever either changes.
  using UpdateStatusCallback = std::function<void(AccessPattern pattern, int horizon)>;

  SequentialWindow(int consider_early_ms, int consider_late_ms);
  ~SequentialWindow();
  SequentialWindow(SequentialWindow&& other) noexcept;
  SequentialWindow(const SequentialWindow&) = delete;
  SequentialWindow& operator=(const SequentialWindow&) = delete;
  SequentialWindow& operator=(SequentialWindow&&) = delete;

  // Stores both and reports (pattern, horizon) at once. REQUIRES: `update_status_page` is set.
  void Initialize(UpdateStatusCallback update_status_page, int threshold);
  // Starts the window afresh at `start_object`; `baseline` is the detector's byte total now.
  void Restart(int64_t start_object, uint64_t baseline);
  bool IsActive() const { return start_ != -1; }
  // True when `object` lies in the window and the access was recorded; `*pattern` is then the
  // window's pattern. An access to a window idle for more than 10 s expires it instead.
  // `request_objects`: how many objects the read that `object` belongs to covers (0 for other
  // accesses); a sequential window prefetches at least that many objects ahead, so that a reader
  // whose requests span several objects finds its next request's objects on their way.
  bool RecordAccess(int64_t object, int64_t bytes, AccessPattern* pattern,
                    const ConsiderPrefetchCallback& consider_prefetch_cb,
                    int64_t request_objects = 0);
  // Share of the detector's bytes since the last restart that this window saw (x1.5 while
  // Sequential).
  double GetQuality(uint64_t total_bytes) const;
  // Asks for the prefetch of `object` and tracks it; returns the objects covered (0: none).
  int ConsiderPrefetch(int64_t object, const ConsiderPrefetchCallback& consider_prefetch_cb);
  // True when `object` was in flight for this window.
  bool OnPrefetchFinished(int64_t object);
  // True when `object` lies in the window's reach (start to end + horizon).
  bool OnPrefetchedObjectEvicted(int64_t object);
  void SetObjectSize(int64_t size) { object_size_ = size; }
  void DisablePrefetching() { prefetching_disabled_ = true; }
  void SetName(const std::string& name) { name_ = name; }
  uint64_t GetObjectsAccessed() const { return objects_accessed_; }

  // For tests and status.
  AccessPattern pattern() const { return pattern_; }
  int prefetch_horizon() const { return prefetch_horizon_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }
  bool congestion() const { return congestion_; }
  size_t prefetches_in_flight() const { return prefetches_in_flight_.size(); }
  const std::string& name() const { return name_; }

 private:
  struct PrefetchTimes {
    int64_t start_ns = 0;
    int64_t finish_ns = 0;
    int64_t access_ns = 0;
  };
  struct HorizonHistoryEntry {
    int32_t horizon;
    int64_t average_latency_ns;
  };

  void SetPattern(AccessPattern pattern);
  void ReportStatus();
  void MaybeAdaptPrefetchHorizon(int64_t object);
  void IncreasePrefetchHorizon(int increment);
  void DecreasePrefetchHorizon(int decrement);
  void DecreasePrefetchHorizonDueToCongestion();
  void ResetAdaptionStatistics();
  double ComputeThroughputSlope() const;
  static int ScaleHorizon(int64_t a, int horizon, int64_t c);
  int64_t AverageLatency() const;

  std::string name_;
  int32_t window_size_;
  int32_t half_window_;
  int64_t consider_early_ns_;
  int64_t object_size_ = -1;
  bool prefetching_disabled_ = false;
  UpdateStatusCallback update_status_page_;
  int64_t threshold_ = 0;
  int64_t start_ = -1;
  int64_t end_ = -1;
  int64_t last_object_ = -1;
  int64_t prefetched_up_to_ = -1;
  uint64_t objects_accessed_ = 0;
  uint64_t bytes_used_in_window_ = 0;
  uint64_t last_total_bytes_used_ = 0;
  int64_t last_access_ns_ = 0;
  int32_t prefetch_horizon_;
  std::unordered_map<int64_t, PrefetchTimes> prefetches_in_flight_;
  int64_t late_sum_ns_ = 0;
  int32_t late_count_ = 0;
  int64_t last_adaption_ns_ = 0;
  int64_t target_availability_time_ns_;
  int32_t latency_count_ = 0;
  int64_t latency_sum_ns_ = 0;
  int64_t previous_average_latency_ns_ = 0;
  std::vector<HorizonHistoryEntry> horizon_history_;
  bool congestion_ = false;
  bool fresh_ = true;
  AccessPattern pattern_ = AccessPattern::Random;
  // False once moved from: a moved-from window is not counted in the gauges.
  bool counted_ = true;
};

}  // namespace norvane

#endif  // NORVANE_READAHEAD_SEQUENTIAL_WINDOW_H_
