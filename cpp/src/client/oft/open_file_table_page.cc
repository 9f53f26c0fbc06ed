// The status page "/oft" of the open-file table: the HTML tables of the counter levels and the
// open files, and the JSON export of the open files.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/log/logging.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/sync/concurrent_hashmap-inl.h"

namespace norvane {

namespace {

// The key texts of the level tables.
std::string KeyText(const std::string& key) {
  // RenderLevel picks the overload by the map's key type, so a level with a new kind of key needs
  // its own. Plain strings are the volume and directory keys.
  return key;
}

// User 1000 on volume "vol" reads "{vol, 1000}". The text is not escaped here; RenderLevel does
// that.
std::string KeyText(const OpenFileTableStatusPage::UserKey& key) {
  return "{" + key.first + ", " + std::to_string(key.second) + "}";
}

// Volume, uid and pid, as in "{vol, 1000, 4711}".
std::string KeyText(const OpenFileTableStatusPage::ProcessKey& key) {
  return "{" + std::get<0>(key) + ", " + std::to_string(std::get<1>(key)) + ", " +
         std::to_string(std::get<2>(key)) + "}";
}

std::string HeaderCell(const std::string& text) {
  return "<td style='font-weight: bold'>" + text + "</td>";
}

}  // namespace

// Any sub-path other than exactly "/json" is answered as HTML.
StatusPageContentType OpenFileTableStatusPage::GetContentType(const std::string& sub_path) const {
  return sub_path == "/json" ? StatusPageContentType::JSON : StatusPageContentType::HTML;
}

// Adds to the base sheet rather than replacing it. The class name must match the one
// RenderDetectorJson gives its table.
std::string OpenFileTableStatusPage::GetStyleSheet() const {
  return StatusServerPage::GetStyleSheet() +
         "table.pattern_detector_table td {\n  padding-top: 0px;\n  padding-bottom: 0px;\n}";
}

template <typename MapType>
std::string OpenFileTableStatusPage::RenderLevel(const std::string& title, const MapType& map) {
  // The rows are collected before the header because the title cell carries their number. A level
  // without entries returns an empty text, so the page shows its heading alone.
  std::string rows;
  uint32_t count = 0;
  map.Iterate([&](const std::shared_ptr<HierarchicalCounter>* value, const auto& key) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    const HierarchicalCounter& counter = **value;
    const std::string key_text = KeyText(key);
    const std::string name = counter.GetName();
    rows += "<tr class=\"mainTable\"><td>" + EscapeHtml(key_text);
    // The name is added only when it says more than the key; a directory registered by path is
    // named by its own key text and would otherwise appear twice.
    if (name != key_text) {
      rows += " (" + EscapeHtml(name) + ")";
    }
    rows += "</td>";
    rows += "<td>" + FormatBytes(counter.GetCount(HierarchicalCounter::kThroughput), 2) + "</td>";
    rows += "<td>" + FormatBytes(counter.GetRate(HierarchicalCounter::kThroughput), 2) + "</td>";
    // The order of these kinds has to match the header cells below, from IOPS to readdir/s.
    for (int kind : {HierarchicalCounter::kIops, HierarchicalCounter::kOpens,
                     HierarchicalCounter::kCreates, HierarchicalCounter::kDeletes,
                     HierarchicalCounter::kStats, HierarchicalCounter::kReaddir}) {
      rows += "<td>" + std::to_string(counter.GetRate(kind)) + "</td>";
    }
    rows += "<td>" + std::to_string(counter.GetOpenFiles()) + "</td>";
    rows += "</tr>\n";
    ++count;
  });
  if (count == 0) {
    return std::string();
  }
  rows += "</table>";
  return "<table class=\"mainTable\"><tr>" +
         HeaderCell(title + " (" + std::to_string(count) + ")") + HeaderCell("Total") +
         HeaderCell("Throughput") + HeaderCell("IOPS") + HeaderCell("File open/s") +
         HeaderCell("File create/s") + HeaderCell("File delete/s") + HeaderCell("stat/s") +
         HeaderCell("readdir/s") + HeaderCell("Open files") + "</tr>\n" + rows;
}

// Counting only the appended rows makes the figure on the page agree with the table below it; the
// map also holds closed files that the analysis has not dropped yet.
void OpenFileTableStatusPage::RenderOpenFileRow(const OpenFileRowContext& context,
                                                const std::shared_ptr<OpenFileInfo>* value,
                                                std::string* out, uint32_t* rows) {
  CHECK(value != nullptr);
  CHECK(value->get() != nullptr);
  if ((*value)->AppendStatusRow(context, out)) {
    ++*rows;
  }
}

std::string OpenFileTableStatusPage::GenerateStatusPage(const std::string&) const {
  // Analyze takes the same mutex, so the page does not show a half-finished analysis, and the
  // analysis waits while a page is built. The record mutexes are taken inside this one, in
  // AppendStatusRow.
  MutexLock lock(&mutex_);
  OpenFileRowContext context;
  context.wall_ms = GetClock()->GetSystemCoarseTimeMs();
  context.steady_ms = GetClock()->GetSteadyCoarseTimeMs();
  context.cutoff_ms = context.steady_ms - kIdleMs;

  std::string body;
  body += "<h2>Volumes</h2>\n" + RenderLevel("Volume", volumes_) + "<p>\n";
  body += "<h2>Users</h2>\n" + RenderLevel("User", users_) + "<p>\n";
  body += "<h2>Processes</h2>\n" + RenderLevel("Process", processes_) + "<p>\n";
  body += "<h2>Directories</h2>\n" + RenderLevel("Name/inode", directories_) + "<p>\n";

  std::string files = "<table class=\"mainTable\"><tr>";
  files += HeaderCell("File ID") + HeaderCell("Application Mode") +
           HeaderCell("Effective IO settings") + HeaderCell("IO") +
           HeaderCell("Access Capability") +
           "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">Workload Pattern</td>";
  files += "</tr>\n";
  // The rows go to a string of their own, since their number is printed ahead of the table.
  uint32_t rows = 0;
  files_.Iterate([&](const std::shared_ptr<OpenFileInfo>* value, const std::string&) {
    RenderOpenFileRow(context, value, &files, &rows);
  });
  files += "</table>";

  body += "<h2>Files</h2>\n<b>Open files</b>: " + std::to_string(rows) + files;
  return body;
}

// Each record serializes itself under its own mutex and the objects are joined by hand, so the
// files in one export may be from slightly different moments. Without open files the result is an
// empty list.
std::string OpenFileTableStatusPage::GenerateJson(const std::string&) const {
  std::string text = "{\"files\": [";
  bool first = true;
  files_.Iterate([&](const std::shared_ptr<OpenFileInfo>* value, const std::string&) {
    CHECK(value != nullptr);
    CHECK(value->get() != nullptr);
    // The test comes before the comma is written, so a skipped file leaves no stray separator.
    if ((*value)->GetOpenFiles() == 0) {
      return;
    }
    if (!first) {
      text += ",";
    }
    first = false;
    text += (*value)->ToJson();
  });
  return text + "]}";
}

}  // namespace norvane
