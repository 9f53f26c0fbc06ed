// Buffer: a reference-counted block of memory in which RPC messages and file data travel, and
// BufferOperations, the copy strategy through which every byte enters or leaves a buffer.
//
// Code does not hold buffers; it holds BufferViews (client/buffer/buffer_view.h), each of which
// keeps one reference. When the last reference goes, a pooled buffer returns to its BufferPool
// (client/buffer/buffer_pool.h) and any other buffer is deleted.
//
// The copy strategy lets a buffer encrypt what is copied in or decrypt what is copied out while
// the code that moves the bytes stays the same. MemoryCopyBufferOperations is the plain one.
//
// Thread-safety: the reference count and the recently-used flag are atomic, so references may be
// added and released on any thread at once. Everything else belongs to the buffer's creator (the
// pool or the view factory) and is set before the buffer is shared; the holders of the views
// synchronise their use of the bytes.

#ifndef NORVANE_BUFFER_BUFFER_H_
#define NORVANE_BUFFER_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/base/range.h"

namespace norvane {

class BufferPool;
class BufferView;

// How bytes are written into and read out of one buffer's memory. Offsets and lengths are
// absolute within the memory. Owned by exactly one buffer.
class BufferOperations {
 public:
  virtual ~BufferOperations() = default;

  // Sets `length` bytes at `memory + offset` to `value`.
  virtual void Fill(char* memory, int64_t offset, int64_t length, uint8_t value) = 0;
  // Data that the client writes into the buffer (application data, cached data).
  virtual void CopyIn(char* memory, const void* source, int64_t offset, int64_t length) = 0;
  // Bytes that arrive in an RPC response.
  virtual void CopyRpcIn(char* memory, const void* source, int64_t offset, int64_t length) = 0;
  // Bytes that leave the buffer.
  virtual void CopyOut(void* destination, const char* memory, int64_t offset, int64_t length) = 0;
  // True when the bytes in memory are the bytes the data stands for, so that a reader may hand
  // them on without copying them out through the strategy.
  virtual bool IsPlainCopy() const = 0;
};

// memset and memcpy.
class MemoryCopyBufferOperations : public BufferOperations {
 public:
  void Fill(char* memory, int64_t offset, int64_t length, uint8_t value) override;
  void CopyIn(char* memory, const void* source, int64_t offset, int64_t length) override;
  void CopyRpcIn(char* memory, const void* source, int64_t offset, int64_t length) override;
  void CopyOut(void* destination, const char* memory, int64_t offset, int64_t length) override;
  bool IsPlainCopy() const override { return true; }
};

class Buffer {
 public:
  // A buffer over `memory` of `physical_size` bytes, for allocators: no references, nothing
  // usable yet (allocated size 0), plain strategy. The buffer does not free `memory`.
  Buffer(BufferPool* pool, char* memory, int64_t physical_size);
  // No memory, both sizes 0.
  Buffer();
  // A poolless buffer with `size` bytes of its own memory from malloc, all usable.
  // Running out of memory is fatal.
  explicit Buffer(int64_t size);
  // REQUIRES: no references remain (fatal otherwise). Frees the memory when the buffer has no
  // pool and allocated it itself.
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void AddReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference. The last one hands a pooled buffer to BufferPool::Free and deletes any
  // other buffer. Releasing a buffer without references is fatal.
  void Release();

  // Replaces the copy strategy; the old one is destroyed.
  void SetBufferOperations(std::unique_ptr<BufferOperations> operations);
  // A view of the absolute `range` of the memory.
  // REQUIRES: the range lies within the allocated size (fatal otherwise).
  BufferView CreateView(const Range& range);
  BufferOperations* operations() const { return operations_.get(); }

  // The start of the memory block.
  char* get() const { return memory_; }
  BufferPool* pool() const { return pool_; }
  int32_t references() const { return references_.load(std::memory_order_acquire); }
  // Bytes in the memory block (for a pooled buffer: the size of its size class).
  int64_t physical_size() const { return physical_size_; }
  // Bytes usable through views: the size last asked for; never above the physical size.
  int64_t allocated_size() const { return allocated_size_; }
  void set_allocated_size(int64_t size) { allocated_size_ = size; }

  // Marks the buffer as handed out or taken back by its pool.
  void SetRecentlyUsed() { recently_used_.store(true, std::memory_order_relaxed); }
  // Clears the mark and returns whether it was set.
  bool ClearRecentlyUsed() { return recently_used_.exchange(false, std::memory_order_relaxed); }

 private:
  friend class BufferPool;
  friend class BufferView;

  std::atomic<int32_t> references_{0};
  BufferPool* const pool_;
  char* const memory_;
  const int64_t physical_size_;
  int64_t allocated_size_;
  std::atomic<bool> recently_used_{false};
  const bool owns_memory_;
  std::unique_ptr<BufferOperations> operations_;
};

}  // namespace norvane

#endif  // NORVANE_BUFFER_BUFFER_H_
