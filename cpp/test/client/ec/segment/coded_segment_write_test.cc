// Writes, flushes, syncs, commits and truncates of coded segments against the storage doubles,
// with the coding rows encoding real parity, and reads of what was written with devices down.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/scope_guard.h"
#include "client/cache/lost_writes.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/ec/coded_segment_constants.h"
#include "data/STORAGESERVICE.client.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/rows/coding_row_manager.h"
#include "client/ec/segment/coded_segment.h"
#include "client/ec/stripe_state.h"
#include "client/file/file_size_updater.h"
#include "client/file/plain_file.h"
#include "client/io/read_result.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/segment/file_stripe.h"
#include "client/sync/deadline.h"
#include "client/threads/request_deadline.h"
#include "test/client/ec/segment/bounded_threads.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "test/client/sync/thread_state.h"
#include "testing/constant_override.h"
#include "testing/doubles/held_call.h"
#include "testing/doubles/metadata_double.h"
#include "client/threads/operation_context.h"
#include "client/threads/rpc_mode.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Storage = osd::StorageService;

constexpr int64_t kWriteObject = 64 * 1024;
constexpr int32_t kWriteBlock = 4096;

SegmentSetup WriteSetup(int32_t data, int32_t parity, int64_t rows) {
  SegmentSetup setup;
  setup.data_stripes = data;
  setup.coding_stripes = parity;
  setup.coding = pbrpc::DistributionSchema::REED_SOLOMON;
  setup.object_size = kWriteObject;
  setup.block_size = kWriteBlock;
  setup.length = rows * data * kWriteObject;
  setup.striping = pbrpc::DistributionSchema::BLOCK_LEVEL;
  return setup;
}

std::string WriteData(int64_t size, int seed) {
  std::string data(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    data[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed * 17 + i / 4093) % 251);
  }
  return data;
}

class CodedWriteTest : public SegmentTest {
 protected:
  explicit CodedWriteTest(SegmentSetup setup = WriteSetup(4, 2, 8)) : SegmentTest(setup) {
    previous_sleeper_ = SetEcRetrySleeperForTesting([this] {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
      ++slept_;
      if (on_sleep_) on_sleep_();
    });
    mrc_node_.AddService(std::make_shared<MetadataDouble>());
    mrc_channels_.AddTarget("volume:vol", &mrc_node_);
  }
  ~CodedWriteTest() override {
    // A commit whose request stopped waiting runs until its segment closes.
    GoOnWithRetries();
    for (auto& segment : segments_) segment->Close();
    segments_.clear();
    if (updater_ != nullptr) updater_->CloseAndWaitForPendingUpdate();
    SetEcRetrySleeperForTesting(previous_sleeper_);
  }

  int32_t Stripes() const { return setup_.data_stripes + setup_.coding_stripes; }

  // A writeable coded segment of a file just created (every stripe UNUSED).
  CodedSegment* MakeNew(const std::string& owner = "writer", bool with_updater = false,
                        int64_t max_open_rows = 5) {
    FileSizeUpdater* updater = nullptr;
    if (with_updater) {
      updater_ = std::make_shared<FileSizeUpdater>(
          &mrc_, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
      updater_->SetCredentialsHolder(&holder_);
      updater = updater_.get();
    }
    CodedSegment* segment = Adopt(std::make_unique<CodedSegment>(
        owner, *factory_, updater, kSegmentFileId, setup_.start, setup_.length,
        setup_.object_size, setup_.block_size, 1, max_open_rows, 1, schema_, true, nullptr,
        nullptr, [](pbrpc::OSDWriteResponse*) {}));
    segment->SetFileHasJustBeenCreated();
    return segment;
  }

  // A second client's segment over what the doubles hold, `size` bytes long.
  CodedSegment* MakeReader(int64_t size) {
    CodedSegment* segment = Adopt(std::make_unique<CodedSegment>(
        "reader", *factory_, nullptr, kSegmentFileId, setup_.start, setup_.length,
        setup_.object_size, setup_.block_size, 1, 5, 1, schema_, false, nullptr, nullptr,
        nullptr));
    bool wrong = false;
    bool second = false;
    segment->InitializeFileSize(size, 0, false, &wrong, &second);
    return segment;
  }

  // Writes `data` from segment offset `at`, one segment object at a time, as the file layer does.
  void WriteAt(CodedSegment* segment, int64_t at, const std::string& data, bool sync = false) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t offset = at + done;
      const int64_t object = offset / setup_.object_size;
      const int64_t begin = offset % setup_.object_size;
      const int64_t n =
          std::min<int64_t>(setup_.object_size - begin, static_cast<int64_t>(data.size()) - done);
      Completion written;
      segment->Write(object, begin, n, data.data() + done, sync, false, written.Callback(), false,
                     AccessPattern::Sequential);
      EXPECT_EQ(n, written.Wait());
      done += n;
    }
  }

  std::string ReadAt(CodedSegment* segment, int64_t at, int64_t size, bool direct = false) {
    std::string out(static_cast<size_t>(size), 'x');
    for (int64_t done = 0; done < size;) {
      const int64_t offset = at + done;
      const int64_t object = offset / setup_.object_size;
      const int64_t begin = offset % setup_.object_size;
      const int64_t n = std::min<int64_t>(setup_.object_size - begin, size - done);
      ReadResultCollector collector(n, out.data() + done);
      ReadResultView view(&collector, 0, n);
      segment->Read(object, begin, n, &view, direct, nullptr, AccessPattern::Sequential);
      done += n;
    }
    return out;
  }

  // A stable write of `data` at segment offset `offset`; each object's completion counts one in
  // `*completions` (when set). Its failure goes to the caller.
  void StableWrite(CodedSegment* segment, int64_t offset, const std::string& data,
                   int* completions = nullptr) {
    segment->WriteRange(
        offset, static_cast<int64_t>(data.size()), data.data(), true, false,
        [completions] {
          return [completions](int64_t) {
            if (completions != nullptr) ++*completions;
          };
        },
        false, AccessPattern::Random);
  }

  // Every call of `proc_id` on the stripe's device answers `response` from now on (or `times`).
  void Answer(int32_t stripe, uint32_t proc_id, Response response, int times = 0) {
    DoubleOf(stripe).Script({proc_id, "", StorageFault::kAnswer, std::move(response), times});
  }
  void Fail(int32_t stripe, uint32_t proc_id, pbrpc::ErrorType error, int times = 0) {
    Answer(stripe, proc_id, Response::Error(error, "scripted"), times);
  }

  std::string Stored(int32_t stripe, int64_t object = 0) {
    return store_->ObjectData(Device(stripe), StripeFileId(stripe), object);
  }

  // The metadata service's updateFileSize requests.
  std::vector<pbrpc::UpdateFileSizeRequest> SizeUpdates() {
    std::vector<pbrpc::UpdateFileSizeRequest> updates;
    for (const RecordedRequest& call : mrc_node_.requests()) {
      if (call.proc_id != pbrpc::MRCService::kUpdateFileSizeProcId) continue;
      pbrpc::UpdateFileSizeRequest request;
      request.ParseFromString(call.message);
      updates.push_back(request);
    }
    return updates;
  }

  // An erasure-coded plain file of `size` bytes over the doubles, as the client opens it.
  // REQUIRES: the coded-segment factory is installed and `updater_` is set.
  std::unique_ptr<PlainFile> OpenPlainFile(int32_t flags, int64_t size) {
    pbrpc::openResponse open;
    *open.mutable_file_storage_descriptor() = Descriptor(1);
    *open.mutable_file_storage_descriptor()->mutable_on_disk_format() = format_;
    *open.mutable_file_storage_descriptor()->mutable_distribution() = schema_;
    open.mutable_stat()->mutable_posix_attrs()->set_size(size);
    holder_.UpdateCredentials(open.file_storage_descriptor());
    auto file = std::make_unique<PlainFile>(&mrc_, &osd_factory_, &holder_, updater_.get(),
                                            nullptr, nullptr, false, 1, false,
                                            [](const char*, const Range&) {});
    file->Reconfigure(open);
    file->OpenFile(flags, open, false, {}, false, {});
    return file;
  }

  int Slept() {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    return slept_;
  }

  // From now on every wait between EC retries lasts until GoOnWithRetries; the future is ready
  // once the first wait began.
  std::future<void> HoldRetryWaits() {
    on_sleep_ = [this] {
      if (!retries_held_told_.exchange(true)) retries_held_.set_value();
      retries_going_on_.wait();
    };
    return retries_held_.get_future();
  }
  // Runs `before` (the devices come back), then ends the waits; once only.
  void GoOnWithRetries(const std::function<void()>& before = nullptr) {
    if (retries_gone_on_) return;
    retries_gone_on_ = true;
    if (before) before();
    retries_go_on_.set_value();
  }

  // `stripes` answer again (their scripts cleared) and the held retries go on; once only.
  void BringBackAndGoOn(const std::vector<int32_t>& stripes) {
    GoOnWithRetries([this, &stripes] {
      for (int32_t s : stripes) DoubleOf(s).ClearScripts();
    });
  }

  // Sends `request` under a deadline `bound_ms` from now, on a thread of its own whose retries
  // never give up: it must answer "later" (RequestDeadlineExceededException) between its
  // deadline and a second after it. A request still waiting after 30 s fails the test instead of
  // hanging it, `release` having let it go.
  void ExpectAnswerLaterBy(int64_t bound_ms, const std::function<void()>& request,
                           const std::function<void()>& release) {
    const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + bound_ms;
    std::future<void> answered = std::async(std::launch::async, [&] {
      ScopedRpcRetryMode forever(kRpcRetryForever, true);
      const ScopedRequestDeadline deadline(deadline_ms);
      EXPECT_THROW(request(), RequestDeadlineExceededException);
    });
    const bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) release();
    answered.get();
    ASSERT_TRUE(in_time) << "the request waited for the devices";
    const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs();
    EXPECT_GE(end_ms, deadline_ms);
    EXPECT_LT(end_ms, deadline_ms + 1000);
  }

  // A run that a pool thread took up only after its requester's deadline does not begin (on three
  // loaded cores that took longer than a test's 300 ms): `send` sends the request again, as a
  // client sends one answered "later", until a write-back waits between its tries (`retrying`).
  static void SendAgainUntilRetrying(std::future<void>* retrying,
                                     const std::function<void()>& send) {
    for (int sent = 1;
         sent < 30 && retrying->wait_for(std::chrono::seconds(1)) != std::future_status::ready;
         ++sent) {
      send();
    }
  }

  // The body of the tests of a kept outcome and another client's write over its range.
  void ExpectSameWriteSentAgainAfterAnotherClientsWriteWritesAgain(bool drop_cache) {
    CodedSegment* segment = MakeNew();
    const std::string first = WriteData(2 * kWriteObject, 65);
    WriteAt(segment, 0, first);
    segment->Sync();
    for (int32_t s : {0, 4}) Fail(s, Storage::kWriteProcId, pbrpc::INVALID_STATE);
    std::future<void> retrying = HoldRetryWaits();
    const auto release = [this] { BringBackAndGoOn({0, 4}); };
    const ScopeGuard always_released(release);
    const std::string mine = WriteData(kWriteBlock, 66);
    const auto write_mine = [&] {
      Completion written;
      segment->Write(0, 0, kWriteBlock, mine.data(), true, false, written.Callback(), false,
                     AccessPattern::Random);
    };
    ExpectAnswerLaterBy(300, write_mine, release);
    release();
    segment->WaitForPendingAsyncCommits(kNoDeadline);
    // Written once its run ended; its lease goes back.
    segment->Flush();

    const int64_t size = static_cast<int64_t>(first.size());
    CodedSegment* other = MakeReader(size);
    other->UpdateEcState();
    const std::string theirs = WriteData(kWriteBlock, 67);
    StableWrite(other, 0, theirs);
    other->Flush();
    ASSERT_TRUE(ReadAt(MakeReader(size), 0, kWriteBlock) == theirs);

    if (drop_cache) segment->DropCache();
    {
      const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 30'000);
      write_mine();
    }
    segment->Flush();
    EXPECT_TRUE(ReadAt(MakeReader(size), 0, kWriteBlock) == mine)
        << "the write sent again took the outcome of a run whose bytes were written over";
  }

  ServiceNode mrc_node_{"volume:vol"};
  InProcessRpcChannelFactory mrc_channels_{"coded_write_test"};
  pbrpc::MRCService mrc_{mrc_channels_.CreateChannel({"volume:vol"}).release()};
  std::shared_ptr<FileSizeUpdater> updater_;
  std::mutex sleep_mutex_;
  int slept_ = 0;
  std::function<void()> on_sleep_;
  EcRetrySleeper previous_sleeper_;
  std::promise<void> retries_held_;
  std::atomic<bool> retries_held_told_{false};
  std::promise<void> retries_go_on_;
  std::shared_future<void> retries_going_on_ = retries_go_on_.get_future().share();
  bool retries_gone_on_ = false;
};

// ----- Write.

TEST_F(CodedWriteTest, AnEmptyWriteAnswersZeroWithoutLeaseOrChecks) {
  CodedSegment* segment = MakeNew();
  ForgetRequests();
  Completion done;
  // Not even the object number is checked.
  segment->Write(-1, 0, 0, nullptr, false, false, done.Callback(), false,
                 AccessPattern::Sequential);
  EXPECT_EQ(0, done.Wait());
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(Requests(s, Storage::kGetFileSizeProcId).empty()) << s;
  }
}

TEST_F(CodedWriteTest, DeallocationIsRefusedBeforeAnyLease) {
  CodedSegment* segment = MakeNew();
  ForgetRequests();
  const std::string data(100, 'd');
  bool called = false;
  try {
    segment->Write(0, 0, 100, data.data(), false, false, [&called](int64_t) { called = true; },
                   true, AccessPattern::Sequential);
    ADD_FAILURE() << "a deallocation was accepted";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(pbrpc::NOT_IMPLEMENTED, e.GetErrorType());
    EXPECT_STREQ("Calling deallocate on vol:42 which is not supported for EC files", e.what());
  }
  EXPECT_FALSE(called);
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(Requests(s, Storage::kGetFileSizeProcId).empty()) << s;
  }
}

TEST_F(CodedWriteTest, APolicyOfSyncWritesCommitsEveryWriteBeforeItReturns) {
  pbrpc::IoPolicy policy;
  policy.set_sync_writes(pbrpc::ENABLE_ALWAYS);
  config_ = std::make_unique<CacheConfiguration>(policy, false, 0, false);
  config_->SetOnDiskFormat(format_);
  factory_ = std::make_unique<BaseFileFactory>(&osd_factory_, &holder_, format_, config_.get(),
                                               nullptr);
  CodedSegment* segment = MakeNew();
  const int64_t counted = clientErasureCodingDirectOrSyncEcWrites.Get();
  const std::string data = WriteData(3 * kWriteBlock + 100, 1);
  ForgetRequests();
  // Not asked to be synchronous: the policy makes it so.
  WriteAt(segment, 0, data, false);
  EXPECT_GT(clientErasureCodingDirectOrSyncEcWrites.Get(), counted);
  EXPECT_FALSE(segment->ec_state_holder()->IsDirty());
  EXPECT_FALSE(segment->coding_row_manager()->HasRows());
  const int64_t commit_id = segment->ec_state_holder()->GetCurrentCommitId();
  EXPECT_GT(commit_id, 0);
  for (int32_t s = 0; s < Stripes(); ++s) {
    const std::vector<osd::StorageServiceRequest> commits =
        Requests(s, Storage::kCommitEcStateProcId);
    ASSERT_FALSE(commits.empty()) << s;
    EXPECT_EQ(commit_id, commits.back().commit_ec_state_request().commit_id()) << s;
  }
  EXPECT_TRUE(ReadAt(MakeReader(static_cast<int64_t>(data.size())), 0,
                     static_cast<int64_t>(data.size())) == data);
}

