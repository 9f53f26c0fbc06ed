#include "client/file/open_file_record.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/file/file_constants.h"
#include "client/file/file_handle_implementation.h"
#include "client/file/file_size_updater.h"
#include "client/file/snapshotted_file.h"
#include "client/file/storage_descriptor_check.h"
#include "client/io/file_size_record.h"
#include "client/log/logging.h"
#include "client/oft/open_file_info.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/tasks/hand_off.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"
#include "client/volume/volume_handle.h"
#include "client/volume/volume_helpers.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane {

namespace {

// Any value but 0 switches the open-time size check off for a rebuild from stored state.
constexpr FileSizeValidationMode kNoSizeValidation = 2;

int64_t NowS() { return GetClock()->GetSteadyCoarseTimeS(); }

// The "file_close" pool, which closes the I/O objects that requests let go of; made on first use,
// never destroyed (a close may still end while statics go away).
constexpr int kFileCloseThreads = 8;
ProcessWidePool& FileClosePools() {
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("file_close", kFileCloseThreads, -1); });
  return *pools;
}

// The closes handed off to the "file_close" pool with no requester, by the devices they write
// back to: the closes of one device's files take at most half the pool, so that a device that
// holds its answers delays only the closes of its own files.
HandOff* FileCloses() {
  static HandOff* const closes =
      NewKeyedHandOff([] { return static_cast<Executor*>(FileClosePools().Get()); },
                      kFileCloseThreads / 2, "the closes of open files' I/O objects");
  return closes;
}

// A stored OR of access modes covers a request when it is that mode or read-write.
bool Covers(int32_t stored, int32_t flags) {
  return stored == (flags & FileHandleImplementation::kAccessModeMask) || stored == FileHandleImplementation::kReadWrite;
}

// The obsolete flag older metadata services still send in place of rpc_retry_mode.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool AsksForInteractiveMode(const pbrpc::IoPolicy& policy) {
  return policy.has_obsolete_interactive_mode() && policy.obsolete_interactive_mode();
}
#pragma GCC diagnostic pop

}  // namespace

void ShutdownFileClosePool() { FileClosePools().Shutdown(); }

// Releases the I/O object through its record when its last owner lets go.
struct FileInfoImplementation::FileIODeleter {
  FileInfoImplementation* record;
  void operator()(FileIO* file_io) const { record->ReleaseFileIO(file_io); }
};

FileInfoImplementation::FileInfoImplementation(FileInfoArguments arguments)
    : lock_manager_(arguments.client_uuid, arguments.global_file_id),
      volume_(arguments.volume),
      mrc_service_(arguments.mrc_service),
      osd_client_factory_(arguments.osd_client_factory),
      delete_file_limiter_(arguments.delete_limiter),
      file_id_(arguments.global_file_id),
      credentials_holder_(std::move(arguments.renew_credentials)),
      file_size_updater_(std::make_shared<FileSizeUpdater>(
          mrc_service_,
          [cb = std::move(arguments.write_response_callback)](
              int64_t file_id, const pbrpc::OSDWriteResponse& sent_size, int64_t mtime) {
            if (cb) cb(file_id_t(file_id), sent_size, mtime);
          })),
      open_file_info_(std::move(arguments.open_file_info)),
      last_use_time_s_(NowS()),
      link_path_(std::move(arguments.link_path)),
      parent_directory_id_(arguments.parent_id),
      file_name_(std::move(arguments.file_name)),
      no_data_access_(arguments.no_encryption_keys),
      no_atime_update_(arguments.no_atime) {
  filesCurrentOpenFiles.IncrementBy(1);
  file_size_updater_->SetCredentialsHolder(&credentials_holder_);
}

FileInfoImplementation::~FileInfoImplementation() {
  filesCurrentOpenFiles.DecrementBy(1);
  // The volume ends a renewal it sends for this record by finding the record through a weak
  // reference, which no longer locks once the record is being destroyed: a renewal still in
  // flight now (the file was closed while its renewal waited for the metadata service) can never
  // end here, and the holder's destructor would wait for it for ever. Its answer, should it
  // reach a record of this file opened anew, names a renewal that record never started and ends
  // nothing there.
  const int32_t abandoned = credentials_holder_.AbandonRenewals();
  if (abandoned > 0) {
    LOG(INFO) << "Closed " << GetGlobalFileId() << " while " << abandoned
              << " renewal of its capability was in flight";
  }
  MutexLock lock(&file_io_mutex_);
  CHECK(file_io_.expired()) << "file_io_.expired()";
}

