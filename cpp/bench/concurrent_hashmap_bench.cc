// Mixed operations on ConcurrentHashmap against one std::unordered_map behind one mutex, from 1,
// 2 and 8 threads: 80% lookups, 10% create-or-update, 10% erase, over 100000 keys of which about
// half are present. A final table gives the ratio baseline time / ConcurrentHashmap time per
// operation (above 1: ConcurrentHashmap is faster).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "sync/concurrent_hashmap-inl.h"

namespace norvane {
namespace {

const int kThreadCounts[] = {1, 2, 8};
constexpr uint64_t kKeys = 100000;

// A small per-thread generator, so that drawing operations costs next to nothing.
class XorShift {
 public:
  explicit XorShift(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

int64_t Stripes() {
  const int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  return std::min<int64_t>(20 * cpus, 1024);
}

ConcurrentHashmap<uint64_t, int64_t>& StripedMap() {
  static auto* map = [] {
    auto* m = new ConcurrentHashmap<uint64_t, int64_t>(Stripes());
    for (uint64_t key = 0; key < kKeys; key += 2) {
      m->Insert(key, 0);
    }
    return m;
  }();
  return *map;
}

struct GuardedMap {
  std::mutex mutex;
  std::unordered_map<uint64_t, int64_t> map;
};

GuardedMap& BaselineMap() {
  static auto* guarded = [] {
    auto* g = new GuardedMap();
    for (uint64_t key = 0; key < kKeys; key += 2) {
      g->map.emplace(key, 0);
    }
    return g;
  }();
  return *guarded;
}

void BM_ConcurrentHashmapMixed(benchmark::State& state) {
  ConcurrentHashmap<uint64_t, int64_t>& map = StripedMap();
  XorShift random(static_cast<uint64_t>(state.thread_index()) + 1);
  int64_t found = 0;
  for (auto _ : state) {
    const uint64_t draw = random.Next();
    const uint64_t key = (draw >> 8) % kKeys;
    const uint64_t op = draw % 10;
    if (op < 8) {
      int64_t value;
      found += map.Get(key, &value);
    } else if (op == 8) {
      map.CreateAndOrUpdate(key, [](int64_t* value, bool) { ++*value; });
    } else {
      map.Erase(key, nullptr);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_MutexUnorderedMapMixed(benchmark::State& state) {
  GuardedMap& guarded = BaselineMap();
  XorShift random(static_cast<uint64_t>(state.thread_index()) + 1);
  int64_t found = 0;
  for (auto _ : state) {
    const uint64_t draw = random.Next();
    const uint64_t key = (draw >> 8) % kKeys;
    const uint64_t op = draw % 10;
    std::lock_guard<std::mutex> lock(guarded.mutex);
    if (op < 8) {
      found += guarded.map.count(key);
    } else if (op == 8) {
      ++guarded.map[key];
    } else {
      guarded.map.erase(key);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (int threads : kThreadCounts) {
    benchmark::RegisterBenchmark("hashmap/mutex_unordered_map", BM_MutexUnorderedMapMixed)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("hashmap/concurrent_hashmap", BM_ConcurrentHashmapMixed)
        ->Threads(threads)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  norvane::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %18s %18s %8s\n", "threads", "baseline ns/op", "striped ns/op", "ratio");
  for (int threads : norvane::kThreadCounts) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    const double baseline = reporter.SecondsPerIteration("hashmap/mutex_unordered_map" + suffix);
    const double striped = reporter.SecondsPerIteration("hashmap/concurrent_hashmap" + suffix);
    if (baseline <= 0 || striped <= 0) continue;
    std::printf("%-8d %18.2f %18.2f %8.2f\n", threads, baseline * 1e9, striped * 1e9,
                baseline / striped);
  }
  benchmark::Shutdown();
  return 0;
}
