// The plain file's data path over real striped segments on the in-process storage double: reads
// and writes cut at segment borders and holes, quota and implicit locks, the window detector's
// prefetches, truncate, sync and flush, and the "norvane." maintenance attributes.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/lost_writes.h"
#include "client/ec/segment/coded_segment_factory.h"
#include "client/file/advisory_lock_manager.h"
#include "client/file/file_constants.h"
#include "client/file/file_size_updater.h"
#include "client/file/plain_file.h"
#include "client/file/snapshotted_file.h"
#include "client/io/read_result.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/segment/file_segment.h"
#include "client/sync/mutex.h"
#include "client/sync/writer_preferring_locks.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/util/feature_flag.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "test/client/sync/thread_state.h"
#include "testing/doubles/held_call.h"
#include "testing/doubles/metadata_double.h"
#include "testing/feature_flag_restorer.h"

namespace norvane {
namespace {

constexpr int64_t kIoObject = 64 * 1024;
constexpr int64_t kIoSegment = 16 * kIoObject;
constexpr uint32_t kIoRead = osd::StorageService::kReadProcId;
constexpr uint32_t kIoWrite = osd::StorageService::kWriteProcId;
constexpr uint32_t kIoTruncate = osd::StorageService::kTruncateProcId;

testing::SegmentSetup IoSetup() {
  testing::SegmentSetup setup;
  setup.data_stripes = 1;
  setup.object_size = kIoObject;
  setup.length = kIoSegment;
  return setup;
}

// A size updater that notes every send before it goes to the metadata double.
class NotingSizeUpdater : public FileSizeUpdater {
 public:
  NotingSizeUpdater(pbrpc::MRCService* mrc, std::vector<std::string>* events, std::mutex* mutex)
      : FileSizeUpdater(mrc, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {}),
        events_(events),
        mutex_(mutex) {}
  void SendUpdateAndWait(bool blocking) override {
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      events_->push_back(blocking ? "send+wait" : "send");
    }
    if (fail_sends.load()) {
      throw PosixErrorException("Update file size on metadata service failed", EIO);
    }
    FileSizeUpdater::SendUpdateAndWait(blocking);
  }

  // Every send fails, as when the metadata service cannot be reached.
  std::atomic<bool> fail_sends{false};

 private:
  std::vector<std::string>* const events_;
  std::mutex* const mutex_;
};

// A lock manager whose implicit locks are noted and granted without the storage service; every
// other lock goes to the storage double.
class NotingLockManager : public AdvisoryLockManager {
 public:
  NotingLockManager(std::vector<std::string>* events, std::mutex* mutex)
      : AdvisoryLockManager("uuid", testing::kSegmentFileId), events_(events), mutex_(mutex) {}
  std::unique_ptr<osd::Lock> SetImplicitLock(int64_t offset, int64_t length, bool exclusive,
                                             bool wait) override {
    Note("lock " + std::to_string(offset) + "+" + std::to_string(length) +
         (exclusive ? " exclusive" : " shared") + (wait ? " wait" : " nowait"));
    auto lock = std::make_unique<osd::Lock>();
    lock->set_offset(offset);
    lock->set_length(length);
    lock->set_lock_namespace(osd::Lock::IMPLICIT);
    return lock;
  }
  void Unlock(const osd::Lock& lock) override {
    if (lock.lock_namespace() != osd::Lock::IMPLICIT) {
      AdvisoryLockManager::Unlock(lock);
      return;
    }
    Note("unlock " + std::to_string(lock.offset()));
  }

 private:
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(*mutex_);
    events_->push_back(event);
  }
  std::vector<std::string>* const events_;
  std::mutex* const mutex_;
};

// A lock manager that runs a hook on one thread each time that thread's I/O asks for lost locks,
// which a read does before its detector starts prefetches.
class HookedLockManager : public NotingLockManager {
 public:
  using NotingLockManager::NotingLockManager;
  bool WaitForLockRenewal() override {
    if (std::this_thread::get_id() == hooked_thread.load() && hook) hook();
    return NotingLockManager::WaitForLockRenewal();
  }

  std::atomic<std::thread::id> hooked_thread;
  // Set before the hooked thread starts.
  std::function<void()> hook;
};

// A lock manager that reports the file's lock list lost once the test says so.
class LosingLockManager : public NotingLockManager {
 public:
  using NotingLockManager::NotingLockManager;
  bool WaitForLockRenewal() override { return lost.load() || NotingLockManager::WaitForLockRenewal(); }

  std::atomic<bool> lost{false};
};

// What the file layer sees of a coded segment whose health, consistency outcome and cache drops
// the test sets by segment start.
class MaintainedSegment : public StripedSegment {
 public:
  using StripedSegment::StripedSegment;
  bool IsErasureCoded() override { return true; }
  void UpdateEcState() override {
    if (ec_state_hook) ec_state_hook();
  }
  std::string GetHealth() override { return "{state of " + std::to_string(Start()) + "}"; }
  nlohmann::json ToJson() override {
    nlohmann::json json = StripedSegment::ToJson();
    json["status"] = status.count(Start()) ? status[Start()] : "OK";
    return json;
  }
  void CheckConsistencyAndRepair(int64_t, const std::vector<int64_t>&) override {
    if (!outcome.count(Start())) return;
    throw EcErrorException("outcome " + std::to_string(outcome[Start()]), EIO, outcome[Start()]);
  }
  int64_t Start() const { return segment_start_offset(); }

  static inline std::map<int64_t, std::string> status;
  static inline std::map<int64_t, int32_t> outcome;
  // Runs in every UpdateEcState, as the EC state's requests are out.
  static inline std::function<void()> ec_state_hook;
};

class PlainFileIoTest : public testing::SegmentTest {
 protected:
  PlainFileIoTest() : SegmentTest(IoSetup()) {
    // The metadata double does not know the test's file, so a reader that asked it for the layout
    // over a hole would fail with ENOENT: the layout a test opens with stays cached for the whole
    // test, however long the open takes (the first one in the process starts its thread pools,
    // seconds under ThreadSanitizer on a loaded machine, more than the default time to live).
    fileCachedLayoutTtlMs.Set(kLayoutTtlForTestsMs);
    mrc_node_.AddService(std::make_shared<testing::MetadataDouble>());
    mrc_channels_.AddTarget("volume:vol", &mrc_node_);
    updater_ = std::make_shared<NotingSizeUpdater>(&mrc_, &events_, &events_mutex_);
    updater_->SetCredentialsHolder(&holder_);
    policy_.set_direct_io(pbrpc::AS_REQUESTED);
  }
  ~PlainFileIoTest() override {
    // The lock list lives at the file's storage client, which goes with the file.
    if (locks_ != nullptr && file_ != nullptr) locks_->ReleaseAllLocksWithoutRetry();
    Drop();
    locks_.reset();
    updater_->CloseAndWaitForPendingUpdate();
    MaintainedSegment::status.clear();
    MaintainedSegment::outcome.clear();
    fileCachedLayoutTtlMs.Set(previous_layout_ttl_ms_);
  }

  // The device answers the next `times` writes (0: every write) 1.5 s late, past the 300 ms that
  // the tests' requests are given (ShortDeadline).
  void AnswerWritesLate(int times) {
    testing::Response late;
    late.delay_ms = 1500;
    DoubleOf(0).Script({kIoWrite, "", testing::StorageFault::kDelivery, late, times});
  }
  static int64_t ShortDeadline() { return GetClock()->GetSteadyCoarseTimeMs() + 300; }

  pbrpc::Segment Entry(int64_t start, int64_t length = kIoSegment) {
    pbrpc::Segment entry;
    entry.set_start_offset(start);
    if (length >= 0) entry.set_length(length);
    *entry.mutable_on_disk_format() = format_;
    *entry.mutable_distribution() = schema_;
    entry.add_stripe()->add_device_id(1);
    return entry;
  }
  pbrpc::Segment Coded(int64_t start) {
    pbrpc::Segment entry = Entry(start);
    pbrpc::DistributionSchema* schema = entry.mutable_distribution();
    schema->set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    schema->set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
    schema->set_data_stripe_count(1);
    schema->set_code_stripe_count(1);
    entry.add_stripe()->add_device_id(1);
    return entry;
  }
  void UseMaintainedSegments() {
    coded_segments_ = [](const CodedSegmentArguments& a) {
      return std::make_unique<MaintainedSegment>(
          *a.factory, a.global_file_id, a.start_offset, a.length, a.object_size, a.block_size,
          a.replication_factor, a.distribution, a.opened_for_writing, a.object_evicted_cb,
          [](int64_t, const char*, const Range&) {});
    };
  }

  pbrpc::openResponse Response(const std::vector<pbrpc::Segment>& entries, int64_t size) {
    pbrpc::openResponse response;
    pbrpc::FileStorageDescriptor* descriptor = response.mutable_file_storage_descriptor();
    *descriptor = Descriptor(1);
    *descriptor->mutable_on_disk_format() = format_;
    *descriptor->mutable_distribution() = entries.at(0).distribution();
    descriptor->mutable_file_layout()->clear_segment();
    for (const pbrpc::Segment& entry : entries) *descriptor->mutable_file_layout()->add_segment() = entry;
    response.mutable_stat()->mutable_posix_attrs()->set_size(size);
    *response.mutable_effective_io_policy() = policy_;
    return response;
  }

