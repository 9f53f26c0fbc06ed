// norvane-real-host: the gateway in the real NFS-Ganesha, end to end. In a network and mount
// namespace of its own where the machine allows it, it starts norvane-testcluster (a registry,
// a replicated volume "tenant/volume" and a 4+2 erasure-coded volume "tenant/coded" on six
// storage devices), then rpcbind and ganesha.nfsd with the module exporting both volumes and a
// FSAL_MEM export as control, and runs the real-client session on each export, one line per NFS
// operation. Then it writes a file to the 4+2 volume, restarts the host with one storage device
// stopped and reads the file back. At the end the host is stopped first, then the doubles; the
// host's log must hold no CRIT or MAJ line but those of its own system-bus component, and the
// host must have unloaded the module and ended cleanly. The last line is "session passed" or
// "session FAILED".
//
//   norvane-real-host --host-dir <dir> [--module <libfsalnorvane.so> --testcluster <program>]
//                     [--host-env NAME=value]... [--run-dir <dir>] [--no-namespace] [--no-wait]
//                     [--checks-only]
//
// Without --module only the FSAL_MEM export is served. Without --no-wait it stays up after the
// session, printing the NFS URLs and the status server's address, until SIGINT or SIGTERM; the
// log is judged up to the end of the session, since what the host logs after it is about the NFS
// clients that came meanwhile, and of those lines the module's severe ones are printed as such.
// --checks-only runs the NFSv4.1 checks and the restarts alone, without the sessions and the 4+2
// read-back.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/real_host/nfs4_checks.h"
#include "testing/real_host/nfs_session.h"
#include "testing/real_host/real_host.h"
#include "testing/process/cluster_process.h"

namespace {

using norvane::testing::NfsSessionResult;
using norvane::testing::NfsSessionTarget;
using norvane::testing::RealHost;
using norvane::testing::RealHostExport;
using norvane::testing::RealHostOptions;

constexpr char kUsage[] =
    "usage: norvane-real-host --host-dir <dir> [--module <libfsalnorvane.so> "
    "--testcluster <program>]\n"
    "                         [--host-env NAME=value]... [--run-dir <dir>] [--no-namespace] "
    "[--no-wait] [--checks-only]\n";
constexpr size_t kCodedFile = 8 << 20;
// The NFSv4 lease of the host that sees clients go away: short, so that their state ends soon.
constexpr int kShortLeaseSeconds = 10;
// FSAL_MEM keeps this much of every file (its largest Inode_Size).
constexpr size_t kMemInodeSize = 2 << 20;

void Add(NfsSessionResult* total, const NfsSessionResult& more) {
  total->passed += more.passed;
  total->unsupported += more.unsupported;
  total->failed += more.failed;
}

// A stream whose text goes to `out` a line at a time: each flush (std::endl) writes what was
// written since, under a lock that every such stream on `out` shares, so that lines of parts that
// run at once reach the output whole.
class LineStream : public std::ostream {
 public:
  LineStream(std::ostream* out, std::mutex* mutex) : std::ostream(&buffer_), buffer_(out, mutex) {}
  ~LineStream() override { flush(); }

 private:
  class Buffer : public std::stringbuf {
   public:
    Buffer(std::ostream* out, std::mutex* mutex) : out_(out), mutex_(mutex) {}

   protected:
    int sync() override {
      const std::string text = str();
      if (text.empty()) return 0;
      str("");
      std::lock_guard<std::mutex> lock(*mutex_);
      *out_ << text << std::flush;
      return 0;
    }

   private:
    std::ostream* const out_;
    std::mutex* const mutex_;
  };