TEST_F(CodedWriteTest, MebibyteWritesFlushedReadBackEqualThroughASecondClient) {
  CodedSegment* writer = MakeNew();
  const std::string first = WriteData(kMiB, 2);
  const std::string second = WriteData(kMiB, 3);
  ForgetRequests();
  WriteAt(writer, 0, first);
  WriteAt(writer, kMiB, second);
  writer->Flush();
  EXPECT_FALSE(writer->ec_state_holder()->IsDirty());
  const int64_t commit_id = writer->ec_state_holder()->GetCurrentCommitId();
  EXPECT_GT(commit_id, 0);

  CodedSegment* reader = MakeReader(2 * kMiB);
  reader->UpdateEcState();
  EXPECT_THAT(reader->ec_state_holder()->GetStripeCommitIds(),
              ElementsAre(commit_id, commit_id, commit_id, commit_id, commit_id, commit_id));
  EXPECT_TRUE(ReadAt(reader, 0, kMiB) == first);
  EXPECT_TRUE(ReadAt(reader, kMiB, kMiB) == second);
}

TEST_F(CodedWriteTest, AnInterruptedWriteStopsWithoutCallingBack) {
  CodedSegment* segment = MakeNew();
  TestOperationContext context;
  context.Cancel();
  OperationContext::Set(&context);
  const std::string data = WriteData(2 * kWriteBlock, 13);
  bool called = false;
  try {
    segment->Write(0, 0, static_cast<int64_t>(data.size()), data.data(), false, false,
                   [&called](int64_t) { called = true; }, false, AccessPattern::Sequential);
    ADD_FAILURE() << "the interrupted write went on";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.GetErrno());
  }
  OperationContext::Clear();
  EXPECT_FALSE(called);
}

TEST_F(CodedWriteTest, AFlushOfACleanSegmentSendsNothing) {
  CodedSegment* segment = MakeNew();
  ForgetRequests();
  segment->Flush();
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(Requests(s, Storage::kGetFileSizeProcId).empty()) << s;
    EXPECT_TRUE(Requests(s, Storage::kCommitEcStateProcId).empty()) << s;
  }
}

TEST_F(CodedWriteTest, AfterTheFirstSyncCachedWritesAreCountedButStayCached) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 14));
  segment->Sync();
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_EQ(1u, Requests(s, Storage::kSyncFileProcId).size()) << s;
  }
  const int64_t counted = clientErasureCodingDirectOrSyncEcWrites.Get();
  ForgetRequests();
  WriteAt(segment, kWriteBlock, WriteData(kWriteBlock, 15));
  EXPECT_EQ(counted + 1, clientErasureCodingDirectOrSyncEcWrites.Get());
  EXPECT_TRUE(segment->coding_row_manager()->HasDirtyRows());
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(Requests(s, Storage::kCommitEcStateProcId).empty()) << s;
  }
}

// A close drops the dirty objects of the rows it finds at once. A prefetch of the segment (as
// the read ahead of a sequential overwriter) that holds such an object, its load still out, ends
// before the row goes: the row is dropped ("dirty on close") only after the prefetch let the
// object go, never under it.
TEST_F(CodedWriteTest, AClosingSegmentLetsAPrefetchOfARowsObjectEndBeforeTheRowGoes) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 70));
  segment->Sync();
  // Block row 0 of stripe 1, cached in row 0 (dirty); no read ahead of its own.
  const std::string data = WriteData(kWriteBlock, 71);
  Completion written;
  segment->Write(0, kWriteBlock, kWriteBlock, data.data(), false, false, written.Callback(),
                 false, AccessPattern::Random);
  ASSERT_EQ(kWriteBlock, written.Wait());
  ASSERT_TRUE(segment->coding_row_manager()->HasDirtyRows());

  LoggedMessages logs;
  const auto dirty_on_close_logged = [&logs] {
    for (const std::string& line : logs.Get()) {
      if (line.find("dirty on close") != std::string::npos) return true;
    }
    return false;
  };
  // The prefetch's load of stripe 1's object 0 waits at the device until it is let go.
  std::promise<void> held;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> holding{false};
  NodeOf(1).ScriptRewrite(
      Storage::kInterfaceId, Storage::kReadProcId,
      [&](const RecordedRequest& call, Response*) {
        osd::StorageServiceRequest request;
        request.ParseFromString(call.message);
        if (request.read_request().object_number() != 0 || holding.exchange(true)) return;
        held.set_value();
        go.wait_for(std::chrono::seconds(10));
      },
      0);
  std::promise<bool> prefetched;
  segment->ScheduleAsyncPrefetch(1, 0, [&](int64_t) {
    // Told after the prefetch let the object go.
    prefetched.set_value(dirty_on_close_logged());
  });
  ASSERT_EQ(std::future_status::ready,
            held.get_future().wait_for(std::chrono::seconds(10)));

  std::thread closer([segment] { segment->Close(); });
  // A close that dropped the row under the prefetch says so at once; one that waits does not
  // while the load is held.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!dirty_on_close_logged() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  let_go.set_value();
  closer.join();
  NodeOf(1).ClearScripts();
  EXPECT_FALSE(prefetched.get_future().get()) << "the row went before the prefetch ended";
  EXPECT_TRUE(dirty_on_close_logged());
  EXPECT_FALSE(segment->coding_row_manager()->HasRows());
}

// The coding rows' timer returns a lease that nobody used for "ec.release_unused_lease_after_s",
// so that another client may write: a flush gives its lease back itself, a synchronous write
// keeps it. A dirty EC state keeps it until its commit.
TEST_F(CodedWriteTest, ALeaseUnusedForItsTimeGoesBackOnceTheStateIsClean) {
  // The timer itself stays away (its first run is ten minutes off): the test runs the check.
  ConstantOverride<int> max_idle(&ecMaxIdleSecsBeforeWriteback, 600);
  ConstantOverride<int> min_idle(&ecMinIdleSecsBeforeWriteback, 600);
  CodedSegment* segment = MakeNew();
  EcLeaseHolder* lease = segment->ec_lease_holder();
  auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // A whole row is written back at once under a new commit id: dirty until a commit.
  WriteAt(segment, 0, WriteData(setup_.data_stripes * kWriteObject, 31));
  ASSERT_TRUE(wait_until(
      [&] { return segment->ec_state_holder()->IsDirty() && lease->GetUnusedTimeMs() > 0; }));
  {
    ConstantOverride<int> after(&ecReleaseUnusedLeaseAfterS, 0);
    segment->ReleaseUnusedLeases();
    EXPECT_TRUE(lease->IsLeaseValid()) << "the dirty state keeps the lease";
  }
  // A synchronous write commits everything and keeps the lease.
  WriteAt(segment, setup_.data_stripes * kWriteObject, WriteData(kWriteBlock, 32), true);
  ASSERT_FALSE(segment->ec_state_holder()->IsDirty());
  ASSERT_TRUE(lease->IsLeaseValid());
  ASSERT_TRUE(wait_until([&] { return lease->GetUnusedTimeMs() > 0; }));
  segment->ReleaseUnusedLeases();
  EXPECT_TRUE(lease->IsLeaseValid()) << "used less than a minute ago";
  ForgetRequests();
  {
    ConstantOverride<int> after(&ecReleaseUnusedLeaseAfterS, 0);
    segment->ReleaseUnusedLeases();
  }
  EXPECT_FALSE(lease->IsLeaseValid());
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_EQ(Requests(s, Storage::kUnlockProcId).size(), 1u) << s;
  }
  // The next write takes the lease again.
  WriteAt(segment, 0, WriteData(kWriteBlock, 33), true);
  EXPECT_TRUE(lease->IsLeaseValid());
}

// An erasure-coded file written through the plain file and read back through another one.
TEST_F(CodedWriteTest, AFileWrittenInMebibytePiecesReadsBackThroughAnotherPlainFile) {
  updater_ = std::make_shared<FileSizeUpdater>(
      &mrc_, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  updater_->SetCredentialsHolder(&holder_);
  auto open_file = [this](int32_t flags, int64_t size) { return OpenPlainFile(flags, size); };
  const std::string first = WriteData(kMiB, 21);
  const std::string second = WriteData(kMiB, 22);
  std::unique_ptr<PlainFile> writer = open_file(O_RDWR, 0);
  ASSERT_TRUE(writer->IsErasureCoded());
  EXPECT_EQ(kMiB, writer->Write(first.data(), Range(0, kMiB), false, false, {}, false, false, 0));
  EXPECT_EQ(kMiB,
            writer->Write(second.data(), Range(kMiB, kMiB), false, false, {}, false, false, 0));
  writer->Flush(true);
  writer->Close();
  writer.reset();

  std::unique_ptr<PlainFile> reader = open_file(O_RDONLY, 2 * kMiB);
  std::string out(static_cast<size_t>(2 * kMiB), 'x');
  ReadResultCollector collector(2 * kMiB, out.data());
  ReadResultView view(&collector, 0, 2 * kMiB);
  EXPECT_EQ(2 * kMiB, reader->Read(&view, Range(0, 2 * kMiB), false, {}, 0));
  EXPECT_TRUE(out.substr(0, kMiB) == first);
  EXPECT_TRUE(out.substr(kMiB) == second);
  reader->Close();
}

// A reader that asks for direct I/O sees what this client wrote, also while the write is only in
// the coding row and the cache, before any commit.
TEST_F(CodedWriteTest, ADirectReadOfACachedWriteBeforeItsCommitSeesTheWrite) {
  CodedSegment* segment = MakeNew();
  const std::string first = WriteData(2 * kWriteObject, 51);
  WriteAt(segment, 0, first);
  segment->Flush();
  // Partly over the committed bytes, within one row, not committed.
  const std::string second = WriteData(kWriteObject + 300, 52);
  ForgetRequests();
  WriteAt(segment, kWriteObject / 2, second);
  ASSERT_TRUE(segment->ec_state_holder()->IsDirty() ||
              segment->coding_row_manager()->HasRows());
  std::string expected = first;
  expected.replace(kWriteObject / 2, second.size(), second);
  EXPECT_TRUE(ReadAt(segment, 0, static_cast<int64_t>(expected.size()), true) == expected);
  EXPECT_TRUE(ReadAt(segment, 0, static_cast<int64_t>(expected.size()), false) == expected);
}

// ----- Size validation.

// A maintenance client validates the size of a segment another client wrote: the size record
// goes up from the stripes' answers under a lease that is given back at the end; while the writer
// holds the lease the validation does nothing, and a stripe that does not answer is logged.
TEST_F(CodedWriteTest, ValidateFileSizeReportsTheStripesSizeUnderAShortLease) {
  CodedSegment* writer = MakeNew("writer");
  const int64_t size = 3 * kWriteObject + 123;
  WriteAt(writer, 0, WriteData(size, 41));
  writer->Flush();
  // The flush gave the lease back; the writer takes it again for the first case.
  std::optional<EcLeaseReference> held;
  {
    const CodedSegment::SegmentSection section(writer);
    held.emplace(writer->EnsureWriteable());
  }

  struct Case {
    const char* name;
    bool writer_holds_lease;
    int32_t silent_stripe;  // -1: every stripe answers
    bool reported;
  };
  const Case cases[] = {
      {"the writer holds the lease", true, -1, false},
      {"every stripe answers", false, -1, true},
      {"a parity stripe does not answer", false, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.writer_holds_lease && held.has_value()) {
      held.reset();
      writer->ec_lease_holder()->ReleaseLease();
    }
    if (c.silent_stripe >= 0) {
      Fail(c.silent_stripe, Storage::kGetFileSizeProcId, pbrpc::INVALID_STATE);
      Fail(c.silent_stripe, Storage::kGetEcStateProcId, pbrpc::INVALID_STATE);
    }
    LoggedMessages logs;
    CodedSegment* validator = Adopt(std::make_unique<CodedSegment>(
        "validator", *factory_, nullptr, kSegmentFileId, setup_.start, setup_.length,
        setup_.object_size, setup_.block_size, 1, 5, 1, schema_, true, nullptr, nullptr,
        [](pbrpc::OSDWriteResponse*) {}));
    RecordingSizeSink sink;
    validator->file_size_sink(&sink);
    EXPECT_NO_THROW(validator->ValidateFileSize());
    EXPECT_FALSE(validator->ec_lease_holder()->IsLeaseValid());
    EXPECT_EQ(c.writer_holds_lease, writer->ec_lease_holder()->IsLeaseValid());
    if (c.reported) {
      ASSERT_FALSE(sink.Records().empty());
      EXPECT_EQ(size, sink.Records().back().logical_size_in_bytes());
    } else {
      EXPECT_TRUE(sink.Records().empty());
    }
    bool unhealthy_logged = false;
    for (const std::string& line : logs.Get()) {
      if (line.find("Cannot validate file size for vol:42 because not all stripes are healthy "
                    "and available: ") != std::string::npos) {
        unhealthy_logged = true;
      }
    }
    EXPECT_EQ(c.silent_stripe >= 0, unhealthy_logged);
  }
  EXPECT_EQ(0, Slept());
}

// ----- Commit.

class WideCodedWriteTest : public CodedWriteTest {
 protected:
  WideCodedWriteTest() : CodedWriteTest(WriteSetup(6, 3, 2)) {}
};

TEST_F(WideCodedWriteTest, TwoStripesDownCommitAfterSevenAndAreReportedForCatchUp) {
  CodedSegment* segment = MakeNew("writer", true);
  WriteAt(segment, 0, WriteData(5 * kWriteBlock, 4));
  // The write-back reached every stripe; then two devices stop answering commits.
  Fail(2, Storage::kCommitEcStateProcId, pbrpc::INVALID_STATE);
  Fail(7, Storage::kCommitEcStateProcId, pbrpc::INVALID_STATE);
  const int64_t partial = clientErasureCodingPartialEcCommits.Get();
  segment->Flush();
  EXPECT_EQ(0, Slept());
  EXPECT_EQ(partial + 1, clientErasureCodingPartialEcCommits.Get());
  EcStateHolder* state = segment->ec_state_holder();
  EXPECT_FALSE(state->IsDirty());
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_EQ(s == 2 || s == 7, state->IsStripeOutdated(s)) << s;
  }
  bool reported = false;
  for (const pbrpc::UpdateFileSizeRequest& update : SizeUpdates()) {
    for (int64_t offset : update.ec_catchup_record().segment_offsets_to_catchup()) {
      if (offset == setup_.start) reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

TEST_F(CodedWriteTest, ThreeLostStripesFailTheCommitAtOnceAndLaterWritesAreRefused) {
  LoggedMessages logs;
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(2 * kWriteBlock, 5));
  for (int32_t s : {0, 3, 5}) Fail(s, Storage::kCommitEcStateProcId, pbrpc::ENTITY_NOT_FOUND);
  const int64_t failed = clientErasureCodingFailedEcCommits.Get();
  try {
    segment->Flush();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_LOST, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), StartsWith("Error during commit. 4+2 config. Required commits: 5, but "
                                     "only: 3 are possible for file vol:42 "));
    EXPECT_THAT(e.what(), HasSubstr(" Please make sure that all devices and services are "
                                    "available and reopen this file to restore."));
  }
  EXPECT_EQ(0, Slept());
  EXPECT_EQ(failed + 1, clientErasureCodingFailedEcCommits.Get());
  for (int32_t s : {0, 3, 5}) EXPECT_TRUE(segment->ec_state_holder()->IsStripeLost(s)) << s;
  const std::string more(100, 'm');
  try {
    segment->Write(1, 0, 100, more.data(), false, false, nullptr, false,
                   AccessPattern::Sequential);
    ADD_FAILURE() << "a write after the failed commit was accepted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
  }
}

