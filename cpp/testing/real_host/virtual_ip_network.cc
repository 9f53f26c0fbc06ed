/*
 * Changes the network through the `ip` program and reads it back through getifaddrs. AddVethPair
 * runs one `ip` process after another and waits for each, so a step starts only when the one
 * before has succeeded. InterfaceHasAddress starts no process and keeps no state: each call takes
 * a fresh list from the system.
 */
#include "testing/real_host/virtual_ip_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "testing/process/cluster_process.h"

namespace norvane::testing {
namespace {

// Runs `ip` with `arguments`; false, with what failed in `why`, unless it exits with status 0.
bool RunIp(const std::vector<std::string>& arguments, std::string* why) {
  struct stat st;
  const std::string ip = stat("/usr/sbin/ip", &st) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::string command = ip;
  for (const std::string& argument : arguments) command += " " + argument;
  const pid_t pid = SpawnChild(ip, arguments, {}, -1, -1, false);
  if (pid < 0) {
    *why = command + ": cannot start: " + strerror(errno);
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated; otherwise the child's status would be
  // lost.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is a failure too. The message carries the raw wait status, in which exit
  // code 2 appears as 512.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = command + " failed (wait status " + std::to_string(status) + ")";
  return false;
}

}  // namespace

bool AddVethPair(const std::string& first, const std::string& second, std::string* why) {
  // The pair must exist before its ends can be brought up. If a later step fails, the pair is left
  // in place.
  return RunIp({"link", "add", first, "type", "veth", "peer", "name", second}, why) &&
         RunIp({"link", "set", first, "up"}, why) && RunIp({"link", "set", second, "up"}, why);
}

bool InterfaceHasAddress(const std::string& interface, const std::string& address) {
  in_addr wanted{};
  // Text that is not a dotted IPv4 address gives false, as does a failing getifaddrs.
  if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // An IPv4 entry is named by its address's label: the interface, or "<interface>:<suffix>".
    const std::string name = entry->ifa_name;
    // The colon belongs to the prefix: "veth0:nv" matches "veth0", but "veth01" does not.
    if (name != interface && name.rfind(interface + ":", 0) != 0) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // Both values are in network byte order, so they compare without conversion.
    found = ipv4->sin_addr.s_addr == wanted.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace norvane::testing
