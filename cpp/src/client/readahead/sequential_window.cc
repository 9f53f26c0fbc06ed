/*
 * Tracks one window of object numbers, decides whether the accesses falling into it are sequential
 * and, while they are, asks a callback to load objects ahead of the reader. RecordAccess drives
 * this: it checks and classifies the access, adapts the prefetch horizon, issues prefetches up to
 * that horizon and slides the window forward. OnPrefetchFinished and OnPrefetchedObjectEvicted
 * feed back latencies and evictions, which meet the access times in the map of prefetches in
 * flight. From these samples the horizon grows when data arrives late and shrinks when it arrives
 * too early or throughput stops rising. Initialize has to supply the status callback before the
 * first sequential access, because a horizon change checks for it.
 */
#include "client/readahead/sequential_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"
#include "client/readahead/pattern_detector_tracepoints.h"
#include "client/readahead/readahead_constants.h"

namespace norvane {

namespace {

// Ten seconds without an access end a window.
constexpr int64_t kWindowExpiryNs = 10000000000;
constexpr int64_t kNsPerMs = 1000000;

// Only 1 (Random) and 3 (Sequential) can be forced; any other value forces nothing.
int32_t ForcedPattern() {
  // Read once, so that the value tested is also the value returned if the setting changes
  // meanwhile.
  const int value = forcePattern.Get();
  return value == 1 || value == 3 ? value : 0;
}

// Shared by all windows of the process, so the warning about a static horizon is logged once and
// not per window.
std::atomic<bool> static_horizon_warned{false};

// An absent trend, told apart by tracepoint consumers.
constexpr double kNoTrend = std::numeric_limits<double>::signaling_NaN();

}  // namespace

SequentialWindow::SequentialWindow(int consider_early_ms, int consider_late_ms)
    : window_size_(sequentialWindowSize.Get()),
      half_window_(window_size_ / 2),
      consider_early_ns_(static_cast<int64_t>(consider_early_ms) * kNsPerMs),
      prefetch_horizon_(initialPrefetchHorizon.Get()),
      target_availability_time_ns_(static_cast<int64_t>(consider_late_ms) * kNsPerMs) {
  // Assigned directly because SetPattern would decrement the gauge of a pattern this window has
  // not been counted under yet.
  if (ForcedPattern() != 0) pattern_ = static_cast<AccessPattern>(ForcedPattern());
  WindowPatternGauge(static_cast<int32_t>(pattern_))->Increment();
  ResetAdaptionStatistics();
  const int static_horizon = staticPrefetchHorizon.Get();
  // The exchange runs only when a static horizon is set, so windows built without one do not use
  // up the single warning.
  if (static_horizon != 0 && !static_horizon_warned.exchange(true)) {
    LOG(WARNING) << "Prefetch mechanism is hardcoded to use a prefetch horizon of "
                 << static_horizon << ". Do not use for production!";
  }
}

SequentialWindow::SequentialWindow(SequentialWindow&& other) noexcept
    : name_(std::move(other.name_)),
      window_size_(other.window_size_),
      half_window_(other.half_window_),
      consider_early_ns_(other.consider_early_ns_),
      object_size_(other.object_size_),
      prefetching_disabled_(other.prefetching_disabled_),
      update_status_page_(std::move(other.update_status_page_)),
      threshold_(other.threshold_),
      start_(other.start_),
      end_(other.end_),
      last_object_(other.last_object_),
      prefetched_up_to_(other.prefetched_up_to_),
      objects_accessed_(other.objects_accessed_),
      bytes_used_in_window_(other.bytes_used_in_window_),
      last_total_bytes_used_(other.last_total_bytes_used_),
      last_access_ns_(other.last_access_ns_),
      prefetch_horizon_(other.prefetch_horizon_),
      prefetches_in_flight_(std::move(other.prefetches_in_flight_)),
      late_sum_ns_(other.late_sum_ns_),
      late_count_(other.late_count_),
      last_adaption_ns_(other.last_adaption_ns_),
      target_availability_time_ns_(other.target_availability_time_ns_),
      latency_count_(other.latency_count_),
      latency_sum_ns_(other.latency_sum_ns_),
      previous_average_latency_ns_(other.previous_average_latency_ns_),
      horizon_history_(std::move(other.horizon_history_)),
      congestion_(other.congestion_),
      fresh_(other.fresh_),
      pattern_(other.pattern_),
      counted_(other.counted_) {
  // The gauge count moves along with the pattern. Without this the destructors of both objects
  // would decrement the gauge for one increment.
  other.counted_ = false;
}

SequentialWindow::~SequentialWindow() {
  if (counted_) WindowPatternGauge(static_cast<int32_t>(pattern_))->DecrementBy(1);
}

void SequentialWindow::Initialize(UpdateStatusCallback update_status_page, int threshold) {
  update_status_page_ = std::move(update_status_page);
  threshold_ = threshold;
  // Tests the member, since the parameter has already been moved from.
  CHECK(update_status_page_);
  update_status_page_(pattern_, prefetch_horizon_);
}

void SequentialWindow::ReportStatus() {
  // A missing callback is fatal here, whereas SetPattern only logs it.
  CHECK(update_status_page_);
  update_status_page_(AccessPattern::Sequential, prefetch_horizon_);
}

// A forced pattern overrides the requested one and is looked up on each call. The gauges move only
// on a real change, so the window stays counted under exactly one pattern.
void SequentialWindow::SetPattern(AccessPattern pattern) {
  if (ForcedPattern() != 0) pattern = static_cast<AccessPattern>(ForcedPattern());
  if (pattern == pattern_) return;
  WindowPatternGauge(static_cast<int32_t>(pattern_))->DecrementBy(1);
  WindowPatternGauge(static_cast<int32_t>(pattern))->Increment();
  pattern_ = pattern;
  if (update_status_page_) {
    update_status_page_(pattern, prefetch_horizon_);
  } else {
    LOG(ERROR) << "something gone wrong with this sequential window";
  }
}

void SequentialWindow::Restart(int64_t start_object, uint64_t baseline) {
  lttng_ust_tracepoint(pattern_detector, window_reset, name_.c_str());
  // Has to come before ResetAdaptionStatistics, which empties the map.
  if (!prefetches_in_flight_.empty()) clientFileDroppedActiveWindows.Increment();
  SetPattern(AccessPattern::Random);
  // No object has this number, so the first access after a restart counts as a new object even if
  // it is object 0.
  last_object_ = -1;
  prefetched_up_to_ = start_object;
  last_total_bytes_used_ = baseline;
  // Zero means not accessed yet and switches off the expiry test until the first access.
  last_access_ns_ = 0;
  start_ = start_object;
  // Both bounds are inclusive: start 100 with a window size of 16 covers objects 100 to 115.
  end_ = start_object + window_size_ - 1;
  late_sum_ns_ = 0;
  late_count_ = 0;
  objects_accessed_ = 0;
  bytes_used_in_window_ = 0;
  ResetAdaptionStatistics();
  prefetch_horizon_ = initialPrefetchHorizon.Get();
  congestion_ = false;
}

// Returns false when the window does not take the access, and then leaves *pattern untouched. Byte
// and object counts run from the last Restart and do not shrink as the window slides, so the
// classification covers the whole run rather than only the current bounds.
bool SequentialWindow::RecordAccess(int64_t object, int64_t bytes, AccessPattern* pattern,
                                    const ConsiderPrefetchCallback& consider_prefetch_cb,
                                    int64_t request_objects) {
  const int64_t now = GetClock()->SteadyNowNs();
  if (last_access_ns_ != 0 && now - last_access_ns_ > kWindowExpiryNs) {
    // last_access_ns_ stays as it is, so later calls are refused too until Restart clears it.
    // Setting fresh_ makes the first access after that Undecided instead of Random.
    start_ = -1;
    fresh_ = true;
    return false;
  }
  if (object < start_ || object > end_) return false;
  // Repeated reads of one object add bytes here but no object below; only a change from the
  // directly preceding object counts, so A, B, A makes three.
  bytes_used_in_window_ += static_cast<uint64_t>(bytes);
  last_access_ns_ = now;
  if (object != last_object_) {
    last_object_ = object;
    ++objects_accessed_;
    if (objects_accessed_ == 1) {
      SetPattern(fresh_ ? AccessPattern::Undecided : AccessPattern::Random);
    } else if (objects_accessed_ >= static_cast<uint64_t>(threshold_)) {
      // An object size not yet known (or not positive) counts as no usage.
      const uint64_t usage =
          object_size_ > 0
              ? (bytes_used_in_window_ * 100 / objects_accessed_) / static_cast<uint64_t>(object_size_)
              : 0;
      SetPattern(static_cast<int32_t>(usage) > minPercentObjectUsage.Get()
                     ? AccessPattern::Sequential
                     : AccessPattern::Random);
    }
  }
  fresh_ = false;
  // Objects the reader has already reached are not worth prefetching, so the mark never stays
  // behind the reader.
  prefetched_up_to_ = std::max(prefetched_up_to_, object);
  // Keeps at least half a window ahead of the reader and moves forward only. With bounds 100 to
  // 115 and a half window of 8, an access to 110 gives a new end of 118 and shifts the window by 3
  // to 103 to 118; an access to 105 shifts nothing.
  const int64_t new_end = object + half_window_;
  const int64_t delta = std::max<int64_t>(new_end - end_, 0);
  if (pattern_ == AccessPattern::Sequential && !prefetching_disabled_) {
    // Runs before the limit is computed, so a changed horizon already applies to this access.
    MaybeAdaptPrefetchHorizon(object);
    // The horizon counts objects. A read that spans more objects than the horizon would leave
    // most of the next read's objects unloaded until that read asks for them: the prefetch
    // reaches at least a read's worth of objects ahead.
    const int64_t ahead = std::max<int64_t>(
        prefetch_horizon_, std::min<int64_t>(request_objects, maxPrefetchHorizon.Get()));
    const int64_t limit = object + ahead;
    int64_t o = prefetched_up_to_ + 1;
    while (o <= limit) {
      clientCachePrefetchNoObjectsAhead.Add(o - object, 1);
      const int n = ConsiderPrefetch(o, consider_prefetch_cb);
      // A refused prefetch returns 0; stepping by at least one object keeps the loop moving.
      o += std::max(n, 1);
    }
  }
  if (delta >= 1) {
    start_ += delta;
    end_ += delta;
    lttng_ust_tracepoint(pattern_detector, window_moved, name_.c_str(), start_, end_, delta);
  }
  *pattern = pattern_;
  return true;
}

double SequentialWindow::GetQuality(uint64_t total_bytes) const {
  double quality = static_cast<double>(bytes_used_in_window_) /
                   static_cast<double>(total_bytes - last_total_bytes_used_);
  if (pattern_ == AccessPattern::Sequential) quality *= 1.5;
  CHECK(quality != std::numeric_limits<double>::max())
      << " SequentialWindow quality was not calculated correctly from bytes_used_in_window: "
      << bytes_used_in_window_ << " last_total_bytes_used: " << last_total_bytes_used_
      << " current_total_bytes_used: " << total_bytes << "\n pattern: " << pattern_;
  return quality;
}

int SequentialWindow::ConsiderPrefetch(int64_t object,
                                       const ConsiderPrefetchCallback& consider_prefetch_cb) {
  CHECK(consider_prefetch_cb);
  const int n = consider_prefetch_cb(object);
  lttng_ust_tracepoint(pattern_detector, trigger_prefetch, name_.c_str(), object, n);
  if (n < 1) {
    // Marks the refused object as handled, so later accesses do not offer it again.
    prefetched_up_to_ = object;
    return 0;
  }
  // Only the first object of a prefetch is keyed, so only its access and completion yield samples.
  // An existing entry keeps its original start time.
  prefetches_in_flight_.try_emplace(object, PrefetchTimes{GetClock()->SteadyNowNs(), 0, 0});
  // The callback covers n objects starting at this one: object 12 with n = 3 moves the mark to 14.
  prefetched_up_to_ = object + n - 1;
  return n;
}

bool SequentialWindow::OnPrefetchFinished(int64_t object) {
  // Entries vanish whenever the statistics are reset, so a prefetch started before a reset ends
  // here without a sample.
  auto it = prefetches_in_flight_.find(object);
  if (it == prefetches_in_flight_.end()) return false;
  const int64_t now = GetClock()->SteadyNowNs();
  latency_sum_ns_ += now - it->second.start_ns;
  lttng_ust_tracepoint(pattern_detector, finished_prefetch, name_.c_str(), object,
                       now - it->second.start_ns);
  ++latency_count_;
  if (it->second.access_ns == 0) {
    // The reader has not arrived yet; the entry stays so that MaybeAdaptPrefetchHorizon can
    // measure how long the data lay ready.
    it->second.finish_ns = now;
  } else {
    ++late_count_;
    // The access already added the target time, so this adds just the wait. With a target of 20 ms
    // and a wait of 30 ms the sample is 50 ms late.
    late_sum_ns_ += now - it->second.access_ns;
    lttng_ust_tracepoint(pattern_detector, window_access, name_.c_str(), object,
                         it->second.access_ns, now);
    prefetches_in_flight_.erase(it);
  }
  return true;
}

bool SequentialWindow::OnPrefetchedObjectEvicted(int64_t object) {
  // Prefetches run past the end of the window by up to the horizon, so evictions there concern
  // this window as well.
  if (!(start_ <= object && object <= end_ + prefetch_horizon_)) return false;
  clientFilePrefetchedObjectsEvicted.Increment();
  // Shrinking resets the latency count, so a burst of evictions lowers the horizon once; another
  // prefetch has to finish before the next eviction can lower it again.
  if (latency_count_ > 0) {
    const int old = prefetch_horizon_;
    DecreasePrefetchHorizonDueToCongestion();
    lttng_ust_tracepoint(pattern_detector, window_prefetch_horizon_changed, name_.c_str(), old,
                         prefetch_horizon_, 0, 0, congestion_ ? 1 : 0, kNoTrend,
                         "A prefetched object was evicted");
  }
  return true;
}

void SequentialWindow::ResetAdaptionStatistics() {
  late_sum_ns_ = 0;
  late_count_ = 0;
  // Has to be computed before the sums are cleared. It serves as the average until the new period
  // has enough samples, and is 0 if the old period had none.
  previous_average_latency_ns_ =
      latency_count_ > 0 ? (latency_sum_ns_ + latency_count_ / 2) / latency_count_ : 0;
  latency_sum_ns_ = 0;
  latency_count_ = 0;
  last_adaption_ns_ = GetClock()->SteadyNowNs();
  prefetches_in_flight_.clear();
}

int64_t SequentialWindow::AverageLatency() const {
  if (latency_count_ > minNrPrefetchLatencies.Get()) {
    // Adding half the count rounds to nearest: a sum of 11 over 4 samples gives 13 / 4 = 3.
    return (latency_sum_ns_ + latency_count_ / 2) / latency_count_;
  }
  return previous_average_latency_ns_;
}

void SequentialWindow::MaybeAdaptPrefetchHorizon(int64_t object) {
  const int static_horizon = staticPrefetchHorizon.Get();
  // A static horizon bypasses the measurements. Both branches reset the statistics on each
  // sequential access, so no lateness samples build up.
  if (static_horizon != 0) {
    // A static horizon below the current one is taken as it is (the increase path only grows).
    if (static_horizon >= prefetch_horizon_) {
      IncreasePrefetchHorizon(static_horizon - prefetch_horizon_);
    } else {
      prefetch_horizon_ = std::max(static_horizon, 1);
      ReportStatus();
      ResetAdaptionStatistics();
    }
    return;
  }
  const int64_t now = GetClock()->SteadyNowNs();
  const int64_t average_latency = AverageLatency();
  auto it = prefetches_in_flight_.find(object);
  // Only the access to the first object of a tracked prefetch goes on to adapt the horizon.
  if (it == prefetches_in_flight_.end()) return;
  if (it->second.finish_ns == 0) {
    // The object is still loading. The sample is counted when the prefetch finishes, and the
    // access time is set only once, so repeated reads do not add the target again.
    if (it->second.access_ns == 0) {
      late_sum_ns_ += target_availability_time_ns_;
      clientFileAccessAfterPrefetch.Add(0, 1);
      it->second.access_ns = now;
    }
  } else {
    ++late_count_;
    const int64_t lead = now - it->second.finish_ns;
    // Lateness is measured against the target lead: data ready 50 ms before the access with a
    // target of 20 ms counts as -30 ms, data ready 5 ms before it as +15 ms.
    late_sum_ns_ += target_availability_time_ns_ - lead;
    clientFileAccessAfterPrefetch.Add(lead, 1);
    lttng_ust_tracepoint(pattern_detector, window_access, name_.c_str(), object, now,
                         it->second.finish_ns);
    prefetches_in_flight_.erase(it);
  }
  if (late_count_ < minAdaptionSamples.Get() ||
      now - last_adaption_ns_ < static_cast<int64_t>(minAdaptionIntervalMs.Get()) * kNsPerMs) {
    return;
  }
  const int64_t late = late_sum_ns_ / late_count_;
  const int64_t target = target_availability_time_ns_;
  const int h = prefetch_horizon_;
  if (late <= 0) {
    if (late < -consider_early_ns_) {
      // With latency plus target at 100 ms, an early tolerance of 10 ms and a lateness of -110 ms,
      // the last argument is -100 ms, and a horizon of 12 scales to 100 / 200 * 12 = 6. The next
      // lines force a drop of at least one, but not below the initial horizon.
      int wished = ScaleHorizon(average_latency + target, h, consider_early_ns_ + late);
      wished = std::min(wished, h - 1);
      wished = std::max(wished, initialPrefetchHorizon.Get());
      // Never negative, also when the initial horizon was raised above the current one.
      const int decrease_by = std::max(0, std::min(h - wished, maxWindowIncrease.Get()));
      CHECK(prefetch_horizon_ > decrease_by && decrease_by >= 0)
          << h << " should decrease by " << decrease_by;
      DecreasePrefetchHorizon(decrease_by);
      lttng_ust_tracepoint(pattern_detector, window_prefetch_horizon_changed, name_.c_str(), h,
                           prefetch_horizon_, wished, late, congestion_ ? 1 : 0, kNoTrend,
                           "prefetches are too early");
    }
    // Prefetches that arrive in time end the congested state, so the next growth may use the full
    // step again.
    congestion_ = false;
  } else {
    const int max_step = std::max(
        0, std::min(congestion_ ? maxCongestedWindowIncrease.Get() : maxWindowIncrease.Get(),
                    maxWindowIncrease.Get()));
    if (latency_count_ >= minNrPrefetchLatencies.Get()) {
      const int64_t a = average_latency + target;
      int64_t wished;
      if (a == late) {
        wished = static_cast<int64_t>(h) * a;
      } else {
        // With a at 100 ms and a lateness of 50 ms, a horizon of 10 becomes 10 * 100 / 50 = 20. A
        // lateness above a makes the quotient negative, and the maximum below then turns it into h
        // + 1.
        wished = static_cast<int64_t>(
            std::ceil(static_cast<double>(h) * static_cast<double>(a) / static_cast<double>(a - late)));
      }
      wished = std::max<int64_t>(wished, h + 1);
      const int64_t allowed = std::min<int64_t>(wished, maxPrefetchHorizon.Get());
      // Never negative, also when the maximum horizon was lowered below the current one.
      const int increase_by =
          static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(allowed - h, max_step)));
      CHECK(increase_by >= 0 && increase_by <= maxWindowIncrease.Get())
          << "Increase by " << increase_by << "/" << maxWindowIncrease.Get() << " current size "
          << h << " actual allowed " << allowed;
      bool congested = false;
      double trend = kNoTrend;
      if (!disableCongestionControl.Get() && horizon_history_.size() >= 3) {
        trend = ComputeThroughputSlope();
        // Each additional object of horizon has to bring at least 2 more objects per second.
        // Backing off clears the history, so three more increases must be recorded before the
        // slope is tested again.
        if (trend < 2.0) {
          DecreasePrefetchHorizonDueToCongestion();
          congested = true;
          lttng_ust_tracepoint(pattern_detector, window_prefetch_horizon_changed, name_.c_str(), h,
                               prefetch_horizon_, wished, late, congestion_ ? 1 : 0, trend,
                               "Objects per second is not increasing with a larger prefetch "
                               "horizon");
        } else if (trend >= 2.0) {
          congestion_ = false;
        }
      }
      if (!congested && increase_by > 0) {
        // Pairs the horizon with the latency measured under it, so it is recorded before the
        // increase replaces the horizon.
        horizon_history_.push_back({h, average_latency});
        IncreasePrefetchHorizon(increase_by);
        lttng_ust_tracepoint(pattern_detector, window_prefetch_horizon_changed, name_.c_str(), h,
                             prefetch_horizon_, wished, late, congestion_ ? 1 : 0, trend,
                             "prefetches are too late");
      }
    }
  }
  // A horizon change above has already reset the counters; this retires samples of periods that
  // changed nothing, so that old measurements do not dominate.
  if (late_count_ > 100 ||
      now - last_adaption_ns_ > static_cast<int64_t>(resetStatsIntervalMs.Get()) * kNsPerMs) {
    lttng_ust_tracepoint(pattern_detector, window_scheduled_metrics_reset, name_.c_str());
    ResetAdaptionStatistics();
  }
}

