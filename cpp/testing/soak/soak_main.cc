// norvane-soak: the whole gateway under mixed NFS traffic with faults. It starts norvane-testcluster
// (two volumes, three storage devices, with its control commands on standard input), loads the
// module into the stand-in host, makes one export per volume and drives them from client threads
// with a seeded workload (create, sequential and random writes, unstable writes with COMMIT,
// reads, READDIR, rename, mode changes, truncates, extended attributes, byte-range locks,
// unlink), while a seeded fault schedule restarts the metadata services and storage devices,
// delays and errors their answers, resets connections and moves the cluster's clock past the
// capabilities' lifetime. The end of the run (its last sixth, at most 2 minutes) has no faults and
// begins by clearing every script the faults left (fault_schedule.h).
//
//   norvane-soak --module <libfsalnorvane.so> --testcluster <norvane-testcluster>
//                [--seconds <n>] [--seed <n>] [--threads <n>] [--rate <steps/s>]
//                [--dir <run directory>] [--heap-profile]
//
// Each thread works in a directory of its own and keeps a model of its files: every write the
// gateway acknowledged (a FILE_SYNC answer, or UNSTABLE ones covered by a successful COMMIT) is in
// it. An operation that fails is retried as an NFS client would (an unstable write whose COMMIT
// failed is sent again stable), so the model is exact; an operation that cannot finish within two
// minutes is a failure. An operation that took 30 s or more, retries included, is printed when it
// ends ("slow operation"), the longest one in the summary. At the end every file is read back and
// compared byte for byte, and the namespace of each volume is compared with the metadata double's
// table. Every 10 s a sample line gives the process's RSS, the bytes in live allocations ("heap"),
// the bytes of file contents the soak's own models hold ("model", part of the heap), threads, open
// descriptors and the client's cache against its budget. The summary gives them at the start,
// after the warm-up (the first third of the run), in the middle of the rest and at the end of the
// workload, with the medians of the samples around each point, and whether RSS and descriptors
// stayed within 10 % of their after-warm-up figures.
//
// The seed and the fault schedule are printed at the start and again with every failure; the same
// seed gives the same schedule and the same operations per thread. The last line is "soak passed"
// (exit status 0) or "soak FAILED" (1).

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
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

#include "fsal/fsal_operations.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/soak/cluster_process.h"
#include "testing/soak/fault_schedule.h"
#include "testing/soak/soak_run.h"

namespace {

using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;
using norvane::testing::LoopbackHttpGet;
using norvane::testing::StatusServerPort;
using Clock = std::chrono::steady_clock;

using norvane::testing::soak::ClusterProcess;
// The kinds of operations, the failure list and the fault player.
using namespace norvane::testing::soak;
using norvane::testing::soak::Fault;
using norvane::testing::soak::kDeviceCount;
using norvane::testing::soak::kVolumeCount;
using norvane::testing::soak::kVolumes;
// How long an operation is retried before the soak calls it stuck.
constexpr auto kRetryLimit = std::chrono::seconds(120);
constexpr int kMaxFilesPerThread = 12;
constexpr uint64_t kMaxFileSize = 512 * 1024;

// ---- Counters ---------------------------------------------------------------------------------

std::atomic<int64_t> done_count[kKindCount];
std::atomic<int64_t> error_count[kKindCount];
// The longest a single operation of the kind took, retries included, in milliseconds.
std::atomic<int64_t> slowest_ms[kKindCount];
std::atomic<int64_t> lock_conflicts_seen{0};
// The bytes of file contents the workers' models hold: the soak's own memory, which grows with the
// files up to kMaxFilesPerThread files of kMaxFileSize bytes per thread.
std::atomic<int64_t> model_bytes{0};

// The start of the workload, for the times in the slow-operation lines.
Clock::time_point run_start;

int64_t MsSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run_start).count();
}
// An operation that took at least this long, retries included, is printed when it ends.
constexpr int64_t kSlowOperationMs = 30000;
std::mutex longest_mutex;
int64_t longest_ms = -1;    // guarded by longest_mutex
std::string longest_text;   // guarded by longest_mutex

// Records how long an operation of `kind` took, retries included; `where` names it.
void RecordDuration(Kind kind, Clock::time_point started, int attempts, const std::string& where) {
  const Clock::time_point now = Clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  int64_t seen = slowest_ms[kind].load();
  while (ms > seen && !slowest_ms[kind].compare_exchange_weak(seen, ms)) {
  }
  char text[256];
  snprintf(text, sizeof(text), "%s in %s, %.1f s from +%.1f s, %d attempt%s", kKindNames[kind],
           where.c_str(), static_cast<double>(ms) / 1000,
           std::chrono::duration<double>(started - run_start).count(), attempts,
           attempts == 1 ? "" : "s");
  if (ms >= kSlowOperationMs) {
    printf("slow operation: %s\n", text);
    fflush(stdout);
  }
  std::lock_guard<std::mutex> lock(longest_mutex);
  if (ms > longest_ms) {
    longest_ms = ms;
    longest_text = text;
  }
}
std::atomic<int64_t> lock_conflicts_missed{0};

// ---- Process samples --------------------------------------------------------------------------

// The sanitizer allocator's bytes in live allocations, when the program runs under one: unlike
// RSS it leaves out the quarantine of freed blocks and the allocator's free lists.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
// The live allocations grouped by the stack that made them (with --heap-profile).
extern "C" void __sanitizer_print_memory_profile(size_t top_percent, size_t max_contexts)
    __attribute__((weak));

// The bytes in live allocations: the sanitizer allocator's count under a sanitizer, otherwise
// glibc's (blocks in use in every arena plus the blocks it mapped on their own). Set against RSS it
// tells what the program holds from what the allocator kept after it was freed.
int64_t HeapInUseKb() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
  }
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>((info.uordblks + info.hblkhd) / 1024);
}

int64_t RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

int CountEntries(const char* path) {
  int count = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The value of the first sample line of metric `name` in a Prometheus text; -1 when missing.
double MetricValue(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, name.size(), name) != 0) continue;
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next != ' ' && next != '{') continue;
    // "<name>[ ][{labels}] <value> [<timestamp>]"
    size_t at = line.find_first_not_of(' ', name.size());
    if (at != std::string::npos && line[at] == '{') at = line.find('}', at);
    if (at == std::string::npos) continue;
    return atof(line.c_str() + at + 1);
  }
  return -1;
}

// ---- The workload -----------------------------------------------------------------------------

struct fsal_attrlist Attributes(attrmask_t request) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = request;
  return attrs;
}

struct fsal_attrlist ToSet(attrmask_t mask, uint32_t mode, uint64_t size) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.valid_mask = mask;
  attrs.mode = mode;
  attrs.filesize = size;
  return attrs;
}

