// The per-block kind of cached object against the in-process storage double: which blocks a read
// or write loads, zero fill, truncation, and encrypted objects of both kinds.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/settings/cache_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/cache/cached_object_fixture.h"

namespace norvane::testing {
namespace {

// Drives cached objects, mostly the per-block kind, through writes, reads, raw access and
// truncation against a scripted storage double. A test usually stores file data, acts on a fresh
// object and then checks three things: the requests recorded by Reads(), the block bytes, and the
// present, dirty or padding marks. Metrics outlive a single object, so a test takes a counter's
// value first and compares the difference. The encrypted tests also run the whole-object kind,
// since both must keep cipher text and mark padding.
std::string NoBytes(int64_t n) {
  return std::string(static_cast<size_t>(n), '\0');
}

// The plain bytes of a block as the object holds them (deciphered for encrypted files).
std::string BlockBytes(TestBlockedObject& object, int32_t block) {
  const BufferView view = object.GetBlockData(block);
  std::string out(static_cast<size_t>(view.size()), '\0');
  view.CopyOut(Range(0, view.size()), out.data());
  return out;
}

TEST_F(CachedObjectTest, PartialWriteIntoValidBlockLoadsItFirst) {
  const std::string stored = Pattern(kObjBlock, 'a');
  Store(stored);
  auto object = BlockedObject();
  {
    // PrepareForWrite is called directly, under the object's mutex, to see the list it returns.
    // The write covers bytes 10 to 109 of 4096 valid ones, so bytes 0 to 9 and 110 to 4095 must
    // come from storage and block 0 is listed.
    MutexLock lock(&object->mutex_);
    EXPECT_EQ(object->PrepareForWrite(10, 100, kObjBlock, false), std::vector<int32_t>{0});
    // Takes back the trial preparation, so that the Write below finds block 0 absent and has to
    // load it itself.
    object->Reset({0});
  }
  const int64_t rmw = clientStorageReadModifyWrite.Get();
  const std::string data = Pattern(100, 'w');
  object->Write(Range(10, 100), data.data(), false);
  EXPECT_EQ(clientStorageReadModifyWrite.Get(), rmw + 1);
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].offset_in_object(), 0);
  EXPECT_EQ(Reads()[0].bytes_to_read(), kObjBlock);
  std::string expected = stored;
  expected.replace(10, 100, data);
  EXPECT_EQ(BlockBytes(*object, 0), expected);
  EXPECT_TRUE(object->dirty_blocks().IsBlockMarked(0));
  EXPECT_TRUE(size_.Balanced());
  Release(object);
}

TEST_F(CachedObjectTest, WritesCoveringEveryValidByteOrBeyondTheDataNeverLoad) {
  Store(Pattern(50, 'v'));
  auto object = BlockedObject();
  const std::string data = Pattern(100, 'x');
  // Block 0 holds 50 valid bytes: the write covers them all; the rest of the block is zero.
  object->Write(Range(0, 100), data.data(), false);
  // Block 3 lies beyond the data.
  object->Write(Range(3 * kObjBlock + 7, 100), data.data(), false);
  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(BlockBytes(*object, 0), data + NoBytes(kObjBlock - 100));
  // The write begins 7 bytes into block 3, so 7 zeros precede the data and 4096 - 107 = 3989
  // follow it.
  EXPECT_EQ(BlockBytes(*object, 3), NoBytes(7) + data + NoBytes(kObjBlock - 107));
  // Blocks are held separately: filling block 3 does not create the blocks between it and block 0.
  EXPECT_FALSE(object->IsBlockPresent(1));
  Release(object);
}

TEST_F(CachedObjectTest, DeallocatingWholeValidBlockWithoutBufferStoresNothing) {
  Store(Pattern(3 * kObjBlock, 'd'));
  auto object = BlockedObject();
  const int64_t dirty_objects = clientCacheCurrentDirtyObjects.Get();
  const std::string unused(kObjBlock, 'u');
  // The last argument makes this a deallocation. The range is exactly block 1, bytes 4096 to 8191,
  // so no neighbouring bytes have to be kept, and the 'u' bytes must not end up in the object.
  object->Write(Range(kObjBlock, kObjBlock), unused.data(), true);
  EXPECT_FALSE(object->IsBlockPresent(1));
  EXPECT_FALSE(object->dirty_blocks().IsAnyBlockMarked());
  EXPECT_EQ(clientCacheCurrentDirtyObjects.Get(), dirty_objects);
  EXPECT_TRUE(Reads().empty());
  Release(object);
}

