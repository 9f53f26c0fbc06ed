// BlockMarker: a bit set over the blocks of one object with two cached summaries, the end of the
// contiguous marked run from block 0 (the marked prefix) and the highest marked byte. A cached
// object keeps several (dirty, allocated, read, padding, present blocks); erasure-coding rows
// use it too.
//
// Ranges are byte ranges within the object. A range marks every block it touches, also when it
// covers only part of the first or last block; the highest marked byte is byte-exact. Block
// numbers and the highest marked byte are 32-bit, so objects stay below 2^31 bytes.
//
// Thread-safety: none; the owner serialises every access (a cached object's mutex).

#ifndef NORVANE_CACHE_BLOCK_MARKER_H_
#define NORVANE_CACHE_BLOCK_MARKER_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "client/base/range.h"

namespace norvane {

class BlockMarker {
 public:
  // Called once per 64-bit word that a range touches, with the bits of the range in that word;
  // returns false to end the walk.
  using WordVisitor = std::function<bool(uint64_t* word, uint64_t mask)>;

  // An empty marker over size / block_size blocks.
  // REQUIRES: block_size > 0.
  BlockMarker(int64_t size, int32_t block_size);

  // Marks the blocks of `range`. REQUIRES: the range lies within the blocks.
  void SetMarkerForRange(const Range& range);
  // Unmarks the blocks of `range`, except a first block that the range enters in its middle and
  // a last block that still holds marked bytes after the range. Resets the marked prefix.
  void ClearMarkerForRange(const Range& range);
  // Unmarks every block.
  void ClearAll();
  // Unmarks from the smaller of two sizes up to the larger one rounded up to a whole block (the
  // bytes between an old and a new object size).
  void ClearBetweenSizes(int64_t a, int64_t b);

  // False for an empty range; else whether every block the range touches is marked.
  bool IsRangeMarked(const Range& range) const;
  // False for an empty range; else whether any block the range touches is marked.
  bool IsAnyBlockMarkedInRange(const Range& range) const;
  bool IsAnyBlockMarked() const { return highest_marked_byte_ >= 0; }
  // Answers from the marked prefix when it covers every block, else scans and remembers a
  // positive answer in the prefix.
  bool AreAllBlocksMarked();
  // REQUIRES: 0 <= block_no < number of blocks.
  bool IsBlockMarked(int32_t block_no) const;
  // Marks one block; the prefix grows only when the block directly follows it.
  // REQUIRES: 0 <= block_no < number of blocks.
  void MarkSingleBlock(int32_t block_no);
  // Clears the bit and leaves the summaries as they are (for ClearMarkerForRange, which corrects
  // them). REQUIRES: 0 <= block_no < number of blocks.
  void UnmarkSingleBlock(int32_t block_no);

  // The highest marked byte + 1; 0 when nothing is marked.
  int32_t marked_end() const { return highest_marked_byte_ + 1; }
  int32_t highest_marked_byte() const { return highest_marked_byte_; }
  int32_t marked_prefix_end() const { return marked_prefix_end_; }
  // The prefix alone says that every block is marked (no scan).
  bool AreAllBlocksMarkedByPrefix() const {
    return marked_prefix_end_ >= 0 && marked_prefix_end_ == nr_blocks_ - 1;
  }
  // Makes the prefix cover every block. REQUIRES: every block is marked.
  void SetPrefixToAll() { marked_prefix_end_ = static_cast<int32_t>(nr_blocks_ - 1); }
  bool IsWordNonZero(size_t word) const { return words_[word] != 0; }
  bool IsWordFull(size_t word) const { return words_[word] == ~uint64_t{0}; }

  int32_t block_size() const { return block_size_; }
  int64_t nr_blocks() const { return nr_blocks_; }

  // Visits the words of the blocks of `range` in ascending order.
  // REQUIRES: a non-empty range within the blocks; `visitor` is set.
  void Iterate(const Range& range, const WordVisitor& visitor);

  // "1" when anything is marked, else "0"; "| ", the highest marked byte, "| "; then every
  // marked block's number followed by a blank, ascending. For example "1| 8191| 0 1 ".
  std::string ToString() const;

 private:
  int32_t block_size_;
  int64_t nr_blocks_;
  int32_t marked_prefix_end_ = -1;
  int32_t highest_marked_byte_ = -1;
  // The walk of Iterate: `visitor(word index, mask)` per word, ending when it returns false.
  template <typename Visitor>
  void WalkWords(const Range& range, Visitor&& visitor) const;

  // Block n is bit n % 64 of word n / 64.
  std::vector<uint64_t> words_;
};

std::ostream& operator<<(std::ostream& os, const BlockMarker& marker);

}  // namespace norvane

#endif  // NORVANE_CACHE_BLOCK_MARKER_H_
