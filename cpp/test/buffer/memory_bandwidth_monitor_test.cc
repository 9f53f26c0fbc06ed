#include "buffer/memory_bandwidth_monitor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "testing/recording_timer_executor.h"
#include "threads/registered_timer.h"
#include "threads/timer_wheel_executor.h"

namespace norvane {
namespace {

using ::norvane::testing::RecordingTimerExecutor;

// The first value of metric `name` as text.
std::string Value(const std::string& name) {
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  const auto it = metrics.find(name);
  if (it == metrics.end()) {
    return "missing";
  }
  return it->second->ToKeyValue().at(0).second;
}

int64_t Number(const std::string& name) {
  return std::stoll(Value(name));
}

TEST(MemoryBandwidthMonitorTest, SamplesTurnCountsIntoMetrics) {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timer(&timers);
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  // The first use schedules the timer on the process's timer service.
  ASSERT_EQ(timers.scheduled().size(), 1u);
  EXPECT_STREQ(timers.scheduled()[0].timer->name(), "MemoryBandwidthMonitor");
  EXPECT_EQ(timers.scheduled()[0].delay_ms, 1000);
  monitor->Sample();
  const int64_t read_total = Number("/service/memory_read_bytes");
  const int64_t written_total = Number("/service/memory_written_bytes");

  MemoryBandwidthMonitor::AddBytesCopied(4096);
  monitor->Sample();
  EXPECT_EQ(Number("/service/memory_read_bytes"), read_total + 4096);
  EXPECT_EQ(Number("/service/memory_written_bytes"), written_total + 4096);
  EXPECT_EQ(Number("/service/memory_last_s_read_bytes"), 4096);
  EXPECT_EQ(Number("/service/memory_last_s_written_bytes"), 4096);
  EXPECT_EQ(Value("/service/memory_last_s_read"), "4.00 KiB");
  EXPECT_EQ(Value("/service/memory_read"),
            HumanReadableBytes(static_cast<uint64_t>(read_total + 4096), 2));
  EXPECT_GT(timers.scheduled()[0].timer->GetDueTimeMs(), 0);

  monitor->Sample();
  EXPECT_EQ(Number("/service/memory_read_bytes"), read_total + 4096);
  EXPECT_EQ(Number("/service/memory_last_s_read_bytes"), 0);
  EXPECT_EQ(Value("/service/memory_last_s_read"), "0.00 bytes");
  EXPECT_EQ(Value("/service/memory_last_s_written"), "0.00 bytes");

  MemoryBandwidthMonitor::AddBytesRead(1023);
  MemoryBandwidthMonitor::AddBytesWritten(1048576);
  monitor->Sample();
  EXPECT_EQ(Value("/service/memory_last_s_read"), "1023.00 bytes");
  EXPECT_EQ(Value("/service/memory_last_s_written"), "1.00 MiB");
  EXPECT_EQ(Number("/service/memory_written_bytes"), written_total + 4096 + 1048576);

  // While metrics are disabled the texts still move; the bytes never reach the counters.
  disableMetrics.Set(true);
  MemoryBandwidthMonitor::AddBytesRead(10);
  monitor->Sample();
  EXPECT_EQ(Value("/service/memory_last_s_read"), "10.00 bytes");
  EXPECT_EQ(Number("/service/memory_last_s_read_bytes"), 1023);
  disableMetrics.Set(false);
  monitor->Sample();
  EXPECT_EQ(Number("/service/memory_read_bytes"), read_total + 4096 + 1023);
  EXPECT_EQ(Number("/service/memory_last_s_read_bytes"), 0);
}

}  // namespace
}  // namespace norvane
