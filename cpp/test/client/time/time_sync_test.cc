// The global clock against the registry double: the first synchronisation, the periodic one, the
// limits on round trips and on logged drift changes, and stopping with a call in flight. The
// in-process hosting runs on a fake clock; one test goes over real sockets on the real clock.

#include "client/time/time_sync.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/timer_wheel_executor.h"
#include "pbrpc/RPC.pb.h"
#include "registry/TIMESOURCE.client.h"
#include "registry/TIMESOURCE.pb.h"
#include "test/client/log/logged_messages.h"
#include "testing/doubles/service_double.h"
#include "testing/doubles/test_cluster.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kStartMs = 1700000000000;
constexpr int64_t kHourMs = 3600000;

// The first value text of a registered metric.
std::string MetricText(const std::string& name) {
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  if (it == metrics.end()) return "<missing>";
  const auto values = it->second->ToKeyValue();
  return values.empty() ? "" : values[0].second;
}

// The registry's time service with a round trip on the fake clock: half of it passes before the
// registry reads its clock, half after. Optionally answers without a time.
class TimedTimeSource : public ServiceDouble {
 public:
  explicit TimedTimeSource(std::shared_ptr<RegistryDouble> registry) : registry_(registry) {}

  std::vector<uint32_t> InterfaceIds() const override { return {dir::TimeSource::kInterfaceId}; }
  Response Handle(const RecordedRequest& request) override {
    const int64_t rtt = rtt_ms.load();
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + rtt / 2);
    Response response = registry_->Handle(request);
    if (without_time.load()) response = Response::Success(dir::GetGlobalTimeResponse());
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + rtt - rtt / 2);
    return response;
  }

  std::atomic<int64_t> rtt_ms{0};
  std::atomic<bool> without_time{false};

 private:
  std::shared_ptr<RegistryDouble> registry_;
};

class TimeSyncTest : public ::testing::Test {
 protected:
  TimeSyncTest() {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    cluster_ = std::make_unique<TestCluster>(Options());
    cluster_->Start();
    time_source_ = std::make_shared<TimedTimeSource>(
        std::shared_ptr<RegistryDouble>(std::shared_ptr<RegistryDouble>(), &cluster_->registry()));
    cluster_->registry_node().AddService(time_source_);
    client_ = std::make_unique<ClusterClient>(cluster_.get());
    time_sync_ = std::make_unique<TimeSync>();
  }
  ~TimeSyncTest() override {
    time_sync_.reset();
    client_.reset();
    cluster_.reset();
    UseRealClock();
  }

  static TestClusterOptions Options() {
    TestClusterOptions options;
    options.hosting = Hosting::kInProcess;
    return options;
  }

  int64_t Now() { return GetClock()->GetSteadyCoarseTimeMs(); }
  int TimeCalls() {
    return cluster_->registry_node().CallCount(dir::TimeSource::kInterfaceId,
                                               dir::TimeSource::kGetGlobalTimeProcId);
  }
  std::shared_ptr<RegisteredTimer> SyncTimer() {
    return timers_.Find("TimeSync::PerformPeriodicUpdate");
  }

  // Hands `time_ms` to ProcessSyncResponse as an answer that took `rtt_ns`; a negative time
  // leaves the field out.
  void Answer(int64_t time_ms, int64_t rtt_ns) {
    RpcControl control;
    control.RequestCompleted(BufferView(), BufferView(), nullptr, "", nullptr, rtt_ns, true, 1, 0,
                             "", true);
    dir::GetGlobalTimeResponse response;
    if (time_ms >= 0) response.set_time_in_milliseconds(time_ms);
    time_sync_->ProcessSyncResponse(control, response);
    dir::GetGlobalTimeResponse drained;
    control.GetResponse(&drained);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingTimerExecutor timers_;
  ScopedDefaultTimer scoped_timer_{&timers_};
  std::unique_ptr<TestCluster> cluster_;
  std::shared_ptr<TimedTimeSource> time_source_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<TimeSync> time_sync_;
};

TEST_F(TimeSyncTest, BeforeAnySyncTheGlobalTimeIsTheWallClock) {
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), kStartMs);
  EXPECT_EQ(time_sync_->GetGlobalTimeSeconds(), kStartMs / 1000);
  EXPECT_EQ(time_sync_->GlobalToMonotonicMillis(kStartMs + 5), Now() + 5);
}

