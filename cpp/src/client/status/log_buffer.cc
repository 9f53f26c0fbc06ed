#include "client/status/log_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "client/base/global_constant.h"
#include "client/base/html.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/log/logger.h"

namespace norvane::util {
namespace {

constexpr const char* kJournalStyleSheet =
    "div.logmessage { margin: 0; white-space: nowrap; } div.journalctl pre { font-size: 9pt; "
    "display: inline; margin: 0; } div.logmessage pre.warning { font-weight: bold; } pre.error "
    "{ font-weight: bold; color: red; } pre.emerg { font-weight: bold; color: red; animation: "
    "blinker 1s linear infinite; } @keyframes blinker { 50% { opacity: 0.5; } } div.logmessage "
    "div.metadata { position: relative; display: inline-block; } div.logmessage div.metadata "
    ".fullmessage { visibility: hidden; width: auto; background-color: black; color: #fff; "
    "text-align: left; border-radius: 6px; padding: 5px; position: absolute; top: -5px; left: "
    "100%; z-index: 1; } div.logmessage div.metadata:hover .fullmessage { visibility: visible; "
    "}";

// The choices of one page request.
struct LogView {
  int64_t count = 100;
  int level = kLogInfo;
  Journalctl::JsonType format = Journalctl::kNoJson;
  bool product_wide = false;
  bool dmesg = false;
  int64_t since_usec = 0;
};

// The signed decimal number that `text` begins with; std::nullopt when it begins with none.
// Numbers beyond the 64-bit range are limited to it.
std::optional<int64_t> LeadingNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(begin, &end, 10);
  if (end == begin) return std::nullopt;
  return static_cast<int64_t>(value);
}

LogView ParseLogView(const std::string& sub_path) {
  LogView view;
  for (const std::string& piece : SplitString(sub_path, "/")) {
    if (piece == "norvane") {
      view.product_wide = true;
    } else if (StartsWith(piece, "since=")) {
      const std::vector<std::string> parts = SplitString(piece, "=");
      if (parts.size() == 2) {
        if (std::optional<int64_t> since = LeadingNumber(parts[1])) view.since_usec = *since;
      }
    } else if (piece == "json-full") {
      view.format = Journalctl::kJsonFull;
    } else if (piece == "json") {
      view.format = Journalctl::kJson;
    } else if (piece == "debug") {
      view.level = kLogDebug;
    } else if (piece == "warning") {
      view.level = kLogWarning;
    } else if (piece == "error") {
      view.level = kLogError;
    } else if (piece == "dmesg") {
      view.dmesg = true;
    } else if (std::optional<int64_t> count = LeadingNumber(piece)) {
      view.count = *count;
    }
  }
  // The count comes from the request: a count of 0 or below would read the whole journal, a
  // huge one nearly so.
  view.count = std::clamp<int64_t>(view.count, 1, kMaxLogPageEntries);
  return view;
}

std::string BuildLinks(const LogView& view) {
  std::string links;
  if (view.product_wide) {
    links += LogBuffer::BuildLogLink("Service logs", view.format, false, view.count, view.level);
  } else {
    links += LogBuffer::BuildLogLink("Norvane logs", view.format, true, view.count, view.level);
  }
  links += LogBuffer::BuildLogLink("More entries", view.format, view.product_wide, view.count * 2,
                                   view.level);
  if (view.level != kLogInfo) {
    links += LogBuffer::BuildLogLink("Infos and above", view.format, view.product_wide, view.count,
                                     kLogInfo);
  }
  if (view.level != kLogWarning) {
    links += LogBuffer::BuildLogLink("Warnings and above", view.format, view.product_wide,
                                     view.count, kLogWarning);
  }
  if (view.level != kLogError) {
    links += LogBuffer::BuildLogLink("Errors and above", view.format, view.product_wide, view.count,
                                     kLogError);
  }
  if (view.format == Journalctl::kJson) {
    links += LogBuffer::BuildLogLink("Normal output", Journalctl::kNoJson, view.product_wide,
                                     view.count, view.level);
  } else {
    links += LogBuffer::BuildLogLink("JSON output", Journalctl::kJsonFull, view.product_wide,
                                     view.count, view.level);
  }
  return links;
}

}  // namespace

