/*
 * Describes object data block by block for write requests and checks the same kind of description
 * on reads. BuildWriteBlockList and BuildDeallocation append block entries to a request, the
 * former also returning the byte ranges to send. WalkReadBlocks goes the other way: it pairs
 * received entries with slots of the data buffer, verifies them and passes the blocks to the
 * caller's function. Malformed replies throw EIO, whereas a checksum mismatch is returned in the
 * result.
 */
#include "client/io/block_data.h"

#include <algorithm>
#include <cerrno>

#include "client/base/checksum.h"
#include "client/base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/log/logging.h"

namespace norvane {

using pbrpc::OnDiskFormat_CrcMethod;

// zero_padding is the number of zero bytes counted as following the data, so a short block gets
// the checksum of a full, zero-filled one: 1000 bytes in a block of 4096 are passed with 3096. A
// method not handled here throws.
uint32_t BlockChecksum(OnDiskFormat_CrcMethod method, const void* data, size_t length,
                       int64_t zero_padding) {
  switch (method) {
    case pbrpc::OnDiskFormat_CrcMethod_CRC_32C:
      return Crc32ZeroPadded(data, length, zero_padding);
    case pbrpc::OnDiskFormat_CrcMethod_CRC_32_ISCSI:
      return Crc32cZeroPadded(data, length, zero_padding);
    default:
      throw NorvaneException("Unsupported CRC method " + pbrpc::OnDiskFormat_CrcMethod_Name(method));
  }
}

WriteBlockList BuildWriteBlockList(const WriteBlockLayout& layout, const WriteBlockSource& source,
                                   osd::WriteRequest* request) {
  CHECK(layout.block_size > 0) << layout.block_size;
  CHECK(layout.unaligned_source || layout.first_block_offset == 0) << layout.first_block_offset;
  const int64_t block_size = layout.block_size;
  const int64_t write_begin = layout.first_block * block_size + layout.first_block_offset;

  WriteBlockList list;
  // Offsets go into the entries only if the write starts or ends off a block boundary and the
  // format stores no block lengths. With blocks of 4096, a write from 4096 to 10000 counts as
  // unaligned because of its end.
  list.unaligned = layout.unaligned_source && !layout.block_length_format &&
                   (write_begin % block_size != 0 || layout.data_end % block_size != 0);

  for (int64_t block = layout.first_block; block * block_size < layout.data_end; ++block) {
    const int32_t block_number = static_cast<int32_t>(block);
    // A skipped block gets neither an entry nor a range, so the next block present starts a new
    // range.
    if (source.has_data && !source.has_data(block_number)) continue;
    const int64_t block_begin = block * block_size;
    const int64_t start = block == layout.first_block ? layout.first_block_offset : 0;
    // With blocks of 4096, first block 1, offset 100 and data end 9000, block 1 has start 100 and
    // length 3996, and block 2 has start 0 and length 808.
    const int64_t length = std::min(layout.data_end - block_begin, block_size) - start;

    osd::BlockMetadata* entry = request->add_block_metadata();
    entry->set_block_number(block_number);
    if (layout.block_length_format) entry->set_block_length(static_cast<int32_t>(length));
    if (list.unaligned) entry->set_block_offset(static_cast<int32_t>(start));
    if (layout.crc_method.has_value()) {
      const char* bytes = source.bytes(block_number);
      uint32_t crc;
      // For a last block with 808 of 4096 bytes, the block-length format hashes all 4096, so the
      // source must provide a full block. An unaligned write hashes just the 808, and the
      // remaining case hashes 808 followed by 3288 counted zeros.
      if (layout.block_length_format) {
        crc = BlockChecksum(*layout.crc_method, bytes, block_size, 0);
      } else if (list.unaligned) {
        crc = BlockChecksum(*layout.crc_method, bytes, length, 0);
      } else {
        crc = BlockChecksum(*layout.crc_method, bytes, length, block_size - length);
      }
      entry->set_crc(static_cast<int32_t>(crc));
    }

    const ObjectByteRange range = layout.block_length_format
                                      ? ObjectByteRange{block_begin, block_size}
                                      : ObjectByteRange{block_begin + start, length};
    // Ranges that touch are merged: offset 4196 with length 3996 followed by offset 8192 with
    // length 808 becomes one range of length 4804.
    if (!list.data.empty() &&
        list.data.back().offset + list.data.back().length == range.offset) {
      list.data.back().length += range.length;
    } else {
      list.data.push_back(range);
    }
    if (start + length < block_size) break;  // the block that holds the end of the data
  }
  return list;
}

// Marks the blocks lying wholly inside the range and returns their number. With 0 the request is
// left unchanged, and partly covered blocks at either end are not reported.
int32_t BuildDeallocation(int64_t begin, int64_t length, int64_t object_size, int32_t block_size,
                          uint32_t zero_block_crc, osd::WriteRequest* request) {
  CHECK(block_size > 0) << block_size;
  const int64_t end = std::min(begin + length, object_size);
  // Rounds the start up and the end down. With blocks of 4096, begin 1000 and length 10000 in a
  // larger object, first is 1 and last_end is 2, so just block 1 is deallocated.
  const int64_t first = (begin + block_size - 1) / block_size;  // first whole block
  const int64_t last_end = end / block_size;                     // one past the last whole block
  if (begin < 0 || first >= last_end) return 0;
  request->set_deallocate_blocks(true);
  for (int64_t block = first; block < last_end; ++block) {
    osd::BlockMetadata* entry = request->add_block_metadata();
    entry->set_block_number(static_cast<int32_t>(block));
    entry->set_deallocated(true);
    entry->set_crc(static_cast<int32_t>(zero_block_crc));
  }
  return static_cast<int32_t>(last_end - first);
}

namespace {

// A null list and an empty one both mean that no filter applies.
bool WantsAll(const std::vector<int32_t>* wanted) { return wanted == nullptr || wanted->empty(); }

bool IsWanted(const std::vector<int32_t>* wanted, int32_t block_number) {
  // The binary search needs the wanted list in ascending order.
  return WantsAll(wanted) || std::binary_search(wanted->begin(), wanted->end(), block_number);
}

std::string ChecksumMismatchText(const osd::BlockMetadata& entry, int32_t block_size,
                                 uint32_t actual) {
  // The short text form, which the single-line printer ends with a blank.
  std::string text = rpc::MessageToStringWithoutSecrets(entry, /*single_line=*/true);
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return "CRC mismatch of read data, block " + std::to_string(entry.block_number()) +
         " block length " + std::to_string(block_size) + " expected (int32) " +
         std::to_string(entry.crc()) + " actual (int32) " +
         std::to_string(static_cast<int32_t>(actual)) + " " + text;
}

// The last block of a block-length format says how many of its bytes are valid.
void CheckLastBlockLength(const osd::BlockMetadata& entry, int32_t block_size) {
  if (!entry.has_block_length()) {
    throw PosixErrorException(
        "Missing block length of last block " + std::to_string(entry.block_number()), EIO);
  }
  // Both 0 and the full block size are allowed. WalkReadBlocks adds this length to its byte count
  // as it stands, so a value out of range has to stop here.
  if (entry.block_length() < 0 || entry.block_length() > block_size) {
    throw PosixErrorException("Block length " + std::to_string(entry.block_length()) +
                                  " of last block " + std::to_string(entry.block_number()) +
                                  " is outside the block size " + std::to_string(block_size),
                              EIO);
  }
}

}  // namespace

void CheckReadDataCovered(const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& blocks,
                          int64_t data_size, int32_t block_size) {
  // Widened to 64 bits so the product cannot overflow an int. Three entries of 4096 cover up to
  // 12288 bytes; having more entries than data is accepted.
  if (data_size <= int64_t{blocks.size()} * block_size) return;
  throw PosixErrorException("Read data of " + std::to_string(data_size) + " bytes with " +
                                std::to_string(blocks.size()) + " block entries of " +
                                std::to_string(block_size) + " bytes",
                            EIO);
}

// Entry i describes the bytes at i times the block size in the data, whatever its block number.
// Each wanted block goes through accept, the checksum test and then take, in that order.
ReadBlocksResult WalkReadBlocks(const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& blocks,
                                const char* data, size_t data_size, const ReadBlockLayout& layout,
                                const std::function<int64_t(const ReadBlock&)>& take) {
  CHECK(layout.block_size > 0) << layout.block_size;
  if (static_cast<int64_t>(data_size) > layout.bytes_to_read) {
    throw PosixErrorException("Received too much data: " + std::to_string(data_size) +
                                  " bytes for a read of " + std::to_string(layout.bytes_to_read),
                              EIO);
  }
  CheckReadDataCovered(blocks, static_cast<int64_t>(data_size), layout.block_size);
  const size_t block_size = static_cast<size_t>(layout.block_size);
  const size_t wanted_count = WantsAll(layout.wanted_blocks)
                                  ? static_cast<size_t>(blocks.size())
                                  : layout.wanted_blocks->size();

  ReadBlocksResult result;
  size_t met = 0;
  size_t slot_offset = 0;
  // The offset advances in the loop header so that skipped entries still use up their slot. The
  // walk ends early once enough wanted blocks have been met, leaving later entries unexamined.
  for (int i = 0; i < blocks.size() && met < wanted_count; ++i, slot_offset += block_size) {
    const osd::BlockMetadata& entry = blocks.Get(i);
    // Compares with the directly preceding entry, wanted or not, and rejects duplicates as well.
    if (i > 0 && entry.block_number() <= blocks.Get(i - 1).block_number()) {
      throw PosixErrorException("Unexpected out-of-order block " +
                                    std::to_string(entry.block_number()) + " after block " +
                                    std::to_string(blocks.Get(i - 1).block_number()),
                                EIO);
    }
    if (!IsWanted(layout.wanted_blocks, entry.block_number())) continue;
    // Counted before accept is asked, so a refused block still counts towards the early end.
    ++met;

    ReadBlock block;
    block.metadata = &entry;
    block.block_number = entry.block_number();
    // With 5000 bytes and blocks of 4096, the first slot has 4096 bytes and the second 904; a
    // third entry gets no data.
    if (slot_offset < data_size) {
      block.data = data + slot_offset;
      block.size = std::min(block_size, data_size - slot_offset);
    }
    block.zeros = entry.padding_block() || entry.deallocated();
    const bool counts_block_length = layout.block_length_format && i == blocks.size() - 1;
    if (counts_block_length) CheckLastBlockLength(entry, layout.block_size);
    if (layout.accept && !layout.accept(block)) continue;

    // Padding blocks are exempt, but deallocated ones are still checked. A slot of 904 bytes is
    // hashed with 3192 counted zeros.
    if (layout.verify_crc_method.has_value() && !entry.padding_block()) {
      const uint32_t actual =
          BlockChecksum(*layout.verify_crc_method, block.data, block.size,
                        static_cast<int64_t>(block_size - block.size));
      if (static_cast<int32_t>(actual) != entry.crc()) {
        // Blocks before this one have already been passed to take and stay counted in bytes_read.
        result.checksum_mismatch = ChecksumMismatchText(entry, layout.block_size, actual);
        return result;
      }
    }

    const int64_t taken = take(block);
    // For the last entry of the block-length format, its stored length is counted in place of what
    // take returned.
    result.bytes_read += counts_block_length ? entry.block_length() : taken;
  }
  return result;
}

}  // namespace norvane
