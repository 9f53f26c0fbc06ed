/*
 * Turns operations on one segment into operations on its stripes, and stripe results back into
 * segment results. The constructor builds the stripes and hands them callbacks that carry the
 * stripe number; size reports return through these and through the size-sink methods, are merged
 * under `mutex_` with a table of allocated bytes per stripe, and move on to the file-size callback
 * (lock held) or the file segment's sink (lock released). Byte ranges are cut first at object
 * borders, then at chunk borders. Prefetch tasks hold a bare pointer to the segment, so Close and
 * the destructor join them before the stripes go.
 */
#include "client/segment/base_segment.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/cache/object_cache_io.h"
#include "client/io/file_size_record.h"
#include "client/io/storage_io_settings.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {
namespace {

// The chunk is the run of consecutive bytes that stays on one stripe. A schema without a striping
// method counts as object-level here, whereas StripesByRowForPrefetch takes the field's default
// value.
int64_t ChunkSize(const pbrpc::DistributionSchema& schema, int64_t object_size,
                  int32_t block_size) {
  if (schema.has_striping_method() &&
      schema.striping_method() != pbrpc::DistributionSchema::OBJECT_LEVEL) {
    return block_size;
  }
  return object_size;
}

[[noreturn]] void Refuse(const std::string& operation, const std::string& global_file_id) {
  throw NorvaneException("Calling " + operation + " on a file that does not support it:" +
                         global_file_id);
}

}  // namespace

namespace {

// Never destroyed: stripe tasks may still end while the process's statics go away.
ProcessWidePool& StripesPools() {
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("stripes", threadsStripes.Get(), -1); });
  return *pools;
}

}  // namespace

Executor* GetStripesExecutor() { return StripesPools().Get(); }

// The returned pointer stays usable across ShutdownStripesExecutor, because the pool is looked up
// again on each Add instead of being remembered.
Executor* GetStripesExecutorAtFirstTask() {
  class AtFirstTask : public Executor {
   public:
    void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) override {
      GetStripesExecutor()->Add(name, task, timeout_ms);
    }
  };
  static AtFirstTask* const executor = new AtFirstTask();
  return executor;
}

void ShutdownStripesExecutor() { StripesPools().Shutdown(); }

BaseSegment::BaseSegment(const BaseFileFactory& factory, const std::string& global_file_id,
                         int64_t start_offset, int64_t length, int64_t object_size,
                         int32_t block_size, int32_t replication_factor,
                         const pbrpc::DistributionSchema& schema, bool writeable,
                         ObjectCallback object_cb, StripePagecacheStoreCallback pagecache_store_cb,
                         RequestPreparedCallback request_prepared_cb)
    : global_file_id_(global_file_id),
      segment_start_offset_(start_offset),
      segment_length_(length),
      object_size_(object_size),
      block_size_(block_size),
      distribution_schema_(schema),
      data_blocks_(schema.data_stripe_count()),
      coding_blocks_(schema.code_stripe_count()),
      chunk_size_(ChunkSize(schema, object_size, block_size)),
      replication_factor_(replication_factor),
      writeable_(writeable),
      prefetch_tasks_(ObjectCacheIO::GetPrefetchExecutor(), nullptr,
                      TaskGroup::ForBackground{"the prefetches of a segment"}),
      size_record_source_(std::make_shared<SizeRecordSource>()) {
  // Set before the stripes are built, so a getter made from here on finds the live segment.
  size_record_source_->segment = this;
  CHECK(replication_factor_ >= 1) << "replication_factor_ >= 1 " << global_file_id_ << " "
                                  << replication_factor_;
  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  // Sized before the first stripe exists, because the size callbacks index this table by stripe
  // number. Zero bytes stands for "no report yet" and holds back the totals in
  // AbsorbStripeAllocatedBytes.
  stripe_allocated_bytes_.assign(static_cast<size_t>(stripe_count), {0, 0});
  const bool is_ec = schema.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON;
  for (int32_t i = 0; i < stripe_count; ++i) {
    std::unique_ptr<BaseFile> base_file =
        factory.CreateBaseFile(MakeStorageFileId(global_file_id_, segment_start_offset_, i),
                               segment_start_offset_, i, is_ec, request_prepared_cb);
    // `i` is captured by value, as the callback outlives the loop. HandleStripeFileSizeRecord
    // looks up `stripes_[i]` for a data stripe, so the callback must not run before the push_back
    // below has finished.
    auto size_record_cb = [this, i](const FileSizeRecord& record) {
      HandleStripeFileSizeRecord(i, record);
    };
    auto store = [cb = pagecache_store_cb, i](int64_t object_no, const char* data,
                                              const Range& range) {
      // Checked when data arrives and not at construction: a segment may be built with an empty
      // callback as long as no read data is handed over for storing.
      CHECK(cb) << "pagecache_store_cb";
      cb(object_no, i, data, range);
    };
    stripes_.push_back(std::make_unique<FileStripe>(i, data_blocks_, chunk_size_,
                                                    std::move(base_file), this, size_record_cb,
                                                    object_cb, store));
  }
  file_size_record_.set_logical_size_in_bytes(0);
  file_size_record_.set_truncate_epoch(0);
}

