// Asynchronous flushes, lazy close and deferred deletion of a volume handle: the per-volume flush
// budget (files, bytes, age of the oldest flush in flight), the collector of lazily closed files,
// deletion when the last reference of an open file goes, and the removal of a deleted file's data.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/options/global_constant_lookup.h"
#include "client/volume/volume_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.client.h"
#include "test/client/threads/threads_test_support.h"
#include "test/client/volume/volume_test_parts.h"

namespace norvane::testing {
namespace {

constexpr char kBlockedGauge[] = "/file/deferred_writeback/current_blocked_waiting_for_writes_in_flight";
constexpr char kBlockedCount[] = "/file/deferred_writeback/blocked_waiting_for_writes_in_flight";

class AsyncFlushTest : public VolumeHandleFixture {
 protected:
  void SetConstant(const std::string& key, int64_t value) {
    ASSERT_TRUE(SetGlobalConstantFromString(key, std::to_string(value)));
  }
  void TearDown() override {
    gate_.Open();
    SetConstant("async_flush_file_limit", 500);
    SetConstant("async_flush_bytes_limit", 1073741824);
    SetConstant("force_staged_files", -1);
    VolumeHandleFixture::TearDown();
  }
  // An open record with a deferral window of `window_s` whose asynchronous flushes wait at the
  // test's gate when `gated`.
  std::shared_ptr<FileInfo> DeferredFile(VolumeHandle* handle, int64_t file_id, int32_t window_s,
                                         int64_t size = 0, bool gated = true) {
    std::shared_ptr<FileInfo> record = Open(handle, file_id);
    AsFake(record)->deferral_s = window_s;
    AsFake(record)->size = size;
    if (gated) AsFake(record)->on_async_flush = [this] { gate_.Pass(); };
    return record;
  }
  // Hands `record`'s deferred flush to the volume, as the record's own flush does.
  static bool Schedule(VolumeHandle* handle, const std::shared_ptr<FileInfo>& record) {
    return handle->MaybeScheduleAsyncFlush(record, AsFake(record)->AsyncFlushTask());
  }
  // Flushes `record` on a thread of its own; `admitted` is set once the flush was admitted.
  std::thread FlushInThread(VolumeHandle* handle, std::shared_ptr<FileInfo> record,
                            std::atomic<bool>* admitted) {
    return std::thread([handle, record, admitted] {
      Schedule(handle, record);
      *admitted = true;
    });
  }
  // Waits until `count` threads wait for flush budget.
  static void WaitForBlocked(int64_t count) {
    while (GaugeValue(kBlockedGauge) < count) std::this_thread::yield();
  }

  ArrivalGate gate_;
};

TEST_F(AsyncFlushTest, TheFiveHundredAndFirstFlushWaitsForOneToFinish) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::vector<std::shared_ptr<FileInfo>> records;
  for (int64_t id = 1; id <= 501; ++id) records.push_back(DeferredFile(handle.get(), id, 60, 10));
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(Schedule(handle.get(), records[i]));
  EXPECT_EQ(handle->files_in_async_flush(), 500);
  EXPECT_EQ(handle->bytes_in_async_flush(), 5000);
  EXPECT_EQ(GaugeValue("/file/deferred_writeback/files_in_flight"), 500);
  // A file whose write-back is in flight queues nothing more.
  EXPECT_FALSE(Schedule(handle.get(), records[0]));

