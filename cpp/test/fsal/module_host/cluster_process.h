// Child processes of the module tests that take one command per line on their standard input and
// answer on their standard output: norvane-testcluster (ClusterProcess) and further gateways
// (a LineProcess of their own program).
//
// ClusterProcess: norvane-testcluster with a registry, one volume "tenant/volume" and its storage
// devices (three unless the arguments say otherwise) on loopback ports, until the object ends.
// Started with --control, it takes commands on its standard input (restarts, scripted faults,
// what the storage devices hold), each answered with one line.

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
#include <thread>
#include <vector>

namespace norvane::testing {

// ThreadSanitizer starts a thread of its own when the process creates its first thread. Starting
// and joining one before a thread count makes that thread part of the count, so that a count the
// module's threads must come back down to does not miss it.
inline void StartSanitizerThreads() { std::thread([] {}).join(); }

// A program run with `arguments`, its standard input and output on pipes; SIGTERM and reaped when
// the object ends (unless Kill or Wait reaped it before). Its standard error is the test's.
class LineProcess {
 public:
  LineProcess(const std::string& program, std::vector<std::string> arguments) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<char*> argv;
    std::string name = program.substr(program.rfind('/') + 1);
    argv.push_back(name.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  virtual ~LineProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Sends one command and returns its answer line ("" when the process does not answer within
  // `timeout`). Callable from any thread, one command at a time.
  std::string Command(const std::string& command,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Send(command)) return "";
    std::string answer;
    while (ReadLine(&answer, timeout)) {
      if (!IsNoise(answer)) return answer;
    }
    return "";
  }

  // Sends one line without waiting for an answer.
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return in_ >= 0 && write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The next line of the process's output within `timeout`; false at its end or on time-out.
  bool ReadLine(std::string* line, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
      char buffer[65536];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      buffered_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Sends `signal` and reaps the process; returns its wait status.
  int Kill(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return Reap();
  }

  // Closes its standard input: a request to end.
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Closes its standard input and reaps it; returns its wait status.
  int Wait() {
    CloseInput();
    return Reap();
  }

  // Whether it has not been reaped yet.
  bool running() const { return pid_ > 0; }

 protected:
  // Lines that are no answer to a command.
  virtual bool IsNoise(const std::string&) const { return false; }

 private:
  int Reap() {
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::mutex mutex_;
  std::string buffered_;
};

class ClusterProcess : public LineProcess {
 public:
  // `storage_devices`: how many the arguments make the cluster serve; the constructor returns
  // once every one of them is up.
  explicit ClusterProcess(std::vector<std::string> arguments = {}, int storage_devices = 3)
      : LineProcess(NORVANE_TESTCLUSTER_PATH, WithControl(std::move(arguments))) {
    // The program prints the registry, the volume and then one line per storage device.
    std::string line;
    for (int devices = 0; devices < storage_devices && ReadLine(&line);) {
      if (line.rfind("registry=", 0) == 0) registry_ = line.substr(9);
      if (line.rfind("storage_device:", 0) == 0) ++devices;
    }
  }

  // "127.0.0.1:<port>", empty when the cluster did not come up.
  const std::string& registry() const { return registry_; }

 protected:
  // Lines of storage devices the start did not wait for.
  bool IsNoise(const std::string& line) const override {
    return line.rfind("storage_device:", 0) == 0;
  }

 private:
  static std::vector<std::string> WithControl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--control");
    return arguments;
  }

  std::string registry_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_FSAL_MODULE_HOST_CLUSTER_PROCESS_H_
