#include "client/io/read_result.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/log/logging.h"

namespace norvane {

ReadResultView::ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size)
    : collector_(collector), offset_(offset), size_(size) {
  CHECK(collector != nullptr);
  CHECK(offset >= 0);
  CHECK(offset + size <= collector->size())
      << offset << " + " << size << " <= " << collector->size();
}

ReadResultView::ReadResultView(const ReadResultView* other, int64_t offset, int64_t size)
    : collector_(other->collector_), offset_(other->offset_ + offset), size_(size) {
  CHECK(collector_ != nullptr);
  CHECK(offset >= 0);
  CHECK(offset + size <= other->size()) << offset << " + " << size << " <= " << other->size();
  CHECK(offset_ + size <= collector_->size());
}

void ReadResultView::CheckRange(int64_t offset, int64_t size) const {
  CHECK(collector_ != nullptr);
  CHECK(offset >= 0);
  CHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_;
}

BufferView ReadResultView::AllocateOrGetRange(int64_t offset, int64_t size) const {
  CheckRange(offset, size);
  return collector_->AllocateOrGetRange(offset_ + offset, size);
}

void ReadResultView::Add(int64_t offset, const BufferView& buffer) const {
  CHECK(collector_ != nullptr);
  CHECK(offset >= 0);
  CHECK(offset + buffer.size() <= size_) << offset << " + " << buffer.size() << " <= " << size_;
  collector_->Add(offset_ + offset, buffer);
}

void ReadResultView::AddRangeOfByte(int64_t offset, int64_t size, int byte) const {
  CheckRange(offset, size);
  collector_->AddRangeOfByte(offset_ + offset, size, byte);
}

void ReadResultView::MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                                       int byte) const {
  CheckRange(offset, size);
  collector_->MemsetRangeForDebugIfBufferBacked(offset_ + offset, size, byte);
}

ReadResultCollector::ReadResultCollector(int64_t size, char* buffer)
    : size_(size), buffer_(buffer), root_view_(this, 0, size) {
  CHECK(size_ >= 0);
}

ReadResultCollector::~ReadResultCollector() {
  Item* item = list_head_.load();
  while (item != nullptr) {
    Item* const next = item->next;
    delete item;
    item = next;
  }
}

BufferView ReadResultCollector::AllocateOrGetRange(int64_t offset, int64_t size) {
  CHECK(offset >= 0);
  CHECK(offset + size <= size_);
  if (buffer_ != nullptr) return BufferView::ForceWrap(buffer_ + offset, size);
  return BufferView::Allocate(BufferPool::Global(), size);
}

void ReadResultCollector::Add(int64_t offset, const BufferView& buffer) {
  CHECK(offset >= 0);
  CHECK(offset + buffer.size() <= size_);
  if (buffer.empty()) return;
  if (buffer_ == nullptr) {
    if (buffer.IsPlainCopy()) {
      Push(offset, buffer);
    } else {
      // The source transforms while copying out (decryption): keep the final bytes.
      BufferView plain = BufferView::Allocate(BufferPool::Global(), buffer.size());
      buffer.CopyOut(Range(0, buffer.size()), plain.data());
      Push(offset, std::move(plain));
    }
    return;
  }
  char* const target = buffer_ + offset;
  if (buffer.data() == target) return;  // received in place
  CHECK(target + buffer.size() <= buffer.data() || buffer.data() + buffer.size() <= target)
      << "Buffer to add overlaps with target";
  buffer.CopyOut(Range(0, buffer.size()), target);
}

void ReadResultCollector::AddRangeOfByte(int64_t offset, int64_t size, int byte) {
  CHECK(offset >= 0);
  CHECK(offset + size <= size_);
  if (size == 0) return;
  MemoryBandwidthMonitor::AddBytesWritten(size);
  if (buffer_ != nullptr) {
    std::memset(buffer_ + offset, byte, size);
    return;
  }
  BufferView filled = BufferView::Allocate(BufferPool::Global(), size);
  std::memset(filled.data(), byte, size);
  Push(offset, std::move(filled));
}