  const int64_t blocked_before = MetricValueOf(kBlockedCount);
  std::atomic<bool> admitted{false};
  std::thread last = FlushInThread(handle.get(), records[500], &admitted);
  WaitForBlocked(1);
  EXPECT_FALSE(admitted.load());
  EXPECT_EQ(MetricValueOf(kBlockedCount), blocked_before + 1);
  gate_.Open();
  last.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(GaugeValue(kBlockedGauge), 0);
  records.clear();  // each record closes when its flush let go of it
  while (handle->files_in_async_flush() > 0) std::this_thread::yield();
  EXPECT_EQ(handle->bytes_in_async_flush(), 0);
  EXPECT_EQ(GaugeValue("/file/deferred_writeback/files_in_flight"), 0);
  EXPECT_EQ(GaugeValue("/file/deferred_writeback/bytes_in_flight"), 0);
}

TEST_F(AsyncFlushTest, AByteTotalAtTheLimitHoldsBackTheNextFlushButNotTheOneThatExceedsIt) {
  SetConstant("async_flush_bytes_limit", 100);
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> big = DeferredFile(handle.get(), 1, 60, 1000);
  std::shared_ptr<FileInfo> small = DeferredFile(handle.get(), 2, 60, 1);
  // Below the limit before it: admitted although it alone exceeds the limit.
  EXPECT_TRUE(Schedule(handle.get(), big));
  EXPECT_EQ(handle->bytes_in_async_flush(), 1000);
  std::atomic<bool> admitted{false};
  std::thread next = FlushInThread(handle.get(), small, &admitted);
  WaitForBlocked(1);
  EXPECT_FALSE(admitted.load());
  gate_.Open();
  next.join();
  EXPECT_TRUE(admitted.load());
}

TEST_F(AsyncFlushTest, AFlushWaitsWhileTheOldestFlushInFlightIsOlderThanItsWindow) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  // Two flushes start in the same millisecond; the first one ends at once.
  std::shared_ptr<FileInfo> quick = DeferredFile(handle.get(), 1, 60, 0, /*gated=*/false);
  std::shared_ptr<FileInfo> slow = DeferredFile(handle.get(), 2, 60);
  ASSERT_TRUE(Schedule(handle.get(), quick));
  ASSERT_TRUE(Schedule(handle.get(), slow));
  while (AsFake(quick)->async_flushes.load() == 0 || handle->files_in_async_flush() > 1) {
    std::this_thread::yield();
  }
  // The second flush still counts for the age: 2001 ms are more than a 2 s window, and exactly
  // 3000 ms are not more than a 3 s one.
  SetFakeTimeMs(kStartMs + 2001);
  std::shared_ptr<FileInfo> window_2s = DeferredFile(handle.get(), 3, 2, 0, /*gated=*/false);
  std::atomic<bool> admitted{false};
  std::thread waiting = FlushInThread(handle.get(), window_2s, &admitted);
  WaitForBlocked(1);
  SetFakeTimeMs(kStartMs + 3000);
  std::shared_ptr<FileInfo> window_3s = DeferredFile(handle.get(), 4, 3, 0, /*gated=*/false);
  EXPECT_TRUE(Schedule(handle.get(), window_3s));
  EXPECT_FALSE(admitted.load());
  gate_.Open();
  waiting.join();
  EXPECT_TRUE(admitted.load());
}

// A limit below 1 would hold back every flush for good: it is refused where it comes in. The
// smallest limit lets one flush run at a time.
TEST_F(AsyncFlushTest, LimitsBelowOneAreRefusedAndALimitOfOneLetsOneFlushRun) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  for (const char* key : {"async_flush_file_limit", "async_flush_bytes_limit"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(SetGlobalConstantFromString(key, "0"));
    EXPECT_FALSE(SetGlobalConstantFromString(key, "-1"));
    SetConstant(key, 1);
    std::shared_ptr<FileInfo> record = DeferredFile(handle.get(), 1, 60, 10, /*gated=*/false);
    EXPECT_TRUE(Schedule(handle.get(), record));
    while (handle->files_in_async_flush() > 0) std::this_thread::yield();
    SetConstant("async_flush_file_limit", 500);
    SetConstant("async_flush_bytes_limit", 1073741824);
  }
}

