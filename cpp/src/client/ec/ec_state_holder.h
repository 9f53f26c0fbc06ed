// EcStateHolder: the client's record of every stripe of one erasure-coded segment: each stripe's
// state value and last known EC state (commit id, object commit ids, dirty and ungracefully
// closed marks), the segment commit id on which the stripes agree, the highest commit id seen and
// the coding rows written since the last commit. It answers which stripes may be read or written,
// which must be caught up, restored or rebuilt (with the plans for it), and with which commit id a
// coding row is written back; it prints itself as a short form, a health summary and a debug
// report, and publishes the short form to the file's open-file record after every change of its
// stripe states. It does no input or output of its own: the coded segment fills it from the
// storage services' answers and tells it of writes, truncates and commits.
//
// Stripes are numbered 0 to d+p-1: the d data stripes, then the p parity stripes. Terms used
// below: a stripe is healthy when UNUSED or HEALTHY; available when neither UNKNOWN nor LOST;
// unhealthy when UNKNOWN, OUTDATED or LOST; current when HEALTHY with a commit id equal to the
// segment commit id.
//
// Thread-safety: internal locking. Every operation takes `mutex_` for the whole call, except:
// those ending in `Unmutexed` (annotated: the caller holds `mutex_`); the geometry queries and
// IsDirty (no lock: they read constant members or the atomic `dirty_`); GetNumRegeneratedStripes
// and GetRowsWithMissingDataObjects (take it step by step, so their answers are no snapshot); and
// ThrowIfTooManyStripesLost (takes it twice in turn; the caller must not hold it). `mutex_` is
// not recursive. Lock order: the coded segment's mutex, `mutex_`, the open-file record's mutex.
//
// Lifecycle: uninitialised after construction (no stripe records, segment commit id 0); the first
// accepted Update creates the d+p records; Reset drops them again until the next Update. On an
// uninitialised holder only the geometry, IsInitialized, IsDirty, GetCurrentCommitId,
// GetMaxCommitId, HasDirtyStripe and HasUnhealthyStripe may be asked. A stripe number outside the
// records throws std::out_of_range and changes nothing.

#ifndef NORVANE_EC_EC_STATE_HOLDER_H_
#define NORVANE_EC_EC_STATE_HOLDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/cache/ec_object_commit_ids.h"
#include "client/cache/stripe_errors.h"
#include "client/sync/mutex.h"

namespace norvane {

class OpenFileInfo;
struct StripeState;

// Coding row -> stripes to catch up (ascending); only rows with a stripe appear.
using CatchUpRepairPlan = std::map<int64_t, std::vector<int32_t>>;
// Coding row -> stripes to rewrite; only rows with a stripe appear.
using RestorePlan = std::map<int64_t, std::set<int32_t>>;

class EcStateHolder : public EcObjectCommitIds {
 public:
  // Keeps the geometry of the segment. `open_file_info` may be empty. Fatal when
  // `required_code_stripe_writes` exceeds `num_code_stripes`. REQUIRES: positive stripe counts,
  // block and object size (the coded segment checked its distribution schema).
  EcStateHolder(std::string file_name, int32_t segment_index, int64_t segment_size,
                int32_t num_data_stripes, int32_t num_code_stripes, int32_t block_size,
                int64_t object_size, int32_t required_code_stripe_writes, int64_t num_coding_rows,
                bool block_level_striping, std::shared_ptr<OpenFileInfo> open_file_info);
  ~EcStateHolder() override;
  EcStateHolder(const EcStateHolder&) = delete;
  EcStateHolder& operator=(const EcStateHolder&) = delete;

  // ----- Geometry (no lock). Sizes are segment bytes; 0 or less holds no data.
  int32_t GetNumDataStripes() const { return num_data_stripes_; }
  // Coding rows that hold data of a segment of `size` bytes: ceil(size / (d * object size)).
  int64_t GetNumRows(int64_t size) const;
  // Data stripes holding data of the last row (a full last row, and size 0, count d).
  int32_t GetNumDataStripesInLastRow(int64_t size) const;
  // Data stripes holding any data: min(d, ceil(size / unit)), unit the block size with
  // block-level striping, else the object size.
  int32_t GetNumDataStripesWithData(int64_t size) const;
  bool IsDirty() const { return dirty_.load(); }

  // ----- Holder state.
  bool IsInitialized() const;
  int64_t GetCurrentCommitId() const;
  int64_t GetMaxCommitId() const;

