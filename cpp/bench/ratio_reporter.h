// A benchmark reporter that prints as the console reporter does and remembers the real time per
// iteration of every run, so that a program can print ratios of runs measured side by side.

#ifndef NORVANE_BENCH_RATIO_REPORTER_H_
#define NORVANE_BENCH_RATIO_REPORTER_H_

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace norvane {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(DefaultOptions()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      seconds_per_iteration_[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  // Seconds per iteration of the run of that name; 0 when it did not run (filtered out).
  double SecondsPerIteration(const std::string& name) const {
    auto it = seconds_per_iteration_.find(name);
    return it == seconds_per_iteration_.end() ? 0 : it->second;
  }

 private:
  static OutputOptions DefaultOptions() {
    return isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular;
  }

  std::map<std::string, double> seconds_per_iteration_;
};

}  // namespace norvane

#endif  // NORVANE_BENCH_RATIO_REPORTER_H_
