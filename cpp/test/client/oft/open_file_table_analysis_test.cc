// The periodic analysis of the open-file table: roll-up, rates, expiry, naming and the
// top-consumer metrics; its timer; and the table under concurrent use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "client/base/clock.h"
#include "client/metrics/metric-inl.h"
#include "client/metrics/metric_registry.h"
#include "client/oft/oft_metrics.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/feature_flag.h"
#include "test/client/oft/oft_test_support.h"
#include "testing/child_process.h"
#include "testing/feature_flag_restorer.h"
#include "testing/recording_timer_executor.h"

namespace norvane {
namespace {

using testing::ChildProcess;
using testing::FakePathResolver;
using testing::ScopedCaller;

constexpr int64_t kT0 = 1000000;
const char kVolume[] = "vol";

using MetricRowKey = HierarchicalCounter::MetricKey;

class OpenFileTableAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kT0);
  }
  void TearDown() override {
    disableMetrics.Set(false);
    UseRealClock();
  }

  static std::string Key(int64_t file_id) {
    return std::string(kVolume) + ":" + std::to_string(file_id);
  }
  static int Rows(const Metric& metric) {
    metrics::MetricStream stream;
    metric.GetData(&stream);
    return stream.sample_size();
  }
  // Makes the volume, user and process nodes of the caller (uid, pid, process name) now.
  void Touch(int32_t uid, int32_t pid, const char* process) {
    ScopedCaller caller(uid, pid, process, "alice");
    table_.EstablishHierarchy(OperationContext::Get(), kVolume,
                              steady_ms_t(GetClock()->GetSteadyCoarseTimeMs()));
  }
  // `count` stats by the caller (uid, pid, process name) at the current time.
  void Stats(int32_t uid, int32_t pid, const char* process, int count) {
    ScopedCaller caller(uid, pid, process, "alice");
    for (int i = 0; i < count; ++i) {
      table_.RecordStat(kVolume);
    }
  }
  std::shared_ptr<HierarchicalCounter> Find(const OpenFileTableStatusPage::CounterMap& map,
                                            const std::string& key) const {
    std::shared_ptr<HierarchicalCounter> node;
    map.Get(key, &node);
    return node;
  }

  OpenFileTableStatusPage table_{"/mnt"};
};

TEST_F(OpenFileTableAnalysisTest, SixBusyProcessesGiveFiveRows) {
  const char* names[] = {"p1", "p2", "p3", "p4", "p5", "p6"};
  std::vector<std::shared_ptr<OpenFileInfo>> files;
  for (int i = 0; i < 6; ++i) {
    ScopedCaller caller(1000, i + 1, names[i], "alice");
    // Each in a directory of its own: a shared directory hangs under its first process.
    const std::string path = "/data" + std::to_string(i) + "/f";
    files.push_back(table_.RegisterOpenFile(Key(i + 1), 0, &path, false));
  }
  // One second later process i has done 11 + i operations: 11 + i per second.
  SetFakeTimeMs(kT0 + 1000);
  for (int i = 0; i < 6; ++i) {
    for (int op = 0; op < 11 + i; ++op) {
      files[i]->StartIo(1);
      files[i]->FinishIo();
    }
  }
  table_.Analyze();

  TopConsumerMetric& top = TopConsumers(HierarchicalCounter::kIops);
  EXPECT_EQ(Rows(top), 5);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p6", "", ""}), 16);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p2", "", ""}), 12);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p1", "", ""}), 0);
  // Young users and volumes are no candidates; nothing else was busy.
  for (int kind = HierarchicalCounter::kThroughput; kind < HierarchicalCounter::kKinds; ++kind) {
    EXPECT_EQ(Rows(TopConsumers(kind)), 0) << kind;
  }
  // The open files' counts reached the volume.
  EXPECT_EQ(Find(table_.volumes(), kVolume)->GetCount(HierarchicalCounter::kIops), 81);
}

TEST_F(OpenFileTableAnalysisTest, YoungUserIsNotListedItsProcessIs) {
  Touch(1000, 1, "p1");
  SetFakeTimeMs(kT0 + 1000);
  Stats(1000, 1, "p1", 11);
  table_.Analyze();
  TopConsumerMetric& top = TopConsumers(HierarchicalCounter::kStats);
  EXPECT_EQ(Rows(top), 1);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p1", "", ""}), 11);
  // The user has the same rate but is 1000 ms old.
  std::shared_ptr<HierarchicalCounter> user;
  ASSERT_TRUE(table_.users().Get({kVolume, 1000}, &user));
  EXPECT_EQ(user->GetRate(HierarchicalCounter::kStats), 11);
}

