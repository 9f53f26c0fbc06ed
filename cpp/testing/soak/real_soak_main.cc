// norvane-real-soak: the gateway in the real NFS-Ganesha under NFS traffic from several client
// processes, with faults in the cluster behind it. In a network and mount namespace of its own
// where the machine allows it, it starts norvane-testcluster (two volumes, three storage
// devices, its control commands on standard input), rpcbind and ganesha.nfsd with the module
// exporting both volumes, and then client processes (this program with --client), each with a
// mount of its own speaking NFS over loopback: libnfs NFSv3 for the namespace and the data
// (FILE_SYNC writes, UNSTABLE ones with COMMIT, reads, READDIR, rename, mode changes, truncates,
// unlink) and NFSv4.1/4.2 sessions for opens with UNSTABLE writes and COMMIT, byte-range locks
// probed by a second client, and extended attributes. The seeded fault schedule of the soak
// (fault_schedule.h) restarts the metadata services and storage devices, delays and errors their
// answers, resets connections and moves the cluster's clock past the capabilities' lifetime.
//
//   norvane-real-soak --host-dir <dir> --module <libfsalnorvane.so> --testcluster <program>
//                     [--host-env NAME=value]... [--seconds <n>] [--seed <n>] [--clients <n>]
//                     [--rate <steps/s>] [--request-bound <s>] [--spaced-faults]
//                     [--memory-growth <MiB>] [--fds-growth <n>] [--lose-write]
//                     [--client-time-out <s>] [--dir <run directory>] [--no-namespace]
//                     [--heap-statistics [--judge-heap]] [--heap-profile]
//
// Each client process works in a directory of its own and keeps a model of its files: every
// write the gateway acknowledged (FILE_SYNC, or UNSTABLE covered by a successful COMMIT) is in
// it. A failed operation is retried as an NFS client would; one that cannot finish within two
// minutes is a failure. After the workload every double goes down and up once more with no
// script left, every file is read back through NFS and compared byte for byte, each file's bytes
// on the storage device are compared with the model and each volume's namespace with the
// metadata double's.
//
// A storage restart can lose the lock list of a file the holder locked. The gateway then fails
// every read, write, truncate and commit of that file with EIO for as long as it keeps the file
// open (its own descriptor stays open while the file is in use). Such an I/O error on a file this
// client has locked is expected: the client removes the file, which ends the gateway's open file,
// and drops it from its model. The run fails when more files met it than the client library
// logged lost lock lists, and on the module's EIO lines when no file met it.
//
// The fault schedule is dense (faults in bursts) unless --spaced-faults asks for the spaced one.
// The exports' max_request_wait_s is the request bound (30 s, --request-bound), the longest the
// gateway may take for one NFS request; it is also every request's time-out in the clients.
//
// The run also FAILS when a lock probe of a second client did not see the holder's lock, when an
// NFS request got no answer within the request bound, when the client library logged a line at
// CRITICAL or above or the host one at CRIT, MAJ or FATAL, when the host did not unload the
// module and end cleanly, and when the host's memory or descriptors grew after the warm-up (the
// first third of the run) by more than their bounds: the medians of the samples around the middle
// and the end against the median around the end of the warm-up, memory by --memory-growth MiB
// (64) and descriptors by --fds-growth (32). --heap-statistics asks the host for its heap figures
// at every sample (host_memory.h: libnorvane_heap_profile.so preloaded after a sanitizer runtime
// or jemalloc, as scripts/soak starts it) and prints them. The memory judged is the host's RSS
// where it runs with an allocator of its own (glibc's, or jemalloc), and with --judge-heap (a
// host with a sanitizer runtime) its live heap and the runtime's quarantine of freed blocks:
// there the RSS also holds the runtime's own memory, which grows through a long run while what
// the host holds stays flat, and is only printed beside.
//
// --lose-write plants a fault to show the end check at work: 3 s before the end of the workload
// the storage devices acknowledge their next data write and drop it. --client-time-out gives
// the clients a time-out shorter than the gateway's bound, to show the bound check at work: a
// request the gateway answers between the two fails the run.
//
// --heap-profile (a host with the AddressSanitizer runtime and libnorvane_heap_profile.so
// preloaded, as scripts/soak --heap-profile starts it) has the host print its allocator
// statistics and live allocations by stack into its standard error (ganesha.out of the run
// directory) shortly before the end of the warm-up and at the end of the workload, and the summary
// gives the live heap and the quarantine of both: what grows. Each report holds the host's
// threads for seconds and costs it tens of MiB.
//
// The seed and the fault schedule are printed at the start and again with every failure. The
// last line is "soak passed" (exit status 0) or "soak FAILED" (1).

#include <dirent.h>
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"
#include "testing/soak/cluster_process.h"
#include "testing/soak/fault_schedule.h"
#include "testing/soak/host_memory.h"
#include "testing/soak/libnfs_outcome.h"
#include "testing/soak/soak_run.h"
#include "testing/soak/workload.h"

namespace {

using norvane::testing::Nfs4Client;
using norvane::testing::RealHost;
using norvane::testing::RealHostExport;
using norvane::testing::RealHostOptions;
// The cluster's shape, the kinds of operations, the failure list and the fault player.
using namespace norvane::testing::soak;
using Clock = std::chrono::steady_clock;

// ---- One client process -----------------------------------------------------------------------

struct ClientOptions {
  int index = 0;
  std::string volume;
  int nfs_port = 0;
  int mount_port = 0;
  uint64_t seed = 0;
  int64_t seconds = 0;
  int64_t pace_us = 0;
  // The longest one NFS request may take: the exports' max_request_wait_s, and the time-out of
  // each request of the clients.
  int64_t request_bound_ms = 30000;
  std::string model;
};

// The slowest requests a client reports at its end.
constexpr size_t kSlowestRequestsKept = 5;

// The client's side of the run: the workload over its own mount, then the final check on the
// parent's word. Lines on standard output tell the parent what happened ("failure ...",
// "slow ...", "workload-done", "stats ...", "request ...", "verified").
//
// Every NFS request has the request bound as its time-out: one that got no answer within it is a
// failure of the run. A libnfs function that sends several requests (a lookup of each component
// of a path, then the operation) is timed as a whole.
class Client : public Workload {
 public:
  // REQUIRES: `counters` outlives the client.
  Client(const ClientOptions& options, Counters* counters)
      : Workload(WorkloadSettings(options, counters)), options_(options) {}

  ~Client() override {
    if (nfs_ != nullptr) nfs_destroy_context(nfs_);
  }

  bool Mount() {
    nfs_ = nfs_init_context();
    if (nfs_ == nullptr) return false;
    // A request without an answer within the bound fails ("command timed out").
    nfs_set_timeout(nfs_, static_cast<int>(options_.request_bound_ms));
    nfs_set_autoreconnect(nfs_, -1);
    nfs_set_uid(nfs_, 0);
    nfs_set_gid(nfs_, 0);
    nfs_set_dircache(nfs_, 0);
    const std::string url = "nfs://127.0.0.1/" + options_.volume +
                            "?nfsport=" + std::to_string(options_.nfs_port) +
                            "&mountport=" + std::to_string(options_.mount_port);
    nfs_url* parsed = nfs_parse_url_dir(nfs_, url.c_str());
    if (parsed == nullptr) return false;
    const Outcome mounted = Retry(kLookup, "mount", [&](bool) {
      return Nfs("MOUNT", options_.volume, [&] { return nfs_mount(nfs_, parsed->server, parsed->path); });
    });
    nfs_destroy_url(parsed);
    return mounted.ok;
  }

  // Reads every file back through NFS and compares it with the model; writes the model for the
  // parent's checks against the doubles.
  void VerifyAndWriteModel() {
    if (dir_fileid() == 0) return;
    Verify();
    WriteModel();
  }

