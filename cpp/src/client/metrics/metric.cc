/*
 * Implements counters, gauges, strings, callbacks, histograms and per-qualifier counters that
 * report their current values as key/value pairs, HTML rows and protobuf samples. The Metric base
 * constructor registers the object, and a derived constructor publishes it once its own members
 * exist. Updates go to striped counters, atomics, mutex-guarded strings or a concurrent map, and
 * the reporting methods read that state on demand. Note filters given at construction turn values
 * past a limit into messages with a log level. Destructors unregister the metric before its
 * members go away.
 */
#include "client/metrics/metric.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/metrics/metric-inl.h"
#include "client/sync/concurrent_hashmap-inl.h"

namespace norvane {

// GetDescription casts the stored value type and unit integers straight to the protobuf enums, so
// the two sets of numbers have to match. These checks turn a renumbering on either side into a
// build error instead of mislabelled metrics.
static_assert(static_cast<int>(kMetricCounter) ==
              static_cast<int>(metrics::MetricDescription::COUNTER));
static_assert(static_cast<int>(kMetricGauge) ==
              static_cast<int>(metrics::MetricDescription::GAUGE));
static_assert(static_cast<int>(kMetricString) ==
              static_cast<int>(metrics::MetricDescription::STRING));
static_assert(static_cast<int>(kMetricTimeSeries) ==
              static_cast<int>(metrics::MetricDescription::TIME_SERIES));
static_assert(static_cast<int>(kMetricCounterMap) ==
              static_cast<int>(metrics::MetricDescription::COUNTER_MAP));
static_assert(static_cast<int>(kUnitNone) == static_cast<int>(metrics::MetricDescription::NO_UNIT));
static_assert(static_cast<int>(kUnitBytes) == static_cast<int>(metrics::MetricDescription::BYTES));
static_assert(static_cast<int>(kUnitSeconds) ==
              static_cast<int>(metrics::MetricDescription::SECONDS));
static_assert(static_cast<int>(kUnitMilliseconds) ==
              static_cast<int>(metrics::MetricDescription::MILLISECONDS));
static_assert(static_cast<int>(kUnitMicroseconds) ==
              static_cast<int>(metrics::MetricDescription::MICROSECONDS));
static_assert(static_cast<int>(kUnitNanoseconds) ==
              static_cast<int>(metrics::MetricDescription::NANOSECONDS));

namespace {

int64_t NowMillis() {
  return GetClock()->GetSystemCoarseTimeMs();
}

// Appends one sample holding `value` and the current time.
void AppendDoubleSample(metrics::MetricStream* stream, double value) {
  metrics::ValueSample* sample = stream->add_sample();
  sample->set_double_value(value);
  sample->set_timestamp_millis(NowMillis());
}

void AppendTextSample(metrics::MetricStream* stream, const std::string& text) {
  metrics::ValueSample* sample = stream->add_sample();
  sample->set_text_value(text);
  sample->set_timestamp_millis(NowMillis());
}

// Puts the separator between texts, not after the last one: "a" and "b" with "," give "a,b", and
// an empty container gives "". The flag is used rather than testing joined for emptiness because
// the first text may itself be empty: "" and "b" must give ",b".
template <typename Container>
std::string Join(const Container& texts, const std::string& separator) {
  std::string joined;
  bool first = true;
  for (const std::string& text : texts) {
    if (!first) {
      joined += separator;
    }
    joined += text;
    first = false;
  }
  return joined;
}

// Multiplies in uint64_t, where overflow wraps, because overflow of a signed product is undefined.
// Used to turn microseconds into the nanoseconds that the duration formatters are given: 10
// becomes 10000.
int64_t WrappingTimes1000(int64_t a) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * 1000);
}

// Prefers the affinity mask, which counts the CPUs the calling thread may run on and so can be
// lower than the number in the machine. If that call fails, for instance because the kernel's mask
// does not fit in cpu_set_t, the online CPU count is used. sysconf reports failure as -1, so the
// result is held to at least 1.
int64_t CountSchedulableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// Holds the function that DynamicQualifiedCounterMetric's constructor calls to size its map. It is
// constant-initialized with a function address, so metrics with static storage in other
// translation units can already read it while they are being constructed.
std::atomic<metrics_internal::CpuCountFunction> cpu_count_function{&CountSchedulableCpus};

}  // namespace

