// NFS READ and WRITE through the real NFS-Ganesha host (ganesha.nfsd as scripts/build-host builds
// it): the module exporting a replicated and a 4+2 erasure-coded volume of norvane-testcluster (a
// child process, over loopback sockets), and FSAL_MEM in the same host as the baseline. One libnfs
// NFSv3 client per export keeps 1, 8 or 32 asynchronous operations in flight on one connection:
// sequential 1 MiB and random 4 KiB READ and WRITE over a file of 256 MiB (written in full first),
// and sequential 1 MiB WRITEs of a new file of that size (created for the run, removed after it).
//
// The runs are interleaved: in each of three rounds every case runs on FSAL_MEM, the replicated
// and the coded export in turn, so that a change of the machine's load hits all three alike. The
// table gives the medians of the rounds and the ratios module / FSAL_MEM and coded / replicated,
// then the storage requests per MiB that the module's WRITE runs cost (counted by the storage
// devices, with a COMMIT after each write run, outside its time, so that what it wrote is on the
// devices before the next run), then the gateway's threads and resident memory (the host
// process's, sampled during the module's runs).
//
// FSAL_MEM keeps at most 2 MiB of a file (its largest Inode_Size): past that it drops what is
// written and fills what is read with a constant, so its side costs a memset instead of a copy
// there. The baseline is the host's own cost with a file system that does next to nothing.
//
// Directory listings, each a case of its own: a whole READDIRPLUS listing (libnfs's opendir, its
// directory cache off) of a directory of 2,000 and of 100,000 entries (subdirectories, made
// before the rounds) on FSAL_MEM and the replicated volume. Before each listing an RMDIR of the
// full directory (refused: not empty) makes the host drop the entries it cached, so that every
// listing reaches the file system through the host's own READDIR calls, as a first listing does.
// The table gives entries per second and the module's time per entry at 100,000 against that at
// 2,000.
//
// Stable writes, a case of their own: NFSv4.1 WRITEs (the client of testing/real_host, one call
// at a time) on the replicated and the coded export, each written FILE_SYNC and, as the baseline,
// UNSTABLE followed by a COMMIT, in writes of 1 MiB and of the host's largest write (its
// maxwrite), to new files and over files written and committed before. Each run writes
// --stable_mib of data (at least one write); only the WRITEs and COMMITs are timed, and a call
// answered NFS4ERR_DELAY is sent again, as clients do, within its time. The rounds interleave the
// four ways of every case; the table gives medians of the rounds with their range, the ratios
// coded / replicated (FILE_SYNC) and FILE_SYNC / UNSTABLE+COMMIT of each export, each ratio taken
// within its round, and the machine's load average before and after.
//
// Flags (Google Benchmark's own, which scripts/bench passes, are ignored):
//   --seconds=<s>    the length of each run (1)
//   --file_mib=<n>   the size of each file in MiB (256)
//   --rounds=<n>     interleaved rounds (3)
//   --stable_mib=<n> the data each stable-write run writes, in MiB (64)
//   --no-namespace   run the host in the machine's network namespace on free loopback ports
//   --only=<text>    run only the runs whose "<case>/<depth>/<export>" holds the text, e.g.
//                    --only="READ  seq 1M/1/" or --only="READDIRPLUS 100000" (the table shows 0
//                    for the others); the stable writes are "STABLE <case>/<way>/<export>", e.g.
//                    --only="STABLE" or --only="STABLE new 1M/"
//   --module=<path>  the module the host loads instead of the one built with the benchmark (to
//                    compare two builds on the same doubles and client)
//   --testcluster=<path>  the norvane-testcluster program that serves the volumes instead of the
//                    one built with the benchmark (to compare two builds of the doubles)
//   --module-option=<line>  a line for the module's configuration file, e.g.
//                    --module-option="features = new_net_client" (repeatable; to compare
//                    settings of one build the same way)
//
// It needs to be able to run rpcbind and the host (root, or the namespaces of
// testing/real_host/real_host.h).

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nfs_host_setup.h"
#include "testing/real_host/nfs4_client.h"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RealHost;
using testing::RealHostExport;

constexpr size_t kLarge = 1 << 20;
constexpr size_t kSmall = 4096;
constexpr size_t kMemInodeSize = 2 << 20;  // FSAL_MEM's largest
constexpr int kDepths[] = {1, 8, 32};

struct Flags : bench::NfsHostFlags {
  Flags() { file_mib = 256; }
  uint64_t stable_mib = 64;
  std::string module = testing::BesideProgram(NORVANE_FSAL_MODULE_PATH);
  std::vector<std::string> module_options;
  std::string testcluster;
};

// Takes the flags of this benchmark's own.
bool ParseOwnFlag(const std::string& argument, std::string* refusal, Flags* flags) {
  if (argument.rfind("--stable_mib=", 0) == 0) {
    flags->stable_mib = std::max<uint64_t>(1, std::strtoull(argument.c_str() + 13, nullptr, 10));
  } else if (argument.rfind("--module=", 0) == 0) {
    flags->module = argument.substr(9);
  } else if (argument.rfind("--testcluster=", 0) == 0) {
    flags->testcluster = argument.substr(14);
  } else if (argument.rfind("--module-option=", 0) == 0) {
    const std::string line = argument.substr(16);
    // One option per line: a line break would smuggle in further options unseen.
    if (line.find_first_of("\r\n") != std::string::npos) {
      *refusal = "--module-option holds a line break";
      return false;
    }
    flags->module_options.push_back(line);
  } else {
    return false;
  }
  return true;
}

