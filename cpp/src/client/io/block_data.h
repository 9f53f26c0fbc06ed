// File data as the storage service's read, inconsistentRead and write calls carry it. A stripe is
// stored as objects of fixed size, each a sequence of fixed-size blocks (both sizes from the
// stripe's on-disk format). The bytes do not travel in the messages but in the RPC's data section
// beside them; the message's BlockMetadata list says which block each piece of the data section
// belongs to, with its checksum, valid length, version and state:
//
// - A read answer holds one slot per listed block, in list order; slot i starts at i × block size
//   from the start of the data section, so padding, deallocated and unwanted blocks still take
//   their slot. The data may end early: the last slot can be short, later slots empty.
// - A write sends, per listed block in order, the block's bytes one after the other: in the
//   block-length format (V3_METADATA_HEADER_4K_BLOCK_LENGTH) always the whole block, with the
//   valid length in block_length; otherwise exactly the written bytes, from block_offset.
//
// Thread safety: plain functions over the caller's data.

#ifndef NORVANE_IO_BLOCK_DATA_H_
#define NORVANE_IO_BLOCK_DATA_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

namespace norvane::pbrpc {
enum OnDiskFormat_CrcMethod : int;
}  // namespace norvane::pbrpc

namespace osd {
class BlockMetadata;
class WriteRequest;
}  // namespace osd

namespace norvane {

// The checksum of `length` bytes at `data` followed by `zero_padding` zero bytes, by the CRC
// method of a stripe's on-disk format. CRC_32C is the IEEE CRC-32 that zlib computes, despite its
// name; CRC_32_ISCSI is CRC-32C (Castagnoli). The unsigned value travels in BlockMetadata.crc bit
// for bit. Any other method, NO_CRC included, throws NorvaneException "Unsupported CRC method "
// followed by the method's name.
uint32_t BlockChecksum(pbrpc::OnDiskFormat_CrcMethod method, const void* data, size_t length,
                       int64_t zero_padding);

// A byte range of one object; the data section of a write as the caller's buffers must supply it.
struct ObjectByteRange {
  int64_t offset = 0;
  int64_t length = 0;

  bool operator==(const ObjectByteRange&) const = default;
};

// What a write of one object covers.
struct WriteBlockLayout {
  int32_t block_size = 0;
  // The first block to consider.
  int32_t first_block = 0;
  // Where the written bytes begin inside the first block. REQUIRES: 0 unless `unaligned_source`.
  int32_t first_block_offset = 0;
  // End of the bytes to write, as an offset in the object: a cached object's current size (at
  // least the end of its last dirty block), or the end of a bypass writer's range.
  int64_t data_end = 0;
  bool block_length_format = false;
  // The source flags the write as unaligned; it is one only outside the block-length format and
  // when its start or end is not on a block boundary.
  bool unaligned_source = false;
  // Set when the client computes checksums before writing.
  std::optional<pbrpc::OnDiskFormat_CrcMethod> crc_method;
};

// Where the bytes of a write come from.
struct WriteBlockSource {
  // Whether a block has bytes to write (a cached object's dirty blocks); null for every block.
  std::function<bool(int32_t block_number)> has_data;
  // The block's first written byte (the block's start but in the first block of an unaligned
  // write). Asked only for blocks with data, and only when checksums are computed; the bytes
  // sent must be readable there.
  std::function<const char*(int32_t block_number)> bytes;
};

struct WriteBlockList {
  // The data section in send order, ranges next to each other in the object merged. In the
  // block-length format whole blocks, also past data_end in the last one.
  std::vector<ObjectByteRange> data;
  // Whether this was an unaligned write (which carries block_offset on every block).
  bool unaligned = false;
};

// Appends to `request` the block list of a write of one object and returns its data section.
// From the first block on, blocks without data are passed over; each block with data gets
// block_number, block_length (block-length format), block_offset (unaligned write) and crc (when
// computed: over the whole block in the block-length format, over exactly the written bytes of
// an unaligned write, else over the written bytes padded with zeros to the block size). The list
// ends with the block that holds data_end.
WriteBlockList BuildWriteBlockList(const WriteBlockLayout& layout, const WriteBlockSource& source,
                                   osd::WriteRequest* request);

// Fills `request` with the deallocation (hole punching) of the whole blocks of
// [begin, begin + length) that end within the first `object_size` bytes of the object (objects
// before the stripe's last one count as full): deallocate_blocks, and per block its number,
// deallocated and `zero_block_crc` (the checksum of a block of zeros). Returns the number of
// blocks; with none, `request` stays unchanged and nothing is to be sent.
int32_t BuildDeallocation(int64_t begin, int64_t length, int64_t object_size, int32_t block_size,
                          uint32_t zero_block_crc, osd::WriteRequest* request);

// One listed block of a read answer as the reader gets it.
struct ReadBlock {
  const osd::BlockMetadata* metadata = nullptr;
  int32_t block_number = 0;
  // The block's slot: at most a block size, fewer or none where the data section ends. The
  // reader copies it from its own offset inside the block and fills the rest with zeros.
  const char* data = nullptr;
  size_t size = 0;
  // A padding or deallocated block: it reads as zeros whatever its slot holds.
  bool zeros = false;
};

// How the blocks of a read answer are to be taken.
struct ReadBlockLayout {
  int32_t block_size = 0;
  bool block_length_format = false;
  // What the request asked for; a longer data section is refused.
  int64_t bytes_to_read = 0;
  // Set when the client verifies checksums after reading.
  std::optional<pbrpc::OnDiskFormat_CrcMethod> verify_crc_method;
  // The blocks the reader wants, ascending and distinct; null or empty for every listed block.
  // The walk ends once all were met.
  const std::vector<int32_t>* wanted_blocks = nullptr;
  // Asked for every wanted block before it is verified; a block it refuses is passed over (not
  // verified, not taken, not counted). Null accepts every block.
  std::function<bool(const ReadBlock&)> accept;
};

struct ReadBlocksResult {
  // The sum of what the reader took, but for the last listed block in the block-length format,
  // whose block_length counts instead.
  int64_t bytes_read = 0;
  // Empty, or the text of the checksum mismatch that ended the walk.
  std::string checksum_mismatch;
};

// Throws PosixErrorException EIO when the data section of a read answer reaches past the slots
// of its block list (one slot of `block_size` bytes per entry): such bytes belong to no block,
// and an answer whose entries and data disagree cannot be placed. A data section that ends
// early is valid.
void CheckReadDataCovered(const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& blocks,
                          int64_t data_size, int32_t block_size);

// Walks the block list of a read answer over its data section and hands every wanted block to
// `take`, which returns the number of bytes it took. When checksums are verified, every block but
// a padding block is checked before it is handed over, over its slot padded with zeros to the
// block size; a mismatch ends the walk and is reported in the result. An answer that breaks the
// data section's rules (data beyond bytes_to_read or beyond the slots of the block list, block
// numbers that do not increase, a last
// block without block_length in the block-length format, or one whose block_length lies outside
// the block size) throws PosixErrorException with EIO.
ReadBlocksResult WalkReadBlocks(const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& blocks,
                                const char* data, size_t data_size, const ReadBlockLayout& layout,
                                const std::function<int64_t(const ReadBlock&)>& take);

}  // namespace norvane

#endif  // NORVANE_IO_BLOCK_DATA_H_
