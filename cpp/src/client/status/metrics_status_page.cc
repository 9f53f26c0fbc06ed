#include "client/status/metrics_status_page.h"

#include <algorithm>
#include <vector>

#include "client/base/clock.h"
#include "client/base/html.h"
#include "client/base/version.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr char kReleaseStyle[] =
    "td ul.notelist {display: none; font-size: smaller; list-style: none;}";
constexpr char kDevelopmentStyle[] =
    "tr.Info:nth-child(1n) {background: rgb(150,255,150);}"
    "tr.Warning:nth-child(1n) {background: rgb(255,255,150);}"
    "tr.Error:nth-child(1n) {background: rgb(255,150,150);}"
    "tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}"
    "td ul.notelist {display: inline; font-size: smaller; list-style: none;}"
    "tr.zero {display: none;}";

constexpr char kToggleEmptyMetrics[] =
    "<a href=\"#\" onclick=\""
    "var zero_rows = document.getElementsByClassName('zero');"
    "for (i = 0; i != zero_rows.length; i++) {"
    "  if (zero_rows[i].style.display === 'table-row') {"
    "    zero_rows[i].style.display = 'none';"
    "  } else {"
    "    zero_rows[i].style.display = 'table-row';"
    "  }"
    "}\" "
    ">Toggle empty metrics</a>";

const char* UnitSuffix(int32_t unit) {
  switch (unit) {
    case kUnitMilliseconds:
      return "&nbsp;(ms)";
    case kUnitMicroseconds:
      return "&nbsp;(&mu;s)";
    case kUnitSeconds:
      return "&nbsp;(sec)";
    default:
      return "";
  }
}

}  // namespace

MetricsStatusPage::MetricsStatusPage() : StatusServerPage("/metrics", "Monitoring Metrics") {
  timeCoarseClock.Set(GetClock()->UsesCoarseClock() ? 1 : 0);
}

MetricsStatusPage::~MetricsStatusPage() = default;

MetricsStatusPage* MetricsStatusPage::GetInstance() {
  static MetricsStatusPage page;
  return &page;
}

std::string MetricsStatusPage::GetStyleSheet() const {
  return StatusServerPage::GetStyleSheet() + (IsReleaseBuild() ? kReleaseStyle : kDevelopmentStyle);
}

bool MetricsStatusPage::ChangesState(const std::string& sub_path) const {
  return sub_path == "/reset";
}

std::string MetricsStatusPage::GenerateStatusPage(const std::string& sub_path) const {
  if (sub_path == "/reset") {
    MetricRegistry::GetInstance()->ResetAll();
    return "Called reset on all registered metrics.";
  }
  if (!MetricsEnabled()) {
    return "Metrics are disabled.";
  }
  const bool release_build = IsReleaseBuild();
  std::string highlighted = "<h2>Highlighted Metrics</h2><table class=\"mainTable\">";
  std::string all = "<table class=\"mainTable\">\n";
  bool any_highlighted = false;

  const MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  for (const auto& [name, metric] : metrics) {
    const char* unit_suffix = UnitSuffix(metric->unit());
    const std::vector<MetricNote> notes = metric->GetNotes();
    std::string note_list;
    int32_t min_level = kLogTrace;
    if (!notes.empty()) {
      note_list = "<ul class=\"notelist\">";
      for (const auto& [level, text] : notes) {
        note_list += "<li>" + LogLevelToString(static_cast<LogLevel>(level)) + ": " +
                     EscapeHtml(text) + "</li>";
        min_level = std::min(min_level, level);
      }
      note_list += "</ul>";
    }
    const std::string description = EscapeHtml(metric->description());
    for (const MetricHtmlRow& row : metric->ToKeyValueHtml()) {
      std::string row_class;
      if (min_level == kLogTrace) {
        row_class = row.zero ? "zero" : "";
      } else {
        row_class = LogLevelToString(static_cast<LogLevel>(min_level));
      }
      std::string html = "<tr class=\"mainTable";
      if (!row_class.empty()) {
        html += " " + row_class;
      }
      html += "\"><td title=\"" + description + "\">" + EscapeHtml(row.key) + unit_suffix +
              note_list + "</td><td>" + row.value + "</td></tr>\n";
      all += html;
      if (!release_build && !notes.empty()) {
        highlighted += html;
        any_highlighted = true;
      }
    }
  }
  highlighted += "</table><h2>All Metrics</h2>";
  all += "</table>";
  return kToggleEmptyMetrics + (any_highlighted ? highlighted : "") + all;
}

}  // namespace norvane
