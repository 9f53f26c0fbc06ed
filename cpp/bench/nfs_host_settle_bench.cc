// NFS READs of one file through the real NFS-Ganesha host (ganesha.nfsd as scripts/build-host
// builds it) while a second client of the same export settles the file: in one case it sends
// small UNSTABLE WRITEs and a COMMIT in a loop, in the other it truncates the file's last 64 KiB
// away and back in a loop. The second client writes eight 4 KiB blocks one after the other
// before each COMMIT: the module makes the writes of a file whose writes and syncs alternate
// synchronous, which would leave the COMMIT nothing to write back or sync, and sends scattered
// small writes directly; these stay in its cache until the COMMIT writes them back. The module exports a volume of norvane-testcluster (a child process,
// over loopback sockets) whose files are striped over four stripes of one storage device each,
// and every storage device answers reads, writes, truncates, size requests, syncs and close
// notices after a fixed delay (3 ms), as a disk or a network would. The readers (one libnfs NFSv3
// client with 8 reads in flight, sequential 1 MiB or random 4 KiB) read below the truncated tail,
// so a truncate changes nothing they read.
//
// Each case runs the readers alone and with the second client in turn, in several interleaved
// rounds, so that a change of the machine's load hits both alike. The table gives the medians of
// the rounds, the readers' share with the second client (the figure a lock held across a storage
// round trip on the data path brings down) and how many COMMITs or truncates the second client
// got through meanwhile, and alone (a lock that readers keep taking may keep it out instead).
//
// Flags (Google Benchmark's own, which scripts/bench passes, are ignored):
//   --seconds=<s>    the length of each run (1)
//   --file_mib=<n>   the size of the file in MiB (64)
//   --rounds=<n>     interleaved rounds (3)
//   --delay_ms=<n>   the storage devices' answer delay (3)
//   --no-namespace   run the host in the machine's network namespace on free loopback ports
//   --only=<text>    run only the cases whose "<second client>/<readers>" holds the text, e.g.
//                    --only="truncate/READ seq" (the table shows 0 for the others)
//
// It needs to be able to run rpcbind and the host (root, or the namespaces of
// testing/real_host/real_host.h).

#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nfs_host_setup.h"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RealHost;

constexpr size_t kLarge = 1 << 20;
constexpr size_t kSmall = 4096;
constexpr int kReadsInFlight = 8;
constexpr uint64_t kTail = 64 * 1024;
constexpr uint64_t kWritesPerCommit = 8;
// What the readers leave out at the end of the file: the truncated tail and the committer's
// block lie there.
constexpr uint64_t kUnread = 1 << 20;
constexpr int kStripes = 4;
// The storage service's procedures that answer late: read, write, truncate, getFileSize,
// syncFile and notifyClose.
constexpr int kStorageInterface = 30004;
constexpr int kDelayedProcedures[] = {1, 2, 3, 5, 10, 14};

struct Flags : bench::NfsHostFlags {
  Flags() { file_mib = 64; }
  int delay_ms = 3;
};

bool ParseFlags(int argc, char** argv, Flags* flags) {
  return bench::ParseNfsHostFlags(
      "nfs_host_settle_bench", argc, argv, flags,
      [flags](const std::string& argument, std::string*) {
        if (argument.rfind("--delay_ms=", 0) != 0) return false;
        flags->delay_ms = std::max(0, std::atoi(argument.c_str() + 11));
        return true;
      });
}

using Mount = bench::NfsMount;
using Run = bench::NfsRun;

enum class Settle { kCommit, kTruncate };

// The second client: settles the file in a loop on a thread of its own until stopped.
class Settler {
 public:
  Settler(Mount* mount, Settle settle, uint64_t file_size)
      : mount_(mount), settle_(settle), file_size_(file_size) {}

  void Start() {
    stop_ = false;
    done_ = 0;
    errors_ = 0;
    thread_ = std::thread([this] { Loop(); });
  }
  // Stops the loop after its current step; returns the steps per second.
  double Stop() {
    const Clock::time_point stopped = Clock::now();
    stop_ = true;
    thread_.join();
    const double elapsed = std::chrono::duration<double>(stopped - started_).count();
    return elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  }
  int64_t errors() const { return errors_; }

