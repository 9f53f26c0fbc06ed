// The stripe cache's data paths: cached read hits of 1 MiB and 4 KiB against memcpy of the same
// bytes (1 and 8 threads), and the memory held under sustained writes to 1, 10 and 100 open
// stripes of one file, against the storage service double. Prints the ratio of each hit to
// memcpy, and the peak of "/client/cache/current_cache_size_bytes" and the process's resident
// memory as ratios to the cache budget. The double keeps what it stores in this process's memory:
// its block bytes are subtracted from the resident growth, so that the line shows the client's.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_stripe.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "ratio_reporter.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"

namespace norvane {
namespace {

// Times cached reads against plain copies, then measures how much memory writing holds. The
// benchmark functions take no arguments of their own, so main hands them their data through the
// globals: it builds the cluster, fills the source bytes and writes them to one stripe, and only
// then starts the runs, whose threads all read that stripe. The write phase follows on the same
// cluster, after the read stripe is dropped, with new stripes that share one budget per call.
// Reads and writes both go through stripes made by the cluster, which keeps their request contexts
// alive.
constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 2 << 20;  // reads of 1 MiB never read a whole object
constexpr int64_t kMiB = 1 << 20;

// Builds the fields common to a stripe's requests once, so that each request costs only a merge.
// The cluster keeps one instance per stripe.
class BenchRequests : public StorageRequestContext {
 public:
  explicit BenchRequests(int stripe) {
    prototype_.set_device_id(1);
    pbrpc::FileAccessCapability* capability = prototype_.mutable_access_capability();
    capability->set_global_file_id("bench");
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    // Half the maximum never expires in practice and leaves room to add to it without overflow.
    capability->set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2);
    // Signing comes after the capability's fields are filled in, so that it sees their final
    // values.
    testing::SignCapability(testing::kDefaultCapabilityKey, capability);
    prototype_.mutable_replica_set()->add_device_id(1);
    pbrpc::OnDiskFormat* format = prototype_.mutable_on_disk_format();
    format->set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    format->set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format->set_block_size_bytes(kBlock);
    format->set_object_size_bytes(static_cast<int32_t>(kObject));
    // The id differs per stripe, as in "bench#0,2000" for index 2000, while the global file id
    // above is the same for all of them.
    prototype_.set_storage_file_id("bench#0," + std::to_string(stripe));
  }
  void PrepareRequest(osd::StorageServiceRequest* request) override {
    // A merge keeps fields the prototype leaves unset, overwrites single values and appends to
    // repeated ones, so a replica set already in the request would grow.
    request->MergeFrom(prototype_);
  }

 private:
  osd::StorageServiceRequest prototype_;
};

// One storage device of the double and the stripes' shared helpers.
struct Cluster {
  Cluster() : node("storage_device:1"), channels("stripe_cache_bench") {
    store->AddDevice(1);
    storage = std::make_shared<testing::StorageDouble>(1, store);
    // A recording node would keep every request, written data included, in this process.
    node.set_recording(false);
    node.AddService(storage);
    channels.AddTarget("storage_device:1", &node);
    // release() gives up the pointer's ownership; otherwise the channel would be freed at the end
    // of this statement.
    client = std::make_unique<osd::StorageService>(
        channels.CreateChannel({"storage_device:1"}).release());
    pbrpc::OnDiskFormat format;
    // The same header format and checksum as in BenchRequests; change both together.
    format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    config = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config->SetOnDiskFormat(format);
    read_processor = std::make_unique<ReadDataProcessor>(kBlock, config.get());
    write_factory = std::make_unique<WriteDataContextFactory>(kBlock, config.get());
  }

