// The soak's fault schedule run through the control commands of a cluster of doubles: every
// command is one the cluster takes, and no scripted fault is left once the quiet end of the run
// begins.

#include "testing/soak/fault_schedule.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "testing/doubles/test_cluster.h"
#include "testing/testcluster/cluster_control.h"

namespace norvane::testing {
namespace {

TestClusterOptions SoakClusterOptions() {
  TestClusterOptions options;
  options.hosting = Hosting::kInProcess;
  options.record_calls = false;
  options.storage_devices = soak::kDeviceCount;
  int n = 0;
  for (const char* volume : soak::kVolumes) {
    options.volumes.push_back({"00000000-0000-4000-8000-00000000000" + std::to_string(++n), volume,
                               "tenant-id", "tenant"});
  }
  return options;
}

int ScriptsLeftInCluster(TestCluster* cluster) {
  int left = 0;
  for (const VolumeRecord& volume : cluster->volumes()) {
    left += cluster->metadata_node(volume.uuid).ScriptsLeft();
  }
  for (const int64_t id : cluster->storage_device_ids()) {
    left += cluster->storage_node(id).ScriptsLeft();
  }
  return left;
}

// Scripted faults are used up by the calls they name; one on a call that comes once a minute
// (the capability renewals) outlasts the faults by minutes unless the quiet end clears it. The
// first seed is a 3-minute run that left four failing renewals of one volume behind, which kept
// a close waiting for its size update for five minutes after its capabilities expired.
TEST(SoakFaultScheduleTest, NoScriptedFaultOutlastsTheFaultPhase) {
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kMallocAllocator};
  const soak::FaultSpacing spacings[] = {soak::FaultSpacing::kDense, soak::FaultSpacing::kSpaced};
  for (const uint64_t seed : {229256711ULL, 226916173ULL, 1ULL, 9260ULL}) {
    for (const int64_t duration_ms : {int64_t{180000}, int64_t{600000}}) {
      for (const soak::FaultSpacing spacing : spacings) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(duration_ms) + " ms" +
                     (spacing == soak::FaultSpacing::kSpaced ? ", spaced" : ", dense"));
        const std::vector<soak::Fault> schedule = soak::MakeSchedule(seed, duration_ms, spacing);
        ASSERT_GE(schedule.size(), 2u);
        const int64_t quiet_from_ms = duration_ms - soak::QuietMs(duration_ms);
        TestCluster cluster(SoakClusterOptions());
        cluster.Start();
        int64_t previous_ms = 0;
        int scripted_during_faults = 0;
        for (const soak::Fault& fault : schedule) {
          EXPECT_GE(fault.at_ms, previous_ms) << fault.command;
          previous_ms = fault.at_ms;
          if (fault.kind == soak::kQuietKind) {
            // Nothing is used up in this test: every script made so far is still there.
            scripted_during_faults = ScriptsLeftInCluster(&cluster);
            EXPECT_EQ(fault.at_ms, quiet_from_ms);
          } else {
            EXPECT_LT(fault.at_ms, quiet_from_ms) << fault.command;
          }
          ASSERT_EQ(RunClusterCommand(&cluster, fault.command), "ok") << fault.command;
        }
        EXPECT_EQ(schedule.back().kind, soak::kQuietKind);
        EXPECT_GT(scripted_during_faults, 0);
        EXPECT_EQ(ScriptsLeftInCluster(&cluster), 0);
      }
    }
  }
}

// The quiet end is the last sixth of a run, at least 20 s and at most 2 minutes: an hour's run
// keeps its faults until 2 minutes before its end, so its end runs under the load of the rest.
TEST(SoakFaultScheduleTest, QuietEndIsASixthBetweenTwentySecondsAndTwoMinutes) {
  const struct {
    int64_t duration_ms;
    int64_t quiet_ms;
  } cases[] = {{60000, 20000}, {180000, 30000}, {720000, 120000}, {3600000, 120000}};
  for (const auto& c : cases) {
    EXPECT_EQ(soak::QuietMs(c.duration_ms), c.quiet_ms) << c.duration_ms;
    const std::vector<soak::Fault> schedule = soak::MakeSchedule(7, c.duration_ms);
    ASSERT_GE(schedule.size(), 2u);
    EXPECT_EQ(schedule.back().at_ms, c.duration_ms - c.quiet_ms);
    // The faults run up to the quiet end: the last one within 5 s of it.
    EXPECT_GE(schedule[schedule.size() - 2].at_ms, c.duration_ms - c.quiet_ms - 5000);
  }
}

// Per call, the failures (errors and reset connections) the schedule scripts within 2 minutes at
// the most, and the shortest time between two capability expiries (-1 with fewer than two).
struct Density {
  int most_failures_on_one_call = 0;
  int64_t closest_expiries_ms = -1;
  std::set<std::string> kinds;
};

