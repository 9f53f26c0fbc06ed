// Stand-ins for the parts of a volume that layers above the volume build (metadata operations,
// open-file records, the file-name prefetcher), recording what the volume asks of them, and a
// small cluster fixture with one volume that tests start handles on.
//
// Thread safety: the stand-ins may be called from any thread; they guard their records.

#ifndef NORVANE_TEST_VOLUME_VOLUME_TEST_PARTS_H_
#define NORVANE_TEST_VOLUME_VOLUME_TEST_PARTS_H_

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/options.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_info.h"
#include "client/volume/inode_operations.h"
#include "client/volume/prefetch/filename_prefetch_engine.h"
#include "client/volume/volume_factories.h"
#include "client/volume/volume_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/client/threads/threads_test_support.h"
#include "testing/doubles/test_cluster.h"
#include "testing/recording_timer_executor.h"

namespace norvane::testing {

// The count of the counter `name`, or the level of the gauge `name`.
inline int64_t MetricValueOf(const std::string& name) {
  MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  auto it = snapshot.find(name);
  // An unregistered name gives -1, which a test can tell from a counter that exists and still
  // stands at 0.
  if (it == snapshot.end()) return -1;
  if (auto* counter = dynamic_cast<CounterMetric*>(it->second)) return counter->Get();
  return GaugeValue(name);
}

// Calls that carry data are appended to public vectors under mutex_, while plain counts and
// switches are atomics. Tests read the vectors directly, so they must hold mutex_ or wait until no
// other thread can still call in.
class FakeInodeOperations : public InodeOperations {
 public:
  explicit FakeInodeOperations(std::string volume_uuid) : volume_uuid_(std::move(volume_uuid)) {}

  std::string GetVolumeUuid() override { return volume_uuid_; }
  void SetAttr(int64_t snapshot_version, file_id_t file_id, const pbrpc::Stat&, uint32_t to_set,
               bool clear_special_capabilities, int*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the ids, the mask and the flag are kept. The attribute values are dropped, and the
    // output pointer is left unwritten.
    set_attrs.push_back({snapshot_version, file_id.get(), to_set, clear_special_capabilities});
  }
  pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                   const pbrpc::UserCredentials& credentials) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded before the refusal, so a reopen that ends in EACCES still shows up
    // in both lists.
    reopen_requests.push_back(request);
    reopen_users.push_back(credentials.username());
    if (refuse_reopen) throw PosixErrorException("Permission denied", EACCES);
    return pbrpc::openResponse();
  }
  // The path is made from the id alone, so no entry has to exist: id 5 gives "dir", "file5",
  // marked complete.
  ResolvedPath ResolvePathname(int64_t, file_id_t file_id) override {
    ResolvedPath path;
    path.components = {"dir", "file" + std::to_string(file_id.get())};
    path.complete = true;
    return path;
  }
  void InvalidateCachedEntry(file_id_t file_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidated.push_back(file_id.get());
  }
  void UnpinCachedEntry(file_id_t file_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unpinned.push_back(file_id.get());
  }
  void AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filed under the id that is being replaced; the new attributes are not kept.
    absorbed.push_back(old_file_id.get());
  }
  void UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& path,
                                      const pbrpc::OSDWriteResponse&, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    write_responses.emplace_back(file_id.get(), path);
  }
  void UpdateMetadataCacheConfiguration(const pbrpc::FileMetadataCacheConfiguration&) override {
    ++cache_configurations;
  }
  void UpdateSecurityConfiguration(const pbrpc::VolumeSecurityConfiguration&) override {
    ++security_configurations;
  }
  bool HasOperationsInFlight() override {
    // The hook runs before the flag is read and without mutex_ held, so it can change
    // operations_in_flight and affect the answer of this same call.
    if (on_in_flight_check) on_in_flight_check();
    return operations_in_flight.load();
  }
  // The file-system operations are not served here (ENOSYS); tests that need them derive.
  dir::StatVolumeResponse_StatRecord StatFS() override { throw NotServed(); }
  void Access(int64_t, file_id_t, int32_t) override { throw NotServed(); }
  void GetAttr(int64_t, file_id_t, pbrpc::Stat*, int*, int*) override { throw NotServed(); }
  void GetAttrs(int64_t, file_id_t, pbrpc::Stat*, bool, bool, bool) override { throw NotServed(); }
  void ReadDir(int64_t, file_id_t, bool, bool, bool, bool, const std::string&, int32_t,
               std::unique_ptr<CachedDirectoryEntriesChunk>*,
               std::map<std::string, std::string>*) override {
    throw NotServed();
  }
  void Lookup(int64_t, file_id_t, const std::string&, pbrpc::Stat*, int*, int*) override {
    throw NotServed();
  }
  file_id_t GetSnapshotDirectoryId() override { return file_id_t(snapshot_directory_id.load()); }
  void SetSnapshotDirectoryId(file_id_t id) override { snapshot_directory_id = id.get(); }
  // Returns the exception instead of throwing it, so that each override contains its own throw and
  // one with a result type needs no dummy return value.
  static PosixErrorException NotServed() {
    return PosixErrorException("not served by the stand-in", ENOSYS);
  }

  struct SetAttrCall {
    int64_t snapshot_version;
    int64_t file_id;
    uint32_t to_set;
    bool clear_special_capabilities;
  };
  // Guards the vectors below. The atomics are read and set without it, and on_in_flight_check is
  // not protected by either.
  std::mutex mutex_;
  std::vector<SetAttrCall> set_attrs;
  std::vector<pbrpc::CreateOrOpenRequest> reopen_requests;
  std::vector<std::string> reopen_users;
  std::vector<int64_t> invalidated;
  std::vector<int64_t> unpinned;
  std::vector<int64_t> absorbed;
  std::vector<std::pair<int64_t, std::string>> write_responses;
  std::atomic<int> cache_configurations{0};
  std::atomic<int> security_configurations{0};
  std::atomic<bool> operations_in_flight{false};
  std::atomic<bool> refuse_reopen{false};
  std::atomic<int64_t> snapshot_directory_id{0};
  // Runs at every HasOperationsInFlight; set before the volume is used from other threads.
  std::function<void()> on_in_flight_check;

 private:
  const std::string volume_uuid_;
};

