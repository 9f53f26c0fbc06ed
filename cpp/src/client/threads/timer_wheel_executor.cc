// Built on its own, not in a unity batch: its metrics
// helpers share their names with those of the other executors.

#include "client/threads/timer_wheel_executor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <list>
#include <unordered_map>

#include "client/base/clock.h"
#include "client/base/global_constant.h"
#include "client/metrics/metric.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_status_page.h"
#include "client/threads/trace.h"
#include "client/log/logging.h"

namespace norvane {

namespace timer_internal {

// A reference that a timer service holds to a timer. The timer counts these, so that the service
// can tell whether anybody else (the owner) still holds the timer. The count changes under the
// timer's reference lock, and readers compare it with the pointer's use count under that lock: a
// reference taken or let go meanwhile is then never seen half done, which could make a timer its
// owner holds look dropped. The pointer is taken before the count rises and released after it
// falls, so that a reference in passing only ever counts as an owner's.
class TimerReference {
 public:
  explicit TimerReference(std::shared_ptr<RegisteredTimer> timer) : timer_(std::move(timer)) {
    MutexLock lock(&timer_->references_mutex_);
    ++timer_->service_references_;
  }
  TimerReference(TimerReference&& other) noexcept : timer_(std::move(other.timer_)) {}
  TimerReference& operator=(TimerReference&& other) noexcept {
    if (this != &other) {
      Release();
      timer_ = std::move(other.timer_);
    }
    return *this;
  }
  TimerReference(const TimerReference&) = delete;
  TimerReference& operator=(const TimerReference&) = delete;
  ~TimerReference() { Release(); }

  RegisteredTimer* get() const { return timer_.get(); }
  const std::shared_ptr<RegisteredTimer>& shared() const { return timer_; }

  // Cancelled, and held by timer services only: it can never run or be scheduled again, and only
  // waits for its slot to come round to be let go.
  bool IsAbandoned() const { return timer_->GetDueTimeMs() == 0 && OthersHolding(timer_) <= 0; }

  // Whether anybody besides timer services holds `timer`, not counting `timer` itself.
  static bool HasOwner(const std::shared_ptr<RegisteredTimer>& timer) {
    return OthersHolding(timer) - 1 > 0;
  }

 private:
  // The references to `timer` that are not timer services' ones.
  static int64_t OthersHolding(const std::shared_ptr<RegisteredTimer>& timer) {
    MutexLock lock(&timer->references_mutex_);
    return timer.use_count() - timer->service_references_;
  }

  void Release() {
    if (timer_) {
      {
        MutexLock lock(&timer_->references_mutex_);
        --timer_->service_references_;
      }
      timer_.reset();
    }
  }

