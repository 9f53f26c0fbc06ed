// The process and host metrics read from fixture trees of /proc and /sys (through the root seam),
// the memory self-check through its seam and, once, on its real fatal path in a child process,
// and the updater's start and timer on a recording timer service.

#include "client/monitoring/system_metrics.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/threads/timer_wheel_executor.h"
#include "test/client/log/logged_messages.h"
#include "test/client/metrics/registered_metric_text.h"
#include "test/client/options/options_test_util.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Le;

// A fixture tree of /proc and /sys; the readers look there while it lives.
class FixtureRoot {
 public:
  // The root is one setting for the whole process, so only one of these may live at a time.
  FixtureRoot() { SetSystemMetricsRootForTesting(directory_.path()); }
  // This body runs before directory_ is destroyed, so the readers are never left pointing at a
  // tree whose owner is gone.
  ~FixtureRoot() { SetSystemMetricsRootForTesting(""); }

  // Writes `contents` to `path` ("/proc/meminfo") below the root.
  void Write(const std::string& path, const std::string& contents) {
    // The strings are joined with + because path starts with a slash: the filesystem operator /
    // would take an absolute right-hand side as the whole result and drop the root.
    const std::filesystem::path file = directory_.path() + path;
    std::filesystem::create_directories(file.parent_path());
    // The leading slash is cut off to make the name relative to the directory, so path must begin
    // with one.
    directory_.Write(path.substr(1), contents);
  }

 private:
  TemporaryDirectory directory_;
};

class SystemMetricsTest : public ::testing::Test {
 protected:
  // At 100 ticks per second one tick is 10 ms, whatever the host's own setting is.
  SystemMetricsTest() { SetClockTicksForTesting(100); }
  // All of this is process-wide state that would leak into the next test. Resetting the updater
  // matters most: a second start does nothing, so without it only the first test that starts the
  // updater would see any effect.
  ~SystemMetricsTest() override {
    SetClockTicksForTesting(0);
    SetOutOfMemoryHandlerForTesting(nullptr);
    kSelfKillOnMemoryAnonMb.Set(kSelfKillOnMemoryAnonMb.GetDefault());
    kMetricsRefreshMs.Set(kMetricsRefreshMs.GetDefault());
    ResetSystemMetricsUpdaterForTesting();
  }

  FixtureRoot root_;
};

TEST_F(SystemMetricsTest, MeminfoAndStatusLinesBecomeStringMetrics) {
  // The middle line has no colon and must cost only itself and a warning. Names are taken as they
  // stand, parentheses included, and the blanks or tabs in front of a value are dropped while its
  // unit stays.
  root_.Write("/proc/meminfo", "MemTotal:       1024 kB\nno colon here\nActive(anon):  7 kB\n");
  root_.Write("/proc/self/status", "Name:\tnorvane\nVmRSS:\t  2048 kB\n");
  LoggedMessages logged;
  LinuxParseMeminfo();
  LinuxParseStatus();

  EXPECT_EQ(RegisteredMetricText("/server/memory_MemTotal"), "1024 kB");
  EXPECT_EQ(RegisteredMetricDescription("/server/memory_MemTotal"),
            "Status field parsed from /proc/meminfo");
  // The line after the broken one is still read.
  EXPECT_EQ(RegisteredMetricText("/server/memory_Active(anon)"), "7 kB");
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Failed to read/parse process status from "
                                               "/proc/meminfo")));
  EXPECT_EQ(RegisteredMetricText("/service/status_VmRSS"), "2048 kB");
  EXPECT_EQ(RegisteredMetricDescription("/service/status_VmRSS"),
            "Status field parsed from /proc/self/status");
}

TEST_F(SystemMetricsTest, LimitsGiveSoftAndHardMetricsWithAndWithoutUnit) {
  // The unit becomes part of the metric name: "Max open files" with "files" gives
  // limit_Max_open_files_files_soft. An empty unit column adds nothing, not even an underscore.
  // Values stay text, since "unlimited" is one of them.
  root_.Write("/proc/self/limits",
              "Limit                     Soft Limit           Hard Limit           Units     \n"
              "Max open files            1024                 524288               files     \n"
              "Max nice priority         0                    0                    \n"
              "Max locked memory         unlimited            unlimited            bytes     \n"
              "Broken line               1\n");
  LoggedMessages logged;
  LinuxParseLimits();

  EXPECT_EQ(RegisteredMetricText("/service/limit_Max_open_files_files_soft"), "1024");
  EXPECT_EQ(RegisteredMetricText("/service/limit_Max_open_files_files_hard"), "524288");
  EXPECT_EQ(RegisteredMetricDescription("/service/limit_Max_open_files_files_soft"),
            "Limit parsed from /proc/self/limits");
  EXPECT_EQ(RegisteredMetricText("/service/limit_Max_nice_priority_soft"), "0");
  EXPECT_EQ(RegisteredMetricText("/service/limit_Max_nice_priority_hard"), "0");
  EXPECT_EQ(RegisteredMetricText("/service/limit_Max_locked_memory_bytes_hard"), "unlimited");
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("Broken line")));
}

