// BufferView: a window (buffer, first byte, size) onto a Buffer (client/buffer/buffer.h) that keeps
// the buffer alive. All RPC and file data is held, sliced and copied through views.
//
// Copying a view shares the buffer (one atomic increment); when the last view of a buffer goes
// away the buffer returns to its pool or is deleted. Bytes are copied only through CopyIn,
// CopyRpcIn, CopyOut and FillRange/ZeroRange, so that the buffer's copy strategy always applies;
// ranges are relative to the view. Every range violation is a fatal error of the caller.
//
// Thread-safety: views of one buffer may be copied, moved and destroyed on different threads at
// once. A single BufferView object is not synchronised, and the bytes are not locked: holders
// make sure nobody reads a range while another thread writes it.

#ifndef NORVANE_BUFFER_BUFFER_VIEW_H_
#define NORVANE_BUFFER_BUFFER_VIEW_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "client/base/range.h"
#include "client/buffer/buffer.h"

namespace norvane {

class BufferPool;

class BufferView {
 public:
  // An empty view: no buffer, size 0.
  BufferView() = default;
  // The `size` bytes at `memory` inside `buffer`; adds a reference.
  BufferView(Buffer* buffer, char* memory, int64_t size)
      : buffer_(buffer), memory_(memory), size_(size) {
    if (buffer_ != nullptr) buffer_->AddReference();
  }
  BufferView(const BufferView& other)
      : buffer_(other.buffer_), memory_(other.memory_), size_(other.size_) {
    if (buffer_ != nullptr) buffer_->AddReference();
  }
  BufferView(BufferView&& other) noexcept
      : buffer_(other.buffer_), memory_(other.memory_), size_(other.size_) {
    other.buffer_ = nullptr;
    other.memory_ = nullptr;
    other.size_ = 0;
  }
  BufferView& operator=(const BufferView& other);
  BufferView& operator=(BufferView&& other) noexcept;
  virtual ~BufferView() {
    if (buffer_ != nullptr) buffer_->Release();
  }

  // Releases the buffer and leaves the view empty.
  void Reset();

  Buffer* buffer() const { return buffer_; }
  char* data() const { return memory_; }
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool HasBuffer() const { return buffer_ != nullptr; }
  // The address of byte `i`; not bound-checked.
  // REQUIRES: the view has memory (fatal otherwise).
  char* operator[](int64_t i) const;
  // Whether the buffer's copy strategy copies plainly; true for a view without buffer.
  bool IsPlainCopy() const;

  // A view of `range` of this one, sharing the buffer. An empty range of a view without buffer
  // gives an empty view.
  BufferView CreateView(const Range& range) const;
  void FillRange(const Range& range, uint8_t value);
  void ZeroRange(const Range& range) { FillRange(range, 0); }
  // Copies range.size() bytes from `source` into `range`.
  void CopyIn(const Range& range, const void* source);
  // As CopyIn, for bytes that arrived in an RPC response.
  void CopyRpcIn(const Range& range, const void* source);
  // Copies `range` out to `destination`.
  void CopyOut(const Range& range, void* destination) const;
  // When `next` views the same buffer and begins exactly where this view ends, grows this view
  // by `next` and answers true; otherwise changes nothing and answers false.
  bool TryExtend(const BufferView& next);

  // A view of [0, length) of a buffer of `length` bytes from `pool`, with a fresh plain copy
  // strategy.
  static BufferView Allocate(BufferPool* pool, int64_t length);
  // As Allocate, with `operations` as the buffer's copy strategy.
  static BufferView AllocateWithOperations(BufferPool* pool, int64_t length,
                                           std::unique_ptr<BufferOperations> operations);
  // A view of caller memory: without copying when the pool's allocator can use foreign memory,
  // otherwise a pool buffer holding a plain copy of the bytes. The caller keeps `memory` alive
  // as long as any view of it exists.
  // REQUIRES: memory != nullptr (fatal otherwise).
  static BufferView Wrap(BufferPool* pool, void* memory, int64_t length);
  // The no-copy form of Wrap, whatever the pool's allocator.
  // REQUIRES: memory != nullptr (fatal otherwise).
  static BufferView ForceWrap(void* memory, int64_t length);
  // A view of a new poolless buffer with `length` bytes of its own memory.
  static BufferView AllocateUnpooled(int64_t length);

 private:
  enum class CopyKind { kIn, kRpcIn, kOut };

  // The checks shared by the range operations; the range made absolute within the buffer.
  Range CheckedAbsoluteRange(const Range& range) const;
  void Copy(CopyKind kind, const Range& range, const void* source, void* destination) const;

  Buffer* buffer_ = nullptr;
  char* memory_ = nullptr;
  int64_t size_ = 0;
};

// The viewed bytes as a hex dump (HexDump of client/base/hex_dump.h).
std::string HexDump(const BufferView& view);
// Writes HexDump(view).
std::ostream& operator<<(std::ostream& os, const BufferView& view);

}  // namespace norvane

#endif  // NORVANE_BUFFER_BUFFER_VIEW_H_