  void PrintStats() {
    for (int k = 0; k < kKindCount; ++k) {
      Say("stats " + std::string(kKindNames[k]) + " " + std::to_string(counters()->done[k]) +
          " " + std::to_string(counters()->errors[k]) + " " +
          std::to_string(counters()->slowest_ms[k]));
    }
    Say("locks " + std::to_string(counters()->locks_seen) + " " +
        std::to_string(counters()->locks_missed) + " " +
        std::to_string(counters()->lost_lock_files));
    if (longest_ms() >= 0) Say("longest " + std::to_string(longest_ms()) + " " + longest_text());
    for (const SlowRequest& request : slowest_requests_) {
      Say("request " + std::to_string(request.ms) + " " + std::to_string(request.start_ms) + " " +
          request.text);
    }
  }

  static void Say(const std::string& line) {
    std::string text = line;
    std::replace(text.begin(), text.end(), '\n', ' ');
    printf("%s\n", text.c_str());
    fflush(stdout);
  }

 protected:
  Outcome MakeDirectoryOnce() override {
    return Nfs("MKDIR", DirPath(), [&] { return nfs_mkdir2(nfs_, DirPath().c_str(), 0755); });
  }

  Outcome LookupDirectoryOnce(uint64_t* fileid) override {
    struct nfs_stat_64 st;
    const Outcome found =
        Nfs("GETATTR", DirPath(), [&] { return nfs_stat64(nfs_, DirPath().c_str(), &st); });
    if (found.ok) *fileid = st.nfs_ino;
    return found;
  }

  Outcome CreateOnce(const std::string& name, uint64_t* fileid) override {
    const std::string path = DirPath() + "/" + name;
    struct nfsfh* handle = nullptr;
    const Outcome created =
        Nfs("CREATE", path, [&] { return nfs_creat(nfs_, path.c_str(), 0644, &handle); });
    if (handle != nullptr) nfs_close(nfs_, handle);
    if (!created.ok) return created;
    FileAttributes attributes;
    const Outcome found = LookupOnce(name, &attributes);
    if (found.ok) *fileid = attributes.fileid;
    return found;
  }

  Outcome LookupOnce(const std::string& name, FileAttributes* attributes) override {
    struct nfs_stat_64 st;
    const std::string path = DirPath() + "/" + name;
    const Outcome found = Nfs("GETATTR", path, [&] { return nfs_stat64(nfs_, path.c_str(), &st); });
    if (!found.ok) return found;
    attributes->fileid = st.nfs_ino;
    attributes->size = st.nfs_size;
    attributes->mode = static_cast<uint32_t>(st.nfs_mode & 07777);
    return found;
  }

  // A FILE_SYNC write over NFSv3.
  Outcome WriteStableOnce(const FileModel& file, uint64_t offset,
                          const std::string& bytes) override {
    return WithHandle(file, O_RDWR | O_SYNC,
                      [&](struct nfsfh* handle) { return WriteAll(file, handle, offset, bytes); });
  }

  Outcome WriteUnstableOnce(const FileModel& file, const Writes& writes, bool v4) override {
    if (v4) return UnstableV4(file, writes);
    return WithHandle(file, O_RDWR, [&](struct nfsfh* handle) {
      for (const auto& [offset, bytes] : writes) {
        const Outcome written = WriteAll(file, handle, offset, bytes);
        if (!written.ok) return written;
        Count(kWriteUnstable, true);
      }
      return Nfs("COMMIT", Path(file), [&] { return nfs_fsync(nfs_, handle); });
    });
  }

  Outcome ReadOnce(const FileModel& file, uint64_t offset, uint64_t length, bool v4,
                   std::string* got) override {
    if (v4) return ReadV4(file, offset, length, got);
    return WithHandle(file, O_RDONLY, [&](struct nfsfh* handle) {
      std::string buffer(65536, '\0');
      for (;;) {
        const uint64_t at = offset + got->size();
        const uint64_t want = std::min<uint64_t>(buffer.size(), offset + length - at);
        if (want == 0) return Outcome::Ok();
        int count = 0;
        const Outcome read = Nfs("READ", Path(file), [&] {
          count = nfs_pread(nfs_, handle, at, want, buffer.data());
          return count;
        });
        if (!read.ok) return read;
        if (count == 0) return Outcome::Ok();
        got->append(buffer.data(), static_cast<size_t>(count));
      }
    });
  }

  Outcome ListOnce(std::set<std::string>* names) override {
    struct nfsdir* dir = nullptr;
    const Outcome opened =
        Nfs("READDIR", DirPath(), [&] { return nfs_opendir(nfs_, DirPath().c_str(), &dir); });
    if (!opened.ok) return opened;
    while (struct nfsdirent* entry = nfs_readdir(nfs_, dir)) names->insert(entry->name);
    nfs_closedir(nfs_, dir);
    return Outcome::Ok();
  }

  Outcome RenameOnce(const FileModel& file, const std::string& to) override {
    return Nfs("RENAME", Path(file), [&] {
      return nfs_rename(nfs_, Path(file).c_str(), (DirPath() + "/" + to).c_str());
    });
  }

  Outcome SetModeOnce(const FileModel& file, uint32_t mode) override {
    return Nfs("SETATTR", Path(file),
               [&] { return nfs_chmod(nfs_, Path(file).c_str(), static_cast<int>(mode)); });
  }

  Outcome TruncateOnce(const FileModel& file, uint64_t size) override {
    return Nfs("SETATTR", Path(file), [&] { return nfs_truncate(nfs_, Path(file).c_str(), size); });
  }

  Outcome GetXattrOnce(const FileModel& file, const std::string& key,
                       std::string* value) override {
    Nfs4Client* client = Session(&holder_, 2);
    if (client == nullptr) return V4(&holder_, Nfs4Client::kTransportError, "EXCHANGE_ID");
    return V4Call(&holder_, "GETXATTR", file, [&] { return client->GetXattr(V4Path(file), key, value); });
  }

  Outcome SetXattrOnce(const FileModel& file, const std::string& key,
                       const std::string& value) override {
    Nfs4Client* client = Session(&holder_, 2);
    if (client == nullptr) return V4(&holder_, Nfs4Client::kTransportError, "EXCHANGE_ID");
    return V4Call(&holder_, "SETXATTR", file, [&] { return client->SetXattr(V4Path(file), key, value); });
  }

  Outcome RemoveXattrOnce(const FileModel& file, const std::string& key) override {
    Nfs4Client* client = Session(&holder_, 2);
    if (client == nullptr) return V4(&holder_, Nfs4Client::kTransportError, "EXCHANGE_ID");
    return V4Call(&holder_, "REMOVEXATTR", file, [&] { return client->RemoveXattr(V4Path(file), key); });
  }

