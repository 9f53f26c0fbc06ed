// The I/O benchmarks of the loaded module: norvane-testcluster as a child process, the module in
// the stand-in host with an export of the cluster's volume, and one open file written in full;
// and the benchmark loop that runs READ or UNSTABLE WRITE calls on that file. A program may set
// up one cluster after another (one at a time: the module serves one registry at once).
//
// Its users link no part of the client library: the module's copy is the only one in the process.

#ifndef NORVANE_BENCH_MODULE_IO_SETUP_H_
#define NORVANE_BENCH_MODULE_IO_SETUP_H_

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "io_offsets.h"
#include "testing/ganesha_host/ganesha_host.h"
#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"

namespace norvane::bench {

constexpr size_t kLarge = 1024 * 1024;
constexpr size_t kSmall = 4096;

class ModuleSetup {
 public:
  // Starts norvane-testcluster with `cluster_arguments` (serving `storage_devices` devices),
  // exports its volume and writes a file of `file_size` bytes in 1 MiB pieces.
  bool Start(std::vector<std::string> cluster_arguments, int storage_devices, uint64_t file_size,
             std::string* error) {
    file_size_ = file_size;
    cluster_ = std::make_unique<testing::TestClusterProcess>(
        testing::BesideProgram(NORVANE_TESTCLUSTER_PATH), cluster_arguments, storage_devices);
    if (cluster_->registry().empty()) {
      *error = "norvane-testcluster did not start";
      return false;
    }
    char dir_template[] = "/tmp/module_io_bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      *error = "no temporary directory";
      return false;
    }
    dir_ = dir_template;
    const std::string cfg = dir_ + "/nfs-adapter.cfg";
    FILE* out = fopen(cfg.c_str(), "w");
    if (out == nullptr) {
      *error = "cannot write " + cfg;
      return false;
    }
    fputs("no-statuspage-server\nno-timesync\n", out);
    fclose(out);
    testing::GaneshaHost& host = testing::GaneshaHost::Get();
    host.SetLogLevel(NIV_MAJ);
    // The loader keeps the module mapped once loaded: a second setup finds it registered.
    struct fsal_module* module = host.FindModule("Norvane");
    if (module == nullptr)
      module = host.LoadModule(testing::BesideProgram(NORVANE_FSAL_MODULE_PATH), error);
    if (module == nullptr) return false;
    const testing::ConfigNode block{{{"volume_url", cluster_->registry() + "/volume"},
                                     {"log_file", dir_ + "/norvane.log"},
                                     {"log_level", LogLevel()},
                                     {"cfg", cfg}}};
    if (FSAL_IS_ERROR(host.CreateExport(module, block, "/export/volume", &exp_))) {
      exp_ = nullptr;
      *error = "the export was not created; see " + dir_ + "/norvane.log";
      return false;
    }
    testing::HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
    if (!Open(error)) return false;
    std::string data(kLarge, 'w');
    for (uint64_t offset = 0; offset < file_size_; offset += kLarge) {
      if (!Io(true, offset, data.data(), data.size())) {
        *error = "the file was not written";
        return false;
      }
    }
    if (!Commit()) {
      *error = "the file was not committed";
      return false;
    }
    return true;
  }

  // Closes the file and opens it again: once the last open of a file ends, the client drops what
  // it cached of it. The calling thread's request context must be set.
  bool Reopen(std::string* error) {
    Close();
    return Open(error);
  }

  // Closes the file, releases the export (the last one takes the client library's threads with
  // it) and stops the cluster.
  void Stop() {
    if (exp_ != nullptr) {
      testing::HostRequest request;
      request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
      Close();
    }
    if (exp_ != nullptr) {
      exp_->exp_ops.release(exp_);
      exp_ = nullptr;
    }
    cluster_.reset();
    if (!dir_.empty()) {
      unlink((dir_ + "/nfs-adapter.cfg").c_str());
      unlink((dir_ + "/norvane.log").c_str());
      rmdir(dir_.c_str());
      dir_.clear();
    }
  }

  struct fsal_export* exp() { return exp_; }
  uint64_t file_size() const { return file_size_; }
  testing::TestClusterProcess* cluster() { return cluster_.get(); }