  // ----- One stripe.
  bool IsStripeAvailable(int stripe) const;
  bool IsStripeUnknown(int stripe) const;
  bool IsStripeHealthy(int stripe) const;
  bool IsStripeOutdated(int stripe) const;
  bool IsStripeLost(int stripe) const;
  bool IsStripeCurrent(int stripe) const;
  bool IsStripeDirty(int stripe) const;
  // The EC state's `regenerate_truncate_zero`; true when absent.
  bool WasStripeRegenerated(int stripe) const;
  int64_t GetFileCreateTimestampMs(int stripe) const;
  // 0 when the stripe's list has no entry for `object`. Fatal when uninitialised.
  int64_t GetObjectCommitId(int stripe, int64_t object) const override;
  // Fatal when uninitialised.
  std::vector<int64_t> GetObjectCommitIdsForStripe(int stripe) const;
  bool IsStripeAvailableUnmutexed(int stripe) const REQUIRES(mutex_);
  bool IsStripeHealthyUnmutexed(int stripe) const REQUIRES(mutex_);
  bool IsStripeOutdatedUnmutexed(int stripe) const REQUIRES(mutex_);
  bool IsStripeCurrentUnmutexed(int stripe) const REQUIRES(mutex_);

  // ----- Stripe lists, ascending.
  // HEALTHY stripes (not UNUSED; the commit id is not compared). Fatal when uninitialised.
  std::vector<int> GetCurrentHealthyStripes() const;
  // Every stripe that is not HEALTHY (UNUSED included). Fatal when uninitialised.
  std::vector<int> GetCurrentUnhealthyStripes() const;
  std::vector<int> GetUnhealthyStripes() const;
  std::vector<int> GetAvailableStripes() const;
  std::vector<int> GetUngracefullyClosedStripes() const;
  // Healthy stripes from which a row whose first `k` data stripes hold data can be recovered:
  // n < k or n >= d, and not in `excluded`.
  std::vector<int> GetHealthyStripesForRecovery(int64_t k, const std::vector<int>& excluded) const;
  // Per stripe the EC state's commit id when present and the stripe is HEALTHY or OUTDATED, else
  // 0. Fatal when uninitialised.
  std::vector<int64_t> GetStripeCommitIds() const;

  // ----- Counts.
  int32_t GetNumHealthyStripes() const;
  int32_t GetNumUnknownStripes() const;
  int32_t GetNumLostStripes() const;
  int32_t GetNumOutdatedOrLostStripes() const;
  // Takes the mutex once per stripe.
  int32_t GetNumRegeneratedStripes() const;
  // The most object commit ids a HEALTHY data stripe holds; 0 when none.
  int32_t GetMaxNumObjectCommitIdsOfDataStripe() const;
  // The parity stripes a parity rewrite must reach: d + required writes - healthy data stripes.
  int32_t GetNumRequiredCodeStripeWrites() const;
  int32_t GetNumHealthyStripesUnmutexed() const REQUIRES(mutex_);
  int32_t GetNumUnknownStripesUnmutexed() const REQUIRES(mutex_);
  int32_t GetNumLostStripesUnmutexed() const REQUIRES(mutex_);
  int32_t GetNumOutdatedOrLostStripesUnmutexed() const REQUIRES(mutex_);

  // ----- Readiness. CanRead/CanWrite and their Unmutexed forms are fatal when uninitialised.
  // At least d healthy stripes.
  bool CanRead() const;
  bool CanReadUnmutexed() const REQUIRES(mutex_);
  // At least d + required writes healthy stripes, and not in emergency reading.
  bool CanWrite() const;
  bool CanWriteUnmutexed() const REQUIRES(mutex_);
  // Returns when the segment can be read; else throws EcErrorException: EPERM with
  // TOO_MANY_STRIPES_NOT_HEALTHY when more than p stripes are OUTDATED or LOST, otherwise
  // EAGAIN with TOO_MANY_STRIPES_UNAVAILABLE.
  void CheckReadable() const;
  // OUTDATED or LOST stripes are at most p - required writes (UNKNOWN ones do not count).
  bool CanTolerateUnhealthyStripesForWrite() const;
  bool HasUnhealthyDataStripe() const;
  // Some stripe is dirty at the segment commit id (writes of the current commit id were never
  // committed), or else fewer than p stripes are UNKNOWN and the segment cannot be read.
  bool NeedsRestore() const;
  bool NeedsRestoreUnmutexed() const REQUIRES(mutex_);
  // The stripe is ungracefully closed, not dirty, at the segment commit id and holds no object
  // commit id above it. When only the last condition fails, the stripe is counted as an illegal
  // commit id and becomes OUTDATED at commit id 0 (not published).
  bool CanRecommitUngracefullyClosedStripe(int stripe);

