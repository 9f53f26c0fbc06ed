// The open-file record and its file handles on a started volume of the in-process test cluster:
// reuse of the stored open state per user and access mode, the access-mode checks and the
// synchronous, sync and fallocate paths of the handles, the deferred write-back through the
// volume's budget, truncation at a scripted metadata service, and the close of the record. The
// file's I/O object is a recording one, so that every call the record and the handles make on it
// shows.

#include <fcntl.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/file/file_handle_implementation.h"
#include "client/file/file_io.h"
#include "client/file/open_file_record.h"
#include "client/io/read_result.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/sync/deadline.h"
#include "client/sync/mutex.h"
#include "client/threads/request_deadline.h"
#include "client/volume/file_handle.h"
#include "client/volume/volume_handle.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/log_capture.h"
#include "test/client/threads/threads_test_support.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/doubles/held_call.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/wire_hosting.h"
#include "testing/main/test_watchdog.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// What the recording I/O objects of a test do and saw.
struct IoScript {
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int32_t> read_result{0};
  std::atomic<bool> zero_range_not_implemented{false};
  // Runs in every Flush (may block or throw).
  std::function<void()> on_flush;
  // Runs in every DropCache (may throw).
  std::function<void()> on_drop_cache;
  // Run in every OpenFile, Reconfigure and Close, as their requests would be out (may block).
  std::function<void()> on_open;
  std::function<void()> on_reconfigure;
  std::function<void()> on_close;
  // Runs in every Close after on_close, with the global file id of the object.
  std::function<void(const std::string&)> on_close_of;
  // Runs in every IsErasureCoded (the question the volume's size push asks first).
  std::function<void()> on_erasure_coded_query;
  // The storage client that holds the file's locks (none by default).
  osd::StorageService* locking_client = nullptr;
  std::atomic<int> made{0};
};

class RecordingFileIO : public FileIO {
 public:
  RecordingFileIO(IoScript* script, std::string global_file_id)
      : script_(script), global_file_id_(std::move(global_file_id)) {
    ++script_->made;
  }

  void OpenFile(int32_t flags, const pbrpc::openResponse&, bool, const OpenFileInfoHolder&, bool,
                PreopenDoneCallback) override {
    script_->Note("open " + std::to_string(flags));
    if (script_->on_open) script_->on_open();
  }
  void OpenFromOpenState(int32_t flags, const pbrpc::openResponse& response,
                         const FileSizeRecord& size_record, const OpenFileInfoHolder&) override {
    script_->Note("open-from-state " + std::to_string(flags) + " size " +
                  std::to_string(size_record.logical_size_in_bytes()) + " created " +
                  std::to_string(response.file_was_created()));
  }
  int32_t Read(ReadResultView*, const Range& range, bool, IoCompletion, uint64_t) override {
    script_->Note("read " + std::to_string(range.Begin()) + "+" + std::to_string(range.size()));
    return script_->read_result.load();
  }
  int32_t Write(const char* data, const Range& range, bool synchronous, bool, IoCompletion,
                bool deallocate, bool, uint64_t) override {
    if (deallocate && script_->zero_range_not_implemented.load()) {
      script_->Note("deallocate refused");
      throw ErrorResponseException("not implemented", pbrpc::NOT_IMPLEMENTED);
    }
    bool zeros = data != nullptr;
    for (int64_t i = 0; zeros && i < range.size(); ++i) zeros = data[i] == 0;
    script_->Note(std::string(deallocate ? "deallocate " : "write ") +
                  std::to_string(range.Begin()) + "+" + std::to_string(range.size()) +
                  (synchronous ? " sync" : "") + (zeros ? " zeros" : ""));
    return static_cast<int32_t>(range.size());
  }
  void Truncate(int64_t new_file_size, int64_t truncate_epoch) override {
    script_->Note("truncate " + std::to_string(new_file_size) + " epoch " +
                  std::to_string(truncate_epoch));
  }
  void Sync(bool datasync) override { script_->Note(datasync ? "datasync" : "sync"); }
  void Flush(bool blocking) override {
    script_->Note(blocking ? "flush" : "flush-nonblocking");
    if (script_->on_flush) script_->on_flush();
  }
  void DeleteFileData() override {}
  osd::StorageService* GetLockingOsdClient() override { return script_->locking_client; }
  FileSizeRecord GetFileSizeRecord() override {
    FileSizeRecord record;
    record.set_logical_size_in_bytes(size_);
    record.set_truncate_epoch(7);
    return record;
  }
  void UpdateFileSizeFromStorage(const pbrpc::OSDWriteResponse&) override {}
  void Reconfigure(const pbrpc::openResponse& response) override {
    global_file_id_ = response.file_storage_descriptor().access_capability().global_file_id();
    script_->Note("reconfigure " + global_file_id_);
    if (script_->on_reconfigure) script_->on_reconfigure();
  }
  void TryReconfigure(const pbrpc::FileLayout&) override {}
  void ReconfigureAsync(const pbrpc::FileLayout&) override {}
  void CatchUpErasureCodedSegments() override {}
  void CatchUp(int64_t, const std::vector<int32_t>&) override { script_->Note("catch-up"); }
  void GetRebuildState(int64_t, jni::EcRebuildState*) override {}
  void RebuildObject(int64_t, int64_t, const std::vector<int32_t>&) override {}
  void RebuildStripes(int64_t, const std::vector<int32_t>&) override {}
  void CheckConsistencyAndRepair(int64_t) override {}
  void UpdateEcState() override {}
  void Close() override {
    script_->Note("close");
    if (script_->on_close) script_->on_close();
    if (script_->on_close_of) script_->on_close_of(global_file_id_);
  }
  void DropCache() override {
    script_->Note("drop-cache");
    if (script_->on_drop_cache) script_->on_drop_cache();
  }
  void SetMtime(int64_t) override {}
  bool GetClientXattr(const std::string& name, std::string* value) override {
    script_->Note("xattr " + name);
    value->clear();
    return true;
  }
  int32_t GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int64_t) override { return 0; }
  int64_t GetObjectSize() override { return 0; }
  int32_t GetTotalStripeCount() override { return 0; }
  bool IsErasureCoded() override {
    if (script_->on_erasure_coded_query) script_->on_erasure_coded_query();
    return false;
  }
  void ClearCacheConfigurationFlag() override {}
  std::string GetGlobalFileId() override { return global_file_id_; }
  bool WasFileSizeFixedOnOpen() override { return false; }
  int64_t ValidateFileSize() override { return size_; }
  void ForgetFileHandle(const void*) override {}

 private:
  IoScript* const script_;
  std::string global_file_id_;
  int64_t size_ = 4096;
};

// The record with recording I/O objects.
class ScriptedRecord : public FileInfoImplementation {
 public:
  ScriptedRecord(FileInfoArguments arguments, IoScript* script)
      : FileInfoImplementation(std::move(arguments)), script_(script) {}

 protected:
  std::unique_ptr<FileIO> MakeFileIO(const pbrpc::openResponse& response, bool, int32_t,
                                     RangeCallback) override {
    return std::make_unique<RecordingFileIO>(
        script_, response.file_storage_descriptor().access_capability().global_file_id());
  }

 private:
  IoScript* const script_;
};

// A metadata service whose ftruncate answers are the test's; every request's capability is kept.
class ScriptedTruncateService : public ServiceDouble {
 public:
  std::vector<uint32_t> InterfaceIds() const override { return {pbrpc::MRCService::kInterfaceId}; }
  Response Handle(const RecordedRequest& request) override {
    if (request.proc_id != pbrpc::MRCService::kFtruncateProcId) {
      return UnknownProcedureResponse(request);
    }
    pbrpc::FTruncateRequest truncate;
    Response error;
    if (!ParseRequest(request, &truncate, &error)) return error;
    std::function<Response(int)> answer;
    int attempt = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(truncate);
      attempt = static_cast<int>(requests_.size());
      answer = answer_;
    }
    return answer(attempt);
  }
  void Answer(std::function<Response(int attempt)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<pbrpc::FTruncateRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::function<Response(int)> answer_ = [](int) {
    return Response::Success(pbrpc::FTruncateResponse());
  };
  std::vector<pbrpc::FTruncateRequest> requests_;
};