  // A write lock of the holder's session, a LOCKT of the second client that must be denied, and
  // the unlock.
  Outcome LockOnce(const FileModel& file, uint64_t start, uint64_t length) override {
    Nfs4Client* holder = Session(&holder_, 2);
    if (holder == nullptr) return V4(&holder_, Nfs4Client::kTransportError, "EXCHANGE_ID");
    Nfs4Client::File held;
    Outcome outcome =
        V4Call(&holder_, "OPEN", file, [&] { return holder->Open(V4Path(file), false, &held); });
    if (!outcome.ok) return outcome;
    outcome = V4Call(&holder_, "LOCK", file, [&] { return holder->Lock(&held, start, length); });
    if (outcome.ok) {
      locked_.insert(file.fileid);
      Nfs4Client* prober = Session(&prober_, 1);
      Nfs4Client::File probed;
      outcome = prober == nullptr
                    ? V4(&prober_, Nfs4Client::kTransportError, "EXCHANGE_ID")
                    : V4Call(&prober_, "OPEN", file,
                             [&] { return prober->Open(V4Path(file), false, &probed); });
      if (outcome.ok) {
        const uint32_t status =
            TimedV4(&prober_, "LOCKT", file, [&] { return prober->TestLock(probed, start, 1); });
        if (status == Nfs4Client::kDenied) {
          counters()->locks_seen++;
        } else if (status == Nfs4Client::kOk) {
          counters()->locks_missed++;
          Fail(Where(file) + ": a LOCKT of a second client on [" + std::to_string(start) +
               ", +1) did not see the holder's write lock on [" + std::to_string(start) + ", +" +
               std::to_string(length) + ")");
        } else {
          outcome = V4(&prober_, status, "LOCKT");
        }
        if (prober_ != nullptr) {
          TimedV4(&prober_, "CLOSE", file, [&] { return prober_->CloseFile(&probed); });
        }
      }
      // The unlock is sent until it is answered: a lock left behind would block the next one.
      for (int i = 0; i < 100 && holder_ != nullptr; ++i) {
        if (TimedV4(&holder_, "LOCKU", file,
                    [&] { return holder_->Unlock(&held, start, length); }) ==
            Nfs4Client::kOk) {
          break;
        }
        Count(kLock, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (holder_ != nullptr) {
      TimedV4(&holder_, "CLOSE", file, [&] { return holder_->CloseFile(&held); });
    }
    return outcome;
  }

  Outcome RemoveOnce(const FileModel& file) override {
    return Nfs("REMOVE", Path(file), [&] { return nfs_unlink(nfs_, Path(file).c_str()); });
  }

  void Fail(const std::string& text) override { Say("failure " + text); }
  void SlowOperation(const std::string& text) override { Say("slow " + text); }
  bool ReadThroughV4() override { return Below(4) == 0; }

  // An I/O error of an I/O operation on a file the holder has locked: when the gateway lost the
  // file's lock list, its I/O fails from then on for as long as the gateway keeps the file open.
  // libnfs's synchronous calls mostly return the NFS status as an errno (EIO for NFS3ERR_IO), but
  // its pread and pwrite answer every failed READ or WRITE with EFAULT, whatever the server's
  // status, and leave the reply's raw bytes as their message. For those the status is asked
  // again with a READ over NFSv4.1, whose status is exact: a lost lock fails every I/O of the
  // file alike.
  bool IsLostLockError(const FileModel& file, Kind kind, const Outcome& outcome) override {
    const bool io = kind == kRead || kind == kWriteSequential || kind == kWriteRandom ||
                    kind == kWriteUnstable || kind == kCommit || kind == kTruncate;
    if (!io || locked_.count(file.fileid) == 0) return false;
    if (outcome.error == EIO || outcome.text.find("NFS3ERR_IO(") != std::string::npos ||
        outcome.text.find(": NFS4ERR_IO") != std::string::npos) {
      return true;
    }
    if (outcome.error != EFAULT) return false;
    std::string got;
    const Outcome probe = ReadV4(file, 0, 1, &got);
    return !probe.ok && probe.text.find(": NFS4ERR_IO") != std::string::npos;
  }
  void FileLostLock(const FileModel& file) override {
    Say("lost lock: " + Where(file) + ": its I/O fails; removing it");
  }
  void FileRemoved(const FileModel& file) override { locked_.erase(file.fileid); }

 private:
  static Settings WorkloadSettings(const ClientOptions& options, Counters* counters) {
    Settings settings;
    settings.index = options.index;
    settings.seed = options.seed;
    settings.volume = options.volume;
    settings.dir_name = "soak-c" + std::to_string(options.index);
    settings.start = Clock::now();
    settings.end = settings.start + std::chrono::seconds(options.seconds);
    settings.pace = std::chrono::microseconds(options.pace_us);
    settings.counters = counters;
    return settings;
  }

  std::string VolumePath() const { return "/" + options_.volume; }
  std::string DirPath() const { return "/" + dir_name(); }
  std::string Path(const FileModel& file) const { return DirPath() + "/" + file.name; }
  // The path through the NFSv4 pseudo file system.
  std::string V4Path(const FileModel& file) const { return VolumePath() + Path(file); }

  Outcome Check(int result, const char* what) {
    return LibnfsOutcome(result, what, result < 0 ? nfs_get_error(nfs_) : nullptr);
  }

  // One libnfs function: `call` returns its result. `what` names its NFS request, `path` what it
  // works on. libnfs's pread and pwrite report a READ or WRITE that got no answer within the
  // client's time-out as "Command was cancelled" (EINTR), not as timed out. Each is a single
  // request, and the gateway answers "later" before the bound: one that failed after the whole
  // bound got no answer in time, whatever libnfs says.
  Outcome Nfs(const char* what, const std::string& path, const std::function<int()>& call) {
    const bool single_request = strcmp(what, "READ") == 0 || strcmp(what, "WRITE") == 0;
    return Timed(std::string(what) + " " + path, [&] {
      const Clock::time_point started = Clock::now();
      Outcome outcome = Check(call(), what);
      if (single_request && !outcome.ok &&
          Clock::now() - started >= std::chrono::milliseconds(options_.request_bound_ms)) {
        outcome.text += ", no answer within the client's time-out";
      }
      return outcome;
    });
  }

  // One NFSv4.1 call of `session`: `call` returns its status.
  Outcome V4Call(std::unique_ptr<Nfs4Client>* session, const char* what, const FileModel& file,
                 const std::function<uint32_t()>& call) {
    const uint32_t status = TimedV4(session, what, file, call);
    return V4(session, status, what);
  }

  // One NFSv4.1 call of `session` whose status the caller judges: timed, and a failure of the
  // run when it got no answer within the bound.
  uint32_t TimedV4(std::unique_ptr<Nfs4Client>* session, const char* what, const FileModel& file,
                   const std::function<uint32_t()>& call) {
    uint32_t status = Nfs4Client::kOk;
    Timed(std::string(what) + " " + V4Path(file), [&] {
      status = call();
      if (status == Nfs4Client::kOk) return Outcome::Ok();
      std::string text = std::string(what) + ": " + Nfs4Client::StatusName(status);
      if (status == Nfs4Client::kTransportError && *session != nullptr) {
        text += " (" + (*session)->error() + ")";
      }
      return Outcome::Error(text);
    });
    return status;
  }

  // Runs one NFS call (`call` gives its outcome), keeps it among the slowest and fails the run
  // when one of its requests got no answer within the request bound.
  Outcome Timed(const std::string& what, const std::function<Outcome()>& call) {
    const Clock::time_point started = Clock::now();
    Outcome outcome = call();
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const int64_t start_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(started - start_).count();
    RecordRequest(SlowRequest{ms, start_ms, what + (outcome.ok ? " ok" : ": " + outcome.text)});
    if (!outcome.ok && (outcome.text.find("timed out") != std::string::npos ||
                        outcome.text.find("no answer within") != std::string::npos)) {
      char text[128];
      snprintf(text, sizeof(text), " got no answer within the request bound of %lld s (sent at +%.1f s)",
               static_cast<long long>(options_.request_bound_ms / 1000),
               static_cast<double>(start_ms) / 1000);
      Fail(what + text + ": " + outcome.text);
    }
    return outcome;
  }

  struct SlowRequest {
    int64_t ms = 0;
    int64_t start_ms = 0;  // since the client's start
    std::string text;
  };

  void RecordRequest(SlowRequest request) {
    if (slowest_requests_.size() == kSlowestRequestsKept &&
        request.ms <= slowest_requests_.back().ms) {
      return;
    }
    auto at = std::find_if(slowest_requests_.begin(), slowest_requests_.end(),
                           [&](const SlowRequest& kept) { return kept.ms < request.ms; });
    slowest_requests_.insert(at, std::move(request));
    if (slowest_requests_.size() > kSlowestRequestsKept) slowest_requests_.pop_back();
  }

  static constexpr uint32_t kExpired = 10011;        // NFS4ERR_EXPIRED
  static constexpr uint32_t kStaleClientId = 10022;  // NFS4ERR_STALE_CLIENTID
  static constexpr uint32_t kBadSession = 10052;     // NFS4ERR_BADSESSION
  static constexpr uint32_t kDeadSession = 10078;    // NFS4ERR_DEADSESSION

  // The NFSv4 sessions: `holder` (NFSv4.2) opens, writes, locks and sets attributes; `prober`
  // (NFSv4.1) is the second client that must see the holder's locks. A session whose call got no answer is
  // dropped and opened afresh on its next use (its stream may hold a late answer).
  Nfs4Client* Session(std::unique_ptr<Nfs4Client>* session, uint32_t minor) {
    if (*session == nullptr) {
      auto fresh = std::make_unique<Nfs4Client>(minor, 0, 0);
      // A call without an answer within the bound is a transport error ("no answer within").
      fresh->set_call_timeout_ms(static_cast<int>(options_.request_bound_ms));
      if (fresh->Connect(options_.nfs_port) != Nfs4Client::kOk) return nullptr;
      *session = std::move(fresh);
    }
    return session->get();
  }
  Outcome V4(std::unique_ptr<Nfs4Client>* session, uint32_t status, const char* what) {
    if (status == Nfs4Client::kOk) return Outcome::Ok();
    std::string text = std::string(what) + ": " + Nfs4Client::StatusName(status);
    if (status == Nfs4Client::kTransportError) {
      if (*session != nullptr) text += " (" + (*session)->error() + ")";
      session->reset();
    }
    // The server forgot the session or the client (its lease ran out while the process waited
    // for the final check): a client opens a new one.
    if (status == kBadSession || status == kDeadSession || status == kStaleClientId ||
        status == kExpired) {
      session->reset();
    }
    return Outcome::Error(text, status == Nfs4Client::kNoXattr ? ENODATA : 0);
  }

  // Opens the file over NFSv3 with `flags`, runs `body` on it and closes it.
  Outcome WithHandle(const FileModel& file, int flags,
                     const std::function<Outcome(struct nfsfh*)>& body) {
    struct nfsfh* handle = nullptr;
    const Outcome opened =
        Nfs("LOOKUP", Path(file), [&] { return nfs_open(nfs_, Path(file).c_str(), flags, &handle); });
    if (!opened.ok) return opened;
    const Outcome outcome = body(handle);
    nfs_close(nfs_, handle);
    return outcome;
  }

  Outcome WriteAll(const FileModel& file, struct nfsfh* handle, uint64_t offset,
                   const std::string& bytes) {
    // One NFS WRITE per call, at most the server's write size, so that each request is timed
    // against the request bound on its own.
    const uint64_t largest = std::max<uint64_t>(nfs_get_writemax(nfs_), 4096);
    size_t done = 0;
    while (done < bytes.size()) {
      int written = 0;
      const Outcome outcome = Nfs("WRITE", Path(file), [&] {
        written = nfs_pwrite(nfs_, handle, offset + done,
                             std::min<uint64_t>(bytes.size() - done, largest),
                             const_cast<char*>(bytes.data() + done));
        return written;
      });
      if (!outcome.ok) return outcome;
      if (written == 0) return Outcome::Error("WRITE: nothing written");
      done += static_cast<size_t>(written);
    }
    return Outcome::Ok();
  }

  // UNSTABLE writes and a COMMIT in an NFSv4.1 open.
  Outcome UnstableV4(const FileModel& file, const Writes& writes) {
    Nfs4Client* client = Session(&holder_, 2);
    if (client == nullptr) return V4(&holder_, Nfs4Client::kTransportError, "EXCHANGE_ID");
    Nfs4Client::File open;
    Outcome outcome =
        V4Call(&holder_, "OPEN", file, [&] { return client->Open(V4Path(file), false, &open); });
    if (!outcome.ok) return outcome;
    for (const auto& write : writes) {
      const uint64_t offset = write.first;
      const std::string& bytes = write.second;
      uint32_t written = 0;
      outcome = V4Call(&holder_, "WRITE", file,
                       [&] { return client->Write(open, offset, bytes, &written); });
      if (outcome.ok && written != bytes.size()) {
        outcome = Outcome::Error("WRITE took " + std::to_string(written) + " of " +
                                 std::to_string(bytes.size()) + " bytes");
      }
      if (!outcome.ok) break;
      Count(kWriteUnstable, true);
    }
    if (outcome.ok) {
      outcome = V4Call(&holder_, "COMMIT", file, [&] { return client->Commit(open); });
    }
    if (holder_ != nullptr) {
      TimedV4(&holder_, "CLOSE", file, [&] { return holder_->CloseFile(&open); });
    }
    return outcome;
  }

  Outcome ReadV4(const FileModel& file, uint64_t offset, uint64_t length, std::string* got) {
    Nfs4Client* client = Session(&holder_, 2);
    if (client == nullptr) return V4(&holder_, Nfs4Client::kTransportError, "EXCHANGE_ID");
    Nfs4Client::File open;
    Outcome outcome =
        V4Call(&holder_, "OPEN", file, [&] { return client->Open(V4Path(file), false, &open); });
    if (!outcome.ok) return outcome;
    for (;;) {
      const uint64_t at = offset + got->size();
      const uint64_t want = std::min<uint64_t>(65536, offset + length - at);
      if (want == 0) break;
      std::string chunk;
      bool eof = false;
      outcome = V4Call(&holder_, "READ", file, [&] {
        return client->Read(open, at, static_cast<uint32_t>(want), &chunk, &eof);
      });
      if (!outcome.ok) break;
      got->append(chunk);
      if (eof || chunk.empty()) break;
    }
    if (holder_ != nullptr) {
      TimedV4(&holder_, "CLOSE", file, [&] { return holder_->CloseFile(&open); });
    }
    return outcome;
  }

  // "dir <name> <file id>", then "file <name> <file id> <mode> <size> <uncertain>" per file, in
  // <model>; the files' bytes one after the other in <model>.data. An uncertain file (1) had an
  // operation given up on: its contents and size are not known.
  void WriteModel() {
    std::ofstream text(options_.model, std::ios::trunc);
    std::ofstream data(options_.model + ".data", std::ios::trunc | std::ios::binary);
    text << "dir " << dir_name() << " " << dir_fileid() << "\n";
    for (const FileModel& file : files()) {
      text << "file " << file.name << " " << file.fileid << " " << file.mode << " "
           << file.data.size() << " " << (Uncertain(file) ? 1 : 0) << "\n";
      data.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
    }
  }

  const ClientOptions options_;
  const Clock::time_point start_ = Clock::now();
  std::vector<SlowRequest> slowest_requests_;
  struct nfs_context* nfs_ = nullptr;
  std::unique_ptr<Nfs4Client> holder_;
  std::unique_ptr<Nfs4Client> prober_;
  // The file ids of the files the holder has held a lock on.
  std::set<uint64_t> locked_;
};

int RunClient(const ClientOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  Counters counters;
  Client client(options, &counters);
  if (!client.Mount()) {
    Client::Say("failure client " + std::to_string(options.index) + ": no mount of /" +
                options.volume);
  } else {
    client.Run();
  }
  Client::Say("workload-done");
  // The parent restarts the doubles with no script left, then says "verify".
  std::string line;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  if (line == "verify") client.VerifyAndWriteModel();
  client.PrintStats();
  Client::Say("verified");
  return 0;
}

// ---- The parent -------------------------------------------------------------------------------

struct Options {
  std::string host_dir;
  std::string module;
  std::string testcluster;
  std::vector<std::string> host_env;
  std::string dir;
  int64_t seconds = 180;
  uint64_t seed = 0;
  int clients = 8;
  int rate = 0;
  int64_t request_bound_s = 30;
  FaultSpacing spacing = FaultSpacing::kDense;
  int64_t memory_growth_mib = 64;
  int64_t fds_growth = 32;
  bool lose_write = false;
  // The clients' time-out when shorter than the request bound (0: the bound itself).
  int64_t client_time_out_s = 0;
  bool private_namespace = true;
  // The host answers heap statistics (libnorvane_heap_profile.so after a sanitizer runtime or
  // jemalloc); with `judge_heap` (a sanitizer runtime) its live heap and quarantine are judged
  // instead of its RSS.
  bool heap_statistics = false;
  bool judge_heap = false;
  bool heap_profile = false;
};

// The client process: its pipes, what it said and its totals.
struct ClientProcess {
  int index = 0;
  int volume = 0;
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  std::string buffer;
  bool workload_done = false;
  bool verified = false;
  bool ended = false;
  std::string model;
};

// One of the slowest NFS requests a client reported.
struct ReportedRequest {
  int64_t ms = 0;
  int64_t start_ms = 0;  // since the run's start, about
  int client = 0;
  std::string text;
};

struct Totals {
  std::vector<ReportedRequest> slowest_requests;
  int64_t done[kKindCount] = {};
  int64_t errors[kKindCount] = {};
  int64_t slowest_ms[kKindCount] = {};
  int64_t locks_seen = 0;
  int64_t locks_missed = 0;
  int64_t lost_lock_files = 0;
  int64_t longest_ms = -1;
  std::string longest_text;
};

void HandleLine(ClientProcess* client, const std::string& line, Totals* totals) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  const std::string rest = line.size() > word.size() + 1 ? line.substr(word.size() + 1) : "";
  if (word == "failure") {
    Fail("client " + std::to_string(client->index) + ": " + rest);
  } else if (word == "slow") {
    printf("slow operation: client %d: %s\n", client->index, rest.c_str());
  } else if (word == "workload-done") {
    client->workload_done = true;
  } else if (word == "verified") {
    client->verified = true;
  } else if (word == "stats") {
    std::string name;
    int64_t done = 0, errors = 0, slowest = 0;
    in >> name >> done >> errors >> slowest;
    const int kind = KindByName(name);
    if (kind < 0) return;
    totals->done[kind] += done;
    totals->errors[kind] += errors;
    totals->slowest_ms[kind] = std::max(totals->slowest_ms[kind], slowest);
  } else if (word == "locks") {
    int64_t seen = 0, missed = 0, lost = 0;
    in >> seen >> missed >> lost;
    totals->locks_seen += seen;
    totals->locks_missed += missed;
    totals->lost_lock_files += lost;
  } else if (word == "request") {
    ReportedRequest request;
    request.client = client->index;
    in >> request.ms >> request.start_ms;
    std::getline(in, request.text);
    totals->slowest_requests.push_back(request);
  } else if (word == "longest") {
    int64_t ms = 0;
    in >> ms;
    if (ms > totals->longest_ms) {
      totals->longest_ms = ms;
      std::string text;
      std::getline(in, text);
      totals->longest_text = "client " + std::to_string(client->index) + ":" + text;
    }
  } else {
    printf("client %d: %s\n", client->index, line.c_str());
  }
  fflush(stdout);
}

// Reads what the clients say until `done` holds for every one of them or `deadline` passes;
// false at the deadline.
bool ReadClients(std::vector<ClientProcess>* clients, Totals* totals,
                 const std::function<bool(const ClientProcess&)>& done, Clock::time_point deadline) {
  for (;;) {
    std::vector<struct pollfd> fds;
    std::vector<ClientProcess*> open;
    bool all = true;
    for (ClientProcess& client : *clients) {
      if (!done(client) && !client.ended) all = false;
      if (!client.ended) {
        fds.push_back({client.from, POLLIN, 0});
        open.push_back(&client);
      }
    }
    if (all) return true;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, 1000))) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ClientProcess* client = open[i];
      char chunk[4096];
      const ssize_t n = read(client->from, chunk, sizeof(chunk));
      if (n <= 0) {
        client->ended = true;
        continue;
      }
      client->buffer.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = client->buffer.find('\n')) != std::string::npos;) {
        const std::string line = client->buffer.substr(0, end);
        client->buffer.erase(0, end + 1);
        HandleLine(client, line, totals);
      }
    }
  }
}

