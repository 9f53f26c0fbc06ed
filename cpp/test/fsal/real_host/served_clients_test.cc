// The session program of scripts/run (norvane-real-host) as an operator runs it: after its session
// the gateway stays up and serves whatever NFS clients come, until SIGINT stops it. What the host
// logs about their requests (here a client that speaks a minor version the host does not know,
// which the host logs at CRIT) is no fault of the session: the run still passes. The session
// program serves the FSAL_MEM export alone, with the NFSv4.1 checks and the restarts, in
// namespaces of its own where the machine allows it; the client joins its network namespace.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/host_test_main.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {
namespace {

using ::testing::HasSubstr;

bool private_namespace = false;

// The session program, its output read a line at a time.
class SessionProgram {
 public:
  explicit SessionProgram(const std::vector<std::string>& arguments) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return;
    // Its output and errors to the pipe; it stays in this program's process group.
    pid_ = SpawnChild(arguments[0], {arguments.begin() + 1, arguments.end()}, {}, -1, output[1],
                      true, false);
    close(output[1]);
    fd_ = output[0];
  }
  // A program still running is asked to stop (it then stops the host it started), and killed
  // when it does not end within two minutes.
  ~SessionProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        usleep(100000);
      }
    }
    if (fd_ >= 0) close(fd_);
  }
  SessionProgram(const SessionProgram&) = delete;
  SessionProgram& operator=(const SessionProgram&) = delete;

  // Reads until a line that holds `text` (true) or the end of the output (false).
  bool ReadUntil(const std::string& text) {
    while (true) {
      const size_t found = output_.find(text, searched_);
      if (found != std::string::npos) {
        searched_ = found + text.size();
        return true;
      }
      searched_ = output_.size() < text.size() ? 0 : output_.size() - text.size();
      if (!ReadMore()) return false;
    }
  }
  // Reads to the end of the output and waits for the program: its exit status, -1 when it did
  // not exit by itself.
  int Finish() {
    while (ReadMore()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal_number) { kill(pid_, signal_number); }
  const std::string& output() const { return output_; }

 private:
  bool ReadMore() {
    if (fd_ < 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    return false;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  size_t searched_ = 0;
};

// The number after `prefix` in `text` (0 when there is none).
int NumberAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  return at == std::string::npos ? 0 : atoi(text.c_str() + at + prefix.size());
}

TEST(ServedClientsTest, HostLinesAboutClientsAfterTheSessionDoNotFailIt) {
  char pattern[] = "/tmp/norvane-served-clients.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string run_dir = pattern;
  SessionProgram session({BesideProgram(NORVANE_REAL_HOST_PROGRAM_PATH), "--host-dir",
                          NORVANE_GANESHA_HOST_DIR, "--run-dir", run_dir, "--checks-only"});
  ASSERT_TRUE(session.ReadUntil("gateway up; Ctrl-C stops it")) << session.output();
  const int port = NumberAfter(session.output(), "ganesha.nfsd: NFS on 127.0.0.1:");
  ASSERT_GT(port, 0) << session.output();
  const int namespace_pid = NumberAfter(session.output(), "network namespace of process ");

  // A client of a minor version that no host speaks: the host answers it and logs at CRIT. The
  // client's thread joins the session program's network namespace (it has one where it says so).
  uint32_t status = Nfs4Client::kOk;
  std::thread client_thread([&] {
    if (namespace_pid > 0) {
      const int ns = open(("/proc/" + std::to_string(namespace_pid) + "/ns/net").c_str(),
                          O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot join the network namespace of " << namespace_pid << ": "
                      << strerror(errno);
      }
      if (ns >= 0) close(ns);
    }
    Nfs4Client client(50, 0, 0);
    status = client.Connect(port);
    client.Close();
  });
  client_thread.join();
  EXPECT_NE(status, Nfs4Client::kOk);
  const std::string log_path = run_dir + "/ganesha.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadWholeFile(log_path).find(":CRIT :Bad Minor Version 50") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  ASSERT_THAT(ReadWholeFile(log_path), HasSubstr(":CRIT :Bad Minor Version 50"));

  session.Signal(SIGINT);
  EXPECT_EQ(session.Finish(), 0) << session.output();
  EXPECT_NE(session.output().find("session passed"), std::string::npos);
  EXPECT_EQ(session.output().find("unexpected"), std::string::npos);
  if (::testing::Test::HasFailure()) {
    std::cout << "run directory kept: " << run_dir << std::endl;
  } else {
    EXPECT_EQ(system(("rm -rf " + run_dir).c_str()), 0);
  }
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) {
  return norvane::testing::RunRealHostTestProgram(argc, argv, &norvane::testing::private_namespace);
}