FileInfoFactory FileInfoImplementation::Factory() {
  return [](FileInfoArguments arguments) -> std::unique_ptr<FileInfo> {
    return std::make_unique<FileInfoImplementation>(std::move(arguments));
  };
}

std::string FileInfoImplementation::GetVolumeUuid(const std::string& global_file_id) {
  return global_file_id.substr(0, global_file_id.find(':'));
}

// ---- The I/O object.

std::shared_ptr<FileIO> FileInfoImplementation::InstalledFileIO() {
  MutexLock lock(&file_io_mutex_);
  return file_io_.lock();
}

std::shared_ptr<FileIO> FileInfoImplementation::GetFileIO() {
  if (std::shared_ptr<FileIO> io = InstalledFileIO()) return io;
  if (!file_io_open_.load()) return nullptr;
  MutexLock lock(&mutex_);
  return WaitForFileIOUnmutexed(&lock);
}

std::shared_ptr<FileIO> FileInfoImplementation::WaitForFileIOUnmutexed(MutexLock* lock,
                                                                      int64_t deadline_ms) {
  for (;;) {
    {
      MutexLock io_lock(&file_io_mutex_);
      if (std::shared_ptr<FileIO> io = file_io_.lock()) return io;
      if (!file_io_open_.load() && closes_in_flight_ == 0) return nullptr;
    }
    // The I/O object is being closed (its data written back) or opened by another thread, or an
    // object whose open failed is still being closed.
    if (!WaitUntilDeadline(&file_io_changed_, lock, deadline_ms)) {
      ThrowRequestDeadlineExceeded("the close or open of " + GetGlobalFileId());
    }
  }
}

std::unique_ptr<FileIO> FileInfoImplementation::MakeFileIO(const pbrpc::openResponse& response,
                                                           bool direct_io,
                                                           int32_t validation_mode,
                                                           RangeCallback range_callback) {
  return CreateSnapshottedFile(volume_, response, mrc_service_, osd_client_factory_,
                               &credentials_holder_, file_size_updater_.get(), &lock_manager_,
                               delete_file_limiter_, direct_io, validation_mode, no_data_access_,
                               std::move(range_callback));
}

std::shared_ptr<FileIO> FileInfoImplementation::Own(std::unique_ptr<FileIO> file_io) {
  return std::shared_ptr<FileIO>(file_io.release(), FileIODeleter{this});
}

void FileInfoImplementation::ReleaseFileIO(FileIO* file_io) {
  // Counted before the close can run: until it ends, the record's close and the next open wait
  // (WaitForFileIOUnmutexed). The object may be one whose open failed, which was never the
  // record's published object and so never set file_io_open_.
  {
    MutexLock lock(&mutex_);
    ++closes_in_flight_;
  }
  // A request that lets go of the I/O object's last user does not wait for its close, whose
  // write-back may wait on a storage device for longer than the request may: the close runs on
  // its own. The record waits for it before it goes (CloseFileInfo).
  if (ServesRequest()) {
    // No request waits for it: its waits end by the client's stop.
    FileCloses()->Queue("FileInfo::CloseFileIO", GetDeviceIds(),
                        [this, file_io] { CloseFileIO(file_io); });
    return;
  }
  CloseFileIO(file_io);
}

std::vector<int64_t> FileInfoImplementation::GetDeviceIds() {
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  credentials_holder_.GetCapabilityAndLayout(&capability, &layout);
  std::vector<int64_t> devices;
  for (const pbrpc::Segment& segment : layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      devices.insert(devices.end(), stripe.device_id().begin(), stripe.device_id().end());
    }
  }
  if (devices.empty()) {
    devices.assign(capability.allowed_device_id().begin(), capability.allowed_device_id().end());
  }
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  return devices;
}

