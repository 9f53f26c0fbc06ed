/*
 * Runs an NFS-Ganesha daemon as a child process for end-to-end tests, together with the rpcbind
 * and, on request, the system bus it needs. Start picks loopback ports, writes the configuration,
 * launches the helpers and then the daemon, and follows the daemon's log until it reports that it
 * is initialized. The log file is the main channel back: its size at start is kept as an offset,
 * so that later searches see the current instance's lines. Stop and Kill end the children and
 * reset the stored process ids, which Start, ReadCounter and ReloadExports consult first. Free
 * functions prepare the namespaces and plugin links and classify log lines.
 */
#include "testing/real_host/real_host.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace norvane::testing {

namespace {

// Start takes this text in the log as the sign that the host is up, so it has to match the host's
// own wording exactly.
constexpr char kInitialized[] = "NFS SERVER INITIALIZED";
// What the host logs once a reload (SIGHUP) has reread its exports.
constexpr char kExportsReread[] = "Reread exports complete";
// The port is fixed by convention and cannot be picked like the NFS and mount ports, so hosts in
// one network namespace share whichever rpcbind holds it.
constexpr int kRpcbindPort = 111;

// Reads errno when called, so call it straight after the failure, before another library call can
// overwrite the value.
std::string ErrnoText(const std::string& what) {
  return what + ": " + strerror(errno);
}

// The size of the file at `path`; 0 when there is none.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a port without a listener refuses at once, so the loops that poll this function do
  // not sit in connect.
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

}  // namespace

// Binding with port 0 lets the kernel choose an unused port, and getsockname tells which one it
// chose. The socket is closed before the return so that the host can bind the port itself. The
// result is 0 when a step fails.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Fetches the metrics page over a plain socket and returns the first sample whose name matches, or
// -1 when the connection fails or no sample matches. `metric` must not be empty: its first
// character, the leading '/', is dropped. For "/a/b" the accepted names are "a:b", "norvane_a_b"
// and "norvane_a_b_total".
int64_t ModuleCounter(int port, const std::string& metric) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request =
        "GET /prometheus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      for (;;) {
        pollfd poll_fd = {fd, POLLIN, 0};
        // The 30 seconds bound each wait for more data, not the whole transfer. On a timeout,
        // whatever has arrived so far is still searched.
        if (poll(&poll_fd, 1, 30000) <= 0) break;
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        response.append(chunk, static_cast<size_t>(n));
        // Stops an endless or runaway response at a little over 16 MiB.
        if (response.size() > (16u << 20)) break;
      }
    }
  }
  close(fd);
  // A sample line names the metric with '/' as ':' (or as '_' after "norvane_").
  std::string legacy = metric.substr(1);
  std::replace(legacy.begin(), legacy.end(), '/', ':');
  std::string idiomatic = "norvane_" + metric.substr(1);
  std::replace(idiomatic.begin(), idiomatic.end(), '/', '_');
  // Skips the HTTP headers. Without a blank line find gives npos, which min turns into the
  // response's length, so the search runs over an empty text instead of substr throwing.
  std::istringstream lines(response.substr(std::min(response.size(), response.find("\r\n\r\n"))));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t name_end = line.find_first_of(" {");
    const std::string name = line.substr(0, name_end);
    if (name != legacy && name != idiomatic && name != idiomatic + "_total") continue;
    const size_t labels_end = line.find('}');
    // The value follows the labels if there are some, otherwise the name. In `a:b{x="1"} 42`
    // reading starts after the '}', in `a:b 42` at the space. It is parsed as a double because
    // samples may be written as 1e+06, and the cast then drops any fraction.
    std::istringstream value(line.substr(labels_end == std::string::npos ? name_end : labels_end + 1));
    double number = -1;
    value >> number;
    return static_cast<int64_t>(number);
  }
  return -1;
}

namespace {

// SpawnChild with its standard output and error appended to the file `output`.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::string& output) {
  // Appending keeps the output of earlier starts in the same directory, so a file quoted in an
  // error may begin with an older run's lines.
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = SpawnChild(program, arguments, environment, -1, fd, true);
  if (fd >= 0) close(fd);
  return pid;
}

