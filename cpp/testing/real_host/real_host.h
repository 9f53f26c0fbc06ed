// The real NFS-Ganesha host (ganesha.nfsd as scripts/build-host builds it) with an rpcbind of its
// own, serving exports on loopback ports: for the end-to-end tests, scripts/run, soaks and
// benchmarks.
//
// RealHost writes the host's configuration (TCP only on loopback ports, no NLM or RQUOTA, no grace
// period unless asked, a private recovery directory, the plug-in directory, log lines that name
// their source file, and one EXPORT block per export), starts rpcbind and ganesha.nfsd in the foreground and waits, with a bound, for the
// host to say it serves. Stop ends the host first (SIGTERM, a bounded wait, then SIGKILL) and
// rpcbind after it; Kill ends it as a crash does.
//
// EnterPrivateNamespaces moves the process into a network and mount namespace of its own, so that
// its rpcbind and ports clash with no other NFS server of the machine; where the machine does not
// allow it the host runs in the machine's namespace on free loopback ports, with the machine's
// rpcbind when one runs.
//
// Thread-safety: one thread owns a RealHost. Start and Stop fork: call them while no other thread
// of the process holds a lock the child could need before its exec.

#ifndef NORVANE_TESTING_REAL_HOST_REAL_HOST_H_
#define NORVANE_TESTING_REAL_HOST_REAL_HOST_H_

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "testing/process/cluster_process.h"
#include "testing/real_host/system_bus.h"

namespace norvane::testing {

// Unshares the network and mount namespaces of the calling process, brings loopback up, makes
// every mount private and mounts a fresh tmpfs on /run (rpcbind's socket and the host's run-time
// files). REQUIRES: no thread has been started yet (a namespace belongs to the thread that
// unshares it, and its children). Returns false, with the reason in `why`, when the machine does
// not allow it; the process is then unchanged or only partly moved, and must not rely on /run.
bool EnterPrivateNamespaces(std::string* why);

// One EXPORT block.
struct RealHostExport {
  int export_id = 0;
  // The export's path as the FSAL sees it, and its place in the NFSv4 pseudo file system (also
  // the path NFSv3 clients mount).
  std::string path;
  std::string pseudo;
  // The FSAL block's items, one "Item = value;" per entry ("Name = MEM;" first).
  std::vector<std::string> fsal_items;
};

struct RealHostOptions {
  // The directory scripts/build-host prints.
  std::string host_dir;
  // Where the configuration, the log, the pid file and the recovery directory go (it exists).
  std::string run_dir;
  // Where the host looks for libfsal<name>.so; FSAL_MEM is found there too.
  std::string plugins_dir;
  std::vector<RealHostExport> exports;
  // Further configuration blocks, as text.
  std::string extra_config;
  // The NFSv4 lease in seconds (1 to 180); 0 keeps the host's default.
  int lease_seconds = 0;
  // The NFSv4 grace period after a start, in seconds, in which clients reclaim the state they held
  // before the host restarted; 0: none (the host lets clients reclaim nothing).
  int grace_seconds = 0;
  // Whether the process runs in namespaces of its own (EnterPrivateNamespaces succeeded): the
  // host binds every address there; otherwise it binds 127.0.0.1 only.
  bool private_namespace = false;
  // "NAME=value" entries added to the host's environment (LD_PRELOAD of a sanitizer runtime for a
  // module built with sanitizers, ...).
  std::vector<std::string> environment;
  // How long the host may go on starting without progress: without anything new in its log or
  // in one of `progress_logs` (such as the module's log, which grows while an export starts and
  // the host's log stays silent). A start that keeps logging is slow, not stuck: on a loaded
  // machine under ThreadSanitizer one export's start alone took half a minute.
  std::chrono::seconds start_stall_timeout{60};
  std::vector<std::string> progress_logs;
  std::chrono::seconds stop_timeout{60};
  // A system bus of the host's own (SystemBus, in `run_dir`), started before the host and ended
  // by Stop after it (a Kill leaves it running, as a machine's bus outlives a crashed host): for
  // the calls the module makes to the host's administration interface.
  bool system_bus = false;
};

class RealHost {
 public:
  explicit RealHost(RealHostOptions options);
  // Stop.
  ~RealHost();
  RealHost(const RealHost&) = delete;
  RealHost& operator=(const RealHost&) = delete;

  // Starts rpcbind (unless one already answers) and the host, and waits until the host logs
  // "NFS SERVER INITIALIZED". False, with the reason and the end of the host's log in `why`, when
  // it ends or stops making progress before (see `start_stall_timeout`); what was started is
  // stopped again. Start after Stop starts the same configuration again (the same ports).
  bool Start(std::string* why);

  // Ends the host (SIGTERM, then SIGKILL after the stop time-out), then the rpcbind and the
  // system bus it started. True when the host ended by itself with status 0; otherwise `why`
  // says how it ended.
  bool Stop(std::string* why = nullptr);
  // Ends the host with SIGKILL, as a crash does (it releases nothing), then the rpcbind it
  // started. True when the host was running and is gone.
  bool Kill();

