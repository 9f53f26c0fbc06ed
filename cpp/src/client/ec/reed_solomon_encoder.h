// ReedSolomonEncoder: the erasure code of coded segments, a systematic Reed-Solomon code over
// GF(2^8) with k data blocks and m parity blocks of one fixed length, generated from a Cauchy
// matrix. All field arithmetic is ISA-L's; the encoder owns the matrices, picks the source blocks
// of a repair, builds the decode matrix and hands ISA-L the block pointers.
//
// Blocks are numbered by stripe: 0 to k-1 are the data blocks, k to k+m-1 the parity blocks. A
// block set is passed as `data` (k pointers) and `parity` (m pointers), every block `len` bytes.
//
// Thread-safety: immutable after construction; any number of Encode and Repair calls may run at
// once on one encoder, as long as no two of them write the same buffers.

#ifndef NORVANE_EC_REED_SOLOMON_ENCODER_H_
#define NORVANE_EC_REED_SOLOMON_ENCODER_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace norvane {

class ReedSolomonEncoder {
 public:
  // The decode tables of one erasure list, built once and usable for every block row that has
  // the same blocks erased (one recovery of many block rows). Immutable; shareable by threads.
  class RepairTables {
   public:
    const std::vector<int32_t>& erased_blocks() const { return erased_blocks_; }

   private:
    friend class ReedSolomonEncoder;
    std::vector<int32_t> erased_blocks_;
    std::vector<int32_t> decode_index_;  // the k source blocks, ascending
    std::unique_ptr<unsigned char[]> tables_;
  };

  // k, m and the block length come from the file layout; nothing is validated (GF(2^8) allows at
  // most 256 rows, k + m <= 256).
  ReedSolomonEncoder(int32_t k, int32_t m, int32_t len);
  ~ReedSolomonEncoder();
  ReedSolomonEncoder(const ReedSolomonEncoder&) = delete;
  ReedSolomonEncoder& operator=(const ReedSolomonEncoder&) = delete;

  // Overwrites the m parity blocks with the code of the k data blocks (read only).
  void Encode(unsigned char** data, unsigned char** parity) const;

  // Folds data block `block_no`'s contribution into the m parity blocks.
  void EncodeUpdate(uint32_t block_no, unsigned char* block, unsigned char** parity) const;

  // Regenerates the blocks named in `erased_blocks` in place from the first k surviving blocks
  // (in ascending number; later survivors are never read). Returns false, touching no buffer,
  // when more than m blocks are erased.
  // REQUIRES: `erased_blocks` ascending (fatal otherwise), no duplicates, numbers 0 to k+m-1; all
  // k+m pointers valid `len`-byte buffers. Builds its decode tables anew on each call: a recovery
  // of many block rows with the same erasures uses PrepareRepair once instead.
  bool Repair(const std::vector<int32_t>& erased_blocks, unsigned char** data,
              unsigned char** parity) const;

  // The decode tables for `erased_blocks` (same requirements as Repair); null when more than m
  // blocks are erased.
  std::unique_ptr<RepairTables> PrepareRepair(const std::vector<int32_t>& erased_blocks) const;

  // Repair with tables from PrepareRepair of this encoder.
  void RepairWithTables(const RepairTables& tables, unsigned char** data,
                        unsigned char** parity) const;

  int32_t k() const { return k_; }
  int32_t m() const { return m_; }
  int32_t len() const { return len_; }

 private:
  const int32_t k_;
  const int32_t m_;
  const int32_t len_;
  std::unique_ptr<unsigned char[]> encode_matrix_;  // (k+m) rows by k columns, row-major
  std::unique_ptr<unsigned char[]> gf_tables_;      // 32*k*m bytes: the m Cauchy rows expanded
};

}  // namespace norvane

#endif  // NORVANE_EC_REED_SOLOMON_ENCODER_H_
