/*
 * Tracks one row of objects across the data and parity stripes of a segment: which blocks were
 * written, whether parity is current, and how many bytes a stripe holds at a given segment size.
 * MarkBlockInRow records writes in masks and flags under state_mutex_, EncodeAndWriteback consults
 * them, and ResetAfterWriteBack clears them for the next round. AcquireObjects fills the slots of
 * cached objects that ReleaseObjects empties. A separate gate serves as the lock of the row as a
 * whole.
 */
#include "client/ec/rows/coding_row.h"

#include <algorithm>
#include <bitset>
#include <memory>

#include "client/base/clock.h"
#include "client/base/range.h"
#include "client/buffer/buffer_pool.h"
#include "client/cache/cached_object.h"
#include "client/cache/crypto/crypto_buffer_operations.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/ec/rows/coding_row_manager.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/log/logging.h"
#include "client/threads/request_deadline.h"

namespace norvane {

namespace {

// Sets one bit per data stripe, so 4 stripes give 15. bitset::set throws from index 64 on, which
// limits a row to 64 data stripes.
uint64_t FullBlockRowMask(int32_t data_blocks) {
  std::bitset<64> mask;
  for (int32_t s = 0; s < data_blocks; ++s) mask.set(static_cast<size_t>(s));
  return mask.to_ullong();
}

}  // namespace

CodingRow::CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder,
                     CodingRowSegment* segment, int64_t row_no, int32_t num_block_rows,
                     int32_t data_blocks, int32_t code_blocks, int32_t block_size,
                     bool block_level_striping, std::string lease_owner)
    : manager_(manager),
      ec_state_holder_(ec_state_holder),
      segment_(segment),
      row_no_(row_no),
      num_block_rows_(num_block_rows),
      data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      num_stripes_(data_blocks + code_blocks),
      block_size_(block_size),
      block_level_striping_(block_level_striping),
      data_bytes_in_coding_row_(static_cast<int64_t>(data_blocks) * block_size * num_block_rows),
      data_bytes_in_block_row_(static_cast<int64_t>(data_blocks) * block_size),
      full_block_row_mask_(FullBlockRowMask(data_blocks)),
      block_row_stripes_(static_cast<size_t>(num_block_rows), 0),
      loaded_block_rows_(static_cast<int64_t>(num_block_rows) * block_size, block_size),
      first_stripe_unloaded_(static_cast<int64_t>(num_block_rows) * block_size, block_size),
      lease_owner_(std::move(lease_owner)),
      referenced_objects_(static_cast<size_t>(data_blocks + code_blocks), nullptr),
      encoder_(data_blocks, code_blocks, block_size) {
  (void)ec_state_holder_;
  (void)starts_beyond_eof_;
}

CodingRow::~CodingRow() {
  // Both checks come before the release, as a writeback or a remaining holder could still be using
  // the objects.
  CHECK(!IsDoingWriteback());
  CHECK(!HasReferences());
  ReleaseObjects(0);
}

void CodingRow::AcquireObjects(int64_t bytes_per_object, bool whole_object, AccessPattern pattern) {
  for (int32_t s = 0; s < num_stripes_; ++s) {
    // An encrypted parity stripe gets a whole object even if the caller did not ask for one. The
    // slot is overwritten without a release, so objects held from before must have been given
    // back.
    const bool whole = whole_object || (s >= data_blocks_ && IsStripeEncrypted(s));
    referenced_objects_[s] = segment_->GetObjectCacheIO(s)->GetOrCreateEcObject(
        row_no_, /*direct=*/!whole, bytes_per_object, /*memory_reserved=*/true, /*pin=*/true,
        /*small_first_io=*/false, pattern);
  }
}

void CodingRow::ReleaseObjects(int mode) {
  MutexLock lock(&objects_mutex_);
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (referenced_objects_[s] == nullptr) continue;
    segment_->GetObjectCacheIO(s)->ReleaseObject(row_no_, referenced_objects_[s], mode);
    // Clearing the slot makes a second call, such as the destructor's, skip it.
    referenced_objects_[s] = nullptr;
  }
}

void CodingRow::TouchReleaseTime() {
  last_release_time_ms_.store(GetClock()->GetSystemCoarseTimeMs());
}

// The row lock is taken and given back in different functions, often on different threads:
// outside the analysis.
void CodingRow::Lock() NO_THREAD_SAFETY_ANALYSIS {
  const bool locked = lock_gate_.Enter(kNoDeadline);
  CHECK(locked) << "a wait without a deadline ended";
}

