#include "client/util/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sstream>
#include <thread>

#include "client/base/alternate_signal_stack.h"
#include "client/base/clock.h"
#include "client/base/process.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunkBytes = 512;
constexpr int64_t kTerminationPauseMs = 500;
// Time-outs are limited to this many seconds (about 34 years) so that the deadline cannot
// overflow.
constexpr int64_t kMaxTimeoutS = int64_t{1} << 30;

std::string CommandText(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& part : command) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

void CloseIfOpen(int* fd) {
  if (*fd != -1) {
    close(*fd);
    *fd = -1;
  }
}

// ---- In the child: only async-signal-safe calls from here to the exec ----

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Writes `prefix`, the error number and its text (as ErrnoToString does) and a newline to the
// standard error, then ends the child with the error number as exit status.
[[noreturn]] void FailInChild(const std::string& prefix, int error_number) {
  char digits[16];
  size_t length = 0;
  unsigned value = static_cast<unsigned>(error_number);
  do {
    digits[sizeof(digits) - 1 - length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && length < sizeof(digits));
  WriteAll(STDERR_FILENO, prefix.data(), prefix.size());
  WriteAll(STDERR_FILENO, digits + sizeof(digits) - length, length);
  WriteAll(STDERR_FILENO, ": ", 2);
  const char* description = strerrordesc_np(error_number);
  if (description == nullptr) description = "Unknown error";
  WriteAll(STDERR_FILENO, description, strlen(description));
  WriteAll(STDERR_FILENO, "\n", 1);
  _exit(error_number);
}

// A copy of `fd` numbered 3 or above, so that placing the three standard descriptors cannot
// overwrite one source with another.
int LiftAboveStandardDescriptors(int fd) {
  return fd > STDERR_FILENO ? fd : fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
}

void CloseDescriptorsFrom(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit limit;
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) close(static_cast<int>(fd));
}

[[noreturn]] void RunChild(int stdin_fd, int stdout_fd, int stderr_fd, char* const* argv,
                           const std::string& failure_prefix) {
  stdin_fd = LiftAboveStandardDescriptors(stdin_fd);
  stdout_fd = LiftAboveStandardDescriptors(stdout_fd);
  stderr_fd = LiftAboveStandardDescriptors(stderr_fd);
  if (stdin_fd == -1 || stdout_fd == -1 || stderr_fd == -1 ||
      dup2(stderr_fd, STDERR_FILENO) == -1) {
    _exit(errno);
  }
  if (dup2(stdin_fd, STDIN_FILENO) == -1 || dup2(stdout_fd, STDOUT_FILENO) == -1) {
    FailInChild(failure_prefix, errno);
  }
  CloseDescriptorsFrom(STDERR_FILENO + 1);
  // The calling thread may block signals that the program relies on, SIGTERM among them.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv);
  FailInChild(failure_prefix, errno);
}

// ---- In the parent ----

// One captured output of the child: its pipe's read end and the text read so far.
struct Output {
  const char* name;  // "stdout" or "stderr"
  int fd = -1;
  std::string text;
  bool truncated = false;
};

// One run of a command. The destructor closes what is still open and ends and reaps the child
// unless it was already reaped.
class CommandRun {
 public:
  CommandRun(const std::vector<std::string>& command, int64_t timeout_s, int64_t max_output_bytes)
      : command_(command),
        text_(CommandText(command)),
        timeout_s_(timeout_s),
        max_output_bytes_(max_output_bytes) {
    out_[0].name = "stdout";
    out_[1].name = "stderr";
  }
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  std::tuple<int, std::string, std::string> Run();

 private:
  static std::tuple<int, std::string, std::string> Failed(int error_number) {
    return {error_number, "", ""};
  }
  bool HasDeadline() const { return timeout_s_ != 0; }
  // Milliseconds until the deadline, rounded up; 0 once it has passed.
  int64_t RemainingMs() const;
  // Starts the child; returns 0 or the errno of the failed step (logged).
  int Start();
  // Reads both outputs until both are closed; returns 0, kCommandTimedOut or an errno.
  int Collect();
  // Reads once from `output`; returns false when the pass must end after a read failure.
  bool ReadOnce(Output* output);
  void Keep(Output* output, const char* data, size_t size);
  void CloseOutput(Output* output);
  // Waits for the child's end; returns 0 with `status` set, kCommandTimedOut or an errno.
  int Reap(int* status);
  void Terminate();

