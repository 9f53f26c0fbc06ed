#include "client/status/prometheus_metrics_exporter_page.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <limits>
#include <utility>
#include <vector>

#include "base/Metrics.pb.h"
#include "client/base/string.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// The word of the UNIT line and the suffix of idiomatic names, by unit; any other unit has
// neither.
struct UnitNames {
  const char* word;
  const char* suffix;
};
constexpr UnitNames kUnitNames[] = {
    {" none", ""},                 // NO_UNIT
    {" bytes", "_bytes"},          // BYTES
    {" seconds", "_seconds"},      // SECONDS
    {" milliseconds", "_millis"},  // MILLISECONDS
    {" microseconds", "_micros"},  // MICROSECONDS
    {" nanoseconds", "_nanos"},    // NANOSECONDS
};

const UnitNames* FindUnitNames(int32_t unit) {
  if (unit < 0 || unit >= static_cast<int32_t>(std::size(kUnitNames))) {
    return nullptr;
  }
  return &kUnitNames[unit];
}

const boost::regex& LineBreakPattern() {
  static const boost::regex pattern("\r\n|\r|\n");
  return pattern;
}

// Line breaks as the two characters "\n".
std::string EscapeLineBreaks(const std::string& text) {
  return boost::regex_replace(text, LineBreakPattern(), "\\\\n");
}

// The text of a HELP line: backslashes doubled, line breaks as "\n".
std::string EscapeHelpText(const std::string& text) {
  if (text.find_first_of("\\\r\n") == std::string::npos) {
    return text;
  }
  static const boost::regex backslash("\\\\");
  return EscapeLineBreaks(boost::regex_replace(text, backslash, "\\\\\\\\"));
}

// The label of one qualifier "key=value", or "key=\"q\"" for a bare qualifier q when
// `bare_allowed`; empty when the qualifier makes no label. Qualifier keys may come from outside
// (process qualifiers, samples of callback metrics): their label name is sanitised.
std::string QualifierLabel(const std::string& qualifier, bool bare_allowed) {
  const std::vector<std::string> pieces = SplitString(qualifier, "=", false);
  if (pieces.size() == 2) {
    return SanitizePrometheusName(pieces[0], false) + "=\"" +
           EscapePrometheusLabelValue(pieces[1]) + "\"";
  }
  if (pieces.size() == 1 && bare_allowed) {
    return "key=\"" + EscapePrometheusLabelValue(pieces[0]) + "\"";
  }
  return "";
}

// The process qualifiers, then the sample's qualifiers, joined with ",".
std::string LabelList(const metrics::ValueSample& sample) {
  std::vector<std::string> labels;
  for (const std::string& qualifier : MetricRegistry::GetInstance()->GetQualifierStrings()) {
    std::string label = QualifierLabel(qualifier, false);
    if (!label.empty()) {
      labels.push_back(std::move(label));
    }
  }
  for (const std::string& qualifier : sample.qualifier()) {
    std::string label = QualifierLabel(qualifier, true);
    if (!label.empty()) {
      labels.push_back(std::move(label));
    }
  }
  std::string list;
  for (const std::string& label : labels) {
    if (!list.empty()) {
      list += ",";
    }
    list += label;
  }
  return list;
}

bool IsExported(int32_t value_type) {
  return value_type == kMetricCounter || value_type == kMetricGauge ||
         value_type == kMetricString || value_type == kMetricCounterMap;
}

const char* TypeWord(int32_t value_type) {
  switch (value_type) {
    case kMetricCounter:
      return " counter";
    case kMetricGauge:
      return " gauge";
    case kMetricString:
      return " string";
    default:
      return " histogram";
  }
}

}  // namespace

PrometheusMetricsExporterPage::PrometheusMetricsExporterPage()
    : StatusServerPage("/prometheus", "Prometheus") {}

PrometheusMetricsExporterPage::~PrometheusMetricsExporterPage() = default;

PrometheusMetricsExporterPage* PrometheusMetricsExporterPage::GetInstance() {
  static PrometheusMetricsExporterPage page;
  return &page;
}

StatusPageContentType PrometheusMetricsExporterPage::GetContentType(
    const std::string& sub_path) const {
  return StatusPageContentType::TEXT;
}

std::string PrometheusMetricsExporterPage::GenerateText(const std::string& sub_path) const {
  std::string text;
  const MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  for (const auto& [name, metric] : metrics) {
    ConvertMetric(&text, *metric);
  }
  return text;
}

std::string SanitizePrometheusName(const std::string& text, bool colon_allowed) {
  std::string name = text;
  for (char& c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || (colon_allowed && c == ':');
    if (!allowed) {
      c = '_';
    }
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
    name.insert(0, "_");
  }
  return name;
}

std::string ConvertToPrometheusMetricNameLegacy(const std::string& source_name) {
  CHECK(source_name[0] == '/') << "Invalid metric name: " << source_name;
  std::string name = source_name.substr(1);
  std::replace(name.begin(), name.end(), '/', ':');
  return SanitizePrometheusName(name, true);
}

