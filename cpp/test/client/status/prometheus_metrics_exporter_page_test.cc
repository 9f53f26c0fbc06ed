/*
 * Checks the text that the page writes for Prometheus, from single names and label values up to a
 * whole exposition read back by the Python client's parser. Convert renders one metric, header
 * lines and samples together. Tests that change process-wide state, such as qualifiers, the fake
 * clock or the legacy names, run in a child process through ExpectInChild, so the others find no
 * extra labels. Where the real clock supplies the timestamp, the expected text stops before it.
 */
#include "client/status/prometheus_metrics_exporter_page.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs `body` in a child process, so that process qualifiers, the fake clock and the constants it
// sets stay there; the test fails with the child's message when `body` returns one.
void ExpectInChild(const std::function<std::string()>& body) {
  // The child has its own memory, so a failure recorded there would be lost; the exit code and
  // stderr are the way back. The empty pattern accepts whatever the child printed.
  EXPECT_EXIT(
      {
        const std::string error = body();
        if (!error.empty()) {
          std::fprintf(stderr, "%s\n", error.c_str());
          // _exit skips the usual clean-up, including the flushing of stdio, so the message is
          // pushed out first.
          std::fflush(stderr);
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Returns the difference instead of asserting, because it is called inside the child. Equal texts
// give an empty string, so several results can be joined with += and still mean success when
// empty.
std::string Mismatch(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return "";
  }
  return "expected:\n" + expected + "\nactual:\n" + actual;
}

std::string Convert(const Metric& metric) {
  std::string out;
  ConvertMetric(&out, metric);
  return out;
}

// A metric of a value type the exposition leaves out.
class TimeSeriesMetric : public Metric {
 public:
  explicit TimeSeriesMetric(std::string name)
      : Metric(std::move(name), "series", kMetricTimeSeries, kUnitNone, {}) {
    // Publishing here and unregistering in this class's own destructor keeps the metric registered
    // just while its overrides are in place; in the base class's constructor or destructor,
    // virtual calls would not reach them.
    Publish();
  }
  ~TimeSeriesMetric() override { UnregisterMetric(); }
  MetricKeyValues ToKeyValue() const override { return {}; }
  void GetData(metrics::MetricStream* stream) const override {
    // Supplies a usable sample, so that empty output can be put down to the metric's type and not
    // to missing data.
    stream->add_sample()->set_double_value(1);
  }
  void Reset() override {}
};

// Keeps the entries in the order given, sorted or not, which leaves the sorting to the code under
// test. The sum and count are set independently and need not agree with the entries.
metrics::ValueSample Sample(const std::vector<std::pair<int64_t, int64_t>>& entries, int64_t sum,
                            int64_t count) {
  metrics::ValueSample sample;
  // A fixed timestamp, which reappears at the end of the sample lines expected from it.
  sample.set_timestamp_millis(77);
  for (const auto& [label, n] : entries) {
    metrics::CounterMap::Entry* entry = sample.mutable_counter_map()->add_entry();
    entry->set_label(label);
    entry->set_count(n);
  }
  sample.mutable_counter_map()->set_sample_sum(sum);
  sample.mutable_counter_map()->set_sample_count(count);
  return sample;
}

TEST(PrometheusExpositionTest, WorkedExampleOfACounter) {
  ExpectInChild([] {
    UseFakeClock();
    SetFakeTimeMs(1700000000123);
    // The dash cannot stand in a label name, so the label comes out as client_uuid.
    MetricRegistry::GetInstance()->AddQualifier("client-uuid", "U");
    CounterMetric retries("/rpc/retries", "Number of RPC retries");
    retries.IncrementBy(42);
    // Plain samples have a space between name and labels and print the value with six decimals;
    // histogram samples have neither. The timestamp is in milliseconds.
    std::string error = Mismatch(Convert(retries),
                                 "# UNIT norvane_rpc_retries none\n"
                                 "# HELP norvane_rpc_retries Number of RPC retries\n"
                                 "# TYPE norvane_rpc_retries counter\n"
                                 "norvane_rpc_retries {client_uuid=\"U\"} 42.000000 1700000000123\n"
                                 "\n");
    // The older form changes just the name: colons for slashes, and no norvane_ prefix. The flag
    // is not reset, as it ends with the child process.
    prometheusLegacyMetrics.Set(true);
    error += Mismatch(Convert(retries),
                      "# UNIT rpc:retries none\n"
                      "# HELP rpc:retries Number of RPC retries\n"
                      "# TYPE rpc:retries counter\n"
                      "rpc:retries {client_uuid=\"U\"} 42.000000 1700000000123\n"
                      "\n");
    return error;
  });
}

TEST(PrometheusExpositionTest, WorkedExampleOfAHistogram) {
  ExpectInChild([] {
    UseFakeClock();
    SetFakeTimeMs(1700000000123);
    // The three numbers are lower bounds, while a bucket's le label shows its upper bound. So the
    // bucket starting at 0 appears as 1000, the next as 5000, and the one from 5000 on as +Inf.
    LatencyHistogramMetric latency("/rpc/response_processing_time", "D",
                                   std::vector<int64_t>{0, 1000, 5000});
    // Three values of 0 and two of 1250 give running counts of 3, 5 and 5. The sum is 3 * 0 + 2 *
    // 1250 = 2500.
    latency.Add(0, 3);
    latency.Add(1250, 1);
    latency.Add(1250, 1);
    const std::string n = "norvane_rpc_response_processing_time_nanos";
    const std::string t = " 1700000000123\n";
    // There are two empty lines at the end: the histogram part closes with one of its own, and the
    // metric adds another.
    return Mismatch(Convert(latency),
                    "# UNIT " + n + " nanoseconds\n" + "# HELP " + n + " D\n" + "# TYPE " + n +
                        " histogram\n" + n + "_bucket{le=\"1000\"} 3" + t + n +
                        "_bucket{le=\"5000\"} 5" + t + n + "_bucket{le=\"+Inf\"} 5" + t + n +
                        "_sum 2500" + t + n + "_count 5" + t +
                        "\n"
                        "\n");
  });
}

TEST(PrometheusExpositionTest, ProcessQualifiersBecomeLabelsOfEverySample) {
  ExpectInChild([] {
    UseFakeClock();
    SetFakeTimeMs(5);
    // An empty qualifier value is kept and becomes an empty label, not a missing one.
    MetricRegistry::GetInstance()->AddQualifier("hostname", "");
    MetricRegistry::GetInstance()->AddQualifier("service-uuid", "s\"1");
    GaugeMetric gauge("/prometheus_test/gauge", "");
    gauge.Set(-3);
    // With 0 as the sole bound there is a single bucket, and it is the +Inf one.
    LatencyHistogramMetric histogram("/prometheus_test/histogram", "", std::vector<int64_t>{0});
    histogram.Add(5, 1);
    const std::string labels = "hostname=\"\",service_uuid=\"s\\\"1\"";
    std::string error = Mismatch(Convert(gauge),
                                 "# UNIT norvane_prometheus_test_gauge none\n"
                                 "# HELP norvane_prometheus_test_gauge \n"
                                 "# TYPE norvane_prometheus_test_gauge gauge\n"
                                 "norvane_prometheus_test_gauge {" +
                                     labels + "} -3.000000 5\n\n");
    const std::string n = "norvane_prometheus_test_histogram_nanos";
    // The le label comes after the process labels, and the _sum and _count lines carry the process
    // labels alone.
    error += Mismatch(Convert(histogram),
                      "# UNIT " + n + " nanoseconds\n# HELP " + n + " \n# TYPE " + n +
                          " histogram\n" + n + "_bucket{" + labels + ",le=\"+Inf\"} 1 5\n" + n +
                          "_sum{" + labels + "} 5 5\n" + n + "_count{" + labels + "} 1 5\n\n\n");
    return error;
  });
}

TEST(PrometheusExpositionTest, MetricNames) {
  // The closing parenthesis and the slash after it each become an underscore, hence the two before
  // "hits". The older form keeps them apart as "_:".
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/client/cache(x)/hits", kUnitBytes),
            "norvane_client_cache_x__hits_bytes");
  EXPECT_EQ(ConvertToPrometheusMetricNameLegacy("/client/cache(x)/hits"), "client:cache_x_:hits");
  // Names that carry outside text (a device, a volume, a host) keep only the name's alphabet.
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/a/B.c", kUnitNone), "norvane_a_B_c");
  // Characters are replaced one for one and never merged: the quote, brace, line break and colon
  // after "y" leave four underscores.
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/net/eth0.1 {x=\"y\"}\n:z", kUnitBytes),
            "norvane_net_eth0_1__x__y____z_bytes");
  // The accented letter takes two bytes in UTF-8 and each is replaced; with the dash that makes
  // three underscores.
  EXPECT_EQ(ConvertToPrometheusMetricNameLegacy("/vol/v\u00e9-1/7"), "vol:v___1:7");
  // A name must not begin with a digit, so an underscore goes in front. The other form needs none
  // here, as it begins with norvane_.
  EXPECT_EQ(ConvertToPrometheusMetricNameLegacy("/7/a"), "_7:a");
  EXPECT_EQ(SanitizePrometheusName("", false), "_");
  // The second argument says whether colons are kept; without it they turn into underscores like
  // other characters outside the alphabet.
  EXPECT_EQ(SanitizePrometheusName("a:b", false), "a_b");
  EXPECT_EQ(SanitizePrometheusName("a:b", true), "a:b");
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/a", kUnitSeconds), "norvane_a_seconds");
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/a", kUnitMilliseconds), "norvane_a_millis");
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/a", kUnitMicroseconds), "norvane_a_micros");
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/a", kUnitNanoseconds), "norvane_a_nanos");
  // A unit without a suffix of its own gives the bare name and is not an error.
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic("/a", 9), "norvane_a");
  // A source name has to start with a slash, and the process dies if it does not. An empty name
  // fails the same way.
  EXPECT_DEATH(ConvertToPrometheusMetricNameLegacy("a/b"),
               "source_name\\[0\\] == '/'.*Invalid metric name: a/b");
  EXPECT_DEATH(ConvertToPrometheusMetricNameIdiomatic("", kUnitNone), "Invalid metric name: ");
}