// The host's RSS, threads and descriptors now (its heap figures are asked of it apart).
HostSample SampleProcess(pid_t pid, double at_s) {
  HostSample sample;
  sample.at_s = at_s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) sample.rss_kb = std::stoll(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::stoi(line.substr(8));
  }
  sample.fds = 0;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fd_dir.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++sample.fds;
    }
    closedir(dir);
  } else {
    sample.fds = -1;
  }
  return sample;
}

// The number of open files whose lock list the client library logged as lost.
int64_t LostLockLists(const std::string& path) {
  std::istringstream log(norvane::testing::ReadWholeFile(path));
  std::string line;
  int64_t lost = 0;
  while (std::getline(log, line)) {
    if (line.find("could not be renewed due to error") != std::string::npos &&
        line.find("LOST_LOCK") != std::string::npos) {
      lost++;
    }
  }
  return lost;
}

// The client library's log lines at CRITICAL, ALERT or EMERGENCY ("[ C |", "[ A |", "[ e |").
std::vector<std::string> SevereLibraryLines(const std::string& path) {
  std::vector<std::string> severe;
  std::istringstream log(norvane::testing::ReadWholeFile(path));
  std::string line;
  while (std::getline(log, line)) {
    if (line.rfind("[ C |", 0) == 0 || line.rfind("[ A |", 0) == 0 || line.rfind("[ e |", 0) == 0) {
      severe.push_back(line);
    }
  }
  return severe;
}