  // A new file object over `entries`, opened for reading and writing; replaces the last one.
  PlainFile* Open(const std::vector<pbrpc::Segment>& entries, int64_t size = 0) {
    Configure(entries, size);
    file_->OpenFile(O_RDWR, Response(entries, size), false, nullptr, false, {});
    return file_.get();
  }
  // The same, configured only (the fake coded segments keep no data).
  PlainFile* Configure(const std::vector<pbrpc::Segment>& entries, int64_t size = 0) {
    Drop();
    file_ = FreshPlainFile(Response(entries, size), locks_.get());
    return file_.get();
  }
  // A file object configured by `response` (its credentials taken first), not opened.
  std::unique_ptr<PlainFile> FreshPlainFile(const pbrpc::openResponse& response,
                                            AdvisoryLockManager* locks) {
    holder_.UpdateCredentials(response.file_storage_descriptor());
    auto file = std::make_unique<PlainFile>(
        &mrc_, &osd_factory_, &holder_, updater_.get(), locks, nullptr, false, 1, false,
        [](const char*, const Range&) {}, 0, coded_segments_);
    file->Reconfigure(response);
    return file;
  }
  void Drop() {
    if (file_ != nullptr) file_->Close();
    file_.reset();
  }
  NotingLockManager* Locks() {
    locks_ = std::make_unique<NotingLockManager>(&events_, &events_mutex_);
    return locks_.get();
  }

  int32_t ReadInto(const Range& range, std::string* out) {
    out->assign(static_cast<size_t>(range.size()), 'x');
    ReadResultCollector collector(range.size(), out->data());
    ReadResultView view(&collector, 0, range.size());
    return file_->Read(&view, range, false, {}, 0);
  }
  int32_t WriteText(int64_t offset, const std::string& text, bool synchronous = true) {
    return file_->Write(text.data(), Range(offset, static_cast<int64_t>(text.size())),
                        synchronous, false, {}, false, false, 0);
  }
  // The object numbers of the read requests since ForgetRequests.
  std::vector<int64_t> ReadObjectNumbers() {
    std::vector<int64_t> objects;
    for (const osd::StorageServiceRequest& request : Requests(0, kIoRead)) {
      objects.push_back(request.read_request().object_number());
    }
    return objects;
  }
  // The storage files of the read requests since ForgetRequests.
  std::vector<std::string> ReadFileIds() {
    std::vector<std::string> ids;
    for (const osd::StorageServiceRequest& request : Requests(0, kIoRead)) {
      ids.push_back(request.storage_file_id());
    }
    return ids;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
  }
  void ForgetEvents() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.clear();
  }
  std::string Xattr(const std::string& name) {
    std::string value = "stale";
    EXPECT_TRUE(file_->GetClientXattr(name, &value)) << name;
    return value;
  }

  static constexpr int kLayoutTtlForTestsMs = 24 * 3600 * 1000;
  const int previous_layout_ttl_ms_ = fileCachedLayoutTtlMs.Get();
  testing::ServiceNode mrc_node_{"volume:vol"};
  testing::InProcessRpcChannelFactory mrc_channels_{"plain_file_io_test"};
  pbrpc::MRCService mrc_{mrc_channels_.CreateChannel({"volume:vol"}).release()};
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<NotingSizeUpdater> updater_;
  std::unique_ptr<NotingLockManager> locks_;
  pbrpc::IoPolicy policy_;
  // Where the files made here take the segments of erasure-coded entries: none unless a test
  // gives them.
  CodedSegmentFactory coded_segments_;
  std::unique_ptr<PlainFile> file_;
};

// ---- Reads and writes.

TEST_F(PlainFileIoTest, ReadsAreCutAtSegmentBordersAndHolesReadAsZeros) {
  // Segments [0, 16), [16, 32) and [48, 64) objects; [32, 48) is a hole.
  const std::vector<pbrpc::Segment> layout = {Entry(0), Entry(kIoSegment),
                                              Entry(3 * kIoSegment)};
  Open(layout);
  EXPECT_EQ(WriteText(kIoSegment - 3, "abcdef"), 6);
  std::string data;
  const Range hole(2 * kIoSegment + 100, 4096);
  // At or beyond the size a hole reads nothing, but its view is zeroed all the same.
  EXPECT_EQ(ReadInto(hole, &data), 0);
  EXPECT_EQ(data, std::string(4096, '\0'));
  EXPECT_EQ(ReadInto(Range(0, 0), &data), 0);
  EXPECT_EQ(file_->Write("", Range(5, 0), true, false, {}, false, false, 0), 0);

  EXPECT_EQ(WriteText(3 * kIoSegment + 10, "end"), 3);
  // Below the size the hole counts whole, for a waiting and for an asynchronous reader.
  EXPECT_EQ(ReadInto(hole, &data), 4096);
  EXPECT_EQ(data, std::string(4096, '\0'));
  testing::Completion async;
  data.assign(4096, 'x');
  {
    ReadResultCollector collector(4096, data.data());
    ReadResultView view(&collector, 0, 4096);
    file_->Read(&view, hole, false, [&async](int32_t n) { async.Callback()(n); }, 0);
    EXPECT_EQ(async.Wait(), 4096);
  }
  EXPECT_EQ(data, std::string(4096, '\0'));

  // A fresh reader asks storage: one piece per segment, split at the border.
  Open(layout, 3 * kIoSegment + 13);
  ForgetRequests();
  EXPECT_EQ(ReadInto(Range(kIoSegment - 3, 6), &data), 6);
  EXPECT_EQ(data, "abcdef");
  EXPECT_EQ(ReadFileIds(), (std::vector<std::string>{"vol:42#0,0", "vol:42#1048576,0"}));
}

TEST_F(PlainFileIoTest, ArgumentsACallerCannotMeanAreRefusedWithEinval) {
  Open({Entry(0)});
  struct Case {
    const char* name;
    Range range;
  };
  for (const Case& c : {Case{"negative offset", Range(-1, 10)}, Case{"negative size", Range(0, -1)},
                        Case{"past the largest offset", Range(INT64_MAX - 5, 10)}}) {
    SCOPED_TRACE(c.name);
    try {
      file_->Write("0123456789", c.range, true, false, {}, false, false, 0);
      ADD_FAILURE() << "written";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL);
    }
    std::string data;
    try {
      ReadInto(Range(c.range.Begin(), 0), &data);
      if (c.range.Begin() < 0) ADD_FAILURE() << "read";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL);
    }
  }
  // Missing or too small buffers.
  std::string small(4, 'x');
  ReadResultCollector collector(4, small.data());
  ReadResultView view(&collector, 0, 4);
  for (ReadResultView* destination : {static_cast<ReadResultView*>(nullptr), &view}) {
    try {
      file_->Read(destination, Range(0, 10), false, {}, 0);
      ADD_FAILURE() << "read";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL);
    }
  }
  try {
    file_->Write(nullptr, Range(0, 10), true, false, {}, false, false, 0);
    ADD_FAILURE() << "written";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EINVAL);
  }
  try {
    file_->Truncate(-1, 1);
    ADD_FAILURE() << "truncated";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EINVAL);
  }
  // Nothing of it reached the storage service.
  EXPECT_TRUE(Requests(0, kIoWrite).empty());
  EXPECT_TRUE(Requests(0, kIoTruncate).empty());
}

TEST_F(PlainFileIoTest, ADeallocationNeedsNoDataAndReadsBackAsZeros) {
  Open({Entry(0)});
  EXPECT_EQ(WriteText(0, "0123456789"), 10);
  file_->Write(nullptr, Range(2, 4), true, false, {}, true, false, 0);
  std::string data;
  ReadInto(Range(0, 10), &data);
  EXPECT_EQ(data, "01" + std::string(4, '\0') + "6789");
}

// A deallocation over a hole asks for the layout; a layout whose segments are out of order ends
// the write with EIO and is not applied.
TEST_F(PlainFileIoTest, ADeallocationOverAHoleFailsWithEioWhenTheFetchedLayoutIsOutOfOrder) {
  Open({Entry(0)});
  pbrpc::GetOrCreateSegmentResponse answer;
  pbrpc::FileLayout* layout = answer.mutable_file_layout();
  layout->set_version(5);
  for (const int64_t start : {2 * kIoSegment, int64_t{0}, kIoSegment}) {
    *layout->add_segment() = Entry(start);
  }
  mrc_node_.Script(pbrpc::MRCService::kInterfaceId,
                   pbrpc::MRCService::kGetOrCreateSegmentProcId,
                   testing::Response::Success(answer), 8);
  auto write = std::async(std::launch::async, [this] {
    try {
      file_->Write(nullptr, Range(kIoSegment + 100, 4096), true, false, {}, true, false, 0);
      return 0;
    } catch (const PosixErrorException& e) {
      return e.GetErrno();
    }
  });
  ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(write.get(), EIO);
  EXPECT_EQ(file_->GetSegmentCount(), 1u);
  mrc_node_.ClearScripts();
}

