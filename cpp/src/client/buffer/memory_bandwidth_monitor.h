// MemoryBandwidthMonitor: counts the bytes the process reads from and writes to memory in large
// chunks (buffer copies, block encryption, erasure coding, RPC message segments) and turns the
// counts once a second into metrics: the totals ("/service/memory_read_bytes",
// "/service/memory_written_bytes"), the amounts of the last second
// ("/service/memory_last_s_read_bytes", "/service/memory_last_s_written_bytes") and both as text
// ("/service/memory_read", "/service/memory_written", "/service/memory_last_s_read",
// "/service/memory_last_s_written").
//
// Code that moves data calls AddBytesRead, AddBytesWritten or AddBytesCopied (a copy reads and
// writes). The one monitor of the process comes into being with the first call, which also
// schedules its timer "MemoryBandwidthMonitor" on the process's timer service; a process that
// never counts a byte runs no timer.
//
// Thread-safety: the additions are atomic additions to striped counters (one cell per group of
// threads, summed when sampled or read), so that threads moving data at the same time do not
// contend for one cache line; safe from any thread, as are the readers of the totals. Sample runs
// on the timer's thread, one call at a time.

#ifndef NORVANE_BUFFER_MEMORY_BANDWIDTH_MONITOR_H_
#define NORVANE_BUFFER_MEMORY_BANDWIDTH_MONITOR_H_

#include <cstdint>
#include <memory>

#include "client/metrics/striped_counter.h"

namespace norvane {

class RegisteredTimer;

class MemoryBandwidthMonitor {
 public:
  // The process's monitor, created (and its timer scheduled) on first use.
  static MemoryBandwidthMonitor* GetInstance();

  static void AddBytesRead(uint64_t n) { GetInstance()->AddRead(n); }
  static void AddBytesWritten(uint64_t n) { GetInstance()->AddWritten(n); }
  static void AddBytesCopied(uint64_t n) { GetInstance()->AddCopied(n); }

  void AddRead(uint64_t n) { bytes_read_.Add(static_cast<int64_t>(n)); }
  void AddWritten(uint64_t n) { bytes_written_.Add(static_cast<int64_t>(n)); }
  void AddCopied(uint64_t n) {
    AddRead(n);
    AddWritten(n);
  }

  // The bytes counted as read and as written since the monitor was created: for callers that
  // measure the traffic of a stretch of work as the difference of two readings. Safe from any
  // thread; a count added while it runs may or may not be included.
  int64_t TotalBytesRead() const { return bytes_read_.Sum(); }
  int64_t TotalBytesWritten() const { return bytes_written_.Sum(); }

  // Publishes the counts since the previous sample in the metrics and re-arms the timer for one
  // second later. The timer's callback.
  void Sample();

  // Cancels the timer.
  ~MemoryBandwidthMonitor();
  MemoryBandwidthMonitor(const MemoryBandwidthMonitor&) = delete;
  MemoryBandwidthMonitor& operator=(const MemoryBandwidthMonitor&) = delete;

 private:
  MemoryBandwidthMonitor();

  std::shared_ptr<RegisteredTimer> timer_;
  StripedCounter bytes_read_;
  StripedCounter bytes_written_;
  int64_t last_bytes_read_ = 0;     // the timer's thread only
  int64_t last_bytes_written_ = 0;  // the timer's thread only
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_MEMORY_BANDWIDTH_MONITOR_H_