// The lock calls of a storage service: a lock list is granted as sent, unless the test's
// answer for that call (numbered from 1) says otherwise.
// A storage service that holds lock lists, as records of their owners: a set adds its records
// (once each), an unlock drops the owner's records that overlap it, and both answer the owner's
// records. Its setLock answers may be scripted by call number; its unlocks are noted.
class ScriptedLockService : public ServiceDouble {
 public:
  // With `one_lock_per_range`, a lock set over a range the owner holds a lock of replaces that
  // lock, whatever its mode; otherwise the owner holds a lock of each mode.
  explicit ScriptedLockService(bool one_lock_per_range = false)
      : one_lock_per_range_(one_lock_per_range) {}
  std::vector<uint32_t> InterfaceIds() const override { return {osd::StorageService::kInterfaceId}; }
  Response Handle(const RecordedRequest& request) override {
    if (request.proc_id != osd::StorageService::kSetLockProcId &&
        request.proc_id != osd::StorageService::kUnlockProcId &&
        request.proc_id != osd::StorageService::kCheckLockProcId) {
      return UnknownProcedureResponse(request);
    }
    osd::StorageServiceRequest message;
    Response error;
    if (!ParseRequest(request, &message, &error)) return error;
    if (request.proc_id == osd::StorageService::kUnlockProcId) return Unlock(message);
    if (request.proc_id == osd::StorageService::kCheckLockProcId) return Check(message);
    std::function<std::optional<Response>(int)> answer;
    int call = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call = ++calls_;
      answer = answer_;
    }
    if (answer) {
      if (std::optional<Response> scripted = answer(call)) return *scripted;
    }
    osd::StorageServiceResponse granted;
    osd::SetLockResponse* locks = granted.mutable_set_lock_response();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const osd::Lock& asked : message.set_lock_request().lock()) {
        std::erase_if(held_, [&](const osd::Lock& l) {
          return Same(l, asked) || (one_lock_per_range_ && SameRange(l, asked));
        });
        held_.push_back(asked);
      }
      if (message.set_lock_request().lock_size() > 0) {
        OwnersLocks(message.set_lock_request().lock(0).owner_id(), locks->mutable_locks());
      }
    }
    locks->set_lock_timeout_timestamp_ms(std::numeric_limits<int64_t>::max() / 4);
    return Response::Success(granted);
  }
  void Answer(std::function<std::optional<Response>(int call)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  // "<offset>+<length>" of every unlock so far.
  std::vector<std::string> Unlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlocks_;
  }
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  // "<offset>+<length> <r|w>" of every lock held, in offset order.
  std::vector<std::string> HeldRanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<osd::Lock> sorted = held_;
    std::sort(sorted.begin(), sorted.end(), [](const osd::Lock& a, const osd::Lock& b) {
      return a.offset() < b.offset() || (a.offset() == b.offset() && a.length() < b.length());
    });
    std::vector<std::string> ranges;
    for (const osd::Lock& l : sorted) {
      ranges.push_back(std::to_string(l.offset()) + "+" + std::to_string(l.length()) +
                       (l.exclusive() ? " w" : " r"));
    }
    return ranges;
  }
  // A lock another client holds.
  void Hold(const osd::Lock& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(held);
  }

 private:
  static bool Same(const osd::Lock& a, const osd::Lock& b) {
    return a.owner_id() == b.owner_id() && a.offset() == b.offset() && a.length() == b.length() &&
           a.exclusive() == b.exclusive() && a.lock_namespace() == b.lock_namespace();
  }
  static bool SameRange(const osd::Lock& a, const osd::Lock& b) {
    return a.owner_id() == b.owner_id() && a.offset() == b.offset() && a.length() == b.length() &&
           a.lock_namespace() == b.lock_namespace();
  }
  static int64_t End(const osd::Lock& l) {
    return l.length() == -1 ? std::numeric_limits<int64_t>::max() : l.offset() + l.length();
  }
  Response Unlock(const osd::StorageServiceRequest& message) {
    const osd::Lock& asked = message.unlock_request().lock();
    osd::StorageServiceResponse answer;
    std::lock_guard<std::mutex> lock(mutex_);
    unlocks_.push_back(std::to_string(asked.offset()) + "+" + std::to_string(asked.length()));
    std::erase_if(held_, [&](const osd::Lock& l) {
      return l.owner_id() == asked.owner_id() && l.lock_namespace() == asked.lock_namespace() &&
             l.offset() < End(asked) && asked.offset() < End(l);
    });
    OwnersLocks(asked.owner_id(), answer.mutable_unlock_response()->mutable_locks());
    return Response::Success(answer);
  }
  // As a storage device answers a test: the first lock of another owner in the way, else the
  // asked lock itself.
  Response Check(const osd::StorageServiceRequest& message) {
    const osd::Lock& asked = message.check_lock_request().lock();
    osd::StorageServiceResponse answer;
    osd::Lock* found = answer.mutable_check_lock_response()->mutable_lock();
    *found = asked;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const osd::Lock& l : held_) {
      if (l.owner_id() != asked.owner_id() && (l.exclusive() || asked.exclusive()) &&
          l.offset() < End(asked) && asked.offset() < End(l)) {
        *found = l;
        break;
      }
    }
    return Response::Success(answer);
  }
  void OwnersLocks(const std::string& owner, google::protobuf::RepeatedPtrField<osd::Lock>* out) {
    for (const osd::Lock& l : held_) {
      if (l.owner_id() == owner) *out->Add() = l;
    }
  }

  const bool one_lock_per_range_;
  std::mutex mutex_;
  int calls_ = 0;
  std::function<std::optional<Response>(int)> answer_;
  std::vector<osd::Lock> held_;
  std::vector<std::string> unlocks_;
};

// Calls to the scripted service are tried three times, without delay.
RPCOptions RetryingOptions() {
  RPCOptions options;
  options.max_attempts = 3;
  options.retry_delay_s = 0;
  return options;
}

class OpenFileRecordTest : public VolumeHandleFixture {
 protected:
  void SetUp() override {
    VolumeHandleFixture::SetUp();
    mrc_node_.AddService(truncates_);
    // On real sockets through a real channel, which prepares every attempt of a call anew.
    mrc_wire_.Start();
    mrc_channels_ = rpc::CreateRpcChannelFactory("open_file_record_test", {mrc_wire_.address()},
                                                 rpc::RpcConnectionTimeouts{5, 60},
                                                 RetryingOptions(), rpc::SSLOptions(), false);
    mrc_channels_->Start();
    mrc_ = std::make_unique<pbrpc::MRCService>(
        mrc_channels_
            ->CreateChannel({"direct:127.0.0.1:" + std::to_string(mrc_wire_.port())})
            .release());
    volume_ = MakeHandle();
    VolumeFactories factories = parts_.Factories();
    factories.make_file_info = [this](FileInfoArguments arguments) -> std::unique_ptr<FileInfo> {
      arguments.mrc_service = mrc_.get();
      return std::make_unique<ScriptedRecord>(std::move(arguments), &script_);
    };
    volume_->Start("vol", factories);
  }
  void TearDown() override {
    gate_.Open();
    volume_.reset();
    mrc_.reset();
    mrc_channels_->Stop();
    mrc_wire_.Stop();
    VolumeHandleFixture::TearDown();
  }

