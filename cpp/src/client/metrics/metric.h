// The metric model: every metric of the process is an object of a class derived from Metric, with
// a slash-path name ("/client/locks/waiting_for_lock"), a description, a value type, a unit and
// optional note filters that flag values past a limit.
//
// Metrics are declared as objects at namespace scope in the source file whose code updates them
// (or as members of long-lived owners, with names unique per owner). Constructing one registers it
// by name in the MetricRegistry (client/metrics/metric_registry.h); destroying it removes it.
// Readers (the metric pages, the Prometheus page, the metric push) list the metrics through the
// registry and read them as key/value texts, HTML rows or ValueSample messages
// (base/Metrics.proto).
//
// The families:
//   CounterMetric, GaugeMetric, GaugeMetricWithStats, StringMetric, StringSetMetric,
//   CallbackMetric                      single-series metrics
//   HistogramMetric, SizeHistogramMetric, LatencyHistogramMetric (+ ScopeTimer)
//   CounterArrayMetric<S>, GaugeArrayMetric<S>      S values addressed by a small integer key
//   CounterMapMetric<K, N>, GaugeMapMetric<K, N>    one value per key of N components
//   DynamicQualifiedCounterMetric, DynamicQualifiedGaugeMetric   one value per run-time text
// The operations of the array and map templates are defined in client/metrics/metric-inl.h; include
// it where such a metric is declared.
//
// Counter, gauge, histogram, array and map updates do nothing while "disable_metrics" is set;
// text, text-set, callback and qualified metrics keep working. Readings always work.
//
// Thread-safety: updates and readings may run on any thread at any time. Counters, gauges,
// histograms and arrays update with atomic operations only; text metrics and each map have their
// own mutex; a qualified metric locks one stripe of its hash map. Readings are not snapshots.
//
// Deriving: constructors that take a value type are for derived classes; the registry lists a
// metric only once the constructor of its most derived class has called Publish(). Every class
// calls UnregisterMetric() first in its destructor, so that no reader reaches members that are
// being destroyed. A class derived further must do both.

#ifndef NORVANE_METRICS_METRIC_H_
#define NORVANE_METRICS_METRIC_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/metrics/metric_registry.h"
#include "client/metrics/striped_counter.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/log/logging.h"

namespace norvane {

namespace metrics {
class MetricDescription;
class MetricStream;
class ValueSample;
}  // namespace metrics

// The numbers of MetricDescription.ValueType and MetricDescription.Unit, for code that declares
// metrics without the generated schema header.
enum MetricValueType : int32_t {
  kMetricCounter = 1,
  kMetricGauge = 2,
  kMetricString = 4,
  kMetricTimeSeries = 8,
  kMetricCounterMap = 9,
};
enum MetricUnit : int32_t {
  kUnitNone = 0,
  kUnitBytes = 1,
  kUnitSeconds = 2,
  kUnitMilliseconds = 3,
  kUnitMicroseconds = 4,
  kUnitNanoseconds = 5,
};

using MetricKeyValues = std::vector<std::pair<std::string, std::string>>;
// A level (LogLevel, or -1 for "no note") and a text.
using MetricNote = std::pair<int32_t, std::string>;

// One row of a metric on the metrics page.
struct MetricHtmlRow {
  // The value is zero or empty; the page may hide such rows.
  bool zero = false;
  // The name cell: the metric name, or the name with a suffix.
  std::string key;
  // The value cell; HTML, in which every inserted text is escaped.
  std::string value;
};

// Attaches a level and a limit to a metric: a value past the limit yields a note. Owned by the
// metric it is handed to. Immutable; safe on any thread.
class MetricStatusPageNoteFilter {
 public:
  MetricStatusPageNoteFilter(LogLevel level, std::string note);

  // (level, note + " current value: " + [qualifier "="] + value) when Exceeds(value), else
  // (-1, "").
  virtual MetricNote Evaluate(uint64_t value, const std::string& qualifier) const;
  // As Evaluate, for a range of values, written "(lower;upper)".
  virtual MetricNote EvaluateRange(uint64_t lower, uint64_t upper,
                                   const std::string& qualifier) const;
  virtual ~MetricStatusPageNoteFilter();
  virtual bool Exceeds(uint64_t value) const = 0;
  virtual bool ExceedsRange(uint64_t lower, uint64_t upper) const = 0;

  MetricStatusPageNoteFilter(const MetricStatusPageNoteFilter&) = delete;
  MetricStatusPageNoteFilter& operator=(const MetricStatusPageNoteFilter&) = delete;

