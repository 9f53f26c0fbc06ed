#include "client/metrics/metric.h"

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "test/client/metrics/fake_clock_metric_test.h"

namespace norvane {
namespace metric_test {
namespace {

constexpr int64_t kNowMs = 1700000000123;

class MetricTest : public FakeClockMetricTest<kNowMs> {};

TEST_F(MetricTest, CounterRendersItsSum) {
  CounterMetric counter("/metric_test/counter", "a counter");
  counter.Increment();
  counter.Increment();
  counter.Increment();

  EXPECT_EQ(counter.ToKeyValue(), (MetricKeyValues{{"/metric_test/counter", "3"}}));
  std::vector<MetricHtmlRow> rows = counter.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].zero);
  EXPECT_EQ(rows[0].key, "/metric_test/counter");
  EXPECT_EQ(rows[0].value, "3");
  metrics::MetricStream stream = DataOf(counter);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).double_value(), 3.0);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), kNowMs);
  EXPECT_EQ(stream.sample(0).qualifier_size(), 0);
  EXPECT_FALSE(stream.sample(0).has_text_value());
  EXPECT_FALSE(stream.has_name());

  counter.Reset();
  EXPECT_EQ(counter.ToKeyValue(), (MetricKeyValues{{"/metric_test/counter", "0"}}));
  EXPECT_TRUE(counter.ToKeyValueHtml()[0].zero);
}

TEST_F(MetricTest, NeverIncrementedCounterStillYieldsASample) {
  CounterMetric counter("/metric_test/idle_counter", "");
  metrics::MetricStream stream = DataOf(counter);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_TRUE(stream.sample(0).has_double_value());
  EXPECT_EQ(stream.sample(0).double_value(), 0.0);
}

TEST_F(MetricTest, GetDataAppendsWithoutTouchingTheStream) {
  GaugeMetric gauge("/metric_test/appending", "");
  metrics::MetricStream stream;
  stream.set_name("kept");
  stream.set_is_fully_qualified(false);
  stream.add_sample()->set_text_value("earlier");
  gauge.GetData(&stream);
  EXPECT_EQ(stream.name(), "kept");
  ASSERT_EQ(stream.sample_size(), 2);
  EXPECT_EQ(stream.sample(0).text_value(), "earlier");
}

TEST_F(MetricTest, DisabledMetricsFreezeCountersAndGaugesButNotTexts) {
  CounterMetric counter("/metric_test/frozen_counter", "");
  GaugeMetric gauge("/metric_test/frozen_gauge", "");
  GaugeMetricWithStats stats("/metric_test/frozen_stats", "");
  StringMetric text("/metric_test/unfrozen_text", "");
  StringSetMetric set("/metric_test/unfrozen_set", "");
  counter.IncrementBy(2);
  gauge.Set(5);
  stats.Set(7);
  stats.Set(4);

  disableMetrics.Set(true);
  EXPECT_FALSE(MetricsEnabled());
  counter.Increment();
  counter.IncrementBy(10);
  counter.Reset();
  gauge.Set(1);
  gauge.IncrementBy(3);
  gauge.DecrementBy(3);
  stats.Set(100);
  stats.Increment();
  stats.IncrementBy(5);
  stats.UpdateMax(1000);
  stats.Reset();
  text.Set("a");
  text.Append("b");
  set.Insert("x");

  EXPECT_EQ(counter.Get(), 2);
  EXPECT_EQ(gauge.Get(), 5);
  EXPECT_EQ(stats.Get(), 4);
  EXPECT_EQ(stats.GetMax(), 7);
  EXPECT_EQ(text.ToKeyValue()[0].second, "ab");
  EXPECT_EQ(set.ToKeyValue()[0].second, "x");
  // Readings work in both states.
  EXPECT_EQ(DataOf(counter).sample(0).double_value(), 2.0);

  disableMetrics.Set(false);
  counter.Increment();
  EXPECT_EQ(counter.Get(), 3);
}

