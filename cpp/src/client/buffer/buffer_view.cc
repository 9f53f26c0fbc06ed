/*
 * Implements views: a counted reference to a Buffer plus the pointer and size that select part of
 * it. The factories obtain a Buffer and cover it with a first view; CreateView and TryExtend then
 * narrow or grow views over the same memory. Fills and copies turn their view-relative range into
 * a buffer-relative one, check it, and leave the bytes to the buffer's operations object. Dropping
 * a view releases its reference, and the last release returns a pooled buffer to its pool.
 */
#include "client/buffer/buffer_view.h"

#include <cstring>
#include <ostream>
#include <typeinfo>
#include <utility>

#include "client/base/hex_dump.h"
#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"

#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "client/buffer/buffer_pool_tracepoints.h"

namespace norvane {

BufferView& BufferView::operator=(const BufferView& other) {
  // The new reference is taken before the old one is released, so self-assignment, or assignment
  // between two views of one buffer, never drops the count to zero midway.
  if (other.buffer_ != nullptr) other.buffer_->AddReference();
  Buffer* const previous = buffer_;
  buffer_ = other.buffer_;
  memory_ = other.memory_;
  size_ = other.size_;
  if (previous != nullptr) previous->Release();
  return *this;
}

BufferView& BufferView::operator=(BufferView&& other) noexcept {
  // Without this test, Reset would clear the source before its fields are read. The move itself
  // hands over the reference, so the count stays unchanged.
  if (this == &other) return *this;
  Reset();
  buffer_ = std::exchange(other.buffer_, nullptr);
  memory_ = std::exchange(other.memory_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void BufferView::Reset() {
  // The fields are cleared before the release, so this view no longer points at the buffer when it
  // may be freed.
  Buffer* const previous = std::exchange(buffer_, nullptr);
  memory_ = nullptr;
  size_ = 0;
  if (previous != nullptr) previous->Release();
}

char* BufferView::operator[](int64_t i) const {
  CHECK(memory_ != nullptr);
  return memory_ + i;
}

bool BufferView::IsPlainCopy() const {
  // An empty view has no operations to ask and counts as plain.
  return buffer_ == nullptr || buffer_->operations()->IsPlainCopy();
}

BufferView BufferView::CreateView(const Range& range) const {
  CHECK(range.Begin() >= 0) << range;
  CHECK(range.End() <= size_) << range << " <= " << size_;
  if (buffer_ == nullptr) {
    return BufferView();
  }
  // Rebases the range onto the buffer: for a view starting at byte 100, a range beginning at 20
  // with size 30 becomes one beginning at 120 with size 30.
  return buffer_->CreateView(Range(memory_ - buffer_->memory_ + range.Begin(), range.size()));
}

BufferView Buffer::CreateView(const Range& range) {
  // The limit is the allocated size, not the physical one: a 5000-byte request served by a
  // 10240-byte buffer can be viewed only up to byte 5000.
  CHECK(Range(0, allocated_size_).contains(range))
      << "allocated: " << allocated_size_ << " requested: " << range;
  return BufferView(this, memory_ + range.Begin(), range.size());
}

Range BufferView::CheckedAbsoluteRange(const Range& range) const {
  CHECK(memory_ != nullptr);
  CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  CHECK(range.End() <= size_) << range << " !<= " << size_;
  return Range(memory_ - buffer_->memory_ + range.Begin(), range.size());
}

void BufferView::FillRange(const Range& range, uint8_t value) {
  const Range absolute_range = CheckedAbsoluteRange(range);
  lttng_ust_tracepoint(buffer_pool, fill_range, range.Begin(), range.size(), value);
  CHECK(absolute_range.End() <= buffer_->allocated_size_)
      << absolute_range << "!<=" << buffer_->allocated_size_;
  buffer_->operations_->Fill(buffer_->memory_, absolute_range.Begin(), absolute_range.size(),
                             value);
}

// Shared path of the three copies. The pointer for the direction in use must not be null, even for
// an empty range; the other is ignored.
void BufferView::Copy(CopyKind kind, const Range& range, const void* src, void* dst) const {
  if (kind == CopyKind::kOut) {
    CHECK(dst != nullptr);
  } else {
    CHECK(src != nullptr);
  }
  const Range absolute_range = CheckedAbsoluteRange(range);
  if (kind == CopyKind::kOut) {
    lttng_ust_tracepoint(buffer_pool, copy_out, range.Begin(), range.size());
  } else {
    lttng_ust_tracepoint(buffer_pool, copy_in, range.Begin(), range.size());
  }
  CHECK(absolute_range.End() <= buffer_->allocated_size_)
      << absolute_range << "!<=" << buffer_->allocated_size_;
  BufferOperations* const operations = buffer_->operations_.get();
  switch (kind) {
    case CopyKind::kIn:
      operations->CopyIn(buffer_->memory_, src, absolute_range.Begin(), absolute_range.size());
      break;
    case CopyKind::kRpcIn:
      operations->CopyRpcIn(buffer_->memory_, src, absolute_range.Begin(), absolute_range.size());
      break;
    case CopyKind::kOut:
      operations->CopyOut(dst, buffer_->memory_, absolute_range.Begin(), absolute_range.size());
      break;
  }
}

void BufferView::CopyIn(const Range& range, const void* source) {
  Copy(CopyKind::kIn, range, source, nullptr);
}

void BufferView::CopyRpcIn(const Range& range, const void* source) {
  Copy(CopyKind::kRpcIn, range, source, nullptr);
}

void BufferView::CopyOut(const Range& range, void* destination) const {
  Copy(CopyKind::kOut, range, nullptr, destination);
}

bool BufferView::TryExtend(const BufferView& next) {
  // Only a view that starts exactly where this one ends, in the same buffer, can be joined: sizes
  // 100 and 50 give 150. No reference is added, since this view already holds one.
  if (buffer_ == nullptr || next.buffer_ != buffer_ || next.memory_ != memory_ + size_) {
    return false;
  }
  size_ += next.size_;
  return true;
}

BufferView BufferView::Allocate(BufferPool* pool, int64_t length) {
  Buffer* const buffer = pool->Allocate(length);
  // The plain strategy has no state: a recycled buffer that carries exactly that one keeps it,
  // so that the steady state allocates nothing.
  const BufferOperations* const operations = buffer->operations();
  // The exact type is compared, so a recycled buffer carrying a different strategy, even a derived
  // one, gets a plain one.
  if (typeid(*operations) != typeid(MemoryCopyBufferOperations)) {
    buffer->SetBufferOperations(std::make_unique<MemoryCopyBufferOperations>());
  }
  return BufferView(buffer, buffer->get(), length);
}

BufferView BufferView::AllocateWithOperations(BufferPool* pool, int64_t length,
                                              std::unique_ptr<BufferOperations> operations) {
  Buffer* const buffer = pool->Allocate(length);
  buffer->SetBufferOperations(std::move(operations));
  return BufferView(buffer, buffer->get(), length);
}

BufferView BufferView::Wrap(BufferPool* pool, void* memory, int64_t length) {
  CHECK(memory != nullptr);
  // When wrapped, the view aliases the caller's memory, which must stay valid while views use it.
  // Otherwise the view holds a copy, and later changes to the caller's memory do not show in it.
  if (pool->allocator()->CanUseForeignMemory()) {
    return ForceWrap(memory, length);
  }
  BufferView view = Allocate(pool, length);
  std::memcpy(view.data(), memory, length);
  return view;
}

BufferView BufferView::ForceWrap(void* memory, int64_t length) {
  CHECK(memory != nullptr);
  char* const bytes = static_cast<char*>(memory);
  auto* const buffer = new Buffer(nullptr, bytes, length);
  // Later range checks compare against the allocated size, so it must cover the whole wrapped
  // memory.
  buffer->set_allocated_size(length);
  return BufferView(buffer, bytes, length);
}

BufferView BufferView::AllocateUnpooled(int64_t length) {
  // No pool is asked for this buffer, so it needs no active pool and does not appear in the pool's
  // allocation counts.
  auto* const buffer = new Buffer(length);
  return BufferView(buffer, buffer->get(), length);
}

std::string HexDump(const BufferView& view) {
  return HexDump(view.data(), view.size());
}

std::ostream& operator<<(std::ostream& os, const BufferView& view) {
  return os << HexDump(view);
}

}  // namespace norvane