std::string RepeatArguments(const Options& options) {
  std::string text = "--seed " + std::to_string(options.seed) + " --seconds " +
                     std::to_string(options.seconds) + " --clients " +
                     std::to_string(options.clients);
  if (options.rate > 0) text += " --rate " + std::to_string(options.rate);
  if (options.request_bound_s != 30) {
    text += " --request-bound " + std::to_string(options.request_bound_s);
  }
  if (options.spacing == FaultSpacing::kSpaced) text += " --spaced-faults";
  if (options.lose_write) text += " --lose-write";
  if (options.client_time_out_s > 0) {
    text += " --client-time-out " + std::to_string(options.client_time_out_s);
  }
  if (options.heap_profile) text += " --heap-profile";
  return text;
}

constexpr char kUsage[] =
    "usage: norvane-real-soak --host-dir <dir> --module <libfsalnorvane.so> --testcluster <program>\n"
    "                         [--host-env NAME=value]... [--seconds <n, 60 or more>] [--seed <n>]\n"
    "                         [--clients <n>] [--rate <steps/s>] [--request-bound <s>]\n"
    "                         [--spaced-faults] [--memory-growth <MiB>] [--fds-growth <n>]\n"
    "                         [--lose-write] [--client-time-out <s>]\n"
    "                         [--heap-statistics [--judge-heap]] [--heap-profile]\n"
    "                         [--dir <run directory>] [--no-namespace]\n";