void SequentialWindow::IncreasePrefetchHorizon(int increment) {
  CHECK(increment >= 0);
  prefetch_horizon_ = std::min(prefetch_horizon_ + increment, maxPrefetchHorizon.Get());
  ReportStatus();
  // The samples belong to the old horizon. The history is kept, because the slope is computed over
  // successive increases.
  ResetAdaptionStatistics();
}

void SequentialWindow::DecreasePrefetchHorizon(int decrement) {
  prefetch_horizon_ = std::max(prefetch_horizon_ - decrement, initialPrefetchHorizon.Get());
  ReportStatus();
  ResetAdaptionStatistics();
  horizon_history_.clear();
}

void SequentialWindow::DecreasePrefetchHorizonDueToCongestion() {
  clientFilePrefetchCongestionDetected.Increment();
  const int h = prefetch_horizon_;
  int candidate;
  if (horizon_history_.size() <= 3) {
    // Rounds to nearest, with halves going up: a horizon of 10 becomes 8.
    candidate = static_cast<int>(std::lround(h * 0.75));
  } else {
    candidate = std::max(static_cast<int>(h * 0.75), initialPrefetchHorizon.Get());
    auto rate = [](const HorizonHistoryEntry& e) {
      return static_cast<double>(e.horizon) / static_cast<double>(e.average_latency_ns);
    };
    const double last_rate = rate(horizon_history_.back());
    // Walks from the second newest entry to the oldest and lowers the candidate to each smaller
    // horizon that beat the newest rate. From a horizon of 20 the candidate is 15; entries 8 at
    // 100 ms, 12 at 120 ms, 16 at 200 ms and 18 at 250 ms have rates of 80, 100, 80 and 72 per
    // second, so 16 is skipped as too large, 12 is taken and then 8.
    for (size_t i = horizon_history_.size() - 1; i-- > 0;) {
      const HorizonHistoryEntry& entry = horizon_history_[i];
      if (entry.horizon <= candidate && rate(entry) > last_rate) candidate = entry.horizon;
    }
  }
  prefetch_horizon_ = std::max(candidate, initialPrefetchHorizon.Get());
  ReportStatus();
  ResetAdaptionStatistics();
  horizon_history_.clear();
  // Limits later increases to the congested step until the throughput slope recovers or prefetches
  // arrive in time.
  congestion_ = true;
}