class LazyCloseTest : public AsyncFlushTest {
 protected:
  // A staged record of `file_id` last used at `last_use_s`, referenced only by the set.
  FakeFileInfo* StagedFile(VolumeHandle* handle, int64_t file_id, int64_t last_use_s) {
    SetConstant("force_staged_files", 1);
    std::shared_ptr<FileInfo> record = Open(handle, file_id);
    AsFake(record)->last_use_s = last_use_s;
    return AsFake(record);
  }
  void Collect() {
    RunTimerNow(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles").get());
  }
  static bool IsOpen(VolumeHandle* handle, int64_t file_id) {
    return handle->MaybeGetFileInfo(file_id_t(file_id), false) != nullptr;
  }
};

TEST_F(LazyCloseTest, TheCollectorClosesOnlyRecordsNobodyUsesStrictlyAfterTheTimeout) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  const int64_t now_s = kStartMs / 1000;
  EXPECT_EQ(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->GetDueTimeMs(),
            kStartMs + 10000);
  StagedFile(handle.get(), 1, now_s - 30);  // exactly the timeout: stays
  StagedFile(handle.get(), 2, now_s - 31);  // closed
  StagedFile(handle.get(), 3, now_s - 3600)->writeback_in_flight = true;
  StagedFile(handle.get(), 4, now_s - 3600)->writeback_failed = true;
  StagedFile(handle.get(), 5, now_s - 3600);
  std::shared_ptr<FileInfo> held = handle->MaybeGetFileInfo(file_id_t(5), false);
  Collect();
  EXPECT_TRUE(IsOpen(handle.get(), 1));
  EXPECT_FALSE(IsOpen(handle.get(), 2));
  EXPECT_TRUE(IsOpen(handle.get(), 3));
  EXPECT_TRUE(IsOpen(handle.get(), 4));
  EXPECT_TRUE(IsOpen(handle.get(), 5));
  EXPECT_EQ(handle->lazily_closed_file_count(), 4u);
  EXPECT_GE(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->GetDueTimeMs(),
            kStartMs + 10000 - 25);
  // Once the other holder let go, the next run closes it.
  held.reset();
  Collect();
  EXPECT_FALSE(IsOpen(handle.get(), 5));
}

// Intervals from the configuration reach the timer service only within what it accepts: a day
// or more would end the process there, zero or less would spin. Values outside are refused where
// they come in, and the value stays; the ends are taken.
struct TimerIntervalCase {
  int64_t periodic_s;
  int64_t collector_ms;
  int64_t periodic_due_ms;
  int64_t collector_due_ms;
};

class TimerIntervalTest : public LazyCloseTest,
                          public ::testing::WithParamInterface<TimerIntervalCase> {
 protected:
  void TearDown() override {
    SetConstant("periodic_volume_tasks_interval_s", 60);
    SetConstant("lazy_close_gc_interval_ms", 10000);
    LazyCloseTest::TearDown();
  }
};

TEST_P(TimerIntervalTest, StaysBetweenItsBoundsAndADay) {
  SetConstant("periodic_volume_tasks_interval_s", GetParam().periodic_s);
  SetConstant("lazy_close_gc_interval_ms", GetParam().collector_ms);
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  EXPECT_NEAR(timers_.Find("VolumeHandle::ExecutePeriodicRenews")->GetDueTimeMs(),
              kStartMs + GetParam().periodic_due_ms, 25);
  EXPECT_NEAR(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->GetDueTimeMs(),
              kStartMs + GetParam().collector_due_ms, 25);
}

constexpr int64_t kDayMs = int64_t{86400} * 1000;
INSTANTIATE_TEST_SUITE_P(Configured, TimerIntervalTest,
                         ::testing::Values(TimerIntervalCase{60, 10000, 60000, 10000},
                                         TimerIntervalCase{86399, kDayMs - 1000, kDayMs - 1000,
                                                           kDayMs - 1000},
                                         TimerIntervalCase{1, 1, 1000, 1}));