  // The stripe gets raw pointers into this object, so the cluster has to outlive it. Not locked:
  // call it from one thread.
  std::shared_ptr<ObjectCacheIO> Stripe(int index, std::shared_ptr<ObjectCacheAllocator> budget) {
    // Held by unique_ptr so that growth of the vector does not move a context a stripe already
    // points to.
    requests.push_back(std::make_unique<BenchRequests>(index));
    return bench::MakeStripe({client.get(), kObject, kBlock, config.get(), read_processor.get(),
                              write_factory.get()},
                             index, &path, requests.back().get(), std::move(budget));
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kMallocAllocator};
  const std::string path = "bench";
  std::shared_ptr<testing::StorageStore> store = std::make_shared<testing::StorageStore>();
  std::shared_ptr<testing::StorageDouble> storage;
  testing::ServiceNode node;
  testing::InProcessRpcChannelFactory channels;
  std::unique_ptr<osd::StorageService> client;
  std::unique_ptr<CacheConfiguration> config;
  std::unique_ptr<ReadDataProcessor> read_processor;
  std::unique_ptr<WriteDataContextFactory> write_factory;
  std::vector<std::unique_ptr<BenchRequests>> requests;
};

// Created by main and kept until the process ends.
Cluster* cluster = nullptr;
std::shared_ptr<ObjectCacheIO> read_stripe;
// Both what BM_Memcpy copies and what main writes to the read stripe, so the two benchmarks move
// the same bytes.
std::string source;

void BM_Memcpy(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::string out(static_cast<size_t>(size), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), static_cast<size_t>(size));
    // Together with the clobber below, this keeps the compiler from dropping a copy whose result
    // is not read.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_CachedReadHit(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::string out(static_cast<size_t>(size), '\0');
  for (auto _ : state) {
    // The collector is made anew in each iteration, so its cost is part of the measured hit. It
    // points at this thread's own buffer.
    ReadResultCollector collector(size, out.data());
    benchmark::DoNotOptimize(read_stripe->Read(0, Range(0, size), collector.GetRootView(), false,
                                               0, {}, AccessPattern::Sequential));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Each line registers four runs, with names such as "BM_Memcpy/4096/real_time/threads:8", which
// main puts together again to look up the results.
BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CachedReadHit)->Arg(kMiB)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();

int64_t ResidentBytes() {
  // The first two fields are the total and the resident size in pages: 2560 resident pages of 4096
  // bytes give 10 MiB. If the file can't be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Writes `total` bytes in 1 MiB pieces round-robin over `stripes` stripes and prints the peak
// cache size and the peak resident growth seen after each write, less what the double stores.
void SustainedWrites(int stripes, int64_t budget_bytes, int64_t total) {
  auto budget = std::make_shared<ObjectCacheAllocator>(budget_bytes);
  std::vector<std::shared_ptr<ObjectCacheIO>> open;
  // The indices keep the runs apart from each other and from read stripe 0: 1 stripe uses 2000, 10
  // use 11000 to 11009, 100 use 101000 to 101099.
  for (int i = 0; i < stripes; ++i) open.push_back(cluster->Stripe(1000 + stripes * 1000 + i, budget));
  const std::string data(kMiB, 'w');
  clientCacheCurrentCacheSizeBytes.Reset();
  // Taken after the stripes and the data buffer exist, so the growth leaves them out; the stored
  // bytes of earlier runs are likewise left out.
  const int64_t rss_before = ResidentBytes();
  const int64_t stored_before = cluster->store->StoredBytes();
  int64_t peak_cache = 0, peak_rss = 0;
  std::vector<int64_t> offsets(static_cast<size_t>(stripes), 0);
  for (int64_t written = 0; written < total; written += kMiB) {
    const int i = static_cast<int>((written / kMiB) % stripes);
    int64_t& offset = offsets[static_cast<size_t>(i)];
    // Offset 3 MiB becomes object 1, range start 1 MiB. Offsets are multiples of 1 MiB and an
    // object holds two pieces, so a piece never crosses into the next object.
    open[static_cast<size_t>(i)]->Write(offset / kObject, Range(offset % kObject, kMiB),
                                        data.data(), false, false, {}, false,
                                        AccessPattern::Sequential);
    offset += kMiB;
    peak_cache = std::max(peak_cache, clientCacheCurrentCacheSizeBytes.Get());
    const int64_t stored = cluster->store->StoredBytes() - stored_before;
    // Starting from 0, the peak ignores samples in which the resident size fell below the
    // baseline.
    peak_rss = std::max(peak_rss, ResidentBytes() - rss_before - stored);
  }
  // The peaks are final by now, so memory used while flushing is not in them.
  for (auto& stripe : open) {
    stripe->Flush();
    stripe->WaitAndDropAllObjects();
  }
  std::printf(
      "%4d stripes: peak cache size / budget %.2f, peak resident growth (less the double's "
      "stored bytes) / budget %.2f\n",
              stripes, static_cast<double>(peak_cache) / budget_bytes,
              static_cast<double>(peak_rss) / budget_bytes);
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using norvane::kMiB;
  benchmark::Initialize(&argc, argv);
  norvane::cluster = new norvane::Cluster();
  norvane::source.assign(static_cast<size_t>(norvane::kObject), 's');
  // 1 GiB is 512 times the one object written here, so the budget does not limit the reads.
  norvane::read_stripe = norvane::cluster->Stripe(0, std::make_shared<norvane::ObjectCacheAllocator>(
                                                         int64_t{1} << 30));
  norvane::read_stripe->WriteVolatile(0, norvane::Range(0, norvane::kObject),
                                      norvane::source.data(), false);
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nCached read hit / memcpy of the same bytes (1 = as fast as memcpy):\n");
  for (const char* size : {"1048576", "4096"}) {
    for (const char* threads : {"1", "8"}) {
      // Has to match the library's run names exactly, including the part that UseRealTime adds.
      const std::string suffix = std::string("/") + size + "/real_time/threads:" + threads;
      const double copy = reporter.SecondsPerIteration("BM_Memcpy" + suffix);
      const double hit = reporter.SecondsPerIteration("BM_CachedReadHit" + suffix);
      // Needs both times, and guards the division.
      if (copy > 0 && hit > 0) {
        // A copy of 50 us against a hit of 100 us prints 0.50: the hit is half as fast.
        std::printf("  %8s bytes, %s threads: %.2f\n", size, threads, copy / hit);
      }
    }
  }
  // Dropped before the write phase, so that its object does not count in the sizes measured there.
  norvane::read_stripe->WaitAndDropAllObjects();
  norvane::read_stripe.reset();
  std::printf("\nSustained writes (budget 64 MiB, 512 MiB written):\n");
  // The total is eight times the budget. With 100 stripes, the first round alone writes 100 MiB,
  // more than the 64 MiB allowed.
  for (int stripes : {1, 10, 100}) norvane::SustainedWrites(stripes, 64 * kMiB, 512 * kMiB);
  return 0;
}