 private:
  void Loop() {
    started_ = Clock::now();
    const std::string block(kSmall, 'c');
    while (!stop_.load()) {
      bool ok;
      if (settle_ == Settle::kCommit) {
        ok = true;
        for (uint64_t block_no = kWritesPerCommit; block_no > 0 && ok; --block_no) {
          ok = nfs_pwrite(mount_->nfs(), mount_->file(), file_size_ - block_no * kSmall, kSmall,
                          block.data()) == static_cast<int>(kSmall);
        }
        ok = ok && nfs_fsync(mount_->nfs(), mount_->file()) == 0;
      } else {
        ok = nfs_ftruncate(mount_->nfs(), mount_->file(), file_size_ - kTail) == 0 &&
             nfs_ftruncate(mount_->nfs(), mount_->file(), file_size_) == 0;
      }
      if (ok) {
        ++done_;
      } else if (errors_++ < 3) {
        std::fprintf(stderr, "nfs_host_settle_bench: the second client failed: %s\n",
                     nfs_get_error(mount_->nfs()));
      }
    }
  }

  Mount* const mount_;
  const Settle settle_;
  const uint64_t file_size_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Clock::time_point started_;
  int64_t done_ = 0;
  int64_t errors_ = 0;
};

struct ReadCase {
  const char* name;
  size_t size;
  bool random;
};

constexpr ReadCase kReads[] = {
    {"READ seq 1M", kLarge, false},
    {"READ rnd 4K", kSmall, true},
};

struct SettleCase {
  const char* name;
  Settle settle;
  const char* unit;
};

