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

  // The target's view of the block at hand, asked before its checksum is verified.
  BufferView view;
  int64_t target_block_offset = 0;
  layout.accept = [&](const ReadBlock& block) {
    target_block_offset = 0;
    view = target->GetBlockDataForRead(block.block_number, &target_block_offset);
    if (view.empty()) return false;
    // The checksum that follows reads the block's bytes of the reply.
    if (layout.verify_crc_method.has_value() && !block.metadata->padding_block()) {
      MemoryBandwidthMonitor::AddBytesRead(static_cast<uint64_t>(block.size));
    }
    return true;
  };
  const auto take = [&](const ReadBlock& block) -> int64_t {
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

  const ReadBlocksResult result =
      WalkReadBlocks(entries, rpc_data.data(), static_cast<size_t>(rpc_data.size()), layout, take);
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