TEST_F(MetricTest, GaugeGoesNegative) {
  GaugeMetric gauge("/metric_test/gauge", "", {new MetricUpperLimit(kLogWarning, 100)});
  gauge.Set(5);
  gauge.DecrementBy(7);
  EXPECT_EQ(gauge.ToKeyValue(), (MetricKeyValues{{"/metric_test/gauge", "-2"}}));
  EXPECT_EQ(DataOf(gauge).sample(0).double_value(), -2.0);
  EXPECT_FALSE(gauge.ToKeyValueHtml()[0].zero);
  std::vector<MetricNote> notes = gauge.GetNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].second, "Value above limit of 100 current value: 18446744073709551614");
  gauge.Reset();
  EXPECT_EQ(gauge.Get(), -2);
}

TEST_F(MetricTest, NotesAboveSeveralLimitsNoteEachLimitPassedInTheirOrder) {
  GaugeMetric gauge("/metric_test/noted", "",
                    NotesAbove({{kLogInfo, 5}, {kLogWarning, 10}, {kLogError, 20}}));
  struct Case {
    int64_t value;
    std::vector<MetricNote> notes;
  };
  const Case cases[] = {
      {5, {}},
      {6, {{kLogInfo, "Value above limit of 5 current value: 6"}}},
      {15,
       {{kLogInfo, "Value above limit of 5 current value: 15"},
        {kLogWarning, "Value above limit of 10 current value: 15"}}},
      {21,
       {{kLogInfo, "Value above limit of 5 current value: 21"},
        {kLogWarning, "Value above limit of 10 current value: 21"},
        {kLogError, "Value above limit of 20 current value: 21"}}},
  };
  for (const Case& c : cases) {
    gauge.Set(c.value);
    EXPECT_EQ(gauge.GetNotes(), c.notes) << c.value;
  }
}

TEST_F(MetricTest, GaugeWithStatsKeepsItsMaximumUntilReset) {
  GaugeMetricWithStats gauge("/metric_test/stats", "", kUnitBytes);
  gauge.Set(10);
  gauge.Set(3);
  EXPECT_EQ(gauge.ToKeyValue(),
            (MetricKeyValues{{"/metric_test/stats", "3"}, {"/metric_test/stats_max", "10"}}));
  std::vector<MetricHtmlRow> rows = gauge.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].key, "/metric_test/stats_max");
  EXPECT_EQ(rows[1].value, "10");
  metrics::MetricStream stream = DataOf(gauge);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).double_value(), 3.0);

  gauge.Reset();
  EXPECT_EQ(gauge.GetMax(), 3);
  gauge.Increment();
  EXPECT_EQ(gauge.Get(), 4);
  EXPECT_EQ(gauge.GetMax(), 4);
  gauge.DecrementBy(4);
  EXPECT_EQ(gauge.Get(), 0);
  EXPECT_EQ(gauge.GetMax(), 4);
  EXPECT_TRUE(gauge.ToKeyValueHtml()[0].zero);
  EXPECT_FALSE(gauge.ToKeyValueHtml()[1].zero);
}

TEST_F(MetricTest, GaugeWithStatsIgnoresValuesBelowItsMaximum) {
  GaugeMetricWithStats gauge("/metric_test/stats_negative", "");
  gauge.Set(-5);
  EXPECT_EQ(gauge.Get(), -5);
  EXPECT_EQ(gauge.GetMax(), 0);
  gauge.IncrementBy(8);
  EXPECT_EQ(gauge.GetMax(), 3);
}

