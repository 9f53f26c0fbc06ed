// Probes of the operating system about this process and its host: the memory the process may use
// (cgroup limit and physical memory), the environment of another process, the distribution's
// name, the CPUs the process may run on, pinning the calling thread to CPUs, and sending a
// termination signal to another process.
//
// Failures are logged and answered with a fallback value; nothing here throws.
//
// Thread-safety: every function may be called from any thread. The only state is the CPU set
// size and the fallback CPU count, each computed once per process on first use.
// SetCpuAffinity changes the calling thread only.

#ifndef NORVANE_UTIL_SYSTEM_PROBES_H_
#define NORVANE_UTIL_SYSTEM_PROBES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

// The limit reported when no cgroup limit can be read.
inline constexpr int64_t kNoMemoryLimit = INT64_MAX;

// The memory limit of the process's cgroup in bytes: the cgroup v2 "memory.max" of the process's
// cgroup and its ancestors (the smallest one), or, on hosts without a v2 memory controller, the
// cgroup v1 limit. kNoMemoryLimit when no limit is set or none can be read. Reads the files anew
// on every call and warns when the limit is below 80 MiB.
int64_t GetCgroupMemoryLimitBytes();

// The smaller of GetCgroupMemoryLimitBytes() and the host's physical memory.
int64_t GetAvailableMemoryBytes();

// The values of the variables `names` in the environment of process `pid`, in the order of
// `names`; an empty text for a variable that is not set (the last entry wins when a variable
// occurs twice). An empty list (not a list of empty texts) when the environment cannot be read.
std::vector<std::string> GetProcessEnvironment(const std::vector<std::string>& names, uint32_t pid);

// Sends SIGTERM to process `pid`. Returns 0 on success, -1 on failure (logged), and EOPNOTSUPP
// (95) without sending anything when `pid` is the calling process. A `pid` of 0 or below, which
// would signal a whole process group or every process, is refused with -1.
int KillProcess(int pid);

// The PRETTY_NAME of /etc/os-release, or `fallback` when the file is missing or has no usable
// PRETTY_NAME line.
std::string ReadOsReleasePrettyName(const std::string& fallback);

// ReadOsReleasePrettyName("Linux"); warns when nothing better was found.
std::string GetLinuxDistribution();

// The number of CPU slots that affinity masks are made for: the online CPU count when
// sched_getaffinity accepts a mask of that size, else the smallest size it accepts.
int DetermineCpuSetSize();

// DetermineCpuSetSize(), computed once per process.
int GetCpuSetSize();

// The ids of the CPUs the calling thread may run on, ascending; ids at or above GetCpuSetSize()
// are not reported. Falls back to 0 .. online count - 1 when the affinity cannot be read.
std::vector<int> GetAllowedCpus();

// The length of GetAllowedCpus().
int GetNumberOfCpus();

// Binds the calling thread to `cpu` alone, or to exactly `cpus`. Ids outside the CPU set size are
// ignored. Returns whether the binding took effect.
bool SetCpuAffinity(int cpu);
bool SetCpuAffinity(const std::vector<int>& cpus);

namespace system_probes_internal {

// Where the cgroup memory limit is read from; tests point these at fixture files.
struct CgroupMemoryFiles {
  // The process's cgroup membership; its "0::" line names the cgroup v2 path.
  std::string self_cgroup = "/proc/self/cgroup";
  // The mount point of the cgroup v2 hierarchy.
  std::string v2_root = "/sys/fs/cgroup";
  // The cgroup v1 memory limit, read when no v2 "memory.max" exists.
  std::string v1_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
};

// GetCgroupMemoryLimitBytes() over the given files.
int64_t CgroupMemoryLimitBytes(const CgroupMemoryFiles& files);

// ReadOsReleasePrettyName() over the file at `path`.
std::string ReadOsReleasePrettyNameFrom(const std::string& path, const std::string& fallback);

}  // namespace system_probes_internal

}  // namespace norvane

#endif  // NORVANE_UTIL_SYSTEM_PROBES_H_
