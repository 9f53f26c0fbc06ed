/*
 * Feeds made-up per-site statistics into a monitor and compares the text report line by line.
 * Three cases record through RecordSite into a local MutexMonitor, write to a string stream with
 * WriteReportTo and split the result with Lines; the other two write a report without locks to
 * disk and read it back. Expected durations go through FormatDurationCompact as well, so the tests
 * pin columns, sums and averages rather than how a duration is spelled.
 */
#include "client/sync/lock_statistics.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/format.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, so a final one adds no element while a blank line still yields "":
  // "a\n\n" becomes {"a", ""}. The line counts below rely on this.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Distinct addresses that stand for locks and call sites.
char g_addresses[64];

void* Address(int i) {
  return &g_addresses[i];
}

LockSiteStatistics Site(int64_t calls, int64_t wait, int64_t max_wait, int64_t held,
                        int64_t max_held, int32_t kind) {
  LockSiteStatistics site;
  site.calls = calls;
  site.total_wait_ns = wait;
  site.max_wait_ns = max_wait;
  site.total_held_ns = held;
  site.max_held_ns = max_held;
  // Kind 1 comes out as a "w" row and kind 0 as an "r" row.
  site.kind = kind;
  return site;
}

std::string Duration(int64_t ns) {
  return FormatDurationCompact(ns, true, 11);
}

TEST(LockStatisticsTest, EmptyRegistryWritesOnlyTheTitle) {
  TempDir dir;
  const std::string path = dir.path() + "/mutexmonitor.log";
  // This monitor is shared, so the exact match holds only while nothing in the test process has
  // recorded into it.
  GetMutexMonitor()->WriteReport(path);
  EXPECT_EQ(ReadFile(path), "Lock statistic summary\n");
}

TEST(LockStatisticsTest, ReportWritesTheWorkingDirectoryFile) {
  TempDir dir;
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  MutexMonitor monitor;
  monitor.WriteReport();
  // The working directory belongs to the whole process, so it is put back before `dir` goes out of
  // scope.
  std::filesystem::current_path(previous);
  EXPECT_EQ(ReadFile(dir.path() + "/mutexmonitor.log"), "Lock statistic summary\n");
}

TEST(LockStatisticsTest, ReaderWriterLockWithSiteRows) {
  MutexMonitor monitor;
  monitor.RecordSite(Address(0), Address(1), Site(2, 100, 80, 1000, 700, 1));
  monitor.RecordSite(Address(0), Address(2), Site(2, 300, 200, 3000, 2000, 0));
  std::ostringstream out;
  monitor.WriteReportTo(out);
  const std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Lock statistic summary");
  EXPECT_EQ(lines[1], std::string(85, '-'));
  EXPECT_EQ(lines[2],
            "   Type   TotalWait    Calls     AvgWait     MaxWait     AvgHeld     MaxHeld Location");
  EXPECT_EQ(lines[3], std::string(85, '-'));
  // A result of 0 from rfind(prefix, 0) means "starts with", which leaves the location unchecked.
  // The row merges both sites: wait 100 + 300 = 400 over 4 calls averages 100, and held 4000 / 4 =
  // 1000.
  EXPECT_EQ(lines[4].rfind("RWMutex " + Duration(400) + "        4 ", 0), 0u) << lines[4];
  EXPECT_THAT(lines[4], HasSubstr(" " + Duration(100) + " " + Duration(200) + " " +
                                  Duration(1000) + " " + Duration(2000) + " "));
  // One "w" and one "r" row, in the site map's order, then an empty line.
  const std::string w = "      w " + Duration(100) + "        2 " + Duration(50) + " " +
                        Duration(80) + " " + Duration(500) + " " + Duration(700) + " ";
  const std::string r = "      r " + Duration(300) + "        2 " + Duration(150) + " " +
                        Duration(200) + " " + Duration(1500) + " " + Duration(2000) + " ";
  const bool w_first = lines[5].rfind(w, 0) == 0;
  EXPECT_EQ(lines[w_first ? 5 : 6].rfind(w, 0), 0u) << lines[5] << "\n" << lines[6];
  EXPECT_EQ(lines[w_first ? 6 : 5].rfind(r, 0), 0u) << lines[5] << "\n" << lines[6];
  EXPECT_EQ(lines[7], "");
}

TEST(LockStatisticsTest, LockWithoutCallsShowsDashesAndNoSiteRows) {
  MutexMonitor monitor;
  monitor.RecordSite(Address(0), Address(1), Site(0, 0, 0, 0, 0, 1));
  std::ostringstream out;
  monitor.WriteReportTo(out);
  const std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 6u);
  // The first 77 characters are the columns before Location.
  EXPECT_EQ(lines[4].substr(0, 77),
            "  Mutex           -        0           -           -           -           - ");
  EXPECT_EQ(lines[5], "");
}

TEST(LockStatisticsTest, HeaderRepeatsAfterThirtyLines) {
  MutexMonitor monitor;
  for (int i = 0; i < 25; ++i) {
    monitor.RecordSite(Address(i), Address(40), Site(1, 10, 10, 10, 10, 1));
  }
  std::ostringstream out;
  monitor.WriteReportTo(out);
  const std::vector<std::string> lines = Lines(out.str());
  // Three lines per lock, a header of three lines before the 1st, 11th and 21st lock.
  ASSERT_EQ(lines.size(), 1u + 3 * 3 + 25 * 3);
  for (size_t header_at : {1u, 1u + 3 + 30, 1u + 6 + 60}) {
    EXPECT_EQ(lines[header_at], std::string(85, '-')) << header_at;
    EXPECT_THAT(lines[header_at + 1], HasSubstr("TotalWait")) << header_at;
  }
}

}  // namespace
}  // namespace norvane
