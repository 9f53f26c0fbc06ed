#include "client/buffer/malloc_buffer_pool_allocator.h"

#include <malloc.h>

#include <cstdlib>

#include "client/buffer/buffer.h"
#include "client/log/logging.h"

namespace norvane {

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t size) {
  char* const memory = static_cast<char*>(std::malloc(size));
  CHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, size);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  std::free(buffer->get());
  delete buffer;
}

void MallocBufferPoolAllocator::ReturnFreedMemory() {
  malloc_trim(0);
}

}  // namespace norvane