namespace metrics_internal {

// Returns the previous function so that a caller can put it back later. Metrics that already exist
// keep the stripe count they were built with. The function must not be null, since the constructor
// that uses it calls it without a check.
CpuCountFunction SetCpuCountFunction(CpuCountFunction function) {
  return cpu_count_function.exchange(function);
}

int64_t SampleTimeMillis() {
  return NowMillis();
}

// Unlike the helpers above, takes the timestamp from the caller, so a group of samples can share a
// single time from SampleTimeMillis. Qualifiers are added in the order of the vector.
void AppendSample(metrics::MetricStream* stream, const std::vector<std::string>& qualifiers,
                  double value, int64_t timestamp_millis) {
  metrics::ValueSample* sample = stream->add_sample();
  for (const std::string& qualifier : qualifiers) {
    sample->add_qualifier(qualifier);
  }
  sample->set_double_value(value);
  sample->set_timestamp_millis(timestamp_millis);
}

}  // namespace metrics_internal

// ---- Note filters ----

MetricStatusPageNoteFilter::MetricStatusPageNoteFilter(LogLevel level, std::string note)
    : level_(level), note_(std::move(note)) {}

MetricStatusPageNoteFilter::~MetricStatusPageNoteFilter() = default;

// Level -1 with empty text means "no note"; EvaluateNotes drops results whose level is negative.
// When Exceeds(150) holds for an upper limit of 100 and the qualifier is "a", the text reads
// "Value above limit of 100 current value: a=150".
MetricNote MetricStatusPageNoteFilter::Evaluate(uint64_t value,
                                                const std::string& qualifier) const {
  if (!Exceeds(value)) {
    return {-1, ""};
  }
  std::string text = note_ + " current value: ";
  if (!qualifier.empty()) {
    text += qualifier + "=";
  }
  return {level_, text + std::to_string(value)};
}

// Judges a span instead of a single number, for histograms, which know the bucket of a value but
// not the value itself. The bounds 10 and 20 are written as "(10;20)" in the note.
MetricNote MetricStatusPageNoteFilter::EvaluateRange(uint64_t lower, uint64_t upper,
                                                     const std::string& qualifier) const {
  if (!ExceedsRange(lower, upper)) {
    return {-1, ""};
  }
  std::string text = note_ + " current value: ";
  if (!qualifier.empty()) {
    text += qualifier + "=";
  }
  return {level_, text + "(" + std::to_string(lower) + ";" + std::to_string(upper) + ")"};
}

MetricUpperLimit::MetricUpperLimit(LogLevel level, uint64_t limit)
    : MetricStatusPageNoteFilter(level, "Value above limit of " + std::to_string(limit)),
      limit_(limit) {}

MetricLowerLimit::MetricLowerLimit(LogLevel level, uint64_t limit)
    : MetricStatusPageNoteFilter(level, "Value below limit of " + std::to_string(limit)),
      limit_(limit) {}

// ---- Metric ----

Metric::Metric(std::string name, std::string description, int32_t value_type, int32_t unit,
               MetricNoteFilters note_filters)
    : name_(std::move(name)),
      description_(std::move(description)),
      value_type_(value_type),
      unit_(unit) {
  // The filters arrive as raw pointers, created with new in helpers such as NotesAbove, and are
  // stored here for the metric's later evaluations. Do not pass the same list to two metrics.
  for (MetricStatusPageNoteFilter* filter : note_filters) {
    note_filters_.emplace_back(filter);
  }
  // GetDescription later casts unit_ to the protobuf enum, so an unknown unit is stopped here,
  // before the registry learns of the object.
  CHECK(metrics::MetricDescription::Unit_IsValid(unit_)) << name_ << " unit " << unit_;
  MetricRegistry::GetInstance()->Register(this);
}

// Derived destructors have already called UnregisterMetric by the time this runs, so the
// registry's Unregister has to accept repeated calls for one metric. The early call matters: once
// a derived destructor finishes, its members are gone and virtual calls no longer reach its
// overrides.
Metric::~Metric() {
  UnregisterMetric();
}

// Kept apart from Register because the base constructor runs before derived members exist. A
// derived constructor calls this from its body, when its reporting methods have initialized state
// to read.
void Metric::Publish() {
  MetricRegistry::GetInstance()->Publish(this);
}

void Metric::UnregisterMetric() {
  MetricRegistry::GetInstance()->Unregister(this);
}

metrics::MetricDescription Metric::GetDescription() const {
  metrics::MetricDescription description;
  description.set_name(name_);
  description.set_value_type(static_cast<metrics::MetricDescription::ValueType>(value_type_));
  description.set_unit(static_cast<metrics::MetricDescription::Unit>(unit_));
  return description;
}

// Default rendering built on ToKeyValue. The first field of a row marks an empty value; overrides
// for numeric metrics set it when the number is zero.
std::vector<MetricHtmlRow> Metric::ToKeyValueHtml() const {
  std::vector<MetricHtmlRow> rows;
  for (auto& [key, value] : ToKeyValue()) {
    rows.push_back({value.empty(), key, EscapeHtml(value)});
  }
  return rows;
}

