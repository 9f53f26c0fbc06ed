// Cost of a metric counter increment against the plain alternative, one std::atomic that every
// thread increments with fetch_add, from 1, 2 and 8 threads. A final table gives the ratio
// atomic time / counter time per increment (above 1: the counter is faster).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "metrics/metric.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

const int kThreadCounts[] = {1, 2, 8};

CounterMetric benchCounter("/bench/counter", "Increments of the counter benchmark");
std::atomic<int64_t> benchAtomic{0};

void BM_CounterMetricIncrement(benchmark::State& state) {
  for (auto _ : state) {
    benchCounter.Increment();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AtomicFetchAdd(benchmark::State& state) {
  for (auto _ : state) {
    benchAtomic.fetch_add(1);
  }
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (int threads : kThreadCounts) {
    benchmark::RegisterBenchmark("counter/atomic", BM_AtomicFetchAdd)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("counter/metric", BM_CounterMetricIncrement)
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

  std::printf("\n%-8s %18s %18s %8s\n", "threads", "atomic ns/incr", "counter ns/incr", "ratio");
  for (int threads : norvane::kThreadCounts) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    const double atomic = reporter.SecondsPerIteration("counter/atomic" + suffix);
    const double counter = reporter.SecondsPerIteration("counter/metric" + suffix);
    if (atomic <= 0 || counter <= 0) continue;
    std::printf("%-8d %18.2f %18.2f %8.2f\n", threads, atomic * 1e9, counter * 1e9,
                atomic / counter);
  }
  benchmark::Shutdown();
  return 0;
}