void FileInfoImplementation::CloseFileIO(FileIO* file_io) {
  // The close writes back and waits for the devices: the thread that let go of the object last
  // holds no mutex, whether or not this close finds anything to write.
  CheckNoMutexHeldAtClose("FileInfo::CloseFileIO");
  last_use_time_s_ = NowS();
  std::unique_ptr<FileIO> owned(file_io);
  // The close writes back and the locks go to the storage service: without mutex_. Until
  // file_io_open_ is cleared below, every caller that wants the object (an open, GetFileIO, the
  // record's close) waits for this release to end.
  credentials_holder_.SetLayoutChangedCallback(nullptr);
  // What the handles' flushes left unwritten (a request's flush that ran out of its time) is
  // written back here, with no request's bound: at a stop of the client by its deadline. What
  // cannot be written is then dropped by the close, counted as lost.
  try {
    owned->Flush(false);
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Writing back " << GetGlobalFileId() << " at its close failed: " << e.what();
  }
  try {
    owned->Close();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Closing " << GetGlobalFileId() << " failed: " << e.what();
  }
  const FileIO::FileSizeRecord record = owned->GetFileSizeRecord();
  {
    MutexLock lock(&mutex_);
    if (last_open_response_ != nullptr) {
      pbrpc::Stat* stat = last_open_response_->mutable_stat();
      stat->mutable_posix_attrs()->set_size(record.logical_size_in_bytes());
      stat->mutable_system_attrs()->set_truncate_epoch(record.truncate_epoch());
    }
  }
  try {
    lock_manager_.CloseAndReleaseAllLocks();
  } catch (const NorvaneException& e) {
    LOG(ERROR) << "Releasing the locks of " << GetGlobalFileId() << " failed: " << e.what();
  }
  {
    MutexLock lock(&mutex_);
    file_io_open_ = false;
    file_io_changed_.NotifyAll();
  }
  owned.reset();
  // The record's last touch by this close: once the count is down, CloseFileInfo may return and
  // the record go.
  MutexLock lock(&mutex_);
  --closes_in_flight_;
  file_io_changed_.NotifyAll();
}

void FileInfoImplementation::StartChangeOfFileIOUnmutexed(MutexLock* lock) {
  // The change in progress may wait for the cluster (an open's implicit lock, the storage
  // services' answers): a request waits for its turn until its deadline.
  while (file_io_changing_) {
    if (!WaitUntilRequestDeadline(&file_io_changed_, lock)) {
      ThrowRequestDeadlineExceeded("another open or change of " + GetGlobalFileId());
    }
  }
  file_io_changing_ = true;
}

std::shared_ptr<FileIO> FileInfoImplementation::StartChangeAndWaitForFileIOUnmutexed(
    MutexLock* lock) {
  StartChangeOfFileIOUnmutexed(lock);
  try {
    return WaitForFileIOUnmutexed(lock);
  } catch (...) {
    // Out of time while a close of the object goes on: the next open of the record takes its
    // turn.
    file_io_changing_ = false;
    file_io_changed_.NotifyAll();
    throw;
  }
}

void FileInfoImplementation::EndChangeOfFileIO() {
  MutexLock lock(&mutex_);
  file_io_changing_ = false;
  file_io_changed_.NotifyAll();
}

void FileInfoImplementation::WireLockManager(FileIO* file_io,
                                             const pbrpc::openResponse& response) {
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  lock_manager_.SetClient(file_io->GetLockingOsdClient(),
                          policy.has_lock_scope() && policy.lock_scope() == pbrpc::IoPolicy::CLIENT);
  lock_manager_.SetOpenFileInfo(open_file_info_);
}

void FileInfoImplementation::ApplyImplicitLocking(const pbrpc::openResponse& response) {
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  if (!policy.has_implicit_locking_mode()) return;
  const int32_t mode = policy.implicit_locking_mode();
  if (mode != pbrpc::FILE_NON_BLOCKING && mode != pbrpc::FILE_BLOCKING) return;
  const int64_t start_ns = GetClock()->SteadyCoarseNowNs();
  lock_manager_.SetImplicitLock(0, 0, true, mode == pbrpc::FILE_BLOCKING);
  clientLocksSetlockLatency.Add(GetClock()->SteadyCoarseNowNs() - start_ns, 1);
}

void FileInfoImplementation::RecordOpenCredentialsUnmutexed(
    const pbrpc::UserCredentials& credentials, const pbrpc::openResponse& response) {
  MutexLock lock(&credentials_mutex_);
  if (response.has_stat() && response.stat().has_snapshot_version()) {
    snapshot_version_ = response.stat().snapshot_version();
  }
  if (last_open_credentials_ == nullptr) {
    last_open_credentials_ = std::make_unique<pbrpc::UserCredentials>();
  }
  if (last_open_response_ == nullptr ||
      CompareAccessModes(response.file_storage_descriptor().access_capability(),
                         last_open_response_->file_storage_descriptor().access_capability()) !=
          -1) {
    *last_open_credentials_ = credentials;
  }
}

FileHandleImplementation* FileInfoImplementation::MakeHandle(int32_t flags,
                                                             std::shared_ptr<FileIO> file_io) {
  std::shared_ptr<FileInfoImplementation> self =
      std::static_pointer_cast<FileInfoImplementation>(shared_from_this());
  return new FileHandleImplementation(flags, std::move(self), std::move(file_io), &lock_manager_,
                                      open_file_info_);
}