// Parses the options of both roles; false on anything it does not know.
bool ParseOptions(int argc, char** argv, Options* options, ClientOptions* client, bool* is_client) {
  options->seed = static_cast<uint64_t>(std::random_device()()) % 1000000000;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-namespace") {
      options->private_namespace = false;
      continue;
    }
    if (name == "--lose-write") {
      options->lose_write = true;
      continue;
    }
    if (name == "--spaced-faults") {
      options->spacing = FaultSpacing::kSpaced;
      continue;
    }
    if (name == "--heap-statistics") {
      options->heap_statistics = true;
      continue;
    }
    if (name == "--judge-heap") {
      options->judge_heap = true;
      continue;
    }
    if (name == "--heap-profile") {
      options->heap_profile = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    char* end = nullptr;
    const long long number = strtoll(value.c_str(), &end, 10);
    const bool numeric = !value.empty() && *end == '\0' && number >= 0;
    if (name == "--host-dir") {
      options->host_dir = value;
    } else if (name == "--module") {
      options->module = value;
    } else if (name == "--testcluster") {
      options->testcluster = value;
    } else if (name == "--host-env" && value.find('=') != std::string::npos) {
      options->host_env.push_back(value);
    } else if (name == "--dir") {
      options->dir = value;
    } else if (name == "--seconds" && numeric && number >= 60 && number <= 7 * 86400) {
      options->seconds = number;
    } else if (name == "--seed" && numeric) {
      options->seed = static_cast<uint64_t>(number);
    } else if (name == "--clients" && numeric && number >= 1 && number <= 64) {
      options->clients = static_cast<int>(number);
    } else if (name == "--rate" && numeric && number <= 100000) {
      options->rate = static_cast<int>(number);
    } else if (name == "--request-bound" && numeric && number >= 2 && number <= 600) {
      options->request_bound_s = number;
    } else if (name == "--client-time-out" && numeric && number >= 1 && number <= 600) {
      options->client_time_out_s = number;
    } else if (name == "--memory-growth" && numeric) {
      options->memory_growth_mib = number;
    } else if (name == "--fds-growth" && numeric) {
      options->fds_growth = number;
      // The client role's options.
    } else if (name == "--client" && numeric) {
      *is_client = true;
      client->index = static_cast<int>(number);
    } else if (name == "--volume") {
      client->volume = value;
    } else if (name == "--nfs-port" && numeric) {
      client->nfs_port = static_cast<int>(number);
    } else if (name == "--mount-port" && numeric) {
      client->mount_port = static_cast<int>(number);
    } else if (name == "--client-seed" && numeric) {
      client->seed = static_cast<uint64_t>(number);
    } else if (name == "--client-seconds" && numeric) {
      client->seconds = number;
    } else if (name == "--pace-us" && numeric) {
      client->pace_us = number;
    } else if (name == "--request-bound-ms" && numeric) {
      client->request_bound_ms = number;
    } else if (name == "--model") {
      client->model = value;
    } else {
      return false;
    }
  }
  if (*is_client) return !client->volume.empty() && client->nfs_port > 0 && !client->model.empty();
  return !options->host_dir.empty() && !options->module.empty() && !options->testcluster.empty() &&
         (options->heap_statistics || !options->judge_heap);
}

// Reads a client's model (Client::WriteModel) and checks it against the doubles: every file's
// bytes on the storage device, and the entries the volume's namespace must hold.
void CheckModel(ClusterProcess* cluster, const ClientProcess& client,
                norvane::testing::soak::NamespaceModel* expected) {
  const std::string volume = kVolumes[client.volume];
  std::ifstream text(client.model);
  std::ifstream data(client.model + ".data", std::ios::binary);
  std::string word;
  std::string dir;
  if (!(text >> word) || word != "dir") {
    Fail("client " + std::to_string(client.index) + " left no model");
    return;
  }
  uint64_t dir_fileid = 0;
  text >> dir >> dir_fileid;
  char mode_text[16];
  snprintf(mode_text, sizeof(mode_text), "%o", S_IFDIR | 0755);
  (*expected)["/" + dir] = std::to_string(dir_fileid) + " " + mode_text + " ?";
  while (text >> word) {
    std::string name;
    uint64_t fileid = 0;
    uint32_t mode = 0;
    size_t size = 0;
    int uncertain = 0;
    text >> name >> fileid >> mode >> size >> uncertain;
    std::string bytes(size, '\0');
    data.read(bytes.data(), static_cast<std::streamsize>(size));
    const std::string path = "/" + dir + "/" + name;
    snprintf(mode_text, sizeof(mode_text), "%o", S_IFREG | mode);
    // A file with an operation its client gave up on (a failure already) may hold what that
    // operation did: only its place in the namespace is checked.
    (*expected)[path] = std::to_string(fileid) + " " + mode_text + " " +
                        (uncertain != 0 ? "?" : std::to_string(size));
    if (uncertain != 0) continue;
    const std::string difference = norvane::testing::soak::CompareStoredData(
        cluster, volume, fileid, bytes,
        volume + ":" + path + " (file id " + std::to_string(fileid) + ")");
    if (!difference.empty()) Fail(difference);
  }
}

// Where the host finds the module: a link in a plug-in directory of the run directory, to the
// module's absolute path (LinkHostModules). False, with the reason printed, when it cannot be made.
bool LinkModule(const Options& options, std::string* plugins) {
  *plugins = options.dir + "/plugins";
  std::string why;
  if (!norvane::testing::LinkHostModules(options.host_dir, options.module, *plugins, &why)) {
    fprintf(stderr, "norvane-real-soak: %s\n", why.c_str());
    return false;
  }
  return true;
}

// The host's settings: the module from `plugins` exports each volume of the cluster at
// `registry`, its client library logging into `library_log`.
RealHostOptions HostOptions(const Options& options, const std::string& plugins,
                            const std::string& registry, const std::string& library_log) {
  const std::string cfg = options.dir + "/nfs-adapter.cfg";
  // The smallest object cache the client accepts, so that its budget is reached.
  std::ofstream(cfg, std::ios::trunc) << "cache-size = 134217728\n";
  RealHostOptions host_options;
  host_options.host_dir = options.host_dir;
  host_options.run_dir = options.dir;
  host_options.plugins_dir = plugins;
  host_options.private_namespace = options.private_namespace;
  host_options.environment = options.host_env;
  for (int v = 0; v < kVolumeCount; ++v) {
    const std::string volume = kVolumes[v];
    host_options.exports.push_back(RealHostExport{
        v + 2,
        "/" + volume,
        "/" + volume,
        {"Name = Norvane;", "volume_url = \"" + registry + "/" + volume + "\";",
         "log_file = \"" + library_log + "\";", "log_level = WARN;", "cfg = \"" + cfg + "\";",
         "max_request_wait_s = " + std::to_string(options.request_bound_s) + ";"}});
  }
  return host_options;
}

// Starts the client processes (this program with --client), each with its own mount of one
// volume through `host`; false when their pipes cannot be had. A client that did not start is a
// failure and counts as ended.
bool SpawnClients(const Options& options, const RealHost& host,
                  std::vector<ClientProcess>* clients) {
  char self[4096];
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (self_length <= 0) return false;
  self[self_length] = '\0';
  const int64_t pace_us = options.rate > 0 ? int64_t{1000000} * options.clients / options.rate : 0;
  clients->resize(static_cast<size_t>(options.clients));
  for (int c = 0; c < options.clients; ++c) {
    ClientProcess& client = (*clients)[static_cast<size_t>(c)];
    client.index = c;
    client.volume = c % kVolumeCount;
    client.model = options.dir + "/client-" + std::to_string(c) + ".model";
    int to[2];
    int from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    client.pid = norvane::testing::SpawnChild(
        self,
        {"--client", std::to_string(c), "--volume", kVolumes[client.volume], "--nfs-port",
         std::to_string(host.nfs_port()), "--mount-port", std::to_string(host.mount_port()),
         "--client-seed", std::to_string(options.seed), "--client-seconds",
         std::to_string(options.seconds), "--pace-us", std::to_string(pace_us),
         "--request-bound-ms",
         std::to_string((options.client_time_out_s > 0 ? options.client_time_out_s
                                                       : options.request_bound_s) *
                        1000),
         "--model",
         client.model},
        {}, to[0], from[1], false);
    close(to[0]);
    close(from[1]);
    client.to = to[1];
    client.from = from[0];
    if (client.pid < 0) {
      Fail("client " + std::to_string(c) + " did not start");
      client.ended = true;
    }
  }
  return true;
}

// The host's and the client library's log lines at their severe levels, each a failure once;
// the module's EIO lines are held back for the end, where they are checked against the lost locks
// the clients met.
// Thread-safety: Check from one thread at a time.
class SevereLines {
 public:
  SevereLines(const RealHost* host, std::string library_log)
      : host_(host), library_log_(std::move(library_log)) {}

  void Check() {
    const std::vector<std::string> host_lines = host_->SevereLogLines();
    for (size_t i = host_seen_; i < host_lines.size(); ++i) {
      if (norvane::testing::IsLostLockIoLine(host_lines[i])) {
        io_error_lines_.push_back(host_lines[i]);
      } else {
        Fail("host log: " + host_lines[i]);
      }
    }
    host_seen_ = std::max(host_seen_, host_lines.size());
    const std::vector<std::string> library_lines = SevereLibraryLines(library_log_);
    for (size_t i = library_seen_; i < library_lines.size(); ++i) {
      Fail("client library log: " + library_lines[i]);
    }
    library_seen_ = std::max(library_seen_, library_lines.size());
  }

