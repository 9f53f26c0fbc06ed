// The network a test of virtual IPs builds in its private network namespace
// (EnterPrivateNamespaces): a veth pair, whose ends stand for the network interfaces of two
// gateways (the module puts a virtual IP on no loopback interface, and the kernel here has no
// dummy links), and a look at which interface holds an address. Nothing of it reaches the
// machine's own network.
//
// Thread-safety: AddVethPair forks (call it while no other thread holds a lock the child could
// need before its exec); InterfaceHasAddress may be called from any thread.

#ifndef NORVANE_TESTING_REAL_HOST_VIRTUAL_IP_NETWORK_H_
#define NORVANE_TESTING_REAL_HOST_VIRTUAL_IP_NETWORK_H_

#include <string>

namespace norvane::testing {

// Adds the veth pair `first` and `second` (interface names of at most 15 characters) and brings
// both ends up. False, with the reason in `why`, when `ip` cannot.
bool AddVethPair(const std::string& first, const std::string& second, std::string* why);

// Whether the IPv4 address `address` is on `interface` now (under any label of the interface,
// such as the "<interface>:nv" the module gives its virtual IPs).
bool InterfaceHasAddress(const std::string& interface, const std::string& address);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_VIRTUAL_IP_NETWORK_H_