  // The record of `file_id` as the volume hands it out.
  std::shared_ptr<FileInfoImplementation> Record(int64_t file_id = 5) {
    return std::static_pointer_cast<FileInfoImplementation>(Open(volume_.get(), file_id));
  }
  // Capabilities only replace older ones: `age` 0 is the oldest.
  static pbrpc::FileAccessCapability Capability(const std::string& global_file_id,
                                                pbrpc::FileAccessCapability::Mode mode,
                                                int64_t age = 0) {
    pbrpc::FileAccessCapability capability;
    capability.set_global_file_id(global_file_id);
    capability.set_access_mode(mode);
    capability.set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2 + age);
    capability.set_signature("signed-" + global_file_id);
    capability.add_allowed_device_id(1);
    return capability;
  }
  static pbrpc::openResponse Response(
      int64_t file_id,
      pbrpc::FileAccessCapability::Mode mode = pbrpc::FileAccessCapability::READ_WRITE,
      int64_t age = 0) {
    pbrpc::openResponse response;
    pbrpc::FileStorageDescriptor* descriptor = response.mutable_file_storage_descriptor();
    *descriptor->mutable_access_capability() = Capability(GlobalId(file_id), mode, age);
    descriptor->mutable_file_layout()->set_version(1);
    return response;
  }
  // A truncate answered with version 6 of file 5, linked as `links` (parent, name).
  static pbrpc::FTruncateResponse NewVersionAnswer(
      const std::vector<std::pair<int64_t, std::string>>& links) {
    pbrpc::FTruncateResponse answer;
    pbrpc::openResponse* version = answer.mutable_open_response();
    *version = Response(6);
    // A new version is a created file of its own, with a layout that can be served.
    version->set_file_was_created(true);
    version->mutable_stat()->set_file_id(6);
    pbrpc::FileStorageDescriptor* descriptor = version->mutable_file_storage_descriptor();
    descriptor->mutable_on_disk_format()->set_block_size_bytes(4096);
    descriptor->mutable_on_disk_format()->set_object_size_bytes(128 * 1024);
    descriptor->mutable_distribution()->set_data_stripe_count(1);
    descriptor->mutable_file_layout()->add_segment()->add_stripe()->add_device_id(1);
    for (const auto& [parent, name] : links) {
      pbrpc::HardLink* link = version->add_links();
      link->set_parent_id(parent);
      link->set_file_name(name);
    }
    return answer;
  }
  static pbrpc::UserCredentials User(const std::string& name) {
    pbrpc::UserCredentials credentials;
    credentials.set_username(name);
    return credentials;
  }
  static FileHandleImplementation* OpenHandle(FileInfoImplementation* record,
                                              const pbrpc::openResponse& response, int32_t flags,
                                              const std::string& user = "alice") {
    FileHandle* handle = record->CreateFileHandle(response, flags, false, 0, User(user), true,
                                                  false, nullptr, nullptr);
    return static_cast<FileHandleImplementation*>(handle);
  }
  // A handle of a record whose open answer carries `policy`.
  FileHandleImplementation* OpenWithPolicy(FileInfoImplementation* record,
                                           const pbrpc::IoPolicy& policy, int32_t flags) {
    pbrpc::openResponse response = Response(5);
    *response.mutable_effective_io_policy() = policy;
    return OpenHandle(record, response, flags);
  }
  static void ExpectEperm(const std::function<void()>& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no error, expected: " << text;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EPERM);
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  static int32_t ErrnoOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const PosixErrorException& e) {
      return e.GetErrno();
    }
    return 0;
  }
  // Runs `request` on a thread of its own under a deadline 200 ms ahead, and moves the fixture's
  // clock past it once the request waits: true when the request then answered "later"
  // (RequestDeadlineExceededException). A request that waits past its deadline fails the test,
  // which then runs `let_go` to end what it waits for. The bounds only turn a wait without end
  // into a failure.
  static bool AnswersLaterAtItsDeadline(const std::function<void()>& request,
                                        const std::function<void()>& let_go) {
    const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
    const int32_t waiting = ThreadsWaitingUntilADeadline();
    std::future<bool> answered = std::async(std::launch::async, [&request, now_ms] {
      const ScopedRequestDeadline deadline(now_ms + 200);
      try {
        request();
      } catch (const RequestDeadlineExceededException&) {
        return true;
      }
      return false;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ThreadsWaitingUntilADeadline() == waiting &&
           answered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    SetFakeTimeMs(now_ms + 1000);
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the request waited past its deadline";
      let_go();
    }
    return answered.get();
  }
  void WaitForNoAsyncFlush() {
    while (volume_->files_in_async_flush() != 0) std::this_thread::yield();
  }

  IoScript script_;
  ArrivalGate gate_;
  ServiceNode mrc_node_{"volume:scripted"};
  std::shared_ptr<ScriptedTruncateService> truncates_ =
      std::make_shared<ScriptedTruncateService>();
  WireHosting mrc_wire_{&mrc_node_};
  std::unique_ptr<rpc::RpcChannelFactory> mrc_channels_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
  std::shared_ptr<VolumeHandle> volume_;
};

// ---- The stored open state.

TEST_F(OpenFileRecordTest, TheStoredOpenStateServesOnlyTheAccessModesAUserOpenedWith) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  // Without an open there is nothing to reuse.
  EXPECT_EQ(record->MaybeCreateFileHandleFromOpenState("alice", O_RDONLY, false, nullptr, false),
            nullptr);
  OpenHandle(record.get(), Response(5), O_RDWR, "alice")->Close(nullptr);
  OpenHandle(record.get(), Response(5), O_RDONLY, "bob")->Close(nullptr);
  ASSERT_EQ(script_.made.load(), 2) << "each open after the last close builds an I/O object";

  for (const int32_t flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(flags);
    FileHandle* handle =
        record->MaybeCreateFileHandleFromOpenState("alice", flags, false, nullptr, false);
    ASSERT_NE(handle, nullptr);
    handle->Close(nullptr);
  }
  EXPECT_EQ(script_.made.load(), 5) << "every rebuild is a new I/O object, no metadata call";

  // A read-only user asking write-only loses its entry, also for later read-only opens.
  EXPECT_EQ(record->MaybeCreateFileHandleFromOpenState("bob", O_WRONLY, false, nullptr, false),
            nullptr);
  EXPECT_EQ(record->MaybeCreateFileHandleFromOpenState("bob", O_RDONLY, false, nullptr, false),
            nullptr);
  EXPECT_EQ(record->MaybeCreateFileHandleFromOpenState("carol", O_RDONLY, false, nullptr, false),
            nullptr);

  // While another handle holds the record only a forced reuse is served.
  FileHandleImplementation* open = OpenHandle(record.get(), Response(5), O_RDWR);
  EXPECT_EQ(record->MaybeCreateFileHandleFromOpenState("alice", O_RDONLY, false, nullptr, false),
            nullptr);
  FileHandle* forced =
      record->MaybeCreateFileHandleFromOpenState("alice", O_RDONLY, false, nullptr, true);
  ASSERT_NE(forced, nullptr);
  forced->Close(nullptr);
  open->Close(nullptr);
}

TEST_F(OpenFileRecordTest, ARebuiltObjectStartsFromTheSizeOfTheLastOneAndANoHandleRebuildIsKept) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  pbrpc::openResponse response = Response(5);
  response.set_file_was_created(true);
  OpenHandle(record.get(), response, O_RDWR)->Close(nullptr);
  script_.Forget();

  EXPECT_EQ(record->MaybeCreateFileHandleFromOpenState("alice", O_RDWR, true, nullptr, false),
            nullptr);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"open-from-state 2 size 4096 created 0"}))
      << "the released object's size is stored and the rebuild is no creation";
  // The object rebuilt without a handle stays until a handle takes it over.
  FileHandle* handle =
      record->MaybeCreateFileHandleFromOpenState("alice", O_RDWR, false, nullptr, true);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(script_.made.load(), 2);
  handle->Close(nullptr);
}

TEST_F(OpenFileRecordTest, ASecondOpenWithAHigherModeOpensTheObjectAgain) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* reader =
      OpenHandle(record.get(), Response(5, pbrpc::FileAccessCapability::READ_ONLY), O_RDONLY);
  FileHandleImplementation* second =
      OpenHandle(record.get(), Response(5, pbrpc::FileAccessCapability::READ_ONLY), O_RDONLY);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"open 0"}))
      << "the same mode reuses the open object";
  FileHandleImplementation* writer =
      OpenHandle(record.get(), Response(5, pbrpc::FileAccessCapability::READ_WRITE, 1), O_RDWR);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"open 0", "open 2"}));
  EXPECT_EQ(script_.made.load(), 1);
  EXPECT_EQ(record->GetFileAccessCapability().access_mode(),
            pbrpc::FileAccessCapability::READ_WRITE);
  for (FileHandleImplementation* handle : {reader, second, writer}) handle->Close(nullptr);
}