BaseSegment::~BaseSegment() {
  {
    // Saving the last record and clearing the pointer under one lock means a getter sees either
    // the live segment or its final record. A getter already inside holds this mutex and so keeps
    // the destructor waiting until it has finished with the segment.
    MutexLock lock(&size_record_source_->mutex);
    size_record_source_->last = BaseSegment::GetFileSizeRecord();
    size_record_source_->segment = nullptr;
  }
  // A prefetch task still running would reach into the stripes.
  prefetch_tasks_.Join();
}

// ---- Sizes.

void BaseSegment::ApplyFileSizeToStripes(int64_t segment_size, int64_t truncate_epoch) {
  // The share is dressed up as a storage-service write response, so the stripe cache takes it in
  // as it would a real report.
  for (const auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse report;
    report.set_size_in_bytes(stripe->GetStripeSize(segment_size));
    report.set_truncate_epoch(truncate_epoch);
    stripe->GetObjectCacheIO()->ApplyStorageFileSize(report);
  }
}

void BaseSegment::AllowFileSize(int64_t segment_size, int64_t truncate_epoch) {
  for (const auto& stripe : stripes_) {
    stripe->GetObjectCacheIO()->AllowFileSize(stripe->GetStripeSize(segment_size), truncate_epoch);
  }
}

void BaseSegment::MarkFileSizeInitialized() {
  for (const auto& stripe : stripes_) stripe->GetObjectCacheIO()->MarkFileSizeInitialized();
}

void BaseSegment::SetFileHasJustBeenCreated() {
  for (const auto& stripe : stripes_) stripe->GetBaseFile()->SetFileHasJustBeenCreated();
}

BaseSegment::FileSizeRecord BaseSegment::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return file_size_record_;
}

// The getter shares ownership of the source, not of the segment. It locks the source's mutex first
// and `mutex_` second; code that holds `mutex_`, the file-size callback included, must therefore
// not call it.
std::function<BaseSegment::FileSizeRecord()> BaseSegment::SizeRecordGetterForCompletions() const {
  return [source = size_record_source_] {
    MutexLock lock(&source->mutex);
    if (source->segment == nullptr) return source->last;
    // The qualified name bypasses virtual dispatch: a completion may get here while a derived
    // destructor is already running on another thread.
    return source->segment->BaseSegment::GetFileSizeRecord();
  };
}

// Coding stripes count too. One stripe that missed a truncate pulls the result down: epochs 4, 4
// and 3 give 3.
int64_t BaseSegment::GetMinimumTruncateEpochForSanityCheck() {
  int64_t minimum = std::numeric_limits<int64_t>::max();
  for (const auto& stripe : stripes_) {
    minimum = std::min(minimum,
                       stripe->GetObjectCacheIO()->GetCurrentLocalFileSize().truncate_epoch());
  }
  return minimum;
}