TEST(PrometheusExpositionTest, LabelValueEscaping) {
  EXPECT_EQ(EscapePrometheusLabelValue("plain"), "plain");
  EXPECT_EQ(EscapePrometheusLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // A carriage return and line feed in that order count as one break and a lone carriage return as
  // one, but the reverse order counts as two.
  EXPECT_EQ(EscapePrometheusLabelValue("a\r\nb\rc\n\rd"), "a\\nb\\nc\\n\\nd");
  EXPECT_EQ(EscapePrometheusLabelValue("\\\""), "\\\\\\\"");
  // Returns the braces as well, and puts a comma before le just when there are labels in front of
  // it.
  EXPECT_EQ(AppendPrometheusLeLabel("", "5"), "{le=\"5\"}");
  EXPECT_EQ(AppendPrometheusLeLabel("a=\"b\"", "+Inf"), "{a=\"b\",le=\"+Inf\"}");
}

TEST(PrometheusExpositionTest, HelpTextEscapesBackslashesAndLineBreaksOnly) {
  CounterMetric counter("/prometheus_test/help", "a\\b \"q\"\r\nc\rd\ne");
  // Help text is not enclosed in quotes in this format, so the quotes can stay as they are, unlike
  // in label values.
  EXPECT_THAT(Convert(counter),
              HasSubstr("# HELP norvane_prometheus_test_help a\\\\b \"q\"\\nc\\nd\\ne\n"));
}

TEST(PrometheusExpositionTest, SampleQualifiersBecomeLabels) {
  CallbackMetric callback("/prometheus_test/callback", "", [] {
    metrics::ValueSample sample;
    // The callback sets its own timestamp, so the 9 is fixed without a fake clock.
    sample.set_timestamp_millis(9);
    sample.set_double_value(2.5);
    for (const char* qualifier :
         {"a=b=c", "abc", "rpc-target=h\"1", "", "x=\n", "dev/0:1 x=y", "9_a=b"}) {
      // A qualifier is split at its equals sign: with two of them ("a=b=c") or no text at all it
      // is left out, and without one ("abc") it becomes the value of a label called key. Label
      // names are cleaned like metric names, but without colons, so "dev/0:1 x" turns into
      // dev_0_1_x and "9_a" into _9_a.
      sample.add_qualifier(qualifier);
    }
    return sample;
  });
  EXPECT_THAT(Convert(callback),
              HasSubstr("\nnorvane_prometheus_test_callback {key=\"abc\",rpc_target=\"h\\\"1\","
                        "x=\"\\n\",dev_0_1_x=\"y\",_9_a=\"b\"} 2.500000 9\n\n"));

  CallbackMetric text_only("/prometheus_test/text_only", "", [] {
    metrics::ValueSample sample;
    sample.set_timestamp_millis(9);
    sample.set_text_value("t");
    return sample;
  });
  // A sample with nothing but text has no number to show and is written as zero. Without labels
  // the braces are left out altogether.
  EXPECT_THAT(Convert(text_only), HasSubstr("\nnorvane_prometheus_test_text_only 0.000000 9\n\n"));
}

TEST(PrometheusExpositionTest, TextMetricsAreComments) {
  StringMetric text("/prometheus_test/text", "A text");
  text.Set("x\"y\nz");
  const std::string out = Convert(text);
  const std::string n = "norvane_prometheus_test_text";
  // Without notes the UNIT line gets two more "# " in front.
  EXPECT_EQ(out.substr(0, out.rfind(' ') + 1), "# # # UNIT " + n + " none\n# # HELP " + n +
                                                   " A text\n# # TYPE " + n + " string\n# " + n +
                                                   " \"x\\\"y\\nz\" ");
  EXPECT_THAT(out, ::testing::EndsWith("\n\n"));
}

TEST(PrometheusExpositionTest, NotesComeFirst) {
  CounterMetric counter("/prometheus_test/noted", "", {new MetricUpperLimit(kLogWarning, 1)});
  // The value 2 is above the limit of 1, which is what brings up the note.
  counter.IncrementBy(2);
  EXPECT_THAT(
      Convert(counter),
      ::testing::StartsWith("# NOTE norvane_prometheus_test_noted Warning Value above limit "
                            "of 1 current value: 2\n# UNIT norvane_prometheus_test_noted "
                            "none\n"));
}

TEST(PrometheusExpositionTest, MetricsWithoutSamplesOrOfOtherTypesWriteNothing) {
  TimeSeriesMetric series("/prometheus_test/series");
  DynamicQualifiedCounterMetric qualified("/prometheus_test/qualified", "", "target");
  EXPECT_EQ(Convert(series), "");
  // With no target counted yet there is no sample, and the header lines are held back too. The
  // increment below creates the first one.
  EXPECT_EQ(Convert(qualified), "");
  qualified.IncrementBy("t1", 1);
  EXPECT_THAT(Convert(qualified), HasSubstr("{target=\"t1\"} 1.000000 "));
}

TEST(PrometheusExpositionTest, HistogramBucketsAreSortedAndCumulative) {
  std::string out;
  // Sorted by label the counts are 3, 2 and 0, which add up to 3, 5 and 5. A bucket is printed
  // with the next label as its upper bound, and the last one with +Inf.
  ConvertHistogramToPrometheus(&out, "h", "", Sample({{5000, 0}, {0, 3}, {1000, 2}}, 2500, 5));
  EXPECT_EQ(out,
            "h_bucket{le=\"1000\"} 3 77\n"
            "h_bucket{le=\"5000\"} 5 77\n"
            "h_bucket{le=\"+Inf\"} 5 77\n"
            "h_sum 2500 77\n"
            "h_count 5 77\n"
            "\n");
  // The converter appends to the string, so the text of the first call has to go.
  out.clear();
  // Without entries not even the +Inf bucket is written, just the sum and the count.
  ConvertHistogramToPrometheus(&out, "h", "a=\"b\"", Sample({}, 0, 0));
  EXPECT_EQ(out, "h_sum{a=\"b\"} 0 77\nh_count{a=\"b\"} 0 77\n\n");
}

TEST(PrometheusExpositionTest, CumulativeCountsStopAtTheLargestValue) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Has to exist before the conversion to catch the messages logged during it.
  testing::LoggedMessages logged;
  std::string out;
  // In sorted order the first bucket already holds the largest value and prints without a warning.
  // Adding 2 and then 1 would overflow, so le 5000 and le 7000 stay at the maximum, each with a
  // warning line before it. The last bucket adds 0, which fits, so +Inf has none.
  ConvertHistogramToPrometheus(&out, "h", "",
                               Sample({{5000, 1}, {0, max}, {1000, 2}, {7000, 0}}, 1, max));
  const std::string warning = "WARNING: Metric cumulative count overflow. Value may be larger\n";
  EXPECT_EQ(out, "h_bucket{le=\"1000\"} " + std::to_string(max) + " 77\n" +
                     "# h_bucket{le=\"5000\"} " + warning + "h_bucket{le=\"5000\"} " +
                     std::to_string(max) + " 77\n" + "# h_bucket{le=\"7000\"} " + warning +
                     "h_bucket{le=\"7000\"} " + std::to_string(max) + " 77\n" +
                     "h_bucket{le=\"+Inf\"} " + std::to_string(max) + " 77\n" +
                     "h_sum 1 77\nh_count " + std::to_string(max) + " 77\n\n");
  EXPECT_THAT(logged.Get(),
              ElementsAre(HasSubstr("Metric conversion warning. Comulative count to large. Falling "
                                    "back to max int64. Metric: h Bucket: 5000"),
                          HasSubstr("Metric: h Bucket: 7000")));
}