  // ----- Row commit ids. Each throws NorvaneException ("initialized_ has failed: State holder
  // for <file> not initialized.") on an uninitialised holder.
  // The highest object commit id of `row` over the HEALTHY stripes at the segment commit id.
  int64_t GetMaxObjectCommitIdForRow(int64_t row) const;
  // The same over every stripe that is not UNKNOWN and is at the segment commit id.
  int64_t GetMaxObjectCommitIdForRestore(int64_t row) const;
  // max(GetMaxObjectCommitIdForRow(row), segment commit id) + 1.
  int64_t GetCommitIdToWriteBack(int64_t row) const;
  // The row holds committed data (0 < newest object commit id <= segment commit id), or was
  // written on the current commit id.
  bool NeedsInPlaceUpdates(int64_t row) const;
  // REQUIRES: 0 <= row < the coding rows of a full segment (std::out_of_range otherwise).
  bool CodingRowWasWrittenOnCurrentCommitId(int64_t row) const;
  // Some stripe, whatever its state and commit id, knows a written object of `row` (an object
  // commit id above 0): otherwise nothing of the row was ever written back or truncated, and its
  // storage services hold none of it.
  bool StoresAnyObjectOfRow(int64_t row) const;
  // The highest object commit id of `row` over the stripes at the
  // segment commit id for which `predicate` holds; 0 when none.
  int64_t GetMaxObjectCommitIdUnmutexed(
      int64_t row, const std::function<bool(const StripeState&)>& predicate) const REQUIRES(mutex_);

  // ----- Texts. Fatal when the holder has no stripe records.
  // "[<segment commit id>] " and per stripe its commit id, state letter and "d"/"u" marks,
  // blank-separated, with "|| " before the first parity stripe.
  std::string ShortDebugString() const;
  std::string ShortDebugStringUnmutexed() const REQUIRES(mutex_);
  // {"details", "ec_state", "status"}: the segment's health for users.
  nlohmann::json GetHealthSummary() const;
  nlohmann::json GetHealthSummaryUnmutexed() const REQUIRES(mutex_);
  // Geometry, every stripe's EC state and the health summary, as JSON indented by 4.
  std::string DebugString() const;
  std::string DebugStringUnmutexed() const REQUIRES(mutex_);
  // Returns when at most p (reading) or p - 1 (`for_write`) stripes are LOST; else logs an Error
  // and throws EcErrorException (EIO, TOO_MANY_STRIPES_LOST).
  void ThrowIfTooManyStripesLost(bool for_write) const EXCLUDES(mutex_);

  // ----- Updates. Each publishes the short form to the open-file record unless it says not.
  // Merges the states fetched from every stripe (`new_states` holds d+p records; fatal
  // otherwise). Throws NorvaneException "EC commit ID of <file> decreased from <old> to <new>"
  // when some stripe answered with a highest commit id below the segment commit id; the merged
  // records then stay, the segment commit id does not change and nothing is published.
  virtual void Update(std::unique_ptr<std::vector<StripeState>> new_states);
  // Fatal when uninitialised.
  void MarkLost(int stripe);
  // LOST stays LOST. Fatal when uninitialised.
  void MarkOutdated(int stripe);
  // The mark that a failed request of `stripe` calls for: MarkLost for kLost, MarkOutdated for
  // kOutdated, nothing for any other verdict.
  void MarkAfterStripeError(int stripe, StripeErrorMeaning meaning);
  // OUTDATED at commit id 0, not dirty, without object commit ids.
  void MarkEmptyAndOutdated(int stripe);
  // Records a successful write of `object` of `stripe` under `commit_id`.
  void ReflectWrite(int stripe, int64_t object, int64_t commit_id) override;
  // REQUIRES: object >= 0. Sets one object commit id, growing the list with
  // zeros.
  void SetObjectCommitIdUnmutexed(int stripe, int64_t object, int64_t commit_id) REQUIRES(mutex_);
  // REQUIRES: 0 <= row < the coding rows of a full segment (std::out_of_range otherwise).
  void MarkCodingRowWrittenOnCurrentCommitId(int64_t row);
  // The stripe's objects follow its new size; the last one gets `commit_id`; the stripe becomes
  // dirty. Neither form publishes.
  void ReflectStripeTruncate(int stripe, int64_t new_stripe_size, int64_t commit_id);
  void ReflectStripeTruncateUnmutexed(int stripe, int64_t new_stripe_size, int64_t commit_id)
      REQUIRES(mutex_);
  // A truncate of the segment: `new_stripe_sizes` has one size per stripe (fatal otherwise); the
  // listed stripes are truncated (an UNUSED one, or one truncated to 0, becomes HEALTHY). With
  // more than one listed stripe the parity stripes must agree with the data stripes (fatal).
  void ReflectTruncate(int64_t commit_id, const std::vector<int64_t>& new_stripe_sizes,
                       const std::vector<int>& truncated_stripes);
  // The committed stripes become HEALTHY at `new_commit_id`, not dirty (and no longer
  // ungracefully closed when `all_objects_restored`); the segment commit id becomes the highest
  // stripe commit id, the holder is clean and no row is marked written.
  void ReflectCommit(int64_t new_commit_id, const std::unordered_set<int>& committed_stripes,
                     bool all_objects_restored);
  // Every stripe becomes HEALTHY at commit id 0; writing is refused from now on and later
  // updates adopt the fetched states without comparing commit ids.
  void ResetForEmergencyReading();
  // For each listed stripe whose record in `refreshed` (indexed by stripe number) is UNUSED or
  // HEALTHY: adopts it when its commit id is the segment commit id - 1, else the stripe becomes
  // OUTDATED.
  void RefreshStripeStates(const std::vector<int>& stripes,
                           const std::vector<StripeState>& refreshed);
  // Drops the stripe records, the segment commit id and the dirty mark. REQUIRES: an Update
  // follows before any other call.
  void Reset();
  // Hands the short form to the open-file record, if any.
  void PublishStateUnmutexed() REQUIRES(mutex_);

