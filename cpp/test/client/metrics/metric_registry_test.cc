/*
 * Checks the process-wide registry in which metrics enter themselves when built and leave when
 * destroyed, and the note filters that metrics carry. A snapshot from GetMetrics() pins the
 * metrics it lists: destroying one of them waits until the snapshot is gone. A test must therefore
 * let go of its snapshots before the metric is destroyed on the same thread. The registry also
 * lists metrics from outside these tests, so tests that compare whole lists first filter by a name
 * prefix.
 */
#include "client/metrics/metric_registry.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/metrics/metric.h"

namespace norvane {
namespace {

// The names are copied and the snapshot ends with the loop, so the caller holds no pins.
std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  for (const auto& [name, metric] : MetricRegistry::GetInstance()->GetMetrics()) {
    names.push_back(name);
  }
  return names;
}

// The local snapshot gives up its pins on return. This lets a test poll while another thread is
// waiting to destroy a metric.
bool IsListed(const std::string& name) {
  MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  return snapshot.find(name) != snapshot.end();
}

TEST(MetricRegistryDeathTest, SecondMetricOfANameEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so threads of the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The message goes to standard output; death tests read standard error.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        CounterMetric first("/registry_test/dup", "first");
        CounterMetric second("/registry_test/dup", "second");
      },
      "Metric /registry_test/dup was already registered");
}

// A name must not be empty, must start with a slash and must not contain a dash. The message ends
// with the name, which is why the first pattern stops after the colon.
TEST(MetricRegistryDeathTest, InvalidNamesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ CounterMetric metric("", "empty"); },
               "Assertion has failed !metric->name\\(\\).empty\\(\\): ");
  EXPECT_DEATH({ CounterMetric metric("client/reads", "no slash"); },
               "Assertion has failed metric->name\\(\\)\\[0\\] == '/': client/reads");
  EXPECT_DEATH(
      { CounterMetric metric("/a-b", "dash"); },
      "Assertion has failed metric->name\\(\\).find\\(\"-\"\\) == std::string::npos: /a-b");
}

TEST(MetricRegistryTest, DestroyedMetricFreesItsName) {
  auto first = std::make_unique<GaugeMetric>("/registry_test/reborn", "first");
  first->Set(1);
  // Without the name being freed here, building the second gauge would end the process as a
  // duplicate.
  first.reset();
  EXPECT_FALSE(IsListed("/registry_test/reborn"));

  GaugeMetric second("/registry_test/reborn", "second");
  second.Set(2);
  // Declared after the second gauge and so destroyed before it. In the other order the gauge's
  // destructor would wait for a pin held by its own thread.
  MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  auto it = snapshot.find("/registry_test/reborn");
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->second, &second);
  EXPECT_EQ(it->second->description(), "second");
}

// Uppercase sorts before lowercase, and a name sorts before longer names that begin with it. The
// metrics are built in another order, so the result cannot come from registration order.
TEST(MetricRegistryTest, ListsNamesInAscendingByteOrder) {
  CounterMetric lower("/registry_test/a", "");
  CounterMetric nested("/registry_test/a/b", "");
  CounterMetric upper("/registry_test/B", "");
  std::vector<std::string> ours;
  for (const std::string& name : ListedNames()) {
    // True only if the name starts with the prefix, since the search may match at position 0
    // alone.
    if (name.rfind("/registry_test/", 0) == 0) {
      ours.push_back(name);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"/registry_test/B", "/registry_test/a",
                                            "/registry_test/a/b"}));
}

TEST(MetricRegistryTest, DeclaresTheCoarseClockGaugeAndTheSwitches) {
  EXPECT_TRUE(IsListed("/time/coarse_clock"));
  EXPECT_EQ(disableMetrics.GetName(), "disable_metrics");
  EXPECT_FALSE(disableMetrics.GetDefault());
  EXPECT_EQ(prometheusLegacyMetrics.GetName(), "prometheus-legacy-metrics");
  EXPECT_FALSE(prometheusLegacyMetrics.GetDefault());
}

// A gauge whose constructor runs `during_construction` after the base is registered and before
// the gauge is published, as a class derived further would.
class GaugeUnderConstruction : public GaugeMetric {
 public:
  // This base constructor registers the name but leaves publishing to the derived class. Publish()
  // must come last, or a reader could list the gauge while it is still being built.
  GaugeUnderConstruction(const std::string& name, const std::function<void()>& during_construction)
      : GaugeMetric(name, "", kMetricGauge, kUnitNone, {}) {
    during_construction();
    Publish();
  }
  // Unregisters in the most derived destructor, while the object is still whole. Later, in a base
  // destructor, a reader could meet a gauge whose derived part is already gone.
  ~GaugeUnderConstruction() override { UnregisterMetric(); }
};

TEST(MetricRegistryTest, MetricIsListedOnlyOnceFullyConstructed) {
  // Starts as true so that the test also fails if the callback never runs.
  bool listed_during_construction = true;
  GaugeUnderConstruction gauge("/registry_test/under_construction", [&] {
    listed_during_construction = IsListed("/registry_test/under_construction");
  });
  EXPECT_FALSE(listed_during_construction);
  EXPECT_TRUE(IsListed("/registry_test/under_construction"));
}

