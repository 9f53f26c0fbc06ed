/*
 * Keeps wait and hold times per lock and call site and prints them as a fixed-width table.
 * Recording stores one entry in a map of maps under a raw pthread mutex; reporting walks that map,
 * adds up the sites of each lock into a summary row and lists the single sites below it. The
 * variants that write a file end in the one that writes a stream, so the format lives in one
 * place.
 */
#include "client/sync/lock_statistics.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <ostream>

#include "client/base/backtrace.h"
#include "client/base/format.h"

namespace norvane {
namespace {

// Lines written before the header block is repeated.
constexpr int kLinesPerHeader = 29;

// The width 11 matches the setw(11) duration columns of WriteHeader; change both together.
std::string DurationText(int64_t ns) {
  return FormatDurationCompact(ns, true, 11);
}

void WriteHeader(std::ostream& out) {
  // 85 is the full title line: 7 for the type, 12 for the total wait, 9 for the calls, 4 * 12 for
  // the other durations and 9 for " Location".
  const std::string rule(85, '-');
  out << rule << "\n";
  out << std::setw(7) << "Type" << " " << std::setw(11) << "TotalWait" << " " << std::setw(8)
      << "Calls";
  for (const char* title : {"AvgWait", "MaxWait", "AvgHeld", "MaxHeld"}) {
    out << " " << std::setw(11) << title;
  }
  out << " Location\n";
  out << rule << "\n";
}

// One row: the type column, then the durations, calls and location of `stats`.
void WriteRow(std::ostream& out, const std::string& type, const LockSiteStatistics& stats,
              void* location) {
  // Both averages divide by `stats.calls`, so callers must filter out entries with 0 calls. The
  // division drops the remainder: 10 ns over 3 calls shows as 3 ns.
  out << std::setw(7) << type << " " << DurationText(stats.total_wait_ns) << " " << std::setw(8)
      << stats.calls << " " << DurationText(stats.total_wait_ns / stats.calls) << " "
      << DurationText(stats.max_wait_ns) << " " << DurationText(stats.total_held_ns / stats.calls)
      << " " << DurationText(stats.max_held_ns) << " " << SymbolizeAddress(location) << "\n";
}

}  // namespace

MutexMonitor::MutexMonitor() {
  pthread_mutex_init(&mutex_, nullptr);
}

MutexMonitor::~MutexMonitor() {
  pthread_mutex_destroy(&mutex_);
}

void MutexMonitor::RecordSite(void* lock, void* site, const LockSiteStatistics& statistics) {
  pthread_mutex_lock(&mutex_);
  // Creates the entries for a new lock or site on the way; the figures are overwritten, not added
  // up.
  locks_[lock][site] = statistics;
  pthread_mutex_unlock(&mutex_);
}

void MutexMonitor::WriteReport() {
  WriteReport("mutexmonitor.log");
}

void MutexMonitor::WriteReport(const std::string& path) {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  WriteReportTo(out);
}

void MutexMonitor::WriteReportTo(std::ostream& out) {
  out << "Lock statistic summary\n";
  int lines = 0;
  bool header_written = false;
  for (const auto& [lock, sites] : locks_) {
    // Tested only between locks, so a header never splits a lock from its sites. With 6 lines per
    // lock, the count is 30 after the fifth, and the sixth gets a new header.
    if (!header_written || lines > kLinesPerHeader) {
      WriteHeader(out);
      header_written = true;
      lines = 0;
    }
    LockSiteStatistics summary;
    bool shared = false;
    // Totals are added and maxima compared, so the averages of the summary are weighted by calls:
    // 10 ns in 2 calls and 20 ns in 3 give 30 / 5 = 6 ns.
    for (const auto& [site, stats] : sites) {
      shared = shared || stats.kind == LockSiteStatistics::kShared;
      summary.calls += stats.calls;
      summary.total_wait_ns += stats.total_wait_ns;
      summary.max_wait_ns = std::max(summary.max_wait_ns, stats.max_wait_ns);
      summary.total_held_ns += stats.total_held_ns;
      summary.max_held_ns = std::max(summary.max_held_ns, stats.max_held_ns);
    }
    const std::string type = shared ? "RWMutex" : "Mutex";
    // Dashes stand in for the durations here, because WriteRow would divide by zero.
    if (summary.calls == 0) {
      out << std::setw(7) << type << " " << std::setw(11) << "-" << " " << std::setw(8) << 0;
      for (int i = 0; i < 4; ++i) {
        out << " " << std::setw(11) << "-";
      }
      out << " " << SymbolizeAddress(lock) << "\n\n";
      lines += 2;
      continue;
    }
    WriteRow(out, type, summary, lock);
    int site_rows = 0;
    for (const auto& [site, stats] : sites) {
      // A site that recorded no calls has no averages to show.
      if (stats.calls == 0) {
        continue;
      }
      WriteRow(out, stats.kind == LockSiteStatistics::kExclusive ? "w" : "r", stats, site);
      ++site_rows;
    }
    out << "\n";
    // The 2 are the summary row and the blank line: a lock with 3 printed sites counts 5.
    lines += site_rows + 2;
  }
}

MutexMonitor* GetMutexMonitor() {
  // The language makes this initialisation happen once even when threads race, and a caller that
  // runs before g_load_time_monitor is set still gets a constructed registry.
  static MutexMonitor monitor;
  return &monitor;
}

namespace {
// Creates the registry when the library is loaded.
[[maybe_unused]] MutexMonitor* const g_load_time_monitor = GetMutexMonitor();
}  // namespace

}  // namespace norvane
