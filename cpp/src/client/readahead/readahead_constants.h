// The tunables and metrics of the window-based read-ahead detector (PatternDetector and its
// SequentialWindows). They are registered here once; other layers that read the same keys use
// these objects.
//
// Thread-safety: constants and metrics are safe to read and update from any thread.

#ifndef NORVANE_READAHEAD_READAHEAD_CONSTANTS_H_
#define NORVANE_READAHEAD_READAHEAD_CONSTANTS_H_

#include "client/base/global_constant.h"
#include "client/metrics/metric.h"

namespace norvane {

extern GlobalConstant<int> numberOfSequentialWindows;
extern GlobalConstant<int> sequentialWindowConsiderFetchedEarlyMs;
extern GlobalConstant<int> sequentialWindowConsiderFetchedLateMs;
extern GlobalConstant<int> sequentialWindowSize;
extern GlobalConstant<int> maxWindowIncrease;
extern GlobalConstant<int> maxCongestedWindowIncrease;
extern GlobalConstant<int> minAdaptionIntervalMs;
extern GlobalConstant<int> resetStatsIntervalMs;
extern GlobalConstant<int> minAdaptionSamples;
extern GlobalConstant<int> nrItemsForSlope;
extern GlobalConstant<int> minNrPrefetchLatencies;
extern GlobalConstant<int> maxPrefetchHorizon;
extern GlobalConstant<int> initialPrefetchHorizon;
extern GlobalConstant<bool> disableCongestionControl;
extern GlobalConstant<int> minPercentObjectUsage;
extern GlobalConstant<int> forcePattern;
extern GlobalConstant<int> staticPrefetchHorizon;

// Index = AccessPattern value.
extern CounterArrayMetric<4> clientFilePrefetcherDetectedPatterns;
extern GaugeMetricWithStats clientFileCurrentUndecided;
extern GaugeMetricWithStats clientFileCurrentRandom;
extern GaugeMetricWithStats clientFileCurrentExpectingSequential;
extern GaugeMetricWithStats clientFileCurrentSequential;
extern CounterMetric clientFileDroppedActiveWindows;
extern CounterMetric clientFilePrefetchedObjectsEvicted;
extern LatencyHistogramMetric clientFileAccessAfterPrefetch;
extern CounterMetric clientFilePrefetchCongestionDetected;
extern HistogramMetric clientCachePrefetchNoObjectsAhead;

// The gauge that counts windows of `pattern` (0..3).
GaugeMetricWithStats* WindowPatternGauge(int32_t pattern);

}  // namespace norvane

#endif  // NORVANE_READAHEAD_READAHEAD_CONSTANTS_H_