TEST_F(CachedObjectTest, PartlyChargedRangesChargeOnlyTheirNewBlocks) {
  // Built by hand so that nothing is charged before the first AllocateMemoryForRange below.
  auto object = std::make_unique<TestBlockedObject>(Args());
  object->AddReference();
  // Charges are made in whole blocks: 100 bytes at offset 8192 touch only block 2 and cost 4096.
  EXPECT_EQ(object->AllocateMemoryForRange(2 * kObjBlock, 100), kObjBlock);
  // The charged blocks do not begin at 0: no prefix yet.
  EXPECT_EQ(object->allocated_memory(), 0);
  // The range spans blocks 0 to 2, but block 2 is already paid for, so only 8192 bytes are new.
  // The charged blocks now run from 0 without a hole, and allocated_memory() reports all 12288.
  EXPECT_EQ(object->AllocateMemoryForRange(0, 3 * kObjBlock), 2 * kObjBlock);
  EXPECT_EQ(object->allocated_memory(), 3 * kObjBlock);
  EXPECT_EQ(object->AllocateMemoryForRange(kObjBlock, kObjBlock), 0);
  EXPECT_EQ(allocator_.charged(), 3 * kObjBlock);
  Release(object);
}

TEST_F(CachedObjectTest, ABlockMadePresentByAskingForItsDataReadsAsZeros) {
  // A pool buffer that held other data before.
  {
    BufferView used = BufferView::Allocate(GetBufferPool(), kObjBlock);
    // If the pool hands this buffer out again for block 4, a forgotten zero fill shows up as 0xee
    // bytes.
    used.FillRange(Range(0, kObjBlock), 0xee);
  }
  auto object = BlockedObject();
  object->GetBlockData(4);
  EXPECT_TRUE(object->IsBlockPresent(4));
  // Puts block 4 inside the file. A read past the end of file gives zeros anyway and would prove
  // nothing about the block's buffer.
  size_.set_size(kObjSize);
  EXPECT_EQ(ReadThrough(object.get(), Range(4 * kObjBlock, kObjBlock)), NoBytes(kObjBlock));
  EXPECT_TRUE(Reads().empty());
  Release(object);
}

class EcBlockedObjectTest : public CachedObjectTest {
 protected:
  EcBlockedObjectTest() : CachedObjectTest(ObjectSetup{.is_ec_file = true}) {}
};

