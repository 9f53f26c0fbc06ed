/*
 * Defines the process-wide tunables and metrics of the window-based read-ahead detector, and maps
 * a pattern value to the gauge that goes with it. Each integer tunable carries its key, default,
 * description and the lowest and highest value meant for it; the one boolean has no range. The
 * objects are built during static initialisation, so other static initialisers must not rely on
 * them being ready. Pattern values 0 to 3 link the parts: they index the key table of the
 * detection counter and select the gauge, so both must change together.
 */
#include "client/readahead/readahead_constants.h"

#include <array>

#include "client/log/logging.h"
#include "client/metrics/metric-inl.h"

namespace norvane {

// The most objects a prefetch horizon or one of its steps may span.
constexpr int kMostPrefetchObjects = 1000000;

GlobalConstant<int> numberOfSequentialWindows(
    "number_of_sequential_windows", 3, "Number of sequential windows to use in pattern detector", 1,
    1000);
GlobalConstant<int> sequentialWindowConsiderFetchedEarlyMs(
    "sequential_window_consider_fetched_early_ms", 1000,
    "If prefetches are more than this before the access we consider them too early.", 0,
    kConstantDayMs);
// Together with the early limit this leaves a band that is neither: with the defaults, data
// fetched 400 ms before its access is fine, 100 ms is late and 1200 ms is early. The two ranges
// are independent, so keep this value below the early limit when changing either.
GlobalConstant<int> sequentialWindowConsiderFetchedLateMs(
    "sequential_window_consider_fetched_late_ms", 150,
    "If prefetches are less than this before the access we consider them too late.", 0,
    kConstantDayMs);
GlobalConstant<int> sequentialWindowSize(
    "sequential_window_size", 5,
    "Number of consecutive objects to which IO is considered sequential", 1, kConstantLargestInt);
GlobalConstant<int> maxWindowIncrease("sequential_window_max_increase", 12,
                                      "Maximum increase of the prefetch horizon", 0,
                                      kMostPrefetchObjects);
// Applies instead of the normal limit under congestion; by default a step shrinks from at most 12
// objects to at most 1. The lower bound of 0 permits a setting without any growth.
GlobalConstant<int> maxCongestedWindowIncrease("sequential_window_max_congested_increase", 1,
                                               "Maximum increase of the prefetch horizon when "
                                               "congested",
                                               0, kMostPrefetchObjects);
GlobalConstant<int> minAdaptionIntervalMs("sequential_window_min_adaption_interval_ms", 300,
                                          "Minimum time spent between window modifications", 0,
                                          kConstantDayMs);
GlobalConstant<int> resetStatsIntervalMs(
    "sequential_window_reset_stats_interval_ms", 30000,
    "Time in ms after which the statistics for window adaption should be reset", 0, kConstantDayMs);
GlobalConstant<int> minAdaptionSamples("sequential_window_min_adaption_samples", 3,
                                       "Minimum number of samples necessary for window adaption", 1,
                                       kConstantLargestInt);
// The lower bound is 2 because a slope needs at least two points.
GlobalConstant<int> nrItemsForSlope(
    "sequential_window_nr_items_for_slope", 4,
    "Number of items in the history used for slope calculation. A higher value will decrease "
    "the reaction speed on congestion.",
    2, kConstantLargestInt);
GlobalConstant<int> minNrPrefetchLatencies(
    "sequential_window_min_nr_prefetch_latencies", 2,
    "Minimum number of prefetch latencies required before deciding for a new prefetch horizon.", 0,
    kConstantLargestInt);
GlobalConstant<int> maxPrefetchHorizon("sequential_window_max_prefetch_horizon", 200,
                                       "Maximum prefetch horizon that is used.", 1,
                                       kMostPrefetchObjects);
// Shares the lower and upper bound of the maximum horizon but is not tied to it here, so a changed
// setting should stay at or below that maximum (2 against 200 by default).
GlobalConstant<int> initialPrefetchHorizon("sequential_window_initial_prefetch_horizon", 2,
                                           "Initially used prefeth horizon.", 1,
                                           kMostPrefetchObjects);
GlobalConstant<bool> disableCongestionControl(
    "sequential_window_disable_congestion_control", false,
    "Disable congestion control and increase window up to max_prefetch_horizon");
GlobalConstant<int> minPercentObjectUsage(
    "sequential_window_min_percent_object_usage", 40,
    "Minimum this percent of the object size has to be used to trigger prefetching.", 0, 100);
GlobalConstant<int> forcePattern("seqiential_window_force_pattern", 0,
                                 "Force a static pattern: 1 = Random, 3 = Sequential", 0, 3);
GlobalConstant<int> staticPrefetchHorizon("sequential_window_static_prefetch_horizon", 0,
                                          "Static prefetch horizon for testing", 0,
                                          kMostPrefetchObjects);

namespace {
// The position is the pattern value: 0 undecided, 1 random, 2 expecting sequential, 3 sequential.
// Reordering the entries would book detections under the wrong key, and the size must match the
// counter's template argument of 4.
const std::array<const char*, 4> kPatternKeys = {"undecided", "random", "expecting sequential",
                                                 "sequential"};

// Joins the filters of three severities into one list, in the order Info (60), Warning (150),
// Error (199). The Error threshold sits just under the default maximum horizon of 200, so a change
// of that default calls for another look at these numbers.
MetricNoteFilters AheadNotes() {
  MetricNoteFilters filters = NotesAbove(kLogInfo, 60);
  for (MetricNoteFilters more : {NotesAbove(kLogWarning, 150), NotesAbove(kLogError, 199)}) {
    filters.insert(filters.end(), more.begin(), more.end());
  }
  return filters;
}
}  // namespace

CounterArrayMetric<4> clientFilePrefetcherDetectedPatterns(
    "/client/file/prefetcher_detected_patterns",
    "Total number of times a pattern was detected for an IO operation", kPatternKeys);
GaugeMetricWithStats clientFileCurrentUndecided("/client/file/current_undecided",
                                                "Open files with undecided IO pattern");
GaugeMetricWithStats clientFileCurrentRandom("/client/file/current_random",
                                             "Open files with random IO pattern");
GaugeMetricWithStats clientFileCurrentExpectingSequential(
    "/client/file/current_expecting_sequential", "Open files with sequential IO pattern");
GaugeMetricWithStats clientFileCurrentSequential("/client/file/current_sequential",
                                                 "Open files with sequential IO pattern");
CounterMetric clientFileDroppedActiveWindows(
    "/client/file/dropped_active_windows",
    "Dropped sequential windows although prefetches were in flight", NotesAbove(kLogInfo, 0));
CounterMetric clientFilePrefetchedObjectsEvicted(
    "/client/file/prefetched_objects_evicted",
    "Number of prefetched objects that were evicted and caused a prefetch decrement.");
LatencyHistogramMetric clientFileAccessAfterPrefetch(
    "/client/file/access_after_prefetch",
    "How long after a prefetch is the data actually accessed.");
CounterMetric clientFilePrefetchCongestionDetected(
    "/client/file/prefetch_congestion_detected",
    "Number of times the prefetch horizon was reduced due to congestion.",
    NotesAbove(kLogInfo, 0));
// The bucket bounds are dense up to 100 and end at 1000, five times the default maximum horizon. A
// horizon configured far higher can produce values beyond the last bound, where the histogram no
// longer tells them apart.
HistogramMetric clientCachePrefetchNoObjectsAhead(
    "/client/cache/prefetch_no_objects_ahead",
    "How many objects a prefetch is ahead of the currently read object.", kUnitNone,
    {1, 3, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 500, 1000},
    AheadNotes());

// The result is never null and points to a static object the caller must not delete. A caller that
// moves a window between patterns has to look up the old and the new gauge separately.
GaugeMetricWithStats* WindowPatternGauge(int32_t pattern) {
  switch (pattern) {
    case 0:
      return &clientFileCurrentUndecided;
    case 2:
      return &clientFileCurrentExpectingSequential;
    case 3:
      return &clientFileCurrentSequential;
    // Covers 1 (random) and also every value outside 0 to 3, so an unexpected pattern is counted
    // as random.
    default:
      return &clientFileCurrentRandom;
  }
}

}  // namespace norvane
