#include "client/cache/storage/storage_io.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <google/protobuf/arena.h>

#include "client/base/exceptions.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/io/block_data.h"
#include "client/log/logging.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

using pbrpc::OnDiskFormat_CrcMethod;

uint32_t ComputeCrc(int32_t crc_method, const void* data, int64_t length, int64_t zero_padding) {
  MemoryBandwidthMonitor::AddBytesRead(static_cast<uint64_t>(length));
  return BlockChecksum(static_cast<OnDiskFormat_CrcMethod>(crc_method), data,
                       static_cast<size_t>(length), zero_padding);
}

uint32_t ComputeZeroBlockCrc(int32_t crc_method, int64_t length) {
  return ComputeCrc(crc_method, nullptr, 0, length);
}

// ---------------------------------------------------------------------------------------------
// Direct targets and sources

BufferView DirectReadTarget::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  const int64_t start = range_offset_;
  const int64_t size = destination_->size();
  const int64_t d = int64_t{block_no} * block_size_;
  if (start >= d + block_size_ || start + size <= d) return BufferView();
  int64_t length;
  if (block_no == start / block_size_) {
    *offset_in_block = start - d;
    length = std::min(size, d + block_size_ - start);
  } else {
    *offset_in_block = 0;
    length = std::min<int64_t>(block_size_, start + size - d);
  }
  return destination_->CreateView(Range(std::max<int64_t>(d - start, 0), length));
}

BufferView DirectReadTarget::GetBlockRunForRead(int32_t first_block_no, int32_t count,
                                               int64_t* offset_in_block, int32_t* blocks) {
  const int64_t start = range_offset_;
  const int64_t end = start + destination_->size();
  const int64_t d = int64_t{first_block_no} * block_size_;
  // The run must begin with a block the range overlaps, and takes every block it overlaps.
  if (start >= d + block_size_ || end <= d) return BufferView();
  const int64_t run_end = std::min(d + int64_t{count} * block_size_, end);
  *blocks = static_cast<int32_t>((run_end - d + block_size_ - 1) / block_size_);
  *offset_in_block = std::max<int64_t>(start - d, 0);
  const int64_t begin = d + *offset_in_block;
  return destination_->CreateView(Range(begin - start, run_end - begin));
}

DirectWriteSource::DirectWriteSource(int32_t block_size, int32_t first_block_no,
                                     int64_t offset_in_first_block, int64_t length, void* memory,
                                     bool without_data)
    : block_size_(block_size),
      first_block_no_(first_block_no),
      offset_in_first_block_(offset_in_first_block),
      length_(length) {
  CHECK(offset_in_first_block >= 0) << offset_in_first_block;
  if (!without_data) data_ = BufferView::Wrap(GetBufferPool(), memory, length);
}

BufferView DirectWriteSource::GetBlockDataForWrite(int32_t block_no) {
  CHECK(block_no >= first_block_no_) << block_no << " " << first_block_no_;
  if (!data_.HasBuffer()) return BufferView();
  const int64_t rel = int64_t{block_no - first_block_no_} * block_size_;
  const int64_t begin = std::max(rel, offset_in_first_block_);
  const int64_t end = std::min(rel + block_size_, offset_in_first_block_ + length_);
  if (end <= begin) return BufferView();
  return data_.CreateView(Range(begin - offset_in_first_block_, end - begin));
}

bool DirectWriteSource::allows_unaligned_write() const {
  return enableUnalignedDirectIo.Get();
}

// ---------------------------------------------------------------------------------------------
// Reads