TEST_F(OpenFileTableAnalysisTest, SettledUserWithoutBusyChildIsListedFirstOnEqualRates) {
  // The volume and user come into being at kT0; their windows start anew at the first run.
  Stats(1000, 1, "early", 1);
  const int64_t t1 = kT0 + 61000;
  SetFakeTimeMs(t1);
  table_.Analyze();
  // A new process whose window starts with the user's: equal rates, the user is met first.
  Touch(1000, 2, "late");
  SetFakeTimeMs(t1 + 1000);
  Stats(1000, 2, "late", 15);
  table_.Analyze();

  TopConsumerMetric& top = TopConsumers(HierarchicalCounter::kStats);
  EXPECT_EQ(Rows(top), 1);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "", "", ""}), 15);
  // The volume is not listed: its user was busy.
  std::shared_ptr<HierarchicalCounter> volume = Find(table_.volumes(), kVolume);
  EXPECT_EQ(volume->GetRate(HierarchicalCounter::kStats), 15);
  // The idle process of the first run is gone.
  EXPECT_FALSE(table_.processes().Get({kVolume, 1000, 1}, nullptr));
}

TEST_F(OpenFileTableAnalysisTest, UserWithASettledBusyProcessIsNotListed) {
  Touch(1000, 1, "p1");
  SetFakeTimeMs(kT0 + 40000);
  // 800 stats over 40 s: 20 per second, on the process, the user and the volume.
  Stats(1000, 1, "p1", 800);
  table_.Analyze();
  TopConsumerMetric& top = TopConsumers(HierarchicalCounter::kStats);
  EXPECT_EQ(Rows(top), 1);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p1", "", ""}), 20);
}

// Two processes of one program are one row: the smaller rate is written last and stays.
TEST_F(OpenFileTableAnalysisTest, ProcessesWithEqualKeysShareARow) {
  Touch(1000, 1, "make");
  Touch(1000, 2, "make");
  SetFakeTimeMs(kT0 + 1000);
  Stats(1000, 1, "make", 20);
  Stats(1000, 2, "make", 12);
  table_.Analyze();
  TopConsumerMetric& top = TopConsumers(HierarchicalCounter::kStats);
  EXPECT_EQ(Rows(top), 1);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "make", "", ""}), 12);
}

TEST_F(OpenFileTableAnalysisTest, ClosedFileExpiresAfterThreeSecondsAndHandsOnItsCounts) {
  std::shared_ptr<OpenFileInfo> file;
  {
    ScopedCaller caller(1000, 7, "writer", "alice");
    const std::string path = "/out/result";
    file = table_.RegisterOpenFile(Key(1), 0, &path, true);
  }
  for (int i = 0; i < 5; ++i) {
    file->StartIo(100);
    file->FinishIo();
  }
  file->Close();

  SetFakeTimeMs(kT0 + 2000);
  table_.Analyze();
  EXPECT_TRUE(table_.files().Get(Key(1), nullptr));
  // A handle still does I/O after the close.
  file->StartIo(100);
  file->FinishIo();
  // Last access exactly 3000 ms ago: stays.
  SetFakeTimeMs(kT0 + 5000);
  table_.Analyze();
  EXPECT_TRUE(table_.files().Get(Key(1), nullptr));
  SetFakeTimeMs(kT0 + 5001);
  table_.Analyze();
  EXPECT_FALSE(table_.files().Get(Key(1), nullptr));

  std::shared_ptr<HierarchicalCounter> directory = Find(table_.directories(), "/out/");
  ASSERT_NE(directory, nullptr);
  std::shared_ptr<HierarchicalCounter> process = directory->GetParent();
  std::shared_ptr<HierarchicalCounter> user = process->GetParent();
  std::shared_ptr<HierarchicalCounter> volume = user->GetParent();
  for (const auto& node : {directory, process, user, volume}) {
    EXPECT_EQ(node->GetCount(HierarchicalCounter::kIops), 6) << node->GetName();
    EXPECT_EQ(node->GetCount(HierarchicalCounter::kThroughput), 600) << node->GetName();
  }
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kCreates), 1);
  // Opens and creates counted on the process reach the user and the volume once it has no open
  // files.
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kCreates), 1);
}

TEST_F(OpenFileTableAnalysisTest, OpensOfAProcessReachItsUserAndVolume) {
  {
    ScopedCaller caller(1000, 7, "reader", "alice");
    const std::string path = "/in/data";
    table_.RegisterOpenFile(Key(1), 0, &path, false)->Close();
    table_.RegisterOpenFile(Key(1), 0, &path, false)->Close();
  }
  table_.Analyze();
  std::shared_ptr<HierarchicalCounter> volume = Find(table_.volumes(), kVolume);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kOpens), 2);
  table_.Analyze();
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kOpens), 2);
}