bool ParseFlags(int argc, char** argv, Flags* flags) {
  return bench::ParseNfsHostFlags(
      "nfs_host_io_bench", argc, argv, flags,
      [flags](const std::string& argument, std::string* refusal) {
        return ParseOwnFlag(argument, refusal, flags);
      });
}

// The gateway's figures: the most threads and resident bytes seen.
struct HostSample {
  int64_t threads = 0;
  int64_t resident_bytes = 0;
};

HostSample SampleProcess(pid_t pid) {
  HostSample sample;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> sample.threads;
    if (key == "VmRSS:") {
      status >> sample.resident_bytes;
      sample.resident_bytes *= 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return sample;
}

// One export's client: an NFSv3 mount and one open file.
// One mount of an export, with the file "/bench" created afresh, and the files of single runs.
class ExportClient : public bench::NfsMount {
 public:
  bool Open(const std::string& url, const std::string& path, std::string* why) {
    return NfsMount::Open(url, path, true, why);
  }

  // A new file at `path` for one run, or null (with the reason in `why`).
  nfsfh* CreateFile(const std::string& path, std::string* why) {
    nfsfh* file = nullptr;
    if (nfs_creat(nfs(), path.c_str(), 0644, &file) != 0) {
      *why = "create " + path + ": " + nfs_get_error(nfs());
      return nullptr;
    }
    return file;
  }
  // Closes and removes a file of CreateFile.
  void RemoveFile(nfsfh* file, const std::string& path) {
    nfs_close(nfs(), file);
    nfs_unlink(nfs(), path.c_str());
  }
  // What the file holds goes to stable storage (an NFS COMMIT).
  bool Commit(nfsfh* file) { return nfs_fsync(nfs(), file) == 0; }
};

// One run of `depth` operations in flight on one file, as one sequential client (a lane).
class Run : public bench::NfsRun {
 public:
  Run(ExportClient* client, nfsfh* file, bool write, size_t size, bool random, int depth,
      uint64_t file_size)
      : NfsRun("nfs_host_io_bench", client, file, write, size, random, depth, 1, file_size,
               nullptr) {}

  // `sample` (when given) holds the most threads and resident bytes of process `sampled` seen
  // while the run lasts.
  Result For(double seconds, int64_t count, pid_t sampled, HostSample* sample) {
    if (sample == nullptr) return NfsRun::For(seconds, count);
    return NfsRun::For(seconds, count, [sampled, sample] {
      const HostSample current = SampleProcess(sampled);
      sample->threads = std::max(sample->threads, current.threads);
      sample->resident_bytes = std::max(sample->resident_bytes, current.resident_bytes);
    });
  }
};

struct Case {
  const char* name;
  bool write;
  size_t size;
  bool random;
  // Writes a new file of the file size once (the run ends when it is written), instead of
  // running for the time over the file written before.
  bool new_file = false;
};

constexpr Case kCases[] = {
    {"READ  seq 1M", false, kLarge, false},
    {"WRITE seq 1M", true, kLarge, false},
    {"READ  rnd 4K", false, kSmall, true},
    {"WRITE rnd 4K", true, kSmall, true},
    {"WRITE new 1M", true, kLarge, false, true},
};

// The storage requests of a cluster's devices, by method, as "storage-calls" answers them.
struct StorageCalls {
  static constexpr int kKinds = 5;
  static constexpr const char* kNames[kKinds] = {"read", "write", "updateEcObjectCommitId",
                                                 "commitEcState", "other"};
  double count[kKinds] = {};
};

// Parses "ok read=<n> write=<n> ..."; false on another answer.
bool ParseStorageCalls(const std::string& answer, StorageCalls* calls) {
  if (answer.rfind("ok", 0) != 0) return false;
  for (int i = 0; i < StorageCalls::kKinds; ++i) {
    const std::string key = std::string(" ") + StorageCalls::kNames[i] + "=";
    const size_t at = answer.find(key);
    if (at == std::string::npos) return false;
    calls->count[i] = std::atof(answer.c_str() + at + key.size());
  }
  return true;
}

constexpr const char* kExports[] = {"mem", "volume", "coded"};

// Whole listings of a directory of `entries` entries, one READDIRPLUS at a time.
struct ListingCase {
  const char* name;
  int entries;
};

constexpr ListingCase kListings[] = {
    {"READDIRPLUS 2000", 2000},
    {"READDIRPLUS 100000", 100000},
};
constexpr const char* kListingExports[] = {"mem", "volume"};

std::string ListingDirectory(const ListingCase& c) {
  return "/list" + std::to_string(c.entries);
}

// The name of a run of `c` with `depth` operations in flight on export `name`, as --only reads it.
std::string CaseKey(const Case& c, int depth, const char* name) {
  return std::string(c.name) + "/" + std::to_string(depth) + "/" + name;
}

// The same for a listing, which runs with one operation in flight.
std::string ListingKey(const ListingCase& c, const char* name) {
  return std::string(c.name) + "/1/" + name;
}

bool Selected(const Flags& flags, const Case& c, int depth, const char* name) {
  return CaseKey(c, depth, name).find(flags.only) != std::string::npos;
}

// Listings run on the exports of kListingExports only.
bool ListingSelected(const Flags& flags, const ListingCase& c, const char* name) {
  return std::find_if(std::begin(kListingExports), std::end(kListingExports),
                      [name](const char* e) { return std::strcmp(e, name) == 0; }) !=
             std::end(kListingExports) &&
         ListingKey(c, name).find(flags.only) != std::string::npos;
}

// Makes `entries` subdirectories of the new directory `path`, 32 MKDIRs in flight.
bool FillDirectory(ExportClient* client, const std::string& path, int entries, std::string* why) {
  nfs_context* nfs = client->nfs();
  if (nfs_mkdir(nfs, path.c_str()) != 0) {
    *why = "mkdir " + path + ": " + nfs_get_error(nfs);
    return false;
  }
  struct Filling {
    int in_flight = 0;
    int failed = 0;
  } filling;
  const auto done = [](int status, nfs_context*, void*, void* private_data) {
    auto* state = static_cast<Filling*>(private_data);
    --state->in_flight;
    if (status != 0) ++state->failed;
  };
  int issued = 0;
  while (issued < entries || filling.in_flight > 0) {
    while (issued < entries && filling.in_flight < 32 && filling.failed == 0) {
      char name[32];
      std::snprintf(name, sizeof(name), "/entry-%06d", issued);
      if (nfs_mkdir_async(nfs, (path + name).c_str(), done, &filling) != 0) {
        *why = "mkdir in " + path + ": " + nfs_get_error(nfs);
        return false;
      }
      ++filling.in_flight;
      ++issued;
    }
    if (filling.failed > 0 && filling.in_flight == 0) break;
    pollfd fd = {nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    if (poll(&fd, 1, 1000) < 0 && errno != EINTR) break;
    if (nfs_service(nfs, fd.revents) < 0) {
      *why = "mkdir in " + path + ": " + nfs_get_error(nfs);
      return false;
    }
  }
  if (filling.failed > 0 || filling.in_flight > 0) {
    *why = "mkdir in " + path + " failed " + std::to_string(filling.failed) + " times";
    return false;
  }
  return true;
}

// One whole listing of `path`: the seconds it took, or a negative value (with `why`) when it
// failed or did not list `entries` entries besides "." and "..".
double ListDirectory(ExportClient* client, const std::string& path, int entries,
                     std::string* why) {
  nfs_context* nfs = client->nfs();
  // Refused (the directory is not empty), after which the host no longer trusts what it cached
  // of the directory's entries.
  if (nfs_rmdir(nfs, path.c_str()) == 0) {
    *why = "rmdir " + path + " succeeded";
    return -1;
  }
  const Clock::time_point start = Clock::now();
  nfsdir* dir = nullptr;
  if (nfs_opendir(nfs, path.c_str(), &dir) != 0) {
    *why = "opendir " + path + ": " + nfs_get_error(nfs);
    return -1;
  }
  int listed = 0;
  while (nfsdirent* entry = nfs_readdir(nfs, dir)) {
    if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0) ++listed;
  }
  nfs_closedir(nfs, dir);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (listed != entries) {
    *why = "listed " + std::to_string(listed) + " of " + std::to_string(entries) + " in " + path;
    return -1;
  }
  return seconds;
}

// The table of storage requests per MiB written: the medians of the rounds, by kind, for every
// write case, depth and module export that has counts.
void PrintStorageRequests(const std::map<std::string, std::vector<StorageCalls>>& requests) {
  std::printf("\nStorage requests per MiB written (medians of the rounds; updateEcObjectCommitId "
              "as \"update\"):\n%-13s %5s %-7s | %8s %8s %8s %8s %8s | %8s\n",
              "case", "depth", "export", "read", "write", "update", "commit", "other", "total");
  for (const Case& c : kCases) {
    if (!c.write) continue;
    for (const int depth : kDepths) {
      for (const char* name : {"volume", "coded"}) {
        const auto found = requests.find(CaseKey(c, depth, name));
        if (found == requests.end() || found->second.empty()) continue;
        double total = 0;
        std::printf("%-13s %5d %-7s |", c.name, depth, name);
        for (int i = 0; i < StorageCalls::kKinds; ++i) {
          std::vector<double> values;
          for (const StorageCalls& r : found->second) values.push_back(r.count[i]);
          const double median = Median(values);
          total += median;
          std::printf(" %8.1f", median);
        }
        std::printf(" | %8.1f\n", total);
      }
    }
  }
}

// ----- Stable writes.

// A case of the stable writes: the size of each WRITE (0: the host's largest write) and whether
// it goes over a file written and committed before instead of to a new one.
struct StableCase {
  const char* name;
  size_t write_size;
  bool overwrite;
};

constexpr StableCase kStableCases[] = {
    {"new 1M", kLarge, false},
    {"new max", 0, false},
    {"over 1M", kLarge, true},
    {"over max", 0, true},
};
// FILE_SYNC, and the baseline: UNSTABLE, then a COMMIT.
constexpr const char* kStableWays[] = {"FILE_SYNC", "UNST+COMMIT"};
constexpr const char* kStableExports[] = {"volume", "coded"};
constexpr uint32_t kMaxWriteAttribute = 31;

// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg gives them.
std::vector<double> LoadAverages() {
  std::ifstream in("/proc/loadavg");
  std::vector<double> load(3, 0.0);
  for (double& value : load) in >> value;
  return load;
}

std::string LoadText(const std::vector<double>& load) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// One export's NFSv4.1 session for the stable writes; its calls are timed by the caller.
class StableWriter {
 public:
  bool Connect(const RealHost& host, std::string* why) {
    if (client_.Connect(host.nfs_port()) == testing::Nfs4Client::kOk) return true;
    *why = "NFSv4.1 connect: " + client_.error();
    return false;
  }

  // The maxwrite the host answers for `pseudo` (0 when it answers none).
  uint64_t MaxWrite(const std::string& pseudo) {
    std::string handle;
    testing::Nfs4Client::Attributes answer;
    if (client_.LookupHandle(pseudo, &handle) != testing::Nfs4Client::kOk ||
        client_.GetAttrs(handle, testing::Nfs4Client::Mask({kMaxWriteAttribute}), &answer) !=
            testing::Nfs4Client::kOk ||
        !answer.Has(kMaxWriteAttribute) || answer.values.size() < 8) {
      return 0;
    }
    return answer.Number(0);
  }

  // Makes and opens the new file `path`; with `fill`, writes it UNSTABLE and commits it (not
  // timed). False with the reason in `why`.
  bool Prepare(const std::string& path, const std::string* fill, testing::Nfs4Client::File* file,
               std::string* why) {
    int delays = 0;
    if (UntilAnswered([&] { return client_.Open(path, true, file); }, &delays) !=
        testing::Nfs4Client::kOk) {
      *why = "OPEN " + path + ": " + client_.error();
      return false;
    }
    return fill == nullptr || Write(*file, *fill, false, &delays, why) >= 0;
  }

  // One WRITE of `data` at offset 0 (FILE_SYNC, or UNSTABLE and then a COMMIT): the seconds its
  // calls took, sent again after NFS4ERR_DELAY; negative with the reason in `why` on a failure.
  // `delays` counts the NFS4ERR_DELAY answers.
  double Write(const testing::Nfs4Client::File& file, const std::string& data, bool file_sync,
               int* delays, std::string* why) {
    const Clock::time_point start = Clock::now();
    uint32_t written = 0;
    uint32_t status = UntilAnswered(
        [&] { return client_.Write(file, 0, data, &written, file_sync); }, delays);
    if (status == testing::Nfs4Client::kOk && written != data.size()) {
      *why = "WRITE took " + std::to_string(written) + " of " + std::to_string(data.size());
      return -1;
    }
    if (status == testing::Nfs4Client::kOk && !file_sync) {
      status = UntilAnswered([&] { return client_.Commit(file); }, delays);
    }
    if (status != testing::Nfs4Client::kOk) {
      *why = std::string(file_sync ? "WRITE" : "WRITE or COMMIT") + ": " +
             testing::Nfs4Client::StatusName(status) + " " + client_.error();
      return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  void Remove(const std::string& path, testing::Nfs4Client::File* file) {
    client_.CloseFile(file);
    client_.Remove(path);
  }

 private:
  // `call` sent again while it answers NFS4ERR_DELAY, for at most ten minutes.
  static uint32_t UntilAnswered(const std::function<uint32_t()>& call, int* delays) {
    const Clock::time_point give_up = Clock::now() + std::chrono::minutes(10);
    uint32_t status = call();
    while (status == testing::Nfs4Client::kDelay && Clock::now() < give_up) {
      ++*delays;
      status = call();
    }
    return status;
  }

  testing::Nfs4Client client_{1, 0, 0};
};

std::string StableKey(const StableCase& c, int way, const char* name) {
  return std::string("STABLE ") + c.name + "/" + kStableWays[way] + "/" + name;
}

std::string Spread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "-";
  char text[96];
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::snprintf(text, sizeof(text), format, Median(values));
  std::string out = text;
  std::snprintf(text, sizeof(text), format, *low);
  out += std::string(" [") + text;
  std::snprintf(text, sizeof(text), format, *high);
  return out + "-" + text + "]";
}

// The ratio a / b of every round in which both ran.
std::vector<double> RoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  }
  return ratios;
}

