/*
 * Tracks a file's size and truncate epoch, merges the storage service's reports into them and
 * orders the writes at the end of the file. A writer calls PrepareWriteAndMaybeLockEofObject,
 * writes, and then calls CommitWrite, after a failure too, because that frees the end-of-file
 * token. Reports either raise size_bound_ and epoch_bound_ or are cut to them, and MergeUnmutexed
 * decides whether a report from Update or Adopt replaces the current record. mutex_ guards this
 * state; NeedsEofToken and the methods ending in Unmutexed expect it to be held.
 */
#include "client/cache/file_size_holder.h"

#include <algorithm>
#include <utility>

#include "client/io/file_size_record.h"
#include "client/io/file_size_sink.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

// A storage service never reports a negative size or epoch; such a report cannot be merged.
bool IsUsableReport(const pbrpc::OSDWriteResponse& report, const std::string& path) {
  if (report.size_in_bytes() >= 0 && report.truncate_epoch() >= 0) return true;
  LOG(WARNING) << "Ignoring size report with a negative size or epoch for file " << path << ": "
               << report.ShortDebugString();
  return false;
}

}  // namespace

FileSizeHolder::FileSizeHolder(int64_t object_size, std::string path,
                               bool handle_concurrent_appends, FileSizeSink* size_sink)
    : object_size_(object_size),
      path_(std::move(path)),
      handle_concurrent_appends_(handle_concurrent_appends),
      size_sink_(size_sink) {
  CHECK(object_size_ > 0) << object_size_;
}

// Tells whether a write to the object may move the end of the file. With objects of 4 bytes and
// size 10, the last object is 9 / 4 = 2 and holds 2 bytes, so objects from 2 on need the token.
// With size 8, object 1 is full and the token is needed from object 2 on.
bool FileSizeHolder::NeedsEofToken(int64_t object_no) const {
  const int64_t size = file_size_.logical_size_in_bytes();
  const int64_t eof_object = size > 0 ? (size - 1) / object_size_ : 0;
  if (object_no > eof_object) return true;
  return object_no == eof_object && size % object_size_ != 0;
}

// Counts the bytes of the object that lie below the file's end. With objects of 4 bytes and size
// 10, object 1 has 4, object 2 has 10 % 4 = 2 and object 3 has 0.
int64_t FileSizeHolder::ValidBytesUnmutexed(int64_t object_no) const {
  const int64_t size = file_size_.logical_size_in_bytes();
  if (object_no > size / object_size_) return 0;
  if (object_no == size / object_size_) return size % object_size_;
  return object_size_;
}

int64_t FileSizeHolder::PrepareWriteAndMaybeLockEofObject(int64_t object_no, int64_t deadline_ms) {
  MutexLock lock(&mutex_);
  CHECK(file_size_initialized_) << path_;
  // The need is checked again after each wait, since the finished write may have moved the end.
  // With objects of 4 bytes and size 10, a writer of object 2 waits; once a write to object 3 ends
  // at 14, object 2 is full and its writer goes on without the token.
  while (NeedsEofToken(object_no)) {
    if (eof_token_ == -1) {
      eof_token_ = object_no;
      break;
    }
    // The token's holder may be a write-back that waits for a storage device; a request waits
    // for it until its deadline at the latest.
    if (!WaitUntilDeadline(&eof_released_, &lock, deadline_ms)) {
      ThrowRequestDeadlineExceeded("the write at the end of " + path_);
    }
  }
  // Computed after the wait, so that the caller sees the size the previous token holder left.
  return ValidBytesUnmutexed(object_no);
}

void FileSizeHolder::CommitWrite(int64_t object_no, int64_t offset, int64_t length) {
  MutexLock lock(&mutex_);
  // A write to another object leaves the token alone. All waiters are woken, because several of
  // them may no longer need it.
  if (eof_token_ == object_no) {
    eof_token_ = -1;
    eof_released_.NotifyAll();
  }
  // A negative length leaves the size unchanged, but the token is already free by now; otherwise
  // waiters would be held until their deadlines.
  if (length < 0) return;
  // With objects of 4 bytes, 2 bytes written at offset 1 of object 2 end at 2 * 4 + 1 + 2 = 11. A
  // write that ends below the current size changes nothing.
  const int64_t new_file_size = object_no * object_size_ + offset + length;
  CHECK(new_file_size >= 0) << new_file_size;
  size_bound_ = std::max(size_bound_, new_file_size);
  if (new_file_size > file_size_.logical_size_in_bytes()) {
    file_size_.set_logical_size_in_bytes(new_file_size);
  }
}

void FileSizeHolder::ExpectWriteEnd(int64_t end) {
  MutexLock lock(&mutex_);
  // Only the bound moves, not the size, so a report that already counts this write is not cut
  // before CommitWrite runs.
  size_bound_ = std::max(size_bound_, end);
}

void FileSizeHolder::AllowSize(int64_t size, int64_t truncate_epoch) {
  MutexLock lock(&mutex_);
  RaiseBoundsUnmutexed(size, truncate_epoch);
}

int64_t FileSizeHolder::ValidBytesOfObject(int64_t object_no) {
  MutexLock lock(&mutex_);
  return ValidBytesUnmutexed(object_no);
}