// While an open, a reconfiguration or a release of the record waits for its I/O object (whose
// requests would be out), the record's other handles read and sync (a sync asks the record for
// its fsync behaviour), and the record answers: none of them holds the record's mutex meanwhile.
TEST_F(OpenFileRecordTest, HandlesReadAndSyncWhileTheRecordOpensReconfiguresOrReleasesItsObject) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* reader = OpenHandle(
      record.get(), Response(5, pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND), O_RDWR);
  char buffer[16];
  const auto read_and_sync = [&] {
    ReadResultCollector collector(sizeof(buffer), buffer);
    reader->Read(collector.GetRootView(), 0, sizeof(buffer), nullptr);
    reader->Sync(false);
  };
  // Let go after the call under test has returned (see Meanwhile).
  std::unique_ptr<Meanwhile> meanwhile;
  bool ended = false;

  script_.on_open = [&] {
    meanwhile = std::make_unique<Meanwhile>(read_and_sync);
    ended = meanwhile->Ended();
  };
  FileHandleImplementation* writer =
      OpenHandle(record.get(), Response(5, pbrpc::FileAccessCapability::READ_WRITE, 1), O_RDWR);
  script_.on_open = nullptr;
  meanwhile.reset();
  EXPECT_TRUE(ended) << "open";

  ended = false;
  truncates_->Answer([](int) { return Response::Success(NewVersionAnswer({})); });
  script_.on_reconfigure = [&] {
    meanwhile = std::make_unique<Meanwhile>(read_and_sync);
    ended = meanwhile->Ended();
  };
  writer->Truncate(0, false, nullptr);
  script_.on_reconfigure = nullptr;
  meanwhile.reset();
  EXPECT_TRUE(ended) << "reconfiguration";
  EXPECT_EQ(record->GetGlobalFileId(), GlobalId(6));

  ended = false;
  script_.on_close = [&] {
    meanwhile = std::make_unique<Meanwhile>([&] {
      record->GetLinkPath();
      record->GetFsyncBehavior();
    });
    ended = meanwhile->Ended();
  };
  writer->Close(nullptr);
  reader->Close(nullptr);
  script_.on_close = nullptr;
  meanwhile.reset();
  EXPECT_TRUE(ended) << "release";
  const std::vector<std::string> events = script_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "sync"), 2);
}

// An open that fails after its I/O object was made lets go of the object on a request's thread,
// so the object is closed on the close pool, and it was never the record's open object. The
// record's close must still wait for that close: the close uses the record (its locks, its
// stored open state), and a record destroyed under it would be used after it was freed.
TEST_F(OpenFileRecordTest, TheCloseOfAnObjectWhoseOpenFailedEndsBeforeTheRecordGoes) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  ArrivalGate close_held;
  script_.on_open = [] { throw NorvaneException("storage gone"); };
  script_.on_close = [&close_held] { close_held.Pass(); };
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    EXPECT_THROW(OpenHandle(record.get(), Response(5), O_RDWR), NorvaneException);
  }
  close_held.WaitForArrivals(1);

  std::promise<void> gone;
  std::thread closer([&] {
    record.reset();  // the last reference: the volume closes the record and deletes it
    script_.Note("record gone");
    gone.set_value();
  });
  // A negative can only be seen for a while: the record's close is still waiting after 200 ms.
  EXPECT_EQ(gone.get_future().wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  close_held.Open();
  closer.join();
  // The close writes back what the object may hold before it closes it.
  EXPECT_EQ(script_.Events(),
            std::vector<std::string>({"open " + std::to_string(O_RDWR), "flush-nonblocking",
                                      "close", "record gone"}));
}

// A request lets go of a file (a REMOVE of a file the host kept open: its handle, then its
// record) while the close of the file's I/O object waits for the devices. The request does not
// wait for the record's close, which waits for that close: it returns at once. An open of the file
// meanwhile waits for the close only until its own deadline and answers "later". Once the object's
// close ends, the record closes off the request's thread as background work (the deletion of the
// file's data included), and the file opens again.
TEST_F(OpenFileRecordTest, ARequestThatLetsGoOfARecordWaitsNeitherForItsCloseNorPastItsDeadline) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  ArrivalGate close_held;
  script_.on_close = [&close_held] { close_held.Pass(); };
  std::promise<std::thread::id> deleted_on;
  std::future<std::thread::id> deleted = deleted_on.get_future();
  std::atomic<bool> as_background_work{false};
  record->SetOnCloseCallback([&deleted_on, &as_background_work] {
    as_background_work = RunsBackgroundWork() && !ServesRequest();
    deleted_on.set_value(std::this_thread::get_id());
  });
  const ScopeGuard let_go([&close_held] { close_held.Open(); });

  std::future<std::thread::id> removal = std::async(std::launch::async, [&] {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    handle->Close(nullptr);
    record.reset();
    return std::this_thread::get_id();
  });
  // The futures' bounds only turn a wait that never ends into a failure.
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the request waited for the close of the record";
  close_held.WaitForArrivals(1);
  EXPECT_TRUE(AnswersLaterAtItsDeadline([this] { Record(); }, [&close_held] { close_held.Open(); }))
      << "the open did not answer \"later\"";
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the record closed before its I/O object";

  close_held.Open();
  const std::thread::id request_thread = removal.get();
  EXPECT_NE(deleted.get(), request_thread);
  EXPECT_TRUE(as_background_work.load()) << "the close does not say it runs in the background";
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(5), true), nullptr) << "the record closed";
  std::shared_ptr<FileInfoImplementation> again = Record();
  OpenHandle(again.get(), Response(5), O_RDWR)->Close(nullptr);
  const std::vector<std::string> events = script_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 2);
}

// The close of an I/O object that a request let go of runs on the "file_close" pool as work no
// request waits for, which the client's stop bounds: a write-back in it that waits for a device
// ends by the stop, and the volume's stop, which waits for the record's close, ends with it.
TEST_F(OpenFileRecordTest, TheCloseOfAnObjectThatARequestLetGoOfIsBackgroundWorkBoundByTheStop) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  const int64_t stop_ms = GetClock()->GetSteadyCoarseTimeMs() + 30000;
  SetClientStopDeadlineMs(stop_ms);
  const ScopeGuard lift([] { SetClientStopDeadlineMs(kNoDeadline); });
  struct Seen {
    bool background = false;
    bool serves_request = true;
    int64_t deadline_ms = 0;
  };
  std::promise<Seen> seen_at_close;
  std::future<Seen> seen = seen_at_close.get_future();
  script_.on_close = [&seen_at_close] {
    seen_at_close.set_value(Seen{RunsBackgroundWork(), ServesRequest(), CurrentRequestDeadlineMs()});
  };
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    handle->Close(nullptr);
  }
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Seen at_close = seen.get();
  EXPECT_TRUE(at_close.background);
  EXPECT_FALSE(at_close.serves_request);
  EXPECT_EQ(at_close.deadline_ms, stop_ms);
  record.reset();
  script_.on_close = nullptr;
}

// One device holds the write-backs of the closes of ten files, more than the close pools have
// threads: the closes of a file on another device that a request let go of meanwhile queue
// behind none of them, and its record closes (an open of it would otherwise answer "later" for
// as long as the device holds its answers).
TEST_F(OpenFileRecordTest, TheCloseOfAFileOnAnotherDeviceQueuesBehindNoCloseOfAHeldDevice) {
  constexpr int64_t kHeldFiles = 10;
  constexpr int64_t kOtherFile = 99;
  ArrivalGate held;
  script_.on_close_of = [&held](const std::string& id) {
    if (id != GlobalId(kOtherFile)) held.Pass();
  };
  const ScopeGuard let_go([&held] { held.Open(); });
  const auto open_and_let_go = [this](int64_t file_id, const pbrpc::openResponse& response) {
    std::shared_ptr<FileInfoImplementation> record = Record(file_id);
    FileHandleImplementation* handle = OpenHandle(record.get(), response, O_RDWR);
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    handle->Close(nullptr);
    record.reset();
  };
  for (int64_t id = 11; id < 11 + kHeldFiles; ++id) open_and_let_go(id, Response(id));
  held.WaitForArrivals(1);
  // The other file lives on device 2 (the held ones on device 1).
  pbrpc::openResponse other = Response(kOtherFile);
  other.mutable_file_storage_descriptor()->mutable_access_capability()->set_allowed_device_id(0,
                                                                                             2);
  open_and_let_go(kOtherFile, other);
  // A look-up of the file waits for its record's close to end. The future's bound only turns a
  // wait that ends with the held closes into a failure.
  std::future<bool> closed = std::async(std::launch::async, [this] {
    return volume_->MaybeGetFileInfo(file_id_t(kOtherFile), true) == nullptr;
  });
  const bool in_time = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.Open();
  EXPECT_TRUE(in_time)
      << "the record of the other device's file did not close while the device held its closes";
  EXPECT_TRUE(closed.get());
  volume_->Stop();
  for (int64_t id = 11; id < 11 + kHeldFiles; ++id) {
    EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), true), nullptr) << id;
  }
  script_.on_close_of = nullptr;
}

