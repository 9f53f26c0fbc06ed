// The open-file table of a volume handle: one record per file id under concurrent opens, opens
// that wait for a closing record, truncating opens, staging in the set of lazily closed files,
// the path index, snapshots, failed record construction and reports to the file-name prefetcher.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/global_constant_lookup.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/request_deadline.h"
#include "client/volume/volume_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/volume_test_parts.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;

// SYSTEM_V_FCNTL: O_RDWR and O_TRUNC.
constexpr int32_t kReadWrite = 2;
constexpr int32_t kTruncate = 512;

class OpenFileTableTest : public VolumeHandleFixture {
 protected:
  std::shared_ptr<FileInfo> OpenWith(VolumeHandle* handle, int64_t file_id, const std::string* path,
                                     bool pre_open, bool deferred_writeback, bool created = false,
                                     file_id_t parent = file_id_t(1)) {
    return handle->GetFileInfoOrCreate(
        GlobalId(file_id), parent, path, pre_open, "f" + std::to_string(file_id), created,
        [](const std::vector<std::pair<int32_t, std::string>>&, file_id_t) {}, deferred_writeback,
        false, false);
  }
  void SetForceStaged(int value) {
    ASSERT_TRUE(SetGlobalConstantFromString("force_staged_files", std::to_string(value)));
  }
  void TearDown() override {
    SetForceStaged(-1);
    VolumeHandleFixture::TearDown();
  }
};

TEST_F(OpenFileTableTest, SixteenThreadsOpeningOneNewFileShareOneRecord) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<FileInfo>> records(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      records[i] = Open(handle.get(), 42);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(parts_.records_made.load(), 1);
  for (const auto& record : records) EXPECT_EQ(record, records[0]);
  EXPECT_EQ(handle->open_file_count(), 1);
  EXPECT_EQ(handle->open_files_list_size(), 1u);
  EXPECT_EQ(AsFake(records[0])->GetLinkPath(), "(lowlevel-file)");

  records.clear();
  EXPECT_EQ(handle->open_file_count(), 0);
  EXPECT_EQ(parts_.LastOperations()->unpinned, std::vector<int64_t>{42});
}

TEST_F(OpenFileTableTest, AnOpenOfAClosingFileWaitsForTheCloseAndGetsANewRecord) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);
  ArrivalGate gate;
  AsFake(record)->on_close = [&gate] { gate.Pass(); };
  const int64_t blocked = MetricValueOf("/file/oft/blocked_waiting_for_close");

  std::thread closer([&record] { record.reset(); });
  gate.WaitForArrivals(1);
  // Closing: not open for a lookup that does not wait.
  EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(42), false), nullptr);

  std::shared_ptr<FileInfo> reopened;
  std::thread opener([&] { reopened = Open(handle.get(), 42); });
  while (MetricValueOf("/file/oft/current_blocked_waiting_for_close") < 1) {
    std::this_thread::yield();
  }
  EXPECT_EQ(MetricValueOf("/file/oft/blocked_waiting_for_close"), blocked + 1);
  EXPECT_EQ(parts_.records_made.load(), 1);
  gate.Open();
  closer.join();
  opener.join();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(parts_.records_made.load(), 2);
  EXPECT_EQ(MetricValueOf("/file/oft/current_blocked_waiting_for_close"), 0);
  EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(42), false), reopened);
}

TEST_F(OpenFileTableTest, TruncatingOpensAreNeverServedFromTheTable) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  bool found = true;
  EXPECT_EQ(handle->TryOpenFromOpenFileInfo(file_id_t(42), "u", kReadWrite, false, &found, nullptr,
                                            false),
            nullptr);
  EXPECT_FALSE(found);

  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);
  EXPECT_EQ(handle->TryOpenFromOpenFileInfo(file_id_t(42), "u", kReadWrite | kTruncate, false,
                                            &found, nullptr, false),
            nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(AsFake(record)->served_opens.load(), 0);
  handle->TryOpenFromOpenFileInfo(file_id_t(42), "u", kReadWrite, false, &found, nullptr, false);
  EXPECT_TRUE(found);
  EXPECT_EQ(AsFake(record)->served_opens.load(), 1);

  // Sizes and times of writes come from open records only.
  pbrpc::OSDWriteResponse response;
  int64_t mtime = 0;
  EXPECT_FALSE(handle->MergeLastWriteIntoStat(file_id_t(43), nullptr, &response, &mtime));
  handle->SetMtimeOnOpenFile(file_id_t(42), 123456789);
  handle->SetMtimeOnOpenFile(file_id_t(43), 1);
  EXPECT_TRUE(handle->MergeLastWriteIntoStat(file_id_t(42), nullptr, &response, &mtime));
  EXPECT_EQ(mtime, 123456789);
}

