// BaseSegment: what every segment object of a file shares. It builds the segment's stripes (one
// FileStripe per stripe, each owning the stripe's BaseFile and object cache), maps a byte range
// inside one segment object onto stripe objects (CalculateOperationParameters), runs
// whole-segment operations over all stripes (in parallel where the caller waits for every
// stripe), keeps the segment's size record with the stripes' allocated bytes, and owns the task
// group of its asynchronous stripe prefetches.
//
// StripedSegment (striped_segment.h) is the segment object without erasure coding; the
// erasure-coded segment derives from BaseSegment too and overrides the operations it does itself.
//
// Coordinates: segment bytes are counted from the segment start. Segment object b holds bytes
// b*object_size .. (b+1)*object_size-1; with N stripes its stripe object is b div N.
//
// Thread-safety: the object operations run concurrently from many threads and keep no state
// between calls; the stripe list and the constructor's members are fixed. `mutex_` guards the
// size record and the allocated-bytes table and is held while the file-size callback runs, so the
// callback must not call back into the segment's locked operations. Records passed up to the
// file segment are passed after `mutex_` is released. Parallel stripe operations run on the
// shared "stripes" executor, prefetches on the shared "prefetch" executor.

#ifndef NORVANE_SEGMENT_BASE_SEGMENT_H_
#define NORVANE_SEGMENT_BASE_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/base/format.h"
#include "client/base/range.h"
#include "client/cache/prefetch_operation.h"
#include "client/io/file_size_sink.h"
#include "client/sync/mutex.h"
#include "client/tasks/task_group.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
}  // namespace osd

namespace norvane {

namespace jni {
class EcRebuildState;
}  // namespace jni

class DeleteFileLimiter;
class Executor;
class FileStripe;
class OsdClientFactory;
class ReadResultView;
struct BaseFileFactory;

// The process-wide "stripes" executor: "threads.stripes" threads (read once, when it is first
// used), no task time-out. Shared by every file.
Executor* GetStripesExecutor();
// Ends its threads after the queued tasks; the next use starts them again. REQUIRES: no file of
// the process is open.
void ShutdownStripesExecutor();
// An executor that hands its tasks to the "stripes" executor, looked up at the first task: a task
// group over one stripe runs its one task on the joining thread and never starts the pool (the
// first COMMIT or CLOSE of a file would otherwise start its 100 threads on the NFS request's own
// thread).
Executor* GetStripesExecutorAtFirstTask();

// The object operations of a segment object; arguments in segment coordinates.
class ObjectIO {
 public:
  // Completion of an asynchronous operation: bytes moved, or a negative value on failure.
  using IoCallback = std::function<void(int64_t)>;

  virtual ~ObjectIO() = default;
  // Reads (begin, size) of segment object b into `destination` (may be null); synchronous when
  // `completion` is empty. Returns the bytes read (for a synchronous read; with a completion the
  // total reaches the completion).
  virtual int64_t Read(int64_t b, int64_t begin, int64_t size, ReadResultView* destination,
                       bool direct, IoCallback completion, AccessPattern pattern) = 0;
  virtual void Write(int64_t b, int64_t begin, int64_t size, const char* data, bool synchronous,
                     bool direct, IoCallback completion, bool deallocate,
                     AccessPattern pattern) = 0;
  // Prefetches segment object b and those that share its stripe objects; returns how many
  // consecutive segment objects from b the call covers. REQUIRES: completion is set.
  virtual int32_t Prefetch(int64_t b, IoCallback completion) = 0;
  // Queues the prefetch of `range` (relative range in segment coordinates) at the stripe caches.
  virtual void PrefetchRange(PrefetchOperation::Range range) = 0;
};

class BaseSegment : public ObjectIO, public FileSizeSinkWithSource {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  // (stripe number, stripe value): told of every object an eviction dropped.
  using ObjectCallback = std::function<void(int32_t, int64_t)>;
  // (stripe object number, stripe number, data, range): read data for the caller's page cache.
  using StripePagecacheStoreCallback =
      std::function<void(int64_t, int32_t, const char*, const Range&)>;
  using RequestPreparedCallback = std::function<void(osd::StorageServiceRequest*, int32_t)>;
  using FileSizeCallback = std::function<void(const FileSizeRecord&)>;

