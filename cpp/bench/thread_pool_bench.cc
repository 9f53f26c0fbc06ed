// Queue times of a pool of 24 workers (the size of the default pool) fed by 1 to 16 producer
// threads: each batch of tasks is added as fast as the producers can, and every task records how
// long it waited between Add and the start of its run. Reported per run: tasks per second and the
// 50th and 99th percentile of the queue time in microseconds.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/base/clock.h"
#include "client/threads/thread_pool_executor.h"

namespace norvane {
namespace {

constexpr int kWorkers = 24;
constexpr int kTasksPerBatch = 24000;

double PercentileUs(std::vector<int64_t>* values, double fraction) {
  if (values->empty()) {
    return 0;
  }
  const size_t index = static_cast<size_t>(fraction * static_cast<double>(values->size() - 1));
  std::nth_element(values->begin(), values->begin() + static_cast<ptrdiff_t>(index), values->end());
  return static_cast<double>((*values)[index]) / 1000.0;
}

void BM_QueueTime(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  ThreadPoolExecutor pool("bench_pool", kWorkers);
  std::vector<int64_t> queue_ns(kTasksPerBatch);
  std::vector<int64_t> all_queue_ns;
  int64_t tasks = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        while (true) {
          const int i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= kTasksPerBatch) {
            return;
          }
          const int64_t queued_at = GetClock()->GetSteadyTimeNs();
          pool.Add("bench_task", [&queue_ns, i, queued_at] {
            queue_ns[i] = GetClock()->GetSteadyTimeNs() - queued_at;
          }, 0);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    pool.WaitUntilIdle();
    all_queue_ns.insert(all_queue_ns.end(), queue_ns.begin(), queue_ns.end());
    tasks += kTasksPerBatch;
  }
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(tasks), benchmark::Counter::kIsRate);
  state.counters["queue_p50_us"] = PercentileUs(&all_queue_ns, 0.50);
  state.counters["queue_p99_us"] = PercentileUs(&all_queue_ns, 0.99);
}
BENCHMARK(BM_QueueTime)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