// The close of a record that a request let go of runs on after the request, and uses the volume
// (its table, its services): the volume's stop waits for it, or the client would go while the
// close still uses its parts.
TEST_F(OpenFileRecordTest, TheVolumesStopWaitsForTheCloseOfARecordThatARequestLetGo) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  ArrivalGate close_held;
  script_.on_close = [&close_held] { close_held.Pass(); };
  const ScopeGuard let_go([&close_held] { close_held.Open(); });
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    handle->Close(nullptr);
    record.reset();
  }
  close_held.WaitForArrivals(1);
  std::promise<void> stopped;
  std::thread stopper([&] {
    volume_->Stop();
    script_.Note("volume stopped");
    stopped.set_value();
  });
  // A negative can only be seen for a while: the stop is still waiting after 200 ms.
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  close_held.Open();
  stopper.join();
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(5), false), nullptr) << "the record closed";
  const std::vector<std::string> events = script_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "volume stopped");
}

// An open of a record waits for another open of it (which may wait for the cluster: an implicit
// lock, the storage services' answers) only until its deadline, and answers "later".
TEST_F(OpenFileRecordTest, AnOpenWaitsForAnotherOpenOfTheRecordOnlyUntilItsDeadline) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  ArrivalGate open_held;
  script_.on_open = [&open_held] { open_held.Pass(); };
  const ScopeGuard let_go([&open_held] { open_held.Open(); });
  std::future<FileHandleImplementation*> first = std::async(
      std::launch::async, [&record] { return OpenHandle(record.get(), Response(5), O_RDWR); });
  open_held.WaitForArrivals(1);
  EXPECT_TRUE(AnswersLaterAtItsDeadline(
      [&record] { OpenHandle(record.get(), Response(5), O_RDONLY, "bob")->Close(nullptr); },
      [&open_held] { open_held.Open(); }));
  open_held.Open();
  FileHandleImplementation* handle = first.get();
  ASSERT_NE(handle, nullptr);
  OpenHandle(record.get(), Response(5), O_RDONLY, "bob")->Close(nullptr);
  handle->Close(nullptr);
}

// An open that runs out of time while the record's I/O object is being closed gives its turn
// back: the open sent again once the close has ended opens the file.
TEST_F(OpenFileRecordTest, AnOpenThatRunsOutOfTimeWhileTheObjectClosesLeavesTheRecordOpenable) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  // Shared with the script: the close of the open sent again runs on the close pool, and may
  // still pass the gate after the test's body has ended (the volume's stop waits for it).
  const auto close_held = std::make_shared<ArrivalGate>();
  script_.on_close = [close_held] { close_held->Pass(); };
  const ScopeGuard let_go([close_held] { close_held->Open(); });
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    handle->Close(nullptr);
  }
  close_held->WaitForArrivals(1);
  const auto open = [&record] { OpenHandle(record.get(), Response(5), O_RDWR)->Close(nullptr); };
  EXPECT_TRUE(AnswersLaterAtItsDeadline(open, [close_held] { close_held->Open(); }));
  close_held->Open();
  // Sent again, the open waits for the rest of the close (the fixture's clock stands still) and
  // opens the file.
  std::future<void> again = std::async(std::launch::async, [&open] {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    open();
  });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the record cannot be opened again";
  again.get();
  const std::vector<std::string> events = script_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "open " + std::to_string(O_RDWR)), 2);
}

TEST_F(OpenFileRecordTest, LastSuccessfulOpenParametersKeepTheCredentialsOfTheHighestOpen) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  pbrpc::UserCredentials credentials = User("stale");
  int64_t snapshot = 9;
  record->GetLastSuccessfulOpenParameters(&credentials, &snapshot);
  EXPECT_EQ(credentials.username(), "");
  EXPECT_EQ(snapshot, 0);

  FileHandleImplementation* writer = OpenHandle(record.get(), Response(5), O_RDWR, "writer");
  FileHandleImplementation* reader = OpenHandle(
      record.get(), Response(5, pbrpc::FileAccessCapability::READ_ONLY), O_RDONLY, "reader");
  record->GetLastSuccessfulOpenParameters(&credentials, &snapshot);
  EXPECT_EQ(credentials.username(), "writer") << "a lower open keeps the earlier credentials";
  writer->Close(nullptr);
  reader->Close(nullptr);
}

TEST_F(OpenFileRecordTest, VolumeUuidIsTheTextBeforeTheFirstColon) {
  EXPECT_EQ(FileInfoImplementation::GetVolumeUuid("abc:123"), "abc");
  EXPECT_EQ(FileInfoImplementation::GetVolumeUuid("abc"), "abc");
  EXPECT_EQ(FileInfoImplementation::GetVolumeUuid("a:b:1"), "a");
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDONLY);
  EXPECT_EQ(handle->GetVolumeUuid(), kVolumeUuid);
  EXPECT_EQ(handle->GetFileId(), 5u);
  handle->Close(nullptr);
}

TEST_F(OpenFileRecordTest, AFailingDeleteOnCloseIsLoggedAndTheCloseCompletes) {
  CapturingHook& log = CapturingHook::Installed();
  const size_t mark = log.Mark();
  std::atomic<int> deletes{0};
  {
    std::shared_ptr<FileInfoImplementation> record = Record();
    OpenHandle(record.get(), Response(5), O_RDWR)->Close(nullptr);
    record->SetOnCloseCallback([&deletes] {
      ++deletes;
      throw NorvaneException("storage unreachable");
    });
  }
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(5), true), nullptr);
  bool logged = false;
  for (const std::string& line : log.LinesSince(mark)) {
    logged |= line.find("Failed to delete " + GlobalId(5) +
                        " on close: storage unreachable. A cleanup task will remove the data") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(OpenFileRecordTest, TheDeleteOnCloseRunsWithTheRecordsMutexFree) {
  // The deletion is a round trip to the cluster: another caller of the record (here its link
  // path) goes on meanwhile instead of waiting for it.
  bool other_went_on = false;
  {
    std::shared_ptr<FileInfoImplementation> record = Record();
    OpenHandle(record.get(), Response(5), O_RDWR)->Close(nullptr);
    FileInfoImplementation* closing = record.get();
    record->SetOnCloseCallback([closing, &other_went_on] {
      auto other = std::async(std::launch::async, [closing] { return closing->GetLinkPath(); });
      other_went_on = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      // Held, the mutex keeps the other caller waiting for this callback, which waits for it.
      if (!other_went_on) AbortWithAllStacks("the delete on close runs under the record's mutex");
    });
  }
  EXPECT_TRUE(other_went_on);
}

// A CLOSE lets go of the file while the volume's periodic renewal pushes its pending size: the
// push's reference to the I/O object is its last, and the object's close writes back and waits
// for the devices. That close runs with no mutex held (the renewal held the volume's open-files
// mutex, which every open of a new file waits for) and off the renewal's thread (the volume's
// non-blocking timer, whose later runs would wait behind it); the record closes after it.
TEST_F(OpenFileRecordTest, AnObjectWhoseLastOwnerIsTheRenewalsSizePushClosesWithoutAMutex) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  std::atomic<bool> closed_meanwhile{false};
  script_.on_erasure_coded_query = [&] {
    if (closed_meanwhile.exchange(true)) return;
    handle->Close(nullptr);
    record.reset();
  };
  std::atomic<int32_t> held_at_close{-1};
  std::atomic<std::thread::id> close_thread;
  script_.on_close = [&] {
    held_at_close = HeldMutexCount();
    close_thread = std::this_thread::get_id();
  };
  volume_->ExecutePeriodicCredentialsRenewal();
  volume_->WaitForRequestsInFlight();
  EXPECT_TRUE(closed_meanwhile.load());
  EXPECT_EQ(held_at_close.load(), 0);
  EXPECT_NE(close_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(5), false), nullptr) << "the record closed";
}

using OpenFileRecordDeathTest = OpenFileRecordTest;