  ~BaseSegment() override;
  BaseSegment(const BaseSegment&) = delete;
  BaseSegment& operator=(const BaseSegment&) = delete;

  // ---- Data.
  // Writes `size` bytes from segment offset `offset`, which may span objects: one Write per
  // object, in order, each with the completion that `completion_for_object` gives it (it may give
  // an empty one). The erasure-coded segment overrides it to make a write that must be stable
  // when it returns stable once for all of its objects.
  virtual void WriteRange(int64_t offset, int64_t size, const char* data, bool synchronous,
                          bool direct, const std::function<IoCallback()>& completion_for_object,
                          bool deallocate, AccessPattern pattern);
  // Calls `piece`(object, begin in the object, size, bytes from `offset` to the piece) for every
  // segment object that (offset, size) covers, in order.
  void ForEachObjectPiece(
      int64_t offset, int64_t size,
      const std::function<void(int64_t, int64_t, int64_t, int64_t)>& piece) const;

  // ---- Sizes.
  // First size of the segment at open, in segment coordinates: fetches every stripe's size,
  // merges them and checks the stripes' truncate epochs (repairing a stripe that missed a
  // truncate when `fix` is set or the expected epoch `expected_epoch` is newer, and the file is
  // open for writing). `*wrong` tells whether a stripe was found wrong; `*second` is always
  // cleared. A failure to fetch a size is thrown once every stripe's task has ended, leaving both
  // flags unwritten.
  virtual void InitializeFileSize(int64_t expected_size, int64_t expected_epoch, bool fix,
                                  bool* wrong, bool* second) EXCLUDES(mutex_) = 0;
  // Every stripe behaves as if its storage service had reported its share of `segment_size` at
  // `truncate_epoch`.
  virtual void ApplyFileSizeToStripes(int64_t segment_size, int64_t truncate_epoch);
  // The metadata service gives the segment `segment_size` under `truncate_epoch`: the stripes'
  // storage reports may tell their shares of it.
  void AllowFileSize(int64_t segment_size, int64_t truncate_epoch);
  // Every stripe's size is known, and empty.
  virtual void MarkFileSizeInitialized();
  virtual void UpdateFileSizeFromStorage() EXCLUDES(mutex_) = 0;
  // The file was just created: every stripe's first request goes alone, sizes are empty.
  virtual void SetFileHasJustBeenCreated();
  virtual FileSizeRecord GetFileSizeRecord() EXCLUDES(mutex_);
  // The size record for completions that may run after the segment has gone (the joiners of
  // asynchronous pieces): the segment's record while it lives, its last one afterwards.
  std::function<FileSizeRecord()> SizeRecordGetterForCompletions() const;
  // The smallest truncate epoch of the stripes' local records; the largest int64 without stripes.
  virtual int64_t GetMinimumTruncateEpochForSanityCheck();
  // Replaces the record (without its allocated sizes) and tells the file-size callback.
  virtual void SetFileSizeRecord(const FileSizeRecord& record) EXCLUDES(mutex_);

  // ---- Whole-segment operations.
  // Waits for every scheduled prefetch, then empties every stripe cache. REQUIRES: called before
  // the segment is destroyed.
  virtual void Close() EXCLUDES(mutex_);
  virtual void DeleteFileData(OsdClientFactory* client_factory, DeleteFileLimiter* limiter)
      EXCLUDES(mutex_);
  // The stripe's storage-service client (owned by its base file).
  // REQUIRES: index < number of stripes (fatal "stripes_.size() > index").
  virtual osd::StorageService* GetLockingOsdClientForStripe(int32_t index);
  void PrefetchRange(PrefetchOperation::Range range) override;
  virtual void Sync() EXCLUDES(mutex_) = 0;
  virtual void Flush() EXCLUDES(mutex_) = 0;
  // The segment's stripes to `new_size` bytes at `truncate_epoch`.
  virtual void Truncate(int64_t new_size, int64_t truncate_epoch) EXCLUDES(mutex_) = 0;
  // Sets the segment writeable; returns the previous flag (it never goes back to false).
  virtual bool SetWritable();

