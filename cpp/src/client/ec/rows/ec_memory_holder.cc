/*
 * Maps the block numbers of a row onto two pointer arrays that can be passed to the codec without
 * copying any block. SetData and GetData translate a number to its array slot, and the dumps walk
 * both arrays in block order. The repair holder allocates pooled buffers and registers them
 * through the same SetData, so the base class treats owned and borrowed memory alike.
 */
#include "client/ec/rows/ec_memory_holder.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "client/base/checksum.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/memory_bandwidth_monitor.h"
#include "client/log/logging.h"

namespace norvane {

// The trailing () zeroes both arrays; a null entry marks a block not set yet, which GetData and
// the dumps rely on.
EcEncodeMemoryHolder::EcEncodeMemoryHolder(std::string name, int32_t block_row, int32_t num_data,
                                           int32_t num_parity)
    : name_(std::move(name)),
      block_row_(block_row),
      num_data_(num_data),
      num_parity_(num_parity),
      data_(new unsigned char*[num_data]()),
      parity_(new unsigned char*[num_parity]()) {}

EcEncodeMemoryHolder::~EcEncodeMemoryHolder() = default;

// With 4 data and 2 parity blocks, block 3 goes to data_[3] and block 5 to parity_[1]. Setting a
// block again replaces its pointer. Only the pointer is checked, so callers keep block_no within 0
// .. D + P - 1.
void EcEncodeMemoryHolder::SetData(int32_t block_no, char* ptr) {
  CHECK(ptr != nullptr) << name_ << " " << block_no;
  unsigned char* block = reinterpret_cast<unsigned char*>(ptr);
  if (block_no < num_data_) {
    data_[block_no] = block;
  } else {
    parity_[block_no - num_data_] = block;
  }
}

char* EcEncodeMemoryHolder::GetData(int32_t stripe_no) const {
  if (stripe_no < num_data_) {
    CHECK(data_[stripe_no] != nullptr) << name_;
    return reinterpret_cast<char*>(data_[stripe_no]);
  }
  CHECK(parity_[stripe_no - num_data_] != nullptr) << name_;
  return reinterpret_cast<char*>(parity_[stripe_no - num_data_]);
}

// Bytes are written as raw characters, not hex. An unset block shows only its number and null
// address; `n` must not exceed the length of the set blocks.
void EcEncodeMemoryHolder::DumpBytes(const std::string& text, int32_t n) const {
  std::ostringstream out;
  out << text << " ";
  const auto dump = [&](int32_t number, const unsigned char* block) {
    out << "[" << number << " | " << static_cast<const void*>(block) << "] ";
    for (int32_t i = 0; block != nullptr && i < n; ++i) out << static_cast<char>(block[i]) << " ";
  };
  for (int32_t i = 0; i < num_data_; ++i) dump(i, data_[i]);
  for (int32_t i = 0; i < num_parity_; ++i) dump(num_data_ + i, parity_[i]);
  LOG(ERROR) << out.str();
}

void EcEncodeMemoryHolder::DumpChecksums(const std::string& text, int32_t n) const {
  std::ostringstream out;
  out << text << " " << block_row_ << " ";
  const auto dump = [&](int32_t number, const unsigned char* block) {
    out << "[" << number << " | " << static_cast<const void*>(block) << "] ";
    if (block == nullptr) return;
    out << Crc32c(block, static_cast<size_t>(n)) << " ";
    // The checksum reads all `n` bytes, so they count towards the measured memory bandwidth; unset
    // blocks returned above and add nothing.
    MemoryBandwidthMonitor::AddBytesRead(static_cast<uint64_t>(n));
  };
  for (int32_t i = 0; i < num_data_; ++i) dump(i, data_[i]);
  for (int32_t i = 0; i < num_parity_; ++i) dump(num_data_ + i, parity_[i]);
  LOG(ERROR) << out.str();
}

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                                           int32_t block_length)
    : EcEncodeMemoryHolder(std::move(name), 0, num_data, num_parity) {
  buffers_.reserve(num_data + num_parity);
  for (int32_t i = 0; i < num_data + num_parity; ++i) {
    // These buffers are not cleared here, unlike those of the constructor below, so they must be
    // filled before their contents are used.
    buffers_.push_back(BufferView::Allocate(GetBufferPool(), block_length));
    SetData(i, buffers_.back().data());
  }
}

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, const std::vector<int32_t>& blocks,
                                           int32_t num_data, int32_t num_parity,
                                           int32_t block_length)
    : EcEncodeMemoryHolder(std::move(name), 0, num_data, num_parity) {
  buffers_.reserve(blocks.size());
  // buffers_ follows the order of `blocks`, not block numbers: with 4 data blocks, {1, 5} puts
  // buffers_[0] in data_[1] and buffers_[1] in parity_[1]. Blocks not listed stay null, and
  // GetData on them is fatal until SetData is called.
  for (int32_t block : blocks) {
    buffers_.push_back(BufferView::Allocate(GetBufferPool(), block_length));
    std::memset(buffers_.back().data(), 0, static_cast<size_t>(block_length));
    MemoryBandwidthMonitor::AddBytesWritten(static_cast<uint64_t>(block_length));
    SetData(block, buffers_.back().data());
  }
}

EcRepairMemoryHolder::~EcRepairMemoryHolder() {
  // The base's arrays keep the old addresses until they are freed, but its defaulted destructor
  // does not follow them.
  buffers_.clear();
}

}  // namespace norvane