// Overwrites without comparing, so an older record can replace a newer one. The stored copy loses
// its allocated sizes, which the next complete set of stripe totals fills in again, while the
// callback receives `record` as passed.
void BaseSegment::SetFileSizeRecord(const FileSizeRecord& record) {
  MutexLock lock(&mutex_);
  file_size_record_ = record;
  file_size_record_.clear_allocated_size_record();
  if (file_size_cb_) file_size_cb_(record);
}

// An equal record is not newer and returns false. A newer one is taken whole, allocated sizes
// included, and the file-size callback is not told.
bool BaseSegment::UpdateFileSizeRecordIfNewer(const FileSizeRecord& record) {
  MutexLock lock(&mutex_);
  if (CompareFileSizeRecords(&record, &file_size_record_) != 1) return false;
  file_size_record_ = record;
  return true;
}

void BaseSegment::HandleStripeFileSizeRecord(int32_t stripe_no, const FileSizeRecord& record) {
  // The size of a coding stripe says nothing about the segment's logical size; its allocated bytes
  // come in through HandleNewCodingStripeFileSizeRecord.
  if (stripe_no >= data_blocks_) return;
  MutexLock lock(&mutex_);
  FileSizeRecord candidate;
  candidate.set_truncate_epoch(record.truncate_epoch());
  candidate.set_logical_size_in_bytes(
      stripes_[static_cast<size_t>(stripe_no)]->GetSegmentSize(record.logical_size_in_bytes()));
  // The totals go into the candidate first. If the candidate wins, it replaces the record whole;
  // if it loses but the totals are complete, just the allocated sizes are carried over, so an
  // older size report can still refresh them.
  const bool changed = AbsorbStripeAllocatedBytes(stripe_no, record, &candidate);
  if (CompareFileSizeRecords(&candidate, &file_size_record_) == 1) {
    file_size_record_ = candidate;
  } else if (changed) {
    *file_size_record_.mutable_allocated_size_record() = candidate.allocated_size_record();
  }
  // Runs even when the record did not change, so the callback must cope with repeated values.
  if (file_size_cb_) file_size_cb_(file_size_record_);
}

// "Locked" means that this method takes `mutex_` itself; a caller already holding it would
// deadlock and must use AbsorbStripeAllocatedBytes.
bool BaseSegment::AbsorbStripeAllocatedBytesLocked(int32_t stripe_no,
                                                   const FileSizeRecord& record) {
  MutexLock lock(&mutex_);
  return AbsorbStripeAllocatedBytes(stripe_no, record, &file_size_record_);
}

// Remembers the stripe's latest figure, then recomputes all totals from the table, so a repeated
// report is not counted twice. Allocated bytes cover data stripes, physical bytes add coding
// stripes and replicas: two data stripes and one coding stripe of 100 bytes each, one replica,
// same device class, give 200 allocated and 300 physical.
bool BaseSegment::AbsorbStripeAllocatedBytes(int32_t stripe_no, const FileSizeRecord& update,
                                             FileSizeRecord* target) {
  if (update.allocated_size_record_size() > 0) {
    CHECK(update.allocated_size_record_size() == 1)
        << "update.allocated_size_record_size() == 1 " << global_file_id_;
    // An update without an entry skips this and still produces totals from what the table already
    // holds.
    const auto& entry = update.allocated_size_record(0);
    stripe_allocated_bytes_[static_cast<size_t>(stripe_no)] = {entry.device_class(),
                                                               entry.allocated_size_in_bytes()};
  }
  // Per device class: (allocated, physical).
  std::map<int32_t, std::pair<int64_t, int64_t>> totals;
  for (size_t i = 0; i < stripe_allocated_bytes_.size(); ++i) {
    const auto [device_class, bytes] = stripe_allocated_bytes_[i];
    // Leaves before `target` is touched, so partial sums never reach it. The figure stored above
    // is kept for the next call.
    if (bytes == 0) return false;
    auto& total = totals[device_class];
    if (static_cast<int32_t>(i) < data_blocks_) total.first += bytes;
    total.second += bytes * replication_factor_;
  }
  CHECK(target != nullptr) << "segment_size_to_update != nullptr";
  target->clear_allocated_size_record();
  for (const auto& [device_class, total] : totals) {
    auto* entry = target->add_allocated_size_record();
    entry->set_device_class(static_cast<decltype(entry->device_class())>(device_class));
    // A device class that holds just coding stripes keeps this field unset and reports physical
    // bytes alone.
    if (total.first > 0) entry->set_allocated_size_in_bytes(total.first);
    entry->set_physical_size_in_bytes(total.second);
  }
  return true;
}