// The lock-wait check fires where the close of an I/O object or of a record begins on a thread
// that holds a Mutex, whether or not the close then has anything to wait for (these have not:
// the recording object answers at once, the record has no I/O object left).
TEST_F(OpenFileRecordDeathTest, AMutexHeldWhereACloseBeginsEndsTheProcessNamingWhereItWasTaken) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build keeps no held mutexes";
  const struct {
    const char* close;
    std::function<void()> let_go_last;  // drops the last reference of what `close` closes
  } cases[] = {
      {"FileInfo::CloseFileIO",
       [this] {
         std::shared_ptr<FileInfoImplementation> record = Record();
         FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
         std::shared_ptr<FileIO> file_io = record->GetFileIO();
         handle->Close(nullptr);
         Mutex mutex;
         MutexLock lock(&mutex);
         file_io.reset();
       }},
      {"FileInfo::CloseFileInfo",
       [this] {
         std::shared_ptr<FileInfoImplementation> record = Record();
         Mutex mutex;
         MutexLock lock(&mutex);
         record.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    EXPECT_DEATH(c.let_go_last(),
                 std::string("A thread begins a close that waits for the cluster \\(") + c.close +
                     "\\) holding 1 mutex\\(es\\):\n  taken in .* at "
                     ".*open_file_record_test.cc:[0-9]+");
  }
}

// ---- Handles.

TEST_F(OpenFileRecordTest, HandlesRefuseWhatTheirAccessModeForbidsAndSendNothing) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* writer = OpenHandle(record.get(), Response(5), O_WRONLY);
  FileHandleImplementation* reader = OpenHandle(record.get(), Response(5), O_RDONLY);
  script_.Forget();
  char byte = 'x';
  ReadResultCollector collector(1, &byte);
  ExpectEperm([&] { writer->Read(collector.GetRootView(), 0, 1, nullptr); },
              "Trying to read on a write-only file handle.");
  const std::string read_only = "Trying to write on a read-only file handle.";
  ExpectEperm([&] { reader->Write("x", 0, 1, false, false, nullptr); }, read_only);
  ExpectEperm([&] { reader->CatchUp(0, {}); }, read_only);
  ExpectEperm([&] { reader->RebuildStripes(0, {}); }, read_only);
  ExpectEperm([&] { reader->CheckConsistencyAndRepair(0); }, read_only);
  std::string value;
  for (const char* name : {"norvane.ec_catchup", "norvane.ec_check_consistency"}) {
    ExpectEperm([&] { reader->GetClientXattr(name, &value); }, read_only);
  }
  reader->Flush();
  reader->Sync(false);
  EXPECT_EQ(script_.Events(), std::vector<std::string>()) << "nothing reached the file";

  // Reading attributes is fine, and a handle told to ignore its mode forwards.
  EXPECT_TRUE(reader->GetClientXattr("norvane.health", &value));
  reader->IgnoreOpenMode();
  reader->Write("x", 3, 1, false, false, nullptr);
  reader->CatchUp(0, {});
  EXPECT_EQ(script_.Events(),
            std::vector<std::string>({"xattr norvane.health", "write 3+1", "catch-up"}));
  FileHandleImplementation* duplicate = reader->DuplicateFileHandle();
  EXPECT_FALSE(duplicate->CanWrite()) << "a duplicate does not inherit the override";
  for (FileHandleImplementation* handle : {writer, reader, duplicate}) handle->Close(nullptr);
}

// An NFS COMMIT syncs through the object's own descriptor, which may be read-only while the
// data were written through another handle of the open file: SyncOpenFile reaches the I/O object
// they share from either handle, where Sync of the read-only handle does nothing.
TEST_F(OpenFileRecordTest, SyncOpenFileOfAReadOnlyHandleSyncsWhatTheWriterWrote) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* writer = OpenHandle(record.get(), Response(5), O_WRONLY);
  FileHandleImplementation* reader = OpenHandle(record.get(), Response(5), O_RDONLY);
  writer->Write("x", 0, 1, false, false, nullptr);
  script_.Forget();
  reader->Sync(false);
  EXPECT_EQ(script_.Events(), std::vector<std::string>());
  reader->SyncOpenFile(false);
  reader->SyncOpenFile(true);
  writer->SyncOpenFile(true);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"sync", "datasync", "datasync"}));
  for (FileHandleImplementation* handle : {writer, reader}) handle->Close(nullptr);
}

TEST_F(OpenFileRecordTest, AHandleOpenedSynchronouslyWritesSynchronously) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* plain = OpenHandle(record.get(), Response(5), O_RDWR);
  FileHandleImplementation* sync = OpenHandle(record.get(), Response(5), O_RDWR | FileHandleImplementation::kOpenSync);
  script_.Forget();
  plain->Write("ab", 0, 2, false, false, nullptr);
  sync->Write("ab", 0, 2, false, false, nullptr);
  plain->Write("ab", 0, 2, true, false, nullptr);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"write 0+2", "write 0+2 sync",
                                                        "write 0+2 sync"}));
  std::string path = "stale";
  plain->SetPath("/dir/file");
  plain->Close(&path);
  EXPECT_EQ(path, "/dir/file");
  sync->Close(&path);
  EXPECT_EQ(path, "");
}

TEST_F(OpenFileRecordTest, SyncDropsTheCachedMetadataUnlessTheFsyncBehaviourDisablesIt) {
  struct Case {
    const char* name;
    int32_t behavior;  // 0: the policy has none
    bool datasync;
    bool invalidated;
  };
  const Case cases[] = {
      {"disable always", pbrpc::DISABLE_ALWAYS, false, false},
      {"as requested", pbrpc::AS_REQUESTED, false, true},
      {"enable always", pbrpc::ENABLE_ALWAYS, false, true},
      {"no behaviour", 0, false, true},
      {"datasync", pbrpc::AS_REQUESTED, true, false},
  };
  int64_t file_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FileInfoImplementation> record = Record(file_id);
    pbrpc::openResponse response = Response(file_id);
    if (c.behavior != 0) {
      response.mutable_effective_io_policy()->set_fsync_behavior(
          static_cast<pbrpc::ModeOverride>(c.behavior));
    }
    FileHandleImplementation* handle = OpenHandle(record.get(), response, O_RDWR);
    std::shared_ptr<FakeInodeOperations> operations = parts_.LastOperations();
    const size_t before = operations->invalidated.size();
    handle->Sync(c.datasync);
    const std::vector<int64_t> invalidated(operations->invalidated.begin() + before,
                                           operations->invalidated.end());
    EXPECT_EQ(invalidated, c.invalidated ? std::vector<int64_t>{file_id} : std::vector<int64_t>{});
    handle->Close(nullptr);
    ++file_id;
  }
}

TEST_F(OpenFileRecordTest, FallocateWritesZerosWhereTheStorageCannotAndExtendsWithOneByte) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* reader = OpenHandle(record.get(), Response(5), O_RDONLY);
  script_.Forget();

  // A zero range the storage services cannot deallocate is written as zeros, 8 MiB at a time;
  // fallocate makes no access check.
  script_.zero_range_not_implemented = true;
  reader->Fallocate(true, 100, 20 * kMiB, nullptr);
  EXPECT_EQ(script_.Events(),
            std::vector<std::string>({"deallocate refused",
                                      "write 100+" + std::to_string(8 * kMiB) + " zeros",
                                      "write " + std::to_string(100 + 8 * kMiB) + "+" +
                                          std::to_string(8 * kMiB) + " zeros",
                                      "write " + std::to_string(100 + 16 * kMiB) + "+" +
                                          std::to_string(4 * kMiB) + " zeros"}));
  script_.zero_range_not_implemented = false;
  script_.Forget();
  reader->Fallocate(true, 0, 10, nullptr);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"deallocate 0+10"}));

  // Allocation only: beyond the end one zero byte at the last offset, within the file nothing.
  script_.Forget();
  script_.read_result = 0;
  reader->Fallocate(false, 1000, 24, nullptr);
  script_.read_result = 1;
  reader->Fallocate(false, 0, 24, nullptr);
  EXPECT_EQ(script_.Events(),
            std::vector<std::string>({"read 1023+1", "write 1023+1 zeros", "read 23+1"}));

  // Ranges no file can have are refused before the file sees them.
  script_.Forget();
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ErrnoOf([&] { reader->Fallocate(false, 0, 0, nullptr); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { reader->Fallocate(true, 10, 0, nullptr); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { reader->Fallocate(false, max, 2, nullptr); }), EINVAL);
  // Files end at kMaxFileSizeBytes: its last byte is allocated, the one after it is too big.
  EXPECT_EQ(ErrnoOf([&] { reader->Fallocate(false, max - 1, 1, nullptr); }), EFBIG);
  EXPECT_EQ(ErrnoOf([&] { reader->Fallocate(false, kMaxFileSizeBytes, 1, nullptr); }), EFBIG);
  EXPECT_EQ(ErrnoOf([&] { reader->Fallocate(false, kMaxFileSizeBytes - 1, 1, nullptr); }), 0);
  EXPECT_EQ(script_.Events(),
            std::vector<std::string>({"read " + std::to_string(kMaxFileSizeBytes - 1) + "+1"}));
  reader->Close(nullptr);
}

