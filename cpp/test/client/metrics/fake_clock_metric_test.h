// The fixture of metric tests that read what a metric renders: every test runs on a fake clock
// at `kNowMs`, and metrics are enabled again after each test.

#ifndef NORVANE_TEST_METRICS_FAKE_CLOCK_METRIC_TEST_H_
#define NORVANE_TEST_METRICS_FAKE_CLOCK_METRIC_TEST_H_

#include <cstdint>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric.h"

namespace norvane {

template <int64_t kNowMs>
class FakeClockMetricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kNowMs);
  }
  void TearDown() override {
    disableMetrics.Set(false);
    UseRealClock();
  }

  // What `metric` renders.
  static metrics::MetricStream DataOf(const Metric& metric) {
    metrics::MetricStream stream;
    metric.GetData(&stream);
    return stream;
  }
};

}  // namespace norvane

#endif  // NORVANE_TEST_METRICS_FAKE_CLOCK_METRIC_TEST_H_
