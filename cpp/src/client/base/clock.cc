#include "client/base/clock.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <vector>

#include "client/base/std_mutex.h"

namespace norvane {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t ReadKernelClockNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// The process-wide clock. Null only before the first use, which installs the real clock.
// No clock is deleted once installed: the threads of the process-wide pools are not joined at
// exit and may read the clock, through a pointer fetched before, while the exit handlers and the
// static destructors run (a clock deleted by an exit handler was read after its deletion).
std::atomic<Clock*> g_clock{nullptr};

// Clocks replaced while the process runs (a test's fake clock). Other threads may still be
// reading one they fetched through GetClock() (a timer thread between two readings): replaced
// clocks are kept for the process's life, reachable from here.
StdMutex g_retired_mutex;
std::vector<Clock*>* g_retired_clocks GUARDED_BY(g_retired_mutex) = nullptr;

// The real clock, in static storage that is never destroyed.
Clock* RealClock() {
  alignas(Clock) static unsigned char storage[sizeof(Clock)];
  static Clock* const clock = new (storage) Clock();
  return clock;
}

// Installs `clock` and retires the one it replaces.
void ReplaceClock(Clock* clock) {
  Clock* old = g_clock.exchange(clock);
  if (old == nullptr || old == RealClock()) return;
  StdMutexLock lock(&g_retired_mutex);
  if (g_retired_clocks == nullptr) g_retired_clocks = new std::vector<Clock*>;
  g_retired_clocks->push_back(old);
}

Clock* InstallInitialClock() {
  Clock* real = RealClock();
  Clock* expected = nullptr;
  if (g_clock.compare_exchange_strong(expected, real)) return real;
  return expected;
}

// Constructs the clock at load time, so that the coarse decision is not made on a hot path.
[[maybe_unused]] const Clock* const g_initial_clock = GetClock();

void FakeClockRequired() {
  std::fputs("SetFakeTime called while the process-wide clock is not a FakeClock\n", stderr);
  std::abort();
}

FakeClock* GetFakeClock() {
  auto* fake = dynamic_cast<FakeClock*>(GetClock());
  if (fake == nullptr) FakeClockRequired();
  return fake;
}

void SleepOnKernelClock(struct timespec request) {
  // On EINTR nanosleep leaves the time still remaining in `request`; sleep again for that.
  while (nanosleep(&request, &request) == -1 && errno == EINTR) {
  }
}

}  // namespace

Clock::steady_coarse_clock::time_point Clock::steady_coarse_clock::now() noexcept {
  return time_point(duration(GetClock()->SteadyCoarseNowNs()));
}

Clock::Clock() : coarse_(CoarseClockIsPrecise()) {}
Clock::~Clock() = default;

int64_t Clock::SteadyCoarseNowNs() {
  return ReadKernelClockNs(coarse_ ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC);
}

int64_t Clock::SteadyNowNs() {
  return ReadKernelClockNs(CLOCK_MONOTONIC);
}

int64_t Clock::SystemCoarseNowNs() {
  return ReadKernelClockNs(coarse_ ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME);
}

int64_t Clock::SystemNowNs() {
  return ReadKernelClockNs(CLOCK_REALTIME);
}

int64_t Clock::SteadyTickNowNs() {
  return ReadKernelClockNs(CLOCK_MONOTONIC_COARSE);
}

int64_t Clock::SteadyToSystemNs(int64_t t) {
  Clock* clock = GetClock();
  int64_t steady = clock->SteadyNowNs();
  int64_t system = clock->SystemNowNs();
  return t + system - steady;
}

int64_t Clock::SteadyToSystemCoarseNs(int64_t t) {
  Clock* clock = GetClock();
  int64_t steady = clock->SteadyNowNs();
  int64_t system = clock->SystemCoarseNowNs();
  return t + system - steady;
}

int64_t Clock::SteadyCoarseToSystemCoarseNs(int64_t t) {
  Clock* clock = GetClock();
  int64_t steady = clock->SteadyCoarseNowNs();
  int64_t system = clock->SystemCoarseNowNs();
  return t + system - steady;
}

FakeClock::FakeClock() = default;
FakeClock::~FakeClock() = default;

int64_t FakeClock::SteadyCoarseNowNs() {
  return NowNs();
}
int64_t FakeClock::SteadyNowNs() {
  return NowNs();
}
int64_t FakeClock::SystemCoarseNowNs() {
  return NowNs();
}
int64_t FakeClock::SystemNowNs() {
  return NowNs();
}
int64_t FakeClock::SteadyTickNowNs() {
  return NowNs();
}

Clock* GetClock() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) [[unlikely]] {
    clock = InstallInitialClock();
  }
  return clock;
}

void UseFakeClock() {
  auto* fake = new FakeClock();
  ReplaceClock(fake);
  fake->SetTimeMs(0);
}

void UseRealClock() {
  ReplaceClock(RealClock());
}

void SetFakeTimeS(int64_t s) {
  GetFakeClock()->SetTimeMs(s * 1000);
}

void SetFakeTimeMs(int64_t ms) {
  GetFakeClock()->SetTimeMs(ms);
}

bool CoarseClockIsPrecise() {
  // When clock_getres fails the resolution stays at one second: the precise clocks are used.
  struct timespec resolution = {1, 0};
  clock_getres(CLOCK_REALTIME_COARSE, &resolution);
  return clock_internal::IsPreciseResolution(resolution);
}

namespace clock_internal {

bool IsPreciseResolution(const struct timespec& resolution) {
  return resolution.tv_sec == 0 && resolution.tv_nsec <= 1000000;
}

struct timespec SleepRequest(int64_t amount, int64_t units_per_second) {
  struct timespec request;
  request.tv_sec = amount / units_per_second;
  request.tv_nsec = (amount % units_per_second) * (kNsPerSecond / units_per_second);
  return request;
}

}  // namespace clock_internal

void SleepForMicroseconds(int64_t us) {
  if (us <= 0) return;
  SleepOnKernelClock(clock_internal::SleepRequest(us, 1000000));
}

void SleepForMilliseconds(int64_t ms) {
  if (ms <= 0) return;
  SleepOnKernelClock(clock_internal::SleepRequest(ms, 1000));
}

void SleepForSeconds(int64_t s) {
  if (s <= 0) return;
  SleepOnKernelClock(clock_internal::SleepRequest(s, 1));
}

}  // namespace norvane

#if __cpp_lib_chrono < 201907L
namespace std::chrono {

std::ostream& operator<<(std::ostream& os, seconds d) {
  return os << d.count() << "s";
}
std::ostream& operator<<(std::ostream& os, milliseconds d) {
  return os << d.count() << "ms";
}
std::ostream& operator<<(std::ostream& os, microseconds d) {
  return os << d.count() << "us";
}
std::ostream& operator<<(std::ostream& os, nanoseconds d) {
  return os << d.count() << "ns";
}

}  // namespace std::chrono
#endif