TEST_F(PlainFileIoTest, AFileThatMayNotGrowRefusesToGrowOnlyWhereTheCallerMustNotWait) {
  Open({Entry(0)});
  EXPECT_EQ(WriteText(0, "0123456789"), 10);
  pbrpc::FileStorageDescriptor descriptor = Descriptor(1);
  descriptor.mutable_access_capability()->set_access_mode(
      pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND);
  testing::SignCapability(testing::kDefaultCapabilityKey, descriptor.mutable_access_capability());
  holder_.UpdateCredentials(descriptor);
  ForgetRequests();
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
    // Inside the file it may write.
    EXPECT_EQ(WriteText(2, "ab"), 2);
    try {
      WriteText(8, "beyond");
      ADD_FAILURE() << "extended";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EDQUOT);
      EXPECT_STREQ(e.what(), "Out of quota");
    }
  }
  EXPECT_EQ(Requests(0, kIoWrite).size(), 1u);
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  EXPECT_EQ(WriteText(8, "beyond"), 6);
  EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), 14);
}

TEST_F(PlainFileIoTest, ImplicitLocksCoverWholeBlocksAndAreReturned) {
  struct Case {
    const char* name;
    pbrpc::ImplicitLockingMode mode;
    bool application_lock;  // an application lock covers part of the write's first block
    std::vector<std::string> write_events;
    std::vector<std::string> read_events;
  };
  const std::vector<Case> cases = {
      {"IO_BLOCKING", pbrpc::IO_BLOCKING, false,
       {"lock 4096+4096 exclusive wait", "send", "unlock 4096"},
       {"lock 4096+4096 shared wait", "unlock 4096"}},
      {"IO_NON_BLOCKING", pbrpc::IO_NON_BLOCKING, false,
       {"lock 4096+4096 exclusive nowait", "send", "unlock 4096"},
       {"lock 4096+4096 shared nowait", "unlock 4096"}},
      {"NO_LOCKING", pbrpc::NO_LOCKING, false, {}, {}},
      {"NO_LOCKING under an application lock", pbrpc::NO_LOCKING, true,
       {"lock 4096+4096 exclusive wait", "send", "unlock 4096"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy_.set_implicit_locking_mode(c.mode);
    NotingLockManager* locks = Locks();
    Open({Entry(0)});
    locks->SetClient(file_->GetLockingOsdClient(), false);
    if (c.application_lock) ASSERT_NE(locks->SetLock(7, 4200, 10, false, false), nullptr);
    // Data written earlier is flushed (the size update "send") when the cache is dropped.
    EXPECT_EQ(file_->Write("z", Range(0, 1), false, false, {}, false, false, 0), 1);
    ForgetEvents();
    EXPECT_EQ(WriteText(5000, "payload"), 7);
    EXPECT_EQ(Events(), c.write_events);
    ForgetEvents();
    std::string data;
    EXPECT_EQ(ReadInto(Range(5000, 7), &data), 7);
    EXPECT_EQ(data, "payload");
    EXPECT_EQ(Events(), c.read_events);
    locks->ReleaseAllLocksWithoutRetry();
    Drop();
  }
}

TEST_F(PlainFileIoTest, TheWindowDetectorPrefetchesAheadOfAWholeObjectReader) {
  Open({Entry(0)});
  const std::string object(static_cast<size_t>(kIoObject), 'o');
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(WriteText(k * kIoObject, object), kIoObject);
  // A new reader, whose cache holds nothing.
  Open({Entry(0)}, 6 * kIoObject);
  ForgetRequests();
  std::string data;
  for (int64_t k = 0; k < 3; ++k) {
    ASSERT_EQ(ReadInto(Range(k * kIoObject, kIoObject), &data), kIoObject);
  }
  // Closing waits for the prefetches started.
  Drop();
  const std::vector<int64_t> objects = ReadObjectNumbers();
  EXPECT_NE(std::find(objects.begin(), objects.end(), 3), objects.end());
  EXPECT_NE(std::find(objects.begin(), objects.end(), 4), objects.end());
}

// A sync starts in the middle of every read, before the window detector starts its prefetches.
// The reader and the syncs must all get on, also where reader-writer locks let no reader in
// while a writer waits.
TEST_F(PlainFileIoTest, AReaderWhoseDetectorPrefetchesGetsOnWhileASyncWaitsForTheBarrier) {
  Open({Entry(0)});
  const std::string object(static_cast<size_t>(kIoObject), 'o');
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(WriteText(k * kIoObject, object), kIoObject);
  const ScopedWriterPreferringLocks writer_preferring;
  auto* locks = new HookedLockManager(&events_, &events_mutex_);
  locks_.reset(locks);
  Open({Entry(0)}, 6 * kIoObject);
  ForgetRequests();

  std::vector<std::thread> syncs;
  std::atomic<int> syncs_done{0};
  // On the reader's thread, with the barrier held shared: a sync starts and waits for it.
  locks->hook = [&] {
    std::atomic<pid_t> tid{0};
    syncs.emplace_back([this, &tid, &syncs_done] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      file_->Sync(false);
      syncs_done.fetch_add(1);
    });
    while (tid.load() == 0) std::this_thread::yield();
    testing::AwaitSleeping(tid.load());
  };
  std::promise<void> reads_done;
  std::future<void> reads = reads_done.get_future();
  std::thread reader([&] {
    locks->hooked_thread = std::this_thread::get_id();
    std::string data;
    for (int64_t k = 0; k < 3; ++k) {
      EXPECT_EQ(ReadInto(Range(k * kIoObject, kIoObject), &data), kIoObject);
    }
    locks->hooked_thread = std::thread::id();
    reads_done.set_value();
  });
  if (reads.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader and a sync wait for each other";
    // Nothing ends that wait: the threads and the file they hold are left behind.
    reader.detach();
    for (std::thread& sync : syncs) sync.detach();
    static_cast<void>(file_.release());
    static_cast<void>(locks_.release());
    return;
  }
  reader.join();
  for (std::thread& sync : syncs) sync.join();
  EXPECT_EQ(syncs_done.load(), 3);
  // Closing waits for the prefetches started.
  Drop();
  const std::vector<int64_t> objects = ReadObjectNumbers();
  EXPECT_NE(std::find(objects.begin(), objects.end(), 3), objects.end());
  EXPECT_NE(std::find(objects.begin(), objects.end(), 4), objects.end());
}

TEST_F(PlainFileIoTest, AnAsynchronousWriteReportsItsTotalOnceEveryPieceIsDone) {
  Open({Entry(0), Entry(kIoSegment)});
  testing::Completion done;
  const std::string text = "across";
  EXPECT_EQ(file_->Write(text.data(), Range(kIoSegment - 3, 6), false, false,
                         [&done](int32_t n) { done.Callback()(n); }, false, false, 0),
            6);
  EXPECT_EQ(done.Wait(), 6);
  EXPECT_EQ(done.calls(), 1u);
  std::string data;
  EXPECT_EQ(ReadInto(Range(kIoSegment - 3, 6), &data), 6);
  EXPECT_EQ(data, text);
}

TEST_F(PlainFileIoTest, TheObjectSizeOfAMixedLayoutIsRefused) {
  Open({Entry(0)});
  EXPECT_EQ(file_->GetObjectSize(), kIoObject);
  pbrpc::openResponse mixed = Response({Entry(0)}, 0);
  mixed.mutable_file_storage_descriptor()->clear_on_disk_format();
  mixed.mutable_file_storage_descriptor()->clear_distribution();
  Drop();
  file_ = std::make_unique<PlainFile>(&mrc_, &osd_factory_, &holder_, updater_.get(), nullptr,
                                      nullptr, false, 1, false, [](const char*, const Range&) {},
                                      0, coded_segments_);
  file_->Reconfigure(mixed);
  try {
    file_->GetObjectSize();
    ADD_FAILURE() << "answered";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EOPNOTSUPP);
    EXPECT_STREQ(e.what(), "GetObjectSize not supported on mixed file layout file vol:42");
  }
  std::string value;
  EXPECT_THROW(file_->GetClientXattr("norvane.changed_objects", &value), NorvaneException);
  EXPECT_THROW(file_->GetTotalStripeCount(), NorvaneException);
}