// Metrics that do not override this report no notes, even if filters were passed to the
// constructor.
std::vector<MetricNote> Metric::GetNotes() const {
  return {};
}

// Calls read once per filter, so on a metric that is being updated two filters may judge different
// values. Notes keep the order of the filters, and one value can yield several notes when it
// passes several limits.
std::vector<MetricNote> Metric::EvaluateNotes(const std::function<uint64_t()>& read,
                                              const std::string& qualifier) const {
  std::vector<MetricNote> notes;
  for (const auto& filter : note_filters_) {
    MetricNote note = filter->Evaluate(read(), qualifier);
    if (note.first >= 0) {
      notes.push_back(std::move(note));
    }
  }
  return notes;
}

// ---- CounterMetric ----

CounterMetric::CounterMetric(std::string name, std::string description,
                             MetricNoteFilters note_filters)
    : CounterMetric(std::move(name), std::move(description), kUnitNone, std::move(note_filters)) {}

CounterMetric::CounterMetric(std::string name, std::string description, int32_t unit,
                             MetricNoteFilters note_filters)
    : Metric(std::move(name), std::move(description), kMetricCounter, unit,
             std::move(note_filters)) {
  Publish();
}

CounterMetric::~CounterMetric() {
  UnregisterMetric();
}

MetricKeyValues CounterMetric::ToKeyValue() const {
  return {{name(), std::to_string(Get())}};
}

// Reads the sum once so that the zero flag and the printed text describe the same moment; summing
// twice could pair a zero flag with a non-zero number.
std::vector<MetricHtmlRow> CounterMetric::ToKeyValueHtml() const {
  const int64_t sum = Get();
  return {{sum == 0, name(), std::to_string(sum)}};
}

// Samples carry doubles, which hold integers exactly only up to 2^53. A count of 9007199254740993
// is sent as 9007199254740992, while ToKeyValue prints all its digits.
void CounterMetric::GetData(metrics::MetricStream* stream) const {
  AppendDoubleSample(stream, static_cast<double>(Get()));
}

// Subtracts the sum just read instead of storing zero, so increments that arrive after the read
// stay in the counter. Does nothing while metrics are disabled.
void CounterMetric::Reset() {
  if (MetricsEnabled()) {
    counter_.Subtract(counter_.Sum());
  }
}

// Filters compare unsigned numbers, so a negative sum reaches them as a very large one: -1 arrives
// as 18446744073709551615.
std::vector<MetricNote> CounterMetric::GetNotes() const {
  return EvaluateNotes([this] { return static_cast<uint64_t>(Get()); }, "");
}

// ---- GaugeMetric ----

GaugeMetric::GaugeMetric(std::string name, std::string description, MetricNoteFilters note_filters)
    : GaugeMetric(std::move(name), std::move(description), kMetricGauge, kUnitNone,
                  std::move(note_filters)) {
  Publish();
}

GaugeMetric::GaugeMetric(std::string name, std::string description, int32_t unit,
                         MetricNoteFilters note_filters)
    : GaugeMetric(std::move(name), std::move(description), kMetricGauge, unit,
                  std::move(note_filters)) {
  Publish();
}

// The overload that takes a value type does not publish. Subclasses such as GaugeMetricWithStats
// build on it so that publishing waits until their own members are initialized; a new subclass
// should do the same and call Publish in its own body.
GaugeMetric::GaugeMetric(std::string name, std::string description, int32_t value_type,
                         int32_t unit, MetricNoteFilters note_filters)
    : Metric(std::move(name), std::move(description), value_type, unit, std::move(note_filters)) {}

GaugeMetric::~GaugeMetric() {
  UnregisterMetric();
}

MetricKeyValues GaugeMetric::ToKeyValue() const {
  return {{name(), std::to_string(Get())}};
}

std::vector<MetricHtmlRow> GaugeMetric::ToKeyValueHtml() const {
  const int64_t value = Get();
  return {{value == 0, name(), std::to_string(value)}};
}

void GaugeMetric::GetData(metrics::MetricStream* stream) const {
  AppendDoubleSample(stream, static_cast<double>(Get()));
}

std::vector<MetricNote> GaugeMetric::GetNotes() const {
  return EvaluateNotes([this] { return static_cast<uint64_t>(Get()); }, "");
}

// ---- GaugeMetricWithStats ----

GaugeMetricWithStats::GaugeMetricWithStats(std::string name, std::string description,
                                           MetricNoteFilters note_filters)
    : GaugeMetricWithStats(std::move(name), std::move(description), kUnitNone,
                           std::move(note_filters)) {}

GaugeMetricWithStats::GaugeMetricWithStats(std::string name, std::string description, int32_t unit,
                                           MetricNoteFilters note_filters)
    : GaugeMetric(std::move(name), std::move(description), kMetricGauge, unit,
                  std::move(note_filters)) {
  Publish();
}

