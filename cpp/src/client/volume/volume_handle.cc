#include "client/volume/volume_handle.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/io/delete_file_limiter.h"
#include "client/io/osd_client_factory.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/options.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/tasks/hand_off.h"
#include "client/tasks/handed_over.h"
#include "client/tasks/task_group.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/system_probes.h"
#include "client/volume/client_implementation.h"
#include "client/volume/volume_helpers.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.client.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace norvane {
namespace {

GlobalConstant<int> periodicVolumeTasksIntervalS(
    "periodic_volume_tasks_interval_s", 60, "Interval in seconds to execute periodic volume tasks",
    1, kConstantLongestTimerS);
GlobalConstant<bool> disableFilePreOpen("disable_file_pre_open", false,
                                        "Disable file pre open feature.");
GlobalConstant<int> forceStagedFiles(
    "force_staged_files", -1,
    "Staged files are files that are kept exceeding their natural lifetime dictated by the "
    "existence of FileHandles. -1 = staged files are coupled to deferred writeback,  0 = disable "
    "staged files always,  1 = enable staged files always",
    -1, 1);

GlobalConstant<int> lazyCloseGcIntervalMs(
    "lazy_close_gc_interval_ms", 10000,
    "Interval in millis the garbage collector checks for unused lazily closed files", 1,
    kConstantLongestTimerMs);
GlobalConstant<int> unusedFileCloseTimeoutS(
    "unused_file_close_timeout_s", 30,
    "The timespan in seconds after that an unsued lazily closed or prefetched file is closed", 0,
    kConstantDayS);
GlobalConstant<int> threadsAsyncFlush("threads.async_flush", 16,
                                      "Number of threads for the async_flush executor", 1,
                                      kConstantMostThreads);
GlobalConstant<int> asyncFlushFileLimit("async_flush_file_limit", 500,
                                        "Number of files that can be flushed asynchronously", 1,
                                        kConstantLargestInt);
GlobalConstant<int> asyncFlushBytesLimit("async_flush_bytes_limit", 1073741824,
                                         "Limit asynchronous flush to this number of bytes", 1,
                                         kConstantLargestInt);

GaugeMetric fileDeferredWritebackFilesInFlight(
    "/file/deferred_writeback/files_in_flight",
    "Current number of files being written back asynchronously", NotesAbove(kLogDebug, 0));
GaugeMetric fileDeferredWritebackBytesInFlight(
    "/file/deferred_writeback/bytes_in_flight",
    "Current number of bytes (approx) being written back asynchronously");
LatencyHistogramMetric fileDeferredWritebackBacklog(
    "/file/deferred_writeback/backlog",
    "Histogram of current backlog at time when deferred writeback was scheduled");
CounterMetric fileDeferredWritebackBlockedWaitingForWritesInFlight(
    "/file/deferred_writeback/blocked_waiting_for_writes_in_flight",
    "Number of times an application was blocked during close waiting for writes in flight",
    NotesAbove(kLogInfo, 0));
GaugeMetric fileDeferredWritebackCurrentBlockedWaitingForWritesInFlight(
    "/file/deferred_writeback/current_blocked_waiting_for_writes_in_flight",
    "Number of IO calls that are currently blocked during close waiting for writes in flight",
    NotesAbove(kLogInfo, 0));

CounterMetric fileReopenInvalidSignature(
    "/file/reopen_invalid_signature",
    "Number of times the client attempted to reopened a file due to an invalid capability "
    "signature.",
    NotesAbove(kLogWarning, 0));
CounterMetric fileReopenInvalidSignatureFailures(
    "/file/reopen_invalid_signature_failures",
    "Number of times the client failed to reopen a file due to an invalid capability signature.",
    NotesAbove(kLogWarning, 0));
CounterMetric fileOftConcurrentRenamePathMapCollision(
    "/file/oft/concurrent_rename_path_map_collision",
    "Number of times a concurrent rename caused an open to be retried as the fileid changed "
    "between metadata request and opening of file.",
    NotesAbove(kLogInfo, 0));
GaugeMetric fileOftCurrentBlockedWaitingForClose(
    "/file/oft/current_blocked_waiting_for_close",
    "Number of IO calls that are currently blocked waiting for a file to be closed",
    NotesAbove(kLogInfo, 0));
CounterMetric fileOftBlockedWaitingForClose(
    "/file/oft/blocked_waiting_for_close",
    "Number of IO calls that were blocked waiting for a file to be closed",
    NotesAbove(kLogDebug, 0));

// SYSTEM_V_FCNTL_H_O_TRUNC.
constexpr int32_t kOpenTruncate = 512;
// The service types that run a file-name prefetcher: CLIENT, NFS_PROXY, S3_PROXY.
constexpr int32_t kPrefetchServiceTypes[] = {20, 22, 24};

// The collector's interval from the configuration, kept where the timer service accepts it (a
// day or more would be fatal there).
int64_t LazyCloseGcIntervalMs() {
  return std::clamp<int64_t>(lazyCloseGcIntervalMs.Get(), 1, (kSecondsInDay - 1) * 1000);
}

// The periodic tasks' interval from the configuration, kept between a second and a day (a day or
// more would be fatal at the timer service; zero or less would spin).
int64_t PeriodicVolumeTasksIntervalMs() {
  return std::clamp<int64_t>(periodicVolumeTasksIntervalS.Get(), 1, kSecondsInDay - 1) *
         kSecondsInMilliseconds;
}

// The process-wide pool of the asynchronous flushes of all volumes, made by the first handle and
// kept until the process ends (flushes of the last volumes may still run at exit) or
// ShutdownDeferredWritebackPool() ends it.
ProcessWidePool& DeferredWritebackPools() {
  static ProcessWidePool* const pool = new ProcessWidePool([] {
    int threads = threadsAsyncFlush.Get();
    if (threads < 1) {
      LOG(ERROR) << "threads.async_flush is " << threads << ", using 1 thread";
      threads = 1;
    }
    // No task time-out: a write-back takes as long as the storage needs.
    return std::make_unique<ThreadPoolExecutor>("deferred_writeback", threads, 0);
  });
  return *pool;
}

Executor* DeferredWritebackPool() { return DeferredWritebackPools().Get(); }

int64_t LockStripes() {
  return std::min<int64_t>(int64_t{20} * GetNumberOfCpus(), 1024);
}

file_id_t FileIdOf(const std::string& global_file_id) {
  return file_id_t(static_cast<int64_t>(ExtractFileIdFromGlobalFileId(global_file_id)));
}

std::string ShortText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, true);
}

// The "record_close" pool, which closes the records whose last reference a request let go of;
// made on first use, never destroyed (a close may still end while statics go away). A pool of its
// own: a record's close waits for the closes of its I/O objects on the "file_close" pool, which
// never waits for a record.
constexpr int kRecordCloseThreads = 8;
ProcessWidePool& RecordClosePools() {
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("record_close", kRecordCloseThreads, -1); });
  return *pools;
}

