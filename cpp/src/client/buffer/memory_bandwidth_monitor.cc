#include "client/buffer/memory_bandwidth_monitor.h"

#include "client/base/format.h"
#include "client/metrics/metric.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace {

constexpr int64_t kSampleIntervalMs = 1000;
constexpr int kDecimals = 2;
constexpr char kReadText[] = "Number of bytes read in large chunks to memory.";
constexpr char kWrittenText[] = "Number of bytes written in large chunks to memory.";

CounterMetric memoryReadBytes("/service/memory_read_bytes", kReadText, kUnitBytes);
CounterMetric memoryWrittenBytes("/service/memory_written_bytes", kWrittenText, kUnitBytes);
StringMetric memoryRead("/service/memory_read", kReadText);
StringMetric memoryWritten("/service/memory_written", kWrittenText);
GaugeMetricWithStats memoryLastSecondReadBytes("/service/memory_last_s_read_bytes", kReadText,
                                               kUnitBytes);
GaugeMetricWithStats memoryLastSecondWrittenBytes("/service/memory_last_s_written_bytes",
                                                  kWrittenText, kUnitBytes);
StringMetric memoryLastSecondRead("/service/memory_last_s_read", kReadText);
StringMetric memoryLastSecondWritten("/service/memory_last_s_written", kWrittenText);

}  // namespace

MemoryBandwidthMonitor* MemoryBandwidthMonitor::GetInstance() {
  // Constructed after the metrics above, so destroyed (and its timer cancelled) before them.
  static MemoryBandwidthMonitor monitor;
  return &monitor;
}

MemoryBandwidthMonitor::MemoryBandwidthMonitor()
    : timer_(std::make_shared<RegisteredTimer>("MemoryBandwidthMonitor", [this] { Sample(); })) {
  GetDefaultTimer()->Schedule(timer_, kSampleIntervalMs);
}

MemoryBandwidthMonitor::~MemoryBandwidthMonitor() {
  timer_->Cancel();
}

void MemoryBandwidthMonitor::Sample() {
  const int64_t read = bytes_read_.Sum();
  const int64_t written = bytes_written_.Sum();
  const int64_t read_delta = read - last_bytes_read_;
  const int64_t written_delta = written - last_bytes_written_;
  last_bytes_read_ = read;
  last_bytes_written_ = written;

  memoryReadBytes.IncrementBy(read_delta);
  memoryWrittenBytes.IncrementBy(written_delta);
  memoryRead.Set(HumanReadableBytes(static_cast<uint64_t>(read), kDecimals));
  memoryWritten.Set(HumanReadableBytes(static_cast<uint64_t>(written), kDecimals));
  memoryLastSecondReadBytes.Set(read_delta);
  memoryLastSecondWrittenBytes.Set(written_delta);
  memoryLastSecondRead.Set(FormatBytes(read_delta, kDecimals));
  memoryLastSecondWritten.Set(FormatBytes(written_delta, kDecimals));
  timer_->Reschedule(kSampleIntervalMs);
}

}  // namespace norvane
