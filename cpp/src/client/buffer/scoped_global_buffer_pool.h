// ScopedGlobalBufferPool: creates the process-wide BufferPool (client/buffer/buffer_pool.h),
// installs it as the one that GetBufferPool() returns, and destroys it.
//
// The pool knows no devices: memory registered with an RDMA device comes from the RDMA layer above
// this one, which hands its allocator in and keeps the device context alive around the pool
// (client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h).
//
// Thread-safety: one instance exists at a time. It is created before the first and destroyed
// after the last use of the pool; IsActive and GetBufferPool read the active instance without a
// lock.

#ifndef NORVANE_BUFFER_SCOPED_GLOBAL_BUFFER_POOL_H_
#define NORVANE_BUFFER_SCOPED_GLOBAL_BUFFER_POOL_H_

#include <atomic>
#include <memory>

namespace norvane {

class BufferPool;
class BufferPoolAllocator;

class ScopedGlobalBufferPool {
 public:
  enum AllocatorKind {
    kMallocAllocator = 0,
    // Laid out as registered memory is but registered with no device: plain cache-line aligned
    // memory that views copy caller memory into (AlignedBufferPoolAllocator).
    kRegisteredAllocator = 1,
  };

  // With the allocator of `kind`.
  // REQUIRES: no instance is active (fatal "Buffer Pool already initialized" otherwise).
  explicit ScopedGlobalBufferPool(AllocatorKind kind);
  // With `allocator` (the RDMA layer's registered memory, for example).
  // REQUIRES: `allocator` is set; no instance is active (fatal "Buffer Pool already initialized"
  // otherwise).
  explicit ScopedGlobalBufferPool(std::unique_ptr<BufferPoolAllocator> allocator);
  // Uninstalls and destroys the pool.
  // REQUIRES: this is the active instance (fatal otherwise); no view of the pool's buffers is
  // left.
  ~ScopedGlobalBufferPool();
  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  // Whether an instance is installed.
  static bool IsActive();

  BufferPool* pool() const { return pool_.get(); }

 private:
  void Install(std::unique_ptr<BufferPoolAllocator> allocator);

  friend BufferPool* GetBufferPool();

  std::unique_ptr<BufferPool> pool_;

  static std::atomic<ScopedGlobalBufferPool*> active_instance_;
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_SCOPED_GLOBAL_BUFFER_POOL_H_
