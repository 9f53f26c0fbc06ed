/*
 * Allocates pool buffers whose record and data share one block, and registers the data part with
 * the device when there is a protection domain. The fixed distance between record and data is what
 * ties the functions together: Allocate lays the block out with it, Free checks it, and
 * GetRegisteredBuffer subtracts it to get from a data address back to the record. The key
 * functions then read the local or remote key from the record's memory region. A buffer has to be
 * deregistered before its block is freed, and both happen in Free.
 */
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"

namespace norvane {
namespace {

// The width used when the system reports no level-1 data cache line size.
constexpr int64_t kFallbackCacheLineWidth = 64;

// Shared by all allocators of the process, so the warning about unregistered buffers appears once
// and not per allocator.
std::atomic<bool> warned_unregistered{false};

}  // namespace

// The static is initialised once, even when several threads arrive together. The width also serves
// as the alignment for posix_memalign, which needs a power of two that is a multiple of the
// pointer size.
int64_t RegisteredBufferAllocator::GetCacheLineWidth() {
  static const int64_t width = [] {
    const long reported = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    return reported > 0 ? static_cast<int64_t>(reported) : kFallbackCacheLineWidth;
  }();
  CHECK(width > 0);
  return width;
}

// The + 1 comes after the integer division, so the result is strictly larger than the record even
// when that fills whole lines. With 64-byte lines, a record of 72 bytes gives (1 + 1) * 64 = 128,
// and one of 64 bytes also gives 128.
int64_t RegisteredBufferAllocator::ComputeStructureReservation(int64_t record_size,
                                                               int64_t cache_line_width) {
  return (record_size / cache_line_width + 1) * cache_line_width;
}

// Computed once, so that every block of the process uses the same offset; Free and
// GetRegisteredBuffer depend on that.
int64_t RegisteredBufferAllocator::GetStructureReservation() {
  static const int64_t reservation =
      ComputeStructureReservation(sizeof(RegisteredBuffer), GetCacheLineWidth());
  return reservation;
}

Buffer* RegisteredBufferAllocator::Allocate(BufferPool* pool, int64_t size) {
  const int64_t line = GetCacheLineWidth();
  const int64_t reservation = GetStructureReservation();
  void* block = nullptr;
  // posix_memalign returns its error code rather than setting errno, hence the local variable. As
  // the reservation is a multiple of the line width, the data starts on a cache line just as the
  // block does.
  const int error =
      posix_memalign(&block, static_cast<size_t>(line), static_cast<size_t>(size + reservation));
  CHECK(error == 0) << "posix_memalign failed with error " << ErrnoToString(error);
  char* const actual_buffer_start = static_cast<char*>(block) + reservation;
  auto* const buffer = new (block) RegisteredBuffer(pool, actual_buffer_start, size);
  CHECK(buffer->get() == actual_buffer_start);

  if (pd_ != nullptr) {
    // Local write lets the device place received data in the buffer, and remote read lets peers
    // fetch from it. Remote write is not granted.
    buffer->mr_ = IbVerbs::Get()->ibv_reg_mr(pd_, actual_buffer_start, static_cast<size_t>(size),
                                             IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
    if (buffer->mr_ == nullptr) {
      // Saved at once, because the logging below may itself change errno.
      const int registration_error = errno;
      LOG(ERROR) << "Could not register " << block << " size " << size << " error "
                 << ErrnoToString(registration_error);
      // The record was built with placement new inside the block, so it is destroyed explicitly
      // and the block then freed; delete would not match posix_memalign. The exception carries
      // ENOMEM whatever the cause, and the real error appears in the log line alone.
      buffer->~RegisteredBuffer();
      std::free(block);
      throw PosixErrorException(
          "Could not register a buffer of " + std::to_string(size) + " bytes for RDMA", ENOMEM);
    }
  } else if (!warned_unregistered.exchange(true)) {
    LOG(WARNING) << "Configured for test, not registering buffer for RDMA: "
                 << static_cast<const void*>(actual_buffer_start);
  }
  registeredBufferAllocations.Increment();
  return buffer;
}

void RegisteredBufferAllocator::Free(Buffer* buffer) {
  auto* const regbuffer = static_cast<RegisteredBuffer*>(buffer);
  // The record sits at the very start of its block, so its address is the one std::free needs. The
  // check stops the process if the buffer does not have this layout.
  CHECK(reinterpret_cast<char*>(regbuffer) + GetStructureReservation() == regbuffer->get());
  // Deregistration comes first, since the device may use the memory until its region is gone.
  // Buffers made without a protection domain have no region and skip this.
  if (regbuffer->mr_ != nullptr) {
    CHECK(IbVerbs::Get()->ibv_dereg_mr(regbuffer->mr_) == 0) << errno;
  }
  regbuffer->~RegisteredBuffer();
  std::free(regbuffer);
}

void RegisteredBufferAllocator::ReturnFreedMemory() {
  malloc_trim(0);
}

// Steps back from the data to where the record would be and accepts it only if that record points
// to the same data. The address must therefore have readable memory in front of it for the length
// of the reservation.
RegisteredBuffer* RegisteredBufferAllocator::GetRegisteredBuffer(const char* data) {
  auto* const record =
      reinterpret_cast<RegisteredBuffer*>(const_cast<char*>(data) - GetStructureReservation());
  if (record->get() != data) {
    LOG(ERROR) << "Could not get handle, not an RDMA buffer: " << static_cast<const void*>(data);
    return nullptr;
  }
  return record;
}

uint32_t RegisteredBufferAllocator::GetLocalKey(const RegisteredBuffer* buffer) {
  return buffer->mr_ != nullptr ? buffer->mr_->lkey : kUnregisteredLocalKey;
}

uint32_t RegisteredBufferAllocator::GetRemoteKey(const RegisteredBuffer* buffer) {
  return buffer->mr_ != nullptr ? buffer->mr_->rkey : kUnregisteredRemoteKey;
}

// The cast is unchecked; LocalKeyOf is the variant for a view whose origin is not known.
uint32_t RegisteredBufferAllocator::GetLocalKey(const BufferView& view) {
  return GetLocalKey(static_cast<const RegisteredBuffer*>(view.buffer()));
}

uint32_t RegisteredBufferAllocator::GetRemoteKey(const BufferView& view) {
  return GetRemoteKey(static_cast<const RegisteredBuffer*>(view.buffer()));
}

namespace {

// Only buffers of a pool with the registered allocator carry a memory region; any other buffer
// reads as unregistered rather than being taken for a RegisteredBuffer.
bool IsRegisteredKind(const BufferView& view) {
  // The tests run from view to buffer to pool, so no null pointer is followed. A pool with a null
  // allocator also reads as unregistered, because dynamic_cast of null yields null.
  const Buffer* buffer = view.buffer();
  return buffer != nullptr && buffer->pool() != nullptr &&
         dynamic_cast<RegisteredBufferAllocator*>(buffer->pool()->allocator()) != nullptr;
}

}  // namespace

// The kind is tested before GetLocalKey runs, since its cast would read a memory region pointer
// that a plain Buffer does not have.
uint32_t RegisteredBufferAllocator::LocalKeyOf(const BufferView& view) {
  return IsRegisteredKind(view) ? GetLocalKey(view) : kUnregisteredLocalKey;
}

uint32_t RegisteredBufferAllocator::RemoteKeyOf(const BufferView& view) {
  return IsRegisteredKind(view) ? GetRemoteKey(view) : kUnregisteredRemoteKey;
}

}  // namespace norvane
