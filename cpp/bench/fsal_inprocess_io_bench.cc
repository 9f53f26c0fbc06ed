// The runs of fsal_io_bench (sequential 1 MiB and random 4 KiB READ and WRITE at 1 and 8 threads)
// hosted in this process without the host and the module: the POSIX low-level adapter that the
// module's bridge calls, over service doubles of this process (reached over loopback sockets: the
// client library starts its channel factory, which the socketless in-process factory of the
// doubles does not support). The file is written first, so reads are served by the client's cache
// and writes go into it; each run is printed as a ratio to memcpy of the same bytes.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "buffer/scoped_global_buffer_pool.h"
#include "file/open_file_record.h"
#include "inodeops/volume_inode_operations.h"
#include "io/read_result.h"
#include "options/rpc_options.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "io_offsets.h"
#include "ratio_reporter.h"
#include "registry/DIRTYPES.pb.h"
#include "rpc/factory/rpc_channel_factory.h"
#include "testing/doubles/test_cluster.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/file_handle.h"

namespace norvane {
namespace {

constexpr char kUuid[] = "6c0f4a52-7d1e-4b8a-9a51-3f0c2d9e8b71";
constexpr size_t kLarge = 1024 * 1024;
constexpr size_t kSmall = 4096;
constexpr uint64_t kFileSize = 64 * kLarge;

// The caller's context: user and group root.
class RootContext : public TestOperationContext {
 public:
  RootContext() {
    set_resolved_user_name("root");
    SetUserAndGroupNames("root", "root");
  }
};

// A root caller, current on the thread while it lives.
class RootCaller {
 public:
  RootCaller() { OperationContext::Set(&context_); }
  ~RootCaller() { OperationContext::Clear(); }

 private:
  RootContext context_;
};

struct Setup {
  std::unique_ptr<testing::TestCluster> cluster;
  FuseOptions options;
  std::unique_ptr<LowlevelAdapter> adapter;
  FileHandle* file = nullptr;
};

Setup* setup = nullptr;

bool Io(bool write, uint64_t offset, char* data, size_t size) {
  if (write) {
    return setup->adapter->write(data, size, static_cast<off_t>(offset), setup->file, false, false,
                                 nullptr) == static_cast<int>(size);
  }
  ReadResultCollector collector(static_cast<int64_t>(size), data);
  return setup->adapter->read(collector.GetRootView(), size, static_cast<off_t>(offset),
                              setup->file) == static_cast<int>(size);
}

// Arguments: 0 read / 1 write, the size, 0 sequential / 1 random.
void BM_InProcess(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  bench::IoOffsets offsets(kFileSize, state.thread_index(), state.threads(), size,
                            state.range(2) == 1);
  RootCaller caller;
  std::string data(size, 'i');
  for (auto _ : state) {
    if (!Io(write, offsets.Next(), data.data(), size)) {
      state.SkipWithError("an I/O failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// memcpy of the same bytes between buffers of the run's size (from a source of the file's size,
// so that large copies do not stay in the processor's caches more than the file's would).
void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(1));
  bench::IoOffsets offsets(kFileSize, state.thread_index(), state.threads(), size,
                            state.range(2) == 1);
  static const std::string* source = new std::string(kFileSize, 's');
  std::string target(size, 't');
  for (auto _ : state) {
    const uint64_t offset = offsets.Next();
    if (state.range(0) == 1) {
      memcpy(const_cast<char*>(source->data()) + offset, target.data(), size);
    } else {
      memcpy(target.data(), source->data() + offset, size);
    }
    benchmark::DoNotOptimize(target.data());
  }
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

BENCHMARK(BM_InProcess)->Apply(Cases)->Threads(1)->Threads(8);
BENCHMARK(BM_Memcpy)->Apply(Cases)->Threads(1)->Threads(8);

bool Start(Setup* s, std::string* error) {
  testing::TestClusterOptions cluster_options;
  cluster_options.hosting = testing::Hosting::kWire;
  cluster_options.record_calls = false;
  testing::VolumeRecord volume;
  volume.uuid = kUuid;
  volume.name = "vol";
  volume.tenant_id = "tenant";
  cluster_options.volumes = {volume};
  s->cluster = std::make_unique<testing::TestCluster>(cluster_options);
  s->cluster->Start();
  s->options.uuid_ = "inprocess-bench";
  s->options.no_timesync_ = true;
  s->options.no_statuspage_server_ = true;
  ClientParts parts;
  parts.volume_factories.make_inode_operations = VolumeInodeOperations::Factory();
  parts.volume_factories.make_file_info = FileInfoImplementation::Factory();
  testing::TestCluster* cluster = s->cluster.get();
  s->adapter = std::make_unique<LowlevelAdapter>(
      &s->options, dir::NFS_PROXY, false, std::move(parts),
      [cluster] { return cluster->CreateChannelFactory("inprocess_bench", RPCOptions()); });
  s->adapter->Start();
  RootCaller caller;
  struct stat st;
  int attribute_lifetime = 0;
  int entry_lifetime = 0;
  const int created = s->adapter->create(kUuid, 1, "bench", 0644, O_CREAT | O_RDWR, &s->file, &st,
                                         &attribute_lifetime, &entry_lifetime, nullptr);
  if (created != 0) {
    *error = "create failed: " + std::to_string(created);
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

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvane::ScopedGlobalBufferPool pool(norvane::ScopedGlobalBufferPool::kMallocAllocator);
  norvane::Setup setup;
  norvane::setup = &setup;
  std::string error;
  if (!norvane::Start(&setup, &error)) {
    fprintf(stderr, "fsal_inprocess_io_bench: %s\n", error.c_str());
    return 1;
  }
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nThroughput of the in-process hosting relative to memcpy of the same bytes:\n");
  for (const char* write : {"0", "1"}) {
    for (const auto& [size, random] : {std::tuple<const char*, const char*>{"1048576", "0"},
                                        std::tuple<const char*, const char*>{"4096", "1"}}) {
      for (const char* threads : {"1", "8"}) {
        const std::string args = std::string("/write:") + write + "/size:" + size +
                                 "/random:" + random + "/real_time/threads:" + threads;
        const double in_process = reporter.SecondsPerIteration("BM_InProcess" + args);
        const double copy = reporter.SecondsPerIteration("BM_Memcpy" + args);
        if (in_process <= 0 || copy <= 0) continue;
        printf("  %-5s %-10s %s thread%s: %.3f\n", write[0] == '1' ? "WRITE" : "READ",
               random[0] == '1' ? "random 4K" : "seq 1M", threads, threads[0] == '1' ? " " : "s",
               copy / in_process);
      }
    }
  }
  {
    norvane::RootCaller caller;
    setup.adapter->release(&setup.file);
  }
  setup.adapter->Stop();
  fflush(stdout);
  // Pool workers of the client library may still run: leave without the static destructors.
  _exit(0);
}
