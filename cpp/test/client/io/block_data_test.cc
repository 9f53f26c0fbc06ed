/*
 * Checks the helpers that describe object data block by block: checksums, the block list of a
 * write, deallocation requests, and the walk over a read answer. The write tests turn a layout and
 * a block source into request entries plus the byte ranges to send. The read tests go the other
 * way: the fixture fills a response with entries, walks raw bytes against them and records each
 * delivered block. Blocks are 8 bytes long, so that every offset can be worked out by hand, and
 * expected checksums come from BlockChecksum itself, which is first pinned to known values.
 */
#include "client/io/block_data.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {
namespace {

using pbrpc::OnDiskFormat_CrcMethod;
// The enum names mislead: the value called CRC_32C selects the zlib CRC-32, while Castagnoli,
// commonly known as CRC-32C, is CRC_32_ISCSI. The first checksum test holds both to this, so
// swapping the constants fails there.
constexpr OnDiskFormat_CrcMethod kCrc32 = pbrpc::OnDiskFormat_CrcMethod_CRC_32C;
constexpr OnDiskFormat_CrcMethod kCrc32c = pbrpc::OnDiskFormat_CrcMethod_CRC_32_ISCSI;
constexpr OnDiskFormat_CrcMethod kNoCrc = pbrpc::OnDiskFormat_CrcMethod_NO_CRC;
// Block n covers the object's bytes n * 8 up to, but not including, n * 8 + 8.
constexpr int32_t kBlock = 8;

// The entries hold checksums as signed 32-bit numbers, BlockChecksum returns unsigned ones. The
// bits stay the same: 0xCBF43926 becomes -873187034.
int32_t Signed(uint32_t crc) { return static_cast<int32_t>(crc); }

// ---------------------------------------------------------------------------------------------
// Checksums

TEST(BlockChecksumTest, MethodOneIsZlibCrc32AndMethodThreeIsCastagnoli) {
  // These nine digits are the customary check input for CRC algorithms, and each variant has a
  // published result for them. This is the one place where the checksums are compared with outside
  // values.
  const std::string check = "123456789";
  EXPECT_EQ(BlockChecksum(kCrc32, check.data(), check.size(), 0), 0xCBF43926u);
  EXPECT_EQ(BlockChecksum(kCrc32c, check.data(), check.size(), 0), 0xE3069283u);
}

TEST(BlockChecksumTest, PaddingEqualsExplicitZeros) {
  // The length is given explicitly because the string would otherwise end at its first zero byte.
  // 3 bytes plus 5 of padding must equal these 8 bytes.
  const std::string padded("abc\0\0\0\0\0", 8);
  for (OnDiskFormat_CrcMethod method : {kCrc32, kCrc32c}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(BlockChecksum(method, "abc", 3, 5), BlockChecksum(method, padded.data(), 8, 0));
    const std::string zeros(4096, '\0');
    // A block without any bytes may be passed as a null pointer with length 0; its checksum is
    // then that of the padding alone.
    EXPECT_EQ(BlockChecksum(method, nullptr, 0, 4096),
              BlockChecksum(method, zeros.data(), zeros.size(), 0));
  }
}

TEST(BlockChecksumTest, OtherMethodsAreRefusedByName) {
  struct Case {
    int method;
    const char* text;
  };
  // 7 has no name in the enum, so the message ends right after the space.
  for (const Case& c : {Case{kNoCrc, "Unsupported CRC method NO_CRC"},
                        Case{7, "Unsupported CRC method "}}) {
    try {
      BlockChecksum(static_cast<OnDiskFormat_CrcMethod>(c.method), "x", 1, 0);
      ADD_FAILURE() << "no exception for " << c.method;
    } catch (const NorvaneException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Block list of a write

struct ExpectedEntry {
  int32_t block_number;
  // An empty optional means that the field must be absent from the entry, which differs from a
  // field present with value 0: unaligned writes set an offset of 0 explicitly.
  std::optional<int32_t> block_length;
  std::optional<int32_t> block_offset;
};

struct WriteCase {
  const char* name;
  WriteBlockLayout layout;
  std::optional<std::set<int32_t>> dirty;  // nullopt: every block has data
  std::vector<ExpectedEntry> entries;
  // Offset and length of each range to send, counted from the start of the object.
  std::vector<ObjectByteRange> data;
  bool unaligned;
};

// data_end is the exclusive end within the object, not a length. Layout(1, 3, 29, ...) writes from
// 8 + 3 = 11 up to 29, which is 18 bytes. The checksum method stays at its default; tests that
// need one set it afterwards.
WriteBlockLayout Layout(int32_t first_block, int32_t first_block_offset, int64_t data_end,
                        bool block_length_format, bool unaligned_source) {
  WriteBlockLayout layout;
  layout.block_size = kBlock;
  layout.first_block = first_block;
  layout.first_block_offset = first_block_offset;
  layout.data_end = data_end;
  layout.block_length_format = block_length_format;
  layout.unaligned_source = unaligned_source;
  return layout;
}

TEST(BuildWriteBlockListTest, EntriesAndDataSection) {
  // With an end at 43, block 5 starts at 40 and has 3 bytes left. The plain form sends just those,
  // range {40, 3}; the block-length format sends the full {40, 8} and puts the 3 into the entry.
  // Ranges merge only when blocks adjoin, so 2 and 5 stay apart. A write counts as unaligned only
  // if its source is flagged, the format is not the block-length one, and its start or end is off
  // a block boundary: 24 is 3 * 8, so that flagged case stays aligned and gets no offsets.
  const WriteCase cases[] = {
      {"dirty blocks 2 and 5, end inside block 5", Layout(0, 0, 43, false, false),
       std::set<int32_t>{2, 5}, {{2, {}, {}}, {5, {}, {}}}, {{16, 8}, {40, 3}}, false},
      {"same in the block-length format", Layout(0, 0, 43, true, false), std::set<int32_t>{2, 5},
       {{2, 8, {}}, {5, 3, {}}}, {{16, 8}, {40, 8}}, false},
      {"neighbouring blocks form one range", Layout(0, 0, 20, false, false), std::nullopt,
       {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}}, {{0, 20}}, false},
      {"unaligned start and end", Layout(1, 3, 29, false, true), std::nullopt,
       {{1, {}, 3}, {2, {}, 0}, {3, {}, 0}}, {{11, 18}}, true},
      {"unaligned end only", Layout(1, 0, 21, false, true), std::nullopt,
       {{1, {}, 0}, {2, {}, 0}}, {{8, 13}}, true},
      {"flagged but aligned", Layout(1, 0, 24, false, true), std::nullopt,
       {{1, {}, {}}, {2, {}, {}}}, {{8, 16}}, false},
      {"never unaligned in the block-length format", Layout(1, 0, 21, true, true), std::nullopt,
       {{1, 8, {}}, {2, 5, {}}}, {{8, 16}}, false},
      {"ends with the block that holds the end", Layout(0, 0, 10, false, false), std::nullopt,
       {{0, {}, {}}, {1, {}, {}}}, {{0, 10}}, false},
      {"end on a block boundary", Layout(0, 0, 16, false, false), std::nullopt,
       {{0, {}, {}}, {1, {}, {}}}, {{0, 16}}, false},
      {"nothing dirty", Layout(0, 0, 16, false, false), std::set<int32_t>{}, {}, {}, false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBlockSource source;
    // Without has_data every block up to the end counts as written. An empty set is different: it
    // leaves the callback in place and yields no entries at all.
    if (c.dirty) source.has_data = [&c](int32_t block) { return c.dirty->count(block) > 0; };
    osd::WriteRequest request;
    const WriteBlockList list = BuildWriteBlockList(c.layout, source, &request);
    EXPECT_EQ(list.unaligned, c.unaligned);
    EXPECT_EQ(list.data, c.data);
    ASSERT_EQ(request.block_metadata_size(), static_cast<int>(c.entries.size()));
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const osd::BlockMetadata& entry = request.block_metadata(static_cast<int>(i));
      EXPECT_EQ(entry.block_number(), c.entries[i].block_number);
      // Presence and value are checked separately, because an unset field also reads as 0.
      EXPECT_EQ(entry.has_block_length(), c.entries[i].block_length.has_value());
      EXPECT_EQ(entry.block_length(), c.entries[i].block_length.value_or(0));
      EXPECT_EQ(entry.has_block_offset(), c.entries[i].block_offset.has_value());
      EXPECT_EQ(entry.block_offset(), c.entries[i].block_offset.value_or(0));
      // No checksum method was chosen in these layouts, so no entry may carry a checksum.
      EXPECT_FALSE(entry.has_crc());
    }
  }
}

TEST(BuildWriteBlockListTest, ChecksumsCoverWhatEachFormSends) {
  std::string object(6 * kBlock, '\0');
  // All 48 bytes differ, as 48 is below 50, and none is zero. A checksum over the wrong offset or
  // over padding instead of real bytes therefore shows up.
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('A' + i % 50);
  const char* base = object.data();

  for (OnDiskFormat_CrcMethod method : {kCrc32, kCrc32c}) {
    SCOPED_TRACE(method);
    auto checksum = [method](const char* p, size_t n, int64_t pad) {
      return Signed(BlockChecksum(method, p, n, pad));
    };

    // Written bytes padded with zeros to the block size; the last block holds 3 bytes.
    WriteBlockLayout aligned = Layout(0, 0, 43, false, false);
    aligned.crc_method = method;
    WriteBlockSource dirty_2_5{[](int32_t b) { return b == 2 || b == 5; },
                               [base](int32_t b) { return base + b * kBlock; }};
    osd::WriteRequest request;
    BuildWriteBlockList(aligned, dirty_2_5, &request);
    ASSERT_EQ(request.block_metadata_size(), 2);
    EXPECT_EQ(request.block_metadata(0).crc(), checksum(base + 16, 8, 0));
    // Block 5 holds bytes 40 to 42 of the data; 5 zeros fill it up to 8, although the buffer has
    // other bytes there.
    EXPECT_EQ(request.block_metadata(1).crc(), checksum(base + 40, 3, 5));

    // Block-length format: the whole block buffer, bytes past the end of the data included.
    WriteBlockLayout whole = aligned;
    whole.block_length_format = true;
    // Clearing keeps the indexes below pointing at the entries of the coming call.
    request.Clear();
    BuildWriteBlockList(whole, dirty_2_5, &request);
    EXPECT_EQ(request.block_metadata(1).crc(), checksum(base + 40, 8, 0));
    // Guards the test itself: were both checksums equal, the line above couldn't tell the two
    // forms apart.
    EXPECT_NE(request.block_metadata(1).crc(), checksum(base + 40, 3, 5));

    // Unaligned write: exactly the written bytes, without padding.
    WriteBlockLayout unaligned = Layout(1, 3, 29, false, true);
    unaligned.crc_method = method;
    // For the first block the source returns the first written byte, 8 + 3 = 11, and not the start
    // of the block. Later blocks start at their boundary.
    WriteBlockSource bypass{nullptr, [base](int32_t b) { return base + b * kBlock + (b == 1 ? 3 : 0); }};
    request.Clear();
    BuildWriteBlockList(unaligned, bypass, &request);
    ASSERT_EQ(request.block_metadata_size(), 3);
    // The write from 11 to 29 splits into 5 bytes up to 16, the full block up to 24, and 5 bytes
    // up to 29.
    EXPECT_EQ(request.block_metadata(0).crc(), checksum(base + 11, 5, 0));
    EXPECT_EQ(request.block_metadata(1).crc(), checksum(base + 16, 8, 0));
    EXPECT_EQ(request.block_metadata(2).crc(), checksum(base + 24, 5, 0));
  }
}

// ---------------------------------------------------------------------------------------------
// Deallocation

TEST(BuildDeallocationTest, WholeBlocksWithinRangeAndObject) {
  struct Case {
    const char* name;
    int64_t begin;
    int64_t length;
    int64_t object_size;
    std::vector<int32_t> blocks;
  };
  // A block is listed only if it lies entirely inside both the range and the object. 5 + 30 ends
  // at 35, so blocks 1 to 3 (8 to 32) fit and block 4, ending at 40, doesn't. With an object of 30
  // bytes block 3 drops out too, since it would end at 32.
  const Case cases[] = {
      {"no whole block in the range", 3, 10, 64, {}},
      {"aligned range", 8, 24, 64, {1, 2, 3}},
      {"unaligned ends cut to whole blocks", 5, 30, 64, {1, 2, 3}},
      {"clipped to the object size", 8, 100, 30, {1, 2}},
      {"range beyond the object", 40, 8, 30, {}},
      {"first block", 0, 8, 8, {0}},
  };
  const uint32_t zero_crc = BlockChecksum(kCrc32, nullptr, 0, kBlock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osd::WriteRequest request;
    // The return value is the number of blocks listed, so 0 tells the caller that there is no
    // request to send.
    EXPECT_EQ(BuildDeallocation(c.begin, c.length, c.object_size, kBlock, zero_crc, &request),
              static_cast<int32_t>(c.blocks.size()));
    if (c.blocks.empty()) {
      // A size of 0 proves that not even the deallocate flag was set.
      EXPECT_EQ(request.ByteSizeLong(), 0u);  // nothing to send
      continue;
    }
    EXPECT_TRUE(request.deallocate_blocks());
    ASSERT_EQ(request.block_metadata_size(), static_cast<int>(c.blocks.size()));
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const osd::BlockMetadata& entry = request.block_metadata(static_cast<int>(i));
      EXPECT_EQ(entry.block_number(), c.blocks[i]);
      EXPECT_TRUE(entry.deallocated());
      EXPECT_EQ(entry.crc(), Signed(zero_crc));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Read answers

struct Taken {
  int32_t block_number;
  // A copy, because several tests pass a temporary string to Walk, and its bytes are gone when the
  // call's statement ends.
  std::string bytes;
  bool zeros;
};

class WalkReadBlocksTest : public ::testing::Test {
 protected:
  // The entry stays owned by response_, so the returned pointer is good only until response_ is
  // cleared. The order of the calls is the order of the entries, and with it the order of the
  // slots in the data.
  osd::BlockMetadata* Add(int32_t block_number) {
    osd::BlockMetadata* entry = response_.add_block_metadata();
    entry->set_block_number(block_number);
    return entry;
  }

  // Runs the walk over the entries added so far; taken_ then holds the blocks of this walk only.
  // Zeros in the layout are replaced by the test block size and a limit of 1 MiB, so a test can't
  // ask for a limit of 0 here. The layout is a copy, and the caller's stays as it was.
  ReadBlocksResult Walk(const std::string& data, ReadBlockLayout layout) {
    taken_.clear();
    if (layout.block_size == 0) layout.block_size = kBlock;
    if (layout.bytes_to_read == 0) layout.bytes_to_read = 1 << 20;
    return WalkReadBlocks(response_.block_metadata(), data.data(), data.size(), layout,
                          [this](const ReadBlock& block) {
                            // std::string doesn't accept a null pointer, so a block without data
                            // is recorded as an empty string.
                            taken_.push_back({block.block_number,
                                              std::string(block.data == nullptr ? "" : block.data,
                                                          block.size),
                                              block.zeros});
                            return static_cast<int64_t>(block.size);
                          });
  }

  osd::ReadResponse response_;
  std::vector<Taken> taken_;
};

TEST_F(WalkReadBlocksTest, DataEndingInsideTheThirdOfFiveBlocks) {
  const std::string data = std::string(8, 'a') + std::string(8, 'b') + "ccc";
  const uint32_t zero_crc = BlockChecksum(kCrc32c, nullptr, 0, kBlock);
  Add(0)->set_crc(Signed(BlockChecksum(kCrc32c, data.data(), 8, 0)));
  Add(1)->set_crc(Signed(BlockChecksum(kCrc32c, data.data() + 8, 8, 0)));
  Add(2)->set_crc(Signed(BlockChecksum(kCrc32c, "ccc", 3, 5)));  // padded to the block size
  // Blocks 3 and 4 start at 24 and 32, past the 19 bytes received. Zero bytes plus 8 of padding
  // give the checksum of an all-zero block.
  Add(3)->set_crc(Signed(zero_crc));
  Add(4)->set_crc(Signed(zero_crc));

  ReadBlockLayout layout;
  layout.verify_crc_method = kCrc32c;
  const ReadBlocksResult result = Walk(data, layout);
  EXPECT_EQ(result.checksum_mismatch, "");
  EXPECT_EQ(result.bytes_read, 19);
  // Blocks past the end of the data are still delivered, with no bytes, while bytes_read stays at
  // 8 + 8 + 3 = 19.
  ASSERT_EQ(taken_.size(), 5u);
  EXPECT_EQ(taken_[0].bytes, std::string(8, 'a'));
  EXPECT_EQ(taken_[1].bytes, std::string(8, 'b'));
  EXPECT_EQ(taken_[2].bytes, "ccc");
  EXPECT_EQ(taken_[3].bytes, "");
  EXPECT_EQ(taken_[4].bytes, "");
}

TEST_F(WalkReadBlocksTest, WantedBlockTakesItsOwnSlotAndEndsTheWalk) {
  Add(4);
  Add(5);
  Add(3);  // out of order, but the walk has ended before it
  const std::vector<int32_t> wanted = {5};
  ReadBlockLayout layout;
  layout.wanted_blocks = &wanted;
  // A block's slot follows from its position among the entries, not from its number or from what
  // is wanted: block 5 is the second entry and takes bytes 8 to 15, even though block 4 is
  // skipped.
  const ReadBlocksResult result = Walk(std::string(8, '4') + std::string(8, '5'), layout);
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].block_number, 5);
  EXPECT_EQ(taken_[0].bytes, std::string(8, '5'));
  // Only the wanted block counts, not the 16 bytes received.
  EXPECT_EQ(result.bytes_read, 8);
}

TEST_F(WalkReadBlocksTest, PaddingIsNeverCheckedDeallocatedIs) {
  const uint32_t zero_crc = BlockChecksum(kCrc32, nullptr, 0, kBlock);
  osd::BlockMetadata* padding = Add(0);
  padding->set_padding_block(true);
  padding->set_crc(12345);  // wrong, and ignored
  osd::BlockMetadata* deallocated = Add(1);
  deallocated->set_deallocated(true);
  deallocated->set_crc(Signed(zero_crc));

  ReadBlockLayout layout;
  layout.verify_crc_method = kCrc32;
  // Slot 0 does hold bytes, yet the padding block must be reported as zeros.
  ReadBlocksResult result = Walk(std::string(8, 'x'), layout);  // slot 1 is empty
  EXPECT_EQ(result.checksum_mismatch, "");
  ASSERT_EQ(taken_.size(), 2u);
  EXPECT_TRUE(taken_[0].zeros);
  EXPECT_TRUE(taken_[1].zeros);

  deallocated->set_crc(Signed(zero_crc) + 1);
  result = Walk(std::string(8, 'x'), layout);
  EXPECT_NE(result.checksum_mismatch, "");
  // A mismatch stops the walk before the bad block is handed over, but blocks ahead of it have
  // already reached the callback. A caller must therefore look at checksum_mismatch before it
  // relies on what it took.
  EXPECT_EQ(taken_.size(), 1u);  // the padding block only
}

TEST_F(WalkReadBlocksTest, MismatchTextAndMethodsDoNotMix) {
  const std::string data = "abcdefgh";
  const uint32_t crc32 = BlockChecksum(kCrc32, data.data(), 8, 0);
  const uint32_t crc32c = BlockChecksum(kCrc32c, data.data(), 8, 0);
  ASSERT_NE(crc32, crc32c);
  osd::BlockMetadata* entry = Add(1);
  entry->set_crc(Signed(crc32));

  ReadBlockLayout layout;
  layout.verify_crc_method = kCrc32;
  EXPECT_EQ(Walk(data, layout).checksum_mismatch, "");

  layout.verify_crc_method = kCrc32c;
  const ReadBlocksResult result = Walk(data, layout);
  EXPECT_TRUE(taken_.empty());
  // Both checksums appear as signed numbers, the way the entry stores them, and the text ends with
  // the entry's own fields. Setting another field on the entry may change this text.
  EXPECT_EQ(result.checksum_mismatch,
            "CRC mismatch of read data, block 1 block length 8 expected (int32) " +
                std::to_string(Signed(crc32)) + " actual (int32) " +
                std::to_string(Signed(crc32c)) + " crc: " + std::to_string(Signed(crc32)) +
                " block_number: 1");

  // Now the other way round, so neither method accepts a checksum made by the other.
  entry->set_crc(Signed(crc32c));
  layout.verify_crc_method = kCrc32;
  EXPECT_NE(Walk(data, layout).checksum_mismatch, "");
}

TEST_F(WalkReadBlocksTest, BlockLengthOfTheLastBlockCounts) {
  Add(0)->set_block_length(8);
  Add(1)->set_block_length(5);
  ReadBlockLayout layout;
  layout.block_length_format = true;
  // In this format the entries decide the count: 13, although 16 bytes arrived in the first walk
  // and only 8 in the second.
  EXPECT_EQ(Walk(std::string(16, 'z'), layout).bytes_read, 8 + 5);
  EXPECT_EQ(Walk(std::string(8, 'z'), layout).bytes_read, 8 + 5);  // whatever its slot holds

  // The nearest values outside the valid range of 0 to 8. Either one must raise an I/O error
  // instead of being clamped.
  for (const int32_t broken : {-1, kBlock + 1}) {
    response_.mutable_block_metadata(1)->set_block_length(broken);
    try {
      Walk(std::string(16, 'z'), layout);
      ADD_FAILURE() << broken;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
  }
  // In the block-length format a missing length is an error too, and isn't read as 0 or as a full
  // block.
  response_.mutable_block_metadata(1)->clear_block_length();
  EXPECT_THROW(Walk(std::string(16, 'z'), layout), PosixErrorException);
}

TEST_F(WalkReadBlocksTest, RefusedBlocksAreNeitherVerifiedNorTaken) {
  Add(0)->set_crc(1);  // wrong, but refused
  Add(1)->set_crc(Signed(BlockChecksum(kCrc32, "bbbbbbbb", 8, 0)));
  ReadBlockLayout layout;
  layout.verify_crc_method = kCrc32;
  std::vector<int32_t> asked;
  // The filter runs ahead of the checksum test; otherwise the wrong checksum of block 0 would end
  // the walk here.
  layout.accept = [&](const ReadBlock& block) {
    asked.push_back(block.block_number);
    return block.block_number != 0;
  };
  const ReadBlocksResult result = Walk("aaaaaaaabbbbbbbb", layout);
  EXPECT_EQ(result.checksum_mismatch, "");
  EXPECT_EQ(asked, (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(taken_.size(), 1u);
  // A refused block still uses up its slot, so block 1 gets the second 8 bytes and not the first.
  EXPECT_EQ(taken_[0].bytes, "bbbbbbbb");
  EXPECT_EQ(result.bytes_read, 8);
}

TEST_F(WalkReadBlocksTest, EmptyListDeliversNothing) {
  // The string must be empty as well, so that there are no bytes without an entry.
  const ReadBlocksResult result = Walk("", ReadBlockLayout());
  EXPECT_EQ(result.bytes_read, 0);
  EXPECT_TRUE(taken_.empty());
}

TEST_F(WalkReadBlocksTest, BrokenAnswersAreRefused) {
  Add(2);
  // Block numbers have to rise strictly, so a repeated number is refused just like a falling one.
  Add(2);
  try {
    Walk(std::string(16, 'q'), ReadBlockLayout());
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    // rfind with position 0 is a prefix test, which leaves the rest of the message free to change.
    EXPECT_EQ(std::string(e.what()).rfind("Unexpected out-of-order block 2", 0), 0u) << e.what();
  }

  // The duplicate entries would otherwise raise their own error again in the next walk.
  response_.Clear();
  Add(0);
  ReadBlockLayout layout;
  // One byte over the limit is enough: 9 received against 8 asked for.
  layout.bytes_to_read = 8;
  try {
    Walk(std::string(9, 'q'), layout);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_EQ(std::string(e.what()).rfind("Received too much data: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace norvane