  // ---- Erasure-coding maintenance: refused by segments without erasure coding
  // (NorvaneException "Calling <operation> on a file that does not support it:<file id>").
  // `stripes`: the stripe numbers to work on; empty means every stripe.
  virtual void CatchUp(const std::vector<int32_t>& stripes);
  // Whether stripes are known to have missed writes or commits of the segment (a catch-up left
  // them behind). False for segments without erasure coding.
  virtual bool HasOutdatedStripes() { return false; }
  // Fills `state` (not null).
  virtual void GetRebuildState(jni::EcRebuildState* state);
  virtual void RebuildObject(int64_t object_no, const std::vector<int32_t>& stripes);
  virtual void RebuildStripes(const std::vector<int32_t>& stripes);
  // `ctime_at_open_s`: the file's ctime at open; `replica_set_versions`: the replica-set version
  // of each of the segment's stripes in the current layout. The outcome may come as an
  // EcErrorException with a consistency-check code.
  virtual void CheckConsistencyAndRepair(int64_t ctime_at_open_s,
                                         const std::vector<int64_t>& replica_set_versions);
  virtual void UpdateEcState();
  virtual void ResetEcStateForReading();

  virtual void DiscardDirtyDataDueToLostLock();
  // Drops the stripes' clean cached objects, after their write-backs in flight, which it waits
  // for until the calling thread's request deadline (then RequestDeadlineExceededException).
  virtual void DropCache();
  virtual std::string GetHealth() = 0;
  virtual nlohmann::json ToJson() = 0;
  // `length` bytes from `offset` widened to whole blocks, capped at the segment's end.
  virtual Range GetBlockAlignedRange(int64_t offset, int64_t length) = 0;
  virtual int64_t GetNumStripes();
  // Sets the bit of every object of the data stripes changed since its stripe's known version;
  // object k of data stripe s is bit first_object + s + data stripes * k. `new_versions` gets
  // the largest version of each data stripe. Failures are thrown once every stripe has answered.
  virtual void GetChangedObjects(int64_t first_object, const int64_t* known_versions,
                                 int64_t* new_versions, uint8_t* bitmap, int64_t bitmap_bytes)
      EXCLUDES(mutex_);
  virtual bool IsErasureCoded() = 0;
  virtual void ValidateFileSize() = 0;

  // ---- Size records (FileSizeSinkWithSource: from the stripes' size sinks).
  void MarkModified() override;
  void HandleNewFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(int64_t stripe_no,
                                           const FileSizeRecord& record) override;
  // Sets the file segment above this segment object. REQUIRES: not set before (fatal).
  void file_size_sink(FileSizeSink* sink);
  std::string GetGlobalFileId() const { return global_file_id_; }
  // The size-record callback of stripe `stripe_no` (record in stripe coordinates): merges a data
  // stripe's size into the segment's record and tells the file-size callback.
  void HandleStripeFileSizeRecord(int32_t stripe_no, const FileSizeRecord& record) EXCLUDES(mutex_);
  bool is_writeable() const { return writeable_.load(); }
  void ScheduleAsyncPrefetch(int32_t stripe, int64_t stripe_object, IoCallback completion);
  // The body of a prefetch task: loads one stripe object under the retry mode "never"; a
  // NorvaneException is logged at Warning level and reported as -5.
  void AsyncPrefetch(int32_t stripe, int64_t stripe_object, IoCallback io_callback);

