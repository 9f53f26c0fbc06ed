// The crash report: the text that follows a minidump's bytes in its file. It begins with a
// newline and the line "=============== NORVANE_SPECIFIC_SECTION ===============", followed by
// sections, each framed by a start line naming it and an end line. Two sections are always
// written (basic_information.json and internal_stackdump.txt); the others are snapshots of
// status pages and are written only while a status server is set.
//
// Thread-safety: the table and the framing helpers are constants and pure functions.

#ifndef NORVANE_PROCESS_CRASH_CRASH_REPORT_H_
#define NORVANE_PROCESS_CRASH_CRASH_REPORT_H_

#include <cstddef>
#include <string>

namespace norvane::crash {

struct CrashReportSectionSpec {
  const char* name;
  // The status page whose answer is the section; null for the two sections always written.
  const char* page_path;
};

inline constexpr size_t kCrashReportSectionCount = 14;
extern const CrashReportSectionSpec kCrashReportSections[kCrashReportSectionCount];

// Indexes of the sections that are always written.
inline constexpr size_t kBasicInformationSection = 0;
inline constexpr size_t kStackDumpSection = 6;

inline constexpr char kReportStart[] =
    "\n=============== NORVANE_SPECIFIC_SECTION ===============\n";
inline constexpr char kSectionStartPrefix[] = "=============== NORVANE_SECTION: ";
inline constexpr char kSectionStartSuffix[] = " ===============\n";
inline constexpr char kSectionEnd[] = "\n=============== NORVANE_SECTION_END ===============\n";

// The names of the environment variables recorded in every report, in order.
inline constexpr const char* kReportedEnvironmentVariables[] = {"_JAVA_OPTIONS", "CLASSPATH",
                                                                "JAVA_HOME"};

// The whole section: start line, `content`, a newline and the end line.
std::string FrameSection(const char* name, const std::string& content);

// `text` with every double quote preceded by a backslash; nothing else changes.
std::string EscapeJsonQuotes(const std::string& text);

}  // namespace norvane::crash

#endif  // NORVANE_PROCESS_CRASH_CRASH_REPORT_H_
