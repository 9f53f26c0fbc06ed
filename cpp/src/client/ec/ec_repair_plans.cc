// The catch-up and restore plans of the EC state holder and the tests that decide whether a
// catch-up, restore or rebuild is needed and possible. Nothing here changes the holder.

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "JNI/JNI.pb.h"
#include "client/base/exceptions.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/log/logging.h"

namespace norvane {

// Looks at whole stripes, so it can be true while GetCatchUpRepairPlan() returns an empty plan,
// namely when no row holds an object newer than the outdated stripe's commit id.
bool EcStateHolder::NeedsCatchUp() const {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  for (const StripeState& record : StatesUnmutexed()) {
    if (record.state == StripeState::OUTDATED) return true;
  }
  return false;
}

// Maps each row that needs work to the outdated stripes that are behind in it. Comparing row by
// row spares the unchanged ones: for a stripe last committed at 7, a row whose newest object is at
// 6 is skipped, while a row at 8 lists the stripe.
CatchUpRepairPlan EcStateHolder::GetCatchUpRepairPlan(int64_t segment_size) const {
  MutexLock lock(&mutex_);
  CatchUpRepairPlan plan;
  const int64_t rows = GetNumRows(segment_size);
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t newest = GetMaxObjectCommitIdUnmutexed(
        row, [](const StripeState& record) { return record.state == StripeState::HEALTHY; });
    // Zero means that no healthy stripe at the current commit id stores an object of this row, so
    // there is nothing to catch up with.
    if (newest == 0) continue;
    std::vector<int32_t> stripes;
    const std::vector<StripeState>& states = StatesUnmutexed();
    for (int32_t n = 0; n < static_cast<int32_t>(states.size()); ++n) {
      if (states[n].state == StripeState::OUTDATED && states[n].ec_state.commit_id() < newest) {
        stripes.push_back(n);
      }
    }
    if (!stripes.empty()) plan[row] = std::move(stripes);
  }
  return plan;
}

RestorePlan EcStateHolder::GetRestorePlan(int64_t segment_size) const {
  MutexLock lock(&mutex_);
  RestorePlan plan;
  if (segment_size <= 0) return plan;
  // Beyond this limit fewer than num_data_stripes_ known stripes remain, too few to decode from. A
  // 4+2 file still gets a plan with two unknown stripes but EAGAIN with three, since unknown
  // stripes may become reachable again.
  if (GetNumUnknownStripesUnmutexed() > num_code_stripes_) {
    throw EcErrorException(
        "File " + file_name_ + " cannot be restored as too many stripes are unavailable.", EAGAIN,
        jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  const std::vector<StripeState>& states = StatesUnmutexed();
  auto object_commit_id = [&states](int32_t stripe, int64_t row) -> int64_t {
    const osd::EcState& ec_state = states[static_cast<size_t>(stripe)].ec_state;
    return row < ec_state.object_commit_ids_size()
               ? ec_state.object_commit_ids(static_cast<int>(row))
               : 0;
  };
  const int64_t rows = GetNumRows(segment_size);
  for (int64_t row = 0; row < rows; ++row) {
    const int32_t data_stripes_with_data =
        row == rows - 1 ? GetNumDataStripesInLastRow(segment_size) : num_data_stripes_;
    std::set<int32_t> to_rewrite;
    std::vector<int32_t> survivors;
    for (int32_t n = 0; n < NumStripes(); ++n) {
      // Data stripes past the end of the data store nothing in this row, while code stripes always
      // take part. With 4+2 and two data stripes filled, the loop handles 0, 1, 4 and 5.
      if (n >= data_stripes_with_data && n < num_data_stripes_) continue;
      if (IsStripeCurrentUnmutexed(n)) {
        survivors.push_back(n);
      } else {
        to_rewrite.insert(n);
      }
    }
    int64_t newest = 0;
    for (int32_t n : survivors) newest = std::max(newest, object_commit_id(n, row));
    // Survivors are compared only if one of them holds an object newer than the last commit;
    // otherwise just the stripes that are not current get rewritten.
    if (newest > current_commit_id_) {
      // The newest version that enough survivors hold to decode it.
      std::map<int64_t, std::vector<int32_t>> versions;
      std::optional<int64_t> decodable;
      for (int32_t n : survivors) {
        const int64_t version = object_commit_id(n, row);
        std::vector<int32_t>& group = versions[version];
        group.push_back(n);
        if (static_cast<int32_t>(group.size()) >= num_data_stripes_) decodable = version;
      }
      std::optional<int64_t> kept;
      if (decodable.has_value()) {
        kept = *decodable;
      } else if (static_cast<int32_t>(survivors.size()) > num_data_stripes_) {
        kept = newest;
      }
      if (kept.has_value()) {
        for (int32_t n : survivors) {
          if (object_commit_id(n, row) != *kept) to_rewrite.insert(n);
        }
      }
    }
    if (!to_rewrite.empty()) plan[row] = std::move(to_rewrite);
  }
  return plan;
}

// Counts the union of the stripes to repair and those not healthy, so a stripe in both counts
// once. In a 4+2 file with 1 and 5 unhealthy, repairing {1} gives two and passes, while repairing
// {0} gives three and fails.
bool EcStateHolder::HasEnoughStripesToRepair(const std::vector<int>& stripes) const {
  MutexLock lock(&mutex_);
  std::set<int> involved(stripes.begin(), stripes.end());
  const std::vector<StripeState>& states = StatesUnmutexed();
  for (int n = 0; n < static_cast<int>(states.size()); ++n) {
    if (!states[n].IsHealthy()) involved.insert(n);
  }
  return static_cast<int32_t>(involved.size()) <= num_code_stripes_;
}

bool EcStateHolder::HasDirtyStripe() const {
  MutexLock lock(&mutex_);
  // Answers false before initialization, where StatesUnmutexed() would fail its CHECK.
  if (!initialized_ || !stripe_states_) return false;
  for (const StripeState& record : *stripe_states_) {
    if (record.ec_state.dirty()) return true;
  }
  return false;
}

bool EcStateHolder::HasUnhealthyStripe() const {
  MutexLock lock(&mutex_);
  if (!initialized_ || !stripe_states_) return false;
  for (const StripeState& record : *stripe_states_) {
    if (record.IsUnhealthy()) return true;
  }
  return false;
}

// Must not hold mutex_ itself, because the per-stripe and per-row queries it calls each take that
// lock.
std::vector<int64_t> EcStateHolder::GetRowsWithMissingDataObjects(int64_t segment_size) const {
  std::vector<int64_t> rows_found;
  const int64_t rows = GetNumRows(segment_size);
  for (int64_t row = 0; row < rows; ++row) {
    if (GetMaxObjectCommitIdForRow(row) == 0) continue;
    const int32_t data_stripes_with_data =
        row == rows - 1 ? GetNumDataStripesInLastRow(segment_size) : num_data_stripes_;
    for (int32_t n = 0; n < data_stripes_with_data; ++n) {
      if (IsStripeHealthy(n) && GetObjectCommitId(n, row) == 0) rows_found.push_back(row);
    }
  }
  return rows_found;
}

}  // namespace norvane