// The closes handed off to the "record_close" pool with no requester, by the devices of their
// files: the closes of one device's files take at most half the pool, so that a device that holds
// its answers (whose files' closes wait for their write-backs) delays only the closes of its own
// files.
HandOff* RecordCloses() {
  static HandOff* const closes =
      NewKeyedHandOff([] { return static_cast<Executor*>(RecordClosePools().Get()); },
                      kRecordCloseThreads / 2, "the closes of open files' records");
  return closes;
}

// Closes a record whose last reference went: in the table of `volume`, or alone when the volume
// is gone; then destroys it.
void CloseRecord(const std::shared_ptr<VolumeHandle>& volume, FileInfo* file_info) {
  if (volume == nullptr) {
    try {
      file_info->CloseFileInfo();
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Closing " << file_info->GetGlobalFileId() << " failed: " << e.what();
    }
    delete file_info;
    return;
  }
  volume->CloseFile(file_info);
}

// A record's close handed to the "record_close" pool. The volume (found again through `volume`)
// counted the close in `closes`, which keeps it until the close has ended.
struct PendingRecordClose {
  std::weak_ptr<VolumeHandle> volume;
  ReferenceCount* closes = nullptr;
  FileInfo* file_info = nullptr;
};

// Owns a record for the open-file table: closes it in the table of its volume when the last
// reference goes, or only closes it when the volume is gone.
struct FileInfoDeleter {
  std::weak_ptr<VolumeHandle> volume;

  void operator()(FileInfo* file_info) const {
    // The close waits for the cluster (the record's size report, its locks, the deletion of an
    // unlinked file's data): whoever drops the last reference holds no mutex then, whether or
    // not this close finds anything to wait for.
    CheckNoMutexHeldAtClose("FileInfo::CloseFileInfo");
    std::shared_ptr<VolumeHandle> handle = volume.lock();
    // Without its volume (the volume is being destroyed, or the record outlived it) the record
    // closes here: what it points to of the volume lasts only as long as this thread's call.
    if (!ServesRequest() || handle == nullptr) {
      CloseRecord(handle, file_info);
      return;
    }
    // A request that lets go of a record's last reference (a REMOVE of a file the host kept
    // open, a CLOSE) does not wait for its close, which must outlast every close of the record's
    // I/O objects in flight (a write-back that waits on a storage device for longer than the
    // request may) and ends no earlier than they do: the close runs as background work, behind
    // no close of another device's file. The record stays in the volume's table meanwhile (an
    // open of the file waits for the close until the open's own deadline), and the volume's
    // stop waits for the close. The close is counted and queued before this thread lets go of
    // the volume: when its reference was the volume's last, the volume's destructor, which waits
    // for the count, runs here and finds the close queued.
    ReferenceCount* closes = handle->record_closes_in_flight();
    closes->Increase();
    RecordCloses()->Queue(
        "FileInfo::CloseFileInfo", file_info->GetDeviceIds(),
        [held = HandedOver<PendingRecordClose>({volume, closes, file_info})] {
          PendingRecordClose pending = held.Take();
          std::shared_ptr<VolumeHandle> owner = pending.volume.lock();
          CloseRecord(owner, pending.file_info);
          // The count goes before the volume's reference: that may be the volume's last, whose
          // destructor waits for the count.
          pending.closes->Decrease();
          owner.reset();
        });
    handle.reset();
  }
};

}  // namespace

void ShutdownDeferredWritebackPool() { DeferredWritebackPools().Shutdown(); }

void ShutdownRecordClosePool() { RecordClosePools().Shutdown(); }

VolumeHandle::VolumeHandle(ClientImplementation* client, const std::string& client_uuid,
                           rpc::RpcChannelFactory* factory, const std::string& volume_uuid,
                           Options* options, const std::string& registry_target,
                           std::string tenant_id, PrefetchIgnoreList* prefetch_ignore_list)
    : client_(client),
      factory_(factory),
      client_uuid_(client_uuid),
      volume_uuid_(volume_uuid),
      tenant_id_(std::move(tenant_id)),
      options_(options),
      open_files_by_id_(LockStripes()),
      open_files_by_path_(LockStripes()),
      delete_limiter_(std::make_unique<DeleteFileLimiter>()),
      prefetch_ignore_list_(prefetch_ignore_list),
      async_flush_tasks_(std::make_unique<TaskGroup>(
          DeferredWritebackPool(), nullptr,
          TaskGroup::ForBackground{"the deferred write-back of a closed file"})) {
  const std::string target = "volume:" + volume_uuid_;
  mrc_service_ = std::make_unique<pbrpc::MRCService>(factory_->CreateChannel({target}).release());
  posix_file_service_ =
      std::make_unique<pbrpc::PosixFileService>(factory_->CreateChannel({target}).release());
  mrc_management_ =
      std::make_unique<mrc::MrcManagement>(factory_->CreateChannel({target}).release());
  volume_registry_ =
      std::make_unique<dir::VolumeRegistry>(factory_->CreateChannel({registry_target}).release());
  osd_client_factory_ = std::make_unique<OsdClientFactory>(factory_);
}

VolumeHandle::~VolumeHandle() {
  // A record's close on the "record_close" pool that found the volume going uses it until then.
  record_closes_in_flight_.WaitForNoReferences();
  const int64_t open = open_files_by_id_.size();
  if (open > 0) {
    LOG(ERROR) << "Volume::~Volume(): The volume object will be deleted while there are " << open
               << " open FileHandles left.";
  }
  // Records only the set kept alive close here, without the table (the handle is going).
  std::unordered_set<std::shared_ptr<FileInfo>, SharedPtrHash> staged;
  {
    MutexLock lock(&lazily_closed_files_mutex_);
    staged.swap(lazily_closed_files_);
  }
  staged.clear();
  CancelTimers();
  // The group must be idle when it goes: a flush still running uses this handle.
  async_flush_tasks_->Join();
  renewals_in_flight_.WaitForNoReferences();
  configuration_refreshes_in_flight_.WaitForNoReferences();
}

void VolumeHandle::Start(const std::string& volume_name, VolumeFactories factories) {
  // Also without operations (no factory), a second start would arm a second timer.
  CHECK(!inode_operations_ && !started_) << "Volume already started " << volume_uuid_;
  started_ = true;
  factories_ = std::move(factories);
  if (factories_.make_inode_operations) {
    InodeOperationsArguments arguments;
    arguments.volume = this;
    arguments.posix_file_service = posix_file_service_.get();
    arguments.volume_registry = volume_registry_.get();
    arguments.channel_factory = factory_;
    arguments.volume_name = volume_name;
    arguments.volume_uuid = volume_uuid_;
    arguments.options = options_;
    arguments.tenant_id = tenant_id_;
    arguments.prefetch_ignore_list = prefetch_ignore_list_;
    inode_operations_ = factories_.make_inode_operations(arguments);
  }

  periodic_task_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::ExecutePeriodicRenews", [this] { ExecutePeriodicRenews(); },
      /*non_blocking=*/true);
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      periodic_task_timer_, PeriodicVolumeTasksIntervalMs());
  lazy_close_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::GarbageCollectLazilyClosedFiles", [this] { GarbageCollectLazilyClosedFiles(); },
      /*non_blocking=*/false);
  GetDefaultTimer()->Schedule(lazy_close_timer_, LazyCloseGcIntervalMs());

  UpdateEffectiveVolumeConfiguration();
  configuration_refreshes_in_flight_.WaitForNoReferences();
}