TEST_F(TimeSyncTest, InitializeSyncsAtOnceAddingHalfTheRoundTripAndArmsTheTimer) {
  cluster_->registry().SetTimeOffsetMs(kHourMs);
  time_source_->rtt_ms = 20;
  LoggedMessages logged;
  time_sync_->Initialize(client_->factory());

  // The registry read its clock 10 ms before the answer arrived: the global time is exactly the
  // registry's now.
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + kHourMs);
  EXPECT_EQ(time_sync_->GlobalToMonotonicMillis(Now() + kHourMs), Now());
  EXPECT_EQ(MetricText("/timesync/last_sync_rtt"), "20");
  EXPECT_EQ(MetricText("/timesync/current_drift"), std::to_string(kHourMs));
  EXPECT_EQ(MetricText("/timesync/last_sync"), std::to_string(Now()));
  EXPECT_THAT(logged.Get(), Contains("TimeSync is running and remote sync every 60 seconds"));
  // The previous drift was 0 (the fake clock's wall and monotonic readings are equal): an hour's
  // change is not logged.
  EXPECT_THAT(logged.Get(), Not(Contains(HasSubstr("drift changed"))));

  const auto scheduled = timers_.Get("TimeSync::PerformPeriodicUpdate");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_GE(scheduled[0].timer->GetDueTimeMs(), Now() + 60000 - 25);
  EXPECT_LE(scheduled[0].timer->GetDueTimeMs(), Now() + 60000 + 25);

  LoggedMessages again;
  time_sync_->Initialize(client_->factory());
  EXPECT_THAT(again.Get(), Contains("TimeSync is already initialized"));
  EXPECT_EQ(TimeCalls(), 1);
}

TEST_F(TimeSyncTest, AnswersWithin51MsAreApplied) {
  struct Case {
    int64_t rtt_ns;
    bool applied;
    const char* rtt_text;
  };
  int64_t offset = 1000;
  for (const Case& c : {Case{50999999, true, "50"}, Case{51000000, false, "51"}, Case{0, true, "0"},
                        Case{2000000000, false, "2000"}}) {
    SCOPED_TRACE(c.rtt_ns);
    offset += 1000;
    const int64_t before = time_sync_->GetGlobalTimeMillis();
    LoggedMessages logged;
    Answer(Now() + offset, c.rtt_ns);
    EXPECT_EQ(MetricText("/timesync/last_sync_rtt"), c.rtt_text);
    if (c.applied) {
      EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + offset + c.rtt_ns / 2000000);
    } else {
      EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), before);
      EXPECT_THAT(logged.Get(), Contains(std::string("Ignored time synchronization message because "
                                                     "time source took too long to respond (") +
                                         c.rtt_text + " ms)"));
    }
  }
}

TEST_F(TimeSyncTest, LogsDriftChangesAbove100Ms) {
  Answer(Now() + 5000, 0);  // previous drift 0: never logged
  struct Case {
    int64_t change;
    bool logged;
  };
  int64_t drift = 5000;
  for (const Case& c : {Case{100, false}, Case{101, true}, Case{-100, false}, Case{-101, true}}) {
    SCOPED_TRACE(c.change);
    LoggedMessages logged;
    drift += c.change;
    Answer(Now() + drift, 0);
    EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + drift);
    const std::string line = "Global clock drift changed by " + std::to_string(-c.change) + " ms";
    if (c.logged) {
      EXPECT_THAT(logged.GetWithLevels(), Contains("W " + line));
    } else {
      EXPECT_THAT(logged.Get(), Not(Contains(HasSubstr("drift changed"))));
    }
  }
}

TEST_F(TimeSyncTest, AnswersWithoutATimeKeepTheDrift) {
  Answer(Now() + kHourMs, 0);
  for (int64_t time : {-1, 0, -5}) {
    SCOPED_TRACE(time);
    LoggedMessages logged;
    if (time == -5) {
      // Present but negative.
      RpcControl control;
      control.RequestCompleted(BufferView(), BufferView(), nullptr, "", nullptr, 0, true, 1, 0, "",
                               true);
      dir::GetGlobalTimeResponse response;
      response.set_time_in_milliseconds(-5);
      time_sync_->ProcessSyncResponse(control, response);
      control.GetResponse(&response);
    } else {
      Answer(time, 0);
    }
    EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + kHourMs);
    EXPECT_THAT(logged.Get(), Contains(HasSubstr("Ignored time synchronization message")));
  }
}