// ---- Opens.

FileHandle* FileInfoImplementation::CreateFileHandle(
    const pbrpc::openResponse& response, int32_t flags, bool direct_io, int32_t validation_mode,
    const pbrpc::UserCredentials& credentials, bool may_retry_open, bool pre_open,
    std::function<void()> preopen_done, RangeCallback range_callback) {
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  if (open_file_info_ != nullptr) open_file_info_->SetIoPolicy(policy, flags);
  // Dropped after `mutex_`: its deleter takes it.
  std::shared_ptr<FileIO> file_io;
  {
    MutexLock lock(&mutex_);
    file_io = StartChangeAndWaitForFileIOUnmutexed(&lock);
  }
  // The object is made or opened without `mutex_`: that may wait for a renewal of the
  // capability, an implicit lock and the storage services' answers. Another open, rebuild or
  // reconfiguration of the record waits for it; everything else of the record goes on.
  try {
    if (file_io != nullptr) {
      if (credentials_holder_.ApplyOpenResponse(response)) {
        file_io->OpenFile(flags, response, may_retry_open, open_file_info_, pre_open,
                          std::move(preopen_done));
      } else if (pre_open && preopen_done) {
        // The file is open already: the pre-open has nothing more to do.
        preopen_done();
      }
    } else {
      try {
        credentials_holder_.SetOpenFileInfo(open_file_info_);
        credentials_holder_.UpdateCredentials(response.file_storage_descriptor());
        file_io = Own(MakeFileIO(response, direct_io, validation_mode, std::move(range_callback)));
        std::weak_ptr<FileIO> weak_io = file_io;
        credentials_holder_.SetLayoutChangedCallback([weak_io](const pbrpc::FileLayout& layout) {
          if (std::shared_ptr<FileIO> io = weak_io.lock()) io->ReconfigureAsync(layout);
        });
        WireLockManager(file_io.get(), response);
        ApplyImplicitLocking(response);
        file_io->OpenFile(flags, response, may_retry_open, open_file_info_, pre_open,
                          std::move(preopen_done));
        if (defer_writeback_after_close_s_.load() >= 1) file_io->ClearCacheConfigurationFlag();
        opened_ = true;
        if (policy.has_rpc_retry_mode()) {
          rpc_retry_mode_ = RpcRetryModeFromProto(policy.rpc_retry_mode());
        } else if (AsksForInteractiveMode(policy)) {
          LOG(INFO) << "Setting rpc_retry_mode to interactive from OBSOLETE interactive_mode flag.";
          rpc_retry_mode_ = kRpcRetryInteractive;
        }
      } catch (...) {
        credentials_holder_.SetLayoutChangedCallback(nullptr);
        // The half-made object is released here, without `mutex_`.
        file_io.reset();
        throw;
      }
      MutexLock io_lock(&file_io_mutex_);
      file_io_open_ = true;
      file_io_ = file_io;
    }
  } catch (...) {
    EndChangeOfFileIO();
    throw;
  }
  FileHandleImplementation* handle = nullptr;
  std::shared_ptr<FileIO> replaced_preopen;
  MutexLock lock(&mutex_);
  if (pre_open) {
    replaced_preopen = std::exchange(preopened_file_io_, file_io);
  } else {
    replaced_preopen = std::move(preopened_file_io_);
    preopened_file_io_.reset();
    handle = MakeHandle(flags, file_io);
  }
  RecordOpenCredentialsUnmutexed(credentials, response);
  if (last_open_response_ == nullptr) {
    last_open_response_ = std::make_unique<pbrpc::openResponse>();
  }
  *last_open_response_ = response;
  open_modes_by_user_[credentials.username()] |= flags & FileHandleImplementation::kAccessModeMask;
  defer_writeback_after_close_s_ = policy.defer_writeback_after_close_up_to_s();
  file_io_changing_ = false;
  file_io_changed_.NotifyAll();
  lock.unlock();
  return handle;
}

