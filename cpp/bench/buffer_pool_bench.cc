// Cost of an allocate/release pair from the buffer pool (a view of a pooled buffer, taken and
// dropped) against new[]/delete[] of the same size, from 1 and 8 threads. A final table gives the
// ratio new/delete time / pool time per pair (above 1: the pool is faster).

#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

// Times taking and dropping one block of memory in two ways, for every pairing of these thread
// counts and sizes. Both arrays drive the registration as well as the final table, so a value
// added here shows up in both. main installs the pool, registers and runs the benchmarks with a
// reporter that keeps their times, then looks each time up again by benchmark name.
const int kThreadCounts[] = {1, 8};
const int64_t kSizes[] = {512, 4096, 32768, 524288, 8388608};

void BM_NewDelete(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    char* const memory = new char[size];
    memory[0] = 1;
    // Letting the pointer escape keeps the compiler from removing the new/delete pair as unused.
    // Only the first byte is written, so the cost of filling large blocks stays out of the result.
    benchmark::DoNotOptimize(memory);
    delete[] memory;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BufferPool(benchmark::State& state) {
  const int64_t size = state.range(0);
  BufferPool* const pool = GetBufferPool();
  for (auto _ : state) {
    // The view dies at the end of each iteration, so the release is timed together with the
    // allocation.
    BufferView view = BufferView::Allocate(pool, size);
    view.data()[0] = 1;
    benchmark::DoNotOptimize(view.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (int threads : kThreadCounts) {
    for (int64_t size : kSizes) {
      benchmark::RegisterBenchmark("new_delete", BM_NewDelete)
          ->Arg(size)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark("buffer_pool", BM_BufferPool)
          ->Arg(size)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  norvane::ScopedGlobalBufferPool scoped_pool(norvane::ScopedGlobalBufferPool::kMallocAllocator);
  norvane::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %9s %18s %18s %8s\n", "threads", "bytes", "new/delete ns", "pool ns",
              "ratio");
  for (int threads : norvane::kThreadCounts) {
    for (int64_t size : norvane::kSizes) {
      // Must match the name the library builds from Arg, UseRealTime and Threads, for example
      // new_delete/4096/real_time/threads:8.
      const std::string suffix =
          "/" + std::to_string(size) + "/real_time/threads:" + std::to_string(threads);
      const double plain = reporter.SecondsPerIteration("new_delete" + suffix);
      const double pooled = reporter.SecondsPerIteration("buffer_pool" + suffix);
      if (plain <= 0 || pooled <= 0) continue;
      std::printf("%-8d %9ld %18.2f %18.2f %8.2f\n", threads, static_cast<long>(size), plain * 1e9,
                  pooled * 1e9, plain / pooled);
    }
  }
  benchmark::Shutdown();
  return 0;
}