GaugeMetricWithStats::~GaugeMetricWithStats() {
  UnregisterMetric();
}

MetricKeyValues GaugeMetricWithStats::ToKeyValue() const {
  return {{name(), std::to_string(Get())}, {name() + "_max", std::to_string(GetMax())}};
}

std::vector<MetricHtmlRow> GaugeMetricWithStats::ToKeyValueHtml() const {
  const int64_t value = Get();
  const int64_t max = GetMax();
  return {{value == 0, name(), std::to_string(value)},
          {max == 0, name() + "_max", std::to_string(max)}};
}

// Restarts the maximum from the current value, not from zero, so a gauge standing at 7 reports a
// maximum of 7 right after a reset.
void GaugeMetricWithStats::Reset() {
  if (MetricsEnabled()) {
    max_.store(value_.load());
  }
}

void GaugeMetricWithStats::Set(int64_t value) {
  GaugeMetric::Set(value);
  UpdateMax(value);
}

void GaugeMetricWithStats::Increment() {
  IncrementBy(1);
}

// fetch_add returns the value before the addition, so the delta is added again to get the result
// this call produced. Loading value_ afterwards could pick up another thread's change and miss a
// peak. WrappingAdd mirrors the wrapping of the atomic addition.
void GaugeMetricWithStats::IncrementBy(int64_t delta) {
  if (MetricsEnabled()) {
    UpdateMax(metrics_internal::WrappingAdd(value_.fetch_add(delta), delta));
  }
}

// Lock-free raise of max_. When the exchange fails, compare_exchange_weak reloads max with the
// stored value, so the loop ends either by storing value or by finding that another thread has
// already stored one at least as large. The maximum therefore never drops here.
void GaugeMetricWithStats::UpdateMax(int64_t value) {
  if (!MetricsEnabled()) {
    return;
  }
  int64_t max = max_.load();
  while (value > max && !max_.compare_exchange_weak(max, value)) {
  }
}

// ---- StringMetric, StringSetMetric ----

StringMetric::StringMetric(std::string name, std::string description)
    : Metric(std::move(name), std::move(description), kMetricString, kUnitNone, {}) {
  Publish();
}

StringMetric::~StringMetric() {
  UnregisterMetric();
}

MetricKeyValues StringMetric::ToKeyValue() const {
  MutexLock lock(&mutex_);
  return {{name(), value_}};
}

// The lock covers both the emptiness test and the copy, so the flag and the text agree. The text
// is escaped before the pre tags are added, which keeps the tags themselves intact.
std::vector<MetricHtmlRow> StringMetric::ToKeyValueHtml() const {
  MutexLock lock(&mutex_);
  return {{value_.empty(), name(), "<pre>" + EscapeHtml(value_) + "</pre>"}};
}

void StringMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mutex_);
  AppendTextSample(stream, value_);
}

void StringMetric::Set(const std::string& text) {
  MutexLock lock(&mutex_);
  value_ = text;
}

void StringMetric::Append(const std::string& text) {
  MutexLock lock(&mutex_);
  value_ += text;
}

StringSetMetric::StringSetMetric(std::string name, std::string description)
    : Metric(std::move(name), std::move(description), kMetricString, kUnitNone, {}) {
  Publish();
}

StringSetMetric::~StringSetMetric() {
  UnregisterMetric();
}

MetricKeyValues StringSetMetric::ToKeyValue() const {
  MutexLock lock(&mutex_);
  return {{name(), Join(values_, ",")}};
}

// Texts are escaped one at a time and joined afterwards. The flag tests the container and not the
// joined text, so a set holding just an empty string does not count as empty. The separator
// differs by output: ",\n" here, "," in ToKeyValue and ", " in GetData.
std::vector<MetricHtmlRow> StringSetMetric::ToKeyValueHtml() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> escaped;
  for (const std::string& text : values_) {
    escaped.push_back(EscapeHtml(text));
  }
  return {{values_.empty(), name(), "<pre>" + Join(escaped, ",\n") + "</pre>"}};
}

void StringSetMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mutex_);
  AppendTextSample(stream, Join(values_, ", "));
}

void StringSetMetric::Insert(const std::string& text) {
  MutexLock lock(&mutex_);
  values_.insert(text);
}

// ---- CallbackMetric ----

CallbackMetric::CallbackMetric(std::string name, std::string description,
                               std::function<metrics::ValueSample()> cb)
    : Metric(std::move(name), std::move(description), kMetricGauge, kUnitNone, {}),
      cb_(std::move(cb)) {
  // GetData calls cb_ without a check, and calling an empty std::function throws. Rejecting it
  // before Publish keeps such a metric from being read.
  CHECK(cb_);
  Publish();
}