FileHandle* FileInfoImplementation::MaybeCreateFileHandleFromOpenState(
    const std::string& user_name, int32_t flags, bool no_handle,
    std::function<void()> /*callback*/, bool force) {
  // Released after `mutex_` (their deleters take it).
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileIO> replaced_preopen;
  std::shared_ptr<FileInfo> self;
  pbrpc::openResponse stored;
  bool rebuild = false;
  {
    MutexLock lock(&mutex_);
    if (last_open_response_ == nullptr) return nullptr;
    auto user = open_modes_by_user_.find(user_name);
    self = shared_from_this();
    if (user == open_modes_by_user_.end() || (self.use_count() != 2 && !force)) return nullptr;
    if (!Covers(user->second, flags)) {
      open_modes_by_user_.erase(user);
      return nullptr;
    }
    file_io = StartChangeAndWaitForFileIOUnmutexed(&lock);
    rebuild = file_io == nullptr;
    if (rebuild) {
      fileReopenLazilyClosedFile.Increment();
      pbrpc::FileStorageDescriptor* descriptor =
          last_open_response_->mutable_file_storage_descriptor();
      credentials_holder_.GetCapabilityAndLayout(descriptor->mutable_access_capability(),
                                                 descriptor->mutable_file_layout());
      last_open_response_->set_file_was_created(false);
      stored = *last_open_response_;
    }
  }
  if (rebuild) {
    // Rebuilt from the stored open state without `mutex_` (an implicit lock may be asked for);
    // another open waits for it.
    try {
      file_io = Own(MakeFileIO(stored, (flags & FileHandleImplementation::kOpenDirect) != 0,
                               kNoSizeValidation, nullptr));
      std::weak_ptr<FileIO> weak_io = file_io;
      try {
        credentials_holder_.SetLayoutChangedCallback([weak_io](const pbrpc::FileLayout& layout) {
          if (std::shared_ptr<FileIO> io = weak_io.lock()) io->ReconfigureAsync(layout);
        });
        WireLockManager(file_io.get(), stored);
        ApplyImplicitLocking(stored);
        file_io->OpenFromOpenState(flags, stored, FileSizeRecordFromStat(stored.stat()),
                                   open_file_info_);
      } catch (...) {
        credentials_holder_.SetLayoutChangedCallback(nullptr);
        file_io.reset();
        throw;
      }
    } catch (...) {
      EndChangeOfFileIO();
      throw;
    }
    MutexLock io_lock(&file_io_mutex_);
    file_io_ = file_io;
    file_io_open_ = true;
  }
  MutexLock lock(&mutex_);
  // Nothing keeps a rebuilt object without a handle: it is kept as a pre-open would be.
  if (no_handle && rebuild) {
    replaced_preopen = std::exchange(preopened_file_io_, file_io);
  }
  last_use_time_s_ = NowS();
  FileHandle* handle = no_handle ? nullptr : MakeHandle(flags, file_io);
  file_io_changing_ = false;
  file_io_changed_.NotifyAll();
  lock.unlock();
  return handle;
}

FileHandleImplementation* FileInfoImplementation::DuplicateFileHandle(
    const FileHandleImplementation& handle) {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  CHECK(file_io != nullptr) << "file_io";
  return MakeHandle(handle.GetFlags(), std::move(file_io));
}

void FileInfoImplementation::CloseFileInfo() {
  TraceScope trace("FileInfo::CloseFileInfo::begin", "FileInfo::CloseFileInfo::end");
  TraceAnnotate(&trace, "Timers cancelled");
  try {
    lock_manager_.CloseAndReleaseAllLocks();
    lock_manager_.ReportRemainingLocks();
  } catch (const NorvaneException& e) {
    LOG(INFO) << "Releasing the locks of " << GetGlobalFileId() << " on close failed: "
              << e.what();
  }
  std::shared_ptr<FileIO> preopen;
  {
    MutexLock lock(&mutex_);
    preopen = std::move(preopened_file_io_);
    preopened_file_io_.reset();
  }
  preopen.reset();
  file_size_updater_->CloseAndWaitForPendingUpdate();
  TraceAnnotate(&trace, "Locks released");
  // The record goes next: whatever closes its I/O object must be done with it first (a close
  // running on its own pool uses it), also past the client's stop deadline, by which the calls
  // of that close end. No request waits here: a request that lets go of a record hands its close
  // to the background (the volume's deleter of records), unless the volume is going.
  std::function<void()> delete_on_close;
  {
    MutexLock lock(&mutex_);
    std::shared_ptr<FileIO> file_io = WaitForFileIOUnmutexed(&lock, kNoDeadline);
    CHECK(file_io == nullptr) << "!file_io " << file_io.use_count()
                              << " FileIO was not closed before FileInfo";
    delete_on_close = std::move(delete_on_close_cb_);
    delete_on_close_cb_ = nullptr;
  }
  // The deletion asks the metadata service and the storage devices: the record's mutex is free
  // meanwhile.
  if (delete_on_close) {
    try {
      delete_on_close();
    } catch (const NorvaneException& e) {
      LOG(INFO) << "Failed to delete " << GetGlobalFileId() << " on close: " << e.what()
                << ". A cleanup task will remove the data";
    }
  }
}

