// NFS READ and WRITE through the stand-in host, the loaded module and the client library's stack
// to the storage doubles of norvane-testcluster (a child process, over loopback sockets), against
// a raw loopback socket that moves the same bytes in the same request/response pattern: a small
// request and a 1 MiB or 4 KiB answer for a read, a request carrying the data and a small answer
// for a write, one connection per thread. Sequential 1 MiB and random 4 KiB reads and writes at 1
// and 8 threads; the ratios of the module's throughput to the raw socket's are printed at the end
// with their targets (sequential at least 0.5, random 4 KiB at least 0.25).
//
// The files' I/O policy asks for direct I/O, so that every READ and WRITE reaches a storage device
// (no client cache in between), as the raw socket's requests reach its server.
//
// This program links no part of the client library: the module's copy is the only one in the
// process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "io_offsets.h"
#include "ratio_reporter.h"
#include "test/fsal/module_host/cluster_process.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace norvane {
namespace {

using testing::ClusterProcess;
using testing::ConfigNode;
using testing::GaneshaHost;
using testing::HostRequest;

constexpr size_t kLarge = 1024 * 1024;
constexpr size_t kSmall = 4096;
constexpr uint64_t kFileSize = 64 * kLarge;

// ---- The raw loopback socket ----

struct RawHeader {
  uint32_t write;   // 1: the request carries `length` bytes; 0: the answer does
  uint32_t length;
  uint64_t offset;
};

bool ReadFully(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const struct iovec* vectors, int count) {
  std::vector<struct iovec> left(vectors, vectors + count);
  size_t index = 0;
  while (index < left.size()) {
    const ssize_t n = writev(fd, left.data() + index, static_cast<int>(left.size() - index));
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (index < left.size() && done >= left[index].iov_len) done -= left[index++].iov_len;
    if (index < left.size()) {
      left[index].iov_base = static_cast<char*>(left[index].iov_base) + done;
      left[index].iov_len -= done;
    }
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A server on a loopback port: one thread per connection, answering each request with its
// header (and, for a read, the asked bytes from a buffer of its own, as a storage device answers
// from its memory).
class RawServer {
 public:
  RawServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listen_fd_, 64);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        NoDelay(fd);
        std::thread([fd] { Serve(fd); }).detach();
      }
    });
  }
  ~RawServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
  }

  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    NoDelay(fd);
    return fd;
  }

 private:
  static void Serve(int fd) {
    std::string data(kLarge, 'd');
    RawHeader header;
    while (ReadFully(fd, &header, sizeof(header))) {
      if (header.length > kLarge) break;
      if (header.write == 1 && !ReadFully(fd, data.data(), header.length)) break;
      struct iovec answer[2] = {{&header, sizeof(header)}, {data.data(), header.length}};
      if (!WriteFully(fd, answer, header.write == 1 ? 1 : 2)) break;
    }
    close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

// ---- The module in the stand-in host ----

struct Completion {
  fsal_status_t status = {ERR_FSAL_SERVERFAULT, 0};
};

void Completed(struct fsal_obj_handle*, fsal_status_t status, void*, void* caller_data) {
  static_cast<Completion*>(caller_data)->status = status;
}

// The cluster, the module with an export of the cluster's volume, and one open file of
// kFileSize bytes.
class ModuleSetup {
 public:
  bool Start(std::string* error) {
    cluster_ = std::make_unique<ClusterProcess>(std::vector<std::string>{"--direct-io"});
    if (cluster_->registry().empty()) {
      *error = "norvane-testcluster did not start";
      return false;
    }
    char dir_template[] = "/tmp/fsal_io_bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return false;
    dir_ = dir_template;
    const std::string cfg = dir_ + "/nfs-adapter.cfg";
    FILE* out = fopen(cfg.c_str(), "w");
    if (out == nullptr) return false;
    fputs("no-statuspage-server\nno-timesync\n", out);
    fclose(out);
    GaneshaHost& host = GaneshaHost::Get();
    host.SetLogLevel(NIV_MAJ);
    module_ = host.LoadModule(NORVANE_FSAL_MODULE_PATH, error);
    if (module_ == nullptr) return false;
    const ConfigNode block{{{"volume_url", cluster_->registry() + "/volume"},
                            {"log_file", dir_ + "/norvane.log"},
                            {"log_level", "WARN"},
                            {"cfg", cfg}}};
    if (FSAL_IS_ERROR(host.CreateExport(module_, block, "/export/volume", &exp_))) {
      *error = "the export was not created; see " + dir_ + "/norvane.log";
      return false;
    }
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
    struct fsal_obj_handle* root = nullptr;
    if (FSAL_IS_ERROR(exp_->exp_ops.lookup_path(exp_, "/export/volume", &root, nullptr))) {
      *error = "the export's root was not found";
      return false;
    }
    state_ = exp_->exp_ops.alloc_state(exp_, 1, nullptr);
    struct fsal_attrlist create;
    memset(&create, 0, sizeof(create));
    create.valid_mask = ATTR_MODE;
    create.mode = 0644;
    fsal_verifier_t verifier = {};
    bool caller_perm_check = false;
    const fsal_status_t opened =
        root->obj_ops->open2(root, state_, FSAL_O_RDWR, FSAL_UNCHECKED, "bench", &create, verifier,
                             &file_, nullptr, &caller_perm_check);
    root->obj_ops->release(root);
    if (FSAL_IS_ERROR(opened)) {
      *error = "the file was not created";
      return false;
    }
    std::string data(kLarge, 'w');
    for (uint64_t offset = 0; offset < kFileSize; offset += kLarge) {
      if (!Io(true, offset, data.data(), data.size())) {
        *error = "the file was not written";
        return false;
      }
    }
    return true;
  }

  void Stop() {
    if (file_ != nullptr) {
      HostRequest request;
      request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp_);
      file_->obj_ops->close2(file_, state_);
      file_->obj_ops->release(file_);
      state_->state_free(state_);
    }
    if (exp_ != nullptr) exp_->exp_ops.release(exp_);
    cluster_.reset();
    if (!dir_.empty()) {
      unlink((dir_ + "/nfs-adapter.cfg").c_str());
      unlink((dir_ + "/norvane.log").c_str());
      rmdir(dir_.c_str());
    }
  }

  struct fsal_export* exp() { return exp_; }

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

 private:
  std::unique_ptr<ClusterProcess> cluster_;
  std::string dir_;
  struct fsal_module* module_ = nullptr;
  struct fsal_export* exp_ = nullptr;
  struct state_t* state_ = nullptr;
  struct fsal_obj_handle* file_ = nullptr;
};

