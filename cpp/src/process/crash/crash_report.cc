/*
 * Holds the table that fixes the order of the report's sections, and the text helpers that frame a
 * section and escape quotes.
 */
#include "process/crash/crash_report.h"

namespace norvane::crash {

// The position is the section's index: kBasicInformationSection and kStackDumpSection must keep
// pointing at the two null entries, and the signal handler writes the ranges 1 to 5 and 7 to 13
// around the stack dump.
const CrashReportSectionSpec kCrashReportSections[kCrashReportSectionCount] = {
    {"basic_information.json", nullptr},
    {"log.json", "/log/json/10000/raw"},
    {"metrics.html", "/metrics"},
    {"metrics.prometheus", "/prometheus"},
    {"constants.html", "/constants"},
    {"threadpools.html", "/pools"},
    {"internal_stackdump.txt", nullptr},
    {"rpc_statuspage.html", "/rpc"},
    {"oft.html", "/oft"},
    {"resolver.html", "/resolver"},
    {"timer.html", "/timer"},
    {"connections.html", "/connections"},
    {"jemalloc.txt", "/jemalloc"},
    {"nfs.html", "/nfs"},
};

std::string FrameSection(const char* name, const std::string& content) {
  std::string section = kSectionStartPrefix;
  section += name;
  section += kSectionStartSuffix;
  section += content;
  section += kSectionEnd;
  return section;
}

std::string EscapeJsonQuotes(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace norvane::crash
