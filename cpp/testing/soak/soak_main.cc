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
//                [--spaced-faults] [--dir <run directory>] [--heap-profile]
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

#include "testing/ganesha_host/ganesha_host.h"
#include "testing/soak/cluster_process.h"
#include "testing/soak/fault_schedule.h"
#include "testing/soak/soak_run.h"
#include "testing/soak/workload.h"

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
// ---- Counters ---------------------------------------------------------------------------------

// The counts of every thread's workload; its model bytes grow with the files up to
// kMaxFilesPerThread files of kMaxFileSize bytes per thread.
Counters shared_counters;

// The start of the workload, for the times in the slow-operation lines.
Clock::time_point run_start;

int64_t MsSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run_start).count();
}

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

// The arguments of one read2 or write2 of `vector` at `offset` under `state`.
struct fsal_io_arg IoArgument(struct state_t* state, uint64_t offset, struct iovec* vector) {
  struct fsal_io_arg io;
  memset(&io, 0, sizeof(io));
  io.state = state;
  io.offset = offset;
  io.iov_count = 1;
  io.iov = vector;
  return io;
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

// An attempt's FSAL status as an outcome; `what` names the operation.
Outcome Status(fsal_status_t status, const char* what) {
  if (!FSAL_IS_ERROR(status)) return Outcome::Ok();
  int error = 0;
  if (status.major == ERR_FSAL_NOENT) error = ENOENT;
  if (status.major == ERR_FSAL_EXIST) error = EEXIST;
  if (status.major == ERR_FSAL_NOXATTR) error = ENODATA;
  return Outcome::Error(std::string(what) + ": " + msg_fsal_err(status.major), error);
}

// One client thread: the workload through the module's handles, each call in a request of the
// stand-in host as the export's root user.
class Worker : public Workload {
 public:
  // `pace`: the time between the starts of two steps (0: none).
  Worker(int index, uint64_t seed, struct fsal_export* exp, int volume, Clock::time_point end,
         std::chrono::microseconds pace)
      : Workload(WorkloadSettings(index, seed, volume, end, pace)), exp_(exp), volume_(volume) {}

  int volume_index() const { return volume_; }

  // Runs the workload on the calling thread.
  void RunThread() {
    const Active active(this);
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_).SetNfsVersion(4);
    Run();
  }

  // For the hang watchdog: whether the thread is in the workload or the final check, when an
  // attempt of an operation last began or ended there (milliseconds since the workload's start),
  // and the kind of that operation.
  bool active() const { return active_; }
  int64_t progress_ms() const { return progress_ms_; }
  int current_kind() const { return current_kind_; }

