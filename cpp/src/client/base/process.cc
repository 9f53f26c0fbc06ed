#include "client/base/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace norvane {

namespace {

constexpr const char* kOomScoreAdjPath = "/proc/self/oom_score_adj";
constexpr int32_t kMinOomScoreAdj = -1000;
constexpr int32_t kMaxOomScoreAdj = 1000;
constexpr size_t kCommandLineLimit = 128;
// The usual system default, reported when the kernel does not show the umask.
constexpr mode_t kFallbackUmask = 022;
// Upper bound for the buffer of a user database entry.
constexpr size_t kMaxPasswdBuffer = 1 << 20;

thread_local bool cached_pid_set = false;
thread_local pid_t cached_pid = 0;

// Looks `uid` up in the user database with the reentrant call (getpwuid shares one static
// entry among all threads) and hands the entry to `use`. Returns false when there is none.
template <typename Use>
bool WithPasswdEntry(uid_t uid, Use use) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
  while (true) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxPasswdBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    use(*found);
    return true;
  }
}

}  // namespace

std::string GetUserName() {
  std::string name;
  WithPasswdEntry(geteuid(), [&](const struct passwd& entry) {
    if (entry.pw_name != nullptr) name = entry.pw_name;
  });
  return name;
}

std::string GetHomeDirectory() {
  if (const char* home = getenv("HOME"); home != nullptr) return home;
  std::string directory;
  WithPasswdEntry(getuid(), [&](const struct passwd& entry) {
    if (entry.pw_dir != nullptr) directory = entry.pw_dir;
  });
  return directory;
}

std::string GetUnameString() {
  struct utsname names {};
  if (uname(&names) != 0) return std::string();
  std::string result = names.sysname;
  for (const char* field : {names.nodename, names.release, names.version, names.machine}) {
    result += ' ';
    result += field;
  }
  return result;
}

pid_t GetPid() {
  return getpid();
}

pid_t GetCachedPid() {
  if (!cached_pid_set) {
    cached_pid = getpid();
    cached_pid_set = true;
  }
  return cached_pid;
}

pid_t GetThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

bool IsRoot() {
  return geteuid() == 0;
}

std::string ErrnoToString(int error_number) {
  char buffer[100];
  // The GNU form returns either `buffer` or a static text.
  const char* text = strerror_r(error_number, buffer, sizeof(buffer));
  return std::to_string(error_number) + ": " + text;
}

mode_t GetUmask() {
  // umask() can only be read by setting it, which would briefly let files that other threads
  // create get their mode without the umask; the kernel shows the value in the status file.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    const char* digits = line.c_str() + strlen("Umask:");
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(digits, &end, 8);
    if (end == digits || errno != 0 || value > 0777) return kFallbackUmask;
    return static_cast<mode_t>(value);
  }
  return kFallbackUmask;
}

int SendSignalToThread(pid_t tid, int signal) {
  return static_cast<int>(syscall(SYS_tkill, tid, signal));
}

bool IsTerminal(FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

int GetSocketIncomingCpu(int fd) {
  int cpu = -1;
  socklen_t length = sizeof(cpu);
  if (getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length) != 0) return -1;
  return cpu;
}

void ResetCpuAffinity() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return;
  const int cpus = static_cast<int>(online);
  cpu_set_t* set = CPU_ALLOC(cpus);
  if (set == nullptr) return;
  const size_t size = CPU_ALLOC_SIZE(cpus);
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < cpus; ++cpu) CPU_SET_S(cpu, size, set);
  sched_setaffinity(0, size, set);
  CPU_FREE(set);
}

bool ProcessIsGone(pid_t pid) {
  // Signal 0 only asks whether the process exists; EPERM means it does (under another user).
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

std::string GetProcessCommandLine(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[kCommandLineLimit] = {};
  const ssize_t got = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (got <= 0) return std::string();
  size_t length = 0;
  while (length < static_cast<size_t>(got) && buffer[length] != '\0' && buffer[length] != ' ') {
    ++length;
  }
  return std::string(buffer, length);
}

std::string GetProcessName(pid_t pid) {
  const std::string command = GetProcessCommandLine(pid);
  const size_t slash = command.rfind('/');
  return slash == std::string::npos ? command : command.substr(slash + 1);
}

OomScoreAdjResult SetOomScoreAdj(int32_t value) {
  const std::string text = std::to_string(value);
  if (value < kMinOomScoreAdj || value > kMaxOomScoreAdj) {
    return {false,
            "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: " + text};
  }
  const int fd = open(kOomScoreAdjPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    const int open_errno = errno;
    return {false, std::string("Failed to open ") + kOomScoreAdjPath + " to set it to " + text +
                       ". Error was: " + ErrnoToString(open_errno)};
  }
  const ssize_t written = write(fd, text.data(), text.size());
  const int write_errno = errno;
  close(fd);
  if (written == -1) {
    return {false, "Failed to set oom_score_adj " + text + ": " + ErrnoToString(write_errno)};
  }
  return {true, std::nullopt};
}

}  // namespace norvane