CallbackMetric::~CallbackMetric() {
  UnregisterMetric();
}

// Runs the callback on each read and caches nothing, so its cost falls on the reader. A timestamp
// set by the callback is kept; otherwise the current time is filled in.
void CallbackMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample sample = cb_();
  if (!sample.has_timestamp_millis()) {
    sample.set_timestamp_millis(NowMillis());
  }
  *stream->add_sample() = std::move(sample);
}

// Goes through GetData, so this also runs the callback. Numbers are printed with six decimals,
// text is passed through, and a sample with neither a double nor a text value gives no pairs.
MetricKeyValues CallbackMetric::ToKeyValue() const {
  metrics::MetricStream stream;
  GetData(&stream);
  const metrics::ValueSample& sample = stream.sample(0);
  if (sample.has_double_value()) {
    // The first snprintf only measures, because "%f" can need more than 300 characters for a large
    // double. For 2.5 the length is 8 ("2.500000"); the buffer gets 9 bytes for the terminating
    // NUL, and the resize drops that byte again.
    const int length = std::snprintf(nullptr, 0, "%f", sample.double_value());
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%f", sample.double_value());
    text.resize(static_cast<size_t>(length));
    return {{name(), text}};
  }
  if (sample.has_text_value()) {
    return {{name(), sample.text_value()}};
  }
  return {};
}

// ---- Histograms ----

const std::vector<int64_t>& DefaultLatencyBounds() {
  static const std::vector<int64_t> bounds = {
      0,           10000,       50000,        100000,       500000,      1000000,     2000000,
      3000000,     4000000,     5000000,      10000000,     15000000,    20000000,    30000000,
      40000000,    50000000,    100000000,    200000000,    300000000,   400000000,   500000000,
      1000000000,  2000000000,  3000000000,   4000000000,   5000000000,  10000000000, 20000000000,
      30000000000, 60000000000, 120000000000, 600000000000, 900000000000};
  return bounds;
}

// The same durations as DefaultLatencyBounds, expressed in microseconds: 10000 becomes 10. The
// division is exact as long as the default bounds are multiples of 1000; a smaller step there
// could produce duplicate bounds here.
const std::vector<int64_t>& FineLatencyBounds() {
  static const std::vector<int64_t> bounds = [] {
    std::vector<int64_t> fine;
    for (int64_t bound : DefaultLatencyBounds()) {
      fine.push_back(bound / 1000);
    }
    return fine;
  }();
  return bounds;
}

const std::vector<int64_t>& ProcessingTimeBounds() {
  static const std::vector<int64_t> bounds = {
      0,      1000,    2000,    3000,    4000,    5000,    8000,     10000,     20000,
      30000,  40000,   50000,   80000,   100000,  200000,  300000,   400000,    500000,
      800000, 1000000, 2000000, 3000000, 4000000, 5000000, 10000000, 100000000, 1000000000};
  return bounds;
}

HistogramMetric::HistogramMetric(std::string name, std::string description, int32_t unit,
                                 std::vector<int64_t> bucket_bounds, MetricNoteFilters note_filters)
    : HistogramMetric(std::move(name), std::move(description), kMetricCounterMap, unit,
                      std::move(bucket_bounds), std::move(note_filters)) {
  Publish();
}

// Does not publish, leaving that to the calling constructor. counters_ takes its size from
// bounds_, so bounds_ has to be declared before it in the class. The emptiness check protects
// BucketOf, whose size() - 1 would wrap around with no bounds.
HistogramMetric::HistogramMetric(std::string name, std::string description, int32_t value_type,
                                 int32_t unit, std::vector<int64_t> bucket_bounds,
                                 MetricNoteFilters note_filters)
    : Metric(std::move(name), std::move(description), value_type, unit, std::move(note_filters)),
      bounds_(std::move(bucket_bounds)),
      counters_(bounds_.size()) {
  CHECK(!bounds_.empty()) << this->name();
}

HistogramMetric::~HistogramMetric() {
  UnregisterMetric();
}

// Each bound is the inclusive lower edge of its bucket and the last bucket is open-ended. With
// bounds 0, 10000 and 50000, the value 9999 falls in bucket 0, 10000 in bucket 1 and 50000 in
// bucket 2. Values below the first bound also land in bucket 0. The scan relies on ascending
// bounds.
size_t HistogramMetric::BucketOf(int64_t value) const {
  for (size_t i = 0; i + 1 < bounds_.size(); ++i) {
    if (value < bounds_[i + 1]) {
      return i;
    }
  }
  return bounds_.size() - 1;
}

void HistogramMetric::Add(int64_t value, int64_t count) {
  if (!MetricsEnabled()) {
    return;
  }
  sum_.Add(value);
  counters_[BucketOf(value)].Add(count);
}

