// StreamProgressTracker: the memory of one sequential stream. For the bytes just behind the
// stream's current position it records how many bytes of each block were accessed, when each
// block was last accessed and by which access, in a fixed amount of memory: several rings of
// blocks, the finest (smallest blocks) covering the most recent bytes and each coarser ring the
// span just before it. When the position moves forward every ring's span moves with it, and
// blocks that leave a finer ring are merged into the coarser ring that now covers them.
//
// Thread-safety: none; the tracker belongs to one stream, used under its detector's mutex.

#ifndef NORVANE_READAHEAD_STREAM_PROGRESS_TRACKER_H_
#define NORVANE_READAHEAD_STREAM_PROGRESS_TRACKER_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <utility>
#include <vector>

#include "client/base/range.h"
#include "client/readahead/pattern_detector_ng_config.h"

namespace norvane {

class StreamProgressTracker {
 public:
  struct Block {
    int64_t last_access_ns = 0;
    // Bytes recorded as accessed, summed over accesses (saturating); 0 = unmarked.
    uint32_t marked = 0;
    uint32_t access_id = 0;
  };

  class BlockRing {
   public:
    explicit BlockRing(const HistoryTrackerConfig& config);
    // REQUIRES: range.size() <= GetCoveredSize() (fatal otherwise).
    void ForEachBlockInRange(const Range& range,
                             const std::function<void(Block* block, int64_t bytes)>& action);
    // Moves the ring's span end from `from` to `to`, handing the blocks it leaves to `tracker`.
    void Rotate(int64_t from, int64_t to, StreamProgressTracker* tracker);
    int64_t GetCoveredSize() const { return covered_size_; }
    int64_t block_size() const { return block_mask_ + 1; }
    Block* BlockOf(int64_t offset) { return &blocks_[IndexOf(offset)]; }

   private:
    friend std::ostream& operator<<(std::ostream& os, const BlockRing& ring);
    int64_t IndexOf(int64_t offset) const { return (offset & offset_mask_) >> block_size_exponent_; }

    int32_t nr_blocks_exponent_;
    int32_t block_size_exponent_;
    std::vector<Block> blocks_;
    int64_t offset_mask_;
    int64_t block_mask_;
    int64_t covered_size_;
    int64_t index_mask_;
  };

  // Throws NorvaneException for a negative start or ring block sizes that do not strictly
  // decrease.
  StreamProgressTracker(int64_t starting_position, const std::vector<HistoryTrackerConfig>& rings);

  void RecordAccess(const Range& range, int64_t time_ns);
  // REQUIRES: position >= current position (fatal otherwise).
  void UpdateCurrentPosition(int64_t position);
  // Forgets the marks of the tracked span and starts again at [begin, begin + size).
  void Restart(int64_t begin, int64_t size);
  void ClearRange(const Range& range);
  // Accessed bytes of `range`. REQUIRES: range.last() <= current position (fatal otherwise).
  int64_t SumMarked(const Range& range);
  // (estimated consumer rate, real rate) in bytes per second over the marked blocks of `range`,
  // with the average read latency `read_latency_ns` and prefetch latency `prefetch_latency_ns`.
  std::pair<int64_t, int64_t> GetRealAndEstimatedRatePerSecond(const Range& range,
                                                               int64_t read_latency_ns,
                                                               int64_t prefetch_latency_ns);
  // Folds over the marked blocks the range touches; 0 when there is none.
  int64_t FoldLastAccessTimes(const Range& range, const std::function<int64_t(int64_t, int64_t)>& f);
  uint32_t FoldAccessIds(const Range& range, const std::function<uint32_t(uint32_t, uint32_t)>& f);

  int64_t start_position() const { return start_position_; }
  int64_t current_position() const { return current_position_; }
  int64_t total_coverage() const { return total_coverage_; }

  // Wrap-aware order of access ids.
  static uint32_t LaterId(uint32_t a, uint32_t b);
  static uint32_t EarlierId(uint32_t a, uint32_t b);

 private:
  friend class BlockRing;
  friend std::ostream& operator<<(std::ostream& os, const StreamProgressTracker& tracker);
  void HandOverBlock(int64_t offset, const Block& block);
  // Applies `op` to the pieces of `range` in the rings that hold them, finest first.
  void WalkRings(const Range& range, const std::function<void(BlockRing*, const Range&)>& op);

  std::vector<BlockRing> rings_;
  int64_t start_position_;
  int64_t current_position_;
  int64_t total_coverage_ = 0;
  uint32_t access_counter_ = 0;
};

std::ostream& operator<<(std::ostream& os, const StreamProgressTracker::BlockRing& ring);
std::ostream& operator<<(std::ostream& os, const StreamProgressTracker& tracker);

}  // namespace norvane

#endif  // NORVANE_READAHEAD_STREAM_PROGRESS_TRACKER_H_
