// GlobalClock: the process-wide global clock, the registry's wall-clock time in milliseconds, as
// the connection layer reads it (the start times of monitored services are global times).
//
// This is the reading side only. The client core's time synchronisation (TimeSync, time/) measures
// the drift against the registry's time service, implements this interface and installs itself
// with SetInstance.
// Until one is installed, GetInstance answers a clock with the drift that makes global time equal
// to the local wall clock at the moment it was first asked: the coarse monotonic clock plus
// (wall-clock time - monotonic time) read then.
//
// Thread-safety: GetInstance and GetGlobalTimeMillis may be called from any thread at any time.
// SetInstance is meant for start-up (and tests): the installed object must outlive every reader.

#ifndef NORVANE_RPC_HEALTH_GLOBAL_CLOCK_H_
#define NORVANE_RPC_HEALTH_GLOBAL_CLOCK_H_

#include <cstdint>

namespace norvane {

class GlobalClock {
 public:
  virtual ~GlobalClock() = default;

  // The installed global clock, else the local one described above. Never null.
  static GlobalClock* GetInstance();
  // Installs `instance` (not owned) and returns the one it replaces (null when none was
  // installed); null returns to the local clock.
  static GlobalClock* SetInstance(GlobalClock* instance);

  // The global wall-clock time in milliseconds since the epoch.
  virtual int64_t GetGlobalTimeMillis() = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_HEALTH_GLOBAL_CLOCK_H_
