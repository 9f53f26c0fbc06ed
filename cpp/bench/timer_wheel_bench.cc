// The timer wheel under 100,000 timers due within 1 to 3 seconds (2 s with a jitter of 2 s): how
// late their callbacks run, and how much CPU the wheel's run loop spends placing, ticking and
// dispatching them. The timers are non-blocking, so their callbacks run on the "nbtimer" pool and
// the "timer" pool runs the loop alone; its threads' CPU time is the run loop's.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/base/clock.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {
namespace {

constexpr int kTimers = 100000;

// CPU seconds of the threads of this process whose name begins with `prefix`.
double ThreadsCpuSeconds(const std::string& prefix) {
  double seconds = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return 0;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* entry = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm_file(task + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (comm.rfind(prefix, 0) != 0) {
      continue;
    }
    std::ifstream stat_file(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Fields after the name start with the state (3rd); utime and stime are the 14th and 15th.
    for (int i = 3; i <= 13; ++i) {
      fields >> field;
    }
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    seconds += static_cast<double>(utime + stime) / ticks;
  }
  closedir(dir);
  return seconds;
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_JitteredTimers(benchmark::State& state) {
  TimerWheelExecutor wheel("b");
  wheel.Start();
  std::vector<int64_t> due_ms(kTimers);
  std::vector<int64_t> lateness_ms(kTimers);
  std::vector<std::shared_ptr<RegisteredTimer>> timers(kTimers);
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable all_ran;
    int ran = 0;
    for (int i = 0; i < kTimers; ++i) {
      timers[i] = std::make_shared<RegisteredTimer>(
          "TimerWheelBench::Callback",
          [&, i] {
            lateness_ms[i] = GetClock()->GetSteadyCoarseTimeMs() - due_ms[i];
            std::lock_guard<std::mutex> lock(mutex);
            if (++ran == kTimers) {
              all_ran.notify_one();
            }
          },
          true);
    }
    const double loop_cpu_before = ThreadsCpuSeconds("N-tp-btimer");
    const double process_cpu_before = ProcessCpuSeconds();
    for (int i = 0; i < kTimers; ++i) {
      wheel.ScheduleWithJitter(timers[i], 2000, 2000);
      due_ms[i] = timers[i]->GetDueTimeMs();
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      all_ran.wait(lock, [&] { return ran == kTimers; });
    }
    state.counters["loop_cpu_ms"] = (ThreadsCpuSeconds("N-tp-btimer") - loop_cpu_before) * 1000;
    state.counters["process_cpu_ms"] = (ProcessCpuSeconds() - process_cpu_before) * 1000;
  }
  wheel.Stop();
  std::sort(lateness_ms.begin(), lateness_ms.end());
  state.counters["late_p50_ms"] = static_cast<double>(lateness_ms[kTimers / 2]);
  state.counters["late_p99_ms"] = static_cast<double>(lateness_ms[kTimers * 99 / 100]);
  state.counters["late_max_ms"] = static_cast<double>(lateness_ms.back());
  state.counters["late_over_1s"] = static_cast<double>(
      lateness_ms.end() - std::upper_bound(lateness_ms.begin(), lateness_ms.end(), 1000));
}
BENCHMARK(BM_JitteredTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