// ---- Names.

file_id_t FileInfoImplementation::GetFileId() {
  return file_id_t(ExtractFileIdFromGlobalFileId(GetGlobalFileId()));
}

std::string FileInfoImplementation::GetGlobalFileId() {
  MutexLock lock(&file_id_mutex_);
  return file_id_;
}

void FileInfoImplementation::SetFileId(const std::string& file_id) {
  MutexLock lock(&file_id_mutex_);
  file_id_ = file_id;
}

std::string FileInfoImplementation::GetLinkPath() {
  MutexLock lock(&mutex_);
  return link_path_;
}

void FileInfoImplementation::UpdateLinkPath(const std::string& old_path,
                                            const std::string& new_path) {
  MutexLock lock(&mutex_);
  if (link_path_ == old_path) link_path_ = new_path;
}

void FileInfoImplementation::ClearLinkPath() {
  MutexLock lock(&mutex_);
  link_path_.clear();
}

file_id_t FileInfoImplementation::GetParentDirectoryId() { return parent_directory_id_; }

std::string FileInfoImplementation::GetFileName() { return file_name_; }

void FileInfoImplementation::SetEntryCallback(EntryCallback callback) {
  MutexLock lock(&mutex_);
  link_changed_cb_ = std::move(callback);
}

void FileInfoImplementation::SetOnCloseCallback(std::function<void()> callback) {
  MutexLock lock(&mutex_);
  delete_on_close_cb_ = std::move(callback);
}

// ---- Credentials.

void FileInfoImplementation::ReconfigureFromOpenResponse(const pbrpc::openResponse& response) {
  credentials_holder_.ResetFromOpenResponse(response);
}

pbrpc::FileAccessCapability FileInfoImplementation::GetFileAccessCapability() {
  pbrpc::FileAccessCapability capability;
  credentials_holder_.GetFileAccessCapability(&capability);
  return capability;
}

void FileInfoImplementation::UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                                               const pbrpc::FileLayout& layout,
                                               RenewalToken renewal) {
  credentials_holder_.ApplyRenewal(capability, layout, renewal);
}

bool FileInfoImplementation::FinishCredentialsRenewal(RenewalToken renewal) {
  return credentials_holder_.FinishRenewal(renewal);
}

void FileInfoImplementation::MarkVolumeDeleted() { credentials_holder_.MarkVolumeDeleted(); }

void FileInfoImplementation::SetPermanentRenewalError(int32_t error) {
  credentials_holder_.SetPermanentError(error);
}

bool FileInfoImplementation::HasPermanentRenewalError() {
  return credentials_holder_.HasPermanentError();
}

void FileInfoImplementation::GetLastSuccessfulOpenParameters(pbrpc::UserCredentials* credentials,
                                                             int64_t* snapshot_version) {
  MutexLock lock(&credentials_mutex_);
  if (!opened_.load()) {
    credentials->Clear();
    *snapshot_version = 0;
    return;
  }
  CHECK(last_open_credentials_ != nullptr) << "last_open_credentials_";
  *credentials = *last_open_credentials_;
  *snapshot_version = snapshot_version_;
}

int32_t FileInfoImplementation::GetFsyncBehavior() {
  MutexLock lock(&mutex_);
  if (last_open_response_ == nullptr) return 0;
  const pbrpc::IoPolicy& policy = last_open_response_->effective_io_policy();
  return policy.has_fsync_behavior() ? policy.fsync_behavior() : 0;
}

// ---- Sizes and times.

void FileInfoImplementation::GetFileSizeAndMtime(pbrpc::OSDWriteResponse* response,
                                                 int64_t* mtime,
                                                 const pbrpc::OSDWriteResponse* metadata_size) {
  std::shared_ptr<FileIO> file_io = opened_.load() ? GetFileIO() : nullptr;
  if (file_io == nullptr) {
    response->Clear();
    *mtime = 0;
    return;
  }
  if (metadata_size != nullptr) file_io->UpdateFileSizeFromStorage(*metadata_size);
  response->MergeFrom(FileSizeRecordToOsdWriteResponse(file_io->GetFileSizeRecord()));
  *mtime = file_size_updater_->GetMtime();
}

void FileInfoImplementation::SetMtime(int64_t mtime_ns) {
  if (std::shared_ptr<FileIO> file_io = GetFileIO()) file_io->SetMtime(mtime_ns);
}