  std::shared_ptr<RegisteredTimer> timer_;
};

}  // namespace timer_internal

namespace {

using timer_internal::TimerReference;

std::string StartStopText() { return "the start or stop of a timer wheel"; }

GlobalConstant<int> timerThreads("threads.timer", 10, "Number of threads for the timer executor", 2,
                                 kConstantMostThreads);
GlobalConstant<int> nbtimerThreads("threads.nbtimer", 10,
                                   "Number of threads for the nbtimer executor", 1,
                                   kConstantMostThreads);

constexpr int64_t kPoolTaskTimeoutMs = 60000;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
// Try-lock attempts of GetTimers per list, 500 us apart: about 500 ms.
constexpr int kLockAttempts = 1000;
constexpr int64_t kLockRetryPauseUs = 500;
// Every this many seconds the wheel lets go of the abandoned timers in all its slots (see Sweep).
constexpr int64_t kSweepPeriodS = 10;

// Never destroyed, so that wheels and dispatches that end during process exit can still count.
struct WheelMetrics {
  GaugeMetric seconds{"/timerwheel/timers/0_to_59",
                      "Number of timers scheduled within the next minute"};
  GaugeMetric minutes{"/timerwheel/timers/60_to_3599",
                      "Number of timers scheduled within the next hour"};
  GaugeMetric hours{"/timerwheel/timers/3600_plus",
                    "Number of timers scheduled within the next 24h"};
  GaugeMetricWithStats in_flight{"/timerwheel/timers/in_flight",
                                 "Number of timers being executed"};
  GaugeMetricWithStats drift{"/timerwheel/drift_s", "Current absolute drift in seconds"};
};

WheelMetrics& Metrics() {
  static WheelMetrics* const metrics = new WheelMetrics();
  return *metrics;
}

// Registers the metrics when the library is loaded.
[[maybe_unused]] WheelMetrics& g_load_time_metrics = Metrics();

// Drift checks that found a drift above one second; every hundredth of them is logged.
std::atomic<int64_t> g_drift_checks{0};

std::atomic<TimerExecutor*> g_default_timer{nullptr};
// The default wheel once GetDefaultTimer() has made it.
std::atomic<TimerWheelExecutor*> g_default_wheel{nullptr};

struct ListSlot {
  Mutex mutex;
  std::list<TimerReference> timers GUARDED_BY(mutex);
};

struct HeapEntry {
  // The due time at placement: the heap's key must not change while the entry is in it.
  int64_t due_ms;
  TimerReference timer;
};

// Orders a heap with the earliest due time on top.
bool DueLater(const HeapEntry& a, const HeapEntry& b) {
  return a.due_ms > b.due_ms;
}

struct HeapSlot {
  Mutex mutex;
  std::vector<HeapEntry> heap GUARDED_BY(mutex);
};

// Locks `mutex` by try-lock, retrying for about 500 ms. False when the lock stayed busy.
bool TryLockPatiently(Mutex* mutex) TRY_ACQUIRE(true, mutex) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (mutex->try_lock()) return true;
    SleepForMicroseconds(kLockRetryPauseUs);
  }
  return false;
}

// Moves the entries of `slot` that `drop` picks to `dropped` (to be released outside the slot's
// lock) and lowers `gauge` by their number.
template <typename Pick>
void DropFromList(ListSlot* slot, GaugeMetric* gauge, Pick drop,
                  std::list<TimerReference>* dropped) {
  const size_t before = dropped->size();
  MutexLock lock(&slot->mutex);
  for (auto it = slot->timers.begin(); it != slot->timers.end();) {
    const auto next = std::next(it);
    if (drop(*it)) dropped->splice(dropped->end(), slot->timers, it);
    it = next;
  }
  gauge->DecrementBy(static_cast<int64_t>(dropped->size() - before));
}

template <typename Pick>
void DropFromHeap(HeapSlot* slot, GaugeMetric* gauge, Pick drop,
                  std::vector<TimerReference>* dropped) {
  MutexLock lock(&slot->mutex);
  const auto removed = std::partition(slot->heap.begin(), slot->heap.end(),
                                      [&drop](const HeapEntry& entry) { return !drop(entry.timer); });
  if (removed == slot->heap.end()) return;
  gauge->DecrementBy(static_cast<int64_t>(slot->heap.end() - removed));
  for (auto it = removed; it != slot->heap.end(); ++it) dropped->push_back(std::move(it->timer));
  slot->heap.erase(removed, slot->heap.end());
  std::make_heap(slot->heap.begin(), slot->heap.end(), DueLater);
}

}  // namespace

// The state of a wheel, shared by the wheel and the dispatch tasks it hands to executors.
class TimerWheelExecutor::Core : public timer_internal::TimerEntries {
 public:
  explicit Core(int64_t wheel_time_s) : wheel_time_s_(wheel_time_s) {}
  // Looks in the slots a timer due at `due_ms` can wait in: its second (or the current one, where
  // an overdue timer goes), its minute and its hour.
  void Remove(const RegisteredTimer* timer, int64_t due_ms) override;

  int64_t wheel_time_s() const { return wheel_time_s_.load(); }

