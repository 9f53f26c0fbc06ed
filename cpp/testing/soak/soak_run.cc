/*
 * Collects the failures of a soak run in one process-wide list and drives the background threads
 * that play faults and run periodic work. Both thread classes sleep on a condition variable, so
 * that Stop can wake them before their time and then join them. The player's thread counts its
 * faults without holding the mutex, which is why Summary may read them only after that join.
 */
#include "testing/soak/soak_run.h"

#include <atomic>
#include <cstdio>

namespace norvane::testing::soak {
namespace {

std::mutex failures_mutex;
std::vector<std::string> failures;  // guarded by failures_mutex
std::atomic<int> failure_count{0};

}  // namespace

int KindByName(const std::string& name) {
  for (int k = 0; k < kKindCount; ++k) {
    if (name == kKindNames[k]) return k;
  }
  return -1;
}

void Fail(const std::string& text) {
  // Counts past the 100 texts kept below: after 130 failures the closing line says 130 while the
  // list shows 100.
  failure_count++;
  std::lock_guard<std::mutex> lock(failures_mutex);
  if (failures.size() < 100) failures.push_back(text);
  fprintf(stderr, "soak failure: %s\n", text.c_str());
}

int FailureCount() { return failure_count.load(); }

void PrintFailures(uint64_t seed, const std::string& repeat_arguments,
                   const std::vector<Fault>& schedule) {
  printf("\nsoak FAILED: %d failures; seed %llu; repeat with %s\n", failure_count.load(),
         static_cast<unsigned long long>(seed), repeat_arguments.c_str());
  {
    std::lock_guard<std::mutex> lock(failures_mutex);
    for (const std::string& failure : failures) printf("  %s\n", failure.c_str());
  }
  printf("fault schedule:\n%s", ScheduleText(schedule).c_str());
}

FaultPlayer::FaultPlayer(ClusterProcess* cluster, const std::vector<Fault>& schedule,
                         std::chrono::steady_clock::time_point start)
    : thread_([this, cluster, schedule, start] {
        for (const Fault& fault : schedule) {
          std::unique_lock<std::mutex> lock(mutex_);
          // wait_until gives the predicate's value: true when Stop was called, false when the
          // fault's time has come. A fault whose time has already passed goes out at once.
          if (changed_.wait_until(lock, start + std::chrono::milliseconds(fault.at_ms),
                                  [&] { return stopping_; })) {
            return;
          }
          // The command runs without the mutex, so that Stop can set its flag meanwhile; the join
          // still waits for the command to end.
          lock.unlock();
          if (cluster->Command(fault.command) && fault.kind != kQuietKind) {
            injected_[fault.kind]++;
          }
        }
      }) {}

FaultPlayer::~FaultPlayer() { Stop(); }

void FaultPlayer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string FaultPlayer::Summary() const {
  std::string kinds;
  int total = 0;
  for (const auto& [kind, count] : injected_) {
    kinds += " " + kind + " " + std::to_string(count);
    total += count;
  }
  return "faults injected: " + std::to_string(total) + " (" + kinds + " )";
}

Periodic::Periodic(std::chrono::seconds period, bool at_once, std::function<void()> tick)
    : thread_([this, period, at_once, tick = std::move(tick)] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (at_once) {
          lock.unlock();
          tick();
          lock.lock();
        }
        // The wait starts when a tick has ended: with a period of 10 s and a tick of 3 s, ticks
        // start about 13 s apart.
        while (!changed_.wait_for(lock, period, [&] { return stopping_; })) {
          lock.unlock();
          tick();
          lock.lock();
        }
      }) {}

Periodic::~Periodic() { Stop(); }

void Periodic::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RestartEveryDouble(ClusterProcess* cluster) {
  cluster->Command("clear-scripts");
  for (const char* volume : kVolumes) cluster->Command(std::string("restart-metadata ") + volume);
  for (int device = 1; device <= kDeviceCount; ++device) {
    cluster->Command("restart-storage " + std::to_string(device));
  }
}

}  // namespace norvane::testing::soak