TEST_F(OpenFileTableTest, StagedRecordsStayOpenInTheSetOfLazilyClosedFiles) {
  struct Case {
    int force_staged;
    bool deferred_writeback;
    bool pre_open;
    bool staged;
  };
  const Case cases[] = {
      {-1, false, false, false}, {-1, true, false, true}, {-1, false, true, true},
      {0, true, false, false},   {0, false, true, true},  {1, false, false, true},
  };
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  int64_t file_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "force " << c.force_staged << " deferred "
                                      << c.deferred_writeback << " pre-open " << c.pre_open);
    SetForceStaged(c.force_staged);
    ++file_id;
    OpenWith(handle.get(), file_id, nullptr, c.pre_open, c.deferred_writeback);
    EXPECT_EQ(handle->lazily_closed_file_count(), c.staged ? 1u : 0u);
    EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(file_id), false) != nullptr, c.staged);
    if (!c.staged) continue;
    // A later open that is not staged takes the record out of the set: it closes with its
    // last handle.
    SetForceStaged(-1);
    std::shared_ptr<FileInfo> record = OpenWith(handle.get(), file_id, nullptr, false, false);
    EXPECT_EQ(handle->lazily_closed_file_count(), 0u);
    record.reset();
    EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(file_id), false), nullptr);
  }
  // A staged record that a staged open finds is left where it is.
  SetForceStaged(1);
  std::shared_ptr<FileInfo> first = OpenWith(handle.get(), 200, nullptr, false, false);
  std::shared_ptr<FileInfo> second = OpenWith(handle.get(), 200, nullptr, false, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(handle->lazily_closed_file_count(), 1u);
}

TEST_F(OpenFileTableTest, ThePathIndexFollowsOpensUnlinksAndCloses) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  const std::string path = "/dir/a";
  const int64_t collisions = MetricValueOf("/file/oft/concurrent_rename_path_map_collision");
  LoggedMessages logged;
  std::shared_ptr<FileInfo> first = OpenWith(handle.get(), 42, &path, false, false);
  EXPECT_EQ(first->GetLinkPath(), path);
  // A second open of the same file under its path counts as a collision too.
  std::shared_ptr<FileInfo> again = OpenWith(handle.get(), 42, &path, false, false);
  EXPECT_EQ(again, first);
  // A stale entry (a rename the table was not told about) is re-pointed.
  std::shared_ptr<FileInfo> renamed = OpenWith(handle.get(), 43, &path, false, false);
  EXPECT_EQ(MetricValueOf("/file/oft/concurrent_rename_path_map_collision"), collisions + 2);
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("I File path collision of path /dir/a overwriting file id 42 with file id "
                       "43. This usually happens with highly concurrent Open/Rename/Delete "
                       "workloads that work on same files."));

  // Closing 42: its path now names 43 and stays.
  first.reset();
  again.reset();
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("I /dir/a mapped to 43 but file 42 was removed. file " + GlobalId(42)));
  EXPECT_EQ(handle->open_file_count(), 1);

  // An unlink of the path clears the open record's link path and drops the entry.
  handle->NotifyUnlink(path);
  EXPECT_EQ(renamed->GetLinkPath(), "");
  handle->NotifyUnlink("");  // the low-level unlink only counts
  renamed.reset();
  EXPECT_EQ(handle->open_file_count(), 0);
  // The path is free again: a new open of it is no collision.
  std::shared_ptr<FileInfo> fresh = OpenWith(handle.get(), 44, &path, false, false);
  EXPECT_EQ(MetricValueOf("/file/oft/concurrent_rename_path_map_collision"), collisions + 2);
}

