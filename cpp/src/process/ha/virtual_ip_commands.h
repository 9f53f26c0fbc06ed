// The gateway's only ways of changing the host's network configuration: the `ip` and `arping`
// tools, started without a shell from fixed argument vectors, put a virtual IP address on an
// interface (or refresh its lifetime), take it away and announce it to the link; and the
// administrator's command line, run through the system shell.
//
// The address commands check their values before any child starts: the address must be an IPv4
// or IPv6 address, the prefix length fit it, and the interface exist in the caller's network
// namespace, not be a loopback interface and have 1 to 12 characters (the kernel's 15-character
// label must hold "<interface>:nv"). A refused value gives false and one Error line naming it.
//
// No operation keeps state or throws; every one returns true only when its child ran and exited
// with status 0.
//
// Thread-safety: any operation may be called from any thread, also at the same time. Each call
// blocks its thread until the child has ended: at most about 10 seconds for `ip` and `arping`,
// without limit for RunShellCommand.

#ifndef NORVANE_PROCESS_HA_VIRTUAL_IP_COMMANDS_H_
#define NORVANE_PROCESS_HA_VIRTUAL_IP_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

// The programs, found through the search path when they start.
inline constexpr char kIpCommand[] = "ip";
inline constexpr char kArpingCommand[] = "arping";

// How long `ip` and `arping` may run, in seconds.
inline constexpr int64_t kVirtualIpCommandTimeoutS = 10;

// The longest interface name that leaves room for ":nv" in a label of at most 15 characters.
inline constexpr size_t kMaxVirtualIpInterfaceLength = 12;

// Runs `command` (program name first, not empty) with its outputs captured and a limit of
// kVirtualIpCommandTimeoutS. True when it exited with 0. Otherwise one Error line:
//   failed to run: "<arguments joined by blanks>". Return code: <code>. stdout: "<out>".
//   stderr: "<err>"
// (on one line: newlines of the outputs appear as backslash and n) and false. A time-out gives
// code 110 with empty outputs; a failure to start or watch the child its errno.
bool RunCommand(const std::vector<std::string>& command);

// The argument vectors of the three address commands, exactly as they are run:
//   ip addr replace <address>/<prefix> dev <interface> label <interface>:nv
//      valid_lft <lease_period_ms / 1000, truncated> preferred_lft 0
//   ip addr del <address>/<prefix> dev <interface>
//   arping -q -U -c 3 -I <interface> <address>
std::vector<std::string> VirtualIpActivationCommand(const std::string& address,
                                                    uint32_t prefix_length,
                                                    const std::string& interface,
                                                    int64_t lease_period_ms);
std::vector<std::string> VirtualIpDeactivationCommand(const std::string& address,
                                                      uint32_t prefix_length,
                                                      const std::string& interface);
std::vector<std::string> VirtualIpAnnouncementCommand(const std::string& address,
                                                      const std::string& interface);

// Why `address`, `prefix_length` and `interface` cannot make a virtual IP, or "" when they can as
// far as their form goes: an IPv4 or IPv6 address, a prefix length from 0 to 32 (IPv4) or 128
// (IPv6), an interface name of 1 to kMaxVirtualIpInterfaceLength characters without NUL or "/".
// Whether the interface exists is left to the commands, which look it up when they run. Logs
// nothing; for values from outside (the registry's lease stream, the export configuration).
std::string VirtualIpValuesError(const std::string& address, int64_t prefix_length,
                                 const std::string& interface);

// Adds `address`/`prefix_length` to `interface` or, when it is there, updates it, with a valid
// lifetime of one lease period (whole seconds) and a preferred lifetime of 0; the same call
// serves first activation and renewal.
bool ActivateVirtualIp(const std::string& address, uint32_t prefix_length,
                       const std::string& interface, int64_t lease_period_ms);

// Removes `address`/`prefix_length` from `interface`.
bool DeactivateVirtualIp(const std::string& address, uint32_t prefix_length,
                         const std::string& interface);

// Sends three unsolicited (gratuitous) ARP packets for `address` on `interface`.
bool AnnounceVirtualIp(const std::string& address, const std::string& interface);

// Runs `command_line` through the system shell (popen), reads and drops its standard output,
// and returns true when it exited with status 0. Failures log one Error line: "popen failed",
// "popen process failed, exit code <status>" or "popen read failed, error code <ferror>". The
// child is always waited for.
bool RunShellCommand(const std::string& command_line);

}  // namespace norvane

#endif  // NORVANE_PROCESS_HA_VIRTUAL_IP_COMMANDS_H_