void FileSizeHolder::CommitTruncate(int64_t size, int64_t truncate_epoch) {
  MutexLock lock(&mutex_);
  // A write still holding the token would later commit a size that belongs to the time before the
  // truncate.
  CHECK(eof_token_ == -1) << "Truncate was not executed with barrier";
  // Set without a comparison, since a truncate may make the file smaller.
  file_size_.set_logical_size_in_bytes(size);
  file_size_.set_truncate_epoch(truncate_epoch);
  // The stripe holds nothing past the truncate's size until it is written again.
  size_bound_ = size;
  epoch_bound_ = std::max(epoch_bound_, truncate_epoch);
}

void FileSizeHolder::RaiseBoundsUnmutexed(int64_t size, int64_t truncate_epoch) {
  size_bound_ = std::max(size_bound_, size);
  epoch_bound_ = std::max(epoch_bound_, truncate_epoch);
}

void FileSizeHolder::CutToBoundsUnmutexed(FileSizeRecord* record) {
  // Before the first report there is no known state to measure against, so nothing is cut.
  if (!file_size_initialized_ || (record->logical_size_in_bytes() <= size_bound_ &&
                                  record->truncate_epoch() <= epoch_bound_)) {
    return;
  }
  if (!cut_logged_) {
    cut_logged_ = true;
    LOG(ERROR) << "Refusing the storage service's size report for file " << path_ << ": "
               << record->ShortDebugString() << " lies beyond what the file's writes and the "
               << "metadata service give (size " << size_bound_ << ", truncate epoch "
               << epoch_bound_ << "); taking those";
  }
  // Size and epoch are cut separately: with bounds of size 100 and epoch 2, a report of size 500
  // and epoch 1 becomes size 100 and epoch 1.
  record->set_logical_size_in_bytes(std::min(record->logical_size_in_bytes(), size_bound_));
  record->set_truncate_epoch(std::min(record->truncate_epoch(), epoch_bound_));
}

void FileSizeHolder::Update(const pbrpc::OSDWriteResponse& report, bool truncating,
                            bool applied) {
  if (!IsUsableReport(report, path_)) return;
  FileSizeRecord record = FileSizeRecordFromOsdWriteResponse(report);
  MutexLock lock(&mutex_);
  // The first report and the answer to the stripe's own truncate say what the stripe holds.
  if (!file_size_initialized_ || truncating) {
    RaiseBoundsUnmutexed(record.logical_size_in_bytes(), record.truncate_epoch());
  } else {
    CutToBoundsUnmutexed(&record);
  }
  MergeUnmutexed(record, truncating, applied);
}

void FileSizeHolder::Adopt(const pbrpc::OSDWriteResponse& report, bool applied) {
  if (!IsUsableReport(report, path_)) return;
  const FileSizeRecord record = FileSizeRecordFromOsdWriteResponse(report);
  MutexLock lock(&mutex_);
  // Raises the bounds where Update may cut, so the report is taken at its own values; the merge
  // can still keep the current record.
  RaiseBoundsUnmutexed(record.logical_size_in_bytes(), record.truncate_epoch());
  MergeUnmutexed(record, false, applied);
}

void FileSizeHolder::MergeUnmutexed(const FileSizeRecord& record, bool truncating,
                                    bool applied) {
  if (!file_size_initialized_) {
    file_size_ = record;
    file_size_initialized_ = true;
  } else if (CompareFileSizeRecords(&record, &file_size_) == 1) {
    if (!handle_concurrent_appends_ && !truncating && record.has_truncate_epoch() &&
        file_size_.has_truncate_epoch() &&
        record.truncate_epoch() != file_size_.truncate_epoch()) {
      LOG(WARNING) << "File " + path_ + " was truncated concurrently! " + "Old size " +
                          file_size_.ShortDebugString() + ", new size: " +
                          record.ShortDebugString();
    }
    file_size_ = record;
  }
  // Set even when the current record was kept, so it describes the latest merged report and not
  // the record held.
  last_update_applied_ = applied;
}

void FileSizeHolder::NotifySink(const pbrpc::OSDWriteResponse& report) {
  if (size_sink_ == nullptr || !IsUsableReport(report, path_)) return;
  FileSizeRecord record = FileSizeRecordFromOsdWriteResponse(report);
  {
    // The lock covers just the cut and is released before the sink is called, so the sink never
    // runs under mutex_ from here.
    MutexLock lock(&mutex_);
    CutToBoundsUnmutexed(&record);
  }
  size_sink_->HandleNewFileSizeRecord(record);
}

void FileSizeHolder::ReportModification() {
  if (size_sink_ != nullptr) size_sink_->MarkModified();
}

void FileSizeHolder::UpdateAndNotify(const pbrpc::OSDWriteResponse& report) {
  // The holder merges the report first; the sink then gets the report itself, cut to the bounds,
  // and not the merged record.
  Update(report, false, false);
  NotifySink(report);
}

void FileSizeHolder::Replace(const pbrpc::OSDWriteResponse& report) {
  if (!IsUsableReport(report, path_)) return;
  MutexLock lock(&mutex_);
  // Replaces the record without comparing, so the size may go down, while the bounds below can
  // only rise.
  file_size_ = FileSizeRecordFromOsdWriteResponse(report);
  file_size_initialized_ = true;
  RaiseBoundsUnmutexed(file_size_.logical_size_in_bytes(), file_size_.truncate_epoch());
}

FileSizeHolder::FileSizeRecord FileSizeHolder::GetFileSize() {
  MutexLock lock(&mutex_);
  return file_size_;
}

bool FileSizeHolder::file_size_initialized() {
  MutexLock lock(&mutex_);
  return file_size_initialized_;
}

bool FileSizeHolder::last_update_applied() {
  MutexLock lock(&mutex_);
  return last_update_applied_;
}

}  // namespace norvane
