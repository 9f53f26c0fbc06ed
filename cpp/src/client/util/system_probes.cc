#include "client/util/system_probes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "client/base/format.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr int64_t kLowMemoryLimit = 83886080;  // 80 MiB
constexpr size_t kMaxLimitFileBytes = 4096;
constexpr int kMaxCpuSetSize = 8192;

// Reads one cgroup limit file. std::nullopt when the file does not exist; otherwise the limit,
// kNoMemoryLimit when the file holds none that can be used. In a v2 file the word "max" is the
// absence of a limit.
std::optional<int64_t> ReadLimitFile(const std::string& path, bool v2) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    const int open_errno = errno;
    if (open_errno == ENOENT || open_errno == ENOTDIR) return std::nullopt;
    LOG(WARNING) << "Could not determine memory limit in cgroup: " << ErrnoToString(open_errno);
    return kNoMemoryLimit;
  }
  char buffer[kMaxLimitFileBytes + 1] = {};
  ssize_t count;
  do {
    count = read(fd, buffer, kMaxLimitFileBytes);
  } while (count == -1 && errno == EINTR);
  close(fd);
  if (count <= 0 || buffer[count - 1] != '\n') return kNoMemoryLimit;
  const std::string text(buffer, static_cast<size_t>(count));
  if (v2 && text == "max\n") return kNoMemoryLimit;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(buffer, &end, 10);
  if (end == buffer || errno == ERANGE) {
    LOG(ERROR) << "Cannot convert cgroup memory limit " << text;
    return kNoMemoryLimit;
  }
  return static_cast<int64_t>(value);
}

// The path of the process's cgroup below the v2 mount point ("/" for the root, and when the
// membership file does not say or names a cgroup outside the visible hierarchy).
std::string OwnCgroupV2Path(const std::string& self_cgroup) {
  std::ifstream in(self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    if (!StartsWith(line, "0::")) continue;
    std::string path = line.substr(3);
    if (!StartsWith(path, "/") || path.find("/..") != std::string::npos) return "/";
    return path;
  }
  return "/";
}

// The smallest "memory.max" of the process's cgroup and its ancestors; std::nullopt when there
// is none (no v2 memory controller).
std::optional<int64_t> ReadCgroupV2Limit(const system_probes_internal::CgroupMemoryFiles& files) {
  std::optional<int64_t> result;
  std::string path = OwnCgroupV2Path(files.self_cgroup);
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string dir = path == "/" ? files.v2_root : files.v2_root + path;
    if (std::optional<int64_t> limit = ReadLimitFile(dir + "/memory.max", true)) {
      result = std::min(result.value_or(kNoMemoryLimit), *limit);
    }
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return result;
}

int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kNoMemoryLimit;
  return static_cast<int64_t>(pages) * static_cast<int64_t>(page_size);
}

// Whether sched_getaffinity accepts a CPU set made for `count` CPUs. `count` is logged when the
// set cannot be allocated.
bool AffinityAcceptsSetSize(int count) {
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) {
    LOG(ERROR) << "Failed to initialize cpuset for " << count << " number of CPUs";
    return false;
  }
  const size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  const bool accepted = sched_getaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return accepted;
}

int OnlineCpuCount() {
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::vector<int> FallbackCpuList() {
  static const int fallback_count = OnlineCpuCount();
  std::vector<int> cpus;
  for (int cpu = 0; cpu < fallback_count; ++cpu) cpus.push_back(cpu);
  return cpus;
}

}  // namespace

namespace system_probes_internal {

int64_t CgroupMemoryLimitBytes(const CgroupMemoryFiles& files) {
  int64_t limit = kNoMemoryLimit;
  if (std::optional<int64_t> v2_limit = ReadCgroupV2Limit(files)) {
    limit = *v2_limit;
  } else {
    limit = ReadLimitFile(files.v1_limit, false).value_or(kNoMemoryLimit);
  }
  if (limit < kLowMemoryLimit) {
    LOG(WARNING) << "The cgroup this program belongs to has " << HumanReadableBytes(limit, 2)
                 << " of memory configured. "
                 << "Please make sure to configure at least "
                 << HumanReadableBytes(kLowMemoryLimit, 0);
  }
  return limit;
}

std::string ReadOsReleasePrettyNameFrom(const std::string& path, const std::string& fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("PRETTY_NAME") == std::string::npos) continue;
    const std::vector<std::string> pieces = SplitString(line, "\"", false);
    if (pieces.size() == 3) return pieces[1];
    LOG(WARNING) << "Unexpected format of /etc/os-release: " << line;
    return fallback;
  }
  return fallback;
}

}  // namespace system_probes_internal

