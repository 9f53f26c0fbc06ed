/*
 * Checks how histograms sort values into buckets and how the counts come out as key-value pairs,
 * as an HTML row and as a protobuf counter map. A bucket is named by its lower bound, and the last
 * one has no upper end. The fake clock stands still until a test moves it, so timestamps and timer
 * lengths are exact. CounterMapOf() checks the sample around a counter map before a test reads the
 * map, while Cell() and Table() build the expected HTML.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric.h"
#include "test/client/metrics/fake_clock_metric_test.h"

namespace norvane {
namespace histogram_test {
namespace {

constexpr int64_t kNowMs = 1700000000456;

// The text goes in unescaped, so callers write HTML entities themselves.
std::string Cell(const std::string& text) {
  return "<td style=\"text-align: right\">" + text + "</td>";
}

// The two-line table of a histogram row: header cells, then the average and count cells.
std::string Table(const std::vector<std::string>& ranges, const std::string& average,
                  const std::vector<std::string>& counts) {
  // The average column stays even without ranges, as for an empty histogram. Callers pass one
  // count for each range.
  std::string table = "<table><tr>" + Cell("Average");
  for (const std::string& range : ranges) {
    table += Cell(range);
  }
  table += "</tr><tr>" + Cell(average);
  for (const std::string& count : counts) {
    table += Cell(count);
  }
  return table + "</tr></table>";
}

class HistogramTest : public FakeClockMetricTest<kNowMs> {
 protected:
  // Returns a copy, because the stream ends with the call. The clock must still be at kNowMs, or
  // the timestamp check fails.
  static metrics::CounterMap CounterMapOf(const HistogramMetric& histogram) {
    const metrics::MetricStream stream = DataOf(histogram);
    EXPECT_EQ(stream.sample_size(), 1);
    EXPECT_EQ(stream.sample(0).qualifier_size(), 0);
    EXPECT_FALSE(stream.sample(0).has_double_value());
    EXPECT_EQ(stream.sample(0).timestamp_millis(), kNowMs);
    return stream.sample(0).counter_map();
  }
};

// Lower bounds are inclusive: 9999 falls in bucket 0 and 10000 opens bucket 1. Negative values
// also go to bucket 0, and values from 900000000000 up share the open bucket 32.
TEST_F(HistogramTest, LatencyBucketChoice) {
  LatencyHistogramMetric histogram("/histogram_test/choice", "");
  const struct {
    int64_t value;
    size_t bucket;
  } cases[] = {
      {-5, 0},
      {0, 0},
      {9999, 0},
      {10000, 1},
      {49999, 1},
      {50000, 2},
      {999999999, 20},
      {1000000000, 21},
      {899999999999, 31},
      {900000000000, 32},
      {std::numeric_limits<int64_t>::max(), 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(histogram.BucketOf(c.value), c.bucket) << c.value;
    // Some cases share a bucket, such as -5, 0 and 9999, so the check is for growth by one and not
    // for a fixed count.
    const int64_t before = histogram.GetBucketCount(c.bucket);
    histogram.Add(c.value, 1);
    EXPECT_EQ(histogram.GetBucketCount(c.bucket), before + 1) << c.value;
  }
}

TEST_F(HistogramTest, BoundListsHaveTheirShapes) {
  EXPECT_EQ(DefaultLatencyBounds().size(), 33u);
  EXPECT_EQ(DefaultLatencyBounds().back(), 900000000000);
  ASSERT_EQ(FineLatencyBounds().size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    EXPECT_EQ(FineLatencyBounds()[i], DefaultLatencyBounds()[i] / 1000);
  }
  ASSERT_EQ(ProcessingTimeBounds().size(), 27u);
  EXPECT_EQ(ProcessingTimeBounds()[6], 8000);
  EXPECT_EQ(ProcessingTimeBounds().back(), 1000000000);
  // Equal addresses mean that both calls return a reference to one list, not a copy.
  EXPECT_EQ(&DefaultLatencyBounds(), &DefaultLatencyBounds());
}

// A key is the metric name, an underscore and the lower bound, and empty buckets are listed too.
// 5000 lies between 4096 and 32768, so pair 1 holds the count.
TEST_F(HistogramTest, SizeHistogramKeysNameEveryBound) {
  SizeHistogramMetric histogram("/x", "");
  histogram.Add(5000, 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : histogram.ToKeyValue()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/x_0", "/x_4096", "/x_32768", "/x_131072", "/x_262144",
                                      "/x_1048576", "/x_2097152", "/x_8388608", "/x_16777216"}));
  EXPECT_EQ(histogram.ToKeyValue()[1].second, "1");
  EXPECT_EQ(histogram.ToKeyValue()[0].second, "0");
  EXPECT_EQ(histogram.unit(), kUnitBytes);
  EXPECT_EQ(histogram.value_type(), kMetricCounterMap);
}

// The average of no samples must render as zero although the count to divide by is zero. The HTML
// row drops empty buckets, but the counter map still lists all nine.
TEST_F(HistogramTest, EmptyHistogramRendersOnlyTheAverage) {
  SizeHistogramMetric sizes("/histogram_test/empty_sizes", "");
  std::vector<MetricHtmlRow> rows = sizes.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].zero);
  EXPECT_EQ(rows[0].key, "/histogram_test/empty_sizes");
  EXPECT_EQ(rows[0].value, Table({}, "0.00 bytes", {}));

  LatencyHistogramMetric latencies("/histogram_test/empty_latencies", "");
  EXPECT_EQ(latencies.ToKeyValueHtml()[0].value, Table({}, "     0ns", {}));

  metrics::CounterMap map = CounterMapOf(sizes);
  ASSERT_EQ(map.entry_size(), 9);
  ASSERT_EQ(map.entry_label_definition_size(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(map.entry(i).count(), 0);
    EXPECT_EQ(map.entry(i).label(), map.entry_label_definition(i));
  }
  EXPECT_EQ(map.entry(8).label(), 16777216);
  EXPECT_TRUE(map.has_sample_count());
  EXPECT_EQ(map.sample_count(), 0);
  EXPECT_TRUE(map.has_sample_sum());
  EXPECT_EQ(map.sample_sum(), 0);
}

TEST_F(HistogramTest, HtmlShowsNonEmptyBucketsWithTheirRanges) {
  LatencyHistogramMetric histogram("/histogram_test/html", "");
  // The average is (20000 + 200000) / 2 = 110000 ns. The bucket between the two is empty, so both
  // cells print their ends.
  histogram.Add(20000, 1);   // 10us...50us
  histogram.Add(200000, 1);  // 100us...500us
  std::vector<MetricHtmlRow> rows = histogram.ToKeyValueHtml();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].zero);
  EXPECT_EQ(rows[0].value,
            Table({"10us&hellip;50us", "100us&hellip;500us"}, "110.00us", {"1", "1"}));

  // A cell followed by a non-empty bucket leaves its end to that bucket's cell; the last bucket
  // is open.
  histogram.Add(60000, 2);
  // The sum is now 900000280000 ns over five counts, about 180 s, hence 3.00m. The 60000 is in the
  // sum once although it was counted twice.
  histogram.Add(900000000000, 1);
  EXPECT_EQ(histogram.ToKeyValueHtml()[0].value,
            Table({"10us&hellip;", "50us&hellip;", "100us&hellip;500us", "15m&hellip;&infin;"},
                  "  3.00m ", {"1", "2", "1", "1"}));
}

TEST_F(HistogramTest, LabelsFollowTheUnit) {
  HistogramMetric micros("/histogram_test/micros", "", kUnitMicroseconds, {0, 10, 1000});
  micros.Add(20, 1);
  EXPECT_EQ(micros.ToKeyValueHtml()[0].value, Table({"10us&hellip;1ms"}, " 20.00us", {"1"}));

  HistogramMetric plain("/histogram_test/plain", "", kUnitNone, {0, 10, 1000});
  plain.Add(20, 1);
  plain.Add(30, 1);
  EXPECT_EQ(plain.ToKeyValueHtml()[0].value, Table({"10&hellip;1000"}, "25", {"2"}));

  SizeHistogramMetric sizes("/histogram_test/labelled_sizes", "");
  // 2048 stays in the first bucket and 4096 opens the second; the average is 6144 / 2 = 3072
  // bytes, or 3.00 KiB.
  sizes.Add(4096, 1);
  sizes.Add(2048, 1);
  EXPECT_EQ(sizes.ToKeyValueHtml()[0].value,
            Table({"0 bytes&hellip;", "4 KiB&hellip;32 KiB"}, "3.00 KiB", {"1", "1"}));
}

// The zero flag does not mean an empty histogram: here one sample is counted and the row is still
// flagged.
TEST_F(HistogramTest, OnlyZeroValuesLeaveTheRowFlaggedZero) {
  LatencyHistogramMetric histogram("/histogram_test/zero_values", "");
  histogram.Add(0, 1);
  EXPECT_EQ(histogram.GetBucketCount(0), 1);
  EXPECT_TRUE(histogram.ToKeyValueHtml()[0].zero);
}

// Adding 10000 three times puts 3 in bucket 1 but only 10000, not 30000, in the sum. Remove()
// mirrors this, so a matching call brings both back to zero.
TEST_F(HistogramTest, AddCountsTheValueCountTimesButSumsItOnce) {
  LatencyHistogramMetric histogram("/histogram_test/counted", "");
  histogram.Add(10000, 3);
  EXPECT_EQ(histogram.GetBucketCount(1), 3);
  EXPECT_EQ(histogram.GetSum(), 10000);
  histogram.Remove(10000, 3);
  EXPECT_EQ(histogram.GetBucketCount(1), 0);
  EXPECT_EQ(histogram.GetSum(), 0);
}

TEST_F(HistogramTest, GetDataListsEveryBucket) {
  HistogramMetric histogram("/histogram_test/data", "", kUnitNone, {0, 100, 200});
  // 150 goes to the bucket at 100 and 250 to the open one at 200, so the count is 1 + 4 = 5 and
  // the sum 150 + 250 = 400.
  histogram.Add(150, 1);
  histogram.Add(250, 4);
  metrics::CounterMap map = CounterMapOf(histogram);
  ASSERT_EQ(map.entry_size(), 3);
  EXPECT_EQ(map.entry_label_definition(1), 100);
  EXPECT_EQ(map.entry(1).label(), 100);
  EXPECT_EQ(map.entry(1).count(), 1);
  EXPECT_EQ(map.entry(2).count(), 4);
  EXPECT_EQ(map.sample_count(), 5);
  EXPECT_EQ(map.sample_sum(), 400);

  // A negative total (after more removals than additions) is sent as the largest count.
  histogram.Remove(50, 6);
  // Bucket 0 is now at -6, so the total is 1 + 4 - 6 = -1.
  EXPECT_EQ(CounterMapOf(histogram).sample_count(), std::numeric_limits<int64_t>::max());
}

TEST_F(HistogramTest, ResetClearsBucketsAndSum) {
  LatencyHistogramMetric histogram("/histogram_test/reset", "");
  histogram.Add(5000000, 2);
  histogram.Reset();
  EXPECT_EQ(histogram.GetBucketCount(9), 0);
  EXPECT_EQ(histogram.GetSum(), 0);
}

// Add(), Remove() and Reset() do nothing while metrics are disabled, but rendering still works and
// shows the last state.
TEST_F(HistogramTest, DisabledMetricsFreezeTheHistogram) {
  LatencyHistogramMetric histogram("/histogram_test/disabled", "");
  histogram.Add(10000, 1);
  disableMetrics.Set(true);
  histogram.Add(10000, 5);
  histogram.Remove(10000, 1);
  histogram.Reset();
  metrics::CounterMap map = CounterMapOf(histogram);
  EXPECT_EQ(map.entry(1).count(), 1);
  EXPECT_EQ(map.sample_sum(), 10000);
}

// An upper limit is compared with a bucket's lower bound. Limit 100 therefore stops at
// (1000;2000), while limit 1500 passes over that bucket, as 1000 is not above it, and notes the
// open one, whose end prints as the largest unsigned 64-bit value. No bucket ends below 500, so
// the lower limit is silent.
TEST_F(HistogramTest, EachFilterNotesTheFirstBucketPastIt) {
  HistogramMetric histogram(
      "/histogram_test/noted", "", kUnitNone, {0, 1000, 2000},
      {new MetricUpperLimit(kLogWarning, 100), new MetricLowerLimit(kLogInfo, 500),
       new MetricUpperLimit(kLogError, 1500)});
  histogram.Add(1500, 1);
  histogram.Add(3000, 1);
  std::vector<MetricNote> notes = histogram.GetNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            MetricNote(kLogWarning, "Value above limit of 100 current value: (1000;2000)"));
  EXPECT_EQ(notes[1], MetricNote(kLogError,
                                 "Value above limit of 1500 current value: "
                                 "(2000;18446744073709551615)"));
}

// The timer records in nanoseconds when it is destroyed, so the clock must move before its scope
// ends: 2 ms adds 2000000.
TEST_F(HistogramTest, ScopeTimerRecordsTheElapsedTimeUnlessCancelled) {
  LatencyHistogramMetric histogram("/histogram_test/timer", "");
  {
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    SetFakeTimeMs(kNowMs + 2);
    EXPECT_EQ(timer.ElapsedMillis(), 2);
  }
  EXPECT_EQ(histogram.GetBucketCount(6), 1);  // 2ms
  EXPECT_EQ(histogram.GetSum(), 2000000);

  {
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    SetFakeTimeMs(kNowMs + 10);
    // A second Cancel() is harmless. The 8 ms of this timer are dropped, so the sum below stays
    // the same.
    timer.Cancel();
    timer.Cancel();
  }
  EXPECT_EQ(histogram.GetSum(), 2000000);

  // A timer may travel with an asynchronous request and end with its completion.
  auto* travelling = new LatencyHistogramMetric::ScopeTimer(&histogram);
  SetFakeTimeMs(kNowMs + 13);
  delete travelling;
  EXPECT_EQ(histogram.GetBucketCount(7), 1);  // 3ms
}

// A histogram needs at least one bound. The failed check ends the process, so the constructor runs
// in a death test's child process.
TEST(HistogramDeathTest, EmptyBoundListIsFatal) {
  EXPECT_DEATH(HistogramMetric("/histogram_test/no_bounds", "", kUnitNone, {}),
               "Assertion has failed !bounds_.empty\\(\\): /histogram_test/no_bounds");
}

}  // namespace
}  // namespace histogram_test
}  // namespace norvane
