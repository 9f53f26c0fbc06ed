/*
 * Keeps the client's view of one file segment's stripes and answers from it whether the segment
 * can be read, written or restored and which commit ids its rows carry. Public queries take mutex_
 * and then use the Unmutexed helpers, which expect the lock to be held already; the geometry
 * methods need no lock, as they work only on sizes given at construction. Stripe health is judged
 * from each record's state, and freshness by comparing its commit id with current_commit_id_. Many
 * queries fail a CHECK until the holder is initialized. Among the methods here, only
 * CanRecommitUngracefullyClosedStripe() changes a stripe record.
 */
#include "client/ec/ec_state_holder.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/stripe_state.h"
#include "client/log/logging.h"
#include "client/oft/open_file_info.h"

namespace norvane {

// The per-row flags are sized from num_coding_rows, with a negative count treated as 0; a negative
// value converted to size_t would request an enormous vector.
EcStateHolder::EcStateHolder(std::string file_name, int32_t segment_index, int64_t segment_size,
                             int32_t num_data_stripes, int32_t num_code_stripes, int32_t block_size,
                             int64_t object_size, int32_t required_code_stripe_writes,
                             int64_t num_coding_rows, bool block_level_striping,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : file_name_(std::move(file_name)),
      segment_index_(segment_index),
      segment_size_(segment_size),
      num_data_stripes_(num_data_stripes),
      num_code_stripes_(num_code_stripes),
      block_size_(block_size),
      object_size_(object_size),
      required_code_stripe_writes_(required_code_stripe_writes),
      num_coding_rows_(num_coding_rows),
      block_level_striping_(block_level_striping),
      open_file_info_(std::move(open_file_info)),
      rows_written_on_current_commit_id_(static_cast<size_t>(std::max<int64_t>(num_coding_rows, 0)),
                                         false) {
  // The geometry methods divide by the block size, the object size and the row size, so none of
  // these may be zero. Zero code stripes are allowed.
  CHECK(num_data_stripes_ > 0 && num_code_stripes_ >= 0 && block_size_ > 0 && object_size_ > 0)
      << file_name_ << " d:" << num_data_stripes_ << " p:" << num_code_stripes_
      << " block size:" << block_size_ << " object size:" << object_size_;
  // Otherwise CanWriteUnmutexed() would ask for more healthy stripes than the segment has.
  CHECK(required_code_stripe_writes_ <= num_code_stripes_);
}

EcStateHolder::~EcStateHolder() = default;

// ---------------------------------------------------------------------------------------------
// Geometry

namespace {

// ceil(size / unit) for size >= 0 and unit > 0, without overflow near the largest sizes.
int64_t DivideRoundingUp(int64_t size, int64_t unit) {
  return size / unit + (size % unit != 0 ? 1 : 0);
}

}  // namespace

// A row spans one object on each data stripe, and a partly filled row counts as a whole one. With
// 4 data stripes and objects of 100 bytes a row holds 400 bytes, so 825 bytes need 3 rows.
int64_t EcStateHolder::GetNumRows(int64_t size) const {
  if (size <= 0) return 0;
  return DivideRoundingUp(size, num_data_stripes_ * object_size_);
}

// Continuing with 4 data stripes, 100-byte objects and blocks of 10: 825 bytes leave 25 in the
// last row. Block-level striping spreads them over 3 stripes, while otherwise they all fit in the
// first stripe's object.
int32_t EcStateHolder::GetNumDataStripesInLastRow(int64_t size) const {
  const int64_t row_bytes = num_data_stripes_ * object_size_;
  int64_t rest = size > 0 ? size % row_bytes : 0;
  // A remainder of 0 means that the last row is full, not empty, so 800 bytes yield all 4 stripes.
  // A size of 0 also ends up here and yields all data stripes.
  if (rest == 0) rest = row_bytes;
  const int64_t unit = block_level_striping_ ? block_size_ : object_size_;
  return static_cast<int32_t>(std::min<int64_t>(num_data_stripes_, DivideRoundingUp(rest, unit)));
}

// Considers the whole size instead of the last row. Once the first unit on each data stripe is
// used, more data cannot raise the count, hence the cap.
int32_t EcStateHolder::GetNumDataStripesWithData(int64_t size) const {
  if (size <= 0) return 0;
  const int64_t unit = block_level_striping_ ? block_size_ : object_size_;
  return static_cast<int32_t>(std::min<int64_t>(num_data_stripes_, DivideRoundingUp(size, unit)));
}

// ---------------------------------------------------------------------------------------------
// Holder state and one stripe

bool EcStateHolder::IsInitialized() const {
  MutexLock lock(&mutex_);
  return initialized_;
}

int64_t EcStateHolder::GetCurrentCommitId() const {
  MutexLock lock(&mutex_);
  return current_commit_id_;
}

int64_t EcStateHolder::GetMaxCommitId() const {
  MutexLock lock(&mutex_);
  return max_commit_id_;
}

// The returned reference points into guarded state, so callers must hold mutex_ for as long as
// they use it.
const std::vector<StripeState>& EcStateHolder::StatesUnmutexed() const {
  CHECK(stripe_states_) << "State holder uninitialized";
  return *stripe_states_;
}

// The at() call makes a bad stripe number throw std::out_of_range instead of touching foreign
// memory; a negative number converts to a huge index and throws as well.
StripeState& EcStateHolder::StripeUnmutexed(int stripe) {
  CHECK(stripe_states_) << "State holder uninitialized";
  return stripe_states_->at(stripe);
}

const StripeState& EcStateHolder::StripeUnmutexed(int stripe) const {
  return StatesUnmutexed().at(stripe);
}

bool EcStateHolder::IsStripeAvailableUnmutexed(int stripe) const {
  return StripeUnmutexed(stripe).IsAvailable();
}

bool EcStateHolder::IsStripeHealthyUnmutexed(int stripe) const {
  return StripeUnmutexed(stripe).IsHealthy();
}

bool EcStateHolder::IsStripeOutdatedUnmutexed(int stripe) const {
  return StripeUnmutexed(stripe).state == StripeState::OUTDATED;
}

// Stricter than healthy: the stripe must also have reached the current commit id. Presence is
// tested separately because an unset protobuf number reads as its default, which could equal a
// current commit id of 0.
bool EcStateHolder::IsStripeCurrentUnmutexed(int stripe) const {
  const StripeState& record = StripeUnmutexed(stripe);
  return record.state == StripeState::HEALTHY && record.ec_state.has_commit_id() &&
         record.ec_state.commit_id() == current_commit_id_;
}

bool EcStateHolder::WasStripeRegeneratedUnmutexed(int stripe) const {
  const osd::EcState& ec_state = StripeUnmutexed(stripe).ec_state;
  return !ec_state.has_regenerate_truncate_zero() || ec_state.regenerate_truncate_zero();
}

bool EcStateHolder::IsStripeAvailable(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeAvailableUnmutexed(stripe);
}

bool EcStateHolder::IsStripeUnknown(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeUnmutexed(stripe).state == StripeState::UNKNOWN;
}

bool EcStateHolder::IsStripeHealthy(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeHealthyUnmutexed(stripe);
}

bool EcStateHolder::IsStripeOutdated(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeOutdatedUnmutexed(stripe);
}

bool EcStateHolder::IsStripeLost(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeUnmutexed(stripe).state == StripeState::LOST;
}

bool EcStateHolder::IsStripeCurrent(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeCurrentUnmutexed(stripe);
}

bool EcStateHolder::IsStripeDirty(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeUnmutexed(stripe).ec_state.dirty();
}

bool EcStateHolder::WasStripeRegenerated(int stripe) const {
  MutexLock lock(&mutex_);
  return WasStripeRegeneratedUnmutexed(stripe);
}

int64_t EcStateHolder::GetFileCreateTimestampMs(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeUnmutexed(stripe).ec_state.file_create_timestamp_ms();
}

int64_t EcStateHolder::GetObjectCommitId(int stripe, int64_t object) const {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  const osd::EcState& ec_state = StripeUnmutexed(stripe).ec_state;
  // An index outside the list gives 0, the value used throughout for no object. A stripe with
  // three recorded objects therefore answers 0 for object 3, while a bad stripe number still
  // throws.
  if (object < 0 || object >= ec_state.object_commit_ids_size()) return 0;
  return ec_state.object_commit_ids(static_cast<int>(object));
}

// Returns a copy, so the caller can use it after the lock is released. The list may be shorter
// than the number of rows.
std::vector<int64_t> EcStateHolder::GetObjectCommitIdsForStripe(int stripe) const {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  const osd::EcState& ec_state = StripeUnmutexed(stripe).ec_state;
  return std::vector<int64_t>(ec_state.object_commit_ids().begin(),
                              ec_state.object_commit_ids().end());
}

// ---------------------------------------------------------------------------------------------
// Stripe lists

std::vector<int> EcStateHolder::GetCurrentHealthyStripes() const {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  std::vector<int> stripes;
  const std::vector<StripeState>& states = StatesUnmutexed();
  for (int n = 0; n < static_cast<int>(states.size()); ++n) {
    if (states[n].state == StripeState::HEALTHY) stripes.push_back(n);
  }
  return stripes;
}

// The exact complement of GetCurrentHealthyStripes(): every state other than HEALTHY counts,
// including UNKNOWN. GetUnhealthyStripes() relies on the record's IsUnhealthy() instead, so do not
// swap one for the other.
std::vector<int> EcStateHolder::GetCurrentUnhealthyStripes() const {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  std::vector<int> stripes;
  const std::vector<StripeState>& states = StatesUnmutexed();
  for (int n = 0; n < static_cast<int>(states.size()); ++n) {
    if (states[n].state != StripeState::HEALTHY) stripes.push_back(n);
  }
  return stripes;
}

std::vector<int> EcStateHolder::GetUnhealthyStripes() const {
  MutexLock lock(&mutex_);
  std::vector<int> stripes;
  const std::vector<StripeState>& states = StatesUnmutexed();
  for (int n = 0; n < static_cast<int>(states.size()); ++n) {
    if (states[n].IsUnhealthy()) stripes.push_back(n);
  }
  return stripes;
}

std::vector<int> EcStateHolder::GetAvailableStripes() const {
  MutexLock lock(&mutex_);
  std::vector<int> stripes;
  const std::vector<StripeState>& states = StatesUnmutexed();
  for (int n = 0; n < static_cast<int>(states.size()); ++n) {
    if (states[n].IsAvailable()) stripes.push_back(n);
  }
  return stripes;
}

std::vector<int> EcStateHolder::GetUngracefullyClosedStripes() const {
  MutexLock lock(&mutex_);
  std::vector<int> stripes;
  const std::vector<StripeState>& states = StatesUnmutexed();
  for (int n = 0; n < static_cast<int>(states.size()); ++n) {
    // Only the flag decides here, so a listed stripe can be in any state.
    if (states[n].ec_state.ungracefully_closed()) stripes.push_back(n);
  }
  return stripes;
}

// Treats k as the number of leading data stripes that matter and leaves out the later ones, while
// code stripes stay eligible. For a 4+2 segment and k = 2 the candidates are 0, 1, 4 and 5, minus
// the excluded and the not healthy ones.
std::vector<int> EcStateHolder::GetHealthyStripesForRecovery(
    int64_t k, const std::vector<int>& excluded) const {
  MutexLock lock(&mutex_);
  std::vector<int> stripes;
  // Without the clamp, a negative k could convert to a huge size and make reserve() throw.
  stripes.reserve(
      static_cast<size_t>(std::clamp<int64_t>(k, 0, num_data_stripes_) + num_code_stripes_));
  for (int n = 0; n < NumStripes(); ++n) {
    if (k <= n && n < num_data_stripes_) continue;
    if (std::find(excluded.begin(), excluded.end(), n) != excluded.end()) continue;
    if (IsStripeHealthyUnmutexed(n)) stripes.push_back(n);
  }
  return stripes;
}

// Keeps one entry per stripe so that positions match stripe numbers; a stripe that is neither
// healthy nor outdated, or has no commit id, contributes 0 rather than being dropped.
std::vector<int64_t> EcStateHolder::GetStripeCommitIds() const {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  std::vector<int64_t> commit_ids;
  for (const StripeState& record : StatesUnmutexed()) {
    const bool counts = record.ec_state.has_commit_id() && (record.state == StripeState::HEALTHY ||
                                                            record.state == StripeState::OUTDATED);
    commit_ids.push_back(counts ? record.ec_state.commit_id() : 0);
  }
  return commit_ids;
}

// ---------------------------------------------------------------------------------------------
// Counts

int32_t EcStateHolder::GetNumHealthyStripesUnmutexed() const {
  const std::vector<StripeState>& states = StatesUnmutexed();
  return static_cast<int32_t>(std::count_if(states.begin(), states.end(),
                                            [](const StripeState& s) { return s.IsHealthy(); }));
}

int32_t EcStateHolder::GetNumUnknownStripesUnmutexed() const {
  const std::vector<StripeState>& states = StatesUnmutexed();
  return static_cast<int32_t>(std::count_if(states.begin(), states.end(), [](const StripeState& s) {
    return s.state == StripeState::UNKNOWN;
  }));
}

int32_t EcStateHolder::GetNumLostStripesUnmutexed() const {
  const std::vector<StripeState>& states = StatesUnmutexed();
  return static_cast<int32_t>(std::count_if(states.begin(), states.end(), [](const StripeState& s) {
    return s.state == StripeState::LOST;
  }));
}

// Leaves out UNKNOWN stripes on purpose of the callers: CheckReadable() uses this count to tell
// lasting damage from stripes that are merely unreachable.
int32_t EcStateHolder::GetNumOutdatedOrLostStripesUnmutexed() const {
  const std::vector<StripeState>& states = StatesUnmutexed();
  return static_cast<int32_t>(std::count_if(states.begin(), states.end(), [](const StripeState& s) {
    return s.state == StripeState::OUTDATED || s.state == StripeState::LOST;
  }));
}

int32_t EcStateHolder::GetNumHealthyStripes() const {
  MutexLock lock(&mutex_);
  return GetNumHealthyStripesUnmutexed();
}

int32_t EcStateHolder::GetNumUnknownStripes() const {
  MutexLock lock(&mutex_);
  return GetNumUnknownStripesUnmutexed();
}

int32_t EcStateHolder::GetNumLostStripes() const {
  MutexLock lock(&mutex_);
  return GetNumLostStripesUnmutexed();
}

int32_t EcStateHolder::GetNumOutdatedOrLostStripes() const {
  MutexLock lock(&mutex_);
  return GetNumOutdatedOrLostStripesUnmutexed();
}

int32_t EcStateHolder::GetNumRegeneratedStripes() const {
  int32_t regenerated = 0;
  for (int n = 0; n < NumStripes(); ++n) {
    MutexLock lock(&mutex_);
    if (WasStripeRegeneratedUnmutexed(n)) ++regenerated;
  }
  return regenerated;
}

// Gives the length of the longest object list among healthy data stripes, or 0 if none is healthy.
// Code stripes are not considered.
int32_t EcStateHolder::GetMaxNumObjectCommitIdsOfDataStripe() const {
  MutexLock lock(&mutex_);
  int32_t most = 0;
  for (int n = 0; n < num_data_stripes_; ++n) {
    const StripeState& record = StripeUnmutexed(n);
    if (record.state != StripeState::HEALTHY) continue;
    most = std::max(most, static_cast<int32_t>(record.ec_state.object_commit_ids_size()));
  }
  return most;
}

// Each data stripe that is not healthy must be made up for by one more code stripe. In a 4+2
// segment requiring 1 code write, four healthy data stripes give 1 and three give 2. Two would
// give 3, more than the code stripes that exist.
int32_t EcStateHolder::GetNumRequiredCodeStripeWrites() const {
  MutexLock lock(&mutex_);
  int32_t healthy_data_stripes = 0;
  for (int n = 0; n < num_data_stripes_; ++n) {
    if (IsStripeHealthyUnmutexed(n)) ++healthy_data_stripes;
  }
  return num_data_stripes_ + required_code_stripe_writes_ - healthy_data_stripes;
}

// ---------------------------------------------------------------------------------------------
// Readiness

bool EcStateHolder::CanReadUnmutexed() const {
  CHECK(initialized_);
  // Any num_data_stripes_ healthy stripes suffice, whether data or code, because the missing ones
  // can be decoded from them.
  return GetNumHealthyStripesUnmutexed() >= num_data_stripes_;
}

bool EcStateHolder::CanRead() const {
  MutexLock lock(&mutex_);
  return CanReadUnmutexed();
}

// Needs the read quorum plus the required code stripes: a 4+2 segment with 1 required code write
// is writable with five healthy stripes. Emergency reading blocks writes however many stripes are
// healthy.
bool EcStateHolder::CanWriteUnmutexed() const {
  CHECK(initialized_);
  return GetNumHealthyStripesUnmutexed() >= num_data_stripes_ + required_code_stripe_writes_ &&
         !emergency_reading_;
}

bool EcStateHolder::CanWrite() const {
  MutexLock lock(&mutex_);
  return CanWriteUnmutexed();
}

// Returns quietly if the segment is readable and otherwise picks the error by cause. In a 4+2
// segment, three outdated or lost stripes give EPERM, as waiting for devices does not help. One
// lost and two unknown stripes give EAGAIN, because the unknown ones may return.
void EcStateHolder::CheckReadable() const {
  MutexLock lock(&mutex_);
  if (CanReadUnmutexed()) return;
  if (GetNumOutdatedOrLostStripesUnmutexed() > num_code_stripes_) {
    throw EcErrorException(
        "File " + file_name_ + " is not readable as too many stripes are outdated or lost.", EPERM,
        jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
  }
  throw EcErrorException("File " + file_name_ +
                             " is not readable. Please make sure that all devices and services "
                             "are available.",
                         EAGAIN, jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
}

// Counts only outdated and lost stripes, so unknown ones do not make it false. With 4+2 and 1
// required code write, one such stripe is tolerated and two are not.
bool EcStateHolder::CanTolerateUnhealthyStripesForWrite() const {
  MutexLock lock(&mutex_);
  return GetNumOutdatedOrLostStripesUnmutexed() <= num_code_stripes_ - required_code_stripe_writes_;
}

bool EcStateHolder::HasUnhealthyDataStripe() const {
  MutexLock lock(&mutex_);
  // Data stripes come first in the numbering, so this range leaves out the code stripes.
  for (int n = 0; n < num_data_stripes_; ++n) {
    if (StripeUnmutexed(n).IsUnhealthy()) return true;
  }
  return false;
}

bool EcStateHolder::NeedsRestoreUnmutexed() const {
  for (const StripeState& record : StatesUnmutexed()) {
    // Only dirt at the current commit id calls for a restore; a dirty stripe left on another
    // commit id does not count here, though HasDirtyStripe() reports it.
    if (record.ec_state.dirty() && record.ec_state.commit_id() == current_commit_id_) return true;
  }
  if (GetNumUnknownStripesUnmutexed() < num_code_stripes_) return !CanReadUnmutexed();
  return false;
}

bool EcStateHolder::NeedsRestore() const {
  MutexLock lock(&mutex_);
  return NeedsRestoreUnmutexed();
}

// Accepts a stripe only if it was closed ungracefully, is not dirty and stands at the current
// commit id. Despite its question-like name it can modify the record, which is why it is not
// const.
bool EcStateHolder::CanRecommitUngracefullyClosedStripe(int stripe) {
  MutexLock lock(&mutex_);
  StripeState& record = StripeUnmutexed(stripe);
  const osd::EcState& ec_state = record.ec_state;
  if (!ec_state.ungracefully_closed() || ec_state.dirty() ||
      ec_state.commit_id() != current_commit_id_) {
    return false;
  }
  // A stripe at commit id 5 must not list an object at 6. Such a stripe is counted in the metric
  // and marked outdated, so later queries no longer see it as healthy. The loop ends right there
  // because the record it iterates over has just been changed.
  for (int64_t object_commit_id : ec_state.object_commit_ids()) {
    if (object_commit_id > current_commit_id_) {
      clientErasureCodingIllegalStripeCommitId.Increment();
      record.MarkOutdatedAtZero();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Row commit ids

int64_t EcStateHolder::GetMaxObjectCommitIdUnmutexed(
    int64_t row, const std::function<bool(const StripeState&)>& predicate) const {
  // Finds the highest object commit id of a row among the stripes the predicate accepts, and
  // returns 0 if none stores an object there or the row is negative. The caller must hold mutex_.
  CHECK_OR_THROW(initialized_) << "State holder for " << file_name_ << " not initialized.";
  int64_t newest = 0;
  if (row < 0) return newest;
  for (const StripeState& record : StatesUnmutexed()) {
    // Stripes on another commit id are ignored whatever the predicate says, so a stale stripe
    // cannot influence the result.
    if (!predicate(record) || record.ec_state.commit_id() != current_commit_id_) continue;
    if (record.ec_state.object_commit_ids_size() <= row) continue;
    newest = std::max(newest, record.ec_state.object_commit_ids(static_cast<int>(row)));
  }
  return newest;
}

namespace {

bool IsHealthyValue(const StripeState& record) {
  return record.state == StripeState::HEALTHY;
}

}  // namespace

int64_t EcStateHolder::GetMaxObjectCommitIdForRow(int64_t row) const {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(row, IsHealthyValue);
}

// Also accepts outdated and lost stripes, as long as their commit id is the current one; just the
// unknown ones are left out.
int64_t EcStateHolder::GetMaxObjectCommitIdForRestore(int64_t row) const {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(
      row, [](const StripeState& record) { return record.state != StripeState::UNKNOWN; });
}

// Yields an id above both the last commit and anything healthy stripes store in the row, so the
// write-back counts as newer. With a current id of 7, a row at 9 gives 10 and an empty row gives
// 8.
int64_t EcStateHolder::GetCommitIdToWriteBack(int64_t row) const {
  MutexLock lock(&mutex_);
  return std::max(GetMaxObjectCommitIdUnmutexed(row, IsHealthyValue), current_commit_id_) + 1;
}

// True if the row already holds committed data. With a current id of 5, a newest object at 3
// answers at once, while 0 or 6 leaves the decision to the row's written flag.
bool EcStateHolder::NeedsInPlaceUpdates(int64_t row) const {
  MutexLock lock(&mutex_);
  const int64_t newest = GetMaxObjectCommitIdUnmutexed(row, IsHealthyValue);
  if (newest > 0 && newest <= current_commit_id_) return true;
  // Reached only if the commit ids did not settle it; a row outside the coding rows then throws
  // std::out_of_range.
  return rows_written_on_current_commit_id_.at(static_cast<size_t>(row));
}

// Unlike the maximum queries, this looks at every stripe regardless of state or commit id, so an
// object on an outdated or lost stripe is enough.
bool EcStateHolder::StoresAnyObjectOfRow(int64_t row) const {
  MutexLock lock(&mutex_);
  CHECK_OR_THROW(initialized_) << "State holder for " << file_name_ << " not initialized.";
  if (row < 0) return false;
  for (const StripeState& record : StatesUnmutexed()) {
    if (record.ec_state.object_commit_ids_size() <= row) continue;
    if (record.ec_state.object_commit_ids(static_cast<int>(row)) > 0) return true;
  }
  return false;
}

bool EcStateHolder::CodingRowWasWrittenOnCurrentCommitId(int64_t row) const {
  MutexLock lock(&mutex_);
  return rows_written_on_current_commit_id_.at(static_cast<size_t>(row));
}

// ---------------------------------------------------------------------------------------------
// Stripe-loss check

void EcStateHolder::ThrowIfTooManyStripesLost(bool for_write) const {
  int32_t lost = 0;
  {
    // The lock covers just the count, so building the message, logging and throwing happen without
    // it.
    MutexLock lock(&mutex_);
    lost = GetNumLostStripesUnmutexed();
  }
  // Writing tolerates one loss fewer than reading: a 4+2 segment may lose two stripes and still
  // pass for reads, but only one for writes.
  const int32_t tolerance = for_write ? num_code_stripes_ - 1 : num_code_stripes_;
  if (lost <= tolerance) return;
  std::ostringstream message;
  message << "In total " << lost << " stripes of file " << file_name_
          << " are erroneous on segment " << segment_index_ << " with " << num_data_stripes_ << "+"
          << num_code_stripes_ << " code which can only tolerate up"
          << " to " << tolerance << " failing stripes" << (for_write ? " to write" : "") << ". "
          << ShortDebugString() << " Please make sure that all devices and services are available.";
  LOG(ERROR) << message.str();
  throw EcErrorException(message.str(), EIO, jni::JniEcError::TOO_MANY_STRIPES_LOST);
}

}  // namespace norvane