int64_t GetCgroupMemoryLimitBytes() {
  return system_probes_internal::CgroupMemoryLimitBytes({});
}

int64_t GetAvailableMemoryBytes() {
  return std::min(GetCgroupMemoryLimitBytes(), PhysicalMemoryBytes());
}

std::vector<std::string> GetProcessEnvironment(const std::vector<std::string>& names,
                                               uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG(WARNING) << "Unable to open " << path;
    return {};
  }
  std::vector<std::string> values(names.size());
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (entry.size() > name.size() && entry[name.size()] == '=' &&
          entry.compare(0, name.size(), name) == 0) {
        values[i] = entry.substr(name.size() + 1);
        break;
      }
    }
  }
  return values;
}

int KillProcess(int pid) {
  if (pid == GetPid()) return EOPNOTSUPP;
  if (pid <= 0) {
    // kill() would signal a process group or every process we may signal.
    LOG(ERROR) << "Could not kill process " << pid << ": " << ErrnoToString(EINVAL);
    return -1;
  }
  if (kill(pid, SIGTERM) != 0) {
    LOG(ERROR) << "Could not kill process " << pid << ": " << ErrnoToString(errno);
    return -1;
  }
  return 0;
}

std::string ReadOsReleasePrettyName(const std::string& fallback) {
  return system_probes_internal::ReadOsReleasePrettyNameFrom("/etc/os-release", fallback);
}

std::string GetLinuxDistribution() {
  const std::string name = ReadOsReleasePrettyName("Linux");
  if (name == "Linux") LOG(WARNING) << "Unable to determine Linux distribution";
  return name;
}

int DetermineCpuSetSize() {
  const int online = OnlineCpuCount();
  if (online > 0 && AffinityAcceptsSetSize(online)) return online;
  for (int count = 1; count <= kMaxCpuSetSize; ++count) {
    if (AffinityAcceptsSetSize(count)) return count;
  }
  LOG(ERROR) << "Failed to find a CPU set which works for sched_getaffinity()";
  return online;
}

int GetCpuSetSize() {
  static const int size = DetermineCpuSetSize();
  return size;
}

std::vector<int> GetAllowedCpus() {
  const int set_size = GetCpuSetSize();
  const std::vector<int> fallback = FallbackCpuList();
  cpu_set_t* set = set_size > 0 ? CPU_ALLOC(set_size) : nullptr;
  if (set == nullptr) {
    LOG(ERROR) << "Failed to initialize cpuset";
    return fallback;
  }
  const size_t size = CPU_ALLOC_SIZE(set_size);
  CPU_ZERO_S(size, set);
  if (sched_getaffinity(0, size, set) != 0) {
    const int affinity_errno = errno;
    CPU_FREE(set);
    LOG(ERROR) << "Failed to call sched_getaffinity(): " << ErrnoToString(affinity_errno);
    return fallback;
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < set_size; ++cpu) {
    if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
  }
  CPU_FREE(set);
  if (cpus.empty()) {
    LOG(ERROR) << "No CPUs set in sched affinity CPU set";
    return fallback;
  }
  return cpus;
}

int GetNumberOfCpus() {
  return static_cast<int>(GetAllowedCpus().size());
}

bool SetCpuAffinity(int cpu) {
  return SetCpuAffinity(std::vector<int>{cpu});
}

bool SetCpuAffinity(const std::vector<int>& cpus) {
  const int set_size = GetCpuSetSize();
  cpu_set_t* set = set_size > 0 ? CPU_ALLOC(set_size) : nullptr;
  if (set == nullptr) return false;
  const size_t size = CPU_ALLOC_SIZE(set_size);
  CPU_ZERO_S(size, set);
  for (int cpu : cpus) {
    // CPU_SET_S ignores ids beyond the set's bytes; negative ids are ignored here.
    if (cpu >= 0) CPU_SET_S(cpu, size, set);
  }
  const bool bound = sched_setaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return bound;
}

}  // namespace norvane