TEST_F(CodedWriteTest, AStripeAnsweringEnoentEndsTheCommitWithTheFileDeleted) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 6));
  Answer(1, Storage::kCommitEcStateProcId, ErrnoResponse(pbrpc::POSIX_ERROR_ENOENT, "gone"));
  try {
    segment->Flush();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(ENOENT, e.GetErrno());
    EXPECT_STREQ("File vol:42 has been deleted", e.what());
  }
  EXPECT_EQ(0, Slept());
}

TEST_F(CodedWriteTest, AnInteractiveCommitBelowTheQuorumGivesUpOnTheFourthAttempt) {
  LoggedMessages logs;
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 16));
  for (int32_t s : {1, 4}) Fail(s, Storage::kCommitEcStateProcId, pbrpc::INVALID_STATE);
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  try {
    segment->Flush();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), StartsWith("Error during commit. 4+2 config. Required commits: 5, but "
                                     "got only: 4 for file vol:42 "));
  }
  // Waits of 1, 1 and 2 seconds; the stripes that committed are not asked again.
  EXPECT_EQ(4, Slept());
  EXPECT_EQ(1u, Requests(0, Storage::kCommitEcStateProcId).size());
  EXPECT_EQ(4u, Requests(1, Storage::kCommitEcStateProcId).size());
  size_t blocked = 0;
  for (const std::string& line : logs.Get()) {
    if (line.find("EC commit of vol:42 is blocked waiting for available devices. 4 of the "
                  "required 5 stripes were successful. Retry in ") != std::string::npos) {
      ++blocked;
    }
  }
  EXPECT_EQ(3u, blocked);
}

// A stripe whose own commit expectations are inconsistent is left out of the commit; the quorum
// decides. Before, it was retried without end (the expectations never change).
TEST_F(CodedWriteTest, AStripeFailingItsOwnCommitChecksIsLeftOutAndTheQuorumDecides) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 7));
  segment->Flush();
  EcStateHolder* state = segment->ec_state_holder();
  const int64_t commit_id = state->GetCurrentCommitId();
  std::optional<EcLeaseReference> lease;
  {
    // The flush gave the lease back: commits need it.
    const CodedSegment::SegmentSection section(segment);
    lease.emplace(segment->EnsureWriteable());
  }
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  // Parity stripes that know fewer objects than the fullest data stripe: the data stripes
  // commit, the parity stripes become OUTDATED.
  state->ReflectWrite(0, 1, commit_id);
  const int64_t partial = clientErasureCodingPartialEcCommits.Get();
  {
    const CodedSegment::SegmentSection section(segment);
    EXPECT_EQ(4, segment->CommitEcStateToStorage({0, 1, 2, 3, 4, 5}, commit_id, 4, true, false));
  }
  EXPECT_EQ(partial + 1, clientErasureCodingPartialEcCommits.Get());
  EXPECT_TRUE(state->IsStripeOutdated(4));
  EXPECT_TRUE(state->IsStripeOutdated(5));
  EXPECT_TRUE(state->IsStripeHealthy(0));
  {
    // Commit id 0 without repair_overwrite: no stripe can commit, the commit ends at once.
    const CodedSegment::SegmentSection section(segment);
    try {
      segment->CommitEcStateToStorage({0, 1, 2, 3, 4, 5}, 0, 5, false, false);
      ADD_FAILURE() << "the commit succeeded";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_LOST, e.GetEcErrorCode());
      EXPECT_THAT(e.what(), HasSubstr("Required commits: 5, but only: 0 are possible"));
    }
  }
  EXPECT_EQ(0, Slept());
}

// ----- Requests with a deadline.

// Two of six stripes refuse every write, so no row can be written back: a sync and a
// write-through write of a request with a deadline answer "later" at their deadline, while the
// commit the first sync started goes on; the write sent meanwhile writes nothing, and a direct
// read waits for the row only as long. Once the devices write again, the commit ends by itself
// and a sync sent again finds every byte committed, as a second client reads.
TEST_F(CodedWriteTest, RequestsWithADeadlineAnswerLaterWhileTheirCommitGoesOn) {
  CodedSegment* segment = MakeNew();
  const std::string first = WriteData(2 * kWriteObject, 61);
  WriteAt(segment, 0, first);
  for (int32_t s : {1, 4}) Fail(s, Storage::kWriteProcId, pbrpc::INVALID_STATE);
  // The write-back's waits between its tries last until the devices are back.
  std::future<void> retrying = HoldRetryWaits();
  const auto release = [this] { BringBackAndGoOn({1, 4}); };
  const ScopeGuard always_released(release);
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  const auto answers_later_by = [&](int64_t bound_ms, const std::function<void()>& request) {
    ExpectAnswerLaterBy(bound_ms, request, release);
  };
  answers_later_by(300, [&] { segment->Sync(); });
  SendAgainUntilRetrying(&retrying, [&] { answers_later_by(300, [&] { segment->Sync(); }); });
  ASSERT_EQ(std::future_status::ready, retrying.wait_for(std::chrono::seconds(30)));
  // Sent again while the commit still waits for the devices.
  answers_later_by(200, [&] { segment->Sync(); });
  const std::string second = WriteData(kWriteBlock, 62);
  answers_later_by(200, [&] {
    Completion written;
    segment->Write(0, 0, kWriteBlock, second.data(), true, false, written.Callback(), false,
                   AccessPattern::Random);
  });
  // A direct read takes the row, which the commit's write-back holds.
  answers_later_by(200, [&] { ReadAt(segment, 0, kWriteBlock, true); });
  // A flush that found the lock lost drops the dirty rows once the commit is done; it waits so
  // only until its deadline and drops nothing then.
  answers_later_by(200, [&] { segment->DiscardDirtyDataDueToLostLock(); });
  EXPECT_TRUE(segment->coding_row_manager()->HasRows());

  release();
  segment->Sync();
  EXPECT_FALSE(segment->coding_row_manager()->HasRows());
  EXPECT_TRUE(ReadAt(MakeReader(static_cast<int64_t>(first.size())), 0,
                     static_cast<int64_t>(first.size())) == first);
}

// A write-through of a request goes on in the background once its first piece is in its row:
// behind a device that refuses the write-back it answers "later" at its deadline, and sent again it
// waits for that run instead of writing its rows again. The hop of another request's commit to
// the pool carries that request's deadline to the wait it makes for its turn: behind the
// write-through's commit, it does not begin once its request stopped waiting (its work never
// runs, no pool thread waits for the turn after it, and nothing counts as failed). Once the
// devices are back the write-through ends by itself, and the write sent again takes its outcome
// without writing anything.
TEST_F(CodedWriteTest, ARequestsWriteAndCommitGoOnOrStopAsTheirHandOverSays) {
  LoggedMessages logs;
  CodedSegment* segment = MakeNew();
  const std::string first = WriteData(2 * kWriteObject, 65);
  WriteAt(segment, 0, first);
  segment->Sync();
  // The write below changes a block of stripe 0, which must be written with a parity stripe.
  for (int32_t s : {0, 4}) Fail(s, Storage::kWriteProcId, pbrpc::INVALID_STATE);
  std::future<void> retrying = HoldRetryWaits();
  const auto release = [this] { BringBackAndGoOn({0, 4}); };
  const ScopeGuard always_released(release);
  const auto writes = [this] {
    int64_t calls = 0;
    for (int32_t s = 0; s < Stripes(); ++s) {
      calls += NodeOf(s).CallCount(Storage::kInterfaceId, Storage::kWriteProcId);
    }
    return calls;
  };
  const std::string second = WriteData(kWriteBlock, 66);
  const auto write_second = [&] {
    Completion written;
    segment->Write(0, 0, kWriteBlock, second.data(), true, false, written.Callback(), false,
                   AccessPattern::Random);
  };
  ExpectAnswerLaterBy(300, write_second, release);
  SendAgainUntilRetrying(&retrying, [&] { ExpectAnswerLaterBy(300, write_second, release); });
  ASSERT_EQ(std::future_status::ready, retrying.wait_for(std::chrono::seconds(30)));
  // Sent again while its commit still waits for the devices: it waits for the same run.
  ExpectAnswerLaterBy(200, write_second, release);

  std::atomic<bool> began{false};
  ExpectAnswerLaterBy(
      200,
      [&] {
        segment->RunCommitWithinDeadline(
            "CodedWriteTest::Commit",
            [&] {
              segment->FlushAndCommit(false, false, nullptr);
              began = true;
            },
            CurrentRequestDeadlineMs());
      },
      release);

  release();
  segment->WaitForPendingAsyncCommits(kNoDeadline);
  EXPECT_FALSE(began);
  for (const std::string& line : logs.Get()) {
    EXPECT_EQ(line.find("failed after its request stopped waiting"), std::string::npos) << line;
  }
  EXPECT_NO_THROW(segment->ThrowAbandonedCommitFailure());
  // The write sent once more takes the outcome of its run: it writes nothing more.
  const int64_t writes_after_run = writes();
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 30000);
    write_second();
  }
  EXPECT_EQ(writes(), writes_after_run);
  segment->Sync();
  EXPECT_TRUE(ReadAt(MakeReader(static_cast<int64_t>(first.size())), 0,
                     static_cast<int64_t>(first.size())) ==
              second + first.substr(second.size()));
}

// Coded segments of two files over the doubles: the fixture's on devices 1-6, and another on
// devices 7-12 (MakeNewOnOtherDevices).
class TwoFilesCodedWriteTest : public CodedWriteTest {
 protected:
  TwoFilesCodedWriteTest() {
    const int32_t stripes = Stripes();
    AddDevices(stripes + 1, 2 * stripes);
    pbrpc::FileStorageDescriptor descriptor = Descriptor(1);
    for (pbrpc::ReplicaSet& replica_set :
         *descriptor.mutable_file_layout()->mutable_segment(0)->mutable_stripe()) {
      replica_set.set_device_id(0, replica_set.device_id(0) + stripes);
    }
    other_holder_.UpdateCredentials(descriptor);
    other_factory_ = std::make_unique<BaseFileFactory>(&osd_factory_, &other_holder_, format_,
                                                       config_.get(), key_manager_.get());
  }
  ~TwoFilesCodedWriteTest() override {
    // The other file's segments go before its factory and capability.
    GoOnWithRetries();
    for (auto& segment : segments_) segment->Close();
    segments_.clear();
  }

  CodedSegment* MakeNewOnOtherDevices() {
    CodedSegment* segment = Adopt(std::make_unique<CodedSegment>(
        "other", *other_factory_, nullptr, kSegmentFileId, setup_.start, setup_.length,
        setup_.object_size, setup_.block_size, 1, 5, 1, schema_, true, nullptr, nullptr,
        [](pbrpc::OSDWriteResponse*) {}));
    segment->SetFileHasJustBeenCreated();
    return segment;
  }

  CredentialsHolder other_holder_{[](const pbrpc::FileAccessCapability&, RenewalToken) {}};
  std::unique_ptr<BaseFileFactory> other_factory_;
};

// One device holds the write-back of a file's commit, and more of that file's requests hand
// commits off than the "ec_hand_off" pool has threads, each run waiting for its turn behind the
// held one: a commit of a file on other devices is handed off meanwhile, runs and answers, as
// the runs of one device hold at most their share of the pool.
TEST_F(TwoFilesCodedWriteTest, ACommitOfAFileOnOtherDevicesRunsWhileOneDevicesRunsFillThePool) {
  constexpr int32_t kHeldCommits = 66;
  CodedSegment* held = MakeNew();
  WriteAt(held, 0, WriteData(kWriteBlock, 71));
  // The write changes a block of stripe 0, which must be written with a parity stripe.
  for (int32_t s : {0, 4}) Fail(s, Storage::kWriteProcId, pbrpc::INVALID_STATE);
  std::future<void> retrying = HoldRetryWaits();
  const auto release = [this] { BringBackAndGoOn({0, 4}); };
  const ScopeGuard always_released(release);
  const int64_t held_deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + 60'000;
  const auto commit = [](CodedSegment* segment, int64_t deadline_ms) {
    ScopedRpcRetryMode forever(kRpcRetryForever, true);
    const ScopedRequestDeadline deadline(deadline_ms);
    segment->FlushAndCommit(CurrentRequestDeadlineMs());
  };
  std::vector<std::thread> requests;
  const ScopeGuard joined([&] {
    release();
    for (std::thread& request : requests) request.join();
  });
  const auto held_commit = [&] {
    try {
      commit(held, held_deadline_ms);
    } catch (const RequestDeadlineExceededException&) {
      // Only once the test has failed and the requests' bound passed.
    }
  };
  requests.emplace_back(held_commit);
  ASSERT_EQ(std::future_status::ready, retrying.wait_for(std::chrono::seconds(30)));
  for (int32_t i = 1; i < kHeldCommits; ++i) requests.emplace_back(held_commit);
  // Every request waits for its run, and the runs that have a thread wait for the commit behind
  // the held one: at least half the pool's.
  while (ThreadsWaitingUntilADeadline() < kHeldCommits + 31) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  CodedSegment* other = MakeNewOnOtherDevices();
  const std::string data = WriteData(kWriteBlock, 72);
  WriteAt(other, 0, data);
  EXPECT_NO_THROW(commit(other, GetClock()->GetSteadyCoarseTimeMs() + 10'000))
      << "the commit of a file on other devices queued behind the runs of the held device";
  EXPECT_EQ(store_->ObjectData(Device(0) + Stripes(), StripeFileId(0), 0).substr(0, kWriteBlock),
            data);
}

// A stable write whose run outlived its request, and ended, keeps its outcome for the same write
// sent again only while nothing changed the range: once another client wrote other bytes there
// (with this client's lease given back), the same write sent again writes again, whether this
// client dropped its cache first (as after a LOCK) or learns of the other client's commit from
// the EC state its gate fetches.
TEST_F(CodedWriteTest, TheSameWriteSentAgainAfterACacheDropOverAnotherClientsWriteWritesAgain) {
  ExpectSameWriteSentAgainAfterAnotherClientsWriteWritesAgain(/*drop_cache=*/true);
}

TEST_F(CodedWriteTest, TheSameWriteSentAgainAfterANewerEcStateOverAnotherClientsWriteWritesAgain) {
  ExpectSameWriteSentAgainAfterAnotherClientsWriteWritesAgain(/*drop_cache=*/false);
}

// Work that no request handed over (a commit of the background) waits for its turn behind
// another thread's commit, whose write-back waits for its devices, no longer than the client's
// stop: the stop's deadline ends the wait, the commit does not begin, and its time-out says that
// the stop ended it.
TEST_F(CodedWriteTest, ACommitWithNoRequesterWaitsForItsTurnOnlyUntilTheClientsStop) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 67));
  // The write changes a block of stripe 0, which must be written with a parity stripe.
  for (int32_t s : {0, 4}) Fail(s, Storage::kWriteProcId, pbrpc::INVALID_STATE);
  std::future<void> retrying = HoldRetryWaits();
  const ScopeGuard lift([] { SetClientStopDeadlineMs(kNoDeadline); });
  const auto release = [this] {
    SetClientStopDeadlineMs(kNoDeadline);
    BringBackAndGoOn({0, 4});
  };
  const ScopeGuard always_released(release);
  // The first commit holds the commit while its write-back waits for the devices.
  std::future<void> first = std::async(std::launch::async, [&] {
    ScopedRpcRetryMode forever(kRpcRetryForever, true);
    try {
      segment->FlushAndCommit(false, false, nullptr);
    } catch (const NorvaneException&) {
      // Whatever the stop left of it: the test is about the second.
    }
  });
  ASSERT_EQ(std::future_status::ready, retrying.wait_for(std::chrono::seconds(30)));
  const int64_t stop_ms = GetClock()->GetSteadyCoarseTimeMs() + 300;
  SetClientStopDeadlineMs(stop_ms);
  bool began = false;
  bool ended_by_the_stop = false;
  std::future<void> second = std::async(std::launch::async, [&] {
    const ScopedBackgroundWork background("the test's commit");
    try {
      segment->FlushAndCommit(false, false, nullptr);
      began = true;
    } catch (const RequestDeadlineExceededException& e) {
      ended_by_the_stop = e.EndedByClientStop();
    }
  });
  const bool in_time = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!in_time) release();
  second.get();
  EXPECT_TRUE(in_time) << "the commit waited for its turn past the client's stop";
  EXPECT_FALSE(began);
  EXPECT_TRUE(ended_by_the_stop);
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs(), stop_ms);
  release();
  first.get();
}

