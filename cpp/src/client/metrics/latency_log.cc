/*
 * Buffers operation times in memory and turns them into CSV lines only in Flush, which keeps file
 * I/O out of the measured paths. Records arrive through Add, either directly or from the
 * destructor of a ScopedRecord, and wait in a striped queue. Flush opens the file when it first
 * finds records and then drains the queue; the log's destructor calls it for whatever is left.
 */
#include "client/metrics/latency_log.h"

#include <boost/filesystem.hpp>
#include <cstdio>
#include <utility>

#include "client/base/clock.h"
#include "client/util/system_probes.h"
#include "client/log/logging.h"

namespace norvane {

GlobalConstant<std::string> latencyLogDir("latency_log_dir", "latency_logs",
                                          "Directory to store latency log information");

namespace {

// Scales the queue with the machine to keep threads apart: 8 CPUs give 80 stripes.
constexpr int64_t kStripesPerCpu = 10;
constexpr int64_t kMaxRecords = 1000000;

// Logs keep only the address of their flag, so this one needs static storage to outlive them.
const std::atomic<bool> kAlwaysOn{true};

int64_t NowNs() {
  return GetClock()->GetSteadyTimeNs();
}

}  // namespace

LatencyLog::ScopedRecord::ScopedRecord(LatencyLog* log, std::string columns)
    : log_(log), start_ns_(log->IsEnabled() ? NowNs() : -1), columns_(std::move(columns)) {}

LatencyLog::ScopedRecord::~ScopedRecord() {
  if (log_->IsEnabled()) {
    log_->Add(start_ns_, NowNs(), columns_);
  }
}

LatencyLog::LatencyLog(std::string name, std::string columns, const GlobalConstant<bool>& enabled)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      constant_(&enabled),
      records_(kStripesPerCpu * GetNumberOfCpus()) {}

LatencyLog::LatencyLog(std::string name, std::string columns, const std::atomic<bool>& enabled)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      flag_(&enabled),
      records_(kStripesPerCpu * GetNumberOfCpus()) {}

LatencyLog::LatencyLog(std::string name, std::string columns)
    : LatencyLog(std::move(name), std::move(columns), kAlwaysOn) {}

LatencyLog::~LatencyLog() {
  Flush();
}

void LatencyLog::Add(int64_t start_ns, int64_t end_ns, const std::string& columns) {
  Add(start_ns, end_ns, columns.c_str());
}

void LatencyLog::Add(int64_t start_ns, int64_t end_ns, const char* columns) {
  if (!IsEnabled()) {
    return;
  }
  if (records_.Size() >= kMaxRecords) {
    // The exchange returns the previous value, so just one of several threads that reach the limit
    // together logs the warning.
    if (!overflow_reported_.exchange(true)) {
      LOG(WARNING) << "Latency log " << name_ << " holds " << kMaxRecords
                   << " records, dropping further records";
    }
    return;
  }
  records_.Push(LatencyRecord{start_ns, end_ns, columns});
}

void LatencyLog::Flush() {
  // A log that never recorded anything creates neither directory nor file.
  if (records_.Size() > 0 && file_ == nullptr) {
    const std::string directory = latencyLogDir.Get();
    boost::system::error_code error;
    boost::filesystem::create_directories(directory, error);
    if (error || !boost::filesystem::exists(directory)) {
      LOG(ERROR) << "Failed to create dir " << directory
                 << (error ? ": " + error.message() : std::string())
                 << ". Dropping the records of latency log " << name_;
      // file_ stays null here, so a later flush that finds records tries the directory again.
      while (records_.TryPop()) {
      }
      return;
    }
    const std::string path = directory + "/" + name_ + ".csv";
    // Truncation replaces a file left under the same name by an earlier run.
    file_ = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
    *file_ << "start_ns,end_ns,latency_ns";
    if (!columns_.empty()) {
      *file_ << "," << columns_;
    }
    *file_ << "\n" << std::flush;
    std::printf("Opened latency log %s\n", path.c_str());
    std::fflush(stdout);
  }
  LatencyRecord record;
  // If file_ is still null here, the queue was empty, so the loop body never dereferences it. A
  // record of 100 to 250 with columns "7" becomes "100,250,150,7".
  while (records_.Size() > 0 && records_.TryPop(&record)) {
    // Wraps instead of overflowing for times that are not clock readings.
    const int64_t latency = static_cast<int64_t>(static_cast<uint64_t>(record.end_ns) -
                                                 static_cast<uint64_t>(record.start_ns));
    *file_ << record.start_ns << "," << record.end_ns << "," << latency;
    if (!record.columns.empty()) {
      *file_ << "," << record.columns;
    }
    *file_ << "\n" << std::flush;
  }
}

}  // namespace norvane