// A record that keeps what the volume tells it.
class FakeFileInfo : public FileInfo {
 public:
  // The parameter is moved into arguments_ before the body runs, so the body must read from
  // arguments_. The link path and global id get copies of their own because they change later,
  // while arguments_ is const. The expiry of 1 lies far before the fixture's start time.
  explicit FakeFileInfo(FileInfoArguments arguments) : arguments_(std::move(arguments)) {
    capability_.set_global_file_id(arguments_.global_file_id);
    capability_.set_global_expiration_timestamp_ms(1);
    link_path_ = arguments_.link_path;
    global_file_id_ = arguments_.global_file_id;
  }
  ~FakeFileInfo() override { ++destroyed(); }

  // One count for the whole process, not reset between tests, so a test has to compare it with the
  // value it read earlier.
  static std::atomic<int>& destroyed() {
    static std::atomic<int> count{0};
    return count;
  }

  void CloseFileInfo() override {
    // Runs first and outside the lock, so a test can block or look around before the close
    // callback is taken.
    if (on_close) on_close();
    std::function<void()> close_callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping the callback out under the lock means a second close does not run it again.
      // Calling it after the lock is released lets it use this record's locking getters, as
      // std::mutex is not recursive.
      close_callback.swap(on_close_callback_);
    }
    if (close_callback) close_callback();
    // Set last: a test that sees true knows the close callback has returned.
    closed = true;
  }
  std::shared_ptr<OpenFileInfo> GetOpenFileInfo() override { return arguments_.open_file_info; }
  // Parsed from the current global id on every call, so it follows SetGlobalFileId: "<uuid>:17"
  // gives 17. Text without a colon is parsed from its start, because npos + 1 is 0. The lock is
  // taken inside GetGlobalFileId and must not be held here.
  file_id_t GetFileId() override {
    const std::string id = GetGlobalFileId();
    return file_id_t(std::stoll(id.substr(id.find(':') + 1)));
  }
  std::string GetGlobalFileId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return global_file_id_;
  }
  // What a reconfiguration with a new file version does to the record's id.
  void SetGlobalFileId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    global_file_id_ = id;
  }
  std::string GetLinkPath() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_path_;
  }
  void ClearLinkPath() override {
    std::lock_guard<std::mutex> lock(mutex_);
    link_path_.clear();
  }
  file_id_t GetParentDirectoryId() override { return arguments_.parent_id; }
  std::string GetFileName() override { return arguments_.file_name; }
  FileHandle* MaybeCreateFileHandleFromOpenState(const std::string&, int32_t, bool,
                                                 std::function<void()>, bool) override {
    // Counts the request and hands out no handle, so callers get null.
    ++served_opens;
    return nullptr;
  }
  void ReconfigureFromOpenResponse(const pbrpc::openResponse&) override { ++reconfigured; }
  void GetFileSizeAndMtime(pbrpc::OSDWriteResponse*, int64_t* mtime,
                           const pbrpc::OSDWriteResponse*) override {
    *mtime = mtime_ns.load();
  }
  void SetMtime(int64_t value) override { mtime_ns = value; }
  pbrpc::FileAccessCapability GetFileAccessCapability() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return capability_;
  }
  void UpdateCredentials(const pbrpc::FileAccessCapability& capability, const pbrpc::FileLayout&,
                         RenewalToken renewal) override {
    std::lock_guard<std::mutex> lock(mutex_);
    capability_ = capability;
    ++updates;
    // The new capability is stored in either case. Only a real token also counts as the end of a
    // renewal, the same bookkeeping that FinishCredentialsRenewal does without new credentials.
    if (renewal != kNoRenewal) {
      ++finished_renewals;
      last_renewal = renewal;
    }
  }
  bool FinishCredentialsRenewal(RenewalToken renewal) override {
    if (renewal != kNoRenewal) {
      ++finished_renewals;
      last_renewal = renewal;
    }
    // True whatever the token, so the record does not turn down the end of a renewal.
    return true;
  }
  void MarkVolumeDeleted() override { volume_deleted = true; }
  void SetPermanentRenewalError(int32_t error) override { permanent_error = error; }
  bool HasPermanentRenewalError() override { return permanent_error.load() != 0; }
  void PushPendingFileSizeUpdate() override {
    ++size_pushes;
    if (on_size_push) on_size_push();
  }
  bool GetNoAtimeFlag() override { return arguments_.no_atime; }
  void GetLastSuccessfulOpenParameters(pbrpc::UserCredentials* credentials,
                                       int64_t* snapshot_version) override {
    // Fixed values that a test can recognise wherever the volume passes them on.
    credentials->set_username("alice");
    *snapshot_version = 7;
  }

  // A file with a deferral window hands its flush to the volume, as the file layer's record does.
  void Flush(bool) override {
    ++flushes;
    // Thrown after the flush is counted and before anything reaches the volume, so a failed flush
    // schedules no work.
    if (fail_flush) throw NorvaneException("storage unreachable");
    // With no deferral window, or after a failed write-back, the flush ends here and the volume is
    // not asked. Otherwise shared_from_this needs the record to be owned by a shared pointer
    // already.
    if (deferral_s.load() > 0 && !writeback_failed.load()) {
      arguments_.volume->MaybeScheduleAsyncFlush(shared_from_this(), AsyncFlushTask());
    }
  }
  // exchange returns the old value, so only the caller that turns the flag from false to true gets
  // true. Later callers get false until AsyncFlush clears it.
  bool RegisterDeferredWritebackInFlight() override { return !writeback_in_flight.exchange(true); }
  int64_t GetSizeForWriteback() override { return size.load(); }
  int32_t GetWritebackDeferralSeconds() override { return deferral_s.load(); }
  // The volume's task of this record's deferred flush, as the file layer's record makes it.
  VolumeHandle::AsyncFlushTask AsyncFlushTask() {
    // The task holds a bare pointer to the record. Flush passes an owning pointer beside it, and
    // the record must stay alive until the task has run.
    return [this](int64_t bytes, int64_t start_ms) { AsyncFlush(bytes, start_ms); };
  }
  void AsyncFlush(int64_t bytes, int64_t start_ms) {
    if (on_async_flush) on_async_flush();
    ++async_flushes;
    // Cleared before the volume is told, so that a new write-back can already be registered here
    // when FinishAsyncFlush runs. The byte count and start time go back exactly as the volume
    // handed them in.
    writeback_in_flight = false;
    arguments_.volume->FinishAsyncFlush(bytes, start_ms);
  }
  int64_t GetLastUseTime() override { return last_use_s.load(); }
  // A failed write-back keeps the record busy for good unless a test resets the flag, since no
  // method here does.
  bool IsWritebackBusy() override { return writeback_in_flight.load() || writeback_failed.load(); }
  void SetOnCloseCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    on_close_callback_ = std::move(callback);
  }
  void ReleaseAllLocks() override {
    // Counted before the throw, so a release that fails still shows that it was attempted.
    ++lock_releases;
    if (fail_lock_release) throw NorvaneException("lock service gone");
  }

  const FileInfoArguments& arguments() const { return arguments_; }

  // Write-back state; set before the record is used from other threads.
  std::atomic<int32_t> deferral_s{0};
  std::atomic<int64_t> size{0};
  std::atomic<bool> writeback_in_flight{false};
  std::atomic<bool> writeback_failed{false};
  std::atomic<int64_t> last_use_s{0};
  std::atomic<bool> fail_lock_release{false};
  std::atomic<bool> fail_flush{false};
  // Runs at the start of every asynchronous flush, on the pool thread.
  std::function<void()> on_async_flush;
  std::atomic<int> flushes{0};
  std::atomic<int> async_flushes{0};
  std::atomic<int> lock_releases{0};

  // A plain std::function without a guard: set it before another thread can close the record.
  std::function<void()> on_close;
  // Runs in every size push, on the pushing thread.
  std::function<void()> on_size_push;
  std::atomic<bool> closed{false};
  std::atomic<int> served_opens{0};
  std::atomic<int> reconfigured{0};
  std::atomic<int> updates{0};
  std::atomic<int> finished_renewals{0};
  // The token of the last renewal the volume ended here.
  std::atomic<RenewalToken> last_renewal{kNoRenewal};
  std::atomic<bool> volume_deleted{false};
  // Zero stands for no error, which is what HasPermanentRenewalError tests.
  std::atomic<int32_t> permanent_error{0};
  std::atomic<int> size_pushes{0};
  std::atomic<int64_t> mtime_ns{0};

 private:
  // Const after construction, so the getters that read only this need no lock.
  const FileInfoArguments arguments_;
  // Guards the four fields below it; the public atomics do without it.
  std::mutex mutex_;
  std::string link_path_;
  std::string global_file_id_;
  pbrpc::FileAccessCapability capability_;
  std::function<void()> on_close_callback_;
};