  bool AddTimer(const std::shared_ptr<RegisteredTimer>& timer);
  std::shared_ptr<RegisteredTimer> PopDueTimer();
  void Tick();
  int64_t CheckDrift();
  bool CurrentSecondIsEmpty();
  void ExecuteTimer(const std::weak_ptr<RegisteredTimer>& weak_timer, int64_t dispatch_ns);
  int64_t CountTimers();
  std::vector<std::pair<std::string, int64_t>> GetTimers();
  // Signals the run loop, under the run lock.
  void WakeRunLoop() EXCLUDES(run_mutex_);

  // The run loop holds the run lock for each pass and sleeps on the run signal.
  Mutex run_mutex_;
  ConditionVariable run_signal_;
  bool stop_ GUARDED_BY(run_mutex_) = false;

 private:
  // Places `timer` into a list slot unless the wheel moved on from `wheel_s`.
  bool PlaceInList(ListSlot* slot, int64_t wheel_s, const std::shared_ptr<RegisteredTimer>& timer);
  // Takes every timer out of `slot` and places it again; returns how many there were.
  int64_t CascadeSlot(ListSlot* slot);
  // Lets go of every abandoned timer (cancelled, with no owner left) in the slots. Such a timer
  // would otherwise stay until its slot comes round, up to a day: an owner that replaces a timer
  // due far ahead again and again would pile them up.
  void Sweep();
  // Ends the dispatch of `timer` and places it again when it is scheduled.
  bool ReAdd(const std::shared_ptr<RegisteredTimer>& timer);

  std::array<ListSlot, 24> hours_;
  std::array<ListSlot, 60> minutes_;
  std::array<HeapSlot, 60> seconds_;
  Mutex in_flight_mutex_;
  // Timers handed to an executor whose dispatch has not ended; a timer scheduled twice may be in
  // flight twice.
  std::unordered_multimap<RegisteredTimer*, TimerReference> in_flight_
      GUARDED_BY(in_flight_mutex_);
  std::atomic<int64_t> wheel_time_s_;
};

bool TimerWheelExecutor::Core::PlaceInList(ListSlot* slot, int64_t wheel_s,
                                           const std::shared_ptr<RegisteredTimer>& timer) {
  MutexLock lock(&slot->mutex);
  if (wheel_time_s_.load() != wheel_s) {
    return false;
  }
  slot->timers.emplace_back(timer);
  return true;
}

bool TimerWheelExecutor::Core::AddTimer(const std::shared_ptr<RegisteredTimer>& timer) {
  const int64_t due_ms = timer->GetDueTimeMs();
  if (due_ms == 0) {
    return false;
  }
  WheelMetrics& metrics = Metrics();
  while (true) {
    const int64_t wheel_s = wheel_time_s_.load();
    const int64_t ahead_s = due_ms / kMsPerSecond - wheel_s;
    if (ahead_s > 3599) {
      if (!PlaceInList(&hours_[(due_ms / kMsPerHour) % 24], wheel_s, timer)) {
        continue;
      }
      metrics.hours.IncrementBy(1);
      return false;
    }
    if (ahead_s > 59) {
      if (!PlaceInList(&minutes_[(due_ms / kMsPerMinute) % 60], wheel_s, timer)) {
        continue;
      }
      metrics.minutes.IncrementBy(1);
      return false;
    }
    if (ahead_s < 0) {
      LOG(WARNING) << "Timer " << timer->name() << " already overdue. Scheduling now";
    }
    HeapSlot& slot = seconds_[(ahead_s < 0 ? wheel_s : due_ms / kMsPerSecond) % 60];
    {
      MutexLock lock(&slot.mutex);
      if (wheel_time_s_.load() != wheel_s) {
        continue;
      }
      slot.heap.push_back(HeapEntry{due_ms, TimerReference(timer)});
      std::push_heap(slot.heap.begin(), slot.heap.end(), DueLater);
    }
    metrics.seconds.IncrementBy(1);
    return ahead_s <= 0;
  }
}