TEST_F(EcBlockedObjectTest, PartialWriteZeroesInsteadOfLoadingAndFirstDirtyMarkCountsOnce) {
  Store(Pattern(kObjBlock, 'e'));
  auto object = BlockedObject();
  const int64_t rmw = clientStorageReadModifyWrite.Get();
  const int64_t dirty_objects = clientCacheCurrentDirtyObjects.Get();
  {
    MutexLock lock(&object->mutex_);
    // The same call on a file that is not EC returns block 0; here nothing is to be loaded,
    // although the block has stored data.
    EXPECT_TRUE(object->PrepareForWrite(10, 100, kObjBlock, false).empty());
  }
  const std::string data = Pattern(100, 'w');
  object->Write(Range(10, 100), data.data(), false);
  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(clientStorageReadModifyWrite.Get(), rmw);
  // The stored 'e' bytes are gone: 10 zeros, the 100 written bytes, then 4096 - 110 = 3986 zeros.
  EXPECT_EQ(BlockBytes(*object, 0), NoBytes(10) + data + NoBytes(kObjBlock - 110));
  EXPECT_EQ(clientCacheCurrentDirtyObjects.Get(), dirty_objects + 1);

  // Raw writes and parity blocks of the same object do not count it again.
  const std::string raw = Pattern(kObjBlock, 'r');
  // The last argument marks the block as padding, as the next check shows.
  object->WriteRaw(1, raw.data(), kObjBlock, false, true);
  EXPECT_TRUE(object->padding_blocks().IsBlockMarked(1));
  // The caller fills the returned buffer itself; asking for the parity block is what marks it
  // dirty.
  std::memset(object->PrepareParityBlock(2), 0, kObjBlock);
  EXPECT_EQ(clientCacheCurrentDirtyObjects.Get(), dirty_objects + 1);
  EXPECT_TRUE(object->dirty_blocks().IsRangeMarked(Range(0, 3 * kObjBlock)));
  EXPECT_EQ(BlockBytes(*object, 1), raw);
  // Raw reads see the stored bytes and the padding mark, which a normal write clears.
  int64_t read_bytes = 0;
  bool is_padding = false;
  EXPECT_EQ(Bytes(object->ReadRaw(Range(kObjBlock, kObjBlock), &read_bytes, &is_padding)), raw);
  EXPECT_EQ(read_bytes, kObjBlock);
  EXPECT_TRUE(is_padding);
  // Ten bytes are enough: a normal write to any part of the block ends its being padding.
  object->Write(Range(kObjBlock, 10), data.data(), false);
  object->ReadRaw(Range(kObjBlock, kObjBlock), &read_bytes, &is_padding);
  EXPECT_FALSE(is_padding);
  Release(object);
  // The object was released while still dirty, so the test takes its count off the gauge again,
  // which later tests in the same process share.
  clientCacheCurrentDirtyObjects.DecrementBy(1);
}

TEST_F(CachedObjectTest, MissingBlocksLoadAsOneSpanAndOnlyTheListedOnesAreTaken) {
  const std::string stored = Pattern(4 * kObjBlock, 's');  // blocks 0 to 3
  Store(stored);
  auto object = BlockedObject();
  const std::string kept = Pattern(2 * kObjBlock, 'k');
  // Makes blocks 3 and 4 present without marking them dirty. Storage also has bytes for block 3,
  // so the reply could overwrite the 'k' bytes if the load took more than the missing blocks.
  object->WriteVolatile(Range(3 * kObjBlock, 2 * kObjBlock), kept.data());
  size_.set_size(6 * kObjBlock);
  const int64_t block_reads = clientStorageReadFromOsdBlocks.Get();
  // Blocks 2 and 5 are missing with present ones between them. One request runs from the first
  // missing block to the last, 16384 bytes from offset 8192.
  const std::string read = ReadThrough(object.get(), Range(2 * kObjBlock, 4 * kObjBlock));
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].offset_in_object(), 2 * kObjBlock);
  EXPECT_EQ(Reads()[0].bytes_to_read(), 4 * kObjBlock);
  // The metric counts the request, not the four blocks it spans.
  EXPECT_EQ(clientStorageReadFromOsdBlocks.Get(), block_reads + 1);
  // Blocks 3 and 4 keep what they held; block 5 lies past the reply's end and reads as zeros.
  EXPECT_EQ(read, stored.substr(2 * kObjBlock, kObjBlock) + kept + NoBytes(kObjBlock));
  // Everything is present now: no further request.
  ReadThrough(object.get(), Range(2 * kObjBlock, 4 * kObjBlock));
  EXPECT_EQ(Reads().size(), 1u);
  Release(object);
}

TEST_F(CachedObjectTest, AFailedReadModifyWriteLeavesNoBlockItPrepared) {
  Store(Pattern(2 * kObjBlock, 'f'));
  auto object = BlockedObject();
  // The fault applies to one read only, so the read at the end of the test reaches the stored
  // data.
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer,
                    Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), 1});
  // Block 0 needs its old bytes; block 1 is overwritten whole.
  const std::string data = Pattern(2 * kObjBlock - 10, 'w');
  EXPECT_THROW(object->Write(Range(10, 2 * kObjBlock - 10), data.data(), false),
               PosixErrorException);
  EXPECT_FALSE(object->IsBlockPresent(0));
  // Block 1 needed no load, but the exception came before any new bytes were copied in. Left
  // present, it would serve contents that are neither stored nor written.
  EXPECT_FALSE(object->IsBlockPresent(1));
  EXPECT_FALSE(object->dirty_blocks().IsAnyBlockMarked());
  EXPECT_TRUE(size_.Balanced());
  // A read gets the stored bytes.
  EXPECT_EQ(ReadThrough(object.get(), Range(kObjBlock, kObjBlock)),
            Pattern(2 * kObjBlock, 'f').substr(kObjBlock));
  Release(object);
}

