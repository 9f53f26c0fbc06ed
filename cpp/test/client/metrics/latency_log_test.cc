/*
 * Checks the CSV files that a latency log writes: their place, header, records and behaviour when
 * switched off or unable to write. Each test builds its logs in an inner block and reads the
 * result after the block, when the destructor has finished the file. The log directory and the
 * switch are process-wide constants, so the fixture sets the directory before a test and puts both
 * back afterwards. A log given no switch is on.
 */
#include "client/metrics/latency_log.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/string.h"
#include "test/client/log/logged_messages.h"

namespace norvane {

// Off by default, so a test that passes this switch must turn it on before it can expect records.
GlobalConstant<bool> enableLatencyLogTest("enable_latency_log_latency_log_test", false,
                                          "Enable latency log for component latency_log_test");

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;

// Points "latency_log_dir" at a fresh directory for the test.
class LatencyLogTest : public ::testing::Test {
 protected:
  // Only the path is set. The directory is left for the log to create, which lets a test check
  // that it is still absent.
  void SetUp() override { latencyLogDir.Set(dir_.path() + "/logs"); }
  void TearDown() override {
    latencyLogDir.Set(latencyLogDir.GetDefault());
    enableLatencyLogTest.Set(false);
  }

  std::string FileOf(const std::string& name) { return ReadFile(dir_.path() + "/logs/" + name); }
  bool DirectoryExists() { return std::filesystem::exists(dir_.path() + "/logs"); }