TEST_F(OpenFileTableTest, ASnapshotMovesTheRecordToItsNewFileId) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  const std::string path = "/snap";
  std::shared_ptr<FileInfo> record = OpenWith(handle.get(), 42, &path, false, false);
  AsFake(record)->SetGlobalFileId(GlobalId(50));
  handle->AddSnapshot(GlobalId(42), GlobalId(50), path, pbrpc::Stat(), record);
  EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(50), false), record);
  EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(42), false), nullptr);
  EXPECT_EQ(parts_.LastOperations()->absorbed, std::vector<int64_t>{42});
  record.reset();
  EXPECT_EQ(handle->open_file_count(), 0);
  // The path went with the record: a new open under it is no collision.
  const int64_t collisions = MetricValueOf("/file/oft/concurrent_rename_path_map_collision");
  std::shared_ptr<FileInfo> next = OpenWith(handle.get(), 51, &path, false, false);
  EXPECT_EQ(MetricValueOf("/file/oft/concurrent_rename_path_map_collision"), collisions);
}

TEST_F(OpenFileTableTest, WriteAnswersOfARecordReachTheMetadataCacheWithItsPath) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  const std::string path = "/w";
  std::shared_ptr<FileInfo> by_path = OpenWith(handle.get(), 42, &path, false, false);
  std::shared_ptr<FileInfo> low_level = Open(handle.get(), 43);
  AsFake(by_path)->arguments().write_response_callback(file_id_t(42), pbrpc::OSDWriteResponse(), 1);
  AsFake(low_level)->arguments().write_response_callback(file_id_t(43), pbrpc::OSDWriteResponse(),
                                                         1);
  const std::vector<std::pair<int64_t, std::string>> expected = {{42, "/w"},
                                                                 {43, "(lowlevel-file)"}};
  EXPECT_EQ(parts_.LastOperations()->write_responses, expected);
}

TEST_F(OpenFileTableTest, AFailedRecordConstructionLeavesNoEntryBehind) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  const std::string path = "/broken";
  parts_.fail_records = 1;
  EXPECT_THROW(OpenWith(handle.get(), 42, &path, false, false), NorvaneException);
  EXPECT_EQ(handle->open_file_count(), 0);
  EXPECT_EQ(handle->open_files_list_size(), 0u);
  // A later open neither waits nor counts a collision.
  const int64_t blocked = MetricValueOf("/file/oft/blocked_waiting_for_close");
  const int64_t collisions = MetricValueOf("/file/oft/concurrent_rename_path_map_collision");
  std::shared_ptr<FileInfo> record = OpenWith(handle.get(), 42, &path, false, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(MetricValueOf("/file/oft/blocked_waiting_for_close"), blocked);
  EXPECT_EQ(MetricValueOf("/file/oft/concurrent_rename_path_map_collision"), collisions);
}

TEST_F(OpenFileTableTest, OpensRegisterOnTheStatusPageTableUnlessTheOptionsLeaveItOut) {
  OpenFileTableStatusPage* table = OpenFileTableStatusPage::GetInstance();
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> registered = Open(handle.get(), 9170);
  ASSERT_NE(registered->GetOpenFileInfo(), nullptr);
  EXPECT_EQ(registered->GetOpenFileInfo()->key(), GlobalId(9170));
  EXPECT_TRUE(table->files().Get(GlobalId(9170), nullptr));

  // Nothing would ever drop what a table that is left out holds.
  options_.no_open_file_table_ = true;
  std::shared_ptr<FileInfo> unregistered = Open(handle.get(), 9171);
  EXPECT_EQ(unregistered->GetOpenFileInfo(), nullptr);
  EXPECT_FALSE(table->files().Get(GlobalId(9171), nullptr));
  options_.no_open_file_table_ = false;
}

