// The runs of fsal_io_bench (sequential 1 MiB and random 4 KiB READ and WRITE at 1 and 8 threads)
// hosted in this process without the host and the module: the POSIX low-level adapter that the
// module's bridge calls, over service doubles of this process (reached over loopback sockets: the
// client library starts its channel factory, which the socketless in-process factory of the
// doubles does not support). The file is written first; each run is printed as a ratio to memcpy
// of the same bytes.
//
// Then the READ cases once more, outside the timed runs, for the client's memory traffic per byte
// the callers read, from the process's memory-bandwidth counters: bytes written to memory (every
// copy writes its target once; socket receives and fills count too), split into what socket
// receives wrote and the client's own copies, and bytes read from memory (checksums, sends). Each
// case reads the same offsets in three passes: with the cache dropped first (a granted byte-range
// lock drops it, as when another client may have written), the same offsets again, and after the
// offsets were written and synced (data the cache holds). The share fetched from storage in each
// pass shows how much the cache served: random reads bypass it and objects read to the end leave
// it, so a second read is served from storage again. With one thread the reads during which no
// socket received anything are summed on their own: the copies of reads the cache served. The
// service doubles in this process keep their data in plain strings and never count on the
// monitor, so the figures are the client's own.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/file/open_file_record.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/io/read_result.h"
#include "client/options/rpc_options.h"
#include "client/posix/fuse_options.h"
#include "client/posix/lowlevel_adapter.h"
#include "io_offsets.h"
#include "ratio_reporter.h"
#include "registry/DIRTYPES.pb.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/rpc/transport/transport_metrics.h"
#include "testing/doubles/test_cluster.h"
#include "client/threads/operation_context.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"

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
  uint64_t inode = 0;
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

// ---------------------------------------------------------------------------------------------
// Memory traffic per byte read

// The bytes of one measured pass: several objects per thread.
constexpr uint64_t kPassBytes = 16 * kLarge;

// Process-wide counts, read before and after a pass.
struct Traffic {
  int64_t written = 0;   // bytes written to memory (memory-bandwidth monitor)
  int64_t read = 0;      // bytes read from memory (memory-bandwidth monitor)
  int64_t received = 0;  // RPC frame bytes received from sockets ("/rpc_client/bytes_rx")
  int64_t fetched = 0;   // file data read from storage ("/client/storage/bytes_read")
};

Traffic Now() {
  const MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  return {monitor->TotalBytesWritten(), monitor->TotalBytesRead(), rpcClientBytesRx.Get(),
          clientStorageBytesRead.Get()};
}

Traffic Since(const Traffic& before) {
  const Traffic now = Now();
  return {now.written - before.written, now.read - before.read, now.received - before.received,
          now.fetched - before.fetched};
}

