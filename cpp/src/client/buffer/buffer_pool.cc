#include "client/buffer/buffer_pool.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "client/util/system_probes.h"
#include "client/buffer/buffer.h"
#include "client/sync/lock_free_stack.h"
#include "client/buffer/buffer_constants.h"
#include "client/buffer/buffer_metrics.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// Lanes of the list of all buffers per CPU, so that concurrent creations rarely meet on a lock.
constexpr int64_t kLanesPerCpu = 10;
// Timer delays must stay below a day.
constexpr int64_t kLongestMaintenancePeriodMs = 24 * 3600 * 1000 - 1;

// "buffer-pool-gc-period-millis", or its default when the configured value is not a usable
// timer delay.
int64_t MaintenancePeriodMs() {
  const int64_t period_ms = bufferPoolGcPeriodMillis.Get();
  if (period_ms > 0 && period_ms <= kLongestMaintenancePeriodMs) {
    return period_ms;
  }
  LOG(ERROR) << "Invalid value " << period_ms << " of buffer-pool-gc-period-millis, must be "
             << "between 1 and " << kLongestMaintenancePeriodMs << "; using "
             << bufferPoolGcPeriodMillis.GetDefault();
  return bufferPoolGcPeriodMillis.GetDefault();
}

}  // namespace

BufferPool::BufferPool(std::unique_ptr<BufferPoolAllocator> allocator)
    : disabled_(disableBufferPool.Get()),
      allocator_(std::move(allocator)),
      maintenance_timer_(
          std::make_shared<RegisteredTimer>("BufferPoolMaintenance", [this] { RunMaintenance(); })),
      all_buffers_(kLanesPerCpu * std::max(GetNumberOfCpus(), 1)) {
  if (disabled_) {
    return;
  }
  for (auto& stack : free_) {
    stack = std::make_unique<LockFreeStack<Buffer*>>(kReservedStackNodes);
  }
  GetDefaultTimer()->Schedule(maintenance_timer_, MaintenancePeriodMs());
}

BufferPool::~BufferPool() {
  Shutdown();
  if (!disabled_) {
    for (int cls = 0; cls < kNumberOfStacks; ++cls) {
      CHECK(free_[cls]->empty()) << cls;
    }
  }
  const int32_t in_use = GetBuffersInUse();
  if (in_use != 0) {
    LOG(ERROR) << "Buffer pool destroyed while " << in_use << " of its buffers are in use";
  }
}

void BufferPool::RunMaintenance() {
  int64_t bytes = 0;
  FreeUnusedBuffers(&bytes);
  if (bytes >= kReturnToSystemBytes) allocator_->ReturnFreedMemory();
  maintenance_timer_->Reschedule(MaintenancePeriodMs());
}

int BufferPool::GetQueueNumberOrDirect(int64_t size) const {
  if (disabled_) {
    return kUseDirectAllocation;
  }
  for (int cls = 0; cls < kNumberOfStacks; ++cls) {
    if (kSizeClasses[cls] >= size) {
      return cls;
    }
  }
  return kUseDirectAllocation;
}

Buffer* BufferPool::Allocate(int64_t size) {
  CHECK(size >= 0) << size;
  const int cls = GetQueueNumberOrDirect(size);
  if (cls == kUseDirectAllocation) {
    rpcBufferPoolUnpooledAllocation.Increment();
    unpooled_allocations_.Add(1);
    // The bytes count once the allocator has delivered: a failed allocation (a memory
    // registration refused) hands out nothing that Free would subtract again.
    Buffer* const buffer = allocator_->Allocate(this, size);
    rpcBufferPoolAllocatedBytes.IncrementBy(size);
    buffer->set_allocated_size(size);
    return buffer;
  }
  requests_[cls].Add(1);
  Buffer* buffer;
  if (free_[cls]->Pop(&buffer)) {
    free_count_[cls].Subtract(1);
  } else {
    rpcBufferPoolWaitForBuffer.Increment();
    buffer = allocator_->Allocate(this, kSizeClasses[cls]);
    creates_[cls].fetch_add(1, std::memory_order_relaxed);
    all_buffers_.Push(buffer);
  }
  rpcBufferPoolAllocatedBytes.IncrementBy(size);
  buffer->set_allocated_size(size);
  buffer->SetRecentlyUsed();
  buffers_in_use_.Add(1);
  return buffer;
}

void BufferPool::Free(Buffer* buffer) {
  CHECK(buffer->pool_ == this);
  rpcBufferPoolAllocatedBytes.DecrementBy(buffer->allocated_size());
  buffer->SetRecentlyUsed();
  if (disabled_ || buffer->physical_size() > kLargestPooledSize) {
    unpooled_deletes_.Add(1);
    allocator_->Free(buffer);
    return;
  }
  const int cls = GetQueueNumberOrDirect(buffer->physical_size());
  free_[cls]->Push(buffer);
  free_count_[cls].Add(1);
  buffers_in_use_.Subtract(1);
}