// How a wait status reads.
std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Sends `signal` to `pid`, waits for it up to `timeout`, then kills it. Returns its wait status,
// and whether it ended within the time in `in_time`.
int EndProcess(pid_t pid, int signal, std::chrono::seconds timeout, bool* in_time) {
  // After the signal the process is polled every 20 ms rather than waited for in a blocking call,
  // which could not honour the timeout.
  kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      *in_time = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *in_time = false;
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block. It reaps the child, which would otherwise
  // stay a zombie, and fetches the status to return.
  waitpid(pid, &status, 0);
  return status;
}

// Walks back until it has met count + 1 newlines, because the last line normally ends in one
// itself. For "a\nb\nc\n" and a count of 1 it passes the final newline, stops at the one after "b"
// and returns "\nc\n". A text with fewer lines is returned whole.
std::string LastLines(const std::string& text, int count) {
  size_t start = text.size();
  for (int lines = 0; start > 0 && lines <= count;) {
    --start;
    if (text[start] == '\n') ++lines;
  }
  return text.substr(start);
}

// The value of the dynamic symbol `name` in the ELF file `path` (0 when it has none).
uint64_t DynamicSymbolValue(const std::string& path, const std::string& name) {
  const std::string image = ReadWholeFile(path);
  if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0) return 0;
  Elf64_Ehdr header;
  memcpy(&header, image.data(), sizeof(header));
  // The offset is compared with the file size before the subtraction, which could otherwise wrap
  // around. Dividing the remaining bytes by the entry size, instead of multiplying the entry
  // count, keeps a large count from overflowing.
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff > image.size() ||
      (image.size() - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum) {
    return 0;
  }
  auto section = [&](size_t i) {
    // Headers and symbols are copied out with memcpy because their offsets in the file's bytes
    // need not be aligned for the structs.
    Elf64_Shdr s;
    memcpy(&s, image.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(s));
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    // sh_link of a dynamic symbol table is the index of the section with its names, so it has to
    // be a valid section index before it is used.
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header.e_shnum) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    if (symbols.sh_offset > image.size() || symbols.sh_size > image.size() - symbols.sh_offset ||
        strings.sh_offset > image.size() || strings.sh_size > image.size() - strings.sh_offset) {
      return 0;
    }
    for (size_t j = 0; j < symbols.sh_size / sizeof(Elf64_Sym); ++j) {
      Elf64_Sym symbol;
      memcpy(&symbol, image.data() + symbols.sh_offset + j * sizeof(Elf64_Sym), sizeof(symbol));
      // An undefined entry is an import: the file uses the symbol but another object defines it,
      // so its value is no address here.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size) continue;
      const char* text = image.data() + strings.sh_offset + symbol.st_name;
      if (strnlen(text, strings.sh_size - symbol.st_name) == name.size() && name == text) {
        return symbol.st_value;
      }
    }
  }
  return 0;
}

// The first of `candidates` (relative to `dir`) that exists; "" when none does.
std::string FirstExisting(const std::string& dir, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (Exists(dir + "/" + candidate)) return dir + "/" + candidate;
  }
  return "";
}

}  // namespace

// Reads the version from the header that the host's build generated. A missing file or definition
// gives 0, which Config treats like the newer hosts, as it singles out 4 alone.
int HostMajorVersion(const std::string& host_dir) {
  std::ifstream in(host_dir + "/build/include/config.h");
  const std::string prefix = "#define GANESHA_VERSION_MAJOR ";
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return atoi(line.c_str() + prefix.size());
  }
  return 0;
}

// Gives the calling thread, and the children it starts afterwards, a network and a mount namespace
// of their own. It needs the privilege to unshare and mount, and should run before other threads
// exist, since those would stay in the old namespaces. A failure halfway does not undo the steps
// already taken.
bool EnterPrivateNamespaces(std::string* why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = ErrnoText("unshare of the network and mount namespaces");
    return false;
  }
  // Mounts made here must not reach the machine's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = ErrnoText("making the mounts private");
    return false;
  }
  // An empty /run hides the machine's runtime files, so an rpcbind started here creates its own
  // there. It has to follow the switch to private mounts, or the tmpfs could spread to the
  // machine.
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    *why = ErrnoText("mounting a tmpfs on /run");
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = ErrnoText("socket");
    return false;
  }
  // A new network namespace starts with its loopback interface down, and then nothing could
  // connect to 127.0.0.1. The current flags are read first so that setting IFF_UP leaves the
  // others as they were.
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *why = ErrnoText("bringing loopback up");
  close(fd);
  return up;
}