 private:
  int32_t level_;
  std::string note_;
};

// A note when the value is above `limit` (unsigned comparison: a negative gauge is above every
// limit).
class MetricUpperLimit : public MetricStatusPageNoteFilter {
 public:
  MetricUpperLimit(LogLevel level, uint64_t limit);
  bool Exceeds(uint64_t value) const override { return value > limit_; }
  bool ExceedsRange(uint64_t lower, uint64_t upper) const override { return lower > limit_; }

 private:
  uint64_t limit_;
};

// A note when the value is below `limit`.
class MetricLowerLimit : public MetricStatusPageNoteFilter {
 public:
  MetricLowerLimit(LogLevel level, uint64_t limit);
  bool Exceeds(uint64_t value) const override { return value < limit_; }
  bool ExceedsRange(uint64_t lower, uint64_t upper) const override { return upper < limit_; }

 private:
  uint64_t limit_;
};

using MetricNoteFilters = std::vector<MetricStatusPageNoteFilter*>;

// One note: `level` once a value is above `limit`.
MetricNoteFilters NotesAbove(LogLevel level, uint64_t limit);
// One note per (level, limit), in the order given.
MetricNoteFilters NotesAbove(std::initializer_list<std::pair<LogLevel, uint64_t>> notes);
// The notes of a latency in nanoseconds: Info above `info_ns`, Warning above 1 s, Error above 10 s.
MetricNoteFilters SlowLatencyNotes(uint64_t info_ns);
// The notes of a whole operation's latency in nanoseconds (an application's read, write or sync, a
// storage write, an encode): Info above 5 s, Warning above 30 s, Error above 120 s.
MetricNoteFilters SlowOperationNotes();
// Histogram bounds first, first + step, ..., up to last.
std::vector<int64_t> LinearBucketBounds(int64_t first, int64_t last, int64_t step);

class Metric {
 public:
  virtual ~Metric();
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  // (key, value) texts: keys are the name or the name with a suffix, values plain text.
  virtual MetricKeyValues ToKeyValue() const = 0;
  // By default one row per ToKeyValue() pair, flagged zero when the value text is empty.
  virtual std::vector<MetricHtmlRow> ToKeyValueHtml() const;
  // Appends the current value or values to `stream` as samples; touches nothing else of it.
  virtual void GetData(metrics::MetricStream* stream) const = 0;
  virtual void Reset() = 0;
  // The notes of the filters that fire, in filter order; none by default.
  virtual std::vector<MetricNote> GetNotes() const;

  std::string name() const { return name_; }
  std::string description() const { return description_; }
  int32_t value_type() const { return value_type_; }
  int32_t unit() const { return unit_; }
  // Name, value type and unit (the description text does not travel).
  metrics::MetricDescription GetDescription() const;

 protected:
  // Registers the metric under `name` (fatal when the name is invalid or taken) and takes over
  // the filters. The metric stays unlisted until Publish().
  Metric(std::string name, std::string description, int32_t value_type, int32_t unit,
         MetricNoteFilters note_filters);

  // Lets readers list the metric. Called at the end of the most derived constructor.
  void Publish();
  // Leaves the registry, waiting for readers that list the metric. Idempotent.
  void UnregisterMetric();

  const std::vector<std::unique_ptr<MetricStatusPageNoteFilter>>& note_filters() const {
    return note_filters_;
  }
  // The notes of every filter's Evaluate with the value that `read` returns (read anew for each
  // filter) and `qualifier`, kept when their level is 0 or more.
  std::vector<MetricNote> EvaluateNotes(const std::function<uint64_t()>& read,
                                        const std::string& qualifier) const;

 private:
  std::string name_;
  std::string description_;
  int32_t value_type_;
  int32_t unit_;
  std::vector<std::unique_ptr<MetricStatusPageNoteFilter>> note_filters_;
};

// A count that only its owner's events move.
class CounterMetric : public Metric {
 public:
  CounterMetric(std::string name, std::string description, MetricNoteFilters note_filters = {});
  CounterMetric(std::string name, std::string description, int32_t unit,
                MetricNoteFilters note_filters = {});
  ~CounterMetric() override;

  MetricKeyValues ToKeyValue() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // Subtracts the current sum; increments made meanwhile survive.
  void Reset() override;
  std::vector<MetricNote> GetNotes() const override;

  virtual void Increment() {
    if (MetricsEnabled()) {
      counter_.Add(1);
    }
  }
  void IncrementBy(int64_t delta) {
    if (MetricsEnabled()) {
      counter_.Add(delta);
    }
  }
  int64_t Get() const { return counter_.Sum(); }