int64_t ReadDataProcessor::Process(
    const BufferView& rpc_data,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& entries, int64_t bytes_to_read,
    const std::vector<int32_t>* wanted_blocks, ReadToCacheTarget* target,
    bool data_already_in_target, std::string* error) const {
  CHECK(target != nullptr);
  CheckReadDataCovered(entries, rpc_data.size(), block_size_);
  if (entries.empty() || (wanted_blocks != nullptr && wanted_blocks->empty())) return 0;
  const bool encrypted = config_->is_file_encrypted();
  if (encrypted && rpc_data.size() % block_size_ != 0) {
    // Partial blocks cannot be deciphered; the service sends whole blocks of encrypted files.
    throw PosixErrorException("Read data of " + std::to_string(rpc_data.size()) +
                                  " bytes of an encrypted file is not a whole number of blocks",
                              EIO);
  }

  ReadBlockLayout layout;
  layout.block_size = block_size_;
  layout.block_length_format = config_->persistent_block_length();
  layout.bytes_to_read = bytes_to_read;
  if (config_->VerifyChecksumsAfterRead()) {
    layout.verify_crc_method = static_cast<OnDiskFormat_CrcMethod>(config_->crc_method());
  }
  layout.wanted_blocks = wanted_blocks;

  // Whole data blocks that follow each other in the list and in the block numbers go to the
  // target as one run when its memory for them is one view: it is asked once for the run and
  // gets one copy instead of one per block. A run is looked for when the walk reaches a block
  // outside one, over the entries from there that qualify (up to `scanned_end`, which no later
  // look passes again); the part of them the target does not take as a run goes block by block.
  // The run ends early where the walk does not hand over its next block (one not wanted, a
  // checksum mismatch, a malformed entry). Only the blocks taken are copied, when the run ends,
  // and every block is still verified before it is taken.
  const int64_t data_size = rpc_data.size();
  const char* const data = rpc_data.data();
  const bool block_length_format = layout.block_length_format;
  // An entry that a run may hold: a data block with a full slot, not the last entry of a
  // block-length format (its block_length is checked only when the walk reaches it).
  const auto qualifies = [&](int k) {
    const osd::BlockMetadata& entry = entries.Get(k);
    return !entry.padding_block() && !entry.deallocated() &&
           int64_t{k + 1} * block_size_ <= data_size &&
           !(block_length_format && k == entries.size() - 1);
  };
  int scanned_end = 0;  // entries before it need no new run
  BufferView run;
  const char* run_source = nullptr;  // the run's first byte in the reply
  const char* run_next_slot = nullptr;  // the slot of the run's next block
  const char* run_end_slot = nullptr;  // past the slot of its last block
  int64_t run_taken = 0;  // bytes of the run's view taken so far
  // Copies the run's taken part and ends it.
  const auto finish_run = [&] {
    if (run.empty()) return;
    if (run_taken > 0 && !data_already_in_target) {
      run.CopyRpcIn(Range(0, run_taken), run_source);
    }
    run.Reset();
    run_next_slot = nullptr;
  };
  // Starts a run at entry `i` when the entries from there qualify and the target takes two or
  // more of them as one view.
  const auto start_run = [&](int i) {
    if (i < scanned_end || !qualifies(i)) return;
    const int32_t first_block = entries.Get(i).block_number();
    int end = i + 1;
    while (end < entries.size() &&
           entries.Get(end).block_number() == int64_t{first_block} + (end - i) && qualifies(end)) {
      ++end;
    }
    scanned_end = end;
    if (end - i < 2) return;
    int64_t offset = 0;
    int32_t blocks = 0;
    BufferView view = target->GetBlockRunForRead(first_block, end - i, &offset, &blocks);
    // Encrypted buffers take whole blocks, and a deciphering one takes one block per copy.
    if (blocks < 2 || view.empty() || (encrypted && offset != 0) ||
        (!data_already_in_target && !view.IsPlainCopy())) {
      return;
    }
    run = std::move(view);
    run_next_slot = data + int64_t{i} * block_size_;
    run_source = run_next_slot + offset;
    run_end_slot = run_next_slot + int64_t{std::min(blocks, end - i)} * block_size_;
    run_taken = 0;
  };

  // The target's view of the block at hand (outside a run), asked before its checksum is
  // verified.
  BufferView view;
  int64_t target_block_offset = 0;
  bool in_run = false;
  // The bytes of the reply that the checksums read, counted once after the walk.
  uint64_t verified_bytes = 0;
  layout.accept = [&](const ReadBlock& block) {
    // The walk hands a run's blocks over one after the other.
    in_run = block.data != nullptr && block.data == run_next_slot;
    if (!in_run) {
      finish_run();
      if (block.data != nullptr) {
        start_run(static_cast<int>((block.data - data) / block_size_));
        in_run = block.data == run_next_slot;
      }
    }
    if (!in_run) {
      target_block_offset = 0;
      view = target->GetBlockDataForRead(block.block_number, &target_block_offset);
      if (view.empty()) return false;
    }
    if (layout.verify_crc_method.has_value() && !block.metadata->padding_block()) {
      verified_bytes += block.size;
    }
    return true;
  };
  const auto take = [&](const ReadBlock& block) -> int64_t {
    if (in_run) {
      // Slots of a run are full: the run's view takes the block from its offset in the first
      // block, up to where the view ends in the last.
      const char* const from = std::max(block.data, run_source);
      const int64_t bytes =
          std::min<int64_t>(block.data + block_size_ - from, run.size() - run_taken);
      run_taken += bytes;
      run_next_slot += block_size_;
      if (run_next_slot == run_end_slot) finish_run();
      return bytes;
    }
    // Encrypted buffers take whole blocks and decipher them themselves.
    if (encrypted) target_block_offset = 0;
    const int64_t slot = static_cast<int64_t>(block.size);
    const int64_t bytes_to_copy =
        std::max<int64_t>(0, std::min(slot - target_block_offset, view.size()));
    if (bytes_to_copy > 0 && !data_already_in_target) {
      if (block.zeros) {
        view.ZeroRange(Range(0, bytes_to_copy));
      } else {
        view.CopyRpcIn(Range(0, bytes_to_copy), block.data + target_block_offset);
      }
    }
    // The fill goes through the buffer's copy strategy, so an enciphering buffer stores the
    // encipherment of zeros. On encrypted files only a slot that the data section does not reach
    // at all is filled: the others are whole blocks.
    if (bytes_to_copy != view.size()) {
      view.ZeroRange(Range(bytes_to_copy, view.size() - bytes_to_copy));
    }
    return bytes_to_copy;
  };

  ReadBlocksResult result;
  try {
    result = WalkReadBlocks(entries, data, static_cast<size_t>(data_size), layout, take);
  } catch (...) {
    finish_run();
    if (verified_bytes > 0) MemoryBandwidthMonitor::AddBytesRead(verified_bytes);
    throw;
  }
  finish_run();
  if (verified_bytes > 0) MemoryBandwidthMonitor::AddBytesRead(verified_bytes);
  if (!result.checksum_mismatch.empty()) {
    if (error != nullptr) *error = result.checksum_mismatch;
    return -1;
  }
  return result.bytes_read;
}

