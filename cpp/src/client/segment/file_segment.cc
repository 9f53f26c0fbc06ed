/*
 * Translates between file offsets and offsets counted from one segment's start, and passes the
 * work to the owned segment object. Data calls go down: the range is checked, made relative to the
 * start, and split by object; the callbacks handed to the objects share one waiter that adds up
 * their results. Sizes travel both ways: file sizes are clamped on the way down, while size
 * records coming up get the segment start added before they reach the parent sink or the local
 * size updater. The remaining calls are forwarded, with little or no conversion.
 */
#include "client/segment/file_segment.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/segment/base_segment.h"
#include "client/segment/wait_on_callbacks.h"
#include "client/threads/trace.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane {
namespace {

// Doubles as the end offset that marks an unbounded segment, which MatchesLayoutSegment compares
// against.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// The per-object callback of an operation with a caller callback: appends the object's result
// to the shared waiter, whose completion hands the sum to the caller.
class ObjectResults {
 public:
  // Without a callback no waiter is created, so ForObject hands out empty callbacks and nothing is
  // collected.
  explicit ObjectResults(FileSegment::IoCallback callback) {
    if (!callback) return;
    waiter_ = WaitOnCallbacks<int64_t>::Create(
        [callback = std::move(callback)](const std::vector<int64_t>& results) {
          // The int64_t{0} start value sets the type of the sum; a plain 0 would add in int and
          // truncate large byte counts. With no results the sum is 0.
          callback(std::accumulate(results.begin(), results.end(), int64_t{0}));
        });
  }
  // Empty without a caller callback.
  FileSegment::IoCallback ForObject() const {
    if (!waiter_) return nullptr;
    // Each callback holds its own reference to the waiter. While the ObjectResults in the calling
    // method also holds one, an object that completes at once cannot trigger the sum before the
    // later objects have been started.
    return [waiter = waiter_](int64_t result) { waiter->Append(result); };
  }

 private:
  // Dropped when the operation returns (or throws); the completion runs with the last reference.
  std::shared_ptr<WaitOnCallbacks<int64_t>> waiter_;
};

}  // namespace

// With start 100 and the largest int64 as length, the size becomes that maximum minus 100, so
// End() is exactly kUnbounded. This needs a start that is not negative, since the subtraction
// would overflow otherwise.
FileSegment::FileSegment(std::string name, int64_t start, int64_t length, int64_t object_size,
                         int32_t block_size, std::unique_ptr<BaseSegment> base_segment,
                         FileSizeSinkWithSource* parent,
                         LocalFileSizeUpdater local_filesize_updater)
    : name_(std::move(name)),
      // An unbounded segment ends at the largest offset; start + length must not overflow.
      segment_range_(start, std::min(length, kUnbounded - start)),
      object_size_(object_size),
      block_size_(block_size),
      base_segment_(std::move(base_segment)),
      parent_(parent),
      local_filesize_updater_(std::move(local_filesize_updater)) {
  // The checks read the members because the parameters have already been moved from. An empty
  // updater would otherwise only show up later, as an exception when UpdateLocalFileSize calls it.
  CHECK(local_filesize_updater_) << "local_filesize_updater_";
  CHECK(base_segment_ != nullptr) << "base_segment_";
  // Read, Prefetch and GetChangedObjects divide by this value.
  CHECK(object_size_ > 0) << "object_size_ > 0";
}

FileSegment::~FileSegment() {
  local_filesize_updater_ = nullptr;
  base_segment_.reset();
}

// For a segment covering 100 to 150, a file size of 120 gives 20, 80 gives 0 because the file ends
// before the segment, and 400 gives 50, the full segment.
int64_t FileSegment::ClampOffsetToRange(int64_t file_size) const {
  return std::max<int64_t>(0, std::min(file_size, segment_range_.End()) - segment_range_.Begin());
}

