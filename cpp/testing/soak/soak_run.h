// What the two soaks (norvane-soak through the stand-in host, norvane-real-soak through the real
// host) share beyond the fault schedule: the kinds of operations they count, the run's failure
// list, the fault schedule played against the test cluster, and the summary lines.
//
// Thread-safety: Fail and the fault player may be used from many threads.

#ifndef NORVANE_TESTING_SOAK_SOAK_RUN_H_
#define NORVANE_TESTING_SOAK_SOAK_RUN_H_

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/soak/cluster_process.h"
#include "testing/soak/fault_schedule.h"

namespace norvane::testing::soak {

enum Kind {
  kCreate,
  kWriteSequential,
  kWriteRandom,
  kWriteUnstable,
  kCommit,
  kRead,
  kReaddir,
  kRename,
  kSetattr,
  kTruncate,
  kSetxattr,
  kGetxattr,
  kRemovexattr,
  kLock,
  kUnlink,
  kOpen,
  kClose,
  kLookup,
  kKindCount
};

inline constexpr const char* kKindNames[kKindCount] = {
    "create", "write_seq", "write_rand", "write_unstable", "commit", "read",
    "readdir", "rename", "setattr", "truncate", "setxattr", "getxattr",
    "removexattr", "lock", "unlink", "open", "close", "lookup"};

// The kind named `name`; -1 when there is none.
int KindByName(const std::string& name);

// Records a failure of the run (the first 100 texts are kept) and prints it on standard error.
void Fail(const std::string& text);
int FailureCount();

// Prints the closing lines of a failed run: the count, the seed with the options that repeat the
// run, every kept failure and the fault schedule.
void PrintFailures(uint64_t seed, const std::string& repeat_arguments,
                   const std::vector<Fault>& schedule);

// Plays `schedule` against `cluster` on a thread of its own, each command at its time from
// `start`, until the schedule ends or Stop. Counts what went out by kind (the quiet end's entry
// left out).
class FaultPlayer {
 public:
  FaultPlayer(ClusterProcess* cluster, const std::vector<Fault>& schedule,
              std::chrono::steady_clock::time_point start);
  // Stop.
  ~FaultPlayer();
  FaultPlayer(const FaultPlayer&) = delete;
  FaultPlayer& operator=(const FaultPlayer&) = delete;

  // Sends no more faults and waits for the thread. Idempotent.
  void Stop();
  // "faults injected: <n> ( <kind> <count> ... )". REQUIRES: Stop was called.
  std::string Summary() const;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  std::map<std::string, int> injected_;
  std::thread thread_;
};

// Runs `tick` on a thread of its own every `period` until Stop; with `at_once` the first run is
// at the start, else one period after it.
class Periodic {
 public:
  Periodic(std::chrono::seconds period, bool at_once, std::function<void()> tick);
  // Stop.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Runs `tick` no more and waits for a run under way to end. Idempotent; not from `tick`.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Clears every script the faults left in the doubles and restarts each metadata service and
// storage device once: the state the final check starts from.
void RestartEveryDouble(ClusterProcess* cluster);

// The median of `value` over the samples whose at_s lies within `half_window_s` of `center_s`
// and that `counts` takes: one 10-s sample in a burst does not stand for the minutes around it.
// Of an even number of samples it is the mean of the middle two (the window around the last
// sample has no samples after it: in a 3-minute run it holds two, and the upper one alone would
// stand for both). The window reaches a second further: the sampler's ticks come a few
// milliseconds late each, so that the sample one period away lies just beyond the period and the
// window would hold the point's own sample alone. NaN when the window holds no sample it takes.
template <typename Sample, typename Value, typename Counts>
double MedianNear(const std::vector<Sample>& samples, double center_s, double half_window_s,
                  Value value, Counts counts) {
  constexpr double kTickLatenessS = 1;
  std::vector<double> values;
  for (const Sample& sample : samples) {
    if (std::abs(sample.at_s - center_s) <= half_window_s + kTickLatenessS && counts(sample)) {
      values.push_back(value(sample));
    }
  }
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  if (values.size() % 2 == 0) return (values[middle - 1] + values[middle]) / 2;
  return values[middle];
}

// MedianNear of every sample around samples[at].
template <typename Sample, typename Value>
double MedianAround(const std::vector<Sample>& samples, size_t at, double half_window_s,
                    Value value) {
  return MedianNear(samples, samples[at].at_s, half_window_s, value,
                    [](const Sample&) { return true; });
}

}  // namespace norvane::testing::soak

#endif  // NORVANE_TESTING_SOAK_SOAK_RUN_H_