// ---------------------------------------------------------------------------------------------
// Writes

namespace {

std::unique_ptr<google::protobuf::Arena> NewArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return std::make_unique<google::protobuf::Arena>(options);
}

int64_t BlockCount(int64_t length, int64_t offset_in_first_block, int32_t block_size) {
  const int64_t bytes = length + offset_in_first_block;
  return bytes <= 0 ? 0 : (bytes + block_size - 1) / block_size;
}

}  // namespace

WriteDataContext::WriteDataContext(int32_t block_size, const CacheConfiguration* config,
                                   uint32_t zero_block_crc, int64_t length,
                                   WriteFromCacheSource* source, google::protobuf::Arena* arena)
    : block_size_(block_size),
      config_(config),
      zero_block_crc_(zero_block_crc),
      length_(length),
      block_count_(BlockCount(length, source->offset_in_first_block(), block_size)),
      owned_arena_(arena == nullptr ? NewArena() : nullptr),
      arena_(arena == nullptr ? owned_arena_.get() : arena),
      request_(google::protobuf::Arena::CreateMessage<osd::WriteRequest>(arena_)),
      source_(source) {
  request_->mutable_block_metadata()->Reserve(static_cast<int>(block_count_));
  data_views_.reserve(static_cast<size_t>(block_count_));
}

WriteDataContext::~WriteDataContext() {
  // The entries live on the arena; an arena of the caller keeps them until it goes.
  data_views_.clear();
}

google::protobuf::RepeatedPtrField<osd::BlockMetadata>* WriteDataContext::block_metadata() {
  return request_->mutable_block_metadata();
}