 private:
  StripedCounter counter_;
};

// A level that is set or moved up and down.
class GaugeMetric : public Metric {
 public:
  GaugeMetric(std::string name, std::string description, MetricNoteFilters note_filters = {});
  GaugeMetric(std::string name, std::string description, int32_t unit,
              MetricNoteFilters note_filters = {});
  ~GaugeMetric() override;

  MetricKeyValues ToKeyValue() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // A gauge keeps its value.
  void Reset() override {}
  std::vector<MetricNote> GetNotes() const override;

  virtual void Set(int64_t value) {
    if (MetricsEnabled()) {
      value_.store(value);
    }
  }
  void IncrementBy(int64_t delta) {
    if (MetricsEnabled()) {
      value_.fetch_add(delta);
    }
  }
  // The value may go below zero.
  void DecrementBy(int64_t delta) {
    if (MetricsEnabled()) {
      value_.fetch_sub(delta);
    }
  }
  int64_t Get() const { return value_.load(); }

 protected:
  GaugeMetric(std::string name, std::string description, int32_t value_type, int32_t unit,
              MetricNoteFilters note_filters);

  std::atomic<int64_t> value_{0};
};

// A gauge that also remembers its highest value since the last Reset. The value and the maximum
// are separate atomics: a reader may see a new value before its maximum.
class GaugeMetricWithStats : public GaugeMetric {
 public:
  GaugeMetricWithStats(std::string name, std::string description,
                       MetricNoteFilters note_filters = {});
  GaugeMetricWithStats(std::string name, std::string description, int32_t unit,
                       MetricNoteFilters note_filters = {});
  ~GaugeMetricWithStats() override;

  // Also the maximum, as "<name>_max".
  MetricKeyValues ToKeyValue() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // The maximum becomes the current value.
  void Reset() override;

  void Set(int64_t value) override;
  virtual void Increment();
  // Raises the maximum to the value this addition produced. (DecrementBy is the gauge's and
  // leaves the maximum alone.)
  virtual void IncrementBy(int64_t delta);
  // Raises the maximum to `value` when that is greater.
  void UpdateMax(int64_t value);
  int64_t GetMax() const { return max_.load(); }

 private:
  std::atomic<int64_t> max_{0};
};

// A text.
class StringMetric : public Metric {
 public:
  StringMetric(std::string name, std::string description);
  ~StringMetric() override;

  MetricKeyValues ToKeyValue() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // The text stays.
  void Reset() override {}

  void Set(const std::string& text);
  void Append(const std::string& text);

 private:
  mutable Mutex mutex_;
  std::string value_ GUARDED_BY(mutex_);
};

// A set of texts, in ascending byte order; texts are never removed.
class StringSetMetric : public Metric {
 public:
  StringSetMetric(std::string name, std::string description);
  ~StringSetMetric() override;

  MetricKeyValues ToKeyValue() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // The set stays.
  void Reset() override {}

  void Insert(const std::string& text);

 private:
  mutable Mutex mutex_;
  std::set<std::string> values_ GUARDED_BY(mutex_);
};

// A value produced on demand: the callback runs on the reader's thread (the HTTP thread or the
// metric push) whenever the metric is read, and must be safe there. Its exceptions reach the
// reader.
class CallbackMetric : public Metric {
 public:
  // An empty `cb` is fatal.
  CallbackMetric(std::string name, std::string description,
                 std::function<metrics::ValueSample()> cb);
  ~CallbackMetric() override;

  // (name, "%f" of the double value) or (name, text value); nothing for a sample with neither.
  MetricKeyValues ToKeyValue() const override;
  // The callback's sample, given the current time when it carries none.
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override {}

 private:
  std::function<metrics::ValueSample()> cb_;
};

// Counts recorded values in buckets given by ascending lower bounds, and keeps their sum. Bucket
// i takes the values from bound i up to bound i+1 (exclusive); bucket 0 also takes everything
// below the first bound, the last everything from the last bound on.
class HistogramMetric : public Metric {
 public:
  // REQUIRES: `bucket_bounds` is not empty.
  HistogramMetric(std::string name, std::string description, int32_t unit,
                  std::vector<int64_t> bucket_bounds, MetricNoteFilters note_filters = {});
  ~HistogramMetric() override;

  // ("<name>_<bound>", count) per bucket.
  MetricKeyValues ToKeyValue() const override;
  // One row holding a table of the non-empty buckets and the average.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample with a counter map of every bucket.
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;
  // Per filter, the note of the first non-empty bucket whose range exceeds it.
  std::vector<MetricNote> GetNotes() const override;

  // Counts `value` `count` times in its bucket and adds `value` once to the sum.
  virtual void Add(int64_t value, int64_t count);
  // The reverse of Add.
  virtual void Remove(int64_t value, int64_t count);