TEST_F(PlainFileIoTest, AStatOfAnOpenFilePollsTheSizeAndLogsAFailedPoll) {
  UseFakeClock();
  SetFakeTimeMs(1000000);
  const int after_stats = updateOpenFileSizeAfterStats.Get();
  updateOpenFileSizeAfterStats.Set(0);
  Open({Entry(0)});
  SetFakeTimeMs(1000000 + updateOpenFileSizeGraceMs.Get() + 1);
  ForgetRequests();
  const int64_t polls = clientFilePollFileSize.Get();
  file_->UpdateFileSizeFromStorage(pbrpc::OSDWriteResponse());  // the first stat
  file_->UpdateFileSizeFromStorage(pbrpc::OSDWriteResponse());
  EXPECT_EQ(clientFilePollFileSize.Get(), polls + 1);
  EXPECT_EQ(Requests(0, osd::StorageService::kGetFileSizeProcId).size(), 1u);

  DoubleOf(0).Script({osd::StorageService::kGetFileSizeProcId, "", testing::StorageFault::kAnswer,
                      testing::Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 0});
  testing::CapturingHook& log = testing::CapturingHook::Installed();
  const size_t mark = log.Mark();
  const int64_t failed = clientFilePollFileSizeFailed.Get();
  SetFakeTimeMs(1000000 + updateOpenFileSizeGraceMs.Get() + updateOpenFileSizeIntervalMs.Get() + 2);
  file_->UpdateFileSizeFromStorage(pbrpc::OSDWriteResponse());
  DoubleOf(0).ClearScripts();
  EXPECT_EQ(clientFilePollFileSizeFailed.Get(), failed + 1);
  bool logged = false;
  for (const std::string& line : log.LinesSince(mark)) {
    logged |= line.find("Could not poll file size of vol:42. Will be retried") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  updateOpenFileSizeAfterStats.Set(after_stats);
  Drop();
  UseRealClock();
}

TEST_F(PlainFileIoTest, TheStreamDetectorTakesReadsFromTheFirstReadOfAnEmptyFile) {
  testing::FeatureFlagRestorer flags;
  FeatureFlag::ApplyFeature("pattern_detector_ng");
  Open({Entry(0)});
  std::string data;
  // The detector knows the size of a file that never reported one: it is empty.
  EXPECT_EQ(ReadInto(Range(0, 100), &data), 0);
  const std::string object(static_cast<size_t>(kIoObject), 'o');
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(WriteText(k * kIoObject, object), kIoObject);
  Open({Entry(0)}, 4 * kIoObject);
  for (int64_t k = 0; k < 4; ++k) {
    ASSERT_EQ(ReadInto(Range(k * kIoObject, kIoObject), &data), kIoObject);
    EXPECT_EQ(data, object);
  }
  file_->ForgetFileHandle(nullptr);
}

// The metadata service's size answer is checked where it enters: a size or truncate epoch below
// zero is refused with EIO and leaves the caller's record as it was. A size below zero that
// reaches the file anyway (a segment's size propagation) does not stop the stream detector.
TEST_F(PlainFileIoTest, SizeAnswersBelowZeroAreRefusedAndTheStreamDetectorReadsOn) {
  testing::FeatureFlagRestorer flags;
  FeatureFlag::ApplyFeature("pattern_detector_ng");
  Open({Entry(0)});
  EXPECT_EQ(WriteText(0, "0123456789"), 10);
  struct Case {
    const char* name;
    int64_t size;
    int64_t epoch;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"usable", 4096, 3, false},
      {"size -1 under a newer epoch", -1, 7, true},
      {"epoch below zero", 10, -2, true},
      {"smallest size", std::numeric_limits<int64_t>::min(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::GetFileSizeAndTruncateEpochResponse answer;
    answer.set_file_size(c.size);
    answer.set_truncate_epoch(c.epoch);
    mrc_node_.Script(pbrpc::MRCService::kInterfaceId,
                     pbrpc::MRCService::kGetFileSizeAndTruncateEpochProcId,
                     testing::Response::Success(answer));
    pbrpc::OSDWriteResponse out;
    out.set_size_in_bytes(1);
    out.set_truncate_epoch(1);
    testing::LoggedMessages logged;
    if (!c.refused) {
      file_->GetFileSizeAndTruncateEpoch(&out);
      EXPECT_EQ(out.size_in_bytes(), c.size);
      EXPECT_EQ(out.truncate_epoch(), c.epoch);
      continue;
    }
    try {
      file_->GetFileSizeAndTruncateEpoch(&out);
      ADD_FAILURE() << "accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
    EXPECT_EQ(out.size_in_bytes(), 1);
    EXPECT_EQ(out.truncate_epoch(), 1);
    EXPECT_THAT(logged.GetWithLevels(),
                ::testing::Contains(::testing::HasSubstr("E Refused metadata of file vol:42: ")));
  }

  PlainFile::FileSizeRecord record;
  record.set_logical_size_in_bytes(-1);
  record.set_truncate_epoch(9);
  file_->UpdateFileSizeRecordIfNewer(record);
  std::string data;
  ReadInto(Range(0, 10), &data);
  EXPECT_EQ(data, "0123456789");
  file_->ForgetFileHandle(nullptr);
}

// A storage answer's size record is outside input: a write answer that says the file's stripe is
// 2^62 bytes long, or that it was truncated under an epoch no truncate gave, is not taken. A read
// past the 4 bytes written gives those 4, and neither the file's size nor the size sent on to the
// metadata service moves; reports within the file's writes are taken as before.
TEST_F(PlainFileIoTest, AWriteAnswerCannotMoveTheSizePastTheWrites) {
  struct Case {
    const char* name;
    int64_t size;   // 0: the size the storage service computed
    int64_t epoch;  // -1: the epoch the storage service computed
  };
  const std::vector<Case> cases = {
      {"size 2^62", int64_t{1} << 62, -1},
      {"size one byte past the write", 0, -1},
      {"truncate epoch 2^62", 0, int64_t{1} << 62},
  };
  Open({Entry(0, -1)});  // a segment without a length holds any size
  int64_t end = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t wrong_size = c.size != 0 ? c.size : (c.epoch == -1 ? end + 5 : 0);
    NodeOf(0).ScriptRewriteMessage<osd::StorageServiceResponse>(
        osd::StorageService::kInterfaceId, kIoWrite,
        [c, wrong_size](osd::StorageServiceResponse* answer, std::string*) {
          pbrpc::OSDWriteResponse* size = answer->mutable_file_size_update();
          if (wrong_size != 0) size->set_size_in_bytes(wrong_size);
          if (c.epoch != -1) size->set_truncate_epoch(c.epoch);
        },
        0);
    EXPECT_EQ(WriteText(end, "abcd"), 4);
    file_->Flush(true);
    std::string data;
    EXPECT_EQ(ReadInto(Range(end, 16), &data), 4);
    EXPECT_EQ(data.substr(0, 4), "abcd");
    EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), end + 4);
    EXPECT_EQ(file_->GetFileSizeRecord().truncate_epoch(), 0);
    EXPECT_EQ(updater_->GetFileSizeRecord().logical_size_in_bytes(), end + 4);
    EXPECT_EQ(updater_->GetFileSizeRecord().truncate_epoch(), 0);
    NodeOf(0).ClearScripts();
    // The next write's sound answer is taken.
    EXPECT_EQ(WriteText(end + 4, "efgh"), 4);
    file_->Flush(true);
    EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), end + 8);
    end += 8;
  }
}

// ---- Truncate, sync and flush.

TEST_F(PlainFileIoTest, TruncateTakesTheWholeFileLockAndReturnsItAlsoWhenASegmentFails) {
  policy_.set_implicit_locking_mode(pbrpc::IO_BLOCKING);
  Locks();
  Open({Entry(0), Entry(kIoSegment)});
  ForgetEvents();
  file_->Truncate(100, 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"lock 0+-1 exclusive wait", "send+wait",
                                                "unlock 0"}));
  EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), 100);

  // Beyond the last segment the segment of the new last byte is created first.
  pbrpc::GetOrCreateSegmentResponse answer;
  answer.mutable_file_layout()->set_version(2);
  for (const pbrpc::Segment& entry : {Entry(0), Entry(kIoSegment), Entry(2 * kIoSegment)}) {
    *answer.mutable_file_layout()->add_segment() = entry;
  }
  mrc_node_.Script(20001, 23, testing::Response::Success(answer));
  file_->Truncate(2 * kIoSegment + 5, 2);
  EXPECT_EQ(file_->GetSegmentCount(), 3u);

  ForgetEvents();
  DoubleOf(0).Script({kIoTruncate, "", testing::StorageFault::kAnswer,
                      testing::Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 0});
  EXPECT_THROW(file_->Truncate(10, 3), NorvaneException);
  DoubleOf(0).ClearScripts();
  const std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "lock 0+-1 exclusive wait");
  EXPECT_EQ(events.back(), "unlock 0");
}

// The metadata service answers a truncating open with the file empty under the epoch the open
// raised; the truncation after the open sets the size asked for under that epoch, a larger one
// too. An open that does not truncate still brings a stripe that missed an epoch up to it.
TEST_F(PlainFileIoTest, ATruncatingOpenLeavesItsEpochToTheTruncationAfterIt) {
  const std::vector<pbrpc::Segment> layout = {Entry(0)};
  auto response = [&](int64_t size, int64_t epoch) {
    pbrpc::openResponse answer = Response(layout, size);
    answer.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(epoch);
    return answer;
  };
  struct Case {
    const char* what;
    int64_t written;
    int64_t new_size;
  };
  int64_t epoch = 0;
  for (const Case& c : {Case{"an empty file up", 0, 10}, Case{"a file up", 100, 5000},
                        Case{"a file down", 5000, 100}, Case{"a file to 0", 100, 0}}) {
    SCOPED_TRACE(c.what);
    Open(layout, 0);
    const std::string data(static_cast<size_t>(c.written), 'd');
    if (c.written > 0) EXPECT_EQ(WriteText(0, data), c.written);
    Drop();
    Configure(layout);
    ForgetRequests();
    ++epoch;
    file_->OpenFile(O_WRONLY | O_TRUNC, response(0, epoch), true, nullptr, false, {});
    EXPECT_TRUE(Requests(0, kIoTruncate).empty());
    file_->Truncate(c.new_size, epoch);
    EXPECT_EQ(Requests(0, kIoTruncate).size(), 1u);
    EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), c.new_size);
    EXPECT_EQ(file_->GetFileSizeRecord().truncate_epoch(), epoch);
    Drop();
    Open(layout, c.new_size);
    std::string back;
    EXPECT_EQ(ReadInto(Range(0, 8192), &back), c.new_size);
    std::string expected = data.substr(0, static_cast<size_t>(std::min(c.written, c.new_size)));
    expected.resize(static_cast<size_t>(c.new_size), '\0');
    EXPECT_EQ(back.substr(0, static_cast<size_t>(c.new_size)), expected);
  }

  // The stripe at the last epoch, the service one later at the same size: the open cuts it again.
  Drop();
  Configure(layout);
  ForgetRequests();
  file_->OpenFile(O_RDWR, response(0, epoch + 1), false, nullptr, false, {});
  EXPECT_EQ(Requests(0, kIoTruncate).size(), 1u);
  EXPECT_EQ(file_->GetFileSizeRecord().truncate_epoch(), epoch + 1);
}