  TempDir dir_;
};

TEST_F(LatencyLogTest, WritesTheRecordsBelowTheWorkingDirectoryByDefault) {
  const std::filesystem::path previous = std::filesystem::current_path();
  // The default directory is a relative path, so the test moves into the temporary directory first
  // and leaves it only after the log is destroyed.
  std::filesystem::current_path(dir_.path());
  latencyLogDir.Set(latencyLogDir.GetDefault());
  ::testing::internal::CaptureStdout();
  {
    enableLatencyLogTest.Set(true);
    LatencyLog log("retry_context", "interface_id,proc_id", enableLatencyLogTest);
    log.Add(1000, 1500, "4,2");
    log.Add(2000, 2100, std::string("4,3"));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::filesystem::current_path(previous);
  EXPECT_EQ(latencyLogDir.Get(), "latency_logs");
  EXPECT_EQ(ReadFile(dir_.path() + "/latency_logs/retry_context.csv"),
            "start_ns,end_ns,latency_ns,interface_id,proc_id\n"
            "1000,1500,500,4,2\n"
            "2000,2100,100,4,3\n");
  EXPECT_THAT(out, HasSubstr("Opened latency log latency_logs/retry_context.csv\n"));
}

TEST_F(LatencyLogTest, ColumnsAreOptional) {
  {
    LatencyLog plain("plain", "");
    plain.Add(1, 2, "");
    // The latency is signed: 3 - 5 is written as -2.
    plain.Add(5, 3, "");  // an end before the start
    LatencyLog columns("columns", "a,b");
    columns.Add(1, 2, "");
    // The string holds five bytes with a NUL after the y. The columns end at the NUL, so the z is
    // not written. Empty columns add no trailing comma, even under a header that names some.
    columns.Add(1, 2, std::string("x,y\0z", 5));
  }
  EXPECT_EQ(FileOf("plain.csv"), "start_ns,end_ns,latency_ns\n1,2,1\n5,3,-2\n");
  EXPECT_EQ(FileOf("columns.csv"), "start_ns,end_ns,latency_ns,a,b\n1,2,1\n1,2,1,x,y\n");
}

// One log has records but is switched off, the other is on but has no records. Neither may create
// the directory.
TEST_F(LatencyLogTest, NothingIsWrittenWithoutRecords) {
  {
    LatencyLog off("off", "", enableLatencyLogTest);
    off.Add(1, 2, "ignored");
    LatencyLog empty("empty", "");
  }
  EXPECT_FALSE(DirectoryExists());
}

TEST_F(LatencyLogTest, TheSwitchIsReadOnEveryCall) {
  std::atomic<bool> flag{false};
  {
    // The log refers to the flag and does not copy its value, so the flag is declared outside the
    // block to outlive the log.
    LatencyLog log("switched", "", flag);
    EXPECT_FALSE(log.IsEnabled());
    log.Add(1, 2, "");
    flag = true;
    log.Add(3, 4, "");
    flag = false;
    log.Add(5, 6, "");
  }
  EXPECT_EQ(FileOf("switched.csv"), "start_ns,end_ns,latency_ns\n3,4,1\n");
}

TEST_F(LatencyLogTest, ScopedRecordMeasuresItsScope) {
  {
    LatencyLog log("scoped", "what", enableLatencyLogTest);
    {
      // The switch is off when the scope begins and on when it ends. The record is still written,
      // with -1 in place of the start time that was not taken.
      LatencyLog::ScopedRecord record(&log, "off at start");
      enableLatencyLogTest.Set(true);
    }
    {
      LatencyLog::ScopedRecord record(&log, "first");
      // Replaces the columns given at construction, so "first" never reaches the file.
      record.SetColumns("second");
    }
  }
  const std::vector<std::string> lines = SplitString(FileOf("scoped.csv"), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("-1,"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(",off at start"));
  const std::vector<std::string> fields = SplitString(lines[2], ",");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_GT(std::stoll(fields[0]), 0);
  // This test runs on the real clock, so only the relation between the three numbers can be
  // checked.
  EXPECT_EQ(std::stoll(fields[2]), std::stoll(fields[1]) - std::stoll(fields[0]));
  EXPECT_EQ(fields[3], "second");
}

TEST_F(LatencyLogTest, FlushAppendsAndASecondLogOfTheNameReplacesTheFile) {
  {
    LatencyLog log("twice", "");
    log.Add(1, 2, "");
    // The record added after the flush must follow in the same file without a second header.
    log.Flush();
    log.Add(3, 4, "");
  }
  EXPECT_EQ(FileOf("twice.csv"), "start_ns,end_ns,latency_ns\n1,2,1\n3,4,1\n");
  {
    LatencyLog again("twice", "");
    again.Add(7, 8, "");
  }
  EXPECT_EQ(FileOf("twice.csv"), "start_ns,end_ns,latency_ns\n7,8,1\n");
}

TEST_F(LatencyLogTest, RecordsFromManyThreadsAreAllWritten) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 1000;
  {
    LatencyLog log("threads", "thread");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Makes each line traceable to its thread: record 5 of thread 3 reads 5,8,3,3.
          log.Add(i, i + t, std::to_string(t));
        }
      });
    }
    for (std::thread& thread : threads) {
      // The threads use the log by reference, so they are joined before the block destroys it.
      thread.join();
    }
  }
  const std::vector<std::string> lines = SplitString(FileOf("threads.csv"), "\n");
  ASSERT_EQ(lines.size(), 1u + kThreads * kRecords);
  // A multiset keeps duplicates, so a line written twice would count as 2.
  std::multiset<std::string> seen(lines.begin() + 1, lines.end());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen.count("5," + std::to_string(5 + t) + "," + std::to_string(t) + "," +
                         std::to_string(t)),
              1u);
  }
}

TEST_F(LatencyLogTest, DirectoryThatCannotBeCreatedDropsTheRecords) {
  // A plain file stands where the parent directory should be, so creating the directory below it
  // fails. The log must report this and carry on without throwing.
  const std::string blocker = dir_.path() + "/file";
  { std::ofstream(blocker) << "x"; }
  latencyLogDir.Set(blocker + "/logs");
  testing::LoggedMessages logged;
  {
    LatencyLog log("blocked", "");
    log.Add(1, 2, "");
  }
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Failed to create dir " + blocker + "/logs")));
}

}  // namespace
}  // namespace norvane