// Least-squares slope of objects per second over the horizon, taken from the newest k entries.
// Horizons 4 and 8, both at 100 ms, give 40 and 80 objects per second and a slope of 10; if the
// latency doubles to 200 ms at 8, both rates are 40 and the slope is 0.
double SequentialWindow::ComputeThroughputSlope() const {
  if (horizon_history_.size() < 2) return 0;
  const size_t k = std::min(horizon_history_.size(),
                            static_cast<size_t>(std::max(nrItemsForSlope.Get(), 0)));
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (size_t i = horizon_history_.size() - k; i < horizon_history_.size(); ++i) {
    const double x = horizon_history_[i].horizon;
    const double y = x / static_cast<double>(horizon_history_[i].average_latency_ns) * 1e9;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  const double n = static_cast<double>(k);
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// Computes horizon * a / (a - c), so a positive c below a enlarges the horizon and a negative c
// reduces it. Equal values would divide by zero and use a divisor of 1 instead.
int SequentialWindow::ScaleHorizon(int64_t a, int horizon, int64_t c) {
  double divisor;
  if (a == c) {
    divisor = 1;
    c = a - 1;
  } else {
    divisor = static_cast<double>(a - c);
  }
  const double value = static_cast<double>(a) / divisor * horizon;
  // Rounds in the direction of the change, up when growing and down when shrinking.
  const double rounded = c >= 1 ? std::ceil(value) : std::floor(value);
  // Clamped before the cast, because converting a double outside the range of int is undefined.
  return static_cast<int>(std::clamp(rounded, -1e9, 1e9));
}

}  // namespace norvane
