// Facts about the running process and its host (user, home directory, host description, process
// and thread ids, terminal detection, umask, CPU affinity, other processes' command names), the
// out-of-memory score setting, and the text of an error number.
//
// Thread-safety: every function may be called from any thread. Apart from a per-thread cache of
// the process id they keep no state. None of them throws; missing information gives an empty
// text or the documented fallback value.

#ifndef NORVANE_BASE_PROCESS_H_
#define NORVANE_BASE_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace norvane {

// Name of the effective user; empty when the user database has no entry for it.
std::string GetUserName();

// $HOME when set (also when set to the empty text), else the real user's home directory from
// the user database, else empty.
std::string GetHomeDirectory();

// uname's system name, node name, kernel release, kernel version and machine, joined by blanks.
std::string GetUnameString();

pid_t GetPid();

// The process id, asked of the kernel once per thread. A thread of a process forked after its
// first call keeps reporting the parent's id.
pid_t GetCachedPid();

// The kernel thread id of the calling thread.
pid_t GetThreadId();

// True when the effective user id is 0.
bool IsRoot();

// The error number, ": " and the system's text for it, e.g. "2: No such file or directory".
std::string ErrnoToString(int error_number);

// The process umask, read without changing it (from the "Umask:" line of /proc/self/status).
// Falls back to 022 when the kernel does not report it.
mode_t GetUmask();

// Sends `signal` to the kernel thread `tid` (tkill); returns the system call's result (0 or -1
// with errno set).
int SendSignalToThread(pid_t tid, int signal);

// True when the descriptor of `stream` is a terminal.
bool IsTerminal(FILE* stream);

// The CPU on which the packets of socket `fd` arrive (SO_INCOMING_CPU); -1 on failure.
int GetSocketIncomingCpu(int fd);

// Lets the calling thread run on every online CPU. Failures leave the affinity unchanged.
void ResetCpuAffinity();

// The command name of process `pid`: its first argument, cut at the first blank and at 128 bytes.
// Empty when the process does not exist or its command line cannot be read.
std::string GetProcessCommandLine(pid_t pid);

// The part of GetProcessCommandLine(pid) after its last "/".
std::string GetProcessName(pid_t pid);

// True when no process `pid` exists on this machine (as this process sees it); false when one
// does or that cannot be told.
bool ProcessIsGone(pid_t pid);

// Outcome of SetOomScoreAdj: `ok` on success, else `error` holds the message.
struct OomScoreAdjResult {
  bool ok = false;
  std::optional<std::string> error;
};

// Writes `value` to /proc/self/oom_score_adj. Values outside [-1000, 1000] are refused without
// touching the file. Failures are reported only through the result.
OomScoreAdjResult SetOomScoreAdj(int32_t value);

}  // namespace norvane

#endif  // NORVANE_BASE_PROCESS_H_
