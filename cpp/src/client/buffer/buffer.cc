/*
 * Implements the plain copy strategy and the life of a buffer from construction to its last
 * release. Each copy or fill also reports its length to MemoryBandwidthMonitor. Buffers start with
 * no references, so a holder must add one before Release may be called.
 */
#include "client/buffer/buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"
#include "client/buffer/memory_bandwidth_monitor.h"

namespace norvane {

void MemoryCopyBufferOperations::Fill(char* memory, int64_t offset, int64_t length, uint8_t value) {
  std::memset(memory + offset, value, length);
  MemoryBandwidthMonitor::AddBytesWritten(length);
}

void MemoryCopyBufferOperations::CopyIn(char* memory, const void* source, int64_t offset,
                                        int64_t length) {
  std::memcpy(memory + offset, source, length);
  MemoryBandwidthMonitor::AddBytesWritten(length);
}

void MemoryCopyBufferOperations::CopyRpcIn(char* memory, const void* source, int64_t offset,
                                           int64_t length) {
  std::memcpy(memory + offset, source, length);
  MemoryBandwidthMonitor::AddBytesWritten(length);
}

void MemoryCopyBufferOperations::CopyOut(void* destination, const char* memory, int64_t offset,
                                         int64_t length) {
  std::memcpy(destination, memory + offset, length);
  MemoryBandwidthMonitor::AddBytesWritten(length);
}

Buffer::Buffer(BufferPool* pool, char* memory, int64_t physical_size)
    : pool_(pool),
      memory_(memory),
      physical_size_(physical_size),
      allocated_size_(0),
      owns_memory_(false),
      operations_(std::make_unique<MemoryCopyBufferOperations>()) {}

Buffer::Buffer() : Buffer(nullptr, nullptr, 0) {}

Buffer::Buffer(int64_t size)
    : pool_(nullptr),
      memory_(static_cast<char*>(std::malloc(size))),
      physical_size_(size),
      allocated_size_(size),
      owns_memory_(true),
      operations_(std::make_unique<MemoryCopyBufferOperations>()) {
  CHECK(memory_ != nullptr);
}

Buffer::~Buffer() {
  CHECK(references_ == 0);
  // Memory passed in by an allocator stays the allocator's to free, even without a pool:
  // AlignedBufferPoolAllocator::Free frees the block itself before deleting the buffer, so freeing
  // it here too would be a double free.
  if (pool_ == nullptr && owns_memory_) {
    std::free(memory_);
  }
}

void Buffer::Release() {
  // fetch_sub returns the count before the drop, so exactly one thread sees 1 and disposes of the
  // buffer. The acquire-release order makes writes by threads that released earlier visible to
  // that thread.
  const int32_t previous_references = references_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(previous_references > 0) << "Double free of Buffer " << static_cast<void*>(memory_) << ": "
                                 << previous_references << " references on Free";
  if (previous_references != 1) {
    return;
  }
  if (pool_ != nullptr) {
    // This call or the delete below may end the buffer's life, so no member may be touched
    // afterwards.
    pool_->Free(this);
  } else {
    delete this;
  }
}

void Buffer::SetBufferOperations(std::unique_ptr<BufferOperations> operations) {
  // Pointers obtained earlier from operations() dangle after this, and the swap takes no lock.
  operations_ = std::move(operations);
}

}  // namespace norvane