  // The bucket of `value`: a linear scan from the lowest bucket.
  size_t BucketOf(int64_t value) const;
  const std::vector<int64_t>& bucket_bounds() const { return bounds_; }
  int64_t GetBucketCount(size_t bucket) const { return counters_[bucket].Sum(); }
  int64_t GetSum() const { return sum_.Sum(); }

 protected:
  HistogramMetric(std::string name, std::string description, int32_t value_type, int32_t unit,
                  std::vector<int64_t> bucket_bounds, MetricNoteFilters note_filters);

 private:
  std::string BoundLabel(int64_t bound) const;
  std::string AverageText(int64_t average) const;

  std::vector<int64_t> bounds_;
  std::vector<StripedCounter> counters_;
  StripedCounter sum_;
};

// A histogram of byte amounts, by default with the bounds 0, 4 KiB, 32 KiB, 128 KiB, 256 KiB,
// 1 MiB, 2 MiB, 8 MiB and 16 MiB.
class SizeHistogramMetric : public HistogramMetric {
 public:
  SizeHistogramMetric(std::string name, std::string description,
                      MetricNoteFilters note_filters = {});
  ~SizeHistogramMetric() override;
};

// The 33 default latency bounds in nanoseconds, from 0 to 15 minutes.
const std::vector<int64_t>& DefaultLatencyBounds();
// The default latency bounds divided by 1000.
const std::vector<int64_t>& FineLatencyBounds();
// 27 bounds from 0 to 1000000000 for processing times.
const std::vector<int64_t>& ProcessingTimeBounds();

// A histogram of durations in nanoseconds.
class LatencyHistogramMetric : public HistogramMetric {
 public:
  // Measures from construction to destruction on the monotonic clock and records the result,
  // unless cancelled. Belongs to one flow of control at a time; may end on another thread.
  class ScopeTimer {
   public:
    // REQUIRES: `metric` is not null and outlives the timer.
    explicit ScopeTimer(LatencyHistogramMetric* metric);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

    // The destruction records nothing. Cannot be undone.
    void Cancel() { cancelled_ = true; }
    // Whole milliseconds since construction.
    int64_t ElapsedMillis() const;

   private:
    LatencyHistogramMetric* metric_;
    int64_t start_;
    bool cancelled_ = false;
  };

  // With DefaultLatencyBounds().
  LatencyHistogramMetric(std::string name, std::string description,
                         MetricNoteFilters note_filters = {});
  LatencyHistogramMetric(std::string name, std::string description,
                         std::vector<int64_t> bucket_bounds, MetricNoteFilters note_filters = {});
  ~LatencyHistogramMetric() override;
};

// S counters addressed by a key 0 .. S-1, each named by a static text. A key outside the range is
// fatal, also while metrics are disabled.
template <int64_t S>
class CounterArrayMetric : public Metric {
 public:
  // `key_names` must outlive the metric (static texts).
  CounterArrayMetric(std::string name, std::string description,
                     const std::array<const char*, S>& key_names,
                     MetricNoteFilters note_filters = {});
  ~CounterArrayMetric() override;

  // One pair: "<key name>=<value> " for every key.
  MetricKeyValues ToKeyValue() const override;
  // One row holding a table of the keys whose value is not 0; never flagged zero.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample per key, qualified by the key name.
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;
  // Every filter for every key, qualified by the key name.
  std::vector<MetricNote> GetNotes() const override;

  virtual void Increment(int key) { IncrementBy(key, 1); }
  virtual void IncrementBy(int key, int delta);
  int64_t Get(int key) const;

 protected:
  CounterArrayMetric(std::string name, std::string description, int32_t value_type,
                     const std::array<const char*, S>& key_names, MetricNoteFilters note_filters);

 private:
  const int64_t size_ = S;
  const std::array<const char*, S> key_names_;
  std::array<std::atomic<int64_t>, S> values_{};
};

// S gauges, moved with negative deltas; otherwise a counter array.
template <int64_t S>
class GaugeArrayMetric : public CounterArrayMetric<S> {
 public:
  GaugeArrayMetric(std::string name, std::string description,
                   const std::array<const char*, S>& key_names,
                   MetricNoteFilters note_filters = {});
  ~GaugeArrayMetric() override;
};

// One counter per key of N components (K: the component type; text in practice), each
// component position named by a label. Keys come into being with their first update. One mutex
// guards the whole map.
template <typename K, int N>
class CounterMapMetric : public Metric {
 public:
  using Key = std::array<K, N>;

