/*
 * Encodes random data, keeps a copy of all k+m blocks, overwrites chosen ones and expects repair
 * to restore each byte; parity is also compared with raw ISA-L. Erasure lists number the data
 * blocks 0 to k-1 and the parity blocks k to k+m-1, in ascending order. One BlockSet keeps all
 * blocks contiguous, so a single vector comparison also catches a write to a block that should
 * have stayed as it was. The generators have fixed seeds, so a failing run repeats with the same
 * bytes.
 */
#include "client/ec/reed_solomon_encoder.h"

#include <isa-l/erasure_code.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace testing {
namespace {

constexpr int32_t kLen = 4096;

// k+m blocks of kLen bytes in one allocation, with the codec's two pointer arrays over them.
struct BlockSet {
  BlockSet(int32_t k, int32_t m) : k(k), m(m), bytes(static_cast<size_t>(k + m) * kLen) {
    for (int32_t i = 0; i < k + m; ++i) {
      (i < k ? data : parity).push_back(bytes.data() + static_cast<size_t>(i) * kLen);
    }
  }
  // Maps an erasure-list number to its block: with 4+2, Block(3) is data[3] and Block(5) is
  // parity[1].
  unsigned char* Block(int32_t i) { return i < k ? data[i] : parity[i - k]; }
  void FillData(std::mt19937* gen) {
    for (int32_t i = 0; i < k; ++i) {
      for (int32_t b = 0; b < kLen; ++b) data[i][b] = static_cast<unsigned char>((*gen)());
    }
  }

  int32_t k;
  int32_t m;
  // The pointers in data and parity point into this buffer. Resizing it, or copying the struct,
  // would leave them on the wrong memory.
  std::vector<unsigned char> bytes;
  std::vector<unsigned char*> data;
  std::vector<unsigned char*> parity;
};

// Calls `fn` with every ascending list of distinct numbers below n of size 0 to max_size.
void ForEachAscendingList(int32_t n, int32_t max_size,
                          const std::function<void(const std::vector<int32_t>&)>& fn) {
  std::vector<int32_t> list;
  // Depth first: each list is reported before its extensions, so n = 6 and max_size = 2 give {},
  // {0}, {0,1} to {0,5}, {1}, {1,2} and so on, 1 + 6 + 15 = 22 lists. Starting at i + 1 keeps them
  // ascending and free of duplicates.
  std::function<void(int32_t)> extend = [&](int32_t from) {
    fn(list);
    if (static_cast<int32_t>(list.size()) == max_size) return;
    for (int32_t i = from; i < n; ++i) {
      list.push_back(i);
      extend(i + 1);
      list.pop_back();
    }
  };
  extend(0);
}

class ReedSolomonEncoderTest : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(ReedSolomonEncoderTest, EncodeMatchesIsalAndEveryErasureListUpToMRepairs) {
  const auto [k, m] = GetParam();
  ReedSolomonEncoder encoder(k, m, kLen);
  BlockSet blocks(k, m);
  std::mt19937 gen(k * 100 + m);
  blocks.FillData(&gen);
  encoder.Encode(blocks.data.data(), blocks.parity.data());

  // Parity equals raw ISA-L over the same Cauchy matrix.
  std::vector<unsigned char> matrix(static_cast<size_t>(k) * (k + m));
  std::vector<unsigned char> tables(32 * static_cast<size_t>(k) * m);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  // The first k rows of the matrix are the identity, so the parity rows start at byte k*k, which
  // is 16 for 4+2.
  ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  BlockSet raw(k, m);
  // Only the data is copied; the parity compared below is ISA-L's own.
  std::memcpy(raw.bytes.data(), blocks.bytes.data(), static_cast<size_t>(k) * kLen);
  ec_encode_data(kLen, k, m, tables.data(), raw.data.data(), raw.parity.data());
  ASSERT_EQ(raw.bytes, blocks.bytes);

  const std::vector<unsigned char> original = blocks.bytes;
  int cases = 0;
  ForEachAscendingList(k + m, m, [&](const std::vector<int32_t>& erased) {
    // The filler depends on the block number, so two erased blocks never hold the same garbage.
    // Each case starts from the blocks the previous one repaired.
    for (int32_t e : erased) std::memset(blocks.Block(e), 0xA5 ^ e, kLen);
    ASSERT_TRUE(encoder.Repair(erased, blocks.data.data(), blocks.parity.data()));
    ASSERT_EQ(original, blocks.bytes) << "erased list of size " << erased.size();
    ++cases;
  });
  EXPECT_GT(cases, k + m);

