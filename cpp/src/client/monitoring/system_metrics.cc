/*
 * Turns kernel text files into metrics. A step of the refresh pass opens its file below a
 * replaceable root, splits the text and stores the values, either in fixed metrics or in metrics
 * created under names taken from the text. StartSystemMetricsUpdater runs the first pass on the
 * caller's thread and then arms a timer; RefreshLinuxSystem repeats the pass and re-arms it until
 * StopSystemMetricsUpdater takes the timer away. The steps share the two maps of created metrics,
 * and their order matters: the memory check reads a value that the status step has stored.
 */
#include "client/monitoring/system_metrics.h"

#include <dirent.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "client/base/exceptions.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/sync/mutex.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {

// Read again whenever the timer is armed, so a changed value takes effect after the pass that is
// already scheduled, not at once.
GlobalConstant<long> kMetricsRefreshMs(
    "system_metrics_refresh_ms", 120000,
    "Time after which the system metrics are refreshed, e.g. process memory data", 1,
    kConstantLongestTimerMs);
// A limit of 0 or less, such as the default, switches the check off. LinuxCheckMemoryLimits
// compares it with megabytes of 1000 kB.
GlobalConstant<long> kSelfKillOnMemoryAnonMb(
    "system_metrics_self_kill_on_memory_anon_mb", -1,
    "Self kill mechanism to produce a minidump once a specific memory limit in MB on anonymous "
    "memory was exceeded. This is only checked every system_metrics_refresh_ms milliseconds.",
    -1, std::numeric_limits<long>::max());

namespace {

GaugeMetric memoryEccDimms("/server/memory_ecc_dimms", "ECC dimms in use");
GaugeMetric numSockets("/server/num_sockets",
                       "Number of physical processors in use, number of sockets");
GaugeMetric numCores("/server/num_cores",
                     "Number of physical cores in use, these may be on the same socket, without "
                     "SMT");
GaugeMetric numCpus("/server/num_cpus", "Number of logical CPUs in use, includes SMT cores");
GaugeMetric l1Cacheline("/server/l1_cacheline", "Cacheline size in bytes");
GaugeMetric l2Cacheline("/server/l2_cacheline", "Cacheline size in bytes");
GaugeMetric l3Cacheline("/server/l3_cacheline", "Cacheline size in bytes");
GaugeMetric l4Cacheline("/server/l4_cacheline", "Cacheline size in bytes");
StringMetric serviceCmdline("/service/cmdline", "The commandline this service was started with");
GaugeMetric serviceOpenFiles("/service/open_files",
                             "Number of open file descriptors, this may as well be sockets and "
                             "similar");
GaugeMetric cputimeUsermodeMs("/service/cputime_usermode_ms",
                              "Number of Milliseconds this process was executed in user mode");
GaugeMetric cputimeKernelmodeMs("/service/cputime_kernelmode_ms",
                                "Number of Milliseconds this process was executed in kernel mode");
GaugeMetric servicePriority("/service/priority", "Priority of this process");

constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr char kEccPattern[] = "/sys/devices/system/edac/mc/mc*/dimm*/dimm_label";
// The trailing slash limits the matches to directories and lets ReadCpuTopology append a file name
// directly. "cpu*" also fits names such as cpufreq, which drop out because they hold no topology
// directory.
constexpr char kTopologyPattern[] = "/sys/devices/system/cpu/cpu*/topology/";
constexpr char kNetDevPattern[] = "/sys/class/net/*/statistics/*";

// The metrics made on first sight; they live until the module is unloaded.
std::map<std::string, std::unique_ptr<StringMetric>> status_string_metrics;
std::map<std::string, std::unique_ptr<GaugeMetric>> status_gauge_metrics;

// The refresh timer, set while the updater runs. Never destroyed: a destructor at process exit
// would cancel it through metrics of lower layers that are already gone. The module stops the
// updater explicitly before it is unloaded.
Mutex& RefreshTimerMutex() {
  static auto* mutex = new Mutex;
  return *mutex;
}
// Hands out a reference to the shared pointer itself, so the lock must be held for as long as the
// reference is used, not just for the call.
std::shared_ptr<RegisteredTimer>& RefreshTimer() REQUIRES(RefreshTimerMutex()) {
  static auto* timer = new std::shared_ptr<RegisteredTimer>;
  return *timer;
}
// Returns a copy, which keeps the timer alive for the caller after the lock is released. A refresh
// pass therefore runs without holding the mutex.
std::shared_ptr<RegisteredTimer> CurrentRefreshTimer() {
  MutexLock lock(&RefreshTimerMutex());
  return RefreshTimer();
}

// The seams.
std::string& Root() {
  // Put in front of paths that start with "/", so a root is given without a trailing slash:
  // "/tmp/tree" makes "/tmp/tree/proc/meminfo".
  static std::string root;
  return root;
}
std::function<void(const std::string&)>& OutOfMemoryHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}
int64_t clock_ticks_for_testing = 0;

