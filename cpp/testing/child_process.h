// ChildProcess: a real process for tests that read /proc of another process. It runs /bin/sleep
// under a chosen program name (the first argument of its command line) with exactly the given
// environment, and is killed and reaped when the object ends.
//
// Thread-safety: one thread owns the object. The constructor forks, so it is meant for tests
// whose other threads hold no lock that the child could need before its exec.

#ifndef NORVANE_TESTING_CHILD_PROCESS_H_
#define NORVANE_TESTING_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace norvane::testing {

class ChildProcess {
 public:
  // Returns once the exec has happened, so that /proc shows the new program.
  ChildProcess(std::string name, std::vector<std::string> environment)
      : name_(std::move(name)), environment_(std::move(environment)) {
    std::vector<char*> envp;
    for (std::string& entry : environment_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char seconds[] = "60";
    char* argv[] = {name_.data(), seconds, nullptr};
    // The close-on-exec pipe reaches its end when the exec has happened, not before.
    int exec_done[2];
    EXPECT_EQ(pipe2(exec_done, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(exec_done[0]);
      execve("/bin/sleep", argv, envp.data());
      _exit(127);
    }
    close(exec_done[1]);
    char ignored;
    while (read(exec_done[0], &ignored, 1) == -1 && errno == EINTR) {
    }
    close(exec_done[0]);
    // The pipe closes when the exec has passed its point of no return, but the new program's
    // command line and environment show in /proc only once the kernel has laid them out, a moment
    // later (a loaded machine of two cores read an empty command line there). No event tells
    // when, so /proc is looked at until the command line is the new one, for at most 10 s.
    const std::string expected = name_ + '\0';
    for (int tries = 0; tries < 10000 && CommandLine().rfind(expected, 0) != 0; ++tries) {
      usleep(1000);
    }
  }
  ~ChildProcess() { End(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Kills and reaps the process; its pid then names no process (until the kernel reuses it).
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ended_pid_ = pid_;
      pid_ = -1;
    }
  }
  // The pid, also after End().
  pid_t pid() const { return pid_ > 0 ? pid_ : ended_pid_; }

 private:
  // The process's command line as /proc shows it (arguments separated by NUL bytes).
  std::string CommandLine() const {
    std::string text;
    const int fd =
        open(("/proc/" + std::to_string(pid_) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[256];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof(buffer))) > 0) {
      text.append(buffer, static_cast<size_t>(length));
    }
    close(fd);
    return text;
  }

  std::string name_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  pid_t ended_pid_ = -1;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_CHILD_PROCESS_H_
