#include "process/ha/virtual_ip_commands.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/base/process.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/util/exec.h"

namespace norvane {
namespace {

constexpr char kLabelSuffix[] = ":nv";
constexpr uint32_t kMaxIpv4PrefixLength = 32;
constexpr uint32_t kMaxIpv6PrefixLength = 128;
// fgets reads at most 255 characters at a time.
constexpr int kShellReadBufferBytes = 256;

std::string JoinArguments(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& argument : command) {
    if (!text.empty()) text += ' ';
    text += argument;
  }
  return text;
}

std::string OnOneLine(const std::string& text) {
  return ReplaceAll(text, "\n", "\\n");
}

// A refused value as it can be logged: a NUL inside would cut the log line.
std::string Printable(const std::string& value) {
  return ReplaceAll(value, std::string(1, '\0'), "\\0");
}

std::string AddressWithPrefix(const std::string& address, uint32_t prefix_length) {
  return address + "/" + std::to_string(prefix_length);
}

// The address family of `address` (AF_INET or AF_INET6), or AF_UNSPEC when it is neither. A text
// with a NUL inside is neither: the tools would see only its first part.
int AddressFamily(const std::string& address) {
  if (address.find('\0') != std::string::npos) return AF_UNSPEC;
  unsigned char parsed[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), parsed) == 1) return AF_INET;
  if (inet_pton(AF_INET6, address.c_str(), parsed) == 1) return AF_INET6;
  return AF_UNSPEC;
}

// Checks `address` and, when `prefix_length` is given, that it fits the address. Logs the value
// it refuses.
bool IsValidAddress(const std::string& address, const uint32_t* prefix_length) {
  const int family = AddressFamily(address);
  if (family == AF_UNSPEC) {
    LOG(ERROR) << "Refusing virtual IP address \"" << Printable(address)
               << "\": not an IPv4 or IPv6 address";
    return false;
  }
  const uint32_t max_prefix_length =
      family == AF_INET ? kMaxIpv4PrefixLength : kMaxIpv6PrefixLength;
  if (prefix_length != nullptr && *prefix_length > max_prefix_length) {
    LOG(ERROR) << "Refusing prefix length " << *prefix_length << " for virtual IP address "
               << address << ": at most " << max_prefix_length;
    return false;
  }
  return true;
}

// Checks that `interface` can carry a virtual IP: a name of 1 to 12 characters, an existing
// interface of the calling thread's network namespace, not a loopback interface. Logs the value
// it refuses.
bool IsValidInterface(const std::string& interface) {
  if (interface.empty() || interface.size() > kMaxVirtualIpInterfaceLength ||
      interface.find('\0') != std::string::npos) {
    LOG(ERROR) << "Refusing interface \"" << Printable(interface)
               << "\" for a virtual IP: its name must have 1 to " << kMaxVirtualIpInterfaceLength
               << " characters";
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    LOG(ERROR) << "Refusing interface \""
               << interface << "\" for a virtual IP: cannot look it up: " << ErrnoToString(errno);
    return false;
  }
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  memcpy(request.ifr_name, interface.data(), interface.size());
  const int result = ioctl(fd, SIOCGIFFLAGS, &request);
  const int ioctl_errno = errno;
  close(fd);
  if (result == -1) {
    if (ioctl_errno == ENODEV) {
      LOG(ERROR) << "Refusing interface \""
                 << interface << "\" for a virtual IP: no such interface";
    } else {
      LOG(ERROR) << "Refusing interface \""
                 << interface << "\" for a virtual IP: cannot look it up: "
                 << ErrnoToString(ioctl_errno);
    }
    return false;
  }
  if ((request.ifr_flags & IFF_LOOPBACK) != 0) {
    LOG(ERROR) << "Refusing interface \""
               << interface << "\" for a virtual IP: it is a loopback interface";
    return false;
  }
  return true;
}

}  // namespace

