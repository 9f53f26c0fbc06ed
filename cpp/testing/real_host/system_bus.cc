/*
 * Runs dbus-daemon as a child process on a configuration generated for one directory. Start writes
 * the configuration, clears the old socket, launches the daemon and takes the first line it prints
 * as the bus's address. Each failure after the launch drops the process object again, so running()
 * is false whenever Start has returned false. Stop may be called at any time, also twice or before
 * Start.
 */
#include "testing/real_host/system_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace norvane::testing {
namespace {

constexpr char kDaemon[] = "/usr/bin/dbus-daemon";

// The bus's configuration: a system bus on the socket `socket_path`, for connections of the user
// the daemon runs as (the host's), which may own the host's name, call it and the bus, and
// receive the answers and signals.
std::string BusConfig(const std::string& socket_path) {
  // The user rule takes the numeric id of the calling process: for uid 1000 it allows user "1000".
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         socket_path +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"" +
         std::to_string(getuid()) +
         "\"/>\n"
         "    <allow own=\"org.ganesha.nfsd\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
         "    <allow send_destination=\"org.ganesha.nfsd\"/>\n"
         "    <allow send_type=\"method_return\"/>\n"
         "    <allow send_type=\"error\"/>\n"
         "    <allow send_type=\"signal\"/>\n"
         "    <allow receive_type=\"method_call\"/>\n"
         "    <allow receive_type=\"method_return\"/>\n"
         "    <allow receive_type=\"error\"/>\n"
         "    <allow receive_type=\"signal\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

SystemBus::~SystemBus() {
  Stop();
}

bool SystemBus::Start(const std::string& dir, std::string* why) {
  if (running()) return true;
  struct stat st;
  if (stat(kDaemon, &st) != 0) {
    *why = std::string(kDaemon) + " is not installed";
    return false;
  }
  const std::string socket_path = dir + "/system_bus_socket";
  const std::string config_path = dir + "/system_bus.conf";
  {
    // The block closes the stream at its end, so the text is flushed to the file before the daemon
    // opens it.
    std::ofstream config(config_path, std::ios::trunc);
    config << BusConfig(socket_path);
    if (!config) {
      *why = "cannot write " + config_path;
      return false;
    }
  }
  // An earlier bus may have left its socket file in this directory. On a first start there is
  // none, so the result is ignored.
  unlink(socket_path.c_str());
  daemon_ = std::make_unique<LineProcess>();
  // With --nofork the launched process is the bus itself, so stopping the child stops the bus. The
  // address goes to descriptor 1, the output that ReadLine reads below.
  if (!daemon_->Launch(kDaemon,
                       {"--config-file=" + config_path, "--nofork", "--nopidfile", "--nosyslog",
                        "--print-address=1"},
                       {}, why)) {
    daemon_.reset();
    return false;
  }
  // The daemon prints its address once it listens.
  std::string line;
  // An empty line counts as a failure too, since it would leave the host without an address to
  // connect to.
  if (!daemon_->ReadLine(&line, std::chrono::seconds(30)) || line.empty()) {
    Stop();
    *why = "dbus-daemon did not say it listens on " + socket_path;
    return false;
  }
  address_ = line;
  return true;
}

// address_ keeps its last value, so EnvironmentEntry() still names the old socket after a stop.
void SystemBus::Stop() {
  if (daemon_ != nullptr) daemon_->Stop();
  daemon_.reset();
}

}  // namespace norvane::testing
