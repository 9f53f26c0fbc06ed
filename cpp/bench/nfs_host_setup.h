// What the benchmarks through the real NFS-Ganesha host share: their common flags, the
// namespaces, a run directory with the host's modules linked into it, norvane-testcluster (a child
// process) with the benchmark's volumes, ganesha.nfsd exporting each volume through the module
// (and any other export the benchmark adds, such as FSAL_MEM), one libnfs NFSv3 mount with one
// file open, and runs of asynchronous READs or WRITEs in flight on such a mount.
//
// Thread-safety: an NfsHostSetup is used by the benchmark's main thread; an NfsMount and an
// NfsRun by one thread at a time.

#ifndef NORVANE_BENCH_NFS_HOST_SETUP_H_
#define NORVANE_BENCH_NFS_HOST_SETUP_H_

#include <poll.h>
#include <stdlib.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "median.h"
#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/real_host.h"

namespace norvane::bench {

// The flags every benchmark through the real host takes:
//   --seconds=<s>    the length of each run (1)
//   --file_mib=<n>   the size of the file in MiB (the benchmark's default, at least 4)
//   --rounds=<n>     interleaved rounds (3)
//   --no-namespace   run the host in the machine's network namespace on free loopback ports
//   --only=<text>    run only the cases whose name holds the text
struct NfsHostFlags {
  double seconds = 1;
  uint64_t file_mib = 0;
  int rounds = 3;
  bool private_namespace = true;
  std::string only;
};

// Takes one flag of the benchmark's own: true when it took `argument`; false leaves it unknown,
// or, with `*refusal` set, refused for that reason.
using OwnFlagParser = std::function<bool(const std::string& argument, std::string* refusal)>;

// Parses `argv` into `flags`, handing every other argument to `own` (may be empty). Google
// Benchmark's own flags ("--benchmark_..."), which scripts/bench passes, are skipped. False, with
// the reason on stderr after `program`'s name, on an unknown or refused flag.
inline bool ParseNfsHostFlags(const char* program, int argc, char** argv, NfsHostFlags* flags,
                              const OwnFlagParser& own) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    std::string refusal;
    if (argument.rfind("--benchmark_", 0) == 0) continue;
    if (argument.rfind("--seconds=", 0) == 0) {
      flags->seconds = std::max(0.05, std::atof(argument.c_str() + 10));
    } else if (argument.rfind("--file_mib=", 0) == 0) {
      flags->file_mib = std::max<uint64_t>(4, std::strtoull(argument.c_str() + 11, nullptr, 10));
    } else if (argument.rfind("--rounds=", 0) == 0) {
      flags->rounds = std::max(1, std::atoi(argument.c_str() + 9));
    } else if (argument.rfind("--only=", 0) == 0) {
      flags->only = argument.substr(7);
    } else if (argument == "--no-namespace") {
      flags->private_namespace = false;
    } else if (!own || !own(argument, &refusal)) {
      if (refusal.empty()) refusal = "unknown flag \"" + argument + "\"";
      std::fprintf(stderr, "%s: %s\n", program, refusal.c_str());
      return false;
    }
  }
  return true;
}

// One NFSv3 mount of an export with one file open; closed and unmounted when it goes.
class NfsMount {
 public:
  NfsMount() = default;
  ~NfsMount() {
    if (file_ != nullptr) nfs_close(nfs_, file_);
    if (nfs_ != nullptr) nfs_destroy_context(nfs_);
  }
  NfsMount(const NfsMount&) = delete;
  NfsMount& operator=(const NfsMount&) = delete;

  // Mounts the export of `url` and opens `path` in it, created when missing; `truncate` empties
  // a file that exists. False with the reason in `why`.
  bool Open(const std::string& url, const std::string& path, bool truncate, std::string* why) {
    nfs_ = nfs_init_context();
    if (nfs_ == nullptr) {
      *why = "nfs_init_context failed";
      return false;
    }
    nfs_set_timeout(nfs_, 60000);
    nfs_set_autoreconnect(nfs_, 0);
    nfs_url* parsed = nfs_parse_url_dir(nfs_, url.c_str());
    if (parsed == nullptr) {
      *why = "bad URL " + url + ": " + nfs_get_error(nfs_);
      return false;
    }
    const int mounted = nfs_mount(nfs_, parsed->server, parsed->path);
    nfs_destroy_url(parsed);
    const int opened = mounted != 0 ? -1
                       : truncate   ? nfs_creat(nfs_, path.c_str(), 0644, &file_)
                                    : nfs_open2(nfs_, path.c_str(), O_RDWR | O_CREAT, 0644, &file_);
    if (opened != 0) {
      *why = "mount or open on " + url + ": " + nfs_get_error(nfs_);
      return false;
    }
    return true;
  }

  nfs_context* nfs() const { return nfs_; }
  nfsfh* file() const { return file_; }

 private:
  nfs_context* nfs_ = nullptr;
  nfsfh* file_ = nullptr;
};

