#include "client/readahead/stream_progress_tracker.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <ostream>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

void Mark(StreamProgressTracker::Block* block, int64_t time_ns, uint32_t id, int64_t bytes) {
  if (block->marked == 0) {
    block->last_access_ns = time_ns;
    block->access_id = id;
  } else {
    block->last_access_ns = std::max(block->last_access_ns, time_ns);
    block->access_id = StreamProgressTracker::LaterId(block->access_id, id);
  }
  const uint64_t sum = uint64_t{block->marked} + static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  block->marked = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

int64_t Clamp64(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

uint32_t StreamProgressTracker::LaterId(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0 ? a : b;
}

uint32_t StreamProgressTracker::EarlierId(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0 ? b : a;
}

StreamProgressTracker::BlockRing::BlockRing(const HistoryTrackerConfig& config)
    : nr_blocks_exponent_(config.nr_blocks_exponent),
      block_size_exponent_(config.block_size_exponent),
      blocks_(size_t{1} << config.nr_blocks_exponent),
      offset_mask_((int64_t{1} << (config.nr_blocks_exponent + config.block_size_exponent)) - 1),
      block_mask_((int64_t{1} << config.block_size_exponent) - 1),
      covered_size_((int64_t{1} << (config.nr_blocks_exponent + config.block_size_exponent)) -
                    (int64_t{1} << config.block_size_exponent)),
      index_mask_((int64_t{1} << config.nr_blocks_exponent) - 1) {}

void StreamProgressTracker::BlockRing::ForEachBlockInRange(
    const Range& range, const std::function<void(Block* block, int64_t bytes)>& action) {
  CHECK(range.size() <= GetCoveredSize()) << range << " > " << GetCoveredSize();
  const int64_t begin = range.Begin();
  const int64_t size = range.size();
  const int64_t last = begin + size - 1;
  const int64_t bs = block_size();
  const int64_t l = IndexOf(last);
  const int64_t f = IndexOf(begin);
  action(&blocks_[l], std::min(size, (last & block_mask_) + 1));
  if (f != l) {
    action(&blocks_[f], bs - (begin & block_mask_));
  } else if (bs >= size) {
    return;
  }
  for (int64_t k = (f + 1) & index_mask_; k != l; k = (k + 1) & index_mask_) {
    action(&blocks_[k], bs);
  }
}

void StreamProgressTracker::BlockRing::Rotate(int64_t from, int64_t to,
                                              StreamProgressTracker* tracker) {
  CHECK(to - from >= 0) << "Rotating by negative number from " << from << " to " << to;
  const int64_t n = index_mask_ + 1;
  const int64_t bs = block_size();
  const int64_t span = offset_mask_ + 1;
  const int64_t i0 = IndexOf(from);
  const int64_t first = IndexOf(from + bs);
  const int64_t base = ((from - span) / bs) * bs;
  int64_t stop;
  if (to - from > covered_size_) {
    stop = first;
  } else {
    stop = IndexOf(to + bs);
    if (stop == first && to - from < bs) return;
  }
  blocks_[first].marked = 0;
  for (int64_t k = (first + 1) & index_mask_; k != stop; k = (k + 1) & index_mask_) {
    tracker->HandOverBlock(base + (((k - i0 + n) & index_mask_) * bs), blocks_[k]);
    blocks_[k].marked = 0;
  }
}

StreamProgressTracker::StreamProgressTracker(int64_t starting_position,
                                             const std::vector<HistoryTrackerConfig>& rings)
    : start_position_(starting_position), current_position_(starting_position) {
  CHECK_OR_THROW(starting_position >= 0) << "StreamProgressTracker start position may not be negative";
  int64_t last_ring_block_size = std::numeric_limits<int64_t>::max();
  rings_.reserve(rings.size());
  for (const HistoryTrackerConfig& config : rings) {
    const int64_t block_size = int64_t{1} << config.block_size_exponent;
    CHECK_OR_THROW(last_ring_block_size > block_size)
        << "StreamProgressTracker block sizes have to be ordered from biggest to smallest";
    last_ring_block_size = block_size;
    rings_.emplace_back(config);
    total_coverage_ += rings_.back().GetCoveredSize();
  }
}

void StreamProgressTracker::WalkRings(const Range& range,
                                      const std::function<void(BlockRing*, const Range&)>& op) {
  if (range.size() <= 0) return;
  int64_t d = current_position_ - range.last();
  int i = static_cast<int>(rings_.size()) - 1;
  for (; i >= 0; --i) {
    if (d < rings_[i].GetCoveredSize()) break;
    d -= rings_[i].GetCoveredSize();
  }
  if (i < 0) return;
  int64_t part = rings_[i].GetCoveredSize() - d;
  Range remaining = range;
  for (; i >= 0; --i) {
    if (remaining.size() <= part) {
      op(&rings_[i], remaining);
      return;
    }
    op(&rings_[i], Range(remaining.End() - part, part));
    remaining = Range(remaining.Begin(), remaining.size() - part);
    if (i > 0) part = rings_[i - 1].GetCoveredSize();
  }
}

void StreamProgressTracker::RecordAccess(const Range& range, int64_t time_ns) {
  if (range.size() <= 0) return;
  if (range.last() > current_position_) UpdateCurrentPosition(range.last());
  ++access_counter_;
  const uint32_t id = access_counter_;
  WalkRings(range, [time_ns, id](BlockRing* ring, const Range& piece) {
    ring->ForEachBlockInRange(piece, [time_ns, id](Block* block, int64_t bytes) {
      Mark(block, time_ns, id, bytes);
    });
  });
}

void StreamProgressTracker::UpdateCurrentPosition(int64_t position) {
  CHECK(position >= current_position_) << "Trying to move current position back from "
                                       << current_position_ << " to " << position;
  const int64_t old = current_position_;
  current_position_ = position;
  int64_t e = old - total_coverage_;
  for (BlockRing& ring : rings_) {
    e += ring.GetCoveredSize();
    ring.Rotate(e, e + (position - old), this);
  }
}

void StreamProgressTracker::HandOverBlock(int64_t offset, const Block& block) {
  // An unmarked block carries nothing; its time and id are stale.
  if (block.marked == 0) return;
  if (offset < std::max(current_position_ - total_coverage_ + 1, start_position_) ||
      offset > current_position_) {
    return;
  }
  int64_t d = current_position_ - offset;
  for (int i = static_cast<int>(rings_.size()) - 1; i >= 0; --i) {
    if (d < rings_[i].GetCoveredSize()) {
      Block* target = rings_[i].BlockOf(offset);
      if (target->marked == 0) {
        target->last_access_ns = block.last_access_ns;
        target->access_id = block.access_id;
      } else {
        target->last_access_ns = std::max(target->last_access_ns, block.last_access_ns);
        target->access_id = LaterId(target->access_id, block.access_id);
      }
      const uint64_t sum = uint64_t{target->marked} + block.marked;
      target->marked =
          static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
      return;
    }
    d -= rings_[i].GetCoveredSize();
  }
}

void StreamProgressTracker::ClearRange(const Range& range) {
  WalkRings(range, [](BlockRing* ring, const Range& piece) {
    ring->ForEachBlockInRange(piece, [](Block* block, int64_t) { block->marked = 0; });
  });
}

void StreamProgressTracker::Restart(int64_t begin, int64_t size) {
  ClearRange(Range(start_position_, current_position_ - start_position_ + 1));
  start_position_ = begin;
  current_position_ = begin + size - 1;
}

int64_t StreamProgressTracker::SumMarked(const Range& range) {
  CHECK(range.last() <= current_position_) << range << " " << current_position_;
  int64_t sum = 0;
  WalkRings(range, [&sum](BlockRing* ring, const Range& piece) {
    ring->ForEachBlockInRange(piece, [&sum](Block* block, int64_t bytes) {
      sum += std::min<int64_t>(block->marked, bytes);
    });
  });
  return sum;
}

int64_t StreamProgressTracker::FoldLastAccessTimes(
    const Range& range, const std::function<int64_t(int64_t, int64_t)>& f) {
  bool any = false;
  int64_t value = 0;
  WalkRings(range, [&](BlockRing* ring, const Range& piece) {
    ring->ForEachBlockInRange(piece, [&](Block* block, int64_t) {
      if (block->marked == 0) return;
      value = any ? f(value, block->last_access_ns) : block->last_access_ns;
      any = true;
    });
  });
  return value;
}

uint32_t StreamProgressTracker::FoldAccessIds(const Range& range,
                                              const std::function<uint32_t(uint32_t, uint32_t)>& f) {
  bool any = false;
  uint32_t value = 0;
  WalkRings(range, [&](BlockRing* ring, const Range& piece) {
    ring->ForEachBlockInRange(piece, [&](Block* block, int64_t) {
      if (block->marked == 0) return;
      value = any ? f(value, block->access_id) : block->access_id;
      any = true;
    });
  });
  return value;
}

std::pair<int64_t, int64_t> StreamProgressTracker::GetRealAndEstimatedRatePerSecond(
    const Range& range, int64_t read_latency_ns, int64_t prefetch_latency_ns) {
  const int64_t oldest = FoldLastAccessTimes(
      range, [](int64_t a, int64_t b) { return std::min(a, b); });
  const int64_t newest = FoldLastAccessTimes(
      range, [](int64_t a, int64_t b) { return std::max(a, b); });
  if (oldest == newest) return {0, 0};
  CHECK(oldest < newest);
  const __int128 m = static_cast<__int128>(newest) - oldest;
  const uint32_t first = FoldAccessIds(range, &StreamProgressTracker::EarlierId);
  const uint32_t last = FoldAccessIds(range, &StreamProgressTracker::LaterId);
  const uint32_t n = last - first;
  // 128-bit intermediates: long read latencies times many accesses exceed 64 bits.
  const __int128 r = read_latency_ns;
  const __int128 waits = r * n;
  const __int128 o = std::max<__int128>(waits / m, 1);
  __int128 p = std::max<__int128>(prefetch_latency_ns, r);
  if (p <= 0) p = 1;
  const __int128 correction = (r * waits / p) / o;
  const __int128 h = m - correction;
  // When the correction eats nearly all of a very short span, the divisor would be 0.
  const __int128 divisor = std::max<__int128>(std::max<__int128>(h, m / 10), 1);
  const __int128 size = range.size();
  const int64_t estimated = Clamp64(size * 1000000000 / divisor);
  const int64_t real = Clamp64(size * 1000000000 / m);
  return {estimated, real};
}

std::ostream& operator<<(std::ostream& os, const StreamProgressTracker::BlockRing& ring) {
  os << "    Ring: nrblocks: " << (int64_t{1} << ring.nr_blocks_exponent_)
     << ", blocksize: " << (int64_t{1} << ring.block_size_exponent_)
     << ", covered: " << ring.covered_size_ << ", blocks(MARKED;ACCESSID;LAST_ACCESS):\n";
  const int64_t now = GetClock()->SteadyNowNs();
  for (size_t i = 0; i < ring.blocks_.size(); ++i) {
    const StreamProgressTracker::Block& block = ring.blocks_[i];
    if (i > 0) os << "\n";
    os << "        [" << std::setw(3) << i << "]";
    if (block.marked != 0) {
      os << "=" << std::setw(6) << block.marked << ";" << std::setw(6) << block.access_id << "; "
         << FormatDurationCompact(now - block.last_access_ns, false, 5);
    } else {
      os << std::setw(20) << " ";
    }
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const StreamProgressTracker& tracker) {
  os << "StreamProgressTracker startposition: " << tracker.start_position_
     << ", currentposition: " << tracker.current_position_
     << ", totalcoverage: " << FormatBytes(tracker.total_coverage_, 2) << "\n";
  for (size_t i = 0; i < tracker.rings_.size(); ++i) {
    if (i > 0) os << "\n";
    os << tracker.rings_[i];
  }
  return os;
}

}  // namespace norvane