// A commit whose request stopped waiting fails for good (an interactive commit below the quorum
// gives up): the next sync hears of it, once, instead of answering that the data is durable.
TEST_F(CodedWriteTest, TheFailureOfACommitNobodyWaitsForReachesTheNextSync) {
  LoggedMessages logs;
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 63));
  for (int32_t s : {1, 4}) Fail(s, Storage::kCommitEcStateProcId, pbrpc::INVALID_STATE);
  std::future<void> retrying = HoldRetryWaits();
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  const auto sync_later = [&] {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 300);
    EXPECT_THROW(segment->Sync(), RequestDeadlineExceededException);
  };
  sync_later();
  SendAgainUntilRetrying(&retrying, sync_later);
  ASSERT_EQ(std::future_status::ready, retrying.wait_for(std::chrono::seconds(30)));
  GoOnWithRetries();
  try {
    segment->Sync();
    ADD_FAILURE() << "the sync succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), StartsWith("Error during commit. 4+2 config. Required commits: 5"));
  }
  bool logged = false;
  for (const std::string& line : logs.Get()) {
    logged = logged || line.find("failed after its request stopped waiting") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The segment stays failed, as after a commit that its request waited for.
  for (int32_t s : {1, 4}) DoubleOf(s).ClearScripts();
  EXPECT_THROW(segment->Sync(), NorvaneException);
}

// A truncate that too few devices accept answers "later" at its request's deadline and goes on
// in the background; the truncate sent again meanwhile waits for it, bounded too, having done
// nothing, and once the devices are back the stripes hold the truncated data.
TEST_F(CodedWriteTest, ATruncateWithADeadlineAnswersLaterWhileItGoesOn) {
  CodedSegment* segment = MakeNew();
  const std::string data = WriteData(100000, 64);
  WriteAt(segment, 0, data);
  segment->Flush();
  for (int32_t s : {1, 4}) Fail(s, Storage::kTruncateProcId, pbrpc::INVALID_STATE);
  std::future<void> retrying = HoldRetryWaits();
  const auto release = [this] { BringBackAndGoOn({1, 4}); };
  const ScopeGuard always_released(release);
  const auto answers_later_by = [&](int64_t bound_ms, const std::function<void()>& request) {
    ExpectAnswerLaterBy(bound_ms, request, release);
  };
  const int64_t epoch_before = segment->GetFileSizeRecord().truncate_epoch();
  answers_later_by(300, [&] { segment->Truncate(10000, 1); });
  SendAgainUntilRetrying(&retrying,
                         [&] { answers_later_by(300, [&] { segment->Truncate(10000, 1); }); });
  ASSERT_EQ(std::future_status::ready, retrying.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(100000, segment->GetFileSizeRecord().logical_size_in_bytes());
  answers_later_by(200, [&] { segment->Truncate(10000, 2); });
  EXPECT_EQ(epoch_before, segment->GetFileSizeRecord().truncate_epoch());

  release();
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  segment->Truncate(10000, 2);
  EXPECT_EQ(10000, segment->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(2, segment->GetFileSizeRecord().truncate_epoch());
  for (int32_t s : {1, 4}) EXPECT_FALSE(segment->ec_state_holder()->IsStripeOutdated(s)) << s;
  EXPECT_TRUE(ReadAt(MakeReader(10000), 0, 10000) == data.substr(0, 10000));
}

// ----- Sync.

TEST_F(CodedWriteTest, AnInteractiveSyncWithFourStripesWaitsOneOneTwoAndGivesUp) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(kWriteBlock, 8));
  for (int32_t s : {2, 4}) Fail(s, Storage::kSyncFileProcId, pbrpc::INVALID_STATE);
  ForgetRequests();
  // The attempts made when each second of waiting starts.
  std::vector<size_t> attempts_at_sleep;
  on_sleep_ = [this, &attempts_at_sleep] {
    attempts_at_sleep.push_back(Requests(2, Storage::kSyncFileProcId).size());
  };
  ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
  try {
    segment->Sync();
    ADD_FAILURE() << "the sync succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.GetErrno());
    EXPECT_EQ(jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE, e.GetEcErrorCode());
    EXPECT_THAT(e.what(), StartsWith("Error during sync. 4+2 config. Required successful "
                                     "stripes: 5, but got only: 4 for file vol:42 "));
  }
  // One second after the first and the second attempt, two after the third.
  EXPECT_THAT(attempts_at_sleep, ElementsAre(1u, 2u, 3u, 3u));
  // The stripes that answered are not asked again.
  EXPECT_EQ(1u, Requests(0, Storage::kSyncFileProcId).size());
  EXPECT_EQ(4u, Requests(2, Storage::kSyncFileProcId).size());
}

// ----- One answer, the meaning each request gives it.

// The requests of a coded segment that one stripe's failed answer reaches.
enum class StripeRequest { kRead, kStateFetch, kCommit, kSync };

// What a stripe's state is after one of its requests failed.
enum class StateAfter { kHealthy, kUnknown, kOutdated, kLost };