  bool UpdateFileSizeRecordIfNewer(const FileSizeRecord& record) EXCLUDES(mutex_);
  bool AbsorbStripeAllocatedBytesLocked(int32_t stripe_no, const FileSizeRecord& record)
      EXCLUDES(mutex_);
  void SetFileSizeCallback(FileSizeCallback callback);
  bool HasFileSizeCallback() const { return static_cast<bool>(file_size_cb_); }
  void NotifyFileSizeChanged() EXCLUDES(mutex_);
  void NotifyFileSizeChangedUnlocked() REQUIRES(mutex_);
  // The first size of stripe `stripe_no` from storage, merged into the segment's record.
  void InitializeFileSizeFromStorage(int32_t stripe_no, int64_t expected_stripe_size,
                                     FileSizeRecord* out) EXCLUDES(mutex_);
  // This stripe's share of a segment of `segment_size` bytes.
  int64_t GetStripeSize(int32_t stripe_no, int64_t segment_size) const;

  // The next piece of the range (begin, size) inside segment object b, `done` bytes of which are
  // handled: its stripe and its range inside stripe object b div `stripe_count`.
  // REQUIRES: stripe_no and op_range are not null.
  void CalculateOperationParameters(int64_t b, int64_t begin, int64_t size, int64_t done,
                                    int32_t* stripe_no, Range* op_range,
                                    int64_t stripe_count) const;

  const std::vector<std::unique_ptr<FileStripe>>& stripes() const { return stripes_; }
  int64_t segment_start_offset() const { return segment_start_offset_; }
  int64_t segment_length() const { return segment_length_; }
  int64_t object_size() const { return object_size_; }
  int64_t chunk_size() const { return chunk_size_; }

 protected:
  // Builds one stripe (with its base file and object cache) per data and coding stripe.
  // REQUIRES: replication_factor >= 1 (fatal).
  BaseSegment(const BaseFileFactory& factory, const std::string& global_file_id,
              int64_t start_offset, int64_t length, int64_t object_size, int32_t block_size,
              int32_t replication_factor, const pbrpc::DistributionSchema& schema,
              bool writeable, ObjectCallback object_cb,
              StripePagecacheStoreCallback pagecache_store_cb,
              RequestPreparedCallback request_prepared_cb);

  // Totals the stripes' allocated bytes into `target` once every stripe has reported, after
  // taking `update`'s entry for stripe `stripe_no`; true when `target` received the totals.
  bool AbsorbStripeAllocatedBytes(int32_t stripe_no, const FileSizeRecord& update,
                                  FileSizeRecord* target) REQUIRES(mutex_);
  // The schema's striping_method as its value reads (BLOCK_LEVEL when absent).
  bool StripesByRowForPrefetch() const;

  const std::string global_file_id_;
  const int64_t segment_start_offset_;
  const int64_t segment_length_;
  const int64_t object_size_;
  const int32_t block_size_;
  const pbrpc::DistributionSchema distribution_schema_;
  const int32_t data_blocks_;
  const int32_t coding_blocks_;
  const int64_t chunk_size_;
  const int32_t replication_factor_;
  std::vector<std::unique_ptr<FileStripe>> stripes_;
  std::atomic<bool> writeable_;
  FileSizeSink* file_size_sink_ = nullptr;
  Mutex mutex_;
  FileSizeRecord file_size_record_ GUARDED_BY(mutex_);
  std::vector<std::pair<int32_t, int64_t>> stripe_allocated_bytes_ GUARDED_BY(mutex_);
  FileSizeCallback file_size_cb_;
  TaskGroup prefetch_tasks_;
  // Shared with the getters of SizeRecordGetterForCompletions; the destructor detaches it.
  struct SizeRecordSource {
    Mutex mutex;
    // Null once the segment is going.
    BaseSegment* segment GUARDED_BY(mutex);
    FileSizeRecord last GUARDED_BY(mutex);
  };
  const std::shared_ptr<SizeRecordSource> size_record_source_;
};

}  // namespace norvane

#endif  // NORVANE_SEGMENT_BASE_SEGMENT_H_