  const std::vector<std::string>& command_;
  const std::string text_;
  const int64_t timeout_s_;
  const int64_t max_output_bytes_;
  SteadyClock::time_point deadline_;
  Output out_[2];
  int epoll_fd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

CommandRun::~CommandRun() {
  CloseIfOpen(&epoll_fd_);
  CloseIfOpen(&out_[0].fd);
  CloseIfOpen(&out_[1].fd);
  if (pid_ > 0 && !reaped_) Terminate();
}

int64_t CommandRun::RemainingMs() const {
  const auto remaining = deadline_ - SteadyClock::now();
  if (remaining <= SteadyClock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
}

int CommandRun::Start() {
  const int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (dev_null == -1) {
    const int open_errno = errno;
    LOG(ERROR) << "Failed to open /dev/null to execute " << text_ << ": "
               << ErrnoToString(open_errno);
    return open_errno;
  }
  int stdout_pipe[2];
  if (pipe2(stdout_pipe, O_CLOEXEC) == -1) {
    const int pipe_errno = errno;
    LOG(ERROR) << "Failed to create a pipe for stdout to execute " << text_ << ": "
               << ErrnoToString(pipe_errno);
    close(dev_null);
    return pipe_errno;
  }
  int stderr_pipe[2];
  if (pipe2(stderr_pipe, O_CLOEXEC) == -1) {
    const int pipe_errno = errno;
    LOG(ERROR) << "Failed to create a pipe for stderr to execute " << text_ << ": "
               << ErrnoToString(pipe_errno);
    close(dev_null);
    close(stdout_pipe[0]);
    close(stdout_pipe[1]);
    return pipe_errno;
  }
  // Everything the child needs is made before the fork: it must not allocate.
  std::vector<char*> argv;
  for (const std::string& part : command_) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const std::string failure_prefix = "Failed executing command " + text_ + ": ";

  pid_ = fork();
  if (pid_ == 0) RunChild(dev_null, stdout_pipe[1], stderr_pipe[1], argv.data(), failure_prefix);
  const int fork_errno = errno;
  close(dev_null);
  close(stdout_pipe[1]);
  close(stderr_pipe[1]);
  out_[0].fd = stdout_pipe[0];
  out_[1].fd = stderr_pipe[0];
  if (pid_ == -1) {
    LOG(ERROR) << "Failed to fork to execute " << text_ << ": " << ErrnoToString(fork_errno);
    return fork_errno;
  }
  for (Output& output : out_) {
    fcntl(output.fd, F_SETFL, fcntl(output.fd, F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

std::tuple<int, std::string, std::string> CommandRun::Run() {
  deadline_ = SteadyClock::now() +
              std::chrono::seconds(std::clamp(timeout_s_, -kMaxTimeoutS, kMaxTimeoutS));
  if (const int error = Start(); error != 0) return Failed(error);
  if (const int error = Collect(); error != 0) return Failed(error);
  int status = 0;
  if (const int error = Reap(&status); error != 0) return Failed(error);
  const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return {code, std::move(out_[0].text), std::move(out_[1].text)};
}

int CommandRun::Collect() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ == -1) {
    const int epoll_errno = errno;
    LOG(ERROR) << "Failed to create epoll for command " << text_ << ": "
               << ErrnoToString(epoll_errno);
    return epoll_errno;
  }
  for (Output& output : out_) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = output.fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, output.fd, &event) == -1) {
      const int epoll_errno = errno;
      LOG(ERROR) << "Failed to add pipe to epoll for command " << text_ << ": "
                 << ErrnoToString(epoll_errno);
      return epoll_errno;
    }
  }
  while (out_[0].fd != -1 || out_[1].fd != -1) {
    int wait_ms = -1;
    if (HasDeadline()) {
      const int64_t remaining_ms = RemainingMs();
      if (remaining_ms == 0) return kCommandTimedOut;
      wait_ms = static_cast<int>(std::min<int64_t>(remaining_ms, INT_MAX));
    }
    struct epoll_event events[2];
    const int ready = epoll_wait(epoll_fd_, events, 2, wait_ms);
    if (ready == -1) {
      const int wait_errno = errno;
      if (wait_errno == EINTR) continue;
      LOG(WARNING) << "Failed to epoll on pipe: " << ErrnoToString(wait_errno);
      LOG(WARNING) << "ExecAndGetOutput(" << text_ << ", " << std::chrono::seconds(timeout_s_)
                   << ") = " << wait_errno;
      return wait_errno;
    }
    if (ready == 0) continue;  // the deadline is checked above
    for (Output& output : out_) {
      if (output.fd != -1 && !ReadOnce(&output)) break;
    }
  }
  CloseIfOpen(&epoll_fd_);
  return 0;
}

bool CommandRun::ReadOnce(Output* output) {
  char buffer[kReadChunkBytes];
  const ssize_t count = read(output->fd, buffer, sizeof(buffer));
  if (count > 0) {
    Keep(output, buffer, static_cast<size_t>(count));
    return true;
  }
  if (count == 0) {
    CloseOutput(output);
    return true;
  }
  const int read_errno = errno;
  if (read_errno == EINTR || read_errno == EAGAIN) return true;
  LOG(WARNING) << "Failed reading pipe from " << text_
               << ", aborting: " << ErrnoToString(read_errno);
  // A pipe that cannot be read would be reported ready again and again.
  CloseOutput(output);
  return false;
}

void CommandRun::Keep(Output* output, const char* data, size_t size) {
  const size_t room = static_cast<size_t>(
      std::max<int64_t>(0, max_output_bytes_ - static_cast<int64_t>(output->text.size())));
  output->text.append(data, std::min(size, room));
  if (size > room && !output->truncated) {
    output->truncated = true;
    LOG(WARNING) << "Dropping " << output->name << " of " << text_ << " beyond "
                 << max_output_bytes_ << " bytes";
  }
}

void CommandRun::CloseOutput(Output* output) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, output->fd, nullptr);
  CloseIfOpen(&output->fd);
}

