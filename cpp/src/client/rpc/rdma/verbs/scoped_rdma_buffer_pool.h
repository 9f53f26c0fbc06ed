// ScopedRdmaBufferPool: the process-wide buffer pool (client/buffer/scoped_global_buffer_pool.h)
// with its memory registered with the RDMA device when RDMA can be set up for the configuration,
// plain memory otherwise. The device context is set up before the pool and shut down after it, so
// it lives exactly as long as the pool.
//
// RdmaBufferPoolSupport: how the device context and the registered allocator are made; the
// verbs library's by default, replaceable by tests (an in-process verbs provider).
//
// Thread-safety: one instance exists at a time, created before the first and destroyed after
// the last use of the pool; GetVerbsContext reads the active instance's context without a lock.
// SetRdmaBufferPoolSupport runs while no instance exists.

#ifndef NORVANE_RPC_RDMA_VERBS_SCOPED_RDMA_BUFFER_POOL_H_
#define NORVANE_RPC_RDMA_VERBS_SCOPED_RDMA_BUFFER_POOL_H_

#include <atomic>
#include <memory>

namespace norvane {

class BufferPool;
class BufferPoolAllocator;
class RdmaConfig;
class ScopedGlobalBufferPool;
class VerbsContext;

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

// The verbs library's support; lives for the rest of the process.
RdmaBufferPoolSupport* GetRdmaBufferPoolSupport();
// Makes `support` the one later pools use; `support` must outlive them.
// REQUIRES: no ScopedRdmaBufferPool exists.
void SetRdmaBufferPoolSupport(RdmaBufferPoolSupport* support);

class ScopedRdmaBufferPool {
 public:
  // REQUIRES: no process-wide pool is active (fatal "Buffer Pool already initialized" otherwise).
  explicit ScopedRdmaBufferPool(const RdmaConfig& config);
  // Uninstalls and destroys the pool, then shuts the device context down.
  // REQUIRES: no view of the pool's buffers is left.
  ~ScopedRdmaBufferPool();
  ScopedRdmaBufferPool(const ScopedRdmaBufferPool&) = delete;
  ScopedRdmaBufferPool& operator=(const ScopedRdmaBufferPool&) = delete;

  // The active instance's device context; null when none is active or RDMA is off.
  static VerbsContext* GetVerbsContext();

  BufferPool* pool() const;

 private:
  RdmaBufferPoolSupport* const support_;
  VerbsContext* const verbs_context_;
  std::unique_ptr<ScopedGlobalBufferPool> pool_;

  static std::atomic<VerbsContext*> active_context_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_SCOPED_RDMA_BUFFER_POOL_H_
