/*
 * Checks the metrics of the POSIX adapters from three sides: the registry snapshot that lists them
 * by name, the notes they raise about their current state, and the samples they write to a stream.
 * The metric objects are shared by the whole process, so the tests that raise a gauge or fill a
 * histogram take their contribution out again. Checks that expect no notes depend on that. The
 * operation totals keep their increments, and no test here compares their values.
 */
#include "client/posix/adapter_metrics.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric_registry.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;

TEST(AdapterMetricsTest, EveryMetricIsRegisteredUnderItsName) {
  const std::vector<std::string> names = {"/client/platform_bugs",
                                          "/client/application_errors",
                                          "/client/readdir/size",
                                          "/client/readdir/chunk_size",
                                          "/highlevel/ops_in_flight",
                                          "/highlevel/ops_total",
                                          "/lowlevel/stale_filehandle_ops",
                                          "/lowlevel/ops_in_flight",
                                          "/lowlevel/ops_total",
                                          "/lowlevel/lookup_count_table_size",
                                          "/lowlevel/open/latency",
                                          "/lowlevel/release/latency",
                                          "/client/lowlevel/nlookup_mismatch",
                                          "/lowlevel/inode_revalidation",
                                          "/lowlevel/inode_revalidation_failure"};
  MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  for (const std::string& name : names) {
    EXPECT_NE(snapshot.metrics().find(name), snapshot.metrics().end()) << name;
  }
  EXPECT_EQ(lowlevel_ops_total.description(), "Total number of operations");
  EXPECT_EQ(lowlevel_ops_in_flight.value_type(), kMetricGauge);
  EXPECT_EQ(lowlevel_ops_total.value_type(), kMetricCounter);
  EXPECT_FALSE(storePosixAclAttributes.Get());
}

TEST(AdapterMetricsTest, AnOperationInFlightGivesOneInfoNoteForItsKey) {
  CountOperationStart(&lowlevel_ops_in_flight, &lowlevel_ops_total, kOpReaddir);
  // The notes are taken while the operation is in flight and the gauge is lowered before the first
  // assertion, because a failing ASSERT leaves the test at once and would otherwise leave the
  // operation counted.
  const std::vector<MetricNote> notes = lowlevel_ops_in_flight.GetNotes();
  DecrementOpsInFlight(&lowlevel_ops_in_flight, kOpReaddir);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, kLogInfo);
  EXPECT_THAT(notes[0].second, HasSubstr("readdir="));
  EXPECT_TRUE(lowlevel_ops_in_flight.GetNotes().empty());
}

TEST(AdapterMetricsTest, SamplesCarryTheKeyNames) {
  metrics::MetricStream stream;
  lowlevel_ops_total.GetData(&stream);
  // The loop indexes the stream by key, so a wrong sample count has to end the test here. Sample i
  // must belong to key i.
  ASSERT_EQ(stream.sample_size(), kPosixOperationKeys);
  for (int key = 0; key < kPosixOperationKeys; ++key) {
    ASSERT_EQ(stream.sample(key).qualifier_size(), 1);
    EXPECT_EQ(stream.sample(key).qualifier(0), kPosixOperationKeyNames[key]);
  }
  // The loop compares the samples with the name table itself and would still pass if the table
  // were shifted against the enum. These two literals tie enum values to their names.
  EXPECT_STREQ(kPosixOperationKeyNames[kOpGetNumberOfAllocatedBytes],
               "get_number_of_allocated_bytes");
  EXPECT_STREQ(kPosixOperationKeyNames[kOpGetacl], "getacl");
}

TEST(AdapterMetricsTest, VerySlowOpensAndReleasesAreNotedAtEveryLevel) {
  for (LatencyHistogramMetric* metric : {&lowlevel_open_latency, &lowlevel_release_latency}) {
    EXPECT_TRUE(metric->GetNotes().empty());
    // The value is in nanoseconds: 600 seconds times 1,000,000,000.
    metric->Add(600000000000, 1);  // ten minutes
    const std::vector<MetricNote> notes = metric->GetNotes();
    metric->Remove(600000000000, 1);
    // One sample is enough for a note at each of the three levels, listed from info up to error,
    // so a very slow call appears at the lower levels too.
    ASSERT_EQ(notes.size(), 3u) << metric->name();
    EXPECT_EQ(notes[0].first, kLogInfo);
    EXPECT_EQ(notes[1].first, kLogWarning);
    EXPECT_EQ(notes[2].first, kLogError);
  }
}

}  // namespace
}  // namespace norvane