struct AnswerCase {
  const char* name;
  pbrpc::ErrorType error;
  StripeRequest request;
  StateAfter state;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class CodedStripeAnswerTest : public CodedWriteTest,
                              public ::testing::WithParamInterface<AnswerCase> {
 protected:
  static StateAfter StateOf(const EcStateHolder& holder, int32_t stripe) {
    if (holder.IsStripeLost(stripe)) return StateAfter::kLost;
    if (holder.IsStripeOutdated(stripe)) return StateAfter::kOutdated;
    if (holder.IsStripeUnknown(stripe)) return StateAfter::kUnknown;
    EXPECT_TRUE(holder.IsStripeHealthy(stripe));
    return StateAfter::kHealthy;
  }
};

// Data stripe 1 answers one kind of request with an error while the others answer: the request
// goes on with the other stripes, and what the answer says of the stripe depends on the request
// as much as on the error. A majority of its replicas out of reach loses the stripe for a read,
// only leaves it out of a commit (to be caught up) and says nothing of it at a state fetch; an
// ungraceful close makes it one to rebuild after a read or a commit but only leaves it out of a
// sync; an unreadable stripe is lost when its state is fetched, while a read asks again.
TEST_P(CodedStripeAnswerTest, TheRequestDecidesWhatAStripesFailedAnswerMeans) {
  const AnswerCase& c = GetParam();
  constexpr int32_t kStripe = 1;
  const std::string data = WriteData(4 * kWriteObject, 91);
  CodedSegment* writer = MakeNew();
  WriteAt(writer, 0, data);
  writer->Sync();
  const EcStateHolder* holder = writer->ec_state_holder();
  switch (c.request) {
    case StripeRequest::kRead: {
      // Another client's segment reads what the stripes hold.
      CodedSegment* reader = MakeReader(static_cast<int64_t>(data.size()));
      Fail(kStripe, Storage::kReadProcId, c.error, 1);
      EXPECT_TRUE(ReadAt(reader, 0, static_cast<int64_t>(data.size())) == data);
      holder = reader->ec_state_holder();
      break;
    }
    case StripeRequest::kStateFetch: {
      CodedSegment* reader = MakeReader(static_cast<int64_t>(data.size()));
      Fail(kStripe, Storage::kGetEcStateProcId, c.error);
      reader->UpdateEcState();
      holder = reader->ec_state_holder();
      break;
    }
    case StripeRequest::kCommit:
      Fail(kStripe, Storage::kCommitEcStateProcId, c.error);
      WriteAt(writer, 0, WriteData(kWriteBlock, 92));
      writer->Flush();
      break;
    case StripeRequest::kSync:
      Fail(kStripe, Storage::kSyncFileProcId, c.error);
      WriteAt(writer, 0, WriteData(kWriteBlock, 93));
      writer->Sync();
      break;
  }
  EXPECT_EQ(StateOf(*holder, kStripe), c.state);
  for (int32_t s = 0; s < Stripes(); ++s) {
    if (s != kStripe) EXPECT_TRUE(holder->IsStripeHealthy(s)) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CodedStripeAnswerTest,
    ::testing::Values(
        AnswerCase{"OutOfReachAtARead", pbrpc::MAJORITY_INACCESSIBLE, StripeRequest::kRead,
                   StateAfter::kLost},
        AnswerCase{"OutOfReachAtACommit", pbrpc::MAJORITY_INACCESSIBLE, StripeRequest::kCommit,
                   StateAfter::kOutdated},
        AnswerCase{"OutOfReachAtAStateFetch", pbrpc::MAJORITY_INACCESSIBLE,
                   StripeRequest::kStateFetch, StateAfter::kUnknown},
        AnswerCase{"UngracefullyClosedAtARead", pbrpc::UNGRACEFULLY_CLOSED, StripeRequest::kRead,
                   StateAfter::kOutdated},
        AnswerCase{"UngracefullyClosedAtACommit", pbrpc::UNGRACEFULLY_CLOSED,
                   StripeRequest::kCommit, StateAfter::kOutdated},
        AnswerCase{"UngracefullyClosedAtASync", pbrpc::UNGRACEFULLY_CLOSED, StripeRequest::kSync,
                   StateAfter::kHealthy},
        AnswerCase{"UnreadableAtAStateFetch", pbrpc::ENTITY_UNREADABLE,
                   StripeRequest::kStateFetch, StateAfter::kLost},
        AnswerCase{"UnreadableAtARead", pbrpc::ENTITY_UNREADABLE, StripeRequest::kRead,
                   StateAfter::kHealthy},
        AnswerCase{"GoneAtASync", pbrpc::ENTITY_NOT_FOUND, StripeRequest::kSync,
                   StateAfter::kLost}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(CodedWriteTest, ASyncOfAnUninitialisedStateDoesNothing) {
  CodedSegment* segment = Adopt(std::make_unique<CodedSegment>(
      "w", *factory_, nullptr, kSegmentFileId, setup_.start, setup_.length, setup_.object_size,
      setup_.block_size, 1, 5, 1, schema_, true, nullptr, nullptr, nullptr));
  ForgetRequests();
  segment->SyncStripeToStorage();
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(Requests(s, Storage::kSyncFileProcId).empty()) << s;
  }
}

// ----- Truncate.

// The parity that raw ISA-L computes for four data blocks.
std::vector<std::string> RawParity(std::vector<std::string> data) {
  std::vector<unsigned char> matrix(6 * 4), tables(32 * 4 * 2);
  gf_gen_cauchy1_matrix(matrix.data(), 6, 4);
  ec_init_tables(4, 2, matrix.data() + 16, tables.data());
  std::vector<std::string> parity(2, std::string(kWriteBlock, '\0'));
  std::vector<unsigned char*> data_ptrs, parity_ptrs;
  for (std::string& block : data) {
    block.resize(kWriteBlock, '\0');
    data_ptrs.push_back(reinterpret_cast<unsigned char*>(block.data()));
  }
  for (auto& p : parity) parity_ptrs.push_back(reinterpret_cast<unsigned char*>(p.data()));
  ec_encode_data(kWriteBlock, 4, 2, tables.data(), data_ptrs.data(), parity_ptrs.data());
  return parity;
}

// Objects of 80 blocks: a row's encode codes its block rows in two runs, the first on the
// encoder's pool, the second on the writing thread. Every block row of both parity stripes is
// what raw ISA-L computes from the stored data.
class CodedLargeObjectWriteTest : public CodedWriteTest {
 protected:
  CodedLargeObjectWriteTest() : CodedWriteTest(LargeObjectSetup()) {}
  static SegmentSetup LargeObjectSetup() {
    SegmentSetup setup = WriteSetup(4, 2, 2);
    setup.object_size = 80 * kWriteBlock;
    setup.length = 2 * 4 * setup.object_size;
    return setup;
  }
};

TEST_F(CodedLargeObjectWriteTest, EveryBlockRowOfALargeRowGetsItsParity) {
  CodedSegment* segment = MakeNew();
  const int64_t row = 4 * setup_.object_size;
  const std::string data = WriteData(row, 58);
  WriteAt(segment, 0, data);
  segment->Flush();
  std::vector<std::string> stored;
  for (int32_t s = 0; s < Stripes(); ++s) stored.push_back(Stored(s));
  for (int64_t block_row = 0; block_row < setup_.object_size / kWriteBlock; ++block_row) {
    const size_t at = static_cast<size_t>(block_row * kWriteBlock);
    const std::vector<std::string> parity =
        RawParity({stored[0].substr(at, kWriteBlock), stored[1].substr(at, kWriteBlock),
                   stored[2].substr(at, kWriteBlock), stored[3].substr(at, kWriteBlock)});
    EXPECT_TRUE(stored[4].substr(at, kWriteBlock) == parity[0]) << block_row;
    EXPECT_TRUE(stored[5].substr(at, kWriteBlock) == parity[1]) << block_row;
  }
  EXPECT_TRUE(ReadAt(MakeReader(row), 0, row) == data);
}

TEST_F(CodedWriteTest, ATruncateInsideARowRewritesItsParity) {
  CodedSegment* segment = MakeNew();
  const std::string data = WriteData(100000, 9);
  WriteAt(segment, 0, data);
  segment->Flush();
  const int64_t before = segment->ec_state_holder()->GetCurrentCommitId();
  segment->Truncate(10000, 1);
  EXPECT_EQ(10000, segment->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(1, segment->GetFileSizeRecord().truncate_epoch());
  EXPECT_GT(segment->ec_state_holder()->GetCurrentCommitId(), before);
  // 10000 bytes: blocks 0 and 1 whole, block 2 (data stripe 2, the end stripe) 1808 bytes.
  EXPECT_EQ(std::string(data, 0, kWriteBlock), Stored(0));
  EXPECT_EQ(std::string(data, kWriteBlock, kWriteBlock), Stored(1));
  EXPECT_EQ(std::string(data, 2 * kWriteBlock, 10000 - 2 * kWriteBlock), Stored(2));
  EXPECT_EQ("", Stored(3));
  const std::vector<std::string> parity = RawParity({Stored(0), Stored(1), Stored(2), Stored(3)});
  // The parity of the first block row is that of the shortened data, and it is all that is
  // left: any four of the six stripes decode to the truncated data.
  EXPECT_TRUE(Stored(4) == parity[0]);
  EXPECT_TRUE(Stored(5) == parity[1]);
  CodedSegment* reader = MakeReader(10000);
  EXPECT_TRUE(ReadAt(reader, 0, 10000) == data.substr(0, 10000));
}

TEST_F(CodedWriteTest, AStripeRefusingTheTruncateForItsCommitIdEndsOutdated) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(100000, 10));
  segment->Flush();
  Fail(3, Storage::kTruncateProcId, pbrpc::COMMIT_ID_MISMATCH);
  ForgetRequests();
  segment->Truncate(50000, 1);
  EXPECT_TRUE(segment->ec_state_holder()->IsStripeOutdated(3));
  EXPECT_EQ(1u, Requests(3, Storage::kTruncateProcId).size());
  EXPECT_EQ(0, Slept());
  EXPECT_EQ(50000, segment->GetFileSizeRecord().logical_size_in_bytes());
}

TEST_F(CodedWriteTest, AnEmptySegmentTruncatesEveryStripeToZeroUnderAnExclusiveLease) {
  CodedSegment* segment = MakeNew();
  RecordingSizeSink sink;
  segment->file_size_sink(&sink);
  ForgetRequests();
  segment->Truncate(30000, 2);
  for (int32_t s = 0; s < Stripes(); ++s) {
    const std::vector<osd::StorageServiceRequest> truncates = Requests(s, Storage::kTruncateProcId);
    ASSERT_EQ(1u, truncates.size()) << s;
    EXPECT_EQ(0, truncates[0].truncate_request().new_file_size()) << s;
    EXPECT_EQ(2, truncates[0].truncate_request().truncate_epoch()) << s;
    const std::vector<osd::StorageServiceRequest> leases =
        Requests(s, Storage::kGetFileSizeProcId);
    ASSERT_FALSE(leases.empty()) << s;
    EXPECT_TRUE(leases[0].set_lock_request().lock(0).exclusive()) << s;
  }
  // The requested size goes up nonetheless.
  EXPECT_EQ(30000, segment->GetFileSizeRecord().logical_size_in_bytes());
  ASSERT_FALSE(sink.Records().empty());
  EXPECT_EQ(30000, sink.Records().back().logical_size_in_bytes());
}

TEST_F(CodedWriteTest, ARestoreTruncateSkipsStripesThatAlreadyHaveTheirSize) {
  CodedSegment* segment = MakeNew();
  WriteAt(segment, 0, WriteData(3 * kWriteBlock, 17));
  segment->Flush();
  const CodedSegment::SegmentSection section(segment);
  EcLeaseReference lease = segment->EnsureWriteable();
  const int64_t commit_id = segment->ec_state_holder()->GetCurrentCommitId() + 1;
  std::vector<pbrpc::OSDWriteResponse> sizes(6);
  // Stripe 0 already holds its share of 5000 bytes (4096) at epoch 3; stripe 1 does not.
  sizes[0].set_size_in_bytes(kWriteBlock);
  sizes[0].set_truncate_epoch(3);
  ForgetRequests();
  segment->TruncateStripesForRestore(5000, 3, commit_id, {0, 1}, sizes);
  EXPECT_TRUE(Requests(0, Storage::kTruncateProcId).empty());
  const std::vector<osd::StorageServiceRequest> truncates = Requests(1, Storage::kTruncateProcId);
  ASSERT_EQ(1u, truncates.size());
  EXPECT_EQ(5000 - kWriteBlock, truncates[0].truncate_request().new_file_size());
  EXPECT_TRUE(truncates[0].truncate_request().truncate_ec_options().repair_overwrite());
  EXPECT_EQ(5000, segment->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(3, segment->GetFileSizeRecord().truncate_epoch());
}

// Without fast overwrites the coding rows flush-and-commit before they hand out a committed row;
// the truncate holds the commit while it rewrites the end row's parity. Before, it waited for
// itself.
TEST_F(CodedWriteTest, WithoutFastOverwritesATruncateInsideACommittedRowCompletes) {
  ConstantOverride<bool> slow(&ecEnableFastOverwrites, false);
  CodedSegment* segment = MakeNew();
  const std::string data = WriteData(100000, 11);
  WriteAt(segment, 0, data);
  segment->Flush();
  // A watchdog: a deadlock fails the test instead of hanging it.
  auto done = std::async(std::launch::async, [&] {
    segment->Truncate(10000, 1);
    const std::string more = WriteData(3000, 12);
    WriteAt(segment, 20000, more);
    segment->Flush();
  });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::minutes(2)));
  done.get();
  EXPECT_EQ(23000, segment->GetFileSizeRecord().logical_size_in_bytes());
  CodedSegment* reader = MakeReader(23000);
  const std::string out = ReadAt(reader, 0, 23000);
  EXPECT_TRUE(out.substr(0, 10000) == data.substr(0, 10000));
  EXPECT_EQ(std::string(10000, '\0'), out.substr(10000, 10000));
  EXPECT_TRUE(out.substr(20000) == WriteData(3000, 12));
}

// Without fast overwrites a row holding committed data is flushed before it is written again. A
// write of one object runs in pieces of one chunk (a block here, 16 of them): the row is flushed
// once for the write, not before every piece, and the overwrite reads back whole.
TEST_F(CodedWriteTest, WithoutFastOverwritesAnOverwriteOfAnObjectFlushesItsRowOnce) {
  ConstantOverride<bool> slow(&ecEnableFastOverwrites, false);
  CodedSegment* segment = MakeNew();
  const std::string row = WriteData(4 * kWriteObject, 13);
  WriteAt(segment, 0, row);
  segment->Flush();
  const int64_t flushes = clientErasureCodingRewriteToFlushedUncommittedRow.Get();
  const std::string object = WriteData(kWriteObject, 14);
  WriteAt(segment, kWriteObject, object);
  EXPECT_EQ(flushes + 1, clientErasureCodingRewriteToFlushedUncommittedRow.Get());
  segment->Flush();

  CodedSegment* reader = MakeReader(4 * kWriteObject);
  const std::string out = ReadAt(reader, 0, 4 * kWriteObject);
  EXPECT_TRUE(out == row.substr(0, kWriteObject) + object + row.substr(2 * kWriteObject));
}

// A writer that waits for room in a segment lets the writers of open rows go on meanwhile. Two
// rows are open, each a quarter written, and the segment holds no more: a write into a third row
// waits, and the overflow encode it starts writes row 0 back, held at stripe 0's device. A
// write into open row 1 ends while that holds, and everything reads back once it goes on.
TEST_F(CodedWriteTest, AWriterWaitingForRoomLetsWritesIntoOpenRowsThrough) {
  CodedSegment* segment = MakeNew("writer", false, 2);
  const int64_t row = 4 * kWriteObject;
  const std::string first = WriteData(kWriteObject, 21);
  const std::string second = WriteData(kWriteObject, 22);
  const std::string third = WriteData(kWriteObject, 23);
  const std::string fourth = WriteData(kWriteObject, 24);
  WriteAt(segment, 0, first);
  WriteAt(segment, row, second);

  std::promise<void> reached;
  std::promise<void> go_on;
  std::shared_future<void> going_on = go_on.get_future().share();
  std::atomic<bool> held{false};
  NodeOf(0).ScriptRewrite(
      Storage::kInterfaceId, Storage::kWriteProcId,
      [&](const RecordedRequest&, Response*) {
        if (held.exchange(true)) return;
        reached.set_value();
        going_on.wait();
      },
      0);
  std::future<void> waiting;
  std::future<void> into_open_row;
  // On every way out the hold ends before the writers are waited for, so that a failed assertion
  // ends the test instead of hanging it, and no later write runs the hold.
  bool gone_on = false;
  const auto go_on_once = [&] {
    if (!gone_on) go_on.set_value();
    gone_on = true;
  };
  const ScopeGuard goes_on([&] {
    NodeOf(0).ClearScripts();
    go_on_once();
  });
  waiting = std::async(std::launch::async, [&] { WriteAt(segment, 2 * row, third); });
  ASSERT_EQ(std::future_status::ready, reached.get_future().wait_for(std::chrono::seconds(30)));
  into_open_row =
      std::async(std::launch::async, [&] { WriteAt(segment, row + kWriteObject, fourth); });
  const std::future_status status = into_open_row.wait_for(std::chrono::seconds(10));
  go_on_once();
  EXPECT_EQ(std::future_status::ready, status);
  into_open_row.get();
  waiting.get();
  segment->Flush();

  CodedSegment* reader = MakeReader(2 * row + kWriteObject);
  EXPECT_TRUE(ReadAt(reader, 0, kWriteObject) == first);
  EXPECT_TRUE(ReadAt(reader, row, 2 * kWriteObject) == second + fourth);
  EXPECT_TRUE(ReadAt(reader, 2 * row, kWriteObject) == third);
}


// ----- What an overwrite costs.

// The reads of the stripes' devices since `before` (one count per stripe).
class ReadCounter {
 public:
  explicit ReadCounter(std::vector<ServiceNode*> nodes) : nodes_(std::move(nodes)) {
    for (ServiceNode* node : nodes_) before_.push_back(Count(node));
  }
  int Reads(size_t stripe) const { return Count(nodes_[stripe]) - before_[stripe]; }

 private:
  static int Count(const ServiceNode* node) {
    return node->CallCount(Storage::kInterfaceId, Storage::kReadProcId);
  }
  std::vector<ServiceNode*> nodes_;
  std::vector<int> before_;
};

// The objects that the stripe's device was asked to read since the last ForgetRequests, in order.
std::vector<int64_t> ReadObjects(const std::vector<osd::StorageServiceRequest>& reads) {
  std::vector<int64_t> objects;
  for (const osd::StorageServiceRequest& read : reads) {
    objects.push_back(read.read_request().object_number());
  }
  std::sort(objects.begin(), objects.end());
  return objects;
}

// Whether every block row of objects 0..objects-1 on the devices is a code word: the parity
// stripes hold what raw ISA-L computes from the stored data, so any four stripes decode it.
void ExpectCodeWords(const std::function<std::string(int32_t, int64_t)>& stored, int64_t objects) {
  for (int64_t object = 0; object < objects; ++object) {
    std::vector<std::string> stripes;
    for (int32_t s = 0; s < 6; ++s) stripes.push_back(stored(s, object));
    for (int64_t at = 0; at < kWriteObject; at += kWriteBlock) {
      const auto block = [&](int32_t s) {
        const std::string& all = stripes[static_cast<size_t>(s)];
        return at < static_cast<int64_t>(all.size())
                   ? all.substr(static_cast<size_t>(at), kWriteBlock)
                   : std::string();
      };
      const std::vector<std::string> parity = RawParity({block(0), block(1), block(2), block(3)});
      std::string p0 = block(4);
      std::string p1 = block(5);
      p0.resize(kWriteBlock, '\0');
      p1.resize(kWriteBlock, '\0');
      EXPECT_TRUE(p0 == parity[0]) << "object " << object << " at " << at;
      EXPECT_TRUE(p1 == parity[1]) << "object " << object << " at " << at;
    }
  }
}

// A sequential writer that overwrites a committed row object by object loads the row's stored
// data once, with its first write: one read per data stripe but the first, none of a parity
// stripe. Stripe 0 is written back first, so its stored bytes, all overwritten, never count.
TEST_F(CodedWriteTest, ASequentialOverwriteOfACommittedRowReadsEachDataStripeButTheFirstOnce) {
  CodedSegment* segment = MakeNew();
  const int64_t row = 4 * kWriteObject;
  WriteAt(segment, 0, WriteData(row, 51));
  segment->Flush();
  const std::string overwrite = WriteData(row, 52);
  std::vector<ServiceNode*> nodes;
  for (int32_t s = 0; s < Stripes(); ++s) nodes.push_back(&NodeOf(s));
  const ReadCounter counter(nodes);
  WriteAt(segment, 0, overwrite);
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_EQ(s > 0 && s < setup_.data_stripes ? 1 : 0, counter.Reads(static_cast<size_t>(s)))
        << s;
  }
  segment->Flush();
  ExpectCodeWords([this](int32_t s, int64_t object) { return Stored(s, object); }, 1);
  EXPECT_TRUE(ReadAt(MakeReader(row), 0, row) == overwrite);
}

// A sequential writer overwriting stored rows has the next two rows' data read while it fills
// the row before: once it has filled row 0, objects 1 and 2 were read on every data stripe but
// the first, and its writes into rows 1 to 3 read nothing that was read already. Every object is
// read once, none of stripe 0 (which the writer covers) nor of a parity stripe, and the stripes
// hold code words of the new data.
TEST_F(CodedWriteTest, ASequentialOverwriteHasTheNextRowsReadWhileItFillsOne) {
  CodedSegment* segment = MakeNew();
  const int64_t row = 4 * kWriteObject;
  WriteAt(segment, 0, WriteData(4 * row, 61));
  segment->Flush();
  const std::string overwrite = WriteData(4 * row, 62);
  ForgetRequests();
  std::vector<int> base;
  for (int32_t s = 0; s < setup_.data_stripes; ++s) {
    base.push_back(NodeOf(s).CallCount(Storage::kInterfaceId, Storage::kReadProcId));
  }
  const auto wait_for_reads = [&](int count) {
    for (int32_t s = 1; s < setup_.data_stripes; ++s) {
      ASSERT_TRUE(NodeOf(s).WaitForCalls(Storage::kInterfaceId, Storage::kReadProcId,
                                         base[static_cast<size_t>(s)] + count))
          << s;
    }
  };
  WriteAt(segment, 0, overwrite.substr(0, static_cast<size_t>(row)));
  wait_for_reads(3);
  WriteAt(segment, row, overwrite.substr(static_cast<size_t>(row), static_cast<size_t>(2 * row)));
  wait_for_reads(4);
  WriteAt(segment, 3 * row, overwrite.substr(static_cast<size_t>(3 * row)));
  segment->Flush();
  for (int32_t s = 0; s < Stripes(); ++s) {
    const std::vector<int64_t> expected = s > 0 && s < setup_.data_stripes
                                              ? std::vector<int64_t>{0, 1, 2, 3}
                                              : std::vector<int64_t>{};
    EXPECT_EQ(expected, ReadObjects(Requests(s, Storage::kReadProcId))) << s;
  }
  ExpectCodeWords([this](int32_t s, int64_t object) { return Stored(s, object); }, 4);
  EXPECT_TRUE(ReadAt(MakeReader(4 * row), 0, 4 * row) == overwrite);
}

