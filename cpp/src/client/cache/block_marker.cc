#include "client/cache/block_marker.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "client/log/logging.h"
#include "client/threads/trace.h"

namespace norvane {

namespace {

// Bits `from` through `to` (0 <= from <= to <= 63).
uint64_t BitMask(int64_t from, int64_t to) {
  const uint64_t upper = to == 63 ? ~uint64_t{0} : (uint64_t{1} << (to + 1)) - 1;
  return upper & ~((uint64_t{1} << from) - 1);
}

}  // namespace

BlockMarker::BlockMarker(int64_t size, int32_t block_size)
    : block_size_(block_size), nr_blocks_(size / block_size) {
  CHECK(block_size > 0) << block_size;
  if (nr_blocks_ > 0) words_.assign((nr_blocks_ - 1) / 64 + 1, 0);
}

template <typename Visitor>
void BlockMarker::WalkWords(const Range& range, Visitor&& visitor) const {
  const int64_t first = range.Begin() / block_size_;
  const int64_t end_block = (range.Begin() + range.size() - 1) / block_size_;
  CHECK(end_block < nr_blocks_) << end_block << "/" << nr_blocks_;
  CHECK(range.Begin() >= 0 && range.size() > 0) << range;
  const int64_t first_word = first / 64;
  const int64_t last_word = end_block / 64;
  for (int64_t w = first_word; w <= last_word; ++w) {
    uint64_t mask;
    if (w == first_word) {
      mask = BitMask(first % 64, std::min<int64_t>(first % 64 + (end_block - first), 63));
    } else if (w == last_word) {
      mask = BitMask(0, end_block % 64);
    } else {
      mask = ~uint64_t{0};
    }
    if (!visitor(static_cast<size_t>(w), mask)) return;
  }
}

void BlockMarker::Iterate(const Range& range, const WordVisitor& visitor) {
  CHECK(visitor) << "iterator";
  WalkWords(range, [&](size_t w, uint64_t mask) { return visitor(&words_[w], mask); });
}

void BlockMarker::SetMarkerForRange(const Range& range) {
  if (range.size() == 0) return;
  const int32_t last_byte = static_cast<int32_t>(range.Begin() + range.size() - 1);
  const int32_t first_block = static_cast<int32_t>(range.Begin() / block_size_);
  if (marked_prefix_end_ >= first_block - 1) {
    marked_prefix_end_ = std::max(marked_prefix_end_, last_byte / block_size_);
  }
  highest_marked_byte_ = std::max(highest_marked_byte_, last_byte);
  WalkWords(range, [this](size_t w, uint64_t mask) {
    words_[w] |= mask;
    return true;
  });
}

void BlockMarker::ClearMarkerForRange(const Range& range) {
  if (range.size() == 0) return;
  const int32_t begin = static_cast<int32_t>(range.Begin());
  const int32_t end = static_cast<int32_t>(range.Begin() + range.size());
  const int32_t first = begin / block_size_;
  const int32_t first_full = (begin + block_size_ - 1) / block_size_;
  const int32_t last = (end - 1) / block_size_;
  CHECK(last <= nr_blocks_) << "end_block <= nr_blocks_ " << last << " " << nr_blocks_;

  if (last > first_full) {
    WalkWords(Range(int64_t{first_full} * block_size_, int64_t{last - first_full} * block_size_),
              [this](size_t w, uint64_t mask) {
                words_[w] &= ~mask;
                return true;
              });
  }
  const bool inside_one_block_not_at_its_start = last == first && first_full != first;
  if (!inside_one_block_not_at_its_start) {
    const bool marked_bytes_follow = end % block_size_ != 0 && highest_marked_byte_ >= end;
    if (!marked_bytes_follow) UnmarkSingleBlock(last);
  }
  if (highest_marked_byte_ >= begin && highest_marked_byte_ < end) {
    highest_marked_byte_ = IsBlockMarked(first) && first != first_full ? begin - 1 : -1;
  }
  marked_prefix_end_ = -1;
  if (begin != 0 && highest_marked_byte_ == -1) {
    if (IsBlockMarked(first)) {
      highest_marked_byte_ = begin - 1;
    } else {
      for (int32_t n = first_full - 1; n >= 0; --n) {
        if (IsBlockMarked(n)) {
          highest_marked_byte_ = (n + 1) * block_size_ - 1;
          break;
        }
      }
    }
  }
}

void BlockMarker::ClearAll() {
  ClearMarkerForRange(Range(0, int64_t{block_size_} * nr_blocks_));
}

void BlockMarker::ClearBetweenSizes(int64_t a, int64_t b) {
  const int64_t from = std::min(a, b);
  const int64_t to = (std::max(a, b) + block_size_ - 1) / block_size_ * block_size_;
  ClearMarkerForRange(Range(from, to - from));
}

bool BlockMarker::IsRangeMarked(const Range& range) const {
  if (range.size() == 0) return false;
  bool all = true;
  WalkWords(range, [&](size_t w, uint64_t mask) {
    all = (words_[w] & mask) == mask;
    return all;
  });
  return all;
}

bool BlockMarker::IsAnyBlockMarkedInRange(const Range& range) const {
  if (range.size() == 0) return false;
  if (highest_marked_byte_ < range.Begin()) return false;
  if (highest_marked_byte_ < range.End()) return true;
  bool any = false;
  WalkWords(range, [&](size_t w, uint64_t mask) {
    any = (words_[w] & mask) != 0;
    return !any;
  });
  return any;
}

bool BlockMarker::AreAllBlocksMarked() {
  TraceScope trace("BlockMarker::AreAllBlocksMarked::begin",
                   "BlockMarker::AreAllBlocksMarked::end");
  if (AreAllBlocksMarkedByPrefix()) return true;
  TraceAnnotate(&trace, "BlockMarker::Scan");
  if (words_.empty()) return true;
  for (size_t w = 0; w + 1 < words_.size(); ++w) {
    if (!IsWordFull(w)) return false;
  }
  const int64_t last_word = static_cast<int64_t>(words_.size()) - 1;
  const uint64_t mask = BitMask(0, (nr_blocks_ - 1) - last_word * 64);
  if ((words_.back() & mask) != mask) return false;
  SetPrefixToAll();
  return true;
}

bool BlockMarker::IsBlockMarked(int32_t block_no) const {
  CHECK(block_no >= 0 && block_no < nr_blocks_)
      << "block_no < nr_blocks_ " << block_no << " ≮ " << nr_blocks_;
  return (words_[block_no / 64] >> (block_no % 64)) & 1;
}

void BlockMarker::MarkSingleBlock(int32_t block_no) {
  CHECK(block_no >= 0 && block_no < nr_blocks_)
      << "block_no < nr_blocks_ " << block_no << " ≮ " << nr_blocks_;
  words_[block_no / 64] |= uint64_t{1} << (block_no % 64);
  if (block_no == marked_prefix_end_ + 1) marked_prefix_end_ = block_no;
  highest_marked_byte_ = std::max(highest_marked_byte_, (block_no + 1) * block_size_ - 1);
}

void BlockMarker::UnmarkSingleBlock(int32_t block_no) {
  CHECK(block_no >= 0 && block_no < nr_blocks_) << block_no << " " << nr_blocks_;
  words_[block_no / 64] &= ~(uint64_t{1} << (block_no % 64));
}

std::string BlockMarker::ToString() const {
  std::ostringstream text;
  text << (IsAnyBlockMarked() ? "1" : "0") << "| " << highest_marked_byte_ << "| ";
  for (int32_t block = 0; block < nr_blocks_; ++block) {
    if (IsBlockMarked(block)) text << block << " ";
  }
  return text.str();
}

std::ostream& operator<<(std::ostream& os, const BlockMarker& marker) {
  return os << marker.ToString();
}

}  // namespace norvane
