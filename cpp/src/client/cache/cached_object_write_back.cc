// Write-back of dirty blocks (synchronous, asynchronous on the "async_writes" pool, erasure
// coded), the recovery from concurrent modification, deallocation through the cache, and the
// object's share of the memory budget and its evictability.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/cached_object.h"
#include "client/cache/storage_message_arena.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/file_size_record.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/request_deadline.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

constexpr int kAsyncWriteThreads = 30;

// The "async_writes" pool: made at first use, living until ShutdownAsyncWritesPool() or the
// end of the process.
ProcessWidePool& AsyncWritesPools() {
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("async_writes", kAsyncWriteThreads); });
  return *pools;
}

Executor* AsyncWritesPool() { return AsyncWritesPools().Get(); }

int64_t NowMs() {
  return GetClock()->SteadyNowNs() / 1000000;
}

// Takes a write request back out of "/client/cache/writes_in_progress" when it has ended.
class ScopedWriteInProgress {
 public:
  ScopedWriteInProgress() { clientCacheWritesInProgress.IncrementBy(1); }
  ~ScopedWriteInProgress() { clientCacheWritesInProgress.DecrementBy(1); }
  ScopedWriteInProgress(const ScopedWriteInProgress&) = delete;
  ScopedWriteInProgress& operator=(const ScopedWriteInProgress&) = delete;
};

void CountWrite(int64_t bytes) {
  clientStorageWriteSize.Add(bytes, 1);
  clientStorageBytesWritten.IncrementBy(bytes);
  clientStorageWriteOperations.Increment();
}

}  // namespace

void ShutdownAsyncWritesPool() { AsyncWritesPools().Shutdown(); }

// One asynchronous write-back request in flight; owned by its completion. The request, the
// response and the write context's block list live on the write's arena, as for a write-back the
// caller waits for: moving the list into the request then moves pointers instead of copying every
// block's entry onto the heap, and the whole goes in one release instead of a free per entry.
struct CachedObject::AsyncWrite : StorageMessagesOnArena {
  RpcControl control;
  std::unique_ptr<WriteDataContext> context;
  std::unique_ptr<LatencyHistogramMetric::ScopeTimer> timer;
  int64_t length = 0;
  bool prepared = false;
};

bool CachedObject::WriteBackUnmutexed(MutexLock* lock, bool sync, bool direct, bool notify_close) {
  CHECK(!is_ec_file_);
  WaitForAsyncWrite(lock, CurrentRequestDeadlineMs());
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;
  for (int handled = 0;; ++handled) {
    try {
      WriteDirtyBlocksToOSD(sync, direct, notify_close, 0, false, nullptr);
      return true;
    } catch (const ErrorResponseException& e) {
      if (e.GetErrorType() != pbrpc::CONCURRENT_MODIFICATION) throw;
      if (!config_->handle_concurrent_appends()) {
        LOG(ERROR) << "Cannot append " << *file_id_ << " as it was modified "
                   << "concurrently. Local file size "
                   << file_size_holder_->GetFileSize().ShortDebugString()
                   << ". End of dirty data: " << dirty_blocks_.highest_marked_byte() + 1;
        clientCacheConcurrentModificationErrors.Increment();
        throw;
      }
      // Another client keeps changing the object: give up instead of reloading for ever.
      if (handled >= kMaxConcurrentModificationRounds) {
        throw PosixErrorException("Cannot write back " + *file_id_ + " object " +
                                      std::to_string(object_no_) + ": modified concurrently " +
                                      std::to_string(handled + 1) + " times in a row",
                                  EIO);
      }
      clientCacheHandledConcurrentModificationErrors.Increment();
      HandleConcurrentModification(lock);
    }
  }
}

bool CachedObject::WriteBack(bool sync, bool direct, bool notify_close) {
  MutexLock lock(&mutex_);
  return WriteBackUnmutexed(&lock, sync, direct, notify_close);
}

