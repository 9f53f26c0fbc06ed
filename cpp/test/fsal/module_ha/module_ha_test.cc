// The module's high-availability helpers as NFS-Ganesha runs them: loaded with dlopen into the
// stand-in host inside a network namespace of the test's own (loopback and a veth pair ve0/ve1),
// with exports against the service doubles of norvane-testcluster (a child process in the same
// namespace). An export that configures "ha_virtual_ip" on "ha_interface" gets the address on
// ve0 once the registry grants the lease; every export counts the virtual-IP manager, which the
// first creates and which takes over the address the registry streams to the gateway; releasing
// the HA export removes its address, and the last release makes the manager withdraw its address
// and send the registry its final renewal with the shutdown flag.
//
// Its own program, entering the namespace before the module starts a thread: the threads of the
// module live as long as the process and keep the namespace they were started in. It links no
// part of the client library, so the module's copy is the only one in the process.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/process/ha/private_system_bus.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/main/beside_program.h"

namespace {

using norvane::testing::BesideProgram;
using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;
using norvane::testing::GraceResponder;
using norvane::testing::PrivateSystemBus;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kVirtualIp[] = "10.0.0.5";

// The output of `command` run through the shell (inside the calling thread's namespace), with
// its exit status.
std::pair<int, std::string> Shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  return {pclose(pipe), output};
}

// Waits for `condition` for up to `seconds`: the lease service asks the registry on its own
// timer (first after 3 s), so the test waits for the address rather than for a fixed time.
template <typename Condition>
bool WaitUntil(const Condition& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string AddressesOnVe0() {
  return Shell("ip -o addr show dev ve0").second;
}

// The valid lifetime in seconds of `address` ("10.0.0.5/24") on ve0, or -1 when it is not there.
int ValidLifetimeOnVe0(const std::string& address) {
  std::istringstream lines(AddressesOnVe0());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" " + address + " ") == std::string::npos) continue;
    const size_t at = line.find("valid_lft ");
    if (at == std::string::npos) return -1;
    return atoi(line.c_str() + at + strlen("valid_lft "));
  }
  return -1;
}

// norvane-testcluster as a child process that prints every renewVirtualIps it receives.
class ClusterProcess {
 public:
  ClusterProcess() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // Taken before the fork: the child only calls what is safe after it.
    const std::string program = BesideProgram(NORVANE_TESTCLUSTER_PATH);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      execl(program.c_str(), "norvane-testcluster", "--print-virtual-ip-renewals",
            "--virtual-ip-lease", "10.0.0.6/24@ve0:60000", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    if (WaitForLine("storage_device:3", 60).empty()) return;
    for (const std::string& line : lines_) {
      if (line.rfind("registry=", 0) == 0) registry_ = line.substr(9);
    }
  }
  ~ClusterProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  const std::string& registry() const { return registry_; }