// Undoes an Add made with the same value and count. The bucket and the sum are separate counters
// changed one after the other, so a concurrent reader may see one change without the other.
void HistogramMetric::Remove(int64_t value, int64_t count) {
  if (!MetricsEnabled()) {
    return;
  }
  counters_[BucketOf(value)].Subtract(count);
  sum_.Subtract(value);
}

void HistogramMetric::Reset() {
  if (!MetricsEnabled()) {
    return;
  }
  sum_.Subtract(sum_.Sum());
  for (StripedCounter& counter : counters_) {
    counter.Subtract(counter.Sum());
  }
}

// Reports empty buckets too, so the set of keys stays the same between reads. The key is the name
// plus the raw lower bound, for example "_10000" at the end, without unit formatting.
MetricKeyValues HistogramMetric::ToKeyValue() const {
  MetricKeyValues pairs;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    pairs.emplace_back(name() + "_" + std::to_string(bounds_[i]),
                       std::to_string(counters_[i].Sum()));
  }
  return pairs;
}

// Both formatter calls for durations are given nanoseconds, so microsecond bounds are scaled
// first. Units without a case, milliseconds and seconds among them, are printed as plain numbers.
std::string HistogramMetric::BoundLabel(int64_t bound) const {
  switch (unit()) {
    case kUnitBytes:
      return FormatBytes(bound, 0);
    case kUnitNanoseconds:
      return FormatDuration(bound);
    case kUnitMicroseconds:
      return FormatDuration(WrappingTimes1000(bound));
    default:
      return std::to_string(bound);
  }
}

std::string HistogramMetric::AverageText(int64_t average) const {
  switch (unit()) {
    case kUnitBytes:
      return FormatBytes(average, 2);
    case kUnitNanoseconds:
      return FormatDurationCompact(average, false, 8);
    case kUnitMicroseconds:
      return FormatDurationCompact(WrappingTimes1000(average), false, 8);
    default:
      return std::to_string(average);
  }
}

// Builds a two-row table: bucket ranges above, average and counts below. Empty buckets are skipped
// in both rows, which keeps the columns aligned.
std::vector<MetricHtmlRow> HistogramMetric::ToKeyValueHtml() const {
  const auto cell = [](const std::string& text) {
    return "<td style=\"text-align: right\">" + text + "</td>";
  };
  const size_t buckets = bounds_.size();
  const int64_t sum = sum_.Sum();
  std::string value = "<table><tr>" + cell("Average");
  int64_t total = 0;
  for (size_t i = 0; i < buckets; ++i) {
    if (counters_[i].Sum() == 0) {
      continue;
    }
    std::string upper;
    if (i + 1 == buckets) {
      upper = "&infin;";
    } else if (counters_[i + 1].Sum() == 0) {
      upper = BoundLabel(bounds_[i + 1]);
    }
    value += cell(BoundLabel(bounds_[i]) + "&hellip;" + upper);
    total = metrics_internal::WrappingAdd(total, counters_[i].Sum());
  }
  value += "</tr><tr>";
  int64_t average = 0;
  // Dividing the smallest int64_t by -1 overflows, so that divisor is handled by negating in
  // unsigned arithmetic. Counts can be negative because Remove subtracts. A zero total leaves the
  // average at 0, and other results are truncated: a sum of 7 over 2 entries gives 3.
  if (total == -1) {
    average = static_cast<int64_t>(0 - static_cast<uint64_t>(sum));
  } else if (total != 0) {
    average = sum / total;
  }
  value += cell(AverageText(average));
  for (size_t i = 0; i < buckets; ++i) {
    const int64_t count = counters_[i].Sum();
    if (count != 0) {
      value += cell(std::to_string(count));
    }
  }
  value += "</tr></table>";
  return {{sum == 0, name(), value}};
}

void HistogramMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample* sample = stream->add_sample();
  metrics::CounterMap* map = sample->mutable_counter_map();
  uint64_t total = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    const int64_t count = counters_[i].Sum();
    map->add_entry_label_definition(bounds_[i]);
    metrics::CounterMap::Entry* entry = map->add_entry();
    entry->set_label(bounds_[i]);
    entry->set_count(count);
    total += static_cast<uint64_t>(count);
  }
  // The total is gathered in uint64_t, where addition wraps without undefined behaviour, and
  // capped at the largest int64_t so that the cast for the protobuf field cannot turn it negative.
  constexpr uint64_t kMaxCount = std::numeric_limits<int64_t>::max();
  map->set_sample_count(static_cast<int64_t>(std::min(total, kMaxCount)));
  map->set_sample_sum(sum_.Sum());
  sample->set_timestamp_millis(NowMillis());
}