  size_t host_seen() const { return host_seen_; }
  size_t library_seen() const { return library_seen_; }
  const std::vector<std::string>& io_error_lines() const { return io_error_lines_; }

 private:
  const RealHost* const host_;
  const std::string library_log_;
  size_t host_seen_ = 0;
  size_t library_seen_ = 0;
  std::vector<std::string> io_error_lines_;
};

// Waits for every client's workload to end; a client that is not done well after the end (its
// retries bounded by kRetryLimit, each call by the call bound) hangs.
void AwaitWorkloads(const Options& options, Clock::time_point start,
                    std::vector<ClientProcess>* clients, Totals* totals) {
  const auto hang_limit = std::chrono::seconds(options.seconds) + kRetryLimit +
                          std::chrono::seconds(options.request_bound_s + 30);
  if (ReadClients(clients, totals, [](const ClientProcess& c) { return c.workload_done; },
                  start + hang_limit)) {
    return;
  }
  for (const ClientProcess& client : *clients) {
    if (!client.workload_done && !client.ended) {
      Fail("client " + std::to_string(client.index) + " hangs: its workload did not end by +" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(hang_limit).count()) +
           " s");
    }
  }
}

// What the final check compared.
struct Verification {
  size_t entries = 0;  // namespace entries
  bool passed = false;
};

// The final check, after every double went down and up once more with no script left: every
// client reads its files back through NFS, then its model is checked against the storage
// devices and each volume's namespace against the metadata double.
Verification VerifyAll(const Options& options, ClusterProcess* cluster,
                       std::vector<ClientProcess>* clients, Totals* totals) {
  RestartEveryDouble(cluster);
  const int failures_before = FailureCount();
  for (ClientProcess& client : *clients) {
    if (client.workload_done && !client.ended && write(client.to, "verify\n", 7) != 7) {
      Fail("client " + std::to_string(client.index) + " took no verify");
    }
  }
  const auto verify_limit = kRetryLimit + std::chrono::seconds(options.request_bound_s + 120);
  if (!ReadClients(clients, totals, [](const ClientProcess& c) { return c.verified; },
                   Clock::now() + verify_limit)) {
    for (const ClientProcess& client : *clients) {
      if (!client.verified && !client.ended) {
        Fail("client " + std::to_string(client.index) + " hangs in the final check");
      }
    }
  }
  norvane::testing::soak::NamespaceModel expected[kVolumeCount];
  for (const ClientProcess& client : *clients) {
    if (!client.verified) {
      Fail("client " + std::to_string(client.index) + " did not finish its final check");
      continue;
    }
    CheckModel(cluster, client, &expected[client.volume]);
  }
  Verification verification;
  for (int v = 0; v < kVolumeCount; ++v) {
    verification.entries += expected[v].size();
    for (const std::string& difference :
         norvane::testing::soak::CompareNamespace(cluster, kVolumes[v], expected[v])) {
      Fail(difference);
    }
  }
  verification.passed = FailureCount() == failures_before;
  return verification;
}