int CommandRun::Reap(int* status) {
  if (!HasDeadline()) {
    while (true) {
      const pid_t result = waitpid(pid_, status, 0);
      if (result == pid_) break;
      if (result == -1 && errno == EINTR) continue;
      const int wait_errno = errno;
      // Not our child any more (reaped elsewhere): it must not be signalled.
      if (wait_errno == ECHILD) reaped_ = true;
      return wait_errno;
    }
    reaped_ = true;
    return 0;
  }
  // Both outputs are closed, so the child has usually just exited; poll briefly, bounded by the
  // deadline, for a child that closed its outputs and runs on.
  int64_t pause_ms = 1;
  while (true) {
    const pid_t result = waitpid(pid_, status, WNOHANG);
    if (result == pid_) {
      reaped_ = true;
      return 0;
    }
    if (result == -1 && errno != EINTR) {
      const int wait_errno = errno;
      if (wait_errno == ECHILD) reaped_ = true;
      return wait_errno;
    }
    const int64_t remaining_ms = RemainingMs();
    if (remaining_ms == 0) return kCommandTimedOut;
    SleepForMilliseconds(std::min(pause_ms, remaining_ms));
    pause_ms = std::min<int64_t>(pause_ms * 2, 10);
  }
}

void CommandRun::Terminate() {
  for (int signal : {SIGTERM, SIGKILL}) {
    kill(pid_, signal);
    SleepForMilliseconds(kTerminationPauseMs);
    const pid_t result = waitpid(pid_, nullptr, WNOHANG);
    if (result == pid_ || (result == -1 && errno == ECHILD)) return;
  }
  // Still there after SIGKILL: stuck in the kernel. Reap it once it ends, without blocking the
  // caller, so that no zombie stays behind.
  LOG(WARNING) << "Command " << text_ << " did not end after SIGKILL; reaping it later";
  const pid_t pid = pid_;
  std::thread([pid] {
    // Like every thread of the client: a crash here still leaves a dump.
    EnsureAlternateSignalStack();
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

namespace exec_internal {

std::tuple<int, std::string, std::string> ExecAndGetOutputCapped(
    const std::vector<std::string>& command, int64_t timeout_s, int64_t max_output_bytes) {
  CHECK(command.size() > 0);
  CommandRun run(command, timeout_s, max_output_bytes);
  return run.Run();
}

}  // namespace exec_internal

std::tuple<int, std::string, std::string> ExecAndGetOutput(const std::vector<std::string>& command,
                                                           int64_t timeout_s) {
  return exec_internal::ExecAndGetOutputCapped(command, timeout_s, kMaxCommandOutputBytes);
}

}  // namespace norvane