// Notes each file access and prefetches nothing. The callback is neither kept nor run; an entry
// only says whether one was given.
class FakePrefetchEngine : public FilenamePrefetchEngine {
 public:
  struct Access {
    int64_t directory_id;
    std::string file_name;
    bool prefetched;
    bool has_callback;
  };

  void UpdateConfiguration(const pbrpc::VolumePrefetchConfiguration& configuration) override {
    // An unclosed group is the one expression refused here. The throw comes before the count, so
    // updates tells only of accepted configurations.
    if (configuration.file_name_regex() == "(") throw InvalidPrefetchConfiguration("bad regex");
    ++updates;
  }
  void RecordFileAccess(file_id_t directory_id, const std::string& file_name, bool prefetched,
                        const PrefetchCallback& callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    accesses.push_back({directory_id.get(), file_name, prefetched, callback != nullptr});
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<Access> Accesses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accesses;
  }

  std::atomic<int> updates{0};

 private:
  std::mutex mutex_;
  std::vector<Access> accesses;
};

// Factories that make the stand-ins and remember them.
struct VolumeParts {
  // The factories capture this object by pointer, so it must outlive every volume that may still
  // call them.
  VolumeFactories Factories() {
    VolumeFactories factories;
    factories.make_inode_operations = [this](const InodeOperationsArguments& arguments) {
      // Fails before anything is recorded, so inode_operations and volume_names keep equal lengths
      // and matching indexes.
      if (fail_inode_operations) throw NorvaneException("no operations");
      auto operations = std::make_shared<FakeInodeOperations>(arguments.volume_uuid);
      std::lock_guard<std::mutex> lock(mutex);
      inode_operations.push_back(operations);
      volume_names.push_back(arguments.volume_name);
      return operations;
    };
    factories.make_file_info = [this](FileInfoArguments arguments) -> std::unique_ptr<FileInfo> {
      // Failed attempts count too. With fail_records at 2, the next two calls throw while it goes
      // 2, 1, 0, and the third makes a record, leaving records_made at 3.
      ++records_made;
      if (fail_records.load() > 0) {
        --fail_records;
        throw NorvaneException("record failed");
      }
      return std::make_unique<FakeFileInfo>(std::move(arguments));
    };
    factories.make_prefetch_engine = [this](const pbrpc::VolumePrefetchConfiguration& c) {
      // The same expression that UpdateConfiguration refuses is refused at creation, and no engine
      // is added to the list.
      if (c.file_name_regex() == "(") throw InvalidPrefetchConfiguration("bad regex");
      auto engine = std::make_shared<FakePrefetchEngine>();
      std::lock_guard<std::mutex> lock(mutex);
      engines.push_back(engine);
      return engine;
    };
    return factories;
  }
  std::shared_ptr<FakeInodeOperations> LastOperations() {
    std::lock_guard<std::mutex> lock(mutex);
    // Null if no operations were made, and also if the latest ones have been destroyed; older ones
    // are not searched. The returned pointer keeps the object alive, so a test that checks for its
    // release must drop it first.
    return inode_operations.empty() ? nullptr : inode_operations.back().lock();
  }

