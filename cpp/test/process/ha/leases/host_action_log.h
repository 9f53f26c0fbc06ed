// The host actions of a lease holder (grace calls, activations, deactivations, announcements),
// recorded instead of run: WithRecordedHostActions<Holder> replaces the four hooks of
// VirtualIpHostActions with entries in a HostActionLog, whose answers the test sets.
//
// Thread safety: the log is internally synchronised; actions arrive on executor, RPC callback and
// timer threads.

#ifndef NORVANE_TEST_HA_LEASES_HOST_ACTION_LOG_H_
#define NORVANE_TEST_HA_LEASES_HOST_ACTION_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvane::testing {

class HostActionLog {
 public:
  // Entries read "grace <event>:<ip>", "activate <ip>/<prefix> <interface> <lease ms>",
  // "deactivate <ip>/<prefix> <interface>" and "announce <ip> <interface>".
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(entries_);
    return taken;
  }
  // Waits until `count` entries are there; false after 10 s.
  bool WaitForEntries(size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return entries_.size() >= count; });
  }

  // Activations and deactivations of these addresses fail.
  void FailActivation(const std::string& ip) { Set(&failing_activations_, ip); }
  void FailDeactivation(const std::string& ip) { Set(&failing_deactivations_, ip); }
  void Heal() {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_activations_.clear();
    failing_deactivations_.clear();
  }

  bool Record(std::string entry, const std::string& ip, bool activation, bool deactivation) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
    if (activation) return failing_activations_.count(ip) == 0;
    if (deactivation) return failing_deactivations_.count(ip) == 0;
    return true;
  }

 private:
  void Set(std::set<std::string>* set, const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    set->insert(ip);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::set<std::string> failing_activations_;
  std::set<std::string> failing_deactivations_;
};

template <typename Holder>
class WithRecordedHostActions : public Holder {
 public:
  template <typename... Args>
  explicit WithRecordedHostActions(HostActionLog* log, Args&&... args)
      : Holder(std::forward<Args>(args)...), log_(log) {}

 protected:
  bool CallGrace(const std::string& ip, int32_t event) override {
    return log_->Record("grace " + std::to_string(event) + ":" + ip, ip, false, false);
  }
  bool ActivateIp(const std::string& ip, uint32_t prefix_length, const std::string& interface,
                  int64_t lease_period_ms) override {
    return log_->Record("activate " + ip + "/" + std::to_string(prefix_length) + " " + interface +
                            " " + std::to_string(lease_period_ms),
                        ip, true, false);
  }
  bool DeactivateIp(const std::string& ip, uint32_t prefix_length,
                    const std::string& interface) override {
    return log_->Record("deactivate " + ip + "/" + std::to_string(prefix_length) + " " + interface,
                        ip, false, true);
  }
  bool AnnounceIp(const std::string& ip, const std::string& interface) override {
    return log_->Record("announce " + ip + " " + interface, ip, false, false);
  }

 private:
  HostActionLog* const log_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_HA_LEASES_HOST_ACTION_LOG_H_
