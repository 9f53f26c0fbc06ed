/*
 * Serves the connections status page for all registered monitors of the process, as an HTML table
 * or as JSON. Monitors are held as raw pointers, so each one must be removed before it is
 * destroyed. An HTML rendering copies the pointers under the mutex and then works without it,
 * relying on the gate that removal also passes; the JSON path keeps the mutex throughout instead.
 * Where both are taken, the gate comes before the mutex.
 */
#include "client/rpc/health/endpoint_monitor_status_page.h"

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/html.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

std::string RenderingText() { return "a rendering of the connections page"; }

// A null width, colspan or title leaves that attribute out. The strings go into the page
// unescaped, which lets a title carry entities such as the line breaks in "Mode", so new text must
// already be valid HTML.
struct HeaderCell {
  const char* text;
  const char* width;
  const char* colspan;
  const char* title;
};

// 25 columns: the RTT cell spans two.
constexpr HeaderCell kHeaderCells[] = {
    {"IP", nullptr, nullptr, nullptr},
    {"Port", nullptr, nullptr, nullptr},
    {"Alive", nullptr, nullptr, nullptr},
    {"Service Start Time", nullptr, nullptr, nullptr},
    {"# Requests in flight", nullptr, nullptr, nullptr},
    {"# Conns", nullptr, nullptr, nullptr},
    {"Local Address", nullptr, nullptr, nullptr},
    {"Target", nullptr, nullptr, nullptr},
    {"Retrans", nullptr, nullptr, "Number of TCP RTO timeouts"},
    {"Retrans Out", nullptr, nullptr, "Number of TCP outgoing retransmits"},
    {"Total Retrans", nullptr, nullptr, "Number of total TCP retransmits"},
    {"Reorders", nullptr, nullptr, "Number of TCP reorderings"},
    {"RTO", nullptr, nullptr, "TCP Retransmission Timeout"},
    {"RTT", "120px", "2", "TCP Round Trip Time"},
    {"Delivery Rate", "90px", nullptr,
     "TCP delivery rate for the last tranmission. '(NL)' means the rate was limited by the "
     "network or connection, not the application. (Linux >= 4.9.0)"},
    {"Sendtime", nullptr, nullptr, "TCP time spent to send (Linux >= 4.10.0)"},
    {"Received", "90px", nullptr, "Successfully received bytes (Linux >= 4.2.0)"},
    {"Transmitted", "90px", nullptr, "Bytes that were acked (Linux >= 4.2.0)"},
    {"Receive window limit", nullptr, nullptr, "TCP receive window time limit (Linux >= 4.10.0)"},
    {"Send buffer limit", nullptr, nullptr, "TCP send buffer time limit (Linux >= 4.10.0)"},
    {"Mode", nullptr, nullptr,
     "Connection Security Mode:&#013;Plaintext: Plain TCP Socket; &#013;Authenticate: TLS to "
     "authenticate, then drop to plaintext (2.x); &#013;Negotiate: TLS Cipher Suite decides "
     "encryption/plaintext"},
    {"Enc?", nullptr, nullptr, "Connection Encrypted?"},
    {"Cipher", nullptr, nullptr, "TLS Negotiated Cipher"},
    {"Peer Cert", nullptr, nullptr, "TLS Peer Certificate"},
};

std::string HeaderRow() {
  std::string html = "<tr>";
  for (const HeaderCell& cell : kHeaderCells) {
    html += "<th";
    if (cell.width != nullptr) {
      html += std::string(" width=\"") + cell.width + "\"";
    }
    if (cell.colspan != nullptr) {
      html += std::string(" colspan=\"") + cell.colspan + "\"";
    }
    if (cell.title != nullptr) {
      html += std::string(" title=\"") + cell.title + "\"";
    }
    html += std::string(">") + cell.text + "</th>";
  }
  return html + "</tr>";
}

}  // namespace

EndpointMonitorStatusPage* EndpointMonitorStatusPage::Get() {
  // Never destroyed: monitors that are destroyed during process exit still remove themselves.
  static EndpointMonitorStatusPage* const page = new EndpointMonitorStatusPage();
  return page;
}