TEST_F(OpenFileTableAnalysisTest, NewRateWindowWithoutAccessGivesRateZero) {
  Touch(1000, 1, "p1");
  SetFakeTimeMs(kT0 + 1000);
  Stats(1000, 1, "p1", 30);
  // The first run computes the rates, then starts a new window (the last one began at 0).
  SetFakeTimeMs(kT0 + 2000);
  table_.Analyze();
  std::shared_ptr<HierarchicalCounter> process;
  ASSERT_TRUE(table_.processes().Get({kVolume, 1000, 1}, &process));
  EXPECT_EQ(process->GetRate(HierarchicalCounter::kStats), 30);
  EXPECT_EQ(process->GetSampleTimeMs().get(), kT0 + 2000);
  // Not accessed since: the window began after the last access. (Still kept: 3000 ms idle.)
  SetFakeTimeMs(kT0 + 4000);
  table_.Analyze();
  ASSERT_TRUE(table_.processes().Get({kVolume, 1000, 1}, nullptr));
  EXPECT_EQ(process->GetRate(HierarchicalCounter::kStats), 0);
}

TEST_F(OpenFileTableAnalysisTest, DisabledMetricsKeepTheTopListsButRatesMove) {
  Touch(1000, 1, "p1");
  SetFakeTimeMs(kT0 + 1000);
  Stats(1000, 1, "p1", 12);
  table_.Analyze();
  TopConsumerMetric& top = TopConsumers(HierarchicalCounter::kStats);
  ASSERT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p1", "", ""}), 12);

  disableMetrics.Set(true);
  SetFakeTimeMs(kT0 + 2000);
  Stats(1000, 1, "p1", 20);
  table_.Analyze();
  std::shared_ptr<HierarchicalCounter> process;
  ASSERT_TRUE(table_.processes().Get({kVolume, 1000, 1}, &process));
  EXPECT_EQ(process->GetRate(HierarchicalCounter::kStats), 20);
  EXPECT_EQ(top.Get(MetricRowKey{kVolume, "alice", "p1", "", ""}), 12);
  EXPECT_EQ(Rows(top), 1);
}

TEST_F(OpenFileTableAnalysisTest, AnalysisNamesUnnamedRecordsOnce) {
  testing::FeatureFlagRestorer flags;
  FeatureFlag::DisableFeature("oft-job-id-aggregation");
  FakePathResolver resolver;
  resolver.Add(kVolume, 1, ResolvedPath{{"proj", "notes.txt"}, true});
  resolver.Add(kVolume, 40, ResolvedPath{{"proj", "sub"}, false});
  table_.SetPathResolver(resolver.AsResolver());

  ChildProcess solver("solver", {});
  std::shared_ptr<OpenFileInfo> named_later;
  std::shared_ptr<OpenFileInfo> in_known_directory;
  std::shared_ptr<OpenFileInfo> on_closed_volume;
  {
    ScopedCaller caller(1000, solver.pid());
    named_later = table_.RegisterOpenFile(Key(1), 0, nullptr, false);
    in_known_directory = table_.RegisterOpenFile(Key(2), 40, nullptr, false);
    on_closed_volume = table_.RegisterOpenFile("gone:3", 0, nullptr, false);
  }
  table_.Analyze();
  EXPECT_EQ(named_later->GetName(), "notes.txt");
  EXPECT_EQ(named_later->GetParent()->GetName(), "/proj/");
  EXPECT_EQ(in_known_directory->GetParent()->GetName(), ".../proj/sub/");
  EXPECT_EQ(in_known_directory->GetName(), "");
  EXPECT_EQ(on_closed_volume->GetName(), "");
  EXPECT_TRUE(on_closed_volume->HasName());
  EXPECT_EQ(named_later->GetParent()->GetParent()->GetName(), "solver");
  // The user keeps its uid as its text.
  EXPECT_EQ(named_later->GetParent()->GetParent()->GetParent()->GetMetricKey()[1], "1000");

  // Named records are not asked again.
  const int calls = resolver.calls();
  table_.Analyze();
  EXPECT_EQ(resolver.calls(), calls);
}