bool CachedObject::WriteBackEc(int64_t ec_object_commit_id, bool repair_overwrite,
                               const std::string* lock_owner) {
  MutexLock lock(&mutex_);
  CHECK(is_ec_file_);
  WaitForAsyncWrite(&lock, kNoDeadline);
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;
  // The mutex goes while the request is out, as for every other write-back: readers of the
  // object go on, writers and other write-backs wait for it.
  WriteDirtyBlocksToOSD(false, false, false, ec_object_commit_id, repair_overwrite, lock_owner);
  return true;
}

void CachedObject::WriteDirtyBlocksToOSD(bool sync, bool direct, bool notify_close,
                                         int64_t ec_object_commit_id, bool repair_overwrite,
                                         const std::string* lock_owner) {
  LatencyHistogramMetric::ScopeTimer timer(&clientStorageWriteLatency);
  TraceScope trace("CachedObject::WriteDirtyBlocksToOSD::begin",
                   "CachedObject::WriteDirtyBlocksToOSD::end");
  google::protobuf::Arena arena(StorageMessageArenaOptions());
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
  if (request_context_ != nullptr) request_context_->PrepareRequest(request);
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no_);
  write->set_sync(sync);
  write->set_direct(CacheConfiguration::send_direct_flag() &&
                    (direct || config_->enable_direct_writebacks()));
  write->set_notifyclose(notify_close);
  if (is_ec_file_) {
    CHECK(ec_object_commit_id > 0) << *file_id_;
    write->mutable_write_ec_options()->set_object_commit_id(ec_object_commit_id);
    write->mutable_write_ec_options()->set_repair_overwrite(repair_overwrite);
  }
  if (lock_owner != nullptr) request->set_lock_owner_id(*lock_owner);
  if (sync) clientStorageWriteWithSync.Increment();

  const int64_t below_eof = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  const ScopedCommitWrite commit(this, 0, 0);
  const int64_t length = std::max<int64_t>(below_eof, dirty_blocks_.marked_end());
  std::unique_ptr<WriteDataContext> context = write_factory_->Create(length, this, &arena);
  context->Process(0);
  if (context->entries_added() == 0) {
    CHECK(!dirty_blocks_.IsAnyBlockMarked()) << dirty_blocks_.ToString();
    timer.Cancel();
    return;
  }
  write->mutable_block_metadata()->Swap(context->block_metadata());
  const int64_t size = int64_t{block_size_} * context->entries_added();
  TraceAnnotate(&trace, "CachedObject::WriteDirtyBlocksToOSD::Write RPC");

  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  {
    const ScopedWriteInProgress in_progress;
    const bool prepared = prepare_request_cb_();
    write_back_waker_ = std::make_shared<DelayedRetryWaker>();
    control.SetDelayedRetryWaker(write_back_waker_);
    // The mutex goes while the request is out and is held again when the block ends.
    const ScopedWriteInFlight in_flight(this);
    try {
      storage_service_->write(&control, request, response, &context->data_views());
      control.Wait();
    } catch (...) {
      finish_request_cb_(prepared);
      throw;
    }
    finish_request_cb_(prepared);
  }
  WarnIfSlowIo(storage_service_->GetChannel(), *request, "WRITE", size, direct, sync, control,
               timer);
  if (response->has_file_size_update()) {
    file_size_holder_->UpdateAndNotify(response->file_size_update());
  } else {
    file_size_holder_->ReportModification();
  }
  CountWrite(size);
  const int32_t dirty_end = dirty_blocks_.marked_end();
  dirty_blocks_.ClearMarkerForRange(Range(0, length));
  CHECK(!dirty_blocks_.IsAnyBlockMarked())
      << " written " << length << " max dirty is " << dirty_end;
  clientCacheCurrentDirtyObjects.DecrementBy(1);
  is_dirty_.store(false);
  // Written back: a concurrent modification found later has nothing of these writes to replay.
  unaligned_writes_.clear();
  last_writeback_ms_ = NowMs();
}

// The guard's own two bodies let go of and take again the mutex its annotations name, through
// the pointer it keeps, which the analysis does not follow.
CachedObject::ScopedWriteInFlight::ScopedWriteInFlight(CachedObject* object)
    NO_THREAD_SAFETY_ANALYSIS : object_(object) {
  CHECK(!object_->write_to_osd_in_progress_);
  object_->write_to_osd_in_progress_ = true;
  object_->refcount_.Increase();
  object_->mutex_.unlock();
}