// Unlock may follow only a true result; on false the caller does not hold the row.
bool CodingRow::LockUntil(int64_t deadline_ms) NO_THREAD_SAFETY_ANALYSIS {
  return lock_gate_.Enter(deadline_ms);
}

bool CodingRow::TryLock() NO_THREAD_SAFETY_ANALYSIS { return lock_gate_.TryEnter(); }

void CodingRow::Unlock() NO_THREAD_SAFETY_ANALYSIS { lock_gate_.Leave(); }

void CodingRow::EncodeAndWriteback(bool async_ref) {
  Lock();
  // Read first because ResetAfterWriteBack clears what IsComplete looks at; after that, a full row
  // would be released as incomplete.
  const bool complete = IsComplete();
  if (IsDirty()) EncodeAndWritebackUnLocked();
  manager_->ReleaseRow(this, async_ref, complete ? 1 : 0);
}

void CodingRow::Release() {
  // Stamped while the reference is still held: the row may be destroyed once none remain, so it
  // must not be touched after Decrease.
  last_release_time_ms_.store(GetClock()->GetSystemCoarseTimeMs());
  Decrease();
}

void CodingRow::MarkBlockInRow(int32_t stripe, int32_t first_block_row, int32_t last_block_row,
                               bool at_block_end) {
  MutexLock lock(&state_mutex_);
  for (int32_t i = first_block_row; i <= last_block_row; ++i) {
    std::bitset<64> mask(block_row_stripes_[i]);
    // Skipping known blocks keeps a full block row from being counted twice. With 3 data stripes,
    // mask 3 plus stripe 2 gives 7, which is full. Parity stripes have no bit in the full mask, so
    // only data stripes belong here.
    if (mask.test(static_cast<size_t>(stripe))) continue;
    mask.set(static_cast<size_t>(stripe));
    block_row_stripes_[i] = mask.to_ullong();
    if (block_row_stripes_[i] == full_block_row_mask_) ++num_full_block_rows_;
  }
  // Set even if no new bit was added, since rewriting a block makes parity computed earlier stale.
  dirty_ = true;
  encoded_ = false;
  if (at_block_end && last_block_row == num_block_rows_ - 1 && stripe == data_blocks_ - 1) {
    end_written_ = true;
  }
}

bool CodingRow::IsDirty() const {
  MutexLock lock(&state_mutex_);
  return dirty_;
}

bool CodingRow::IsEncoded() const {
  MutexLock lock(&state_mutex_);
  return encoded_;
}

bool CodingRow::IsComplete() const {
  MutexLock lock(&state_mutex_);
  // The masks alone do not suffice: a bit is set by the first write into a block, even a partial
  // one. end_written_ adds that a write reached the end of the row's last data block.
  return num_full_block_rows_ == num_block_rows_ && end_written_;
}

bool CodingRow::IsBlockRowWritten(int32_t block_row) const {
  MutexLock lock(&state_mutex_);
  return block_row_stripes_[block_row] != 0;
}

void CodingRow::ResetAfterWriteBack() {
  MutexLock lock(&state_mutex_);
  num_full_block_rows_ = 0;
  dirty_ = false;
  end_written_ = false;
  std::fill(block_row_stripes_.begin(), block_row_stripes_.end(), 0);
  // The marks tell whether snapshots need dropping, so they are tested before ClearAll wipes them.
  if (loaded_block_rows_.IsAnyBlockMarked()) {
    for (int32_t s = 0; s < data_blocks_; ++s) {
      CachedObject* object = referenced_objects_[s];
      if (object != nullptr) object->DropSnapshotsLocked();
    }
  }
  loaded_block_rows_.ClearAll();
  first_stripe_unloaded_.ClearAll();
}

int64_t CodingRow::GetBytesInRow(int64_t segment_size) const {
  const int64_t row_start = row_no_ * data_bytes_in_coding_row_;
  if (segment_size <= row_start) return 0;
  // With 600 data bytes per row, row 2 starts at 1200, so a segment of 1500 bytes has 300 here.
  return std::min(data_bytes_in_coding_row_, segment_size - row_start);
}

