// The changes of the EC state holder: merges of fetched stripe states, marks of single stripes,
// writes, truncates, commits, emergency reading and resets.

#include <algorithm>
#include <string>
#include <utility>

#include "client/base/exceptions.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

// Returns 0 when no object commit ids are listed, so a stripe without objects does not look newer
// than its last commit.
int64_t HighestObjectCommitId(const osd::EcState& ec_state) {
  int64_t highest = 0;
  for (int64_t id : ec_state.object_commit_ids()) highest = std::max(highest, id);
  return highest;
}

// The state value of a stripe after a merge, from its value before (`old_value`) and the
// classified fetched record `fetched`. `old_commit_id` is the stripe's commit id before.
StripeState::Value MergedStripeValue(StripeState::Value old_value, int64_t old_commit_id,
                                     const StripeState& fetched, int64_t highest_fetched,
                                     bool* unexpectedly_reset) {
  *unexpectedly_reset = false;
  // The old value decides how far a fetched one is believed: LOST is final here, and OUTDATED is
  // left only for LOST or for a newer commit.
  switch (old_value) {
    case StripeState::UNKNOWN:
      return fetched.state;
    case StripeState::UNUSED:
      return fetched.state == StripeState::UNKNOWN ? StripeState::UNUSED : fetched.state;
    case StripeState::HEALTHY:
      // A stripe that did not answer says nothing about its data, so the held value stays.
      if (fetched.state == StripeState::UNKNOWN) return StripeState::HEALTHY;
      if (fetched.state == StripeState::UNUSED) {
        *unexpectedly_reset = true;
        // A stripe that had data and now reports none cannot count as HEALTHY, nor as UNUSED,
        // which a later fetch could turn into HEALTHY at once.
        return StripeState::OUTDATED;
      }
      return fetched.state;
    case StripeState::OUTDATED:
      if (fetched.state == StripeState::LOST) return StripeState::LOST;
      // The way back to HEALTHY needs a commit made after the stripe fell behind. With old id 5, a
      // fetched 7 that is also the highest of the set restores it; a fetched 5 leaves it OUTDATED
      // even if 5 is the highest.
      if (fetched.state == StripeState::HEALTHY && fetched.ec_state.commit_id() > old_commit_id &&
          fetched.ec_state.commit_id() == highest_fetched) {
        return StripeState::HEALTHY;
      }
      return StripeState::OUTDATED;
    case StripeState::LOST:
      return StripeState::LOST;
  }
  return fetched.state;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Merge

void EcStateHolder::Update(std::unique_ptr<std::vector<StripeState>> new_states) {
  // The null test comes first because size() on a null pointer is undefined. The merge pairs
  // records by index, so there must be one for each data and parity stripe.
  if (new_states == nullptr ||
      new_states->size() != static_cast<size_t>(num_data_stripes_ + num_code_stripes_)) {
    LOG(FATAL) << "Assertion has failed new_states->size() == (num_data_stripes_ + "
                  "num_code_stripes_): ";
  }
  MutexLock lock(&mutex_);
  // During emergency reading the fetched set replaces the held one outright, and no commit id
  // check applies.
  if (emergency_reading_) {
    AdoptStatesForEmergencyReadingUnmutexed(std::move(new_states));
  } else {
    const int64_t old_commit_id = current_commit_id_;
    const auto [highest_fetched, ok] = MergeNewStatesUnmutexed(std::move(new_states));
    // The throw leaves before the publish; current_commit_id_ keeps its value, while the records
    // have already been merged.
    if (!ok) {
      throw NorvaneException("EC commit ID of " + file_name_ + " decreased from " +
                             std::to_string(old_commit_id) + " to " +
                             std::to_string(highest_fetched));
    }
  }
  PublishStateUnmutexed();
}

// Works in two passes: the first finds the highest commit id of the whole set, the second judges
// each record against it, so a stripe behind its peers is recognised whatever its index. The
// returned flag is false when available stripes report a lower id than the one held. Requires
// mutex_ to be held.
std::pair<int64_t, bool> EcStateHolder::MergeNewStatesUnmutexed(
    std::unique_ptr<std::vector<StripeState>> new_states) {
  std::vector<StripeState>& fetched = *new_states;
  int64_t highest_fetched = 0;
  bool any_available = false;
  std::vector<int64_t> highest_object(fetched.size(), 0);
  for (size_t n = 0; n < fetched.size(); ++n) {
    if (fetched[n].ec_state.has_commit_id()) {
      highest_fetched = std::max(highest_fetched, fetched[n].ec_state.commit_id());
    }
    if (fetched[n].IsAvailable()) any_available = true;
    highest_object[n] = HighestObjectCommitId(fetched[n].ec_state);
  }

  const bool had_records = stripe_states_ != nullptr;
  for (size_t n = 0; n < fetched.size(); ++n) {
    StripeState& record = fetched[n];
    osd::EcState& ec_state = record.ec_state;
    // Classify the fetched record.
    if (ec_state.ungracefully_closed()) {
      // An ungraceful close outranks the commit id: the stripe is OUTDATED even if its id equals
      // the highest.
      record.state = StripeState::OUTDATED;
      clientErasureCodingOpenUngracefullyClosedStripe.Increment();
    } else if (record.IsHealthy() && ec_state.commit_id() != highest_fetched) {
      // With ids 7, 7 and 6 the third stripe becomes OUTDATED, as it missed the commit that made
      // 7.
      record.state = StripeState::OUTDATED;
    } else if (record.state == StripeState::HEALTHY && highest_fetched == 0 && !ec_state.dirty() &&
               ec_state.object_commit_ids_size() == 0) {
      record.state = StripeState::UNUSED;
    }
    // Object ids count too, since writes not yet committed can carry ids above the stripe commit
    // ids.
    max_commit_id_ = std::max(max_commit_id_, highest_object[n]);
    // Objects newer than the stripe's last commit while the stripe claims no uncommitted writes.
    if (!ec_state.dirty() && highest_object[n] > ec_state.commit_id()) {
      if (record.state == StripeState::HEALTHY) {
        LOG(ERROR) << file_name_ << " stripe " << n << " in illegal state! Max object commit id "
                   << highest_object[n] << " exceeds stripe commit id " << ec_state.commit_id();
        clientErasureCodingIllegalStripeCommitId.Increment();
        record.MarkOutdatedAtZero();
      } else if (ec_state.ungracefully_closed()) {
        record.MarkOutdatedAtZero();
      }
    }
    // On the first fetch there is nothing to merge with. The classification was written into the
    // fetched vector itself, which is adopted whole after the loop.
    if (!had_records) continue;
    StripeState& old = (*stripe_states_)[n];
    bool unexpectedly_reset = false;
    // Must run before the EC data is overwritten below: it compares the fetched commit id with the
    // old one, and after the copy both would be equal, so an OUTDATED stripe could not recover.
    old.state = MergedStripeValue(old.state, old.ec_state.commit_id(), record, highest_fetched,
                                  &unexpectedly_reset);
    if (unexpectedly_reset) {
      LOG(WARNING) << "Stripe " << n << " of file " << file_name_
                   << " was unexpectedly reset. Considering outdated.";
    }
    // A stripe that did not answer keeps its last known EC data, which a later merge compares
    // with.
    if (record.state != StripeState::UNKNOWN) old.ec_state = record.ec_state;
  }

  if (!had_records) {
    stripe_states_ = std::move(new_states);
    initialized_ = true;
  }
  max_commit_id_ = std::max(max_commit_id_, highest_fetched);
  // With 7 held and no stripe available, highest_fetched 0 is accepted and 7 stays. If a stripe is
  // available and the highest id is 5, the flag is false and Update throws.
  if (highest_fetched < current_commit_id_) {
    // Nothing answered: nothing is lost, the segment commit id stays.
    return {highest_fetched, !any_available};
  }
  current_commit_id_ = highest_fetched;
  return {highest_fetched, true};
}

// Evens out the records so that their commit ids no longer set available stripes apart: these
// become HEALTHY at id 1 without the dirty flag, while the others get id 0 and keep their state.
// Requires mutex_ to be held.
void EcStateHolder::AdoptStatesForEmergencyReadingUnmutexed(
    std::unique_ptr<std::vector<StripeState>> new_states) {
  for (StripeState& record : *new_states) {
    if (record.IsAvailable()) {
      record.state = StripeState::HEALTHY;
      record.ec_state.set_commit_id(1);
      record.ec_state.set_dirty(false);
    } else {
      record.ec_state.set_commit_id(0);
    }
  }
  stripe_states_ = std::move(new_states);
}

// Makes all stripes HEALTHY at id 0, LOST and OUTDATED ones included. Once the flag is set, later
// Update calls adopt what they fetch instead of merging it.
void EcStateHolder::ResetForEmergencyReading() {
  MutexLock lock(&mutex_);
  CHECK(stripe_states_) << "State holder uninitialized";
  emergency_reading_ = true;
  for (StripeState& record : *stripe_states_) {
    record.state = StripeState::HEALTHY;
    record.ec_state.set_commit_id(0);
    record.ec_state.set_dirty(false);
  }
  PublishStateUnmutexed();
}

void EcStateHolder::RefreshStripeStates(const std::vector<int>& stripes,
                                        const std::vector<StripeState>& refreshed) {
  MutexLock lock(&mutex_);
  for (int n : stripes) {
    const StripeState& fresh = refreshed.at(static_cast<size_t>(n));
    // A refreshed record that is not healthy is passed over and leaves the held one as it was.
    if (!fresh.IsHealthy()) continue;
    StripeState& record = StripeUnmutexed(n);
    if (fresh.ec_state.commit_id() == current_commit_id_ - 1) {
      record.state = fresh.state;
      record.ec_state = fresh.ec_state;
    } else {
      record.state = StripeState::OUTDATED;
    }
  }
  PublishStateUnmutexed();
}

void EcStateHolder::Reset() {
  MutexLock lock(&mutex_);
  stripe_states_.reset();
  current_commit_id_ = 0;
  dirty_.exchange(false);
}

// ---------------------------------------------------------------------------------------------
// Marks

void EcStateHolder::MarkLost(int stripe) {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  StripeUnmutexed(stripe).state = StripeState::LOST;
  PublishStateUnmutexed();
}

void EcStateHolder::MarkOutdated(int stripe) {
  MutexLock lock(&mutex_);
  CHECK(initialized_);
  StripeState& record = StripeUnmutexed(stripe);
  // LOST must not be weakened, because a merge can turn an OUTDATED stripe HEALTHY again but keeps
  // a LOST one.
  if (record.state != StripeState::LOST) record.state = StripeState::OUTDATED;
  PublishStateUnmutexed();
}

// Takes no lock itself, since MarkLost and MarkOutdated each acquire mutex_. Any other meaning
// changes and publishes nothing.
void EcStateHolder::MarkAfterStripeError(int stripe, StripeErrorMeaning meaning) {
  if (meaning == StripeErrorMeaning::kLost) {
    MarkLost(stripe);
  } else if (meaning == StripeErrorMeaning::kOutdated) {
    MarkOutdated(stripe);
  }
}

// The object ids go together with the commit id: left behind at commit id 0 without the dirty
// flag, they would look like objects newer than the last commit.
void EcStateHolder::MarkEmptyAndOutdated(int stripe) {
  MutexLock lock(&mutex_);
  StripeState& record = StripeUnmutexed(stripe);
  record.state = StripeState::OUTDATED;
  record.ec_state.set_commit_id(0);
  record.ec_state.set_dirty(false);
  record.ec_state.clear_object_commit_ids();
  PublishStateUnmutexed();
}

// ---------------------------------------------------------------------------------------------
// Writes and truncates

void EcStateHolder::SetObjectCommitIdUnmutexed(int stripe, int64_t object, int64_t commit_id) {
  CHECK(object >= 0) << file_name_ << " stripe " << stripe << " object " << object;
  osd::EcState& ec_state = StripeUnmutexed(stripe).ec_state;
  // A listed object only has its id replaced. Otherwise the list grows, with 0 for the gaps: from
  // 2 entries, setting object 4 to id 7 appends 0, 0 and 7.
  if (ec_state.object_commit_ids_size() > object) {
    ec_state.set_object_commit_ids(static_cast<int>(object), commit_id);
    return;
  }
  while (ec_state.object_commit_ids_size() < object) ec_state.add_object_commit_ids(0);
  ec_state.add_object_commit_ids(commit_id);
}

// Publishes only when the stripe first becomes dirty or leaves UNUSED; further writes to a dirty
// stripe update its object ids without a publish.
void EcStateHolder::ReflectWrite(int stripe, int64_t object, int64_t commit_id) {
  MutexLock lock(&mutex_);
  SetObjectCommitIdUnmutexed(stripe, object, commit_id);
  if (commit_id > current_commit_id_) dirty_.exchange(true);
  max_commit_id_ = std::max(max_commit_id_, commit_id);
  StripeState& record = StripeUnmutexed(stripe);
  const bool was_unused = record.state == StripeState::UNUSED;
  if (was_unused) record.state = StripeState::HEALTHY;
  if (!record.ec_state.dirty()) {
    record.ec_state.set_dirty(true);
    PublishStateUnmutexed();
  } else if (was_unused) {
    PublishStateUnmutexed();
  }
}

// The mark lasts until ReflectCommit clears all rows. A row out of range makes at() throw.
void EcStateHolder::MarkCodingRowWrittenOnCurrentCommitId(int64_t row) {
  MutexLock lock(&mutex_);
  rows_written_on_current_commit_id_.at(static_cast<size_t>(row)) = true;
}

void EcStateHolder::ReflectStripeTruncateUnmutexed(int stripe, int64_t new_stripe_size,
                                                   int64_t commit_id) {
  osd::EcState& ec_state = StripeUnmutexed(stripe).ec_state;
  // Rounds up to whole objects: with object size 100, 250 bytes keep 3 objects, 200 keep 2, and
  // zero or less keeps none.
  const int64_t kept = new_stripe_size <= 0 ? 0 : (new_stripe_size - 1) / object_size_ + 1;
  if (ec_state.object_commit_ids_size() > kept) {
    ec_state.mutable_object_commit_ids()->Truncate(static_cast<int>(kept));
  }
  while (ec_state.object_commit_ids_size() < kept) ec_state.add_object_commit_ids(0);
  ec_state.set_dirty(true);
  // The cut may go through the last kept object, so that one takes the truncate's commit id; the
  // objects before it keep theirs.
  if (kept > 0) SetObjectCommitIdUnmutexed(stripe, kept - 1, commit_id);
}

void EcStateHolder::ReflectStripeTruncate(int stripe, int64_t new_stripe_size, int64_t commit_id) {
  MutexLock lock(&mutex_);
  ReflectStripeTruncateUnmutexed(stripe, new_stripe_size, commit_id);
}

void EcStateHolder::ReflectTruncate(int64_t commit_id, const std::vector<int64_t>& new_stripe_sizes,
                                    const std::vector<int>& truncated_stripes) {
  if (new_stripe_sizes.size() != static_cast<size_t>(num_data_stripes_ + num_code_stripes_)) {
    LOG(FATAL) << "Assertion has failed new_stripe_sizes.size() == num_data_stripes_ + "
                  "num_code_stripes_: ";
  }
  MutexLock lock(&mutex_);
  for (int stripe : truncated_stripes) {
    StripeState& record = StripeUnmutexed(stripe);
    const int64_t new_size = new_stripe_sizes[static_cast<size_t>(stripe)];
    // The truncate brings an UNUSED stripe into use, and a stripe cut to zero has no stale content
    // left that could keep it unhealthy.
    if (record.state == StripeState::UNUSED || new_size == 0) record.state = StripeState::HEALTHY;
    ReflectStripeTruncateUnmutexed(stripe, new_size, commit_id);
  }
  max_commit_id_ = std::max(max_commit_id_, commit_id);
  if (truncated_stripes.size() > 1) {
    // Every healthy parity stripe must hold as many objects as the data stripes reach.
    int64_t max_object_commit_ids = 0;
    // Data stripes have the lower indexes, so the maximum covers them all before the first parity
    // stripe is checked. Unhealthy stripes contribute their new size in objects instead of their
    // id list.
    for (int i = 0; i < NumStripes(); ++i) {
      const StripeState& record = StripeUnmutexed(i);
      if (!record.IsHealthy()) {
        const int64_t size = new_stripe_sizes[static_cast<size_t>(i)];
        max_object_commit_ids = std::max(max_object_commit_ids,
                                         size <= 0 ? 0 : (size + object_size_ - 1) / object_size_);
      } else if (i < num_data_stripes_) {
        max_object_commit_ids =
            std::max<int64_t>(max_object_commit_ids, record.ec_state.object_commit_ids_size());
      } else {
        CHECK(max_object_commit_ids == 0 ||
              stripe_states_->at(i).ec_state.object_commit_ids_size() == max_object_commit_ids)
            << DebugStringUnmutexed();
      }
    }
  }
  PublishStateUnmutexed();
}

// ---------------------------------------------------------------------------------------------
// Commits

void EcStateHolder::ReflectCommit(int64_t new_commit_id,
                                  const std::unordered_set<int>& committed_stripes,
                                  bool all_objects_restored) {
  MutexLock lock(&mutex_);
  for (int stripe : committed_stripes) {
    StripeState& record = StripeUnmutexed(stripe);
    // Taking part in the commit makes a stripe HEALTHY whatever it was before; stripes left out
    // keep their state and id.
    record.state = StripeState::HEALTHY;
    record.ec_state.set_commit_id(new_commit_id);
    record.ec_state.set_dirty(false);
    // A merge treats a fetched record with this flag as OUTDATED, so it is cleared only when all
    // objects were restored.
    if (all_objects_restored) record.ec_state.set_ungracefully_closed(false);
  }
  int64_t max_stripe_commit_id = 0;
  for (const StripeState& record : StatesUnmutexed()) {
    max_stripe_commit_id = std::max(max_stripe_commit_id, record.ec_state.commit_id());
  }
  // The commit id may stay or grow but not fall. The stripe list is built only for the failure
  // message, and the CHECK repeats the condition to end the process with it.
  if (max_stripe_commit_id < current_commit_id_) {
    std::string stripes;
    for (int stripe : committed_stripes) {
      if (!stripes.empty()) stripes += ",";
      stripes += std::to_string(stripe);
    }
    CHECK(max_stripe_commit_id >= current_commit_id_)
        << file_name_ << " new_commit_id: " << new_commit_id << " committed_stripes: " << stripes
        << " " << DebugStringUnmutexed();
  }
  current_commit_id_ = max_stripe_commit_id;
  // The commit ends the uncommitted period, so the dirty flag and the row marks start afresh.
  dirty_.exchange(false);
  std::fill(rows_written_on_current_commit_id_.begin(), rows_written_on_current_commit_id_.end(),
            false);
  PublishStateUnmutexed();
}

}  // namespace norvane
