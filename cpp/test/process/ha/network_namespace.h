// A network namespace of the test's own for the address commands: the calling thread leaves the
// host's namespace for a new one (unshare(CLONE_NEWNET)) with loopback up and a veth pair ve0 and
// ve1, both up. Children that the thread starts (`ip`, `arping`) run inside it, so no address
// ever reaches the host's interfaces. The destructor returns the thread to its old namespace;
// the kernel removes the new one with its interfaces once nothing uses it.
//
// Needs CAP_SYS_ADMIN (root, as in CI); Enter() names what is missing so that the test can skip.
// Only the entering thread is inside: commands must be run from it.

#ifndef NORVANE_TEST_HA_NETWORK_NAMESPACE_H_
#define NORVANE_TEST_HA_NETWORK_NAMESPACE_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/util/exec.h"

namespace norvane::testing {

class TestNetworkNamespace {
 public:
  TestNetworkNamespace() = default;
  ~TestNetworkNamespace() {
    if (original_fd_ == -1) return;
    if (entered_ && setns(original_fd_, CLONE_NEWNET) != 0) {
      // Staying inside would let later tests of this thread change the test namespace only,
      // never the host's; still, say so.
      fprintf(stderr, "could not return to the original network namespace: %s\n", strerror(errno));
    }
    close(original_fd_);
  }
  TestNetworkNamespace(const TestNetworkNamespace&) = delete;
  TestNetworkNamespace& operator=(const TestNetworkNamespace&) = delete;

  // Enters the new namespace and sets it up. Empty on success, else why it could not (nothing
  // of the host has been changed then either).
  std::string Enter() {
    original_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_fd_ == -1)
      return std::string("cannot open the network namespace: ") + strerror(errno);
    struct stat original;
    if (fstat(original_fd_, &original) != 0) return "cannot stat the network namespace";
    if (unshare(CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET) failed (needs CAP_SYS_ADMIN): ") + strerror(errno);
    }
    entered_ = true;
    struct stat current;
    if (stat("/proc/thread-self/ns/net", &current) != 0 || current.st_ino == original.st_ino) {
      return "the thread did not move to a new network namespace";
    }
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "ve0", "type", "veth", "peer", "name", "ve1"},
             {"ip", "link", "set", "ve0", "up"},
             {"ip", "link", "set", "ve1", "up"}}) {
      if (std::string failure = Run(command); !failure.empty()) return failure;
    }
    return "";
  }

  // Runs `command` inside the namespace; empty when it exited with 0, else its command and
  // outputs.
  std::string Run(const std::vector<std::string>& command) const {
    const auto [code, out, err] = ExecAndGetOutput(command, 10);
    if (code == 0) return "";
    std::string text;
    for (const std::string& part : command) text += part + " ";
    return text + "exited with " + std::to_string(code) + ": " + out + err;
  }

  // The lines of `ip -o addr show` inside the namespace.
  std::string Addresses() const {
    const auto [code, out, err] = ExecAndGetOutput({"ip", "-o", "addr", "show"}, 10);
    return out;
  }

 private:
  int original_fd_ = -1;
  bool entered_ = false;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_HA_NETWORK_NAMESPACE_H_