TEST_F(TimeSyncTest, GlobalSecondsTruncateTowardZero) {
  SetFakeTimeMs(10000);
  Answer(1500, 0);  // drift -8500
  SetFakeTimeMs(7000);
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), -1500);
  EXPECT_EQ(time_sync_->GetGlobalTimeSeconds(), -1);
}

TEST_F(TimeSyncTest, PeriodicSyncFollowsTheRegistryAndIgnoresSlowAnswers) {
  cluster_->registry().SetTimeOffsetMs(1000);
  time_sync_->Initialize(client_->factory());
  auto timer = SyncTimer();
  ASSERT_NE(timer, nullptr);

  cluster_->registry().SetTimeOffsetMs(1250);
  {
    LoggedMessages logged;
    RunTimerNow(timer.get());
    EXPECT_GT(timer->GetDueTimeMs(), 0) << "re-armed";
    time_sync_->Stop();  // waits for the answer
    EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + 1250);
    EXPECT_THAT(logged.Get(), Contains("Global clock drift changed by -250 ms"));
  }

  // Started again: the slow answer changes only the round-trip gauge.
  time_sync_->Initialize(client_->factory());
  auto second = timers_.Get("TimeSync::PerformPeriodicUpdate").back().timer;
  ASSERT_NE(second, timer);
  cluster_->registry().SetTimeOffsetMs(900);
  time_source_->rtt_ms = 60;
  LoggedMessages logged;
  RunTimerNow(second.get());
  time_sync_->Stop();
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + 1250);
  EXPECT_EQ(MetricText("/timesync/last_sync_rtt"), "60");
  EXPECT_THAT(logged.Get(), Contains("Ignored time synchronization message because time source "
                                     "took too long to respond (60 ms)"));
  EXPECT_EQ(TimeCalls(), 4);
}

TEST_F(TimeSyncTest, AFailedPeriodicCallIsLoggedAndKeepsTheDrift) {
  cluster_->registry().SetTimeOffsetMs(kHourMs);
  time_sync_->Initialize(client_->factory());
  cluster_->registry().SetTimeOffsetMs(2 * kHourMs);
  cluster_->registry_node().Script(
      dir::TimeSource::kInterfaceId, dir::TimeSource::kGetGlobalTimeProcId,
      Response::Error(pbrpc::ERRNO, "clock broken", pbrpc::POSIX_ERROR_EIO));
  LoggedMessages logged;
  RunTimerNow(SyncTimer().get());
  time_sync_->Stop();
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + kHourMs);
  bool found = false;
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.rfind("E Could not retrieve current time from registry: ", 0) == 0) {
      found = true;
      EXPECT_THAT(line, HasSubstr("clock broken"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TimeSyncTest, AFailedFirstSyncThrowsAndSchedulesNothing) {
  cluster_->registry_node().Script(
      dir::TimeSource::kInterfaceId, dir::TimeSource::kGetGlobalTimeProcId,
      Response::Error(pbrpc::ERRNO, "no time", pbrpc::POSIX_ERROR_EIO));
  EXPECT_THROW(time_sync_->Initialize(client_->factory()), PosixErrorException);
  EXPECT_TRUE(timers_.Get("TimeSync::PerformPeriodicUpdate").empty());
  // The time source stays: a second start only warns, as for a running synchronisation.
  LoggedMessages logged;
  time_sync_->Initialize(client_->factory());
  EXPECT_THAT(logged.Get(), Contains("TimeSync is already initialized"));
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), kStartMs);
}

