// What the metric registry shows of one metric, for tests that check a metric by its name.

#ifndef NORVANE_TEST_METRICS_REGISTERED_METRIC_TEXT_H_
#define NORVANE_TEST_METRICS_REGISTERED_METRIC_TEXT_H_

#include <string>

#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"

namespace norvane::testing {

// The first value text of the registered metric `name`; "<missing>" when none is registered.
inline std::string RegisteredMetricText(const std::string& name) {
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  if (it == metrics.end()) return "<missing>";
  const MetricKeyValues values = it->second->ToKeyValue();
  return values.empty() ? "" : values[0].second;
}

// The description of the registered metric `name`; "<missing>" when none is registered.
inline std::string RegisteredMetricDescription(const std::string& name) {
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  return it == metrics.end() ? "<missing>" : it->second->description();
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_METRICS_REGISTERED_METRIC_TEXT_H_