TEST_F(SystemMetricsTest, StatGivesCpuTimesInMillisecondsAndPriority) {
  // Fields 14, 15 and 18 (counted from 1).
  std::string stat = "4242 (norvane) S";
  // The string above already holds fields 1 to 3. With 100 ticks per second, 250 ticks become 2500
  // ms and 100 become 1000 ms, while the priority is passed on unchanged.
  for (int field = 4; field <= 52; ++field) {
    stat += " " + std::string(field == 14 ? "250" : field == 15 ? "100" : field == 18 ? "20" : "1");
  }
  root_.Write("/proc/self/stat", stat + "\n");
  LinuxParseStat();
  EXPECT_EQ(RegisteredMetricText("/service/cputime_usermode_ms"), "2500");
  EXPECT_EQ(RegisteredMetricText("/service/cputime_kernelmode_ms"), "1000");
  EXPECT_EQ(RegisteredMetricText("/service/priority"), "20");

  // 17 fields: a warning with the count, and the gauges keep their values.
  LoggedMessages logged;
  // Three fields and fourteen numbers make 17, one short of the priority in field 18. Both CPU
  // times are present as 9 and would give 90 ms, so the unchanged 2500 shows that a short line is
  // dropped as a whole.
  root_.Write("/proc/self/stat", "1 (x) S 1 1 1 1 1 1 1 1 1 1 9 9 1 1");
  LinuxParseStat();
  EXPECT_THAT(logged.Get(), Contains("Failed to parse fields of /proc/self/stat, only 17 counted"));
  EXPECT_EQ(RegisteredMetricText("/service/cputime_usermode_ms"), "2500");
  EXPECT_EQ(RegisteredMetricText("/service/priority"), "20");
}

TEST_F(SystemMetricsTest, NetstatPairsBecomeGaugesAndUnequalLinesAreSkipped) {
  // Names and values come as two lines with the same prefix and are matched by position. IpExt has
  // two names but one value, so no position can be relied on and neither gauge is made; the pair
  // after it is still read.
  root_.Write("/proc/net/netstat",
              "TcpExt: SyncookiesSent SyncookiesRecv\n"
              "TcpExt: 0 5\n"
              "IpExt: InNoRoutes InTruncatedPkts\n"
              "IpExt: 3\n"
              "MPTcpExt: MPCapableSYNRX\n"
              "MPTcpExt: 9\n");
  LoggedMessages logged;
  LinuxParseNetstat();
  EXPECT_EQ(RegisteredMetricText("/server/netstat_TcpExt_SyncookiesSent"), "0");
  EXPECT_EQ(RegisteredMetricText("/server/netstat_TcpExt_SyncookiesRecv"), "5");
  // This is the text for a name under which no metric is registered.
  EXPECT_EQ(RegisteredMetricText("/server/netstat_IpExt_InNoRoutes"), "<missing>");
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("IpExt: InNoRoutes")));
  EXPECT_EQ(RegisteredMetricText("/server/netstat_MPTcpExt_MPCapableSYNRX"), "9");
}

TEST_F(SystemMetricsTest, NetworkDeviceCountersWithMetricSafeNames) {
  root_.Write("/sys/class/net/eth0/statistics/rx_bytes", "12345\n");
  // The dash may not stay in the metric name, so br-1a2b is looked up below as br_1a2b. File paths
  // in messages keep the dash.
  root_.Write("/sys/class/net/br-1a2b/statistics/tx_bytes", "77\n");
  root_.Write("/sys/class/net/veth-x/statistics/rx_errors", "not a number\n");
  LoggedMessages logged;
  LinuxParseNetDevStatistics();
  EXPECT_EQ(RegisteredMetricText("/server/net_dev_eth0_rx_bytes"), "12345");
  // The description gives the path as the system has it, without the fixture root in front.
  EXPECT_EQ(RegisteredMetricDescription("/server/net_dev_eth0_rx_bytes"),
            "Status field parsed from /sys/class/net/eth0/statistics/rx_bytes");
  EXPECT_EQ(RegisteredMetricText("/server/net_dev_br_1a2b_tx_bytes"), "77");
  // The gauge is there even though its file could not be read as a number, and it stays at 0.
  EXPECT_EQ(RegisteredMetricText("/server/net_dev_veth_x_rx_errors"), "0");
  EXPECT_THAT(logged.Get(),
              Contains(HasSubstr("Failed to parse file /sys/class/net/veth-x/statistics/rx_errors: "
                                 "Failed to read/parse sysfs file ")));
}

