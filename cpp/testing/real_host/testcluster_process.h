// TestClusterProcess: norvane-testcluster as a child process under control, for programs that run
// the gateway in the real host against it (the end-to-end session, benchmarks). It starts the
// program with --control and the given volumes, its standard input and output on pipes and in a
// process group of its own (a terminal's Ctrl-C must not reach it before the host has stopped),
// reads the registry's address and the storage devices it prints, and sends control commands.
//
// Thread-safety: one thread owns it. Start forks: REQUIRES the same as RealHost::Start.

#ifndef NORVANE_TESTING_REAL_HOST_TESTCLUSTER_PROCESS_H_
#define NORVANE_TESTING_REAL_HOST_TESTCLUSTER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace norvane::testing {

class TestClusterProcess {
 public:
  TestClusterProcess() = default;
  // Stop.
  ~TestClusterProcess();
  TestClusterProcess(const TestClusterProcess&) = delete;
  TestClusterProcess& operator=(const TestClusterProcess&) = delete;

  // Starts `program` with "--control" and `arguments` and waits (at most a minute for each line)
  // until it has printed the registry and `devices` storage devices. False, with the reason in
  // `why`, when it ends or prints too few.
  bool Start(const std::string& program, const std::vector<std::string>& arguments, size_t devices,
             std::string* why);

  // One control command and its answer line ("" when the program does not answer).
  std::string Command(const std::string& command);

  // Ends the program (SIGTERM) and waits for it.
  void Stop();

  const std::string& registry() const { return registry_; }
  const std::vector<std::string>& devices() const { return devices_; }

 private:
  bool ReadLine(std::string* line);

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
  std::string registry_;
  std::vector<std::string> devices_;
};

// Links FSAL_MEM of the host in `host_dir` and, unless `module` is empty, the module into
// `plugins_dir` (created when missing), where the host looks for them. False, with the reason in
// `why`, when it cannot.
bool LinkHostModules(const std::string& host_dir, const std::string& module,
                     const std::string& plugins_dir, std::string* why);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_TESTCLUSTER_PROCESS_H_