TEST_F(CodedWriteTest, ASequentialOverwritesReadAheadIsBoundByNoPastRequestsDeadline) {
  // The segment is made while a request is served (the file's open or first access); its read
  // ahead of a sequential overwriter runs on the segment's task group later, when that request's
  // time is long past, and must not carry its deadline (the RPC layer would refuse every load at
  // once, leaving the writer to load each row itself). The devices see the deadline of the thread
  // that sends each load, which the in-process channel answers on.
  const int64_t past_ms = GetClock()->GetSteadyCoarseTimeMs() - 1000;
  ASSERT_GT(past_ms, kNoDeadline);
  CodedSegment* segment = nullptr;
  {
    const ScopedRequestDeadline passed(past_ms);
    segment = MakeNew();
  }
  const int64_t row = 4 * kWriteObject;
  WriteAt(segment, 0, WriteData(4 * row, 71));
  segment->Flush();
  std::mutex mutex;
  std::vector<int64_t> deadlines;
  std::vector<int> base;
  for (int32_t s = 0; s < setup_.data_stripes; ++s) {
    base.push_back(NodeOf(s).CallCount(Storage::kInterfaceId, Storage::kReadProcId));
    NodeOf(s).ScriptRewrite(
        Storage::kInterfaceId, Storage::kReadProcId,
        [&](const RecordedRequest&, Response*) {
          std::lock_guard<std::mutex> lock(mutex);
          deadlines.push_back(CurrentRequestDeadlineMs());
        },
        0);
  }
  WriteAt(segment, 0, WriteData(row, 72));
  // Row 0's own load and the read ahead of rows 1 and 2 on every data stripe the writer does
  // not cover.
  for (int32_t s = 1; s < setup_.data_stripes; ++s) {
    ASSERT_TRUE(NodeOf(s).WaitForCalls(Storage::kInterfaceId, Storage::kReadProcId,
                                       base[static_cast<size_t>(s)] + 3))
        << s;
  }
  segment->Flush();
  for (int32_t s = 0; s < setup_.data_stripes; ++s) NodeOf(s).ClearScripts();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(deadlines.size(), 9u);
  EXPECT_THAT(deadlines, ::testing::Each(kNoDeadline));
}

// Overwrites that cover rows only in part: the stored data they do not cover is read (the rows
// they touch, and the stored rows read ahead of a sequential writer), each object once, and the
// stripes hold code words of the old data with the new written over it. Stripe 0 is read only
// for a row whose writes leave some of its blocks uncovered where they write.
struct PartialOverwrite {
  const char* name;
  int64_t at;
  int64_t size;
  std::vector<int64_t> read;        // the objects read on every data stripe but the first
  std::vector<int64_t> first_read;  // the objects read on stripe 0
};

class CodedPartialOverwriteTest : public CodedWriteTest,
                                  public ::testing::WithParamInterface<PartialOverwrite> {};

TEST_P(CodedPartialOverwriteTest, ReadsWhatItDoesNotCoverOnceAndKeepsTheParityRight) {
  const PartialOverwrite& c = GetParam();
  const int64_t row = 4 * kWriteObject;
  CodedSegment* segment = MakeNew();
  std::string expected = WriteData(2 * row, 63);
  WriteAt(segment, 0, expected);
  segment->Flush();
  ForgetRequests();
  std::vector<int> base;
  for (int32_t s = 0; s < setup_.data_stripes; ++s) {
    base.push_back(NodeOf(s).CallCount(Storage::kInterfaceId, Storage::kReadProcId));
  }
  const std::string piece = WriteData(c.size, 64);
  WriteAt(segment, c.at, piece);
  segment->Flush();
  expected.replace(static_cast<size_t>(c.at), piece.size(), piece);
  // A read ahead of a row the writer did not reach may still be on its way.
  const auto reads_of = [&](int32_t s) {
    return s == 0                     ? c.first_read
           : s < setup_.data_stripes ? c.read
                                     : std::vector<int64_t>{};
  };
  for (int32_t s = 0; s < setup_.data_stripes; ++s) {
    if (reads_of(s).empty()) continue;
    ASSERT_TRUE(NodeOf(s).WaitForCalls(Storage::kInterfaceId, Storage::kReadProcId,
                                       base[static_cast<size_t>(s)] +
                                           static_cast<int>(reads_of(s).size())))
        << s;
  }
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_EQ(reads_of(s), ReadObjects(Requests(s, Storage::kReadProcId))) << s;
  }
  ExpectCodeWords([this](int32_t s, int64_t object) { return Stored(s, object); }, 2);
  EXPECT_TRUE(ReadAt(MakeReader(2 * row), 0, 2 * row) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Overwrites, CodedPartialOverwriteTest,
    ::testing::Values(
        PartialOverwrite{"InsideRow0", 10000, 50000, {0, 1}, {0}},
        // Row 1's part starts at the row and covers stripe 0 where it writes.
        PartialOverwrite{"AcrossRows0And1", 4 * kWriteObject - 30001, 60000, {0, 1}, {0}},
        PartialOverwrite{"UnalignedTailOfRow1", 8 * kWriteObject - 7001, 7001, {1}, {1}},
        PartialOverwrite{"OneBlockOfRow1", 4 * kWriteObject + kWriteBlock, kWriteBlock, {1}, {1}},
        // The second object's write ends inside a stripe-0 block: what is left of stripe 0 in
        // row 0 is read then, once.
        PartialOverwrite{"CoversStripe0ThenStopsShortOfIt", 0, kWriteObject + 2000, {0, 1}, {0}},
        PartialOverwrite{"WholeRow0", 0, 4 * kWriteObject, {0, 1}, {}}),
    [](const ::testing::TestParamInfo<PartialOverwrite>& info) { return info.param.name; });

// A read ahead that fails leaves the blocks to the writer, which reads them itself when it
// reaches the row; the stripe stays healthy and the data and parity are right.
TEST_F(CodedWriteTest, AFailedReadAheadIsReadAgainByTheWriter) {
  CodedSegment* segment = MakeNew();
  const int64_t row = 4 * kWriteObject;
  WriteAt(segment, 0, WriteData(2 * row, 65));
  segment->Flush();
  std::atomic<bool> failed{false};
  NodeOf(1).ScriptRewrite(
      Storage::kInterfaceId, Storage::kReadProcId,
      [&failed](const RecordedRequest& call, Response* answer) {
        osd::StorageServiceRequest request;
        request.ParseFromString(call.message);
        if (request.read_request().object_number() != 1 || failed.exchange(true)) return;
        *answer = Response::Error(pbrpc::IO_ERROR, "scripted");
      },
      0);
  ForgetRequests();
  const int base = NodeOf(1).CallCount(Storage::kInterfaceId, Storage::kReadProcId);
  const std::string overwrite = WriteData(2 * row, 66);
  WriteAt(segment, 0, overwrite.substr(0, static_cast<size_t>(row)));
  // Object 0 by the writer, object 1 (failing) ahead of it.
  ASSERT_TRUE(NodeOf(1).WaitForCalls(Storage::kInterfaceId, Storage::kReadProcId, base + 2));
  WriteAt(segment, row, overwrite.substr(static_cast<size_t>(row)));
  segment->Flush();
  NodeOf(1).ClearScripts();
  EXPECT_TRUE(failed.load());
  EXPECT_EQ((std::vector<int64_t>{0, 1, 1}), ReadObjects(Requests(1, Storage::kReadProcId)));
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(segment->ec_state_holder()->IsStripeHealthy(s)) << s;
  }
  ExpectCodeWords([this](int32_t s, int64_t object) { return Stored(s, object); }, 2);
  EXPECT_TRUE(ReadAt(MakeReader(2 * row), 0, 2 * row) == overwrite);
}

// A sequential overwriter whose second write stops inside a stripe-0 block has the rest of
// stripe 0 loaded then; when stripe 0 cannot be read, its blocks are regenerated from the other
// stripes, which still hold their stored data there, so the parity written stays right: a reader
// that regenerates stripe 0 from the others gets the old data with the new written over it.
TEST_F(CodedWriteTest, AnUnreadableStripe0LeftUncoveredIsRegeneratedForTheParity) {
  CodedSegment* segment = MakeNew();
  const int64_t row = 4 * kWriteObject;
  std::string expected = WriteData(row, 67);
  WriteAt(segment, 0, expected);
  segment->Flush();
  NodeOf(0).ScriptRewrite(
      Storage::kInterfaceId, Storage::kReadProcId,
      [](const RecordedRequest&, Response* answer) {
        *answer = Response::Error(pbrpc::IO_ERROR, "scripted");
      },
      0);
  ForgetRequests();
  const std::string piece = WriteData(kWriteObject + 2000, 68);
  WriteAt(segment, 0, piece);
  segment->Flush();
  NodeOf(0).ClearScripts();
  expected.replace(0, piece.size(), piece);
  // Stripe 0 was asked once, for what the writes left of it, and failed.
  EXPECT_EQ(std::vector<int64_t>{0}, ReadObjects(Requests(0, Storage::kReadProcId)));
  EXPECT_FALSE(segment->ec_state_holder()->IsStripeHealthy(0));
  EXPECT_TRUE(ReadAt(MakeReader(row), 0, row) == expected);
}

// A row below the end of the file that was never written back holds nothing on the devices: a
// write into it reads nothing, although a write further on made the file longer first.
TEST_F(CodedWriteTest, AWriteIntoARowNeverWrittenBackReadsNothing) {
  CodedSegment* segment = MakeNew();
  const int64_t row = 4 * kWriteObject;
  const std::string later = WriteData(kWriteObject, 53);
  const std::string first = WriteData(row, 54);
  std::vector<ServiceNode*> nodes;
  for (int32_t s = 0; s < Stripes(); ++s) nodes.push_back(&NodeOf(s));
  const ReadCounter counter(nodes);
  WriteAt(segment, row, later);
  WriteAt(segment, 0, first);
  for (int32_t s = 0; s < Stripes(); ++s) EXPECT_EQ(0, counter.Reads(static_cast<size_t>(s))) << s;
  segment->Flush();
  EXPECT_TRUE(ReadAt(MakeReader(row + kWriteObject), 0, row + kWriteObject) == first + later);
}

// A writer waiting for room has the row written back that was given back longest ago, not the
// lowest one: row 1 was written first, then row 0; a write into row 2 makes row 1 go.
TEST_F(CodedWriteTest, AWriterWaitingForRoomHasTheRowIdleLongestWrittenBack) {
  CodedSegment* segment = MakeNew("writer", false, 2);
  const int64_t row = 4 * kWriteObject;
  const std::string second = WriteData(kWriteObject, 55);
  const std::string first = WriteData(kWriteObject, 56);
  const std::string third = WriteData(kWriteObject, 57);
  WriteAt(segment, row, second);
  WriteAt(segment, 0, first);
  WriteAt(segment, 2 * row, third);
  // Row 1's objects are on the devices (written back), row 0's not yet.
  EXPECT_FALSE(Stored(0, 1).empty());
  EXPECT_TRUE(Stored(0, 0).empty());
  segment->Flush();
  EXPECT_TRUE(ReadAt(MakeReader(2 * row + kWriteObject), 0, 2 * row + kWriteObject) ==
              first + std::string(static_cast<size_t>(row - kWriteObject), '\0') + second +
                  std::string(static_cast<size_t>(row - kWriteObject), '\0') + third);
}

// ----- Concurrency.

// Cached and write-through writes into one coding row from two threads while a third truncates
// inside that row and flushes: every flush-and-commit ends (none waits for a row created after
// it wrote the rows back), and the segment stays usable and consistent afterwards.
TEST_F(CodedWriteTest, WritesIntoOneRowBesideTruncatesAndFlushesAllEnd) {
  CodedSegment* segment = MakeNew("writer", true);
  const int64_t row_bytes = 4 * kWriteObject;
  WriteAt(segment, 0, WriteData(row_bytes, 30));
  segment->Flush();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](bool sync, int seed) {
    return [&, sync, seed] {
      for (int i = 0; !stop.load() || i < 8; ++i) {
        // Pieces of one to three blocks at block-unaligned offsets of row 0.
        const int64_t size = kWriteBlock * (1 + (i + seed) % 3) - 100;
        const int64_t at = (static_cast<int64_t>(i) * 7919 + seed * 104729) % (row_bytes - size);
        try {
          WriteAt(segment, at, WriteData(size, seed + i), sync);
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << (sync ? "write-through" : "cached") << " write failed: " << e.what();
          return;
        }
      }
    };
  };
  auto truncater = [&] {
    for (int i = 0; i < 25; ++i) {
      try {
        segment->Truncate(row_bytes - 1 - (i * 9973) % (row_bytes / 2), i + 1);
        segment->Flush();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << "truncate or flush failed: " << e.what();
        break;
      }
    }
    stop = true;
  };
  RunBoundedThreads({writer(false, 1), writer(true, 2), truncater}, std::chrono::seconds(120),
                    "writes beside truncates and flushes");
  ASSERT_EQ(0, failures.load());

  // Whatever the race left, a last write and flush make it the committed state of every stripe.
  const std::string last = WriteData(row_bytes, 31);
  WriteAt(segment, 0, last);
  segment->Flush();
  EXPECT_FALSE(segment->ec_state_holder()->IsDirty());
  EXPECT_FALSE(segment->coding_row_manager()->HasRows());
  CodedSegment* reader = MakeReader(row_bytes);
  EXPECT_TRUE(ReadAt(reader, 0, row_bytes) == last);
}