std::string Rooted(const std::string& path) {
  return Root() + path;
}

// The map owns the metric and nothing here erases entries, so the returned pointer stays valid
// across passes. The description counts only on first sight; a later call with the same name gets
// the existing metric. There is no lock: calls must come from one pass at a time.
StringMetric* FindOrCreateStringMetric(const std::string& name, const std::string& description) {
  std::unique_ptr<StringMetric>& metric = status_string_metrics[name];
  if (metric == nullptr) metric = std::make_unique<StringMetric>(name, description);
  return metric.get();
}

// Same scheme as for the string metrics, but in a map of its own, so a name is looked up among
// gauges only.
GaugeMetric* FindOrCreateGaugeMetric(const std::string& name, const std::string& description) {
  std::unique_ptr<GaugeMetric>& metric = status_gauge_metrics[name];
  if (metric == nullptr) metric = std::make_unique<GaugeMetric>(name, description);
  return metric.get();
}

// The leading decimal integer of `text` (white space before it skipped); false without one or
// when it is out of range.
bool ParseLeadingInteger(const std::string& text, int64_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old ERANGE would otherwise make a good number look
  // out of range.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // `end` stays at `begin` when no digit was found, as for "abc" or an empty text. "1234 kB"
  // passes with 1234, since text after the number is allowed.
  if (end == begin || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

// The paths matching `pattern` below the root, without the root; the glob's return code.
int GlobPaths(const std::string& pattern, std::vector<std::string>* paths) {
  glob_t matches{};
  const int result = glob(Rooted(pattern).c_str(), 0, nullptr, &matches);
  if (result == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      // Cutting the root off gives callers the same path with a test root as on a real host. They
      // must add it again with Rooted before they open the file.
      paths->push_back(std::string(matches.gl_pathv[i]).substr(Root().size()));
    }
  }
  globfree(&matches);
  return result;
}

// LinuxParseStatus has to come before LinuxCheckMemoryLimits, which takes the resident size from
// the metric that this step fills. In the other order the check would judge the value of the
// previous pass, and on the first pass it would find none.
void RunRefreshPass() {
  LinuxParseMeminfo();
  LinuxParseCmdline();
  LinuxParseFD();
  LinuxParseLimits();
  LinuxParseStatus();
  LinuxParseStat();
  LinuxCheckMemoryLimits();
  LinuxParseNetstat();
  LinuxParseNetDevStatistics();
}

// The refresh period; a value outside (0, 24 h), which only a change after the options were
// checked can leave, falls back to the default instead of breaking the timer service.
int64_t RefreshPeriodMs() {
  const int64_t period = kMetricsRefreshMs.Get();
  if (period > 0 && period < kDayMs) return period;
  LOG(WARNING) << "system_metrics_refresh_ms " << period << " is out of range, using "
               << kMetricsRefreshMs.GetDefault();
  return kMetricsRefreshMs.GetDefault();
}

// No match is a normal result and gives 0. Other glob failures are stored as the negated return
// code, so a negative gauge means "could not be counted" and cannot be mistaken for a number of
// modules.
void CountEccDimms() {
  std::vector<std::string> paths;
  const int result = GlobPaths(kEccPattern, &paths);
  if (result == 0) {
    memoryEccDimms.Set(static_cast<int64_t>(paths.size()));
  } else if (result == GLOB_NOMATCH) {
    memoryEccDimms.Set(0);
  } else {
    memoryEccDimms.Set(-result);
  }
}

void ReadCpuTopology() {
  std::vector<std::string> directories;
  const int result = GlobPaths(kTopologyPattern, &directories);
  if (result != 0) {
    LOG(WARNING) << "Failed to find information about cpu topology. Glob '" << kTopologyPattern
                 << "', error " << result;
    return;
  }
  try {
    // Core ids are unique only within a package, so cores are counted as pairs. Two sockets with
    // four cores each and two threads per core give 16 directories, 8 distinct pairs and 2
    // packages; counting core ids alone could give 4.
    std::set<std::pair<int32_t, int32_t>> cores;
    std::set<int32_t> packages;
    for (const std::string& directory : directories) {
      const auto package =
          static_cast<int32_t>(ReadIntegerFromFile(Rooted(directory + "physical_package_id")));
      const auto core = static_cast<int32_t>(ReadIntegerFromFile(Rooted(directory + "core_id")));
      cores.insert({package, core});
      packages.insert(package);
    }
    // Set only after the files of every directory were read. If one read throws, the three gauges
    // keep their former values together instead of mixing old and new counts.
    numCpus.Set(static_cast<int64_t>(directories.size()));
    numCores.Set(static_cast<int64_t>(cores.size()));
    numSockets.Set(static_cast<int64_t>(packages.size()));
  } catch (const NorvaneException& e) {
    LOG(WARNING) << "Failed to parse CPU topology: " << e.what();
  }
}

// Reads files of "key: value" lines into the metrics prefix + key.
void LinuxParseStatusFile(const std::string& path, const std::string& prefix) {
  std::ifstream file(Rooted(path));
  // A file that cannot be opened is passed over without a log line; metrics from earlier passes
  // keep their last values.
  if (!file.is_open()) return;
  try {
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty()) continue;
      // Only the first two pieces are used, so a value that itself contains ":" is cut at that
      // colon. "MemTotal:  16384 kB" with the prefix "/server/memory_" sets
      // "/server/memory_MemTotal" to "16384 kB"; the unit stays in the text.
      const std::vector<std::string> pieces = SplitString(line, ":", false);
      if (pieces.size() < 2) {
        LOG(WARNING) << "Failed to read/parse process status from " << path << ": no ':' in line '"
                     << line << "'";
        continue;
      }
      StringMetric* metric = FindOrCreateStringMetric(prefix + MetricSafeName(Trim(pieces[0])),
                                                      "Status field parsed from " + path);
      metric->Set(Trim(pieces[1]));
    }
    if (file.bad()) throw NorvaneException(std::strerror(errno));
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to read/parse process status from " << path << ": " << e.what();
  }
}

}  // namespace

