#include "client/file/snapshotted_file.h"

#include <cerrno>
#include <utility>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/log/logging.h"
#include "client/volume/volume_handle.h"
#include "client/volume/volume_helpers.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace norvane {

SnapshottedFile::SnapshottedFile(std::unique_ptr<PlainFile> file, VolumeHandle* volume_handle)
    : SnapshottedFile(std::move(file), [volume_handle](uint64_t file_id) {
        volume_handle->SetAttrOnFile(file_id_t(static_cast<int64_t>(file_id)));
      }) {}

SnapshottedFile::SnapshottedFile(std::unique_ptr<PlainFile> file,
                                 ClearCapabilitiesCallback clear_capabilities)
    : clear_capabilities_(std::move(clear_capabilities)) {
  CHECK(file != nullptr) << "file_ != nullptr";
  current_ = std::make_shared<Generation>(std::move(file));
}

SnapshottedFile::~SnapshottedFile() = default;

std::shared_ptr<SnapshottedFile::Generation> SnapshottedFile::Use() {
  MutexLock lock(&mutex_);
  ++current_->users;
  return current_;
}

SnapshottedFile::FileUse::FileUse(SnapshottedFile* owner)
    : owner_(owner), generation_(owner->Use()) {}

SnapshottedFile::FileUse::~FileUse() {
  MutexLock lock(&owner_->mutex_);
  if (--generation_->users == 0) owner_->changed_.NotifyAll();
}

void SnapshottedFile::ClearSpecialCapabilities() {
  if (!has_special_capabilities_.exchange(false)) return;
  try {
    // Until the first Reconfigure the wrapper has no id of its own; the wrapped file has it.
    std::string global_file_id = GetGlobalFileId();
    if (global_file_id.empty()) global_file_id = FileUse(this)->GetGlobalFileId();
    clear_capabilities_(ExtractFileIdFromGlobalFileId(global_file_id));
  } catch (...) {
    has_special_capabilities_.store(true);
    throw;
  }
}

void SnapshottedFile::OpenFile(int32_t flags, const pbrpc::openResponse& response,
                               bool may_retry_open, const OpenFileInfoHolder& open_file_info,
                               bool preopen, PreopenDoneCallback preopen_done) {
  has_special_capabilities_.store(response.has_special_capabilites());
  const FileUse file(this);
  file->OpenFile(flags, response, may_retry_open, open_file_info, preopen,
                  std::move(preopen_done));
}

void SnapshottedFile::OpenFromOpenState(
    int32_t flags, const pbrpc::openResponse& response,
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& size_record,
    const OpenFileInfoHolder& open_file_info) {
  const FileUse file(this);
  file->OpenFromOpenState(flags, response, size_record, open_file_info);
}

osd::StorageService* SnapshottedFile::GetLockingOsdClient() {
  const FileUse file(this);
  return file->GetLockingOsdClient();
}

void SnapshottedFile::Reconfigure(const pbrpc::openResponse& response) {
  std::shared_ptr<Generation> old;
  {
    MutexLock lock(&mutex_);
    if (!response.file_was_created()) {
      LOG(ERROR) << "Refused to replace the I/O object of file " << global_file_id_
                 << " for an open response that did not create the file";
      throw PosixErrorException("open response of an existing file cannot replace the I/O object",
                                EIO);
    }
    // One at a time: each closes the file it replaced.
    while (reconfiguring_) changed_.Wait(&lock);
    reconfiguring_ = true;
    old = current_;
  }
  const ScopeGuard done([this] {
    MutexLock lock(&mutex_);
    reconfiguring_ = false;
    changed_.NotifyAll();
  });
  // The fresh file's configuration sends nothing; operations go on in the old file meanwhile.
  auto fresh = std::make_shared<Generation>(
      std::make_unique<PlainFile>(*old->file, response.stat().snapshot_version()));
  fresh->file->Reconfigure(response);
  fresh->file->SetFileHasJustBeenCreated();
  const std::string global_file_id = fresh->file->GetGlobalFileId();
  {
    MutexLock lock(&mutex_);
    current_ = fresh;
    global_file_id_ = global_file_id;
    // Operations that took the old file before the swap finish in it before it is closed.
    while (old->users > 0) changed_.Wait(&lock);
  }
  // Its requests (write-backs, close notices) go out with no lock held.
  old->file->Close();
}

void SnapshottedFile::TryReconfigure(const pbrpc::FileLayout& layout) {
  const FileUse file(this);
  file->TryReconfigure(layout);
}

void SnapshottedFile::ReconfigureAsync(const pbrpc::FileLayout& layout) {
  const FileUse file(this);
  file->ReconfigureAsync(layout);
}

void SnapshottedFile::UpdateEcState() {
  const FileUse file(this);
  file->UpdateEcState();
}

void SnapshottedFile::Close() {
  const FileUse file(this);
  file->Close();
}

bool SnapshottedFile::IsErasureCoded() {
  const FileUse file(this);
  return file->IsErasureCoded();
}

