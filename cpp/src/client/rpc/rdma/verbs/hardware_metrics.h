// HardwareMetrics: publishes the counters that the InfiniBand/RoCE drivers keep in sysfs as
// counter metrics of the process. At construction it discovers every counter file of every port
// of every RDMA device ("<root>/<device>/ports/<port>/counters/<file>" and
// ".../hw_counters/<file>") and from then on adds the growth of each file's value to its metric
// every 15 seconds, on the process's default timer.
//
// Metric names: "/rdma/<device>/port_<port>/counters/<file>" and
// "/rdma/device_<device>/port_<port>/hw_counters/<file>". A "-" in a name, which the metric
// registry refuses, becomes "_" (with a Warning); a name that is then taken is skipped.
//
// Thread-safety: constructed and destroyed on one thread; the counters are fixed after
// construction and only the timer callback touches their last values. The destructor waits for a
// running update.

#ifndef NORVANE_RPC_RDMA_VERBS_HARDWARE_METRICS_H_
#define NORVANE_RPC_RDMA_VERBS_HARDWARE_METRICS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvane {

class CounterMetric;
class RegisteredTimer;

class HardwareMetrics {
 public:
  static constexpr int64_t kUpdatePeriodMs = 15000;

  // Discovers the counters under InfiniBandSysfsRoot() (client/rpc/rdma/verbs/gid.h) on the calling
  // thread and schedules the first update, or warns "No RDMA hardware metrics found".
  HardwareMetrics();
  // Cancels the timer and unregisters every metric.
  ~HardwareMetrics();
  HardwareMetrics(const HardwareMetrics&) = delete;
  HardwareMetrics& operator=(const HardwareMetrics&) = delete;

  // The timer callback: adds each file's growth since the last reading to its metric (a
  // decrease lowers it) and re-arms the timer. A file that cannot be read as a number keeps its
  // last value, with a Warning.
  void UpdateMetrics();

  // The names of the discovered metrics, in discovery order.
  std::vector<std::string> GetMetricNames() const;
  // The current value of the metric called `name`; nullopt when there is none.
  std::optional<int64_t> GetMetricValue(const std::string& name) const;

  // Calls `callback` with every entry of `path` but "." and "..", in directory order. A
  // directory that cannot be opened is logged at Warning and skipped.
  static void ForEachDirectoryEntry(const std::string& path,
                                    const std::function<void(const std::string&)>& callback);
  // One signed decimal number read from the text file at `path`; nullopt when the file cannot be
  // opened or does not start with a number.
  static std::optional<int64_t> ReadCounterFile(const std::string& path);

 private:
  struct HardwareCounter;

  void DiscoverMellanoxMetrics();
  void AddCounter(const std::string& path, const std::string& metric_name);

  std::vector<std::unique_ptr<HardwareCounter>> counters_;
  std::shared_ptr<RegisteredTimer> timer_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_HARDWARE_METRICS_H_