TEST_F(OpenFileTableTest, OpensOfExistingFilesReachThePrefetcher) {
  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  configuration->mutable_prefetch_configuration()->set_file_name_regex("f(\\d+)");
  configuration->mutable_prefetch_configuration()->set_regex_match_index(1);
  metadata().SetConfiguration(configuration);
  auto client =
      std::make_unique<ClientImplementation>(cluster_client_->factory(), &options_, dir::NFS_PROXY);
  std::shared_ptr<VolumeHandle> handle = StartHandle(client.get());
  ASSERT_EQ(parts_.engines.size(), 1u);
  FakePrefetchEngine* engine = parts_.engines[0].get();

  std::shared_ptr<FileInfo> existing = OpenWith(handle.get(), 1, nullptr, false, false);
  std::shared_ptr<FileInfo> created = OpenWith(handle.get(), 2, nullptr, false, false, true);
  std::shared_ptr<FileInfo> pre_opened = OpenWith(handle.get(), 3, nullptr, true, false);
  // Without a parent the open cannot be placed; it is not reported (and does not fail).
  std::shared_ptr<FileInfo> orphan =
      OpenWith(handle.get(), 4, nullptr, false, false, false, file_id_t(0));
  handle->RecordPreOpenDone(file_id_t(1), "f3");
  const std::vector<FakePrefetchEngine::Access> accesses = engine->Accesses();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].file_name, "f1");
  EXPECT_FALSE(accesses[0].prefetched);
  EXPECT_TRUE(accesses[0].has_callback);
  EXPECT_EQ(accesses[1].file_name, "f3");
  EXPECT_TRUE(accesses[1].prefetched);
  EXPECT_FALSE(accesses[1].has_callback);
}

TEST_F(OpenFileTableTest, RecordsThatOutliveTheirVolumeCloseWithoutIt) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);
  FakeFileInfo* fake = AsFake(record);
  handle->Stop();
  handles_.clear();
  std::weak_ptr<VolumeHandle> weak = handle;
  handle.reset();
  EXPECT_TRUE(weak.expired());
  const int destroyed = FakeFileInfo::destroyed().load();
  EXPECT_FALSE(fake->closed.load());
  // Its callbacks no longer reach the volume.
  fake->arguments().renew_credentials(record->GetFileAccessCapability(), kNoRenewal);
  fake->arguments().write_response_callback(file_id_t(42), pbrpc::OSDWriteResponse(), 0);
  record.reset();
  EXPECT_EQ(FakeFileInfo::destroyed().load(), destroyed + 1);
}

// A request lets go of a record's last reference while the volume's last other owner lets go of
// the volume: the owner waits until the record's deleter holds the volume (or has let go of the
// record), then lets go at once, so that the deleter's reference is the volume's last in many
// rounds. The volume's destructor
// (on whichever thread let go last) waits for the record's close, which must have been queued by
// then: every round ends, and every record closes.
TEST_F(OpenFileTableTest, ARequestThatLetsGoOfARecordAndOfItsVolumesLastReferenceEnds) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // Shared with the threads, and left behind should a round hang (the test then fails).
    struct Round {
      std::shared_ptr<VolumeHandle> handle;
      std::shared_ptr<FileInfo> record;
      std::weak_ptr<VolumeHandle> weak;
      std::atomic<bool> released{false};
      EventCounter ended;
    };
    auto* state = new Round;
    state->handle = StartHandle();
    state->record = Open(state->handle.get(), 42);
    state->handle->Stop();
    handles_.clear();
    state->weak = state->handle;
    ASSERT_EQ(state->weak.use_count(), 1);
    const int destroyed = FakeFileInfo::destroyed().load();
    std::thread owner([state] {
      while (state->weak.use_count() < 2 && !state->released.load()) {
      }
      state->handle.reset();
      state->ended.Add();
    });
    std::thread request([state] {
      const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 600000);
      state->record.reset();
      state->released = true;
      state->ended.Add();
    });
    if (!state->ended.WaitFor(2, std::chrono::seconds(60))) {
      owner.detach();
      request.detach();
      FAIL() << "round " << round << ": the volume's destructor waits for a close never queued";
    }
    owner.join();
    request.join();
    EXPECT_TRUE(state->weak.expired());
    EXPECT_EQ(FakeFileInfo::destroyed().load(), destroyed + 1) << "round " << round;
    delete state;
  }
}

}  // namespace
}  // namespace norvane::testing