Density MeasureDensity(const std::vector<soak::Fault>& schedule) {
  Density density;
  int64_t last_expiry_ms = -1;
  std::map<std::string, std::vector<std::pair<int64_t, int>>> failures_by_call;
  for (const soak::Fault& fault : schedule) {
    density.kinds.insert(fault.kind);
    if (fault.kind == "capability-expiry") {
      if (last_expiry_ms >= 0 && (density.closest_expiries_ms < 0 ||
                                  fault.at_ms - last_expiry_ms < density.closest_expiries_ms)) {
        density.closest_expiries_ms = fault.at_ms - last_expiry_ms;
      }
      last_expiry_ms = fault.at_ms;
    }
    if (fault.kind != "error" && fault.kind != "drop") continue;
    // "<kind> <node> <interface> <procedure> [<error>] <times>"
    std::istringstream words(fault.command);
    std::string kind, node, interface_id, proc_id;
    words >> kind >> node >> interface_id >> proc_id;
    const std::string call = node + " " + interface_id + " " + proc_id;
    const int times = std::stoi(fault.command.substr(fault.command.rfind(' ') + 1));
    int in_window = times;
    for (const auto& [at_ms, count] : failures_by_call[call]) {
      if (fault.at_ms - at_ms < 120000) in_window += count;
    }
    density.most_failures_on_one_call = std::max(density.most_failures_on_one_call, in_window);
    failures_by_call[call].push_back({fault.at_ms, times});
  }
  return density;
}

// The dense schedule, the default, brings faults in bursts as a real cluster does: the hour's
// seed 4242 draws capability expiries within seconds of each other and five and more failed
// answers on one call within 2 minutes; the 3-minute run of the test command (seed 1200) meets
// every kind of fault. The gateway must answer every NFS request within its bound under them.
TEST(SoakFaultScheduleTest, TheDenseScheduleBringsFaultsInBursts) {
  const Density hour = MeasureDensity(soak::MakeSchedule(4242, 3600000));
  EXPECT_GE(hour.most_failures_on_one_call, 5);
  EXPECT_GE(hour.closest_expiries_ms, 0);
  EXPECT_LT(hour.closest_expiries_ms, 10000);
  const Density ci = MeasureDensity(soak::MakeSchedule(1200, 180000));
  EXPECT_EQ(ci.kinds, (std::set<std::string>{"capability-expiry", "delay", "drop", "error",
                                             "restart-metadata", "restart-storage",
                                             soak::kQuietKind}));
  // The same seed gives the same schedule.
  EXPECT_EQ(soak::ScheduleText(soak::MakeSchedule(4242, 3600000)),
            soak::ScheduleText(soak::MakeSchedule(4242, 3600000)));
}

// The spaced schedule keeps capability expiries 2 minutes apart and at most three failures
// scripted on one call within 2 minutes. The 3-minute run (seed 1200) still meets every kind of
// fault, and steps that may not be what they drew still come: the faults run up to the quiet end
// at the same pace.
TEST(SoakFaultScheduleTest, SpacesExpiriesAndCapsFailuresOnOneCall) {
  const struct {
    uint64_t seed;
    int64_t duration_ms;
  } runs[] = {{1200, 180000}, {4242, 3600000}, {4243, 3600000}, {7, 3600000}};
  for (const auto& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed) + ", " + std::to_string(run.duration_ms) +
                 " ms");
    const std::vector<soak::Fault> schedule =
        soak::MakeSchedule(run.seed, run.duration_ms, soak::FaultSpacing::kSpaced);
    EXPECT_EQ(soak::ScheduleText(schedule),
              soak::ScheduleText(soak::MakeSchedule(run.seed, run.duration_ms,
                                                    soak::FaultSpacing::kSpaced)));
    std::set<std::string> kinds;
    int64_t last_expiry_ms = -1;
    std::map<std::string, std::vector<std::pair<int64_t, int>>> failures_by_call;
    for (const soak::Fault& fault : schedule) {
      kinds.insert(fault.kind);
      if (fault.kind == "capability-expiry") {
        if (last_expiry_ms >= 0) EXPECT_GE(fault.at_ms - last_expiry_ms, 120000) << fault.command;
        last_expiry_ms = fault.at_ms;
      }
      if (fault.kind != "error" && fault.kind != "drop") continue;
      // "<kind> <node> <interface> <procedure> [<error>] <times>"
      std::istringstream words(fault.command);
      std::string kind, node, interface_id, proc_id;
      words >> kind >> node >> interface_id >> proc_id;
      const std::string call = node + " " + interface_id + " " + proc_id;
      const int times = std::stoi(fault.command.substr(fault.command.rfind(' ') + 1));
      int in_window = times;
      for (const auto& [at_ms, count] : failures_by_call[call]) {
        if (fault.at_ms - at_ms < 120000) in_window += count;
      }
      EXPECT_LE(in_window, 3) << "+" << fault.at_ms << " ms " << fault.command;
      failures_by_call[call].push_back({fault.at_ms, times});
    }
    if (run.seed == 1200) {
      EXPECT_EQ(kinds, (std::set<std::string>{"capability-expiry", "delay", "drop", "error",
                                              "restart-metadata", "restart-storage",
                                              soak::kQuietKind}));
    }
  }
}

}  // namespace
}  // namespace norvane::testing
