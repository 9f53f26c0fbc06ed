// Cost of a metric counter increment against the plain alternative, one std::atomic that every
// thread increments with fetch_add, from 1, 2 and 8 threads. A final table gives the ratio
// atomic time / counter time per increment (above 1: the counter is faster).

#include <atomic>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "client/metrics/metric.h"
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

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  return norvane::CompareAcrossThreadCounts(
      argc, argv, norvane::kThreadCounts,
      {"counter/atomic", norvane::BM_AtomicFetchAdd, "atomic ns/incr"},
      {"counter/metric", norvane::BM_CounterMetricIncrement, "counter ns/incr"});
}