void VolumeHandle::WaitForRequestsInFlight() {
  renewals_in_flight_.WaitForNoReferences();
  configuration_refreshes_in_flight_.WaitForNoReferences();
}

void VolumeHandle::CancelTimers() {
  if (periodic_task_timer_ != nullptr) periodic_task_timer_->Cancel();
  if (lazy_close_timer_ != nullptr) lazy_close_timer_->Cancel();
}

void VolumeHandle::RearmTimers() {
  if (volume_deleted_.load()) return;
  if (periodic_task_timer_ != nullptr) {
    GetDefaultTimer()->ScheduleWithDefaultJitter(
        periodic_task_timer_, PeriodicVolumeTasksIntervalMs());
  }
  if (lazy_close_timer_ != nullptr) {
    GetDefaultTimer()->ScheduleWithDefaultJitter(lazy_close_timer_, LazyCloseGcIntervalMs());
  }
}

void VolumeHandle::CancelTimerAndWaitForRequests() {
  CancelTimers();
  WaitForRequestsInFlight();
}

std::vector<std::shared_ptr<FileInfo>> VolumeHandle::TakeOpenFiles() {
  std::vector<std::shared_ptr<FileInfo>> files;
  MutexLock lock(&open_files_mutex_);
  files.reserve(open_files_.size());
  for (auto it = open_files_.begin(); it != open_files_.end();) {
    std::shared_ptr<FileInfo> file = it->lock();
    if (file == nullptr) {
      it = open_files_.erase(it);
      continue;
    }
    ++it;
    files.push_back(std::move(file));
  }
  return files;
}

std::string VolumeHandle::ForEachOpenFile(
    const std::function<void(std::shared_ptr<FileInfo>)>& add) {
  std::string ids;
  for (std::shared_ptr<FileInfo>& file : TakeOpenFiles()) {
    if (!ids.empty()) ids += ' ';
    ids += std::to_string(file->GetFileId().get());
    add(std::move(file));
  }
  return ids;
}

void VolumeHandle::Stop() {
  LOG(INFO) << "Closing volume " << volume_uuid_;
  {
    // Records that only the set kept alive close here, after the set's mutex: their close waits
    // for their files' requests.
    std::unordered_set<std::shared_ptr<FileInfo>, SharedPtrHash> closing;
    {
      MutexLock lock(&lazily_closed_files_mutex_);
      closing.swap(lazily_closed_files_);
    }
  }
  async_flush_tasks_->Join();

  TaskGroupWithException flushes(GetDefaultExecutor(), nullptr);
  const std::string open_ids = ForEachOpenFile([&flushes](std::shared_ptr<FileInfo> file) {
    flushes.Add(
        "FlushOnStopFileInfo", [file = std::move(file)] { file->Flush(true); }, 0);
  });

  CancelTimerAndWaitForRequests();
  try {
    flushes.JoinAndRethrow();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Error closing file " << e.what();
  }
  // Files whose write-back is deferred handed their flush to the asynchronous flushes: wait for
  // those too, or the last writes could be lost when the client goes.
  async_flush_tasks_->Join();
  // The closes of records let go of meanwhile (by the flushes, the lazily closed set) or before,
  // on the "record_close" pool: their calls end by the client's stop deadline.
  record_closes_in_flight_.WaitForNoReferences();
  if (!open_ids.empty()) {
    LOG(ERROR) << "Closing volume " << volume_uuid_ << " with open files: " << open_ids;
  }
}

void VolumeHandle::TryReleaseAllLocks() {
  TaskGroupWithException releases(GetDefaultExecutor(), nullptr);
  const std::string open_ids = ForEachOpenFile([&releases](std::shared_ptr<FileInfo> file) {
    releases.Add(
        "TryReleaseLocks",
        [file = std::move(file)] {
          try {
            file->ReleaseAllLocks();
          } catch (const NorvaneException& e) {
            LOG(DEBUG) << "Releasing the locks of " << file->GetGlobalFileId()
                       << " failed: " << e.what();
          }
        },
        0);
  });
  try {
    releases.JoinAndRethrow();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Error trying to release locks " << e.what();
  }
  if (!open_ids.empty()) {
    LOG(INFO) << "Released all locks for volume " << volume_uuid_
              << " with open files: " << open_ids;
  }
}

void VolumeHandle::AddSettleTasks(TaskGroupWithException* group) {
  ForEachOpenFile([group](std::shared_ptr<FileInfo> file) {
    group->Add(
        "SettleFileInfo",
        [file = std::move(file)] {
          // The data goes first: whoever takes a range next must find it at the devices.
          try {
            file->Flush(true);
          } catch (const NorvaneException& e) {
            LOG(WARNING) << "Writing back " << file->GetGlobalFileId()
                         << " before the gateway lets it go failed: " << e.what();
          }
          try {
            file->ReleaseAllLocks();
          } catch (const NorvaneException& e) {
            LOG(WARNING) << "Releasing the locks of " << file->GetGlobalFileId()
                         << " before the gateway lets it go failed: " << e.what();
          }
        },
        0);
  });
}

bool VolumeHandle::IsUnusedUnmutexed() {
  if (open_files_by_id_.size() > 0 || !open_files_.empty()) return false;
  if (inode_operations_ != nullptr &&
      (inode_operations_.use_count() > 1 || inode_operations_->HasOperationsInFlight())) {
    return false;
  }
  return !renewals_in_flight_.HasReferences() &&
         !configuration_refreshes_in_flight_.HasReferences();
}

bool VolumeHandle::TryCloseIfUnused() {
  {
    MutexLock lock(&open_files_mutex_);
    if (!IsUnusedUnmutexed()) return false;
  }
  // Cancelling waits for a periodic run in progress, and that run takes the open-files mutex:
  // cancel without holding it, then look again.
  CancelTimerAndWaitForRequests();
  MutexLock lock(&open_files_mutex_);
  if (IsUnusedUnmutexed()) return true;
  // Used again meanwhile: the volume keeps working.
  RearmTimers();
  return false;
}

std::shared_ptr<InodeOperations> VolumeHandle::GetInodeOperations() {
  last_access_time_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs());
  return inode_operations_;
}

int64_t VolumeHandle::Touch() {
  return last_access_time_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs());
}

void VolumeHandle::InvalidateCachedMetadata(const std::string& global_file_id) {
  CHECK(inode_operations_ != nullptr) << "Volume not started " << volume_uuid_;
  inode_operations_->InvalidateCachedEntry(FileIdOf(global_file_id));
}

void VolumeHandle::SetAttrOnFile(file_id_t file_id) {
  CHECK(inode_operations_ != nullptr) << "Volume not started " << volume_uuid_;
  pbrpc::Stat stat;
  int attribute_validity = 0;
  inode_operations_->SetAttr(0, file_id, stat, 0, true, &attribute_validity);
}