std::shared_ptr<RegisteredTimer> TimerWheelExecutor::Core::PopDueTimer() {
  // Unscheduled timers are released outside the slot lock: the last reference may destroy them.
  std::vector<TimerReference> dropped;
  HeapSlot& slot = seconds_[wheel_time_s_.load() % 60];
  MutexLock lock(&slot.mutex);
  while (!slot.heap.empty()) {
    Metrics().seconds.DecrementBy(1);
    std::pop_heap(slot.heap.begin(), slot.heap.end(), DueLater);
    TimerReference timer = std::move(slot.heap.back().timer);
    slot.heap.pop_back();
    if (timer.get()->GetDueTimeMs() != 0) {
      std::shared_ptr<RegisteredTimer> result = timer.shared();
      MutexLock in_flight_lock(&in_flight_mutex_);
      in_flight_.emplace(result.get(), std::move(timer));
      return result;
    }
    dropped.push_back(std::move(timer));
  }
  return nullptr;
}

void TimerWheelExecutor::Core::Tick() {
  const int64_t previous_s = wheel_time_s_.fetch_add(1);
  const int64_t wheel_s = previous_s + 1;

  // Timers placed into the second just left after the run loop found it empty: now overdue.
  std::vector<HeapEntry> left_behind;
  {
    HeapSlot& slot = seconds_[previous_s % 60];
    MutexLock lock(&slot.mutex);
    left_behind.swap(slot.heap);
  }
  Metrics().seconds.DecrementBy(static_cast<int64_t>(left_behind.size()));
  std::sort(left_behind.begin(), left_behind.end(),
            [](const HeapEntry& a, const HeapEntry& b) { return a.due_ms < b.due_ms; });
  for (const HeapEntry& entry : left_behind) {
    AddTimer(entry.timer.shared());
  }

  if (wheel_s % kSweepPeriodS == 0) {
    Sweep();
  }
  if (wheel_s % 60 == 0) {
    Metrics().minutes.DecrementBy(CascadeSlot(&minutes_[(wheel_s / 60) % 60]));
    if ((wheel_s / 60) % 60 == 0) {
      Metrics().hours.DecrementBy(CascadeSlot(&hours_[(wheel_s / 3600) % 24]));
    }
  }
}

int64_t TimerWheelExecutor::Core::CascadeSlot(ListSlot* slot) {
  std::list<TimerReference> taken;
  {
    MutexLock lock(&slot->mutex);
    taken.splice(taken.end(), slot->timers);
  }
  for (const TimerReference& timer : taken) {
    AddTimer(timer.shared());
  }
  return static_cast<int64_t>(taken.size());
}

void TimerWheelExecutor::Core::Sweep() {
  // Released outside the slot locks: the last reference destroys the timer.
  std::list<TimerReference> dropped;
  std::vector<TimerReference> dropped_entries;
  const auto abandoned = [](const TimerReference& timer) { return timer.IsAbandoned(); };
  WheelMetrics& metrics = Metrics();
  for (ListSlot& slot : minutes_) DropFromList(&slot, &metrics.minutes, abandoned, &dropped);
  for (ListSlot& slot : hours_) DropFromList(&slot, &metrics.hours, abandoned, &dropped);
  for (HeapSlot& slot : seconds_) {
    DropFromHeap(&slot, &metrics.seconds, abandoned, &dropped_entries);
  }
}

void TimerWheelExecutor::Core::Remove(const RegisteredTimer* timer, int64_t due_ms) {
  // Released outside the slot locks (the caller still holds the timer).
  std::list<TimerReference> dropped;
  std::vector<TimerReference> dropped_entries;
  const auto of_timer = [timer](const TimerReference& entry) { return entry.get() == timer; };
  WheelMetrics& metrics = Metrics();
  const int64_t due_slot = (due_ms / kMsPerSecond) % 60;
  const int64_t current_slot = wheel_time_s_.load() % 60;
  DropFromHeap(&seconds_[due_slot], &metrics.seconds, of_timer, &dropped_entries);
  if (current_slot != due_slot) {
    DropFromHeap(&seconds_[current_slot], &metrics.seconds, of_timer, &dropped_entries);
  }
  DropFromList(&minutes_[(due_ms / kMsPerMinute) % 60], &metrics.minutes, of_timer, &dropped);
  DropFromList(&hours_[(due_ms / kMsPerHour) % 24], &metrics.hours, of_timer, &dropped);
}

