#include "client/buffer/memory_bandwidth_monitor.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/format.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "testing/recording_timer_executor.h"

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

// The monitor is one per process and any copy of a buffer creates it, after which its timer samples
// once a second. So each of the two tests below runs in a process of its own (the child of a
// threadsafe death test runs that test alone), where this test creates the monitor under a
// recording timer service and alone drives its samples.
#define IN_OWN_PROCESS(body)                                                 \
  do {                                                                       \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                          \
    EXPECT_EXIT(                                                             \
        {                                                                    \
          body;                                                              \
          fflush(stdout);                                                    \
          _exit(::testing::Test::HasFailure() ? 1 : 0);                      \
        },                                                                   \
        ::testing::ExitedWithCode(0), "");                                   \
  } while (false)

// The first use creates the monitor and schedules its timer on the process's timer service, one
// second ahead; a sample re-arms it.
void FirstUseSchedulesTheTimer() {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timer(&timers);
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  ASSERT_EQ(timers.scheduled().size(), 1u);
  EXPECT_STREQ(timers.scheduled()[0].timer->name(), "MemoryBandwidthMonitor");
  EXPECT_EQ(timers.scheduled()[0].delay_ms, 1000);
  monitor->Sample();
  EXPECT_GT(timers.scheduled()[0].timer->GetDueTimeMs(), 0);
}

TEST(MemoryBandwidthMonitorDeathTest, FirstUseSchedulesTheTimer) {
  IN_OWN_PROCESS(FirstUseSchedulesTheTimer());
}

void SamplesTurnCountsIntoMetrics() {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timer(&timers);
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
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
            HumanReadableBytes(static_cast<uint64_t>(monitor->TotalBytesRead()), 2));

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

TEST(MemoryBandwidthMonitorDeathTest, SamplesTurnCountsIntoMetrics) {
  IN_OWN_PROCESS(SamplesTurnCountsIntoMetrics());
}

// The totals are what callers measure a stretch of work with: every addition of every thread is
// in them once the threads are done, and a reader running alongside never sees them go back.
TEST(MemoryBandwidthMonitorTest, TotalsHoldEveryAdditionOfEveryThread) {
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timer(&timers);
  const MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  const int64_t read_before = monitor->TotalBytesRead();
  const int64_t written_before = monitor->TotalBytesWritten();

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<bool> went_back{false};
  std::thread reader([&] {
    int64_t last_read = monitor->TotalBytesRead();
    int64_t last_written = monitor->TotalBytesWritten();
    while (!done.load()) {
      const int64_t read = monitor->TotalBytesRead();
      const int64_t written = monitor->TotalBytesWritten();
      if (read < last_read || written < last_written) went_back.store(true);
      last_read = read;
      last_written = written;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        MemoryBandwidthMonitor::AddBytesCopied(3);
        MemoryBandwidthMonitor::AddBytesRead(1);
        MemoryBandwidthMonitor::AddBytesWritten(2);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done.store(true);
  reader.join();

  EXPECT_FALSE(went_back.load());
  EXPECT_EQ(monitor->TotalBytesRead() - read_before, int64_t{kThreads} * kRounds * (3 + 1));
  EXPECT_EQ(monitor->TotalBytesWritten() - written_before, int64_t{kThreads} * kRounds * (3 + 2));
}

}  // namespace
}  // namespace norvane