// Replaces byte by byte and keeps the length: "Max cpu time" becomes "Max_cpu_time", and a
// two-byte UTF-8 character becomes "__". Signs such as "/", "." and "(" stay. Different texts can
// give one name, as "a-b" and "a_b" do; they then share one metric and the last value set wins.
std::string MetricSafeName(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '-' || byte <= 0x20 || byte >= 0x7f) c = '_';
  }
  return safe;
}

std::string ReadFileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return "";
  std::ostringstream contents;
  // An empty file sets the fail bit of `contents`, not the bad bit of `file`, so it yields an
  // empty text and no exception.
  contents << file.rdbuf();
  if (file.bad()) {
    throw NorvaneException("Failed to read file " + path + ": " + std::strerror(errno));
  }
  return contents.str();
}

int64_t ReadIntegerFromFile(const std::string& path) {
  std::string text;
  try {
    std::ifstream file(path);
    // ReadFileContents answers a missing file with an empty text. Opening the file here first
    // turns that case into an error that names the system's reason instead of "no integer in ''".
    if (!file.is_open()) throw NorvaneException(std::strerror(errno));
    text = ReadFileContents(path);
  } catch (const NorvaneException& e) {
    throw NorvaneException("Failed to read/parse sysfs file " + path + ": " + e.what());
  }
  int64_t value = 0;
  if (!ParseLeadingInteger(text, &value)) {
    throw NorvaneException("Failed to read/parse sysfs file " + path + ": no integer in '" + text +
                           "'");
  }
  return value;
}