// The same through the plain file, whose truncate excludes its writers while its flushes do not:
// cached and synchronous writes from two threads, truncates and flushes from a third.
TEST_F(CodedWriteTest, PlainFileWritesBesideTruncatesAndFlushesAllEnd) {
  updater_ = std::make_shared<FileSizeUpdater>(
      &mrc_, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  updater_->SetCredentialsHolder(&holder_);
  const int64_t row_bytes = 4 * kWriteObject;
  std::unique_ptr<PlainFile> file = OpenPlainFile(O_RDWR, 0);
  // The writers share the file's I/O barrier, which the truncates and flushes take exclusively
  // and would wait for without end behind writers that never pause: a fixed number of writes.
  auto writer = [&](bool sync, int seed) {
    return [&, sync, seed] {
      for (int i = 0; i < 40; ++i) {
        const int64_t size = kWriteBlock * (1 + (i + seed) % 3) - 100;
        const int64_t at = (static_cast<int64_t>(i) * 7919 + seed * 104729) % (row_bytes - size);
        const std::string data = WriteData(size, seed + i);
        try {
          EXPECT_EQ(size,
                    file->Write(data.data(), Range(at, size), sync, false, {}, false, false, 0));
        } catch (const std::exception& e) {
          ADD_FAILURE() << (sync ? "synchronous" : "cached") << " write failed: " << e.what();
          return;
        }
      }
    };
  };
  auto truncater = [&] {
    for (int i = 0; i < 25; ++i) {
      try {
        file->Truncate(row_bytes - 1 - (i * 9973) % (row_bytes / 2), i + 1);
        file->Flush(true);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "truncate or flush failed: " << e.what();
        break;
      }
    }
  };
  // The fixture's timer service only records, and the stripes' locks last 30 s at the devices: on
  // a loaded machine this run takes longer, so the leases' periodic renewal runs here when it falls
  // due, as the process's timer wheel would run it.
  std::mutex renewals_mutex;
  std::condition_variable renewals_end;
  bool writers_done = false;
  std::thread renewals([&] {
    std::unique_lock<std::mutex> lock(renewals_mutex);
    while (!renewals_end.wait_for(lock, std::chrono::milliseconds(500),
                                  [&] { return writers_done; })) {
      const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
      for (const RecordingTimerExecutor::Scheduled& entry :
           timers_.Get("EcLeaseHolder::ExecutePeriodicRenewal")) {
        if (entry.timer->IsScheduledBefore(now_ms + 1)) RunTimerNow(entry.timer.get());
      }
    }
  });
  RunBoundedThreads({writer(false, 3), writer(true, 4), truncater}, std::chrono::seconds(120),
                    "plain-file writes beside truncates and flushes");
  {
    std::lock_guard<std::mutex> lock(renewals_mutex);
    writers_done = true;
  }
  renewals_end.notify_all();
  renewals.join();

  const std::string last = WriteData(row_bytes, 32);
  EXPECT_EQ(row_bytes, file->Write(last.data(), Range(0, row_bytes), false, false, {}, false,
                                   false, 0));
  file->Flush(true);
  file->Close();
  file.reset();
  std::unique_ptr<PlainFile> reader = OpenPlainFile(O_RDONLY, row_bytes);
  std::string out(static_cast<size_t>(row_bytes), 'x');
  ReadResultCollector collector(row_bytes, out.data());
  ReadResultView view(&collector, 0, row_bytes);
  EXPECT_EQ(row_bytes, reader->Read(&view, Range(0, row_bytes), false, {}, 0));
  EXPECT_TRUE(out == last);
  reader->Close();
}

// ----- Reads while a remote call is out.

// Holds one call of a procedure at a stripe's device, the first after `skipped` others: the
// service serves it, and its answer waits until Release. Every other call goes through. The hold
// ends on every way out, so that a failed assertion ends the test instead of hanging it; what the
// held call waits on outlives the object, since a call may still be on its way through the hook.
class HeldCall {
 public:
  HeldCall(ServiceNode* node, uint32_t proc_id, int skipped = 0)
      : node_(node), state_(std::make_shared<State>()) {
    node_->ScriptRewrite(
        Storage::kInterfaceId, proc_id,
        [state = state_, skipped](const RecordedRequest&, Response*) {
          if (state->calls.fetch_add(1) != skipped) return;
          state->reached.set_value();
          state->released.wait();
        },
        0);
  }
  ~HeldCall() {
    node_->ClearScripts();
    Release();
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  bool WaitUntilReached() {
    return reached_.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void Release() {
    if (!state_->released_once.exchange(true)) state_->release.set_value();
  }

 private:
  struct State {
    std::atomic<int> calls{0};
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> released_once{false};
  };
  ServiceNode* const node_;
  const std::shared_ptr<State> state_;
  std::future<void> reached_ = state_->reached.get_future();
};

class CodedCallOutTest : public CodedWriteTest {
 protected:
  // Reads [at, at + size) of `segment` on a thread of its own while `held` holds its call, and
  // expects it to end within 10 s with `expected`; the hold ends before the reader is waited for.
  void ExpectReadGoesOn(CodedSegment* segment, HeldCall* held, int64_t at,
                        const std::string& expected) {
    std::future<std::string> read = std::async(std::launch::async, [&] {
      return ReadAt(segment, at, static_cast<int64_t>(expected.size()));
    });
    const std::future_status status = read.wait_for(std::chrono::seconds(10));
    held->Release();
    EXPECT_EQ(std::future_status::ready, status) << "the read waited for the held call";
    EXPECT_TRUE(read.get() == expected);
  }

  const int64_t row_ = 4 * kWriteObject;
};

// A row's write-back lets each object go while the object's write is out: the writer reads the
// row from its cache while stripe 0's write is held at its device.
TEST_F(CodedCallOutTest, AReadOfARowGoesOnWhileItsWriteBackIsOut) {
  CodedSegment* segment = MakeNew();
  const std::string data = WriteData(row_, 41);
  HeldCall held(&NodeOf(0), Storage::kWriteProcId);
  // A complete row goes to its write-back as soon as the write gives it back.
  WriteAt(segment, 0, data);
  ASSERT_TRUE(held.WaitUntilReached());
  ExpectReadGoesOn(segment, &held, 0, data);
  segment->Flush();
  EXPECT_TRUE(ReadAt(MakeReader(row_), 0, row_) == data);
}

// A writer that waits for a row under write-back (the row's lock goes with the write-back's
// requests) holds neither of the manager's mutexes meanwhile: a write into another row goes on
// while stripe 0's write of row 0 is held, and both writes land.
TEST_F(CodedCallOutTest, AWriteIntoAnotherRowGoesOnWhileOneWaitsForARowWrittenBack) {
  CodedSegment* segment = MakeNew();
  const std::string first = WriteData(row_, 47);
  const std::string again = WriteData(kWriteObject, 48);
  const std::string other = WriteData(kWriteObject, 49);
  HeldCall held(&NodeOf(0), Storage::kWriteProcId);
  WriteAt(segment, 0, first);
  ASSERT_TRUE(held.WaitUntilReached());
  std::future<void> into_written_back =
      std::async(std::launch::async, [&] { WriteAt(segment, 0, again); });
  // It waits for the row, which the held write-back has.
  EXPECT_EQ(std::future_status::timeout,
            into_written_back.wait_for(std::chrono::milliseconds(200)));
  std::future<void> into_other =
      std::async(std::launch::async, [&] { WriteAt(segment, row_, other); });
  const std::future_status status = into_other.wait_for(std::chrono::seconds(10));
  held.Release();
  EXPECT_EQ(std::future_status::ready, status) << "the write into row 1 waited";
  into_other.get();
  into_written_back.get();
  segment->Flush();
  EXPECT_TRUE(ReadAt(MakeReader(row_ + kWriteObject), 0, row_ + kWriteObject) ==
              again + first.substr(static_cast<size_t>(kWriteObject)) + other);
}

// A fetch of the EC state is out while a row is written back: the stripes' answers came before
// the row's writes, so the writes are recorded only once the fetch has merged them. Recorded
// earlier, the merge would put the stripes' older object commit ids back, and the commit of the
// row would name the wrong ones.
TEST_F(CodedCallOutTest, AWriteBackRecordsItsWritesAfterAFetchThatIsOut) {
  CodedSegment* segment = MakeNew();
  const std::string data = WriteData(2 * row_, 45);
  WriteAt(segment, 0, data.substr(0, static_cast<size_t>(row_)));
  segment->Flush();
  // The first object of the row takes the lease again (the flush gave it back), so that the
  // writes below pass their gate without waiting for the fetch.
  WriteAt(segment, row_, data.substr(static_cast<size_t>(row_), kWriteObject));
  std::future<void> fetch;
  {
    HeldCall held(&NodeOf(0), Storage::kGetEcStateProcId);
    fetch = std::async(std::launch::async, [&] { segment->UpdateEcState(); });
    ASSERT_TRUE(held.WaitUntilReached());
    std::vector<int> writes_before;
    for (int32_t s = 0; s < Stripes(); ++s) {
      writes_before.push_back(NodeOf(s).CallCount(Storage::kInterfaceId, Storage::kWriteProcId));
    }
    // The row, complete now, goes to its write-back at once.
    WriteAt(segment, row_ + kWriteObject, data.substr(static_cast<size_t>(row_ + kWriteObject)));
    for (int32_t s = 0; s < Stripes(); ++s) {
      ASSERT_TRUE(NodeOf(s).WaitForCalls(Storage::kInterfaceId, Storage::kWriteProcId,
                                         writes_before[static_cast<size_t>(s)] + 1))
          << s;
    }
  }
  fetch.get();
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
    segment->Flush();
  }
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_TRUE(segment->ec_state_holder()->IsStripeHealthy(s)) << s;
  }
  EXPECT_TRUE(ReadAt(MakeReader(2 * row_), 0, 2 * row_) == data);
}

// The segment's requests that run beside its readers, each held at a stripe's device while the
// writer reads a committed row: the flush's commit, the sync, a fetch of the EC state, a
// truncate's commit, and a maintenance operation's request (a rebuild's reset of a parity
// stripe). Each ends once the hold ends, and the data reads back.
struct CallOutCase {
  const char* name;
  uint32_t proc_id;
  int skipped;  // calls of the procedure at the stripe before the one held
  std::function<void(CodedSegment*)> operation;
  int32_t stripe = 0;  // whose device holds the call
};

class CodedCallOutCaseTest : public CodedCallOutTest,
                             public ::testing::WithParamInterface<CallOutCase> {};

TEST_P(CodedCallOutCaseTest, AReadGoesOnWhileTheRequestIsOut) {
  CodedSegment* segment = MakeNew();
  const std::string data = WriteData(2 * row_, 43);
  WriteAt(segment, 0, data);
  segment->Flush();
  // The flush case needs something to commit.
  WriteAt(segment, row_, data.substr(static_cast<size_t>(row_)));
  HeldCall held(&NodeOf(GetParam().stripe), GetParam().proc_id, GetParam().skipped);
  std::future<void> operation =
      std::async(std::launch::async, [&] { GetParam().operation(segment); });
  ASSERT_TRUE(held.WaitUntilReached());
  ExpectReadGoesOn(segment, &held, 0, data.substr(0, static_cast<size_t>(row_)));
  operation.get();
  segment->Flush();
  const int64_t size = segment->GetFileSizeRecord().logical_size_in_bytes();
  EXPECT_TRUE(ReadAt(MakeReader(size), 0, size) == data.substr(0, static_cast<size_t>(size)));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CodedCallOutCaseTest,
    ::testing::Values(
        CallOutCase{"FlushCommit", Storage::kCommitEcStateProcId, 0,
                    [](CodedSegment* segment) { segment->Flush(); }},
        CallOutCase{"Sync", Storage::kSyncFileProcId, 0,
                    [](CodedSegment* segment) { segment->Sync(); }},
        CallOutCase{"EcStateFetch", Storage::kGetEcStateProcId, 0,
                    [](CodedSegment* segment) { segment->UpdateEcState(); }},
        // The coding rows' own fetch, which a write-back runs between its retries.
        CallOutCase{"RowEcStateFetch", Storage::kGetEcStateProcId, 0,
                    [](CodedSegment* segment) { segment->FetchEcState(); }},
        // The truncate commits the row written before it first, then its own truncate: its
        // second commit is held.
        CallOutCase{"TruncateCommit", Storage::kCommitEcStateProcId, 1,
                    [](CodedSegment* segment) { segment->Truncate(300000, 1); }},
        // Maintenance runs in the segment section, without the segment mutex: the reader's gate
        // passes beside it. The rebuild takes the lease of its own, which the flush gives back.
        CallOutCase{"RebuildStripeReset", Storage::kResetFileForEcRebuildProcId, 0,
                    [](CodedSegment* segment) {
                      segment->Flush();
                      segment->RebuildStripes({5});
                    },
                    5}),
    [](const ::testing::TestParamInfo<CallOutCase>& info) { return info.param.name; });

// ----- Write-through writes of several objects, as the file segment hands them over.

struct StableWriteCase {
  const char* name;
  // Over rows whose data was committed before (rows written back in place).
  bool overwrite;
};

class CodedStableWriteTest : public CodedWriteTest,
                             public ::testing::WithParamInterface<StableWriteCase> {
 protected:
  int64_t RowBytes() const { return setup_.data_stripes * kWriteObject; }
};

// A synchronous write over three rows: each row is written back once (a row holding committed
// data in place, each changed data stripe with every parity stripe, so that the devices hold
// whole code words at every step), the segment is committed once, and the objects complete only
// after the commit; what the write returned from is on the devices, parity included: a fresh
// reader with two data stripes' devices down reads it back.
TEST_P(CodedStableWriteTest, EveryRowIsWrittenBackOnceAndTheSegmentCommittedOnceBeforeItReturns) {
  CodedSegment* writer = MakeNew();
  constexpr int64_t kRows = 3;
  const int64_t size = kRows * RowBytes();
  if (GetParam().overwrite) {
    WriteAt(writer, 0, WriteData(size, 70));
    writer->Flush();
  }
  const std::string data = WriteData(size, 71);
  ForgetRequests();
  int64_t completed = 0;
  writer->WriteRange(
      0, size, data.data(), true, false,
      [&] {
        return [&](int64_t n) {
          EXPECT_FALSE(writer->ec_state_holder()->IsDirty()) << "completed before its commit";
          completed += n;
        };
      },
      false, AccessPattern::Sequential);
  EXPECT_EQ(completed, size);
  EXPECT_FALSE(writer->coding_row_manager()->HasRows());
  const size_t parity_writes = kRows * (GetParam().overwrite ? setup_.data_stripes : 1);
  for (int32_t s = 0; s < Stripes(); ++s) {
    EXPECT_EQ(Requests(s, Storage::kCommitEcStateProcId).size(), 1u) << s;
    EXPECT_EQ(Requests(s, Storage::kWriteProcId).size(),
              s < setup_.data_stripes ? size_t{kRows} : parity_writes)
        << s;
  }
  CodedSegment* reader = MakeReader(size);
  reader->UpdateEcState();
  NodeOf(0).Stop();
  NodeOf(2).Stop();
  std::string back;
  RunBoundedThreads({[&] { back = ReadAt(reader, 0, size); }}, std::chrono::seconds(60),
                    "a read with two devices down");
  EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(Rows, CodedStableWriteTest,
                         ::testing::Values(StableWriteCase{"New", false},
                                           StableWriteCase{"Committed", true}),
                         [](const ::testing::TestParamInfo<StableWriteCase>& info) {
                           return info.param.name;
                         });

// While a device holds the answer to the first row's write, a synchronous write over four rows
// goes on: its later rows are written back meanwhile, beside the held one, instead of each
// waiting for the one before it.
TEST_F(CodedWriteTest, ASynchronousWriteWritesItsRowsBackBesideOneADeviceHolds) {
  CodedSegment* writer = MakeNew();
  const int64_t size = 4 * setup_.data_stripes * kWriteObject;
  const std::string data = WriteData(size, 72);
  const int base = NodeOf(1).CallCount(Storage::kInterfaceId, Storage::kWriteProcId);
  bool rows_went_on = false;
  const auto held = RunWhileCallHeld(
      &NodeOf(0), Storage::kInterfaceId, Storage::kWriteProcId, {},
      [&] {
        writer->WriteRange(
            0, size, data.data(), true, false, [] { return ObjectIO::IoCallback(); }, false,
            AccessPattern::Sequential);
      },
      [&] {
        rows_went_on =
            NodeOf(1).WaitForCalls(Storage::kInterfaceId, Storage::kWriteProcId, base + 3, 5000);
      });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_TRUE(rows_went_on) << "the rows after the held one waited for it";
  EXPECT_FALSE(writer->ec_state_holder()->IsDirty());
  EXPECT_TRUE(ReadAt(MakeReader(size), 0, size) == data);
}

// Rows that a synchronous write hands to their write-back while it goes on fail it as much as
// those its commit writes back: with three of six stripes refusing every write, it fails and
// completes no object.
TEST_F(CodedWriteTest, ASynchronousWriteWhoseRowsCannotBeWrittenBackFails) {
  CodedSegment* writer = MakeNew();
  for (int32_t s : {1, 2, 4}) Fail(s, Storage::kWriteProcId, pbrpc::CONCURRENT_MODIFICATION);
  const int64_t size = 3 * setup_.data_stripes * kWriteObject;
  const std::string data = WriteData(size, 73);
  int completions = 0;
  try {
    writer->WriteRange(
        0, size, data.data(), true, false,
        [&] { return [&](int64_t) { ++completions; }; }, false, AccessPattern::Sequential);
    ADD_FAILURE() << "the write succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO) << e.what();
  }
  EXPECT_EQ(completions, 0);
}

// A stable write answers success only for data its own commit wrote. When a flush finds the
// file's lock lost while the write copies into its row (its read of what the write does not cover
// is held by the device), the flush's discard waits for the row and drops it as soon as the write
// gives it back; the write's commit then finds nothing to write, and the write fails with the
// lost lock's error instead of completing its object as durable.
TEST_F(CodedWriteTest, AStableWriteWhoseRowsAreDiscardedForALostLockFailsWithTheLostLock) {
  CodedSegment* writer = MakeNew();
  const int64_t row = setup_.data_stripes * kWriteObject;
  const std::string committed = WriteData(row, 80);
  WriteAt(writer, 0, committed);
  writer->Flush();
  const std::string piece = WriteData(50000, 81);
  int completions = 0;
  bool thrown = false;
  std::atomic<pid_t> discarding{0};
  std::atomic<bool> discarded{false};
  std::thread discard;
  const testing::HeldCall held = RunWhileCallHeld(
      &NodeOf(0), Storage::kInterfaceId, Storage::kReadProcId, {},
      [&] {
        try {
          StableWrite(writer, 10000, piece, &completions);
        } catch (const LostLockException& e) {
          thrown = true;
          EXPECT_STREQ(e.what(), "Lost lock for file vol:42");
        }
      },
      [&] {
        discard = std::thread([&] {
          discarding = static_cast<pid_t>(syscall(SYS_gettid));
          writer->DiscardDirtyDataDueToLostLock();
          discarded = true;
        });
        while (discarding.load() == 0) std::this_thread::yield();
        AwaitSleeping(discarding.load());
        EXPECT_FALSE(discarded.load()) << "the discard did not wait for the writer's row";
      });
  discard.join();
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_TRUE(discarded.load());
  EXPECT_TRUE(thrown) << "the write answered success for data that was discarded";
  EXPECT_EQ(completions, 0);
  EXPECT_FALSE(writer->coding_row_manager()->HasRows());
  EXPECT_TRUE(ReadAt(MakeReader(row), 0, row) == committed);
}

// A write-back that gives up without writing any stripe: every device answers each write (and
// each move of an object's commit id) with `error`, which in the retry mode "forever-unless-full"
// ends the write-back at once with `expected_errno` and leaves the stripes healthy.
struct GivenUpRowCase {
  const char* name;
  pbrpc::ErrorType error;
  int expected_errno;
};

class CodedGivenUpRowTest : public CodedWriteTest,
                            public ::testing::WithParamInterface<GivenUpRowCase> {
 protected:
  void FailEveryWriteBack() {
    for (int32_t s = 0; s < Stripes(); ++s) {
      Fail(s, Storage::kWriteProcId, GetParam().error);
      Fail(s, Storage::kUpdateEcObjectCommitIdProcId, GetParam().error);
    }
  }

  // A stable write of `data` at segment offset `offset` whose commit writes back every row of the
  // segment, in the retry mode that gives up on full devices: it must fail with the write-back's
  // error.
  void CommitAnotherStableWrite(CodedSegment* segment, int64_t offset, const std::string& data) {
    const ScopedRpcRetryMode unless_full(kRpcRetryForeverUnlessFull, true);
    try {
      StableWrite(segment, offset, data);
      ADD_FAILURE() << "the other stable write succeeded";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), GetParam().expected_errno) << e.what();
    }
  }
};