// Stored without taking `mutex_`, so set it before the stripes can report sizes.
void BaseSegment::SetFileSizeCallback(FileSizeCallback callback) {
  file_size_cb_ = std::move(callback);
}

void BaseSegment::NotifyFileSizeChanged() {
  MutexLock lock(&mutex_);
  NotifyFileSizeChangedUnlocked();
}

void BaseSegment::NotifyFileSizeChangedUnlocked() {
  if (file_size_cb_) file_size_cb_(file_size_record_);
}

// A missing sink is fatal here, while the two size-record methods below merely skip passing the
// record up.
void BaseSegment::MarkModified() {
  CHECK(file_size_sink_ != nullptr) << "file_size_sink_";
  file_size_sink_->MarkModified();
}

// The size in `record` is compared directly with the segment's, so it must already be in segment
// coordinates, unlike the one HandleStripeFileSizeRecord converts.
void BaseSegment::HandleNewFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) {
  FileSizeRecord copy = record;
  // The incoming entry describes a single stripe; without clearing it, it would pass for the
  // segment's total whenever some stripe has not reported yet.
  copy.clear_allocated_size_record();
  {
    MutexLock lock(&mutex_);
    AbsorbStripeAllocatedBytes(static_cast<int32_t>(stripe_no), record, &copy);
    if (CompareFileSizeRecords(&copy, &file_size_record_) == 1) file_size_record_ = copy;
  }
  // Passed up even when the segment's own record was newer, and outside the lock, so the sink may
  // call back into the segment.
  if (file_size_sink_ != nullptr) file_size_sink_->HandleNewFileSizeRecord(copy);
}

void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t stripe_no,
                                                      const FileSizeRecord& record) {
  CHECK(stripe_no >= data_blocks_) << "stripe_no >= data_blocks_";
  FileSizeRecord copy;
  {
    MutexLock lock(&mutex_);
    // Starts from the segment's current size because a coding stripe has none to offer. The totals
    // land in the copy alone; the segment's own record stays as it was.
    copy = file_size_record_;
    AbsorbStripeAllocatedBytes(static_cast<int32_t>(stripe_no), record, &copy);
  }
  if (file_size_sink_ != nullptr) file_size_sink_->HandleNewFileSizeRecord(copy);
}

void BaseSegment::file_size_sink(FileSizeSink* sink) {
  CHECK(file_size_sink_ == nullptr) << "file_size_sink_ == nullptr";
  file_size_sink_ = sink;
}

void BaseSegment::InitializeFileSizeFromStorage(int32_t stripe_no, int64_t expected_stripe_size,
                                                FileSizeRecord* out) {
  TraceScope trace("BaseSegment::InitializeFileSizeFromStorage::begin",
                   "BaseSegment::InitializeFileSizeFromStorage::end");
  *out = stripes_[static_cast<size_t>(stripe_no)]->GetObjectCacheIO()->InitializeFileSize(
      expected_stripe_size);
  // `*out` stays in stripe coordinates; this call converts and merges it. `mutex_` is not held
  // during the fetch above, so other stripes can report meanwhile.
  HandleStripeFileSizeRecord(stripe_no, *out);
}

int64_t BaseSegment::GetStripeSize(int32_t stripe_no, int64_t segment_size) const {
  return stripes_[static_cast<size_t>(stripe_no)]->GetStripeSize(segment_size);
}

// ---- Whole-segment operations.