// The stable-write case (see the top of the file): runs the selected ways and prints the table.
// Failed writes count into `errors`.
void RunStableWrites(const Flags& flags, const RealHost& host, int64_t* errors) {
  const auto selected = [&](const StableCase& c, int way, const char* name) {
    return StableKey(c, way, name).find(flags.only) != std::string::npos;
  };
  std::map<std::string, std::unique_ptr<StableWriter>> writers;
  for (const char* name : kStableExports) {
    bool used = false;
    for (const StableCase& c : kStableCases) {
      for (int way = 0; way < 2; ++way) used = used || selected(c, way, name);
    }
    if (!used) continue;
    auto writer = std::make_unique<StableWriter>();
    std::string why;
    if (!writer->Connect(host, &why)) {
      std::fprintf(stderr, "nfs_host_io_bench: %s\n", why.c_str());
      ++*errors;
      return;
    }
    writers[name] = std::move(writer);
  }
  if (writers.empty()) return;
  uint64_t max_write = writers.begin()->second->MaxWrite(std::string("/") + writers.begin()->first);
  if (max_write == 0) {
    std::fprintf(stderr, "nfs_host_io_bench: the host answered no maxwrite; writing 64 MiB\n");
    max_write = 64 << 20;
  }
  const uint64_t budget = flags.stable_mib << 20;
  const std::vector<double> load_before = LoadAverages();
  std::vector<double> load_at_runs;
  // mbs[case][way][export]: MB/s of every round; delays[export]: NFS4ERR_DELAY answers.
  std::map<std::string, std::vector<double>> mbs;
  std::map<std::string, int> delays;
  std::map<size_t, std::string> data[2];
  int files = 0;
  for (int round = 0; round < flags.rounds; ++round) {
    for (const StableCase& c : kStableCases) {
      const size_t size = c.write_size > 0 ? c.write_size : static_cast<size_t>(max_write);
      const int64_t count = std::max<int64_t>(1, static_cast<int64_t>(budget / size));
      for (int seed = 0; seed < 2; ++seed) {
        std::string& bytes = data[seed][size];
        if (bytes.size() != size) {
          bytes.resize(size);
          for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7919) % 251);
          }
        }
      }
      for (const char* name : kStableExports) {
        for (int way = 0; way < 2; ++way) {
          if (!selected(c, way, name)) continue;
          if (!flags.only.empty()) {
            std::fprintf(stderr, "nfs_host_io_bench: %s starts\n", StableKey(c, way, name).c_str());
          }
          load_at_runs.push_back(LoadAverages()[0]);
          StableWriter* writer = writers[name].get();
          double seconds = 0;
          bool failed = false;
          for (int64_t i = 0; i < count && !failed; ++i) {
            const std::string path = std::string("/") + name + "/stable-" + std::to_string(++files);
            testing::Nfs4Client::File file;
            std::string why;
            double took = -1;
            if (writer->Prepare(path, c.overwrite ? &data[0][size] : nullptr, &file, &why)) {
              took = writer->Write(file, data[1][size], way == 0, &delays[name], &why);
            }
            writer->Remove(path, &file);
            if (took < 0) {
              std::fprintf(stderr, "nfs_host_io_bench: %s: %s\n", StableKey(c, way, name).c_str(),
                           why.c_str());
              ++*errors;
              failed = true;
            }
            seconds += took;
          }
          if (!failed) {
            mbs[StableKey(c, way, name)].push_back(static_cast<double>(count) *
                                                   static_cast<double>(size) / 1e6 / seconds);
          }
        }
      }
    }
  }
  const std::vector<double> load_after = LoadAverages();
  std::printf("\nStable writes: NFSv4.1, one call at a time, %llu MiB per run, the host's "
              "maxwrite %llu MiB; MB/s, medians of %d interleaved rounds [min-max]\n"
              "load average (1, 5, 15 min) before %s, after %s; 1-min load at the runs' starts "
              "%s\n",
              static_cast<unsigned long long>(flags.stable_mib),
              static_cast<unsigned long long>(max_write >> 20), flags.rounds,
              LoadText(load_before).c_str(), LoadText(load_after).c_str(),
              Spread(load_at_runs, "%.1f").c_str());
  std::printf("%-9s %-11s | %-26s | %-26s\n", "case", "way", "replicated", "4+2");
  for (const StableCase& c : kStableCases) {
    for (int way = 0; way < 2; ++way) {
      std::printf("%-9s %-11s | %-26s | %-26s\n", c.name, kStableWays[way],
                  Spread(mbs[StableKey(c, way, "volume")], "%.1f").c_str(),
                  Spread(mbs[StableKey(c, way, "coded")], "%.1f").c_str());
    }
  }
  std::printf("\nratios, each within its round: medians [min-max]\n%-9s | %-24s | %-24s | %-24s\n",
              "case", "4+2 / repl, FILE_SYNC", "repl FILE_SYNC / UNST+C", "4+2 FILE_SYNC / UNST+C");
  std::map<std::string, std::vector<double>> coded_sync_share;
  for (const StableCase& c : kStableCases) {
    const auto& repl_sync = mbs[StableKey(c, 0, "volume")];
    const auto& coded_sync = mbs[StableKey(c, 0, "coded")];
    coded_sync_share[c.name] = RoundRatios(coded_sync, mbs[StableKey(c, 1, "coded")]);
    std::printf("%-9s | %-24s | %-24s | %-24s\n", c.name,
                Spread(RoundRatios(coded_sync, repl_sync), "%.3f").c_str(),
                Spread(RoundRatios(repl_sync, mbs[StableKey(c, 1, "volume")]), "%.3f").c_str(),
                Spread(coded_sync_share[c.name], "%.3f").c_str());
  }
  for (const char* name : {"new 1M", "new max"}) {
    const std::vector<double>& shares = coded_sync_share[name];
    const double share = Median(shares);
    std::printf("  %-9s 4+2 FILE_SYNC / UNSTABLE+COMMIT %6.3f (target at least 0.7%s)\n", name,
                share, !shares.empty() && share >= 0.7 ? "" : ", NOT MET");
  }
  std::printf("NFS4ERR_DELAY answers sent again: replicated %d, 4+2 %d\n", delays["volume"],
              delays["coded"]);
  std::fflush(stdout);
}

