// The block layer between a holder of file data (a cached object, or the caller's buffer of a
// read or write that bypasses the cache) and the data messages of the storage service:
//
// - ReadToCacheTarget and WriteFromCacheSource: how data enters and leaves a holder, block by
//   block; DirectReadTarget and DirectWriteSource implement them over a caller's memory.
// - ReadDataProcessor: distributes one read reply over a target, with checksum verification.
// - WriteDataContextFactory / WriteDataContext: the block list and data of one write request,
//   referencing the holders' buffers without copying them.
// - ComputeCrc / ComputeZeroBlockCrc: the block checksums of the file formats.
// - StorageRequestContext: fills the fields a stripe's storage requests share.
//
// Blocks are numbered within an object (32-bit); byte offsets and lengths are 64-bit. The rules
// of the data sections themselves live in client/io/block_data.h.
//
// Thread-safety: ReadDataProcessor and WriteDataContextFactory are immutable and shared by all
// objects of a stripe without locks; the target's owner serialises access to a target. A
// WriteDataContext and the direct targets and sources belong to one thread at a time.

#ifndef NORVANE_CACHE_STORAGE_STORAGE_IO_H_
#define NORVANE_CACHE_STORAGE_STORAGE_IO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"

namespace google::protobuf {
class Arena;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace osd {
class BlockMetadata;
class StorageServiceRequest;
class WriteRequest;
}  // namespace osd

namespace norvane {

class CacheConfiguration;

// The checksum of `length` bytes at `data` followed by `zero_padding` zero bytes with the file's
// CRC method: CRC_32C (1) is zlib's CRC-32, CRC_32_ISCSI (3) is CRC-32C. Counts `length` bytes
// as read in the memory-bandwidth monitor.
// Throws NorvaneException "Unsupported CRC method " + the method's name (empty for values the
// enumeration does not define) for any other method, NO_CRC included.
uint32_t ComputeCrc(int32_t crc_method, const void* data, int64_t length, int64_t zero_padding);
// The checksum of `length` zero bytes; throws as ComputeCrc.
uint32_t ComputeZeroBlockCrc(int32_t crc_method, int64_t length);

// Where the blocks of a read reply go.
class ReadToCacheTarget {
 public:
  virtual ~ReadToCacheTarget() = default;
  // The part of block `block_no` that the target wants filled, with `*offset_in_block` set to
  // where that part begins inside the block (the caller presets it to 0). An empty view means
  // that the target does not want the block.
  virtual BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) = 0;
  // For blocks that the reply fills whole: the target's memory for blocks `first_block_no`,
  // `first_block_no` + 1, ... as one view, when it holds them one after the other in one buffer
  // (what GetBlockDataForRead gives for each, joined), with `*offset_in_block` set for the
  // first. Sets `*blocks` to how many blocks from the first on the view covers, at most
  // `count`. An empty view (the default) means none: the blocks are asked for one at a time.
  virtual BufferView GetBlockRunForRead(int32_t first_block_no, int32_t count,
                                        int64_t* offset_in_block, int32_t* blocks) {
    return BufferView();
  }
};

// Where the blocks of a write come from.
class WriteFromCacheSource {
 public:
  virtual ~WriteFromCacheSource() = default;
  // The data of block `block_no` to be written; empty when the block is not written. In the
  // block-length formats a returned view covers the whole block.
  virtual BufferView GetBlockDataForWrite(int32_t block_no) = 0;
  // Where the written bytes begin inside the first block.
  virtual int64_t offset_in_first_block() const = 0;
  // The write may start or end inside a block (the storage service then does the
  // read-modify-write).
  virtual bool allows_unaligned_write() const = 0;
};

// A read into the caller's memory: `destination` views the bytes of an object range that begins
// at `range_offset`.
class DirectReadTarget : public ReadToCacheTarget {
 public:
  // `destination` is not owned and must outlive the target.
  DirectReadTarget(int32_t block_size, int64_t range_offset, BufferView* destination)
      : block_size_(block_size), range_offset_(range_offset), destination_(destination) {}

  // The slice of the destination that overlaps block `block_no`; empty for blocks outside the
  // range.
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;
  // The slice of the destination over the blocks from `first_block_no` on that the range
  // overlaps; empty when it does not overlap the first.
  BufferView GetBlockRunForRead(int32_t first_block_no, int32_t count, int64_t* offset_in_block,
                                int32_t* blocks) override;

 private:
  const int32_t block_size_;
  const int64_t range_offset_;
  BufferView* const destination_;
};

// A write from the caller's memory: `length` bytes that begin `offset_in_first_block` bytes into
// block `first_block_no`.
class DirectWriteSource : public WriteFromCacheSource {
 public:
  // With `without_data` the source serves no data (for requests whose entries all come from
  // AddDeallocatedBlocks); otherwise it views `memory`, which must outlive the source and every
  // view taken from it. REQUIRES: offset_in_first_block >= 0.
  DirectWriteSource(int32_t block_size, int32_t first_block_no, int64_t offset_in_first_block,
                    int64_t length, void* memory, bool without_data);

  // REQUIRES: block_no >= the first block.
  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t offset_in_first_block() const override { return offset_in_first_block_; }
  // "enable-unaligned-direct-io".
  bool allows_unaligned_write() const override;

