#include "testing/soak/fault_schedule.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace norvane::testing::soak {
namespace {

// The metadata double's capability lifetime is 600 s: a step of the cluster's clock past it
// expires every capability the gateway holds.
constexpr int64_t kCapabilityExpiryStepMs = 660000;

// The spaced schedule's limits. Capability expiries closer than this follow each other before
// the gateway's renewals after the first are through.
constexpr int64_t kCapabilityExpirySpacingMs = 120000;
// Failed answers (errors, reset connections) on one call within kFailureWindowMs add up, since
// the cluster queues the scripts on a call: at most this many.
constexpr int kMaxFailuresInARow = 3;
constexpr int64_t kFailureWindowMs = 120000;

// The dense schedule's scripts of failed answers on one call: up to this many at once.
constexpr int kMaxFailuresAtOnce = 5;

// (interface, procedure, name) of the calls that faults are scripted on.
struct Target {
  const char* node;  // "metadata" or "storage"
  uint32_t interface_id;
  uint32_t proc_id;
  const char* name;
};

const Target kTargets[] = {
    {"metadata", 22001, 2, "getAttr"},       {"metadata", 22001, 17, "lookupEntry"},
    {"metadata", 22001, 10, "createOrOpen"}, {"metadata", 22001, 11, "readdir"},
    {"metadata", 22001, 8, "rename"},        {"metadata", 22001, 5, "unlink"},
    {"metadata", 22001, 1, "setAttr"},       {"metadata", 22001, 13, "setXattr"},
    {"metadata", 20001, 22, "update_file_size"}, {"metadata", 20001, 3, "ftruncate"},
    {"metadata", 20001, 27, "renew_credentials"}, {"storage", 30004, 1, "read"},
    {"storage", 30004, 2, "write"},          {"storage", 30004, 3, "truncate"},
    {"storage", 30004, 5, "getFileSize"},    {"storage", 30004, 6, "setLock"},
    {"storage", 30004, 8, "unlock"},         {"storage", 30004, 10, "syncFile"},
};

}  // namespace

int64_t QuietMs(int64_t duration_ms) {
  return std::clamp<int64_t>(duration_ms / 6, 20000, 120000);
}

std::vector<Fault> MakeSchedule(uint64_t seed, int64_t duration_ms, FaultSpacing spacing) {
  const bool spaced = spacing == FaultSpacing::kSpaced;
  std::mt19937_64 random(seed ^ 0x5eedfa17ULL);
  std::vector<Fault> schedule;
  const int64_t quiet_from_ms = duration_ms - QuietMs(duration_ms);
  int64_t clock_offset_ms = 0;
  int64_t last_expiry_ms = -kCapabilityExpirySpacingMs;
  // Per call, the failures scripted on it and when.
  std::map<std::string, std::vector<std::pair<int64_t, int>>> failures_by_call;
  for (int64_t at = 3000 + static_cast<int64_t>(random() % 2000); at < quiet_from_ms;
       at += 1500 + static_cast<int64_t>(random() % 3500)) {
    const int pick = static_cast<int>(random() % 100);
    Fault fault;
    fault.at_ms = at;
    const Target& target = kTargets[random() % (sizeof(kTargets) / sizeof(kTargets[0]))];
    const std::string node =
        std::string(target.node) + ":" +
        (std::string(target.node) == "metadata" ? kVolumes[random() % kVolumeCount]
                                                : std::to_string(1 + random() % kDeviceCount));
    const std::string call = node + " " + std::to_string(target.interface_id) + " " +
                             std::to_string(target.proc_id);
    const uint64_t count_draw = random();
    // A step that may not be the expiry or failure it drew delays its call instead.
    const auto delay_call = [&]() {
      fault.kind = "delay";
      fault.command = "delay " + call + " " + std::to_string(50 + random() % 1950) + " " +
                      std::to_string(1 + count_draw % 5);
    };
    if (pick < 12) {
      fault.kind = "restart-metadata";
      fault.command = std::string("restart-metadata ") + kVolumes[random() % kVolumeCount];
    } else if (pick < 26) {
      fault.kind = "restart-storage";
      fault.command = "restart-storage " + std::to_string(1 + random() % kDeviceCount);
    } else if (pick < 50) {
      delay_call();
    } else if (pick < 92) {
      static const char* const kErrors[] = {"INTERNAL_SERVER_ERROR", "DEVICE_NOT_AVAILABLE",
                                            "NETWORK_ERROR", "DEVICE_IO_ERROR"};
      const char* error = pick < 75 ? kErrors[random() % 4] : nullptr;
      int failures = 1 + static_cast<int>(count_draw % kMaxFailuresAtOnce);
      if (spaced) {
        int recent = 0;
        for (const auto& [scripted_at, count] : failures_by_call[call]) {
          if (at - scripted_at < kFailureWindowMs) recent += count;
        }
        failures = std::min(1 + static_cast<int>(count_draw % kMaxFailuresInARow),
                            kMaxFailuresInARow - recent);
      }
      if (failures <= 0) {
        delay_call();
      } else {
        failures_by_call[call].push_back({at, failures});
        fault.kind = error != nullptr ? "error" : "drop";
        fault.command = error != nullptr
                            ? "error " + call + " " + error + " " + std::to_string(failures)
                            : "drop " + call + " " + std::to_string(failures);
      }
    } else if (spaced && at - last_expiry_ms < kCapabilityExpirySpacingMs) {
      delay_call();
    } else {
      last_expiry_ms = at;
      fault.kind = "capability-expiry";
      clock_offset_ms += kCapabilityExpiryStepMs;
      fault.command = "time-offset " + std::to_string(clock_offset_ms);
    }
    schedule.push_back(fault);
  }
  schedule.push_back({quiet_from_ms, kQuietKind, "clear-scripts"});
  return schedule;
}

std::string ScheduleText(const std::vector<Fault>& schedule) {
  std::string text;
  for (const Fault& fault : schedule) {
    char line[64];
    snprintf(line, sizeof(line), "  +%7.3fs ", static_cast<double>(fault.at_ms) / 1000);
    text += line + fault.command + "\n";
  }
  return text;
}

}  // namespace norvane::testing::soak
