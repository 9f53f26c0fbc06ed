// A benchmark reporter that prints as the console reporter does and remembers the real time per
// iteration of every run, so that a program can print ratios of runs measured side by side; and
// the registration of such side-by-side runs so that they alternate.

#ifndef NORVANE_BENCH_RATIO_REPORTER_H_
#define NORVANE_BENCH_RATIO_REPORTER_H_

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "median.h"

namespace norvane {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(DefaultOptions()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      seconds_per_iteration_[run.benchmark_name()].push_back(
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
  }

  // Seconds per iteration of the runs of that name (the median when it ran more than once, the
  // upper middle one of an even number); 0 when it did not run (filtered out).
  double SecondsPerIteration(const std::string& name) const {
    auto it = seconds_per_iteration_.find(name);
    if (it == seconds_per_iteration_.end()) return 0;
    return Median(it->second);
  }

 private:
  static OutputOptions DefaultOptions() {
    return isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular;
  }

  std::map<std::string, std::vector<double>> seconds_per_iteration_;
};

// One side of a comparison: the name its runs carry and the benchmark function.
struct ComparedCase {
  std::string name;
  std::function<void(benchmark::State&)> run;
};

// The rounds of interleaved runs whose medians a ratio compares.
constexpr int kInterleavedRounds = 3;

// Registers `rounds` rounds; in each, every argument set runs every case in the given order
// (baseline first), so that a change of the machine's load during the program hits all sides
// alike instead of one. Runs of one case and argument set carry the same name in every round;
// RatioReporter::SecondsPerIteration gives their median. `configure` (optional) is applied to
// every registration (time unit, minimum time, ...).
inline void RegisterInterleaved(
    const std::vector<ComparedCase>& cases, const std::vector<std::vector<int64_t>>& argument_sets,
    const std::function<void(benchmark::internal::Benchmark*)>& configure = {},
    int rounds = kInterleavedRounds) {
  for (int round = 0; round < rounds; ++round) {
    for (const std::vector<int64_t>& arguments : argument_sets) {
      for (const ComparedCase& compared : cases) {
        benchmark::internal::Benchmark* registered =
            benchmark::RegisterBenchmark(compared.name.c_str(), compared.run);
        registered->Args(arguments);
        if (configure) configure(registered);
      }
    }
  }
}

// One side of a comparison across thread counts: the name its runs carry, the benchmark function
// and the title of its column in the final table.
struct ThreadedCase {
  std::string name;
  void (*run)(benchmark::State&);
  std::string column;
};

// The whole main of a program that compares `compared` with `baseline` from each of
// `thread_counts` threads in real time: runs both (baseline first) at every count, then prints a
// table of the nanoseconds per iteration of each and their ratio baseline / compared (above 1:
// `compared` is faster). Returns what main returns.
template <size_t kCounts>
int CompareAcrossThreadCounts(int argc, char** argv, const int (&thread_counts)[kCounts],
                              const ThreadedCase& baseline, const ThreadedCase& compared) {
  for (int threads : thread_counts) {
    for (const ThreadedCase* side : {&baseline, &compared}) {
      benchmark::RegisterBenchmark(side->name.c_str(), side->run)->Threads(threads)->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %18s %18s %8s\n", "threads", baseline.column.c_str(),
              compared.column.c_str(), "ratio");
  for (int threads : thread_counts) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    const double base = reporter.SecondsPerIteration(baseline.name + suffix);
    const double other = reporter.SecondsPerIteration(compared.name + suffix);
    if (base <= 0 || other <= 0) continue;
    std::printf("%-8d %18.2f %18.2f %8.2f\n", threads, base * 1e9, other * 1e9, base / other);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace norvane

#endif  // NORVANE_BENCH_RATIO_REPORTER_H_
