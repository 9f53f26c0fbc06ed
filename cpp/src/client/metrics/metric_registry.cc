/*
 * Keeps the metrics in one mutex-guarded map by name and decides when each may be read and when it
 * may go away. An entry is unlisted after Register, readable after Publish, then hidden and erased
 * by Unregister. GetMetrics pins the entries it copies into a MetricSnapshot, whose release hands
 * the pins back through Unpin. Unregister waits for those pins, and a Register under the same name
 * waits for the erasure, both on one condition variable.
 */
#include "client/metrics/metric_registry.h"

#include <cstdio>
#include <cstdlib>

#include "client/base/backtrace.h"
#include "client/metrics/metric.h"
#include "client/log/logging.h"

namespace norvane {

GlobalConstant<bool> disableMetrics("disable_metrics", false, "Disable all metrics.");
GlobalConstant<bool> prometheusLegacyMetrics("prometheus-legacy-metrics", false,
                                             "Output Prometheus legacy metric format");

GaugeMetric timeCoarseClock("/time/coarse_clock",
                            "Time uses a coarse clock for ms and s time requests.");

// Refusing underscores keeps the mapping one-to-one: "client-uuid" gives "client_uuid", and no
// other accepted name can give that label.
std::string ConvertToPrometheusLabelName(const std::string& source_name) {
  CHECK(source_name.find("_") == std::string::npos) << source_name;
  CHECK(source_name.find("/") == std::string::npos) << source_name;
  CHECK(source_name.find(":") == std::string::npos) << source_name;
  std::string label = source_name;
  for (char& c : label) {
    if (c == '-') {
      c = '_';
    }
  }
  return label;
}

MetricSnapshot::MetricSnapshot(MetricRegistry* registry, Map metrics)
    : registry_(registry), metrics_(std::move(metrics)) {}

MetricSnapshot::MetricSnapshot(MetricSnapshot&& other) noexcept
    : registry_(other.registry_), metrics_(std::move(other.metrics_)) {
  // A null registry makes the source's later Release skip Unpin, so the pins are handed back only
  // once, by the new holder.
  other.registry_ = nullptr;
  other.metrics_.clear();
}

MetricSnapshot& MetricSnapshot::operator=(MetricSnapshot&& other) noexcept {
  if (this != &other) {
    // Pins already held go back first; overwriting metrics_ would lose them and leave an
    // Unregister of those metrics waiting forever.
    Release();
    registry_ = other.registry_;
    metrics_ = std::move(other.metrics_);
    other.registry_ = nullptr;
    other.metrics_.clear();
  }
  return *this;
}

MetricSnapshot::~MetricSnapshot() {
  Release();
}

void MetricSnapshot::Release() {
  if (registry_ != nullptr) {
    registry_->Unpin(metrics_);
    registry_ = nullptr;
  }
  metrics_.clear();
}

MetricRegistry* MetricRegistry::GetInstance() {
  // Never destroyed: metrics with static storage in other units may be destroyed after any
  // function-local static of this unit, and must still be able to leave the registry.
  static MetricRegistry* const instance = new MetricRegistry();
  return instance;
}

void MetricRegistry::Register(Metric* metric) {
  CHECK(!metric->name().empty()) << metric->name();
  CHECK(metric->name()[0] == '/') << metric->name();
  CHECK(metric->name().find("-") == std::string::npos) << metric->name();

  const std::string name = metric->name();
  MutexLock lock(&mutex_);
  auto it = metrics_.find(name);
  // A run-time owner may re-create a metric while readers still hold its predecessor.
  while (it != metrics_.end() && it->second.leaving) {
    // Wait gives up the mutex, so the entry may be gone or replaced afterwards and the name is
    // looked up afresh.
    changed_.Wait(&lock);
    it = metrics_.find(name);
  }
  if (it != metrics_.end()) {
    std::printf("Metric %s was already registered\n", name.c_str());
    DumpStackToFile(stdout);
    std::fflush(stdout);
    std::abort();
  }
  metrics_.emplace(name, Entry{metric});
}

void MetricRegistry::Publish(Metric* metric) {
  MutexLock lock(&mutex_);
  auto it = metrics_.find(metric->name());
  if (it != metrics_.end() && it->second.metric == metric) {
    it->second.published = true;
  }
}

void MetricRegistry::Unregister(Metric* metric) {
  MutexLock lock(&mutex_);
  auto it = metrics_.find(metric->name());
  // The object is compared too, because after a first call a successor may own the name and must
  // stay.
  if (it == metrics_.end() || it->second.metric != metric) {
    return;
  }
  // Set before waiting, so that GetMetrics adds no further pins and the count can only fall. The
  // iterator survives the waits, since changes to other map entries leave it valid.
  it->second.leaving = true;
  while (it->second.pins > 0) {
    changed_.Wait(&lock);
  }
  metrics_.erase(it);
  changed_.NotifyAll();
}

MetricSnapshot MetricRegistry::GetMetrics() {
  MetricSnapshot::Map listed;
  MutexLock lock(&mutex_);
  for (auto& [name, entry] : metrics_) {
    if (IsVisibleUnmutexed(entry)) {
      listed.emplace_hint(listed.end(), name, entry.metric);
      ++entry.pins;
    }
  }
  return MetricSnapshot(this, std::move(listed));
}

void MetricRegistry::Unpin(const MetricSnapshot::Map& metrics) {
  MutexLock lock(&mutex_);
  bool released = false;
  for (const auto& [name, metric] : metrics) {
    auto it = metrics_.find(name);
    CHECK(it != metrics_.end() && it->second.metric == metric && it->second.pins > 0)
        << "pinned metric " << name << " left the registry";
    // With two snapshots listing a leaving metric, the first release takes pins from 2 to 1 and
    // wakes nobody; the second reaches 0 and wakes the waiting Unregister.
    if (--it->second.pins == 0 && it->second.leaving) {
      released = true;
    }
  }
  if (released) {
    changed_.NotifyAll();
  }
}

void MetricRegistry::ResetAll() {
  MutexLock lock(&mutex_);
  for (auto& [name, entry] : metrics_) {
    if (IsVisibleUnmutexed(entry)) {
      entry.metric->Reset();
    }
  }
}

std::vector<std::pair<std::string, std::string>> MetricRegistry::ToKeyValue() {
  std::vector<std::pair<std::string, std::string>> pairs;
  MutexLock lock(&mutex_);
  for (auto& [name, entry] : metrics_) {
    if (IsVisibleUnmutexed(entry)) {
      // No pin is needed, since Unregister cannot get past the held mutex. A slow CallbackMetric
      // callback therefore delays registration, removal and new snapshots.
      for (auto& pair : entry.metric->ToKeyValue()) {
        pairs.push_back(std::move(pair));
      }
    }
  }
  return pairs;
}

void MetricRegistry::AddQualifier(const std::string& key, const std::string& value) {
  MutexLock lock(&mutex_);
  qualifiers_.emplace(key, value);
}

std::vector<std::string> MetricRegistry::GetQualifierStrings() {
  std::vector<std::string> strings;
  MutexLock lock(&mutex_);
  for (const auto& [key, value] : qualifiers_) {
    strings.push_back(key + "=" + value);
  }
  return strings;
}

}  // namespace norvane