int64_t BufferPool::FreeUnusedBuffers(int64_t* bytes) {
  if (disabled_) {
    return 0;
  }
  // Count, per class, the buffers that were neither handed out nor returned since the previous
  // pass: one round through the list of all buffers, which ends when the first one comes back.
  int64_t unused[kNumberOfStacks] = {};
  Buffer* first = nullptr;
  Buffer* buffer;
  while (all_buffers_.Pop(&buffer)) {
    if (buffer == first) {
      all_buffers_.Push(buffer);
      break;
    }
    if (buffer->references() == 0 && !buffer->ClearRecentlyUsed()) {
      const int queue_number_or_direct = GetQueueNumberOrDirect(buffer->physical_size());
      CHECK(queue_number_or_direct != kUseDirectAllocation)
          << "Unpooled allocations should never end up here: queue number: "
          << queue_number_or_direct << " buffer " << static_cast<void*>(buffer->get())
          << " physical size: " << buffer->physical_size()
          << " allocated size: " << buffer->allocated_size();
      ++unused[queue_number_or_direct];
    }
    all_buffers_.Push(buffer);
    if (first == nullptr) {
      first = buffer;
    }
  }

  // Take that many buffers off each free list. Which ones does not matter: every buffer on a
  // free list is unreferenced, and one handed out meanwhile is no longer there.
  std::vector<Buffer*> given_back;
  for (int cls = 0; cls < kNumberOfStacks; ++cls) {
    for (int64_t i = 0; i < unused[cls] && free_[cls]->Pop(&buffer); ++i) {
      given_back.push_back(buffer);
      if (bytes != nullptr) *bytes += buffer->physical_size();
      deletes_[cls].fetch_add(1, std::memory_order_relaxed);
      free_count_[cls].Subtract(1);
    }
  }
  UnregisterAndFree(given_back);
  return static_cast<int64_t>(given_back.size());
}

void BufferPool::UnregisterAndFree(const std::vector<Buffer*>& buffers) {
  // The memory is given back only once the buffers left the list of all buffers: a buffer
  // created meanwhile at a freed address would otherwise be taken for one of them.
  std::unordered_set<Buffer*> remaining(buffers.begin(), buffers.end());
  Buffer* buffer = nullptr;
  while (!remaining.empty()) {
    CHECK(all_buffers_.Pop(&buffer));
    if (remaining.erase(buffer) == 0) {
      all_buffers_.Push(buffer);
    }
  }
  for (Buffer* const given_back : buffers) {
    allocator_->Free(given_back);
  }
}

std::vector<BufferPool::SizeClassStatistics> BufferPool::GetStatistics() const {
  std::vector<SizeClassStatistics> rows;
  for (int cls = 0; cls < kNumberOfStacks; ++cls) {
    SizeClassStatistics row;
    row.label = std::to_string(kSizeClasses[cls]);
    row.free = static_cast<int32_t>(free_count_[cls].Sum());
    row.requests = requests_[cls].Sum();
    row.creates = creates_[cls].load(std::memory_order_relaxed);
    row.deletes = deletes_[cls].load(std::memory_order_relaxed);
    row.in_use = row.creates - row.deletes - row.free;
    rows.push_back(row);
  }
  SizeClassStatistics unpooled;
  unpooled.label = ">" + std::to_string(kLargestPooledSize);
  unpooled.free = -1;
  unpooled.requests = unpooled_allocations_.Sum();
  unpooled.creates = unpooled.requests;
  unpooled.deletes = unpooled_deletes_.Sum();
  unpooled.in_use = unpooled.creates - unpooled.deletes;
  rows.push_back(unpooled);
  return rows;
}

int32_t BufferPool::GetCurrentStackSize(int id) {
  CHECK(id >= 0) << id;
  CHECK(id < kNumberOfStacks) << id;
  return static_cast<int32_t>(GetBufferPool()->free_count_[id].Sum());
}

void BufferPool::Shutdown() {
  maintenance_timer_->Cancel();
  if (disabled_) {
    return;
  }
  std::vector<Buffer*> given_back;
  Buffer* buffer;
  for (int cls = 0; cls < kNumberOfStacks; ++cls) {
    while (free_[cls]->Pop(&buffer)) {
      given_back.push_back(buffer);
      deletes_[cls].fetch_add(1, std::memory_order_relaxed);
      free_count_[cls].Subtract(1);
    }
  }
  UnregisterAndFree(given_back);
}

BufferPool* BufferPool::Global() {
  return GetBufferPool();
}

}  // namespace norvane
