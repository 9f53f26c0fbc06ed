#include "client/status/http_landing_page.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "client/base/format.h"
#include "client/base/html.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/status/status_server.h"

namespace norvane {
namespace {

constexpr char kUnknown[] = "unknown";
// Milliseconds beyond which a time has no nanosecond value.
constexpr double kMaxWallTimeMs = 9.2e12;

// A metric's text read as milliseconds since the epoch, shown as local time; "unknown" when it
// does not begin with a number of milliseconds that a time can hold.
std::string FormatMetricWallTime(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double ms = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || !std::isfinite(ms) || std::fabs(ms) > kMaxWallTimeMs) {
    return kUnknown;
  }
  return FormatWallTimeMs(static_cast<int64_t>(ms));
}

// The blank-separated texts of `text` on lines of their own, escaped.
std::string OneLinePerWord(const std::string& text) {
  std::string html;
  for (const std::string& piece : SplitString(text, " ", false)) {
    if (!html.empty()) {
      html += "<br />";
    }
    html += EscapeHtml(piece);
  }
  return html;
}

}  // namespace

HttpLandingPage::HttpLandingPage(StatusServer* status_server, std::string uri,
                                 std::string client_uuid, bool show_all_pages)
    : StatusServerPage(std::move(uri), "Client Status"),
      status_server_(status_server),
      client_uuid_(std::move(client_uuid)),
      show_all_pages_(show_all_pages) {}

HttpLandingPage::~HttpLandingPage() = default;

StatusPageContentType HttpLandingPage::GetContentType(const std::string& sub_path) const {
  return sub_path == "/json" ? StatusPageContentType::JSON : StatusPageContentType::HTML;
}

std::string HttpLandingPage::GenerateStatusPage(const std::string& sub_path) const {
  std::string html = "<table><tr><td valign='top'>";
  html += status_server_->RenderMenu(show_all_pages_);
  html += "</td><td style=\"vertical-align:top;\"><table class=\"mainTable\">";
  for (const auto& [label, value] : CollectClientFacts(*this)) {
    html += "<tr class=\"mainTable\"><td>" + label + "</td><td>" + value + "</td></tr>";
  }
  return html + "</table></td></tr></table>";
}

std::string HttpLandingPage::GenerateJson(const std::string& sub_path) const {
  nlohmann::json listing = nlohmann::json::object();
  listing["status_page_paths"] = status_server_->ListPagesJson(show_all_pages_, true);
  return listing.dump();
}

std::string GetMetricText(const MetricSnapshot& metrics, const std::string& name) {
  const auto it = metrics.find(name);
  if (it == metrics.end()) {
    return kUnknown;
  }
  std::string text;
  for (const auto& [key, value] : it->second->ToKeyValue()) {
    if (!text.empty()) {
      text += " ";
    }
    text += value;
  }
  return text;
}

std::vector<ClientFact> CollectClientFacts(const HttpLandingPage& page) {
  const MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  std::vector<ClientFact> facts;
  const auto add = [&facts](const char* label, const std::string& value_html) {
    facts.emplace_back(label, value_html);
  };

  const std::string mount_point = GetMetricText(metrics, "/client/mount_point");
  if (!mount_point.empty()) {
    add("Mount point", EscapeHtml(mount_point));
  }
  if (!page.client_uuid().empty()) {
    add("Client UUID", EscapeHtml(page.client_uuid()));
  }
  add("Open volumes", OneLinePerWord(GetMetricText(metrics, "/client/mounted_volume_uuid")));
  add("Norvane: Global time",
      EscapeHtml(FormatMetricWallTime(GetMetricText(metrics, "/metrics/global_now_millis"))));
  add("Norvane: Release", EscapeHtml(GetMetricText(metrics, "/client/version")));
  const std::string start_time = GetMetricText(metrics, "/metrics/global_starttime_millis");
  if (start_time != "0") {
    add("Norvane: Start time", EscapeHtml(FormatMetricWallTime(start_time)));
  }
  add("Hostname", EscapeHtml(GetMetricText(metrics, "/client/hostname")));
  add("PID", std::to_string(GetPid()));
  add("Kernel version", EscapeHtml(GetMetricText(metrics, "/client/kernel_version")));
  const std::string status_url = GetMetricText(metrics, "/client/status_url");
  if (!status_url.empty()) {
    add("Status page URL", EscapeHtml(status_url));
  }
  return facts;
}

}  // namespace norvane
