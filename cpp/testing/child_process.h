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
  std::string name_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  pid_t ended_pid_ = -1;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_CHILD_PROCESS_H_