// Both bounds are exclusive: 1 and 86399999 pass, 0 and 86400000 throw. RefreshPeriodMs applies
// the same range when the timer is armed, so the two must be changed together.
void ValidateSystemMetricsOptions() {
  const int64_t period = kMetricsRefreshMs.Get();
  if (period <= 0 || period >= kDayMs) {
    throw NorvaneException("system_metrics_refresh_ms must be greater than 0 and below " +
                           std::to_string(kDayMs) + ", is " + std::to_string(period));
  }
}

void StartSystemMetricsUpdater() {
  // A stored timer marks the updater as running. The check and the later store take the lock
  // separately, which relies on this method not running concurrently with itself.
  if (CurrentRefreshTimer() != nullptr) return;
  CountEccDimms();
  ReadCpuTopology();
  // Runs before the timer exists, so this pass cannot overlap one from the timer's pool, and the
  // metrics are filled when the method returns.
  RunRefreshPass();
  l1Cacheline.Set(sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
  l2Cacheline.Set(sysconf(_SC_LEVEL2_CACHE_LINESIZE));
  l3Cacheline.Set(sysconf(_SC_LEVEL3_CACHE_LINESIZE));
  l4Cacheline.Set(sysconf(_SC_LEVEL4_CACHE_LINESIZE));
  auto timer = std::make_shared<RegisteredTimer>("Platformstats", [] { RefreshLinuxSystem(); });
  {
    MutexLock lock(&RefreshTimerMutex());
    // The timer must be stored before it is scheduled: a callback that found no stored timer would
    // return without a pass and without re-arming, and refreshing would end there.
    RefreshTimer() = timer;
  }
  GetDefaultTimer()->Schedule(timer, RefreshPeriodMs());
}

void RefreshLinuxSystem() {
  const std::shared_ptr<RegisteredTimer> timer = CurrentRefreshTimer();
  // After StopSystemMetricsUpdater a callback that still arrives finds no timer and does nothing.
  if (timer == nullptr) return;
  RunRefreshPass();
  // Re-arming last keeps passes from overlapping however long one takes; the period therefore
  // counts from the end of a pass, not from its start.
  timer->RescheduleWithDefaultJitter(RefreshPeriodMs());
}

void StopSystemMetricsUpdater() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&RefreshTimerMutex());
    timer = std::move(RefreshTimer());
    RefreshTimer() = nullptr;
  }
  // Cancel is called with the mutex released, so a callback that takes the same mutex in
  // CurrentRefreshTimer is not blocked by it meanwhile.
  if (timer != nullptr) timer->Cancel();
}

void LinuxParseMeminfo() {
  LinuxParseStatusFile("/proc/meminfo", "/server/memory_");
}

void LinuxParseStatus() {
  LinuxParseStatusFile("/proc/self/status", "/service/status_");
}

void LinuxParseCmdline() {
  try {
    std::string text = ReadFileContents(Rooted("/proc/self/cmdline"));
    // The kernel ends each argument with a zero byte. "client\0--verbose\0" becomes "client
    // --verbose ", with a blank at the end; blanks inside an argument can no longer be told from
    // separators.
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
    serviceCmdline.Set(text);
  } catch (const NorvaneException& e) {
    LOG(WARNING) << "Failed to read process commandline from /proc/self/cmdline: " << e.what();
  }
}

void LinuxParseFD() {
  DIR* directory = opendir(Rooted("/proc/self/fd").c_str());
  if (directory == nullptr) return;
  int64_t count = 0;
  while (readdir(directory) != nullptr) ++count;
  serviceOpenFiles.Set(count);
  closedir(directory);
}

