// Consistency check of a coding row: the stored parity is compared with the parity of the stored
// data; a difference is attributed to stripes by regenerating sets of stripes from the others.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/base/range.h"
#include "client/cache/cached_object.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/rows/coding_row.h"
#include "client/ec/rows/coding_row_helpers.h"
#include "client/ec/rows/coding_row_segment.h"
#include "client/ec/rows/ec_memory_holder.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

// The errno of failures that have none.
constexpr int32_t kNoErrno = 9999;

}  // namespace

// Finds which stripes of one row disagree with the others, as a set that is empty for a consistent
// row. CheckRow loads the row, settles which stripes count as erased, and makes a first pass that
// regenerates mainly parity. Only if that pass finds a difference does it try one erasure set
// after another until the bad stripes are few enough to be believed. GetInconsistentStripes does
// the work for one set: it regenerates the set's members from the remaining stripes and compares
// them with the cached blocks. Both work on the row's referenced objects, so the row must stay
// held until CheckRow ends.
std::set<int32_t> CodingRow::CheckRow(int64_t segment_size, const StripeFiles& stripe_files) {
  ScopedRowRelease release(this);
  const std::string path = segment_->GetFilePath();
  std::vector<int32_t> erasures = GetEffectiveErasures({});
  // The list goes in by pointer, so the tests below must follow the load and use the list as it
  // stands then.
  LoadForRepair(segment_size, stripe_files, &erasures);

  std::vector<int32_t> current_parity;
  for (int32_t s = data_blocks_; s < num_stripes_; ++s) {
    if (ec_state_holder_->IsStripeCurrent(s)) current_parity.push_back(s);
  }
  bool refused = current_parity.empty();
  // Each erasure must be an outdated stripe; one missing for another reason ends the check with
  // EAGAIN.
  for (int32_t s : erasures) refused = refused || !ec_state_holder_->IsStripeOutdated(s);
  if (refused) {
    // Stored before the throw, because unwinding releases the row and the error must be set by
    // then.
    async_error_.store(EAGAIN);
    throw EcErrorException("Aborting CheckRow of row " + std::to_string(row_no_) + " on file " +
                               path +
                               " Not enough available stripes to execute consistency check. " +
                               ec_state_holder_->ShortDebugString(),
                           EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  // With code_blocks_ erasures every remaining stripe is needed as a source, and none is left to
  // compare.
  if (static_cast<int32_t>(erasures.size()) >= code_blocks_) {
    throw EcErrorException("Cannot check row as too many stripes failed to read", EPERM,
                           jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
  }

  const std::set<int32_t> erased(erasures.begin(), erasures.end());
  std::set<int32_t> first_pass = erased;
  for (int32_t s : current_parity) {
    // The set never outgrows what the code can regenerate. With 4 data and 2 parity stripes and
    // stripe 1 erased, it becomes {1, 4}, and stripe 5 serves as a source.
    if (static_cast<int32_t>(first_pass.size()) >= code_blocks_) break;
    first_pass.insert(s);
  }
  if (GetInconsistentStripes(first_pass, erasures, segment_size).empty()) return {};

  int32_t n = data_blocks_;
  if (ec_state_holder_->GetNumRows(segment_size) == row_no_ + 1) {
    n = ec_state_holder_->GetNumDataStripesInLastRow(segment_size);
  }
  std::vector<int32_t> candidates;
  std::vector<int32_t> outdated;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (ec_state_holder_->IsStripeOutdated(s)) {
      outdated.push_back(s);
      continue;
    }
    // In the file's last row, data stripes from n on hold no bytes. They would take a place in an
    // erasure set without ever being compared.
    if (ec_state_holder_->IsStripeCurrent(s) && (s >= data_blocks_ || s < n)) {
      candidates.push_back(s);
    }
  }
  // The number of stripes each set adds to the fixed erasures: 3 parity stripes and 1 erasure
  // leave 2.
  const int32_t need = code_blocks_ - static_cast<int32_t>(erased.size());
  if (need < 1 || need > static_cast<int32_t>(candidates.size())) {
    throw EcErrorException("Too many erasures to inspect " + path + ": " + JoinStripes(outdated) +
                               ec_state_holder_->ShortDebugString(),
                           kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
  }
  // Each distinct set once, in lexicographic order.
  std::set<std::set<int32_t>> erasure_sets;
  // Without erasures, 4+2 stripes that are all candidates give 15 sets, from {0,1} to {4,5}.
  for (const std::vector<int32_t>& c : StripeCombinations(candidates, static_cast<size_t>(need))) {
    std::set<int32_t> erasure_set = erased;
    erasure_set.insert(c.begin(), c.end());
    erasure_sets.insert(std::move(erasure_set));
  }
  for (const std::set<int32_t>& erasure_set : erasure_sets) {
    std::set<int32_t> bad = GetInconsistentStripes(erasure_set, erasures, segment_size);
    // No difference here means that all stripes compared agree, which contradicts the first pass.
    if (bad.empty()) {
      throw EcErrorException(
          path + " was found to be inconsistent but no bad stripes found with erasures " +
              JoinStripes(erasure_set),
          kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    // One stripe of redundancy must remain beyond the erasures and the bad stripes.
    if (erased.size() + bad.size() < static_cast<size_t>(code_blocks_)) return bad;
  }
  async_error_.store(EIO);
  throw EcErrorException("CheckRow of row " + std::to_string(row_no_) + " on file " + path +
                             " has too many corrupt stripes " + ". The file cannot be restored. " +
                             ec_state_holder_->ShortDebugString(),
                         kNoErrno, jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
}

std::set<int32_t> CodingRow::GetInconsistentStripes(const std::set<int32_t>& erasure_set,
                                                    const std::vector<int32_t>& excluded,
                                                    int64_t segment_size) {
  const std::string path = segment_->GetFilePath();
  int32_t unavailable = 0;
  for (int32_t s = 0; s < num_stripes_; ++s) {
    if (!ec_state_holder_->IsStripeAvailable(s)) ++unavailable;
  }
  if (unavailable >= code_blocks_) {
    throw EcErrorException(path + ": too many stripes unavailable for " + "consistency check",
                           EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  const std::vector<std::vector<int64_t>> sizes = GetStripeSizesPerBlockRow(segment_size).second;
  const std::vector<int32_t> erased(erasure_set.begin(), erasure_set.end());
  const bool encrypted = IsStripeEncrypted(0);
  const size_t bs = static_cast<size_t>(block_size_);
  std::set<int32_t> result;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int32_t block_row = static_cast<int32_t>(i);
    EcRepairMemoryHolder holder(path, data_blocks_, code_blocks_, block_size_);
    std::vector<int32_t> stripes_with_data;
    bool padded_parity = false;
    for (int32_t o = 0; o < num_stripes_; ++o) {
      // Members of the set are left out of the sources; their stored bytes are only read for the
      // comparison.
      if (erasure_set.count(o) != 0) continue;
      const size_t t = static_cast<size_t>(sizes[i][o]);
      char* target = holder.GetData(o);
      // A stripe without bytes in this block row still takes part in the code, as a full block of
      // zeros.
      if (t == 0) {
        BufferView zero = AllocateBlockBuffer(o, block_row);
        zero.ZeroRange(Range(0, block_size_));
        std::memcpy(target, zero.data(), bs);
        continue;
      }
      int64_t read_bytes = 0;
      bool is_padding_block = false;
      const BufferView block = referenced_objects_[o]->ReadRaw(
          Range(int64_t{block_row} * block_size_, block_size_), &read_bytes, &is_padding_block);
      if (!is_padding_block) {
        stripes_with_data.push_back(o);
      } else if (o >= data_blocks_) {
        padded_parity = true;
      }
      std::memcpy(target, block.data(), std::min(bs, static_cast<size_t>(block.size())));
      // Bytes behind the data end count as zeros.
      if (t < bs) std::memset(target + t, 0, bs - t);
    }
    if (encrypted && padded_parity) {
      // The block row holds no data and is not verified, unless the storage is damaged.
      if (!stripes_with_data.empty()) ThrowPaddedParityWithData(block_row, stripes_with_data);
      // Skips only this block row; differences found in earlier ones stay in the result.
      continue;
    }
    encoder_.Repair(erased, holder.data(), holder.parity());
    for (int32_t h : erased) {
      const size_t t = static_cast<size_t>(sizes[i][h]);
      // Excluded stripes are regenerated because the code needs them as erasures, but their stored
      // content is known to be unusable and would be reported as a difference.
      if (t == 0 || ContainsStripe(excluded, h)) continue;
      const BufferView cached = referenced_objects_[h]->GetBlockData(block_row);
      // A cached block shorter than the expected size counts as inconsistent, and testing that
      // first keeps memcmp within the buffer. Only the first t bytes are compared, not the zero
      // fill.
      if (static_cast<size_t>(cached.size()) < t ||
          std::memcmp(holder.GetData(h), cached.data(), t) != 0) {
        // One differing block row is enough to report the stripe for the whole row.
        result.insert(h);
      }
    }
  }
  return result;
}

}  // namespace norvane