TEST_F(CachedObjectTest, TruncateOfBlocks) {
  const std::string data = Pattern(3 * kObjBlock, 't');
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
    // Expected block contents after the truncate, "" for an erased block.
    std::vector<std::string> blocks;
  };
  // All three blocks hold data whatever `from` says, so the table shows which bytes Truncate
  // touches. Shrinking to 5000 keeps 5000 - 4096 = 904 bytes of block 1 and erases block 2, which
  // starts at 8192. Growing from 100 into another block zeroes the rest of block 0 only; growing
  // within block 0 changes nothing.
  const Case cases[] = {
      {"shrink 10000 to 5000",
       10000,
       5000,
       {data.substr(0, kObjBlock), data.substr(kObjBlock, 904) + NoBytes(kObjBlock - 904), ""}},
      {"grow 100 to 5000",
       100,
       5000,
       {data.substr(0, 100) + NoBytes(kObjBlock - 100), data.substr(kObjBlock, kObjBlock),
        data.substr(2 * kObjBlock, kObjBlock)}},
      {"grow 100 to 200",
       100,
       200,
       {data.substr(0, kObjBlock), data.substr(kObjBlock, kObjBlock),
        data.substr(2 * kObjBlock, kObjBlock)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = BlockedObject();
    object->Write(Range(0, 3 * kObjBlock), data.data(), false);
    object->Truncate(c.from, c.to);
    for (int32_t block = 0; block < 3; ++block) {
      if (c.blocks[block].empty()) {
        // Presence is tested without BlockBytes, because asking for a block's data would make it
        // present.
        EXPECT_FALSE(object->IsBlockPresent(block)) << block;
      } else {
        EXPECT_EQ(BlockBytes(*object, block), c.blocks[block]) << block;
      }
    }
    Release(object);
  }
}

TEST_F(CachedObjectTest, CrcFailuresForgetTheListedBlocks) {
  Store(Pattern(3 * kObjBlock, 'c'));
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kCorruptCrc, {}, 1});
  auto object = BlockedObject();
  // One corrupted answer: the retry verifies and succeeds.
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjBlock)), Pattern(kObjBlock, 'c'));
  ASSERT_EQ(Reads().size(), 2u);
  EXPECT_TRUE(Reads()[1].verify_crc());

  // Takes the answer storage would give for blocks 1 and 2 and changes just the checksums, leaving
  // the data intact.
  Response bad = ReadAnswer(0, kObjBlock, 2 * kObjBlock);
  osd::StorageServiceResponse message;
  ASSERT_TRUE(message.ParseFromString(bad.final_part.message));
  for (osd::BlockMetadata& block : *message.mutable_read_response()->mutable_block_metadata()) {
    block.set_crc(block.crc() + 1);
  }
  // Three bad answers use up the first read and both verifying retries, so the error reaches the
  // reader.
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer,
                    Response::Success(message, bad.final_part.data), 3});
  EXPECT_THROW(ReadThrough(object.get(), Range(kObjBlock, 2 * kObjBlock)), ErrorResponseException);
  // Block 0 was loaded earlier and is not part of the failed request, so it stays.
  EXPECT_TRUE(object->IsBlockPresent(0));
  EXPECT_FALSE(object->IsBlockPresent(1));
  EXPECT_FALSE(object->IsBlockPresent(2));
  Release(object);
}

class EncryptedObjectTest : public CachedObjectTest {
 protected:
  EncryptedObjectTest()
      : CachedObjectTest(
            ObjectSetup{.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, .encrypted = true}) {}
};

