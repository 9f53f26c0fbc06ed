/*
 * Checks how block data travels between storage messages and the memory of a cache or caller,
 * together with the checksums on both ways. Reading walks the reply's block entries, pairs each
 * with the next 4096-byte slot of the data and asks a target object where the block belongs; it
 * returns the bytes delivered, -1 with an error text on a checksum mismatch, or throws EIO when
 * the layout is wrong. Writing asks a source object for its blocks and builds the entries plus as
 * few data views as the memory allows. The test targets and sources take memory from the global
 * buffer pool, so a scoped pool must exist before they are built.
 */
#include "client/cache/storage/storage_io.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/cache/cache_test_util.h"

namespace norvane {
namespace storage_io_test {
namespace {

using pbrpc::OnDiskFormat;

// Many expected numbers rest on this size: 10000 bytes are two blocks and 1808 bytes, and 1808 +
// 2288 fill the third.
constexpr int32_t kBlock = 4096;

// Goes to zlib directly, so expected checksums do not depend on ComputeCrc. The cast matches the
// signed crc field of the entries, which makes large values negative.
int32_t Crc32Of(const std::string& bytes) {
  return static_cast<int32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(ComputeCrcTest, MethodsAreZlibCrc32AndIsaLCrc32c) {
  const std::string data = Pattern(10000, 'a');
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Mind the constants: CRC_32C gives zlib's plain CRC-32, while the Castagnoli polynomial,
  // usually called CRC-32C, belongs to CRC_32_ISCSI.
  EXPECT_EQ(ComputeCrc(OnDiskFormat::CRC_32C, data.data(), data.size(), 0),
            crc32(0, bytes, data.size()));
  // The ISA-L function takes the raw start value and leaves out the final inversion, so the
  // expectation starts with all ones and inverts the result.
  EXPECT_EQ(
      ComputeCrc(OnDiskFormat::CRC_32_ISCSI, data.data(), data.size(), 0),
      ~crc32_iscsi(const_cast<unsigned char*>(bytes), static_cast<int>(data.size()), 0xFFFFFFFFu));

  for (const int32_t method : {OnDiskFormat::CRC_32C, OnDiskFormat::CRC_32_ISCSI}) {
    // The last argument stands for that many zero bytes after the data. 1808 bytes and 2288 zeros
    // must give the checksum of the padded 4096 bytes without such a buffer being built.
    const std::string padded = data.substr(0, 1808) + std::string(2288, '\0');
    EXPECT_EQ(ComputeCrc(method, data.data(), 1808, 2288),
              ComputeCrc(method, padded.data(), padded.size(), 0));
    EXPECT_EQ(ComputeZeroBlockCrc(method, kBlock),
              ComputeCrc(method, std::string(kBlock, '\0').data(), kBlock, 0));
  }
}

TEST(ComputeCrcTest, OtherMethodsThrowWithTheirName) {
  // NO_CRC has a name but cannot be computed. For 0 and 9 no name is found, so the message ends
  // after its last space.
  const struct {
    int32_t method;
    const char* text;
  } cases[] = {{OnDiskFormat::NO_CRC, "Unsupported CRC method NO_CRC"},
               {0, "Unsupported CRC method "},
               {9, "Unsupported CRC method "}};
  for (const auto& c : cases) {
    try {
      ComputeCrc(c.method, "x", 1, 0);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.method;
    } catch (const NorvaneException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

std::unique_ptr<CacheConfiguration> Config(pbrpc::PersistentFormat persistent,
                                           int32_t crc_method = OnDiskFormat::CRC_32C) {
  return FileConfig(persistent, crc_method);
}

// A target with one buffer per block, filled with 'U' (untouched) at first. Blocks not in
// `wanted` get no view.
class BlockTarget : public ReadToCacheTarget {
 public:
  explicit BlockTarget(std::vector<int32_t> wanted) {
    for (int32_t block : wanted) {
      // Separate allocations keep the blocks from adjoining in one view, so this target cannot
      // serve a run of blocks.
      BufferView view = BufferView::Allocate(GetBufferPool(), kBlock);
      std::memset(view.data(), 'U', kBlock);
      blocks_[block] = view;
    }
  }

  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override {
    // Recorded before the lookup, so asked() also shows requests for blocks that get an empty
    // view. The offset is left as the caller set it, since a buffer here begins where its block
    // begins.
    asked_.push_back(block_no);
    const auto it = blocks_.find(block_no);
    return it == blocks_.end() ? BufferView() : it->second;
  }

  // Throws for a block that was not in the constructor's list.
  std::string Block(int32_t block) { return Bytes(blocks_.at(block)); }
  const std::vector<int32_t>& asked() const { return asked_; }

 private:
  std::map<int32_t, BufferView> blocks_;
  std::vector<int32_t> asked_;
};

class ReadDataProcessorTest : public ::testing::Test {
 protected:
  // Appends an entry for `block` whose CRC is right for slot `slot_bytes` of the data.
  osd::BlockMetadata* Add(int32_t block, const std::string& slot_bytes) {
    osd::BlockMetadata* entry = response_.add_block_metadata();
    entry->set_block_number(block);
    // The checksum of a short slot covers the zeros up to a full block, as the reader is expected
    // to compute it.
    std::string padded = slot_bytes;
    padded.resize(kBlock, '\0');
    entry->set_crc(Crc32Of(padded));
    // Returned so that a test can falsify the checksum or set flags on the entry afterwards.
    return entry;
  }

  BufferView Data(const std::string& bytes) {
    // The view wraps this member without copying. A later call replaces the bytes, so a view from
    // an earlier call must no longer be used.
    data_ = bytes;
    return BufferView::ForceWrap(data_.data(), static_cast<int64_t>(data_.size()));
  }

  // Runs a new processor over the entries gathered in response_. The default limit of 1 << 20
  // bytes is far above the largest reply used here, so the limit matters only where a test passes
  // its own.
  int64_t Process(const CacheConfiguration& config, const BufferView& data,
                  ReadToCacheTarget* target, const std::vector<int32_t>* wanted = nullptr,
                  bool in_place = false, int64_t bytes_to_read = 1 << 20) {
    error_.clear();
    return ReadDataProcessor(kBlock, &config)
        .Process(data, response_.block_metadata(), bytes_to_read, wanted, target, in_place,
                 &error_);
  }

  // Targets are locals of the tests and go before the fixture does, so their buffers are released
  // while the pool still exists.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  osd::ReadResponse response_;
  std::string data_;
  std::string error_;
};

TEST_F(ReadDataProcessorTest, ShortLastBlockIsZeroFilledAndCheckedAsPadded) {
  const std::string data = Pattern(10000, 'a');
  Add(0, data.substr(0, kBlock));
  Add(1, data.substr(kBlock, kBlock));
  Add(2, data.substr(2 * kBlock));  // 1808 bytes, CRC over 1808 + 2288 zeros

  std::string memory(3 * kBlock, 'U');
  BufferView destination = BufferView::ForceWrap(memory.data(), memory.size());
  DirectReadTarget target(kBlock, 0, &destination);
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
  // The result counts the bytes of the reply, 10000, and not the three full blocks that were
  // written to memory.
  EXPECT_EQ(Process(*config, Data(data), &target), 4096 + 4096 + 1808) << error_;
  EXPECT_EQ(memory.substr(0, 10000), data);
  EXPECT_EQ(memory.substr(10000), std::string(2288, '\0'));

  // In the block-length format the last entry's block_length counts.
  response_.mutable_block_metadata(2)->set_block_length(1808);
  EXPECT_EQ(Process(*Config(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH), Data(data), &target),
            4096 + 4096 + 1808);
  // The entry now claims 100 of the 1808 bytes. The count follows block_length, while the checksum
  // still covers the whole padded slot and so remains right.
  response_.mutable_block_metadata(2)->set_block_length(100);
  EXPECT_EQ(Process(*Config(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH), Data(data), &target),
            4096 + 4096 + 100);
}

TEST_F(ReadDataProcessorTest, WantedBlocksSkipOthersUncheckedAndStopAfterTheLast) {
  std::string data;
  for (int32_t block = 2; block <= 6; ++block) {
    const std::string slot(kBlock, static_cast<char>('0' + block));
    osd::BlockMetadata* entry = Add(block, slot);
    // Blocks 3, 4 and 6 get wrong checksums. If the processor looked at any of them, the read
    // would fail.
    if (block != 2 && block != 5) entry->set_crc(entry->crc() + 1);  // never checked
    data += slot;
  }
  const std::vector<int32_t> wanted = {2, 5};
  // The target has a buffer for block 6 as well, so its untouched bytes show that the list of
  // wanted blocks ended the work, not a missing view.
  BlockTarget target({2, 5, 6});
  EXPECT_EQ(Process(*Config(pbrpc::V2_METADATA_HEADER_4K), Data(data), &target, &wanted),
            2 * kBlock)
      << error_;
  EXPECT_EQ(target.asked(), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(target.Block(2), std::string(kBlock, '2'));
  // Block 5 is the fourth entry. Skipped blocks still take up their slots in the data, so its
  // bytes begin at 12288.
  EXPECT_EQ(target.Block(5), std::string(kBlock, '5'));  // from 3 × 4096 of the data
  EXPECT_EQ(target.Block(6), std::string(kBlock, 'U'));
}

TEST_F(ReadDataProcessorTest, UnwantedViewsAndEmptyRepliesDeliverNothing) {
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
  BlockTarget nothing({});
  // No entries and no data is a valid reply that delivers nothing, and the target is not even
  // asked.
  EXPECT_EQ(Process(*config, Data(""), &nothing), 0);
  EXPECT_TRUE(nothing.asked().empty());

  Add(0, "")->set_crc(1);  // wrong, but the target does not want the block
  Add(1, "")->set_crc(2);
  // An empty view means the block is not wanted: its checksum is not looked at and its bytes do
  // not count.
  EXPECT_EQ(Process(*config, Data(std::string(2 * kBlock, 'x')), &nothing), 0) << error_;
  EXPECT_EQ(nothing.asked(), (std::vector<int32_t>{0, 1}));
}

TEST_F(ReadDataProcessorTest, PaddingIsZeroedUncheckedDeallocatedIsZeroedChecked) {
  const std::string slot0(kBlock, 'p');
  const std::string slot1(kBlock, 'd');
  osd::BlockMetadata* padding = Add(0, slot0);
  padding->set_padding_block(true);
  // Any value will do, since a padding block is not checked. The zeros replace the 'p' bytes that
  // came in its slot.
  padding->set_crc(12345);
  osd::BlockMetadata* deallocated = Add(1, slot1);
  // The checksum stays that of the received 'd' bytes. A deallocated block is verified against
  // what came and then delivered as zeros.
  deallocated->set_deallocated(true);

  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
  BlockTarget target({0, 1});
  // Blocks delivered as zeros count like data blocks.
  EXPECT_EQ(Process(*config, Data(slot0 + slot1), &target), 2 * kBlock) << error_;
  EXPECT_EQ(target.Block(0), std::string(kBlock, '\0'));
  EXPECT_EQ(target.Block(1), std::string(kBlock, '\0'));

  deallocated->set_crc(deallocated->crc() + 1);
  BlockTarget again({0, 1});
  // A mismatch is reported by -1 and the error text. Exceptions are kept for replies with a broken
  // layout.
  EXPECT_EQ(Process(*config, Data(slot0 + slot1), &again), -1);
  EXPECT_EQ(
      error_.rfind("CRC mismatch of read data, block 1 block length 4096 expected (int32) ", 0), 0u)
      << error_;
  // A failed read does not undo the blocks before the bad one, so a caller must not take the
  // target's content as valid after -1.
  EXPECT_EQ(again.Block(0), std::string(kBlock, '\0'));  // copied before the mismatch
}

TEST_F(ReadDataProcessorTest, DataAlreadyInTargetIsNotCopiedButTailsAreZeroed) {
  // The reply's 5096 bytes were received straight into the target's 8192-byte buffer.
  std::string memory = Pattern(kBlock + 1000, 'a') + std::string(kBlock - 1000, 'T');
  // A padding block would normally be replaced by zeros. With the data already in place its bytes
  // are left alone.
  Add(0, memory.substr(0, kBlock))->set_padding_block(true);
  Add(1, memory.substr(kBlock, 1000));
  // The reply and the target are views of the same memory, which is what the in-place flag
  // promises to the processor.
  const BufferView reply = BufferView::ForceWrap(memory.data(), kBlock + 1000);
  BufferView whole = BufferView::ForceWrap(memory.data(), memory.size());
  DirectReadTarget target(kBlock, 0, &whole);
  EXPECT_EQ(Process(*Config(pbrpc::V2_METADATA_HEADER_4K), reply, &target, nullptr, true),
            kBlock + 1000)
      << error_;
  EXPECT_EQ(memory.substr(0, kBlock + 1000), Pattern(kBlock + 1000, 'a'));  // padding kept
  // The 3096 bytes after the reply still held 'T'. They belong to the last block and must be
  // cleared even though nothing is copied.
  EXPECT_EQ(memory.substr(kBlock + 1000), std::string(kBlock - 1000, '\0'));
}

// Every checksummed byte of a reply counts as read from memory, as ComputeCrc counts it: a full
// block, a short last block's slot; not a padding block, nor a block the target does not want,
// nor anything when checksums are not verified. The copies into the target count as written.
TEST_F(ReadDataProcessorTest, VerifiedBytesCountAsReadFromMemory) {
  const std::string data = Pattern(3 * kBlock + 1000, 'v');
  Add(0, data.substr(0, kBlock));
  // This block will be zeroed without a check, so it adds to the bytes written but not to those
  // read.
  Add(1, data.substr(kBlock, kBlock))->set_padding_block(true);
  Add(2, data.substr(2 * kBlock, kBlock));
  Add(3, data.substr(3 * kBlock));  // 1000 bytes
  // The monitor is shared by the whole process, so each case compares the totals before and after
  // its own run.
  const MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
  struct Case {
    const char* what;
    bool checksums;
    std::vector<int32_t> target_blocks;
    // For all four blocks this is 4096 + 4096 + 1000 = 9192: blocks 0 and 2 in full, 1000 bytes of
    // block 3 and nothing for the padding block 1. The zeros that complete the last slot are not
    // read from memory.
    int64_t checked;
    // The short block 3 counts in full, 1000 bytes copied and 3096 zeroed, so four blocks give
    // 16384.
    int64_t copied;  // into the target, zero fills included
  } cases[] = {
      {"all blocks", true, {0, 1, 2, 3}, kBlock + kBlock + 1000, 4 * kBlock},
      {"the target takes blocks 0 and 3", true, {0, 3}, kBlock + 1000, 2 * kBlock},
      {"no verification", false, {0, 1, 2, 3}, 0, 4 * kBlock},
  };
  for (const Case& c : cases) {
    const auto config =
        FileConfig(pbrpc::V2_METADATA_HEADER_4K, OnDiskFormat::CRC_32C, false, c.checksums);
    BlockTarget target(c.target_blocks);
    const int64_t read_before = monitor->TotalBytesRead();
    const int64_t written_before = monitor->TotalBytesWritten();
    EXPECT_GT(Process(*config, Data(data), &target), 0) << c.what << " " << error_;
    EXPECT_EQ(monitor->TotalBytesRead() - read_before, c.checked) << c.what;
    EXPECT_EQ(monitor->TotalBytesWritten() - written_before, c.copied) << c.what;
  }
}

TEST_F(ReadDataProcessorTest, BrokenRepliesFailTheReadWithEio) {
  struct Case {
    const char* what;
    std::vector<int32_t> blocks;
    int64_t data_bytes;
    int64_t bytes_to_read;
    pbrpc::PersistentFormat format;
    // Goes into the last entry alone. In the case with a length above the block, the entry before
    // it has none at all.
    std::optional<int32_t> last_block_length;
    bool encrypted;
  };
  // Each row breaks one rule of the layout: block numbers must rise strictly, the data must not
  // exceed what was asked (4096 against 4095 bytes), the block-length format needs a length
  // between 0 and the block size, and cipher text must come in whole blocks.
  const Case cases[] = {
      {"out of order",
       {3, 2},
       2 * kBlock,
       1 << 20,
       pbrpc::V2_METADATA_HEADER_4K,
       std::nullopt,
       false},
      {"duplicate", {3, 3}, 2 * kBlock, 1 << 20, pbrpc::V2_METADATA_HEADER_4K, std::nullopt, false},
      {"more than asked",
       {0},
       kBlock,
       kBlock - 1,
       pbrpc::V2_METADATA_HEADER_4K,
       std::nullopt,
       false},
      {"no block_length",
       {0, 1},
       2 * kBlock,
       1 << 20,
       pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       std::nullopt,
       false},
      {"block_length above the block",
       {0, 1},
       2 * kBlock,
       1 << 20,
       pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       kBlock + 1,
       false},
      {"negative block_length",
       {0},
       kBlock,
       1 << 20,
       pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       -5,
       false},
      {"partial encrypted block",
       {0, 1},
       kBlock + 100,
       1 << 20,
       pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       100,
       true},
  };
  for (const Case& c : cases) {
    // The entries are kept in the fixture, so those of the previous case have to go first.
    response_.Clear();
    for (int32_t block : c.blocks) Add(block, "");
    if (c.last_block_length) {
      response_.mutable_block_metadata(response_.block_metadata_size() - 1)
          ->set_block_length(*c.last_block_length);
    }
    // No checksums: the layout alone fails the read.
    const auto config = FileConfig(c.format, OnDiskFormat::CRC_32C, c.encrypted, false);
    BlockTarget target({0, 1, 2, 3});
    try {
      Process(*config, Data(std::string(c.data_bytes, 'x')), &target, nullptr, false,
              c.bytes_to_read);
      ADD_FAILURE() << c.what;
    } catch (const PosixErrorException& e) {
      // Broken layouts are told apart from checksum mismatches: they throw, and the error number
      // is EIO.
      EXPECT_EQ(e.GetErrno(), EIO) << c.what;
    }
  }
}

// Blocks 0-7 in one buffer, 'U' at first, of which a run covers at most `max_run` blocks.
class LimitedRunTarget : public ReadToCacheTarget {
 public:
  explicit LimitedRunTarget(int32_t max_run)
      : max_run_(max_run), memory_(BufferView::Allocate(GetBufferPool(), 8 * kBlock)) {
    std::memset(memory_.data(), 'U', 8 * kBlock);
  }
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override {
    // The buffer has room for the blocks 0 to 7, so no higher number may be asked for.
    return memory_.CreateView(Range(int64_t{block_no} * kBlock, kBlock));
  }
  // May cover fewer blocks than the count asked. The caller learns the real number from the last
  // argument and has to ask again for the rest; with a limit of 3, eight blocks take runs of 3, 3
  // and 2.
  BufferView GetBlockRunForRead(int32_t first_block_no, int32_t count, int64_t* offset_in_block,
                                int32_t* blocks) override {
    *blocks = std::min(count, max_run_);
    return memory_.CreateView(Range(int64_t{first_block_no} * kBlock, int64_t{*blocks} * kBlock));
  }
  // The qualification is needed because this method's own name hides the function of the
  // namespace.
  std::string Bytes() const { return norvane::Bytes(memory_); }

 private:
  const int32_t max_run_;
  BufferView memory_;
};

// Data blocks that follow each other in the reply and that the target holds in one view are taken
// as one run; every block around or inside such runs (zeros, a gap in the list or in the wanted
// blocks, a short slot, a range that starts or ends inside a block, a target without runs or with
// shorter ones, a checksum mismatch or a malformed entry) still gets exactly its own bytes.
TEST_F(ReadDataProcessorTest, RunsOfBlocksAreCopiedByteExactly) {
  // Entry kinds: 'd' data, 'p' padding, 'z' deallocated, 'x' data with a wrong checksum.
  // Target kinds: the caller's memory (of range_size bytes from range_offset), a buffer per
  // block (no runs), one buffer with runs of at most 3 blocks, or of 1 (no runs).
  enum Kind { kDirect, kPerBlock, kRunsOf3, kRunsOf1 };
  struct Case {
    const char* what;
    // Runs parallel to the string of kinds: entry i has block number blocks[i] and kind kinds[i].
    std::vector<int32_t> blocks;
    std::string kinds;
    // With 5 * 4096 + 1000 bytes for eight entries, the sixth slot is short and the last two have
    // no data. The result is 21480, yet those two blocks still end up as zeros.
    int64_t data_bytes;  // -1: a full slot per entry
    std::vector<int32_t> wanted;
    Kind target;
    // Used by the caller's memory alone. Offset 1000 with five blocks of length begins inside
    // block 0 and ends 1000 bytes into block 5, so six blocks take part and two of them are cut.
    int64_t range_offset;
    int64_t range_size;
    // -1 stands for the checksum mismatch. The value is not looked at when the row expects an
    // exception.
    int64_t result;
    bool eio;
  };
  const std::vector<int32_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {"all data", all, "dddddddd", -1, {}, kDirect, 0, 8 * kBlock, 8 * kBlock, false},
      {"padding and deallocated inside", all, "ddpdddzd", -1, {}, kDirect, 0, 8 * kBlock,
       8 * kBlock, false},
      {"zeros at both ends", all, "pddddddz", -1, {}, kDirect, 0, 8 * kBlock, 8 * kBlock, false},
      {"a block missing from the list", {0, 1, 2, 4, 5, 6}, "dddddd", -1, {}, kDirect, 0,
       8 * kBlock, 6 * kBlock, false},
      {"wanted blocks with a gap", all, "dddddddd", -1, {1, 2, 5, 6}, kDirect, 0, 8 * kBlock,
       4 * kBlock, false},
      {"a short last slot", all, "dddddddd", 5 * kBlock + 1000, {}, kDirect, 0, 8 * kBlock,
       5 * kBlock + 1000, false},
      {"a range inside blocks", all, "dddddddd", -1, {}, kDirect, 1000, 5 * kBlock,
       5 * kBlock, false},
      {"a range inside blocks with zeros", all, "ddzddddd", -1, {}, kDirect, 3000,
       3 * kBlock + 5, 3 * kBlock + 5, false},
      {"a buffer per block", all, "ddddzddd", -1, {}, kPerBlock, 0, 0, 8 * kBlock, false},
      {"runs of 3 at most", all, "dddddzdd", -1, {}, kRunsOf3, 0, 0, 8 * kBlock, false},
      {"runs of 3 at most, wanted blocks", all, "dddddddd", -1, {0, 1, 3, 4, 5, 6, 7}, kRunsOf3,
       0, 0, 7 * kBlock, false},
      {"runs of 1", all, "dddddddd", -1, {}, kRunsOf1, 0, 0, 8 * kBlock, false},
      {"a checksum mismatch", all, "ddddxddd", -1, {}, kDirect, 0, 8 * kBlock, -1, false},
      {"an out-of-order entry", {0, 1, 2, 3, 2}, "ddddd", -1, {}, kDirect, 0, 8 * kBlock, 0,
       true},
  };
  for (const Case& c : cases) {
    response_.Clear();
    const std::string slots = Pattern(static_cast<int64_t>(c.kinds.size()) * kBlock, 'a');
    const std::string data = c.data_bytes < 0 ? slots : slots.substr(0, c.data_bytes);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      // A slot beyond the end of the data becomes empty, which Add turns into the checksum of a
      // zero block. The guard also keeps substr from throwing for a start past the end.
      const std::string slot = i * kBlock < data.size() ? data.substr(i * kBlock, kBlock) : "";
      osd::BlockMetadata* entry = Add(c.blocks[i], slot);
      entry->set_padding_block(c.kinds[i] == 'p');
      entry->set_deallocated(c.kinds[i] == 'z');
      if (c.kinds[i] == 'x') entry->set_crc(entry->crc() + 1);
    }
    // What each byte of the object must hold afterwards: 'U' where nothing was to be written.
    std::string expected(8 * kBlock, 'U');
    const std::set<int32_t> wanted(c.wanted.begin(), c.wanted.end());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      // The entry that fails and those after it deliver nothing, but the blocks before it stay
      // written, even when the read ends in an exception.
      if (c.kinds[i] == 'x' || (c.eio && i == c.blocks.size() - 1)) break;
      if (!wanted.empty() && wanted.count(c.blocks[i]) == 0) continue;
      for (int64_t j = 0; j < kBlock; ++j) {
        // The source is found by the entry's place and the destination by its block number. In the
        // list without block 3, block 4 is the fourth entry, so its bytes come from 12288 in the
        // reply and go to 16384 in the object.
        const size_t from = i * kBlock + j;
        const bool zero = c.kinds[i] != 'd' || from >= data.size();
        expected[c.blocks[i] * kBlock + j] = zero ? '\0' : data[from];
      }
    }

    const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
    const std::vector<int32_t>* wanted_list = c.wanted.empty() ? nullptr : &c.wanted;
    std::string memory(c.range_size, 'U');
    BufferView destination = BufferView::ForceWrap(memory.data(), memory.size());
    DirectReadTarget direct(kBlock, c.range_offset, &destination);
    BlockTarget per_block(all);
    LimitedRunTarget runs_of_3(3);
    LimitedRunTarget runs_of_1(1);
    // The case's kind is the index here, so the order must match that of the enum.
    ReadToCacheTarget* const targets[] = {&direct, &per_block, &runs_of_3, &runs_of_1};
    const BufferView reply = Data(data);
    if (c.eio) {
      EXPECT_THROW(Process(*config, reply, targets[c.target], wanted_list), PosixErrorException)
          << c.what;
    } else {
      EXPECT_EQ(Process(*config, reply, targets[c.target], wanted_list), c.result)
          << c.what << " " << error_;
    }
    std::string got;
    if (c.target == kDirect) {
      got = memory;
      // The expectation was built for the whole object, so it is cut down to the part that the
      // caller's memory covers.
      expected = expected.substr(c.range_offset, c.range_size);
    } else if (c.target == kPerBlock) {
      for (int32_t block : all) got += per_block.Block(block);
    } else {
      got = (c.target == kRunsOf3 ? runs_of_3 : runs_of_1).Bytes();
    }
    // Stops the test on different lengths, because the mismatch call below walks the second string
    // without knowing its end.
    ASSERT_EQ(got.size(), expected.size()) << c.what;
    EXPECT_TRUE(got == expected) << c.what << ": first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
  }
}

TEST(DirectReadTargetTest, SlicesOfTheCallersRange) {
  std::string memory(100, 'm');
  BufferView destination = BufferView::ForceWrap(memory.data(), memory.size());
  DirectReadTarget target(kBlock, 5000, &destination);
  int64_t offset = 0;
  // The range covers the bytes 5000 to 5099, all within block 1. Block 0 ends at 4096 and block 2
  // begins at 8192, so both get an empty view.
  EXPECT_TRUE(target.GetBlockDataForRead(0, &offset).empty());
  EXPECT_TRUE(target.GetBlockDataForRead(2, &offset).empty());
  const BufferView view = target.GetBlockDataForRead(1, &offset);
  // Block 1 begins at 4096, and 5000 - 4096 = 904.
  EXPECT_EQ(offset, 904);
  EXPECT_EQ(view.size(), 100);
  EXPECT_EQ(view.data(), memory.data());

  // A range over several blocks: whole middle blocks, a head and a tail.
  std::string large(3 * kBlock, 'l');
  BufferView large_view = BufferView::ForceWrap(large.data(), large.size());
  // The range ends at 1000 + 12288 = 13288. That is 3 * 4096 + 1000, so four blocks are touched
  // although the length is that of three.
  DirectReadTarget wide(kBlock, 1000, &large_view);
  EXPECT_EQ(wide.GetBlockDataForRead(0, &offset).size(), kBlock - 1000);
  EXPECT_EQ(offset, 1000);
  const BufferView middle = wide.GetBlockDataForRead(1, &offset);
  EXPECT_EQ(offset, 0);
  // The head took 4096 - 1000 = 3096 bytes, so block 1 begins there in the caller's memory.
  EXPECT_EQ(middle.data(), large.data() + kBlock - 1000);
  EXPECT_EQ(middle.size(), kBlock);
  EXPECT_EQ(wide.GetBlockDataForRead(3, &offset).size(), 1000);
  EXPECT_TRUE(wide.GetBlockDataForRead(4, &offset).empty());

  // A run is the blocks' slices joined, as far as the range reaches.
  int32_t blocks = 0;
  // Eight blocks are asked for, but the range ends in block 3, so the run covers four. The offset
  // is that of the first block.
  const BufferView all = wide.GetBlockRunForRead(0, 8, &offset, &blocks);
  EXPECT_EQ(blocks, 4);
  EXPECT_EQ(offset, 1000);
  EXPECT_EQ(all.data(), large.data());
  EXPECT_EQ(all.size(), 3 * kBlock);
  // Stops at the count asked, although the range goes on into block 3.
  const BufferView two = wide.GetBlockRunForRead(1, 2, &offset, &blocks);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(two.data(), middle.data());
  EXPECT_EQ(two.size(), 2 * kBlock);
  EXPECT_TRUE(wide.GetBlockRunForRead(4, 2, &offset, &blocks).empty());
}

// A cached object's view of its blocks: the dirty ones of one buffer (or of one buffer each).
class DirtyBlocks : public WriteFromCacheSource {
 public:
  DirtyBlocks(std::vector<int32_t> dirty, bool buffer_per_block) {
    whole_ = BufferView::Allocate(GetBufferPool(), 8 * kBlock);
    for (int32_t block : dirty) {
      // Views cut from one buffer adjoin for neighbouring blocks and can be merged, while single
      // allocations cannot be relied on to do so.
      BufferView view = buffer_per_block
                            ? BufferView::Allocate(GetBufferPool(), kBlock)
                            : whole_.CreateView(Range(int64_t{block} * kBlock, kBlock));
      // Fills the block with its own digit, so merged data shows which blocks it came from.
      std::memset(view.data(), '0' + block, kBlock);
      blocks_[block] = view;
    }
  }
  BufferView GetBlockDataForWrite(int32_t block_no) override {
    // A block that is not dirty gives an empty view, which tells the writer to leave it out.
    const auto it = blocks_.find(block_no);
    return it == blocks_.end() ? BufferView() : it->second;
  }
  int64_t offset_in_first_block() const override { return 0; }
  bool allows_unaligned_write() const override { return false; }

 private:
  BufferView whole_;
  std::map<int32_t, BufferView> blocks_;
};

class WriteDataContextTest : public ::testing::Test {
 protected:
  // The sources and contexts are locals of the tests, so they are gone before this pool is.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
};

TEST_F(WriteDataContextTest, DirtyBlocksOfOneBufferMergeIntoViews) {
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
  const WriteDataContextFactory factory(kBlock, config.get());
  for (const bool per_block : {false, true}) {
    DirtyBlocks source({0, 1, 3}, per_block);
    const auto context = factory.Create(4 * kBlock, &source, nullptr);
    context->Process(0);
    ASSERT_EQ(context->entries_added(), 3);
    const auto& entries = *context->block_metadata();
    for (int i = 0; i < 3; ++i) {
      // Block 2 is clean and gets no entry, so the third entry is block 3.
      const int32_t block = i == 2 ? 3 : i;
      EXPECT_EQ(entries.Get(i).block_number(), block);
      EXPECT_EQ(entries.Get(i).crc(), Crc32Of(std::string(kBlock, '0' + block)));
      EXPECT_FALSE(entries.Get(i).has_block_offset());
      EXPECT_FALSE(entries.Get(i).has_block_length());
    }
    // In one buffer blocks 0 and 1 adjoin and become one view, and the gap at block 2 starts
    // another. Separate buffers give one view per block.
    ASSERT_EQ(context->data_views().size(), per_block ? 3u : 2u);
    // The first view may hold two blocks, so only its first block is compared in both variants.
    EXPECT_EQ(Bytes(context->data_views()[0]).substr(0, kBlock), std::string(kBlock, '0'));
    if (!per_block) {
      EXPECT_EQ(Bytes(context->data_views()[0]),
                std::string(kBlock, '0') + std::string(kBlock, '1'));
      EXPECT_EQ(Bytes(context->data_views()[1]), std::string(kBlock, '3'));
    }
    // No arena was passed to Create, so the context has to bring its own.
    EXPECT_NE(context->arena(), nullptr);
  }
}

TEST_F(WriteDataContextTest, UnalignedDirectWriteSendsOnlyItsBytes) {
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
  const WriteDataContextFactory factory(kBlock, config.get());
  std::string data = Pattern(100, 'w');
  // The write begins at byte 3000 of block 0 and ends at 3100, inside the same block.
  DirectWriteSource source(kBlock, 0, 3000, 100, data.data(), false);
  const int64_t unaligned_before = clientStorageUnalignedWrite.Get();
  google::protobuf::Arena arena;
  const auto context = factory.Create(100, &source, &arena);
  // An arena given by the caller is used as it is and not replaced.
  EXPECT_EQ(context->arena(), &arena);
  context->Process(0);
  EXPECT_EQ(clientStorageUnalignedWrite.Get(), unaligned_before + 1);
  ASSERT_EQ(context->entries_added(), 1);
  const osd::BlockMetadata& entry = context->block_metadata()->Get(0);
  EXPECT_EQ(entry.block_number(), 0);
  // The offset tells where in the block the bytes belong, since neither the data nor the checksum
  // is filled up to a whole block.
  EXPECT_EQ(entry.block_offset(), 3000);
  EXPECT_EQ(entry.crc(), Crc32Of(data));  // no padding
  ASSERT_EQ(context->data_views().size(), 1u);
  EXPECT_EQ(Bytes(context->data_views()[0]), data);
}

TEST_F(WriteDataContextTest, UnalignedWriteOverSeveralBlocksTravelsAsOneView) {
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K, OnDiskFormat::CRC_32_ISCSI);
  const WriteDataContextFactory factory(kBlock, config.get());
  std::string data = Pattern(6000, 'm');
  DirectWriteSource source(kBlock, 2, 3000, data.size(), data.data(), false);
  const auto context = factory.Create(data.size(), &source, nullptr);
  context->Process(2);
  const struct {
    int32_t block;
    int32_t offset;
    int64_t begin;
    // Block 2 takes 4096 - 3000 = 1096 bytes, block 3 a full 4096, and block 4 the remaining 6000
    // - 1096 - 4096 = 808.
    int64_t length;
  } expected[] = {{2, 3000, 0, 1096}, {3, 0, 1096, kBlock}, {4, 0, 1096 + kBlock, 808}};
  ASSERT_EQ(context->entries_added(), 3);
  for (int i = 0; i < 3; ++i) {
    const osd::BlockMetadata& entry = context->block_metadata()->Get(i);
    EXPECT_EQ(entry.block_number(), expected[i].block);
    EXPECT_EQ(entry.block_offset(), expected[i].offset);
    // The field is signed and ComputeCrc returns an unsigned value, so the cast keeps checksums
    // with the top bit set comparable.
    EXPECT_EQ(static_cast<uint32_t>(entry.crc()),
              ComputeCrc(OnDiskFormat::CRC_32_ISCSI, data.data() + expected[i].begin,
                         expected[i].length, 0));
  }
  // There are three entries but one view, because the caller's bytes lie in one piece. The
  // division into blocks is told by the entries alone.
  ASSERT_EQ(context->data_views().size(), 1u);
  EXPECT_EQ(Bytes(context->data_views()[0]), data);
}

TEST_F(WriteDataContextTest, DataEndingInsideABlockEndsTheList) {
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K, OnDiskFormat::CRC_32_ISCSI);
  const WriteDataContextFactory factory(kBlock, config.get());
  std::string data = Pattern(kBlock + 10, 'q');
  // Switches unaligned writes off for this test and restores the old value at its end, so that
  // later tests are not affected.
  ScopedValue<bool> off(&enableUnalignedDirectIo, false);
  DirectWriteSource source(kBlock, 4, 0, data.size(), data.data(), false);
  const auto context = factory.Create(data.size(), &source, nullptr);
  context->Process(4);
  ASSERT_EQ(context->entries_added(), 2);
  const osd::BlockMetadata& last = context->block_metadata()->Get(1);
  EXPECT_EQ(last.block_number(), 5);
  EXPECT_FALSE(last.has_block_offset());
  // Aligned: the 10 bytes are checksummed as if padded to a whole block.
  EXPECT_EQ(static_cast<uint32_t>(last.crc()),
            ComputeCrc(OnDiskFormat::CRC_32_ISCSI, data.data() + kBlock, 10, kBlock - 10));
  // The padding exists in the checksum alone. Just the 4106 bytes of the caller travel, and
  // nothing beyond them is read.
  ASSERT_EQ(context->data_views().size(), 1u);
  EXPECT_EQ(Bytes(context->data_views()[0]), data);
}

TEST_F(WriteDataContextTest, BlockLengthFormatSendsWholeBlocks) {
  const auto config = Config(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  const WriteDataContextFactory factory(kBlock, config.get());
  DirtyBlocks source({0, 1}, false);
  // The object's data ends 500 bytes into block 1, while the source holds the full block.
  const auto context = factory.Create(kBlock + 500, &source, nullptr);
  context->Process(0);
  ASSERT_EQ(context->entries_added(), 2);
  EXPECT_EQ(context->block_metadata()->Get(0).block_length(), kBlock);
  EXPECT_EQ(context->block_metadata()->Get(1).block_length(), 500);
  // The checksum covers all 4096 bytes of the block and not the 500 valid ones, in keeping with
  // the whole block being sent.
  EXPECT_EQ(context->block_metadata()->Get(1).crc(), Crc32Of(std::string(kBlock, '1')));
  ASSERT_EQ(context->data_views().size(), 1u);
  // 8192 bytes are sent for 4596 valid ones. The entry's block_length tells the receiver where the
  // data ends.
  EXPECT_EQ(context->data_views()[0].size(), 2 * kBlock);
}

TEST_F(WriteDataContextTest, DeallocatedBlocksEndingWithinTheObject) {
  const auto config = Config(pbrpc::V2_METADATA_HEADER_4K);
  const WriteDataContextFactory factory(kBlock, config.get());
  // There is no data behind this write, so the pointer is null and the blocks must be described by
  // entries alone.
  DirectWriteSource source(kBlock, 0, 0, 3 * kBlock, nullptr, true);
  const auto context = factory.Create(3 * kBlock, &source, nullptr);
  // Blocks 0 and 1 end at 8192, within the 10000 bytes. Block 2 would end at 12288, so it gets no
  // entry.
  context->AddDeallocatedBlocks(0, 10000);
  ASSERT_EQ(context->entries_added(), 2);
  for (int i = 0; i < 2; ++i) {
    const osd::BlockMetadata& entry = context->block_metadata()->Get(i);
    EXPECT_EQ(entry.block_number(), i);
    EXPECT_TRUE(entry.deallocated());
    // A deallocated block reads as zeros, and its entry carries the checksum of a zero block.
    EXPECT_EQ(entry.crc(), Crc32Of(std::string(kBlock, '\0')));
  }
  EXPECT_TRUE(context->data_views().empty());
}

TEST_F(WriteDataContextTest, FactoryNeedsAKnownCrcMethod) {
  // NO_CRC is accepted here although ComputeCrc throws for it. The checksum of a zero block is
  // then simply 0.
  EXPECT_EQ(WriteDataContextFactory(
                kBlock, Config(pbrpc::V2_METADATA_HEADER_4K, OnDiskFormat::NO_CRC).get())
                .zero_block_crc(),
            0u);
  pbrpc::IoPolicy policy;
  CacheConfiguration unset(policy, false, 0, false);  // no on-disk format yet
  // Without an on-disk format there is no checksum method to choose, and that shows at
  // construction, before any write is prepared.
  EXPECT_THROW(WriteDataContextFactory(kBlock, &unset), NorvaneException);
}

}  // namespace
}  // namespace storage_io_test
}  // namespace norvane