CachedObject::ScopedWriteInFlight::~ScopedWriteInFlight() NO_THREAD_SAFETY_ANALYSIS {
  object_->mutex_.lock();
  object_->write_to_osd_in_progress_ = false;
  object_->write_back_waker_.reset();
  object_->async_write_done_.NotifyAll();
  object_->refcount_.Decrease();
}

bool CachedObject::StartAsyncWriteBackUnmutexed(MutexLock* lock) {
  if (!config_->async_writeback_allowed()) return false;
  WaitForAsyncWrite(lock, kNoDeadline);
  clientCacheAsyncWrites.Increment();
  StartAsyncWriteDirtyBlocksToOSD();
  return true;
}

void CachedObject::MaybeStartAsyncWriteBack() {
  {
    MutexLock lock(&mutex_);
    if (!IsReadyForWriteBack() || !StartAsyncWriteBackUnmutexed(&lock)) return;
  }
  PostAsyncWriteDirtyBlocksToOSD();
}

void CachedObject::StartAsyncWriteBack() {
  {
    MutexLock lock(&mutex_);
    if (!StartAsyncWriteBackUnmutexed(&lock)) return;
  }
  PostAsyncWriteDirtyBlocksToOSD();
}

bool CachedObject::TryStartAsyncWriteBack() {
  try {
    // Only the guard's try-lock throws MutexNotAcquiredException here.
    MutexLock lock(&mutex_, true);
    if (write_to_osd_in_progress_) return true;
    // Callers hold the stripe cache's mutex: a load's storage answer is not waited for here.
    if (load_in_flight_) return false;
    if (!StartAsyncWriteBackUnmutexed(&lock)) return false;
  } catch (const MutexNotAcquiredException&) {
    return false;
  }
  PostAsyncWriteDirtyBlocksToOSD();
  return true;
}

void CachedObject::StartAsyncWriteDirtyBlocksToOSD() {
  TraceScope trace("ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::begin",
                   "ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::end");
  CHECK(!write_to_osd_in_progress_);
  write_to_osd_in_progress_ = true;
  refcount_.Increase();
}

void CachedObject::EndAsyncWriteDirtyBlocksToOSD() {
  file_size_holder_->CommitWrite(object_no_, 0, 0);
  write_to_osd_in_progress_ = false;
  write_back_waker_.reset();
  async_write_done_.NotifyAll();
  last_writeback_ms_ = NowMs();
  refcount_.Decrease();
}

void CachedObject::PostAsyncWriteDirtyBlocksToOSD() {
  AsyncWritesPool()->Add(
      "CachedObject::AsyncWriteDirtyBlocksToOSD", [this] { AsyncWriteDirtyBlocksToOSD(); }, 0);
}

void CachedObject::AsyncWriteDirtyBlocksToOSD() {
  auto write = std::make_unique<AsyncWrite>();
  {
    MutexLock lock(&mutex_);
    CHECK(write_to_osd_in_progress_) << "Set by path deciding that we get here";
    write->length = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
    write->context = write_factory_->Create(write->length, this, &write->arena);
    write->context->Process(0);
    CHECK(!is_ec_file_);
    if (write->context->entries_added() == 0) {
      CHECK(!dirty_blocks_.IsAnyBlockMarkedInRange(Range(0, write->length)))
          << "File: " << *file_id_
          << " with size: " << file_size_holder_->GetFileSize().ShortDebugString() << ". "
          << dirty_blocks_.ToString();
      EndAsyncWriteDirtyBlocksToOSD();
      return;
    }
    write->timer = std::make_unique<LatencyHistogramMetric::ScopeTimer>(&clientStorageWriteLatency);
    if (request_context_ != nullptr) request_context_->PrepareRequest(write->request);
    osd::WriteRequest* request = write->request->mutable_write_request();
    request->set_object_number(object_no_);
    request->set_sync(false);
    request->set_direct(CacheConfiguration::send_direct_flag() &&
                        config_->enable_direct_writebacks());
    request->mutable_block_metadata()->Swap(write->context->block_metadata());
    write_back_waker_ = std::make_shared<DelayedRetryWaker>();
    write->control.SetDelayedRetryWaker(write_back_waker_);
  }
  clientCacheWritesInProgress.IncrementBy(1);
  CountWrite(int64_t{block_size_} * write->context->entries_added());
  write->control.SetPriority(config_->rpc_priority());
  write->prepared = prepare_request_cb_();
  AsyncWrite* raw = write.release();
  raw->control.SetCallback([this, raw] { AsyncWriteDirtyBlocksResponseHandler(raw); },
                           "CachedObject::AsyncWriteDirtyBlocksResponseHandler");
  storage_service_->write(&raw->control, raw->request, raw->response,
                          &raw->context->data_views());
}

