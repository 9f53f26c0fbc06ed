// The system-metrics updater: facts about the client's process ("/service/...") and its host
// ("/server/...") read from Linux's /proc and /sys and published as ordinary metrics. The host's
// CPU topology, cache line sizes and ECC memory modules are read once at start; memory, limits,
// CPU time, descriptors, the command line and network counters on a periodic blocking timer
// ("Platformstats", every "system_metrics_refresh_ms"). Each refresh also checks the process's
// anonymous resident memory against "system_metrics_self_kill_on_memory_anon_mb" and ends the
// process with a fatal message when it is above, so that the crash handler dumps it.
//
// Kernel text that does not have the expected form is logged at Warning and skipped; it never
// ends the process nor reads out of range. Metric names made from kernel text (keys, device
// and counter names) carry "_" for every "-" and every byte that is not printable ASCII.
//
// Thread-safety: StartSystemMetricsUpdater runs on the thread that creates an export, not
// concurrently with itself. Refresh passes run one at a time on the timer's pool (the timer is
// re-armed only at the end of a pass); the maps of metrics made on first sight are used by the
// passes only. Metric values are written through the metrics' own setters.

#ifndef NORVANE_MONITORING_SYSTEM_METRICS_H_
#define NORVANE_MONITORING_SYSTEM_METRICS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/base/global_constant.h"

namespace norvane {

extern GlobalConstant<long> kMetricsRefreshMs;
extern GlobalConstant<long> kSelfKillOnMemoryAnonMb;

// Reads the host facts, runs one refresh pass and schedules the refresh timer; only the first
// call acts.
void StartSystemMetricsUpdater();
// The timer's callback: one pass, then re-arms the timer.
void RefreshLinuxSystem();
// Cancels the refresh timer; the module calls it before it is unloaded.
void StopSystemMetricsUpdater();

// Throws NorvaneException when "system_metrics_refresh_ms" is 0 or less, or 24 hours or more
// (the timer service takes nothing else).
void ValidateSystemMetricsOptions();

// The steps of a refresh pass, in order; each logs and absorbs its own failures.
void LinuxParseMeminfo();
void LinuxParseCmdline();
void LinuxParseFD();
void LinuxParseLimits();
void LinuxParseStatus();
void LinuxParseStat();
void LinuxCheckMemoryLimits();
void LinuxParseNetstat();
void LinuxParseNetDevStatistics();

// The whole file; an empty text when it cannot be opened. Throws NorvaneException "Failed to
// read file <path>: <reason>" when reading fails.
std::string ReadFileContents(const std::string& path);
// The file's leading decimal integer (white space before it skipped, text after it ignored).
// Throws NorvaneException "Failed to read/parse sysfs file <path>: <reason>" on any failure.
int64_t ReadIntegerFromFile(const std::string& path);

// `text` with "-" and every byte outside printable ASCII (blank included) replaced by "_".
std::string MetricSafeName(const std::string& text);

// ---- Seams for tests.
// Where "/proc" and "/sys" are looked for: "" (the default) is the real root; a directory holding
// a fixture tree of "proc/..." and "sys/...".
void SetSystemMetricsRootForTesting(const std::string& root);
// What the memory self-check does with its message; the default logs it at level 0, which ends
// the process. An empty function restores the default.
void SetOutOfMemoryHandlerForTesting(std::function<void(const std::string& message)> handler);
// The clock ticks per second of /proc/self/stat; 0 (the default) asks sysconf.
void SetClockTicksForTesting(int64_t ticks);
// Cancels and drops the refresh timer, so that StartSystemMetricsUpdater acts again.
void ResetSystemMetricsUpdaterForTesting();

}  // namespace norvane

#endif  // NORVANE_MONITORING_SYSTEM_METRICS_H_