void BaseSegment::Close() {
  // Joined first, since a prefetch still running could load objects into a cache that was just
  // emptied.
  prefetch_tasks_.Join();
  for (const auto& stripe : stripes_) stripe->GetObjectCacheIO()->WaitAndDropAllObjects();
}

void BaseSegment::DeleteFileData(OsdClientFactory* client_factory, DeleteFileLimiter* limiter) {
  for (const auto& stripe : stripes_) stripe->GetBaseFile()->DeleteFileData(client_factory, limiter);
}

osd::StorageService* BaseSegment::GetLockingOsdClientForStripe(int32_t index) {
  CHECK(index >= 0 && stripes_.size() > static_cast<size_t>(index)) << "stripes_.size() > index";
  return stripes_[static_cast<size_t>(index)]->GetBaseFile()->GetClient();
}

bool BaseSegment::StripesByRowForPrefetch() const {
  return distribution_schema_.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
}

void BaseSegment::WriteRange(int64_t offset, int64_t size, const char* data, bool synchronous,
                             bool direct, const std::function<IoCallback()>& completion_for_object,
                             bool deallocate, AccessPattern pattern) {
  // `at` counts bytes from the start of `data`. If one Write throws, the later objects are not
  // written.
  ForEachObjectPiece(offset, size, [&](int64_t b, int64_t begin, int64_t length, int64_t at) {
    Write(b, begin, length, data + at, synchronous, direct, completion_for_object(), deallocate,
          pattern);
  });
}

// With objects of 100 bytes, offset 150 and size 200 give (1, 50, 50, 0), (2, 0, 100, 50) and (3,
// 0, 50, 150). Size 0 gives one empty piece when the offset lies inside an object and none when it
// lies on an object border.
void BaseSegment::ForEachObjectPiece(
    int64_t offset, int64_t size,
    const std::function<void(int64_t, int64_t, int64_t, int64_t)>& piece) const {
  const int64_t end = offset + size;
  for (int64_t b = offset / object_size_; b * object_size_ < end; ++b) {
    const int64_t begin = std::max(offset, b * object_size_);
    const int64_t piece_end = std::min(end, (b + 1) * object_size_);
    piece(b, begin - b * object_size_, piece_end - begin, begin - offset);
  }
}

void BaseSegment::PrefetchRange(PrefetchOperation::Range range) {
  // When rows of chunks cross all data stripes, whole stripe objects correspond only to whole rows
  // of `data_blocks_` objects; otherwise one object is enough.
  const int64_t alignment = StripesByRowForPrefetch() ? object_size_ * data_blocks_ : object_size_;
  if (!range.AlignTo(alignment)) {
    range.SetFailed("Failed to align prefetch range to " + std::to_string(alignment));
    return;
  }
  const Range relative = range.GetRelativeRange();
  const int64_t e = relative.Begin();
  const int64_t s = relative.size();
  const int64_t h = object_size_;
  const int64_t d = data_blocks_;
  const int64_t row = h * d;
  // `first` counts the stripes whose object in the first row lies before the range, `tail` those
  // whose object in the last row lies behind it. With h = 100, d = 3, begin 100 and size 400, both
  // are 1 and the rows span stripe bytes 0 to 200: stripe 0 gets 100 to 200, stripe 1 gets 0 to
  // 200, stripe 2 gets 0 to 100.
  const int64_t first = (e % row) / h;
  const int64_t rounded_end = (e + s + row - 1) / row * row;
  const int64_t tail = (rounded_end - e - s) / h;
  const int64_t row_start = e / row * row;
  const int64_t stripe_begin = row_start / d;
  const int64_t stripe_end = (rounded_end - row_start) / d + stripe_begin;
  for (int32_t i = 0; i < data_blocks_; ++i) {
    const int64_t begin = i < first ? stripe_begin + h : stripe_begin;
    const int64_t end = i >= d - tail ? stripe_end - h : stripe_end;
    // A range shorter than a row leaves some stripes with nothing: one object at 100 in the
    // example above touches stripe 1 alone.
    if (begin >= end) continue;
    auto sub = range.CreateSubRange(Range(begin, end - begin));
    if (std::holds_alternative<std::string>(sub)) {
      // Marks the range as failed but still lets the remaining stripes prefetch their parts.
      range.SetFailed(std::get<std::string>(sub));
      continue;
    }
    std::shared_ptr<ObjectCacheIO> cache =
        stripes_[static_cast<size_t>(i)]->GetObjectCacheIOShared();
    cache->SubmitPrefetch(std::get<PrefetchOperation::Range>(sub));
  }
}