// ----- The READ, WRITE and listing runs.

using ExportClients = std::map<std::string, std::unique_ptr<ExportClient>>;

// What the rounds measured.
struct Measured {
  // results[case][depth][export]: operations per second (a listing's: entries per second) of
  // every round.
  std::map<std::string, std::vector<double>> results;
  // requests[case][depth][export]: the storage requests per MiB written of every round.
  std::map<std::string, std::vector<StorageCalls>> requests;
  HostSample gateway;
  int64_t errors = 0;
  bool drained = true;
};

// The median of the rounds of run `key` (0 for a run that did not run).
double MedianOf(const std::map<std::string, std::vector<double>>& results,
                const std::string& key) {
  const auto found = results.find(key);
  return found == results.end() ? 0 : Median(found->second);
}

// Starts norvane-testcluster with the replicated and the 4+2 volume and the host exporting them
// through the module, with FSAL_MEM beside them.
bool StartHost(const Flags& flags, bench::NfsHostSetup* setup) {
  bench::NfsHostSetupOptions setup_options;
  setup_options.program = "nfs-host-bench";
  setup_options.module = flags.module;
  setup_options.module_options = flags.module_options;
  setup_options.testcluster = flags.testcluster;
  setup_options.cluster_arguments = {"--volume", "tenant/volume", "--volume", "tenant/coded",
                                     "--erasure-coding", "4+2@coded"};
  setup_options.storage_devices = 6;
  setup_options.volumes = {"volume", "coded"};
  setup_options.other_exports.push_back(RealHostExport{1, "/mem", "/mem", {"Name = MEM;"}});
  setup_options.extra_config =
      "MEM {\n  Inode_Size = " + std::to_string(kMemInodeSize) + ";\n}\n";
  setup_options.private_namespace = flags.private_namespace;
  std::string why;
  if (!setup->Start(&setup_options, &why)) {
    std::fprintf(stderr, "nfs_host_io_bench: %s\n", why.c_str());
    return false;
  }
  return true;
}