void CachedObject::AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* raw) {
  std::unique_ptr<AsyncWrite> write(raw);
  // The object may go as soon as the write-back's reference is released: copy what is needed
  // afterwards.
  const int64_t object_no = object_no_;
  const std::shared_ptr<CachedObjectOwner> owner = object_cache_io_.lock();
  clientCacheWritesInProgress.DecrementBy(1);
  finish_request_cb_(write->prepared);
  if (write->control.GetResponse(write->response)) {
    config_->set_async_writeback_allowed(true);
    if (write->response->has_file_size_update()) {
      file_size_holder_->UpdateAndNotify(write->response->file_size_update());
    } else {
      file_size_holder_->ReportModification();
    }
    // The write's buffers go before the write-back is announced done: whoever waits for it
    // (a flush, a close) may release the buffer pool next.
    const int64_t length = write->length;
    write.reset();
    int32_t references = 0;
    {
      MutexLock lock(&mutex_);
      dirty_blocks_.ClearMarkerForRange(Range(0, length));
      if (!dirty_blocks_.IsAnyBlockMarked()) {
        clientCacheCurrentDirtyObjects.DecrementBy(1);
        is_dirty_.store(false);
        unaligned_writes_.clear();
      }
      references = refcount_.GetReferences();
      EndAsyncWriteDirtyBlocksToOSD();
    }
    if (owner != nullptr && references <= 2) owner->TryDropIfCleanByNumber(object_no, false);
    return;
  }
  const pbrpc::RPCHeader_ErrorResponse error = write->control.error();
  std::string text = "Async. write of " + *file_id_ + " (" + std::to_string(object_no_) +
                     ") has failed";
  if (error.error_type() == pbrpc::OUT_OF_QUOTA) {
    text += " because quota is exceeded.";
  } else {
    text += ": " + rpc::MessageToStringWithoutSecrets(error, true);
  }
  LOG(ERROR) << text;
  write.reset();
  // The data stays dirty; the next write-back of the file runs synchronously and reports a
  // persisting error to whoever triggers it.
  config_->set_async_writeback_allowed(false);
  MutexLock lock(&mutex_);
  EndAsyncWriteDirtyBlocksToOSD();
}

void CachedObject::HandleConcurrentModification(MutexLock* lock) {
  // A reader may have started a load while the write-back's request was out.
  WaitForAsyncWrite(lock, kNoDeadline);
  const int64_t below_eof = ValidSize();
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record = file_size_holder_->GetFileSize();
  allocated_blocks_.SetMarkerForRange(Range(0, object_size_));
  // The replay takes the bytes of every recorded write from the object as it is now.
  int64_t copy_size = below_eof;
  for (const Range& range : unaligned_writes_) copy_size = std::max(copy_size, range.End());
  std::string copy(static_cast<size_t>(copy_size), '\0');
  if (below_eof > 0) {
    ReadResultCollector collector(below_eof, copy.data());
    bool served_from_cache = false;
    const int64_t n =
        ReadUnmutexed(Range(0, below_eof), collector.GetRootView(), false, &served_from_cache);
    if (n < below_eof) collector.GetRootView()->AddZeros(n, below_eof - n);
  }
  FreeMemory();
  const int64_t to_load = (below_eof + block_size_ - 1) / block_size_ * block_size_;
  int64_t loaded = 0;
  if (to_load > 0) {
    bool read_from_cache = true;
    loaded = ReadUnmutexed(Range(0, to_load), nullptr, false, &read_from_cache);
    CHECK(read_from_cache == false);
  }
  record.set_logical_size_in_bytes(record.logical_size_in_bytes() + loaded - below_eof);
  file_size_holder_->Update(FileSizeRecordToOsdWriteResponse(record), false, false);
  for (const Range& range : unaligned_writes_) {
    WriteUnmutexed(lock, range, copy.data() + range.Begin(), false, false);
  }
}