// A sync of the data alone sends the size only when the file grew: the data past the size the
// metadata service holds could not be read back otherwise.
TEST_F(PlainFileIoTest, SyncSendsTheSizeAsTheFsyncBehaviourSays) {
  struct Case {
    pbrpc::ModeOverride behaviour;
    bool datasync;
    bool grown;
    bool sends;
  };
  for (const Case& c : {Case{pbrpc::AS_REQUESTED, true, true, true},
                        Case{pbrpc::AS_REQUESTED, true, false, false},
                        Case{pbrpc::AS_REQUESTED, false, false, true},
                        Case{pbrpc::ENABLE_ALWAYS, true, false, true},
                        Case{pbrpc::DISABLE_ALWAYS, false, true, false}}) {
    SCOPED_TRACE(pbrpc::ModeOverride_Name(c.behaviour) + (c.datasync ? " datasync" : "") +
                 (c.grown ? " grown" : " in place"));
    policy_.set_fsync_behavior(c.behaviour);
    Open({Entry(0)});
    if (!c.grown) {
      EXPECT_EQ(file_->Write("abc", Range(0, 3), false, false, {}, false, false, 0), 3);
      file_->Sync(false);
    }
    EXPECT_EQ(file_->Write("xyz", Range(0, 3), false, false, {}, false, false, 0), 3);
    ForgetEvents();
    ForgetRequests();
    file_->Sync(c.datasync);
    EXPECT_EQ(Events(), c.sends ? std::vector<std::string>{"send+wait"} : std::vector<std::string>{});
    // The data reached the storage service.
    EXPECT_EQ(Requests(0, kIoWrite).size(), 1u);
    // Every write since was synchronous: the next sync leaves the segments alone.
    ForgetRequests();
    file_->Sync(c.datasync);
    EXPECT_TRUE(Requests(0, kIoWrite).empty());
  }
}

TEST_F(PlainFileIoTest, FlushWithoutWritesOnlySendsWhenBlocking) {
  Open({Entry(0)});
  ForgetEvents();
  file_->Flush(false);
  EXPECT_TRUE(Events().empty());
  file_->Flush(true);
  EXPECT_EQ(Events(), std::vector<std::string>{"send+wait"});
  EXPECT_EQ(file_->Write("abc", Range(0, 3), false, false, {}, false, false, 0), 3);
  ForgetEvents();
  file_->Flush(false);
  EXPECT_EQ(Events(), std::vector<std::string>{"send"});
  EXPECT_EQ(Requests(0, kIoWrite).size(), 1u);
}

// While a truncate, a sync, a flush or a size validation of the file waits for a storage or a
// metadata answer, a read of the file completes: none of them holds a lock of the file, or of a
// stripe, across its requests. Each still does its work.
TEST_F(PlainFileIoTest, ReadsGoOnWhileTheFileIsSettled) {
  Open({Entry(0), Entry(kIoSegment)});
  const std::string first(static_cast<size_t>(kIoObject), 'f');
  ASSERT_EQ(WriteText(0, first), kIoObject);
  const std::string later(100, 'l');
  struct Case {
    const char* name;
    testing::ServiceNode* node;
    uint32_t interface_id;
    uint32_t proc_id;
    std::function<void()> prepare;
    std::function<void()> operation;
  };
  const auto write_later = [&] { ASSERT_EQ(WriteText(3 * kIoObject, later, false), 100); };
  const uint32_t storage = osd::StorageService::kInterfaceId;
  // A file whose writes and syncs alternate makes its writes synchronous after a while: the
  // cases that need written back data come first.
  const Case cases[] = {
      {"flush: a write-back", &NodeOf(0), storage, kIoWrite, write_later,
       [&] { file_->Flush(true); }},
      {"sync: a write-back", &NodeOf(0), storage, kIoWrite, write_later,
       [&] { file_->Sync(false); }},
      {"truncate", &NodeOf(0), storage, kIoTruncate, write_later,
       [&] { file_->Truncate(2 * kIoObject, 1); }},
      {"sync: the sync of the file", &NodeOf(0), storage, osd::StorageService::kSyncFileProcId,
       write_later, [&] { file_->Sync(false); }},
      {"sync: the size update", &mrc_node_, 20001, 22, write_later, [&] { file_->Sync(false); }},
      {"size validation: the size update", &mrc_node_, 20001, 22, write_later,
       [&] { file_->ValidateFileSize(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::string read;
    const testing::HeldCall held = testing::RunWhileCallHeld(
        c.node, c.interface_id, c.proc_id, {}, c.operation,
        [&] { EXPECT_EQ(ReadInto(Range(0, kIoObject), &read), kIoObject); });
    ASSERT_TRUE(held.held);
    EXPECT_TRUE(held.meanwhile_ended);
    EXPECT_TRUE(read == first);
  }
  EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), 3 * kIoObject + 100);
}

// A truncate orders against the writes around it: a write that arrives while the truncate's
// request is out waits for it and lands after it, so that the truncate does not cut it. A sync
// does not: a write beside it goes on, and the next sync writes it back.
TEST_F(PlainFileIoTest, AWriteWaitsForATruncateAndGoesOnBesideASync) {
  Open({Entry(0)});
  ASSERT_EQ(WriteText(0, std::string(static_cast<size_t>(kIoObject), 'o')), kIoObject);
  const std::string written(10, 'w');
  std::atomic<bool> wrote{false};
  std::thread writer;
  const testing::HeldCall truncated = testing::RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, kIoTruncate, {},
      [&] { file_->Truncate(0, 1); },
      [&] {
        std::atomic<pid_t> tid{0};
        writer = std::thread([&] {
          tid = static_cast<pid_t>(syscall(SYS_gettid));
          EXPECT_EQ(WriteText(100, written, false), 10);
          wrote = true;
        });
        while (tid.load() == 0) std::this_thread::yield();
        testing::AwaitSleeping(tid.load());
        EXPECT_FALSE(wrote.load());
      });
  writer.join();
  ASSERT_TRUE(truncated.held);
  EXPECT_TRUE(truncated.meanwhile_ended);
  std::string data;
  ASSERT_EQ(ReadInto(Range(0, 110), &data), 110);
  EXPECT_TRUE(data == std::string(100, '\0') + written);

  ForgetRequests();
  const std::string beside(10, 'b');
  const testing::HeldCall synced = testing::RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, osd::StorageService::kSyncFileProcId, {},
      [&] { file_->Sync(false); },
      [&] { EXPECT_EQ(WriteText(kIoObject, beside, false), 10); });
  ASSERT_TRUE(synced.held);
  EXPECT_TRUE(synced.meanwhile_ended);
  ForgetRequests();
  file_->Sync(false);
  const std::vector<osd::StorageServiceRequest> writes = Requests(0, kIoWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].write_request().object_number(), 1);
}

// A segment that a write creates for a truncated file is truncated to the file's truncate epoch
// before anything reaches it, without the file's segments lock: reads of the file's other
// segments go on while its truncate requests are out.
TEST_F(PlainFileIoTest, ANewSegmentOfATruncatedFileIsTruncatedWhileReadsGoOn) {
  Open({Entry(0)});
  const std::string data(10, 'd');
  ASSERT_EQ(WriteText(0, data), 10);
  file_->Truncate(10, 1);
  pbrpc::GetOrCreateSegmentResponse answer;
  answer.mutable_file_layout()->set_version(2);
  for (const pbrpc::Segment& entry : {Entry(0), Entry(kIoSegment)}) {
    *answer.mutable_file_layout()->add_segment() = entry;
  }
  mrc_node_.Script(20001, 23, testing::Response::Success(answer));
  const std::string new_file = MakeStorageFileId(testing::kSegmentFileId, kIoSegment, 0);
  std::string read;
  const testing::HeldCall held = testing::RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, kIoTruncate,
      [&](const testing::RecordedRequest& request) {
        osd::StorageServiceRequest sent;
        return sent.ParseFromString(request.message) && sent.storage_file_id() == new_file;
      },
      [&] { EXPECT_EQ(WriteText(kIoSegment + 5, "new"), 3); },
      [&] { EXPECT_EQ(ReadInto(Range(0, 10), &read), 10); });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_EQ(read, data);
  ForgetRequests();
  std::string written;
  ASSERT_EQ(ReadInto(Range(kIoSegment, 8), &written), 8);
  EXPECT_EQ(written, std::string(5, '\0') + "new");
  EXPECT_EQ(file_->GetSegment(1)->GetFileSizeRecord().truncate_epoch(), 1);
}