// Waits (up to ten seconds) until no prefetch of the cache runs, so that the read-ahead a pass
// started is counted with it.
void WaitForPrefetches() {
  for (int i = 0; i < 10000 && clientCachePrefetchesInFlight.Get() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The reads of a one-thread pass that the cache served: nothing was received from a socket while
// they ran, so what they wrote to memory is the client's own copying of cached data.
struct CacheHits {
  int64_t reads = 0;
  int64_t bytes = 0;
  int64_t written = 0;
};

// Reads (or writes) the offsets of each list on a thread of its own; false when an I/O failed.
// With one list, `hits` (when given) collects the reads that the cache served.
bool Pass(const std::vector<std::vector<uint64_t>>& offsets, size_t size, bool write,
          CacheHits* hits = nullptr) {
  const bool measure_each = hits != nullptr && offsets.size() == 1;
  std::vector<std::thread> workers;
  std::vector<char> ok(offsets.size(), 1);
  for (size_t t = 0; t < offsets.size(); ++t) {
    workers.emplace_back([&, t] {
      RootCaller caller;
      std::string data(size, 'p');
      for (const uint64_t offset : offsets[t]) {
        const Traffic before = measure_each ? Now() : Traffic();
        if (!Io(write, offset, data.data(), size)) {
          ok[t] = 0;
          return;
        }
        if (!measure_each) continue;
        const Traffic read = Since(before);
        if (read.received != 0 || read.fetched != 0) continue;
        hits->reads += 1;
        hits->bytes += static_cast<int64_t>(size);
        hits->written += read.written;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  WaitForPrefetches();
  for (const char good : ok) {
    if (!good) return false;
  }
  return true;
}

// Takes and releases a lock on the whole file: a granted lock writes the cache back and drops it.
bool DropCache() {
  RootCaller caller;
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  if (setup->adapter->lock(setup->inode, setup->file, F_SETLK, &range, 1) != 0) return false;
  range.l_type = F_UNLCK;
  return setup->adapter->lock(setup->inode, setup->file, F_SETLK, &range, 1) == 0;
}

bool Sync() {
  RootCaller caller;
  return setup->adapter->fsync(setup->file, false) == 0;
}

// One read pass over the same offsets in each of three states of the cache.
struct CopyFigures {
  Traffic written_before;  // the offsets written and synced just before: what the cache kept
  Traffic uncached;        // the cache dropped before the pass
  Traffic again;           // the offsets read a second time right after the uncached pass
  CacheHits hits;          // of the three passes, with one thread
  uint64_t bytes = 0;      // read by the callers in each pass
  bool ok = false;
};

CopyFigures MeasureReadCopies(size_t size, bool random, int threads) {
  CopyFigures figures;
  const uint64_t per_thread = kPassBytes / size / static_cast<uint64_t>(threads);
  std::vector<std::vector<uint64_t>> offsets(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    bench::IoOffsets walker(kFileSize, t, threads, size, random);
    for (uint64_t i = 0; i < per_thread; ++i) {
      offsets[static_cast<size_t>(t)].push_back(walker.Next());
    }
  }
  figures.bytes = per_thread * static_cast<uint64_t>(threads) * size;

  if (!DropCache()) return figures;
  Traffic before = Now();
  if (!Pass(offsets, size, false, &figures.hits)) return figures;
  figures.uncached = Since(before);
  before = Now();
  if (!Pass(offsets, size, false, &figures.hits)) return figures;
  figures.again = Since(before);
  if (!Pass(offsets, size, true) || !Sync()) return figures;
  before = Now();
  if (!Pass(offsets, size, false, &figures.hits)) return figures;
  figures.written_before = Since(before);
  figures.ok = true;
  return figures;
}

void PrintReadCopies() {
  printf(
      "\nClient bytes copied per byte read, from the memory-bandwidth counters: \"copied\" is the "
      "bytes written to memory\nper byte the callers read, \"received\" the part written by socket "
      "receives of RPC frames (\"/rpc_client/bytes_rx\"),\n\"own\" the rest: the client's own "
      "copies and fills (and the 12-byte record markers). \"fetched\": file data read\nfrom "
      "storage per byte read (below 1: the rest came from the object cache; read-ahead may fetch "
      "more).\n\"checked\": bytes read from memory per byte read (checksums, sends). \"cache hits\", "
      "with one thread: the reads of the\nthree passes during which nothing was received from a "
      "socket (the cache served them), measured one by one;\nnone where read-ahead receives overlap "
      "every read.\n");
  printf("  %-27s %-20s %7s %9s %7s %8s %8s\n", "", "pass", "copied", "received", "own",
         "fetched", "checked");
  for (const auto& [size, random] :
       {std::tuple<size_t, bool>{kLarge, false}, std::tuple<size_t, bool>{kSmall, true}}) {
    for (const int threads : {1, 8}) {
      const CopyFigures f = MeasureReadCopies(size, random, threads);
      char name[48];
      snprintf(name, sizeof(name), "READ  %-10s %d thread%s", random ? "random 4K" : "seq 1M",
               threads, threads == 1 ? "" : "s");
      if (!f.ok) {
        printf("  %-27s an I/O, the sync or the cache drop failed\n", name);
        continue;
      }
      const double bytes = static_cast<double>(f.bytes);
      for (const auto& [pass, t] :
           {std::tuple<const char*, const Traffic&>{"data just written", f.written_before},
            std::tuple<const char*, const Traffic&>{"uncached (dropped)", f.uncached},
            std::tuple<const char*, const Traffic&>{"read again", f.again}}) {
        printf("  %-27s %-20s %7.3f %9.3f %7.3f %8.3f %8.3f\n", name, pass, t.written / bytes,
               t.received / bytes, (t.written - t.received) / bytes, t.fetched / bytes,
               t.read / bytes);
        name[0] = '\0';
      }
      if (threads == 1 && f.hits.reads == 0) {
        printf("  %-27s %-20s %7s\n", "", "cache hits", "none");
      } else if (threads == 1) {
        printf("  %-27s %-20s %7.3f %9s %7.3f   (%lld of the passes' reads)\n", "",
               "cache hits", static_cast<double>(f.hits.written) / f.hits.bytes, "0",
               static_cast<double>(f.hits.written) / f.hits.bytes,
               static_cast<long long>(f.hits.reads));
      }
    }
  }
}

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
  s->inode = st.st_ino;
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
  norvane::PrintReadCopies();
  {
    norvane::RootCaller caller;
    setup.adapter->release(&setup.file);
  }
  setup.adapter->Stop();
  fflush(stdout);
  // Pool workers of the client library may still run: leave without the static destructors.
  _exit(0);
}
