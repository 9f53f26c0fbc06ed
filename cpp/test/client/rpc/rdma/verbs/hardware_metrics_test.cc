/*
 * Checks the metrics built from per-port RDMA counter files: their names, their values as growth
 * since discovery, and the warnings for files or directories that cannot be used. Constructing
 * HardwareMetrics does the discovery and schedules the update timer, so the fixture switches the
 * sysfs root and the default timer beforehand. Tests write counter files, construct the object,
 * then rewrite files and call UpdateMetrics themselves, because the recording timer runs nothing.
 */
#include "client/rpc/rdma/verbs/hardware_metrics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/rpc/rdma/verbs/gid.h"
#include "client/threads/timer_wheel_executor.h"
#include "test/client/log/logged_messages.h"
#include "testing/recording_timer_executor.h"

namespace norvane {
namespace {

using testing::LoggedMessages;

// A fake /sys/class/infiniband and a timer service that only records.
class HardwareMetricsTest : public ::testing::Test {
 protected:
  HardwareMetricsTest()
      // One directory per test process: ctest runs the tests of this fixture side by side.
      : root_(std::filesystem::path(::testing::TempDir()) /
              ("hardware_metrics_sysfs-" + std::to_string(getpid()))),
        scoped_timer_(&timer_) {
    std::filesystem::remove_all(root_);
    SetInfinibandSysfsRootForTest(root_.string());
  }
  ~HardwareMetricsTest() override {
    SetInfinibandSysfsRootForTest("");
    std::filesystem::remove_all(root_);
  }