// Ends the clients (the end of their input); a hung one is killed, one that did not end with
// status 0 is a failure.
void EndClients(std::vector<ClientProcess>* clients) {
  for (ClientProcess& client : *clients) {
    close(client.to);
    if (client.pid <= 0) continue;
    int status = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (waitpid(client.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        kill(client.pid, SIGKILL);
        waitpid(client.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Fail("client " + std::to_string(client.index) + " ended with status " +
           std::to_string(status));
    }
    close(client.from);
  }
}

// Ends the host while the doubles still answer: it must unload the module and end cleanly.
void StopHost(RealHost* host, SevereLines* severe) {
  severe->Check();
  std::string why;
  if (!host->Stop(&why)) Fail("ganesha.nfsd did not end cleanly: " + why);
  severe->Check();
  // The log holds every start of the host: only this instance's lines tell of this stop.
  if (host->InstanceLog().find("FSAL Norvane unloaded") == std::string::npos) {
    Fail("the host did not log that it unloaded the module");
  }
}

// The operations by kind, the longest one, the lock probes, the lost locks, the faults, the
// host's samples and the final check.
// The slowest NFS requests of the run, each with the faults of the schedule that came up to a
// minute before it was sent or while it waited: where its time went.
void PrintSlowestRequests(const Totals& totals, const std::vector<Fault>& schedule) {
  std::vector<ReportedRequest> requests = totals.slowest_requests;
  std::sort(requests.begin(), requests.end(),
            [](const ReportedRequest& a, const ReportedRequest& b) { return a.ms > b.ms; });
  if (requests.size() > 10) requests.resize(10);
  printf("slowest NFS requests (a libnfs call on a path counts its lookups too), with the faults "
         "from a minute before each until its answer:\n");
  for (const ReportedRequest& request : requests) {
    printf("  %6.1f s from +%.1f s, client %d:%s\n", static_cast<double>(request.ms) / 1000,
           static_cast<double>(request.start_ms) / 1000, request.client, request.text.c_str());
    for (const Fault& fault : schedule) {
      if (fault.at_ms < request.start_ms - 60000 || fault.at_ms > request.start_ms + request.ms) {
        continue;
      }
      printf("           +%.1f s %s\n", static_cast<double>(fault.at_ms) / 1000,
             fault.command.c_str());
    }
  }
}

void PrintSummary(const Options& options, double workload_s, const Totals& totals,
                  const std::vector<Fault>& schedule, const FaultPlayer& faults,
                  const std::vector<HostSample>& samples,
                  const SevereLines& severe, const std::string& library_log,
                  const Verification& verification) {
  printf("\noperations per second by kind over %.0f s (errors retried; the slowest operation with "
         "its retries, the final check included):\n",
         workload_s);
  for (int k = 0; k < kKindCount; ++k) {
    // Opens and closes are parts of the other operations here.
    if (k == kOpen || k == kClose) continue;
    printf("  %-15s %10lld  %8.1f/s  errors %lld, slowest %.1f s\n", kKindNames[k],
           static_cast<long long>(totals.done[k]), totals.done[k] / workload_s,
           static_cast<long long>(totals.errors[k]),
           static_cast<double>(totals.slowest_ms[k]) / 1000);
  }
  if (totals.longest_ms >= 0) printf("longest operation: %s\n", totals.longest_text.c_str());
  PrintSlowestRequests(totals, schedule);
  printf("lock probes: %lld saw the holder's lock, %lld did not\n",
         static_cast<long long>(totals.locks_seen), static_cast<long long>(totals.locks_missed));
  // A file whose I/O failed after its locks were lost is expected only where the client library
  // lost a lock list, and so are the module's EIO lines (a file whose list was lost can also be
  // removed before any I/O met it: its close before the unlink fails).
  const int64_t lost_lock_lists = LostLockLists(library_log);
  const std::vector<std::string>& io_error_lines = severe.io_error_lines();
  printf("lost locks: %lld lock lists lost, %lld files removed after their I/O failed, %zu module "
         "EIO lines\n",
         static_cast<long long>(lost_lock_lists), static_cast<long long>(totals.lost_lock_files),
         io_error_lines.size());
  if (totals.lost_lock_files > lost_lock_lists) {
    Fail(std::to_string(totals.lost_lock_files) + " files failed their I/O as after a lost lock, " +
         "but the client library lost " + std::to_string(lost_lock_lists) + " lock lists");
  }
  if (!io_error_lines.empty() && lost_lock_lists == 0) {
    Fail("host log: " + io_error_lines.front() + " (" + std::to_string(io_error_lines.size()) +
         " such lines, and no lock list was lost)");
  }
  printf("%s\n", faults.Summary().c_str());
  GrowthBounds bounds;
  bounds.judge = options.judge_heap ? GrowthJudge::kHeap : GrowthJudge::kRss;
  bounds.memory_mib = options.memory_growth_mib;
  bounds.fds = options.fds_growth;
  const GrowthCheck growth = CheckHostGrowth(samples, workload_s, bounds);
  printf("%s", growth.report.c_str());
  for (const std::string& failure : growth.failures) Fail(failure);
  printf("severe log lines: host %zu, client library %zu\n", severe.host_seen(),
         severe.library_seen());
  printf("verification: %zu namespace entries; every file read back through NFS and from the "
         "storage devices and compared, namespaces compared: %s\n",
         verification.entries, verification.passed ? "all as acknowledged" : "FAILED");
}

}  // namespace

// libnfs keeps the NFSv4 client name it is given after its context is destroyed.
extern "C" const char* __lsan_default_suppressions() { return "leak:nfs4_set_client_name\n"; }

int main(int argc, char** argv) {
  Options options;
  ClientOptions client_options;
  bool is_client = false;
  if (!ParseOptions(argc, argv, &options, &client_options, &is_client)) {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }
  if (is_client) return RunClient(client_options);

  signal(SIGPIPE, SIG_IGN);
  if (options.private_namespace) {
    std::string why;
    options.private_namespace = norvane::testing::EnterPrivateNamespaces(&why);
    printf("namespaces: %s\n", options.private_namespace
                                   ? "a private network and mount namespace"
                                   : ("the machine's (" + why + "), free loopback ports").c_str());
  }
  if (options.dir.empty()) {
    char pattern[] = "/tmp/norvane-real-soak.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    options.dir = pattern;
  }
  const int64_t duration_ms = options.seconds * 1000;
  std::vector<Fault> schedule =
      norvane::testing::soak::MakeSchedule(options.seed, duration_ms, options.spacing);
  if (options.lose_write) schedule.push_back({duration_ms - 3000, "lost-write", "lose-next-write"});
  printf("soak through the real host: seed %llu, %lld s, %d client processes, %s, request bound "
         "%lld s, run directory %s\n",
         static_cast<unsigned long long>(options.seed), static_cast<long long>(options.seconds),
         options.clients,
         options.rate > 0 ? (std::to_string(options.rate) + " steps/s").c_str() : "unpaced",
         static_cast<long long>(options.request_bound_s), options.dir.c_str());
  printf("fault schedule (%s, %zu faults, then the quiet end):\n%s",
         options.spacing == FaultSpacing::kSpaced ? "spaced" : "dense", schedule.size() - 1,
         norvane::testing::soak::ScheduleText(schedule).c_str());
  if (options.lose_write) {
    printf("planted fault: 3 s before the end the storage devices acknowledge their next data "
           "write and drop it\n");
  }
  fflush(stdout);

  std::string plugins;
  if (!LinkModule(options, &plugins)) return 1;
  ClusterProcess cluster(Fail);
  std::vector<std::string> cluster_environment;
  if (options.lose_write) cluster_environment.push_back("NORVANE_STORAGE_LOSE_WRITE=1");
  if (!cluster.Start(options.testcluster, cluster_environment)) {
    fprintf(stderr, "norvane-real-soak: norvane-testcluster did not start\nsoak FAILED\n");
    return 1;
  }
  printf("test cluster: registry %s, volumes alpha and beta, %d storage devices\n",
         cluster.registry().c_str(), kDeviceCount);
  const std::string library_log = options.dir + "/norvane.log";
  HostHeap heap(options.dir, options.dir + "/ganesha.out");
  if (options.heap_statistics || options.heap_profile) {
    std::string why;
    if (!heap.Open(&why)) {
      fprintf(stderr, "norvane-real-soak: %s\nsoak FAILED\n", why.c_str());
      return 1;
    }
    for (const std::string& item : heap.Environment()) options.host_env.push_back(item);
  }
  RealHost host(HostOptions(options, plugins, cluster.registry(), library_log));
  std::string why;
  if (!host.Start(&why)) {
    fprintf(stderr, "norvane-real-soak: %s\nsoak FAILED\n", why.c_str());
    return 1;
  }
  const pid_t host_pid = host.host_pid();
  printf("ganesha.nfsd (pid %d): NFS on 127.0.0.1:%d, MOUNT on 127.0.0.1:%d, log %s\n",
         static_cast<int>(host_pid), host.nfs_port(), host.mount_port(), host.log_path().c_str());
  fflush(stdout);

  // The clients, each with its own mount; the fault schedule counts from their start.
  const auto start = Clock::now();
  std::vector<ClientProcess> clients;
  if (!SpawnClients(options, host, &clients)) return 1;
  auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  FaultPlayer faults(&cluster, schedule, start);
  // The host's samples every 10 s, with its and the client library's severe log lines.
  SevereLines severe(&host, library_log);
  std::vector<HostSample> samples;
  bool warm_profiled = false;
  // The warm-up's report comes before the samples the growth is measured from (the warm-up's
  // last 10 s or 1/40 of the run, CheckHostGrowth), with 30 s to spare: the report's own memory
  // (the sanitizer's walk of the heap and its symbolizer, tens of MiB in the host) is then part
  // of the base and not of the growth.
  const double run_s = static_cast<double>(options.seconds);
  const double warm_profile_s =
      std::max(run_s / 6, run_s / 3 - std::max(10.0, run_s / 40) - 30);
  Periodic sampler(std::chrono::seconds(10), true, [&] {
    HostSample sample = SampleProcess(host_pid, seconds_since_start());
    // The statistics come within milliseconds from a host that runs; a host held by a report of
    // its live allocations answers later, and the sample has no heap figures then.
    if (options.heap_statistics) sample.heap = heap.Statistics(std::chrono::seconds(5));
    severe.Check();
    std::string heap_text;
    if (sample.heap.known()) {
      heap_text = " live heap " + std::to_string(sample.heap.live_bytes / 1024) + " kB";
      if (sample.heap.quarantined_bytes >= 0) {
        heap_text += " quarantine " + std::to_string(sample.heap.quarantined_bytes / 1024) + " kB";
      }
    } else if (options.heap_statistics) {
      heap_text = " heap unknown";
    }
    printf("sample %6.0fs host rss %lld kB%s threads %d fds %d, %d failures\n", sample.at_s,
           static_cast<long long>(sample.rss_kb), heap_text.c_str(), sample.threads, sample.fds,
           FailureCount());
    fflush(stdout);
    samples.push_back(sample);
    if (options.heap_profile && !warm_profiled && sample.at_s >= warm_profile_s) {
      warm_profiled = true;
      heap.Profile("at the end of the warm-up", std::chrono::milliseconds(0));
    }
  });

  Totals totals;
  AwaitWorkloads(options, start, &clients, &totals);
  const double workload_s = seconds_since_start();
  sampler.Stop();
  faults.Stop();
  if (options.heap_profile && !heap.Profile("at the end of the workload", std::chrono::minutes(3))) {
    printf("host heap: the report at the end of the workload did not come within 3 minutes\n");
  }
  const Verification verification = VerifyAll(options, &cluster, &clients, &totals);
  EndClients(&clients);
  StopHost(&host, &severe);
  PrintSummary(options, workload_s, totals, schedule, faults, samples, severe, library_log,
               verification);
  if (options.heap_statistics) printf("%s\n", heap.StatisticsSummary().c_str());
  if (options.heap_profile) {
    for (const std::string& line : heap.ProfileSummary()) printf("%s\n", line.c_str());
  }

  const bool passed = FailureCount() == 0;
  if (!passed) {
    PrintFailures(options.seed, RepeatArguments(options), schedule);
    printf("run directory (host and client library logs): %s\n", options.dir.c_str());
  } else {
    printf("soak passed (seed %llu)\n", static_cast<unsigned long long>(options.seed));
  }
  fflush(stdout);
  fflush(stderr);
  return passed ? 0 : 1;
}