int64_t CodingRow::GetNumBytesOnRowForStripe(int64_t segment_size, int32_t stripe) const {
  const int64_t object_size = static_cast<int64_t>(num_block_rows_) * block_size_;
  const int64_t row_start = row_no_ * data_bytes_in_coding_row_;
  if (segment_size <= row_start) return 0;
  if (segment_size >= row_start + data_bytes_in_coding_row_) return object_size;
  const int64_t bytes_in_coding_row = segment_size - row_start;
  CHECK(0 < bytes_in_coding_row && bytes_in_coding_row < data_bytes_in_coding_row_);
  // The examples below use 3 data stripes, 4 block rows and blocks of 10 bytes, so an object has
  // 40 bytes and a block row 30, with x = 75.
  const int64_t x = bytes_in_coding_row;
  // Parity must cover the longest data stripe in whole blocks. Block level striping gives ceil(75
  // / 30) = 3 blocks, so 30 bytes; otherwise stripe 0 is already full, which gives 4 blocks, so 40
  // bytes.
  if (stripe >= data_blocks_) {
    if (block_level_striping_) return block_size_ * CeilDiv(x, data_bytes_in_block_row_);
    return block_size_ * std::min<int64_t>(CeilDiv(x, block_size_), num_block_rows_);
  }
  if (block_level_striping_) {
    // Two full block rows give each stripe 20 bytes; the 15 left over add 10 to stripe 0, 5 to
    // stripe 1 and none to stripe 2.
    const int64_t in_last = std::clamp<int64_t>(
        x % data_bytes_in_block_row_ - static_cast<int64_t>(stripe) * block_size_, 0, block_size_);
    const int64_t bytes_on_stripe = block_size_ * (x / data_bytes_in_block_row_) + in_last;
    CHECK(bytes_on_stripe <= object_size);
    return bytes_on_stripe;
  }
  // Here stripes fill one after the other: stripe 0 has 40 bytes, stripe 1 has 75 % 40 = 35 and
  // stripe 2 none.
  const int64_t stripe_start = static_cast<int64_t>(stripe) * object_size;
  if (x < stripe_start) return 0;
  if (x < stripe_start + object_size) return x % object_size;
  return object_size;
}

std::pair<int64_t, std::vector<std::vector<int64_t>>> CodingRow::GetStripeSizesPerBlockRow(
    int64_t segment_size) const {
  const int64_t row_start = row_no_ * data_bytes_in_coding_row_;
  std::vector<std::vector<int64_t>> sizes;
  if (segment_size <= row_start) return {0, sizes};
  const int64_t c = std::min(data_bytes_in_coding_row_, segment_size - row_start);
  const int64_t block_rows = CeilDiv(c, data_bytes_in_block_row_);
  for (int64_t i = 0; i < block_rows; ++i) {
    const int64_t h = std::min(data_bytes_in_block_row_, c - i * data_bytes_in_block_row_);
    // Parity entries keep the full block size even in a partial last block row. With c = 75 and
    // the sizes above, the third block row has h = 15 and its data entries become 10, 5 and 0.
    std::vector<int64_t> row(static_cast<size_t>(num_stripes_), block_size_);
    for (int32_t s = 0; s < data_blocks_; ++s) {
      row[s] = std::clamp<int64_t>(h - static_cast<int64_t>(s) * block_size_, 0, block_size_);
    }
    sizes.push_back(std::move(row));
  }
  return {c, std::move(sizes)};
}

bool CodingRow::IsStripeEncrypted(int32_t stripe) const {
  const CacheConfiguration* config = segment_->GetObjectCacheIO(stripe)->config();
  // A stripe without a configuration counts as not encrypted.
  return config != nullptr && config->is_file_encrypted();
}

bool CodingRow::HasStripePersistentBlockLength(int32_t stripe) const {
  const CacheConfiguration* config = segment_->GetObjectCacheIO(stripe)->config();
  return config != nullptr && config->persistent_block_length();
}

BufferView CodingRow::AllocateBlockBuffer(int32_t stripe, int32_t block_row) const {
  // The buffer of an encrypted stripe carries operations made with that stripe's crypto and this
  // block_row, so it cannot stand in for the buffer of another block row.
  if (!IsStripeEncrypted(stripe)) return BufferView::Allocate(GetBufferPool(), block_size_);
  return BufferView::AllocateWithOperations(
      GetBufferPool(), block_size_,
      std::make_unique<EncryptDecryptBufferOperations>(
          0, block_row, block_size_, segment_->GetObjectCacheIO(stripe)->crypto()));
}

}  // namespace norvane
