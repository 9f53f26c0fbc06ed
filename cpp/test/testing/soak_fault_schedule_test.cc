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
  for (const uint64_t seed : {229256711ULL, 226916173ULL, 1ULL, 9260ULL}) {
    for (const int64_t duration_ms : {int64_t{180000}, int64_t{600000}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(duration_ms) + " ms");
      const std::vector<soak::Fault> schedule = soak::MakeSchedule(seed, duration_ms);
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

// The client retries a call that met CAPABILITY_INVALID or a failed answer after delays that grow
// from 10 s: capability expiries closer than 2 minutes, or more than three failures scripted on
// one call within 2 minutes, keep one operation waiting beyond the soak's bound. The hour's seed
// 4242 drew 8 expiries within 105 s and bursts of five errors on one call. The 3-minute run of
// the test command (seed 1200) meets every kind of fault, and steps that may not be what they drew
// still come: the faults run up to the quiet end at the same pace.
TEST(SoakFaultScheduleTest, SpacesExpiriesAndCapsFailuresOnOneCall) {
  const struct {
    uint64_t seed;
    int64_t duration_ms;
  } runs[] = {{1200, 180000}, {4242, 3600000}, {4243, 3600000}, {7, 3600000}};
  for (const auto& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed) + ", " + std::to_string(run.duration_ms) +
                 " ms");
    const std::vector<soak::Fault> schedule = soak::MakeSchedule(run.seed, run.duration_ms);
    EXPECT_EQ(soak::ScheduleText(schedule), soak::ScheduleText(soak::MakeSchedule(
                                                 run.seed, run.duration_ms)));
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