bool BaseSegment::SetWritable() { return writeable_.exchange(true); }

void BaseSegment::CatchUp(const std::vector<int32_t>&) { Refuse("CatchUp", global_file_id_); }
void BaseSegment::GetRebuildState(jni::EcRebuildState*) {
  Refuse("GetRebuildState", global_file_id_);
}
void BaseSegment::RebuildObject(int64_t, const std::vector<int32_t>&) {
  Refuse("RebuildObject", global_file_id_);
}
void BaseSegment::RebuildStripes(const std::vector<int32_t>&) {
  Refuse("RebuildStripes", global_file_id_);
}
void BaseSegment::CheckConsistencyAndRepair(int64_t, const std::vector<int64_t>&) {
  Refuse("CheckConsistencyAndRepair", global_file_id_);
}
// Does nothing instead of refusing like its neighbours, so it may be called on a segment without
// erasure coding.
void BaseSegment::UpdateEcState() {}
void BaseSegment::ResetEcStateForReading() { Refuse("ResetEcStateForReading", global_file_id_); }

void BaseSegment::DiscardDirtyDataDueToLostLock() {
  for (const auto& stripe : stripes_) stripe->GetObjectCacheIO()->DiscardDirtyDataDueToLostLock();
}

void BaseSegment::DropCache() {
  // A request (the post-lock drop of a LOCK) waits for the write-backs in flight only until its
  // deadline.
  const int64_t deadline_ms = CurrentRequestDeadlineMs();
  // One deadline, read before the loop, covers all stripes: time spent waiting on one is gone for
  // the next.
  for (const auto& stripe : stripes_) stripe->GetObjectCacheIO()->DropAllObjects(deadline_ms);
}

int64_t BaseSegment::GetNumStripes() { return static_cast<int64_t>(stripes_.size()); }

void BaseSegment::GetChangedObjects(int64_t first_object, const int64_t* known_versions,
                                    int64_t* new_versions, uint8_t* bitmap, int64_t bitmap_bytes) {
  CHECK(static_cast<size_t>(data_blocks_ + coding_blocks_) == stripes_.size())
      << "data_blocks_ + coding_blocks_ == stripes_.size()";
  TaskGroupWithException tasks(GetStripesExecutorAtFirstTask(), nullptr);
  Mutex bitmap_mutex;
  for (int32_t i = 0; i < data_blocks_; ++i) {
    BaseFile* base_file = stripes_[static_cast<size_t>(i)]->GetBaseFile();
    tasks.Add(
        "BaseFile::GetChangedObjects",
        [=, this, &bitmap_mutex] {
          // Object k of stripe i gets bit first_object + i + data_blocks_ * k: with first_object
          // 10 and 4 data stripes, object 3 of stripe 2 is bit 24. Stripes interleave within the
          // same bytes, hence the shared mutex, while each task writes a `new_versions` slot of
          // its own.
          base_file->GetChangedObjects(first_object + i, data_blocks_, known_versions[i],
                                       &new_versions[i], &bitmap_mutex, bitmap, bitmap_bytes);
        },
        0);
  }
  // Has to finish before this frame ends, because the tasks refer to `bitmap_mutex` and the
  // caller's arrays.
  tasks.JoinAndRethrow();
}

// ---- Prefetch tasks.

void BaseSegment::ScheduleAsyncPrefetch(int32_t stripe, int64_t stripe_object,
                                        IoCallback completion) {
  // The task captures a bare `this`; the joins in Close and the destructor are what keep the
  // segment alive under it.
  prefetch_tasks_.Add(
      "BaseSegment::AsyncPrefetch",
      [this, stripe, stripe_object, completion] { AsyncPrefetch(stripe, stripe_object, completion); },
      0);
}

