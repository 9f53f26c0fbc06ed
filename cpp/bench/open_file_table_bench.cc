// Cost of the open-file table on the I/O path: one OpenFileInfo::StartIo + FinishIo pair per
// read or write, from 1 and 8 threads, all on one record (one file read by many threads) and each
// thread on a record of its own. The baseline is one sequentially consistent increment of one
// shared std::atomic per iteration, measured in the same run. A final table gives the ratio
// pair time / increment time (the target is at most 4 uncontended) and the number of allocations
// made by a million pairs (the target is none). The cost of the clock readings is measured too:
// where the kernel's coarse clock is not precise to 1 ms (a kernel with HZ below 1000), the coarse
// reader of the process clock reads the precise clock, which costs several increments by itself;
// StartIo reads the tick clock, which is the kernel's coarse clock everywhere.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/base/clock.h"
#include "client/base/strong_type.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "ratio_reporter.h"

namespace {

// Counts the allocations of the whole program while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}

namespace norvane {
namespace {

const int kThreadCounts[] = {1, 8};
constexpr int kMaxThreads = 8;

OpenFileTableStatusPage& Table() {
  static OpenFileTableStatusPage table("/bench");
  return table;
}

std::shared_ptr<OpenFileInfo> MakeRecord(int number) {
  return std::make_shared<OpenFileInfo>(&Table(), "f", "bench:" + std::to_string(number), nullptr,
                                        steady_ms_t(0));
}

std::shared_ptr<OpenFileInfo> sharedRecord = MakeRecord(0);
std::vector<std::shared_ptr<OpenFileInfo>> ownRecords = [] {
  std::vector<std::shared_ptr<OpenFileInfo>> records;
  for (int i = 0; i < kMaxThreads; ++i) records.push_back(MakeRecord(i + 1));
  return records;
}();
std::atomic<int64_t> sharedCounter{0};

void BM_SeqCstIncrement(benchmark::State& state) {
  for (auto _ : state) {
    sharedCounter.fetch_add(1, std::memory_order_seq_cst);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClockReading(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetClock()->GetSteadyCoarseTimeMs());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TickClockReading(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetClock()->GetSteadyTickTimeMs());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IoPairOneRecord(benchmark::State& state) {
  OpenFileInfo* record = sharedRecord.get();
  for (auto _ : state) {
    record->StartIo(4096);
    record->FinishIo();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IoPairOwnRecord(benchmark::State& state) {
  OpenFileInfo* record = ownRecords[state.thread_index()].get();
  for (auto _ : state) {
    record->StartIo(4096);
    record->FinishIo();
  }
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  benchmark::RegisterBenchmark("oft/clock_reading", BM_ClockReading)->UseRealTime();
  benchmark::RegisterBenchmark("oft/tick_clock_reading", BM_TickClockReading)->UseRealTime();
  for (int threads : kThreadCounts) {
    benchmark::RegisterBenchmark("oft/seq_cst_increment", BM_SeqCstIncrement)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("oft/io_pair_one_record", BM_IoPairOneRecord)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("oft/io_pair_own_record", BM_IoPairOwnRecord)
        ->Threads(threads)
        ->UseRealTime();
  }
}

int64_t AllocationsOfAMillionPairs() {
  OpenFileInfo* record = sharedRecord.get();
  allocations.store(0);
  counting.store(true);
  for (int i = 0; i < 1000000; ++i) {
    record->StartIo(4096);
    record->FinishIo();
  }
  counting.store(false);
  return allocations.load();
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  norvane::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %16s %18s %18s %10s %10s\n", "threads", "incr ns", "one record ns",
              "own record ns", "one/incr", "own/incr");
  for (int threads : norvane::kThreadCounts) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    const double increment = reporter.SecondsPerIteration("oft/seq_cst_increment" + suffix);
    const double one = reporter.SecondsPerIteration("oft/io_pair_one_record" + suffix);
    const double own = reporter.SecondsPerIteration("oft/io_pair_own_record" + suffix);
    if (increment <= 0 || one <= 0 || own <= 0) continue;
    std::printf("%-8d %16.2f %18.2f %18.2f %10.2f %10.2f\n", threads, increment * 1e9, one * 1e9,
                own * 1e9, one / increment, own / increment);
  }
  const double increment =
      reporter.SecondsPerIteration("oft/seq_cst_increment/real_time/threads:1");
  const double clock = reporter.SecondsPerIteration("oft/clock_reading/real_time");
  const double tick = reporter.SecondsPerIteration("oft/tick_clock_reading/real_time");
  if (increment > 0 && clock > 0 && tick > 0) {
    std::printf("\ncoarse clock reading: %.2f ns, %.2f increments (%s)\n", clock * 1e9,
                clock / increment,
                norvane::GetClock()->UsesCoarseClock() ? "kernel coarse clock" : "precise clock");
    std::printf("tick clock reading (StartIo): %.2f ns, %.2f increments\n", tick * 1e9,
                tick / increment);
  }
  std::printf("\nallocations by 1000000 StartIo/FinishIo pairs: %lld\n",
              static_cast<long long>(norvane::AllocationsOfAMillionPairs()));
  benchmark::Shutdown();
  return 0;
}
