/*
 * Starts child programs with fork and exec and talks to them over two pipes, one line at a time.
 * SpawnChild does the fork; LineProcess::Launch gives it the pipe ends, and Send and ReadLine then
 * work on the parent's ends. Command and CommandWithLines hold command_mutex_ from the write to
 * the last answer line, so answers stay matched to their commands. TestClusterProcess::Start must
 * consume the start-up lines before commands are sent. Ending goes through Reap, which collects
 * the child and marks it gone.
 */
#include "testing/process/cluster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace norvane::testing {
namespace {

constexpr char kStorageDevicePrefix[] = "storage_device:";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, int input, int output,
                 bool errors_to_output, bool own_process_group) {
  // The argument array is built before the fork, so the child need not allocate for it; another
  // thread could have held the allocator's lock at the fork.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (own_process_group) setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal covers only a parent that dies after prctl. If it died before, getppid
  // already names another process, and the child leaves by itself.
  if (getppid() != parent) _exit(127);
  // A parent that takes its stop signals with sigwait blocks them; the child must not.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
  // The copies dup2 makes do not inherit close-on-exec, so of Launch's pipes only the standard
  // streams survive the exec.
  if (input >= 0) dup2(input, STDIN_FILENO);
  if (output >= 0) dup2(output, STDOUT_FILENO);
  if (output >= 0 && errors_to_output) dup2(output, STDERR_FILENO);
  execv(program.c_str(), argv.data());
  _exit(127);
}

LineProcess::LineProcess(const std::string& program, const std::vector<std::string>& arguments) {
  Launch(program, arguments);
}

LineProcess::~LineProcess() { Stop(); }

bool LineProcess::Launch(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildOptions& options, std::string* why) {
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (why != nullptr) *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(in, O_CLOEXEC) != 0) {
    if (why != nullptr) *why = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  pid_ = SpawnChild(program, arguments, options.environment, in[0], out[1], false,
                    options.own_process_group);
  // The parent must drop the child's ends: while it held out[1], read would never report the end
  // of the output after the child exits.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
  if (pid_ < 0) {
    if (why != nullptr) *why = std::string("fork: ") + strerror(errno);
    return false;
  }
  return true;
}

std::string LineProcess::Command(const std::string& command, std::chrono::milliseconds timeout) {
  // Shared with CommandWithLines; without it two threads could read each other's answers.
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (!Send(command)) return "";
  std::string answer;
  while (ReadLine(&answer, timeout)) {
    if (!IsNoise(answer)) return answer;
  }
  return "";
}

bool LineProcess::Send(const std::string& command) {
  const std::string line = command + "\n";
  // A partial write counts as failure, as does a closed input, where in_ is -1.
  return in_ >= 0 && write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool LineProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Buffered text is looked at before the clock, so a complete line is returned even with a
    // timeout of 0. With "ok\nen" buffered, the caller gets "ok" and "en" waits for its newline.
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    struct pollfd poll_fd = {out_, POLLIN, 0};
    // Waits at most a second at a time; a time-out or an interrupted poll goes round again, and
    // the deadline check above ends the loop.
    if (poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(out_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

int LineProcess::Kill(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return Reap();
}

void LineProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int LineProcess::Wait() {
  CloseInput();
  return Reap();
}

void LineProcess::Stop() {
  CloseInput();
  if (pid_ > 0) Kill(SIGTERM);
  // The output is closed only after the reaping, so a child that prints while it ends still has a
  // reader.
  if (out_ >= 0) close(out_);
  out_ = -1;
}

int LineProcess::Reap() {
  if (pid_ <= 0) return -1;
  int status = -1;
  waitpid(pid_, &status, 0);
  // Forgetting the pid keeps a later Kill or Stop from signalling an unrelated process that got
  // the same number.
  pid_ = -1;
  return status;
}

TestClusterProcess::TestClusterProcess(const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       size_t devices) {
  Start(program, arguments, devices, nullptr);
}

bool TestClusterProcess::Start(const std::string& program,
                               const std::vector<std::string>& arguments, size_t devices,
                               std::string* why, const ChildOptions& options) {
  std::vector<std::string> all = {"--control"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  if (!Launch(program, all, options, why)) return false;
  // The registry first, then one line per volume, then one per storage device.
  std::string line;
  // Both conditions must hold, so even with `devices` 0 it waits for the registry line.
  while (devices_.size() < devices || registry_.empty()) {
    if (!ReadLine(&line)) {
      if (why != nullptr) *why = "norvane-testcluster ended or printed too few storage devices";
      registry_.clear();
      return false;
    }
    if (StartsWith(line, "registry=")) registry_ = line.substr(9);
    if (StartsWith(line, kStorageDevicePrefix)) {
      // sizeof counts the terminating zero, hence the 1. For "storage_device:ab x" start is 15 and
      // the space is at 17, so the id is the 2 characters "ab"; without a space the id runs to the
      // end of the line.
      const size_t start = sizeof(kStorageDevicePrefix) - 1;
      devices_.push_back(line.substr(start, line.find(' ') - start));
    }
  }
  return true;
}

bool TestClusterProcess::CommandWithLines(const std::string& command,
                                          std::vector<std::string>* lines,
                                          std::string* refusal) {
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (!Send(command)) return false;
  for (;;) {
    std::string line;
    if (!ReadLine(&line)) return false;
    if (line == "ok" || line == "end") return true;
    if (StartsWith(line, "error")) {
      if (refusal != nullptr) *refusal = line;
      return false;
    }
    if (lines != nullptr) lines->push_back(line);
  }
}

// Start stops reading at the count it was given, so further device lines may still be in the pipe
// when the first Command looks for its answer.
bool TestClusterProcess::IsNoise(const std::string& line) const {
  return StartsWith(line, kStorageDevicePrefix);
}

}  // namespace norvane::testing
