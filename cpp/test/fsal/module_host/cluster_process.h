// norvane-testcluster as a child process of a module test: a registry, one volume "tenant/volume"
// and the storage devices on loopback ports (three unless the arguments ask for more), until the
// object ends. Started with --control, it takes commands on its standard input (restarts,
// scripted faults, what the storage devices hold), each answered with one line.

#ifndef NORVANE_TEST_FSAL_MODULE_HOST_CLUSTER_PROCESS_H_
#define NORVANE_TEST_FSAL_MODULE_HOST_CLUSTER_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::testing {

class ClusterProcess {
 public:
  // `storage_devices`: how many the arguments make the cluster serve; the constructor returns
  // once every one of them is up.
  explicit ClusterProcess(std::vector<std::string> arguments = {}, int storage_devices = 3) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    arguments.insert(arguments.begin(), "--control");
    std::vector<char*> argv;
    std::string name = "norvane-testcluster";
    argv.push_back(name.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      execv(NORVANE_TESTCLUSTER_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    // The program prints the registry, the volume and then one line per storage device.
    std::string line;
    for (int devices = 0; devices < storage_devices && ReadLine(&line);) {
      if (line.rfind("registry=", 0) == 0) registry_ = line.substr(9);
      if (line.rfind("storage_device:", 0) == 0) ++devices;
    }
  }
  ~ClusterProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  // "127.0.0.1:<port>", empty when the cluster did not come up.
  const std::string& registry() const { return registry_; }

  // Sends one command and returns its answer line ("ok ..." or "error: ..."; "" when the
  // cluster does not answer within a minute). Callable from any thread, one command at a time.
  std::string Command(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    return ReadLine(&answer) ? answer : "";
  }

 private:
  // The next line of the cluster's output, within a minute.
  bool ReadLine(std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        *line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      if (out_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd poll_fd = {out_, POLLIN, 0};
      if (poll(&poll_fd, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      buffered_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string registry_;
  std::mutex mutex_;
  std::string buffered_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_FSAL_MODULE_HOST_CLUSTER_PROCESS_H_
