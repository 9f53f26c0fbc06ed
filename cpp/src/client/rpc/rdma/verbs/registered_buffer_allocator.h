// RegisteredBufferAllocator: the buffer pool's allocator when RDMA is in use. Every buffer it
// creates is registered with the device's protection domain, because peers pull message data by
// RDMA read and the adapter writes received data straight into pool memory. Pooled buffers are
// reused, so each is registered once when created and deregistered once when the pool frees it.
//
// Layout: one cache-line-aligned block per buffer holds the RegisteredBuffer record and, from
// offset GetStructureReservation() on, the data; only the data is registered.
//
// Without a protection domain (tests, the pool's registered kind without a device) buffers are
// plain memory; their keys read 42 (local) and 43 (remote).
//
// Thread-safety: Allocate and Free run on any thread; the allocator keeps no mutable state.

#ifndef NORVANE_RPC_RDMA_VERBS_REGISTERED_BUFFER_ALLOCATOR_H_
#define NORVANE_RPC_RDMA_VERBS_REGISTERED_BUFFER_ALLOCATOR_H_

#include <cstdint>

#include "client/buffer/buffer.h"
#include "client/buffer/buffer_pool.h"

struct ibv_mr;
struct ibv_pd;

namespace norvane {

class BufferView;

// A pool buffer with the memory region of its data (null when not registered).
class RegisteredBuffer : public Buffer {
 public:
  RegisteredBuffer(BufferPool* pool, char* memory, int64_t size) : Buffer(pool, memory, size) {}

  ibv_mr* mr_ = nullptr;
};

class RegisteredBufferAllocator : public BufferPoolAllocator {
 public:
  // The key of a buffer without a memory region.
  static constexpr uint32_t kUnregisteredLocalKey = 42;
  static constexpr uint32_t kUnregisteredRemoteKey = 43;

  // `pd` (not owned, may be null) must outlive the allocator.
  explicit RegisteredBufferAllocator(ibv_pd* pd) : pd_(pd) {}
  ~RegisteredBufferAllocator() override = default;
  RegisteredBufferAllocator(const RegisteredBufferAllocator&) = delete;
  RegisteredBufferAllocator& operator=(const RegisteredBufferAllocator&) = delete;

  // A new RegisteredBuffer of `size` data bytes owned by `pool`, registered for local write and
  // remote read when there is a protection domain. Running out of memory is fatal. A failed
  // registration fails this allocation: it is logged at Error and throws PosixErrorException
  // (ENOMEM), so that the request that needed the buffer fails and is retried.
  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  // Deregisters and frees a buffer made by this allocator that has no references left. A failed
  // deregistration is fatal.
  void Free(Buffer* buffer) override;
  // False: caller memory is copied into registered pool buffers, never wrapped.
  bool CanUseForeignMemory() override { return false; }
  // malloc_trim, as the plain allocator does: the blocks come from the C library's heap too.
  void ReturnFreedMemory() override;

  // The level-1 data cache line width L, read once per process (64 when the system reports none).
  static int64_t GetCacheLineWidth();
  // R = (H / L + 1) * L for H = sizeof(RegisteredBuffer): the smallest multiple of L above the
  // record; the data starts at this offset of the block.
  static int64_t GetStructureReservation();
  static int64_t ComputeStructureReservation(int64_t record_size, int64_t cache_line_width);

  // The record of the buffer whose data starts at `data`; null (with an Error line) when the
  // address is not the data of a registered buffer.
  static RegisteredBuffer* GetRegisteredBuffer(const char* data);

  static uint32_t GetLocalKey(const RegisteredBuffer* buffer);
  static uint32_t GetRemoteKey(const RegisteredBuffer* buffer);
  // REQUIRES: the view's buffer comes from this allocator.
  static uint32_t GetLocalKey(const BufferView& view);
  static uint32_t GetRemoteKey(const BufferView& view);
  // The keys of any view: those of its memory region when its buffer comes from a pool with
  // this allocator, else kUnregisteredLocalKey and kUnregisteredRemoteKey.
  static uint32_t LocalKeyOf(const BufferView& view);
  static uint32_t RemoteKeyOf(const BufferView& view);

 private:
  ibv_pd* const pd_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_REGISTERED_BUFFER_ALLOCATOR_H_