// A second open of the file asks the storage services for the segments' sizes without the
// file's segments lock: a read through the first open completes meanwhile.
TEST_F(PlainFileIoTest, ReadsGoOnWhileASecondOpenAsksForTheSizes) {
  Open({Entry(0)});
  const std::string data(100, 'd');
  ASSERT_EQ(WriteText(0, data), 100);
  std::string read;
  const testing::HeldCall held = testing::RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, osd::StorageService::kGetFileSizeProcId, {},
      [&] { file_->OpenFile(O_RDWR, Response({Entry(0)}, 100), false, nullptr, false, {}); },
      [&] { EXPECT_EQ(ReadInto(Range(0, 100), &read), 100); });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_EQ(read, data);
  EXPECT_EQ(file_->GetFileSizeRecord().logical_size_in_bytes(), 100);
}

// The coded segments fetch their EC state with no lock of the file held: a read of the file
// completes meanwhile.
TEST_F(PlainFileIoTest, ReadsGoOnWhileTheCodedSegmentsFetchTheirEcState) {
  Open({Entry(0)});
  const std::string data(100, 'd');
  ASSERT_EQ(WriteText(0, data), 100);
  UseMaintainedSegments();
  Configure({Entry(0), Coded(kIoSegment)}, 100);
  std::string read;
  bool read_ended = false;
  // Let go after the update has returned (see Meanwhile).
  std::unique_ptr<testing::Meanwhile> reader;
  MaintainedSegment::ec_state_hook = [&] {
    reader = std::make_unique<testing::Meanwhile>(
        [&] { EXPECT_EQ(ReadInto(Range(0, 100), &read), 100); });
    read_ended = reader->Ended();
  };
  file_->UpdateEcState();
  MaintainedSegment::ec_state_hook = nullptr;
  reader.reset();
  EXPECT_TRUE(read_ended);
  EXPECT_TRUE(read == data);
}

TEST_F(PlainFileIoTest, AFlushAfterALostLockDiscardsDirtyDataAndRethrows) {
  UseFakeClock();
  static_cast<FakeClock*>(GetClock())->SetTimeMs(1000000000);
  policy_.set_lost_lock_behavior(pbrpc::LOST_LOCK_IO_ERROR);
  locks_ = std::make_unique<NotingLockManager>(&events_, &events_mutex_);
  Open({Entry(0)});
  // Partial objects stay dirty in the cache until written back.
  EXPECT_EQ(file_->Write("first", Range(0, 5), false, false, {}, false, false, 0), 5);
  EXPECT_EQ(file_->Write("dirty", Range(kIoObject + 10, 5), false, false, {}, false, false, 0), 5);
  const size_t written = Requests(0, kIoWrite).size();
  locks_->SetClient(file_->GetLockingOsdClient(), false);
  ASSERT_NE(locks_->SetLock(1, 0, 10, true, false), nullptr);

  // The renewal comes too late: the storage service has dropped the lock list.
  static_cast<FakeClock*>(GetClock())->SetTimeMs(1000000000 + 31000);
  auto renewals = timers_.Get("AdvisoryLockManager::ExecutePeriodicRenewal");
  ASSERT_FALSE(renewals.empty());
  testing::RunTimerNow(renewals.back().timer.get());
  for (int i = 0; i < 10000 && !locks_->AreLocksLost(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(locks_->AreLocksLost());

  testing::CapturingHook& log = testing::CapturingHook::Installed();
  const size_t mark = log.Mark();
  ForgetEvents();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      file_->Flush(false);
      ADD_FAILURE() << "flushed";
    } catch (const LostLockException& e) {
      EXPECT_STREQ(e.what(), "Lost lock for file vol:42");
    } catch (const NorvaneException& e) {
      ADD_FAILURE() << "the lost lock came as another kind: " << e.what();
    }
  }
  // The size update is still attempted, and the file stays written.
  EXPECT_EQ(Events(), (std::vector<std::string>{"send", "send"}));
  int discarded = 0;
  for (const std::string& line : log.LinesSince(mark)) {
    if (line.find("Discarding unwritten data of file") != std::string::npos) ++discarded;
  }
  // Every dirty object is dropped at the first failure; the second finds none.
  EXPECT_EQ(discarded, 2);
  locks_->ReleaseAllLocksWithoutRetry();
  Drop();
  EXPECT_EQ(Requests(0, kIoWrite).size(), written);
  locks_.reset();
  UseRealClock();
}

// The post-lock handler only logs its failure; the data its flush dropped was acknowledged to a
// writer as written, so the next sync, which would find nothing left to write, fails with EIO
// instead of telling the writer that it is durable. Once: the sync after it succeeds. A sync that
// runs out of the request's time before it leaves the report for the one sent again.
TEST_F(PlainFileIoTest, AFailingPostLockHandlerLogsAndTheNextSyncReportsTheDroppedData) {
  Open({Entry(0)});
  EXPECT_EQ(file_->Write("abc", Range(0, 3), false, false, {}, false, false, 0), 3);
  DoubleOf(0).Script({kIoWrite, "", testing::StorageFault::kAnswer,
                      testing::Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 0});
  testing::CapturingHook& log = testing::CapturingHook::Installed();
  const size_t mark = log.Mark();
  file_->DropCache();
  DoubleOf(0).ClearScripts();
  bool logged = false;
  for (const std::string& line : log.LinesSince(mark)) {
    logged |= line.find("Error in post-lock handler (vol:42):") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Written after the drop: the failing sync still makes it durable.
  EXPECT_EQ(file_->Write("def", Range(kIoObject, 3), false, false, {}, false, false, 0), 3);
  AnswerWritesLate(1);
  {
    const ScopedRequestDeadline deadline(ShortDeadline());
    EXPECT_THROW(file_->Sync(false), RequestDeadlineExceededException);
  }
  DoubleOf(0).ClearScripts();
  try {
    file_->Sync(false);
    ADD_FAILURE() << "the sync succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_THAT(
        e.what(),
        ::testing::HasSubstr(
            "Data written to vol:42 before a lock was granted could not be written back: "));
  }
  file_->Sync(false);
  std::string data;
  ASSERT_EQ(ReadInto(Range(kIoObject, 3), &data), 3);
  EXPECT_EQ(data, "def");
}

// A post-lock flush of the holder's own dirty data that runs out of the request's time fails the
// drop (the lock is then given back and the LOCK answered "later"), and the clean objects go
// regardless: a read reads what another client wrote before the lock; the dirty one stays for the
// write-back that goes on.
TEST_F(PlainFileIoTest, APostLockFlushThatRunsOutOfTimeStillDropsTheCleanObjects) {
  Open({Entry(0)});
  const std::string before(static_cast<size_t>(kIoObject), 'a');
  ASSERT_EQ(WriteText(0, before), kIoObject);
  Open({Entry(0)}, kIoObject);
  std::string data;
  // Read in sequence, so that the object stays in the cache; read whole, it then comes from there.
  for (int64_t at = 0; at < kIoObject; at += kIoObject / 4) {
    ASSERT_EQ(ReadInto(Range(at, kIoObject / 4), &data), kIoObject / 4);
  }
  const auto read_object = [&] {
    EXPECT_EQ(ReadInto(Range(0, kIoObject), &data), kIoObject);
    return data;
  };
  ForgetRequests();
  EXPECT_TRUE(read_object() == before);
  ASSERT_TRUE(ReadObjectNumbers().empty()) << "the object is not cached";

  // Another client changes the stored object.
  ASSERT_TRUE(store_->FlipByte(Device(0), StripeFileId(0), 0, 0));
  std::string after = before;
  after[0] = static_cast<char>(after[0] ^ 0xff);
  const std::string mine = "unwritten";
  ASSERT_EQ(WriteText(3 * kIoObject, mine, false), static_cast<int32_t>(mine.size()));
  AnswerWritesLate(0);
  {
    const ScopedRequestDeadline deadline(ShortDeadline());
    EXPECT_THROW(file_->DropCache(), RequestDeadlineExceededException);
  }
  EXPECT_TRUE(read_object() == after);
  DoubleOf(0).ClearScripts();
  file_->Flush(false);
  Open({Entry(0)}, 3 * kIoObject + static_cast<int64_t>(mine.size()));
  ASSERT_EQ(ReadInto(Range(3 * kIoObject, static_cast<int64_t>(mine.size())), &data),
            static_cast<int32_t>(mine.size()));
  EXPECT_EQ(data, mine);
}

