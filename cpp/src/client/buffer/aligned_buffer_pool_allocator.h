// AlignedBufferPoolAllocator: plain buffer memory laid out as memory registered with an RDMA
// device would be: every buffer starts on a cache line, and a view never wraps caller memory (it
// copies it into a pool buffer). The process-wide pool uses it for the registered allocator kind
// when no RDMA layer is present, so that code relying on that kind runs on plain memory.
//
// Thread-safety: stateless; any thread may call it.

#ifndef NORVANE_BUFFER_ALIGNED_BUFFER_POOL_ALLOCATOR_H_
#define NORVANE_BUFFER_ALIGNED_BUFFER_POOL_ALLOCATOR_H_

#include <cstdint>

#include "client/buffer/buffer_pool.h"

namespace norvane {

class AlignedBufferPoolAllocator : public BufferPoolAllocator {
 public:
  // The alignment of every buffer's memory.
  static constexpr int64_t kAlignment = 64;

  // Running out of memory is fatal.
  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanUseForeignMemory() override { return false; }
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_ALIGNED_BUFFER_POOL_ALLOCATOR_H_