// ---- The open-file table.

void VolumeHandle::WaitForClose(std::unique_ptr<MutexLock> close_lock) {
  fileOftBlockedWaitingForClose.Increment();
  fileOftCurrentBlockedWaitingForClose.IncrementBy(1);
  // The close may wait for a write-back at a storage device: a request waits for it until its
  // deadline, and the request sent again finds the file closed or still closing.
  const bool notified = WaitUntilRequestDeadline(&close_condition_, close_lock.get());
  fileOftCurrentBlockedWaitingForClose.DecrementBy(1);
  close_lock.reset();
  if (!notified) ThrowRequestDeadlineExceeded("the close of a file of volume " + volume_uuid_);
}

std::shared_ptr<FileInfo> VolumeHandle::CreateFileInfo(const std::weak_ptr<VolumeHandle>& self,
                                                       const std::string& global_file_id,
                                                       file_id_t parent_id, const std::string* path,
                                                       const std::string& file_name,
                                                       bool file_was_created,
                                                       bool no_encryption_keys, bool no_atime) {
  CHECK(factories_.make_file_info) << "Volume " << volume_uuid_ << " has no file record factory";
  FileInfoArguments arguments;
  // Without the table (left out by the options) nothing would ever drop what is registered.
  if (!options_->no_open_file_table_) {
    arguments.open_file_info = OpenFileTableStatusPage::GetInstance()->RegisterOpenFile(
        global_file_id, parent_id.get(), path, file_was_created);
  }
  arguments.volume = this;
  arguments.mrc_service = mrc_service_.get();
  arguments.osd_client_factory = osd_client_factory_.get();
  arguments.delete_limiter = delete_limiter_.get();
  arguments.global_file_id = global_file_id;
  arguments.file_name = file_name;
  arguments.parent_id = parent_id;
  arguments.client_uuid = client_uuid_;
  arguments.link_path = path != nullptr ? *path : std::string(kLowLevelFile);
  // Records may outlive the handle (file handles of the host keep them): their callbacks reach
  // the handle only while it exists.
  arguments.renew_credentials = [self](const pbrpc::FileAccessCapability& capability,
                                       RenewalToken renewal) {
    if (std::shared_ptr<VolumeHandle> handle = self.lock()) {
      handle->RenewFileCredentials(capability, renewal);
    }
  };
  arguments.write_response_callback = [self, link_path = arguments.link_path](
                                          file_id_t file_id,
                                          const pbrpc::OSDWriteResponse& response, int64_t value) {
    if (std::shared_ptr<VolumeHandle> handle = self.lock()) {
      handle->UpdateStatFromOSDWriteResponse(file_id, link_path, response, value);
    }
  };
  arguments.no_encryption_keys = no_encryption_keys;
  arguments.no_atime = no_atime;
  std::shared_ptr<OpenFileInfo> open_file_info = arguments.open_file_info;
  std::unique_ptr<FileInfo> record;
  try {
    record = factories_.make_file_info(std::move(arguments));
  } catch (...) {
    // The page entry of an open that never happened.
    if (open_file_info != nullptr) open_file_info->Close();
    throw;
  }
  CHECK(record != nullptr) << "The file record factory made no record";
  return std::shared_ptr<FileInfo>(record.release(), FileInfoDeleter{self});
}

void VolumeHandle::RemoveFailedEntry(file_id_t file_id, const std::string* path) {
  if (path != nullptr) {
    open_files_by_path_.UpdateAndMaybeErase(
        *path, [file_id](file_id_t* value) { return *value == file_id; });
  }
  open_files_by_id_.UpdateAndMaybeErase(
      file_id, [](std::weak_ptr<FileInfo>* value) { return value->expired(); });
  MutexLock lock(&close_mutex_);
  close_condition_.NotifyAll();
}