// Tests the ranges of non-empty buckets, as single values are not kept. Each filter adds at most
// one note, for the lowest bucket that exceeds its limit; the break then moves on to the next
// filter. The last bucket has no upper bound, so the largest uint64_t stands in for it.
std::vector<MetricNote> HistogramMetric::GetNotes() const {
  std::vector<MetricNote> notes;
  for (const auto& filter : note_filters()) {
    for (size_t i = 0; i < bounds_.size(); ++i) {
      if (counters_[i].Sum() == 0) {
        continue;
      }
      const uint64_t upper = i + 1 < bounds_.size() ? static_cast<uint64_t>(bounds_[i + 1])
                                                    : std::numeric_limits<uint64_t>::max();
      MetricNote note = filter->EvaluateRange(static_cast<uint64_t>(bounds_[i]), upper, "");
      if (note.first >= 0) {
        notes.push_back(std::move(note));
        break;
      }
    }
  }
  return notes;
}

// The bucket bounds are in bytes and run from 0 through 4 KiB up to 16 MiB. Larger sizes share the
// last bucket.
SizeHistogramMetric::SizeHistogramMetric(std::string name, std::string description,
                                         MetricNoteFilters note_filters)
    : HistogramMetric(std::move(name), std::move(description), kMetricCounterMap, kUnitBytes,
                      {0, 4096, 32768, 131072, 262144, 1048576, 2097152, 8388608, 16777216},
                      std::move(note_filters)) {
  Publish();
}

SizeHistogramMetric::~SizeHistogramMetric() {
  UnregisterMetric();
}

LatencyHistogramMetric::LatencyHistogramMetric(std::string name, std::string description,
                                               MetricNoteFilters note_filters)
    : LatencyHistogramMetric(std::move(name), std::move(description), DefaultLatencyBounds(),
                             std::move(note_filters)) {}

LatencyHistogramMetric::LatencyHistogramMetric(std::string name, std::string description,
                                               std::vector<int64_t> bucket_bounds,
                                               MetricNoteFilters note_filters)
    : HistogramMetric(std::move(name), std::move(description), kMetricCounterMap, kUnitNanoseconds,
                      std::move(bucket_bounds), std::move(note_filters)) {
  Publish();
}

LatencyHistogramMetric::~LatencyHistogramMetric() {
  UnregisterMetric();
}

LatencyHistogramMetric::ScopeTimer::ScopeTimer(LatencyHistogramMetric* metric)
    : metric_(metric), start_(GetClock()->GetSteadyTimeNs()) {}

// Records the elapsed nanoseconds as one entry on leaving the scope, unless the timer was
// cancelled. The metric must outlive the timer. Steady time is used so that wall clock adjustments
// do not distort the measurement.
LatencyHistogramMetric::ScopeTimer::~ScopeTimer() {
  if (!cancelled_) {
    metric_->Add(GetClock()->GetSteadyTimeNs() - start_, 1);
  }
}

// Can be read while the timer is still running and records nothing. Partial milliseconds are cut
// off: 1999999 ns gives 1.
int64_t LatencyHistogramMetric::ScopeTimer::ElapsedMillis() const {
  return (GetClock()->GetSteadyTimeNs() - start_) / 1000000;
}

// ---- Dynamically qualified metrics ----

int64_t DynamicQualifiedCounterMetric::LockStripesFor(int64_t cpus) {
  return std::min<int64_t>(20 * std::max<int64_t>(cpus, 1),
                           ConcurrentHashmap<std::string, int64_t>::kDefaultTableSize);
}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(std::string name,
                                                             std::string description,
                                                             const char* label_name)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description), label_name,
                                    kMetricCounter, kUnitNone) {
  Publish();
}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(std::string name,
                                                             std::string description,
                                                             const char* label_name, int32_t unit)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description), label_name,
                                    kMetricCounter, unit) {
  Publish();
}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(std::string name,
                                                             std::string description,
                                                             const char* label_name,
                                                             int32_t value_type, int32_t unit)
    : Metric(std::move(name), std::move(description), value_type, unit, {}),
      label_name_(label_name),
      values_(LockStripesFor(cpu_count_function.load()())) {
  // Rewrites the label in place once, so that GetData can put it in front of each qualifier
  // without converting it again.
  ConvertToPrometheusLabelName(label_name_);
}

DynamicQualifiedCounterMetric::~DynamicQualifiedCounterMetric() {
  UnregisterMetric();
}

// Creates the entry if the qualifier is new. The update ignores the flag passed by the map and
// adds to whatever is there, so it relies on a new entry starting at zero. The addition happens
// inside the map's update callback instead of as a separate read and write.
void DynamicQualifiedCounterMetric::IncrementBy(const std::string& qualifier, int64_t delta) {
  values_.CreateAndOrUpdate(qualifier, [delta](int64_t* value, bool) {
    *value = metrics_internal::WrappingAdd(*value, delta);
  });
}

// Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart. An n of
// 5 becomes a delta of -5.
void DynamicQualifiedCounterMetric::DecrementBy(const std::string& qualifier, int64_t n) {
  IncrementBy(qualifier, static_cast<int64_t>(0 - static_cast<uint64_t>(n)));
}

// Unlike IncrementBy, does not create an entry: a qualifier that is not in the map is ignored.
void DynamicQualifiedCounterMetric::SetIfPresent(const std::string& qualifier, int64_t value) {
  values_.Find(qualifier, [value](int64_t* current) { *current = value; });
}

// A missing qualifier reads as 0 and so looks the same as one whose count is zero.
int64_t DynamicQualifiedCounterMetric::Get(const std::string& qualifier) const {
  int64_t value = 0;
  values_.Get(qualifier, &value);
  return value;
}

// Removes the entries themselves instead of zeroing them. Their qualifiers disappear from the
// reports, and SetIfPresent ignores them until IncrementBy adds them again.
void DynamicQualifiedCounterMetric::Reset() {
  values_.Clear();
}

MetricKeyValues DynamicQualifiedCounterMetric::ToKeyValue() const {
  return {};
}

// The empty flag depends on the number of entries, so a map whose counts are all zero is not
// marked empty. Qualifiers are escaped because they are run-time text placed into markup.
std::vector<MetricHtmlRow> DynamicQualifiedCounterMetric::ToKeyValueHtml() const {
  std::string value = "<table>";
  values_.Iterate([&value](const int64_t* count, const std::string& qualifier) {
    value +=
        "<tr><td>" + EscapeHtml(qualifier) + "</td><td>" + std::to_string(*count) + "</td></tr>";
  });
  value += "</table>";
  return {{values_.size() == 0, name(), value}};
}

// Emits one sample per qualifier, tagged "label=qualifier"; an empty map adds no samples. Each
// sample takes its own timestamp, so times within one call may differ slightly.
void DynamicQualifiedCounterMetric::GetData(metrics::MetricStream* stream) const {
  values_.Iterate([this, stream](const int64_t* count, const std::string& qualifier) {
    metrics::ValueSample* sample = stream->add_sample();
    sample->add_qualifier(label_name_ + "=" + qualifier);
    sample->set_double_value(static_cast<double>(*count));
    sample->set_timestamp_millis(NowMillis());
  });
}

// Differs from the counter just in the value type it reports. Storage, updates and rendering are
// inherited, and the non-publishing base constructor is used so that Publish runs from this class.
DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(std::string name, std::string description,
                                                         const char* label_name)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description), label_name,
                                    kMetricGauge, kUnitNone) {
  Publish();
}

DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(std::string name, std::string description,
                                                         const char* label_name, int32_t unit)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description), label_name,
                                    kMetricGauge, unit) {
  Publish();
}

DynamicQualifiedGaugeMetric::~DynamicQualifiedGaugeMetric() {
  UnregisterMetric();
}

MetricNoteFilters NotesAbove(LogLevel level, uint64_t limit) {
  return {new MetricUpperLimit(level, limit)};
}

// Creates one filter per pair in the given order. A metric evaluates its filters independently, so
// listing several levels can produce a note for each limit passed.
MetricNoteFilters NotesAbove(std::initializer_list<std::pair<LogLevel, uint64_t>> notes) {
  MetricNoteFilters filters;
  for (const auto& [level, limit] : notes) filters.push_back(new MetricUpperLimit(level, limit));
  return filters;
}

// Limits are in nanoseconds to match LatencyHistogramMetric: a warning at 1 second and an error at
// 10 seconds, with just the info level adjustable. Both fixed limits are also bounds in
// DefaultLatencyBounds, so they fall on bucket edges, not inside a range.
MetricNoteFilters SlowLatencyNotes(uint64_t info_ns) {
  return {new MetricUpperLimit(kLogInfo, info_ns), new MetricUpperLimit(kLogWarning, 1000000000),
          new MetricUpperLimit(kLogError, 10000000000)};
}

MetricNoteFilters SlowOperationNotes() {
  return NotesAbove(
      {{kLogInfo, 5000000000}, {kLogWarning, 30000000000}, {kLogError, 120000000000}});
}

// The last bound is included only if a step lands on it: 0, 10, 4 gives 0, 4, 8. The step must be
// positive, or the loop does not end, and last + step must fit in int64_t. If first is above last
// the result is empty, which HistogramMetric's constructor rejects.
std::vector<int64_t> LinearBucketBounds(int64_t first, int64_t last, int64_t step) {
  std::vector<int64_t> bounds;
  for (int64_t bound = first; bound <= last; bound += step) bounds.push_back(bound);
  return bounds;
}

}  // namespace norvane
