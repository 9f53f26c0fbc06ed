// The seeded fault schedule of norvane-soak: which control command of norvane-testcluster goes
// out at which moment of a run. The same seed and length give the same schedule.

#ifndef NORVANE_TESTING_SOAK_FAULT_SCHEDULE_H_
#define NORVANE_TESTING_SOAK_FAULT_SCHEDULE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace norvane::testing::soak {

// The cluster the soak runs against: these volumes (metadata nodes "metadata:<name>") and
// storage devices 1 to kDeviceCount.
inline constexpr const char* kVolumes[] = {"alpha", "beta"};
inline constexpr int kVolumeCount = 2;
inline constexpr int kDeviceCount = 3;

// The kind of the schedule's last entry: the start of the quiet end of the run, no fault.
inline constexpr char kQuietKind[] = "quiet";

struct Fault {
  int64_t at_ms;         // from the start of the run
  std::string kind;      // "restart-metadata", "delay", ..., or kQuietKind
  std::string command;   // the control command
};

// How long the end of a run of `duration_ms` stays free of faults: the last sixth, at least 20 s
// and at most 2 minutes. Without faults the workload runs much faster, with more memory in use:
// a longer quiet end would make the end of a long run incomparable with the rest of it.
int64_t QuietMs(int64_t duration_ms);

// How the faults of a schedule come.
enum class FaultSpacing {
  // In bursts, as in a real cluster: capability expiries close together, up to five failed
  // answers (errors or reset connections) on one call at once and more in a row.
  kDense,
  // Spaced out: capability expiries at least 2 minutes apart, at most three failed answers on
  // one call within 2 minutes.
  kSpaced,
};

// The faults of a run, in time order, until the quiet end; then one entry of kind kQuietKind at
// its start that clears every script the faults left (a scripted count on a call that comes once
// a minute, as the capability renewals do, would otherwise last for minutes into the quiet end
// and keep an operation that waits for that call blocked beyond the run). The same seed gives the
// same schedule; where the spaced schedule may not take the expiry or failure a step drew, it
// delays the step's call instead, so that its faults come at the dense schedule's pace.
std::vector<Fault> MakeSchedule(uint64_t seed, int64_t duration_ms,
                                FaultSpacing spacing = FaultSpacing::kDense);

// One line per entry: "  +<seconds>s <command>".
std::string ScheduleText(const std::vector<Fault>& schedule);

}  // namespace norvane::testing::soak

#endif  // NORVANE_TESTING_SOAK_FAULT_SCHEDULE_H_
