// The process-wide clock. Every component reads time through GetClock(): monotonic ("steady")
// time for deadlines, time-outs, timers and latencies, wall-clock ("system") time for timestamps,
// each in a precise and a coarse variant, all as signed 64-bit nanoseconds. The coarse variants
// read the kernel's coarse clocks only when those resolve to 1 ms or better. The tick reader
// always reads the kernel's coarse monotonic clock, for the few time stamps taken on every I/O.
//
// UseFakeClock() replaces the clock with a FakeClock whose time moves only through
// SetFakeTimeS/SetFakeTimeMs; every reader in the process then sees the fake time.
//
// Thread safety: every reader may be called from any thread at any time, and the fake time may
// be set while other threads read. No clock is ever deleted: a replaced clock (UseFakeClock,
// UseRealClock) is kept for the process's life, and the real one lives in static storage, so a
// thread that fetched a clock before a replacement, or that still runs while the process exits,
// reads a valid clock.
//
// Also here: Stopwatch, sleep functions that survive signals, and stream printers for
// std::chrono durations (250ms prints as "250ms").

#ifndef NORVANE_BASE_CLOCK_H_
#define NORVANE_BASE_CLOCK_H_

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <ratio>

namespace norvane {

class Clock {
 public:
  // The clock type of coarse monotonic time points, which components carry through
  // asynchronous calls: nanoseconds as read by GetClock()->SteadyCoarseNowNs().
  struct steady_coarse_clock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<steady_coarse_clock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
  };

  // Decides once whether the coarse readers use the kernel's coarse clocks
  // (see CoarseClockIsPrecise()).
  Clock();
  virtual ~Clock();

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Monotonic time; coarse when UsesCoarseClock().
  virtual int64_t SteadyCoarseNowNs();
  // Monotonic time, precise.
  virtual int64_t SteadyNowNs();
  // Wall-clock time; coarse when UsesCoarseClock().
  virtual int64_t SystemCoarseNowNs();
  // Wall-clock time, precise.
  virtual int64_t SystemNowNs();
  // Monotonic time as of the kernel's last clock tick (CLOCK_MONOTONIC_COARSE) whatever its
  // resolution, which is 1 to 10 ms depending on the kernel's tick rate; never ahead of
  // SteadyNowNs(). For time stamps taken on every read and write that need no more than a few
  // milliseconds (last-access times): SteadyCoarseNowNs() reads the precise clock where the
  // coarse one resolves worse than 1 ms, which costs several times as much.
  virtual int64_t SteadyTickNowNs();

  // Divisions truncate toward zero. There are no precise millisecond or second readers.
  int64_t GetSystemTimeNs() { return SystemNowNs(); }
  int64_t GetSystemCoarseTimeMs() { return SystemCoarseNowNs() / 1000000; }
  int64_t GetSystemCoarseTimeS() { return SystemCoarseNowNs() / 1000000000; }
  int64_t GetSteadyTimeNs() { return SteadyNowNs(); }
  int64_t GetSteadyCoarseTimeMs() { return SteadyCoarseNowNs() / 1000000; }
  int64_t GetSteadyCoarseTimeS() { return SteadyCoarseNowNs() / 1000000000; }
  int64_t GetSteadyTickTimeMs() { return SteadyTickNowNs() / 1000000; }
  bool UsesCoarseClock() const { return coarse_; }

  // Convert a monotonic time point into wall-clock nanoseconds on the process-wide clock:
  // `t` + system now - steady now. The steady reading is taken first.
  // `t` from SteadyNowNs(); result in precise wall-clock time.
  static int64_t SteadyToSystemNs(int64_t t);
  // `t` from SteadyNowNs(); result in coarse wall-clock time.
  static int64_t SteadyToSystemCoarseNs(int64_t t);
  // `t` from SteadyCoarseNowNs(); result in coarse wall-clock time.
  static int64_t SteadyCoarseToSystemCoarseNs(int64_t t);

 private:
  const bool coarse_;
};

// A clock whose time changes only when it is set. All five readers return the fake time, so its
// resolution is 1 ms and its monotonic and wall readings are equal. Starts at 0.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  int64_t SteadyCoarseNowNs() override;
  int64_t SteadyNowNs() override;
  int64_t SystemCoarseNowNs() override;
  int64_t SystemNowNs() override;
  int64_t SteadyTickNowNs() override;

  void SetTimeMs(int64_t ms) { time_ms_.store(ms); }

 private:
  int64_t NowNs() const { return time_ms_.load() * 1000000; }

  std::atomic<int64_t> time_ms_{0};
};

// The process-wide clock; never null. The caller does not own it. Each call fetches the current
// clock, so a replacement is seen by the next call.
Clock* GetClock();

// Installs a new FakeClock at time 0 as the process-wide clock; the previous one is kept.
void UseFakeClock();
// Installs the real clock as the process-wide clock again; the previous one is kept.
void UseRealClock();

// Set the time of the process-wide fake clock.
// REQUIRES: UseFakeClock() installed the process-wide clock; otherwise the process aborts.
void SetFakeTimeS(int64_t s);
void SetFakeTimeMs(int64_t ms);

// Whether the coarse wall clock (CLOCK_REALTIME_COARSE) resolves to 1 ms or better; a Clock
// constructed now would use the coarse kernel clocks exactly when this is true.
bool CoarseClockIsPrecise();

namespace clock_internal {
// The coarse decision on a resolution reported by clock_getres.
bool IsPreciseResolution(const struct timespec& resolution);
// The nanosleep request for `amount` units of which `units_per_second` make a second.
struct timespec SleepRequest(int64_t amount, int64_t units_per_second);
}  // namespace clock_internal

// Measures elapsed monotonic time on the process-wide clock current at each call. Started on
// construction. Not synchronised: one thread at a time.
class Stopwatch {
 public:
  Stopwatch() { Start(); }

  void Start() { start_ns_ = GetClock()->SteadyNowNs(); }
  int64_t ElapsedNs() const { return GetClock()->SteadyNowNs() - start_ns_; }
  int64_t ElapsedMs() const { return ElapsedNs() / 1000000; }

 private:
  int64_t start_ns_;
};

// Sleep for the given time on the kernel's clock, resuming after signals for the time still
// remaining. Zero or negative amounts return at once; other failures end the sleep silently.
void SleepForMicroseconds(int64_t us);
void SleepForMilliseconds(int64_t ms);
void SleepForSeconds(int64_t s);

}  // namespace norvane

// Stream printers for durations: the count in decimal immediately followed by the unit ("s",
// "ms", "us", "ns"). They live beside std::chrono's types so that argument-dependent lookup finds
// them from every namespace; a standard library that has its own printers is used instead.
#if __cpp_lib_chrono < 201907L
namespace std::chrono {
std::ostream& operator<<(std::ostream& os, seconds d);
std::ostream& operator<<(std::ostream& os, milliseconds d);
std::ostream& operator<<(std::ostream& os, microseconds d);
std::ostream& operator<<(std::ostream& os, nanoseconds d);
}  // namespace std::chrono
#endif

#endif  // NORVANE_BASE_CLOCK_H_