// ---- Deferred write-back.

TEST_F(OpenFileRecordTest, ADeferredFlushReturnsAtOnceAndALaterRequestMakesOneMorePass) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  pbrpc::IoPolicy policy;
  policy.set_defer_writeback_after_close_up_to_s(30);
  FileHandleImplementation* handle = OpenWithPolicy(record.get(), policy, O_RDWR);
  std::atomic<int> flushes{0};
  script_.on_flush = [this, &flushes] {
    if (++flushes == 1) gate_.Pass();
  };
  const int64_t passes = MetricValueOf("/file/deferred_writeback");

  handle->Flush();  // returns while the write-back waits at the gate
  gate_.WaitForArrivals(1);
  EXPECT_EQ(volume_->files_in_async_flush(), 1);
  EXPECT_TRUE(record->IsWritebackBusy());
  handle->Flush();  // posts nothing: the running write-back takes it
  record->FlushForClose();  // nothing while a write-back is in flight
  EXPECT_EQ(flushes.load(), 1);
  gate_.Open();
  WaitForNoAsyncFlush();
  EXPECT_EQ(flushes.load(), 2);
  EXPECT_EQ(MetricValueOf("/file/deferred_writeback") - passes, 2);
  EXPECT_FALSE(record->IsWritebackBusy());
  script_.on_flush = nullptr;
  handle->Close(nullptr);
}

TEST_F(OpenFileRecordTest, AFailedWriteBackIsLoggedOnceAndLaterFlushesAreSynchronous) {
  CapturingHook& log = CapturingHook::Installed();
  const size_t mark = log.Mark();
  std::shared_ptr<FileInfoImplementation> record = Record();
  pbrpc::IoPolicy policy;
  policy.set_defer_writeback_after_close_up_to_s(30);
  FileHandleImplementation* handle = OpenWithPolicy(record.get(), policy, O_RDWR);
  std::atomic<bool> fail{true};
  script_.on_flush = [&fail] {
    if (fail.load()) throw NorvaneException("storage gone");
  };
  handle->Flush();
  WaitForNoAsyncFlush();
  EXPECT_TRUE(record->IsWritebackBusy()) << "a failed write-back keeps the record open";
  EXPECT_EQ(volume_->bytes_in_async_flush(), 0) << "the budget entry was given back";

  script_.Forget();
  fail = false;
  // Flushed in place; the owner of the data hears of the failed write-back at every flush and at
  // the close.
  EXPECT_THROW(handle->Flush(), PosixErrorException);
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"flush"})) << "flushed in place";
  EXPECT_EQ(volume_->files_in_async_flush(), 0);
  int failures = 0;
  for (const std::string& line : log.LinesSince(mark)) {
    failures += line.find("Failed to write back " + GlobalId(5) + ": storage gone") !=
                std::string::npos;
  }
  EXPECT_EQ(failures, 1);
  script_.on_flush = nullptr;
  EXPECT_THROW(handle->Close(nullptr), PosixErrorException);
}

// A flush that fails before an unlock is logged at Error and reported after the unlock, which
// takes effect either way; one that fails because the file's lock list is lost is a warning and
// fails nothing: no lock is held any more. Either way the data the flush did not write is
// reported at the close.
TEST_F(OpenFileRecordTest, AFailedFlushBeforeAnUnlockIsReportedAfterTheUnlockAndLoggedAtError) {
  struct Case {
    const char* failure;
    std::function<void()> fail;
    bool unlock_fails;
    const char* level;
  };
  const Case cases[] = {
      {"storage gone", [] { throw NorvaneException("storage gone"); }, true, "[ E"},
      {"Lost lock for file", [] { throw LostLockException("Lost lock for file"); }, false, "[ W"},
  };
  int64_t file_id = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    CapturingHook& log = CapturingHook::Installed();
    const size_t mark = log.Mark();
    std::shared_ptr<FileInfoImplementation> record = Record(file_id);
    FileHandleImplementation* handle = OpenHandle(record.get(), Response(file_id), O_RDWR);
    script_.on_flush = c.fail;
    if (c.unlock_fails) {
      EXPECT_THROW(handle->Unlock(1, Range(0, 1), true), NorvaneException);
    } else {
      EXPECT_NO_THROW(handle->Unlock(1, Range(0, 1), true));
    }
    int logged = 0;
    for (const std::string& line : log.LinesSince(mark)) {
      logged += line.rfind(c.level, 0) == 0 &&
                line.find("Flush before unlock of " + GlobalId(file_id) + " failed: " +
                          c.failure) != std::string::npos;
    }
    EXPECT_EQ(logged, 1);
    script_.on_flush = nullptr;
    EXPECT_THROW(handle->Close(nullptr), PosixErrorException);
    ++file_id;
  }
}

// A LOCK is granted only over a cache that no longer holds bytes from before it: when the drop
// after the grant cannot finish by the request's deadline, the LOCK is answered "later" (the
// client sends it again) and the owner's locks at the storage service are as they were before
// it: a new lock is given back, a lock of the owner that the grant upgraded or extended is as it
// was, and the same lock asked again stays. A service that keeps one lock of the owner per range
// takes an upgrade back by the earlier lock set again, without letting go of a byte; one that
// keeps a lock of each mode over a range, by an unlock of the range and the earlier lock set
// again.
TEST_F(OpenFileRecordTest, ALockWhoseCacheDropFailsLeavesTheOwnersLocksAsTheyWere) {
  struct Case {
    const char* name;
    bool one_lock_per_range;
    // The owner's lock before (length 0: none).
    int64_t before_offset;
    int64_t before_length;
    bool before_exclusive;
    bool drop_fails;
    std::vector<std::string> unlocks;
    // What the storage service holds afterwards.
    std::vector<std::string> held_after;
  };
  const Case cases[] = {
      {"a new lock whose drop succeeds", false, 0, 0, false, false, {}, {"0+10 w"}},
      {"a new lock whose drop runs out of time", false, 0, 0, false, true, {"0+10"}, {}},
      {"a new lock beside another of the owner", false, 100, 10, true, true, {"0+10"},
       {"100+10 w"}},
      {"the same lock again", false, 0, 10, true, true, {}, {"0+10 w"}},
      {"an upgrade of the owner's read lock", false, 0, 10, false, true, {"0+10"}, {"0+10 r"}},
      {"an extension of the owner's write lock", false, 0, 5, true, true, {"5+5"}, {"0+5 w"}},
      {"an upgrade and extension of the owner's read lock", false, 0, 5, false, true,
       {"5+5", "0+10"}, {"0+5 r"}},
      {"an upgrade, one lock per range", true, 0, 10, false, true, {}, {"0+10 r"}},
      {"an extension, one lock per range", true, 0, 5, true, true, {"5+5"}, {"0+5 w"}},
      {"an upgrade and extension, one lock per range", true, 0, 5, false, true, {"5+5"},
       {"0+5 r"}},
      {"an upgrade of part of a read lock, one lock per range", true, 0, 100, false, true, {},
       {"0+10 r", "0+100 r"}},
  };
  int64_t file_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own each: the record keeps the locking client it was opened with.
    ++file_id;
    ServiceNode storage_node("storage_device:1");
    auto locks = std::make_shared<ScriptedLockService>(c.one_lock_per_range);
    storage_node.AddService(locks);
    InProcessRpcChannelFactory storage_channels("open_file_record_test");
    storage_channels.AddTarget("storage_device:1", &storage_node);
    osd::StorageService locking(storage_channels.CreateChannel({"storage_device:1"}).release());
    script_.locking_client = &locking;
    std::shared_ptr<FileInfoImplementation> record = Record(file_id);
    FileHandleImplementation* handle = OpenHandle(record.get(), Response(file_id), O_RDWR);
    if (c.before_length > 0) {
      ASSERT_NE(handle->Lock(7, Range(c.before_offset, c.before_length), c.before_exclusive,
                             false),
                nullptr);
    }
    script_.on_drop_cache = [&c] {
      if (c.drop_fails) ThrowRequestDeadlineExceeded("the write-backs in flight");
    };
    bool granted = false;
    try {
      const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 60000);
      granted = handle->Lock(7, Range(0, 10), true, false) != nullptr;
    } catch (const RequestDeadlineExceededException& e) {
      EXPECT_TRUE(c.drop_fails) << e.what();
    }
    script_.on_drop_cache = nullptr;
    EXPECT_EQ(granted, !c.drop_fails);
    EXPECT_EQ(locks->Unlocks(), c.unlocks);
    EXPECT_EQ(locks->HeldRanges(), c.held_after);
    EXPECT_EQ(record->lock_manager()->GetNumberOfLocks(), static_cast<int>(c.held_after.size()));
    record->lock_manager()->ReleaseLocksOfOwner(7);
    handle->Close(nullptr);
    record.reset();
    script_.locking_client = nullptr;
  }
}