bool RunCommand(const std::vector<std::string>& command) {
  const auto [code, out, err] = ExecAndGetOutput(command, kVirtualIpCommandTimeoutS);
  if (code == 0) return true;
  LOG(ERROR) << "failed to run: \"" << JoinArguments(command) << "\". Return code: " << code
             << ". stdout: \"" << OnOneLine(out) << "\". stderr: \"" << OnOneLine(err) << "\"";
  return false;
}

std::vector<std::string> VirtualIpActivationCommand(const std::string& address,
                                                    uint32_t prefix_length,
                                                    const std::string& interface,
                                                    int64_t lease_period_ms) {
  return {kIpCommand,      "addr",
          "replace",       AddressWithPrefix(address, prefix_length),
          "dev",           interface,
          "label",         interface + kLabelSuffix,
          "valid_lft",     std::to_string(lease_period_ms / 1000),
          "preferred_lft", "0"};
}

std::vector<std::string> VirtualIpDeactivationCommand(const std::string& address,
                                                      uint32_t prefix_length,
                                                      const std::string& interface) {
  return {kIpCommand, "addr", "del", AddressWithPrefix(address, prefix_length), "dev", interface};
}

std::vector<std::string> VirtualIpAnnouncementCommand(const std::string& address,
                                                      const std::string& interface) {
  return {kArpingCommand, "-q", "-U", "-c", "3", "-I", interface, address};
}

std::string VirtualIpValuesError(const std::string& address, int64_t prefix_length,
                                 const std::string& interface) {
  const int family = AddressFamily(address);
  if (family == AF_UNSPEC) {
    return "\"" + Printable(address) + "\" is not an IPv4 or IPv6 address";
  }
  const int64_t max_prefix_length = family == AF_INET ? kMaxIpv4PrefixLength : kMaxIpv6PrefixLength;
  if (prefix_length < 0 || prefix_length > max_prefix_length) {
    return "prefix length " + std::to_string(prefix_length) + " does not fit " + address +
           " (0 to " + std::to_string(max_prefix_length) + ")";
  }
  if (interface.empty() || interface.size() > kMaxVirtualIpInterfaceLength ||
      interface.find('\0') != std::string::npos || interface.find('/') != std::string::npos) {
    return "interface \"" + Printable(interface) + "\" is not a name of 1 to " +
           std::to_string(kMaxVirtualIpInterfaceLength) + " characters";
  }
  return "";
}

bool ActivateVirtualIp(const std::string& address, uint32_t prefix_length,
                       const std::string& interface, int64_t lease_period_ms) {
  if (!IsValidAddress(address, &prefix_length) || !IsValidInterface(interface)) return false;
  return RunCommand(VirtualIpActivationCommand(address, prefix_length, interface, lease_period_ms));
}

bool DeactivateVirtualIp(const std::string& address, uint32_t prefix_length,
                         const std::string& interface) {
  if (!IsValidAddress(address, &prefix_length) || !IsValidInterface(interface)) return false;
  return RunCommand(VirtualIpDeactivationCommand(address, prefix_length, interface));
}

bool AnnounceVirtualIp(const std::string& address, const std::string& interface) {
  if (!IsValidAddress(address, nullptr) || !IsValidInterface(interface)) return false;
  return RunCommand(VirtualIpAnnouncementCommand(address, interface));
}

bool RunShellCommand(const std::string& command_line) {
  FILE* pipe = popen(command_line.c_str(), "r");
  if (pipe == nullptr) {
    LOG(ERROR) << "popen failed";
    return false;
  }
  char buffer[kShellReadBufferBytes];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
  }
  if (!feof(pipe)) {
    LOG(ERROR) << "popen read failed, error code " << ferror(pipe);
    pclose(pipe);
    return false;
  }
  const int status = pclose(pipe);
  if (status == 0) return true;
  LOG(ERROR) << "popen process failed, exit code " << WEXITSTATUS(status);
  return false;
}

}  // namespace norvane
