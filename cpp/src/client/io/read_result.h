// The destination of one read and the windows through which readers fill it.
//
// A ReadResultCollector is made by whoever starts a read, for a fixed number of bytes, either over
// memory the caller owns or over no memory at all. Readers never see the collector: each layer
// cuts the ReadResultView it was given into smaller views and hands those down, until the object
// cache fills the bytes of one object into its window. Holes and short reads are filled by the
// readers with AddZeros; the collector never invents data.
//
// With caller memory every byte lands there (copied at most once; not at all when the reader
// received into memory from AllocateOrGetRange). Without it, pieces are kept by reference in pool
// buffers and GetPieces assembles them, later additions winning where pieces overlap.
//
// Thread-safety: any number of readers may Add through views of one collector at once (caller
// memory is written in disjoint ranges; pieces are pushed with an atomic exchange). GetPieces and
// the destructor run only after every reader has finished. Every precondition is a fatal check.

#ifndef NORVANE_IO_READ_RESULT_H_
#define NORVANE_IO_READ_RESULT_H_

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/buffer/buffer_view.h"

namespace norvane {

class ReadResultCollector;

// A window (offset, size) into a collector; offsets given to its operations are relative to the
// window. A plain value that owns nothing; must not outlive its collector.
class ReadResultView {
 public:
  // REQUIRES: collector != nullptr, offset >= 0, offset + size <= collector->size().
  ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size);
  // A window inside `other`, at other's offset + `offset`.
  // REQUIRES: offset >= 0, offset + size <= other->size().
  ReadResultView(const ReadResultView* other, int64_t offset, int64_t size);

  int64_t size() const { return size_; }

  // A buffer in which a reader receives `size` bytes that belong at `offset`: a no-copy wrap of
  // the caller's memory, or a fresh pool buffer. Nothing is recorded; hand the filled view to Add.
  BufferView AllocateOrGetRange(int64_t offset, int64_t size) const;
  // Delivers the bytes of `buffer` for position `offset`; the view's reference is shared, not
  // the bytes. REQUIRES: offset + buffer.size() <= size().
  void Add(int64_t offset, const BufferView& buffer) const;
  // Delivers `size` copies of `byte` at `offset`.
  void AddRangeOfByte(int64_t offset, int64_t size, int byte) const;
  void AddZeros(int64_t offset, int64_t size) const { AddRangeOfByte(offset, size, 0); }
  // Fills caller memory with `byte` (for debugging); records nothing, does nothing without it.
  void MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, int byte) const;

 private:
  void CheckRange(int64_t offset, int64_t size) const;

  ReadResultCollector* collector_;
  int64_t offset_;
  int64_t size_;
};

class ReadResultCollector {
 public:
  // One contiguous piece of the result: address and length.
  using Piece = std::pair<const char*, int64_t>;

  // `buffer` (may be null) is the caller's memory of `size` bytes; it is not owned.
  // REQUIRES: size >= 0.
  ReadResultCollector(int64_t size, char* buffer);
  // Releases the kept pieces; the caller's memory is left alone.
  ~ReadResultCollector();
  ReadResultCollector(const ReadResultCollector&) = delete;
  ReadResultCollector& operator=(const ReadResultCollector&) = delete;

  int64_t size() const { return size_; }
  // The window (this, 0, size()); the starter of a read passes it down.
  ReadResultView* GetRootView() { return &root_view_; }

  // The operations of ReadResultView, at absolute offsets.
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  void Add(int64_t offset, const BufferView& buffer);
  void AddRangeOfByte(int64_t offset, int64_t size, int byte);
  void MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, int byte);

  // The result as contiguous pieces in offset order covering [0, size()); each byte comes from
  // the newest piece that covers it. Pieces of length 0 may occur. A byte that no reader
  // delivered is a fatal error. REQUIRES: every reader has finished.
  std::vector<Piece> GetPieces();

 private:
  struct Item {
    int64_t offset;
    BufferView buffer;
    Item* next;
    int32_t priority;
    int64_t end() const { return offset + buffer.size(); }
  };

  void Push(int64_t offset, BufferView buffer);
  // Counts the items and tells whether they were added front to back without gaps or overlaps.
  bool AssessInput(int64_t* count) const;
  std::vector<Piece> ConvertAlreadySortedList(int64_t count) const;
  std::vector<Piece> ConvertArbitraryList(int64_t count) const;

  const int64_t size_;
  char* const buffer_;
  std::atomic<Item*> list_head_{nullptr};
  ReadResultView root_view_;
};

}  // namespace norvane

#endif  // NORVANE_IO_READ_RESULT_H_