  Buffer buffer_;
};

// Runs `parts` at once, each on a thread of its own with a LineStream on std::cout, and adds up
// their results. The parts use the host at once the way several NFS clients do; each works in
// files of its own.
void RunAtOnce(const std::vector<std::function<NfsSessionResult(std::ostream&)>>& parts,
               NfsSessionResult* total) {
  std::mutex output;
  std::vector<NfsSessionResult> results(parts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < parts.size(); ++i) {
    threads.emplace_back([&, i] {
      LineStream out(&std::cout, &output);
      results[i] = parts[i](out);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const NfsSessionResult& result : results) Add(total, result);
}

struct Arguments {
  std::string host_dir;
  std::string module;  // empty: the FSAL_MEM export alone
  std::string testcluster;
  std::string run_dir;
  std::vector<std::string> host_environment;
  bool private_namespace = true;
  bool wait = true;
  // Only the NFSv4.1 checks and the restarts, without the sessions and the 4+2 read-back.
  bool checks_only = false;
};

// False, with the reason and the usage printed, on an argument it does not know.
bool ParseArguments(int argc, char** argv, Arguments* arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--host-dir" && has_value) {
      arguments->host_dir = argv[++i];
    } else if (argument == "--module" && has_value) {
      arguments->module = argv[++i];
    } else if (argument == "--testcluster" && has_value) {
      arguments->testcluster = argv[++i];
    } else if (argument == "--run-dir" && has_value) {
      arguments->run_dir = argv[++i];
    } else if (argument == "--host-env" && has_value &&
               std::string(argv[i + 1]).find('=') != std::string::npos) {
      arguments->host_environment.push_back(argv[++i]);
    } else if (argument == "--no-namespace") {
      arguments->private_namespace = false;
    } else if (argument == "--no-wait") {
      arguments->wait = false;
    } else if (argument == "--checks-only") {
      arguments->checks_only = true;
    } else {
      std::cerr << "norvane-real-host: unknown or incomplete argument \"" << argument << "\"\n"
                << kUsage;
      return false;
    }
  }
  if (arguments->host_dir.empty() || arguments->module.empty() != arguments->testcluster.empty()) {
    std::cerr << kUsage;
    return false;
  }
  return true;
}

// Starts the service doubles and adds the module's exports of their two volumes to `options`;
// the client library's status server listens on `*status_port`. False, with the reason printed,
// when the doubles did not start.
bool StartDoubles(const Arguments& arguments, norvane::testing::TestClusterProcess* cluster,
                  RealHostOptions* options, int* status_port) {
  std::string why;
  if (!cluster->Start(arguments.testcluster,
                      {"--volume", "tenant/volume", "--volume", "tenant/coded",
                       "--erasure-coding", "4+2@coded", "--prefetch-file-names",
                       norvane::testing::kPrefetchedFileNames},
                      6, &why)) {
    std::cerr << "norvane-real-host: " << why << "\nsession FAILED" << std::endl;
    return false;
  }
  std::cout << "service doubles: registry " << cluster->registry()
            << ", volumes tenant/volume and tenant/coded (4+2)" << std::endl;
  // The status server on loopback; no time sync (the doubles run on this clock).
  const std::string& run_dir = arguments.run_dir;
  *status_port = norvane::testing::FreeLoopbackPort();
  std::ofstream(run_dir + "/nfs-adapter.cfg")
      << "http-bind-address = 127.0.0.1\nhttp-port = " << *status_port << "\nno-timesync\n";
  const std::vector<std::pair<std::string, int>> volumes = {{"volume", 2}, {"coded", 3}};
  for (const auto& [volume, id] : volumes) {
    options->exports.push_back(RealHostExport{
        id,
        "/" + volume,
        "/" + volume,
        {"Name = Norvane;", "volume_url = \"" + cluster->registry() + "/" + volume + "\";",
         "log_file = \"" + run_dir + "/norvane.log\";", "log_level = INFO;",
         "cfg = \"" + run_dir + "/nfs-adapter.cfg\";"}});
  }
  return true;
}

// The session's target for the export at `pseudo` of `host`.
NfsSessionTarget Target(const RealHost& host, const std::string& pseudo) {
  NfsSessionTarget target;
  target.name = pseudo.substr(1);
  target.pseudo = pseudo;
  target.nfs_port = host.nfs_port();
  target.mount_port = host.mount_port();
  if (pseudo == "/mem") {
    target.control = true;
    target.kept_bytes = kMemInodeSize;
  }
  return target;
}

// The 4+2 volume's data with one storage device stopped, read by a host started afresh (no
// cached data).
void ReadCodedWithDeviceStopped(RealHost* host, norvane::testing::TestClusterProcess* cluster,
                                NfsSessionResult* total) {
  Add(total, norvane::testing::WritePatternFile(Target(*host, "/coded"), "/ec-check", kCodedFile,
                                                7, std::cout));
  std::string why;
  if (!norvane::testing::StopAndCheckHost(host, true, "host stop before the device stop",
                                          std::cout)) {
    ++total->failed;
  }
  const std::string device = cluster->devices().front();
  const std::string stopped = cluster->Command("stop-storage " + device);
  std::cout << "storage device " << device << " stopped: " << stopped << std::endl;
  if (stopped.rfind("ok", 0) != 0) ++total->failed;
  if (!host->Start(&why)) {
    std::cout << "host restart: unexpected " << why << std::endl;
    ++total->failed;
  } else {
    Add(total, norvane::testing::VerifyPatternFile(Target(*host, "/coded"), "/ec-check",
                                                   kCodedFile, 7, std::cout));
  }
  std::cout << "storage device " << device
            << " started: " << cluster->Command("start-storage " + device) << std::endl;
}

// Prints where the exports and the status server are reached and waits for SIGINT or SIGTERM
// (blocked in `stop_signals`).
void ServeUntilStopped(const RealHost& host, const std::vector<std::string>& pseudos,
                       int status_port, bool private_namespace, const sigset_t& stop_signals) {
  for (const std::string& pseudo : pseudos) {
    std::cout << "NFS URL: " << host.Url(pseudo, 3) << "  (NFSv4: " << host.Url(pseudo, 4) << ")"
              << std::endl;
  }
  if (status_port > 0) {
    std::cout << "status server: http://127.0.0.1:" << status_port << "/" << std::endl;
  }
  if (private_namespace) {
    std::cout << "these addresses are in the network namespace of process " << getpid()
              << ": reach them with nsenter --net=/proc/" << getpid()
              << "/ns/net <command>, e.g. nfs-ls" << std::endl;
  }
  std::cout << "gateway up; Ctrl-C stops it" << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::cout << "stopping the host, then the service doubles" << std::endl;
}

// What NFSv4.1 clients see of the module's replicated volume and of the control export
// (Nfs4Checks), and the module's pre-opens of a sequence of files a reader opens in name order
// (its status server at `status_port`). `histories` receives the change values the checks saw,
// one per export.
void RunNfs4Checks(const RealHost& host, const std::vector<std::string>& pseudos, int status_port,
                   std::vector<norvane::testing::ChangeHistory>* histories,
                   NfsSessionResult* total) {
  histories->resize(pseudos.size());
  std::vector<std::function<NfsSessionResult(std::ostream&)>> parts;
  for (size_t i = 0; i < pseudos.size(); ++i) {
    parts.push_back([&, i](std::ostream& out) {
      const std::string& pseudo = pseudos[i];
      NfsSessionResult result =
          norvane::testing::RunNfs4Checks(Target(host, pseudo), &(*histories)[i], out);
      if (pseudo != "/mem") {
        Add(&result, norvane::testing::NamePrefetch(Target(host, pseudo), status_port, out));
      }
      return result;
    });
  }
  RunAtOnce(parts, total);
}

// After a restart of the host: the change values do not come back for other content; then the
// host is started again with a short lease for clients that go away with opens and locks, one of
// which holds its locks until the shutdown.
void RunRestartChecks(const Arguments& arguments, RealHost* host,
                      const std::vector<std::string>& pseudos, int status_port,
                      const std::vector<norvane::testing::ChangeHistory>& histories,
                      NfsSessionResult* total) {
  for (size_t i = 0; i < pseudos.size() && i < histories.size(); ++i) {
    Add(total, norvane::testing::ChangesAfterRestart(Target(*host, pseudos[i]), histories[i],
                                                     std::cout));
  }
  std::string why;
  if (!norvane::testing::StopAndCheckHost(host, !arguments.module.empty(),
                                          "host stop before the short lease", std::cout)) {
    ++total->failed;
  }
  host->set_lease_seconds(kShortLeaseSeconds);
  if (!host->Start(&why)) {
    std::cout << "host restart with a lease of " << kShortLeaseSeconds << " s: unexpected " << why
              << std::endl;
    ++total->failed;
    return;
  }
  // The exports' clients wait out their leases at once: the module's count of open files, which
  // the check of its export reads, does not count the control export's.
  std::vector<std::function<NfsSessionResult(std::ostream&)>> parts;
  for (const std::string& pseudo : pseudos) {
    parts.push_back([&](std::ostream& out) {
      return norvane::testing::ExpiredClients(
          Target(*host, pseudo), pseudo == "/mem" ? 0 : status_port, kShortLeaseSeconds, out);
    });
  }
  RunAtOnce(parts, total);
}

// Stops the host first (it releases the exports and unloads the module while the doubles still
// answer), then the doubles; counts a host that did not end cleanly, whose last instance did not
// unload the module, or that logged a severe line before `session_end` (a byte of its log) as
// failures. After `session_end` the gateway served whatever NFS clients came: the host's lines
// about their requests are not the session's, and the module's severe ones are told as such.
void StopAndCheck(const Arguments& arguments, RealHost* host,
                  norvane::testing::TestClusterProcess* cluster, size_t session_end,
                  NfsSessionResult* total) {
  if (!norvane::testing::StopAndCheckHost(host, !arguments.module.empty(), "ganesha.nfsd stop",
                                          std::cout)) {
    ++total->failed;
  }
  cluster->Stop();
  const std::vector<std::string> severe = host->SevereLogLines(0, session_end);
  for (const std::string& line : severe) std::cout << "host log: unexpected " << line << std::endl;
  total->failed += static_cast<int>(severe.size());
  if (session_end != std::string::npos) {
    for (const std::string& line : host->SevereLogLines(session_end)) {
      if (norvane::testing::IsModuleLogLine(line)) {
        std::cout << "host log after the session, a severe line of the module: " << line
                  << std::endl;
      }
    }
  }
  if (!arguments.module.empty()) {
    std::cout << "client library log: " << arguments.run_dir << "/norvane.log" << std::endl;
  }
  std::cout << "host log: " << host->log_path() << std::endl;
}

}  // namespace

