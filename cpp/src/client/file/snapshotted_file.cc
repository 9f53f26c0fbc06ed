#include "client/file/snapshotted_file.h"

#include <cerrno>
#include <utility>

#include "client/base/exceptions.h"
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

int32_t SnapshottedFile::Read(ReadResultView* destination, const Range& range, bool direct_io,
                              IoCompletion completion, uint64_t stream_key) {
  ReaderMutexLock lock(&mutex_);
  return file_->Read(destination, range, direct_io, std::move(completion), stream_key);
}

void SnapshottedFile::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  ReaderMutexLock lock(&mutex_);
  file_->Truncate(new_file_size, truncate_epoch);
}

void SnapshottedFile::Sync(bool datasync) {
  ReaderMutexLock lock(&mutex_);
  file_->Sync(datasync);
}

void SnapshottedFile::Flush(bool blocking) {
  ReaderMutexLock lock(&mutex_);
  file_->Flush(blocking);
}

void SnapshottedFile::DeleteFileData() {
  ReaderMutexLock lock(&mutex_);
  file_->DeleteFileData();
}

PlainFile::FileSizeRecord SnapshottedFile::GetFileSizeRecord() {
  ReaderMutexLock lock(&mutex_);
  return file_->GetFileSizeRecord();
}

void SnapshottedFile::UpdateFileSizeFromStorage() {
  ReaderMutexLock lock(&mutex_);
  file_->UpdateFileSizeFromStorage();
}

void SnapshottedFile::CatchUpErasureCodedSegments() {
  ReaderMutexLock lock(&mutex_);
  file_->CatchUpErasureCodedSegments();
}

void SnapshottedFile::CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes) {
  ReaderMutexLock lock(&mutex_);
  file_->CatchUp(segment_offset, stripes);
}

void SnapshottedFile::GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) {
  ReaderMutexLock lock(&mutex_);
  file_->GetRebuildState(segment_offset, state);
}

void SnapshottedFile::RebuildObject(int64_t segment_offset, int64_t object_no,
                                    const std::vector<int32_t>& stripes) {
  ReaderMutexLock lock(&mutex_);
  file_->RebuildObject(segment_offset, object_no, stripes);
}

void SnapshottedFile::RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes) {
  ReaderMutexLock lock(&mutex_);
  file_->RebuildStripes(segment_offset, stripes);
}

void SnapshottedFile::CheckConsistencyAndRepair(int64_t segment_offset) {
  ReaderMutexLock lock(&mutex_);
  file_->CheckConsistencyAndRepair(segment_offset);
}

void SnapshottedFile::DropCache() {
  ReaderMutexLock lock(&mutex_);
  file_->DropCache();
}

void SnapshottedFile::SetMtime(int64_t mtime_ns) {
  ReaderMutexLock lock(&mutex_);
  file_->SetMtime(mtime_ns);
}

bool SnapshottedFile::GetClientXattr(const std::string& name, std::string* value) {
  ReaderMutexLock lock(&mutex_);
  return file_->GetClientXattr(name, value);
}

int32_t SnapshottedFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                           int32_t count, uint8_t* bitmap, int64_t bitmap_bytes) {
  ReaderMutexLock lock(&mutex_);
  return file_->GetChangedObjects(file_versions, base_versions, count, bitmap, bitmap_bytes);
}

int64_t SnapshottedFile::GetObjectSize() {
  ReaderMutexLock lock(&mutex_);
  return file_->GetObjectSize();
}

int32_t SnapshottedFile::GetTotalStripeCount() {
  ReaderMutexLock lock(&mutex_);
  return file_->GetTotalStripeCount();
}

void SnapshottedFile::ClearCacheConfigurationFlag() {
  ReaderMutexLock lock(&mutex_);
  file_->ClearCacheConfigurationFlag();
}

int64_t SnapshottedFile::ValidateFileSize() {
  ReaderMutexLock lock(&mutex_);
  return file_->ValidateFileSize();
}

void SnapshottedFile::ForgetFileHandle(const void* file_handle) {
  ReaderMutexLock lock(&mutex_);
  file_->ForgetFileHandle(file_handle);
}

int32_t SnapshottedFile::Write(const char* data, const Range& range, bool synchronous,
                               bool direct_io, IoCompletion completion, bool deallocate,
                               bool clear_special_capabilities, uint64_t stream_key) {
  ReaderMutexLock lock(&mutex_);
  if (clear_special_capabilities) ClearSpecialCapabilities();
  return file_->Write(data, range, synchronous, direct_io, std::move(completion), deallocate,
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