int64_t TimerWheelExecutor::Core::CheckDrift() {
  const int64_t drift = wheel_time_s_.load() - GetClock()->GetSteadyCoarseTimeS();
  Metrics().drift.Set(std::abs(drift));
  if (std::abs(drift) > 1 && g_drift_checks.fetch_add(1) % 100 == 0) {
    LOG(WARNING) << "Drift of timer wheel is " << drift << " s";
  }
  return drift;
}

bool TimerWheelExecutor::Core::CurrentSecondIsEmpty() {
  HeapSlot& slot = seconds_[wheel_time_s_.load() % 60];
  MutexLock lock(&slot.mutex);
  return slot.heap.empty();
}

void TimerWheelExecutor::Core::ExecuteTimer(const std::weak_ptr<RegisteredTimer>& weak_timer,
                                            int64_t dispatch_ns) {
  // The in-flight entry keeps the timer alive until ReAdd below.
  std::shared_ptr<RegisteredTimer> timer = weak_timer.lock();
  if (!timer) {
    return;
  }
  if (TimerReference::HasOwner(timer) || timer->GetDueTimeMs() == 0) {
    Metrics().in_flight.Increment();
    timer->Execute(dispatch_ns);
    if (ReAdd(timer)) {
      WakeRunLoop();
    }
    Metrics().in_flight.DecrementBy(1);
    return;
  }
  LOG(ERROR) << "Timer " << timer->name()
             << " is about to execute but the original owner seems to have dropped it. Not "
                "executing it. References: "
             << timer.use_count() - 1;
  timer->Cancel();
  ReAdd(timer);
}

bool TimerWheelExecutor::Core::ReAdd(const std::shared_ptr<RegisteredTimer>& timer) {
  std::vector<TimerReference> ended;
  {
    MutexLock lock(&in_flight_mutex_);
    auto [begin, end] = in_flight_.equal_range(timer.get());
    for (auto it = begin; it != end; ++it) {
      ended.push_back(std::move(it->second));
    }
    in_flight_.erase(begin, end);
  }
  return AddTimer(timer);
}

void TimerWheelExecutor::Core::WakeRunLoop() {
  MutexLock lock(&run_mutex_);
  run_signal_.NotifyAll();
}

int64_t TimerWheelExecutor::Core::CountTimers() {
  int64_t count = 0;
  for (ListSlot& slot : hours_) {
    MutexLock lock(&slot.mutex);
    count += static_cast<int64_t>(slot.timers.size());
  }
  for (ListSlot& slot : minutes_) {
    MutexLock lock(&slot.mutex);
    count += static_cast<int64_t>(slot.timers.size());
  }
  for (HeapSlot& slot : seconds_) {
    MutexLock lock(&slot.mutex);
    count += static_cast<int64_t>(slot.heap.size());
  }
  return count;
}

std::vector<std::pair<std::string, int64_t>> TimerWheelExecutor::Core::GetTimers() {
  std::vector<std::pair<std::string, int64_t>> timers;
  if (TryLockPatiently(&in_flight_mutex_)) {
    AdoptedMutexLock lock(&in_flight_mutex_);
    for (const auto& [timer, reference] : in_flight_) {
      timers.emplace_back(timer->name(), 0);
    }
  } else {
    timers.emplace_back("Cannot acquire lock for running timers", 0);
  }
  auto read_level = [&timers](auto& level) {
    for (ListSlot& slot : level) {
      if (!TryLockPatiently(&slot.mutex)) {
        timers.emplace_back("Cannot acquire lock for timer wheel", 0);
        continue;
      }
      AdoptedMutexLock lock(&slot.mutex);
      for (const TimerReference& timer : slot.timers) {
        timers.emplace_back(timer.get()->name(), timer.get()->GetDueTimeMs());
      }
    }
  };
  read_level(minutes_);
  read_level(hours_);
  return timers;
}

