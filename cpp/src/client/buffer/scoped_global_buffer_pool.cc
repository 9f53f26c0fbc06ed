#include "client/buffer/scoped_global_buffer_pool.h"

#include <utility>

#include "client/buffer/aligned_buffer_pool_allocator.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/malloc_buffer_pool_allocator.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

bool IsActive() {
  return ScopedGlobalBufferPool::IsActive();
}

}  // namespace

std::atomic<ScopedGlobalBufferPool*> ScopedGlobalBufferPool::active_instance_{nullptr};

ScopedGlobalBufferPool::ScopedGlobalBufferPool(std::unique_ptr<BufferPoolAllocator> allocator) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  CHECK(allocator != nullptr);
  Install(std::move(allocator));
}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(AllocatorKind kind) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  if (kind == kMallocAllocator) {
    Install(std::make_unique<MallocBufferPoolAllocator>());
    return;
  }
  CHECK(kind == kRegisteredAllocator) << kind;
  // No device to register with: plain memory laid out as the registered allocator lays it out
  // serves the same callers.
  Install(std::make_unique<AlignedBufferPoolAllocator>());
}

void ScopedGlobalBufferPool::Install(std::unique_ptr<BufferPoolAllocator> allocator) {
  pool_ = std::make_unique<BufferPool>(std::move(allocator));
  active_instance_.store(this);
}

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  CHECK(active_instance_ == this) << "Active instance changed unexpectedly";
  active_instance_.store(nullptr);
  pool_.reset();
}

bool ScopedGlobalBufferPool::IsActive() {
  return active_instance_.load() != nullptr;
}

BufferPool* GetBufferPool() {
  CHECK(IsActive()) << "BufferPool was not initialized";
  return ScopedGlobalBufferPool::active_instance_.load()->pool_.get();
}

}  // namespace norvane