std::shared_ptr<FileInfo> VolumeHandle::GetFileInfoOrCreate(
    const std::string& global_file_id, file_id_t parent_id, const std::string* path, bool pre_open,
    const std::string& file_name, bool file_was_created, const PrefetchCallback& prefetch_callback,
    bool deferred_writeback, bool no_encryption_keys, bool no_atime) {
  const file_id_t file_id = FileIdOf(global_file_id);
  const std::weak_ptr<VolumeHandle> self = shared_from_this();

  std::shared_ptr<FileInfo> result;
  bool created = false;
  for (;;) {
    created = false;
    std::unique_ptr<MutexLock> close_lock;
    std::exception_ptr failure;
    auto record_callback = [&](std::weak_ptr<FileInfo>* value, bool inserted) {
      result = value->lock();
      if (result != nullptr) return;
      if (!inserted) {
        close_lock = std::make_unique<MutexLock>(&close_mutex_);
        return;
      }
      try {
        result = CreateFileInfo(self, global_file_id, parent_id, path, file_name, file_was_created,
                                no_encryption_keys, no_atime);
        *value = result;
        created = true;
      } catch (...) {
        failure = std::current_exception();
      }
    };
    if (path == nullptr) {
      open_files_by_id_.CreateAndOrUpdate(file_id, record_callback);
    } else {
      open_files_by_path_.CreateAndOrUpdate(
          *path,
          [&](file_id_t* mapped, bool inserted) {
            if (!inserted) {
              LOG(INFO) << "File path collision of path " << *path << " overwriting file id "
                        << mapped->get() << " with file id " << file_id.get()
                        << ". This usually happens with highly concurrent "
                        << "Open/Rename/Delete workloads that work on same "
                        << "files.";
              fileOftConcurrentRenamePathMapCollision.Increment();
              *mapped = file_id;
            }
            open_files_by_id_.CreateAndOrUpdate(file_id, record_callback);
          },
          file_id);
    }
    if (failure) {
      RemoveFailedEntry(file_id, path);
      std::rethrow_exception(failure);
    }
    if (close_lock != nullptr) {
      WaitForClose(std::move(close_lock));
      continue;
    }
    if (result != nullptr) break;
  }

  if (created) {
    MutexLock lock(&open_files_mutex_);
    open_files_.push_back(result);
  }

  const int force_staged = forceStagedFiles.Get();
  const bool staged = (deferred_writeback && force_staged == -1) || pre_open || force_staged == 1;
  if (staged && created) {
    MutexLock lock(&lazily_closed_files_mutex_);
    lazily_closed_files_.insert(result);
  } else if (!staged) {
    // The caller still holds `result`: leaving the set does not close the record.
    MutexLock lock(&lazily_closed_files_mutex_);
    lazily_closed_files_.erase(result);
  }

  std::shared_ptr<FilenamePrefetchEngine> engine = GetPrefetchEngine();
  if (engine != nullptr && !file_was_created && !pre_open) {
    // The parent comes with the metadata service's answer; without one the open cannot be
    // placed in a directory's sequence.
    if (parent_id == file_id_t(0)) {
      LOG(DEBUG) << "Open of " << global_file_id << " without parent directory not reported "
                 << "to the file-name prefetcher";
    } else {
      engine->RecordFileAccess(parent_id, file_name, false, prefetch_callback);
    }
  }
  return result;
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(file_id_t file_id, bool wait_for_close) {
  for (;;) {
    std::shared_ptr<FileInfo> result;
    std::unique_ptr<MutexLock> close_lock;
    open_files_by_id_.UpdateAndMaybeErase(file_id, [&](std::weak_ptr<FileInfo>* value) {
      result = value->lock();
      if (result == nullptr && wait_for_close) {
        close_lock = std::make_unique<MutexLock>(&close_mutex_);
      }
      return false;
    });
    if (close_lock == nullptr) return result;
    WaitForClose(std::move(close_lock));
  }
}

FileHandle* VolumeHandle::TryOpenFromOpenFileInfo(file_id_t file_id, const std::string& user_name,
                                                  int32_t flags, bool pre_open, bool* found,
                                                  const PrefetchCallback& prefetch_callback,
                                                  bool no_atime) {
  if ((flags & kOpenTruncate) != 0) {
    if (found != nullptr) *found = false;
    return nullptr;
  }
  std::shared_ptr<FileInfo> record = MaybeGetFileInfo(file_id, true);
  if (record == nullptr) {
    if (found != nullptr) *found = false;
    return nullptr;
  }
  if (found != nullptr) *found = true;
  FileHandle* handle =
      record->MaybeCreateFileHandleFromOpenState(user_name, flags, pre_open, nullptr, no_atime);
  std::shared_ptr<FilenamePrefetchEngine> engine = GetPrefetchEngine();
  if (handle != nullptr && engine != nullptr) {
    // A pre-open that finds the file open already has nothing more to do: it ends here.
    engine->RecordFileAccess(record->GetParentDirectoryId(), record->GetFileName(), pre_open,
                             pre_open ? PrefetchCallback() : prefetch_callback);
  }
  return handle;
}

bool VolumeHandle::MergeLastWriteIntoStat(file_id_t file_id,
                                          const pbrpc::OSDWriteResponse* metadata_size,
                                          pbrpc::OSDWriteResponse* response, int64_t* mtime) {
  std::shared_ptr<FileInfo> record = MaybeGetFileInfo(file_id, true);
  if (record == nullptr) return false;
  record->GetFileSizeAndMtime(response, mtime, metadata_size);
  return true;
}

void VolumeHandle::SetMtimeOnOpenFile(file_id_t file_id, int64_t mtime_ns) {
  std::shared_ptr<FileInfo> record = MaybeGetFileInfo(file_id, false);
  if (record != nullptr) record->SetMtime(mtime_ns);
}

void VolumeHandle::NotifyUnlink(const std::string& path) {
  if (!path.empty()) {
    std::shared_ptr<FileInfo> record;
    const bool present = open_files_by_path_.UpdateAndMaybeErase(path, [&](file_id_t* value) {
      record = MaybeGetFileInfo(*value, false);
      if (record != nullptr) record->ClearLinkPath();
      return true;
    });
    if (!present) return;
  }
  if (!options_->no_open_file_table_) {
    OpenFileTableStatusPage::GetInstance()->RecordDelete(volume_uuid_);
  }
}

void VolumeHandle::AddSnapshot(const std::string& old_global_file_id,
                               const std::string& new_global_file_id, const std::string& link_path,
                               const pbrpc::Stat& stat,
                               const std::shared_ptr<FileInfo>& file_info) {
  const file_id_t new_id = FileIdOf(new_global_file_id);
  const file_id_t old_id = FileIdOf(old_global_file_id);
  bool taken = false;
  open_files_by_id_.CreateAndOrUpdate(new_id, [&](std::weak_ptr<FileInfo>* value, bool created) {
    if (created) {
      *value = file_info;
    } else {
      taken = true;
    }
  });
  if (taken) {
    // The id came from the metadata service; the record that holds it keeps it.
    LOG(ERROR) << "A new version " << new_global_file_id << " of file " << old_global_file_id
               << " has the id of another open file";
    throw PosixErrorException("new file version " + new_global_file_id + " is open already", EIO);
  }
  open_files_by_id_.Erase(old_id, nullptr);
  if (!link_path.empty() && link_path != kLowLevelFile) {
    open_files_by_path_.UpdateAndMaybeErase(link_path, [new_id](file_id_t* value) {
      *value = new_id;
      return false;
    });
  }
  if (inode_operations_ != nullptr) inode_operations_->AbsorbNewSnapshot(old_id, stat);
}

void VolumeHandle::CloseFile(FileInfo* file_info) {
  std::unique_ptr<FileInfo> owned(file_info);
  last_access_time_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs());
  try {
    file_info->CloseFileInfo();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Closing " << file_info->GetGlobalFileId() << " failed: " << e.what();
  }
  std::shared_ptr<OpenFileInfo> open_file_info = file_info->GetOpenFileInfo();
  if (open_file_info != nullptr) open_file_info->Close();

  const file_id_t file_id = file_info->GetFileId();
  if (inode_operations_ != nullptr) inode_operations_->UnpinCachedEntry(file_id);
  bool removed = false;
  const std::string link_path = file_info->GetLinkPath();
  if (!link_path.empty()) {
    open_files_by_path_.UpdateAndMaybeErase(link_path, [&](file_id_t* value) {
      if (*value == file_id) {
        removed = open_files_by_id_.Erase(file_id, nullptr);
        return true;
      }
      LOG(INFO) << link_path << " mapped to " << value->get() << " but file " << file_id.get()
                << " was removed. file " << file_info->GetGlobalFileId();
      return false;
    });
  }
  if (!removed) removed = open_files_by_id_.Erase(file_id, nullptr);
  if (removed) {
    MutexLock lock(&close_mutex_);
    close_condition_.NotifyAll();
  }
}

void VolumeHandle::UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& path,
                                                  const pbrpc::OSDWriteResponse& response,
                                                  int64_t value) {
  if (inode_operations_ != nullptr) {
    inode_operations_->UpdateStatFromOSDWriteResponse(file_id, path, response, value);
  }
}

void VolumeHandle::RecordPreOpenDone(file_id_t parent_id, const std::string& file_name) {
  std::shared_ptr<FilenamePrefetchEngine> engine = GetPrefetchEngine();
  if (engine != nullptr) engine->RecordFileAccess(parent_id, file_name, true, nullptr);
}

std::shared_ptr<FilenamePrefetchEngine> VolumeHandle::GetPrefetchEngine() {
  MutexLock lock(&prefetch_engine_mutex_);
  return prefetch_engine_;
}

void VolumeHandle::SetPrefetchEngine(std::shared_ptr<FilenamePrefetchEngine> engine) {
  std::shared_ptr<FilenamePrefetchEngine> previous;
  MutexLock lock(&prefetch_engine_mutex_);
  previous.swap(prefetch_engine_);
  prefetch_engine_ = std::move(engine);
  lock.unlock();
}

bool VolumeHandle::HasPrefetchEngine() {
  return GetPrefetchEngine() != nullptr;
}

size_t VolumeHandle::open_files_list_size() {
  MutexLock lock(&open_files_mutex_);
  return open_files_.size();
}