struct IoResult {
  fsal_status_t status = {ERR_FSAL_SERVERFAULT, 0};
  int calls = 0;
};

void IoDone(struct fsal_obj_handle*, fsal_status_t status, void*, void* caller_data) {
  auto* result = static_cast<IoResult*>(caller_data);
  result->status = status;
  result->calls++;
}

struct Listing {
  std::set<std::string> names;
  fsal_cookie_t last_cookie = 0;
};

fsal_dir_result CollectName(const char* name, struct fsal_obj_handle* obj, struct fsal_attrlist*,
                            void* dir_state, fsal_cookie_t cookie) {
  auto* listing = static_cast<Listing*>(dir_state);
  listing->names.insert(name);
  listing->last_cookie = cookie;
  obj->obj_ops->release(obj);
  return DIR_CONTINUE;
}

struct FileModel {
  std::string name;
  struct fsal_obj_handle* obj = nullptr;
  uint64_t fileid = 0;
  std::string data;  // every acknowledged byte; its size is the file's size
  uint32_t mode = 0644;
  std::map<std::string, std::string> xattrs;
};

class Worker {
 public:
  // `pace`: the time between the starts of two steps (0: none).
  Worker(int index, uint64_t seed, struct fsal_export* exp, int volume, Clock::time_point end,
         std::chrono::microseconds pace)
      : index_(index), random_(seed * 1000003ULL + static_cast<uint64_t>(index)), exp_(exp),
        volume_(volume), end_(end), pace_(pace), dir_name_("soak-t" + std::to_string(index)) {}

  int index() const { return index_; }
  int volume() const { return volume_; }
  const std::string& dir_name() const { return dir_name_; }
  const std::vector<FileModel>& files() const { return files_; }
  uint64_t dir_fileid() const { return dir_ != nullptr ? dir_->fileid : 0; }