// Opens a client on every export that a selected run uses: it writes the file of the READ and
// WRITE runs once, so that reads find data, and makes the directories of the listings.
bool OpenClients(const Flags& flags, const RealHost& host, ExportClients* clients) {
  const uint64_t file_size = flags.file_mib << 20;
  std::string why;
  for (const char* name : kExports) {
    bool used = false;
    for (const Case& c : kCases) {
      for (const int depth : kDepths) used = used || Selected(flags, c, depth, name);
    }
    bool lists = false;
    for (const ListingCase& c : kListings) lists = lists || ListingSelected(flags, c, name);
    if (!used && !lists) continue;
    auto client = std::make_unique<ExportClient>();
    if (!client->Open(host.Url(std::string("/") + name, 3), "/bench", &why)) {
      std::fprintf(stderr, "nfs_host_io_bench: %s\n", why.c_str());
      return false;
    }
    if (used) {
      Run fill(client.get(), client->file(), true, kLarge, false, 8, file_size);
      const Run::Result filled =
          fill.For(0, static_cast<int64_t>(file_size / kLarge), 0, nullptr);
      if (filled.errors > 0 || !filled.drained) {
        std::fprintf(stderr, "nfs_host_io_bench: writing the file on /%s failed\n", name);
        return false;
      }
    }
    for (const ListingCase& c : kListings) {
      if (!ListingSelected(flags, c, name)) continue;
      // The listing's own client: libnfs keeps no listing of its own between the runs.
      nfs_set_dircache(client->nfs(), 0);
      if (!FillDirectory(client.get(), ListingDirectory(c), c.entries, &why)) {
        std::fprintf(stderr, "nfs_host_io_bench: on /%s: %s\n", name, why.c_str());
        return false;
      }
    }
    (*clients)[name] = std::move(client);
  }
  return true;
}