TEST_F(MetricTest, GaugeWithStatsMaximumIsExactUnderConcurrentIncrements) {
  GaugeMetricWithStats gauge("/metric_test/stats_concurrent", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        gauge.Increment();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(gauge.Get(), 160000);
  EXPECT_EQ(gauge.GetMax(), 160000);
}

TEST_F(MetricTest, StringMetricHoldsAndEscapesItsText) {
  StringMetric text("/metric_test/text", "");
  std::vector<MetricHtmlRow> rows = text.ToKeyValueHtml();
  EXPECT_TRUE(rows[0].zero);
  EXPECT_EQ(rows[0].value, "<pre></pre>");
  EXPECT_EQ(DataOf(text).sample(0).text_value(), "");
  EXPECT_TRUE(DataOf(text).sample(0).has_text_value());

  text.Set("a");
  text.Append("b");
  EXPECT_EQ(text.ToKeyValue(), (MetricKeyValues{{"/metric_test/text", "ab"}}));
  EXPECT_EQ(text.ToKeyValueHtml()[0].value, "<pre>ab</pre>");
  EXPECT_FALSE(text.ToKeyValueHtml()[0].zero);

  text.Set("<script>&");
  EXPECT_EQ(text.ToKeyValueHtml()[0].value, "<pre>&lt;script&gt;&amp;</pre>");
  EXPECT_EQ(text.ToKeyValue()[0].second, "<script>&");
  metrics::MetricStream stream = DataOf(text);
  EXPECT_EQ(stream.sample(0).text_value(), "<script>&");
  EXPECT_EQ(stream.sample(0).timestamp_millis(), kNowMs);
  text.Reset();
  EXPECT_EQ(text.ToKeyValue()[0].second, "<script>&");
}

TEST_F(MetricTest, StringSetHoldsEachTextOnceInOrder) {
  StringSetMetric set("/metric_test/set", "");
  EXPECT_TRUE(set.ToKeyValueHtml()[0].zero);
  set.Insert("b");
  set.Insert("a");
  set.Insert("b");
  EXPECT_EQ(DataOf(set).sample(0).text_value(), "a, b");
  EXPECT_EQ(set.ToKeyValue(), (MetricKeyValues{{"/metric_test/set", "a,b"}}));
  EXPECT_EQ(set.ToKeyValueHtml()[0].value, "<pre>a,\nb</pre>");
  set.Insert("<c>");
  EXPECT_EQ(set.ToKeyValueHtml()[0].value, "<pre>&lt;c&gt;,\na,\nb</pre>");
  set.Reset();
  EXPECT_EQ(set.ToKeyValue()[0].second, "<c>,a,b");
}

TEST_F(MetricTest, CallbackMetricRendersWhatTheCallbackReturns) {
  metrics::ValueSample next;
  CallbackMetric metric("/metric_test/callback", "", [&next] { return next; });

  next.set_double_value(2.5);
  EXPECT_EQ(metric.ToKeyValue(), (MetricKeyValues{{"/metric_test/callback", "2.500000"}}));
  next.set_double_value(0);
  std::vector<MetricHtmlRow> rows = metric.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "0.000000");
  EXPECT_FALSE(rows[0].zero);

  next.Clear();
  next.set_text_value("<up>");
  EXPECT_EQ(metric.ToKeyValue(), (MetricKeyValues{{"/metric_test/callback", "<up>"}}));
  EXPECT_EQ(metric.ToKeyValueHtml()[0].value, "&lt;up&gt;");

  next.Clear();
  EXPECT_TRUE(metric.ToKeyValue().empty());
  EXPECT_TRUE(metric.ToKeyValueHtml().empty());
  metrics::MetricStream stream = DataOf(metric);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), kNowMs);
  EXPECT_FALSE(stream.sample(0).has_double_value());

  next.set_timestamp_millis(17);
  EXPECT_EQ(DataOf(metric).sample(0).timestamp_millis(), 17);
  EXPECT_EQ(metric.value_type(), kMetricGauge);
}

TEST_F(MetricTest, CallbackExceptionsReachTheReader) {
  CallbackMetric metric("/metric_test/throwing_callback", "",
                        []() -> metrics::ValueSample { throw std::runtime_error("down"); });
  EXPECT_THROW(metric.ToKeyValue(), std::runtime_error);
  metrics::MetricStream stream;
  EXPECT_THROW(metric.GetData(&stream), std::runtime_error);
}

TEST(MetricDeathTest, EmptyCallbackIsFatal) {
  EXPECT_DEATH(CallbackMetric("/metric_test/no_callback", "", nullptr),
               "Assertion has failed cb_: ");
}

TEST(MetricDeathTest, UnknownUnitIsFatal) {
  EXPECT_DEATH(CounterMetric("/metric_test/bad_unit", "", 6), "/metric_test/bad_unit unit 6");
}

}  // namespace
}  // namespace metric_test
}  // namespace norvane