constexpr SettleCase kSettles[] = {
    {"WRITE+COMMIT", Settle::kCommit, "COMMITs/s"},
    {"truncate", Settle::kTruncate, "truncates/s"},
};

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) return 2;
  bench::NfsHostSetupOptions setup_options;
  setup_options.program = "nfs-settle-bench";
  setup_options.module = testing::BesideProgram(NORVANE_FSAL_MODULE_PATH);
  setup_options.cluster_arguments = {"--volume", "tenant/volume", "--storage-devices",
                                     std::to_string(kStripes), "--replication-factor", "1",
                                     "--stripes", std::to_string(kStripes)};
  setup_options.storage_devices = kStripes;
  setup_options.volumes = {"volume"};
  setup_options.private_namespace = flags.private_namespace;
  bench::NfsHostSetup setup;
  std::string why;
  if (!setup.Start(&setup_options, &why)) {
    std::fprintf(stderr, "nfs_host_settle_bench: %s\n", why.c_str());
    return 1;
  }
  RealHost& host = setup.host();
  testing::TestClusterProcess& cluster = setup.cluster();

  const uint64_t file_size = flags.file_mib << 20;
  const std::string url = host.Url("/volume", 3);
  // Both mounts go before the host does: closing a file waits for its answer.
  auto readers = std::make_unique<Mount>();
  auto settler_mount = std::make_unique<Mount>();
  if (!readers->Open(url, "/bench", false, &why) ||
      !settler_mount->Open(url, "/bench", false, &why)) {
    std::fprintf(stderr, "nfs_host_settle_bench: %s\n", why.c_str());
    return 1;
  }
  // The whole file once, so that reads find data, before the devices slow down.
  Run::Lanes fill_lanes;
  Run fill("nfs_host_settle_bench", readers.get(), readers->file(), true, kLarge, false,
           kReadsInFlight, kReadsInFlight, file_size, &fill_lanes);
  const Run::Result filled = fill.For(0, static_cast<int64_t>(file_size / kLarge));
  if (filled.errors > 0 || !filled.drained || nfs_fsync(readers->nfs(), readers->file()) != 0) {
    std::fprintf(stderr, "nfs_host_settle_bench: writing the file failed\n");
    return 1;
  }
  if (flags.delay_ms > 0) {
    for (const std::string& device : cluster.devices()) {
      for (const int procedure : kDelayedProcedures) {
        const std::string command = "delay storage:" + device + " " +
                                    std::to_string(kStorageInterface) + " " +
                                    std::to_string(procedure) + " " +
                                    std::to_string(flags.delay_ms) + " 1000000";
        if (cluster.Command(command) != "ok") {
          std::fprintf(stderr, "nfs_host_settle_bench: \"%s\" was refused\n", command.c_str());
          return 1;
        }
      }
    }
  }
  std::printf("ganesha.nfsd with the module, one file of %llu MiB over %d stripes, storage "
              "answers after %d ms, %d reads in flight, %.2f s per run, %d interleaved rounds\n",
              static_cast<unsigned long long>(flags.file_mib), kStripes, flags.delay_ms,
              kReadsInFlight, flags.seconds, flags.rounds);

  // Operations per second of every round: [settle][read] alone, with the second client, and the
  // second client's own beside the readers; the second client's alone, per settle.
  std::map<std::string, std::vector<double>> alone, disturbed, settles, settles_alone;
  std::map<std::string, Run::Lanes> lanes;
  int64_t errors = 0;
  bool drained = true;
  for (int round = 0; round < flags.rounds; ++round) {
    for (const SettleCase& s : kSettles) {
      if (std::string(s.name).find(flags.only.substr(0, flags.only.find('/'))) ==
          std::string::npos) {
        continue;
      }
      {
        Settler settler(settler_mount.get(), s.settle, file_size);
        settler.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(flags.seconds));
        settles_alone[s.name].push_back(settler.Stop());
        errors += settler.errors();
      }
      for (const ReadCase& r : kReads) {
        const std::string key = std::string(s.name) + "/" + r.name;
        if (key.find(flags.only) == std::string::npos) continue;
        // Alone first in even rounds, beside the second client first in odd ones.
        for (const bool second : {false, true}) {
          const bool with_settler = second != (round % 2 == 1);
          Settler settler(settler_mount.get(), s.settle, file_size);
          if (with_settler) settler.Start();
          Run run("nfs_host_settle_bench", readers.get(), readers->file(), false, r.size,
                  r.random, kReadsInFlight, kReadsInFlight, file_size - kUnread, &lanes[r.name]);
          const Run::Result result = run.For(flags.seconds, 0);
          if (with_settler) {
            settles[key].push_back(settler.Stop());
            errors += settler.errors();
          }
          errors += result.errors;
          drained = drained && result.drained;
          (with_settler ? disturbed : alone)[key].push_back(result.operations_per_second);
        }
      }
    }
  }

  std::printf("\n%-13s %-12s | %12s %12s %8s | %24s\n", "second client", "readers",
              "alone MB/s", "beside MB/s", "share", "its rate beside (alone)");
  bool met = true;
  for (const SettleCase& s : kSettles) {
    for (const ReadCase& r : kReads) {
      const std::string key = std::string(s.name) + "/" + r.name;
      const double scale = static_cast<double>(r.size) / 1e6;
      const double a = Median(alone[key]) * scale;
      const double d = Median(disturbed[key]) * scale;
      const double share = a > 0 ? d / a : 0;
      met = met && share >= 0.8;
      std::printf("%-13s %-12s | %12.1f %12.1f %8.3f | %7.1f (%7.1f) %s\n", s.name, r.name, a,
                  d, share, Median(settles[key]), Median(settles_alone[s.name]), s.unit);
    }
  }
  std::printf("\nTarget: the readers keep at least 0.8 of their throughput beside the second "
              "client in every case%s\n",
              met ? "" : " (NOT MET)");
  if (errors > 0 || !drained) {
    std::printf("FAILED: %lld operations failed%s\n", static_cast<long long>(errors),
                drained ? "" : ", some never completed");
  }
  readers.reset();
  settler_mount.reset();
  const bool stopped = setup.Stop();
  return errors == 0 && drained && stopped ? 0 : 1;
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Main(argc, argv); }