// `depth` asynchronous READs or WRITEs of `size` bytes in flight on one file of a mount until the
// time is up (or, with a count, until that many were sent), then the last ones drained. Sequential
// operations walk lanes of slots of [0, limit): with one lane every operation takes the next slot
// in turn, as one sequential client with `depth` requests in flight; with `depth` lanes each walks
// a part of its own, as that many sequential readers side by side would. `lanes` (may be null)
// keeps the next slot of every lane across runs, so that a run goes on where the one before it
// stopped. Random operations are aligned to their size anywhere below the limit. The first few
// failed operations are told on stderr after `program`'s name.
class NfsRun {
 public:
  struct Result {
    double operations_per_second = 0;
    int64_t errors = 0;
    bool drained = true;
  };

  // The next slot of every lane; empty ones start spread over the file.
  using Lanes = std::vector<uint64_t>;

  NfsRun(const char* program, NfsMount* mount, nfsfh* file, bool write, size_t size, bool random,
         int depth, int lane_count, uint64_t limit, Lanes* lanes)
      : program_(program),
        mount_(mount),
        file_(file),
        write_(write),
        size_(size),
        random_(random),
        depth_(depth),
        slots_(limit / size),
        next_(lanes != nullptr ? *lanes : own_lanes_),
        generator_(next_.empty() ? 42 : next_.front() + 7),
        buffer_(size, 'w') {
    if (next_.empty()) {
      const uint64_t part = slots_ / static_cast<uint64_t>(lane_count);
      for (int i = 0; i < lane_count; ++i) next_.push_back(part * static_cast<uint64_t>(i));
    }
  }
  NfsRun(const NfsRun&) = delete;
  NfsRun& operator=(const NfsRun&) = delete;

  // The operations sent, answered or not.
  int64_t issued() const { return issued_; }

  // Runs for `seconds`, or, with `count` above 0, until `count` operations were sent. `tick`
  // (may be empty) is called at the start and about every 100 ms while the run lasts.
  Result For(double seconds, int64_t count, const std::function<void()>& tick = {}) {
    using Clock = std::chrono::steady_clock;
    // An operation in flight longer than this after the run's end fails the run.
    constexpr std::chrono::seconds kDrainLimit{60};
    count_ = count;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        count > 0 ? Clock::time_point::max()
                  : start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
    Clock::time_point next_tick = start;
    for (int i = 0; i < depth_; ++i) Issue(static_cast<size_t>(i) % next_.size());
    Clock::time_point stopped = Clock::time_point::max();
    Result result;
    nfs_context* nfs = mount_->nfs();
    while (in_flight_ > 0) {
      const Clock::time_point now = Clock::now();
      if (!stopping_ && (now >= end || (count_ > 0 && issued_ >= count_))) {
        stopping_ = true;
        stopped = now;
        measured_ = completed_;
      }
      if (stopping_ && now > stopped + kDrainLimit) {
        result.drained = false;
        break;
      }
      if (tick && now >= next_tick) {
        tick();
        next_tick = now + std::chrono::milliseconds(100);
      }
      pollfd fd = {nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
      if (poll(&fd, 1, 100) < 0 && errno != EINTR) break;
      if (nfs_service(nfs, fd.revents) < 0) {
        result.drained = false;
        break;
      }
    }
    if (!stopping_) {
      stopped = Clock::now();
      measured_ = completed_;
    }
    const double elapsed = std::chrono::duration<double>(stopped - start).count();
    result.operations_per_second = elapsed > 0 ? static_cast<double>(measured_) / elapsed : 0;
    result.errors = errors_;
    return result;
  }

 private:
  struct Operation {
    NfsRun* run;
    size_t lane;
  };

  static void Done(int status, nfs_context*, void*, void* private_data) {
    std::unique_ptr<Operation> operation(static_cast<Operation*>(private_data));
    NfsRun* run = operation->run;
    --run->in_flight_;
    if (status < 0 || static_cast<size_t>(status) != run->size_) {
      if (run->errors_++ < 3) {
        std::fprintf(stderr, "%s: %s answered %d\n", run->program_,
                     run->write_ ? "a WRITE" : "a READ", status);
      }
    } else {
      ++run->completed_;
    }
    run->Issue(operation->lane);
  }

  void Issue(size_t lane) {
    if (stopping_ || (count_ > 0 && issued_ >= count_)) return;
    uint64_t slot;
    if (random_) {
      slot = generator_() % slots_;
    } else {
      slot = next_[lane] % slots_;
      next_[lane] = slot + 1;
    }
    const uint64_t offset = slot * size_;
    auto operation = std::make_unique<Operation>(Operation{this, lane});
    const int queued =
        write_ ? nfs_pwrite_async(mount_->nfs(), file_, offset, size_, buffer_.data(),
                                  &NfsRun::Done, operation.get())
               : nfs_pread_async(mount_->nfs(), file_, offset, size_, &NfsRun::Done,
                                 operation.get());
    if (queued != 0) {
      ++errors_;
      return;
    }
    operation.release();
    ++in_flight_;
    ++issued_;
  }

  const char* const program_;
  NfsMount* const mount_;
  nfsfh* const file_;
  const bool write_;
  const size_t size_;
  const bool random_;
  const int depth_;
  const uint64_t slots_;
  Lanes own_lanes_;
  Lanes& next_;
  std::mt19937_64 generator_;
  std::string buffer_;
  int64_t count_ = 0;
  int64_t issued_ = 0;
  int64_t in_flight_ = 0;
  int64_t completed_ = 0;
  int64_t measured_ = 0;
  int64_t errors_ = 0;
  bool stopping_ = false;
};

struct NfsHostSetupOptions {
  // The benchmark's name, for messages and its run directory.
  std::string program;
  // The FSAL module the host loads.
  std::string module;
  // The norvane-testcluster program (empty: the one built with the benchmark), its arguments and
  // how many storage devices it starts.
  std::string testcluster;
  std::vector<std::string> cluster_arguments;
  int storage_devices = 0;
  // The cluster's volumes, each exported as "/<name>" through the module, with export ids from
  // `first_volume_export_id` on.
  std::vector<std::string> volumes;
  int first_volume_export_id = 2;
  // Exports besides the volumes (FSAL_MEM as the baseline), and the host's extra configuration.
  std::vector<testing::RealHostExport> other_exports;
  std::string extra_config;
  // Lines added to the module's own configuration file (one option each, "name = value"), to
  // compare module settings on the same doubles and client.
  std::vector<std::string> module_options;
  // Run the host in private namespaces; Start sets it false when they cannot be entered.
  bool private_namespace = true;
};

class NfsHostSetup {
 public:
  NfsHostSetup() = default;
  NfsHostSetup(const NfsHostSetup&) = delete;
  NfsHostSetup& operator=(const NfsHostSetup&) = delete;