TEST(PrometheusExpositionTest, PageAnswersTextForEverySubPath) {
  PrometheusMetricsExporterPage* page = PrometheusMetricsExporterPage::GetInstance();
  EXPECT_EQ(page->GetUri(), "/prometheus");
  EXPECT_EQ(page->GetTitle(), "Prometheus");
  EXPECT_TRUE(page->IsHidden());
  EXPECT_EQ(page->GetContentType(""), StatusPageContentType::TEXT);
  EXPECT_EQ(page->GetContentType("/json"), StatusPageContentType::TEXT);
  CounterMetric counter("/prometheus_test/page", "");
  // The registry's metrics are rendered for an unknown sub-path as well; the counter just created
  // shows up without being set.
  EXPECT_THAT(page->GenerateText("/x"), HasSubstr("norvane_prometheus_test_page 0.000000 "));
}

// The python interpreter that has the Prometheus client library, or empty.
std::string FindPythonWithPrometheusClient() {
  // The system interpreter is tried by its full path first, because the python3 found through PATH
  // may be another installation without the module.
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string command =
        std::string(python) + " -c 'import prometheus_client.parser' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      return python;
    }
  }
  return "";
}

// Prints one line per metric family: name, type, number of samples and the sorted set of distinct
// label pairs. A family without labels therefore ends in a space, which the expected lines below
// include.
constexpr char kParseScript[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
for family in text_string_to_metric_families(text):
    labels = set()
    for sample in family.samples:
        labels.update('%s=%s' % item for item in sample.labels.items())
    print(family.name, family.type, len(family.samples), ' '.join(sorted(labels)))
)";