int64_t FileSegment::Read(const Range& range, ReadResultView result, bool direct,
                          IoCallback callback, AccessPattern pattern) {
  CHECK(segment_range_.contains(range))
      << "segment_range_.contains(range) " << name_ << " read range " << range << " not in "
      << segment_range_;
  // An empty range must not reach the loop: with rel 0 and end 0, (end - 1) / object_size_ rounds
  // toward zero and one object would be read for no bytes. The caller still gets its callback,
  // with 0.
  if (range.size() <= 0) {
    if (callback) callback(0);
    return 0;
  }
  const int64_t rel = range.Begin() - segment_range_.Begin();
  const int64_t end = rel + range.size();
  int64_t total = 0;
  ObjectResults results(std::move(callback));
  // Objects are numbered from the segment start. With start 100, object size 10 and a read of 20
  // bytes at 105, rel is 5 and end is 25, so objects 0, 1 and 2 supply 5, 10 and 5 bytes at result
  // positions 0, 5 and 15.
  for (int64_t k = rel / object_size_; k <= (end - 1) / object_size_; ++k) {
    const int64_t piece_begin = std::max(rel, k * object_size_);
    const int64_t piece_end = std::min(end, (k + 1) * object_size_);
    ReadResultView window(&result, piece_begin - rel, piece_end - piece_begin);
    // The second argument is the offset inside object k. It can be nonzero only for the first
    // piece, as every later piece begins on an object boundary.
    total += base_segment_->Read(k, piece_begin - k * object_size_, piece_end - piece_begin,
                                 &window, direct, results.ForObject(), pattern);
  }
  return total;
}

void FileSegment::Write(const Range& range, const char* data, bool synchronous, bool direct,
                        IoCallback callback, bool deallocate, AccessPattern pattern) {
  CHECK(segment_range_.contains(range))
      << "segment_range_.contains(range) " << name_ << " write range " << range << " not in "
      << segment_range_;
  if (range.size() <= 0) return;
  ObjectResults results(std::move(callback));
  // The split into objects happens inside WriteRange, which asks the lambda for one callback
  // whenever it needs one. The lambda refers to the local results, so it may be called only until
  // WriteRange returns; the callbacks it produces may live longer.
  base_segment_->WriteRange(
      range.Begin() - segment_range_.Begin(), range.size(), data, synchronous, direct,
      [&results] { return results.ForObject(); }, deallocate, pattern);
}

int64_t FileSegment::Prefetch(const Range& prefetch_range, IoCallback io_callback) {
  CHECK(segment_range_.contains(prefetch_range))
      << "segment_range_.contains(prefetch_range) prefetch range " << prefetch_range << " not in "
      << segment_range_;
  CHECK(io_callback) << "io_callback";
  if (prefetch_range.size() <= 0) {
    io_callback(0);
    return 0;
  }
  const int64_t rel = prefetch_range.Begin() - segment_range_.Begin();
  // One past the last object touched. With object size 10, rel 5 and size 20, this is 24 / 10 + 1
  // = 3, so objects 0 to 2 are prefetched.
  const int64_t end_object = (rel + prefetch_range.size() - 1) / object_size_ + 1;
  int64_t bytes = 0;
  ObjectResults results(std::move(io_callback));
  for (int64_t object = rel / object_size_; object < end_object;) {
    // One call may cover several objects, so the loop advances by the returned count and creates
    // one callback per call, not per object.
    const int64_t covered = base_segment_->Prefetch(object, results.ForObject());
    // A count of zero would keep the loop on the same object forever.
    CHECK(covered > 0) << "nr_objects_prefetched > 0 " << covered << " prefetch range: "
                       << prefetch_range;
    bytes += covered * object_size_;
    object += covered;
  }
  return bytes;
}

// A new file size at or before the segment start empties the segment, and one at or past its end
// passes the full segment length.
void FileSegment::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  const int64_t new_segment_size = ClampOffsetToRange(new_file_size);
  CHECK(new_segment_size >= 0 && new_segment_size <= segment_range_.size())
      << "new_segment_size >= 0 && new_segment_size <= segment_range_.size() " << name_
      << " new file size " << new_file_size << " -> " << new_segment_size << " not in segment "
      << segment_range_;
  base_segment_->Truncate(new_segment_size, truncate_epoch);
}

