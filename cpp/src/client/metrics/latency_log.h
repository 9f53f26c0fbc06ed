// LatencyLog: a diagnostic record of the start and end times of every operation of one component
// (an RPC, a response on a connection), kept in memory and written as one CSV file
// "<latency_log_dir>/<name>.csv" when the log is destroyed (or flushed). Records may carry extra
// values in columns that the component names once at construction.
//
// Each log is switched by a truth value that is read on every call (normally a configuration
// constant "enable_latency_log_<component>", off by default); while it is off a record costs one
// load. Callers test IsEnabled() before they format extra values.
//
// File format: the header "start_ns,end_ns,latency_ns[,<columns>]", then one line
// "<start>,<end>,<end - start>[,<values>]" per record, in recording order for one thread. Values
// are written unchanged (no quoting).
//
// At most 1000000 records are kept; later ones are dropped with one warning.
//
// Thread-safety: Add, ScopedRecord and IsEnabled may be used from any number of threads at once;
// a record locks one stripe of the queue. Flush (and so the destructor) runs when no other thread
// records any more.

#ifndef NORVANE_METRICS_LATENCY_LOG_H_
#define NORVANE_METRICS_LATENCY_LOG_H_

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "client/base/global_constant.h"
#include "client/sync/sharded_queue.h"

namespace norvane {

// "latency_log_dir": the directory of the latency log files.
extern GlobalConstant<std::string> latencyLogDir;

// One measured operation: monotonic times in nanoseconds and the extra values, comma-separated.
struct LatencyRecord {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::string columns;
};

class LatencyLog {
 public:
  // Measures one scope: from construction to destruction, with the values of the extra columns.
  // The start is -1 when the log was off at construction.
  class ScopedRecord {
   public:
    // REQUIRES: `log` outlives the record.
    ScopedRecord(LatencyLog* log, std::string columns);
    ~ScopedRecord();
    ScopedRecord(const ScopedRecord&) = delete;
    ScopedRecord& operator=(const ScopedRecord&) = delete;

    void SetColumns(std::string columns) { columns_ = std::move(columns); }

   private:
    LatencyLog* const log_;
    int64_t start_ns_;
    std::string columns_;
  };

  // `columns`: the names of the extra columns, comma-separated, empty for none. The log follows
  // the constant `enabled`, which outlives it.
  LatencyLog(std::string name, std::string columns, const GlobalConstant<bool>& enabled);
  // The log follows `enabled`, which the caller owns and which outlives the log.
  LatencyLog(std::string name, std::string columns, const std::atomic<bool>& enabled);
  // The log is always on.
  LatencyLog(std::string name, std::string columns);
  // Flushes.
  ~LatencyLog();
  LatencyLog(const LatencyLog&) = delete;
  LatencyLog& operator=(const LatencyLog&) = delete;

  bool IsEnabled() const { return constant_ != nullptr ? constant_->Get() : flag_->load(); }

  // Records one operation when the log is on. `columns` is taken up to its first NUL.
  void Add(int64_t start_ns, int64_t end_ns, const std::string& columns);
  void Add(int64_t start_ns, int64_t end_ns, const char* columns);

  // Writes the records to the file, which is created (with its directory and header) by the
  // first flush that finds records, and appended to by later ones. A directory that cannot be
  // created is logged and its records dropped.
  void Flush();

 private:
  const std::string name_;
  const std::string columns_;
  const GlobalConstant<bool>* const constant_ = nullptr;
  const std::atomic<bool>* const flag_ = nullptr;
  StripedQueue<LatencyRecord> records_;
  std::atomic<bool> overflow_reported_{false};
  std::unique_ptr<std::ofstream> file_;
};

}  // namespace norvane

#endif  // NORVANE_METRICS_LATENCY_LOG_H_
