// Command execution: runs an external program as a child process and hands back its exit code
// with what it wrote to standard output and standard error. It is the only way the library
// starts other programs (getent, ip, arping), and it runs with the privileges of the NFS server.
//
// No shell is involved: the command is an argument vector whose first element is looked up in
// PATH. The child reads /dev/null as standard input and inherits no descriptor beyond 0 to 2.
// Each captured text is capped at kMaxCommandOutputBytes; the rest is read and dropped, so a
// child is never blocked on a full pipe.
//
// Thread-safety: any number of threads may run commands at the same time; each call owns its
// pipes and its child. The calling thread blocks for the whole run.

#ifndef NORVANE_UTIL_EXEC_H_
#define NORVANE_UTIL_EXEC_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace norvane {

// The most bytes kept of each of a child's standard output and standard error.
inline constexpr int64_t kMaxCommandOutputBytes = 4 << 20;

// The code ExecAndGetOutput returns when the time-out expired (ETIMEDOUT).
inline constexpr int kCommandTimedOut = 110;

// Runs `command` and returns (code, standard output, standard error). The code is the child's
// exit status when it exited, 128 + the signal number when a signal ended it, kCommandTimedOut
// when the run took longer than `timeout_s` seconds, and otherwise the errno of the call that
// failed (logged). The texts are empty unless the child ran to its end. A program that cannot be
// executed exits with the errno of execvp and a "Failed executing command " line on its standard
// error.
//
// `timeout_s` bounds the whole run, from start until the child has ended and both of its outputs
// are closed; 0 means no time-out (a negative value has already expired). A child that is still
// running then receives SIGTERM, after 500 ms SIGKILL, and is reaped.
//
// REQUIRES: `command` is not empty (fatal otherwise).
std::tuple<int, std::string, std::string> ExecAndGetOutput(const std::vector<std::string>& command,
                                                           int64_t timeout_s);

namespace exec_internal {

// ExecAndGetOutput with `max_output_bytes` in place of kMaxCommandOutputBytes.
std::tuple<int, std::string, std::string> ExecAndGetOutputCapped(
    const std::vector<std::string>& command, int64_t timeout_s, int64_t max_output_bytes);

}  // namespace exec_internal

}  // namespace norvane

#endif  // NORVANE_UTIL_EXEC_H_
