// BufferPool: hands out Buffers (client/buffer/buffer.h) of any size and takes them back when their
// last view is released, and the process-wide pool (GetBufferPool()).
//
// Requests up to 8519680 bytes are served from seven size classes, each with a lock-free free
// list, so that a steady state allocates no memory at all; larger requests, and every request of
// a pool disabled by "disable-buffer-pool", get a buffer of exactly the asked size that is freed
// on release. The periodic maintenance timer "BufferPoolMaintenance" gives back buffers that
// were neither handed out nor returned during a whole period ("buffer-pool-gc-period-millis").
// The memory comes from a BufferPoolAllocator: plain malloc, or memory registered with the RDMA
// device.
//
// The process-wide pool is created and installed by ScopedGlobalBufferPool
// (client/buffer/scoped_global_buffer_pool.h).
//
// Thread-safety: Allocate and Free run on any thread without a lock; only the creation of a new
// pooled buffer takes one lane lock of the list of all buffers. Maintenance runs on a timer
// thread at the same time and only gives back buffers it takes from a free list itself. The
// statistics are read without a lock and are not a snapshot. The pool must outlive every buffer
// it handed out.

#ifndef NORVANE_BUFFER_BUFFER_POOL_H_
#define NORVANE_BUFFER_BUFFER_POOL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/metrics/striped_counter.h"
#include "client/sync/sharded_queue.h"

namespace norvane {

class Buffer;
class BufferPool;
class RegisteredTimer;
template <typename T>
class LockFreeStack;

// The source of a pool's memory.
// Thread-safety: Allocate and Free are called from any thread at once.
class BufferPoolAllocator {
 public:
  virtual ~BufferPoolAllocator() = default;
  // A new buffer of `size` bytes owned by `pool`. Running out of memory is fatal.
  virtual Buffer* Allocate(BufferPool* pool, int64_t size) = 0;
  // Gives back a buffer this allocator made and that has no references left.
  virtual void Free(Buffer* buffer) = 0;
  // Whether a view may wrap caller memory without copying it (BufferView::Wrap).
  virtual bool CanUseForeignMemory() = 0;
  // Gives the memory of the buffers freed so far back to the system where the source keeps it
  // in the process for later allocations. The maintenance pass calls it after it gave back a
  // large amount. Does nothing by default.
  virtual void ReturnFreedMemory() {}
};

class BufferPool {
 public:
  static constexpr int kNumberOfStacks = 7;
  // The size class of requests above the largest class: an unpooled allocation.
  static constexpr int kUseDirectAllocation = -1;
  // Buffer sizes of the classes, ascending.
  static constexpr std::array<int64_t, kNumberOfStacks> kSizeClasses = {
      512, 4096, 10240, 32768, 524288, 8388608, 8519680};
  static constexpr int64_t kLargestPooledSize = kSizeClasses[kNumberOfStacks - 1];
  // Spare nodes each free list reserves when the pool is created.
  static constexpr size_t kReservedStackNodes = 1000;
  // A maintenance pass that gave back at least this many bytes asks the allocator to return the
  // freed memory to the system (BufferPoolAllocator::ReturnFreedMemory): after a burst has
  // emptied the caches, not after the few buffers a steady load lets go.
  static constexpr int64_t kReturnToSystemBytes = 64 << 20;

  // One row of GetStatistics().
  struct SizeClassStatistics {
    std::string label;
    // -1 for the unpooled row.
    int32_t free = 0;
    int64_t requests = 0;
    int64_t creates = 0;
    int64_t deletes = 0;
    int64_t in_use = 0;
  };

  // Reads "disable-buffer-pool" once; an enabled pool schedules its maintenance on the
  // process-wide timer.
  explicit BufferPool(std::unique_ptr<BufferPoolAllocator> allocator);
  // Shutdown(), then frees the pool's structures and the allocator.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer whose allocated size is `size`, without references, ready for a view
  // (BufferView::Allocate is the usual caller).
  // REQUIRES: size >= 0 (fatal otherwise).
  Buffer* Allocate(int64_t size);
  // Takes a buffer back; called by Buffer::Release when the last reference goes.
  // REQUIRES: the buffer belongs to this pool (fatal otherwise).
  void Free(Buffer* buffer);
  // The maintenance pass: gives back, per class, as many free buffers as were found unused for a
  // whole period. Returns the number given back; `bytes`, when given, gets their size in all.
  int64_t FreeUnusedBuffers(int64_t* bytes = nullptr);
  // The class of a request of `size` bytes (0 and negative sizes go to class 0), or
  // kUseDirectAllocation for a disabled pool or a size above the largest class.
  int GetQueueNumberOrDirect(int64_t size) const;
  // One row per class in ascending order, then one for unpooled allocations. A disabled pool
  // shows its classes as zeros.
  std::vector<SizeClassStatistics> GetStatistics() const;
  // The free count of class `id` of the process-wide pool; 0 for a disabled pool.
  // REQUIRES: id < kNumberOfStacks (fatal otherwise).
  static int32_t GetCurrentStackSize(int id);
  // Pooled buffers handed out and not yet returned.
  int32_t GetBuffersInUse() const { return static_cast<int32_t>(buffers_in_use_.Sum()); }
  // Stops maintenance and gives every free buffer back to the allocator.
  void Shutdown();

  bool disabled() const { return disabled_; }
  BufferPoolAllocator* allocator() const { return allocator_.get(); }

  // GetBufferPool().
  static BufferPool* Global();

 private:
  // Removes `buffers` from all_buffers_ and gives them back to the allocator.
  void UnregisterAndFree(const std::vector<Buffer*>& buffers);
  void RunMaintenance();

  const bool disabled_;
  std::unique_ptr<BufferPoolAllocator> allocator_;
  std::shared_ptr<RegisteredTimer> maintenance_timer_;
  std::unique_ptr<LockFreeStack<Buffer*>> free_[kNumberOfStacks];
  // Every pooled buffer that exists, free or in use.
  StripedQueue<Buffer*> all_buffers_;
  // The counters that every allocation and release moves are striped, so that threads do not
  // contend for one cache line.
  StripedCounter free_count_[kNumberOfStacks];
  StripedCounter requests_[kNumberOfStacks];
  std::atomic<int64_t> creates_[kNumberOfStacks] = {};
  std::atomic<int64_t> deletes_[kNumberOfStacks] = {};
  StripedCounter unpooled_allocations_;
  StripedCounter unpooled_deletes_;
  StripedCounter buffers_in_use_;
};

// The pool of the active ScopedGlobalBufferPool.
// REQUIRES: a pool is active (fatal "BufferPool was not initialized" otherwise).
BufferPool* GetBufferPool();

}  // namespace norvane

#endif  // NORVANE_BUFFER_BUFFER_POOL_H_