  // m+1 erasures: false, and not even the first m blocks are regenerated.
  std::vector<int32_t> too_many;
  // Spreads m+1 distinct numbers from the first block to the last: 0, 2, 5 for 4+2 and 0, 3, 6, 10
  // for 8+3.
  for (int32_t i = 0; i <= m; ++i) too_many.push_back(i * (k + m - 1) / m);
  for (int32_t e : too_many) std::memset(blocks.Block(e), 0x5A, kLen);
  const std::vector<unsigned char> before = blocks.bytes;
  EXPECT_FALSE(encoder.Repair(too_many, blocks.data.data(), blocks.parity.data()));
  EXPECT_EQ(before, blocks.bytes);
  EXPECT_EQ(nullptr, encoder.PrepareRepair(too_many));
}

// Data block 0 and parity block k are regenerated from data 1..k-1 and parity k+1 alone: every
// later parity block sits behind a guard page (any read of it faults) and data block 0 and parity
// block k hold garbage.
TEST_P(ReedSolomonEncoderTest, RepairReadsOnlyTheFirstKSurvivors) {
  const auto [k, m] = GetParam();
  ReedSolomonEncoder encoder(k, m, kLen);
  BlockSet blocks(k, m);
  std::mt19937 gen(7 + k);
  blocks.FillData(&gen);
  encoder.Encode(blocks.data.data(), blocks.parity.data());
  const std::vector<unsigned char> original = blocks.bytes;

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages so that all kLen bytes of a guarded block fault, whatever the page
  // size.
  const size_t guarded = ((static_cast<size_t>(kLen) + page - 1) / page) * page;
  void* mapping = mmap(nullptr, guarded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mapping);
  // Only this copy of the pointers is redirected; blocks.parity keeps the real blocks for the
  // final comparison. With 4+2 the loop guards nothing, as exactly four blocks survive; with 8+3
  // it guards block 10.
  std::vector<unsigned char*> parity = blocks.parity;
  for (int32_t p = 2; p < m; ++p) parity[p] = static_cast<unsigned char*>(mapping);

  std::memset(blocks.data[0], 0x11, kLen);
  std::memset(blocks.parity[0], 0x22, kLen);
  EXPECT_TRUE(encoder.Repair({0, k}, blocks.data.data(), parity.data()));
  EXPECT_EQ(original, blocks.bytes);
  munmap(mapping, guarded);
}

TEST_P(ReedSolomonEncoderTest, PreparedTablesServeManyBlockRows) {
  const auto [k, m] = GetParam();
  ReedSolomonEncoder encoder(k, m, kLen);
  std::vector<int32_t> erased = {1, k + m - 1};
  auto tables = encoder.PrepareRepair(erased);
  ASSERT_NE(nullptr, tables);
  // Shared by all rows, so each row gets different data while the tables, which depend only on the
  // erasure list, stay the same.
  std::mt19937 gen(3);
  for (int row = 0; row < 3; ++row) {
    BlockSet blocks(k, m);
    blocks.FillData(&gen);
    encoder.Encode(blocks.data.data(), blocks.parity.data());
    const std::vector<unsigned char> original = blocks.bytes;
    for (int32_t e : erased) std::memset(blocks.Block(e), 0, kLen);
    encoder.RepairWithTables(*tables, blocks.data.data(), blocks.parity.data());
    EXPECT_EQ(original, blocks.bytes);
  }
}

// Each pair needs m of at least 2, because tests above erase two blocks. The erasure walk grows
// quickly: 16+4 already makes 6196 lists.
INSTANTIATE_TEST_SUITE_P(Geometries, ReedSolomonEncoderTest,
                         ::testing::Values(std::make_pair(4, 2), std::make_pair(8, 3),
                                           std::make_pair(16, 4)));

TEST(ReedSolomonEncoderEdgeTest, EmptyErasureListChangesNothingAndParityOnlyEqualsEncode) {
  ReedSolomonEncoder encoder(4, 2, kLen);
  BlockSet blocks(4, 2);
  std::mt19937 gen(11);
  blocks.FillData(&gen);
  encoder.Encode(blocks.data.data(), blocks.parity.data());
  const std::vector<unsigned char> original = blocks.bytes;
  EXPECT_TRUE(encoder.Repair({}, blocks.data.data(), blocks.parity.data()));
  EXPECT_EQ(original, blocks.bytes);
  // Clears both parity blocks at once, which relies on their being adjacent in the buffer.
  std::memset(blocks.parity[0], 0, 2 * kLen);
  EXPECT_TRUE(encoder.Repair({4, 5}, blocks.data.data(), blocks.parity.data()));
  EXPECT_EQ(original, blocks.bytes);
}

TEST(ReedSolomonEncoderEdgeTest, EncodeUpdateFoldsOneDataBlockIntoParity) {
  ReedSolomonEncoder encoder(4, 2, kLen);
  BlockSet blocks(4, 2);
  std::mt19937 gen(5);
  blocks.FillData(&gen);
  encoder.Encode(blocks.data.data(), blocks.parity.data());
  const std::vector<unsigned char> expected = blocks.bytes;
  // EncodeUpdate adds to what the parity already holds, so it has to start from zero. The parity
  // equals Encode's only after all four data blocks are folded in.
  std::memset(blocks.parity[0], 0, 2 * kLen);
  for (uint32_t i = 0; i < 4; ++i) {
    encoder.EncodeUpdate(i, blocks.data[i], blocks.parity.data());
  }
  EXPECT_EQ(expected, blocks.bytes);
}

TEST(ReedSolomonEncoderDeathTest, UnsortedErasureListIsFatal) {
  ReedSolomonEncoder encoder(4, 2, kLen);
  BlockSet blocks(4, 2);
  // Two erasures are within m = 2, so only their order can be refused. The blocks need no data,
  // since the process dies in the check.
  EXPECT_DEATH(encoder.Repair({3, 1}, blocks.data.data(), blocks.parity.data()),
               "Repair requires list of erased_blocks to be sorted.");
}

}  // namespace
}  // namespace testing
}  // namespace norvane