// A file that cannot be opened reads as an empty string, which the log searches rely on before the
// host has created its log. Streaming until the end also suits files under /proc, whose reported
// size is 0.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The paths are built from options_, not from the parameter, which has been moved from by then.
// Members are initialized in the order of their declaration, so options_ has to stay declared
// ahead of the paths.
RealHost::RealHost(RealHostOptions options)
    : options_(std::move(options)),
      config_path_(options_.run_dir + "/ganesha.conf"),
      log_path_(options_.run_dir + "/ganesha.log"),
      pid_path_(options_.run_dir + "/ganesha.pid") {}

RealHost::~RealHost() {
  Stop();
}

// The ports are chosen by the first Start, so a URL made before that carries port 0.
std::string RealHost::Url(const std::string& pseudo, int version) const {
  std::string url = "nfs://127.0.0.1" + pseudo + "?nfsport=" + std::to_string(nfs_port_) +
                    "&mountport=" + std::to_string(mount_port_);
  if (version == 4) url += "&version=4";
  return url;
}

// Builds the whole configuration from the options and the chosen ports, so Start has to pick the
// ports first. ReloadExports calls it again, and everything but the export list then comes out the
// same as long as the other options and the host's build are unchanged.
std::string RealHost::Config() const {
  std::ostringstream config;
  config << "NFS_CORE_PARAM {\n"
         << "  NFS_Port = " << nfs_port_ << ";\n"
         << "  MNT_Port = " << mount_port_ << ";\n"
         << "  Protocols = 3, 4;\n"
         << "  Enable_NLM = false;\n"
         << "  Enable_RQUOTA = false;\n"
         << "  Enable_UDP = false;\n"
         << "  Plugins_Dir = \"" << options_.plugins_dir << "\";\n";
  // A container refuses PR_SET_IO_FLUSHER, which hosts from 5 on otherwise treat as fatal; 4.3
  // neither asks for it nor knows the item.
  const bool host_4 = HostMajorVersion(options_.host_dir) == 4;
  if (!host_4) config << "  allow_set_io_flusher_fail = true;\n";
  // A fresh namespace has loopback only; in the machine's, stay off its other addresses.
  if (!options_.private_namespace) config << "  Bind_addr = 127.0.0.1;\n";
  config << "}\n"
         << "NFSV4 {\n";
  if (options_.grace_seconds > 0) {
    config << "  Graceless = false;\n"
           << "  Grace_Period = " << options_.grace_seconds << ";\n";
  } else {
    config << "  Graceless = true;\n";
  }
  config << "  RecoveryRoot = \"" << options_.run_dir << "/recovery\";\n";
  // With 0 the item is left out and the host's own default lease applies.
  if (options_.lease_seconds > 0) {
    config << "  Lease_Lifetime = " << options_.lease_seconds << ";\n";
  }
  // Hosts from 5 on keep a lapsed client's state for later, and their reaper of such clients
  // can deadlock on itself when a blocked lock waits behind one's lock: the state goes at lease
  // end instead, as on 4.3 (which knows neither the feature nor the item).
  if (!host_4) config << "  Expired_Client_Threshold = 0;\n";
  config << "}\n";
  // Debian's 4.3 is built with Kerberos, which it would set up at start; the sessions use
  // AUTH_SYS only.
  if (host_4) config << "NFS_KRB5 {\n  Active_krb5 = false;\n}\n";
  // Each line names its source file, which tells the module's lines from the host's.
  config << "LOG {\n  Format {\n    FILE_NAME = true;\n    LINE_NUM = true;\n  }\n}\n";
  config << options_.extra_config;
  for (const RealHostExport& e : options_.exports) {
    config << "EXPORT {\n"
           << "  Export_Id = " << e.export_id << ";\n"
           << "  Path = \"" << e.path << "\";\n"
           << "  Pseudo = \"" << e.pseudo << "\";\n"
           << "  Access_Type = RW;\n"
           << "  Squash = No_Root_Squash;\n"
           << "  SecType = sys;\n"
           << "  Protocols = 3, 4;\n"
           << "  Transports = TCP;\n"
           << "  FSAL {\n";
    for (const std::string& item : e.fsal_items) config << "    " << item << "\n";
    config << "  }\n"
           << "}\n";
  }
  return config.str();
}