// The owner of a listed metric destroys it while a reader still holds the snapshot: the metric
// leaves new listings at once, but its destruction waits until the reader is done with it.
TEST(MetricRegistryTest, DestructionWaitsForSnapshotsThatListTheMetric) {
  auto gauge = std::make_unique<GaugeMetric>("/registry_test/run_time_owner", "");
  gauge->Set(42);
  // Held on the heap so that the test can choose the moment at which the pin is released.
  auto snapshot = std::make_unique<MetricSnapshot>(MetricRegistry::GetInstance()->GetMetrics());
  Metric* listed = snapshot->find("/registry_test/run_time_owner")->second;

  std::atomic<bool> destroyed{false};
  // The reset blocks as long as the snapshot lives, so it needs its own thread; on this one it
  // would never return.
  std::thread owner([&] {
    gauge.reset();
    destroyed = true;
  });
  while (IsListed("/registry_test/run_time_owner")) {
    std::this_thread::yield();
  }
  // Leaving, but still whole for the reader that listed it.
  EXPECT_FALSE(destroyed);
  // The plain pointer may be used only because the snapshot still pins the gauge.
  EXPECT_EQ(listed->ToKeyValue(), (MetricKeyValues{{"/registry_test/run_time_owner", "42"}}));

  // The snapshot must go before the join. The other way round, this thread would wait for the
  // owner and the owner for the snapshot.
  snapshot.reset();
  owner.join();
  EXPECT_TRUE(destroyed);
}

TEST(MetricRegistryTest, SnapshotsMayBeMovedAndEachPinReleasedOnce) {
  auto gauge = std::make_unique<GaugeMetric>("/registry_test/moved_snapshot", "");
  MetricSnapshot first = MetricRegistry::GetInstance()->GetMetrics();
  MetricSnapshot second = std::move(first);
  MetricSnapshot third = MetricRegistry::GetInstance()->GetMetrics();
  // Two snapshots pin the gauge at this point. The assignment must release the pin that third held
  // and take over the one from second, so that the block below drops the last.
  third = std::move(second);
  EXPECT_NE(third.find("/registry_test/moved_snapshot"), third.end());
  { MetricSnapshot dropped = std::move(third); }
  gauge.reset();  // Would wait for ever if a pin had been lost or released twice.
  EXPECT_FALSE(IsListed("/registry_test/moved_snapshot"));
}

TEST(MetricRegistryTest, ResetAllResetsEveryListedMetric) {
  CounterMetric counter("/registry_test/reset_all", "");
  counter.IncrementBy(7);
  // Reaches each listed metric in the process, not just this test's counter, so values set
  // elsewhere do not survive it.
  MetricRegistry::GetInstance()->ResetAll();
  EXPECT_EQ(counter.Get(), 0);
}

TEST(MetricRegistryTest, ToKeyValueJoinsThePairsOfEveryMetricInNameOrder) {
  // Built in reverse name order, so the expected result shows sorting by name.
  GaugeMetric b("/registry_test/kv_b", "");
  GaugeMetric a("/registry_test/kv_a", "");
  a.Set(1);
  b.Set(2);
  MetricKeyValues ours;
  for (auto& pair : MetricRegistry::GetInstance()->ToKeyValue()) {
    if (pair.first.rfind("/registry_test/kv_", 0) == 0) {
      ours.push_back(pair);
    }
  }
  EXPECT_EQ(ours, (MetricKeyValues{{"/registry_test/kv_a", "1"}, {"/registry_test/kv_b", "2"}}));
}

// A second value for a key is ignored without an error: "b" does not replace "a". The qualifiers
// stay in the registry after the test, and their prefix sets them apart from others.
TEST(MetricRegistryTest, QualifiersKeepTheirFirstValueAndComeInKeyOrder) {
  MetricRegistry* registry = MetricRegistry::GetInstance();
  registry->AddQualifier("test-hostname", "a");
  registry->AddQualifier("test-hostname", "b");
  registry->AddQualifier("test-service-uuid", "s");
  registry->AddQualifier("test-client-uuid", "c");
  std::vector<std::string> ours;
  for (const std::string& qualifier : registry->GetQualifierStrings()) {
    if (qualifier.rfind("test-", 0) == 0) {
      ours.push_back(qualifier);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"test-client-uuid=c", "test-hostname=a",
                                            "test-service-uuid=s"}));
}

TEST(MetricRegistryTest, DescriptionCarriesNameTypeAndUnitOnly) {
  CounterMetric counter("/registry_test/described", "not sent", kUnitBytes);
  metrics::MetricDescription description = counter.GetDescription();
  EXPECT_EQ(description.name(), "/registry_test/described");
  EXPECT_EQ(description.value_type(), metrics::MetricDescription::COUNTER);
  EXPECT_EQ(description.unit(), metrics::MetricDescription::BYTES);
  // The field is looked up by name through reflection, which shows whether it was set at all and
  // not just whether it is empty. The null check must come first, as HasField() needs a real
  // descriptor.
  const google::protobuf::FieldDescriptor* obsolete =
      description.GetDescriptor()->FindFieldByName("OBSOLETE_metric_description");
  ASSERT_NE(obsolete, nullptr);
  EXPECT_FALSE(description.GetReflection()->HasField(description, obsolete));
}

