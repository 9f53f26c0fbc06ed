// FileSizeHolder: the size of one stripe file as the client knows it: the record the storage
// service last reported, raised by local writes beyond it. It also holds the end-of-file token,
// which lets writes that extend the stripe run one at a time, and merges the size reports of
// storage answers. Sizes are in the stripe's own byte space.
//
// A storage answer is outside input: after the size taken at the file's open, a report that
// would move the size past what the stripe's own writes, its truncates and the sizes the opens
// and the metadata service give, or bring a truncate epoch beyond those, is cut to them and
// logged (a read of the stripe would serve bytes no write put there, and the size would travel on
// to the metadata service).
//
// Thread-safety: internal locking. The holder's mutex is a leaf lock: callers may hold the
// stripe's cache mutex or an object's mutex. NotifySink and ReportModification call the sink
// without it.

#ifndef NORVANE_CACHE_FILE_SIZE_HOLDER_H_
#define NORVANE_CACHE_FILE_SIZE_HOLDER_H_

#include <cstdint>
#include <string>

#include "client/cache/cached_object.h"
#include "client/sync/mutex.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {

class FileSizeSink;

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

class FileSizeHolder : public FileSizeHolderInterface {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

  // `size_sink` is not owned, may be null and must outlive the holder.
  FileSizeHolder(int64_t object_size, std::string path, bool handle_concurrent_appends,
                 FileSizeSink* size_sink);
  FileSizeHolder(const FileSizeHolder&) = delete;
  FileSizeHolder& operator=(const FileSizeHolder&) = delete;

  // Before a write to `object_no`: takes the end-of-file token when the write extends the stripe
  // (waiting while another write holds it, even for the same object, until `deadline_ms`);
  // returns the bytes of the object below the end of file. REQUIRES: the size is initialized
  // (fatal otherwise).
  int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no, int64_t deadline_ms) override;
  using FileSizeHolderInterface::PrepareWriteAndMaybeLockEofObject;
  // Releases the token when `object_no` holds it; with `length` >= 0 raises the logical size to
  // object_no * object size + offset + length (never lowers it).
  void CommitWrite(int64_t object_no, int64_t offset, int64_t length) override;
  // Before a write whose answer may come before its CommitWrite: storage reports may tell a size
  // up to `end` from now on.
  void ExpectWriteEnd(int64_t end);
  // The metadata service gives the stripe `size` under `truncate_epoch`: storage reports may tell
  // as much from now on.
  void AllowSize(int64_t size, int64_t truncate_epoch);
  int64_t ValidBytesOfObject(int64_t object_no) override;
  // Sets size and epoch. REQUIRES: the token is free (a truncate runs with a barrier; fatal).
  void CommitTruncate(int64_t size, int64_t truncate_epoch);
  // Merges a storage size report: the first one is taken whatever it holds, later ones only when
  // newer (CompareFileSizeRecords). A newer one of another epoch that nobody expected is logged
  // as a concurrent truncate. A report with a negative size or epoch is dropped with a log line;
  // one beyond what the stripe's writes, truncates and opens give (above) is cut to that, unless
  // it answers the stripe's own truncate (`truncating`).
  void Update(const pbrpc::OSDWriteResponse& report, bool truncating, bool applied) override;
  // Merges a report that the file's open took from the storage service (or the segment's own
  // size logic made): later reports may tell its size and epoch.
  void Adopt(const pbrpc::OSDWriteResponse& report, bool applied);
  // Hands the report, as a size record, to the sink (when set; reports with a negative size or
  // epoch are not passed on, and one beyond what Update takes is cut as there).
  void NotifySink(const pbrpc::OSDWriteResponse& report);
  // Tells the sink that the stripe was written without a size report.
  void ReportModification() override;
  void UpdateAndNotify(const pbrpc::OSDWriteResponse& report) override;
  // Sets the record without comparison and marks it initialized; later reports may tell its size
  // and epoch.
  void Replace(const pbrpc::OSDWriteResponse& report);
  FileSizeRecord GetFileSize() override;
  bool file_size_initialized();
  bool last_update_applied();
  bool has_size_sink() const { return size_sink_ != nullptr; }

 private:
  bool NeedsEofToken(int64_t object_no) const REQUIRES(mutex_);
  int64_t ValidBytesUnmutexed(int64_t object_no) const REQUIRES(mutex_);
  void RaiseBoundsUnmutexed(int64_t size, int64_t truncate_epoch) REQUIRES(mutex_);
  // Once the size is initialized, cuts `record` to the bounds; logs the first cut.
  void CutToBoundsUnmutexed(FileSizeRecord* record) REQUIRES(mutex_);
  void MergeUnmutexed(const FileSizeRecord& record, bool truncating, bool applied)
      REQUIRES(mutex_);

  const int64_t object_size_;
  const std::string path_;
  const bool handle_concurrent_appends_;
  FileSizeSink* const size_sink_;
  Mutex mutex_;
  ConditionVariable eof_released_;
  FileSizeRecord file_size_ GUARDED_BY(mutex_);
  bool file_size_initialized_ GUARDED_BY(mutex_) = false;
  int64_t eof_token_ GUARDED_BY(mutex_) = -1;
  bool last_update_applied_ GUARDED_BY(mutex_) = false;
  // The largest size and truncate epoch a storage report may tell once the size is initialized.
  int64_t size_bound_ GUARDED_BY(mutex_) = 0;
  int64_t epoch_bound_ GUARDED_BY(mutex_) = 0;
  bool cut_logged_ GUARDED_BY(mutex_) = false;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_FILE_SIZE_HOLDER_H_