ModuleSetup* module_setup = nullptr;
RawServer* raw_server = nullptr;

// Arguments: 0 read / 1 write, the size, 0 sequential / 1 random.
void BM_Module(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  bench::IoOffsets offsets(kFileSize, state.thread_index(), state.threads(), size,
                            state.range(2) == 1);
  HostRequest request;
  request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(module_setup->exp());
  std::string data(size, 'm');
  for (auto _ : state) {
    if (!module_setup->Io(write, offsets.Next(), data.data(), size)) {
      state.SkipWithError("an I/O failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawSocket(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  bench::IoOffsets offsets(kFileSize, state.thread_index(), state.threads(), size,
                            state.range(2) == 1);
  const int fd = raw_server->Connect();
  std::string data(size, 'r');
  for (auto _ : state) {
    RawHeader header = {write ? 1u : 0u, static_cast<uint32_t>(size), offsets.Next()};
    struct iovec request[2] = {{&header, sizeof(header)}, {data.data(), size}};
    bool ok = WriteFully(fd, request, write ? 2 : 1) && ReadFully(fd, &header, sizeof(header));
    if (ok && !write) ok = ReadFully(fd, data.data(), size);
    if (!ok) {
      state.SkipWithError("the raw socket failed");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Cases(benchmark::internal::Benchmark* b) {
  for (const int64_t write : {0, 1}) {
    b->Args({write, static_cast<int64_t>(kLarge), 0});
    b->Args({write, static_cast<int64_t>(kSmall), 1});
  }
  b->ArgNames({"write", "size", "random"});
  b->UseRealTime();
}

BENCHMARK(BM_Module)->Apply(Cases)->Threads(1)->Threads(8);
BENCHMARK(BM_RawSocket)->Apply(Cases)->Threads(1)->Threads(8);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvane::ModuleSetup setup;
  std::string error;
  if (!setup.Start(&error)) {
    fprintf(stderr, "fsal_io_bench: %s\n", error.c_str());
    setup.Stop();
    return 1;
  }
  norvane::RawServer raw;
  norvane::module_setup = &setup;
  norvane::raw_server = &raw;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\nThroughput of the module relative to the raw loopback socket (same bytes, same "
         "request/response pattern):\n");
  for (const char* write : {"0", "1"}) {
    for (const auto& [size, random, target] :
         {std::tuple<const char*, const char*, double>{"1048576", "0", 0.5},
          std::tuple<const char*, const char*, double>{"4096", "1", 0.25}}) {
      for (const char* threads : {"1", "8"}) {
        const std::string args = std::string("/write:") + write + "/size:" + size +
                                 "/random:" + random + "/real_time/threads:" + threads;
        const double module = reporter.SecondsPerIteration("BM_Module" + args);
        const double raw_time = reporter.SecondsPerIteration("BM_RawSocket" + args);
        if (module <= 0 || raw_time <= 0) continue;
        const double ratio = raw_time / module;
        printf("  %-5s %-10s %s thread%s: %.3f (target >= %.2f)%s\n",
               write[0] == '1' ? "WRITE" : "READ", random[0] == '1' ? "random 4K" : "seq 1M",
               threads, threads[0] == '1' ? " " : "s", ratio, target,
               ratio >= target ? "" : "  MISSED");
      }
    }
  }
  setup.Stop();
  fflush(stdout);
  // The client library's process-wide workers stay until the process ends.
  _exit(0);
}