  // Opening the stream truncates the file, so writing the same path again replaces the counter's
  // value.
  void Write(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  std::filesystem::path root_;
  // Must be declared before scoped_timer_, which is given its address: members are constructed in
  // this order and destroyed in reverse.
  testing::RecordingTimerExecutor timer_;
  ScopedDefaultTimer scoped_timer_;
};

// The two directories use different prefixes: counters appear under /rdma/dev0, hw_counters under
// /rdma/device_dev0.
TEST_F(HardwareMetricsTest, OneMetricPerCounterFileCountingGrowth) {
  Write("dev0/ports/1/counters/c1", "1000\n");
  Write("dev0/ports/1/hw_counters/h1", "7\n");
  HardwareMetrics metrics;
  EXPECT_EQ(metrics.GetMetricNames(),
            (std::vector<std::string>{"/rdma/dev0/port_1/counters/c1",
                                      "/rdma/device_dev0/port_1/hw_counters/h1"}));
  // The value found at discovery is the baseline, so a file holding 1000 starts as 0.
  EXPECT_EQ(metrics.GetMetricValue("/rdma/dev0/port_1/counters/c1"), 0);
  EXPECT_EQ(metrics.GetMetricValue("/rdma/device_dev0/port_1/hw_counters/h1"), 0);
  const auto scheduled = timer_.Get("rdma_hardware_metrics_update");
  ASSERT_EQ(scheduled.size(), 1u);
  // The update is due after 15 seconds, give or take 25 ms.
  EXPECT_GE(scheduled[0].delay_ms, 14975);
  EXPECT_LE(scheduled[0].delay_ms, 15025);

  Write("dev0/ports/1/counters/c1", "1500\n");
  metrics.UpdateMetrics();
  EXPECT_EQ(metrics.GetMetricValue("/rdma/dev0/port_1/counters/c1"), 500);
  Write("dev0/ports/1/counters/c1", "1200\n");
  metrics.UpdateMetrics();
  // Growth is measured from the first reading, not the previous one: 1200 - 1000 = 200. A metric
  // can therefore go down between updates.
  EXPECT_EQ(metrics.GetMetricValue("/rdma/dev0/port_1/counters/c1"), 200);
  EXPECT_EQ(metrics.GetMetricValue("/rdma/device_dev0/port_1/hw_counters/h1"), 0);
}

TEST_F(HardwareMetricsTest, DiscoveryOrderIsDeviceByDevicePortByPortCountersFirst) {
  for (const std::string device : {"a", "b"}) {
    for (const std::string port : {"1", "2"}) {
      // hw_counters is created first, so creation order cannot produce the expected order by
      // accident.
      Write(device + "/ports/" + port + "/hw_counters/h", "0");
      Write(device + "/ports/" + port + "/counters/c", "0");
    }
  }
  HardwareMetrics metrics;
  std::vector<std::string> names = metrics.GetMetricNames();
  ASSERT_EQ(names.size(), 8u);
  // Directory order is the file system's; within a port, counters come before hw_counters.
  for (size_t i = 0; i < names.size(); i += 2) {
    EXPECT_NE(names[i].find("/counters/c"), std::string::npos) << names[i];
    EXPECT_NE(names[i + 1].find("/hw_counters/h"), std::string::npos) << names[i + 1];
    // The device letter follows "/rdma/" (6 characters) in one name and "/rdma/device_" (13) in
    // the other. This works only with one-letter device names.
    EXPECT_EQ(names[i].substr(6, 1), names[i + 1].substr(13, 1));  // same device
  }
}

// Three files yield two metrics. Dashes become underscores, so rx-bytes and rx_bytes end up with
// the same name and one of them is skipped with a warning. The unreadable junk file still gets its
// metric.
TEST_F(HardwareMetricsTest, NamesTheRegistryRefusesAndUnreadableCounters) {
  Write("mlx5-0/ports/1/counters/rx-bytes", "10");
  Write("mlx5-0/ports/1/counters/rx_bytes", "20");
  Write("mlx5-0/ports/1/counters/junk", "n/a");
  LoggedMessages logged;
  HardwareMetrics metrics;
  EXPECT_EQ(metrics.GetMetricNames().size(), 2u);
  EXPECT_TRUE(metrics.GetMetricValue("/rdma/mlx5_0/port_1/counters/rx_bytes").has_value());
  EXPECT_TRUE(metrics.GetMetricValue("/rdma/mlx5_0/port_1/counters/junk").has_value());
  bool renamed = false;
  bool skipped = false;
  for (const std::string& line : logged.GetWithLevels()) {
    renamed = renamed || line.rfind("W RDMA hardware metric /rdma/mlx5-0/", 0) == 0;
    skipped = skipped || line.rfind("W Skipping RDMA hardware metric ", 0) == 0;
  }
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(skipped);

  // An unreadable value keeps the last one; the next readable value counts from there.
  Write("mlx5-0/ports/1/counters/junk", "5");
  metrics.UpdateMetrics();
  // "n/a" gave no baseline, so counting started from zero and the first readable value 5 shows up
  // in full.
  EXPECT_EQ(metrics.GetMetricValue("/rdma/mlx5_0/port_1/counters/junk"), 5);
  Write("mlx5-0/ports/1/counters/junk", "garbage");
  // A separate capture, so that the single expected message comes from the update below and not
  // from discovery.
  LoggedMessages update_log;
  metrics.UpdateMetrics();
  EXPECT_EQ(metrics.GetMetricValue("/rdma/mlx5_0/port_1/counters/junk"), 5);
  ASSERT_EQ(update_log.GetWithLevels().size(), 1u);
  EXPECT_EQ(update_log.GetWithLevels()[0].rfind(
                "W Failed to update RDMA hardware metric /rdma/mlx5_0/port_1/counters/junk: ", 0),
            0u);
}

// A directory that cannot be opened costs only its own metrics: c1 of dev0 is still found.
TEST_F(HardwareMetricsTest, MissingDirectoriesAreWarnedAboutOneByOne) {
  Write("dev0/ports/1/counters/c1", "1");
  std::filesystem::create_directories(root_ / "dev1");  // no ports
  LoggedMessages logged;
  HardwareMetrics metrics;
  EXPECT_EQ(metrics.GetMetricNames().size(), 1u);
  int failed_opens = 0;
  for (const std::string& line : logged.GetWithLevels()) {
    // Matching the root path as well keeps other warnings out of the count.
    if (line.rfind("W Failed to open " + root_.string(), 0) == 0) ++failed_opens;
  }
  EXPECT_EQ(failed_opens, 2);  // dev0's hw_counters and dev1's ports
}

// The fixture removes the root and this test writes nothing, so opening it fails with error 2
// (ENOENT).
TEST_F(HardwareMetricsTest, NoDevicesMeansAWarningAndNoTimer) {
  LoggedMessages logged;
  HardwareMetrics metrics;
  EXPECT_TRUE(metrics.GetMetricNames().empty());
  EXPECT_EQ(logged.GetWithLevels(),
            (std::vector<std::string>{
                "W Failed to open " + root_.string() +
                    ". RDMA hardware metrics will not be supported: 2: No such file or directory",
                "W No RDMA hardware metrics found"}));
  // With nothing to refresh, no update is scheduled.
  EXPECT_TRUE(timer_.scheduled().empty());
}

// Runs without the fixture and so looks at the real sysfs of the machine; it passes only where no
// RDMA counters exist. Just the last message is compared, since earlier ones depend on which
// directories the host has.
TEST(HardwareMetricsHostTest, ThisHostHasNoRdmaCounters) {
  testing::RecordingTimerExecutor timer;
  ScopedDefaultTimer scoped(&timer);
  LoggedMessages logged;
  HardwareMetrics metrics;
  EXPECT_TRUE(metrics.GetMetricNames().empty());
  ASSERT_FALSE(logged.GetWithLevels().empty());
  EXPECT_EQ(logged.GetWithLevels().back(), "W No RDMA hardware metrics found");
}

}  // namespace
}  // namespace norvane