size_t VolumeHandle::lazily_closed_file_count() {
  MutexLock lock(&lazily_closed_files_mutex_);
  return lazily_closed_files_.size();
}

// ---- Asynchronous flush, lazy close and deferred deletion.

bool VolumeHandle::MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file, AsyncFlushTask flush) {
  // Asked before the mutex: the size comes from the file's I/O object, which the record looks
  // up (and may wait for) and lets go of again.
  const int64_t bytes = file->GetSizeForWriteback();
  MutexLock lock(&async_flush_mutex_);
  if (!file->RegisterDeferredWritebackInFlight()) return false;
  const int64_t window_ms = int64_t{file->GetWritebackDeferralSeconds()} * kSecondsInMilliseconds;
  for (;;) {
    const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
    const int64_t age_ms =
        async_flush_start_times_ms_.empty() ? 0 : now_ms - *async_flush_start_times_ms_.begin();
    // The new flush's own bytes are not tested: one admitted flush may exceed the limit.
    // A limit below 1 would hold back every flush for good, and the flushing threads with it:
    // it lets one flush run at a time.
    const int64_t file_limit = std::max(asyncFlushFileLimit.Get(), 1);
    const int64_t bytes_limit = std::max(asyncFlushBytesLimit.Get(), 1);
    if (window_ms >= age_ms && files_in_async_flush_ < file_limit &&
        bytes_in_async_flush_ < bytes_limit) {
      break;
    }
    // The count goes up before the gauge: whoever sees a waiter in the gauge also sees it counted.
    fileDeferredWritebackBlockedWaitingForWritesInFlight.Increment();
    fileDeferredWritebackCurrentBlockedWaitingForWritesInFlight.IncrementBy(1);
    async_flush_condition_.Wait(&lock);
    fileDeferredWritebackCurrentBlockedWaitingForWritesInFlight.DecrementBy(1);
  }
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  ++files_in_async_flush_;
  bytes_in_async_flush_ += bytes;
  async_flush_start_times_ms_.insert(start_ms);
  const int64_t backlog_ms =
      GetClock()->GetSteadyCoarseTimeMs() - *async_flush_start_times_ms_.begin();
  fileDeferredWritebackBacklog.Add(backlog_ms * 1000000, 1);
  fileDeferredWritebackFilesInFlight.IncrementBy(1);
  fileDeferredWritebackBytesInFlight.IncrementBy(bytes);
  // The last references of the record and of its I/O object (which the flush holds) may go
  // with the task and close them: on the task's thread, never with a copy of the task that the
  // caller or the task group let go of, here under the mutex.
  struct AsyncFlushWork {
    std::shared_ptr<FileInfo> file;
    AsyncFlushTask flush;
  };
  AddHandedOver(
      async_flush_tasks_.get(), "FileInfo::AsyncFlush",
      AsyncFlushWork{std::move(file), std::move(flush)},
      [bytes, start_ms](AsyncFlushWork work) {
        work.flush(bytes, start_ms);
        work.flush = nullptr;
        work.file.reset();
      },
      0);
  return true;
}

void VolumeHandle::FinishAsyncFlush(int64_t bytes, int64_t start_ms) {
  MutexLock lock(&async_flush_mutex_);
  --files_in_async_flush_;
  bytes_in_async_flush_ -= bytes;
  auto it = async_flush_start_times_ms_.find(start_ms);
  if (it != async_flush_start_times_ms_.end()) async_flush_start_times_ms_.erase(it);
  fileDeferredWritebackFilesInFlight.DecrementBy(1);
  fileDeferredWritebackBytesInFlight.DecrementBy(bytes);
  async_flush_condition_.NotifyAll();
}

int32_t VolumeHandle::files_in_async_flush() {
  MutexLock lock(&async_flush_mutex_);
  return files_in_async_flush_;
}

int64_t VolumeHandle::bytes_in_async_flush() {
  MutexLock lock(&async_flush_mutex_);
  return bytes_in_async_flush_;
}

void VolumeHandle::GarbageCollectLazilyClosedFiles() {
  if (volume_deleted_.load()) return;
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  const int64_t timeout_s = unusedFileCloseTimeoutS.Get();
  std::vector<std::shared_ptr<FileInfo>> unused;
  {
    MutexLock lock(&lazily_closed_files_mutex_);
    for (auto it = lazily_closed_files_.begin(); it != lazily_closed_files_.end();) {
      const std::shared_ptr<FileInfo>& file = *it;
      if (file.use_count() == 1 && now_s > file->GetLastUseTime() + timeout_s &&
          !file->IsWritebackBusy()) {
        unused.push_back(file);
        it = lazily_closed_files_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!unused.empty()) {
    last_access_time_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs());
    while (!unused.empty()) unused.pop_back();
  }
  lazy_close_timer_->RescheduleWithDefaultJitter(LazyCloseGcIntervalMs());
}

void VolumeHandle::DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) {
  CHECK(deleter) << "deleter";
  std::shared_ptr<FileInfo> file = MaybeGetFileInfo(file_id, false);
  if (file == nullptr) {
    deleter();
    return;
  }
  file->SetOnCloseCallback(std::move(deleter));
  {
    MutexLock lock(&lazily_closed_files_mutex_);
    lazily_closed_files_.erase(file);
  }
  // Closes the record here when only the set kept it alive.
  file.reset();
  last_access_time_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs());
}

void VolumeHandle::DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) {
  if (!factories_.delete_file_data) {
    throw NorvaneException("Volume " + volume_uuid_ + " cannot delete file data");
  }
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor() = descriptor;
  OsdClientFactory osd_client_factory(factory_);
  FileDataDeletionArguments arguments;
  arguments.volume = this;
  arguments.open_response = &response;
  arguments.mrc_service = mrc_service_.get();
  arguments.osd_client_factory = &osd_client_factory;
  arguments.delete_limiter = delete_limiter_.get();
  arguments.renew_credentials = [this](const pbrpc::FileAccessCapability& capability,
                                       RenewalToken renewal) {
    RenewFileCredentials(capability, renewal);
  };
  factories_.delete_file_data(arguments);
}

// ---- Periodic tasks.

void VolumeHandle::ExecutePeriodicRenews() {
  if (volume_deleted_.load()) return;
  UpdateEffectiveVolumeConfiguration();
  ExecutePeriodicCredentialsRenewal();
  periodic_task_timer_->RescheduleWithDefaultJitter(PeriodicVolumeTasksIntervalMs());
}

void VolumeHandle::UpdateEffectiveVolumeConfiguration() {
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  if (now_s - last_configuration_refresh_s_.load() < kMinConfigurationRefreshIntervalS) return;
  if (configuration_refreshes_in_flight_.HasReferences()) return;

  auto* request = new mrc::GetEffectiveVolumeConfigurationRequest();
  request->set_volume_uuid(volume_uuid_);
  auto* response = new mrc::GetEffectiveVolumeConfigurationResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRpcRetryOnlyRedirect);
  control->SetCallback(
      [this, control, request, response] { PeriodicUpdateFinished(control, request, response); },
      "VolumeHandle::PeriodicUpdateFinished");
  configuration_refreshes_in_flight_.Increase();
  mrc_management_->getEffectiveVolumeConfiguration(control, request, response);
}

