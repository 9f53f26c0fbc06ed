// FileSegment: the file-side face of one segment of a file's layout. It owns the segment object
// (BaseSegment), knows which file bytes the segment holds, converts file offsets to segment
// offsets, cuts reads, writes and prefetches into one operation per object, joins the
// per-object completions into one, and passes the segment's size records up to the file in file
// coordinates. Every other operation is forwarded unchanged.
//
// Coordinates: segment offset = file offset - start. A file size s becomes the segment size
// max(0, min(s, end) - start) (ClampOffsetToRange).
//
// Thread-safety: immutable after construction; may be used from any number of threads. The
// segment object below serialises what needs it; per-object completions touch only their waiter.

#ifndef NORVANE_SEGMENT_FILE_SEGMENT_H_
#define NORVANE_SEGMENT_FILE_SEGMENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/base/format.h"
#include "client/base/range.h"
#include "client/cache/prefetch_operation.h"
#include "client/io/file_size_sink.h"
#include "client/io/read_result.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace norvane::pbrpc {
class Segment;
}  // namespace norvane::pbrpc

namespace norvane {

namespace jni {
class EcRebuildState;
}  // namespace jni

class BaseSegment;
class DeleteFileLimiter;
class OsdClientFactory;

class FileSegment : public FileSizeSink {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  using IoCallback = std::function<void(int64_t)>;
  using LocalFileSizeUpdater = std::function<void(const FileSizeRecord&)>;

  // `length` is the largest int64 for an unbounded last segment. `parent` (the file) outlives
  // the segment. REQUIRES: base_segment and local_filesize_updater are set (fatal).
  // The owner then registers the segment as the segment object's size sink and installs
  // UpdateLocalFileSize as its file-size callback.
  FileSegment(std::string name, int64_t start, int64_t length, int64_t object_size,
              int32_t block_size, std::unique_ptr<BaseSegment> base_segment,
              FileSizeSinkWithSource* parent, LocalFileSizeUpdater local_filesize_updater);
  ~FileSegment() override;
  FileSegment(const FileSegment&) = delete;
  FileSegment& operator=(const FileSegment&) = delete;

  // ---- Data (file coordinates). REQUIRES: the range lies inside the segment (fatal).
  // Reads `range` into `result`, one segment-object read per object; returns the sum of their
  // returns. With `callback`, it is called once with the sum of the objects' results.
  int64_t Read(const Range& range, ReadResultView result, bool direct, IoCallback callback,
               AccessPattern pattern);
  // The flags are passed through unchanged: synchronous, direct, deallocate.
  void Write(const Range& range, const char* data, bool synchronous, bool direct,
             IoCallback callback, bool deallocate, AccessPattern pattern);
  // Prefetches the objects of the range; returns the bytes of whole objects covered (possibly
  // more than asked). REQUIRES: io_callback is set.
  int64_t Prefetch(const Range& prefetch_range, IoCallback io_callback);
  // The segment to the part of `new_file_size` that falls into it.
  void Truncate(int64_t new_file_size, int64_t truncate_epoch);

  // ---- Sizes.
  void InitializeFileSize(int64_t file_size, int64_t truncate_epoch, bool fix, bool* wrong,
                          bool* second);
  void MarkModified() override;
  // A record in segment coordinates from the segment object: an empty record of a later segment
  // says nothing and is dropped; one beyond the segment's length came from a storage service
  // that is wrong and is logged and dropped; otherwise it reaches the file in file coordinates.
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override;
  // The segment object's file-size callback.
  void UpdateLocalFileSize(const FileSizeRecord& record);
  void SetFileSizeRecord(const FileSizeRecord& record);
  FileSizeRecord GetFileSizeRecord();
  FileSizeRecord GetSegmentFileSizeRecord();

  // ---- Queries.
  const Range& GetRange() const { return segment_range_; }
  int64_t GetStartOffset() const { return segment_range_.Begin(); }
  int64_t GetObjectSize() const { return object_size_; }
  int32_t GetBlockSize() const { return block_size_; }
  bool ContainsOffset(int64_t offset) const;
  bool MatchesLayoutSegment(const pbrpc::Segment& segment) const;
  BaseSegment* base_segment() const { return base_segment_.get(); }
  const std::string& name() const { return name_; }

  // ---- Forwarded to the segment object.
  void MarkFileSizeInitialized();
  void ApplyFileSizeToStripes(int64_t file_size, int64_t truncate_epoch);
  void AllowFileSize(int64_t file_size, int64_t truncate_epoch);
  void UpdateFileSizeFromStorage();
  void SetFileHasJustBeenCreated();
  int64_t GetMinimumTruncateEpochForSanityCheck();
  void Close();
  void DeleteFileData(OsdClientFactory* client_factory, DeleteFileLimiter* limiter);
  osd::StorageService* GetLockingOsdClientForStripe(int32_t stripe_no);
  void PrefetchRange(PrefetchOperation::Range range);
  void Sync();
  void Flush();
  bool SetWritable();
  void CatchUp(const std::vector<int32_t>& stripes);
  void GetRebuildState(jni::EcRebuildState* state);
  void RebuildObject(int64_t object_no, const std::vector<int32_t>& stripes);
  void RebuildStripes(const std::vector<int32_t>& stripes);
  void CheckConsistencyAndRepair(int64_t ctime_at_open_s,
                                 const std::vector<int64_t>& replica_set_versions);
  void UpdateEcState();
  void ResetEcStateForReading();
  void DiscardDirtyDataDueToLostLock();
  void DropCache();
  std::string GetHealth();
  nlohmann::json ToJson();
  // `length` bytes from the file offset, widened to whole blocks (file coordinates).
  Range GetBlockAlignedRange(int64_t offset, int64_t length);
  int64_t GetNumStripes();
  void GetChangedObjects(const int64_t* known_versions, int64_t* new_versions, uint8_t* bitmap,
                         int64_t bitmap_bytes);
  bool IsErasureCoded();
  void ValidateFileSize();

  int64_t ClampOffsetToRange(int64_t file_size) const;

 private:
  const std::string name_;
  const Range segment_range_;
  const int64_t object_size_;
  const int32_t block_size_;
  std::unique_ptr<BaseSegment> base_segment_;
  FileSizeSinkWithSource* const parent_;
  LocalFileSizeUpdater local_filesize_updater_;
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_FILE_SEGMENT_H_
