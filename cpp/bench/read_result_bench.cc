// Cost of delivering read data through a ReadResultCollector.
//  - add_into_caller_memory: Add of 256 pool views of 4 KiB each into 1 MiB of caller memory,
//    against memcpy of the same bytes (the ratio memcpy time / Add time should be 0.8 or more).
//  - get_pieces: GetPieces over 10,000 pieces kept by reference, added in order (the sorted path)
//    and shuffled (the sweep), as the ratio shuffled time / in-order time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/io/read_result.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

// The caller memory divides into kCallerMemory / kView = 1,048,576 / 4096 = 256 views with no
// remainder, so the views cover it exactly; keep it a multiple when changing either size.
constexpr int64_t kView = 4096;
constexpr int64_t kCallerMemory = 1 << 20;
constexpr int kItems = 10000;
constexpr int64_t kItem = 512;

// Fills each view with one letter, cycling through a to z (view 27 gets 'b'), so the memory is
// written before any timing starts. It allocates from the global pool, which main must have set up
// first.
std::vector<BufferView> PoolViews(int count, int64_t size) {
  std::vector<BufferView> views;
  for (int i = 0; i < count; ++i) {
    BufferView view = BufferView::Allocate(BufferPool::Global(), size);
    std::memset(view.data(), 'a' + i % 26, size);
    views.push_back(view);
  }
  return views;
}

void BM_AddIntoCallerMemory(benchmark::State& state) {
  const std::vector<BufferView> views = PoolViews(kCallerMemory / kView, kView);
  std::vector<char> memory(kCallerMemory);
  for (auto _ : state) {
    // A fresh collector per iteration lets the same offsets be added again; its construction and
    // destruction are inside the measured time.
    ReadResultCollector collector(kCallerMemory, memory.data());
    for (size_t i = 0; i < views.size(); ++i) {
      collector.GetRootView()->Add(static_cast<int64_t>(i) * kView, views[i]);
    }
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(state.iterations() * kCallerMemory);
}

// Uses the same views, offsets and destination size as BM_AddIntoCallerMemory, so the two times
// differ by what the collector adds.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<BufferView> views = PoolViews(kCallerMemory / kView, kView);
  std::vector<char> memory(kCallerMemory);
  for (auto _ : state) {
    for (size_t i = 0; i < views.size(); ++i) {
      std::memcpy(memory.data() + i * kView, views[i].data(), kView);
    }
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(state.iterations() * kCallerMemory);
}

void BM_GetPieces(benchmark::State& state) {
  const bool shuffled = state.range(0) == 1;
  const std::vector<BufferView> views = PoolViews(kItems, kItem);
  std::vector<int> order(kItems);
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed repeats the same permutation on every run. Piece i keeps its offset i * 512 in
  // both cases; only the order of the Add calls changes.
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() below can destroy it while the timer is paused; a local
    // object would be destroyed at the end of the loop body, after timing resumes.
    auto collector = std::make_unique<ReadResultCollector>(kItems * kItem, nullptr);
    for (int i : order) collector->GetRootView()->Add(i * kItem, views[i]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(collector->GetPieces());
    state.PauseTiming();
    collector.reset();
    state.ResumeTiming();
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  // Declared before the benchmarks run, because PoolViews takes its memory from the global pool,
  // and destroyed only when main returns.
  norvane::ScopedGlobalBufferPool scoped_pool(norvane::ScopedGlobalBufferPool::kMallocAllocator);
  benchmark::RegisterBenchmark("add_into_caller_memory", norvane::BM_AddIntoCallerMemory);
  benchmark::RegisterBenchmark("memcpy", norvane::BM_Memcpy);
  // The argument becomes part of the reported name, giving "get_pieces/0" (in order) and
  // "get_pieces/1" (shuffled), which the lookups below must match.
  benchmark::RegisterBenchmark("get_pieces", norvane::BM_GetPieces)->Arg(0)->Arg(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double add = reporter.SecondsPerIteration("add_into_caller_memory");
  const double copy = reporter.SecondsPerIteration("memcpy");
  // Time of memcpy over time of Add: 40 us against 50 us prints 0.80. The check also avoids
  // dividing by zero.
  if (add > 0 && copy > 0) std::printf("\nAdd vs memcpy (memcpy/Add): %.2f\n", copy / add);
  const double in_order = reporter.SecondsPerIteration("get_pieces/0");
  const double shuffled = reporter.SecondsPerIteration("get_pieces/1");
  if (in_order > 0 && shuffled > 0) {
    std::printf("GetPieces shuffled vs in order (shuffled/in order): %.2f\n", shuffled / in_order);
  }
  benchmark::Shutdown();
  return 0;
}