  void Run() {
    const Active active(this);
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_).SetNfsVersion(4);
    if (!Setup()) return;
    // Paced, a step starts every pace_; one that ran late is not made up for by a burst after it,
    // so that the load stays the same through stalls and faults.
    Clock::time_point next = Clock::now();
    while (Clock::now() < end_ && !stuck_) {
      Step();
      if (pace_.count() == 0) continue;
      next = std::max(next + pace_, Clock::now());
      std::this_thread::sleep_until(std::min(next, end_));
    }
  }

  // For the hang watchdog: whether the thread is in the workload or the final check, when an
  // attempt of an operation last began or ended there (milliseconds since the workload's start),
  // and the kind of that operation.
  bool active() const { return active_; }
  int64_t progress_ms() const { return progress_ms_; }
  int current_kind() const { return current_kind_; }

  // Reads every file back and compares it with the model; runs on the worker's own thread after
  // the workload (and the faults) ended.
  void Verify(ClusterProcess* cluster) {
    const Active active(this);
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_).SetNfsVersion(4);
    if (dir_ == nullptr) return;
    CheckListing("final readdir");
    for (FileModel& file : files_) {
      struct fsal_obj_handle* found = nullptr;
      const fsal_status_t status = Retry(kLookup, [&](bool) {
        Release(&found);
        return dir_->obj_ops->lookup(dir_, file.name.c_str(), &found, nullptr);
      });
      if (FSAL_IS_ERROR(status)) continue;
      if (found->fileid != file.fileid) {
        Fail(Where(file) + ": final lookup found file id " + std::to_string(found->fileid));
      }
      Release(&found);
      struct fsal_attrlist attrs = Attributes(ATTR_SIZE | ATTR_MODE);
      if (!FSAL_IS_ERROR(Retry(kLookup, [&](bool) {
            return file.obj->obj_ops->getattrs(file.obj, &attrs);
          }))) {
        if (attrs.filesize != file.data.size()) {
          Fail(Where(file) + ": final size " + std::to_string(attrs.filesize) + ", acknowledged " +
               std::to_string(file.data.size()));
        }
        if ((attrs.mode & 07777) != file.mode) {
          Fail(Where(file) + ": final mode " + std::to_string(attrs.mode & 07777));
        }
      }
      ReadAndCompare(file, 0, file.data.size() + 4096, "final read");
      for (const auto& [key, value] : file.xattrs) CheckXattr(file, key, value);
      CheckStorage(cluster, file);
    }
  }

  void ReleaseAll() {
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_);
    for (FileModel& file : files_) Release(&file.obj);
    Release(&dir_);
    Release(&root_);
  }

 private:
  // Compares what the storage device holds of the file (not what the gateway may still cache)
  // with every acknowledged byte.
  void CheckStorage(ClusterProcess* cluster, const FileModel& file) {
    const std::string difference = norvane::testing::soak::CompareStoredData(
        cluster, kVolumes[volume_], file.fileid, file.data, Where(file));
    if (!difference.empty()) Fail(difference);
  }

  std::string ExportPath() const { return std::string("/export/") + kVolumes[volume_]; }
  std::string Where(const FileModel& file) const {
    return std::string(kVolumes[volume_]) + ":/" + dir_name_ + "/" + file.name + " (file id " +
           std::to_string(file.fileid) + ")";
  }

  static void Release(struct fsal_obj_handle** obj) {
    if (*obj != nullptr) (*obj)->obj_ops->release(*obj);
    *obj = nullptr;
  }

  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }

  std::string RandomBytes(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i += 8) {
      const uint64_t word = random_();
      memcpy(&bytes[i], &word, std::min<size_t>(8, length - i));
    }
    return bytes;
  }

  // Runs `attempt` until it succeeds; each failure is counted and waited out with a growing
  // pause. `attempt` gets true on the second and later tries, when an earlier one may have been
  // carried out without its answer arriving. Gives up after kRetryLimit (a failure: stuck).
  fsal_status_t Retry(Kind kind, const std::function<fsal_status_t(bool)>& attempt) {
    const auto started = Clock::now();
    const auto give_up = started + kRetryLimit;
    int pause_ms = 10;
    int attempts = 0;
    for (bool again = false;; again = true) {
      Progress(kind);
      const fsal_status_t status = attempt(again);
      Progress(kind);
      ++attempts;
      if (!FSAL_IS_ERROR(status)) {
        done_count[kind]++;
        RecordDuration(kind, started, attempts,
                       std::string(kVolumes[volume_]) + ":/" + dir_name_);
        return status;
      }
      error_count[kind]++;
      if (Clock::now() > give_up) {
        Fail(std::string(kKindNames[kind]) + " in " + kVolumes[volume_] + ":/" + dir_name_ +
             " did not succeed within 120 s; last status " + msg_fsal_err(status.major));
        stuck_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      pause_ms = std::min(pause_ms * 2, 1000);
    }
  }

  bool Setup() {
    if (FSAL_IS_ERROR(Retry(kLookup, [&](bool) {
          Release(&root_);
          return exp_->exp_ops.lookup_path(exp_, ExportPath().c_str(), &root_, nullptr);
        }))) {
      return false;
    }
    struct fsal_attrlist set = ToSet(ATTR_MODE, 0755, 0);
    const fsal_status_t made = Retry(kCreate, [&](bool again) {
      Release(&dir_);
      fsal_status_t status = root_->obj_ops->mkdir(root_, dir_name_.c_str(), &set, &dir_, nullptr, nullptr, nullptr);
      if (again && status.major == ERR_FSAL_EXIST) {
        status = root_->obj_ops->lookup(root_, dir_name_.c_str(), &dir_, nullptr);
      }
      return status;
    });
    return !FSAL_IS_ERROR(made);
  }

  void Step() {
    const int pick = static_cast<int>(Below(100));
    if (files_.size() < 3 || (pick < 8 && files_.size() < kMaxFilesPerThread)) return Create();
    FileModel& file = files_[Below(files_.size())];
    if (pick < 8) return Unlink();
    if (pick < 22) return WriteSequential(file);
    if (pick < 34) return WriteRandom(file);
    if (pick < 42) return WriteUnstable(file);
    if (pick < 60) return Read(file);
    if (pick < 64) return CheckListing("readdir");
    if (pick < 69) return Rename(file);
    if (pick < 73) return SetMode(file);
    if (pick < 77) return Truncate(file);
    if (pick < 87) return Xattr(file);
    if (pick < 93) return Lock(file);
    return Unlink();
  }

  void Create() {
    FileModel file;
    file.name = "f" + std::to_string(next_name_++);
    struct fsal_attrlist set = ToSet(ATTR_MODE, 0644, 0);
    const fsal_status_t status = Retry(kCreate, [&](bool) {
      Release(&file.obj);
      struct state_t* state = exp_->exp_ops.alloc_state(exp_, STATE_TYPE_SHARE, nullptr);
      fsal_verifier_t verifier = {};
      bool caller_perm_check = false;
      fsal_status_t created =
          dir_->obj_ops->open2(dir_, state, FSAL_O_RDWR, FSAL_UNCHECKED, file.name.c_str(), &set,
                               verifier, &file.obj, nullptr, &caller_perm_check, nullptr, nullptr);
      if (!FSAL_IS_ERROR(created)) CloseCounted(file.obj, state);
      state->state_free(state);
      return created;
    });
    if (FSAL_IS_ERROR(status)) return;
    file.fileid = file.obj->fileid;
    files_.push_back(std::move(file));
  }

  void CloseCounted(struct fsal_obj_handle* obj, struct state_t* state) {
    const fsal_status_t closed = obj->obj_ops->close2(obj, state);
    if (FSAL_IS_ERROR(closed)) {
      error_count[kClose]++;
    } else {
      done_count[kClose]++;
    }
  }

  // Opens `file` under a new state, runs `use` and closes it: one attempt of an operation.
  fsal_status_t WithOpen(FileModel& file, const std::function<fsal_status_t(struct state_t*)>& use) {
    struct state_t* state = exp_->exp_ops.alloc_state(exp_, STATE_TYPE_SHARE, nullptr);
    fsal_verifier_t verifier = {};
    bool caller_perm_check = false;
    fsal_status_t status = file.obj->obj_ops->open2(file.obj, state, FSAL_O_RDWR, FSAL_NO_CREATE,
                                                    nullptr, nullptr, verifier, nullptr, nullptr,
                                                    &caller_perm_check, nullptr, nullptr);
    if (FSAL_IS_ERROR(status)) {
      error_count[kOpen]++;
    } else {
      done_count[kOpen]++;
      status = use(state);
      CloseCounted(file.obj, state);
    }
    state->state_free(state);
    return status;
  }

  fsal_status_t WriteOnce(FileModel& file, struct state_t* state, uint64_t offset,
                          const std::string& bytes, bool stable) {
    std::string copy = bytes;
    struct iovec vector = {copy.data(), copy.size()};
    struct fsal_io_arg io;
    memset(&io, 0, sizeof(io));
    io.state = state;
    io.offset = offset;
    io.iov_count = 1;
    io.iov = &vector;
    io.fsal_stable = stable;
    IoResult result;
    file.obj->obj_ops->write2(file.obj, false, IoDone, &io, &result);
    if (result.calls != 1) {
      Fail(Where(file) + ": write2 completed " + std::to_string(result.calls) + " times");
      return fsalstat(ERR_FSAL_SERVERFAULT, 0);
    }
    if (!FSAL_IS_ERROR(result.status) && io.io_amount != bytes.size()) {
      Fail(Where(file) + ": write of " + std::to_string(bytes.size()) + " bytes wrote " +
           std::to_string(io.io_amount));
      return fsalstat(ERR_FSAL_IO, 0);
    }
    return result.status;
  }

  static void Apply(FileModel& file, uint64_t offset, const std::string& bytes) {
    if (file.data.size() < offset + bytes.size()) Resize(file, offset + bytes.size());
    memcpy(&file.data[offset], bytes.data(), bytes.size());
  }

  static void Resize(FileModel& file, uint64_t size) {
    model_bytes += static_cast<int64_t>(size) - static_cast<int64_t>(file.data.size());
    file.data.resize(size, '\0');
    // A truncated file gives its memory back, so that the model holds about its files' sizes.
    if (file.data.capacity() > 2 * file.data.size() + 65536) file.data.shrink_to_fit();
  }

  // A write with FILE_SYNC, sent until acknowledged.
  void WriteStable(FileModel& file, Kind kind, uint64_t offset, const std::string& bytes) {
    const fsal_status_t status = Retry(kind, [&](bool) {
      return WithOpen(file, [&](struct state_t* state) {
        return WriteOnce(file, state, offset, bytes, true);
      });
    });
    if (!FSAL_IS_ERROR(status)) Apply(file, offset, bytes);
  }

  void WriteSequential(FileModel& file) {
    if (file.data.size() >= kMaxFileSize) return Truncate(file);
    const size_t length = 1 + Below(64 * 1024);
    WriteStable(file, kWriteSequential, file.data.size(), RandomBytes(length));
  }

  void WriteRandom(FileModel& file) {
    const uint64_t offset = Below(std::min<uint64_t>(file.data.size() + 65536, kMaxFileSize));
    WriteStable(file, kWriteRandom, offset, RandomBytes(1 + Below(16 * 1024)));
  }

  // Two to four UNSTABLE writes and a COMMIT in one open. They count as acknowledged once the
  // COMMIT succeeded; otherwise they are sent again with FILE_SYNC, as a client does when its
  // COMMIT fails.
  void WriteUnstable(FileModel& file) {
    std::vector<std::pair<uint64_t, std::string>> writes;
    const int count = 2 + static_cast<int>(Below(3));
    for (int i = 0; i < count; ++i) {
      const uint64_t offset = Below(std::min<uint64_t>(file.data.size() + 65536, kMaxFileSize));
      writes.emplace_back(offset, RandomBytes(1 + Below(32 * 1024)));
    }
    request_version_ = Below(4) == 0 ? 3 : 4;
    bool committed = false;
    WithOpen(file, [&](struct state_t* state) {
      for (const auto& [offset, bytes] : writes) {
        const fsal_status_t status = WriteOnce(file, state, offset, bytes, false);
        if (FSAL_IS_ERROR(status)) {
          error_count[kWriteUnstable]++;
          return status;
        }
        done_count[kWriteUnstable]++;
      }
      HostRequest version;
      version.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_).SetNfsVersion(
          request_version_);
      const fsal_status_t status = file.obj->obj_ops->commit2(file.obj, 0, 0);
      if (FSAL_IS_ERROR(status)) {
        error_count[kCommit]++;
      } else {
        done_count[kCommit]++;
        committed = true;
      }
      return status;
    });
    if (committed) {
      for (const auto& [offset, bytes] : writes) Apply(file, offset, bytes);
      return;
    }
    for (const auto& [offset, bytes] : writes) WriteStable(file, kWriteRandom, offset, bytes);
  }

  // Reads [offset, offset + length) and compares what came with the model.
  void ReadAndCompare(FileModel& file, uint64_t offset, uint64_t length, const char* what) {
    std::string got;
    const fsal_status_t status = Retry(kRead, [&](bool) {
      return WithOpen(file, [&](struct state_t* state) {
        got.clear();
        std::string buffer(65536, '\0');
        for (;;) {
          const uint64_t at = offset + got.size();
          const uint64_t want = std::min<uint64_t>(buffer.size(), offset + length - at);
          if (want == 0) return fsalstat(ERR_FSAL_NO_ERROR, 0);
          struct iovec vector = {buffer.data(), static_cast<size_t>(want)};
          struct fsal_io_arg io;
          memset(&io, 0, sizeof(io));
          io.state = state;
          io.offset = at;
          io.iov_count = 1;
          io.iov = &vector;
          IoResult result;
          file.obj->obj_ops->read2(file.obj, false, IoDone, &io, &result);
          if (FSAL_IS_ERROR(result.status)) return result.status;
          got.append(buffer.data(), io.io_amount);
          if (io.end_of_file || io.io_amount == 0) return fsalstat(ERR_FSAL_NO_ERROR, 0);
        }
      });
    });
    if (FSAL_IS_ERROR(status)) return;
    const std::string expected =
        offset >= file.data.size() ? "" : file.data.substr(offset, length);
    if (got == expected) return;
    size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) {
      ++first;
    }
    Fail(Where(file) + ": " + what + " of [" + std::to_string(offset) + ", +" +
         std::to_string(length) + ") got " + std::to_string(got.size()) + " bytes, expected " +
         std::to_string(expected.size()) + "; first difference at byte " +
         std::to_string(offset + first));
  }

  void Read(FileModel& file) {
    const uint64_t offset = Below(file.data.size() + 1);
    ReadAndCompare(file, offset, 1 + Below(128 * 1024), "read");
  }

  void CheckListing(const char* what) {
    Listing listing;
    const fsal_status_t status = Retry(kReaddir, [&](bool) {
      listing = Listing();
      bool eof = false;
      fsal_cookie_t cookie = 0;
      while (!eof) {
        const fsal_status_t listed =
            dir_->obj_ops->readdir(dir_, &cookie, &listing, CollectName, ATTR_TYPE, &eof);
        if (FSAL_IS_ERROR(listed)) return listed;
        cookie = listing.last_cookie;
      }
      return fsalstat(ERR_FSAL_NO_ERROR, 0);
    });
    if (FSAL_IS_ERROR(status)) return;
    listing.names.erase(".");
    listing.names.erase("..");
    std::set<std::string> expected;
    for (const FileModel& file : files_) expected.insert(file.name);
    if (listing.names == expected) return;
    std::string text;
    for (const std::string& name : listing.names) text += " " + name;
    text += " (expected";
    for (const std::string& name : expected) text += " " + name;
    Fail(std::string(kVolumes[volume_]) + ":/" + dir_name_ + ": " + what + " listed" + text + ")");
  }

  void Rename(FileModel& file) {
    const std::string to = "f" + std::to_string(next_name_++);
    const fsal_status_t status = Retry(kRename, [&](bool again) {
      fsal_status_t renamed =
          dir_->obj_ops->rename(file.obj, dir_, file.name.c_str(), dir_, to.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (again && renamed.major == ERR_FSAL_NOENT) {
        // An earlier try was carried out: the new name holds the file.
        struct fsal_obj_handle* found = nullptr;
        renamed = dir_->obj_ops->lookup(dir_, to.c_str(), &found, nullptr);
        if (!FSAL_IS_ERROR(renamed) && found->fileid != file.fileid) {
          renamed = fsalstat(ERR_FSAL_NOENT, 0);
        }
        Release(&found);
      }
      return renamed;
    });
    if (!FSAL_IS_ERROR(status)) file.name = to;
  }

  void SetMode(FileModel& file) {
    const uint32_t mode = Below(2) == 0 ? 0600 : 0644;
    struct fsal_attrlist set = ToSet(ATTR_MODE, mode, 0);
    const fsal_status_t status = Retry(kSetattr, [&](bool) {
      return file.obj->obj_ops->setattr2(file.obj, false, nullptr, &set);
    });
    if (FSAL_IS_ERROR(status)) return;
    file.mode = mode & ~exp_->exp_ops.fs_umask(exp_);
    struct fsal_attrlist attrs = Attributes(ATTR_MODE);
    if (!FSAL_IS_ERROR(Retry(kLookup, [&](bool) {
          return file.obj->obj_ops->getattrs(file.obj, &attrs);
        })) &&
        (attrs.mode & 07777) != file.mode) {
      Fail(Where(file) + ": mode " + std::to_string(attrs.mode & 07777) + " after setting " +
           std::to_string(file.mode));
    }
  }

  void Truncate(FileModel& file) {
    const uint64_t size = Below(file.data.size() + 8192);
    struct fsal_attrlist set = ToSet(ATTR_SIZE, 0, size);
    const fsal_status_t status = Retry(kTruncate, [&](bool) {
      return WithOpen(file, [&](struct state_t* state) {
        return file.obj->obj_ops->setattr2(file.obj, false, state, &set);
      });
    });
    if (!FSAL_IS_ERROR(status)) Resize(file, size);
  }

  void CheckXattr(FileModel& file, const std::string& key_text, const std::string& value) {
    std::string key_copy = key_text;
    xattrkey4 key = {static_cast<uint32_t>(key_copy.size()), key_copy.data()};
    char buffer[256];
    xattrvalue4 read_back = {sizeof(buffer), buffer};
    const fsal_status_t status = Retry(kGetxattr, [&](bool) {
      read_back = {sizeof(buffer), buffer};
      return file.obj->obj_ops->getxattrs(file.obj, &key, &read_back);
    });
    if (FSAL_IS_ERROR(status)) return;
    if (std::string(buffer, read_back.utf8string_len) != value) {
      Fail(Where(file) + ": extended attribute " + key_text + " reads back " +
           std::to_string(read_back.utf8string_len) + " other bytes");
    }
  }

  void Xattr(FileModel& file) {
    std::string key_text = "k" + std::to_string(Below(4));
    xattrkey4 key = {static_cast<uint32_t>(key_text.size()), key_text.data()};
    const auto held = file.xattrs.find(key_text);
    if (held != file.xattrs.end() && Below(3) == 0) {
      const fsal_status_t status = Retry(kRemovexattr, [&](bool again) {
        const fsal_status_t removed = file.obj->obj_ops->removexattrs(file.obj, &key);
        return again && removed.major == ERR_FSAL_NOXATTR ? fsalstat(ERR_FSAL_NO_ERROR, 0)
                                                          : removed;
      });
      if (!FSAL_IS_ERROR(status)) file.xattrs.erase(key_text);
      return;
    }
    if (held != file.xattrs.end() && Below(2) == 0) return CheckXattr(file, key_text, held->second);
    // Printable values: what an application stores in a user attribute.
    std::string value_text(1 + Below(64), 'a');
    for (char& c : value_text) c = static_cast<char>('a' + Below(26));
    xattrvalue4 value = {static_cast<uint32_t>(value_text.size()), value_text.data()};
    const fsal_status_t status = Retry(kSetxattr, [&](bool) {
      return file.obj->obj_ops->setxattrs(file.obj, SETXATTR4_EITHER, &key, &value);
    });
    if (!FSAL_IS_ERROR(status)) file.xattrs[key_text] = value_text;
  }

  // A write lock of one owner, a probe of another that must see it, and the unlock.
  void Lock(FileModel& file) {
    struct state_owner_t holder = {};
    struct state_owner_t prober = {};
    fsal_lock_param_t range = {.lock_type = FSAL_LOCK_W, .lock_start = Below(1 << 20), .lock_length = 1 + Below(4096)};
    Retry(kLock, [&](bool) {
      return WithOpen(file, [&](struct state_t* state) {
        fsal_lock_param_t conflict;
        memset(&conflict, 0, sizeof(conflict));
        fsal_status_t status =
            file.obj->obj_ops->lock_op2(file.obj, state, &holder, FSAL_OP_LOCK, &range, &conflict);
        if (FSAL_IS_ERROR(status)) return status;
        fsal_lock_param_t probe = {.lock_type = FSAL_LOCK_R, .lock_start = range.lock_start, .lock_length = 1};
        memset(&conflict, 0, sizeof(conflict));
        const fsal_status_t probed = file.obj->obj_ops->lock_op2(file.obj, state, &prober,
                                                                 FSAL_OP_LOCKT, &probe, &conflict);
        if (!FSAL_IS_ERROR(probed)) {
          if (conflict.lock_type == FSAL_LOCK_W) {
            lock_conflicts_seen++;
          } else {
            lock_conflicts_missed++;
          }
        }
        // The unlock is sent until it is answered: a lock left behind would block the next one.
        for (int i = 0; i < 100; ++i) {
          status = file.obj->obj_ops->lock_op2(file.obj, state, &holder, FSAL_OP_UNLOCK, &range,
                                               nullptr);
          if (!FSAL_IS_ERROR(status)) break;
          error_count[kLock]++;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status;
      });
    });
  }

  void Unlink() {
    if (files_.empty()) return;
    const size_t which = Below(files_.size());
    FileModel& file = files_[which];
    const fsal_status_t status = Retry(kUnlink, [&](bool again) {
      const fsal_status_t removed = dir_->obj_ops->unlink(dir_, file.obj, file.name.c_str(), nullptr, nullptr);
      return again && removed.major == ERR_FSAL_NOENT ? fsalstat(ERR_FSAL_NO_ERROR, 0) : removed;
    });
    if (FSAL_IS_ERROR(status)) return;
    Release(&file.obj);
    model_bytes -= static_cast<int64_t>(file.data.size());
    files_.erase(files_.begin() + static_cast<ptrdiff_t>(which));
  }

  const int index_;
  std::mt19937_64 random_;
  struct fsal_export* const exp_;
  const int volume_;
  const Clock::time_point end_;
  const std::chrono::microseconds pace_;
  const std::string dir_name_;
  struct fsal_obj_handle* root_ = nullptr;
  struct fsal_obj_handle* dir_ = nullptr;
  std::vector<FileModel> files_;
  int next_name_ = 0;
  uint32_t request_version_ = 4;
  bool stuck_ = false;
  std::atomic<bool> active_{false};
  std::atomic<int64_t> progress_ms_{0};
  std::atomic<int> current_kind_{-1};

  void Progress(Kind kind) {
    current_kind_ = kind;
    progress_ms_ = MsSinceStart();
  }

  // Marks the thread as working (in the workload or the final check) while it lives.
  class Active {
   public:
    explicit Active(Worker* worker) : worker_(worker) {
      worker_->progress_ms_ = MsSinceStart();
      worker_->active_ = true;
    }
    ~Active() { worker_->active_ = false; }

   private:
    Worker* const worker_;
  };
};

// ---- The run ----------------------------------------------------------------------------------

struct Options {
  std::string module;
  std::string testcluster;
  int64_t seconds = 180;
  uint64_t seed = 0;
  int threads = 16;
  // Steps (an operation with its opens and closes) per second of the whole workload, spread over
  // the threads; 0: as fast as they go.
  int rate = 0;
  std::string dir;
  bool heap_profile = false;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  options->seed = static_cast<uint64_t>(std::random_device()()) % 1000000000;
  if (argc > 1 && strcmp(argv[argc - 1], "--heap-profile") == 0) {
    options->heap_profile = true;
    --argc;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    char* end = nullptr;
    const long long number = strtoll(value.c_str(), &end, 10);
    const bool numeric = !value.empty() && *end == '\0' && number >= 0;
    if (name == "--module") {
      options->module = value;
    } else if (name == "--testcluster") {
      options->testcluster = value;
    } else if (name == "--dir") {
      options->dir = value;
    } else if (name == "--seconds" && numeric && number >= 30 && number <= 7 * 86400) {
      options->seconds = number;
    } else if (name == "--seed" && numeric) {
      options->seed = static_cast<uint64_t>(number);
    } else if (name == "--threads" && numeric && number >= 1 && number <= 256) {
      options->threads = static_cast<int>(number);
    } else if (name == "--rate" && numeric && number <= 1000000) {
      options->rate = static_cast<int>(number);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options->module.empty() && !options->testcluster.empty();
}

struct Sample {
  double at_s;
  int64_t rss_kb;
  int64_t heap_kb;
  int64_t model_kb;
  int threads;
  int fds;
  double cache_bytes;
  double cache_budget;
  double open_files;
  double file_handles;
  double timers;
};

// The warm-up: the first third of the run. Until then the process fills its pools, caches,
// connections and allocator arenas (under glibc the arenas keep growing towards their working
// size for the first 20 minutes or so of an hour's run); after it memory and descriptors are
// expected to stay flat.
double WarmUpSeconds(double workload_s) { return workload_s / 3; }

// Prints RSS, heap, threads and descriptors at the start, after the warm-up, in the middle of the
// time after it and at the end of the workload (the verification after it left out). Each point
// after the start is also given as the median over the samples of the 5 % of the run either side
// of it (2.5 minutes either side in a 1-hour run), with its change against the after-warm-up
// median; RSS and descriptors are flat when those changes stay within 10 %. The range of every
// single sample after the warm-up and the cache's peak against its budget follow.
void PrintMemorySummary(const std::vector<Sample>& all, double workload_s) {
  std::vector<Sample> samples;
  for (const Sample& sample : all) {
    if (sample.at_s <= workload_s + 1) samples.push_back(sample);
  }
  if (samples.empty()) samples.push_back(all.front());
  const double warm_up_s = WarmUpSeconds(workload_s);
  const double half_window_s = workload_s / 40;
  size_t warm = 0;
  while (warm + 1 < samples.size() && samples[warm].at_s < warm_up_s) ++warm;
  const size_t middle = warm + (samples.size() - 1 - warm) / 2;
  const size_t end = samples.size() - 1;
  auto change = [](double value, double from) {
    return from > 0 ? 100 * (value - from) / from : 0;
  };
  auto rss = [](const Sample& sample) { return static_cast<double>(sample.rss_kb); };
  auto fds = [](const Sample& sample) { return static_cast<double>(sample.fds); };
  const double base_rss = MedianAround(samples, warm, half_window_s, rss);
  const double base_fds = MedianAround(samples, warm, half_window_s, fds);
  printf("warm-up: the first %.0f s (a third of the run); medians over %.0f s either side of a "
         "point\n",
         warm_up_s, half_window_s);
  bool flat = true;
  for (const auto& [name, at] : {std::pair<const char*, size_t>{"start", 0},
                                 {"warm", warm},
                                 {"middle", middle},
                                 {"end", end}}) {
    const Sample& sample = samples[at];
    printf("%-6s at %5.0fs: rss %lld kB, heap %lld kB, model %lld kB, threads %d, fds %d, cache "
           "%.0f of %.0f bytes, open files %.0f, file handles %.0f, timers %.0f\n",
           name, sample.at_s, static_cast<long long>(sample.rss_kb),
           static_cast<long long>(sample.heap_kb), static_cast<long long>(sample.model_kb),
           sample.threads, sample.fds, sample.cache_bytes, sample.cache_budget, sample.open_files,
           sample.file_handles, sample.timers);
    if (at == 0) continue;
    const double median_rss = MedianAround(samples, at, half_window_s, rss);
    const double median_fds = MedianAround(samples, at, half_window_s, fds);
    const double rss_change = change(median_rss, base_rss);
    const double fds_change = change(median_fds, base_fds);
    flat = flat && std::abs(rss_change) <= 10 && std::abs(fds_change) <= 10;
    printf("       median: rss %.0f kB (%+.1f %%), fds %.0f (%+.1f %%)\n", median_rss, rss_change,
           median_fds, fds_change);
  }
  printf("rss and fds after the warm-up (medians): %s\n",
         flat ? "flat within 10 %" : "NOT flat within 10 %");
  // Every single sample after the warm-up, against the after-warm-up median.
  double rss_low = 0, rss_high = 0, fds_low = 0, fds_high = 0;
  int threads_low = samples[warm].threads, threads_high = samples[warm].threads;
  for (size_t i = warm; i < samples.size(); ++i) {
    rss_low = std::min(rss_low, change(rss(samples[i]), base_rss));
    rss_high = std::max(rss_high, change(rss(samples[i]), base_rss));
    fds_low = std::min(fds_low, change(fds(samples[i]), base_fds));
    fds_high = std::max(fds_high, change(fds(samples[i]), base_fds));
    threads_low = std::min(threads_low, samples[i].threads);
    threads_high = std::max(threads_high, samples[i].threads);
  }
  printf("every sample after the warm-up (%zu): rss %+.1f %% to %+.1f %%, fds %+.1f %% to "
         "%+.1f %%, threads %d to %d\n",
         samples.size() - warm, rss_low, rss_high, fds_low, fds_high, threads_low, threads_high);
  double cache_peak = 0;
  double budget = 0;
  for (const Sample& sample : all) {
    cache_peak = std::max(cache_peak, sample.cache_bytes);
    budget = std::max(budget, sample.cache_budget);
  }
  printf("cache peak %.0f bytes, budget %.0f bytes\n", cache_peak, budget);
}

// The options that repeat this run.
std::string RepeatArguments(const Options& options) {
  std::string text = "--seed " + std::to_string(options.seed) + " --seconds " +
                     std::to_string(options.seconds) + " --threads " +
                     std::to_string(options.threads);
  if (options.rate > 0) text += " --rate " + std::to_string(options.rate);
  return text;
}

// How long a working thread may go without an attempt of an operation beginning or ending before
// the soak calls the gateway hung: longer than the longest single attempt seen after a clock step
// (868 s), and in a short run short enough to be reported within its ctest time limit.
int64_t HangLimitMs(int64_t duration_ms) { return duration_ms >= 900000 ? 900000 : 420000; }

// Writes every thread's stack into `file` with gdb, when gdb is installed; false when it is not or
// could not attach.
bool SaveThreadStacks(const std::string& file) {
  const std::string pid = std::to_string(getpid());
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
           "thread apply all bt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Prints what hangs, saves the status pages that show the client's state (calls in flight,
// timers, open files, connections) and, with gdb, the threads' stacks in the run directory,
// prints the failures so far, the seed and the fault schedule, and ends the process: the hung
// call cannot be waited for.
[[noreturn]] void ReportHangAndExit(const Worker& worker, int64_t now_ms, const Options& options,
                                    const std::vector<Fault>& schedule, int status_port) {
  const int kind = worker.current_kind();
  printf("\nsoak FAILED: the gateway hangs: thread %d (%s:/%s) has been in %s for %lld s "
         "(%.0f s after the workload's start) with no attempt ending\n",
         worker.index(), kVolumes[worker.volume()], worker.dir_name().c_str(),
         kind >= 0 ? kKindNames[kind] : "its set-up",
         static_cast<long long>((now_ms - worker.progress_ms()) / 1000),
         static_cast<double>(now_ms) / 1000);
  if (status_port > 0) {
    for (const char* page : {"/rpc", "/timer", "/oft", "/connections"}) {
      const std::string file = options.dir + "/hang-" + (page + 1) + ".html";
      std::ofstream(file, std::ios::trunc) << LoopbackHttpGet(status_port, page);
    }
    printf("status pages /rpc, /timer, /oft and /connections saved as %s/hang-*.html\n",
           options.dir.c_str());
  }
  fflush(stdout);
  if (SaveThreadStacks(options.dir + "/hang-stacks.txt")) {
    printf("the threads' stacks saved as %s/hang-stacks.txt\n", options.dir.c_str());
  }
  PrintFailures(options.seed, RepeatArguments(options), schedule);
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

// Compares the volume's namespace in the metadata double with the workers' models.
void CompareNamespace(ClusterProcess* cluster, int volume,
                      const std::vector<std::unique_ptr<Worker>>& workers) {
  norvane::testing::soak::NamespaceModel expected;
  for (const auto& worker : workers) {
    if (worker->volume() != volume) continue;
    const std::string dir = "/" + worker->dir_name();
    char mode[16];
    snprintf(mode, sizeof(mode), "%o", S_IFDIR | 0755);
    expected[dir] = std::to_string(worker->dir_fileid()) + " " + mode + " ?";
    for (const FileModel& file : worker->files()) {
      snprintf(mode, sizeof(mode), "%o", S_IFREG | file.mode);
      expected[dir + "/" + file.name] =
          std::to_string(file.fileid) + " " + mode + " " + std::to_string(file.data.size());
    }
  }
  for (const std::string& difference :
       norvane::testing::soak::CompareNamespace(cluster, kVolumes[volume], expected)) {
    Fail(difference);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: norvane-soak --module <libfsalnorvane.so> --testcluster <norvane-testcluster>\n"
            "                    [--seconds <n, 30 or more>] [--seed <n>] [--threads <n>] [--rate <n>]\n"
            "                    [--dir <run directory>] [--heap-profile]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const bool own_dir = options.dir.empty();
  if (own_dir) {
    char dir_template[] = "/tmp/norvane-soak.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    options.dir = dir_template;
  }
  const int64_t duration_ms = options.seconds * 1000;
  const std::vector<Fault> schedule =
      norvane::testing::soak::MakeSchedule(options.seed, duration_ms);
  printf("soak: seed %llu, %lld s, %d client threads, %s, run directory %s\n",
         static_cast<unsigned long long>(options.seed), static_cast<long long>(options.seconds),
         options.threads,
         options.rate > 0 ? (std::to_string(options.rate) + " steps/s").c_str() : "unpaced",
         options.dir.c_str());
  printf("fault schedule (%zu faults, then the quiet end):\n%s", schedule.size() - 1,
         norvane::testing::soak::ScheduleText(schedule).c_str());
  fflush(stdout);

  ClusterProcess cluster(Fail);
  if (!cluster.Start(options.testcluster)) {
    fprintf(stderr, "norvane-soak: norvane-testcluster did not start\n");
    return 1;
  }
  printf("test cluster: registry %s, volumes alpha and beta, %d storage devices\n",
         cluster.registry().c_str(), kDeviceCount);

  GaneshaHost& host = GaneshaHost::Get();
  host.SetLogLevel(NIV_EVENT);
  std::string error;
  struct fsal_module* module = host.LoadModule(options.module, &error);
  if (module == nullptr) {
    fprintf(stderr, "norvane-soak: %s\n", error.c_str());
    return 1;
  }
  void* library = dlopen(options.module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  const std::string cfg = options.dir + "/nfs-adapter.cfg";
  {
    std::ofstream out(cfg, std::ios::trunc);
    // The smallest object cache the client accepts, so that its budget is reached; the status
    // server on a free loopback port.
    out << "http-bind-address = 127.0.0.1\nhttp-port = 0\ncache-size = 134217728\n";
  }
  struct fsal_export* exports[kVolumeCount] = {nullptr, nullptr};
  for (int v = 0; v < kVolumeCount; ++v) {
    const ConfigNode node{{{"volume_url", cluster.registry() + "/" + kVolumes[v]},
                           {"log_file", options.dir + "/norvane.log"},
                           {"log_level", "ERROR"},
                           {"cfg", cfg}}};
    const fsal_status_t created =
        host.CreateExport(module, node, std::string("/export/") + kVolumes[v], &exports[v]);
    if (FSAL_IS_ERROR(created)) {
      fprintf(stderr, "norvane-soak: export of %s: %s\n", kVolumes[v], msg_fsal_err(created.major));
      return 1;
    }
  }
  int status_port = 0;
  {
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/alpha").SetFsalExport(exports[0]);
    struct fsal_obj_handle* root = nullptr;
    if (!FSAL_IS_ERROR(exports[0]->exp_ops.lookup_path(exports[0], "/export/alpha", &root,
                                                        nullptr))) {
      if (library != nullptr) status_port = StatusServerPort(library, root);
      root->obj_ops->release(root);
    }
  }
  printf("status server: %s\n",
         status_port > 0 ? ("http://127.0.0.1:" + std::to_string(status_port) + "/").c_str()
                         : "not running");
  fflush(stdout);

  const auto start = Clock::now();
  run_start = start;
  const auto end = start + std::chrono::milliseconds(duration_ms);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < options.threads; ++t) {
    const std::chrono::microseconds pace(
        options.rate > 0 ? int64_t{1000000} * options.threads / options.rate : 0);
    workers.push_back(std::make_unique<Worker>(t, options.seed, exports[t % kVolumeCount],
                                               t % kVolumeCount, end, pace));
  }

  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stopping = false;
  auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  // The faults, each at its time.
  FaultPlayer faults(&cluster, schedule, start);

  // The samples, every 10 s.
  std::vector<Sample> samples;
  int64_t host_errors = 0;
  std::thread sampler([&] {
    for (int n = 0;; ++n) {
      Sample sample;
      sample.at_s = seconds_since_start();
      sample.rss_kb = RssKb();
      sample.heap_kb = HeapInUseKb();
      sample.model_kb = model_bytes / 1024;
      sample.threads = CountEntries("/proc/self/task");
      sample.fds = CountEntries("/proc/self/fd");
      const std::string metrics =
          status_port > 0 ? LoopbackHttpGet(status_port, "/prometheus") : "";
      sample.cache_bytes = MetricValue(metrics, "norvane_client_cache_current_cache_size_bytes");
      sample.cache_budget = MetricValue(metrics, "norvane_client_cache_max_cache_size_bytes");
      sample.open_files = MetricValue(metrics, "norvane_files_current_open_files");
      sample.file_handles = MetricValue(metrics, "norvane_files_current_file_handles");
      sample.timers = MetricValue(metrics, "norvane_timerwheel_timers_0_to_59") +
                      MetricValue(metrics, "norvane_timerwheel_timers_60_to_3599") +
                      MetricValue(metrics, "norvane_timerwheel_timers_3600_plus");
      if (sample.cache_budget > 0 && sample.cache_bytes > sample.cache_budget) {
        Fail("the object cache holds " + std::to_string(sample.cache_bytes) +
             " bytes, over its budget of " + std::to_string(sample.cache_budget));
      }
      // The host keeps every line the module logs: count the errors and let the rest go.
      for (const norvane::testing::HostLogLine& line : host.LogLines()) {
        if (line.level <= NIV_CRIT) {
          if (host_errors++ < 20) {
            fprintf(stderr, "module log %d %s: %s\n", static_cast<int>(line.level),
                    line.function.c_str(), line.text.c_str());
          }
        }
      }
      host.ClearLog();
      int64_t operations = 0;
      for (int k = 0; k < kKindCount; ++k) operations += done_count[k];
      printf("sample %6.0fs rss %lld kB heap %lld kB model %lld kB threads %d fds %d cache %.0f of "
             "%.0f bytes, open files %.0f, file handles %.0f, timers %.0f, %lld ops, "
             "%d failures\n",
             sample.at_s, static_cast<long long>(sample.rss_kb),
             static_cast<long long>(sample.heap_kb), static_cast<long long>(sample.model_kb),
             sample.threads, sample.fds,
             sample.cache_bytes, sample.cache_budget, sample.open_files, sample.file_handles,
             sample.timers, static_cast<long long>(operations), FailureCount());
      fflush(stdout);
      samples.push_back(sample);
      std::unique_lock<std::mutex> lock(stop_mutex);
      if (stop_changed.wait_for(lock, std::chrono::seconds(10), [&] { return stopping; })) return;
    }
  });

  // The hang watchdog, through the workload and the final check: a thread in which no attempt of
  // an operation began or ended for HangLimitMs fails the run at once (its operation will not
  // come back to be reported otherwise).
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_changed;
  bool finished = false;
  std::thread watchdog([&] {
    const int64_t limit_ms = HangLimitMs(duration_ms);
    std::unique_lock<std::mutex> lock(watchdog_mutex);
    while (!watchdog_changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished; })) {
      const int64_t now_ms = MsSinceStart();
      for (const auto& worker : workers) {
        if (worker->active() && now_ms - worker->progress_ms() >= limit_ms) {
          ReportHangAndExit(*worker, now_ms, options, schedule, status_port);
        }
      }
    }
  });

  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  const double workload_s = seconds_since_start();
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    stopping = true;
  }
  stop_changed.notify_all();
  faults.Stop();

  // The final check, after every double went down and up once more with no script left.
  cluster.Command("clear-scripts");
  for (const char* volume : kVolumes) cluster.Command(std::string("restart-metadata ") + volume);
  for (int device = 1; device <= kDeviceCount; ++device) {
    cluster.Command("restart-storage " + std::to_string(device));
  }
  const int failures_before_verify = FailureCount();
  for (auto& worker : workers) {
    threads.emplace_back([&worker, &cluster] { worker->Verify(&cluster); });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  size_t files = 0;
  uint64_t bytes = 0;
  for (const auto& worker : workers) {
    files += worker->files().size();
    for (const FileModel& file : worker->files()) bytes += file.data.size();
  }
  for (int v = 0; v < kVolumeCount; ++v) CompareNamespace(&cluster, v, workers);
  const bool verified = FailureCount() == failures_before_verify;
  sampler.join();

  printf("\noperations per second by kind over %.0f s (errors retried; the slowest operation with its\n"
         "retries, the final check included):\n", workload_s);
  for (int k = 0; k < kKindCount; ++k) {
    // Unstable writes, commits, opens and closes are parts of other operations, timed with them.
    const bool timed = k != kWriteUnstable && k != kCommit && k != kOpen && k != kClose;
    printf("  %-15s %10lld  %8.1f/s  errors %lld", kKindNames[k],
           static_cast<long long>(done_count[k]), done_count[k] / workload_s,
           static_cast<long long>(error_count[k]));
    if (timed) printf(", slowest %.1f s", static_cast<double>(slowest_ms[k]) / 1000);
    printf("\n");
  }
  if (longest_ms >= 0) printf("longest operation: %s\n", longest_text.c_str());
  printf("lock probes: %lld saw the holder's lock, %lld did not\n",
         static_cast<long long>(lock_conflicts_seen), static_cast<long long>(lock_conflicts_missed));
  printf("%s\n", faults.Summary().c_str());
  if (!samples.empty()) {
    PrintMemorySummary(samples, workload_s);
  }
  printf("module log lines at CRIT or above: %lld\n", static_cast<long long>(host_errors));
  printf("verification: %zu files, %llu bytes read back through the gateway and from the storage devices and compared, namespaces compared: %s\n",
         files, static_cast<unsigned long long>(bytes), verified ? "all as acknowledged" : "FAILED");

  if (options.heap_profile && __sanitizer_print_memory_profile != nullptr) {
    printf("live allocations after the run (the largest 90 %%, by stack):\n");
    fflush(stdout);
    __sanitizer_print_memory_profile(90, 25);
  }
  {
    std::lock_guard<std::mutex> lock(watchdog_mutex);
    finished = true;
  }
  watchdog_changed.notify_all();
  watchdog.join();
  for (auto& worker : workers) worker->ReleaseAll();
  for (struct fsal_export* exp : exports) exp->exp_ops.release(exp);

  const bool passed = FailureCount() == 0;
  if (!passed) {
    PrintFailures(options.seed, RepeatArguments(options), schedule);
  } else {
    printf("soak passed (seed %llu)\n", static_cast<unsigned long long>(options.seed));
    // A run directory of its own is kept only when the run failed.
    if (own_dir) {
      for (const char* name : {"/norvane.log", "/nfs-adapter.cfg"}) {
        unlink((options.dir + name).c_str());
      }
      rmdir(options.dir.c_str());
    }
  }
  fflush(stdout);
  fflush(stderr);
  // The client library's process-wide workers stay until the process ends: leave without running
  // the static destructors under their feet.
  _exit(passed ? 0 : 1);
}