TEST(PrometheusLabelNameTest, DashesBecomeUnderscores) {
  EXPECT_EQ(ConvertToPrometheusLabelName("client-uuid"), "client_uuid");
  EXPECT_EQ(ConvertToPrometheusLabelName("hostname"), "hostname");
}

// An underscore in the source is refused because dashes turn into underscores: "a-b" and "a_b"
// would otherwise give the same label.
TEST(PrometheusLabelNameDeathTest, UnderscoreSlashAndColonAreFatal) {
  EXPECT_DEATH(ConvertToPrometheusLabelName("rpc_target"),
               "Assertion has failed source_name.find\\(\"_\"\\) == std::string::npos: "
               "rpc_target");
  EXPECT_DEATH(ConvertToPrometheusLabelName("a/b"),
               "Assertion has failed source_name.find\\(\"/\"\\) == std::string::npos: a/b");
  EXPECT_DEATH(ConvertToPrometheusLabelName("a:b"),
               "Assertion has failed source_name.find\\(\":\"\\) == std::string::npos: a:b");
}

// ---- Note filters ----

TEST(MetricNoteFilterTest, LimitsCompareStrictly) {
  // Level -1 with an empty text stands for "no note". A value equal to the limit gives none, so
  // 100 passes and 101 is noted. The second argument, if not empty, is put before the value, as in
  // read=150.
  MetricUpperLimit upper(kLogWarning, 100);
  EXPECT_EQ(upper.Evaluate(100, ""), MetricNote(-1, ""));
  EXPECT_EQ(upper.Evaluate(101, ""),
            MetricNote(kLogWarning, "Value above limit of 100 current value: 101"));
  EXPECT_EQ(upper.Evaluate(150, "read"),
            MetricNote(kLogWarning, "Value above limit of 100 current value: read=150"));

  MetricLowerLimit lower(kLogInfo, 1);
  EXPECT_EQ(lower.Evaluate(0, ""), MetricNote(kLogInfo, "Value below limit of 1 current value: 0"));
  EXPECT_EQ(lower.Evaluate(1, ""), MetricNote(-1, ""));
}

// An upper limit looks at the low end of the range and a lower limit at the high end. The range
// from 100 to 2000 passes a limit of 100 because its low end is not above it, though most of the
// range is.
TEST(MetricNoteFilterTest, RangesCompareTheirNearBound) {
  MetricUpperLimit upper(kLogWarning, 100);
  EXPECT_EQ(upper.EvaluateRange(1000, 2000, ""),
            MetricNote(kLogWarning, "Value above limit of 100 current value: (1000;2000)"));
  EXPECT_EQ(upper.EvaluateRange(100, 2000, "q"), MetricNote(-1, ""));

  MetricLowerLimit lower(kLogError, 50);
  EXPECT_EQ(lower.EvaluateRange(0, 10, "q"),
            MetricNote(kLogError, "Value below limit of 50 current value: q=(0;10)"));
  EXPECT_EQ(lower.EvaluateRange(0, 50, ""), MetricNote(-1, ""));
}

TEST(MetricNoteFilterTest, NegativeGaugeIsAHugeUnsignedValue) {
  GaugeMetric gauge("/registry_test/negative", "",
                    {new MetricUpperLimit(kLogWarning, 100), new MetricLowerLimit(kLogInfo, 5)});
  // Filters compare unsigned 64-bit values, so -1 becomes 18446744073709551615. It exceeds the
  // upper limit, while the lower limit of 5 stays silent although the gauge is below zero.
  gauge.Set(-1);
  std::vector<MetricNote> notes = gauge.GetNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, kLogWarning);
  EXPECT_EQ(notes[0].second, "Value above limit of 100 current value: 18446744073709551615");
}

// Notes follow the order of the filter list, not their severity. The value 20 is above all three
// limits, but a result with a negative level counts as no note, so the middle filter is left out.
TEST(MetricNoteFilterTest, NotesComeInFilterOrderAndNegativeLevelsNeverNote) {
  CounterMetric counter(
      "/registry_test/noted", "",
      {new MetricUpperLimit(kLogError, 10), new MetricUpperLimit(static_cast<LogLevel>(-1), 0),
       new MetricUpperLimit(kLogInfo, 1)});
  counter.IncrementBy(20);
  std::vector<MetricNote> notes = counter.GetNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], MetricNote(kLogError, "Value above limit of 10 current value: 20"));
  EXPECT_EQ(notes[1], MetricNote(kLogInfo, "Value above limit of 1 current value: 20"));
}

TEST(MetricNoteFilterTest, MetricWithoutFiltersHasNoNotes) {
  CounterMetric counter("/registry_test/unnoted", "");
  counter.IncrementBy(1000);
  EXPECT_TRUE(counter.GetNotes().empty());
}

}  // namespace
}  // namespace norvane
