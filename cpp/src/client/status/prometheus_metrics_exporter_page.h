// PrometheusMetricsExporterPage: the status page "/prometheus" ("Prometheus"), the Prometheus text
// exposition of every registered counter, gauge, text and histogram metric, for scraping. Each
// metric gets comment lines (notes, unit, help, type) and one line per value sample, labelled
// with the process's qualifiers and the sample's own; histograms become cumulative "_bucket"
// lines with an "le" label, a "_sum" and a "_count" line. Names are "norvane_" and the metric
// name with "_" for "/" and a unit suffix, or with "prometheus-legacy-metrics" the legacy form
// with ":" for "/". Text metrics are written as comments, since Prometheus has no text type.
// The page is hidden.
//
// Thread-safety: no state of its own; every request reads the metrics through a registry
// snapshot, without the registry lock.

#ifndef NORVANE_STATUS_PROMETHEUS_METRICS_EXPORTER_PAGE_H_
#define NORVANE_STATUS_PROMETHEUS_METRICS_EXPORTER_PAGE_H_

#include <cstdint>
#include <string>

#include "client/status/status_server_page.h"

namespace norvane {

class Metric;

namespace metrics {
class ValueSample;
}  // namespace metrics

class PrometheusMetricsExporterPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static PrometheusMetricsExporterPage* GetInstance();

  ~PrometheusMetricsExporterPage() override;

  // TEXT for every sub-path.
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  // The exposition of every metric in name order; `sub_path` is ignored.
  std::string GenerateText(const std::string& sub_path) const override;
  bool IsHidden() const override { return true; }

 private:
  PrometheusMetricsExporterPage();
};

// Appends the lines of `metric` to `out`; nothing for value types other than counter, gauge,
// text and counter map, and nothing when the metric has no sample.
void ConvertMetric(std::string* out, const Metric& metric);

// `text` as a valid Prometheus name: every character other than an ASCII letter, digit, "_" (or
// ":" when `colon_allowed`, as in metric names; label names have none) becomes "_", and a name
// that is empty or starts with a digit gets a leading "_". Metric names and qualifier keys may
// hold outside text (device, volume or host names): it never breaks the exposition format.
std::string SanitizePrometheusName(const std::string& text, bool colon_allowed);

// "rpc:retries" for "/rpc/retries": "/" becomes ":", then the name is sanitised ("(" and ")"
// become "_").
// REQUIRES: `name` begins with "/" (fatal otherwise).
std::string ConvertToPrometheusMetricNameLegacy(const std::string& name);
// "norvane_rpc_retries" for "/rpc/retries": the name is sanitised with "/" as "_" (and "(",
// ")" and every other character outside the name's alphabet, ":" included), and the suffix of
// `unit` ("_bytes", "_seconds", "_millis", "_micros", "_nanos") is appended.
// REQUIRES: `name` begins with "/" (fatal otherwise).
std::string ConvertToPrometheusMetricNameIdiomatic(const std::string& name, int32_t unit);

// `text` for use between the double quotes of a label value: "\" and "\"" are escaped with a
// backslash, line breaks (CR LF, CR, LF) become "\n".
std::string EscapePrometheusLabelValue(const std::string& text);

// The label block of a histogram bucket: "{labels,le=\"bound\"}", or "{le=\"bound\"}" without
// labels.
std::string AppendPrometheusLeLabel(const std::string& labels, const std::string& bound);

// Appends the bucket, sum and count lines of the counter map of `sample` under the name `name`
// with the labels `labels`: buckets in ascending order of their lower bounds, each reported with
// the next bucket's bound (the last with "+Inf") and the cumulative count, which stops at the
// largest 64-bit value.
void ConvertHistogramToPrometheus(std::string* out, const std::string& name,
                                  const std::string& labels, const metrics::ValueSample& sample);

}  // namespace norvane

#endif  // NORVANE_STATUS_PROMETHEUS_METRICS_EXPORTER_PAGE_H_