  // Enters the namespaces (or says on stdout that the machine's are used), then starts the
  // cluster and the host. False with the reason in `why`.
  bool Start(NfsHostSetupOptions* options, std::string* why) {
    if (options->private_namespace) {
      std::string namespace_why;
      options->private_namespace = testing::EnterPrivateNamespaces(&namespace_why);
      if (!options->private_namespace) {
        std::printf("namespaces: the machine's (%s), free loopback ports\n",
                    namespace_why.c_str());
      }
    }
    std::string pattern = "/tmp/norvane-" + options->program + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *why = "mkdtemp failed";
      return false;
    }
    run_dir_ = pattern;
    const std::string host_dir = NORVANE_GANESHA_HOST_DIR;
    if (!testing::LinkHostModules(host_dir, options->module, run_dir_ + "/plugins", why)) {
      return false;
    }
    const std::string testcluster = options->testcluster.empty()
                                        ? testing::BesideProgram(NORVANE_TESTCLUSTER_PATH)
                                        : options->testcluster;
    if (!cluster_.Start(testcluster, options->cluster_arguments, options->storage_devices, why)) {
      return false;
    }
    testing::RealHostOptions host_options;
    host_options.host_dir = host_dir;
    host_options.run_dir = run_dir_;
    host_options.plugins_dir = run_dir_ + "/plugins";
    host_options.private_namespace = options->private_namespace;
    host_options.extra_config = options->extra_config;
    host_options.exports = options->other_exports;
    {
      std::ofstream module_config(run_dir_ + "/nfs-adapter.cfg");
      module_config << "no-statuspage-server\nno-timesync\n";
      for (const std::string& line : options->module_options) module_config << line << "\n";
    }
    int export_id = options->first_volume_export_id;
    for (const std::string& name : options->volumes) {
      host_options.exports.push_back(testing::RealHostExport{
          export_id++,
          "/" + name,
          "/" + name,
          {"Name = Norvane;", "volume_url = \"" + cluster_.registry() + "/" + name + "\";",
           "log_file = \"" + run_dir_ + "/norvane.log\";", "log_level = WARN;",
           "cfg = \"" + run_dir_ + "/nfs-adapter.cfg\";"}});
    }
    host_ = std::make_unique<testing::RealHost>(host_options);
    return host_->Start(why);
  }

  // Stops the host, then the cluster; false (the reason printed) when the host did not stop
  // cleanly. REQUIRES: every mount of the host has gone (closing a file waits for its answer).
  bool Stop() {
    bool stopped = true;
    if (host_ != nullptr) {
      std::string why;
      stopped = host_->Stop(&why);
      if (!stopped) std::printf("ganesha.nfsd stop: %s\n", why.c_str());
    }
    cluster_.Stop();
    return stopped;
  }

  testing::RealHost& host() { return *host_; }
  testing::TestClusterProcess& cluster() { return cluster_; }
  const std::string& run_dir() const { return run_dir_; }

 private:
  std::string run_dir_;
  testing::TestClusterProcess cluster_;
  std::unique_ptr<testing::RealHost> host_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_NFS_HOST_SETUP_H_