  // One READ or UNSTABLE WRITE; the calling thread's request context must be set.
  bool Io(bool write, uint64_t offset, char* data, size_t size) {
    struct iovec vector = {data, size};
    struct fsal_io_arg io;
    memset(&io, 0, sizeof(io));
    io.state = state_;
    io.offset = offset;
    io.iov_count = 1;
    io.iov = &vector;
    Completion done;
    if (write) {
      file_->obj_ops->write2(file_, false, Completed, &io, &done);
    } else {
      file_->obj_ops->read2(file_, false, Completed, &io, &done);
    }
    return done.status.major == ERR_FSAL_NO_ERROR && io.io_amount == size;
  }

  // A COMMIT of the whole file; the calling thread's request context must be set.
  bool Commit() { return !FSAL_IS_ERROR(file_->obj_ops->commit2(file_, 0, 0)); }

 private:
  // Creates the file "bench" in the export's root, or opens it when it exists.
  // The calling thread's request context must be set.
  bool Open(std::string* error) {
    struct fsal_obj_handle* root = nullptr;
    if (FSAL_IS_ERROR(exp_->exp_ops.lookup_path(exp_, "/export/volume", &root, nullptr))) {
      *error = "the export's root was not found";
      return false;
    }
    state_ = exp_->exp_ops.alloc_state(exp_, STATE_TYPE_SHARE, nullptr);
    struct fsal_attrlist create;
    memset(&create, 0, sizeof(create));
    create.valid_mask = ATTR_MODE;
    create.mode = 0644;
    fsal_verifier_t verifier = {};
    bool caller_perm_check = false;
    const fsal_status_t opened =
        root->obj_ops->open2(root, state_, FSAL_O_RDWR, FSAL_UNCHECKED, "bench", &create, verifier,
                             &file_, nullptr, &caller_perm_check, nullptr, nullptr);
    root->obj_ops->release(root);
    if (FSAL_IS_ERROR(opened)) {
      file_ = nullptr;
      *error = "the file was not opened";
      return false;
    }
    return true;
  }

  // Closes the file; the calling thread's request context must be set.
  void Close() {
    if (file_ != nullptr) {
      file_->obj_ops->close2(file_, state_);
      file_->obj_ops->release(file_);
      file_ = nullptr;
    }
    if (state_ != nullptr) {
      state_->state_free(state_);
      state_ = nullptr;
    }
  }

  // The module's log level: WARN, or what BENCH_LOG_LEVEL names (to see why a run is slow).
  static const char* LogLevel() {
    const char* level = getenv("BENCH_LOG_LEVEL");
    return level != nullptr && level[0] != '\0' ? level : "WARN";
  }

  struct Completion {
    fsal_status_t status = {ERR_FSAL_SERVERFAULT, 0};
  };

  static void Completed(struct fsal_obj_handle*, fsal_status_t status, void*, void* caller_data) {
    static_cast<Completion*>(caller_data)->status = status;
  }

  std::unique_ptr<testing::TestClusterProcess> cluster_;
  std::string dir_;
  uint64_t file_size_ = 0;
  struct fsal_export* exp_ = nullptr;
  struct state_t* state_ = nullptr;
  struct fsal_obj_handle* file_ = nullptr;
};

// The benchmark loop on the setup's file. Arguments of the run: 0 read / 1 write, the size,
// 0 sequential / 1 random.
inline void RunModuleIo(benchmark::State& state, ModuleSetup* setup) {
  const bool write = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  IoOffsets offsets(setup->file_size(), state.thread_index(), state.threads(), size,
                    state.range(2) == 1);
  testing::HostRequest request;
  request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(setup->exp());
  std::string data(size, 'm');
  for (auto _ : state) {
    if (!setup->Io(write, offsets.Next(), data.data(), size)) {
      state.SkipWithError("an I/O failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The runs of an I/O benchmark: sequential 1 MiB and random 4 KiB, READ and (unless
// `reads_only`) WRITE.
inline void IoCases(benchmark::internal::Benchmark* b, bool reads_only) {
  for (const int64_t write : {0, 1}) {
    if (write == 1 && reads_only) continue;
    b->Args({write, static_cast<int64_t>(kLarge), 0});
    b->Args({write, static_cast<int64_t>(kSmall), 1});
  }
  b->ArgNames({"write", "size", "random"});
  b->UseRealTime();
}

// The name suffix that Google Benchmark gives a run of IoCases.
inline std::string IoRunName(bool write, bool random, int threads) {
  return std::string("/write:") + (write ? "1" : "0") + "/size:" + (random ? "4096" : "1048576") +
         "/random:" + (random ? "1" : "0") + "/real_time/threads:" + std::to_string(threads);
}

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_MODULE_IO_SETUP_H_