// libnfs keeps the NFSv4 client name it is given after its context is destroyed; the session
// gives every context a name of its own. The NFSv4.0 client that goes away without closing its
// file (ExpiredClients) leaves libnfs's file handle behind on purpose.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:nfs4_set_client_name\nleak:libnfs.so\n";
}

int main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, &arguments)) return 2;

  // SIGINT and SIGTERM are taken by sigwait at the end, so that the host stops before the
  // doubles; the children unblock them again.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  if (arguments.private_namespace) {
    std::string why;
    arguments.private_namespace = norvane::testing::EnterPrivateNamespaces(&why);
    std::cout << (arguments.private_namespace
                      ? "namespaces: a private network and mount namespace"
                      : "namespaces: the machine's (" + why + "), free loopback ports")
              << std::endl;
  }
  if (arguments.run_dir.empty()) {
    char pattern[] = "/tmp/norvane-real-host.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::cerr << "norvane-real-host: mkdtemp: " << strerror(errno) << "\n";
      return 1;
    }
    arguments.run_dir = pattern;
  }
  const std::string plugins = arguments.run_dir + "/plugins";
  std::string why;
  if (!norvane::testing::LinkHostModules(arguments.host_dir, arguments.module, plugins, &why)) {
    std::cerr << "norvane-real-host: " << why << "\n";
    return 1;
  }

  RealHostOptions options;
  options.host_dir = arguments.host_dir;
  options.run_dir = arguments.run_dir;
  options.plugins_dir = plugins;
  options.private_namespace = arguments.private_namespace;
  options.environment = arguments.host_environment;
  // The module logs while an export starts; the host's own log is silent meanwhile.
  if (!arguments.module.empty()) options.progress_logs = {arguments.run_dir + "/norvane.log"};
  options.extra_config = "MEM {\n  Inode_Size = " + std::to_string(kMemInodeSize) + ";\n}\n";
  options.exports.push_back(RealHostExport{1, "/mem", "/mem", {"Name = MEM;"}});
  norvane::testing::TestClusterProcess cluster;
  int status_port = 0;
  if (!arguments.module.empty() && !StartDoubles(arguments, &cluster, &options, &status_port)) {
    return 1;
  }
  RealHost host(options);
  if (!host.Start(&why)) {
    std::cerr << "norvane-real-host: " << why << "\nsession FAILED" << std::endl;
    return 1;
  }
  std::cout << "ganesha.nfsd: NFS on 127.0.0.1:" << host.nfs_port()
            << ", MOUNT on 127.0.0.1:" << host.mount_port() << " (configuration "
            << host.config_path() << ", log " << host.log_path() << ")" << std::endl;
  // NFS-Ganesha 4.3 keeps one count of the open object descriptors of all its FSALs, which each
  // FSAL must keep balanced: after the session it is back where it started (6.5 has no such
  // count).
  int64_t fds_at_start = 0;
  const bool counts_fds = host.ReadCounter("open_fd_count", &fds_at_start, &why);

  NfsSessionResult total;
  std::vector<std::string> pseudos;
  if (!arguments.module.empty()) pseudos = {"/volume", "/coded"};
  pseudos.push_back("/mem");
  // The sessions of the exports run at once, each in directories of its own.
  if (!arguments.checks_only) {
    std::vector<std::function<NfsSessionResult(std::ostream&)>> sessions;
    for (const std::string& pseudo : pseudos) {
      sessions.push_back([&](std::ostream& out) {
        return norvane::testing::RunNfsSession(Target(host, pseudo), out);
      });
    }
    RunAtOnce(sessions, &total);
  }
  if (counts_fds) {
    int64_t fds = 0;
    if (!host.ReadCounter("open_fd_count", &fds, &why)) {
      std::cout << "host's open descriptor count: unexpected " << why << std::endl;
      ++total.failed;
    } else {
      std::cout << "host's open descriptor count after the session: " << fds << ", at start "
                << fds_at_start << ": " << (fds == fds_at_start ? "ok" : "unexpected") << std::endl;
      if (fds != fds_at_start) ++total.failed;
    }
  }
  std::vector<std::string> checked = {"/mem"};
  if (!arguments.module.empty()) checked.insert(checked.begin(), "/volume");
  std::vector<norvane::testing::ChangeHistory> histories;
  RunNfs4Checks(host, checked, status_port, &histories, &total);
  if (!arguments.module.empty() && !arguments.checks_only) {
    // The host is started afresh here, with a storage device stopped and started again.
    ReadCodedWithDeviceStopped(&host, &cluster, &total);
  } else {
    std::string why;
    if (!norvane::testing::StopAndCheckHost(&host, !arguments.module.empty(), "host stop",
                                            std::cout)) {
      ++total.failed;
    }
    if (!host.Start(&why)) {
      std::cout << "host restart: unexpected " << why << std::endl;
      ++total.failed;
    }
  }
  if (host.running()) RunRestartChecks(arguments, &host, checked, status_port, histories, &total);

  std::cout << "session: " << total.passed << " ok, " << total.unsupported
            << " not supported by the control export, " << total.failed << " failed" << std::endl;
  size_t session_end = std::string::npos;
  if (arguments.wait && total.failed == 0 && host.running()) {
    session_end = host.LogSize();
    ServeUntilStopped(host, pseudos, status_port, arguments.private_namespace, stop_signals);
  }
  StopAndCheck(arguments, &host, &cluster, session_end, &total);
  std::cout << (total.failed == 0 ? "session passed" : "session FAILED") << std::endl;
  return total.failed == 0 ? 0 : 1;
}