  std::mutex mutex;
  // Weak: the volume's own reference is the only one unless a test holds one.
  std::vector<std::weak_ptr<FakeInodeOperations>> inode_operations;
  std::vector<std::string> volume_names;
  // Strong references, unlike the operations above: an engine's records stay readable after the
  // volume has let go of it.
  std::vector<std::shared_ptr<FakePrefetchEngine>> engines;
  std::atomic<int> records_made{0};
  std::atomic<int> fail_records{0};
  std::atomic<bool> fail_inode_operations{false};
};

// One volume of an in-process test cluster on a fake clock, and handles started on it. The
// process-wide timer is a recording one: periodic work runs only when a test runs it.
class VolumeHandleFixture : public ::testing::Test {
 protected:
  static constexpr char kVolumeUuid[] = "0f0e0d0c-0b0a-0908-0706-050403020100";
  static constexpr int64_t kStartMs = 1700000000000;

  void SetUp() override {
    // The clock is switched before the cluster and the handles exist, so nothing built below
    // starts out on real time.
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
    TestClusterOptions options;
    options.hosting = hosting();
    VolumeRecord volume;
    volume.uuid = kVolumeUuid;
    volume.name = "vol";
    volume.tenant_id = "tenant";
    options.volumes = {volume};
    cluster_ = std::make_unique<TestCluster>(options);
    cluster_->Start();
    cluster_client_ = std::make_unique<ClusterClient>(cluster_.get());
    options_.uuid_ = "client-uuid-37";
  }
  void TearDown() override {
    // Handles stop while the cluster still runs, so they can reach its services as they shut down.
    // Then come the client, which was built on a pointer to the cluster, the cluster itself and,
    // last, the clock. The list also holds handles that a test made but did not start.
    for (const auto& handle : handles_) handle->Stop();
    handles_.clear();
    cluster_client_.reset();
    cluster_.reset();
    UseRealClock();
  }

