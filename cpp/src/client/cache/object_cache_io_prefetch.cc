// The stripe cache's prefetch queue: object ranges waiting to be loaded into cache memory by
// tasks on the process-wide "prefetch" executor, and the synchronous whole-object prefetch.

#include <deque>
#include <string>
#include <utility>
#include <variant>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

// After no room could be made for a queued object, the stripe's queue tasks pause this long.
constexpr int64_t kPrefetchStallNs = 5 * 1000 * 1000;

// Ends a cached operation on every exit of a scope.
class CachedOperationScope {
 public:
  CachedOperationScope(ObjectCacheIO* cache, int64_t object_no)
      : cache_(cache), object_no_(object_no) {
    cache_->StartCachedOperation(object_no_);
  }
  ~CachedOperationScope() { cache_->EndCachedOperation(object_no_); }
  CachedOperationScope(const CachedOperationScope&) = delete;
  CachedOperationScope& operator=(const CachedOperationScope&) = delete;

 private:
  ObjectCacheIO* const cache_;
  const int64_t object_no_;
};

}  // namespace

namespace {

// Never destroyed: prefetches may still end while the process's statics go away.
ProcessWidePool& PrefetchPools() {
  static ProcessWidePool* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("prefetch", threadsPrefetch.Get(), -1); });
  return *pools;
}

}  // namespace

Executor* ObjectCacheIO::GetPrefetchExecutor() { return PrefetchPools().Get(); }

void ObjectCacheIO::ShutdownPrefetchExecutor() { PrefetchPools().Shutdown(); }

void ObjectCacheIO::SubmitPrefetch(const PrefetchOperation::Range& range) {
  if (!is_ec_file_ && ObjectExceedsShare()) {
    range.SetFailed("objects of " + std::to_string(object_size_) +
                    " bytes are larger than the cache's share");
    return;
  }
  const Range relative = range.GetRelativeRange();
  for (int64_t offset = relative.Begin(); offset < relative.End(); offset += object_size_) {
    auto sub = range.CreateSubRange(Range(offset, object_size_));
    if (std::holds_alternative<std::string>(sub)) {
      range.SetFailed(std::get<std::string>(sub));
      return;
    }
    // Moved on: every copy of a handle releases the piece when it goes.
    StartAsyncPrefetch(std::move(std::get<PrefetchOperation::Range>(sub)));
  }
}

void ObjectCacheIO::StartAsyncPrefetch(PrefetchOperation::Range range) {
  MutexLock lock(&prefetch_queue_mutex_);
  range.SetQueued();
  prefetch_queue_.push_back(std::move(range));
  SubmitPrefetchTaskLocked();
}

void ObjectCacheIO::SubmitPrefetchTaskLocked() {
  ++pending_prefetch_tasks_;
  prefetch_tasks_.Add("ObjectCacheIO::HandlePrefetchQueue (from StartAsyncPrefetch)",
                      [this] { HandlePrefetchQueue(); }, 0);
}

// Every failure of one entry (also one foreign to the client) is logged and the queue goes on: an
// escaping exception would leave this task counted as pending and its entries unserved.
void ObjectCacheIO::HandlePrefetchQueue() {
  // No request waits for the queue: the stripe's task group runs it as background work.
  ScopedRpcRetryMode retry_mode(kRpcRetryNever, true);
  bool first_pass = true;
  const auto end_first_pass = [&] {
    if (first_pass) --pending_prefetch_tasks_;
    first_pass = false;
  };
  for (;;) {
    // The entry is taken out of the queue (moved, so its piece stays "queued") and put back at
    // the head when no room can be made. The queue mutex is never held while making room: every
    // drop that frees room takes it again to start another task.
    PrefetchOperation::Range entry;
    {
      MutexLock lock(&prefetch_queue_mutex_);
      if (GetClock()->SteadyCoarseNowNs() < last_prefetch_stall_ + kPrefetchStallNs) {
        end_first_pass();
        return;
      }
      while (!prefetch_queue_.empty() && prefetch_queue_.front().IsDiscarded()) {
        prefetch_queue_.pop_front();
      }
      if (prefetch_queue_.empty()) {
        end_first_pass();
        return;
      }
      entry = std::move(prefetch_queue_.front());
      prefetch_queue_.pop_front();
    }
    const int64_t object_no = entry.GetRelativeRange().Begin() / object_size_;
    // The cached operation is registered before io_lock_, as on every cached path (a sync holds
    // off new operations and then takes io_lock_ exclusively).
    CachedOperationScope operation(this, object_no);
    ReaderMutexLock io_lock(&io_lock_);
    CachedObject* object = nullptr;
    try {
      object = GetObjectForPrefetch(object_no);
    } catch (const std::exception& e) {
      LOG(WARNING) << "Exception caught during prefetch: " << e.what();
      end_first_pass();
      continue;
    }
    if (object == nullptr) {
      MutexLock lock(&prefetch_queue_mutex_);
      last_prefetch_stall_ = GetClock()->SteadyCoarseNowNs();
      prefetch_queue_.push_front(std::move(entry));
      end_first_pass();
      return;
    }
    end_first_pass();
    const CachedObject::ReferenceHolder reference(object);
    if (entry.IsDiscarded()) continue;
    try {
      PrefetchObject(object, std::move(entry));
    } catch (const std::exception& e) {
      LOG(WARNING) << "Exception caught during prefetch: " << e.what();
    }
  }
}