TimerWheelExecutor::TimerWheelExecutor() : TimerWheelExecutor("") {}

TimerWheelExecutor::TimerWheelExecutor(const std::string& prefix)
    : core_(std::make_shared<Core>(GetClock()->GetSteadyCoarseTimeS())), prefix_(prefix) {
  MakePoolsUnmutexed();
  TimerStatusPage::GetInstance();
}

void TimerWheelExecutor::MakePoolsUnmutexed() {
  nbtimer_pool_ = std::make_unique<ThreadPoolExecutor>(prefix_ + "nbtimer", nbtimerThreads.Get(),
                                                       kPoolTaskTimeoutMs);
  timer_pool_ = std::make_unique<ThreadPoolExecutor>(prefix_ + "timer", timerThreads.Get(),
                                                     kPoolTaskTimeoutMs);
}

TimerWheelExecutor::~TimerWheelExecutor() {
  Stop();
  nbtimer_pool_.reset();
  timer_pool_.reset();
}

void TimerWheelExecutor::Start() {
  const GateScope start_stop(&start_stop_, kNoDeadline, StartStopText);
  if (timer_pool_ == nullptr) MakePoolsUnmutexed();
  MutexLock run_lock(&core_->run_mutex_);
  core_->stop_ = false;
  if (loop_count_.GetReferences() == 0) {
    loop_count_.Increase();
    timer_pool_->Add("TimerWheelExecutor", [this] { Run(); }, -1);
  }
}

void TimerWheelExecutor::Stop() {
  const GateScope start_stop(&start_stop_, kNoDeadline, StartStopText);
  {
    MutexLock run_lock(&core_->run_mutex_);
    core_->stop_ = true;
    core_->run_signal_.NotifyAll();
  }
  loop_count_.WaitForNoReferences();
}

void TimerWheelExecutor::StopAndEndThreads() {
  Stop();
  std::unique_ptr<ThreadPoolExecutor> nbtimer_pool;
  std::unique_ptr<ThreadPoolExecutor> timer_pool;
  {
    const GateScope start_stop(&start_stop_, kNoDeadline, StartStopText);
    if (loop_count_.GetReferences() != 0) return;  // started again meanwhile
    nbtimer_pool = std::move(nbtimer_pool_);
    timer_pool = std::move(timer_pool_);
  }
  // Outside the lock: a callback that still runs may schedule a timer. The destructors run the
  // queued callbacks and join the workers.
  nbtimer_pool.reset();
  timer_pool.reset();
}

void TimerWheelExecutor::Run() {
  Core& core = *core_;
  while (true) {
    MutexLock lock(&core.run_mutex_);
    if (core.stop_) {
      lock.unlock();
      loop_count_.Decrease();
      return;
    }
    std::shared_ptr<RegisteredTimer> timer = core.PopDueTimer();
    if (timer) {
      Dispatch(std::move(timer));
      continue;
    }
    const int64_t drift = core.CheckDrift();
    if (drift < 0) {
      core.Tick();  // behind the clock: catch up one second per pass
      continue;
    }
    // Sleeps to the clock's next second at most, also while the wheel is ahead of the clock, and
    // reads the clock again: a wheel ahead waits for the clock a second at a time, and a clock
    // that was replaced (a test's fake clock, set back by hours, and then the real one again) is
    // followed within a second instead of after the whole gap.
    const int64_t wait_ms = kMsPerSecond - GetClock()->GetSteadyCoarseTimeMs() % kMsPerSecond;
    if (core.run_signal_.WaitForMilliseconds(&lock, wait_ms)) {
      continue;
    }
    if (drift == 0 && core.CurrentSecondIsEmpty()) {
      core.Tick();
    }
  }
}

