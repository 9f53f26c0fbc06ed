// UtilizationMonitor: the share of time something (a worker thread, a connection) was busy.
//
// The owner marks busy periods, which may overlap: the time during which at least one busy scope
// is open counts as busy. Now and then the owner calls Refresh, which takes the busy share of the
// time since the previous refresh and folds it into a smoothed value, four fifths new and one
// fifth old. The value is in units of 1/1024: 0 is idle, 1024 always busy. Times are read from
// the process clock's monotonic time.
//
// Usage:
//   UtilizationMonitor monitor;
//   { UtilizationMonitor::ScopedBusy busy(&monitor); ... work ... }
//   monitor.Refresh();  // periodically
//   monitor.GetUtilization();
//
// Thread-safety: BeginBusy, EndBusy, the ScopedBusy holders and the getters may run on any thread
// at once (atomics only). Refresh runs on one thread at a time.

#ifndef NORVANE_METRICS_UTILIZATION_MONITOR_H_
#define NORVANE_METRICS_UTILIZATION_MONITOR_H_

#include <atomic>
#include <cstdint>

namespace norvane {

class UtilizationMonitor {
 public:
  // Holds one open busy scope of a monitor; movable, so that an asynchronous operation can take
  // the scope over and end it when it completes.
  class ScopedBusy {
   public:
    ScopedBusy() = default;
    // Opens a busy scope of `monitor`.
    explicit ScopedBusy(UtilizationMonitor* monitor);
    ScopedBusy(ScopedBusy&& other) noexcept;
    ScopedBusy& operator=(ScopedBusy&& other) noexcept;
    // Closes the held scope.
    ~ScopedBusy();
    ScopedBusy(const ScopedBusy&) = delete;
    ScopedBusy& operator=(const ScopedBusy&) = delete;

    // Lets go of the held scope without closing it; another holder adopts it.
    void Release() { monitor_ = nullptr; }
    // Takes over a scope of `monitor` that is open already (closing a scope held before).
    void Adopt(UtilizationMonitor* monitor);

   private:
    UtilizationMonitor* monitor_ = nullptr;
  };

  UtilizationMonitor() = default;
  UtilizationMonitor(const UtilizationMonitor&) = delete;
  UtilizationMonitor& operator=(const UtilizationMonitor&) = delete;

  // Opens and closes one busy scope. REQUIRES: every EndBusy pairs with an earlier BeginBusy;
  // an unpaired EndBusy is ignored.
  void BeginBusy();
  void EndBusy();
  // Folds the busy share since the previous refresh into the smoothed value. A refresh at the
  // same clock reading as the previous one is logged and ignored.
  void Refresh();

  // The smoothed busy share, 0 to 1024.
  int64_t GetUtilization() const { return utilization_.load(); }
  // The smoothed busy share, 0.0 to 1.0.
  double GetUtilizationRatio() const;

  // log2 of the scale 1024: shifting a sum of values right by it gives whole units.
  static constexpr int ScaleShift() { return 10; }

 private:
  bool IsBusy() const { return busy_end_ns_.load() < busy_start_ns_.load(); }

  std::atomic<int32_t> active_{0};
  std::atomic<int64_t> busy_total_ns_{0};
  std::atomic<int64_t> busy_start_ns_{0};
  std::atomic<int64_t> busy_end_ns_{0};
  int64_t busy_total_at_refresh_ns_ = 0;
  int64_t last_refresh_ns_ = 0;
  std::atomic<int64_t> utilization_{0};
};

}  // namespace norvane

#endif  // NORVANE_METRICS_UTILIZATION_MONITOR_H_