void BaseSegment::AsyncPrefetch(int32_t stripe, int64_t stripe_object, IoCallback io_callback) {
  CHECK(io_callback) << "io_callback";
  clientFilePrefetchesInFlight.IncrementBy(1);
  // A guard, so that the gauge drops again on the failure return as well.
  const ScopeGuard in_flight([] { clientFilePrefetchesInFlight.DecrementBy(1); });
  // A failing device ends a prefetch instead of holding a thread in retries. No request waits
  // for it: the segment's task group runs it as background work, not bound by the request during
  // which the segment was made (long past for a file open a while), which would refuse every load
  // at once and leave each reader to load its objects one after the other.
  const ScopedRpcRetryMode never(kRpcRetryOnlyRedirect, false);
  int64_t bytes = 0;
  try {
    std::shared_ptr<ObjectCacheIO> cache =
        stripes_[static_cast<size_t>(stripe)]->GetObjectCacheIOShared();
    bytes = cache->Prefetch(stripe_object);
  } catch (const std::exception& e) {
    // Any failure (also one foreign to the client, such as an exhausted allocation) ends the
    // prefetch with its completion: a waiter on the collector would otherwise wait for ever.
    LOG(WARNING) << "Exception caught during prefetch: " << e.what();
    // The completion is told once: a second report would end the collector twice.
    io_callback(-5);
    return;
  }
  clientFileObjectsPrefetched.Increment();
  // Called outside the try block: an exception thrown by the completion itself must not lead to a
  // second report with -5.
  io_callback(bytes);
}

// ---- Operation split.

void BaseSegment::CalculateOperationParameters(int64_t b, int64_t begin, int64_t size,
                                               int64_t done, int32_t* stripe_no, Range* op_range,
                                               int64_t stripe_count) const {
  CHECK(stripe_no != nullptr) << "stripe_no != nullptr";
  CHECK(op_range != nullptr) << "op_range != nullptr";
  const int64_t g = chunk_size_;
  const int64_t h = object_size_;
  const int64_t n = stripe_count;
  if (g == h) {
    *stripe_no = static_cast<int32_t>(b % n);
    *op_range = Range(begin, size);
    // `done` plays no part here: the chunk is the whole object, so the first call covers the full
    // range. Object 7 of 3 stripes is on stripe 1.
    return;
  }
  if (h < n * g) {
    // A row of chunks is wider than an object, so the position is counted from the segment start
    // and the start of stripe object b / n is subtracted. With g = 4, h = 8, n = 3, b = 4, begin 2
    // and size 6: p = 34, chunk 8, stripe 2, row 2, range (2, 2). The next call with done = 2
    // gives stripe 0, range (4, 4).
    const int64_t p = b * h + begin + done;
    const int64_t u = p / g;
    *stripe_no = static_cast<int32_t>(u % n);
    const int64_t row = u / n;
    *op_range = Range(row * g + p % g - (b / n) * h, std::min(g - p % g, size - done));
    CHECK(op_range->Begin() <= object_size_) << "op_range->Begin() <= object_size_";
    CHECK(op_range->size() <= chunk_size_) << "op_range->size() <= chunk_size_";
    return;
  }
  // An object holds at least one full row, so the position is counted within the object, and its
  // slice of h / n bytes sits behind those of the earlier objects sharing the stripe object. With
  // g = 4, h = 24, n = 3, b = 4, begin 14 and size 10: chunk 3, stripe 0, row 1, offset 4 + 8 + 2
  // = 14, length 2.
  const int64_t p = begin + done;
  const int64_t u = p / g;
  *stripe_no = static_cast<int32_t>(u % n);
  const int64_t row = u / n;
  *op_range = Range(row * g + (b % n) * (h / n) + p % g, std::min(g - p % g, size - done));
  CHECK(op_range->size() <= chunk_size_) << "op_range->size() <= chunk_size_";
}

}  // namespace norvane
