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
#include "module_io_setup.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

using bench::kLarge;
using bench::kSmall;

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

bench::ModuleSetup* module_setup = nullptr;
RawServer* raw_server = nullptr;

void BM_Module(benchmark::State& state) { bench::RunModuleIo(state, module_setup); }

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

void Cases(benchmark::internal::Benchmark* b) { bench::IoCases(b, false); }

BENCHMARK(BM_Module)->Apply(Cases)->Threads(1)->Threads(8);
BENCHMARK(BM_RawSocket)->Apply(Cases)->Threads(1)->Threads(8);

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvane::bench::ModuleSetup setup;
  std::string error;
  if (!setup.Start({"--direct-io"}, 3, norvane::kFileSize, &error)) {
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
        const std::string args =
            norvane::bench::IoRunName(write[0] == '1', random[0] == '1', threads[0] - '0');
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