TEST_F(LazyCloseTest, IntervalsTheTimerServiceCannotTakeAreRefused) {
  for (const std::string& value : {"0", "-5", "86400", "259200"}) {
    EXPECT_FALSE(SetGlobalConstantFromString("periodic_volume_tasks_interval_s", value)) << value;
  }
  for (const std::string& value : {"0", "-5", "86399001", "432000000"}) {
    EXPECT_FALSE(SetGlobalConstantFromString("lazy_close_gc_interval_ms", value)) << value;
  }
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  EXPECT_NEAR(timers_.Find("VolumeHandle::ExecutePeriodicRenews")->GetDueTimeMs(),
              kStartMs + 60000, 25);
  EXPECT_NEAR(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->GetDueTimeMs(),
              kStartMs + 10000, 25);
}

TEST_F(LazyCloseTest, TheCollectorStaysOffOnceTheVolumeIsDeleted) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  StagedFile(handle.get(), 1, 0);
  metadata_node().Script(mrc::MrcManagement::kInterfaceId,
                         mrc::MrcManagement::kGetEffectiveVolumeConfigurationProcId,
                         Response::Error(pbrpc::ENTITY_NOT_FOUND, "gone"));
  SetFakeTimeMs(kStartMs + 60000);
  handle->UpdateEffectiveVolumeConfiguration();
  handle->WaitForRequestsInFlight();
  ASSERT_TRUE(handle->IsVolumeDeleted());
  Collect();
  EXPECT_TRUE(IsOpen(handle.get(), 1));
  // Not re-armed.
  EXPECT_TRUE(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->IsUnscheduled());
  // Stop drops what the set still holds.
  handle->Stop();
  EXPECT_FALSE(IsOpen(handle.get(), 1));
}

TEST_F(LazyCloseTest, DeletionWaitsForTheCloseOfAnOpenFile) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  // Not open: at once.
  int deleted_now = 0;
  handle->DeleteFileOnClose(file_id_t(9), [&] { ++deleted_now; });
  EXPECT_EQ(deleted_now, 1);

  // Held by a handle: when the last reference goes; a later deleter replaces an earlier one.
  std::shared_ptr<FileInfo> open = Open(handle.get(), 10);
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  handle->DeleteFileOnClose(file_id_t(10), [&] { ++first; });
  handle->DeleteFileOnClose(file_id_t(10), [&] { ++second; });
  EXPECT_EQ(second.load(), 0);
  open.reset();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);

  // Kept only by the set of lazily closed files: closes inside the call, on this thread.
  StagedFile(handle.get(), 11, kStartMs / 1000);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  handle->DeleteFileOnClose(file_id_t(11), [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(IsOpen(handle.get(), 11));
  EXPECT_EQ(handle->lazily_closed_file_count(), 0u);
}

TEST_F(LazyCloseTest, DataOfADeletedFileGoesThroughTheVolumesDeleter) {
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.mutable_file_layout();
  {
    // Without a deleter in the process the call fails instead of dropping the data silently.
    std::shared_ptr<VolumeHandle> handle = StartHandle();
    EXPECT_THROW(handle->DeleteFileDataOnStorage(descriptor), NorvaneException);
  }
  std::string seen_descriptor;
  VolumeFactories factories = parts_.Factories();
  std::shared_ptr<VolumeHandle> handle = MakeHandle();
  factories.delete_file_data = [&](const FileDataDeletionArguments& arguments) {
    EXPECT_EQ(arguments.volume, handle.get());
    EXPECT_EQ(arguments.mrc_service, handle->mrc_service());
    EXPECT_EQ(arguments.delete_limiter, handle->delete_limiter());
    EXPECT_NE(arguments.osd_client_factory, nullptr);
    EXPECT_TRUE(arguments.renew_credentials != nullptr);
    seen_descriptor = arguments.open_response->file_storage_descriptor().SerializeAsString();
    throw PosixErrorException("storage refused", EIO);
  };
  handle->Start("vol", factories);
  EXPECT_THROW(handle->DeleteFileDataOnStorage(descriptor), PosixErrorException);
  EXPECT_EQ(seen_descriptor, descriptor.SerializeAsString());
}

}  // namespace
}  // namespace norvane::testing