LogBuffer::LogBuffer() : LogBuffer(logBufferSize.Get()) {}

LogBuffer::LogBuffer(int64_t capacity)
    : StatusServerPage("/log", "Logging Page"), capacity_(capacity) {}

LogBuffer::~LogBuffer() = default;

std::string LogBuffer::GetStyleSheet() const {
  return StatusServerPage::GetStyleSheet() + kJournalStyleSheet;
}

StatusPageContentType LogBuffer::GetContentType(const std::string& sub_path) const {
  if (sub_path.find("raw") == std::string::npos) return StatusPageContentType::HTML;
  if (sub_path.find("json") == std::string::npos) return StatusPageContentType::TEXT;
  return StatusPageContentType::JSON;
}

std::string LogBuffer::GenerateStatusPage(const std::string& sub_path) const {
  const std::string journal = RenderJournalView(sub_path, true);
  if (!journal.empty()) return "<div class=\"journalctl\">" + journal + "</div>";
  std::string html =
      "Showing the last " + std::to_string(capacity_) + " entries from the client log.<br>";
  const std::vector<std::string> lines = GetLines();
  if (lines.empty()) return html + "<br><b>No errors.</b>\n";
  html += "<pre style=\"font-size: 10pt\">";
  for (const std::string& line : lines) html += EscapeHtml(line) + "\n";
  return html + "</pre>";
}

std::string LogBuffer::GenerateText(const std::string& sub_path) const {
  std::string journal = RenderJournalView(sub_path, false);
  return journal.empty() ? GetPlainLines() : journal;
}

std::string LogBuffer::GenerateJson(const std::string& sub_path) const {
  return GenerateText(sub_path);
}

void LogBuffer::AddLine(const std::string& line) {
  if (capacity_ < 1) return;
  MutexLock lock(&mutex_);
  if (static_cast<int64_t>(lines_.size()) >= capacity_) lines_.pop_front();
  lines_.push_back(line);
}

std::vector<std::string> LogBuffer::GetLines() const {
  MutexLock lock(&mutex_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

std::string LogBuffer::GetPlainLines() const {
  std::string text;
  for (const std::string& line : GetLines()) text += line + "\n";
  return text;
}

void LogBuffer::SetServiceUuid(const std::string& service_uuid) {
  MutexLock lock(&mutex_);
  service_uuid_ = service_uuid;
}

std::string LogBuffer::GetServiceUuid() const {
  MutexLock lock(&mutex_);
  return service_uuid_;
}

std::string LogBuffer::BuildLogLink(const std::string& title, Journalctl::JsonType format,
                                    bool product_wide, int64_t count, int level) {
  std::string link = "<a style=\"padding: 5px;\" href=\"/log/" + std::to_string(count) + "/";
  if (format != Journalctl::kNoJson) link += "json/";
  if (product_wide) link += "norvane/";
  if (level == kLogDebug) {
    link += "debug/";
  } else if (level == kLogWarning) {
    link += "warning/";
  } else if (level == kLogError) {
    link += "error/";
  }
  return link + "\">" + EscapeHtml(title) + "</a>";
}

std::string LogBuffer::RenderJournalView(const std::string& sub_path, bool html) const {
  const LogView view = ParseLogView(sub_path);
  const std::string links = html ? BuildLinks(view) : "";

  const std::string buffer_uuid = GetServiceUuid();
  std::string service_uuid;
  int pid = 0;
  if (!view.product_wide && !view.dmesg) {
    service_uuid = buffer_uuid;
    pid = buffer_uuid.empty() ? GetCachedPid() : 0;
  } else {
    pid = view.product_wide || !buffer_uuid.empty() ? 0 : GetCachedPid();
  }

  const std::string entries =
      Journalctl::GetLog(view.count, view.product_wide, view.format, html, pid, service_uuid,
                         view.level, view.dmesg, view.since_usec);
  if (entries.empty()) return "";
  return links + entries;
}

LogBuffer* GetLogBuffer() {
  static LogBuffer* const buffer = new LogBuffer();
  return buffer;
}

}  // namespace norvane::util
