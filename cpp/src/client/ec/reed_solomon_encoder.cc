/*
 * Computes parity for k data blocks and rebuilds up to m missing blocks with ISA-L. The
 * constructor builds the encode matrix and its expanded tables, which the const methods then only
 * read. A repair has two stages: PrepareRepair turns the list of erased blocks into decode tables,
 * and RepairWithTables applies them to one set of blocks; Repair joins both for a single use. The
 * stages depend on block order, as sources and outputs must be lined up just as the tables were
 * built.
 */
#include "client/ec/reed_solomon_encoder.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr int32_t kMaxBlocks = 256;

}  // namespace

ReedSolomonEncoder::ReedSolomonEncoder(int32_t k, int32_t m, int32_t len)
    : k_(k),
      m_(m),
      len_(len),
      encode_matrix_(new unsigned char[static_cast<size_t>(k) * (k + m)]),
      gf_tables_(new unsigned char[32 * static_cast<size_t>(k) * m]) {
  CHECK(k_ + m_ <= kMaxBlocks) << "GF(2^8) allows at most " << kMaxBlocks << " blocks";
  // The top k rows form the identity, so data blocks stay unchanged in the code. Only the m Cauchy
  // rows after them need tables, hence the offset of k*k on the next line.
  gf_gen_cauchy1_matrix(encode_matrix_.get(), k_ + m_, k_);
  ec_init_tables(k_, m_, encode_matrix_.get() + static_cast<size_t>(k_) * k_, gf_tables_.get());
}

ReedSolomonEncoder::~ReedSolomonEncoder() = default;

void ReedSolomonEncoder::Encode(unsigned char** data, unsigned char** parity) const {
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  monitor->AddWritten(static_cast<uint64_t>(k_) * len_);
  monitor->AddRead(static_cast<uint64_t>(m_) * len_);
  ec_encode_data(len_, k_, m_, gf_tables_.get(), data, parity);
}

void ReedSolomonEncoder::EncodeUpdate(uint32_t block_no, unsigned char* block,
                                      unsigned char** parity) const {
  // ISA-L XORs the contribution into the parity, so the parity buffers must be zero before the
  // first update. Once each of the k blocks has been folded in exactly once, in any order, the
  // result equals that of Encode.
  ec_encode_data_update(len_, k_, m_, static_cast<int>(block_no), gf_tables_.get(), block, parity);
}

std::unique_ptr<ReedSolomonEncoder::RepairTables> ReedSolomonEncoder::PrepareRepair(
    const std::vector<int32_t>& erased_blocks) const {
  CHECK(std::is_sorted(erased_blocks.cbegin(), erased_blocks.cend()))
      << "Repair requires list of erased_blocks to be sorted.";
  const int32_t num_erased = static_cast<int32_t>(erased_blocks.size());
  if (num_erased > m_) return nullptr;

  auto tables = std::make_unique<RepairTables>();
  tables->erased_blocks_ = erased_blocks;
  // The sources: the first k block numbers that are not erased (the list is sorted).
  tables->decode_index_.reserve(k_);
  size_t next_erased = 0;
  // With k = 4, m = 2 and blocks 1 and 4 erased, the sources are 0, 2, 3 and 5. At most m blocks
  // are skipped, so the loop ends within k+m. A duplicate would hold next_erased in place, and
  // later erased blocks would be taken as sources.
  for (int32_t block = 0; static_cast<int32_t>(tables->decode_index_.size()) < k_; ++block) {
    if (next_erased < erased_blocks.size() && erased_blocks[next_erased] == block) {
      ++next_erased;
      continue;
    }
    tables->decode_index_.push_back(block);
  }

  const size_t kk = static_cast<size_t>(k_) * k_;
  std::unique_ptr<unsigned char[]> b(new unsigned char[kk]);
  std::unique_ptr<unsigned char[]> d(new unsigned char[kk]);
  for (int32_t r = 0; r < k_; ++r) {
    std::memcpy(b.get() + static_cast<size_t>(r) * k_,
                encode_matrix_.get() + static_cast<size_t>(tables->decode_index_[r]) * k_, k_);
  }
  // The inverse of the sources' rows turns source blocks back into data blocks. gf_invert_matrix
  // destroys its input, so it gets the copy b. Any k rows of this matrix are independent, so a
  // failure is treated as fatal.
  CHECK(gf_invert_matrix(b.get(), d.get(), k_) >= 0);

  // One decode row per erased block, in list order: the inverse's row for a data block, the
  // parity's encode row times the inverse for a parity block (computed straight from the sources).
  std::unique_ptr<unsigned char[]> c(new unsigned char[std::max<size_t>(1, num_erased * k_)]);
  for (int32_t p = 0; p < num_erased; ++p) {
    const int32_t e = erased_blocks[p];
    unsigned char* row = c.get() + static_cast<size_t>(p) * k_;
    if (e < k_) {
      std::memcpy(row, d.get() + static_cast<size_t>(e) * k_, k_);
      continue;
    }
    const unsigned char* encode_row = encode_matrix_.get() + static_cast<size_t>(e) * k_;
    for (int32_t col = 0; col < k_; ++col) {
      unsigned char s = 0;
      for (int32_t j = 0; j < k_; ++j) {
        // XOR is addition in GF(2^8), so s sums the products of the encode row and one column of
        // the inverse.
        s ^= gf_mul(d[static_cast<size_t>(j) * k_ + col], encode_row[j]);
      }
      row[col] = s;
    }
  }
  tables->tables_.reset(
      new unsigned char[std::max<size_t>(1, 32 * static_cast<size_t>(k_) * num_erased)]);
  if (num_erased > 0) ec_init_tables(k_, num_erased, c.get(), tables->tables_.get());
  return tables;
}

void ReedSolomonEncoder::RepairWithTables(const RepairTables& tables, unsigned char** data,
                                          unsigned char** parity) const {
  const size_t num_erased = tables.erased_blocks_.size();
  if (num_erased == 0) return;
  const auto block = [&](int32_t i) { return i < k_ ? data[i] : parity[i - k_]; };
  // GF(2^8) limits k+m to 256 blocks: the pointer arrays fit on the stack, so a block row's
  // repair allocates nothing.
  unsigned char* sources[kMaxBlocks];
  unsigned char* outputs[kMaxBlocks];
  for (int32_t r = 0; r < k_; ++r) sources[r] = block(tables.decode_index_[r]);
  // Outputs must follow the list order, in which the decode rows were built.
  for (size_t p = 0; p < num_erased; ++p) outputs[p] = block(tables.erased_blocks_[p]);
  ec_encode_data(len_, k_, static_cast<int>(num_erased), tables.tables_.get(), sources, outputs);
}

bool ReedSolomonEncoder::Repair(const std::vector<int32_t>& erased_blocks, unsigned char** data,
                                unsigned char** parity) const {
  std::unique_ptr<RepairTables> tables = PrepareRepair(erased_blocks);
  if (tables == nullptr) return false;
  RepairWithTables(*tables, data, parity);
  return true;
}

}  // namespace norvane