void FileSegment::InitializeFileSize(int64_t file_size, int64_t truncate_epoch, bool fix,
                                     bool* wrong, bool* second) {
  // The named object lives until the method returns, so the trace spans the whole initialization.
  TraceScope trace("FileSegment::InitializeFileSize::begin", "FileSegment::InitializeFileSize::end");
  base_segment_->InitializeFileSize(ClampOffsetToRange(file_size), truncate_epoch, fix, wrong,
                                    second);
}

void FileSegment::MarkModified() { parent_->MarkModified(); }

void FileSegment::HandleNewFileSizeRecord(const FileSizeRecord& record) {
  // A later segment reporting 0 would turn into its start offset: with start 100 the file would
  // appear to reach 100 even if it ends at 60. The first segment may report 0, because that really
  // means an empty file.
  if (record.logical_size_in_bytes() <= 0 && segment_range_.Begin() != 0) return;
  if (record.logical_size_in_bytes() > segment_range_.size()) {
    // The size comes from a storage service: a wrong answer is dropped, not fatal.
    LOG(ERROR) << name_ << " segment " << segment_range_ << " grew above its configured size "
               << rpc::MessageToStringWithoutSecrets(record, /*single_line=*/true);
    return;
  }
  // Only the size is converted; the other fields of the record go up as received.
  FileSizeRecord copy = record;
  copy.set_logical_size_in_bytes(segment_range_.Begin() + std::max<int64_t>(0, record.logical_size_in_bytes()));
  // The start offset travels with the record so that the parent can tell which segment reported
  // it.
  parent_->HandleNewFileSizeRecord(segment_range_.Begin(), copy);
}

void FileSegment::UpdateLocalFileSize(const FileSizeRecord& record) {
  // Same rule as in HandleNewFileSizeRecord: adding the start to an empty later segment would
  // claim bytes that may not exist.
  if (record.logical_size_in_bytes() <= 0 && segment_range_.Begin() != 0) return;
  FileSizeRecord copy = record;
  copy.set_logical_size_in_bytes(record.logical_size_in_bytes() + segment_range_.Begin());
  local_filesize_updater_(copy);
}

// The record arrives in file coordinates. Its size is clamped instead of merely shifted, since the
// file may end before or beyond this segment.
void FileSegment::SetFileSizeRecord(const FileSizeRecord& record) {
  FileSizeRecord copy = record;
  copy.set_logical_size_in_bytes(ClampOffsetToRange(record.logical_size_in_bytes()));
  base_segment_->SetFileSizeRecord(copy);
}

// An empty segment starting at 100 yields 100 here, so the result alone does not show whether the
// segment holds data. GetSegmentFileSizeRecord returns the unshifted size for that purpose.
FileSegment::FileSizeRecord FileSegment::GetFileSizeRecord() {
  FileSizeRecord record = base_segment_->GetFileSizeRecord();
  record.set_logical_size_in_bytes(record.logical_size_in_bytes() + segment_range_.Begin());
  return record;
}

FileSegment::FileSizeRecord FileSegment::GetSegmentFileSizeRecord() {
  return base_segment_->GetFileSizeRecord();
}

// The end is exclusive, so with adjoining segments a boundary offset belongs to the later one.
bool FileSegment::ContainsOffset(int64_t offset) const {
  return segment_range_.Begin() <= offset && offset < segment_range_.End();
}

bool FileSegment::MatchesLayoutSegment(const pbrpc::Segment& segment) const {
  if (segment.start_offset() != segment_range_.Begin()) return false;
  if (segment.has_length()) return segment.length() == segment_range_.size();
  // A layout segment without a length is unbounded, and matches only if this one reaches the
  // largest offset.
  return segment_range_.End() == kUnbounded;
}

void FileSegment::MarkFileSizeInitialized() { base_segment_->MarkFileSizeInitialized(); }

// Takes a size of the whole file; for a segment covering 100 to 150, a file size of 130 is applied
// as 30.
void FileSegment::ApplyFileSizeToStripes(int64_t file_size, int64_t truncate_epoch) {
  base_segment_->ApplyFileSizeToStripes(ClampOffsetToRange(file_size), truncate_epoch);
}