void FileInfoImplementation::PushPendingFileSizeUpdate() {
  // The volume's periodic push waits for no open or close in progress: a close writes back and
  // reports the size itself.
  std::shared_ptr<FileIO> file_io = InstalledFileIO();
  if (file_io != nullptr && !file_io->IsErasureCoded()) file_size_updater_->SendUpdate(false);
}

int64_t FileInfoImplementation::GetSizeForWriteback() {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  return file_io == nullptr ? 0 : file_io->GetFileSizeRecord().logical_size_in_bytes();
}

// ---- Flushes.

void FileInfoImplementation::Flush(bool blocking) {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  if (file_io == nullptr) return;
  if (defer_writeback_after_close_s_.load() < 1 || deferred_writeback_failed_.load()) {
    pending_deferred_flushes_ = 0;
    FlushAndReport(file_io.get(), blocking);
    return;
  }
  // A deferred flush reports what failed before it; its own outcome reaches a later one.
  ThrowIfWriteBackFailed();
  ++pending_deferred_flushes_;
  // The volume holds the record until the task is gone, so `this` outlives it.
  volume_->MaybeScheduleAsyncFlush(
      shared_from_this(), [this, file_io = std::move(file_io)](int64_t bytes, int64_t start_ms) {
        AsyncFlush(file_io, bytes, start_ms);
      });
}

void FileInfoImplementation::FlushForClose() {
  if (deferred_writeback_in_flight_.load()) {
    ThrowIfWriteBackFailed();
    return;
  }
  std::shared_ptr<FileIO> file_io = GetFileIO();
  CHECK(file_io != nullptr) << "file_io";
  pending_deferred_flushes_ = 0;
  FlushAndReport(file_io.get(), true);
}

void FileInfoImplementation::FlushAndReport(FileIO* file_io, bool blocking) {
  try {
    file_io->Flush(blocking);
  } catch (const NorvaneException& e) {
    RecordWriteBackFailure(e);
    throw;
  }
  ThrowIfWriteBackFailed();
}

void FileInfoImplementation::RecordWriteBackFailure(const NorvaneException& error) {
  // A request that ran out of its time left the write-back going on, not failed.
  if (dynamic_cast<const RequestDeadlineExceededException*>(&error) != nullptr) return;
  const auto* posix = dynamic_cast<const PosixErrorException*>(&error);
  const int32_t error_number = posix != nullptr && posix->GetErrno() != 0 ? posix->GetErrno() : EIO;
  int32_t none = 0;
  write_back_errno_.compare_exchange_strong(none, error_number);
}

void FileInfoImplementation::AddFileHandle() { ++file_handles_; }

void FileInfoImplementation::RemoveFileHandle() {
  // The owners of the data that was lost have all been told.
  if (--file_handles_ == 0) write_back_errno_ = 0;
}

void FileInfoImplementation::ThrowIfWriteBackFailed() {
  const int32_t error_number = write_back_errno_.load();
  if (error_number == 0) return;
  throw PosixErrorException("An earlier write-back of " + GetGlobalFileId() + " failed",
                            error_number);
}

bool FileInfoImplementation::RegisterDeferredWritebackInFlight() {
  CHECK(!deferred_writeback_failed_.load()) << "!deferred_writeback_failed_: " << GetGlobalFileId();
  return !deferred_writeback_in_flight_.exchange(true);
}

void FileInfoImplementation::AsyncFlush(const std::shared_ptr<FileIO>& file_io, int64_t bytes,
                                        int64_t start_ms) {
  for (;;) {
    CHECK(deferred_writeback_in_flight_.load()) << "deferred_writeback_in_flight_ == true";
    fileDeferredWriteback.Increment();
    pending_deferred_flushes_ = 0;
    if (file_io == nullptr) {
      deferred_writeback_in_flight_ = false;
      volume_->FinishAsyncFlush(bytes, start_ms);
      return;
    }
    try {
      file_io->Flush(true);
    } catch (const NorvaneException& e) {
      LOG(ERROR) << "Failed to write back " << GetGlobalFileId() << ": " << e.what();
      RecordWriteBackFailure(e);
      deferred_writeback_failed_ = true;
      volume_->FinishAsyncFlush(bytes, start_ms);
      return;
    }
    deferred_writeback_in_flight_ = false;
    if (pending_deferred_flushes_.load() == 0 || !RegisterDeferredWritebackInFlight()) {
      volume_->FinishAsyncFlush(bytes, start_ms);
      return;
    }
  }
}

int32_t FileInfoImplementation::GetWritebackDeferralSeconds() {
  return static_cast<int32_t>(defer_writeback_after_close_s_.load());
}

