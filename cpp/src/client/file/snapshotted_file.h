// SnapshottedFile: the I/O object through which every open file is reached. It owns one
// PlainFile and forwards every operation to it, so that Reconfigure with a response for a newly
// created file can swap the PlainFile for a fresh one. It also remembers whether the last open
// granted special capabilities and clears them at the metadata service before the first write
// that asks for it.
//
// Thread-safety: internal locking; forwarded operations run in parallel. `mutex_` is held only to
// take the current PlainFile and count the operation as its user (FileUse), never across an
// operation's requests. Reconfigure configures the fresh file (which sends nothing) while
// operations go on in the old one, swaps it in, and closes the old one once the operations inside
// it have left; operations that start after the swap go to the fresh one.

#ifndef NORVANE_FILE_SNAPSHOTTED_FILE_H_
#define NORVANE_FILE_SNAPSHOTTED_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/file/file_io.h"
#include "client/file/plain_file.h"
#include "client/sync/mutex.h"

namespace norvane {

class VolumeHandle;

class SnapshottedFile : public FileIO {
 public:
  // Asks the metadata service to clear the special capabilities of the file with that id;
  // throws on failure.
  using ClearCapabilitiesCallback = std::function<void(uint64_t file_id)>;

  // Clears special capabilities through `volume_handle` (not owned, outlives the file).
  SnapshottedFile(std::unique_ptr<PlainFile> file, VolumeHandle* volume_handle);
  SnapshottedFile(std::unique_ptr<PlainFile> file, ClearCapabilitiesCallback clear_capabilities);
  ~SnapshottedFile() override;
  SnapshottedFile(const SnapshottedFile&) = delete;
  SnapshottedFile& operator=(const SnapshottedFile&) = delete;

  // When the last open granted special capabilities that were not cleared yet: clears them at
  // the metadata service (one request however many writers ask at once). On failure the flag
  // stays set and the exception reaches the caller. It reads the file's id under mutex_ (the
  // wrapped file's, through a use of its own, before the first Reconfigure gave the wrapper one)
  // and sends its request with no lock held, so it may run beside a Reconfigure; Write calls it
  // inside its use of the file.
  void ClearSpecialCapabilities() EXCLUDES(mutex_);
  bool has_special_capabilities() const { return has_special_capabilities_.load(); }

  // ---- FileIO, each forwarded inside a use of the current PlainFile (FileUse).
  void OpenFile(int32_t flags, const pbrpc::openResponse& response, bool may_retry_open,
                const OpenFileInfoHolder& open_file_info, bool preopen,
                PreopenDoneCallback preopen_done) override;
  void OpenFromOpenState(int32_t flags, const pbrpc::openResponse& response,
                         const pbrpc::UpdateFileSizeRequest_FileSizeRecord& size_record,
                         const OpenFileInfoHolder& open_file_info) override;
  int32_t Read(ReadResultView* destination, const Range& range, bool direct_io,
               IoCompletion completion, uint64_t stream_key) override;
  // With `clear_special_capabilities`, ClearSpecialCapabilities first: its failure reaches the
  // writer and nothing is written.
  int32_t Write(const char* data, const Range& range, bool synchronous, bool direct_io,
                IoCompletion completion, bool deallocate, bool clear_special_capabilities,
                uint64_t stream_key) override;
  void Truncate(int64_t new_file_size, int64_t truncate_epoch) override;
  void Sync(bool datasync) override;
  void Flush(bool blocking) override;
  void DeleteFileData() override;
  osd::StorageService* GetLockingOsdClient() override;
  FileSizeRecord GetFileSizeRecord() override;
  void UpdateFileSizeFromStorage(const pbrpc::OSDWriteResponse& metadata_size) override;
  // Replaces the wrapped file by a fresh one configured for `response`, which must report a
  // created file (PosixErrorException EIO otherwise), and closes the old one once no operation
  // is inside it. A failure to configure the fresh file leaves the old one in place. Runs one
  // at a time. REQUIRES: the calling thread is inside no operation of this file.
  void Reconfigure(const pbrpc::openResponse& response) override;
  void TryReconfigure(const pbrpc::FileLayout& layout) override;
  void ReconfigureAsync(const pbrpc::FileLayout& layout) override;
  void CatchUpErasureCodedSegments() override;
  void CatchUp(int64_t segment_offset, const std::vector<int32_t>& stripes) override;
  void GetRebuildState(int64_t segment_offset, jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_offset, int64_t object_no,
                     const std::vector<int32_t>& stripes) override;
  void RebuildStripes(int64_t segment_offset, const std::vector<int32_t>& stripes) override;
  void CheckConsistencyAndRepair(int64_t segment_offset) override;
  void UpdateEcState() override;
  void Close() override;
  void DropCache() override;
  void SetMtime(int64_t mtime_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                            uint8_t* bitmap, int64_t bitmap_bytes) override;
  int64_t GetObjectSize() override;
  int32_t GetTotalStripeCount() override;
  bool IsErasureCoded() override;
  void ClearCacheConfigurationFlag() override;
  // The wrapper's own copy, set by Reconfigure; empty before.
  std::string GetGlobalFileId() override;
  bool WasFileSizeFixedOnOpen() override;
  int64_t ValidateFileSize() override;
  void ForgetFileHandle(const void* file_handle) override;

 private:
  // One PlainFile and how many operations are inside it.
  struct Generation {
    explicit Generation(std::unique_ptr<PlainFile> plain) : file(std::move(plain)) {}
    const std::unique_ptr<PlainFile> file;
    int32_t users = 0;  // read and changed under the wrapper's mutex_
  };
  // The current PlainFile for the scope of one forwarded operation, counted as its user.
  class FileUse {
   public:
    explicit FileUse(SnapshottedFile* owner);
    ~FileUse();
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
    PlainFile* operator->() const { return generation_->file.get(); }

   private:
    SnapshottedFile* const owner_;
    const std::shared_ptr<Generation> generation_;
  };
  // The current generation, counted as used. REQUIRES: mutex_ not held.
  std::shared_ptr<Generation> Use();

  const ClearCapabilitiesCallback clear_capabilities_;
  std::atomic<bool> has_special_capabilities_{false};
  Mutex mutex_;
  // Signalled when a generation's last user leaves or a Reconfigure ends.
  ConditionVariable changed_;
  std::shared_ptr<Generation> current_ GUARDED_BY(mutex_);
  std::string global_file_id_ GUARDED_BY(mutex_);
  bool reconfiguring_ GUARDED_BY(mutex_) = false;
};

// Makes the PlainFile of an open file for `response` (snapshot version from its stat), applies
// the response to it and wraps it. A failure destroys the PlainFile and reaches the caller.
std::unique_ptr<SnapshottedFile> CreateSnapshottedFile(
    VolumeHandle* volume_handle, const pbrpc::openResponse& response,
    pbrpc::MRCService* mrc_service_client, OsdClientFactory* osd_client_factory,
    CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
    AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter, bool direct_io,
    FileSizeValidationMode file_size_validation_mode, bool no_data_access,
    PlainFile::PagecacheStoreCallback pagecache_store_cb);

}  // namespace norvane

#endif  // NORVANE_FILE_SNAPSHOTTED_FILE_H_