// A periodic run while the previous call is unanswered sends nothing but re-arms the timer; Stop
// waits for the answer before it frees the time source and its channel.
TEST_F(TimeSyncTest, StopWaitsForTheCallInFlight) {
  time_sync_->Initialize(client_->factory());
  auto timer = SyncTimer();
  cluster_->registry().SetTimeOffsetMs(777);
  Response late;
  late.delay_ms = 300;
  cluster_->registry_node().ScriptDelivery(dir::TimeSource::kInterfaceId,
                                           dir::TimeSource::kGetGlobalTimeProcId, late);
  RunTimerNow(timer.get());
  timer->Reschedule(1);
  RunTimerNow(timer.get());
  EXPECT_EQ(TimeCalls(), 2) << "one call at start, one periodic";
  EXPECT_GT(timer->GetDueTimeMs(), 0);

  time_sync_->Stop();
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + 777) << "answered before Stop returned";
  EXPECT_TRUE(timer->IsUnscheduled());

  // Nothing left to send after Stop; a new start synchronises again.
  time_sync_->PerformPeriodicUpdate();
  EXPECT_EQ(TimeCalls(), 2);
  cluster_->registry().SetTimeOffsetMs(1234);
  time_sync_->Initialize(client_->factory());
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), Now() + 1234);
  EXPECT_EQ(TimeCalls(), 3);
}

// A timer run that is under way while Stop runs may still send a call; Stop must not free the time
// source under it.
TEST_F(TimeSyncTest, StopRacingPeriodicRunsFreesNothingEarly) {
  for (int round = 0; round < 5; ++round) {
    time_sync_->Initialize(client_->factory());
    Response late;
    late.delay_ms = 20;
    cluster_->registry_node().ScriptDelivery(dir::TimeSource::kInterfaceId,
                                             dir::TimeSource::kGetGlobalTimeProcId, late, 0);
    std::atomic<bool> started{false};
    std::thread runner([&] {
      started = true;
      for (int i = 0; i < 200; ++i) time_sync_->PerformPeriodicUpdate();
    });
    while (!started) std::this_thread::yield();
    time_sync_->Stop();
    runner.join();
    time_sync_->Stop();
    cluster_->registry_node().ClearScripts();
  }
}

TEST_F(TimeSyncTest, StopWithoutInitializeIsHarmless) {
  time_sync_->Stop();
  time_sync_->Stop();
  LoggedMessages logged;
  time_sync_->LogDisabled();
  EXPECT_THAT(logged.Get(), Contains("TimeSync is disabled"));
  EXPECT_EQ(time_sync_->GetGlobalTimeMillis(), kStartMs);
  EXPECT_EQ(TimeCalls(), 0);
}

TEST(TimeSyncInstanceTest, IsTheProcessGlobalClockAndPublishesTheGlobalTime) {
  TimeSync* instance = TimeSync::GetInstance();
  EXPECT_EQ(TimeSync::GetInstance(), instance);
  EXPECT_EQ(GlobalClock::GetInstance(), instance);
  const int64_t now = instance->GetGlobalTimeMillis();
  const double published = std::stod(MetricText("/metrics/global_now_millis"));
  EXPECT_NEAR(published, static_cast<double>(now), 5000.0);
  EXPECT_NE(MetricText("/metrics/local_now_millis"), "<missing>");
  EXPECT_NE(MetricText("/metrics/monotonic_now_millis"), "<missing>");
}

// Over real sockets and the real clock: the registry's clock is a day ahead.
TEST(TimeSyncWireTest, SynchronisesOverTheWire) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  RecordingTimerExecutor timers;
  ScopedDefaultTimer scoped_timer(&timers);
  TestClusterOptions options;
  options.hosting = Hosting::kWire;
  options.registry.time_offset_ms = 86400000;
  TestCluster cluster(options);
  cluster.Start();
  ClusterClient client(&cluster);
  TimeSync time_sync;
  // An answer slower than 51 ms is ignored by design, and on a loaded machine a sanitised first
  // call over a new connection can take that long: synchronise again until one is fast enough.
  int64_t difference = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    time_sync.Initialize(client.factory());
    const int64_t expected = GetClock()->GetSystemCoarseTimeMs() + 86400000;
    difference = time_sync.GetGlobalTimeMillis() - expected;
    time_sync.Stop();
    if (std::abs(difference) <= 1000) break;
  }
  EXPECT_LE(std::abs(difference), 1000);
}

}  // namespace
}  // namespace norvane::testing