// A stable write answers success only for data its own commit wrote. Another stable write's
// commit, which began while the first copied into its row (its read of what it does not cover is
// held by the device), writes that row back too once it is given back, and gives up on it: the
// row goes with its data. The first write's commit, which waited for the other's, then finds
// nothing to write, and the write fails with the write-back's error instead of completing its
// object as durable.
TEST_P(CodedGivenUpRowTest, AStableWriteWhoseRowAnotherCommitGaveUpOnFailsWithItsError) {
  CodedSegment* writer = MakeNew();
  const int64_t row = setup_.data_stripes * kWriteObject;
  const std::string committed = WriteData(row, 90);
  WriteAt(writer, 0, committed);
  writer->Flush();
  FailEveryWriteBack();
  const std::string piece = WriteData(50000, 91);
  int completions = 0;
  int failed_errno = 0;
  std::thread other;
  const testing::HeldCall held = RunWhileCallHeld(
      &NodeOf(0), Storage::kInterfaceId, Storage::kReadProcId, {},
      [&] {
        try {
          StableWrite(writer, 10000, piece, &completions);
        } catch (const PosixErrorException& e) {
          failed_errno = e.GetErrno();
        }
      },
      [&] {
        // Into the next row, which needs nothing read: its commit begins at once and waits for
        // the first write's row.
        other = std::thread(
            [&] { CommitAnotherStableWrite(writer, row, WriteData(kWriteBlock, 92)); });
        while (!writer->IsFlushAndCommitRunning()) std::this_thread::yield();
      });
  other.join();
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_EQ(failed_errno, GetParam().expected_errno)
      << "the write answered success for data that was dropped";
  EXPECT_EQ(completions, 0);
  EXPECT_FALSE(writer->coding_row_manager()->HasRows());
  EXPECT_TRUE(ReadAt(MakeReader(row), 0, row) == committed);
}

// A sync answers for what was written before it began. A cached write's row is written back by a
// stable write's commit, for which the sync (a request) waits; the write-back gives up and the
// row goes with the cached write's data. The sync, which then finds nothing to write, fails with
// the write-back's error instead of answering that data durable.
TEST_P(CodedGivenUpRowTest, ASyncWaitingForTheCommitThatGivesUpOnItsRowFailsWithItsError) {
  CodedSegment* writer = MakeNew();
  WriteAt(writer, 0, WriteData(3 * kWriteBlock, 93));
  ASSERT_TRUE(writer->coding_row_manager()->HasDirtyRows());
  FailEveryWriteBack();
  int sync_errno = 0;
  bool synced = false;
  std::thread sync;
  const int32_t waiting_before = ThreadsWaitingUntilADeadline();
  const testing::HeldCall held = RunWhileCallHeld(
      &NodeOf(0), Storage::kInterfaceId, Storage::kWriteProcId, {},
      // Into the same row: its commit writes back that row alone.
      [&] { CommitAnotherStableWrite(writer, 5 * kWriteBlock, WriteData(kWriteBlock, 94)); },
      [&] {
        sync = std::thread([&] {
          const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
          try {
            writer->Sync();
            synced = true;
          } catch (const PosixErrorException& e) {
            sync_errno = e.GetErrno();
          }
        });
        // The sync waits for the commit that runs.
        while (ThreadsWaitingUntilADeadline() == waiting_before) std::this_thread::yield();
      });
  sync.join();
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_FALSE(synced) << "the sync answered success for data that was dropped";
  EXPECT_EQ(sync_errno, GetParam().expected_errno);
  EXPECT_FALSE(writer->coding_row_manager()->HasRows());
}

// However long before the sync the row went (here with a flush, which failed with the
// write-back's error), every sync after it answers for the data it held and fails with that
// error: two writers of the file (two NFS clients that wrote UNSTABLE, each into a row of its
// own) each hear it at their COMMIT, in whichever order they send it and however often, instead
// of the second finding nothing to write and taking its dropped data as stable. The drop counts as
// a loss of written data besides, which changes the NFSv4 write verifier.
TEST_P(CodedGivenUpRowTest, EverySyncAfterARowWasGivenUpFailsWithItsError) {
  CodedSegment* writer = MakeNew();
  const int64_t row = setup_.data_stripes * kWriteObject;
  // Client A's data in the first row, client B's in the second.
  WriteAt(writer, 0, WriteData(3 * kWriteBlock, 95));
  WriteAt(writer, row, WriteData(3 * kWriteBlock, 96));
  FailEveryWriteBack();
  const uint64_t lost_before = LostWritesCount();
  {
    const ScopedRpcRetryMode unless_full(kRpcRetryForeverUnlessFull, true);
    try {
      writer->Flush();
      ADD_FAILURE() << "the flush succeeded";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), GetParam().expected_errno) << e.what();
    }
  }
  ASSERT_FALSE(writer->coding_row_manager()->HasRows());
  // The drop counts as a loss of written data: the NFSv4 write verifier changes.
  EXPECT_GT(LostWritesCount(), lost_before);
  for (const char* sync : {"client B's COMMIT", "client A's COMMIT", "client A's COMMIT again"}) {
    SCOPED_TRACE(sync);
    int sync_errno = 0;
    try {
      writer->Sync();
    } catch (const PosixErrorException& e) {
      sync_errno = e.GetErrno();
      EXPECT_THAT(e.what(), StartsWith("Errors occurred during SyncEncodeAll on file vol:42 "));
    }
    EXPECT_EQ(sync_errno, GetParam().expected_errno)
        << "the sync answered success for data that was dropped";
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, CodedGivenUpRowTest,
                         ::testing::Values(GivenUpRowCase{"DevicesFull", pbrpc::DEVICE_FULL,
                                                          ENOSPC},
                                           GivenUpRowCase{"QuotaExceeded", pbrpc::OUT_OF_QUOTA,
                                                          EDQUOT}),
                         [](const ::testing::TestParamInfo<GivenUpRowCase>& info) {
                           return info.param.name;
                         });

// ----- Reads with storage devices down.

struct DownReadCase {
  const char* name;
  pbrpc::DistributionSchema::StripingMethod striping;
  bool encrypted;
};

SegmentSetup DownReadSetup(const DownReadCase& c) {
  SegmentSetup setup = WriteSetup(4, 2, 8);
  setup.striping = c.striping;
  setup.encrypted = c.encrypted;
  if (c.encrypted) setup.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  return setup;
}

// A 4+2 file of three objects and a bit written and committed, read while the devices of data
// stripes are stopped: their direct reads fail with network errors, which leave them healthy.
class CodedDownReadTest : public CodedWriteTest,
                          public ::testing::WithParamInterface<DownReadCase> {
 protected:
  CodedDownReadTest() : CodedWriteTest(DownReadSetup(GetParam())) {}

  CodedSegment* WriteFile() {
    CodedSegment* writer = MakeNew();
    WriteAt(writer, 0, data_);
    writer->Flush();
    EXPECT_FALSE(writer->ec_state_holder()->IsDirty());
    return writer;
  }

  // Reads [at, at + size) on a thread of its own: a read that retries for ever ends the test
  // program instead of hanging the run. An exception fails the test.
  std::string BoundedRead(CodedSegment* segment, int64_t at, int64_t size, bool direct) {
    std::string out;
    RunBoundedThreads(
        {[&] {
          try {
            out = ReadAt(segment, at, size, direct);
          } catch (const std::exception& e) {
            ADD_FAILURE() << "the read of " << size << " bytes at " << at << " threw: " << e.what();
          }
        }},
        std::chrono::seconds(60), "A read with devices down");
    return out;
  }

  // The whole file, and a range starting inside a block of data stripe 1 (with object striping
  // segment object 1 is stripe 1's object) that spans three blocks.
  void ExpectReadsOfTheData(CodedSegment* segment, bool direct, const std::string& what) {
    const int64_t size = static_cast<int64_t>(data_.size());
    EXPECT_TRUE(BoundedRead(segment, 0, size, direct) == data_) << what;
    const int64_t at = kWriteObject + 100;
    const int64_t n = 2 * kWriteBlock + 50;
    EXPECT_TRUE(BoundedRead(segment, at, n, direct) ==
                data_.substr(static_cast<size_t>(at), static_cast<size_t>(n)))
        << what;
  }

  // Object striping is behind its switch.
  ConstantOverride<bool> object_level_{&objectLevelEc, true};
  const std::string data_ = WriteData(3 * kWriteObject + 5000, 21);
};

// The writer still holds the row's blocks in its cache: the recovery loads every stripe from
// there and finds nothing to regenerate, so the stopped stripes' cached blocks serve the read.
TEST_P(CodedDownReadTest, TheWriterReadsDirectlyFromItsCachedRowWithOneAndTwoDevicesDown) {
  CodedSegment* writer = WriteFile();
  NodeOf(1).Stop();
  ExpectReadsOfTheData(writer, true, "stripe 1 down");
  NodeOf(2).Stop();
  ExpectReadsOfTheData(writer, true, "stripes 1 and 2 down");
  ExpectReadsOfTheData(writer, false, "stripes 1 and 2 down, cached reads");
  EcStateHolder* state = writer->ec_state_holder();
  for (int32_t s = 0; s < Stripes(); ++s) EXPECT_TRUE(state->IsStripeHealthy(s)) << s;
}

// A second client has nothing cached: the stopped stripes' blocks are regenerated from the rest.
TEST_P(CodedDownReadTest, AFreshReaderRegeneratesTheStoppedStripesWithOneAndTwoDevicesDown) {
  WriteFile();
  CodedSegment* reader = MakeReader(static_cast<int64_t>(data_.size()));
  reader->UpdateEcState();
  NodeOf(1).Stop();
  ExpectReadsOfTheData(reader, true, "stripe 1 down");
  NodeOf(2).Stop();
  ExpectReadsOfTheData(reader, true, "stripes 1 and 2 down");
  ExpectReadsOfTheData(reader, false, "stripes 1 and 2 down, cached reads");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CodedDownReadTest,
    ::testing::Values(DownReadCase{"BlockLevel", pbrpc::DistributionSchema::BLOCK_LEVEL, false},
                      DownReadCase{"ObjectLevel", pbrpc::DistributionSchema::OBJECT_LEVEL, false},
                      DownReadCase{"BlockLevelEncrypted", pbrpc::DistributionSchema::BLOCK_LEVEL,
                                   true},
                      DownReadCase{"ObjectLevelEncrypted",
                                   pbrpc::DistributionSchema::OBJECT_LEVEL, true}),
    [](const ::testing::TestParamInfo<DownReadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace norvane
