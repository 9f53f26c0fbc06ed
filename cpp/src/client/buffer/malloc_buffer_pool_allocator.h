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
  // malloc_trim. The C library serves blocks below its mapping threshold from its heap and keeps
  // them there when they are freed; the threshold rises to the size of the largest block freed
  // (up to 32 MiB), so pooled buffers soon all come from the heap, and without this a gateway
  // would keep the memory of its fullest caches for good.
  void ReturnFreedMemory() override;
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_MALLOC_BUFFER_POOL_ALLOCATOR_H_