void VolumeHandle::PeriodicUpdateFinished(RpcControl* control,
                                          mrc::GetEffectiveVolumeConfigurationRequest* request,
                                          mrc::GetEffectiveVolumeConfigurationResponse* response) {
  std::unique_ptr<RpcControl> owned_control(control);
  std::unique_ptr<mrc::GetEffectiveVolumeConfigurationRequest> owned_request(request);
  std::unique_ptr<mrc::GetEffectiveVolumeConfigurationResponse> owned_response(response);
  try {
    if (control->GetResponse(response)) {
      last_configuration_refresh_s_.exchange(GetClock()->GetSteadyCoarseTimeS());
      ApplyEffectiveConfiguration(*response);
    } else {
      const pbrpc::RPCHeader_ErrorResponse error = control->error();
      if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
        volume_deleted_.exchange(true);
      } else {
        LOG(WARNING) << "Failed to update effective volume configuration for volume "
                     << volume_uuid_ << ": " << error.error_message();
      }
    }
  } catch (const std::exception& e) {
    // Applying the configuration runs code of other layers on an RPC thread.
    LOG(ERROR) << "Applying the effective volume configuration of " << volume_uuid_
               << " failed: " << e.what();
  }
  owned_control.reset();
  owned_request.reset();
  owned_response.reset();
  // The last act: Start, Stop and the destructor may be waiting for it.
  configuration_refreshes_in_flight_.Decrease();
}

void VolumeHandle::ApplyEffectiveConfiguration(
    const mrc::GetEffectiveVolumeConfigurationResponse& response) {
  if (!response.has_configuration()) return;
  const pbrpc::VolumeConfiguration& configuration = response.configuration();
  if (configuration.has_metadata_cache_configuration() && inode_operations_ != nullptr) {
    inode_operations_->UpdateMetadataCacheConfiguration(
        configuration.metadata_cache_configuration());
  }
  if (configuration.has_io_policy() && configuration.io_policy().has_rpc_retry_mode()) {
    rpc_retry_mode_.store(RpcRetryModeFromProto(configuration.io_policy().rpc_retry_mode()));
  }
  if (configuration.has_security_configuration() && inode_operations_ != nullptr) {
    inode_operations_->UpdateSecurityConfiguration(configuration.security_configuration());
  }
  ApplyPrefetchConfiguration(response);
}

void VolumeHandle::ApplyPrefetchConfiguration(
    const mrc::GetEffectiveVolumeConfigurationResponse& response) {
  const pbrpc::VolumeConfiguration& configuration = response.configuration();
  const bool complete = configuration.has_prefetch_configuration() &&
                        configuration.prefetch_configuration().has_file_name_regex() &&
                        configuration.prefetch_configuration().has_regex_match_index() &&
                        !configuration.prefetch_configuration().file_name_regex().empty();
  if (!complete) {
    SetPrefetchEngine(nullptr);
    return;
  }
  const pbrpc::VolumePrefetchConfiguration& prefetch = configuration.prefetch_configuration();
  const int32_t service_type = client_ != nullptr ? client_->service_type() : 0;
  if (std::find(std::begin(kPrefetchServiceTypes), std::end(kPrefetchServiceTypes), service_type) ==
      std::end(kPrefetchServiceTypes)) {
    return;
  }
  try {
    std::shared_ptr<FilenamePrefetchEngine> engine = GetPrefetchEngine();
    if (engine != nullptr) {
      engine->UpdateConfiguration(prefetch);
    } else if (!disableFilePreOpen.Get() && factories_.make_prefetch_engine) {
      SetPrefetchEngine(factories_.make_prefetch_engine(prefetch));
    }
  } catch (const InvalidPrefetchConfiguration&) {
    LOG(WARNING) << "File prefetching disabled because of an invalid "
                 << "regular expression in the volume configuration ('"
                 << prefetch.file_name_regex() << "')";
    SetPrefetchEngine(nullptr);
  }
}

void VolumeHandle::ExecutePeriodicCredentialsRenewal() {
  std::vector<std::shared_ptr<FileInfo>> files = TakeOpenFiles();
  if (files.empty()) return;
  auto request = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
  for (const std::shared_ptr<FileInfo>& file : files) {
    if (request->file_access_capability_size() >= kMaxCapabilitiesPerRenewal) {
      SendRenewal(request.release(), kNoRenewal);
      request = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
    }
    if (file->HasPermanentRenewalError()) continue;
    *request->add_file_access_capability() = file->GetFileAccessCapability();
    if (file->GetNoAtimeFlag()) request->set_no_atime_update(true);
  }
  if (request->file_access_capability_size() > 0) SendRenewal(request.release(), kNoRenewal);
  // A file closed meanwhile is closed by whoever lets go of it last, the size push's reference
  // to its I/O object or the push's to its record, and that close waits for the devices: not on
  // the non-blocking timer's thread, where it would hold up this volume's later runs. The records
  // join the set of the push in flight (a record it holds already lets go of this run's
  // reference here, which is not its last), or a new push, counted as part of the renewal, which
  // Stop and TryCloseIfUnused wait for.
  bool queue = false;
  {
    MutexLock lock(&size_push_mutex_);
    for (std::shared_ptr<FileInfo>& file : files) {
      if (size_push_files_.count(file) > 0) {
        file.reset();
      } else {
        size_push_files_.insert(std::move(file));
      }
    }
    queue = !size_push_in_flight_;
    size_push_in_flight_ = true;
  }
  if (!queue) return;
  renewals_in_flight_.Increase();
  DeferredWritebackPool()->Add(
      "VolumeHandle::PushPendingFileSizeUpdates", [this] { PushPendingFileSizes(); }, 0);
}

void VolumeHandle::PushPendingFileSizes() {
  for (;;) {
    std::unordered_set<std::shared_ptr<FileInfo>, SharedPtrHash> files;
    {
      MutexLock lock(&size_push_mutex_);
      files.swap(size_push_files_);
      if (files.empty()) {
        size_push_in_flight_ = false;
        break;
      }
    }
    while (!files.empty()) {
      // Each record goes after its push: the last reference closes it here.
      std::shared_ptr<FileInfo> file = std::move(files.extract(files.begin()).value());
      try {
        file->PushPendingFileSizeUpdate();
      } catch (const std::exception& e) {
        LOG(ERROR) << "Pushing the pending size of " << file->GetGlobalFileId()
                   << " failed: " << e.what();
      }
    }
  }
  renewals_in_flight_.Decrease();
}

void VolumeHandle::RenewFileCredentials(const pbrpc::FileAccessCapability& capability,
                                        RenewalToken renewal) {
  auto* request = new pbrpc::RenewMultipleCredentialsRequest();
  *request->add_file_access_capability() = capability;
  request->set_no_atime_update(true);
  SendRenewal(request, renewal);
}

