// SystemBus: a D-Bus system bus of one real host's own (dbus-daemon), on which the host offers
// its administration interface ("org.ganesha.nfsd") and the module inside it reaches that
// interface, as it does when a gateway takes over a virtual IP and asks the host for its grace
// period. The machine has no system bus, and a host without one answers no such call (the module
// logs "NFS DBus: No connection to system bus").
//
// Start writes the bus's configuration into a directory (its socket "system_bus_socket" there,
// EXTERNAL authentication, the host's name and the calls to it and their replies allowed), starts
// dbus-daemon in the foreground and waits, with a bound, until it says it listens (it prints its
// address then). The host is started with EnvironmentEntry() in its environment. Stop ends the
// daemon with SIGTERM.
//
// Thread-safety: one thread owns a SystemBus. Start forks: call it while no other thread of the
// process holds a lock the child could need before its exec.

#ifndef NORVANE_TESTING_REAL_HOST_SYSTEM_BUS_H_
#define NORVANE_TESTING_REAL_HOST_SYSTEM_BUS_H_

#include <memory>
#include <string>

#include "testing/process/cluster_process.h"

namespace norvane::testing {

class SystemBus {
 public:
  SystemBus() = default;
  // Stop.
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // Starts the bus with its configuration, socket and output in `dir` (which exists); true at
  // once when it runs. False, with the reason in `why`, when dbus-daemon is missing, ends or does
  // not listen within 30 s (what was started is stopped again).
  bool Start(const std::string& dir, std::string* why);
  void Stop();
  bool running() const { return daemon_ != nullptr && daemon_->running(); }

  // The address the daemon printed: "unix:path=<dir>/system_bus_socket,guid=..." (empty before
  // the first Start).
  const std::string& address() const { return address_; }
  // "DBUS_SYSTEM_BUS_ADDRESS=<address>": where libdbus looks for the system bus.
  std::string EnvironmentEntry() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }

 private:
  std::unique_ptr<LineProcess> daemon_;
  std::string address_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_SYSTEM_BUS_H_
