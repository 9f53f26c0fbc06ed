// Mixed operations on ConcurrentHashmap against one std::unordered_map behind one mutex, from 1,
// 2 and 8 threads: 80% lookups, 10% create-or-update, 10% erase, over 100000 keys of which about
// half are present. A final table gives the ratio baseline time / ConcurrentHashmap time per
// operation (above 1: ConcurrentHashmap is faster).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "client/sync/concurrent_hashmap-inl.h"
#include "ratio_reporter.h"
#include "xor_shift.h"

namespace norvane {
namespace {

const int kThreadCounts[] = {1, 2, 8};
constexpr uint64_t kKeys = 100000;

// hardware_concurrency() may return 0 when the count is unknown, so the floor of 1 keeps at least
// 20 stripes. 8 CPUs give 160; from 52 CPUs on (1040) the cap of 1024 holds.
int64_t Stripes() {
  const int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  return std::min<int64_t>(20 * cpus, 1024);
}

ConcurrentHashmap<uint64_t, int64_t>& StripedMap() {
  // The first caller fills the map while other threads wait on the static's initialization. It is
  // never deleted, and later runs continue with the contents earlier ones left.
  static auto* map = [] {
    auto* m = new ConcurrentHashmap<uint64_t, int64_t>(Stripes());
    // Even keys only: 50000 of the 100000. Creates and erases are drawn equally often, which keeps
    // about half present.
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
  // Seeds differ per thread and are never 0, a state xorshift cannot leave. The baseline uses the
  // same seeds.
  XorShift random(static_cast<uint64_t>(state.thread_index()) + 1);
  int64_t found = 0;
  for (auto _ : state) {
    const uint64_t draw = random.Next();
    // The shift separates key from operation: with draw % kKeys, the key's last digit would equal
    // op, so a given key would always get the same operation. Draw 25609 gives key 100 and op 9,
    // an erase.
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
    // Taken after the draw, so the lock covers only the map operation.
    std::lock_guard<std::mutex> lock(guarded.mutex);
    if (op < 8) {
      found += guarded.map.count(key);
    } else if (op == 8) {
      // operator[] inserts an absent key with 0 before the increment.
      ++guarded.map[key];
    } else {
      guarded.map.erase(key);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  return norvane::CompareAcrossThreadCounts(
      argc, argv, norvane::kThreadCounts,
      {"hashmap/mutex_unordered_map", norvane::BM_MutexUnorderedMapMixed, "baseline ns/op"},
      {"hashmap/concurrent_hashmap", norvane::BM_ConcurrentHashmapMixed, "striped ns/op"});
}