  // Asked during SetUp, so a derived fixture overrides it to choose another hosting before the
  // cluster is built.
  virtual Hosting hosting() const { return Hosting::kInProcess; }

  // A handle owned by a shared pointer, not started; `client` may be null. It takes the client's
  // prefetch ignore list, as the client's own volumes do.
  std::shared_ptr<VolumeHandle> MakeHandle(ClientImplementation* client = nullptr) {
    // The handle gets a pointer to options_ and the factory of cluster_client_, so both must
    // outlast it.
    auto handle = std::make_shared<VolumeHandle>(
        client, "client-uuid-37", cluster_client_->factory(), kVolumeUuid, &options_, "registry:",
        "tenant", client != nullptr ? client->prefetch_ignore_list() : nullptr);
    // Listed before it is started, so TearDown stops the handle even if Start throws.
    handles_.push_back(handle);
    return handle;
  }
  std::shared_ptr<VolumeHandle> StartHandle(ClientImplementation* client = nullptr) {
    std::shared_ptr<VolumeHandle> handle = MakeHandle(client);
    handle->Start("vol", parts_.Factories());
    return handle;
  }
  ServiceNode& metadata_node() { return cluster_->metadata_node(kVolumeUuid); }
  MetadataDouble& metadata() { return cluster_->metadata(kVolumeUuid); }
  static std::string GlobalId(int64_t file_id) {
    return std::string(kVolumeUuid) + ":" + std::to_string(file_id);
  }
  // Opens (or finds) the record of `file_id` without a path, as the low-level open does.
  static std::shared_ptr<FileInfo> Open(VolumeHandle* handle, int64_t file_id,
                                        bool no_atime = false) {
    // The file name comes from the id: file 17 is opened as "f17" under parent 1.
    return handle->GetFileInfoOrCreate(GlobalId(file_id), file_id_t(1), nullptr, false,
                                       "f" + std::to_string(file_id), false, nullptr, false, false,
                                       no_atime);
  }
  static FakeFileInfo* AsFake(const std::shared_ptr<FileInfo>& record) {
    // An unchecked cast, valid only for records made by the factory of parts_.
    return static_cast<FakeFileInfo*>(record.get());
  }

  // Declared first and so destroyed last, after every other member that may still hold buffers.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RecordingTimerExecutor timers_;
  // Takes the address of timers_, so it has to be declared after it and is destroyed before it.
  ScopedDefaultTimer still_wheel_{&timers_};
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<ClusterClient> cluster_client_;
  Options options_;
  VolumeParts parts_;
  // The fixture shares ownership until TearDown, so a handle is not destroyed when a test merely
  // drops its own pointer.
  std::vector<std::shared_ptr<VolumeHandle>> handles_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_VOLUME_VOLUME_TEST_PARTS_H_