  // The first line read so far or within `seconds` that contains `text`; "" if none came.
  std::string WaitForLine(const std::string& text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return "";
      struct pollfd poll_fd = {out_, POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return "";
      partial_.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
  }
  // The lines containing `text` read so far.
  int CountLines(const std::string& text) const {
    int count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string registry_;
  std::string partial_;
  std::vector<std::string> lines_;
};

int CountLogged(const GaneshaHost& host, const std::string& text) {
  int count = 0;
  for (const auto& line : host.LogLines()) count += line.text.find(text) != std::string::npos;
  return count;
}

TEST(ModuleHaTest, HaExportHoldsTheAddressAndTheManagerIsShared) {
  // The namespace first: every thread and child from here on lives in it.
  if (unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "no network namespace of the test's own (needs CAP_SYS_ADMIN): "
                 << strerror(errno);
  }
  for (const char* command : {"ip link set lo up", "ip link add ve0 type veth peer name ve1",
                              "ip link set ve0 up", "ip link set ve1 up"}) {
    const auto [status, output] = Shell(command);
    ASSERT_EQ(status, 0) << command << ": " << output;
  }

  char dir_template[] = "/tmp/fsal_module_ha_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string client_cfg = dir + "/nfs-adapter.cfg";
  std::ofstream(client_cfg) << "no-statuspage-server\nno-timesync\n";
  const std::string log_file = dir + "/norvane.log";

  // NFS-Ganesha's administration interface on a system bus of the test's own, set before the
  // module first reaches the bus.
  PrivateSystemBus bus;
  const std::string bus_failure = bus.Start();
  ASSERT_EQ(bus_failure, "");
  GraceResponder responder;
  ASSERT_EQ(responder.Start(bus.address()), "");

  ClusterProcess cluster;
  ASSERT_FALSE(cluster.registry().empty()) << "norvane-testcluster did not start";
  GaneshaHost& host = GaneshaHost::Get();
  std::string error;
  struct fsal_module* module = host.LoadModule(BesideProgram(NORVANE_FSAL_MODULE_PATH), &error);
  ASSERT_NE(module, nullptr) << error;

  const auto block = [&](const char* ha_virtual_ip) {
    ConfigNode node{{{"volume_url", cluster.registry() + "/volume"},
                     {"log_file", log_file},
                     {"log_level", "INFO"},
                     {"cfg", client_cfg}}};
    if (ha_virtual_ip != nullptr) {
      node.items.push_back({"ha_virtual_ip", ha_virtual_ip});
      node.items.push_back({"ha_interface", "ve0"});
      node.items.push_back({"ha_lease_period_ms", "20000"});
      node.items.push_back({"ha_lease_renew_period_ms", "1000"});
    }
    return node;
  };

  std::vector<struct fsal_export*> exports(3, nullptr);
  ASSERT_EQ(host.CreateExport(module, block(kVirtualIp), "/export/ha", &exports[0]).major,
            ERR_FSAL_NO_ERROR);
  // The manager's Start returned after the registry's first answer, which it applied: the
  // streamed address is there, announced to NFS-Ganesha first.
  // Its lifetime is its validity (less the seconds the announcement took since).
  EXPECT_THAT(ValidLifetimeOnVe0("10.0.0.6/24"),
              ::testing::AllOf(::testing::Gt(45), ::testing::Le(60)));
  EXPECT_EQ(CountLogged(host, "NFS HA lease service started for ip 10.0.0.5, interface: ve0"), 1);
  // The lease is granted on the first renew tick; the address follows with a lifetime of one
  // lease period.
  ASSERT_TRUE(
      WaitUntil([] { return AddressesOnVe0().find("10.0.0.5/24") != std::string::npos; }, 30))
      << AddressesOnVe0();
  EXPECT_THAT(AddressesOnVe0(), HasSubstr("ve0:nv"));
  // Refreshed every renew period to one lease period.
  EXPECT_THAT(ValidLifetimeOnVe0("10.0.0.5/24"),
              ::testing::AllOf(::testing::Gt(10), ::testing::Le(20)));
  // NFS-Ganesha was asked for its grace period before each address came.
  EXPECT_THAT(responder.TakeArguments(), ::testing::UnorderedElementsAre("5:10.0.0.6", "0:"));
  // The manager renews what it holds, with the registry's message id.
  EXPECT_THAT(cluster.WaitForLine("shutdown=0", 30), HasSubstr("ips=10.0.0.6"));

  // A second HA address is refused; its export works all the same.
  ASSERT_EQ(host.CreateExport(module, block("10.0.0.7"), "/export/two", &exports[1]).major,
            ERR_FSAL_NO_ERROR);
  ASSERT_EQ(host.CreateExport(module, block(nullptr), "/export/three", &exports[2]).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(CountLogged(host, "Virtual ip management service started"), 1);
  EXPECT_EQ(CountLogged(host, "NFS HA lease service started"), 1);
  {
    std::ifstream log(log_file);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("Only one high-availability IP can be configured"));
  }

  // Releasing the HA export removes the address; the manager lives on for the others.
  exports[0]->exp_ops.release(exports[0]);
  EXPECT_THAT(AddressesOnVe0(), Not(HasSubstr("10.0.0.5")));
  exports[1]->exp_ops.release(exports[1]);
  EXPECT_EQ(cluster.CountLines("shutdown=1"), 0);
  // The last release deletes the manager, which tells the registry before the release returns.
  EXPECT_THAT(AddressesOnVe0(), HasSubstr("10.0.0.6/24"));
  exports[2]->exp_ops.release(exports[2]);
  EXPECT_THAT(AddressesOnVe0(), Not(HasSubstr("10.0.0.6")));
  EXPECT_THAT(responder.TakeArguments(), ::testing::ElementsAre("2:10.0.0.6"));
  const std::string final_renewal = cluster.WaitForLine("shutdown=1", 10);
  EXPECT_THAT(final_renewal, HasSubstr("ips="));
  EXPECT_THAT(final_renewal, Not(HasSubstr("10.0.0.6")));
  EXPECT_EQ(cluster.CountLines("shutdown=1"), 1);
  EXPECT_TRUE(host.ExportsOf(module).empty());

  unlink(client_cfg.c_str());
  if (getenv("KEEP_HA_LOG") == nullptr) unlink(log_file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