  // Replaces the exports with `exports` as an administrator's reload does: writes the
  // configuration again and sends the running host SIGHUP, which has it add the new exports,
  // update the changed ones and remove those that are gone, then waits (at most `timeout`) until
  // it logs that it reread them. False, with the reason in `why`, otherwise. The next Start
  // starts with these exports.
  bool ReloadExports(std::vector<RealHostExport> exports, std::string* why,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

  // Reads the 64-bit counter `symbol` of the running host (a dynamic symbol of its library, such
  // as the count of open object descriptors "open_fd_count" that NFS-Ganesha 4.3 keeps); false
  // with the reason when the host is not running or has no such symbol.
  bool ReadCounter(const std::string& symbol, int64_t* value, std::string* why) const;
  bool running() const { return host_pid_ > 0; }
  // The NFSv4 lease of the next Start (RealHostOptions::lease_seconds).
  void set_lease_seconds(int seconds) { options_.lease_seconds = seconds; }
  // The pid of ganesha.nfsd while it runs (-1 otherwise).
  pid_t host_pid() const { return host_pid_; }
  int nfs_port() const { return nfs_port_; }
  int mount_port() const { return mount_port_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& log_path() const { return log_path_; }
  // What the host logged since the latest Start: its log is appended to by every start, and what
  // an earlier instance said tells nothing of the latest one.
  std::string InstanceLog() const;

  // "nfs://127.0.0.1<pseudo>?nfsport=<port>&mountport=<port>" for NFSv3, with "&version=4" for
  // NFSv4.
  std::string Url(const std::string& pseudo, int version) const;

  // The size of the host's log now: where the next line it logs begins.
  size_t LogSize() const;
  // The host's log lines at CRIT or MAJ level (FATAL too) that begin at byte `from` of the log or
  // later and before byte `to`, except the host's own complaints about the machine: its
  // system-bus component's when the machine has no system bus, and Debian 4.3's Kerberos
  // callback set-up's when the machine has no keytab.
  std::vector<std::string> SevereLogLines(size_t from = 0,
                                          size_t to = std::string::npos) const;

 private:
  std::string Config() const;
  // Ends the rpcbind that Start started, if any.
  void StopRpcbind();

  RealHostOptions options_;
  std::string config_path_;
  std::string log_path_;
  std::string pid_path_;
  int nfs_port_ = 0;
  int mount_port_ = 0;
  pid_t host_pid_ = -1;
  pid_t rpcbind_pid_ = -1;
  // The size of the log when the latest instance started.
  size_t log_start_ = 0;
  SystemBus bus_;
};

// Whether a line of the host's log is one that the module logged. The host's configuration has
// it name the source file of every line, and the module's files are its own.
bool IsModuleLogLine(const std::string& line);

// Whether a severe host log line is one that a file whose I/O fails with EIO gives, as a file
// whose lock list was lost or whose write-back the cluster refuses: the line NFS-Ganesha adds at
// CRIT when it answers a request NFS3ERR_IO or NFS4ERR_IO ("Error I/O error in nfs3_commit
// converted to NFS3ERR_IO but was set non-retryable"); those of the file's closes, whose
// write-back fails (the host's close before an unlink or at its cleanup); and those of an unlock
// whose write-back before it failed (IsFailedUnlockLine). (The module logs such failures of the
// cluster as warnings.)
bool IsLostLockIoLine(const std::string& line);

// Whether a severe host log line tells of an unlock that the module failed, at a LOCKU or when
// the host releases the locks of a closing file ("Unable to unlock FSAL", "Failed to unlock lock
// in a state"). The unlock of a lost lock gives none: it holds nothing any more, and takes effect.
bool IsFailedUnlockLine(const std::string& line);

// Stops `host` and tells on `out` how this instance ended; false (each fault on a line of its own
// with "unexpected") when the host did not end by itself with status 0 within its stop time-out
// (such as a shutdown that waits for a worker stuck in the module) or, with `module_loaded`, when
// this instance did not log that it unloaded the module. `what` names the stop in the lines.
bool StopAndCheckHost(RealHost* host, bool module_loaded, const std::string& what,
                      std::ostream& out);

// The major version of the host in `host_dir` (from its configured config.h); 0 when unknown.
int HostMajorVersion(const std::string& host_dir);

// A loopback TCP port that nothing listens on at the moment (0 when none can be had).
int FreeLoopbackPort();

// A counter or gauge of the module's status server on the loopback port `port` (read from its
// Prometheus text), -1 when it cannot be read.
int64_t ModuleCounter(int port, const std::string& metric);

// The text of a whole file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

// Links FSAL_MEM of the host in `host_dir` and, unless `module` is empty, the module into
// `plugins_dir` (created when missing), where the host looks for them. False, with the reason in
// `why`, when it cannot.
bool LinkHostModules(const std::string& host_dir, const std::string& module,
                     const std::string& plugins_dir, std::string* why);

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_REAL_HOST_H_
