#include "file/snapshotted_file.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "log/logging.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/volume_handle.h"
#include "volume/volume_helpers.h"

namespace norvane {

SnapshottedFile::SnapshottedFile(std::unique_ptr<PlainFile> file, VolumeHandle* volume_handle)
    : SnapshottedFile(std::move(file), [volume_handle](uint64_t file_id) {
        volume_handle->SetAttrOnFile(file_id_t(static_cast<int64_t>(file_id)));
      }) {}

SnapshottedFile::SnapshottedFile(std::unique_ptr<PlainFile> file,
                                 ClearCapabilitiesCallback clear_capabilities)
    : clear_capabilities_(std::move(clear_capabilities)), file_(std::move(file)) {
  CHECK(file_ != nullptr) << "file_ != nullptr";
}

SnapshottedFile::~SnapshottedFile() = default;

void SnapshottedFile::ClearSpecialCapabilities() {
  if (!has_special_capabilities_.exchange(false)) return;
  try {
    // Until the first Reconfigure the wrapper has no id of its own; the wrapped file has it.
    std::string global_file_id = global_file_id_;
    if (global_file_id.empty()) global_file_id = file_->GetGlobalFileId();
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
  ReaderMutexLock lock(&mutex_);
  file_->OpenFile(flags, response, may_retry_open, open_file_info, preopen,
                  std::move(preopen_done));
}

void SnapshottedFile::OpenFromOpenState(
    int32_t flags, const pbrpc::openResponse& response,
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& size_record,
    const OpenFileInfoHolder& open_file_info) {
  ReaderMutexLock lock(&mutex_);
  file_->OpenFromOpenState(flags, response, size_record, open_file_info);
}

osd::StorageService* SnapshottedFile::GetLockingOsdClient() {
  ReaderMutexLock lock(&mutex_);
  return file_->GetLockingOsdClient();
}

void SnapshottedFile::Reconfigure(const pbrpc::openResponse& response) {
  WriterMutexLock lock(&mutex_);
  if (!response.file_was_created()) {
    LOG(ERROR) << "Refused to replace the I/O object of file " << global_file_id_
               << " for an open response that did not create the file";
    throw PosixErrorException("open response of an existing file cannot replace the I/O object",
                              EIO);
  }
  file_->Close();
  file_ = std::make_unique<PlainFile>(*file_, response.stat().snapshot_version());
  file_->Reconfigure(response);
  file_->SetFileHasJustBeenCreated();
  global_file_id_ = file_->GetGlobalFileId();
}

void SnapshottedFile::TryReconfigure(const pbrpc::FileLayout& layout) {
  ReaderMutexLock lock(&mutex_);
  file_->TryReconfigure(layout);
}

void SnapshottedFile::ReconfigureAsync(const pbrpc::FileLayout& layout) {
  ReaderMutexLock lock(&mutex_);
  file_->ReconfigureAsync(layout);
}

void SnapshottedFile::UpdateEcState() {
  ReaderMutexLock lock(&mutex_);
  file_->UpdateEcState();
}

void SnapshottedFile::Close() {
  ReaderMutexLock lock(&mutex_);
  file_->Close();
}

bool SnapshottedFile::IsErasureCoded() {
  ReaderMutexLock lock(&mutex_);
  return file_->IsErasureCoded();
}

std::string SnapshottedFile::GetGlobalFileId() {
  ReaderMutexLock lock(&mutex_);
  return global_file_id_;
}

bool SnapshottedFile::WasFileSizeFixedOnOpen() {
  ReaderMutexLock lock(&mutex_);
  return file_->WasFileSizeFixedOnOpen();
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