TEST_F(OpenFileTableAnalysisTest, FailingResolverLeavesRecordsUnnamed) {
  FakePathResolver resolver;
  table_.SetPathResolver(resolver.AsResolver());
  resolver.FailFromNowOn();
  ScopedCaller caller(1000, 7, "p");
  const std::string path = "/a/b";
  std::shared_ptr<OpenFileInfo> with_path = table_.RegisterOpenFile(Key(1), 0, &path, false);
  std::shared_ptr<OpenFileInfo> without_path = table_.RegisterOpenFile(Key(2), 9, nullptr, false);
  table_.Analyze();
  EXPECT_EQ(with_path->GetName(), "b");
  EXPECT_EQ(without_path->GetName(), "");
  EXPECT_EQ(without_path->GetParent()->GetName(), "");
  // The analysis went on to its last step: the new rate window.
  EXPECT_EQ(Find(table_.volumes(), kVolume)->GetSampleTimeMs().get(), kT0);
}

TEST_F(OpenFileTableAnalysisTest, TimerRunsTheAnalysisUntilStopped) {
  testing::RecordingTimerExecutor timers;
  ScopedDefaultTimer use_timers(&timers);
  table_.Start();
  std::vector<testing::RecordingTimerExecutor::Scheduled> scheduled =
      timers.Get("OpenFileTableStatusPage::AnalyzePeriodically");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_GE(scheduled[0].delay_ms, 15000 - 25);
  EXPECT_LE(scheduled[0].delay_ms, 15000 + 25);

  std::shared_ptr<OpenFileInfo> file;
  {
    ScopedCaller caller(1000, 7, "p");
    const std::string path = "/a/b";
    file = table_.RegisterOpenFile(Key(1), 0, &path, false);
  }
  file->StartIo(1);
  file->FinishIo();
  testing::RunTimerNow(scheduled[0].timer.get());
  EXPECT_EQ(Find(table_.volumes(), kVolume)->GetCount(HierarchicalCounter::kIops), 1);
  EXPECT_GE(scheduled[0].timer->GetDueTimeMs(), kT0 + 15000 - 25);
  EXPECT_LE(scheduled[0].timer->GetDueTimeMs(), kT0 + 15000 + 25);

  table_.StopTimer();
  EXPECT_TRUE(scheduled[0].timer->IsUnscheduled());
  table_.Stop();
}

// Many threads register shared keys and do I/O while the analysis runs: every operation is
// counted exactly once at every level, and the open counts return to 0.
TEST_F(OpenFileTableAnalysisTest, ConcurrentIoRegistrationAndAnalysisCountExactly) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  constexpr int kIoPerRound = 10;
  constexpr int kKeys = 4;
  std::atomic<bool> done{false};
  std::thread analysis([&] {
    while (!done.load()) {
      table_.Analyze();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      ScopedCaller caller(1000 + t % 2, 100 + t, "worker");
      for (int round = 0; round < kRounds; ++round) {
        const std::string path = "/shared/dir" + std::to_string(round % 3) + "/f";
        std::shared_ptr<OpenFileInfo> file =
            table_.RegisterOpenFile(Key((t + round) % kKeys), 0, &path, round % 5 == 0);
        for (int io = 0; io < kIoPerRound; ++io) {
          file->StartIo(10);
          file->FinishIo();
        }
        table_.RecordStat(kVolume);
        file->Close();
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  done.store(true);
  analysis.join();
  table_.Analyze();

  constexpr int64_t kOps = int64_t{kThreads} * kRounds * kIoPerRound;
  std::shared_ptr<HierarchicalCounter> volume = Find(table_.volumes(), kVolume);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kIops), kOps);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kThroughput), kOps * 10);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kStats), kThreads * kRounds);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kOpens) +
                volume->GetCount(HierarchicalCounter::kCreates),
            kThreads * kRounds);
  EXPECT_EQ(volume->GetOpenFiles(), 0);

  int64_t file_ops = 0;
  table_.files().Iterate([&](const std::shared_ptr<OpenFileInfo>* file, const std::string&) {
    file_ops += (*file)->GetCount(HierarchicalCounter::kIops);
    EXPECT_EQ((*file)->GetOpenFiles(), 0);
    EXPECT_EQ((*file)->GetInFlight(), 0);
    // Each thread has one operation in flight at a time: a racing maximum may be lost, but none
    // above the number of threads may be recorded.
    EXPECT_LE((*file)->GetMaxInFlight(), kThreads);
  });
  EXPECT_EQ(file_ops, kOps);
  int64_t user_ops = 0;
  table_.users().Iterate([&](const std::shared_ptr<HierarchicalCounter>* user,
                             const OpenFileTableStatusPage::UserKey&) {
    user_ops += (*user)->GetCount(HierarchicalCounter::kIops);
    EXPECT_EQ((*user)->GetOpenFiles(), 0);
  });
  EXPECT_EQ(user_ops, kOps);
}

}  // namespace
}  // namespace norvane
