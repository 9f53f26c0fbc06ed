// MallocBufferPoolAllocator: the allocator of plain buffer memory, from malloc. Views may wrap
// caller memory without copying it.
//
// Thread-safety: stateless; any thread may call it.

#ifndef NORVANE_BUFFER_MALLOC_BUFFER_POOL_ALLOCATOR_H_
#define NORVANE_BUFFER_MALLOC_BUFFER_POOL_ALLOCATOR_H_

#include <cstdint>

#include "client/buffer/buffer_pool.h"

namespace norvane {

class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  // Running out of memory is fatal.
  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanUseForeignMemory() override { return true; }
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_MALLOC_BUFFER_POOL_ALLOCATOR_H_