std::string ConvertToPrometheusMetricNameIdiomatic(const std::string& source_name, int32_t unit) {
  CHECK(source_name[0] == '/') << "Invalid metric name: " << source_name;
  std::string name = SanitizePrometheusName("norvane_" + source_name.substr(1), false);
  if (const UnitNames* names = FindUnitNames(unit)) {
    name += names->suffix;
  }
  return name;
}

std::string EscapePrometheusLabelValue(const std::string& text) {
  if (text.find_first_of("\\\"\r\n") == std::string::npos) {
    return text;
  }
  static const boost::regex quoted("[\\\\\"]");
  return EscapeLineBreaks(boost::regex_replace(text, quoted, "\\\\$&"));
}

std::string AppendPrometheusLeLabel(const std::string& labels, const std::string& bound) {
  if (labels.empty()) {
    return "{le=\"" + bound + "\"}";
  }
  return "{" + labels + ",le=\"" + bound + "\"}";
}

void ConvertHistogramToPrometheus(std::string* out, const std::string& name,
                                  const std::string& labels, const metrics::ValueSample& sample) {
  const metrics::CounterMap& counter_map = sample.counter_map();
  const std::string timestamp = std::to_string(sample.timestamp_millis());
  std::vector<std::pair<int64_t, int64_t>> buckets;
  buckets.reserve(counter_map.entry_size());
  for (const metrics::CounterMap::Entry& entry : counter_map.entry()) {
    buckets.emplace_back(entry.label(), entry.count());
  }
  std::sort(buckets.begin(), buckets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  int64_t total = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    const std::string bound =
        i + 1 < buckets.size() ? std::to_string(buckets[i + 1].first) : "+Inf";
    const std::string le_label = AppendPrometheusLeLabel(labels, bound);
    if (__builtin_add_overflow(total, buckets[i].second, &total)) {
      LOG(WARNING) << "Metric conversion warning. Comulative count to large."
                   << " Falling back to max int64. Metric: " << name << " Bucket: " << bound;
      *out += "# " + name + "_bucket" + le_label + " " +
              "WARNING: Metric cumulative count overflow. Value may be larger\n";
      total = std::numeric_limits<int64_t>::max();
    }
    *out += name + "_bucket" + le_label + " " + std::to_string(total) + " " + timestamp + "\n";
  }
  const std::string label_block = labels.empty() ? " " : "{" + labels + "} ";
  *out += name + "_sum" + label_block + std::to_string(counter_map.sample_sum()) + " " + timestamp +
          "\n";
  *out += name + "_count" + label_block + std::to_string(counter_map.sample_count()) + " " +
          timestamp + "\n";
  *out += "\n";
}

void ConvertMetric(std::string* out, const Metric& metric) {
  const int32_t value_type = metric.value_type();
  if (!IsExported(value_type)) {
    return;
  }
  const int32_t unit = metric.unit();
  const std::string name = prometheusLegacyMetrics.Get()
                               ? ConvertToPrometheusMetricNameLegacy(metric.name())
                               : ConvertToPrometheusMetricNameIdiomatic(metric.name(), unit);
  metrics::MetricStream stream;
  metric.GetData(&stream);
  if (stream.sample_size() == 0) {
    return;
  }

  std::string note_lines;
  for (const auto& [level, text] : metric.GetNotes()) {
    note_lines +=
        "# NOTE " + name + " " + LogLevelToString(static_cast<LogLevel>(level)) + " " + text + "\n";
  }
  const UnitNames* unit_names = FindUnitNames(unit);
  const std::string unit_line = unit_names != nullptr ? "# UNIT " + name + unit_names->word : "";
  const std::string help_line = "# HELP " + name + " " + EscapeHelpText(metric.description());
  const std::string type_line = "# TYPE " + name + TypeWord(value_type);
  if (value_type == kMetricString) {
    *out += "# " + note_lines + "# " + unit_line + "\n# " + help_line + "\n# " + type_line + "\n";
  } else {
    *out += note_lines + unit_line + "\n" + help_line + "\n" + type_line + "\n";
  }

  for (const metrics::ValueSample& sample : stream.sample()) {
    const std::string labels = LabelList(sample);
    const std::string label_block = labels.empty() ? "" : "{" + labels + "} ";
    const std::string timestamp = std::to_string(sample.timestamp_millis());
    switch (value_type) {
      case kMetricCounter:
      case kMetricGauge:
        // std::to_string of a double writes it as "%f" does.
        *out += name + " " + label_block + std::to_string(sample.double_value()) + " " + timestamp +
                "\n\n";
        break;
      case kMetricString:
        *out += "# " + name + " " + label_block + "\"" +
                EscapePrometheusLabelValue(sample.text_value()) + "\" " + timestamp + "\n\n";
        break;
      default:
        ConvertHistogramToPrometheus(out, name, labels, sample);
        *out += "\n";
        break;
    }
  }
}

}  // namespace norvane
