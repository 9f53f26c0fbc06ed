// The two receivers through which file-size records travel upward: stripe -> segment -> file.
// Each level keeps records in its own coordinates (stripe, segment or file bytes) and passes a
// record upward only after releasing its own lock, so that a file's locks are never taken while a
// segment's lock is held. Which record is newer is CompareFileSizeRecords
// (client/io/file_size_record.h).
//
// Thread-safety: records arrive from the storage-I/O threads of several stripes at once;
// implementations lock for themselves.

#ifndef NORVANE_IO_FILE_SIZE_SINK_H_
#define NORVANE_IO_FILE_SIZE_SINK_H_

#include <cstdint>

namespace norvane::pbrpc {
class UpdateFileSizeRequest_FileSizeRecord;
}  // namespace norvane::pbrpc

namespace norvane {

// The receiver of the records of one child (a file segment, a file stripe).
class FileSizeSink {
 public:
  virtual ~FileSizeSink() = default;
  // The child's data changed without a size report (a write reply that carried no size).
  virtual void MarkModified() = 0;
  // A new record from the child's storage.
  virtual void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
};

// The receiver of the records of several children (a segment of its stripes, a file of its
// segments).
class FileSizeSinkWithSource {
 public:
  virtual ~FileSizeSinkWithSource() = default;
  virtual void MarkModified() = 0;
  // `source` is the stripe number when a stripe reports to its segment, the segment's start
  // offset in the file when a segment reports to its file.
  virtual void HandleNewFileSizeRecord(
      int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
  // A record of a coding stripe; a file ignores it.
  virtual void HandleNewCodingStripeFileSizeRecord(
      int64_t stripe_number, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
};

}  // namespace norvane

#endif  // NORVANE_IO_FILE_SIZE_SINK_H_