// One READ or WRITE run of `c` with `depth` in flight on export `name` (the run numbered `run`
// names its new file), into `measured`; a WRITE run ends with a COMMIT outside its time, and on a
// module's export counts the storage requests it cost. False when its new file cannot be made.
bool RunCase(const Flags& flags, bench::NfsHostSetup* setup, const Case& c, int depth,
             const char* name, ExportClient* client, int run, Measured* measured) {
  const uint64_t file_size = flags.file_mib << 20;
  const bool module = std::strcmp(name, "mem") != 0;
  nfsfh* file = client->file();
  const std::string new_path = "/bench-new-" + std::to_string(run);
  if (c.new_file) {
    std::string why;
    file = client->CreateFile(new_path, &why);
    if (file == nullptr) {
      std::fprintf(stderr, "nfs_host_io_bench: %s\n", why.c_str());
      return false;
    }
  }
  testing::TestClusterProcess& cluster = setup->cluster();
  const pid_t host_pid = setup->host().host_pid();
  HostSample* sample = module ? &measured->gateway : nullptr;
  StorageCalls before;
  const bool counted =
      module && c.write && ParseStorageCalls(cluster.Command("storage-calls"), &before);
  Run runner(client, file, c.write, c.size, c.random, depth, file_size);
  const Run::Result result =
      c.new_file ? runner.For(0, static_cast<int64_t>(file_size / c.size), host_pid, sample)
                 : runner.For(flags.seconds, 0, host_pid, sample);
  measured->errors += result.errors;
  measured->drained = measured->drained && result.drained;
  measured->results[CaseKey(c, depth, name)].push_back(result.operations_per_second);
  if (c.write && !client->Commit(file)) ++measured->errors;
  StorageCalls after;
  if (counted && ParseStorageCalls(cluster.Command("storage-calls"), &after)) {
    // Every operation that was issued reached the devices before the COMMIT returned.
    const double mib = static_cast<double>(runner.issued()) * static_cast<double>(c.size) /
                       static_cast<double>(1 << 20);
    StorageCalls per_mib;
    for (int i = 0; i < StorageCalls::kKinds; ++i) {
      per_mib.count[i] = mib > 0 ? (after.count[i] - before.count[i]) / mib : 0;
    }
    measured->requests[CaseKey(c, depth, name)].push_back(per_mib);
  }
  if (c.new_file) client->RemoveFile(file, new_path);
  return true;
}