// A test of a range finds the locks of other owners in its way, and only those: another client's
// lock (another gateway's, whose owner may carry the same number as the asking one, the host's
// record of its owner sitting at the same address) is in the way; the asking owner's own lock,
// and the asked lock that the storage service answers when nothing is in the way, are not.
TEST_F(OpenFileRecordTest, ATestOfARangeFindsTheLocksOfOtherOwnersOnly) {
  ServiceNode storage_node("storage_device:1");
  auto locks = std::make_shared<ScriptedLockService>();
  storage_node.AddService(locks);
  InProcessRpcChannelFactory storage_channels("open_file_record_test");
  storage_channels.AddTarget("storage_device:1", &storage_node);
  osd::StorageService locking(storage_channels.CreateChannel({"storage_device:1"}).release());
  script_.locking_client = &locking;
  std::shared_ptr<FileInfoImplementation> record = Record(40);
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(40), O_RDWR);
  const std::string ours = record->lock_manager()->GetGlobalOwnerId(uint64_t{7});
  // The same owner number, of another client.
  const std::string theirs = "7c0ffee0-0000-4000-8000-000000000000/1:7";
  ASSERT_NE(ours, theirs);
  osd::Lock held;
  held.set_owner_id(theirs);
  held.set_offset(1000);
  held.set_length(100);
  held.set_exclusive(true);
  held.set_lock_namespace(osd::Lock::POSIX);
  locks->Hold(held);
  ASSERT_NE(handle->Lock(7, Range(0, 10), true, false), nullptr);
  struct Case {
    const char* name;
    Range range;
    const char* found;  // the owner id found in the way, or null
  };
  const Case cases[] = {
      {"another client's lock of the same owner number", Range(1050, 10), "theirs"},
      {"the owner's own lock", Range(0, 10), nullptr},
      {"bytes nobody holds", Range(500, 10), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<osd::Lock> found = handle->TestLock(7, c.range, true);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << found->owner_id();
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->owner_id(), theirs);
    }
  }
  record->lock_manager()->ReleaseLocksOfOwner(7);
  handle->Close(nullptr);
  record.reset();
  script_.locking_client = nullptr;
}

// ---- Truncation.

TEST_F(OpenFileRecordTest, ATruncateToZeroAnsweredWithANewVersionSwitchesTheRecord) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  std::vector<std::pair<int64_t, std::string>> record_links;
  record->SetEntryCallback([&record_links](file_id_t parent, const std::string& name) {
    record_links.emplace_back(parent.get(), name);
  });
  truncates_->Answer([](int) {
    return Response::Success(NewVersionAnswer({{1, "a"}, {2, "b"}}));
  });
  script_.Forget();
  std::vector<std::pair<int64_t, std::string>> links;
  handle->Truncate(0, false, [&links](file_id_t parent, const std::string& name) {
    links.emplace_back(parent.get(), name);
  });
  const std::vector<std::pair<int64_t, std::string>> expected = {{1, "a"}, {2, "b"}};
  EXPECT_EQ(links, expected);
  EXPECT_EQ(record_links, expected);
  EXPECT_EQ(record->GetGlobalFileId(), GlobalId(6));
  EXPECT_EQ(handle->GetGlobalFileId(), GlobalId(6));
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"flush", "reconfigure " + GlobalId(6)}))
      << "nothing is truncated at the storage services";
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(6), false), record);

  // A new version for another size is a bad answer: EIO, the record stays.
  EXPECT_EQ(ErrnoOf([&] { handle->Truncate(5, false, nullptr); }), EIO);
  EXPECT_EQ(record->GetGlobalFileId(), GlobalId(6));
  handle->Close(nullptr);
}

// The locks move to the new version without the record's or the lock table's mutex held, and a
// failed move leaves the record wholly on the new version, the failure reported.
TEST_F(OpenFileRecordTest, TheLockTransferOfANewVersionRunsUnlockedAndItsFailureLeavesTheRecordSwitched) {
  ServiceNode storage_node("storage_device:1");
  auto locks = std::make_shared<ScriptedLockService>();
  storage_node.AddService(locks);
  InProcessRpcChannelFactory storage_channels("open_file_record_test");
  storage_channels.AddTarget("storage_device:1", &storage_node);
  osd::StorageService locking(storage_channels.CreateChannel({"storage_device:1"}).release());
  script_.locking_client = &locking;

  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  ASSERT_NE(record->lock_manager()->SetLock(1, 0, 10, true, false), nullptr);
  std::vector<std::pair<int64_t, std::string>> record_links;
  record->SetEntryCallback([&record_links](file_id_t parent, const std::string& name) {
    record_links.emplace_back(parent.get(), name);
  });
  truncates_->Answer([](int) { return Response::Success(NewVersionAnswer({{1, "a"}})); });
  // While the transfer is out, another thread reads the record and the lock table.
  std::future<void> reader;
  bool unblocked = false;
  locks->Answer([&](int call) -> std::optional<norvane::testing::Response> {
    if (call != 2) return std::nullopt;
    reader = std::async(std::launch::async, [&] {
      record->GetLinkPath();
      record->lock_manager()->GetNumberOfLocks();
    });
    unblocked = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "lock list gone");
  });

  EXPECT_EQ(ErrnoOf([&] { handle->Truncate(0, false, nullptr); }), EIO);
  reader.wait();
  EXPECT_TRUE(unblocked);
  EXPECT_EQ(record->GetGlobalFileId(), GlobalId(6));
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(6), false), record);
  EXPECT_EQ(record_links, (std::vector<std::pair<int64_t, std::string>>{{1, "a"}}));
  handle->Close(nullptr);
  script_.locking_client = nullptr;
}

TEST_F(OpenFileRecordTest, ATruncateCarriesTheRenewedCapabilityAlsoOnItsRetry) {
  std::shared_ptr<FileInfoImplementation> record = Record();
  FileHandleImplementation* handle = OpenHandle(record.get(), Response(5), O_RDWR);
  pbrpc::FileAccessCapability renewed =
      Capability(GlobalId(5), pbrpc::FileAccessCapability::READ_WRITE, 1);
  renewed.set_signature("renewed");
  pbrpc::FileLayout layout;
  layout.set_version(1);
  truncates_->Answer([&](int attempt) {
    if (attempt > 1) {
      pbrpc::FTruncateResponse answer;
      answer.set_truncate_epoch(4);
      return Response::Success(answer);
    }
    // The capability is renewed while the first attempt is answered with a retry.
    record->UpdateCredentials(renewed, layout, kNoRenewal);
    return Response::Error(pbrpc::RETRY, "busy");
  });
  script_.Forget();
  std::atomic<bool> done{false};
  std::string failure;
  std::thread truncating([&] {
    try {
      handle->Truncate(100);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  // The retry waits on the test's timer, unless the channel sends it at once.
  while (!done.load()) {
    bool fired = false;
    for (const RecordingTimerExecutor::Scheduled& entry : timers_.scheduled()) {
      if (std::string(entry.timer->name()).rfind("RetryContext::DelayedCall(", 0) == 0 &&
          !entry.timer->IsUnscheduled()) {
        RunTimerNow(entry.timer.get());
        fired = true;
        break;
      }
    }
    if (!fired) std::this_thread::yield();
  }
  truncating.join();
  EXPECT_EQ(failure, "");
  const std::vector<pbrpc::FTruncateRequest> requests = truncates_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].access_capability().signature(), "signed-" + GlobalId(5));
  EXPECT_EQ(requests[1].access_capability().signature(), "renewed");
  EXPECT_EQ(requests[1].new_file_size(), 100);
  EXPECT_FALSE(requests[1].clear_special_capabilities());
  EXPECT_EQ(script_.Events(), std::vector<std::string>({"flush", "truncate 100 epoch 4"}));
  truncates_->Answer([](int) { return Response::Success(pbrpc::FTruncateResponse()); });
  handle->Close(nullptr);
}

}  // namespace
}  // namespace norvane::testing
