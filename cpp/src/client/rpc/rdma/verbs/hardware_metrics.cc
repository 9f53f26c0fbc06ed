/*
 * Walks the sysfs tree device by device and port by port, building one counter object per file
 * found, and then lets a periodic timer turn readings into metric increments. Discovery takes a
 * first reading of each file as its baseline, so a metric shows growth since construction, not the
 * driver's running total. The timer callback and the getters walk the same counter list, which is
 * why discovery finishes before the timer is scheduled and the timer is cancelled before the list
 * is cleared.
 */
#include "client/rpc/rdma/verbs/hardware_metrics.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>

#include "client/base/process.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/rpc/rdma/verbs/gid.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {

struct HardwareMetrics::HardwareCounter {
  HardwareCounter(std::string path, const std::string& name)
      : path_(std::move(path)), metric_(name, "Metric from RDMA device driver") {}

  std::string path_;
  CounterMetric metric_;
  // The reading already accounted for in metric_; the next update adds only the difference from
  // it.
  int64_t last_value_ = 0;
};

HardwareMetrics::HardwareMetrics()
    : timer_(std::make_shared<RegisteredTimer>("rdma_hardware_metrics_update",
                                               [this] { UpdateMetrics(); })) {
  DiscoverMellanoxMetrics();
  // With no counters the timer is never armed, so UpdateMetrics() does not run on its own.
  if (!counters_.empty()) {
    GetDefaultTimer()->ScheduleWithDefaultJitter(timer_, kUpdatePeriodMs);
  } else {
    LOG(WARNING) << "No RDMA hardware metrics found";
  }
}

HardwareMetrics::~HardwareMetrics() {
  // The callback captures this and iterates counters_, so it has to be stopped before the counters
  // go away.
  timer_->Cancel();
  timer_.reset();
  counters_.clear();
}

void HardwareMetrics::ForEachDirectoryEntry(
    const std::string& path, const std::function<void(const std::string&)>& callback) {
  DIR* const dir = opendir(path.c_str());
  if (dir == nullptr) {
    LOG(WARNING) << "Failed to open " << path
                 << ". RDMA hardware metrics will not be supported: " << ErrnoToString(errno);
    return;
  }
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared on every pass because the callback may have left a value in it.
    errno = 0;
    const dirent* const entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        LOG(WARNING) << "Failed read /sys/devices: " << ErrnoToString(errno);
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    callback(name);
  }
  closedir(dir);
}

std::optional<int64_t> HardwareMetrics::ReadCounterFile(const std::string& path) {
  std::ifstream file(path);
  int64_t value = 0;
  // Extraction also fails for a number outside the int64_t range, which therefore gives nullopt
  // too.
  if (!file || !(file >> value)) {
    return std::nullopt;
  }
  return value;
}

void HardwareMetrics::DiscoverMellanoxMetrics() {
  const std::string root = InfinibandSysfsRoot();
  ForEachDirectoryEntry(root, [&](const std::string& device) {
    const std::string ports = root + "/" + device + "/ports";
    ForEachDirectoryEntry(ports, [&](const std::string& port) {
      const std::string port_dir = ports + "/" + port;
      ForEachDirectoryEntry(port_dir + "/counters", [&](const std::string& file) {
        AddCounter(port_dir + "/counters/" + file,
                   "/rdma/" + device + "/port_" + port + "/counters/" + file);
      });
      ForEachDirectoryEntry(port_dir + "/hw_counters", [&](const std::string& file) {
        AddCounter(port_dir + "/hw_counters/" + file,
                   "/rdma/device_" + device + "/port_" + port + "/hw_counters/" + file);
      });
    });
  });
}

void HardwareMetrics::AddCounter(const std::string& path, const std::string& metric_name) {
  std::string name = metric_name;
  if (name.find('-') != std::string::npos) {
    std::replace(name.begin(), name.end(), '-', '_');
    LOG(WARNING) << "RDMA hardware metric " << metric_name << " is published as " << name;
  }
  // Compares the name after replacement: ports of devices "a-0" and "a_0" both map to "a_0", and
  // the one listed first keeps it. The check comes before the HardwareCounter is built, since
  // building it creates the metric.
  for (const auto& counter : counters_) {
    if (counter->metric_.name() == name) {
      LOG(WARNING) << "Skipping RDMA hardware metric " << path << ": the name " << name
                   << " is taken";
      return;
    }
  }
  auto counter = std::make_unique<HardwareCounter>(path, name);
  // Sets the baseline: a file at 5000 now and 5200 at the first update adds 200. If this read
  // fails the baseline stays 0, and the first successful update adds the whole 5200.
  const std::optional<int64_t> value = ReadCounterFile(path);
  if (value.has_value()) {
    counter->last_value_ = *value;
  } else {
    LOG(WARNING) << "Could not read RDMA hardware counter " << path << ", counting from 0";
  }
  counters_.push_back(std::move(counter));
}

void HardwareMetrics::UpdateMetrics() {
  for (const auto& counter : counters_) {
    // Caught per counter, so that one failure neither skips the remaining counters nor prevents
    // the re-arming below.
    try {
      const std::optional<int64_t> value = ReadCounterFile(counter->path_);
      if (!value.has_value()) {
        LOG(WARNING) << "Failed to update RDMA hardware metric " << counter->metric_.name()
                     << ": could not read a number from " << counter->path_;
        continue;
      }
      counter->metric_.IncrementBy(*value - counter->last_value_);
      // Stored only after the increment succeeded. If IncrementBy() throws, the old baseline stays
      // and the next update computes its difference from there.
      counter->last_value_ = *value;
    } catch (const std::exception& error) {
      LOG(WARNING) << "Failed to update RDMA hardware metric " << counter->metric_.name() << ": "
                   << error.what();
    }
  }
  timer_->Reschedule(kUpdatePeriodMs);
}

std::vector<std::string> HardwareMetrics::GetMetricNames() const {
  std::vector<std::string> names;
  for (const auto& counter : counters_) names.push_back(counter->metric_.name());
  return names;
}

std::optional<int64_t> HardwareMetrics::GetMetricValue(const std::string& name) const {
  for (const auto& counter : counters_) {
    if (counter->metric_.name() == name) return counter->metric_.Get();
  }
  return std::nullopt;
}

}  // namespace norvane