void WriteDataContext::Process(int32_t first_block_no) {
  CHECK(!processed_) << "WriteDataContext::Process called twice";
  processed_ = true;
  const int64_t offset = source_->offset_in_first_block();
  CHECK(offset >= 0) << "offset_in_first_block >= 0 " << offset;
  const bool persistent = config_->persistent_block_length();
  const bool is_unaligned_write =
      source_->allows_unaligned_write() && !persistent && (offset > 0 || length_ % block_size_ > 0);
  if (is_unaligned_write) {
    clientStorageUnalignedWrite.Increment();
  } else {
    CHECK(offset == 0 || is_unaligned_write || persistent)
        << "offset_in_first_block == 0 || is_unaligned_write || "
           "config_.persistent_block_length() "
        << offset;
  }

  WriteBlockLayout layout;
  layout.block_size = block_size_;
  layout.first_block = first_block_no;
  layout.first_block_offset = static_cast<int32_t>(offset);
  layout.data_end = int64_t{first_block_no} * block_size_ + offset + length_;
  layout.block_length_format = persistent;
  // In the block-length format a first-block offset is allowed and whole blocks travel.
  layout.unaligned_source = is_unaligned_write || persistent;
  const bool compute_crc = config_->ComputeChecksumsBeforeWrite();
  if (compute_crc) {
    layout.crc_method = static_cast<OnDiskFormat_CrcMethod>(config_->crc_method());
  }

  // Each block's view is asked for once and kept for its data piece.
  std::vector<BufferView> views(static_cast<size_t>(block_count_));
  WriteBlockSource source;
  source.has_data = [&](int32_t block) {
    const int64_t i = block - first_block_no;
    if (i >= block_count_) return false;
    views[i] = source_->GetBlockDataForWrite(block);
    return !views[i].empty();
  };
  source.bytes = [&](int32_t block) -> const char* { return views[block - first_block_no].data(); };

  const int first_entry = request_->block_metadata_size();
  BuildWriteBlockList(layout, source, request_);

  BufferView pending;
  int64_t checksummed = 0;
  for (int e = first_entry; e < request_->block_metadata_size(); ++e) {
    const int64_t i = request_->block_metadata(e).block_number() - first_block_no;
    const int64_t start_in_block = i == 0 ? offset : 0;
    const int64_t bytes_in_block =
        std::min<int64_t>(offset + length_ - i * block_size_, block_size_) - start_in_block;
    const int64_t piece_length = persistent ? block_size_ : bytes_in_block;
    BufferView piece = views[i].CreateView(Range(0, piece_length));
    checksummed += piece_length;
    if (pending.empty()) {
      pending = std::move(piece);
    } else if (!pending.TryExtend(piece)) {
      data_views_.push_back(std::move(pending));
      pending = std::move(piece);
    }
    ++entries_added_;
  }
  if (!pending.empty()) data_views_.push_back(std::move(pending));
  if (compute_crc) MemoryBandwidthMonitor::AddBytesRead(static_cast<uint64_t>(checksummed));
}

void WriteDataContext::AddDeallocatedBlocks(int32_t first_block_no, int64_t end) {
  const int64_t begin = int64_t{first_block_no} * block_size_;
  entries_added_ += BuildDeallocation(begin, block_count_ * block_size_, end, block_size_,
                                      zero_block_crc_, request_);
}

namespace {

uint32_t ZeroBlockCrcOf(int32_t crc_method, int32_t block_size) {
  if (crc_method == pbrpc::OnDiskFormat_CrcMethod_NO_CRC) return 0;
  if (crc_method == pbrpc::OnDiskFormat_CrcMethod_CRC_32C && block_size == 4096) {
    static const uint32_t kCrc32ZeroBlock4k = ComputeZeroBlockCrc(crc_method, 4096);
    return kCrc32ZeroBlock4k;
  }
  return ComputeZeroBlockCrc(crc_method, block_size);
}

}  // namespace

WriteDataContextFactory::WriteDataContextFactory(int32_t block_size,
                                                 const CacheConfiguration* config)
    : block_size_(block_size),
      config_(config),
      zero_block_crc_(ZeroBlockCrcOf(config->crc_method(), block_size)) {}

std::unique_ptr<WriteDataContext> WriteDataContextFactory::Create(
    int64_t length, WriteFromCacheSource* source, google::protobuf::Arena* arena) const {
  return std::unique_ptr<WriteDataContext>(
      new WriteDataContext(block_size_, config_, zero_block_crc_, length, source, arena));
}

}  // namespace norvane