void LinuxParseLimits() {
  const std::string path = "/proc/self/limits";
  std::ifstream file(Rooted(path));
  if (!file.is_open()) return;
  try {
    std::string line;
    std::getline(file, line);  // the column header
    while (std::getline(file, line)) {
      // Columns are padded with blanks and limit names contain single blanks, so the split is at
      // two blanks and empty pieces are dropped. An odd number of padding blanks leaves one on a
      // piece, hence the Trim calls below.
      const std::vector<std::string> fields = SplitString(Trim(line), "  ", true);
      if (fields.size() < 3) {
        if (!Trim(line).empty()) {
          LOG(WARNING) << "Failed to read/parse process limits from /proc/self/limits: "
                       << "too few fields in line '" << line << "'";
        }
        continue;
      }
      // The unit becomes part of the name when the line has one. "Max cpu time", "unlimited",
      // "unlimited", "seconds" sets "/service/limit_Max_cpu_time_seconds_soft" and "..._hard"; a
      // line without a unit has three fields and gets the name without that part.
      std::string base = "/service/limit_" + Trim(fields[0]);
      if (fields.size() >= 4) base += "_" + Trim(fields[3]);
      base = MetricSafeName(base);
      FindOrCreateStringMetric(base + "_soft", "Limit parsed from /proc/self/limits")
          ->Set(Trim(fields[1]));
      FindOrCreateStringMetric(base + "_hard", "Limit parsed from /proc/self/limits")
          ->Set(Trim(fields[2]));
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to read/parse process limits from /proc/self/limits: " << e.what();
  }
}

void LinuxParseStat() {
  try {
    const int64_t ticks = clock_ticks_for_testing > 0 ? clock_ticks_for_testing
                                                      : static_cast<int64_t>(sysconf(_SC_CLK_TCK));
    std::string text;
    try {
      text = ReadFileContents(Rooted("/proc/self/stat"));
    } catch (const NorvaneException& e) {
      throw NorvaneException(std::string("Failed to read/parse sysfs file /proc/self/stat: ") +
                             e.what());
    }
    const std::vector<std::string> fields = SplitString(text, " ", false);
    // The highest index used below is 17, so 18 fields are needed. A file that could not be opened
    // gives an empty text and ends here too.
    if (fields.size() < 18) {
      LOG(WARNING) << "Failed to parse fields of /proc/self/stat, only " << fields.size()
                   << " counted";
      return;
    }
    if (ticks <= 0) throw NorvaneException("no clock ticks per second");
    int64_t user = 0;
    int64_t kernel = 0;
    int64_t priority = 0;
    // Indexes count from 0: user time, kernel time and priority are the 14th, 15th and 18th
    // fields. All three are parsed before the first Set, so a bad field leaves the three gauges
    // unchanged.
    if (!ParseLeadingInteger(fields[13], &user) || !ParseLeadingInteger(fields[14], &kernel) ||
        !ParseLeadingInteger(fields[17], &priority)) {
      throw NorvaneException("a field is no number");
    }
    // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 per second give
    // 2500 ms, while dividing first would give 2000.
    cputimeUsermodeMs.Set(user * 1000 / ticks);
    cputimeKernelmodeMs.Set(kernel * 1000 / ticks);
    servicePriority.Set(priority);
  } catch (const NorvaneException& e) {
    LOG(WARNING) << "Failed to parse fields of /proc/self/stat: " << e.what();
  }
}

void LinuxCheckMemoryLimits() {
  const int64_t limit = kSelfKillOnMemoryAnonMb.Get();
  if (limit <= 0) return;
  auto it = status_string_metrics.find("/service/status_RssAnon");
  // Without an RssAnon line in the status file the metric was never made, and the check has no
  // effect.
  if (it == status_string_metrics.end()) return;
  const MetricKeyValues values = it->second->ToKeyValue();
  const std::string text = values.empty() ? "" : values[0].second;
  int64_t kilobytes = 0;
  if (!ParseLeadingInteger(text, &kilobytes)) {
    LOG(WARNING) << "Failed to parse RssAnon of /proc/self/status: '" << text << "'";
    return;
  }
  // The division rounds down and the limit itself is still allowed. With a limit of 2000, 2000999
  // kB counts as 2000 and passes; 2001000 kB counts as 2001 and triggers the message.
  const int64_t used = kilobytes / 1000;
  if (used <= limit) return;
  const std::string message =
      "Out of memory detected " + std::to_string(used) + "MB / " + std::to_string(limit) + "MB";
  if (OutOfMemoryHandler()) {
    OutOfMemoryHandler()(message);
  } else {
    LOG(EMERGENCY) << message;
  }
}

void LinuxParseNetstat() {
  std::ifstream file(Rooted("/proc/net/netstat"));
  if (!file.is_open()) return;
  try {
    std::string header;
    std::string values;
    // The file holds pairs of lines, names first and numbers second, each starting with the
    // section. Both are read in one condition, so a last header without its values ends the loop.
    while (std::getline(file, header) && std::getline(file, values)) {
      const std::vector<std::string> names = SplitString(header, " ", false);
      const std::vector<std::string> numbers = SplitString(values, " ", false);
      if (names.empty() || names.size() != numbers.size()) {
        LOG(WARNING) << "Failed to read/parse process status from /proc/net/netstat: "
                     << "header and value lines differ in length: '" << header << "'";
        continue;
      }
      // Drops the colon of the section: "TcpExt:" with a column "SyncookiesSent" gives
      // "/server/netstat_TcpExt_SyncookiesSent".
      const std::string section = MetricSafeName(names[0].substr(0, names[0].size() - 1));
      for (size_t j = 1; j < numbers.size(); ++j) {
        int64_t value = 0;
        if (!ParseLeadingInteger(numbers[j], &value)) {
          // A value that is no number ends the step for this pass, sections after it included,
          // whereas lines of unequal length cost only their own pair. Gauges already set keep
          // their new values.
          throw NorvaneException("no number in '" + numbers[j] + "'");
        }
        FindOrCreateGaugeMetric("/server/netstat_" + section + "_" + MetricSafeName(Trim(names[j])),
                                "Status field parsed from /proc/net/netstat")
            ->Set(value);
      }
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to read/parse process status from /proc/net/netstat: " << e.what();
  }
}

void LinuxParseNetDevStatistics() {
  std::vector<std::string> paths;
  const int result = GlobPaths(kNetDevPattern, &paths);
  if (result != 0) {
    LOG(WARNING) << "Failed to find network device statistics /sys/class/net/*/statistics: "
                 << result;
    return;
  }
  for (const std::string& path : paths) {
    // Empty pieces are dropped, so the leading "/" does not shift the indexes:
    // "/sys/class/net/eth0/statistics/rx_bytes" has "eth0" at 3 and "rx_bytes" at 5, giving
    // "/server/net_dev_eth0_rx_bytes".
    const std::vector<std::string> components = SplitString(path, "/", true);
    if (components.size() < 6) {
      LOG(INFO) << "Failed to split path " << path << ". Only " << components.size() << " items.";
      continue;
    }
    GaugeMetric* metric = FindOrCreateGaugeMetric(
        "/server/net_dev_" + MetricSafeName(components[3]) + "_" + MetricSafeName(components[5]),
        "Status field parsed from " + path);
    // Caught per file, so one unreadable counter keeps its former value and the remaining ones are
    // still refreshed.
    try {
      metric->Set(ReadIntegerFromFile(Rooted(path)));
    } catch (const NorvaneException& e) {
      LOG(WARNING) << "Failed to parse file " << path << ": " << e.what();
    }
  }
}

// The root, the handler and the tick count are read without a lock, so they should be set while no
// pass can run.
void SetSystemMetricsRootForTesting(const std::string& root) {
  Root() = root;
}

void SetOutOfMemoryHandlerForTesting(std::function<void(const std::string& message)> handler) {
  OutOfMemoryHandler() = std::move(handler);
}

void SetClockTicksForTesting(int64_t ticks) {
  clock_ticks_for_testing = ticks;
}

// Only the timer goes; metrics made on first sight stay in their maps with their last values.
void ResetSystemMetricsUpdaterForTesting() {
  StopSystemMetricsUpdater();
}

}  // namespace norvane
