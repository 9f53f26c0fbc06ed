// Counts what a stretch of a benchmark costs the whole process: heap allocations (operator new),
// mutex locks (pthread_mutex_lock, which every Mutex and std::mutex ends in) and context switches
// (voluntary and involuntary, from getrusage), and the CPU time of all its threads (user and
// system, from getrusage). Counting is on only between Begin and End, so
// that the timed runs pay one relaxed load per allocation or lock.
//
// The replacements of operator new and pthread_mutex_lock are defined here, not inline: include
// this header in exactly one file of a benchmark program (each program is one file).
//
// With NORVANE_BENCH_SITES=1 in the environment, End also prints the most frequent call sites of
// allocations and locks (program-relative addresses of four frames, for addr2line -f -C -i -e).
//
// Thread-safety: Begin and End from one thread; the counting itself from any.

#ifndef NORVANE_BENCH_CALL_COUNTERS_H_
#define NORVANE_BENCH_CALL_COUNTERS_H_

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>
#include <vector>

namespace norvane::bench {

struct CallCounts {
  double allocations = 0;
  double locks = 0;
  double context_switches = 0;
  double cpu_us = 0;  // user and system time of all threads, in microseconds
};

namespace counters {
inline std::atomic<bool> on{false};
inline std::atomic<int64_t> allocations{0};
inline std::atomic<int64_t> locks{0};

// Call sites, recorded only when asked for: each entry is the kind (0 allocation, 1 lock) and
// the return addresses of the innermost frames above the counting function.
constexpr int kSiteFrames = 4;
constexpr int64_t kMaxSites = 1 << 22;
using Site = std::array<void*, kSiteFrames + 1>;
inline std::atomic<bool> sites_on{false};
inline std::vector<Site> sites;
inline std::atomic<int64_t> site_count{0};
inline thread_local bool in_site = false;

inline void RecordSite(int kind) {
  if (!sites_on.load(std::memory_order_relaxed) || in_site) return;
  const int64_t slot = site_count.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kMaxSites) return;
  in_site = true;
  void* frames[kSiteFrames + 2] = {};
  backtrace(frames, kSiteFrames + 2);
  Site& site = sites[static_cast<size_t>(slot)];
  site[0] = reinterpret_cast<void*>(static_cast<intptr_t>(kind));
  for (int i = 0; i < kSiteFrames; ++i) site[static_cast<size_t>(i) + 1] = frames[i + 2];
  in_site = false;
}

inline void PrintSites(int64_t calls) {
  std::map<Site, int64_t> counts;
  const int64_t n = std::min(site_count.load(), kMaxSites);
  for (int64_t i = 0; i < n; ++i) ++counts[sites[static_cast<size_t>(i)]];
  std::vector<std::pair<int64_t, Site>> sorted;
  for (const auto& [site, count] : counts) sorted.emplace_back(count, site);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [count, site] : sorted) {
    if (count * 10 < calls) break;
    std::printf("%s %6.2f per call:", site[0] == nullptr ? "alloc" : "lock ",
                static_cast<double>(count) / static_cast<double>(calls));
    for (int i = 1; i <= kSiteFrames; ++i) {
      Dl_info info{};
      if (site[static_cast<size_t>(i)] != nullptr && dladdr(site[static_cast<size_t>(i)], &info)) {
        std::printf(" %s+%#lx", info.dli_fname,
                    static_cast<unsigned long>(static_cast<char*>(site[static_cast<size_t>(i)]) -
                                               static_cast<char*>(info.dli_fbase)) - 1);
      }
    }
    std::printf("\n");
  }
  site_count = 0;
}

inline int64_t ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

inline int64_t CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * int64_t{1000000} +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}
}  // namespace counters

// Counts from now on.
class CallCounter {
 public:
  void Begin() {
    counters::allocations = 0;
    counters::locks = 0;
    counters::site_count = 0;
    switches_ = counters::ContextSwitches();
    cpu_us_ = counters::CpuMicros();
    counters::sites_on = std::getenv("NORVANE_BENCH_SITES") != nullptr;
    if (counters::sites_on && counters::sites.empty()) counters::sites.resize(counters::kMaxSites);
    counters::on = true;
  }
  // What was counted since Begin, divided by `calls`.
  CallCounts End(int64_t calls) {
    counters::on = false;
    const bool print_sites = counters::sites_on.exchange(false);
    const double n = calls > 0 ? static_cast<double>(calls) : 1;
    CallCounts counts;
    counts.allocations = static_cast<double>(counters::allocations.load()) / n;
    counts.locks = static_cast<double>(counters::locks.load()) / n;
    counts.context_switches = static_cast<double>(counters::ContextSwitches() - switches_) / n;
    counts.cpu_us = static_cast<double>(counters::CpuMicros() - cpu_us_) / n;
    if (print_sites) counters::PrintSites(calls);
    return counts;
  }

 private:
  int64_t switches_ = 0;
  int64_t cpu_us_ = 0;
};

}  // namespace norvane::bench

// Interposed on the C library's: the program's own definition is found first.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (norvane::bench::counters::on.load(std::memory_order_relaxed)) {
    norvane::bench::counters::locks.fetch_add(1, std::memory_order_relaxed);
    norvane::bench::counters::RecordSite(1);
  }
  return real(mutex);
}

void* operator new(size_t size) {
  if (norvane::bench::counters::on.load(std::memory_order_relaxed)) {
    norvane::bench::counters::allocations.fetch_add(1, std::memory_order_relaxed);
    norvane::bench::counters::RecordSite(0);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

#endif  // NORVANE_BENCH_CALL_COUNTERS_H_
