// A private system bus for the grace call: a dbus-daemon of the test's own, listening on a socket
// in a temporary directory with a configuration that lets anyone own "org.ganesha.nfsd", and a
// responder that owns that name on its own connection and answers the method "grace" of
// "org.ganesha.nfsd.admin" as the test asks, recording every argument it receives.
//
// PrivateSystemBus::Start points DBUS_SYSTEM_BUS_ADDRESS at the daemon. libdbus reads that
// variable once per process: start one bus per test program (a suite-level fixture) and stop it
// at the end; StopDaemon and StartAgain restart the daemon on the same socket.

#ifndef NORVANE_TEST_HA_PRIVATE_SYSTEM_BUS_H_
#define NORVANE_TEST_HA_PRIVATE_SYSTEM_BUS_H_

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::testing {

// The dbus-daemon child process.
class PrivateSystemBus {
 public:
  PrivateSystemBus() = default;
  ~PrivateSystemBus() { Stop(); }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // Starts the daemon and sets DBUS_SYSTEM_BUS_ADDRESS to it. Empty on success, else why not.
  std::string Start() {
    char pattern[] = "/tmp/norvane_ha_bus.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string("mkdtemp: ") + strerror(errno);
    directory_ = pattern;
    std::ofstream(ConfigPath())
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>norvane_test</type>\n"
           "  <listen>unix:path="
        << SocketPath()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"org.ganesha.nfsd\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    const std::string failure = Launch();
    if (!failure.empty()) return failure;
    // Without the daemon's guid, as a system's own bus address: a daemon started again on the
    // socket has another guid, and libdbus keeps the address it read first.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + SocketPath()).c_str(), 1);
    return "";
  }

  // Ends the daemon, as a restart of the system bus does; every connection to it is lost. The
  // socket's directory stays for StartAgain.
  void StopDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!directory_.empty()) unlink(SocketPath().c_str());
  }

  // Starts the daemon again on the same socket (libdbus keeps the address it read first). Empty
  // on success, else why not.
  std::string StartAgain() {
    StopDaemon();
    const std::string before = address_;
    const std::string failure = Launch();
    if (!failure.empty()) return failure;
    if (address_.rfind("unix:path=" + SocketPath(), 0) != 0) {
      return "the bus came back at " + address_ + ", not at " + before;
    }
    return "";
  }

  void Stop() {
    StopDaemon();
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
      directory_.clear();
    }
  }

  const std::string& address() const { return address_; }
  const std::string& directory() const { return directory_; }

 private:
  std::string ConfigPath() const { return directory_ + "/bus.conf"; }
  std::string SocketPath() const { return directory_ + "/system_bus_socket"; }

  // Runs the daemon on the configuration and reads the address it prints once it listens.
  std::string Launch() {
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
    const std::string config_option = "--config-file=" + ConfigPath();
    pid_ = fork();
    if (pid_ == 0) {
      // A test program that dies leaves no daemon behind (holding the test runner's output).
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(address_pipe[1], STDOUT_FILENO);
      execlp("dbus-daemon", "dbus-daemon", config_option.c_str(), "--nofork", "--nopidfile",
             "--print-address", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(address_pipe[1]);
    if (pid_ == -1) {
      close(address_pipe[0]);
      return std::string("fork: ") + strerror(errno);
    }
    std::string line;
    char c;
    while (read(address_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    close(address_pipe[0]);
    if (line.empty()) return "dbus-daemon did not start (is it installed?)";
    address_ = line;
    return "";
  }

  pid_t pid_ = -1;
  std::string directory_;
  std::string address_;
};

// Owns "org.ganesha.nfsd" on a private connection of its own and answers "grace" on a thread of
// its own. Safe to configure and read from any thread.
class GraceResponder {
 public:
  enum class Answer {
    kTrue,        // (true, "ok")
    kFalse,       // (false, "not now")
    kWrongTypes,  // (string "ok", uint32 1) in place of (boolean, string)
    kSilent,      // no reply at all
  };

  GraceResponder() = default;
  ~GraceResponder() { Stop(); }
  GraceResponder(const GraceResponder&) = delete;
  GraceResponder& operator=(const GraceResponder&) = delete;

  // Connects to `address` and owns the name. Empty on success, else why not.
  std::string Start(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ != nullptr) {
      dbus_connection_set_exit_on_disconnect(connection_, FALSE);
      if (dbus_bus_register(connection_, &error)) {
        const int owner = dbus_bus_request_name(connection_, "org.ganesha.nfsd",
                                                DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        if (owner != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && !dbus_error_is_set(&error)) {
          dbus_set_error(&error, DBUS_ERROR_FAILED, "name not owned");
        }
      }
    }
    if (dbus_error_is_set(&error)) {
      std::string failure = std::string("responder: ") + error.message;
      dbus_error_free(&error);
      return failure;
    }
    running_ = true;
    thread_ = std::thread([this] { Serve(); });
    return "";
  }

  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
  }

  void set_answer(Answer answer) { answer_ = answer; }

  // The arguments received so far; clears them.
  std::vector<std::string> TakeArguments() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> arguments;
    arguments.swap(arguments_);
    return arguments;
  }

 private:
  void Serve() {
    while (running_) {
      dbus_connection_read_write(connection_, 20);
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        if (dbus_message_is_method_call(message, "org.ganesha.nfsd.admin", "grace")) {
          Reply(message);
        }
        dbus_message_unref(message);
      }
    }
  }

  void Reply(DBusMessage* call) {
    const char* argument = "";
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
      argument = "<not one string>";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arguments_.push_back(argument);
    }
    const enum Answer answer = answer_;
    if (answer == Answer::kSilent) return;
    DBusMessage* reply = dbus_message_new_method_return(call);
    if (answer == Answer::kWrongTypes) {
      const char* text = "ok";
      dbus_uint32_t number = 1;
      dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32, &number,
                               DBUS_TYPE_INVALID);
    } else {
      dbus_bool_t success = answer == Answer::kTrue ? TRUE : FALSE;
      const char* text = answer == Answer::kTrue ? "ok" : "not now";
      dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &success, DBUS_TYPE_STRING, &text,
                               DBUS_TYPE_INVALID);
    }
    dbus_connection_send(connection_, reply, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(reply);
  }

  DBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<enum Answer> answer_{Answer::kTrue};
  std::mutex mutex_;
  std::vector<std::string> arguments_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_HA_PRIVATE_SYSTEM_BUS_H_