CachedObject* ObjectCacheIO::GetObjectForPrefetch(int64_t object_no) {
  bool cached = false;
  {
    MutexLock lock(&cache_mutex_);
    cached = cache_.count(object_no) > 0;
  }
  if (!cached && !EvictForPrefetch()) return nullptr;
  MutexLock lock(&cache_mutex_);
  CachedObject* object = GetOrCreateUnmutexed(object_no, false, false, AccessPattern::Sequential);
  current_cache_size_allocated_bytes_ += object->AllocateMemoryForRange(0, object_size_);
  return object;
}

int64_t ObjectCacheIO::PrefetchObject(CachedObject* object, PrefetchOperation::Range range) {
  clientCachePrefetchOperations.Increment();
  range.SetSent();
  int64_t bytes = 0;
  try {
    bytes = object->Read(Range(0, object_size_), nullptr, true);
  } catch (const std::exception& e) {
    range.SetFailed(e.what());
    throw;
  }
  if (!range.HasSubOperation()) return bytes;
  range.SetDone();
  object->AddPrefetchRange(std::move(range));
  return bytes;
}

void ObjectCacheIO::AnalyseAndMaybeStartHandlePrefetchQueue() {
  MutexLock lock(&prefetch_queue_mutex_);
  if (prefetch_queue_.empty()) return;
  const int64_t current = current_cache_size_allocated_bytes_.load();
  if (current > 0 && current + object_size_ > allocator_->GetCurrentMaxCacheSizeBytes()) return;
  if (pending_prefetch_tasks_.load() < static_cast<int64_t>(prefetch_queue_.size())) {
    SubmitPrefetchTaskLocked();
  }
}

int64_t ObjectCacheIO::Prefetch(int64_t object_no) {
  TraceScope trace("ObjectCacheIO::Prefetch::begin", "ObjectCacheIO::Prefetch::end");
  CachedOperationScope operation(this, object_no);
  ReaderMutexLock io_lock(&io_lock_);
  CachedObject* object = nullptr;
  if (is_ec_file_) {
    object = GetOrCreateEcObject(object_no, false, object_size_, false, false, false,
                                 AccessPattern::Sequential);
  } else {
    if (ObjectExceedsShare()) return 0;
    object = GetOrCreateObject(object_no, 0, object_size_, false, false, false,
                               AccessPattern::Sequential);
    CHECK(object->allocated_memory() == object_size_)
        << "object->allocated_memory() == object_size_ " << object->allocated_memory();
  }
  const CachedObject::ReferenceHolder reference(object);
  return PrefetchObject(object, PrefetchOperation::Range());
}

void ObjectCacheIO::DiscardPrefetchQueue() {
  std::deque<PrefetchOperation::Range> discarded;
  {
    MutexLock lock(&prefetch_queue_mutex_);
    discarded.swap(prefetch_queue_);
  }
  // The handles go outside the mutex; their pieces read "evicted".
}

void ObjectCacheIO::WaitForPrefetchTasks() { prefetch_tasks_.Join(); }

size_t ObjectCacheIO::prefetch_queue_size() {
  MutexLock lock(&prefetch_queue_mutex_);
  return prefetch_queue_.size();
}

}  // namespace norvane
