// The operations of the metric arrays and maps (client/metrics/metric.h). Include this header where
// a CounterArrayMetric, GaugeArrayMetric, CounterMapMetric or GaugeMapMetric is declared.

#ifndef NORVANE_METRICS_METRIC_INL_H_
#define NORVANE_METRICS_METRIC_INL_H_

#include <sstream>
#include <type_traits>

#include "client/base/html.h"
#include "client/metrics/metric.h"
#include "client/log/logging.h"

namespace norvane {

namespace metrics_internal {

// Turns one key component into text. Types that convert to std::string are taken as they are;
// others need an operator<<, so the integer 42 becomes "42". The branch is chosen at compile time,
// so a string-like type needs no stream operator.
template <typename K>
std::string MetricComponentText(const K& component) {
  if constexpr (std::is_convertible_v<const K&, std::string>) {
    return std::string(component);
  } else {
    std::ostringstream text;
    text << component;
    return text.str();
  }
}

// Adds in unsigned arithmetic because signed overflow is undefined behavior. Negative deltas still
// work: 5 plus -1 gives 4, while the largest int64_t plus 1 wraps to the smallest.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace metrics_internal

// ---- Arrays ----

template <int64_t S>
CounterArrayMetric<S>::CounterArrayMetric(std::string name, std::string description,
                                          const std::array<const char*, S>& key_names,
                                          MetricNoteFilters note_filters)
    : CounterArrayMetric(std::move(name), std::move(description), kMetricCounter, key_names,
                         std::move(note_filters)) {
  // Runs last, once the delegated constructor has filled key_names_.
  this->Publish();
}

// Shared by counter and gauge arrays, which differ in value_type. It doesn't publish:
// GaugeArrayMetric does so in its own constructor body, when the object already has its final
// type.
template <int64_t S>
CounterArrayMetric<S>::CounterArrayMetric(std::string name, std::string description,
                                          int32_t value_type,
                                          const std::array<const char*, S>& key_names,
                                          MetricNoteFilters note_filters)
    : Metric(std::move(name), std::move(description), value_type, kUnitNone,
             std::move(note_filters)),
      key_names_(key_names) {}

template <int64_t S>
CounterArrayMetric<S>::~CounterArrayMetric() {
  // For a gauge array this is the second call, as the derived destructor has already unregistered
  // the metric before its own part was torn down.
  this->UnregisterMetric();
}

template <int64_t S>
void CounterArrayMetric<S>::IncrementBy(int key, int delta) {
  // Checked before the enabled test, so a wrong key is caught even while metrics are off. With S =
  // 3 the valid keys are 0 to 2.
  CHECK(key >= 0 && key < S) << "key out of range: " << key << " for array metric of size " << S;
  if (!MetricsEnabled()) {
    return;
  }
  // Each key has its own atomic, so updates need no lock, but readers that walk the array see no
  // common snapshot of all keys.
  values_[key].fetch_add(delta);
}

template <int64_t S>
int64_t CounterArrayMetric<S>::Get(int key) const {
  CHECK(key >= 0 && key < S) << "key out of range: " << key << " for array metric of size " << S;
  return values_[key].load();
}

// Clears key by key; an increment that lands on an already cleared key during the loop is kept.
template <int64_t S>
void CounterArrayMetric<S>::Reset() {
  if (!MetricsEnabled()) {
    return;
  }
  for (std::atomic<int64_t>& value : values_) {
    value.exchange(0);
  }
}

// Lists every key, zeros included, each followed by a space: "read=3 write=0 ".
template <int64_t S>
MetricKeyValues CounterArrayMetric<S>::ToKeyValue() const {
  std::string text;
  for (int64_t key = 0; key < size_; ++key) {
    text += std::string(key_names_[key]) + "=" + std::to_string(values_[key].load()) + " ";
  }
  return {{this->name(), text}};
}

// Unlike the plain text form, leaves out keys whose value is zero. The flag in the returned row
// tells the caller that no key had a value, in which case the table is empty.
template <int64_t S>
std::vector<MetricHtmlRow> CounterArrayMetric<S>::ToKeyValueHtml() const {
  std::string text = "<table>";
  bool all_zero = true;
  for (int64_t key = 0; key < size_; ++key) {
    const int64_t value = values_[key].load();
    if (value != 0) {
      all_zero = false;
      text += "<tr><td>key=" + EscapeHtml(key_names_[key]) + "</td><td>" + std::to_string(value) +
              "</td></tr>";
    }
  }
  text += "</table>";
  return {{all_zero, this->name(), text}};
}

template <int64_t S>
void CounterArrayMetric<S>::GetData(metrics::MetricStream* stream) const {
  // Read once, so all samples of this pass carry the same timestamp.
  const int64_t now = metrics_internal::SampleTimeMillis();
  for (int64_t key = 0; key < size_; ++key) {
    // Samples are doubles, which hold integers exactly only up to 2^53. The qualifier is the bare
    // key name, whereas the maps send "label=value".
    metrics_internal::AppendSample(stream, {key_names_[key]},
                                   static_cast<double>(values_[key].load()), now);
  }
}

// Evaluates every filter against every key, so one call can yield several notes, grouped by
// filter. A negative first member means that the filter has nothing to say about that value.
template <int64_t S>
std::vector<MetricNote> CounterArrayMetric<S>::GetNotes() const {
  std::vector<MetricNote> notes;
  for (const auto& filter : this->note_filters()) {
    for (int64_t key = 0; key < size_; ++key) {
      MetricNote note =
          filter->Evaluate(static_cast<uint64_t>(values_[key].load()), key_names_[key]);
      if (note.first >= 0) {
        notes.push_back(std::move(note));
      }
    }
  }
  return notes;
}

template <int64_t S>
GaugeArrayMetric<S>::GaugeArrayMetric(std::string name, std::string description,
                                      const std::array<const char*, S>& key_names,
                                      MetricNoteFilters note_filters)
    : CounterArrayMetric<S>(std::move(name), std::move(description), kMetricGauge, key_names,
                            std::move(note_filters)) {
  this->Publish();
}

template <int64_t S>
GaugeArrayMetric<S>::~GaugeArrayMetric() {
  // Unregisters while the object is still a complete gauge array, before the base destructor runs.
  this->UnregisterMetric();
}

// ---- Maps ----

template <typename K, int N>
CounterMapMetric<K, N>::CounterMapMetric(std::string name, std::string description, int32_t unit,
                                         const std::array<const char*, N>& label_names)
    : CounterMapMetric(std::move(name), std::move(description), kMetricCounter, unit, label_names) {
  this->Publish();
}

// Shared by counter and gauge maps and, like its array counterpart, leaves publishing to the
// public constructors.
template <typename K, int N>
CounterMapMetric<K, N>::CounterMapMetric(std::string name, std::string description,
                                         int32_t value_type, int32_t unit,
                                         const std::array<const char*, N>& label_names)
    : Metric(std::move(name), std::move(description), value_type, unit, {}),
      label_names_(label_names) {
  for (const char* label : label_names_) {
    ConvertToPrometheusLabelName(label);
  }
}

template <typename K, int N>
CounterMapMetric<K, N>::~CounterMapMetric() {
  this->UnregisterMetric();
}

template <typename K, int N>
void CounterMapMetric<K, N>::IncrementBy(const Key& key, int delta) {
  if (!MetricsEnabled()) {
    return;
  }
  MutexLock lock(&mutex_);
  // operator[] inserts a missing key at 0, so the first increment by 5 stores 5. The key then
  // stays in the map until Clear, even if its value returns to 0.
  int64_t& value = entries_[key];
  value = metrics_internal::WrappingAdd(value, delta);
}

template <typename K, int N>
void CounterMapMetric<K, N>::Clear() {
  if (!MetricsEnabled()) {
    return;
  }
  MutexLock lock(&mutex_);
  entries_.clear();
}

// Uses find rather than operator[], so asking for an unknown key doesn't add it. The result 0
// therefore means either a missing key or a stored zero.
template <typename K, int N>
int64_t CounterMapMetric<K, N>::Get(const Key& key) const {
  MutexLock lock(&mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second;
}

// Drops the keys themselves, so they vanish from the output until their next increment.
// GaugeMapMetric::Reset keeps them instead.
template <typename K, int N>
void CounterMapMetric<K, N>::Reset() {
  Clear();
}

// Writes one group per key, its components joined by commas. With labels "method" and "code", the
// key {"read", "5"} and value 3 give "method:read,code:5=3 ". The lock is held for the whole walk,
// so the text is a consistent snapshot, but updates wait meanwhile.
template <typename K, int N>
MetricKeyValues CounterMapMetric<K, N>::ToKeyValue() const {
  std::string text;
  MutexLock lock(&mutex_);
  for (const auto& [key, value] : entries_) {
    for (int i = 0; i < N; ++i) {
      if (i > 0) {
        text += ",";
      }
      text += std::string(label_names_[i]) + ":" + metrics_internal::MetricComponentText(key[i]);
    }
    text += "=" + std::to_string(value) + " ";
  }
  return {{this->name(), text}};
}

// The flag in the row is set only for a map without keys; unlike in the arrays, an entry with
// value zero is still shown. Labels and components are escaped because keys can hold arbitrary
// text.
template <typename K, int N>
std::vector<MetricHtmlRow> CounterMapMetric<K, N>::ToKeyValueHtml() const {
  std::string text = "<table>";
  MutexLock lock(&mutex_);
  for (const auto& [key, value] : entries_) {
    text += "<tr><td>";
    for (int i = 0; i < N; ++i) {
      if (i > 0) {
        text += ",";
      }
      text += EscapeHtml(label_names_[i]) + "=" +
              EscapeHtml(metrics_internal::MetricComponentText(key[i]));
    }
    text += "</td><td>" + std::to_string(value) + "</td></tr>";
  }
  text += "</table>";
  return {{entries_.empty(), this->name(), text}};
}

template <typename K, int N>
void CounterMapMetric<K, N>::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mutex_);
  // Taken after the lock is acquired, so time spent waiting for the mutex doesn't make the samples
  // look older than the values they carry.
  const int64_t now = metrics_internal::SampleTimeMillis();
  for (const auto& [key, value] : entries_) {
    std::vector<std::string> qualifiers;
    for (int i = 0; i < N; ++i) {
      std::string component = metrics_internal::MetricComponentText(key[i]);
      // Empty components send no qualifier: {"read", ""} with labels "method" and "code" yields
      // just "method=read".
      if (!component.empty()) {
        qualifiers.push_back(std::string(label_names_[i]) + "=" + component);
      }
    }
    metrics_internal::AppendSample(stream, qualifiers, static_cast<double>(value), now);
  }
}

template <typename K, int N>
GaugeMapMetric<K, N>::GaugeMapMetric(std::string name, std::string description, int32_t unit,
                                     const std::array<const char*, N>& label_names)
    : CounterMapMetric<K, N>(std::move(name), std::move(description), kMetricGauge, unit,
                             label_names) {
  this->Publish();
}

template <typename K, int N>
GaugeMapMetric<K, N>::~GaugeMapMetric() {
  this->UnregisterMetric();
}

// Sets the values to zero but keeps the keys, so known gauges go on being reported, now as 0.
// Clear, inherited from the counter map, still removes them.
template <typename K, int N>
void GaugeMapMetric<K, N>::Reset() {
  if (!MetricsEnabled()) {
    return;
  }
  // The members come from a base class that depends on K and N, so they are found only through
  // this->.
  MutexLock lock(&this->mutex_);
  for (auto& entry : this->entries_) {
    entry.second = 0;
  }
}

// Replaces the value, or adds the key if it is new. It takes the same mutex as IncrementBy, so the
// two can be mixed on one key without a lost update.
template <typename K, int N>
void GaugeMapMetric<K, N>::Set(const Key& key, int64_t value) {
  if (!MetricsEnabled()) {
    return;
  }
  MutexLock lock(&this->mutex_);
  this->entries_[key] = value;
}

}  // namespace norvane

#endif  // NORVANE_METRICS_METRIC_INL_H_