// The holder of a new lock must not read objects cached before the lock: when a write-back in
// flight (a flush of another request, held by a slow device) keeps the post-lock drop from
// finishing by the request's deadline, the drop fails, and the lock is given back and answered
// "later", instead of leaving the stale objects to the reads under the lock. The drop sent again
// once the write-back is in drops them.
TEST_F(PlainFileIoTest, APostLockDropHeldUpByAWriteBackInFlightFailsInsteadOfKeepingStaleObjects) {
  Open({Entry(0)});
  const std::string before(static_cast<size_t>(kIoObject), 'a');
  ASSERT_EQ(WriteText(0, before), kIoObject);
  Open({Entry(0)}, kIoObject);
  std::string data;
  // Read in sequence, so that the object stays in the cache; read whole, it then comes from there.
  for (int64_t at = 0; at < kIoObject; at += kIoObject / 4) {
    ASSERT_EQ(ReadInto(Range(at, kIoObject / 4), &data), kIoObject / 4);
  }
  const auto read_object = [&] {
    EXPECT_EQ(ReadInto(Range(0, kIoObject), &data), kIoObject);
    return data;
  };
  ForgetRequests();
  EXPECT_TRUE(read_object() == before);
  ASSERT_TRUE(ReadObjectNumbers().empty()) << "the object is not cached";

  // Another client changes the stored object; this one has other data on its way.
  ASSERT_TRUE(store_->FlipByte(Device(0), StripeFileId(0), 0, 0));
  std::string after = before;
  after[0] = static_cast<char>(after[0] ^ 0xff);
  const std::string mine(100, 'm');
  ASSERT_EQ(WriteText(3 * kIoObject, mine, false), 100);
  const testing::HeldCall held = testing::RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, kIoWrite, {}, [&] { file_->Flush(false); },
      [&] {
        const ScopedRequestDeadline deadline(ShortDeadline());
        EXPECT_THROW(file_->DropCache(), RequestDeadlineExceededException);
      });
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  {
    const ScopedRequestDeadline deadline(ShortDeadline());
    file_->DropCache();
  }
  EXPECT_TRUE(read_object() == after);
  ASSERT_EQ(ReadInto(Range(3 * kIoObject, 100), &data), 100);
  EXPECT_EQ(data, mine);
}

// A flush that runs out of the request's time while the device is slow to answer keeps every
// dirty object: the flush sent again writes back those it had not reached.
TEST_F(PlainFileIoTest, AFlushThatRunsOutOfTimeKeepsTheDirtyData) {
  Open({Entry(0)});
  const std::string first(static_cast<size_t>(kIoObject / 2), 'f');
  const std::string second(static_cast<size_t>(kIoObject / 2), 's');
  ASSERT_EQ(WriteText(kIoObject, first, false), kIoObject / 2);
  ASSERT_EQ(WriteText(3 * kIoObject, second, false), kIoObject / 2);
  AnswerWritesLate(0);
  {
    const ScopedRequestDeadline deadline(ShortDeadline());
    EXPECT_THROW(file_->Flush(false), RequestDeadlineExceededException);
  }
  DoubleOf(0).ClearScripts();
  file_->Flush(false);
  const int64_t size = 3 * kIoObject + kIoObject / 2;
  Open({Entry(0)}, size);
  std::string data;
  ASSERT_EQ(ReadInto(Range(kIoObject, kIoObject / 2), &data), kIoObject / 2);
  EXPECT_TRUE(data == first);
  ASSERT_EQ(ReadInto(Range(3 * kIoObject, kIoObject / 2), &data), kIoObject / 2);
  EXPECT_TRUE(data == second);
}

// Dirty data that a flush drops after a failed write-back counts as lost; a flush that runs out of
// the request's time keeps it and counts nothing, and so does the flush sent again, which writes
// it.
TEST_F(PlainFileIoTest, OnlyAFlushThatDropsDirtyDataCountsALoss) {
  Open({Entry(0)});
  ASSERT_EQ(WriteText(kIoObject, "kept", false), 4);
  const uint64_t before = LostWritesCount();
  AnswerWritesLate(0);
  {
    const ScopedRequestDeadline deadline(ShortDeadline());
    EXPECT_THROW(file_->Flush(false), RequestDeadlineExceededException);
  }
  DoubleOf(0).ClearScripts();
  file_->Flush(false);
  EXPECT_EQ(LostWritesCount(), before);

  ASSERT_EQ(WriteText(3 * kIoObject, "dropped", false), 7);
  DoubleOf(0).Script({kIoWrite, "", testing::StorageFault::kAnswer,
                      testing::Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 0});
  EXPECT_THROW(file_->Flush(false), NorvaneException);
  DoubleOf(0).ClearScripts();
  EXPECT_GT(LostWritesCount(), before);
}

// The loss is recorded for the file that lost the data, by its global file id, which the syncs
// of its handles name.
TEST_F(PlainFileIoTest, AFlushThatDropsDirtyDataRecordsTheLossForItsFile) {
  // What earlier tests of the file's id left in the process's record.
  TakeLostWrites("vol:42", LostWritesCount());
  Open({Entry(0)});
  EXPECT_FALSE(TakeLostWrites("vol:42", LostWritesCount()));
  ASSERT_EQ(WriteText(kIoObject, "dropped", false), 7);
  DoubleOf(0).Script({kIoWrite, "", testing::StorageFault::kAnswer,
                      testing::Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 0});
  EXPECT_THROW(file_->Flush(false), NorvaneException);
  DoubleOf(0).ClearScripts();
  EXPECT_FALSE(TakeLostWrites("vol:43", LostWritesCount()));
  EXPECT_TRUE(TakeLostWrites("vol:42", LostWritesCount()));
}

// A flush whose write-back the storage service refuses passes the refusal on as it came: its kind
// decides what the NFS client hears (the service's RETRY, ACCESS_DENIED and ENTITY_NOT_FOUND
// become EAGAIN, EACCES and ENOENT at the adapter), not an I/O error in general.
TEST_F(PlainFileIoTest, AFlushPassesOnTheKindOfItsWriteBacksFailure) {
  struct Case {
    pbrpc::ErrorType type;
    pbrpc::POSIXErrno posix_errno;
  };
  const Case cases[] = {
      {pbrpc::RETRY, pbrpc::POSIX_ERROR_NONE},
      {pbrpc::ACCESS_DENIED, pbrpc::POSIX_ERROR_NONE},
      {pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE},
      {pbrpc::ERRNO, pbrpc::POSIX_ERROR_EACCES},
  };
  Open({Entry(0)});
  // A RETRY answer ends the call at once instead of after the retry mode's attempts.
  const ScopedRpcRetryMode never(kRpcRetryNever, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.type));
    ASSERT_EQ(WriteText(kIoObject, "unwritten", false), 9);
    DoubleOf(0).Script({kIoWrite, "", testing::StorageFault::kAnswer,
                        testing::Response::Error(c.type, "refused", c.posix_errno), 0});
    try {
      file_->Flush(true);
      ADD_FAILURE() << "flushed";
    } catch (const ErrorResponseException& e) {
      EXPECT_NE(c.type, pbrpc::ERRNO);
      EXPECT_EQ(e.GetErrorType(), c.type);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(c.type, pbrpc::ERRNO);
      EXPECT_EQ(e.GetErrno(), EACCES);
    } catch (const NorvaneException& e) {
      ADD_FAILURE() << "the kind was lost: " << e.what();
    }
    DoubleOf(0).ClearScripts();
  }
}

// A flush's failure keeps its kind also when what runs after it fails as well: the size update
// that the metadata service refuses, or the discard of the data of a lost lock, is logged, and the
// client hears EACCES or the lost lock's I/O error, not the size update's failure or a "later".
TEST_F(PlainFileIoTest, AFlushsFailureKeepsItsKindWhenTheSizeUpdateAfterItFails) {
  struct Case {
    const char* name;
    pbrpc::ErrorType type;  // the write-back's refusal; ERRNO with POSIX_ERROR_NONE: none
    pbrpc::POSIXErrno posix_errno;
    bool lose_lock;
  };
  const Case cases[] = {
      {"refused ACCESS_DENIED", pbrpc::ACCESS_DENIED, pbrpc::POSIX_ERROR_NONE, false},
      {"refused EACCES", pbrpc::ERRNO, pbrpc::POSIX_ERROR_EACCES, false},
      {"lost lock", pbrpc::ERRNO, pbrpc::POSIX_ERROR_NONE, true},
  };
  policy_.set_lost_lock_behavior(pbrpc::LOST_LOCK_IO_ERROR);
  auto losing = std::make_unique<LosingLockManager>(&events_, &events_mutex_);
  LosingLockManager* locks = losing.get();
  locks_ = std::move(losing);
  Open({Entry(0)});
  const ScopedRpcRetryMode never(kRpcRetryNever, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WriteText(kIoObject, "unwritten", false), 9);
    if (c.lose_lock) {
      locks->lost = true;
    } else {
      DoubleOf(0).Script({kIoWrite, "", testing::StorageFault::kAnswer,
                          testing::Response::Error(c.type, "refused", c.posix_errno), 0});
    }
    updater_->fail_sends = true;
    try {
      file_->Flush(true);
      ADD_FAILURE() << "flushed";
    } catch (const LostLockException& e) {
      EXPECT_TRUE(c.lose_lock) << e.what();
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(e.GetErrorType(), pbrpc::ACCESS_DENIED);
      EXPECT_EQ(c.type, pbrpc::ACCESS_DENIED);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EACCES) << e.what();
      EXPECT_EQ(c.posix_errno, pbrpc::POSIX_ERROR_EACCES);
    } catch (const NorvaneException& e) {
      ADD_FAILURE() << "the kind was lost: " << e.what();
    }
    updater_->fail_sends = false;
    locks->lost = false;
    DoubleOf(0).ClearScripts();
  }
}

