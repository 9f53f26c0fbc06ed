// Counts what a stretch of a benchmark costs the whole process: heap allocations (operator new),
// mutex locks (pthread_mutex_lock, which every Mutex and std::mutex ends in) and context switches
// (voluntary and involuntary, from getrusage). Counting is on only between Begin and End, so
// that the timed runs pay one relaxed load per allocation or lock.
//
// The replacements of operator new and pthread_mutex_lock are defined here, not inline: include
// this header in exactly one file of a benchmark program (each program is one file).
//
// Thread-safety: Begin and End from one thread; the counting itself from any.

#ifndef NORVANE_BENCH_CALL_COUNTERS_H_
#define NORVANE_BENCH_CALL_COUNTERS_H_

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace norvane::bench {

struct CallCounts {
  double allocations = 0;
  double locks = 0;
  double context_switches = 0;
};

namespace counters {
inline std::atomic<bool> on{false};
inline std::atomic<int64_t> allocations{0};
inline std::atomic<int64_t> locks{0};

inline int64_t ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}
}  // namespace counters

// Counts from now on.
class CallCounter {
 public:
  void Begin() {
    counters::allocations = 0;
    counters::locks = 0;
    switches_ = counters::ContextSwitches();
    counters::on = true;
  }
  // What was counted since Begin, divided by `calls`.
  CallCounts End(int64_t calls) {
    counters::on = false;
    const double n = calls > 0 ? static_cast<double>(calls) : 1;
    CallCounts counts;
    counts.allocations = static_cast<double>(counters::allocations.load()) / n;
    counts.locks = static_cast<double>(counters::locks.load()) / n;
    counts.context_switches = static_cast<double>(counters::ContextSwitches() - switches_) / n;
    return counts;
  }

 private:
  int64_t switches_ = 0;
};

}  // namespace norvane::bench

// Interposed on the C library's: the program's own definition is found first.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (norvane::bench::counters::on.load(std::memory_order_relaxed)) {
    norvane::bench::counters::locks.fetch_add(1, std::memory_order_relaxed);
  }
  return real(mutex);
}

void* operator new(size_t size) {
  if (norvane::bench::counters::on.load(std::memory_order_relaxed)) {
    norvane::bench::counters::allocations.fetch_add(1, std::memory_order_relaxed);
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
