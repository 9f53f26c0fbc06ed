#include "client/buffer/aligned_buffer_pool_allocator.h"

#include <cstdlib>

#include "client/buffer/buffer.h"
#include "client/log/logging.h"

namespace norvane {

Buffer* AlignedBufferPoolAllocator::Allocate(BufferPool* pool, int64_t size) {
  // aligned_alloc wants a multiple of the alignment, and at least one byte.
  const int64_t rounded = size <= 0 ? kAlignment : (size + kAlignment - 1) / kAlignment * kAlignment;
  char* const memory = static_cast<char*>(
      std::aligned_alloc(static_cast<size_t>(kAlignment), static_cast<size_t>(rounded)));
  CHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, size);
}

void AlignedBufferPoolAllocator::Free(Buffer* buffer) {
  std::free(buffer->get());
  delete buffer;
}

}  // namespace norvane