// ---- Maintenance attributes.

TEST_F(PlainFileIoTest, AttributesOfAReplicatedFile) {
  Open({Entry(0)});
  EXPECT_EQ(Xattr("norvane.ec_state"), "No erasure coded file. Information not available.");
  EXPECT_EQ(Xattr("norvane.ec_get_rebuild_state"), "FAILED: segment offset expected");
  EXPECT_EQ(Xattr("norvane.ec_get_rebuild_state,x"), "FAILED: stoll");
  EXPECT_EQ(Xattr("norvane.ec_get_rebuild_state,0"),
            "FAILED: Calling GetRebuildState on a file that does not support it:vol:42");
  EXPECT_EQ(Xattr("norvane.ec_catchup"), "SUCCESS");
  EXPECT_EQ(Xattr("norvane.ec_check_consistency"), "");

  // An empty file has one object, and a one-byte bitmap.
  const std::string changed = Xattr("norvane.changed_objects_anything");
  EXPECT_NE(changed.find("\"number_of_objects\" : 1,\n"), std::string::npos) << changed;
  EXPECT_NE(changed.find("\"changed_objects\" : []\n"), std::string::npos) << changed;
  EXPECT_EQ(file_->GetTotalStripeCount(), 1);

  const nlohmann::json health = nlohmann::json::parse(Xattr("norvane.health"));
  EXPECT_EQ(health["redundancy"], "replicated");
  EXPECT_EQ(health["status"], "OK");

  EXPECT_EQ(Xattr("norvane.locks"), "{\n[\n]\n}\n");
  std::string value = "stale";
  EXPECT_FALSE(file_->GetClientXattr("norvane.other", &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(file_->GetClientXattr("user.norvane.ec_state", &value));
}

TEST_F(PlainFileIoTest, ChangedObjectsOfAFileWhoseFirstSegmentHasNoLength) {
  Open({Entry(0, -1)});
  EXPECT_EQ(WriteText(2 * kIoObject + 1, "x"), 1);
  file_->Flush(true);
  const std::string changed = Xattr("norvane.changed_objects");
  EXPECT_EQ(file_->GetTotalStripeCount(), 1);
  EXPECT_NE(changed.find("\"number_of_objects\" : 3,\n"), std::string::npos) << changed;
  EXPECT_NE(changed.find("\"changed_objects\" : [2]\n"), std::string::npos) << changed;

  // Arrays too small for the file are refused, not overrun.
  int64_t versions[1];
  uint8_t bitmap[1];
  EXPECT_THROW(file_->GetChangedObjects(versions, versions, 0, bitmap, 1), PosixErrorException);
}

TEST_F(PlainFileIoTest, AttributesOfAnErasureCodedFile) {
  UseMaintainedSegments();
  Configure({Coded(0), Coded(kIoSegment)});
  MaintainedSegment::status[kIoSegment] = "DEGRADED";
  const std::string health = Xattr("norvane.health");
  const nlohmann::json document = nlohmann::json::parse(health);
  EXPECT_EQ(document["status"], "DEGRADED");
  EXPECT_EQ(document["redundancy"], "erasure coded");
  EXPECT_EQ(document["segments"].size(), 2u);
  size_t last = 0;
  for (const char* key : {"\"file\"", "\"file_size\"", "\"redundancy\"", "\"segments\"",
                          "\"status\""}) {
    const size_t at = health.find(std::string("\n    ") + key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  MaintainedSegment::status[kIoSegment] = "BROKEN";
  std::string value;
  EXPECT_THROW(file_->GetClientXattr("norvane.health", &value), NorvaneException);

  EXPECT_EQ(Xattr("norvane.ec_state"),
            "{\n\"global_file_id\" : \"vol:42\",\n\"global_object_size\" : 65536,\n"
            "\"global_block_size\" : 4096,\n\"global_data_stripes\" : 1,\n"
            "\"global_parity_stripes\" : 1,\n\"segments\": {\n\"0\": {state of 0},\n"
            "\"1048576\": {state of 1048576}}\n}\n");

  MaintainedSegment::outcome[kIoSegment] = jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED;
  EXPECT_EQ(Xattr("norvane.ec_check_consistency"),
            "Segment at offset 0: \nSegment at offset 1048576: checked successfully");
  MaintainedSegment::outcome[0] = jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT;
  MaintainedSegment::outcome[kIoSegment] = jni::JniEcError::TOO_MANY_STRIPES_LOST;
  EXPECT_EQ(Xattr("norvane.ec_check_consistency"),
            "Segment at offset 0: outcome 23\nSegment at offset 1048576: an error occurred: "
            "outcome 3");
  // The metadata service knows no segment there either.
  pbrpc::GetOrCreateSegmentResponse answer;
  answer.mutable_file_layout()->set_version(1);
  *answer.mutable_file_layout()->add_segment() = Coded(0);
  *answer.mutable_file_layout()->add_segment() = Coded(kIoSegment);
  mrc_node_.Script(20001, 23, testing::Response::Success(answer));
  EXPECT_EQ(Xattr("norvane.ec_get_rebuild_state,99999999"),
            "FAILED: GetRebuildState: Reqested segment_start_offset99999999 does not exist on "
            "file vol:42");
}

TEST_F(PlainFileIoTest, TheLocksAttributeListsTheStorageServicesLocks) {
  Locks();
  Open({Entry(0)});
  locks_->SetClient(file_->GetLockingOsdClient(), false);
  ASSERT_NE(locks_->SetLock(3, 10, 20, true, false), nullptr);
  const std::string value = Xattr("norvane.locks.all");
  const std::string owner = "lock: {client: uuid, owner: 3, pid: " + std::to_string(getpid()) + "}";
  EXPECT_EQ(value, "{\n[\n  {\n    \"namespace\" : \"POSIX\",\n    \"owner\" : \"" + owner +
                       "\",\n    \"offset\" : 10,\n    \"length\" : 20,\n"
                       "    \"exclusive\" : true\n  }\n]\n}\n");
}

TEST_F(PlainFileIoTest, TheSnapshottedWrapperClearsSpecialCapabilitiesBeforeAWrite) {
  const pbrpc::openResponse response = Response({Entry(0)}, 0);
  std::vector<uint64_t> cleared;
  SnapshottedFile file(FreshPlainFile(response, nullptr),
                       [&cleared](uint64_t id) { cleared.push_back(id); });
  pbrpc::openResponse special = response;
  special.set_has_special_capabilites(true);
  file.OpenFile(O_RDWR, special, false, nullptr, false, {});
  EXPECT_EQ(file.Write("a", Range(0, 1), true, false, {}, false, false, 0), 1);
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(file.Write("b", Range(1, 1), true, false, {}, false, true, 0), 1);
  EXPECT_EQ(file.Write("c", Range(2, 1), true, false, {}, false, true, 0), 1);
  EXPECT_EQ(cleared, std::vector<uint64_t>{42});
  EXPECT_EQ(file.GetFileSizeRecord().logical_size_in_bytes(), 3);
  file.Close();
}

// The wrapper holds no lock across an operation's requests: while a sync of the file has its
// write-back out, a Reconfigure swaps the fresh file in (it closes the old one once the sync has
// left it), and calls through the wrapper reach the fresh file meanwhile.
TEST_F(PlainFileIoTest, TheSnapshottedWrapperSwapsTheFileWhileASyncIsOut) {
  const pbrpc::openResponse response = Response({Entry(0)}, 0);
  SnapshottedFile file(FreshPlainFile(response, nullptr), [](uint64_t) {});
  file.OpenFile(O_RDWR, response, false, nullptr, false, {});
  ASSERT_EQ(file.Write("abc", Range(0, 3), false, false, {}, false, false, 0), 3);
  pbrpc::openResponse created = response;
  created.set_file_was_created(true);
  std::future<void> reconfigured;
  bool swapped = false;
  int64_t size_meanwhile = -1;
  const testing::HeldCall held = testing::RunWhileCallHeld(
      &NodeOf(0), osd::StorageService::kInterfaceId, kIoWrite, {}, [&] { file.Sync(false); },
      [&] {
        reconfigured = std::async(std::launch::async, [&] { file.Reconfigure(created); });
        // The wrapper's own id is set when the fresh file is swapped in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!swapped && std::chrono::steady_clock::now() < deadline) {
          swapped = file.GetGlobalFileId() == "vol:42";
          std::this_thread::yield();
        }
        size_meanwhile = file.GetFileSizeRecord().logical_size_in_bytes();
      });
  reconfigured.get();
  ASSERT_TRUE(held.held);
  EXPECT_TRUE(held.meanwhile_ended);
  EXPECT_TRUE(swapped) << "the swap waited for the sync in the old file";
  EXPECT_EQ(0, size_meanwhile);
  file.OpenFile(O_RDWR, created, false, nullptr, false, {});
  file.Close();
}

}  // namespace
}  // namespace norvane