void FileSegment::AllowFileSize(int64_t file_size, int64_t truncate_epoch) {
  base_segment_->AllowFileSize(ClampOffsetToRange(file_size), truncate_epoch);
}

void FileSegment::UpdateFileSizeFromStorage() { base_segment_->UpdateFileSizeFromStorage(); }
void FileSegment::SetFileHasJustBeenCreated() { base_segment_->SetFileHasJustBeenCreated(); }
int64_t FileSegment::GetMinimumTruncateEpochForSanityCheck() {
  return base_segment_->GetMinimumTruncateEpochForSanityCheck();
}
void FileSegment::Close() { base_segment_->Close(); }
void FileSegment::DeleteFileData(OsdClientFactory* client_factory, DeleteFileLimiter* limiter) {
  base_segment_->DeleteFileData(client_factory, limiter);
}
osd::StorageService* FileSegment::GetLockingOsdClientForStripe(int32_t stripe_no) {
  return base_segment_->GetLockingOsdClientForStripe(stripe_no);
}
void FileSegment::PrefetchRange(PrefetchOperation::Range range) {
  PrefetchOperation::Range moved(std::move(range));
  base_segment_->PrefetchRange(std::move(moved));
}
void FileSegment::Sync() { base_segment_->Sync(); }
void FileSegment::Flush() { base_segment_->Flush(); }
bool FileSegment::SetWritable() { return base_segment_->SetWritable(); }
void FileSegment::CatchUp(const std::vector<int32_t>& stripes) { base_segment_->CatchUp(stripes); }
void FileSegment::GetRebuildState(jni::EcRebuildState* state) {
  base_segment_->GetRebuildState(state);
}
// Unlike the offsets above, object_no is not shifted, so it must count from the segment start, as
// the object numbers in Read do.
void FileSegment::RebuildObject(int64_t object_no, const std::vector<int32_t>& stripes) {
  base_segment_->RebuildObject(object_no, stripes);
}
void FileSegment::RebuildStripes(const std::vector<int32_t>& stripes) {
  base_segment_->RebuildStripes(stripes);
}
void FileSegment::CheckConsistencyAndRepair(int64_t ctime_at_open_s,
                                            const std::vector<int64_t>& replica_set_versions) {
  base_segment_->CheckConsistencyAndRepair(ctime_at_open_s, replica_set_versions);
}
void FileSegment::UpdateEcState() { base_segment_->UpdateEcState(); }
void FileSegment::ResetEcStateForReading() { base_segment_->ResetEcStateForReading(); }
void FileSegment::DiscardDirtyDataDueToLostLock() {
  base_segment_->DiscardDirtyDataDueToLostLock();
}
void FileSegment::DropCache() { base_segment_->DropCache(); }
std::string FileSegment::GetHealth() { return base_segment_->GetHealth(); }
nlohmann::json FileSegment::ToJson() { return base_segment_->ToJson(); }

// Blocks are counted from the segment start, so the offset is made relative before alignment and
// only the beginning is shifted back. If the segment object answers 0 with size 8 and the segment
// starts at 100, the result begins at 100 with size 8.
Range FileSegment::GetBlockAlignedRange(int64_t offset, int64_t length) {
  const Range range =
      base_segment_->GetBlockAlignedRange(offset - segment_range_.Begin(), length);
  return Range(range.Begin() + segment_range_.Begin(), range.size());
}

int64_t FileSegment::GetNumStripes() { return base_segment_->GetNumStripes(); }

// The first argument is the number of whole objects before this segment in the file: with start
// 300 and object size 100 it is 3. It places the segment's objects in a file-wide numbering; the
// arrays are passed on without an offset.
void FileSegment::GetChangedObjects(const int64_t* known_versions, int64_t* new_versions,
                                    uint8_t* bitmap, int64_t bitmap_bytes) {
  base_segment_->GetChangedObjects(segment_range_.Begin() / object_size_, known_versions,
                                   new_versions, bitmap, bitmap_bytes);
}

bool FileSegment::IsErasureCoded() { return base_segment_->IsErasureCoded(); }
void FileSegment::ValidateFileSize() { base_segment_->ValidateFileSize(); }

}  // namespace norvane