void TimerWheelExecutor::Dispatch(std::shared_ptr<RegisteredTimer> timer) {
  Executor* executor = timer->executor();
  if (executor == nullptr) executor = RunLoopPool(timer->non_blocking());
  const int64_t dispatch_ns = GetClock()->GetSteadyTimeNs();
  // The task holds the timer weakly: its in-flight entry keeps it, and only the owner's and the
  // wheel's own references decide whether the owner still wants it to run.
  std::weak_ptr<RegisteredTimer> weak_timer = timer;
  const char* name = timer->name();
  timer.reset();
  executor->Add(
      name,
      [core = core_, weak_timer, dispatch_ns] { core->ExecuteTimer(weak_timer, dispatch_ns); }, 0);
}

ThreadPoolExecutor* TimerWheelExecutor::RunLoopPool(bool non_blocking) const {
  return non_blocking ? nbtimer_pool_.get() : timer_pool_.get();
}

void TimerWheelExecutor::Schedule(const std::shared_ptr<RegisteredTimer>& timer,
                                  int64_t call_after_ms) {
  CHECK(call_after_ms < kSecondsInDay * kSecondsInMilliseconds);
  TraceScope trace("TimerExecutor::Schedule::begin", "TimerExecutor::Schedule::end");
  timer->SetService(core_);
  timer->RescheduleLocked(call_after_ms);
  if (core_->AddTimer(timer)) {
    core_->WakeRunLoop();
  }
}

std::vector<std::pair<std::string, int64_t>> TimerWheelExecutor::GetTimers() {
  return core_->GetTimers();
}

int64_t TimerWheelExecutor::CountTimers() {
  return core_->CountTimers();
}

bool TimerWheelExecutor::AddTimer(const std::shared_ptr<RegisteredTimer>& timer) {
  return core_->AddTimer(timer);
}

std::shared_ptr<RegisteredTimer> TimerWheelExecutor::PopDueTimer() {
  return core_->PopDueTimer();
}

void TimerWheelExecutor::Tick() {
  core_->Tick();
}

int64_t TimerWheelExecutor::CheckDrift() {
  return core_->CheckDrift();
}

int64_t TimerWheelExecutor::GetWheelTimeS() const {
  return core_->wheel_time_s();
}

TimerExecutor* GetDefaultTimer() {
  static TimerWheelExecutor* const default_wheel = [] {
    static TimerWheelExecutor wheel;
    g_default_wheel.store(&wheel);
    return &wheel;
  }();
  if (g_default_timer.load() == nullptr) {
    TimerExecutor* expected = nullptr;
    if (g_default_timer.compare_exchange_strong(expected, default_wheel)) {
      default_wheel->Start();
    }
  }
  return g_default_timer.load();
}

TimerExecutor* GetDefaultTimerIfSet() {
  return g_default_timer.load();
}

void ShutdownDefaultTimer() {
  TimerWheelExecutor* wheel = g_default_wheel.load();
  if (wheel == nullptr) return;
  // Installed until its threads are gone, so that a callback that still runs finds it.
  wheel->StopAndEndThreads();
  TimerExecutor* expected = wheel;
  g_default_timer.compare_exchange_strong(expected, nullptr);
}

void SetDefaultTimer(TimerExecutor* timer) {
  if (timer != nullptr) {
    timer->Start();
  }
  TimerExecutor* previous = g_default_timer.exchange(timer);
  if (previous != nullptr) {
    previous->Stop();
  }
}

ScopedDefaultTimer::ScopedDefaultTimer(TimerExecutor* timer)
    : timer_executor_(timer), previous_(g_default_timer.load()) {
  if (timer != nullptr) {
    timer->Start();
  }
  TimerExecutor* replaced = g_default_timer.exchange(timer);
  if (replaced != nullptr) {
    replaced->Stop();
  }
}

ScopedDefaultTimer::~ScopedDefaultTimer() {
  CHECK(GetDefaultTimer() == timer_executor_) << "Default timer changed unexpectedly";
  if (previous_ != nullptr) {
    previous_->Start();
  }
  TimerExecutor* replaced = g_default_timer.exchange(previous_);
  if (replaced != nullptr) {
    replaced->Stop();
  }
}

}  // namespace norvane