void ReadResultCollector::MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                                            int byte) {
  CHECK(offset >= 0);
  CHECK(offset + size <= size_);
  if (size == 0 || buffer_ == nullptr) return;
  MemoryBandwidthMonitor::AddBytesWritten(size);
  std::memset(buffer_ + offset, byte, size);
}

void ReadResultCollector::Push(int64_t offset, BufferView buffer) {
  Item* const item = new Item{offset, std::move(buffer), nullptr, -1};
  item->next = list_head_.exchange(item);
}

std::vector<ReadResultCollector::Piece> ReadResultCollector::GetPieces() {
  if (size_ == 0) return {};
  if (buffer_ != nullptr) return {Piece(buffer_, size_)};
  int64_t count = 0;
  if (AssessInput(&count)) return ConvertAlreadySortedList(count);
  return ConvertArbitraryList(count);
}

bool ReadResultCollector::AssessInput(int64_t* count) const {
  const Item* item = list_head_.load();
  CHECK(item != nullptr) << "No list items in ReadResultCollector of size greater than 0";
  bool sorted = item->end() == size_;
  *count = 0;
  for (; item != nullptr; item = item->next) {
    ++*count;
    if (item->next != nullptr) {
      sorted = sorted && item->offset == item->next->end();
    } else {
      sorted = sorted && item->offset == 0;
    }
  }
  return sorted;
}

std::vector<ReadResultCollector::Piece> ReadResultCollector::ConvertAlreadySortedList(
    int64_t count) const {
  std::vector<Piece> pieces(count);
  int64_t position = count - 1;
  for (const Item* item = list_head_.load(); item != nullptr; item = item->next) {
    pieces[position--] = Piece(item->buffer.data(), item->buffer.size());
  }
  CHECK(position == -1);
  return pieces;
}

std::vector<ReadResultCollector::Piece> ReadResultCollector::ConvertArbitraryList(
    int64_t count) const {
  // SortItemsByStart: the newest item gets the highest priority.
  std::vector<Item*> items_by_start;
  items_by_start.reserve(count);
  int32_t priority = static_cast<int32_t>(count);
  for (Item* item = list_head_.load(); item != nullptr; item = item->next) {
    item->priority = priority--;
    items_by_start.push_back(item);
  }
  CHECK(priority == 0);
  std::sort(items_by_start.begin(), items_by_start.end(),
            [](const Item* a, const Item* b) { return a->offset < b->offset; });

  auto next_start = items_by_start.begin();
  CHECK((*next_start)->offset == 0) << "Uninitialized output range at beginning of collector: (0, "
                                    << (*next_start)->offset << ")";
  auto by_priority = [](const Item* a, const Item* b) { return a->priority < b->priority; };
  std::priority_queue<Item*, std::vector<Item*>, decltype(by_priority)> active_items(by_priority);
  std::vector<Piece> pieces;
  int64_t current_range_start = 0;
  active_items.push(*next_start++);
  while (!active_items.empty()) {
    const Item* top = active_items.top();
    const int64_t g = top->end();
    const int64_t f = next_start != items_by_start.end() ? (*next_start)->offset
                                                         : std::numeric_limits<int64_t>::max();
    if (g < f) {
      if (current_range_start < g) {
        pieces.emplace_back(top->buffer.data() + (current_range_start - top->offset),
                            g - current_range_start);
      }
      while (!active_items.empty() && active_items.top()->end() <= g) active_items.pop();
      if (active_items.empty()) {
        CHECK(next_start == items_by_start.end())
            << "Uninitialized output range between initialized data: (" << g << ", " << f << ")";
        CHECK(g == size_) << "Uninitialized output range at end of collector: (" << g << ", "
                          << size_ << ")";
      }
      current_range_start = g;
    } else {
      Item* const item = *next_start;
      CHECK(current_range_start <= item->offset);
      active_items.push(item);
      if (active_items.top() == item) {
        pieces.emplace_back(top->buffer.data() + (current_range_start - top->offset),
                            item->offset - current_range_start);
        current_range_start = item->offset;
      }
      CHECK(active_items.top() == item || active_items.top() == top);
      ++next_start;
    }
  }
  return pieces;
}

}  // namespace norvane