  // Labels must outlive the metric (static texts); a label holding "_", "/" or ":" is fatal.
  CounterMapMetric(std::string name, std::string description, int32_t unit,
                   const std::array<const char*, N>& label_names);
  ~CounterMapMetric() override;

  // One pair: "<label>:<component>,...=<value> " per key, in key order.
  MetricKeyValues ToKeyValue() const override;
  // One row holding a table of every key; flagged zero when there is no key.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample per key, qualified "<label>=<component>" for every non-empty component.
  void GetData(metrics::MetricStream* stream) const override;
  // Removes every key.
  void Reset() override;

  virtual void Increment(const Key& key) { IncrementBy(key, 1); }
  virtual void IncrementBy(const Key& key, int delta);
  void Clear();
  // The value of `key`, 0 when absent.
  int64_t Get(const Key& key) const;

 protected:
  CounterMapMetric(std::string name, std::string description, int32_t value_type, int32_t unit,
                   const std::array<const char*, N>& label_names);

  const std::array<const char*, N> label_names_;
  mutable Mutex mutex_;
  std::map<Key, int64_t> entries_ GUARDED_BY(mutex_);
};

template <typename K, int N>
class GaugeMapMetric : public CounterMapMetric<K, N> {
 public:
  using Key = typename CounterMapMetric<K, N>::Key;

  GaugeMapMetric(std::string name, std::string description, int32_t unit,
                 const std::array<const char*, N>& label_names);
  ~GaugeMapMetric() override;

  // Sets every value to 0 and keeps the keys.
  void Reset() override;
  void Set(const Key& key, int64_t value);
};

// A counter with one value per qualifier, a text chosen at run time (an RPC target, an error
// code), exported as "<label>=<qualifier>". Qualifiers come into being with their first
// increment and leave only through Reset. Not switched off by "disable_metrics".
class DynamicQualifiedCounterMetric : public Metric {
 public:
  // A label holding "_", "/" or ":" is fatal.
  DynamicQualifiedCounterMetric(std::string name, std::string description, const char* label_name);
  DynamicQualifiedCounterMetric(std::string name, std::string description, const char* label_name,
                                int32_t unit);
  ~DynamicQualifiedCounterMetric() override;

  // Always empty.
  MetricKeyValues ToKeyValue() const override;
  // One row holding a table of every qualifier in hash order; flagged zero without qualifiers.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample per qualifier.
  void GetData(metrics::MetricStream* stream) const override;
  // Removes every qualifier.
  void Reset() override;

  // Adds `delta`; an absent qualifier starts at 0.
  void IncrementBy(const std::string& qualifier, int64_t delta);
  void Decrement(const std::string& qualifier) { IncrementBy(qualifier, -1); }
  void DecrementBy(const std::string& qualifier, int64_t n);
  // Sets the value of a present qualifier; an absent one stays absent.
  void SetIfPresent(const std::string& qualifier, int64_t value);
  // The value, 0 when absent (nothing is created).
  int64_t Get(const std::string& qualifier) const;

  const std::string& label_name() const { return label_name_; }
  int64_t lock_stripes() const { return values_.nr_locks(); }

  // min(20 x cpus, 1024): the stripe count for a process with `cpus` CPUs.
  static int64_t LockStripesFor(int64_t cpus);

 protected:
  DynamicQualifiedCounterMetric(std::string name, std::string description, const char* label_name,
                                int32_t value_type, int32_t unit);

 private:
  std::string label_name_;
  ConcurrentHashmap<std::string, int64_t> values_;
};

class DynamicQualifiedGaugeMetric : public DynamicQualifiedCounterMetric {
 public:
  DynamicQualifiedGaugeMetric(std::string name, std::string description, const char* label_name);
  DynamicQualifiedGaugeMetric(std::string name, std::string description, const char* label_name,
                              int32_t unit);
  ~DynamicQualifiedGaugeMetric() override;
};

namespace metrics_internal {

// The CPU count that sizes the stripes of qualified metrics: the CPUs of the process's scheduling
// affinity set (the online processors when that cannot be read). Tests replace it; the previous
// function is returned.
using CpuCountFunction = int64_t (*)();
CpuCountFunction SetCpuCountFunction(CpuCountFunction function);

// The timestamp of samples: the process clock's coarse wall time in milliseconds.
int64_t SampleTimeMillis();
// Appends a sample with `qualifiers`, `value` and `timestamp_millis` to `stream`.
void AppendSample(metrics::MetricStream* stream, const std::vector<std::string>& qualifiers,
                  double value, int64_t timestamp_millis);

}  // namespace metrics_internal

}  // namespace norvane

#endif  // NORVANE_METRICS_METRIC_H_