bool FileInfoImplementation::IsWritebackBusy() {
  return deferred_writeback_in_flight_.load() || deferred_writeback_failed_.load();
}

void FileInfoImplementation::ReleaseAllLocks() {
  lock_manager_.ReleaseAllLocks(GetRpcRetryMode());
}

// ---- Truncation.

void FileInfoImplementation::CheckReplacement(const std::string& old_file_id,
                                              const pbrpc::openResponse& response) {
  CheckOpenResponse(old_file_id, response);
  const std::string& new_file_id =
      response.file_storage_descriptor().access_capability().global_file_id();
  if (!response.file_was_created()) {
    RefuseFromMetadataService(old_file_id, "replacement that did not create a file");
  }
  const auto [old_volume, old_id] = ExtractGlobalFileId(old_file_id);
  const auto [new_volume, new_id] = ExtractGlobalFileId(new_file_id);
  if (new_volume != old_volume || new_id == old_id) {
    RefuseFromMetadataService(old_file_id, "replacement named " + new_file_id);
  }
  if (!response.has_stat() || static_cast<uint64_t>(response.stat().file_id()) != new_id) {
    RefuseFromMetadataService(old_file_id,
                              "replacement " + new_file_id + " whose attributes name file " +
                                  std::to_string(response.stat().file_id()));
  }
  if (volume_ != nullptr &&
      volume_->MaybeGetFileInfo(file_id_t(static_cast<int64_t>(new_id)), false) != nullptr) {
    RefuseFromMetadataService(old_file_id,
                              "replacement named " + new_file_id + ", a file open already");
  }
}

pbrpc::FTruncateResponse FileInfoImplementation::TruncateAtMrc(int64_t new_file_size,
                                                              bool clear_special_capabilities) {
  pbrpc::FTruncateRequest request;
  request.set_new_file_size(new_file_size);
  request.set_clear_special_capabilities(clear_special_capabilities);
  pbrpc::FTruncateResponse response;
  RpcControl control;
  control.SetPrepareCallback([this](google::protobuf::Message* message, const std::string&,
                                    pbrpc::RPCHeader_ErrorResponse*) {
    auto* rq = dynamic_cast<pbrpc::FTruncateRequest*>(message);
    CHECK(rq != nullptr) << "rq != nullptr";
    credentials_holder_.GetFileAccessCapability(rq->mutable_access_capability());
  });
  mrc_service_->ftruncate(&control, &request, &response);
  control.Wait();
  return response;
}

void FileInfoImplementation::TruncateAtOSD(int64_t truncate_epoch, int64_t size) {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  CHECK(file_io != nullptr) << "file_io";
  file_io->Truncate(size, truncate_epoch);
}

void FileInfoImplementation::Reconfigure(const pbrpc::openResponse& response) {
  const std::string old_file_id = GetGlobalFileId();
  std::shared_ptr<FileIO> file_io = GetFileIO();
  CHECK(file_io != nullptr) << "file_io";
  CheckReplacement(old_file_id, response);
  std::shared_ptr<FileInfo> self = shared_from_this();
  {
    MutexLock lock(&mutex_);
    StartChangeOfFileIOUnmutexed(&lock);
    if (last_open_response_ == nullptr) {
      last_open_response_ = std::make_unique<pbrpc::openResponse>();
    }
    *last_open_response_ = response;
  }
  // The capability (which may wait for a renewal) and the I/O object (which closes the old
  // version) change without `mutex_`; an open of the record waits for the change to end.
  try {
    credentials_holder_.UpdateCredentials(response.file_storage_descriptor());
    file_size_updater_->Reset();
    file_io->Reconfigure(response);
  } catch (...) {
    EndChangeOfFileIO();
    throw;
  }
  SetFileId(file_io->GetGlobalFileId());
  const std::string new_file_id = GetGlobalFileId();
  CHECK(new_file_id != old_file_id) << "file_id_ != old_file_id";
  MutexLock lock(&mutex_);
  file_io_changing_ = false;
  file_io_changed_.NotifyAll();
  if (volume_ != nullptr) {
    volume_->AddSnapshot(old_file_id, new_file_id, link_path_, response.stat(), self);
  }
  if (link_changed_cb_) {
    for (const pbrpc::HardLink& link : response.links()) {
      link_changed_cb_(file_id_t(link.parent_id()), link.file_name());
    }
  }
  lock.unlock();
  // The record serves the new file whatever the lock service answers; a failed transfer is the
  // caller's error.
  lock_manager_.TransferLocks(file_io->GetLockingOsdClient());
  // `file_io` may be the last reference now: it goes after `mutex_`.
}

}  // namespace norvane