std::string SnapshottedFile::GetGlobalFileId() {
  MutexLock lock(&mutex_);
  return global_file_id_;
}

bool SnapshottedFile::WasFileSizeFixedOnOpen() {
  const FileUse file(this);
  return file->WasFileSizeFixedOnOpen();
}

int32_t SnapshottedFile::Read(ReadResultView* destination, const Range& range, bool direct_io,
                              IoCompletion completion, uint64_t stream_key) {
  const FileUse file(this);
  return file->Read(destination, range, direct_io, std::move(completion), stream_key);
}

void SnapshottedFile::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  const FileUse file(this);
  file->Truncate(new_file_size, truncate_epoch);
}

void SnapshottedFile::Sync(bool datasync) {
  const FileUse file(this);
  file->Sync(datasync);
}

void SnapshottedFile::Flush(bool blocking) {
  const FileUse file(this);
  file->Flush(blocking);
}

void SnapshottedFile::DeleteFileData() {
  const FileUse file(this);
  file->DeleteFileData();
}

PlainFile::FileSizeRecord SnapshottedFile::GetFileSizeRecord() {
  const FileUse file(this);
  return file->GetFileSizeRecord();
}

void SnapshottedFile::UpdateFileSizeFromStorage(const pbrpc::OSDWriteResponse& metadata_size) {
  const FileUse file(this);
  file->UpdateFileSizeFromStorage(metadata_size);
}

void SnapshottedFile::CatchUpErasureCodedSegments() {
  const FileUse file(this);
  file->CatchUpErasureCodedSegments();
}

void SnapshottedFile::CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes) {
  const FileUse file(this);
  file->CatchUp(segment_offset, stripes);
}

void SnapshottedFile::GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) {
  const FileUse file(this);
  file->GetRebuildState(segment_offset, state);
}

void SnapshottedFile::RebuildObject(int64_t segment_offset, int64_t object_no,
                                    const std::vector<int32_t>& stripes) {
  const FileUse file(this);
  file->RebuildObject(segment_offset, object_no, stripes);
}

void SnapshottedFile::RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes) {
  const FileUse file(this);
  file->RebuildStripes(segment_offset, stripes);
}

void SnapshottedFile::CheckConsistencyAndRepair(int64_t segment_offset) {
  const FileUse file(this);
  file->CheckConsistencyAndRepair(segment_offset);
}

void SnapshottedFile::DropCache() {
  const FileUse file(this);
  file->DropCache();
}

void SnapshottedFile::SetMtime(int64_t mtime_ns) {
  const FileUse file(this);
  file->SetMtime(mtime_ns);
}

bool SnapshottedFile::GetClientXattr(const std::string& name, std::string* value) {
  const FileUse file(this);
  return file->GetClientXattr(name, value);
}

int32_t SnapshottedFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                           int32_t count, uint8_t* bitmap, int64_t bitmap_bytes) {
  const FileUse file(this);
  return file->GetChangedObjects(file_versions, base_versions, count, bitmap, bitmap_bytes);
}

int64_t SnapshottedFile::GetObjectSize() {
  const FileUse file(this);
  return file->GetObjectSize();
}

int32_t SnapshottedFile::GetTotalStripeCount() {
  const FileUse file(this);
  return file->GetTotalStripeCount();
}

void SnapshottedFile::ClearCacheConfigurationFlag() {
  const FileUse file(this);
  file->ClearCacheConfigurationFlag();
}

int64_t SnapshottedFile::ValidateFileSize() {
  const FileUse file(this);
  return file->ValidateFileSize();
}

void SnapshottedFile::ForgetFileHandle(const void* file_handle) {
  const FileUse file(this);
  file->ForgetFileHandle(file_handle);
}

int32_t SnapshottedFile::Write(const char* data, const Range& range, bool synchronous,
                               bool direct_io, IoCompletion completion, bool deallocate,
                               bool clear_special_capabilities, uint64_t stream_key) {
  const FileUse file(this);
  if (clear_special_capabilities) ClearSpecialCapabilities();
  return file->Write(data, range, synchronous, direct_io, std::move(completion), deallocate,
                      clear_special_capabilities, stream_key);
}

std::unique_ptr<SnapshottedFile> CreateSnapshottedFile(
    VolumeHandle* volume_handle, const pbrpc::openResponse& response,
    pbrpc::MRCService* mrc_service_client, OsdClientFactory* osd_client_factory,
    CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
    AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter, bool direct_io,
    FileSizeValidationMode file_size_validation_mode, bool no_data_access,
    PlainFile::PagecacheStoreCallback pagecache_store_cb) {
  auto file = std::make_unique<PlainFile>(
      mrc_service_client, osd_client_factory, credentials_holder, file_size_updater, lock_manager,
      delete_file_limiter, direct_io, file_size_validation_mode, no_data_access,
      std::move(pagecache_store_cb), response.stat().snapshot_version());
  file->Reconfigure(response);
  return std::make_unique<SnapshottedFile>(std::move(file), volume_handle);
}

}  // namespace norvane