TEST_F(EncryptedObjectTest, BuffersHoldCipherTextAndReadBackPlainText) {
  // One whole block plus 300 bytes, so that a full and a partly filled block are both enciphered.
  const std::string plain = Pattern(kObjBlock + 300, 'p');
  auto blocked = BlockedObject();
  blocked->Write(Range(0, plain.size()), plain.data(), false);
  EXPECT_EQ(ReadThrough(blocked.get(), Range(0, plain.size())), plain);
  // data() gives the buffer as held, whereas GetBlockData would decipher it.
  const BufferView stored = blocked->data().at(0);
  EXPECT_NE(std::string(stored.data(), 300), plain.substr(0, 300));
  Release(blocked);

  auto full = FullObject();
  full->Write(Range(kObjBlock, plain.size()), plain.data(), false);
  EXPECT_EQ(ReadThrough(full.get(), Range(kObjBlock, plain.size())), plain);
  EXPECT_NE(std::string(full->data().data() + kObjBlock, 300), plain.substr(0, 300));
  Release(full);
}

TEST_F(EncryptedObjectTest, LoadsMarkPaddingAndZeroBeyondBlockLengths) {
  // Entries for blocks 0 to 2 only, the last with 100 valid bytes.
  Store(std::string(2 * kObjBlock + 100, 'z'));
  auto full = FullObject();
  // A whole-object load fetches everything even for a read of block 0, so the marks of all blocks
  // can be checked afterwards.
  ReadThrough(full.get(), Range(0, kObjBlock));
  EXPECT_FALSE(full->padding_blocks().IsAnyBlockMarkedInRange(Range(0, 3 * kObjBlock)));
  EXPECT_TRUE(full->padding_blocks().IsRangeMarked(Range(3 * kObjBlock, kObjSize - 3 * kObjBlock)));
  // Filled with 'x' so that the zeros found below must come from the object's buffer.
  std::string tail(kObjBlock - 100, 'x');
  full->data().CopyOut(Range(2 * kObjBlock + 100, kObjBlock - 100), tail.data());
  EXPECT_EQ(tail, NoBytes(kObjBlock - 100));
  Release(full);

  // A blocked object: block 5 lies past the reply and becomes padding.
  auto blocked = BlockedObject();
  // Extends the file to 24576 bytes, so that blocks 3 to 5 are read although storage has no
  // entries for them.
  size_.set_size(6 * kObjBlock);
  ReadThrough(blocked.get(), Range(2 * kObjBlock, 4 * kObjBlock));
  EXPECT_FALSE(blocked->padding_blocks().IsBlockMarked(2));
  EXPECT_TRUE(blocked->padding_blocks().IsBlockMarked(3));
  EXPECT_TRUE(blocked->padding_blocks().IsBlockMarked(5));
  EXPECT_EQ(BlockBytes(*blocked, 5), NoBytes(kObjBlock));
  Release(blocked);
}

TEST_F(EncryptedObjectTest, RepliesThatAreNotWholeBlocksFailWithEio) {
  osd::StorageServiceResponse message;
  osd::BlockMetadata* entry = message.mutable_read_response()->add_block_metadata();
  entry->set_block_number(0);
  // An encrypted block has to arrive whole; this entry and its data have only 100 bytes.
  entry->set_block_length(100);
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer,
                    Response::Success(message, std::string(100, 'q')), 1});
  size_.set_size(100);
  auto full = FullObject();
  try {
    ReadThrough(full.get(), Range(0, 100));
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  EXPECT_FALSE(full->present_blocks().IsAnyBlockMarked());
  Release(full);
}

TEST_F(EncryptedObjectTest, TruncateMarksTheCutOffBlocksAsPadding) {
  auto full = FullObject();
  const std::string data = Pattern(kObjSize, 'q');
  full->Write(Range(0, kObjSize), data.data(), false);
  full->Truncate(kObjSize, 4096);
  EXPECT_FALSE(full->padding_blocks().IsBlockMarked(0));
  // Blocks 1 to 15, 61440 bytes, become padding. An unencrypted object gets no padding marks from
  // the same truncate.
  EXPECT_TRUE(full->padding_blocks().IsRangeMarked(Range(4096, kObjSize - 4096)));
  Release(full);
}

}  // namespace
}  // namespace norvane::testing
