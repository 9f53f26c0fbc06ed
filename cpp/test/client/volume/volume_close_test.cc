// Closing a volume: Stop writes back every open file (also the deferred flushes it queues) and
// names the files still open, TryCloseIfUnused refuses while anything is in flight, and
// TryReleaseAllLocks releases the locks of every open file.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/options/global_constant_lookup.h"
#include "client/volume/volume_handle.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "test/client/log/logged_messages.h"
#include "test/client/threads/threads_test_support.h"
#include "test/client/volume/volume_test_parts.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class VolumeCloseTest : public VolumeHandleFixture {
 protected:
  void TearDown() override {
    ASSERT_TRUE(SetGlobalConstantFromString("force_staged_files", "-1"));
    VolumeHandleFixture::TearDown();
  }
  // The messages of `logged` that mention the volume, with their level letters.
  static std::vector<std::string> VolumeLines(const LoggedMessages& logged,
                                              const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : logged.GetWithLevels()) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(VolumeCloseTest, StopWithoutOpenFilesLogsOnlyTheClosing) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  LoggedMessages logged;
  handle->Stop();
  EXPECT_THAT(VolumeLines(logged, kVolumeUuid),
              ElementsAre(std::string("I Closing volume ") + kVolumeUuid));
  EXPECT_TRUE(timers_.Find("VolumeHandle::ExecutePeriodicRenews")->IsUnscheduled());
  EXPECT_TRUE(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->IsUnscheduled());
}

TEST_F(VolumeCloseTest, StopFlushesEveryOpenFileAndNamesThemAfterTheStagedOnesClosed) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::vector<std::shared_ptr<FileInfo>> open = {Open(handle.get(), 5), Open(handle.get(), 6),
                                                 Open(handle.get(), 7)};
  ASSERT_TRUE(SetGlobalConstantFromString("force_staged_files", "1"));
  std::shared_ptr<FileInfo> staged = Open(handle.get(), 8);
  int flushes_at_close = -1;
  AsFake(staged)->on_close = [&] { flushes_at_close = AsFake(open[0])->flushes.load(); };
  staged.reset();
  AsFake(open[1])->fail_flush = true;

  LoggedMessages logged;
  handle->Stop();
  EXPECT_EQ(flushes_at_close, 0);
  EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(8), false), nullptr);
  for (const auto& record : open) EXPECT_EQ(AsFake(record)->flushes.load(), 1);
  const std::vector<std::string> lines = logged.GetWithLevels();
  EXPECT_THAT(lines, Contains("E Error closing file storage unreachable"));
  EXPECT_THAT(lines, Contains(std::string("E Closing volume ") + kVolumeUuid +
                              " with open files: 5 6 7"));
  // Stop closes no record that is still held.
  EXPECT_NE(handle->MaybeGetFileInfo(file_id_t(5), false), nullptr);
}

TEST_F(VolumeCloseTest, StopWaitsForTheDeferredFlushesItQueues) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> record = Open(handle.get(), 5);
  ArrivalGate gate;
  AsFake(record)->deferral_s = 30;
  AsFake(record)->on_async_flush = [&gate] { gate.Pass(); };
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    handle->Stop();
    stopped = true;
  });
  gate.WaitForArrivals(1);
  // The flush that Stop handed to the asynchronous flushes is running: Stop has not returned.
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stop.join();
  EXPECT_EQ(AsFake(record)->async_flushes.load(), 1);
  EXPECT_EQ(handle->files_in_async_flush(), 0);
}

TEST_F(VolumeCloseTest, AVolumeStaysOpenWhileARenewalIsOutstanding) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> record = Open(handle.get(), 5);
  metadata_node().Script(pbrpc::MRCService::kInterfaceId,
                         pbrpc::MRCService::kRenewMultipleCredentialsProcId, Response::Never());
  handle->RenewFileCredentials(AsFake(record)->GetFileAccessCapability(), RenewalToken{5});
  record.reset();
  handle->ExecutePeriodicCredentialsRenewal();  // drops the closed record from the list
  EXPECT_FALSE(handle->TryCloseIfUnused());
  // The call is lost with its node and is not retried: the renewal ends.
  metadata_node().Stop();
  handle->WaitForRequestsInFlight();
  metadata_node().Start();
  EXPECT_TRUE(handle->TryCloseIfUnused());
  EXPECT_TRUE(timers_.Find("VolumeHandle::GarbageCollectLazilyClosedFiles")->IsUnscheduled());
}

TEST_F(VolumeCloseTest, LocksOfEveryOpenFileAreReleased) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  {
    LoggedMessages logged;
    handle->TryReleaseAllLocks();
    EXPECT_THAT(VolumeLines(logged, "lock"), IsEmpty());
  }
  std::vector<std::shared_ptr<FileInfo>> open = {Open(handle.get(), 1), Open(handle.get(), 2),
                                                 Open(handle.get(), 3)};
  open[2].reset();  // closed: dropped from the list
  AsFake(open[0])->fail_lock_release = true;
  LoggedMessages logged;
  handle->TryReleaseAllLocks();
  EXPECT_EQ(AsFake(open[0])->lock_releases.load(), 1);
  EXPECT_EQ(AsFake(open[1])->lock_releases.load(), 1);
  EXPECT_EQ(handle->open_files_list_size(), 2u);
  const std::vector<std::string> lines = logged.GetWithLevels();
  // A failed release is the task's own business.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Error trying to release locks"))));
  EXPECT_THAT(lines, Contains(std::string("I Released all locks for volume ") + kVolumeUuid +
                              " with open files: 1 2"));
}

}  // namespace
}  // namespace norvane::testing