void VolumeHandle::SendRenewal(pbrpc::RenewMultipleCredentialsRequest* request,
                               RenewalToken renewal) {
  renewals_in_flight_.Increase();
  auto* response = new pbrpc::RenewMultipleCredentialsResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRpcRetryOnlyRedirect);
  control->SetCallback(
      [this, request, response, control, renewal] {
        CredentialsRenewalFinished(request, response, control, renewal);
      },
      "VolumeHandle::CredentialsRenewalFinished");
  mrc_service_->renew_multiple_credentials(control, request, response);
}

void VolumeHandle::CredentialsRenewalFinished(pbrpc::RenewMultipleCredentialsRequest* request,
                                              pbrpc::RenewMultipleCredentialsResponse* response,
                                              RpcControl* control, RenewalToken renewal) {
  std::unique_ptr<RpcControl> owned_control(control);
  std::unique_ptr<pbrpc::RenewMultipleCredentialsResponse> owned_response(response);
  std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> owned_request(request);
  try {
    if (control->GetResponse(response)) {
      ApplyRenewalResponse(*request, *response, renewal);
    } else {
      const pbrpc::RPCHeader_ErrorResponse error = control->error();
      const std::string error_text = ShortText(error);
      LOG(ERROR) << "Renewing file access capabilities failed. Error: " << error_text;
      for (const pbrpc::FileAccessCapability& capability : request->file_access_capability()) {
        std::shared_ptr<FileInfo> file = MaybeGetRenewedFile(capability.global_file_id());
        if (file == nullptr) continue;
        if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) file->MarkVolumeDeleted();
        std::shared_ptr<OpenFileInfo> entry = file->GetOpenFileInfo();
        if (entry != nullptr) entry->SetLastUpdateError(error_text);
        file->FinishCredentialsRenewal(renewal);
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Handling renewed capabilities of volume " << volume_uuid_
               << " failed: " << e.what();
  }
  owned_control.reset();
  owned_response.reset();
  owned_request.reset();
  renewals_in_flight_.Decrease();
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetRenewedFile(const std::string& global_file_id) {
  try {
    return MaybeGetFileInfo(FileIdOf(global_file_id), false);
  } catch (const PosixErrorException& e) {
    // A file id the service should not have sent: no open file has it.
    LOG(ERROR) << "Received invalid file ID with capability update: " << e.what();
    return nullptr;
  }
}

void VolumeHandle::ApplyRenewalResponse(const pbrpc::RenewMultipleCredentialsRequest& request,
                                        const pbrpc::RenewMultipleCredentialsResponse& response,
                                        RenewalToken renewal) {
  // The files the renewal asked for, and whether their answer came. Each takes one answer at
  // most, and a counted renewal ends exactly once, whatever the service answered: an answer for a
  // file not asked for (another open file, one not open) would end a renewal that file never
  // started, and one left out would hold its renewal for ever. The end names the renewal, so that
  // only the record that started it ends it (not one of the same file opened anew meanwhile).
  std::map<std::string, bool> answered;
  for (const pbrpc::FileAccessCapability& capability : request.file_access_capability()) {
    answered.emplace(capability.global_file_id(), false);
  }
  for (const pbrpc::RenewedCredentials& renewed : response.renewed_credentials()) {
    if (renewed.file_id().empty()) {
      LOG(ERROR) << "Received invalid file ID with capability update.";
      continue;
    }
    auto asked = answered.find(renewed.file_id());
    if (asked == answered.end() || asked->second) {
      LOG(ERROR) << "Refusing renewed credentials of " << renewed.file_id() << ": "
                 << (asked == answered.end() ? "the renewal did not ask for that file"
                                             : "the file was answered already");
      continue;
    }
    asked->second = true;
    ApplyRenewedCredentials(renewed, MaybeGetRenewedFile(renewed.file_id()), renewal);
  }
  if (renewal == kNoRenewal) return;
  for (const auto& [global_file_id, done] : answered) {
    if (done) continue;
    LOG(WARNING) << "The renewal of the capability of " << global_file_id
                 << " was not answered for that file";
    std::shared_ptr<FileInfo> file = MaybeGetRenewedFile(global_file_id);
    if (file != nullptr) file->FinishCredentialsRenewal(renewal);
  }
}

void VolumeHandle::ApplyRenewedCredentials(const pbrpc::RenewedCredentials& renewed,
                                           const std::shared_ptr<FileInfo>& file,
                                           RenewalToken renewal) {
  if (file == nullptr) return;
  if (!renewed.has_permanent_error()) {
    file->UpdateCredentials(renewed.has_file_access_capability() ? renewed.file_access_capability()
                                                                 : pbrpc::FileAccessCapability(),
                            renewed.has_file_layout() ? renewed.file_layout() : pbrpc::FileLayout(),
                            renewal);
    return;
  }
  // The permanent error of a capability that another record of the file renewed (one closed
  // since) is not this record's.
  if (!file->FinishCredentialsRenewal(renewal)) return;
  const std::string error_name = pbrpc::RenewedCredentialsError_Name(renewed.permanent_error());
  std::shared_ptr<OpenFileInfo> entry = file->GetOpenFileInfo();
  if (entry != nullptr) entry->SetLastUpdateError(error_name);
  if (renewed.permanent_error() == pbrpc::INVALID_SIGNATURE) {
    LOG(WARNING) << "Credentials renew of " << file->GetGlobalFileId()
                 << " failed with invalid signature. Trying to reopen the file. "
                 << ShortText(file->GetFileAccessCapability());
    TryReOpenFileInfo(file);
  } else {
    LOG(WARNING) << "Credentials renew of " << file->GetGlobalFileId()
                 << " failed with permanent error " << error_name;
    file->SetPermanentRenewalError(renewed.permanent_error());
  }
}

void VolumeHandle::TryReOpenFileInfo(const std::shared_ptr<FileInfo>& file) {
  pbrpc::UserCredentials credentials;
  int64_t snapshot_version = 0;
  file->GetLastSuccessfulOpenParameters(&credentials, &snapshot_version);
  fileReopenInvalidSignature.Increment();
  const std::string global_file_id = file->GetGlobalFileId();
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(global_file_id.substr(0, global_file_id.find(':')));
  request.set_open_file_id(file->GetFileId().get());
  request.set_snapshot_version(snapshot_version);
  std::shared_ptr<InodeOperations> inode_operations = GetInodeOperations();
  CHECK(inode_operations);
  try {
    file->ReconfigureFromOpenResponse(inode_operations->CreateOrOpen(request, credentials));
  } catch (const RequestDeadlineExceededException& e) {
    // Out of time (the client stops): the next renewal tries again.
    LOG(WARNING) << "The reopen of " << global_file_id << " ran out of time: " << e.what();
  } catch (const PosixErrorException& e) {
    fileReopenInvalidSignatureFailures.Increment();
    LOG(WARNING) << "current user: " << credentials.username() << " cannot reopen the file "
                 << global_file_id
                 << " Please open the file again with a valid username (or root) to resume "
                    "current file operations: "
                 << e.what();
  }
}

}  // namespace norvane