// One listing of `c` on export `name`, into `measured`.
void RunListing(const ListingCase& c, const char* name, ExportClient* client,
                Measured* measured) {
  std::string why;
  const double seconds = ListDirectory(client, ListingDirectory(c), c.entries, &why);
  if (seconds < 0) {
    std::fprintf(stderr, "nfs_host_io_bench: %s\n", why.c_str());
    ++measured->errors;
    return;
  }
  // Entries per second, as the other cases give operations per second.
  measured->results[ListingKey(c, name)].push_back(c.entries / seconds);
}

// Every selected run in interleaved rounds. False when a run could not start.
bool RunRounds(const Flags& flags, bench::NfsHostSetup* setup, const ExportClients& clients,
               Measured* measured) {
  int runs = 0;
  // A selection is for looking at one run from outside: say when each starts.
  const auto starts = [&flags](const std::string& key) {
    if (!flags.only.empty()) std::fprintf(stderr, "nfs_host_io_bench: %s starts\n", key.c_str());
  };
  for (int round = 0; round < flags.rounds; ++round) {
    for (const Case& c : kCases) {
      for (const int depth : kDepths) {
        for (const char* name : kExports) {
          if (!Selected(flags, c, depth, name)) continue;
          starts(CaseKey(c, depth, name));
          if (!RunCase(flags, setup, c, depth, name, clients.at(name).get(), ++runs, measured)) {
            return false;
          }
        }
      }
    }
    for (const ListingCase& c : kListings) {
      for (const char* name : kListingExports) {
        if (!ListingSelected(flags, c, name)) continue;
        starts(ListingKey(c, name));
        RunListing(c, name, clients.at(name).get(), measured);
      }
    }
  }
  return true;
}

// The table of MB/s by case, depth and export with the ratios module / FSAL_MEM and coded /
// replicated, which go into `ratios` under "<case>/<depth>/module" and ".../coded".
void PrintThroughput(const Measured& measured, std::map<std::string, double>* ratios) {
  std::printf("\n%-13s %5s | %10s %10s %10s | %12s %12s\n", "case", "depth", "MEM MB/s",
              "repl MB/s", "4+2 MB/s", "repl / MEM", "4+2 / repl");
  for (const Case& c : kCases) {
    for (const int depth : kDepths) {
      double mb[3];
      for (int e = 0; e < 3; ++e) {
        mb[e] = MedianOf(measured.results, CaseKey(c, depth, kExports[e])) *
                static_cast<double>(c.size) / 1e6;
      }
      const double module_share = mb[0] > 0 ? mb[1] / mb[0] : 0;
      const double coded_share = mb[1] > 0 ? mb[2] / mb[1] : 0;
      (*ratios)[CaseKey(c, depth, "module")] = module_share;
      (*ratios)[CaseKey(c, depth, "coded")] = coded_share;
      std::printf("%-13s %5d | %10.1f %10.1f %10.1f | %12.3f %12.3f\n", c.name, depth, mb[0],
                  mb[1], mb[2], module_share, coded_share);
    }
  }
}