// Reads eight bytes straight from the running host's memory: /proc/<pid>/maps gives the load
// address of each object, the object's file gives the symbol's value, and their sum is the address
// to read. With a start of 0x7f0000000000 and a symbol value of 0x4a10 it reads at 0x7f0000004a10.
// The symbol must therefore be an exported 64-bit variable.
bool RealHost::ReadCounter(const std::string& symbol, int64_t* value, std::string* why) const {
  if (!running()) {
    *why = "the host is not running";
    return false;
  }
  // The object that defines the symbol is mapped from its start (offset 0) at its load address:
  // the host's libraries are position independent and linked at 0.
  const std::string proc = "/proc/" + std::to_string(host_pid_);
  std::istringstream maps(ReadWholeFile(proc + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0;
    unsigned long long offset = 0;
    char path[4096] = {0};
    // The starred fields are skipped and not counted, so 3 means start, offset and path were all
    // found. Anonymous mappings have no path and fall out here, as do later segments of the same
    // object, whose offset is not 0.
    if (sscanf(line.c_str(), "%llx-%*llx %*s %llx %*s %*s %4095s", &start, &offset, path) != 3 ||
        offset != 0 || path[0] != '/' || strstr(path, "ganesha") == nullptr) {
      continue;
    }
    const uint64_t address = DynamicSymbolValue(path, symbol);
    if (address == 0) continue;
    const int fd = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = ErrnoText("opening " + proc + "/mem");
      return false;
    }
    const ssize_t got = pread(fd, value, sizeof(*value), static_cast<off_t>(start + address));
    // close may change errno, so the value from pread is saved first. A short read sets no errno,
    // hence EIO for that case below.
    const int error = errno;
    close(fd);
    if (got != static_cast<ssize_t>(sizeof(*value))) {
      errno = got < 0 ? error : EIO;
      *why = ErrnoText("reading " + symbol + " of the host");
      return false;
    }
    return true;
  }
  *why = "the host has no " + symbol;
  return false;
}