TEST_F(SystemMetricsTest, CmdlineNulBytesBecomeBlanks) {
  // The length is passed because the text holds NUL bytes; without it the string would end after
  // the first letter. The NUL at the end turns into a blank too, hence the trailing one in the
  // result.
  root_.Write("/proc/self/cmdline", std::string("a\0-b\0", 5));
  LinuxParseCmdline();
  EXPECT_EQ(RegisteredMetricText("/service/cmdline"), "a -b ");
}

TEST(MetricSafeNameTest, DashesAndBytesAMetricNameMayNotHoldBecomeUnderscores) {
  EXPECT_EQ(MetricSafeName("br-5f3a"), "br_5f3a");
  // The blank gives one underscore. The tab and the three bytes of the last character give four
  // more, since the replacement works on bytes and not on characters.
  EXPECT_EQ(MetricSafeName("veth x\t\xe2\x82\xac"), "veth_x____");
  EXPECT_EQ(MetricSafeName("eth0"), "eth0");
}

TEST(ReadIntegerFromFileTest, LeadingIntegerOrAClearError) {
  TemporaryDirectory directory;
  // Blanks before the number and text after it are accepted; only the leading integer counts.
  EXPECT_EQ(ReadIntegerFromFile(directory.Write("a", "  42 trailing\n")), 42);
  EXPECT_EQ(ReadIntegerFromFile(directory.Write("b", "-7")), -7);
  // No digits at all, a letter in front, and a number too large for 64 bits.
  for (const std::string& text :
       {std::string(""), std::string("x1"), std::string("99999999999999999999")}) {
    const std::string path = directory.Write("bad", text);
    EXPECT_THROW(
        {
          try {
            ReadIntegerFromFile(path);
          } catch (const NorvaneException& e) {
            // The message is checked here and the exception is then thrown on, so that
            // EXPECT_THROW can check its type as well.
            EXPECT_THAT(e.what(), HasSubstr("Failed to read/parse sysfs file " + path + ": "));
            throw;
          }
        },
        NorvaneException)
        << text;
  }
  EXPECT_THROW(ReadIntegerFromFile(directory.path() + "/missing"), NorvaneException);
  // Unlike the integer reader, this one treats a missing file as empty and does not throw.
  EXPECT_EQ(ReadFileContents(directory.path() + "/missing"), "");
}

TEST_F(SystemMetricsTest, MemorySelfCheckFiresOnlyAboveTheLimit) {
  std::vector<std::string> kills;
  // With a handler set, the check reports to it and the process lives on, so several limits can be
  // tried in one run.
  SetOutOfMemoryHandlerForTesting([&](const std::string& message) { kills.push_back(message); });
  root_.Write("/proc/self/status", "RssAnon:\t  524288 kB\n");
  // The check works on the value from the last parse, not on the file, so each change of the file
  // needs a new parse before it counts.
  LinuxParseStatus();

  struct Case {
    long limit;
    bool fires;
  };
  // 524288 kB count as 524 MB, that is, divided by 1000 and rounded down. A limit of 524 is
  // reached but not exceeded and so does not fire; zero and negative limits switch the check off.
  for (const Case& c : {Case{500, true}, Case{524, false}, Case{0, false}, Case{-1, false}}) {
    kills.clear();
    kSelfKillOnMemoryAnonMb.Set(c.limit);
    LinuxCheckMemoryLimits();
    if (c.fires) {
      EXPECT_THAT(kills, ::testing::ElementsAre("Out of memory detected 524MB / 500MB"));
    } else {
      EXPECT_TRUE(kills.empty()) << c.limit;
    }
  }

  // A value without a number is a warning, not a kill.
  root_.Write("/proc/self/status", "RssAnon:\tlots\n");
  LinuxParseStatus();
  // The lowest limit that is active, so that nearly any number read from the text would fire.
  kSelfKillOnMemoryAnonMb.Set(1);
  LoggedMessages logged;
  kills.clear();
  LinuxCheckMemoryLimits();
  EXPECT_TRUE(kills.empty());
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("RssAnon")));
}