// The targets of the READ and WRITE runs, from the ratios of PrintThroughput.
void PrintTargets(const std::map<std::string, double>& ratios) {
  const auto ratio_of = [&ratios](const Case& c, int depth, const char* side) {
    const auto found = ratios.find(CaseKey(c, depth, side));
    return found == ratios.end() ? 0.0 : found->second;
  };
  std::printf("\nTargets with 8 in flight (medians of the rounds):\n");
  const auto target = [&](const Case& c, const char* side, double floor, const char* what) {
    const double ratio = ratio_of(c, 8, side);
    std::printf("  %-13s %-22s %6.3f (target at least %.1f%s)\n", c.name, what, ratio, floor,
                ratio >= floor ? "" : ", NOT MET");
  };
  target(kCases[0], "module", 0.5, "module / FSAL_MEM");
  target(kCases[1], "module", 0.5, "module / FSAL_MEM");
  target(kCases[2], "module", 0.3, "module / FSAL_MEM");
  target(kCases[3], "module", 0.3, "module / FSAL_MEM");
  target(kCases[0], "coded", 0.7, "4+2 / replicated");
  target(kCases[1], "coded", 0.3, "4+2 / replicated");
  std::printf("  %-13s %-22s %6.3f (new files, for comparison)\n", kCases[4].name,
              "4+2 / replicated", ratio_of(kCases[4], 8, "coded"));
  std::printf("\nTargets with 1 in flight and of the sequential writer:\n");
  const auto target_at = [&](const Case& c, int depth, double floor) {
    const double ratio = ratio_of(c, depth, "module");
    std::printf("  %-13s %2d in flight, module / FSAL_MEM %6.3f (target at least %.1f%s)\n", c.name,
                depth, ratio, floor, ratio >= floor ? "" : ", NOT MET");
  };
  target_at(kCases[2], 1, 0.3);
  target_at(kCases[0], 1, 0.3);
  target_at(kCases[3], 1, 0.3);
  target_at(kCases[1], 8, 0.7);
}

// The table of the listings with their targets.
void PrintListings(const Measured& measured) {
  std::printf("\n%-19s | %12s %12s | %12s %14s\n", "listing", "MEM ent/s", "repl ent/s",
              "repl / MEM", "repl us/entry");
  std::map<int, double> module_us_per_entry;
  std::map<int, double> shares;
  for (const ListingCase& c : kListings) {
    const double mem = MedianOf(measured.results, ListingKey(c, "mem"));
    const double module = MedianOf(measured.results, ListingKey(c, "volume"));
    const double share = mem > 0 ? module / mem : 0;
    module_us_per_entry[c.entries] = module > 0 ? 1e6 / module : 0;
    std::printf("%-19s | %12.0f %12.0f | %12.3f %14.2f\n", c.name, mem, module, share,
                module_us_per_entry[c.entries]);
    shares[c.entries] = share;
  }
  const double large_share = shares[kListings[1].entries];
  std::printf("  %-19s module / FSAL_MEM %6.3f (target at least 0.3%s)\n", kListings[1].name,
              large_share, large_share >= 0.3 ? "" : ", NOT MET");
  const double small_us = module_us_per_entry[kListings[0].entries];
  const double growth = small_us > 0 ? module_us_per_entry[kListings[1].entries] / small_us : 0;
  std::printf("  module time per entry at %d / at %d %6.2f (target at most 1.5%s)\n",
              kListings[1].entries, kListings[0].entries, growth,
              growth > 0 && growth <= 1.5 ? "" : ", NOT MET");
}

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) return 2;
  bench::NfsHostSetup setup;
  if (!StartHost(flags, &setup)) return 1;
  ExportClients clients;
  if (!OpenClients(flags, setup.host(), &clients)) return 1;
  std::printf("ganesha.nfsd with FSAL_MEM and the module (replicated and 4+2 volumes), files of "
              "%llu MiB, %.2f s per run, %d interleaved rounds\n",
              static_cast<unsigned long long>(flags.file_mib), flags.seconds, flags.rounds);
  for (const std::string& line : flags.module_options) {
    std::printf("module option: %s\n", line.c_str());
  }
  Measured measured;
  if (!RunRounds(flags, &setup, clients, &measured)) return 1;
  std::map<std::string, double> ratios;
  PrintThroughput(measured, &ratios);
  PrintStorageRequests(measured.requests);
  PrintTargets(ratios);
  PrintListings(measured);
  std::printf("\nGateway (ganesha.nfsd with the module) during the module's runs: at most %lld "
              "threads, %.1f MiB resident\n",
              static_cast<long long>(measured.gateway.threads),
              static_cast<double>(measured.gateway.resident_bytes) / (1 << 20));
  RunStableWrites(flags, setup.host(), &measured.errors);
  if (measured.errors > 0 || !measured.drained) {
    std::printf("FAILED: %lld operations failed%s\n", static_cast<long long>(measured.errors),
                measured.drained ? "" : ", some never completed");
  }
  clients.clear();
  const bool stopped = setup.Stop();
  return measured.errors == 0 && measured.drained && stopped ? 0 : 1;
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Main(argc, argv); }
