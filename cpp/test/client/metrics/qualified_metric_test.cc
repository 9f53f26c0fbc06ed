#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric.h"
#include "test/client/metrics/fake_clock_metric_test.h"

namespace norvane {
namespace qualified_metric_test {
namespace {

constexpr int64_t kNowMs = 1700000000999;

int64_t FourCpus() {
  return 4;
}
int64_t FiftyOneCpus() {
  return 51;
}
int64_t FiftyTwoCpus() {
  return 52;
}

class QualifiedMetricTest : public FakeClockMetricTest<kNowMs> {};

TEST_F(QualifiedMetricTest, StripesFollowTheCpuCount) {
  const struct {
    metrics_internal::CpuCountFunction cpus;
    int64_t stripes;
  } cases[] = {{&FourCpus, 80}, {&FiftyOneCpus, 1020}, {&FiftyTwoCpus, 1024}};
  for (const auto& c : cases) {
    metrics_internal::CpuCountFunction previous = metrics_internal::SetCpuCountFunction(c.cpus);
    DynamicQualifiedCounterMetric metric("/qualified_test/striped", "", "rpc-target");
    metrics_internal::SetCpuCountFunction(previous);
    EXPECT_EQ(metric.lock_stripes(), c.stripes);
  }
}

TEST_F(QualifiedMetricTest, CountsPerQualifier) {
  DynamicQualifiedCounterMetric metric("/qualified_test/counts", "", "rpc-target");
  EXPECT_EQ(metric.label_name(), "rpc-target");
  EXPECT_EQ(metric.value_type(), kMetricCounter);
  EXPECT_EQ(metric.unit(), kUnitNone);
  metric.IncrementBy("a", 5);
  EXPECT_EQ(metric.Get("a"), 5);
  EXPECT_EQ(metric.Get("b"), 0);
  metric.Decrement("z");
  EXPECT_EQ(metric.Get("z"), -1);
  metric.DecrementBy("a", 2);
  EXPECT_EQ(metric.Get("a"), 3);

  metrics::MetricStream stream = DataOf(metric);
  ASSERT_EQ(stream.sample_size(), 2);  // "b" was only read, never created.
  std::set<std::string> qualifiers;
  for (const metrics::ValueSample& sample : stream.sample()) {
    ASSERT_EQ(sample.qualifier_size(), 1);
    qualifiers.insert(sample.qualifier(0));
    EXPECT_EQ(sample.timestamp_millis(), kNowMs);
    EXPECT_EQ(sample.double_value(), sample.qualifier(0) == "rpc-target=a" ? 3.0 : -1.0);
  }
  EXPECT_EQ(qualifiers, (std::set<std::string>{"rpc-target=a", "rpc-target=z"}));
  EXPECT_TRUE(metric.ToKeyValue().empty());
}

TEST_F(QualifiedMetricTest, SetIfPresentNeverCreates) {
  DynamicQualifiedGaugeMetric metric("/qualified_test/last_update", "", "stream-type",
                                     kUnitMilliseconds);
  EXPECT_EQ(metric.value_type(), kMetricGauge);
  EXPECT_EQ(metric.unit(), kUnitMilliseconds);
  metric.SetIfPresent("x", 7);
  EXPECT_EQ(DataOf(metric).sample_size(), 0);
  metric.IncrementBy("x", 0);
  metric.SetIfPresent("x", 7);
  EXPECT_EQ(metric.Get("x"), 7);
}

TEST_F(QualifiedMetricTest, HtmlListsEveryQualifierAndFlagsOnlyAnEmptyMetric) {
  DynamicQualifiedCounterMetric metric("/qualified_test/html", "", "code");
  metric.IncrementBy("<EIO>", 0);
  std::vector<MetricHtmlRow> rows = metric.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "/qualified_test/html");
  EXPECT_EQ(rows[0].value, "<table><tr><td>&lt;EIO&gt;</td><td>0</td></tr></table>");
  EXPECT_FALSE(rows[0].zero);
  ASSERT_EQ(DataOf(metric).sample_size(), 1);
  EXPECT_EQ(DataOf(metric).sample(0).qualifier(0), "code=<EIO>");

  metric.Reset();
  rows = metric.ToKeyValueHtml();
  EXPECT_EQ(rows[0].value, "<table></table>");
  EXPECT_TRUE(rows[0].zero);
  EXPECT_EQ(DataOf(metric).sample_size(), 0);
}

TEST_F(QualifiedMetricTest, KeepsCountingWhileMetricsAreDisabled) {
  DynamicQualifiedCounterMetric metric("/qualified_test/always_on", "", "code");
  disableMetrics.Set(true);
  metric.IncrementBy("EIO", 2);
  EXPECT_EQ(metric.Get("EIO"), 2);
  metric.Reset();
  EXPECT_EQ(metric.Get("EIO"), 0);
}

TEST_F(QualifiedMetricTest, ConcurrentUpdatesOfManyQualifiersAreExact) {
  DynamicQualifiedCounterMetric metric("/qualified_test/concurrent", "", "rpc-target");
  constexpr int kThreads = 8;
  constexpr int kQualifiers = 1500;  // Enough to grow the table while the threads run.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metric, t] {
      for (int round = 0; round < 3; ++round) {
        for (int q = 0; q < kQualifiers; ++q) {
          metric.IncrementBy("target" + std::to_string((q + t * 97) % kQualifiers), 1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  metrics::MetricStream stream = DataOf(metric);
  ASSERT_EQ(stream.sample_size(), kQualifiers);
  for (const metrics::ValueSample& sample : stream.sample()) {
    EXPECT_EQ(sample.double_value(), 3.0 * kThreads) << sample.qualifier(0);
  }
}

TEST(QualifiedMetricDeathTest, LabelWithUnderscoreIsFatal) {
  EXPECT_DEATH(DynamicQualifiedCounterMetric("/qualified_test/bad_label", "", "rpc_target"),
               "source_name.find\\(\"_\"\\) == std::string::npos: rpc_target");
}

}  // namespace
}  // namespace qualified_metric_test
}  // namespace norvane
