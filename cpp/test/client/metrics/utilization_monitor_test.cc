#include "client/metrics/utilization_monitor.h"

#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Runs on the fake clock, starting at 1 s (a refresh at time 0 would meet the monitor's initial
// refresh time).
class UtilizationMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(1000);
  }
  void TearDown() override { UseRealClock(); }

  // A monitor refreshed once at the current time, so that the next share covers a known span.
  void Prime(UtilizationMonitor* monitor) { monitor->Refresh(); }
};

TEST_F(UtilizationMonitorTest, AlwaysBusyClimbsAndIdleFalls) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  EXPECT_EQ(monitor.GetUtilization(), 0);
  monitor.BeginBusy();
  SetFakeTimeMs(2000);
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), 819);
  SetFakeTimeMs(3000);
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), 983);
  monitor.EndBusy();
  SetFakeTimeMs(4000);
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), (983 + 2) / 5);

  UtilizationMonitor falling;
  Prime(&falling);
  falling.BeginBusy();
  SetFakeTimeMs(5000);
  falling.Refresh();
  ASSERT_EQ(falling.GetUtilization(), 819);
  falling.EndBusy();
  SetFakeTimeMs(6000);
  falling.Refresh();
  EXPECT_EQ(falling.GetUtilization(), 164);
}

TEST_F(UtilizationMonitorTest, ShareOfTheInterval) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  SetFakeTimeMs(1250);
  monitor.BeginBusy();
  SetFakeTimeMs(1500);
  monitor.EndBusy();
  SetFakeTimeMs(2000);
  monitor.Refresh();  // busy a quarter of the time: u = 256
  EXPECT_EQ(monitor.GetUtilization(), (4 * 256 + 2) / 5);

  UtilizationMonitor ratio;
  SetFakeTimeMs(10000);
  Prime(&ratio);
  ratio.BeginBusy();
  SetFakeTimeMs(10625);
  ratio.EndBusy();
  SetFakeTimeMs(11000);
  ratio.Refresh();  // u = 640
  EXPECT_EQ(ratio.GetUtilization(), 512);
  EXPECT_DOUBLE_EQ(ratio.GetUtilizationRatio(), 0.5);
}

TEST_F(UtilizationMonitorTest, OverlappingScopesCountOnce) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  SetFakeTimeMs(1100);
  monitor.BeginBusy();
  SetFakeTimeMs(1200);
  monitor.BeginBusy();
  SetFakeTimeMs(1300);
  monitor.EndBusy();
  SetFakeTimeMs(1350);
  monitor.EndBusy();
  SetFakeTimeMs(2000);
  monitor.Refresh();  // busy from 1100 to 1350: u = 256
  EXPECT_EQ(monitor.GetUtilization(), 205);
}

TEST_F(UtilizationMonitorTest, BusyPeriodSpanningARefreshIsSplit) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  SetFakeTimeMs(1500);
  monitor.BeginBusy();
  SetFakeTimeMs(2000);
  monitor.Refresh();  // half: u = 512
  EXPECT_EQ(monitor.GetUtilization(), 410);
  SetFakeTimeMs(2250);
  monitor.EndBusy();
  SetFakeTimeMs(3000);
  monitor.Refresh();  // a quarter: u = 256
  EXPECT_EQ(monitor.GetUtilization(), (410 + 4 * 256 + 2) / 5);
}

TEST_F(UtilizationMonitorTest, RefreshWithoutTimePassingIsIgnored) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  monitor.BeginBusy();
  SetFakeTimeMs(2000);
  monitor.Refresh();
  ASSERT_EQ(monitor.GetUtilization(), 819);
  testing::LoggedMessages logged;
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), 819);
  EXPECT_THAT(logged.Get(),
              Contains(HasSubstr("UtilizationMonitor::Refresh called too fast, ignoring refresh")));
}

TEST_F(UtilizationMonitorTest, UnpairedEndIsIgnored) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  monitor.EndBusy();
  SetFakeTimeMs(2000);
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), 0);
  // The next begin and end still pair.
  monitor.BeginBusy();
  SetFakeTimeMs(3000);
  monitor.EndBusy();
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), 819);
}

TEST_F(UtilizationMonitorTest, HoldersHandTheirScopeOver) {
  UtilizationMonitor monitor;
  Prime(&monitor);
  UtilizationMonitor::ScopedBusy adopter;
  {
    UtilizationMonitor::ScopedBusy first(&monitor);
    first.Release();
    adopter.Adopt(&monitor);
  }
  SetFakeTimeMs(1500);
  {
    UtilizationMonitor::ScopedBusy moved = std::move(adopter);
    SetFakeTimeMs(1750);
  }
  SetFakeTimeMs(2000);
  monitor.Refresh();  // busy from 1000 to 1750: u = 768
  EXPECT_EQ(monitor.GetUtilization(), (4 * 768 + 2) / 5);
  EXPECT_EQ(UtilizationMonitor::ScaleShift(), 10);
}

}  // namespace
}  // namespace norvane