TEST_F(SystemMetricsTest, MemorySelfCheckOnTheRealPathAborts) {
  // In this style the child starts the binary afresh and runs this test from its beginning, so it
  // writes and parses its own fixture. The option is set inside the child's statement and does not
  // change in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  root_.Write("/proc/self/status", "RssAnon:\t  524288 kB\n");
  LinuxParseStatus();
  EXPECT_EXIT(
      {
        kSelfKillOnMemoryAnonMb.Set(500);
        LinuxCheckMemoryLimits();
      },
      ::testing::KilledBySignal(SIGABRT), "Out of memory detected 524MB / 500MB");
}

TEST_F(SystemMetricsTest, StartReadsHostFactsOnceAndArmsTheRefreshTimer) {
  // cpu0 and cpu1 share package 0 and core 0 and so are one core. cpu2 also has core id 0 but sits
  // in package 1, so a core is told apart by both numbers together: 3 CPUs, 2 cores, 2 sockets.
  root_.Write("/sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  root_.Write("/sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  root_.Write("/sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n");
  root_.Write("/sys/devices/system/cpu/cpu1/topology/core_id", "0\n");
  root_.Write("/sys/devices/system/cpu/cpu2/topology/physical_package_id", "1\n");
  root_.Write("/sys/devices/system/cpu/cpu2/topology/core_id", "0\n");
  root_.Write("/sys/devices/system/edac/mc/mc0/dimm0/dimm_label", "DIMM_A1\n");
  root_.Write("/sys/devices/system/edac/mc/mc0/dimm1/dimm_label", "DIMM_A2\n");
  root_.Write("/proc/meminfo", "MemFree:  11 kB\n");
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped(&timers);
  kMetricsRefreshMs.Set(5000);

  StartSystemMetricsUpdater();
  EXPECT_EQ(RegisteredMetricText("/server/num_cpus"), "3");
  EXPECT_EQ(RegisteredMetricText("/server/num_cores"), "2");
  EXPECT_EQ(RegisteredMetricText("/server/num_sockets"), "2");
  EXPECT_EQ(RegisteredMetricText("/server/memory_ecc_dimms"), "2");
  EXPECT_EQ(RegisteredMetricText("/server/memory_MemFree"), "11 kB");
  auto scheduled = timers.Get("Platformstats");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].delay_ms, 5000);

  // A second start changes nothing.
  root_.Write("/sys/devices/system/edac/mc/mc0/dimm2/dimm_label", "DIMM_A3\n");
  StartSystemMetricsUpdater();
  EXPECT_EQ(RegisteredMetricText("/server/memory_ecc_dimms"), "2");
  EXPECT_EQ(timers.Get("Platformstats").size(), 1u);

  // The timer's pass reads again and re-arms with the default jitter.
  root_.Write("/proc/meminfo", "MemFree:  12 kB\n");
  RunTimerNow(scheduled[0].timer.get());
  EXPECT_EQ(RegisteredMetricText("/server/memory_MemFree"), "12 kB");
  // 5000 ms with 25 ms of jitter either way. The lower bound allows another second for the time
  // that passes between arming the timer and this check.
  EXPECT_THAT(scheduled[0].timer->GetDueTimeMs() - GetClock()->GetSteadyCoarseTimeMs(),
              AllOf(Ge(4975 - 1000), Le(5025)));
}

TEST_F(SystemMetricsTest, HostWithoutTopologyOrEccWarnsAndKeepsTheGauges) {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped(&timers);
  LoggedMessages logged;
  // The fixture tree is empty here, so the search for CPU topology finds nothing. The start must
  // only warn about it, and the warning names the path without the fixture root.
  StartSystemMetricsUpdater();
  EXPECT_EQ(RegisteredMetricText("/server/memory_ecc_dimms"), "0");
  EXPECT_THAT(logged.Get(), Contains("Failed to find information about cpu topology. Glob "
                                     "'/sys/devices/system/cpu/cpu*/topology/', error 3"));
}

TEST(SystemMetricsOptionsTest, RefreshPeriodOutsideTheTimersRangeIsRefused) {
  // 86400000 ms is exactly 24 h and is already refused; 86399999 is the largest period accepted
  // below.
  for (long period : {0L, -1L, 86400000L, 90000000L}) {
    kMetricsRefreshMs.Set(period);
    EXPECT_THROW(ValidateSystemMetricsOptions(), NorvaneException) << period;
  }
  for (long period : {1L, 120000L, 86399999L}) {
    kMetricsRefreshMs.Set(period);
    EXPECT_NO_THROW(ValidateSystemMetricsOptions()) << period;
  }
  // This test has no fixture to restore the option, so it does so itself.
  kMetricsRefreshMs.Set(kMetricsRefreshMs.GetDefault());
}

}  // namespace
}  // namespace norvane::testing