void CachedObject::Deallocate(int64_t begin, int64_t size) {
  CHECK(!is_ec_file_);
  MutexLock lock(&mutex_);
  WriteBackUnmutexed(&lock, false, false, false);
  CHECK(!dirty_blocks_.IsAnyBlockMarked());
  CHECK(!write_to_osd_in_progress_);
  const int64_t below_eof = ValidSize();
  const Range to_deallocate(begin, std::min(size, below_eof - begin));
  if (to_deallocate.size() <= 0) return;
  WriteUnmutexed(&lock, to_deallocate, nullptr, true, false);

  const int64_t first = (begin + block_size_ - 1) / block_size_;
  const int64_t end_block = to_deallocate.End() / block_size_;
  if (first < end_block) {
    LatencyHistogramMetric::ScopeTimer timer(&clientStorageDeallocateLatency);
    const int64_t bytes = (end_block - first) * block_size_;
    google::protobuf::Arena arena(StorageMessageArenaOptions());
    auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
    auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
    std::unique_ptr<WriteDataContext> context = write_factory_->Create(bytes, this, &arena);
    context->AddDeallocatedBlocks(static_cast<int32_t>(first), below_eof);
    if (context->entries_added() > 0) {
      if (request_context_ != nullptr) request_context_->PrepareRequest(request);
      osd::WriteRequest* write = request->mutable_write_request();
      write->set_object_number(object_no_);
      write->set_deallocate_blocks(true);
      write->mutable_block_metadata()->Swap(context->block_metadata());
      RpcControl control;
      control.SetPriority(config_->rpc_priority());
      const bool prepared = prepare_request_cb_();
      {
        // The mutex goes while the request is out: writers wait for it as for a write-back,
        // readers go on.
        const ScopedWriteInFlight in_flight(this);
        try {
          storage_service_->write(&control, request, response, nullptr);
          control.Wait();
        } catch (...) {
          finish_request_cb_(prepared);
          throw;
        }
      }
      WarnIfSlowIo(storage_service_->GetChannel(), *request, "DEALLOCATE", bytes, false, false,
                   control, timer);
      const Range aligned(first * block_size_, bytes);
      CHECK(aligned.End() <= to_deallocate.End())
          << " aligned: " << aligned << " deallocate: " << to_deallocate
          << " input deallocate:" << Range(begin, size);
      // A reader may have loaded blocks of the range from a device that had not deallocated
      // them yet: they are zeroed again, without marking them dirty.
      WriteUnmutexed(&lock, aligned, nullptr, true, true);
      dirty_blocks_.ClearMarkerForRange(aligned);
      if (!dirty_blocks_.IsAnyBlockMarked()) {
        // Nothing of the object is left to write: it is clean again.
        clientCacheCurrentDirtyObjects.DecrementBy(1);
        is_dirty_.store(false);
      }
      if (config_->is_file_encrypted()) padding_blocks_.SetMarkerForRange(aligned);
      finish_request_cb_(prepared);
    }
  }
  const bool written_back = WriteBackUnmutexed(&lock, false, false, false);
  CHECK(to_deallocate.IsAligned(block_size_) || written_back);
  CHECK(!dirty_blocks_.IsAnyBlockMarked());
}

