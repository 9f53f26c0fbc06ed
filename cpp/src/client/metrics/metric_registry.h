// MetricRegistry: the process-wide registry of metrics by name, and the switches that every
// metric reads.
//
// A metric enters the registry when it is constructed and leaves it when it is destroyed (see
// Metric in client/metrics/metric.h). Readers (the metric pages, the metric push) list the metrics
// with GetMetrics(), which returns a MetricSnapshot: the metrics it lists are pinned, so none of
// them can finish its destruction while the snapshot lives. A metric whose owner destroys it while
// a snapshot lists it disappears from new snapshots at once, and its destructor waits until every
// snapshot that lists it is gone. Snapshots are therefore meant to be short-lived: made, read
// and dropped while one page or one push runs.
//
// The registry also holds the process's metric qualifiers ("client-uuid", "hostname",
// "service-uuid"), which describe the whole process to metric consumers.
//
// Thread-safety: every operation may run on any thread; one mutex guards the map of metrics and
// the qualifiers. No metric update touches the registry. A thread must not destroy a metric, nor
// construct one under the name of a metric being destroyed, while it holds a snapshot that lists
// that metric (it would wait for itself).

#ifndef NORVANE_METRICS_METRIC_REGISTRY_H_
#define NORVANE_METRICS_METRIC_REGISTRY_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/base/global_constant.h"
#include "client/sync/mutex.h"

namespace norvane {

class GaugeMetric;
class Metric;
class MetricRegistry;

// "disable_metrics": while true, counter, gauge, histogram, array and map updates do nothing.
extern GlobalConstant<bool> disableMetrics;
// "prometheus-legacy-metrics": the Prometheus page writes the legacy metric names.
extern GlobalConstant<bool> prometheusLegacyMetrics;
// "/time/coarse_clock": 1 when the process clock serves milliseconds and seconds from the
// coarse clock sources; set by the metrics page.
extern GaugeMetric timeCoarseClock;

// False while "disable_metrics" is set. One load of a flag; like the flag's Get(), it may run
// while the process exits, after the flag's object was destroyed.
__attribute__((no_sanitize("vptr"))) inline bool MetricsEnabled() {
  return !disableMetrics.Get();
}

// The Prometheus label name for a qualifier key or label: every "-" becomes "_". A name holding
// "_", "/" or ":" is a fatal error of the code that declares it.
std::string ConvertToPrometheusLabelName(const std::string& source_name);

// The metrics registered when MetricRegistry::GetMetrics() ran, in ascending byte order of their
// names, each pinned for as long as the snapshot lives. Move-only; drop it when done.
class MetricSnapshot {
 public:
  using Map = std::map<std::string, Metric*>;

  MetricSnapshot(MetricSnapshot&& other) noexcept;
  MetricSnapshot& operator=(MetricSnapshot&& other) noexcept;
  ~MetricSnapshot();
  MetricSnapshot(const MetricSnapshot&) = delete;
  MetricSnapshot& operator=(const MetricSnapshot&) = delete;

  const Map& metrics() const { return metrics_; }
  Map::const_iterator begin() const { return metrics_.begin(); }
  Map::const_iterator end() const { return metrics_.end(); }
  Map::const_iterator find(const std::string& name) const { return metrics_.find(name); }
  size_t size() const { return metrics_.size(); }
  bool empty() const { return metrics_.empty(); }

 private:
  friend class MetricRegistry;
  MetricSnapshot(MetricRegistry* registry, Map metrics);
  void Release();

  MetricRegistry* registry_;
  Map metrics_;
};

class MetricRegistry {
 public:
  // The one registry; created on first use and never destroyed, so that metrics destroyed at
  // process exit can always leave it.
  static MetricRegistry* GetInstance();

  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Adds `metric` under its name, not yet visible to readers (see Publish). Only the name is
  // read. A name that is empty, does not begin with "/" or contains "-" is a fatal error; a name
  // that is registered already ends the process with "Metric <name> was already registered" and
  // a call stack on standard output. A metric of the same name that is being destroyed is waited
  // for.
  void Register(Metric* metric) EXCLUDES(mutex_);
  // Makes a registered `metric` visible to readers, once it is fully constructed.
  void Publish(Metric* metric) EXCLUDES(mutex_);
  // Removes `metric` when it is registered (under its name, as this very object): hides it from
  // new snapshots, waits until no snapshot lists it, then drops it. Does nothing otherwise.
  void Unregister(Metric* metric) EXCLUDES(mutex_);

  // The visible metrics, pinned until the snapshot is dropped.
  MetricSnapshot GetMetrics() EXCLUDES(mutex_);
  // Reset() of every visible metric, in ascending name order.
  void ResetAll() EXCLUDES(mutex_);
  // The ToKeyValue() pairs of every visible metric, metric after metric in ascending name order.
  std::vector<std::pair<std::string, std::string>> ToKeyValue() EXCLUDES(mutex_);

  // Adds the qualifier unless `key` is present already (the first value stays).
  void AddQualifier(const std::string& key, const std::string& value) EXCLUDES(mutex_);
  // "key=value" for every qualifier, in ascending key order.
  std::vector<std::string> GetQualifierStrings() EXCLUDES(mutex_);

 private:
  friend class MetricSnapshot;

  struct Entry {
    Metric* metric;
    // Fully constructed and not being destroyed: listed by GetMetrics.
    bool published = false;
    bool leaving = false;
    // Snapshots that list the metric.
    int64_t pins = 0;
  };

  MetricRegistry() = default;
  bool IsVisibleUnmutexed(const Entry& entry) const REQUIRES(mutex_) {
    return entry.published && !entry.leaving;
  }
  // Drops the pins of a snapshot's metrics.
  void Unpin(const MetricSnapshot::Map& metrics) EXCLUDES(mutex_);

  Mutex mutex_;
  // Signalled when a leaving metric loses its last pin or leaves the map.
  ConditionVariable changed_;
  std::map<std::string, Entry> metrics_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> qualifiers_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_METRICS_METRIC_REGISTRY_H_
