/*
 * Checks metrics that hold several values: arrays, whose keys are fixed at construction, and maps,
 * whose keys appear with their first update. Each test changes a metric and then compares its
 * three outputs: the key/value text, the HTML row with its zero flag, and the samples of the
 * metric stream. Arrays leave zero values out of the HTML but keep them in the text and the
 * samples, whereas maps show each key they hold. The remaining tests cover notes, the global
 * switch that makes updates ineffective, and the fatal checks of keys and labels. The clock is
 * fixed, so timestamps can be compared exactly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric.h"
#include "test/client/metrics/fake_clock_metric_test.h"

namespace norvane {
namespace {

constexpr int64_t kNowMs = 1700000000789;

// The position is the key passed to Increment: key 2 counts "expecting sequential". The order here
// therefore decides both the labels and the order of the output.
const std::array<const char*, 4> kPatterns = {"undecided", "random", "expecting sequential",
                                              "sequential"};
const std::array<const char*, 5> kConsumerLabels = {"volume-uuid", "user", "process", "directory",
                                                    "file"};

class ArrayMapMetricTest : public FakeClockMetricTest<kNowMs> {};

TEST_F(ArrayMapMetricTest, CounterArrayRendersEveryKey) {
  CounterArrayMetric<4> patterns("/array_test/patterns", "", kPatterns);
  patterns.Increment(2);
  // The text lists zero values too and ends each pair with a space, the last one included. The
  // HTML below shows only the key that is not 0.
  EXPECT_EQ(patterns.ToKeyValue(),
            (MetricKeyValues{{"/array_test/patterns",
                              "undecided=0 random=0 expecting sequential=1 sequential=0 "}}));
  std::vector<MetricHtmlRow> rows = patterns.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "<table><tr><td>key=expecting sequential</td><td>1</td></tr></table>");
  EXPECT_FALSE(rows[0].zero);
  EXPECT_EQ(patterns.value_type(), kMetricCounter);
}

TEST_F(ArrayMapMetricTest, AllZeroArrayIsMarkedZeroAndStillSamplesEveryKey) {
  CounterArrayMetric<4> patterns("/array_test/idle_patterns", "", kPatterns);
  std::vector<MetricHtmlRow> rows = patterns.ToKeyValueHtml();
  EXPECT_EQ(rows[0].value, "<table></table>");
  // Every key at zero: the page may hide the row, as for an empty map metric.
  EXPECT_TRUE(rows[0].zero);
  metrics::MetricStream stream = DataOf(patterns);
  // Zero values are still sent as samples, so a reader of the stream sees all four keys from the
  // start. An array's qualifier is the bare key name, without the "label=" that maps put in front.
  ASSERT_EQ(stream.sample_size(), 4);
  for (int key = 0; key < 4; ++key) {
    ASSERT_EQ(stream.sample(key).qualifier_size(), 1);
    EXPECT_EQ(stream.sample(key).qualifier(0), kPatterns[key]);
    EXPECT_TRUE(stream.sample(key).has_double_value());
    EXPECT_EQ(stream.sample(key).double_value(), 0.0);
    EXPECT_EQ(stream.sample(key).timestamp_millis(), kNowMs);
  }
}

TEST_F(ArrayMapMetricTest, GaugeArrayGoesNegativeAndNotesPerKey) {
  // The upper limit of 0 is applied to each key separately and yields one note for each key above
  // it.
  GaugeArrayMetric<6> states(
      "/array_test/states", "",
      {"CONNECTING", "IDLE", "ACTIVE", "CLOSED", "FAILED", "WAIT_FOR_RECONNECT"},
      {new MetricUpperLimit(kLogDebug, 0)});
  states.IncrementBy(1, 2);
  states.IncrementBy(4, -3);
  EXPECT_EQ(states.value_type(), kMetricGauge);
  EXPECT_EQ(states.ToKeyValue()[0].second,
            "CONNECTING=0 IDLE=2 ACTIVE=0 CLOSED=0 FAILED=-3 WAIT_FOR_RECONNECT=0 ");
  EXPECT_EQ(states.ToKeyValueHtml()[0].value,
            "<table><tr><td>key=IDLE</td><td>2</td></tr>"
            "<tr><td>key=FAILED</td><td>-3</td></tr></table>");
  EXPECT_EQ(DataOf(states).sample(4).double_value(), -3.0);
  std::vector<MetricNote> notes = states.GetNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], MetricNote(kLogDebug, "Value above limit of 0 current value: IDLE=2"));
  // The limit check and its text take the value as an unsigned 64-bit number: -3 becomes 2^64 - 3
  // = 18446744073709551613 and so counts as above 0. The outputs checked before show the signed
  // -3.
  EXPECT_EQ(notes[1], MetricNote(kLogDebug,
                                 "Value above limit of 0 current value: "
                                 "FAILED=18446744073709551613"));

  states.Reset();
  EXPECT_EQ(states.Get(1), 0);
  EXPECT_EQ(states.Get(4), 0);
}

TEST_F(ArrayMapMetricTest, DisabledArrayKeepsItsValues) {
  CounterArrayMetric<4> patterns("/array_test/disabled_patterns", "", kPatterns);
  patterns.Increment(3);
  disableMetrics.Set(true);
  patterns.Increment(3);
  patterns.IncrementBy(0, 5);
  // Reset is ignored like the increments, so key 3 keeps the single count from before the switch.
  // Reading still works.
  patterns.Reset();
  EXPECT_EQ(patterns.Get(3), 1);
  EXPECT_EQ(patterns.Get(0), 0);
}

TEST(ArrayMetricDeathTest, KeyOutOfRangeIsFatal) {
  CounterArrayMetric<4> patterns("/array_test/out_of_range", "", kPatterns);
  // The valid keys are 0 to 3, so 4 is the first one past the end. The statement runs in a child
  // process, and the test itself goes on.
  EXPECT_DEATH(patterns.IncrementBy(4, 1),
               "Assertion has failed key >= 0 && key < S: "
               "key out of range: 4 for array metric of size 4");
  EXPECT_DEATH(patterns.Increment(-1), "key out of range: -1 for array metric of size 4");
  // The range is checked even while metrics are disabled, so a wrong key does not go unnoticed.
  // The switch is set in the child process only and does not carry over to other tests.
  EXPECT_DEATH(
      {
        disableMetrics.Set(true);
        patterns.Increment(4);
      },
      "key out of range: 4 for array metric of size 4");
}

using PoolMap = GaugeMapMetric<std::string, 1>;
using ConsumerMap = GaugeMapMetric<std::string, 5>;

TEST_F(ArrayMapMetricTest, MapKeysComeIntoBeingWithTheirFirstUpdate) {
  PoolMap pools("/map_test/pools", "", kUnitNone, {"pool"});
  EXPECT_EQ(pools.ToKeyValue(), (MetricKeyValues{{"/map_test/pools", ""}}));
  EXPECT_EQ(pools.ToKeyValueHtml()[0].value, "<table></table>");
  EXPECT_EQ(DataOf(pools).sample_size(), 0);

  // A missing key starts at 0, so a first change of -1 leaves -1.
  pools.IncrementBy({"absent"}, -1);
  EXPECT_EQ(pools.Get({"absent"}), -1);
  // Clear removes the key itself; otherwise "absent" would still show up in the text below.
  pools.Clear();
  pools.Increment({"default"});
  pools.IncrementBy({"default"}, 2);
  EXPECT_EQ(pools.ToKeyValue(), (MetricKeyValues{{"/map_test/pools", "pool:default=3 "}}));
  EXPECT_EQ(pools.ToKeyValueHtml()[0].value,
            "<table><tr><td>pool=default</td><td>3</td></tr></table>");
  EXPECT_FALSE(pools.ToKeyValueHtml()[0].zero);
  EXPECT_EQ(pools.value_type(), kMetricGauge);
}

TEST_F(ArrayMapMetricTest, MapOrdersKeysByteWise) {
  PoolMap pools("/map_test/ordered", "", kUnitNone, {"pool"});
  // Inserted out of order on purpose. Bytes compare as unsigned, so "\xff" comes last; as a signed
  // char it would be -1 and come first. "B" precedes the lower-case names, and "a" precedes "ab"
  // as its prefix.
  for (const char* name : {"b", "\xff", "a", "ab", "B"}) {
    pools.Set({name}, 1);
  }
  EXPECT_EQ(pools.ToKeyValue()[0].second, "pool:B=1 pool:a=1 pool:ab=1 pool:b=1 pool:\xff=1 ");
}

TEST_F(ArrayMapMetricTest, GaugeMapResetKeepsKeysAtZero) {
  PoolMap pools("/map_test/gauge_reset", "", kUnitNone, {"pool"});
  pools.Set({"a"}, 4);
  pools.Set({"b"}, 5);
  // Set replaces the value: "a" is 6 afterwards, not 10.
  pools.Set({"a"}, 6);
  EXPECT_EQ(pools.Get({"a"}), 6);
  // Both keys remain with the value 0 and, unlike zero values of an array, still get their rows in
  // the HTML.
  pools.Reset();
  metrics::MetricStream stream = DataOf(pools);
  ASSERT_EQ(stream.sample_size(), 2);
  EXPECT_EQ(stream.sample(0).double_value(), 0.0);
  EXPECT_EQ(pools.ToKeyValueHtml()[0].value,
            "<table><tr><td>pool=a</td><td>0</td></tr><tr><td>pool=b</td><td>0</td></tr></table>");
}

TEST_F(ArrayMapMetricTest, CounterMapResetRemovesKeys) {
  CounterMapMetric<std::string, 1> tasks("/map_test/counter_reset", "", kUnitNone, {"pool"});
  tasks.Increment({"a"});
  EXPECT_EQ(tasks.value_type(), kMetricCounter);
  // A counter map drops its keys on Reset, where the gauge map above keeps them at 0.
  tasks.Reset();
  EXPECT_EQ(DataOf(tasks).sample_size(), 0);
  EXPECT_EQ(tasks.ToKeyValueHtml()[0].value, "<table></table>");
}

TEST_F(ArrayMapMetricTest, EmptyComponentsAreShownButNotQualified) {
  ConsumerMap consumers("/map_test/top_iops", "", kUnitBytes, kConsumerLabels);
  // The five components of a key follow the order of the labels.
  consumers.Set({"vol", "usr", "", "/d", ""}, 9);
  metrics::MetricStream stream = DataOf(consumers);
  ASSERT_EQ(stream.sample_size(), 1);
  const metrics::ValueSample& sample = stream.sample(0);
  // The empty "process" and "file" give no qualifier, leaving three of five. Positions shift
  // accordingly: "directory" is the fourth label but qualifier 2.
  ASSERT_EQ(sample.qualifier_size(), 3);
  EXPECT_EQ(sample.qualifier(0), "volume-uuid=vol");
  EXPECT_EQ(sample.qualifier(1), "user=usr");
  EXPECT_EQ(sample.qualifier(2), "directory=/d");
  EXPECT_EQ(sample.double_value(), 9.0);
  EXPECT_EQ(sample.timestamp_millis(), kNowMs);
  EXPECT_EQ(consumers.ToKeyValueHtml()[0].value,
            "<table><tr><td>volume-uuid=vol,user=usr,process=,directory=/d,file=</td>"
            "<td>9</td></tr></table>");
  // The text joins label and component with ":" because "=" already separates the key from its
  // value; the HTML, with a column for the value, uses "=".
  EXPECT_EQ(consumers.ToKeyValue()[0].second,
            "volume-uuid:vol,user:usr,process:,directory:/d,file:=9 ");
}

// The metrics page hides rows flagged zero: a map is flagged while it has no key, also after a
// Clear, but not while its keys are held at 0.
TEST_F(ArrayMapMetricTest, MapWithoutKeysIsFlaggedEmpty) {
  ConsumerMap consumers("/map_test/top_flagged", "", kUnitNone, kConsumerLabels);
  std::vector<MetricHtmlRow> rows = consumers.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].zero);
  EXPECT_EQ(rows[0].key, "/map_test/top_flagged");
  EXPECT_EQ(rows[0].value, "<table></table>");

  consumers.Set({"v", "u", "", "", ""}, 5);
  EXPECT_FALSE(consumers.ToKeyValueHtml()[0].zero);
  EXPECT_EQ(consumers.ToKeyValue()[0].second, "volume-uuid:v,user:u,process:,directory:,file:=5 ");
  metrics::MetricStream stream = DataOf(consumers);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).qualifier_size(), 2);

  // Reset only sets the value to 0. The key stays, so the row is not flagged; it takes the Clear
  // below to empty the map.
  consumers.Reset();
  EXPECT_FALSE(consumers.ToKeyValueHtml()[0].zero);
  EXPECT_EQ(consumers.ToKeyValue()[0].second, "volume-uuid:v,user:u,process:,directory:,file:=0 ");
  consumers.Clear();
  EXPECT_TRUE(consumers.ToKeyValueHtml()[0].zero);
}

TEST_F(ArrayMapMetricTest, MapHtmlEscapesComponents) {
  ConsumerMap consumers("/map_test/escaped", "", kUnitNone, kConsumerLabels);
  // The directory and file components contain "<", ">" and "&", which would otherwise be read as
  // markup on the page.
  consumers.Set({"v", "u", "p", "/<img src=x>", "a&b"}, 1);
  EXPECT_EQ(consumers.ToKeyValueHtml()[0].value,
            "<table><tr><td>volume-uuid=v,user=u,process=p,directory=/&lt;img src=x&gt;,"
            "file=a&amp;b</td><td>1</td></tr></table>");
  // Key/value texts and samples carry the raw text.
  EXPECT_EQ(DataOf(consumers).sample(0).qualifier(3), "directory=/<img src=x>");
}

TEST_F(ArrayMapMetricTest, DisabledMapIgnoresEveryChange) {
  PoolMap pools("/map_test/disabled", "", kUnitNone, {"pool"});
  pools.Set({"a"}, 2);
  disableMetrics.Set(true);
  pools.Set({"a"}, 3);
  // A disabled map must not create a key either: "b" is absent from the text, while "a" keeps the
  // 2 from before.
  pools.IncrementBy({"b"}, 1);
  pools.Clear();
  pools.Reset();
  EXPECT_EQ(pools.ToKeyValue()[0].second, "pool:a=2 ");
}

TEST(MapMetricDeathTest, LabelWithUnderscoreIsFatal) {
  // The label is checked on construction, before any update. The expected message is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH((PoolMap("/map_test/bad_label", "", kUnitNone, {"thread_pool"})),
               "source_name.find\\(\"_\"\\) == std::string::npos: thread_pool");
}

}  // namespace
}  // namespace norvane