TEST(PrometheusExpositionTest, WholeExpositionParsesWithThePrometheusParser) {
  const std::string python = FindPythonWithPrometheusClient();
  if (python.empty()) {
    GTEST_SKIP() << "python3 with the prometheus_client module (python3-prometheus-client) is "
                    "not installed";
  }
  // The metrics from here on cover the different kinds, so the parser sees their headers and
  // samples together in one text.
  CounterMetric counter("/parse_test/counter", "A counter\nwith two lines \\ and \"quotes\"");
  GaugeMetric gauge("/parse_test/gauge", "", kUnitBytes);
  GaugeMetricWithStats stats("/parse_test/stats", "", kUnitMilliseconds);
  StringMetric text("/parse_test/text", "");
  StringSetMetric text_set("/parse_test/text_set", "");
  CallbackMetric callback("/parse_test/callback", "", [] {
    metrics::ValueSample sample;
    sample.set_double_value(1.5);
    return sample;
  });
  LatencyHistogramMetric latency("/parse_test/latency", "");
  SizeHistogramMetric size("/parse_test/size", "");
  static constexpr std::array<const char*, 2> kKeys = {"read", "write"};
  CounterArrayMetric<2> counters("/parse_test/counter_array", "", kKeys);
  GaugeArrayMetric<2> gauges("/parse_test/gauge_array", "", kKeys);
  CounterMapMetric<std::string, 2> counter_map("/parse_test/counter_map", "", kUnitNone,
                                               {"volume", "user"});
  GaugeMapMetric<std::string, 1> gauge_map("/parse_test/gauge_map", "", kUnitNone, {"pool"});
  DynamicQualifiedCounterMetric qualified("/parse_test/qualified", "", "target");
  DynamicQualifiedGaugeMetric qualified_gauge("/parse_test/qualified_gauge", "", "target");
  counter.IncrementBy(3);
  gauge.Set(4);
  stats.Set(5);
  text.Set("a \"text\"\nwith a line break and a \\");
  text_set.Insert("x");
  latency.Add(1500, 2);
  size.Add(100000, 1);
  counters.Increment(1);
  gauges.IncrementBy(0, 7);
  // This and the next label values contain a quote, a line break and a backslash, the three
  // characters that need escaping. The parser has to give them back in their original form.
  counter_map.Increment({"vol\"1", "root"});
  gauge_map.Set({"p\n1"}, 3);
  qualified.IncrementBy("host\\a:1", 1);
  qualified_gauge.IncrementBy("b", 2);

  const std::string exposition = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/norvane_prometheus_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The descriptor served to reserve a unique name; the stream below opens the file again by path.
  close(fd);
  std::ofstream(path) << exposition;
  char script_path[] = "/tmp/norvane_prometheus_parse.XXXXXX";
  const int script_fd = mkstemp(script_path);
  ASSERT_GE(script_fd, 0);
  close(script_fd);
  std::ofstream(script_path) << kParseScript;

  // Joining stderr to stdout puts a Python traceback into the output, which the failure message
  // then shows.
  const std::string command = python + " " + script_path + " " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  // The output is read to its end before pclose, so the script cannot block on a full pipe while
  // the test waits for it.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  // Both files are removed before the status is checked, because a failed ASSERT leaves the
  // function at once.
  unlink(path);
  unlink(script_path);
  ASSERT_EQ(status, 0) << output << "\nexposition:\n" << exposition;

  EXPECT_THAT(output, HasSubstr("norvane_parse_test_counter counter 1 \n"));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_gauge_bytes gauge 1 \n"));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_stats_millis gauge 1 \n"));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_callback gauge 1 \n"));
  // The 35 samples are 33 buckets plus the sum and the count; by the same reckoning the 11 of the
  // size histogram stand for 9 buckets.
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_latency_nanos histogram 35 le="));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_size_bytes histogram 11 le="));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_counter_array counter 2 key=read key=write"));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_counter_map counter 1 user=root "
                                "volume=vol\"1\n"));
  // The line break inside the label value is a real one here, as the parser has undone the
  // escaping.
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_gauge_map gauge 1 pool=p\n1\n"));
  EXPECT_THAT(output, HasSubstr("norvane_parse_test_qualified counter 1 target=host\\a:1\n"));
  // Text metrics are comments to the parser, so they are missing from its output and have to be
  // looked up in the exposition itself.
  EXPECT_THAT(output, Not(HasSubstr("parse_test_text")));
  EXPECT_THAT(exposition, HasSubstr("# norvane_parse_test_text \"a \\\"text\\\"\\nwith a line "
                                    "break and a \\\\\" "));
}

}  // namespace
}  // namespace norvane