  // ----- Repair plans.
  // Some stripe is OUTDATED. Fatal when uninitialised.
  bool NeedsCatchUp() const;
  // Per row of a segment of `segment_size` bytes: the OUTDATED stripes whose commit id lies below
  // the row's newest object commit id on the current stripes.
  CatchUpRepairPlan GetCatchUpRepairPlan(int64_t segment_size) const;
  // Per row: the stripes to rewrite so that the row holds one decodable version. Throws
  // EcErrorException (EAGAIN, TOO_MANY_STRIPES_UNAVAILABLE) when more than p stripes are UNKNOWN
  // and the size is at least 1.
  RestorePlan GetRestorePlan(int64_t segment_size) const;
  // `stripes` together with the unhealthy stripes are at most p distinct stripes.
  bool HasEnoughStripesToRepair(const std::vector<int>& stripes) const;
  // False when uninitialised.
  bool HasDirtyStripe() const;
  bool HasUnhealthyStripe() const;
  // Each written row once for every healthy data stripe of it without an object commit id.
  std::vector<int64_t> GetRowsWithMissingDataObjects(int64_t segment_size) const;

 private:
  // Tests set records that no sequence of answers produces.
  friend class EcStateHolderTestPeer;

  // The record of `stripe`; fatal without records.
  StripeState& StripeUnmutexed(int stripe) REQUIRES(mutex_);
  const StripeState& StripeUnmutexed(int stripe) const REQUIRES(mutex_);
  const std::vector<StripeState>& StatesUnmutexed() const REQUIRES(mutex_);
  bool WasStripeRegeneratedUnmutexed(int stripe) const REQUIRES(mutex_);
  // The merge of Update: returns the highest fetched commit id and whether the segment commit id
  // may follow it.
  std::pair<int64_t, bool> MergeNewStatesUnmutexed(
      std::unique_ptr<std::vector<StripeState>> new_states) REQUIRES(mutex_);
  void AdoptStatesForEmergencyReadingUnmutexed(std::unique_ptr<std::vector<StripeState>> new_states)
      REQUIRES(mutex_);
  int32_t NumStripes() const { return num_data_stripes_ + num_code_stripes_; }

  const std::string file_name_;
  const int32_t segment_index_;
  const int64_t segment_size_;
  const int32_t num_data_stripes_;
  const int32_t num_code_stripes_;
  const int32_t block_size_;
  const int64_t object_size_;
  const int32_t required_code_stripe_writes_;
  const int64_t num_coding_rows_;
  const bool block_level_striping_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  mutable Mutex mutex_;
  bool initialized_ GUARDED_BY(mutex_) = false;
  bool emergency_reading_ GUARDED_BY(mutex_) = false;
  // Written under mutex_, read without it.
  std::atomic<bool> dirty_{false};
  int64_t current_commit_id_ GUARDED_BY(mutex_) = 0;
  int64_t max_commit_id_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<std::vector<StripeState>> stripe_states_ GUARDED_BY(mutex_);
  std::vector<bool> rows_written_on_current_commit_id_ GUARDED_BY(mutex_);
};

}  // namespace norvane

#endif  // NORVANE_EC_EC_STATE_HOLDER_H_
