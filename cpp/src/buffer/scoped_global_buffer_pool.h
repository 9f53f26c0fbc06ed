// ScopedGlobalBufferPool: creates the process-wide BufferPool (net/buffer_pool.h), installs it as
// the one that GetBufferPool() returns, and destroys it. When RDMA is set up, the pool's memory is
// registered with the device, and the device context lives exactly as long as the pool.
//
// The RDMA device and its registered memory belong to the RDMA layer above this one; it takes
// part through RdmaBufferPoolSupport, which it installs while the library loads. Without it (or
// with RDMA off or unusable) the pool uses plain memory.
//
// Thread-safety: one instance exists at a time. It is created before the first and destroyed
// after the last use of the pool; IsActive, GetVerbsContext and GetBufferPool read the active
// instance without a lock.

#ifndef NORVANE_BUFFER_SCOPED_GLOBAL_BUFFER_POOL_H_
#define NORVANE_BUFFER_SCOPED_GLOBAL_BUFFER_POOL_H_

#include <atomic>
#include <memory>

namespace norvane {

class BufferPool;
class BufferPoolAllocator;
class RdmaConfig;
class VerbsContext;

// What the RDMA layer contributes to the process-wide pool.
class RdmaBufferPoolSupport {
 public:
  virtual ~RdmaBufferPoolSupport() = default;
  // A device context set up for `config` (VerbsContext::Initialize), or null when RDMA is off
  // or cannot be set up.
  virtual VerbsContext* InitializeVerbsContext(const RdmaConfig& config) = 0;
  // The allocator of memory registered with `context`; with a null context the buffers are
  // allocated the same way but not registered with any device.
  virtual std::unique_ptr<BufferPoolAllocator> CreateRegisteredAllocator(VerbsContext* context) = 0;
  // Shuts `context` down and destroys it; the pool is gone by then.
  virtual void ShutdownVerbsContext(VerbsContext* context) = 0;
};

// Installs the RDMA layer's part; `support` must live for the rest of the process. Called while
// the library loads, before any pool exists.
void SetRdmaBufferPoolSupport(RdmaBufferPoolSupport* support);

class ScopedGlobalBufferPool {
 public:
  enum AllocatorKind {
    kMallocAllocator = 0,
    // The registered allocator without a device context: buffers are not registered. Without
    // the RDMA layer, plain cache-line aligned memory that views copy caller memory into
    // (AlignedBufferPoolAllocator).
    kRegisteredAllocator = 1,
  };

  // With memory registered with the device when RDMA can be set up for `config`, plain memory
  // otherwise.
  // REQUIRES: no instance is active (fatal "Buffer Pool already initialized" otherwise).
  explicit ScopedGlobalBufferPool(const RdmaConfig& config);
  // With the allocator of `kind` and no device context.
  // REQUIRES: no instance is active (fatal "Buffer Pool already initialized" otherwise).
  explicit ScopedGlobalBufferPool(AllocatorKind kind);
  // Uninstalls and destroys the pool, then shuts the device context down.
  // REQUIRES: this is the active instance (fatal otherwise); no view of the pool's buffers is
  // left.
  ~ScopedGlobalBufferPool();
  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  // Whether an instance is installed.
  static bool IsActive();
  // The active instance's device context; null when none is active or RDMA is off.
  static VerbsContext* GetVerbsContext();

  BufferPool* pool() const { return pool_.get(); }

 private:
  void Install(std::unique_ptr<BufferPoolAllocator> allocator);

  friend BufferPool* GetBufferPool();

  std::unique_ptr<BufferPool> pool_;
  VerbsContext* verbs_context_ = nullptr;

  static std::atomic<ScopedGlobalBufferPool*> active_instance_;
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_SCOPED_GLOBAL_BUFFER_POOL_H_
