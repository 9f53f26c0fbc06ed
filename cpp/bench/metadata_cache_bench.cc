// Cached metadata reads of one volume's cache: GETATTR hits (GetStat) and LOOKUP hits (Lookup
// through the parent's names) per second from 1 and 8 threads, over 100000 files in 2000
// directories; and the heap the cache takes per entry, set against the entry limit that
// ComputeMetadataCacheSize derives from the available memory.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/base/format.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/util/system_probes.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "xor_shift.h"

namespace norvane {
namespace {

constexpr int64_t kDirectories = 2000;
// Below the 100 names at which a directory's name map sheds half of them.
constexpr int64_t kFilesPerDirectory = 50;
constexpr int64_t kFiles = kDirectories * kFilesPerDirectory;
constexpr int64_t kFirstDirectoryId = 10;
constexpr int64_t kFirstFileId = 100000;
// Long enough for every entry to stay fresh while the benchmarks run.
constexpr int64_t kTtlMs = 3600 * 1000;

pbrpc::Stat MakeStat(int64_t file_id, int32_t mode) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(mode);
  posix->set_owner("alice");
  posix->set_group("staff");
  posix->set_mtime_s(1700000000);
  posix->set_ctime_s(1700000000);
  posix->set_atime_s(1700000000);
  posix->set_nlinks(1);
  posix->set_size(4096);
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  return stat;
}

std::string FileName(int64_t index) {
  return "file_" + std::to_string(index / kDirectories);
}

// Fills `cache` as lookups of every file would.
void Fill(LowlevelMetadataCache* cache) {
  for (int64_t d = 0; d < kDirectories; ++d) {
    cache->CacheLookupResponseWithPath("alice", "", 0, file_id_t(kFirstDirectoryId + d),
                                       kRootDirectoryId, "dir_" + std::to_string(d),
                                       MakeStat(kFirstDirectoryId + d, 040755), false, 0, false,
                                       true, true);
  }
  for (int64_t i = 0; i < kFiles; ++i) {
    cache->CacheLookupResponseWithPath("alice", "", 0, file_id_t(kFirstFileId + i),
                                       file_id_t(kFirstDirectoryId + i % kDirectories), FileName(i),
                                       MakeStat(kFirstFileId + i, 0100644), false, 0, false, true,
                                       true);
  }
}

LowlevelMetadataCache& SharedCache() {
  static LowlevelMetadataCache* cache = [] {
    auto* c = new LowlevelMetadataCache("bench-volume", 1000000, kTtlMs);
    Fill(c);
    return c;
  }();
  return *cache;
}

void BM_CachedGetattr(benchmark::State& state) {
  LowlevelMetadataCache& cache = SharedCache();
  XorShift random(static_cast<uint64_t>(state.thread_index()) + 1);
  pbrpc::Stat stat;
  int64_t hits = 0;
  for (auto _ : state) {
    const int64_t i = static_cast<int64_t>(random.Next() % kFiles);
    hits += cache.GetStat("alice", "", 0, file_id_t(kFirstFileId + i), &stat, false, true, true,
                          nullptr, nullptr);
  }
  if (hits != state.iterations()) state.SkipWithError("a GETATTR missed the cache");
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedLookup(benchmark::State& state) {
  LowlevelMetadataCache& cache = SharedCache();
  XorShift random(static_cast<uint64_t>(state.thread_index()) + 1);
  // Names are made before the loop: the benchmark measures the cache, not string building.
  std::vector<std::string> names(kFilesPerDirectory);
  for (int64_t k = 0; k < kFilesPerDirectory; ++k) names[k] = FileName(k * kDirectories);
  pbrpc::Stat stat;
  int32_t remaining_s = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    const uint64_t draw = random.Next();
    const int64_t d = static_cast<int64_t>(draw % kDirectories);
    const int64_t k = static_cast<int64_t>((draw >> 20) % kFilesPerDirectory);
    hits += cache.Lookup("alice", "", 0, file_id_t(kFirstDirectoryId + d), names[k], &stat, false,
                         true, true, &remaining_s);
  }
  if (hits != state.iterations()) state.SkipWithError("a LOOKUP missed the cache");
  state.SetItemsProcessed(state.iterations());
}

// One pass: the heap a filled cache takes, per entry, and what the derived limit would take.
void BM_MemoryPerEntry(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<LowlevelMetadataCache>("memory-volume", 1000000, kTtlMs);
    Fill(cache.get());
    const double bytes = static_cast<double>(mallinfo2().uordblks - before);
    const double per_entry = bytes / static_cast<double>(cache->Size());
    const int64_t memory = GetAvailableMemoryBytes();
    const int64_t limit = ComputeMetadataCacheSize(-1);
    state.counters["entries"] = static_cast<double>(cache->Size());
    state.counters["bytes_per_entry"] = per_entry;
    state.counters["limit_entries"] = static_cast<double>(limit);
    state.counters["limit_MiB"] = per_entry * static_cast<double>(limit) / (1024.0 * 1024.0);
    state.counters["share_of_memory_pct"] =
        100.0 * per_entry * static_cast<double>(limit) / static_cast<double>(memory);
  }
}

void RegisterAll() {
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("metadata_cache/getattr_hit", BM_CachedGetattr)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("metadata_cache/lookup_hit", BM_CachedLookup)
        ->Threads(threads)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("metadata_cache/memory_per_entry", BM_MemoryPerEntry)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  norvane::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