 private:
  const int32_t block_size_;
  const int32_t first_block_no_;
  const int64_t offset_in_first_block_;
  const int64_t length_;
  BufferView data_;
};

// Distributes read replies of one stripe over their targets.
class ReadDataProcessor {
 public:
  // `config` is not owned and must outlive the processor.
  ReadDataProcessor(int32_t block_size, const CacheConfiguration* config)
      : block_size_(block_size), config_(config) {}

  // Copies one read reply into `target`: entry i of `entries` describes the slot of the data
  // section `rpc_data` that begins at i × block size; the data section may end early. Padding
  // and deallocated blocks give zeros, and a view is zero-filled past the bytes its slot holds
  // (through the view's copy strategy, so that enciphering buffers read back zeros). Whole data
  // blocks that follow each other and that the target holds as one run (GetBlockRunForRead) are
  // taken with one copy. With `wanted_blocks` (ascending) only those blocks are taken and the
  // walk ends after the last of them. With `data_already_in_target` (the target's buffer is the
  // reply's own data) nothing is copied and padding is not zero-filled. When the configuration
  // asks for it, every block but padding is verified against its CRC, a short last block as if
  // zero-padded to the block size.
  //
  // Returns the bytes the reply delivered for the target (for the last entry of a block-length
  // format its block_length), or -1 after a CRC mismatch, with the mismatch text in `*error`
  // when given; blocks before it stay copied.
  // Throws PosixErrorException (EIO) for a reply that breaks the data-section rules: more data
  // than `bytes_to_read`, blocks not in ascending order, a last block of a block-length format
  // without block_length or with one outside the block size, or, on an encrypted file, data that
  // is not a whole number of blocks.
  // REQUIRES: target != nullptr.
  int64_t Process(const BufferView& rpc_data,
                  const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries,
                  int64_t bytes_to_read, const std::vector<int32_t>* wanted_blocks,
                  ReadToCacheTarget* target, bool data_already_in_target, std::string* error) const;

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
};

// One write request under construction: its block list and the views of its data. Made by a
// WriteDataContextFactory for one request, filled once (by Process or AddDeallocatedBlocks), read
// by the request builder and destroyed after the reply has been handled; the views keep the
// holders' buffers alive until then.
class WriteDataContext {
 public:
  ~WriteDataContext();
  WriteDataContext(const WriteDataContext&) = delete;
  WriteDataContext& operator=(const WriteDataContext&) = delete;

  // Appends an entry and a data piece for every block of the source that has data, from
  // `first_block_no` on, up to the block that holds the end of the data; pieces contiguous in
  // the same buffer are merged. Checksums as the configuration asks. Counts an unaligned write
  // in "/client/storage/unaligned_write".
  // REQUIRES: called once; the source's first-block offset is 0 unless the write is unaligned or
  // the format stores block lengths.
  void Process(int32_t first_block_no);
  // Appends a deallocated entry (with the CRC of a zero block) for every block of the context
  // from `first_block_no` on that ends at or before the object offset `end`.
  void AddDeallocatedBlocks(int32_t first_block_no, int64_t end);

  // The arena on which the request's messages are to be allocated.
  google::protobuf::Arena* arena() const { return arena_; }
  // The entries, to be moved into WriteRequest.block_metadata.
  google::protobuf::RepeatedPtrField<osd::BlockMetadata>* block_metadata();
  // 0 means there is nothing to send.
  int64_t entries_added() const { return entries_added_; }
  // The request's data, in entry order.
  const std::vector<BufferView>& data_views() const { return data_views_; }

 private:
  friend class WriteDataContextFactory;
  WriteDataContext(int32_t block_size, const CacheConfiguration* config, uint32_t zero_block_crc,
                   int64_t length, WriteFromCacheSource* source, google::protobuf::Arena* arena);

  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const uint32_t zero_block_crc_;
  // Bytes to write, counted from the source's offset in the first block.
  const int64_t length_;
  const int64_t block_count_;
  std::unique_ptr<google::protobuf::Arena> owned_arena_;
  google::protobuf::Arena* const arena_;
  // Holds the entries; allocated on the arena.
  osd::WriteRequest* const request_;
  int64_t entries_added_ = 0;
  bool processed_ = false;
  WriteFromCacheSource* const source_;
  std::vector<BufferView> data_views_;
};

// Makes the write contexts of one stripe.
class WriteDataContextFactory {
 public:
  // `config` is not owned and must outlive the factory and its contexts. Computes the CRC of a
  // zero block; throws as ComputeCrc for a CRC method other than CRC_32C, CRC_32_ISCSI and
  // NO_CRC (whose files carry no checksums: the zero block's CRC is then 0).
  WriteDataContextFactory(int32_t block_size, const CacheConfiguration* config);

  // A context for `length` bytes of `source` (counted from its offset in the first block), on
  // `arena` or, when null, on an arena of its own.
  std::unique_ptr<WriteDataContext> Create(int64_t length, WriteFromCacheSource* source,
                                           google::protobuf::Arena* arena) const;

  uint32_t zero_block_crc() const { return zero_block_crc_; }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const uint32_t zero_block_crc_;
};

// Fills the fields a stripe's storage requests share (device, capability, replica set, format,
// file id) into each request of a load. Thread-safety: any thread.
class StorageRequestContext {
 public:
  virtual ~StorageRequestContext() = default;
  virtual void PrepareRequest(osd::StorageServiceRequest* request) = 0;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_STORAGE_STORAGE_IO_H_