  // Reads every file back and compares it with the model and with what the storage devices
  // hold; runs on the worker's own thread after the workload (and the faults) ended.
  void VerifyThread(ClusterProcess* cluster) {
    const Active active(this);
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_).SetNfsVersion(4);
    cluster_ = cluster;
    Verify();
  }

  void ReleaseAll() {
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_);
    for (auto& [fileid, obj] : handles_) Release(&obj);
    handles_.clear();
    Release(&creating_);
    Release(&dir_);
    Release(&root_);
  }

 protected:
  Outcome MakeDirectoryOnce() override {
    if (root_ == nullptr) {
      const fsal_status_t found =
          exp_->exp_ops.lookup_path(exp_, ExportPath().c_str(), &root_, nullptr);
      if (FSAL_IS_ERROR(found)) {
        root_ = nullptr;
        return Status(found, "LOOKUP");
      }
    }
    Release(&dir_);
    struct fsal_attrlist set = ToSet(ATTR_MODE, 0755, 0);
    const fsal_status_t made = root_->obj_ops->mkdir(root_, dir_name().c_str(), &set, &dir_,
                                                     nullptr, nullptr, nullptr);
    if (FSAL_IS_ERROR(made)) dir_ = nullptr;
    return Status(made, "MKDIR");
  }

  Outcome LookupDirectoryOnce(uint64_t* fileid) override {
    if (dir_ == nullptr) {
      const fsal_status_t found = root_->obj_ops->lookup(root_, dir_name().c_str(), &dir_, nullptr);
      if (FSAL_IS_ERROR(found)) {
        dir_ = nullptr;
        return Status(found, "LOOKUP");
      }
    }
    *fileid = dir_->fileid;
    return Outcome::Ok();
  }

  Outcome CreateOnce(const std::string& name, uint64_t* fileid) override {
    Release(&creating_);
    struct fsal_attrlist set = ToSet(ATTR_MODE, 0644, 0);
    struct state_t* state = exp_->exp_ops.alloc_state(exp_, STATE_TYPE_SHARE, nullptr);
    fsal_verifier_t verifier = {};
    bool caller_perm_check = false;
    const fsal_status_t created =
        dir_->obj_ops->open2(dir_, state, FSAL_O_RDWR, FSAL_UNCHECKED, name.c_str(), &set,
                             verifier, &creating_, nullptr, &caller_perm_check, nullptr, nullptr);
    if (!FSAL_IS_ERROR(created)) CloseCounted(creating_, state);
    state->state_free(state);
    if (FSAL_IS_ERROR(created)) {
      creating_ = nullptr;
      return Status(created, "CREATE");
    }
    *fileid = creating_->fileid;
    Release(&handles_[*fileid]);
    handles_[*fileid] = creating_;
    creating_ = nullptr;
    return Outcome::Ok();
  }

  Outcome LookupOnce(const std::string& name, FileAttributes* attributes) override {
    struct fsal_obj_handle* found = nullptr;
    const fsal_status_t looked_up = dir_->obj_ops->lookup(dir_, name.c_str(), &found, nullptr);
    if (FSAL_IS_ERROR(looked_up)) return Status(looked_up, "LOOKUP");
    struct fsal_attrlist attrs = Attributes(ATTR_SIZE | ATTR_MODE);
    const fsal_status_t got = found->obj_ops->getattrs(found, &attrs);
    attributes->fileid = found->fileid;
    attributes->size = attrs.filesize;
    attributes->mode = attrs.mode & 07777;
    Release(&found);
    return Status(got, "GETATTR");
  }

  Outcome WriteStableOnce(const FileModel& file, uint64_t offset,
                          const std::string& bytes) override {
    return Status(WithOpen(file, [&](struct state_t* state) {
                    return WriteOnce(file, state, offset, bytes, true);
                  }),
                  "WRITE");
  }

  // In a request of NFSv4 (`v4`) or NFSv3.
  Outcome WriteUnstableOnce(const FileModel& file, const Writes& writes, bool v4) override {
    return Status(WithOpen(file, [&](struct state_t* state) {
                    for (const auto& [offset, bytes] : writes) {
                      const fsal_status_t status = WriteOnce(file, state, offset, bytes, false);
                      Count(kWriteUnstable, !FSAL_IS_ERROR(status));
                      if (FSAL_IS_ERROR(status)) return status;
                    }
                    HostRequest version;
                    version.SetCaller(0, 0).SetExportPath(ExportPath()).SetFsalExport(exp_)
                        .SetNfsVersion(v4 ? 4 : 3);
                    return Handle(file)->obj_ops->commit2(Handle(file), 0, 0);
                  }),
                  "COMMIT");
  }

  Outcome ReadOnce(const FileModel& file, uint64_t offset, uint64_t length, bool,
                   std::string* got) override {
    struct fsal_obj_handle* obj = Handle(file);
    return Status(WithOpen(file, [&](struct state_t* state) {
                    std::string buffer(65536, '\0');
                    for (;;) {
                      const uint64_t at = offset + got->size();
                      const uint64_t want = std::min<uint64_t>(buffer.size(), offset + length - at);
                      if (want == 0) return fsalstat(ERR_FSAL_NO_ERROR, 0);
                      struct iovec vector = {buffer.data(), static_cast<size_t>(want)};
                      struct fsal_io_arg io = IoArgument(state, at, &vector);
                      IoResult result;
                      obj->obj_ops->read2(obj, false, IoDone, &io, &result);
                      if (FSAL_IS_ERROR(result.status)) return result.status;
                      got->append(buffer.data(), io.io_amount);
                      if (io.end_of_file || io.io_amount == 0) {
                        return fsalstat(ERR_FSAL_NO_ERROR, 0);
                      }
                    }
                  }),
                  "READ");
  }

  Outcome ListOnce(std::set<std::string>* names) override {
    Listing listing;
    bool eof = false;
    fsal_cookie_t cookie = 0;
    while (!eof) {
      const fsal_status_t listed =
          dir_->obj_ops->readdir(dir_, &cookie, &listing, CollectName, ATTR_TYPE, &eof);
      if (FSAL_IS_ERROR(listed)) return Status(listed, "READDIR");
      cookie = listing.last_cookie;
    }
    *names = std::move(listing.names);
    return Outcome::Ok();
  }

  Outcome RenameOnce(const FileModel& file, const std::string& to) override {
    return Status(dir_->obj_ops->rename(Handle(file), dir_, file.name.c_str(), dir_, to.c_str(),
                                        nullptr, nullptr, nullptr, nullptr),
                  "RENAME");
  }

  Outcome SetModeOnce(const FileModel& file, uint32_t mode) override {
    struct fsal_attrlist set = ToSet(ATTR_MODE, mode, 0);
    return Status(Handle(file)->obj_ops->setattr2(Handle(file), false, nullptr, &set), "SETATTR");
  }

  uint32_t ModeAfterSetting(uint32_t mode) override {
    return mode & ~exp_->exp_ops.fs_umask(exp_);
  }

  Outcome TruncateOnce(const FileModel& file, uint64_t size) override {
    struct fsal_attrlist set = ToSet(ATTR_SIZE, 0, size);
    return Status(WithOpen(file, [&](struct state_t* state) {
                    return Handle(file)->obj_ops->setattr2(Handle(file), false, state, &set);
                  }),
                  "SETATTR");
  }

  Outcome GetXattrOnce(const FileModel& file, const std::string& key_text,
                       std::string* value) override {
    std::string key_copy = key_text;
    xattrkey4 key = {static_cast<uint32_t>(key_copy.size()), key_copy.data()};
    char buffer[256];
    xattrvalue4 read_back = {sizeof(buffer), buffer};
    const fsal_status_t status = Handle(file)->obj_ops->getxattrs(Handle(file), &key, &read_back);
    if (!FSAL_IS_ERROR(status)) value->assign(buffer, read_back.utf8string_len);
    return Status(status, "GETXATTR");
  }

  Outcome SetXattrOnce(const FileModel& file, const std::string& key_text,
                       const std::string& value_text) override {
    std::string key_copy = key_text;
    std::string value_copy = value_text;
    xattrkey4 key = {static_cast<uint32_t>(key_copy.size()), key_copy.data()};
    xattrvalue4 value = {static_cast<uint32_t>(value_copy.size()), value_copy.data()};
    return Status(
        Handle(file)->obj_ops->setxattrs(Handle(file), SETXATTR4_EITHER, &key, &value),
        "SETXATTR");
  }

  Outcome RemoveXattrOnce(const FileModel& file, const std::string& key_text) override {
    std::string key_copy = key_text;
    xattrkey4 key = {static_cast<uint32_t>(key_copy.size()), key_copy.data()};
    return Status(Handle(file)->obj_ops->removexattrs(Handle(file), &key), "REMOVEXATTR");
  }

  // A write lock of one owner, a probe of another that must see it, and the unlock.
  Outcome LockOnce(const FileModel& file, uint64_t start, uint64_t length) override {
    struct fsal_obj_handle* obj = Handle(file);
    struct state_owner_t holder = {};
    struct state_owner_t prober = {};
    fsal_lock_param_t range = {
        .lock_type = FSAL_LOCK_W, .lock_start = start, .lock_length = length};
    return Status(WithOpen(file, [&](struct state_t* state) {
      fsal_lock_param_t conflict;
      memset(&conflict, 0, sizeof(conflict));
      fsal_status_t status =
          obj->obj_ops->lock_op2(obj, state, &holder, FSAL_OP_LOCK, &range, &conflict);
      if (FSAL_IS_ERROR(status)) return status;
      fsal_lock_param_t probe = {
          .lock_type = FSAL_LOCK_R, .lock_start = range.lock_start, .lock_length = 1};
      memset(&conflict, 0, sizeof(conflict));
      // A test that meets a lock answers as a refused lock does, with the conflict filled in.
      const fsal_status_t probed =
          obj->obj_ops->lock_op2(obj, state, &prober, FSAL_OP_LOCKT, &probe, &conflict);
      if (!FSAL_IS_ERROR(probed) || probed.major == ERR_FSAL_DELAY) {
        (probed.major == ERR_FSAL_DELAY && conflict.lock_type == FSAL_LOCK_W
             ? counters()->locks_seen
             : counters()->locks_missed)++;
      }
      // The unlock is sent until it is answered: a lock left behind would block the next one.
      for (int i = 0; i < 100; ++i) {
        status = obj->obj_ops->lock_op2(obj, state, &holder, FSAL_OP_UNLOCK, &range, nullptr);
        if (!FSAL_IS_ERROR(status)) break;
        Count(kLock, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return status;
    }), "LOCK");
  }

  Outcome RemoveOnce(const FileModel& file) override {
    return Status(
        dir_->obj_ops->unlink(dir_, Handle(file), file.name.c_str(), nullptr, nullptr), "REMOVE");
  }

  void FileRemoved(const FileModel& file) override {
    const auto held = handles_.find(file.fileid);
    if (held == handles_.end()) return;
    Release(&held->second);
    handles_.erase(held);
  }

  // Compares what the storage device holds of the file (not what the gateway may still cache)
  // with every acknowledged byte.
  void FileVerified(const FileModel& file) override {
    const std::string difference = norvane::testing::soak::CompareStoredData(
        cluster_, volume(), file.fileid, file.data, Where(file));
    if (!difference.empty()) Fail(difference);
  }

  void Fail(const std::string& text) override { norvane::testing::soak::Fail(text); }

  void SlowOperation(const std::string& text) override {
    printf("slow operation: %s\n", text.c_str());
    fflush(stdout);
  }

  void AttemptBoundary(Kind kind) override {
    current_kind_ = kind;
    progress_ms_ = MsSinceStart();
  }

 private:
  static Settings WorkloadSettings(int index, uint64_t seed, int volume, Clock::time_point end,
                                   std::chrono::microseconds pace) {
    Settings settings;
    settings.index = index;
    settings.seed = seed;
    settings.volume = kVolumes[volume];
    settings.dir_name = "soak-t" + std::to_string(index);
    settings.start = run_start;
    settings.end = end;
    settings.pace = pace;
    settings.counters = &shared_counters;
    return settings;
  }

  std::string ExportPath() const { return std::string("/export/") + kVolumes[volume_]; }

  static void Release(struct fsal_obj_handle** obj) {
    if (*obj != nullptr) (*obj)->obj_ops->release(*obj);
    *obj = nullptr;
  }

  struct fsal_obj_handle* Handle(const FileModel& file) const { return handles_.at(file.fileid); }

  void CloseCounted(struct fsal_obj_handle* obj, struct state_t* state) {
    Count(kClose, !FSAL_IS_ERROR(obj->obj_ops->close2(obj, state)));
  }

  // Opens `file` under a new state, runs `use` and closes it: one attempt of an operation.
  fsal_status_t WithOpen(const FileModel& file,
                         const std::function<fsal_status_t(struct state_t*)>& use) {
    struct fsal_obj_handle* obj = Handle(file);
    struct state_t* state = exp_->exp_ops.alloc_state(exp_, STATE_TYPE_SHARE, nullptr);
    fsal_verifier_t verifier = {};
    bool caller_perm_check = false;
    fsal_status_t status =
        obj->obj_ops->open2(obj, state, FSAL_O_RDWR, FSAL_NO_CREATE, nullptr, nullptr, verifier,
                            nullptr, nullptr, &caller_perm_check, nullptr, nullptr);
    Count(kOpen, !FSAL_IS_ERROR(status));
    if (!FSAL_IS_ERROR(status)) {
      status = use(state);
      CloseCounted(obj, state);
    }
    state->state_free(state);
    return status;
  }

  fsal_status_t WriteOnce(const FileModel& file, struct state_t* state, uint64_t offset,
                          const std::string& bytes, bool stable) {
    std::string copy = bytes;
    struct iovec vector = {copy.data(), copy.size()};
    struct fsal_io_arg io = IoArgument(state, offset, &vector);
    io.fsal_stable = stable;
    IoResult result;
    Handle(file)->obj_ops->write2(Handle(file), false, IoDone, &io, &result);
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

  struct fsal_export* const exp_;
  const int volume_;
  ClusterProcess* cluster_ = nullptr;
  struct fsal_obj_handle* root_ = nullptr;
  struct fsal_obj_handle* dir_ = nullptr;
  // The handle of a file being created, until the create succeeded.
  struct fsal_obj_handle* creating_ = nullptr;
  // The handles of the files in the model, by file id.
  std::map<uint64_t, struct fsal_obj_handle*> handles_;
  std::atomic<bool> active_{false};
  std::atomic<int64_t> progress_ms_{0};
  std::atomic<int> current_kind_{-1};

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
  FaultSpacing spacing = FaultSpacing::kDense;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  options->seed = static_cast<uint64_t>(std::random_device()()) % 1000000000;
  // The switches, after the options with values.
  for (bool found = true; found && argc > 1;) {
    found = false;
    if (strcmp(argv[argc - 1], "--heap-profile") == 0) {
      options->heap_profile = true;
      found = true;
    } else if (strcmp(argv[argc - 1], "--spaced-faults") == 0) {
      options->spacing = FaultSpacing::kSpaced;
      found = true;
    }
    if (found) --argc;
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
  if (options.spacing == FaultSpacing::kSpaced) text += " --spaced-faults";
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
         worker.index(), worker.volume().c_str(), worker.dir_name().c_str(),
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
    if (worker->volume_index() != volume) continue;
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

// The module loaded into the stand-in host with one export per volume, and the port of the status
// server the client library started (0 when none runs).
struct Gateway {
  struct fsal_export* exports[kVolumeCount] = {nullptr, nullptr};
  int status_port = 0;
};

// Loads the module into the stand-in host and makes one export per volume of `cluster`; false,
// with the reason printed, when the module or an export could not be had.
bool StartGateway(const Options& options, const ClusterProcess& cluster, Gateway* gateway) {
  GaneshaHost& host = GaneshaHost::Get();
  host.SetLogLevel(NIV_EVENT);
  std::string error;
  struct fsal_module* module = host.LoadModule(options.module, &error);
  if (module == nullptr) {
    fprintf(stderr, "norvane-soak: %s\n", error.c_str());
    return false;
  }
  void* library = dlopen(options.module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  const std::string cfg = options.dir + "/nfs-adapter.cfg";
  {
    std::ofstream out(cfg, std::ios::trunc);
    // The smallest object cache the client accepts, so that its budget is reached; the status
    // server on a free loopback port.
    out << "http-bind-address = 127.0.0.1\nhttp-port = 0\ncache-size = 134217728\n";
  }
  for (int v = 0; v < kVolumeCount; ++v) {
    const ConfigNode node{{{"volume_url", cluster.registry() + "/" + kVolumes[v]},
                           {"log_file", options.dir + "/norvane.log"},
                           {"log_level", "ERROR"},
                           {"cfg", cfg}}};
    const fsal_status_t created = host.CreateExport(
        module, node, std::string("/export/") + kVolumes[v], &gateway->exports[v]);
    if (FSAL_IS_ERROR(created)) {
      fprintf(stderr, "norvane-soak: export of %s: %s\n", kVolumes[v], msg_fsal_err(created.major));
      return false;
    }
  }
  {
    struct fsal_export* exp = gateway->exports[0];
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/alpha").SetFsalExport(exp);
    struct fsal_obj_handle* root = nullptr;
    if (!FSAL_IS_ERROR(exp->exp_ops.lookup_path(exp, "/export/alpha", &root, nullptr))) {
      if (library != nullptr) gateway->status_port = StatusServerPort(library, root);
      root->obj_ops->release(root);
    }
  }
  printf("status server: %s\n",
         gateway->status_port > 0
             ? ("http://127.0.0.1:" + std::to_string(gateway->status_port) + "/").c_str()
             : "not running");
  fflush(stdout);
  return true;
}

// One sample of the process and the client (the metrics through the status server on
// `status_port`), printed; a cache over its budget is a failure. The module's log lines at CRIT or
// above are counted in `host_errors` (the first 20 printed) and the host's log is emptied.
Sample TakeSample(int status_port, double at_s, int64_t* host_errors) {
  Sample sample;
  sample.at_s = at_s;
  sample.rss_kb = RssKb();
  sample.heap_kb = HeapInUseKb();
  sample.model_kb = shared_counters.model_bytes / 1024;
  sample.threads = CountEntries("/proc/self/task");
  sample.fds = CountEntries("/proc/self/fd");
  const std::string metrics = status_port > 0 ? LoopbackHttpGet(status_port, "/prometheus") : "";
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
  GaneshaHost& host = GaneshaHost::Get();
  for (const norvane::testing::HostLogLine& line : host.LogLines()) {
    if (line.level <= NIV_CRIT && (*host_errors)++ < 20) {
      fprintf(stderr, "module log %d %s: %s\n", static_cast<int>(line.level),
              line.function.c_str(), line.text.c_str());
    }
  }
  host.ClearLog();
  printf("sample %6.0fs rss %lld kB heap %lld kB model %lld kB threads %d fds %d cache %.0f of "
         "%.0f bytes, open files %.0f, file handles %.0f, timers %.0f, %lld ops, "
         "%d failures\n",
         sample.at_s, static_cast<long long>(sample.rss_kb),
         static_cast<long long>(sample.heap_kb), static_cast<long long>(sample.model_kb),
         sample.threads, sample.fds, sample.cache_bytes, sample.cache_budget, sample.open_files,
         sample.file_handles, sample.timers, static_cast<long long>(shared_counters.Operations()),
         FailureCount());
  fflush(stdout);
  return sample;
}

// Runs `body` for every worker, each on a thread of its own, and waits for them.
void OnEveryWorker(const std::vector<std::unique_ptr<Worker>>& workers,
                   const std::function<void(Worker*)>& body) {
  std::vector<std::thread> threads;
  for (const auto& worker : workers) threads.emplace_back([&body, &worker] { body(worker.get()); });
  for (std::thread& thread : threads) thread.join();
}

// What the final check read back.
struct Verification {
  size_t files = 0;
  uint64_t bytes = 0;
  bool passed = false;
};

// The final check, after every double went down and up once more with no script left: every
// worker reads its files back through the gateway and from the storage devices, and each
// volume's namespace is compared with the workers' models.
Verification VerifyAll(ClusterProcess* cluster,
                       const std::vector<std::unique_ptr<Worker>>& workers) {
  RestartEveryDouble(cluster);
  const int failures_before = FailureCount();
  OnEveryWorker(workers, [cluster](Worker* worker) { worker->VerifyThread(cluster); });
  Verification verification;
  for (const auto& worker : workers) {
    verification.files += worker->files().size();
    for (const FileModel& file : worker->files()) verification.bytes += file.data.size();
  }
  for (int v = 0; v < kVolumeCount; ++v) CompareNamespace(cluster, v, workers);
  verification.passed = FailureCount() == failures_before;
  return verification;
}

// The operations by kind, the longest one, the lock probes, the faults, memory and the final check.
void PrintSummary(double workload_s, const std::vector<std::unique_ptr<Worker>>& workers,
                  const FaultPlayer& faults, const std::vector<Sample>& samples,
                  int64_t host_errors, const Verification& verification) {
  printf("\noperations per second by kind over %.0f s (errors retried; the slowest operation with its\n"
         "retries, the final check included):\n", workload_s);
  for (int k = 0; k < kKindCount; ++k) {
    // Unstable writes, commits, opens and closes are parts of other operations, timed with them.
    const bool timed = k != kWriteUnstable && k != kCommit && k != kOpen && k != kClose;
    printf("  %-15s %10lld  %8.1f/s  errors %lld", kKindNames[k],
           static_cast<long long>(shared_counters.done[k]), shared_counters.done[k] / workload_s,
           static_cast<long long>(shared_counters.errors[k]));
    if (timed) {
      printf(", slowest %.1f s", static_cast<double>(shared_counters.slowest_ms[k]) / 1000);
    }
    printf("\n");
  }
  const Worker* longest = nullptr;
  for (const auto& worker : workers) {
    if (longest == nullptr || worker->longest_ms() > longest->longest_ms()) longest = worker.get();
  }
  if (longest != nullptr && longest->longest_ms() >= 0) {
    printf("longest operation: %s\n", longest->longest_text().c_str());
  }
  printf("lock probes: %lld saw the holder's lock, %lld did not\n",
         static_cast<long long>(shared_counters.locks_seen),
         static_cast<long long>(shared_counters.locks_missed));
  printf("%s\n", faults.Summary().c_str());
  if (!samples.empty()) PrintMemorySummary(samples, workload_s);
  printf("module log lines at CRIT or above: %lld\n", static_cast<long long>(host_errors));
  printf("verification: %zu files, %llu bytes read back through the gateway and from the storage devices and compared, namespaces compared: %s\n",
         verification.files, static_cast<unsigned long long>(verification.bytes),
         verification.passed ? "all as acknowledged" : "FAILED");
}

// Prints the verdict, removes a run directory of its own after a passed run, and ends the
// process.
[[noreturn]] void Finish(const Options& options, bool own_dir, const std::vector<Fault>& schedule) {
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: norvane-soak --module <libfsalnorvane.so> --testcluster <norvane-testcluster>\n"
            "                    [--seconds <n, 30 or more>] [--seed <n>] [--threads <n>] [--rate <n>]\n"
            "                    [--dir <run directory>] [--spaced-faults] [--heap-profile]\n");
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
      norvane::testing::soak::MakeSchedule(options.seed, duration_ms, options.spacing);
  printf("soak: seed %llu, %lld s, %d client threads, %s, run directory %s\n",
         static_cast<unsigned long long>(options.seed), static_cast<long long>(options.seconds),
         options.threads,
         options.rate > 0 ? (std::to_string(options.rate) + " steps/s").c_str() : "unpaced",
         options.dir.c_str());
  printf("fault schedule (%s, %zu faults, then the quiet end):\n%s",
         options.spacing == FaultSpacing::kSpaced ? "spaced" : "dense", schedule.size() - 1,
         norvane::testing::soak::ScheduleText(schedule).c_str());
  fflush(stdout);

  ClusterProcess cluster(Fail);
  if (!cluster.Start(options.testcluster)) {
    fprintf(stderr, "norvane-soak: norvane-testcluster did not start\n");
    return 1;
  }
  printf("test cluster: registry %s, volumes alpha and beta, %d storage devices\n",
         cluster.registry().c_str(), kDeviceCount);
  Gateway gateway;
  if (!StartGateway(options, cluster, &gateway)) return 1;

  const auto start = Clock::now();
  run_start = start;
  const auto end = start + std::chrono::milliseconds(duration_ms);
  const std::chrono::microseconds pace(
      options.rate > 0 ? int64_t{1000000} * options.threads / options.rate : 0);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < options.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(t, options.seed, gateway.exports[t % kVolumeCount],
                                               t % kVolumeCount, end, pace));
  }
  auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  FaultPlayer faults(&cluster, schedule, start);
  std::vector<Sample> samples;
  int64_t host_errors = 0;
  // With --heap-profile the live allocations by stack are printed after the warm-up too, so
  // that the stacks whose memory grew after it can be told from those that filled up in it.
  bool warm_profile_printed = false;
  Periodic sampler(std::chrono::seconds(10), true, [&] {
    samples.push_back(TakeSample(gateway.status_port, seconds_since_start(), &host_errors));
    if (options.heap_profile && __sanitizer_print_memory_profile != nullptr &&
        !warm_profile_printed && samples.back().at_s >= WarmUpSeconds(duration_ms / 1000.0)) {
      warm_profile_printed = true;
      printf("live allocations after the warm-up at %.0f s (the largest 90 %%, by stack):\n",
             samples.back().at_s);
      fflush(stdout);
      __sanitizer_print_memory_profile(90, 25);
    }
  });
  // The hang watchdog, through the workload and the final check: a thread in which no attempt of
  // an operation began or ended for HangLimitMs fails the run at once (its operation will not
  // come back to be reported otherwise).
  Periodic watchdog(std::chrono::seconds(5), false, [&] {
    const int64_t now_ms = MsSinceStart();
    for (const auto& worker : workers) {
      if (worker->active() && now_ms - worker->progress_ms() >= HangLimitMs(duration_ms)) {
        ReportHangAndExit(*worker, now_ms, options, schedule, gateway.status_port);
      }
    }
  });

  OnEveryWorker(workers, [](Worker* worker) { worker->RunThread(); });
  const double workload_s = seconds_since_start();
  sampler.Stop();
  faults.Stop();
  const Verification verification = VerifyAll(&cluster, workers);
  PrintSummary(workload_s, workers, faults, samples, host_errors, verification);
  if (options.heap_profile && __sanitizer_print_memory_profile != nullptr) {
    printf("live allocations after the run (the largest 90 %%, by stack):\n");
    fflush(stdout);
    __sanitizer_print_memory_profile(90, 25);
  }
  watchdog.Stop();
  for (auto& worker : workers) worker->ReleaseAll();
  for (struct fsal_export* exp : gateway.exports) exp->exp_ops.release(exp);
  Finish(options, own_dir, schedule);
}