int64_t CachedObject::AllocateMemory(int64_t bytes, bool memory_reserved) {
  TraceScope trace("CachedObject::AllocateMemory::begin", "CachedObject::AllocateMemory::end");
  // The charge is made once and never taken back while the object lives: once made, it is seen
  // without the mutex, which a load of an erasure-coded object holds for its whole request.
  const auto already_charged = [&] {
    if (allocated_memory_.load() <= 0) return false;
    if (memory_reserved) allocator_->Deallocate(bytes);
    return true;
  };
  if (already_charged()) return 0;
  MutexLock lock(&mutex_);
  if (already_charged()) return 0;
  const int64_t aligned = (bytes + block_size_ - 1) / block_size_ * block_size_;
  if (memory_reserved) {
    CHECK(bytes == aligned) << *file_id_ << " " << bytes;
  } else {
    allocator_->ForceAllocate(aligned);
  }
  allocated_memory_.exchange(bytes);
  if (aligned > 0) allocated_blocks_.SetMarkerForRange(Range(0, aligned));
  allocated_block_count_.store(aligned / block_size_);
  return aligned;
}

int64_t CachedObject::ReleaseMemory() {
  if (allocated_block_count_.load() <= 0) return 0;
  MutexLock lock(&mutex_);
  const int64_t bytes = allocated_block_count_.load() * block_size_;
  allocator_->Deallocate(bytes);
  allocated_block_count_.store(0);
  return bytes;
}

void CachedObject::UpdateEcObjectCommit(const std::string& lock_owner_id,
                                        int64_t expected_object_commit_id,
                                        int64_t new_object_commit_id) {
  if (expected_object_commit_id == new_object_commit_id) return;
  MutexLock lock(&mutex_);
  WaitForAsyncWrite(&lock, kNoDeadline);
  CHECK(expected_object_commit_id > 0) << "expected_object_commit_id > 0 " << *file_id_;
  CHECK(expected_object_commit_id < new_object_commit_id)
      << "expected_object_commit_id < new_object_commit_id " << expected_object_commit_id
      << " >= " << new_object_commit_id;
  LatencyHistogramMetric::ScopeTimer timer(&clientStorageWriteLatency);
  google::protobuf::Arena arena(StorageMessageArenaOptions());
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
  if (request_context_ != nullptr) request_context_->PrepareRequest(request);
  request->set_lock_owner_id(lock_owner_id);
  osd::UpdateEcObjectCommitIdRequest* update =
      request->mutable_update_ec_object_commit_id_request();
  update->set_object_number(object_no_);
  update->set_new_object_commit_id(new_object_commit_id);
  update->set_expected_object_commit_id(expected_object_commit_id);
  RpcControl control;
  control.SetPriority(config_->rpc_priority());
  // The stripe's request gate is passed before the request goes out, as for every other
  // request of the stripe.
  const bool prepared = prepare_request_cb_();
  // The mutex goes while the request is out: writers and write-backs of the object wait for it,
  // readers go on.
  const ScopedWriteInFlight in_flight(this);
  try {
    storage_service_->updateEcObjectCommitId(&control, request, response);
    control.Wait();
  } catch (...) {
    finish_request_cb_(prepared);
    throw;
  }
  finish_request_cb_(prepared);
  WarnIfSlowIo(storage_service_->GetChannel(), *request, "UpdateEcObjectCommit", 0, false, false,
               control, timer);
}

bool CachedObject::AllPrefetchesDiscarded() {
  MutexLock lock(&prefetch_ranges_mutex_);
  if (prefetch_ranges_.empty()) return false;
  for (const PrefetchOperation::Range& range : prefetch_ranges_) {
    if (!range.IsDiscarded()) return false;
  }
  return true;
}

void CachedObject::AddPrefetchRange(PrefetchOperation::Range range) {
  MutexLock lock(&prefetch_ranges_mutex_);
  prefetch_ranges_.push_back(std::move(range));
}

bool CachedObject::IsEvictable(int64_t now_ns) {
  if (refcount_.GetReferences() > 1 || pinned_.load()) return false;
  if (AllPrefetchesDiscarded()) return true;
  const int64_t idle_ns = std::max<int64_t>(0, now_ns - last_access_time_.load());
  if (idle_ns > int64_t{cacheCleanupIntervalS.Get()} * 1000000000) return true;
  return prefetched_untouched_.load() && idle_ns > kPrefetchedUntouchedIdleNs;
}

}  // namespace norvane
