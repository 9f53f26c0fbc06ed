/*
 * Builds one process-wide buffer pool and publishes the object that owns it through an atomic
 * pointer, which the static accessors read without a lock. The constructors differ in how they
 * pick the allocator, and both end in Install. Destruction runs the steps in reverse, so a device
 * context outlives the pool whose memory is registered with it.
 */
#include "buffer/scoped_global_buffer_pool.h"

#include <utility>

#include "buffer/aligned_buffer_pool_allocator.h"
#include "buffer/buffer_pool.h"
#include "buffer/malloc_buffer_pool_allocator.h"
#include "log/logging.h"

namespace norvane {
namespace {

std::atomic<RdmaBufferPoolSupport*> rdma_support{nullptr};

bool IsActive() {
  return ScopedGlobalBufferPool::IsActive();
}

}  // namespace

std::atomic<ScopedGlobalBufferPool*> ScopedGlobalBufferPool::active_instance_{nullptr};

void SetRdmaBufferPoolSupport(RdmaBufferPoolSupport* support) {
  rdma_support.store(support);
}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(const RdmaConfig& config) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  RdmaBufferPoolSupport* const support = rdma_support.load();
  // Null either without an RDMA layer or when that layer declines the configuration; both cases
  // end in the malloc allocator below. A non-null result implies that support is non-null too.
  verbs_context_ = support != nullptr ? support->InitializeVerbsContext(config) : nullptr;
  Install(verbs_context_ != nullptr ? support->CreateRegisteredAllocator(verbs_context_)
                                    : std::make_unique<MallocBufferPoolAllocator>());
}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(AllocatorKind kind) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  if (kind == kMallocAllocator) {
    Install(std::make_unique<MallocBufferPoolAllocator>());
    return;
  }
  CHECK(kind == kRegisteredAllocator) << kind;
  // Without the RDMA layer there is no device to register with: plain memory laid out as the
  // registered allocator lays it out serves the same callers.
  RdmaBufferPoolSupport* const support = rdma_support.load();
  Install(support != nullptr ? support->CreateRegisteredAllocator(nullptr)
                             : std::make_unique<AlignedBufferPoolAllocator>());
}

void ScopedGlobalBufferPool::Install(std::unique_ptr<BufferPoolAllocator> allocator) {
  // The pool must exist before the pointer is stored, because GetBufferPool dereferences pool_ of
  // whatever instance it finds.
  pool_ = std::make_unique<BufferPool>(std::move(allocator));
  active_instance_.store(this);
}

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  CHECK(active_instance_ == this) << "Active instance changed unexpectedly";
  // Unpublishing comes first, so that IsActive already answers false while the pool is being torn
  // down.
  active_instance_.store(nullptr);
  pool_.reset();
  // Only the configuration constructor can set this, and only from an installed support, hence the
  // load without a null test.
  if (verbs_context_ != nullptr) {
    rdma_support.load()->ShutdownVerbsContext(verbs_context_);
  }
}

bool ScopedGlobalBufferPool::IsActive() {
  return active_instance_.load() != nullptr;
}

VerbsContext* ScopedGlobalBufferPool::GetVerbsContext() {
  ScopedGlobalBufferPool* const instance = active_instance_.load();
  return instance != nullptr ? instance->verbs_context_ : nullptr;
}

BufferPool* GetBufferPool() {
  CHECK(IsActive()) << "BufferPool was not initialized";
  return ScopedGlobalBufferPool::active_instance_.load()->pool_.get();
}

}  // namespace norvane