// Returns true at once if the host already runs, and otherwise when the host has logged that it is
// initialized. On failure `why` holds the reason.
bool RealHost::Start(std::string* why) {
  if (running()) return true;
  const std::string build = options_.host_dir + "/build";
  const std::string daemon = FirstExisting(build, {"ganesha.nfsd", "MainNFSD/ganesha.nfsd"});
  if (daemon.empty()) {
    *why = "no ganesha.nfsd in " + build + " (run scripts/build-host)";
    return false;
  }
  // The ports are picked on the first start and kept, so clients can reach a restarted host at the
  // same address.
  if (nfs_port_ == 0) {
    nfs_port_ = FreeLoopbackPort();
    mount_port_ = FreeLoopbackPort();
    for (int tries = 0; tries < 10 && mount_port_ == nfs_port_; ++tries) {
      mount_port_ = FreeLoopbackPort();
    }
    // Ten tries that all gave the same port count as a failure; the 0 makes the next test report
    // it.
    if (mount_port_ == nfs_port_) mount_port_ = 0;
    if (nfs_port_ == 0 || mount_port_ == 0) {
      *why = ErrnoText("finding free loopback ports");
      return false;
    }
  }
  // The result is ignored because the directory may exist from an earlier start, and what that
  // left in it stays for the host to find. mkdir makes one level, so run_dir itself has to exist
  // already.
  mkdir((options_.run_dir + "/recovery").c_str(), 0700);
  {
    std::ofstream config(config_path_, std::ios::trunc);
    config << Config();
    if (!config) {
      *why = ErrnoText("writing " + config_path_);
      return false;
    }
  }

  // The host cannot start without rpcbind; a machine's own one serves as well.
  if (!Answers(kRpcbindPort)) {
    std::string rpcbind = FirstExisting("/usr/sbin", {"rpcbind"});
    if (rpcbind.empty()) rpcbind = FirstExisting("/sbin", {"rpcbind"});
    if (rpcbind.empty()) {
      *why = "rpcbind is not installed";
      return false;
    }
    mkdir("/run/rpcbind", 0755);
    // With -f rpcbind stays in the foreground, so the id kept here is that of the process to wait
    // for and signal, not of a parent that exits at once.
    rpcbind_pid_ = Spawn(rpcbind, {"-f", "-w"}, {}, options_.run_dir + "/rpcbind.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Answers(kRpcbindPort)) {
      int status = 0;
      if (waitpid(rpcbind_pid_, &status, WNOHANG) == rpcbind_pid_) {
        rpcbind_pid_ = -1;
        *why = "rpcbind ended (" + Describe(status) +
               "): " + ReadWholeFile(options_.run_dir + "/rpcbind.out");
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Stop();
        *why = "rpcbind does not answer on port 111";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A new log for every start, so that what it says belongs to this run of the host.
  const size_t log_start = ReadWholeFile(log_path_).size();
  // Text before this offset belongs to earlier instances. Without it the loop below would take an
  // old initialization message for the new host's.
  log_start_ = log_start;
  const std::string library_path =
      "LD_LIBRARY_PATH=" + build + "/MainNFSD:" + build + "/libntirpc/src" +
      (getenv("LD_LIBRARY_PATH") != nullptr ? std::string(":") + getenv("LD_LIBRARY_PATH")
                                            : std::string());
  std::vector<std::string> environment = {library_path};
  if (options_.system_bus) {
    if (!bus_.Start(options_.run_dir, why)) {
      Stop();
      return false;
    }
    environment.push_back(bus_.EnvironmentEntry());
  }
  environment.insert(environment.end(), options_.environment.begin(), options_.environment.end());
  // -F keeps the daemon in the foreground, so host_pid_ is the daemon itself and waitpid, SIGHUP
  // and SIGTERM reach it.
  host_pid_ = Spawn(daemon, {"-F", "-f", config_path_, "-L", log_path_, "-p", pid_path_},
                    environment, options_.run_dir + "/ganesha.out");
  auto last_progress = std::chrono::steady_clock::now();
  // Starting at -1 makes the first round count as progress even while the logs are empty.
  int64_t logged = -1;
  while (true) {
    const std::string log = ReadWholeFile(log_path_);
    if (log.find(kInitialized, log_start) != std::string::npos) return true;
    int64_t now_logged = static_cast<int64_t>(log.size());
    for (const std::string& path : options_.progress_logs) now_logged += FileSize(path);
    // The limit is on silence, not on the total start time: any change in the combined size of the
    // host's log and the progress logs restarts the clock. With a stall timeout of 60 s, a host
    // that logs a line every 50 s may take as long as it likes.
    if (now_logged != logged) {
      logged = now_logged;
      last_progress = std::chrono::steady_clock::now();
    }
    int status = 0;
    if (waitpid(host_pid_, &status, WNOHANG) == host_pid_) {
      // waitpid has already reaped the host, and its id may be reused. Clearing it first keeps
      // Stop from signalling another process, while Stop still ends rpcbind and the bus.
      host_pid_ = -1;
      Stop();
      *why = "ganesha.nfsd ended at start (" + Describe(status) + "); its log ends:\n" +
             LastLines(log.substr(std::min(log.size(), log_start)), 20) +
             ReadWholeFile(options_.run_dir + "/ganesha.out");
      return false;
    }
    if (std::chrono::steady_clock::now() > last_progress + options_.start_stall_timeout) {
      Stop();
      *why = "ganesha.nfsd did not log \"" + std::string(kInitialized) +
             "\" and logged nothing new for " +
             std::to_string(options_.start_stall_timeout.count()) + " s; its log ends:\n" +
             LastLines(log.substr(std::min(log.size(), log_start)), 20);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends the host first and its helpers afterwards, so that they are still there while it shuts
// down. True means the host exited with status 0 in time or was not running; rpcbind's ending does
// not affect the result. Calling it again is harmless, as each stored id is cleared once its
// process has ended.
bool RealHost::Stop(std::string* why) {
  bool clean = true;
  if (host_pid_ > 0) {
    bool in_time = false;
    const int status = EndProcess(host_pid_, SIGTERM, options_.stop_timeout, &in_time);
    host_pid_ = -1;
    clean = in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean && why != nullptr) {
      *why = in_time ? "ganesha.nfsd ended with " + Describe(status)
                     : "ganesha.nfsd did not end within " +
                           std::to_string(options_.stop_timeout.count()) + " s of SIGTERM";
    }
  }
  StopRpcbind();
  bus_.Stop();
  return clean;
}

void RealHost::StopRpcbind() {
  if (rpcbind_pid_ <= 0) return;
  bool in_time = false;
  EndProcess(rpcbind_pid_, SIGTERM, std::chrono::seconds(10), &in_time);
  rpcbind_pid_ = -1;
}

// Simulates a crash: SIGKILL gives the host no chance to shut down in order, so the next Start
// finds the recovery directory as it was at that moment. Returns whether there was a host to kill.
// log_start_ is untouched, so InstanceLog still shows the killed instance.
bool RealHost::Kill() {
  const bool was_running = host_pid_ > 0;
  if (was_running) {
    bool in_time = false;
    EndProcess(host_pid_, SIGKILL, std::chrono::seconds(30), &in_time);
    host_pid_ = -1;
  }
  StopRpcbind();
  return was_running;
}

std::string RealHost::InstanceLog() const {
  const std::string log = ReadWholeFile(log_path_);
  return log.substr(std::min(log.size(), log_start_));
}

// The log is searched after Stop because the module's unload message appears during the shutdown.
// Both checks run even if the first fails, so one call can report both problems.
bool StopAndCheckHost(RealHost* host, bool module_loaded, const std::string& what,
                      std::ostream& out) {
  std::string why;
  bool ok = host->Stop(&why);
  if (!ok) out << what << ": unexpected " << why << std::endl;
  if (module_loaded) {
    const bool unloaded = host->InstanceLog().find("FSAL Norvane unloaded") != std::string::npos;
    out << what << ", module unloaded by the host: "
        << (unloaded ? "ok" : "unexpected: not logged by this instance") << std::endl;
    ok = ok && unloaded;
  }
  return ok;
}

bool RealHost::ReloadExports(std::vector<RealHostExport> exports, std::string* why,
                             std::chrono::seconds timeout) {
  if (!running()) {
    *why = "the host is not running";
    return false;
  }
  // The new list replaces the old one for good: a later Start writes it too, even if this reload
  // fails.
  options_.exports = std::move(exports);
  {
    std::ofstream config(config_path_, std::ios::trunc);
    config << Config();
    if (!config) {
      *why = ErrnoText("writing " + config_path_);
      return false;
    }
  }
  // Taken before the signal is sent. Measured afterwards, the offset could lie past a message that
  // the host logged quickly, and the wait would run into its timeout.
  const size_t from = LogSize();
  if (kill(host_pid_, SIGHUP) != 0) {
    *why = ErrnoText("sending SIGHUP to the host");
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ReadWholeFile(log_path_).find(kExportsReread, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "the host did not log \"" + std::string(kExportsReread) + "\" within " +
         std::to_string(timeout.count()) + " s of SIGHUP; its log ends:\n" +
         LastLines(ReadWholeFile(log_path_).substr(std::min(from, LogSize())), 20);
  return false;
}

size_t RealHost::LogSize() const {
  struct stat status;
  return stat(log_path_.c_str(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
}

// Checks the bytes from `from` up to but not including `to`, both cut to the log's size, so a `to`
// beyond the end means the rest of the log and a reversed range gives no lines. Offsets taken with
// LogSize fit here.
std::vector<std::string> RealHost::SevereLogLines(size_t from, size_t to) const {
  std::vector<std::string> severe;
  const std::string text = ReadWholeFile(log_path_);
  const size_t begin = std::min(from, text.size());
  const size_t end = std::min(to, text.size());
  std::istringstream log(text.substr(begin, end > begin ? end - begin : 0));
  std::string line;
  while (std::getline(log, line)) {
    const bool bad = line.find(" :CRIT :") != std::string::npos ||
                     line.find(" :MAJ :") != std::string::npos ||
                     line.find(" :FATAL :") != std::string::npos;
    // The host's own complaints about the machine: no system bus, and (Debian's 4.3, built with
    // Kerberos, sets up its callback credentials at start) no Kerberos keytab.
    const bool machine = line.find(":DBUS :") != std::string::npos ||
                         line.find("gssd_refresh_krb5_machine_credential") != std::string::npos;
    if (bad && !machine) severe.push_back(line);
  }
  return severe;
}

// Looks at the source file field alone, so a host line whose message merely mentions the module's
// path does not count. In "...[main] /src/fsal/FSAL_NORVANE/a.cc:12 :fn :FSAL ..." the text
// searched is "/src/fsal/FSAL_NORVANE/a.cc:12".
bool IsModuleLogLine(const std::string& line) {
  // "...[<thread>] <file>:<line> :<function> :<component> :<level> :<message>".
  const size_t file = line.find("] ");
  if (file == std::string::npos) return false;
  const size_t end = line.find(" :", file);
  return line.substr(file + 2, end == std::string::npos ? end : end - file - 2)
             .find("fsal/FSAL_NORVANE/") != std::string::npos;
}

// Recognizes the host's messages for an I/O error in an NFS operation, a close or an unlock. Where
// a name varies in the middle of a message, the fixed text on both sides is required, so other
// errors from the same place do not match.
bool IsLostLockIoLine(const std::string& line) {
  const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
  return (has(" :NFS3 :CRIT :Error I/O error in nfs3_") && has(" converted to NFS3ERR_IO")) ||
         (has(" :NFS4 :CRIT :Error I/O error in nfs4_") && has(" converted to NFS4ERR_IO")) ||
         (has(" :CRIT :Error closing ") && has(" before unlink: I/O error")) ||
         has(" :CRIT :Error closing file in cleanup: I/O error") ||
         has(" :MAJ :Unable to unlock FSAL, error=STATE_IO_ERROR") ||
         has(" :CRIT :Failed to unlock lock in a state. This will be retried (status = "
             "STATE_IO_ERROR)");
}

// Matches a failed unlock whatever its status, unlike the function above, which asks for
// STATE_IO_ERROR; a line can satisfy both.
bool IsFailedUnlockLine(const std::string& line) {
  return line.find(" :STATE :MAJ :Unable to unlock FSAL") != std::string::npos ||
         line.find(" :STATE :CRIT :Failed to unlock lock in a state") != std::string::npos;
}

// Fills the plugins directory with links to the host's FSAL_MEM module and, unless `module` is
// empty, to the module under test. An existing directory is fine; if it cannot be created, the
// symlink calls report that.
bool LinkHostModules(const std::string& host_dir, const std::string& module,
                     const std::string& plugins_dir, std::string* why) {
  mkdir(plugins_dir.c_str(), 0755);
  // A link holds its target as given: a relative path would be read from the plugins directory,
  // not from where the caller named it, and the host would find no module there.
  const auto absolute = [why](const std::string& path, std::string* resolved) {
    char* full = realpath(path.c_str(), nullptr);
    if (full == nullptr) {
      *why = "cannot find the module " + path + ": " + strerror(errno);
      return false;
    }
    *resolved = full;
    free(full);
    return true;
  };
  std::string mem_module;
  std::string norvane_module;
  // Both paths are resolved before anything is removed, so a missing module leaves the previous
  // links in place.
  if (!absolute(host_dir + "/build/FSAL/FSAL_MEM/libfsalmem.so", &mem_module) ||
      (!module.empty() && !absolute(module, &norvane_module))) {
    return false;
  }
  // symlink fails on a name that exists, so old links go first; that they may be absent is no
  // error. The second is removed even when `module` is empty, or a run with FSAL_MEM alone would
  // still find the module linked earlier.
  unlink((plugins_dir + "/libfsalmem.so").c_str());
  unlink((plugins_dir + "/libfsalnorvane.so").c_str());
  if (symlink(mem_module.c_str(), (plugins_dir + "/libfsalmem.so").c_str()) != 0 ||
      (!module.empty() &&
       symlink(norvane_module.c_str(), (plugins_dir + "/libfsalnorvane.so").c_str()) != 0)) {
    *why = "cannot link the modules into " + plugins_dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norvane::testing
