// LineProcess: a program run as a child process that takes one command per line on its standard
// input and answers on its standard output (norvane-testcluster --control, a second gateway).
// Ended with SIGTERM and reaped when the object ends, unless Kill or Wait reaped it before; its
// standard error is ours.
//
// TestClusterProcess: norvane-testcluster with --control: the registry, the volumes and the
// storage devices its arguments ask for on loopback ports. Start returns once it has printed the
// registry's address and the storage devices; its commands (restarts, scripted faults, what the
// storage devices hold) are answered with one line, or with several up to "ok", "end" or
// "error ...".
//
// Thread-safety: Command and CommandWithLines may be called from many threads, one command at a
// time going out; everything else runs on the thread that owns the object. Starting forks, so
// the caller's other threads must hold no lock the child needs before its exec.

#ifndef NORVANE_TESTING_PROCESS_CLUSTER_PROCESS_H_
#define NORVANE_TESTING_PROCESS_CLUSTER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace norvane::testing {

// Runs `program` with `arguments`, `environment` ("NAME=value") added to ours, `input` and
// `output` as its standard input and output (-1: ours; `errors_to_output`: its standard error
// too), ended with SIGTERM should its parent die; `own_process_group`: in a process group of its
// own (a terminal's Ctrl-C reaches only the parent, which stops the children in order). Returns
// its pid, -1 when it cannot be started. REQUIRES: no other thread holds a lock the child could
// need before its exec (it forks).
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, int input, int output,
                 bool errors_to_output, bool own_process_group = true);

struct ChildOptions {
  // "NAME=value" entries added to the child's environment.
  std::vector<std::string> environment;
  // A process group of its own, so that a terminal's Ctrl-C reaches only whoever stops it.
  bool own_process_group = false;
};

class LineProcess {
 public:
  LineProcess() = default;
  // Launch(program, arguments); running() says whether it worked.
  LineProcess(const std::string& program, const std::vector<std::string>& arguments);
  // Stop.
  virtual ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Runs `program` with `arguments`. False, with the reason in `why` (may be null), when it
  // cannot. REQUIRES: nothing was launched before.
  bool Launch(const std::string& program, const std::vector<std::string>& arguments,
              const ChildOptions& options = {}, std::string* why = nullptr);

  // Sends one command and returns its answer line, skipping noise lines ("" when the process
  // does not answer within `timeout`).
  std::string Command(const std::string& command,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends one line without waiting for an answer.
  bool Send(const std::string& command);
  // The next line of the process's output within `timeout`; false at its end or on time-out.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Sends `signal` and reaps the process; returns its wait status (-1 when none runs).
  int Kill(int signal);
  // Closes its standard input: a request to end.
  void CloseInput();
  // Closes its standard input and reaps it; returns its wait status.
  int Wait();
  // Closes its standard input, ends it with SIGTERM and reaps it.
  void Stop();

  // Whether it has not been reaped yet.
  bool running() const { return pid_ > 0; }

 protected:
  // Lines that are no answer to a command.
  virtual bool IsNoise(const std::string&) const { return false; }

  // Held while one command and its answer go through.
  std::mutex command_mutex_;

 private:
  int Reap();

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
};

class TestClusterProcess : public LineProcess {
 public:
  TestClusterProcess() = default;
  // Start(program, arguments, devices); registry() is empty when the cluster did not come up.
  TestClusterProcess(const std::string& program, const std::vector<std::string>& arguments,
                     size_t devices);

  // Starts `program` with "--control" and `arguments` and waits (at most a minute for each line)
  // until it has printed the registry and `devices` storage devices. False, with the reason in
  // `why` (may be null), when it ends or prints too few.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             size_t devices, std::string* why, const ChildOptions& options = {});

  // Sends one command whose answer ends with "ok", "end" or "error ..."; the lines before go to
  // `lines` (may be null). False when the cluster refused the command (the "error ..." line in
  // `refusal`, may be null) or did not answer within a minute.
  bool CommandWithLines(const std::string& command, std::vector<std::string>* lines,
                        std::string* refusal = nullptr);

  // "127.0.0.1:<port>", empty until the cluster is up.
  const std::string& registry() const { return registry_; }
  // The storage devices' ids in the order printed.
  const std::vector<std::string>& devices() const { return devices_; }

 protected:
  // Lines of storage devices the start did not wait for.
  bool IsNoise(const std::string& line) const override;

 private:
  std::string registry_;
  std::vector<std::string> devices_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_PROCESS_CLUSTER_PROCESS_H_