EndpointMonitorStatusPage::EndpointMonitorStatusPage()
    : StatusServerPage("/connections", "Connections") {}

void EndpointMonitorStatusPage::AddMonitor(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.insert(monitor);
}

// Entering the gate first makes this wait, without a time limit, for a rendering that may still
// use its copied pointer to the monitor. Taking the mutex before the gate could deadlock with a
// rendering, which takes them in the opposite order.
void EndpointMonitorStatusPage::RemoveMonitor(EndpointMonitor* monitor) {
  const GateScope rendering(&rendering_, kNoDeadline, RenderingText);
  MutexLock lock(&mutex_);
  monitors_.erase(monitor);
}

std::string EndpointMonitorStatusPage::GetStyleSheet() const {
  return StatusServerPage::GetStyleSheet() +
         "tr.mainTable td {  text-align:right;  font-size: smaller;}"
         "table.mainTable th {  font-size: smaller;}"
         // 25 columns, and targets, addresses and certificates are long: every cell wraps, so
         // that the table fits the window.
         "table.mainTable th, tr.mainTable td {  overflow-wrap: anywhere;}";
}

// Only the exact sub path "/json" selects JSON; "/json/" or an empty one gives HTML.
StatusPageContentType EndpointMonitorStatusPage::GetContentType(const std::string& sub_path) const {
  return sub_path == "/json" ? StatusPageContentType::JSON : StatusPageContentType::HTML;
}

std::string EndpointMonitorStatusPage::GenerateStatusPage(const std::string& /*sub_path*/) const {
  const GateScope rendering(&rendering_, kNoDeadline, RenderingText);
  std::vector<EndpointMonitor*> monitors;
  {
    // The mutex covers just the copy, so AddMonitor need not wait while the statistics are
    // fetched. A monitor added after this point appears in the next rendering.
    MutexLock lock(&mutex_);
    monitors.assign(monitors_.begin(), monitors_.end());
  }
  // Each call returns after its samples were handed over, so the rows built below show current TCP
  // values.
  for (EndpointMonitor* monitor : monitors) {
    monitor->RefreshTcpStatistics();
  }
  EndpointMonitor::HtmlRows rows;
  // All monitors fill one map, so endpoints with the same host and port end up side by side under
  // one host heading. Ports sort as numbers: 80 comes before 443.
  for (EndpointMonitor* monitor : monitors) {
    monitor->GenerateHtml(&rows);
  }
  std::string html = "<table class=\"mainTable\">";
  const std::string header_row = HeaderRow();
  for (const auto& [host, ports] : rows) {
    html += header_row;
    // The host cell plus the 24 spanned columns match the 25 of the header row; change them
    // together.
    html += "<tr><th>" + EscapeHtml(host) + "</th>" +
            "<th colspan=\"24\" style=\"background: white\"></th></tr>";
    for (const auto& [port, fragments] : ports) {
      for (const std::string& fragment : fragments) {
        // Fragments are finished table rows, so escaping them here would show their tags as text.
        html += fragment;
      }
    }
  }
  return html + "</table>";
}

// Yields one array element per monitor without merging hosts; a monitor with no endpoints
// contributes null, as in [null]. No TCP refresh happens here, so the values are those of the last
// dump.
std::string EndpointMonitorStatusPage::GenerateJson(const std::string& /*sub_path*/) const {
  MutexLock lock(&mutex_);
  try {
    nlohmann::json monitors = nlohmann::json::array();
    for (EndpointMonitor* monitor : monitors_) {
      nlohmann::json endpoints;
      monitor->GenerateJson(&endpoints);
      monitors.push_back(std::move(endpoints));
    }
    // dump() throws when a string is not valid UTF-8; the handler then logs the error and the
    // caller gets an empty string rather than partial JSON.
    return monitors.dump();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to generate json connections status page: " << e.what();
    return "";
  }
}

}  // namespace norvane::rpc
